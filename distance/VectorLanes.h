#pragma once

#include <cstring>

namespace cloudreg {

// A vector of the compiler's generic vectors read from, or written to,
// memory of any alignment: memcpy, which compiles to one unaligned move.
template <typename Vector, typename Element>
Vector loadLanes(const Element* from) {
    Vector lanes;
    std::memcpy(&lanes, from, sizeof lanes);
    return lanes;
}

template <typename Vector, typename Element>
void storeLanes(Element* to, const Vector& lanes) {
    std::memcpy(to, &lanes, sizeof lanes);
}

}  // namespace cloudreg
