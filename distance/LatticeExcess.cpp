#include "distance/LatticeExcess.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "cloudreg/Error.h"
#include "threads/Parallel.h"

namespace cloudreg {

namespace {

constexpr uint32_t kNone = UINT32_MAX;  // no seed along the rows seen so far

// The lower envelope along rows of n cells, with its scratch of one row:
// the parabolas kept (their roots, their values at 0, where each starts).
struct RowEnvelope {
    int n;
    std::vector<int> sites;
    std::vector<double> starts;
    std::vector<int64_t> values;

    explicit RowEnvelope(int cells)
        : n(cells), sites(static_cast<size_t>(cells)), starts(static_cast<size_t>(cells)),
          values(static_cast<size_t>(cells)) {}

    // One row of squared lengths `f` (kNone where nothing is reachable yet),
    // `stride` apart, replaced by min over v of f[v] + (q - v)^2: the lower
    // envelope of the parabolas rooted at the reachable entries.
    void apply(uint32_t* f, size_t stride);
};

void RowEnvelope::apply(uint32_t* f, size_t stride) {
    int count = 0;
    for (int q = 0; q < n; ++q) {
        const uint32_t fq = f[static_cast<size_t>(q) * stride];
        if (fq == kNone) {
            continue;
        }
        const int64_t vq = static_cast<int64_t>(fq) + static_cast<int64_t>(q) * q;
        // Where the parabola of q starts to lie below that of the last site.
        double s = 0.0;
        while (count > 0) {
            const int v = sites[static_cast<size_t>(count - 1)];
            const int64_t vv = values[static_cast<size_t>(count - 1)];
            s = static_cast<double>(vq - vv) / static_cast<double>(2 * (q - v));
            if (s <= starts[static_cast<size_t>(count - 1)]) {
                --count;
            } else {
                break;
            }
        }
        sites[static_cast<size_t>(count)] = q;
        values[static_cast<size_t>(count)] = vq;
        starts[static_cast<size_t>(count)] = count == 0 ? -1e300 : s;
        ++count;
    }
    if (count == 0) {
        return;
    }
    int at = 0;
    for (int q = 0; q < n; ++q) {
        while (at + 1 < count && starts[static_cast<size_t>(at + 1)] <= static_cast<double>(q)) {
            ++at;
        }
        const int v = sites[static_cast<size_t>(at)];
        const int64_t d = values[static_cast<size_t>(at)] - static_cast<int64_t>(v) * v +
                          static_cast<int64_t>(q - v) * (q - v);
        // At most 3 * 32767^2, which fits.
        f[static_cast<size_t>(q) * stride] = static_cast<uint32_t>(d);
    }
}

}  // namespace

double largestLatticeExcess(const DistanceGrid& grid, const ParallelRunner& runner) {
    const int n = grid.gridSize;
    const size_t cells = static_cast<size_t>(n) * static_cast<size_t>(n) * static_cast<size_t>(n);
    std::vector<uint32_t> squared;
    try {
        squared.assign(cells, kNone);
    } catch (const std::bad_alloc&) {
        throw OutOfMemory("Cannot allocate the exact distances of a " + std::to_string(n) + "^3 grid (" +
                          std::to_string(cells * sizeof(uint32_t)) + " bytes) for strict bounds");
    }
    const size_t plane = static_cast<size_t>(n) * static_cast<size_t>(n);

    // Along k (contiguous): the squared distance to the nearest seed of the row.
    runner.forEach(n, [&](int i) {
        for (int j = 0; j < n; ++j) {
            const size_t row = grid.cellOf(i, j, 0);
            int64_t last = -1;
            for (int k = 0; k < n; ++k) {
                if (grid.distances[row + static_cast<size_t>(k)] == 0.0f) {
                    last = k;
                }
                if (last >= 0) {
                    squared[row + static_cast<size_t>(k)] = static_cast<uint32_t>((k - last) * (k - last));
                }
            }
            last = -1;
            for (int k = n - 1; k >= 0; --k) {
                if (grid.distances[row + static_cast<size_t>(k)] == 0.0f) {
                    last = k;
                }
                if (last >= 0) {
                    const uint32_t d = static_cast<uint32_t>((last - k) * (last - k));
                    uint32_t& cell = squared[row + static_cast<size_t>(k)];
                    cell = std::min(cell, d);
                }
            }
        }
    });
    // Along j, then along i: the lower envelope of each row.
    runner.forEach(n, [&](int i) {
        RowEnvelope envelope(n);
        for (int k = 0; k < n; ++k) {
            envelope.apply(&squared[grid.cellOf(i, 0, k)], static_cast<size_t>(n));
        }
    });
    std::vector<double> excess(static_cast<size_t>(n), 0.0);
    runner.forEach(n, [&](int j) {
        RowEnvelope envelope(n);
        double largest = 0.0;
        for (int k = 0; k < n; ++k) {
            uint32_t* column = &squared[grid.cellOf(0, j, k)];
            envelope.apply(column, plane);
            for (int i = 0; i < n; ++i) {
                const uint32_t d = column[static_cast<size_t>(i) * plane];
                if (d == kNone) {
                    continue;  // no seed at all: the grid has none to be exact about
                }
                const double exact = std::sqrt(static_cast<double>(d)) / grid.scale;
                const double stored = static_cast<double>(grid.distances[grid.cellOf(i, j, k)]);
                largest = std::max(largest, stored - exact);
            }
        }
        excess[static_cast<size_t>(j)] = largest;
    });
    return *std::max_element(excess.begin(), excess.end());
}

}  // namespace cloudreg
