// The public interface as a caller outside the tree sees it: what it refuses,
// and how, and what a registration reports.

#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <limits>
#include <string>
#include <vector>

#include "cloudreg/cloudreg.h"
#include "registration/ModelData.h"
#include "tools/SyntheticSurface.h"

// The grid-size case asks for far more memory than exists; under
// AddressSanitizer that must come back as a null pointer, as it does from the
// plain allocator, instead of stopping the process with a report.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using cloudreg::GridSettings;
using cloudreg::Point3;
using cloudreg::SearchSettings;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

const std::vector<Point3>& modelPoints() {
    static const std::vector<Point3> points = synthetic::sampleSurface(800, 3);
    return points;
}

GridSettings smallGrid() {
    GridSettings grid;
    grid.gridSize = 32;
    return grid;
}

struct RefusedSetting {
    const char* name;
    std::function<void(GridSettings&, SearchSettings&)> change;
    const char* key;
    const char* value;
    const char* problem;
};

// Every setting the program refuses, refused by the library with the same words.
const RefusedSetting kRefusedSettings[] = {
    {"GridSizeZero", [](GridSettings& g, SearchSettings&) { g.gridSize = 0; }, "distTransSize", "0",
     "must be between 1 and 32767"},
    {"GridSizeTooLarge", [](GridSettings& g, SearchSettings&) { g.gridSize = 32768; }, "distTransSize", "32768",
     "must be between 1 and 32767"},
    {"GridBeyondMemory", [](GridSettings& g, SearchSettings&) { g.gridSize = 32767; }, "distTransSize", "32767",
     "a grid of 32767^3 cells needs 422173811539956 bytes, more memory than this process may use (the memory "
     "available and any container limit)"},
    // The whole model in less than one cell: every distance would read 0.
    {"ExpandFactorBeyondTheGridSize", [](GridSettings& g, SearchSettings&) { g.expandFactor = 1000.0; },
     "distTransExpandFactor", "1000",
     "must be at most 32 (distTransSize): a larger factor fits the whole model into less than one cell, where every "
     "distance reads 0"},
    {"ExpandFactorTiny", [](GridSettings& g, SearchSettings&) { g.expandFactor = 1e-300; }, "distTransExpandFactor",
     "1e-300",
     "must be at least 1.19209e-07: a smaller factor makes the grid narrower than one single-precision step of the "
     "model's coordinates"},
    {"ExpandFactorZero", [](GridSettings& g, SearchSettings&) { g.expandFactor = 0.0; }, "distTransExpandFactor", "0",
     "must be a finite number above 0"},
    {"ExpandFactorNaN", [](GridSettings& g, SearchSettings&) { g.expandFactor = std::nan(""); },
     "distTransExpandFactor", "nan", "must be a finite number above 0"},
    {"ToleranceZero", [](GridSettings&, SearchSettings& s) { s.mseThreshold = 0.0f; }, "MSEThresh", "0",
     "must be a finite number above 0"},
    {"ToleranceNegative", [](GridSettings&, SearchSettings& s) { s.mseThreshold = -0.5f; }, "MSEThresh", "-0.5",
     "must be a finite number above 0"},
    {"ToleranceInfinite", [](GridSettings&, SearchSettings& s) { s.mseThreshold = kInfinity; }, "MSEThresh", "inf",
     "must be a finite number above 0"},
    // 1e-45 is the smallest float, which acts as the refused 0.
    {"ToleranceBelowWhatFloatsResolve", [](GridSettings&, SearchSettings& s) { s.mseThreshold = 1e-45f; }, "MSEThresh",
     "1.4013e-45",
     "must be at least 1e-15: a smaller tolerance is finer than single-precision error sums resolve, so the search "
     "could never meet it"},
    {"RotationWidthBeyondEightPi", [](GridSettings&, SearchSettings& s) { s.rotationWidth = 1e30f; }, "rotWidth",
     "1e+30", "must be at most 25.132741 (8 pi); every rotation is an angle-axis vector of length at most pi"},
    {"RotationCornerBeyondFourPi", [](GridSettings&, SearchSettings& s) { s.rotationMin[2] = -13.0f; }, "rotMinZ",
     "-13",
     "must be between -12.566371 and 12.566371 (4 pi); every rotation is an angle-axis vector of length at "
     "most pi"},
    {"TranslationWidthBeyondTheLimit", [](GridSettings&, SearchSettings& s) { s.translationWidth = 1e30f; },
     "transWidth", "1e+30",
     "must be at most 1e12; beyond it squared distances summed in single precision could overflow"},
    {"TranslationCornerBeyondTheLimit", [](GridSettings&, SearchSettings& s) { s.translationMin[0] = 2e12f; },
     "transMinX", "2e+12",
     "must be between -1e12 and 1e12; beyond it squared distances summed in single precision could overflow"},
    {"RotationCornerNaN", [](GridSettings&, SearchSettings& s) { s.rotationMin[1] = kNaN; }, "rotMinY", "nan",
     "must be a finite number"},
    {"RotationWidthNegative", [](GridSettings&, SearchSettings& s) { s.rotationWidth = -1.0f; }, "rotWidth", "-1",
     "must be a finite number, 0 or above"},
    {"TranslationCornerInfinite", [](GridSettings&, SearchSettings& s) { s.translationMin[2] = -kInfinity; },
     "transMinZ", "-inf", "must be a finite number"},
    {"TranslationWidthInfinite", [](GridSettings&, SearchSettings& s) { s.translationWidth = kInfinity; }, "transWidth",
     "inf", "must be a finite number, 0 or above"},
    {"MethodUnknown", [](GridSettings& g, SearchSettings&) { g.method = static_cast<cloudreg::DistanceMethod>(7); },
     "method", "7", "must be DistanceMethod::Propagation (0) or DistanceMethod::Exact (1)"},
    // The exact method needs a third of the propagation's memory, which is still too much.
    {"ExactGridBeyondMemory",
     [](GridSettings& g, SearchSettings&) {
         g.gridSize = 32767;
         g.method = cloudreg::DistanceMethod::Exact;
     },
     "distTransSize", "32767",
     "a grid of 32767^3 cells needs 145122381926396 bytes, more memory than this process may use (the memory "
     "available and any container limit)"},
    {"TrimKeepsNoPoint", [](GridSettings&, SearchSettings& s) { s.trimFraction = 0.999f; }, "trimFraction", "0.999",
     "keeps no inlier of the 200 data points"},
    {"TrimEverything", [](GridSettings&, SearchSettings& s) { s.trimFraction = 1.0f; }, "trimFraction", "1",
     "keeps no inlier of the 200 data points"},
    {"TrimNaN", [](GridSettings&, SearchSettings& s) { s.trimFraction = kNaN; }, "trimFraction", "nan",
     "keeps no inlier of the 200 data points"},
    {"SearchThreadsBeyondTheCap", [](GridSettings&, SearchSettings& s) { s.threads = 2147483647; }, "threads",
     "2147483647", "must be 0 (every processor) or a count from 1 to 1024"},
    {"GridThreadsBeyondTheCap", [](GridSettings& g, SearchSettings&) { g.threads = 1025; }, "threads", "1025",
     "must be 0 (every processor) or a count from 1 to 1024"},
    // A seed is handed back as the answer when it scores best: only a rotation may be one.
    {"SeedOfZeros",
     [](GridSettings&, SearchSettings& s) {
         s.useSeed = true;
         for (auto& row : s.seedRotation) row[0] = row[1] = row[2] = 0.0;
     },
     "seedRotation", "1",
     "is not a rotation: its columns must be orthonormal within 1e-05 (the value is the largest entry of R^T R - I)"},
    {"SeedScaled",
     [](GridSettings&, SearchSettings& s) {
         s.useSeed = true;
         s.seedRotation[1][1] = 1.001;
     },
     "seedRotation", "0.002001",
     "is not a rotation: its columns must be orthonormal within 1e-05 (the value is the largest entry of R^T R - I)"},
    {"SeedMirror",
     [](GridSettings&, SearchSettings& s) {
         s.useSeed = true;
         s.seedRotation[2][2] = -1.0;
     },
     "seedRotation", "-1", "is a mirror, not a rotation: its determinant (the value) must be +1, not -1"},
    {"SeedTranslationNaN",
     [](GridSettings&, SearchSettings& s) {
         s.useSeed = true;
         s.seedTranslation[1] = std::nan("");
     },
     "seedTranslation", "nan", "must be a finite number between -1e12 and 1e12"},
};

