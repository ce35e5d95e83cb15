#pragma once

// Reproducible synthetic point clouds for tests, benchmarks and the example
// generator.
//
// The surface is a closed, smooth blob with nothing symmetric about it: a
// sphere swollen by an off-centre lobe and four smaller knobs (one of them a
// dent), twisted by a saddle term and a ripple, then stretched differently
// along each axis. No rotation other than the
// identity maps it onto itself, so a registration of two samples of it has
// one right answer. Its fixed normalisation puts it inside about [-1, 1]^3,
// and because the normalisation does not depend on the sample, two clouds
// drawn with different seeds lie on exactly the same surface.
//
// Randomness comes from std::mt19937, whose output sequence the standard fixes,
// turned into uniform and Gaussian numbers here rather than by the standard
// distributions (whose algorithms differ between libraries), so a seed gives
// the same cloud everywhere.
//
// Pose convention, as in the registration: a pose (R, t) maps a data point p to
// R * p + t in the model's frame.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "cloudreg/Point3.h"

namespace synthetic {

using cloudreg::Point3;

using Matrix3 = std::array<std::array<double, 3>, 3>;
using Vector3 = std::array<double, 3>;

struct Pose {
    Matrix3 rotation;
    Vector3 translation;
};

namespace detail {

constexpr double kPi = 3.14159265358979323846;

// Uniform in [0, 1) with 53 random bits from two 32-bit draws.
inline double uniform01(std::mt19937& generator) {
    const uint32_t high = generator() >> 5;  // 27 bits
    const uint32_t low = generator() >> 6;   // 26 bits
    return (static_cast<double>(high) * 67108864.0 + static_cast<double>(low)) / 9007199254740992.0;
}

// Standard normal by the Box-Muller transform; one value per call keeps the
// stream of draws easy to reason about.
inline double gaussian(std::mt19937& generator) {
    const double u1 = 1.0 - uniform01(generator);  // (0, 1]: log stays finite
    const double u2 = uniform01(generator);
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * kPi * u2);
}

// Radius of the blob in the unit direction (x, y, z).
inline double blobRadius(double x, double y, double z) {
    // Gaussian bumps of different sizes around fixed directions, none of them
    // on an axis or a coordinate plane: a big lobe and two smaller knobs.
    const auto bump = [x, y, z](double bx, double by, double bz, double height, double spread) {
        const double gap = (x - bx) * (x - bx) + (y - by) * (y - by) + (z - bz) * (z - bz);
        return height * std::exp(-gap / spread);
    };
    const double lobes = bump(0.62, 0.31, 0.72, 0.5, 0.12) + bump(-0.55, 0.7, -0.45, 0.35, 0.05) +
                         bump(0.1, -0.8, -0.6, 0.3, 0.03) + bump(-0.7, -0.4, 0.6, 0.25, 0.04) +
                         bump(0.8, -0.3, -0.5, -0.2, 0.05);
    const double saddle = 0.15 * x * y;
    const double ripple = 0.05 * std::sin(6.0 * z + 4.0 * x + 0.5) * std::cos(5.0 * y - 1.0);
    return 1.0 + lobes + saddle + ripple;
}

}  // namespace detail

// The rotation of angle |v| (radians) about the axis v / |v|; the identity for v = 0.
inline Matrix3 angleAxisToMatrix(double vx, double vy, double vz) {
    const double angle = std::sqrt(vx * vx + vy * vy + vz * vz);
    Matrix3 r{};
    if (angle == 0.0) {
        r[0][0] = r[1][1] = r[2][2] = 1.0;
        return r;
    }
    const double x = vx / angle, y = vy / angle, z = vz / angle;
    const double c = std::cos(angle), s = std::sin(angle), v = 1.0 - c;
    r[0] = {x * x * v + c, x * y * v - z * s, x * z * v + y * s};
    r[1] = {x * y * v + z * s, y * y * v + c, y * z * v - x * s};
    r[2] = {x * z * v - y * s, y * z * v + x * s, z * z * v + c};
    return r;
}

// The pose that undoes `pose`: (R^T, -R^T t).
inline Pose inverse(const Pose& pose) {
    Pose result{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            result.rotation[r][c] = pose.rotation[c][r];
        }
    }
    for (int r = 0; r < 3; ++r) {
        result.translation[r] = -(result.rotation[r][0] * pose.translation[0] +
                                  result.rotation[r][1] * pose.translation[1] +
                                  result.rotation[r][2] * pose.translation[2]);
    }
    return result;
}

