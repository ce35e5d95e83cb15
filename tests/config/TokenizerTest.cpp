/*
 * Checks that tokenize cuts a text at each character of a delimiter set and leaves out empty
 * words, and that nextToken then hands the words out from the front. A table of texts covers the
 * splitting, a single test the taking.
 */
#include "config/Tokenizer.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using cloudreg::nextToken;
using cloudreg::tokenize;
using cloudreg::TokenList;

struct TokenCase {
    std::string text;
    std::string delimiters;
    std::vector<std::string> words;
};

void PrintTo(const TokenCase& c, std::ostream* out) { *out << "'" << c.text << "'"; }

class TokenizeTest : public testing::TestWithParam<TokenCase> {};

TEST_P(TokenizeTest, SplitsAtDelimitersWithoutEmptyWords) {
    const TokenCase& c = GetParam();
    const TokenList tokens = tokenize(c.text, c.delimiters);
    EXPECT_EQ(std::vector<std::string>(tokens.begin(), tokens.end()), c.words) << "text: '" << c.text << "'";
}

// A tab is not in the set " =;", so it stays inside the word, and '#' is an ordinary character at
// this level. With no delimiters at all the whole text is one word, as in the last case.
INSTANTIATE_TEST_SUITE_P(
    Lines, TokenizeTest,
    testing::Values(TokenCase{"MSEThresh = 0.001", " =;", {"MSEThresh", "0.001"}},
                    TokenCase{"MSEThresh 0.001", " =;", {"MSEThresh", "0.001"}},
                    TokenCase{"MSEThresh=0.001;", " =;", {"MSEThresh", "0.001"}},
                    TokenCase{"=rotWidth=1.5;", " =;", {"rotWidth", "1.5"}}, TokenCase{"a=b=c", " =;", {"a", "b", "c"}},
                    TokenCase{"  ;;==  ", " =;", {}}, TokenCase{"", " =;", {}},
                    TokenCase{"MSEThresh\t0.001", " =;", {"MSEThresh\t0.001"}},
                    TokenCase{" # word", " =;", {"#", "word"}},
                    TokenCase{"MSEThresh = 0.001 # note", " =;", {"MSEThresh", "0.001", "#", "note"}},
                    TokenCase{"single", " =;", {"single"}}, TokenCase{"a b", "", {"a b"}}));

TEST(NextTokenTest, TakesFromTheFrontUntilEmpty) {
    TokenList tokens = tokenize("key value", " ");
    EXPECT_EQ(nextToken(tokens), "key");
    EXPECT_EQ(nextToken(tokens), "value");
    // Taking from an empty list is allowed and gives an empty string instead of an error.
    EXPECT_EQ(nextToken(tokens), "");
    EXPECT_TRUE(tokens.empty());
}

}  // namespace
