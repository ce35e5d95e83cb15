#pragma once

// Seeded uniform samples of a cloud's points, so that a run sees points from
// all over a scan (never the first N of a file, which for an ordered scan is
// a strip of it) and the same seed picks the same points everywhere.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cloudreg::align {

// `wanted` distinct indices of [0, total), each set of that size equally
// likely, in increasing order; all of them when wanted >= total. Selection
// sampling: each index is taken with probability (still wanted) / (still
// left), from std::mt19937_64 (whose sequence the standard fixes) turned into
// uniform numbers here, not by a standard distribution (whose algorithm
// differs between libraries).
std::vector<size_t> sampleIndices(size_t total, size_t wanted, uint64_t seed);

}  // namespace cloudreg::align
