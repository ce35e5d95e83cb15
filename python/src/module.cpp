// _cloudreg: the engine's public interface and the alignment rules of
// cloudreg-align for Python. The package cloudreg (python/cloudreg) checks the
// keyword arguments' types and wraps what comes back in small classes; this
// file converts the clouds, runs the work with the interpreter's lock
// released, and turns the engine's exceptions into Python's.
//
// A cloud is converted once, straight from the caller's array (any strides,
// float32 or float64) into the vector of single-precision points the engine
// keeps; the engine takes that vector over. No other copy is made of a
// float32 or float64 array, however it is laid out.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <signal.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "align/Aligner.h"
#include "align/GridCacheFolder.h"
#include "app/align/AlignReport.h"
#include "cloudreg/cloudreg.h"
#include "python/src/ReportFile.h"

namespace py = pybind11;

namespace {

using cloudreg::Point3;
using Clock = std::chrono::steady_clock;

// The engine refuses coordinates beyond this magnitude; checked here already
// so that no double too large for a float is ever narrowed to one.
constexpr double kLargestCoordinate = 1e12;

// The Python name of a setting the engine names by its configuration-file
// key, or the alignment option's name with '_' for '-'.
std::string pythonName(const std::string& key) {
    static const std::pair<const char*, const char*> names[] = {
        {"MSEThresh", "mse_threshold"},        {"rotMinX", "rotation_min"},
        {"rotMinY", "rotation_min"},           {"rotMinZ", "rotation_min"},
        {"rotWidth", "rotation_width"},        {"transMinX", "translation_min"},
        {"transMinY", "translation_min"},      {"transMinZ", "translation_min"},
        {"transWidth", "translation_width"},   {"trimFraction", "trim_fraction"},
        {"distTransSize", "grid_size"},        {"distTransExpandFactor", "expand_factor"},
        {"max-angle", "max_angle"},            {"separationAngle", "separation_angle"}};
    for (const auto& name : names) {
        if (key == name.first) return name.second;
    }
    std::string name = key;
    for (char& c : name) {
        if (c == '-') c = '_';
    }
    return name;
}

[[noreturn]] void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

std::string shapeText(const py::array& array) {
    std::string text = "(";
    for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) {
        if (axis > 0) text += ", ";
        text += std::to_string(array.shape(axis));
    }
    return text + (array.ndim() == 1 ? ",)" : ")");
}

// `object` as an (N, 3) array of real numbers, N >= 1: float32 and float64
// in native byte order as they are, integers and other real floats converted
// to float64 (that one extra copy is theirs alone). Raises TypeError for what
// holds no real numbers, ValueError for a wrong shape or no points.
py::array coordinateArray(const py::handle& object, const char* name) {
    py::object converted;
    try {
        converted = py::module_::import("numpy").attr("asarray")(object);
    } catch (py::error_already_set& failed) {
        raise(PyExc_TypeError, std::string(name) + ": cannot be read as an array of points (" + failed.what() + ")");
    }
    py::array array = py::reinterpret_borrow<py::array>(converted);
    const py::dtype type = array.dtype();
    const char kind = type.kind();
    if (kind != 'f' && kind != 'i' && kind != 'u') {
        raise(PyExc_TypeError, std::string(name) + ": dtype " + py::str(static_cast<const py::handle&>(type)).cast<std::string>() +
                                   " holds no real numbers; coordinates must be floats or integers");
    }
    if (array.ndim() != 2 || array.shape(1) != 3) {
        raise(PyExc_ValueError, std::string(name) + ": must have shape (N, 3), one x y z row per point; got shape " +
                                    shapeText(array));
    }
    if (array.shape(0) == 0) {
        raise(PyExc_ValueError, std::string(name) + ": has no points");
    }
    const bool native = type.attr("isnative").cast<bool>();
    if (kind == 'f' && native && (type.itemsize() == 4 || type.itemsize() == 8)) {
        return array;
    }
    return array.attr("astype")(py::dtype::of<double>());
}

std::string pointProblem(const char* name, size_t point, double value) {
    return std::string(name) + ": point " + std::to_string(point) + " has the coordinate " + py::repr(py::float_(value)).cast<std::string>() +
           (std::isfinite(value) ? ", beyond 1e12 in magnitude" : ", which is not finite");
}

// Visits every coordinate of an (N, 3) float32 or float64 array in row order,
// through its strides, after checking it is finite and within `largest`
// (the engine's range, or none for the alignment rules, which hold the
// clouds to their own after the data scale, as the program does):
// visit(index of the coordinate, value as double).
template <typename Value, typename Visit>
void visitCoordinates(const py::array& array, const char* name, double largest, Visit&& visit) {
    const auto* base = static_cast<const char*>(array.data());
    const py::ssize_t rows = array.shape(0);
    const py::ssize_t rowStride = array.strides(0);
    const py::ssize_t columnStride = array.strides(1);
    for (py::ssize_t row = 0; row < rows; ++row) {
        const char* at = base + row * rowStride;
        for (int column = 0; column < 3; ++column) {
            Value raw;
            std::memcpy(&raw, at + column * columnStride, sizeof raw);
            const double value = static_cast<double>(raw);
            if (!std::isfinite(value) || !(std::fabs(value) <= largest)) {
                raise(PyExc_ValueError, pointProblem(name, static_cast<size_t>(row), value));
            }
            visit(static_cast<size_t>(row) * 3 + static_cast<size_t>(column), value);
        }
    }
}

