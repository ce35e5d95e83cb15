#include "tests/support/CellArray3D.h"

#include <cstdlib>
#include <string>

#include "cloudreg/Error.h"
#include "distance/GridStorage.h"
#include "distance/PropagationVolume.h"
#include "tests/support/ReferencePropagation.h"
#include "threads/Parallel.h"

namespace cloudreg {

CellArray3D::~CellArray3D() { release(); }

void CellArray3D::release() {
    if (slices != nullptr) {
        std::free(slices[0]);
        std::free(slices);
        slices = nullptr;
    }
    std::free(block);
    block = nullptr;
    sizeX = sizeY = sizeZ = 0;
}

CellArray3D& CellArray3D::allocate(int x, int y, int z) {
    // A size of 0 leaves no first slice to point at the row table, and a
    // negative one no sensible byte count; callers never ask for either.
    if (x <= 0 || y <= 0 || z <= 0) {
        throw Error("Cannot allocate a cell array of " + std::to_string(x) + " x " + std::to_string(y) + " x " +
                    std::to_string(z) + " cells: every size must be positive");
    }
    release();

    const uint64_t rows = checkedProduct(static_cast<uint64_t>(y), static_cast<uint64_t>(z), x, y, z);
    const uint64_t cells = checkedProduct(rows, static_cast<uint64_t>(x), x, y, z);
    // Held until all three exist, so that a failed request gives the others
    // back and the array is never half built.
    HeldBlock<DistanceCell**> sliceTable(
        static_cast<DistanceCell***>(allocateGridStorage(static_cast<uint64_t>(z), sizeof(DistanceCell**), x, y, z)));
    HeldBlock<DistanceCell*> rowTable(
        static_cast<DistanceCell**>(allocateGridStorage(rows, sizeof(DistanceCell*), x, y, z)));
    HeldBlock<DistanceCell> cellBlock(
        static_cast<DistanceCell*>(allocateGridStorage(cells, sizeof(DistanceCell), x, y, z)));
    sizeX = x;
    sizeY = y;
    sizeZ = z;
    slices = sliceTable.release();
    block = cellBlock.release();
    DistanceCell** const firstRow = rowTable.release();

    for (int k = 0; k < z; ++k) {
        slices[k] = firstRow + static_cast<size_t>(k) * static_cast<size_t>(y);
        for (int j = 0; j < y; ++j) {
            slices[k][j] = block + (static_cast<size_t>(k) * static_cast<size_t>(y) + static_cast<size_t>(j)) *
                                       static_cast<size_t>(x);
        }
    }
    return *this;
}

// The scans run along z, the slowest axis of this block, so the propagation
// works on a copy whose rows along z are contiguous and copies the result back.
void CellArray3D::propagateDistances(int threads) {
    // Rows longer than 16-bit offsets can count have no fast form.
    if (sizeZ > 32767) {
        propagateDistancesReference(*this);
        return;
    }
    const ParallelRunner runner(threads);
    PropagationVolume volume(sizeX, sizeY, sizeZ, &runner);
    for (int z = 0; z < sizeZ; ++z) {
        for (int y = 0; y < sizeY; ++y) {
            for (int x = 0; x < sizeX; ++x) {
                const DistanceCell& cell = slices[z][y][x];
                if (cell.dx == 0 && cell.dy == 0 && cell.dz == 0) volume.plantSeed(x, y, z);
            }
        }
    }
    volume.propagate(runner);
    for (int x = 0; x < sizeX; ++x) {
        for (int y = 0; y < sizeY; ++y) {
            const int32_t* squared = volume.squaredRow(x, y);
            for (int z = 0; z < sizeZ; ++z) {
                slices[z][y][x] = DistanceCell{volume.offsetX(x, y, z), volume.offsetY(x, y, z),
                                               volume.offsetZ(x, y, z), PropagationVolume::lengthOf(squared[z])};
            }
        }
    }
}

}  // namespace cloudreg
