#pragma once

#include <cstdint>

namespace cloudreg {

// The number of points that enter every error sum: all `count` of them
// without trimming, otherwise (1 - trimFraction) * count in single precision,
// truncated toward zero. 0 when that is below one point (a fraction that is
// not a number included), and never above `count`, which a float product can
// pass once counts exceed 2^24. The searches, the ICP and the settings check
// all count with this, so they agree on how many points count.
inline int32_t inlierCountFor(float trimFraction, bool trimEnabled, int32_t count) {
    if (!trimEnabled) {
        return count;
    }
    const float product = (1.0f - trimFraction) * static_cast<float>(count);
    // Written so that a NaN product also lands here, and so that the
    // truncation below only ever sees a value that fits.
    if (!(product >= 1.0f)) {
        return 0;
    }
    if (product >= static_cast<float>(count)) {
        return count;
    }
    return static_cast<int32_t>(product);
}

}  // namespace cloudreg
