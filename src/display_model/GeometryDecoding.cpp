/*
 * Turns geometry text and bytes into display parts. Text goes through the lenient reader and has
 * its coordinates rounded; bytes are decoded into a BlobGeometry whose coordinates must already be
 * whole numbers. Well-known binary and the stored blob share displayParts, so both give the same
 * parts for the same decoded geometry. In either route a polygon's first ring becomes the outline
 * and later rings become holes. Failure is reported by an empty result or by false, and a caller's
 * output is written only after decoding has succeeded.
 */
#include "display_model/GeometryDecoding.h"

#include <cmath>

#include "geoformat/GeometryText.h"
#include "geoformat/PolygonWkb.h"
#include "geoformat/TvDBText.h"

namespace {

// 2^63 as a double; every double in [-2^63, 2^63) converts exactly.
constexpr double kTwoTo63 = 9223372036854775808.0;

// The upper bound is exclusive because 2^63 itself is one more than the largest int64. NaN fails
// both comparisons, so it is refused too.
bool fitsInt64(double v) { return v >= -kTwoTo63 && v < kTwoTo63; }

bool isTrimmedBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

DisplayGeometryPart pointPart(const ShapePoint& point) {
    DisplayGeometryPart part;
    part.kind = 1;
    part.outline.push_back(point);
    return part;
}

// Takes the points by value so that callers can move or hand over a temporary list; closed is left
// at its default.
DisplayGeometryPart linePart(std::vector<ShapePoint> points) {
    DisplayGeometryPart part;
    part.kind = 2;
    part.outline = std::move(points);
    return part;
}

// The display has always rounded text coordinates to the nearest picometre;
// the lenient reader has already refused any that would not fit.
std::vector<ShapePoint> roundedPoints(const WktRing& ring) {
    std::vector<ShapePoint> points(ring.size());
    for (std::size_t i = 0; i < ring.size(); ++i) {
        roundToInt64(ring[i].x, points[i].x);
        roundToInt64(ring[i].y, points[i].y);
    }
    return points;
}

// The polygon must have at least one ring, since front() is taken unchecked. Rings keep their
// order and their points as read, including a closing point if there is one.
DisplayGeometryPart polygonPart(const WktPolygon& polygon) {
    DisplayGeometryPart part;
    part.kind = 3;
    part.closed = true;
    part.lineWidth = 0;
    part.outline = roundedPoints(polygon.front());
    for (std::size_t i = 1; i < polygon.size(); ++i) part.holes.push_back(roundedPoints(polygon[i]));
    return part;
}

std::vector<DisplayGeometryPart> polygonParts(const WktGeometry& geometry) {
    std::vector<DisplayGeometryPart> parts;
    parts.reserve(geometry.polygons.size());
    for (const WktPolygon& polygon : geometry.polygons) parts.push_back(polygonPart(polygon));
    return parts;
}

bool readLenient(const std::string& text, WktGeometry& geometry) {
    return readWkt(text, WktReading::Lenient, geometry);
}

}  // namespace

// ---------------------------------------------------------------- WKT

