#include "app/align/Batch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "align/Aligner.h"
#include "align/GridCacheFolder.h"
#include "app/ThreadSetting.h"
#include "app/align/AlignReport.h"
#include "app/align/BatchCsv.h"
#include "app/align/ExitStatus.h"
#include "app/align/Interrupt.h"
#include "app/align/JsonWriter.h"
#include "app/align/OutputFile.h"
#include "app/align/PairSteps.h"
#include "cloudreg/Error.h"
#include "report/AlignmentPage.h"
#include "report/Page.h"
#include "threads/Parallel.h"

namespace cloudreg::alignapp {

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Threads per pair by default, the pairs at once being the rest: one search
// keeps about 3 of 15 threads busy on small problems (its rounds wait for
// their slowest cube), so on 15 processors 5 pairs at once of 3 threads
// each align about twice as many pairs per second as one pair on all 15
// (bench/README.md, "Many pairs").
constexpr int kThreadsPerPair = 3;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }


std::string optionalText(const std::optional<double>& value, const char* pattern) {
    if (!value || !std::isfinite(*value)) return {};
    char text[64];
    std::snprintf(text, sizeof text, pattern, *value);
    return text;
}

}  // namespace

const char* const kBatchSummaryHeader = "name,status,rms_error,separation_ratio,ambiguous,seconds\n";

std::string batchSummaryLine(const PairOutcome& o) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", o.seconds);
    return o.name + "," + std::to_string(o.status) + "," + optionalText(o.rmsError, "%.9g") + "," +
           optionalText(o.separationRatio, "%.6g") + "," + (o.ambiguous ? "true" : "false") + "," + seconds + "\n";
}

namespace {

// A line of an earlier run's summary.csv; null for the header or a line cut short.
std::optional<PairOutcome> parseSummaryLine(const std::string& line) {
    std::vector<std::string> fields(1);
    for (const char c : line) {
        if (c == ',')
            fields.emplace_back();
        else
            fields.back() += c;
    }
    if (fields.size() != 6 || fields[0] == "name") return std::nullopt;
    PairOutcome o;
    o.name = fields[0];
    char* end = nullptr;
    o.status = static_cast<int>(std::strtol(fields[1].c_str(), &end, 10));
    if (fields[1].empty() || *end != '\0') return std::nullopt;
    if (!fields[2].empty()) o.rmsError = std::strtod(fields[2].c_str(), nullptr);
    if (!fields[3].empty()) o.separationRatio = std::strtod(fields[3].c_str(), nullptr);
    o.ambiguous = fields[4] == "true";
    o.seconds = std::strtod(fields[5].c_str(), nullptr);
    return o;
}

void writeWhole(const fs::path& path, const std::string& text) {
    const fs::path temporary = path.parent_path() / ("." + path.filename().string() + ".part");
    {
        std::ofstream out(temporary, std::ios::binary);
        out << text;
        out.close();
        if (!out) {
            std::remove(temporary.c_str());
            throw std::runtime_error("Unable to write '" + path.string() + "': the write failed (disk full?)");
        }
    }
    fs::rename(temporary, path);
}

// The options of the command line that a pair's own settings start from:
// the batch's own and the outputs are the batch's to give.
std::vector<std::string> baseArguments(int argc, const char* const* argv) {
    static const std::set<std::string> batchValued = {"--batch",  "--out",  "--jobs",       "--moved", "--picture",
                                                      "--output", "--json", "--grid-cache", "--report"};
    std::vector<std::string> kept;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const std::string option = argument.substr(0, argument.find('='));
        if (option == "--resume") continue;
        if (batchValued.count(option)) {
            if (option == argument) ++i;  // its value follows
            continue;
        }
        kept.push_back(argument);
    }
    return kept;
}

// `arguments` without any of `options` (and a value that follows one).
std::vector<std::string> without(const std::vector<std::string>& arguments, const std::set<std::string>& options) {
    std::vector<std::string> kept;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string option = arguments[i].substr(0, arguments[i].find('='));
        if (!options.count(option)) {
            kept.push_back(arguments[i]);
        } else if (option == arguments[i] && !isBatchSwitchColumn(option.substr(2))) {
            ++i;
        }
    }
    return kept;
}

}  // namespace

