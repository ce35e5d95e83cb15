#pragma once

// cloudreg-align --batch PAIRS.csv --out DIR: every pair of the CSV
// (BatchCsv.h) in one process. Each model is read and its grid built once,
// kept while its pairs run; `jobs` pairs run at once, the threads shared
// among them, each pair's result the same as alone (the engine's results do
// not depend on the thread count). DIR/NAME holds each pair's outputs,
// DIR/summary.csv a line per pair as it ends (one write, so a reader never
// sees half a line) and DIR/summary.json the whole batch at its end.
// PairRunner is the same work for one pair at a time, for other front ends
// (the Python module's batch).

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/align/AlignArguments.h"
#include "app/align/BatchCsv.h"

namespace cloudreg::alignapp {

// `command` is parsed from argc/argv, which the pairs' own settings start
// from. Returns the exit status: 1 when a pair failed (or the batch was
// refused), else 3 when one stopped early or was not run, else 4 when one
// is ambiguous, else 0.
int runBatch(const AlignCommand& command, int argc, const char* const* argv);

// How one pair of a batch ended.
struct PairOutcome {
    std::string name;
    int status = 1;       // the program's: 0 aligned, 4 ambiguous, 3 stopped early, 1 failed
    std::string message;  // why it failed or stopped
    std::optional<double> rmsError;
    std::optional<double> separationRatio;
    bool ambiguous = false;
    double seconds = 0.0;
    std::string report;     // the JSON of --json ("" when it failed)
    std::string transform;  // the text of --output
};

// The command of one pair: the command line's options `base` (as argv
// after the program's name), the pair's own over them, then its
// configuration file's. Throws UsageError, or what reading that file throws.
AlignCommand pairCommand(const std::vector<std::string>& base, const BatchPair& pair);

class ModelStore;

// Pairs run one after another or at once from several threads, each model's
// scan and grid made by the first pair that needs it and kept for the others.
class PairRunner {
public:
    // `gridCache`: "", "auto" or a folder; `out`: "" to write no files, else
    // each pair's in out/NAME (with moved.EXT for a non-empty
    // `movedExtension`, picture.png for `picture` and report.html for `report`).
    PairRunner(std::string gridCache, int buildThreads, std::string out, std::string movedExtension = {},
               bool picture = false, bool report = false);
    ~PairRunner();
    PairRunner(const PairRunner&) = delete;
    PairRunner& operator=(const PairRunner&) = delete;

    // Never throws: a failure is the outcome's status and message.
    PairOutcome run(const std::string& name, AlignCommand command, int threads);
    // Quiet: the pairs' own lines (warnings, the summary) are not printed.
    void setQuiet(bool quiet);
    // No pair of `modelFile` will come any more: its scan and grids go.
    void forget(const std::string& modelFile);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// summary.csv's header and a pair's line in it.
extern const char* const kBatchSummaryHeader;
std::string batchSummaryLine(const PairOutcome& outcome);
// summary.json: every pair in the CSV's order, those not run too.
std::string batchSummaryJson(const std::vector<BatchPair>& pairs, const std::map<std::string, PairOutcome>& outcomes);
// index.html: the page of `summaryJson` (batchSummaryJson's), each pair of
// `withReports` linked to its NAME/report.html. Throws std::runtime_error
// in a build without the page template.
std::string batchIndexPage(const std::string& title, const std::string& summaryJson,
                           const std::vector<std::string>& withReports);

}  // namespace cloudreg::alignapp
