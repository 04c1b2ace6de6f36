#include "geoformat/GeometryText.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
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

// 2^63 as a double; every double in [-2^63, 2^63) has a whole-number
// neighbour in the signed 64-bit range, whichever way it is converted.
constexpr double kTwoTo63 = 9223372036854775808.0;

bool fitsInt64(double v) { return v >= -kTwoTo63 && v < kTwoTo63; }

// The white space the lenient reader trims before the keyword; a vertical tab
// or form feed there is not a geometry.
bool isLineBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Cursor of both reading modes. The grammar is the same; the mode decides
// what may stand between its tokens, how short a ring may be and whether a
// member that cannot be read sinks its geometry.
class WktReader {
public:
    WktReader(const std::string& text, WktReading reading)
        : p_(text.data()), end_(text.data() + text.size()), lenient_(reading == WktReading::Lenient) {}

    WktGeometryKind keyword() {
        if (lenient_) {
            while (p_ < end_ && isLineBlank(*p_)) ++p_;
        } else {
            skipSpace();
        }
        static constexpr std::pair<std::string_view, WktGeometryKind> kWords[] = {
            {"MULTIPOLYGON", WktGeometryKind::MultiPolygon},
            {"POLYGON", WktGeometryKind::Polygon},
            {"POINT", WktGeometryKind::Point},
            {"LINESTRING", WktGeometryKind::LineString},
        };
        for (const auto& [word, kind] : kWords) {
            if (matchWord(word)) return kind;
        }
        return WktGeometryKind::Other;
    }

    // Every group at the top level, read by group. Strict text holds exactly
    // one and nothing after it; lenient text holds any number, separated by
    // anything but parentheses.
    template <typename ReadGroup>
    bool topLevel(ReadGroup readGroup) {
        if (!lenient_) {
            if (!readGroup()) return false;
            skipSpace();
            return p_ == end_;
        }
        while (nextGroup()) {
            if (!readGroup()) return false;
        }
        return p_ == end_;  // else a ")" without its "("
    }

    // "(item, item, ...)": at least one item in strict text, any number in
    // lenient text.
    template <typename ReadItem>
    bool groups(ReadItem readItem) {
        if (!open()) return false;
        if (lenient_) {
            while (nextGroup()) {
                if (!readItem()) return false;
            }
        } else {
            do {
                if (!readItem()) return false;
            } while (comma());
        }
        return close();
    }

    bool polygon(WktPolygon& polygon) {
        return groups([&] {
            WktRing& ring = polygon.emplace_back();
            // Most rings are boxes and small polygons: one allocation, not four.
            ring.reserve(8);
            return coordinates(ring) && ring.size() >= (lenient_ ? 3U : 4U);
        });
    }

    // A member of a multipolygon. A lenient reader that cannot read it steps
    // over its balanced parentheses and leaves it out.
    bool member(std::vector<WktPolygon>& polygons) {
        const char* start = p_;
        WktPolygon& read = polygons.emplace_back();
        if (polygon(read) && !read.empty()) return true;
        polygons.pop_back();
        return lenient_ && skipGroup(start);
    }

    // "(x y, x y, ...)"
    bool coordinates(WktRing& points) { return open() && list(points, true); }

