// The same registration at several thread counts: every printed line (times
// masked), the pose to the last bit, the bounds and the statistics must be
// those of one thread. The problems are small and hard on purpose (few data
// points, noise, outliers), so that the optimum improves several times during
// the search and the bounds computed ahead from a stale optimum have to be
// computed again.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/Report.h"
#include "cloudreg/cloudreg.h"
#include "tests/support/Bits.h"
#include "tools/SyntheticSurface.h"

namespace {

using cloudreg::Point3;

struct Problem {
    const char* name;
    uint32_t seed;
    float trimFraction;
    int outliers;
    float mseThreshold;
};

const Problem kProblems[] = {
    {"UntrimmedA", 31, 0.0f, 0, 0.002f},           {"UntrimmedB", 33, 0.0f, 0, 0.002f},
    {"UntrimmedC", 36, 0.0f, 0, 0.004f},           {"Trimmed", 31, 0.2f, 0, 0.002f},
    {"TrimmedWithOutliersA", 34, 0.2f, 6, 0.002f}, {"TrimmedWithOutliersB", 35, 0.2f, 6, 0.002f},
};

// Everything a run reports, times masked, as one text.
struct Report {
    std::string lines;
    std::string numbers;
};

std::string masked(std::string text) {
    for (size_t at = text.find("(ICP "); at != std::string::npos; at = text.find("(ICP ", at + 1)) {
        text.replace(at + 5, text.find("s)", at) - at - 5, "<t>");
    }
    return text;
}

Report registerAt(const cloudreg::Model& model, const std::vector<Point3>& data, cloudreg::SearchSettings settings,
                  int threads) {
    settings.threads = threads;
    std::ostringstream out;
    std::ostringstream errors;
    cloudreg::ConsoleObserver console(out, errors);
    const cloudreg::RegistrationResult result = cloudreg::registerCloud(model, data, settings, &console);
    std::ostringstream numbers;
    for (const auto& row : result.pose.rotation) {
        for (double value : row) numbers << testsupport::bitsOf(value) << ' ';
    }
    for (double value : result.pose.translation) numbers << testsupport::bitsOf(value) << ' ';
    const cloudreg::SearchStatistics& s = result.statistics;
    numbers << result.error << ' ' << result.lowerBound << ' ' << static_cast<int>(result.stoppedBy) << ' '
            << s.rotationCubesProcessed << ' ' << s.rotationCubesEvaluated << ' ' << s.translationSearches << ' '
            << s.translationCubesEvaluated << ' ' << s.gridLookups;
    return Report{masked(out.str()) + errors.str(), numbers.str()};
}

class ThreadCountTest : public testing::TestWithParam<Problem> {};

TEST_P(ThreadCountTest, EveryCountGivesTheBytesOfOneThread) {
    const Problem& problem = GetParam();
    cloudreg::GridSettings grid;
    grid.gridSize = 48;
    const cloudreg::Model model(synthetic::sampleSurface(1500, problem.seed), grid);
    const synthetic::Pose truth{synthetic::angleAxisToMatrix(1.9, -1.1, 1.3), {0.1, -0.12, 0.05}};
    std::vector<Point3> data = synthetic::sampleSurface(60, problem.seed + 100);
    synthetic::addNoise(data, 0.01, problem.seed + 200);
    if (problem.outliers > 0) {
        synthetic::replaceWithOutliers(data, problem.outliers, -1.0, 1.0, problem.seed + 300);
    }
    synthetic::applyPose(data, synthetic::inverse(truth));

    cloudreg::SearchSettings settings;
    settings.mseThreshold = problem.mseThreshold;
    settings.trimFraction = problem.trimFraction;
    settings.translationMin[0] = settings.translationMin[1] = settings.translationMin[2] = -0.5f;
    settings.translationWidth = 1.0f;

    const Report one = registerAt(model, data, settings, 1);
    // The search must have improved its optimum during the split loop more
    // than once, or nothing was computed again.
    size_t improvements = 0;
    for (size_t at = one.lines.find("Error*: "); at != std::string::npos; at = one.lines.find("Error*: ", at + 1)) {
        const size_t end = one.lines.find('\n', at);
        if (one.lines.substr(at, end - at).find_first_of("(,") == std::string::npos) {
            ++improvements;
        }
    }
    EXPECT_GE(improvements, 2u) << one.lines;
    for (int threads : {2, 3, 8, 0}) {
        const Report many = registerAt(model, data, settings, threads);
        EXPECT_EQ(many.lines, one.lines) << threads << " threads";
        EXPECT_EQ(many.numbers, one.numbers) << threads << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(Problems, ThreadCountTest, testing::ValuesIn(kProblems),
                         [](const testing::TestParamInfo<Problem>& info) { return std::string(info.param.name); });

}  // namespace
