/*
 * Compares the paths a run reads and writes with each other and with the file system, and words
 * the first conflict as a one-line refusal. The comparisons between files come before the tests of
 * whether each output can be stored. The grid cache joins the outputs in those comparisons, but
 * then gets a test of its own instead of the storage one. A separate helper words why a file could
 * not be read.
 */
#include "app/align/OutputChecks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "align/GridCacheFolder.h"
#include "app/OutputPath.h"

namespace cloudreg::alignapp {

namespace {

std::string named(const NamedFile& file) { return file.label + " '" + file.path + "'"; }

// False when the path cannot be examined, so one new name given for two outputs still counts as a
// clash.
bool isCharacterDevice(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISCHR(status.st_mode);
}

// Why nothing can be stored at an output's path, "" when it can; a missing
// folder said as such, the commonest slip.
std::string storageProblem(const std::string& path) {
    // An empty parent means the current folder and needs no test.
    const std::filesystem::path folder = outputTarget(path).parent_path();
    std::error_code unknown;
    if (!folder.empty() && !std::filesystem::exists(folder, unknown)) {
        return "folder '" + folder.string() + "' does not exist";
    }
    if (outputTarget(path).filename().string().size() > kLongestFileName) {
        return std::string("its name is longer than the ") + std::to_string(kLongestFileName) + " bytes a folder takes";
    }
    // The program's temporary names are shortened to fit beside any legal name.
    return outputPathProblem(path, true);
}

}  // namespace

std::string outputsProblem(const OutputsToCheck& files) {
    if (files.transformToClosedStandardOutput) {
        return "cloudreg-align: standard output is closed, so the transform has nowhere to go: give --output FILE";
    }
    std::vector<NamedFile> written;
    for (const NamedFile& output : files.outputs) {
        if (!output.path.empty()) written.push_back(output);
    }
    // The automatic setting is a keyword and not a path, so it must not be compared with the
    // files.
    const bool cacheFile = !files.gridCache.path.empty() && files.gridCache.path != align::kAutomaticGridCache;
    if (cacheFile) written.push_back(files.gridCache);

    for (const NamedFile& output : written) {
        for (const NamedFile& input : files.inputs) {
            if (!input.path.empty() && sameFile(output.path, input.path)) {
                return "cloudreg-align: " + named(output) + " is " + named(input) + ", which it would replace";
            }
        }
    }
    for (size_t a = 0; a < written.size(); ++a) {
        for (size_t b = a + 1; b < written.size(); ++b) {
            // Writing twice into /dev/null loses nothing.
            if (sameFile(written[a].path, written[b].path) && !isCharacterDevice(written[a].path)) {
                return "cloudreg-align: " + named(written[a]) + " and " + named(written[b]) +
                       " are the same file: each output needs one of its own";
            }
        }
    }
    for (const NamedFile& output : files.outputs) {
        if (output.path.empty()) continue;
        const std::string problem = storageProblem(output.path);
        if (!problem.empty()) return "cloudreg-align: Unable to write " + named(output) + ": " + problem;
    }
    if (cacheFile) {
        const std::string& path = files.gridCache.path;
        struct stat status {};
        // A failing stat is let through, since a cache that does not exist yet is a new name. stat
        // follows links, so a link to a regular file is accepted.
        if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
            return "cloudreg-align: Unable to use " + named(files.gridCache) + ": " +
                   (S_ISDIR(status.st_mode) ? "it is a folder" : "it is not a regular file") +
                   ", and a grid cache is a file read back and replaced whole";
        }
    }
    return "";
}

std::string unreadableReason(const std::string& file) {
    struct stat status {};
    // Each strerror has to follow its failed call directly, before another call can change errno.
    // The last line is reached when the file can be examined and access permits reading, yet the
    // caller could not read it.
    if (::stat(file.c_str(), &status) != 0) return std::strerror(errno);
    if (S_ISDIR(status.st_mode)) return "it is a folder";
    if (::access(file.c_str(), R_OK) != 0) return std::strerror(errno);
    return "it cannot be read";
}

}  // namespace cloudreg::alignapp
