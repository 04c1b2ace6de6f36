#include "db/PolygonWkb.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "db/GeometryText.h"

namespace {

constexpr std::uint8_t kLittleEndian = 0x01;
constexpr std::uint32_t kWkbPolygon = 3;
constexpr std::uint32_t kWkbMultiPolygon = 6;

static_assert(std::endian::native == std::endian::little, "WKB is written in host order, which must be little-endian");

void put32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    const std::size_t at = bytes.size();
    bytes.resize(at + sizeof value);
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

void putDouble(std::vector<std::uint8_t>& bytes, double value) {
    const std::size_t at = bytes.size();
    bytes.resize(at + sizeof value);
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

void putRings(std::vector<std::uint8_t>& bytes, const WktPolygon& polygon) {
    put32(bytes, static_cast<std::uint32_t>(polygon.size()));
    for (const WktRing& ring : polygon) {
        put32(bytes, static_cast<std::uint32_t>(ring.size()));
        for (const WktCoordinate& point : ring) {
            putDouble(bytes, point.x);
            putDouble(bytes, point.y);
        }
    }
}

// Ring counts, point counts and coordinates are laid out alike in WKB and in
// SpatiaLite's blob.
void putPolygon(std::vector<std::uint8_t>& bytes, const WktPolygon& polygon) {
    bytes.push_back(kLittleEndian);
    put32(bytes, kWkbPolygon);
    putRings(bytes, polygon);
}

// Markers of SpatiaLite's geometry blob.
constexpr std::uint8_t kBlobStart = 0x00;
constexpr std::uint8_t kBlobMbrEnd = 0x7C;
constexpr std::uint8_t kBlobEntity = 0x69;
constexpr std::uint8_t kBlobEnd = 0xFE;

}  // namespace

bool encodePolygonGeometryBlob(const std::string& text, std::int32_t srid, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    int typeCode = 0;
    std::vector<WktPolygon> polygons;
    if (!parseWktPolygons(text, typeCode, polygons) || polygons.empty()) return false;
    // The box of the outer rings, which must hold every inner ring too.
    double minX = 0.0, minY = 0.0, maxX = 0.0, maxY = 0.0;
    bool first = true;
    std::size_t points = 0;
    for (const WktPolygon& polygon : polygons) {
        if (polygon.empty()) return false;
        for (const WktRing& ring : polygon) {
            if (ring.empty()) return false;
            points += ring.size();
            for (const WktCoordinate& point : ring) {
                if (!std::isfinite(point.x) || !std::isfinite(point.y)) return false;
            }
        }
        for (const WktCoordinate& point : polygon.front()) {
            minX = first ? point.x : std::min(minX, point.x);
            minY = first ? point.y : std::min(minY, point.y);
            maxX = first ? point.x : std::max(maxX, point.x);
            maxY = first ? point.y : std::max(maxY, point.y);
            first = false;
        }
    }
    for (const WktPolygon& polygon : polygons) {
        for (std::size_t r = 1; r < polygon.size(); ++r) {
            for (const WktCoordinate& point : polygon[r]) {
                if (!(point.x >= minX && point.x <= maxX && point.y >= minY && point.y <= maxY)) return false;
            }
        }
    }
    bytes.reserve(48 + 9 * polygons.size() + 4 * polygons.size() + 16 * points + 8 * polygons.size());
    bytes.push_back(kBlobStart);
    bytes.push_back(kLittleEndian);
    put32(bytes, static_cast<std::uint32_t>(srid));
    for (const double value : {minX, minY, maxX, maxY}) putDouble(bytes, value);
    bytes.push_back(kBlobMbrEnd);
    if (typeCode == kWktPolygonTypeCode) {
        put32(bytes, kWkbPolygon);
        putRings(bytes, polygons.front());
    } else {
        put32(bytes, kWkbMultiPolygon);
        put32(bytes, static_cast<std::uint32_t>(polygons.size()));
        for (const WktPolygon& polygon : polygons) {
            bytes.push_back(kBlobEntity);
            put32(bytes, kWkbPolygon);
            putRings(bytes, polygon);
        }
    }
    bytes.push_back(kBlobEnd);
    return true;
}

bool polygonDirectWkbEnabled() {
    const char* value = std::getenv("TARVELO_DB_INSERT_POLYGON_DIRECT_WKB");
    if (value == nullptr || *value == '\0') return true;
    std::string lowered(value);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return !(lowered == "0" || lowered == "false" || lowered == "off" || lowered == "no");
}

bool encodePolygonWkb(const std::string& text, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    int typeCode = 0;
    std::vector<WktPolygon> polygons;
    if (!parseWktPolygons(text, typeCode, polygons)) return false;
    if (typeCode == kWktPolygonTypeCode) {
        putPolygon(bytes, polygons.front());
        return true;
    }
    bytes.push_back(kLittleEndian);
    put32(bytes, kWkbMultiPolygon);
    put32(bytes, static_cast<std::uint32_t>(polygons.size()));
    for (const WktPolygon& polygon : polygons) putPolygon(bytes, polygon);
    return true;
}
