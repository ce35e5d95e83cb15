#include "app/align/Interrupt.h"

#include <unistd.h>

#include <csignal>

#include "app/align/OutputFile.h"

namespace cloudreg::alignapp {

namespace {

// Lock-free atomics, so the handler may touch them.
std::atomic<int> interrupts{0};
std::atomic<bool> stopNow{false};

extern "C" void onInterrupt(int) {
    if (interrupts.fetch_add(1) >= 1) {
        removeTemporaryFilesNow();
        ::_exit(130);
    }
    stopNow.store(true);
}

}  // namespace

void catchInterrupts() {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
}

bool interruptRequested() { return interrupts.load() > 0; }

std::atomic<bool>& stopFlag() { return stopNow; }

}  // namespace cloudreg::alignapp