template <typename Visit>
void visitAny(const py::array& array, const char* name, Visit&& visit, double largest = kLargestCoordinate) {
    if (array.dtype().itemsize() == 4) {
        visitCoordinates<float>(array, name, largest, visit);
    } else {
        visitCoordinates<double>(array, name, largest, visit);
    }
}

// The engine's points: each coordinate rounded once to the nearest float,
// as a point file's reader rounds its decimal text.
std::vector<Point3> enginePoints(const py::handle& object, const char* name) {
    const py::array array = coordinateArray(object, name);
    std::vector<Point3> points(static_cast<size_t>(array.shape(0)));
    float* out = &points.front().x;  // Point3 is three packed floats
    visitAny(array, name, [out](size_t index, double value) { out[index] = static_cast<float>(value); });
    return points;
}

// x y z doubles for the alignment rules: the caller's own memory when it is a
// C-ordered float64 array already, otherwise one converted copy.
struct Xyz {
    py::array owner;
    std::vector<double> copy;
    const double* data = nullptr;
    size_t count = 0;
};

Xyz xyzPoints(const py::handle& object, const char* name) {
    Xyz xyz;
    xyz.owner = coordinateArray(object, name);
    xyz.count = static_cast<size_t>(xyz.owner.shape(0));
    const bool direct = xyz.owner.dtype().itemsize() == 8 &&
                        (xyz.owner.flags() & py::array::c_style) == py::array::c_style;
    if (direct) {
        visitAny(xyz.owner, name, [](size_t, double) {}, HUGE_VAL);
        xyz.data = static_cast<const double*>(xyz.owner.data());
    } else {
        xyz.copy.resize(xyz.count * 3);
        double* out = xyz.copy.data();
        visitAny(xyz.owner, name, [out](size_t index, double value) { out[index] = value; }, HUGE_VAL);
        xyz.data = xyz.copy.data();
    }
    return xyz;
}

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
class PythonObserver : public cloudreg::SearchObserver {
public:
    // `toPerPoint` turns an engine error into a mean squared error in the
    // caller's units, for the events of an alignment; 0 leaves it out.
    PythonObserver(py::object progress, double toPerPoint)
        : progress_(std::move(progress)), toPerPoint_(toPerPoint) {}

    bool keepSearching(const cloudreg::SearchState& state) override {
        return lookIn([&](double seconds) { return searchEvent(state, seconds); });
    }

    bool keepSeparating(const cloudreg::SeparationState& state) override {
        const Clock::time_point now = Clock::now();
        if (!separating_) {
            // The separation's first event comes at once, so that a caller
            // sees it begin however soon after the search's last one.
            separating_ = true;
            separationStart_ = now;
            nextEvent_ = Clock::time_point::min();
        }
        if (separationSeconds_ && std::chrono::duration<double>(now - separationStart_).count() >= *separationSeconds_) {
            return false;
        }
        return lookIn([&](double seconds) { return separationEvent(state, seconds); });
    }

    // The wall seconds the separation's proof may take; without, as long as
    // it needs (or progress allows).
    void limitSeparation(double seconds) { separationSeconds_ = seconds; }

    const std::atomic<bool>* stopFlag() override { return &stop_; }
    std::atomic<bool>& stop() { return stop_; }

