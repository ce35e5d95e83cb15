#pragma once

#include "distance/DistanceCell.h"

namespace cloudreg {

// A three-dimensional block of 12-byte cell records, x fastest in memory,
// reached as slices[z][y][x] through a slice table and a row table so that no
// index multiplication is needed: the plain layout that the tests and the
// benchmarks hold the propagation's results in.
class CellArray3D {
public:
    int sizeX = 0;
    int sizeY = 0;
    int sizeZ = 0;
    DistanceCell*** slices = nullptr;  // sizeZ entries into one table of sizeY * sizeZ row pointers
    DistanceCell* block = nullptr;     // sizeX * sizeY * sizeZ cells

    CellArray3D() = default;
    CellArray3D(const CellArray3D&) = delete;
    CellArray3D& operator=(const CellArray3D&) = delete;
    ~CellArray3D();

    // Sizes must be positive (cloudreg::Error otherwise, the array as it
    // was). Cells are left uninitialised. Storage that cannot be had throws
    // cloudreg::OutOfMemory and leaves the array empty, all three sizes 0.
    CellArray3D& allocate(int x, int y, int z);

    // Every cell must hold the seed or the far record. Rewrites every cell with
    // its offsets to the nearest seed found by two-sweep vector propagation,
    // and their length in cells. Works on a copy laid out for the scans, 10
    // bytes a cell more while it runs; the result is that of the cell-by-cell
    // form (ReferencePropagation.h) exactly, whatever the number of threads
    // the passes are shared among (see PropagationVolume::propagate; 1 runs
    // them on the calling thread).
    void propagateDistances(int threads = 1);

    bool empty() const { return block == nullptr; }

private:
    void release();
};

}  // namespace cloudreg
