/*
 * Runs cloudreg-merge from command line to exit status. run() parses and checks the settings,
 * reads the scans, picks candidate pairs, aligns them on a shared thread budget, places the views
 * from the resulting edges and writes the outputs. The order matters: settings and scans are
 * checked before the outputs are written, and a stop during alignment still goes on to placement
 * with the edges returned. A time limit and a Ctrl-C share one stop flag, and TimeLimitWatch
 * remembers whether the limit was reached. Failures travel as exceptions: run() turns malformed
 * command lines into the usage status, runMerge() the others into the failure status.
 */
#include "app/merge/MergeDriver.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/ThreadSetting.h"
#include "app/align/AlignArguments.h"
#include "app/align/Batch.h"
#include "app/align/ExitStatus.h"
#include "app/align/Interrupt.h"
#include "app/align/JsonWriter.h"
#include "cloudreg/Version.h"
#include "merge/Merge.h"
#include "merge/MergeOutputs.h"
#include "scanio/ScanFile.h"
#include "threads/Parallel.h"

namespace cloudreg::mergeapp {

// Printed as it stands by --help. The defaults quoted in it are plain text, not built from the
// constants, so a change to kThreadsPerPair, merge::kFitnessFloor or a similar default has to be
// repeated here.
const char* const kMergeUsage = R"(Usage: cloudreg-merge SCAN... --out DIR [options]

Places partial views of one object (two or more scan files) in one frame,
through pairs whose alignment cloudreg-align proves; a view no trusted pair
reaches is left unplaced and said so. README.md, "Scan sets", has the rules.

Outputs in DIR:
  poses.json             every view's transform into the frame of the first
                         placed view (or why it is not placed), every pair
                         aligned with why it was kept or left out
  merged.ply             the placed views' points in that frame
  picture.png            the placed views in colours, three directions
  edges/I-J/result.json  each pair's report, as cloudreg-align --json writes it
  report.html            the views in 3-D in the frame, each toggled, and the
                         edges kept and left out (a build with the page template)

Options:
  --out DIR              the folder for the outputs (required)
  --voxel SIZE           thin merged.ply to one point per voxel of SIZE file units
  --threads N            threads in all (every processor when 0 or not given;
                         CLOUDREG_THREADS when not given)
  --jobs N               pairs aligned at once (threads / 3 by default), the
                         threads shared among them
  --time-limit S         stop after S seconds: pairs under way stop, those not
                         started are left out, what was finished is placed
                         and written (status 3)
  --grid-cache auto|DIR  keep the views' distance grids in the user's cache
                         folder or in DIR
  --quiet                no progress lines
  --json                 poses.json on standard output too

The pairs and the trust in them:
  --fitness-floor F      an edge is trusted only with a fitness of at least F
                         (0.6): the share of the data view's points within 2%
                         of the model view's radius after alignment
  --all-pairs-up-to N    every pair of views is aligned up to N views (6);
                         beyond, each view's pairs of most overlap after a
                         coarse alignment
  --neighbours K         those pairs per view (3)
  --separation-cubes N   rotation cubes each pair's separation proof may split
                         (2000); an edge is trusted only when it is proven
  --pair-time-limit S    seconds each pair's search may take (20; the two views
                         of a 1.7 m figure meet its tolerance in under one): a
                         pair of views that do not overlap (or of different
                         objects) never does, and is stopped there, its
                         separation not run, and not trusted (the only setting
                         by the clock: such a pair's numbers may differ from
                         run to run)
  --trim F, --overlap F  the pairs' trim (by default each pair's own estimate
                         from its overlap)
  --points N             data points each pair's search samples (1000)
  --grid-size N          cells per axis of each model view's distance grid (300)
  --seed N               the seed of every sample (1)
  --help, --version

