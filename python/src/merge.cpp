// The scan-set merge for the Python module: its first and last stages
// (merge/Merge.h), the middle one being cloudreg.batch's pairs, and the
// outputs the program writes, so that cloudreg.merge_scans writes the
// program's files, not copies of them.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "merge/Merge.h"
#include "merge/MergeOutputs.h"
#include "scanio/ScanFile.h"

namespace py = pybind11;
using namespace cloudreg::merge;

namespace {

using Cloud = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The views as (N, 3) arrays of finite numbers, each kept alive by `kept`.
std::vector<ViewPoints> viewsOf(const std::vector<Cloud>& clouds) {
    // The views point into the arrays' own memory, so `clouds` must outlive them; the bindings
    // below hold it for the whole call.
    std::vector<ViewPoints> views;
    for (size_t v = 0; v < clouds.size(); ++v) {
        const Cloud& cloud = clouds[v];
        // The number of dimensions is tested first because shape(1) itself throws on a
        // one-dimensional array. An array of shape (0, 3) fails the last test.
        if (cloud.ndim() != 2 || cloud.shape(1) != 3 || cloud.shape(0) == 0) {
            throw py::value_error("clouds[" + std::to_string(v) + "]: must be an (N, 3) array with N >= 1");
        }
        // The Cloud type forces contiguous row-major doubles, converting other input into a copy,
        // so a single index covers every coordinate: with N = 2 the loop checks p[0] to p[5],
        // where p[4] is the second point's y.
        const double* p = cloud.data();
        for (py::ssize_t i = 0; i < 3 * cloud.shape(0); ++i) {
            if (!std::isfinite(p[i]))
                throw py::value_error("clouds[" + std::to_string(v) + "]: a coordinate is not finite");
        }
        views.push_back({p, static_cast<size_t>(cloud.shape(0))});
    }
    return views;
}

using EdgeTuple = std::tuple<int, int, int, std::string, std::string>;  // from, to, status, message, report

}  // namespace

// Python calls these in stages: read the views, choose candidate pairs, align those pairs, then
// pass the outcomes to merge_place. Views are named by integer indices in between, so the clouds
// must keep the same order in both merge calls.
void addMergeBindings(py::module_& module) {
    module.def(
        "merge_read_view",
        [](const std::string& file, uint64_t seed) {
            cloudreg::scanio::ScanReadOptions reading;
            reading.seed = seed;
            // The lambda is called on the spot so that `scan` can be initialised from inside a try
            // and still be used after it.
            cloudreg::scanio::Scan scan = [&] {
                try {
                    return cloudreg::scanio::readScan(file, reading);
                } catch (const cloudreg::scanio::ScanFileError& error) {
                    throw py::value_error(error.what());
                }
            }();
            // The points are copied into an array Python owns, because `scan` is destroyed on
            // return. An empty scan would give shape (0, 3), which viewsOf refuses later.
            Cloud out({static_cast<py::ssize_t>(scan.count()), py::ssize_t{3}});
            std::copy(scan.xyz(), scan.xyz() + 3 * scan.count(), out.mutable_data());
            return out;
        },
        py::arg("file"), py::arg("seed") = 1);
    module.def(
        "merge_candidates",
        [](const std::vector<Cloud>& clouds, size_t allPairsUpTo, int neighbours, uint64_t seed) {
            CandidateOptions options;
            options.allPairsUpTo = allPairsUpTo;
            options.neighbours = neighbours;
            options.seed = seed;
            // Checked while the lock is still held, before the long work starts.
            const std::vector<ViewPoints> views = viewsOf(clouds);
            std::vector<CandidatePair> found;
            try {
                // Seconds of coarse alignments for a large set: other Python threads run meanwhile.
                const py::gil_scoped_release unlocked;
                // The guard lives inside the try block, so unwinding has taken the lock back by
                // the time the handler below runs; merge_place is arranged differently.
                found = candidatePairs(views, options);
            } catch (const std::invalid_argument& error) {
                throw py::value_error(error.what());
            }
            // Each tuple starts with from and to, as the outcomes given to merge_place do.
            std::vector<std::tuple<int, int, double>> pairs;
            for (const CandidatePair& p : found) pairs.emplace_back(p.from, p.to, p.overlap);
            return pairs;
        },
        py::arg("clouds"), py::arg("all_pairs_up_to"), py::arg("neighbours"), py::arg("seed"));
    // This and the time limit let the pairs run from Python use the merge's own values.
    module.def("merge_pair_arguments", &mergePairArguments, py::arg("separation_cubes"));
    module.attr("MERGE_PAIR_TIME_LIMIT") = kMergePairTimeLimit;
    // Places the views from the pairs' outcomes and gives poses.json's text;
    // with `out` it writes every output there as the program does.
    module.def(
        "merge_place",
        [](const std::vector<Cloud>& clouds, const std::vector<EdgeTuple>& outcomes, double fitnessFloor, uint64_t seed,
           const std::vector<std::string>& files, const std::string& out, std::optional<double> voxel, bool picture,
           const std::string& settingsJson, double seconds, int threads) {
            const std::vector<ViewPoints> views = viewsOf(clouds);
            std::vector<MergeEdge> edges;
            // Reports are parsed before the lock is released. A failure names its edge, for
            // example "edge 0-2: ..." for views 0 and 2, and ends the call before any view is
            // placed.
            for (const auto& [from, to, status, message, report] : outcomes) {
                try {
                    edges.push_back(edgeFromReport(from, to, status, message, report));
                } catch (const std::runtime_error& error) {
                    throw py::value_error("edge " + std::to_string(from) + "-" + std::to_string(to) + ": " +
                                          error.what());
                }
            }
            PlacementOptions options;
            options.fitnessFloor = fitnessFloor;
            options.seed = seed;
            options.threads = threads;  // 0: every processor
            // Declared outside the block because it is returned, and turned into a Python string,
            // once the lock is held again.
            std::string poses;
            {
                // Covers the placement, the poses text and the writing of the outputs, so other
                // Python threads run through all three.
                const py::gil_scoped_release unlocked;
                // Declared before the try because the text and the outputs below need it.
                MergeResult result;
                try {
                    result = placeViews(views, edges, options);
                } catch (const std::invalid_argument& error) {
                    // This handler runs with the lock still released, so it takes it before
                    // raising the Python error. On the way out `locked` is undone first, then
                    // `unlocked` restores the lock for pybind11.
                    const py::gil_scoped_acquire locked;
                    throw py::value_error(error.what());
                }
                poses = posesJson(files, views, result, settingsJson, seconds);
                // An empty `out` writes nothing, and the caller just gets the text. If writing
                // throws, the text is not returned either.
                if (!out.empty()) {
                    MergeOutputSettings settings;
                    settings.voxel = voxel;
                    settings.picture = picture;
                    // The same settings text and seconds that posesJson was given, so the outputs
                    // and the returned text start from equal values.
                    settings.settingsJson = settingsJson;
                    settings.seconds = seconds;
                    writeMergeOutputs(out, files, views, result, settings);
                }
            }
            return poses;
        },
        py::arg("clouds"), py::arg("outcomes"), py::arg("fitness_floor"), py::arg("seed"), py::arg("files"),
        py::arg("out"), py::arg("voxel"), py::arg("picture"), py::arg("settings_json"), py::arg("seconds"),
        py::arg("threads"));
}
