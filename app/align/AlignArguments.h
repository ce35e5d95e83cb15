#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "align/Aligner.h"

namespace cloudreg::alignapp {

// A command line the program cannot run: what() is the one line it prints
// before pointing at --help.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct AlignCommand {
    bool help = false;
    bool version = false;
    bool clearGridCache = false;  // --clear-grid-cache: empty the user's grid cache folder, nothing else
    std::string modelFile;
    std::string dataFile;
    align::AlignOptions options;
    size_t meshPoints = 100000;
    std::string outputFile;  // the 4 x 4 transform; standard output when empty
    std::string jsonFile;
    std::string movedFile;
    std::string pictureFile;
    std::string reportFile;     // the HTML report page
    std::string gridCacheFile;  // a file, "auto" (align/GridCacheFolder.h) or "" for none
    std::string configFile;
    std::optional<double> timeLimit;  // wall seconds
    // --search-time-limit (the merge sets it for every pair): the search
    // alone may take these wall seconds, and a search stopped early is then
    // followed by no separation, for callers to whom a pose stopped early is
    // of no use anyway.
    std::optional<double> searchTimeLimit;
    // Wall seconds of the separation's proof; a time limit may end it sooner.
    double separationSeconds = align::kDefaultSeparationSeconds;
    bool threadsGiven = false;   // --threads was given: CLOUDREG_THREADS is not read
    bool progressLines = false;  // --progress: a line every few seconds where no terminal shows one
    // --batch PAIRS.csv --out DIR [--resume] [--jobs N]: many pairs, no files
    // (app/align/Batch.h); jobs 0: the batch's own choice.
    std::string batchFile;
    std::string outFolder;
    bool resume = false;
    int jobs = 0;
};

// Throws UsageError for an unknown option, a missing or malformed value, or
// not exactly two files (none with --batch).
AlignCommand parseAlignArguments(int argc, const char* const* argv);

extern const char* const kAlignUsage;

}  // namespace cloudreg::alignapp
