/*
 * Reads scan files line by line as text and throws a ScanFileError at the first thing that breaks
 * a format's rules. Each check opens the file itself and shares no state with the others, so they
 * can run in any order. They return nothing: a normal return means no objection was found, and no
 * parsed coordinates are kept. Files are opened in binary mode, so a carriage return before the
 * newline stays in the line and is handled here as white space.
 */
#include "scanio/TextChecks.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace cloudreg::scanio {

namespace {

bool isBlankLine(const std::string& line) {
    return std::all_of(line.begin(), line.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// A number as strtod reads one, the whole word ("nan" and "inf" included: the
// check for finite coordinates names those).
bool isNumberWord(const std::string& word) {
    char* end = nullptr;
    std::strtod(word.c_str(), &end);
    return end != word.c_str() && *end == '\0';
}

std::string quoted(std::string line) {
    // Keeps the error to a readable length when the line is very long: 50 characters become the
    // first 40 and three dots.
    if (line.size() > 40) line = line.substr(0, 40) + "...";
    return "'" + line + "'";
}

}  // namespace

std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

ScanFileError readError(const std::string& path, const std::string& reason) {
    return ScanFileError("Unable to read scan '" + path + "': " + reason);
}

std::vector<std::string> headerLines(const std::string& path, const std::string& stopWord, size_t maxLines) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (lines.size() < maxLines && std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        // Only the line is lowercased, so stopWord must be given in lower case. The match is on
        // the start of the line: "data" stops at "DATA ascii" too.
        if (lowercase(line).compare(0, stopWord.size(), stopWord) == 0) break;
    }
    return lines;
}

std::vector<std::string> wordsOf(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string word;
    while (in >> word) words.push_back(word);
    return words;
}

void checkXyzLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    for (size_t number = 1; std::getline(in, line); ++number) {
        if (isBlankLine(line)) continue;
        double x, y, z;
        // Text after the third number is ignored, so "1 2 3 255 0 0" passes, while "1 2 abc"
        // converts two values and is refused.
        if (std::sscanf(line.c_str(), "%lf %lf %lf", &x, &y, &z) != 3) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            throw readError(path, "line " + std::to_string(number) + " is not three numbers: " + quoted(line));
        }
    }
}

void checkPtsCount(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (!std::getline(in, line)) return;
    const std::vector<std::string> words = wordsOf(line);
    char* end = nullptr;
    const unsigned long long announced = words.size() == 1 ? std::strtoull(words[0].c_str(), &end, 10) : 0;
    // The size test comes first because end is still null unless there was exactly one word. The
    // minus sign needs its own test, since strtoull accepts "-5" and wraps it to a huge count.
    if (words.size() != 1 || *end != '\0' || words[0][0] == '-') {
        throw readError(path, "the first line must be the number of points, not " + quoted(line));
    }
    unsigned long long held = 0;
    while (std::getline(in, line)) {
        if (!isBlankLine(line)) ++held;
    }
    if (held != announced) {
        // With 5 announced, 3 held lines read as truncated; 7 are refused as well, but without
        // that word.
        throw readError(path, std::string(held < announced ? "truncated: " : "") + "the count line announces " +
                                  std::to_string(announced) + " points, the file holds " + std::to_string(held) +
                                  " point lines");
    }
}

void checkAsciiPcdData(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    unsigned long long announced = 0;
    size_t number = 0;
    bool ascii = false;
    while (std::getline(in, line)) {
        ++number;
        const std::vector<std::string> words = wordsOf(line);
        if (words.empty() || words[0][0] == '#') continue;
        const std::string key = lowercase(words[0]);
        // Without a points line the count stays 0, and the truncation test at the end cannot fail.
        if (key == "points" && words.size() > 1) announced = std::strtoull(words[1].c_str(), nullptr, 10);
        if (key == "data") {
            ascii = words.size() > 1 && lowercase(words[1]) == "ascii";
            break;
        }
    }
    // Binary data, or a header with no data line, is not judged here.
    if (!ascii) return;
    unsigned long long held = 0;
    while (std::getline(in, line)) {
        // Numbering continues from the header, so the message gives the line's place in the whole
        // file.
        ++number;
        const std::vector<std::string> words = wordsOf(line);
        if (words.empty()) continue;
        for (const std::string& word : words) {
            if (!isNumberWord(word)) {
                throw readError(path, "line " + std::to_string(number) + " holds " + quoted(word) +
                                          ", which is not a number");
            }
        }
        ++held;
    }
    // Only too few lines are refused; extra ones pass.
    if (held < announced) {
        throw readError(path, "truncated: the header announces " + std::to_string(announced) +
                                  " points, the data holds " + std::to_string(held));
    }
}

}  // namespace cloudreg::scanio
