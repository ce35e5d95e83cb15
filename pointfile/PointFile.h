#pragma once

#include <cstdint>
#include <istream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cloudreg/Point3.h"

namespace cloudreg {

// A cloud as read from a point file: `count` points in file order, stored
// contiguously. The driver owns it; the solver only borrows `points.data()`.
struct PointCloud {
    int32_t count = 0;
    std::vector<Point3> points;
};

// Reads a point count and that many x, y, z triples from `in`. Gives the empty
// text on success, and otherwise what is wrong with the content, in words
// that follow "Invalid point file '<name>': ".
std::string readPoints(std::istream& in, PointCloud& cloud);

// A point file that cannot be opened, or whose content is not a usable cloud.
// what() is the one line the tool prints for it: "Unable to open point file
// 'NAME'" or "Invalid point file 'NAME': PROBLEM".
class PointFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the named point file; throws PointFileError.
PointCloud loadPointFile(const std::string& fileName);

// The error for a file whose content is refused for `problem`.
PointFileError invalidPointFile(const std::string& fileName, const std::string& problem);

}  // namespace cloudreg
