/*
 * Decodes a polygon's WKB into integer points, decides whether its bounding box is thin enough to
 * count as small, and if so replaces it with a centre line plus a width. Conversion runs in that
 * order: strict parsing, integer and interpolation geometry, then a SpatiaLite query that must
 * confirm the line before its WKB is handed out. The helpers report bad input by throwing, and the
 * conversion entry point alone turns those exceptions into a false return with a message.
 */
#include "cutting/SmallPolygonLines.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>

#include "cutting/SmallShapeStatements.h"
#include "geoformat/GeometryText.h"

namespace {

constexpr const char* kIncomplete = "几何 WKB 不完整";
// From 2^53 on, a double no longer tells neighbouring integers apart: 2^53 + 1 is stored as 2^53.
// The limit itself is therefore refused too, as it may stand for either number.
constexpr double kExactLimit = 9007199254740992.0;  // 2^53

// Reads 1, 4 or 8 bytes through a temporary cursor and moves the caller's cursor only on success.
// A negative remaining count is treated as zero, because the cast to an unsigned size would
// otherwise make it huge.
std::uint64_t readWord(ResultWkbCursor& cursor, int bytes, bool littleEndian) {
    WkbCursor left{cursor.data, static_cast<std::size_t>(std::max<std::int32_t>(cursor.remaining, 0))};
    std::uint64_t value = 0;
    if (!takeWkbUnsigned(left, littleEndian, static_cast<std::size_t>(bytes), value)) {
        throw std::runtime_error(kIncomplete);
    }
    cursor.data = left.position;
    cursor.remaining = static_cast<std::int32_t>(left.remaining);
    return value;
}

std::uint8_t readByte(ResultWkbCursor& cursor) { return static_cast<std::uint8_t>(readWord(cursor, 1, true)); }

std::uint32_t readUint32(ResultWkbCursor& cursor, bool littleEndian) {
    return static_cast<std::uint32_t>(readWord(cursor, 4, littleEndian));
}

std::int64_t readExactCoordinate(ResultWkbCursor& cursor, bool littleEndian) {
    const double value = std::bit_cast<double>(readWord(cursor, 8, littleEndian));
    if (!std::isfinite(value) || std::fabs(value) >= kExactLimit || value != std::trunc(value)) {
        throw std::runtime_error("几何坐标不能确认为精确整数 pm");
    }
    return static_cast<std::int64_t>(value);
}

}  // namespace

std::vector<ExposurePoint> parseResultWkb(ResultWkbCursor& cursor, std::uint32_t expectedType, bool nested) {
    const std::uint8_t order = readByte(cursor);
    if (order > 1) throw std::runtime_error("WKB 字节序无效");
    const bool little = order == 1;
    const std::uint32_t type = readUint32(cursor, little);
    // The single member of a multi-polygon carries its own byte order and type, so it is parsed
    // from the start again. The nested flag limits this to one level: a multi-polygon inside
    // another fails the type check below.
    if (type == 6 && expectedType == kResultWkbPolygon && !nested) {
        if (readUint32(cursor, little) != 1) throw std::runtime_error("结果多边形必须为单个切割片段");
        return parseResultWkb(cursor, kResultWkbPolygon, true);
    }
    if (type != expectedType) throw std::runtime_error("结果类型与几何不一致");
    if (expectedType == kResultWkbPolygon && readUint32(cursor, little) != 1) {
        throw std::runtime_error("含孔图形应先完成切割");
    }
    const std::uint32_t count = readUint32(cursor, little);
    // A point takes 16 bytes, so with 80 bytes left a count above 5 is refused. This also bounds
    // the reservation below by the real size of the input instead of by a number read from it.
    if (count < 2 || count > static_cast<std::uint32_t>(cursor.remaining / 16)) {
        throw std::runtime_error("几何点数无效");
    }
    std::vector<ExposurePoint> points;
    points.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::int64_t x = readExactCoordinate(cursor, little);
        const std::int64_t y = readExactCoordinate(cursor, little);
        points.push_back({x, y});
    }
    if (expectedType == kResultWkbPolygon) {
        if (points.back() != points.front()) throw std::runtime_error("多边形没有闭合");
        // The closing point repeats the first one: a triangle is stored as 4 points and leaves 3,
        // a four-sided piece is stored as 5 and leaves 4.
        points.pop_back();
        if (points.size() != 3 && points.size() != 4) throw std::runtime_error("结果必须先切割为三角形或梯形");
    }
    return points;
}

