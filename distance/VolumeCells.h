#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace cloudreg::propagation {

// The propagation's working cells as its storage, its row scans and its slab
// scheduler share them.
//
// Rows along z are contiguous: cell (x, y, z) sits at ((x + 1) * paddedY +
// (y + 1)) * paddedZ + (z + 1). A border one cell wide of far cells surrounds
// the volume, so that a step leaving it reads a far neighbour, whose candidate
// never wins, instead of needing a test. Each cell keeps its offsets (three
// 16-bit arrays) and the exact integer square of their length (a 32-bit
// array); a far cell is marked by its square alone, its offsets 0.

// The squared length that stands for a far cell: the smallest integer whose
// root, rounded to float, reaches 32767, the far record's distance. A
// candidate beats a far running best exactly when its square is below this.
constexpr int32_t kFarSquared = 1073676226;

// The longest row along z the scans' buffers hold.
constexpr int kLongestRow = 32767;

// The scans take eight cells of a row at once.
constexpr int kLanes = 8;

// Extra cells at the end of every array: the last group of eight lanes of a
// row runs up to seven cells past it, past the last row too.
constexpr size_t kSlack = 2 * kLanes;

struct VolumeLayout {
    int sizeX = 0, sizeY = 0, sizeZ = 0;
    int paddedY = 0, paddedZ = 0;  // with the border
    ptrdiff_t rowStride = 0;       // cells from one row to the next along y
    ptrdiff_t planeStride = 0;     // cells from one plane to the next along x

    VolumeLayout() = default;
    VolumeLayout(int x, int y, int z)
        : sizeX(x),
          sizeY(y),
          sizeZ(z),
          paddedY(y + 2),
          paddedZ(z + 2),
          rowStride(z + 2),
          planeStride(static_cast<ptrdiff_t>(y + 2) * (z + 2)) {}

    size_t at(int x, int y, int z) const {
        return (static_cast<size_t>(x + 1) * static_cast<size_t>(paddedY) + static_cast<size_t>(y + 1)) *
                   static_cast<size_t>(paddedZ) +
               static_cast<size_t>(z + 1);
    }
};

// Cells as the scans read and write them: the volume's four arrays, or those
// of a few rows copied out of it, with the strides between rows and planes of
// the one viewed.
struct CellView {
    int32_t* squared;
    int16_t* dx;
    int16_t* dy;
    int16_t* dz;
    ptrdiff_t rowStride;
    ptrdiff_t planeStride;
};

// `cells` cells from `from` at `a` to `to` at `b`.
inline void copyCells(const CellView& from, size_t a, const CellView& to, size_t b, size_t cells) {
    std::memcpy(to.squared + b, from.squared + a, cells * sizeof(int32_t));
    std::memcpy(to.dx + b, from.dx + a, cells * sizeof(int16_t));
    std::memcpy(to.dy + b, from.dy + a, cells * sizeof(int16_t));
    std::memcpy(to.dz + b, from.dz + a, cells * sizeof(int16_t));
}

}  // namespace cloudreg::propagation
