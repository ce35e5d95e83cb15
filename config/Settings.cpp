#include "config/Settings.h"

#include <cstdlib>
#include <utility>

#include "config/NumberText.h"

namespace cloudreg {

namespace {

// atof gives a double; settings held in single precision are narrowed from it,
// so a value is rounded once, from its correctly converted double.
float readFloat(KeyValueConfig& config, const char* key) {
    return static_cast<float>(std::atof(config.lookup(key).c_str()));
}

}  // namespace

ConfigFileSettings loadSettings(const std::string& configFName) {
    KeyValueConfig config(configFName);
    ConfigFileSettings loaded;
    loaded.settings = applySettings(config);
    // Found, not looked up: a key the file lacks must not join the entries,
    // which are listed as the CONFIG block.
    const auto cache = config.entries.find("distTransCache");
    if (cache != config.entries.end()) {
        loaded.gridCacheFile = cache->second;
    }
    loaded.entries = std::move(config.entries);
    return loaded;
}

Settings applySettings(KeyValueConfig& config) {
    Settings settings;
    SearchSettings& search = settings.search;
    search.mseThreshold = readFloat(config, "MSEThresh");
    search.rotationMin[0] = readFloat(config, "rotMinX");
    search.rotationMin[1] = readFloat(config, "rotMinY");
    search.rotationMin[2] = readFloat(config, "rotMinZ");
    search.rotationWidth = readFloat(config, "rotWidth");
    search.translationMin[0] = readFloat(config, "transMinX");
    search.translationMin[1] = readFloat(config, "transMinY");
    search.translationMin[2] = readFloat(config, "transMinZ");
    search.translationWidth = readFloat(config, "transWidth");
    // Kept as read: the engine switches trimming off below 0.001.
    search.trimFraction = readFloat(config, "trimFraction");
    settings.grid.gridSize = saturatingInteger(config.lookup("distTransSize").c_str());
    settings.grid.expandFactor = std::atof(config.lookup("distTransExpandFactor").c_str());
    return settings;
}

}  // namespace cloudreg
