#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "cloudreg/Error.h"
#include "cloudreg/Settings.h"

namespace cloudreg {

namespace {

// The cell offsets of the grid build are 16-bit, so an axis holds at most
// 32767 cells.
constexpr int32_t kLargestGridSize = 32767;

// What a grid build holds per cell at its peak, near enough: the working
// offsets and lengths of the propagation, and the distances it keeps; the
// exact transform holds the distances and a bit a cell of seeds.
constexpr uint64_t kBytesPerCell = 12;
constexpr uint64_t kExactBytesPerCell = 4;

// The model's bounding box, grown by the expand factor, is fitted into the
// grid cube, so its widest extent spans gridSize / expandFactor cells. Below
// one cell across, the whole model lies in a single cell, every distance to
// it reads as 0 and every pose has error 0. (Model::checkPoints also holds
// the model's points against the cells they fall into.)
constexpr double kFewestCellsAcross = 1.0;

// Below the relative spacing of single precision the grid cube is narrower
// than one float step of the model's own coordinates: its cells cannot hold
// distinct model points, and tinier factors leave it with no extent at all.
constexpr double kSmallestExpandFactor = static_cast<double>(FLT_EPSILON);

// Every rotation is an angle-axis vector of length at most pi. A cube
// corner beyond 4 pi, or a width beyond 8 pi, holds nothing but repeats,
// and far beyond that the single-precision halving and adding of the cube
// loses the pi-sized positions that tell rotations apart.
constexpr double kPi = 3.14159265358979323846;
constexpr double kLargestRotationCorner = 4.0 * kPi;
constexpr double kLargestRotationWidth = 8.0 * kPi;

// Translations are added to data coordinates in single precision and the
// distances squared and summed over up to 2^31 - 1 points. With coordinates,
// translation corners and widths all within 1e12, a squared distance stays
// below 48e24 and the sum below 1.1e35, well inside FLT_MAX (3.4e38).
constexpr double kLargestTranslation = 1e12;

// The stop test compares single-precision error sums, which resolve about
// 2^-24 of their size. On clouds at the scale the defaults suit ([-1, 1]^3),
// the finest grid (32767 cells across a cube of side 4) resolves distances
// of 1.2e-4, squared 1.5e-8 per point; a tolerance per point below 1e-15
// is finer than the spacing of such errors and can never be met (1e-45, the
// smallest float, acts as the refused 0). Clouds far smaller than that scale
// should be scaled up rather than given a smaller tolerance.
constexpr float kSmallestTolerance = 1e-15f;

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

// The first number of the file's text, when it is there and is one.
std::optional<uint64_t> firstNumberOf(const char* file, const std::string& label = std::string()) {
    std::ifstream in(file);
    std::string word;
    if (label.empty()) {
        if (in >> word && !word.empty() && word.find_first_not_of("0123456789") == std::string::npos) {
            return std::strtoull(word.c_str(), nullptr, 10);
        }
        return std::nullopt;
    }
    while (in >> word) {
        if (word == label) {
            uint64_t value = 0;
            if (in >> value) {
                return value;
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The bytes this process may still take: the least of what the machine has
// available (MemAvailable, which counts reclaimable caches) and what is left
// under the memory limit of its control group (version 2, else version 1),
// where there is one. Nothing when none of them can be read.
std::optional<uint64_t> usableMemory() {
    std::optional<uint64_t> usable;
    const auto consider = [&usable](uint64_t bytes) {
        if (!usable || bytes < *usable) usable = bytes;
    };
    if (const std::optional<uint64_t> availableKb = firstNumberOf("/proc/meminfo", "MemAvailable:")) {
        consider(*availableKb * 1024);
    }
    // "max" reads as no number: no limit.
    const std::optional<uint64_t> limit2 = firstNumberOf("/sys/fs/cgroup/memory.max");
    if (limit2) {
        const uint64_t used = firstNumberOf("/sys/fs/cgroup/memory.current").value_or(0);
        consider(*limit2 > used ? *limit2 - used : 0);
    } else {
        // Version 1 reports "no limit" as a huge number near 2^63, which
        // the comparison simply never picks.
        const std::optional<uint64_t> limit1 = firstNumberOf("/sys/fs/cgroup/memory/memory.limit_in_bytes");
        if (limit1) {
            const uint64_t used = firstNumberOf("/sys/fs/cgroup/memory/memory.usage_in_bytes").value_or(0);
            consider(*limit1 > used ? *limit1 - used : 0);
        }
    }
    return usable;
}

void checkThreads(int32_t threads) {
    if (threads < 0 || threads > kMostThreads) {
        refuse("threads", threads, "must be 0 (every processor) or a count from 1 to " + asText(kMostThreads));
    }
}

// A seed is scored and refined as a rotation: a matrix that is not one would
// be handed back as the answer, scaled or mirrored, whenever it scored best.
void checkSeed(const SearchSettings& search) {
    if (!search.useSeed) {
        return;
    }
    const auto& r = search.seedRotation;
    double worst = 0.0;
    bool finite = true;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            finite = finite && std::isfinite(r[i][j]);
            double dot = 0.0;
            for (int k = 0; k < 3; ++k) dot += r[k][i] * r[k][j];
            worst = std::max(worst, std::fabs(dot - (i == j ? 1.0 : 0.0)));
        }
    }
    const double determinant = r[0][0] * (r[1][1] * r[2][2] - r[1][2] * r[2][1]) -
                               r[0][1] * (r[1][0] * r[2][2] - r[1][2] * r[2][0]) +
                               r[0][2] * (r[1][0] * r[2][1] - r[1][1] * r[2][0]);
    if (!finite || !(worst <= kSeedRotationTolerance)) {
        refuse("seedRotation", finite ? worst : NAN,
               "is not a rotation: its columns must be orthonormal within " + asText(kSeedRotationTolerance) +
                   " (the value is the largest entry of R^T R - I)");
    }
    if (!(determinant > 0.0)) {
        refuse("seedRotation", determinant,
               "is a mirror, not a rotation: its determinant (the value) must be +1, not -1");
    }
    for (const double t : search.seedTranslation) {
        if (!std::isfinite(t) || std::fabs(t) > kLargestTranslation) {
            refuse("seedTranslation", t, "must be a finite number between -1e12 and 1e12");
        }
    }
}

}  // namespace

int32_t inlierCountFor(float trimFraction, int32_t dataCount) {
    if (!trimmingEnabled(trimFraction)) {
        return dataCount;
    }
    const float product = (1.0f - trimFraction) * static_cast<float>(dataCount);
    // Written so that a NaN product also lands here, and so that the
    // truncation below only ever sees a value that fits: a float product
    // can pass the count once counts exceed 2^24.
    if (!(product >= 1.0f)) {
        return 0;
    }
    if (product >= static_cast<float>(dataCount)) {
        return dataCount;
    }
    return static_cast<int32_t>(product);
}

void checkGridSettings(const GridSettings& grid) {
    // A value cast from a number that names no method.
    if (grid.method != DistanceMethod::Propagation && grid.method != DistanceMethod::Exact) {
        refuse("method", static_cast<int32_t>(grid.method),
               "must be DistanceMethod::Propagation (0) or DistanceMethod::Exact (1)");
    }
    const int32_t gridSize = grid.gridSize;
    if (gridSize < 1 || gridSize > kLargestGridSize) {
        refuse("distTransSize", gridSize, "must be between 1 and " + asText(kLargestGridSize));
    }
    // The grid holds gridSize^3 cells. An allocation of that size mostly
    // succeeds whatever the memory (the kernel hands out pages only as they
    // are touched), and under a container's limit the build would then be
    // killed half way; so the size is held against the memory this process
    // may actually use, before any other work.
    const uint64_t side = static_cast<uint64_t>(gridSize);
    const uint64_t bytes = grid.method == DistanceMethod::Exact
                               ? side * side * side * kExactBytesPerCell + side * side * ((side + 63) / 64) * 8
                               : side * side * side * kBytesPerCell;
    const std::optional<uint64_t> usable = usableMemory();
    if (usable && bytes > *usable) {
        refuse("distTransSize", gridSize,
               "a grid of " + asText(gridSize) + "^3 cells needs " + asText(bytes) +
                   " bytes, more memory than this process may use (the memory available and any container limit)");
    }
    // Asking for the whole block once also catches a limit on the address
    // space and systems where neither figure can be read. The volatile store
    // keeps the compiler from pairing the malloc with the free and removing
    // both.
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
    if (expandFactor < kSmallestExpandFactor) {
        refuse("distTransExpandFactor", expandFactor,
               "must be at least " + asText(kSmallestExpandFactor) +
                   ": a smaller factor makes the grid narrower than one single-precision step of the model's "
                   "coordinates");
    }
    const double largestFactor = static_cast<double>(gridSize) / kFewestCellsAcross;
    if (expandFactor > largestFactor) {
        refuse("distTransExpandFactor", expandFactor,
               "must be at most " + asText(largestFactor) + " (distTransSize): a larger factor fits the whole model " +
                   "into less than one cell, where every distance reads 0");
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
    if (threshold < kSmallestTolerance) {
        refuse("MSEThresh", threshold,
               "must be at least 1e-15: a smaller tolerance is finer than single-precision error sums resolve, "
               "so the search could never meet it");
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
        {"rotMinX", search.rotationMin[0], false},      {"rotMinY", search.rotationMin[1], false},
        {"rotMinZ", search.rotationMin[2], false},      {"rotWidth", search.rotationWidth, true},
        {"transMinX", search.translationMin[0], false}, {"transMinY", search.translationMin[1], false},
        {"transMinZ", search.translationMin[2], false}, {"transWidth", search.translationWidth, true},
    };
    for (const auto& setting : cubeSettings) {
        if (!std::isfinite(setting.value) || (setting.isWidth && setting.value < 0.0f)) {
            refuse(setting.key, setting.value,
                   setting.isWidth ? "must be a finite number, 0 or above" : "must be a finite number");
        }
    }
    // Checked once every value is known to be finite, each against the limit
    // of its cube (see the constants above).
    const char* const kRotationReason = "; every rotation is an angle-axis vector of length at most pi";
    const char* const kTranslationReason = "; beyond it squared distances summed in single precision could overflow";
    for (const auto& setting : cubeSettings) {
        const bool rotation = setting.key[0] == 'r';
        const double value = static_cast<double>(setting.value);
        if (rotation && setting.isWidth && value > kLargestRotationWidth) {
            refuse(setting.key, setting.value, "must be at most 25.132741 (8 pi)" + std::string(kRotationReason));
        }
        if (rotation && !setting.isWidth && std::fabs(value) > kLargestRotationCorner) {
            refuse(setting.key, setting.value,
                   "must be between -12.566371 and 12.566371 (4 pi)" + std::string(kRotationReason));
        }
        if (!rotation && setting.isWidth && value > kLargestTranslation) {
            refuse(setting.key, setting.value, "must be at most 1e12" + std::string(kTranslationReason));
        }
        if (!rotation && !setting.isWidth && std::fabs(value) > kLargestTranslation) {
            refuse(setting.key, setting.value, "must be between -1e12 and 1e12" + std::string(kTranslationReason));
        }
    }
    checkThreads(search.threads);
    checkSeed(search);
    if (search.separation) {
        // Below a ten-thousandth of a radian the set-aside ball is finer than
        // the single-precision centre rotations resolve; beyond pi it holds
        // every rotation, and there is no other pose to separate from.
        const float angle = search.separationAngle;
        if (!(angle >= 1e-4f) || !(static_cast<double>(angle) <= kPi)) {
            refuse("separationAngle", angle, "must be from 0.0001 to pi radians");
        }
        if (search.separationCubeBudget < 0) {
            refuse("separationCubeBudget", search.separationCubeBudget, "must be 0 (no limit) or more");
        }
    }
    if (search.startIcpIterations < 0) {
        refuse("startIcpIterations", search.startIcpIterations, "must be 0 (no limit) or more");
    }
    if (search.estimateTrim) {
        if (!search.batchedRotationSearch) {
            refuse("estimateTrim", 1, "needs batchedRotationSearch");
        }
        if (!(search.overlapDistance > 0.0f && std::isfinite(search.overlapDistance))) {
            refuse("overlapDistance", search.overlapDistance, "must be above 0 and finite");
        }
    }
}

int32_t checkInlierCount(const SearchSettings& search, int32_t dataCount) {
    const int32_t inliers = inlierCountFor(search.trimFraction, dataCount);
    if (inliers < 1) {
        refuse("trimFraction", search.trimFraction, "keeps no inlier of the " + asText(dataCount) + " data points");
    }
    return inliers;
}

}  // namespace cloudreg
