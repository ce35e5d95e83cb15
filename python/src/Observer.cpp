/*
 * Lets Python follow and stop a running search. The engine's looks pass through keepSearching and
 * keepSeparating to lookIn, which keeps one set of deadlines for both stages, takes the
 * interpreter's lock only when something is due, and stores a Python exception instead of letting
 * it pass through the engine. raisePending throws it after the engine has returned. Separately,
 * InterruptStopsSearch swaps the SIGINT handler for its own lifetime, and that handler reaches the
 * current stop flag through a file-wide pointer.
 */
#include "python/src/Observer.h"

#include <string>

namespace cloudreg::python {

template <typename MakeEvent>
bool PythonObserver::lookIn(MakeEvent&& event) {
    const Clock::time_point now = Clock::now();
    if (!started_) {
        started_ = true;
        start_ = now;
        nextSignalCheck_ = now;
        nextEvent_ = now;
    }
    // With a progress callable and looks at 0, 60 and 100 ms, the first does both jobs, the second
    // only checks signals and moves that deadline to 110 ms, and the third only sends an event.
    const bool checkSignals = now >= nextSignalCheck_;
    const bool sendEvent = !progress_.is_none() && now >= nextEvent_;
    if (!checkSignals && !sendEvent) {
        return true;
    }
    py::gil_scoped_acquire lock;
    try {
        if (checkSignals) {
            nextSignalCheck_ = now + std::chrono::milliseconds(50);
            if (PyErr_CheckSignals() != 0) {
                throw py::error_already_set();
            }
        }
        if (sendEvent) {
            nextEvent_ = now + std::chrono::milliseconds(100);
            progress_(event(std::chrono::duration<double>(now - start_).count()));
        }
    } catch (py::error_already_set& raised) {
        // The lock is declared outside the try block, so it is still held while the Python
        // exception is moved here.
        pending_ = std::move(raised);
        return false;
    }
    return true;
}


bool PythonObserver::keepSearching(const SearchState& state) {
    return lookIn([&](double seconds) { return searchEvent(state, seconds); });
}

bool PythonObserver::keepSeparating(const SeparationState& state) {
    const Clock::time_point now = Clock::now();
    if (!separating_) {
        // The separation's first event comes at once, so that a caller
        // sees it begin however soon after the search's last one.
        separating_ = true;
        separationStart_ = now;
        nextEvent_ = Clock::time_point::min();
    }
    // Running out of time ends the proof with nothing stored, so raisePending has no exception
    // from it to throw.
    if (separationSeconds_ && std::chrono::duration<double>(now - separationStart_).count() >= *separationSeconds_) {
        return false;
    }
    return lookIn([&](double seconds) { return separationEvent(state, seconds); });
}

void PythonObserver::raisePending() {
    if (pending_) {
        // Emptied before the throw, so that a second call does not raise the same exception again.
        py::error_already_set raised = std::move(*pending_);
        pending_.reset();
        throw raised;
    }
    if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
    }
}


py::dict PythonObserver::searchEvent(const SearchState& state, double seconds) const {
    py::dict event;
    event["rotation_cubes_processed"] = state.rotationCubesProcessed;
    event["error"] = static_cast<double>(state.error);
    event["lower_bound"] = static_cast<double>(state.lowerBound);
    event["epsilon"] = static_cast<double>(state.epsilon);
    event["seconds"] = seconds;
    if (toPerPoint_ > 0.0) {
        event["mean_squared_error"] = static_cast<double>(state.error) * toPerPoint_;
        event["mean_squared_lower_bound"] = static_cast<double>(state.lowerBound) * toPerPoint_;
    }
    return event;
}

py::dict PythonObserver::separationEvent(const SeparationState& state, double seconds) const {
    py::dict event;
    event["stage"] = "separation";
    event["rotation_cubes_processed"] = state.rotationCubesProcessed;
    event["error"] = static_cast<double>(state.error);
    event["lower_bound"] = static_cast<double>(state.lowerBound);
    event["goal"] = static_cast<double>(state.goal);
    event["seconds"] = seconds;
    if (toPerPoint_ > 0.0) {
        event["mean_squared_error"] = static_cast<double>(state.error) * toPerPoint_;
        event["mean_squared_lower_bound"] = static_cast<double>(state.lowerBound) * toPerPoint_;
        event["mean_squared_goal"] = static_cast<double>(state.goal) * toPerPoint_;
    }
    return event;
}

namespace {

std::atomic<bool>* gInterruptStop = nullptr;
struct sigaction gInterpreterAction;

extern "C" void onInterrupt(int signal, siginfo_t* info, void* context) {
    if (gInterruptStop != nullptr) {
        gInterruptStop->store(true);
    }
    // The two handler fields may share storage, so the saved flags decide which one is valid to
    // call.
    if ((gInterpreterAction.sa_flags & SA_SIGINFO) != 0) {
        gInterpreterAction.sa_sigaction(signal, info, context);
    } else {
        gInterpreterAction.sa_handler(signal);
    }
}

}  // namespace

InterruptStopsSearch::InterruptStopsSearch(std::atomic<bool>& stop) {
    const py::module_ threading = py::module_::import("threading");
    const py::object mainThread = threading.attr("main_thread")().attr("ident");
    const py::object thisThread = threading.attr("get_ident")();
    // Both flags stay false here, so the destructor leaves the handler alone.
    if (!mainThread.equal(thisThread)) {
        return;
    }
    struct sigaction current {};
    if (sigaction(SIGINT, nullptr, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == onInterrupt) {
        nested_ = true;
        outerStop_ = gInterruptStop;
        gInterruptStop = &stop;
        return;
    }
    const bool handled = (current.sa_flags & SA_SIGINFO) != 0 ||
                         (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    if (!handled) return;
    // The saved action and the flag pointer are set before our handler is installed, since a
    // SIGINT may reach onInterrupt at once.
    gInterpreterAction = current;
    gInterruptStop = &stop;
    struct sigaction ours {};
    ours.sa_sigaction = onInterrupt;
    // Stays on the alternate signal stack if the replaced handler ran there.
    ours.sa_flags = SA_SIGINFO | (current.sa_flags & SA_ONSTACK);
    sigemptyset(&ours.sa_mask);
    installed_ = sigaction(SIGINT, &ours, nullptr) == 0;
    if (!installed_) gInterruptStop = nullptr;
}

InterruptStopsSearch::~InterruptStopsSearch() {
    if (nested_) {
        gInterruptStop = outerStop_;
    } else if (installed_) {
        // The old handler goes back first, so a SIGINT just before the swap still sets this
        // search's flag.
        sigaction(SIGINT, &gInterpreterAction, nullptr);
        gInterruptStop = nullptr;
    }
}

}  // namespace cloudreg::python
