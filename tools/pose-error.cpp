// pose-error RESULT TRUE_POSE [MAX_DEGREES MAX_DISTANCE]
//
// Compares two pose files, each in the layout of the tool's result file (a
// first line that is skipped, three rotation rows, three translation values)
// or a 4 x 4 transform as cloudreg-align prints it (four rows of four), and
// prints the angle of the rotation between them in degrees and the distance
// between the translations. With the two limits it also says whether both
// errors are within them, and exits with status 1 when one is not.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>

#include "tools/SyntheticSurface.h"

namespace {

// A transform file holds sixteen numbers and nothing else; a result file
// starts with a line that is no number list of that kind.
bool readTransform(const std::string& path, synthetic::Pose& pose) {
    std::ifstream in(path);
    double values[16];
    for (double& value : values) {
        if (!(in >> value)) {
            return false;
        }
    }
    std::string rest;
    if (in >> rest) {
        return false;
    }
    for (int r = 0; r < 3; ++r) {
        pose.rotation[r] = {values[4 * r], values[4 * r + 1], values[4 * r + 2]};
        pose.translation[r] = values[4 * r + 3];
    }
    return true;
}

bool readPose(const std::string& path, synthetic::Pose& pose) {
    if (readTransform(path, pose)) {
        return true;
    }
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

}  // namespace

const char* const kUsage =
    "usage: pose-error RESULT TRUE_POSE [MAX_DEGREES MAX_DISTANCE]\n"
    "\n"
    "Prints the angle in degrees of the rotation between two poses and the\n"
    "distance between their translations. Each file is a result file of cloudreg\n"
    "(a first line, three rotation rows, three translation values) or a 4 x 4\n"
    "transform as cloudreg-align prints it. With the two limits, also says whether\n"
    "both errors are within them. Exit status: 0 compared (and within the limits),\n"
    "1 outside the limits, 2 a malformed command line or a file without a pose.\n";

int main(int argc, char** argv) {
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc != 3 && argc != 5) {
        std::fputs(kUsage, stderr);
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
    const double degrees = synthetic::rotationAngleDegrees(found.rotation, truth.rotation);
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
