#include "geoformat/GeometryText.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "geoformat/TvDBText.h"
#include "shapes/CurveTolerance.h"
#include "utils/PolygonPaths.h"

namespace {

// Reads "(x y, x y ..." as a stream: one non-blank character, then x and y,
// until a read fails.
Path64 streamPoints(std::string_view piece) {
    Path64 points;
    const char* cursor = piece.data();
    const char* end = piece.data() + piece.size();
    for (;;) {
        while (cursor < end && isAsciiSpace(*cursor)) ++cursor;
        if (cursor == end) break;
        ++cursor;  // "(" or ","
        double x = 0.0;
        double y = 0.0;
        if (readNumber(cursor, end, x) != NumberRead::Ok) break;
        if (readNumber(cursor, end, y) != NumberRead::Ok) break;
        Point64 point;
        if (!truncateToInt64(x, point.x) || !truncateToInt64(y, point.y)) break;
        points.push_back(point);
    }
    return points;
}

// Cursor of the strict polygon reader.
class PolygonReader {
public:
    explicit PolygonReader(const std::string& text) : p_(text.data()), end_(text.data() + text.size()) {}

    void skipSpace() {
        while (p_ < end_ && isAsciiSpace(*p_)) ++p_;
    }
    bool atEnd() {
        skipSpace();
        return p_ == end_;
    }
    bool keyword(std::string_view word) {
        skipSpace();
        if (static_cast<std::size_t>(end_ - p_) < word.size()) return false;
        for (std::size_t i = 0; i < word.size(); ++i) {
            char c = p_[i];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (c != word[i]) return false;
        }
        p_ += word.size();
        return true;
    }
    bool expect(char c) {
        skipSpace();
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    bool peek(char c) {
        skipSpace();
        return p_ < end_ && *p_ == c;
    }
    bool number(double& value) { return readNumber(p_, end_, value) == NumberRead::Ok; }

    bool ring(WktRing& ring) {
        if (!expect('(')) return false;
        // Most rings are boxes and small polygons: one allocation, not four.
        ring.reserve(8);
        do {
            WktCoordinate point;
            if (!number(point.x) || !number(point.y)) return false;
            ring.push_back(point);
        } while (expect(','));
        return expect(')') && ring.size() >= 4;
    }
    bool polygon(WktPolygon& polygon) {
        if (!expect('(')) return false;
        do {
            polygon.emplace_back();
            if (!ring(polygon.back())) return false;
        } while (expect(','));
        return expect(')');
    }

private:
    const char* p_;
    const char* end_;
};

}  // namespace

void appendCoordinate(std::string& text, std::int64_t value) {
    char digits[24];
    const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, value);
    text.append(digits, written.ptr);
}

void appendSqlRealCoordinate(std::string& text, std::int64_t value) {
    appendCoordinate(text, value);
    text += ".0";
}

std::string polygonWktFromPaths(const Paths64& rings) {
    std::string text = "POLYGON(";
    bool first = true;
    for (const Path64& ring : rings) {
        if (!first) text += ", ";
        first = false;
        text += '(';
        appendCoordinateList(text, ring);
        text += ')';
    }
    text += ')';
    return text;
}

std::vector<ShapePoint> circlePoints(ShapePoint center, double radius, int n, bool reverse) {
    const int m = n < 3 ? 3 : n;
    const double pi = 4.0 * std::atan(1.0);
    const double cx = static_cast<double>(center.x);
    const double cy = static_cast<double>(center.y);
    std::vector<ShapePoint> points;
    points.reserve(static_cast<std::size_t>(m) + 1);
    for (int i = 0; i < m; ++i) {
        const int k = reverse ? m - 1 - i : i;
        const double angle = k * 2.0 * pi / m;
        points.push_back({static_cast<std::int64_t>(std::cos(angle) * radius + cx),
                          static_cast<std::int64_t>(std::sin(angle) * radius + cy)});
    }
    points.push_back(points.front());
    return points;
}

std::string ringWkt(ShapePoint center, double innerRadius, double outerRadius) {
    // One vertex count for both circles, from the outer radius.
    const int n = circleSegmentCount(outerRadius);
    std::string text = "POLYGON((";
    appendCoordinateList(text, circlePoints(center, outerRadius, n, false));
    text += "), (";
    appendCoordinateList(text, circlePoints(center, innerRadius, n, true));
    text += "))";
    return text;
}