std::string trimWhitespace(const std::string& text) {
    // Both ends move inwards and stop when they meet, so blank text gives an empty string. For "
    // a " begin stops at 2 and end at 3, leaving the one character at index 2.
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isTrimmedBlank(text[begin])) ++begin;
    while (end > begin && isTrimmedBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::vector<ShapePoint> parseWktPointList(const std::string& text) {
    WktRing ring;
    if (!readWktCoordinateList(text, WktReading::Lenient, ring)) return {};
    return roundedPoints(ring);
}

DisplayGeometryPart parseWktPolygon(const std::string& text) {
    WktGeometry geometry;
    // The kind test also turns away valid text of another kind: a MULTIPOLYGON with one member
    // gives the empty part here, not that member.
    if (!readLenient(text, geometry) || geometry.kind != WktGeometryKind::Polygon) return {};
    return polygonPart(geometry.polygons.front());
}

std::vector<DisplayGeometryPart> parseWktMultiPolygon(const std::string& text) {
    WktGeometry geometry;
    if (!readLenient(text, geometry) || geometry.kind != WktGeometryKind::MultiPolygon) return {};
    return polygonParts(geometry);
}

std::vector<DisplayGeometryPart> parseWktGeometry(const std::string& text) {
    WktGeometry geometry;
    if (!readLenient(text, geometry)) return {};
    switch (geometry.kind) {
        // Points of either kind sit in geometry.points, not in polygons; a POINT uses just the
        // first, so the reader must supply one.
        case WktGeometryKind::Point: return {pointPart(roundedPoints(geometry.points).front())};
        case WktGeometryKind::LineString: return {linePart(roundedPoints(geometry.points))};
        case WktGeometryKind::Polygon:
        // A single polygon is held as a one-member list, so both kinds take the same route and a
        // POLYGON yields one part.
        case WktGeometryKind::MultiPolygon: return polygonParts(geometry);
        default: return {};
    }
}

bool parseWktToDisplayGeometry(std::uint64_t displayId, const std::string& text, DisplayShapeGeometry& out) {
    WktGeometry geometry;
    if (!readLenient(text, geometry)) return false;
    // Points and lines are refused here although parseWktGeometry accepts them, because the result
    // is marked as a polygon shape below.
    if (geometry.kind != WktGeometryKind::Polygon && geometry.kind != WktGeometryKind::MultiPolygon) return false;
    std::vector<DisplayGeometryPart> parts = polygonParts(geometry);

    out.displayId = displayId;
    out.shapeType = 2;
    out.wkt = text;
    // The first part is copied before the list is moved on the next line; in the other order
    // front() would read a moved-from vector. The first polygon is therefore held twice, as
    // primaryPart and as parts[0].
    out.primaryPart = parts.front();
    out.parts = std::move(parts);
    // Runs last, once the parts it belongs to are in place.
    out.updatePointStatistics();
    return true;
}

// ---------------------------------------------------------------- WKB

namespace {

// Binary coordinates are never rounded: 12.0 becomes 12, while 12.5, infinity and NaN are refused.
// The range test must come before the cast, since casting a double that does not fit is undefined
// behaviour.
bool exactInt64(double v, std::int64_t& out) {
    if (!std::isfinite(v) || std::trunc(v) != v || !fitsInt64(v)) return false;
    out = static_cast<std::int64_t>(v);
    return true;
}

// On false the list is already resized and may be partly filled, so callers must discard it.
bool exactPoints(const BlobPath& path, std::vector<ShapePoint>& points) {
    points.resize(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (!exactInt64(path[i].x, points[i].x) || !exactInt64(path[i].y, points[i].y)) return false;
    }
    return true;
}

// A polygon of at least one ring of at least four points, the first ring the
// outline.
bool polygonPart(const BlobPart& member, DisplayGeometryPart& part) {
    if (member.paths.empty()) return false;
    part.kind = 3;
    part.closed = true;
    for (std::size_t r = 0; r < member.paths.size(); ++r) {
        std::vector<ShapePoint> ring;
        // Four is the least for a closed ring: a triangle's three corners plus the repeated first
        // point. One bad ring, even a hole, fails the whole polygon and leaves part half built for
        // the caller to drop.
        if (member.paths[r].size() < 4 || !exactPoints(member.paths[r], ring)) return false;
        if (r == 0) {
            part.outline = std::move(ring);
        } else {
            part.holes.push_back(std::move(ring));
        }
    }
    return true;
}

}  // namespace

namespace {

// The display parts of a decoded geometry, alike for WKB and the stored blob.
std::vector<DisplayGeometryPart> displayParts(const BlobGeometry& geometry) {
    std::vector<DisplayGeometryPart> parts;
    std::vector<ShapePoint> points;
    switch (geometry.kind) {
        case WktGeometryKind::Point:
            // Indexing parts[0].paths[0] relies on the decoder giving a point or a line at least
            // one part with one path.
            if (!exactPoints(geometry.parts[0].paths[0], points)) return {};
            parts.push_back(pointPart(points.front()));
            return parts;
        case WktGeometryKind::LineString:
            // A line needs two points; the length is checked first, so a shorter path is refused
            // without converting it.
            if (geometry.parts[0].paths[0].size() < 2 || !exactPoints(geometry.parts[0].paths[0], points)) return {};
            parts.push_back(linePart(std::move(points)));
            return parts;
        case WktGeometryKind::Polygon:
        case WktGeometryKind::MultiPolygon:
            if (geometry.parts.empty()) return {};
            for (const BlobPart& member : geometry.parts) {
                // The new element is filled in place. If any member fails, the whole list is
                // dropped, so a multipolygon of three with one fractional coordinate shows nothing
                // rather than two polygons.
                if (!polygonPart(member, parts.emplace_back())) return {};
            }
            return parts;
        default:
            return {};
    }
}

}  // namespace

std::vector<DisplayGeometryPart> decodeWkbGeometry(const void* bytes, std::size_t size) {
    BlobGeometry geometry;
    if (bytes == nullptr || size == 0 || !decodeWkb(bytes, size, geometry)) return {};
    return displayParts(geometry);
}

bool decodeStoredGeometry(const void* bytes, std::size_t size, std::vector<DisplayGeometryPart>& parts) {
    BlobGeometry geometry;
    if (bytes == nullptr || size == 0 || !decodeSpatialiteBlob(bytes, size, geometry)) return false;
    switch (geometry.kind) {
        case WktGeometryKind::Point:
        case WktGeometryKind::LineString:
        case WktGeometryKind::Polygon:
        case WktGeometryKind::MultiPolygon:
            // True tells that the blob decoded to one of these four kinds, not that it has parts.
            // A blob with a fractional coordinate still returns true and replaces parts with an
            // empty list.
            parts = displayParts(geometry);
            return true;
        default:
            // A collection or another multi form: which class AsBinary gives
            // it is SpatiaLite's to say.
            return false;
    }
}
