#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cloudreg/Point3.h"

namespace testsupport {

// Points as a point file holds them: the count on the first line, then one
// point a line, each coordinate with the nine digits that give its float back.
inline std::string pointFile(const std::vector<cloudreg::Point3>& points) {
    std::string text = std::to_string(points.size()) + "\n";
    char line[96];
    for (const cloudreg::Point3& p : points) {
        std::snprintf(line, sizeof line, "%.9g %.9g %.9g\n", static_cast<double>(p.x), static_cast<double>(p.y),
                      static_cast<double>(p.z));
        text += line;
    }
    return text;
}

}  // namespace testsupport
