// The refinement after the search: how close it takes a start a few degrees
// off to the true pose, when it refuses to leave the start's basin, and that
// it gives the same bits on any number of threads and far from the origin.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "align/Normalisation.h"
#include "align/Refinement.h"
#include "cloudreg/Error.h"
#include "tools/SyntheticSurface.h"

namespace {

using cloudreg::align::Matrix4;
using cloudreg::align::RefinementResult;
using cloudreg::align::RefinementSettings;
using cloudreg::align::refinePose;

constexpr double kDegree = M_PI / 180.0;
// The surface's bounding-box diagonal, about 2.4: noise is given as a share of it.
constexpr double kDiagonal = 2.4;

Matrix4 matrixOf(const synthetic::Matrix3& r, const synthetic::Vector3& t) {
    Matrix4 m{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            m[i][j] = r[i][j];
        }
        m[i][3] = t[i];
    }
    m[3][3] = 1.0;
    return m;
}

std::vector<double> toDoubles(const std::vector<cloudreg::Point3>& points, const synthetic::Vector3& offset) {
    std::vector<double> xyz;
    for (const cloudreg::Point3& p : points) {
        xyz.push_back(static_cast<double>(p.x) + offset[0]);
        xyz.push_back(static_cast<double>(p.y) + offset[1]);
        xyz.push_back(static_cast<double>(p.z) + offset[2]);
    }
    return xyz;
}

struct Problem {
    std::vector<double> model;
    std::vector<double> data;
    Matrix4 truth{};  // model ~ truth * data
    std::array<double, 3> dataCentre{};
};

struct Shape {
    double noise = 0.0;     // per coordinate, share of the diagonal
    bool half = false;      // only the data on one side of a plane
    double outliers = 0.0;  // share of the data replaced by points uniform in the model's box
    double offset = 0.0;    // added to every coordinate of both clouds (before the data are moved)
    int dataPoints = 3000;
};

// A model of 8000 points of the synthetic surface and data drawn again from
// it, moved by the inverse of a known pose.
Problem makeProblem(const Shape& shape) {
    Problem problem;
    const synthetic::Vector3 offset{shape.offset, -2.0 * shape.offset, 1.5 * shape.offset};
    problem.model = toDoubles(synthetic::sampleSurface(8000, 3), offset);
    std::vector<cloudreg::Point3> onModel =
        synthetic::sampleSurface(shape.half ? 2 * shape.dataPoints : shape.dataPoints, 7);
    if (shape.half) {
        std::vector<cloudreg::Point3> side;
        for (const cloudreg::Point3& p : onModel) {
            if (0.8 * p.x + 0.5 * p.y - 0.3 * p.z > 0.0) {
                side.push_back(p);
            }
        }
        onModel = side;
    }
    synthetic::addNoise(onModel, shape.noise * kDiagonal, 11);
    synthetic::replaceWithOutliers(onModel, static_cast<int>(shape.outliers * static_cast<double>(onModel.size())),
                                   -1.0, 1.0, 13);
    const synthetic::Pose truth{synthetic::angleAxisToMatrix(0.4, -0.9, 1.3), {3.0, -1.0, 2.0}};
    const synthetic::Pose back = synthetic::inverse(truth);
    // The data in double: the offset and the pose applied without rounding
    // to float, so that a far offset changes nothing but where the clouds lie.
    for (const cloudreg::Point3& p : onModel) {
        const double q[3] = {p.x + offset[0], p.y + offset[1], p.z + offset[2]};
        for (int r = 0; r < 3; ++r) {
            problem.data.push_back(back.rotation[r][0] * q[0] + back.rotation[r][1] * q[1] +
                                   back.rotation[r][2] * q[2] + back.translation[r]);
        }
    }
    problem.truth = matrixOf(truth.rotation, truth.translation);
    problem.dataCentre = cloudreg::align::centroidOf(problem.data.data(), problem.data.size() / 3);
    return problem;
}

