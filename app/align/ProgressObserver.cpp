#include "app/align/ProgressObserver.h"

#include "app/align/Interrupt.h"

namespace cloudreg::alignapp {

namespace {
constexpr std::chrono::milliseconds kShowEvery{250};
}

ProgressObserver::ProgressObserver(std::chrono::steady_clock::time_point start,
                                   std::optional<std::chrono::steady_clock::time_point> deadline, double toFileUnits,
                                   bool showProgress)
    : start_(start), deadline_(deadline), lastShown_(start), toFileUnits_(toFileUnits), showProgress_(showProgress) {}

bool ProgressObserver::keepSearching(const SearchState& state) {
    if (interruptRequested()) {
        earlyStop_ = EarlyStop::Interrupt;
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (deadline_ && now >= *deadline_) {
        earlyStop_ = EarlyStop::TimeLimit;
        return false;
    }
    if (showProgress_ && now - lastShown_ >= kShowEvery) {
        show(state, now);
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

void ProgressObserver::stopped(const RegistrationResult&) {
    if (shown_) {
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
    }
}

}  // namespace cloudreg::alignapp
