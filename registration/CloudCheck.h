#pragma once

#include <cstddef>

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

}  // namespace cloudreg