AlignCommand pairCommand(const std::vector<std::string>& base, const BatchPair& pair) {
    std::set<std::string> replaced;
    for (const auto& [column, value] : pair.options) {
        replaced.insert("--" + column);
        // Either one sets the trim: the column's must not lose to the other.
        if (column == "trim") replaced.insert("--overlap");
        if (column == "overlap") replaced.insert("--trim");
    }
    std::vector<std::string> arguments = without(base, replaced);
    for (const auto& [column, value] : pair.options) {
        if (!isBatchSwitchColumn(column)) {
            arguments.push_back("--" + column + "=" + value);
        } else if (value == "yes" || value == "true" || value == "1") {
            arguments.push_back("--" + column);
        }
    }
    arguments.push_back(pair.model);
    arguments.push_back(pair.data);
    std::vector<const char*> argv = {"cloudreg-align"};
    for (const std::string& a : arguments) argv.push_back(a.c_str());
    AlignCommand command = parseAlignArguments(static_cast<int>(argv.size()), argv.data());
    if (!command.configFile.empty()) {
        // The grid cache is the batch's, whatever the file says.
        const std::string cache = command.gridCacheFile;
        applyConfig(command.configFile, command);
        command.gridCacheFile = cache;
    }
    return command;
}

namespace {

std::string extensionSetting(const std::string& value) {
    return value.empty() || value[0] != '.' ? value : value.substr(1);
}

// What the search hears from a batch: a second Ctrl-C stops it (the flag), a
// time limit per pair, the separation's allowance; no progress lines, which
// pairs at once would mix up.
class PairObserver : public SearchObserver {
public:
    PairObserver(std::optional<Clock::time_point> searchDeadline, std::optional<Clock::time_point> deadline,
                 double separationSeconds, bool separateAfterStop)
        : searchDeadline_(searchDeadline),
          deadline_(deadline),
          separationSeconds_(separationSeconds),
          separateAfterStop_(separateAfterStop) {}

    bool keepSearching(const SearchState&) override {
        const bool keep = !alignapp::stopFlag().load() && !(searchDeadline_ && Clock::now() >= *searchDeadline_);
        if (!keep) searchStopped_ = true;
        return keep;
    }
    bool keepSeparating(const SeparationState&) override {
        if (searchStopped_ && !separateAfterStop_) return false;
        const Clock::time_point now = Clock::now();
        if (!separationStart_) separationStart_ = now;
        if (std::chrono::duration<double>(now - *separationStart_).count() >= separationSeconds_) {
            separationTimeSpent_ = true;
            return false;
        }
        return !alignapp::stopFlag().load() && !(deadline_ && now >= *deadline_);
    }
    const std::atomic<bool>* stopFlag() override { return &alignapp::stopFlag(); }
    void stopped(const RegistrationResult& result) override {
        const bool interrupted = alignapp::stopFlag().load();
        if (result.stoppedBy == StopReason::StoppedEarly) {
            early_ = interrupted ? EarlyStop::Interrupt : EarlyStop::TimeLimit;
        } else if (result.separation.end == SeparationEnd::StoppedEarly && interrupted) {
            early_ = EarlyStop::Interrupt;
        }
    }
    EarlyStop earlyStop() const { return early_; }
    bool separationTimeSpent() const { return separationTimeSpent_; }

private:
    std::optional<Clock::time_point> searchDeadline_;
    std::optional<Clock::time_point> deadline_;
    double separationSeconds_;
    bool separateAfterStop_;
    std::atomic<bool> searchStopped_{false};
    std::optional<Clock::time_point> separationStart_;
    bool separationTimeSpent_ = false;
    EarlyStop early_ = EarlyStop::None;
};

std::mutex& stderrMutex() {
    static std::mutex mutex;
    return mutex;
}

// A line of a pair on standard error, over the progress line on a terminal.
void say(const std::string& name, const std::string& line) {
    static const bool terminal = ::isatty(STDERR_FILENO) == 1;
    const std::lock_guard<std::mutex> lock(stderrMutex());
    std::cerr << (terminal ? "\r\033[K" : "") << "cloudreg-align: " << name << ": " << line << "\n" << std::flush;
}

// A model's grid and kd-tree, built (or loaded) once for all its pairs.
struct BuiltModel {
    std::vector<Point3> points;  // what it was built from, to tell a true match
    GridSettings grid;
    std::optional<Model> model;
    std::string cacheFile;
    bool loaded = false;
    std::vector<std::string> warnings;
    double seconds = 0.0;
};

}  // namespace

