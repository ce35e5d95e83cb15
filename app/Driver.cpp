#include "app/Driver.h"

#include <sys/stat.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/Arguments.h"
#include "app/PointFile.h"
#include "app/Report.h"
#include "app/ThreadSetting.h"
#include "cloudreg/Error.h"
#include "cloudreg/Model.h"
#include "cloudreg/Point3.h"
#include "cloudreg/Registration.h"
#include "cloudreg/Settings.h"
#include "cloudreg/Version.h"
#include "config/KeyValueConfig.h"
#include "config/Settings.h"

namespace cloudreg {

namespace {

// Exit statuses of the early ends.
constexpr int kPointFileStatus = -1;
constexpr int kConfigStatus = -2;
constexpr int kResultFileStatus = -3;
constexpr int kEngineFailureStatus = 1;

// An early end of a run: the line to print, where, and the exit status.
struct RunFailure {
    std::string message;
    bool onStandardError;
    int status;
};

RunFailure settingFailure(const InvalidSetting& refused, const std::string& configFName) {
    return RunFailure{"Invalid setting " + refused.key() + " = " + refused.value() + " in '" + configFName +
                          "': " + refused.problem(),
                      false, kConfigStatus};
}

const char* const kUsage =
    "Usage: cloudreg [MODEL [DATA [COUNT [CONFIG [RESULT]]]]]\n"
    "       cloudreg --help | -h | --version\n"
    "\n"
    "Registers the DATA point cloud against the MODEL cloud: the rotation and\n"
    "translation that bring DATA onto MODEL with the least trimmed error,\n"
    "searched globally within the cubes of the configuration file.\n"
    "\n"
    "Arguments, by position (later ones need the earlier ones):\n"
    "  MODEL   model point file (default model.txt)\n"
    "  DATA    data point file (default data.txt)\n"
    "  COUNT   number of data points to use, the first ones of DATA; 0 or\n"
    "          absent for all of them (default 0)\n"
    "  CONFIG  configuration file of \"key = value\" lines (default config.txt)\n"
    "  RESULT  result file written at the end: the time, the rotation's three\n"
    "          rows, the translation (default output.txt)\n"
    "A point file holds the number of points, then x y z for each point.\n"
    "\n"
    "Environment:\n"
    "  CLOUDREG_THREADS  threads to use, 1 to 1024; unset for every processor\n"
    "\n"
    "Exit status:\n"
    "  0    registered, result written\n"
    "  1    the engine failed (out of memory, a numerical fault)\n"
    "  253  the result file cannot be written\n"
    "  254  the configuration file or a setting cannot be used\n"
    "  255  a point file cannot be read or its cloud cannot be used\n"
    "\n"
    "The settings, their limits and how to judge a result: README.md.\n";

// Which input a result path names, when it names one: the result would
// replace that file. Existing files are compared by device and inode, which
// sees through links and different spellings; a name that does not exist
// yet is compared as a normalised absolute path.
bool sameFile(const std::string& first, const std::string& second) {
    struct stat a {};
    struct stat b {};
    if (::stat(first.c_str(), &a) == 0 && ::stat(second.c_str(), &b) == 0) {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    }
    std::error_code failed;
    const std::filesystem::path one = std::filesystem::weakly_canonical(std::filesystem::absolute(first), failed);
    const std::filesystem::path other = std::filesystem::weakly_canonical(std::filesystem::absolute(second), failed);
    return !failed && one.lexically_normal() == other.lexically_normal();
}

// Refuses a result path that names an input, which the result would
// replace: the point files and the configuration before anything is read,
// the grid cache once the configuration names it.
void checkResultIsNoInput(const RunArguments& arguments, const std::string& gridCacheFile) {
    const std::pair<const char*, std::string> inputs[] = {{"model", arguments.modelFName},
                                                           {"data", arguments.dataFName},
                                                           {"config", arguments.configFName},
                                                           {"grid cache", gridCacheFile}};
    for (const auto& input : inputs) {
        if (!input.second.empty() && sameFile(arguments.outputFName, input.second)) {
            throw RunFailure{"Invalid result file '" + arguments.outputFName + "': it is the " + input.first +
                                 " file '" + input.second + "', which the result would replace",
                             true, kResultFileStatus};
        }
    }
}

// Refuses, before any work, a result path where no file can be created, so
// that a long run's answer is not lost at its end; the end checks again.
void checkResultPath(const RunArguments& arguments, const std::string& gridCacheFile) {
    checkResultIsNoInput(arguments, gridCacheFile);
    if (!resultFileCanBeWritten(arguments.outputFName)) {
        throw RunFailure{"Unable to open result file '" + arguments.outputFName + "'", true, kResultFileStatus};
    }
}

// Processor seconds between two clock readings. The difference keeps the full
// width of clock_t: narrowing it to 32 bits would wrap after about 36 minutes
// of processor time at a microsecond tick.
double secondsBetween(std::clock_t start, std::clock_t end) {
    return static_cast<double>(end - start) / static_cast<double>(CLOCKS_PER_SEC);
}

// A requested count above what the data file holds would take points that do
// not exist, so the file's own count is used instead.
int32_t effectiveDataCount(int32_t NdDownsampled, const PointCloud& data, const std::string& dataFName) {
    if (NdDownsampled <= 0) {
        return data.count;
    }
    if (NdDownsampled > data.count) {
        std::cerr << "Warning: NdDownsampled " << NdDownsampled << " is more than the " << data.count
                  << " points of data file '" << dataFName << "'; using all " << data.count << std::endl;
        return data.count;
    }
    return NdDownsampled;
}

// The model's grid built, with the line that times it.
Model buildModel(std::vector<Point3>& points, const GridSettings& grid) {
    std::cout << "Building Distance Transform..." << std::flush;
    const std::clock_t buildStart = std::clock();
    Model built(std::move(points), grid);
    const std::clock_t buildEnd = std::clock();
    std::cout << secondsBetween(buildStart, buildEnd) << "s (CPU)" << std::endl;
    return built;
}

// The model's grid read from the cache file when that holds the grid of these
// points and settings, otherwise built and kept there for the next run. A
// file that is there but cannot be used, and a cache that cannot be written,
// each cost one warning line and nothing else: the run is that of a build.
// A missing file is the first run and says nothing.
Model modelThroughCache(const std::string& cacheFile, std::vector<Point3>& points, const GridSettings& grid) {
    std::error_code unknown;
    if (std::filesystem::status(cacheFile, unknown).type() != std::filesystem::file_type::not_found) {
        std::string whyNot;
        const std::clock_t loadStart = std::clock();
        std::optional<Model> loaded = Model::loadGrid(cacheFile, points, grid, &whyNot);
        const std::clock_t loadEnd = std::clock();
        if (loaded) {
            std::cout << "Loading Distance Transform..." << secondsBetween(loadStart, loadEnd) << "s (CPU)"
                      << std::endl;
            return std::move(*loaded);
        }
        std::cerr << "Warning: grid cache '" << cacheFile << "' " << whyNot << "; building the grid again"
                  << std::endl;
    }
    Model built = buildModel(points, grid);
    try {
        built.saveGrid(cacheFile);
    } catch (const Error& unwritten) {
        std::cerr << "Warning: " << unwritten.what() << "; the grid is used but not kept" << std::endl;
    }
    return built;
}

int run(int argc, const char* const* argv) {
    // Only as the one argument, so that no file of these names is shadowed
    // in a longer command line.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::cout << kUsage << std::flush;
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::cout << "cloudreg " << CLOUDREG_VERSION << std::endl;
        return 0;
    }
    // Read before anything else: a thread count that cannot be used ends the
    // run before any output, like any other setting the engine cannot use.
    int32_t threads = 0;
    const char* threadText = std::getenv("CLOUDREG_THREADS");
    const std::string threadProblem = readThreadSetting(threadText, threads);
    if (!threadProblem.empty()) {
        throw RunFailure{"Invalid environment setting CLOUDREG_THREADS=" + std::string(threadText) + ": " +
                             threadProblem,
                         true, kConfigStatus};
    }

