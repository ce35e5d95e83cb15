// Feeds arbitrary bytes to the configuration reader: the tokenizer, the line
// handling of KeyValueConfig and the conversions into the solver, with the
// checks on the trim fraction and, where they allocate nothing, on the grid.
// Reading goes through a stream, so none of it can end the process; a crash,
// a sanitizer report or a broken property below is a finding.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "config/KeyValueConfig.h"
#include "config/Settings.h"
#include "config/Tokenizer.h"
#include "registration/RegistrationSolver.h"

namespace {

const std::string kDelimiters = " =;";

const char* const kKeys[12] = {"MSEThresh", "rotMinX",   "rotMinY",   "rotMinZ",   "rotWidth",      "transMinX",
                               "transMinY", "transMinZ", "transWidth", "trimFraction", "distTransSize",
                               "distTransExpandFactor"};

void require(bool condition, const char* what, const std::string& input) {
    if (condition) {
        return;
    }
    std::fprintf(stderr, "config_fuzzer: %s (input of %zu bytes)\n", what, input.size());
    std::abort();
}

// Against the plain reading of the rule: the words are the text with every
// delimiter taken out, cut where delimiters stood, and none of them is empty.
void checkTokens(const std::string& text, const std::string& delimiters, const std::string& input) {
    const TokenList tokens = tokenize(text, delimiters);
    std::string joined;
    for (const std::string& token : tokens) {
        require(!token.empty(), "an empty word", input);
        require(delimiters.empty() || token.find_first_of(delimiters) == std::string::npos, "a word holds a delimiter",
                input);
        joined += token;
    }
    std::string kept;
    for (char c : text) {
        if (delimiters.find(c) == std::string::npos) kept += c;
    }
    require(joined == kept, "the words are not the text without its delimiters", input);
}

// Every entry written back as " key value " reads as the same entry: the
// leading blank keeps a key that starts with '#' from becoming a comment, the
// trailing one keeps a value that ends in a carriage return whole.
void checkEntries(const KeyValueConfig& config, const std::string& input) {
    std::string rewritten;
    for (const auto& entry : config.entries) {
        require(!entry.first.empty() && !entry.second.empty(), "an entry with an empty key or value", input);
        require(entry.first.find_first_of(kDelimiters + "\n") == std::string::npos, "a key holds a separator", input);
        require(entry.second.find_first_of(kDelimiters + "\n") == std::string::npos, "a value holds a separator",
                input);
        rewritten += " " + entry.first + " " + entry.second + " \n";
    }
    std::istringstream in(rewritten);
    const KeyValueConfig again(in);
    require(again.entries == config.entries, "the entries written back read differently", input);
}

void checkSettings(KeyValueConfig& config, const std::string& input) {
    const std::map<std::string, std::string> before = config.entries;
    RegistrationSolver solver;
    std::ostringstream out;
    applySettings(solver, config, out);

    // Looking the keys up adds the missing ones, empty, and changes nothing else.
    for (const char* key : kKeys) {
        require(config.entries.count(key) == 1, "a setting key is not listed", input);
    }
    for (const auto& entry : before) {
        require(config.entries.at(entry.first) == entry.second, "looking up changed an entry", input);
    }
    std::ostringstream listing;
    config.printEntries(listing);
    require(out.str() == "CONFIG:\n" + listing.str() + "\n", "the CONFIG block is not the listing", input);

    require(solver.trimEnabled == !(static_cast<double>(solver.trimFraction) < 0.001),
            "trimming is not on exactly from 0.001 up", input);

    for (int32_t dataCount : {1, 7, 1000, 2147483647}) {
        const int32_t inliers = inlierCountFor(solver.trimFraction, solver.trimEnabled, dataCount);
        require(inliers >= 0 && inliers <= dataCount, "more inliers than data points", input);
        const std::string problem = findTrimSettingProblem(solver, dataCount, "fuzz.txt");
        require(problem.empty() == (inliers >= 1), "the trim check disagrees with the inlier count", input);
    }

    const std::string searchProblem = findSearchSettingProblem(solver, "fuzz.txt");
    require(searchProblem.find('\n') == std::string::npos, "a search problem of more than one line", input);
    require(!searchProblem.empty() || solver.mseThreshold > 0.0f, "a tolerance of 0 or below is accepted", input);

    // The grid check allocates the whole grid once to see that it can; only
    // sizes it rejects by range, or small ones, are tried here.
    const int32_t gridSize = solver.distanceGrid.gridSize;
    const bool outOfRange = gridSize < 1 || gridSize > 32767;
    if (outOfRange || gridSize <= 64) {
        const std::string problem = findGridSettingProblem(solver, "fuzz.txt");
        require(problem.find('\n') == std::string::npos, "a grid problem of more than one line", input);
        require(!outOfRange || !problem.empty(), "a grid size out of range is accepted", input);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    // The first bytes up to a newline, if short, also serve as a delimiter
    // set for the tokenizer alone, so that sets other than " =;" are tried.
    const std::string::size_type firstLineEnd = input.find('\n');
    if (firstLineEnd != std::string::npos && firstLineEnd <= 4) {
        checkTokens(input.substr(firstLineEnd + 1), input.substr(0, firstLineEnd), input);
    }
    checkTokens(input, kDelimiters, input);

    std::istringstream in(input);
    KeyValueConfig config(in);
    checkEntries(config, input);
    checkSettings(config, input);
    return 0;
}
