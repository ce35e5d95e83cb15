#include "config/KeyValueConfig.h"

#include <sys/stat.h>

#include <fstream>
#include <streambuf>

#include "config/Tokenizer.h"

namespace cloudreg {

namespace {

// Blank, "=" and ";" separate a key from its value; a tab does not, so a line
// joined by a tab stays one word and is ignored.
const char* const kDelimiters = " =;";

// Reads one line as std::getline does, without its line end, but gives up
// once it holds more than `longest` characters. False at the end of input
// with nothing read.
bool readBoundedLine(std::istream& in, std::string& line, size_t longest, bool& tooLong) {
    line.clear();
    tooLong = false;
    std::streambuf* buffer = in.rdbuf();
    bool readAny = false;
    for (;;) {
        const int c = buffer->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            in.setstate(std::ios::eofbit);
            return readAny;
        }
        readAny = true;
        if (c == '\n') {
            return true;
        }
        if (line.size() == longest) {
            tooLong = true;
            return true;
        }
        line.push_back(static_cast<char>(c));
    }
}

}  // namespace

KeyValueConfig::KeyValueConfig(const std::string& fileName) {
    // A device or a pipe may never end (/dev/zero is one endless line); a
    // folder is left to the stream, which cannot read it.
    struct stat status {};
    if (::stat(fileName.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
        throw InvalidConfigFile(fileName, "it is not a regular file");
    }
    std::ifstream in(fileName);
    if (in.is_open()) {
        readLines(in, fileName);
        // A folder opens like a file, but reading it fails (as does reading a
        // file from a failing device), which the stream's bad bit tells apart
        // from an ordinary end of file. Its "settings" would all read as 0.
        if (!in.bad()) {
            return;
        }
    }
    throw UnreadableConfigFile(fileName);
}

KeyValueConfig::KeyValueConfig(std::istream& in) { readLines(in, "(stream)"); }

void KeyValueConfig::readLines(std::istream& in, const std::string& fileName) {
    std::string line;
    bool tooLong = false;
    int number = 0;
    // The stream of a folder fails at its first read, which the caller then
    // finds in its bad bit.
    if (in.rdbuf() == nullptr || !in.good()) {
        return;
    }
    try {
        while (readBoundedLine(in, line, kLongestConfigLine, tooLong)) {
            ++number;
            if (tooLong) {
                throw InvalidConfigFile(fileName, "line " + std::to_string(number) + " is longer than " +
                                                      std::to_string(kLongestConfigLine) + " bytes");
            }
            // Only the first character makes a comment: " # word" is an entry.
            if (!line.empty() && line[0] == '#') {
                continue;
            }
            readLine(line, number);
        }
    } catch (const std::ios_base::failure&) {
        in.setstate(std::ios::badbit);
    }
}

void KeyValueConfig::readLine(std::string line, int number) {
    // Files written on Windows end their lines with CR LF.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    TokenList tokens = tokenize(line, kDelimiters);
    // Anything but exactly a key and a value, a trailing comment included, is
    // not an entry; it is skipped, and noted so that the user learns why a
    // setting did not take.
    if (tokens.size() != 2) {
        if (tokens.empty()) {
            return;  // a blank line
        }
        std::string why;
        if (line.find('\t') != std::string::npos) {
            why = "a tab does not separate a key from its value (use a blank or '=')";
        } else if (tokens.size() == 1) {
            why = "it holds one word, not a key and a value";
        } else {
            why = "it holds " + std::to_string(tokens.size()) +
                  " words, not a key and a value (a comment must start its line with '#')";
        }
        skipped.push_back(SkippedLine{number, why});
        return;
    }
    const std::string key = nextToken(tokens);
    entries[key] = nextToken(tokens);
    entryLines[key] = number;
}

const std::string& KeyValueConfig::lookup(const std::string& key) { return entries[key]; }

}  // namespace cloudreg
