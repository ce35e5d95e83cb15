#include "app/align/OutputFile.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace cloudreg::alignapp {

namespace {

// The temporary files on disk, for the signal handler: fixed buffers it may
// read without allocating, each published through an atomic flag.
constexpr int kMostFiles = 8;
constexpr size_t kLongestName = 4096;
char pendingNames[kMostFiles][kLongestName];
std::atomic<bool> pending[kMostFiles];

std::string temporaryPathFor(const std::string& path) {
    const std::filesystem::path target(path);
    const std::string name = ".cloudreg-align-" + std::to_string(::getpid()) + "-" + target.filename().string();
    return (target.parent_path() / name).string();
}

void publish(const std::string& temporary, bool on) {
    for (int i = 0; i < kMostFiles; ++i) {
        if (on && !pending[i].load() && temporary.size() < kLongestName) {
            std::memcpy(pendingNames[i], temporary.c_str(), temporary.size() + 1);
            pending[i].store(true);
            return;
        }
        if (!on && pending[i].load() && temporary == pendingNames[i]) {
            pending[i].store(false);
            return;
        }
    }
}

void discard(const std::string& temporary) {
    std::remove(temporary.c_str());
    publish(temporary, false);
}

}  // namespace

OutputFiles::~OutputFiles() {
    for (const Staged& file : staged_) {
        discard(file.temporary);
    }
}

void OutputFiles::stage(const std::string& path, const std::function<void(const std::string&)>& write) {
    const std::string temporary = temporaryPathFor(path);
    publish(temporary, true);
    try {
        write(temporary);
    } catch (const std::exception& error) {
        discard(temporary);
        const std::string failure = error.what();
        // A writer's own message already names the file.
        if (failure.find(temporary) != std::string::npos || failure.find(path) != std::string::npos) {
            throw std::runtime_error(failure);
        }
        throw std::runtime_error("Unable to write '" + path + "': " + failure);
    }
    staged_.push_back({path, temporary});
}

void OutputFiles::commit() {
    sigset_t interrupt, before;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigprocmask(SIG_BLOCK, &interrupt, &before);
    std::string failure;
    for (const Staged& file : staged_) {
        if (failure.empty() && std::rename(file.temporary.c_str(), file.path.c_str()) != 0) {
            failure = "Unable to write '" + file.path + "': " + std::strerror(errno);
        }
        if (failure.empty()) {
            publish(file.temporary, false);
        } else {
            discard(file.temporary);
        }
    }
    staged_.clear();
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (!failure.empty()) {
        throw std::runtime_error(failure);
    }
}

void removeTemporaryFilesNow() {
    for (int i = 0; i < kMostFiles; ++i) {
        if (pending[i].load()) {
            ::unlink(pendingNames[i]);
        }
    }
}

}  // namespace cloudreg::alignapp
