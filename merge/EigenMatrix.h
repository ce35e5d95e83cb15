#pragma once

// The merge's 4 x 4 transforms as Eigen's, for Open3D's calls, and back.

#include <Eigen/Core>

#include "align/Normalisation.h"

namespace cloudreg::merge {

inline Eigen::Matrix4d eigenOf(const align::Matrix4& m) {
    Eigen::Matrix4d e;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) e(r, c) = m[size_t(r)][size_t(c)];
    return e;
}

inline align::Matrix4 matrixOf(const Eigen::Matrix4d& e) {
    align::Matrix4 m{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) m[size_t(r)][size_t(c)] = e(r, c);
    return m;
}

}  // namespace cloudreg::merge
