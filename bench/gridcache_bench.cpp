// A model's grid read from a grid file (distTransCache) against the build it
// stands for: what a run saves by keeping the grid.
//
// The model is the blob of tools/SyntheticSurface.h, 20,000 points (seed 11),
// expand factor 2, the grid built on one thread. The file is read from the
// page cache (it was just written), as on every run after the first; a read
// from the disk adds the disk's time for gridSize³ × 4 bytes.
//
// - BM_BuildModel/N: the Model constructor, grid and kd-tree, process CPU time
//   (what the tool's "Building Distance Transform..." line reports).
// - BM_LoadModel/N: Model::loadGrid from the file, reading and checking the
//   grid and building the kd-tree ("Loading Distance Transform...").
// - BM_ReadGridFile/N: the grid file alone, read and checked.
// - BM_SaveGrid/N: Model::saveGrid, written to a temporary file and renamed.
// - BM_ContentHash/N: the checksum over the grid's bytes in memory.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloudreg/cloudreg.h"
#include "distance/GridFile.h"
#include "registration/ModelData.h"
#include "tools/SyntheticSurface.h"

namespace {

using cloudreg::GridSettings;
using cloudreg::Model;
using cloudreg::Point3;

const std::vector<Point3>& modelPoints() {
    static const std::vector<Point3> points = synthetic::sampleSurface(20000, 11);
    return points;
}

GridSettings gridOf(int size) {
    GridSettings grid;
    grid.gridSize = size;
    grid.expandFactor = 2.0;
    grid.threads = 1;
    return grid;
}

std::string fileFor(int size) {
    return (std::filesystem::temp_directory_path() /
            ("cloudreg-gridcache-bench-" + std::to_string(static_cast<long>(getpid())) + "-" + std::to_string(size) +
             ".bin"))
        .string();
}

// One built model per size, saved once, shared by the benchmarks after the build.
const Model& builtModel(int size) {
    static std::map<int, std::unique_ptr<Model>> models;
    auto& model = models[size];
    if (!model) {
        model = std::make_unique<Model>(modelPoints(), gridOf(size));
        model->saveGrid(fileFor(size));
    }
    return *model;
}

void BM_BuildModel(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const Model model(modelPoints(), gridOf(size));
        benchmark::DoNotOptimize(model.data().grid.distances);
    }
}

void BM_LoadModel(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    builtModel(size);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<Point3> points = modelPoints();
        state.ResumeTiming();
        std::string whyNot;
        const std::optional<Model> model = Model::loadGrid(fileFor(size), points, gridOf(size), &whyNot);
        if (!model) {
            state.SkipWithError(("the grid file " + whyNot).c_str());
            break;
        }
        benchmark::DoNotOptimize(model->data().grid.distances);
    }
}

void BM_ReadGridFile(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    builtModel(size);
    const cloudreg::GridFileKey key =
        cloudreg::gridFileKey(modelPoints().data(), modelPoints().size(), size, gridOf(size).expandFactor);
    for (auto _ : state) {
        cloudreg::DistanceGrid grid;
        const std::string problem = cloudreg::readGridFile(fileFor(size), key, grid);
        if (!problem.empty()) {
            state.SkipWithError(("the grid file " + problem).c_str());
            break;
        }
        benchmark::DoNotOptimize(grid.distances);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(fileFor(size))));
}

void BM_SaveGrid(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    const Model& model = builtModel(size);
    for (auto _ : state) {
        model.saveGrid(fileFor(size));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(fileFor(size))));
}

void BM_ContentHash(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    const cloudreg::DistanceGrid& grid = builtModel(size).data().grid;
    const size_t bytes = static_cast<size_t>(size) * size * size * sizeof(float);
    for (auto _ : state) {
        benchmark::DoNotOptimize(cloudreg::contentHash(grid.distances, bytes));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

BENCHMARK(BM_BuildModel)->Arg(100)->Arg(300)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_LoadModel)->Arg(100)->Arg(300)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_ReadGridFile)->Arg(100)->Arg(300)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_SaveGrid)->Arg(100)->Arg(300)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_ContentHash)->Arg(300)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The grid files go when the benchmarks are done.
struct RemoveFiles {
    ~RemoveFiles() {
        for (int size : {100, 300}) {
            std::remove(fileFor(size).c_str());
        }
    }
} removeFiles;

}  // namespace
