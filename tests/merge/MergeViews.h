#pragma once

// Partial views of the synthetic blob, each in a random pose of its own,
// written as scan files, with the poses that place them in view 0's frame.

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "align/Normalisation.h"
#include "merge/Merge.h"
#include "tools/SyntheticSurface.h"

namespace mergetest {

using cloudreg::align::Matrix4;

inline Matrix4 matrixOf(const synthetic::Pose& pose) {
    Matrix4 m{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) m[r][c] = pose.rotation[r][c];
        m[r][3] = pose.translation[r];
    }
    m[3][3] = 1.0;
    return m;
}

inline Matrix4 product(const Matrix4& a, const Matrix4& b) {
    Matrix4 m{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            for (int k = 0; k < 4; ++k) m[r][c] += a[r][k] * b[k][c];
    return m;
}

// Rotation degrees between two transforms, and how far apart they put `at`.
inline double degreesApart(const Matrix4& a, const Matrix4& b) {
    synthetic::Matrix3 ra{}, rb{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) ra[r][c] = a[r][c], rb[r][c] = b[r][c];
    return synthetic::rotationAngleDegrees(ra, rb);
}
inline double distanceApart(const Matrix4& a, const Matrix4& b, const std::array<double, 3>& at) {
    double sum = 0.0;
    for (int r = 0; r < 3; ++r) {
        const double pa = a[r][0] * at[0] + a[r][1] * at[1] + a[r][2] * at[2] + a[r][3];
        const double pb = b[r][0] * at[0] + b[r][1] * at[1] + b[r][2] * at[2] + b[r][3];
        sum += (pa - pb) * (pa - pb);
    }
    return std::sqrt(sum);
}

struct ViewSet {
    std::vector<std::string> files;
    std::vector<std::vector<double>> points;  // x y z each, as in the files
    std::vector<Matrix4> truth;               // each view's coordinates into view 0's
    std::vector<cloudreg::merge::ViewPoints> views() const {
        std::vector<cloudreg::merge::ViewPoints> v;
        for (const auto& p : points) v.push_back({p.data(), p.size() / 3});
        return v;
    }
};

inline void writeXyz(const std::string& path, const std::vector<double>& points) {
    std::ofstream out(path);
    char line[96];
    for (size_t i = 0; i + 2 < points.size(); i += 3) {
        std::snprintf(line, sizeof line, "%.17g %.17g %.17g\n", points[i], points[i + 1], points[i + 2]);
        out << line;
    }
}

// `count` views of the blob, view k the side facing a direction of its own
// (about 75% of the surface), in a random pose; `foreign` adds a last view of
// a box, which the blob's views must not take in.
inline ViewSet blobViews(const std::string& folder, int count, bool foreign, double keep = -0.45, uint32_t seed = 5) {
    ViewSet set;
    std::mt19937 generator(seed);
    const auto uniform = [&] { return synthetic::detail::uniform01(generator); };
    std::vector<Matrix4> poses;  // blob into view
    for (int k = 0; k < count; ++k) {
        const double angle = 0.5 * k;  // views 29 degrees apart
        const double d[3] = {std::cos(angle), 0.5 * std::sin(2.0 * angle), std::sin(angle)};
        const std::vector<cloudreg::Point3> surface =
            synthetic::sampleSurface(24000, seed + 10 + static_cast<uint32_t>(k));
        const double turn[3] = {uniform() * 2 - 1, uniform() * 2 - 1, uniform() * 2 - 1};
        synthetic::Pose pose{synthetic::angleAxisToMatrix(2.5 * turn[0], 2.5 * turn[1], 2.5 * turn[2]),
                             {uniform() * 4 - 2, uniform() * 4 - 2, uniform() * 4 - 2}};
        const Matrix4 m = matrixOf(pose);
        std::vector<double> points;
        for (const cloudreg::Point3& p : surface) {
            const double x = p.x, y = p.y, z = p.z;
            if (x * d[0] + y * d[1] + z * d[2] < keep) continue;
            for (int r = 0; r < 3; ++r) points.push_back(m[r][0] * x + m[r][1] * y + m[r][2] * z + m[r][3]);
        }
        poses.push_back(m);
        set.points.push_back(std::move(points));
    }
    // view k into view 0: pose0 * posek^-1.
    for (const Matrix4& pose : poses) {
        Matrix4 inverse{};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) inverse[r][c] = pose[c][r];
            inverse[r][3] = -(pose[0][r] * pose[0][3] + pose[1][r] * pose[1][3] + pose[2][r] * pose[2][3]);
        }
        inverse[3][3] = 1.0;
        set.truth.push_back(product(poses[0], inverse));
    }
    if (foreign) {
        // The surface of a 1.6 x 0.5 x 0.3 box, 12000 points.
        std::vector<double> points;
        const double half[3] = {0.8, 0.25, 0.15};
        while (points.size() < 3 * 12000) {
            double p[3] = {(uniform() * 2 - 1) * half[0], (uniform() * 2 - 1) * half[1], (uniform() * 2 - 1) * half[2]};
            const int face = static_cast<int>(uniform() * 3);
            p[face] = uniform() < 0.5 ? -half[face] : half[face];
            points.insert(points.end(), p, p + 3);
        }
        set.points.push_back(std::move(points));
        set.truth.push_back({});
    }
    for (size_t k = 0; k < set.points.size(); ++k) {
        set.files.push_back(folder + "/view" + std::to_string(k) + ".xyz");
        writeXyz(set.files.back(), set.points[k]);
    }
    return set;
}

}  // namespace mergetest
