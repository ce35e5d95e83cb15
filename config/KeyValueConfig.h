#pragma once

#include <istream>
#include <map>
#include <stdexcept>
#include <string>

namespace cloudreg {

// A configuration file that cannot be opened or read (a folder, a failing
// device). what() is the file name.
class UnreadableConfigFile : public std::runtime_error {
public:
    explicit UnreadableConfigFile(const std::string& fileName) : std::runtime_error(fileName) {}
};

// The key/value lines of a configuration file, ordered by key. std::string
// compares its bytes as unsigned characters, a shorter prefix first, which is
// the listing order users see in the CONFIG block.
class KeyValueConfig {
public:
    std::map<std::string, std::string> entries;

    // Reads the whole file; throws UnreadableConfigFile.
    explicit KeyValueConfig(const std::string& fileName);

    // Reads every line of `in` the same way.
    explicit KeyValueConfig(std::istream& in);

    // The value stored for `key`. An absent key is added with an empty value
    // first, so every key the program asked for is listed with the entries.
    const std::string& lookup(const std::string& key);

private:
    void readLines(std::istream& in);
    void readLine(std::string line);
};

}  // namespace cloudreg
