/*
 * Runs one alignment from the command line to the written outputs and turns each outcome into an
 * exit status. runAlign makes sure that the three standard descriptors are occupied, calls run,
 * and prints one line for an exception that comes out of it. run parses the arguments, merges in
 * the configuration, checks what it can before a scan is read, then reads, prepares, searches and
 * refines, and hands the result to the text builders and to OutputFiles. Files are staged first
 * and committed together; a transform for standard output is printed only after that commit. The
 * shared state is standardOutputWasClosed, which runAlign has to set before run reads it through
 * outputsOf.
 */
#include "app/align/AlignDriver.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "align/Aligner.h"
#include "align/GridCacheFolder.h"
#include "align/Sampling.h"
#include "app/ThreadSetting.h"
#include "app/align/AlignArguments.h"
#include "app/align/AlignReport.h"
#include "app/align/ExitStatus.h"
#include "app/align/Batch.h"
#include "app/align/Interrupt.h"
#include "app/align/OutputChecks.h"
#include "app/align/OutputFile.h"
#include "app/align/PairSteps.h"
#include "app/align/ProgressObserver.h"
#include "cloudreg/Error.h"
#include "cloudreg/Version.h"
#include "config/SettingKeys.h"
#include "config/Settings.h"
#include "picture/Picture.h"
#include "report/AlignmentPage.h"
#include "report/Page.h"
#include "scanio/ScanFile.h"

