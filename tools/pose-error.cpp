// pose-error RESULT TRUE_POSE [MAX_DEGREES MAX_DISTANCE]
//
// Compares two pose files in the layout of the tool's result file (a first
// line that is skipped, three rotation rows, three translation values) and
// prints the angle of the rotation between them in degrees and the distance
// between the translations. With the two limits it also says whether both
// errors are within them, and exits with status 1 when one is not.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>

#include "tools/SyntheticSurface.h"

namespace {

bool readPose(const std::string& path, synthetic::Pose& pose) {
    std::ifstream in(path);
    if (!in.is_open()) {
        return false;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    for (auto& row : pose.rotation) {
        in >> row[0] >> row[1] >> row[2];
    }
    in >> pose.translation[0] >> pose.translation[1] >> pose.translation[2];
    return static_cast<bool>(in);
}

// Angle in degrees of the rotation a^T b. atan2 of the sine and cosine parts
// stays accurate near 0, where acos of the trace alone loses half the digits
// (a matrix printed with seven decimals would already show 0.02 degrees).
double rotationErrorDegrees(const synthetic::Matrix3& a, const synthetic::Matrix3& b) {
    synthetic::Matrix3 r{};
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
    return std::atan2(sine, cosine) * 180.0 / 3.14159265358979323846;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr, "usage: pose-error RESULT TRUE_POSE [MAX_DEGREES MAX_DISTANCE]\n");
        return 2;
    }
    synthetic::Pose found{};
    synthetic::Pose truth{};
    for (int i = 1; i <= 2; ++i) {
        if (!readPose(argv[i], i == 1 ? found : truth)) {
            std::fprintf(stderr, "pose-error: cannot read a pose from '%s'\n", argv[i]);
            return 2;
        }
    }
    const double degrees = rotationErrorDegrees(found.rotation, truth.rotation);
    const double distance = synthetic::translationDistance(found.translation, truth.translation);
    std::printf("rotation error: %.4f degrees\n", degrees);
    std::printf("translation error: %.6f\n", distance);
    if (argc == 5) {
        const double maxDegrees = std::atof(argv[3]);
        const double maxDistance = std::atof(argv[4]);
        const bool within = degrees <= maxDegrees && distance <= maxDistance;
        std::printf("%s (limits %g degrees, %g)\n", within ? "within the limits" : "OUTSIDE the limits", maxDegrees,
                    maxDistance);
        return within ? 0 : 1;
    }
    return 0;
}
