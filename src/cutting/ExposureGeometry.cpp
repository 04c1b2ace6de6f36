/*
 * Supplies the exact integer geometry behind exposure rings, decides which rings count as exposure
 * pieces, and converts rings from WKB and to WKT. Orientation and area are computed in 128 bits,
 * and the touch, convexity and simplicity tests rest on orient alone. Both normalizing entry
 * points share one routine that yields an open, counter-clockwise ring without collinear vertices.
 * The reader takes integer coordinates from a cursor, judges the ring by its turns or by
 * normalizing a copy, and returns it counter-clockwise. Reading errors are thrown, while the
 * geometric tests answer with a plain result.
 */
#include "cutting/ExposureGeometry.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "geoformat/GeometryText.h"

namespace {

bool inSafeRange(std::int64_t value) { return value >= -kExposureCoordinateLimit && value <= kExposureCoordinateLimit; }

// The borders count as inside. For a point already known to be collinear with a and b, this is the
// same as lying on the segment between them.
bool insideBox(const ExposurePoint& p, const ExposurePoint& a, const ExposurePoint& b) {
    return std::min(a.x, b.x) <= p.x && p.x <= std::max(a.x, b.x) && std::min(a.y, b.y) <= p.y &&
           p.y <= std::max(a.y, b.y);
}

// Removes collinear vertices that lie between their neighbours; a collinear
// vertex outside them is the tip of an outline that runs out and back.
bool removeCollinearVertices(ExposureRing& ring) {
    bool changed = true;
    // The scan starts again after a removal, since the neighbours have changed and the references
    // into the ring are no longer valid.
    while (changed && ring.size() >= 3) {
        changed = false;
        const std::size_t n = ring.size();
        for (std::size_t i = 0; i < n; ++i) {
            const ExposurePoint& prev = ring[(i + n - 1) % n];
            const ExposurePoint& next = ring[(i + 1) % n];
            if (orient(prev, ring[i], next) != 0) continue;
            // With neighbours (0,0) and (10,0), the vertex (5,0) is removed; with neighbours (0,0)
            // and (5,0), the vertex (10,0) is a spike and the ring is refused.
            if (!insideBox(ring[i], prev, next)) return false;
            ring.erase(ring.begin() + static_cast<std::ptrdiff_t>(i));
            changed = true;
            break;
        }
    }
    return true;
}

// Compares pairs of edges that are not neighbours, and a mere touch is enough to fail.
// Neighbouring edges could overlap only by folding back, which removeCollinearVertices has already
// refused. The cost grows with the square of the point count.
bool isSimple(const ExposureRing& ring) {
    const std::size_t n = ring.size();
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = i + 2; k < n; ++k) {
            if (i == 0 && k == n - 1) continue;  // the first and the last edge share the first point
            if (segmentsTouch(ring[i], ring[i + 1], ring[k], ring[(k + 1) % n])) return false;
        }
    }
    return true;
}

bool horizontal(const ExposurePoint& a, const ExposurePoint& b) { return a.y == b.y; }
bool vertical(const ExposurePoint& a, const ExposurePoint& b) { return a.x == b.x; }

