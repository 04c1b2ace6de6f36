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
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "geoformat/GeometryText.h"
#include "platform/clipper/Paths64.h"
#include "shapes/ShapePoint.h"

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
    bool hasZorM = false;  // a class or a member's class carried Z or M values (BlobForms::zm)
    std::vector<BlobPart> parts;  // one for the elementary kinds, the members otherwise
};

// Forms the reader takes besides the little-endian XY the cutting tables
// hold, for readers of tables anyone may have written: big-endian blobs, and
// points carrying Z, M or both (read as x and y, the rest skipped).
struct BlobForms {
    bool bigEndian = false;
    bool zm = false;
};

// False for anything but a well-formed blob of the kinds above in the forms
// asked for.
bool decodeSpatialiteBlob(const void* data, std::size_t size, BlobGeometry& out, BlobForms forms = {});

// The box SpatiaLite's MbrMinX, MbrMinY, MbrMaxX and MbrMaxY read from a
// stored geometry's header (minX, minY, maxX, maxY), checked as they check
// it (start, byte order, MBR and end marks); none for bytes they would not
// take.
std::optional<std::array<double, 4>> storedGeometryBox(const unsigned char* blob, std::size_t size);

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

// How a cut pass reads a stored row's geometry, the fast ways first: a
// plain polygon's rings straight into `rings` (when polygonFirst), else the
// whole geometry into `geometry` when every coordinate is plain, else
// neither, and the row goes the way of the text SpatiaLite writes for it.
// isBlob false (NULL, another storage class, blob reading turned off) goes
// there at once, and so does a collection unless `collections`. Every row
// sent to the text is counted by its reason (utils/FallbackCounts.h).
enum class StoredRowRead { PlainPolygon, Geometry, Text };
StoredRowRead readStoredRow(const void* data, std::size_t size, bool isBlob, bool polygonFirst, bool collections,
                            Paths64& rings, BlobGeometry& geometry);

// Blobs of single geometries. A polygon takes its rings in order (the first
// one gives the box) and writes them as given, closed or not.
std::vector<std::uint8_t> pointBlob(const Point64& point, std::int32_t srid);
std::vector<std::uint8_t> lineStringBlob(const Path64& path, std::int32_t srid);
std::vector<std::uint8_t> polygonBlob(const Paths64& rings, std::int32_t srid);
// polygonBlob's bytes written into `bytes`, whose storage is kept from call to
// call: a fragment costs no allocation of its own once it has grown.
void writePolygonBlob(const Paths64& rings, std::int32_t srid, std::vector<std::uint8_t>& bytes);
void writePolygonBlob(const Path64& ring, std::int32_t srid, std::vector<std::uint8_t>& bytes);
// lineStringBlob's and pointBlob's bytes written into `bytes`, whose storage
// is kept from call to call, where they are what GeomFromText stores for the
// text of the same points; false, with bytes empty, for a line of fewer than
// two points (the text is refused) and for a coordinate beyond 2^53 in
// magnitude, which a double cannot hold exactly.
bool writeLineStringGeometryBlob(const Path64& path, std::int32_t srid, std::vector<std::uint8_t>& bytes);
bool writePointGeometryBlob(const Point64& point, std::int32_t srid, std::vector<std::uint8_t>& bytes);
// Several polygons, each its rings: a MULTIPOLYGON.
std::vector<std::uint8_t> multiPolygonBlob(const std::vector<Paths64>& polygons, std::int32_t srid);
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

// A polygon's bytes in the two forms a cut moves it between, made without
// SpatiaLite: the blob SpatiaLite stores and the WKB AsBinary gives and
// GeomFromWKB takes. Only the form a cut's polygons have is made here, the
// rest is left to SpatiaLite: each function answers false for anything else,
// and the caller asks SpatiaLite then. Where they answer true, the bytes are
// SpatiaLite's own, byte for byte. Pure functions; any thread.

// AsBinary(blob): a little-endian XY POLYGON blob whose rings each have at
// least 4 points, its length exactly what its counts take. The body of such
// a blob is the WKB body as it is.
bool storedPolygonAsWkb(const void* blob, std::size_t size, std::string& wkb);

// GeomFromWKB(wkb, srid): a little-endian WKB POLYGON of closed rings of at
// least 4 finite points each, its length exactly what its counts take. The
// box is the first ring's, taken as SpatiaLite takes it.
bool wkbPolygonAsStoredBlob(const void* wkb, std::size_t size, std::int32_t srid, std::string& blob);

// Whether wkbPolygonAsStoredBlob(storedPolygonAsWkb(blob), srid) would give
// the blob back as it is (both accept it, its SRID is srid and its box is
// the one GeomFromWKB would write), found without making either form.
bool storedPolygonIsItsOwnStoredForm(const void* blob, std::size_t size, std::int32_t srid);
