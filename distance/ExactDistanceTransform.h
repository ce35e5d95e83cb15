#pragma once

// The exact distance transform of a cubic grid of cells: for every cell, the
// squared distance between its centre and the nearest centre of a seeded
// cell, in cells, as an exact integer. Every plane is worked out from the
// seeds alone, in a few hundred kilobytes of its own, and handed on row by
// row: nothing of the grid's size is held but what the caller keeps, and the
// planes share out among threads with nothing in common. Integer arithmetic
// throughout: the same squares at any thread count (docs/distance.md tells
// how).

#include <cstddef>
#include <cstdint>
#include <functional>

#include "cloudreg/Point3.h"
#include "distance/GridStorage.h"

namespace cloudreg {

class DistanceGrid;
class ParallelRunner;

// The squared distance of a cell with no seeded cell in the whole grid.
constexpr uint32_t kNoSeedSquared = UINT32_MAX;

// Which cells of an n^3 grid are seeded: one bit a cell, kept in columns
// along i (cell (i, j, k) is bit i of column j * n + k), each column a whole
// number of 64-bit words.
class SeedColumns {
public:
    // No cell seeded. 1 <= gridSize <= 32767 (cloudreg::Error otherwise);
    // OutOfMemory when the bits cannot be had.
    explicit SeedColumns(int gridSize);

    int gridSize() const { return n_; }

    // Threads may plant at once in different columns.
    void plant(int i, int j, int k) { bits_.get()[wordOf(i, j, k)] |= bitOf(i); }
    bool seeded(int i, int j, int k) const { return (bits_.get()[wordOf(i, j, k)] & bitOf(i)) != 0; }

    // The lowest seeded i at or above `from` in column `column` (j * n + k),
    // or -1 when there is none.
    int firstFrom(size_t column, int from) const;
    // The highest seeded i below `below` in the column, or -1.
    int lastBelow(size_t column, int below) const;

private:
    size_t wordOf(int i, int j, int k) const {
        const size_t column = static_cast<size_t>(j) * static_cast<size_t>(n_) + static_cast<size_t>(k);
        return column * static_cast<size_t>(words_) + static_cast<size_t>(i >> 6);
    }
    static uint64_t bitOf(int i) { return uint64_t{1} << (i & 63); }

    int n_;
    int words_;  // words a column
    HeldBlock<uint64_t> bits_;
};

// Called once for every row (i, j) with its n squared distances, k = 0 ...
// n - 1 (kNoSeedSquared when nothing is seeded), valid for the call only.
// The rows of one plane come from one thread, j in order; different planes
// may come at once from different threads.
using SquaredRowSink = std::function<void(int i, int j, const uint32_t* squares)>;

// The exact transform of the seeds, every plane on one of the runner's
// threads. OutOfMemory when a thread's working storage cannot be had.
void exactSquaredDistances(const SeedColumns& seeds, const ParallelRunner& runner, const SquaredRowSink& sink);

// The distances of `grid` (its geometry already set, its distances null)
// from the cells that hold one of the `count` points, as DistanceGrid::build
// seeds them: allocated here, each cell the exact length converted as the
// propagation's lengths are, so that a cell the propagation got exactly is
// the same float. OutOfMemory leaves the grid without distances.
void buildExactDistances(DistanceGrid& grid, const Point3* points, int count, const ParallelRunner& runner);

}  // namespace cloudreg
