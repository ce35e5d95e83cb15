#include "tests/support/ReferencePropagation.h"

#include <cmath>
#include <cstdint>

#include "distance/NeighbourSteps.h"

namespace cloudreg {

namespace {

using propagation::directionOf;
using propagation::firstUpdate;
using propagation::kSweeps;
using propagation::NeighbourStep;
using propagation::secondUpdate;
using propagation::StepList;
using propagation::Sweep;
using propagation::Visit;

// Length of a candidate in cells: the exact integer squares summed in 64 bits
// (three squares of 32768 overflow 32 bits), the root taken in double and
// rounded once to float, the precision the comparisons are made in.
float lengthOf(int16_t dx, int16_t dy, int16_t dz) {
    const int64_t squared = static_cast<int64_t>(dx) * dx + static_cast<int64_t>(dy) * dy +
                            static_cast<int64_t>(dz) * dz;
    return static_cast<float>(std::sqrt(static_cast<double>(squared)));
}

// Each step away from the neighbour adds one cell along every axis it moves
// on, whichever the direction. The sum is kept in 16 bits: a far neighbour's
// 32767 wraps to -32768, whose square is larger still, so a far neighbour never
// offers a winning candidate.
int16_t stepped(int16_t offset, int delta) { return static_cast<int16_t>(delta != 0 ? offset + 1 : offset); }

void update(CellArray3D& cells, int x, int y, int z, StepList steps) {
    DistanceCell best = kFarCell;
    for (const NeighbourStep& step : steps) {
        const int nx = x + step.x;
        const int ny = y + step.y;
        const int nz = z + step.z;
        if (nx < 0 || nx >= cells.sizeX || ny < 0 || ny >= cells.sizeY || nz < 0 || nz >= cells.sizeZ) {
            continue;
        }
        const DistanceCell& neighbour = cells.slices[nz][ny][nx];
        const DistanceCell candidate{stepped(neighbour.dx, step.x), stepped(neighbour.dy, step.y),
                                     stepped(neighbour.dz, step.z), 0.0f};
        const float length = lengthOf(candidate.dx, candidate.dy, candidate.dz);
        // Strict: of two equally short candidates the earlier one stays.
        if (length < best.distance) {
            best = candidate;
            best.distance = length;
        }
    }
    // Written at once, so the next cell of the same scan already sees it.
    cells.slices[z][y][x] = best;
}

// The i-th of n places along an axis taken in `direction`.
int placeAlong(int i, int n, int direction) { return direction > 0 ? i : n - 1 - i; }

}  // namespace

void propagateDistancesReference(CellArray3D& cells) {
    for (const Sweep& sweep : kSweeps) {
        for (int i = 0; i < cells.sizeX; ++i) {
            const int x = placeAlong(i, cells.sizeX, sweep.xDirection);
            for (const Visit pass : sweep.passes) {
                const int direction = directionOf(pass);
                for (int j = 0; j < cells.sizeY; ++j) {
                    const int y = placeAlong(j, cells.sizeY, direction);
                    for (int k = 0; k < cells.sizeZ; ++k) {
                        update(cells, x, y, placeAlong(k, cells.sizeZ, direction), firstUpdate(pass));
                    }
                    for (int k = 0; k < cells.sizeZ; ++k) {
                        update(cells, x, y, placeAlong(k, cells.sizeZ, -direction), secondUpdate(pass));
                    }
                }
            }
        }
    }
}

}  // namespace cloudreg