class RefusedSettingTest : public testing::TestWithParam<RefusedSetting> {};

TEST_P(RefusedSettingTest, ThrowsInvalidSettingNamingTheKey) {
    GridSettings grid = smallGrid();
    SearchSettings search;
    GetParam().change(grid, search);
    const std::vector<Point3> data = synthetic::sampleSurface(200, 4);
    try {
        const cloudreg::Model model(modelPoints(), grid);
        cloudreg::registerCloud(model, data, search);
        FAIL() << "accepted";
    } catch (const cloudreg::InvalidSetting& refused) {
        EXPECT_EQ(refused.key(), GetParam().key);
        EXPECT_EQ(refused.value(), GetParam().value);
        EXPECT_EQ(refused.problem(), GetParam().problem);
        EXPECT_EQ(std::string(refused.what()), std::string("Invalid setting ") + GetParam().key + " = " +
                                                   GetParam().value + ": " + GetParam().problem);
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, RefusedSettingTest, testing::ValuesIn(kRefusedSettings),
                         [](const testing::TestParamInfo<RefusedSetting>& info) { return info.param.name; });

struct RefusedCloud {
    const char* name;
    std::vector<Point3> model;
    std::vector<Point3> data;
    const char* cloud;
    const char* problem;
};

std::vector<RefusedCloud> refusedClouds() {
    const std::vector<Point3> good = synthetic::sampleSurface(100, 5);
    std::vector<Point3> withNaN = good;
    withNaN[41].y = kNaN;
    std::vector<Point3> withInfinity = good;
    withInfinity[0].z = kInfinity;
    std::vector<Point3> farData = good;
    farData[7] = Point3{1e20f, 1e20f, 1e20f};
    std::vector<Point3> farFromTheRest = good;
    farFromTheRest[12] = Point3{-1e6f, 0.0f, 0.0f};
    std::vector<Point3> strayModel = good;
    strayModel[99] = Point3{1000.0f, 1000.0f, 1000.0f};
    return {
        {"EmptyModel", {}, good, "model", "it holds no points"},
        {"CoincidentModel", std::vector<Point3>(50, Point3{0.25f, -1.0f, 3.0f}), good, "model",
         "all points coincide, so the distance grid would have no extent"},
        {"ModelNotFinite", withNaN, good, "model", "point 42 has a coordinate that is not finite"},
        {"EmptyData", good, {}, "data", "it holds no points"},
        {"DataNotFinite", good, withInfinity, "data", "point 1 has a coordinate that is not finite"},
        // Its squared length alone overflows single precision.
        {"DataPointBeyondTheLimit", good, farData, "data",
         "point 8 has a coordinate beyond 1e12 in magnitude, where squared distances summed in single precision "
         "could overflow"},
        // Within the limit, but the error of any pose is too large for single
        // precision to resolve the default tolerance over 100 points.
        {"DataPointFarFromTheRest", good, farFromTheRest, "data",
         "its points span 1e+06 where the model spans at most 2.29088, so every pose leaves an error of at least "
         "2.49999e+11, beyond 2^23 times the stop tolerance 0.1 (MSEThresh times 100 points) that single precision "
         "must resolve: point 13 at (-1e+06, 0, 0) lies far from the rest"},
        {"ModelPointFarFromTheRest", strayModel, good, "model",
         "its points fall into only 2 cells of the 32^3 grid, too coarse to tell them apart: point 100 at (1000, "
         "1000, 1000) lies far from the rest"},
    };
}

class RefusedCloudTest : public testing::TestWithParam<RefusedCloud> {};

TEST_P(RefusedCloudTest, ThrowsInvalidCloudNamingTheCloud) {
    const RefusedCloud& c = GetParam();
    try {
        const cloudreg::Model model(c.model, smallGrid());
        cloudreg::registerCloud(model, c.data);
        FAIL() << "accepted";
    } catch (const cloudreg::InvalidCloud& refused) {
        EXPECT_EQ(refused.cloud(), c.cloud);
        EXPECT_EQ(refused.problem(), c.problem);
    }
    // The check before a search finds bad data as well, with no model built.
    if (std::string(c.cloud) == "data") {
        try {
            cloudreg::checkRegistration(c.data.data(), c.data.size(), c.model.data(), c.model.size(), SearchSettings{});
            FAIL() << "accepted";
        } catch (const cloudreg::InvalidCloud& refused) {
            EXPECT_EQ(refused.cloud(), c.cloud);
            EXPECT_EQ(refused.problem(), c.problem);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Clouds, RefusedCloudTest, testing::ValuesIn(refusedClouds()),
                         [](const testing::TestParamInfo<RefusedCloud>& info) { return info.param.name; });

// A negative trim fraction switches trimming off, as in the tool, instead of
// keeping more points than there are.
TEST(LibraryApiTest, NegativeTrimFractionCountsEveryPoint) {
    const cloudreg::Model model(modelPoints(), smallGrid());
    std::vector<Point3> data = synthetic::sampleSurface(150, 6);
    SearchSettings search;
    search.trimFraction = -0.5f;
    search.mseThreshold = 0.01f;
    const cloudreg::RegistrationResult result = cloudreg::registerCloud(model, data, search);
    EXPECT_EQ(result.inlierCount, 150);
    EXPECT_EQ(result.dataCount, 150);
}

// What an observer hears, in order, against the result it is handed at the end.
class RecordingObserver : public cloudreg::SearchObserver {
public:
    std::vector<std::string> events;
    float lastError = 0.0f;
    cloudreg::RegistrationResult final;

    void initialError(float error) override { record("initial", error); }
    void firstIcpImproved(float error, double, const cloudreg::Pose&) override { record("firstIcp", error); }
    void centreImproved(float error) override { record("centre", error); }
    void icpImproved(float error, double) override { record("icp", error); }
    void stopped(const cloudreg::RegistrationResult& result) override {
        events.push_back("stopped");
        final = result;
    }

private:
    void record(const char* name, float error) {
        // Every improvement lowers the error strictly.
        if (!events.empty()) {
            EXPECT_LT(error, lastError) << name;
        }
        events.push_back(name);
        lastError = error;
    }
};

// A 140-degree problem on a coarse grid, with the error of the pose the data
// was made with, scored on the same grid.
struct RotatedProblem {
    cloudreg::Model model{synthetic::sampleSurface(2000, 3), [] {
                              GridSettings grid;
                              grid.gridSize = 64;
                              return grid;
                          }()};
    synthetic::Pose truth{synthetic::angleAxisToMatrix(2.0, -1.2, 0.9), {0.05, -0.1, 0.08}};
    std::vector<Point3> data = synthetic::sampleSurface(150, 7);
    SearchSettings search;

    RotatedProblem() {
        synthetic::applyPose(data, synthetic::inverse(truth));
        search.mseThreshold = 0.001f;
        search.translationMin[0] = search.translationMin[1] = search.translationMin[2] = -0.5f;
        search.translationWidth = 1.0f;
    }
    float truthError() const {
        std::vector<Point3> atTruth = data;
        synthetic::applyPose(atTruth, truth);
        const cloudreg::DistanceGrid& distances = model.data().grid;
        float error = 0.0f;
        for (const Point3& p : atTruth) {
            const float d = distances.distanceAt(p.x, p.y, p.z);
            error += d * d;
        }
        return error;
    }
};

TEST(LibraryApiTest, ReportsTheStopWithAProofAndTheEventsInOrder) {
    const RotatedProblem problem;
    RecordingObserver observer;
    const cloudreg::RegistrationResult result =
        cloudreg::registerCloud(problem.model, problem.data, problem.search, &observer);

    ASSERT_GE(observer.events.size(), 2u);
    EXPECT_EQ(observer.events.front(), "initial");
    EXPECT_EQ(observer.events.back(), "stopped");
    EXPECT_EQ(observer.lastError, result.error);
    EXPECT_EQ(observer.final.error, result.error);
    EXPECT_FLOAT_EQ(result.epsilon, 150 * 0.001f);
    if (result.stoppedBy == cloudreg::StopReason::ToleranceMet) {
        EXPECT_LE(result.error - result.lowerBound, result.epsilon);
        EXPECT_LE(result.error - result.provenLowerBound, result.epsilon);
    }
    EXPECT_LE(result.provenLowerBound, result.error);
    EXPECT_GT(result.statistics.rotationCubesProcessed, 0);
    EXPECT_EQ(result.statistics.translationSearches, 2 * result.statistics.rotationCubesEvaluated);

    // No pose beats the one reported by more than the tolerance: not even
    // the pose the data was made with.
    EXPECT_GE(problem.truthError(), result.error - result.epsilon);
    EXPECT_GE(problem.truthError(), result.provenLowerBound);
}

// Two registrations of one input that must agree bit for bit.
void expectSameRegistration(const cloudreg::RegistrationResult& a, const cloudreg::RegistrationResult& b) {
    EXPECT_EQ(a.error, b.error);
    EXPECT_EQ(a.lowerBound, b.lowerBound);
    EXPECT_EQ(a.provenLowerBound, b.provenLowerBound);
    EXPECT_EQ(a.stoppedBy, b.stoppedBy);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(a.pose.rotation[r][c], b.pose.rotation[r][c]);
        }
        EXPECT_EQ(a.pose.translation[r], b.pose.translation[r]);
    }
    EXPECT_EQ(a.statistics.rotationCubesProcessed, b.statistics.rotationCubesProcessed);
    EXPECT_EQ(a.statistics.rotationCubesEvaluated, b.statistics.rotationCubesEvaluated);
    EXPECT_EQ(a.statistics.translationSearches, b.statistics.translationSearches);
    EXPECT_EQ(a.statistics.translationCubesEvaluated, b.statistics.translationCubesEvaluated);
    EXPECT_EQ(a.statistics.gridLookups, b.statistics.gridLookups);
}

// Checked once before the model is built, the registration is the one of the
// single call, and the check gives the inlier count it runs with.
TEST(LibraryApiTest, ACheckedRegistrationIsTheSingleCallsRegistration) {
    const std::vector<Point3>& points = modelPoints();
    const std::vector<Point3> data = synthetic::sampleSurface(150, 6);
    SearchSettings search;
    search.trimFraction = 0.1f;
    search.mseThreshold = 0.002f;
    const cloudreg::CheckedRegistration checked =
        cloudreg::checkRegistration(data.data(), data.size(), points.data(), points.size(), search);
    EXPECT_EQ(checked.inlierCount(), 135);
    const cloudreg::Model model(points, smallGrid());
    const cloudreg::RegistrationResult result = cloudreg::registerCloud(model, checked);
    EXPECT_EQ(result.inlierCount, checked.inlierCount());
    expectSameRegistration(result, cloudreg::registerCloud(model, data, search));
}

// The same settings at one and at four threads: the same registration.
cloudreg::RegistrationResult registerAtOneAndFourThreads(const cloudreg::Model& model, const std::vector<Point3>& data,
                                                         SearchSettings search) {
    search.threads = 1;
    const cloudreg::RegistrationResult one = cloudreg::registerCloud(model, data, search);
    search.threads = 4;
    expectSameRegistration(cloudreg::registerCloud(model, data, search), one);
    return one;
}

// With honest bounds the proof holds without the translation searches'
// tolerance: below the pose the data were made with and below what a search
// ten times finer finds.
TEST(LibraryApiTest, HonestBoundsProveABoundBelowEveryPose) {
    RotatedProblem problem;
    // Noise leaves the right pose an error well above the tolerance, so that a bound means something.
    problem.data.resize(60);
    synthetic::addNoise(problem.data, 0.05, 11);
    problem.search.mseThreshold = 0.002f;
    // Rotations about the truth only, so that the finer search stays quick.
    problem.search.rotationMin[0] = 1.75f;
    problem.search.rotationMin[1] = -1.45f;
    problem.search.rotationMin[2] = 0.65f;
    problem.search.rotationWidth = 0.5f;
    problem.search.honestBounds = true;
    const cloudreg::RegistrationResult honest =
        registerAtOneAndFourThreads(problem.model, problem.data, problem.search);
    problem.search.honestBounds = false;
    const cloudreg::RegistrationResult plain = cloudreg::registerCloud(problem.model, problem.data, problem.search);
    problem.search.mseThreshold /= 10.0f;
    const cloudreg::RegistrationResult fine = cloudreg::registerCloud(problem.model, problem.data, problem.search);

    EXPECT_LE(honest.provenLowerBound, problem.truthError());
    EXPECT_LE(honest.provenLowerBound, fine.error);
    EXPECT_LE(honest.provenLowerBound, honest.error);
    EXPECT_NEAR(honest.error, plain.error, honest.epsilon);
    EXPECT_NEAR(honest.error, fine.error, honest.epsilon);
}

// A child keeping its parent's bound when that is higher proves no less and
// splits no more cubes, with and without honest bounds.
TEST(LibraryApiTest, ParentBoundStaysValidAndSplitsNoMore) {
    RotatedProblem problem;
    for (const bool honest : {false, true}) {
        SCOPED_TRACE(honest);
        problem.search.honestBounds = honest;
        problem.search.parentBound = false;
        const cloudreg::RegistrationResult plain = cloudreg::registerCloud(problem.model, problem.data, problem.search);
        problem.search.parentBound = true;
        const cloudreg::RegistrationResult raised =
            registerAtOneAndFourThreads(problem.model, problem.data, problem.search);
        EXPECT_LE(raised.statistics.rotationCubesProcessed, plain.statistics.rotationCubesProcessed);
        EXPECT_LE(raised.provenLowerBound, raised.error);
        EXPECT_GE(problem.truthError(), raised.error - raised.epsilon);
        EXPECT_NEAR(raised.error, plain.error, raised.epsilon);
        if (honest) {
            EXPECT_LE(raised.provenLowerBound, problem.truthError());
        }
    }
}

struct SearchVariant {
    const char* name;
    std::function<void(RotatedProblem&)> change;
};

// The rotated problem as it is, with trimmed outliers, and searched in a
// narrower rotation cube.
const SearchVariant kVariants[] = {
    {"AsItIs", [](RotatedProblem&) {}},
    {"TrimmedOutliers",
     [](RotatedProblem& p) {
         synthetic::replaceWithOutliers(p.data, 15, -0.8, 0.8, 21);
         p.search.trimFraction = 0.1f;
     }},
    {"NarrowRotations",
     [](RotatedProblem& p) {
         p.search.rotationMin[0] = 1.0f;
         p.search.rotationMin[1] = -2.0f;
         p.search.rotationMin[2] = 0.0f;
         p.search.rotationWidth = 2.0f;
     }},
};

class LowerBoundFirstTest : public testing::TestWithParam<SearchVariant> {};

// Bounding a child from below first skips the centre searches of children it
// rules out: the same answer within the tolerance, for no more work.
TEST_P(LowerBoundFirstTest, SameAnswerForNoMoreTranslationCubes) {
    RotatedProblem problem;
    GetParam().change(problem);
    const cloudreg::RegistrationResult plain = cloudreg::registerCloud(problem.model, problem.data, problem.search);
    problem.search.lowerBoundFirst = true;
    const cloudreg::RegistrationResult first = registerAtOneAndFourThreads(problem.model, problem.data, problem.search);
    EXPECT_NEAR(first.error, plain.error, first.epsilon);
    EXPECT_LE(first.provenLowerBound, first.error);
    EXPECT_LE(first.statistics.translationCubesEvaluated, plain.statistics.translationCubesEvaluated);
    EXPECT_LE(first.statistics.translationSearches, 2 * first.statistics.rotationCubesEvaluated);
}

INSTANTIATE_TEST_SUITE_P(Problems, LowerBoundFirstTest, testing::ValuesIn(kVariants),
                         [](const testing::TestParamInfo<SearchVariant>& info) { return info.param.name; });

// Stops after a given number of cubes, and keeps what it was shown.
class StoppingObserver : public cloudreg::SearchObserver {
public:
    explicit StoppingObserver(int64_t cubes) : cubes_(cubes) {}
    std::vector<cloudreg::SearchState> states;
    bool keepSearching(const cloudreg::SearchState& state) override {
        states.push_back(state);
        return state.rotationCubesProcessed < cubes_;
    }

private:
    int64_t cubes_;
};

TEST(LibraryApiTest, StoppedEarlyKeepsTheBestPoseAndABoundThatHolds) {
    const RotatedProblem problem;
    const cloudreg::RegistrationResult whole = cloudreg::registerCloud(problem.model, problem.data, problem.search);
    for (const int64_t cubes : {int64_t{0}, int64_t{5}, whole.statistics.rotationCubesProcessed / 2}) {
        StoppingObserver observer(cubes);
        const cloudreg::RegistrationResult result =
            cloudreg::registerCloud(problem.model, problem.data, problem.search, &observer);
        SCOPED_TRACE(cubes);
        ASSERT_EQ(result.stoppedBy, cloudreg::StopReason::StoppedEarly);
        EXPECT_EQ(result.statistics.rotationCubesProcessed, cubes);
        // What it proved holds for the answer the whole search found.
        EXPECT_LE(result.provenLowerBound, result.error);
        EXPECT_LE(result.provenLowerBound, whole.error);
        EXPECT_GE(result.error, whole.error);
        ASSERT_FALSE(observer.states.empty());
        EXPECT_EQ(observer.states.back().error, result.error);
        EXPECT_EQ(observer.states.back().lowerBound, result.provenLowerBound);
    }
}

// Hands the search a flag that another thread sets.
class FlagObserver : public cloudreg::SearchObserver {
public:
    std::atomic<bool> flag{false};
    const std::atomic<bool>* stopFlag() override { return &flag; }
};

TEST(LibraryApiTest, AStopFlagEndsEvenAnEndlessBoundSearchAtOnce) {
    RotatedProblem problem;
    // A tolerance no translation search can meet: without the flag a single
    // bound search would run for minutes.
    problem.search.mseThreshold = 1e-15f;
    problem.search.threads = 2;
    const cloudreg::RegistrationResult whole = cloudreg::registerCloud(problem.model, problem.data, [] {
        SearchSettings quick;
        quick.mseThreshold = 0.001f;
        quick.translationMin[0] = quick.translationMin[1] = quick.translationMin[2] = -0.5f;
        quick.translationWidth = 1.0f;
        return quick;
    }());
    FlagObserver observer;
    std::thread setter([&observer] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        observer.flag.store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    const cloudreg::RegistrationResult result =
        cloudreg::registerCloud(problem.model, problem.data, problem.search, &observer);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    setter.join();
    EXPECT_EQ(result.stoppedBy, cloudreg::StopReason::StoppedEarly);
    EXPECT_LT(seconds, 30.0);  // a hang guard, not a speed figure
    EXPECT_LE(result.provenLowerBound, result.error);
    EXPECT_LE(result.provenLowerBound, whole.error);
}

// Records whether the seed was taken.
class SeedObserver : public cloudreg::SearchObserver {
public:
    bool seedTaken = false;
    int seedReports = 0;
    float firstError = 0.0f;
    float seedError = 0.0f;
    void firstIcpImproved(float error, double, const cloudreg::Pose&) override { firstError = error; }
    void seedImproved(float error) override {
        seedTaken = true;
        ++seedReports;
        seedError = error;
    }
};

double angleToTruth(const cloudreg::Pose& pose, const synthetic::Pose& truth) {
    synthetic::Matrix3 r{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) r[i][j] = pose.rotation[i][j];
    }
    return synthetic::rotationAngleDegrees(r, truth.rotation);
}

// A model of the exact grid through the public interface: the known pose (a
// grid finer than RotatedProblem's, which leaves the optimum some degrees
// off), the same registration at one and at four threads, and the pose the
// data were made with scored no higher than on the propagation's grid, whose
// distances are never shorter.
TEST(LibraryApiTest, AnExactGridFindsTheKnownPose) {
    const RotatedProblem problem;
    GridSettings grid;
    grid.gridSize = 100;
    const std::vector<Point3> points = synthetic::sampleSurface(2000, 3);
    const cloudreg::Model propagated(points, grid);
    grid.method = cloudreg::DistanceMethod::Exact;
    const cloudreg::Model exact(points, grid);
    EXPECT_EQ(exact.gridSettings().method, cloudreg::DistanceMethod::Exact);
    const cloudreg::RegistrationResult result = registerAtOneAndFourThreads(exact, problem.data, problem.search);
    EXPECT_LT(angleToTruth(result.pose, problem.truth), 4.0);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(result.pose.translation[i], problem.truth.translation[i], 0.03);
    EXPECT_LE(result.provenLowerBound, result.error);

    std::vector<Point3> atTruth = problem.data;
    synthetic::applyPose(atTruth, problem.truth);
    const auto errorOn = [&atTruth](const cloudreg::Model& model) {
        float error = 0.0f;
        for (const Point3& p : atTruth) {
            const float d = model.data().grid.distanceAt(p.x, p.y, p.z);
            error += d * d;
        }
        return error;
    };
    EXPECT_LE(errorOn(exact), errorOn(propagated));
    EXPECT_GE(errorOn(exact), result.error - result.epsilon);
}

TEST(LibraryApiTest, AMovedFromModelThrowsInsteadOfCrashing) {
    cloudreg::Model model(modelPoints(), smallGrid());
    const cloudreg::Model taken = std::move(model);
    const std::vector<Point3> data = synthetic::sampleSurface(200, 4);
    EXPECT_THROW((void)model.size(), cloudreg::Error);                    // NOLINT(bugprone-use-after-move)
    EXPECT_THROW(cloudreg::registerCloud(model, data), cloudreg::Error);  // NOLINT(bugprone-use-after-move)
    EXPECT_THROW(model.saveGrid("never-written.grid"), cloudreg::Error);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(taken.size(), modelPoints().size());
}

TEST(LibraryApiTest, ASeedIsScoredByTheEngineAndNeverReplacesTheProof) {
    const RotatedProblem problem;
    const cloudreg::RegistrationResult unseeded = cloudreg::registerCloud(problem.model, problem.data, problem.search);
    // A coarse grid: the answer lies a few degrees from the truth, and so
    // must every seeded answer.
    const double unseededAngle = angleToTruth(unseeded.pose, problem.truth);
    ASSERT_LT(unseededAngle, 10.0);
    // The true pose, the identity (no better than the first ICP) and the
    // true pose turned half a turn about x (wrong, and worse than the truth).
    const synthetic::Matrix3 flip = synthetic::angleAxisToMatrix(3.14159265, 0.0, 0.0);
    synthetic::Pose flipped = problem.truth;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            flipped.rotation[i][j] = 0.0;
            for (int k = 0; k < 3; ++k) flipped.rotation[i][j] += problem.truth.rotation[i][k] * flip[k][j];
        }
    }
    const struct {
        const char* name;
        synthetic::Pose seed;
        bool taken;
    } seeds[] = {{"truth", problem.truth, true},
                 {"identity", {synthetic::angleAxisToMatrix(0, 0, 0), {0, 0, 0}}, false},
                 {"flipped", flipped, false}};
    for (const auto& seed : seeds) {
        SCOPED_TRACE(seed.name);
        SearchSettings search = problem.search;
        search.useSeed = true;
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) search.seedRotation[i][j] = seed.seed.rotation[i][j];
            search.seedTranslation[i] = seed.seed.translation[i];
        }
        SeedObserver observer;
        const cloudreg::RegistrationResult result =
            cloudreg::registerCloud(problem.model, problem.data, search, &observer);
        // Whatever the seed, the search proves the same optimum.
        EXPECT_LT(angleToTruth(result.pose, problem.truth), unseededAngle + 3.0);
        EXPECT_LE(result.error, unseeded.error + result.epsilon);
        EXPECT_LE(result.provenLowerBound, result.error);
        if (seed.taken) {
            EXPECT_TRUE(observer.seedTaken);
            EXPECT_LE(result.statistics.rotationCubesProcessed, unseeded.statistics.rotationCubesProcessed);
        } else if (!observer.seedTaken) {
            // Ignored: the very search without a seed, bit for bit.
            EXPECT_EQ(result.error, unseeded.error);
            EXPECT_EQ(result.statistics.rotationCubesProcessed, unseeded.statistics.rotationCubesProcessed);
        }
    }
}

