#include "config/Settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <ostream>
#include <string>

#include "tests/config/TempFile.h"

// The too-large-grid case asks the allocator for more than any machine has.
// Under AddressSanitizer such a request aborts unless the allocator is told
// to answer it with null, as the C library does.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}
#endif

namespace {

struct Loaded {
    RegistrationSolver solver;
    std::string output;
};

void load(const std::string& content, Loaded& loaded) {
    TempFile file(content, "config.txt");
    std::ostringstream out;
    loadSettings(loaded.solver, file.path(), out);
    loaded.output = out.str();
}

TEST(LoadSettingsTest, StoresEveryKeyAndPrintsTheConfigBlock) {
    Loaded loaded;
    load("MSEThresh = 0.001\nrotMinX -3.1416\nrotMinY -3.1416\nrotMinZ -3.1416\nrotWidth 6.2832\n"
         "transMinX -0.5\ntransMinY -0.25\ntransMinZ -0.125\ntransWidth 1.0\ntrimFraction 0.1\n"
         "distTransSize 300\ndistTransExpandFactor 2.0\nextraKey kept\n",
         loaded);
    const RegistrationSolver& s = loaded.solver;
    // Floats are the double from atof narrowed once.
    EXPECT_EQ(s.mseThreshold, static_cast<float>(0.001));
    EXPECT_EQ(s.initialRotation.minX, static_cast<float>(-3.1416));
    EXPECT_EQ(s.initialRotation.minY, static_cast<float>(-3.1416));
    EXPECT_EQ(s.initialRotation.minZ, static_cast<float>(-3.1416));
    EXPECT_EQ(s.initialRotation.width, static_cast<float>(6.2832));
    EXPECT_EQ(s.initialTranslation.minX, -0.5f);
    EXPECT_EQ(s.initialTranslation.minY, -0.25f);
    EXPECT_EQ(s.initialTranslation.minZ, -0.125f);
    EXPECT_EQ(s.initialTranslation.width, 1.0f);
    EXPECT_EQ(s.trimFraction, static_cast<float>(0.1));
    EXPECT_TRUE(s.trimEnabled);
    EXPECT_EQ(s.distanceGrid.gridSize, 300);
    EXPECT_EQ(s.distanceGrid.expandFactor, 2.0);
    EXPECT_EQ(loaded.output,
              "CONFIG:\n(MSEThresh)->(0.001)\n(distTransExpandFactor)->(2.0)\n(distTransSize)->(300)\n"
              "(extraKey)->(kept)\n(rotMinX)->(-3.1416)\n(rotMinY)->(-3.1416)\n(rotMinZ)->(-3.1416)\n"
              "(rotWidth)->(6.2832)\n(transMinX)->(-0.5)\n(transMinY)->(-0.25)\n(transMinZ)->(-0.125)\n"
              "(transWidth)->(1.0)\n(trimFraction)->(0.1)\n\n");
}

TEST(LoadSettingsTest, AnEmptyFileListsTheTwelveKeysAndStoresZeros) {
    Loaded loaded;
    load("", loaded);
    const RegistrationSolver& s = loaded.solver;
    EXPECT_EQ(loaded.output,
              "CONFIG:\n(MSEThresh)->()\n(distTransExpandFactor)->()\n(distTransSize)->()\n(rotMinX)->()\n"
              "(rotMinY)->()\n(rotMinZ)->()\n(rotWidth)->()\n(transMinX)->()\n(transMinY)->()\n(transMinZ)->()\n"
              "(transWidth)->()\n(trimFraction)->()\n\n");
    // No constructor default survives, the rotation cube included.
    EXPECT_EQ(s.initialRotation.minX, 0.0f);
    EXPECT_EQ(s.initialRotation.width, 0.0f);
    EXPECT_EQ(s.mseThreshold, 0.0f);
    EXPECT_EQ(s.initialTranslation.width, 0.0f);
    EXPECT_EQ(s.distanceGrid.gridSize, 0);
    EXPECT_EQ(s.distanceGrid.expandFactor, 0.0);
    EXPECT_FALSE(s.trimEnabled);
}

struct ValueCase {
    const char* line;
    bool trimEnabled;
};

void PrintTo(const ValueCase& c, std::ostream* out) {
    *out << c.line;
}

class TrimSwitchTest : public testing::TestWithParam<ValueCase> {};

TEST_P(TrimSwitchTest, OnlyValuesFromOneThousandthUpKeepTrimmingOn) {
    Loaded loaded;
    load(GetParam().line, loaded);
    EXPECT_EQ(loaded.solver.trimEnabled, GetParam().trimEnabled) << GetParam().line;
}

// 0.001 rounds to a float slightly above 0.001, so it keeps trimming on.
INSTANTIATE_TEST_SUITE_P(Fractions, TrimSwitchTest,
                         testing::Values(ValueCase{"trimFraction 0.001", true}, ValueCase{"trimFraction 0.1", true},
                                         ValueCase{"trimFraction 0.00099", false},
                                         ValueCase{"trimFraction 0", false}, ValueCase{"trimFraction -0.2", false},
                                         ValueCase{"trimFraction none", false}));

TEST(LoadSettingsTest, NumbersAreTheirLeadingNumericText) {
    Loaded loaded;
    load("distTransSize 300.7\nrotWidth 1.5abc\nMSEThresh abc\n", loaded);
    EXPECT_EQ(loaded.solver.distanceGrid.gridSize, 300);
    EXPECT_EQ(loaded.solver.initialRotation.width, 1.5f);
    EXPECT_EQ(loaded.solver.mseThreshold, 0.0f);
}

TEST(LoadSettingsDeathTest, MissingFileEndsWithStatusMinusTwo) {
    EXPECT_EXIT(
        {
            RegistrationSolver solver;
            loadSettings(solver, "no-such-folder/config.txt", std::cerr);
        },
        testing::ExitedWithCode(254), "^Unable to open config file 'no-such-folder/config.txt'\n$");
}

TEST(InlierCountTest, TruncatesTheSinglePrecisionProduct) {
    EXPECT_EQ(inlierCountFor(0.1f, true, 1000), 900);
    EXPECT_EQ(inlierCountFor(0.3f, true, 10), 7);
    EXPECT_EQ(inlierCountFor(0.5f, false, 10), 10);
    EXPECT_EQ(inlierCountFor(0.9999f, true, 1000), 0);
    // 1 - 0.999f is a little below 0.001 in single precision: no inlier.
    EXPECT_EQ(inlierCountFor(0.999f, true, 1000), 0);
    EXPECT_EQ(inlierCountFor(0.998f, true, 1000), 1);
    EXPECT_EQ(inlierCountFor(1.0f, true, 1000), 0);
    EXPECT_EQ(inlierCountFor(3.0f, true, 1000), 0);
    EXPECT_EQ(inlierCountFor(std::numeric_limits<float>::quiet_NaN(), true, 1000), 0);
}

struct GridCase {
    const char* name;
    int gridSize;
    double expandFactor;
    std::string problem;
};

void PrintTo(const GridCase& c, std::ostream* out) {
    *out << c.name;
}

class GridSettingTest : public testing::TestWithParam<GridCase> {};

TEST_P(GridSettingTest, RejectsGridsThatCannotWork) {
    RegistrationSolver solver;
    solver.distanceGrid.gridSize = GetParam().gridSize;
    solver.distanceGrid.expandFactor = GetParam().expandFactor;
    EXPECT_EQ(findGridSettingProblem(solver, "cfg.txt"), GetParam().problem);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, GridSettingTest,
    testing::Values(
        GridCase{"Usual", 300, 2.0, ""}, GridCase{"OneCell", 1, 0.5, ""},
        GridCase{"ZeroSize", 0, 2.0, "Invalid setting distTransSize = 0 in 'cfg.txt': must be between 1 and 32767"},
        GridCase{"NegativeSize", -4, 2.0,
                 "Invalid setting distTransSize = -4 in 'cfg.txt': must be between 1 and 32767"},
        GridCase{"BeyondOffsetRange", 32768, 2.0,
                 "Invalid setting distTransSize = 32768 in 'cfg.txt': must be between 1 and 32767"},
        GridCase{"TooLargeToAllocate", 32767, 2.0,
                 "Invalid setting distTransSize = 32767 in 'cfg.txt': a grid of 32767^3 cells needs "
                 "422173811539956 bytes, more memory than can be allocated"},
        GridCase{"ZeroFactor", 64, 0.0,
                 "Invalid setting distTransExpandFactor = 0 in 'cfg.txt': must be a finite number above 0"},
        GridCase{"NegativeFactor", 64, -1.5,
                 "Invalid setting distTransExpandFactor = -1.5 in 'cfg.txt': must be a finite number above 0"},
        GridCase{"InfiniteFactor", 64, HUGE_VAL,
                 "Invalid setting distTransExpandFactor = inf in 'cfg.txt': must be a finite number above 0"}),
    [](const testing::TestParamInfo<GridCase>& info) { return std::string(info.param.name); });

TEST(TrimSettingTest, RejectsAFractionThatKeepsNoInlier) {
    RegistrationSolver solver;
    solver.trimFraction = 0.9999f;
    solver.trimEnabled = true;
    EXPECT_EQ(findTrimSettingProblem(solver, 1000, "cfg.txt"),
              "Invalid setting trimFraction = 0.9999 in 'cfg.txt': keeps no inlier of the 1000 data points");
    EXPECT_EQ(findTrimSettingProblem(solver, 20000, "cfg.txt"), "");
    solver.trimEnabled = false;
    EXPECT_EQ(findTrimSettingProblem(solver, 1000, "cfg.txt"), "");
}

TEST(RejectSettingDeathTest, EndsWithStatusMinusTwo) {
    rejectSettingProblem("");  // nothing to report: returns
    EXPECT_EXIT(rejectSettingProblem("Invalid setting x = 1 in 'c': why", std::cerr), testing::ExitedWithCode(254),
                "^Invalid setting x = 1 in 'c': why\n$");
}

}  // namespace