// The truth turned by `degrees` about an oblique axis through the data's
// centroid, and that centroid moved by `shift`.
Matrix4 perturbed(const Problem& problem, double degrees, double shift) {
    const double a = degrees * kDegree;
    const synthetic::Matrix3 turn = synthetic::angleAxisToMatrix(0.6 * a, -0.48 * a, 0.64 * a);
    Matrix4 start{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            for (int k = 0; k < 3; ++k) {
                start[i][j] += turn[i][k] * problem.truth[k][j];
            }
        }
    }
    const std::array<double, 3> there = cloudreg::align::applyTransform(problem.truth, problem.dataCentre.data());
    const double moved[3] = {shift, 0.5 * shift, -0.7 * shift};
    for (int i = 0; i < 3; ++i) {
        const double c = problem.dataCentre[0] * start[i][0] + problem.dataCentre[1] * start[i][1] +
                         problem.dataCentre[2] * start[i][2];
        start[i][3] = (there[i] + moved[i]) - c;
    }
    start[3][3] = 1.0;
    return start;
}

double rotationError(const Matrix4& found, const Matrix4& truth) {
    synthetic::Matrix3 a{};
    synthetic::Matrix3 b{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            a[i][j] = found[i][j];
            b[i][j] = truth[i][j];
        }
    }
    return synthetic::rotationAngleDegrees(a, b);
}

// How far `found` puts the data's centroid from where the truth puts it.
double translationError(const Matrix4& found, const Problem& problem) {
    const std::array<double, 3> a = cloudreg::align::applyTransform(found, problem.dataCentre.data());
    const std::array<double, 3> b = cloudreg::align::applyTransform(problem.truth, problem.dataCentre.data());
    return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

RefinementResult refine(const Problem& problem, const Matrix4& start, const RefinementSettings& settings = {}) {
    return refinePose(problem.model.data(), problem.model.size() / 3, problem.data.data(), problem.data.size() / 3,
                      start, settings);
}

struct AccuracyCase {
    const char* name;
    Shape shape;
    double startDegrees;
    double maxDegrees;  // of the refined rotation from the truth
    double maxShift;    // of the refined data centroid, file units
    double minFitness;
};

class RefinementAccuracyTest : public testing::TestWithParam<AccuracyCase> {};

TEST_P(RefinementAccuracyTest, TakesTheStartCloseToTheTruth) {
    const AccuracyCase& c = GetParam();
    const Problem problem = makeProblem(c.shape);
    const Matrix4 start = perturbed(problem, c.startDegrees, 0.02);
    const RefinementResult result = refine(problem, start);
    ASSERT_TRUE(result.accepted) << result.refusal;
    EXPECT_TRUE(result.converged);
    EXPECT_LT(rotationError(result.transform, problem.truth), c.maxDegrees);
    EXPECT_LT(translationError(result.transform, problem), c.maxShift);
    EXPECT_GE(result.fitness, c.minFitness);
    EXPECT_EQ(result.points, problem.data.size() / 3);
    // What the result says it moved is what it moved.
    EXPECT_NEAR(result.movedDegrees, rotationError(result.transform, start), 1e-9);
    const std::array<double, 3> a = cloudreg::align::applyTransform(start, problem.dataCentre.data());
    const std::array<double, 3> b = cloudreg::align::applyTransform(result.transform, problem.dataCentre.data());
    EXPECT_NEAR(result.movedDistance, std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]), 1e-12);
    EXPECT_GT(result.rmsError, 0.0);
    EXPECT_LE(result.inlierRms, result.fitnessDistance);
}

// Starts 2 to 3 degrees and 0.02 units (1% of the diagonal) off. The bounds
// are 2 to 3 times what the refinement reaches, each a tenth of the start's
// error or less: even exact data leave the optimum 0.01 degrees from the
// truth, the model's 8000 points being that coarse, and noise of 0.5% of
// the diagonal on 3000 points leaves it about 0.08 degrees away.
const AccuracyCase kAccuracyCases[] = {
    {"Exact", {}, 3.0, 0.03, 0.001, 0.99},
    {"SmallNoise", {0.001}, 3.0, 0.05, 0.003, 0.99},
    {"LargerNoise", {0.005}, 2.0, 0.25, 0.01, 0.9},
    {"HalfTheSurface", {0.001, true}, 2.0, 0.08, 0.005, 0.99},
    {"TenPercentOutliers", {0.001, false, 0.1}, 2.0, 0.05, 0.003, 0.85},
    // Beyond the 10% trim: the robust weight keeps the rest from pulling.
    {"ThirtyPercentOutliers", {0.001, false, 0.3}, 2.0, 0.2, 0.005, 0.65},
};

