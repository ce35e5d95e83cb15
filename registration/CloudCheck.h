#pragma once

#include <cstddef>
#include <cstdint>

#include "cloudreg/Point3.h"

namespace cloudreg {

// The largest magnitude of a coordinate either cloud may have: see checkCloud.
constexpr float kLargestCoordinate = 1e12f;

// Throws InvalidCloud, naming `cloud` ("model" or "data"), for an empty
// cloud, one with more points than a 32-bit count holds, or one with a
// coordinate that is not finite or beyond kLargestCoordinate in magnitude:
// the grid, the searches and the ICP count in 32 bits and compare distances
// summed in single precision, which a NaN, an infinity or an overflowing sum
// would make meaningless.
void checkCloud(const char* cloud, const Point3* points, size_t count);

// The data, each cloud checked, against the model's extent (see the public
// checkDataPoints): throws InvalidCloud ("data") for data that span so much
// more than the model that no error could be resolved within the tolerance
// (`pointTolerance` times `inliers`).
void checkDataSpan(const Point3* data, size_t count, const Point3* model, size_t modelCount, int32_t inliers,
                   float pointTolerance);

}  // namespace cloudreg
