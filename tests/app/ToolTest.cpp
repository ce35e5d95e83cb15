// End-to-end runs of the built tool: the console report, the result file and
// every way a run can end early, each checked byte for byte where the text is
// fixed.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/app/ToolRun.h"
#include "tools/SyntheticSurface.h"

namespace {

using toolrun::Folder;
using toolrun::lines;
using toolrun::pointFile;
using toolrun::run;

using Settings = std::map<std::string, std::string>;

// A small grid and a loose tolerance: with the data lying on the model the
// search stops at once, so each run takes a moment even under sanitizers.
Settings fastSettings() {
    return {{"MSEThresh", "0.01"},      {"rotMinX", "-3.1416"},  {"rotMinY", "-3.1416"},
            {"rotMinZ", "-3.1416"},     {"rotWidth", "6.2832"},  {"transMinX", "-0.5"},
            {"transMinY", "-0.5"},      {"transMinZ", "-0.5"},   {"transWidth", "1"},
            {"trimFraction", "0"},      {"distTransSize", "32"}, {"distTransExpandFactor", "2"}};
}

std::string configText(const Settings& settings) {
    std::string text = "# test settings\n";
    for (const auto& entry : settings) {
        text += entry.first + " = " + entry.second + "\n";
    }
    return text;
}

// The data cloud is the model itself with a little noise: the answer is the
// identity, found at the very first cube.
void writeIdentityProblem(const Folder& folder, int count, const Settings& settings = fastSettings()) {
    std::vector<Point3> model = synthetic::sampleSurface(count, 11);
    std::vector<Point3> data = model;
    synthetic::addNoise(data, 0.001, 12);
    folder.write("model.txt", pointFile(model));
    folder.write("data.txt", pointFile(data));
    folder.write("config.txt", configText(settings));
}

std::string inputBlock(const std::string& model, const std::string& data, const std::string& count,
                       const std::string& config, const std::string& output) {
    return "INPUT:\n(modelFName)->(" + model + ")\n(dataFName)->(" + data + ")\n(NdDownsampled)->(" + count +
           ")\n(configFName)->(" + config + ")\n(outputFName)->(" + output + ")\n\n";
}

struct ArgumentCase {
    const char* name;
    std::string arguments;
    std::string inputBlock;
    std::string configName;
};

// Test names in listings show the case name, not the bytes of the case.
void PrintTo(const ArgumentCase& c, std::ostream* out) {
    *out << c.name;
}

class ArgumentTest : public testing::TestWithParam<ArgumentCase> {};

// Run in an empty folder, every case ends at the missing configuration file,
// right after the INPUT block.
TEST_P(ArgumentTest, EchoesTheRunArguments) {
    Folder folder;
    const toolrun::Result result = run(folder, GetParam().arguments);
    EXPECT_EQ(result.status, 254);
    EXPECT_EQ(result.out, GetParam().inputBlock + "Unable to open config file '" + GetParam().configName + "'\n");
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, ArgumentTest,
    testing::Values(
        ArgumentCase{"NoArguments", "", inputBlock("model.txt", "data.txt", "0", "config.txt", "output.txt"),
                     "config.txt"},
        ArgumentCase{"TwoArguments", "m.txt d.txt", inputBlock("m.txt", "d.txt", "0", "config.txt", "output.txt"),
                     "config.txt"},
        ArgumentCase{"NegativeCount", "m.txt d.txt -5", inputBlock("m.txt", "d.txt", "-5", "config.txt", "output.txt"),
                     "config.txt"},
        ArgumentCase{"CountWithText", "m.txt d.txt 300abc",
                     inputBlock("m.txt", "d.txt", "300", "config.txt", "output.txt"), "config.txt"},
        ArgumentCase{"CountNotANumber", "m.txt d.txt all c.txt",
                     inputBlock("m.txt", "d.txt", "0", "c.txt", "output.txt"), "c.txt"},
        ArgumentCase{"SevenArguments", "m.txt d.txt 7 c.txt o.txt extra more",
                     inputBlock("m.txt", "d.txt", "7", "c.txt", "o.txt"), "c.txt"}),
    [](const testing::TestParamInfo<ArgumentCase>& info) { return std::string(info.param.name); });

// The whole text is one number as the stream's default format writes it.
bool isNumber(const std::string& text) {
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    return !text.empty() && text.find(' ') == std::string::npos && *end == '\0';
}

// "%12.7f " of the value the field itself holds: proves the width, the seven
// decimals and the trailing blank.
bool isMatrixField(const std::string& field) {
    char expected[64];
    std::snprintf(expected, sizeof expected, "%12.7f ", std::strtod(field.c_str(), nullptr));
    return field == expected;
}

std::vector<double> fieldsOf(const std::string& line, size_t count) {
    std::vector<double> values;
    EXPECT_EQ(line.size(), 13 * count) << "'" << line << "'";
    for (size_t i = 0; i < count && 13 * (i + 1) <= line.size(); ++i) {
        const std::string field = line.substr(13 * i, 13);
        EXPECT_TRUE(isMatrixField(field)) << "'" << field << "'";
        values.push_back(std::strtod(field.c_str(), nullptr));
    }
    return values;
}

TEST(ToolRunTest, ReportsAWholeRunAndWritesTheResultFile) {
    Folder folder;
    writeIdentityProblem(folder, 200);
    const toolrun::Result result = run(folder, "");
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.err, "");

