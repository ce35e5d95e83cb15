#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace cloudreg {

// The blocks of a distance grid are the largest allocations of a run. Running
// out of memory for one throws cloudreg::OutOfMemory rather than leaving a
// null pointer to crash on later; byte counts are worked out in 64 bits and
// checked, so an absurd size cannot wrap into a small, successful request.
// The message names the grid ("Cannot allocate a distance grid of 300 x 300 x
// 300 cells (1080000000 bytes)", or "(size overflows)" when the byte count
// does not fit 64 bits or a size_t).

// `a * b`, throwing the message for a grid of sizeX x sizeY x sizeZ cells when
// the product does not fit 64 bits.
uint64_t checkedProduct(uint64_t a, uint64_t b, int sizeX, int sizeY, int sizeZ);

// Storage for `count` elements of `elementSize` bytes, uninitialised or, when
// `zeroed`, all bits zero (calloc, which for large blocks hands out fresh
// pages without writing them); released with std::free; never null.
void* allocateGridStorage(uint64_t count, size_t elementSize, int sizeX, int sizeY, int sizeZ, bool zeroed = false);

// Holds a block from allocateGridStorage while the next one of the same
// structure is requested, so that a throw from that request gives it back.
struct FreeBlock {
    void operator()(void* block) const noexcept { std::free(block); }
};
template <typename T>
using HeldBlock = std::unique_ptr<T, FreeBlock>;

}  // namespace cloudreg
