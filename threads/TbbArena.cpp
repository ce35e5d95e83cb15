// The threads of a ParallelRunner, from oneTBB. Not compiled into a build
// under ThreadSanitizer, which cannot see inside libtbb (SanitizerArena.cpp
// stands in there).
#if !defined(__SANITIZE_THREAD__)

#include <algorithm>
#include <utility>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include "threads/Parallel.h"

namespace cloudreg {

// oneTBB rather than a pool of our own: its arenas bound the threads a loop
// may use (so a registration takes exactly the count it was given, beside
// other work of the caller's), it balances unequal iterations by work
// stealing, which the two bound searches of a rotation child need (one may
// take ten times the other), and it carries exceptions back to the caller.
struct ParallelRunner::Arena {
    oneapi::tbb::task_arena arena;
    // Every slot goes to a worker, so that `threads` threads compute while
    // the caller waits or does the sequential part of a search; the library
    // never starts more workers than the processors it may use, less one
    // for the caller.
    explicit Arena(int threads)
        : arena(std::min(threads, std::max(1, oneapi::tbb::info::default_concurrency() - 1)), 0) {}
};

void ParallelRunner::runLoop(Arena& arena, int count, const std::function<void(int)>& body) {
    arena.arena.execute([&] {
        // One index a task, never chunked: every index here is a whole
        // search or a whole slab of the grid, far more work than a task
        // costs, and indices of very unequal cost must not queue behind one
        // another.
        oneapi::tbb::parallel_for(
            oneapi::tbb::blocked_range<int>(0, count, 1),
            [&](const oneapi::tbb::blocked_range<int>& range) {
                for (int i = range.begin(); i != range.end(); ++i) {
                    body(i);
                }
            },
            oneapi::tbb::simple_partitioner());
    });
}

void ParallelRunner::runLater(Arena& arena, std::function<void()> task) { arena.arena.enqueue(std::move(task)); }

ParallelRunner::Arena* ParallelRunner::newArena(int threads) { return new Arena(threads); }

void ParallelRunner::ArenaDeleter::operator()(Arena* arena) const { delete arena; }

}  // namespace cloudreg

#endif
