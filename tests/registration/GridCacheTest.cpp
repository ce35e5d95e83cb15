// A model's grid kept in a file: what comes back is the grid that was built,
// bit for bit, and a file that is not exactly a grid of the same points and
// settings never comes back at all, whatever is wrong with it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cloudreg/cloudreg.h"
#include "distance/GridFile.h"
#include "registration/ModelData.h"
#include "tests/TempFolder.h"
#include "tests/support/Bits.h"
#include "tests/support/FileText.h"
#include "tools/SyntheticSurface.h"

namespace {

using cloudreg::GridSettings;
using cloudreg::Model;
using cloudreg::Point3;

using testfiles::Folder;

// The stream closes when the function returns, so the bytes are in the file before a caller loads
// it. Truncating lets a test rewrite one path many times, and binary mode with the string's own
// length keeps zero bytes and line ends as they are.
void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Built on first use, so that the table of unusable files can call this while globals are still
// being initialised. Tests copy the points before a load, since a load that succeeds empties the
// vector it is given.
const std::vector<Point3>& modelPoints() {
    static const std::vector<Point3> points = synthetic::sampleSurface(900, 5);
    return points;
}

// An odd size, so that the cells end in half an 8-byte word.
GridSettings smallGrid() {
    GridSettings grid;
    // 33 cubed is 35937 cells, or 143748 bytes: 17968 words of 8 bytes and 4 bytes over. The
    // expand factor stays at its default, which the tests below take to be 2. Cell indices such as
    // 35936, the key in craftedFrom and several expected messages are written out for this size
    // and factor, so they have to change with it.
    grid.gridSize = 33;
    return grid;
}

// The reference that loaded grids are held against, built once and shared by the tests, so it has
// to stay unchanged. craftedFrom builds a grid of its own for that reason.
const Model& builtModel() {
    static const Model model(modelPoints(), smallGrid());
    return model;
}

using testsupport::bitsOf;
using testsupport::readFile;

// Compares bit patterns rather than values, so that 0 and -0 differ and a NaN equals itself. The
// method is not compared here; the test that is about methods checks it separately.
void expectSameGrid(const cloudreg::DistanceGrid& loaded, const cloudreg::DistanceGrid& built) {
    EXPECT_EQ(loaded.gridSize, built.gridSize);
    EXPECT_EQ(bitsOf(loaded.expandFactor), bitsOf(built.expandFactor));
    EXPECT_EQ(bitsOf(loaded.scale), bitsOf(built.scale));
    const double loadedBounds[6] = {loaded.xMin, loaded.xMax, loaded.yMin, loaded.yMax, loaded.zMin, loaded.zMax};
    const double builtBounds[6] = {built.xMin, built.xMax, built.yMin, built.yMax, built.zMin, built.zMax};
    for (int b = 0; b < 6; ++b) {
        EXPECT_EQ(bitsOf(loadedBounds[b]), bitsOf(builtBounds[b])) << "bound " << b;
    }
    // The cast comes first so that the whole product is computed as size_t; in 32-bit int it would
    // overflow from a grid size of 1291 on.
    const size_t cells = static_cast<size_t>(built.gridSize) * built.gridSize * built.gridSize;
    // Stops here on a null pointer, which memcmp must not be given.
    ASSERT_NE(loaded.distances, nullptr);
    EXPECT_EQ(std::memcmp(loaded.distances, built.distances, cells * sizeof(float)), 0);
}

TEST(GridCacheTest, SavedAndLoadedModelHasTheBuiltGridAndLookups) {
    Folder folder;
    const std::string file = folder.path("grid.bin");
    builtModel().saveGrid(file);
    EXPECT_EQ(folder.names(), std::vector<std::string>{"grid.bin"}) << "no temporary file is left";
    // 33 * 33 * 33 * 4 = 143748 bytes of cells between the header and the 8 bytes of the checksum.
    EXPECT_EQ(std::filesystem::file_size(file), cloudreg::kGridFileHeaderSize + 33u * 33u * 33u * 4u + 8u);

    std::vector<Point3> points = modelPoints();
    // Starts out non-empty, so that the check for an empty reason below shows that a successful
    // load clears it.
    std::string whyNot = "not cleared";
    const std::optional<Model> loaded = Model::loadGrid(file, points, smallGrid(), &whyNot);
    ASSERT_TRUE(loaded.has_value()) << whyNot;
    EXPECT_EQ(whyNot, "");
    EXPECT_TRUE(points.empty()) << "the points are taken over";
    EXPECT_EQ(loaded->size(), modelPoints().size());
    EXPECT_EQ(loaded->gridSettings().gridSize, 33);

    const cloudreg::DistanceGrid& grid = loaded->data().grid;
    const cloudreg::DistanceGrid& reference = builtModel().data().grid;
    expectSameGrid(grid, reference);

    // Lookups inside the grid, outside it and far beyond it.
    std::mt19937 random(77);
    std::uniform_real_distribution<float> coordinate(-6.0f, 6.0f);
    for (int p = 0; p < 20000; ++p) {
        const float x = coordinate(random), y = coordinate(random), z = coordinate(random);
        // An ASSERT, so that a wrong grid stops the test at the first differing lookup instead of
        // reporting up to 20000 of them.
        ASSERT_EQ(bitsOf(grid.distanceAt(x, y, z)), bitsOf(reference.distanceAt(x, y, z))) << x << " " << y << " " << z;
    }
    for (const Point3& p : modelPoints()) {
        ASSERT_EQ(bitsOf(grid.distanceAt(p.x, p.y, p.z)), bitsOf(reference.distanceAt(p.x, p.y, p.z)));
    }

    // The kd-tree is there too: a registration is that of the built model.
    std::vector<Point3> data = synthetic::sampleSurface(80, 6);
    // The data are moved by the inverse of a known pose, so registering them has to find a real
    // motion back to the model, not the identity.
    synthetic::applyPose(data, synthetic::inverse({synthetic::angleAxisToMatrix(0.4, -0.2, 0.3), {0.05, 0.0, -0.04}}));
    cloudreg::SearchSettings search;
    search.mseThreshold = 0.003f;
    search.translationMin[0] = search.translationMin[1] = search.translationMin[2] = -0.5f;
    search.translationWidth = 1.0f;
    // With a single thread the counts compared below cannot depend on how threads are scheduled.
    search.threads = 1;
    const cloudreg::RegistrationResult fromBuild = cloudreg::registerCloud(builtModel(), data, search);
    const cloudreg::RegistrationResult fromFile = cloudreg::registerCloud(*loaded, data, search);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(bitsOf(fromFile.pose.rotation[r][c]), bitsOf(fromBuild.pose.rotation[r][c]));
        }
        EXPECT_EQ(bitsOf(fromFile.pose.translation[r]), bitsOf(fromBuild.pose.translation[r]));
    }
    EXPECT_EQ(bitsOf(fromFile.error), bitsOf(fromBuild.error));
    EXPECT_EQ(bitsOf(fromFile.lowerBound), bitsOf(fromBuild.lowerBound));
    // Equal counts show that both searches did the same amount of work; a slightly different grid
    // or tree could still reach the same pose by another path.
    EXPECT_EQ(fromFile.statistics.gridLookups, fromBuild.statistics.gridLookups);
    EXPECT_EQ(fromFile.statistics.translationCubesEvaluated, fromBuild.statistics.translationCubesEvaluated);
}

