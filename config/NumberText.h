#pragma once

#include <cstdint>
#include <cstdlib>
#include <limits>

namespace cloudreg {

// The leading decimal integer of `text` after optional white space and sign,
// 0 when there is none ("300abc" gives 300), as atoi reads it. atoi's result
// is undefined when the digits overflow, and the C library wraps them:
// "4294967596" would quietly become 300. strtoll reads the same prefix;
// saturating at the 32-bit range keeps an absurd value absurd, so that a
// range check still sees it.
inline int32_t saturatingInteger(const char* text) {
    const long long value = std::strtoll(text, nullptr, 10);
    if (value > std::numeric_limits<int32_t>::max()) {
        return std::numeric_limits<int32_t>::max();
    }
    if (value < std::numeric_limits<int32_t>::min()) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}

}  // namespace cloudreg
