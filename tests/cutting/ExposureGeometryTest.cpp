// The exact integer kernel of the exposure normalizer: predicates at the edge
// of the safe range, the canonical ring form, the exposure-piece rule, the
// strict WKB reader and the WKT writer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "ExposureTestSupport.h"
#include "cutting/ExposureGeometry.h"

namespace {

using namespace exposuretest;

// The largest coordinate magnitude that normalizeRing and the WKB reader accept. Differences then
// reach 2^53 and their products 2^106, so a cross product needs the 128-bit type, where it fits
// with room to spare.
constexpr std::int64_t L = std::int64_t{1} << 52;

TEST(ExposurePredicates, OrientAndTouchAreExactWhere64BitProductsOverflow) {
    // Differences of 2^53 make products of 2^106: a 64-bit or double
    // evaluation loses the one-picometre offsets below.
    const ExposurePoint low{-L, -L};
    const ExposurePoint high{L, L};
    struct OrientCase {
        const char* name;
        ExposurePoint c;
        int expected;
    };
    // orient gives the sign of a cross product, not its size. For c = (L - 1, L) the two products
    // are 2^53 * 2^53 and 2^53 * (2^53 - 1); they differ by 2^53, so the sign is 1. Swapping the
    // first two points flips the sign, and a zero stays zero.
    const OrientCase orientCases[] = {
        {"one pm above the diagonal", {L - 1, L}, 1},
        {"one pm below the diagonal", {L, L - 1}, -1},
        {"on the diagonal", {0, 0}, 0},
        {"far end on the line", {L - 7, L - 7}, 0},
        {"one pm above near the origin", {-1, 0}, 1},
    };
    for (const auto& [name, c, expected] : orientCases) {
        EXPECT_EQ(orient(low, high, c), expected) << name;
        EXPECT_EQ(orient(high, low, c), -expected) << name << " reversed";
    }
    EXPECT_EQ(mulWide(L * 2, -L * 2), -(static_cast<__int128>(1) << 106));
    // The lowest 64-bit value squared is the largest product two such integers can have. 2^126
    // still fits a signed 128-bit integer.
    EXPECT_EQ(mulWide(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min()),
              static_cast<__int128>(1) << 126);

    struct TouchCase {
        const char* name;
        ExposurePoint r, s;
        bool expected;
    };
    // Touching includes shared end points, collinear overlap and a segment shrunk to one point,
    // such as the one at (L - 3, L - 3) on the diagonal. The parallel case overlaps the diagonal's
    // bounding box and still has to give false. The last segment ends at (1, 0), one below the
    // diagonal's point (1, 1).
    const TouchCase touchCases[] = {
        {"proper crossing", {-L, L}, {L, -L}, true},
        {"parallel one pm above", {-L, -L + 1}, {L - 1, L}, false},
        {"end point on the other", {L, L}, {L, -L}, true},
        {"interior point on the other", {0, 0}, {5, -3}, true},
        {"collinear overlap", {L - 7, L - 7}, {L + 0, L + 0}, true},
        {"collinear beyond the end", {L - 3, L - 3}, {L - 3, L - 3}, true},
        {"stops one pm short", {1, -L}, {1, 0}, false},
    };
    for (const auto& [name, r, s, expected] : touchCases) {
        EXPECT_EQ(segmentsTouch(low, high, r, s), expected) << name;
        EXPECT_EQ(segmentsTouch(r, s, low, high), expected) << name << " swapped";
    }
}

TEST(ExposurePredicates, NormalizeRingCanonicalFormAndRefusals) {
    struct Case {
        const char* name;
        ExposureRing ring;
        std::optional<ExposureRing> expected;  // nullopt: refused
    };
    // No three points of a parabola lie on one line, so no vertex drops out as collinear and the
    // number of points alone separates this ring from the accepted one with 257.
    ExposureRing tooMany;
    for (int i = 0; i < 258; ++i) tooMany.push_back({i, i * i});
    ExposureRing largest;  // 257 points on a parabola: convex and simple
    for (int i = 0; i < 257; ++i) largest.push_back({i, i * i});
    // A vertex is dropped when the outline goes straight on through it, as at (5,0) in the first
    // case. When the outline turns back on itself, as from (10,0) to (5,0) in the spike, the ring
    // is refused instead. Reversing a clockwise ring reverses the whole list, so the former last
    // point comes first. The coordinate limit is inclusive: 2^52 passes and 2^52 + 1 does not.
    const Case cases[] = {
        {"collinear vertex and closing point removed",
         {{0, 0}, {5, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}},
         ExposureRing{{0, 0}, {10, 0}, {10, 10}, {0, 10}}},
        {"repeated vertices dropped", {{0, 0}, {0, 0}, {10, 0}, {10, 10}, {10, 10}}, ExposureRing{{0, 0}, {10, 0}, {10, 10}}},
        {"clockwise reversed", {{0, 0}, {0, 10}, {10, 10}, {10, 0}}, ExposureRing{{10, 0}, {10, 10}, {0, 10}, {0, 0}}},
        {"reverse spike", {{0, 0}, {10, 0}, {5, 0}, {5, 5}}, std::nullopt},
        {"hour-glass", {{0, 0}, {10, 10}, {10, 0}, {0, 10}}, std::nullopt},
        {"vertex touching an edge", {{0, 0}, {10, 0}, {10, 10}, {5, 0}, {0, 10}}, std::nullopt},
        {"all collinear", {{0, 0}, {5, 5}, {10, 10}}, std::nullopt},
        {"two points", {{0, 0}, {5, 5}}, std::nullopt},
        {"258 points", tooMany, std::nullopt},
        {"coordinate 2^52 + 1", {{0, 0}, {L + 1, 0}, {0, 10}}, std::nullopt},
        {"coordinate -2^52 - 1", {{0, 0}, {10, 0}, {0, -L - 1}}, std::nullopt},
        {"coordinates of exactly 2^52", {{-L, -L}, {L, -L}, {L, L}}, ExposureRing{{-L, -L}, {L, -L}, {L, L}}},
    };
    for (const auto& [name, ring, expected] : cases) {
        ExposureRing work = ring;
        const bool ok = normalizeRing(work);
        EXPECT_EQ(ok, expected.has_value()) << name;
        if (ok && expected) {
            EXPECT_EQ(work, *expected) << name << ": " << ringText(work);
        }
    }
    ExposureRing work = largest;
    EXPECT_TRUE(normalizeRing(work)) << "257 points are allowed";
    EXPECT_EQ(work.size(), 257U);
}

TEST(ExposurePredicates, ExposurePieceRule) {
    struct Case {
        const char* name;
        ExposureRing ring;
        std::int64_t span;
        bool expected;
    };
    // A triangle needs one axis-parallel edge, a quadrilateral a pair of parallel axis sides. A
    // horizontal pair may be equal in length; a vertical pair on its own must not be, which is why
    // the rectangle passes and the parallelogram with vertical sides fails. The span limit is
    // inclusive: a height of 5 passes at span 5 and fails at span 6. The ring is judged as given,
    // so a clockwise order or a collinear vertex is refused and not repaired.
    const Case cases[] = {
        {"triangle with a horizontal edge", {{0, 0}, {10, 0}, {3, 7}}, 0, true},
        {"triangle with a vertical edge", {{0, 0}, {7, 3}, {0, 10}}, 0, true},
        {"triangle without an axis edge", {{0, 0}, {10, 3}, {4, 9}}, 0, false},
        {"rectangle", {{0, 0}, {10, 0}, {10, 5}, {0, 5}}, 0, true},
        {"rectangle at span 5", {{0, 0}, {10, 0}, {10, 5}, {0, 5}}, 5, true},
        {"rectangle at span 11", {{0, 0}, {10, 0}, {10, 5}, {0, 5}}, 11, false},
        {"rectangle at span 6", {{0, 0}, {10, 0}, {10, 5}, {0, 5}}, 6, false},
        {"parallelogram with equal vertical sides", {{0, 0}, {10, 5}, {10, 15}, {0, 10}}, 0, false},
        {"parallelogram with horizontal sides", {{0, 0}, {10, 0}, {15, 5}, {5, 5}}, 0, true},
        {"trapezoid with unequal vertical sides", {{0, 0}, {10, 2}, {10, 8}, {0, 10}}, 0, true},
        {"clockwise rectangle", {{0, 0}, {0, 5}, {10, 5}, {10, 0}}, 0, false},
        {"collinear vertex", {{0, 0}, {5, 0}, {10, 0}, {10, 5}}, 0, false},
        {"pentagon", {{0, 0}, {10, 0}, {12, 5}, {5, 9}, {-2, 5}}, 0, false},
        {"one horizontal side only", {{0, 0}, {10, 0}, {8, 5}, {1, 6}}, 0, false},
    };
    for (const auto& [name, ring, span, expected] : cases) {
        EXPECT_EQ(isExposurePiece(ring, span), expected) << name;
    }
}

// What the strict reader says about one blob; "" when it reads a ring.
std::string readerMessage(const std::string* blob, ExposureRing* ring = nullptr) {
    // A null pointer stands for a NULL column. Only std::runtime_error becomes a message; another
    // exception type escapes and fails the test. On a refusal the caller's ring keeps its old
    // content.
    BlobColumn column;
    try {
        const ExposureRing read = column.read(blob);
        if (ring != nullptr) *ring = read;
        return "";
    } catch (const std::runtime_error& error) {
        return error.what();
    }
}

TEST(ExposureWkbReader, MessagesOfEveryRefusal) {
    const Points triangle{{0, 0}, {10, 0}, {0, 10}, {0, 0}};
    const Points square{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}};
    Points tooMany;
    for (int i = 0; i < 257; ++i) tooMany.push_back({static_cast<double>(i), static_cast<double>(i * i)});
    tooMany.push_back(tooMany.front());
    const double big = static_cast<double>(L);
    // Only the x of the second point varies and the ring stays closed, so a refusal comes from
    // that one number.
    const auto withX = [&](double x) { return polygonWkb({{0, 0}, {x, 0}, {0, 10}, {0, 0}}); };

