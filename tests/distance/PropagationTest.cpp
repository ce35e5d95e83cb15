#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "tests/support/CellArray3D.h"
#include "tests/support/ReferencePropagation.h"
#include "tests/support/SeededCells.h"

namespace {

using namespace cloudreg;

// Both propagations must satisfy every property below: the cell array's own
// and the literal reference that the array's is checked against.
struct Propagation {
    const char* name;
    void (*run)(CellArray3D&);
};

const Propagation kPropagations[] = {
    {"CellArray3D::propagateDistances", [](CellArray3D& cells) { cells.propagateDistances(); }},
    {"propagateDistancesReference", propagateDistancesReference},
};

struct SingleSeedCase {
    ArraySize size;
    CellIndex seed;
};

// Corners, an interior cell and axes of size 1 (whose steps offer nothing).
const SingleSeedCase kSingleSeedCases[] = {
    {{5, 6, 7}, {0, 0, 0}},  {{5, 6, 7}, {4, 5, 6}}, {{5, 6, 7}, {4, 0, 6}}, {{5, 6, 7}, {0, 5, 0}},
    {{5, 6, 7}, {2, 3, 1}},  {{1, 1, 9}, {0, 0, 4}}, {{1, 8, 1}, {0, 7, 0}}, {{6, 1, 1}, {2, 0, 0}},
    {{1, 5, 4}, {0, 1, 3}},  {{7, 1, 3}, {6, 0, 0}}, {{4, 3, 1}, {1, 2, 0}}, {{1, 1, 1}, {0, 0, 0}},
    {{9, 2, 11}, {8, 1, 5}},
};

TEST(Propagation, SingleSeedGivesEveryCellItsExactOffsets) {
    for (const Propagation& propagation : kPropagations) {
        for (const SingleSeedCase& c : kSingleSeedCases) {
            SCOPED_TRACE(testing::Message() << propagation.name << " size " << c.size.x << "x" << c.size.y << "x"
                                            << c.size.z << " seed " << c.seed.x << "," << c.seed.y << "," << c.seed.z);
            CellArray3D cells;
            seedCells(cells, c.size, {c.seed});
            propagation.run(cells);
            for (int z = 0; z < c.size.z; ++z) {
                for (int y = 0; y < c.size.y; ++y) {
                    for (int x = 0; x < c.size.x; ++x) {
                        const int dx = std::abs(x - c.seed.x);
                        const int dy = std::abs(y - c.seed.y);
                        const int dz = std::abs(z - c.seed.z);
                        const DistanceCell expected{static_cast<int16_t>(dx), static_cast<int16_t>(dy),
                                                    static_cast<int16_t>(dz), exactLength(dx, dy, dz)};
                        ASSERT_TRUE(sameRecord(cells.slices[z][y][x], expected))
                            << "cell " << x << "," << y << "," << z;
                    }
                }
            }
        }
    }
}

TEST(Propagation, WithoutSeedsEveryCellStaysFar) {
    for (const Propagation& propagation : kPropagations) {
        for (const ArraySize size : {ArraySize{4, 3, 5}, ArraySize{1, 1, 1}, ArraySize{1, 6, 1}}) {
            SCOPED_TRACE(propagation.name);
            CellArray3D cells;
            seedCells(cells, size, {});
            propagation.run(cells);
            for (int c = 0; c < size.x * size.y * size.z; ++c) {
                ASSERT_TRUE(sameRecord(cells.block[c], kFarCell)) << "cell " << c;
            }
        }
    }
}

// Along one row the nearest of two seeds wins, and the cell halfway is two
// cells from both.
TEST(Propagation, TwoSeedsInARowGiveTheNearerOne) {
    for (const Propagation& propagation : kPropagations) {
        SCOPED_TRACE(propagation.name);
        CellArray3D cells;
        seedCells(cells, {1, 1, 8}, {{0, 0, 1}, {0, 0, 5}});
        propagation.run(cells);
        const int expected[8] = {1, 0, 1, 2, 1, 0, 1, 2};
        for (int z = 0; z < 8; ++z) {
            EXPECT_TRUE(sameRecord(cells.slices[z][0][0], DistanceCell{0, 0, static_cast<int16_t>(expected[z]),
                                                                       exactLength(0, 0, expected[z])}))
                << "z " << z;
        }
    }
}

// Many seeds: the scheme is not guaranteed to find the nearest seed of every
// cell, so the check is what it does guarantee. Seeds stay seeds; every cell
// is reached; each cell's offsets are its index differences to one of the
// seeds; its distance is the exact length of those offsets.
TEST(Propagation, ManySeedsLeaveOffsetsOfAnActualSeed) {
    std::mt19937 random(20240611);
    const ArraySize sizes[] = {{7, 9, 8}, {12, 5, 10}, {1, 13, 6}, {16, 16, 3}, {10, 10, 10}};
    for (const Propagation& propagation : kPropagations) {
        for (const ArraySize size : sizes) {
            for (int seedCount : {2, 5, 25}) {
                SCOPED_TRACE(testing::Message() << propagation.name << " size " << size.x << "x" << size.y << "x"
                                                << size.z << " seeds " << seedCount);
                const std::vector<CellIndex> seeds = randomSeeds(size, seedCount, random);
                CellArray3D cells;
                seedCells(cells, size, seeds);
                propagation.run(cells);
                for (const CellIndex& s : seeds) {
                    ASSERT_TRUE(sameRecord(cells.slices[s.z][s.y][s.x], kSeedCell));
                }
                for (int z = 0; z < size.z; ++z) {
                    for (int y = 0; y < size.y; ++y) {
                        for (int x = 0; x < size.x; ++x) {
                            const DistanceCell& cell = cells.slices[z][y][x];
                            bool ofASeed = false;
                            for (const CellIndex& s : seeds) {
                                ofASeed = ofASeed || (cell.dx == std::abs(x - s.x) && cell.dy == std::abs(y - s.y) &&
                                                      cell.dz == std::abs(z - s.z));
                            }
                            ASSERT_TRUE(ofASeed) << "cell " << x << "," << y << "," << z;
                            ASSERT_EQ(cell.distance, exactLength(cell.dx, cell.dy, cell.dz));
                        }
                    }
                }
            }
        }
    }
}

// Ties, traced by hand through the whole schedule. In each array two seeds sit
// one cell from a corner cell along two different axes, so that cell's
// candidates of length 1 differ in their offsets; the one listed first in an
// update wins, also against the cell's own offsets listed after it.
struct TieCase {
    ArraySize size;
    std::vector<CellIndex> seeds;
    CellIndex cell;
    DistanceCell expected;
};

const TieCase kTieCases[] = {
    // The last update of (0,1,1) is the forward in-plane one: (0,-1,0) is listed
    // before the cell itself and before (0,0,-1).
    {{1, 2, 2}, {{0, 0, 1}, {0, 1, 0}}, {0, 1, 1}, {0, 1, 0, 1.0f}},
    // (0,0,0) holds (0,0,1) after the first sweep and keeps it against (0,1,0)
    // listed after (0,0,+1) in the in-plane backward update.
    {{1, 2, 2}, {{0, 0, 1}, {0, 1, 0}}, {0, 0, 0}, {0, 0, 1, 1.0f}},
    // (0,0,0) takes (1,0,0) from the plane ahead, then the final backward scan
    // lists (0,0,+1) before the cell itself, so (0,0,1) replaces it.
    {{2, 1, 2}, {{0, 0, 1}, {1, 0, 0}}, {0, 0, 0}, {0, 0, 1, 1.0f}},
    // (1,0,1) takes (1,0,0) from the plane behind; a later forward scan
    // lists (0,0,-1) before the cell itself.
    {{2, 1, 2}, {{0, 0, 1}, {1, 0, 0}}, {1, 0, 1}, {0, 0, 1, 1.0f}},
};

TEST(Propagation, TiesGoToTheCandidateListedFirst) {
    for (const Propagation& propagation : kPropagations) {
        for (const TieCase& c : kTieCases) {
            SCOPED_TRACE(testing::Message()
                         << propagation.name << " cell " << c.cell.x << "," << c.cell.y << "," << c.cell.z);
            CellArray3D cells;
            seedCells(cells, c.size, c.seeds);
            propagation.run(cells);
            const DistanceCell& cell = cells.slices[c.cell.z][c.cell.y][c.cell.x];
            EXPECT_TRUE(sameRecord(cell, c.expected))
                << "got " << cell.dx << "," << cell.dy << "," << cell.dz << " " << cell.distance;
        }
    }
}

}  // namespace
