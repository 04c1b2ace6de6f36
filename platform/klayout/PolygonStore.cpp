/*
 * Packs polygons and their property ids into one byte array and decodes them on demand. A record
 * is its body length, then the id, the hole count, the hull and the holes, with numbers as varints
 * and points as steps from the previous point. push_back encodes and appends a record; record()
 * finds one again from the group offsets in groups_ and the length prefixes. All contour decoding
 * runs through walkContour, which must mirror putContour field by field.
 */
#include "platform/klayout/PolygonStore.h"

#include <algorithm>

namespace db::detail {

namespace {

// A byte carries 7 bits, so 64 bits need at most 10 bytes.
constexpr std::size_t kMaxVarint = 10;

// Lowest 7 bits first, with the high bit set on every byte but the last: 300 becomes 0xAC 0x02.
// The caller provides the room.
std::uint8_t* putVarint(std::uint8_t* out, std::uint64_t v) {
    while (v >= 0x80) {
        *out++ = static_cast<std::uint8_t>(v | 0x80);
        v >>= 7;
    }
    *out++ = static_cast<std::uint8_t>(v);
    return out;
}

// Moves p past the value. p must stand at the first byte of something putVarint wrote, since only
// a byte below 0x80 ends the loop.
std::uint64_t getVarint(const std::uint8_t*& p) {
    std::uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
        const std::uint8_t b = *p++;
        v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
        if (b < 0x80) return v;
    }
}

// Maps 0, -1, 1, -2 to 0, 1, 2, 3, so short steps in either direction take few bytes; as plain
// unsigned values, negative steps would take all ten.
std::uint64_t zigzag(std::int64_t v) { return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63); }
std::int64_t unzigzag(std::uint64_t u) { return static_cast<std::int64_t>(u >> 1) ^ -static_cast<std::int64_t>(u & 1); }
std::int64_t getStep(const std::uint8_t*& p) { return unzigzag(getVarint(p)); }

// How a contour's steps are kept: both coordinates of every step, or, when
// its edges alternate horizontal and vertical (starting with the one named),
// the one coordinate that changes.
enum Kind : unsigned { General = 0, HorizontalFirst = 1, VerticalFirst = 2 };

// A closed ring of alternating edges has an even number of points, so odd counts are General at
// once. The ring (0,0), (10,0), (10,5), (0,5) is HorizontalFirst.
Kind kindOf(const std::vector<Point>& pts) {
    const std::size_t n = pts.size();
    if (n < 4 || n % 2 != 0) return General;
    auto alternates = [&pts, n](bool horizontalFirst) {
        for (std::size_t i = 0; i < n; ++i) {
            const Point& a = pts[i];
            // The closing edge is checked too, because the decoder derives the last point from it.
            const Point& b = pts[i + 1 == n ? 0 : i + 1];
            const bool horizontal = (i % 2 == 0) == horizontalFirst;
            if (horizontal ? a.y() != b.y() : a.x() != b.x()) return false;
        }
        return true;
    };
    if (alternates(true)) return HorizontalFirst;
    if (alternates(false)) return VerticalFirst;
    return General;
}

// At most: the head, the first point and two steps a point.
std::size_t contourBound(std::size_t points) { return 3 * kMaxVarint + 2 * kMaxVarint * points; }

