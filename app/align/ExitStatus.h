#pragma once

// The exit statuses cloudreg-align, its batch and cloudreg-merge share, so
// that a script reads them alike from each.

namespace cloudreg::alignapp {

constexpr int kAligned = 0;       // the answer stands (every view placed, for a merge)
constexpr int kFailed = 1;        // a file or setting refused, or an output not written
constexpr int kUsage = 2;         // a malformed command line
constexpr int kStoppedEarly = 3;  // the time limit or Ctrl-C
constexpr int kAmbiguous = 4;     // the answer needs a look: ambiguous, or a view left unplaced or flagged

}  // namespace cloudreg::alignapp
