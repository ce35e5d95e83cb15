/*
 * Writes small scan files in point and mesh formats, reads them back through readScan, and checks
 * the points, the descriptions and the one-line refusals. The text and byte builders at the top
 * turn one shared cloud and one shared tetrahedron into file contents, so each format is held
 * against the same numbers. Good files go on to writeMoved under a fixed transform and are read
 * again, by readScan or by Open3D itself. Damaged files must end in a ScanFileError, with Open3D's
 * process-wide logger left as it was. Each test that touches the disk makes its own Folder.
 */
#include "scanio/ScanFile.h"

#include <gtest/gtest.h>
#include <open3d/geometry/PointCloud.h>
#include <open3d/geometry/TriangleMesh.h>
#include <open3d/io/PointCloudIO.h>
#include <open3d/io/TriangleMeshIO.h>
#include <open3d/utility/Logging.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/TempFolder.h"

namespace {

using cloudreg::scanio::checkMovedPath;
using cloudreg::scanio::readScan;
using cloudreg::scanio::Scan;
using cloudreg::scanio::ScanFileError;
using cloudreg::scanio::ScanReadOptions;
using Vec = std::array<double, 3>;

// One small cloud, with values a float does not hold exactly, a small one and
// a large one, so that text and single precision both round somewhere.
const std::vector<Vec> kCloud = {
    {0.5, -1.25, 2.0}, {1.1, 2.2, -3.3}, {-0.001, 1000.5, 7.25}, {123.456, -0.75, 0.0}, {0.003, 4.5, -6.125}};

// Nine significant digits are enough to bring any float back unchanged. Every point ends in a
// newline, which tetrahedronFile relies on when it puts "v " or "vertex " before a single point.
std::string textLines(const std::vector<Vec>& points) {
    std::string text;
    char line[128];
    for (const Vec& p : points) {
        std::snprintf(line, sizeof line, "%.9g %.9g %.9g\n", p[0], p[1], p[2]);
        text += line;
    }
    return text;
}

// The cloud's coordinates as float bytes, in either byte order.
std::string floatBytes(const std::vector<Vec>& points, bool bigEndian) {
    std::string bytes;
    for (const Vec& p : points) {
        for (const double value : p) {
            // Narrowing happens here, so a value such as 1.1 is already off by float rounding
            // before it reaches the file; the tests' 1e-7 tolerance allows for that.
            const float f = static_cast<float>(value);
            char raw[4];
            std::memcpy(raw, &f, 4);
            // memcpy gives the bytes in the host's order, so this swap yields big-endian, and its
            // absence little-endian, on a little-endian host.
            if (bigEndian) std::swap(raw[0], raw[3]), std::swap(raw[1], raw[2]);
            bytes.append(raw, 4);
        }
    }
    return bytes;
}

std::string plyHeader(const std::string& format, size_t count) {
    return "ply\nformat " + format + " 1.0\nelement vertex " + std::to_string(count) +
           "\nproperty float x\nproperty float y\nproperty float z\nend_header\n";
}

// WIDTH and POINTS both come from the one count and HEIGHT stays 1, so the header agrees with
// itself even when it announces more points than the data holds.
std::string pcdHeader(const std::string& data, size_t count) {
    const std::string n = std::to_string(count);
    return "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\n"
           "COUNT 1 1 1\nWIDTH " +
           n + "\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " + n + "\nDATA " + data + "\n";
}

// The body is 12 bytes a vertex, 60 for the cloud. Taking 7 off the end leaves 53: four whole
// vertices and 5 bytes of the fifth, which is where the cut files must be reported to break off.
std::string binaryPly(bool bigEndian) {
    return plyHeader(bigEndian ? "binary_big_endian" : "binary_little_endian", kCloud.size()) +
           floatBytes(kCloud, bigEndian);
}
std::string binaryPcd() { return pcdHeader("binary", kCloud.size()) + floatBytes(kCloud, false); }

// The tolerance is absolute for values up to 1 and relative above: 1e-7 allows 1e-7 at 0.003 but
// about 1e-4 at 1000.5, as float rounding grows with the value. A tolerance of 0 asks for
// equality.
void expectNear(const Vec& expected, const double* actual, double tolerance, const std::string& where) {
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(expected[k], actual[k], tolerance * std::max(1.0, std::abs(expected[k]))) << where << " axis " << k;
    }
}

