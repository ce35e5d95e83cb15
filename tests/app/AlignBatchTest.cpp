// cloudreg-align --batch: the CSV's refusals before any work, a batch whose
// pairs end every way (aligned, ambiguous, failed) with each pair's transform
// the bytes of the pair run alone, at one pair at a time and several at once,
// a resume that runs only what is missing, and a Ctrl-C that lets the pairs
// under way finish. The example's clouds on coarse
// grids keep each pair a fraction of a second.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>
#include <map>
#include <string>
#include <vector>

#include "app/align/BatchCsv.h"
#include "tests/app/ToolRun.h"

namespace {

using cloudreg::alignapp::BatchCsvError;
using cloudreg::alignapp::parseBatchCsv;
using toolrun::Folder;

TEST(BatchCsv, ReadsNamesPathsAndOptionColumns) {
    const auto pairs = parseBatchCsv(
        "model,name,data,trim,strict\n"
        "\n"
        "/abs/m.ply, first ,d.xyz,0.2,\r\n"
        "\"sub, dir/m.ply\",second,\"d\"\"q.xyz\",,yes\n",
        "pairs.csv", "base");
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].name, "first");
    EXPECT_EQ(pairs[0].model, "/abs/m.ply");
    // A relative path is joined to the folder given as the third argument, while the absolute
    // model path above stays as written.
    EXPECT_EQ(pairs[0].data, "base/d.xyz");
    EXPECT_EQ(pairs[0].line, 3);
    EXPECT_EQ(pairs[0].options, (std::vector<std::pair<std::string, std::string>>{{"trim", "0.2"}}));
    EXPECT_EQ(pairs[1].model, "base/sub, dir/m.ply");
    EXPECT_EQ(pairs[1].data, "base/d\"q.xyz");
    // The quoted fields keep their comma, and a doubled quote becomes one. The empty trim field
    // leaves no entry at all, so a later default can still apply to this pair.
    EXPECT_EQ(pairs[1].options, (std::vector<std::pair<std::string, std::string>>{{"strict", "yes"}}));
}

TEST(BatchCsv, RefusesMalformedFilesNamingTheLine) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "pairs.csv: no header line"},
        {"name,model,data\n", "pairs.csv: no pair after the header"},
        {"name,model\na,m,d\n", "pairs.csv line 1: the header has no column 'data'"},
        {"name,model,data,name\n", "pairs.csv line 1: the column 'name' is given twice"},
        {"name,model,data,colour\n", "pairs.csv line 1: unknown column 'colour'"},
        {"name,model,data,output\n", "pairs.csv line 1: unknown column 'output'"},
        {"name,model,data\na,m,d\na,m,e\n", "pairs.csv line 3: the name 'a' is given twice"},
        {"name,model,data\n../up,m,d\n", "pairs.csv line 2: the name '../up' is not a safe file name"},
        {"name,model,data\n.hidden,m,d\n", "pairs.csv line 2: the name '.hidden' is not a safe file name"},
        {"name,model,data\nsummary.csv,m,d\n", "pairs.csv line 2: the name 'summary.csv' is the batch's own"},
        {"name,model,data\n,m,d\n", "pairs.csv line 2: the name is empty"},
        {"name,model,data\na,m\n", "pairs.csv line 2: 2 fields, the header has 3"},
        {"name,model,data\na,,d\n", "pairs.csv line 2: no model file"},
        {"name,model,data\na,\"m,d\n", "pairs.csv line 2: a quote is not closed"},
        {"name,model,data,strict\na,m,d,maybe\n", "pairs.csv line 2: strict takes yes or no, not 'maybe'"},
    };
    for (const auto& c : cases) {
        // Reaching ADD_FAILURE means the text was accepted. An exception of another type is not
        // caught here and fails the test through gtest.
        try {
            parseBatchCsv(c.text, "pairs.csv", "");
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const BatchCsvError& error) {
            // rfind with position 0 can match only at the start, so this is a prefix test: the
            // message may go on after the expected words.
            EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
        }
    }
}

// The example's clouds beside a batch file, in a folder of the test's own.
class Batch : public testing::Test {
protected:
    // gtest builds a new fixture for each test, so each one has its own Folder and its own copies.
    // copy_file throws if the target is already there.
    void SetUp() override {
        for (const char* name : {"model.txt", "data.txt"}) {
            std::filesystem::copy_file(std::string(CLOUDREG_SOURCE_DIR) + "/examples/" + name, folder.path(name));
        }
    }
    std::string read(const std::string& name) const { return folder.read(name); }
    // summary.csv's lines after the header, by name.
    std::map<std::string, std::string> summary(const std::string& out) const {
        std::map<std::string, std::string> lines;
        const std::vector<std::string> all = toolrun::lines(read(out + "/summary.csv"));
        EXPECT_EQ(all.at(0), "name,status,rms_error,separation_ratio,ambiguous,seconds");
        // The key is the text before the first comma and the value is the whole line, so callers
        // can match on columns. A name listed twice would collapse into one entry.
        for (size_t i = 1; i < all.size(); ++i) lines[all[i].substr(0, all[i].find(','))] = all[i];
        return lines;
    }
    Folder folder;
};