    const RunArguments arguments = parseArguments(argc, argv);
    printInputBlock(std::cout, arguments);
    checkResultIsNoInput(arguments, std::string());

    ConfigFileSettings config;
    try {
        config = loadSettings(arguments.configFName);
    } catch (const UnreadableConfigFile&) {
        throw RunFailure{"Unable to open config file '" + arguments.configFName + "'", false, kConfigStatus};
    } catch (const InvalidConfigFile& refused) {
        throw RunFailure{refused.what(), false, kConfigStatus};
    }
    printConfigBlock(std::cout, config.entries);
    for (const std::string& warning : config.warnings) {
        std::cerr << warning << std::endl;
    }
    Settings& settings = config.settings;
    settings.grid.threads = threads;
    settings.search.threads = threads;
    // Checked before the point files are read, so that a mistyped setting is
    // reported at once rather than after loading large clouds.
    try {
        checkGridSettings(settings.grid);
        checkSearchSettings(settings.search);
    } catch (const InvalidSetting& refused) {
        throw settingFailure(refused, arguments.configFName);
    }

    checkResultPath(arguments, config.gridCacheFile);

    PointCloud model = loadPointFile(arguments.modelFName);
    try {
        Model::checkPoints(model.points.data(), model.points.size());
    } catch (const InvalidCloud& refused) {
        throw invalidPointFile(arguments.modelFName, refused.problem());
    }
    const PointCloud data = loadPointFile(arguments.dataFName);
    const int32_t dataCount = effectiveDataCount(arguments.NdDownsampled, data, arguments.dataFName);
    // The trimmed count depends on the final data count, and a run without a
    // single inlier has no error to minimise; found before the grid is built.
    try {
        checkInlierCount(settings.search, dataCount);
    } catch (const InvalidSetting& refused) {
        throw settingFailure(refused, arguments.configFName);
    }

