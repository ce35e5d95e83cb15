#pragma once

#include <cstddef>
#include <istream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace cloudreg {

// A configuration file that cannot be opened or read (a folder, a failing
// device). what() is the file name.
class UnreadableConfigFile : public std::runtime_error {
public:
    explicit UnreadableConfigFile(const std::string& fileName) : std::runtime_error(fileName) {}
};

// A configuration file that is read but refused as a whole: not a regular
// file (a device such as /dev/zero would be read without end), or a line
// longer than kLongestConfigLine. what() is the one line the program prints:
// "Invalid config file 'NAME': PROBLEM".
class InvalidConfigFile : public std::runtime_error {
public:
    InvalidConfigFile(const std::string& fileName, const std::string& problem)
        : std::runtime_error("Invalid config file '" + fileName + "': " + problem) {}
};

// The longest line a configuration file may have: far beyond any real
// setting or comment (a megabyte-long one is read as usual), and a bound on
// what one line can cost.
constexpr size_t kLongestConfigLine = size_t{1} << 24;

// A line that is not a comment and not blank but yields no entry, and why.
struct SkippedLine {
    int line;  // from 1
    std::string why;
};

// The key/value lines of a configuration file, ordered by key. std::string
// compares its bytes as unsigned characters, a shorter prefix first, which is
// the listing order users see in the CONFIG block.
class KeyValueConfig {
public:
    std::map<std::string, std::string> entries;
    // The line each entry was last set on, from 1.
    std::map<std::string, int> entryLines;
    // The lines skipped, in file order.
    std::vector<SkippedLine> skipped;

    // Reads the whole file; throws UnreadableConfigFile, or InvalidConfigFile
    // (with the name) for a file that is not a regular one or has a line
    // longer than kLongestConfigLine.
    explicit KeyValueConfig(const std::string& fileName);

    // Reads every line of `in` the same way; throws InvalidConfigFile, naming
    // the file "(stream)", for an over-long line.
    explicit KeyValueConfig(std::istream& in);

    // The value stored for `key`. An absent key is added with an empty value
    // first, so every key the program asked for is listed with the entries.
    const std::string& lookup(const std::string& key);

private:
    void readLines(std::istream& in, const std::string& fileName);
    void readLine(std::string line, int number);
};

}  // namespace cloudreg
