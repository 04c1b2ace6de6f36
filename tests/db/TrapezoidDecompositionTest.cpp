// The exact tests and the splits of the trapezoid step.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "CutFragmentGeometry.h"
#include "db/TrapezoidDecomposition.h"

namespace {

// Checks the integer tests and the splitting of polygons into vertical columns, or into cells cut
// by height as well. The predicates are fed coordinates near 2^62, whose products do not fit in 64
// bits, so arithmetic that wraps gives a wrong answer. The level helpers supply the sorted cut
// positions and their neighbouring pairs. The splits are compared by area or by order of pieces,
// and last with a stop callback that ends them early.
constexpr std::int64_t k62 = std::int64_t{1} << 62;

TEST(ProductsEqual, IsExactWhereSixtyFourBitProductsOverflow) {
    struct Case {
        std::int64_t a, b, c, d;
        bool equal;
    };
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    // The largest equal case is -2^124 on both sides. In the last one, min * -1 is 2^63, which no
    // signed 64-bit value can hold, against -(2^63 - 1).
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

TEST(IsDegenerateRing, OnlyPathsWithoutAreaAreDegenerate) {
    struct Case {
        Path64 path;
        bool degenerate;
    };
    // The last two rings differ by one unit in one coordinate. The cross product of their first
    // two edges is 0 for the straight one and -2^62 for the other, a tiny share of the 2^124
    // products it comes from.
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

TEST(IsTriangle, ThreeCornersNotOnOneLineOpenOrClosed) {
    struct Case {
        Path64 path;
        bool triangle;
    };
    // A repeated first point closes the ring and is not counted as a corner, so three or four
    // points can both be a triangle.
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

TEST(TrapezoidLevels, DistinctSortedValuesAndTheirPairs) {
    // Values are pooled over both paths: the xs 5, 1, 5, -2, 1 become -2, 1, 5.
    const Paths64 paths = {{{5, 3}, {1, 3}, {5, 9}}, {{-2, 9}, {1, 0}}};
    EXPECT_EQ(distinctXs(paths), (std::vector<std::int64_t>{-2, 1, 5}));
    EXPECT_EQ(distinctYs(paths), (std::vector<std::int64_t>{0, 3, 9}));
    EXPECT_EQ(slabYs(paths), distinctYs(paths));
    using Pairs = std::vector<std::pair<std::int64_t, std::int64_t>>;
    // Neighbouring pairs share a value, so n levels give n - 1 gaps.
    EXPECT_EQ(consecutivePairs({-2, 1, 5}), (Pairs{{-2, 1}, {1, 5}}));
    EXPECT_TRUE(consecutivePairs({7}).empty());
    // Worth its own check: size() - 1 on an empty vector wraps to a huge unsigned number.
    EXPECT_TRUE(consecutivePairs({}).empty());
}

TEST(TrapezoidSplits, TheTriangleSplitsAtItsApexIntoTwoPiecesEitherWay) {
    // The xs 0, 5, 10 give two columns and the ys 0, 10 a single slab, so cutting by height adds
    // nothing and both splits agree.
    const Path64 triangle = {{0, 0}, {10, 0}, {5, 10}, {0, 0}};
    const Paths64 expected = {{{0, 0}, {5, 0}, {5, 10}}, {{5, 0}, {10, 0}, {5, 10}}};
    for (const Paths64& pieces : {splitIntoColumns(triangle), splitIntoCells(triangle)}) {
        ASSERT_EQ(pieces.size(), 2U);
        // An empty symmetric difference compares the covered area, so the start vertex and
        // direction of a piece do not matter.
        EXPECT_TRUE(piecegeometry::symmetricDifference({pieces[0]}, {expected[0]}).empty());
        EXPECT_TRUE(piecegeometry::symmetricDifference({pieces[1]}, {expected[1]}).empty());
    }
    // Both points have x = 3, and one distinct x makes no column.
    EXPECT_TRUE(splitIntoColumns({{3, 0}, {3, 10}}).empty());
    // Cells: by column, bottom to top inside a column.
    const Paths64 cells = splitIntoCells({{0, 0}, {10, 0}, {10, 4}, {0, 10}, {0, 0}});
    ASSERT_EQ(cells.size(), 2U);
    const __int128 area = piecegeometry::doubledArea(cells[0]);
    EXPECT_TRUE(area == 80 || area == -80);
}

// A piece of many vertices takes a clip per column (per cell): the stop is
// asked before each, and a split it ends keeps exactly the pieces before.
TEST(TrapezoidSplits, AStopEndsTheSplitWithThePiecesMadeBefore) {
    // A comb's base: 40 teeth of 2 on a bar, a column per distinct x.
    Path64 comb = {{0, 0}, {160, 0}};
    // Walks the teeth from right to left to continue the outline from (160, 0). The index is
    // signed because the loop ends by going below 0.
    for (std::int64_t k = 39; k >= 0; --k) {
        comb.insert(comb.end(), {{4 * k + 2, 10}, {4 * k + 2, 20}, {4 * k, 20}, {4 * k, 10}});
    }
    comb.push_back(comb.front());
    for (const bool cells : {false, true}) {
        SCOPED_TRACE(cells ? "cells" : "columns");
        const auto split = [&](const std::function<bool()>& stop) {
            return cells ? splitIntoCells(comb, stop) : splitIntoColumns(comb, stop);
        };
        // An empty function means no stop; calling it would throw, so the split must test for it.
        const Paths64 whole = split({});
        ASSERT_GT(whole.size(), 40U);
        int asked = 0;
        // Says go on seven times and stop at the eighth. Exactly eight calls also proves that
        // nothing is asked after the stop.
        const Paths64 stopped = split([&] { return ++asked > 7; });
        EXPECT_EQ(asked, 8);
        // Must hold before the next line, which steps that many pieces into whole.
        ASSERT_LT(stopped.size(), whole.size());
        EXPECT_EQ(stopped, Paths64(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(stopped.size())));
        EXPECT_EQ(split([] { return false; }), whole);
    }
}

}  // namespace
