#include "app/align/OutputFile.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace cloudreg::alignapp {

namespace {

// The temporary file being written, for the signal handler: a fixed buffer
// it may read without allocating, published through an atomic flag.
char pendingName[4096];
std::atomic<bool> pending{false};

std::string temporaryPathFor(const std::string& path) {
    const std::filesystem::path target(path);
    const std::string name = ".cloudreg-align-" + std::to_string(::getpid()) + "-" + target.filename().string();
    return (target.parent_path() / name).string();
}

}  // namespace

void writeAtomically(const std::string& path, const std::function<void(const std::string&)>& write) {
    const std::string temporary = temporaryPathFor(path);
    if (temporary.size() < sizeof(pendingName)) {
        std::memcpy(pendingName, temporary.c_str(), temporary.size() + 1);
        pending.store(true);
    }
    std::string failure;
    try {
        write(temporary);
        if (std::rename(temporary.c_str(), path.c_str()) != 0) {
            failure = std::strerror(errno);
        }
    } catch (const std::exception& error) {
        failure = error.what();
    }
    pending.store(false);
    if (!failure.empty()) {
        std::remove(temporary.c_str());
        // A writer's own message already names the file.
        if (failure.find(temporary) != std::string::npos || failure.find(path) != std::string::npos) {
            throw std::runtime_error(failure);
        }
        throw std::runtime_error("Unable to write '" + path + "': " + failure);
    }
}

void removeTemporaryFileNow() {
    if (pending.load()) {
        ::unlink(pendingName);
    }
}

}  // namespace cloudreg::alignapp