INSTANTIATE_TEST_SUITE_P(Cases, RefinementAccuracyTest, testing::ValuesIn(kAccuracyCases),
                         [](const testing::TestParamInfo<AccuracyCase>& info) { return info.param.name; });

TEST(RefinementTest, RefusesToTurnBeyondTheBasinAndKeepsTheStart) {
    const Problem problem = makeProblem({0.001});
    const Matrix4 start = perturbed(problem, 3.0, 0.0);
    RefinementSettings settings;
    settings.basinAngleDegrees = 1.0;
    const RefinementResult result = refine(problem, start, settings);
    EXPECT_FALSE(result.accepted);
    EXPECT_EQ(result.transform, start);
    EXPECT_GT(result.movedDegrees, 1.0);
    EXPECT_NE(result.refusal.find("beyond the 1 deg of the proven answer's basin"), std::string::npos)
        << result.refusal;
    // The errors are those of the start, as a run that only measures it gives.
    settings.maxIterations = 0;
    const RefinementResult measured = refine(problem, start, settings);
    EXPECT_TRUE(measured.accepted);
    EXPECT_EQ(measured.iterations, 0);
    EXPECT_EQ(measured.transform, start);
    EXPECT_EQ(result.rmsError, measured.rmsError);
    EXPECT_EQ(result.fitness, measured.fitness);
}

// The data: 95% of the points at the true pose and a patch of 5% at a pose
// 2 degrees away, the start. The patch is what the search scored: at the
// start it fits exactly, and the refinement, led by the rest, makes it fit
// worse.
TEST(RefinementTest, RefusesWhenTheSearchedPointsFitWorseThanTheTolerance) {
    Problem problem = makeProblem({});
    const Matrix4 start = perturbed(problem, 2.0, 0.0);
    const Matrix4 back = [&] {
        // The inverse of the start: moves model points to where the start takes them from.
        Matrix4 inverse{};
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                inverse[i][j] = start[j][i];
            }
            inverse[i][3] = -(start[0][i] * start[0][3] + start[1][i] * start[1][3] + start[2][i] * start[2][3]);
        }
        inverse[3][3] = 1.0;
        return inverse;
    }();
    const std::vector<double> patch = toDoubles(synthetic::sampleSurface(1500, 17), {0.0, 0.0, 0.0});
    RefinementSettings settings;
    for (size_t i = 0; i < patch.size(); i += 3) {
        if (patch[i] > 0.82) {  // the end of the surface along its long axis
            const std::array<double, 3> p = cloudreg::align::applyTransform(back, &patch[i]);
            settings.guardSample.push_back(problem.data.size() / 3);
            problem.data.insert(problem.data.end(), p.begin(), p.end());
        }
    }
    ASSERT_GT(settings.guardSample.size(), 60u);
    ASSERT_LT(settings.guardSample.size(), 200u);

    settings.tolerance = 1e-6;
    const RefinementResult refused = refine(problem, start, settings);
    EXPECT_FALSE(refused.accepted);
    EXPECT_EQ(refused.transform, start);
    EXPECT_GT(refused.guardRefinedError, refused.guardStartError + settings.tolerance);
    EXPECT_NE(refused.refusal.find("its error over the searched sample rose by"), std::string::npos) << refused.refusal;

    // With room for the rise the refined pose is taken, near the truth's (the
    // patch, trimmed and weighed down, still pulls a little).
    settings.tolerance = 1.0;
    const RefinementResult accepted = refine(problem, start, settings);
    EXPECT_TRUE(accepted.accepted) << accepted.refusal;
    EXPECT_EQ(accepted.guardRefinedError, refused.guardRefinedError);
    EXPECT_LT(rotationError(accepted.transform, problem.truth), 0.2);
}

