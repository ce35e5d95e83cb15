#pragma once

#include <array>
#include <cstddef>

namespace cloudreg {

/// A rigid pose as one 4x4 row-major matrix of doubles, model ~ T * [data; 1]:
/// the rotation in the upper-left 3x3 block, the translation in the last
/// column, the last row 0 0 0 1, indexed t[row][col]. A plain array, so that
/// `{}` gives all zeros, rows brace-initialise and compare with ==: use
/// identityTransform() for the identity pose.
using RigidTransform = std::array<std::array<double, 4>, 4>;

inline RigidTransform identityTransform() {
    return RigidTransform{{{1.0, 0.0, 0.0, 0.0}, {0.0, 1.0, 0.0, 0.0}, {0.0, 0.0, 1.0, 0.0}, {0.0, 0.0, 0.0, 1.0}}};
}

/// From a row-major rotation and a translation.
inline RigidTransform rigidTransform(const double rotation[3][3], const double translation[3]) {
    RigidTransform t = identityTransform();
    for (size_t r = 0; r < 3; ++r) {
        for (size_t c = 0; c < 3; ++c) {
            t[r][c] = rotation[r][c];
        }
        t[r][3] = translation[r];
    }
    return t;
}

/// T * p for a point (x y z), each coordinate summed left to right.
inline std::array<double, 3> applyTransform(const RigidTransform& t, const double* point) {
    std::array<double, 3> moved{};
    for (size_t r = 0; r < 3; ++r) {
        moved[r] = t[r][0] * point[0] + t[r][1] * point[1] + t[r][2] * point[2] + t[r][3];
    }
    return moved;
}

}  // namespace cloudreg
