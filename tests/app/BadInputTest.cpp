// Bad input through the built tool: point files, configuration files and
// command lines that are broken in the ways real files get broken, every
// setting, cloud or result path the tool refuses before it builds the grid,
// the result files it cannot write at the end, and the unusual but valid
// inputs that must still run. A rejected run prints one line (on standard
// output after the block it stopped in, or on standard error for a result
// file), and before it the warnings it owes on standard error and nothing
// else there; it exits with its own status, starts no grid unless the fault
// is found at the end, leaves no result file behind, no file of its own in
// the folder, and an earlier one byte for byte as it was. Under the sanitizer
// build nothing may be reported either.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
    {"MSEThresh", "0.01"},  {"rotMinX", "-3.1416"}, {"rotMinY", "-3.1416"},  {"rotMinZ", "-3.1416"},
    {"rotWidth", "6.2832"}, {"transMinX", "-0.5"},  {"transMinY", "-0.5"},   {"transMinZ", "-0.5"},
    {"transWidth", "1"},    {"trimFraction", "0"},  {"distTransSize", "32"}, {"distTransExpandFactor", "2"}};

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

// Where the line that ends a rejected run goes, and when it comes.
enum class Ending {
    OnStandardOutput,        // after the INPUT or CONFIG block, before any work
    OnStandardErrorEarly,    // a result path refused after the INPUT or CONFIG block, before any work
    OnStandardErrorAtTheEnd  // a result that could not be written after the whole run
};

struct RejectedCase {
    const char* name;
    std::function<void(Files&)> edit;  // applied to the files of the problem
    std::string arguments;
    std::string resultName;  // empty when no file can be there at all
    int status;
    std::string message;        // the one line that ends the run
    std::string warnings = "";  // standard error before that line
    Ending ending = Ending::OnStandardOutput;
    bool underFileSizeLimit = false;  // run with a file-size limit of 0, as on a full disk
};

// The warnings of a configuration file without the given settings, in the
// order the tool reads them.
std::string missingKeys(const std::vector<std::string>& keys) {
    const char* const order[] = {"MSEThresh",  "rotMinX",      "rotMinY",       "rotMinZ",
                                 "rotWidth",   "transMinX",    "transMinY",     "transMinZ",
                                 "transWidth", "trimFraction", "distTransSize", "distTransExpandFactor"};
    std::string text;
    for (const char* key : order) {
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
            text += std::string("Warning: config file 'config.txt' has no key ") + key + "; it is taken as 0\n";
        }
    }
    return text;
}

std::string everyKeyMissing() {
    return missingKeys({"MSEThresh", "rotMinX", "rotMinY", "rotMinZ", "rotWidth", "transMinX", "transMinY", "transMinZ",
                        "transWidth", "trimFraction", "distTransSize", "distTransExpandFactor"});
}

std::string skippedLine(int line, const std::string& why) {
    return "Warning: config file 'config.txt' line " + std::to_string(line) + " skipped: " + why + "\n";
}

const char* const kTabSkipped = "a tab does not separate a key from its value (use a blank or '=')";
const char* const kCommentSkipped = "it holds 4 words, not a key and a value (a comment must start its line with '#')";

// A run with a file-size limit of 0: writing any byte to a regular file
// fails, as on a full disk. Standard output goes to /dev/null, which no such
// limit touches, and standard error through a pipe to a process outside the
// limit, followed by the exit status.
toolrun::Result runUnderFileSizeLimit(const Folder& folder, const std::string& arguments) {
    const std::string command = "cd '" + folder.path() + "' && (ulimit -f 0; ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:" +
                                "allocator_may_return_null=1\" '" + CLOUDREG_BINARY + "' " + arguments +
                                " 2>&1 >/dev/null; echo \"exit $?\") | cat > .limited";
    toolrun::Result result;
    if (std::system(command.c_str()) != 0) {
        return result;
    }
    std::string err = folder.read(".limited");
    std::filesystem::remove(folder.path(".limited"));
    const size_t last = err.rfind("exit ");
    if (last == std::string::npos) {
        return result;
    }
    result.status = std::atoi(err.c_str() + last + 5);
    result.err = err.substr(0, last);
    result.out = "(not kept)\nFinished in (not kept)\n";
    return result;
}