// The extension in the name goes with the format of the content, and the description must match in
// full, not in part.
struct FormatCase {
    const char* name;
    std::string content;
    const char* description;
};

// The ten files differ in encoding, byte order, header and case of extension, but must all give
// kCloud in its order. In created.ply the extra line goes in at offset 36, just after "ply\n" (4
// bytes) and the format line (32 bytes); a longer or shorter header start would put it inside a
// word.
TEST(ScanFile, EveryPointFormatGivesTheSameCloud) {
    const std::vector<FormatCase> cases = {
        {"cloud.ply", plyHeader("ascii", kCloud.size()) + textLines(kCloud), "ASCII PLY point cloud, 5 points"},
        {"little.ply", binaryPly(false), "binary PLY point cloud, 5 points"},
        {"big.ply", binaryPly(true), "binary big-endian PLY point cloud, 5 points"},
        // A header line that is no PLY keyword, as some modellers write it: a comment, as other readers take it.
        {"created.ply", binaryPly(false).insert(36, "Created by Modeller 2.9\n"), "binary PLY point cloud, 5 points"},
        {"cloud.pcd", pcdHeader("ascii", kCloud.size()) + textLines(kCloud), "ASCII PCD point cloud, 5 points"},
        {"binary.pcd", binaryPcd(), "binary PCD point cloud, 5 points"},
        {"cloud.xyz", textLines(kCloud), "XYZ point cloud, 5 points"},
        {"upper.XYZ", textLines(kCloud), "XYZ point cloud, 5 points"},
        {"cloud.pts", "5\n" + textLines(kCloud), "PTS point cloud, 5 points"},
        {"cloud.txt", "5\n" + textLines(kCloud), "text point cloud, 5 points"},
    };
    testfiles::Folder folder;
    for (const FormatCase& c : cases) {
        folder.write(c.name, c.content);
        const Scan scan = readScan(folder.path(c.name));
        EXPECT_EQ(c.description, scan.description()) << c.name;
        EXPECT_FALSE(scan.isMesh()) << c.name;
        // A wrong count has to stop the test here, since the loop below reads three doubles for
        // each expected point.
        ASSERT_EQ(kCloud.size(), scan.count()) << c.name;
        for (size_t i = 0; i < kCloud.size(); ++i) {
            expectNear(kCloud[i], scan.xyz() + 3 * i, 1e-7, std::string(c.name) + " point " + std::to_string(i));
        }
    }
}

// A tetrahedron whose four faces have the areas 1, 1.5, 3 and 3.5 (of 9).
const std::vector<Vec> kCorners = {{0, 0, 0}, {1, 0, 0}, {0, 2, 0}, {0, 0, 3}};
// Corner indices count from 0 and each face is wound so that its normal points outwards. The order
// of the faces is shared with faceOf's results and with the areas in the sampling test, so the
// three must change together.
const int kFaces[4][3] = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};

