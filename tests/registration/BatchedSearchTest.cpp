// The rotation search in rounds (SearchSettings::batchedRotationSearch): the
// same result bit for bit at any thread count and with the refinements on
// every thread, the optimum the order of one thread finds, a valid proof
// when stopped early, and off by default.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cloudreg/cloudreg.h"
#include "tests/registration/SolverFixture.h"

namespace {

using cloudreg::Point3;
using cloudreg::RegistrationResult;
using cloudreg::SearchSettings;
using cloudreg::StopReason;
using fixture::Problem;

// A problem and the search settings it is registered with.
struct Registration {
    Registration(const fixture::ProblemRecipe& recipe, const fixture::SearchSetup& setup)
        : problem(fixture::makeProblem(recipe)), model(problem.model, setup.grid()), search(setup.search()) {}

    RegistrationResult run(SearchSettings settings, cloudreg::SearchObserver* observer = nullptr) const {
        return cloudreg::registerCloud(model, problem.data, settings, observer);
    }
    RegistrationResult runInRounds(int threads, cloudreg::SearchObserver* observer = nullptr) const {
        SearchSettings settings = search;
        settings.batchedRotationSearch = true;
        settings.threads = threads;
        return run(settings, observer);
    }
    // The trimmed grid error of the pose the data were made with.
    double truthError(int inliers) const {
        std::vector<Point3> moved = problem.data;
        synthetic::applyPose(moved, problem.truth);
        return fixture::trimmedGridError(model.data().grid, moved, inliers);
    }

