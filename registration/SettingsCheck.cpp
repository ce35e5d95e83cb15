#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "cloudreg/Error.h"
#include "cloudreg/Settings.h"
#include "registration/InlierCount.h"

namespace cloudreg {

namespace {

// The cell offsets of the grid build are 16-bit, so an axis holds at most
// 32767 cells.
constexpr int32_t kLargestGridSize = 32767;

// What a grid build holds per cell at its peak, near enough: the working
// offsets and lengths of the propagation, and the distances it keeps.
constexpr uint64_t kBytesPerCell = 12;

template <typename Number>
std::string asText(Number value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

template <typename Number>
[[noreturn]] void refuse(const char* key, Number value, const std::string& problem) {
    throw InvalidSetting(key, asText(value), problem);
}

void checkThreads(int32_t threads) {
    if (threads < 0) {
        refuse("threads", threads, "must be 0 (every processor) or a count of 1 or more");
    }
}

}  // namespace

int32_t inlierCountFor(float trimFraction, int32_t dataCount) {
    return inlierCountFor(trimFraction, trimmingEnabled(trimFraction), dataCount);
}

void checkGridSettings(const GridSettings& grid) {
    const int32_t gridSize = grid.gridSize;
    if (gridSize < 1 || gridSize > kLargestGridSize) {
        refuse("distTransSize", gridSize, "must be between 1 and " + asText(kLargestGridSize));
    }
    // The grid holds gridSize^3 cells. Asking for the whole block once, now,
    // turns an impossible size into a clear message before any other work.
    // The volatile store keeps the compiler from pairing the malloc with the
    // free and removing both.
    const uint64_t side = static_cast<uint64_t>(gridSize);
    const uint64_t bytes = side * side * side * kBytesPerCell;
    void* volatile probe = std::malloc(static_cast<size_t>(bytes));
    if (probe == nullptr) {
        refuse("distTransSize", gridSize,
               "a grid of " + asText(gridSize) + "^3 cells needs " + asText(bytes) +
                   " bytes, more memory than can be allocated");
    }
    std::free(probe);

    // A factor of 0 or below collapses (or turns inside out) the grid cube.
    const double expandFactor = grid.expandFactor;
    if (!(expandFactor > 0.0) || !std::isfinite(expandFactor)) {
        refuse("distTransExpandFactor", expandFactor, "must be a finite number above 0");
    }
    checkThreads(grid.threads);
}

void checkSearchSettings(const SearchSettings& search) {
    // The search stops once the best error is within MSEThresh per point of
    // the lowest bound: at 0, below or NaN it never is, and an infinite
    // tolerance would stop it before it has ruled anything out.
    const float threshold = search.mseThreshold;
    if (!(threshold > 0.0f) || !std::isfinite(threshold)) {
        refuse("MSEThresh", threshold, "must be a finite number above 0");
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
        {"rotMinX", search.rotationMin[0], false},       {"rotMinY", search.rotationMin[1], false},
        {"rotMinZ", search.rotationMin[2], false},       {"rotWidth", search.rotationWidth, true},
        {"transMinX", search.translationMin[0], false}, {"transMinY", search.translationMin[1], false},
        {"transMinZ", search.translationMin[2], false}, {"transWidth", search.translationWidth, true},
    };
    for (const auto& setting : cubeSettings) {
        if (!std::isfinite(setting.value) || (setting.isWidth && setting.value < 0.0f)) {
            refuse(setting.key, setting.value,
                   setting.isWidth ? "must be a finite number, 0 or above" : "must be a finite number");
        }
    }
    checkThreads(search.threads);
}

int32_t checkInlierCount(const SearchSettings& search, int32_t dataCount) {
    const int32_t inliers = inlierCountFor(search.trimFraction, dataCount);
    if (inliers < 1) {
        refuse("trimFraction", search.trimFraction, "keeps no inlier of the " + asText(dataCount) + " data points");
    }
    return inliers;
}

}  // namespace cloudreg
