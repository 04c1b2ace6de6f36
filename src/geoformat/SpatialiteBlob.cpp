/*
 * Builds and reads SpatiaLite's stored geometry blob in memory: a 39-byte header with SRID and
 * bounding box, a class code, the body and an end mark. Reading checks the frame first and then
 * walks the body with Reader, whose takes fail instead of passing the end. Of the writers,
 * geometryBlob refuses geometry whose box or coordinates would not come out exactly, while
 * writePolygon and the builders that return a vector write what they are given. The last group
 * moves a polygon between blob and WKB by copying its body as bytes, because both forms lay it out
 * alike. Only readStoredRow touches state outside its arguments, the fallback counts.
 */
#include "geoformat/SpatialiteBlob.h"

#include "geoformat/BlobBytes.h"
#include "utils/FallbackCounts.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <span>
#include <limits>
#include <string>

namespace {

// Reader swaps bytes only for blobs marked big-endian and the writers copy numbers straight from
// memory, so both rely on a little-endian host.
static_assert(std::endian::native == std::endian::little, "blobs are read and written in host order");

constexpr std::uint8_t kStart = 0x00;
constexpr std::uint8_t kLittleEndian = 0x01;
constexpr std::uint8_t kBigEndian = 0x00;
constexpr std::uint8_t kMbrEnd = 0x7C;
constexpr std::uint8_t kEntity = 0x69;
constexpr std::uint8_t kEnd = 0xFE;
constexpr std::size_t kHeaderSize = 39;  // start, order, SRID, box, MBR end
constexpr double kPlainLimit = 70368744177664.0;  // 2^46

// A bounded forward reader. It keeps at_ <= size_, so size_ - at_ never wraps, and each check
// compares against that remainder instead of adding to at_. Callers give up at the first false,
// since a coordinate that fails at y has already moved past x.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size, bool swapped = false)
        : data_(data), size_(size), swapped_(swapped) {}

    bool byte(std::uint8_t& value) {
        if (at_ >= size_) return false;
        value = data_[at_++];
        return true;
    }
    bool int32(std::uint32_t& value) {
        if (!copy(&value, sizeof value)) return false;
        if (swapped_) value = __builtin_bswap32(value);
        return true;
    }
    // x and y; a Z or M value after them is skipped.
    bool coordinate(BlobCoordinate& point) {
        if (!copy(&point.x, sizeof point.x) || !copy(&point.y, sizeof point.y)) return false;
        if (swapped_) {
            point.x = std::bit_cast<double>(__builtin_bswap64(std::bit_cast<std::uint64_t>(point.x)));
            point.y = std::bit_cast<double>(__builtin_bswap64(std::bit_cast<std::uint64_t>(point.y)));
        }
        // Skipping the extra values keeps the next point aligned: with Z and M a point takes 32
        // bytes, of which the last 16 are passed over here.
        return skip(extra_);
    }
    std::size_t pointSize() const { return 16 + extra_; }
    // Must be set from the class code before the points are read, since both pointSize and
    // coordinate depend on it.
    void setMeasures(unsigned measures) { extra_ = 8 * std::size_t{measures}; }
    // A count of items of itemSize bytes each that must still fit the blob.
    bool count(std::uint32_t& value, std::size_t itemSize) {
        // The count is read first, so the remainder is what follows it. The product is formed in
        // 64 bits: a count of 4294967295 with 16-byte points is compared as it is and refused,
        // before a caller sizes a vector by it.
        return int32(value) && static_cast<std::uint64_t>(value) * itemSize <= size_ - at_;
    }
    bool skip(std::size_t bytes) {
        if (bytes > size_ - at_) return false;
        at_ += bytes;
        return true;
    }
    std::size_t remaining() const { return size_ - at_; }

private:
    bool copy(void* target, std::size_t bytes) {
        if (bytes > size_ - at_) return false;
        std::memcpy(target, data_ + at_, bytes);
        at_ += bytes;
        return true;
    }
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    bool swapped_ = false;
    std::size_t extra_ = 0;
};

// A class code split into its kind (1..7) and the number of values a point
// carries beyond x and y (Z, M, or both); false for compressed and unknown
// classes, and for Z or M forms the caller does not take.
bool splitClass(std::uint32_t code, bool zm, std::uint32_t& kind, unsigned& measures) {
    // The thousands give the family and the rest the kind: 3 is a plain polygon, 1003 has family 1
    // and one extra value, 3006 is a multipolygon with two. A code such as 1000003 has family 1000
    // and is refused.
    const std::uint32_t family = code / 1000;
    kind = code % 1000;
    if (family > 3 || (family != 0 && !zm) || kind < 1 || kind > 7) return false;
    measures = family == 0 ? 0 : (family == 3 ? 2 : 1);
    return true;
}

