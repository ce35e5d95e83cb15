// The tool's whole output on small fixed problems, byte for byte: the console
// report and the result file, recorded from the first build of the whole tool
// (the propagation written cell by cell, every loop in its plainest form).
// Every later speed-up has to print exactly these bytes; the only parts that
// may differ are the processor times, which are masked on both sides.
//
// The problems and their recorded output live in tests/golden/<name>/;
// scripts/golden-outputs regenerates the inputs and checks a build against
// all of them, including the shipped example at gridSize 300, which is too
// slow for this suite.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>

#include "ToolRun.h"
#include "tests/support/FileText.h"

namespace {

struct GoldenProblem {
    const char* name;
    int dataPointsToUse;  // the tool's third argument; 0 uses the whole data file
    const char* covers;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const GoldenProblem& problem, std::ostream* out) { *out << problem.name; }

// Kept in step with the table of scripts/golden-outputs.
const GoldenProblem kProblems[] = {
    {"plain", 0, "no trimming, progress lines, a centre improvement refined by ICP"},
    {"trimmed", 0, "trim fraction 0.1, the first ICP's pose kept to the end"},
    {"outliers", 0, "a tenth of the data from a differently posed cloud, trimmed away"},
    {"downsampled", 150, "150 of 200 data points, trim fraction 0.15, several improvements"},
    {"outside", 0, "a grid 1.2 times the model's extent, lookups outside it"},
    {"finegrid", 0, "gridSize 160, 16 MB of distances, more than a last-level cache"},
};

// Replaces the text between `prefix` and the next `suffix` on this line,
// if the line has both, by "<t>".
void maskBetween(std::string& line, const std::string& prefix, const std::string& suffix) {
    const size_t start = line.find(prefix);
    if (start == std::string::npos) {
        return;
    }
    const size_t from = start + prefix.size();
    const size_t end = line.find(suffix, from);
    if (end == std::string::npos) {
        return;
    }
    line.replace(from, end - from, "<t>");
}

using testsupport::readFile;

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The three processor times of a report: the grid build, the ICP lines
// (" (ICP 0.01s)" after the first refinement, "(ICP 0.01s)" later) and the
// registration. The same masking as scripts/golden-outputs.
std::string maskReport(const std::string& report) {
    std::string masked;
    for (std::string line : toolrun::lines(report)) {
        const std::string building = "Building Distance Transform...";
        const std::string cpu = "s (CPU)";
        if (startsWith(line, building) && line.size() >= building.size() + cpu.size() &&
            line.compare(line.size() - cpu.size(), cpu.size(), cpu) == 0) {
            line = building + "<t>" + cpu;
        }
        maskBetween(line, "(ICP ", "s)");
        if (startsWith(line, "Finished in ")) {
            line = "Finished in <t>";
        }
        masked += line + "\n";
    }
    return masked;
}

// The result file's first line is the registration time.
std::string maskResult(const std::string& result) {
    std::string masked;
    bool first = true;
    for (const std::string& line : toolrun::lines(result)) {
        masked += (first ? std::string("<t>") : line) + "\n";
        first = false;
    }
    return masked;
}

// The thread counts every problem runs at: the bytes may not depend on them.
// "" leaves CLOUDREG_THREADS unset, which takes every processor.
const char* const kThreadCounts[] = {"1", "2", "3", "8", ""};

class GoldenOutputTest : public testing::TestWithParam<std::tuple<GoldenProblem, const char*>> {};

TEST_P(GoldenOutputTest, PrintsAndWritesTheRecordedBytes) {
    const GoldenProblem& problem = std::get<0>(GetParam());
    const std::string threads = std::get<1>(GetParam());
    SCOPED_TRACE(problem.covers);
    // Each case runs in a process of its own, which the tool inherits this from.
    if (threads.empty()) {
        unsetenv("CLOUDREG_THREADS");
    } else {
        setenv("CLOUDREG_THREADS", threads.c_str(), 1);
    }
    const std::string inputs = std::string(CLOUDREG_SOURCE_DIR) + "/tests/golden/" + problem.name + "/";
    // The tool runs in a folder of its own on copies of the inputs, under the
    // plain names the recorded report echoes.
    toolrun::Folder folder;
    for (const char* name : {"model.txt", "data.txt", "config.txt"}) {
        const std::string content = readFile(inputs + name);
        ASSERT_FALSE(content.empty()) << inputs + name;
        folder.write(name, content);
    }
    const std::string expectedReport = readFile(inputs + "expected-stdout.txt");
    const std::string expectedResult = readFile(inputs + "expected-result.txt");
    ASSERT_FALSE(expectedReport.empty());
    ASSERT_FALSE(expectedResult.empty());

    const toolrun::Result run = toolrun::run(folder, "model.txt data.txt " + std::to_string(problem.dataPointsToUse) +
                                                         " config.txt result.txt");

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(maskReport(run.out), expectedReport);
    ASSERT_TRUE(folder.exists("result.txt"));
    EXPECT_EQ(maskResult(folder.read("result.txt")), expectedResult);
}

INSTANTIATE_TEST_SUITE_P(Problems, GoldenOutputTest,
                         testing::Combine(testing::ValuesIn(kProblems), testing::ValuesIn(kThreadCounts)),
                         [](const testing::TestParamInfo<GoldenOutputTest::ParamType>& info) {
                             const std::string threads = std::get<1>(info.param);
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    (threads.empty() ? "AllProcessors" : threads + "Threads");
                         });

// The masking itself, on the line shapes the report has.
TEST(GoldenOutputMaskTest, MasksOnlyTheTimes) {
    const std::string report =
        "Building Distance Transform...1.25s (CPU)\n"
        "Error*: 0.539259 (ICP 0.000862s)\n"
        "Error*: 0.276725(ICP 1.2e-05s)\n"
        "Error*: 0.276725, LB: 0.0243036, epsilon: 0.4\n"
        "LB=0.000208  L=3\n"
        "Finished in 0.983\n";
    EXPECT_EQ(maskReport(report),
              "Building Distance Transform...<t>s (CPU)\n"
              "Error*: 0.539259 (ICP <t>s)\n"
              "Error*: 0.276725(ICP <t>s)\n"
              "Error*: 0.276725, LB: 0.0243036, epsilon: 0.4\n"
              "LB=0.000208  L=3\n"
              "Finished in <t>\n");
    EXPECT_EQ(maskResult("0.983\n   0.1 \n   0.2 \n"), "<t>\n   0.1 \n   0.2 \n");
}

}  // namespace
