// Bad input through the built tool: point files, configuration files and
// command lines that are broken in the ways real files get broken, every
// setting or cloud the tool refuses before it builds the grid, and the
// unusual but valid inputs that must still run. A rejected run prints one
// line after the block it stopped in, exits with its own status, starts no
// grid, leaves no result file behind and leaves an earlier one byte for byte
// as it was. Under the sanitizer build nothing may be reported either.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/app/ToolRun.h"
#include "tools/SyntheticSurface.h"

namespace {

using cloudreg::Point3;
using toolrun::Folder;
using toolrun::pointFile;
using toolrun::run;

using Files = std::map<std::string, std::string>;

const char* const kArguments = "model.txt data.txt 0 config.txt result.txt";

// A tiny problem whose answer is the identity and a small grid with a loose
// tolerance, so that a valid run ends at its first cubes.
const std::vector<std::pair<std::string, std::string>> kSettings = {
    {"MSEThresh", "0.01"},  {"rotMinX", "-3.1416"},  {"rotMinY", "-3.1416"},      {"rotMinZ", "-3.1416"},
    {"rotWidth", "6.2832"}, {"transMinX", "-0.5"},   {"transMinY", "-0.5"},       {"transMinZ", "-0.5"},
    {"transWidth", "1"},    {"trimFraction", "0"},   {"distTransSize", "32"},     {"distTransExpandFactor", "2"}};

// The settings above as "key = value" lines, without the `dropped` keys, then
// `extra` as written.
std::string configWith(const std::string& extra, const std::vector<std::string>& dropped = {}) {
    std::string text;
    for (const auto& setting : kSettings) {
        bool keep = true;
        for (const std::string& key : dropped) keep = keep && key != setting.first;
        if (keep) text += setting.first + " = " + setting.second + "\n";
    }
    return text + extra;
}

Files problemFiles() {
    std::vector<Point3> model = synthetic::sampleSurface(150, 31);
    std::vector<Point3> data = model;
    synthetic::addNoise(data, 0.001, 32);
    return {{"model.txt", pointFile(model)}, {"data.txt", pointFile(data)}, {"config.txt", configWith("")}};
}

std::string withCrLf(const std::string& text) {
    std::string converted;
    for (char c : text) {
        if (c == '\n') converted += '\r';
        converted += c;
    }
    return converted;
}

// Every byte value once, in order: NUL first, tabs, line ends and delimiters
// among them, the high half last.
std::string everyByte() {
    std::string bytes;
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
    return bytes;
}

const std::string kMegabyte(1 << 20, 'x');

// The sanitizers report on standard error; the tool itself must not have
// anything of theirs to say.
void expectNoSanitizerReport(const std::string& err) {
    for (const char* mark : {"runtime error", "AddressSanitizer", "LeakSanitizer"}) {
        EXPECT_EQ(err.find(mark), std::string::npos) << mark << " in:\n" << err.substr(0, 2000);
    }
}

struct RejectedCase {
    const char* name;
    std::function<void(Files&)> edit;  // applied to the files of the problem
    std::string arguments;
    std::string resultName;
    int status;
    std::string message;  // the one line on standard output that ends the run
};

// Test names in listings show the case name, not the bytes of the case.
void PrintTo(const RejectedCase& c, std::ostream* out) {
    *out << c.name;
}

void writeFiles(const Folder& folder, const std::function<void(Files&)>& edit) {
    Files files = problemFiles();
    edit(files);
    for (const auto& file : files) folder.write(file.first, file.second);
}

class RejectedInputTest : public testing::TestWithParam<RejectedCase> {};

TEST_P(RejectedInputTest, EndsWithOneLineItsStatusAndNoResult) {
    const RejectedCase& c = GetParam();
    Folder folder;
    writeFiles(folder, c.edit);

    // Once with no result file, which must not appear, and once over an
    // earlier one, which must stay as it was.
    const std::string earlier = "an earlier result\n0.5\n";
    for (const bool hasEarlier : {false, true}) {
        SCOPED_TRACE(hasEarlier ? "over an earlier result file" : "without a result file");
        if (hasEarlier) folder.write(c.resultName, earlier);
        const toolrun::Result result = run(folder, c.arguments);
        EXPECT_EQ(result.status, c.status);
        // The message is the single line after the blank line that closes the
        // INPUT or CONFIG block.
        const std::string ending = "\n\n" + c.message + "\n";
        ASSERT_GE(result.out.size(), ending.size()) << result.out;
        EXPECT_EQ(result.out.substr(result.out.size() - ending.size()), ending)
            << "last 300 bytes: " << result.out.substr(result.out.size() - std::min<size_t>(300, result.out.size()));
        EXPECT_EQ(result.out.find("Building Distance Transform"), std::string::npos);
        EXPECT_EQ(result.err, "");
        expectNoSanitizerReport(result.err);
        if (hasEarlier) {
            EXPECT_EQ(folder.read(c.resultName), earlier);
        } else {
            EXPECT_FALSE(folder.exists(c.resultName));
        }
    }
}

RejectedCase pointCase(const char* name, const std::string& file, const std::string& content,
                       const std::string& problem) {
    return RejectedCase{name, [file, content](Files& f) { f[file] = content; }, kArguments, "result.txt", 255,
                        "Invalid point file '" + file + "': " + problem};
}

RejectedCase settingCase(const char* name, const std::string& config, const std::string& message,
                         const std::string& arguments = kArguments) {
    return RejectedCase{name, [config](Files& f) { f["config.txt"] = config; }, arguments, "result.txt", 254,
                        "Invalid setting " + message};
}

const std::string kCoincident = "3\n0.5 0.5 0.5\n0.5 0.5 0.5\n0.5 0.5 0.5\n";

INSTANTIATE_TEST_SUITE_P(
    PointFiles, RejectedInputTest,
    testing::Values(
        pointCase("ModelEmpty", "model.txt", " \n", "the point count is missing or not a number"),
        pointCase("CountWithAWordBeforeIt", "model.txt", "points: 2\n0 0 0\n1 1 1\n",
                  "the point count is missing or not a number"),
        pointCase("DataCutAfterTwoOfThreePoints", "data.txt", "3\n0.1 0.2 0.3\n0.4 0.5 0.6\n0.7 0.8",
                  "it announces 3 points but holds only 2"),
        pointCase("DataCutInsideAnExponent", "data.txt", "2\n0.1 0.2 0.3\n0.4 0.5 1.5e",
                  "coordinate z of point 2 is not a number"),
        pointCase("DecimalComma", "data.txt", "1\n0,5 0,25 0\n", "coordinate x of point 1 is not a number"),
        pointCase("NegativeCount", "data.txt", "-3\n0 0 0\n1 1 1\n2 2 2\n", "negative point count -3"),
        pointCase("NotANumberCoordinate", "model.txt", "2\n0 0 0\nnan 1 1\n",
                  "coordinate x of point 2 is not a number"),
        pointCase("InfiniteCoordinate", "data.txt", "1\n0 -inf 0\n", "coordinate y of point 1 is not a number"),
        pointCase("CoordinateBeyondFloat", "data.txt", "2\n0 0 0\n1 1 3.5e38\n",
                  "coordinate z of point 2 is not finite (beyond the range of a float)"),
        pointCase("ModelBinaryGarbage", "model.txt", everyByte(), "the point count is missing or not a number"),
        pointCase("DataBinaryAfterTheCount", "data.txt", "2\n" + everyByte(),
                  "coordinate x of point 1 is not a number"),
        // Memory follows the points actually read, not the count announced.
        pointCase("EnormousCount", "data.txt", "2147483647\n0.1 0.2 0.3\n",
                  "it announces 2147483647 points but holds only 1"),
        pointCase("CountBeyond32Bits", "model.txt", "4294967298\n0 0 0\n1 1 1\n",
                  "the point count is too large for a 32-bit count"),
        pointCase("DataWithoutPoints", "data.txt", "0\n", "it holds no points"),
        // Read without fault, but refused by the engine's check of the model.
        pointCase("ModelPointsCoincide", "model.txt", kCoincident,
                  "all points coincide, so the distance grid would have no extent"),
        RejectedCase{"DataMissing", [](Files& f) { f.erase("data.txt"); }, kArguments, "result.txt", 255,
                     "Unable to open point file 'data.txt'"},
        // All default names, neither point file there: the model is named.
        RejectedCase{"ModelMissingIsReportedBeforeData",
                     [](Files& f) {
                         f.erase("model.txt");
                         f.erase("data.txt");
                     },
                     "", "output.txt", 255, "Unable to open point file 'model.txt'"},
        RejectedCase{"FolderAsModel", [](Files&) {}, ". data.txt 0 config.txt result.txt", "result.txt", 255,
                     "Unable to open point file '.'"}),
    [](const testing::TestParamInfo<RejectedCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    ConfigFiles, RejectedInputTest,
    testing::Values(
        settingCase("EmptyFile", "", "distTransSize = 0 in 'config.txt': must be between 1 and 32767"),
        settingCase("GridSizeNegative", configWith("distTransSize = -5\n", {"distTransSize"}),
                    "distTransSize = -5 in 'config.txt': must be between 1 and 32767"),
        settingCase("GridSizeOneTooMany", configWith("distTransSize = 32768\n", {"distTransSize"}),
                    "distTransSize = 32768 in 'config.txt': must be between 1 and 32767"),
        // 2^32 + 32 must not wrap round to a plausible 32.
        settingCase("GridSizeBeyond32Bits", configWith("distTransSize = 4294967328\n", {"distTransSize"}),
                    "distTransSize = 2147483647 in 'config.txt': must be between 1 and 32767"),
        settingCase("GridSizeAMegabyteOfDigits",
                    configWith("distTransSize = 3" + std::string(1 << 20, '0') + "\n", {"distTransSize"}),
                    "distTransSize = 2147483647 in 'config.txt': must be between 1 and 32767"),
        settingCase("ExpandFactorNotANumber", configWith("distTransExpandFactor = nan\n", {"distTransExpandFactor"}),
                    "distTransExpandFactor = nan in 'config.txt': must be a finite number above 0"),
        settingCase("ExpandFactorInfinite", configWith("distTransExpandFactor = 1e400\n", {"distTransExpandFactor"}),
                    "distTransExpandFactor = inf in 'config.txt': must be a finite number above 0"),
        settingCase("ToleranceMissing", configWith("", {"MSEThresh"}),
                    "MSEThresh = 0 in 'config.txt': must be a finite number above 0"),
        settingCase("ToleranceNegative", configWith("MSEThresh = -0.01\n", {"MSEThresh"}),
                    "MSEThresh = -0.01 in 'config.txt': must be a finite number above 0"),
        // A tab is no delimiter, and a trailing comment makes four words:
        // either line is dropped, and the tolerance with it.
        settingCase("TabBetweenKeyAndValue", configWith("MSEThresh\t0.01\n", {"MSEThresh"}),
                    "MSEThresh = 0 in 'config.txt': must be a finite number above 0"),
        settingCase("TrailingComment", configWith("MSEThresh = 0.01 # loose\n", {"MSEThresh"}),
                    "MSEThresh = 0 in 'config.txt': must be a finite number above 0"),
        settingCase("RotationWidthNegative", configWith("rotWidth = -1\n", {"rotWidth"}),
                    "rotWidth = -1 in 'config.txt': must be a finite number, 0 or above"),
        settingCase("TranslationCornerBeyondFloat", configWith("transMinY = -1e39\n", {"transMinY"}),
                    "transMinY = -inf in 'config.txt': must be a finite number"),
        // Old Mac line ends: one long line of many words, so no entry at all.
        settingCase("CarriageReturnsOnly",
                    [] {
                        std::string text = configWith("");
                        for (char& c : text) {
                            if (c == '\n') c = '\r';
                        }
                        return text;
                    }(),
                    "distTransSize = 0 in 'config.txt': must be between 1 and 32767"),
        settingCase("BinaryGarbage", everyByte(), "distTransSize = 0 in 'config.txt': must be between 1 and 32767"),
        // Refused against the memory this process may use, before any other work.
        settingCase("GridTooLarge", configWith("distTransSize = 32767\n", {"distTransSize"}),
                    "distTransSize = 32767 in 'config.txt': a grid of 32767^3 cells needs 422173811539956 bytes, "
                    "more memory than this process may use (the memory available and any container limit)"),
        RejectedCase{"SettingsCheckedBeforePointFiles",
                     [](Files& f) {
                         f.erase("model.txt");
                         f["config.txt"] = configWith("", {"distTransExpandFactor"});
                     },
                     kArguments, "result.txt", 254,
                     "Invalid setting distTransExpandFactor = 0 in 'config.txt': must be a finite number above 0"},
        // Found after the point files are read, still before the grid is built.
        settingCase("TrimKeepsNoInlier", configWith("trimFraction = 0.9999\n", {"trimFraction"}),
                    "trimFraction = 0.9999 in 'config.txt': keeps no inlier of the 150 data points"),
        // Of all 150 points one inlier would remain, of the 50 requested none.
        settingCase("TrimCountsTheRequestedPoints", configWith("trimFraction = 0.99\n", {"trimFraction"}),
                    "trimFraction = 0.99 in 'config.txt': keeps no inlier of the 50 data points",
                    "model.txt data.txt 50 config.txt result.txt"),
        RejectedCase{"FolderAsConfig", [](Files&) {}, "model.txt data.txt 0 . result.txt", "result.txt", 254,
                     "Unable to open config file '.'"}),
    [](const testing::TestParamInfo<RejectedCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    CommandLines, RejectedInputTest,
    testing::Values(
        // Only the model is named; the data, configuration and result files
        // take their default names.
        RejectedCase{"OnlyAMissingModelNamed", [](Files&) {}, "absent.txt", "output.txt", 255,
                     "Unable to open point file 'absent.txt'"},
        RejectedCase{"EmptyModelName", [](Files&) {}, "'' data.txt 0 config.txt result.txt", "result.txt", 255,
                     "Unable to open point file ''"}),
    [](const testing::TestParamInfo<RejectedCase>& info) { return std::string(info.param.name); });

struct AcceptedCase {
    const char* name;
    std::function<void(Files&)> edit;
    std::string arguments;
    std::string resultName;
    std::vector<std::string> configLines;  // lines the CONFIG block must hold
};

void PrintTo(const AcceptedCase& c, std::ostream* out) {
    *out << c.name;
}

class AcceptedInputTest : public testing::TestWithParam<AcceptedCase> {};

bool holdsLine(const std::string& text, const std::string& line) {
    return text.find("\n" + line + "\n") != std::string::npos;
}

TEST_P(AcceptedInputTest, RunsToTheEndAndReplacesTheResult) {
    const AcceptedCase& c = GetParam();
    Folder folder;
    writeFiles(folder, c.edit);
    folder.write(c.resultName, "an earlier result\n");

    const toolrun::Result result = run(folder, c.arguments);
    ASSERT_EQ(result.status, 0) << result.out.substr(0, 3000) << result.err;
    EXPECT_EQ(result.err, "");
    expectNoSanitizerReport(result.err);
    for (const std::string& line : c.configLines) {
        EXPECT_TRUE(holdsLine(result.out, line)) << line.substr(0, 200);
    }
    EXPECT_TRUE(holdsLine(result.out, "Model ID: model.txt (150), Data ID: data.txt (150)"));
    const std::vector<std::string> written = toolrun::lines(folder.read(c.resultName));
    ASSERT_EQ(written.size(), 7u);
    EXPECT_NE(written[0], "an earlier result");
}

const std::vector<std::string> kUsualLines = {"(MSEThresh)->(0.01)", "(distTransSize)->(32)", "(rotWidth)->(6.2832)",
                                              "(transWidth)->(1)"};

INSTANTIATE_TEST_SUITE_P(
    Files, AcceptedInputTest,
    testing::Values(
        AcceptedCase{"CrLfInEveryFile",
                     [](Files& f) {
                         for (auto& file : f) file.second = withCrLf(file.second);
                     },
                     kArguments, "result.txt", kUsualLines},
        AcceptedCase{"PointFilesWithTabsAndOneLine",
                     [](Files& f) {
                         std::string& model = f["model.txt"];
                         for (char& c : model) {
                             if (c == ' ') c = '\t';
                         }
                         std::string& data = f["data.txt"];
                         for (char& c : data) {
                             if (c == '\n') c = ' ';
                         }
                     },
                     kArguments, "result.txt", kUsualLines},
        // A tab inside an entry keeps its line from being one; here it only
        // loses the trim fraction, which then reads as 0.
        AcceptedCase{"TabLosesOnlyItsOwnLine",
                     [](Files& f) { f["config.txt"] = configWith("trimFraction\t0.5\n", {"trimFraction"}); },
                     kArguments, "result.txt", {"(trimFraction)->()", "(MSEThresh)->(0.01)"}},
        AcceptedCase{"CommentsAndCommentedOutSettings",
                     [](Files& f) {
                         f["config.txt"] =
                             "# loose tolerance for a quick run\n" + configWith("#MSEThresh = 5\n#distTransSize = 300\n");
                     },
                     kArguments, "result.txt", kUsualLines},
        AcceptedCase{"LaterDuplicateWins",
                     [](Files& f) {
                         f["config.txt"] = "MSEThresh = 5\ndistTransSize = 500\n" + configWith("transWidth = 1\n");
                     },
                     kArguments, "result.txt", kUsualLines},
        AcceptedCase{"OddDelimiters",
                     [](Files& f) {
                         f["config.txt"] = configWith("=MSEThresh=0.01;\nrotWidth;;;6.2832\n  transWidth = = 1 ;\n",
                                                      {"MSEThresh", "rotWidth", "transWidth"});
                     },
                     kArguments, "result.txt", kUsualLines},
        // A megabyte-long comment, and a megabyte-long value of a key nothing
        // reads, listed as written; the file's last line has no line end.
        AcceptedCase{"MegabyteLines",
                     [](Files& f) { f["config.txt"] = "#" + kMegabyte + "\n" + configWith("note " + kMegabyte); },
                     kArguments, "result.txt", {"(note)->(" + kMegabyte + ")", "(MSEThresh)->(0.01)"}}),
    [](const testing::TestParamInfo<AcceptedCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    CommandLines, AcceptedInputTest,
    testing::Values(
        AcceptedCase{"TwoArgumentsTakeTheDefaults", [](Files&) {}, "model.txt data.txt", "output.txt", kUsualLines},
        AcceptedCase{"ArgumentsAfterTheFifthIgnored", [](Files&) {}, std::string(kArguments) + " extra 7 more",
                     "result.txt", kUsualLines}),
    [](const testing::TestParamInfo<AcceptedCase>& info) { return std::string(info.param.name); });

}  // namespace
