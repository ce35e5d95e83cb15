/*
 * Binds the engine's result structs as Python classes whose properties convert on access. Enums
 * come out as strings, poses as read-only arrays built by matrixArray, and a part that was not
 * computed as None. The two statistics classes get their repr, equality and hash from
 * addFieldMethods, while Separation and Result write their own reprs. The result classes pickle
 * through bytesPickle, which copies the raw struct and so depends on its exact layout.
 */
#include "python/src/Results.h"

#include <cstring>
#include <string>
#include <type_traits>

#include "cloudreg/cloudreg.h"
#include "python/src/Settings.h"

namespace cloudreg::python {

namespace {

// The strings are part of the Python interface and are listed in Result's docstring, so the two
// must change together. The switch has no default, which lets a compiler warn when an enumerator
// is added without a name here.
const char* stopReasonName(StopReason reason) {
    switch (reason) {
        case StopReason::ToleranceMet:
            return "tolerance_met";
        case StopReason::AllCubesRuledOut:
            return "all_cubes_ruled_out";
        case StopReason::StoppedEarly:
            return "stopped_early";
    }
    // Reached only by a value outside the named enumerators; returning a string keeps the property
    // and the repr usable.
    return "unknown";
}

// NotRun has a name for completeness: Result.separation gives None in that case, so a Separation
// obtained from a Result does not show it.
const char* separationEndName(SeparationEnd end) {
    switch (end) {
        case SeparationEnd::NotRun:
            return "not_run";
        case SeparationEnd::GoalReached:
            return "goal_reached";
        case SeparationEnd::Ambiguous:
            return "ambiguous";
        case SeparationEnd::BudgetSpent:
            return "budget_spent";
        case SeparationEnd::StoppedEarly:
            return "stopped_early";
    }
    return "unknown";
}

// The pose as a 4x4 matrix T: model ~ T @ [data, 1].
py::array_t<double> poseTransform(const Pose& pose) {
    // Starting from zeros leaves only the 3x4 upper part and the corner to fill; the bottom row
    // becomes 0 0 0 1, which makes T usable on homogeneous points.
    double rows[4][4] = {};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            rows[r][c] = pose.rotation[r][c];
        }
        rows[r][3] = pose.translation[r];
    }
    rows[3][3] = 1.0;
    // The numbers are copied into a new NumPy array, so nothing refers to the local rows after the
    // return.
    return matrixArray<4, 4>(rows);
}

// The separation's counts, kept in its result beside its proof.
struct SeparationStatistics {
    // The statistics property fills these by position, so their order must match the braces there;
    // swapping two of them would compile and mislabel the counts.
    int64_t rotationCubesProcessed = 0;
    int64_t rotationCubesEvaluated = 0;
    int64_t translationSearches = 0;
};

// Python's own str.format with a single argument, so conversions such as {!r} work on any Python
// object.
py::str format(const char* text, const py::handle& value) { return py::str(text).format(value); }

// A result pickled as its struct's bytes with the version that wrote them,
// so that it crosses processes (multiprocessing, Dask) of one build; another
// build's is refused rather than misread.
template <typename Struct>
auto bytesPickle() {
    // Copying the bytes in and out is defined only for such types. A member that owns memory, such
    // as a std::string or a vector, stops the build here instead of pickling a dead pointer.
    static_assert(std::is_trivially_copyable_v<Struct>);
    return py::pickle(
        [](const Struct& value) {
            // The state is a pair: the version text, then sizeof(Struct) raw bytes, padding
            // included.
            return py::make_tuple(CLOUDREG_VERSION, py::bytes(reinterpret_cast<const char*>(&value), sizeof value));
        },
        [](const py::tuple& state) {
            const std::string version = state[0].cast<std::string>();
            const std::string bytes = state[1].cast<std::string>();
            // Both tests are needed. The version tells releases apart, and the size catches a
            // struct that grew or shrank under the same version; it also guarantees that the
            // memcpy below reads no further than the string goes.
            if (version != CLOUDREG_VERSION || bytes.size() != sizeof(Struct)) {
                throw py::value_error("a result pickled by cloudreg " + version + ", not by this build of " +
                                      CLOUDREG_VERSION);
            }
            Struct value;
            std::memcpy(&value, bytes.data(), sizeof value);
            return value;
        });
}

}  // namespace

