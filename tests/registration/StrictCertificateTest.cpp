// Strict bounds against the exact nearest-neighbour distances, found by brute
// force: per lookup within the margin, and for the whole registration below
// every pose the search covers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <utility>
#include <vector>

#include "cloudreg/cloudreg.h"
#include "registration/ModelData.h"
#include "registration/StrictCertificate.h"
#include "tests/registration/SolverFixture.h"
#include "threads/Parallel.h"
#include "tools/SyntheticSurface.h"

namespace {

using cloudreg::GridSettings;
using cloudreg::Point3;
using cloudreg::SearchSettings;

double nearestDistance(const std::vector<Point3>& model, double x, double y, double z) {
    double best = INFINITY;
    for (const Point3& m : model) {
        const double dx = x - m.x, dy = y - m.y, dz = z - m.z;
        best = std::min(best, dx * dx + dy * dy + dz * dz);
    }
    return std::sqrt(best);
}

// The trimmed sum of squared exact distances of the data moved by a pose.
double exactError(const std::vector<Point3>& model, const std::vector<Point3>& data, int inliers,
                  const synthetic::Matrix3& r, const synthetic::Vector3& t) {
    std::vector<double> distances;
    for (const Point3& p : data) {
        const double x = r[0][0] * p.x + r[0][1] * p.y + r[0][2] * p.z + t[0];
        const double y = r[1][0] * p.x + r[1][1] * p.y + r[1][2] * p.z + t[1];
        const double z = r[2][0] * p.x + r[2][1] * p.y + r[2][2] * p.z + t[2];
        distances.push_back(nearestDistance(model, x, y, z));
    }
    return fixture::smallestSquares(std::move(distances), inliers);
}

using cloudreg::DistanceMethod;

cloudreg::Model coarseModel(const std::vector<Point3>& points, double expandFactor = 2.0, int gridSize = 24,
                            DistanceMethod method = DistanceMethod::Propagation) {
    GridSettings grid;
    grid.gridSize = gridSize;  // coarse, so that snapping matters
    grid.expandFactor = expandFactor;
    grid.method = method;
    return cloudreg::Model(points, grid);
}

class StrictLookupTest : public testing::TestWithParam<DistanceMethod> {};

// Every lookup a strict bound uses lies at most the margin above the exact
// distance, inside the grid, in the band below its lower faces, and outside
// it, where the plain lookup does not; on either grid, the exact one's margin
// the lattice's alone, below the propagation's.
TEST_P(StrictLookupTest, LookupsStayWithinTheMarginOfTheExactDistance) {
    const std::vector<Point3> points = synthetic::sampleSurface(300, 5);
    const cloudreg::Model model = coarseModel(points, 2.0, 24, GetParam());
    const cloudreg::DistanceGrid& grid = model.data().grid;
    const cloudreg::ParallelRunner runner(1);
    const double margin = cloudreg::strictMargin(model.data(), runner);
    const cloudreg::DistanceGrid::OutsideLowering outside = cloudreg::outsideLoweringFor(grid, margin);
    EXPECT_GE(margin, 2.0 * cloudreg::halfCellDiagonal(grid));
    if (GetParam() == DistanceMethod::Exact) {
        const double side = grid.gridSize / grid.scale;
        EXPECT_LT(margin, 2.0 * cloudreg::halfCellDiagonal(grid) + 1.1e-5 * side);
        // A grid where the propagation keeps longer ways: its margin carries
        // them, the exact grid's does not.
        const std::vector<Point3> dense = synthetic::sampleSurface(1500, 9);
        const cloudreg::Model propagated = coarseModel(dense, 2.0, 48);
        const cloudreg::Model exact = coarseModel(dense, 2.0, 48, DistanceMethod::Exact);
        const double cell = 1.0 / propagated.data().grid.scale;
        EXPECT_LT(cloudreg::strictMargin(exact.data(), runner),
                  cloudreg::strictMargin(propagated.data(), runner) - 0.01 * cell);
    }

    std::mt19937 generator(9);
    std::uniform_real_distribution<float> anywhere(-7.0f, 7.0f);
    std::uniform_real_distribution<float> belowFace(-1.5f, -0.5f);
    bool plainOutsideTooHigh = false;
    for (int n = 0; n < 4000; ++n) {
        float x = anywhere(generator), y = anywhere(generator), z = anywhere(generator);
        if (n % 4 == 0) {
            // Within one and a half cells below the lowest cell centre on x.
            x = static_cast<float>(grid.xMin + belowFace(generator) / grid.scale);
            y /= 4.0f;
            z /= 4.0f;
        }
        const double exact = nearestDistance(points, x, y, z);
        const double lowered = grid.lowerDistanceAt(x, y, z, outside);
        ASSERT_LE(lowered - margin, exact) << x << " " << y << " " << z;
        plainOutsideTooHigh = plainOutsideTooHigh || grid.distanceAt(x, y, z) - margin > exact;
    }
    EXPECT_TRUE(plainOutsideTooHigh) << "no point shows why lookups outside the grid are lowered";
}

INSTANTIATE_TEST_SUITE_P(Grids, StrictLookupTest, testing::Values(DistanceMethod::Propagation, DistanceMethod::Exact),
                         [](const testing::TestParamInfo<DistanceMethod>& info) {
                             return info.param == DistanceMethod::Exact ? "Exact" : "Propagation";
                         });

struct StrictCase {
    const char* name;
    int gridSize;
    double noise;
    std::function<void(SearchSettings&)> change;
    // The data fit no pose to within the margin, so the exact bound is above 0.
    bool boundAboveZero;
    DistanceMethod method = DistanceMethod::Propagation;
};

const StrictCase kStrictCases[] = {
    {"AroundTheTruth", 24, 0.02, [](SearchSettings&) {}, false},
    // Translations that keep the data off the model: most of it outside the grid.
    {"OffTheModel", 24, 0.02,
     [](SearchSettings& s) {
         s.translationMin[0] = 2.2f;
         s.translationMin[1] = 1.9f;
         s.translationMin[2] = -0.4f;
         s.translationWidth = 0.6f;
     },
     false},
    // Rotations about the truth and a looser tolerance keep the noisy search short.
    {"NoisierThanTheMargin", 48, 0.3,
     [](SearchSettings& s) {
         s.mseThreshold = 0.01f;
         s.rotationMin[0] = 0.45f;
         s.rotationMin[1] = -0.55f;
         s.rotationMin[2] = 0.15f;
         s.rotationWidth = 0.3f;
     },
     true},
    {"NoisierThanTheMarginOnTheExactGrid", 48, 0.3,
     [](SearchSettings& s) {
         s.mseThreshold = 0.01f;
         s.rotationMin[0] = 0.45f;
         s.rotationMin[1] = -0.55f;
         s.rotationMin[2] = 0.15f;
         s.rotationWidth = 0.3f;
     },
     true, DistanceMethod::Exact},
};

class StrictRegistrationTest : public testing::TestWithParam<StrictCase> {};

// The exact bound lies below the exact error of the pose found, of the pose
// the data were made with, and of thousands of poses drawn from the searched
// cubes and near the pose found; the exact error reported is the brute-force
// one; and the result is the same at one and four threads.
TEST_P(StrictRegistrationTest, ExactBoundHoldsAgainstBruteForce) {
    const std::vector<Point3> modelPoints = synthetic::sampleSurface(400, 3);
    const cloudreg::Model model = coarseModel(modelPoints, 2.0, GetParam().gridSize, GetParam().method);
    const synthetic::Pose truth{synthetic::angleAxisToMatrix(0.6, -0.4, 0.3), {0.05, -0.1, 0.08}};
    std::vector<Point3> data = synthetic::sampleSurface(40, 8);
    synthetic::addNoise(data, GetParam().noise, 4);
    synthetic::applyPose(data, synthetic::inverse(truth));

    SearchSettings search;
    search.mseThreshold = 0.003f;
    search.trimFraction = 0.1f;
    search.rotationMin[0] = search.rotationMin[1] = search.rotationMin[2] = -1.0f;
    search.rotationWidth = 2.0f;
    search.translationMin[0] = search.translationMin[1] = search.translationMin[2] = -0.3f;
    search.translationWidth = 0.6f;
    search.strict = true;
    GetParam().change(search);
    search.threads = 1;
    const cloudreg::RegistrationResult one = cloudreg::registerCloud(model, data, search);
    search.threads = 4;
    const cloudreg::RegistrationResult four = cloudreg::registerCloud(model, data, search);
    EXPECT_EQ(one.exactLowerBound, four.exactLowerBound);
    EXPECT_EQ(one.exactError, four.exactError);

    const int inliers = one.inlierCount;
    synthetic::Matrix3 found{};
    synthetic::Vector3 at{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            found[r][c] = one.pose.rotation[r][c];
        }
        at[r] = one.pose.translation[r];
    }
    const double foundError = exactError(modelPoints, data, inliers, found, at);
    EXPECT_NEAR(one.exactError, foundError, 1e-9 * (1.0 + foundError));
    EXPECT_LE(one.exactLowerBound, foundError);
    EXPECT_GT(one.strictMargin, 0.0);
    if (GetParam().boundAboveZero) {
        EXPECT_GT(one.exactLowerBound, 0.0);
    }