Exit status: 0 every view placed and none flagged; 4 a view left unplaced or
flagged (placed through one edge only); 3 stopped early; 1 a file or setting
refused, or an output that could not be written; 2 a malformed command line.
)";

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using alignapp::kAligned;
using alignapp::kFailed;
using alignapp::kStoppedEarly;
using alignapp::kUsage;
// Divides the threads into the default number of jobs: 16 threads give 16 / 3 = 5 pairs at once.
constexpr int kThreadsPerPair = 3;

// A malformed command line. run() catches it itself, so that it ends with kUsage and a pointer to
// --help. It is a different type from alignapp::UsageError, which checkPairOptions converts into
// this one.
struct UsageError {
    std::string message;
};
// A well-formed command with a setting that cannot be used, such as an --out that names a file. It
// does not derive from std::exception, so runMerge needs a handler of its own for it.
struct Refusal {
    std::string message;
};

// The command line as parse() read it. An empty optional means that the option was not given,
// which differs from any value: without threads the environment is asked, while a given 0 goes
// straight to resolveThreadCount.
struct MergeCommand {
    bool help = false;
    bool version = false;
    std::vector<std::string> scans;
    std::string out;
    std::optional<double> voxel;
    std::optional<int> threads;
    std::optional<int> jobs;
    std::optional<double> timeLimit;
    std::string gridCache;
    bool quiet = false;
    bool json = false;
    double fitnessFloor = merge::kFitnessFloor;
    merge::CandidateOptions candidates;
    int64_t separationCubes = merge::kMergeSeparationCubes;
    double pairTimeLimit = merge::kMergePairTimeLimit;
    std::vector<std::string> pairOptions;  // passed to every pair
    uint64_t seed = 1;
};

// Until stopped (or its scope ends), stops the pairs under way when the
// time limit passes, as a Ctrl-C does.
class TimeLimitWatch {
public:
    // The thread is started even without a deadline and then returns at once, so stop() joins it
    // in the same way in both cases. With a deadline already past, the wait ends immediately and
    // the flag is raised.
    explicit TimeLimitWatch(std::optional<Clock::time_point> deadline)
        : watch_([this, deadline] {
              if (!deadline) return;
              std::unique_lock<std::mutex> lock(mutex_);
              // The predicate is tested before sleeping, so a stop() that came before the thread
              // got going is not missed, and a spurious wake-up goes back to waiting. Only a
              // deadline reached with finished_ still false counts as passed.
              if (!wake_.wait_until(lock, *deadline, [this] { return finished_; })) {
                  passed_ = true;
                  alignapp::stopFlag().store(true);
              }
          }) {}
    // Needed when the alignment throws: destroying a std::thread that is still joinable would
    // terminate the program.
    ~TimeLimitWatch() { stop(); }
    TimeLimitWatch(const TimeLimitWatch&) = delete;
    TimeLimitWatch& operator=(const TimeLimitWatch&) = delete;

    // Ends the watch; gives whether the time limit passed.
    bool stop() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        wake_.notify_all();
        // The destructor comes here again after an explicit stop(). The thread is no longer
        // joinable by then, and the answer stays the same.
        if (watch_.joinable()) watch_.join();
        return passed_;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool finished_ = false;
    bool passed_ = false;  // written by the watch before it ends, read after the join
    std::thread watch_;    // last: it starts once the members it uses are made
};

// Reads a finite number within the limits or throws UsageError. high is included; low is included
// unless lowOpen is set, so --voxel 0 is refused while --fitness-floor 0 is accepted.
double number(const std::string& option, const std::string& value, double low, double high, bool lowOpen) {
    char* end = nullptr;
    const double x = std::strtod(value.c_str(), &end);
    // An empty value needs its own test, because strtod then stops at the terminating null just as
    // after a complete number. Trailing text is refused: for "5s" end points at the "s".
    if (value.empty() || *end != '\0' || !std::isfinite(x) || (lowOpen ? !(x > low) : !(x >= low)) || !(x <= high)) {
        throw UsageError{"cloudreg-merge: Invalid setting " + option + " = " + value};
    }
    return x;
}