    const int32_t modelCount = model.count;
    const Model built = config.gridCacheFile.empty()
                            ? buildModel(model.points, settings.grid)
                            : modelThroughCache(config.gridCacheFile, model.points, settings.grid);

    std::cout << "Model ID: " << arguments.modelFName << " (" << modelCount << "), Data ID: " << arguments.dataFName
              << " (" << dataCount << ")" << std::endl;

    std::cout << "Registering..." << std::endl;
    ConsoleObserver console(std::cout, std::cerr);
    const std::clock_t registrationStart = std::clock();
    const RegistrationResult result =
        registerCloud(built, data.points.data(), static_cast<size_t>(dataCount), settings.search, &console);
    const std::clock_t registrationEnd = std::clock();
    const double registrationSeconds = secondsBetween(registrationStart, registrationEnd);

    std::cout << "Optimal Rotation Matrix:" << std::endl;
    printRotation(std::cout, result.pose);
    std::cout << std::endl;
    std::cout << "Optimal Translation Vector:" << std::endl;
    printTranslation(std::cout, result.pose);
    std::cout << std::endl;
    std::cout << "Finished in " << registrationSeconds << std::endl;

    // A result that cannot be stored is a failed run: the caller would
    // otherwise go on with an old file or none, believing it current.
    switch (writeResultFile(arguments.outputFName, registrationSeconds, result.pose)) {
        case ResultWrite::Written:
            return 0;
        case ResultWrite::CannotOpen:
            throw RunFailure{"Unable to open result file '" + arguments.outputFName + "'", true, kResultFileStatus};
        case ResultWrite::CannotWrite:
            break;
    }
    throw RunFailure{"Unable to write result file '" + arguments.outputFName + "'", true, kResultFileStatus};
}

}  // namespace

int runTool(int argc, const char* const* argv) {
    // A write beyond the file-size limit then fails like one to a full disk,
    // and is reported, instead of ending the process by a signal.
    std::signal(SIGXFSZ, SIG_IGN);
    RunFailure failure;
    try {
        return run(argc, argv);
    } catch (const RunFailure& ended) {
        failure = ended;
    } catch (const PointFileError& refused) {
        failure = RunFailure{refused.what(), false, kPointFileStatus};
    } catch (const Error& engineFailure) {
        // Memory the grid or a matrix could not get, a matrix error: faults
        // of the run, not of its input, reported as the engine words them.
        failure = RunFailure{std::string("ERROR: ") + engineFailure.what(), true, kEngineFailureStatus};
    }
    (failure.onStandardError ? std::cerr : std::cout) << failure.message << std::endl;
    return failure.status;
}

}  // namespace cloudreg
