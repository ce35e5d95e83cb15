#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "registration/RegistrationSolver.h"
#include "registration/TrimmedError.h"
#include "registration/TrimmedIcp.h"
#include "tests/registration/SolverFixture.h"

namespace {

using cloudreg::DenseMatrix;
using cloudreg::Point3;
using cloudreg::RegistrationSolver;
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

fixture::SearchSetup setupWithTrim(float trimFraction) {
    fixture::SearchSetup setup;
    setup.trimFraction = trimFraction;
    return setup;
}

class IcpEvaluation : public ::testing::TestWithParam<float> {
protected:
    const Problem problem = nearbyProblem(GetParam() > 0.0f ? 10 : 0);
    fixture::PreparedSearch run{problem, setupWithTrim(GetParam())};
};

// The refined pose overwrites the matrices passed in, moves toward the truth,
// and is scored with the grid exactly as the searches score a pose. What to
// adopt is the caller's decision: the solver's optimum stays as it was.
TEST_P(IcpEvaluation, RefinesAndScoresOnTheGrid) {
    RegistrationSolver& solver = run.solver;
    const int inliers = solver.inlierCount();
    ASSERT_EQ(solver.trimEnabled(), GetParam() > 0.0f);
    cloudreg::RigidTransform pose = cloudreg::identityTransform();
    const synthetic::Pose start = fixture::poseOf(cloudreg::poseOf(pose));
    const double errorBefore = fixture::trimmedGridError(run.grid(), problem.data, inliers);

    const float result = solver.refineWithIcp(pose);

    const synthetic::Pose refined = fixture::poseOf(cloudreg::poseOf(pose));
    EXPECT_LT(synthetic::rotationAngleDegrees(refined.rotation, problem.truth.rotation),
              0.2 * synthetic::rotationAngleDegrees(start.rotation, problem.truth.rotation));
    EXPECT_LT(synthetic::translationDistance(refined.translation, problem.truth.translation), 0.02);

    // The moved points, computed independently in double and rounded to
    // float, then summed by the engine's own trimmed sum: the same bits.
    std::vector<Point3> moved = problem.data;
    synthetic::applyPose(moved, refined);
    std::vector<float> distances;
    for (const Point3& p : moved) {
        distances.push_back(run.grid().distanceAt(p.x, p.y, p.z));
    }
    EXPECT_EQ(result, cloudreg::trimmedError(distances.data(), static_cast<int>(distances.size()), inliers,
                                             solver.trimEnabled()));
    const double expected = fixture::trimmedGridError(run.grid(), moved, inliers);
    EXPECT_NEAR(static_cast<double>(result), expected, 1e-4 * expected);
    EXPECT_LT(static_cast<double>(result), errorBefore);

    EXPECT_EQ(solver.optimalError(), 0.0f);
    EXPECT_EQ(solver.optimalTransform(), cloudreg::identityTransform());
    EXPECT_TRUE(run.observer.events.empty()) << run.observer.events.front().kind;
}

INSTANTIATE_TEST_SUITE_P(TrimOffAndOn, IcpEvaluation, ::testing::Values(0.0f, 0.1f));

// Every pose fit whose SVD did not converge reaches the observer, once per
// failure the ICP counted. A data point that is not a number (which
// registerCloud refuses; the solver itself does not look) makes every fit's
// covariance not a number from the first iteration on.
TEST(IcpEvaluationSvd, EveryFailureReachesTheObserver) {
    Problem problem = nearbyProblem(0);
    problem.data.resize(20);
    problem.data[5].y = std::numeric_limits<float>::quiet_NaN();
    fixture::PreparedSearch run(problem, fixture::SearchSetup{});

    // The same ICP the solver runs: its defaults, untrimmed, stopping at a
    // ten-thousandth of the tolerance.
    cloudreg::TrimmedIcp icp(run.model.data().tree);
    icp.trimEnabled = false;
    icp.convergenceThreshold = fixture::SearchSetup{}.mseThreshold / 10000.0f;
    DenseMatrix rotation = DenseMatrix::identity3();
    DenseMatrix translation(3, 1);
    const int failures =
        icp.run(problem.data.data(), 20, rotation, translation, icp.maxIterations, icp.convergenceThreshold);
    // More than one, so that a single report per refinement would not pass.
    ASSERT_GT(failures, 1);

    cloudreg::RigidTransform solverPose = cloudreg::identityTransform();
    run.solver.refineWithIcp(solverPose);
    EXPECT_EQ(run.observer.count("svd"), failures);
    EXPECT_EQ(run.observer.count("svd"), static_cast<int>(run.observer.events.size()));
}

// Start poses evaluated on several threads are adopted as if one after
// another: the smallest error, the earliest on a tie, only when strictly
// below the optimum, with one report of it after every SVD failure in start
// order. Each candidate's translation carries its index.
TEST(IcpEvaluationStarts, TheFirstSmallestBelowTheOptimumIsAdopted) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        float optimum;
        std::vector<float> errors;
        int adopted;  // -1: none
    } cases[] = {{"smallest", 10.0f, {5.0f, 3.0f, 4.0f}, 1},
                 {"tie to the earliest", 10.0f, {5.0f, 3.0f, 3.0f}, 1},
                 {"equal to the optimum", 3.0f, {5.0f, 3.0f, 4.0f}, -1},
                 {"not a number passed over", 10.0f, {nan, 4.0f, nan}, 1}};
    const Problem problem = nearbyProblem(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::PreparedSearch run(problem, fixture::SearchSetup{});
        RegistrationSolver& solver = run.solver;
        solver.setOptimalErrorForTest(c.optimum);
        std::vector<cloudreg::StartCandidate> candidates(c.errors.size());
        for (size_t k = 0; k < candidates.size(); ++k) {
            candidates[k].pose[0][3] = static_cast<double>(k);
            candidates[k].error = c.errors[k];
            candidates[k].svdFailures = static_cast<int>(k);
        }
        EXPECT_EQ(solver.adoptBest(candidates), c.adopted >= 0);
        const int failures = static_cast<int>(candidates.size() * (candidates.size() - 1) / 2);
        ASSERT_EQ(run.observer.count("svd"), failures);
        if (c.adopted < 0) {
            EXPECT_EQ(solver.optimalError(), c.optimum);
            EXPECT_EQ(run.observer.count("seed"), 0);
            continue;
        }
        EXPECT_EQ(solver.optimalError(), c.errors[static_cast<size_t>(c.adopted)]);
        EXPECT_EQ(solver.optimalTransform()[0][3], static_cast<double>(c.adopted));
        ASSERT_EQ(run.observer.count("seed"), 1);
        EXPECT_EQ(run.observer.events.back().kind, "seed");
        EXPECT_EQ(run.observer.events.back().value, solver.optimalError());
    }
}

}  // namespace
