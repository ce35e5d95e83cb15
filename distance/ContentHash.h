#pragma once

#include <cstddef>
#include <cstdint>

namespace cloudreg {

// A fast 64-bit hash over 8-byte words, four of them at a time in four
// independent lanes (a trailing partial word is padded with zeros, and the
// byte count enters the result). Each step of a lane is a bijection of the
// lane's state, so two inputs of one length that differ inside a single
// 8-byte word always hash differently: a flipped byte is never missed. It is
// not meant to resist a deliberate forgery.
class ContentHash {
public:
    explicit ContentHash(uint64_t seed = 0);
    void update(const void* bytes, size_t size);
    uint64_t finish() const;

private:
    void block(const unsigned char* bytes);

    uint64_t lanes_[4];
    unsigned char pending_[32];
    size_t pendingSize_ = 0;
    uint64_t total_ = 0;
    uint64_t seed_;
};

// The hash of `size` bytes at once: what a ContentHash of `seed` gives for
// them, in one update or in any number of pieces.
uint64_t contentHash(const void* bytes, size_t size, uint64_t seed = 0);

}  // namespace cloudreg
