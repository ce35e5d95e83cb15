#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "registration/RegistrationSolver.h"
#include "tests/registration/SolverFixture.h"

namespace {

// A small solver ready for initialize: radii and counts need no grid.
struct SmallRun {
    std::vector<Point3> model;
    std::vector<Point3> data;
    RegistrationSolver solver;

    SmallRun(int dataCount, bool trimEnabled, float trimFraction, float mseThreshold) {
        model = synthetic::sampleSurface(50, 7);
        data = synthetic::sampleSurface(dataCount, 8);
        solver.modelCount = static_cast<int32_t>(model.size());
        solver.modelPoints = model.data();
        solver.dataCount = dataCount;
        solver.dataPoints = data.data();
        solver.trimEnabled = trimEnabled;
        solver.trimFraction = trimFraction;
        solver.mseThreshold = mseThreshold;
        solver.initialTranslation = TranslationCube{-0.5f, -0.25f, 0.0f, 1.0f, 0.0f, 0.0f};
        solver.initialize();
    }
};

TEST(SolverState, ConstructorDefaults) {
    RegistrationSolver solver;
    EXPECT_EQ(solver.initialRotation.minX, -3.1415927f);
    EXPECT_EQ(solver.initialRotation.minY, -3.1415927f);
    EXPECT_EQ(solver.initialRotation.minZ, -3.1415927f);
    EXPECT_EQ(solver.initialRotation.width, 6.2831855f);
    EXPECT_EQ(solver.initialRotation.lowerBound, 0.0f);
    EXPECT_EQ(solver.initialRotation.level, 0);
    EXPECT_EQ(solver.initialTranslation.lowerBound, 0.0f);
    EXPECT_TRUE(solver.trimEnabled);
    EXPECT_EQ(solver.icp.maxIterations, 10000u);
    EXPECT_EQ(solver.icp.convergenceThreshold, 1e-6f);
    EXPECT_EQ(solver.optimalRotation.data, nullptr);
    EXPECT_EQ(solver.optimalTranslation.data, nullptr);
    EXPECT_TRUE(solver.distanceGrid.cells.empty());
}

struct InlierCase {
    bool trimEnabled;
    float trimFraction;
    int dataCount;
    int expectedInliers;
};

TEST(SolverState, InlierCountTruncatesInSinglePrecision) {
    const InlierCase cases[] = {
        {false, 0.5f, 40, 40},    // trimming off: every point counts
        {true, 0.1f, 1000, 900},  // (1 - 0.1f) * 1000 rounds to 900 before truncation
        {true, 0.3f, 10, 7},      // 0.7f * 10 rounds to 7
        {true, 0.25f, 10, 7},     // 7.5 truncates to 7
    };
    for (const InlierCase& c : cases) {
        SmallRun run(c.dataCount, c.trimEnabled, c.trimFraction, 0.001f);
        EXPECT_EQ(run.solver.inlierCount, c.expectedInliers) << c.trimFraction << " of " << c.dataCount;
        EXPECT_EQ(run.solver.icp.trimEnabled, c.trimEnabled);
        EXPECT_EQ(run.solver.icp.trimFraction, c.trimFraction);
    }
}

TEST(SolverState, ThresholdsScaleWithInliers) {
    SmallRun run(1000, true, 0.1f, 0.001f);
    ASSERT_EQ(run.solver.inlierCount, 900);
    EXPECT_FLOAT_EQ(run.solver.sseThreshold, 0.9f);
    EXPECT_FLOAT_EQ(run.solver.icp.convergenceThreshold, 1e-7f);
    EXPECT_EQ(run.solver.icp.maxIterations, 10000u);
}

TEST(SolverState, InitializeSetsIdentityPoseAndInitialCubes) {
    SmallRun run(30, false, 0.0f, 0.01f);
    const RegistrationSolver& s = run.solver;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(s.optimalRotation.data[r][c], r == c ? 1.0 : 0.0);
        }
        EXPECT_EQ(s.optimalTranslation.data[r][0], 0.0);
    }
    EXPECT_EQ(s.bestRotationCube.minX, s.initialRotation.minX);
    EXPECT_EQ(s.bestRotationCube.width, s.initialRotation.width);
    EXPECT_EQ(s.bestTranslationCube.minY, -0.25f);
    EXPECT_EQ(s.bestTranslationCube.width, 1.0f);
    EXPECT_EQ(s.pointDistances.size(), 30u);
    EXPECT_EQ(s.rotatedData.size(), 30u);
    EXPECT_EQ(s.icpData.size(), 30u);
    EXPECT_EQ(s.dataCopy.size(), 90u);
    EXPECT_EQ(s.modelCopy.size(), 150u);
    EXPECT_EQ(s.dataCopy[3 * 29 + 2], run.data[29].z);
    EXPECT_EQ(s.modelCopy[3 * 49], run.model[49].x);
}

