#pragma once

#include <cstdint>

namespace cloudreg {

// One cell of the distance transform: the per-axis offsets, in cells, to the
// nearest seed found so far, and the Euclidean length of those offsets.
// 16-bit offsets keep a cell at 12 bytes and limit an axis to 32767 cells.
struct DistanceCell {
    int16_t dx;
    int16_t dy;
    int16_t dz;
    float distance;
};

constexpr int16_t kFarOffset = 32767;
constexpr float kFarDistance = 32767.0f;

constexpr DistanceCell kSeedCell{0, 0, 0, 0.0f};
constexpr DistanceCell kFarCell{kFarOffset, kFarOffset, kFarOffset, kFarDistance};

}  // namespace cloudreg