// Reads one point count and its points. The count is checked against the bytes left at the current
// point size before the path is resized.
bool readPath(Reader& reader, BlobPath& path) {
    std::uint32_t points = 0;
    if (!reader.count(points, reader.pointSize())) return false;
    path.resize(points);
    for (BlobCoordinate& point : path) {
        if (!reader.coordinate(point)) return false;
    }
    return true;
}

// Reads the body of a point, line string or polygon, starting right after its class code. The
// multi kinds and collections end in the default case, so a collection nested in a collection is
// refused.
bool readElementary(Reader& reader, std::uint32_t type, BlobPart& part) {
    switch (type) {
        case 1:
            part.kind = WktGeometryKind::Point;
            part.paths.assign(1, BlobPath(1));
            return reader.coordinate(part.paths[0][0]);
        case 2:
            part.kind = WktGeometryKind::LineString;
            part.paths.resize(1);
            return readPath(reader, part.paths[0]);
        case 3: {
            part.kind = WktGeometryKind::Polygon;
            std::uint32_t rings = 0;
            // A ring takes at least the 4 bytes of its own point count, which bounds the number of
            // rings before the vector grows.
            if (!reader.count(rings, 4)) return false;
            part.paths.resize(rings);
            for (BlobPath& ring : part.paths) {
                if (!readPath(reader, ring)) return false;
            }
            return true;
        }
        default:
            return false;
    }
}

using tvblob::put32;
using tvblob::putDouble;

// Grows from the first point added instead of from zero, so a shape far from the origin does not
// get a box reaching to (0, 0). With no point added all four bounds stay 0.
struct Box {
    double minX = 0, minY = 0, maxX = 0, maxY = 0;
    bool empty = true;
    void add(const Point64& p) { add(static_cast<double>(p.x), static_cast<double>(p.y)); }
    void add(double x, double y) {
        if (empty) {
            minX = maxX = x;
            minY = maxY = y;
            empty = false;
            return;
        }
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        minY = std::min(minY, y);
        maxY = std::max(maxY, y);
    }
};

// Appends the 39 header bytes and the class code, 43 bytes in all: 1 + 1 + 4 + 32 + 1 + 4. The box
// must therefore be complete before the first point is written.
void putHeader(std::vector<std::uint8_t>& bytes, std::int32_t srid, const Box& box, std::uint32_t type) {
    bytes.push_back(kStart);
    bytes.push_back(kLittleEndian);
    put32(bytes, static_cast<std::uint32_t>(srid));
    for (const double value : {box.minX, box.minY, box.maxX, box.maxY}) putDouble(bytes, value);
    bytes.push_back(kMbrEnd);
    put32(bytes, type);
}

void putPath(std::vector<std::uint8_t>& bytes, const Path64& path) {
    put32(bytes, static_cast<std::uint32_t>(path.size()));
    for (const Point64& p : path) {
        putDouble(bytes, static_cast<double>(p.x));
        putDouble(bytes, static_cast<double>(p.y));
    }
}

void putRings(std::vector<std::uint8_t>& bytes, const Paths64& rings) {
    put32(bytes, static_cast<std::uint32_t>(rings.size()));
    for (const Path64& ring : rings) putPath(bytes, ring);
}

// The start, byte order, box end and end marks every stored geometry has.
bool isFramedBlob(const std::uint8_t* bytes, std::size_t size, bool bigEndian = false) {
    // 44 bytes are the least a frame can have: 39 of header, 4 of class code and the end mark. The
    // size is tested before the first byte is read, and the class code itself is not looked at.
    return bytes != nullptr && size >= kHeaderSize + 5 && bytes[0] == kStart &&
           bytes[1] == (bigEndian ? kBigEndian : kLittleEndian) &&
           bytes[kHeaderSize - 1] == kMbrEnd && bytes[size - 1] == kEnd;
}

// Coordinates go in as doubles: the text's numbers as read, or integers,
// which convert exactly up to kExactIntegerLimit.
double coordinate(double value) { return value; }
// Integer points take this overload and parsed text the one above, so one set of templates serves
// both.
double coordinate(std::int64_t value) { return static_cast<double>(value); }
bool exact(double value) { return std::isfinite(value); }
// Beyond 2^53 neighbouring integers share a double: 9007199254740993 would be stored as
// 9007199254740992.
constexpr std::int64_t kExactIntegerLimit = std::int64_t{1} << 53;
bool exact(std::int64_t value) { return value >= -kExactIntegerLimit && value <= kExactIntegerLimit; }

constexpr std::uint32_t kPolygonType = 3;
constexpr std::uint32_t kMultiPolygonType = 6;