    // The 13 bytes cut off are the byte order mark and three 32-bit numbers: type, ring count and
    // point count. The new header declares five points, 80 bytes, while the four points behind it
    // fill only 64.
    const std::string declaredTooMany = WkbWriter().order().u32(3).u32(1).u32(5).bytes() +
                                        polygonWkb(triangle).substr(13);  // four points' worth of bytes
    // Leaves 61 bytes where four points need 64. The declared count is held against the bytes that
    // remain, so the refusal names the point count and not an incomplete blob.
    const std::string truncatedPoint = polygonWkb(triangle).substr(0, polygonWkb(triangle).size() - 3);
    struct Case {
        const char* name;
        std::optional<std::string> blob;  // nullopt: NULL column
        const char* message;
    };
    // Each blob breaks one rule, and the message shows which check stopped it. Two points and a
    // closing one fail on the count before their shape matters. A value such as 2^52 + 2 is a
    // whole number that a double holds exactly, yet it gets the same message as a fraction because
    // it is out of range.
    const Case cases[] = {
        {"NULL column", std::nullopt, kWkbIncomplete},
        {"empty blob", std::string(), kWkbIncomplete},
        {"type cut short", std::string("\x01\x03\x00", 3), kWkbIncomplete},
        {"point cut short", truncatedPoint, kWkbPointCountOutOfRange},
        {"byte order 2", std::string("\x02") + polygonWkb(triangle).substr(1), kWkbByteOrderInvalid},
        {"three points in total", polygonWkb({{0, 0}, {10, 0}, {0, 0}}), kWkbPointCountOutOfRange},
        {"258 points", polygonWkb(tooMany), kWkbPointCountOutOfRange},
        {"more points declared than bytes left", declaredTooMany, kWkbPointCountOutOfRange},
        {"multipolygon of two",
         WkbWriter().order().u32(6).u32(2).polygon({triangle}).polygon({square}).bytes(), kWkbSeveralPolygons},
        {"multipolygon of none", WkbWriter().order().u32(6).u32(0).bytes(), kWkbSeveralPolygons},
        {"multipolygon inside a multipolygon",
         WkbWriter().order().u32(6).u32(1).order().u32(6).u32(1).polygon({triangle}).bytes(), kWkbNotSinglePolygon},
        {"polygon with a hole",
         WkbWriter().polygon({square, {{2, 2}, {4, 2}, {4, 4}, {2, 2}}}).bytes(), kWkbNotSinglePolygon},
        {"polygon without a ring", WkbWriter().order().u32(3).u32(0).bytes(), kWkbNotSinglePolygon},
        {"polygon Z", WkbWriter().order().u32(1003).u32(1).ring(triangle).bytes(), kWkbNotSinglePolygon},
        {"line string", WkbWriter().order().u32(2).u32(2).f64(0).f64(0).f64(1).f64(1).bytes(), kWkbNotSinglePolygon},
        {"half a picometre", withX(0.5), kWkbNotExactInteger},
        {"2^52 + 2", withX(big + 2), kWkbNotExactInteger},
        {"-2^52 - 2", withX(-big - 2), kWkbNotExactInteger},
        {"infinity", withX(std::numeric_limits<double>::infinity()), kWkbNotExactInteger},
        {"NaN", withX(std::numeric_limits<double>::quiet_NaN()), kWkbNotExactInteger},
        {"not closed", polygonWkb({{0, 0}, {10, 0}, {10, 10}, {0, 10}}), kWkbNotClosed},
        {"hour-glass", polygonWkb({{0, 0}, {10, 10}, {10, 0}, {0, 10}, {0, 0}}), kWkbDegenerate},
        {"reverse spike", polygonWkb({{0, 0}, {10, 0}, {5, 0}, {5, 5}, {0, 0}}), kWkbDegenerate},
        {"collinear points", polygonWkb({{0, 0}, {5, 5}, {10, 10}, {0, 0}}), kWkbDegenerate},
        {"one extra byte", polygonWkb(triangle) + std::string(1, '\0'), kWkbTrailingBytes},
    };
    for (const auto& [name, blob, message] : cases) {
        EXPECT_EQ(readerMessage(blob ? &*blob : nullptr), message) << name;
    }
}

