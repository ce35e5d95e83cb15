#include "config/Settings.h"

#include <cstdlib>
#include <map>
#include <utility>

#include "config/NumberText.h"
#include "config/SettingKeys.h"

namespace cloudreg {

namespace {

// atof gives a double; settings held in single precision are narrowed from it,
// so a value is rounded once, from its correctly converted double.
float readFloat(KeyValueConfig& config, const char* key) {
    return static_cast<float>(std::atof(config.lookup(key).c_str()));
}

bool isKnownKey(const std::string& key) {
    for (const char* known : kSettingKeys) {
        if (key == known) return true;
    }
    return key == keys::kGridCache;
}

// A misspelt key or a line that does not parse leaves its setting at 0
// without a word; these lines say what was not read, and where.
std::vector<std::string> warningsOf(const KeyValueConfig& config, const std::string& configFName) {
    const std::string file = "Warning: config file '" + configFName + "' ";
    std::map<int, std::string> byLine;
    for (const SkippedLine& skipped : config.skipped) {
        byLine[skipped.line] = file + "line " + std::to_string(skipped.line) + " skipped: " + skipped.why;
    }
    for (const auto& entry : config.entryLines) {
        if (!isKnownKey(entry.first)) {
            byLine[entry.second] = file + "line " + std::to_string(entry.second) + ": unknown key '" + entry.first +
                                   "' is not read";
        }
    }
    std::vector<std::string> warnings;
    for (const auto& line : byLine) {
        warnings.push_back(line.second);
    }
    for (const char* known : kSettingKeys) {
        if (config.entries.find(known) == config.entries.end()) {
            warnings.push_back(file + "has no key " + known + "; it is taken as 0");
        }
    }
    return warnings;
}

}  // namespace

ConfigFileSettings loadSettings(const std::string& configFName) {
    KeyValueConfig config(configFName);
    ConfigFileSettings loaded;
    loaded.warnings = warningsOf(config, configFName);
    loaded.settings = applySettings(config);
    // Found, not looked up: a key the file lacks must not join the entries,
    // which are listed as the CONFIG block.
    const auto cache = config.entries.find(keys::kGridCache);
    if (cache != config.entries.end()) {
        loaded.gridCacheFile = cache->second;
    }
    loaded.entries = std::move(config.entries);
    return loaded;
}

Settings applySettings(KeyValueConfig& config) {
    Settings settings;
    SearchSettings& search = settings.search;
    search.mseThreshold = readFloat(config, keys::kMseThreshold);
    search.rotationMin[0] = readFloat(config, keys::kRotationMinX);
    search.rotationMin[1] = readFloat(config, keys::kRotationMinY);
    search.rotationMin[2] = readFloat(config, keys::kRotationMinZ);
    search.rotationWidth = readFloat(config, keys::kRotationWidth);
    search.translationMin[0] = readFloat(config, keys::kTranslationMinX);
    search.translationMin[1] = readFloat(config, keys::kTranslationMinY);
    search.translationMin[2] = readFloat(config, keys::kTranslationMinZ);
    search.translationWidth = readFloat(config, keys::kTranslationWidth);
    // Kept as read: the engine switches trimming off below 0.001.
    search.trimFraction = readFloat(config, keys::kTrimFraction);
    settings.grid.gridSize = saturatingInteger(config.lookup(keys::kGridSize).c_str());
    settings.grid.expandFactor = std::atof(config.lookup(keys::kExpandFactor).c_str());
    return settings;
}

}  // namespace cloudreg
