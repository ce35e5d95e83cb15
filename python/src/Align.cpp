// align: two clouds in the caller's units through the alignment rules of
// cloudreg-align, its options given as an AlignOptions object.

#include <pybind11/stl.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "align/Aligner.h"
#include "app/align/AlignReport.h"
#include "python/src/AlignResults.h"
#include "python/src/Bindings.h"
#include "python/src/Observer.h"
#include "python/src/Points.h"
#include "python/src/ReportFile.h"
#include "python/src/Settings.h"

namespace cloudreg::python {

namespace {

using Clock = std::chrono::steady_clock;
using align::AlignOptions;

// The rules' options, and the wall seconds the separation's proof may take,
// which the observer keeps rather than the rules.
struct AlignCall {
    AlignOptions options;
    double separationSeconds = align::kDefaultSeparationSeconds;
};

// The counts are unsigned in the rules; a negative one is refused as they
// refuse 0.
size_t count(int64_t value, const char* key, const char* problem) {
    // The check comes before the cast, since -1 cast to size_t would turn into a huge count. The
    // exception carries the option's key and the value as given.
    if (value < 1) throw InvalidSetting(key, std::to_string(value), problem);
    return static_cast<size_t>(value);
}

constexpr const char* kTooFewModelPoints =
    "must be at least 16: fewer model points describe no surface the data could be fitted to";

// Exposes one AlignOptions member as a readable and writable property and records its name and
// kind in `fields`, so the two cannot drift apart. The setter stores the value without a range
// check; options that need one here are written out with def_property and their own fields.add.
template <typename Value>
void option(py::class_<AlignCall>& type, FieldList& fields, const char* name, Value AlignOptions::*member) {
    type.def_property(
        name, [member](const AlignCall& c) { return c.options.*member; },
        [member](AlignCall& c, const Value& value) { c.options.*member = value; });
    fields.add(name, Kind<Value>::name());
}

// Registers the options object that alignClouds takes. A property defined by hand needs a matching
// fields.add under the same name, and `fields.finish` comes after the last of them because it
// works from the collected list.
void addAlignOptions(py::module_& module) {
    py::class_<AlignCall> type(module, "AlignOptions", "align's options (align/Aligner.h), under their Python names");
    type.def(py::init<>());
    FieldList fields;
    // The setter takes a signed integer although the member is unsigned: a negative number then
    // reaches `count` and gets its message, where pybind11 would refuse it for an unsigned
    // parameter with a bare type error.
    type.def_property(
        "points", [](const AlignCall& c) { return c.options.dataPoints; },
        [](AlignCall& c, int64_t value) { c.options.dataPoints = count(value, "points", "must be at least 1"); });
    type.def_property(
        "model_points", [](const AlignCall& c) { return c.options.modelPoints; },
        [](AlignCall& c, std::optional<int64_t> value) {
            // None leaves the option empty, which is different from any number; a number is stored
            // only once `count` has passed it.
            c.options.modelPoints.reset();
            if (value) c.options.modelPoints = count(*value, "model-points", kTooFewModelPoints);
        });
    fields.add("points", "int64");
    fields.add("model_points", "optional int64");
    option(type, fields, "seed", &AlignOptions::seed);
    option(type, fields, "tolerance", &AlignOptions::tolerance);
    option(type, fields, "trim", &AlignOptions::trim);
    option(type, fields, "overlap", &AlignOptions::overlap);
    option(type, fields, "max_angle", &AlignOptions::maxAngleDegrees);
    option(type, fields, "translation_range", &AlignOptions::translationRange);
    option(type, fields, "grid_size", &AlignOptions::gridSize);
    option(type, fields, "threads", &AlignOptions::threads);
    option(type, fields, "honest_bounds", &AlignOptions::honestBounds);
    option(type, fields, "parent_bound", &AlignOptions::parentBound);
    option(type, fields, "lower_bound_first", &AlignOptions::lowerBoundFirst);
    option(type, fields, "multi_start", &AlignOptions::multiStartIcp);
    option(type, fields, "strict", &AlignOptions::strict);
    option(type, fields, "separation", &AlignOptions::separation);
    option(type, fields, "separation_angle", &AlignOptions::separationAngleDegrees);
    type.def_property(
        "separation_time", [](const AlignCall& c) { return c.separationSeconds; },
        [](AlignCall& c, double seconds) {
            // Written as a negated comparison so that NaN, for which every comparison is false, is
            // refused along with negative values. Exactly 0 is accepted.
            if (!(seconds >= 0.0)) {
                throw InvalidSetting("separation_time", std::to_string(seconds), "must be 0 seconds or more");
            }
            c.separationSeconds = seconds;
        });
    fields.add("separation_time", "float");
    option(type, fields, "separation_cubes", &AlignOptions::separationCubeBudget);
    option(type, fields, "refine", &AlignOptions::refine);
    type.def_property(
        "refine_points", [](const AlignCall& c) { return c.options.refinePoints; },
        [](AlignCall& c, int64_t value) {
            c.options.refinePoints = count(value, "refine-points", "must be at least 1");
        });
    fields.add("refine_points", "int64");
    option(type, fields, "data_scale", &AlignOptions::dataScale);
    fields.finish(type);

    // The search changes cloudreg-align makes unless told otherwise.
    SearchSettings search;
    // Only these four switches are set from the alignment's defaults; the rest of `search`,
    // `strict` among them, keeps what SearchSettings starts with.
    search.honestBounds = align::kDefaultHonestBounds;
    search.parentBound = align::kDefaultParentBound;
    search.lowerBoundFirst = align::kDefaultLowerBoundFirst;
    search.multiStartIcp = align::kDefaultMultiStartIcp;
    // The assignment converts a SearchChanges to a Python object at once, so that class must
    // already be registered: addAlignResults has to run before addAlign.
    module.attr("ALIGN_SEARCH_CHANGES") = searchChanges(search);
}

// Needs the GIL. Stack level 2 places the warning at the caller of the Python function that called
// into this module. When the user's filters turn warnings into errors, PyErr_WarnEx returns
// nonzero with the exception set, and throwing error_already_set passes it on and ends the call.
void warn(const std::vector<std::string>& warnings) {
    for (const std::string& warning : warnings) {
        if (PyErr_WarnEx(PyExc_UserWarning, warning.c_str(), 2) != 0) {
            throw py::error_already_set();
        }
    }
}

// Runs one alignment from arrays to result: convert the clouds, prepare the problem, warn, search
// and refine without the GIL, then gather the result and write the report if one was asked for.
// The steps that touch Python objects stay outside the block that releases the GIL.
Alignment alignClouds(const py::handle& modelObject, const py::handle& dataObject, const AlignCall& call,
                      const std::optional<std::string>& gridCache, const std::optional<std::string>& report,
                      const py::object& progress) {
    const Clock::time_point start = Clock::now();
    // Checked before the clouds are even converted, so that a long search is not spent before a
    // problem with the report's path comes up.
    if (report) checkReportFile(*report);
    const AlignOptions& options = call.options;
    const Xyz model = xyzPoints(modelObject, "model_xyz");
    const Xyz data = xyzPoints(dataObject, "data_xyz");
    const align::AlignProblem problem =
        align::prepareAlignment(model.data, model.count, data.data, data.count, options);
    // Said at once as a Python warning too: a search of clouds in different
    // units can take long and find nothing worth having.
    std::vector<std::string> before;
    if (problem.sizeMismatch) {
        before.push_back(align::sizeWarningText(*problem.sizeMismatch, "data_scale="));
    }
    before.insert(before.end(), problem.warnings.begin(), problem.warnings.end());
    warn(before);
    const double scale = problem.normalisation.model.scale;
    const int32_t inliers = problem.inlierCount;
    // The factor divides by the number of counted points and undoes the squared normalisation
    // scale, giving errors per point in the caller's squared units. With 100 counted points and a
    // scale of 0.5 it is 1 / (100 * 0.25) = 0.04.
    PythonObserver observer(progress, 1.0 / (static_cast<double>(inliers) * scale * scale));
    observer.limitSeparation(call.separationSeconds);
    Alignment out;
    align::AlignResult& result = out.result;
    double refineSeconds = 0.0;
    {
        // Declared before the GIL is released, so it is destroyed after the GIL has been taken
        // back. The block ends before raisePending and `warn`, which need the GIL.
        const InterruptStopsSearch interrupts(observer.stop());
        py::gil_scoped_release unlocked;
        result = align::runAlignment(problem, gridCache.value_or(std::string()), &observer);
        // A pending Ctrl-C or failed callback ends the call below; the
        // refinement is not worth waiting for then.
        const Clock::time_point refineStart = Clock::now();
        if (!observer.stop().load()) {
            align::refineAlignment(problem, model.data, model.count, data.data, data.count, result);
        }
        // Taken whether or not the refinement ran; when it was skipped this is close to zero.
        refineSeconds = std::chrono::duration<double>(Clock::now() - refineStart).count();
    }
    // Comes first after the search, so an interrupted call ends with its exception and returns no
    // partial result.
    observer.raisePending();
    // The grid cache's words, said as the program says them on standard
    // error; the run went on without the cache.
    warn(result.warnings);
    // Put in front only after the `warn` above, so the early warnings are listed in the result
    // without being raised a second time.
    result.warnings.insert(result.warnings.begin(), before.begin(), before.end());
    // A refused refinement is listed in the result's warnings but not raised as a Python warning.
    if (result.refinement && !result.refinement->accepted) {
        result.warnings.push_back("the refinement was not taken, the proven pose is returned: " +
                                  result.refinement->refusal);
    }
    out.tolerance = problem.tolerance;
    out.translationRange = problem.translationRange;
    out.modelPointsUsed = problem.model.size();
    out.dataPointsUsed = problem.data.size();
    out.search = searchChanges(problem.settings.search);
    if (report) {
        // The page of cloudreg-align --report, its run told as that program's --json tells it.
        alignapp::AlignCommand command;
        // The report names the clouds by the arguments they came in as, since arrays have no file
        // names.
        command.modelFile = "model_xyz";
        command.dataFile = "data_xyz";
        command.options = options;
        command.gridCacheFile = gridCache.value_or(std::string());
        command.separationSeconds = call.separationSeconds;
        // Measured before the report is put together, so the total covers converting, searching
        // and refining but not writing the page.
        const double total = std::chrono::duration<double>(Clock::now() - start).count();
        const alignapp::ReportTimes times{0.0, result.modelSeconds, result.searchSeconds, refineSeconds, total};
        const std::string runJson = alignapp::jsonReport(command, problem, result, alignapp::EarlyStop::None, times,
                                                         arrayKind(model.count), arrayKind(data.count));
        writeReportFile(*report,
                        {model.data, model.count, data.data, data.count, options.seed, runJson,
                         "cloudreg.align: data_xyz onto model_xyz"},
                        result);
    }
    return out;
}

}  // namespace

void addAlign(py::module_& module) {
    addAlignOptions(module);
    // None of the arguments has a default here, so a caller must pass all six. None for
    // `grid_cache` or `report` arrives as an empty optional.
    module.def("align", &alignClouds, py::arg("model_xyz"), py::arg("data_xyz"), py::arg("options"),
               py::arg("grid_cache"), py::arg("report"), py::arg("progress"));
}

}  // namespace cloudreg::python
