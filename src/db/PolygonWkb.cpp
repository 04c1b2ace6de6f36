/*
 * Turns polygon text or integer points into bytes for a database row, in two layouts: plain WKB,
 * and SpatiaLite's stored blob with SRID and bounding box. Both text encoders parse first and
 * refuse what the parser refuses. WKB then grows by appending, while the blob goes through
 * geometryBlob, which checks the points, works out the exact size and only then writes through a
 * Cursor. The integer overloads wrap their rings in spans and join the same path. Each encoder
 * empties bytes before anything can fail, so a refusal leaves nothing behind.
 */
#include "db/PolygonWkb.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <span>

#include "db/BlobBytes.h"
#include "db/GeometryText.h"

namespace {

constexpr std::uint8_t kLittleEndian = 0x01;
constexpr std::uint32_t kWkbPolygon = 3;
constexpr std::uint32_t kWkbMultiPolygon = 6;

static_assert(std::endian::native == std::endian::little, "WKB is written in host order, which must be little-endian");

using tvblob::put32;
using tvblob::putDouble;

// Coordinates go in as doubles: the text's numbers as read, or integers,
// which convert exactly up to kExactIntegerLimit.
double coordinate(double value) { return value; }
// Both overloads must stand before the templates that call them: for plain number types the
// compiler considers only what is declared by then.
double coordinate(std::int64_t value) { return static_cast<double>(value); }
bool exact(double value) { return std::isfinite(value); }
constexpr std::int64_t kExactIntegerLimit = std::int64_t{1} << 53;
// 2^53 + 1 has no double of its own and would be stored as a neighbour, so it is refused; 2^53
// itself passes.
bool exact(std::int64_t value) { return value >= -kExactIntegerLimit && value <= kExactIntegerLimit; }

template <typename Polygon>
void putRings(std::vector<std::uint8_t>& bytes, const Polygon& polygon) {
    put32(bytes, static_cast<std::uint32_t>(polygon.size()));
    for (const auto& ring : polygon) {
        put32(bytes, static_cast<std::uint32_t>(ring.size()));
        for (const auto& point : ring) {
            putDouble(bytes, coordinate(point.x));
            putDouble(bytes, coordinate(point.y));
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

// Writes into bytes already sized for what is written.
struct Cursor {
    std::uint8_t* at;
    void byte(std::uint8_t value) { *at++ = value; }
    void u32(std::uint32_t value) {
        // Copied bytewise because fields fall on unaligned offsets: in the blob the SRID begins at
        // 2 and the box at 6.
        std::memcpy(at, &value, sizeof value);
        at += sizeof value;
    }
    void f64(double value) {
        std::memcpy(at, &value, sizeof value);
        at += sizeof value;
    }
    template <typename Polygon>
    void rings(const Polygon& polygon) {
        u32(static_cast<std::uint32_t>(polygon.size()));
        for (const auto& ring : polygon) {
            u32(static_cast<std::uint32_t>(ring.size()));
            for (const auto& point : ring) {
                f64(coordinate(point.x));
                f64(coordinate(point.y));
            }
        }
    }
};

// Markers of SpatiaLite's geometry blob.
constexpr std::uint8_t kBlobStart = 0x00;
constexpr std::uint8_t kBlobMbrEnd = 0x7C;
constexpr std::uint8_t kBlobEntity = 0x69;
constexpr std::uint8_t kBlobEnd = 0xFE;

// The blob of count polygons (each a range of rings, the outer one first),
// a MULTIPOLYGON when multi. SpatiaLite takes the box of the outer rings; the
// bytes are refused where the box of every point could differ from it, and
// for a ring of fewer than four points, which the text form cannot hold.
template <typename Polygon>
bool geometryBlob(const Polygon* polygons, std::size_t count, bool multi, std::int32_t srid,
                  std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    if (count == 0 || (!multi && count != 1)) return false;
    double minX = 0.0, minY = 0.0, maxX = 0.0, maxY = 0.0;
    bool first = true;
    std::size_t points = 0;
    for (std::size_t p = 0; p < count; ++p) {
        const Polygon& polygon = polygons[p];
        // Guards the use of polygon.begin() below, which needs an outer ring.
        if (polygon.size() == 0) return false;
        for (const auto& ring : polygon) {
            if (ring.size() < 4) return false;
            points += ring.size();
            for (const auto& point : ring) {
                if (!exact(point.x) || !exact(point.y)) return false;
            }
        }
        for (const auto& point : *polygon.begin()) {
            const double x = coordinate(point.x);
            const double y = coordinate(point.y);
            // The first point replaces the zeros; otherwise a shape from x = 10 to x = 20 would
            // get a box starting at 0.
            minX = first ? x : std::min(minX, x);
            minY = first ? y : std::min(minY, y);
            maxX = first ? x : std::max(maxX, x);
            maxY = first ? y : std::max(maxY, y);
            first = false;
        }
    }
    // A second walk, since the joint box is complete only after the last polygon's outer ring.
    // Points on its edge pass, and a hole is measured against this box, not against its own
    // polygon's outer ring.
    for (std::size_t p = 0; p < count; ++p) {
        bool outer = true;
        for (const auto& ring : polygons[p]) {
            if (!outer) {
                for (const auto& point : ring) {
                    const double x = coordinate(point.x);
                    const double y = coordinate(point.y);
                    if (!(x >= minX && x <= maxX && y >= minY && y <= maxY)) return false;
                }
            }
            outer = false;
        }
    }
    // Sized once and written in place: a cut writes one such blob per
    // fragment.
    std::size_t rings = 0;
    for (std::size_t p = 0; p < count; ++p) rings += static_cast<std::size_t>(polygons[p].size());
    // 39 is start, byte order, SRID, four box doubles and box end (1 + 1 + 4 + 32 + 1). Then come
    // the class, for a multi the member count and 5 bytes per member, a count per polygon and per
    // ring, 16 bytes per point and the end byte. One ring of five points gives 39 + 4 + 4 + 4 + 80
    // + 1 = 132. Cursor checks no bounds, so a change to the writes below must be matched here.
    const std::size_t size = 39 + 4 + (multi ? 4 + 5 * count : 0) + 4 * count + 4 * rings + 16 * points + 1;
    bytes.resize(size);
    Cursor out{bytes.data()};
    out.byte(kBlobStart);
    out.byte(kLittleEndian);
    out.u32(static_cast<std::uint32_t>(srid));
    for (const double value : {minX, minY, maxX, maxY}) out.f64(value);
    out.byte(kBlobMbrEnd);
    if (!multi) {
        out.u32(kWkbPolygon);
        out.rings(polygons[0]);
    } else {
        out.u32(kWkbMultiPolygon);
        out.u32(static_cast<std::uint32_t>(count));
        for (std::size_t p = 0; p < count; ++p) {
            // Members carry this marker where WKB repeats the byte order for each polygon.
            out.byte(kBlobEntity);
            out.u32(kWkbPolygon);
            out.rings(polygons[p]);
        }
    }
    out.byte(kBlobEnd);
    return true;
}

}  // namespace

bool encodePolygonGeometryBlob(const std::string& text, std::int32_t srid, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    int typeCode = 0;
    std::vector<WktPolygon> polygons;
    if (!parseWktPolygons(text, typeCode, polygons)) return false;
    // The text's type decides, not the count: a MULTIPOLYGON with one member stays a MULTIPOLYGON.
    return geometryBlob(polygons.data(), polygons.size(), typeCode != kWktPolygonTypeCode, srid, bytes);
}

bool polygonGeometryBlob(const std::vector<ShapePoint>& ring, std::int32_t srid, std::vector<std::uint8_t>& bytes) {
    // Views the ring in place as a polygon of one ring, without copying its points.
    const std::span<const std::vector<ShapePoint>> polygon(&ring, 1);
    return geometryBlob(&polygon, 1, false, srid, bytes);
}

bool polygonGeometryBlob(const Paths64& rings, std::int32_t srid, std::vector<std::uint8_t>& bytes) {
    const std::span<const Path64> polygon(rings);
    return geometryBlob(&polygon, 1, false, srid, bytes);
}

bool polygonGeometryBlob(const Path64& ring, std::int32_t srid, std::vector<std::uint8_t>& bytes) {
    const std::span<const Path64> polygon(&ring, 1);
    return geometryBlob(&polygon, 1, false, srid, bytes);
}

bool polygonDirectWkbEnabled() {
    const char* value = std::getenv("TARVELO_DB_INSERT_POLYGON_DIRECT_WKB");
    if (value == nullptr || *value == '\0') return true;
    std::string lowered(value);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Compared whole: "OFF" turns the WKB way off, while "2" or "off" with a space leaves it on.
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