    const auto inCube = [](const float* min, float width, double u) { return *min + width * u; };
    std::mt19937 generator(17);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_real_distribution<double> nudge(-0.05, 0.05);
    double lowest = foundError;
    for (int n = 0; n < 600; ++n) {
        synthetic::Matrix3 r{};
        synthetic::Vector3 t{};
        if (n % 2 == 0) {
            r = synthetic::angleAxisToMatrix(inCube(&search.rotationMin[0], search.rotationWidth, unit(generator)),
                                             inCube(&search.rotationMin[1], search.rotationWidth, unit(generator)),
                                             inCube(&search.rotationMin[2], search.rotationWidth, unit(generator)));
            for (int k = 0; k < 3; ++k) {
                t[k] = inCube(&search.translationMin[k], search.translationWidth, unit(generator));
            }
        } else {
            // Near the pose found: where the bound is tightest.
            const synthetic::Matrix3 turn =
                synthetic::angleAxisToMatrix(nudge(generator), nudge(generator), nudge(generator));
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j) {
                    r[i][j] = turn[i][0] * found[0][j] + turn[i][1] * found[1][j] + turn[i][2] * found[2][j];
                }
                t[i] = at[i] + nudge(generator);
            }
        }
        lowest = std::min(lowest, exactError(modelPoints, data, inliers, r, t));
    }
    EXPECT_LE(one.exactLowerBound, lowest);
}

INSTANTIATE_TEST_SUITE_P(Domains, StrictRegistrationTest, testing::ValuesIn(kStrictCases),
                         [](const testing::TestParamInfo<StrictCase>& info) { return info.param.name; });

// A grid that does not reach past the model cannot carry the argument for
// points outside it: refused, naming the option.
TEST(StrictCertificateTest, RefusesAGridThatEndsAtTheModel) {
    const std::vector<Point3> points = synthetic::sampleSurface(300, 5);
    const cloudreg::Model model = coarseModel(points, 1.0);
    SearchSettings search;
    search.strict = true;
    try {
        cloudreg::registerCloud(model, points, search);
        FAIL() << "registered";
    } catch (const cloudreg::InvalidSetting& refused) {
        EXPECT_EQ(refused.key(), "strict");
    }
}

}  // namespace
