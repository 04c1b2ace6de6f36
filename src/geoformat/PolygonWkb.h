#pragma once

// WKB: the form in which polygon inserts hand geometry to SpatiaLite, so that
// SpatiaLite parses no text per row, and the switch that turns the WKB way
// and the stored blob (SpatialiteBlob.h) off; and the reader of what
// AsBinary gives back.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "geoformat/SpatialiteBlob.h"
#include "platform/clipper/Paths64.h"
#include "shapes/ShapePoint.h"

// TARVELO_DB_INSERT_POLYGON_DIRECT_WKB, read again on every call: false only
// when its value, lower-cased, is exactly "0", "false", "off" or "no".
bool polygonDirectWkbEnabled();

// Two-dimensional little-endian OGC WKB of POLYGON or MULTIPOLYGON text
// (doubles, rings and points in text order, nothing closed or reoriented).
// False, with bytes empty, for text parseWktPolygons refuses.
bool encodePolygonWkb(const std::string& text, std::vector<std::uint8_t>& bytes);

// OGC WKB of the two-dimensional kinds (POINT, LINESTRING, POLYGON and their
// MULTI forms; every geometry and member in its own byte order) into out,
// coordinates as stored. False for any other kind, a count beyond the
// bytes, a member of another kind than its multi form holds, and bytes
// left over.
bool decodeWkb(const void* data, std::size_t size, BlobGeometry& out);

// A read position in WKB bytes, for readers that hold what they read to rules
// of their own. A take reads one value only when all its bytes are there;
// otherwise it answers false and leaves the cursor where it was.
struct WkbCursor {
    const unsigned char* position = nullptr;
    std::size_t remaining = 0;
};

// count (1 to 8) bytes as one unsigned number in the given byte order.
inline bool takeWkbUnsigned(WkbCursor& cursor, bool littleEndian, std::size_t count, std::uint64_t& value) {
    if (cursor.remaining < count) return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t shift = 8 * (littleEndian ? i : count - 1 - i);
        value |= static_cast<std::uint64_t>(cursor.position[i]) << shift;
    }
    cursor.position += count;
    cursor.remaining -= count;
    return true;
}

inline bool takeWkbDouble(WkbCursor& cursor, bool littleEndian, double& value) {
    // Stored geometry is little-endian, as this machine is: one load.
    if constexpr (std::endian::native == std::endian::little) {
        if (littleEndian && cursor.remaining >= 8) {
            std::memcpy(&value, cursor.position, 8);
            cursor.position += 8;
            cursor.remaining -= 8;
            return true;
        }
    }
    std::uint64_t bits = 0;
    if (!takeWkbUnsigned(cursor, littleEndian, 8, bits)) return false;
    value = std::bit_cast<double>(bits);
    return true;
}
