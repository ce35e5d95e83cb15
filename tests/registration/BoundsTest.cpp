// The two bounds every pruning decision rests on, checked against poses drawn
// inside the cubes they bound. A wrong radius or diagonal factor would not
// fail a registration outright (it only misses the optimum now and then), so
// it is caught here, where the inequality itself is tested.

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <random>
#include <vector>

#include "cloudreg/Model.h"
#include "registration/ModelData.h"
#include "registration/RegistrationSolver.h"
#include "tests/registration/SolverFixture.h"
#include "tools/SyntheticSurface.h"

namespace {

using cloudreg::Point3;
using fixture::smallestSquares;

// Data taken from the model's own points and
// moved so that `truth` maps them back onto the model: at the true pose
// nearly every point sits in a model point's cell, so the error there is
// close to 0 and a lower bound that is too high cannot hide behind it.
struct Scene {
    cloudreg::Model model;
    std::vector<Point3> data;
    synthetic::Vector3 truthAxis;
    synthetic::Pose truth;
};

const Scene& scene() {
    static const Scene built = [] {
        cloudreg::GridSettings grid;
        grid.gridSize = 200;
        grid.expandFactor = 1.2;
        const synthetic::Vector3 axis{0.9, -1.4, 0.6};
        const synthetic::Pose truth{synthetic::angleAxisToMatrix(axis[0], axis[1], axis[2]), {0.08, -0.05, 0.1}};
        const std::vector<Point3> model = synthetic::sampleSurface(3000, 11);
        std::vector<Point3> data(model.begin(), model.begin() + 120);
        synthetic::applyPose(data, synthetic::inverse(truth));
        return Scene{cloudreg::Model(model, grid), data, axis, truth};
    }();
    return built;
}

std::vector<Point3> moved(const std::vector<Point3>& points, const synthetic::Matrix3& r, const float t[3]) {
    std::vector<Point3> result;
    for (const Point3& p : points) {
        const float x = static_cast<float>(r[0][0] * p.x + r[0][1] * p.y + r[0][2] * p.z) + t[0];
        const float y = static_cast<float>(r[1][0] * p.x + r[1][1] * p.y + r[1][2] * p.z) + t[1];
        const float z = static_cast<float>(r[2][0] * p.x + r[2][1] * p.y + r[2][2] * p.z) + t[2];
        result.push_back({x, y, z});
    }
    return result;
}

struct BoundCase {
    float trimFraction;
    int level;  // of the rotation cube: its width is 2 pi / 2^level
};

class BoundsTest : public testing::TestWithParam<BoundCase> {};

TEST_P(BoundsTest, LowerBoundHoldsInsideTheCubesAndUpperBoundIsTheCentreError) {
    const Scene& scene = ::scene();
    const cloudreg::DistanceGrid& grid = scene.model.data().grid;
    cloudreg::SearchSettings settings;
    settings.trimFraction = GetParam().trimFraction;
    settings.mseThreshold = 1e-5f;
    settings.translationMin[0] = settings.translationMin[1] = settings.translationMin[2] = -0.25f;
    settings.translationWidth = 0.5f;
    const int count = static_cast<int>(scene.data.size());
    cloudreg::RegistrationSolver solver(scene.model.data(), scene.data.data(), count, settings, nullptr);
    const int inliers = solver.inlierCount();
    // A lookup snaps a point to a cell, so a point that moves may read a cell
    // up to a cell diagonal closer than its own distance went down.
    const double cellDiagonal = std::sqrt(3.0) / grid.scale;

    std::mt19937 random(static_cast<unsigned>(GetParam().level * 100 + static_cast<int>(settings.trimFraction * 10)));
    const double width = 2.0 * 3.14159265358979 / std::ldexp(1.0, GetParam().level);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_real_distribution<double> offset(-0.5 * width, 0.5 * width);
    std::uniform_real_distribution<float> shift(-0.02f, 0.02f);

    for (int cube = 0; cube < 4; ++cube) {
        // A cube of this level that holds the true rotation somewhere inside.
        double centre[3];
        for (int axis = 0; axis < 3; ++axis) {
            centre[axis] = scene.truthAxis[static_cast<size_t>(axis)] + (unit(random) - 0.5) * width;
        }
        const float zero[3] = {0.0f, 0.0f, 0.0f};
        const std::vector<Point3> rotated =
            moved(scene.data, synthetic::angleAxisToMatrix(centre[0], centre[1], centre[2]), zero);

        cloudreg::TranslationCube best{};
        const float upper = solver.searchTranslation(rotated.data(), nullptr, FLT_MAX, &best);
        const float lower =
            solver.searchTranslation(rotated.data(), solver.radiiForLevel(GetParam().level), FLT_MAX, nullptr);

        // The upper bound is an error reached: that of the best cube's centre.
        const float half = best.width * 0.5f;
        const float bestShift[3] = {best.minX + half, best.minY + half, best.minZ + half};
        std::vector<double> atCentre;
        for (const Point3& p : moved(rotated, synthetic::angleAxisToMatrix(0, 0, 0), bestShift)) {
            atCentre.push_back(static_cast<double>(grid.distanceAt(p.x, p.y, p.z)));
        }
        EXPECT_NEAR(upper, smallestSquares(atCentre, inliers), 1e-4 * upper);
        EXPECT_LE(lower, upper);

        // Within the tolerance it stops at, the lower bound is below the
        // error of every pose of the rotation cube and the translation
        // domain: the true pose first, then poses around it in the cube.
        for (int sample = 0; sample < 40; ++sample) {
            synthetic::Matrix3 r = scene.truth.rotation;
            float t[3];
            for (int axis = 0; axis < 3; ++axis) {
                t[axis] = static_cast<float>(scene.truth.translation[static_cast<size_t>(axis)]);
            }
            if (sample > 0) {
                r = synthetic::angleAxisToMatrix(centre[0] + offset(random), centre[1] + offset(random),
                                                 centre[2] + offset(random));
                for (float& component : t) {
                    component += shift(random);
                }
            }
            std::vector<double> slackened;
            for (const Point3& p : moved(scene.data, r, t)) {
                slackened.push_back(static_cast<double>(grid.distanceAt(p.x, p.y, p.z)) + cellDiagonal);
            }
            EXPECT_LE(static_cast<double>(lower) - static_cast<double>(solver.tolerance()),
                      smallestSquares(slackened, inliers))
                << "cube " << cube << ", sample " << sample;
        }
    }
}

// The radius row of a level against the motion itself. For a cube centred on
// the identity, a rotation at its corner turns by exactly half the cube's
// space diagonal, so a point square to that axis moves by exactly the
// chord its radius states: the bound holds and nothing looser would be
// tight. Other cubes may only move points less.
TEST(RotationRadiusTest, BoundsTheMotionOfEveryPointAndIsReachedAtTheCorner) {
    const Scene& scene = ::scene();
    const std::vector<Point3>& data = scene.data;
    cloudreg::RegistrationSolver solver(scene.model.data(), data.data(), static_cast<int>(data.size()),
                                        cloudreg::SearchSettings{}, nullptr);
    std::mt19937 random(21);
    for (int level = 1; level <= 8; ++level) {
        const float* radii = solver.radiiForLevel(level);
        const double half = 3.14159265358979 / std::ldexp(1.0, level);
        std::uniform_real_distribution<double> offset(-half, half);
        std::uniform_real_distribution<double> centre(-1.0, 1.0);
        double tightest = 0.0;
        for (int sample = 0; sample < 60; ++sample) {
            // The first eight samples are the corners of the cube about the identity.
            double c[3] = {0.0, 0.0, 0.0};
            double u[3];
            for (int axis = 0; axis < 3; ++axis) {
                u[axis] = sample < 8 ? ((sample >> axis) & 1 ? half : -half) : offset(random);
                if (sample >= 30) {
                    c[axis] = centre(random);
                }
            }
            const synthetic::Matrix3 from = synthetic::angleAxisToMatrix(c[0], c[1], c[2]);
            const synthetic::Matrix3 to = synthetic::angleAxisToMatrix(c[0] + u[0], c[1] + u[1], c[2] + u[2]);
            for (size_t j = 0; j < data.size(); ++j) {
                const double p[3] = {data[j].x, data[j].y, data[j].z};
                double squared = 0.0;
                for (int row = 0; row < 3; ++row) {
                    const double d = (to[row][0] - from[row][0]) * p[0] + (to[row][1] - from[row][1]) * p[1] +
                                     (to[row][2] - from[row][2]) * p[2];
                    squared += d * d;
                }
                const double moved = std::sqrt(squared);
                const double radius = static_cast<double>(radii[j]);
                EXPECT_LE(moved, radius * (1.0 + 1e-5) + 1e-7) << "level " << level << ", point " << j;
                if (sample < 8) {
                    tightest = std::max(tightest, moved / radius);
                }
            }
        }
        EXPECT_GT(tightest, 0.97) << "level " << level;
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, BoundsTest,
                         testing::Values(BoundCase{0.0f, 2}, BoundCase{0.0f, 4}, BoundCase{0.0f, 6}, BoundCase{0.2f, 3},
                                         BoundCase{0.2f, 5}),
                         [](const testing::TestParamInfo<BoundCase>& info) {
                             return std::string(info.param.trimFraction > 0.0f ? "Trimmed" : "Untrimmed") + "Level" +
                                    std::to_string(info.param.level);
                         });

}  // namespace
