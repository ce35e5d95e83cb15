/*
 * Checks two properties of the content hash: bytes fed in pieces give the same value as bytes
 * hashed at once, and small changes to the input, its length or the seed change the value.
 */
#include "distance/ContentHash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(ContentHashTest, PiecesHashAsTheWhole) {
    std::string bytes(203, '\0');
    for (size_t b = 0; b < bytes.size(); ++b) {
        // 37 is odd, so the 203 byte values are all different and reading from a wrong position
        // feeds a wrong byte.
        bytes[b] = static_cast<char>(b * 37 + 11);
    }
    const uint64_t whole = cloudreg::contentHash(bytes.data(), bytes.size(), 9);
    for (size_t first = 0; first <= bytes.size(); ++first) {
        for (size_t second : {size_t{0}, size_t{1}, size_t{7}, size_t{31}, size_t{32}, size_t{33}}) {
            // Leaves out cuts beyond the end, such as 200 + 7 of 203 bytes, where the unsigned
            // size of the third piece would wrap round.
            if (first + second > bytes.size()) continue;
            cloudreg::ContentHash hash(9);
            hash.update(bytes.data(), first);
            hash.update(bytes.data() + first, second);
            hash.update(bytes.data() + first + second, bytes.size() - first - second);
            ASSERT_EQ(hash.finish(), whole) << first << " + " << second;
        }
    }
}

TEST(ContentHashTest, EveryFlippedBitLengthAndSeedChangesTheHash) {
    std::string bytes(77, '\0');
    for (size_t b = 0; b < bytes.size(); ++b) {
        bytes[b] = static_cast<char>(b * 13 + 5);
    }
    const uint64_t reference = cloudreg::contentHash(bytes.data(), bytes.size());
    std::vector<uint64_t> seen{reference};
    for (size_t at = 0; at < bytes.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            std::string changed = bytes;
            changed[at] = static_cast<char>(changed[at] ^ (1 << bit));
            seen.push_back(cloudreg::contentHash(changed.data(), changed.size()));
        }
    }
    // A trailing zero byte and a zero byte count as input, as does the seed.
    const std::string longer = bytes + '\0';
    seen.push_back(cloudreg::contentHash(longer.data(), longer.size()));
    seen.push_back(cloudreg::contentHash(bytes.data(), bytes.size(), 1));
    // Length 0 comes with a null pointer here, so the hash must not read through it.
    seen.push_back(cloudreg::contentHash(nullptr, 0));
    seen.push_back(cloudreg::contentHash("\0", 1));
    // Sorting brings equal hashes together, so comparing neighbours finds a clash between any two
    // of the 621 values: the reference, 77 * 8 flipped bits and four more.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "two inputs hash alike";
}

}  // namespace