// `count` points of the blob surface; the directions are uniform on the sphere.
inline std::vector<Point3> sampleSurface(int count, uint32_t seed) {
    // A flattened, elongated blob: the stretch makes rotations about every axis
    // move the surface, not just slide it along itself. The fixed scale brings
    // the widest reach (along x, about 1.09 before scaling) just inside the
    // unit cube.
    const double stretchX = 1.0, stretchY = 0.62, stretchZ = 0.4;
    const double normalise = 1.0 / 1.1;
    std::mt19937 generator(seed);
    std::vector<Point3> points;
    points.reserve(static_cast<size_t>(std::max(count, 0)));
    while (static_cast<int>(points.size()) < count) {
        const double gx = detail::gaussian(generator);
        const double gy = detail::gaussian(generator);
        const double gz = detail::gaussian(generator);
        const double length = std::sqrt(gx * gx + gy * gy + gz * gz);
        if (length < 1e-12) {
            continue;
        }
        const double x = gx / length, y = gy / length, z = gz / length;
        const double radius = detail::blobRadius(x, y, z) * normalise;
        points.push_back({static_cast<float>(x * radius * stretchX), static_cast<float>(y * radius * stretchY),
                          static_cast<float>(z * radius * stretchZ)});
    }
    return points;
}

// Moves every point to R * p + t, computed in double and rounded to float.
inline void applyPose(std::vector<Point3>& points, const Pose& pose) {
    const Matrix3& r = pose.rotation;
    const Vector3& t = pose.translation;
    for (Point3& p : points) {
        const double x = p.x, y = p.y, z = p.z;
        p = {static_cast<float>(r[0][0] * x + r[0][1] * y + r[0][2] * z + t[0]),
             static_cast<float>(r[1][0] * x + r[1][1] * y + r[1][2] * z + t[1]),
             static_cast<float>(r[2][0] * x + r[2][1] * y + r[2][2] * z + t[2])};
    }
}

// Adds independent Gaussian noise of standard deviation `sigma` to every coordinate.
inline void addNoise(std::vector<Point3>& points, double sigma, uint32_t seed) {
    std::mt19937 generator(seed);
    for (Point3& p : points) {
        p.x = static_cast<float>(p.x + sigma * detail::gaussian(generator));
        p.y = static_cast<float>(p.y + sigma * detail::gaussian(generator));
        p.z = static_cast<float>(p.z + sigma * detail::gaussian(generator));
    }
}

// Replaces `count` points, chosen at random, by points uniform in the cube
// [low, high]^3. The outliers are scattered through the cloud rather than
// appended, so taking only the first points of a cloud keeps its mix.
inline void replaceWithOutliers(std::vector<Point3>& points, int count, double low, double high, uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<size_t> order(points.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // Partial Fisher-Yates with our own uniform numbers, for the same reason as above.
    const size_t n = std::min(order.size(), static_cast<size_t>(std::max(count, 0)));
    for (size_t i = 0; i < n; ++i) {
        const double remaining = static_cast<double>(order.size() - i);
        const size_t pick = i + static_cast<size_t>(detail::uniform01(generator) * remaining);
        std::swap(order[i], order[pick]);
        const double side = high - low;
        points[order[i]] = {static_cast<float>(low + side * detail::uniform01(generator)),
                            static_cast<float>(low + side * detail::uniform01(generator)),
                            static_cast<float>(low + side * detail::uniform01(generator))};
    }
}

// Angle in degrees of the rotation that takes `a` to `b` (of a^T b). atan2 of
// the sine and cosine parts stays accurate near 0, where acos of the trace
// alone loses half the digits (a matrix printed with seven decimals would
// already show 0.02 degrees).
inline double rotationAngleDegrees(const Matrix3& a, const Matrix3& b) {
    Matrix3 r{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            r[i][j] = a[0][i] * b[0][j] + a[1][i] * b[1][j] + a[2][i] * b[2][j];
        }
    }
    const double sx = r[2][1] - r[1][2];
    const double sy = r[0][2] - r[2][0];
    const double sz = r[1][0] - r[0][1];
    const double sine = 0.5 * std::sqrt(sx * sx + sy * sy + sz * sz);
    const double cosine = 0.5 * (r[0][0] + r[1][1] + r[2][2] - 1.0);
    return std::atan2(sine, cosine) * 180.0 / detail::kPi;
}

// A pose of any type with `rotation[3][3]` and `translation[3]` (the
// engine's result) as a Pose here.
template <typename Other>
Pose poseFrom(const Other& other) {
    Pose pose{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            pose.rotation[r][c] = other.rotation[r][c];
        }
        pose.translation[r] = other.translation[r];
    }
    return pose;
}

// Euclidean distance between two translations.
inline double translationDistance(const Vector3& a, const Vector3& b) {
    const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

}  // namespace synthetic
