#include "app/Driver.h"

#include <sys/stat.h>

#include <algorithm>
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

#include "gridcache/GridCacheFile.h"
#include "app/Arguments.h"
#include "app/OutputPath.h"
#include "pointfile/PointFile.h"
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

// The angle-axis vector of a rotation: along its axis, as long as its angle.
void angleAxisOf(const Pose& pose, double vector[3]) {
    const double (&r)[3][3] = pose.rotation;
    const double cosine = std::max(-1.0, std::min(1.0, (r[0][0] + r[1][1] + r[2][2] - 1.0) * 0.5));
    const double angle = std::acos(cosine);
    double axis[3] = {r[2][1] - r[1][2], r[0][2] - r[2][0], r[1][0] - r[0][1]};
    const double length = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    if (angle < 1e-12 || length < 1e-12) {
        // The identity, or a half turn, whose axis is a column of R + I.
        if (angle < 1e-12) {
            vector[0] = vector[1] = vector[2] = 0.0;
            return;
        }
        int column = 0;
        for (int c = 1; c < 3; ++c) {
            if (r[c][c] > r[column][column]) column = c;
        }
        double v[3] = {r[0][column], r[1][column], r[2][column]};
        v[column] += 1.0;
        const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        for (int a = 0; a < 3; ++a) vector[a] = v[a] / n * angle;
        return;
    }
    for (int a = 0; a < 3; ++a) vector[a] = axis[a] / length * angle;
}

// Within [min, min + width] on every axis, allowing for the rounding of the
// pose's double arithmetic.
bool insideCube(const double value[3], const float min[3], float width) {
    for (int a = 0; a < 3; ++a) {
        const double low = static_cast<double>(min[a]);
        const double high = low + static_cast<double>(width);
        const double slack = 1e-6 * (1.0 + std::fabs(low) + std::fabs(high));
        if (value[a] < low - slack || value[a] > high + slack) return false;
    }
    return true;
}

// Six digits, and the rounding noise of a component that is 0 shown as 0.
std::string vectorText(const double v[3]) {
    const double largest = std::max({std::fabs(v[0]), std::fabs(v[1]), std::fabs(v[2])});
    double shown[3];
    for (int a = 0; a < 3; ++a) {
        shown[a] = std::fabs(v[a]) <= 1e-6 * std::max(1.0, largest) ? 0.0 : v[a];
    }
    char text[160];
    std::snprintf(text, sizeof text, "(%.6g, %.6g, %.6g)", shown[0], shown[1], shown[2]);
    return text;
}

// The ICP refinement may leave the searched cubes, and a pose it reaches is
// reported all the same; a line on standard error says so, since the
// search's proof covers the cubes only.
void warnIfOutsideCubes(std::ostream& warnings, const Pose& pose, const SearchSettings& search) {
    double rotation[3];
    angleAxisOf(pose, rotation);
    const double length = std::sqrt(rotation[0] * rotation[0] + rotation[1] * rotation[1] + rotation[2] * rotation[2]);
    // A half turn is the same rotation whichever way its axis points.
    const double opposite[3] = {-rotation[0], -rotation[1], -rotation[2]};
    const bool halfTurn = length > 3.14159265358979 - 1e-6;
    if (!insideCube(rotation, search.rotationMin, search.rotationWidth) &&
        !(halfTurn && insideCube(opposite, search.rotationMin, search.rotationWidth))) {
        warnings << "Warning: the reported rotation, angle-axis " << vectorText(rotation)
                 << ", lies outside the rotation cube of rotMinX/Y/Z and rotWidth, which the search covered; "
                    "the ICP refinement left it"
                 << std::endl;
    }
    if (!insideCube(pose.translation, search.translationMin, search.translationWidth)) {
        warnings << "Warning: the reported translation " << vectorText(pose.translation)
                 << " lies outside the translation cube of transMinX/Y/Z and transWidth, which the search covered; "
                    "the ICP refinement left it"
                 << std::endl;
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
    const auto build = [&grid](std::vector<Point3>& cloud) { return buildModel(cloud, grid); };
    const auto keep = [&cacheFile](const Model& built) {
        try {
            built.saveGrid(cacheFile);
        } catch (const Error& unwritten) {
            std::cerr << "Warning: " << unwritten.what() << "; the grid is used but not kept" << std::endl;
        }
    };
    const auto unusable = [&cacheFile](const std::string& whyNot) {
        std::cerr << "Warning: grid cache '" << cacheFile << "' " << whyNot << "; building the grid again"
                  << std::endl;
    };
    bool loaded = false;
    const std::clock_t loadStart = std::clock();
    Model model = modelThroughCacheFile(cacheFile, points, grid, build, keep, unusable, loaded);
    if (loaded) {
        std::cout << "Loading Distance Transform..." << secondsBetween(loadStart, std::clock()) << "s (CPU)"
                  << std::endl;
    }
    return model;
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
        Model::checkPoints(model.points.data(), model.points.size(), settings.grid);
    } catch (const InvalidCloud& refused) {
        throw invalidPointFile(arguments.modelFName, refused.problem());
    } catch (const InvalidSetting& refused) {
        throw settingFailure(refused, arguments.configFName);
    }
    const PointCloud data = loadPointFile(arguments.dataFName);
    const int32_t dataCount = effectiveDataCount(arguments.NdDownsampled, data, arguments.dataFName);
    try {
        checkDataPoints(data.points.data(), static_cast<size_t>(dataCount));
    } catch (const InvalidCloud& refused) {
        throw invalidPointFile(arguments.dataFName, refused.problem());
    }
    // The trimmed count depends on the final data count, and a run without a
    // single inlier has no error to minimise; found before the grid is built.
    try {
        checkInlierCount(settings.search, dataCount);
    } catch (const InvalidSetting& refused) {
        throw settingFailure(refused, arguments.configFName);
    }
    try {
        checkDataPoints(data.points.data(), static_cast<size_t>(dataCount), model.points.data(), model.points.size(),
                        settings.search);
    } catch (const InvalidCloud& refused) {
        throw invalidPointFile(arguments.dataFName, refused.problem());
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
