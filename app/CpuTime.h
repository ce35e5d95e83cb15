#pragma once

#include <ctime>

namespace cloudreg {

// Processor seconds between two clock readings. The difference keeps the full
// width of clock_t: narrowing it to 32 bits would wrap after about 36 minutes
// of processor time at a microsecond tick.
inline double secondsBetween(std::clock_t start, std::clock_t end) {
    return static_cast<double>(end - start) / static_cast<double>(CLOCKS_PER_SEC);
}

}  // namespace cloudreg