TEST(ExposureWkbReader, AcceptedRingsComeBackCounterClockwiseAsStored) {
    const double big = static_cast<double>(L);
    struct Case {
        const char* name;
        std::string blob;
        ExposureRing expected;
    };
    // Unlike normalizeRing, the reader keeps repeated and collinear vertices. It takes off the
    // closing point and turns clockwise rings round: (0,0), (0,10), (10,0) comes back as (10,0),
    // (0,10), (0,0). A polygon inside a multipolygon has its own byte order mark, which may differ
    // from the outer one.
    const Case cases[] = {
        {"closed triangle", polygonWkb({{0, 0}, {10, 0}, {0, 10}, {0, 0}}), {{0, 0}, {10, 0}, {0, 10}}},
        {"big-endian triangle", polygonWkb({{0, 0}, {10, 0}, {0, 10}, {0, 0}}, false), {{0, 0}, {10, 0}, {0, 10}}},
        {"clockwise reversed", polygonWkb({{0, 0}, {0, 10}, {10, 0}, {0, 0}}), {{10, 0}, {0, 10}, {0, 0}}},
        {"repeated and collinear vertices kept",
         polygonWkb({{0, 0}, {5, 0}, {5, 0}, {10, 0}, {10, 10}, {0, 0}}),
         {{0, 0}, {5, 0}, {5, 0}, {10, 0}, {10, 10}}},
        {"multipolygon of one",
         WkbWriter().order().u32(6).u32(1).polygon({{{0, 0}, {10, 0}, {0, 10}, {0, 0}}}).bytes(),
         {{0, 0}, {10, 0}, {0, 10}}},
        {"multipolygon of one with a big-endian member",
         WkbWriter().order().u32(6).u32(1).bytes() + polygonWkb({{0, 0}, {10, 0}, {0, 10}, {0, 0}}, false),
         {{0, 0}, {10, 0}, {0, 10}}},
        {"coordinates of 2^52", polygonWkb({{-big, -big}, {big, -big}, {big, big}, {-big, -big}}),
         {{-L, -L}, {L, -L}, {L, L}}},
    };
    for (const auto& [name, blob, expected] : cases) {
        ExposureRing ring;
        EXPECT_EQ(readerMessage(&blob, &ring), "") << name;
        EXPECT_EQ(ring, expected) << name << ": " << ringText(ring);
    }

    // The uint32 reader alone, in both byte orders, and cut short.
    const unsigned char bytes[] = {0x01, 0x02, 0x03, 0x04};
    WkbCursor little{bytes, 4};
    EXPECT_EQ(readWkbUInt32(little, true), 0x04030201U);
    EXPECT_EQ(little.remaining, 0U);
    WkbCursor big4{bytes, 4};
    EXPECT_EQ(readWkbUInt32(big4, false), 0x01020304U);
    // One byte short of a number: the cursor's length has to be checked before the bytes are read.
    WkbCursor shortCursor{bytes, 3};
    EXPECT_THROW(readWkbUInt32(shortCursor, true), std::runtime_error);
}