// Any extension other than obj, off or ply gives ASCII STL. STL has no shared vertex list, so
// there the four corners are written out as twelve.
std::string tetrahedronFile(const std::string& ext) {
    std::string text;
    if (ext == "obj") {
        for (const Vec& v : kCorners) text += "v " + textLines({v});
        for (const auto& f : kFaces) {
            // OBJ counts vertices from 1, while kFaces counts from 0.
            text += "f " + std::to_string(f[0] + 1) + " " + std::to_string(f[1] + 1) + " " + std::to_string(f[2] + 1) +
                    "\n";
        }
    } else if (ext == "off" || ext == "ply") {
        text = ext == "off" ? "OFF\n4 4 0\n"
                            : "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\n"
                              "property float z\nelement face 4\nproperty list uchar int vertex_indices\nend_header\n";
        text += textLines(kCorners);
        for (const auto& f : kFaces) {
            // The leading 3 is the face's number of corners, which OFF and the PLY list property
            // both expect before the indices.
            text += "3 " + std::to_string(f[0]) + " " + std::to_string(f[1]) + " " + std::to_string(f[2]) + "\n";
        }
    } else {
        text = "solid tetrahedron\n";
        for (const auto& f : kFaces) {
            text += "facet normal 0 0 0\nouter loop\n";
            for (const int corner : f) text += "vertex " + textLines({kCorners[static_cast<size_t>(corner)]});
            text += "endloop\nendfacet\n";
        }
        text += "endsolid tetrahedron\n";
    }
    return text;
}

// Which face of the tetrahedron a point lies on, or -1 if none.
int faceOf(const double* p) {
    const double x = p[0], y = p[1], z = p[2];
    const double e = 1e-9;
    // The sloping face lies in the plane 6x + 3y + 2z = 6, so a point is outside if a coordinate
    // is negative or the sum passes 6, each by more than the tolerance.
    if (x < -e || y < -e || z < -e || 6 * x + 3 * y + 2 * z > 6 + e) return -1;
    // A point on a shared edge counts for the first face that matches. That hardly moves the
    // counts, as edges have no area.
    if (std::abs(z) <= e) return 0;
    if (std::abs(y) <= e) return 1;
    if (std::abs(x) <= e) return 2;
    if (std::abs(6 * x + 3 * y + 2 * z - 6) <= e) return 3;
    // What is left is inside the solid, which a sample of the surface must never be.
    return -1;
}

// With 9000 samples over an area of 9, the faces should get about 1000, 1500, 3000 and 3500
// points. Picking triangles without regard to area would give each about 2250 and fail.
TEST(ScanFile, MeshesAreSampledUniformlyOverTheirArea) {
    testfiles::Folder folder;
    const size_t samples = 9000;
    const double areas[4] = {1, 1.5, 3, 3.5};
    for (const std::string ext : {"obj", "stl", "off", "ply"}) {
        const std::string path = folder.path("tetrahedron." + ext);
        folder.write("tetrahedron." + ext, tetrahedronFile(ext));
        const Scan scan = readScan(path, ScanReadOptions{samples, 7});
        EXPECT_TRUE(scan.isMesh()) << ext;
        EXPECT_NE(std::string::npos, scan.description().find("mesh, 4 triangles, 9000 points sampled")) << ext;
        ASSERT_EQ(samples, scan.count()) << ext;
        int onFace[4] = {0, 0, 0, 0};
        for (size_t i = 0; i < samples; ++i) {
            const int face = faceOf(scan.xyz() + 3 * i);
            ASSERT_GE(face, 0) << ext << " point " << i << " is off the surface";
            ++onFace[face];
        }
        for (int f = 0; f < 4; ++f) {
            // About five standard deviations of a binomial count.
            EXPECT_NEAR(samples * areas[f] / 9, onFace[f], 250) << ext << " face " << f;
        }

        // The same seed must repeat the sample byte for byte, and another seed must change it.
        const Scan again = readScan(path, ScanReadOptions{samples, 7});
        const Scan other = readScan(path, ScanReadOptions{samples, 8});
        EXPECT_EQ(0, std::memcmp(scan.xyz(), again.xyz(), samples * 3 * sizeof(double))) << ext;
        EXPECT_NE(0, std::memcmp(scan.xyz(), other.xyz(), samples * 3 * sizeof(double))) << ext;
    }
}