    // The points of a list after its "(" up to and including its ")", or, when
    // not closedByParen, up to the end of the text.
    bool list(WktRing& points, bool closedByParen) {
        // Parentheses opened in a lenient point's tail; a ")" closes the list
        // only when none is open.
        int depth = 0;
        for (;;) {
            WktCoordinate point;
            if (readNumber(p_, end_, point.x) != NumberRead::Ok) return false;
            if (readNumber(p_, end_, point.y) != NumberRead::Ok) return false;
            if (lenient_ && !(fitsInt64(point.x) && fitsInt64(point.y))) return false;
            points.push_back(point);
            if (lenient_) {
                skipTail(depth, closedByParen);
            } else {
                skipSpace();
            }
            if (p_ == end_) return !closedByParen;
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (!closedByParen || *p_ != ')') return false;
            ++p_;
            return true;
        }
    }

private:
    void skipSpace() {
        while (p_ < end_ && isAsciiSpace(*p_)) ++p_;
    }
    // What may stand before a "(" or ")" of the structure.
    void skipGap() {
        if (!lenient_) {
            skipSpace();
            return;
        }
        while (p_ < end_ && *p_ != '(' && *p_ != ')') ++p_;
    }
    void skipTail(int& depth, bool closedByParen) {
        for (; p_ < end_; ++p_) {
            const char c = *p_;
            if (c == ',') return;
            if (c == '(') {
                ++depth;
            } else if (c == ')' && closedByParen) {
                if (depth == 0) return;
                --depth;
            }
        }
    }
    bool matchWord(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size()) return false;
        for (std::size_t i = 0; i < word.size(); ++i) {
            char c = p_[i];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (c != word[i]) return false;
        }
        p_ += word.size();
        return true;
    }
    bool take(char c) {
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    bool open() {
        skipGap();
        return take('(');
    }
    bool close() {
        skipGap();
        return take(')');
    }
    bool comma() {
        skipSpace();
        return take(',');
    }
    // Lenient only: true, standing on it, when a "(" comes before any ")".
    bool nextGroup() {
        skipGap();
        return p_ < end_ && *p_ == '(';
    }
    // From the "(" at start past its matching ")"; false when it has none.
    bool skipGroup(const char* start) {
        int depth = 0;
        for (p_ = start; p_ < end_; ++p_) {
            if (*p_ == '(') {
                ++depth;
            } else if (*p_ == ')' && --depth == 0) {
                ++p_;
                return true;
            }
        }
        return false;
    }

    const char* p_;
    const char* end_;
    bool lenient_;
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

namespace {

// One "x y" item, the two numbers joined by exactly one blank; false for
// anything else, which is text SpatiaLite does not write. A number that does
// not read throws as textToTruncatedInt64 does.
bool readPairItem(const std::string& item, ShapePoint& point) {
    const std::vector<std::string> parts = splitString(trimSpaces(item), " ");
    if (parts.size() != 2) return false;
    point.x = textToTruncatedInt64(parts[0]);
    point.y = textToTruncatedInt64(parts[1]);
    return true;
}

}  // namespace

std::vector<ShapePoint> parseWktCoordinates(const std::string& text) {
    const std::size_t open = text.find('(');
    const std::size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return {};
    std::vector<ShapePoint> points;
    for (const std::string& item : splitString(text.substr(open + 1, close - open - 1), ",")) {
        // No points are invented from an item that is not one pair.
        if (!readPairItem(item, points.emplace_back())) return {};
    }
    return points;
}

ShapePoint pointFromWkt(const std::string& text) {
    const std::size_t open = text.find('(');
    const std::size_t from = open == std::string::npos ? 0 : open + 1;
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos || close < from) return {};
    ShapePoint point;
    try {
        // splitString gives at least one piece.
        if (!readPairItem(splitString(text.substr(from, close - from), ",").front(), point)) return {};
    } catch (const std::logic_error&) {
        return {};
    }
    return point;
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

bool readWkt(const std::string& text, WktReading reading, WktGeometry& geometry) {
    geometry = WktGeometry{};
    WktReader reader(text, reading);
    geometry.kind = reader.keyword();
    switch (geometry.kind) {
        case WktGeometryKind::Point:
        case WktGeometryKind::LineString: {
            const std::size_t least = geometry.kind == WktGeometryKind::Point ? 1 : 2;
            const bool read = reader.topLevel([&] {
                // A second group would be a second geometry.
                return geometry.points.empty() && reader.coordinates(geometry.points);
            });
            if (!read || geometry.points.size() < least) return false;
            return geometry.kind == WktGeometryKind::LineString || geometry.points.size() == 1;
        }
        case WktGeometryKind::Polygon: {
            WktPolygon& polygon = geometry.polygons.emplace_back();
            return reader.topLevel([&] { return reader.polygon(polygon); }) && !polygon.empty();
        }
        case WktGeometryKind::MultiPolygon:
            return reader.topLevel([&] { return reader.groups([&] { return reader.member(geometry.polygons); }); }) &&
                   !geometry.polygons.empty();
        default:
            return false;
    }
}

bool readWktCoordinateList(const std::string& text, WktReading reading, WktRing& points) {
    points.clear();
    WktReader reader(text, reading);
    return reader.list(points, false);
}

bool parseWktPolygons(const std::string& text, int& typeCode, std::vector<WktPolygon>& polygons) {
    WktGeometry geometry;
    const bool read = readWkt(text, WktReading::Strict, geometry);
    if (geometry.kind == WktGeometryKind::Polygon) {
        typeCode = kWktPolygonTypeCode;
    } else if (geometry.kind == WktGeometryKind::MultiPolygon) {
        typeCode = kWktMultiPolygonTypeCode;
    } else {
        polygons.clear();
        return false;
    }
    polygons = std::move(geometry.polygons);
    return read;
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
        if (!roundToInt64(c.x, point.x) || !roundToInt64(c.y, point.y)) return {};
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
                if (!roundToInt64(c.x, point.x) || !roundToInt64(c.y, point.y)) {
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

// Narrower than the general reader on purpose: only text that GeomFromText
// is known to read back to the same whole coordinates may skip it.
bool plainPolygonText(const std::string& text, Paths64& rings) {
    constexpr std::int64_t limit = std::int64_t{1} << 46;
    const char* p = text.c_str();
    const auto take = [&p](const char* word) {
        const std::size_t n = std::strlen(word);
        if (std::strncmp(p, word, n) != 0) return false;
        p += n;
        return true;
    };
    const auto number = [&p](std::int64_t& value) {
        const bool negative = *p == '-';
        if (negative) ++p;
        if (*p < '0' || *p > '9') return false;
        std::int64_t v = 0;
        const char* first = p;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + (*p - '0');
            if (v > limit || p - first > 15) return false;
            ++p;
        }
        if (negative && v == 0) return false;
        value = negative ? -v : v;
        return true;
    };
    rings.clear();
    if (!take("POLYGON((")) return false;
    for (;;) {
        Path64& ring = rings.emplace_back();
        for (;;) {
            Point64 point;
            if (!number(point.x) || !take(" ") || !number(point.y)) return false;
            ring.push_back(point);
            if (!take(", ")) break;
        }
        if (ring.size() < 4 || !(ring.front() == ring.back())) return false;
        if (take("))")) return *p == '\0';
        if (!take("), (")) return false;
    }
}
