#pragma once

// The keys of a configuration file, the one list that the reader, the
// program's messages, cloudreg-align's overrides and report, the Python
// module's names and the fuzz dictionary all take. Header only: the engine's
// users reach it without linking the reader.

#include <cstddef>

namespace cloudreg {

namespace keys {
inline constexpr char kMseThreshold[] = "MSEThresh";
inline constexpr char kRotationMinX[] = "rotMinX";
inline constexpr char kRotationMinY[] = "rotMinY";
inline constexpr char kRotationMinZ[] = "rotMinZ";
inline constexpr char kRotationWidth[] = "rotWidth";
inline constexpr char kTranslationMinX[] = "transMinX";
inline constexpr char kTranslationMinY[] = "transMinY";
inline constexpr char kTranslationMinZ[] = "transMinZ";
inline constexpr char kTranslationWidth[] = "transWidth";
inline constexpr char kTrimFraction[] = "trimFraction";
inline constexpr char kGridSize[] = "distTransSize";
inline constexpr char kExpandFactor[] = "distTransExpandFactor";
// Optional, and no setting of the engine: the model grid's cache file.
inline constexpr char kGridCache[] = "distTransCache";
}  // namespace keys

// A registration setting's key and the Python keyword it goes by (the three
// keys of a cube's corner share one, a sequence of three).
struct SettingKey {
    const char* key;
    const char* pythonName;
};

// The twelve registration settings, in the order the program reads them and
// warns about those missing.
inline constexpr SettingKey kSettingKeys[] = {
    {keys::kMseThreshold, "mse_threshold"},       {keys::kRotationMinX, "rotation_min"},
    {keys::kRotationMinY, "rotation_min"},        {keys::kRotationMinZ, "rotation_min"},
    {keys::kRotationWidth, "rotation_width"},     {keys::kTranslationMinX, "translation_min"},
    {keys::kTranslationMinY, "translation_min"},  {keys::kTranslationMinZ, "translation_min"},
    {keys::kTranslationWidth, "translation_width"}, {keys::kTrimFraction, "trim_fraction"},
    {keys::kGridSize, "grid_size"},               {keys::kExpandFactor, "expand_factor"}};
inline constexpr size_t kSettingKeyCount = sizeof kSettingKeys / sizeof kSettingKeys[0];

}  // namespace cloudreg
