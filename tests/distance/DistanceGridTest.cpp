#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "SeededCells.h"
#include "distance/DistanceGrid.h"
#include "distance/ReferencePropagation.h"

// The allocation failure test asks for far more memory than exists; under
// AddressSanitizer that must come back as a null pointer, as it does from the
// plain allocator, instead of stopping the process with a report.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

struct Point {
    float x;
    float y;
    float z;
};

// Builds from float points widened to double, the way the solver passes the
// model, so that a lookup at a model point sees exactly the built coordinate.
void buildGrid(DistanceGrid& grid, int gridSize, double expandFactor, const std::vector<Point>& points) {
    std::vector<double> xs, ys, zs;
    for (const Point& p : points) {
        xs.push_back(static_cast<double>(p.x));
        ys.push_back(static_cast<double>(p.y));
        zs.push_back(static_cast<double>(p.z));
    }
    grid.gridSize = gridSize;
    grid.expandFactor = expandFactor;
    grid.build(xs.data(), ys.data(), zs.data(), static_cast<int>(points.size()));
}

std::vector<Point> randomCloud(int count, std::mt19937& random) {
    std::uniform_real_distribution<float> coordinate(-3.0f, 5.0f);
    std::vector<Point> points;
    for (int i = 0; i < count; ++i) points.push_back({coordinate(random), coordinate(random), coordinate(random)});
    return points;
}

struct GeometryCase {
    std::vector<Point> points;
    double expandFactor;
    int gridSize;
    double xMin, xMax, yMin, yMax, zMin, zMax, scale;
};

// Hand-worked boxes: the cube is centred on the box, its side is the widest
// expanded extent, and a flat axis (the third case) still spans the whole side.
const GeometryCase kGeometryCases[] = {
    {{{0, 0, 0}, {4, 2, 1}}, 1.0, 4, 0, 4, -1, 3, -1.5, 2.5, 1.0},
    {{{0, 0, 0}, {4, 2, 1}}, 2.0, 8, -2, 6, -3, 5, -3.5, 4.5, 1.0},
    {{{0, 0, 5}, {2, 6, 5}, {1, 1, 5}}, 1.0, 3, -2, 4, 0, 6, 2, 8, 0.5},
    {{{-1, -1, -1}, {1, 3, 1}}, 0.5, 10, -1, 1, 0, 2, -1, 1, 5.0},
};

TEST(DistanceGrid, FitsACubeAroundTheModel) {
    for (const GeometryCase& c : kGeometryCases) {
        DistanceGrid grid;
        buildGrid(grid, c.gridSize, c.expandFactor, c.points);
        EXPECT_EQ(grid.xMin, c.xMin);
        EXPECT_EQ(grid.xMax, c.xMax);
        EXPECT_EQ(grid.yMin, c.yMin);
        EXPECT_EQ(grid.yMax, c.yMax);
        EXPECT_EQ(grid.zMin, c.zMin);
        EXPECT_EQ(grid.zMax, c.zMax);
        EXPECT_EQ(grid.scale, c.scale);
    }
}

// A flat model: all seeds lie in one plane of cells, so every lattice point is
// at 0 and one cell width above or below it is exactly one cell width away.
TEST(DistanceGrid, FlatModelSeedsOnePlaneOfCells) {
    std::vector<Point> points;
    for (int x = 0; x <= 6; ++x) {
        for (int y = 0; y <= 6; ++y) points.push_back({static_cast<float>(x), static_cast<float>(y), 5.0f});
    }
    DistanceGrid grid;
    buildGrid(grid, 12, 2.0, points);  // side 12, one cell per model unit
    ASSERT_EQ(grid.scale, 1.0);
    EXPECT_EQ(grid.zMin, -1.0);
    EXPECT_EQ(grid.zMax, 11.0);
    for (const Point& p : points) {
        EXPECT_EQ(grid.distanceAt(p.x, p.y, p.z), 0.0f);
        EXPECT_EQ(grid.distanceAt(p.x, p.y, p.z + 1.0f), 1.0f);
        EXPECT_EQ(grid.distanceAt(p.x, p.y, p.z - 1.0f), 1.0f);
    }
}

