// The grid cache folder's rules: the name changes with everything the grid
// depends on and nothing else, the folder follows the XDG rule, sizes are read
// as a user writes them, the bound removes the least recently used grids and
// nothing else, and a model through the folder is built once, then read.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "align/GridCacheFolder.h"
#include "cloudreg/Registration.h"
#include "tests/TempFolder.h"
#include "tools/SyntheticSurface.h"

namespace {

namespace fs = std::filesystem;
using cloudreg::GridSettings;
using cloudreg::Point3;
using namespace cloudreg::align;

// Sets (or, with nullopt, unsets) a variable for one test and puts it back.
class Variable {
public:
    // The pointer passed as name is kept, not its text, so it must outlive the object; the tests
    // pass literals or named constants.
    Variable(const char* name, const std::optional<std::string>& value) : name_(name) {
        // Copied before the change, because getenv points into the environment, which setenv may
        // overwrite. A variable that was not set leaves old_ empty, which is not the same as one
        // set to an empty string.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Objects in one scope are undone in reverse order, so two of them on the same variable nest
    // correctly: the inner one puts back the outer one's value, then the outer one the original.
    ~Variable() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // A copy would restore the variable a second time, possibly after another object had changed
    // it.
    Variable(const Variable&) = delete;
    Variable& operator=(const Variable&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

std::string hex(uint64_t value) {
    // Sixteen digits and the terminating null. The leading zeros keep the text at a fixed width,
    // like the digits in a grid's file name.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

TEST(GridCacheName, IsTheStandardFnv1a) {
    // The published test vectors: a name made by one build is found by the next.
    const std::pair<const char*, uint64_t> vectors[] = {{"", 0xcbf29ce484222325ull},
                                                        {"a", 0xaf63dc4c8601ec8cull},
                                                        {"foobar", 0x85944171f73967e8ull}};
    for (const auto& v : vectors) {
        Fnv1a hash;
        // The length comes from strlen, so the terminating null is not hashed. The empty string
        // feeds no bytes at all and checks the hash's starting value.
        hash.update(v.first, std::strlen(v.first));
        EXPECT_EQ(hex(v.second), hex(hash.value())) << v.first;
    }
}

TEST(GridCacheName, ChangesWithWhatTheGridDependsOnAndNothingElse) {
    const std::vector<Point3> points = synthetic::sampleSurface(500, 3);
    const GridSettings grid;
    const std::string name = gridCacheFileName(points.data(), points.size(), grid);
    // "grid-" is 5 characters, the hash 16 and ".bin" 4, which makes 25. The test stops here on
    // another length, since substr(21) would throw on a name shorter than that.
    ASSERT_EQ(25u, name.size()) << name;
    EXPECT_EQ("grid-", name.substr(0, 5));
    EXPECT_EQ(".bin", name.substr(21));
    EXPECT_EQ(name, gridCacheFileName(points.data(), points.size(), grid));

    std::vector<Point3> moved = points;
    // The float limit picks the float overload. With a double limit the step would be a double's,
    // lost when stored back in the float, and the point would not have moved.
    moved[250].y = std::nextafter(moved[250].y, 10.0f);  // one point, by one float step
    std::vector<Point3> fewer(points.begin(), points.end() - 1);
    GridSettings finer = grid;
    finer.gridSize = 301;
    GridSettings wider = grid;
    // One double step above 2. A name made from the factor rounded to float could not tell this
    // value from 2 itself.
    wider.expandFactor = std::nextafter(2.0, 3.0);
    GridSettings exact = grid;
    exact.method = cloudreg::DistanceMethod::Exact;
    // Each variant differs from the first call in one thing, so a name that fails to change points
    // at the input left out of the hash.
    const std::string others[] = {gridCacheFileName(moved.data(), moved.size(), grid),
                                  gridCacheFileName(fewer.data(), fewer.size(), grid),
                                  gridCacheFileName(points.data(), points.size(), finer),
                                  gridCacheFileName(points.data(), points.size(), wider),
                                  gridCacheFileName(points.data(), points.size(), exact)};
    for (const std::string& other : others) EXPECT_NE(name, other);

    // The build's thread count gives the same grid, so the same file.
    GridSettings oneThread = grid;
    // If threads entered the name, the same cloud would be built and stored again for every thread
    // count used.
    oneThread.threads = 1;
    EXPECT_EQ(name, gridCacheFileName(points.data(), points.size(), oneThread));
}

TEST(GridCacheFolder, FollowsTheXdgRule) {
    {
        // The inner scope puts both variables back before the next case sets them.
        const Variable cache("XDG_CACHE_HOME", "/srv/cache");
        const Variable home("HOME", "/home/someone");
        EXPECT_EQ("/srv/cache/cloudreg/grids", gridCacheFolder());
    }
    // A relative or empty XDG_CACHE_HOME is ignored.
    for (const char* ignored : {"relative/cache", ""}) {
        // This sets the variable to an empty text, which differs from the unset variable that
        // nullopt gives further down; both have to be handled.
        const Variable cache("XDG_CACHE_HOME", std::string(ignored));
        const Variable home("HOME", "/home/someone");
        EXPECT_EQ("/home/someone/.cache/cloudreg/grids", gridCacheFolder()) << ignored;
    }
    const Variable cache("XDG_CACHE_HOME", std::nullopt);
    const Variable home("HOME", std::nullopt);
    std::string whyNot;
    // With neither variable there is nothing to build a path on: the result is empty, and the
    // reason goes to the optional argument, naming the variable the user could set.
    EXPECT_EQ("", gridCacheFolder(&whyNot));
    EXPECT_NE(std::string::npos, whyNot.find("XDG_CACHE_HOME")) << whyNot;
}

TEST(GridCacheBound, ReadsSizesAsAUserWritesThem) {
    // Plain suffixes count in thousands and those with an i in 1024s, in either case of letter: 2G
    // is 2 * 10^9, 64KiB is 64 * 1024 = 65536, and 1.5GiB is 1.5 * 2^30 = 1610612736. The last
    // entry is 2^64 - 1, which a double cannot hold, so whole numbers must not be read through
    // one.
    const std::pair<const char*, uint64_t> sizes[] = {{"0", 0},
                                                      {"123", 123},
                                                      {"2G", 2000000000},
                                                      {"2gb", 2000000000},
                                                      {"500M", 500000000},
                                                      {"64KiB", 65536},
                                                      {"1.5GiB", 1610612736},
                                                      {"3TiB", 3298534883328ull},
                                                      {"0.5k", 500},
                                                      {"18446744073709551615", 18446744073709551615ull}};
    for (const auto& s : sizes) {
        // Starts at 1 so that the "0" case shows that the value was written.
        uint64_t bytes = 1;
        ASSERT_TRUE(parseByteCount(s.first, bytes)) << s.first;
        EXPECT_EQ(s.second, bytes) << s.first;
    }
    // Signs, exponents, spaces, a point without digits on both sides and unknown suffixes are
    // refused. The last is about 10^11 * 10^12 = 10^23, past the 1.8 * 10^19 that 64 bits hold,
    // and must fail instead of wrapping round.
    for (const char* bad : {"", "G", "-1", "+5", "1e9", "2 G", "1.", ".5G", "2X", "2GiBB", "2Gi B", "99999999999T"}) {
        uint64_t bytes = 7;
        EXPECT_FALSE(parseByteCount(bad, bytes)) << bad;
        // A refused text leaves the caller's value as it was.
        EXPECT_EQ(7u, bytes) << bad;
    }

    // Shared by the unset and the readable case, then checked once for being empty, before the
    // unreadable value fills it.
    std::string warning;
    {
        const Variable bound(kGridCacheBoundVariable, std::nullopt);
        EXPECT_EQ(kDefaultGridCacheBytes, gridCacheBound(&warning));
    }
    {
        const Variable bound(kGridCacheBoundVariable, "300M");
        EXPECT_EQ(300000000u, gridCacheBound(&warning));
    }
    EXPECT_EQ("", warning);
    const Variable bound(kGridCacheBoundVariable, "lots");
    // An unreadable bound falls back to the default and quotes the user's text in the warning.
    EXPECT_EQ(kDefaultGridCacheBytes, gridCacheBound(&warning));
    EXPECT_NE(std::string::npos, warning.find("CLOUDREG_GRID_CACHE_MAX='lots' is not a size")) << warning;
}

// A file of `bytes` bytes whose modification time is `age` seconds ago.
void writeAged(const std::string& path, size_t bytes, double age) {
    // The stream is a temporary, closed at the end of this statement. A write still buffered after
    // that would set the modification time to now and undo the age given below.
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
    const fs::file_time_type now = fs::file_time_type::clock::now();
    // The age in fractional seconds has to be cast to the file clock's own ticks, as the time
    // passed to last_write_time must be of that clock's type.
    fs::last_write_time(path, now - std::chrono::duration_cast<fs::file_time_type::duration>(
                                        std::chrono::duration<double>(age)));
}

// The id of a process that has ended (and been waited for).
long endedProcess() {
    const pid_t child = ::fork();
    // _exit skips the exit handlers and the flushing of buffers copied from the parent, so the
    // child cannot print the test's pending output twice.
    if (child == 0) ::_exit(0);
    // Until it is waited for, an ended child stays in the process table and its id still looks
    // alive.
    int status = 0;
    ::waitpid(child, &status, 0);
    return static_cast<long>(child);
}

TEST(GridCacheBound, RemovesTheLeastRecentlyUsedGridsAndStaleTemporariesOnly) {
    testfiles::Folder folder;
    // The process id stands between "tmp-" and the last number. This file and the next have the
    // same age and size, so the id alone decides that one stays and the other goes.
    const std::string going = "grid-000000000000000f.bin.tmp-" + std::to_string(::getpid()) + "-0";
    const std::string ended = "grid-0000000000000010.bin.tmp-" + std::to_string(endedProcess()) + "-3";
    const std::string a = "grid-000000000000000a.bin", b = "grid-000000000000000b.bin", c = "grid-000000000000000c.bin",
                      d = "grid-000000000000000d.bin";
    writeAged(folder.path(b), 100, 400);  // the oldest, though its name sorts after a's
    writeAged(folder.path(a), 100, 300);
    writeAged(folder.path(c), 100, 200);
    writeAged(folder.path(d), 100, 100);
    // Whether or not a process 12 happens to run, two hours are enough to make the file stale.
    writeAged(folder.path("grid-000000000000000e.bin.tmp-12-0"), 100, 7200);  // a killed write's
    writeAged(folder.path(going), 100, 10);                                   // a write going on
    writeAged(folder.path(ended), 100, 10);                                   // a killed process's
    writeAged(folder.path("notes.txt"), 5000, 9000);                          // not the cache's
    // Not sixteen digits, so not a grid's name. Neither this file nor the notes count towards the
    // bound: their 5000 bytes each would otherwise push out c and d too.
    writeAged(folder.path("grid-12.bin"), 5000, 9000);

    // The four grids hold 400 bytes. Removing b leaves 300 and removing a leaves 200, within 250,
    // so c and d stay. The temporary still being written is not counted: with its 100 bytes the
    // sum would be 300 and c would go as well.
    const std::vector<GridCacheEntry> removed = boundGridCacheFolder(folder.path(), 250);
    std::vector<std::string> names;
    for (const GridCacheEntry& entry : removed) {
        EXPECT_EQ(100u, entry.bytes);
        names.push_back(fs::path(entry.path).filename().string());
    }
    // Stale temporaries come first, then the grids from the oldest on: b at 400 seconds before a
    // at 300.
    EXPECT_EQ((std::vector<std::string>{"grid-000000000000000e.bin.tmp-12-0", ended, b, a}), names);
    EXPECT_EQ((std::vector<std::string>{c, d, going, "grid-12.bin", "notes.txt"}), folder.names());
    // The folder now fits, so a second pass finds nothing to do; a folder that does not exist is
    // treated as an empty one.
    EXPECT_TRUE(boundGridCacheFolder(folder.path(), 250).empty());
    EXPECT_TRUE(boundGridCacheFolder(folder.path("absent"), 0).empty());
}

// Beside a cache file the user named, only that file's own temporaries go.
TEST(GridCacheSweep, RemovesTheSavesOfEndedProcessesBesideTheFileOnly) {
    testfiles::Folder folder;
    const std::string self = std::to_string(::getpid()), ended = std::to_string(endedProcess());
    writeAged(folder.path("g.bin"), 10, 5);
    writeAged(folder.path("g.bin.tmp-" + ended + "-0"), 10, 5);    // killed
    // This process is running, so it is the age that condemns this file; the next one has the same
    // id and stays because it is recent.
    writeAged(folder.path("g.bin.tmp-" + self + "-1"), 10, 7200);  // an hour old
    writeAged(folder.path("g.bin.tmp-" + self + "-2"), 10, 5);     // going on
    // No process id follows "tmp-", so even a great age does not make it a save's temporary.
    writeAged(folder.path("g.bin.tmp-notes"), 10, 9000);           // the user's
    writeAged(folder.path("other.bin.tmp-" + ended + "-0"), 10, 5);
    // Takes the cache file's path, not its folder: the temporary of other.bin stays although its
    // process has ended.
    const std::vector<GridCacheEntry> removed = sweepGridCacheTemporaries(folder.path("g.bin"));
    EXPECT_EQ(2u, removed.size());
    EXPECT_EQ((std::vector<std::string>{"g.bin", "g.bin.tmp-" + self + "-2", "g.bin.tmp-notes",
                                        "other.bin.tmp-" + ended + "-0"}),
              folder.names());
}

TEST(GridCacheFolder, ClearingRemovesEveryGridAndTemporaryAndNothingElse) {
    testfiles::Folder home;
    // Points the cache at the test's own folder; without it clearGridCache would empty the real
    // cache of whoever runs the test.
    const Variable cache("XDG_CACHE_HOME", home.path());
    const fs::path grids = fs::path(home.path()) / "cloudreg" / "grids";
    fs::create_directories(grids);
    writeAged((grids / "grid-00000000000000aa.bin").string(), 10, 5);
    // Clearing takes this temporary although it is 5 seconds old and process 1 exists on a running
    // Unix system. The sizes differ so that the entries below can be told apart.
    writeAged((grids / "grid-00000000000000bb.bin.tmp-1-2").string(), 20, 5);
    writeAged((grids / "mine.txt").string(), 30, 5);

    const ClearedGridCache cleared = clearGridCache();
    EXPECT_EQ(grids.string(), cleared.folder);
    ASSERT_EQ(2u, cleared.removed.size());
    EXPECT_EQ((grids / "grid-00000000000000aa.bin").string(), cleared.removed[0].path);
    EXPECT_EQ(20u, cleared.removed[1].bytes);
    EXPECT_TRUE(cleared.problems.empty());
    EXPECT_TRUE(fs::exists(grids / "mine.txt"));
    // The second call sees a folder with just the user's file in it and reports nothing.
    EXPECT_TRUE(clearGridCache().removed.empty());
}

// ---------------------------------------------------------------------------
// A model through the folder

struct Through {
    GridCacheUse use;
    size_t modelSize = 0;
};

Through through(const std::string& setting, const std::vector<Point3>& points, const GridSettings& grid) {
    Through t;
    // The model is a temporary that is gone after this statement, while the save may still be
    // running, so the save cannot count on the caller to keep the grid alive.
    t.modelSize = modelThroughGridCache(setting, points, grid, t.use).size();
    // Waits for the save and adds its warnings to the use. Without it the next call could look for
    // a file not yet written.
    finishGridCache(t.use);
    return t;
}

GridSettings smallGrid() {
    GridSettings grid;
    grid.gridSize = 24;
    grid.threads = 1;
    return grid;
}

TEST(GridCacheThroughFolder, BuildsOnceThenReadsAndRebuildsADamagedEntry) {
    testfiles::Folder home;
    const Variable cache("XDG_CACHE_HOME", home.path());
    const std::vector<Point3> points = synthetic::sampleSurface(400, 5);
    const Through first = through(kAutomaticGridCache, points, smallGrid());
    // Worked out from the same points and settings, so the test follows the naming rule and holds
    // no fixed hash.
    const std::string expected =
        (fs::path(home.path()) / "cloudreg" / "grids" / gridCacheFileName(points.data(), points.size(), smallGrid()))
            .string();
    EXPECT_EQ(expected, first.use.file);
    EXPECT_FALSE(first.use.loaded);
    EXPECT_TRUE(first.use.warnings.empty());
    EXPECT_EQ(points.size(), first.modelSize);
    // Made private to the user, as the XDG rule asks.
    struct stat status;
    ASSERT_EQ(0, ::stat(fs::path(expected).parent_path().c_str(), &status));
    // The mask drops the file type bits from st_mode; 0700 leaves reading, writing and entering to
    // the owner alone.
    EXPECT_EQ(0700u, status.st_mode & 0777u);

    const Through second = through(kAutomaticGridCache, points, smallGrid());
    EXPECT_EQ(expected, second.use.file);
    EXPECT_TRUE(second.use.loaded);
    EXPECT_TRUE(second.use.warnings.empty());

    // One byte short: all that is left in the file is still right, so the loss has to be noticed
    // from the length.
    fs::resize_file(expected, fs::file_size(expected) - 1);
    const Through damaged = through(kAutomaticGridCache, points, smallGrid());
    EXPECT_FALSE(damaged.use.loaded);
    ASSERT_EQ(1u, damaged.use.warnings.size());
    EXPECT_NE(std::string::npos, damaged.use.warnings[0].find("is truncated: building the grid again"));
    // The rebuild also replaced the damaged file, otherwise each later run would warn and build
    // again.
    EXPECT_TRUE(through(kAutomaticGridCache, points, smallGrid()).use.loaded);
}

// The save runs beside the search that reads the same grid; the grid read
// back gives the search the very same bits.
TEST(GridCacheThroughFolder, ASearchWhileTheGridIsWrittenAndOneOnTheGridReadAgree) {
    testfiles::Folder home;
    const Variable cache("XDG_CACHE_HOME", home.path());
    const std::vector<Point3> model = synthetic::sampleSurface(1500, 5);
    std::vector<Point3> data = synthetic::sampleSurface(150, 6);
    synthetic::applyPose(data, {synthetic::angleAxisToMatrix(0.1, -0.05, 0.08), {0.05, 0.0, -0.03}});
    GridSettings grid;
    grid.gridSize = 48;
    grid.threads = 2;
    cloudreg::SearchSettings search;
    search.threads = 2;
    search.mseThreshold = 1e-3f;
    // With the widths below, each rotation axis runs from -0.3 to 0.3 and each translation axis
    // from -0.2 to 0.2, and the pose applied to the data lies inside.
    for (int a = 0; a < 3; ++a) {
        search.rotationMin[a] = -0.3f;
        search.translationMin[a] = -0.2f;
    }
    search.rotationWidth = 0.6f;
    search.translationWidth = 0.4f;

    GridCacheUse built;
    const cloudreg::Model first = modelThroughGridCache(kAutomaticGridCache, model, grid, built);
    // Shows that a save was started. The search must come before finishGridCache, which ends the
    // save, or the two could not overlap.
    ASSERT_TRUE(built.save.valid());
    const cloudreg::RegistrationResult a = cloudreg::registerCloud(first, data, search);
    finishGridCache(built);
    EXPECT_TRUE(built.warnings.empty());

    GridCacheUse read;
    const cloudreg::Model second = modelThroughGridCache(kAutomaticGridCache, model, grid, read);
    ASSERT_TRUE(read.loaded);
    EXPECT_FALSE(read.save.valid());
    const cloudreg::RegistrationResult b = cloudreg::registerCloud(second, data, search);
    // Compares bits, which is stricter than ==: 0.0 and -0.0 would count as different.
    EXPECT_EQ(0, std::memcmp(&a.pose, &b.pose, sizeof a.pose));
    EXPECT_EQ(a.error, b.error);
    EXPECT_EQ(a.provenLowerBound, b.provenLowerBound);
    // Equal counts show that both searches did the same amount of work, not just that they reached
    // the same answer.
    EXPECT_EQ(a.statistics.rotationCubesProcessed, b.statistics.rotationCubesProcessed);
    EXPECT_EQ(a.statistics.gridLookups, b.statistics.gridLookups);
}

TEST(GridCacheThroughFolder, AFolderThatCannotBeMadeIsOneWarningAndABuild) {
    testfiles::Folder home;
    // A plain file in the path makes creating folders below it fail even for root, which a folder
    // without write permission would not.
    home.write("cache", "a file where the folder should be");
    const Variable cache("XDG_CACHE_HOME", home.path("cache"));
    const std::vector<Point3> points = synthetic::sampleSurface(400, 5);
    const Through t = through(kAutomaticGridCache, points, smallGrid());
    EXPECT_EQ("", t.use.file);
    EXPECT_FALSE(t.use.loaded);
    ASSERT_EQ(1u, t.use.warnings.size());
    EXPECT_NE(std::string::npos, t.use.warnings[0].find("Cannot make the grid cache folder")) << t.use.warnings[0];
    EXPECT_EQ(points.size(), t.modelSize);

    // Hides the setting made above until the end of the test, where the reverse order of
    // destruction restores that one first and then the original.
    const Variable noCache("XDG_CACHE_HOME", std::nullopt);
    const Variable noHome("HOME", std::nullopt);
    const Through none = through(kAutomaticGridCache, points, smallGrid());
    ASSERT_EQ(1u, none.use.warnings.size());
    EXPECT_NE(std::string::npos, none.use.warnings[0].find("No grid cache folder")) << none.use.warnings[0];
}

TEST(GridCacheThroughFolder, AGridLargerThanTheBoundIsNotKept) {
    testfiles::Folder home;
    const Variable cache("XDG_CACHE_HOME", home.path());
    // 1K is 1000 bytes, less than even this small grid takes on disk.
    const Variable bound(kGridCacheBoundVariable, "1K");
    const std::vector<Point3> points = synthetic::sampleSurface(400, 5);
    const Through t = through(kAutomaticGridCache, points, smallGrid());
    ASSERT_EQ(1u, t.use.warnings.size());
    EXPECT_NE(std::string::npos, t.use.warnings[0].find("larger than the grid cache's bound")) << t.use.warnings[0];
    EXPECT_FALSE(fs::exists(t.use.file));
}

TEST(GridCacheThroughFolder, ANamedFileIsUsedAsItIsAndNoCacheBuilds) {
    testfiles::Folder folder;
    // This folder does not exist, so finding it at the end would show that a named file or a run
    // without a cache had touched the automatic folder.
    const Variable cache("XDG_CACHE_HOME", folder.path("never"));
    const std::vector<Point3> points = synthetic::sampleSurface(400, 5);
    // A file called auto is a file like any other; only the bare word means the folder.
    for (const std::string& name : {folder.path("grid.bin"), folder.path("auto")}) {
        // The first pass builds and saves, the second reads what it saved.
        EXPECT_FALSE(through(name, points, smallGrid()).use.loaded) << name;
        const Through again = through(name, points, smallGrid());
        EXPECT_EQ(name, again.use.file);
        EXPECT_TRUE(again.use.loaded) << name;
    }
    const Through none = through("", points, smallGrid());
    EXPECT_EQ("", none.use.file);
    EXPECT_FALSE(none.use.loaded);
    EXPECT_FALSE(fs::exists(folder.path("never")));

    // A file that cannot be written: its warning once the save is over, the model built all the same.
    folder.write("plain", "x");
    // "plain" is a file, so nothing can be created below it. The failure belongs to the save,
    // which is why the warning is looked for after through() has waited for it.
    const Through unwritten = through(folder.path("plain/grid.bin"), points, smallGrid());
    ASSERT_EQ(1u, unwritten.use.warnings.size());
    EXPECT_NE(std::string::npos, unwritten.use.warnings[0].find("Cannot write grid cache"))
        << unwritten.use.warnings[0];
    EXPECT_EQ(points.size(), unwritten.modelSize);
}

}  // namespace
