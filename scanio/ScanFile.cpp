#include "scanio/ScanFile.h"

#include <open3d/geometry/PointCloud.h>
#include <open3d/geometry/TriangleMesh.h>
#include <open3d/io/PointCloudIO.h>
#include <open3d/io/TriangleMeshIO.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <utility>
#include <vector>

#include "pointfile/PointFile.h"
#include "scanio/PlyHeader.h"
#include "scanio/QuietOpen3D.h"
#include "scanio/TextChecks.h"

// How Open3D 0.16 reports trouble, format by format, as found by trying it, and
// what this file does about each:
//  - Most readers return false and log a warning: the warning becomes the
//    reason. The logger's print function is replaced for the duration of every
//    call, so nothing reaches the console.
//  - The PLY reader (RPly) writes its own, more precise, complaints straight to
//    the standard error stream ("Error reading 'y' of 'vertex' number 56").
//    The stream is redirected to a temporary file around the call; those lines
//    are taken as the reason, and anything else caught there (another thread's
//    output) is passed back to the real stream afterwards.
//  - A truncated binary or ASCII PLY returns false but leaves the points
//    allocated and zero-filled: the return value is what counts.
//  - XYZ skips, without a word, every line that does not start with three
//    numbers, and gives an empty cloud for an empty file. The lines are checked
//    here first, with the same test Open3D applies.
//  - PTS sizes the cloud by its count line and leaves the points it never
//    finds uninitialised; an ASCII PCD fills missing points and words that are
//    no numbers with zeros. Both are checked here first: the count against the
//    data lines, and for PCD every word of the data.
//  - A header that announces more points than memory holds makes Open3D throw
//    std::bad_alloc; an OFF face may name a vertex the file does not have, and
//    is kept. Both are caught here.
//  - The STL and OBJ loaders fail with only "Unable to load file F with ...",
//    which is replaced by a reason in words of the format.
//  - Writing STL needs triangle normals, which are computed before writing.
// A file counts as truncated when it holds fewer points, faces or bytes than
// its own header announces.

