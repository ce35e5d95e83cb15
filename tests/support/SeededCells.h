#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "tests/support/Bits.h"
#include "tests/support/CellArray3D.h"

// Small fixtures shared by the propagation tests: arrays in which every cell
// is a seed or far, and the exact lengths to compare against.

struct CellIndex {
    int x;
    int y;
    int z;
};

struct ArraySize {
    int x;
    int y;
    int z;
};

inline void seedCells(cloudreg::CellArray3D& cells, ArraySize size, const std::vector<CellIndex>& seeds) {
    cells.allocate(size.x, size.y, size.z);
    const size_t count = static_cast<size_t>(size.x) * static_cast<size_t>(size.y) * static_cast<size_t>(size.z);
    for (size_t c = 0; c < count; ++c) cells.block[c] = cloudreg::kFarCell;
    for (const CellIndex& s : seeds) cells.slices[s.z][s.y][s.x] = cloudreg::kSeedCell;
}

// The length a cell must hold for offsets (dx, dy, dz): the exact integer sum
// of squares, its root in double, rounded once to float.
inline float exactLength(int dx, int dy, int dz) {
    const int64_t squared = int64_t{dx} * dx + int64_t{dy} * dy + int64_t{dz} * dz;
    return static_cast<float>(std::sqrt(static_cast<double>(squared)));
}

// `count` distinct-or-not random seeds from a fixed generator.
inline std::vector<CellIndex> randomSeeds(ArraySize size, int count, std::mt19937& random) {
    std::vector<CellIndex> seeds;
    for (int s = 0; s < count; ++s) {
        seeds.push_back({static_cast<int>(random() % static_cast<unsigned>(size.x)),
                         static_cast<int>(random() % static_cast<unsigned>(size.y)),
                         static_cast<int>(random() % static_cast<unsigned>(size.z))});
    }
    return seeds;
}

// Offsets equal and distances equal bit for bit.
inline bool sameRecord(const cloudreg::DistanceCell& a, const cloudreg::DistanceCell& b) {
    return a.dx == b.dx && a.dy == b.dy && a.dz == b.dz &&
           testsupport::bitsOf(a.distance) == testsupport::bitsOf(b.distance);
}
