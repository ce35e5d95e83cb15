#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <vector>

#include "registration/RegistrationSolver.h"
#include "tests/registration/SolverFixture.h"

namespace {

using fixture::Problem;

// One problem for every test here: the data differ from the model by a pure
// translation, so rotatedData is the data itself.
class TranslationSearch : public ::testing::Test {
protected:
    static constexpr float kTrueX = 0.15f, kTrueY = -0.1f, kTrueZ = 0.2f;

    static Problem makeTranslated(int outliers) {
        fixture::ProblemRecipe recipe;
        recipe.translation = {kTrueX, kTrueY, kTrueZ};
        recipe.outliers = outliers;
        return fixture::makeProblem(recipe);
    }

    void start(const Problem& problem, float trimFraction) {
        fixture::SearchSetup setup;
        setup.trimFraction = trimFraction;
        fixture::prepare(solver, problem, setup, &log);
        solver.rotatedData.assign(problem.data.begin(), problem.data.end());
    }

    static TranslationCube sentinel() { return TranslationCube{9.0f, 9.0f, 9.0f, 9.0f, 9.0f, 9.0f}; }

    static void expectSentinel(const TranslationCube& cube) {
        EXPECT_EQ(cube.minX, 9.0f);
        EXPECT_EQ(cube.minY, 9.0f);
        EXPECT_EQ(cube.minZ, 9.0f);
        EXPECT_EQ(cube.width, 9.0f);
    }

