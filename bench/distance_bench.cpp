// The distance transform: building the grid (fill, seeding, propagation, unit
// conversion) on 1, 2, 4 and 8 threads and every processor, and looking
// distances up in it. BM_LiteralBuild builds the same grid the plain way, with
// the cell-by-cell propagation on 12-byte records scanned along the slowest
// axis, so that one run gives the ratio. BM_BuildGridMethods sets the exact
// transform beside the propagation, and the BM_Coarse* ones measure coarser
// views of the grid.
//
// The model is a synthetic closed surface of 20,000 points, a sphere of radius
// 1 with ridges (r = 1 + 0.15 sin 5θ cos 3φ), sampled from a fixed seed and
// expanded by 2 as the tool is usually configured, so the grid is mostly empty
// space around a thin shell of seeds.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "cloudreg/Point3.h"
#include "distance/DistanceGrid.h"
#include "distance/PooledDistances.h"
#include "distance/PropagationVolume.h"
#include "tests/support/Bits.h"
#include "tests/support/CellArray3D.h"
#include "tests/support/ReferencePropagation.h"
#include "tests/support/RidgedSphere.h"
#include "threads/Parallel.h"

namespace {

using namespace cloudreg;

constexpr int kModelPoints = 20000;
constexpr double kExpandFactor = 2.0;
constexpr size_t kLookupPoints = 1u << 20;

// The model as the engine holds it: float points; `count` of them from the
// same surface and generator, the first kModelPoints of every count alike.
std::vector<Point3> surfacePoints(int count) {
    std::mt19937 random(20240611u);
    return testsupport::ridgedSphere(count, random);
}

const std::vector<Point3>& model() {
    static const std::vector<Point3> surface = surfacePoints(kModelPoints);
    return surface;
}

void buildInto(DistanceGrid& grid, int gridSize, int threads = 1) {
    grid.gridSize = gridSize;
    grid.expandFactor = kExpandFactor;
    grid.build(model().data(), kModelPoints, threads);
}

// Thread counts as arguments: 0 stands for every processor.
void threadCounts(benchmark::internal::Benchmark* benchmark, std::initializer_list<int> gridSizes) {
    for (const int gridSize : gridSizes) {
        for (const int threads : {1, 2, 4, 8, 0}) benchmark->Args({gridSize, threads});
    }
    benchmark->ArgNames({"gridSize", "threads"});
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

// Wall time (the CPU column is the whole process's processor time).
void BM_BuildGrid(benchmark::State& state) {
    const int gridSize = static_cast<int>(state.range(0));
    const int threads = resolveThreadCount(static_cast<int>(state.range(1)));
    DistanceGrid grid;
    for (auto _ : state) {
        buildInto(grid, gridSize, threads);
        benchmark::ClobberMemory();
    }
    state.counters["cells"] = static_cast<double>(gridSize) * gridSize * gridSize;
    state.counters["threads"] = threads;
}
BENCHMARK(BM_BuildGrid)
    ->Apply([](benchmark::internal::Benchmark* b) {
        threadCounts(b, {100, 300});
    })
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The two methods side by side at gridSize 300 (DistanceMethod 0 the
// propagation, 1 the exact transform), on the 20,000-point model and on a
// 1,000,000-point sample of the same surface, wall time.
const std::vector<Point3>& modelOf(int count) {
    static std::map<int, std::vector<Point3>> models;
    std::vector<Point3>& points = models[count];
    if (points.empty()) points = count == kModelPoints ? model() : surfacePoints(count);
    return points;
}

void BM_BuildGridMethods(benchmark::State& state) {
    const DistanceMethod method = static_cast<DistanceMethod>(state.range(0));
    const std::vector<Point3>& points = modelOf(static_cast<int>(state.range(1)));
    const int threads = resolveThreadCount(static_cast<int>(state.range(2)));
    DistanceGrid grid;
    for (auto _ : state) {
        grid.gridSize = 300;
        grid.expandFactor = kExpandFactor;
        grid.method = method;
        grid.build(points.data(), static_cast<int>(points.size()), threads);
        benchmark::ClobberMemory();
    }
    state.counters["threads"] = threads;
}
BENCHMARK(BM_BuildGridMethods)
    ->Apply([](benchmark::internal::Benchmark* b) {
        for (const int method : {0, 1}) {
            for (const int points : {kModelPoints, 1000000}) {
                for (const int threads : {1, 2, 4, 8, 0}) b->Args({method, points, threads});
            }
        }
        b->ArgNames({"method", "points", "threads"});
    })
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The propagation alone, on the grid's seeds, with what its slabs did:
// guesses made, the share of them wrong, and the rows visited again as a
// share of all row visits (four a row a plane, sweep 1 from the first seeded
// plane on).
void BM_PropagateInSlabs(benchmark::State& state) {
    const int gridSize = static_cast<int>(state.range(0));
    const int threads = resolveThreadCount(static_cast<int>(state.range(1)));
    const DistanceGrid& geometry = builtGrid(gridSize);
    const ParallelRunner runner(threads);
    PropagationVolume::SlabCounts counts;
    for (auto _ : state) {
        state.PauseTiming();
        auto volume = std::make_unique<PropagationVolume>(gridSize, gridSize, gridSize, &runner);
        for (const Point3& p : model()) {
            const DistanceGrid::GridIndex cell = geometry.indexOfPoint(p.x, p.y, p.z);
            if (geometry.contains(cell)) volume->plantSeed(cell.i, cell.j, cell.k);
        }
        state.ResumeTiming();
        volume->propagate(runner);
        counts = volume->slabCounts();
        state.PauseTiming();
        volume.reset();
        state.ResumeTiming();
    }
    state.counters["threads"] = threads;
    state.counters["guesses"] = static_cast<double>(counts.guessedSlabs);
    state.counters["wrong"] = counts.guessedSlabs > 0
                                  ? static_cast<double>(counts.wrongGuesses) / static_cast<double>(counts.guessedSlabs)
                                  : 0.0;
    const double rowVisits = counts.slabPasses > 0 ? static_cast<double>(counts.slabPasses) * gridSize : 1.0;
    state.counters["again"] = static_cast<double>(counts.rowsVisitedAgain) / rowVisits;
}
BENCHMARK(BM_PropagateInSlabs)
    ->Apply([](benchmark::internal::Benchmark* b) { threadCounts(b, {300}); })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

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
            cells.block[c].distance = static_cast<float>(static_cast<double>(cells.block[c].distance) / geometry.scale);
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LiteralBuild)->Arg(100)->Arg(300)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The storages a lookup can read, the grid's own and two compact copies of
// it: the same float for every cell, in half the bytes, as a 16-bit code a
// cell into a table of the grid's distinct distances (the table holds the
// values themselves, so a code reads back the cell's float), the cells in the
// grid's order or in blocks of 8 x 8 x 8 (1 KB of codes, so that cells close
// in space share pages and lines along every axis, not only along z).
enum Storage { kFloats, kCodes, kBlockedCodes };

struct CompactGrid {
    const DistanceGrid* grid = nullptr;
    bool blocked = false;
    std::vector<uint16_t> codes;
    std::vector<float> table;

    size_t cellOf(const DistanceGrid::GridIndex& cell) const {
        if (!blocked) return grid->cellOf(cell);
        const size_t blocks = static_cast<size_t>((grid->gridSize + 7) >> 3);
        const size_t block = (static_cast<size_t>(cell.i >> 3) * blocks + static_cast<size_t>(cell.j >> 3)) * blocks +
                             static_cast<size_t>(cell.k >> 3);
        return (block << 9) | (static_cast<size_t>(cell.i & 7) << 6) | (static_cast<size_t>(cell.j & 7) << 3) |
               static_cast<size_t>(cell.k & 7);
    }

    // Outside the grid the grid's own lookup answers, as distanceAt does.
    float distanceAt(float x, float y, float z) const {
        const DistanceGrid::GridIndex cell = grid->indexOfPoint(x, y, z);
        if (grid->contains(cell)) return table[codes[cellOf(cell)]];
        return grid->distanceAt(x, y, z);
    }
};

const CompactGrid& compactGrid(int gridSize, bool blocked) {
    static std::map<std::pair<int, bool>, std::unique_ptr<CompactGrid>> grids;
    std::unique_ptr<CompactGrid>& compact = grids[{gridSize, blocked}];
    if (!compact) {
        const DistanceGrid& grid = builtGrid(gridSize);
        compact = std::make_unique<CompactGrid>();
        compact->grid = &grid;
        compact->blocked = blocked;
        const size_t n = static_cast<size_t>(gridSize);
        const size_t blocks = (n + 7) / 8;
        compact->codes.assign(blocked ? blocks * blocks * blocks * 512 : n * n * n, 0);
        std::map<uint32_t, uint16_t> codeOf;  // by the float's bits
        for (int i = 0; i < gridSize; ++i)
            for (int j = 0; j < gridSize; ++j)
                for (int k = 0; k < gridSize; ++k) {
                    const float d = grid.distances[grid.cellOf(i, j, k)];
                    const uint32_t bits = testsupport::bitsOf(d);
                    auto found = codeOf.find(bits);
                    if (found == codeOf.end()) {
                        if (compact->table.size() == 65536) {
                            std::fprintf(stderr, "more than 65536 distinct distances\n");
                            std::abort();
                        }
                        found = codeOf.emplace(bits, static_cast<uint16_t>(compact->table.size())).first;
                        compact->table.push_back(d);
                    }
                    compact->codes[compact->cellOf({i, j, k})] = found->second;
                }
        // Every cell reads back its own float, bit for bit.
        for (int i = 0; i < gridSize; ++i)
            for (int j = 0; j < gridSize; ++j)
                for (int k = 0; k < gridSize; ++k) {
                    const float a = grid.distances[grid.cellOf(i, j, k)];
                    const float b = compact->table[compact->codes[compact->cellOf({i, j, k})]];
                    if (std::memcmp(&a, &b, sizeof a) != 0) std::abort();
                }
    }
    return *compact;
}

// The sum of the distances at every point, 2^20 of them, read from a storage.
template <typename Lookup>
void sumDistances(benchmark::State& state, const Lookup& lookup, const std::vector<float>& points) {
    for (auto _ : state) {
        float sum = 0.0f;
        for (size_t p = 0; p < kLookupPoints; ++p) {
            sum += lookup.distanceAt(points[3 * p], points[3 * p + 1], points[3 * p + 2]);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kLookupPoints));
}

void lookUp(benchmark::State& state, const std::vector<float>& points) {
    const int gridSize = static_cast<int>(state.range(0));
    const Storage storage = static_cast<Storage>(state.range(1));
    if (storage == kFloats) {
        sumDistances(state, builtGrid(gridSize), points);
    } else {
        const CompactGrid& compact = compactGrid(gridSize, storage == kBlockedCodes);
        sumDistances(state, compact, points);
        state.counters["distinct"] = static_cast<double>(compact.table.size());
    }
}

void storages(benchmark::internal::Benchmark* benchmark) {
    for (const int gridSize : {100, 300}) {
        for (const int storage : {kFloats, kCodes, kBlockedCodes}) benchmark->Args({gridSize, storage});
    }
    benchmark->ArgNames({"gridSize", "storage"});
}

// Points drawn uniformly over the grid cube, every one inside the grid: the
// cell reads are scattered over the whole block. Storage 0 is the grid's
// floats, 1 and 2 the codes in grid order and in blocks.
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
    lookUp(state, points);
}
BENCHMARK(BM_DistanceAtInsideGrid)->Apply(storages);

// Points close to the model surface, as data points near their pose are: the
// reads concentrate on the cells around the shell.
void BM_DistanceAtNearSurface(benchmark::State& state) {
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
    lookUp(state, points);
}
BENCHMARK(BM_DistanceAtNearSurface)->Apply(storages);

// Coarser grids for the shallow levels of the rotation search, whose cubes
// move every point by many cells: would a smaller table pay? A coarse view
// that stays a bound is the pooled one (PooledDistances.h), each coarse cell
// the least of its block of the grid's cells, so that no lookup exceeds the
// grid's. BM_CoarseLookup reads the 300^3 grid (block 1) and its views of
// blocks of 2, 4 and 8 cells a side (150^3, 75^3, 38^3) at 2^20 points drawn
// uniformly over the grid cube (nearSurface 0) or within about a tenth of the
// model (1); BM_CoarseViews makes the views of blocks 2, 4 and 8 from the grid
// one after the other, and BM_BuildGridMethods' exact build at 75^3
// (BM_CoarseExactBuild) is what building a coarse grid afresh would cost.
const PooledDistances& pooledView(int block) {
    static std::map<int, std::unique_ptr<PooledDistances>> views;
    std::unique_ptr<PooledDistances>& view = views[block];
    if (!view) {
        const ParallelRunner runner(1);
        view = block == 2 ? std::make_unique<PooledDistances>(builtGrid(300), runner)
                          : std::make_unique<PooledDistances>(pooledView(block / 2), runner);
    }
    return *view;
}

void BM_CoarseLookup(benchmark::State& state) {
    const int block = static_cast<int>(state.range(0));
    const DistanceGrid& grid = builtGrid(300);
    std::mt19937 random(7u);
    std::vector<float> points(3 * kLookupPoints);
    if (state.range(1) == 0) {
        std::uniform_real_distribution<double> unit(0.001, 0.999);
        for (size_t p = 0; p < kLookupPoints; ++p) {
            points[3 * p] = static_cast<float>(grid.xMin + unit(random) * (grid.xMax - grid.xMin));
            points[3 * p + 1] = static_cast<float>(grid.yMin + unit(random) * (grid.yMax - grid.yMin));
            points[3 * p + 2] = static_cast<float>(grid.zMin + unit(random) * (grid.zMax - grid.zMin));
        }
    } else {
        // Within about a tenth of the model, as data points under a shallow
        // cube's centre rotation lie.
        const std::vector<Point3>& surface = model();
        std::normal_distribution<double> jitter(0.0, 0.1);
        std::uniform_int_distribution<int> pick(0, kModelPoints - 1);
        for (size_t p = 0; p < kLookupPoints; ++p) {
            const Point3& near = surface[static_cast<size_t>(pick(random))];
            points[3 * p] = static_cast<float>(static_cast<double>(near.x) + jitter(random));
            points[3 * p + 1] = static_cast<float>(static_cast<double>(near.y) + jitter(random));
            points[3 * p + 2] = static_cast<float>(static_cast<double>(near.z) + jitter(random));
        }
    }
    const DistanceGrid::OutsideLowering outside;
    const PooledDistances* view = block == 1 ? nullptr : &pooledView(block);
    for (auto _ : state) {
        float sum = 0.0f;
        for (size_t p = 0; p < kLookupPoints; ++p) {
            const float x = points[3 * p], y = points[3 * p + 1], z = points[3 * p + 2];
            sum += view == nullptr ? grid.lowerDistanceAt(x, y, z, outside) : view->lowerDistanceAt(x, y, z, outside);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kLookupPoints));
}
BENCHMARK(BM_CoarseLookup)->ArgsProduct({{1, 2, 4, 8}, {0, 1}})->ArgNames({"block", "nearSurface"});

void BM_CoarseViews(benchmark::State& state) {
    const DistanceGrid& grid = builtGrid(300);
    const ParallelRunner runner(resolveThreadCount(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        const PooledDistances two(grid, runner);
        const PooledDistances four(two, runner);
        const PooledDistances eight(four, runner);
        benchmark::DoNotOptimize(&eight);
    }
}
BENCHMARK(BM_CoarseViews)->ArgName("threads")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CoarseExactBuild(benchmark::State& state) {
    const int threads = resolveThreadCount(static_cast<int>(state.range(0)));
    DistanceGrid grid;
    for (auto _ : state) {
        grid.gridSize = 75;
        grid.expandFactor = kExpandFactor;
        grid.method = DistanceMethod::Exact;
        grid.build(model().data(), kModelPoints, threads);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CoarseExactBuild)->ArgName("threads")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
