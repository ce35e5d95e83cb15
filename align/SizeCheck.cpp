/*
 * Compares the sizes of two clouds and words a warning when they differ too much. sizeMismatch
 * returns nothing, a ratio alone, or a ratio with a scale and unit names; sizeWarningText picks
 * its message by whether that scale is set.
 */
#include "align/SizeCheck.h"

#include <cmath>
#include <cstdio>

namespace cloudreg::align {

namespace {

// How many of the smaller unit make one of the larger.
struct Conversion {
    double factor;
    const char* smaller;
    const char* larger;
};

constexpr Conversion kConversions[] = {
    {10.0, "millimetres", "centimetres"}, {25.4, "millimetres", "inches"}, {39.37, "inches", "metres"},
    {100.0, "centimetres", "metres"},     {304.8, "millimetres", "feet"},  {1000.0, "millimetres", "metres"},
};

// Largest factor off a conversion, either way: 10 takes ratios from about 7.7 to 13.
constexpr double kRecognisedWithin = 1.3;
constexpr double kLargeRatio = 3.0;

std::string number(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

}  // namespace

std::optional<SizeMismatch> sizeMismatch(double modelSize, double dataSize) {
    // Written as negated comparisons so that NaN is turned away too; zero would break the division
    // or the logarithm.
    if (!(modelSize > 0.0) || !(dataSize > 0.0) || !std::isfinite(modelSize) || !std::isfinite(dataSize)) {
        return std::nullopt;
    }
    SizeMismatch mismatch;
    mismatch.ratio = dataSize / modelSize;
    // The absolute logarithm treats 10 and 1/10 alike; dataLarger keeps the direction.
    const double logRatio = std::fabs(std::log(mismatch.ratio));
    const bool dataLarger = mismatch.ratio > 1.0;
    double nearest = std::log(kRecognisedWithin);
    for (const Conversion& conversion : kConversions) {
        const double off = std::fabs(logRatio - std::log(conversion.factor));
        // The windows of 25.4 and 39.37 overlap, so the nearest factor wins: 32 is nearer 39.37. A
        // ratio of 25 gives a scale of 1/25.4, data in millimetres, model in inches.
        if (off < nearest) {
            nearest = off;
            // Data that look larger are in the smaller unit.
            mismatch.suggestedScale = dataLarger ? 1.0 / conversion.factor : conversion.factor;
            mismatch.dataUnits = dataLarger ? conversion.smaller : conversion.larger;
            mismatch.modelUnits = dataLarger ? conversion.larger : conversion.smaller;
        }
    }
    // A ratio of 2 is let pass; 5 matches no conversion but is still reported, without a scale.
    if (!mismatch.suggestedScale && logRatio <= std::log(kLargeRatio)) {
        return std::nullopt;
    }
    return mismatch;
}

// scaleOption must not be empty, since back() reads its last character: after '=' the number
// follows directly, otherwise after a space.
std::string sizeWarningText(const SizeMismatch& mismatch, const std::string& scaleOption) {
    const std::string times = mismatch.ratio >= 1.0 ? number("%.4g", mismatch.ratio) + " times the model's size"
                                                    : number("%.4g", mismatch.ratio) + " of the model's size";
    if (mismatch.suggestedScale) {
        return "the data are about " + times + ": if the data are in " + mismatch.dataUnits + " and the model in " +
               mismatch.modelUnits + ", give " + scaleOption + (scaleOption.back() == '=' ? "" : " ") +
               number("%.6g", *mismatch.suggestedScale) + " to align them";
    }
    return "the data are about " + times +
           " (RMS distance from the centroid): the clouds may not be of the same object or at the same scale" +
           (mismatch.ratio < 1.0 ? " (unless the data cover a small part of the model)" : "");
}

}  // namespace cloudreg::align
