#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cloudreg/Point3.h"
#include "distance/ContentHash.h"
#include "distance/DistanceGrid.h"

namespace cloudreg {

// A built distance grid kept in a file, so that a model used for many runs
// is built once. A file stands for a build only when it was made from the same
// model points (by a hash of their bytes as read, and their count), the same
// grid size, the same expand factor (its bits) and the same distance method,
// by this format version; and it is used only when every byte of it is what
// was written.
//
// The layout, in the byte order of the machine that wrote it (little-endian
// on every machine the project runs on; the order is recorded, and a file of
// the other order is refused rather than swapped):
//
//   offset  bytes  field
//        0      8  magic "CLRGGRID"
//        8      4  byte order mark, the uint32 0x01020304 as written
//       12      4  format version, uint32 (kGridFileVersion)
//       16      8  hash of the model points (gridPointsHash), uint64
//       24      8  number of model points, uint64
//       32      4  gridSize, int32
//       36      4  distance method, uint32: 0 the propagation, 1 the exact
//                  transform (DistanceMethod); files from before the method
//                  was recorded hold 0 there, which is how they were built
//       40      8  expandFactor, the bits of the IEEE double
//       48     56  the grid's geometry, seven doubles: scale, xMin, xMax,
//                  yMin, yMax, zMin, zMax
//      104      8  number of cells, uint64: gridSize^3
//      112      8  header check: contentHash of bytes 0 .. 111, seed 0
//      120   4 n³  the distances, floats in the order of DistanceGrid::distances
//        end    8  checksum: contentHash of every byte before it, seed 0
//
// The header check tells a damaged header from a grid of other settings
// without reading the cells; the checksum covers the header and the cells.
// The version is raised whenever the layout changes or a build would give
// other distances for the same points and settings.
constexpr uint32_t kGridFileVersion = 1;
constexpr size_t kGridFileHeaderSize = 120;

// What a grid file must have been built from.
struct GridFileKey {
    uint64_t pointsHash = 0;
    uint64_t pointCount = 0;
    int32_t gridSize = 0;
    double expandFactor = 0.0;  // compared by its bits
    DistanceMethod method = DistanceMethod::Propagation;
};

// The points' bytes hashed with their count as the seed.
uint64_t gridPointsHash(const Point3* points, size_t count);
GridFileKey gridFileKey(const Point3* points, size_t count, int32_t gridSize, double expandFactor,
                        DistanceMethod method = DistanceMethod::Propagation);

// Writes `grid` to `path` as built from `key` (the method recorded is the
// grid's own): first to a new file beside it (PATH.tmp-PID-N), which is then
// renamed over `path`, so that a reader, a parallel writer or a crash never
// sees or leaves a part-written file under that name. Gives the empty text, or why the file could not be written
// ("Permission denied"; the temporary file is then removed).
std::string writeGridFile(const std::string& path, const GridFileKey& key, const DistanceGrid& grid);

// Reads the grid of `path` into `grid` when the file is a whole, undamaged
// grid file built from `key`, replacing what `grid` held; gives the empty
// text. Otherwise `grid` is left as it was and the text says why, in words
// that follow the file's name: "does not exist", "is not a grid cache", "is
// truncated", "is damaged: its checksum does not match", "was built for other
// model points", "was built for distTransSize 64, not 32", "was built with
// exact distances, not propagated ones", ... Throws
// OutOfMemory when the distances cannot be allocated.
std::string readGridFile(const std::string& path, const GridFileKey& key, DistanceGrid& grid);

// Moves the geometry and the distances of `from` into `to`; `from` is left
// without distances.
void moveGrid(DistanceGrid& from, DistanceGrid& to);

}  // namespace cloudreg
