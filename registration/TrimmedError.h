#pragma once

#include <cstdint>

#include "registration/SelectKth.h"

namespace cloudreg {

// The error of a pose from its per-point distances: the sum of the squares of
// the `inliers` smallest, in single precision and index order after the
// partial selection has put them first. Without trimming every point counts,
// in data order. Reorders `distances`.
inline float trimmedError(float* distances, int count, int inliers, bool trimEnabled) {
    if (trimEnabled) {
        selectKth(distances, static_cast<uint32_t>(count - 1), static_cast<uint32_t>(inliers - 1));
    }
    float error = 0.0f;
    for (int i = 0; i < inliers; ++i) {
        error += distances[i] * distances[i];
    }
    return error;
}

}  // namespace cloudreg