    const std::string head =
        inputBlock("model.txt", "data.txt", "0", "config.txt", "output.txt") +
        "CONFIG:\n(MSEThresh)->(0.01)\n(distTransExpandFactor)->(2)\n(distTransSize)->(32)\n(rotMinX)->(-3.1416)\n"
        "(rotMinY)->(-3.1416)\n(rotMinZ)->(-3.1416)\n(rotWidth)->(6.2832)\n(transMinX)->(-0.5)\n(transMinY)->(-0.5)\n"
        "(transMinZ)->(-0.5)\n(transWidth)->(1)\n(trimFraction)->(0)\n\n";
    ASSERT_EQ(result.out.substr(0, head.size()), head);

    // After the settings: the grid build, the sizes, the search's own lines,
    // then the pose and the time, and nothing after the last line end.
    const std::vector<std::string> report = lines(result.out.substr(head.size()));
    ASSERT_EQ(result.out.back(), '\n');
    ASSERT_GE(report.size(), 12u);
    const std::string buildPrefix = "Building Distance Transform...";
    const std::string buildSuffix = "s (CPU)";
    ASSERT_EQ(report[0].substr(0, buildPrefix.size()), buildPrefix);
    ASSERT_EQ(report[0].substr(report[0].size() - buildSuffix.size()), buildSuffix);
    const size_t buildNumberSize = report[0].size() - buildPrefix.size() - buildSuffix.size();
    EXPECT_TRUE(isNumber(report[0].substr(buildPrefix.size(), buildNumberSize))) << report[0];
    EXPECT_EQ(report[1], "Model ID: model.txt (200), Data ID: data.txt (200)");
    EXPECT_EQ(report[2], "Registering...");
    const size_t n = report.size();
    ASSERT_EQ(report[n - 9], "Optimal Rotation Matrix:");
    ASSERT_EQ(report[n - 5], "Optimal Translation Vector:");
    const std::string finishedPrefix = "Finished in ";
    ASSERT_EQ(report[n - 1].substr(0, finishedPrefix.size()), finishedPrefix);
    const std::string seconds = report[n - 1].substr(finishedPrefix.size());
    EXPECT_TRUE(isNumber(seconds)) << report[n - 1];
    const std::string consoleRotation = report[n - 8] + "\n" + report[n - 7] + "\n" + report[n - 6] + "\n";
    const std::string consoleTranslation = report[n - 4] + "\n" + report[n - 3] + "\n" + report[n - 2] + "\n";

    // Seven lines, nothing after the last line end.
    const std::string file = folder.read("output.txt");
    EXPECT_EQ(file, seconds + "\n" + consoleRotation + consoleTranslation);
    const std::vector<std::string> fileLines = lines(file);
    ASSERT_EQ(fileLines.size(), 7u);
    EXPECT_EQ(fileLines[0], seconds);
    for (int r = 0; r < 3; ++r) {
        const std::vector<double> row = fieldsOf(fileLines[1 + r], 3);
        ASSERT_EQ(row.size(), 3u);
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(row[c], r == c ? 1.0 : 0.0, 0.01) << "rotation " << r << "," << c;
        }
        const std::vector<double> translation = fieldsOf(fileLines[4 + r], 1);
        ASSERT_EQ(translation.size(), 1u);
        EXPECT_NEAR(translation[0], 0.0, 0.01);
    }
}

struct CountCase {
    const char* name;
    std::string count;
    std::string modelIdLine;
    std::string err;
};

// Test names in listings show the case name, not the bytes of the case.
void PrintTo(const CountCase& c, std::ostream* out) {
    *out << c.name;
}

class DataCountTest : public testing::TestWithParam<CountCase> {};

