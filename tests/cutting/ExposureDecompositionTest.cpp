// Exact decomposition of a ring into exposure pieces and the joining of two
// neighbouring rings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <stdexcept>

#include "ExposureTestSupport.h"
#include "cutting/ExposureDecomposition.h"
#include "db/CuttingThreadContext.h"

namespace {

using namespace exposuretest;

// A saw-tooth roof over a flat floor: ear clipping backtracks through every
// order of its ears, while the vertical slabs cut it at integer heights.
ExposureRing sawTooth(int teeth) {
    ExposureRing ring{{0, 0}, {teeth * 10, 0}};
    // The roof runs back from right to left, so the ring goes counter-clockwise. With teeth = 20
    // it adds 21 points to the two of the floor. Each vertex lies at a multiple of 10, where the
    // roof is 20 or 30 high, so vertical cuts through the vertices meet it at integers.
    for (int t = teeth; t >= 0; --t) ring.push_back({t * 10, (t % 2) != 0 ? 30 : 20});
    return ring;
}

// Checks that the list is not empty, stays within the piece limit, holds valid pieces for this
// span and adds up to the ring's area. A failed ASSERT leaves only this helper; the calling test
// goes on.
void expectExactPieces(const ExposureRing& ring, const std::vector<ExposureRing>& pieces, std::int64_t span,
                       const std::string& name) {
    ExposureRing normalized = ring;
    ASSERT_TRUE(normalizeRing(normalized)) << name;
    ASSERT_FALSE(pieces.empty()) << name;
    EXPECT_LE(pieces.size(), kMaxExposurePieces) << name;
    for (const ExposureRing& piece : pieces) EXPECT_TRUE(isExposurePiece(piece, span)) << name << ": " << ringText(piece);
    // Both figures are twice an area in whole numbers, so no tolerance is needed: a parallelogram
    // of area 100 counts as 200, and its two triangles have to give 100 + 100.
    EXPECT_EQ(int128Text(piecesArea2(pieces)), int128Text(ringArea2(normalized))) << name;
}

TEST(ExposureDecomposition, FixedCases) {
    std::vector<ExposureRing> pieces{{{1, 1}, {2, 2}, {3, 1}}};  // emptied by every call

    // A piece comes back as itself, in its canonical form.
    ASSERT_TRUE(decomposeExposureRing({{0, 0}, {0, 5}, {10, 5}, {10, 0}, {5, 0}}, 0, pieces));
    // The input is clockwise. Reversed it reads (5,0), (10,0), (10,5), (0,5), (0,0), and (5,0)
    // then drops out because it lies straight between (0,0) and (10,0).
    EXPECT_EQ(pieces, (std::vector<ExposureRing>{{{10, 0}, {10, 5}, {0, 5}, {0, 0}}}));

    EXPECT_FALSE(decomposeExposureRing({{0, 0}, {10, 0}, {10, 5}, {0, 5}}, -1, pieces));
    EXPECT_TRUE(pieces.empty()) << "a negative span gives no pieces";

    // The parallelogram with equal vertical sides: two triangles, in order.
    ASSERT_TRUE(decomposeExposureRing({{0, 0}, {10, 5}, {10, 15}, {0, 10}}, 0, pieces));
    // The cut runs from (0,10) to (10,5) and leaves each triangle one of the vertical sides, which
    // is the axis edge a triangular piece needs. The order of the pieces and of their points is
    // part of the check.
    EXPECT_EQ(pieces, (std::vector<ExposureRing>{{{0, 10}, {0, 0}, {10, 5}}, {{10, 5}, {10, 15}, {0, 10}}}));
    EXPECT_EQ(int128Text(ringArea2(pieces[0])), "100");
    EXPECT_EQ(int128Text(ringArea2(pieces[1])), "100");

    struct Refusal {
        const char* name;
        ExposureRing ring;
        std::int64_t span;
    };
    const Refusal refusals[] = {
        // No axis edge, one triangle, and y = 1.2 at x = 4, x = 4/3 at y = 3.
        {"triangle without an axis edge", {{0, 0}, {10, 3}, {4, 9}}, 0},
        {"rectangle narrower than the span", {{0, 0}, {10, 0}, {10, 5}, {0, 5}}, 6},
        {"hour-glass", {{0, 0}, {10, 10}, {10, 0}, {0, 10}}, 0},
    };
    for (const auto& [name, ring, span] : refusals) {
        // Refilled on each round, since the call before emptied it; with an empty list going in,
        // the emptiness check below would prove nothing.
        pieces = {{{1, 1}, {2, 2}, {3, 1}}};
        EXPECT_FALSE(decomposeExposureRing(ring, span, pieces)) << name;
        EXPECT_TRUE(pieces.empty()) << name;
    }
}

TEST(ExposureDecomposition, ExhaustedEarClippingFallsBackToSlabs) {
    ExposureRing ring = sawTooth(20);
    ASSERT_TRUE(normalizeRing(ring));
    std::vector<ExposureRing> earPieces;
    // Passed by reference and counted down by the search. The return value alone does not say why
    // a search failed; a remainder below zero marks a spent budget. It has to be set again before
    // the next run.
    int budget = kEarClipBudgetRing;
    EXPECT_FALSE(earClipDecompose(ring, 0, earPieces, budget));
    EXPECT_LT(budget, 0) << "the run ends on its budget, not on a dead end";
    EXPECT_TRUE(earPieces.empty());

    std::vector<ExposureRing> pieces;
    ASSERT_TRUE(decomposeExposureRing(ring, 0, pieces));
    expectExactPieces(ring, pieces, 0, "saw tooth");
    for (const ExposureRing& piece : pieces) {
        const auto [low, high] = std::minmax_element(piece.begin(), piece.end(),
                                                     [](const auto& a, const auto& b) { return a.x < b.x; });
        // Cuts at x = 0, 10, ..., 200 give 20 trapezoids with vertical sides of 20 and 30. Because
        // those sides are unequal, each trapezoid is already a valid piece and keeps the full slab
        // width of 10.
        EXPECT_EQ(high->x - low->x, 10) << "each piece spans one slab: " << ringText(piece);
    }

    // A smaller roof still ear-clips within the budget.
    std::vector<ExposureRing> small;
    budget = kEarClipBudgetRing;
    ExposureRing smallRing = sawTooth(10);
    ASSERT_TRUE(normalizeRing(smallRing));
    EXPECT_TRUE(earClipDecompose(smallRing, 0, small, budget));
    EXPECT_GE(budget, 0);
}

TEST(ExposureDecomposition, SlabsNeedIntegerCrossingsInOneDirection) {
    // The quadrilateral's slanted edges cross x = 5 at a fraction, but the
    // horizontal cuts through its vertices meet them at integers.
    const ExposureRing ring{{0, 0}, {10, 2}, {12, 6}, {4, 8}};
    ExposureRing normalized = ring;
    ASSERT_TRUE(normalizeRing(normalized));
    std::vector<ExposureRing> across;
    std::vector<ExposureRing> along;
    const bool vertical = slabDecompose(normalized, 0, false, across);
    // Cuts at y = 2 and y = 6 meet the left edge (0,0)-(4,8) at x = 1 and x = 3. They give a
    // triangle, a parallelogram with horizontal sides of 9 and another triangle, with doubled
    // areas 18 + 72 + 18 = 108, the same as the ring. A vertical cut at x = 4 meets (0,0)-(10,2)
    // at y = 0.8, which no integer piece can hold.
    const bool horizontal = slabDecompose(normalized, 0, true, along);
    EXPECT_TRUE(vertical || horizontal);
    if (horizontal) expectExactPieces(ring, along, 0, "horizontal slabs");
    if (vertical) expectExactPieces(ring, across, 0, "vertical slabs");
    // Signs drop out, and a zero leaves the magnitude of the other number. Two zeros give 0, so
    // code that divides by the result has to exclude that pair first.
    EXPECT_EQ(exactGcd(0, -12), 12U);
    EXPECT_EQ(exactGcd(-18, 0), 18U);
    EXPECT_EQ(exactGcd(48, -36), 12U);
    EXPECT_EQ(exactGcd(std::int64_t{1} << 52, 3 * (std::int64_t{1} << 20)), std::uint64_t{1} << 20);
    EXPECT_EQ(exactGcd(0, 0), 0U);
}

TEST(ExposureDecomposition, CancellationEndsTheSearch) {
    auto flag = std::make_shared<std::atomic<bool>>(true);
    // The flag belongs to the thread and not to one call. The old one is kept and put back below,
    // because a raised flag left in place would reach later work on this thread.
    const SharedCancelFlag saved = setThreadCancelFlag(flag);
    std::vector<ExposureRing> pieces;
    try {
        decomposeExposureRing(sawTooth(20), 0, pieces);
        ADD_FAILURE() << "no cancellation raised";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "曝光几何整理已取消");
    }
    restoreThreadCancelFlag(saved);
    EXPECT_NO_THROW(checkNormalizeCancelled());
}

