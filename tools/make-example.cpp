// make-example SEED FOLDER [MODEL_COUNT DATA_COUNT]
//
// Writes a registration problem with a known answer into FOLDER: model.txt and
// data.txt (two separate samples of one asymmetric surface, each with slight
// noise), config.txt (settings that find the answer) and true-pose.txt (the
// pose the tool should report, in the layout of its result file). The data
// cloud is the second sample moved by the inverse of a random pose, so that
// model ~ R * data + t holds for the pose written out.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tools/SyntheticSurface.h"

namespace {

using cloudreg::Point3;

constexpr double kPi = 3.14159265358979323846;
constexpr double kNoiseSigma = 0.003;  // point units; the clouds span about 2

// Uniform in [low, high) from one 32-bit draw: the standard fixes the
// generator's sequence but not its distributions, so the seed alone decides.
double uniform(std::mt19937& generator, double low, double high) {
    return low + (high - low) * (static_cast<double>(generator()) / 4294967296.0);
}

// A rotation of 100 to 170 degrees about a direction uniform on the sphere,
// and a translation inside the configured cube [-0.5, 0.5]^3.
synthetic::Pose randomPose(std::mt19937& generator) {
    double ax = 0.0, ay = 0.0, az = 0.0, length = 0.0;
    do {
        ax = uniform(generator, -1.0, 1.0);
        ay = uniform(generator, -1.0, 1.0);
        az = uniform(generator, -1.0, 1.0);
        length = std::sqrt(ax * ax + ay * ay + az * az);
    } while (length > 1.0 || length < 0.1);
    const double angle = uniform(generator, 100.0, 170.0) * kPi / 180.0;
    synthetic::Pose pose{};
    pose.rotation = synthetic::angleAxisToMatrix(ax / length * angle, ay / length * angle, az / length * angle);
    for (double& component : pose.translation) {
        component = uniform(generator, -0.2, 0.2);
    }
    return pose;
}

double largestMagnitude(const std::vector<Point3>& points) {
    double largest = 0.0;
    for (const Point3& p : points) {
        largest = std::max({largest, std::fabs(static_cast<double>(p.x)), std::fabs(static_cast<double>(p.y)),
                            std::fabs(static_cast<double>(p.z))});
    }
    return largest;
}

void scale(std::vector<Point3>& points, double factor) {
    for (Point3& p : points) {
        p = {static_cast<float>(p.x * factor), static_cast<float>(p.y * factor), static_cast<float>(p.z * factor)};
    }
}

bool writePoints(const std::string& path, const std::vector<Point3>& points) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        return false;
    }
    std::fprintf(file, "%d\n", static_cast<int>(points.size()));
    // Nine significant digits give back the very same floats when read.
    for (const Point3& p : points) {
        std::fprintf(file, "%.9g %.9g %.9g\n", static_cast<double>(p.x), static_cast<double>(p.y),
                     static_cast<double>(p.z));
    }
    return std::fclose(file) == 0;
}

bool writePose(const std::string& path, const synthetic::Pose& pose) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        return false;
    }
    // The result file's layout; its first line, the registration time, is 0.
    std::fprintf(file, "0\n");
    for (const auto& row : pose.rotation) {
        std::fprintf(file, "%12.7f %12.7f %12.7f \n", row[0], row[1], row[2]);
    }
    for (double component : pose.translation) {
        std::fprintf(file, "%12.7f \n", component);
    }
    return std::fclose(file) == 0;
}

bool writeConfig(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        return false;
    }
    std::fputs(
        "# Settings for clouds normalised into [-1, 1]^3.\n"
        "# Stop once the error is within 0.0005 per point of the lower bound.\n"
        "# The right alignment leaves about 0.0004 per point (two samplings of\n"
        "# one surface never coincide); a wrong one about 0.001 or more. A\n"
        "# tolerance below that gap is what rules the wrong ones out.\n"
        "MSEThresh = 0.0005\n"
        "# The whole rotation space: the angle-axis cube [-pi, pi]^3.\n"
        "rotMinX = -3.1416\n"
        "rotMinY = -3.1416\n"
        "rotMinZ = -3.1416\n"
        "rotWidth = 6.2832\n"
        "# Translations in [-0.5, 0.5]^3.\n"
        "transMinX = -0.5\n"
        "transMinY = -0.5\n"
        "transMinZ = -0.5\n"
        "transWidth = 1.0\n"
        "# Both clouds sample the whole surface: no outliers to trim.\n"
        "trimFraction = 0.0\n"
        "# 300 cells per axis over a cube twice the model's extent.\n"
        "distTransSize = 300\n"
        "distTransExpandFactor = 2.0\n",
        file);
    return std::fclose(file) == 0;
}

}  // namespace

const char* const kUsage =
    "usage: make-example SEED FOLDER [MODEL_COUNT DATA_COUNT]\n"
    "\n"
    "Writes a registration problem with a known answer into FOLDER: model.txt and\n"
    "data.txt (two samples of one asymmetric surface, 4000 and 1000 points unless\n"
    "given), config.txt (settings that find the answer) and true-pose.txt (the pose\n"
    "to expect). The same SEED gives the same files. Exit status: 0 written, 1 a\n"
    "file that could not be written, 2 a malformed command line.\n";

int main(int argc, char** argv) {
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc != 3 && argc != 5) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const uint32_t seed = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
    const std::string folder = argv[2];
    const int modelCount = argc == 5 ? std::atoi(argv[3]) : 4000;
    const int dataCount = argc == 5 ? std::atoi(argv[4]) : 1000;
    if (modelCount < 1 || dataCount < 1) {
        std::fprintf(stderr, "make-example: the point counts must be positive\n");
        return 2;
    }

    std::mt19937 generator(seed);
    synthetic::Pose pose = randomPose(generator);

    // Two independent samples of the same surface: no data point coincides
    // with a model point, as with two real scans.
    std::vector<Point3> model = synthetic::sampleSurface(modelCount, seed * 4 + 1);
    std::vector<Point3> data = synthetic::sampleSurface(dataCount, seed * 4 + 2);
    synthetic::addNoise(model, kNoiseSigma, seed * 4 + 3);
    synthetic::addNoise(data, kNoiseSigma, seed * 4 + 4);
    synthetic::applyPose(data, synthetic::inverse(pose));

    // One scale for both clouds keeps them related by the same rotation; only
    // the translation scales with them.
    const double largest = std::max(largestMagnitude(model), largestMagnitude(data));
    if (largest > 1.0) {
        const double factor = 1.0 / largest;
        scale(model, factor);
        scale(data, factor);
        for (double& component : pose.translation) {
            component *= factor;
        }
    }

    if (!writePoints(folder + "/model.txt", model) || !writePoints(folder + "/data.txt", data) ||
        !writeConfig(folder + "/config.txt") || !writePose(folder + "/true-pose.txt", pose)) {
        std::fprintf(stderr, "make-example: cannot write into folder '%s'\n", folder.c_str());
        return 1;
    }
    synthetic::Matrix3 identity{};
    identity[0][0] = identity[1][1] = identity[2][2] = 1.0;
    std::printf("make-example: %d model and %d data points in '%s', rotated by %.2f degrees\n", modelCount, dataCount,
                folder.c_str(), synthetic::rotationAngleDegrees(identity, pose.rotation));
    return 0;
}
