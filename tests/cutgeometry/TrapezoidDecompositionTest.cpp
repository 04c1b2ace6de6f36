// The exact tests and the splits of the trapezoid step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "../db/CutFragmentGeometry.h"
#include "cutgeometry/SubFieldGrid.h"
#include "cutgeometry/TrapezoidDecomposition.h"

namespace {

// Writes each path as its points followed by one space, so no paths give nothing and one empty
// path gives a single space. Comparing two such texts is exact: number of pieces, turn, starting
// vertex and a repeated closing vertex all count.
std::string text(const Paths64& paths) {
    std::string out;
    for (const Path64& path : paths) {
        for (const Point64& p : path) out += "(" + std::to_string(p.x) + "," + std::to_string(p.y) + ")";
        out += " ";
    }
    return out;
}

// Large enough that a factor of 4 reaches 2^64, which is 0 in wrapped 64-bit arithmetic, while the
// value itself and its negative still fit a coordinate.
constexpr std::int64_t k62 = std::int64_t{1} << 62;

// Besides wrap-around, the table guards against comparing in double: 2^63 and 2^63 - 2, the
// products of the pair that differs by 2, round to the same double. The row with min * -1 is 2^63,
// one more than the type can hold, against -(2^63 - 1).
TEST(ProductsEqual, IsExactWhereSixtyFourBitProductsOverflow) {
    struct Case {
        std::int64_t a, b, c, d;
        bool equal;
    };
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    const std::vector<Case> cases = {
        {3, 4, 2, 6, true},
        {3, 4, 2, 7, false},
        {k62, 4, 8, k62 / 2, true},               // 2^64 on both sides
        {k62, 4, 0, 0, false},                    // 2^64 wraps to 0 in 64 bits
        {k62, 2, k62 - 1, 2, false},              // differ by 2 only
        {-k62, k62, k62, -k62, true},
        {-k62, k62, k62, k62, false},
        {max, max, max, max, true},
        {min, min, max, max, false},              // 2^126 against (2^63 - 1)^2
        {min, -1, max, -1, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(productsEqual(c.a, c.b, c.c, c.d), c.equal) << c.a << "*" << c.b << " vs " << c.c << "*" << c.d;
    }
}

// Covers paths too short for an area, repeated points and collinear runs. In the last two rows the
// first and third corners differ by 2^63 in x, so even a coordinate difference does not fit in 64
// bits, let alone its products. Lowering one y by 1 is enough to turn the line into a ring with
// area.
TEST(IsDegenerateRing, OnlyPathsWithoutAreaAreDegenerate) {
    struct Case {
        Path64 path;
        bool degenerate;
    };
    const std::vector<Case> cases = {
        {{}, true},
        {{{0, 0}, {5, 5}}, true},
        {{{1, 1}, {1, 1}, {1, 1}, {1, 1}}, true},
        {{{0, 0}, {0, 0}, {5, 5}, {10, 10}, {0, 0}}, true},
        {{{0, 0}, {10, 0}, {10, 1}, {0, 0}}, false},
        // Collinear only in wrapped 64-bit arithmetic: 2^62 * 4 == 0.
        {{{0, 0}, {k62, 1}, {0, 4}}, false},
        {{{-k62, -k62}, {0, 0}, {k62, k62}, {-k62, -k62}}, true},
        {{{-k62, -k62}, {0, 0}, {k62, k62 - 1}, {-k62, -k62}}, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(isDegenerateRing(cases[i].path), cases[i].degenerate) << i;
}

// The closing vertex does not count as a corner, so three points and the same three with the first
// repeated are both triangles. A fourth point that differs from the first makes four corners, even
// where it lies near the start.
TEST(IsTriangle, ThreeCornersNotOnOneLineOpenOrClosed) {
    struct Case {
        Path64 path;
        bool triangle;
    };
    const std::vector<Case> cases = {
        {{{0, 0}, {10, 0}, {5, 10}}, true},
        {{{0, 0}, {10, 0}, {5, 10}, {0, 0}}, true},
        {{{0, 0}, {10, 0}, {5, 10}, {1, 1}}, false},  // four corners
        {{{0, 0}, {5, 0}, {10, 0}, {0, 0}}, false},   // collinear
        {{{0, 0}, {10, 0}}, false},
        {{{0, 0}, {k62, 1}, {0, 4}, {0, 0}}, true},
        {{{-k62, -k62}, {0, 0}, {k62, k62}}, false},
        {{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(IsTriangle(cases[i].path), cases[i].triangle) << i;
}

// The levels are gathered over all the paths together: x gives 5, 1, 5 from the first and -2, 1
// from the second, which become -2, 1, 5. Neighbouring values then form the columns or slabs, so n
// values give n - 1 pairs and a single value or none gives no pair.
TEST(TrapezoidLevels, DistinctSortedValuesAndTheirPairs) {
    const Paths64 paths = {{{5, 3}, {1, 3}, {5, 9}}, {{-2, 9}, {1, 0}}};
    EXPECT_EQ(distinctXs(paths), (std::vector<std::int64_t>{-2, 1, 5}));
    EXPECT_EQ(distinctYs(paths), (std::vector<std::int64_t>{0, 3, 9}));
    EXPECT_EQ(slabYs(paths), distinctYs(paths));
    using Pairs = std::vector<std::pair<std::int64_t, std::int64_t>>;
    EXPECT_EQ(consecutivePairs({-2, 1, 5}), (Pairs{{-2, 1}, {1, 5}}));
    EXPECT_TRUE(consecutivePairs({7}).empty());
    EXPECT_TRUE(consecutivePairs({}).empty());
}

// The x values 0, 5 and 10 make two columns. The triangle has just the heights 0 and 10, so cells
// cut it no further and both splits must give the same two pieces.
TEST(TrapezoidSplits, TheTriangleSplitsAtItsApexIntoTwoPiecesEitherWay) {
    const Path64 triangle = {{0, 0}, {10, 0}, {5, 10}, {0, 0}};
    const Paths64 expected = {{{0, 0}, {5, 0}, {5, 10}}, {{5, 0}, {10, 0}, {5, 10}}};
    // Pieces are compared as regions, through an empty symmetric difference, so the starting
    // vertex, the turn and a closing vertex are free here. Their order is not: the left piece must
    // come first.
    for (const Paths64& pieces : {splitIntoColumns(triangle), splitIntoCells(triangle)}) {
        ASSERT_EQ(pieces.size(), 2U);
        EXPECT_TRUE(piecegeometry::symmetricDifference({pieces[0]}, {expected[0]}).empty());
        EXPECT_TRUE(piecegeometry::symmetricDifference({pieces[1]}, {expected[1]}).empty());
    }
    // A path on a single x has no pair of neighbouring x values, hence no column and no piece.
    EXPECT_TRUE(splitIntoColumns({{3, 0}, {3, 10}}).empty());
    // Cells: by column, bottom to top inside a column.
    const Paths64 cells = splitIntoCells({{0, 0}, {10, 0}, {10, 4}, {0, 10}, {0, 0}});
    // The x values 0 and 10 and the heights 0, 4 and 10 make one column of two cells. The lower
    // one is 10 by 4, doubled area 80, and the upper one is the triangle above it with doubled
    // area 60. Finding 80 first shows the bottom-to-top order; either sign passes because the turn
    // is left open.
    ASSERT_EQ(cells.size(), 2U);
    const __int128 area = piecegeometry::doubledArea(cells[0]);
    EXPECT_TRUE(area == 80 || area == -80);
}

// A piece of many vertices takes a clip per column (per cell): the stop is
// asked before each, and a split it ends keeps exactly the pieces before.
TEST(TrapezoidSplits, AStopEndsTheSplitWithThePiecesMadeBefore) {
    // A comb's base: 40 teeth of 2 on a bar, a column per distinct x.
    Path64 comb = {{0, 0}, {160, 0}};
    // Runs from the right tooth to the left one, so the outline continues from (160,0) without
    // crossing itself. The teeth contribute x values 0, 2, 4 up to 158, and the bar adds 160: 81
    // values, thus 80 columns.
    for (std::int64_t k = 39; k >= 0; --k) {
        comb.insert(comb.end(), {{4 * k + 2, 10}, {4 * k + 2, 20}, {4 * k, 20}, {4 * k, 10}});
    }
    comb.push_back(comb.front());
    for (const bool cells : {false, true}) {
        SCOPED_TRACE(cells ? "cells" : "columns");
        const auto split = [&](const std::function<bool()>& stop) {
            return cells ? splitIntoCells(comb, stop) : splitIntoColumns(comb, stop);
        };
        // An empty function stands for no stop at all, so this is the complete split that the
        // stopped one is measured against.
        const Paths64 whole = split({});
        ASSERT_GT(whole.size(), 40U);
        int asked = 0;
        // The stop answers false seven times and true on the eighth call. A count of exactly 8
        // shows that the split asks before each clip and does not ask again once told to stop.
        const Paths64 stopped = split([&] { return ++asked > 7; });
        EXPECT_EQ(asked, 8);
        ASSERT_LT(stopped.size(), whole.size());
        // The number of pieces is not fixed at seven, because a clip may give nothing, as in a
        // cell above the bar between two teeth. What must hold is that the pieces are the first
        // ones of the whole split, unchanged and in the same order.
        EXPECT_EQ(stopped, Paths64(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(stopped.size())));
        EXPECT_EQ(split([] { return false; }), whole);
    }
}

// What the trapezoid step clips a ring with to its own box, as the step
// builds the box.
Paths64 clippedToOwnBox(const Path64& ring) {
    // The ring must have at least one point, since the box is taken from the first and last of the
    // sorted levels. The box starts at its lower left corner and goes up the left side first.
    const std::vector<std::int64_t> xs = distinctXs({ring});
    const std::vector<std::int64_t> ys = distinctYs({ring});
    const Path64 box = {{xs.front(), ys.front()}, {xs.front(), ys.back()}, {xs.back(), ys.back()},
                        {xs.back(), ys.front()}, {xs.front(), ys.front()}};
    return clipPolygonToRectangle(box, {ring});
}

// Every start, both turns, open and closed.
std::vector<Path64> everyWayRound(const Path64& corners) {
    // Gives 4n rings for n corners: two turns, n starts, each open and closed. That is 12 for a
    // triangle and 16 for a quadrilateral. The corners must come without a closing vertex, or it
    // would end up inside the rotated rings as a repeated corner.
    std::vector<Path64> rings;
    for (const bool reversed : {false, true}) {
        Path64 turn = corners;
        if (reversed) std::reverse(turn.begin(), turn.end());
        for (std::size_t start = 0; start < turn.size(); ++start) {
            Path64 ring(turn.begin() + static_cast<std::ptrdiff_t>(start), turn.end());
            ring.insert(ring.end(), turn.begin(), turn.begin() + static_cast<std::ptrdiff_t>(start));
            rings.push_back(ring);
            ring.push_back(ring.front());
            rings.push_back(ring);
        }
    }
    return rings;
}

// A simple ring on two heights: its one slab as slabTrapezoid knows it.
bool trapezoidInOwnBox(const Path64& ring, Path64& piece) {
    const std::vector<std::int64_t> ys = distinctYs({ring});
    // With just two heights the slab between them holds the whole ring, so clipping to the slab
    // equals clipping to the ring's own box. The order of the conditions matters: the slab
    // function is reached only with a ring already found simple. The piece is meant to be read
    // only after true.
    return ys.size() == 2 && simpleRing(ring) && slabTrapezoid(ring, ys.front(), ys.back(), piece);
}

TEST(TrapezoidInOwnBox, GivesWhatTheClipperGivesAndRefusesWhatItCannotTell) {
    std::mt19937_64 random(89);
    const auto any = [&](std::int64_t span) { return std::uniform_int_distribution<std::int64_t>(-span, span)(random); };
    std::size_t taken = 0;
    // The small span makes repeated and collinear corners frequent, while 2^39 gives long sides
    // that still stay within the 2^40 limit after the adjustments by 1.
    for (const std::int64_t span : {std::int64_t{3}, std::int64_t{1000}, std::int64_t{1} << 39}) {
        for (int k = 0; k < 3000; ++k) {
            std::int64_t low = any(span);
            std::int64_t high = any(span);
            if (high == low) high = low + 1;
            if (high < low) std::swap(high, low);
            Path64 corners;
            switch (k % 3) {
                case 0: {  // a trapezoid, the bases drawn in turn
                    std::int64_t a = any(span), b = any(span), c = any(span), d = any(span);
                    // Keeps both bases at least 1 long. As the left side joins the two smaller x
                    // values and the right side the two larger ones, the sides cannot meet and the
                    // four corners are distinct.
                    if (a == b) b = a + 1;
                    if (c == d) d = c + 1;
                    corners = {{std::min(a, b), low}, {std::max(a, b), low}, {std::max(c, d), high}, {std::min(c, d), high}};
                    break;
                }
                case 1:  // a triangle on a horizontal side
                    corners = {{any(span), low}, {any(span), high}, {any(span), high}};
                    if (corners[1] == corners[2]) corners[2].x += 1;
                    break;
                default:  // anything of three or four corners
                    // Three or four corners, depending on whether k is even or odd. When k is a
                    // multiple of 5 they all get the same height, which leaves a single level and
                    // must end in a refusal.
                    for (int n = 0; n < 3 + k % 2; ++n) corners.push_back({any(span), k % 5 == 0 ? high : any(span)});
                    break;
            }
            for (const Path64& ring : everyWayRound(corners)) {
                Path64 piece;
                const bool known = trapezoidInOwnBox(ring, piece);
                // Trapezoids and triangles built above have to be recognised in every start and
                // turn. The free shapes may be refused, but whatever is recognised among them is
                // compared just as strictly.
                if (k % 3 != 2) {
                    EXPECT_TRUE(known) << text({ring});
                }
                if (!known) continue;
                ++taken;
                const Paths64 clipped = clippedToOwnBox(ring);
                ASSERT_EQ(clipped.size(), 1U) << text({ring});
                // Compares the vertices in order, not just the region, so the shortcut can replace
                // the clip without changing the start or turn of the piece.
                EXPECT_EQ(piece, clipped.front()) << text({ring});
            }
        }
    }
    // The built shapes alone give 3 spans times 1000 trapezoids of 16 rings and 1000 triangles of
    // 12, which is 84000. The floor fails the test if most of them were refused and the comparison
    // ran on little.
    EXPECT_GT(taken, 40000U);

    const std::int64_t far = (std::int64_t{1} << 40) + 2;
    const std::vector<Path64> refused = {
        {{0, 0}, {10, 10}, {10, 0}, {0, 10}},          // sides crossing
        {{0, 0}, {0, 10}, {10, 0}, {10, 10}},          // sides crossing, another way round
        {{0, 0}, {10, 0}, {0, 10}, {10, 10}},          // bases crossing
        {{0, 0}, {10, 0}, {10, 10}, {5, 10}, {0, 10}},  // a fifth corner on a base
        {{0, 0}, {10, 0}, {10, 0}, {10, 10}, {0, 10}},  // a corner repeated
        {{0, 0}, {10, 0}, {20, 0}},                     // one height
        {{0, 0}, {10, 5}, {10, 10}, {0, 10}},           // three heights
        {{0, 0}, {far, 0}, {far, 10}, {0, 10}},         // beyond 2^40
        {{0, 0}, {10, 0}},
    };
    for (const Path64& ring : refused) {
        Path64 piece;
        EXPECT_FALSE(trapezoidInOwnBox(ring, piece)) << text({ring});
    }
}

TEST(SlabTrapezoid, GivesWhatTheClipperGivesForTheSlab) {
    std::mt19937_64 random(13);
    const auto any = [&](std::int64_t span) { return std::uniform_int_distribution<std::int64_t>(-span, span)(random); };
    std::size_t taken = 0;
    std::size_t slabs = 0;
    for (const std::int64_t span : {std::int64_t{4}, std::int64_t{12}, std::int64_t{1000}, std::int64_t{1} << 39}) {
        for (int k = 0; k < 4000; ++k) {
            Path64 corners;
            // From 3 to 9 corners. Even k draws them around the origin, odd k anywhere in the
            // span, and the multiples of 3 are replaced below by shapes with axis-parallel sides.
            const int n = 3 + k % 7;
            if (k % 2 == 0) {
                // Round a centre, so mostly simple; some turn back on themselves.
                std::vector<double> angles;
                for (int i = 0; i < n; ++i) angles.push_back(std::uniform_real_distribution<double>(0, 6.283)(random));
                // Sorted angles take the corners round the centre once. The multiples of 8 keep
                // the drawn order, which mostly gives rings that cross themselves.
                if (k % 8 != 0) std::sort(angles.begin(), angles.end());
                for (const double a : angles) {
                    const double r = static_cast<double>(span) * std::uniform_real_distribution<double>(0.2, 1.0)(random);
                    corners.push_back({static_cast<std::int64_t>(r * std::cos(a)), static_cast<std::int64_t>(r * std::sin(a))});
                }
            } else {
                for (int i = 0; i < n; ++i) corners.push_back({any(span), any(span)});
            }
            if (k % 3 == 0) {
                // Octagons and L shapes: sides horizontal, vertical or at 45 degrees.
                corners.clear();
                const std::int64_t w = 1 + std::abs(any(span)), h = 1 + std::abs(any(span));
                // The corner cut is worked out in integers from left to right: for a shorter side
                // of 11 and k % 5 of 3 it is 5 * 3 / 4 = 3. When k % 5 is 0 the cut is 0,
                // neighbouring corners coincide and the ring is dropped as not simple.
                const std::int64_t c = std::min(w, h) / 2 * (k % 5) / 4;
                corners = {{c, 0}, {w - c, 0}, {w, c}, {w, h - c}, {w - c, h}, {c, h}, {0, h - c}, {0, c}};
                if (k % 7 == 0) corners = {{0, 0}, {w, 0}, {w, h / 3}, {w / 3, h / 3}, {w / 3, h}, {0, h}};
            }
            for (const Path64& ring : everyWayRound(corners)) {
                if (!simpleRing(ring)) continue;
                const std::vector<std::int64_t> xs = distinctXs({ring});
                for (const auto& [y0, y1] : consecutivePairs(distinctYs({ring}))) {
                    ++slabs;
                    Path64 piece;
                    // A refusal is a permitted answer, as the caller can still clip. It is only
                    // counted, and the share of recognised slabs is checked at the end.
                    if (!slabTrapezoid(ring, y0, y1, piece)) continue;
                    ++taken;
                    const Path64 slab = {{xs.front(), y0}, {xs.front(), y1}, {xs.back(), y1}, {xs.back(), y0}, {xs.front(), y0}};
                    const Paths64 clipped = clipPolygonToRectangle(slab, {ring});
                    // The text covers all the clipped paths, so a slab that the clipper splits
                    // into two pieces can't pass as one trapezoid.
                    ASSERT_EQ(text(clipped), text({piece})) << text({ring}) << " " << y0 << ".." << y1;
                }
            }
        }
    }
    EXPECT_GT(taken, slabs * 3 / 4) << taken << " of " << slabs;

    // The fixed rings below pin the limits of the shortcut. In the last one the side from (-2,2)
    // to (-1,-3) meets height -1 at x = -1.4, which rounds to -1 and so lands on the ring's own
    // vertex (-1,-1).
    Path64 piece;
    // Two heights that are not neighbours.
    EXPECT_FALSE(slabTrapezoid({{0, 0}, {10, 0}, {10, 5}, {10, 10}, {0, 10}}, 0, 10, piece));
    // Beyond 2^40.
    EXPECT_FALSE(slabTrapezoid({{0, 0}, {(std::int64_t{1} << 40) + 1, 0}, {0, 10}}, 0, 10, piece));
    // A side meeting a height between whole coordinates is rounded as the
    // clipper rounds it...
    ASSERT_TRUE(slabTrapezoid({{0, 0}, {10, 0}, {3, 3}, {1, 4}}, 0, 3, piece));
    // The left side from (1,4) to (0,0) meets height 3 at x = 0.75, rounded to 1. The expected
    // text also fixes the start at the upper right corner and the repeated closing vertex.
    EXPECT_EQ(text({piece}), "(3,3)(1,3)(0,0)(10,0)(3,3) ");
    // ...but the clipper starts elsewhere where the rounded corner falls on a
    // vertex.
    EXPECT_FALSE(slabTrapezoid({{-1, -1}, {2, -1}, {-1, 0}, {-2, 2}, {-1, -3}}, -1, 0, piece));
}

// Turning one way throughout is not enough to be simple: the pentagram turns clockwise at all five
// corners yet winds round twice. A straight vertex and a fold back both have a zero cross product;
// the direction of the sides tells them apart, onward in the first and reversed in the second.
TEST(SimpleRing, ConvexRingsAndTheRingsThatOnlyLookConvex) {
    struct Case {
        const char* name;
        Path64 corners;
        bool simple;
    };
    const std::int64_t edge = std::int64_t{1} << 40;
    const std::vector<Case> cases = {
        {"triangle", {{0, 0}, {10, 0}, {3, 7}}, true},
        {"square", {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, true},
        {"octagon", {{3, 0}, {7, 0}, {10, 3}, {10, 7}, {7, 10}, {3, 10}, {0, 7}, {0, 3}}, true},
        {"sides along the axes and slanted", {{0, 0}, {8, 0}, {10, 5}, {10, 9}, {-4, 9}}, true},
        {"at the edge of the range", {{-edge, -edge}, {edge, -edge}, {edge, edge}, {-edge, edge}}, true},
        {"L", {{0, 0}, {10, 0}, {10, 3}, {3, 3}, {3, 10}, {0, 10}}, true},
        {"pentagram, one way round twice", {{0, 0}, {2, 6}, {4, 0}, {-1, 4}, {5, 4}}, false},
        {"seven-point star, twice round", {{10, 0}, {-6, 8}, {-2, -10}, {9, 4}, {-9, 4}, {2, -10}, {6, 8}}, false},
        {"bow tie", {{0, 0}, {10, 10}, {10, 0}, {0, 10}}, false},
        {"a corner repeated", {{0, 0}, {10, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}, false},
        {"a fold back", {{0, 0}, {10, 0}, {5, 0}, {5, 10}}, false},
        // Going straight on between sides whose dot product needs more than 64 bits.
        {"a straight vertex between long sides", {{-edge, 0}, {0, 0}, {edge, 0}, {edge, 1}, {-edge, 1}}, true},
        {"a vertex on a side", {{0, 0}, {10, 0}, {10, 10}, {5, 0}, {0, 10}}, false},
        {"beyond the range", {{0, 0}, {edge + 1, 0}, {0, 10}}, false},
    };
    for (const Case& c : cases) {
        // Started at a repeated corner, a ring would close on it.
        const bool closed = c.corners.front() == c.corners.back();
        // The square with (10,0) twice shows why: started at the second of the two, its open form
        // would end on (10,0) again and read as a properly closed square. Rings written closed are
        // therefore tested just as they stand.
        for (const Path64& ring : closed ? std::vector<Path64>{c.corners} : everyWayRound(c.corners)) {
            EXPECT_EQ(simpleRing(ring), c.simple) << c.name << " " << text({ring});
        }
    }
}

// Rings that meet a slab's base from outside: a side along the base from a
// corner or between two vertices of it, a vertex on it turning away, a
// vertex on it with both sides away, a collinear vertex. In every turn,
// mirror and start, a slab told without the clipper is what the clipper
// gives; the L's foot, a T's bar and the steps are told.
TEST(SlabTrapezoid, RingsTouchingABaseFromOutsideGiveWhatTheClipperGives) {
    std::mt19937_64 random(31);
    struct Shape {
        const char* name;
        std::function<Path64(std::int64_t, std::int64_t, std::int64_t, std::int64_t)> corners;
        bool footTold;  // the slab below the first height above 0 is told upright
    };
    const std::vector<Shape> shapes = {
        {"L", [](auto w, auto h, auto a, auto b) { return Path64{{0, 0}, {w, 0}, {w, b}, {a, b}, {a, h}, {0, h}}; }, true},
        {"slanted L", [](auto w, auto h, auto a, auto b) {
             return Path64{{0, 0}, {w, 0}, {w - b / 2, b}, {a, b}, {a / 2, h}, {0, h}};
         }, true},
        {"T", [](auto w, auto h, auto a, auto b) {
             return Path64{{0, 0}, {w, 0}, {w, b}, {w - a / 2, b}, {w - a / 2, h}, {a / 2, h}, {a / 2, b}, {0, b}};
         }, true},
        {"U", [](auto w, auto h, auto a, auto b) {
             return Path64{{0, 0}, {w, 0}, {w, h}, {w - a / 2, h}, {w - a / 2, b}, {a / 2, b}, {a / 2, h}, {0, h}};
         }, true},
        {"steps", [](auto w, auto h, auto a, auto b) {
             return Path64{{0, 0}, {w, 0}, {w, b}, {w - a / 2, b}, {w - a / 2, 2 * b}, {a / 2, 2 * b}, {a / 2, h}, {0, h}};
         }, true},
        {"notch", [](auto w, auto h, auto a, auto b) { return Path64{{0, 0}, {w, 0}, {w, h}, {a, b}, {0, h}}; }, false},
        {"bump", [](auto w, auto h, auto a, auto b) {
             return Path64{{0, 0}, {w, 0}, {w, b}, {w - a / 2, b}, {w / 2, h}, {a / 2, b}, {0, b}};
         }, false},
        {"collinear", [](auto w, auto, auto a, auto b) { return Path64{{0, 0}, {w, 0}, {w, b}, {a, b}, {0, b}}; }, false},
    };
    // The eight symmetries of a square. Those that exchange x and y turn the upright sides into
    // level ones, so the same shape is also cut into slabs along its other axis.
    const std::vector<std::function<Point64(const Point64&)>> turns = {
        [](const Point64& p) { return p; },
        [](const Point64& p) { return Point64{-p.x, p.y}; },
        [](const Point64& p) { return Point64{p.x, -p.y}; },
        [](const Point64& p) { return Point64{-p.x, -p.y}; },
        [](const Point64& p) { return Point64{p.y, p.x}; },
        [](const Point64& p) { return Point64{-p.y, p.x}; },
        [](const Point64& p) { return Point64{p.y, -p.x}; },
        [](const Point64& p) { return Point64{-p.y, -p.x}; },
    };
    std::size_t taken = 0;
    // The largest span is 2^38 because a shift of the same size is added: coordinates reach at
    // most 2^39 and stay inside the range the shortcut accepts.
    for (const std::int64_t span : {std::int64_t{12}, std::int64_t{1000}, std::int64_t{1} << 38}) {
        const auto any = [&](std::int64_t low, std::int64_t high) {
            return std::uniform_int_distribution<std::int64_t>(low, high)(random);
        };
        for (int k = 0; k < 60; ++k) {
            const std::int64_t w = any(span / 2 + 4, span), h = any(span / 2 + 4, span);
            // These ranges keep the shapes valid. With b at most h / 3 the steps at b and 2b stay
            // below h, and with a from 2 to w / 2 the inset a / 2 is at least 1 and the left and
            // right insets do not meet.
            const std::int64_t a = any(2, w / 2), b = any(1, h / 3);
            const Point64 shift{any(-span, span), any(-span, span)};
            for (const Shape& shape : shapes) {
                const Path64 upright = shape.corners(w, h, a, b);
                if (shape.footTold) {
                    Path64 piece;
                    const std::vector<std::int64_t> ys = distinctYs({upright});
                    // In the upright shape the lowest two heights are 0 and b, so this is the foot
                    // or bar itself. It must be told without the clipper; the turned copies below
                    // may be refused and are checked only when told.
                    EXPECT_TRUE(simpleRing(upright) && slabTrapezoid(upright, ys[0], ys[1], piece))
                        << shape.name << " " << text({upright});
                }
                for (const auto& turn : turns) {
                    Path64 corners;
                    for (const Point64& p : upright) {
                        const Point64 q = turn(p);
                        corners.push_back({q.x + shift.x, q.y + shift.y});
                    }
                    for (const Path64& ring : everyWayRound(corners)) {
                        if (!simpleRing(ring)) continue;
                        const std::vector<std::int64_t> xs = distinctXs({ring});
                        for (const auto& [y0, y1] : consecutivePairs(distinctYs({ring}))) {
                            Path64 piece;
                            if (!slabTrapezoid(ring, y0, y1, piece)) continue;
                            ++taken;
                            const Path64 slab = {{xs.front(), y0}, {xs.front(), y1}, {xs.back(), y1}, {xs.back(), y0},
                                                 {xs.front(), y0}};
                            ASSERT_EQ(text(clipPolygonToRectangle(slab, {ring})), text({piece}))
                                << shape.name << " " << text({ring}) << " " << y0 << ".." << y1;
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(taken, 3000U);
}

}  // namespace
