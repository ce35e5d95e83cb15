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
    // The seeded cells are those the build gave a distance of 0. Bits are
    // only ever set, so planes may be read in any order.
    SeedColumns seeds(n);
    const bool shared = runner.threads() > 1;
    runner.forEach(n, [&](int i) {
        for (int j = 0; j < n; ++j) {
            const float* row = grid.distances + grid.cellOf(i, j, 0);
            for (int k = 0; k < n; ++k) {
                if (row[k] != 0.0f) continue;
                if (shared) {
                    seeds.plantShared(i, j, k);
                } else {
                    seeds.plant(i, j, k);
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