// The sampling is written down so that a seed means the same points on every
// platform: the first point for seed 1 is pinned here.
TEST(ScanFile, SamplingOfASeedIsFixed) {
    testfiles::Folder folder;
    folder.write("t.off", tetrahedronFile("off"));
    const Scan scan = readScan(folder.path("t.off"), ScanReadOptions{3, 1});
    ASSERT_EQ(3u, scan.count());
    // The y of exactly 0 puts this point on face 1, the one in the plane y = 0. Any change to the
    // random numbers or to the order they are used in shows up here.
    const Vec first = {0.2026845733157483, 0, 0.49994597648582506};
    expectNear(first, scan.xyz(), 1e-15, "first sample");
}

// The three vertices lie on one line, so the only triangle has area 0 and there is nothing to
// sample by. The vertices then stand as an ordinary cloud, unrounded and in file order.
TEST(ScanFile, AMeshWithoutAreaIsItsVertices) {
    testfiles::Folder folder;
    folder.write("points.off", "OFF\n3 1 0\n1 2 3\n4 5 6\n7 8 9\n3 0 1 2\n");
    const Scan scan = readScan(folder.path("points.off"));
    EXPECT_FALSE(scan.isMesh());
    ASSERT_EQ(3u, scan.count());
    expectNear({7, 8, 9}, scan.xyz() + 6, 0, "last vertex");
}

// The write flag tells a missing file from an empty one: missing.ply and empty.ply both have empty
// content, but only the second is put on disk.
struct RefusedCase {
    const char* name;
    std::string content;  // not written when empty and `write` is false
    bool write;
    const char* reason;  // a part of the reason
};

TEST(ScanFile, BadFilesAreRefusedWithTheirNameAndWhy) {
    const std::string ply = binaryPly(false);
    const std::string pcd = binaryPcd();
    const std::vector<RefusedCase> cases = {
        {"cloud.las", "1 2 3\n", true, "unknown extension '.las'; known are .ply"},
        {"cloud", "1 2 3\n", true, "no extension"},
        {"missing.ply", "", false, "no such file"},
        {"empty.xyz", "", true, "empty"},
        {"empty.ply", "", true, "empty"},
        {"cut.ply", ply.substr(0, ply.size() - 7), true,
         "the file ends early (truncated?): it breaks off in vertex 5 of the 5 vertices the header announces"},
        {"cut-ascii.ply", plyHeader("ascii", 6) + textLines(kCloud), true,
         "the file ends early (truncated?): its header announces 6 data lines (6 vertices), the file holds 5"},
        {"words.ply", plyHeader("ascii", 2) + "1 2 3\n4 five 6\n", true,
         "line 9 (vertex 2 of the 2 vertices the header announces) ends early or holds a word that is not a number"},
        {"cut.pcd", pcd.substr(0, pcd.size() - 7), true, "Failed to read data"},
        {"cut-ascii.pcd", pcdHeader("ascii", 6) + textLines(kCloud), true, "announces 6 points, the data holds 5"},
        {"cut.pts", "6\n" + textLines(kCloud), true, "announces 6 points, the file holds 5"},
        {"garbage.ply", "ply\nformat banana 1.0\nend_header\n", true, "Invalid file format"},
        // Open3D words this one differently from build to build ("no fields",
        // "PCD has no data"): only the refusal and the file name are certain.
        {"garbage.pcd", "this is not\na point cloud\n", true, ""},
        {"words.xyz", "1 2 3\n4 five 6\n", true, "line 2 is not three numbers: '4 five 6'"},
        {"words.pcd", pcdHeader("ascii", 2) + "1 2 3\n4 five 6\n", true, "'five', which is not a number"},
        {"nan.xyz", "1 2 3\nnan 5 6\n7 inf 9\n", true,
         "2 points have a coordinate that is not a finite number, the first is point 2"},
        {"nan.ply", plyHeader("ascii", 2) + "1 2 3\n4 nan 6\n", true, "the first is point 2"},
        {"nothing.ply", plyHeader("ascii", 0), true, "number of vertex <= 0"},
        {"blank.xyz", "\n  \n\n", true, "the file holds no points"},
        {"nothing.obj", "# no vertices here\n", true, "no triangles and no vertices"},
        {"outside.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 5\n", true, "names vertex 6 of a mesh with 3 vertices"},
        {"cut.stl", tetrahedronFile("stl").substr(0, 150), true, "not a readable STL file"},
        {"words.txt", "2\n1 2 3\n4 five 6\n", true, "not a number"},
    };
    testfiles::Folder folder;
    for (const RefusedCase& c : cases) {
        if (c.write) folder.write(c.name, c.content);
        const std::string path = folder.path(c.name);
        try {
            readScan(path);
            ADD_FAILURE() << c.name << " was read";
        } catch (const ScanFileError& error) {
            const std::string line = error.what();
            EXPECT_EQ(0u, line.find("Unable to read scan '" + path + "': ")) << line;
            // An empty reason is found in any text, so garbage.pcd is held only to the prefix and
            // to the single line.
            EXPECT_NE(std::string::npos, line.find(c.reason)) << line;
            EXPECT_EQ(std::string::npos, line.find('\n')) << line;
        }
    }
}

