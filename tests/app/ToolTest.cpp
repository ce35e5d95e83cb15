// End-to-end runs of the built tool: the console report and the result file,
// checked byte for byte where the text is fixed, and the pieces of the report
// one by one, each line of the search's progress included. The early ends of
// a run are in BadInputTest.cpp.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/Report.h"
#include "cloudreg/Version.h"
#include "cloudreg/Registration.h"
#include "config/Settings.h"
#include "tests/app/ToolRun.h"
#include "tools/SyntheticSurface.h"

namespace {

using cloudreg::Point3;
using toolrun::Folder;
using toolrun::lines;
using toolrun::pointFile;
using toolrun::run;

using Settings = std::map<std::string, std::string>;

// A small grid and a loose tolerance: with the data lying on the model the
// search stops at once, so each run takes a moment even under sanitizers.
Settings fastSettings() {
    return {{"MSEThresh", "0.01"},  {"rotMinX", "-3.1416"}, {"rotMinY", "-3.1416"},  {"rotMinZ", "-3.1416"},
            {"rotWidth", "6.2832"}, {"transMinX", "-0.5"},  {"transMinY", "-0.5"},   {"transMinZ", "-0.5"},
            {"transWidth", "1"},    {"trimFraction", "0"},  {"distTransSize", "32"}, {"distTransExpandFactor", "2"}};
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
void PrintTo(const ArgumentCase& c, std::ostream* out) { *out << c.name; }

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
    testing::Values(ArgumentCase{"NoArguments", "",
                                 inputBlock("model.txt", "data.txt", "0", "config.txt", "output.txt"), "config.txt"},
                    ArgumentCase{"TwoArguments", "m.txt d.txt",
                                 inputBlock("m.txt", "d.txt", "0", "config.txt", "output.txt"), "config.txt"},
                    ArgumentCase{"NegativeCount", "m.txt d.txt -5",
                                 inputBlock("m.txt", "d.txt", "-5", "config.txt", "output.txt"), "config.txt"},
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
void PrintTo(const CountCase& c, std::ostream* out) { *out << c.name; }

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

TEST(ToolRunTest, AResultFileThatCannotBeWrittenFailsTheRun) {
    Folder folder;
    writeIdentityProblem(folder, 200);
    // A folder that does not exist is found before the search, so that no
    // long run is lost; a full device lets the file open and fails the
    // writing, which only the end of the run can find.
    const toolrun::Result missing = run(folder, "model.txt data.txt 0 config.txt missing/out.txt");
    EXPECT_EQ(missing.status, 253);
    EXPECT_EQ(missing.err, "Unable to open result file 'missing/out.txt'\n");
    EXPECT_EQ(missing.out.find("Registering..."), std::string::npos);
    EXPECT_FALSE(folder.exists("missing"));
    if (std::filesystem::exists("/dev/full")) {
        const toolrun::Result full = run(folder, "model.txt data.txt 0 config.txt /dev/full");
        EXPECT_EQ(full.status, 253);
        EXPECT_EQ(full.err, "Unable to write result file '/dev/full'\n");
        // The console report is complete before the file is written.
        EXPECT_NE(full.out.find("\nFinished in "), std::string::npos);
    }
}

// The result replaces the file a link names, not the link, and keeps that
// file's permissions; nothing else is left in the folder.
TEST(ToolRunTest, AResultThroughALinkReplacesTheFileItNames) {
    Folder folder;
    writeIdentityProblem(folder, 200);
    folder.write("kept.txt", "an earlier result\n");
    std::filesystem::permissions(folder.path("kept.txt"), std::filesystem::perms(0640));
    std::filesystem::create_symlink("kept.txt", folder.path("link.txt"));
    const toolrun::Result result = run(folder, "model.txt data.txt 0 config.txt link.txt");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(std::filesystem::is_symlink(folder.path("link.txt")));
    EXPECT_EQ(lines(folder.read("kept.txt")).size(), 7u);
    EXPECT_EQ(std::filesystem::status(folder.path("kept.txt")).permissions(), std::filesystem::perms(0640));
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 5u);  // model, data, config, the file and the link
}

// A folder that takes no new files still lets an existing result be
// written over in place, as it always could. Root may create files in any
// folder, so there the case cannot arise.
TEST(ToolRunTest, AnExistingResultInAClosedFolderIsWrittenInPlace) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "root may create files in any folder";
    }
    Folder folder;
    writeIdentityProblem(folder, 200);
    std::filesystem::create_directory(folder.path("closed"));
    folder.write("closed/result.txt", "an earlier result\n");
    std::filesystem::permissions(folder.path("closed"), std::filesystem::perms(0555));
    const toolrun::Result result = run(folder, "model.txt data.txt 0 config.txt closed/result.txt");
    std::filesystem::permissions(folder.path("closed"), std::filesystem::perms(0755));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(lines(folder.read("closed/result.txt")).size(), 7u);
}