// The models' scans and grids of the batch, each made by the first pair that
// needs it while the others of that model wait, kept until forgotten.
class ModelStore {
public:
    ModelStore(std::string gridCache, int buildThreads)
        : gridCache_(std::move(gridCache)), buildThreads_(buildThreads) {}

    std::shared_ptr<const scanio::Scan> scan(const std::string& file, const scanio::ScanReadOptions& reading) {
        const std::string key = file + "|" + std::to_string(reading.meshSamples) + "|" + std::to_string(reading.seed);
        return once(scans_, key, [&] { return std::make_shared<const scanio::Scan>(scanio::readScan(file, reading)); });
    }

    // The model for `problem`, and whether this call built it.
    std::shared_ptr<const BuiltModel> model(const std::string& file, const align::AlignProblem& problem, bool& built) {
        GridSettings grid = problem.settings.grid;
        grid.threads = buildThreads_;  // the pairs waiting for it have no other work
        const std::string name = align::gridCacheFileName(problem.model.data(), problem.model.size(), grid);
        built = false;
        std::shared_ptr<const BuiltModel> found = once(models_, file + "|" + name, [&] {
            built = true;
            const Clock::time_point start = Clock::now();
            auto made = std::make_shared<BuiltModel>();
            made->points = problem.model;
            made->grid = grid;
            const std::string setting =
                gridCache_.empty() || gridCache_ == "auto" ? gridCache_ : (fs::path(gridCache_) / name).string();
            align::GridCacheUse use;
            made->model = align::modelThroughGridCache(setting, problem.model, grid, use);
            align::finishGridCache(use);
            made->cacheFile = use.file;
            made->loaded = use.loaded;
            made->warnings = std::move(use.warnings);
            made->seconds = secondsSince(start);
            return std::shared_ptr<const BuiltModel>(std::move(made));
        });
        const bool samePoints =
            found->points.size() == problem.model.size() &&
            std::memcmp(found->points.data(), problem.model.data(), problem.model.size() * sizeof(Point3)) == 0;
        if (!samePoints || found->grid.gridSize != grid.gridSize || found->grid.expandFactor != grid.expandFactor ||
            found->grid.method != grid.method) {
            throw std::logic_error("two models of '" + file + "' share a grid name");
        }
        return found;
    }

    void forget(const std::string& file) {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto drop = [&](auto& entries) {
            for (auto i = entries.begin(); i != entries.end();) {
                i = i->first.compare(0, file.size() + 1, file + "|") == 0 ? entries.erase(i) : std::next(i);
            }
        };
        drop(scans_);
        drop(models_);
    }

private:
    template <typename T, typename Make>
    std::shared_ptr<const T> once(std::map<std::string, std::shared_future<std::shared_ptr<const T>>>& entries,
                                  const std::string& key, Make make) {
        std::promise<std::shared_ptr<const T>> promise;
        std::shared_future<std::shared_ptr<const T>> future;
        bool mine = false;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            auto entry = entries.find(key);
            if (entry == entries.end()) {
                entry = entries.emplace(key, promise.get_future().share()).first;
                mine = true;
            }
            future = entry->second;
        }
        if (mine) {
            try {
                promise.set_value(make());
            } catch (...) {
                promise.set_exception(std::current_exception());
            }
        }
        return future.get();  // a failure is every waiting pair's failure
    }

    std::string gridCache_;
    int buildThreads_;
    std::mutex mutex_;
    std::map<std::string, std::shared_future<std::shared_ptr<const scanio::Scan>>> scans_;
    std::map<std::string, std::shared_future<std::shared_ptr<const BuiltModel>>> models_;
};

struct PairRunner::State {
    State(std::string gridCache, int buildThreads) : models(std::move(gridCache), buildThreads) {}
    void align(const std::string& name, AlignCommand& command, PairOutcome& outcome);

    fs::path out;  // empty: no files
    std::string movedExtension;
    bool picture = false;
    bool report = false;
    bool quiet = false;  // no lines of the pair's own on standard error
    ModelStore models;
    std::mutex outputs;  // one pair's files at a time: few temporary files for Ctrl-C
};

PairRunner::PairRunner(std::string gridCache, int buildThreads, std::string out, std::string movedExtension,
                       bool picture, bool report)
    : state_(std::make_unique<State>(std::move(gridCache), buildThreads)) {
    state_->out = std::move(out);
    state_->movedExtension = std::move(movedExtension);
    state_->picture = picture;
    state_->report = report;
}

