// The program with a grid cache (distTransCache): a run that loads the grid
// prints and writes what a run that builds it does, but for the word of the
// grid line; a cache file that cannot be used, or written, costs one warning
// line and changes nothing else; parallel runs share one cache safely.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ToolRun.h"
#include "tests/support/FileText.h"

namespace {

const std::string kCacheLine = "distTransCache = grid.bin";

std::string goldenFile(const std::string& problem, const std::string& name) {
    return testsupport::readFile(std::string(CLOUDREG_SOURCE_DIR) + "/tests/golden/" + problem + "/" + name);
}

// The inputs of a golden problem in `folder`: model.txt, data.txt, and
// config.txt with the cache line `cacheLine` added (none when empty).
void writeProblem(const toolrun::Folder& folder, const std::string& problem, const std::string& cacheLine) {
    folder.write("model.txt", goldenFile(problem, "model.txt"));
    folder.write("data.txt", goldenFile(problem, "data.txt"));
    folder.write("config.txt", goldenFile(problem, "config.txt") + (cacheLine.empty() ? "" : cacheLine + "\n"));
}

toolrun::Result runProblem(const toolrun::Folder& folder) {
    return toolrun::run(folder, "model.txt data.txt 0 config.txt result.txt");
}

// Replaces the text between `prefix` and `suffix` on the line by "<t>".
void maskBetween(std::string& line, const std::string& prefix, const std::string& suffix) {
    const size_t start = line.find(prefix);
    if (start == std::string::npos) return;
    const size_t from = start + prefix.size();
    const size_t end = line.find(suffix, from);
    if (end == std::string::npos) return;
    line.replace(from, end - from, "<t>");
}

// The report with its processor times masked and the grid line's word kept
// apart: `word` gets "Building" or "Loading" ("" when there is no such line).
std::string maskReport(const std::string& report, std::string* word = nullptr) {
    std::string masked;
    for (std::string line : toolrun::lines(report)) {
        for (const char* verb : {"Building", "Loading"}) {
            const std::string prefix = std::string(verb) + " Distance Transform...";
            if (line.compare(0, prefix.size(), prefix) == 0) {
                if (word != nullptr) *word += verb;
                line = "<word> Distance Transform..." + line.substr(prefix.size());
                maskBetween(line, "Distance Transform...", "s (CPU)");
            }
        }
        maskBetween(line, "(ICP ", "s)");
        if (line.compare(0, 12, "Finished in ") == 0) line = "Finished in <t>";
        masked += line + "\n";
    }
    return masked;
}

// The result file without its first line, the registration time.
std::string maskResult(const std::string& result) {
    const size_t end = result.find('\n');
    return end == std::string::npos ? "" : "<t>" + result.substr(end);
}

std::string withoutLine(const std::string& text, const std::string& line) {
    std::string kept;
    for (const std::string& l : toolrun::lines(text)) {
        if (l != line) kept += l + "\n";
    }
    return kept;
}

// A run of `problem` without a cache: what every cached run must print.
struct Reference {
    std::string report;  // masked, the grid line's word replaced
    std::string result;  // masked
};

const Reference& referenceRun(const std::string& problem) {
    static std::map<std::string, Reference> runs;
    auto found = runs.find(problem);
    if (found == runs.end()) {
        toolrun::Folder folder;
        writeProblem(folder, problem, "");
        const toolrun::Result run = runProblem(folder);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(run.err, "");
        found = runs.emplace(problem, Reference{maskReport(run.out), maskResult(folder.read("result.txt"))}).first;
    }
    return found->second;
}

// The run in `folder`, checked against the reference run of `problem`: the
// whole report but for the CONFIG line of the cache, and the result file.
// Gives the grid line's word.
std::string expectReferenceRun(const toolrun::Folder& folder, const toolrun::Result& run, const std::string& problem,
                               const std::string& cacheEntry = "(distTransCache)->(grid.bin)") {
    std::string word;
    const std::string report = maskReport(run.out, &word);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(report.find(cacheEntry + "\n"), std::string::npos) << report;
    EXPECT_EQ(withoutLine(report, cacheEntry), referenceRun(problem).report);
    EXPECT_EQ(maskResult(folder.read("result.txt")), referenceRun(problem).result);
    return word;
}

TEST(GridCacheRunTest, ALoadedGridGivesTheRunOfABuild) {
    toolrun::Folder folder;
    writeProblem(folder, "plain", kCacheLine);
    const toolrun::Result first = runProblem(folder);
    EXPECT_EQ(expectReferenceRun(folder, first, "plain"), "Building");
    EXPECT_EQ(first.err, "") << "a missing cache is the first run, not a fault";
    ASSERT_TRUE(folder.exists("grid.bin"));

    folder.write("result.txt", "");
    const toolrun::Result second = runProblem(folder);
    EXPECT_EQ(expectReferenceRun(folder, second, "plain"), "Loading");
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(maskReport(second.out), maskReport(first.out));

    // And the loaded run is still the recorded one.
    EXPECT_EQ(withoutLine(maskReport(second.out), "(distTransCache)->(grid.bin)"),
              maskReport(goldenFile("plain", "expected-stdout.txt")));
}

TEST(GridCacheRunTest, TheLoadLineHasTheFormOfTheBuildLine) {
    toolrun::Folder folder;
    writeProblem(folder, "plain", kCacheLine);
    ASSERT_EQ(runProblem(folder).status, 0);
    const toolrun::Result run = runProblem(folder);
    bool found = false;
    for (const std::string& line : toolrun::lines(run.out)) {
        const std::string prefix = "Loading Distance Transform...";
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        found = true;
        const std::string seconds = line.substr(prefix.size(), line.size() - prefix.size() - 7);
        EXPECT_EQ(line.substr(line.size() - 7), "s (CPU)");
        char* end = nullptr;
        const double value = std::strtod(seconds.c_str(), &end);
        EXPECT_TRUE(!seconds.empty() && *end == '\0' && value >= 0.0) << line;
    }
    EXPECT_TRUE(found) << run.out;
}

// A cache built by a run of `problem` in a folder of its own, with its config
// changed by `configChange` and its model by `modelChange`; its bytes.
std::string cacheOfRun(const std::string& problem, const std::function<std::string(std::string)>& configChange,
                       const std::function<std::string(std::string)>& modelChange) {
    toolrun::Folder folder;
    writeProblem(folder, problem, "");
    folder.write("config.txt", configChange(goldenFile(problem, "config.txt")) + kCacheLine + "\n");
    folder.write("model.txt", modelChange(goldenFile(problem, "model.txt")));
    const toolrun::Result run = runProblem(folder);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    return folder.read("grid.bin");
}

std::string same(std::string text) { return text; }

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

const std::string& goodCache() {
    static const std::string bytes = cacheOfRun("plain", same, same);
    return bytes;
}

struct BadCache {
    const char* name;
    const char* cacheLine;  // the config line; the cache it names is then left by `make`
    std::function<void(const toolrun::Folder&)> make;
    const char* warnings;  // every line on standard error
    bool rootCanWrite;     // the case relies on permissions, which do not bind root
};

void PrintTo(const BadCache& bad, std::ostream* out) { *out << bad.name; }

std::function<void(const toolrun::Folder&)> cacheBytes(std::function<std::string()> bytes) {
    return [bytes = std::move(bytes)](const toolrun::Folder& folder) { folder.write("grid.bin", bytes()); };
}

std::string flippedAt(size_t at) {
    std::string bytes = goodCache();
    bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
    return bytes;
}

const BadCache kBadCaches[] = {
    {"Truncated", "distTransCache = grid.bin", cacheBytes([] { return goodCache().substr(0, goodCache().size() / 2); }),
     "Warning: grid cache 'grid.bin' is truncated; building the grid again\n", true},
    {"FlippedCellByte", "distTransCache = grid.bin", cacheBytes([] { return flippedAt(goodCache().size() / 2 + 1); }),
     "Warning: grid cache 'grid.bin' is damaged: its checksum does not match; building the grid again\n", true},
    {"FlippedHeaderByte", "distTransCache = grid.bin", cacheBytes([] { return flippedAt(21); }),
     "Warning: grid cache 'grid.bin' is damaged: its header check does not match; building the grid again\n", true},
    {"OtherModel", "distTransCache = grid.bin", cacheBytes([] {
         // The model file's last coordinate replaced: other points of the
         // same count.
         return cacheOfRun("plain", same, [](const std::string& model) {
             const size_t last = model.find_last_of(' ');
             return model.substr(0, last + 1) + "0.25\n";
         });
     }),
     "Warning: grid cache 'grid.bin' was built for other model points; building the grid again\n", true},
    {"OtherSize", "distTransCache = grid.bin", cacheBytes([] {
         return cacheOfRun(
             "plain", [](const std::string& c) { return replaced(c, "distTransSize = 64", "distTransSize = 48"); },
             same);
     }),
     "Warning: grid cache 'grid.bin' was built for distTransSize 48, not 64; building the grid again\n", true},
    {"OtherExpandFactor", "distTransCache = grid.bin", cacheBytes([] {
         return cacheOfRun(
             "plain",
             [](const std::string& c) {
                 return replaced(c, "distTransExpandFactor = 2.0", "distTransExpandFactor = 2.0000000000000004");
             },
             same);
     }),
     "Warning: grid cache 'grid.bin' was built for distTransExpandFactor 2.0000000000000004, not 2; building the grid "
     "again\n",
     true},
    {"OtherVersion", "distTransCache = grid.bin", cacheBytes([] { return flippedAt(13); }),
     "Warning: grid cache 'grid.bin' has format version 8193; this build reads version 1; building the grid again\n",
     true},
    {"NotACache", "distTransCache = grid.bin", cacheBytes([] { return goldenFile("plain", "model.txt"); }),
     "Warning: grid cache 'grid.bin' is not a grid cache; building the grid again\n", true},
    {"Empty", "distTransCache = grid.bin", cacheBytes([] { return std::string(); }),
     "Warning: grid cache 'grid.bin' is empty; building the grid again\n", true},
    {"FolderThatDoesNotExist", "distTransCache = missing/grid.bin", [](const toolrun::Folder&) {},
     "Warning: Cannot write grid cache 'missing/grid.bin': No such file or directory; the grid is used but not "
     "kept\n",
     true},
    {"ReadOnlyFolder", "distTransCache = locked/grid.bin",
     [](const toolrun::Folder& folder) { ::mkdir(folder.path("locked").c_str(), 0555); },
     "Warning: Cannot write grid cache 'locked/grid.bin': Permission denied; the grid is used but not kept\n", false},
    {"CacheIsAFolder", "distTransCache = grid.bin",
     [](const toolrun::Folder& folder) { std::filesystem::create_directory(folder.path("grid.bin")); },
     "Warning: grid cache 'grid.bin' is not a regular file; building the grid again\n"
     "Warning: Cannot write grid cache 'grid.bin': Is a directory; the grid is used but not kept\n",
     true},
    // Neither waits for a writer nor is replaced by a file; it stays a pipe.
    {"CacheIsAPipe", "distTransCache = grid.bin",
     [](const toolrun::Folder& folder) { ASSERT_EQ(0, ::mkfifo(folder.path("grid.bin").c_str(), 0644)); },
     "Warning: grid cache 'grid.bin' is not a regular file; building the grid again\n"
     "Warning: Cannot write grid cache 'grid.bin': it is not a regular file; the grid is used but not kept\n",
     true},
    {"CacheIsADevice", "distTransCache = /dev/zero", [](const toolrun::Folder&) {},
     "Warning: grid cache '/dev/zero' is not a regular file; building the grid again\n"
     "Warning: Cannot write grid cache '/dev/zero': it is not a regular file; the grid is used but not kept\n",
     true},
};

class BadGridCacheTest : public testing::TestWithParam<BadCache> {};

TEST_P(BadGridCacheTest, FallsBackToABuildWithItsWarning) {
    const BadCache& bad = GetParam();
    if (!bad.rootCanWrite && ::geteuid() == 0) {
        GTEST_SKIP() << "permissions do not bind root";
    }
    toolrun::Folder folder;
    writeProblem(folder, "plain", bad.cacheLine);
    bad.make(folder);
    const std::string named = std::string(bad.cacheLine).substr(17);
    const std::string cache = named[0] == '/' ? named : folder.path(named);
    struct stat before {};
    const bool existed = ::stat(cache.c_str(), &before) == 0 && !S_ISREG(before.st_mode);
    const std::string entry = "(distTransCache)->(" + std::string(bad.cacheLine).substr(17) + ")";
    const toolrun::Result run = runProblem(folder);
    EXPECT_EQ(expectReferenceRun(folder, run, "plain", entry), "Building");
    EXPECT_EQ(run.err, bad.warnings);

    // A cache that could be written now holds the grid of this run; the
    // next run loads it without a word.
    const bool written = std::string(bad.warnings).find("Cannot write") == std::string::npos;
    if (written) {
        EXPECT_EQ(folder.read("grid.bin"), goodCache());
        const toolrun::Result next = runProblem(folder);
        EXPECT_EQ(expectReferenceRun(folder, next, "plain", entry), "Loading");
        EXPECT_EQ(next.err, "");
    }
    // No temporary file is left beside the cache, written or not.
    for (const auto& file : std::filesystem::recursive_directory_iterator(folder.path())) {
        EXPECT_EQ(file.path().filename().string().find(".tmp-"), std::string::npos) << file.path();
    }
    ::chmod(folder.path("locked").c_str(), 0755);
    // A cache that is no regular file, a folder, a pipe or a device, is
    // still what it was.
    struct stat after {};
    EXPECT_TRUE(!existed || ::stat(cache.c_str(), &after) == 0);
    if (existed && ::stat(cache.c_str(), &after) == 0) {
        EXPECT_EQ(before.st_mode & S_IFMT, after.st_mode & S_IFMT);
    }
}

INSTANTIATE_TEST_SUITE_P(Caches, BadGridCacheTest, testing::ValuesIn(kBadCaches),
                         [](const testing::TestParamInfo<BadCache>& info) { return std::string(info.param.name); });

// Runs that find no cache at the same moment all build and write it; each
// run succeeds, whatever the order of their renames, and what is left is a
// whole cache that the next run loads.
TEST(GridCacheRunTest, ParallelRunsWritingOneCacheAllSucceed) {
    // Each run in a folder of its own, so that every report names the same
    // files; the cache is the folder above.
    constexpr int kRuns = 4;
    const std::string entry = "(distTransCache)->(../grid.bin)";
    toolrun::Folder folder;
    const auto runIn = [](const std::string& run) {
        return "(cd " + run + " && '" + std::string(CLOUDREG_BINARY) +
               "' model.txt data.txt 0 config.txt result.txt > out.txt 2> err.txt; echo $? > status.txt)";
    };
    std::string command = "cd '" + folder.path() + "' && (";
    for (int r = 0; r < kRuns; ++r) {
        const std::string run = "run" + std::to_string(r);
        std::filesystem::create_directory(folder.path(run));
        for (const char* name : {"model.txt", "data.txt"}) {
            folder.write(run + "/" + name, goldenFile("finegrid", name));
        }
        folder.write(run + "/config.txt", goldenFile("finegrid", "config.txt") + "distTransCache = ../grid.bin\n");
        command += runIn(run) + " & ";
    }
    command += "wait)";
    ASSERT_EQ(std::system(command.c_str()), 0);

    for (int r = 0; r < kRuns; ++r) {
        const std::string run = "run" + std::to_string(r) + "/";
        EXPECT_EQ(folder.read(run + "status.txt"), "0\n") << run;
        EXPECT_EQ(folder.read(run + "err.txt"), "") << run;
        std::string word;
        const std::string report = maskReport(folder.read(run + "out.txt"), &word);
        EXPECT_TRUE(word == "Building" || word == "Loading") << report;
        EXPECT_NE(report.find(entry + "\n"), std::string::npos) << report;
        EXPECT_EQ(withoutLine(report, entry), referenceRun("finegrid").report) << run;
        EXPECT_EQ(maskResult(folder.read(run + "result.txt")), referenceRun("finegrid").result) << run;
    }
    for (const auto& file : std::filesystem::directory_iterator(folder.path())) {
        EXPECT_EQ(file.path().filename().string().find(".tmp-"), std::string::npos) << file.path();
    }
    // What is left is whole: the next run loads it.
    ASSERT_EQ(std::system(("cd '" + folder.path() + "' && " + runIn("run0")).c_str()), 0);
    EXPECT_EQ(folder.read("run0/status.txt"), "0\n");
    EXPECT_EQ(folder.read("run0/err.txt"), "");
    std::string word;
    EXPECT_EQ(withoutLine(maskReport(folder.read("run0/out.txt"), &word), entry), referenceRun("finegrid").report);
    EXPECT_EQ(word, "Loading");
}

TEST(GridCacheRunTest, TheCacheNameIsAPlainPath) {
    // No shell and no expansion: "$HOME" and "~" are folder names like any other.
    toolrun::Folder folder;
    writeProblem(folder, "plain", "distTransCache = ~/$HOME*.bin");
    std::filesystem::create_directory(folder.path("~"));
    const toolrun::Result run = runProblem(folder);
    EXPECT_EQ(expectReferenceRun(folder, run, "plain", "(distTransCache)->(~/$HOME*.bin)"), "Building");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(folder.exists("~/$HOME*.bin"));
    EXPECT_EQ(expectReferenceRun(folder, runProblem(folder), "plain", "(distTransCache)->(~/$HOME*.bin)"), "Loading");
}

}  // namespace