TEST(RefinementTest, GivesTheSameBitsOnAnyNumberOfThreads) {
    const Problem problem = makeProblem({0.005, false, 0.2});
    const Matrix4 start = perturbed(problem, 2.0, 0.02);
    RefinementSettings settings;
    settings.threads = 1;
    settings.maxDataPoints = 2000;  // also a sample of the data
    for (size_t i = 0; i < problem.data.size() / 3; i += 3) {
        settings.guardSample.push_back(i);
    }
    settings.tolerance = 1.0;
    const RefinementResult one = refine(problem, start, settings);
    ASSERT_TRUE(one.accepted) << one.refusal;
    EXPECT_EQ(one.points, 2000u);
    for (const int threads : {2, 3, 8}) {
        settings.threads = threads;
        const RefinementResult many = refine(problem, start, settings);
        EXPECT_EQ(std::memcmp(&many.transform, &one.transform, sizeof one.transform), 0) << threads;
        EXPECT_EQ(many.iterations, one.iterations) << threads;
        EXPECT_EQ(many.rmsError, one.rmsError) << threads;
        EXPECT_EQ(many.fitness, one.fitness) << threads;
        EXPECT_EQ(many.inlierRms, one.inlierRms) << threads;
        EXPECT_EQ(many.fitnessDistance, one.fitnessDistance) << threads;
        EXPECT_EQ(many.guardRefinedError, one.guardRefinedError) << threads;
    }
}

// A million units from the origin a float's step is 0.06: only coordinates
// taken about the clouds' centroids in double keep the precision.
TEST(RefinementTest, KeepsItsPrecisionAMillionUnitsFromTheOrigin) {
    const Problem near = makeProblem({0.001});
    const Problem far = makeProblem({0.001, false, 0.0, 1e6});
    const RefinementResult nearResult = refine(near, perturbed(near, 2.0, 0.02));
    const RefinementResult farResult = refine(far, perturbed(far, 2.0, 0.02));
    ASSERT_TRUE(farResult.accepted) << farResult.refusal;
    EXPECT_LT(rotationError(farResult.transform, far.truth), 0.05);
    EXPECT_LT(translationError(farResult.transform, far), 0.003);
    EXPECT_NEAR(rotationError(farResult.transform, far.truth), rotationError(nearResult.transform, near.truth), 1e-5);
    EXPECT_NEAR(farResult.rmsError, nearResult.rmsError, 1e-6);
}

// A plane fixes its tilt and its height, not the turns about its normal nor
// the slides along it: those keep the start's values instead of running off.
TEST(RefinementTest, LeavesWhatAPlaneDoesNotFixAtTheStart) {
    std::vector<double> model;
    for (int i = 0; i < 60; ++i) {
        for (int j = 0; j < 60; ++j) {
            model.insert(model.end(), {0.02 * i - 0.6, 0.02 * j - 0.6, 0.0});
        }
    }
    std::vector<double> data;
    for (int i = 0; i < 30; ++i) {
        for (int j = 0; j < 30; ++j) {
            data.insert(data.end(), {0.03 * i - 0.43, 0.03 * j - 0.41, 0.0});
        }
    }
    // Tilted by 1 degree about x, raised by 0.01, turned by 2 degrees about z.
    const synthetic::Matrix3 r = synthetic::angleAxisToMatrix(1.0 * kDegree, 0.0, 2.0 * kDegree);
    const Matrix4 start = matrixOf(r, {0.0, 0.0, 0.01});
    const RefinementResult result = refinePose(model.data(), model.size() / 3, data.data(), data.size() / 3, start, {});
    ASSERT_TRUE(result.accepted) << result.refusal;
    // Flat again, and at height 0, wherever it lies along the plane.
    for (size_t i = 0; i < data.size(); i += 3) {
        EXPECT_NEAR(cloudreg::align::applyTransform(result.transform, &data[i])[2], 0.0, 1e-9);
    }
    // The turn about the normal stays about what it was.
    EXPECT_NEAR(std::atan2(result.transform[1][0], result.transform[0][0]), 2.0 * kDegree, 0.2 * kDegree);
}