std::string boxPolygonWkt(const ShapeBox& box) {
    const auto lessOne = [](std::int64_t v) {
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(v) - 1U);
    };
    const std::int64_t right = lessOne(box.maxX);
    const std::int64_t top = lessOne(box.maxY);
    return polygonWktFromPoints(std::vector<ShapePoint>{
        {box.minX, box.minY}, {right, box.minY}, {right, top}, {box.minX, top}, {box.minX, box.minY}});
}

std::string geomFromTextSql(const ShapeBox& box) { return "GeomFromText('" + boxPolygonWkt(box) + "')"; }

std::string boxAreaPolygonWkt(const ShapeBox& box) {
    return polygonWktFromPoints(std::vector<ShapePoint>{
        {box.minX, box.minY}, {box.maxX, box.minY}, {box.maxX, box.maxY}, {box.minX, box.maxY}, {box.minX, box.minY}});
}

std::string boxAreaGeomSql(const ShapeBox& box) { return "GeomFromText('" + boxAreaPolygonWkt(box) + "')"; }

std::int64_t findFirstNotOf(const std::string& text, const std::string& set, std::int64_t start) {
    if (start < 0) start = 0;
    if (static_cast<std::uint64_t>(start) >= text.size()) return -1;
    const std::size_t at = text.find_first_not_of(set, static_cast<std::size_t>(start));
    return at == std::string::npos ? -1 : static_cast<std::int64_t>(at);
}

WktGeometryKind wktGeometryType(const std::string& text) {
    static const std::unordered_map<std::string, WktGeometryKind> keywords = {
        {"POINT", WktGeometryKind::Point},
        {"LINESTRING", WktGeometryKind::LineString},
        {"POLYGON", WktGeometryKind::Polygon},
        {"MULTIPOINT", WktGeometryKind::MultiPoint},
        {"MULTILINESTRING", WktGeometryKind::MultiLineString},
        {"MULTIPOLYGON", WktGeometryKind::MultiPolygon},
        {"GEOMETRYCOLLECTION", WktGeometryKind::GeometryCollection},
    };
    const std::int64_t start = findFirstNotOf(text, " \t\n\r", 0);
    if (start < 0) return WktGeometryKind::Other;
    // Only a blank or "(" ends the keyword: a tab after it belongs to it.
    const std::size_t end = text.find_first_of(" (", static_cast<std::size_t>(start));
    const std::string word = text.substr(static_cast<std::size_t>(start),
                                         end == std::string::npos ? std::string::npos
                                                                  : end - static_cast<std::size_t>(start));
    const auto found = keywords.find(word);
    return found == keywords.end() ? WktGeometryKind::Other : found->second;
}

std::vector<ShapePoint> parseWktCoordinates(const std::string& text) {
    const std::size_t open = text.find('(');
    const std::size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return {};
    std::vector<ShapePoint> points;
    for (const std::string& item : splitString(text.substr(open + 1, close - open - 1), ",")) {
        const std::vector<std::string> parts = splitString(trimSpaces(item), " ");
        // Anything but one pair is text SpatiaLite does not write: no points
        // are invented from it.
        if (parts.size() != 2) return {};
        const std::int64_t x = textToTruncatedInt64(parts[0]);
        points.push_back({x, textToTruncatedInt64(parts[1])});
    }
    return points;
}

Paths64 lineSegmentsFromWkt(const std::string& text) {
    Paths64 segments;
    const std::size_t open = text.find('(');
    const std::size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return segments;
    const std::string inner = text.substr(open + 1, close - open - 1);
    for (const std::string& piece : splitString(inner, ")")) {
        std::string normalised;
        if (!piece.empty() && piece.front() == '(') {
            normalised = piece + ")";
        } else if (piece.size() > 2 && piece.front() == ',') {
            const std::size_t bracket = piece.find('(');
            if (bracket == std::string::npos) continue;  // cannot come from SpatiaLite
            normalised = piece.substr(bracket) + ")";
        } else {
            normalised = "(" + piece + ")";
        }
        const Paths64 pieceSegments = pathSegments(streamPoints(normalised));
        segments.insert(segments.end(), pieceSegments.begin(), pieceSegments.end());
    }
    return segments;
}

