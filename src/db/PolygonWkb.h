#pragma once

// The binary forms in which polygon inserts hand geometry to SpatiaLite (WKB)
// or store it themselves (SpatiaLite's own geometry blob), so that SpatiaLite
// parses no text per row, and the switch that turns the WKB way off.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/clipper/Paths64.h"
#include "shapes/ShapePoint.h"

// TARVELO_DB_INSERT_POLYGON_DIRECT_WKB, read again on every call: false only
// when its value, lower-cased, is exactly "0", "false", "off" or "no".
bool polygonDirectWkbEnabled();

// Two-dimensional little-endian OGC WKB of POLYGON or MULTIPOLYGON text
// (doubles, rings and points in text order, nothing closed or reoriented).
// False, with bytes empty, for text parseWktPolygons refuses.
bool encodePolygonWkb(const std::string& text, std::vector<std::uint8_t>& bytes);

// The geometry blob SpatiaLite stores for GeomFromWKB(wkb, srid) of the WKB
// above, built without SpatiaLite, so that a bulk insert can bind the stored
// bytes themselves: header with SRID and bounding box, class, rings, points.
// False, with bytes empty, for text parseWktPolygons refuses and for the
// shapes where SpatiaLite's box could differ from the box of every point (a
// polygon without rings, a ring without points, a point of an inner ring
// outside the box of the outer rings); callers then take the WKB path.
bool encodePolygonGeometryBlob(const std::string& text, std::int32_t srid, std::vector<std::uint8_t>& bytes);

// The same blob built straight from integer points, with no text between:
// what GeomFromText(polygonWktFromPoints(ring), srid) stores, or for several
// rings (the outer one first) what the text of all of them stores. Each
// coordinate goes in as its exact double. False, with bytes empty, where
// encodePolygonGeometryBlob would refuse the text (a ring of fewer than four
// points, a hole point outside the box of the outer ring) and for a
// coordinate beyond 2^53 in magnitude, which a double cannot hold exactly;
// callers then take the text way.
bool polygonGeometryBlob(const std::vector<ShapePoint>& ring, std::int32_t srid, std::vector<std::uint8_t>& bytes);
bool polygonGeometryBlob(const Paths64& rings, std::int32_t srid, std::vector<std::uint8_t>& bytes);
bool polygonGeometryBlob(const Path64& ring, std::int32_t srid, std::vector<std::uint8_t>& bytes);