// Works in two axes, across the thin side and along the long one, so one calculation serves both
// orientations. Example with threshold 20 and the rectangle (0,0),(1000,0),(1000,11),(0,11): the
// extents are 1000 and 11, so the line is horizontal, the width is 11 and h is 5. The two short
// edges cross the mid-line at 1000 and 0, which gives the line (0,5) to (1000,5).
bool centreLineOfSmallPolygon(const std::vector<ExposurePoint>& polygon, std::int64_t thresholdPm, ExposurePoint& start,
                              ExposurePoint& end, std::int64_t& lineWidthPm) {
    if (polygon.empty()) throw std::runtime_error("面图形已退化，不能按细小面处理");
    std::int64_t minX = polygon[0].x, maxX = minX, minY = polygon[0].y, maxY = minY;
    for (const ExposurePoint& p : polygon) {
        minX = std::min(minX, p.x), maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y), maxY = std::max(maxY, p.y);
    }
    // 128 bits: the rule must not wrap for any input, read or not.
    const __int128 extentX = static_cast<__int128>(maxX) - minX;
    const __int128 extentY = static_cast<__int128>(maxY) - minY;
    if (extentX >= thresholdPm && extentY >= thresholdPm) return false;
    if (extentX <= 0 || extentY <= 0) throw std::runtime_error("面图形已退化，不能按细小面处理");

    // When both extents are under the threshold the line follows the longer one, and a tie goes to
    // horizontal. With threshold 50, a 30 by 10 box gives a horizontal line and a 10 by 30 box a
    // vertical one.
    const bool horizontal = extentY < thresholdPm && (extentX >= thresholdPm || extentX >= extentY);
    const __int128 width = horizontal ? extentY : extentX;
    if (width > 4294967295) throw std::runtime_error("直线线宽超出 EDB 范围");
    const std::int64_t h = static_cast<std::int64_t>(width) / 2;
    const std::int64_t acrossMin = horizontal ? minY : minX;
    const std::int64_t alongMin = horizontal ? minX : minY;
    // Both helpers measure from the box's minimum corner, so the values later converted to double
    // are no larger than the extents, however far the polygon lies from the origin.
    auto across = [&](const ExposurePoint& p) { return static_cast<__int128>(horizontal ? p.y : p.x) - acrossMin; };
    auto along = [&](const ExposurePoint& p) { return static_cast<__int128>(horizontal ? p.x : p.y) - alongMin; };

    std::vector<double> crossings;
    for (std::size_t i = 0; i < polygon.size(); ++i) {
        const ExposurePoint& p = polygon[i];
        const ExposurePoint& q = polygon[(i + 1) % polygon.size()];
        const __int128 a1 = across(p), a2 = across(q), b1 = along(p), b2 = along(q);
        // An edge parallel to the mid-line would divide by zero in the interpolation below. It
        // counts only when it lies on the mid-line, and then with both of its ends.
        if (a1 == a2) {
            if (a1 == h) {
                crossings.push_back(static_cast<double>(b1));
                crossings.push_back(static_cast<double>(b2));
            }
        } else if (std::min(a1, a2) <= h && h <= std::max(a1, a2)) {
            // Linear interpolation along the edge: from across 0, along 0 to across 10, along 4,
            // with h = 5, the crossing is 4 * 5 / 10 + 0 = 2. A vertex on the mid-line is reported
            // by both of its edges, which does no harm because only the smallest and largest
            // crossings are used.
            crossings.push_back(static_cast<double>(b2 - b1) * static_cast<double>(h - a1) /
                                    static_cast<double>(a2 - a1) +
                                static_cast<double>(b1));
        }
    }
    if (crossings.size() < 2) throw std::runtime_error("中心截线为空");
    const auto [lowest, highest] = std::minmax_element(crossings.begin(), crossings.end());
    // Both ends are rounded inward so that rounding does not push them past the section: crossings
    // at 2.5 and 9.5 give 3 to 9. A section from 2.2 to 2.8 gives 3 and 2 and is refused.
    const std::int64_t from = alongMin + static_cast<std::int64_t>(std::ceil(*lowest));
    const std::int64_t to = alongMin + static_cast<std::int64_t>(std::floor(*highest));
    if (from >= to) throw std::runtime_error("中心截线取整后长度为零，请调整参数或检查该片段");

    const std::int64_t position = acrossMin + h;
    start = horizontal ? ExposurePoint{from, position} : ExposurePoint{position, from};
    end = horizontal ? ExposurePoint{to, position} : ExposurePoint{position, to};
    lineWidthPm = static_cast<std::int64_t>(width);
    return true;
}

