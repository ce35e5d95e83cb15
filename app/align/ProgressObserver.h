#pragma once

// What the program hears from the search: a progress line a few times a
// second on a terminal, and the stop for a time limit or a Ctrl-C.

#include <chrono>
#include <cstdio>
#include <optional>

#include "cloudreg/Registration.h"

namespace cloudreg::alignapp {

enum class EarlyStop { None, TimeLimit, Interrupt };

class ProgressObserver : public SearchObserver {
public:
    // `toFileUnits` turns a sum of squared normalised distances into a mean
    // per counted point in file units squared; `deadline` is null without a
    // time limit.
    ProgressObserver(std::chrono::steady_clock::time_point start,
                     std::optional<std::chrono::steady_clock::time_point> deadline, double toFileUnits,
                     bool showProgress);
    bool keepSearching(const SearchState& state) override;
    void stopped(const RegistrationResult& result) override;
    EarlyStop earlyStop() const { return earlyStop_; }

private:
    void show(const SearchState& state, std::chrono::steady_clock::time_point now);

    std::chrono::steady_clock::time_point start_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::chrono::steady_clock::time_point lastShown_;
    double toFileUnits_;
    bool showProgress_;
    bool shown_ = false;
    EarlyStop earlyStop_ = EarlyStop::None;
};

}  // namespace cloudreg::alignapp