    // With the lock held, after the engine returned: what the observer
    // caught, then any signal that came meanwhile, which the interpreter's
    // handler now takes (Ctrl-C as KeyboardInterrupt).
    void raisePending() {
        if (pending_) {
            py::error_already_set raised = std::move(*pending_);
            pending_.reset();
            throw raised;
        }
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
    }

private:
    // `event(seconds since the first look)` makes the dict for `progress`.
    template <typename MakeEvent>
    bool lookIn(MakeEvent&& event) {
        const Clock::time_point now = Clock::now();
        if (!started_) {
            started_ = true;
            start_ = now;
            nextSignalCheck_ = now;
            nextEvent_ = now;
        }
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
            pending_ = std::move(raised);
            return false;
        }
        return true;
    }

    py::dict searchEvent(const cloudreg::SearchState& state, double seconds) const {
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

    // The separation's cubes, the answer's error, and the bound beyond the
    // angle with the goal it is to reach.
    py::dict separationEvent(const cloudreg::SeparationState& state, double seconds) const {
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
std::atomic<bool>* gInterruptStop = nullptr;
struct sigaction gInterpreterAction;

extern "C" void onInterrupt(int signal, siginfo_t* info, void* context) {
    if (gInterruptStop != nullptr) {
        gInterruptStop->store(true);
    }
    if ((gInterpreterAction.sa_flags & SA_SIGINFO) != 0) {
        gInterpreterAction.sa_sigaction(signal, info, context);
    } else {
        gInterpreterAction.sa_handler(signal);
    }
}

class InterruptStopsSearch {
public:
    // With the lock held.
    explicit InterruptStopsSearch(std::atomic<bool>& stop) {
        const py::module_ threading = py::module_::import("threading");
        const py::object mainThread = threading.attr("main_thread")().attr("ident");
        const py::object thisThread = threading.attr("get_ident")();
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
        gInterpreterAction = current;
        gInterruptStop = &stop;
        struct sigaction ours {};
        ours.sa_sigaction = onInterrupt;
        ours.sa_flags = SA_SIGINFO | (current.sa_flags & SA_ONSTACK);
        sigemptyset(&ours.sa_mask);
        installed_ = sigaction(SIGINT, &ours, nullptr) == 0;
        if (!installed_) gInterruptStop = nullptr;
    }
    ~InterruptStopsSearch() {
        if (nested_) {
            gInterruptStop = outerStop_;
        } else if (installed_) {
            sigaction(SIGINT, &gInterpreterAction, nullptr);
            gInterruptStop = nullptr;
        }
    }
    InterruptStopsSearch(const InterruptStopsSearch&) = delete;
    InterruptStopsSearch& operator=(const InterruptStopsSearch&) = delete;

private:
    bool installed_ = false;
    bool nested_ = false;
    std::atomic<bool>* outerStop_ = nullptr;
};

const char* stopReasonName(cloudreg::StopReason reason) {
    switch (reason) {
        case cloudreg::StopReason::ToleranceMet:
            return "tolerance_met";
        case cloudreg::StopReason::AllCubesRuledOut:
            return "all_cubes_ruled_out";
        case cloudreg::StopReason::StoppedEarly:
            return "stopped_early";
    }
    return "unknown";
}

const char* separationEndName(cloudreg::SeparationEnd end) {
    switch (end) {
        case cloudreg::SeparationEnd::NotRun:
            return "not_run";
        case cloudreg::SeparationEnd::GoalReached:
            return "goal_reached";
        case cloudreg::SeparationEnd::Ambiguous:
            return "ambiguous";
        case cloudreg::SeparationEnd::BudgetSpent:
            return "budget_spent";
        case cloudreg::SeparationEnd::StoppedEarly:
            return "stopped_early";
    }
    return "unknown";
}

template <size_t Rows, size_t Columns, typename Matrix>
py::array_t<double> matrixArray(const Matrix& matrix) {
    py::array_t<double> array({static_cast<py::ssize_t>(Rows), static_cast<py::ssize_t>(Columns)});
    auto at = array.mutable_unchecked<2>();
    for (size_t r = 0; r < Rows; ++r) {
        for (size_t c = 0; c < Columns; ++c) {
            at(static_cast<py::ssize_t>(r), static_cast<py::ssize_t>(c)) = matrix[r][c];
        }
    }
    return array;
}

// The pose as a 4x4 matrix T: model ~ T @ [data, 1].
py::array_t<double> poseTransform(const cloudreg::Pose& pose) {
    double rows[4][4] = {};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            rows[r][c] = pose.rotation[r][c];
        }
        rows[r][3] = pose.translation[r];
    }
    rows[3][3] = 1.0;
    return matrixArray<4, 4>(rows);
}

// The engine's separation in its own units (sums of squared grid distances,
// radians), or None when it did not run.
py::object separationDict(const cloudreg::SeparationResult& separation) {
    if (separation.end == cloudreg::SeparationEnd::NotRun) {
        return py::none();
    }
    py::dict out;
    out["end"] = separationEndName(separation.end);
    out["angle"] = separation.angle;
    out["lower_bound"] = static_cast<double>(separation.lowerBound);
    out["goal"] = static_cast<double>(separation.goal);
    out["floor"] = static_cast<double>(separation.floor);
    out["proven"] = separation.proven;
    out["ambiguous"] = separation.ambiguous;
    if (separation.hasRunnerUp) {
        out["runner_up"] = poseTransform(separation.runnerUp);
        out["runner_up_error"] = static_cast<double>(separation.runnerUpError);
        out["runner_up_angle"] = separation.runnerUpAngle;
    } else {
        out["runner_up"] = py::none();
        out["runner_up_error"] = py::none();
        out["runner_up_angle"] = py::none();
    }
    out["exact_lower_bound"] = separation.exactLowerBound;
    out["answers_replaced"] = separation.answersReplaced;
    py::dict statistics;
    statistics["rotation_cubes_processed"] = separation.rotationCubesProcessed;
    statistics["rotation_cubes_evaluated"] = separation.rotationCubesEvaluated;
    statistics["translation_searches"] = separation.translationSearches;
    out["statistics"] = statistics;
    return out;
}