// One buffer read into row after row, as the normalizer's scan does: the
// quadrilaterals and triangles the turn test settles alone come back in the
// same order as the full check gives, and nothing of a longer or refused ring
// is left behind.
TEST(ExposureWkbReader, ReusedRingBufferGivesWhatAFreshReadGives) {
    struct Case {
        const char* name;
        std::string blob;
        std::optional<ExposureRing> expected;  // nullopt: refused as degenerate
    };
    // The turns at the corners tell four-point rings apart. A convex one turns the same way four
    // times, a concave one has a single opposite turn, as at (3,3), and the bow tie has two of
    // each. The ring with (5,0) has a zero turn there and is still accepted with that vertex kept.
    const Case cases[] = {
        {"pentagon", polygonWkb({{0, 0}, {10, 0}, {12, 5}, {5, 9}, {0, 5}, {0, 0}}),
         ExposureRing{{0, 0}, {10, 0}, {12, 5}, {5, 9}, {0, 5}}},
        {"clockwise rectangle", polygonWkb({{0, 0}, {0, 5}, {10, 5}, {10, 0}, {0, 0}}),
         ExposureRing{{10, 0}, {10, 5}, {0, 5}, {0, 0}}},
        {"bow tie", polygonWkb({{0, 0}, {10, 10}, {10, 0}, {0, 10}, {0, 0}}), std::nullopt},
        {"counter-clockwise trapezoid", polygonWkb({{0, 0}, {10, 0}, {7, 4}, {2, 4}, {0, 0}}),
         ExposureRing{{0, 0}, {10, 0}, {7, 4}, {2, 4}}},
        {"concave quadrilateral", polygonWkb({{0, 0}, {10, 0}, {3, 3}, {0, 10}, {0, 0}}),
         ExposureRing{{0, 0}, {10, 0}, {3, 3}, {0, 10}}},
        {"clockwise concave quadrilateral", polygonWkb({{0, 0}, {0, 10}, {3, 3}, {10, 0}, {0, 0}}),
         ExposureRing{{10, 0}, {3, 3}, {0, 10}, {0, 0}}},
        {"quadrilateral with a collinear vertex", polygonWkb({{0, 0}, {5, 0}, {10, 0}, {0, 10}, {0, 0}}),
         ExposureRing{{0, 0}, {5, 0}, {10, 0}, {0, 10}}},
        {"clockwise triangle", polygonWkb({{0, 0}, {0, 10}, {10, 0}, {0, 0}}), ExposureRing{{10, 0}, {0, 10}, {0, 0}}},
    };
    // Declared outside the loop so that its content carries over. The pentagon comes first, so the
    // four-point ring after it has to shrink the buffer, and the row after the bow tie starts from
    // whatever the refusal left behind.
    ExposureRing reused;
    for (const auto& [name, blob, expected] : cases) {
        ExposureRing fresh;
        EXPECT_EQ(readerMessage(&blob, &fresh), expected ? "" : kWkbDegenerate) << name;
        WkbCursor cursor{reinterpret_cast<const unsigned char*>(blob.data()), blob.size()};
        if (!expected) {
            EXPECT_THROW(readExposureRingInto(cursor, false, reused), std::runtime_error) << name;
            continue;
        }
        readExposureRingInto(cursor, false, reused);
        EXPECT_EQ(cursor.remaining, 0U) << name;
        EXPECT_EQ(reused, *expected) << name << ": " << ringText(reused);
        EXPECT_EQ(fresh, *expected) << name << ": " << ringText(fresh);
    }
}

TEST(ExposureWkt, PolygonTextRepeatsTheFirstPoint) {
    EXPECT_EQ(ringToPolygonWkt({{0, 0}, {10, 0}, {0, 10}}), "POLYGON((0 0,10 0,0 10,0 0))");
    // Four points become five in the text. 2^52 has 16 digits and has to appear in full, since a
    // rounded or exponent form would move the vertex.
    EXPECT_EQ(ringToPolygonWkt({{-L, 3}, {L, -4}, {7, L}, {-1, -2}}),
              "POLYGON((-4503599627370496 3,4503599627370496 -4,7 4503599627370496,-1 -2,-4503599627370496 3))");
}

}  // namespace
