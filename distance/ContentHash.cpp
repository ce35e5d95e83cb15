#include "distance/ContentHash.h"

#include <cstring>

namespace cloudreg {

namespace {

constexpr uint64_t kPrime1 = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kPrime3 = 0x165667B19E3779F9ull;
constexpr uint64_t kPrime4 = 0xD6E8FEB86659FD93ull;

inline uint64_t rotateLeft(uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

// For a fixed word, a bijection of the lane: xor, rotation and a multiplication
// by an odd constant can each be undone.
inline uint64_t mixWord(uint64_t lane, uint64_t word) { return rotateLeft(lane ^ (word * kPrime1), 31) * kPrime2; }

// The finaliser of MurmurHash3, also a bijection: spreads every bit of a lane
// over the whole word.
inline uint64_t avalanche(uint64_t value) {
    value ^= value >> 33;
    value *= 0xFF51AFD7ED558CCDull;
    value ^= value >> 33;
    value *= 0xC4CEB9FE1A85EC53ull;
    value ^= value >> 33;
    return value;
}

}  // namespace

ContentHash::ContentHash(uint64_t seed) : seed_(seed) {
    lanes_[0] = seed + kPrime1 + kPrime2;
    lanes_[1] = seed + kPrime2;
    lanes_[2] = seed;
    lanes_[3] = seed - kPrime1;
}

inline void ContentHash::block(const unsigned char* bytes) {
    uint64_t words[4];
    std::memcpy(words, bytes, sizeof words);
    lanes_[0] = mixWord(lanes_[0], words[0]);
    lanes_[1] = mixWord(lanes_[1], words[1]);
    lanes_[2] = mixWord(lanes_[2], words[2]);
    lanes_[3] = mixWord(lanes_[3], words[3]);
}

void ContentHash::update(const void* bytes, size_t size) {
    if (size == 0) {
        return;  // `bytes` may then be null, which memcpy must not be given
    }
    const unsigned char* at = static_cast<const unsigned char*>(bytes);
    total_ += size;
    if (pendingSize_ > 0) {
        const size_t take = size < 32 - pendingSize_ ? size : 32 - pendingSize_;
        std::memcpy(pending_ + pendingSize_, at, take);
        pendingSize_ += take;
        at += take;
        size -= take;
        if (pendingSize_ < 32) return;
        block(pending_);
        pendingSize_ = 0;
    }
    for (; size >= 32; at += 32, size -= 32) {
        block(at);
    }
    std::memcpy(pending_, at, size);
    pendingSize_ = size;
}

uint64_t ContentHash::finish() const {
    uint64_t lanes[4] = {lanes_[0], lanes_[1], lanes_[2], lanes_[3]};
    // The words left over go to the lanes in order, the last one padded with
    // zeros; the byte count tells "ab" from "ab\0".
    unsigned char tail[32] = {};
    std::memcpy(tail, pending_, pendingSize_);
    for (size_t w = 0; w * 8 < pendingSize_; ++w) {
        uint64_t word;
        std::memcpy(&word, tail + 8 * w, sizeof word);
        lanes[w] = mixWord(lanes[w], word);
    }
    uint64_t result = (seed_ ^ (total_ * kPrime4)) + kPrime3;
    for (uint64_t lane : lanes) {
        result = (result ^ avalanche(lane)) * kPrime1 + kPrime4;
    }
    return avalanche(result);
}

uint64_t contentHash(const void* bytes, size_t size, uint64_t seed) {
    ContentHash hash(seed);
    hash.update(bytes, size);
    return hash.finish();
}

}  // namespace cloudreg
