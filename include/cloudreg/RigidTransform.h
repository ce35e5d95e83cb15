#pragma once

#include <array>
#include <cstddef>

namespace cloudreg {

/// A rigid pose as one 4x4 row-major matrix of doubles, model ~ T * [data; 1]:
/// the rotation in the upper-left 3x3 block, the translation in the last
/// column, the last row 0 0 0 1. Indexed t[row][col]. Like std::array, `{}`
/// gives all zeros and a plain declaration leaves the entries unset: use
/// identity() for the identity pose.
struct RigidTransform {
    using Row = std::array<double, 4>;
    std::array<Row, 4> m;

    Row& operator[](size_t row) { return m[row]; }
    const Row& operator[](size_t row) const { return m[row]; }
    // Row by row.
    auto begin() { return m.begin(); }
    auto end() { return m.end(); }
    auto begin() const { return m.begin(); }
    auto end() const { return m.end(); }
    bool operator==(const RigidTransform& other) const { return m == other.m; }
    bool operator!=(const RigidTransform& other) const { return m != other.m; }

    static RigidTransform identity() {
        return RigidTransform{{{{1.0, 0.0, 0.0, 0.0}, {0.0, 1.0, 0.0, 0.0}, {0.0, 0.0, 1.0, 0.0}, {0.0, 0.0, 0.0, 1.0}}}};
    }
    /// From a row-major rotation and a translation.
    static RigidTransform from(const double rotation[3][3], const double translation[3]) {
        RigidTransform t = identity();
        for (size_t r = 0; r < 3; ++r) {
            for (size_t c = 0; c < 3; ++c) {
                t.m[r][c] = rotation[r][c];
            }
            t.m[r][3] = translation[r];
        }
        return t;
    }

    /// T * p, each coordinate summed left to right.
    std::array<double, 3> apply(const double* point) const {
        std::array<double, 3> moved{};
        for (size_t r = 0; r < 3; ++r) {
            moved[r] = m[r][0] * point[0] + m[r][1] * point[1] + m[r][2] * point[2] + m[r][3];
        }
        return moved;
    }
};

}  // namespace cloudreg
