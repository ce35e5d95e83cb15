#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "registration/RegistrationSolver.h"
#include "tests/registration/SolverFixture.h"

namespace {

using fixture::Problem;

// About 19 degrees and a short shift from the identity; outliers only where
// trimming can drop them, since untrimmed they would pull the fit away.
Problem nearbyProblem(int outliers) {
    fixture::ProblemRecipe recipe;
    recipe.rotation = {0.2, -0.25, 0.1};
    recipe.translation = {0.05, -0.04, 0.03};
    recipe.outliers = outliers;
    return fixture::makeProblem(recipe);
}

class IcpEvaluation : public ::testing::TestWithParam<float> {
protected:
    void SetUp() override {
        problem = nearbyProblem(GetParam() > 0.0f ? 10 : 0);
        fixture::SearchSetup setup;
        setup.trimFraction = GetParam();
        fixture::prepare(solver, problem, setup, &log);
    }

    Problem problem;
    std::ostringstream log;
    RegistrationSolver solver;
};

// The refined pose overwrites the matrices passed in, moves toward the truth,
// and is scored with the grid exactly as the searches score a pose.
TEST_P(IcpEvaluation, RefinesAndScoresOnTheGrid) {
    DenseMatrix rotation = DenseMatrix::identity3();
    DenseMatrix translation(3, 1);
    const synthetic::Pose start = fixture::poseOf(rotation, translation);
    const double errorBefore =
        fixture::trimmedGridError(solver.distanceGrid, problem.data, solver.inlierCount);

    const float result = solver.refineWithIcp(rotation, translation);

    const synthetic::Pose refined = fixture::poseOf(rotation, translation);
    EXPECT_LT(synthetic::rotationAngleDegrees(refined.rotation, problem.truth.rotation),
              0.2 * synthetic::rotationAngleDegrees(start.rotation, problem.truth.rotation));
    EXPECT_LT(synthetic::translationDistance(refined.translation, problem.truth.translation), 0.02);

    // The moved points, computed independently in double and rounded to float.
    std::vector<Point3> moved = problem.data;
    synthetic::applyPose(moved, refined);
    ASSERT_EQ(solver.icpData.size(), moved.size());
    for (size_t i = 0; i < moved.size(); ++i) {
        EXPECT_EQ(solver.icpData[i].x, moved[i].x);
        EXPECT_EQ(solver.icpData[i].y, moved[i].y);
        EXPECT_EQ(solver.icpData[i].z, moved[i].z);
    }
    const double expected = fixture::trimmedGridError(solver.distanceGrid, moved, solver.inlierCount);
    EXPECT_NEAR(static_cast<double>(result), expected, 1e-4 * expected);
    EXPECT_LT(static_cast<double>(result), errorBefore);
}

INSTANTIATE_TEST_SUITE_P(TrimOffAndOn, IcpEvaluation, ::testing::Values(0.0f, 0.1f));

// Without trimming every distance enters the sum directly and the shared
// distance buffer is left as it was.
TEST(IcpEvaluationUntrimmed, LeavesPointDistancesAlone) {
    const Problem problem = nearbyProblem(0);
    std::ostringstream log;
    RegistrationSolver solver;
    fixture::prepare(solver, problem, fixture::SearchSetup{}, &log);
    ASSERT_FALSE(solver.trimEnabled);
    solver.pointDistances.assign(problem.data.size(), -1.0f);
    DenseMatrix rotation = DenseMatrix::identity3();
    DenseMatrix translation(3, 1);
    solver.refineWithIcp(rotation, translation);
    for (float d : solver.pointDistances) {
        EXPECT_EQ(d, -1.0f);
    }
    EXPECT_EQ(solver.optimalError, 0.0f);  // the caller decides what to adopt
}

}  // namespace
