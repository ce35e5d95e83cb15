// cloudreg-align --grid-cache auto end to end: the real program run with its
// cache folder pointed at a folder of the test's own (never the user's). The
// first run builds and keeps the grid, the next reads it and prints the same
// bytes; another model gets a grid of its own; the bound removes the grid
// used least recently; --clear-grid-cache empties the folder; a folder that
// cannot be made costs one warning and nothing else; two runs writing one
// entry at once both succeed.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/TempFolder.h"
#include "tests/support/PointText.h"
#include "tools/SyntheticSurface.h"

namespace {

namespace fs = std::filesystem;
using cloudreg::Point3;
using testfiles::Folder;
using testsupport::pointFile;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// The program in `folder` with `environment` (words for env(1): NAME=VALUE,
// -u NAME) before it.
Outcome align(const Folder& folder, const std::string& environment, const std::string& arguments,
              const std::string& tag = "") {
    const std::string out = folder.path(".out" + tag), err = folder.path(".err" + tag);
    const std::string command = "cd '" + folder.path() + "' && env " + environment + " '" + CLOUDREG_ALIGN_BINARY +
                                "' " + arguments + " > '" + out + "' 2> '" + err + "'";
    const int raw = std::system(command.c_str());
    Outcome o;
    if (raw != -1 && WIFEXITED(raw)) o.status = WEXITSTATUS(raw);
    o.out = folder.read(".out" + tag);
    o.err = folder.read(".err" + tag);
    fs::remove(out);
    fs::remove(err);
    return o;
}

std::string show(const Outcome& o) {
    return "status " + std::to_string(o.status) + "\nstdout:\n" + o.out + "stderr:\n" + o.err;
}

// The raw text after "KEY": in a report (the first such key).
std::string jsonValue(const std::string& json, const std::string& key) {
    const std::string name = "\"" + key + "\": ";
    const size_t at = json.find(name);
    if (at == std::string::npos) return "";
    const size_t begin = at + name.size();
    const size_t end = json[begin] == '"' ? json.find('"', begin + 1) + 1 : json.find_first_of(",\n}", begin);
    return json.substr(begin, end - begin);
}

std::vector<std::string> warnings(const std::string& err) {
    std::vector<std::string> found;
    size_t at = 0;
    while ((at = err.find("warning:", at)) != std::string::npos) {
        const size_t end = err.find('\n', at);
        found.push_back(err.substr(at, end - at));
        at = end;
    }
    return found;
}

// A small problem: the synthetic surface and a turned sample of it, on a
// coarse grid so that every run is quick.
const char kOptions[] = "--points 300 --grid-size 120 --threads 2 --json report.json";

class AutoCache : public testing::Test {
protected:
    void SetUp() override {
        std::vector<Point3> model = synthetic::sampleSurface(6000, 101);
        folder_.write("model.txt", pointFile(model));
        model[1000].x += 0.25f;  // one point moved
        folder_.write("moved.txt", pointFile(model));
        model[1000].x += 0.25f;
        folder_.write("third.txt", pointFile(model));
        std::vector<Point3> data = synthetic::sampleSurface(1500, 202);
        synthetic::applyPose(data, {synthetic::angleAxisToMatrix(0.6, -0.9, 1.2), {0.4, -0.3, 0.2}});
        folder_.write("data.txt", pointFile(data));
    }