// Without expansion a point within half a cell of the upper face of the widest
// axis gets the index gridSize and seeds nothing. Here the only seed is the
// cell of (0,0,0), at index (0,2,2); a lookup at either skipped point reads the
// border cell (3,2,2), 3 cells from the seed, plus one cell width outside.
TEST(DistanceGrid, WithoutExpansionTheUpperFaceIsNotSeeded) {
    DistanceGrid grid;
    buildGrid(grid, 4, 1.0, {{0, 0, 0}, {4, 0, 0}, {3.6f, 0, 0}});
    ASSERT_EQ(grid.scale, 1.0);
    EXPECT_EQ(grid.distanceAt(0, 0, 0), 0.0f);
    EXPECT_EQ(grid.distanceAt(3, 0, 0), 3.0f);
    EXPECT_EQ(grid.distanceAt(4, 0, 0), 4.0f);
    EXPECT_EQ(grid.distanceAt(3.6f, 0, 0), 4.0f);
}

// Doubled, the model's box is the central half of the cube along its widest
// axis, so from 3 cells per axis on every model point falls in its own seed.
TEST(DistanceGrid, DoubledBoxSeedsEveryModelPoint) {
    std::mt19937 random(4711);
    const std::vector<Point> points = randomCloud(300, random);
    for (int gridSize : {3, 4, 7, 32}) {
        DistanceGrid grid;
        buildGrid(grid, gridSize, 2.0, points);
        for (const Point& p : points) {
            ASSERT_EQ(grid.distanceAt(p.x, p.y, p.z), 0.0f) << "grid size " << gridSize;
        }
    }
}

// A grid with one seed, in the corner cell: (3,3,3) is within half a cell of
// the upper faces and seeds nothing. Six cells per axis, two per model unit,
// bounds 0 and 3 on every axis. Every cell distance is known exactly.
class CornerSeedGrid : public testing::Test {
protected:
    void SetUp() override {
        buildGrid(grid, 6, 1.0, {{0, 0, 0}, {3, 3, 3}});
        ASSERT_EQ(grid.scale, 2.0);
        ASSERT_EQ(grid.xMin, 0.0);
        ASSERT_EQ(grid.xMax, 3.0);
    }

    // The distance of cell (i, j, k) in model units, as the build must store it.
    static float cellDistance(int i, int j, int k) {
        return static_cast<float>(static_cast<double>(exactLength(i, j, k)) / 2.0);
    }

    // Looks up along one axis, the other two coordinates at the seed cell.
    float lookupAlong(int axis, float coordinate) const {
        if (axis == 0) return grid.distanceAt(coordinate, 0, 0);
        if (axis == 1) return grid.distanceAt(0, coordinate, 0);
        return grid.distanceAt(0, 0, coordinate);
    }

    DistanceGrid grid;
};

TEST_F(CornerSeedGrid, CellPointsReadTheirCell) {
    for (int k = 0; k < 6; ++k) {
        for (int j = 0; j < 6; ++j) {
            for (int i = 0; i < 6; ++i) {
                EXPECT_EQ(grid.distanceAt(static_cast<float>(i) / 2, static_cast<float>(j) / 2, static_cast<float>(k) / 2),
                          cellDistance(i, j, k))
                    << i << "," << j << "," << k;
            }
        }
    }
}

struct AxisLookup {
    double cellWidths;  // offset of the coordinate from the lower bound
    float expected;     // in model units; one cell width is 0.5
};

// Index 0 covers offsets strictly between -1.5 and +0.5 cell widths; exactly
// halfway goes up; from -1.5 to below -2.5 the index is -1, one cell outside.
const AxisLookup kAxisLookups[] = {
    {-1.49, 0.0f}, {-1.0, 0.0f}, {-0.5, 0.0f}, {0.0, 0.0f},  {0.25, 0.0f},  {0.49, 0.0f},  {0.5, 0.5f},
    {1.0, 0.5f},   {1.49, 0.5f}, {-1.5, 0.5f}, {-2.0, 0.5f}, {-2.49, 0.5f}, {-2.5, 1.0f},
};

TEST_F(CornerSeedGrid, IndexZeroCoversFromOneAndAHalfBelowToHalfAbove) {
    for (int axis = 0; axis < 3; ++axis) {
        for (const AxisLookup& c : kAxisLookups) {
            EXPECT_EQ(lookupAlong(axis, static_cast<float>(c.cellWidths / 2.0)), c.expected)
                << "axis " << axis << " offset " << c.cellWidths << " cells";
        }
    }
}