namespace cloudreg::scanio {

namespace {

using open3d::geometry::PointCloud;
using open3d::geometry::TriangleMesh;

static_assert(sizeof(Eigen::Vector3d) == 3 * sizeof(double), "Open3D's points are three packed doubles");

const char* const kCloudExtensions = ".ply, .pcd, .xyz, .pts, .txt";
const char* const kMeshExtensions = ".obj, .stl, .off";

// The last extension, lowercased and without its dot; empty if there is none.
std::string extensionOf(const std::string& path) {
    const std::string name = std::filesystem::path(path).filename().string();
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::string();
    return lowercase(name.substr(dot + 1));
}

bool isCloudFormat(const std::string& ext) {
    return ext == "ply" || ext == "pcd" || ext == "xyz" || ext == "pts" || ext == "txt";
}
bool isMeshOnlyFormat(const std::string& ext) { return ext == "obj" || ext == "stl" || ext == "off"; }

ScanFileError writeError(const std::string& path, const std::string& reason) {
    return ScanFileError("Unable to write '" + path + "': " + reason);
}

std::string unknownExtensionReason(const std::string& path) {
    const std::string ext = extensionOf(path);
    return (ext.empty() ? std::string("the name has no extension") : "unknown extension '." + ext + "'") +
           "; known are " + kCloudExtensions + ", " + kMeshExtensions;
}

// What kind of file it is, in the words of description().
std::string formatName(const std::string& path, const std::string& ext) {
    if (ext == "ply") {
        for (const std::string& line : headerLines(path, "end_header", 64)) {
            const std::string lower = lowercase(line);
            if (lower.compare(0, 7, "format ") != 0) continue;
            if (lower.find("ascii") != std::string::npos) return "ASCII PLY";
            if (lower.find("big_endian") != std::string::npos) return "binary big-endian PLY";
            return "binary PLY";
        }
        return "PLY";
    }
    if (ext == "pcd") {
        for (const std::string& line : headerLines(path, "data", 64)) {
            const std::vector<std::string> words = wordsOf(line);
            if (words.size() > 1 && lowercase(words[0]) == "data") {
                const std::string kind = lowercase(words[1]);
                if (kind == "ascii") return "ASCII PCD";
                if (kind == "binary_compressed") return "compressed binary PCD";
                return "binary PCD";
            }
        }
        return "PCD";
    }
    if (ext == "txt") return "text";
    std::string upper = ext;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

// Refuses a point list with a non-finite coordinate, naming how many points
// have one and the first of them (counting from 1).
void checkFinite(const std::string& path, const std::vector<Eigen::Vector3d>& points, const char* what) {
    size_t bad = 0;
    size_t first = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        if (!points[i].allFinite()) {
            if (bad++ == 0) first = i;
        }
    }
    if (bad > 0) {
        throw readError(path, std::to_string(bad) + " " + what + (bad == 1 ? " has" : "s have") +
                                  " a coordinate that is not a finite number, the first is " + what + " " +
                                  std::to_string(first + 1));
    }
}

// A uniform double in [0, 1) from the top 53 bits of one draw: the same on
// every platform, unlike std::uniform_real_distribution.
double unitInterval(std::mt19937_64& bits) { return static_cast<double>(bits() >> 11) * 0x1.0p-53; }

// `count` points uniformly over the mesh's area: a triangle by its share of
// the area (a binary search in the running sum), then a point in it by
// uniform barycentric coordinates (the square-root trick).
std::vector<Eigen::Vector3d> sampleSurface(const TriangleMesh& mesh, const std::vector<double>& cumulative,
                                           size_t count, uint64_t seed) {
    std::mt19937_64 bits(seed);
    const double total = cumulative.back();
    // A draw that rounds up to the total goes to the last triangle with area.
    size_t lastWithArea = cumulative.size() - 1;
    while (lastWithArea > 0 && cumulative[lastWithArea] == cumulative[lastWithArea - 1]) --lastWithArea;
    std::vector<Eigen::Vector3d> points(count);
    for (Eigen::Vector3d& point : points) {
        const double r = unitInterval(bits) * total;
        size_t t = static_cast<size_t>(std::upper_bound(cumulative.begin(), cumulative.end(), r) - cumulative.begin());
        t = std::min(t, lastWithArea);
        const Eigen::Vector3i& corners = mesh.triangles_[t];
        const double s = std::sqrt(unitInterval(bits));
        const double v = unitInterval(bits);
        const double a = 1.0 - s;
        const double b = s * (1.0 - v);
        const double c = s * v;
        point = a * mesh.vertices_[static_cast<size_t>(corners[0])] +
                b * mesh.vertices_[static_cast<size_t>(corners[1])] +
                c * mesh.vertices_[static_cast<size_t>(corners[2])];
    }
    return points;
}

// The file must exist, be a regular file, open and hold something: a pipe
// or a device may never end (/dev/zero), or wait for a writer for good.
void checkOpens(const std::string& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (!std::filesystem::exists(status)) throw readError(path, "no such file");
    if (std::filesystem::is_directory(status)) throw readError(path, "it is a folder, not a file");
    if (!std::filesystem::is_regular_file(status)) {
        throw readError(path, "it is not a regular file (a pipe, a device or a socket), which may never end");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) throw readError(path, "the file cannot be opened");
    if (in.peek() == std::ifstream::traits_type::eof()) throw readError(path, "the file is empty");
}

std::string plural(size_t n, const std::string& word) {
    if (n == 1) return "1 " + word;
    return std::to_string(n) + " " + (word == "vertex" ? std::string("vertices") : word + "s");
}

}  // namespace

struct Scan::Content {
    std::string format;  // "binary PLY", "STL", ...
    bool mesh = false;
    size_t triangles = 0;  // with positive area, for a mesh
    // A cloud's points (with its normals and colours) or a mesh's vertices
    // taken as points when it has no triangle with area.
    PointCloud cloud;
    TriangleMesh surface;                  // a mesh as read
    std::vector<Eigen::Vector3d> samples;  // a mesh's points
};

Scan::Scan(std::shared_ptr<const Content> content) : content_(std::move(content)) {}

const double* Scan::xyz() const {
    const auto& points = content_->mesh ? content_->samples : content_->cloud.points_;
    return points.empty() ? nullptr : points.front().data();
}

size_t Scan::count() const { return content_->mesh ? content_->samples.size() : content_->cloud.points_.size(); }

bool Scan::isMesh() const { return content_->mesh; }

std::string Scan::description() const {
    const Content& c = *content_;
    if (c.mesh) {
        return c.format + " mesh, " + plural(c.triangles, "triangle") + ", " + plural(c.samples.size(), "point") +
               " sampled";
    }
    if (!c.surface.vertices_.empty()) {
        return c.format + " mesh without a triangle of any area, its " + plural(c.cloud.points_.size(), "vertex") +
               " taken as points";
    }
    return c.format + " point cloud, " + plural(c.cloud.points_.size(), "point");
}

Scan readScan(const std::string& path, const ScanReadOptions& options) {
    const std::string ext = extensionOf(path);
    if (!isCloudFormat(ext) && !isMeshOnlyFormat(ext)) throw readError(path, unknownExtensionReason(path));
    checkOpens(path);

    auto content = std::make_shared<Scan::Content>();
    content->format = formatName(path, ext);

    if (ext == "txt") {
        PointCloud& cloud = content->cloud;
        try {
            const cloudreg::PointCloud read = loadPointFile(path);
            cloud.points_.reserve(read.points.size());
            for (const Point3& p : read.points) cloud.points_.emplace_back(p.x, p.y, p.z);
        } catch (const PointFileError& error) {
            // The reader's line names the file already; keep only its reason.
            std::string reason = error.what();
            const size_t colon = reason.find("': ");
            reason = colon == std::string::npos ? "the file cannot be opened" : reason.substr(colon + 3);
            throw readError(path, reason);
        }
    } else {
        if (ext == "xyz") checkXyzLines(path);
        if (ext == "pts") checkPtsCount(path);
        if (ext == "pcd") checkAsciiPcdData(path);
        const PlyWithoutStrayLines plyCopy(ext == "ply" ? path : std::string());
        QuietOpen3D quiet;
        bool ok = false;
        try {
            if (ext == "ply" || isMeshOnlyFormat(ext)) {
                // A PLY is a mesh if Open3D finds faces in it, a cloud if not.
                open3d::io::ReadTriangleMeshOptions meshOptions;
                ok = open3d::io::ReadTriangleMesh(plyCopy.path().empty() ? path : plyCopy.path(), content->surface,
                                                  meshOptions);
            } else if (ext == "pcd") {
                ok = open3d::io::ReadPointCloudFromPCD(path, content->cloud, {});
            } else if (ext == "xyz") {
                ok = open3d::io::ReadPointCloudFromXYZ(path, content->cloud, {});
            } else {
                ok = open3d::io::ReadPointCloudFromPTS(path, content->cloud, {});
            }
        } catch (const std::bad_alloc&) {
            throw readError(path, "its header announces more data than memory holds");
        } catch (const std::exception& error) {
            throw readError(path, quiet.reason(cleanMessage(error.what())));
        }
        if (!ok) {
            std::string reason = quiet.reason("Open3D could not read it");
            // The STL and OBJ loaders say no more than that they failed, and
            // repeat the file's name while saying it.
            if (reason.compare(0, 19, "Unable to load file") == 0) {
                reason = "not a readable " + content->format + " file (truncated, damaged or in another format)";
            }
            if (ext == "ply") reason = plyReadProblem(path, reason);
            throw readError(path, reason);
        }
        TriangleMesh& surface = content->surface;
        if (ext == "ply" && surface.triangles_.empty()) {
            // A cloud after all: the vertices with their normals and colours.
            content->cloud.points_ = std::move(surface.vertices_);
            content->cloud.normals_ = std::move(surface.vertex_normals_);
            content->cloud.colors_ = std::move(surface.vertex_colors_);
            surface.Clear();
        }
    }

    if (!content->surface.vertices_.empty() || !content->surface.triangles_.empty()) {
        TriangleMesh& surface = content->surface;
        checkFinite(path, surface.vertices_, "vertex");
        const int vertexCount = static_cast<int>(surface.vertices_.size());
        std::vector<double> cumulative;
        cumulative.reserve(surface.triangles_.size());
        double total = 0.0;
        for (size_t t = 0; t < surface.triangles_.size(); ++t) {
            const Eigen::Vector3i& corners = surface.triangles_[t];
            for (int k = 0; k < 3; ++k) {
                if (corners[k] < 0 || corners[k] >= vertexCount) {
                    throw readError(path, "triangle " + std::to_string(t + 1) + " names vertex " +
                                              std::to_string(static_cast<long long>(corners[k]) + 1) +
                                              " of a mesh with " + plural(surface.vertices_.size(), "vertex"));
                }
            }
            const Eigen::Vector3d& a = surface.vertices_[static_cast<size_t>(corners[0])];
            const double area = 0.5 * (surface.vertices_[static_cast<size_t>(corners[1])] - a)
                                          .cross(surface.vertices_[static_cast<size_t>(corners[2])] - a)
                                          .norm();
            if (area > 0.0) ++content->triangles;
            total += area;
            cumulative.push_back(total);
        }
        if (content->triangles > 0 && std::isfinite(total)) {
            if (options.meshSamples == 0) throw readError(path, "a mesh needs at least one sampled point");
            content->mesh = true;
            content->samples = sampleSurface(surface, cumulative, options.meshSamples, options.seed);
        } else {
            // No triangle with area: the vertices are the scan.
            content->cloud.points_ = surface.vertices_;
            content->cloud.normals_ = surface.vertex_normals_;
            content->cloud.colors_ = surface.vertex_colors_;
        }
    }

    if (!content->mesh) {
        if (content->cloud.points_.empty()) {
            throw readError(path, isMeshOnlyFormat(ext) ? "the file holds no triangles and no vertices"
                                                        : "the file holds no points");
        }
        checkFinite(path, content->cloud.points_, "point");
    }
    return Scan(std::move(content));
}

void checkMovedPath(const std::string& path, bool scanIsMesh) {
    const std::string ext = extensionOf(path);
    if (isCloudFormat(ext)) return;
    if (isMeshOnlyFormat(ext)) {
        if (scanIsMesh) return;
        throw writeError(path, "a point cloud cannot be written as ." + ext +
                                   ", which holds triangles; for a cloud use " + kCloudExtensions);
    }
    throw writeError(path, unknownExtensionReason(path));
}

namespace {

struct Motion {
    Eigen::Matrix3d rotation;
    Eigen::Vector3d shift;
    Eigen::Vector3d point(const Eigen::Vector3d& p) const { return rotation * p + shift; }
};

void movePoints(std::vector<Eigen::Vector3d>& points, const Motion& motion) {
    for (Eigen::Vector3d& p : points) p = motion.point(p);
}
// Normals turn with the rotation; a transform that also scales (a data
// scale in it) would scale them too, so they are made unit length again.
void turnVectors(std::vector<Eigen::Vector3d>& vectors, const Motion& motion) {
    const bool scales = std::abs(motion.rotation.determinant() - 1.0) > 1e-9;
    for (Eigen::Vector3d& v : vectors) {
        v = motion.rotation * v;
        if (scales && v.norm() > 0.0) v.normalize();
    }
}

// Open3D's writers do not report a write that fails part way (a full disk,
// a file-size limit), so what they wrote is read back and counted.
constexpr char kIncompleteWrite[] = "the file written is incomplete (a full disk, or a file-size limit)";

// The project's own format: the count, then "x y z" per line, each value
// with the 17 digits that give its double back: scans far from the origin
// need more than a float's (4e6 has steps of 0.25 as a float).
void writeTextPoints(const std::string& path, const std::vector<Eigen::Vector3d>& points) {
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) throw writeError(path, std::string("cannot create the file: ") + std::strerror(errno));
    std::fprintf(out, "%zu\n", points.size());
    for (const Eigen::Vector3d& p : points) {
        std::fprintf(out, "%.17g %.17g %.17g\n", p.x(), p.y(), p.z());
    }
    const bool failed = std::ferror(out) != 0;
    if (std::fclose(out) != 0 || failed) throw writeError(path, "the points could not all be written");
}

}  // namespace