// Writes into bytes already sized for what is written.
struct Cursor {
    // Moves forward without a bounds check. The caller's size formula must count exactly the bytes
    // written, or the writes would pass the end of the vector.
    std::uint8_t* at;
    void byte(std::uint8_t value) { *at++ = value; }
    void u32(std::uint32_t value) {
        std::memcpy(at, &value, sizeof value);
        at += sizeof value;
    }
    void f64(double value) {
        std::memcpy(at, &value, sizeof value);
        at += sizeof value;
    }
    template <typename Polygon>
    void rings(const Polygon& polygon) {
        u32(static_cast<std::uint32_t>(polygon.size()));
        for (const auto& ring : polygon) {
            u32(static_cast<std::uint32_t>(ring.size()));
            for (const auto& point : ring) {
                f64(coordinate(point.x));
                f64(coordinate(point.y));
            }
        }
    }
};

// One polygon's blob written into bytes sized once: a cut writes one per
// fragment, into storage it keeps. The box is the first ring's.
template <typename Polygon>
void writePolygon(const Polygon& polygon, std::int32_t srid, std::vector<std::uint8_t>& bytes) {
    // Nothing is refused here: a polygon without rings gives a zero box and a ring count of 0.
    // Callers that need short rings or inexact coordinates turned away go through geometryBlob.
    Box box;
    std::size_t points = 0;
    bool outer = true;
    for (const auto& ring : polygon) {
        points += ring.size();
        if (outer) {
            for (const auto& p : ring) box.add(p);
        }
        outer = false;
    }
    // Header 39, class and ring count 8, 4 for each ring's point count, 16 for each point, end
    // mark 1. One ring of 5 points gives 39 + 8 + 4 + 80 + 1 = 132 bytes. Resizing keeps the
    // capacity, so a reused buffer rarely allocates.
    bytes.resize(kHeaderSize + 8 + 4 * static_cast<std::size_t>(polygon.size()) + 16 * points + 1);
    Cursor out{bytes.data()};
    out.byte(kStart);
    out.byte(kLittleEndian);
    out.u32(static_cast<std::uint32_t>(srid));
    for (const double value : {box.minX, box.minY, box.maxX, box.maxY}) out.f64(value);
    out.byte(kMbrEnd);
    out.u32(kPolygonType);
    out.rings(polygon);
    out.byte(kEnd);
}

// The blob of count polygons (each a range of rings, the outer one first),
// a MULTIPOLYGON when multi. SpatiaLite takes the box of the outer rings; the
// bytes are refused where the box of every point could differ from it, and
// for a ring of fewer than four points, which the text form cannot hold.
template <typename Polygon>
bool geometryBlob(const Polygon* polygons, std::size_t count, bool multi, std::int32_t srid,
                  std::vector<std::uint8_t>& bytes) {
    // Cleared first and sized only after the last check, so a refusal leaves bytes empty.
    bytes.clear();
    if (count == 0 || (!multi && count != 1)) return false;
    double minX = 0.0, minY = 0.0, maxX = 0.0, maxY = 0.0;
    bool first = true;
    std::size_t points = 0;
    for (std::size_t p = 0; p < count; ++p) {
        const Polygon& polygon = polygons[p];
        if (polygon.size() == 0) return false;
        for (const auto& ring : polygon) {
            if (ring.size() < 4) return false;
            points += ring.size();
            for (const auto& point : ring) {
                // Doubles must be finite, integers within 2^53 either way. Checking this before
                // the box is built keeps NaN out of the comparisons below.
                if (!exact(point.x) || !exact(point.y)) return false;
            }
        }
        for (const auto& point : *polygon.begin()) {
            const double x = coordinate(point.x);
            const double y = coordinate(point.y);
            minX = first ? x : std::min(minX, x);
            minY = first ? y : std::min(minY, y);
            maxX = first ? x : std::max(maxX, x);
            maxY = first ? y : std::max(maxY, y);
            first = false;
        }
    }
    // A second pass is needed because holes are compared with the box of all outer rings, which is
    // known only now. With outer rings spanning x from 0 to 10, a hole vertex at x = 12 gives
    // false, while one at x = 10 is accepted.
    for (std::size_t p = 0; p < count; ++p) {
        bool outer = true;
        for (const auto& ring : polygons[p]) {
            if (!outer) {
                for (const auto& point : ring) {
                    const double x = coordinate(point.x);
                    const double y = coordinate(point.y);
                    if (!(x >= minX && x <= maxX && y >= minY && y <= maxY)) return false;
                }
            }
            outer = false;
        }
    }
    // Sized once and written in place: a cut writes one such blob per
    // fragment.
    std::size_t rings = 0;
    for (std::size_t p = 0; p < count; ++p) rings += static_cast<std::size_t>(polygons[p].size());
    // The multi form adds its member count and, for each member, an entity mark and a class code.
    // Two polygons of one 5-point ring each give 39 + 4 + 14 + 8 + 8 + 160 + 1 = 234 bytes.
    const std::size_t size = 39 + 4 + (multi ? 4 + 5 * count : 0) + 4 * count + 4 * rings + 16 * points + 1;
    bytes.resize(size);
    Cursor out{bytes.data()};
    out.byte(kStart);
    out.byte(kLittleEndian);
    out.u32(static_cast<std::uint32_t>(srid));
    for (const double value : {minX, minY, maxX, maxY}) out.f64(value);
    out.byte(kMbrEnd);
    if (!multi) {
        out.u32(kPolygonType);
        out.rings(polygons[0]);
    } else {
        out.u32(kMultiPolygonType);
        out.u32(static_cast<std::uint32_t>(count));
        for (std::size_t p = 0; p < count; ++p) {
            // Unlike in WKB, a member has no byte order of its own. It starts with the entity mark
            // and follows the order given in the header.
            out.byte(kEntity);
            out.u32(kPolygonType);
            out.rings(polygons[p]);
        }
    }
    out.byte(kEnd);
    return true;
}

}  // namespace