struct HelpCase {
    const char* name;
    std::string arguments;
    std::string firstLine;
};

void PrintTo(const HelpCase& c, std::ostream* out) { *out << c.name; }

class HelpTest : public testing::TestWithParam<HelpCase> {};

// As the one argument: the text on standard output, status 0, and nothing
// read or written in the folder.
TEST_P(HelpTest, PrintsAndEndsWithStatusZero) {
    Folder folder;
    const toolrun::Result result = run(folder, GetParam().arguments);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    ASSERT_FALSE(lines(result.out).empty());
    EXPECT_EQ(lines(result.out)[0], GetParam().firstLine);
    EXPECT_FALSE(folder.exists("output.txt"));
    if (GetParam().firstLine.rfind("Usage:", 0) == 0) {
        // The five arguments, their defaults, every exit status, the thread
        // setting and where to read more.
        for (const char* piece :
             {"MODEL", "DATA", "COUNT", "CONFIG", "RESULT", "model.txt", "data.txt", "config.txt", "output.txt",
              "\n  0 ", "\n  1 ", "\n  253 ", "\n  254 ", "\n  255 ", "CLOUDREG_THREADS", "README.md"}) {
            EXPECT_NE(result.out.find(piece), std::string::npos) << piece;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Options, HelpTest,
    testing::Values(HelpCase{"Help", "--help", "Usage: cloudreg [MODEL [DATA [COUNT [CONFIG [RESULT]]]]]"},
                    HelpCase{"ShortHelp", "-h", "Usage: cloudreg [MODEL [DATA [COUNT [CONFIG [RESULT]]]]]"},
                    HelpCase{"Version", "--version", "cloudreg " CLOUDREG_VERSION}),
    [](const testing::TestParamInfo<HelpCase>& info) { return std::string(info.param.name); });

// With other arguments it is a file name like any other.
TEST(HelpTest, IsAFileNameBesideOtherArguments) {
    Folder folder;
    writeIdentityProblem(folder, 200);
    const toolrun::Result result = run(folder, "--help data.txt 0 config.txt result.txt");
    EXPECT_EQ(result.status, 255);
    EXPECT_NE(result.out.find("\nUnable to open point file '--help'\n"), std::string::npos) << result.out;
}

// A pose whose values show the whole "%12.7f " field: signs, a value that
// rounds to zero, one that fills all twelve places.
cloudreg::Pose samplePose() {
    cloudreg::Pose pose;
    const double rotation[3][3] = {{0.25, -0.5, 1.0}, {0.0, 1e-8, -0.125}, {0.75, -0.0, -1.0}};
    const double translation[3] = {12.5, -0.0625, 1234.5678};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            pose.rotation[r][c] = rotation[r][c];
        }
        pose.translation[r] = translation[r];
    }
    return pose;
}

const std::string kSampleRotation =
    "   0.2500000   -0.5000000    1.0000000 \n"
    "   0.0000000    0.0000000   -0.1250000 \n"
    "   0.7500000   -0.0000000   -1.0000000 ";
const std::string kSampleTranslation = "  12.5000000 \n  -0.0625000 \n1234.5678000 ";

TEST(ReportTest, PoseRowsAreFixedWidthFieldsWithoutAFinalLineEnd) {
    std::ostringstream rotation;
    cloudreg::printRotation(rotation, samplePose());
    EXPECT_EQ(rotation.str(), kSampleRotation);
    std::ostringstream translation;
    cloudreg::printTranslation(translation, samplePose());
    EXPECT_EQ(translation.str(), kSampleTranslation);
}

cloudreg::RegistrationResult stoppedResult(cloudreg::StopReason reason) {
    cloudreg::RegistrationResult result;
    result.error = 0.75f;
    result.lowerBound = 0.5f;
    result.epsilon = 0.25f;
    result.stoppedBy = reason;
    return result;
}

struct ObserverCase {
    const char* name;
    std::function<void(cloudreg::SearchObserver&)> report;
    std::string out;
    std::string err;
};

void PrintTo(const ObserverCase& c, std::ostream* out) { *out << c.name; }

class ConsoleObserverTest : public testing::TestWithParam<ObserverCase> {};