std::uint8_t* putContour(std::uint8_t* out, const std::vector<Point>& pts) {
    const std::size_t n = pts.size();
    const Kind kind = kindOf(pts);
    // The kind takes the low two bits: four points, HorizontalFirst, give 4 << 2 | 1 = 17. An
    // empty contour is just the head 0.
    out = putVarint(out, static_cast<std::uint64_t>(n) << 2 | kind);
    if (n == 0) return out;
    out = putVarint(out, zigzag(pts[0].x()));
    out = putVarint(out, zigzag(pts[0].y()));
    if (kind == General) {
        for (std::size_t i = 1; i < n; ++i) {
            // Widened before subtracting, as the difference of two 32-bit coordinates can need 33
            // bits.
            out = putVarint(out, zigzag(std::int64_t(pts[i].x()) - pts[i - 1].x()));
            out = putVarint(out, zigzag(std::int64_t(pts[i].y()) - pts[i - 1].y()));
        }
        return out;
    }
    // Points 1 .. n - 2; the last point lies on the first point's line.
    bool horizontal = kind == HorizontalFirst;
    // The ring (0,0), (10,0), (10,5), (0,5) stores only the steps 10 and 5 here.
    for (std::size_t i = 1; i + 1 < n; ++i, horizontal = !horizontal) {
        out = putVarint(out, zigzag(horizontal ? std::int64_t(pts[i].x()) - pts[i - 1].x()
                                               : std::int64_t(pts[i].y()) - pts[i - 1].y()));
    }
    return out;
}

// Reads one contour, handing its point count to start and each point to
// visit; returns the position after it.
template <class Start, class Visit>
const std::uint8_t* walkContour(const std::uint8_t* p, Start&& start, Visit&& visit) {
    const std::uint64_t head = getVarint(p);
    const std::size_t n = static_cast<std::size_t>(head >> 2);
    const auto kind = static_cast<Kind>(head & 3);
    // Called before any visit, and for empty contours too, so that readContour can size its vector
    // first.
    start(n);
    if (n == 0) return p;
    const std::int64_t x0 = getStep(p);
    const std::int64_t y0 = getStep(p);
    std::int64_t x = x0;
    std::int64_t y = y0;
    visit(std::size_t(0), x, y);
    if (kind == General) {
        for (std::size_t i = 1; i < n; ++i) {
            x += getStep(p);
            y += getStep(p);
            visit(i, x, y);
        }
        return p;
    }
    bool horizontal = kind == HorizontalFirst;
    for (std::size_t i = 1; i + 1 < n; ++i, horizontal = !horizontal) {
        (horizontal ? x : y) += getStep(p);
        visit(i, x, y);
    }
    // The edge into the last point runs as the first edge did.
    if (horizontal) {
        // The closing edge is vertical here, so x is the first point's and y carries over: after
        // (10,5) the example ring ends at (0,5).
        visit(n - 1, x0, y);
    } else {
        visit(n - 1, x, y0);
    }
    return p;
}

const std::uint8_t* readContour(const std::uint8_t* p, std::vector<Point>& pts) {
    return walkContour(
        p, [&pts](std::size_t n) { pts.resize(n); },
        [&pts](std::size_t i, std::int64_t x, std::int64_t y) {
            pts[i] = Point(static_cast<Coord>(x), static_cast<Coord>(y));
        });
}

// Expects p at the hole count. Only the hull, the first contour, is read, in line with
// Polygon::box().
Box hullBox(const std::uint8_t* p) {
    getVarint(p);  // holes
    // right < left stands for "no point seen" and yields the default Box for an empty hull.
    std::int64_t left = 0, bottom = 0, right = -1, top = -1;
    walkContour(
        p, [](std::size_t) {},
        [&](std::size_t i, std::int64_t x, std::int64_t y) {
            if (i == 0) {
                left = right = x;
                bottom = top = y;
                return;
            }
            left = std::min(left, x);
            right = std::max(right, x);
            bottom = std::min(bottom, y);
            top = std::max(top, y);
        });
    if (left > right) return Box();
    return Box(static_cast<Coord>(left), static_cast<Coord>(bottom), static_cast<Coord>(right),
               static_cast<Coord>(top));
}

}  // namespace