py::dict resultDict(const cloudreg::RegistrationResult& result) {
    py::dict out;
    out["rotation"] = matrixArray<3, 3>(result.pose.rotation);
    py::array_t<double> translation(3);
    for (py::ssize_t a = 0; a < 3; ++a) {
        translation.mutable_at(a) = result.pose.translation[a];
    }
    out["translation"] = translation;
    out["error"] = static_cast<double>(result.error);
    out["lower_bound"] = static_cast<double>(result.lowerBound);
    out["proven_lower_bound"] = static_cast<double>(result.provenLowerBound);
    out["epsilon"] = static_cast<double>(result.epsilon);
    out["stopped_by"] = stopReasonName(result.stoppedBy);
    out["data_count"] = result.dataCount;
    out["inlier_count"] = result.inlierCount;
    out["seconds"] = result.seconds;
    out["exact_error"] = result.exactError;
    out["exact_lower_bound"] = result.exactLowerBound;
    out["strict_margin"] = result.strictMargin;
    py::dict statistics;
    statistics["rotation_cubes_processed"] = result.statistics.rotationCubesProcessed;
    statistics["rotation_cubes_evaluated"] = result.statistics.rotationCubesEvaluated;
    statistics["translation_searches"] = result.statistics.translationSearches;
    statistics["translation_cubes_evaluated"] = result.statistics.translationCubesEvaluated;
    statistics["grid_lookups"] = result.statistics.gridLookups;
    out["statistics"] = statistics;
    out["separation"] = separationDict(result.separation);
    return out;
}

cloudreg::GridSettings gridSettings(int32_t gridSize, double expandFactor, int32_t threads) {
    cloudreg::GridSettings grid;
    grid.gridSize = gridSize;
    grid.expandFactor = expandFactor;
    grid.threads = threads;
    return grid;
}

// A Python float rounded to the nearest float, as the program rounds the
// double it reads from a setting's text; beyond the largest float that is an
// infinity, said here rather than left to a conversion the language leaves
// undefined.
float narrow(double value) {
    constexpr double kRoundsToInfinity = 0x1.ffffffp127;  // the largest float and half a step
    if (std::fabs(value) >= kRoundsToInfinity) {
        return std::signbit(value) ? -HUGE_VALF : HUGE_VALF;
    }
    return static_cast<float>(value);
}

// The optional search changes of SearchSettings, each off unless asked for.
struct SearchChanges {
    bool honestBounds = false;
    bool childBoundAtLeastParent = false;
    bool lowerBoundFirst = false;
    bool multiStartIcp = false;
    bool strict = false;
};

cloudreg::SearchSettings searchSettings(double mseThreshold, const std::array<double, 3>& rotationMin,
                                        double rotationWidth, const std::array<double, 3>& translationMin,
                                        double translationWidth, double trimFraction, int32_t threads,
                                        const SearchChanges& changes, bool separation, double separationAngle) {
    cloudreg::SearchSettings search;
    search.honestBounds = changes.honestBounds;
    search.childBoundAtLeastParent = changes.childBoundAtLeastParent;
    search.lowerBoundFirst = changes.lowerBoundFirst;
    search.multiStartIcp = changes.multiStartIcp;
    search.strict = changes.strict;
    search.mseThreshold = narrow(mseThreshold);
    for (int a = 0; a < 3; ++a) {
        search.rotationMin[a] = narrow(rotationMin[static_cast<size_t>(a)]);
        search.translationMin[a] = narrow(translationMin[static_cast<size_t>(a)]);
    }
    search.rotationWidth = narrow(rotationWidth);
    search.translationWidth = narrow(translationWidth);
    search.trimFraction = narrow(trimFraction);
    search.threads = threads;
    search.separation = separation;
    search.separationAngle = narrow(separationAngle);
    return search;
}

cloudreg::Model buildModel(std::vector<Point3> points, const cloudreg::GridSettings& grid) {
    py::gil_scoped_release unlocked;
    return cloudreg::Model(std::move(points), grid);
}

py::dict registerData(const cloudreg::Model& model, const std::vector<Point3>& data,
                      const cloudreg::SearchSettings& search, const py::object& progress) {
    PythonObserver observer(progress, 0.0);
    cloudreg::RegistrationResult result;
    {
        const InterruptStopsSearch interrupts(observer.stop());
        py::gil_scoped_release unlocked;
        result = cloudreg::registerCloud(model, data.data(), data.size(), search, &observer);
    }
    observer.raisePending();
    return resultDict(result);
}

// Which of the optional search changes an alignment ran with, and what its
// proof covers, as cloudreg-align's JSON gives them (settings.search).
py::dict searchDict(const cloudreg::SearchSettings& search) {
    py::dict out;
    out["honest_bounds"] = search.honestBounds;
    out["parent_bound"] = search.childBoundAtLeastParent;
    out["lower_bound_first"] = search.lowerBoundFirst;
    out["multi_start"] = search.multiStartIcp;
    out["strict"] = search.strict;
    out["proof_covers"] = cloudreg::align::proofCovers(search);
    return out;
}

