#include "app/align/Interrupt.h"

#include <unistd.h>

#include <atomic>
#include <csignal>

#include "app/align/OutputFile.h"

namespace cloudreg::alignapp {

namespace {

std::atomic<int> interrupts{0};

extern "C" void onInterrupt(int) {
    if (interrupts.fetch_add(1) >= 1) {
        removeTemporaryFileNow();
        ::_exit(130);
    }
}

}  // namespace

void catchInterrupts() {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
}

bool interruptRequested() { return interrupts.load() > 0; }

}  // namespace cloudreg::alignapp