// Subtracts as unsigned, so the distance is right even where a signed difference would not fit.
std::uint64_t absoluteDifference(std::int64_t a, std::int64_t b) {
    return a >= b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                  : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

// Expects 3 or 4 points. A triangle needs one axis-parallel side, a quadrilateral two opposite
// horizontal sides or two opposite vertical sides of different length. (0,0),(4,1),(4,3),(0,4)
// passes with vertical sides of 2 and 4; with (4,5) as third corner both are 4 long and it fails.
bool satisfiesAxisRule(const ExposureRing& ring) {
    if (ring.size() == 3) {
        for (std::size_t i = 0; i < 3; ++i) {
            const ExposurePoint& a = ring[i];
            const ExposurePoint& b = ring[(i + 1) % 3];
            if (horizontal(a, b) || vertical(a, b)) return true;
        }
        return false;
    }
    for (std::size_t j = 0; j < 4; ++j) {
        const ExposurePoint& a = ring[j];
        const ExposurePoint& b = ring[(j + 1) % 4];
        const ExposurePoint& c = ring[(j + 2) % 4];
        const ExposurePoint& d = ring[(j + 3) % 4];
        if (horizontal(a, b) && horizontal(c, d)) return true;
        // Two vertical sides of one length make a parallelogram the writer
        // cannot express as a trapezoid.
        if (vertical(a, b) && vertical(c, d) && absoluteDifference(a.y, b.y) != absoluteDifference(c.y, d.y)) {
            return true;
        }
    }
    return false;
}

// Reads count (at most 8) bytes as one unsigned number in the blob's order.
std::uint64_t readWkbUnsigned(WkbCursor& cursor, bool littleEndian, std::size_t count) {
    std::uint64_t value = 0;
    if (!takeWkbUnsigned(cursor, littleEndian, count, value)) throw std::runtime_error(kWkbIncomplete);
    return value;
}

double readWkbDouble(WkbCursor& cursor, bool littleEndian) {
    double value = 0;
    if (!takeWkbDouble(cursor, littleEndian, value)) throw std::runtime_error(kWkbIncomplete);
    return value;
}

std::int64_t exactCoordinate(double value) {
    // The range is tested before the conversion, because casting a double that does not fit into
    // int64 is undefined. NaN and infinities stop at the first test.
    if (!std::isfinite(value) || std::fabs(value) > static_cast<double>(kExposureCoordinateLimit) ||
        value != std::trunc(value)) {
        throw std::runtime_error(kWkbNotExactInteger);
    }
    return static_cast<std::int64_t>(value);
}

}  // namespace

__int128 mulWide(std::int64_t a, std::int64_t b) { return static_cast<__int128>(a) * static_cast<__int128>(b); }

// +1 when c lies left of the line from a to b, -1 when right, 0 when collinear: (0,0), (4,0),
// (0,3) gives 12 and so +1. The differences are taken in 64 bits before widening, so coordinates
// must be near enough for them to fit.
int orient(const ExposurePoint& a, const ExposurePoint& b, const ExposurePoint& c) {
    const __int128 value = mulWide(b.x - a.x, c.y - a.y) - mulWide(b.y - a.y, c.x - a.x);
    return value > 0 ? 1 : (value < 0 ? -1 : 0);
}

// The shoelace sum is left doubled to stay an integer, positive for counter-clockwise rings. The
// square (0,0),(4,0),(4,4),(0,4) gives 32 for an area of 16.
__int128 ringArea2(const ExposureRing& ring) {
    __int128 sum = 0;
    const std::size_t n = ring.size();
    for (std::size_t i = 0; i < n; ++i) {
        const ExposurePoint& a = ring[i];
        const ExposurePoint& b = ring[(i + 1) % n];
        sum += mulWide(a.x, b.y) - mulWide(a.y, b.x);
    }
    return sum;
}

bool pointOnSegment(const ExposurePoint& p, const ExposurePoint& a, const ExposurePoint& b) {
    return orient(a, b, p) == 0 && insideBox(p, a, b);
}

bool segmentsTouch(const ExposurePoint& p, const ExposurePoint& q, const ExposurePoint& r, const ExposurePoint& s) {
    const int o1 = orient(p, q, r);
    const int o2 = orient(p, q, s);
    const int o3 = orient(r, s, p);
    const int o4 = orient(r, s, q);
    // Strictly opposite signs on both sides mean a proper crossing. In the remaining ways to
    // touch, collinear overlap included, an end of one segment lies on the other, which the four
    // point tests cover.
    if (o1 != 0 && o2 != 0 && o1 != o2 && o3 != 0 && o4 != 0 && o3 != o4) return true;
    return pointOnSegment(r, p, q) || pointOnSegment(s, p, q) || pointOnSegment(p, r, s) ||
           pointOnSegment(q, r, s);
}

