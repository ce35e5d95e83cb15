#pragma once

// The keys of a configuration file, the one list that the reader,
// cloudreg-align's overrides and report, the Python module's settings and the
// fuzz dictionary all take. Header only: its users need not link the reader.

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
// A cube corner's three keys share a stem, the name of the corner as one
// (rotMin + X, Y, Z).
inline constexpr char kRotationMin[] = "rotMin";
inline constexpr char kTranslationMin[] = "transMin";
// Optional, and no setting of the engine: the model grid's cache file.
inline constexpr char kGridCache[] = "distTransCache";
}  // namespace keys

// The twelve registration settings, in the order the program reads them and
// warns about those missing.
inline constexpr const char* kSettingKeys[] = {keys::kMseThreshold,    keys::kRotationMinX,    keys::kRotationMinY,
                                               keys::kRotationMinZ,    keys::kRotationWidth,   keys::kTranslationMinX,
                                               keys::kTranslationMinY, keys::kTranslationMinZ, keys::kTranslationWidth,
                                               keys::kTrimFraction,    keys::kGridSize,        keys::kExpandFactor};

}  // namespace cloudreg