namespace cloudreg::alignapp {

namespace {

using Clock = std::chrono::steady_clock;

// With a time limit and the separation on, the search may use this share of
// the limit; the separation's proof keeps its own allowances, capped by the
// limit's end.
constexpr double kSearchShareOfTimeLimit = 0.75;
// Sample size asked for when the picture shows the model. The data cloud needs no such number,
// since it is drawn from the sample already made for the search.
constexpr size_t kPictureModelPoints = 20000;

// A run that cannot go on: the line is printed as it is, with the status.
struct Refusal {
    // The complete line, program name included: runAlign adds a prefix to the text of other
    // exceptions but not to this one. Refusal is not a std::exception, so a handler for that type
    // does not catch it.
    std::string message;
};

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Recorded by runAlign before it puts /dev/null on a free descriptor; after that the descriptor
// looks open and the question can no longer be asked.
bool standardOutputWasClosed = false;

// Every file the command writes, and those it reads, by the names the user
// gave them.
OutputsToCheck outputsOf(const AlignCommand& command, bool cacheGiven) {
    OutputsToCheck files;
    files.inputs = {{"the model file", command.modelFile},
                    {"the data file", command.dataFile},
                    {"the configuration file", command.configFile}};
    files.outputs = {{"--output", command.outputFile},
                     {"--json", command.jsonFile},
                     {"--moved", command.movedFile},
                     {"--picture", command.pictureFile},
                     {"--report", command.reportFile}};
    // The cache path may have come from the configuration file, so the label names the place the
    // user can edit: the option, or the key within that file.
    files.gridCache = {cacheGiven ? std::string("--grid-cache")
                                  : std::string(keys::kGridCache) + " in '" + command.configFile + "'",
                       command.gridCacheFile};
    // Without --output the transform has nowhere to go but standard output, so only then does a
    // closed one matter to the check.
    files.transformToClosedStandardOutput = command.outputFile.empty() && standardOutputWasClosed;
    return files;
}

// Only the path's tail is lowered, so the extension must be given in lower case: "Scan.PNG" ends
// with ".png", but no path would ever match ".PNG".
bool endsWith(const std::string& path, const std::string& extension) {
    // The sizes are unsigned: for a path shorter than the extension the subtraction below would
    // wrap to a huge offset and substr would throw.
    if (path.size() < extension.size()) {
        return false;
    }
    std::string tail = path.substr(path.size() - extension.size());
    for (char& c : tail) {
        // std::tolower is undefined for negative values, which a plain char can hold for bytes
        // above 127; hence the cast.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return tail == extension;
}

bool endsWithPng(const std::string& path) { return endsWith(path, ".png"); }

}  // namespace

// The engine settings a configuration file has, as overrides; a key the file
// lacks is no override (the program itself reads missing keys as 0).
void applyConfig(const std::string& file, AlignCommand& command) {
    ConfigFileSettings config;
    try {
        config = loadSettings(file);
    } catch (const UnreadableConfigFile&) {
        throw Refusal{"cloudreg-align: Unable to read --config '" + file + "': " + unreadableReason(file)};
    }
    for (const std::string& warning : config.warnings) {
        // Keys the file lacks keep this program's own values instead of 0, so warnings that say
        // otherwise are left out. The match is on wording, which ties this line to the text that
        // loadSettings produces.
        if (warning.find("; it is taken as 0") == std::string::npos) {
            std::cerr << "cloudreg-align: warning: " << warning << "\n";
        }
    }
    // A key that is present with an empty value counts as lacking, just like one that is not
    // there.
    const auto has = [&](const char* key) {
        const auto entry = config.entries.find(key);
        return entry != config.entries.end() && !entry->second.empty();
    };
    const Settings& s = config.settings;
    align::EngineOverrides& e = command.options.engine;
    if (has(keys::kGridSize)) e.gridSize = s.grid.gridSize;
    if (has(keys::kExpandFactor)) e.expandFactor = s.grid.expandFactor;
    if (has(keys::kMseThreshold)) e.mseThreshold = s.search.mseThreshold;
    if (has(keys::kTrimFraction)) e.trimFraction = s.search.trimFraction;
    // One axis in the file overrides the whole corner. With only the x key given as -1 the corner
    // becomes -1 for x and whatever the loader left for y and z, not the engine's defaults for
    // those two.
    if (has(keys::kRotationMinX) || has(keys::kRotationMinY) || has(keys::kRotationMinZ)) {
        e.rotationMin = std::array<float, 3>{s.search.rotationMin[0], s.search.rotationMin[1], s.search.rotationMin[2]};
    }
    if (has(keys::kRotationWidth)) e.rotationWidth = s.search.rotationWidth;
    if (has(keys::kTranslationMinX) || has(keys::kTranslationMinY) || has(keys::kTranslationMinZ)) {
        e.translationMin =
            std::array<float, 3>{s.search.translationMin[0], s.search.translationMin[1], s.search.translationMin[2]};
    }
    if (has(keys::kTranslationWidth)) e.translationWidth = s.search.translationWidth;
    // A cache named on the command line wins over the file's. Both end in the same field, so a
    // caller that needs to know the origin must look before calling, as run does with cacheGiven.
    if (command.gridCacheFile.empty()) {
        command.gridCacheFile = config.gridCacheFile;
    }
}

// One line for each row, with twelve significant digits. A number printed so takes at most 19
// characters (sign, digit, point, eleven digits, a five-character exponent), so a row needs 4 * 19
// + 3 spaces + 1 newline = 80 of the 160 bytes.
std::string transformText(const align::Matrix4& t) {
    std::string text;
    for (const auto& row : t) {
        char line[160];
        std::snprintf(line, sizeof line, "%.12g %.12g %.12g %.12g\n", row[0], row[1], row[2], row[3]);
        text += line;
    }
    return text;
}

// The text goes to the temporary name that OutputFiles supplies, while an error names the path the
// user gave.
void stageText(OutputFiles& outputs, const std::string& path, const std::string& text) {
    outputs.stage(path, [&](const std::string& temporary) {
        std::ofstream out(temporary, std::ios::binary);
        out << text;
        // Closed by hand before the test: buffered text may reach the disk only here, and a full
        // disk then shows in the stream's state. Left to the destructor, that error would be lost.
        out.close();
        if (!out) {
            throw std::runtime_error("Unable to write '" + path + "': " + std::strerror(errno));
        }
    });
}

// Turns limits in seconds into points on the clock, counted from start, so time spent reading the
// scans uses them up too. A time limit of 100 with the separation on ends the search at 75 s and
// the separation at 100 s; with it off, both ends are 100 s. A deadline stays empty when no limit
// sets it.
RunDeadlines runDeadlines(const AlignCommand& command, Clock::time_point start) {
    // A limit beyond what the clock counts (about 292 years) is no limit:
    // held to a century, its end stays a time the clock can hold.
    const auto after = [&](double seconds) {
        constexpr double kCentury = 100.0 * 365.25 * 86400.0;
        return start +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(seconds, kCentury)));
    };
    RunDeadlines deadlines;
    if (command.timeLimit) {
        deadlines.separation = after(*command.timeLimit);
        deadlines.search = command.options.separation ? after(kSearchShareOfTimeLimit * *command.timeLimit)
                                                      : *deadlines.separation;
    }
    if (command.searchTimeLimit) {
        const Clock::time_point limit = after(*command.searchTimeLimit);
        // The earlier end holds: a time limit of 100 with a search limit of 30 stops the search at
        // 30 s and leaves the separation's end at 100 s.
        deadlines.search = deadlines.search ? std::min(*deadlines.search, limit) : limit;
    }
    return deadlines;
}

