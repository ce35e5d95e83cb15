#pragma once

#include <iostream>
#include <istream>
#include <map>
#include <string>

// The key/value lines of a configuration file, ordered by key. std::string
// compares its bytes as unsigned characters, a shorter prefix first, which is
// the listing order users see in the CONFIG block.
class KeyValueConfig {
public:
    std::map<std::string, std::string> entries;

    // Reads the whole file. A file that cannot be opened ends the process with
    // status -2 after one line on `messages`.
    explicit KeyValueConfig(const std::string& fileName, std::ostream& messages = std::cout);

    // Reads every line of `in` the same way; the stream's origin is the
    // caller's business, so nothing here ends the process.
    explicit KeyValueConfig(std::istream& in);

    // The value stored for `key`. An absent key is added with an empty value
    // first, so every key the program asked for shows up in printEntries.
    const std::string& lookup(const std::string& key);

    // One line "(key)->(value)" per entry, in key order.
    void printEntries(std::ostream& out = std::cout) const;

private:
    void readLines(std::istream& in);
    void readLine(std::string line);
};
