#pragma once

// cloudreg-merge SCAN... --out DIR: the views of one object placed in the
// frame of the first placed view (merge/Merge.h), the outputs in DIR
// (merge/MergeOutputs.h). Statuses: 0 every view placed and none flagged,
// 4 a view unplaced or flagged, 3 stopped early (time limit or Ctrl-C; what
// was finished is written), 1 a failure, 2 a malformed command line.

namespace cloudreg::mergeapp {

int runMerge(int argc, const char* const* argv);

extern const char* const kMergeUsage;

}  // namespace cloudreg::mergeapp
