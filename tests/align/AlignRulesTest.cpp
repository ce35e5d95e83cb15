// The rules that turn clouds in a user's units into an engine problem, and
// the engine's pose back into those units.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "align/Aligner.h"
#include "align/Normalisation.h"
#include "align/Sampling.h"
#include "cloudreg/Error.h"
#include "tools/SyntheticSurface.h"

namespace {

using cloudreg::align::AlignOptions;
using cloudreg::align::Matrix4;

// Points of the synthetic surface as doubles in file units: scaled by
// `scale` and moved by `pose` (model = pose applied to these for the data).
std::vector<double> surfaceInUnits(int count, uint32_t seed, double scale, const synthetic::Pose& pose) {
    std::vector<cloudreg::Point3> points = synthetic::sampleSurface(count, seed);
    std::vector<double> xyz;
    for (const cloudreg::Point3& p : points) {
        const double q[3] = {p.x * scale, p.y * scale, p.z * scale};
        for (int r = 0; r < 3; ++r) {
            xyz.push_back(pose.rotation[r][0] * q[0] + pose.rotation[r][1] * q[1] + pose.rotation[r][2] * q[2] +
                          pose.translation[r]);
        }
    }
    return xyz;
}

const synthetic::Pose kIdentity{synthetic::angleAxisToMatrix(0, 0, 0), {0, 0, 0}};

// A data cloud in millimetres, 800 mm from the model and turned by 170
// degrees: the data are the model's surface moved by the inverse of `truth`.
struct FarProblem {
    synthetic::Pose truth{synthetic::angleAxisToMatrix(0.0, 170.0 * M_PI / 180.0, 0.0), {300.0, -800.0, 450.0}};
    std::vector<double> model =
        surfaceInUnits(20000, 3, 250.0, {synthetic::angleAxisToMatrix(0, 0, 0), {120, 40, -60}});
    std::vector<double> data;

    explicit FarProblem(int dataCount = 400, bool half = false) {
        const synthetic::Pose inModel{synthetic::angleAxisToMatrix(0, 0, 0), {120, 40, -60}};
        std::vector<double> onModel = surfaceInUnits(dataCount, 9, 250.0, inModel);
        const synthetic::Pose back = synthetic::inverse(truth);
        for (size_t i = 0; i < onModel.size(); i += 3) {
            if (half && onModel[i] < 120.0) {
                continue;  // only the half of the surface on one side of a plane
            }
            const double* p = &onModel[i];
            for (int r = 0; r < 3; ++r) {
                data.push_back(back.rotation[r][0] * p[0] + back.rotation[r][1] * p[1] + back.rotation[r][2] * p[2] +
                               back.translation[r]);
            }
        }
    }
};

double rotationErrorDegrees(const Matrix4& found, const synthetic::Pose& truth) {
    synthetic::Matrix3 r{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            r[i][j] = found[i][j];
        }
    }
    return synthetic::rotationAngleDegrees(r, truth.rotation);
}

// How far the found pose puts the data's centroid from where the truth puts
// it: the translation column alone would mix in the rotation error times the
// distance of the data from the files' origin.
double translationError(const Matrix4& found, const synthetic::Pose& truth, const std::vector<double>& data) {
    const std::array<double, 3> centre = cloudreg::align::centroidOf(data.data(), data.size() / 3);
    const std::array<double, 3> there = cloudreg::align::applyTransform(found, centre.data());
    double gap[3];
    for (int r = 0; r < 3; ++r) {
        gap[r] = there[r] - (truth.rotation[r][0] * centre[0] + truth.rotation[r][1] * centre[1] +
                             truth.rotation[r][2] * centre[2] + truth.translation[r]);
    }
    return std::hypot(gap[0], gap[1], gap[2]);
}

TEST(AlignRulesTest, SamplesAreSortedDistinctRepeatableAndSpreadOverTheCloud) {
    const std::vector<size_t> a = cloudreg::align::sampleIndices(100000, 1000, 7);
    EXPECT_EQ(a, cloudreg::align::sampleIndices(100000, 1000, 7));
    EXPECT_NE(a, cloudreg::align::sampleIndices(100000, 1000, 8));
    ASSERT_EQ(a.size(), 1000u);
    EXPECT_EQ(std::set<size_t>(a.begin(), a.end()).size(), 1000u);
    EXPECT_TRUE(std::is_sorted(a.begin(), a.end()));
    // Not the first points of the file: about a tenth of them in each tenth.
    for (size_t tenth = 0; tenth < 10; ++tenth) {
        const auto in = std::count_if(a.begin(), a.end(), [&](size_t i) { return i / 10000 == tenth; });
        EXPECT_GT(in, 60) << tenth;
        EXPECT_LT(in, 140) << tenth;
    }
    EXPECT_EQ(cloudreg::align::sampleIndices(5, 10, 1), (std::vector<size_t>{0, 1, 2, 3, 4}));
}