PairRunner::~PairRunner() = default;

void PairRunner::forget(const std::string& modelFile) { state_->models.forget(modelFile); }

void PairRunner::setQuiet(bool quiet) { state_->quiet = quiet; }

PairOutcome PairRunner::run(const std::string& name, AlignCommand command, int threads) {
    const Clock::time_point start = Clock::now();
    PairOutcome outcome;
    outcome.name = name;
    command.options.threads = threads;
    try {
        state_->align(name, command, outcome);
    } catch (const InvalidCloud& refused) {
        const std::string& file = refused.cloud() == "model" ? command.modelFile : command.dataFile;
        outcome.message = "'" + file + "': " + refused.what();
    } catch (const std::bad_alloc&) {
        outcome.message = "Out of memory: a scan or the grid is too large for this machine";
    } catch (const std::exception& error) {
        outcome.message = error.what();
    }
    outcome.seconds = secondsSince(start);
    return outcome;
}

void PairRunner::State::align(const std::string& name, AlignCommand& command, PairOutcome& outcome) {
    const auto tell = [this](const std::string& pair, const std::string& line) {
        if (!quiet) say(pair, line);
    };
    const Clock::time_point start = Clock::now();
    const fs::path folder = out / name;
    if (!out.empty()) {
        command.outputFile = (folder / "transform.txt").string();
        command.jsonFile = (folder / "report.json").string();
        if (!movedExtension.empty()) command.movedFile = (folder / ("moved." + movedExtension)).string();
        if (picture) command.pictureFile = (folder / "picture.png").string();
        if (report) command.reportFile = (folder / "report.html").string();
    }

    scanio::ScanReadOptions reading;
    reading.meshSamples = command.meshPoints;
    reading.seed = command.options.seed;
    const std::shared_ptr<const scanio::Scan> model = models.scan(command.modelFile, reading);
    const scanio::Scan data = scanio::readScan(command.dataFile, reading);
    if (!command.movedFile.empty()) {
        scanio::checkMovedPath(command.movedFile, data.isMesh());
    }
    const double readSeconds = secondsSince(start);
    const align::AlignProblem problem =
        align::prepareAlignment(model->xyz(), model->count(), data.xyz(), data.count(), command.options);
    if (problem.sizeMismatch) {
        tell(name, "warning: " + align::sizeWarningText(*problem.sizeMismatch, "--data-scale"));
    }
    bool built = false;
    const std::shared_ptr<const BuiltModel> prepared = models.model(command.modelFile, problem, built);

    const RunDeadlines deadlines = runDeadlines(command, start);
    PairObserver observer(deadlines.search, deadlines.separation, command.separationSeconds, !command.searchTimeLimit);
    align::AlignResult result = align::runAlignment(problem, *prepared->model, &observer);
    result.modelSeconds = built ? prepared->seconds : 0.0;
    result.gridCacheFile = prepared->cacheFile;
    result.gridLoaded = prepared->loaded;
    if (built) result.warnings = prepared->warnings;
    const EarlyStop early = observer.earlyStop();
    if (result.separation) {
        result.separation->timeSpent =
            observer.separationTimeSpent() ||
            (result.separation->end == SeparationEnd::StoppedEarly && early == EarlyStop::None);
    }
    dropSeparationAfterStoppedSearch(command, result);
    if (early == EarlyStop::Interrupt) {
        // Stopped by a second Ctrl-C: nothing written, so a resume runs it again.
        outcome.status = kStoppedEarly;
        outcome.message = "interrupted";
        return;
    }
    const Clock::time_point refineStart = Clock::now();
    align::refineAlignment(problem, model->xyz(), model->count(), data.xyz(), data.count(), result);
    const double refineSeconds = secondsSince(refineStart);
    for (const std::string& warning : result.warnings) {
        tell(name, "warning: " + warning);
    }
    const ReportTimes times{readSeconds, result.modelSeconds, result.searchSeconds, refineSeconds, secondsSince(start)};

    outcome.report = jsonReport(command, problem, result, early, times, *model, data);
    outcome.transform = transformText(result.answer());
    if (!out.empty()) {
        const std::lock_guard<std::mutex> lock(outputs);
        fs::create_directories(folder);
        OutputFiles files;
        stageText(files, command.jsonFile, outcome.report);
        if (!command.movedFile.empty()) {
            files.stage(command.movedFile,
                        [&](const std::string& temporary) { data.writeMoved(temporary, result.answer()); });
        }
        if (!command.pictureFile.empty()) {
            stagePicture(files, command.pictureFile, *model, data, problem, result, early);
        }
        if (!command.reportFile.empty()) {
            // The page a single run's --report writes.
            const report::AlignmentPageInput page{model->xyz(),
                                                  model->count(),
                                                  data.xyz(),
                                                  data.count(),
                                                  command.options.seed,
                                                  outcome.report,
                                                  "cloudreg-align: " + command.dataFile + " onto " + command.modelFile};
            stageText(files, command.reportFile, report::alignmentPage(page, result));
        }
        // Last, so that a pair whose transform is there has every output.
        stageText(files, command.outputFile, outcome.transform);
        files.commit();
    }
    outcome.rmsError = result.rmsError;  // the report's rms_error: the proven pose's
    if (result.separation) {
        outcome.separationRatio = result.separation->ratio;
        outcome.ambiguous = result.separation->ambiguous;
    }
    outcome.status = early != EarlyStop::None ? kStoppedEarly : outcome.ambiguous ? kAmbiguous : kAligned;
    if (early != EarlyStop::None) outcome.message = "time limit";
    tell(name, alignapp::summaryLine(problem, result, early, secondsSince(start)));
}