// The result is reset first, but a failure further on can leave parts filled, so out counts only
// after true.
bool decodeSpatialiteBlob(const void* data, std::size_t size, BlobGeometry& out, BlobForms forms) {
    out = BlobGeometry{};
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Big-endian blobs are taken only when the caller asks for them. Otherwise swapped stays false
    // and the frame check refuses their order byte.
    const bool swapped = forms.bigEndian && bytes != nullptr && size > 1 && bytes[1] == kBigEndian;
    if (!isFramedBlob(bytes, size, swapped)) return false;
    // The end mark is left out of the readable range, so a count cannot claim it as data and a
    // body read fully leaves exactly 0 bytes.
    Reader reader(bytes, size - 1, swapped);
    std::uint32_t srid = 0;
    std::uint32_t code = 0;
    std::uint32_t type = 0;
    unsigned measures = 0;
    // Two bytes of start and order, four of SRID, then 33 for the box and its end mark: 2 + 4 + 33
    // = 39, where the class code begins.
    if (!reader.skip(2) || !reader.int32(srid) || !reader.skip(33) || !reader.int32(code) ||
        !splitClass(code, forms.zm, type, measures)) {
        return false;
    }
    out.srid = static_cast<std::int32_t>(srid);
    out.hasZorM = measures != 0;
    reader.setMeasures(measures);
    if (type <= 3) {
        out.parts.resize(1);
        if (!readElementary(reader, type, out.parts[0])) return false;
        out.kind = out.parts[0].kind;
        return reader.remaining() == 0;
    }
    out.kind = static_cast<WktGeometryKind>(type - 1);
    std::uint32_t members = 0;
    // A member takes at least 5 bytes, its entity mark and its class code, which limits the resize
    // below.
    if (!reader.count(members, 5)) return false;
    out.parts.resize(members);
    for (BlobPart& part : out.parts) {
        std::uint8_t marker = 0;
        std::uint32_t memberCode = 0;
        std::uint32_t memberType = 0;
        if (!reader.byte(marker) || marker != kEntity || !reader.int32(memberCode) ||
            !splitClass(memberCode, forms.zm, memberType, measures)) {
            return false;
        }
        // A multi form holds its own elementary kind only.
        if (type != 7 && memberType != type - 3) return false;
        // Each member carries its own class code, so the point size is set again for each one, and
        // a single member with Z or M marks the whole geometry.
        out.hasZorM = out.hasZorM || measures != 0;
        reader.setMeasures(measures);
        if (!readElementary(reader, memberType, part)) return false;
    }
    // Bytes left between the last member and the end mark make the blob invalid.
    return reader.remaining() == 0;
}

// Answers from the header alone, in the order minX, minY, maxX, maxY. The class code and the body
// are not examined, so a box says nothing about whether the geometry itself can be read.
std::optional<std::array<double, 4>> storedGeometryBox(const unsigned char* blob, std::size_t size) {
    if (blob == nullptr || size < kHeaderSize + 6) return std::nullopt;
    // The size test above has to come first, since this reads the order byte before the frame is
    // checked.
    const bool swapped = blob[1] == kBigEndian;
    if (!isFramedBlob(blob, size, swapped)) return std::nullopt;
    Reader reader(blob, size - 1, swapped);
    BlobCoordinate low;
    BlobCoordinate high;
    if (!reader.skip(6) || !reader.coordinate(low) || !reader.coordinate(high)) return std::nullopt;
    return std::array<double, 4>{low.x, low.y, high.x, high.y};
}

// Tells whether integerPaths would give the coordinates back unchanged. A geometry without points
// passes.
bool plainIntegers(const BlobGeometry& geometry) {
    for (const BlobPart& part : geometry.parts) {
        for (const BlobPath& path : part.paths) {
            for (const BlobCoordinate& p : path) {
                // The range test is written as a negated "less than" so that NaN, for which each
                // comparison is false, is refused too. 1250.0 passes and 1250.5 does not. Below
                // 2^46 the cast to a 64-bit integer is always defined.
                if (!(std::fabs(p.x) < kPlainLimit && std::fabs(p.y) < kPlainLimit) || p.x != std::trunc(p.x) ||
                    p.y != std::trunc(p.y)) {
                    return false;
                }
            }
        }
    }
    return true;
}