// Random simple polygons: rectilinear histograms and all-angle star shapes.
ExposureRing randomHistogram(std::mt19937_64& rng) {
    std::uniform_int_distribution<int> columns(1, 12);
    std::uniform_int_distribution<std::int64_t> width(1, 50);
    std::uniform_int_distribution<std::int64_t> height(1, 200);
    const int n = columns(rng);
    std::vector<std::int64_t> xs{0};
    for (int i = 0; i < n; ++i) xs.push_back(xs.back() + width(rng));
    ExposureRing ring{{0, 0}, {xs.back(), 0}};
    for (int i = n - 1; i >= 0; --i) {
        // Each column adds its top right and top left corner, from the last column to the first.
        // Widths 3 and 4 with heights 5 and 7 give (0,0), (7,0), (7,7), (3,7), (3,5), (0,5). Equal
        // neighbouring heights repeat a point, which normalizeRing drops.
        const std::int64_t h = height(rng);
        ring.push_back({xs[i + 1], h});
        ring.push_back({xs[i], h});
    }
    return ring;
}

ExposureRing randomStar(std::mt19937_64& rng) {
    std::uniform_int_distribution<int> count(3, 14);
    std::uniform_real_distribution<double> angle(0.0, 2.0 * std::numbers::pi);
    std::uniform_int_distribution<int> radius(5, 2000);
    std::uniform_int_distribution<int> grid(0, 2);
    const int n = count(rng);
    std::vector<double> angles;
    for (int i = 0; i < n; ++i) angles.push_back(angle(rng));
    std::sort(angles.begin(), angles.end());
    // A coarse grid makes axis-parallel and integer crossings likely.
    const int coarse = grid(rng);
    const std::int64_t step = coarse == 0 ? 1 : (coarse == 1 ? 50 : 200);
    ExposureRing ring;
    for (double a : angles) {
        const double r = radius(rng);
        // Rounds to the nearest multiple of step: with step 200 a length of 130 along an axis
        // becomes 200 and one of 90 becomes 0. Vertices can therefore fall together, and the
        // caller skips rings that normalizeRing refuses.
        ring.push_back({static_cast<std::int64_t>(std::llround(r * std::cos(a) / static_cast<double>(step))) * step,
                        static_cast<std::int64_t>(std::llround(r * std::sin(a) / static_cast<double>(step))) * step});
    }
    return ring;
}