namespace {

struct BatchSetup {
    fs::path out;
    std::string movedExtension;  // "" for none
    bool picture = false;
    bool report = false;
};

// The batch's pairs with outputs complete from an earlier run, by name: their
// summary lines, kept.
std::map<std::string, PairOutcome> completedEarlier(const BatchSetup& setup, const std::vector<BatchPair>& pairs) {
    std::map<std::string, PairOutcome> lines;
    std::ifstream in(setup.out / "summary.csv");
    std::string line;
    while (std::getline(in, line)) {
        if (const std::optional<PairOutcome> o = parseSummaryLine(line)) lines[o->name] = *o;
    }
    std::map<std::string, PairOutcome> done;
    for (const BatchPair& pair : pairs) {
        const auto found = lines.find(pair.name);
        if (found == lines.end() || found->second.status == kFailed || found->second.message == "interrupted") continue;
        const fs::path folder = setup.out / pair.name;
        std::error_code failure;
        bool complete = fs::is_regular_file(folder / "transform.txt", failure) &&
                        fs::is_regular_file(folder / "report.json", failure);
        if (!setup.movedExtension.empty())
            complete = complete && fs::is_regular_file(folder / ("moved." + setup.movedExtension), failure);
        if (setup.picture) complete = complete && fs::is_regular_file(folder / "picture.png", failure);
        if (setup.report) complete = complete && fs::is_regular_file(folder / "report.html", failure);
        if (complete) done[pair.name] = found->second;
    }
    return done;
}

}  // namespace

std::string batchSummaryJson(const std::vector<BatchPair>& pairs, const std::map<std::string, PairOutcome>& outcomes) {
    JsonWriter json;
    json.beginObject();
    std::map<int, long long> counts;
    json.beginArray("pairs");
    for (const BatchPair& pair : pairs) {
        const auto found = outcomes.find(pair.name);
        json.beginObject();
        json.text("name", pair.name).text("model", pair.model).text("data", pair.data);
        if (found == outcomes.end()) {
            json.null("status").text("message", "not run");
        } else {
            const PairOutcome& o = found->second;
            ++counts[o.status];
            json.integer("status", o.status);
            json.text("message", o.message);
            json.optionalNumber("rms_error", o.rmsError);
            json.optionalNumber("separation_ratio", o.separationRatio);
            json.boolean("ambiguous", o.ambiguous);
            json.number("seconds", o.seconds);
        }
        json.endObject();
    }
    json.endArray();
    json.beginObject("counts");
    json.integer("pairs", static_cast<long long>(pairs.size()));
    json.integer("aligned", counts[kAligned]).integer("ambiguous", counts[kAmbiguous]);
    json.integer("stopped_early", counts[kStoppedEarly]).integer("failed", counts[kFailed]);
    json.integer("not_run", static_cast<long long>(pairs.size() - outcomes.size()));
    json.endObject();
    json.endObject();
    return json.str();
}