// Also demands counter-clockwise order. Left turns alone do not prove a longer ring simple, as a
// five-pointed star turns left at its five corners too, so isExposurePiece fixes the size at 3 or
// 4 first.
bool isStrictlyConvex(const ExposureRing& ring) {
    const std::size_t n = ring.size();
    if (n < 3) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (orient(ring[(i + n - 1) % n], ring[i], ring[(i + 1) % n]) != 1) return false;
    }
    return true;
}

namespace {

// Works in place and may leave the ring partly changed on false, so a caller that still needs the
// original passes a copy. The range check comes first because orient subtracts in 64 bits.
bool normalize(ExposureRing& ring, bool knownSimple) {
    if (ring.size() > kExposureRingMaxPoints) return false;
    for (const ExposurePoint& p : ring) {
        if (!inSafeRange(p.x) || !inSafeRange(p.y)) return false;
    }
    ring.erase(std::unique(ring.begin(), ring.end()), ring.end());
    // A closing point equal to the first is dropped, as rings are closed implicitly here.
    if (ring.size() >= 2 && ring.back() == ring.front()) ring.pop_back();
    if (!removeCollinearVertices(ring)) return false;
    if (ring.size() < 3) return false;
    const __int128 area = ringArea2(ring);
    if (area == 0) return false;
    if (!knownSimple && !isSimple(ring)) return false;
    if (area < 0) std::reverse(ring.begin(), ring.end());
    return true;
}

}  // namespace

bool normalizeRing(ExposureRing& ring) { return normalize(ring, false); }

// The caller vouches that no edges cross or touch; ear clipping uses this to avoid the quadratic
// test after removing an ear.
bool normalizeKnownSimpleRing(ExposureRing& ring) { return normalize(ring, true); }

bool isExposurePiece(const ExposureRing& ring, std::int64_t minimumSpanPm) {
    if (ring.size() != 3 && ring.size() != 4) return false;
    if (!isStrictlyConvex(ring)) return false;
    const auto [minX, maxX] = std::minmax_element(ring.begin(), ring.end(),
                                                  [](const ExposurePoint& a, const ExposurePoint& b) { return a.x < b.x; });
    const auto [minY, maxY] = std::minmax_element(ring.begin(), ring.end(),
                                                  [](const ExposurePoint& a, const ExposurePoint& b) { return a.y < b.y; });
    const __int128 width = static_cast<__int128>(maxX->x) - minX->x;
    const __int128 height = static_cast<__int128>(maxY->y) - minY->y;
    // Both extents must reach the minimum, and equality passes: with a minimum of 5, a piece 5
    // wide and 4 high is refused.
    if (width < minimumSpanPm || height < minimumSpanPm) return false;
    return satisfiesAxisRule(ring);
}

std::uint32_t readWkbUInt32(WkbCursor& cursor, bool littleEndian) {
    return static_cast<std::uint32_t>(readWkbUnsigned(cursor, littleEndian, 4));
}

namespace {

// +1 or -1 when every vertex turns that way, else 0. A ring of 3 or 4 points
// turning one way throughout is convex and simple, has no repeated or
// collinear vertex and a non-zero area: normalizeRing would accept it as it is.
int uniformTurn(const ExposureRing& ring) {
    const std::size_t n = ring.size();
    if (n != 3 && n != 4) return 0;
    // Corner 0 is taken apart from the loop because its predecessor wraps round to the last point;
    // its turn then sets the direction the other corners must match.
    const int turn = orient(ring[n - 1], ring[0], ring[1]);
    if (turn == 0) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if (orient(ring[i - 1], ring[i], ring[(i + 1) % n]) != turn) return 0;
    }
    return turn;
}

}  // namespace

ExposureRing readExposureRing(WkbCursor& cursor, bool nested) {
    ExposureRing ring;
    readExposureRingInto(cursor, nested, ring);
    return ring;
}