// Open3D and its PLY reader both talk on the console when a file is bad;
// none of it may get through.
TEST(ScanFile, ARefusedReadPrintsNothing) {
    testfiles::Folder folder;
    const std::string ply = binaryPly(false);
    folder.write("cut.ply", ply.substr(0, ply.size() - 7));
    folder.write("garbage.ply", "ply\nformat banana 1.0\nend_header\n");
    const std::string pcd = binaryPcd();
    folder.write("cut.pcd", pcd.substr(0, pcd.size() - 7));
    // A print function of the program's own is put back after every read.
    std::vector<std::string> heard;
    // The logger is one object for the whole process and this function refers to the local vector,
    // so it has to be taken out again before the test returns.
    open3d::utility::Logger::GetInstance().SetPrintFunction([&](const std::string& line) { heard.push_back(line); });
    for (const char* name : {"cut.ply", "garbage.ply", "cut.pcd"}) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_THROW(readScan(folder.path(name)), ScanFileError);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ("", out) << name;
        EXPECT_EQ("", err) << name;
    }
    EXPECT_TRUE(heard.empty());
    // This line reaches the vector only if the refused reads gave the logger its earlier print
    // function back; an empty vector alone would not show that.
    open3d::utility::LogWarning("after the reads");
    // The reset comes before the ASSERT, which may leave the test early and would otherwise leave
    // the logger with a reference to a dead vector.
    open3d::utility::Logger::GetInstance().ResetPrintFunction();
    ASSERT_EQ(1u, heard.size());
    EXPECT_NE(std::string::npos, heard[0].find("after the reads"));
}

// Good and bad reads run side by side, twenty each, while both use Open3D's shared logger. A read
// that picked up the other thread's outcome would miss its own count.
TEST(ScanFile, ReadsOnTwoThreadsTakeTurns) {
    testfiles::Folder folder;
    const std::string ply = binaryPly(false);
    folder.write("good.ply", ply);
    folder.write("cut.ply", ply.substr(0, ply.size() - 7));
    auto readMany = [&](const std::string& name, bool good, int& right) {
        for (int i = 0; i < 20; ++i) {
            try {
                // A read that succeeds counts only on the good file, and one that throws counts
                // only on the cut file with the right reason, so either kind of mix-up leaves a
                // total below 20.
                right += readScan(folder.path(name)).count() == kCloud.size() && good;
            } catch (const ScanFileError& error) {
                right += !good && std::string(error.what()).find("ends early") != std::string::npos;
            }
        }
    };
    // Each thread adds to its own counter, and both are read only after the joins, so they need no
    // lock.
    int goodRight = 0, cutRight = 0;
    std::thread first(readMany, "good.ply", true, std::ref(goodRight));
    std::thread second(readMany, "cut.ply", false, std::ref(cutRight));
    first.join();
    second.join();
    EXPECT_EQ(20, goodRight);
    EXPECT_EQ(20, cutRight);
}