// Casts toward zero without a check, so values must already lie within the signed 64-bit range.
// Fractions are dropped: callers that need exact values ask plainIntegers first.
Paths64 integerPaths(const BlobPart& part) {
    Paths64 paths;
    paths.reserve(part.paths.size());
    for (const BlobPath& path : part.paths) {
        Path64& out = paths.emplace_back();
        out.reserve(path.size());
        for (const BlobCoordinate& p : path) out.push_back({static_cast<std::int64_t>(p.x), static_cast<std::int64_t>(p.y)});
    }
    return paths;
}

// One ring of fewer than four points empties the whole result, not only that ring. The check also
// ensures that front and back exist when the rings are closed below.
Paths64 polygonRings(const BlobPart& part) {
    for (const BlobPath& ring : part.paths) {
        if (ring.size() < 4) return {};
    }
    Paths64 rings = integerPaths(part);
    for (Path64& ring : rings) {
        if (!(ring.back() == ring.front())) ring.push_back(ring.front());
    }
    return rings;
}

// A one-pass shortcut for plain polygons that fills integer rings without a BlobGeometry between.
// It gives what decodeSpatialiteBlob, plainIntegers and polygonRings give together. After false,
// rings may hold a partly read polygon.
bool plainPolygonRings(const void* data, std::size_t size, Paths64& rings) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (!isFramedBlob(bytes, size)) return false;
    Reader reader(bytes, size - 1);
    std::uint32_t type = 0;
    std::uint32_t count = 0;
    // Comparing the whole class code with 3 also turns away polygons with Z or M (1003, 2003,
    // 3003), so each point is exactly 16 bytes below.
    if (!reader.skip(kHeaderSize) || !reader.int32(type) || type != 3 || !reader.count(count, 4)) return false;
    rings.resize(count);
    bool shortRing = false;
    for (Path64& ring : rings) {
        std::uint32_t points = 0;
        if (!reader.count(points, 16)) return false;
        // A short ring is only noted here. Reading goes on, so damage further along the blob still
        // gives false.
        shortRing = shortRing || points < 4;
        ring.resize(points);
        for (Point64& point : ring) {
            BlobCoordinate p;
            if (!reader.coordinate(p)) return false;
            if (!(std::fabs(p.x) < kPlainLimit && std::fabs(p.y) < kPlainLimit) || p.x != std::trunc(p.x) ||
                p.y != std::trunc(p.y)) {
                return false;
            }
            point = {static_cast<std::int64_t>(p.x), static_cast<std::int64_t>(p.y)};
        }
    }
    if (reader.remaining() != 0) return false;
    // True with no rings: the blob was read, but it yields no polygon, the same answer
    // polygonRings gives for a short ring.
    if (shortRing) {
        rings.clear();
        return true;
    }
    for (Path64& ring : rings) {
        if (!(ring.back() == ring.front())) ring.push_back(ring.front());
    }
    return true;
}

// Chooses how a row's geometry will be read, cheapest way first. Each return of Text raises one
// fallback count naming its reason. The caller reads rings only for PlainPolygon and geometry only
// for Geometry, since the other argument may be stale or half filled.
StoredRowRead readStoredRow(const void* data, std::size_t size, bool isBlob, bool polygonFirst, bool collections,
                            Paths64& rings, BlobGeometry& geometry) {
    if (!isBlob) {
        countFallback(Fallback::CutRowNotBlob);
        return StoredRowRead::Text;
    }
    // A refusal here is not final: other kinds and polygons with fractions fail too, and the
    // general decoder below then sorts them out.
    if (polygonFirst && plainPolygonRings(data, size, rings)) return StoredRowRead::PlainPolygon;
    if (!decodeSpatialiteBlob(data, size, geometry)) {
        countFallback(Fallback::CutRowBlobRefused);
        return StoredRowRead::Text;
    }
    if (!plainIntegers(geometry)) {
        countFallback(Fallback::CutRowNotPlain);
        return StoredRowRead::Text;
    }
    if (!collections && geometry.kind == WktGeometryKind::GeometryCollection) {
        countFallback(Fallback::CutRowCollection);
        return StoredRowRead::Text;
    }
    return StoredRowRead::Geometry;
}

namespace {

// A point's or a line's whole blob appended to bytes.
void putPointBlob(std::vector<std::uint8_t>& bytes, const Point64& point, std::int32_t srid) {
    // A point's box has no extent: both corners are the point itself.
    Box box;
    box.add(point);
    putHeader(bytes, srid, box, 1);
    putDouble(bytes, static_cast<double>(point.x));
    putDouble(bytes, static_cast<double>(point.y));
    bytes.push_back(kEnd);
}

void putLineStringBlob(std::vector<std::uint8_t>& bytes, const Path64& path, std::int32_t srid) {
    Box box;
    for (const Point64& p : path) box.add(p);
    putHeader(bytes, srid, box, 2);
    putPath(bytes, path);
    bytes.push_back(kEnd);
}

}  // namespace