py::array_t<double> frozen(py::array_t<double> array) {
    // The flag is cleared on the very array passed in, without copying its numbers, so an array
    // has to be filled completely before it comes here.
    array.attr("setflags")(py::arg("write") = false);
    return array;
}

// Works on anything that iterates as rows of numbers. Line breaks go between rows and not after
// the last, so the caller can close its bracket directly behind the text; an empty matrix gives an
// empty string.
std::string matrixRows(const py::handle& matrix, const char* numberFormat) {
    std::string text;
    for (const py::handle& row : matrix) {
        if (!text.empty()) text += "\n";
        text += "  [";
        bool first = true;
        for (const py::handle& value : row) {
            if (!first) text += "  ";
            first = false;
            // With "{: .7f}" a 1 becomes " 1.0000000" and a -1 "-1.0000000": the space holds the
            // place of the sign, so the columns line up.
            text += py::str(numberFormat).format(value).cast<std::string>();
        }
        text += "]";
    }
    return text;
}

// The classes that a Result hands out are registered before Result itself, so pybind11 knows their
// Python names when it writes the signatures of Result's properties.
void addResults(py::module_& module) {
    py::class_<SearchStatistics> statistics(module, "Statistics",
                                            "Counts of the work a registration did; they never change the result.");
    statistics.def_readonly("rotation_cubes_processed", &SearchStatistics::rotationCubesProcessed)
        .def_readonly("rotation_cubes_evaluated", &SearchStatistics::rotationCubesEvaluated)
        .def_readonly("translation_searches", &SearchStatistics::translationSearches)
        .def_readonly("translation_cubes_evaluated", &SearchStatistics::translationCubesEvaluated)
        .def_readonly("grid_lookups", &SearchStatistics::gridLookups)
        .def(bytesPickle<SearchStatistics>());
    // The names must be those of the properties bound above. They are looked up as attributes only
    // when a repr, comparison or hash is asked for, so a misspelt one would not show at import.
    // Hashing is allowed because the properties are read-only.
    addFieldMethods(statistics,
                    {"rotation_cubes_processed", "rotation_cubes_evaluated", "translation_searches",
                     "translation_cubes_evaluated", "grid_lookups"},
                    true);

    py::class_<SeparationStatistics> separationStatistics(module, "SeparationStatistics",
                                                          "Counts of the separation's work, over every start it made.");
    separationStatistics.def_readonly("rotation_cubes_processed", &SeparationStatistics::rotationCubesProcessed)
        .def_readonly("rotation_cubes_evaluated", &SeparationStatistics::rotationCubesEvaluated)
        .def_readonly("translation_searches", &SeparationStatistics::translationSearches)
        .def(bytesPickle<SeparationStatistics>());
    addFieldMethods(separationStatistics,
                    {"rotation_cubes_processed", "rotation_cubes_evaluated", "translation_searches"}, true);

    // The value is read from the struct even when it is not present and is then dropped, so the
    // flag alone decides whether Python sees a number or None.
    const auto orNone = [](bool present, auto value) { return present ? py::cast(value) : py::object(py::none()); };
    py::class_<SeparationResult>(module, "Separation",
                                 R"(With ``separation``: how far the answer stands apart from every pose
whose rotation differs from its own by more than ``angle`` (radians),
with any translation of the searched cube. Errors are trimmed sums of
squared grid distances, as ``Result.error``.

No such pose has an error below ``lower_bound``, which never exceeds
``goal``, what it had to reach: a margin above the answer's error, at
least ``floor`` (a quarter of a squared grid cell per counted point);
``SearchSettings::separation`` in cloudreg/Settings.h says how it is
set. ``proven``: the bound reached the goal. ``ambiguous``: a pose beyond
the angle fits within 10% of the answer's error plus the floor, or no
bound above that error could be shown. ``end`` is
"goal_reached", "ambiguous", "budget_spent" or "stopped_early".
``runner_up`` is the best pose found beyond the angle as a 4x4 matrix
(model ~ runner_up @ [data, 1]), with its ``runner_up_error`` and
``runner_up_angle`` (radians from the answer's rotation); all three None
when no pose was scored below the goal. ``answers_replaced`` counts the
better answers it found beyond the angle, each of which became the
result's pose. With ``strict`` only (0 otherwise): ``exact_lower_bound``
is the bound for the exact distances.)")
        .def(bytesPickle<SeparationResult>())
        .def_property_readonly("end", [](const SeparationResult& s) { return separationEndName(s.end); })
        .def_readonly("angle", &SeparationResult::angle)
        .def_readonly("lower_bound", &SeparationResult::lowerBound)
        .def_readonly("goal", &SeparationResult::goal)
        .def_readonly("floor", &SeparationResult::floor)
        .def_readonly("proven", &SeparationResult::proven)
        .def_readonly("ambiguous", &SeparationResult::ambiguous)
        .def_property_readonly("runner_up",
                               [](const SeparationResult& s) {
                                   // Both branches are wrapped as py::object because an array and
                                   // None have different C++ types, and the conditional needs one.
                                   return s.hasRunnerUp ? py::object(poseTransform(s.runnerUp))
                                                        : py::object(py::none());
                               })
        .def_property_readonly("runner_up_error",
                               [orNone](const SeparationResult& s) { return orNone(s.hasRunnerUp, s.runnerUpError); })
        .def_property_readonly("runner_up_angle",
                               [orNone](const SeparationResult& s) { return orNone(s.hasRunnerUp, s.runnerUpAngle); })
        .def_readonly("exact_lower_bound", &SeparationResult::exactLowerBound)
        .def_readonly("answers_replaced", &SeparationResult::answersReplaced)
        .def_property_readonly(
            "statistics",
            [](const SeparationResult& s) {
                // Collected anew from the flat counters at each access. Two reads therefore give
                // two objects, which still compare equal because equality goes field by field.
                return SeparationStatistics{s.rotationCubesProcessed, s.rotationCubesEvaluated, s.translationSearches};
            })
        .def("__repr__", [](const py::object& self) {
            // The repr takes the Python object rather than the struct so that it can read "end" as
            // the property gives it; {!r} then prints that string in quotes.
            const SeparationResult& s = self.cast<const SeparationResult&>();
            // Turned into text beforehand because a number format such as {:.6g} would raise on
            // None. It goes in through a plain {}, so it prints without quotes.
            const std::string runnerUp = s.hasRunnerUp
                                             ? py::str("(error {:.6g} at {:.4g} rad)")
                                                   .format(static_cast<double>(s.runnerUpError), s.runnerUpAngle)
                                                   .cast<std::string>()
                                             : "None";
            return py::str(
                       "Separation(end={!r}, proven={}, ambiguous={}, angle={:.6g}, lower_bound={:.6g}, "
                       "goal={:.6g}, answers_replaced={}, runner_up={})")
                .format(self.attr("end"), s.proven, s.ambiguous, s.angle, static_cast<double>(s.lowerBound),
                        static_cast<double>(s.goal), s.answersReplaced, runnerUp);
        });

    py::class_<RegistrationResult>(module, "Result", R"(A registration: model ~ rotation @ data + translation.

``error`` is the trimmed sum of squared grid distances of the pose,
``proven_lower_bound`` what no pose of the searched cubes can beat (also
after an early stop), ``epsilon`` the stop tolerance
(mse_threshold * inlier_count). ``stopped_by`` is "tolerance_met",
"all_cubes_ruled_out" or "stopped_early". ``seconds`` are processor
seconds. With ``strict`` only (0 otherwise): ``exact_error`` is the
trimmed sum of squared exact distances to the nearest model points at
the pose, ``exact_lower_bound`` what no searched pose's exact error can
beat, ``strict_margin`` how much a per-point grid distance may exceed
the exact one (point units). ``separation`` is the separation's proof
with ``separation``, None without.)")
        .def(bytesPickle<RegistrationResult>())
        .def_property_readonly("rotation",
                               [](const RegistrationResult& r) { return matrixArray<3, 3>(r.pose.rotation); })
        .def_property_readonly("translation",
                               [](const RegistrationResult& r) {
                                   // A one-dimensional array of three. It is frozen only after the
                                   // loop, since mutable_at throws on an array that is not
                                   // writable.
                                   py::array_t<double> translation(3);
                                   for (py::ssize_t a = 0; a < 3; ++a)
                                       translation.mutable_at(a) = r.pose.translation[a];
                                   return frozen(std::move(translation));
                               })
        .def_readonly("error", &RegistrationResult::error)
        .def_readonly("lower_bound", &RegistrationResult::lowerBound)
        .def_readonly("proven_lower_bound", &RegistrationResult::provenLowerBound)
        .def_readonly("epsilon", &RegistrationResult::epsilon)
        .def_property_readonly("stopped_by", [](const RegistrationResult& r) { return stopReasonName(r.stoppedBy); })
        .def_readonly("data_count", &RegistrationResult::dataCount)
        .def_readonly("inlier_count", &RegistrationResult::inlierCount)
        .def_readonly("seconds", &RegistrationResult::seconds)
        .def_readonly("statistics", &RegistrationResult::statistics)
        .def_readonly("exact_error", &RegistrationResult::exactError)
        .def_readonly("exact_lower_bound", &RegistrationResult::exactLowerBound)
        .def_readonly("strict_margin", &RegistrationResult::strictMargin)
        .def_property_readonly("separation",
                               [](const py::object& self) {
                                   // The getter takes self as a Python object because the returned
                                   // Separation needs it as its parent.
                                   const RegistrationResult& r = self.cast<const RegistrationResult&>();
                                   // The struct is a member of every result, run or not, so its
                                   // end value is what tells a missing separation from a real one.
                                   if (r.separation.end == SeparationEnd::NotRun) return py::object(py::none());
                                   // No copy is made: the Separation points into this Result and
                                   // keeps it alive, so it stays valid after the caller has let go
                                   // of the Result.
                                   return py::cast(&r.separation, py::return_value_policy::reference_internal, self);
                               })
        .def_property_readonly(
            "transform", [](const RegistrationResult& r) { return poseTransform(r.pose); },
            "The pose as a 4x4 matrix T: model ~ T @ [data, 1].")
        .def_property_readonly(
            "gap",
            [](const RegistrationResult& r) {
                // Widened before subtracting, so the difference of two close errors is taken in
                // double precision.
                return static_cast<double>(r.error) - static_cast<double>(r.provenLowerBound);
            },
            "error - proven_lower_bound: how far from the optimum the pose may be.")
        .def("__repr__", [](const py::object& self) {
            const RegistrationResult& r = self.cast<const RegistrationResult&>();
            // Read through the property so that the None rule for a separation that was not run is
            // applied in one place.
            const py::object separation = self.attr("separation");
            // The text brings its own line break and closing comma. When there is no separation it
            // is empty, and the transform follows directly on the line after the seconds.
            const std::string separationText =
                separation.is_none() ? "" : format("\n separation={!r},", separation).cast<std::string>();
            return py::str(
                       "Result(stopped_by={!r}, error={:.6g}, proven_lower_bound={:.6g}, epsilon={:.6g}, "
                       "inliers={}/{}, seconds={:.3g},{}\n transform=\n{})")
                .format(stopReasonName(r.stoppedBy), static_cast<double>(r.error),
                        static_cast<double>(r.provenLowerBound), static_cast<double>(r.epsilon), r.inlierCount,
                        r.dataCount, r.seconds, separationText, matrixRows(self.attr("transform"), "{: .7f}"));
        });
}

}  // namespace cloudreg::python
