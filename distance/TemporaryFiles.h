#pragma once

// The temporary files this process is writing, by name, so that a signal
// handler that ends the process at once (a second Ctrl-C, SIGTERM) can
// remove them: a killed write leaves nothing behind. It sits beside the grid
// file's writer, the lowest layer that writes such a file; the tools'
// outputs use it too.

#include <string>

namespace cloudreg {

// Records `path`; gives a slot for forgetTemporaryFile, or -1 when the table
// is full or the name too long (the file is then only removed by its
// writer, or by a later run's sweep). Thread-safe.
int rememberTemporaryFile(const std::string& path);
// The file at `slot` is renamed or removed: no longer the handler's to remove.
void forgetTemporaryFile(int slot);
// Removes every remembered file. Safe in a signal handler: unlink() on
// names stored beforehand, nothing allocated.
void removeTemporaryFilesNow();

}  // namespace cloudreg
