#pragma once

// Open3D's console around a call into its I/O: its logger and the standard
// error stream its PLY reader writes to, silenced and kept as the reason of a
// failure.

#include <open3d/utility/Logging.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace cloudreg::scanio {

// A message as Open3D prints it, without its colour codes, its "[Open3D
// WARNING]" label and the "[Function]" some messages start with.
std::string cleanMessage(const std::string& message);

// Open3D's console, silenced and recorded for the lifetime of the object: its
// logger prints into a list, and the standard error stream, where its PLY
// reader writes directly, goes to a temporary file. Open3D's logger is one for
// the process, so one object at a time: the mutex makes reads and writes on
// different threads take turns.
class QuietOpen3D {
public:
    QuietOpen3D();
    ~QuietOpen3D();
    QuietOpen3D(const QuietOpen3D&) = delete;
    QuietOpen3D& operator=(const QuietOpen3D&) = delete;

    // The best explanation heard so far: the PLY reader's own first line, or
    // else Open3D's first warning, or else `fallback`.
    std::string reason(const std::string& fallback);

private:
    static std::mutex& mutex();
    // Puts the real standard error back and sorts what was caught: the PLY
    // reader's lines are kept, the rest is passed on.
    void restoreStderr();

    std::unique_lock<std::mutex> lock_;
    std::function<void(const std::string&)> savedPrint_;
    open3d::utility::VerbosityLevel savedLevel_;
    std::vector<std::string> messages_;
    std::vector<std::string> plyLines_;
    std::FILE* captured_ = nullptr;
    int savedStderr_ = -1;
};

}  // namespace cloudreg::scanio
