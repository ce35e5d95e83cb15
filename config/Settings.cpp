#include "config/Settings.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "config/KeyValueConfig.h"

namespace {

// atof gives a double; settings held in single precision are narrowed from it,
// so a value is rounded once, from its correctly converted double.
float readFloat(KeyValueConfig& config, const char* key) {
    return static_cast<float>(std::atof(config.lookup(key).c_str()));
}

// atoi's result is undefined when the digits overflow, and the C library wraps
// them: "4294967596" would quietly become a grid of 300. strtoll reads the same
// prefix; saturating keeps an absurd size absurd, so the range check sees it.
int32_t readInteger(KeyValueConfig& config, const char* key) {
    const long long value = std::strtoll(config.lookup(key).c_str(), nullptr, 10);
    if (value > std::numeric_limits<int32_t>::max()) {
        return std::numeric_limits<int32_t>::max();
    }
    if (value < std::numeric_limits<int32_t>::min()) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}

// The cell offsets are 16-bit, so an axis holds at most 32767 cells.
constexpr int32_t kLargestGridSize = 32767;

// What a grid build holds per cell at its peak, near enough: the working
// offsets and lengths of the propagation, and the distances it keeps.
constexpr uint64_t kBytesPerCell = 12;

std::string describeSetting(const char* key, const std::string& value, const std::string& configFName) {
    return "Invalid setting " + std::string(key) + " = " + value + " in '" + configFName + "': ";
}

template <typename Number>
std::string asText(Number value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

}  // namespace

void loadSettings(RegistrationSolver& solver, const std::string& configFName, std::ostream& out) {
    KeyValueConfig config(configFName, out);
    applySettings(solver, config, out);
}

void applySettings(RegistrationSolver& solver, KeyValueConfig& config, std::ostream& out) {
    solver.mseThreshold = readFloat(config, "MSEThresh");
    solver.initialRotation.minX = readFloat(config, "rotMinX");
    solver.initialRotation.minY = readFloat(config, "rotMinY");
    solver.initialRotation.minZ = readFloat(config, "rotMinZ");
    solver.initialRotation.width = readFloat(config, "rotWidth");
    solver.initialTranslation.minX = readFloat(config, "transMinX");
    solver.initialTranslation.minY = readFloat(config, "transMinY");
    solver.initialTranslation.minZ = readFloat(config, "transMinZ");
    solver.initialTranslation.width = readFloat(config, "transWidth");
    solver.trimFraction = readFloat(config, "trimFraction");
    // The comparison uses the stored single-precision value: 0.001 rounds to a
    // float just above 0.001 and so keeps trimming on. It only ever switches
    // trimming off; the solver's constructor decides the other case.
    if (static_cast<double>(solver.trimFraction) < 0.001) {
        solver.trimEnabled = false;
    }
    solver.distanceGrid.gridSize = readInteger(config, "distTransSize");
    solver.distanceGrid.expandFactor = std::atof(config.lookup("distTransExpandFactor").c_str());

    out << "CONFIG:" << std::endl;
    config.printEntries(out);
    out << std::endl;
}

int32_t inlierCountFor(float trimFraction, bool trimEnabled, int32_t dataCount) {
    if (!trimEnabled) {
        return dataCount;
    }
    const float product = (1.0f - trimFraction) * static_cast<float>(dataCount);
    // Written so that a NaN fraction also lands here, and so that the
    // truncation below only ever sees a value that fits.
    if (!(product >= 1.0f)) {
        return 0;
    }
    return static_cast<int32_t>(product);
}

std::string findGridSettingProblem(const RegistrationSolver& solver, const std::string& configFName) {
    const int32_t gridSize = solver.distanceGrid.gridSize;
    if (gridSize < 1 || gridSize > kLargestGridSize) {
        return describeSetting("distTransSize", asText(gridSize), configFName) + "must be between 1 and " +
               asText(kLargestGridSize);
    }
    // The grid holds gridSize^3 cells. Asking for the whole block once, now,
    // turns an impossible size into a clear message instead of a failure after
    // the point files have been read. The volatile store keeps the compiler
    // from pairing the malloc with the free and removing both.
    const uint64_t side = static_cast<uint64_t>(gridSize);
    const uint64_t bytes = side * side * side * kBytesPerCell;
    void* volatile probe = std::malloc(static_cast<size_t>(bytes));
    if (probe == nullptr) {
        return describeSetting("distTransSize", asText(gridSize), configFName) + "a grid of " + asText(gridSize) +
               "^3 cells needs " + asText(bytes) + " bytes, more memory than can be allocated";
    }
    std::free(probe);

    const double expandFactor = solver.distanceGrid.expandFactor;
    // A factor of 0 or below collapses (or turns inside out) the grid cube.
    if (!(expandFactor > 0.0) || !std::isfinite(expandFactor)) {
        return describeSetting("distTransExpandFactor", asText(expandFactor), configFName) +
               "must be a finite number above 0";
    }
    return std::string();
}

std::string findSearchSettingProblem(const RegistrationSolver& solver, const std::string& configFName) {
    // The search stops once the best error is within MSEThresh per point of
    // the lowest bound: at 0, below or NaN it never is, and an infinite
    // tolerance would stop it before it has ruled anything out.
    const float threshold = solver.mseThreshold;
    if (!(threshold > 0.0f) || !std::isfinite(threshold)) {
        return describeSetting("MSEThresh", asText(threshold), configFName) + "must be a finite number above 0";
    }
    // Cubes with a corner or a width that is not a number, or is infinite,
    // have no centre to evaluate; a negative width is an empty cube. Either
    // would end in a pose called optimal that no search stands behind, or in
    // a search that never ends.
    const struct {
        const char* key;
        float value;
        bool isWidth;
    } cubeSettings[] = {
        {"rotMinX", solver.initialRotation.minX, false},      {"rotMinY", solver.initialRotation.minY, false},
        {"rotMinZ", solver.initialRotation.minZ, false},      {"rotWidth", solver.initialRotation.width, true},
        {"transMinX", solver.initialTranslation.minX, false}, {"transMinY", solver.initialTranslation.minY, false},
        {"transMinZ", solver.initialTranslation.minZ, false}, {"transWidth", solver.initialTranslation.width, true},
    };
    for (const auto& setting : cubeSettings) {
        if (!std::isfinite(setting.value) || (setting.isWidth && setting.value < 0.0f)) {
            return describeSetting(setting.key, asText(setting.value), configFName) +
                   (setting.isWidth ? "must be a finite number, 0 or above" : "must be a finite number");
        }
    }
    return std::string();
}

std::string findTrimSettingProblem(const RegistrationSolver& solver, int32_t dataCount,
                                   const std::string& configFName) {
    if (inlierCountFor(solver.trimFraction, solver.trimEnabled, dataCount) >= 1) {
        return std::string();
    }
    return describeSetting("trimFraction", asText(solver.trimFraction), configFName) + "keeps no inlier of the " +
           asText(dataCount) + " data points";
}

void rejectSettingProblem(const std::string& problem, std::ostream& messages) {
    if (problem.empty()) {
        return;
    }
    messages << problem << std::endl;
    std::exit(-2);
}
