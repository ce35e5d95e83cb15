#pragma once

// One point of a cloud: three single-precision coordinates, 12 bytes.
struct Point3 {
    float x;
    float y;
    float z;
};
