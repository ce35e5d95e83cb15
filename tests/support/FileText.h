#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

// Every byte of the file at `path`, or "" when it cannot be read.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace testsupport
