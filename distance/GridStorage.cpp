/*
 * Allocates a grid's large blocks in two guarded steps: the byte count is multiplied out in 64
 * bits with a check before the product, then the block is requested. A failure of either step ends
 * in the same OutOfMemory, which names the grid's sizes.
 */
#include "distance/GridStorage.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "cloudreg/Error.h"

namespace cloudreg {

namespace {

[[noreturn]] void failAllocation(int sizeX, int sizeY, int sizeZ, const char* bytes) {
    // Three 11-character sizes and the longest byte count fit with room to spare.
    char message[128];
    std::snprintf(message, sizeof message, "Cannot allocate a distance grid of %d x %d x %d cells (%s)", sizeX, sizeY,
                  sizeZ, bytes);
    throw OutOfMemory(message);
}

}  // namespace

uint64_t checkedProduct(uint64_t a, uint64_t b, int sizeX, int sizeY, int sizeZ) {
    // Dividing tests for the overflow without causing it; a zero `a` is kept out of the division.
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) {
        failAllocation(sizeX, sizeY, sizeZ, "size overflows");
    }
    return a * b;
}

void* allocateGridStorage(uint64_t count, size_t elementSize, int sizeX, int sizeY, int sizeZ, bool zeroed) {
    const uint64_t bytes = checkedProduct(count, elementSize, sizeX, sizeY, sizeZ);
    // Only possible where size_t is narrower than 64 bits; there the cast below would cut the
    // count down.
    if (bytes > std::numeric_limits<size_t>::max()) {
        failAllocation(sizeX, sizeY, sizeZ, "size overflows");
    }
    // malloc(0) may return null; a request is never empty here anyway.
    const size_t size = bytes == 0 ? 1 : static_cast<size_t>(bytes);
    void* storage = zeroed ? std::calloc(size, 1) : std::malloc(size);
    if (storage == nullptr) {
        char text[32];
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
        failAllocation(sizeX, sizeY, sizeZ, text);
    }
    return storage;
}

}  // namespace cloudreg
