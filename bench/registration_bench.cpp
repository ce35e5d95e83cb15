// Registration engine benchmarks on a fixed synthetic problem: a model of
// 20,000 points and 1,000 data points drawn separately from the same
// asymmetric surface, the data moved by a rotation of about 119 degrees and a
// translation inside the searched cube. MSEThresh 0.001, no trimming, the
// whole rotation cube [-pi, pi]^3, translation cube [-0.5, 0.5]^3, grid
// expansion factor 2. The distance grid is built once per grid size, outside
// the timed loops.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <vector>

#include "registration/RegistrationSolver.h"
#include "tools/SyntheticSurface.h"

namespace {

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

// Progress lines are part of the work but not of interest here.
std::ostream& discard() {
    static std::ostream stream(nullptr);
    return stream;
}

// One configured solver per grid size, its grid built on first use.
RegistrationSolver& solverFor(int gridSize) {
    static std::map<int, std::unique_ptr<RegistrationSolver>> solvers;
    std::unique_ptr<RegistrationSolver>& slot = solvers[gridSize];
    if (!slot) {
        const Problem& p = problem();
        slot = std::make_unique<RegistrationSolver>();
        RegistrationSolver& s = *slot;
        s.out = &discard();
        s.modelCount = kModelPoints;
        s.modelPoints = p.model.data();
        s.dataCount = kDataPoints;
        s.dataPoints = p.data.data();
        s.mseThreshold = 0.001f;
        s.trimFraction = 0.0f;
        s.trimEnabled = false;
        s.initialTranslation = TranslationCube{-0.5f, -0.5f, -0.5f, 1.0f, 0.0f, 0.0f};
        s.distanceGrid.gridSize = gridSize;
        s.distanceGrid.expandFactor = 2.0;
        s.buildDistanceTransform();
    }
    return *slot;
}

// A whole registration: initialize, searchRotation and clear, as the tool
// times it. Range 0 is the grid size, range 1 MSEThresh in millionths.
void BM_FullRegistration(benchmark::State& state) {
    RegistrationSolver& solver = solverFor(static_cast<int>(state.range(0)));
    solver.mseThreshold = static_cast<float>(static_cast<double>(state.range(1)) * 1e-6);
    SearchStatistics work{};
    for (auto _ : state) {
        solver.initialize();
        benchmark::DoNotOptimize(solver.searchRotation());
        work = solver.statistics;
        solver.clear();
    }
    const synthetic::Pose found = [&] {
        synthetic::Pose pose{};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                pose.rotation[r][c] = solver.optimalRotation.data[r][c];
            }
            pose.translation[r] = solver.optimalTranslation.data[r][0];
        }
        return pose;
    }();
    const double iterations = static_cast<double>(state.iterations());
    state.counters["rotationCubes"] = static_cast<double>(work.rotationCubesProcessed);
    state.counters["rotationChildren"] = static_cast<double>(work.rotationCubesEvaluated);
    state.counters["translationCubes"] = static_cast<double>(work.translationCubesEvaluated);
    state.counters["lookups/s"] =
        benchmark::Counter(static_cast<double>(work.gridLookups) * iterations, benchmark::Counter::kIsRate);
    state.counters["error"] = static_cast<double>(solver.optimalError);
    state.counters["rotErrDeg"] = synthetic::rotationAngleDegrees(found.rotation, problem().truth.rotation);
    state.counters["transErr"] = synthetic::translationDistance(found.translation, problem().truth.translation);
}
BENCHMARK(BM_FullRegistration)
    ->Args({100, 1000})
    ->Args({300, 1000})
    ->Args({100, 40})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// searchTranslation for one fixed rotation, the true one, from scratch: no