// A quarter turn about z, then a shift: (x, y, z) goes to (1 - y, 2 + x, 3 + z).
const cloudreg::RigidTransform kMove = {{{0, -1, 0, 1}, {1, 0, 0, 2}, {0, 0, 1, 3}, {0, 0, 0, 1}}};
// Works out kMove by hand, apart from the code under test, so the two must be changed together.
// The cloud's first point (0.5, -1.25, 2) goes to (2.25, 2.5, 5).
Vec moved(const Vec& p) { return {1 - p[1], 2 + p[0], 3 + p[2]}; }

TEST(ScanFile, AMovedCloudReadsBackMoved) {
    testfiles::Folder folder;
    folder.write("cloud.xyz", textLines(kCloud));
    const Scan scan = readScan(folder.path("cloud.xyz"));
    // The name with a leading dot checks that the format is taken from the last extension.
    for (const std::string name : {"out.ply", "out.pcd", "out.xyz", "out.pts", "out.txt", ".cloudreg-1-moved.ply"}) {
        scan.writeMoved(folder.path(name), kMove);
        const Scan back = readScan(folder.path(name));
        EXPECT_FALSE(back.isMesh()) << name;
        ASSERT_EQ(kCloud.size(), back.count()) << name;
        for (size_t i = 0; i < kCloud.size(); ++i) {
            expectNear(moved(kCloud[i]), back.xyz() + 3 * i, 1e-7, name + " point " + std::to_string(i));
        }
    }
    // The source was text, so these descriptions show that PLY and PCD output is binary whatever
    // was read.
    EXPECT_EQ("binary PLY point cloud, 5 points", readScan(folder.path("out.ply")).description());
    EXPECT_EQ("binary PCD point cloud, 5 points", readScan(folder.path("out.pcd")).description());
}

// The file is read back by Open3D directly, to get at its normals and colours. The point (1, 0, 0)
// turns and shifts to (1, 3, 3), the normal (1, 0, 0) only turns, to (0, 1, 0), and the colour
// byte 51 comes back as 51/255 = 0.2.
TEST(ScanFile, NormalsTurnAndColoursStay) {
    testfiles::Folder folder;
    folder.write("oriented.ply",
                 "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\nproperty float z\n"
                 "property float nx\nproperty float ny\nproperty float nz\nproperty uchar red\nproperty uchar green\n"
                 "property uchar blue\nend_header\n1 0 0 1 0 0 255 0 51\n");
    readScan(folder.path("oriented.ply")).writeMoved(folder.path("moved.ply"), kMove);
    open3d::geometry::PointCloud back;
    ASSERT_TRUE(open3d::io::ReadPointCloud(folder.path("moved.ply"), back));
    ASSERT_EQ(1u, back.points_.size());
    ASSERT_TRUE(back.HasNormals() && back.HasColors());
    EXPECT_NEAR(0.0, (back.points_[0] - Eigen::Vector3d(1, 3, 3)).norm(), 1e-12);
    EXPECT_NEAR(0.0, (back.normals_[0] - Eigen::Vector3d(0, 1, 0)).norm(), 1e-12);
    EXPECT_NEAR(0.0, (back.colors_[0] - Eigen::Vector3d(1, 0, 0.2)).norm(), 1e-6);
    // A transform that also scales (data in other units) moves the point by
    // it but leaves the normal a unit vector.
    const cloudreg::RigidTransform scaled = {{{0, -0.001, 0, 1}, {0.001, 0, 0, 2}, {0, 0, 0.001, 3}, {0, 0, 0, 1}}};
    readScan(folder.path("oriented.ply")).writeMoved(folder.path("scaled.ply"), scaled);
    ASSERT_TRUE(open3d::io::ReadPointCloud(folder.path("scaled.ply"), back));
    // The scaled point is at 2 + 0.001 * 1 = 2.001 in y. A float cannot hold that to within 1e-12,
    // so the written coordinates must be doubles.
    EXPECT_NEAR(0.0, (back.points_[0] - Eigen::Vector3d(1, 2.001, 3)).norm(), 1e-12);
    EXPECT_NEAR(0.0, (back.normals_[0] - Eigen::Vector3d(0, 1, 0)).norm(), 1e-12);
}

