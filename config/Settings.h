#pragma once

#include <string>
#include <vector>

#include "cloudreg/Settings.h"
#include "config/KeyValueConfig.h"

namespace cloudreg {

// The registration settings of a configuration file, and the file's entries
// as read (with an empty entry for every key the file lacks), in key order.
struct ConfigFileSettings {
    Settings settings;
    std::map<std::string, std::string> entries;
    // The optional "distTransCache": the file the model's grid is loaded
    // from, or kept in after a build; empty when the file has no such key.
    std::string gridCacheFile;
    // One line for every line skipped, every key nothing reads and every
    // setting the file lacks (taken as 0), in that order, each naming the
    // file; the program prints them on standard error.
    std::vector<std::string> warnings;
};

// Reads `configFName`, its twelve registration settings and the optional
// grid cache; throws UnreadableConfigFile when the file cannot be read,
// InvalidConfigFile when it is no regular file or has an over-long line.
ConfigFileSettings loadSettings(const std::string& configFName);

// The twelve settings from a table read already. Every key is read, a missing
// or non-numeric value as 0 (which the engine may then refuse); looking a key
// up adds it to `config`, empty, when it is missing, which is how it comes to
// be listed.
Settings applySettings(KeyValueConfig& config);

}  // namespace cloudreg
