#pragma once

// Output files that appear whole or not at all, and all together: each is
// written under a temporary name in its own folder (keeping its extension
// last, for writers that choose the format by it); only once every one is
// complete are they renamed over the real names. A failed write removes
// every temporary file and leaves earlier files of those names as they were.

#include <functional>
#include <string>
#include <vector>

namespace cloudreg::alignapp {

class OutputFiles {
public:
    OutputFiles() = default;
    OutputFiles(const OutputFiles&) = delete;
    OutputFiles& operator=(const OutputFiles&) = delete;
    // Removes the temporary files of an uncommitted set.
    ~OutputFiles();

    // Calls `write` with a temporary path for `path`. Throws
    // std::runtime_error ("Unable to write 'PATH': REASON") when the writer
    // throws; that file's temporary is gone then, the others stay until
    // commit or destruction.
    void stage(const std::string& path, const std::function<void(const std::string& temporaryPath)>& write);
    // Renames every staged file to its real name, with Ctrl-C held back
    // meanwhile so that the set is not cut in two. Throws std::runtime_error
    // for a rename that fails.
    void commit();

private:
    struct Staged {
        std::string path;
        std::string temporary;
    };
    std::vector<Staged> staged_;
};

// Removes every temporary output file being written. Safe in a signal
// handler: it only calls unlink() on names prepared beforehand.
void removeTemporaryFilesNow();

}  // namespace cloudreg::alignapp
