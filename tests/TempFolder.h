#pragma once

// A fresh folder for one test's files, removed with the object. ctest runs
// test cases in parallel processes, so the name carries the process id.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/FileText.h"

namespace testfiles {

class Folder {
public:
    Folder() {
        static int next = 0;
        path_ = std::filesystem::path(testing::TempDir()) /
                ("cloudreg-test-" + std::to_string(static_cast<long>(getpid())) + "-" + std::to_string(next++));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    std::string path(const std::string& name = "") const { return (path_ / name).string(); }

    void write(const std::string& name, const std::string& content) const {
        std::ofstream out(path(name), std::ios::binary);
        out << content;
    }

    std::string read(const std::string& name) const { return testsupport::readFile(path(name)); }

    bool exists(const std::string& name) const { return std::filesystem::exists(path(name)); }

    // The names in the folder, sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) {
            found.push_back(entry.path().filename().string());
        }
        std::sort(found.begin(), found.end());
        return found;
    }

private:
    std::filesystem::path path_;
};

}  // namespace testfiles
