#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include "cloudreg/Error.h"
#include "cloudreg/Point3.h"
#include "distance/DistanceGrid.h"
#include "distance/GridStorage.h"
#include "distance/PropagationVolume.h"
#include "tests/support/CellArray3D.h"
#include "tests/support/ReferencePropagation.h"
#include "tests/support/RidgedSphere.h"
#include "tests/support/SeededCells.h"
#include "threads/Parallel.h"

// The allocation failure tests ask for far more memory than exists; under
// AddressSanitizer that must come back as a null pointer, as it does from the
// plain allocator, instead of stopping the process with a report.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using namespace cloudreg;

using Point = Point3;

// Builds from the float points as the engine hands the model over, so that a
// lookup at a model point sees exactly the built coordinate.
void buildGrid(DistanceGrid& grid, int gridSize, double expandFactor, const std::vector<Point>& points,
               int threads = 1) {
    grid.gridSize = gridSize;
    grid.expandFactor = expandFactor;
    grid.build(points.data(), static_cast<int>(points.size()), threads);
}

std::vector<Point> randomCloud(int count, std::mt19937& random) {
    std::uniform_real_distribution<float> coordinate(-3.0f, 5.0f);
    std::vector<Point> points;
    for (int i = 0; i < count; ++i) points.push_back({coordinate(random), coordinate(random), coordinate(random)});
    return points;
}

// The cube and the scale a build chose, which every lookup's cell depends on.
struct Geometry {
    double xMin, xMax, yMin, yMax, zMin, zMax, scale;

    bool operator==(const Geometry& other) const {
        return xMin == other.xMin && xMax == other.xMax && yMin == other.yMin && yMax == other.yMax &&
               zMin == other.zMin && zMax == other.zMax && scale == other.scale;
    }
};

std::ostream& operator<<(std::ostream& out, const Geometry& g) {
    return out << "x " << g.xMin << " to " << g.xMax << ", y " << g.yMin << " to " << g.yMax << ", z " << g.zMin
               << " to " << g.zMax << ", scale " << g.scale;
}

Geometry geometryOf(const DistanceGrid& grid) {
    return Geometry{grid.xMin, grid.xMax, grid.yMin, grid.yMax, grid.zMin, grid.zMax, grid.scale};
}

struct GeometryCase {
    std::vector<Point> points;
    double expandFactor;
    int gridSize;
    Geometry geometry;
};

// Hand-worked boxes: the cube is centred on the box, its side is the widest
// expanded extent, and a flat axis (the third case) still spans the whole side.
const GeometryCase kGeometryCases[] = {
    {{{0, 0, 0}, {4, 2, 1}}, 1.0, 4, {0, 4, -1, 3, -1.5, 2.5, 1.0}},
    {{{0, 0, 0}, {4, 2, 1}}, 2.0, 8, {-2, 6, -3, 5, -3.5, 4.5, 1.0}},
    {{{0, 0, 5}, {2, 6, 5}, {1, 1, 5}}, 1.0, 3, {-2, 4, 0, 6, 2, 8, 0.5}},
    {{{-1, -1, -1}, {1, 3, 1}}, 0.5, 10, {-1, 1, 0, 2, -1, 1, 5.0}},
};

