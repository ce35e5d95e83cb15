#include "app/align/ProgressObserver.h"

#include <cstdio>

#include "app/align/Interrupt.h"

namespace cloudreg::alignapp {

namespace {
constexpr std::chrono::milliseconds kShowEvery{250};
}

ProgressObserver::ProgressObserver(std::chrono::steady_clock::time_point start,
                                   std::optional<std::chrono::steady_clock::time_point> deadline, double toFileUnits,
                                   bool showProgress)
    : start_(start), lastShown_(start), toFileUnits_(toFileUnits), showProgress_(showProgress) {
    if (deadline) {
        timer_ = std::thread([this, until = *deadline] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!finished_.wait_until(lock, until, [this] { return done_; })) {
                alignapp::stopFlag().store(true);
            }
        });
    }
}

ProgressObserver::~ProgressObserver() {
    {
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
    if (alignapp::stopFlag().load()) {
        return false;
    }
    if (showProgress_) {
        const auto now = std::chrono::steady_clock::now();
        if (now - lastShown_ >= kShowEvery) {
            show(state, now);
        }
    }
    return true;
}

void ProgressObserver::show(const SearchState& state, std::chrono::steady_clock::time_point now) {
    lastShown_ = now;
    shown_ = true;
    const double error = static_cast<double>(state.error) * toFileUnits_;
    const double bound = static_cast<double>(state.lowerBound) * toFileUnits_;
    std::fprintf(stderr, "\r%.1f s, %lld rotation cubes, error %.4g, bound %.4g, gap %.3g (per point, units^2)\033[K",
                 std::chrono::duration<double>(now - start_).count(),
                 static_cast<long long>(state.rotationCubesProcessed), error, bound, error - bound);
    std::fflush(stderr);
}

void ProgressObserver::stopped(const RegistrationResult& result) {
    if (result.stoppedBy == StopReason::StoppedEarly) {
        earlyStop_ = interruptRequested() ? EarlyStop::Interrupt : EarlyStop::TimeLimit;
    }
    if (shown_) {
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
    }
}

}  // namespace cloudreg::alignapp