TEST(SolverState, ClearReleasesBuffersAndKeepsResults) {
    SmallRun run(30, false, 0.0f, 0.01f);
    run.solver.clear();
    const RegistrationSolver& s = run.solver;
    EXPECT_EQ(s.dataNorms.capacity(), 0u);
    EXPECT_EQ(s.pointDistances.capacity(), 0u);
    EXPECT_EQ(s.rotationRadii.capacity(), 0u);
    EXPECT_EQ(s.rotatedData.capacity(), 0u);
    EXPECT_EQ(s.icpData.capacity(), 0u);
    EXPECT_EQ(s.modelCopy.capacity(), 0u);
    EXPECT_EQ(s.dataCopy.capacity(), 0u);
    EXPECT_EQ(s.optimalRotation.rows, 3);
    EXPECT_EQ(s.optimalRotation.data[2][2], 1.0);
}

// Chord factors of the default width 2*pi, worked out by hand from the steps
// (half width to float, times sqrt(3) to float, clamp at pi, half angle in
// float, sine in double to float, doubled): level 0 is exactly 2 and levels
// 1 to 3 are 2 sin(pi sqrt(3) / 4), 2 sin(pi sqrt(3) / 8), 2 sin(pi sqrt(3) / 16).
TEST(SolverState, RadiusTableOfDefaultWidth) {
    std::vector<Point3> model = synthetic::sampleSurface(20, 3);
    // Norms 0, exactly 5 and exactly 1.
    std::vector<Point3> data = {{0.0f, 0.0f, 0.0f}, {3.0f, 4.0f, 0.0f}, {0.0f, 0.0f, -1.0f}};
    RegistrationSolver solver;
    solver.modelCount = 20;
    solver.modelPoints = model.data();
    solver.dataCount = 3;
    solver.dataPoints = data.data();
    solver.trimEnabled = false;
    solver.initialize();

    ASSERT_EQ(solver.rotationRadii.size(), 20u);
    EXPECT_EQ(solver.dataNorms[1], 5.0f);
    const float factors[4] = {2.0f, 0x1.f4b44p+0f, 0x1.4202f8p+0f, 0x1.55933cp-1f};
    const double analytic[4] = {2.0, 2.0 * std::sin(3.14159265358979 * std::sqrt(3.0) / 4.0),
                                2.0 * std::sin(3.14159265358979 * std::sqrt(3.0) / 8.0),
                                2.0 * std::sin(3.14159265358979 * std::sqrt(3.0) / 16.0)};
    for (int level = 0; level < 4; ++level) {
        const std::vector<float>& row = solver.rotationRadii[static_cast<size_t>(level)];
        EXPECT_EQ(row[2], factors[level]) << "level " << level;
        EXPECT_EQ(row[1], 5.0f * factors[level]) << "level " << level;
        EXPECT_NEAR(static_cast<double>(row[2]), analytic[level], 1e-6) << "level " << level;
    }
    for (const std::vector<float>& row : solver.rotationRadii) {
        ASSERT_EQ(row.size(), 3u);
        EXPECT_EQ(row[0], 0.0f);  // a point at the origin does not move under rotation
    }
}

// Rows past the precomputed ones follow the same formula: at these depths the
// angle is tiny, so the chord is the angle itself, sqrt(3) * width / 2^(level+1).
TEST(SolverState, DeepRadiusRowsFollowTheFormula) {
    std::vector<Point3> model = synthetic::sampleSurface(20, 3);
    std::vector<Point3> data = synthetic::sampleSurface(10, 4);
    RegistrationSolver solver;
    solver.modelCount = 20;
    solver.modelPoints = model.data();
    solver.dataCount = 10;
    solver.dataPoints = data.data();
    solver.trimEnabled = false;
    solver.initialize();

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
    EXPECT_EQ(solver.rotationRadii.size(), 61u);
    // The precomputed rows were not disturbed by the extension.
    EXPECT_EQ(solver.radiiForLevel(1)[0], solver.dataNorms[0] * 0x1.f4b44p+0f);
}

}  // namespace
