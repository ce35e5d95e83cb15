#pragma once

// How a running search or alignment hears from Python: Ctrl-C, and the
// caller's progress callable.

#include <pybind11/pybind11.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <optional>

#include "cloudreg/cloudreg.h"

namespace cloudreg::python {

namespace py = pybind11;

// Looks in on the search from the registering thread, which is the caller's:
// at most every 50 ms it takes the interpreter's lock for a signal check, so
// that Ctrl-C (and _thread.interrupt_main) stops the search between rotation
// cubes, and at most every 100 ms it hands `progress` an event. What either
// raises stops the search and is raised again once the engine has returned.
// Its stop flag is set by SIGINT itself (InterruptStopsSearch), for a stop
// inside a cube. The separation after the search is looked in on alike, so
// that an interrupt or a progress callable's time limit ends it too; its
// events are its own, since its bound is over the poses beyond its angle
// only and may well lie above the answer's error.
class PythonObserver : public SearchObserver {
public:
    // `toPerPoint` turns an engine error into a mean squared error in the
    // caller's units, for the events of an alignment; 0 leaves it out.
    PythonObserver(py::object progress, double toPerPoint) : progress_(std::move(progress)), toPerPoint_(toPerPoint) {}

    bool keepSearching(const SearchState& state) override;
    bool keepSeparating(const SeparationState& state) override;

    // The wall seconds the separation's proof may take; without, as long as
    // it needs (or progress allows).
    void limitSeparation(double seconds) { separationSeconds_ = seconds; }

    const std::atomic<bool>* stopFlag() override { return &stop_; }
    std::atomic<bool>& stop() { return stop_; }

    // With the lock held, after the engine returned: what the observer
    // caught, then any signal that came meanwhile, which the interpreter's
    // handler now takes (Ctrl-C as KeyboardInterrupt).
    void raisePending();

private:
    using Clock = std::chrono::steady_clock;

    // `event(seconds since the first look)` makes the dict for `progress`.
    template <typename MakeEvent>
    bool lookIn(MakeEvent&& event);
    py::dict searchEvent(const SearchState& state, double seconds) const;
    py::dict separationEvent(const SeparationState& state, double seconds) const;

    py::object progress_;
    double toPerPoint_;
    bool started_ = false;
    bool separating_ = false;
    Clock::time_point separationStart_{};
    std::optional<double> separationSeconds_;
    Clock::time_point start_{};
    Clock::time_point nextSignalCheck_{};
    Clock::time_point nextEvent_{};
    std::optional<py::error_already_set> pending_;
    std::atomic<bool> stop_{false};
};

// Ctrl-C in the middle of a rotation cube, whose bounds may take seconds
// when the tolerance is small: while the search runs, SIGINT sets the
// search's stop flag at once and is then handed to the interpreter's own
// handler, which takes it as always once the engine has returned. Only the
// main thread does this, as only it receives Python's KeyboardInterrupt;
// and only where SIGINT has a handler (the interpreter's, or any other
// C handler), not where it is ignored or left to end the process.
// A progress callable may call the module again: the nested call finds our
// handler installed already and only points it at its own stop flag, then
// points it back; the interpreter's handler, saved by the outermost call
// alone, is the one restored at the end.
class InterruptStopsSearch {
public:
    // With the lock held.
    explicit InterruptStopsSearch(std::atomic<bool>& stop);
    ~InterruptStopsSearch();
    InterruptStopsSearch(const InterruptStopsSearch&) = delete;
    InterruptStopsSearch& operator=(const InterruptStopsSearch&) = delete;

private:
    bool installed_ = false;
    bool nested_ = false;
    std::atomic<bool>* outerStop_ = nullptr;
};

}  // namespace cloudreg::python
