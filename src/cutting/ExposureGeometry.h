#pragma once

// The integer geometry under the exposure normalizer: points and rings of one
// final cut fragment, exact predicates, the canonical ring form, the rule that
// lets a polygon go to the exposure output unchanged, the strict WKB reader of
// a fragment and its WKT writer.
//
// Every decision is exact: products of coordinate differences are formed in
// 128 bits. Coordinates that reach a predicate lie within +-2^52 (the reader
// and normalizeRing refuse anything else); in that range no product and no
// area sum of up to 257 points leaves 128 bits. Doubles appear only while the
// WKB reader checks that a stored coordinate is an exact integer. The bytes
// are taken through geoformat's WKB cursor; what a fragment may be, and the
// message for each way it falls short, are decided here.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "geoformat/PolygonWkb.h"  // WkbCursor

struct ExposurePoint {
    std::int64_t x = 0;
    std::int64_t y = 0;
    friend bool operator==(const ExposurePoint&, const ExposurePoint&) = default;
};

// Outline of one hole-free polygon; the first point is not repeated at the
// end. After normalizeRing: counter-clockwise, simple, at least 3 points, no
// repeated or collinear vertex.
using ExposureRing = std::vector<ExposurePoint>;

constexpr std::int64_t kExposureCoordinateLimit = std::int64_t{1} << 52;
constexpr std::size_t kExposureRingMaxPoints = 257;

// The exact product of two signed 64-bit integers.
__int128 mulWide(std::int64_t a, std::int64_t b);
// Sign of the turn a -> b -> c: +1 left (counter-clockwise), 0 collinear, -1
// right. Exact while the coordinate differences fit 64 bits (|v| < 2^62).
int orient(const ExposurePoint& a, const ExposurePoint& b, const ExposurePoint& c);
// Doubled signed area; positive for a counter-clockwise ring.
__int128 ringArea2(const ExposureRing& ring);
bool pointOnSegment(const ExposurePoint& p, const ExposurePoint& a, const ExposurePoint& b);
// The closed segments pq and rs share a point.
bool segmentsTouch(const ExposurePoint& p, const ExposurePoint& q, const ExposurePoint& r, const ExposurePoint& s);
// Every vertex turns left.
bool isStrictlyConvex(const ExposureRing& ring);

// Rewrites the ring into its canonical form (see the header comment of
// ExposureRing). False for more than 257 points, a coordinate beyond +-2^52,
// a reverse spike, fewer than 3 points, a zero area or a touching or crossing
// pair of edges; the ring's contents are then unspecified.
bool normalizeRing(ExposureRing& ring);
// normalizeRing for a ring the caller knows to be simple, such as a simple
// ring less an empty convex ear: the same result without the quadratic
// crossing test, which dominates ear clipping on rings of a few hundred points.
bool normalizeKnownSimpleRing(ExposureRing& ring);

// A strictly convex triangle or quadrilateral at least minimumSpanPm wide and
// high whose sides satisfy the writer's axis rule: a triangle needs one
// horizontal or vertical edge; a quadrilateral two opposite horizontal edges,
// or two opposite vertical edges of different lengths.
bool isExposurePiece(const ExposureRing& ring, std::int64_t minimumSpanPm);

// The reader throws std::runtime_error carrying one of these texts.
inline constexpr const char* kWkbIncomplete = "曝光几何 WKB 不完整";
inline constexpr const char* kWkbByteOrderInvalid = "WKB 字节序无效";
inline constexpr const char* kWkbSeveralPolygons = "最终曝光片段包含多个面";
inline constexpr const char* kWkbNotSinglePolygon = "最终曝光片段必须是已拆孔的单个多边形";
inline constexpr const char* kWkbPointCountOutOfRange = "曝光多边形点数超出整理范围";
inline constexpr const char* kWkbNotExactInteger = "曝光几何不是精确整数 pm 或坐标超出安全范围";
inline constexpr const char* kWkbNotClosed = "曝光多边形没有闭合";
inline constexpr const char* kWkbDegenerate = "曝光多边形退化、自交或含反向尖刺";
inline constexpr const char* kWkbTrailingBytes = "曝光 WKB 含多余数据";

std::uint32_t readWkbUInt32(WkbCursor& cursor, bool littleEndian);
// One Polygon (or, at top level, a MultiPolygon of exactly one Polygon) with
// a single ring of 4 to 257 points, exact integer coordinates, closed and
// valid. The points come back as stored, counter-clockwise, without the
// closing point: repeated and collinear vertices are kept.
ExposureRing readExposureRing(WkbCursor& cursor, bool nested);
// readExposureRing into the caller's vector, whose storage is reused.
void readExposureRingInto(WkbCursor& cursor, bool nested, ExposureRing& ring);
// The column's blob (NULL reads as empty) through readExposureRing; a byte
// left over afterwards is refused.
ExposureRing readExposureRingColumn(sqlite3_stmt* statement, int column);

// "POLYGON((x y,x y,...,x0 y0))" with the first point repeated at the end.
std::string ringToPolygonWkt(const ExposureRing& ring);
