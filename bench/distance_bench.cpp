// The distance transform: building the grid (fill, seeding, propagation, unit
// conversion) and looking distances up in it. BM_LiteralBuild builds the same
// grid the plain way, with the cell-by-cell propagation on 12-byte records
// scanned along the slowest axis, so that one run gives the ratio.
//
// The model is a synthetic closed surface of 20,000 points, a sphere of radius
// 1 with ridges (r = 1 + 0.15 sin 5θ cos 3φ), sampled from a fixed seed and
// expanded by 2 as the tool is usually configured, so the grid is mostly empty
// space around a thin shell of seeds.

#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "cloudreg/Point3.h"
#include "distance/CellArray3D.h"
#include "distance/DistanceGrid.h"
#include "distance/ReferencePropagation.h"

namespace {

using namespace cloudreg;

constexpr int kModelPoints = 20000;
constexpr double kExpandFactor = 2.0;
constexpr size_t kLookupPoints = 1u << 20;
constexpr double kPi = 3.14159265358979323846;

// The model as the engine holds it: float points.
const std::vector<Point3>& model() {
    static const std::vector<Point3> surface = [] {
        std::vector<Point3> points;
        std::mt19937 random(20240611u);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        for (int i = 0; i < kModelPoints; ++i) {
            const double theta = std::acos(1.0 - 2.0 * unit(random));
            const double phi = 2.0 * kPi * unit(random);
            const double r = 1.0 + 0.15 * std::sin(5.0 * theta) * std::cos(3.0 * phi);
            points.push_back({static_cast<float>(r * std::sin(theta) * std::cos(phi)),
                              static_cast<float>(r * std::sin(theta) * std::sin(phi)),
                              static_cast<float>(r * std::cos(theta))});
        }
        return points;
    }();
    return surface;
}

void buildInto(DistanceGrid& grid, int gridSize) {
    grid.gridSize = gridSize;
    grid.expandFactor = kExpandFactor;
    grid.build(model().data(), kModelPoints);
}

// One built grid per size, shared by the lookup benchmarks.
const DistanceGrid& builtGrid(int gridSize) {
    static std::map<int, std::unique_ptr<DistanceGrid>> grids;
    std::unique_ptr<DistanceGrid>& grid = grids[gridSize];
    if (!grid) {
        grid = std::make_unique<DistanceGrid>();
        buildInto(*grid, gridSize);
    }
    return *grid;
}

void BM_BuildGrid(benchmark::State& state) {
    const int gridSize = static_cast<int>(state.range(0));
    DistanceGrid grid;
    for (auto _ : state) {
        buildInto(grid, gridSize);
        benchmark::ClobberMemory();
    }
    state.counters["cells"] = static_cast<double>(gridSize) * gridSize * gridSize;
}
BENCHMARK(BM_BuildGrid)->Arg(100)->Arg(300)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The plain build on the grid's own geometry: far fill of the 12-byte cell
// records, the same seeds, the cell-by-cell propagation, conversion to model
// units. (The bounding box, a few microseconds, is taken from the grid.)
void BM_LiteralBuild(benchmark::State& state) {
    const int gridSize = static_cast<int>(state.range(0));
    const DistanceGrid& geometry = builtGrid(gridSize);
    const std::vector<Point3>& points = model();
    CellArray3D cells;
    cells.allocate(gridSize, gridSize, gridSize);
    const size_t count = static_cast<size_t>(gridSize) * static_cast<size_t>(gridSize) * static_cast<size_t>(gridSize);
    for (auto _ : state) {
        for (size_t c = 0; c < count; ++c) cells.block[c] = kFarCell;
        for (const Point3& p : points) {
            const DistanceGrid::GridIndex cell = geometry.indexOfPoint(p.x, p.y, p.z);
            if (geometry.contains(cell)) {
                cells.slices[cell.k][cell.j][cell.i] = kSeedCell;
            }
        }
        propagateDistancesReference(cells);
        for (size_t c = 0; c < count; ++c) {
            cells.block[c].distance =
                static_cast<float>(static_cast<double>(cells.block[c].distance) / geometry.scale);
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LiteralBuild)->Arg(100)->Arg(300)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// Points drawn uniformly over the grid cube, every one inside the grid: the
// cell reads are scattered over the whole block.
void BM_DistanceAtInsideGrid(benchmark::State& state) {
    const DistanceGrid& grid = builtGrid(static_cast<int>(state.range(0)));
    std::mt19937 random(7u);
    // Kept a little inside the bounds so that no rounding puts a point outside.
    std::uniform_real_distribution<double> unit(0.001, 0.999);
    std::vector<float> points(3 * kLookupPoints);
    for (size_t p = 0; p < kLookupPoints; ++p) {
        points[3 * p] = static_cast<float>(grid.xMin + unit(random) * (grid.xMax - grid.xMin));
        points[3 * p + 1] = static_cast<float>(grid.yMin + unit(random) * (grid.yMax - grid.yMin));
        points[3 * p + 2] = static_cast<float>(grid.zMin + unit(random) * (grid.zMax - grid.zMin));
    }
    for (auto _ : state) {
        float sum = 0.0f;
        for (size_t p = 0; p < kLookupPoints; ++p) {
            sum += grid.distanceAt(points[3 * p], points[3 * p + 1], points[3 * p + 2]);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kLookupPoints));
}
BENCHMARK(BM_DistanceAtInsideGrid)->Arg(100)->Arg(300);

// Points close to the model surface, as data points near their pose are: the
// reads concentrate on the cells around the shell.
void BM_DistanceAtNearSurface(benchmark::State& state) {
    const DistanceGrid& grid = builtGrid(static_cast<int>(state.range(0)));
    const std::vector<Point3>& surface = model();
    std::mt19937 random(8u);
    std::normal_distribution<double> jitter(0.0, 0.05);
    std::uniform_int_distribution<int> pick(0, kModelPoints - 1);
    std::vector<float> points(3 * kLookupPoints);
    for (size_t p = 0; p < kLookupPoints; ++p) {
        const Point3& near = surface[static_cast<size_t>(pick(random))];
        points[3 * p] = static_cast<float>(static_cast<double>(near.x) + jitter(random));
        points[3 * p + 1] = static_cast<float>(static_cast<double>(near.y) + jitter(random));
        points[3 * p + 2] = static_cast<float>(static_cast<double>(near.z) + jitter(random));
    }
    for (auto _ : state) {
        float sum = 0.0f;
        for (size_t p = 0; p < kLookupPoints; ++p) {
            sum += grid.distanceAt(points[3 * p], points[3 * p + 1], points[3 * p + 2]);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kLookupPoints));
}
BENCHMARK(BM_DistanceAtNearSurface)->Arg(100)->Arg(300);

}  // namespace
