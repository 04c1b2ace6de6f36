#pragma once

// WKB written byte by byte in either order, apart from every writer under
// test.

#include <bit>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tvtest {

// Hand-made WKB, so that the reader is fed what no writer of ours produces.
class WkbWriter {
public:
    explicit WkbWriter(bool littleEndian = true) : little_(littleEndian) {}
    WkbWriter& byte(std::uint8_t value) {
        bytes_.push_back(static_cast<char>(value));
        return *this;
    }
    WkbWriter& order() { return byte(little_ ? 1 : 0); }
    WkbWriter& u32(std::uint32_t value) {
        for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<char>(value >> (little_ ? 8 * i : 8 * (3 - i))));
        return *this;
    }
    WkbWriter& f64(double value) {
        const auto bits = std::bit_cast<std::uint64_t>(value);
        for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<char>(bits >> (little_ ? 8 * i : 8 * (7 - i))));
        return *this;
    }
    WkbWriter& ring(const std::vector<std::pair<double, double>>& points) {
        u32(static_cast<std::uint32_t>(points.size()));
        for (const auto& [x, y] : points) f64(x).f64(y);
        return *this;
    }
    // A Polygon of the given rings, each written as given (closing point included).
    WkbWriter& polygon(const std::vector<std::vector<std::pair<double, double>>>& rings) {
        order().u32(3).u32(static_cast<std::uint32_t>(rings.size()));
        for (const auto& r : rings) ring(r);
        return *this;
    }
    const std::string& bytes() const { return bytes_; }

private:
    bool little_;
    std::string bytes_;
};

using Points = std::vector<std::pair<double, double>>;

inline std::string polygonWkb(const Points& points, bool littleEndian = true) {
    return WkbWriter(littleEndian).polygon({points}).bytes();
}

}  // namespace tvtest
