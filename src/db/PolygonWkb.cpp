#include "db/PolygonWkb.h"

#include <bit>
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

void putPolygon(std::vector<std::uint8_t>& bytes, const WktPolygon& polygon) {
    bytes.push_back(kLittleEndian);
    put32(bytes, kWkbPolygon);
    put32(bytes, static_cast<std::uint32_t>(polygon.size()));
    for (const WktRing& ring : polygon) {
        put32(bytes, static_cast<std::uint32_t>(ring.size()));
        for (const WktCoordinate& point : ring) {
            putDouble(bytes, point.x);
            putDouble(bytes, point.y);
        }
    }
}

}  // namespace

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