// The names in the folder the tool may have left: anything but the files
// of the problem and the result.
std::vector<std::string> strayFiles(const Folder& folder, const RejectedCase& c) {
    std::vector<std::string> stray;
    const Files problem = problemFiles();
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        const std::string name = entry.path().filename().string();
        if (problem.count(name) == 0 && name != c.resultName) stray.push_back(name);
    }
    return stray;
}

// Test names in listings show the case name, not the bytes of the case.
void PrintTo(const RejectedCase& c, std::ostream* out) { *out << c.name; }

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
    // earlier one, which must stay as it was. A result path that names an
    // input has that input there already, which must stay as it was too.
    const std::string earlier = "an earlier result\n0.5\n";
    for (const bool hasEarlier : {false, true}) {
        SCOPED_TRACE(hasEarlier ? "over an earlier result file" : "without a result file");
        if (c.resultName.empty() && hasEarlier) continue;
        if (hasEarlier) folder.write(c.resultName, earlier);
        const bool existed = !c.resultName.empty() && folder.exists(c.resultName);
        const std::string before = existed ? folder.read(c.resultName) : "";

        const toolrun::Result result = c.underFileSizeLimit ? runUnderFileSizeLimit(folder, c.arguments)
                                                            : run(folder, c.arguments);
        EXPECT_EQ(result.status, c.status);
        if (c.ending == Ending::OnStandardOutput) {
            // The single line after the blank line that closes the INPUT or
            // CONFIG block.
            const std::string ending = "\n\n" + c.message + "\n";
            ASSERT_GE(result.out.size(), ending.size()) << result.out;
            EXPECT_EQ(result.out.substr(result.out.size() - ending.size()), ending)
                << "last 300 bytes: "
                << result.out.substr(result.out.size() - std::min<size_t>(300, result.out.size()));
            EXPECT_EQ(result.err, c.warnings);
        } else {
            EXPECT_EQ(result.err, c.warnings + c.message + "\n");
        }
        if (c.ending == Ending::OnStandardErrorEarly) {
            // Nothing after the INPUT or CONFIG block.
            ASSERT_GE(result.out.size(), 2u);
            EXPECT_EQ(result.out.substr(result.out.size() - 2), "\n\n");
        }
        if (c.ending == Ending::OnStandardErrorAtTheEnd) {
            EXPECT_NE(result.out.find("\nFinished in "), std::string::npos) << result.out;
        } else {
            EXPECT_EQ(result.out.find("Building Distance Transform"), std::string::npos);
        }
        expectNoSanitizerReport(result.err);
        if (existed) {
            EXPECT_EQ(folder.read(c.resultName), before);
        } else if (!c.resultName.empty()) {
            EXPECT_FALSE(folder.exists(c.resultName));
        }
        EXPECT_EQ(strayFiles(folder, c), std::vector<std::string>());
    }
}

RejectedCase pointCase(const char* name, const std::string& file, const std::string& content,
                       const std::string& problem) {
    return RejectedCase{name, [file, content](Files& f) { f[file] = content; }, kArguments, "result.txt",
                        255,  "Invalid point file '" + file + "': " + problem};
}

RejectedCase settingCase(const char* name, const std::string& config, const std::string& message,
                         const std::string& arguments = kArguments, const std::string& warnings = "") {
    return RejectedCase{name,      [config](Files& f) { f["config.txt"] = config; },
                        arguments, "result.txt",
                        254,       "Invalid setting " + message,
                        warnings};
}

RejectedCase resultCase(const char* name, const std::string& resultName, const std::string& arguments,
                        const std::string& message, Ending ending = Ending::OnStandardErrorEarly) {
    return RejectedCase{name, [](Files&) {}, arguments, resultName, 253, message, "", ending};
}

// The problem's model and data with one point replaced.
std::string modelWithAStrayPoint() {
    std::vector<Point3> model = synthetic::sampleSurface(150, 31);
    model.back() = Point3{1000.0f, 1000.0f, 1000.0f};
    return pointFile(model);
}