// Removes the separation after any early stop of the search, whatever caused it, but only if the
// search limit was given; under a plain time limit it stays. Call it before the warnings and
// reports are built, because they read result.separation.
void dropSeparationAfterStoppedSearch(const AlignCommand& command, align::AlignResult& result) {
    if (command.searchTimeLimit && result.engine.stoppedBy == StopReason::StoppedEarly) {
        result.separation.reset();
    }
}

namespace {

// Copies the chosen points into one packed array, x, y, z after x, y, z; point i starts at
// coordinate 3 * i. Nothing checks the indices, so each must be below the scan's count.
std::vector<double> pointsAt(const scanio::Scan& scan, const std::vector<size_t>& indices) {
    std::vector<double> points;
    points.reserve(3 * indices.size());
    for (const size_t i : indices) {
        points.insert(points.end(), scan.xyz() + 3 * i, scan.xyz() + 3 * i + 3);
    }
    return points;
}

}  // namespace

void stagePicture(OutputFiles& outputs, const std::string& path, const scanio::Scan& model, const scanio::Scan& data,
                  const align::AlignProblem& problem, const align::AlignResult& result, EarlyStop early) {
    const std::vector<double> modelShown =
        pointsAt(model, align::sampleIndices(model.count(), kPictureModelPoints, problem.seed));
    // These are the points sampled for the search, so the picture shows what was matched. They are
    // passed unmoved, with the transform beside them.
    const std::vector<double> dataShown = pointsAt(data, problem.dataSample);
    picture::PictureContent content;
    content.model = modelShown.data();
    content.modelCount = modelShown.size() / 3;
    content.data = dataShown.data();
    content.dataCount = dataShown.size() / 3;
    content.transform = result.answer();
    content.caption = pictureCaption(problem, result, early);
    // An ambiguous answer is shown beside the other pose that fits as well.
    if (result.separation && result.separation->ambiguous && result.separation->runnerUp) {
        const align::AlignResult::RunnerUp& up = *result.separation->runnerUp;
        content.hasRunnerUp = true;
        content.runnerUpTransform = up.transform;
        char label[96];
        std::snprintf(label, sizeof label, "RUNNER-UP %.1f DEG AWAY", up.rotationAngleDegrees);
        content.runnerUpLabel = label;
    }
    // content holds bare pointers into the two local vectors and is itself captured by reference,
    // so the writer has to run within this call; by the time of commit all three are gone.
    outputs.stage(path, [&](const std::string& temporary) { picture::writePicture(temporary, content); });
}

