#pragma once

// Output files that appear whole or not at all: each is written under a
// temporary name in its own folder (keeping its extension last, for writers
// that choose the format by it) and renamed over the real name only once
// complete. A failed write removes the temporary file and leaves an earlier
// file of that name as it was.

#include <functional>
#include <string>

namespace cloudreg::alignapp {

// Calls `write` with the temporary path, then renames it to `path`. Throws
// std::runtime_error ("Unable to write 'PATH': REASON") when the writer
// throws or the rename fails; the temporary file is gone either way.
void writeAtomically(const std::string& path, const std::function<void(const std::string& temporaryPath)>& write);

// Removes the temporary file being written, if any. Safe in a signal
// handler: it only calls unlink() on a name prepared beforehand.
void removeTemporaryFileNow();

}  // namespace cloudreg::alignapp
