// The piece of a ring inside its sub-field cell, told without the clipper,
// is the clipper's piece vertex for vertex, and is told only where it is
// certain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "cutgeometry/RingInsideCell.h"
#include "cutgeometry/RingValidation.h"
#include "cutgeometry/SubFieldGrid.h"

namespace {

std::string ringCellText(const Path64& path) {
    std::string out;
    for (const Point64& p : path) out += "(" + std::to_string(p.x) + "," + std::to_string(p.y) + ")";
    return out;
}

// The cell of subFieldCellRectangle's form around the ring, `margin` away.
Path64 ringCellAround(const Path64& ring, std::int64_t margin) {
    std::int64_t x0 = ring.front().x, x1 = x0, y0 = ring.front().y, y1 = y0;
    for (const Point64& p : ring) {
        x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
    }
    return {{x0 - margin, y0 - margin}, {x0 - margin, y1 + margin}, {x1 + margin, y1 + margin}, {x1 + margin, y0 - margin}};
}

// The ring turned by a multiple of 90 degrees and mirrored as `how` says,
// in either turn, from any vertex, closed or not.
Path64 ringCellPlaced(Path64 ring, unsigned how, std::size_t start, bool close) {
    for (Point64& p : ring) {
        std::int64_t x = p.x, y = p.y;
        if ((how & 1U) != 0) x = -x;
        if ((how & 2U) != 0) y = -y;
        if ((how & 4U) != 0) std::swap(x, y);
        p = {x, y};
    }
    if ((how & 8U) != 0) std::reverse(ring.begin(), ring.end());
    std::rotate(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(start % ring.size()), ring.end());
    if (close) ring.push_back(ring.front());
    return ring;
}

// A y-monotone ring whose sides climb in steps of horizontal, vertical and
// 45-degree edges; the scale sets the step sizes.
Path64 ringCellStaircase(std::mt19937_64& random, std::int64_t scale) {
    const auto pick = [&](std::int64_t lo, std::int64_t hi) { return std::uniform_int_distribution<std::int64_t>(lo, hi)(random); };
    Path64 left, right;
    std::int64_t leftSlant = 0, rightSlant = 0;  // the side's last step: -1, 1 slanted, 0 not
    // Far enough apart that the sides never meet: each moves at most scale a rung.
    std::int64_t y = pick(-scale, scale), lx = pick(-scale, scale), rx = lx + 11 * scale + pick(0, scale);
    left.push_back({lx, y});
    right.push_back({rx, y});
    for (std::int64_t rung = pick(1, 5); rung > 0; --rung) {
        const std::int64_t dy = pick(1, scale);
        y += dy;
        struct Side {
            Path64* points;
            std::int64_t* x;
            std::int64_t* slant;
        };
        for (auto [side, x, slant] : {Side{&left, &lx, &leftSlant}, Side{&right, &rx, &rightSlant}}) {
            // The last rung slants, so that the top edge is not in line with
            // it; two slants in a row turn, so that no vertex is in line.
            if (rung == 1 || pick(0, 1) == 0) {
                *slant = *slant != 0 ? -*slant : (pick(0, 1) == 1 ? 1 : -1);
                *x += *slant * dy;
            } else {
                side->push_back({*x, y});
                *x += pick(0, 1) == 1 ? pick(1, scale) : -pick(1, scale);
                *slant = 0;
            }
            side->push_back({*x, y});
        }
    }
    Path64 ring = right;
    ring.insert(ring.end(), left.rbegin(), left.rend());
    ring.erase(std::unique(ring.begin(), ring.end()), ring.end());
    return ring;
}

TEST(RingInsideCell, TheToldPieceIsTheClippersPiece) {
    std::vector<Path64> shapes = {
        {{0, 0}, {10, 0}, {10, 5}, {0, 5}},                                     // rectangle
        {{0, 0}, {9, 0}, {9, 3}, {3, 3}, {3, 9}, {0, 9}},                       // L shape
        {{2, 0}, {8, 0}, {10, 2}, {10, 8}, {8, 10}, {2, 10}, {0, 8}, {0, 2}},   // octagon
        {{0, 0}, {4, 4}, {0, 8}},                                               // 45-degree triangle
        {{0, 0}, {1, 0}, {1, 1}, {0, 1}},                                       // one unit
        {{0, 0}, {6, 0}, {6, 2}, {4, 2}, {4, 4}, {2, 4}, {2, 6}, {0, 6}},       // stairs
    };
    std::mt19937_64 random(89);
    for (const std::int64_t scale : {std::int64_t{3}, std::int64_t{40}, std::int64_t{1'000'000'000'000}}) {
        for (int k = 0; k < 400; ++k) shapes.push_back(ringCellStaircase(random, scale));
    }
    const std::size_t fixed = 6;
    std::vector<int> told(shapes.size(), 0);
    for (std::size_t s = 0; s < shapes.size(); ++s) {
        for (unsigned how = 0; how < 16; ++how) {
            for (const std::int64_t scale : {std::int64_t{1}, std::int64_t{7'000'000}}) {
                Path64 ring = ringCellPlaced(shapes[s], how, how * 3U, how % 3 == 0);
                if (scale != 1 && s >= fixed) continue;  // the staircases have their own scales
                for (Point64& p : ring) p = {p.x * scale + 5, p.y * scale - 11};
                for (const std::int64_t margin : {1, 1000}) {
                    const Path64 cell = ringCellAround(ring, margin);
                    Path64 piece;
                    if (!ringInsideCellPiece(cell, {ring}, piece)) continue;
                    ++told[s];
                    const Paths64 clipped = clipPolygonToRectangle(cell, {ring});
                    ASSERT_EQ(clipped.size(), 1U) << ringCellText(ring);
                    ASSERT_EQ(ringCellText(piece), ringCellText(clipped.front())) << ringCellText(ring);
                }
            }
        }
    }
    // The fixed shapes are told in every placement, the staircases in every
    // placement that keeps them monotone in y (not turned by 90 degrees).
    for (std::size_t s = 0; s < shapes.size(); ++s) {
        if (s < fixed) EXPECT_EQ(told[s], 16 * 2 * 2) << ringCellText(shapes[s]);
        else EXPECT_GE(told[s], 8 * 2) << ringCellText(shapes[s]);
    }
}

// Convex hull of random points: rings slanted every way, thin ones too.
Path64 ringCellHull(std::mt19937_64& random, std::int64_t scale) {
    const auto pick = [&](std::int64_t lo, std::int64_t hi) { return std::uniform_int_distribution<std::int64_t>(lo, hi)(random); };
    Path64 points;
    for (std::int64_t k = pick(3, 9); k > 0; --k) points.push_back({pick(-scale, scale), pick(-scale, scale)});
    std::sort(points.begin(), points.end(), [](const Point64& a, const Point64& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
    const auto cross = [](const Point64& o, const Point64& a, const Point64& b) {
        return static_cast<__int128>(a.x - o.x) * (b.y - o.y) - static_cast<__int128>(a.y - o.y) * (b.x - o.x);
    };
    Path64 hull;
    for (int pass = 0; pass < 2; ++pass) {
        const std::size_t base = hull.size();
        for (const Point64& p : points) {
            while (hull.size() >= base + 2 && cross(hull[hull.size() - 2], hull.back(), p) <= 0) hull.pop_back();
            hull.push_back(p);
        }
        hull.pop_back();
        std::reverse(points.begin(), points.end());
    }
    return hull;
}

TEST(RingInsideCell, SlantedRingsAreToldOnlyWhereTheClippersRoundingChangesNothing) {
    const Path64 quadrilateral = {{0, 200}, {560, 0}, {700, 750}, {100, 1000}};
    std::mt19937_64 random(90);
    std::vector<Path64> hulls;
    for (const std::int64_t scale : {std::int64_t{20}, std::int64_t{3000}, std::int64_t{1'000'000'000'000}}) {
        for (int k = 0; k < 300; ++k) hulls.push_back(ringCellHull(random, scale));
    }
    int quadrilateralTold = 0;
    int hullsTold = 0;
    for (std::size_t s = 0; s <= hulls.size(); ++s) {
        const Path64& shape = s == hulls.size() ? quadrilateral : hulls[s];
        if (shape.size() < 3) continue;
        for (unsigned how = 0; how < 16; ++how) {
            const Path64 ring = ringCellPlaced(shape, how, how * 5U, how % 4 == 1);
            for (const std::int64_t margin : {1, 2, 1000}) {
                const Path64 cell = ringCellAround(ring, margin);
                Path64 piece;
                if (!ringInsideCellPiece(cell, {ring}, piece)) continue;
                EXPECT_NE(margin, 1) << ringCellText(ring);  // a rounded edge could reach the side
                (s == hulls.size() ? quadrilateralTold : hullsTold) += 1;
                const Paths64 clipped = clipPolygonToRectangle(cell, {ring});
                ASSERT_EQ(clipped.size(), 1U) << ringCellText(ring);
                ASSERT_EQ(ringCellText(piece), ringCellText(clipped.front())) << ringCellText(ring);
            }
        }
    }
    EXPECT_EQ(quadrilateralTold, 16 * 2);
    EXPECT_GT(hullsTold, 5000);
}

TEST(RingInsideCell, LeavesToTheClipperWhatItCannotTell) {
    const Path64 cell = {{0, 0}, {0, 100}, {100, 100}, {100, 0}};
    const Path64 square = {{10, 10}, {20, 10}, {20, 20}, {10, 20}};
    struct Case {
        const char* name;
        Path64 cell;
        Paths64 area;
    };
    const std::vector<Case> cases = {
        {"slanted sliver, under 4 wide at a vertex", cell, {{{10, 10}, {40, 20}, {39, 21}}}},
        {"slanted, 1 from the cell's side", cell, {{{1, 10}, {30, 12}, {20, 20}, {10, 20}}}},
        {"touches the cell edge", cell, {{{0, 10}, {20, 10}, {20, 20}, {0, 20}}}},
        {"reaches beyond the cell", cell, {{{90, 10}, {120, 10}, {120, 20}, {90, 20}}}},
        {"vertex in line with its neighbours", cell, {{{10, 10}, {15, 10}, {20, 10}, {20, 20}, {10, 20}}}},
        {"repeated vertex", cell, {{{10, 10}, {20, 10}, {20, 10}, {20, 20}, {10, 20}}}},
        {"U shape, not monotone in y", cell,
         {{{10, 10}, {40, 10}, {40, 40}, {30, 40}, {30, 20}, {20, 20}, {20, 40}, {10, 40}}}},
        {"crossing itself", cell, {{{10, 10}, {20, 20}, {20, 10}, {10, 20}}}},
        {"with a hole", cell, {square, {{12, 12}, {14, 12}, {14, 14}, {12, 14}}}},
        {"two rings", cell, {square, {{30, 30}, {40, 30}, {40, 40}, {30, 40}}}},
        {"no area", cell, {{{10, 10}, {20, 10}}}},
        {"cell of another form", {{0, 0}, {100, 0}, {100, 100}, {0, 100}}, {square}},
        {"beyond everyday coordinates", {{0, 0}, {0, std::int64_t{1} << 52}, {std::int64_t{1} << 52, std::int64_t{1} << 52}, {std::int64_t{1} << 52, 0}},
         {{{10, 10}, {std::int64_t{1} << 51, 10}, {std::int64_t{1} << 51, 20}, {10, 20}}}},
    };
    for (const Case& k : cases) {
        Path64 piece = {{7, 7}};
        EXPECT_FALSE(ringInsideCellPiece(k.cell, k.area, piece)) << k.name;
        EXPECT_EQ(ringCellText(piece), "(7,7)") << k.name;
    }
    Path64 piece;
    EXPECT_TRUE(ringInsideCellPiece(cell, {square}, piece));
}

}  // namespace

// The one-walk convexity answer may only ever say "simple" where the pairwise
// edge test says so too: a ring it takes wrongly (one winding twice, a fold,
// a repeated point, a ring past the exact range) would be stored unrepaired.
TEST(RingInsideCell, ConvexRingsAreSimpleAndNothingElseIsTakenForThem) {
    using Ring = std::vector<ShapePoint>;
    const std::int64_t far = std::int64_t{1} << 50;
    Ring parabola;  // 127 vertices turning one way, then 128: isSimpleRing's limit
    for (std::int64_t i = 0; i < 127; ++i) parabola.push_back({i, i * i});
    parabola.push_back(parabola.front());
    Ring longParabola;
    for (std::int64_t i = 0; i < 128; ++i) longParabola.push_back({i, i * i});
    longParabola.push_back(longParabola.front());
    struct Case {
        const char* name;
        Ring ring;
        bool convex;
    };
    const std::vector<Case> cases = {
        {"rectangle counter-clockwise", {{0, 0}, {10, 0}, {10, 5}, {0, 5}, {0, 0}}, true},
        {"rectangle clockwise", {{0, 0}, {0, 5}, {10, 5}, {10, 0}, {0, 0}}, true},
        {"triangle", {{0, 0}, {7, 1}, {2, 9}, {0, 0}}, true},
        {"octagon", {{2, 0}, {4, 0}, {6, 2}, {6, 4}, {4, 6}, {2, 6}, {0, 4}, {0, 2}, {2, 0}}, true},
        {"slanted quadrilateral", {{1, 0}, {9, 3}, {7, 8}, {-2, 6}, {1, 0}}, true},
        {"127 vertices", parabola, true},
        {"128 vertices", longParabola, false},
        {"L shape", {{0, 0}, {6, 0}, {6, 2}, {2, 2}, {2, 6}, {0, 6}, {0, 0}}, false},
        {"pentagram, winding twice", {{0, 10}, {6, -8}, {-10, 3}, {10, 3}, {-6, -8}, {0, 10}}, false},
        {"bow tie", {{0, 0}, {10, 10}, {10, 0}, {0, 10}, {0, 0}}, false},
        {"vertex on an edge's line", {{0, 0}, {5, 0}, {10, 0}, {10, 5}, {0, 5}, {0, 0}}, false},
        {"repeated vertex", {{0, 0}, {10, 0}, {10, 0}, {10, 5}, {0, 5}, {0, 0}}, false},
        {"fold back", {{0, 0}, {10, 0}, {5, 0}, {5, 5}, {0, 0}}, false},
        {"not closed", {{0, 0}, {10, 0}, {10, 5}, {0, 5}}, false},
        {"two points", {{0, 0}, {1, 1}}, false},
        {"past the exact range", {{0, 0}, {far, 0}, {far, 5}, {0, 5}, {0, 0}}, false},
        {"just inside the exact range", {{0, 0}, {far - 1, 0}, {far - 1, 5}, {0, 5}, {0, 0}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(convexSimpleRing(c.ring), c.convex);
        if (convexSimpleRing(c.ring)) {
            EXPECT_TRUE(isSimpleRing(c.ring));
        }
    }
}
