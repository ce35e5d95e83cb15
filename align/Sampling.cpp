/*
 * Draws the sample in one pass over the indices, so they come out sorted and distinct without a
 * shuffle.
 */
#include "align/Sampling.h"

#include <numeric>
#include <random>

namespace cloudreg::align {

std::vector<size_t> sampleIndices(size_t total, size_t wanted, uint64_t seed) {
    std::vector<size_t> chosen;
    if (wanted >= total) {
        chosen.resize(total);
        std::iota(chosen.begin(), chosen.end(), size_t{0});
        return chosen;
    }
    chosen.reserve(wanted);
    std::mt19937_64 generator(seed);
    for (size_t i = 0; i < total && chosen.size() < wanted; ++i) {
        // Uniform in [0, 1) from 53 random bits.
        const double u = static_cast<double>(generator() >> 11) / 9007199254740992.0;
        // When as many indices are left as are wanted, u < 1 makes this true for each, so the
        // sample cannot fall short.
        if (u * static_cast<double>(total - i) < static_cast<double>(wanted - chosen.size())) {
            chosen.push_back(i);
        }
    }
    return chosen;
}

}  // namespace cloudreg::align
