// Scans in different units: which size ratios are named as a unit mix-up,
// which as some other mismatch, and which pass without a word.

#include <gtest/gtest.h>

#include <string>

#include "align/SizeCheck.h"

namespace {

using cloudreg::align::sizeMismatch;
using cloudreg::align::sizeWarningText;

struct UnitCase {
    double ratio;  // data size / model size
    double scale;  // the data scale that undoes it
    const char* dataUnits;
    const char* modelUnits;
};

// Every conversion both ways, off its exact value by as much as a partial
// scan or sampling leaves (within 1.3 of it).
const UnitCase kUnitCases[] = {
    {1000.0, 0.001, "millimetres", "metres"},        {0.001, 1000.0, "metres", "millimetres"},
    {100.0, 0.01, "centimetres", "metres"},          {0.01, 100.0, "metres", "centimetres"},
    {10.0, 0.1, "millimetres", "centimetres"},       {0.1, 10.0, "centimetres", "millimetres"},
    {25.4, 1 / 25.4, "millimetres", "inches"},       {1 / 25.4, 25.4, "inches", "millimetres"},
    {304.8, 1 / 304.8, "millimetres", "feet"},       {1 / 304.8, 304.8, "feet", "millimetres"},
    {39.37, 1 / 39.37, "inches", "metres"},          {1 / 39.37, 39.37, "metres", "inches"},
    {1000.0 * 0.8, 0.001, "millimetres", "metres"},  {1000.0 * 1.25, 0.001, "millimetres", "metres"},
    {25.4 * 1.2, 1 / 25.4, "millimetres", "inches"}, {39.37 / 1.2, 1 / 39.37, "inches", "metres"},
};

TEST(SizeCheck, NamesTheUnitsAndTheScaleOfEveryConversion) {
    for (const UnitCase& c : kUnitCases) {
        // The same ratio whatever the absolute sizes.
        for (const double modelSize : {0.002, 1.0, 3.0e4}) {
            const auto mismatch = sizeMismatch(modelSize, modelSize * c.ratio);
            ASSERT_TRUE(mismatch) << c.ratio;
            ASSERT_TRUE(mismatch->suggestedScale) << c.ratio;
            EXPECT_NEAR(c.scale, *mismatch->suggestedScale, 1e-9 * c.scale) << c.ratio;
            EXPECT_EQ(c.dataUnits, mismatch->dataUnits) << c.ratio;
            EXPECT_EQ(c.modelUnits, mismatch->modelUnits) << c.ratio;
        }
    }
}

TEST(SizeCheck, OtherLargeRatiosAreAMismatchWithoutUnitsAndAlikeSizesNothing) {
    for (const double ratio : {5.0, 0.2, 60.0, 1.0e5, 1.0e-6}) {
        const auto mismatch = sizeMismatch(2.0, 2.0 * ratio);
        ASSERT_TRUE(mismatch) << ratio;
        EXPECT_FALSE(mismatch->suggestedScale) << ratio;
        EXPECT_NE(std::string::npos, sizeWarningText(*mismatch, "--data-scale").find("may not be of the same object"));
    }
    // A half scan, a sparse one, a slightly larger cloud: the same units.
    for (const double ratio : {1.0, 0.5, 0.7, 1.4, 2.9, 1 / 2.9}) {
        EXPECT_FALSE(sizeMismatch(2.0, 2.0 * ratio)) << ratio;
    }
    // Sizes that say nothing.
    EXPECT_FALSE(sizeMismatch(0.0, 1.0));
    EXPECT_FALSE(sizeMismatch(1.0, 0.0));
}

TEST(SizeCheck, TheWarningSpellsTheOptionAsTheCallerDoes) {
    const auto mismatch = sizeMismatch(1.0, 1000.0);
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(
        "the data are about 1000 times the model's size: if the data are in millimetres and the model in "
        "metres, give --data-scale 0.001 to align them",
        sizeWarningText(*mismatch, "--data-scale"));
    EXPECT_NE(std::string::npos, sizeWarningText(*mismatch, "data_scale=").find("give data_scale=0.001 to"));
}

}  // namespace
