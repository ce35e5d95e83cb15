// The batch of cloudreg-align for the Python module: a pair run from its
// files as the program runs it (the same report, the same transform text),
// the CSV's parser and the summary's lines, so that cloudreg.batch writes
// the program's files, not copies of them.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/align/Batch.h"
#include "app/align/BatchCsv.h"
#include "report/Page.h"

namespace py = pybind11;
using namespace cloudreg::alignapp;

namespace {

// Optional numbers that are unset become None. outcomeOf reads these same keys back, except report
// and transform, so a key renamed here must be renamed there too.
py::dict outcomeDict(const PairOutcome& o) {
    py::dict out;
    out["name"] = o.name;
    out["status"] = o.status;
    out["message"] = o.message;
    // Both arms are wrapped in py::object because the conditional operator needs one common type,
    // and float_ and none are different ones.
    out["rms_error"] = o.rmsError ? py::object(py::float_(*o.rmsError)) : py::object(py::none());
    out["separation_ratio"] = o.separationRatio ? py::object(py::float_(*o.separationRatio)) : py::object(py::none());
    out["ambiguous"] = o.ambiguous;
    out["seconds"] = o.seconds;
    out["report"] = o.report;
    out["transform"] = o.transform;
    return out;
}

// The way back from outcomeDict, for outcomes that Python hands in. A missing key raises KeyError.
// The report and transform texts are not read, so a dict without them will do.
PairOutcome outcomeOf(const py::dict& d) {
    PairOutcome o;
    o.name = d["name"].cast<std::string>();
    o.status = d["status"].cast<int>();
    o.message = d["message"].cast<std::string>();
    if (!d["rms_error"].is_none()) o.rmsError = d["rms_error"].cast<double>();
    if (!d["separation_ratio"].is_none()) o.separationRatio = d["separation_ratio"].cast<double>();
    o.ambiguous = d["ambiguous"].cast<bool>();
    o.seconds = d["seconds"].cast<double>();
    return o;
}

using Options = std::vector<std::pair<std::string, std::string>>;

// The order matches the first four arguments of PairRunner.run, so a tuple from read_batch_csv can
// be unpacked into that call.
py::tuple pairTuple(const BatchPair& pair) { return py::make_tuple(pair.name, pair.model, pair.data, pair.options); }

// The pair's command, or a ValueError naming the pair.
AlignCommand commandOf(const BatchPair& pair) {
    // Option names are checked before pairCommand sees them, and inside the try, so that a refused
    // name goes through the same rewording as pairCommand's own errors.
    try {
        for (const auto& option : pair.options) {
            if (!isBatchOptionColumn(option.first)) {
                throw UsageError("unknown option '" + option.first + "'");
            }
        }
        // The first argument stays empty: the command is built from the pair's own fields.
        return pairCommand({}, pair);
    } catch (const std::exception& error) {
        // The program's prefix gives way to the pair's name: for pair "a", "cloudreg-align: bad
        // value" becomes "a: bad value". compare stops at the end of a message shorter than the
        // prefix, so that one is kept whole.
        std::string message = error.what();
        const std::string prefix = "cloudreg-align: ";
        if (message.compare(0, prefix.size(), prefix) == 0) message.erase(0, prefix.size());
        throw py::value_error(pair.name + ": " + message);
    }
}

// Shared by run, check_pair and batch_summary_json; a field of BatchPair not set here keeps its
// default.
BatchPair pairOf(const std::string& name, const std::string& model, const std::string& data, const Options& options) {
    BatchPair pair;
    pair.name = name;
    pair.model = model;
    pair.data = data;
    pair.options = options;
    return pair;
}

}  // namespace