// An alignment's separation as cloudreg-align's JSON gives it (file units,
// errors per counted point), or None when it did not run.
py::object alignSeparationDict(const std::optional<cloudreg::align::AlignResult::Separation>& separation) {
    if (!separation) {
        return py::none();
    }
    const auto optionalNumber = [](const std::optional<double>& value) -> py::object {
        return value ? py::object(py::float_(*value)) : py::object(py::none());
    };
    py::dict out;
    out["angle_deg"] = separation->angleDegrees;
    out["lower_bound"] = separation->lowerBound;
    out["rms_lower_bound"] = separation->rmsLowerBound;
    out["ratio"] = optionalNumber(separation->ratio);
    out["goal"] = separation->goal;
    out["proven"] = separation->proven;
    out["ambiguous"] = separation->ambiguous;
    out["end"] = cloudreg::align::separationEndText(separation->end);
    out["answers_replaced"] = separation->answersReplaced;
    out["exact_lower_bound"] = optionalNumber(separation->exactLowerBound);
    if (separation->runnerUp) {
        const cloudreg::align::AlignResult::RunnerUp& runnerUp = *separation->runnerUp;
        py::dict other;
        other["rotation_angle_deg"] = runnerUp.rotationAngleDegrees;
        other["translation_distance"] = runnerUp.translationDistance;
        other["mean_squared_error"] = runnerUp.meanSquaredError;
        other["rms_error"] = runnerUp.rmsError;
        other["transform"] = matrixArray<4, 4>(runnerUp.transform);
        out["runner_up"] = other;
    } else {
        out["runner_up"] = py::none();
    }
    return out;
}

// An alignment's refinement as cloudreg-align's JSON gives it, or None when
// it did not run.
py::object alignRefinementDict(const std::optional<cloudreg::align::RefinementResult>& refinement) {
    if (!refinement) {
        return py::none();
    }
    py::dict out;
    out["accepted"] = refinement->accepted;
    out["refusal"] = refinement->accepted ? py::object(py::none()) : py::object(py::str(refinement->refusal));
    out["transform"] = matrixArray<4, 4>(refinement->transform);
    out["rms_error"] = refinement->rmsError;
    out["fitness"] = refinement->fitness;
    out["fitness_distance"] = refinement->fitnessDistance;
    out["inlier_rms_error"] = refinement->inlierRms;
    out["points"] = refinement->points;
    out["iterations"] = refinement->iterations;
    out["converged"] = refinement->converged;
    out["moved_deg"] = refinement->movedDegrees;
    out["moved_distance"] = refinement->movedDistance;
    out["seconds"] = refinement->seconds;
    return out;
}

}  // namespace

// The batch of cloudreg-align (batch.cpp).
void addBatchBindings(py::module_& module);