TEST_F(CornerSeedGrid, OutsideAddsTheStraightLineOvershoot) {
    // x index gridSize + 1 = 7: the border cell (5,2,3) plus 2 cell widths.
    EXPECT_EQ(grid.distanceAt(3.5f, 1.0f, 1.5f), static_cast<float>(1.0 + static_cast<double>(cellDistance(5, 2, 3))));
    // One cell beyond on all three axes: sqrt(3) cell widths, above and below.
    const double root3 = static_cast<double>(static_cast<float>(std::sqrt(3.0)));
    EXPECT_EQ(grid.distanceAt(3, 3, 3), static_cast<float>(root3 / 2.0 + static_cast<double>(cellDistance(5, 5, 5))));
    EXPECT_EQ(grid.distanceAt(-0.75f, -0.75f, -0.75f), static_cast<float>(root3 / 2.0));
}

// Overshoots of 3001, 4001 and 5002 cells, whose squares do not all fit a
// float exactly: summing y + x first and then z gives a different length from
// summing in another order.
TEST_F(CornerSeedGrid, OvershootSquaresAreSummedYThenXThenZ) {
    const float ox = 3001.0f, oy = 4001.0f, oz = 5002.0f;
    const float yThenXThenZ = (oy * oy + ox * ox) + oz * oz;
    const float xThenYAndZ = ox * ox + (oy * oy + oz * oz);
    const float length = static_cast<float>(std::sqrt(static_cast<double>(yThenXThenZ)));
    ASSERT_NE(length, static_cast<float>(std::sqrt(static_cast<double>(xThenYAndZ))));
    // Index 5 + overshoot along each axis, at its cell point.
    const float got = grid.distanceAt((5 + 3001) / 2.0f, (5 + 4001) / 2.0f, (5 + 5002) / 2.0f);
    EXPECT_EQ(got, static_cast<float>(static_cast<double>(length) / 2.0 + static_cast<double>(cellDistance(5, 5, 5))));
}

// Coordinates whose index would not fit 32 bits saturate, and a NaN counts as
// below the grid: every lookup gives a finite distance far beyond the grid.
TEST_F(CornerSeedGrid, HugeAndUndefinedCoordinatesStayFinite) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (float x : {1e30f, -1e30f, 3e9f, -3e9f, inf, -inf, nan}) {
        for (int axis = 0; axis < 3; ++axis) {
            const float d = lookupAlong(axis, x);
            EXPECT_TRUE(std::isfinite(d)) << x;
            EXPECT_GT(d, 1e8f) << x;
        }
    }
    EXPECT_EQ(grid.distanceAt(1e30f, 0, 0), grid.distanceAt(inf, 0, 0));
    EXPECT_EQ(grid.distanceAt(nan, 0, 0), grid.distanceAt(-inf, 0, 0));
    EXPECT_EQ(grid.distanceAt(nan, nan, nan), grid.distanceAt(-inf, -inf, -inf));
    EXPECT_TRUE(std::isfinite(grid.distanceAt(inf, -inf, nan)));
}

// One cell: seeded when a model point has all three indices 0, far otherwise.
TEST(DistanceGrid, SingleCellGrid) {
    DistanceGrid seeded;
    buildGrid(seeded, 1, 2.0, {{0, 0, 0}, {1, 1, 1}});  // bounds -0.5 .. 1.5, scale 0.5
    EXPECT_EQ(seeded.distanceAt(0, 0, 0), 0.0f);
    EXPECT_EQ(seeded.distanceAt(1, 1, 1), static_cast<float>(static_cast<double>(static_cast<float>(std::sqrt(3.0))) / 0.5));

    DistanceGrid unseeded;
    buildGrid(unseeded, 1, 1.0, {{0, 1, 0}, {1, 0, 1}});  // bounds 0 .. 1, scale 1: no point has all indices 0
    EXPECT_EQ(unseeded.distanceAt(0.2f, 0.2f, 0.2f), 32767.0f);
    EXPECT_EQ(unseeded.distanceAt(1.2f, 0.2f, 0.2f), 32768.0f);
}