// Each report of the search is the program's console line for it, to the
// byte: errors as the stream writes a float, times as it writes a double.
TEST_P(ConsoleObserverTest, PrintsTheProgramsLine) {
    std::ostringstream out;
    std::ostringstream err;
    cloudreg::ConsoleObserver console(out, err);
    GetParam().report(console);
    EXPECT_EQ(out.str(), GetParam().out);
    EXPECT_EQ(err.str(), GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(
    Reports, ConsoleObserverTest,
    testing::Values(
        ObserverCase{"InitialError", [](cloudreg::SearchObserver& o) { o.initialError(0.5f); }, "Error*: 0.5 (Init)\n",
                     ""},
        ObserverCase{"InitialErrorSmall", [](cloudreg::SearchObserver& o) { o.initialError(1e-5f); },
                     "Error*: 1e-05 (Init)\n", ""},
        ObserverCase{"FirstIcp", [](cloudreg::SearchObserver& o) { o.firstIcpImproved(0.25f, 1.5, samplePose()); },
                     "Error*: 0.25 (ICP 1.5s)\nICP-ONLY Rotation Matrix:\n" + kSampleRotation +
                         "\nICP-ONLY Translation Vector:\n" + kSampleTranslation + "\n",
                     ""},
        ObserverCase{"Centre", [](cloudreg::SearchObserver& o) { o.centreImproved(0.123456789f); },
                     "Error*: 0.123457\n", ""},
        // No blank before the parenthesis, unlike the first ICP's line.
        ObserverCase{"Icp", [](cloudreg::SearchObserver& o) { o.icpImproved(0.0625f, 0.03); },
                     "Error*: 0.0625(ICP 0.03s)\n", ""},
        ObserverCase{"Progress", [](cloudreg::SearchObserver& o) { o.progress(0.1234567f, 7); }, "LB=0.123457  L=7\n",
                     ""},
        ObserverCase{"ProgressLarge", [](cloudreg::SearchObserver& o) { o.progress(1234.5f, 12); },
                     "LB=1234.500000  L=12\n", ""},
        ObserverCase{"SvdNotConverged", [](cloudreg::SearchObserver& o) { o.svdNotConverged(); }, "",
                     "ERROR in SVD: No convergence in 30 iterations\n"},
        ObserverCase{"StoppedWithinTolerance",
                     [](cloudreg::SearchObserver& o) { o.stopped(stoppedResult(cloudreg::StopReason::ToleranceMet)); },
                     "Error*: 0.75, LB: 0.5, epsilon: 0.25\n", ""},
        ObserverCase{"StoppedWithTheQueueEmpty",
                     [](cloudreg::SearchObserver& o) {
                         o.stopped(stoppedResult(cloudreg::StopReason::AllCubesRuledOut));
                     },
                     "Rotation Queue Empty\nError*: 0.75, LB: 0.5\n", ""}),
    [](const testing::TestParamInfo<ObserverCase>& info) { return std::string(info.param.name); });

std::string configBlockOf(const std::string& content) {
    Folder folder;
    folder.write("config.txt", content);
    std::ostringstream out;
    cloudreg::printConfigBlock(out, cloudreg::loadSettings(folder.path("config.txt")).entries);
    return out.str();
}

// Every entry as written, in key order, a key nothing reads included; the
// twelve settings listed even when the file lacks them.
TEST(ReportTest, ConfigBlockListsTheEntriesAndTheSettingsAsked) {
    EXPECT_EQ(configBlockOf("MSEThresh = 0.001\nrotMinX -3.1416\nrotMinY -3.1416\nrotMinZ -3.1416\nrotWidth 6.2832\n"
                            "transMinX -0.5\ntransMinY -0.25\ntransMinZ -0.125\ntransWidth 1.0\ntrimFraction 0.1\n"
                            "distTransSize 300\ndistTransExpandFactor 2.0\nextraKey kept\n"),
              "CONFIG:\n(MSEThresh)->(0.001)\n(distTransExpandFactor)->(2.0)\n(distTransSize)->(300)\n"
              "(extraKey)->(kept)\n(rotMinX)->(-3.1416)\n(rotMinY)->(-3.1416)\n(rotMinZ)->(-3.1416)\n"
              "(rotWidth)->(6.2832)\n(transMinX)->(-0.5)\n(transMinY)->(-0.25)\n(transMinZ)->(-0.125)\n"
              "(transWidth)->(1.0)\n(trimFraction)->(0.1)\n\n");
    EXPECT_EQ(configBlockOf(""),
              "CONFIG:\n(MSEThresh)->()\n(distTransExpandFactor)->()\n(distTransSize)->()\n(rotMinX)->()\n"
              "(rotMinY)->()\n(rotMinZ)->()\n(rotWidth)->()\n(transMinX)->()\n(transMinY)->()\n(transMinZ)->()\n"
              "(transWidth)->()\n(trimFraction)->()\n\n");
}

}  // namespace