// Aligned on a grid of 80, ambiguous on one of 50 (a coarse grid on few
// points leaves the turned pose as good), a data file that is not there, and
// the trim of a column over the command line's.
TEST_F(Batch, RecordsEveryPairAndGivesEachTheTransformItHasAlone) {
    // An empty field falls back to the command line: with --trim 0.1 below, the first three pairs
    // run at 0.1 and only "trimmed" at its own 0.2.
    folder.write("pairs.csv",
                 "name,model,data,grid-size,points,trim\n"
                 "aligned,model.txt,data.txt,80,400,\n"
                 "ambiguous,model.txt,data.txt,50,500,\n"
                 "missing,model.txt,nothing.txt,,,\n"
                 "trimmed,model.txt,data.txt,80,400,0.2\n");
    // The pairs end with 0, 4 and 1; the failure decides the exit status of the whole batch, ahead
    // of the ambiguous pair's 4. The other pairs still run after it.
    const toolrun::Result one = toolrun::run(folder, "--batch pairs.csv --out one --threads 4 --trim 0.1");
    EXPECT_EQ(one.status, 1) << one.err;
    EXPECT_NE(one.err.find("missing: Unable to read scan"), std::string::npos) << one.err;
    const toolrun::Result several =
        toolrun::run(folder, "--batch pairs.csv --out several --threads 3 --jobs 3 --trim 0.1");
    EXPECT_EQ(several.status, 1) << several.err;

    const std::map<std::string, std::string> lines = summary("one");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines.at("aligned").rfind("aligned,0,", 0), 0u);
    EXPECT_EQ(lines.at("ambiguous").rfind("ambiguous,4,", 0), 0u);
    EXPECT_NE(lines.at("ambiguous").find(",true,"), std::string::npos);
    // A failed pair has a line too, with rms_error and separation_ratio left empty and ambiguous
    // false. It gets no folder, as the next check shows.
    EXPECT_EQ(lines.at("missing").rfind("missing,1,,,false,", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(folder.path("one/missing")));
    EXPECT_NE(read("one/summary.json").find("\"message\": \"Unable to read scan 'nothing.txt'"), std::string::npos)
        << read("one/summary.json");

    const struct {
        const char* name;
        const char* options;
    } alone[] = {{"aligned", "--grid-size 80 --points 400 --trim 0.1"},
                 {"ambiguous", "--grid-size 50 --points 500 --trim 0.1"},
                 {"trimmed", "--grid-size 80 --points 400 --trim 0.2"}};
    // The single runs use 2 threads where the batches had 4 and 3, so equal bytes also show that
    // the result does not depend on the thread count or on pairs running side by side.
    for (const auto& pair : alone) {
        const std::string name = pair.name;
        const toolrun::Result single = toolrun::run(folder, std::string("model.txt data.txt --threads 2 --output ") +
                                                                pair.name + ".txt " + pair.options);
        // Only a failure is ruled out here, since the ambiguous pair may end with a status other
        // than 0 and still write its transform.
        ASSERT_NE(single.status, 1) << single.err;
        EXPECT_EQ(read("one/" + name + "/transform.txt"), read(name + ".txt")) << name;
        EXPECT_EQ(read("several/" + name + "/transform.txt"), read(name + ".txt")) << name;
        EXPECT_NE(read("one/" + name + "/report.json").find("\"transform\""), std::string::npos);
    }
    // These two pairs differ in nothing but trim. Were the files equal, the comparisons above
    // could not tell which of the two values a pair had used.
    EXPECT_NE(read("aligned.txt"), read("trimmed.txt"));  // the column's trim, not the command line's
}