// The counterpart of number() for decimal integers, with both limits included. "2.5" is refused,
// since strtoll stops at the point.
long long whole(const std::string& option, const std::string& value, long long low, long long high) {
    char* end = nullptr;
    const long long x = std::strtoll(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || x < low || x > high) {
        throw UsageError{"cloudreg-merge: Invalid setting " + option + " = " + value};
    }
    return x;
}

MergeCommand parse(int argc, const char* const* argv) {
    MergeCommand c;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        std::string value;
        bool hasValue = false;
        // Only arguments that begin with two dashes are split, at their first equals sign, so a
        // scan file may have one in its name: "--voxel=0.5" becomes "--voxel" and "0.5", and
        // "a=b.ply" stays whole.
        if (argument.rfind("--", 0) == 0 && argument.find('=') != std::string::npos) {
            value = argument.substr(argument.find('=') + 1);
            argument = argument.substr(0, argument.find('='));
            hasValue = true;
        }
        // Gives the option's value from either spelling. For "--jobs 4" it advances i past the
        // "4", so a branch must call it exactly once; a second call would swallow the following
        // argument.
        const auto next = [&]() -> std::string {
            if (hasValue) return value;
            if (i + 1 >= argc) throw UsageError{"cloudreg-merge: " + argument + " needs a value"};
            return argv[++i];
        };
        if (argument == "--help" || argument == "-h") {
            c.help = true;
        } else if (argument == "--version") {
            c.version = true;
        } else if (argument == "--out") {
            c.out = next();
        } else if (argument == "--voxel") {
            c.voxel = number(argument, next(), 0.0, 1e300, true);
        } else if (argument == "--threads") {
            c.threads = static_cast<int>(whole(argument, next(), 0, kMostThreads));
        } else if (argument == "--jobs") {
            c.jobs = static_cast<int>(whole(argument, next(), 1, 1024));
        } else if (argument == "--time-limit") {
            c.timeLimit = number(argument, next(), 0.0, 1e300, true);
        } else if (argument == "--grid-cache") {
            c.gridCache = next();
        } else if (argument == "--quiet") {
            c.quiet = true;
        } else if (argument == "--json") {
            c.json = true;
        } else if (argument == "--fitness-floor") {
            c.fitnessFloor = number(argument, next(), 0.0, 1.0, false);
        } else if (argument == "--all-pairs-up-to") {
            c.candidates.allPairsUpTo = static_cast<size_t>(whole(argument, next(), 0, 100000));
        } else if (argument == "--neighbours") {
            c.candidates.neighbours = static_cast<int>(whole(argument, next(), 1, 100000));
        } else if (argument == "--pair-time-limit") {
            c.pairTimeLimit = number(argument, next(), 0.0, 1e9, true);
        } else if (argument == "--separation-cubes") {
            c.separationCubes = whole(argument, next(), 1, 1000000000);
        } else if (argument == "--trim" || argument == "--overlap" || argument == "--points" ||
                   argument == "--grid-size") {
            // Not interpreted here: option and value are kept as two neighbouring entries, the
            // form in which checkPairOptions and the pairs' own argument lists take them.
            c.pairOptions.push_back(argument);
            c.pairOptions.push_back(next());
        } else if (argument == "--seed") {
            // One seed serves the whole run: it is stored for reading and placement, for the
            // choice of candidates, and as the text given to every pair. Changing one of these
            // alone would let the samples drift apart.
            const std::string v = next();
            c.seed = static_cast<uint64_t>(whole(argument, v, 0, INT64_MAX));
            c.candidates.seed = c.seed;
            c.pairOptions.push_back("--seed");
            c.pairOptions.push_back(v);
        } else if (argument.rfind('-', 0) == 0 && argument != "-") {
            // A lone "-" is not an option and goes on to the list of scans.
            throw UsageError{"cloudreg-merge: unknown option " + argument};
        } else {
            c.scans.push_back(argv[i]);
        }
    }
    // Help and version need neither scans nor --out, so they leave before those are required.
    if (c.help || c.version) return c;
    if (c.out.empty()) throw UsageError{"cloudreg-merge: --out DIR is required"};
    if (c.scans.size() < 2) throw UsageError{"cloudreg-merge: at least two scan files are needed"};
    return c;
}