TEST(GridCacheTest, SavingTwiceGivesTheSameBytes) {
    Folder folder;
    builtModel().saveGrid(folder.path("a.bin"));
    // A second build rather than a second save of one model, so the bytes may depend on nothing
    // but the points and settings: no time, address or uninitialised memory may reach the file.
    const Model again(modelPoints(), smallGrid());
    again.saveGrid(folder.path("b.bin"));
    EXPECT_EQ(readFile(folder.path("a.bin")), readFile(folder.path("b.bin")));
}

// The model's points as another caller might hold them.
std::vector<Point3> pointsWith(const std::function<void(std::vector<Point3>&)>& change) {
    // Works on a copy, which the change may also resize, as the case with one point more does.
    std::vector<Point3> points = modelPoints();
    change(points);
    return points;
}

struct UnusableFile {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores, as GoogleTest requires.
    const char* name;
    // Leaves the file to load at `file`, given a good one saved there.
    std::function<void(const std::string& file)> make;
    // The whole reason expected from the load, compared for equality and not searched for as a
    // part.
    const char* whyNot;
};

// Saved once and kept in memory, since many cases start from these bytes. Each call returns a
// copy, which the caller is free to damage.
std::string savedBytes() {
    static const std::string bytes = [] {
        Folder folder;
        builtModel().saveGrid(folder.path("grid.bin"));
        return readFile(folder.path("grid.bin"));
    }();
    return bytes;
}

