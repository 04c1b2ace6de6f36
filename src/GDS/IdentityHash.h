#pragma once

// The bit mixer of the identity indexes' open-addressing tables (MurmurHash3's
// 64-bit finalizer): every input bit reaches every slot bit.

#include <cstddef>
#include <cstdint>

inline std::uint64_t identityMixBits(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    return h ^ (h >> 33);
}

// The size of such a table for count entries: a power of two with at least
// half its slots free.
inline std::size_t identityTableSize(std::uint64_t count) {
    std::size_t size = 16;
    while (size < 2 * count) size *= 2;
    return size;
}
