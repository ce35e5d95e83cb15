#include "threads/Parallel.h"

#include <sched.h>

#include <algorithm>
#include <utility>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#if defined(__SANITIZE_THREAD__)
// oneTBB hands work to its threads inside libtbb, which is not built with
// ThreadSanitizer, so the sanitizer cannot see that what the caller wrote
// before a loop or a hand-out happens before the work reads it. These two
// calls tell it, at exactly the points where oneTBB synchronises.
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#define CLOUDREG_HAPPENS_BEFORE(address) __tsan_release(address)
#define CLOUDREG_HAPPENS_AFTER(address) __tsan_acquire(address)
#else
#define CLOUDREG_HAPPENS_BEFORE(address) static_cast<void>(address)
#define CLOUDREG_HAPPENS_AFTER(address) static_cast<void>(address)
#endif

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

int availableProcessors() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0) {
            return count;
        }
    }
    return 1;
}

int resolveThreadCount(int requested) { return requested > 0 ? requested : availableProcessors(); }

ParallelRunner::ParallelRunner(int threads) : threads_(threads > 1 ? threads : 1) {
    if (threads_ > 1) {
        arena_ = std::make_unique<Arena>(threads_);
    }
}

ParallelRunner::~ParallelRunner() = default;

void ParallelRunner::forEach(int count, const std::function<void(int)>& body) const {
    if (!arena_ || count <= 1) {
        for (int i = 0; i < count; ++i) {
            body(i);
        }
        return;
    }
    const void* loop = &body;
    CLOUDREG_HAPPENS_BEFORE(const_cast<void*>(loop));
    arena_->arena.execute([&] {
        // One index a task, never chunked: every index here is a whole
        // search or a whole slab of the grid, far more work than a task
        // costs, and indices of very unequal cost must not queue behind one
        // another.
        oneapi::tbb::parallel_for(
            oneapi::tbb::blocked_range<int>(0, count, 1),
            [&](const oneapi::tbb::blocked_range<int>& range) {
                CLOUDREG_HAPPENS_AFTER(const_cast<void*>(loop));
                for (int i = range.begin(); i != range.end(); ++i) {
                    body(i);
                }
                CLOUDREG_HAPPENS_BEFORE(const_cast<void*>(loop));
            },
            oneapi::tbb::simple_partitioner());
    });
    CLOUDREG_HAPPENS_AFTER(const_cast<void*>(loop));
}

}  // namespace cloudreg

namespace cloudreg {

void ParallelRunner::submit(std::function<void()> task) const {
    auto* handed = new std::function<void()>(std::move(task));
    CLOUDREG_HAPPENS_BEFORE(handed);
    arena_->arena.enqueue([handed] {
        CLOUDREG_HAPPENS_AFTER(handed);
        (*handed)();
        delete handed;
    });
}

}  // namespace cloudreg
