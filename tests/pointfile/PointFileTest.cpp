/*
 * Checks the point reader at two levels. readPoints works on an in-memory stream and returns the
 * problem as text, empty on success, while loadPointFile works on a path and throws PointFileError
 * with the path in its message. Two tables of named cases drive the stream level, one of accepted
 * contents with their coordinates and one of refused contents with their messages. Separate tests
 * cover rounding, a huge count and real paths. Messages are compared whole, so rewording one in
 * the reader means changing it here too.
 */
#include "pointfile/PointFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "tests/config/TempFile.h"

namespace {

using cloudreg::loadPointFile;
using cloudreg::Point3;
using cloudreg::PointCloud;
using cloudreg::PointFileError;
using cloudreg::readPoints;

// Flattens the points in file order as x, y, z, so that one vector comparison covers a whole
// cloud. Index i belongs to point i / 3, counted from 0: a mismatch at index 4 is the y of the
// second point.
std::vector<float> coordinatesOf(const PointCloud& cloud) {
    std::vector<float> values;
    for (const Point3& p : cloud.points) {
        values.insert(values.end(), {p.x, p.y, p.z});
    }
    return values;
}

// The coordinates lie flat, three to a point, because the test derives the expected count from
// their number: 9 values mean 3 points.
struct GoodCase {
    const char* name;
    std::string content;
    std::vector<float> coordinates;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// GoodCase. Without it a failure would show the raw bytes of the struct.
void PrintTo(const GoodCase& c, std::ostream* out) { *out << c.name; }

class ReadPointsTest : public testing::TestWithParam<GoodCase> {};

TEST_P(ReadPointsTest, ReadsTheAnnouncedPoints) {
    std::istringstream in(GetParam().content);
    PointCloud cloud;
    // Stops the test here on a refusal, since the comparisons below would only add noise to the
    // message.
    ASSERT_EQ(readPoints(in, cloud), "");
    EXPECT_EQ(cloud.count, static_cast<int32_t>(GetParam().coordinates.size() / 3));
    // The count is held apart from the vector, so the two could disagree.
    EXPECT_EQ(cloud.points.size(), static_cast<size_t>(cloud.count));
    // Exact float equality, without a tolerance: the text 0.1 must become the very float that the
    // literal 0.1f is.
    EXPECT_EQ(coordinatesOf(cloud), GetParam().coordinates);
}

const std::vector<float> kTwoPoints = {1.0f, -2.5f, 3e-3f, 0.1f, 0.2f, 0.3f};

// In these cases the count alone decides where reading ends, and any white space separates
// numbers. The case names become test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ReadPointsTest,
    testing::Values(
        GoodCase{"OnePointPerLine", "2\n1 -2.5 3e-3\n0.1 0.2 0.3\n", kTwoPoints},
        GoodCase{"AllOnOneLine", "2 1 -2.5 3e-3 0.1 0.2 0.3", kTwoPoints},
        GoodCase{"TabsAndBlankLines", "2\n\n1\t-2.5\t3e-3\n\n  0.1 0.2\n0.3", kTwoPoints},
        GoodCase{"CarriageReturnLineFeed", "2\r\n1 -2.5 3e-3\r\n0.1 0.2 0.3\r\n", kTwoPoints},
        GoodCase{"ContentAfterTheAnnouncedPointsIsNotRead", "2\n1 -2.5 3e-3\n0.1 0.2 0.3\n4 5 6\nend\n", kTwoPoints},
        GoodCase{"ThreeOfFivePointLines", "3\n1 1 1\n2 2 2\n3 3 3\n4 4 4\n5 5 5\n", {1, 1, 1, 2, 2, 2, 3, 3, 3}},
        GoodCase{"CountAndFirstPointOnOneLine", "2 1 -2.5 3e-3\n0.1 0.2 0.3\n", kTwoPoints},
        GoodCase{"SignedCountAndNumbers", "+2\n+1 -2.5 .003\n0.1 0.2 3E-1\n", kTwoPoints},
        // One line of four values among lines of three is no layout
        // of four values a line.
        GoodCase{"ALongerLineAmongPointLines", "2\n1 -2.5 3e-3\n0.1 0.2 0.3 9\n", kTwoPoints}),
    [](const testing::TestParamInfo<GoodCase>& info) { return std::string(info.param.name); });

TEST(ReadPointsTest, RoundsEachCoordinateOnceToSinglePrecision) {
    // 1 + 2^-24 is the midpoint between the floats 1 and 1 + 2^-23, and it is
    // a double. The y text lies a hair above it: rounded once it gives the
    // upper float, but through a double it would become the midpoint and then
    // round to even, the lower one. The x text is the midpoint itself.
    std::istringstream in("1\n1.000000059604644775390625 1.000000059604644775390625000001 0\n");
    PointCloud cloud;
    ASSERT_EQ(readPoints(in, cloud), "");
    // A tie goes to the float with the even last bit, here 1.
    EXPECT_EQ(cloud.points[0].x, 1.0f);
    // Both arguments are floats so that the neighbour is the next float, 1 + 2^-23. With doubles
    // it would be the next double, which no float result equals.
    EXPECT_EQ(cloud.points[0].y, std::nextafter(1.0f, 2.0f));
}

// The problem is the bare text from readPoints, without the file name that loadPointFile puts
// before it.
struct BadCase {
    const char* name;
    std::string content;
    std::string problem;
};

void PrintTo(const BadCase& c, std::ostream* out) { *out << c.name; }

class RejectPointsTest : public testing::TestWithParam<BadCase> {};

TEST_P(RejectPointsTest, NamesWhatIsWrong) {
    std::istringstream in(GetParam().content);
    PointCloud cloud;
    EXPECT_EQ(readPoints(in, cloud), GetParam().problem);
    // Holds also when whole points came before the error: LastPointIncomplete has one good point,
    // and the cloud must still end up empty.
    EXPECT_TRUE(cloud.points.empty());
}

// Several contents are wrong in more than one way, and the table fixes which message wins.
// TwoValuesALineTooFewForTheCount has 4 values where 3 points need 9, yet the line layout is
// reported, not the shortage. Points are numbered from 1 in the messages.
INSTANTIATE_TEST_SUITE_P(
    Contents, RejectPointsTest,
    testing::Values(
        BadCase{"EmptyFile", "", "the point count is missing or not a number"},
        BadCase{"CountNotANumber", "ten\n1 2 3\n", "the point count is missing or not a number"},
        BadCase{"CountTooLarge", "99999999999\n", "the point count is too large for a 32-bit count"},
        BadCase{"NegativeCount", "-5\n1 2 3\n", "negative point count -5"},
        BadCase{"ZeroPoints", "0\n", "it holds no points"},
        BadCase{"FewerPointsThanAnnounced", "10\n1 2 3\n4 5 6\n7 8 9\n", "it announces 10 points but holds only 3"},
        BadCase{"LastPointIncomplete", "2\n1 2 3\n4 5\n", "it announces 2 points but holds only 1"},
        BadCase{"WordInsteadOfNumber", "2\n1 2 3\n4 abc 6\n", "coordinate y of point 2 is not a number"},
        BadCase{"NotANumberText", "1\nnan 0 0\n", "coordinate x of point 1 is not a number"},
        BadCase{"InfinityText", "1\n0 0 inf\n", "coordinate z of point 1 is not a number"},
        BadCase{"BeyondFloatRange", "1\n0 1e39 0\n",
                "coordinate y of point 1 is not finite (beyond the range of a float)"},
        BadCase{"NegativeBeyondFloatRange", "1\n-1e39 0 0\n",
                "coordinate x of point 1 is not finite (beyond the range of a float)"},
        BadCase{"DanglingExponent", "1\n0 0 1.5e", "coordinate z of point 1 is not a number"},
        // A count is one whole number: "1.5" is not 1 followed by a coordinate
        // ".5", nor "1000.0" 1000 followed by ".0".
        BadCase{"CountWithAFraction", "1.5\n1 2 3\n", "the point count 1.5 is not a whole number"},
        BadCase{"CountWrittenWithAPoint", "1000.0\n1 2 3\n", "the point count 1000.0 is not a whole number"},
        BadCase{"CountRunIntoAWord", "2points\n1 2 3\n4 5 6\n", "the point count is missing or not a number"},
        // The common layouts without a count line.
        BadCase{"NoCountLine", "0.1 0.2 0.3\n0.4 0.5 0.6\n",
                "the first line must be the number of points; this file starts with a line of 3 numbers"},
        BadCase{"NoCountLineWholeNumbers", "1 2 3\n4 5 6\n7 8 9\n",
                "the first line must be the number of points; this file starts with a line of 3 numbers"},
        BadCase{"CommaSeparated", "0.1,0.2,0.3\n0.4,0.5,0.6\n",
                "the first line must be the number of points; this file starts with a line of 3 comma-separated "
                "numbers"},
        // A coordinate is one number ending at white space.
        BadCase{"TwoPointsInOneNumber", "1\n0.1.2 0 0\n", "coordinate x of point 1 is not a number"},
        BadCase{"NumberRunIntoAWord", "1\n1 2 3abc\n", "coordinate z of point 1 is not a number"},
        BadCase{"HexadecimalNumber", "1\n0x1p3 0 0\n", "coordinate x of point 1 is not a number"},
        // Lines of another number of values than three, on every line.
        BadCase{"FourValuesALine", "2\n1 2 3 4\n5 6 7 8\n",
                "its lines hold 4 values each, where a point is one line of x y z (3 values)"},
        BadCase{"TwoValuesALine", "2\n1 2\n3 4\n5 6\n",
                "its lines hold 2 values each, where a point is one line of x y z (3 values)"},
        BadCase{"TwoValuesALineTooFewForTheCount", "3\n1 2\n3 4\n",
                "its lines hold 2 values each, where a point is one line of x y z (3 values)"}),
    [](const testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

// The count fits in 32 bits, whose signed maximum is 2147483647, so it passes the size check.
// Reserving three floats for each point would ask for 24 GB before the reader saw that only one
// point follows.
TEST(ReadPointsTest, AHugeAnnouncedCountDoesNotReserveItsSize) {
    std::istringstream in("2000000000\n1 2 3\n");
    PointCloud cloud;
    EXPECT_EQ(readPoints(in, cloud), "it announces 2000000000 points but holds only 1");
}

TEST(LoadPointFileTest, ReadsAFile) {
    TempFile file("3\n1 2 3\n4 5 6\n7 8 9\n", "model.txt");
    const PointCloud cloud = loadPointFile(file.path());
    EXPECT_EQ(cloud.count, 3);
    EXPECT_EQ(coordinatesOf(cloud), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// The message is the one line the program prints for the file.
std::string refusalOf(const std::string& fileName) {
    // An accepted file yields a text that no expected refusal equals, so the failure shows how
    // many points were read. Exceptions of another type are not caught and fail the test.
    try {
        const PointCloud cloud = loadPointFile(fileName);
        return "read " + std::to_string(cloud.count) + " points";
    } catch (const PointFileError& refused) {
        return refused.what();
    }
}

TEST(LoadPointFileTest, AMissingFileIsUnableToOpen) {
    EXPECT_EQ(refusalOf("no-such-folder/model.txt"), "Unable to open point file 'no-such-folder/model.txt'");
}

// A folder opens like a file, but reading it fails: that is no "not a number".
TEST(LoadPointFileTest, AFolderIsUnableToOpen) {
    // Created only to have a folder that surely exists; its content plays no part.
    const TempFile file("", "model.txt");
    const std::string folder = file.path().substr(0, file.path().rfind('/'));
    EXPECT_EQ(refusalOf(folder), "Unable to open point file '" + folder + "'");
}

TEST(LoadPointFileTest, InvalidContentNamesTheFileAndTheProblem) {
    TempFile file("4\n1 2 3\n", "data.txt");
    EXPECT_EQ(refusalOf(file.path()),
              "Invalid point file '" + file.path() + "': it announces 4 points but holds only 1");
    // Checks the wording on its own, with no file or reader involved.
    EXPECT_STREQ(cloudreg::invalidPointFile("m.txt", "why").what(), "Invalid point file 'm.txt': why");
}

}  // namespace
