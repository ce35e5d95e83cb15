#include "distance/ReferencePropagation.h"

#include <cmath>
#include <cstdint>

namespace cloudreg {

namespace {

struct Step {
    int x;
    int y;
    int z;
};

// The step lists of the six updates. Within each list the order decides ties,
// so it is part of the result: the first of two equally short candidates wins.
// The nine plane steps run over the neighbouring plane row by row (y), and
// within a row by z; the in-plane tails of the two plane updates are not
// mirror images of each other.
constexpr Step kWithPlaneBehind[] = {
    {-1, -1, -1}, {-1, -1, 0}, {-1, -1, 1}, {-1, 0, -1}, {-1, 0, 0}, {-1, 0, 1}, {-1, 1, -1},
    {-1, 1, 0},   {-1, 1, 1},  {0, -1, -1}, {0, -1, 0},  {0, -1, 1}, {0, 0, 0},  {0, 0, -1},
};
constexpr Step kInPlaneForward[] = {{0, -1, -1}, {0, -1, 0}, {0, -1, 1}, {0, 0, 0}, {0, 0, -1}};
constexpr Step kWithPlaneAhead[] = {
    {1, -1, -1}, {1, -1, 0}, {1, -1, 1}, {1, 0, -1}, {1, 0, 0}, {1, 0, 1},  {1, 1, -1},
    {1, 1, 0},   {1, 1, 1},  {0, 0, 1},  {0, 1, 1},  {0, 1, 0}, {0, 0, 0}, {0, 1, -1},
};
constexpr Step kInPlaneBackward[] = {{0, 0, 1}, {0, 1, 1}, {0, 1, 0}, {0, 0, 0}, {0, 1, -1}};
constexpr Step kFromPreviousZ[] = {{0, 0, -1}, {0, 0, 0}};
constexpr Step kFromNextZ[] = {{0, 0, 1}, {0, 0, 0}};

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
int16_t stepped(int16_t offset, int delta) {
    return static_cast<int16_t>(delta != 0 ? offset + 1 : offset);
}

template <int N>
void update(CellArray3D& cells, int x, int y, int z, const Step (&steps)[N]) {
    DistanceCell best = kFarCell;
    for (const Step& step : steps) {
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

}  // namespace

void propagateDistancesReference(CellArray3D& cells) {
    const int sizeX = cells.sizeX;
    const int sizeY = cells.sizeY;
    const int sizeZ = cells.sizeZ;

    // Sweep 1: planes in increasing x, each taking the plane behind into account.
    for (int x = 0; x < sizeX; ++x) {
        for (int y = 0; y < sizeY; ++y) {
            for (int z = 0; z < sizeZ; ++z) update(cells, x, y, z, kWithPlaneBehind);
            for (int z = sizeZ - 1; z >= 0; --z) update(cells, x, y, z, kFromNextZ);
        }
        for (int y = sizeY - 1; y >= 0; --y) {
            for (int z = sizeZ - 1; z >= 0; --z) update(cells, x, y, z, kInPlaneBackward);
            for (int z = 0; z < sizeZ; ++z) update(cells, x, y, z, kFromPreviousZ);
        }
    }
    // Sweep 2: planes in decreasing x, each taking the plane ahead into account.
    for (int x = sizeX - 1; x >= 0; --x) {
        for (int y = sizeY - 1; y >= 0; --y) {
            for (int z = sizeZ - 1; z >= 0; --z) update(cells, x, y, z, kWithPlaneAhead);
            for (int z = 0; z < sizeZ; ++z) update(cells, x, y, z, kFromPreviousZ);
        }
        for (int y = 0; y < sizeY; ++y) {
            for (int z = 0; z < sizeZ; ++z) update(cells, x, y, z, kInPlaneForward);
            for (int z = sizeZ - 1; z >= 0; --z) update(cells, x, y, z, kFromNextZ);
        }
    }
}

}  // namespace cloudreg