TEST(AlignRulesTest, TheEnginesExactPoseMapsBackToTheFilesExactPose) {
    const FarProblem problem;
    const cloudreg::align::AlignProblem prepared =
        cloudreg::align::prepareAlignment(problem.model.data(), problem.model.size() / 3, problem.data.data(),
                                          problem.data.size() / 3, {});
    const cloudreg::align::Normalisation& n = prepared.normalisation;
    // The pose in normalised units that the truth amounts to.
    cloudreg::Pose normalised;
    double moved[3];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            normalised.rotation[r][c] = problem.truth.rotation[r][c];
        }
    }
    const std::array<double, 3> centre = cloudreg::align::applyTransform(
        [&] {
            Matrix4 t{};
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c) t[r][c] = problem.truth.rotation[r][c];
                t[r][3] = problem.truth.translation[r];
            }
            t[3][3] = 1.0;
            return t;
        }(),
        n.data.centre.data());
    for (int r = 0; r < 3; ++r) {
        moved[r] = (centre[r] - n.model.centre[r]) * n.model.scale;
        normalised.translation[r] = moved[r];
    }
    const Matrix4 back = cloudreg::align::transformInFileUnits(normalised, n);
    EXPECT_LT(rotationErrorDegrees(back, problem.truth), 1e-9);
    EXPECT_LT(translationError(back, problem.truth, problem.data), 1e-9);
    // And that translation lies inside the domain the rules chose.
    const cloudreg::SearchSettings& search = prepared.settings.search;
    for (int a = 0; a < 3; ++a) {
        EXPECT_GT(moved[a], search.translationMin[a]);
        EXPECT_LT(moved[a], search.translationMin[a] + search.translationWidth);
    }
}

// Half of the surface, in millimetres, far from the origin and turned by
// 170 degrees: the translation cube must hold an answer whose centroid is
// not the model's, and the pose must come back into the files' units. (The
// program's own tests run the whole surface.)
TEST(AlignRulesTest, HalfASurfaceInMillimetresFarAwayTurnedBy170DegreesComesOutRight) {
    const FarProblem problem(800, true);
    const cloudreg::align::AlignProblem prepared =
        cloudreg::align::prepareAlignment(problem.model.data(), problem.model.size() / 3, problem.data.data(),
                                          problem.data.size() / 3, {});
    cloudreg::align::AlignResult result = cloudreg::align::runAlignment(prepared);
    // The proven pose is within the tolerance of the optimum, which on half a
    // smooth surface leaves a few degrees of slide; the answer handed back
    // is refined on every point.
    cloudreg::align::refineAlignment(prepared, problem.model.data(), problem.model.size() / 3, problem.data.data(),
                                     problem.data.size() / 3, result);
    EXPECT_LT(rotationErrorDegrees(result.answer(), problem.truth), 2.0);
    EXPECT_LT(translationError(result.answer(), problem.truth, problem.data), 0.01 * 500.0);
    EXPECT_LT(rotationErrorDegrees(result.transform, problem.truth), 10.0);
    EXPECT_GE(result.gap, 0.0);
    EXPECT_LE(result.lowerBound, result.meanSquaredError);
    EXPECT_NEAR(result.rmsError * result.rmsError, result.meanSquaredError, 1e-12);
}

// The trim chosen from the data's overlap when no trim is given: a model
// that lacks a third of the scanned surface, the whole model, and a trim
// given, which is kept as given.
struct OverlapCase {
    const char* name;
    double modelShare;  // of the surface the model keeps, by the y coordinate
    std::optional<double> trim;
    bool estimated;  // and then changed
};

class OverlapTest : public testing::TestWithParam<OverlapCase> {};

