#include "display_model/GeometryDecoding.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "geoformat/PolygonWkb.h"

namespace {

// 2^63 as a double; every double in [-2^63, 2^63) converts exactly.
constexpr double kTwoTo63 = 9223372036854775808.0;

bool fitsInt64(double v) { return v >= -kTwoTo63 && v < kTwoTo63; }

bool isTrimmedBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isStreamSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string upperAscii(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// One number as stream extraction reads it: leading white space skipped, an
// optional sign, then a decimal (exponent allowed). The cursor ends behind
// the number.
bool readNumber(const char*& p, const char* end, double& value) {
    while (p != end && isStreamSpace(*p)) ++p;
    if (p != end && *p == '+') {
        ++p;
        if (p != end && (*p == '+' || *p == '-')) return false;
    }
    const auto result = std::from_chars(p, end, value, std::chars_format::general);
    if (result.ec != std::errc()) return false;
    p = result.ptr;
    return true;
}

// The value comes from a database file: a number that is not finite or does
// not fit after rounding is refused, never converted.
bool roundToInt64(double v, std::int64_t& out) {
    if (!std::isfinite(v)) return false;
    const double rounded = std::round(v);
    if (!fitsInt64(rounded)) return false;
    out = static_cast<std::int64_t>(rounded);
    return true;
}

bool readPoint(const char* begin, const char* end, ShapePoint& point) {
    double x = 0.0;
    double y = 0.0;
    const char* p = begin;
    if (!readNumber(p, end, x) || !readNumber(p, end, y)) return false;
    return roundToInt64(x, point.x) && roundToInt64(y, point.y);
}

DisplayGeometryPart pointPart(const ShapePoint& point) {
    DisplayGeometryPart part;
    part.kind = 1;
    part.outline.push_back(point);
    return part;
}

DisplayGeometryPart linePart(std::vector<ShapePoint> points) {
    DisplayGeometryPart part;
    part.kind = 2;
    part.outline = std::move(points);
    return part;
}

bool usable(const DisplayGeometryPart& part) { return part.kind != 0 && !part.outline.empty(); }

}  // namespace

// ---------------------------------------------------------------- WKT

std::string trimWhitespace(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isTrimmedBlank(text[begin])) ++begin;
    while (end > begin && isTrimmedBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::vector<std::string> extractParenGroups(const std::string& text, int depth) {
    std::vector<std::string> groups;
    int level = 0;
    bool capturing = false;
    std::string buffer;
    for (char c : text) {
        if (c == '(') {
            ++level;
            if (level == depth && !capturing) {
                capturing = true;
                buffer.clear();
            } else if (capturing) {
                buffer.push_back(c);
            }
        } else if (c == ')') {
            if (capturing && level == depth) {
                groups.push_back(std::move(buffer));
                buffer.clear();
                capturing = false;
                --level;
            } else {
                if (level - 1 < 0) return {};
                if (capturing) buffer.push_back(c);
                --level;
            }
        } else if (capturing) {
            buffer.push_back(c);
        }
    }
    if (level != 0 || capturing) return {};
    return groups;
}

std::vector<ShapePoint> parseWktPointList(const std::string& text) {
    std::vector<ShapePoint> points;
    if (text.empty()) return points;
    const char* p = text.data();
    const char* end = p + text.size();
    while (true) {
        const char* comma = static_cast<const char*>(std::memchr(p, ',', static_cast<std::size_t>(end - p)));
        const char* pieceEnd = comma != nullptr ? comma : end;
        ShapePoint point;
        if (!readPoint(p, pieceEnd, point)) return {};
        points.push_back(point);
        if (comma == nullptr) break;
        p = comma + 1;
    }
    return points;
}

DisplayGeometryPart polygonPartFromRings(const std::vector<std::string>& rings) {
    if (rings.empty()) return {};
    DisplayGeometryPart part;
    part.outline = parseWktPointList(rings.front());
    if (part.outline.size() < 3) return {};
    for (std::size_t i = 1; i < rings.size(); ++i) {
        std::vector<ShapePoint> hole = parseWktPointList(rings[i]);
        if (hole.size() < 3) return {};
        part.holes.push_back(std::move(hole));
    }
    part.kind = 3;
    part.closed = true;
    part.lineWidth = 0;
    return part;
}

DisplayGeometryPart parseWktPolygon(const std::string& text) {
    const std::string trimmed = trimWhitespace(text);
    if (!startsWith(upperAscii(trimmed), "POLYGON")) return {};
    return polygonPartFromRings(extractParenGroups(trimmed, 2));
}

std::vector<DisplayGeometryPart> parseWktMultiPolygon(const std::string& text) {
    const std::string trimmed = trimWhitespace(text);
    std::vector<DisplayGeometryPart> parts;
    if (!startsWith(upperAscii(trimmed), "MULTIPOLYGON")) return parts;
    for (const std::string& polygon : extractParenGroups(trimmed, 2)) {
        DisplayGeometryPart part = polygonPartFromRings(extractParenGroups(polygon, 1));
        if (usable(part)) parts.push_back(std::move(part));
    }
    return parts;
}

std::vector<DisplayGeometryPart> parseWktGeometry(const std::string& text) {
    const std::string trimmed = trimWhitespace(text);
    // Only the keyword is compared upper-cased; the numbers are read from the
    // text as it stands.
    const std::string keyword = upperAscii(trimmed.substr(0, 12));
    if (startsWith(keyword, "POLYGON")) {
        DisplayGeometryPart part = parseWktPolygon(trimmed);
        if (!usable(part)) return {};
        std::vector<DisplayGeometryPart> parts;
        parts.push_back(std::move(part));
        return parts;
    }
    if (startsWith(keyword, "MULTIPOLYGON")) return parseWktMultiPolygon(trimmed);
    if (startsWith(keyword, "POINT")) {
        const std::vector<std::string> groups = extractParenGroups(trimmed, 1);
        if (groups.size() != 1) return {};
        const std::vector<ShapePoint> points = parseWktPointList(groups.front());
        if (points.size() != 1) return {};
        return {pointPart(points.front())};
    }
    if (startsWith(keyword, "LINESTRING")) {
        const std::vector<std::string> groups = extractParenGroups(trimmed, 1);
        if (groups.size() != 1) return {};
        std::vector<ShapePoint> points = parseWktPointList(groups.front());
        if (points.size() < 2) return {};
        return {linePart(std::move(points))};
    }
    return {};
}

bool parseWktToDisplayGeometry(std::uint64_t displayId, const std::string& text, DisplayShapeGeometry& out) {
    const std::string trimmed = trimWhitespace(text);
    const std::string keyword = upperAscii(trimmed.substr(0, 12));
    std::vector<DisplayGeometryPart> parts;
    if (startsWith(keyword, "POLYGON")) {
        DisplayGeometryPart part = parseWktPolygon(trimmed);
        if (usable(part)) parts.push_back(std::move(part));
    } else if (startsWith(keyword, "MULTIPOLYGON")) {
        parts = parseWktMultiPolygon(trimmed);
    }
    if (parts.empty()) return false;

    out.displayId = displayId;
    out.shapeType = 2;
    out.wkt = text;
    out.primaryPart = parts.front();
    out.parts = std::move(parts);
    out.updatePointStatistics();
    return true;
}

// ---------------------------------------------------------------- WKB

namespace {

bool exactInt64(double v, std::int64_t& out) {
    if (!std::isfinite(v) || std::trunc(v) != v || !fitsInt64(v)) return false;
    out = static_cast<std::int64_t>(v);
    return true;
}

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

std::vector<DisplayGeometryPart> decodeWkbGeometry(const void* bytes, std::size_t size) {
    BlobGeometry geometry;
    if (bytes == nullptr || size == 0 || !decodeWkb(bytes, size, geometry)) return {};
    std::vector<DisplayGeometryPart> parts;
    std::vector<ShapePoint> points;
    switch (geometry.kind) {
        case WktGeometryKind::Point:
            if (!exactPoints(geometry.parts[0].paths[0], points)) return {};
            parts.push_back(pointPart(points.front()));
            return parts;
        case WktGeometryKind::LineString:
            if (geometry.parts[0].paths[0].size() < 2 || !exactPoints(geometry.parts[0].paths[0], points)) return {};
            parts.push_back(linePart(std::move(points)));
            return parts;
        case WktGeometryKind::Polygon:
        case WktGeometryKind::MultiPolygon:
            if (geometry.parts.empty()) return {};
            for (const BlobPart& member : geometry.parts) {
                if (!polygonPart(member, parts.emplace_back())) return {};
            }
            return parts;
        default:
            return {};
    }
}