// The resume, with the grids kept in a folder from one batch to the next.
TEST_F(Batch, ResumesOnlyWhatIsMissingAndRefusesABadValueBeforeAnyWork) {
    folder.write("pairs.csv",
                 "name,model,data,grid-size,points\n"
                 "aligned,model.txt,data.txt,80,400\n"
                 "ambiguous,model.txt,data.txt,50,500\n");
    std::filesystem::create_directory(folder.path("grids"));
    // With one pair ambiguous and none failed, the batch ends with 4.
    ASSERT_EQ(toolrun::run(folder, "--batch pairs.csv --out out --threads 4 --grid-cache grids").status, 4);
    EXPECT_NE(read("out/ambiguous/report.json").find("\"grid_loaded\": false"), std::string::npos);
    const std::map<std::string, std::string> before = summary("out");
    const std::string transform = read("out/ambiguous/transform.txt");
    // The missing transform alone makes this pair count as not done: its report and its summary
    // line are still in place.
    std::filesystem::remove(folder.path("out/ambiguous/transform.txt"));

    const toolrun::Result again = toolrun::run(folder, "--batch pairs.csv --out out --threads 4");
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("holds a batch already: --resume"), std::string::npos) << again.err;
    const toolrun::Result resumed =
        toolrun::run(folder, "--batch pairs.csv --out out --threads 4 --resume --grid-cache grids");
    EXPECT_EQ(resumed.status, 4) << resumed.err;
    // The report was written anew by the resumed run, and its grid came from the folder the first
    // batch filled.
    EXPECT_NE(read("out/ambiguous/report.json").find("\"grid_loaded\": true"), std::string::npos);
    EXPECT_EQ(resumed.err.find("aligned:"), std::string::npos) << resumed.err;
    EXPECT_NE(resumed.err.find("ambiguous:"), std::string::npos) << resumed.err;
    const std::map<std::string, std::string> after = summary("out");
    ASSERT_EQ(after.size(), 2u);
    // The line includes the seconds column, so equality shows that it was carried over; a second
    // run of the pair would hardly take exactly the same time.
    EXPECT_EQ(after.at("aligned"), before.at("aligned"));
    EXPECT_EQ(read("out/ambiguous/transform.txt"), transform);

    // The bad value is in the last row, after a valid pair. That no output folder exists
    // afterwards shows that the whole file is checked before the first pair starts.
    folder.write("bad.csv", "name,model,data,trim\nfine,model.txt,data.txt,\nodd,model.txt,data.txt,lots\n");
    const struct {
        const char* arguments;
        const char* message;
    } refusals[] = {
        {"--batch bad.csv --out refused", "bad.csv line 3: --trim needs a number, not 'lots'"},
        {"--batch pairs.csv --out refused --report pdf", "--report names the pages' kind, html, not 'pdf'"},
    };
    for (const auto& c : refusals) {
        const toolrun::Result refused = toolrun::run(folder, c.arguments);
        EXPECT_EQ(refused.status, 1) << c.arguments;
        EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
        EXPECT_FALSE(std::filesystem::exists(folder.path("refused"))) << c.arguments;
    }
}

// Ctrl-C once the first pair has ended: the pairs under way finish, no other
// starts, the summary says what is done; the resume does the rest.
TEST_F(Batch, ACtrlCFinishesThePairsUnderWayAndAResumeTheRest) {
    std::string csv = "name,model,data,grid-size,points\n";
    // The point counts run from 400 to 407, so the eight pairs are alike in cost but no two are
    // the same problem.
    for (int k = 0; k < 8; ++k)
        csv += "p" + std::to_string(k) + ",model.txt,data.txt,80," + std::to_string(400 + k) + "\n";
    folder.write("pairs.csv", csv);
    const std::string where = folder.path();
    // The program is started by fork and exec, not through a shell, so that pid is the program
    // itself and the signal reaches it directly.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        // If chdir or execl fails, the child leaves by _exit, which skips the exit handlers and
        // buffered output copied from the test process. The parent then sees 127 instead of 3.
        if (::chdir(where.c_str()) == 0) {
            ::execl(CLOUDREG_BINARY, CLOUDREG_BINARY, "--batch", "pairs.csv", "--out", "out", "--jobs", "2",
                    "--threads", "2", "--trim", "0.1", static_cast<char*>(nullptr));
        }
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Two lines are the header and the first finished pair. The short sleep lets the signal arrive
    // while pairs are still left to run, and the deadline keeps a stuck program from holding the
    // test for ever.
    while (toolrun::lines(read("out/summary.csv")).size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGINT);
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    // A process killed by SIGINT's default action would not count as exited, so this shows that
    // the program caught the signal and ended by itself.
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 3);
    const std::map<std::string, std::string> done = summary("out");
    // How many pairs finish depends on timing, so only the bounds are fixed: at least the one
    // waited for, and fewer than all eight.
    EXPECT_GE(done.size(), 1u);
    EXPECT_LT(done.size(), 8u);
    for (const auto& [name, line] : done) {
        EXPECT_NE(line.find(",false,"), std::string::npos) << line;
        EXPECT_TRUE(std::filesystem::exists(folder.path("out/" + name + "/transform.txt"))) << name;
    }
    // The JSON summary accounts for the rest: with 3 pairs done, for example, not_run must be 5.
    EXPECT_NE(read("out/summary.json").find("\"not_run\": " + std::to_string(8 - done.size())), std::string::npos);

    const toolrun::Result resumed = toolrun::run(folder, "--batch pairs.csv --out out --threads 4 --trim 0.1 --resume");
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(summary("out").size(), 8u);
    // The program names a pair on stderr when it runs it, so a finished pair's name must not
    // appear there.
    for (const auto& [name, line] : done) EXPECT_EQ(resumed.err.find(name + ":"), std::string::npos) << name;
}

}  // namespace
