#pragma once

// What cloudreg-align checks of the files it is to write, before it reads a
// scan: each output must be storable (app/OutputPath.h), none may be an
// input (which it would replace) and no two may be one file (the second
// would replace the first); a grid cache must be a regular file or a new
// name, as it is read back and renamed over. Standard output must have been
// open when the transform goes there.

#include <string>
#include <vector>

namespace cloudreg::alignapp {

struct NamedFile {
    std::string label;  // how the user gave it: "--json", "distTransCache in 'run.cfg'", "the data file"
    std::string path;
};

struct OutputsToCheck {
    std::vector<NamedFile> inputs;
    std::vector<NamedFile> outputs;  // empty paths are outputs not asked for
    NamedFile gridCache;             // empty path, or "auto": nothing to check
    // The transform goes to standard output, which was closed when the
    // program began.
    bool transformToClosedStandardOutput = false;
};

// The one line refusing the first problem found, "" when there is none.
std::string outputsProblem(const OutputsToCheck& files);

// Why the file a configuration reader could not open cannot be read, in a
// user's words ("No such file or directory", "it is a folder").
std::string unreadableReason(const std::string& file);

}  // namespace cloudreg::alignapp