// Ear clipping skips the crossing test on what is left after an empty convex
// ear; the full canonical form must agree on every such rest.
void expectEarRestsStaySimple(const ExposureRing& ring, const std::string& name) {
    const std::size_t n = ring.size();
    for (std::size_t c = 0; c < n && n > 3; ++c) {
        const ExposurePoint& p = ring[(c + n - 1) % n];
        const ExposurePoint& q = ring[(c + 1) % n];
        if (orient(p, ring[c], q) <= 0) continue;
        bool empty = true;
        for (std::size_t i = 0; i < n; ++i) {
            if (i == c || ring[i] == p || ring[i] == q) continue;
            // Three non-negative signs put the point inside the triangle or on its border. With p
            // = (0,10), the corner (0,0) and q = (10,0), the point (5,5) on the cut gives 0 for
            // the last sign and still blocks the ear; without that the rest would touch itself
            // there.
            if (orient(p, ring[c], ring[i]) >= 0 && orient(ring[c], q, ring[i]) >= 0 && orient(q, p, ring[i]) >= 0) empty = false;
        }
        if (!empty) continue;
        ExposureRing full = ring;
        full.erase(full.begin() + static_cast<std::ptrdiff_t>(c));
        ExposureRing fast = full;
        const bool fullOk = normalizeRing(full);
        EXPECT_EQ(normalizeKnownSimpleRing(fast), fullOk) << name << " ear " << c;
        if (fullOk) {
            EXPECT_EQ(fast, full) << name << " ear " << c;
        }
    }
}

