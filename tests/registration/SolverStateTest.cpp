#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "cloudreg/Model.h"
#include "cloudreg/Registration.h"
#include "cloudreg/Settings.h"
#include "registration/ModelData.h"
#include "registration/RegistrationSolver.h"
#include "tests/registration/SolverFixture.h"

namespace {

using cloudreg::Point3;
using cloudreg::RegistrationSolver;

cloudreg::GridSettings smallGrid() {
    cloudreg::GridSettings grid;
    grid.gridSize = 8;
    return grid;
}

// A small solver: radii and counts need no more than a coarse grid.
struct SmallRun {
    std::vector<Point3> data;
    cloudreg::Model model;
    RegistrationSolver solver;

    SmallRun(std::vector<Point3> dataPoints, float trimFraction, float mseThreshold)
        : data(std::move(dataPoints)),
          model(synthetic::sampleSurface(50, 7), smallGrid()),
          solver(model.data(), data.data(), static_cast<int32_t>(data.size()), settings(trimFraction, mseThreshold),
                 nullptr) {}

    SmallRun(int dataCount, float trimFraction, float mseThreshold)
        : SmallRun(synthetic::sampleSurface(dataCount, 8), trimFraction, mseThreshold) {}

    static cloudreg::SearchSettings settings(float trimFraction, float mseThreshold) {
        cloudreg::SearchSettings search;
        search.trimFraction = trimFraction;
        search.mseThreshold = mseThreshold;
        search.translationMin[0] = -0.5f;
        search.translationMin[1] = -0.25f;
        search.translationMin[2] = 0.0f;
        search.translationWidth = 1.0f;
        return search;
    }
};

struct InlierCase {
    float trimFraction;
    int dataCount;
    bool trimEnabled;
    int expectedInliers;
};

TEST(SolverState, InlierCountTruncatesInSinglePrecision) {
    const InlierCase cases[] = {
        {0.0005f, 40, false, 40},  // below 0.001: trimming off, every point counts
        {-0.5f, 40, false, 40},    // negative: trimming off too
        {0.1f, 1000, true, 900},   // (1 - 0.1f) * 1000 rounds to 900 before truncation
        {0.3f, 10, true, 7},       // 0.7f * 10 rounds to 7
        {0.25f, 10, true, 7},      // 7.5 truncates to 7
    };
    for (const InlierCase& c : cases) {
        SmallRun run(c.dataCount, c.trimFraction, 0.001f);
        EXPECT_EQ(run.solver.trimEnabled(), c.trimEnabled) << c.trimFraction;
        EXPECT_EQ(run.solver.inlierCount(), c.expectedInliers) << c.trimFraction << " of " << c.dataCount;
    }
}

struct CountCase {
    float trimFraction;
    bool trimEnabled;
    int32_t dataCount;
    int32_t expected;
};

// The one count the searches, the ICP and the settings check share.
TEST(SolverState, InlierCountOfTheFraction) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const CountCase cases[] = {
        {0.1f, true, 1000, 900},
        {0.3f, true, 10, 7},
        {0.6f, true, 2, 0},
        {0.0005f, false, 10, 10},
        {0.9999f, true, 1000, 0},
        // 1 - 0.999f is a little below 0.001 in single precision: no inlier.
        {0.999f, true, 1000, 0},
        {0.998f, true, 1000, 1},
        {1.0f, true, 1000, 0},
        {3.0f, true, 1000, 0},
        {nan, true, 1000, 0},
        // Past 2^24 points, as a float the count rounds away from itself.
        {1e-9f, false, 16777217, 16777217},
    };
    for (const CountCase& c : cases) {
        EXPECT_EQ(cloudreg::trimmingEnabled(c.trimFraction), c.trimEnabled) << c.trimFraction;
        EXPECT_EQ(cloudreg::inlierCountFor(c.trimFraction, c.dataCount), c.expected)
            << c.trimFraction << " of " << c.dataCount;
    }
}

