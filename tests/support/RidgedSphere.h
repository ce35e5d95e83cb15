#pragma once

#include <cmath>
#include <random>
#include <vector>

#include "cloudreg/Point3.h"

namespace testsupport {

// `count` points on a closed surface, a sphere of radius 1 with ridges
// (r = 1 + 0.15 sin 5θ cos 3φ), as models are: in a distance grid, a thin
// shell of seeds in mostly empty space.
inline std::vector<cloudreg::Point3> ridgedSphere(int count, std::mt19937& random) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<cloudreg::Point3> points;
    for (int i = 0; i < count; ++i) {
        const double theta = std::acos(1.0 - 2.0 * unit(random));
        const double phi = 6.283185307179586 * unit(random);
        const double r = 1.0 + 0.15 * std::sin(5.0 * theta) * std::cos(3.0 * phi);
        points.push_back({static_cast<float>(r * std::sin(theta) * std::cos(phi)),
                          static_cast<float>(r * std::sin(theta) * std::sin(phi)),
                          static_cast<float>(r * std::cos(theta))});
    }
    return points;
}

}  // namespace testsupport
