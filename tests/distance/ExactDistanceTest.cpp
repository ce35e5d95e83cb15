// The exact distance grid: each cell the distance to the nearest seeded cell,
// against a brute-force search over every seeded cell, never above the
// propagation's grid of the same seeds and the same float wherever the
// propagation is exact, and the same bits at any thread count.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cloudreg/Point3.h"
#include "distance/DistanceGrid.h"
#include "distance/ExactDistanceTransform.h"
#include "distance/PropagationVolume.h"
#include "tests/support/Bits.h"
#include "threads/Parallel.h"
#include "tools/SyntheticSurface.h"

namespace {

using cloudreg::DistanceGrid;
using cloudreg::DistanceMethod;
using cloudreg::Point3;

using Cell = std::array<int, 3>;

using testsupport::bitsOf;

// The smallest squared distance from every cell of an n^3 grid to a seed,
// by trying every seed; UINT32_MAX without one.
std::vector<uint32_t> bruteForceSquares(int n, const std::vector<Cell>& seeds) {
    std::vector<uint32_t> squares(static_cast<size_t>(n) * n * n, UINT32_MAX);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            for (int k = 0; k < n; ++k) {
                uint32_t& best = squares[(static_cast<size_t>(i) * n + j) * n + k];
                for (const Cell& s : seeds) {
                    const int64_t di = i - s[0], dj = j - s[1], dk = k - s[2];
                    best = std::min(best, static_cast<uint32_t>(di * di + dj * dj + dk * dk));
                }
            }
        }
    }
    return squares;
}

// The transform's squares, row by row as the sink receives them.
std::vector<uint32_t> transformSquares(int n, const std::vector<Cell>& seeds, int threads) {
    cloudreg::SeedColumns columns(n);
    for (const Cell& s : seeds) columns.plant(s[0], s[1], s[2]);
    std::vector<uint32_t> squares(static_cast<size_t>(n) * n * n, 0xDEADBEEFu);
    std::vector<int> rowsSeen(static_cast<size_t>(n) * n, 0);
    const cloudreg::ParallelRunner runner(threads);
    cloudreg::exactSquaredDistances(columns, runner, [&](int i, int j, const uint32_t* row) {
        ++rowsSeen[static_cast<size_t>(i) * n + j];
        std::copy(row, row + n, squares.begin() + static_cast<ptrdiff_t>((static_cast<size_t>(i) * n + j) * n));
    });
    for (const int seen : rowsSeen) EXPECT_EQ(seen, 1) << "every row handed over once";
    return squares;
}

struct SeedPattern {
    const char* name;
    int gridSize;
    // The seeded cells of an n^3 grid.
    std::vector<Cell> (*seeds)(int n);
};

std::vector<Cell> randomCells(int n, int count, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<Cell> cells;
    for (int s = 0; s < count; ++s) {
        cells.push_back({static_cast<int>(random() % static_cast<unsigned>(n)),
                         static_cast<int>(random() % static_cast<unsigned>(n)),
                         static_cast<int>(random() % static_cast<unsigned>(n))});
    }
    return cells;
}

std::vector<Cell> corners(int n) {
    std::vector<Cell> cells;
    for (int c = 0; c < 8; ++c) cells.push_back({c & 1 ? n - 1 : 0, c & 2 ? n - 1 : 0, c & 4 ? n - 1 : 0});
    return cells;
}

// Seeds on the six faces only, a few of them on edges.
std::vector<Cell> faces(int n) {
    std::vector<Cell> cells = randomCells(n, 3 * n, 41u);
    for (size_t c = 0; c < cells.size(); ++c) cells[c][c % 3] = (c / 3) % 2 == 0 ? 0 : n - 1;
    return cells;
}