// optimum known yet (optimalError is the largest float), so the search has to
// find the best translation by itself, to the tolerance of the tight
// registration above (MSEThresh 0.00004, sseThreshold 0.04). Range 1 selects
// the bound mode: 0 the upper bound (no radii), 6 the lower bound with the
// radii of rotation level 6 (cubes of about 5.6 degrees).
void BM_SearchTranslation(benchmark::State& state) {
    RegistrationSolver& solver = solverFor(static_cast<int>(state.range(0)));
    const int level = static_cast<int>(state.range(1));
    solver.mseThreshold = 0.00004f;
    solver.initialize();
    solver.optimalError = std::numeric_limits<float>::max();
    std::vector<Point3> rotated = problem().data;
    synthetic::applyPose(rotated, synthetic::Pose{problem().truth.rotation, {0.0, 0.0, 0.0}});
    solver.rotatedData = rotated;
    const float* radii = level > 0 ? solver.radiiForLevel(level) : nullptr;
    solver.statistics = SearchStatistics{};

    for (auto _ : state) {
        benchmark::DoNotOptimize(solver.searchTranslation(radii, nullptr));
    }
    const SearchStatistics& work = solver.statistics;
    state.counters["calls/s"] =
        benchmark::Counter(static_cast<double>(work.translationSearches), benchmark::Counter::kIsRate);
    state.counters["cubes/call"] = static_cast<double>(work.translationCubesEvaluated) /
                                   static_cast<double>(work.translationSearches);
    state.counters["lookups/s"] =
        benchmark::Counter(static_cast<double>(work.gridLookups), benchmark::Counter::kIsRate);
    solver.clear();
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

// The solver of the comparison problem, configured as the tool would be by
// the settings above, its grid not yet built.
void configureOutlierSolver(RegistrationSolver& s, int gridSize) {
    const Problem& p = outlierProblem();
    s.out = &discard();
    s.modelCount = kModelPoints;
    s.modelPoints = p.model.data();
    s.dataCount = kDataPoints;
    s.dataPoints = p.data.data();
    s.mseThreshold = 0.001f;
    s.trimFraction = 0.0f;
    s.trimEnabled = false;
    s.initialTranslation = TranslationCube{-0.5f, -0.5f, -0.5f, 1.0f, 0.0f, 0.0f};
    s.distanceGrid.gridSize = gridSize;
    s.distanceGrid.expandFactor = 2.0;
}

// The grid build of the comparison problem, as the tool's "Building Distance
// Transform" times it: `buildDistanceTransform` on a fresh solver.
void BM_OutlierProblemBuild(benchmark::State& state) {
    for (auto _ : state) {
        RegistrationSolver solver;
        configureOutlierSolver(solver, static_cast<int>(state.range(0)));
        solver.buildDistanceTransform();
        benchmark::DoNotOptimize(solver.distanceGrid.scale);
    }
}
BENCHMARK(BM_OutlierProblemBuild)->Arg(300)->Iterations(1)->Unit(benchmark::kSecond);

// The registration of the comparison problem, as the tool's "Finished in"
// times it: initialize, searchRotation and clear, the grid built beforehand.
// Counters: rotation cubes taken off the queue and split, per second of the
// run as well; grid lookups made, per second (a run that decides children
// early makes fewer of them for the same search); the final error and the
// distance of the pose found from the true one.
void BM_OutlierProblemRegistration(benchmark::State& state) {
    RegistrationSolver solver;
    configureOutlierSolver(solver, static_cast<int>(state.range(0)));
    solver.buildDistanceTransform();
    SearchStatistics work{};
    for (auto _ : state) {
        solver.initialize();
        benchmark::DoNotOptimize(solver.searchRotation());
        work = solver.statistics;
        solver.clear();
    }
    synthetic::Pose found{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            found.rotation[r][c] = solver.optimalRotation.data[r][c];
        }
        found.translation[r] = solver.optimalTranslation.data[r][0];
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["rotationCubes"] = static_cast<double>(work.rotationCubesProcessed);
    state.counters["rotationCubes/s"] = benchmark::Counter(
        static_cast<double>(work.rotationCubesProcessed) * iterations, benchmark::Counter::kIsRate);
    state.counters["translationCubes"] = static_cast<double>(work.translationCubesEvaluated);
    state.counters["lookups"] = static_cast<double>(work.gridLookups);
    state.counters["lookups/s"] =
        benchmark::Counter(static_cast<double>(work.gridLookups) * iterations, benchmark::Counter::kIsRate);
    state.counters["error"] = static_cast<double>(solver.optimalError);
    state.counters["rotErrDeg"] = synthetic::rotationAngleDegrees(found.rotation, outlierProblem().truth.rotation);
    state.counters["transErr"] =
        synthetic::translationDistance(found.translation, outlierProblem().truth.translation);
}
BENCHMARK(BM_OutlierProblemRegistration)->Arg(300)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
