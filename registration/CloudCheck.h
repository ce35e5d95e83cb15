#pragma once

#include <cstddef>

#include "cloudreg/Point3.h"

namespace cloudreg {

// Throws InvalidCloud, naming `cloud` ("model" or "data"), for an empty
// cloud, one with more points than a 32-bit count holds, or one with a
// coordinate that is not finite: the grid, the searches and the ICP count in
// 32 bits and compare distances, which a NaN or an infinity would make
// meaningless.
void checkCloud(const char* cloud, const Point3* points, size_t count);

}  // namespace cloudreg