void PolygonStore::push_back(const Polygon& polygon, properties_id_type id) {
    // Upper bound for the body: id, hole count and all contours. A polygon without holes fits the
    // stack buffer up to 23 points (50 + 20 * 23 = 510 bytes).
    std::size_t bound = 2 * kMaxVarint + contourBound(polygon.hull().size());
    for (std::size_t h = 0; h < polygon.holes(); ++h) bound += contourBound(polygon.hole(h).size());
    std::uint8_t small[512];
    std::vector<std::uint8_t> large;
    std::uint8_t* const body = bound <= sizeof small ? small : (large.resize(bound), large.data());
    std::uint8_t* end = putVarint(body, id);
    end = putVarint(end, polygon.holes());
    end = putContour(end, polygon.hull().points());
    for (std::size_t h = 0; h < polygon.holes(); ++h) end = putContour(end, polygon.hole(h).points());
    std::uint8_t prefix[kMaxVarint];
    // The prefix has a variable size itself, so it can only be written once the body's length is
    // known.
    std::uint8_t* const prefixEnd = putVarint(prefix, static_cast<std::uint64_t>(end - body));
    const std::size_t length = static_cast<std::size_t>(prefixEnd - prefix) + static_cast<std::size_t>(end - body);

    const std::size_t start = bytes_.size();
    // Growing by half, not double: a flat layout's few containers hold most
    // of its polygons, and their spare room is memory held until update().
    if (bytes_.capacity() - start < length) bytes_.reserve(std::max(start + length, start + start / 2 + 256));
    // Every kGroup-th record has its start noted, as an offset because bytes_ may move when it
    // grows.
    if (count_ % kGroup == 0) groups_.push_back(start);
    bytes_.insert(bytes_.end(), prefix, prefixEnd);
    bytes_.insert(bytes_.end(), body, end);
    ++count_;
}

// Starts at the group's first record and skips i % kGroup records by their lengths. i must be
// below the number of records. The pointer leads into bytes_, so it lasts only until bytes_ is
// reallocated.
const std::uint8_t* PolygonStore::record(std::size_t i) const {
    const std::uint8_t* p = bytes_.data() + groups_[i / kGroup];
    for (std::size_t k = i % kGroup; k > 0; --k) {
        const std::uint64_t length = getVarint(p);
        p += length;
    }
    getVarint(p);  // its own length
    return p;
}

// Fills the contours directly instead of through assign, so points come back exactly as stored,
// without compression or normalisation. Whatever out held is replaced.
void PolygonStore::get(std::size_t i, Polygon& out) const {
    const std::uint8_t* p = record(i);
    getVarint(p);  // properties id
    const std::size_t holes = static_cast<std::size_t>(getVarint(p));
    out.hull_.hole_ = false;
    p = readContour(p, out.hull_.points_);
    out.holes_.resize(holes);
    for (Polygon::contour_type& hole : out.holes_) {
        // The flag is not stored; it follows from the contour's position in the record.
        hole.hole_ = true;
        p = readContour(p, hole.points_);
    }
}

properties_id_type PolygonStore::prop_id(std::size_t i) const {
    const std::uint8_t* p = record(i);
    return getVarint(p);
}

Box PolygonStore::bbox(std::size_t i) const {
    const std::uint8_t* p = record(i);
    getVarint(p);  // properties id
    return hullBox(p);
}

// Appends to out without clearing it.
void PolygonStore::bboxes(std::vector<Box>& out) const {
    visit_bboxes([&out](std::uint32_t, const Box& box) { out.push_back(box); });
}

// Goes through the records in order without groups_. The id and hull are read through the copy
// body, so p stays at the body's start and adding length lands on the next record, past any holes.
void PolygonStore::visit_bboxes(const std::function<void(std::uint32_t, const Box&)>& visit) const {
    const std::uint8_t* p = bytes_.data();
    for (std::size_t i = 0; i < count_; ++i) {
        const std::uint64_t length = getVarint(p);
        const std::uint8_t* body = p;
        getVarint(body);  // properties id
        visit(static_cast<std::uint32_t>(i), hullBox(body));
        p += length;
    }
}

void PolygonStore::shrink_to_fit() {
    bytes_.shrink_to_fit();
    groups_.shrink_to_fit();
}

}  // namespace db::detail
