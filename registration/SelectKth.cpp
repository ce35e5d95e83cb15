#include "registration/SelectKth.h"

#include <cstdint>

// The partition scans test four values at a time with SSE2 where the target
// has it; CLOUDREG_NO_SIMD keeps to the scalar scans, which stop at the same
// indices, so the selection leaves the same layout either way.
#if defined(__SSE2__) && !defined(CLOUDREG_NO_SIMD)
#include <emmintrin.h>
#endif

// Every comparison below is a strict float comparison and the element moves
// are fixed: callers sum the selected prefix in index order, so the layout a
// selection leaves behind is part of the result, not an implementation detail.
// Nothing here allocates or recurses; the buffer holds one value per data point
// and is selected once for every candidate pose the searches evaluate.

namespace cloudreg {

namespace {

inline void swapValues(float* values, uint32_t a, uint32_t b) {
    const float held = values[a];
    values[a] = values[b];
    values[b] = held;
}

// Index of the median of values[x], values[x + 1], values[x + 2]; moves nothing.
inline uint32_t medianOfThree(const float* values, uint32_t x) {
    const float a = values[x];
    const float b = values[x + 1];
    const float c = values[x + 2];
    if (c > a) {
        if (a > b) {
            return x;
        }
        return c > b ? x + 1 : x + 2;
    }
    if (c > b) {
        return x + 2;
    }
    return a > b ? x + 1 : x;
}

// Median of the five values at s0 .. s0 + 4. Orders two pairs, drops the
// smaller pair minimum out to the fifth slot and lets the fifth value join
// that pair, so the median is then one of two candidates. Moves values inside
// the group only.
inline uint32_t medianOfFive(float* values, uint32_t s0) {
    const uint32_t s1 = s0 + 1;
    const uint32_t s2 = s0 + 2;
    const uint32_t s3 = s0 + 3;
    const uint32_t s4 = s0 + 4;
    if (values[s0] > values[s1]) {
        swapValues(values, s0, s1);
    }
    if (values[s2] > values[s3]) {
        swapValues(values, s2, s3);
    }
    const float e = values[s4];
    if (values[s2] > values[s0]) {
        values[s4] = values[s0];
        if (values[s1] > e) {
            values[s0] = e;
        } else {
            values[s0] = values[s1];
            values[s1] = e;
        }
    } else {
        values[s4] = values[s2];
        if (values[s3] > e) {
            values[s2] = e;
        } else {
            values[s2] = values[s3];
            values[s3] = e;
        }
    }
    if (values[s2] > values[s0]) {
        return values[s2] > values[s1] ? s1 : s2;
    }
    return values[s3] > values[s0] ? s0 : s3;
}

// Sorts values[lo .. hi] by adjacent swaps; stable for equal values because
// an element only passes a neighbour that is strictly greater.
inline void insertionSort(float* values, uint32_t lo, uint32_t hi) {
    for (uint32_t position = lo + 1; position <= hi; ++position) {
        uint32_t t = position;
        while (t > lo && values[t - 1] > values[t]) {
            swapValues(values, t - 1, t);
            --t;
        }
    }
}

// The two scans of the partition. On random data they stop after a few
// elements at unpredictable places, so the branch on every single comparison
// dominates the cost; testing four values per step with one branch gives the
// same stopping index with fewer mispredicted branches. The vector loads stay
// inside [i, j], which lies inside the caller's range.

// First index t in [i, j) with !(values[t] <= p), or j when there is none.
inline uint32_t scanUpWhileNotAbove(const float* values, uint32_t i, uint32_t j, float p) {
#if defined(__SSE2__) && !defined(CLOUDREG_NO_SIMD)
    const __m128 pivot = _mm_set1_ps(p);
    while (j - i >= 4) {
        // cmpnle is true exactly where the scalar test values[t] <= p fails.
        const int stops = _mm_movemask_ps(_mm_cmpnle_ps(_mm_loadu_ps(values + i), pivot));
        if (stops != 0) {
            return i + static_cast<uint32_t>(__builtin_ctz(static_cast<unsigned>(stops)));
        }
        i += 4;
    }
#endif
    while (i < j && values[i] <= p) {
        ++i;
    }
    return i;
}

// Last index t in (i, j] with !(values[t] >= p), or i when there is none.
inline uint32_t scanDownWhileNotBelow(const float* values, uint32_t i, uint32_t j, float p) {
#if defined(__SSE2__) && !defined(CLOUDREG_NO_SIMD)
    const __m128 pivot = _mm_set1_ps(p);
    while (j - i >= 4) {
        // Lanes hold values[j - 3] .. values[j]; the highest stopping lane is
        // the first one the scalar scan would meet going down.
        const int stops = _mm_movemask_ps(_mm_cmpnge_ps(_mm_loadu_ps(values + j - 3), pivot));
        if (stops != 0) {
            return j - 3 + static_cast<uint32_t>(31 - __builtin_clz(static_cast<unsigned>(stops)));
        }
        j -= 4;
    }
#endif
    while (j > i && values[j] >= p) {
        --j;
    }
    return j;
}

}  // namespace

uint32_t medianOfMediansPivot(float* values, uint32_t lo, uint32_t hi) {
    // Iterates instead of recursing: each round gathers one representative
    // per group of five at the front of the range and then works on those.
    for (;;) {
        const uint32_t n = hi - lo + 1;
        const uint32_t groups = (n + 4) / 5;
        for (uint32_t g = 0; g + 1 < groups; ++g) {
            // lo + g lies in a group already visited, so later groups are intact.
            swapValues(values, medianOfFive(values, lo + 5 * g), lo + g);
        }
        const uint32_t lastStart = lo + 5 * (groups - 1);
        const uint32_t remainder = n - 5 * (groups - 1);
        uint32_t representative = lastStart;
        if (remainder == 3 || remainder == 4) {
            representative = medianOfThree(values, lastStart);  // a fourth value is ignored
        } else if (remainder == 5) {
            representative = medianOfFive(values, lastStart);
        }
        swapValues(values, representative, lo + groups - 1);

        if (groups > 5) {
            hi = lo + groups - 1;
            continue;
        }
        if (groups <= 2) {
            return lo;
        }
        if (groups <= 4) {
            return medianOfThree(values, lo);
        }
        return medianOfFive(values, lo);
    }
}

void selectKth(float* values, uint32_t last, uint32_t k) {
    if (last == 0) {
        return;
    }
    uint32_t lo = 0;
    uint32_t hi = last;
    bool useMedianOfThree = true;
    uint32_t passCounter = 0;
    // 64 bits so that twice a range size cannot wrap for any 32-bit count.
    uint64_t sizeAtLastCheck = static_cast<uint64_t>(last) + 1;

    for (;;) {
        if (hi - lo <= 5) {
            insertionSort(values, lo, hi);
            return;
        }

        // Median-of-three can be fooled into shrinking the range by only a
        // few elements per pass (all-equal values shrink it by two). Every
        // sixth pass the range must have at least halved since the last
        // check, or the rest of the call uses the slower guaranteed pivot.
        if (useMedianOfThree) {
            if (passCounter == 5) {
                const uint64_t size = static_cast<uint64_t>(hi - lo) + 1;
                if (2 * size > sizeAtLastCheck) {
                    useMedianOfThree = false;
                }
                sizeAtLastCheck = size;
                passCounter = 0;
            } else {
                ++passCounter;
            }
        }

        uint32_t pivotIndex;
        if (useMedianOfThree) {
            const uint32_t mid = lo + (hi - lo) / 2;  // (lo + hi) / 2 without overflow
            const float a = values[lo];
            const float b = values[hi];
            const float c = values[mid];
            if (b > a) {
                pivotIndex = a > c ? lo : (b > c ? mid : hi);
            } else {
                pivotIndex = b > c ? hi : (a > c ? mid : lo);
            }
        } else {
            pivotIndex = medianOfMediansPivot(values, lo, hi);
        }

        if (pivotIndex != lo) {
            swapValues(values, pivotIndex, lo);
        }
        const float p = values[lo];

        // Hoare-style partition of lo + 1 .. hi around p; values equal to p
        // may stay on either side. Ends with i == j.
        uint32_t i = lo + 1;
        uint32_t j = hi;
        for (;;) {
            i = scanUpWhileNotAbove(values, i, j, p);
            if (i >= j) {
                break;
            }
            j = scanDownWhileNotBelow(values, i, j, p);
            if (j == i) {
                break;
            }
            swapValues(values, i, j);
        }

        const uint32_t m = values[i] < p ? i : i - 1;
        values[lo] = values[m];
        values[m] = p;

        if (m == k) {
            return;
        }
        if (m < k) {
            lo = m + 1;
        } else {
            hi = m - 1;
        }
        if (lo >= hi) {
            return;
        }
    }
}

}  // namespace cloudreg
