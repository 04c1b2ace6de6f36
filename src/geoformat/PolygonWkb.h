#pragma once

// WKB: the form in which polygon inserts hand geometry to SpatiaLite, so that
// SpatiaLite parses no text per row, and the switch that turns the WKB way
// and the stored blob (SpatialiteBlob.h) off; and the reader of what
// AsBinary gives back.

#include <cstdint>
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
