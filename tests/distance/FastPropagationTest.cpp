#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "SeededCells.h"
#include "distance/CellArray3D.h"
#include "distance/PropagationVolume.h"
#include "distance/ReferencePropagation.h"

namespace {

using namespace cloudreg;

// The propagation in a working volume, with either instruction set, its result
// copied back as cell records (the array's own propagateDistances takes the
// widest).
void propagateInVolume(CellArray3D& cells, PropagationVolume::InstructionSet instructions) {
    PropagationVolume volume(cells.sizeX, cells.sizeY, cells.sizeZ);
    for (int z = 0; z < cells.sizeZ; ++z)
        for (int y = 0; y < cells.sizeY; ++y)
            for (int x = 0; x < cells.sizeX; ++x)
                if (sameRecord(cells.slices[z][y][x], kSeedCell)) volume.plantSeed(x, y, z);
    volume.propagate(instructions);
    for (int z = 0; z < cells.sizeZ; ++z)
        for (int y = 0; y < cells.sizeY; ++y)
            for (int x = 0; x < cells.sizeX; ++x)
                cells.slices[z][y][x] = DistanceCell{volume.offsetX(x, y, z), volume.offsetY(x, y, z),
                                                     volume.offsetZ(x, y, z),
                                                     PropagationVolume::lengthOf(volume.squaredRow(x, y)[z])};
}

// Runs the reference and the fast propagation (the array's own, and in a
// volume limited to the baseline instructions) on the same seeds and requires
// every cell's offsets and distance to be identical.
void expectSameAsReference(ArraySize size, const std::vector<CellIndex>& seeds) {
    CellArray3D reference;
    seedCells(reference, size, seeds);
    propagateDistancesReference(reference);
    for (int form = 0; form < 2; ++form) {
        CellArray3D fast;
        seedCells(fast, size, seeds);
        if (form == 0) {
            fast.propagateDistances();
        } else {
            propagateInVolume(fast, PropagationVolume::InstructionSet::Baseline);
        }
        const int count = size.x * size.y * size.z;
        for (int c = 0; c < count; ++c) {
            const DistanceCell& a = fast.block[c];
            const DistanceCell& b = reference.block[c];
            ASSERT_TRUE(sameRecord(a, b))
                << (form == 0 ? "widest" : "baseline") << " size " << size.x << "x" << size.y << "x" << size.z
                << " seeds " << seeds.size() << " cell " << c % size.x << "," << c / size.x % size.y << ","
                << c / (size.x * size.y) << ": " << a.dx << "," << a.dy << "," << a.dz << " " << a.distance
                << " instead of " << b.dx << "," << b.dy << "," << b.dz << " " << b.distance;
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
        const int seedCount = pattern == 0 ? 1 : pattern == 1 ? 2 : pattern == 2 ? 1 + cells / 50
                              : pattern == 3 ? 1 + cells / 8 : cells / 2;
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

}  // namespace