// Only 100 points are sampled, yet the output must hold the four triangles themselves: writeMoved
// works on the mesh, not on its sample.
TEST(ScanFile, AMovedMeshIsWrittenWithItsTriangles) {
    testfiles::Folder folder;
    folder.write("t.obj", tetrahedronFile("obj"));
    const Scan scan = readScan(folder.path("t.obj"), ScanReadOptions{100, 1});
    for (const std::string ext : {"obj", "stl", "off", "ply"}) {
        const std::string path = folder.path("moved." + ext);
        scan.writeMoved(path, kMove);
        const Scan back = readScan(path, ScanReadOptions{100, 1});
        EXPECT_TRUE(back.isMesh()) << ext;
        EXPECT_NE(std::string::npos, back.description().find("4 triangles")) << ext;
        open3d::geometry::TriangleMesh mesh;
        ASSERT_TRUE(open3d::io::ReadTriangleMesh(path, mesh)) << ext;
        // Without this an empty mesh would pass, as the loop below would check nothing.
        ASSERT_FALSE(mesh.vertices_.empty()) << ext;
        for (const Eigen::Vector3d& v : mesh.vertices_) {
            // Vertices are matched to any moved corner, not by index, since a format such as STL
            // repeats them and sets its own order.
            bool found = false;
            for (const Vec& corner : kCorners) {
                const Vec m = moved(corner);
                found = found || (v - Eigen::Vector3d(m[0], m[1], m[2])).norm() < 1e-6;
            }
            EXPECT_TRUE(found) << ext << " vertex " << v.transpose();
        }
    }
}

// checkMovedPath judges the name alone, so these paths need not exist. A mesh may go to a point
// format such as .txt, but a cloud may not go to .stl or .obj, having no triangles.
TEST(ScanFile, OutputsAreCheckedForTheKindOfScan) {
    EXPECT_NO_THROW(checkMovedPath("out.PLY", false));
    EXPECT_NO_THROW(checkMovedPath(".cloudreg-123-moved.pcd", false));
    EXPECT_NO_THROW(checkMovedPath("out.stl", true));
    EXPECT_NO_THROW(checkMovedPath("out.txt", true));
    const std::vector<std::pair<std::string, bool>> refused = {
        {"out.stl", false}, {"out.obj", false}, {"out.las", false}, {"out.las", true}, {"out", true}};
    for (const auto& [path, mesh] : refused) {
        try {
            checkMovedPath(path, mesh);
            ADD_FAILURE() << path << " was accepted";
        } catch (const ScanFileError& error) {
            EXPECT_EQ(0u, std::string(error.what()).find("Unable to write '" + path + "': ")) << error.what();
        }
    }
    testfiles::Folder folder;
    folder.write("cloud.xyz", "1 2 3\n");
    EXPECT_THROW(readScan(folder.path("cloud.xyz")).writeMoved(folder.path("cloud.stl"), kMove), ScanFileError);
    // The refusal must come before the output is opened, so that no empty or partial file is left
    // behind.
    EXPECT_FALSE(folder.exists("cloud.stl"));
    try {
        readScan(folder.path("cloud.xyz")).writeMoved(folder.path("no/such/folder/out.ply"), kMove);
        ADD_FAILURE() << "wrote into a missing folder";
    } catch (const ScanFileError& error) {
        // A path with a good extension can still fail when it is written, and that error too must
        // name the file.
        EXPECT_NE(std::string::npos, std::string(error.what()).find("no/such/folder/out.ply")) << error.what();
    }
}

}  // namespace