    std::ostringstream log;
    RegistrationSolver solver;
};

struct GlobalCase {
    float trimFraction;
    int outliers;
};

class TranslationSearchGlobal : public TranslationSearch, public ::testing::WithParamInterface<GlobalCase> {};

// The search is global over its cube: its result is never worse than the best
// translation of a dense brute-force sweep, beyond the tolerance, and the cube
// it reports really has that error at its centre.
TEST_P(TranslationSearchGlobal, FindsTheGlobalTranslation) {
    const Problem problem = makeTranslated(GetParam().outliers);
    start(problem, GetParam().trimFraction);
    solver.optimalError = std::numeric_limits<float>::max();
    const float errorBefore = solver.optimalError;

    TranslationCube best = sentinel();
    const float result = solver.searchTranslation(nullptr, &best);

    const float half = best.width * 0.5f;
    const float cx = best.minX + half, cy = best.minY + half, cz = best.minZ + half;
    const double atBest = fixture::trimmedGridError(solver.distanceGrid,
                                                    fixture::translated(problem.data, cx, cy, cz), solver.inlierCount);
    EXPECT_NEAR(static_cast<double>(result), atBest, 1e-4 * atBest + 1e-6);
    EXPECT_LT(result, errorBefore);
    EXPECT_EQ(solver.optimalError, errorBefore);  // the search never writes the optimum

    double sweepBest = std::numeric_limits<double>::max();
    const int steps = 20;
    for (int i = 0; i <= steps; ++i) {
        for (int j = 0; j <= steps; ++j) {
            for (int k = 0; k <= steps; ++k) {
                const float x = -0.5f + static_cast<float>(i) / steps;
                const float y = -0.5f + static_cast<float>(j) / steps;
                const float z = -0.5f + static_cast<float>(k) / steps;
                const double error = fixture::trimmedGridError(
                    solver.distanceGrid, fixture::translated(problem.data, x, y, z), solver.inlierCount);
                sweepBest = std::min(sweepBest, error);
            }
        }
    }
    EXPECT_LE(static_cast<double>(result), sweepBest + static_cast<double>(solver.sseThreshold));

    // Cells are about 0.04 wide; the grid optimum lies within a cell or so of the truth.
    EXPECT_NEAR(cx, kTrueX, 0.06);
    EXPECT_NEAR(cy, kTrueY, 0.06);
    EXPECT_NEAR(cz, kTrueZ, 0.06);
}

INSTANTIATE_TEST_SUITE_P(TrimmingAndOutliers, TranslationSearchGlobal,
                         ::testing::Values(GlobalCase{0.0f, 0}, GlobalCase{0.1f, 20}));

TEST_F(TranslationSearch, OptimumAlreadyWithinToleranceStopsAtOnce) {
    const Problem problem = makeTranslated(0);
    start(problem, 0.0f);
    solver.optimalError = 0.5f * solver.sseThreshold;
    TranslationCube best = sentinel();
    EXPECT_EQ(solver.searchTranslation(nullptr, &best), solver.optimalError);
    expectSentinel(best);
    EXPECT_EQ(solver.statistics.translationCubesEvaluated, 0);
}

// The stop test is strict: a gap exactly equal to the tolerance searches on.
TEST_F(TranslationSearch, GapEqualToToleranceSearchesOn) {
    const Problem problem = makeTranslated(0);
    start(problem, 0.0f);
    solver.sseThreshold = 1.0f;
    solver.optimalError = 1.0f;  // gap to the initial cube's lower bound 0 is exactly 1
    solver.searchTranslation(nullptr, nullptr);
    EXPECT_GE(solver.statistics.translationCubesEvaluated, 8);
}

// Nothing can beat an error of 0: every child is bounded once, none wins, none
// is queued (a lower bound equal to the best error is dropped).
TEST_F(TranslationSearch, NothingBetterLeavesOutCubeUntouched) {
    const Problem problem = makeTranslated(0);
    start(problem, 0.0f);
    solver.sseThreshold = 0.0f;
    solver.optimalError = 0.0f;
    TranslationCube best = sentinel();
    EXPECT_EQ(solver.searchTranslation(nullptr, &best), 0.0f);
    expectSentinel(best);
    EXPECT_EQ(solver.statistics.translationCubesEvaluated, 8);
}

TEST_F(TranslationSearch, RadiiBeyondEveryDistanceGiveZeroBounds) {
    const Problem problem = makeTranslated(0);
    start(problem, 0.0f);
    solver.sseThreshold = 0.0f;
    solver.optimalError = 5.0f;
    const std::vector<float> radii(problem.data.size(), 1000.0f);
    TranslationCube best = sentinel();
    EXPECT_EQ(solver.searchTranslation(radii.data(), &best), 0.0f);
    // The first child reaches 0 and wins; every child's lower bound of 0 then
    // equals the best error, so nothing is queued.
    EXPECT_EQ(best.minX, -0.5f);
    EXPECT_EQ(best.minY, -0.5f);
    EXPECT_EQ(best.minZ, -0.5f);
    EXPECT_EQ(best.width, 0.5f);
    EXPECT_EQ(solver.statistics.translationCubesEvaluated, 8);
    for (float d : solver.pointDistances) {
        EXPECT_EQ(d, 0.0f);
    }
}

// A cube of width 0 is a single translation: it is still evaluated.
TEST_F(TranslationSearch, ZeroWidthCubeEvaluatesItsCorner) {
    const Problem problem = makeTranslated(0);
    start(problem, 0.0f);
    solver.initialTranslation = TranslationCube{kTrueX, kTrueY, kTrueZ, 0.0f, 0.0f, 0.0f};
    solver.optimalError = std::numeric_limits<float>::max();
    TranslationCube best = sentinel();
    const float result = solver.searchTranslation(nullptr, &best);
    const double expected = fixture::trimmedGridError(
        solver.distanceGrid, fixture::translated(problem.data, kTrueX, kTrueY, kTrueZ), solver.inlierCount);
    EXPECT_NEAR(static_cast<double>(result), expected, 1e-4 * expected);
    EXPECT_EQ(best.minX, kTrueX);
    EXPECT_EQ(best.minY, kTrueY);
    EXPECT_EQ(best.minZ, kTrueZ);
    EXPECT_EQ(best.width, 0.0f);
    EXPECT_EQ(solver.statistics.translationCubesEvaluated, 8);
}

// With a tolerance of 0 the search only ends because cubes that single
// precision cannot halve any more are not split. A cube two float steps wide
// reaches that limit after a couple of levels.
TEST_F(TranslationSearch, ZeroToleranceOnATinyCubeEnds) {
    const Problem problem = makeTranslated(20);
    start(problem, 0.1f);
    const float width = 0x1p-24f;  // two float steps at 0.3
    solver.initialTranslation = TranslationCube{0.3f, -0.3f, 0.3f, width, 0.0f, 0.0f};
    solver.sseThreshold = 0.0f;
    solver.optimalError = std::numeric_limits<float>::max();
    const float result = solver.searchTranslation(nullptr, nullptr);
    const double atCorner = fixture::trimmedGridError(
        solver.distanceGrid, fixture::translated(problem.data, 0.3f, -0.3f, 0.3f), solver.inlierCount);
    // Every translation of the cube lands each point in the same cell.
    EXPECT_NEAR(static_cast<double>(result), atCorner, 1e-4 * atCorner);
    EXPECT_GT(solver.statistics.translationCubesEvaluated, 8);  // it went below the first level
    EXPECT_LT(solver.statistics.translationCubesEvaluated, 1000);
}

}  // namespace
