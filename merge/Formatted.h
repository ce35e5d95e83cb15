#pragma once

#include <cstdio>
#include <string>

namespace cloudreg::merge {

// `value` through a printf pattern of one number ("%.2f"): the figures of the
// edges' and views' reasons.
inline std::string formatted(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

}  // namespace cloudreg::merge