std::string dataWithAFarPoint(float at) {
    std::vector<Point3> data = synthetic::sampleSurface(150, 31);
    synthetic::addNoise(data, 0.001, 32);
    data[7] = Point3{at, at, at};
    return pointFile(data);
}

// The data as "x y z" lines without the count line, as "x,y,z" lines, and
// with a fourth value on every line.
std::string dataLines(const char* separator, const char* fourth, bool withCount) {
    std::vector<Point3> data = synthetic::sampleSurface(150, 31);
    std::string text = withCount ? "150\n" : "";
    char line[128];
    for (const Point3& p : data) {
        std::snprintf(line, sizeof line, "%.9g%s%.9g%s%.9g%s\n", static_cast<double>(p.x), separator,
                      static_cast<double>(p.y), separator, static_cast<double>(p.z), fourth);
        text += line;
    }
    return text;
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
        // A device or a pipe may never end: /dev/zero is one endless line.
        RejectedCase{"DeviceAsModel", [](Files&) {}, "/dev/zero data.txt 0 config.txt result.txt", "result.txt", 255,
                     "Unable to open point file '/dev/zero': it is not a regular file"},
        RejectedCase{"FolderAsModel", [](Files&) {}, ". data.txt 0 config.txt result.txt", "result.txt", 255,
                     "Unable to open point file '.'"},
        // Numbers misread without complaint until now.
        pointCase("CountWithAPoint", "data.txt", "150.0\n" + dataLines(" ", "", false),
                  "the point count 150.0 is not a whole number"),
        pointCase("WithoutACountLine", "model.txt", dataLines(" ", "", false),
                  "the first line must be the number of points; this file starts with a line of 3 numbers"),
        pointCase("CommaSeparatedWithoutACountLine", "data.txt", dataLines(",", "", false),
                  "the first line must be the number of points; this file starts with a line of 3 comma-separated "
                  "numbers"),
        pointCase("IntensityOnEveryLine", "data.txt", dataLines(" ", " 0.5", true),
                  "its lines hold 4 values each, where a point is one line of x y z (3 values)"),
        pointCase("TwoNumbersRunTogether", "data.txt", "2\n0.1.2 0 0\n1 1 1\n",
                  "coordinate x of point 1 is not a number"),
        // Its squared length overflows single precision: no bound would
        // prune and the search would never end.
        pointCase("DataPointBeyondTheLimit", "data.txt", dataWithAFarPoint(1e20f),
                  "point 8 has a coordinate beyond 1e12 in magnitude, where squared distances summed in single "
                  "precision could overflow"),
        // Within the limit, but so far from the rest that the error of any
        // pose is too large for single precision to resolve the tolerance.
        pointCase("DataPointFarFromTheRest", "data.txt", dataWithAFarPoint(1e6f),
                  "its points span 1e+06 where the model spans at most 2.34549, so every pose leaves an error of at "
                  "least 2.49999e+11, beyond 2^23 times the stop tolerance 1.5 (MSEThresh times 150 points) that "
                  "single precision must resolve: point 8 at (1e+06, 1e+06, 1e+06) lies far from the rest"),
        // The grid spans the stray point, and the other 149 share one cell.
        pointCase("ModelPointFarFromTheRest", "model.txt", modelWithAStrayPoint(),
                  "its points fall into only 2 cells of the 32^3 grid, too coarse to tell them apart: point 150 at "
                  "(1000, 1000, 1000) lies far from the rest")),
    [](const testing::TestParamInfo<RejectedCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    ConfigFiles, RejectedInputTest,
    testing::Values(
        settingCase("EmptyFile", "", "distTransSize = 0 in 'config.txt': must be between 1 and 32767", kArguments,
                    everyKeyMissing()),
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
                    "MSEThresh = 0 in 'config.txt': must be a finite number above 0", kArguments,
                    missingKeys({"MSEThresh"})),
        settingCase("ToleranceNegative", configWith("MSEThresh = -0.01\n", {"MSEThresh"}),
                    "MSEThresh = -0.01 in 'config.txt': must be a finite number above 0"),
        // A tab is no delimiter, and a trailing comment makes four words:
        // either line is dropped, and the tolerance with it.
        settingCase("TabBetweenKeyAndValue", configWith("MSEThresh\t0.01\n", {"MSEThresh"}),
                    "MSEThresh = 0 in 'config.txt': must be a finite number above 0", kArguments,
                    skippedLine(12, kTabSkipped) + missingKeys({"MSEThresh"})),
        settingCase("TrailingComment", configWith("MSEThresh = 0.01 # loose\n", {"MSEThresh"}),
                    "MSEThresh = 0 in 'config.txt': must be a finite number above 0", kArguments,
                    skippedLine(12, kCommentSkipped) + missingKeys({"MSEThresh"})),
        // 1e-45, the smallest float, acts as the refused 0.
        settingCase("ToleranceTheSmallestFloat", configWith("MSEThresh = 1e-45\n", {"MSEThresh"}),
                    "MSEThresh = 1.4013e-45 in 'config.txt': must be at least 1e-15: a smaller tolerance is finer "
                    "than single-precision error sums resolve, so the search could never meet it"),
        settingCase("RotationWidthHuge", configWith("rotWidth = 1e30\n", {"rotWidth"}),
                    "rotWidth = 1e+30 in 'config.txt': must be at most 25.132741 (8 pi); every rotation is an "
                    "angle-axis vector of length at most pi"),
        settingCase("RotationCornerFarOut", configWith("rotMinX = -100\n", {"rotMinX"}),
                    "rotMinX = -100 in 'config.txt': must be between -12.566371 and 12.566371 (4 pi); every "
                    "rotation is an angle-axis vector of length at most pi"),
        settingCase("TranslationWidthHuge", configWith("transWidth = 1e30\n", {"transWidth"}),
                    "transWidth = 1e+30 in 'config.txt': must be at most 1e12; beyond it squared distances summed "
                    "in single precision could overflow"),
        settingCase("TranslationCornerHuge", configWith("transMinZ = -3e15\n", {"transMinZ"}),
                    "transMinZ = -3e+15 in 'config.txt': must be between -1e12 and 1e12; beyond it squared "
                    "distances summed in single precision could overflow"),
        // The grid's cells so coarse that the whole model lies in one.
        settingCase("ExpandFactorHuge", configWith("distTransExpandFactor = 1e300\n", {"distTransExpandFactor"}),
                    "distTransExpandFactor = 1e+300 in 'config.txt': must be at most 32 (distTransSize): a larger "
                    "factor fits the whole model into less than one cell, where every distance reads 0"),
        settingCase("ExpandFactorAThousand", configWith("distTransExpandFactor = 1000\n", {"distTransExpandFactor"}),
                    "distTransExpandFactor = 1000 in 'config.txt': must be at most 32 (distTransSize): a larger "
                    "factor fits the whole model into less than one cell, where every distance reads 0"),
        settingCase("ExpandFactorTheLargestDouble",
                    configWith("distTransExpandFactor = 1.7e308\n", {"distTransExpandFactor"}),
                    "distTransExpandFactor = 1.7e+308 in 'config.txt': must be at most 32 (distTransSize): a larger "
                    "factor fits the whole model into less than one cell, where every distance reads 0"),
        settingCase("ExpandFactorTiny", configWith("distTransExpandFactor = 1e-300\n", {"distTransExpandFactor"}),
                    "distTransExpandFactor = 1e-300 in 'config.txt': must be at least 1.19209e-07: a smaller factor "
                    "makes the grid narrower than one single-precision step of the model's coordinates"),
        settingCase("RotationWidthNegative", configWith("rotWidth = -1\n", {"rotWidth"}),
                    "rotWidth = -1 in 'config.txt': must be a finite number, 0 or above"),
        settingCase("TranslationCornerBeyondFloat", configWith("transMinY = -1e39\n", {"transMinY"}),
                    "transMinY = -inf in 'config.txt': must be a finite number"),
        // Old Mac line ends: one long line of many words, so no entry at all.
        settingCase(
            "CarriageReturnsOnly",
            [] {
                std::string text = configWith("");
                for (char& c : text) {
                    if (c == '\n') c = '\r';
                }
                return text;
            }(),
            "distTransSize = 0 in 'config.txt': must be between 1 and 32767", kArguments,
            skippedLine(1,
                        "it holds 13 words, not a key and a value (a comment must start its line with "
                        "'#')") +
                everyKeyMissing()),
        settingCase("BinaryGarbage", everyByte(), "distTransSize = 0 in 'config.txt': must be between 1 and 32767",
                    kArguments,
                    skippedLine(1, kTabSkipped) +
                        skippedLine(2,
                                    "it holds 4 words, not a key and a value (a comment must start its line "
                                    "with '#')") +
                        everyKeyMissing()),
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
                     "Invalid setting distTransExpandFactor = 0 in 'config.txt': must be a finite number above 0",
                     missingKeys({"distTransExpandFactor"})},
        // Found after the point files are read, still before the grid is built.
        settingCase("TrimKeepsNoInlier", configWith("trimFraction = 0.9999\n", {"trimFraction"}),
                    "trimFraction = 0.9999 in 'config.txt': keeps no inlier of the 150 data points"),
        // Of all 150 points one inlier would remain, of the 50 requested none.
        settingCase("TrimCountsTheRequestedPoints", configWith("trimFraction = 0.99\n", {"trimFraction"}),
                    "trimFraction = 0.99 in 'config.txt': keeps no inlier of the 50 data points",
                    "model.txt data.txt 50 config.txt result.txt"),
        RejectedCase{"FolderAsConfig", [](Files&) {}, "model.txt data.txt 0 . result.txt", "result.txt", 254,
                     "Unable to open config file '.'"},
        // A device would be read without end: /dev/zero is one endless line.
        RejectedCase{"DeviceAsConfig", [](Files&) {}, "model.txt data.txt 0 /dev/zero result.txt", "result.txt", 254,
                     "Invalid config file '/dev/zero': it is not a regular file"},
        RejectedCase{"ConfigLineBeyondTheLimit",
                     [](Files& f) { f["config.txt"] = configWith("note " + std::string(1 << 24, 'x') + "\n"); },
                     kArguments, "result.txt", 254,
                     "Invalid config file 'config.txt': line 13 is longer than 16777216 bytes"}),
    [](const testing::TestParamInfo<RejectedCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(CommandLines, RejectedInputTest,
                         testing::Values(
                             // Only the model is named; the data, configuration and result files
                             // take their default names.
                             RejectedCase{"OnlyAMissingModelNamed", [](Files&) {}, "absent.txt", "output.txt", 255,
                                          "Unable to open point file 'absent.txt'"},
                             RejectedCase{"EmptyModelName", [](Files&) {}, "'' data.txt 0 config.txt result.txt",
                                          "result.txt", 255, "Unable to open point file ''"}),
                         [](const testing::TestParamInfo<RejectedCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    ResultFiles, RejectedInputTest,
    testing::Values(
        // Found before the search, not after it, so no long run is lost.
        resultCase("FolderMissing", "", "model.txt data.txt 0 config.txt missing/result.txt",
                   "Unable to open result file 'missing/result.txt'"),
        resultCase("FolderIsAFile", "", "model.txt data.txt 0 config.txt model.txt/result.txt",
                   "Unable to open result file 'model.txt/result.txt'"),
        resultCase("AFolder", "", "model.txt data.txt 0 config.txt .", "Unable to open result file '.'"),
        // The result would replace an input.
        resultCase("TheDataFile", "data.txt", "model.txt data.txt 0 config.txt data.txt",
                   "Invalid result file 'data.txt': it is the data file 'data.txt', which the result would replace"),
        resultCase("TheModelFileByAnotherName", "model.txt", "model.txt data.txt 0 config.txt ./model.txt",
                   "Invalid result file './model.txt': it is the model file 'model.txt', which the result would "
                   "replace"),
        resultCase("TheConfigFile", "config.txt", "model.txt data.txt 0 config.txt config.txt",
                   "Invalid result file 'config.txt': it is the config file 'config.txt', which the result would "
                   "replace"),
        // A full disk: the result is written to a file beside it and renamed
        // over it only when whole, so the earlier one survives.
        RejectedCase{"WriteFailsOnAFullDisk", [](Files&) {}, kArguments, "result.txt", 253,
                     "Unable to write result file 'result.txt'", "", Ending::OnStandardErrorAtTheEnd, true}),
    [](const testing::TestParamInfo<RejectedCase>& info) { return std::string(info.param.name); });

struct AcceptedCase {
    const char* name;
    std::function<void(Files&)> edit;
    std::string arguments;
    std::string resultName;
    std::vector<std::string> configLines;  // lines the CONFIG block must hold
    std::string warnings = "";             // all of standard error
};

void PrintTo(const AcceptedCase& c, std::ostream* out) { *out << c.name; }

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
    EXPECT_EQ(result.err, c.warnings);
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
                     kArguments,
                     "result.txt",
                     {"(trimFraction)->()", "(MSEThresh)->(0.01)"},
                     skippedLine(12, kTabSkipped) + missingKeys({"trimFraction"})},
        AcceptedCase{"CommentsAndCommentedOutSettings",
                     [](Files& f) {
                         f["config.txt"] = "# loose tolerance for a quick run\n" +
                                           configWith("#MSEThresh = 5\n#distTransSize = 300\n");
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
                     kArguments,
                     "result.txt",
                     {"(note)->(" + kMegabyte + ")", "(MSEThresh)->(0.01)"},
                     "Warning: config file 'config.txt' line 14: unknown key 'note' is not read\n"}),
    [](const testing::TestParamInfo<AcceptedCase>& info) { return std::string(info.param.name); });