TEST(ExposureDecomposition, RandomSimplePolygonsDecomposeExactlyOrNotAtAll) {
    std::mt19937_64 rng(20261212);
    int rectilinear = 0;
    int allAngle = 0;
    int allAngleDecomposed = 0;
    for (int i = 0; i < 600; ++i) {
        const bool histogram = i % 3 == 0;
        ExposureRing ring = histogram ? randomHistogram(rng) : randomStar(rng);
        ExposureRing normalized = ring;
        if (!normalizeRing(normalized)) continue;  // rounding made it degenerate or self-touching
        expectEarRestsStaySimple(normalized, "case " + std::to_string(i));
        const std::int64_t span = i % 5 == 0 ? 3 : 0;
        std::vector<ExposureRing> pieces;
        const bool ok = decomposeExposureRing(ring, span, pieces);
        const std::string name = "case " + std::to_string(i) + " " + ringText(ring);
        if (ok) {
            expectExactPieces(ring, pieces, span, name);
        } else {
            EXPECT_TRUE(pieces.empty()) << name;
        }
        if (histogram) {
            ++rectilinear;
            // Vertical slabs of a rectilinear ring are rectangles.
            if (span == 0) {
                // Success is demanded at span 0 only: at span 3 a column can be just 1 or 2 wide,
                // so a refusal is legitimate there.
                EXPECT_TRUE(ok) << name;
            }
        } else {
            ++allAngle;
            allAngleDecomposed += ok ? 1 : 0;
        }
    }
    // Of the 600 rounds, 200 build histograms and 400 build stars. Rounds skipped after
    // normalizeRing are not counted, so these floors fail when too many of the random rings are
    // unusable.
    EXPECT_GT(rectilinear, 150);
    EXPECT_GT(allAngle, 250);
    RecordProperty("allAngleDecomposed", allAngleDecomposed);
    EXPECT_GT(allAngleDecomposed, allAngle / 10) << "the all-angle half must exercise the success path";
}

TEST(ExposureMerge, SharedBoundaryJoinsAndEverythingElseRefuses) {
    struct Case {
        const char* name;
        ExposureRing a, b;
        std::optional<ExposureRing> expected;
    };
    const ExposureRing square{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    // Two counter-clockwise neighbours run along their shared stretch in opposite directions; the
    // same square twice has no such stretch. In the T-junction x = 20 is shared only from y = 0 to
    // 10, so (20,10) stays as a corner while (20,0) drops out between (0,0) and (30,0).
    const Case cases[] = {
        {"two squares", square, {{10, 0}, {20, 0}, {20, 10}, {10, 10}}, ExposureRing{{0, 0}, {20, 0}, {20, 10}, {0, 10}}},
        {"T-junction", {{0, 0}, {20, 0}, {20, 20}, {0, 20}}, {{20, 0}, {30, 0}, {30, 10}, {20, 10}},
         ExposureRing{{0, 0}, {30, 0}, {30, 10}, {20, 10}, {20, 20}, {0, 20}}},
        {"triangles sharing a diagonal", {{0, 0}, {10, 3}, {3, 10}}, {{0, 0}, {5, -4}, {10, 0}, {10, 3}},
         ExposureRing{{0, 0}, {5, -4}, {10, 0}, {10, 3}, {3, 10}}},
        {"apart", square, {{20, 0}, {30, 0}, {30, 10}, {20, 10}}, std::nullopt},
        {"corner only", square, {{10, 10}, {20, 10}, {20, 20}, {10, 20}}, std::nullopt},
        {"the same square", square, square, std::nullopt},
        {"overlapping", square, {{5, 0}, {15, 0}, {15, 10}, {5, 10}}, std::nullopt},
        // Two shared pieces close a hole: the union has no single outline.
        {"cap over a U", {{0, 0}, {30, 0}, {30, 20}, {20, 20}, {20, 10}, {10, 10}, {10, 20}, {0, 20}},
         {{0, 20}, {30, 20}, {30, 30}, {0, 30}}, std::nullopt},
    };
    for (const auto& [name, a, b, expected] : cases) {
        ExposureRing merged{{9, 9}};
        const bool ok = mergeAdjacentRings(a, b, merged);
        EXPECT_EQ(ok, expected.has_value()) << name;
        if (ok && expected) {
            EXPECT_EQ(merged, *expected) << name << ": " << ringText(merged);
            EXPECT_EQ(int128Text(ringArea2(merged)), int128Text(ringArea2(a) + ringArea2(b))) << name;
        }
    }

    // Collinear points count: 202 + 54 points merge, 202 + 55 do not.
    const auto strip = [](int bottomPoints) {
        ExposureRing right;
        for (int x = 199; x < 199 + bottomPoints; ++x) right.push_back({x, 0});
        right.insert(right.end(), {{300, 0}, {300, 10}, {199, 10}});
        return right;
    };
    ExposureRing left{{0, 0}, {199, 0}, {199, 10}};
    for (int x = 198; x >= 0; --x) left.push_back({x, 10});
    ASSERT_EQ(left.size(), 202U);
    ExposureRing merged;
    EXPECT_TRUE(mergeAdjacentRings(left, strip(51), merged)) << "256 points together";
    // The limit counts the points handed in and not those left over: these 256 shrink to four
    // corners.
    EXPECT_EQ(merged, (ExposureRing{{0, 0}, {300, 0}, {300, 10}, {0, 10}}));
    EXPECT_FALSE(mergeAdjacentRings(left, strip(52), merged)) << "257 points together";
}

}  // namespace
