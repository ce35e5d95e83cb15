#pragma once

#include <functional>
#include <memory>

namespace cloudreg {

// The processors this process may run on (its affinity mask, which a
// container or `taskset` narrows), at least 1.
int availableProcessors();

// The thread count a setting asks for: 0 means every available processor,
// anything else is taken as it is.
int resolveThreadCount(int requested);

// A fixed number of threads for the parallel loops of one grid build or one
// registration, kept for its lifetime so that the thousands of loops of a
// search do not each set threads up. With one thread nothing is started and
// every loop runs on the caller's thread, in index order.
class ParallelRunner {
public:
    explicit ParallelRunner(int threads);
    ParallelRunner(const ParallelRunner&) = delete;
    ParallelRunner& operator=(const ParallelRunner&) = delete;
    ~ParallelRunner();

    int threads() const { return threads_; }

    // Calls body(i) for every i in [0, count) and returns when all calls
    // have ended. The calls may run at once and in any order, so each must
    // touch only what is its own; the first exception thrown by one of them
    // is passed on once the loop has stopped.
    void forEach(int count, const std::function<void(int)>& body) const;

    // Hands `task` to one of the threads and returns at once; the task runs
    // later, on a thread other than the caller's. With one thread there is
    // no other thread, and nothing may be submitted. Tasks must not throw:
    // whatever can fail is caught inside and handed back by other means.
    void submit(std::function<void()> task) const;

private:
    // The threads themselves: oneTBB's (TbbArena.cpp), or under
    // ThreadSanitizer a pool it can see into (SanitizerArena.cpp).
    struct Arena;
    struct ArenaDeleter {
        void operator()(Arena* arena) const;
    };
    static Arena* newArena(int threads);
    static void runLoop(Arena& arena, int count, const std::function<void(int)>& body);
    static void runLater(Arena& arena, std::function<void()> task);

    int threads_;
    std::unique_ptr<Arena, ArenaDeleter> arena_;
};

}  // namespace cloudreg
