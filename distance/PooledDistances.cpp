/*
 * Builds tables of block minima over a distance grid, halving the resolution at each level. The
 * first constructor pools the grid's own cells, the second an already pooled table, and both use
 * one pool() that is told only how to read a source cell. A minimum of minima is the minimum of
 * the whole block, so a coarser level still bounds the grid from below.
 */
#include "distance/PooledDistances.h"

#include <algorithm>
#include <limits>

namespace cloudreg {

namespace {

// The smallest of the source's cells (i, j, k) with each index in
// [2c, 2c + 2) of the source's `sourceSize`: one coarse cell from the level
// below, cells beyond the source's edge left out.
template <typename Read>
float smallestOfPair(int ci, int cj, int ck, int sourceSize, const Read& read) {
    float smallest = std::numeric_limits<float>::infinity();
    for (int i = 2 * ci; i < std::min(2 * ci + 2, sourceSize); ++i) {
        for (int j = 2 * cj; j < std::min(2 * cj + 2, sourceSize); ++j) {
            for (int k = 2 * ck; k < std::min(2 * ck + 2, sourceSize); ++k) {
                smallest = std::min(smallest, read(i, j, k));
            }
        }
    }
    return smallest;
}

}  // namespace

// Rounded up so that an odd edge keeps a block: 5 cells give 3, the last holding only index 4
// along that axis.
PooledDistances::PooledDistances(const DistanceGrid& grid, const ParallelRunner& runner)
    : grid_(grid), shift_(1), size_((grid.gridSize + 1) / 2) {
    values_ =
        pool(size_, grid.gridSize, runner, [&](int i, int j, int k) { return grid.distances[grid.cellOf(i, j, k)]; });
}

// `finer` is only read here and may go afterwards, but the grid is held by reference and must
// outlive this table.
PooledDistances::PooledDistances(const PooledDistances& finer, const ParallelRunner& runner)
    : grid_(finer.grid_), shift_(finer.shift_ + 1), size_((finer.size_ + 1) / 2) {
    values_ =
        pool(size_, finer.size_, runner, [&](int i, int j, int k) { return finer.values_[finer.indexOf(i, j, k)]; });
}

template <typename Read>
std::vector<float> PooledDistances::pool(int size, int sourceSize, const ParallelRunner& runner, const Read& read) {
    const size_t n = static_cast<size_t>(size);
    std::vector<float> values(n * n * n, 0.0f);
    // Each task writes only the plane of its own ci, so the threads need no lock.
    runner.forEach(size, [&](int ci) {
        for (int cj = 0; cj < size; ++cj) {
            for (int ck = 0; ck < size; ++ck) {
                values[(static_cast<size_t>(ci) * n + static_cast<size_t>(cj)) * n + static_cast<size_t>(ck)] =
                    smallestOfPair(ci, cj, ck, sourceSize, read);
            }
        }
    });
    return values;
}

}  // namespace cloudreg
