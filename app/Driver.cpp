#include "app/Driver.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>
#include <utility>

#include "app/Arguments.h"
#include "app/PointFile.h"
#include "app/Report.h"
#include "app/ThreadSetting.h"
#include "cloudreg/Error.h"
#include "cloudreg/Model.h"
#include "cloudreg/Registration.h"
#include "cloudreg/Settings.h"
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

int run(int argc, const char* const* argv) {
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

    ConfigFileSettings config;
    try {
        config = loadSettings(arguments.configFName);
    } catch (const UnreadableConfigFile&) {
        throw RunFailure{"Unable to open config file '" + arguments.configFName + "'", false, kConfigStatus};
    }
    printConfigBlock(std::cout, config.entries);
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

    std::cout << "Building Distance Transform..." << std::flush;
    const int32_t modelCount = model.count;
    const std::clock_t buildStart = std::clock();
    const Model built(std::move(model.points), settings.grid);
    const std::clock_t buildEnd = std::clock();
    std::cout << secondsBetween(buildStart, buildEnd) << "s (CPU)" << std::endl;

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
    if (!writeResultFile(arguments.outputFName, registrationSeconds, result.pose)) {
        throw RunFailure{"Unable to open result file '" + arguments.outputFName + "'", true, kResultFileStatus};
    }
    return 0;
}

}  // namespace

int runTool(int argc, const char* const* argv) {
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
