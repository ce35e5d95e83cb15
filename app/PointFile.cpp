#include "app/PointFile.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <fstream>
#include <limits>

namespace cloudreg {

namespace {

// A header may announce any count; memory for the points is only committed as
// they are actually read, so a lying count cannot exhaust memory up front.
constexpr int32_t kInitialReserve = 1 << 16;

const char* const kAxisNames[3] = {"x", "y", "z"};

std::string describeCountProblem(int32_t count) {
    // The stream stores the nearest representable value when the digits
    // overflow a 32-bit count, and 0 when there are no digits at all.
    if (count == std::numeric_limits<int32_t>::max() || count == std::numeric_limits<int32_t>::min()) {
        return "the point count is too large for a 32-bit count";
    }
    return "the point count is missing or not a number";
}

// Reads one coordinate as the stream reads a float: the decimal text is
// rounded once, straight to single precision.
std::string readCoordinate(std::istream& in, int32_t pointIndex, int axis, int32_t announced, float& value) {
    const std::string where = "coordinate " + std::string(kAxisNames[axis]) + " of point " +
                              std::to_string(static_cast<int64_t>(pointIndex) + 1);
    in >> std::ws;
    if (in.eof()) {
        return "it announces " + std::to_string(announced) + " points but holds only " + std::to_string(pointIndex);
    }
    if (!(in >> value)) {
        // An overflowing number is stored as the largest float and flagged.
        if (value == FLT_MAX || value == -FLT_MAX) {
            return where + " is not finite (beyond the range of a float)";
        }
        return where + " is not a number";
    }
    if (!std::isfinite(value)) {
        return where + " is not finite";
    }
    return std::string();
}

}  // namespace

std::string readPoints(std::istream& in, PointCloud& cloud) {
    cloud = PointCloud();
    int32_t count = 0;
    if (!(in >> count)) {
        return describeCountProblem(count);
    }
    if (count < 0) {
        return "negative point count " + std::to_string(count);
    }
    if (count == 0) {
        return "it holds no points";
    }
    cloud.points.reserve(static_cast<size_t>(std::min(count, kInitialReserve)));
    for (int32_t i = 0; i < count; ++i) {
        float xyz[3] = {0.0f, 0.0f, 0.0f};
        for (int axis = 0; axis < 3; ++axis) {
            const std::string problem = readCoordinate(in, i, axis, count, xyz[axis]);
            if (!problem.empty()) {
                cloud.points.clear();
                return problem;
            }
        }
        cloud.points.push_back(Point3{xyz[0], xyz[1], xyz[2]});
    }
    // Whatever follows the announced points is not read.
    cloud.count = count;
    return std::string();
}

PointCloud loadPointFile(const std::string& fileName) {
    std::ifstream in(fileName);
    if (in.is_open()) {
        PointCloud cloud;
        const std::string problem = readPoints(in, cloud);
        // A folder opens like a file, but reading it fails (as does reading a
        // file from a failing device): the stream then says so with its bad
        // bit, and "not a number" would be the wrong reason to give.
        if (!in.bad()) {
            if (!problem.empty()) {
                throw invalidPointFile(fileName, problem);
            }
            return cloud;
        }
    }
    throw PointFileError("Unable to open point file '" + fileName + "'");
}

PointFileError invalidPointFile(const std::string& fileName, const std::string& problem) {
    return PointFileError("Invalid point file '" + fileName + "': " + problem);
}

}  // namespace cloudreg
