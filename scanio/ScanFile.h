#pragma once

// Scan files as users have them: point clouds and triangle meshes in the
// common formats of the field, read and written through Open3D's I/O, and the
// tool's own text format through the project's own reader. Nothing here
// prints: every failure is one ScanFileError whose what() names the file.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "cloudreg/RigidTransform.h"

namespace cloudreg::scanio {

// what() is the whole line: "Unable to read scan 'FILE': REASON" or
// "Unable to write 'FILE': REASON".
class ScanFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A mesh becomes meshSamples points spread uniformly over its area, drawn
// with std::mt19937_64 from `seed` by arithmetic written out here, so that a
// seed gives the same points with every compiler and library. 100000 points
// cover a scanned object densely enough for the alignment while keeping its
// distance grid and trimmed ICP quick; a mesh whose triangles all lack area
// is taken as its vertices instead.
struct ScanReadOptions {
    size_t meshSamples = 100000;  // points sampled over a mesh's area
    uint64_t seed = 1;            // for that sampling
};

// A scan as read: its points in the file's coordinates and units, kept with
// what writeMoved needs to write the scan back moved.
class Scan {
public:
    const double* xyz() const;  // count() points, x y z each, contiguous
    size_t count() const;
    bool isMesh() const;              // the points were sampled from triangles
    std::string description() const;  // e.g. "binary PLY point cloud, 1000 points"
    // Writes the whole scan (every point as read, or the mesh itself), moved
    // by the row-major `transform`, to `path` in the format its last extension
    // names. Normals turn with the rotation part, colours stay. .ply and .pcd
    // are written binary (PCD in single precision), .xyz and .pts with ten
    // decimals, .txt with the 17 digits that give a double back. A mesh
    // written to a point format is its vertices, not the sampled points.
    // Writes straight to `path`: the caller handles temporary files.
    void writeMoved(const std::string& path, const RigidTransform& transform) const;

    struct Content;
    explicit Scan(std::shared_ptr<const Content> content);

private:
    std::shared_ptr<const Content> content_;
};

// Reads the file, choosing the format by its extension (case-insensitive):
// .ply, .pcd, .xyz, .pts and .txt (the program's own format) as point clouds,
// .obj, .stl, .off and a .ply with faces as meshes. Refuses, with the file's
// name and the reason, a file that is missing, empty, truncated (holding less
// than its header announces), not in its format, without points, or with a
// coordinate that is not a finite number.
Scan readScan(const std::string& path, const ScanReadOptions& options = {});

// Throws ScanFileError ("Unable to write 'FILE': ...") unless `path` has an
// extension writeMoved can write for this kind of scan; for checking an
// output option before a long run.
void checkMovedPath(const std::string& path, bool scanIsMesh);

}  // namespace cloudreg::scanio
