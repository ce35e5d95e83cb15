#pragma once

// cloudreg-align --batch PAIRS.csv --out DIR: every pair of the CSV
// (BatchCsv.h) in one process. Each model is read and its grid built once,
// kept while its pairs run; `jobs` pairs run at once, the threads shared
// among them, each pair's result the same as alone (the engine's results do
// not depend on the thread count). DIR/NAME holds each pair's outputs,
// DIR/summary.csv a line per pair as it ends (one write, so a reader never
// sees half a line) and DIR/summary.json the whole batch at its end.

#include "app/align/AlignArguments.h"

namespace cloudreg::alignapp {

// `command` is parsed from argc/argv, which the pairs' own settings start
// from. Returns the exit status: 1 when a pair failed (or the batch was
// refused), else 3 when one stopped early or was not run, else 4 when one
// is ambiguous, else 0.
int runBatch(const AlignCommand& command, int argc, const char* const* argv);

}  // namespace cloudreg::alignapp
