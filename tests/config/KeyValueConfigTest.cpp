#include "config/KeyValueConfig.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/config/TempFile.h"

namespace {

using cloudreg::KeyValueConfig;
using cloudreg::UnreadableConfigFile;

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
    const Entries expected = {{"MSEThresh", "0.001"}, {"distTransExpandFactor", "2"}, {"distTransSize", "300"},
                              {"rotMinX", "0"},       {"rotMinY", "0"},               {"rotMinZ", "0"},
                              {"rotWidth", "6"},      {"transMinX", "0"},             {"transMinY", "0"},
                              {"transMinZ", "0"},     {"transWidth", "1"},            {"trimFraction", "0.1"}};
    EXPECT_EQ(Entries(config.entries.begin(), config.entries.end()), expected);
}

TEST(KeyValueConfigTest, LookupOfAMissingKeyAddsAnEmptyEntry) {
    TempFile file("b 2\n");
    KeyValueConfig config(file.path());
    EXPECT_EQ(config.lookup("b"), "2");
    EXPECT_EQ(config.lookup("a"), "");
    EXPECT_EQ(Entries(config.entries.begin(), config.entries.end()), (Entries{{"a", ""}, {"b", "2"}}));
}

// A file that cannot be opened, and a folder, which opens like a file but
// cannot be read: both are refused with the file's name, and nothing is read
// as settings of 0.
TEST(KeyValueConfigTest, AnUnreadableFileThrowsWithItsName) {
    const TempFile inFolder("", "config.txt");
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

}  // namespace
