#pragma once

// The other classic mistake before a run: scans in different units. A scan
// in millimetres against a model in metres is a thousand times too large,
// and the search would fit it as it is, to no purpose. The check compares
// the clouds' sizes and, where they differ by about a unit conversion, says
// which units they likely are and which data scale fixes it.
//
// Size is the RMS distance of a cloud's points from its centroid: unlike the
// largest distance, one stray point does not move it. A partial scan of the
// model is smaller than the model, but rarely by more than a factor of two,
// so a conversion factor is recognised within a factor of 1.3 of its value,
// the nearest one winning (25.4 and 39.37 are the closest pair, 1.55
// apart). Any other ratio beyond 3 either way is worth a word too: the clouds
// may not be of one object, or not at one scale.

#include <optional>
#include <string>

namespace cloudreg::align {

struct SizeMismatch {
    double ratio = 1.0;  // data size / model size
    // A unit conversion that explains it, with the data scale that undoes it;
    // no units when the ratio matches none.
    std::optional<double> suggestedScale;
    std::string dataUnits;  // "millimetres", ...
    std::string modelUnits;
};

// Null when the sizes are alike (or either is not a positive finite number).
std::optional<SizeMismatch> sizeMismatch(double modelSize, double dataSize);

// The warning in a user's words; `scaleOption` is how the caller spells the
// data scale ("--data-scale", "data_scale=").
std::string sizeWarningText(const SizeMismatch& mismatch, const std::string& scaleOption);

}  // namespace cloudreg::align