// The saved file with `at` xored with `mask`.
std::function<void(const std::string&)> flipped(size_t at, unsigned char mask = 0x01) {
    return [at, mask](const std::string& file) {
        std::string bytes = savedBytes();
        // The index is not checked, so `at` must lie below the file's size, and a mask of 0 would
        // leave the good file as it was. The xor is done in int, hence the cast back to char.
        bytes[at] = static_cast<char>(bytes[at] ^ mask);
        writeBytes(file, bytes);
    };
}

// The length is a function of the full size because the table is set up before any file has been
// saved; the size is known only when the test runs. A result of size - 1 drops the last byte of
// the checksum, while one above the size would leave the file whole.
std::function<void(const std::string&)> cutTo(std::function<size_t(size_t)> length) {
    return [length = std::move(length)](const std::string& file) {
        writeBytes(file, savedBytes().substr(0, length(savedBytes().size())));
    };
}

// The result is an intact file that passes its own checks. It can be refused only because what it
// was built from differs from the points and settings of the load.
std::function<void(const std::string&)> savedFrom(std::vector<Point3> points, GridSettings grid) {
    return [points = std::move(points), grid](const std::string& file) { Model(points, grid).saveGrid(file); };
}

// A grid file written from a grid changed by hand, its checks made for what it holds.
std::function<void(const std::string&)> craftedFrom(const std::function<void(cloudreg::DistanceGrid&)>& change) {
    // The checksums are computed after the change, so they match the altered grid. The load
    // therefore gets past them and has to refuse the file for the values themselves, which a
    // flipped byte in a saved file could not test.
    return [change](const std::string& file) {
        const cloudreg::DistanceGrid& built = builtModel().data().grid;
        cloudreg::DistanceGrid grid;
        grid.gridSize = built.gridSize;
        grid.expandFactor = built.expandFactor;
        // The size and expand factor are set beforehand because build is passed only the points
        // and takes the rest from the grid.
        grid.build(modelPoints().data(), static_cast<int>(modelPoints().size()));
        change(grid);
        // The key is that of modelPoints and smallGrid, 33 and 2.0. With any other key the file
        // would be refused as built for something else, before the altered value mattered.
        const std::string problem =
            cloudreg::writeGridFile(file, cloudreg::gridFileKey(modelPoints().data(), modelPoints().size(), 33, 2.0),
                                    grid);
        // A failed ASSERT leaves only this lambda; the calling test goes on and then compares the
        // reason as usual.
        ASSERT_EQ(problem, "");
    };
}

// The factor stays a double all the way, so a step of one unit in the last place, from 2 to
// 2.0000000000000004, still reaches the file.
GridSettings gridOf(int32_t size, double expandFactor,
                    cloudreg::DistanceMethod method = cloudreg::DistanceMethod::Propagation) {
    GridSettings grid;
    grid.gridSize = size;
    grid.expandFactor = expandFactor;
    grid.method = method;
    return grid;
}