bool parseWktPolygons(const std::string& text, int& typeCode, std::vector<WktPolygon>& polygons) {
    polygons.clear();
    PolygonReader reader(text);
    if (reader.keyword("MULTIPOLYGON")) {
        typeCode = kWktMultiPolygonTypeCode;
        if (!reader.expect('(')) return false;
        do {
            polygons.emplace_back();
            if (!reader.polygon(polygons.back())) return false;
        } while (reader.expect(','));
        if (!reader.expect(')')) return false;
    } else if (reader.keyword("POLYGON")) {
        typeCode = kWktPolygonTypeCode;
        polygons.emplace_back();
        if (!reader.polygon(polygons.back())) return false;
    } else {
        return false;
    }
    return !polygons.empty() && reader.atEnd();
}

std::vector<ShapePoint> outerRingFromWkt(const std::string& text) {
    int typeCode = 0;
    std::vector<WktPolygon> polygons;
    if (!parseWktPolygons(text, typeCode, polygons)) return {};
    if (typeCode != kWktPolygonTypeCode && typeCode != kWktMultiPolygonTypeCode) return {};
    if (polygons.front().empty()) return {};
    std::vector<ShapePoint> ring;
    for (const WktCoordinate& c : polygons.front().front()) {
        ShapePoint point;
        if (!truncateToInt64(std::round(c.x), point.x) || !truncateToInt64(std::round(c.y), point.y)) return {};
        ring.push_back(point);
    }
    closePath(ring);
    return ring;
}

Paths64 polygonPathsFromWkt(const std::string& text) {
    int typeCode = 0;
    std::vector<WktPolygon> polygons;
    if (!parseWktPolygons(text, typeCode, polygons)) return {};
    if (typeCode != kWktPolygonTypeCode && typeCode != kWktMultiPolygonTypeCode) return {};
    Paths64 paths;
    for (const WktPolygon& polygon : polygons) {
        for (const WktRing& ring : polygon) {
            Path64 path;
            path.reserve(ring.size() + 1);
            for (const WktCoordinate& c : ring) {
                Point64 point;
                // std::round takes halves away from zero.
                if (!truncateToInt64(std::round(c.x), point.x) || !truncateToInt64(std::round(c.y), point.y)) {
                    return {};
                }
                path.push_back(point);
            }
            closePath(path);
            paths.push_back(std::move(path));
        }
    }
    return paths;
}

std::vector<Paths64> parseCollectionWkt(const std::string& text, Paths64& lines) {
    // Line strings: the numbers between "(" and ")" as a stream of x y pairs,
    // each pair optionally followed by ",".
    for (std::size_t at = text.find("LINESTRING"); at != std::string::npos;) {
        const std::size_t open = text.find('(', at);
        if (open == std::string::npos) break;
        const std::size_t close = text.find(')', open + 1);
        const char* cursor = text.data() + open + 1;
        const char* end = text.data() + (close == std::string::npos ? text.size() : close);
        Path64 line;
        for (;;) {
            double x = 0.0;
            double y = 0.0;
            if (readNumber(cursor, end, x) != NumberRead::Ok || readNumber(cursor, end, y) != NumberRead::Ok) break;
            Point64 point;
            if (!truncateToInt64(x, point.x) || !truncateToInt64(y, point.y)) break;
            line.push_back(point);
            if (cursor < end && *cursor == ',') ++cursor;
        }
        lines.push_back(std::move(line));
        if (close == std::string::npos) break;
        at = text.find("LINESTRING", close);
    }

    std::vector<Paths64> areas;
    for (std::size_t at = text.find("POLYGON"); at != std::string::npos;) {
        const std::size_t open = text.find("((", at);
        if (open == std::string::npos) break;
        // The first "))" after the "((" takes a polygon with its holes whole:
        // the "),(" between its rings stays inside.
        const std::size_t close = text.find("))", open + 2);
        const std::size_t stop = close == std::string::npos ? text.size() : close;
        Paths64 rings = polygonPathsFromWkt("POLYGON((" + text.substr(open + 2, stop - open - 2) + "))");
        for (Path64& ring : rings) {
            if (!ring.empty() && !(ring.back() == ring.front())) ring.push_back(ring.front());
        }
        areas.push_back(std::move(rings));
        if (close == std::string::npos) break;
        at = text.find("POLYGON", close);
    }
    return areas;
}