// What the check lets through, and the inlier count it gives for it.
TEST(SolverState, InlierCheckAcceptsEveryFractionThatKeepsAPoint) {
    const CountCase cases[] = {
        {0.9999f, true, 20000, 2},
        {0.998f, true, 1000, 1},
        {0.0005f, false, 1000, 1000},
        {-3.0f, false, 1000, 1000},
    };
    for (const CountCase& c : cases) {
        cloudreg::SearchSettings search;
        search.trimFraction = c.trimFraction;
        EXPECT_EQ(cloudreg::checkInlierCount(search, c.dataCount), c.expected) << c.trimFraction;
    }
}

TEST(SolverState, ThresholdsScaleWithInliers) {
    SmallRun run(1000, 0.1f, 0.001f);
    ASSERT_EQ(run.solver.inlierCount(), 900);
    EXPECT_FLOAT_EQ(run.solver.tolerance(), 0.9f);
}

// The model keeps its own copy of the points, and the kd-tree reads that copy
// rather than one of its own.
TEST(SolverState, ModelKeepsOnePointCopyForGridAndTree) {
    const std::vector<Point3> points = synthetic::sampleSurface(50, 7);
    const cloudreg::Model model(points.data(), points.size(), smallGrid());
    const cloudreg::ModelData& data = model.data();
    ASSERT_EQ(data.points.size(), 50u);
    EXPECT_NE(data.points.data(), points.data());
    EXPECT_EQ(data.points[49].x, points[49].x);
    EXPECT_EQ(data.points[49].z, points[49].z);
    EXPECT_EQ(data.tree.points(), data.points.data());
    EXPECT_EQ(data.tree.size(), 50u);
    EXPECT_EQ(model.size(), 50u);
    EXPECT_EQ(data.grid.gridSize, 8);
}

// registerCloud hands back what the solver ends with, field by field, after
// the solver and its buffers are gone.
TEST(SolverState, ResultIsTheSolversOptimum) {
    fixture::ProblemRecipe recipe;
    recipe.modelCount = 800;
    recipe.dataCount = 120;
    recipe.rotation = {0.3, -0.5, 0.2};
    recipe.translation = {0.05, -0.1, 0.08};
    const fixture::Problem problem = fixture::makeProblem(recipe);
    fixture::SearchSetup setup;
    setup.gridSize = 32;
    setup.trimFraction = 0.05f;
    setup.mseThreshold = 0.002f;
    // A rotation cube around the truth keeps the search short.
    setup.rotationMin[0] = 0.1f;
    setup.rotationMin[1] = -0.7f;
    setup.rotationMin[2] = 0.0f;
    setup.rotationWidth = 0.4f;
    fixture::PreparedSearch direct(problem, setup);
    const float error = direct.solver.searchRotation();

    const cloudreg::RegistrationResult result =
        cloudreg::registerCloud(direct.model, problem.data, setup.search(), nullptr);

    EXPECT_TRUE(fixture::samePose(result.pose, direct.solver.optimalPose()));
    EXPECT_EQ(result.error, error);
    EXPECT_EQ(result.lowerBound, direct.solver.stopLowerBound());
    EXPECT_EQ(result.epsilon, direct.solver.tolerance());
    EXPECT_EQ(result.stoppedBy, direct.solver.stoppedBy());
    EXPECT_EQ(result.dataCount, 120);
    EXPECT_EQ(result.inlierCount, direct.solver.inlierCount());
    EXPECT_EQ(result.inlierCount, 114);
    const cloudreg::SearchStatistics& work = direct.solver.statistics();
    EXPECT_EQ(result.statistics.rotationCubesProcessed, work.rotationCubesProcessed);
    EXPECT_EQ(result.statistics.rotationCubesEvaluated, work.rotationCubesEvaluated);
    EXPECT_EQ(result.statistics.translationSearches, work.translationSearches);
    EXPECT_EQ(result.statistics.translationCubesEvaluated, work.translationCubesEvaluated);
    EXPECT_EQ(result.statistics.gridLookups, work.gridLookups);
    EXPECT_GT(work.rotationCubesProcessed, 0);
    EXPECT_GE(result.seconds, 0.0);
}