// The reasons also pin the order of the checks. Short texts are "not a grid cache" although they
// are shorter than a header, but five bytes of the true magic are "truncated". A flipped version
// is named as such, not reported as a failed header check: 1 xor 3 gives version 2, and the top
// bit of the high byte gives 2147483648 + 1. Damage beyond the version is caught by the header
// check, and in the cells by the checksum.
const UnusableFile kUnusableFiles[] = {
    {"Missing", [](const std::string&) {}, "does not exist"},
    {"Empty", [](const std::string& file) { writeBytes(file, ""); }, "is empty"},
    {"Text", [](const std::string& file) { writeBytes(file, "MSEThresh = 0.001\n"); }, "is not a grid cache"},
    {"PointFile", [](const std::string& file) { writeBytes(file, "2\n0 0 0\n1 1 1\n"); }, "is not a grid cache"},
    {"PartOfTheMagic", cutTo([](size_t) { return size_t{5}; }), "is truncated"},
    {"CutInTheHeader", cutTo([](size_t) { return size_t{60}; }), "is truncated"},
    {"HeaderOnly", cutTo([](size_t) { return cloudreg::kGridFileHeaderSize; }), "is truncated"},
    {"CutInTheCells", cutTo([](size_t size) { return size / 2; }), "is truncated"},
    {"LastByteMissing", cutTo([](size_t size) { return size - 1; }), "is truncated"},
    {"ByteAfterTheEnd", [](const std::string& file) { writeBytes(file, savedBytes() + '\0'); },
     "is longer than its grid"},
    {"FlippedMagic", flipped(3), "is not a grid cache"},
    {"FlippedByteOrderMark", flipped(9), "is damaged: its byte order mark is neither order"},
    {"OtherByteOrder",
     [](const std::string& file) {
         std::string bytes = savedBytes();
         // Reverses the four bytes of the byte order mark, at 8 to 11, and nothing else. The load
         // must therefore judge the mark before the fields after it, which are still in this
         // machine's order.
         std::swap(bytes[8], bytes[11]);
         std::swap(bytes[9], bytes[10]);
         writeBytes(file, bytes);
     },
     "was written on a machine of the other byte order"},
    {"OtherVersion", flipped(12, 0x03), "has format version 2; this build reads version 1"},
    {"FlippedVersionHighByte", flipped(15, 0x80), "has format version 2147483649; this build reads version 1"},
    {"FlippedPointsHash", flipped(20), "is damaged: its header check does not match"},
    {"FlippedPointCount", flipped(24), "is damaged: its header check does not match"},
    {"FlippedGridSize", flipped(32), "is damaged: its header check does not match"},
    {"FlippedZeroField", flipped(37), "is damaged: its header check does not match"},
    {"FlippedExpandFactor", flipped(47, 0x80), "is damaged: its header check does not match"},
    {"FlippedGeometry", flipped(70), "is damaged: its header check does not match"},
    {"FlippedCellCount", flipped(104), "is damaged: its header check does not match"},
    {"FlippedHeaderCheck", flipped(119), "is damaged: its header check does not match"},
    {"FlippedFirstCell", flipped(cloudreg::kGridFileHeaderSize), "is damaged: its checksum does not match"},
    {"FlippedMiddleCell", flipped(cloudreg::kGridFileHeaderSize + 2 * 17971 + 1, 0x40),
     "is damaged: its checksum does not match"},
    {"FlippedLastCell", flipped(cloudreg::kGridFileHeaderSize + 4 * 35937 - 1),
     "is damaged: its checksum does not match"},
    {"FlippedChecksum", flipped(cloudreg::kGridFileHeaderSize + 4 * 35937 + 7, 0xFF),
     "is damaged: its checksum does not match"},
    {"ZeroedCells",
     [](const std::string& file) {
         std::string bytes = savedBytes();
         // Zero is a valid distance, so testing the cells one by one would find nothing wrong. The
         // last 8 bytes keep the checksum of the original cells, and only that gives the change
         // away.
         std::fill(bytes.begin() + cloudreg::kGridFileHeaderSize, bytes.end() - 8, '\0');
         writeBytes(file, bytes);
     },
     "is damaged: its checksum does not match"},
    {"OneCoordinateOneUlpOff",
     savedFrom(pointsWith([](std::vector<Point3>& p) { p[450].y = std::nextafter(p[450].y, 10.0f); }), smallGrid()),
     "was built for other model points"},
    {"OnePointMore", savedFrom(pointsWith([](std::vector<Point3>& p) { p.push_back(p[0]); }), smallGrid()),
     "was built for other model points"},
    {"PointsReordered", savedFrom(pointsWith([](std::vector<Point3>& p) { std::swap(p[0], p[1]); }), smallGrid()),
     "was built for other model points"},
    {"OtherGridSize", savedFrom(modelPoints(), gridOf(32, 2.0)), "was built for distTransSize 32, not 33"},
    {"OtherExpandFactor", savedFrom(modelPoints(), gridOf(33, 1.5)), "was built for distTransExpandFactor 1.5, not 2"},
    {"ExpandFactorOneUlpOff", savedFrom(modelPoints(), gridOf(33, std::nextafter(2.0, 3.0))),
     "was built for distTransExpandFactor 2.0000000000000004, not 2"},
    {"BuiltWithExactDistances", savedFrom(modelPoints(), gridOf(33, 2.0, cloudreg::DistanceMethod::Exact)),
     "was built with exact distances, not propagated ones"},
    {"MethodUnknown",
     craftedFrom([](cloudreg::DistanceGrid& g) { g.method = static_cast<cloudreg::DistanceMethod>(2); }),
     "holds a header this build cannot use"},
    {"Folder", [](const std::string& file) { std::filesystem::create_directory(file); }, "is not a regular file"},
    {"GeometryNotANumber",
     craftedFrom([](cloudreg::DistanceGrid& g) { g.yMax = std::numeric_limits<double>::quiet_NaN(); }),
     "holds a grid geometry that cannot be used"},
    {"GeometryInverted", craftedFrom([](cloudreg::DistanceGrid& g) { std::swap(g.zMin, g.zMax); }),
     "holds a grid geometry that cannot be used"},
    {"ScaleZero", craftedFrom([](cloudreg::DistanceGrid& g) { g.scale = 0.0; }),
     "holds a grid geometry that cannot be used"},
    {"DistanceNotANumber",
     craftedFrom([](cloudreg::DistanceGrid& g) { g.distances[1234] = std::numeric_limits<float>::quiet_NaN(); }),
     "holds distances that are not finite numbers of 0 or above"},
    {"DistanceInfinite",
     craftedFrom([](cloudreg::DistanceGrid& g) { g.distances[0] = std::numeric_limits<float>::infinity(); }),
     "holds distances that are not finite numbers of 0 or above"},
    // Cells are tested two at a time: the first and the second of a pair,
    // and the last cell, which has none.
    {"DistanceNegativeSecondOfPair", craftedFrom([](cloudreg::DistanceGrid& g) { g.distances[1001] = -0.25f; }),
     "holds distances that are not finite numbers of 0 or above"},
    {"DistanceInfiniteSecondOfPair",
     craftedFrom([](cloudreg::DistanceGrid& g) { g.distances[20001] = std::numeric_limits<float>::infinity(); }),
     "holds distances that are not finite numbers of 0 or above"},
    {"LastDistanceNegative", craftedFrom([](cloudreg::DistanceGrid& g) { g.distances[35936] = -0.25f; }),
     "holds distances that are not finite numbers of 0 or above"},
    {"LastDistanceNotANumber",
     craftedFrom([](cloudreg::DistanceGrid& g) { g.distances[35936] = std::numeric_limits<float>::quiet_NaN(); }),
     "holds distances that are not finite numbers of 0 or above"},
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter; otherwise
// a failing case would be shown as the raw bytes of the struct.
void PrintTo(const UnusableFile& file, std::ostream* out) { *out << file.name; }

class UnusableGridFileTest : public testing::TestWithParam<UnusableFile> {};

TEST_P(UnusableGridFileTest, IsRefusedWithItsReasonAndThePointsLeftAsTheyWere) {
    Folder folder;
    const std::string file = folder.path("grid.bin");
    // Decides what stands at the path: a file, a folder, or nothing at all for the missing one.
    GetParam().make(file);
    std::vector<Point3> points = modelPoints();
    std::string whyNot;
    const std::optional<Model> loaded = Model::loadGrid(file, points, smallGrid(), &whyNot);
    EXPECT_FALSE(loaded.has_value());
    EXPECT_EQ(whyNot, GetParam().whyNot);
    // Ends the test on a wrong size, as the memcmp below would otherwise read past the end of a
    // shorter vector.
    ASSERT_EQ(points.size(), modelPoints().size());
    EXPECT_EQ(std::memcmp(points.data(), modelPoints().data(), points.size() * sizeof(Point3)), 0);
    // Without a place for the reason, the same answer.
    EXPECT_FALSE(Model::loadGrid(file, points, smallGrid()).has_value());
}

INSTANTIATE_TEST_SUITE_P(Files, UnusableGridFileTest, testing::ValuesIn(kUnusableFiles),
                         [](const testing::TestParamInfo<UnusableFile>& info) { return std::string(info.param.name); });

// The method is part of what a file was built from: an exact grid comes back
// as it was built and only to a model of the exact method, and a propagated
// one, whose method field is the zero that files written before the method
// was recorded hold there too, only to a model of the propagation.
TEST(GridCacheTest, AGridComesBackOnlyForTheMethodItWasBuiltWith) {
    // Differs from smallGrid only in the method, so nothing else can be the reason for a refusal
    // below.
    const GridSettings exact = gridOf(33, 2.0, cloudreg::DistanceMethod::Exact);
    const Model built(modelPoints(), exact);
    Folder folder;
    built.saveGrid(folder.path("exact.bin"));
    builtModel().saveGrid(folder.path("propagated.bin"));
    const std::string propagatedBytes = readFile(folder.path("propagated.bin"));
    // The method field is the four bytes at offset 36: 0 for propagated distances, 1 for exact
    // ones.
    EXPECT_EQ(propagatedBytes.substr(36, 4), std::string(4, '\0'));
    const std::string exactBytes = readFile(folder.path("exact.bin"));
    // The length is given because the literal holds zero bytes; without it the string would end
    // after the first byte.
    EXPECT_EQ(exactBytes.substr(36, 4), std::string("\x01\0\0\0", 4));

    std::vector<Point3> points = modelPoints();
    std::string whyNot;
    const std::optional<Model> loaded = Model::loadGrid(folder.path("exact.bin"), points, exact, &whyNot);
    ASSERT_TRUE(loaded.has_value()) << whyNot;
    EXPECT_EQ(loaded->data().grid.method, cloudreg::DistanceMethod::Exact);
    expectSameGrid(loaded->data().grid, built.data().grid);

    // The successful load above emptied the vector, and loading with no points throws instead of
    // giving a reason. The opposite mismatch, an exact file for a propagated model, is a case in
    // the table above.
    points = modelPoints();
    EXPECT_FALSE(Model::loadGrid(folder.path("propagated.bin"), points, exact, &whyNot).has_value());
    EXPECT_EQ(whyNot, "was built with propagated distances, not exact ones");
    EXPECT_EQ(points.size(), modelPoints().size());
}

// The two guarantees that make a checksum worth having, over every byte of a
// whole file of a tiny grid: no single changed byte and no shortening passes.
TEST(GridCacheTest, EveryFlippedByteAndEveryShorterFileIsRefused) {
    std::vector<Point3> points = synthetic::sampleSurface(50, 8);
    // Four cells a side make 64 cells, or 256 bytes. That keeps the file small enough to load it
    // four times for every byte and once for every shorter length.
    const GridSettings tiny = gridOf(4, 2.0);
    Folder folder;
    const std::string file = folder.path("grid.bin");
    Model(points, tiny).saveGrid(file);
    const std::string bytes = readFile(file);
    ASSERT_EQ(bytes.size(), cloudreg::kGridFileHeaderSize + 64u * 4u + 8u);
    // The untouched file has to load first; otherwise the refusals below would prove nothing about
    // the changes.
    ASSERT_TRUE(Model::loadGrid(file, points, tiny).has_value());
    // Makes the same points again, as the load has just taken them over. Once is enough for both
    // loops, since a refused load leaves the points in place.
    points = synthetic::sampleSurface(50, 8);

    for (size_t at = 0; at < bytes.size(); ++at) {
        // The lowest bit, one in the middle, the highest, and all eight at once. No mask is 0, so
        // the byte differs each time.
        for (unsigned mask : {0x01u, 0x10u, 0x80u, 0xFFu}) {
            std::string changed = bytes;
            changed[at] = static_cast<char>(changed[at] ^ mask);
            writeBytes(file, changed);
            std::string whyNot;
            ASSERT_FALSE(Model::loadGrid(file, points, tiny, &whyNot).has_value()) << "byte " << at << " xor " << mask;
            ASSERT_NE(whyNot, "");
        }
    }
    for (size_t length = 0; length < bytes.size(); ++length) {
        writeBytes(file, bytes.substr(0, length));
        std::string whyNot;
        ASSERT_FALSE(Model::loadGrid(file, points, tiny, &whyNot).has_value()) << length << " bytes";
        // Only length 0 may be called empty. Any other cut, be it in the magic, the header, the
        // cells or the checksum, has to be recognised as a cut and not as damage.
        EXPECT_TRUE(whyNot == "is truncated" || whyNot == "is empty") << length << " bytes: " << whyNot;
    }
}

TEST(GridCacheTest, AnUnwritableFileThrowsWithTheReasonAndLeavesNothingBehind) {
    Folder folder;
    try {
        builtModel().saveGrid(folder.path("no-such-folder/grid.bin"));
        // Reached only if nothing was thrown. The exception is caught by hand, not with
        // EXPECT_THROW, because its text is checked too: the path and the system's reason.
        ADD_FAILURE() << "saved into a folder that does not exist";
    } catch (const cloudreg::Error& refused) {
        EXPECT_EQ(std::string(refused.what()), "Cannot write grid cache '" + folder.path("no-such-folder/grid.bin") +
                                                   "': No such file or directory");
    }
    // The temporary file is written, then cannot take the name of a folder.
    std::filesystem::create_directory(folder.path("taken"));
    try {
        builtModel().saveGrid(folder.path("taken"));
        ADD_FAILURE() << "saved over a folder";
    } catch (const cloudreg::Error& refused) {
        EXPECT_EQ(std::string(refused.what()),
                  "Cannot write grid cache '" + folder.path("taken") + "': Is a directory");
    }
    EXPECT_EQ(folder.names(), std::vector<std::string>{"taken"}) << "the temporary file is removed";
}

TEST(GridCacheTest, SavingReplacesAnUnusableFile) {
    Folder folder;
    const std::string file = folder.path("grid.bin");
    writeBytes(file, "not a grid");
    builtModel().saveGrid(file);
    std::vector<Point3> points = modelPoints();
    EXPECT_TRUE(Model::loadGrid(file, points, smallGrid()).has_value());
}

TEST(GridCacheTest, ThreadsSavingTheSameFileLeaveOneWholeGrid) {
    Folder folder;
    const std::string file = folder.path("grid.bin");
    std::vector<std::thread> savers;
    // Sized before the first thread starts and never resized after, so each thread can write to
    // its own element without a lock.
    std::vector<std::string> failures(6);
    for (size_t t = 0; t < failures.size(); ++t) {
        // The index is captured by value because the loop changes it while the threads run.
        savers.emplace_back([&, t] {
            try {
                // When this test runs alone, the shared model is first built here. The language
                // lets one thread initialise a local static while the others wait for it.
                builtModel().saveGrid(file);
            } catch (const cloudreg::Error& refused) {
                // An exception that left the thread function would end the whole program, so its
                // text is kept and checked after the join.
                failures[t] = refused.what();
            }
        });
    }
    // Joining comes before the failures are read: it makes the threads' writes visible here, and
    // destroying a thread that is not joined would terminate the program.
    for (std::thread& saver : savers) {
        saver.join();
    }
    for (const std::string& failure : failures) {
        EXPECT_EQ(failure, "");
    }
    EXPECT_EQ(folder.names(), std::vector<std::string>{"grid.bin"});
    // The savers write identical bytes, so the file must equal a single save whichever of them
    // finished last. A mixture of two unfinished writes would show up here or as a leftover name
    // above.
    EXPECT_EQ(readFile(file), savedBytes());
}

// The load checks what the constructor checks, before it reads anything.
TEST(GridCacheTest, UnusablePointsAndSettingsThrowAsForABuild) {
    Folder folder;
    const std::string file = folder.path("grid.bin");
    // A good file is in place, so the exceptions below can only come from the arguments. A bad
    // file gives an empty result with a reason; bad points or settings throw.
    builtModel().saveGrid(file);
    std::vector<Point3> none;
    EXPECT_THROW(Model::loadGrid(file, none, smallGrid()), cloudreg::InvalidCloud);
    // Three points in one place, so the cloud is not empty but has no extent.
    std::vector<Point3> same(3, Point3{0.5f, 0.5f, 0.5f});
    EXPECT_THROW(Model::loadGrid(file, same, smallGrid()), cloudreg::InvalidCloud);
    std::vector<Point3> points = modelPoints();
    EXPECT_THROW(Model::loadGrid(file, points, gridOf(0, 2.0)), cloudreg::InvalidSetting);
    EXPECT_THROW(Model::loadGrid(file, points, gridOf(33, -1.0)), cloudreg::InvalidSetting);
    // A refused setting must leave the caller's points where they were, just as a refused file
    // does.
    EXPECT_EQ(points.size(), modelPoints().size());
}

}  // namespace