void readExposureRingInto(WkbCursor& cursor, bool nested, ExposureRing& ring) {
    // A single byte reads the same in either order, so the flag passed here does not matter.
    const std::uint64_t order = readWkbUnsigned(cursor, true, 1);
    if (order > 1) throw std::runtime_error(kWkbByteOrderInvalid);
    const bool littleEndian = order == 1;

    const std::uint32_t type = readWkbUInt32(cursor, littleEndian);
    // In WKB, type 6 is a multipolygon and type 3 a polygon. A multipolygon holding one polygon is
    // unwrapped by reading the inner one with its own byte order and type; nested stops a second
    // level.
    if (type == 6 && !nested) {
        if (readWkbUInt32(cursor, littleEndian) != 1) throw std::runtime_error(kWkbSeveralPolygons);
        readExposureRingInto(cursor, true, ring);
        return;
    }
    if (type != 3) throw std::runtime_error(kWkbNotSinglePolygon);
    // One ring is required, so a polygon with holes is refused.
    if (readWkbUInt32(cursor, littleEndian) != 1) throw std::runtime_error(kWkbNotSinglePolygon);

    // A point takes two doubles, 16 bytes, so 64 remaining bytes allow at most 4 points. Four is
    // also the minimum: a triangle with its first point repeated at the end.
    const std::uint32_t count = readWkbUInt32(cursor, littleEndian);
    // The count is checked against the bytes left before anything is reserved.
    if (count < 4 || count > kExposureRingMaxPoints || count > cursor.remaining / 16) {
        throw std::runtime_error(kWkbPointCountOutOfRange);
    }
    ring.clear();
    ring.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::int64_t x = exactCoordinate(readWkbDouble(cursor, littleEndian));
        const std::int64_t y = exactCoordinate(readWkbDouble(cursor, littleEndian));
        ring.push_back({x, y});
    }
    if (!(ring.back() == ring.front())) throw std::runtime_error(kWkbNotClosed);
    ring.pop_back();

    // Nearly every fragment is a convex triangle or quadrilateral; for those
    // the turns alone settle validity and orientation, without a copy.
    const int turn = uniformTurn(ring);
    if (turn == 0) {
        // The copy is normalized just to judge validity. The ring itself keeps its vertices,
        // collinear ones included, and is merely reversed when it runs clockwise.
        ExposureRing check = ring;
        if (!normalizeRing(check)) throw std::runtime_error(kWkbDegenerate);
        if (ringArea2(ring) < 0) std::reverse(ring.begin(), ring.end());
    } else if (turn < 0) {
        std::reverse(ring.begin(), ring.end());
    }
}

ExposureRing readExposureRingColumn(sqlite3_stmt* statement, int column) {
    // sqlite3_column_blob before sqlite3_column_bytes, as SQLite asks.
    const void* blob = sqlite3_column_blob(statement, column);
    const int bytes = sqlite3_column_bytes(statement, column);
    // A NULL or empty column becomes a cursor with no bytes remaining.
    WkbCursor cursor{static_cast<const unsigned char*>(blob), blob != nullptr && bytes > 0 ? static_cast<std::size_t>(bytes) : 0};
    ExposureRing ring = readExposureRing(cursor, false);
    if (cursor.remaining != 0) throw std::runtime_error(kWkbTrailingBytes);
    return ring;
}

std::string ringToPolygonWkt(const ExposureRing& ring) {
    std::string text = "POLYGON((";
    appendCoordinateList(text, ring, kWktCompactSeparator);
    // Always closed, even a ring that already ends where it starts.
    if (!ring.empty()) {
        // The coordinate list ends at the last stored vertex, so the first is written again to
        // close the polygon: a triangle comes out with four points.
        text += kWktCompactSeparator;
        appendVertex(text, ring.front());
    }
    text += "))";
    return text;
}