// Chord factors of the default width 2*pi, worked out by hand from the steps
// (half width to float, times sqrt(3) to float, clamp at pi, half angle in
// float, sine in double to float, doubled): level 0 is exactly 2 and levels
// 1 to 3 are 2 sin(pi sqrt(3) / 4), 2 sin(pi sqrt(3) / 8), 2 sin(pi sqrt(3) / 16).
TEST(SolverState, RadiusTableOfDefaultWidth) {
    // Norms 0, exactly 5 and exactly 1.
    SmallRun run(std::vector<Point3>{{0.0f, 0.0f, 0.0f}, {3.0f, 4.0f, 0.0f}, {0.0f, 0.0f, -1.0f}}, 0.0f, 0.001f);
    RegistrationSolver& solver = run.solver;

    const float factors[4] = {2.0f, 0x1.f4b44p+0f, 0x1.4202f8p+0f, 0x1.55933cp-1f};
    const double analytic[4] = {2.0, 2.0 * std::sin(3.14159265358979 * std::sqrt(3.0) / 4.0),
                                2.0 * std::sin(3.14159265358979 * std::sqrt(3.0) / 8.0),
                                2.0 * std::sin(3.14159265358979 * std::sqrt(3.0) / 16.0)};
    for (int level = 0; level < 4; ++level) {
        const float* row = solver.radiiForLevel(level);
        EXPECT_EQ(row[2], factors[level]) << "level " << level;
        EXPECT_EQ(row[1], 5.0f * factors[level]) << "level " << level;
        EXPECT_NEAR(static_cast<double>(row[2]), analytic[level], 1e-6) << "level " << level;
    }
    for (int level = 0; level < 20; ++level) {
        // A point at the origin does not move under rotation.
        EXPECT_EQ(solver.radiiForLevel(level)[0], 0.0f) << "level " << level;
    }
}

// Rows past the precomputed ones follow the same formula: at these depths the
// angle is tiny, so the chord is the angle itself, sqrt(3) * width / 2^(level+1).
TEST(SolverState, DeepRadiusRowsFollowTheFormula) {
    SmallRun run(10, 0.0f, 0.001f);
    RegistrationSolver& solver = run.solver;
    const std::vector<Point3>& data = run.data;
    const std::vector<float> levelOne(solver.radiiForLevel(1), solver.radiiForLevel(1) + 10);

    const int levels[] = {19, 20, 23, 31, 60};
    for (int level : levels) {
        const float* row = solver.radiiForLevel(level);
        for (int j = 0; j < 10; ++j) {
            const double norm = std::sqrt(static_cast<double>(data[j].x) * data[j].x +
                                          static_cast<double>(data[j].y) * data[j].y +
                                          static_cast<double>(data[j].z) * data[j].z);
            const double expected = norm * std::sqrt(3.0) * 6.2831855 / std::ldexp(1.0, level + 1);
            EXPECT_NEAR(static_cast<double>(row[j]), expected, expected * 1e-5) << "level " << level;
        }
    }
    // The precomputed rows were not disturbed by the extension.
    EXPECT_EQ(std::vector<float>(solver.radiiForLevel(1), solver.radiiForLevel(1) + 10), levelOne);
    for (int j = 0; j < 10; ++j) {
        const float squares = data[j].x * data[j].x + data[j].y * data[j].y + data[j].z * data[j].z;
        const float norm = static_cast<float>(std::sqrt(static_cast<double>(squares)));
        EXPECT_EQ(levelOne[static_cast<size_t>(j)], norm * 0x1.f4b44p+0f) << j;
    }
}

}  // namespace
