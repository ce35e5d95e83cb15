/*
 * Picks a thread count and spreads loops over an arena that exists only for two or more threads;
 * otherwise they run inline.
 */
#include "threads/Parallel.h"

#include <sched.h>

namespace cloudreg {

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

// Negative requests count as 0 does: with 8 allowed processors, -3 gives 8.
int resolveThreadCount(int requested) { return requested > 0 ? requested : availableProcessors(); }

ParallelRunner::ParallelRunner(int threads) : threads_(threads > 1 ? threads : 1) {
    if (threads_ > 1) {
        arena_.reset(newArena(threads_));
    }
}

ParallelRunner::~ParallelRunner() = default;

void ParallelRunner::forEach(int count, const std::function<void(int)>& body) const {
    // Inline, an exception from body leaves at once and the later indices never run.
    if (!arena_ || count <= 1) {
        for (int i = 0; i < count; ++i) {
            body(i);
        }
        return;
    }
    runLoop(*arena_, count, body);
}

void ParallelRunner::submit(std::function<void()> task) const { runLater(*arena_, std::move(task)); }

}  // namespace cloudreg
