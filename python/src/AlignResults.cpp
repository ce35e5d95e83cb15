/*
 * Gives Python read access to what an alignment found. searchChanges turns the engine's search
 * switches into the record that results and the module's defaults share, and addAlignResults
 * registers the classes for the proof, the runner-up, the separation, the refinement and the whole
 * result. Values are read from the C++ objects when an attribute is asked for, with optionals
 * arriving as None when empty and matrices built as arrays. The printed forms partly go back
 * through the Python attributes, so a nested result prints itself by its own rules.
 */
#include "python/src/AlignResults.h"

#include <pybind11/stl.h>

#include "python/src/Bindings.h"
#include "python/src/Results.h"
#include "python/src/Settings.h"

namespace cloudreg::python {

namespace {

using align::AlignResult;
using align::RefinementResult;

// Turns a formatted Python string into a C++ one so that it can be joined to others or used as one
// branch of a conditional whose other branch is plain text.
std::string text(const py::str& formatted) { return formatted.cast<std::string>(); }

}  // namespace

// The values are given by position, so their order has to follow the fields of SearchChanges. The
// switches are copied as they stand in `search`: a switch that another one implies shows as on
// only if the settings passed in already have it on. alignClouds therefore passes the settings of
// the prepared problem, not the caller's options.
SearchChanges searchChanges(const SearchSettings& search) {
    return {search.honestBounds,  search.parentBound, search.lowerBoundFirst,
            search.multiStartIcp, search.strict,      align::proofCovers(search)};
}

// Called once while the module is set up, and before addAlign, which converts a SearchChanges to
// Python during its own registration.
void addAlignResults(py::module_& module) {
    py::class_<SearchChanges> changes(module, "SearchChanges",
                                      R"(The optional search changes an alignment ran with, and what its proof covers.

``strict`` turns ``honest_bounds`` on. ``proof_covers`` is cloudreg-align's
text: "the grid's distances, within the tolerance" (the bounds' own
searches may stop a tolerance early), "the grid's distances" (honest
bounds), or "the exact distances to the model points kept, and the grid's"
(strict).)");
    // The constructor's types, the keyword names and the fields must keep one order: four of the
    // five switches could be swapped without a compile error, as they are all bool. Every argument
    // is keyword-only and required, so a call cannot mix them up by position.
    changes
        .def(py::init<bool, bool, bool, bool, bool, std::string>(), py::kw_only(), py::arg("honest_bounds"),
             py::arg("parent_bound"), py::arg("lower_bound_first"), py::arg("multi_start"), py::arg("strict"),
             py::arg("proof_covers"))
        .def_readonly("honest_bounds", &SearchChanges::honestBounds)
        .def_readonly("parent_bound", &SearchChanges::parentBound)
        .def_readonly("lower_bound_first", &SearchChanges::lowerBoundFirst)
        .def_readonly("multi_start", &SearchChanges::multiStart)
        .def_readonly("strict", &SearchChanges::strict)
        .def_readonly("proof_covers", &SearchChanges::proofCovers);
    // These names are plain strings that the compiler cannot check against the attributes above,
    // so a renamed or added field has to be changed in both places.
    addFieldMethods(changes,
                    {"honest_bounds", "parent_bound", "lower_bound_first", "multi_start", "strict", "proof_covers"},
                    true);

    using Exact = AlignResult::Exact;
    // Without a py::init, Python code cannot create one of these; they come only out of an
    // alignment. The same holds for the classes registered below.
    py::class_<Exact> exact(module, "ExactProof",
                            R"(With ``strict``: the alignment's proof for the exact distances from the
counted data points to the nearest model points kept, per counted point in
squared units (``rms_error`` and ``margin`` in units). ``lower_bound`` is 0
when the pose's RMS error is not above the margin: the grid is then too
coarse to prove anything exact about so close a fit (a larger grid_size
shrinks the margin).)");
    exact.def_readonly("mean_squared_error", &Exact::meanSquaredError)
        .def_readonly("rms_error", &Exact::rmsError)
        .def_readonly("lower_bound", &Exact::lowerBound)
        .def_readonly("gap", &Exact::gap)
        .def_readonly("margin", &Exact::margin);
    // The same names as the properties just defined, again matched only by their text.
    addFieldMethods(exact, {"mean_squared_error", "rms_error", "lower_bound", "gap", "margin"}, true);

    using RunnerUp = AlignResult::RunnerUp;
    // The first four values are read straight from the struct, while `transform` goes through
    // matrixArray to become a 4 x 4 array each time it is read.
    py::class_<RunnerUp>(module, "RunnerUp", R"(The best pose an alignment's separation found beyond its angle, in the
caller's units: ``rotation_angle_deg`` from the answer's rotation,
``translation_distance`` between where the two put the data's centroid,
its error per counted point (squared units; ``rms_error`` in units), and
its ``transform`` (model ~ transform @ [data, 1]).)")
        .def_readonly("rotation_angle_deg", &RunnerUp::rotationAngleDegrees)
        .def_readonly("translation_distance", &RunnerUp::translationDistance)
        .def_readonly("mean_squared_error", &RunnerUp::meanSquaredError)
        .def_readonly("rms_error", &RunnerUp::rmsError)
        .def_property_readonly("transform", [](const RunnerUp& r) { return matrixArray<4, 4>(r.transform); })
        .def("__repr__", [](const py::object& self) {
            // The printed form takes the Python object rather than the C++ one because it needs
            // both: the numbers from the struct, and the matrix as the array that the `transform`
            // property gives.
            const RunnerUp& r = self.cast<const RunnerUp&>();
            // In the matrix format the blank after the colon keeps a place for the sign, so
            // positive and negative entries line up: 0.5 prints as " 0.5" and -0.5 as "-0.5". The
            // `.4g` of the angle keeps four significant digits, so 179.618 prints as 179.6.
            return py::str(
                       "RunnerUp(rotation_angle_deg={:.4g}, translation_distance={:.6g}, rms_error={:.6g},\n"
                       " transform=\n{})")
                .format(r.rotationAngleDegrees, r.translationDistance, r.rmsError,
                        matrixRows(self.attr("transform"), "{: .7g}"));
        });

    using Separation = AlignResult::Separation;
    // `ratio`, `exact_lower_bound` and `runner_up` can be missing and then read as None, through
    // the conversions of pybind11/stl.h. `end` is an enumeration in C++ and is handed out as its
    // text, so Python code compares it with a string.
    py::class_<Separation>(module, "AlignSeparation",
                           R"(An alignment's separation, as cloudreg-align's JSON gives it: no pose
whose rotation differs from the answer's by more than ``angle_deg``, with
any translation searched, has an error per counted point below
``lower_bound`` (squared units; ``rms_lower_bound`` its square root, in
units). ``ratio`` is ``lower_bound`` over the answer's error (None when
that is 0); ``goal`` what the bound had to reach (see ``Separation``).
``proven``: it reached the goal. ``ambiguous``: another pose beyond the
angle fits nearly as well (within 10% and a little more), or none could
be shown to fit worse, so the answer may not be the one meant. ``end``
is "goal reached", "ambiguous", "cube budget spent" or "stopped early".
``answers_replaced`` counts the better answers found beyond the angle,
the last of which the alignment returns. ``runner_up`` is the best pose
found beyond the angle, or None; ``exact_lower_bound`` the bound for the
exact distances with ``strict``, None without.)")
        .def_readonly("angle_deg", &Separation::angleDegrees)
        .def_readonly("lower_bound", &Separation::lowerBound)
        .def_readonly("rms_lower_bound", &Separation::rmsLowerBound)
        .def_readonly("ratio", &Separation::ratio)
        .def_readonly("goal", &Separation::goal)
        .def_readonly("proven", &Separation::proven)
        .def_readonly("ambiguous", &Separation::ambiguous)
        .def_property_readonly("end", [](const Separation& s) { return align::separationEndText(s.end); })
        .def_readonly("answers_replaced", &Separation::answersReplaced)
        .def_readonly("exact_lower_bound", &Separation::exactLowerBound)
        .def_readonly("runner_up", &Separation::runnerUp)
        .def("__repr__", [](const Separation& s) {
            // Formatted ahead of the main string because a number format such as `{:.4g}` raises
            // an error for None. A ratio of 0.98765 becomes "0.9877", a missing one the word None.
            const std::string ratio = s.ratio ? text(py::str("{:.4g}").format(*s.ratio)) : "None";
            // A one-line summary instead of the runner-up's own printed form, whose matrix would
            // spread over several lines in the middle of this one.
            const std::string runnerUp = s.runnerUp
                                             ? text(py::str("(rms_error {:.6g} at {:.4g} degrees)")
                                                        .format(s.runnerUp->rmsError, s.runnerUp->rotationAngleDegrees))
                                             : "None";
            // `{!r}` puts quotes around the end's text, while the ratio and the runner-up go in
            // with a plain `{}` because they are finished text by now.
            return py::str(
                       "AlignSeparation(end={!r}, proven={}, ambiguous={}, angle_deg={:.4g}, "
                       "rms_lower_bound={:.6g}, ratio={}, answers_replaced={}, runner_up={})")
                .format(align::separationEndText(s.end), s.proven, s.ambiguous, s.angleDegrees, s.rmsLowerBound, ratio,
                        s.answersReplaced, runnerUp);
        });

