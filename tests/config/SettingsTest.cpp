/*
 * Checks the way from config text to typed settings: loadSettings reads a file, applySettings
 * fills the settings from a table that was read already, and both leave the keys they looked up in
 * the entries. The expectations pin down what a missing or malformed value turns into, where the
 * grid size stops growing and which warnings a file earns. The load helper serves the tests that
 * only need the result, while the warning test keeps its own TempFile to know the path.
 */
#include "config/Settings.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cloudreg/Settings.h"
#include "config/KeyValueConfig.h"
#include "config/NumberText.h"
#include "tests/config/TempFile.h"

namespace {

using cloudreg::ConfigFileSettings;
using Entries = std::vector<std::pair<std::string, std::string>>;

// The file is gone once this returns and its path is not handed out, so the result is all a test
// can look at.
ConfigFileSettings load(const std::string& content) {
    TempFile file(content, "config.txt");
    return cloudreg::loadSettings(file.path());
}

Entries entriesOf(const ConfigFileSettings& loaded) { return Entries(loaded.entries.begin(), loaded.entries.end()); }

TEST(LoadSettingsTest, ReadsEveryKeyAndKeepsTheEntries) {
    const ConfigFileSettings loaded = load(
        "MSEThresh = 0.001\nrotMinX -3.1416\nrotMinY -3.1416\nrotMinZ -3.1416\nrotWidth 6.2832\n"
        "transMinX -0.5\ntransMinY -0.25\ntransMinZ -0.125\ntransWidth 1.0\ntrimFraction 0.1\n"
        "distTransSize 300\ndistTransExpandFactor 2.0\nextraKey kept\n");
    const cloudreg::SearchSettings& s = loaded.settings.search;
    // Floats are the double from atof narrowed once.
    EXPECT_EQ(s.mseThreshold, static_cast<float>(0.001));
    EXPECT_EQ(s.rotationMin[0], static_cast<float>(-3.1416));
    EXPECT_EQ(s.rotationMin[1], static_cast<float>(-3.1416));
    EXPECT_EQ(s.rotationMin[2], static_cast<float>(-3.1416));
    EXPECT_EQ(s.rotationWidth, static_cast<float>(6.2832));
    // These values are exact in binary, so a plain float literal compares equal without the cast.
    EXPECT_EQ(s.translationMin[0], -0.5f);
    EXPECT_EQ(s.translationMin[1], -0.25f);
    EXPECT_EQ(s.translationMin[2], -0.125f);
    EXPECT_EQ(s.translationWidth, 1.0f);
    EXPECT_EQ(s.trimFraction, static_cast<float>(0.1));
    EXPECT_EQ(loaded.settings.grid.gridSize, 300);
    EXPECT_EQ(loaded.settings.grid.expandFactor, 2.0);
    // The entries as written, in key order, a key nothing reads included.
    const Entries expected = {{"MSEThresh", "0.001"}, {"distTransExpandFactor", "2.0"}, {"distTransSize", "300"},
                              {"extraKey", "kept"},   {"rotMinX", "-3.1416"},           {"rotMinY", "-3.1416"},
                              {"rotMinZ", "-3.1416"}, {"rotWidth", "6.2832"},           {"transMinX", "-0.5"},
                              {"transMinY", "-0.25"}, {"transMinZ", "-0.125"},          {"transWidth", "1.0"},
                              {"trimFraction", "0.1"}};
    EXPECT_EQ(entriesOf(loaded), expected);
}

TEST(LoadSettingsTest, AnEmptyFileListsTheTwelveKeysAndReadsZeros) {
    const ConfigFileSettings loaded = load("");
    // Reading a setting goes through the table and adds a missing key with an empty value, which
    // is why a file without lines still ends with twelve entries.
    const Entries expected = {{"MSEThresh", ""},     {"distTransExpandFactor", ""},
                              {"distTransSize", ""}, {"rotMinX", ""},
                              {"rotMinY", ""},       {"rotMinZ", ""},
                              {"rotWidth", ""},      {"transMinX", ""},
                              {"transMinY", ""},     {"transMinZ", ""},
                              {"transWidth", ""},    {"trimFraction", ""}};
    EXPECT_EQ(entriesOf(loaded), expected);
    // No default of the settings survives, the rotation cube included.
    const cloudreg::SearchSettings& s = loaded.settings.search;
    for (int axis = 0; axis < 3; ++axis) {
        EXPECT_EQ(s.rotationMin[axis], 0.0f);
        EXPECT_EQ(s.translationMin[axis], 0.0f);
    }
    EXPECT_EQ(s.rotationWidth, 0.0f);
    EXPECT_EQ(s.mseThreshold, 0.0f);
    EXPECT_EQ(s.translationWidth, 0.0f);
    EXPECT_EQ(s.trimFraction, 0.0f);
    EXPECT_EQ(loaded.settings.grid.gridSize, 0);
    EXPECT_EQ(loaded.settings.grid.expandFactor, 0.0);
    // A fraction of 0 lies below the switching point, so an empty file also turns trimming off.
    EXPECT_FALSE(cloudreg::trimmingEnabled(s.trimFraction));
}

struct TrimCase {
    const char* line;
    float stored;  // the fraction is kept as read, whatever it switches
    bool trimEnabled;
};

void PrintTo(const TrimCase& c, std::ostream* out) { *out << c.line; }

class TrimSwitchTest : public testing::TestWithParam<TrimCase> {};

// Loading and switching are checked apart: -0.2 is stored as -0.2 and not clamped, and
// trimmingEnabled alone decides that it means off. The text none has no leading number and reads
// as 0.
TEST_P(TrimSwitchTest, OnlyValuesFromOneThousandthUpKeepTrimmingOn) {
    const float fraction = load(GetParam().line).settings.search.trimFraction;
    EXPECT_EQ(fraction, GetParam().stored) << GetParam().line;
    EXPECT_EQ(cloudreg::trimmingEnabled(fraction), GetParam().trimEnabled) << GetParam().line;
}

// 0.001 rounds to a float slightly above 0.001, so it keeps trimming on.
INSTANTIATE_TEST_SUITE_P(
    Fractions, TrimSwitchTest,
    testing::Values(TrimCase{"trimFraction 0.001", 0.001f, true}, TrimCase{"trimFraction 0.1", 0.1f, true},
                    TrimCase{"trimFraction 0.00099", 0.00099f, false}, TrimCase{"trimFraction 0", 0.0f, false},
                    TrimCase{"trimFraction -0.2", -0.2f, false}, TrimCase{"trimFraction none", 0.0f, false}));

TEST(LoadSettingsTest, NumbersAreTheirLeadingNumericText) {
    // Conversion stops at the first character that cannot belong to the number: 1.5abc gives 1.5,
    // abc gives 0, and 300.7 gives 300 because the grid size is a whole number.
    const cloudreg::Settings settings = load("distTransSize 300.7\nrotWidth 1.5abc\nMSEThresh abc\n").settings;
    EXPECT_EQ(settings.grid.gridSize, 300);
    EXPECT_EQ(settings.search.rotationWidth, 1.5f);
    EXPECT_EQ(settings.search.mseThreshold, 0.0f);
}

// Beyond 32 bits the grid size saturates instead of wrapping round to a
// plausible size, so that the range check still sees it.
TEST(LoadSettingsTest, GridSizeSaturatesAt32Bits) {
    // 4294967596 is 2^32 + 300, so keeping only the low 32 bits would give 300, a size that looks
    // ordinary.
    EXPECT_EQ(load("distTransSize 4294967596\n").settings.grid.gridSize, 2147483647);
    // The smallest int is written as a difference because 2147483648 does not fit in a 32-bit int
    // before the minus sign is applied.
    EXPECT_EQ(load("distTransSize -4294967596\n").settings.grid.gridSize, -2147483647 - 1);
    EXPECT_EQ(cloudreg::saturatingInteger("  +300abc"), 300);
    EXPECT_EQ(cloudreg::saturatingInteger("abc"), 0);
}

// applySettings reads a table read already, and adds the keys it looked up.
TEST(LoadSettingsTest, ApplySettingsAddsTheKeysItLooksUp) {
    std::istringstream text("transWidth 0.5\nnote x\n");
    cloudreg::KeyValueConfig config(text);
    const cloudreg::Settings settings = cloudreg::applySettings(config);
    EXPECT_EQ(settings.search.translationWidth, 0.5f);
    // Twelve setting keys plus note make 13. transWidth was in the text already, so the lookups
    // added eleven.
    EXPECT_EQ(config.entries.size(), 13u);
    EXPECT_EQ(config.entries.at("note"), "x");
    EXPECT_EQ(config.entries.at("MSEThresh"), "");
}

// Every line not read and every setting missing is one warning naming the
// file: the lines in file order, then the missing keys in reading order.
TEST(LoadSettingsTest, WarnsOfLinesNotReadAndOfEveryMissingSetting) {
    TempFile file(
        "# settings\nMSEThresh = 0.001\nrotMinX -3.1416\nrotMinY -3.1416\nrotMinZ -3.1416\n"
        "rotWidht 6.2832\ntransMinX -0.5 # corner\ntransMinY -0.5\ntransMinZ\t-0.5\ntransWidth 1\n"
        "trimFraction 0\ndistTransSize 300\ndistTransExpandFactor 2\ndistTransCache grid.bin\n",
        "config.txt");
    const std::string name = "Warning: config file '" + file.path() + "' ";
    const std::vector<std::string> expected = {
        name + "line 6: unknown key 'rotWidht' is not read",
        name + "line 7 skipped: it holds 4 words, not a key and a value (a comment must start its line with '#')",
        name + "line 9 skipped: a tab does not separate a key from its value (use a blank or '=')",
        name + "has no key rotWidth; it is taken as 0",
        name + "has no key transMinX; it is taken as 0",
        name + "has no key transMinZ; it is taken as 0"};
    EXPECT_EQ(cloudreg::loadSettings(file.path()).warnings, expected);
    // A file with just the twelve keys earns no warning, so leaving out distTransCache is not
    // reported. A 0 that is written down, as for trimFraction, does not count as missing.
    EXPECT_EQ(load("MSEThresh = 0.001\nrotMinX -3.1416\nrotMinY -3.1416\nrotMinZ -3.1416\nrotWidth 6.2832\n"
                   "transMinX -0.5\ntransMinY -0.5\ntransMinZ -0.5\ntransWidth 1\ntrimFraction 0\n"
                   "distTransSize 300\ndistTransExpandFactor 2\n")
                  .warnings,
              std::vector<std::string>());
}

TEST(LoadSettingsTest, AnUnreadableFileThrowsWithItsName) {
    // The exception comes through loadSettings with the same type and text that KeyValueConfig
    // gives it; another type would escape the catch and fail the test.
    try {
        cloudreg::loadSettings("no-such-folder/config.txt");
        ADD_FAILURE() << "read";
    } catch (const cloudreg::UnreadableConfigFile& refused) {
        EXPECT_EQ(std::string(refused.what()), "no-such-folder/config.txt");
    }
}

}  // namespace
