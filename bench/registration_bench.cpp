// Registration engine benchmarks on a fixed synthetic problem: a model of
// 20,000 points and 1,000 data points drawn separately from the same
// asymmetric surface, the data moved by a rotation of about 119 degrees and a
// translation inside the searched cube. MSEThresh 0.001, no trimming, the
// whole rotation cube [-pi, pi]^3, translation cube [-0.5, 0.5]^3, grid
// expansion factor 2. The model (its distance grid and kd-tree) is built once
// per grid size, outside the timed loops, and registered against through the
// public interface, as a program using the library would. Builds and
// searches run on the calling thread alone, so that the processor time is
// the whole work and the figures compare with those of bench/README.md.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "cloudreg/cloudreg.h"
#include "registration/ModelData.h"
#include "registration/RegistrationSolver.h"
#include "registration/TranslationSearch.h"
#include "tools/SyntheticSurface.h"

namespace {

using cloudreg::Point3;

constexpr int kModelPoints = 20000;
constexpr int kDataPoints = 1000;

struct Problem {
    std::vector<Point3> model;
    std::vector<Point3> data;
    synthetic::Pose truth;
};

const Problem& problem() {
    static const Problem instance = [] {
        Problem p;
        p.truth.rotation = synthetic::angleAxisToMatrix(1.2, -1.1, 1.3);
        p.truth.translation = {0.12, -0.08, 0.15};
        p.model = synthetic::sampleSurface(kModelPoints, 11);
        p.data = synthetic::sampleSurface(kDataPoints, 12);
        synthetic::applyPose(p.data, synthetic::inverse(p.truth));
        return p;
    }();
    return instance;
}

cloudreg::GridSettings gridOf(int gridSize) {
    cloudreg::GridSettings grid;
    grid.gridSize = gridSize;
    grid.expandFactor = 2.0;
    grid.threads = 1;
    return grid;
}

// The settings the tool would be given for these problems: no trimming,
// translation cube [-0.5, 0.5]^3, the default whole rotation cube; one thread.
cloudreg::SearchSettings searchWith(float mseThreshold) {
    cloudreg::SearchSettings search;
    search.mseThreshold = mseThreshold;
    search.trimFraction = 0.0f;
    search.translationMin[0] = search.translationMin[1] = search.translationMin[2] = -0.5f;
    search.translationWidth = 1.0f;
    search.threads = 1;
    return search;
}

// The model of problem() at one grid size, built on first use.
const cloudreg::Model& modelFor(int gridSize) {
    static std::map<int, std::unique_ptr<cloudreg::Model>> models;
    std::unique_ptr<cloudreg::Model>& slot = models[gridSize];
    if (!slot) {
        slot = std::make_unique<cloudreg::Model>(problem().model, gridOf(gridSize));
    }
    return *slot;
}

// A whole registration, registerCloud, as the tool's "Finished in" times it.
// Range 0 is the grid size, range 1 MSEThresh in millionths.
void BM_FullRegistration(benchmark::State& state) {
    const cloudreg::Model& model = modelFor(static_cast<int>(state.range(0)));
    const cloudreg::SearchSettings search = searchWith(static_cast<float>(static_cast<double>(state.range(1)) * 1e-6));
    cloudreg::RegistrationResult result;
    for (auto _ : state) {
        result = cloudreg::registerCloud(model, problem().data, search);
        benchmark::DoNotOptimize(result);
    }
    const cloudreg::SearchStatistics& work = result.statistics;
    const synthetic::Pose found = synthetic::poseFrom(result.pose);
    const double iterations = static_cast<double>(state.iterations());
    state.counters["rotationCubes"] = static_cast<double>(work.rotationCubesProcessed);
    state.counters["rotationChildren"] = static_cast<double>(work.rotationCubesEvaluated);
    state.counters["translationCubes"] = static_cast<double>(work.translationCubesEvaluated);
    state.counters["lookups/s"] =
        benchmark::Counter(static_cast<double>(work.gridLookups) * iterations, benchmark::Counter::kIsRate);
    state.counters["error"] = static_cast<double>(result.error);
    state.counters["rotErrDeg"] = synthetic::rotationAngleDegrees(found.rotation, problem().truth.rotation);
    state.counters["transErr"] = synthetic::translationDistance(found.translation, problem().truth.translation);
}
BENCHMARK(BM_FullRegistration)
    ->Args({100, 1000})
    ->Args({300, 1000})
    ->Args({100, 40})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// One translation search for one fixed rotation, the true one, from scratch:
// no optimum known yet (the search starts from the largest float), so it has
// to find the best translation by itself, to the tolerance of the tight
// registration above (MSEThresh 0.00004, a tolerance of 0.04). Range 1 selects
// the bound mode: 0 the upper bound (no radii), 6 the lower bound with the
// radii of rotation level 6 (cubes of about 5.6 degrees). The search is the
// engine's inner function, with its input spelled out; a solver supplies the
// radii and the counts a registration would pass it.
void BM_SearchTranslation(benchmark::State& state) {
    const cloudreg::Model& model = modelFor(static_cast<int>(state.range(0)));
    const int level = static_cast<int>(state.range(1));
    const std::vector<Point3>& data = problem().data;
    const cloudreg::SearchSettings search = searchWith(0.00004f);
    cloudreg::RegistrationSolver solver(model.data(), data.data(), kDataPoints, search, nullptr);
    std::vector<Point3> rotated = data;
    synthetic::applyPose(rotated, synthetic::Pose{problem().truth.rotation, {0.0, 0.0, 0.0}});
    const cloudreg::TranslationCube domain{search.translationMin[0],
                                           search.translationMin[1],
                                           search.translationMin[2],
                                           search.translationWidth,
                                           0.0f,
                                           0.0f};
    const cloudreg::TranslationSearchInput input{model.data().grid,
                                                 rotated.data(),
                                                 kDataPoints,
                                                 solver.inlierCount(),
                                                 solver.trimEnabled(),
                                                 level > 0 ? solver.radiiForLevel(level) : nullptr,
                                                 domain,
                                                 std::numeric_limits<float>::max(),
                                                 solver.tolerance()};
    cloudreg::TranslationScratch scratch;

    int64_t searches = 0;
    int64_t cubes = 0;
    int64_t lookups = 0;
    for (auto _ : state) {
        const cloudreg::TranslationSearchResult result = cloudreg::searchTranslation(input, scratch);
        benchmark::DoNotOptimize(result.bestError);
        ++searches;
        cubes += result.cubesEvaluated;
        lookups += result.gridLookups;
    }
    state.counters["calls/s"] = benchmark::Counter(static_cast<double>(searches), benchmark::Counter::kIsRate);
    state.counters["cubes/call"] = static_cast<double>(cubes) / static_cast<double>(searches);
    state.counters["lookups/s"] = benchmark::Counter(static_cast<double>(lookups), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SearchTranslation)
    ->Args({100, 0})
    ->Args({100, 6})
    ->Args({300, 0})
    ->Args({300, 6})
    ->Unit(benchmark::kMillisecond);

// The comparison problem: the performance figures of bench/README.md set this
// build against the first complete one on it. The sizes and settings users
// run with (a model of 20,000 points, 1,000 data points, gridSize 300,
// expansion 2, MSEThresh 0.001, no trimming), on clouds that make the search
// work for its answer: the two samples of the blob (seeds 11 and 12) carry
// Gaussian noise of 0.003 (seeds 13 and 14) and 5 data points are outliers,
// uniform in [-1, 1]^3 (seed 16), which trimming would discard but an
// untrimmed run must pay for. The best error then stays about 0.04 above the
// tolerance of 1.0, and the search has to raise its lower bounds to within
// that of the best error before it may stop. The pose is that of problem().
const Problem& outlierProblem() {
    static const Problem instance = [] {
        Problem p;
        p.truth = problem().truth;
        p.model = synthetic::sampleSurface(kModelPoints, 11);
        p.data = synthetic::sampleSurface(kDataPoints, 12);
        synthetic::addNoise(p.model, 0.003, 13);
        synthetic::addNoise(p.data, 0.003, 14);
        synthetic::applyPose(p.data, synthetic::inverse(p.truth));
        synthetic::replaceWithOutliers(p.data, 5, -1.0, 1.0, 16);
        return p;
    }();
    return instance;
}

// The model build of the comparison problem, as the tool's "Building Distance
// Transform" times it: the distance grid and the kd-tree of a fresh Model.
void BM_OutlierProblemBuild(benchmark::State& state) {
    const std::vector<Point3>& points = outlierProblem().model;
    for (auto _ : state) {
        const cloudreg::Model model(points.data(), points.size(), gridOf(static_cast<int>(state.range(0))));
        benchmark::DoNotOptimize(model.gridGeometry().cellSize);
    }
}
BENCHMARK(BM_OutlierProblemBuild)->Arg(300)->Iterations(1)->Unit(benchmark::kSecond);

// The registration of the comparison problem, as the tool's "Finished in"
// times it: registerCloud, the model built beforehand. Counters: rotation
// cubes taken off the queue and split, per second of the run as well; grid
// lookups made, per second (a run that decides children early makes fewer of
// them for the same search); the final error and the distance of the pose
// found from the true one.
void BM_OutlierProblemRegistration(benchmark::State& state) {
    const Problem& p = outlierProblem();
    const cloudreg::Model model(p.model, gridOf(static_cast<int>(state.range(0))));
    const cloudreg::SearchSettings search = searchWith(0.001f);
    cloudreg::RegistrationResult result;
    for (auto _ : state) {
        result = cloudreg::registerCloud(model, p.data, search);
        benchmark::DoNotOptimize(result);
    }
    const cloudreg::SearchStatistics& work = result.statistics;
    const synthetic::Pose found = synthetic::poseFrom(result.pose);
    const double iterations = static_cast<double>(state.iterations());
    state.counters["rotationCubes"] = static_cast<double>(work.rotationCubesProcessed);
    state.counters["rotationCubes/s"] =
        benchmark::Counter(static_cast<double>(work.rotationCubesProcessed) * iterations, benchmark::Counter::kIsRate);
    state.counters["translationCubes"] = static_cast<double>(work.translationCubesEvaluated);
    state.counters["lookups"] = static_cast<double>(work.gridLookups);
    state.counters["lookups/s"] =
        benchmark::Counter(static_cast<double>(work.gridLookups) * iterations, benchmark::Counter::kIsRate);
    state.counters["error"] = static_cast<double>(result.error);
    state.counters["rotErrDeg"] = synthetic::rotationAngleDegrees(found.rotation, p.truth.rotation);
    state.counters["transErr"] = synthetic::translationDistance(found.translation, p.truth.translation);
}
BENCHMARK(BM_OutlierProblemRegistration)->Arg(300)->Iterations(1)->Unit(benchmark::kSecond);

// The same registration at several thread counts (range 0; 0 is every
// processor), timed by the wall clock: with threads the processor time of the
// calling thread says nothing. Every count gives the same pose and counters;
// only the time changes.
void BM_OutlierProblemRegistrationThreads(benchmark::State& state) {
    const Problem& p = outlierProblem();
    static const cloudreg::Model model(p.model, gridOf(300));
    cloudreg::SearchSettings search = searchWith(0.001f);
    search.threads = static_cast<int32_t>(state.range(0));
    cloudreg::RegistrationResult result;
    for (auto _ : state) {
        result = cloudreg::registerCloud(model, p.data, search);
        benchmark::DoNotOptimize(result);
    }
    state.counters["rotationCubes"] = static_cast<double>(result.statistics.rotationCubesProcessed);
    state.counters["error"] = static_cast<double>(result.error);
}
BENCHMARK(BM_OutlierProblemRegistrationThreads)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(0)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// A long search, for the two orders of the rotation search: a model of
// 4,000 points and 1,000 data points drawn separately (seeds 11 and 12) from
// the surface of problem(), with noise of 0.003 on the model and 0.01 on the
// data (seeds 13 and 14), the data moved by the pose of problem();
// gridSize 300, expansion 2, translation cube [-0.5, 0.5]^3, and the search
// cloudreg-align runs: 10% trimmed, parent bound, bound first, multi-start,
// MSEThresh 0.000324 ((2% of the radius times the 90% kept)^2, its default
// tolerance for that trim). The noise leaves the answer an error well above
// the tolerance, so most of the search is its proof: about 1,500 rotation
// cubes, a minute and a half on one thread.
const Problem& longSearchProblem() {
    static const Problem instance = [] {
        Problem p;
        p.truth = problem().truth;
        p.model = synthetic::sampleSurface(4000, 11);
        p.data = synthetic::sampleSurface(kDataPoints, 12);
        synthetic::addNoise(p.model, 0.003, 13);
        synthetic::addNoise(p.data, 0.01, 14);
        synthetic::applyPose(p.data, synthetic::inverse(p.truth));
        return p;
    }();
    return instance;
}

// The long search in the order of one thread (range 0 = 0, as cloudreg runs
// it) or in rounds (1, SearchSettings::batchedRotationSearch) at several
// thread counts (range 1; 0 is every processor), timed by the wall clock, the
// model built once beforehand. Each order gives the same pose and counters
// at every count; the two orders may differ in their counters.
void BM_LongSearchOrderThreads(benchmark::State& state) {
    const Problem& p = longSearchProblem();
    static const cloudreg::Model model(p.model, gridOf(300));
    cloudreg::SearchSettings search = searchWith(0.000324f);
    search.trimFraction = 0.1f;
    search.parentBound = true;
    search.lowerBoundFirst = true;
    search.multiStartIcp = true;
    search.batchedRotationSearch = state.range(0) != 0;
    search.threads = static_cast<int32_t>(state.range(1));
    cloudreg::RegistrationResult result;
    for (auto _ : state) {
        result = cloudreg::registerCloud(model, p.data, search);
        benchmark::DoNotOptimize(result);
    }
    const synthetic::Pose found = synthetic::poseFrom(result.pose);
    state.counters["rotationCubes"] = static_cast<double>(result.statistics.rotationCubesProcessed);
    state.counters["translationCubes"] = static_cast<double>(result.statistics.translationCubesEvaluated);
    state.counters["error"] = static_cast<double>(result.error);
    state.counters["proven"] = static_cast<double>(result.provenLowerBound);
    state.counters["rotErrDeg"] = synthetic::rotationAngleDegrees(found.rotation, p.truth.rotation);
}
BENCHMARK(BM_LongSearchOrderThreads)
    ->ArgsProduct({{0, 1}, {1, 2, 4, 8, 0}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