    // The values describe the refinement even when it was refused, so a reader has to look at
    // `accepted` before taking them for those of the returned pose.
    py::class_<RefinementResult>(module, "AlignRefinement", R"(The refinement of the proven pose on every point (up to
``points`` data points, the whole model), as cloudreg-align's JSON gives
it: a trimmed point-to-plane ICP, taken (``accepted``) when its rotation
stays within the separation angle of the proven pose and its error over
the searched sample is at most the tolerance above the proven pose's;
otherwise ``refusal`` says why and ``transform`` is the proven pose.
``rms_error`` is over the data points that count (the trim's share of
them left out), to the nearest model point, in the model's units;
``fitness`` the fraction of the points used within ``fitness_distance``
of a model point (2% of the model's radius, or 3 times its median point
spacing where that is larger) and
``inlier_rms_error`` the RMS distance of those, as other libraries'
fitness and inlier RMSE; ``moved_deg`` and ``moved_distance`` how far it
moved the pose (the distance at the data's centroid).)")
        .def_readonly("accepted", &RefinementResult::accepted)
        .def_property_readonly("refusal",
                               [](const RefinementResult& r) {
                                   // Both branches are wrapped as py::object because a conditional
                                   // needs one common type, and None and a string have different
                                   // ones. An accepted refinement gives None whatever text
                                   // `refusal` holds.
                                   return r.accepted ? py::object(py::none()) : py::object(py::str(r.refusal));
                               })
        .def_property_readonly("transform", [](const RefinementResult& r) { return matrixArray<4, 4>(r.transform); })
        .def_readonly("rms_error", &RefinementResult::rmsError)
        .def_readonly("fitness", &RefinementResult::fitness)
        .def_readonly("fitness_distance", &RefinementResult::fitnessDistance)
        .def_readonly("inlier_rms_error", &RefinementResult::inlierRms)
        .def_readonly("points", &RefinementResult::points)
        .def_readonly("iterations", &RefinementResult::iterations)
        .def_readonly("converged", &RefinementResult::converged)
        .def_readonly("moved_deg", &RefinementResult::movedDegrees)
        .def_readonly("moved_distance", &RefinementResult::movedDistance)
        .def_readonly("seconds", &RefinementResult::seconds)
        .def("__repr__", [](const RefinementResult& r) {
            // The fragment brings its own leading comma and follows `accepted` directly, so the
            // line reads "accepted=True, rms_error=..." when taken and "accepted=False,
            // refusal='...', rms_error=..." when not.
            const std::string refusal = r.accepted ? "" : text(py::str(", refusal={!r}").format(r.refusal));
            return py::str(
                       "AlignRefinement(accepted={}{}, rms_error={:.6g}, fitness={:.4g}, points={}, "
                       "iterations={}, moved_deg={:.4g}, moved_distance={:.6g})")
                .format(r.accepted, refusal, r.rmsError, r.fitness, r.points, r.iterations, r.movedDegrees,
                        r.movedDistance);
        });

    // The return type is spelled out as a reference; a deduced one would copy the whole result,
    // and the `engine` property would then hand out a reference into a temporary.
    const auto result = [](const Alignment& a) -> const AlignResult& { return a.result; };
    // Python's AlignResult is the C++ Alignment, which wraps align::AlignResult together with what
    // the run used. Attributes of the wrapper itself can use def_readonly; those of the inner
    // result need a small function that reaches through `a.result`. `engine` is returned by
    // reference with reference_internal, which keeps the alignment alive for as long as Python
    // holds the engine's result, so nothing is copied and nothing dangles.
    py::class_<Alignment>(module, "AlignResult", R"(An alignment in the caller's units: model ~ transform @ [data, 1].

``transform`` is the answer to use: the refined pose when the
refinement ran and was taken, else the proven one, which is
``proven_transform`` either way (the pose the proof, the errors and the
separation below are about); ``refinement`` says what the refinement
did, None with ``refine=False``. With a ``data_scale`` F both map the
data's own coordinates, their upper 3 x 3 being F times the rotation.

``mean_squared_error`` and ``lower_bound`` are per counted point, in
squared units; ``rms_error`` is the square root of the former, ``gap``
their difference. ``engine`` is the registration in the engine's
normalised units. Seconds are wall seconds. ``error_below_tolerance``:
the pose's error is itself within the tolerance of 0, so the search could
stop without ruling anything out and another pose as good (a flipped one
of a nearly symmetric shape) may be the optimum; a smaller tolerance
settles it. ``search`` says which search changes ran and what the proof
covers; ``exact`` is the proof for the exact distances with ``strict``,
None without; ``separation`` how far the answer stands apart from every
pose turned more than the separation's angle from it, None when the
separation did not run. ``grid_cache`` is the grid cache file the run
used (the one ``grid_cache="auto"`` chose), None without one;
``grid_loaded`` says whether the grid was read from it rather than built.)")
        .def_property_readonly("transform", [](const Alignment& a) { return matrixArray<4, 4>(a.result.answer()); })
        .def_property_readonly("proven_transform",
                               [](const Alignment& a) { return matrixArray<4, 4>(a.result.transform); })
        .def_property_readonly("mean_squared_error", [](const Alignment& a) { return a.result.meanSquaredError; })
        .def_property_readonly("rms_error", [](const Alignment& a) { return a.result.rmsError; })
        .def_property_readonly("lower_bound", [](const Alignment& a) { return a.result.lowerBound; })
        .def_property_readonly("gap", [](const Alignment& a) { return a.result.gap; })
        .def_readonly("tolerance", &Alignment::tolerance)
        .def_readonly("translation_range", &Alignment::translationRange)
        .def_readonly("model_points_used", &Alignment::modelPointsUsed)
        .def_readonly("data_points_used", &Alignment::dataPointsUsed)
        .def_property_readonly("model_seconds", [](const Alignment& a) { return a.result.modelSeconds; })
        .def_property_readonly("search_seconds", [](const Alignment& a) { return a.result.searchSeconds; })
        .def_property_readonly(
            "engine", [result](const Alignment& a) -> const RegistrationResult& { return result(a).engine; },
            py::return_value_policy::reference_internal)
        .def_readonly("search", &Alignment::search)
        .def_property_readonly("warnings", [](const Alignment& a) { return a.result.warnings; })
        .def_property_readonly("error_below_tolerance", [](const Alignment& a) { return a.result.errorBelowTolerance; })
        .def_property_readonly("exact", [](const Alignment& a) { return a.result.exact; })
        .def_property_readonly("separation", [](const Alignment& a) { return a.result.separation; })
        .def_property_readonly("refinement", [](const Alignment& a) { return a.result.refinement; })
        .def_property_readonly("grid_cache",
                               [](const Alignment& a) {
                                   // No file name means that the run used no cache, which Python
                                   // sees as None rather than as an empty string. Both branches
                                   // are py::object so that they share a type.
                                   return a.result.gridCacheFile.empty() ? py::object(py::none())
                                                                         : py::object(py::str(a.result.gridCacheFile));
                               })
        .def_property_readonly("grid_loaded", [](const Alignment& a) { return a.result.gridLoaded; })
        .def_property_readonly("stopped_by",
                               [](const py::object& self) -> py::object {
                                   // Goes through the Python `engine` object, so the value is the
                                   // same as `engine.stopped_by` and its conversion is defined in
                                   // one place.
                                   return self.attr("engine").attr("stopped_by");
                               })
        .def_property_readonly("proof_covers", [](const Alignment& a) { return a.search.proofCovers; })
        .def_property_readonly("rotation",
                               [](const py::object& self) -> py::object {
                                   // The upper left 3 x 3 block of `transform`, so it belongs to
                                   // the refined pose when that was taken. With a data scale of 2
                                   // its columns have length 2, not 1, as the scale is part of the
                                   // matrix.
                                   return self.attr(
                                       "transform")[py::make_tuple(py::slice(0, 3, 1), py::slice(0, 3, 1))];
                               })
        .def_property_readonly("translation",
                               [](const py::object& self) -> py::object {
                                   // A plain index for the column, unlike a slice, drops that
                                   // dimension: the result has shape (3,) and not (3, 1). It is
                                   // taken from the same matrix as `rotation`, so the two belong
                                   // together.
                                   return self.attr("transform")[py::make_tuple(py::slice(0, 3, 1), 3)];
                               })
        .def("__repr__", [](const py::object& self) {
            // A reference into the object that `self` holds, valid throughout this function
            // because `self` keeps it alive.
            const Alignment& a = self.cast<const Alignment&>();
            const AlignResult& r = a.result;
            // Optional parts are collected as text that starts with a line break and ends with a
            // comma; a part that did not run adds nothing and leaves no gap in the printed form.
            std::string more;
            // `{!r}` on the Python attribute calls the nested object's own `__repr__`, so the
            // separation and the refinement look the same here as when printed alone.
            if (r.separation) more += text(py::str("\n separation={!r},").format(self.attr("separation")));
            if (r.refinement) more += text(py::str("\n refinement={!r},").format(self.attr("refinement")));
            // Guarded by the optional, which must not be read when it is empty. The exact proof is
            // written out field by field, to stand under a label of its own on one line.
            const std::string exactText =
                r.exact ? text(py::str("\n exact: rms_error={:.6g}, lower_bound={:.6g}, gap={:.6g}, margin={:.6g},")
                                   .format(r.exact->rmsError, r.exact->lowerBound, r.exact->gap, r.exact->margin))
                        : "";
            // The caveats first: a reader of the repr sees what puts the answer in doubt.
            std::string warnings;
            // One line for each warning, in the order of the list: those from before the search,
            // those of the search, then a refused refinement.
            for (const std::string& warning : r.warnings) warnings += "\n warning: " + warning;
            // The three adjoining `{}` after the seconds take the warnings, the exact proof and
            // the optional parts, in that order; each may be empty. The arguments are matched by
            // position, so a new field has to be placed alike in the text and in the list. The
            // seconds are those of the model and the search together, without the refinement's,
            // which are in `refinement.seconds`. The errors and bounds are those of the proven
            // pose, while the matrix at the end is `transform`, the pose to use.
            return py::str(
                       "AlignResult(stopped_by={!r}, rms_error={:.6g}, lower_bound={:.6g}, gap={:.6g}, "
                       "tolerance={:.6g}, error_below_tolerance={}, seconds={:.3g},{}{}{}\n proof_covers={!r},\n"
                       " transform=\n{})")
                .format(self.attr("stopped_by"), r.rmsError, r.lowerBound, r.gap, a.tolerance, r.errorBelowTolerance,
                        r.modelSeconds + r.searchSeconds, warnings, exactText, more, a.search.proofCovers,
                        matrixRows(self.attr("transform"), "{: .7g}"));
        });
}

}  // namespace cloudreg::python
