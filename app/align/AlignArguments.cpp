/*
 * Turns the command line into an AlignCommand, or throws UsageError with a one-line message naming
 * what is wrong. One pass over the arguments sorts them into early exits, flags, options with a
 * value and file names; a table maps each option with a value to a setter that converts the text
 * and stores it. Rules that span several arguments, such as the number of files and what goes with
 * a batch, are checked only after the loop, so the order of options and files does not matter to
 * them. Conversion checks the form of a value and a few limits, not whether the settings make
 * sense together.
 */
#include "app/align/AlignArguments.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <vector>

namespace cloudreg::alignapp {

// Plain text, not generated: the option names repeat those matched in parseAlignArguments, and the
// defaults in parentheses repeat values set elsewhere. A change to an option or a default has to
// be made here by hand as well.
const char* const kAlignUsage =
    "Usage: cloudreg-align MODEL DATA [options]\n"
    "       cloudreg-align --batch PAIRS.csv --out DIR [options]\n"
    "       cloudreg-align --help | --version | --clear-grid-cache\n"
    "\n"
    "Finds the rotation and translation that put the DATA scan onto the MODEL scan\n"
    "(the global optimum, with a proof), in the files' own coordinates and units,\n"
    "and prints the 4 x 4 transform T with model ~ T * data: four lines of four\n"
    "numbers. Settings about the model's centre and distances are in file units.\n"
    "\n"
    "Files, chosen by extension: .ply .pcd .xyz .pts (point clouds), .obj .stl .off\n"
    "and .ply with faces (meshes, sampled over their area), .txt (a point count,\n"
    "then x y z per point).\n"
    "\n"
    "Outputs (each written whole or not at all, only when the run succeeds):\n"
    "  --output FILE          the transform to FILE instead of standard output\n"
    "  --json FILE            transform, errors, proof, stop, times, settings\n"
    "  --moved FILE           the data moved onto the model (.ply .pcd .xyz .pts .txt;\n"
    "                         .obj .stl .off too for a mesh)\n"
    "  --picture FILE.png     model and data before and after, 1200 x 800 pixels\n"
    "  --report FILE.html     a page to open in a browser, offline: model and data\n"
    "                         in 3-D before and after (and the runner-up), the data\n"
    "                         coloured by distance, the proof and the run in words\n"
    "\n"
    "Sampling:\n"
    "  --points N             data points registered, a seeded uniform sample (1000)\n"
    "  --model-points N       model points kept for the grid and ICP (200000; all\n"
    "                         of them with --strict)\n"
    "  --mesh-points N        points sampled over a mesh (100000)\n"
    "  --seed N               seed of every sample (1); same inputs, same pose\n"
    "  --data-scale F         multiply the data's coordinates by F first (scans in\n"
    "                         other units than the model's: 0.001 for data in\n"
    "                         millimetres against a model in metres); the transform\n"
    "                         then maps the data file's own coordinates, its upper\n"
    "                         3 x 3 F times the rotation\n"
    "\n"
    "Search (chosen from the problem unless given):\n"
    "  --tolerance T          stop within T of the optimum, per counted point, in\n"
    "                         file units squared ((2% of the model's radius times\n"
    "                         the fraction of points that count)^2)\n"
    "  --trim F               fraction of the data points that do not count: the\n"
    "                         worst ones, outliers and parts the model lacks (0.1)\n"
    "  --overlap F            fraction of the data the model covers; the same as\n"
    "                         --trim 1-F\n"
    "  --max-angle DEG        only rotations of up to DEG degrees about each axis\n"
    "                         (angle-axis components), for roughly aligned scans\n"
    "  --translation-range L  the data's centre moves at most L file units from the\n"
    "                         model's centre on each axis (derived so that it holds\n"
    "                         the answer: README, \"Align your own scans\")\n"
    "  --grid-size N          cells per axis of the distance grid (300)\n"
    "  --grid-cache FILE      keep the model's grid in FILE and reuse it; 'auto': a\n"
    "                         file named by the model and grid in the user's cache\n"
    "                         folder ($XDG_CACHE_HOME/cloudreg/grids, else\n"
    "                         ~/.cache/cloudreg/grids), kept within\n"
    "                         CLOUDREG_GRID_CACHE_MAX bytes (2G; K M G T, KiB MiB\n"
    "                         GiB TiB), the least recently used grids removed first\n"
    "  --clear-grid-cache     (alone) remove every grid of that folder, naming each\n"
    "  --config FILE          engine settings from a cloudreg configuration file, in\n"
    "                         the engine's normalised units; options above win\n"
    "  --search LIST          search changes on (NAME) or off (-NAME), comma-separated:\n"
    "                         honest-bounds (bounds that hold without the search's\n"
    "                         tolerance), parent-bound (a cube's bound at least its\n"
    "                         parent's), lower-bound-first (a cube's centre searched\n"
    "                         only when its bound lets it matter), multi-start (ICP\n"
    "                         from 24 turns of the data before the search, on all the\n"
    "                         threads); all but honest-bounds are on; the JSON says\n"
    "                         which were on\n"
    "  --strict               prove the gap also for the exact distances to the\n"
    "                         model's points, not only the grid's: the JSON's\n"
    "                         \"exact\" block; that bound is 0 unless the RMS error\n"
    "                         exceeds the grid's margin (about a cell's diagonal;\n"
    "                         a larger --grid-size shrinks it)\n"
    "  --threads N            threads, 0 for every processor (0; or CLOUDREG_THREADS)\n"
    "  --progress             progress lines on standard error when it is not a\n"
    "                         terminal (logs of batch runs): one as the search\n"
    "                         begins, then one every 5 seconds; a terminal shows\n"
    "                         one line, redrawn, anyway\n"
    "  --time-limit S         stop the search after S seconds of the run, reporting\n"
    "                         the best pose with its proven gap (the search by 3/4\n"
    "                         of S, the separation by S)\n"
    "  --search-time-limit S  stop the search after S seconds of the run, reporting\n"
    "                         the best pose with its proven gap, and then run no\n"
    "                         separation (the JSON's \"separation\" null): for\n"
    "                         scans that may not overlap at all; with --time-limit\n"
    "                         the earlier of the two stops the search\n"
    "\n"
    "Separation (is any other alignment as good?):\n"
    "  --separation-angle DEG after the search, prove how much worse every pose is\n"
    "                         whose rotation differs from the answer's by more than\n"
    "                         DEG degrees (10), and look for the best of them (the\n"
    "                         runner-up); a better one becomes the answer, one that\n"
    "                         fits nearly as well makes the answer ambiguous\n"
    "  --separation-time S    wall seconds the proof of that separation may take\n"
    "                         (1, or less if --time-limit ends sooner); the look\n"
    "                         for other poses always runs whole\n"
    "  --separation-cubes N   rotation cubes the proof may split (64; 0 no limit):\n"
    "                         same inputs, same proof\n"
    "  --no-separation        skip it (the answer may then be one of several that\n"
    "                         fit alike, with nothing said)\n"
    "\n"
    "Refinement (precision to the scans' own noise):\n"
    "  --refine-points N      after the search and the separation, the proven pose\n"
    "                         is refined by a trimmed point-to-plane ICP on up to N\n"
    "                         data points (100000) and the whole model, and written\n"
    "                         when it stays within the separation angle of the\n"
    "                         proven pose with an error over the searched sample at\n"
    "                         most the tolerance above its; the JSON's \"refinement\"\n"
    "                         says how far it moved and how well it fits\n"
    "  --no-refine            skip it: the proven pose is written\n"
    "\n"
    "Standard error shows the settings used and, on a terminal, the progress. The\n"
    "first Ctrl-C stops the search like --time-limit; a second ends at once,\n"
    "writing nothing.\n"
    "\n"
    "Batch (README, \"Many pairs\"):\n"
    "  --batch PAIRS.csv      the pairs of a CSV file, one a line under a header\n"
    "                         naming the columns name, model and data and any\n"
    "                         option above without its dashes (empty: the command\n"
    "                         line's); paths relative to the CSV's folder. Each\n"
    "                         pair's transform.txt and report.json in DIR/NAME\n"
    "                         (--moved EXT, --picture png, --report html:\n"
    "                         moved.EXT, picture.png, report.html), DIR/summary.csv\n"
    "                         a line as each pair ends, and DIR/summary.json and\n"
    "                         DIR/index.html (a page of the summary, sortable,\n"
    "                         linking each report.html); each model's grid built\n"
    "                         once. A pair that fails is recorded and the batch\n"
    "                         goes on; the status is 1 when one failed, else 3\n"
    "                         when one stopped early, else 4 when one is\n"
    "                         ambiguous. The\n"
    "                         first Ctrl-C lets the pairs under way finish, a\n"
    "                         second stops them; the summary is written either way\n"
    "  --out DIR              the batch's folder\n"
    "  --resume               skip the pairs of DIR whose outputs are complete\n"
    "  --jobs N               pairs at once, the threads shared among them (a\n"
    "                         third of the threads, for 3 threads a pair)\n"
    "\n"
    "Exit status: 0 aligned, with the proof (and, unless --no-separation, no other\n"
    "pose found that fits nearly as well: the JSON's \"separation\" says whether\n"
    "that is proven); 4 aligned but ambiguous: another pose fits nearly as well\n"
    "(a symmetric shape, too little overlap), every output written, the JSON's\n"
    "\"separation\" names the runner-up; 3 stopped early (time limit or\n"
    "Ctrl-C): outputs written, the gap is what was proven so far; 1 a file or\n"
    "setting refused, or an output that could not be written; 2 a malformed\n"
    "command line; 130 a second Ctrl-C.\n";

namespace {

// Converts decimal digits to a count. The whole text must be used up, so "12.5", "1e3" and "10x"
// are refused because parsing stops before their end. No lower limit is applied: 0 is a valid
// result.
size_t countValue(const std::string& option, const std::string& text) {
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like an overflow here.
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    // Empty text has to be tested on its own, since there the end pointer already stands on the
    // terminator. The sign is tested because strtoull accepts one and would turn "-1" into
    // 18446744073709551615.
    if (text.empty() || *end != '\0' || text[0] == '-' || text[0] == '+') {
        throw UsageError("cloudreg-align: " + option + " needs a whole number, not '" + text + "'");
    }
    // Tested after the form, so that malformed text is reported as such and this message is left
    // for real numbers that are too large, such as 99999999999999999999.
    if (errno == ERANGE) {
        throw UsageError("cloudreg-align: " + option + " must be at most 18446744073709551615, not '" + text + "'");
    }
    return static_cast<size_t>(value);
}

// Converts text to a finite double. Signs and exponents are accepted ("-5", "1e-3"), and no range
// is applied, so an option that needs one must check the result itself, as secondsValue does.
double numberValue(const std::string& option, const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // strtod reads "inf" and "nan" to their end and gives infinity for "1e999", so the finite test
    // is what refuses them.
    if (text.empty() || *end != '\0' || !std::isfinite(value)) {
        throw UsageError("cloudreg-align: " + option + " needs a number, not '" + text + "'");
    }
    return value;
}

// A time limit: wall seconds above 0.
double secondsValue(const std::string& option, const std::string& text) {
    const double value = numberValue(option, text);
    // Refuses 0 as well as negative times: "0.5" passes, "0" and "-1" do not.
    if (!(value > 0.0)) {
        throw UsageError("cloudreg-align: " + option + " must be above 0 seconds, not '" + text + "'");
    }
    return value;
}

// Converts a count that has to fit an int. Text that is no count fails in countValue with its
// message, and one above `most` fails here: for --jobs, 1024 passes and 1025 is refused.
int intValue(const std::string& option, const std::string& text, size_t most) {
    const size_t value = countValue(option, text);
    if (value > most) {
        throw UsageError("cloudreg-align: " + option + " must be at most " + std::to_string(most) + ", not '" + text +
                         "'");
    }
    // The cast keeps the value only because `most` is itself within an int; a caller passing more
    // than 2147483647 would let larger counts through to be changed by it.
    return static_cast<int>(value);
}

// An empty name would quietly mean "none" further on.
std::string fileValue(const std::string& option, const std::string& text) {
    // "--output=" arrives here as empty text, just as an empty argument after "--output" does.
    if (text.empty()) {
        throw UsageError("cloudreg-align: " + option + " needs a file name, not ''");
    }
    return text;
}

// "--search a,b,-c": each name turns a search change on, a leading '-' off.
void setSearchOptions(const std::string& option, const std::string& list, align::AlignOptions& o) {
    // Walks the list from comma to comma. "multi-start,-parent-bound" is 25 characters long: the
    // first comma is at 11, so the second name starts at 12 and runs to 25, and start becomes 26,
    // which ends the loop. Changes not named keep their setting, so a second --search adds to the
    // first, and the last mention of a name wins.
    size_t start = 0;
    // The comparison includes the end of the text, so a trailing comma yields one more, empty
    // name, and an empty list yields one too; both end in the error below instead of being
    // ignored.
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        std::string name = list.substr(start, end - start);
        // An empty name has no first character to inspect; it counts as on and matches none of the
        // names below. A lone "-" becomes empty after the erase and is refused the same way.
        const bool on = name.empty() || name[0] != '-';
        if (!on) name.erase(0, 1);
        if (name == "honest-bounds") {
            o.honestBounds = on;
        } else if (name == "parent-bound") {
            o.parentBound = on;
        } else if (name == "lower-bound-first") {
            o.lowerBoundFirst = on;
        } else if (name == "multi-start") {
            o.multiStartIcp = on;
        } else {
            throw UsageError("cloudreg-align: " + option +
                             " knows honest-bounds, parent-bound, "
                             "lower-bound-first and multi-start, not '" +
                             name + "'");
        }
        start = end + 1;
    }
}

// Checks what only makes sense for a batch as a whole. It is called once any batch option was
// seen, and `files` is the number of plain file names on the command line.
void checkBatchArguments(const AlignCommand& command, size_t files) {
    // The caller comes here when at least one batch option was given, so one test covers both
    // directions: "--jobs 4" without --batch, and --batch without --out.
    if (command.batchFile.empty() || command.outFolder.empty()) {
        throw UsageError("cloudreg-align: --out, --resume and --jobs go with --batch, and --batch with --out");
    }
    if (files != 0) {
        throw UsageError("cloudreg-align: --batch takes its files from the CSV, not the command line (" +
                         std::to_string(files) + " given)");
    }
    // Only these two are refused, because a batch fixes their names for each pair. --moved,
    // --picture and --report stay allowed, as their value then gives the kind of file to write.
    if (!command.outputFile.empty() || !command.jsonFile.empty()) {
        throw UsageError(
            "cloudreg-align: a batch writes DIR/NAME/transform.txt and report.json: no --output or --json");
    }
}

}  // namespace

