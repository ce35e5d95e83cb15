// The threads of a ParallelRunner in a build under ThreadSanitizer: a plain
// pool from the standard library in place of oneTBB. libtbb is not built with
// the sanitizer, so it cannot see the hand-offs inside it and reports races
// on oneTBB's own task objects; here every hand-off is a mutex it sees, and
// what it checks is the project's own sharing: the searches ahead, their
// phases and results, the slabs of the grid build. The interface and the
// results are those of the oneTBB build.
#if defined(__SANITIZE_THREAD__)

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "threads/Parallel.h"

namespace cloudreg {

struct ParallelRunner::Arena {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    std::vector<std::thread> workers;

    explicit Arena(int threads) {
        for (int i = 0; i < threads; ++i) {
            workers.emplace_back([this] { work(); });
        }
    }

    ~Arena() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        for (std::thread& worker : workers) {
            worker.join();
        }
    }

    void work() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [this] { return stopping || !tasks.empty(); });
                if (tasks.empty()) {
                    return;
                }
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            task();
        }
    }

    void add(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            tasks.push_back(std::move(task));
        }
        wake.notify_one();
    }
};

void ParallelRunner::runLoop(Arena& arena, int count, const std::function<void(int)>& body) {
    std::mutex doneMutex;
    std::condition_variable allDone;
    int left = count;
    std::exception_ptr failure;
    for (int i = 0; i < count; ++i) {
        arena.add([&, i] {
            std::exception_ptr thrown;
            try {
                body(i);
            } catch (...) {
                thrown = std::current_exception();
            }
            std::lock_guard<std::mutex> lock(doneMutex);
            if (thrown && !failure) {
                failure = thrown;
            }
            if (--left == 0) {
                allDone.notify_one();
            }
        });
    }
    // A loop may be started from inside another loop's body (a refinement
    // among several that spreads its own queries): the waiting thread runs
    // queued tasks meanwhile, so that workers all waiting on inner loops
    // cannot leave those loops' tasks with no thread to run them.
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> lock(arena.mutex);
            if (!arena.tasks.empty()) {
                task = std::move(arena.tasks.front());
                arena.tasks.pop_front();
            }
        }
        if (task) {
            task();
            continue;
        }
        std::unique_lock<std::mutex> lock(doneMutex);
        if (allDone.wait_for(lock, std::chrono::milliseconds(1), [&] { return left == 0; })) {
            break;
        }
    }
    std::unique_lock<std::mutex> lock(doneMutex);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void ParallelRunner::runLater(Arena& arena, std::function<void()> task) { arena.add(std::move(task)); }

ParallelRunner::Arena* ParallelRunner::newArena(int threads) { return new Arena(threads); }

void ParallelRunner::ArenaDeleter::operator()(Arena* arena) const { delete arena; }

}  // namespace cloudreg

#endif