const SeedPattern kPatterns[] = {
    {"OneCellGrid", 1,
     [](int) {
         return std::vector<Cell>{{0, 0, 0}};
     }},
    {"TwoCellsOneSeed", 2,
     [](int) {
         return std::vector<Cell>{{1, 0, 1}};
     }},
    {"NoSeedAtAll", 5, [](int) { return std::vector<Cell>{}; }},
    {"OneSeedInTheMiddle", 7,
     [](int n) {
         return std::vector<Cell>{{n / 2, n / 2, n / 2}};
     }},
    {"OneSeedInACorner", 9,
     [](int n) {
         return std::vector<Cell>{{n - 1, 0, n - 1}};
     }},
    {"EveryCorner", 6, corners},
    {"Faces", 11, faces},
    {"SparseOdd", 13, [](int n) { return randomCells(n, 3, 7u); }},
    {"DenseOdd", 15, [](int n) { return randomCells(n, n * n, 8u); }},
    {"EveryCell", 4,
     [](int n) {
         std::vector<Cell> cells;
         for (int c = 0; c < n * n * n; ++c) cells.push_back({c / (n * n), c / n % n, c % n});
         return cells;
     }},
    // Longer than a column block and a word of the seed bits along every
    // axis, with seeds on both sides of a word's edge.
    {"AcrossWordsAndBlocks", 67,
     [](int n) {
         std::vector<Cell> cells = randomCells(n, 25, 9u);
         cells.push_back({63, 15, 16});
         cells.push_back({64, 40, 66});
         cells.push_back({0, 66, 0});
         return cells;
     }},
};

void PrintTo(const SeedPattern& pattern, std::ostream* out) { *out << pattern.name; }

class ExactTransformTest : public testing::TestWithParam<SeedPattern> {};

