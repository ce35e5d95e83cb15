#pragma once

#include <cstdint>
#include <cstring>

namespace testsupport {

// A value's bits, for comparisons that must tell -0 from 0 and one NaN from
// another: results that must be the same at every thread count or from every
// path, bit for bit.
inline uint32_t bitsOf(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

inline uint64_t bitsOf(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

}  // namespace testsupport
