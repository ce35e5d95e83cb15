// Feeds arbitrary bytes to the point-file reader. Beyond not crashing under
// the sanitizers, every input must end in one of two clean states: a usable
// cloud, or no points and a one-line reason, which the error the program
// reports carries after the file's name. A usable cloud must also survive
// being written out with nine significant digits and read back bit for bit,
// and text after the announced points must not change it.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "pointfile/PointFile.h"

using namespace cloudreg;

namespace {

void require(bool condition, const char* what, const std::string& input) {
    if (condition) {
        return;
    }
    std::fprintf(stderr, "point_file_fuzzer: %s (input of %zu bytes)\n", what, input.size());
    std::abort();
}

std::string readInto(const std::string& text, PointCloud& cloud) {
    std::istringstream in(text);
    return readPoints(in, cloud);
}

// Nine significant digits identify every float.
std::string written(const PointCloud& cloud) {
    std::string text = std::to_string(cloud.count) + "\n";
    char line[96];
    for (const Point3& p : cloud.points) {
        std::snprintf(line, sizeof line, "%.9g %.9g %.9g\n", static_cast<double>(p.x), static_cast<double>(p.y),
                      static_cast<double>(p.z));
        text += line;
    }
    return text;
}

bool sameBits(const PointCloud& a, const PointCloud& b) {
    return a.count == b.count && a.points.size() == b.points.size() &&
           (a.points.empty() || std::memcmp(a.points.data(), b.points.data(), a.points.size() * sizeof(Point3)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    PointCloud cloud;
    const std::string problem = readInto(input, cloud);

    if (!problem.empty()) {
        require(cloud.count == 0 && cloud.points.empty(), "a rejected file left points behind", input);
        require(problem.find('\n') == std::string::npos, "the reason is more than one line", input);
        require(std::string(invalidPointFile("fuzz.txt", problem).what()) ==
                    "Invalid point file 'fuzz.txt': " + problem,
                "the error does not read as the reason after the file's name", input);
        return 0;
    }

    require(cloud.count > 0, "an accepted file holds no points", input);
    require(cloud.points.size() == static_cast<size_t>(cloud.count), "the count does not match the points", input);
    for (const Point3& p : cloud.points) {
        require(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z), "an accepted point is not finite",
                input);
    }

    PointCloud again;
    require(readInto(written(cloud), again).empty(), "a written cloud is rejected", input);
    require(sameBits(cloud, again), "a written cloud reads back different", input);

    PointCloud extended;
    require(readInto(input + "\n1e99999 not a point\n", extended).empty(), "trailing text was read", input);
    require(sameBits(cloud, extended), "trailing text changed the cloud", input);
    return 0;
}
