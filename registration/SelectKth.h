#pragma once

#include <cstdint>

namespace cloudreg {

// In-place partial selection (introselect): afterwards values[k] holds the
// value a full ascending sort would put there, everything before it is <= and
// everything after it is >=. `last` is the index of the last element, k <= last.
// No allocation, no recursion; expected linear time, except that a block of
// values equal to the k-th one shrinks by only about two per pass, so a large
// tie around k costs time quadratic in the size of the tie.
void selectKth(float* values, uint32_t last, uint32_t k);

// Pivot for selectKth once median-of-three stops shrinking the range: repeated
// medians of five. Returns an index in [lo, hi], reordering only inside it.
uint32_t medianOfMediansPivot(float* values, uint32_t lo, uint32_t hi);

}  // namespace cloudreg
