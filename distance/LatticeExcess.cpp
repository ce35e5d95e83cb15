#include "distance/LatticeExcess.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "distance/ExactDistanceTransform.h"
#include "threads/Parallel.h"

namespace cloudreg {

double largestLatticeExcess(const DistanceGrid& grid, const ParallelRunner& runner) {
    const int n = grid.gridSize;
    // The seeded cells are those the build gave a distance of 0, planted in
    // bands of rows j, each with columns, and so words of bits, of its own.
    SeedColumns seeds(n);
    const int bands = std::min(n, 64);
    runner.forEach(bands, [&](int band) {
        const int first = static_cast<int>(static_cast<int64_t>(n) * band / bands);
        const int end = static_cast<int>(static_cast<int64_t>(n) * (band + 1) / bands);
        for (int i = 0; i < n; ++i) {
            for (int j = first; j < end; ++j) {
                const float* row = grid.distances + grid.cellOf(i, j, 0);
                for (int k = 0; k < n; ++k) {
                    if (row[k] == 0.0f) seeds.plant(i, j, k);
                }
            }
        }
    });
    // The largest excess of each plane, from the one thread that has its
    // rows; the largest of those does not depend on which thread had which.
    std::vector<double> excess(static_cast<size_t>(n), 0.0);
    exactSquaredDistances(seeds, runner, [&](int i, int j, const uint32_t* squares) {
        double& largest = excess[static_cast<size_t>(i)];
        const float* stored = grid.distances + grid.cellOf(i, j, 0);
        for (int k = 0; k < n; ++k) {
            if (squares[k] == kNoSeedSquared) continue;  // no seed at all: the grid has none to be exact about
            const double exact = std::sqrt(static_cast<double>(squares[k])) / grid.scale;
            largest = std::max(largest, static_cast<double>(stored[k]) - exact);
        }
    });
    return *std::max_element(excess.begin(), excess.end());
}

}  // namespace cloudreg
