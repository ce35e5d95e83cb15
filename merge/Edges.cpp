/*
 * Turns aligned pairs of views into edges and judges which of them can be trusted. Worker threads
 * in alignCandidates take pairs from a shared counter, run each through the batch's runner and
 * hand its outcome to edgeFromReport, which parses the JSON report into a MergeEdge. Each worker
 * writes only the edge of the pair it took, so the results need no lock and keep the candidates'
 * order; the mutex serialises the progress callback alone. A pair that throws becomes a failed
 * edge and the others go on. trustReason then reads a finished edge and changes nothing.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>

#include "app/align/AlignArguments.h"
#include "app/align/Batch.h"
#include "merge/Formatted.h"
#include "merge/JsonRead.h"
#include "merge/Merge.h"

namespace cloudreg::merge {

namespace {

// Empty unless `rows` is an array of four rows of four numbers. A row that is not an array has no
// items, so the length test refuses it too.
std::optional<Matrix4> matrixOf(const JsonValue& rows) {
    if (rows.kind() != JsonValue::Kind::Array || rows.items().size() != 4) return std::nullopt;
    Matrix4 m{};
    for (size_t r = 0; r < 4; ++r) {
        const auto& row = rows.items()[r].items();
        if (row.size() != 4) return std::nullopt;
        for (size_t c = 0; c < 4; ++c) {
            const std::optional<double> v = row[c].number();
            if (!v) return std::nullopt;
            m[r][c] = *v;
        }
    }
    return m;
}

}  // namespace

// An empty report returns early with no transform, which trustReason reads as a failure. Any other
// report must parse and hold a transform, or this throws.
MergeEdge edgeFromReport(int from, int to, int status, const std::string& message, const std::string& reportJson) {
    MergeEdge edge;
    edge.from = from;
    edge.to = to;
    edge.status = status;
    edge.message = message;
    edge.report = reportJson;
    if (reportJson.empty()) return edge;
    const JsonValue report = JsonValue::parse(reportJson);
    // Refers into `report`, which must outlive it. A missing member reads as Null at any depth, so
    // these lookups need no tests for presence.
    const JsonValue& refinement = report["refinement"];
    edge.refinementAccepted = refinement["accepted"].boolean().value_or(false);
    // The answer the program hands out: the refined pose when it was taken.
    edge.transform = matrixOf(edge.refinementAccepted ? refinement["transform"] : report["transform"]);
    if (!edge.transform) throw std::runtime_error("the pair's report has no transform");
    edge.rmsError = report["rms_error"].number();
    edge.fitness = refinement["fitness"].number().value_or(0.0);
    edge.inlierRms = refinement["inlier_rms_error"].number();
    const JsonValue& separation = report["separation"];
    edge.separationRatio = separation["ratio"].number();
    edge.proven = separation["proven"].boolean().value_or(false);
    edge.ambiguous = separation["ambiguous"].boolean().value_or(false);
    // A Null separation means the report has none, so there is no end to quote.
    if (edge.proven || edge.ambiguous || separation.kind() == JsonValue::Kind::Null) return edge;
    // Why it was not proven, for the edge's reason.
    if (edge.message.empty()) edge.message = separation["end"].text();
    return edge;
}

MergeEdge edgeFromOutcome(int from, int to, const alignapp::PairOutcome& outcome) {
    return edgeFromReport(from, to, outcome.status, outcome.message, outcome.report);
}

// The order of the tests decides which reason is given when several apply. A missing transform
// comes first, whatever the status, so the later tests see only edges with a pose.
std::string trustReason(const MergeEdge& edge, double fitnessFloor) {
    if (edge.status == 1 || !edge.transform) return "failed: " + (edge.message.empty() ? "no pose" : edge.message);
    if (edge.status == 3) return "stopped early" + (edge.message.empty() ? "" : " (" + edge.message + ")");
    if (edge.ambiguous) {
        return edge.separationRatio ? "ambiguous: another pose fits within " +
                                          formatted("%.3g", *edge.separationRatio) + " times its error"
                                    : "ambiguous";
    }
    if (!edge.proven) return "separation not proven" + (edge.message.empty() ? "" : " (" + edge.message + ")");
    if (!edge.refinementAccepted) return "refinement refused";
    // Written as a negated >= so that a NaN fitness is refused; `fitness < floor` would let it
    // through.
    if (!(edge.fitness >= fitnessFloor)) {
        return "fitness " + formatted("%.2f", edge.fitness) + " below " + formatted("%.2g", fitnessFloor);
    }
    return "";
}

std::vector<std::string> mergePairArguments(int64_t separationCubes) {
    // No time allowance for the proof: its budget is counted, not timed.
    return {"--points",           std::to_string(kMergePairPoints),
            "--separation-cubes", std::to_string(separationCubes),
            "--separation-time",  "1e9"};
}

std::vector<MergeEdge> alignCandidates(const std::vector<std::string>& files,
                                       const std::vector<CandidatePair>& candidates,
                                       const std::vector<std::string>& arguments, alignapp::PairRunner& runner,
                                       int jobs, int threads, std::optional<double> searchSeconds,
                                       const std::function<void(const MergeEdge&, double seconds)>& progress,
                                       const std::function<bool()>& keepGoing) {
    // Sized once and never grown, so the references the workers hold into it stay valid.
    std::vector<MergeEdge> edges(candidates.size());
    std::atomic<size_t> next{0};
    std::mutex heard;
    // The pairs that overlap least start first: a pair of views that do not
    // overlap runs to its time limit, and should not be left for the end.
    std::vector<size_t> order(candidates.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // Stable, so that pairs of equal overlap start in the candidates' order, as when every pair is
    // taken unmeasured at 0.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return candidates[a].overlap < candidates[b].overlap; });
    const auto work = [&] {
        while (true) {
            // fetch_add gives each position to one worker, so no pair runs twice.
            const size_t started = next.fetch_add(1);
            if (started >= candidates.size()) return;
            const size_t k = order[started];
            const CandidatePair& pair = candidates[k];
            MergeEdge& edge = edges[k];
            // Asked outside the lock, so several workers may call keepGoing at once. Once it
            // answers false the loop still goes on through the remaining pairs, to leave each one
            // marked rather than a default edge; progress does not hear of these.
            if (keepGoing && !keepGoing()) {
                edge.from = pair.from;
                edge.to = pair.to;
                edge.status = 3;
                edge.message = "not run";
                continue;
            }
            const std::string name = std::to_string(pair.from) + "-" + std::to_string(pair.to);
            alignapp::BatchPair batchPair;
            batchPair.name = name;
            // `to` is the model and `from` the data, as MergeEdge's transform expects; swapped,
            // the pose would be the inverse one.
            batchPair.model = files[static_cast<size_t>(pair.to)];
            batchPair.data = files[static_cast<size_t>(pair.from)];
            // Outside the try, so that its seconds still reach progress when the run ended but its
            // report could not be read.
            alignapp::PairOutcome outcome;
            try {
                alignapp::AlignCommand command = alignapp::pairCommand(arguments, batchPair);
                // Set after pairCommand, so it replaces any limit the arguments gave.
                command.searchTimeLimit = searchSeconds;
                outcome = runner.run(name, std::move(command), threads);
                edge = edgeFromOutcome(pair.from, pair.to, outcome);
            } catch (const std::exception& error) {
                // A fresh edge has status 1, so trustReason reports it as failed with the error's
                // text.
                edge = MergeEdge{};
                edge.from = pair.from;
                edge.to = pair.to;
                edge.message = error.what();
            }
            if (progress) {
                const std::lock_guard<std::mutex> lock(heard);
                progress(edge, outcome.seconds);
            }
        }
    };
    std::vector<std::thread> pool;
    // No more workers than pairs, and at least one: 8 jobs for 3 pairs give 3 workers, two in the
    // pool and the calling thread. With no candidates the one worker returns at once.
    const int count = std::max(1, std::min(jobs, static_cast<int>(candidates.size())));
    for (int t = 1; t < count; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    return edges;
}

}  // namespace cloudreg::merge
