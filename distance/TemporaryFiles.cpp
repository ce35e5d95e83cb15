#include "distance/TemporaryFiles.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

namespace cloudreg {

namespace {

// Fixed buffers the handler may read without allocating, each published
// through an atomic state: free, being filled, or holding a name.
constexpr int kMostFiles = 16;
constexpr size_t kLongestName = 4096;
enum Slot : int { kFree = 0, kFilling = 1, kHeld = 2 };
char names[kMostFiles][kLongestName];
std::atomic<int> state[kMostFiles];

}  // namespace

int rememberTemporaryFile(const std::string& path) {
    if (path.size() >= kLongestName) return -1;
    for (int i = 0; i < kMostFiles; ++i) {
        int expected = kFree;
        if (state[i].compare_exchange_strong(expected, kFilling)) {
            std::memcpy(names[i], path.c_str(), path.size() + 1);
            state[i].store(kHeld);
            return i;
        }
    }
    return -1;
}

void forgetTemporaryFile(int slot) {
    if (slot >= 0 && slot < kMostFiles) state[slot].store(kFree);
}

void removeTemporaryFilesNow() {
    for (int i = 0; i < kMostFiles; ++i) {
        if (state[i].load() == kHeld) ::unlink(names[i]);
    }
}

}  // namespace cloudreg