// A second build refills the same grid: it must answer exactly as a fresh one.
TEST(DistanceGrid, RebuildMatchesAFreshGrid) {
    std::mt19937 random(99);
    const std::vector<Point> first = randomCloud(50, random);
    const std::vector<Point> second = randomCloud(7, random);
    DistanceGrid reused;
    buildGrid(reused, 9, 1.5, first);
    buildGrid(reused, 9, 1.5, second);
    DistanceGrid fresh;
    buildGrid(fresh, 9, 1.5, second);
    for (float x = -5.0f; x <= 7.0f; x += 0.37f) {
        for (float y = -5.0f; y <= 7.0f; y += 0.41f) {
            for (float z = -5.0f; z <= 7.0f; z += 0.43f) {
                ASSERT_EQ(reused.distanceAt(x, y, z), fresh.distanceAt(x, y, z));
            }
        }
    }
}

// The whole build against one done cell by cell on 12-byte records: the seeds
// placed by the same index rule, the literal propagation, each length divided
// by the scale. Every cell's distance must be identical, and a lookup inside a
// cell must read it.
TEST(DistanceGrid, MatchesACellByCellBuild) {
    std::mt19937 random(8086);
    for (const int gridSize : {1, 2, 13, 20}) {
        for (const double expandFactor : {1.0, 1.5}) {
            const std::vector<Point> points = randomCloud(60, random);
            DistanceGrid grid;
            buildGrid(grid, gridSize, expandFactor, points);

            CellArray3D cells;
            seedCells(cells, {gridSize, gridSize, gridSize}, {});
            for (const Point& p : points) {
                const int i = DistanceGrid::indexOf((static_cast<double>(p.x) - grid.xMin) * grid.scale + 0.5);
                const int j = DistanceGrid::indexOf((static_cast<double>(p.y) - grid.yMin) * grid.scale + 0.5);
                const int k = DistanceGrid::indexOf((static_cast<double>(p.z) - grid.zMin) * grid.scale + 0.5);
                if (i >= 0 && i < gridSize && j >= 0 && j < gridSize && k >= 0 && k < gridSize) {
                    cells.slices[k][j][i] = kSeedCell;
                }
            }
            propagateDistancesReference(cells);

            for (int i = 0; i < gridSize; ++i) {
                for (int j = 0; j < gridSize; ++j) {
                    for (int k = 0; k < gridSize; ++k) {
                        const float expected =
                            static_cast<float>(static_cast<double>(cells.slices[k][j][i].distance) / grid.scale);
                        const size_t n = static_cast<size_t>(gridSize);
                        ASSERT_EQ(grid.distances[(static_cast<size_t>(i) * n + static_cast<size_t>(j)) * n +
                                                 static_cast<size_t>(k)],
                                  expected)
                            << "size " << gridSize << " cell " << i << "," << j << "," << k;
                        // A quarter cell above the cell's point, well inside it.
                        const float x = static_cast<float>(grid.xMin + (i + 0.25) / grid.scale);
                        const float y = static_cast<float>(grid.yMin + (j + 0.25) / grid.scale);
                        const float z = static_cast<float>(grid.zMin + (k + 0.25) / grid.scale);
                        ASSERT_EQ(grid.distanceAt(x, y, z), expected);
                    }
                }
            }
        }
    }
}

struct RefusedBuild {
    const char* name;
    int gridSize;
    std::vector<Point> points;
    const char* message;
};

TEST(DistanceGridDeathTest, RefusesWhatItCannotBuild) {
    const RefusedBuild cases[] = {
        {"no points", 4, {}, "ERROR: Cannot build the distance grid: the model has no points"},
        {"size 0", 0, {{0, 0, 0}, {1, 1, 1}}, "ERROR: Cannot build the distance grid: the grid size"},
        {"size 32768", 32768, {{0, 0, 0}, {1, 1, 1}}, "ERROR: Cannot build the distance grid: the grid size"},
        {"one point", 4, {{1, 2, 3}, {1, 2, 3}}, "ERROR: Cannot build the distance grid: the grid cube has no extent"},
        {"memory", 32767, {{0, 0, 0}, {1, 1, 1}}, "ERROR: Cannot allocate a distance grid of 32767"},
    };
    for (const RefusedBuild& c : cases) {
        EXPECT_DEATH(
            {
                DistanceGrid grid;
                buildGrid(grid, c.gridSize, 1.0, c.points);
            },
            c.message)
            << c.name;
    }
}

}  // namespace