std::string batchIndexPage(const std::string& title, const std::string& summaryJson,
                           const std::vector<std::string>& withReports) {
    JsonWriter json;
    json.beginObject();
    json.text("kind", "index").text("title", title);
    json.beginArray("reports");
    for (const std::string& name : withReports) json.text(nullptr, name);
    json.endArray();
    json.endObject();
    // The summary goes in as summary.json holds it, as the object's last member.
    std::string page = json.str();
    page.erase(page.rfind('}'));
    while (!page.empty() && std::isspace(static_cast<unsigned char>(page.back()))) page.pop_back();
    page += ",\n  \"summary\": " + summaryJson + "}\n";
    return report::pageHtml(title, page);
}

namespace {

// Every pair's command before any work, so that a bad value is refused with its line.
std::vector<AlignCommand> pairCommands(const std::vector<BatchPair>& pairs, const std::string& csv, int argc,
                                       const char* const* argv) {
    const std::vector<std::string> base = baseArguments(argc, argv);
    std::vector<AlignCommand> commands;
    for (const BatchPair& pair : pairs) {
        try {
            commands.push_back(pairCommand(base, pair));
        } catch (const std::exception& error) {
            std::string message = error.what();
            const std::string prefix = "cloudreg-align: ";
            if (message.compare(0, prefix.size(), prefix) == 0) message.erase(0, prefix.size());
            throw BatchCsvError(csv + " line " + std::to_string(pair.line) + ": " + message);
        }
    }
    return commands;
}

int batchStatus(const std::vector<BatchPair>& pairs, const std::map<std::string, PairOutcome>& outcomes) {
    bool failed = false, stopped = outcomes.size() < pairs.size(), ambiguous = false;
    for (const auto& [name, o] : outcomes) {
        failed = failed || o.status == kFailed;
        stopped = stopped || o.status == kStoppedEarly;
        ambiguous = ambiguous || o.status == kAmbiguous;
    }
    return failed ? kFailed : stopped ? kStoppedEarly : ambiguous ? kAmbiguous : kAligned;
}

int refuse(const std::string& message) {
    std::cerr << "cloudreg-align: " << message << "\n";
    return kFailed;
}

}  // namespace