std::vector<std::uint8_t> pointBlob(const Point64& point, std::int32_t srid) {
    std::vector<std::uint8_t> bytes;
    // Header 39, class 4, one point 16, end mark 1: 60 bytes, without a count, since a point's
    // body is just its coordinates.
    bytes.reserve(kHeaderSize + 4 + 16 + 1);
    putPointBlob(bytes, point, srid);
    return bytes;
}

std::vector<std::uint8_t> lineStringBlob(const Path64& path, std::int32_t srid) {
    std::vector<std::uint8_t> bytes;
    // The 8 are the class code and the point count.
    bytes.reserve(kHeaderSize + 8 + 16 * path.size() + 1);
    putLineStringBlob(bytes, path, srid);
    return bytes;
}

// The checked form of lineStringBlob, writing into storage the caller keeps. Fewer than two
// points, or a coordinate beyond 2^53, gives false with bytes empty.
bool writeLineStringGeometryBlob(const Path64& path, std::int32_t srid, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    if (path.size() < 2) return false;
    for (const Point64& p : path) {
        if (!exact(p.x) || !exact(p.y)) return false;
    }
    putLineStringBlob(bytes, path, srid);
    return true;
}

// The checked form of pointBlob: false, with bytes empty, when a coordinate would not survive as a
// double.
bool writePointGeometryBlob(const Point64& point, std::int32_t srid, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    if (!exact(point.x) || !exact(point.y)) return false;
    putPointBlob(bytes, point, srid);
    return true;
}

std::vector<std::uint8_t> polygonBlob(const Paths64& rings, std::int32_t srid) {
    std::vector<std::uint8_t> bytes;
    writePolygon(std::span<const Path64>(rings), srid, bytes);
    return bytes;
}

void writePolygonBlob(const Paths64& rings, std::int32_t srid, std::vector<std::uint8_t>& bytes) {
    writePolygon(std::span<const Path64>(rings), srid, bytes);
}

// Views the single ring as a polygon of one ring, without copying its points.
void writePolygonBlob(const Path64& ring, std::int32_t srid, std::vector<std::uint8_t>& bytes) {
    writePolygon(std::span<const Path64>(&ring, 1), srid, bytes);
}

// The box covers the first ring of each polygon. Polygons without rings are still written, as
// members with a ring count of 0, so the member count always equals polygons.size().
std::vector<std::uint8_t> multiPolygonBlob(const std::vector<Paths64>& polygons, std::int32_t srid) {
    std::vector<std::uint8_t> bytes;
    Box box;
    for (const Paths64& rings : polygons) {
        if (!rings.empty()) {
            for (const Point64& p : rings.front()) box.add(p);
        }
    }
    putHeader(bytes, srid, box, 6);
    put32(bytes, static_cast<std::uint32_t>(polygons.size()));
    for (const Paths64& rings : polygons) {
        bytes.push_back(kEntity);
        put32(bytes, 3);
        putRings(bytes, rings);
    }
    bytes.push_back(kEnd);
    return bytes;
}

// Takes coordinates as doubles, so fractions reach the blob unrounded, which the integer builders
// cannot offer. The box is the first ring's, and an empty list gives a zero box and no rings.
std::vector<std::uint8_t> doublePolygonBlob(const std::vector<BlobPath>& rings, std::int32_t srid) {
    std::size_t points = 0;
    for (const BlobPath& ring : rings) points += ring.size();
    std::vector<std::uint8_t> bytes;
    // The 9 are the class code, the ring count and the end mark.
    bytes.reserve(kHeaderSize + 9 + 4 * rings.size() + 16 * points);
    Box box;
    if (!rings.empty()) {
        for (const BlobCoordinate& p : rings.front()) box.add(p.x, p.y);
    }
    putHeader(bytes, srid, box, 3);
    put32(bytes, static_cast<std::uint32_t>(rings.size()));
    for (const BlobPath& ring : rings) {
        put32(bytes, static_cast<std::uint32_t>(ring.size()));
        for (const BlobCoordinate& p : ring) {
            putDouble(bytes, p.x);
            putDouble(bytes, p.y);
        }
    }
    bytes.push_back(kEnd);
    return bytes;
}

bool coordinateThroughText(double x, double& value, bool& whole) {
    // Written as a negation so that NaN is refused along with large values and infinities.
    if (!(std::fabs(x) < kPlainLimit)) return false;
    // At most 14 digits before the point below 2^46, six after it.
    char text[48];
    sqlite3_snprintf(static_cast<int>(sizeof text), text, "%1.6f", x);
    char* end = text + std::strlen(text);
    char* point = std::strchr(text, '.');
    if (point == nullptr) return false;
    while (end > point + 1 && end[-1] == '0') --end;
    // If trimming the zeros reached the point, no decimals remain, and the point is cut off as
    // well: "100.000000" becomes "100".
    whole = end == point + 1;
    if (whole) end = point;
    *end = '\0';
    // A small negative value such as -0.0000001 rounds to "-0.000000" and trims to "-0". The
    // caller is told no instead of being handed a negative zero.
    if (std::strcmp(text, "-0") == 0) return false;
    char* read = nullptr;
    value = std::strtod(text, &read);
    // The number counts only if strtod used the text up to its end.
    return read == end;
}

