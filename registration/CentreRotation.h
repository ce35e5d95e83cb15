#pragma once

#include <cmath>
#include <cstddef>

#include "cloudreg/Point3.h"
#include "cloudreg/RigidTransform.h"
#include "registration/Cubes.h"

namespace cloudreg {

// A rotation matrix in single precision, row-major.
struct Rotation3 {
    float m[3][3];
};

// Rodrigues' formula: the rotation of angle theta, given by its cosine and
// sine, about the unit axis (ax, ay, az), in the precision of Real.
template <typename Real, typename Matrix>
inline void axisAngleRotation(Real ax, Real ay, Real az, Real co, Real si, Matrix& m) {
    const Real v = Real(1) - co;
    m[0][0] = ax * ax * v + co;
    m[0][1] = ax * ay * v - az * si;
    m[0][2] = ax * az * v + ay * si;
    m[1][0] = ax * ay * v + az * si;
    m[1][1] = ay * ay * v + co;
    m[1][2] = ay * az * v - ax * si;
    m[2][0] = ax * az * v - ay * si;
    m[2][1] = ay * az * v + ax * si;
    m[2][2] = az * az * v + co;
}

// The rotation of angle |c| about c / |c|, by Rodrigues' formula in single
// precision; the identity for c = 0. `theta` is |c|.
inline Rotation3 centreRotation(float cx, float cy, float cz, float theta) {
    Rotation3 r{};
    if (!(theta > 0.0f)) {
        r.m[0][0] = r.m[1][1] = r.m[2][2] = 1.0f;
        return r;
    }
    const float co = static_cast<float>(std::cos(static_cast<double>(theta)));
    const float si = static_cast<float>(std::sin(static_cast<double>(theta)));
    axisAngleRotation(cx / theta, cy / theta, cz / theta, co, si, r.m);
    return r;
}

// The centre of a cube of angle-axis vectors (its edge `width` from corner
// `min`), the centre's length, and whether the cube reaches into the ball of
// radius pi: vectors longer than pi repeat rotations already inside it, so a
// cube wholly outside holds nothing new. In single precision, as the
// searches split their cubes.
struct CubeCentre {
    float x, y, z;
    float theta;  // |centre|
    bool insideBall;
};

inline CubeCentre cubeCentre(float minX, float minY, float minZ, float width) {
    const float half = width * 0.5f;
    CubeCentre c{};
    c.x = minX + half;
    c.y = minY + half;
    c.z = minZ + half;
    c.theta = static_cast<float>(std::sqrt(static_cast<double>(c.x * c.x + c.y * c.y + c.z * c.z)));
    c.insideBall = !(static_cast<double>(c.theta) - static_cast<double>(width) * 1.732050808 * 0.5 > 3.1415926536);
    return c;
}

// target[i] = R * source[i], each coordinate summed left to right in single precision.
inline void rotatePoints(const Rotation3& r, const Point3* source, Point3* target, int count) {
    for (int i = 0; i < count; ++i) {
        const Point3& p = source[i];
        target[i].x = r.m[0][0] * p.x + r.m[0][1] * p.y + r.m[0][2] * p.z;
        target[i].y = r.m[1][0] * p.x + r.m[1][1] * p.y + r.m[1][2] * p.z;
        target[i].z = r.m[2][0] * p.x + r.m[2][1] * p.y + r.m[2][2] * p.z;
    }
}

// The pose of a centre rotation and the centre of a translation cube, as a
// search adopts it: the single-precision entries widened to double.
inline RigidTransform centrePose(const Rotation3& rotation, const TranslationCube& cube) {
    RigidTransform pose = identityTransform();
    for (size_t r = 0; r < 3; ++r) {
        for (size_t c = 0; c < 3; ++c) {
            pose[r][c] = static_cast<double>(rotation.m[r][c]);
        }
    }
    const float halfCube = cube.width * 0.5f;
    pose[0][3] = static_cast<double>(cube.minX + halfCube);
    pose[1][3] = static_cast<double>(cube.minY + halfCube);
    pose[2][3] = static_cast<double>(cube.minZ + halfCube);
    return pose;
}

}  // namespace cloudreg
