#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cloudreg/Point3.h"
#include "tests/TempFolder.h"
#include "tests/support/PointText.h"

// Runs the built tool as a user would, in a folder of its own, and keeps what
// it printed and how it ended.
namespace toolrun {

using cloudreg::Point3;

using Folder = testfiles::Folder;

struct Result {
    int status = -1000;  // the 8-bit exit status, or -1000 when the tool did not exit normally
    std::string out;
    std::string err;
};

// `arguments` is pasted into a shell command line as it is. The allocator
// option makes a sanitizer build answer an impossible allocation with null, as
// the C library does, so the tool's own handling of it is what gets tested.
inline Result run(const Folder& folder, const std::string& arguments) {
    const std::string outName = folder.path(".stdout");
    const std::string errName = folder.path(".stderr");
    const std::string command = "cd '" + folder.path() +
                                "' && ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:allocator_may_return_null=1\" '" +
                                CLOUDREG_BINARY + "' " + arguments + " > '" + outName + "' 2> '" + errName + "'";
    const int raw = std::system(command.c_str());
    Result result;
    if (raw != -1 && WIFEXITED(raw)) {
        result.status = WEXITSTATUS(raw);
    }
    result.out = folder.read(".stdout");
    // A sanitizer build notes each allocation it refuses; that note is the
    // sanitizer's, not the tool's.
    std::istringstream err(folder.read(".stderr"));
    std::string line;
    while (std::getline(err, line)) {
        if (line.find("AddressSanitizer failed to allocate") == std::string::npos) {
            result.err += line + "\n";
        }
    }
    std::filesystem::remove(outName);
    std::filesystem::remove(errName);
    return result;
}

using testsupport::pointFile;

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        result.push_back(line);
    }
    return result;
}

}  // namespace toolrun