std::string formatLineStringWkt(const ExposurePoint& start, const ExposurePoint& end) {
    return lineStringWkt(std::vector<ExposurePoint>{start, end}, kWktCompactSeparator);
}

bool convertSmallPolygonToLine(sqlite3* connection, const std::string& polygonWkb, std::int64_t thresholdPm,
                               std::string& lineWkb, std::int64_t& lineWidthPm, std::string& errorText) {
    lineWkb.clear();
    lineWidthPm = 0;
    try {
        if (connection == nullptr || thresholdPm < 1 ||
            polygonWkb.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
            throw std::runtime_error("细小图形处理参数无效");
        }
        ResultWkbCursor cursor{reinterpret_cast<const unsigned char*>(polygonWkb.data()),
                               static_cast<std::int32_t>(polygonWkb.size())};
        const std::vector<ExposurePoint> polygon = parseResultWkb(cursor, kResultWkbPolygon);
        if (cursor.remaining != 0) throw std::runtime_error("WKB 含额外数据");

        ExposurePoint start, end;
        std::int64_t width = 0;
        if (!centreLineOfSmallPolygon(polygon, thresholdPm, start, end, width)) return true;

        using namespace smallshape;
        // The numbered parameters let the polygon and the line be bound once each although the
        // query uses both twice. Columns 0 and 1 are the verdicts, column 2 the line's WKB.
        Statement check = prepareStatement(
            connection,
            "SELECT ST_IsValid(GeomFromWKB(?1,3857)),ST_Covers(GeomFromWKB(?1,3857),GeomFromText(?2,3857)),"
            "AsBinary(GeomFromText(?2,3857));");
        if (sqlite3_bind_blob(check->get(), 1, polygonWkb.data(), static_cast<int>(polygonWkb.size()),
                              SQLITE_TRANSIENT) != SQLITE_OK) {
            throw std::runtime_error("绑定原始几何失败");
        }
        bindTextParameter(check, 2, formatLineStringWkt(start, end));
        const bool row = stepStatement(check);
        // A NULL or any integer other than 1 counts as a refusal, so a check that gives no clear
        // answer stops the conversion.
        const auto isOne = [&](int column) {
            return sqlite3_column_type(check->get(), column) == SQLITE_INTEGER && check->int64(column) == 1;
        };
        if (!row || !isOne(0) || !isOne(1)) throw std::runtime_error("中心线不在有效原图形内，停止发布");
        const void* blob = sqlite3_column_blob(check->get(), 2);
        const int bytes = sqlite3_column_bytes(check->get(), 2);
        if (blob == nullptr || bytes <= 0) throw std::runtime_error("中心线 WKB 为空");
        // The bytes belong to the statement and are copied out before it is finalized at the end
        // of the block.
        lineWkb.assign(static_cast<const char*>(blob), static_cast<std::size_t>(bytes));
        lineWidthPm = width;
        return true;
    } catch (const std::exception& error) {
        errorText = error.what();
    }
    // Reached only after an exception. An empty line together with a true return means "not
    // small", so callers must test the return value before looking at the line.
    lineWkb.clear();
    lineWidthPm = 0;
    return false;
}