// Called from the module's initialisation when CLOUDREG_WITH_OPEN3D is defined; in other builds
// these names do not exist in the module.
void addBatchBindings(py::module_& module) {
    py::class_<PairRunner>(module, "PairRunner")
        .def(py::init([](const std::string& gridCache, int buildThreads, const std::string& out,
                         const std::string& moved, bool picture, bool report) {
                 // unique_ptr is the holder py::class_ uses by default, so Python takes over this
                 // very object and PairRunner need not be copied or moved.
                 return std::make_unique<PairRunner>(gridCache, buildThreads, out, moved, picture, report);
             }),
             py::arg("grid_cache"), py::arg("build_threads"), py::arg("out"), py::arg("moved"), py::arg("picture"),
             py::arg("report") = false)
        // The pair's options as the CSV's columns: (name, value), value text.
        // A refused option is a ValueError before any work.
        .def(
            "run",
            [](PairRunner& runner, const std::string& name, const std::string& model, const std::string& data,
               const Options& options, int threads) {
                const AlignCommand command = commandOf(pairOf(name, model, data, options));
                // Declared outside the block so that it outlives the released lock: outcomeDict
                // creates Python objects and must run with the lock held again.
                PairOutcome outcome;
                {
                    // The arguments were already converted to C++ values, so the run touches no
                    // Python object through them. If it throws, the guard's destructor takes the
                    // lock back before pybind11 translates the exception.
                    const py::gil_scoped_release unlocked;
                    outcome = runner.run(name, command, threads);
                }
                return outcomeDict(outcome);
            },
            py::arg("name"), py::arg("model"), py::arg("data"), py::arg("options"), py::arg("threads"))
        .def("forget", &PairRunner::forget, py::arg("model"));

    module.def(
        "read_batch_csv",
        [](const std::string& file) {
            // The caller gets either the whole list or a ValueError, since an error drops the
            // pairs gathered so far.
            try {
                py::list pairs;
                for (const BatchPair& pair : readBatchCsv(file)) pairs.append(pairTuple(pair));
                return pairs;
            } catch (const BatchCsvError& error) {
                throw py::value_error(error.what());
            }
        },
        py::arg("file"));
    // Takes run's route through commandOf without running anything. "m" and "d" merely fill the
    // model and data fields; the command is dropped, so accepted options give None.
    module.def(
        "check_pair",
        [](const std::string& name, const Options& options) { commandOf(pairOf(name, "m", "d", options)); },
        py::arg("name"), py::arg("options"));
    // The very test commandOf applies to each option name.
    module.def("is_batch_option", &isBatchOptionColumn, py::arg("name"));
    module.def("is_batch_switch", &isBatchSwitchColumn, py::arg("name"));
    module.attr("BATCH_SUMMARY_HEADER") = kBatchSummaryHeader;
    // Accepts a dict as run returns it, or one built in Python with the same keys.
    module.def(
        "batch_summary_line", [](const py::dict& outcome) { return batchSummaryLine(outcomeOf(outcome)); },
        py::arg("outcome"));
    module.def(
        "batch_summary_json",
        [](const std::vector<std::tuple<std::string, std::string, std::string>>& pairs, const py::list& outcomes) {
            // The listed pairs keep the caller's order and carry no options.
            std::vector<BatchPair> listed;
            for (const auto& [name, model, data] : pairs) listed.push_back(pairOf(name, model, data, {}));
            std::map<std::string, PairOutcome> byName;
            for (const py::handle& outcome : outcomes) {
                const PairOutcome o = outcomeOf(outcome.cast<py::dict>());
                // Outcomes are matched to pairs by name, so they may come in a different order
                // from the pairs. If two share a name, the later one replaces the earlier.
                byName[o.name] = o;
            }
            return batchSummaryJson(listed, byName);
        },
        py::arg("pairs"), py::arg("outcomes"));
    // index.html, as the program's batch writes it.
    module.def("has_page_template", &cloudreg::report::hasPageTemplate);
    // Evaluated once, at import, whereas has_page_template asks anew at each call.
    module.attr("MISSING_PAGE_TEMPLATE") = cloudreg::report::missingTemplateText();
    module.def("batch_index_page", &batchIndexPage, py::arg("title"), py::arg("summary_json"), py::arg("with_reports"));
}