// A polygon moved between the stored blob and WKB without SpatiaLite.

namespace {

// The class follows the header.
constexpr std::size_t kBlobClassAt = kHeaderSize;
// The code 3 as its four stored bytes, compared without decoding. A polygon with Z has the code
// 1003 and does not match.
constexpr unsigned char kPolygonClass[] = {3, 0, 0, 0};

// Copied out instead of read through a pointer, since counts and coordinates in a blob are not
// aligned: the ring count sits at offset 43. The caller must have checked that the bytes are
// there.
std::uint32_t countAt(const unsigned char* bytes, std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes + at, sizeof value);
    return value;
}

double coordinateAt(const unsigned char* bytes, std::size_t at) {
    double value = 0;
    std::memcpy(&value, bytes + at, sizeof value);
    return value;
}

// Walks a polygon body from its ring count at `at` to `end`: ring(r, first,
// count) for each ring, given the offset of its first point; false when a
// call does, when there is no ring, a ring has fewer than 4 points or runs
// past end, or the rings stop short of end.
template <typename Ring>
bool walkRings(const unsigned char* bytes, std::size_t at, std::size_t end, Ring ring) {
    // Relies on at <= end, which callers ensure by their minimum size; otherwise the unsigned
    // difference would wrap.
    if (end - at < 4) return false;
    const std::uint32_t rings = countAt(bytes, at);
    at += 4;
    if (rings == 0) return false;
    for (std::uint32_t r = 0; r < rings; ++r) {
        if (end - at < 4) return false;
        const std::uint32_t points = countAt(bytes, at);
        at += 4;
        // Dividing the remainder avoids a large product. With 79 bytes left, 79 / 16 = 4, so a
        // ring of 5 points, which needs 80, is refused.
        if (points < 4 || (end - at) / 16 < points) return false;
        if (!ring(r, at, points)) return false;
        at += std::size_t{16} * points;
    }
    return at == end;
}

}  // namespace

// Leaves wkb untouched on failure, because the whole body is walked before the first byte is
// written. Coordinates are not inspected, and neither is whether rings are closed.
bool storedPolygonAsWkb(const void* blob, std::size_t size, std::string& wkb) {
    const auto* bytes = static_cast<const unsigned char*>(blob);
    // The least size is header 39, class 4, ring count 4 and end mark 1, which is 48. The size is
    // tested first, so the class bytes can be compared.
    if (size < kBlobClassAt + 9 || !isFramedBlob(bytes, size) || std::memcmp(bytes + kBlobClassAt, kPolygonClass, 4) != 0) {
        return false;
    }
    const std::size_t end = size - 1;
    if (!walkRings(bytes, kBlobClassAt + 4, end, [](std::uint32_t, std::size_t, std::uint32_t) { return true; })) {
        return false;
    }
    // One order byte replaces the 39 header bytes and the end mark is dropped: a 132-byte blob
    // gives 93 bytes of WKB. Class, counts and points are copied as they stand.
    wkb.assign(1, '\x01');
    wkb.append(reinterpret_cast<const char*>(bytes + kBlobClassAt), end - kBlobClassAt);
    return true;
}

namespace {

// The bounds start inverted, so the first finite point normally sets both ends. They are compared
// by value, so a later -0.0 does not replace a 0.0 already held, which matters where the box is
// compared as bytes.
struct FirstRingBox {
    double minX = std::numeric_limits<double>::max();
    double minY = std::numeric_limits<double>::max();
    double maxX = -std::numeric_limits<double>::max();
    double maxY = -std::numeric_limits<double>::max();
};

// Walks a polygon body from its ring count at `at` to `end` as GeomFromWKB
// takes it: every ring closed, every coordinate finite. The box is the
// first ring's, taken as SpatiaLite takes it: each bound moved only by a
// value strictly beyond it, from the largest double inwards.
bool storableRings(const unsigned char* bytes, std::size_t at, std::size_t end, FirstRingBox& box) {
    const auto ring = [&](std::uint32_t r, std::size_t first, std::uint32_t points) {
        // Offset of the last point, not the end of the ring. In a 132-byte blob with one ring of 5
        // points the first point is at 51, the last at 51 + 64 = 115, and the ring ends at 131.
        const std::size_t last = first + std::size_t{16} * (points - 1);
        // Compared as bytes, so a ring that starts at 0.0 and ends at -0.0 counts as open.
        if (std::memcmp(bytes + first, bytes + last, 16) != 0) return false;  // not closed
        for (std::size_t p = first; p <= last; p += 16) {
            const double x = coordinateAt(bytes, p);
            const double y = coordinateAt(bytes, p + 8);
            if (!std::isfinite(x) || !std::isfinite(y)) return false;
            // Holes are still checked for finite coordinates but do not move the box.
            if (r != 0) continue;
            if (x < box.minX) box.minX = x;
            if (y < box.minY) box.minY = y;
            if (x > box.maxX) box.maxX = x;
            if (y > box.maxY) box.maxY = y;
        }
        return true;
    };
    return walkRings(bytes, at, end, ring);
}

}  // namespace

