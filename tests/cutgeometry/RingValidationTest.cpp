/*
 * Pins down how rings of 64-bit points are judged: their status codes, their direction, which
 * segments meet, and which holes fit an outline. Most tests walk a table of worked cases; one
 * instead compares validateRing on thousands of random rings with a plain search over pairs of
 * edges. That search relies on segmentsIntersectClosed, so the tables for that function also
 * support the random test. Part carries an outline and its holes into isValidPolygonWithHoles, and
 * several cases sit at the coordinate limit or the ends of the 64-bit range, where rounding or
 * overflow would change the answer.
 */
#include "cutgeometry/RingValidation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "shapes/ShapePoint.h"

namespace {

using Ring = std::vector<ShapePoint>;

// The limit itself is still allowed: the table below expects a ring at plus and minus kLimit to be
// Valid, and one step further to be OutOfRange.
constexpr std::int64_t kLimit = kRingCoordinateLimit;

// Runs counterclockwise from the lower left for lo < hi and repeats its first point, so it has
// five points and counts as closed.
Ring square(std::int64_t lo, std::int64_t hi) { return {{lo, lo}, {hi, lo}, {hi, hi}, {lo, hi}, {lo, lo}}; }

// A display part as the canvas host hands it over.
struct Part {
    // The defaults of kind and closed are the accepted ones, so a test sets only what it wants
    // refused; kind 2 is refused as an open path.
    std::int32_t kind = 3;
    bool closed = true;
    Ring outline;
    // Holes may be given open or closed and in either direction.
    std::vector<Ring> holes;
};

TEST(RingValidation, ValidateRingCodes) {
    struct Case {
        std::string name;
        Ring ring;
        RingCheck expected;
    };
    // The rows also fix which code wins when several would fit. The three-point ring has no area
    // but is reported as too short, and the ring of two distinct points overlaps itself but is
    // Degenerate. Degenerate means that all points lie on one line, not that the signed area is
    // zero: the bow-tie's two halves cancel to 0, and it is still SelfIntersecting. In the
    // collinear overlap, edge (10,10)-(10,5) folds back on its neighbour, and the edge after it,
    // starting at (10,5), touches the one before it.
    const std::vector<Case> cases = {
        {"closed square", square(0, 10), RingCheck::Valid},
        {"open square", {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, RingCheck::OpenOrTooShort},
        {"three points", {{0, 0}, {10, 0}, {0, 0}}, RingCheck::OpenOrTooShort},
        {"coordinate 2^61", {{0, 0}, {kLimit + 1, 0}, {0, 10}, {0, 0}}, RingCheck::OutOfRange},
        {"coordinate -2^61 on the closing point", {{-kLimit - 1, 0}, {10, 0}, {0, 10}, {-kLimit - 1, 0}},
         RingCheck::OutOfRange},
        {"coordinate 2^61 - 1", {{-kLimit, -kLimit}, {kLimit, -kLimit}, {kLimit, kLimit}, {-kLimit, -kLimit}},
         RingCheck::Valid},
        {"collinear", {{0, 0}, {10, 0}, {20, 0}, {0, 0}}, RingCheck::Degenerate},
        {"one point four times", {{5, 5}, {5, 5}, {5, 5}, {5, 5}}, RingCheck::Degenerate},
        {"two distinct points", {{0, 0}, {5, 5}, {0, 0}, {5, 5}, {0, 0}}, RingCheck::Degenerate},
        {"repeated first point, then collinear", {{0, 0}, {0, 0}, {3, 3}, {6, 6}, {0, 0}}, RingCheck::Degenerate},
        {"bow-tie", {{0, 0}, {10, 10}, {10, 0}, {0, 10}, {0, 0}}, RingCheck::SelfIntersecting},
        {"two triangles sharing a corner", {{0, 0}, {10, 0}, {5, 5}, {10, 10}, {0, 10}, {5, 5}, {0, 0}},
         RingCheck::SelfIntersecting},
        {"two consecutive equal points", {{0, 0}, {10, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}},
         RingCheck::SelfIntersecting},
        {"edges overlapping collinearly", {{0, 0}, {10, 0}, {10, 10}, {10, 5}, {0, 5}, {0, 0}},
         RingCheck::SelfIntersecting},
        {"concave but simple", {{0, 0}, {10, 0}, {10, 10}, {5, 3}, {0, 10}, {0, 0}}, RingCheck::Valid},
    };
    for (const Case& c : cases) EXPECT_EQ(validateRing(c.ring), c.expected) << c.name;
}

// Self-intersection is decided on the pairs of edges whose x ranges meet:
// on random rings of a small grid (shared points, collinear overlaps,
// vertical and zero-length edges, touching at the closing point) the answer
// is that of trying every two edges but neighbours.
TEST(RingValidation, SelfIntersectionAsEveryPairOfEdgesTells) {
    // A fixed seed gives the same rings on each run, so a failing ring number can be replayed. It
    // must not be zero, because the shifts and xors would then yield zero for ever.
    std::uint64_t state = 88172645463325252ULL;
    // Returns 0 to n - 1 for positive n; the remainder is taken unsigned, so a set top bit cannot
    // make it negative.
    const auto next = [&state](std::int64_t n) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<std::int64_t>(state % static_cast<std::uint64_t>(n));
    };
    int simple = 0;
    int crossing = 0;
    for (int k = 0; k < 20000; ++k) {
        const std::int64_t grid = 3 + next(40);
        Ring ring;
        // Every tenth ring draws 3 to 62 points and the others 3 to 11, before the closing point
        // is added. Short rings are needed to get enough simple ones.
        const std::int64_t points = 3 + next(k % 10 == 0 ? 60 : 9);
        // Scaling x by 1000 and y by 7 stretches the grid without changing which points coincide
        // or line up.
        for (std::int64_t i = 0; i < points; ++i) ring.push_back({next(grid) * 1000, next(grid) * 7});
        ring.push_back(ring.front());
        const RingCheck check = validateRing(ring);
        // Rings whose points are all on one line are left out, since the pair search has no answer
        // that stands for Degenerate.
        if (check != RingCheck::Valid && check != RingCheck::SelfIntersecting) continue;
        const std::size_t edges = ring.size() - 1;
        bool meets = false;
        for (std::size_t i = 0; i < edges && !meets; ++i) {
            // Neighbouring edges share a point and would count as meeting, hence the start at i +
            // 2. With four edges only the pairs 0-2 and 1-3 are left.
            for (std::size_t m = i + 2; m < edges && !meets; ++m) {
                // The first and last edges are neighbours too, through the closing point.
                if (i == 0 && m == edges - 1) continue;
                meets = segmentsIntersectClosed({ring[i].x, ring[i].y}, {ring[i + 1].x, ring[i + 1].y},
                                                {ring[m].x, ring[m].y}, {ring[m + 1].x, ring[m + 1].y});
            }
        }
        EXPECT_EQ(check, meets ? RingCheck::SelfIntersecting : RingCheck::Valid) << "ring " << k;
        ++(meets ? crossing : simple);
    }
    // Without these two counts the loop could pass while comparing almost nothing, or rings of one
    // kind only.
    EXPECT_GT(simple, 500);
    EXPECT_GT(crossing, 500);
}

// The direction means something only when ok is true; too few points, zero area and overflow all
// clear ok instead of giving a direction.
TEST(RingValidation, OrientationIsTheSignOfTheExactArea) {
    EXPECT_EQ(ringOrientation(square(0, 10)).ok, true);
    EXPECT_TRUE(ringOrientation(square(0, 10)).counterClockwise);
    const Ring clockwise{{0, 0}, {0, 10}, {10, 10}, {10, 0}, {0, 0}};
    EXPECT_TRUE(ringOrientation(clockwise).ok);
    EXPECT_FALSE(ringOrientation(clockwise).counterClockwise);

    EXPECT_FALSE(ringOrientation(Ring{{0, 0}, {1, 0}, {0, 0}}).ok) << "fewer than 4 points";
    EXPECT_FALSE(ringOrientation(Ring{{0, 0}, {10, 0}, {20, 0}, {0, 0}}).ok) << "zero area";
    constexpr std::int64_t lo = INT64_MIN;
    constexpr std::int64_t hi = INT64_MAX;
    // From lo to hi is 2^64 - 1, which a signed 64-bit difference cannot hold.
    EXPECT_FALSE(ringOrientation(Ring{{lo, 0}, {hi, 0}, {0, 1}, {lo, 0}}).ok) << "difference beyond 64 bits";

    // The square of the full allowed range has an area near 2^124, and a
    // sliver across it one picometre high still has its sign.
    const Ring full{{-kLimit, -kLimit}, {kLimit, -kLimit}, {kLimit, kLimit}, {-kLimit, kLimit}, {-kLimit, -kLimit}};
    EXPECT_TRUE(ringOrientation(full).ok);
    EXPECT_TRUE(ringOrientation(full).counterClockwise);
    const Ring fullReversed{full.rbegin(), full.rend()};
    EXPECT_TRUE(ringOrientation(fullReversed).ok);
    EXPECT_FALSE(ringOrientation(fullReversed).counterClockwise);
    // Twice this triangle's area is 2 * kLimit, about 2^62, while products of its coordinates
    // reach about 2^122, so the sign hangs on the low bits.
    const Ring sliver{{-kLimit, -kLimit}, {kLimit, -kLimit}, {kLimit, -kLimit + 1}, {-kLimit, -kLimit}};
    EXPECT_TRUE(ringOrientation(sliver).ok);
    EXPECT_TRUE(ringOrientation(sliver).counterClockwise);
}

TEST(RingValidation, ExactAreaSumReportsOverflow) {
    ExactAreaSum sum;
    EXPECT_TRUE(sum.addProduct(INT64_MIN, INT64_MIN));  // 2^126
    // The total is now 2^127, one more than a signed 128-bit integer can hold, yet this product
    // and the next must still be accepted.
    EXPECT_TRUE(sum.addProduct(INT64_MIN, INT64_MIN));
    EXPECT_TRUE(sum.addProduct(INT64_MIN, INT64_MIN));
    EXPECT_TRUE(sum.isPositive());
    EXPECT_FALSE(sum.addProduct(INT64_MIN, INT64_MIN)) << "2^128 does not fit";
    EXPECT_TRUE(sum.overflow());

    ExactAreaSum cancel;
    EXPECT_TRUE(cancel.addProduct(3, 4));
    // The third argument subtracts the product: 12 - 12 leaves exactly zero.
    EXPECT_TRUE(cancel.addProduct(2, 6, true));
    EXPECT_TRUE(cancel.isZero());
    EXPECT_TRUE(cancel.addProduct(-1, 5));
    EXPECT_TRUE(cancel.isNegative());
}

// The crossing test once formed its side products in double precision. At
// 2^59 a double cannot hold N + 1, so a vertex one picometre above the
// diagonal of a 2^60 square read as lying on it, and two apart segments
// "touched".
TEST(RingValidation, NearTouchingEdgesAtLargeCoordinatesAreDecidedExactly) {
    constexpr std::int64_t n = std::int64_t{1} << 59;
    const Point64 b1{0, 0};
    const Point64 b2{2 * n, 2 * n};
    const Point64 a1{n, n + 1};
    const Point64 a2{n, 2 * n};

    // What the double-precision form computes for the side of a1 against b.
    const double ux = static_cast<double>(b1.x - a1.x);
    // The exact value is -(2^59 + 1), but it rounds to -2^59 and so equals ux. The exact side
    // product would be 2n, not 0.
    const double uy = static_cast<double>(b1.y - a1.y);
    const double vx = static_cast<double>(b2.x - b1.x);
    const double vy = static_cast<double>(b2.y - b1.y);
    // Confirms that these points do defeat double precision; otherwise the checks below would
    // prove nothing about exactness.
    ASSERT_EQ(ux * vy - uy * vx, 0.0) << "the double form takes a1 to lie on the line b1-b2";

    EXPECT_FALSE(segmentsIntersectClosed(a1, a2, b1, b2));
    EXPECT_TRUE(segmentsIntersectClosed(Point64{n, n}, a2, b1, b2)) << "one picometre lower it touches";

    // The same geometry as a polygon: the hole's corner is one picometre
    // above the outline's diagonal edge, strictly inside.
    Part part;
    // This triangle is the half of the square above the diagonal, so the hole corner at (n, n + 1)
    // is inside and (n, n) is on the border. Its largest coordinate, 2^60, stays within the ring
    // limit.
    part.outline = {{0, 0}, {2 * n, 2 * n}, {0, 2 * n}, {0, 0}};
    part.holes = {{{n, n + 1}, {n, n + 8}, {n - 8, n + 8}, {n, n + 1}}};
    EXPECT_TRUE(isValidPolygonWithHoles(part));
    EXPECT_TRUE(ringContainsStrictly(part.outline, ShapePoint{n, n + 1}));
    EXPECT_FALSE(ringContainsStrictly(part.outline, ShapePoint{n, n})) << "on the edge";
    part.holes = {{{n, n}, {n, n + 8}, {n - 8, n + 8}, {n, n}}};
    EXPECT_FALSE(isValidPolygonWithHoles(part)) << "the hole's corner on the outline";
}

TEST(RingValidation, SegmentsIntersectClosed) {
    struct Case {
        std::string name;
        Point64 a1, a2, b1, b2;
        bool expected;
    };
    // End points belong to the segments, so a mere touch counts. Unlike ringOrientation, the
    // function must also answer when coordinate differences exceed 64 bits. Segments of zero
    // length act as single points, which the random rings above need.
    const std::vector<Case> cases = {
        {"crossing", {0, 0}, {10, 10}, {0, 10}, {10, 0}, true},
        {"touching at an end point", {0, 0}, {5, 5}, {5, 5}, {10, 0}, true},
        {"end point on the other's inside", {0, 0}, {10, 0}, {5, 0}, {5, 7}, true},
        {"collinear overlapping", {0, 0}, {10, 0}, {5, 0}, {15, 0}, true},
        {"collinear touching ends", {0, 0}, {10, 0}, {10, 0}, {15, 0}, true},
        {"collinear apart", {0, 0}, {10, 0}, {11, 0}, {15, 0}, false},
        {"parallel", {0, 0}, {10, 0}, {0, 1}, {10, 1}, false},
        {"lines cross outside both", {0, 0}, {1, 1}, {3, 0}, {2, 1}, false},
        {"full 64-bit range", {INT64_MIN, INT64_MIN}, {INT64_MAX, INT64_MAX}, {INT64_MIN, INT64_MAX},
         {INT64_MAX, INT64_MIN}, true},
        {"degenerate point on a segment", {3, 0}, {3, 0}, {0, 0}, {10, 0}, true},
        {"degenerate point off a segment", {3, 1}, {3, 1}, {0, 0}, {10, 0}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(segmentsIntersectClosed(c.a1, c.a2, c.b1, c.b2), c.expected) << c.name;
        // Besides exchanging the two segments, this call reverses b, so neither argument order nor
        // b's direction may matter.
        EXPECT_EQ(segmentsIntersectClosed(c.b2, c.b1, c.a1, c.a2), c.expected) << c.name << " (swapped)";
    }
}

TEST(RingValidation, HolesMustLieApartInsideTheOutline) {
    struct Case {
        std::string name;
        std::vector<Ring> holes;
        bool expected;
    };
    // In the outside and nested rows no borders meet, so comparing edges alone would accept them;
    // containment has to be tested as well. Nesting is listed in both orders because either hole
    // may be the inner one.
    const std::vector<Case> cases = {
        {"no hole", {}, true},
        {"inside", {square(10, 20)}, true},
        {"inside, given open and in the outline's direction", {{{10, 10}, {20, 10}, {20, 20}, {10, 20}}}, true},
        {"touching the outline", {square(0, 10)}, false},
        {"outside", {square(150, 160)}, false},
        {"two apart", {square(10, 20), square(30, 40)}, true},
        {"nested", {square(10, 40), square(20, 30)}, false},
        {"nested, inner first", {square(20, 30), square(10, 40)}, false},
        {"sharing an edge", {square(10, 20), {{20, 10}, {30, 10}, {30, 20}, {20, 20}, {20, 10}}}, false},
        {"degenerate hole", {{{10, 10}, {20, 10}, {30, 10}, {10, 10}}}, false},
    };
    for (const Case& c : cases) {
        Part part;
        part.outline = square(0, 100);
        part.holes = c.holes;
        EXPECT_EQ(isValidPolygonWithHoles(part), c.expected) << c.name;
    }

    // The square outline is good in this part and the next, so only the kind or the flag can cause
    // the refusal.
    Part kind2;
    kind2.kind = 2;
    kind2.outline = square(0, 100);
    EXPECT_FALSE(isValidPolygonWithHoles(kind2)) << "open path";
    Part unflagged;
    unflagged.closed = false;
    unflagged.outline = square(0, 100);
    EXPECT_FALSE(isValidPolygonWithHoles(unflagged)) << "flag byte clear";
    Part bowTie;
    bowTie.outline = {{0, 0}, {10, 10}, {10, 0}, {0, 10}};
    EXPECT_FALSE(isValidPolygonWithHoles(bowTie));
}

// Closing appends the first point only where it is missing: an empty ring stays empty, a single
// point is not doubled, and a closed ring comes back unchanged.
TEST(RingValidation, ClosedRingAndContainment) {
    EXPECT_EQ(closedRing(Ring{}), Ring{});
    EXPECT_EQ(closedRing(Ring{{1, 2}}), (Ring{{1, 2}}));
    EXPECT_EQ(closedRing(Ring{{0, 0}, {1, 0}}), (Ring{{0, 0}, {1, 0}, {0, 0}}));
    EXPECT_EQ(closedRing(square(0, 1)), square(0, 1));

    // The top is notched down to (5,3). Thus (5,5) is in the notch and outside, while (1,9) lies
    // just above the notch's left edge, which is at y = 8.6 for x = 1. Points on an edge or corner
    // are not strictly inside.
    const Ring concave{{0, 0}, {10, 0}, {10, 10}, {5, 3}, {0, 10}, {0, 0}};
    const std::pair<ShapePoint, bool> points[] = {
        {{5, 1}, true},   {{5, 3}, false},  {{5, 5}, false}, {{0, 5}, false},
        {{11, 5}, false}, {{2, 3}, true},   {{10, 0}, false}, {{1, 9}, false},
    };
    for (const auto& [p, inside] : points) {
        EXPECT_EQ(ringContainsStrictly(concave, p), inside) << p.x << "," << p.y;
    }
}

}  // namespace