int runBatch(const AlignCommand& command, int argc, const char* const* argv) {
    const Clock::time_point start = Clock::now();
    BatchSetup setup;
    setup.out = command.outFolder;
    setup.movedExtension = extensionSetting(command.movedFile);
    if (!command.pictureFile.empty()) {
        std::string extension = extensionSetting(command.pictureFile);
        for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (extension != "png") {
            return refuse("in a batch --picture names the pictures' kind, png, not '" + command.pictureFile + "'");
        }
        setup.picture = true;
    }
    if (!command.reportFile.empty()) {
        std::string kind = extensionSetting(command.reportFile);
        for (char& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (kind != "html") {
            return refuse("in a batch --report names the pages' kind, html, not '" + command.reportFile + "'");
        }
        if (!report::hasPageTemplate()) {
            return refuse("Unable to write the batch's report pages: " + report::missingTemplateText());
        }
        setup.report = true;
    }
    std::error_code failure;
    if (!command.gridCacheFile.empty() && command.gridCacheFile != "auto" &&
        !fs::is_directory(command.gridCacheFile, failure)) {
        return refuse("in a batch --grid-cache takes 'auto' or a folder for the models' grids, not '" +
                      command.gridCacheFile + "'");
    }
    int32_t threads = command.options.threads;
    if (!command.threadsGiven) {
        const std::string problem = readThreadEnvironment(threads);
        if (!problem.empty()) {
            return refuse(problem);
        }
    }
    threads = resolveThreadCount(threads);

    std::vector<BatchPair> pairs;
    std::vector<AlignCommand> commands;
    try {
        pairs = readBatchCsv(command.batchFile);
        commands = pairCommands(pairs, command.batchFile, argc, argv);
    } catch (const BatchCsvError& error) {
        return refuse(error.what());
    }
    const fs::path summaryFile = setup.out / "summary.csv";
    std::map<std::string, PairOutcome> outcomes;
    try {
        fs::create_directories(setup.out);
        if (fs::exists(summaryFile) && !command.resume) {
            return refuse("'" + setup.out.string() +
                          "' holds a batch already: --resume goes on with it, or give another folder");
        }
        outcomes = command.resume ? completedEarlier(setup, pairs) : std::map<std::string, PairOutcome>{};
        std::string kept = kBatchSummaryHeader;
        for (const BatchPair& pair : pairs) {
            if (outcomes.count(pair.name)) kept += batchSummaryLine(outcomes[pair.name]);
        }
        writeWhole(summaryFile, kept);
    } catch (const std::exception& error) {
        return refuse("Unable to write the batch's folder '" + setup.out.string() + "': " + error.what());
    }
    const int fd = ::open(summaryFile.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        return refuse("Unable to write '" + summaryFile.string() + "': " + std::strerror(errno));
    }

    // The pairs to run, a model's together so that its grid is dropped early.
    std::vector<size_t> order;
    std::map<std::string, size_t> firstOfModel;
    for (size_t i = 0; i < pairs.size(); ++i) {
        firstOfModel.emplace(pairs[i].model, i);
        if (!outcomes.count(pairs[i].name)) order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return firstOfModel[pairs[a].model] < firstOfModel[pairs[b].model]; });

    const int jobs = std::max(1, std::min({command.jobs > 0 ? command.jobs : threads / kThreadsPerPair, threads,
                                           static_cast<int>(std::max<size_t>(order.size(), 1))}));
    PairRunner runner(command.gridCacheFile, threads, setup.out.string(), setup.movedExtension, setup.picture,
                      setup.report);
    std::map<std::string, int> remaining;  // pairs to run per model file, to drop its grid after the last
    for (const size_t i : order) ++remaining[pairs[i].model];
    catchBatchInterrupts();
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    std::mutex mutex;
    std::atomic<size_t> next{0};
    size_t finished = outcomes.size();
    bool summaryFailed = false;
    const auto work = [&](int workerThreads) {
        for (size_t k; interruptCount() == 0 && (k = next.fetch_add(1)) < order.size();) {
            const size_t i = order[k];
            const PairOutcome outcome = runner.run(pairs[i].name, commands[i], workerThreads);
            {
                const std::lock_guard<std::mutex> lock(mutex);
                if (--remaining[pairs[i].model] == 0) runner.forget(pairs[i].model);
            }
            if (outcome.status == kFailed) say(outcome.name, outcome.message);
            const std::string line = batchSummaryLine(outcome);
            const std::lock_guard<std::mutex> lock(mutex);
            // One write of the whole line on an appending file: never half a line.
            summaryFailed = summaryFailed || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size());
            outcomes[outcome.name] = outcome;
            ++finished;
            if (terminal) {
                const std::lock_guard<std::mutex> shown(stderrMutex());
                std::fprintf(stderr, "\r%zu of %zu pairs, %.1f s\033[K%s", finished, pairs.size(), secondsSince(start),
                             finished == pairs.size() ? "\n" : "");
                std::fflush(stderr);
            }
        }
    };
    std::vector<std::thread> workers;
    for (int w = 1; w < jobs; ++w) {
        workers.emplace_back(work, threads / jobs + (w < threads % jobs ? 1 : 0));
    }
    work(threads / jobs + (0 < threads % jobs ? 1 : 0));
    for (std::thread& worker : workers) worker.join();
    ::close(fd);
    if (terminal && finished != pairs.size()) std::fprintf(stderr, "\n");

    try {
        const std::string summary = batchSummaryJson(pairs, outcomes);
        writeWhole(setup.out / "summary.json", summary);
        // A build without the page template writes no index; --report says so.
        if (report::hasPageTemplate()) {
            std::vector<std::string> withReports;
            std::error_code missing;
            for (const BatchPair& pair : pairs) {
                if (setup.report && outcomes.count(pair.name) &&
                    fs::is_regular_file(setup.out / pair.name / "report.html", missing)) {
                    withReports.push_back(pair.name);
                }
            }
            writeWhole(setup.out / "index.html",
                       batchIndexPage("cloudreg-align batch: " + command.batchFile, summary, withReports));
        }
    } catch (const std::exception& error) {
        return refuse(error.what());
    }
    if (summaryFailed) {
        return refuse("Unable to write '" + summaryFile.string() + "': a line could not be added (disk full?)");
    }
    const int status = batchStatus(pairs, outcomes);
    std::cerr << "cloudreg-align: batch: " << outcomes.size() << " of " << pairs.size() << " pairs done in "
              << secondsSince(start) << " s" << (interruptCount() > 0 ? ", interrupted" : "") << "\n";
    return status;
}

}  // namespace cloudreg::alignapp
