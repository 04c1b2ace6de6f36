/*
 * Turns POLYGON and MULTIPOLYGON text into WKB bytes, and reads WKB back into the parts and paths
 * of a BlobGeometry. Writing parses the whole text first and then appends to the caller's buffer,
 * polygon by polygon and ring by ring. Reading runs WkbInput over one cursor that moves only
 * forward, while readWkbGeometry appends each elementary geometry to the shared result and calls
 * itself once more for the members of a multi form. decodeWkb accepts the result only when no byte
 * is left. The environment switch stands apart: neither direction consults it here.
 */
#include "geoformat/PolygonWkb.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "geoformat/BlobBytes.h"
#include "geoformat/GeometryText.h"

namespace {

constexpr std::uint8_t kLittleEndian = 0x01;
constexpr std::uint32_t kWkbPolygon = 3;
constexpr std::uint32_t kWkbMultiPolygon = 6;

// The put helpers' bytes are labelled little-endian by kLittleEndian, so a big-endian build would
// write numbers that contradict their own order byte.
static_assert(std::endian::native == std::endian::little, "WKB is written in host order, which must be little-endian");

using tvblob::put32;
using tvblob::putDouble;

// Coordinates go in as the text's numbers as read.
double coordinate(double value) { return value; }

template <typename Polygon>
void putRings(std::vector<std::uint8_t>& bytes, const Polygon& polygon) {
    // Both counts are 32-bit in WKB. A polygon of one ring with 5 points takes 4 + 4 + 5 * 16 = 88
    // bytes here.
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
    // In WKB a member of a multi form is a complete geometry, so the order byte and type are
    // written again for each polygon inside a MULTIPOLYGON.
    bytes.push_back(kLittleEndian);
    put32(bytes, kWkbPolygon);
    putRings(bytes, polygon);
}

}  // namespace

bool polygonDirectWkbEnabled() {
    const char* value = std::getenv("TARVELO_DB_INSERT_POLYGON_DIRECT_WKB");
    // An unset variable and an empty one both leave the WKB way on.
    if (value == nullptr || *value == '\0') return true;
    std::string lowered(value);
    for (char& c : lowered) {
        // Only ASCII letters are lowered, so the result does not depend on the locale. "OFF" and
        // "Off" both match "off" below, while " off" with a blank does not.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return !(lowered == "0" || lowered == "false" || lowered == "off" || lowered == "no");
}

bool encodePolygonWkb(const std::string& text, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    int typeCode = 0;
    std::vector<WktPolygon> polygons;
    if (!parseWktPolygons(text, typeCode, polygons)) return false;
    // The type code decides the form, not the number of polygons: a MULTIPOLYGON with one member
    // stays a MULTIPOLYGON.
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

namespace {

// The structure of WKB over the cursor's takes.
class WkbInput {
public:
    WkbInput(const std::uint8_t* data, std::size_t size) : cursor_{data, size} {}

    bool order(bool& little) {
        std::uint64_t value = 0;
        if (!takeWkbUnsigned(cursor_, true, 1, value) || value > 1) return false;
        little = value == 1;
        return true;
    }
    bool u32(bool little, std::uint32_t& value) {
        std::uint64_t wide = 0;
        if (!takeWkbUnsigned(cursor_, little, 4, wide)) return false;
        value = static_cast<std::uint32_t>(wide);
        return true;
    }
    // count points, proven present before anything is reserved.
    bool points(bool little, std::uint32_t count, BlobPath& path) {
        // Dividing avoids a product that could overflow: with 47 bytes left, 47 / 16 = 2, so a
        // count of 3 is refused. After this check the takes below cannot run short, which is why
        // their answers are not looked at.
        if (cursor_.remaining / 16 < count) return false;
        path.resize(count);
        for (BlobCoordinate& p : path) {
            takeWkbDouble(cursor_, little, p.x);
            takeWkbDouble(cursor_, little, p.y);
        }
        return true;
    }
    bool path(bool little, BlobPath& out) {
        std::uint32_t count = 0;
        return u32(little, count) && points(little, count, out);
    }
    bool done() const { return cursor_.remaining == 0; }

private:
    WkbCursor cursor_;
};

// One geometry from its byte order on; `only`, when not 0, the one kind a
// multi form's member may have.
bool readWkbGeometry(WkbInput& in, std::uint32_t only, BlobGeometry& out) {
    bool little = true;
    std::uint32_t type = 0;
    // The order byte must come first because it tells how to read the type that follows.
    if (!in.order(little) || !in.u32(little, type) || type < 1 || type > 6 || (only != 0 && type != only)) return false;
    if (type >= 4) {
        out.kind = static_cast<WktGeometryKind>(type - 1);
        std::uint32_t members = 0;
        if (!in.u32(little, members)) return false;
        for (std::uint32_t i = 0; i < members; ++i) {
            // Type 6 asks for members of type 3, type 4 for type 1. Since a member can then only
            // be 1 to 3, the recursion ends after one level. A member count larger than the input
            // holds fails at the first member without bytes, and nothing is reserved from it.
            if (!readWkbGeometry(in, type - 3, out)) return false;
        }
        return true;
    }
    // Members leave the kind alone, so a MULTIPOLYGON is not turned into a Polygon by its parts.
    if (only == 0) out.kind = static_cast<WktGeometryKind>(type - 1);
    BlobPart& part = out.parts.emplace_back();
    part.kind = static_cast<WktGeometryKind>(type - 1);
    if (type == 1) {
        part.paths.resize(1);
        return in.points(little, 1, part.paths[0]);
    }
    if (type == 2) {
        part.paths.resize(1);
        return in.path(little, part.paths[0]);
    }
    std::uint32_t rings = 0;
    if (!in.u32(little, rings)) return false;
    for (std::uint32_t r = 0; r < rings; ++r) {
        if (!in.path(little, part.paths.emplace_back())) return false;
    }
    return true;
}

}  // namespace

// A false answer may leave out partly filled, so callers use it only after true.
bool decodeWkb(const void* data, std::size_t size, BlobGeometry& out) {
    out = BlobGeometry{};
    if (data == nullptr) return false;
    WkbInput in(static_cast<const std::uint8_t*>(data), size);
    return readWkbGeometry(in, 0, out) && in.done();
}