// A mesh goes to a mesh format as itself, its vertices moved; to a point
// format as its vertices (not the sampled points, which are this program's
// and not the file's). A cloud goes with its normals turned and its colours.
void Scan::writeMoved(const std::string& path, const RigidTransform& transform) const {
    checkMovedPath(path, content_->mesh);
    const std::string ext = extensionOf(path);
    Motion motion;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) motion.rotation(r, c) = transform[r][c];
        motion.shift[r] = transform[r][3];
    }

    const Content& c = *content_;
    if (c.mesh && (ext == "ply" || isMeshOnlyFormat(ext))) {
        TriangleMesh moved = c.surface;
        movePoints(moved.vertices_, motion);
        turnVectors(moved.vertex_normals_, motion);
        moved.triangle_normals_.clear();
        if (ext == "stl") moved.ComputeTriangleNormals();
        QuietOpen3D quiet;
        bool ok = false;
        try {
            ok = open3d::io::WriteTriangleMesh(path, moved, /*write_ascii=*/false, /*compressed=*/false,
                                               /*write_vertex_normals=*/moved.HasVertexNormals(),
                                               /*write_vertex_colors=*/moved.HasVertexColors(),
                                               /*write_triangle_uvs=*/false);
        } catch (const std::exception& error) {
            throw writeError(path, quiet.reason(cleanMessage(error.what())));
        }
        if (!ok) throw writeError(path, quiet.reason("Open3D could not write it"));
        TriangleMesh back;
        open3d::io::ReadTriangleMeshOptions options;
        // Triangles, not vertices: a format may share them (OFF) or repeat
        // them per triangle (STL).
        if (!open3d::io::ReadTriangleMesh(path, back, options) || back.triangles_.size() != moved.triangles_.size()) {
            throw writeError(path, kIncompleteWrite);
        }
        return;
    }

    PointCloud moved;
    if (c.mesh) {
        moved.points_ = c.surface.vertices_;
        moved.normals_ = c.surface.vertex_normals_;
        moved.colors_ = c.surface.vertex_colors_;
    } else {
        moved = c.cloud;
    }
    movePoints(moved.points_, motion);
    turnVectors(moved.normals_, motion);
    if (ext == "txt") {
        writeTextPoints(path, moved.points_);
        return;
    }
    QuietOpen3D quiet;
    bool ok = false;
    try {
        const open3d::io::WritePointCloudOption binary(open3d::io::WritePointCloudOption::IsAscii::Binary);
        if (ext == "ply") ok = open3d::io::WritePointCloudToPLY(path, moved, binary);
        if (ext == "pcd") ok = open3d::io::WritePointCloudToPCD(path, moved, binary);
        if (ext == "xyz") ok = open3d::io::WritePointCloudToXYZ(path, moved, binary);
        if (ext == "pts") ok = open3d::io::WritePointCloudToPTS(path, moved, binary);
    } catch (const std::exception& error) {
        throw writeError(path, quiet.reason(cleanMessage(error.what())));
    }
    if (!ok) throw writeError(path, quiet.reason("Open3D could not write it"));
    PointCloud back;
    const bool read = ext == "ply"   ? open3d::io::ReadPointCloudFromPLY(path, back, {})
                      : ext == "pcd" ? open3d::io::ReadPointCloudFromPCD(path, back, {})
                      : ext == "xyz" ? open3d::io::ReadPointCloudFromXYZ(path, back, {})
                                     : open3d::io::ReadPointCloudFromPTS(path, back, {});
    if (!read || back.points_.size() != moved.points_.size()) throw writeError(path, kIncompleteWrite);
}

}  // namespace cloudreg::scanio
