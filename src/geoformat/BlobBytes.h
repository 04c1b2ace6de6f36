#pragma once

// Appending counts and coordinates to WKB or SpatiaLite blob bytes, in host
// order (little-endian, which both writers check).

#include <cstdint>
#include <cstring>
#include <vector>

namespace tvblob {

inline void put32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    const std::size_t at = bytes.size();
    bytes.resize(at + sizeof value);
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

inline void putDouble(std::vector<std::uint8_t>& bytes, double value) {
    const std::size_t at = bytes.size();
    bytes.resize(at + sizeof value);
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

}  // namespace tvblob