namespace {

std::string megabytes(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// --clear-grid-cache: each file removed on standard output, then how much;
// a file that stays is a line on standard error and status 1.
int clearGridCacheFolder() {
    const align::ClearedGridCache cleared = align::clearGridCache();
    uint64_t bytes = 0;
    for (const align::GridCacheEntry& entry : cleared.removed) {
        std::cout << "removed " << entry.path << " (" << megabytes(entry.bytes) << ")\n";
        bytes += entry.bytes;
    }
    if (!cleared.folder.empty()) {
        std::cout << "cloudreg-align: removed " << cleared.removed.size()
                  << (cleared.removed.size() == 1 ? " file (" : " files (") << megabytes(bytes) << ") from '"
                  << cleared.folder << "'\n";
    }
    // Problems are printed with or without a folder, but they turn the status into kFailed only
    // when there is one.
    for (const std::string& problem : cleared.problems) {
        std::cerr << "cloudreg-align: " << problem << "\n";
    }
    // Without a folder there is nothing any run could have kept.
    return cleared.folder.empty() || cleared.problems.empty() ? kAligned : kFailed;
}

// What a run printed on standard output must have reached it, up to its
// close: a transform lost there is a failed run, not status 0.
int endOfStandardOutput(int status) {
    // Text passes through two buffers: this flush empties the C++ stream, fflush empties the C
    // one, and ferror recalls a failure from an earlier write.
    std::cout.flush();
    const bool written = static_cast<bool>(std::cout) && std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
    // Saved at once, because the calls that follow may overwrite errno.
    const int why = errno;
    // The stream stays open for anything printed at exit; its descriptor is
    // closed here, where its last error can still be seen.
    const int copy = written ? ::dup(STDOUT_FILENO) : -1;
    // Closing a duplicate lets the system report a delayed write error, as a network file system
    // may do at close, while descriptor 1 itself stays open. If no duplicate could be made, that
    // alone does not fail the run.
    const bool closed = copy < 0 || ::close(copy) == 0;
    if (written && closed) return status;
    std::cerr << "cloudreg-align: Unable to write standard output: " << std::strerror(written ? errno : why) << "\n";
    // Only success is turned into failure; a status that already says something else, such as
    // kStoppedEarly or kAmbiguous, is kept.
    return status == kAligned ? kFailed : status;
}

// Returns a status for ordinary outcomes, a usage error among them, and throws where the run
// cannot go on. The clock is read first because the deadlines and the reported total count from
// there.
int run(int argc, const char* const* argv) {
    const Clock::time_point start = Clock::now();
    AlignCommand command;
    try {
        command = parseAlignArguments(argc, argv);
    } catch (const UsageError& error) {
        std::cerr << error.what() << "\nRun 'cloudreg-align --help' for the options.\n";
        return kUsage;
    }
    // The first of these four that is set wins, so --help beside --batch prints only the help.
    // They return before interrupts are caught here and before the output checks below.
    if (command.help) {
        std::cout << kAlignUsage;
        return kAligned;
    }
    if (command.version) {
        std::cout << "cloudreg-align " << CLOUDREG_VERSION << "\n";
        return kAligned;
    }
    if (command.clearGridCache) {
        return clearGridCacheFolder();
    }
    if (!command.batchFile.empty()) {
        return runBatch(command, argc, argv);
    }
    catchInterrupts();

    // Must come before applyConfig, which may fill gridCacheFile itself.
    const bool cacheGiven = !command.gridCacheFile.empty();
    if (!command.configFile.empty()) {
        applyConfig(command.configFile, command);
    }
    // Checked before the scans are read, so that a wrong name costs seconds and not a whole
    // search.
    if (const std::string refused = outputsProblem(outputsOf(command, cacheGiven)); !refused.empty()) {
        throw Refusal{refused};
    }
    if (!command.pictureFile.empty() && !endsWithPng(command.pictureFile)) {
        throw Refusal{"cloudreg-align: Unable to write the picture '" + command.pictureFile +
                      "': its name must end in .png"};
    }
    if (!command.reportFile.empty()) {
        if (!endsWith(command.reportFile, ".html") && !endsWith(command.reportFile, ".htm")) {
            throw Refusal{"cloudreg-align: Unable to write the report page '" + command.reportFile +
                          "': its name must end in .html"};
        }
        // The page is built only after the search, but a template that is not there is known now.
        if (!report::hasPageTemplate()) {
            throw Refusal{"cloudreg-align: Unable to write the report page '" + command.reportFile +
                          "': " + report::missingTemplateText()};
        }
    }
    // Follows the checks above, so a run refused by them has swept nothing.
    sweepStaleTemporaries(
        {command.outputFile, command.jsonFile, command.movedFile, command.pictureFile, command.reportFile});
    // With --threads given the environment is not read at all, so a malformed value there cannot
    // stop the run.
    if (!command.threadsGiven) {
        int32_t threads = 0;
        const std::string problem = readThreadEnvironment(threads);
        if (!problem.empty()) {
            throw Refusal{"cloudreg-align: " + problem};
        }
        command.options.threads = threads;
    }

    scanio::ScanReadOptions reading;
    reading.meshSamples = command.meshPoints;
    reading.seed = command.options.seed;
    const scanio::Scan model = scanio::readScan(command.modelFile, reading);
    const scanio::Scan data = scanio::readScan(command.dataFile, reading);
    // This check has to wait for the data scan, because it depends on whether that is a mesh; it
    // still comes before the search.
    if (!command.movedFile.empty()) {
        scanio::checkMovedPath(command.movedFile, data.isMesh());
    }
    const double readSeconds = secondsSince(start);

    align::AlignProblem problem;
    try {
        problem = align::prepareAlignment(model.xyz(), model.count(), data.xyz(), data.count(), command.options);
    } catch (const InvalidCloud& refused) {
        // The exception names the cloud, not the file. Any name but "model" is taken to mean the
        // data.
        const std::string& file = refused.cloud() == "model" ? command.modelFile : command.dataFile;
        throw Refusal{"cloudreg-align: '" + file + "': " + refused.what()};
    }
    const std::vector<std::string> settingLines = describeSettings(command, problem, model, data);
    for (const std::string& line : settingLines) {
        std::cerr << "cloudreg-align: " << line << "\n";
    }
    for (const std::string& warning : warningsBefore(problem)) {
        std::cerr << "cloudreg-align: warning: " << warning << "\n";
    }

    // The engine's error is a sum over the counted points in normalised units; dividing by their
    // number and by the scale squared gives file units squared per point. With 500 points and a
    // scale of 0.01 the factor is 1 / (500 * 0.0001) = 20, so an engine error of 0.1 is shown as
    // 2.
    const double scale = problem.normalisation.model.scale;
    const int32_t inliers = problem.inlierCount;
    const RunDeadlines deadlines = runDeadlines(command, start);
    ProgressObserver observer(start, deadlines.search, deadlines.separation,
                              1.0 / (static_cast<double>(inliers) * scale * scale), inliers,
                              ::isatty(STDERR_FILENO) == 1, command.separationSeconds);
    if (command.progressLines && ::isatty(STDERR_FILENO) != 1) {
        observer.showLines(std::chrono::seconds(5));
    }
    align::AlignResult result = align::runAlignment(problem, command.gridCacheFile, &observer);
    if (result.separation) {
        // Its allowance, or the time limit's end, which leaves the search's result whole.
        result.separation->timeSpent =
            observer.separationTimeSpent() ||
            (result.separation->end == SeparationEnd::StoppedEarly && observer.earlyStop() == EarlyStop::None);
    }
    dropSeparationAfterStoppedSearch(command, result);
    // A Ctrl-C asks for the answer as it stands, not for more work on it.
    const Clock::time_point refineStart = Clock::now();
    // After a time limit the refinement still runs, and it is given no deadline, so the total may
    // go beyond the limit.
    if (observer.earlyStop() != EarlyStop::Interrupt) {
        align::refineAlignment(problem, model.xyz(), model.count(), data.xyz(), data.count(), result);
    }
    const double refineSeconds = secondsSince(refineStart);
    for (const std::string& warning : warningsAfter(problem, result)) {
        std::cerr << "cloudreg-align: warning: " << warning << "\n";
    }
    // The total and the reason for stopping are read once, before anything is written. All outputs
    // and the exit status thus agree, even if a Ctrl-C arrives during the writing, whose time is
    // not counted.
    const double totalSeconds = secondsSince(start);
    const EarlyStop early = observer.earlyStop();


    ReportTimes times{readSeconds, result.modelSeconds, result.searchSeconds, refineSeconds, totalSeconds};
    // Every output is written aside first and they appear together, so a
    // failure or a second Ctrl-C on the way leaves none of them.
    OutputFiles outputs;
    // The report page shows the very object --json writes.
    const std::string runJson = command.jsonFile.empty() && command.reportFile.empty()
                                    ? std::string()
                                    : jsonReport(command, problem, result, early, times, model, data);
    if (!command.jsonFile.empty()) {
        stageText(outputs, command.jsonFile, runJson);
    }
    if (!command.reportFile.empty()) {
        const report::AlignmentPageInput page{model.xyz(),
                                              model.count(),
                                              data.xyz(),
                                              data.count(),
                                              command.options.seed,
                                              runJson,
                                              "cloudreg-align: " + command.dataFile + " onto " + command.modelFile};
        stageText(outputs, command.reportFile, report::alignmentPage(page, result));
    }
    if (!command.movedFile.empty()) {
        outputs.stage(command.movedFile,
                      [&](const std::string& temporary) { data.writeMoved(temporary, result.answer()); });
    }
    if (!command.pictureFile.empty()) {
        stagePicture(outputs, command.pictureFile, model, data, problem, result, early);
    }
    // answer() is also the pose of the moved scan and the picture, whereas the JSON report lists
    // result.transform and the refinement's transform separately.
    const std::string transform = transformText(result.answer());
    if (!command.outputFile.empty()) {
        stageText(outputs, command.outputFile, transform);
    }
    // If this throws, no transform is printed. The reverse does not hold: when standard output
    // fails below, the committed files stay.
    outputs.commit();
    if (command.outputFile.empty()) {
        std::cout << transform << std::flush;
        if (!std::cout) {
            throw Refusal{"cloudreg-align: Unable to write the transform to standard output: " +
                          std::string(std::strerror(errno))};
        }
    }
    std::cerr << "cloudreg-align: " << summaryLine(problem, result, early, totalSeconds) << "\n";
    // An early stop outranks ambiguity: a run that is both returns kStoppedEarly.
    if (early != EarlyStop::None) {
        return kStoppedEarly;
    }
    return result.separation && result.separation->ambiguous ? kAmbiguous : kAligned;
}

}  // namespace

int runAlign(int argc, const char* const* argv) {
    // A closed standard stream's number would go to the next file opened,
    // and the transform or a message into it: one that cannot be written
    // holds the place instead, so that writes to it fail and are reported.
    standardOutputWasClosed = ::fcntl(STDOUT_FILENO, F_GETFD) < 0;
    // open returns the lowest free number, so going upwards puts /dev/null exactly on the number
    // just found closed: with 0 and 2 closed, the first open takes 0 and the next takes 2.
    for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(stream, F_GETFD) < 0) (void)::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    try {
        // Standard output is examined only when run returns; an exception skips that, as the
        // status is kFailed anyway.
        return endOfStandardOutput(run(argc, argv));
    } catch (const Refusal& refusal) {
        std::cerr << refusal.message << "\n";
    } catch (const scanio::ScanFileError& error) {
        std::cerr << "cloudreg-align: " << error.what() << "\n";
    } catch (const InvalidSetting& refused) {
        std::cerr << "cloudreg-align: " << refused.what() << "\n";
    } catch (const std::bad_alloc&) {
        // Handled before std::exception, its base class, because the first matching handler is
        // taken and the general one would print only the library's bare text.
        std::cerr << "cloudreg-align: Out of memory: a scan or the grid is too large for this machine\n";
    } catch (const std::exception& error) {
        std::cerr << "cloudreg-align: " << error.what() << "\n";
    }
    return kFailed;
}

}  // namespace cloudreg::alignapp