// The reverse of storedPolygonAsWkb, with the header built anew from the given SRID and the first
// ring. Big-endian WKB, other kinds and open rings give false, and blob is then left as it was.
bool wkbPolygonAsStoredBlob(const void* wkb, std::size_t size, std::int32_t srid, std::string& blob) {
    const auto* bytes = static_cast<const unsigned char*>(wkb);
    if (bytes == nullptr || size < 9 || bytes[0] != kLittleEndian || std::memcmp(bytes + 1, kPolygonClass, 4) != 0) return false;
    FirstRingBox box;
    if (!storableRings(bytes, 5, size, box)) return false;
    blob.clear();
    // The order byte of the WKB is dropped, 39 header bytes and one end mark are added: size - 1 +
    // 39 + 1 = size + 39.
    blob.reserve(size + 39);
    blob.push_back(static_cast<char>(kStart));
    blob.push_back(static_cast<char>(kLittleEndian));
    const auto put = [&](const void* value, std::size_t length) {
        blob.append(static_cast<const char*>(value), length);
    };
    put(&srid, sizeof srid);
    for (const double value : {box.minX, box.minY, box.maxX, box.maxY}) put(&value, sizeof value);
    blob.push_back(static_cast<char>(kMbrEnd));
    // From the type onwards the WKB and the blob agree byte for byte, so the rest goes over in one
    // piece.
    put(bytes + 1, size - 1);
    blob.push_back(static_cast<char>(kEnd));
    return true;
}

// Asks whether turning the blob into WKB and back through wkbPolygonAsStoredBlob with this SRID
// would give the same bytes. The body would be copied unchanged, so only the frame, the SRID at
// offset 2, the ring rules and the box at offset 6 need checking.
bool storedPolygonIsItsOwnStoredForm(const void* blob, std::size_t size, std::int32_t srid) {
    const auto* bytes = static_cast<const unsigned char*>(blob);
    if (size < kBlobClassAt + 9 || !isFramedBlob(bytes, size) || std::memcmp(bytes + kBlobClassAt, kPolygonClass, 4) != 0 ||
        std::memcmp(bytes + 2, &srid, sizeof srid) != 0) {
        return false;
    }
    FirstRingBox box;
    if (!storableRings(bytes, kBlobClassAt + 4, size - 1, box)) return false;
    const double bounds[] = {box.minX, box.minY, box.maxX, box.maxY};
    // A byte comparison is stricter than one by value: a stored bound of -0.0 against a computed
    // 0.0 gives false.
    return std::memcmp(bytes + 6, bounds, sizeof bounds) == 0;
}

// Text to stored blob in one step. False, with bytes empty, comes from text that does not parse as
// well as from geometry that geometryBlob refuses.
bool encodePolygonGeometryBlob(const std::string& text, std::int32_t srid, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    int typeCode = 0;
    std::vector<WktPolygon> polygons;
    if (!parseWktPolygons(text, typeCode, polygons)) return false;
    // The multi flag follows the keyword of the text, so a MULTIPOLYGON with a single member keeps
    // its own class.
    return geometryBlob(polygons.data(), polygons.size(), typeCode != kWktPolygonTypeCode, srid, bytes);
}

bool polygonGeometryBlob(const std::vector<ShapePoint>& ring, std::int32_t srid, std::vector<std::uint8_t>& bytes) {
    // geometryBlob expects a polygon as a range of rings, and this span of length one presents the
    // ring that way without a copy. The ring has to be closed already if the blob's ring should
    // be, as nothing is added.
    const std::span<const std::vector<ShapePoint>> polygon(&ring, 1);
    return geometryBlob(&polygon, 1, false, srid, bytes);
}

bool polygonGeometryBlob(const Paths64& rings, std::int32_t srid, std::vector<std::uint8_t>& bytes) {
    // All rings form one polygon, the first taken as the outer one. An empty set gives false.
    const std::span<const Path64> polygon(rings);
    return geometryBlob(&polygon, 1, false, srid, bytes);
}

bool polygonGeometryBlob(const Path64& ring, std::int32_t srid, std::vector<std::uint8_t>& bytes) {
    const std::span<const Path64> polygon(&ring, 1);
    return geometryBlob(&polygon, 1, false, srid, bytes);
}
