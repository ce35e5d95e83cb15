#pragma once

// Output files that appear whole or not at all, and all together: each is
// written under a temporary name in its own folder (keeping its extension
// last, for writers that choose the format by it); only once every one is
// complete are they renamed over the real names. A failed write removes
// every temporary file and leaves earlier files of those names as they were.
// A name that is a symbolic link has the file it names replaced, not the
// link. A pipe or a character device (/dev/null, a terminal) is never
// replaced: its output is written aside in the temporary folder and then
// copied into it, after the renames.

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
    // meanwhile so that the set is not cut in two, then copies those for
    // pipes and devices. Throws std::runtime_error for one that fails.
    void commit();

private:
    struct Staged {
        std::string path;   // where it goes: the file a link names
        std::string given;  // as the user named it, for messages
        std::string temporary;
        int slot = -1;         // in distance/TemporaryFiles.h
        bool special = false;  // a pipe or a device, written into
    };
    void discard(Staged& file);
    std::vector<Staged> staged_;
};

// The prefix of every temporary output name, followed by the writer's
// process id, '-' and the output's own name.
inline constexpr const char kTemporaryOutputPrefix[] = ".cloudreg-align-";

// Removes, from the folder of each output, temporary files of that output
// left by a run of this program that no longer runs (killed before it could
// clean up). Names of the pattern above only, of process ids not alive.
void sweepStaleTemporaries(const std::vector<std::string>& outputs);

}  // namespace cloudreg::alignapp
