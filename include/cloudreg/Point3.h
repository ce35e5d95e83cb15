#pragma once

namespace cloudreg {

/// One point of a cloud: three single-precision coordinates, 12 bytes, x, y, z
/// in this order, so that an array of them is also an array of 3 N floats.
struct Point3 {
    float x;
    float y;
    float z;
};

static_assert(sizeof(Point3) == 12, "a point is three packed floats");

}  // namespace cloudreg
