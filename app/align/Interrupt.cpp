#include "app/align/Interrupt.h"

#include <unistd.h>

#include <csignal>

#include "distance/TemporaryFiles.h"

namespace cloudreg::alignapp {

namespace {

// Lock-free atomics, so the handler may touch them.
std::atomic<int> interrupts{0};
std::atomic<bool> stopNow{false};

extern "C" void onAlignInterrupt(int) {
    if (interrupts.fetch_add(1) >= 1) {
        removeTemporaryFilesNow();
        ::_exit(130);
    }
    stopNow.store(true);
}

// An end asked for from outside: the temporaries go, then the signal ends
// the process as it would have (the caller sees which), once this returns.
extern "C" void onTermination(int number) {
    removeTemporaryFilesNow();
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    sigaction(number, &plain, nullptr);
    ::raise(number);
}

extern "C" void onBatchInterrupt(int) {
    const int before = interrupts.fetch_add(1);
    if (before >= 2) {
        removeTemporaryFilesNow();
        ::_exit(130);
    }
    if (before == 1) {
        stopNow.store(true);
    }
}

void handle(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    struct sigaction termination {};
    termination.sa_handler = onTermination;
    sigemptyset(&termination.sa_mask);
    for (const int number : {SIGTERM, SIGHUP, SIGQUIT}) sigaction(number, &termination, nullptr);
    // A write beyond the file-size limit then fails like one to a full disk:
    // reported, its temporary removed, instead of a kill that leaves it.
    std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace

void catchInterrupts() { handle(onAlignInterrupt); }

void catchBatchInterrupts() { handle(onBatchInterrupt); }

int interruptCount() { return interrupts.load(); }

bool interruptRequested() { return interrupts.load() > 0; }

std::atomic<bool>& stopFlag() { return stopNow; }

}  // namespace cloudreg::alignapp
