// The propagation's excess over the exact distances between cell centres,
// against a brute-force search over every seeded cell.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "distance/DistanceGrid.h"
#include "distance/LatticeExcess.h"
#include "threads/Parallel.h"
#include "tools/SyntheticSurface.h"

namespace {

using cloudreg::DistanceGrid;
using cloudreg::Point3;

double bruteForceExcess(const DistanceGrid& grid) {
    const int n = grid.gridSize;
    std::vector<std::array<int, 3>> seeds;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            for (int k = 0; k < n; ++k) {
                if (grid.distances[grid.cellOf(i, j, k)] == 0.0f) {
                    seeds.push_back({i, j, k});
                }
            }
        }
    }
    double largest = 0.0;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            for (int k = 0; k < n; ++k) {
                int64_t best = INT64_MAX;
                for (const auto& s : seeds) {
                    const int64_t di = i - s[0], dj = j - s[1], dk = k - s[2];
                    best = std::min(best, di * di + dj * dj + dk * dk);
                }
                const double exact = std::sqrt(static_cast<double>(best)) / grid.scale;
                largest = std::max(largest, static_cast<double>(grid.distances[grid.cellOf(i, j, k)]) - exact);
            }
        }
    }
    return largest;
}

struct SeedCase {
    int gridSize;
    int points;
    uint32_t seed;
    bool surface = false;  // points on a closed surface, else scattered in a cube
};

class LatticeExcessTest : public testing::TestWithParam<SeedCase> {};

// Sparse and dense seeds, even and odd sizes, and seeds along a surface: the
// same excess as brute force, at every thread count.
TEST_P(LatticeExcessTest, MatchesBruteForceAtAnyThreadCount) {
    const SeedCase c = GetParam();
    std::mt19937 generator(c.seed);
    std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
    std::vector<Point3> points(static_cast<size_t>(c.points));
    for (Point3& p : points) {
        p = Point3{coordinate(generator), coordinate(generator), coordinate(generator)};
    }
    if (c.surface) {
        points = synthetic::sampleSurface(c.points, c.seed);
    }
    DistanceGrid grid;
    grid.gridSize = c.gridSize;
    grid.expandFactor = 1.5;
    grid.build(points.data(), c.points);

    const double expected = bruteForceExcess(grid);
    EXPECT_GE(expected, 0.0);
    if (c.surface) {
        // Seeds along a surface are where the propagation keeps a longer way
        // now and then: the excess the strict margin must carry is real.
        EXPECT_GT(expected * grid.scale, 0.01);
    }
    for (const int threads : {1, 3}) {
        const cloudreg::ParallelRunner runner(threads);
        EXPECT_EQ(cloudreg::largestLatticeExcess(grid, runner), expected) << threads << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, LatticeExcessTest,
                         testing::Values(SeedCase{9, 2, 1}, SeedCase{16, 7, 2}, SeedCase{21, 40, 3},
                                         SeedCase{24, 300, 4}, SeedCase{48, 1500, 9, true}));

}  // namespace