TEST_P(OverlapTest, TrimFollowsTheOverlapAndTheProofFollowsTheTrim) {
    const OverlapCase& c = GetParam();
    // Turned by 12 degrees and moved, in millimetres: the refinements' basin.
    const synthetic::Pose truth{synthetic::angleAxisToMatrix(0.1, -0.15, 0.08), {40.0, -25.0, 60.0}};
    std::vector<double> whole = surfaceInUnits(20000, 3, 250.0, kIdentity);
    std::vector<double> xs;
    // Across the blob's length: along it, the part would slide on the whole.
    for (size_t i = 0; i < whole.size(); i += 3) xs.push_back(whole[i + 1]);
    std::nth_element(xs.begin(), xs.begin() + static_cast<long>(c.modelShare * (xs.size() - 1)), xs.end());
    const double cut = xs[static_cast<size_t>(c.modelShare * (xs.size() - 1))];
    std::vector<double> model;
    for (size_t i = 0; i < whole.size(); i += 3) {
        if (whole[i + 1] <= cut)
            model.insert(model.end(), whole.begin() + static_cast<long>(i), whole.begin() + static_cast<long>(i) + 3);
    }
    const std::vector<double> data = surfaceInUnits(1500, 9, 250.0, synthetic::inverse(truth));
    AlignOptions options;
    options.trim = c.trim;
    const cloudreg::align::AlignProblem prepared =
        cloudreg::align::prepareAlignment(model.data(), model.size() / 3, data.data(), data.size() / 3, options);
    const cloudreg::align::AlignResult result = cloudreg::align::runAlignment(prepared);

    EXPECT_LT(rotationErrorDegrees(result.transform, truth), 2.0);
    EXPECT_LT(translationError(result.transform, truth, data), 0.01 * 250.0);
    ASSERT_EQ(result.trimChoice.has_value(), c.estimated);
    const double kept = 1.0 - result.trimFraction;
    EXPECT_EQ(result.engine.inlierCount, cloudreg::inlierCountFor(static_cast<float>(result.trimFraction),
                                                                  static_cast<int32_t>(prepared.data.size())));
    if (!c.estimated) {
        const double given = c.trim.value_or(cloudreg::align::kDefaultTrim);
        EXPECT_EQ(result.trimFraction, static_cast<double>(static_cast<float>(given)));
        EXPECT_EQ(result.tolerance, prepared.tolerance);
        return;
    }
    EXPECT_TRUE(result.trimChoice->changed);
    // About the share of the scan the model holds, less the margin.
    EXPECT_NEAR(result.trimChoice->overlap, c.modelShare, 0.08);
    EXPECT_NEAR(kept, result.trimChoice->overlap - 0.05, 1e-6);
    // The tolerance is the rule's for the trim the search ran with, and the
    // engine's sum of it is over the points counted.
    const double radius = 1.0 / prepared.normalisation.model.scale;
    EXPECT_NEAR(result.tolerance, std::pow(cloudreg::align::kToleranceRadiusFraction * kept * radius, 2),
                1e-6 * result.tolerance);
    EXPECT_LE(result.gap, result.tolerance * (1.0 + 1e-5));
}

const OverlapCase kOverlapCases[] = {
    {"ModelLacksAThird", 0.68, std::nullopt, true},
    // Its starts end the search: nothing to choose.
    {"WholeModel", 1.0, std::nullopt, false},
    {"TrimGiven", 0.68, 0.4, false},
};

INSTANTIATE_TEST_SUITE_P(Overlaps, OverlapTest, testing::ValuesIn(kOverlapCases),
                         [](const testing::TestParamInfo<OverlapCase>& info) { return std::string(info.param.name); });

TEST(AlignRulesTest, ChosenSettingsFollowTheOptionsInFileUnits) {
    const FarProblem problem;
    AlignOptions options;
    options.tolerance = 4.0;  // mm squared
    options.maxAngleDegrees = 30.0;
    options.translationRange = 500.0;
    options.overlap = 0.6;
    const cloudreg::align::AlignProblem prepared =
        cloudreg::align::prepareAlignment(problem.model.data(), problem.model.size() / 3, problem.data.data(),
                                          problem.data.size() / 3, options);
    const double scale = prepared.normalisation.model.scale;
    const cloudreg::SearchSettings& search = prepared.settings.search;
    EXPECT_NEAR(search.mseThreshold, 4.0 * scale * scale, 1e-9);
    EXPECT_NEAR(prepared.tolerance, 4.0, 1e-5);
    EXPECT_NEAR(search.rotationWidth, 2.0 * 30.0 * M_PI / 180.0, 1e-6);
    EXPECT_NEAR(search.translationWidth, 2.0 * 500.0 * scale, 1e-5);
    EXPECT_NEAR(prepared.translationRange, 500.0, 1e-3);
    EXPECT_FLOAT_EQ(search.trimFraction, 0.4f);
    EXPECT_EQ(prepared.data.size(), 400u);
}

