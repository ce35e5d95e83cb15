/*
 * Draws made-up point clouds through writePicture into a temporary folder and judges the PNG files
 * that come out. Clouds from blob are wrapped by contentOf, which only points into them, and the
 * tests then set a pose, a caption or a second pose before writing. The result is checked in two
 * ways: readBack decodes the file with Open3D, checks its size and format and counts blue and
 * orange pixels, while other tests compare whole files byte for byte. The pixel counts are held
 * against wide margins, so small changes in shading or layout pass.
 */
#include "picture/Picture.h"

#include <gtest/gtest.h>
#include <open3d/geometry/Image.h>
#include <open3d/io/ImageIO.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/TempFolder.h"

namespace {

using cloudreg::picture::kPictureHeight;
using cloudreg::picture::kPictureHeightWithRunnerUp;
using cloudreg::picture::kPictureWidth;
using cloudreg::picture::PictureContent;
using cloudreg::picture::pictureHeight;
using cloudreg::picture::writePicture;

// A lumpy flat ellipsoid, x y z each, shifted by `offset`.
std::vector<double> blob(int count, double offset) {
    std::vector<double> xyz;
    for (int i = 0; i < count; ++i) {
        // Each point turns 2.399963 radians (about 137.5 degrees) on from the last while h steps
        // evenly down, which spreads the points without a random generator, so every run gets the
        // same cloud. The half step keeps h inside -1 to 1: for count 4 it is 0.75, 0.25, -0.25,
        // -0.75, and r never reaches zero.
        const double a = 2.399963 * i, h = 1.0 - 2.0 * (i + 0.5) / count, r = std::sqrt(1 - h * h);
        // The factor peaks at 1.3 where r * cos(a) is 0.6 and h is 0, and is practically 1 on the
        // opposite side. The lump on one side of x only means that a half turn about z does not
        // map the blob quite onto itself.
        const double bump = 1.0 + 0.3 * std::exp(-8 * ((r * std::cos(a) - 0.6) * (r * std::cos(a) - 0.6) + h * h));
        xyz.insert(xyz.end(), {offset + 3 * bump * r * std::cos(a), offset + 2 * bump * r * std::sin(a), offset + h});
    }
    return xyz;
}

// The content holds bare pointers into both vectors, so they must outlive it and must not grow
// between this call and writePicture. Counts are in points, three doubles each.
PictureContent contentOf(const std::vector<double>& model, const std::vector<double>& data) {
    PictureContent content;
    content.model = model.data();
    content.modelCount = model.size() / 3;
    content.data = data.data();
    content.dataCount = data.size() / 3;
    return content;
}

// Pixels clearly of the model's blue and of the data's orange hue (depth
// shading lightens them, so hues rather than exact colours).
struct HueCounts {
    int blue = 0, orange = 0;
};

// Counted from the picture's row `fromRow` of pixels down.
HueCounts readBack(const std::string& path, int height = kPictureHeight, int fromRow = 0) {
    open3d::geometry::Image image;
    // These are EXPECTs because gtest's ASSERT macros cannot be used in a function that returns a
    // value. If the read fails and the image stays empty, the loop below does not run and both
    // counts come back zero.
    EXPECT_TRUE(open3d::io::ReadImage(path, image));
    EXPECT_EQ(image.width_, kPictureWidth);
    EXPECT_EQ(image.height_, height);
    EXPECT_EQ(image.num_of_channels_, 3);
    EXPECT_EQ(image.bytes_per_channel_, 1);
    HueCounts counts;
    // Three bytes a pixel and no padding, so row n starts at byte n * width * 3.
    for (size_t i = size_t(fromRow) * size_t(image.width_) * 3; i + 2 < image.data_.size(); i += 3) {
        // Green is not needed: a pixel counts only when red and blue differ by more than 40, so
        // white, grey and black count as neither. Red 100 with blue 150 is blue; red 100 with blue
        // 130 is nothing.
        const int r = image.data_[i], b = image.data_[i + 2];
        counts.blue += b > r + 40;
        counts.orange += r > b + 40;
    }
    return counts;
}

TEST(Picture, DrawsBothCloudsInTheirColoursAtTheAgreedSize) {
    testfiles::Folder folder;
    const auto model = blob(2000, 0);
    const auto data = blob(500, 2);
    auto content = contentOf(model, data);
    // The data was made 2 off along each axis, and this last column takes it back onto the model.
    content.transform[0][3] = content.transform[1][3] = content.transform[2][3] = -2;
    // The last line holds a control byte and a two-byte UTF-8 letter: a caption with such bytes
    // must still give a picture.
    content.caption = {"RMS ERROR 0.00123", "GAP 1.2e-06 PROVEN", "unknown: \x01 ~ \xc3\xa9"};
    writePicture(folder.path("both.png"), content);
    const HueCounts both = readBack(folder.path("both.png"));

    // Without data only the legend's swatch is orange: the clouds themselves
    // bring thousands of pixels of each colour.
    auto modelOnly = content;
    // Only the count is cleared; the data pointer still points at the cloud. The caption and pose
    // stay the same, so the orange lost is the data's own.
    modelOnly.dataCount = 0;
    writePicture(folder.path("model.png"), modelOnly);
    const HueCounts alone = readBack(folder.path("model.png"));
    EXPECT_GT(both.orange, alone.orange + 2000);
    EXPECT_GT(alone.blue, 2000);
}

TEST(Picture, FarOutliersNeitherShrinkNorTiltTheClouds) {
    testfiles::Folder folder;
    auto model = blob(3000, 0);
    const auto data = blob(1000, 0);
    writePicture(folder.path("plain.png"), contentOf(model, data));
    model.insert(model.end(), {500, -800, 900});
    // The content is built anew because the insert may have moved the model's storage, leaving
    // earlier pointers dangling.
    writePicture(folder.path("outlier.png"), contentOf(model, data));
    const HueCounts plain = readBack(folder.path("plain.png"));
    const HueCounts outlier = readBack(folder.path("outlier.png"));
    // Framed by the outlier, each cloud would be a speck of a few pixels.
    EXPECT_GT(outlier.blue, plain.blue * 9 / 10);
    EXPECT_GT(outlier.orange, plain.orange * 9 / 10);
}

TEST(Picture, SameContentGivesTheSameBytes) {
    testfiles::Folder folder;
    const auto model = blob(3000, 0);
    const auto data = blob(700, 0.5);
    auto content = contentOf(model, data);
    content.caption = {"RMS ERROR 0.5"};
    writePicture(folder.path("a.png"), content);
    writePicture(folder.path("b.png"), content);
    EXPECT_EQ(folder.read("a.png"), folder.read("b.png"));
    // Two empty files would also compare equal, so the comparison above needs this.
    EXPECT_FALSE(folder.read("a.png").empty());

    // A temporary name still gets PNG bytes.
    writePicture(folder.path("c.png.tmp"), content);
    EXPECT_EQ(folder.read("a.png"), folder.read("c.png.tmp"));
}

// Taking the array by reference keeps its 4 by 4 size in the type, so a table of another shape
// does not compile.
void setTransform(cloudreg::RigidTransform& t, const double (&to)[4][4]) {
    for (size_t r = 0; r < 4; ++r)
        for (size_t c = 0; c < 4; ++c) t[r][c] = to[r][c];
}

// The data as a blob shifted by 2, and the pose that puts it back on the
// model's blob.
constexpr double kBack[4][4] = {{1, 0, 0, -2}, {0, 1, 0, -2}, {0, 0, 1, -2}, {0, 0, 0, 1}};

TEST(Picture, RunnerUpAddsARowOfTheDataUnderItsPose) {
    const auto model = blob(3000, 0);
    const auto data = blob(800, 2);
    const std::vector<double> none;
    // The half turn about z a nearly symmetric blob invites, and a pose that
    // leaves the data far off the model.
    constexpr double kFlip[4][4] = {{-1, 0, 0, 2}, {0, -1, 0, 2}, {0, 0, 1, -2}, {0, 0, 0, 1}};
    constexpr double kFarOff[4][4] = {{1, 0, 0, 1000}, {0, 1, 0, 1000}, {0, 0, 1, 1000}, {0, 0, 0, 1}};
    struct Case {
        const char* name;
        const std::vector<double>& data;
        const double (&runnerUp)[4][4];
        // Inclusive bounds on the pixels in the runner-up's row. The far off case needs at least
        // one pixel of each colour, so neither cloud may drop out of the frame, and at most 400,
        // so neither may fill it.
        int minOrange, maxOrange, minBlue, maxBlue;
    };
    // The rows above end within a few pixels of where a two-row picture
    // does, whatever the caption's length: what lies 20 pixels below that is
    // the runner-up's row. Both clouds far apart share a panel as specks of
    // a few hundred pixels, against thousands when they overlap.
    constexpr int kAny = std::numeric_limits<int>::max();
    const Case cases[] = {
        {"flip", data, kFlip, 2000, kAny, 2000, kAny},
        {"far off", data, kFarOff, 1, 400, 1, 400},
        {"no data", none, kFlip, 0, 0, 2000, kAny},
    };
    testfiles::Folder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto content = contentOf(model, c.data);
        setTransform(content.transform, kBack);
        content.caption = {"RMS ERROR 0.01", "AMBIGUOUS"};
        content.hasRunnerUp = true;
        setTransform(content.runnerUpTransform, c.runnerUp);
        content.runnerUpLabel = "RUNNER-UP 179.6 DEG AWAY, WITHIN 3%";
        writePicture(folder.path("runner.png"), content);
        const HueCounts third = readBack(folder.path("runner.png"), kPictureHeightWithRunnerUp, kPictureHeight + 20);
        EXPECT_GE(third.orange, c.minOrange);
        EXPECT_LE(third.orange, c.maxOrange);
        EXPECT_GE(third.blue, c.minBlue);
        EXPECT_LE(third.blue, c.maxBlue);

        // The label is drawn: another one changes the picture.
        content.runnerUpLabel = "RUNNER-UP 90 DEG AWAY";
        writePicture(folder.path("relabelled.png"), content);
        EXPECT_NE(folder.read("runner.png"), folder.read("relabelled.png"));
    }
}

