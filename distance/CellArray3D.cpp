#include "distance/CellArray3D.h"

#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "distance/ReferencePropagation.h"

namespace {

// The array is the one large allocation of a run. Running out of memory is
// reported as one line and a non-zero exit status rather than a crash later
// on a null table; the byte count is worked out in 64 bits and checked for
// overflow so that an absurd size cannot wrap into a small, successful request.
void failAllocation(int x, int y, int z, uint64_t bytes, bool overflow) {
    if (overflow) {
        std::fprintf(stderr, "ERROR: Cannot allocate a distance grid of %d x %d x %d cells (size overflows)\n", x, y, z);
    } else {
        std::fprintf(stderr, "ERROR: Cannot allocate a distance grid of %d x %d x %d cells (%llu bytes)\n", x, y, z,
                     static_cast<unsigned long long>(bytes));
    }
    std::exit(1);
}

// Multiplies into `product`; false when the result does not fit.
bool multiplyChecked(uint64_t a, uint64_t b, uint64_t& product) {
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) {
        return false;
    }
    product = a * b;
    return true;
}

}  // namespace

CellArray3D::~CellArray3D() { release(); }

void CellArray3D::release() {
    if (slices != nullptr) {
        std::free(slices[0]);
        std::free(slices);
        slices = nullptr;
    }
    std::free(block);
    block = nullptr;
}

CellArray3D& CellArray3D::allocate(int x, int y, int z) {
    // A size of 0 leaves no first slice to point at the row table; callers
    // never ask for one.
    assert(x > 0 && y > 0 && z > 0);
    release();
    sizeX = x;
    sizeY = y;
    sizeZ = z;

    uint64_t rows = 0;
    uint64_t cells = 0;
    uint64_t cellBytes = 0;
    uint64_t rowBytes = 0;
    const bool fits = multiplyChecked(static_cast<uint64_t>(y), static_cast<uint64_t>(z), rows) &&
                      multiplyChecked(rows, static_cast<uint64_t>(x), cells) &&
                      multiplyChecked(cells, sizeof(DistanceCell), cellBytes) &&
                      multiplyChecked(rows, sizeof(DistanceCell*), rowBytes) &&
                      cellBytes <= std::numeric_limits<size_t>::max();
    if (!fits) {
        failAllocation(x, y, z, 0, true);
    }

    DistanceCell*** sliceTable = static_cast<DistanceCell***>(std::malloc(static_cast<size_t>(z) * sizeof(DistanceCell**)));
    DistanceCell** rowTable = static_cast<DistanceCell**>(std::malloc(static_cast<size_t>(rowBytes)));
    DistanceCell* cellBlock = static_cast<DistanceCell*>(std::malloc(static_cast<size_t>(cellBytes)));
    if (sliceTable == nullptr || rowTable == nullptr || cellBlock == nullptr) {
        // Nothing is attached to the array yet, so a destructor that still
        // runs at exit finds it empty.
        std::free(sliceTable);
        std::free(rowTable);
        std::free(cellBlock);
        failAllocation(x, y, z, cellBytes, false);
    }
    slices = sliceTable;
    block = cellBlock;

    for (int k = 0; k < z; ++k) {
        slices[k] = rowTable + static_cast<size_t>(k) * static_cast<size_t>(y);
        for (int j = 0; j < y; ++j) {
            slices[k][j] = block + (static_cast<size_t>(k) * static_cast<size_t>(y) + static_cast<size_t>(j)) *
                                       static_cast<size_t>(x);
        }
    }
    return *this;
}

void CellArray3D::propagateDistances() { propagateDistancesReference(*this); }
