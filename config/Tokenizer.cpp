/*
 * Splits text by cutting words off the head of a working copy, then hands them out from the list's
 * front.
 */
#include "config/Tokenizer.h"

namespace cloudreg {

TokenList tokenize(const std::string& text, const std::string& delimiters) {
    TokenList tokens;
    std::string remaining = text;
    while (!delimiters.empty() && !remaining.empty()) {
        const std::string::size_type cut = remaining.find_first_of(delimiters);
        if (cut == std::string::npos) {
            break;
        }
        if (cut > 0) {
            tokens.push_back(remaining.substr(0, cut));
        }
        // Takes the delimiter too: "a,,b" leaves ",b", whose cut of 0 adds no word.
        remaining.erase(0, cut + 1);
    }
    // The last word, or the whole text when `delimiters` is empty.
    if (!remaining.empty()) {
        tokens.push_back(remaining);
    }
    return tokens;
}

std::string nextToken(TokenList& tokens) {
    if (tokens.empty()) {
        return std::string();
    }
    // Copied first, since pop_front destroys the element.
    std::string first = tokens.front();
    tokens.pop_front();
    return first;
}

}  // namespace cloudreg