PYBIND11_MODULE(_cloudreg, module) {
    addBatchBindings(module);
    module.doc() = "The cloudreg engine: global rigid registration of two 3-D point clouds with a proof";
    module.attr("__version__") = CLOUDREG_VERSION;

    py::register_exception_translator([](std::exception_ptr raised) {
        try {
            if (raised) std::rethrow_exception(raised);
        } catch (const cloudreg::InvalidSetting& refused) {
            PyErr_SetString(PyExc_ValueError, (pythonName(refused.key()) + ": " + refused.what()).c_str());
        } catch (const cloudreg::InvalidCloud& refused) {
            PyErr_SetString(PyExc_ValueError, (refused.cloud() + ": " + refused.what()).c_str());
        } catch (const cloudreg::OutOfMemory& refused) {
            PyErr_SetString(PyExc_MemoryError, refused.what());
        } catch (const cloudreg::Error& failed) {
            PyErr_SetString(PyExc_RuntimeError, failed.what());
        }
    });

    const cloudreg::GridSettings grid;
    const cloudreg::SearchSettings search;
    py::dict defaults;
    defaults["grid_size"] = grid.gridSize;
    defaults["expand_factor"] = grid.expandFactor;
    defaults["mse_threshold"] = static_cast<double>(search.mseThreshold);
    defaults["rotation_min"] = py::make_tuple(static_cast<double>(search.rotationMin[0]),
                                              static_cast<double>(search.rotationMin[1]),
                                              static_cast<double>(search.rotationMin[2]));
    defaults["rotation_width"] = static_cast<double>(search.rotationWidth);
    defaults["translation_min"] = py::make_tuple(static_cast<double>(search.translationMin[0]),
                                                 static_cast<double>(search.translationMin[1]),
                                                 static_cast<double>(search.translationMin[2]));
    defaults["translation_width"] = static_cast<double>(search.translationWidth);
    defaults["trim_fraction"] = static_cast<double>(search.trimFraction);
    defaults["threads"] = search.threads;
    defaults["honest_bounds"] = search.honestBounds;
    defaults["child_bound_at_least_parent"] = search.childBoundAtLeastParent;
    defaults["lower_bound_first"] = search.lowerBoundFirst;
    defaults["multi_start_icp"] = search.multiStartIcp;
    defaults["strict"] = search.strict;
    defaults["separation"] = search.separation;
    defaults["separation_angle"] = static_cast<double>(search.separationAngle);
    module.attr("DEFAULTS") = defaults;

    const cloudreg::align::AlignOptions alignDefaults;
    py::dict alignDefaultsDict;
    alignDefaultsDict["points"] = alignDefaults.dataPoints;
    // model_points has no single default: 200000, or every point with strict.
    alignDefaultsDict["sampled_model_points"] = cloudreg::align::kDefaultModelPoints;
    alignDefaultsDict["seed"] = alignDefaults.seed;
    alignDefaultsDict["threads"] = alignDefaults.threads;
    alignDefaultsDict["strict"] = alignDefaults.strict;
    alignDefaultsDict["separation"] = alignDefaults.separation;
    alignDefaultsDict["separation_angle"] = alignDefaults.separationAngleDegrees;
    alignDefaultsDict["separation_time"] = cloudreg::align::kDefaultSeparationSeconds;
    alignDefaultsDict["separation_cubes"] = alignDefaults.separationCubeBudget;
    alignDefaultsDict["refine"] = alignDefaults.refine;
    alignDefaultsDict["refine_points"] = alignDefaults.refinePoints;
    alignDefaultsDict["data_scale"] = alignDefaults.dataScale;
    // The search changes cloudreg-align makes unless told otherwise.
    py::dict alignSearch;
    alignSearch["honest_bounds"] = cloudreg::align::kDefaultHonestBounds;
    alignSearch["parent_bound"] = cloudreg::align::kDefaultChildBoundAtLeastParent;
    alignSearch["lower_bound_first"] = cloudreg::align::kDefaultLowerBoundFirst;
    alignSearch["multi_start"] = cloudreg::align::kDefaultMultiStartIcp;
    alignDefaultsDict["search"] = alignSearch;
    module.attr("ALIGN_DEFAULTS") = alignDefaultsDict;

    py::class_<cloudreg::Model>(module, "Model")
        .def(py::init([](const py::handle& points, int32_t gridSize, double expandFactor, int32_t threads) {
                 const cloudreg::GridSettings settings = gridSettings(gridSize, expandFactor, threads);
                 cloudreg::checkGridSettings(settings);
                 std::vector<Point3> converted = enginePoints(points, "points");
                 cloudreg::Model::checkPoints(converted.data(), converted.size(), settings);
                 return buildModel(std::move(converted), settings);
             }),
             py::arg("points"), py::arg("grid_size"), py::arg("expand_factor"), py::arg("threads"))
        .def_property_readonly("size", &cloudreg::Model::size)
        .def_property_readonly("grid_size", [](const cloudreg::Model& m) { return m.gridSettings().gridSize; })
        .def_property_readonly("expand_factor", [](const cloudreg::Model& m) { return m.gridSettings().expandFactor; })
        .def_property_readonly("grid_min",
                               [](const cloudreg::Model& m) {
                                   const auto g = m.gridGeometry();
                                   return py::make_tuple(g.min[0], g.min[1], g.min[2]);
                               })
        .def_property_readonly("grid_side", [](const cloudreg::Model& m) { return m.gridGeometry().side; })
        .def_property_readonly("cell_size", [](const cloudreg::Model& m) { return m.gridGeometry().cellSize; })
        .def_property_readonly("build_seconds", &cloudreg::Model::buildSeconds)
        .def(
            "register",
            [](const cloudreg::Model& model, const py::handle& data, double mseThreshold,
               const std::array<double, 3>& rotationMin, double rotationWidth,
               const std::array<double, 3>& translationMin, double translationWidth, double trimFraction, int32_t threads,
               bool honestBounds, bool childBoundAtLeastParent, bool lowerBoundFirst, bool multiStartIcp, bool strict,
               bool separation, double separationAngle, const py::object& progress) {
                const cloudreg::SearchSettings settings =
                    searchSettings(mseThreshold, rotationMin, rotationWidth, translationMin, translationWidth,
                                   trimFraction, threads,
                                   {honestBounds, childBoundAtLeastParent, lowerBoundFirst, multiStartIcp, strict},
                                   separation, separationAngle);
                cloudreg::checkSearchSettings(settings);
                const std::vector<Point3> points = enginePoints(data, "data");
                // The data against the model's extent is checked by the
                // registration itself, before it searches.
                cloudreg::checkDataPoints(points.data(), points.size());
                cloudreg::checkInlierCount(settings, static_cast<int32_t>(points.size()));
                return registerData(model, points, settings, progress);
            },
            py::arg("data"), py::arg("mse_threshold"), py::arg("rotation_min"), py::arg("rotation_width"),
            py::arg("translation_min"), py::arg("translation_width"), py::arg("trim_fraction"), py::arg("threads"),
            py::arg("honest_bounds"), py::arg("child_bound_at_least_parent"), py::arg("lower_bound_first"),
            py::arg("multi_start_icp"), py::arg("strict"), py::arg("separation"), py::arg("separation_angle"),
            py::arg("progress"));

    module.def(
        "register",
        [](const py::handle& modelPoints, const py::handle& data, double mseThreshold,
           const std::array<double, 3>& rotationMin, double rotationWidth,
           const std::array<double, 3>& translationMin, double translationWidth, double trimFraction, int32_t gridSize, double expandFactor, int32_t threads,
           bool honestBounds, bool childBoundAtLeastParent, bool lowerBoundFirst, bool multiStartIcp, bool strict,
           bool separation, double separationAngle, const py::object& progress) {
            // Everything is checked before the grid, the slow part, is built.
            const cloudreg::GridSettings grid = gridSettings(gridSize, expandFactor, threads);
            const cloudreg::SearchSettings search =
                searchSettings(mseThreshold, rotationMin, rotationWidth, translationMin, translationWidth, trimFraction,
                               threads, {honestBounds, childBoundAtLeastParent, lowerBoundFirst, multiStartIcp, strict},
                               separation, separationAngle);
            cloudreg::checkGridSettings(grid);
            cloudreg::checkSearchSettings(search);
            std::vector<Point3> model = enginePoints(modelPoints, "model");
            const std::vector<Point3> points = enginePoints(data, "data");
            cloudreg::Model::checkPoints(model.data(), model.size(), grid);
            cloudreg::checkDataPoints(points.data(), points.size());
            cloudreg::checkInlierCount(search, static_cast<int32_t>(points.size()));
            cloudreg::checkDataPoints(points.data(), points.size(), model.data(), model.size(), search);
            const cloudreg::Model built = buildModel(std::move(model), grid);
            return registerData(built, points, search, progress);
        },
        py::arg("model"), py::arg("data"), py::arg("mse_threshold"), py::arg("rotation_min"),
        py::arg("rotation_width"), py::arg("translation_min"), py::arg("translation_width"), py::arg("trim_fraction"),
        py::arg("grid_size"), py::arg("expand_factor"), py::arg("threads"), py::arg("honest_bounds"),
        py::arg("child_bound_at_least_parent"), py::arg("lower_bound_first"), py::arg("multi_start_icp"),
        py::arg("strict"), py::arg("separation"), py::arg("separation_angle"), py::arg("progress"));

    module.def(
        "align",
        [](const py::handle& modelObject, const py::handle& dataObject, int64_t points,
           std::optional<int64_t> modelPoints, uint64_t seed, std::optional<double> tolerance,
           std::optional<double> trim, std::optional<double> overlap, std::optional<double> maxAngle,
           std::optional<double> translationRange, std::optional<int> gridSize, int threads,
           std::optional<bool> honestBounds, std::optional<bool> parentBound, std::optional<bool> lowerBoundFirst,
           std::optional<bool> multiStart, bool strict, bool separation, double separationAngle,
           double separationSeconds, int64_t separationCubes, bool refine, int64_t refinePoints, double dataScale,
           const std::optional<std::string>& gridCache, const std::optional<std::string>& report,
           const py::object& progress) {
            const Clock::time_point start = Clock::now();
            if (report) checkReportFile(*report);
            if (!(separationSeconds >= 0.0)) {
                throw cloudreg::InvalidSetting("separation_time", std::to_string(separationSeconds),
                                               "must be 0 seconds or more");
            }
            // The counts are unsigned in the rules; a negative one is refused
            // as they refuse 0.
            if (points < 1) throw cloudreg::InvalidSetting("points", std::to_string(points), "must be at least 1");
            if (modelPoints && *modelPoints < 1) {
                throw cloudreg::InvalidSetting("model-points", std::to_string(*modelPoints),
                                               "must be at least 16: fewer model points describe no surface the "
                                               "data could be fitted to");
            }
            if (refinePoints < 1) {
                throw cloudreg::InvalidSetting("refine-points", std::to_string(refinePoints), "must be at least 1");
            }
            cloudreg::align::AlignOptions options;
            options.dataPoints = static_cast<size_t>(points);
            options.refine = refine;
            options.refinePoints = static_cast<size_t>(refinePoints);
            options.dataScale = dataScale;
            if (modelPoints) options.modelPoints = static_cast<size_t>(*modelPoints);
            options.seed = seed;
            options.tolerance = tolerance;
            options.trim = trim;
            options.overlap = overlap;
            options.maxAngleDegrees = maxAngle;
            options.translationRange = translationRange;
            options.gridSize = gridSize;
            options.threads = threads;
            options.honestBounds = honestBounds;
            options.childBoundAtLeastParent = parentBound;
            options.lowerBoundFirst = lowerBoundFirst;
            options.multiStartIcp = multiStart;
            options.strict = strict;
            options.separation = separation;
            options.separationAngleDegrees = separationAngle;
            options.separationCubeBudget = separationCubes;
            const Xyz model = xyzPoints(modelObject, "model_xyz");
            const Xyz data = xyzPoints(dataObject, "data_xyz");
            const cloudreg::align::AlignProblem problem =
                cloudreg::align::prepareAlignment(model.data, model.count, data.data, data.count, options);
            // Said at once as a Python warning too: a search of clouds in
            // different units can take long and find nothing worth having.
            std::vector<std::string> before;
            if (problem.sizeMismatch) {
                before.push_back(cloudreg::align::sizeWarningText(*problem.sizeMismatch, "data_scale="));
            }
            before.insert(before.end(), problem.warnings.begin(), problem.warnings.end());
            for (const std::string& warning : before) {
                if (PyErr_WarnEx(PyExc_UserWarning, warning.c_str(), 2) != 0) {
                    throw py::error_already_set();
                }
            }
            const double scale = problem.normalisation.model.scale;
            const int32_t inliers = cloudreg::inlierCountFor(problem.settings.search.trimFraction,
                                                             static_cast<int32_t>(problem.data.size()));
            PythonObserver observer(progress, 1.0 / (static_cast<double>(inliers) * scale * scale));
            observer.limitSeparation(separationSeconds);
            cloudreg::align::AlignResult result;
            double refineSeconds = 0.0;
            {
                const InterruptStopsSearch interrupts(observer.stop());
                py::gil_scoped_release unlocked;
                result = cloudreg::align::runAlignment(problem, gridCache.value_or(std::string()), &observer);
                // A pending Ctrl-C or failed callback ends the call below; the
                // refinement is not worth waiting for then.
                const Clock::time_point refineStart = Clock::now();
                if (!observer.stop().load()) {
                    cloudreg::align::refineAlignment(problem, model.data, model.count, data.data, data.count, result);
                }
                refineSeconds = std::chrono::duration<double>(Clock::now() - refineStart).count();
            }
            observer.raisePending();
            // The grid cache's words, said as the program says them on
            // standard error; the run went on without the cache.
            for (const std::string& warning : result.warnings) {
                if (PyErr_WarnEx(PyExc_UserWarning, warning.c_str(), 2) != 0) {
                    throw py::error_already_set();
                }
            }
            result.warnings.insert(result.warnings.begin(), before.begin(), before.end());
            if (result.refinement && !result.refinement->accepted) {
                result.warnings.push_back("the refinement was not taken, the proven pose is returned: " +
                                          result.refinement->refusal);
            }
            py::dict out;
            out["transform"] = matrixArray<4, 4>(result.answer());
            out["proven_transform"] = matrixArray<4, 4>(result.transform);
            out["refinement"] = alignRefinementDict(result.refinement);
            out["engine"] = resultDict(result.engine);
            out["mean_squared_error"] = result.meanSquaredError;
            out["rms_error"] = result.rmsError;
            out["lower_bound"] = result.lowerBound;
            out["gap"] = result.gap;
            out["tolerance"] = problem.tolerance;
            out["translation_range"] = problem.translationRange;
            out["model_points_used"] = problem.model.size();
            out["data_points_used"] = problem.data.size();
            out["grid_cache"] = result.gridCacheFile.empty() ? py::object(py::none()) : py::str(result.gridCacheFile);
            out["grid_loaded"] = result.gridLoaded;
            out["model_seconds"] = result.modelSeconds;
            out["search_seconds"] = result.searchSeconds;
            out["warnings"] = result.warnings;
            out["error_below_tolerance"] = result.errorBelowTolerance;
            out["search"] = searchDict(problem.settings.search);
            if (result.exact) {
                py::dict exact;
                exact["mean_squared_error"] = result.exact->meanSquaredError;
                exact["rms_error"] = result.exact->rmsError;
                exact["lower_bound"] = result.exact->lowerBound;
                exact["gap"] = result.exact->gap;
                exact["margin"] = result.exact->margin;
                out["exact"] = exact;
            } else {
                out["exact"] = py::none();
            }
            out["separation"] = alignSeparationDict(result.separation);
            if (report) {
                // The page of cloudreg-align --report, its run told as that program's --json tells it.
                cloudreg::alignapp::AlignCommand command;
                command.modelFile = "model_xyz";
                command.dataFile = "data_xyz";
                command.options = options;
                command.gridCacheFile = gridCache.value_or(std::string());
                command.separationSeconds = separationSeconds;
                const double total = std::chrono::duration<double>(Clock::now() - start).count();
                const cloudreg::alignapp::ReportTimes times{0.0, result.modelSeconds, result.searchSeconds,
                                                            refineSeconds, total};
                const std::string runJson =
                    cloudreg::alignapp::jsonReport(command, problem, result, cloudreg::alignapp::EarlyStop::None,
                                                   times, arrayKind(model.count), arrayKind(data.count));
                writeReportFile(*report, {model.data, model.count, data.data, data.count, seed, runJson,
                                          "cloudreg.align: data_xyz onto model_xyz"},
                                result);
            }
            return out;
        },
        py::arg("model_xyz"), py::arg("data_xyz"), py::arg("points"), py::arg("model_points"), py::arg("seed"),
        py::arg("tolerance"), py::arg("trim"), py::arg("overlap"), py::arg("max_angle"), py::arg("translation_range"),
        py::arg("grid_size"), py::arg("threads"), py::arg("honest_bounds"), py::arg("parent_bound"),
        py::arg("lower_bound_first"), py::arg("multi_start"), py::arg("strict"), py::arg("separation"),
        py::arg("separation_angle"), py::arg("separation_time"), py::arg("separation_cubes"), py::arg("refine"),
        py::arg("refine_points"), py::arg("data_scale"), py::arg("grid_cache"), py::arg("report"),
        py::arg("progress"));

    module.def("clear_grid_cache", [] {
        const cloudreg::align::ClearedGridCache cleared = cloudreg::align::clearGridCache();
        py::list removed;
        for (const cloudreg::align::GridCacheEntry& entry : cleared.removed) {
            removed.append(py::make_tuple(entry.path, entry.bytes));
        }
        py::dict out;
        out["folder"] = cleared.folder.empty() ? py::object(py::none()) : py::str(cleared.folder);
        out["removed"] = removed;
        out["problems"] = cleared.problems;
        return out;
    });
}
