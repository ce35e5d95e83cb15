#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "registration/RegistrationSolver.h"
#include "tests/registration/SolverFixture.h"

namespace {

using fixture::lines;
using fixture::printed;
using fixture::Problem;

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

class RotationSearchRecovers : public ::testing::TestWithParam<PoseCase> {};

// The whole registration over the full rotation ball finds the known pose.
TEST_P(RotationSearchRecovers, KnownPose) {
    const PoseCase& c = GetParam();
    const Problem problem = problemFor(c);
    fixture::SearchSetup setup;
    setup.trimFraction = c.trimFraction;
    setup.mseThreshold = 0.0005f;
    std::ostringstream log;
    RegistrationSolver solver;
    fixture::prepare(solver, problem, setup, &log);

    const float result = solver.searchRotation();

    const synthetic::Pose found = fixture::poseOf(solver.optimalRotation, solver.optimalTranslation);
    EXPECT_LT(synthetic::rotationAngleDegrees(found.rotation, problem.truth.rotation), 3.0);
    EXPECT_LT(synthetic::translationDistance(found.translation, problem.truth.translation), 0.03);
    EXPECT_EQ(result, solver.optimalError);

    // What the search guarantees: nothing in the searched cubes, the true pose
    // included, is better than the result by more than the tolerance.
    std::vector<Point3> atTruth = problem.data;
    synthetic::applyPose(atTruth, problem.truth);
    const double truthError = fixture::trimmedGridError(solver.distanceGrid, atTruth, solver.inlierCount);
    EXPECT_LE(static_cast<double>(result), truthError + static_cast<double>(solver.sseThreshold) + 1e-6);

    // The reported error is the grid error of the reported pose.
    std::vector<Point3> moved = problem.data;
    synthetic::applyPose(moved, found);
    const double expected = fixture::trimmedGridError(solver.distanceGrid, moved, solver.inlierCount);
    EXPECT_NEAR(static_cast<double>(result), expected, 1e-4 * expected);

    const std::vector<std::string> out = lines(log.str());
    ASSERT_GE(out.size(), 2u);
    const std::string init = " (Init)";
    ASSERT_GT(out.front().size(), 8 + init.size());
    EXPECT_EQ(out.front().substr(0, 8), "Error*: ");
    EXPECT_EQ(out.front().substr(out.front().size() - init.size()), init);
    EXPECT_TRUE(fixture::isNumber(out.front().substr(8, out.front().size() - 8 - init.size()))) << out.front();
    EXPECT_EQ(out.back().rfind("Error*: " + printed(result) + ", LB: ", 0), 0u) << out.back();
    // Progress lines, where there are any, follow their fixed format.
    for (const std::string& line : out) {
        if (line.rfind("LB=", 0) == 0) {
            EXPECT_TRUE(fixture::isProgressLine(line)) << line;
        }
    }
}

// A tolerance of 0.0005 per point lies between the error of the true pose
// (about 0.0003 per point on these clouds) and that of the nearest wrong
// optimum, a flip of the flat blob (about 0.0009).
INSTANTIATE_TEST_SUITE_P(
    Poses, RotationSearchRecovers,
    ::testing::Values(
        // 107 degrees about a skew axis, every point counts.
        PoseCase{"Clean", {1.0, -1.4, 0.6}, {0.12, -0.2, 0.08}, 0.0f, 0, 0.0},
        // 150 degrees, a tenth of the data replaced by outliers and trimmed away.
        PoseCase{"TrimmedOutliers", {-0.7, 1.9, 1.7}, {-0.15, 0.1, 0.22}, 0.1f, 20, 0.0},
        // 172 degrees, close to the border of the angle-axis ball, with slight
        // noise and light trimming.
        PoseCase{"NearPiNoisy", {0.9091, -1.5152, 2.4244}, {0.1, -0.15, 0.12}, 0.05f, 0, 0.004}),
    [](const ::testing::TestParamInfo<PoseCase>& info) { return std::string(info.param.name); });

// A start that is already good enough ends the search at the initial cube.
// With the ICP unable to move (no iterations) its result equals the starting
// error exactly, so it is not adopted and prints nothing.
TEST(RotationSearch, StartWithinToleranceStopsBeforeAnySplit) {
    fixture::ProblemRecipe recipe;
    recipe.rotation = {0.0, 0.0, 0.3};
    const Problem problem = fixture::makeProblem(recipe);
    fixture::SearchSetup setup;
    setup.mseThreshold = 1.0f;  // far above the error of any pose near the truth
    std::ostringstream log;
    RegistrationSolver solver;
    fixture::prepare(solver, problem, setup, &log);
    solver.icp.maxIterations = 0;

    const float result = solver.searchRotation();

    const double start = fixture::trimmedGridError(solver.distanceGrid, problem.data, solver.inlierCount);
    EXPECT_NEAR(static_cast<double>(result), start, 1e-4 * start);
    const std::vector<std::string> expected = {
        "Error*: " + printed(result) + " (Init)",
        "Error*: " + printed(result) + ", LB: 0, epsilon: " + printed(solver.sseThreshold),
    };
    EXPECT_EQ(lines(log.str()), expected);
    EXPECT_EQ(solver.statistics.rotationCubesProcessed, 0);
    EXPECT_EQ(solver.optimalRotation.data[0][0], 1.0);
    EXPECT_EQ(solver.optimalRotation.data[0][2], 0.0);
    EXPECT_EQ(solver.optimalTranslation.data[1][0], 0.0);
}

// A first ICP that improves the start prints its block and is adopted; the
// search can then stop at the initial cube.
TEST(RotationSearch, FirstIcpImprovementIsPrintedAndAdopted) {
    fixture::ProblemRecipe recipe;
    recipe.rotation = {0.15, 0.1, -0.2};
    recipe.translation = {0.03, 0.0, -0.04};
    const Problem problem = fixture::makeProblem(recipe);
    fixture::SearchSetup setup;
    setup.mseThreshold = 0.01f;
    std::ostringstream log;
    RegistrationSolver solver;
    fixture::prepare(solver, problem, setup, &log);

    const float result = solver.searchRotation();

    const std::vector<std::string> out = lines(log.str());
    ASSERT_EQ(out.size(), 11u) << log.str();
    const std::string head = "Error*: " + printed(result) + " (ICP ";
    ASSERT_GT(out[1].size(), head.size() + 2);
    EXPECT_EQ(out[1].substr(0, head.size()), head);
    EXPECT_EQ(out[1].substr(out[1].size() - 2), "s)");
    EXPECT_TRUE(fixture::isNumber(out[1].substr(head.size(), out[1].size() - head.size() - 2))) << out[1];
    EXPECT_EQ(out[2], "ICP-ONLY Rotation Matrix:");
    EXPECT_EQ(out[6], "ICP-ONLY Translation Vector:");
    for (size_t i = 3; i < 6; ++i) {
        EXPECT_TRUE(fixture::isMatrixRow(out[i], 3)) << out[i];
    }
    for (size_t i = 7; i < 10; ++i) {
        EXPECT_TRUE(fixture::isMatrixRow(out[i], 1)) << out[i];
    }
    EXPECT_EQ(out[10], "Error*: " + printed(result) + ", LB: 0, epsilon: " + printed(solver.sseThreshold));
    const synthetic::Pose found = fixture::poseOf(solver.optimalRotation, solver.optimalTranslation);
    EXPECT_LT(synthetic::rotationAngleDegrees(found.rotation, problem.truth.rotation), 2.0);
}

// With a tolerance of 0 the searches end only because cubes that single
// precision cannot halve any more are not split: the grid distances are flat
// over such tiny cubes, so every lower bound stays below the best error and
// every cube would otherwise be split again forever. Rotation and
// translation cubes two float steps wide, placed on the true pose, reach that
// limit within a few levels.
TEST(RotationSearch, ZeroToleranceOnTinyCubesEnds) {
    fixture::ProblemRecipe recipe;
    recipe.dataCount = 40;
    recipe.modelCount = 500;
    recipe.rotation = {1.25, -1.25, 1.25};
    recipe.translation = {0.3, -0.3, 0.3};
    const Problem problem = fixture::makeProblem(recipe);
    fixture::SearchSetup setup;
    setup.gridSize = 32;
    setup.rotationMin[0] = 1.25f;
    setup.rotationMin[1] = -1.25f;
    setup.rotationMin[2] = 1.25f;
    setup.rotationWidth = 0x1p-22f;  // two float steps at 1.25
    setup.translationMin[0] = 0.3f;
    setup.translationMin[1] = -0.3f;
    setup.translationMin[2] = 0.3f;
    setup.translationWidth = 0x1p-24f;  // two float steps at 0.3
    std::ostringstream log;
    RegistrationSolver solver;
    fixture::prepare(solver, problem, setup, &log);
    solver.sseThreshold = 0.0f;
    solver.icp.maxIterations = 0;  // keep the pose inside the tiny cubes

    const float result = solver.searchRotation();

    const std::vector<std::string> out = lines(log.str());
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[1], "Error*: " + printed(result));  // the first centre is already the optimum
    EXPECT_EQ(out[out.size() - 2], "Rotation Queue Empty");
    EXPECT_EQ(out.back().rfind("Error*: " + printed(result) + ", LB: ", 0), 0u) << out.back();
    // Below the initial cube on both levels of the search, and finitely deep.
    EXPECT_GT(solver.statistics.rotationCubesProcessed, 1);
    EXPECT_GT(solver.statistics.translationCubesEvaluated, 8 * solver.statistics.translationSearches);
    EXPECT_LT(solver.statistics.rotationCubesProcessed, 1000);
}

// Two runs on the same input print the same lines, times aside. This input
// takes well over 100 rotation cubes, so the progress line is part of it.
TEST(RotationSearch, RunsAreDeterministic) {
    fixture::ProblemRecipe recipe;
    recipe.dataCount = 100;
    recipe.rotation = {1.0, -1.4, 0.6};
    recipe.translation = {0.12, -0.2, 0.08};
    const Problem problem = fixture::makeProblem(recipe);
    fixture::SearchSetup setup;
    setup.trimFraction = 0.05f;
    setup.mseThreshold = 0.0005f;
    std::string outputs[2];
    for (std::string& output : outputs) {
        std::ostringstream log;
        RegistrationSolver solver;
        fixture::prepare(solver, problem, setup, &log);
        solver.searchRotation();
        solver.clear();
        output = fixture::withoutTimes(log.str());
    }
    EXPECT_EQ(outputs[0], outputs[1]);
    const std::vector<std::string> out = lines(outputs[0]);
    EXPECT_EQ(std::count_if(out.begin(), out.end(), fixture::isProgressLine), 1);
}

}  // namespace