TEST(LibraryApiTest, MultiStartIcpOnlyLowersTheStartAndTheSameOptimumIsProven) {
    const RotatedProblem problem;
    const cloudreg::RegistrationResult plain = cloudreg::registerCloud(problem.model, problem.data, problem.search);
    SearchSettings search = problem.search;
    search.multiStartIcp = true;
    SeedObserver observer;
    const cloudreg::RegistrationResult result = cloudreg::registerCloud(problem.model, problem.data, search, &observer);
    EXPECT_LE(result.error, plain.error + result.epsilon);
    EXPECT_LE(result.provenLowerBound, result.error);
    EXPECT_LE(result.provenLowerBound, problem.truthError());
    // The starts' best is reported once, and only when it beat the first ICP.
    EXPECT_LE(observer.seedReports, 1);
    if (observer.seedTaken) {
        EXPECT_LE(result.error, observer.seedError);
    }
    // The starts run at once on the search's threads, yet the same start is
    // taken and the same search follows at any thread count.
    for (const int threads : {1, 2, 3, 8}) {
        SCOPED_TRACE(threads);
        search.threads = threads;
        SeedObserver again;
        const cloudreg::RegistrationResult other = cloudreg::registerCloud(problem.model, problem.data, search, &again);
        EXPECT_EQ(again.seedReports, observer.seedReports);
        EXPECT_EQ(again.seedError, observer.seedError);
        EXPECT_EQ(other.error, result.error);
        EXPECT_EQ(other.statistics.rotationCubesProcessed, result.statistics.rotationCubesProcessed);
        EXPECT_EQ(other.statistics.gridLookups, result.statistics.gridLookups);
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) EXPECT_EQ(other.pose.rotation[i][j], result.pose.rotation[i][j]);
            EXPECT_EQ(other.pose.translation[i], result.pose.translation[i]);
        }
    }
}

}  // namespace