    std::string environment(const std::string& more = "") const {
        return "XDG_CACHE_HOME='" + cache_.path() + "' " + more;
    }
    std::string grids() const { return cache_.path("cloudreg/grids"); }
    std::vector<std::string> gridFiles() const {
        std::vector<std::string> names;
        std::error_code none;
        for (fs::directory_iterator it(grids(), none); !none && it != fs::directory_iterator(); ++it) {
            names.push_back(it->path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    Outcome run(const std::string& model, const std::string& more = "") const {
        return align(folder_, environment(more), model + " data.txt " + kOptions + " --grid-cache auto");
    }
    std::string report() const { return folder_.read("report.json"); }

    Folder folder_;
    Folder cache_;
};

TEST_F(AutoCache, TheSecondRunReadsTheGridAndPrintsTheSameBytes) {
    const Outcome first = run("model.txt");
    ASSERT_EQ(0, first.status) << show(first);
    EXPECT_TRUE(warnings(first.err).empty()) << first.err;
    const std::vector<std::string> files = gridFiles();
    ASSERT_EQ(1u, files.size());
    const std::string file = grids() + "/" + files[0];
    EXPECT_EQ("false", jsonValue(report(), "grid_loaded"));
    EXPECT_EQ("\"" + file + "\"", jsonValue(report(), "grid_cache"));
    EXPECT_NE(std::string::npos, first.err.find("grid cache in '" + grids() + "'")) << first.err;

    const Outcome second = run("model.txt");
    ASSERT_EQ(0, second.status) << show(second);
    EXPECT_EQ("true", jsonValue(report(), "grid_loaded"));
    EXPECT_EQ("\"" + file + "\"", jsonValue(report(), "grid_cache"));
    EXPECT_EQ(first.out, second.out);
    EXPECT_EQ(files, gridFiles());

    // One model point moved: another grid, built and kept beside the first.
    const Outcome moved = run("moved.txt");
    ASSERT_EQ(0, moved.status) << show(moved);
    EXPECT_EQ("false", jsonValue(report(), "grid_loaded"));
    EXPECT_EQ(2u, gridFiles().size());

    // Without --grid-cache nothing is read or kept, and the report says so.
    const Outcome plain = align(folder_, environment(), std::string("model.txt data.txt ") + kOptions);
    ASSERT_EQ(0, plain.status) << show(plain);
    EXPECT_EQ(first.out, plain.out);
    EXPECT_EQ("false", jsonValue(report(), "grid_loaded"));
    EXPECT_EQ("\"\"", jsonValue(report(), "grid_cache"));
}

TEST_F(AutoCache, TheBoundRemovesTheGridUsedLeastRecently) {
    ASSERT_EQ(0, run("model.txt").status);
    const std::vector<std::string> first = gridFiles();
    ASSERT_EQ(1u, first.size());
    const uintmax_t size = fs::file_size(grids() + "/" + first[0]);
    // Room for two grids, not three.
    const std::string bound = "CLOUDREG_GRID_CACHE_MAX=" + std::to_string(2 * size + size / 2);
    ASSERT_EQ(0, run("moved.txt", bound).status);
    std::vector<std::string> two = gridFiles();
    ASSERT_EQ(2u, two.size());
    const std::string movedGrid = two[0] == first[0] ? two[1] : two[0];
    // The first model's grid read again: now the moved one's is the oldest used.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const Outcome read = run("model.txt", bound);
    ASSERT_EQ(0, read.status) << show(read);
    ASSERT_EQ("true", jsonValue(report(), "grid_loaded"));

    const Outcome third = run("third.txt", bound);
    ASSERT_EQ(0, third.status) << show(third);
    EXPECT_TRUE(warnings(third.err).empty()) << third.err;
    const std::vector<std::string> kept = gridFiles();
    ASSERT_EQ(2u, kept.size());
    EXPECT_NE(kept.end(), std::find(kept.begin(), kept.end(), first[0]));
    EXPECT_EQ(kept.end(), std::find(kept.begin(), kept.end(), movedGrid));
}

TEST_F(AutoCache, ClearingEmptiesTheFolderAndSaysWhat) {
    ASSERT_EQ(0, run("model.txt").status);
    ASSERT_EQ(0, run("moved.txt").status);
    const std::vector<std::string> files = gridFiles();
    ASSERT_EQ(2u, files.size());
    const Outcome cleared = align(folder_, environment(), "--clear-grid-cache");
    ASSERT_EQ(0, cleared.status) << show(cleared);
    for (const std::string& name : files) {
        EXPECT_NE(std::string::npos, cleared.out.find("removed " + grids() + "/" + name + " (")) << cleared.out;
    }
    EXPECT_NE(std::string::npos, cleared.out.find("removed 2 files (")) << cleared.out;
    EXPECT_TRUE(gridFiles().empty());
    EXPECT_TRUE(fs::is_directory(grids()));

    const Outcome again = align(folder_, environment(), "--clear-grid-cache");
    EXPECT_EQ(0, again.status) << show(again);
    EXPECT_NE(std::string::npos, again.out.find("removed 0 files (0.0 MB)")) << again.out;
    // Only on its own: beside a run it would be easy to misread.
    EXPECT_EQ(2, align(folder_, environment(), "model.txt data.txt --clear-grid-cache").status);
}

TEST_F(AutoCache, AFolderThatCannotBeUsedIsOneWarningAndTheSameResult) {
    const Outcome plain = align(folder_, environment(), std::string("model.txt data.txt ") + kOptions);
    ASSERT_EQ(0, plain.status) << show(plain);
    folder_.write("not-a-folder", "x");
    const std::string cases[] = {"XDG_CACHE_HOME='" + folder_.path("not-a-folder") + "'", "-u XDG_CACHE_HOME -u HOME"};
    for (const std::string& env : cases) {
        const Outcome o = align(folder_, env, std::string("model.txt data.txt ") + kOptions + " --grid-cache auto");
        ASSERT_EQ(0, o.status) << env << "\n" << show(o);
        EXPECT_EQ(plain.out, o.out) << env;
        const std::vector<std::string> said = warnings(o.err);
        ASSERT_EQ(1u, said.size()) << env << "\n" << o.err;
        EXPECT_NE(std::string::npos, said[0].find("grid cache folder")) << said[0];
        EXPECT_NE(std::string::npos, said[0].find("the grid is built and not kept")) << said[0];
        EXPECT_EQ("\"\"", jsonValue(report(), "grid_cache"));
    }
}

TEST_F(AutoCache, TwoRunsWritingOneEntryAtOnceBothSucceed) {
    const std::string command = std::string("model.txt data.txt ") + kOptions + " --grid-cache auto";
    Outcome a, b;
    std::thread other([&] { b = align(folder_, environment(), command + " --json b.json", "b"); });
    a = align(folder_, environment(), command + " --json a.json", "a");
    other.join();
    ASSERT_EQ(0, a.status) << show(a);
    ASSERT_EQ(0, b.status) << show(b);
    EXPECT_EQ(a.out, b.out);
    EXPECT_TRUE(warnings(a.err).empty()) << a.err;
    EXPECT_TRUE(warnings(b.err).empty()) << b.err;
    // One whole entry, no temporary file left, and it reads.
    EXPECT_EQ(1u, gridFiles().size());
    const Outcome after = run("model.txt");
    ASSERT_EQ(0, after.status) << show(after);
    EXPECT_EQ("true", jsonValue(report(), "grid_loaded"));
    EXPECT_EQ(a.out, after.out);
}

}  // namespace
