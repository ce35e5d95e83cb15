#pragma once

#include <ctime>

namespace cloudreg {

// Processor seconds of the process (all its threads) since `start`. The
// difference stays a full-width clock_t so that long runs do not wrap.
inline double processorSecondsSince(std::clock_t start) {
    const std::clock_t elapsed = std::clock() - start;
    return static_cast<double>(elapsed) / static_cast<double>(CLOCKS_PER_SEC);
}

}  // namespace cloudreg