TEST(RefinementTest, KeepsTheStartWithAReasonForCloudsItCannotUse) {
    const Problem problem = makeProblem({});
    const Matrix4 start = perturbed(problem, 1.0, 0.0);
    const size_t modelCount = problem.model.size() / 3;
    const size_t dataCount = problem.data.size() / 3;
    std::vector<double> withNaN = problem.data;
    withNaN[3 * 5 + 1] = std::nan("");
    Matrix4 scaled = start;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            scaled[i][j] *= 1.1;
        }
    }
    struct Case {
        const char* name;
        std::function<RefinementResult()> run;
        const char* reason;
    };
    const Case cases[] = {
        {"no model", [&] { return refinePose(nullptr, 0, problem.data.data(), dataCount, start, {}); },
         "the model has no points"},
        {"no data", [&] { return refinePose(problem.model.data(), modelCount, nullptr, 0, start, {}); },
         "the data have no points"},
        {"a NaN", [&] { return refinePose(problem.model.data(), modelCount, withNaN.data(), dataCount, start, {}); },
         "data point 6 has a coordinate that is not finite"},
        {"a scaled start",
         [&] { return refinePose(problem.model.data(), modelCount, problem.data.data(), dataCount, scaled, {}); },
         "the start is not a rigid transform"},
        {"one data point",
         [&] { return refinePose(problem.model.data(), modelCount, problem.data.data(), 1, start, {}); },
         "too few data points: none counts once the worst 10% are left out"},
    };
    for (const Case& c : cases) {
        const RefinementResult result = c.run();
        EXPECT_FALSE(result.accepted) << c.name;
        EXPECT_EQ(result.refusal, c.reason) << c.name;
        const Matrix4& kept = std::string(c.name) == "a scaled start" ? scaled : start;
        EXPECT_EQ(result.transform, kept) << c.name;
    }
}

// Too few model points for a normal: point-to-point pairs instead, and a
// finite pose whether the basin guard takes it or not (two points pull the
// data's two halves onto them, a turn of tens of degrees).
TEST(RefinementTest, RefinesAgainstAModelTooSmallForNormals) {
    const Problem problem = makeProblem({});
    const size_t dataCount = problem.data.size() / 3;
    for (const size_t modelCount : {size_t{1}, size_t{2}, size_t{3}}) {
        const RefinementResult result = refinePose(problem.model.data(), modelCount, problem.data.data(), dataCount,
                                                   perturbed(problem, 1.0, 0.0), {});
        EXPECT_EQ(result.accepted, result.refusal.empty()) << modelCount;
        for (const auto& row : result.transform) {
            for (const double value : row) {
                EXPECT_TRUE(std::isfinite(value)) << modelCount;
            }
        }
        EXPECT_TRUE(std::isfinite(result.rmsError)) << modelCount;
        EXPECT_TRUE(std::isfinite(result.movedDegrees)) << modelCount;
    }
}

TEST(RefinementTest, NamesTheSettingItCannotUse) {
    const Problem problem = makeProblem({});
    struct Case {
        std::function<void(RefinementSettings&)> change;
        const char* key;
    };
    const Case cases[] = {
        {[](RefinementSettings& s) { s.trimFraction = 1.0; }, "trimFraction"},
        {[](RefinementSettings& s) { s.trimFraction = std::nan(""); }, "trimFraction"},
        {[](RefinementSettings& s) { s.maxDataPoints = 0; }, "maxDataPoints"},
        {[](RefinementSettings& s) { s.threads = -1; }, "threads"},
        {[](RefinementSettings& s) { s.maxIterations = -1; }, "maxIterations"},
        {[](RefinementSettings& s) { s.basinAngleDegrees = 0.0; }, "basinAngleDegrees"},
        {[](RefinementSettings& s) { s.tolerance = -1.0; }, "tolerance"},
        {[&](RefinementSettings& s) {
             s.guardSample = {0, problem.data.size() / 3};
         },
         "guardSample"},
    };
    for (const Case& c : cases) {
        RefinementSettings settings;
        c.change(settings);
        try {
            refine(problem, problem.truth, settings);
            ADD_FAILURE() << c.key << " accepted";
        } catch (const cloudreg::InvalidSetting& refused) {
            EXPECT_EQ(refused.key(), c.key) << refused.what();
        }
    }
}

}  // namespace