TEST(Picture, WithoutARunnerUpItsPoseAndLabelChangeNothing) {
    testfiles::Folder folder;
    const auto model = blob(2000, 0);
    const auto data = blob(600, 2);
    auto plain = contentOf(model, data);
    setTransform(plain.transform, kBack);
    plain.caption = {"RMS ERROR 0.01"};
    auto unflagged = plain;
    unflagged.runnerUpTransform[0][3] = 50;
    unflagged.runnerUpLabel = "RUNNER-UP 179.6 DEG AWAY, WITHIN 3%";
    writePicture(folder.path("plain.png"), plain);
    writePicture(folder.path("unflagged.png"), unflagged);
    EXPECT_EQ(folder.read("plain.png"), folder.read("unflagged.png"));
    // The counts are not used; the call is for its checks, which hold the picture to the height
    // without a runner-up.
    readBack(folder.path("unflagged.png"));
}

TEST(Picture, DegenerateCloudsStillGiveAPicture) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const auto normal = blob(400, 0);
    const std::vector<double> none;
    const std::vector<double> single{1, 2, 3};
    const std::vector<double> equal{5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
    const std::vector<double> collinear{0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3};
    // The blob is a few units across, a million units from the origin, where neighbouring float
    // values are already 0.0625 apart.
    const auto far = blob(400, 1e6);
    // Five points: one with a NaN, one with an infinity, two ordinary ones, and one whose
    // coordinates are finite but overflow a double when squared.
    const std::vector<double> nonFinite{nan, 0, 0, 1, inf, 0, 0, 0, 1, 1, 1, 1, 1e300, -1e300, 1e300};
    struct Case {
        const char* name;
        const std::vector<double>& model;
        const std::vector<double>& data;
    };
    const Case cases[] = {
        {"empty data", normal, none},           {"empty model", none, normal},        {"both empty", none, none},
        {"single point model", single, normal}, {"all equal", equal, equal},          {"collinear", collinear, single},
        {"million offsets", far, far},          {"non-finite", nonFinite, nonFinite},
    };
    testfiles::Folder folder;
    for (const Case& c : cases)
        for (const bool runnerUp : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (runnerUp ? " with a runner-up" : ""));
            auto content = contentOf(c.model, c.data);
            content.hasRunnerUp = runnerUp;
            // The name is made a std::string because comparing two const char pointers would
            // compare addresses. The NaN goes into both poses, whether or not the runner-up is
            // drawn.
            if (std::string(c.name) == "non-finite") content.transform[0][0] = content.runnerUpTransform[1][2] = nan;
            const std::string path = folder.path("out.png");
            // Every round writes the same path, so a throw has to end the test here: reading on
            // could pass on the picture left by the round before.
            ASSERT_NO_THROW(writePicture(path, content));
            readBack(path, pictureHeight(content));
        }
}

TEST(Picture, UnwritablePathThrowsNamingItAndPrintsNothing) {
    testfiles::Folder folder;
    const auto model = blob(100, 0);
    // The folder "missing" is never made, so the file cannot be opened.
    const std::string path = folder.path("missing/picture.png");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::string message;
    try {
        writePicture(path, contentOf(model, model));
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    // A successful write runs under the same capture, so success must be as silent as failure.
    writePicture(folder.path("fine.png"), contentOf(model, model));
    // Both captures are ended before the checks, so that a failure's own message reaches the
    // console. Had nothing been thrown, message would still be empty and the search for the path
    // would fail.
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(message.find(path), std::string::npos) << message;
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
}

}  // namespace
