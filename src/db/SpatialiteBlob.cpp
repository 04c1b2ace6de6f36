/*
 * Translates SpatiaLite geometry blobs into coordinates in memory and back. Decoding checks the
 * frame marks, then moves a bounds-checked cursor through the bytes in the order the fields are
 * stored, testing each count against the bytes left before a vector is sized by it. Decoded
 * doubles become integer paths in a second step, which relies on plainIntegers having accepted
 * them; plainPolygonRings does both steps in one pass for a single polygon. The writers gather the
 * bounding box first, because it is stored ahead of the points, then append header, body and end
 * mark.
 */
#include "db/SpatialiteBlob.h"

#include "db/BlobBytes.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

static_assert(std::endian::native == std::endian::little, "blobs are read and written in host order");

constexpr std::uint8_t kStart = 0x00;
constexpr std::uint8_t kLittleEndian = 0x01;
constexpr std::uint8_t kMbrEnd = 0x7C;
constexpr std::uint8_t kEntity = 0x69;
constexpr std::uint8_t kEnd = 0xFE;
constexpr std::size_t kHeaderSize = 39;  // start, order, SRID, box, MBR end
// Integers below this are well under 2^53, so a double holds them exactly and the cast to int64
// cannot overflow.
constexpr double kPlainLimit = 70368744177664.0;  // 2^46

// A cursor over bytes it does not own, which must outlive it. at_ never passes size_, so size_ -
// at_ cannot wrap. A read that does not fit returns false and leaves the cursor where it was.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool byte(std::uint8_t& value) {
        if (at_ >= size_) return false;
        value = data_[at_++];
        return true;
    }
    bool int32(std::uint32_t& value) { return copy(&value, sizeof value); }
    bool coordinate(BlobCoordinate& point) { return copy(&point.x, sizeof point.x) && copy(&point.y, sizeof point.y); }
    // A count of items of itemSize bytes each that must still fit the blob.
    bool count(std::uint32_t& value, std::size_t itemSize) {
        // The product is taken in 64 bits: a count of 0x10000000 with 16-byte items would wrap to
        // 0 in 32 bits and pass. This check keeps a damaged count from causing a huge resize.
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
};

bool readPath(Reader& reader, BlobPath& path) {
    std::uint32_t points = 0;
    // Each point takes 16 bytes, two doubles.
    if (!reader.count(points, 16)) return false;
    path.resize(points);
    for (BlobCoordinate& point : path) {
        if (!reader.coordinate(point)) return false;
    }
    return true;
}

// Reads the body after the type code. Types other than 1 to 3 fail, which also keeps a collection
// from nesting inside another.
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
            // A ring takes at least the 4 bytes of its own point count, so this bounds the ring
            // vector before the rings are read.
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

struct Box {
    double minX = 0, minY = 0, maxX = 0, maxY = 0;
    // Tells the initial zeros from a real point at the origin. Without it a box around (5,5) would
    // stretch to (0,0). A box given no points is written as four zeros.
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

// Appends 43 bytes: the 39 of the header and the 4 of the type code.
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

std::size_t pointCount(const Paths64& paths) {
    std::size_t n = 0;
    for (const Path64& path : paths) n += path.size();
    return n;
}

// The start, byte order, box end and end marks every stored geometry has.
bool isFramedBlob(const std::uint8_t* bytes, std::size_t size) {
    // 44 bytes is the least: 39 of header, 4 of type code and the end mark. The size is tested
    // before the marks, so no index falls outside the blob.
    return bytes != nullptr && size >= kHeaderSize + 5 && bytes[0] == kStart && bytes[1] == kLittleEndian &&
           bytes[kHeaderSize - 1] == kMbrEnd && bytes[size - 1] == kEnd;
}

}  // namespace

// On false, out may hold the parts read so far and must not be used.
bool decodeSpatialiteBlob(const void* data, std::size_t size, BlobGeometry& out) {
    out = BlobGeometry{};
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (!isFramedBlob(bytes, size)) return false;
    // The end mark is left out of the reader's range, so remaining() == 0 means the body stops
    // exactly at it. For a 60-byte point the range is 59: 39 of header, 4 of type and 16 of
    // coordinates.
    Reader reader(bytes, size - 1);
    std::uint32_t srid = 0;
    std::uint32_t type = 0;
    // Skips the two leading marks, reads the SRID, then skips the box (32 bytes) and its end mark.
    // The stored box is not compared with the points.
    if (!reader.skip(2) || !reader.int32(srid) || !reader.skip(33) || !reader.int32(type)) return false;
    out.srid = static_cast<std::int32_t>(srid);
    if (type >= 1 && type <= 3) {
        out.parts.resize(1);
        if (!readElementary(reader, type, out.parts[0])) return false;
        out.kind = out.parts[0].kind;
        return reader.remaining() == 0;
    }
    if (type < 4 || type > 7) return false;
    // Relies on the enumerators from value 3 to 6 standing in the order of type codes 4 to 7.
    out.kind = static_cast<WktGeometryKind>(type - 1);
    std::uint32_t members = 0;
    // A member takes at least 5 bytes, its marker and its type code.
    if (!reader.count(members, 5)) return false;
    out.parts.resize(members);
    for (BlobPart& part : out.parts) {
        std::uint8_t marker = 0;
        std::uint32_t memberType = 0;
        if (!reader.byte(marker) || marker != kEntity || !reader.int32(memberType)) return false;
        // A multi form holds its own elementary kind only.
        if (type != 7 && memberType != type - 3) return false;
        if (!readElementary(reader, memberType, part)) return false;
    }
    return reader.remaining() == 0;
}

