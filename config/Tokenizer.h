#pragma once

#include <list>
#include <string>

namespace cloudreg {

// The words of one configuration line, in order: filled at the back by
// tokenize, emptied from the front by nextToken.
using TokenList = std::list<std::string>;

// Splits `text` at every character of `delimiters`. Runs of delimiters and
// delimiters at either end yield no empty words.
TokenList tokenize(const std::string& text, const std::string& delimiters);

// Removes and gives the first word; the empty text when none is left.
std::string nextToken(TokenList& tokens);

}  // namespace cloudreg
