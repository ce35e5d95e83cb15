/*
 * Takes over Open3D's logger and the process's standard error for the life of an object, and turns
 * what they caught into one line of explanation. The constructor redirects both; reason or the
 * destructor, whichever comes first, has restoreStderr end the capture of standard error and sort
 * it. Logger messages go on being recorded until the destructor puts the logger back.
 */
#include "scanio/QuietOpen3D.h"

#include <unistd.h>

#include <cctype>

namespace cloudreg::scanio {

std::string cleanMessage(const std::string& message) {
    std::string text;
    for (size_t i = 0; i < message.size(); ++i) {
        // Skips a colour code from the escape to its closing m; the loop's own step then moves
        // past the m.
        if (message[i] == '\x1b') {
            while (i < message.size() && message[i] != 'm') ++i;
            continue;
        }
        text.push_back(message[i]);
    }
    // Strips leading labels one by one: "[Open3D WARNING] [Read] bad" becomes "bad".
    while (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) break;
        text.erase(0, close + 1);
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.erase(0, 1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

std::mutex& QuietOpen3D::mutex() {
    static std::mutex m;
    return m;
}

// lock_ is the first member, so the mutex is held before the logger's state is saved; otherwise
// another object's recording function could be saved as the one to put back.
QuietOpen3D::QuietOpen3D() : lock_(mutex()) {
    auto& logger = open3d::utility::Logger::GetInstance();
    savedPrint_ = logger.GetPrintFunction();
    savedLevel_ = logger.GetVerbosityLevel();
    logger.SetPrintFunction([this](const std::string& message) { messages_.push_back(cleanMessage(message)); });
    logger.SetVerbosityLevel(open3d::utility::VerbosityLevel::Warning);
    // Text still buffered belongs to the real stream, so it goes out before the switch.
    std::fflush(stderr);
    captured_ = std::tmpfile();
    if (captured_ != nullptr) {
        savedStderr_ = dup(STDERR_FILENO);
        if (savedStderr_ < 0 || dup2(fileno(captured_), STDERR_FILENO) < 0) {
            if (savedStderr_ >= 0) close(savedStderr_);
            savedStderr_ = -1;
        }
    }
}

QuietOpen3D::~QuietOpen3D() {
    restoreStderr();
    if (captured_ != nullptr) std::fclose(captured_);
    auto& logger = open3d::utility::Logger::GetInstance();
    // lock_ is released only after this body, when the logger is itself again.
    logger.SetPrintFunction(savedPrint_);
    logger.SetVerbosityLevel(savedLevel_);
}

// The best explanation heard so far: the PLY reader's own first line, or
// else Open3D's first warning, or else `fallback`.
std::string QuietOpen3D::reason(const std::string& fallback) {
    restoreStderr();
    for (const std::string& line : plyLines_) {
        if (!line.empty()) return line;
    }
    for (const std::string& message : messages_) {
        if (!message.empty()) return message;
    }
    return fallback;
}

void QuietOpen3D::restoreStderr() {
    // Already restored, or never redirected.
    if (savedStderr_ < 0) return;
    std::fflush(stderr);
    dup2(savedStderr_, STDERR_FILENO);
    close(savedStderr_);
    savedStderr_ = -1;
    std::rewind(captured_);
    std::string others;
    char buffer[4096];
    std::string line;
    bool continuing = false;
    while (std::fgets(buffer, sizeof buffer, captured_) != nullptr) {
        line += buffer;
        // A line longer than the buffer comes in pieces, gathered until its newline or the end of
        // the file.
        if (line.back() != '\n' && !std::feof(captured_)) continue;
        // RPly quotes the token it stumbled on, new lines and all: a line
        // right after one of its own continues that one.
        const std::string prefix = "RPly: ";
        if (line.compare(0, prefix.size(), prefix) == 0) {
            plyLines_.push_back(cleanMessage(line.substr(prefix.size())));
            continuing = true;
        } else if (continuing && !plyLines_.empty()) {
            plyLines_.back() += " " + cleanMessage(line);
        } else {
            others += line;
        }
        line.clear();
    }
    if (!others.empty()) {
        std::fwrite(others.data(), 1, others.size(), stderr);
        std::fflush(stderr);
    }
}

}  // namespace cloudreg::scanio
