#pragma once

// A distance grid seen at a coarser resolution, for lower bounds: each coarse
// cell holds the smallest distance of the grid's cells in its block of
// factor^3, so that a lookup never exceeds the grid's own lookup of the same
// point. A point inside the grid reads its block, found from the very cell
// index the grid computes (so rounding cannot put it in another block); a
// point outside takes the grid's own value. The coarse table is small enough
// to stay in the caches, which the grid is not, and a bound that is loose by
// far more than a block anyway (a large cube of rotations moves each point
// by many cells) loses little by it.

#include <cstddef>
#include <vector>

#include "distance/DistanceGrid.h"
#include "threads/Parallel.h"

namespace cloudreg {

class PooledDistances {
public:
    // Blocks of two cells a side of the grid itself.
    PooledDistances(const DistanceGrid& grid, const ParallelRunner& runner);
    // Blocks twice the side of `finer`'s, pooled from it.
    PooledDistances(const PooledDistances& finer, const ParallelRunner& runner);
    // The side of a block, in model units.
    double blockSide() const { return static_cast<double>(1 << shift_) / grid_.scale; }

    float lowerDistanceAt(float x, float y, float z, const DistanceGrid::OutsideLowering& outside) const {
        const DistanceGrid::GridIndex cell = grid_.indexOfPoint(x, y, z);
        if (grid_.contains(cell)) {
            return values_[indexOf(cell.i >> shift_, cell.j >> shift_, cell.k >> shift_)];
        }
        return grid_.lowerDistanceAt(x, y, z, outside);
    }

private:
    // Coarse cells `size` per axis, each the smallest read(i, j, k) of its
    // two-cell block of a source `sourceSize` cells per axis.
    template <typename Read>
    static std::vector<float> pool(int size, int sourceSize, const ParallelRunner& runner, const Read& read);

    size_t indexOf(int i, int j, int k) const {
        const size_t n = static_cast<size_t>(size_);
        return (static_cast<size_t>(i) * n + static_cast<size_t>(j)) * n + static_cast<size_t>(k);
    }

    const DistanceGrid& grid_;
    int shift_;
    int size_;  // coarse cells per axis: the grid's, divided by the block and rounded up
    std::vector<float> values_;
};

}  // namespace cloudreg
