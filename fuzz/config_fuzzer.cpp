// Feeds arbitrary bytes to the configuration reader: the tokenizer, the line
// handling of KeyValueConfig and the conversion into the engine's settings,
// then the engine's own checks of those settings, which must refuse exactly
// what Settings.h says they refuse, with a one-line InvalidSetting, and, where
// they allocate nothing, the grid check too. Reading goes through a stream and
// every refusal is an exception, so none of it can end the process; a crash,
// a sanitizer report or a broken property below is a finding.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "cloudreg/Error.h"
#include "cloudreg/Settings.h"
#include "config/KeyValueConfig.h"
#include "config/SettingKeys.h"
#include "config/Settings.h"
#include "config/Tokenizer.h"

using namespace cloudreg;

namespace {

const std::string kDelimiters = " =;";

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

bool isKey(const std::string& key) {
    for (const char* known : kSettingKeys) {
        if (key == known) return true;
    }
    return false;
}

// Runs one engine check. Gives the key of the setting it refused, or the empty
// text when it accepted; a refusal must name one of the twelve keys and say
// what is wrong in one line.
template <typename Check>
std::string refusedKey(Check check, const std::string& input) {
    try {
        check();
        return "";
    } catch (const InvalidSetting& refusal) {
        require(isKey(refusal.key()), "a refusal names no setting key", input);
        require(!refusal.problem().empty(), "a refusal without a problem", input);
        require(std::string(refusal.what()).find('\n') == std::string::npos, "a refusal of more than one line", input);
        return refusal.key();
    }
}

void checkSettings(KeyValueConfig& config, const std::string& input) {
    const std::map<std::string, std::string> before = config.entries;
    const Settings settings = applySettings(config);
    const SearchSettings& search = settings.search;

    // Looking the keys up adds the missing ones, empty, and changes nothing else.
    for (const char* known : kSettingKeys) {
        require(config.entries.count(known) == 1, "a setting key is not listed", input);
    }
    for (const auto& entry : before) {
        require(config.entries.at(entry.first) == entry.second, "looking up changed an entry", input);
    }

    // The search rules of Settings.h, read literally: a finite tolerance of
    // at least 1e-15, rotation corners within 4 pi and a rotation width from 0
    // to 8 pi, translation corners within 1e12 and a width from 0 to 1e12.
    const double pi = 3.14159265358979323846;
    const auto within = [](float value, double limit) {
        return std::isfinite(value) && std::fabs(static_cast<double>(value)) <= limit;
    };
    bool searchUsable = std::isfinite(search.mseThreshold) && search.mseThreshold >= 1e-15f &&
                        within(search.rotationWidth, 8.0 * pi) && search.rotationWidth >= 0.0f &&
                        within(search.translationWidth, 1e12) && search.translationWidth >= 0.0f;
    for (int axis = 0; axis < 3; ++axis) {
        searchUsable = searchUsable && within(search.rotationMin[axis], 4.0 * pi) &&
                       within(search.translationMin[axis], 1e12);
    }
    const std::string searchRefusal = refusedKey([&] { checkSearchSettings(search); }, input);
    require(searchUsable || !searchRefusal.empty(), "an unusable search setting is accepted", input);
    require(!searchUsable || searchRefusal.empty() || searchRefusal == keys::kTrimFraction,
            "a usable search setting is refused", input);

    for (int32_t dataCount : {1, 7, 1000, 2147483647}) {
        const int32_t inliers = inlierCountFor(search.trimFraction, dataCount);
        require(inliers >= 0 && inliers <= dataCount, "more inliers than data points", input);
        require(trimmingEnabled(search.trimFraction) || inliers == dataCount,
                "trimming is off but not every point counts", input);
        int32_t checked = 0;
        const std::string trimRefusal = refusedKey([&] { checked = checkInlierCount(search, dataCount); }, input);
        require(trimRefusal.empty() == (inliers >= 1), "the trim check disagrees with the inlier count", input);
        require(trimRefusal.empty() || trimRefusal == keys::kTrimFraction, "the trim check names another key", input);
        require(!trimRefusal.empty() || checked == inliers, "the trim check gives another inlier count", input);
    }

    // The grid check allocates the whole grid once to see that it can; only
    // sizes it rejects by range, or small ones, are tried here.
    const GridSettings& grid = settings.grid;
    const bool outOfRange = grid.gridSize < 1 || grid.gridSize > 32767;
    if (outOfRange || grid.gridSize <= 64) {
        // Finite, from 2^-23 to the grid size.
        const bool factorUsable = std::isfinite(grid.expandFactor) && grid.expandFactor >= 0x1p-23 &&
                                  grid.expandFactor <= static_cast<double>(grid.gridSize);
        const std::string gridRefusal = refusedKey([&] { checkGridSettings(grid); }, input);
        require(!outOfRange || gridRefusal == keys::kGridSize, "a grid size out of range is accepted", input);
        require(outOfRange || gridRefusal == (factorUsable ? "" : keys::kExpandFactor),
                "the expand factor check disagrees with its rule", input);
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