// The pair options and their values as cloudreg-align reads them: refused
// here, before any work, rather than by every pair.
void checkPairOptions(const std::vector<std::string>& arguments) {
    // Holds pointers into the strings of arguments, which outlive the call. Two file names
    // complete the command line, as a pair has a model and a data scan; the parsed result is
    // discarded because only the exception matters.
    std::vector<const char*> argv{"cloudreg-align"};
    for (const std::string& a : arguments) argv.push_back(a.c_str());
    argv.push_back("model");
    argv.push_back("data");
    try {
        (void)alignapp::parseAlignArguments(static_cast<int>(argv.size()), argv.data());
    } catch (const alignapp::UsageError& error) {
        // The message is put under the name of the program the user ran, by exchanging the
        // "cloudreg-align: " in front for "cloudreg-merge: ".
        std::string message = error.what();
        const std::string prefix = "cloudreg-align: ";
        if (message.rfind(prefix, 0) == 0) message.erase(0, prefix.size());
        throw UsageError{"cloudreg-merge: " + message};
    }
}

// Gives the settings as a JSON object ready to be placed inside poses.json. The pair options are
// the full list the pairs received, including those that mergePairArguments adds, so the record
// shows more than the user typed.
std::string settingsJson(const MergeCommand& c, const std::vector<std::string>& pairArguments) {
    alignapp::JsonWriter json;
    json.beginObject();
    json.number("fitness_floor", c.fitnessFloor);
    json.integer("all_pairs_up_to", static_cast<long long>(c.candidates.allPairsUpTo));
    json.integer("neighbours", c.candidates.neighbours);
    json.integer("separation_cubes", c.separationCubes);
    json.number("pair_time_limit", c.pairTimeLimit);
    json.number("consistency_degrees", merge::kConsistencyDegrees);
    json.number("consistency_size_fraction", merge::kConsistencySizeFraction);
    json.optionalNumber("voxel", c.voxel);
    json.integer("seed", static_cast<long long>(c.seed));
    std::string options;
    // Joined by single blanks: "--points" and "500" become "--points 500".
    for (const std::string& a : pairArguments) options += (options.empty() ? "" : " ") + a;
    json.text("pair_options", options);
    json.endObject();
    // Final newlines are dropped first, or the indentation added after each newline below would
    // leave a last line of two blanks.
    std::string text = json.str();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // Nested one level inside poses.json.
    std::string nested;
    for (const char ch : text) {
        nested += ch;
        if (ch == '\n') nested += "  ";
    }
    return nested;
}