// Must hold before integerPaths or polygonRings is called, since their casts drop fractions and
// are undefined for values outside int64.
bool plainIntegers(const BlobGeometry& geometry) {
    for (const BlobPart& part : geometry.parts) {
        for (const BlobPath& path : part.paths) {
            for (const BlobCoordinate& p : path) {
                // The comparison is negated so that NaN, for which it is false, is refused along
                // with infinities and large values.
                if (!(std::fabs(p.x) < kPlainLimit && std::fabs(p.y) < kPlainLimit) || p.x != std::trunc(p.x) ||
                    p.y != std::trunc(p.y)) {
                    return false;
                }
            }
        }
    }
    return true;
}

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

// One ring under 4 points empties the whole result, which then looks like a polygon without rings.
// An open ring gets its first point again at the end: 4 distinct points become 5.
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

// Gives what decodeSpatialiteBlob, plainIntegers and polygonRings give together for a polygon,
// without the doubles in between. True with no rings means a well-formed polygon that has a ring
// under 4 points, or none at all; on false the rings must not be used.
bool plainPolygonRings(const void* data, std::size_t size, Paths64& rings) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (!isFramedBlob(bytes, size)) return false;
    Reader reader(bytes, size - 1);
    std::uint32_t type = 0;
    std::uint32_t count = 0;
    if (!reader.skip(kHeaderSize) || !reader.int32(type) || type != 3 || !reader.count(count, 4)) return false;
    rings.resize(count);
    bool shortRing = false;
    for (Path64& ring : rings) {
        std::uint32_t points = 0;
        if (!reader.count(points, 16)) return false;
        // Only noted here: the rest is still read, so that a damaged blob or a fraction further on
        // returns false rather than an empty polygon.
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
    if (shortRing) {
        rings.clear();
        return true;
    }
    for (Path64& ring : rings) {
        if (!(ring.back() == ring.front())) ring.push_back(ring.front());
    }
    return true;
}

std::vector<std::uint8_t> pointBlob(const Point64& point, std::int32_t srid) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(kHeaderSize + 4 + 16 + 1);
    Box box;
    box.add(point);
    putHeader(bytes, srid, box, 1);
    putDouble(bytes, static_cast<double>(point.x));
    putDouble(bytes, static_cast<double>(point.y));
    bytes.push_back(kEnd);
    return bytes;
}

std::vector<std::uint8_t> lineStringBlob(const Path64& path, std::int32_t srid) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(kHeaderSize + 8 + 16 * path.size() + 1);
    Box box;
    for (const Point64& p : path) box.add(p);
    putHeader(bytes, srid, box, 2);
    putPath(bytes, path);
    bytes.push_back(kEnd);
    return bytes;
}

std::vector<std::uint8_t> polygonBlob(const Paths64& rings, std::int32_t srid) {
    std::vector<std::uint8_t> bytes;
    // The 9 bytes are type code, ring count and end mark. One ring of 5 points takes 39 + 9 + 4 +
    // 80 = 132 bytes.
    bytes.reserve(kHeaderSize + 9 + 4 * rings.size() + 16 * pointCount(rings));
    Box box;
    if (!rings.empty()) {
        // The box covers the first ring alone, so holes must lie inside it.
        for (const Point64& p : rings.front()) box.add(p);
    }
    putHeader(bytes, srid, box, 3);
    putRings(bytes, rings);
    bytes.push_back(kEnd);
    return bytes;
}

std::vector<std::uint8_t> multiPolygonBlob(const std::vector<Paths64>& polygons, std::int32_t srid) {
    std::vector<std::uint8_t> bytes;
    Box box;
    for (const Paths64& rings : polygons) {
        if (!rings.empty()) {
            for (const Point64& p : rings.front()) box.add(p);
        }
    }
    putHeader(bytes, srid, box, 6);
    // Counts polygons without rings too, as the loop below writes a member for each of them.
    put32(bytes, static_cast<std::uint32_t>(polygons.size()));
    for (const Paths64& rings : polygons) {
        bytes.push_back(kEntity);
        put32(bytes, 3);
        putRings(bytes, rings);
    }
    bytes.push_back(kEnd);
    return bytes;
}

// Same layout as polygonBlob, but the coordinates keep their fractions.
std::vector<std::uint8_t> doublePolygonBlob(const std::vector<BlobPath>& rings, std::int32_t srid) {
    std::size_t points = 0;
    for (const BlobPath& ring : rings) points += ring.size();
    std::vector<std::uint8_t> bytes;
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

// Gives the value x has after being written with six decimals and read back; whole tells that no
// decimals were left. 12.34 is written 12.340000 and trimmed to 12.34; 5.0000001 becomes 5 and
// whole. Use the outputs only on true, as they may be set before a refusal.
bool coordinateThroughText(double x, double& value, bool& whole) {
    if (!(std::fabs(x) < kPlainLimit)) return false;
    // At most 14 digits before the point below 2^46, six after it.
    char text[48];
    sqlite3_snprintf(static_cast<int>(sizeof text), text, "%1.6f", x);
    char* end = text + std::strlen(text);
    char* point = std::strchr(text, '.');
    if (point == nullptr) return false;
    while (end > point + 1 && end[-1] == '0') --end;
    whole = end == point + 1;
    if (whole) end = point;
    *end = '\0';
    // A tiny negative such as -0.0000001 can round to this text, a zero with a sign, and is
    // refused.
    if (std::strcmp(text, "-0") == 0) return false;
    char* read = nullptr;
    value = std::strtod(text, &read);
    // strtod follows the process locale while the text has a period, so a locale with a decimal
    // comma stops it early; that is refused rather than returned cut short.
    return read == end;
}
