#include "app/CubeCheck.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace cloudreg {

namespace {

// The angle-axis vector of a rotation: along its axis, as long as its angle.
void angleAxisOf(const Pose& pose, double vector[3]) {
    const double(&r)[3][3] = pose.rotation;
    const double cosine = std::max(-1.0, std::min(1.0, (r[0][0] + r[1][1] + r[2][2] - 1.0) * 0.5));
    const double angle = std::acos(cosine);
    double axis[3] = {r[2][1] - r[1][2], r[0][2] - r[2][0], r[1][0] - r[0][1]};
    const double length = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    if (angle < 1e-12 || length < 1e-12) {
        // The identity, or a half turn, whose axis is a column of R + I.
        if (angle < 1e-12) {
            vector[0] = vector[1] = vector[2] = 0.0;
            return;
        }
        int column = 0;
        for (int c = 1; c < 3; ++c) {
            if (r[c][c] > r[column][column]) column = c;
        }
        double v[3] = {r[0][column], r[1][column], r[2][column]};
        v[column] += 1.0;
        const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        for (int a = 0; a < 3; ++a) vector[a] = v[a] / n * angle;
        return;
    }
    for (int a = 0; a < 3; ++a) vector[a] = axis[a] / length * angle;
}

// Within [min, min + width] on every axis, allowing for the rounding of the
// pose's double arithmetic.
bool insideCube(const double value[3], const float min[3], float width) {
    for (int a = 0; a < 3; ++a) {
        const double low = static_cast<double>(min[a]);
        const double high = low + static_cast<double>(width);
        const double slack = 1e-6 * (1.0 + std::fabs(low) + std::fabs(high));
        if (value[a] < low - slack || value[a] > high + slack) return false;
    }
    return true;
}

// Six digits, and the rounding noise of a component that is 0 shown as 0.
std::string vectorText(const double v[3]) {
    const double largest = std::max({std::fabs(v[0]), std::fabs(v[1]), std::fabs(v[2])});
    double shown[3];
    for (int a = 0; a < 3; ++a) {
        shown[a] = std::fabs(v[a]) <= 1e-6 * std::max(1.0, largest) ? 0.0 : v[a];
    }
    char text[160];
    std::snprintf(text, sizeof text, "(%.6g, %.6g, %.6g)", shown[0], shown[1], shown[2]);
    return text;
}

}  // namespace

void warnIfOutsideCubes(std::ostream& warnings, const Pose& pose, const SearchSettings& search) {
    double rotation[3];
    angleAxisOf(pose, rotation);
    const double length = std::sqrt(rotation[0] * rotation[0] + rotation[1] * rotation[1] + rotation[2] * rotation[2]);
    // A half turn is the same rotation whichever way its axis points.
    const double opposite[3] = {-rotation[0], -rotation[1], -rotation[2]};
    const bool halfTurn = length > 3.14159265358979 - 1e-6;
    if (!insideCube(rotation, search.rotationMin, search.rotationWidth) &&
        !(halfTurn && insideCube(opposite, search.rotationMin, search.rotationWidth))) {
        warnings << "Warning: the reported rotation, angle-axis " << vectorText(rotation)
                 << ", lies outside the rotation cube of rotMinX/Y/Z and rotWidth, which the search covered; "
                    "the ICP refinement left it"
                 << std::endl;
    }
    if (!insideCube(pose.translation, search.translationMin, search.translationWidth)) {
        warnings << "Warning: the reported translation " << vectorText(pose.translation)
                 << " lies outside the translation cube of transMinX/Y/Z and transWidth, which the search covered; "
                    "the ICP refinement left it"
                 << std::endl;
    }
}

}  // namespace cloudreg
