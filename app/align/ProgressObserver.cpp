/*
 * Turns the engine's callbacks into progress output and the decision to carry on or stop. A timer
 * thread raises the shared stop flag when a deadline passes, while done_ and separating_, guarded
 * by the mutex, tell it that a deadline no longer matters. The first keepSeparating call moves the
 * timer on from the search's deadline. Unless the separation's allowance is spent, both keep calls
 * go through keepGoing, which reads the flag and prints. stopped() then works out the reason for
 * an early end.
 */
#include "app/align/ProgressObserver.h"

#include <cstdio>

#include "app/align/Interrupt.h"

namespace cloudreg::alignapp {

namespace {
constexpr std::chrono::milliseconds kShowEvery{250};
}

ProgressObserver::ProgressObserver(std::chrono::steady_clock::time_point start,
                                   std::optional<std::chrono::steady_clock::time_point> searchDeadline,
                                   std::optional<std::chrono::steady_clock::time_point> deadline, double toFileUnits,
                                   int32_t inlierCount, bool showProgress, double separationSeconds)
    : start_(start),
      lastShown_(start),
      toFileUnits_(toFileUnits),
      inlierCount_(inlierCount),
      showProgress_(showProgress),
      separationSeconds_(separationSeconds) {
    if (searchDeadline || deadline) {
        // Without a search deadline the one deadline serves both waits; with neither, no thread is
        // started.
        timer_ = std::thread([this, first = searchDeadline ? *searchDeadline : *deadline, last = deadline] {
            std::unique_lock<std::mutex> lock(mutex_);
            // The search's share first, unless it ended sooner; then the rest,
            // if the separation has a deadline of its own.
            if (!finished_.wait_until(lock, first, [this] { return done_ || separating_; }) ||
                (last && !finished_.wait_until(lock, *last, [this] { return done_; }))) {
                alignapp::stopFlag().store(true);
            }
        });
    }
}

ProgressObserver::~ProgressObserver() {
    {
        // Set under the mutex, so the timer cannot test the flag, miss the notification and sleep
        // on to its deadline. The join below must come before the members the thread uses are
        // destroyed.
        const std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    finished_.notify_all();
    if (timer_.joinable()) {
        timer_.join();
    }
}

const std::atomic<bool>* ProgressObserver::stopFlag() { return &alignapp::stopFlag(); }

bool ProgressObserver::keepSearching(const SearchState& state) {
    return keepGoing("", state.rotationCubesProcessed, state.error, state.lowerBound);
}

bool ProgressObserver::keepSeparating(const SeparationState& state) {
    const auto now = std::chrono::steady_clock::now();
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!separating_) {
            separating_ = true;
            separationStart_ = now;
            finished_.notify_all();
        }
    }
    // An allowance of 0, the constructor's default, ends the separation on its first call.
    if (std::chrono::duration<double>(now - separationStart_).count() >= separationSeconds_) {
        separationTimeSpent_ = true;
        return false;
    }
    return keepGoing("separating: ", state.rotationCubesProcessed, state.error, state.lowerBound);
}

bool ProgressObserver::keepGoing(const char* what, long long cubes, float error, float bound) {
    const bool stop = alignapp::stopFlag().load();
    // With whole lines, a stop raised before the first line still lets that line out; the return
    // below then ends the search.
    if (stop && !(lineEvery_ && !lineShown_)) {
        return false;
    }
    if (showProgress_) {
        const auto now = std::chrono::steady_clock::now();
        // A log gets its first line at once: the search has begun.
        if (now - lastShown_ >= lineEvery_.value_or(kShowEvery) || (lineEvery_ && !lineShown_)) {
            show(what, cubes, error, bound, now);
        }
    }
    return !stop;
}

void ProgressObserver::show(const char* what, long long cubes, float error, float bound,
                            std::chrono::steady_clock::time_point now) {
    lastShown_ = now;
    const double e = static_cast<double>(error) * toFileUnits_;
    const double b = static_cast<double>(bound) * toFileUnits_;
    if (lineEvery_) {
        lineShown_ = true;
        std::fprintf(stderr,
                     "cloudreg-align: %.1f s, %s%lld rotation cubes, error %.4g, bound %.4g, gap %.3g (per "
                     "point, units^2)\n",
                     std::chrono::duration<double>(now - start_).count(), what, cubes, e, b, e - b);
        std::fflush(stderr);
        return;
    }
    shown_ = true;
    std::fprintf(stderr, "\r%.1f s, %s%lld rotation cubes, error %.4g, bound %.4g, gap %.3g (per point, units^2)\033[K",
                 std::chrono::duration<double>(now - start_).count(), what, cubes, e, b, e - b);
    std::fflush(stderr);
}

void ProgressObserver::stopped(const RegistrationResult& result) {
    if (result.stoppedBy == StopReason::StoppedEarly) {
        // A time limit and a Ctrl-C raise the same flag, so the interrupt request tells them
        // apart, and it wins when both happened.
        earlyStop_ = interruptRequested() ? EarlyStop::Interrupt : EarlyStop::TimeLimit;
    } else if (result.separation.end == SeparationEnd::StoppedEarly && interruptRequested()) {
        // A Ctrl-C during the separation; its time share running out is no early stop.
        earlyStop_ = EarlyStop::Interrupt;
    }
    if (shown_) {
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
    }
}

void ProgressObserver::trimChosen(const TrimEstimate& /*estimate*/, int32_t inlierCount) {
    // The factor includes a division by the count, so going from 1000 counted points to 800
    // multiplies it by 1.25. The new count is kept for a later call to scale from.
    toFileUnits_ *= static_cast<double>(inlierCount_) / static_cast<double>(inlierCount);
    inlierCount_ = inlierCount;
}

}  // namespace cloudreg::alignapp