    Problem problem;
    cloudreg::Model model;
    SearchSettings search;
};

void expectSameRegistration(const RegistrationResult& a, const RegistrationResult& b) {
    EXPECT_TRUE(fixture::samePose(a.pose, b.pose));
    EXPECT_EQ(a.error, b.error);
    EXPECT_EQ(a.lowerBound, b.lowerBound);
    EXPECT_EQ(a.provenLowerBound, b.provenLowerBound);
    EXPECT_EQ(a.stoppedBy, b.stoppedBy);
    EXPECT_EQ(a.statistics.rotationCubesProcessed, b.statistics.rotationCubesProcessed);
    EXPECT_EQ(a.statistics.rotationCubesEvaluated, b.statistics.rotationCubesEvaluated);
    EXPECT_EQ(a.statistics.translationSearches, b.statistics.translationSearches);
    EXPECT_EQ(a.statistics.translationCubesEvaluated, b.statistics.translationCubesEvaluated);
    EXPECT_EQ(a.statistics.gridLookups, b.statistics.gridLookups);
    const cloudreg::SeparationResult& s = a.separation;
    const cloudreg::SeparationResult& t = b.separation;
    EXPECT_EQ(s.end, t.end);
    EXPECT_EQ(s.lowerBound, t.lowerBound);
    EXPECT_EQ(s.runnerUpError, t.runnerUpError);
    EXPECT_TRUE(fixture::samePose(s.runnerUp, t.runnerUp));
    EXPECT_EQ(s.answersReplaced, t.answersReplaced);
    EXPECT_EQ(s.rotationCubesProcessed, t.rotationCubesProcessed);
    EXPECT_EQ(s.translationSearches, t.translationSearches);
}

struct Case {
    const char* name;
    fixture::ProblemRecipe recipe;
    void (*setUp)(fixture::SearchSetup&);
    void (*adjust)(SearchSettings&, const Problem&);  // what SearchSetup does not hold, or null
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

fixture::ProblemRecipe recipeOf(synthetic::Vector3 rotation, synthetic::Vector3 translation, int outliers, double noise,
                                int dataCount = 100) {
    fixture::ProblemRecipe recipe;
    recipe.dataCount = dataCount;
    recipe.rotation = rotation;
    recipe.translation = translation;
    recipe.outliers = outliers;
    recipe.noise = noise;
    return recipe;
}

// ---------------------------------------------------------------------------
// The same at any thread count

// Rotations within about 50 degrees of those of the near-pi truth below, to
// keep a proof short.
void aboutTheTruth(fixture::SearchSetup& setup) {
    const float centre[3] = {0.9091f, -1.5152f, 2.4244f};
    for (int axis = 0; axis < 3; ++axis) setup.rotationMin[axis] = centre[axis] - 0.5f;
    setup.rotationWidth = 1.0f;
}

// Each takes over a hundred rotation cubes in a dozen rounds or more, and
// but for the multi-start's the starts leave the optimum to the search, so
// that rounds bound against different errors and merge improvements.
const Case kThreadCases[] = {
    {"Plain", recipeOf({1.0, -1.4, 0.6}, {0.12, -0.2, 0.08}, 0, 0.0), [](fixture::SearchSetup&) {}, nullptr},
    // The options cloudreg-align turns on.
    {"ParentBoundLowerBoundFirstMultiStart", recipeOf({0.9091, -1.5152, 2.4244}, {0.1, -0.15, 0.12}, 0, 0.004),
     [](fixture::SearchSetup& setup) {
         // Just below the optimum's error per point, so that it takes a proof.
         setup.mseThreshold = 0.0002f;
         setup.trimFraction = 0.05f;
         setup.parentBound = setup.lowerBoundFirst = setup.multiStartIcp = true;
         aboutTheTruth(setup);
     },
     nullptr},
    // Honest bounds and a seed, with the separation after the search.
    {"HonestSeedSeparation", recipeOf({0.9091, -1.5152, 2.4244}, {0.1, -0.15, 0.12}, 0, 0.004),
     [](fixture::SearchSetup& setup) {
         setup.trimFraction = 0.05f;
         setup.honestBounds = true;
         aboutTheTruth(setup);
     },
     [](SearchSettings& search, const Problem& problem) {
         // The truth turned by 40 degrees: better than the first ICP, not
         // the optimum.
         const synthetic::Matrix3 turn = synthetic::angleAxisToMatrix(0.0, 0.7, 0.0);
         search.useSeed = true;
         for (int r = 0; r < 3; ++r) {
             for (int c = 0; c < 3; ++c) {
                 search.seedRotation[r][c] = 0.0;
                 for (int k = 0; k < 3; ++k) search.seedRotation[r][c] += problem.truth.rotation[r][k] * turn[k][c];
             }
             search.seedTranslation[r] = problem.truth.translation[r];
         }
         search.separation = true;
         search.separationCubeBudget = 40;
     }},
};

Registration registrationOf(const Case& c, void (*options)(fixture::SearchSetup&) = nullptr) {
    fixture::SearchSetup setup;
    setup.mseThreshold = 0.0005f;
    c.setUp(setup);
    if (options != nullptr) {
        options(setup);
    }
    Registration registration(c.recipe, setup);
    if (c.adjust != nullptr) {
        c.adjust(registration.search, registration.problem);
    }
    return registration;
}

class BatchedThreadsTest : public ::testing::TestWithParam<Case> {};

TEST_P(BatchedThreadsTest, SameResultAndReportsBitForBitAtAnyThreadCount) {
    const Registration registration = registrationOf(GetParam());
    fixture::RecordingObserver oneObserver;
    const RegistrationResult one = registration.runInRounds(1, &oneObserver);
    ASSERT_GT(one.statistics.rotationCubesProcessed, 100);
    if (!registration.search.multiStartIcp) {
        ASSERT_GE(oneObserver.count("centre"), 1);
    }
    if (registration.search.useSeed) {
        ASSERT_EQ(oneObserver.count("seed"), 1);
    }
    for (const int threads : {2, 3, 8}) {
        SCOPED_TRACE(threads);
        fixture::RecordingObserver observer;
        const RegistrationResult other = registration.runInRounds(threads, &observer);
        expectSameRegistration(other, one);
        EXPECT_EQ(observer.texts(), oneObserver.texts());
    }
}

// The refinements' queries on every thread, nested in the loops that run
// several refinements at once, change nothing but the time.
TEST_P(BatchedThreadsTest, ParallelIcpGivesTheSameResult) {
    const Registration registration = registrationOf(GetParam());
    for (const int threads : {1, 8}) {
        SCOPED_TRACE(threads);
        SearchSettings search = registration.search;
        search.batchedRotationSearch = true;
        search.threads = threads;
        fixture::RecordingObserver plainObserver;
        const RegistrationResult plain = registration.run(search, &plainObserver);
        search.parallelIcp = true;
        fixture::RecordingObserver parallelObserver;
        const RegistrationResult parallel = registration.run(search, &parallelObserver);
        expectSameRegistration(parallel, plain);
        EXPECT_EQ(parallelObserver.texts(), plainObserver.texts());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BatchedThreadsTest, ::testing::ValuesIn(kThreadCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The optimum of the order of one thread

using fixture::kOptionSets;
using fixture::OptionSet;

// A tolerance of 0.0005 per point lies between the error of the true pose and
// that of the nearest wrong optimum (RotationSearchTest says why).
const Case kOptimumCases[] = {
    {"Clean", recipeOf({1.0, -1.4, 0.6}, {0.12, -0.2, 0.08}, 0, 0.0, 200), [](fixture::SearchSetup&) {}, nullptr},
    {"TrimmedOutliers", recipeOf({-0.7, 1.9, 1.7}, {-0.15, 0.1, 0.22}, 20, 0.0, 200),
     [](fixture::SearchSetup& s) { s.trimFraction = 0.1f; }, nullptr},
    {"NearPiNoisy", recipeOf({0.9091, -1.5152, 2.4244}, {0.1, -0.15, 0.12}, 0, 0.004, 200),
     [](fixture::SearchSetup& s) { s.trimFraction = 0.05f; }, nullptr},
    {"SmallAngleNoisy", recipeOf({0.2, 0.1, -0.25}, {-0.05, 0.1, 0.0}, 0, 0.006, 200), [](fixture::SearchSetup&) {},
     nullptr},
};

class BatchedOptimumTest : public ::testing::TestWithParam<std::tuple<Case, OptionSet>> {};

// Each order's proof holds for the other's pose, and both find the truth.
TEST_P(BatchedOptimumTest, SameOptimumAsOneCubeAtATime) {
    const Registration registration = registrationOf(std::get<0>(GetParam()), std::get<1>(GetParam()).apply);
    SearchSettings search = registration.search;
    search.threads = 4;
    const RegistrationResult fixed = registration.run(search);
    const RegistrationResult rounds = registration.runInRounds(4);

    // Without honest bounds a bound holds only within one more tolerance.
    const bool honest = search.honestBounds || search.strict;
    const float slack = (honest ? 0.0f : fixed.epsilon) + 1e-6f * fixed.error;
    for (const RegistrationResult* result : {&fixed, &rounds}) {
        EXPECT_EQ(result->stoppedBy, StopReason::ToleranceMet);
        EXPECT_LE(result->error - result->provenLowerBound, result->epsilon);
        const synthetic::Pose found = fixture::poseOf(result->pose);
        EXPECT_LT(synthetic::rotationAngleDegrees(found.rotation, registration.problem.truth.rotation), 3.0);
        EXPECT_LT(synthetic::translationDistance(found.translation, registration.problem.truth.translation), 0.03);
        // The error reported is the grid error of the pose reported.
        std::vector<Point3> moved = registration.problem.data;
        synthetic::applyPose(moved, found);
        const double expected = fixture::trimmedGridError(registration.model.data().grid, moved, result->inlierCount);
        EXPECT_NEAR(static_cast<double>(result->error), expected, 1e-4 * expected);
    }
    EXPECT_GE(rounds.error, fixed.provenLowerBound - slack);
    EXPECT_GE(fixed.error, rounds.provenLowerBound - slack);
    if (search.strict) {
        EXPECT_GE(rounds.exactError, fixed.exactLowerBound);
        EXPECT_GE(fixed.exactError, rounds.exactLowerBound);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BatchedOptimumTest,
                         ::testing::Combine(::testing::ValuesIn(kOptimumCases), ::testing::ValuesIn(kOptionSets)),
                         [](const ::testing::TestParamInfo<std::tuple<Case, OptionSet>>& info) {
                             return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

// ---------------------------------------------------------------------------
// Stopped early

// Says no at its `stopAt`-th question, and records every state it was asked with.
class StoppingObserver : public cloudreg::SearchObserver {
public:
    explicit StoppingObserver(int stopAt) : stopAt_(stopAt) {}
    std::vector<cloudreg::SearchState> states;
    bool keepSearching(const cloudreg::SearchState& state) override {
        states.push_back(state);
        return static_cast<int>(states.size()) < stopAt_;
    }

private:
    int stopAt_;
};

// The noisy problem with honest bounds: the proof then holds without the
// tolerance, and the true pose's error is above it by far more than that.
Registration honestNoisyProblem() {
    fixture::SearchSetup setup;
    setup.mseThreshold = 0.0005f;
    setup.trimFraction = 0.05f;
    setup.honestBounds = true;
    setup.parentBound = true;
    setup.lowerBoundFirst = true;
    return Registration(recipeOf({0.9091, -1.5152, 2.4244}, {0.1, -0.15, 0.12}, 0, 0.004), setup);
}

// Whatever the stop, what is proven is a bound below every pose searched:
// the true pose and the answer of the whole search included.
void expectValidProof(const Registration& registration, const RegistrationResult& stopped,
                      const RegistrationResult& whole) {
    EXPECT_EQ(stopped.stoppedBy, StopReason::StoppedEarly);
    EXPECT_LE(stopped.provenLowerBound, stopped.error);
    EXPECT_LE(stopped.provenLowerBound, whole.error);
    EXPECT_LE(static_cast<double>(stopped.provenLowerBound), registration.truthError(stopped.inlierCount) + 1e-6);
    EXPECT_GE(stopped.error, whole.provenLowerBound);
}

TEST(BatchedSearchTest, StoppedByTheObserverAtAnyQuestionProvesAValidBound) {
    const Registration registration = honestNoisyProblem();
    const RegistrationResult whole = registration.runInRounds(1);
    ASSERT_EQ(whole.stoppedBy, StopReason::ToleranceMet);
    ASSERT_GT(whole.statistics.rotationCubesProcessed, 150);
    // The first question, one inside the second round, and one many rounds on.
    for (const int stopAt : {1, 5, 150}) {
        SCOPED_TRACE(stopAt);
        StoppingObserver one(stopAt);
        const RegistrationResult stopped = registration.runInRounds(1, &one);
        expectValidProof(registration, stopped, whole);
        // Asked once for every cube taken, until it said no, and not again.
        ASSERT_EQ(static_cast<int>(one.states.size()), stopAt);
        for (size_t i = 1; i < one.states.size(); ++i) {
            EXPECT_LE(one.states[i].rotationCubesProcessed - one.states[i - 1].rotationCubesProcessed, 1);
            EXPECT_LE(one.states[i].error, one.states[i - 1].error);
        }
        EXPECT_EQ(one.states.back().lowerBound, stopped.provenLowerBound);
        EXPECT_EQ(one.states.back().error, stopped.error);
        EXPECT_LT(stopped.statistics.rotationCubesProcessed, whole.statistics.rotationCubesProcessed);
        // The same stop at another thread count.
        StoppingObserver eight(stopAt);
        expectSameRegistration(registration.runInRounds(8, &eight), stopped);
    }
}

// Sets its stop flag from another thread after a while: the search gives up
// whatever it was bounding, and what it proved still holds.
class TimedStop : public cloudreg::SearchObserver {
public:
    explicit TimedStop(std::chrono::milliseconds after) : after_(after) {}
    ~TimedStop() override {
        if (timer_.joinable()) timer_.join();
    }
    const std::atomic<bool>* stopFlag() override {
        timer_ = std::thread([this] {
            std::this_thread::sleep_for(after_);
            flag_.store(true);
        });
        return &flag_;
    }

private:
    std::chrono::milliseconds after_;
    std::atomic<bool> flag_{false};
    std::thread timer_;
};

TEST(BatchedSearchTest, StoppedByTheFlagMidRoundProvesAValidBound) {
    const Registration registration = honestNoisyProblem();
    const RegistrationResult whole = registration.runInRounds(1);
    for (const int milliseconds : {20, 60, 150}) {
        SCOPED_TRACE(milliseconds);
        TimedStop observer{std::chrono::milliseconds(milliseconds)};
        const RegistrationResult stopped = registration.runInRounds(4, &observer);
        if (stopped.stoppedBy == StopReason::ToleranceMet) {
            continue;  // a fast machine finished first
        }
        expectValidProof(registration, stopped, whole);
    }
}

TEST(BatchedSearchTest, OffByDefault) {
    EXPECT_FALSE(SearchSettings{}.batchedRotationSearch);
    EXPECT_FALSE(SearchSettings{}.parallelIcp);
}

}  // namespace
