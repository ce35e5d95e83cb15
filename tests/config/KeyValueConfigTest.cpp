#include "config/KeyValueConfig.h"

#include <gtest/gtest.h>

#include <sstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/config/TempFile.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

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

void PrintTo(const FileCase& c, std::ostream* out) {
    *out << c.name;
}

class KeyValueFileTest : public testing::TestWithParam<FileCase> {};

TEST_P(KeyValueFileTest, ReadsTheEntriesOfTheFile) {
    EXPECT_EQ(entriesOf(GetParam().content), GetParam().entries);
}

INSTANTIATE_TEST_SUITE_P(
    Files, KeyValueFileTest,
    testing::Values(
        FileCase{"Empty", "", {}},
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
    TempFile file(
        "trimFraction 0.1\ntransWidth 1\ntransMinZ 0\ntransMinY 0\ntransMinX 0\nrotWidth 6\n"
        "rotMinZ 0\nrotMinY 0\nrotMinX 0\ndistTransSize 300\ndistTransExpandFactor 2\nMSEThresh 0.001\n");
    KeyValueConfig config(file.path());
    std::ostringstream listing;
    config.printEntries(listing);
    EXPECT_EQ(listing.str(),
              "(MSEThresh)->(0.001)\n(distTransExpandFactor)->(2)\n(distTransSize)->(300)\n"
              "(rotMinX)->(0)\n(rotMinY)->(0)\n(rotMinZ)->(0)\n(rotWidth)->(6)\n(transMinX)->(0)\n"
              "(transMinY)->(0)\n(transMinZ)->(0)\n(transWidth)->(1)\n(trimFraction)->(0.1)\n");
}

TEST(KeyValueConfigTest, LookupOfAMissingKeyAddsAnEmptyEntry) {
    TempFile file("b 2\n");
    KeyValueConfig config(file.path());
    EXPECT_EQ(config.lookup("b"), "2");
    EXPECT_EQ(config.lookup("a"), "");
    std::ostringstream listing;
    config.printEntries(listing);
    EXPECT_EQ(listing.str(), "(a)->()\n(b)->(2)\n");
}

TEST(KeyValueConfigDeathTest, MissingFileEndsWithStatusMinusTwo) {
    // The message goes to the stream given; the death test reads standard error.
    EXPECT_EXIT(KeyValueConfig("no-such-folder/config.txt", std::cerr), testing::ExitedWithCode(254),
                "^Unable to open config file 'no-such-folder/config.txt'\n$");
}

}  // namespace