TEST_P(DataCountTest, UsesTheFirstPointsOfTheDataFile) {
    Folder folder;
    writeIdentityProblem(folder, 1000);
    const toolrun::Result result = run(folder, "model.txt data.txt " + GetParam().count);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("\n" + GetParam().modelIdLine + "\nRegistering...\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("(NdDownsampled)->(" + GetParam().count + ")\n"), std::string::npos);
    EXPECT_EQ(result.err, GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, DataCountTest,
    testing::Values(
        CountCase{"Zero", "0", "Model ID: model.txt (1000), Data ID: data.txt (1000)", ""},
        CountCase{"Negative", "-5", "Model ID: model.txt (1000), Data ID: data.txt (1000)", ""},
        CountCase{"Quarter", "250", "Model ID: model.txt (1000), Data ID: data.txt (250)", ""},
        CountCase{"MoreThanTheFileHolds", "2000", "Model ID: model.txt (1000), Data ID: data.txt (1000)",
                  "Warning: NdDownsampled 2000 is more than the 1000 points of data file 'data.txt'; using all "
                  "1000\n"}),
    [](const testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

struct FailureCase {
    const char* name;
    std::map<std::string, std::string> files;  // replaced or, when empty, removed
    Settings settings;                         // replaced keys; an empty value removes the key
    std::string arguments;
    int status;
    std::string lastLine;  // the last line on standard output
};

// Test names in listings show the case name, not the bytes of the case.
void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

class FailureTest : public testing::TestWithParam<FailureCase> {};

// Every early end prints one line, exits with its own status, starts no
// search and leaves an earlier result file alone.
TEST_P(FailureTest, EndsWithOneLineAndItsStatus) {
    const FailureCase& c = GetParam();
    Settings settings = fastSettings();
    for (const auto& entry : c.settings) {
        if (entry.second.empty()) {
            settings.erase(entry.first);
        } else {
            settings[entry.first] = entry.second;
        }
    }
    Folder folder;
    writeIdentityProblem(folder, 200, settings);
    for (const auto& file : c.files) {
        if (file.second.empty()) {
            std::filesystem::remove(folder.path(file.first));
        } else {
            folder.write(file.first, file.second);
        }
    }
    folder.write("output.txt", "an earlier result\n");

    const toolrun::Result result = run(folder, c.arguments);
    EXPECT_EQ(result.status, c.status);
    const std::vector<std::string> out = lines(result.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), c.lastLine);
    EXPECT_EQ(result.out.find("Building Distance Transform"), std::string::npos);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(folder.read("output.txt"), "an earlier result\n");
}

const std::string kCoincident = "3\n0.5 0.5 0.5\n0.5 0.5 0.5\n0.5 0.5 0.5\n";

INSTANTIATE_TEST_SUITE_P(
    Failures, FailureTest,
    testing::Values(
        FailureCase{"ModelMissingIsReportedBeforeData",
                    {{"model.txt", ""}, {"data.txt", ""}}, {}, "", 255, "Unable to open point file 'model.txt'"},
        FailureCase{"DataMissing", {{"data.txt", ""}}, {}, "", 255, "Unable to open point file 'data.txt'"},
        FailureCase{"ModelShorterThanAnnounced", {{"model.txt", "3\n1 2 3\n"}}, {}, "", 255,
                    "Invalid point file 'model.txt': it announces 3 points but holds only 1"},
        FailureCase{"DataWithoutPoints", {{"data.txt", "0\n"}}, {}, "", 255,
                    "Invalid point file 'data.txt': it holds no points"},
        FailureCase{"DataWithAWord", {{"data.txt", "2\n1 2 3\n4 five 6\n"}}, {}, "", 255,
                    "Invalid point file 'data.txt': coordinate y of point 2 is not a number"},
        FailureCase{"ModelPointsCoincide", {{"model.txt", kCoincident}}, {}, "", 255,
                    "Invalid point file 'model.txt': all points coincide, so the distance grid would have no extent"},
        FailureCase{"GridSizeMissing", {}, {{"distTransSize", ""}}, "", 254,
                    "Invalid setting distTransSize = 0 in 'config.txt': must be between 1 and 32767"},
        FailureCase{"GridTooLarge", {}, {{"distTransSize", "32767"}}, "", 254,
                    "Invalid setting distTransSize = 32767 in 'config.txt': a grid of 32767^3 cells needs "
                    "422173811539956 bytes, more memory than can be allocated"},
        FailureCase{"NegativeExpandFactor", {}, {{"distTransExpandFactor", "-1"}}, "", 254,
                    "Invalid setting distTransExpandFactor = -1 in 'config.txt': must be a finite number above 0"},
        FailureCase{"SettingsCheckedBeforePointFiles", {{"model.txt", ""}}, {{"distTransExpandFactor", ""}}, "", 254,
                    "Invalid setting distTransExpandFactor = 0 in 'config.txt': must be a finite number above 0"},
        FailureCase{"TrimKeepsNoInlier", {}, {{"trimFraction", "0.9999"}}, "", 254,
                    "Invalid setting trimFraction = 0.9999 in 'config.txt': keeps no inlier of the 200 data points"},
        // Of all 200 points one inlier would remain, of the 50 requested none.
        FailureCase{"TrimCountsTheRequestedPoints", {}, {{"trimFraction", "0.99"}}, "model.txt data.txt 50", 254,
                    "Invalid setting trimFraction = 0.99 in 'config.txt': keeps no inlier of the 50 data points"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(ToolRunTest, AResultFileThatCannotBeWrittenFailsTheRun) {
    Folder folder;
    writeIdentityProblem(folder, 200);
    // A folder that does not exist stops the opening; a full device lets the
    // file open and fails the writing.
    for (const std::string name : {"missing/out.txt", "/dev/full"}) {
        if (name == "/dev/full" && !std::filesystem::exists(name)) {
            continue;
        }
        const toolrun::Result result = run(folder, "model.txt data.txt 0 config.txt " + name);
        EXPECT_EQ(result.status, 253) << name;
        EXPECT_EQ(result.err, "Unable to open result file '" + name + "'\n");
        // The console report is complete before the file is written.
        EXPECT_NE(result.out.find("\nFinished in "), std::string::npos) << name;
    }
    EXPECT_FALSE(folder.exists("missing"));
}

}  // namespace