// The search changes the rules turn on by themselves: multi-start only over
// every rotation (its quarter and half turns lie outside a narrowed range),
// strict with honest bounds and the whole model; an explicit choice wins.
TEST(AlignRulesTest, SearchChangesFollowTheRotationRangeAndStrict) {
    const FarProblem problem;
    struct Case {
        const char* name;
        std::function<void(AlignOptions&)> change;
        bool multiStart, honest;
        size_t modelPoints;  // kept of the model's
    };
    const size_t all = problem.model.size() / 3;
    const Case cases[] = {
        {"EveryRotation", [](AlignOptions&) {}, true, false, all},
        {"MaxAngle", [](AlignOptions& o) { o.maxAngleDegrees = 30.0; }, false, false, all},
        {"MaxAngleAskedFor",
         [](AlignOptions& o) {
             o.maxAngleDegrees = 30.0;
             o.multiStartIcp = true;
         },
         true, false, all},
        {"ConfiguredRotations", [](AlignOptions& o) { o.engine.rotationWidth = 1.0f; }, false, false, all},
        {"StrictWithASample",
         [](AlignOptions& o) {
             o.strict = true;
             o.modelPoints = 500;
         },
         true, true, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AlignOptions options;
        c.change(options);
        const cloudreg::align::AlignProblem prepared =
            cloudreg::align::prepareAlignment(problem.model.data(), all, problem.data.data(), problem.data.size() / 3,
                                              options);
        EXPECT_EQ(prepared.settings.search.multiStartIcp, c.multiStart);
        EXPECT_EQ(prepared.settings.search.honestBounds, c.honest);
        EXPECT_EQ(prepared.settings.search.strict, options.strict);
        EXPECT_EQ(prepared.model.size(), std::min(c.modelPoints, all));
    }
}

struct RefusedOption {
    const char* name;
    std::function<void(AlignOptions&)> change;
    const char* key;
};

class RefusedOptionTest : public testing::TestWithParam<RefusedOption> {};

TEST_P(RefusedOptionTest, NamesTheOption) {
    const FarProblem problem;
    AlignOptions options;
    GetParam().change(options);
    try {
        cloudreg::align::prepareAlignment(problem.model.data(), problem.model.size() / 3, problem.data.data(),
                                          problem.data.size() / 3, options);
        FAIL() << "accepted";
    } catch (const cloudreg::InvalidSetting& refused) {
        EXPECT_EQ(refused.key(), GetParam().key) << refused.what();
    }
}

const RefusedOption kRefusedOptions[] = {
    {"NoDataPoints", [](AlignOptions& o) { o.dataPoints = 0; }, "points"},
    {"ZeroTolerance", [](AlignOptions& o) { o.tolerance = 0.0; }, "tolerance"},
    {"NaNTolerance", [](AlignOptions& o) { o.tolerance = std::nan(""); }, "tolerance"},
    {"TrimOfOne", [](AlignOptions& o) { o.trim = 1.0; }, "trim"},
    {"OverlapOfZero", [](AlignOptions& o) { o.overlap = 0.0; }, "overlap"},
    {"TrimAndOverlap",
     [](AlignOptions& o) {
         o.trim = 0.2;
         o.overlap = 0.5;
     },
     "overlap"},
    {"AngleBeyond180", [](AlignOptions& o) { o.maxAngleDegrees = 181.0; }, "max-angle"},
    {"NegativeRange", [](AlignOptions& o) { o.translationRange = -1.0; }, "translation-range"},
    {"NegativeThreads", [](AlignOptions& o) { o.threads = -1; }, "threads"},
    // Named as the option, not as the engine's key it becomes.
    {"GridTooLarge", [](AlignOptions& o) { o.gridSize = 40000; }, "grid-size"},
    {"GridTooCoarse", [](AlignOptions& o) { o.gridSize = 16; }, "grid-size"},
    {"ToleranceBeyondAFloat", [](AlignOptions& o) { o.tolerance = 1e300; }, "tolerance"},
    {"RangeBeyondAFloat", [](AlignOptions& o) { o.translationRange = 1e300; }, "translation-range"},
    {"TrimThatRoundsToOne", [](AlignOptions& o) { o.trim = 0.9999999999; }, "trim"},
    {"ThreadsBeyondTheCap", [](AlignOptions& o) { o.threads = 1025; }, "threads"},
};

INSTANTIATE_TEST_SUITE_P(Options, RefusedOptionTest, testing::ValuesIn(kRefusedOptions),
                         [](const testing::TestParamInfo<RefusedOption>& info) { return info.param.name; });

TEST(AlignRulesTest, RefusesCloudsItCannotNormalise) {
    const std::vector<double> same(30, 2.5);
    std::vector<double> withNaN = FarProblem().model;
    withNaN[7] = std::numeric_limits<double>::quiet_NaN();
    const FarProblem problem;
    EXPECT_THROW(cloudreg::align::prepareAlignment(same.data(), 10, problem.data.data(), problem.data.size() / 3, {}),
                 cloudreg::InvalidCloud);
    EXPECT_THROW(cloudreg::align::prepareAlignment(withNaN.data(), withNaN.size() / 3, problem.data.data(),
                                                   problem.data.size() / 3, {}),
                 cloudreg::InvalidCloud);
    EXPECT_THROW(cloudreg::align::prepareAlignment(problem.model.data(), problem.model.size() / 3, withNaN.data(),
                                                   withNaN.size() / 3, {}),
                 cloudreg::InvalidCloud);
    EXPECT_THROW(cloudreg::align::prepareAlignment(problem.model.data(), problem.model.size() / 3, nullptr, 0, {}),
                 cloudreg::InvalidCloud);
}

}  // namespace
