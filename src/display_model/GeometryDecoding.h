#pragma once

// Decoders from the two geometry forms shape tables keep (well-known text in a
// text column, well-known binary from SpatiaLite's AsBinary) into display
// parts: points, open lines and polygons with holes, in picometres, with no
// scaling, snapping or reordering.
//
// Only the 2-D subset the program writes is accepted (Point, LineString,
// Polygon, MultiPolygon). Anything else, and any malformed value, gives an
// empty list or the empty part; a value that does not decode is never an
// error of the query that read it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "display_model/DisplayRecords.h"

// Blanks, tabs, carriage returns and line feeds off both ends.
std::string trimWhitespace(const std::string& text);

// Text goes through geoformat's readWkt in its lenient mode, since text
// columns may hold what other tools wrote; coordinates are rounded to the
// nearest integer, halves away from zero.

// "x y, x y, ..."; any piece without two numbers, or with a number that is not
// finite or lies outside the signed 64-bit range, gives an empty list.
std::vector<ShapePoint> parseWktPointList(const std::string& text);

// First ring the outline, the others holes.
DisplayGeometryPart parseWktPolygon(const std::string& text);
// Member polygons that do not parse are dropped; the others stay.
std::vector<DisplayGeometryPart> parseWktMultiPolygon(const std::string& text);
// The entry for WKT columns: POLYGON, MULTIPOLYGON, POINT or LINESTRING in any
// letter case.
std::vector<DisplayGeometryPart> parseWktGeometry(const std::string& text);

// Empty unless the whole buffer is one valid geometry (no byte left over).
std::vector<DisplayGeometryPart> decodeWkbGeometry(const void* bytes, std::size_t size);
// SpatiaLite's stored blob (little-endian, two-dimensional) of a POINT,
// LINESTRING, POLYGON or MULTIPOLYGON into parts, the very parts
// decodeWkbGeometry gives for what AsBinary makes of it: reading the stored
// bytes spares SpatiaLite parsing and writing every row again. False, with
// parts untouched, for every other blob, which only AsBinary may convert.
bool decodeStoredGeometry(const void* bytes, std::size_t size, std::vector<DisplayGeometryPart>& parts);

// POLYGON or MULTIPOLYGON text into a polygon geometry (shape type 2) whose
// wkt is the text as passed. False, leaving out alone, when no polygon part
// results.
bool parseWktToDisplayGeometry(std::uint64_t displayId, const std::string& text, DisplayShapeGeometry& out);
