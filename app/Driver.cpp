#include "app/Driver.h"

#include <sys/stat.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "app/Arguments.h"
#include "app/CpuTime.h"
#include "app/CubeCheck.h"
#include "app/ModelGrid.h"
#include "app/OutputPath.h"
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
#include "pointfile/PointFile.h"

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
    const std::string threadProblem = readThreadEnvironment(threads);
    if (!threadProblem.empty()) {
        throw RunFailure{threadProblem, true, kConfigStatus};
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
        Model::checkPoints(model.points.data(), model.points.size(), settings.grid);
    } catch (const InvalidCloud& refused) {
        throw invalidPointFile(arguments.modelFName, refused.problem());
    } catch (const InvalidSetting& refused) {
        throw settingFailure(refused, arguments.configFName);
    }
    const PointCloud data = loadPointFile(arguments.dataFName);
    const int32_t dataCount = effectiveDataCount(arguments.NdDownsampled, data, arguments.dataFName);
    // The trimmed count depends on the final data count, and a run without a
    // single inlier has no error to minimise; found before the grid is built.
    // The model's points passed their check above, so a cloud refused here
    // is the data.
    const CheckedRegistration checked = [&] {
        try {
            return checkRegistration(data.points.data(), static_cast<size_t>(dataCount), model.points.data(),
                                     model.points.size(), settings.search);
        } catch (const InvalidCloud& refused) {
            throw invalidPointFile(arguments.dataFName, refused.problem());
        } catch (const InvalidSetting& refused) {
            throw settingFailure(refused, arguments.configFName);
        }
    }();

    const int32_t modelCount = model.count;
    const Model built = config.gridCacheFile.empty()
                            ? buildModel(model.points, settings.grid)
                            : modelThroughCache(config.gridCacheFile, model.points, settings.grid);

    std::cout << "Model ID: " << arguments.modelFName << " (" << modelCount << "), Data ID: " << arguments.dataFName
              << " (" << dataCount << ")" << std::endl;

    std::cout << "Registering..." << std::endl;
    ConsoleObserver console(std::cout, std::cerr);
    const std::clock_t registrationStart = std::clock();
    const RegistrationResult result = registerCloud(built, checked, &console);
    const std::clock_t registrationEnd = std::clock();
    const double registrationSeconds = secondsBetween(registrationStart, registrationEnd);
    // The settings and cloud checks keep every sum finite; should one
    // overflow all the same, no pose stands behind an infinite error.
    if (!std::isfinite(result.error)) {
        throw RunFailure{"ERROR: the registration's error is not finite, so no pose can be reported", true,
                         kEngineFailureStatus};
    }

    std::cout << "Optimal Rotation Matrix:" << std::endl;
    printRotation(std::cout, result.pose);
    std::cout << std::endl;
    std::cout << "Optimal Translation Vector:" << std::endl;
    printTranslation(std::cout, result.pose);
    std::cout << std::endl;
    std::cout << "Finished in " << registrationSeconds << std::endl;
    warnIfOutsideCubes(std::cerr, result.pose, settings.search);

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
