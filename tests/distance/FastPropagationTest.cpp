#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "distance/PropagationVolume.h"
#include "tests/support/CellArray3D.h"
#include "tests/support/ReferencePropagation.h"
#include "tests/support/SeededCells.h"
#include "threads/Parallel.h"

namespace {

using namespace cloudreg;

// Every comparison with the reference is made at each of these thread
// counts: the chain on the calling thread, two and three slabs a pass (three
// leave slabs of unequal rows), more threads than most of the small volumes
// have slabs for, and every processor there is (0).
constexpr int kThreadCounts[] = {1, 2, 3, 8, 0};

// What the volumes' slabs did, summed over the propagations since the last
// reset, so that a test can show that its cases reach every outcome of a
// guessed slab.
PropagationVolume::SlabCounts slabTally;

void addToTally(const PropagationVolume::SlabCounts& counts) {
    slabTally.slabPasses += counts.slabPasses;
    slabTally.guessedSlabs += counts.guessedSlabs;
    slabTally.wrongGuesses += counts.wrongGuesses;
    slabTally.rowsVisitedAgain += counts.rowsVisitedAgain;
    slabTally.rowsVisitedInPart += counts.rowsVisitedInPart;
    slabTally.slabsVisitedThrough += counts.slabsVisitedThrough;
    slabTally.partVisitsUnlikeWhole += counts.partVisitsUnlikeWhole;
}

// The propagation in a working volume, with either instruction set and the
// given threads, its result copied back as cell records (the array's own
// propagateDistances takes the widest). Every visit of a row in part is
// checked against a whole visit.
void propagateInVolume(CellArray3D& cells, PropagationVolume::InstructionSet instructions, int threads) {
    const ParallelRunner runner(threads);
    PropagationVolume volume(cells.sizeX, cells.sizeY, cells.sizeZ, &runner);
    volume.checkVisitsInPart = true;
    for (int z = 0; z < cells.sizeZ; ++z)
        for (int y = 0; y < cells.sizeY; ++y)
            for (int x = 0; x < cells.sizeX; ++x)
                if (sameRecord(cells.slices[z][y][x], kSeedCell)) volume.plantSeed(x, y, z);
    if (threads == 1) {
        volume.propagate(instructions);
    } else {
        volume.propagate(runner, instructions);
    }
    addToTally(volume.slabCounts());
    for (int z = 0; z < cells.sizeZ; ++z)
        for (int y = 0; y < cells.sizeY; ++y)
            for (int x = 0; x < cells.sizeX; ++x)
                cells.slices[z][y][x] = DistanceCell{volume.offsetX(x, y, z), volume.offsetY(x, y, z),
                                                     volume.offsetZ(x, y, z),
                                                     PropagationVolume::lengthOf(volume.squaredRow(x, y)[z])};
}

// Runs the reference and the fast propagation (the array's own, and in a
// volume limited to the baseline instructions), each at every thread count, on
// the same seeds and requires every cell's offsets and distance to be
// identical.
void expectSameAsReference(ArraySize size, const std::vector<CellIndex>& seeds) {
    CellArray3D reference;
    seedCells(reference, size, seeds);
    propagateDistancesReference(reference);
    for (const int threadSetting : kThreadCounts) {
        const int threads = resolveThreadCount(threadSetting);
        for (int form = 0; form < 2; ++form) {
            CellArray3D fast;
            seedCells(fast, size, seeds);
            if (form == 0) {
                fast.propagateDistances(threads);
            } else {
                propagateInVolume(fast, PropagationVolume::InstructionSet::Baseline, threads);
            }
            const int count = size.x * size.y * size.z;
            for (int c = 0; c < count; ++c) {
                const DistanceCell& a = fast.block[c];
                const DistanceCell& b = reference.block[c];
                ASSERT_TRUE(sameRecord(a, b))
                    << (form == 0 ? "widest" : "baseline") << ", " << threads << " threads, size " << size.x << "x"
                    << size.y << "x" << size.z << " seeds " << seeds.size() << " cell " << c % size.x << ","
                    << c / size.x % size.y << "," << c / (size.x * size.y) << ": " << a.dx << "," << a.dy << "," << a.dz
                    << " " << a.distance << " instead of " << b.dx << "," << b.dy << "," << b.dz << " " << b.distance;
            }
        }
    }
}

// The far mark is the first square whose float root reaches the far distance.
TEST(FastPropagation, FarSquareIsTheFirstToReachTheFarDistance) {
    const int64_t far = PropagationVolume::kFarSquared;
    EXPECT_LT(static_cast<float>(std::sqrt(static_cast<double>(far - 1))), kFarDistance);
    EXPECT_EQ(static_cast<float>(std::sqrt(static_cast<double>(far))), kFarDistance);
}

// The lengths written into the records: the double root rounded to float, for
// every square below 2^24 (where the float root is used) and beyond.
TEST(FastPropagation, LengthsAreTheDoubleRootRoundedToFloat) {
    for (int32_t s = 0; s < (1 << 24); ++s) {
        ASSERT_EQ(PropagationVolume::lengthOf(s), static_cast<float>(std::sqrt(static_cast<double>(s)))) << s;
    }
    for (int32_t s : {1 << 24, (1 << 24) + 1, 123456789, PropagationVolume::kFarSquared - 1}) {
        EXPECT_EQ(PropagationVolume::lengthOf(s), static_cast<float>(std::sqrt(static_cast<double>(s)))) << s;
    }
    EXPECT_EQ(PropagationVolume::lengthOf(PropagationVolume::kFarSquared), kFarDistance);
}

// Random sizes from 1 to 17 along each axis, not cubic, with seed densities
// from a single seed to most cells; then no seed, and every cell a seed.
TEST(FastPropagation, MatchesTheReferenceOnRandomSeeds) {
    std::mt19937 random(31337);
    std::uniform_int_distribution<int> side(1, 17);
    for (int trial = 0; trial < 300; ++trial) {
        const ArraySize size{side(random), side(random), side(random)};
        const int cells = size.x * size.y * size.z;
        const int pattern = trial % 5;
        const int seedCount = pattern == 0   ? 1
                              : pattern == 1 ? 2
                              : pattern == 2 ? 1 + cells / 50
                              : pattern == 3 ? 1 + cells / 8
                                             : cells / 2;
        expectSameAsReference(size, randomSeeds(size, seedCount, random));
        if (HasFatalFailure()) return;
    }
    for (const ArraySize size : {ArraySize{1, 1, 1}, ArraySize{5, 1, 9}, ArraySize{13, 17, 4}}) {
        expectSameAsReference(size, {});
        std::vector<CellIndex> all;
        for (int z = 0; z < size.z; ++z)
            for (int y = 0; y < size.y; ++y)
                for (int x = 0; x < size.x; ++x) all.push_back({x, y, z});
        expectSameAsReference(size, all);
    }
}

// Seeds in corners and along edges and faces, where the border stands in for
// the missing neighbours.
TEST(FastPropagation, MatchesTheReferenceOnBorderSeeds) {
    const ArraySize size{9, 7, 11};
    expectSameAsReference(size, {{0, 0, 0}});
    expectSameAsReference(size, {{8, 6, 10}});
    expectSameAsReference(size, {{0, 6, 10}, {8, 0, 0}});
    std::vector<CellIndex> edge, face;
    for (int z = 0; z < size.z; ++z) edge.push_back({0, 6, z});
    for (int y = 0; y < size.y; ++y)
        for (int x = 0; x < size.x; ++x) face.push_back({x, y, 10});
    expectSameAsReference(size, edge);
    expectSameAsReference(size, face);
}

// Axes long enough for lengths beyond 2046 cells, where two different squares
// can round to one float, so the propagation has to finish comparing float
// lengths. With two seeds side by side at one end of a long axis, a cell d
// cells along is offered (0,1,d) before (0,0,d) or the like; past 4096 cells
// the two round to one float and the one listed first must stay. The long
// axis is z, y and x in turn, so that the rows, the rows of a plane and the
// planes carry the long lengths.
TEST(FastPropagation, MatchesTheReferenceOnLongAxes) {
    std::mt19937 random(2718);
    expectSameAsReference({1, 2, 4400}, {{0, 0, 0}, {0, 1, 0}});
    expectSameAsReference({2, 1, 4400}, {{0, 0, 0}, {1, 0, 0}});
    expectSameAsReference({1, 4400, 2}, {{0, 0, 0}, {0, 0, 1}});
    expectSameAsReference({2, 4400, 1}, {{0, 0, 0}, {1, 0, 0}});
    expectSameAsReference({4400, 2, 1}, {{0, 0, 0}, {0, 1, 0}});
    expectSameAsReference({4400, 1, 2}, {{4399, 0, 0}, {4399, 0, 1}});
    expectSameAsReference({1, 1, 4400}, {{0, 0, 0}, {0, 0, 4399}});
    expectSameAsReference({1, 3, 4300}, randomSeeds({1, 3, 4300}, 3, random));
    expectSameAsReference({2, 2, 2200}, {{0, 0, 0}, {1, 1, 2199}, {0, 1, 1000}});
}

// Volumes with passes of several slabs, so that most slabs start from a
// guessed predecessor: few seeds far apart, whose lengths travel along whole
// planes and past many slab borders (guesses wrong slab after slab, every row
// visited again), seeds in every few planes (guesses mostly right), a shell
// like a model's surface, and rows just of eight cells, the shortest a slab
// takes. Together they must reach every outcome of a guess.
TEST(FastPropagation, MatchesTheReferenceInSlabs) {
    struct SlabCase {
        ArraySize size;
        int pattern;  // 0: a few random seeds, 1: one seed in every fourth plane, 2: a sphere's shell
        int seeds;
    };
    const SlabCase cases[] = {
        {{12, 64, 20}, 0, 1}, {{12, 64, 20}, 0, 3}, {{9, 45, 33}, 0, 2},   {{20, 40, 8}, 0, 4}, {{16, 57, 16}, 1, 0},
        {{24, 36, 24}, 2, 0}, {{7, 100, 9}, 0, 6},  {{30, 30, 30}, 0, 40}, {{5, 24, 8}, 0, 2},  {{18, 33, 11}, 2, 0},
    };
    std::mt19937 random(4096);
    slabTally = PropagationVolume::SlabCounts{};
    for (const SlabCase& c : cases) {
        std::vector<CellIndex> seeds;
        if (c.pattern == 0) {
            seeds = randomSeeds(c.size, c.seeds, random);
        } else if (c.pattern == 1) {
            for (int x = 0; x < c.size.x; x += 4) {
                seeds.push_back({x, static_cast<int>(random() % static_cast<unsigned>(c.size.y)),
                                 static_cast<int>(random() % static_cast<unsigned>(c.size.z))});
            }
        } else {
            const double r = 0.3 * std::min(c.size.x, std::min(c.size.y, c.size.z));
            for (int z = 0; z < c.size.z; ++z)
                for (int y = 0; y < c.size.y; ++y)
                    for (int x = 0; x < c.size.x; ++x) {
                        const double d = std::sqrt((x - c.size.x / 2.0) * (x - c.size.x / 2.0) +
                                                   (y - c.size.y / 2.0) * (y - c.size.y / 2.0) +
                                                   (z - c.size.z / 2.0) * (z - c.size.z / 2.0));
                        if (std::fabs(d - r) < 0.5) seeds.push_back({x, y, z});
                    }
        }
        expectSameAsReference(c.size, seeds);
        if (HasFatalFailure()) return;
    }
    // Right guesses and wrong ones; wrong ones whose rows come out as guessed
    // before the slab's end, and ones visited again to their last row; rows
    // visited again whole and in part, each visit in part the same as a whole
    // one.
    EXPECT_GT(slabTally.guessedSlabs, slabTally.wrongGuesses);
    EXPECT_GT(slabTally.wrongGuesses, slabTally.slabsVisitedThrough);
    EXPECT_GT(slabTally.slabsVisitedThrough, 0);
    EXPECT_GT(slabTally.rowsVisitedAgain, slabTally.rowsVisitedInPart);
    EXPECT_GT(slabTally.rowsVisitedInPart, 0);
    EXPECT_EQ(slabTally.partVisitsUnlikeWhole, 0);
}

// Lengths past 2046 cells in volumes that run in slabs: the slab whose rows
// first store one makes every later pass compare float lengths, and the
// lengths must still be those of the reference. The long axis is y (the rows
// of a pass, across its slabs), z and x in turn.
TEST(FastPropagation, MatchesTheReferenceOnLongAxesInSlabs) {
    expectSameAsReference({1, 2400, 8}, {{0, 0, 0}, {0, 0, 1}});
    expectSameAsReference({2, 2300, 9}, {{0, 0, 0}, {1, 0, 0}, {0, 2299, 8}});
    expectSameAsReference({1, 8, 4400}, {{0, 0, 0}, {0, 1, 0}});
    expectSameAsReference({4400, 8, 8}, {{0, 0, 0}, {0, 1, 0}});
}

}  // namespace
