#pragma once

// Ctrl-C during a run: the first one asks the search to stop and report the
// best pose it has, the second ends the program at once, writing nothing
// (the output files being written are removed) with status 130. SIGTERM,
// SIGHUP and SIGQUIT remove them too, then end the process as they would
// have. SIGXFSZ is ignored: a file-size limit is a failed write.

#include <atomic>

namespace cloudreg::alignapp {

void catchInterrupts();
bool interruptRequested();
// A batch's Ctrl-C: the first lets the pairs under way finish and starts no
// other, the second stops those (the stop flag), a third ends at once as above.
void catchBatchInterrupts();
int interruptCount();
// Set by the first Ctrl-C, and by whoever else wants the search stopped (a
// time limit): the flag the engine reads while it searches.
std::atomic<bool>& stopFlag();

}  // namespace cloudreg::alignapp
