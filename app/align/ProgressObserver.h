#pragma once

// What the program hears from the search: a progress line a few times a
// second on a terminal, and the stop for a time limit or a Ctrl-C. Both set
// the flag the engine reads while it searches (Interrupt.h), the time limit
// from a timer thread, so a stop never waits for a long bound search.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "cloudreg/Registration.h"

namespace cloudreg::alignapp {

enum class EarlyStop { None, TimeLimit, Interrupt };

class ProgressObserver : public SearchObserver {
public:
    // `toFileUnits` turns a sum of squared normalised distances over
    // `inlierCount` counted points into a mean per counted point in file
    // units squared. The search stops at `searchDeadline`, the separation
    // after it at `deadline`; either is null without a limit of its own
    // (AlignDriver's runDeadlines).
    ProgressObserver(std::chrono::steady_clock::time_point start,
                     std::optional<std::chrono::steady_clock::time_point> searchDeadline,
                     std::optional<std::chrono::steady_clock::time_point> deadline, double toFileUnits,
                     int32_t inlierCount, bool showProgress, double separationSeconds = 0.0);
    ~ProgressObserver() override;
    ProgressObserver(const ProgressObserver&) = delete;
    ProgressObserver& operator=(const ProgressObserver&) = delete;

    bool keepSearching(const SearchState& state) override;
    bool keepSeparating(const SeparationState& state) override;
    const std::atomic<bool>* stopFlag() override;
    void stopped(const RegistrationResult& result) override;
    // The errors count another number of points from here on.
    void trimChosen(const TrimEstimate& estimate, int32_t inlierCount) override;
    // Progress as whole lines, one every `every`, for a standard error that
    // is a log rather than a terminal (--progress).
    void showLines(std::chrono::milliseconds every) {
        showProgress_ = true;
        lineEvery_ = every;
    }
    // Why the search stopped early, if it did.
    EarlyStop earlyStop() const { return earlyStop_; }
    // Whether the separation's proof ended on its own time allowance.
    bool separationTimeSpent() const { return separationTimeSpent_; }

private:
    void show(const char* what, long long cubes, float error, float bound, std::chrono::steady_clock::time_point now);
    bool keepGoing(const char* what, long long cubes, float error, float bound);

    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastShown_;
    double toFileUnits_;
    int32_t inlierCount_;
    bool showProgress_;
    std::optional<std::chrono::milliseconds> lineEvery_;  // lines instead of one line redrawn
    bool lineShown_ = false;
    bool shown_ = false;
    EarlyStop earlyStop_ = EarlyStop::None;
    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
    bool separating_ = false;  // the search is over: only the last deadline holds
    double separationSeconds_;
    std::chrono::steady_clock::time_point separationStart_{};
    bool separationTimeSpent_ = false;
    std::thread timer_;
};

}  // namespace cloudreg::alignapp
