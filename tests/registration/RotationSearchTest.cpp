#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "registration/RegistrationSolver.h"
#include "tests/registration/SolverFixture.h"

namespace {

using cloudreg::Point3;
using cloudreg::RegistrationSolver;
using cloudreg::StopReason;
using fixture::Problem;

// The reports that carry a new best error, in order: the start, then each
// improvement, every one strictly below the one before; the last is the
// result.
void expectImprovementsEndingAt(const fixture::RecordingObserver& observer, float result) {
    ASSERT_FALSE(observer.events.empty());
    EXPECT_EQ(observer.events.front().kind, "initial");
    float best = std::numeric_limits<float>::infinity();
    for (const fixture::Event& event : observer.events) {
        if (event.kind == "progress") {
            EXPECT_GE(event.level, 1);
            EXPECT_GE(event.value, 0.0f);
            continue;
        }
        ASSERT_TRUE(event.kind == "initial" || event.kind == "firstIcp" || event.kind == "seed" ||
                    event.kind == "centre" || event.kind == "icp")
            << event.kind;
        EXPECT_LT(event.value, best) << event.kind;
        best = event.value;
    }
    EXPECT_EQ(best, result);
}

struct PoseCase {
    const char* name;
    synthetic::Vector3 rotation;  // angle-axis of the true pose
    synthetic::Vector3 translation;
    float trimFraction;
    int outliers;
    double noise;
};

std::ostream& operator<<(std::ostream& out, const PoseCase& c) { return out << c.name; }

Problem problemFor(const PoseCase& c) {
    fixture::ProblemRecipe recipe;
    recipe.rotation = c.rotation;
    recipe.translation = c.translation;
    recipe.outliers = c.outliers;
    recipe.noise = c.noise;
    return fixture::makeProblem(recipe);
}

// The search as cloudreg runs it, with every optional change that keeps the
// bounds valid, and with strict bounds (which lower some and turn honest
// bounds on): the same properties must hold for each.
using fixture::kOptionSets;
using fixture::OptionSet;

class RotationSearchRecovers : public ::testing::TestWithParam<std::tuple<PoseCase, OptionSet>> {};

// The whole registration over the full rotation ball finds the known pose.
TEST_P(RotationSearchRecovers, KnownPose) {
    const PoseCase& c = std::get<0>(GetParam());
    const Problem problem = problemFor(c);
    fixture::SearchSetup setup;
    std::get<1>(GetParam()).apply(setup);
    setup.trimFraction = c.trimFraction;
    setup.mseThreshold = 0.0005f;
    fixture::PreparedSearch run(problem, setup);
    RegistrationSolver& solver = run.solver;

    const float result = solver.searchRotation();

    const synthetic::Pose found = fixture::poseOf(solver.optimalPose());
    EXPECT_LT(synthetic::rotationAngleDegrees(found.rotation, problem.truth.rotation), 3.0);
    EXPECT_LT(synthetic::translationDistance(found.translation, problem.truth.translation), 0.03);
    EXPECT_EQ(result, solver.optimalError());

    // What the search guarantees: nothing in the searched cubes, the true pose
    // included, is better than the result by more than the tolerance.
    std::vector<Point3> atTruth = problem.data;
    synthetic::applyPose(atTruth, problem.truth);
    const double truthError = fixture::trimmedGridError(run.grid(), atTruth, solver.inlierCount());
    EXPECT_LE(static_cast<double>(result), truthError + static_cast<double>(solver.tolerance()) + 1e-6);
    if (solver.stoppedBy() == StopReason::ToleranceMet) {
        EXPECT_LE(result - solver.stopLowerBound(), solver.tolerance());
    }
    EXPECT_LE(solver.provenLowerBound(), result);
    if (setup.honestBounds || setup.strict) {
        // Honest bounds hold without the tolerance.
        EXPECT_LE(static_cast<double>(solver.provenLowerBound()), truthError + 1e-6);
    }

    // The reported error is the grid error of the reported pose.
    std::vector<Point3> moved = problem.data;
    synthetic::applyPose(moved, found);
    const double expected = fixture::trimmedGridError(run.grid(), moved, solver.inlierCount());
    EXPECT_NEAR(static_cast<double>(result), expected, 1e-4 * expected);

    // The first report is the error of the identity pose.
    const double start = fixture::trimmedGridError(run.grid(), problem.data, solver.inlierCount());
    ASSERT_FALSE(run.observer.events.empty());
    EXPECT_NEAR(static_cast<double>(run.observer.events.front().value), start, 1e-4 * start);
    expectImprovementsEndingAt(run.observer, result);
}

// A tolerance of 0.0005 per point lies between the error of the true pose
// (about 0.0003 per point on these clouds) and that of the nearest wrong
// optimum, a flip of the flat blob (about 0.0009).
INSTANTIATE_TEST_SUITE_P(
    Poses, RotationSearchRecovers,
    ::testing::Combine(::testing::Values(
                           // 107 degrees about a skew axis, every point counts.
                           PoseCase{"Clean", {1.0, -1.4, 0.6}, {0.12, -0.2, 0.08}, 0.0f, 0, 0.0},
                           // 150 degrees, a tenth of the data replaced by outliers and trimmed away.
                           PoseCase{"TrimmedOutliers", {-0.7, 1.9, 1.7}, {-0.15, 0.1, 0.22}, 0.1f, 20, 0.0},
                           // 172 degrees, close to the border of the angle-axis ball, with slight
                           // noise and light trimming.
                           PoseCase{"NearPiNoisy", {0.9091, -1.5152, 2.4244}, {0.1, -0.15, 0.12}, 0.05f, 0, 0.004}),
                       ::testing::ValuesIn(kOptionSets)),
    [](const ::testing::TestParamInfo<std::tuple<PoseCase, OptionSet>>& info) {
        return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

// A start that is already good enough ends the search at the initial cube.
// The data are model points, each in a cell that holds a model point, so the
// identity pose scores exactly 0: the first ICP cannot go below it, is not
// adopted and reports nothing.
TEST(RotationSearch, StartWithinToleranceStopsBeforeAnySplit) {
    Problem problem;
    problem.model = synthetic::sampleSurface(2000, 1);
    problem.data.assign(problem.model.begin(), problem.model.begin() + 40);
    fixture::PreparedSearch run(problem, fixture::SearchSetup{});
    const cloudreg::DistanceGrid& grid = run.grid();
    for (const Point3& p : problem.data) {
        const cloudreg::DistanceGrid::GridIndex cell = grid.indexOfPoint(p.x, p.y, p.z);
        ASSERT_TRUE(grid.contains(cell));
        ASSERT_EQ(grid.distances[grid.cellOf(cell)], 0.0f);
    }
    RegistrationSolver& solver = run.solver;

    const float result = solver.searchRotation();

    EXPECT_EQ(result, 0.0f);
    EXPECT_EQ(fixture::trimmedGridError(grid, problem.data, solver.inlierCount()), 0.0);
    const std::vector<std::string> onlyTheStart = {fixture::Event{"initial", 0.0f, 0, {}}.text()};
    EXPECT_EQ(run.observer.texts(), onlyTheStart);
    EXPECT_EQ(solver.stoppedBy(), StopReason::ToleranceMet);
    EXPECT_EQ(solver.stopLowerBound(), 0.0f);
    EXPECT_EQ(solver.statistics().rotationCubesProcessed, 0);
    EXPECT_TRUE(fixture::samePose(solver.optimalPose(), cloudreg::Pose{}));
}

// A first ICP that improves the start is reported with its pose and adopted;
// the search can then stop at the initial cube.
TEST(RotationSearch, FirstIcpImprovementIsReportedAndAdopted) {
    fixture::ProblemRecipe recipe;
    recipe.rotation = {0.15, 0.1, -0.2};
    recipe.translation = {0.03, 0.0, -0.04};
    const Problem problem = fixture::makeProblem(recipe);
    fixture::SearchSetup setup;
    setup.mseThreshold = 0.01f;
    fixture::PreparedSearch run(problem, setup);
    RegistrationSolver& solver = run.solver;

    const float result = solver.searchRotation();

    const std::vector<fixture::Event>& events = run.observer.events;
    ASSERT_EQ(events.size(), 2u) << ::testing::PrintToString(run.observer.texts());
    EXPECT_EQ(events[0].kind, "initial");
    EXPECT_EQ(events[1].kind, "firstIcp");
    EXPECT_GT(events[0].value, result);
    EXPECT_EQ(events[1].value, result);
    EXPECT_TRUE(fixture::samePose(events[1].pose, solver.optimalPose()));
    EXPECT_EQ(solver.stoppedBy(), StopReason::ToleranceMet);
    EXPECT_EQ(solver.stopLowerBound(), 0.0f);
    EXPECT_EQ(solver.statistics().rotationCubesProcessed, 0);
    const synthetic::Pose found = fixture::poseOf(solver.optimalPose());
    EXPECT_LT(synthetic::rotationAngleDegrees(found.rotation, problem.truth.rotation), 2.0);
}

// With a tolerance of next to nothing (the smallest float above 0 per point)
// the searches end only because cubes that single precision cannot halve any
// more are not split: the grid distances are flat over such tiny cubes, so
// every lower bound stays below the best error and every cube would
// otherwise be split again forever. Rotation and translation cubes two float
// steps wide, placed on the true pose, reach that limit within a few levels.
//
// The best error must come from those cubes and stay there. The data are
// model points moved by the inverse of the true pose, so at the cubes they
// lie on their model points, plus one pair placed a little outside and
// inside the surface on either side of one model point. The pair keeps the
// error above 0, and at the true pose both of its points pair with that
// model point, so the two offsets cancel in the ICP's fit: the refinement
// stays where it started and cannot lower the error.
TEST(RotationSearch, ZeroToleranceOnTinyCubesEnds) {
    Problem problem;
    problem.truth = {synthetic::angleAxisToMatrix(1.25, -1.25, 1.25), {0.3, -0.3, 0.3}};
    problem.model = synthetic::sampleSurface(500, 1);
    std::vector<Point3> atTruth(problem.model.begin(), problem.model.begin() + 38);
    const size_t pairedIndex = 71;
    const Point3 m = problem.model[pairedIndex];
    const float offset = 0.15f / std::sqrt(m.x * m.x + m.y * m.y + m.z * m.z);
    for (const float side : {1.0f, -1.0f}) {
        const float f = 1.0f + side * offset;
        const Point3 p{m.x * f, m.y * f, m.z * f};
        size_t nearest = 0;
        float nearestDistance = std::numeric_limits<float>::max();
        for (size_t i = 0; i < problem.model.size(); ++i) {
            const Point3& q = problem.model[i];
            const float d = (p.x - q.x) * (p.x - q.x) + (p.y - q.y) * (p.y - q.y) + (p.z - q.z) * (p.z - q.z);
            if (d < nearestDistance) {
                nearestDistance = d;
                nearest = i;
            }
        }
        ASSERT_EQ(nearest, pairedIndex) << "side " << side;
        atTruth.push_back(p);
    }
    problem.data = atTruth;
    synthetic::applyPose(problem.data, synthetic::inverse(problem.truth));

    fixture::SearchSetup setup;
    setup.gridSize = 32;
    setup.mseThreshold = std::numeric_limits<float>::denorm_min();
    setup.rotationMin[0] = 1.25f;
    setup.rotationMin[1] = -1.25f;
    setup.rotationMin[2] = 1.25f;
    setup.rotationWidth = 0x1p-22f;  // two float steps at 1.25
    setup.translationMin[0] = 0.3f;
    setup.translationMin[1] = -0.3f;
    setup.translationMin[2] = 0.3f;
    setup.translationWidth = 0x1p-24f;  // two float steps at 0.3
    fixture::PreparedSearch run(problem, setup);
    RegistrationSolver& solver = run.solver;
    ASSERT_GT(run.grid().distanceAt(atTruth[38].x, atTruth[38].y, atTruth[38].z), 0.0f);

    const float result = solver.searchRotation();

    expectImprovementsEndingAt(run.observer, result);
    EXPECT_GT(result, 0.0f);
    // The first centre is already the optimum, and nothing improves on it.
    EXPECT_EQ(run.observer.count("centre"), 1);
    EXPECT_EQ(run.observer.count("icp"), 0);
    EXPECT_EQ(solver.stoppedBy(), StopReason::AllCubesRuledOut);
    // Below the initial cube on both levels of the search, and finitely deep.
    EXPECT_GT(solver.statistics().rotationCubesProcessed, 1);
    EXPECT_GT(solver.statistics().translationCubesEvaluated, 8 * solver.statistics().translationSearches);
    EXPECT_LT(solver.statistics().rotationCubesProcessed, 1000);
}

// Two runs on the same input, each with a model of its own, report the same
// events, times aside, and end with the same pose and work. This input takes
// well over 100 rotation cubes, so a progress report is part of it.
TEST(RotationSearch, RunsAreDeterministic) {
    fixture::ProblemRecipe recipe;
    recipe.dataCount = 100;
    recipe.rotation = {1.0, -1.4, 0.6};
    recipe.translation = {0.12, -0.2, 0.08};
    const Problem problem = fixture::makeProblem(recipe);
    fixture::SearchSetup setup;
    setup.trimFraction = 0.05f;
    setup.mseThreshold = 0.0005f;
    fixture::PreparedSearch first(problem, setup);
    fixture::PreparedSearch second(problem, setup);
    const float firstResult = first.solver.searchRotation();
    const float secondResult = second.solver.searchRotation();

    EXPECT_EQ(first.observer.texts(), second.observer.texts());
    EXPECT_EQ(firstResult, secondResult);
    EXPECT_TRUE(fixture::samePose(first.solver.optimalPose(), second.solver.optimalPose()));
    EXPECT_EQ(first.solver.stopLowerBound(), second.solver.stopLowerBound());
    EXPECT_EQ(first.solver.statistics().gridLookups, second.solver.statistics().gridLookups);
    EXPECT_EQ(first.solver.statistics().translationCubesEvaluated,
              second.solver.statistics().translationCubesEvaluated);
    EXPECT_EQ(first.observer.count("progress"), 1);
}

}  // namespace
