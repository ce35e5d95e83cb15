#pragma once

// Ctrl-C during a run: the first one asks the search to stop and report the
// best pose it has, the second ends the program at once, writing nothing
// (a file being written is removed) with status 130.

namespace cloudreg::alignapp {

void catchInterrupts();
bool interruptRequested();

}  // namespace cloudreg::alignapp