TEST(DistanceGrid, FitsACubeAroundTheModel) {
    for (const GeometryCase& c : kGeometryCases) {
        DistanceGrid grid;
        buildGrid(grid, c.gridSize, c.expandFactor, c.points);
        EXPECT_EQ(geometryOf(grid), c.geometry);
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
                EXPECT_EQ(grid.distanceAt(static_cast<float>(i) / 2, static_cast<float>(j) / 2,
                                          static_cast<float>(k) / 2),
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
    {-1.49, 0.0f}, {-1.0, 0.0f}, {-0.5, 0.0f}, {0.0, 0.0f},  {0.25, 0.0f},  {0.49, 0.0f}, {0.5, 0.5f},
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
    EXPECT_EQ(seeded.distanceAt(1, 1, 1),
              static_cast<float>(static_cast<double>(static_cast<float>(std::sqrt(3.0))) / 0.5));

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
            // Three threads: the larger grids' passes run in slabs.
            buildGrid(grid, gridSize, expandFactor, points, 3);

            CellArray3D cells;
            seedCells(cells, {gridSize, gridSize, gridSize}, {});
            for (const Point& p : points) {
                const DistanceGrid::GridIndex cell = grid.indexOfPoint(p.x, p.y, p.z);
                if (grid.contains(cell)) {
                    cells.slices[cell.k][cell.j][cell.i] = kSeedCell;
                }
            }
            propagateDistancesReference(cells);

            for (int i = 0; i < gridSize; ++i) {
                for (int j = 0; j < gridSize; ++j) {
                    for (int k = 0; k < gridSize; ++k) {
                        const float expected =
                            static_cast<float>(static_cast<double>(cells.slices[k][j][i].distance) / grid.scale);
                        ASSERT_EQ(grid.distances[grid.cellOf(i, j, k)], expected)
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

using testsupport::ridgedSphere;

// A grid built on several threads is the grid built on one: the same cube and
// scale, and every distance the same bit for bit, at each count (0: every
// processor). Shells of many points, a few scattered points (whose lengths
// cross whole planes), a cloud filling the box, and one of enough points for
// the bounding box to be found in parts.
TEST(DistanceGrid, TheSameGridAtEveryThreadCount) {
    struct Case {
        int gridSize;
        double expandFactor;
        int points;
        int shape;  // 0: ridged sphere, 1: random cloud
    };
    const Case cases[] = {{64, 2.0, 3000, 0},   {97, 2.0, 800, 0}, {50, 1.0, 6, 1},     {41, 1.5, 400, 1},
                          {120, 2.0, 20000, 0}, {16, 1.0, 30, 1},  {40, 1.0, 200000, 1}};
    std::mt19937 random(1618);
    for (const Case& c : cases) {
        std::vector<Point> points = c.shape == 0 ? ridgedSphere(c.points, random) : randomCloud(c.points, random);
        if (c.points > 100000) {
            // The box's every bound among the last points.
            for (const Point& extreme :
                 {Point{5.5f, 1.0f, 1.0f}, Point{-3.5f, 1.0f, 1.0f}, Point{1.0f, 5.25f, 1.0f},
                  Point{1.0f, -3.25f, 1.0f}, Point{1.0f, 1.0f, 5.125f}, Point{1.0f, 1.0f, -3.125f}}) {
                points.push_back(extreme);
            }
        }
        DistanceGrid one;
        buildGrid(one, c.gridSize, c.expandFactor, points, 1);
        const size_t cells = static_cast<size_t>(c.gridSize) * c.gridSize * c.gridSize;
        for (const int threads : {2, 3, 8, 0}) {
            SCOPED_TRACE(testing::Message()
                         << "grid " << c.gridSize << ", " << c.points << " points, " << threads << " threads");
            DistanceGrid many;
            buildGrid(many, c.gridSize, c.expandFactor, points, resolveThreadCount(threads));
            EXPECT_EQ(geometryOf(many), geometryOf(one));
            ASSERT_EQ(std::memcmp(many.distances, one.distances, cells * sizeof(float)), 0);
        }
    }
}

// The index helpers that the lookups and the translation search share, on the
// corner-seed grid (lower bounds 0, two cells per model unit, six cells).
TEST_F(CornerSeedGrid, IndexHelpersPlaceAndBoundPoints) {
    struct Placed {
        Point point;
        DistanceGrid::GridIndex cell;
        bool inside;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Placed cases[] = {
        {{0, 0, 0}, {0, 0, 0}, true},
        // Exactly halfway between cell points goes to the higher index.
        {{0.25f, 0.75f, 1.24f}, {1, 2, 2}, true},
        {{2.5f, 2.74f, 2.75f}, {5, 5, 6}, false},
        {{-0.25f, 0, 0}, {0, 0, 0}, true},
        {{-0.76f, 0, 0}, {-1, 0, 0}, false},
        {{0, -0.76f, 3.0f}, {0, -1, 6}, false},
        {{1e30f, -1e30f, nan}, {INT32_MAX, INT32_MIN, INT32_MIN}, false},
    };
    for (const Placed& c : cases) {
        SCOPED_TRACE(testing::Message() << c.point.x << "," << c.point.y << "," << c.point.z);
        const DistanceGrid::GridIndex cell = grid.indexOfPoint(c.point.x, c.point.y, c.point.z);
        EXPECT_EQ(cell.i, c.cell.i);
        EXPECT_EQ(cell.j, c.cell.j);
        EXPECT_EQ(cell.k, c.cell.k);
        EXPECT_EQ(grid.contains(cell), c.inside);
        if (c.inside) {
            // The lookup reads exactly the cell the helpers name.
            EXPECT_EQ(grid.cellOf(cell), grid.cellOf(cell.i, cell.j, cell.k));
            EXPECT_EQ(grid.distanceAt(c.point.x, c.point.y, c.point.z), grid.distances[grid.cellOf(cell)]);
        }
    }
    // Row-major with k fastest: (i * n + j) * n + k.
    EXPECT_EQ(grid.cellOf(0, 0, 1), 1u);
    EXPECT_EQ(grid.cellOf(0, 1, 0), 6u);
    EXPECT_EQ(grid.cellOf(1, 0, 0), 36u);
    EXPECT_EQ(grid.cellOf(DistanceGrid::GridIndex{5, 4, 3}), 5u * 36u + 4u * 6u + 3u);
}

// What the grid code throws when it cannot do what is asked: the exact type
// and the one line the tool prints after "ERROR: ". Nothing is printed.
enum class Thrown { Error, OutOfMemory };

struct Refusal {
    const char* name;
    std::function<void()> attempt;
    Thrown type;
    std::string message;  // the whole of what()
};

void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

class DistanceRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(DistanceRefusal, ThrowsTheExactMessageAndPrintsNothing) {
    const Refusal& c = GetParam();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    bool thrown = false;
    bool rightType = false;
    std::string message;
    try {
        c.attempt();
    } catch (const cloudreg::Error& e) {
        thrown = true;
        // Exactly the type named: a refused precondition is a plain
        // cloudreg::Error, not an OutOfMemory, and the other way round.
        rightType = c.type == Thrown::Error ? typeid(e) == typeid(cloudreg::Error) : typeid(e) == typeid(OutOfMemory);
        message = e.what();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(thrown) << "no cloudreg::Error thrown";
    EXPECT_TRUE(rightType) << (c.type == Thrown::Error ? "not exactly a cloudreg::Error" : "not an OutOfMemory");
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(out, "");
    // The sanitizer's allocator may note a refused request on a line of its
    // own; the grid code itself writes nothing.
    if (err.find("AddressSanitizer failed to allocate") == std::string::npos) {
        EXPECT_EQ(err, "");
    }
}

void attemptBuild(int gridSize, const std::vector<Point>& points) {
    DistanceGrid grid;
    buildGrid(grid, gridSize, 1.0, points);
}

const std::vector<Point> kTwoPoints = {{0, 0, 0}, {1, 1, 1}};

INSTANTIATE_TEST_SUITE_P(
    Refusals, DistanceRefusal,
    testing::Values(
        Refusal{"BuildWithoutPoints", [] { attemptBuild(4, {}); }, Thrown::Error,
                "Cannot build the distance grid: the model has no points"},
        Refusal{"BuildSizeZero", [] { attemptBuild(0, kTwoPoints); }, Thrown::Error,
                "Cannot build the distance grid: the grid size must be between 1 and 32767"},
        Refusal{"BuildSizeNegative", [] { attemptBuild(-5, kTwoPoints); }, Thrown::Error,
                "Cannot build the distance grid: the grid size must be between 1 and 32767"},
        Refusal{"BuildSize32768", [] { attemptBuild(32768, kTwoPoints); }, Thrown::Error,
                "Cannot build the distance grid: the grid size must be between 1 and 32767"},
        Refusal{"BuildCoincidentPoints",
                [] {
                    attemptBuild(4, {{1, 2, 3}, {1, 2, 3}});
                },
                Thrown::Error, "Cannot build the distance grid: the grid cube has no extent"},
        // The working volume, 32769^3 + 16 squares of 4 bytes with its border
        // and slack, is more than any address space holds.
        Refusal{"BuildBeyondMemory", [] { attemptBuild(32767, kTwoPoints); }, Thrown::OutOfMemory,
                "Cannot allocate a distance grid of 32767 x 32767 x 32767 cells (140750373650500 bytes)"},
        Refusal{"VolumeBeyondMemory", [] { PropagationVolume volume(32767, 32767, 32767); }, Thrown::OutOfMemory,
                "Cannot allocate a distance grid of 32767 x 32767 x 32767 cells (140750373650500 bytes)"},
        Refusal{"VolumeSizeZero", [] { PropagationVolume volume(3, 0, 3); }, Thrown::Error,
                "Cannot propagate distances in 3 x 0 x 3 cells: every size must be positive and a row along z at "
                "most 32767 cells long"},
        Refusal{"VolumeRowTooLong", [] { PropagationVolume volume(1, 1, 32768); }, Thrown::Error,
                "Cannot propagate distances in 1 x 1 x 32768 cells: every size must be positive and a row along z "
                "at most 32767 cells long"},
        Refusal{"ProductOverflows", [] { checkedProduct(uint64_t{1} << 32, uint64_t{1} << 32, 1, 2, 3); },
                Thrown::OutOfMemory, "Cannot allocate a distance grid of 1 x 2 x 3 cells (size overflows)"},
        Refusal{"ByteCountOverflows", [] { std::free(allocateGridStorage(UINT64_MAX / 2, 4, 7, 8, 9)); },
                Thrown::OutOfMemory, "Cannot allocate a distance grid of 7 x 8 x 9 cells (size overflows)"},
        Refusal{"StorageBeyondMemory", [] { std::free(allocateGridStorage(uint64_t{1} << 50, 1, 4, 5, 6, true)); },
                Thrown::OutOfMemory, "Cannot allocate a distance grid of 4 x 5 x 6 cells (1125899906842624 bytes)"}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// Every value a lookup depends on, and where the distances live.
struct GridState {
    Geometry geometry;
    const float* distances;
    std::vector<float> lookups;
};

GridState stateOf(const DistanceGrid& grid) {
    GridState state{geometryOf(grid), grid.distances, {}};
    for (float x = -4.0f; x <= 6.0f; x += 0.7f) {
        for (float y = -4.0f; y <= 6.0f; y += 0.9f) {
            for (float z = -4.0f; z <= 6.0f; z += 1.1f) state.lookups.push_back(grid.distanceAt(x, y, z));
        }
    }
    return state;
}

void expectSameState(const GridState& a, const GridState& b) {
    EXPECT_EQ(a.geometry, b.geometry);
    EXPECT_EQ(a.distances, b.distances);
    EXPECT_EQ(a.lookups, b.lookups);
}

// A refused build changes nothing: not the bounds, not the distances, not
// where they live; the grid answers as before.
TEST(DistanceGrid, RefusedBuildLeavesTheGridAsItWas) {
    std::mt19937 random(1234);
    const std::vector<Point> points = randomCloud(40, random);
    DistanceGrid grid;
    buildGrid(grid, 8, 1.5, points);
    const GridState before = stateOf(grid);

    EXPECT_THROW(grid.build(points.data(), 0), cloudreg::Error);
    expectSameState(stateOf(grid), before);
    const std::vector<Point> coincident = {{2, 2, 2}, {2, 2, 2}, {2, 2, 2}};
    EXPECT_THROW(grid.build(coincident.data(), 3), cloudreg::Error);
    expectSameState(stateOf(grid), before);
    grid.gridSize = 0;
    EXPECT_THROW(grid.build(points.data(), 40), cloudreg::Error);
    grid.gridSize = 8;
    expectSameState(stateOf(grid), before);
}

// A build that runs out of memory leaves no distances behind (rather than
// distances of other bounds), and the same grid can be built again.
TEST(DistanceGrid, BuildOutOfMemoryLeavesNoDistancesAndCanBeRepeated) {
    std::mt19937 random(4321);
    const std::vector<Point> points = randomCloud(40, random);
    DistanceGrid grid;
    buildGrid(grid, 8, 1.5, points);
    EXPECT_THROW(buildGrid(grid, 32767, 1.5, points), OutOfMemory);
    EXPECT_EQ(grid.distances, nullptr);

    buildGrid(grid, 8, 1.5, points);
    DistanceGrid fresh;
    buildGrid(fresh, 8, 1.5, points);
    const GridState rebuilt = stateOf(grid);
    GridState expected = stateOf(fresh);
    expected.distances = rebuilt.distances;
    expectSameState(rebuilt, expected);
}

}  // namespace
