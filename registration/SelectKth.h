#pragma once

#include <cstdint>

// In-place partial selection (introselect): afterwards values[k] holds the
// value a full ascending sort would put there, everything before it is <= and
// everything after it is >=. `last` is the index of the last element, k <= last.
void selectKth(float* values, uint32_t last, uint32_t k);

// Pivot for selectKth once median-of-three stops shrinking the range: repeated
// medians of five. Returns an index in [lo, hi], reordering only inside it.
uint32_t medianOfMediansPivot(float* values, uint32_t lo, uint32_t hi);
