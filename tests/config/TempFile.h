#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

// A file with the given bytes in a folder of its own, removed with the object.
// ctest runs every test case as its own process, in parallel, so the folder
// name carries the process id.
class TempFile {
public:
    explicit TempFile(const std::string& content, const std::string& name = "file.txt") {
        folder_ = std::filesystem::path(testing::TempDir()) /
                  ("cloudreg-" + std::to_string(static_cast<long>(getpid())) + "-" + std::to_string(counter()++));
        std::filesystem::create_directories(folder_);
        path_ = (folder_ / name).string();
        std::ofstream out(path_, std::ios::binary);
        out << content;
    }
    ~TempFile() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& path() const { return path_; }

private:
    static int& counter() {
        static int next = 0;
        return next;
    }
    std::filesystem::path folder_;
    std::string path_;
};
