#pragma once

// SpatiaLite's own geometry blob, read and written without SpatiaLite, so
// that the row passes of a cut bind and read stored bytes instead of text
// SpatiaLite formats and parses again.
//
// Writers give exactly the bytes GeomFromText(<the same geometry as WKT>,
// srid) stores: little-endian, the SRID, the box, the class, then rings and
// points as doubles. SpatiaLite takes a polygon's box from its first ring
// alone, so a polygon whose later rings reach beyond the first ring's box
// has that narrower box here too. Coordinates are int64 pm, converted to
// doubles exactly below 2^53.
//
// The reader accepts the XY forms the cutting tables hold (POINT,
// LINESTRING, POLYGON and their MULTI forms, GEOMETRYCOLLECTION of those)
// and refuses anything else (Z/M forms, compressed blobs, bad markers,
// counts beyond the blob). plainIntegers then tells whether every coordinate
// is an integer below 2^46 in magnitude: only such geometry reads the same
// from the blob as from SpatiaLite's text (ST_AsText prints larger or
// fractional values rounded), so only such geometry may skip the text as
// it is; coordinateThroughText gives what the text of any other coordinate
// reads back to. Pure functions on values; any thread.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "db/GeometryText.h"
#include "platform/clipper/Paths64.h"

// The SRID of every geometry the cutting tables hold.
inline constexpr std::int32_t kCutSrid = 3857;

struct BlobCoordinate {
    double x = 0.0;
    double y = 0.0;
};
using BlobPath = std::vector<BlobCoordinate>;

// One elementary member: a point (one coordinate), a line string, or a
// polygon (rings, the first one outer).
struct BlobPart {
    WktGeometryKind kind = WktGeometryKind::Other;
    std::vector<BlobPath> paths;
};

struct BlobGeometry {
    WktGeometryKind kind = WktGeometryKind::Other;  // the blob's class
    std::int32_t srid = 0;
    std::vector<BlobPart> parts;  // one for the elementary kinds, the members otherwise
};

// False for anything but a well-formed XY blob of the kinds above.
bool decodeSpatialiteBlob(const void* data, std::size_t size, BlobGeometry& out);

// Every coordinate an integer within +-2^46.
bool plainIntegers(const BlobGeometry& geometry);

// The paths of one part as integer points (call after plainIntegers).
Paths64 integerPaths(const BlobPart& part);

// The rings of one polygon part as polygonPathsFromWkt reads the polygon's
// text: each ring closed; none at all when a ring has fewer than four points.
Paths64 polygonRings(const BlobPart& part);

// polygonRings of a POLYGON blob that decodeSpatialiteBlob reads and whose
// every coordinate is a plain integer, read straight into `rings` (their
// storage kept from call to call): a row costs no allocation of its own once
// the rings have grown. False for every other blob, `rings` then undefined:
// the general reader takes it.
bool plainPolygonRings(const void* data, std::size_t size, Paths64& rings);

// Blobs of single geometries. A polygon takes its rings in order (the first
// one gives the box) and writes them as given, closed or not.
std::vector<std::uint8_t> pointBlob(const Point64& point, std::int32_t srid);
std::vector<std::uint8_t> lineStringBlob(const Path64& path, std::int32_t srid);
std::vector<std::uint8_t> polygonBlob(const Paths64& rings, std::int32_t srid);
// Several polygons, each its rings: a MULTIPOLYGON.
std::vector<std::uint8_t> multiPolygonBlob(const std::vector<Paths64>& polygons, std::int32_t srid);
// A polygon of any doubles, as GeomFromText stores the text of exactly those
// doubles.
std::vector<std::uint8_t> doublePolygonBlob(const std::vector<BlobPath>& rings, std::int32_t srid);

// What GeomFromText reads back from ST_AsText's writing of a coordinate.
// ST_AsText writes it with SQLite's printf, "%1.6f", drops the trailing
// zeros and a bare point ("-0" becomes "0"), and GeomFromText reads the
// number with strtod; SQLite's printf keeps 16 significant digits and does
// not round correctly (70368744175664 writes "70368744175663.99"), so the
// same printf is asked here, in the process's one SQLite. `value` is what
// is read back and `whole` tells that the text is a whole number (no point).
// False, nothing known, for what is not finite, 2^46 or more in magnitude,
// or written "-0.000000" (a negative value under half a millionth), which
// the text may write as "-0" or "0".
bool coordinateThroughText(double x, double& value, bool& whole);
