/*
 * Checks how KeyValueConfig turns the bytes of a config file into sorted entries, a list of
 * skipped lines and the line number of each entry. Text input is written to a TempFile, read back
 * through the constructor and compared with literal tables. One parameterized suite looks at the
 * entries a file yields, the other at the reasons given for lines that yield none; the single
 * tests cover key order, lookup, refused files and the length limit of a line. A TempFile has to
 * stay alive while its path is read, because its destructor removes the folder.
 */
#include "config/KeyValueConfig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/config/TempFile.h"

namespace {

using cloudreg::KeyValueConfig;
using cloudreg::UnreadableConfigFile;

using Entries = std::vector<std::pair<std::string, std::string>>;

// The entries are copied into a vector of pairs, so the result outlives both the config and the
// file and keeps the order in which the config iterates.
Entries entriesOf(const std::string& fileContent) {
    TempFile file(fileContent, "config.txt");
    KeyValueConfig config(file.path());
    return Entries(config.entries.begin(), config.entries.end());
}

struct FileCase {
    const char* name;
    std::string content;
    Entries entries;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// FileCase; without it a failing case would be shown as raw bytes.
void PrintTo(const FileCase& c, std::ostream* out) { *out << c.name; }

class KeyValueFileTest : public testing::TestWithParam<FileCase> {};

TEST_P(KeyValueFileTest, ReadsTheEntriesOfTheFile) { EXPECT_EQ(entriesOf(GetParam().content), GetParam().entries); }

// A line becomes an entry when splitting it at blanks, '=' and ';' leaves exactly two words:
// "b=2;" gives b and 2, while "a=b=c" gives three and is dropped. A '#' starts a comment in the
// first column only, so " # word" is read as the key # with the value word. The last argument
// names the cases, and GoogleTest requires those names to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, KeyValueFileTest,
    testing::Values(FileCase{"Empty", "", {}},
                    FileCase{"ThreeSeparatorStyles", "a = 1\nb=2;\nc 3\n", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
                    FileCase{"FinalLineWithoutNewline", "a 1\nb 2", {{"a", "1"}, {"b", "2"}}},
                    FileCase{"TrailingCommentMakesFourWords", "MSEThresh = 0.001 # tight\n", {}},
                    FileCase{"TabIsNoDelimiter", "MSEThresh\t0.001\n", {}},
                    FileCase{"HashInFirstColumnIsComment", "#MSEThresh 0.5\n# a b\n", {}},
                    FileCase{"HashAfterBlankIsAKey", " # word\n", {{"#", "word"}}},
                    FileCase{"ThreeWordsIgnored", "a=b=c\n", {}},
                    FileCase{"LeadingEqualsSign", "=rotWidth=1.5;\n", {{"rotWidth", "1.5"}}},
                    FileCase{"LaterDuplicateWins", "transWidth 1\ntransWidth 2\n", {{"transWidth", "2"}}},
                    FileCase{"CarriageReturnLineFeed", "a = 1\r\nb 2\r\n", {{"a", "1"}, {"b", "2"}}},
                    FileCase{"OneWordAndBlankLinesIgnored", "lonely\n\n   \nk v\n", {{"k", "v"}}}),
    [](const testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

TEST(KeyValueConfigTest, ListsKeysInByteOrderCapitalsFirst) {
    // The keys are written in exactly the reverse of the expected order, so a config that kept
    // file order would fail. In ASCII 'M' is 77 and 'd' is 100, which puts MSEThresh first.
    TempFile file(
        "trimFraction 0.1\ntransWidth 1\ntransMinZ 0\ntransMinY 0\ntransMinX 0\nrotWidth 6\n"
        "rotMinZ 0\nrotMinY 0\nrotMinX 0\ndistTransSize 300\ndistTransExpandFactor 2\nMSEThresh 0.001\n");
    KeyValueConfig config(file.path());
    const Entries expected = {{"MSEThresh", "0.001"},   {"distTransExpandFactor", "2"},
                              {"distTransSize", "300"}, {"rotMinX", "0"},
                              {"rotMinY", "0"},         {"rotMinZ", "0"},
                              {"rotWidth", "6"},        {"transMinX", "0"},
                              {"transMinY", "0"},       {"transMinZ", "0"},
                              {"transWidth", "1"},      {"trimFraction", "0.1"}};
    EXPECT_EQ(Entries(config.entries.begin(), config.entries.end()), expected);
}

TEST(KeyValueConfigTest, LookupOfAMissingKeyAddsAnEmptyEntry) {
    TempFile file("b 2\n");
    KeyValueConfig config(file.path());
    EXPECT_EQ(config.lookup("b"), "2");
    EXPECT_EQ(config.lookup("a"), "");
    // The missing key is stored with an empty value and sorts before b although it was added
    // later.
    EXPECT_EQ(Entries(config.entries.begin(), config.entries.end()), (Entries{{"a", ""}, {"b", "2"}}));
}

// A file that cannot be opened, and a folder, which opens like a file but
// cannot be read: both are refused with the file's name, and nothing is read
// as settings of 0.
TEST(KeyValueConfigTest, AnUnreadableFileThrowsWithItsName) {
    const TempFile inFolder("", "config.txt");
    // Cutting the path at its last slash leaves the folder that TempFile made, which exists as
    // long as inFolder does.
    const std::string folder = inFolder.path().substr(0, inFolder.path().rfind('/'));
    for (const std::string& name : {std::string("no-such-folder/config.txt"), folder}) {
        try {
            KeyValueConfig config(name);
            ADD_FAILURE() << "read " << name << " with " << config.entries.size() << " entries";
        } catch (const UnreadableConfigFile& refused) {
            EXPECT_EQ(std::string(refused.what()), name);
        }
    }
}

struct SkipCase {
    const char* name;
    std::string content;
    std::vector<std::pair<int, std::string>> skipped;  // line and why
};

void PrintTo(const SkipCase& c, std::ostream* out) { *out << c.name; }

class SkippedLineTest : public testing::TestWithParam<SkipCase> {};

// Lines that yield no entry are noted with their line number, counted from
// 1 over every line, comments and blank ones included; blank lines and
// comments themselves are not skipped lines.
TEST_P(SkippedLineTest, NotesEveryLineThatYieldsNoEntry) {
    TempFile file(GetParam().content, "config.txt");
    KeyValueConfig config(file.path());
    std::vector<std::pair<int, std::string>> skipped;
    for (const cloudreg::SkippedLine& line : config.skipped) skipped.emplace_back(line.line, line.why);
    EXPECT_EQ(skipped, GetParam().skipped);
}

// A line with a tab holds one word by the splitting rule, yet it gets a reason of its own that
// points at the separator. Lines of three and four words share one message that differs only in
// the count.
INSTANTIATE_TEST_SUITE_P(
    Files, SkippedLineTest,
    testing::Values(SkipCase{"NoneInAnOrdinaryFile", "# comment\n\na = 1\n   \nb 2\n", {}},
                    SkipCase{"Tab",
                             "a = 1\nMSEThresh\t0.001\n",
                             {{2, "a tab does not separate a key from its value (use a blank or '=')"}}},
                    SkipCase{"TrailingComment",
                             "# c\nMSEThresh = 0.001 # tight\n",
                             {{2, "it holds 4 words, not a key and a value (a comment must start its line with '#')"}}},
                    SkipCase{"OneWord", "\n\nlonely\r\n", {{3, "it holds one word, not a key and a value"}}},
                    SkipCase{"ThreeWords",
                             "a=b=c",
                             {{1,
                               "it holds 3 words, not a key and a value (a comment must start its "
                               "line with '#')"}}}),
    [](const testing::TestParamInfo<SkipCase>& info) { return std::string(info.param.name); });

TEST(KeyValueConfigTest, KeepsTheLineOfEachEntry) {
    TempFile file("# c\na 1\n\nb 2\na 3\n");
    KeyValueConfig config(file.path());
    EXPECT_EQ(config.entryLines, (std::map<std::string, int>{{"a", 5}, {"b", 4}}));
}

// A device may never end and is refused as such; a line beyond the limit is
// refused with its number, and one at the limit is read.
TEST(KeyValueConfigTest, RefusesADeviceAndAnOverlongLine) {
    if (std::filesystem::exists("/dev/zero")) {
        try {
            KeyValueConfig config("/dev/zero");
            ADD_FAILURE() << "read /dev/zero";
        } catch (const cloudreg::InvalidConfigFile& refused) {
            EXPECT_EQ(std::string(refused.what()), "Invalid config file '/dev/zero': it is not a regular file");
        }
    }
    // The two bytes taken off make room for the key k and the blank, so the line in fits is
    // exactly kLongestConfigLine bytes long without its newline. The extra x in tooLong makes it
    // one byte longer, which is the size + 3 printed on failure.
    const std::string atTheLimit(cloudreg::kLongestConfigLine - 2, 'x');
    TempFile fits("a 1\nk " + atTheLimit + "\n");
    EXPECT_EQ(KeyValueConfig(fits.path()).entries.at("k").size(), atTheLimit.size());
    TempFile tooLong("a 1\nk " + atTheLimit + "x\n", "config.txt");
    try {
        KeyValueConfig config(tooLong.path());
        ADD_FAILURE() << "read a line of " << atTheLimit.size() + 3 << " bytes";
    } catch (const cloudreg::InvalidConfigFile& refused) {
        EXPECT_EQ(std::string(refused.what()),
                  "Invalid config file '" + tooLong.path() + "': line 2 is longer than 16777216 bytes");
    }
}

}  // namespace
