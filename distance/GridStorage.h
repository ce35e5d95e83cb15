#pragma once

#include <cstddef>
#include <cstdint>

// The blocks of a distance grid are the largest allocations of a run. Running
// out of memory for one is reported as one line on standard error and exit
// status 1 rather than a crash later on a null pointer; byte counts are worked
// out in 64 bits and checked, so an absurd size cannot wrap into a small,
// successful request.

// `a * b`, ending the process with the message for a grid of sizeX x sizeY x
// sizeZ cells when the product does not fit 64 bits.
uint64_t checkedProduct(uint64_t a, uint64_t b, int sizeX, int sizeY, int sizeZ);

// Storage for `count` elements of `elementSize` bytes, uninitialised or, when
// `zeroed`, all bits zero (calloc, which for large blocks hands out fresh
// pages without writing them); released with std::free; never null.
void* allocateGridStorage(uint64_t count, size_t elementSize, int sizeX, int sizeY, int sizeZ, bool zeroed = false);