// Parses argv, whose first entry is the program's name, and returns the finished command. A
// UsageError from a setter or a check leaves this function directly, so a half-filled command is
// not handed out.
AlignCommand parseAlignArguments(int argc, const char* const* argv) {
    AlignCommand command;
    align::AlignOptions& o = command.options;
    using Setter = std::function<void(const std::string& option, const std::string& value)>;
    // Each setter receives the option's name, for its messages, and the value's text. They hold
    // references to the local command, so the table must not outlive this call. They run in
    // command-line order, and an option that stores a single value overwrites what an earlier use
    // of it stored. A new option with a value needs an entry here and no change to the loop.
    const std::map<std::string, Setter> valued = {
        {"--output", [&](const std::string& k, const std::string& v) { command.outputFile = fileValue(k, v); }},
        {"--json", [&](const std::string& k, const std::string& v) { command.jsonFile = fileValue(k, v); }},
        {"--moved", [&](const std::string& k, const std::string& v) { command.movedFile = fileValue(k, v); }},
        {"--picture", [&](const std::string& k, const std::string& v) { command.pictureFile = fileValue(k, v); }},
        {"--report", [&](const std::string& k, const std::string& v) { command.reportFile = fileValue(k, v); }},
        {"--grid-cache", [&](const std::string& k, const std::string& v) { command.gridCacheFile = fileValue(k, v); }},
        {"--config", [&](const std::string& k, const std::string& v) { command.configFile = fileValue(k, v); }},
        {"--batch", [&](const std::string& k, const std::string& v) { command.batchFile = fileValue(k, v); }},
        {"--out", [&](const std::string& k, const std::string& v) { command.outFolder = fileValue(k, v); }},
        {"--jobs", [&](const std::string& k, const std::string& v) { command.jobs = intValue(k, v, 1024); }},
        {"--points", [&](const std::string& k, const std::string& v) { o.dataPoints = countValue(k, v); }},
        {"--model-points", [&](const std::string& k, const std::string& v) { o.modelPoints = countValue(k, v); }},
        // The engine takes at most 2^31 - 1 points.
        {"--mesh-points",
         [&](const std::string& k, const std::string& v) { command.meshPoints = intValue(k, v, 2147483647u); }},
        {"--seed", [&](const std::string& k, const std::string& v) { o.seed = countValue(k, v); }},
        {"--data-scale", [&](const std::string& k, const std::string& v) { o.dataScale = numberValue(k, v); }},
        {"--refine-points", [&](const std::string& k, const std::string& v) { o.refinePoints = countValue(k, v); }},
        {"--grid-size", [&](const std::string& k, const std::string& v) { o.gridSize = intValue(k, v, 1u << 30); }},
        {"--tolerance", [&](const std::string& k, const std::string& v) { o.tolerance = numberValue(k, v); }},
        {"--trim", [&](const std::string& k, const std::string& v) { o.trim = numberValue(k, v); }},
        {"--overlap", [&](const std::string& k, const std::string& v) { o.overlap = numberValue(k, v); }},
        {"--max-angle", [&](const std::string& k, const std::string& v) { o.maxAngleDegrees = numberValue(k, v); }},
        {"--translation-range",
         [&](const std::string& k, const std::string& v) { o.translationRange = numberValue(k, v); }},
        {"--separation-angle",
         [&](const std::string& k, const std::string& v) { o.separationAngleDegrees = numberValue(k, v); }},
        {"--separation-time",
         [&](const std::string& k, const std::string& v) {
             command.separationSeconds = numberValue(k, v);
             // Unlike the two time limits, this one may be 0, so it uses numberValue with its own
             // test instead of secondsValue: "0" passes, "-1" is refused.
             if (!(command.separationSeconds >= 0.0)) {
                 throw UsageError("cloudreg-align: --separation-time must be 0 seconds or more, not '" + v + "'");
             }
         }},
        {"--separation-cubes",
         [&](const std::string& k, const std::string& v) {
             // Read within the limit of an int, 1073741824 at most, and only then widened to the
             // type of the budget. 0 passes, which the usage text gives as no limit.
             o.separationCubeBudget = static_cast<int64_t>(intValue(k, v, 1u << 30));
         }},
        {"--search", [&](const std::string& k, const std::string& v) { setSearchOptions(k, v, o); }},
        {"--threads",
         [&](const std::string& k, const std::string& v) {
             // 0 passes here, since intValue has no lower limit, although readThreadSetting
             // refuses a "0" in the environment variable.
             o.threads = intValue(k, v, static_cast<size_t>(kMostThreads));
             // A given 0 is a valid choice, so the number alone could not tell whether the option
             // was used.
             command.threadsGiven = true;
         }},
        {"--time-limit", [&](const std::string& k, const std::string& v) { command.timeLimit = secondsValue(k, v); }},
        {"--search-time-limit",
         [&](const std::string& k, const std::string& v) { command.searchTimeLimit = secondsValue(k, v); }},
    };
    // Gathered in order and counted only after the loop, because whether files are wanted at all
    // depends on batch options that may come later.
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        // Returns at once, so whatever follows is not examined, but errors in earlier arguments
        // have already been thrown. The return also skips the checks after the loop, which would
        // ask for two files.
        if (argument == "--help" || argument == "-h") {
            command.help = true;
            return command;
        }
        if (argument == "--version") {
            command.version = true;
            return command;
        }
        if (argument == "--clear-grid-cache") {
            // A count of 2 is the program's name and this option alone. Arguments after it have
            // not been read yet, so the count is what finds them.
            if (argc != 2) {
                throw UsageError("cloudreg-align: --clear-grid-cache takes no other argument");
            }
            command.clearGridCache = true;
            return command;
        }
        // Whatever does not begin with two dashes is a file name, including "-" and "-x". A lone
        // "--" is not an end-of-options mark: it goes on to the lookup and is unknown there. A
        // file whose name begins with two dashes can be given as "./--name".
        if (argument.size() < 2 || argument.compare(0, 2, "--") != 0) {
            files.push_back(argument);
            continue;
        }
        std::string value;
        bool hasValue = false;
        // Splits at the first equals sign only, so a value may contain more of them:
        // "--output=a=b.txt" gives the name "--output" and the value "a=b.txt". The value has to
        // be copied out before the resize cuts it off.
        const size_t equals = argument.find('=');
        if (equals != std::string::npos) {
            value = argument.substr(equals + 1);
            argument.resize(equals);
            // Kept apart from the value's text so that "--output=" counts as given but empty;
            // testing for an empty value would make it swallow the next argument.
            hasValue = true;
        }
        if (argument == "--progress") {
            // A flag refuses a value because it would otherwise be dropped unseen: "--progress=no"
            // would turn the lines on.
            if (hasValue) {
                throw UsageError("cloudreg-align: --progress takes no value");
            }
            command.progressLines = true;
            continue;
        }
        if (argument == "--resume") {
            if (hasValue) {
                throw UsageError("cloudreg-align: --resume takes no value");
            }
            command.resume = true;
            continue;
        }
        if (argument == "--strict" || argument == "--no-separation" || argument == "--no-refine") {
            if (hasValue) {
                throw UsageError("cloudreg-align: " + argument + " takes no value");
            }
            if (argument == "--strict") {
                o.strict = true;
            } else if (argument == "--no-refine") {
                o.refine = false;
            } else {
                // Reached for --no-separation only because the condition above lets just three
                // names in. A further flag added there needs its own branch, or it would switch
                // the separation off.
                o.separation = false;
            }
            continue;
        }
        // Names must match exactly; abbreviations are not resolved. The part from the equals sign
        // on is already gone, so both ways of writing an option find the same entry.
        const auto option = valued.find(argument);
        if (option == valued.end()) {
            throw UsageError("cloudreg-align: unknown option '" + argument + "'");
        }
        if (!hasValue) {
            // Only the last argument can lack a value, because any following one is taken as it
            // stands.
            if (i + 1 >= argc) {
                throw UsageError("cloudreg-align: " + argument + " needs a value");
            }
            // The next argument is the value whatever it looks like, which lets "--search
            // -parent-bound" work but also makes "--output --strict" name a file "--strict".
            // Advancing i keeps the loop from reading it again as an argument.
            value = argv[++i];
        }
        option->second(argument, value);
    }
    // Any one of the four batch options sends the command through the batch checks, so a stray
    // --resume or --out beside two files is reported and not ignored. A --jobs of 0 does not count
    // as a request for a batch.
    if (!command.batchFile.empty() || !command.outFolder.empty() || command.resume || command.jobs != 0) {
        checkBatchArguments(command, files.size());
        // A batch returns without setting the model and data files, since its pairs come from the
        // CSV.
        return command;
    }
    if (files.size() != 2) {
        throw UsageError("cloudreg-align: give two files, MODEL and DATA (" + std::to_string(files.size()) + " given)");
    }
    // Position alone decides the roles: the first file is the model that stays put, the second the
    // data that is moved onto it. Options between the two make no difference.
    command.modelFile = files[0];
    command.dataFile = files[1];
    return command;
}

}  // namespace cloudreg::alignapp
