#include "config/KeyValueConfig.h"

#include <fstream>

#include "config/Tokenizer.h"

namespace cloudreg {

namespace {

// Blank, "=" and ";" separate a key from its value; a tab does not, so a line
// joined by a tab stays one word and is ignored.
const char* const kDelimiters = " =;";

}  // namespace

KeyValueConfig::KeyValueConfig(const std::string& fileName) {
    std::ifstream in(fileName);
    if (in.is_open()) {
        readLines(in);
        // A folder opens like a file, but reading it fails (as does reading a
        // file from a failing device), which the stream's bad bit tells apart
        // from an ordinary end of file. Its "settings" would all read as 0.
        if (!in.bad()) {
            return;
        }
    }
    throw UnreadableConfigFile(fileName);
}

KeyValueConfig::KeyValueConfig(std::istream& in) {
    readLines(in);
}

void KeyValueConfig::readLines(std::istream& in) {
    std::string line;
    while (std::getline(in, line)) {
        // Only the first character makes a comment: " # word" is an entry.
        if (!line.empty() && line[0] == '#') {
            continue;
        }
        readLine(line);
    }
}

void KeyValueConfig::readLine(std::string line) {
    // Files written on Windows end their lines with CR LF.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    TokenList tokens = tokenize(line, kDelimiters);
    // Anything but exactly a key and a value, a trailing comment included, is
    // not an entry and is skipped without a message.
    if (tokens.size() != 2) {
        return;
    }
    const std::string key = nextToken(tokens);
    entries[key] = nextToken(tokens);
}

const std::string& KeyValueConfig::lookup(const std::string& key) {
    return entries[key];
}

}  // namespace cloudreg