// The ICP refinement may leave the searched cubes; the pose is reported as
// always, and a warning says that it lies outside them.
const std::string kRotationOutside =
    "lies outside the rotation cube of rotMinX/Y/Z and rotWidth, which the search covered; the ICP refinement left it";
const std::string kTranslationOutside =
    "lies outside the translation cube of transMinX/Y/Z and transWidth, which the search covered; the ICP "
    "refinement left it";

INSTANTIATE_TEST_SUITE_P(
    PosesOutsideTheCubes, AcceptedInputTest,
    testing::Values(
        // The data lies 0.3 along x from the model, beyond the cube of
        // translations within 0.05 of none.
        AcceptedCase{"TranslationOutsideItsCube",
                     [](Files& f) {
                         std::vector<Point3> data = synthetic::sampleSurface(150, 31);
                         for (Point3& p : data) p.x -= 0.3f;
                         f["data.txt"] = pointFile(data);
                         f["config.txt"] =
                             configWith("transMinX = -0.05\ntransMinY = -0.05\ntransMinZ = -0.05\ntransWidth = 0.1\n",
                                        {"transMinX", "transMinY", "transMinZ", "transWidth"});
                     },
                     kArguments,
                     "result.txt",
                     {"(transWidth)->(0.1)"},
                     "Warning: the reported translation (0.3, 0, 0) " + kTranslationOutside + "\n"},
        // Without rotWidth the rotation cube is its corner alone, which the
        // identity the run reports is not.
        AcceptedCase{"RotationWidthMissing",
                     [](Files& f) { f["config.txt"] = configWith("", {"rotWidth"}); },
                     kArguments,
                     "result.txt",
                     {"(rotWidth)->()"},
                     missingKeys({"rotWidth"}) + "Warning: the reported rotation, angle-axis (0, 0, 0), " +
                         kRotationOutside + "\n"}),
    [](const testing::TestParamInfo<AcceptedCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(CommandLines, AcceptedInputTest,
                         testing::Values(AcceptedCase{"TwoArgumentsTakeTheDefaults", [](Files&) {},
                                                      "model.txt data.txt", "output.txt", kUsualLines},
                                         AcceptedCase{"ArgumentsAfterTheFifthIgnored", [](Files&) {},
                                                      std::string(kArguments) + " extra 7 more", "result.txt",
                                                      kUsualLines}),
                         [](const testing::TestParamInfo<AcceptedCase>& info) { return std::string(info.param.name); });

}  // namespace