TEST_P(ExactTransformTest, EveryCellHasTheNearestSeedsSquareAtAnyThreadCount) {
    const SeedPattern& pattern = GetParam();
    const int n = pattern.gridSize;
    const std::vector<Cell> seeds = pattern.seeds(n);
    const std::vector<uint32_t> expected = bruteForceSquares(n, seeds);
    for (const int threads : {1, 2, 3, 8}) {
        EXPECT_EQ(transformSquares(n, seeds, threads), expected) << threads << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ExactTransformTest, testing::ValuesIn(kPatterns),
                         [](const testing::TestParamInfo<SeedPattern>& info) { return std::string(info.param.name); });

TEST(SeedColumns, FindsTheNearestSeedsOfAColumnAcrossWords) {
    cloudreg::SeedColumns seeds(130);
    for (const int i : {0, 63, 64, 70, 129}) seeds.plant(i, 2, 5);
    const size_t column = 2 * 130 + 5;
    EXPECT_TRUE(seeds.seeded(70, 2, 5));
    EXPECT_FALSE(seeds.seeded(70, 5, 2));
    EXPECT_EQ(seeds.firstFrom(column, 0), 0);
    EXPECT_EQ(seeds.firstFrom(column, 1), 63);
    EXPECT_EQ(seeds.firstFrom(column, 65), 70);
    EXPECT_EQ(seeds.firstFrom(column, 71), 129);
    EXPECT_EQ(seeds.firstFrom(column, 130), -1);
    EXPECT_EQ(seeds.lastBelow(column, 0), -1);
    EXPECT_EQ(seeds.lastBelow(column, 1), 0);
    EXPECT_EQ(seeds.lastBelow(column, 64), 63);
    EXPECT_EQ(seeds.lastBelow(column, 65), 64);
    EXPECT_EQ(seeds.lastBelow(column, 129), 70);
    EXPECT_EQ(seeds.lastBelow(column, 130), 129);
    EXPECT_EQ(seeds.firstFrom(column + 1, 0), -1);
    EXPECT_EQ(seeds.lastBelow(column + 1, 130), -1);
}

// Grids of model points: the exact build against the propagation's build of
// the same points and settings.
struct GridCase {
    const char* name;
    int gridSize;
    double expandFactor;
    std::vector<Point3> (*points)();
    bool propagationLonger = false;  // the propagation keeps a longer way somewhere
};

const GridCase kGridCases[] = {
    {"SurfaceOddSize", 29, 2.0, [] { return synthetic::sampleSurface(1500, 3); }},
    // Sizes where the distances are looked up in a table (a grid of more
    // than 16 times as many cells as squares) and where they are not.
    {"SurfaceTabled", 64, 1.5, [] { return synthetic::sampleSurface(6000, 4); }, true},
    // Enough points that several threads sort their cells into bands of rows
    // before planting them; on a sphere touching every face of the grid, so
    // that every band has seeds.
    {"ManyPointsOnASphere", 21, 1.0,
     [] {
         std::mt19937 random(6);
         std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
         std::vector<Point3> points;
         while (points.size() < 70000) {
             const float x = coordinate(random), y = coordinate(random), z = coordinate(random);
             const float length = std::sqrt(x * x + y * y + z * z);
             if (length > 0.1f && length <= 1.0f) points.push_back({x / length, y / length, z / length});
         }
         return points;
     }},
    {"ScatteredSmall", 10, 1.0,
     [] {
         std::mt19937 random(5);
         std::uniform_real_distribution<float> coordinate(-2.0f, 3.0f);
         std::vector<Point3> points;
         for (int p = 0; p < 30; ++p) points.push_back({coordinate(random), coordinate(random), coordinate(random)});
         return points;
     }},
};

void PrintTo(const GridCase& c, std::ostream* out) { *out << c.name; }

void buildGrid(DistanceGrid& grid, const GridCase& c, const std::vector<Point3>& points, DistanceMethod method,
               int threads) {
    grid.gridSize = c.gridSize;
    grid.expandFactor = c.expandFactor;
    grid.method = method;
    grid.build(points.data(), static_cast<int>(points.size()), threads);
}

class ExactGridTest : public testing::TestWithParam<GridCase> {};

TEST_P(ExactGridTest, ExactBelowThePropagationAndEqualWhereItIsExact) {
    const GridCase& c = GetParam();
    const std::vector<Point3> points = c.points();
    DistanceGrid propagated, exact;
    buildGrid(propagated, c, points, DistanceMethod::Propagation, 1);
    buildGrid(exact, c, points, DistanceMethod::Exact, 1);
    ASSERT_NE(exact.distances, nullptr);
    EXPECT_EQ(exact.scale, propagated.scale);
    EXPECT_EQ(exact.xMin, propagated.xMin);
    EXPECT_EQ(exact.zMax, propagated.zMax);

    const int n = c.gridSize;
    std::vector<Cell> seeds;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            for (int k = 0; k < n; ++k)
                if (propagated.distances[propagated.cellOf(i, j, k)] == 0.0f) seeds.push_back({i, j, k});
    ASSERT_FALSE(seeds.empty());
    const std::vector<uint32_t> squares = bruteForceSquares(n, seeds);

    // The propagation's own squares of the same seeds.
    cloudreg::PropagationVolume volume(n, n, n);
    for (const Cell& s : seeds) volume.plantSeed(s[0], s[1], s[2]);
    volume.propagate();

    int below = 0;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            const int32_t* way = volume.squaredRow(i, j);
            for (int k = 0; k < n; ++k) {
                const size_t cell = exact.cellOf(i, j, k);
                const uint32_t square = squares[cell];
                const float length = static_cast<float>(std::sqrt(static_cast<double>(square)));
                const float wanted = static_cast<float>(static_cast<double>(length) / exact.scale);
                ASSERT_EQ(bitsOf(exact.distances[cell]), bitsOf(wanted)) << i << " " << j << " " << k;
                ASSERT_LE(exact.distances[cell], propagated.distances[cell]) << i << " " << j << " " << k;
                ASSERT_LE(square, static_cast<uint32_t>(way[k]));
                if (square == static_cast<uint32_t>(way[k])) {
                    ASSERT_EQ(bitsOf(exact.distances[cell]), bitsOf(propagated.distances[cell]))
                        << i << " " << j << " " << k;
                } else {
                    ++below;
                }
            }
        }
    }
    if (c.propagationLonger) {
        EXPECT_GT(below, 0) << "the propagation keeps a longer way somewhere";
    }

    for (const int threads : {2, 3, 8}) {
        DistanceGrid again;
        buildGrid(again, c, points, DistanceMethod::Exact, threads);
        EXPECT_EQ(std::memcmp(again.distances, exact.distances, squares.size() * sizeof(float)), 0)
            << threads << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(Models, ExactGridTest, testing::ValuesIn(kGridCases),
                         [](const testing::TestParamInfo<GridCase>& info) { return std::string(info.param.name); });

}  // namespace