int run(int argc, const char* const* argv) {
    // Taken before anything else, so that the time limit and the reported seconds include reading
    // the scans and choosing the pairs.
    const Clock::time_point start = Clock::now();
    MergeCommand command;
    try {
        command = parse(argc, argv);
        checkPairOptions(command.pairOptions);
    } catch (const UsageError& error) {
        std::cerr << error.message << "\nRun 'cloudreg-merge --help' for the options.\n";
        return kUsage;
    }
    if (command.help) {
        std::cout << kMergeUsage;
        return kAligned;
    }
    if (command.version) {
        std::cout << "cloudreg-merge " << CLOUDREG_VERSION << "\n";
        return kAligned;
    }
    std::error_code failure;
    // A path that does not exist yet passes; only something other than a folder is refused. The
    // error_code forms are used, so a failing query does not throw.
    if (fs::exists(command.out, failure) && !fs::is_directory(command.out, failure)) {
        throw Refusal{"cloudreg-merge: Unable to write into --out '" + command.out + "': it is not a folder"};
    }
    if (!command.gridCache.empty() && command.gridCache != "auto" && !fs::is_directory(command.gridCache, failure)) {
        throw Refusal{"cloudreg-merge: --grid-cache takes 'auto' or a folder, not '" + command.gridCache + "'"};
    }
    int threads = 0;
    // The environment is read only without --threads, so a bad value there cannot refuse a run
    // that sets its own count.
    if (command.threads) {
        threads = *command.threads;
    } else {
        int32_t fromEnvironment = 0;
        const std::string problem = readThreadEnvironment(fromEnvironment);
        if (!problem.empty()) {
            throw Refusal{"cloudreg-merge: " + problem};
        }
        threads = fromEnvironment;
    }
    threads = resolveThreadCount(threads);
    // Never more jobs than threads and never fewer than one: 2 threads give 2 / 3 = 0, raised to
    // 1, and --jobs 8 on 4 threads becomes 4.
    const int jobs = std::max(1, std::min(command.jobs.value_or(threads / kThreadsPerPair), threads));
    // The division rounds down, so the total stays within the budget: 16 threads and 5 jobs give 3
    // each, with one left over.
    const int perPair = std::max(1, threads / jobs);

    // Every view read before any work: a file that cannot be is refused by
    // name, and DIR is left as it was.
    scanio::ScanReadOptions reading;
    reading.seed = command.seed;
    std::vector<scanio::Scan> scans;
    for (const std::string& file : command.scans) scans.push_back(scanio::readScan(file, reading));
    // Kept in the order of command.scans: a view's index finds its file name in the messages
    // below, so no view may be skipped or moved here.
    std::vector<merge::ViewPoints> views;
    for (const scanio::Scan& scan : scans) views.push_back({scan.xyz(), scan.count()});

    alignapp::catchInterrupts();
    merge::CandidateOptions candidateOptions = command.candidates;
    candidateOptions.threads = threads;
    const std::vector<merge::CandidatePair> candidates = merge::candidatePairs(views, candidateOptions);
    std::vector<std::string> pairArguments = merge::mergePairArguments(command.separationCubes);
    pairArguments.insert(pairArguments.end(), command.pairOptions.begin(), command.pairOptions.end());
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    if (!command.quiet) {
        std::cerr << "cloudreg-merge: " << views.size() << " views, " << candidates.size() << " pairs to align, "
                  << jobs << " at once on " << perPair << (perPair == 1 ? " thread" : " threads") << " each\n";
    }

    std::optional<Clock::time_point> deadline;
    if (command.timeLimit) {
        // The option accepts values up to 1e300, which would overflow the clock's integer count.
        // The cap of 3.15e9 seconds, about a hundred years, is 3.15e18 nanoseconds and fits a
        // signed 64-bit count.
        deadline = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(std::min(*command.timeLimit, 3.15e9)));
    }
    size_t done = 0;
    alignapp::PairRunner runner(command.gridCache, perPair, "");
    runner.setQuiet(command.quiet);
    std::vector<merge::MergeEdge> edges;
    bool timeUp = false;
    {
        // Confined to this block, so the limit can raise the flag only while pairs are being
        // aligned. Placement and writing run after the watch has been joined.
        TimeLimitWatch watch(deadline);
        edges = merge::alignCandidates(
            command.scans, candidates, pairArguments, runner, jobs, perPair, command.pairTimeLimit,
            [&](const merge::MergeEdge& edge, double seconds) {
                ++done;
                if (command.quiet) return;
                const std::string why = merge::trustReason(edge, command.fitnessFloor);
                char line[512];
                // A reason too long for the buffer is cut off by snprintf rather than written past
                // its end.
                std::snprintf(line, sizeof line, "cloudreg-merge: pair %d-%d (%zu of %zu): %s, %.1f s", edge.from,
                              edge.to, done, candidates.size(), why.empty() ? "trusted" : why.c_str(), seconds);
                // On a terminal the current line is cleared first, so that nothing of a progress
                // line is left beside this one; a log gets no control codes.
                std::cerr << (terminal ? "\r\033[K" : "") << line << "\n" << std::flush;
            },
            [&] { return !alignapp::stopFlag().load(); });
        timeUp = watch.stop();
    }
    // True for a time limit and a Ctrl-C alike; timeUp tells them apart wherever a cause is named.
    const bool stopped = alignapp::stopFlag().load();
    for (merge::MergeEdge& edge : edges) {
        // A pair sees only the raised flag and calls itself interrupted whichever cause raised it.
        // If the watch reports that the limit passed, the edge is relabelled; this must come
        // before placement and output, which take the edges with their messages.
        if (edge.status == kStoppedEarly && edge.message == "interrupted") {
            edge.message = timeUp ? "time limit" : "interrupted";
        }
    }

    merge::PlacementOptions placing;
    placing.fitnessFloor = command.fitnessFloor;
    placing.seed = command.seed;
    placing.threads = threads;
    // Also reached after a stop, so the pairs that were finished still place their views.
    const merge::MergeResult result = merge::placeViews(views, edges, placing);
    merge::MergeOutputSettings outputs;
    outputs.voxel = command.voxel;
    outputs.settingsJson = settingsJson(command, pairArguments);
    // Measured before the outputs are written, so their writing is not counted. The same value
    // goes into the files, the standard output and the summary.
    outputs.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    merge::writeMergeOutputs(command.out, command.scans, views, result, outputs);
    if (command.json) {
        std::cout << merge::posesJson(command.scans, views, result, outputs.settingsJson, outputs.seconds)
                  << std::flush;
    }
    size_t placed = 0, kept = 0, pruned = 0;
    for (const merge::ViewPlacement& v : result.views) placed += v.placed ? 1 : 0;
    for (const merge::MergeEdge& e : result.edges) {
        kept += e.kept ? 1 : 0;
        pruned += e.pruned ? 1 : 0;
    }
    if (!command.quiet) {
        for (size_t v = 0; v < result.views.size(); ++v) {
            // A reason can belong to a placed view too: it is then a flag on the placement,
            // otherwise the explanation for its absence.
            if (!result.views[v].reason.empty()) {
                std::cerr << "cloudreg-merge: view " << v << " '" << command.scans[v]
                          << "': " << (result.views[v].placed ? "flagged: " : "not placed: ") << result.views[v].reason
                          << "\n";
            }
        }
    }
    char summary[256];
    std::snprintf(summary, sizeof summary,
                  "cloudreg-merge: %zu of %zu views placed, %zu edges kept, %zu pruned, %zu pairs aligned; %.1f s",
                  placed, result.views.size(), kept, pruned, candidates.size(), outputs.seconds);
    // Printed even with --quiet, which silences only the progress and the notes on single views.
    std::cerr << summary << (stopped ? (timeUp ? " (time limit)" : " (interrupted)") : "") << "\n";
    // A stop outranks the result: even with every view placed, the status says that the run ended
    // early.
    if (stopped) return kStoppedEarly;
    return merge::mergeStatus(result);
}

}  // namespace

// The outer boundary for exceptions: those handled below become one line on standard error and
// kFailed. std::bad_alloc has to stand before std::exception, its base class, or its own message
// would never be used.
int runMerge(int argc, const char* const* argv) {
    try {
        return run(argc, argv);
    } catch (const Refusal& refusal) {
        std::cerr << refusal.message << "\n";
    } catch (const scanio::ScanFileError& error) {
        std::cerr << "cloudreg-merge: " << error.what() << "\n";
    } catch (const std::bad_alloc&) {
        std::cerr << "cloudreg-merge: Out of memory: the views are too large for this machine\n";
    } catch (const std::exception& error) {
        std::cerr << "cloudreg-merge: " << error.what() << "\n";
    }
    return kFailed;
}

}  // namespace cloudreg::mergeapp
