#include "cutting/StoredPolygonBytes.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

static_assert(std::endian::native == std::endian::little, "counts and coordinates are copied in host order");

namespace {

// start, byte order, SRID, box, box end; the class follows.
constexpr std::size_t kBlobClassAt = 39;
constexpr unsigned char kPolygonClass[] = {3, 0, 0, 0};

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
    if (end - at < 4) return false;
    const std::uint32_t rings = countAt(bytes, at);
    at += 4;
    if (rings == 0) return false;
    for (std::uint32_t r = 0; r < rings; ++r) {
        if (end - at < 4) return false;
        const std::uint32_t points = countAt(bytes, at);
        at += 4;
        if (points < 4 || (end - at) / 16 < points) return false;
        if (!ring(r, at, points)) return false;
        at += std::size_t{16} * points;
    }
    return at == end;
}

}  // namespace

bool storedPolygonAsWkb(const void* blob, std::size_t size, std::string& wkb) {
    const auto* bytes = static_cast<const unsigned char*>(blob);
    if (bytes == nullptr || size < kBlobClassAt + 9 || bytes[0] != 0x00 || bytes[1] != 0x01 || bytes[38] != 0x7C ||
        bytes[size - 1] != 0xFE || std::memcmp(bytes + kBlobClassAt, kPolygonClass, 4) != 0) {
        return false;
    }
    const std::size_t end = size - 1;
    if (!walkRings(bytes, kBlobClassAt + 4, end, [](std::uint32_t, std::size_t, std::uint32_t) { return true; })) {
        return false;
    }
    wkb.assign(1, '\x01');
    wkb.append(reinterpret_cast<const char*>(bytes + kBlobClassAt), end - kBlobClassAt);
    return true;
}

namespace {

struct Box {
    double minX = std::numeric_limits<double>::max();
    double minY = std::numeric_limits<double>::max();
    double maxX = -std::numeric_limits<double>::max();
    double maxY = -std::numeric_limits<double>::max();
};

// Walks a polygon body from its ring count at `at` to `end` as GeomFromWKB
// takes it: every ring closed, every coordinate finite. The box is the
// first ring's, taken as SpatiaLite takes it: each bound moved only by a
// value strictly beyond it, from the largest double inwards.
bool storableRings(const unsigned char* bytes, std::size_t at, std::size_t end, Box& box) {
    const auto ring = [&](std::uint32_t r, std::size_t first, std::uint32_t points) {
        const std::size_t last = first + std::size_t{16} * (points - 1);
        if (std::memcmp(bytes + first, bytes + last, 16) != 0) return false;  // not closed
        for (std::size_t p = first; p <= last; p += 16) {
            const double x = coordinateAt(bytes, p);
            const double y = coordinateAt(bytes, p + 8);
            if (!std::isfinite(x) || !std::isfinite(y)) return false;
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

bool wkbPolygonAsStoredBlob(const void* wkb, std::size_t size, std::int32_t srid, std::string& blob) {
    const auto* bytes = static_cast<const unsigned char*>(wkb);
    if (bytes == nullptr || size < 9 || bytes[0] != 0x01 || std::memcmp(bytes + 1, kPolygonClass, 4) != 0) return false;
    Box box;
    if (!storableRings(bytes, 5, size, box)) return false;
    blob.clear();
    blob.reserve(size + 39);
    blob.push_back('\x00');
    blob.push_back('\x01');
    const auto put = [&](const void* value, std::size_t length) {
        blob.append(static_cast<const char*>(value), length);
    };
    put(&srid, sizeof srid);
    for (const double value : {box.minX, box.minY, box.maxX, box.maxY}) put(&value, sizeof value);
    blob.push_back('\x7C');
    put(bytes + 1, size - 1);
    blob.push_back('\xFE');
    return true;
}

bool storedPolygonIsItsOwnStoredForm(const void* blob, std::size_t size, std::int32_t srid) {
    const auto* bytes = static_cast<const unsigned char*>(blob);
    if (bytes == nullptr || size < kBlobClassAt + 9 || bytes[0] != 0x00 || bytes[1] != 0x01 || bytes[38] != 0x7C ||
        bytes[size - 1] != 0xFE || std::memcmp(bytes + kBlobClassAt, kPolygonClass, 4) != 0 ||
        std::memcmp(bytes + 2, &srid, sizeof srid) != 0) {
        return false;
    }
    Box box;
    if (!storableRings(bytes, kBlobClassAt + 4, size - 1, box)) return false;
    const double bounds[] = {box.minX, box.minY, box.maxX, box.maxY};
    return std::memcmp(bytes + 6, bounds, sizeof bounds) == 0;
}
