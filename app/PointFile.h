#pragma once

#include <cstdint>
#include <iostream>
#include <istream>
#include <string>
#include <vector>

#include "registration/Point3.h"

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

// Reads the named point file. A file that cannot be opened or whose content is
// not a usable cloud ends the process with status -1 after one line on
// `messages`; on success nothing is printed.
PointCloud loadPointFile(const std::string& fileName, std::ostream& messages = std::cout);

// Ends the process with status -1 after the point-file message for `fileName`.
[[noreturn]] void rejectPointFile(const std::string& fileName, const std::string& problem,
                                  std::ostream& messages = std::cout);
