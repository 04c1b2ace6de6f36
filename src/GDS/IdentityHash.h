#pragma once

// The bit mixer of the identity indexes' open-addressing tables (MurmurHash3's
// 64-bit finalizer): every input bit reaches every slot bit.

#include <cstdint>

inline std::uint64_t identityMixBits(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    return h ^ (h >> 33);
}
