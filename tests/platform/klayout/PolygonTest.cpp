/*
 * Checks the geometry of contours, polygons and paths by point counts, boxes and exact doubled
 * areas. Contours are brought to one direction and starting point, which lets polygons drawn in
 * different ways compare equal. Paths are turned into outline polygons, once by the path itself
 * and once by two walks along its spine, and both outlines must cover the same ground.
 */
#include "platform/klayout/Polygon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/klayout/Path.h"
#include "platform/klayout/Region.h"

namespace {

using db::Point;
using Points = std::vector<Point>;

// Builds one contour from a ring. Compression drops repeated and straight-through points;
// removeReflected also drops points where the line turns back on itself.
db::PolygonContour contour(const Points& pts, bool hole, bool compress, bool removeReflected = false) {
    db::PolygonContour c;
    c.assign(pts.begin(), pts.end(), hole, compress, true, removeReflected);
    return c;
}

TEST(PolygonContour, NormalisesDirectionAndStartWhateverTheInput) {
    const Points square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    const db::PolygonContour reference = contour(square, false, false);
    EXPECT_EQ(reference.points(), square);  // counter-clockwise from the smallest point
    // The doubled area stays a whole number: 2 * 10 * 10 = 200. Its sign tells the direction, so a
    // hole of the same square gives -200.
    EXPECT_EQ(static_cast<long long>(reference.area2()), 200);
    for (std::size_t start = 0; start < 4; ++start) {
        Points p = square;
        std::rotate(p.begin(), p.begin() + static_cast<long>(start), p.end());
        EXPECT_EQ(contour(p, false, false), reference) << "start " << start;
        // Reversed in place after the first check, so each of the four starts is tried in both
        // directions.
        std::reverse(p.begin(), p.end());
        EXPECT_EQ(contour(p, false, false), reference) << "reversed, start " << start;
        // Holes run the other way round.
        EXPECT_EQ(static_cast<long long>(contour(p, true, false).area2()), -200) << "start " << start;
    }
}

TEST(PolygonContour, CompressesOnlyWhenAsked) {
    // The three counts are for the same ring without compression, with it, and with spikes removed
    // as well.
    struct Case {
        std::string name;
        Points ring;
        std::size_t uncompressed;
        std::size_t compressed;
        std::size_t withoutSpikes;
    };
    // In the spike case the second (10, 10) lies on the straight line from (15, 10) to (0, 10), so
    // compression alone drops it and leaves 5 points. The tip (15, 10) turns back and goes only
    // when spikes are removed, leaving 4. In the folded line (5, 0) lies between the other two, so
    // 2 points remain either way.
    const std::vector<Case> cases = {
        {"straight-through vertex", {{0, 0}, {5, 0}, {10, 0}, {10, 10}, {0, 10}}, 5, 4, 4},
        {"repeated vertex and closing point", {{0, 0}, {10, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}, 6, 4, 4},
        {"spike out and back", {{0, 0}, {10, 0}, {10, 10}, {15, 10}, {10, 10}, {0, 10}}, 6, 5, 4},
        {"folded line", {{0, 0}, {10, 0}, {5, 0}}, 3, 2, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(contour(c.ring, false, false).size(), c.uncompressed) << c.name;
        EXPECT_EQ(contour(c.ring, false, true).size(), c.compressed) << c.name;
        EXPECT_EQ(contour(c.ring, false, true, true).size(), c.withoutSpikes) << c.name;
    }
    // Compression never changes the area.
    EXPECT_EQ(contour(cases[2].ring, false, true, true).area2(), contour(cases[2].ring, false, false).area2());
}

TEST(Polygon, HoldsHolesAndTheirArea) {
    db::Polygon p;
    const Points hull = {{0, 0}, {0, 100}, {100, 100}, {100, 0}};  // clockwise on input
    const Points holeA = {{10, 10}, {20, 10}, {20, 20}, {10, 20}};
    const Points holeB = {{50, 50}, {60, 50}, {60, 60}, {50, 60}};
    p.assign_hull(hull.begin(), hull.end(), false);
    // The holes go in here as B, A and below as A, B; equality needs them held in an order that
    // does not depend on insertion.
    p.insert_hole(holeB.begin(), holeB.end(), false);
    p.insert_hole(holeA.begin(), holeA.end(), false);
    EXPECT_EQ(p.holes(), 2u);
    EXPECT_EQ(p.contours(), 3u);
    EXPECT_EQ(static_cast<long long>(p.area2()), 2 * (10000 - 100 - 100));
    EXPECT_EQ(p.box(), db::Box(0, 0, 100, 100));
    EXPECT_EQ(p.vertices(), 12u);

    db::Polygon q;  // same polygon, holes the other way round
    q.assign_hull(hull.rbegin(), hull.rend(), false);
    q.insert_hole(holeA.begin(), holeA.end(), false);
    q.insert_hole(holeB.begin(), holeB.end(), false);
    EXPECT_EQ(p, q);
}

TEST(Polygon, AreaIsExactAtTheEndsOfTheCoordinateRange) {
    const int lo = INT32_MIN, hi = INT32_MAX;
    const Points corners = {{lo, lo}, {hi, lo}, {hi, hi}, {lo, hi}};
    db::SimplePolygon p;
    p.assign_hull(corners.begin(), corners.end(), false);
    // hi is widened before the subtraction, since hi - lo overflows an int. The doubled area, 2 *
    // (2^32 - 1)^2, is nearly 2^65, so no 64-bit type can hold it.
    const db::area_type side = db::area_type(hi) - lo;
    EXPECT_TRUE(p.area2() == 2 * side * side);
}

TEST(Path, OutlineOfFlatExtendedAndRoundEnds) {
    const Points spine = {{0, 0}, {100, 0}, {100, 100}};
    db::Path flat(spine.begin(), spine.end(), 10);
    db::Polygon outline = flat.polygon();
    // A mitred L: 105 × 10 along x, then 95 × 10 up to the end.
    EXPECT_EQ(static_cast<long long>(outline.area2()), 2 * (1050 + 950));
    // Flat ends stop at x = 0 and y = 100, while half the width, 5, adds to the outer sides of the
    // corner at (100, 0).
    EXPECT_EQ(outline.box(), db::Box(0, -5, 105, 100));

    db::Path extended(spine.begin(), spine.end(), 10, 5, 5);
    EXPECT_EQ(extended.polygon().box(), db::Box(-5, -5, 105, 105));

    const Points longSpine = {{0, 0}, {10000, 0}, {10000, 10000}};
    // A negative width asks for round ends, here of radius 1000 / 2 = 500. The caps are polygons,
    // so the area may differ by 1% of the full circle's 785398.
    db::Path round(longSpine.begin(), longSpine.end(), -1000);
    EXPECT_TRUE(round.round());
    // The L of 20,000,000 and two half circles of radius 500, as polygons.
    EXPECT_NEAR(round.polygon().area(), 20000000 + 3.14159265 * 250000, 0.01 * 785398);

    const Points repeated = {{0, 0}, {0, 0}, {50, 0}, {100, 0}};
    // The repeated (0, 0) and the straight-through (50, 0) both go.
    EXPECT_EQ(db::Path(repeated.begin(), repeated.end(), 4).real_points(), (Points{{0, 0}, {100, 0}}));
}

}  // namespace

namespace {

// The outline the two walks of create_shifted_points give, as a polygon.
db::Polygon shiftedOutline(const db::Path& p, int ncircle) {
    // The first walk gives one side of the path and the second comes back along the other. Both
    // append to the same ring, so their order is what closes the outline. The walks take the
    // cleaned spine, not the raw points.
    const std::vector<db::Point> pts = p.real_points();
    std::vector<db::Point> ring;
    db::create_shifted_points(p.bgn_ext(), p.end_ext(), p.width(), true, pts.begin(), pts.end(), ncircle,
                              std::back_inserter(ring));
    db::create_shifted_points(p.bgn_ext(), p.end_ext(), p.width(), false, pts.begin(), pts.end(), ncircle,
                              std::back_inserter(ring));
    db::Polygon poly;
    poly.assign_hull(ring.begin(), ring.end());
    return poly;
}

TEST(Path, ShiftedPointsGiveTheOutlineOfPathPolygon) {
    struct Case {
        const char* name;
        Points spine;
        int width, bgn, end;
        long long area2;  // exact doubled area where the outline has no curve; -1 otherwise
    };
    // The extended case is 5 + 100 + 15 = 120 long and 10 wide, so 1200 before doubling. A single
    // point has only its extensions for length: (3 + 7) * 10 = 100.
    const std::vector<Case> cases = {
        {"straight flat", {{0, 0}, {100, 0}}, 10, 0, 0, 2 * 1000},
        {"straight extended", {{0, 0}, {100, 0}}, 10, 5, 15, 2 * 1200},
        {"mitred L", {{0, 0}, {100, 0}, {100, 100}}, 10, 0, 0, 2 * (1050 + 950)},
        {"single point box", {{50, 50}}, 10, 3, 7, 2 * 100},
        {"sharp turn back", {{0, 0}, {100, 0}, {0, 4}}, 10, 0, 0, -1},
        {"round straight", {{0, 0}, {1000, 0}}, -200, 0, 0, -1},
        {"round L", {{0, 0}, {10000, 0}, {10000, 10000}}, -1000, 0, 0, -1},
        {"round single point", {{0, 0}}, -1000, 0, 0, -1},
    };
    // Each cap takes half the points of a full circle, but no fewer than 2.
    const int ncircle = std::max(2, db::ms_num_circle_points / 2);
    for (const Case& c : cases) {
        const db::Path path(c.spine.begin(), c.spine.end(), c.width, c.bgn, c.end);
        const db::Polygon reference = path.polygon();
        const db::Polygon outline = shiftedOutline(path, path.round() ? ncircle : 2);
        // The exclusive or is empty when both cover the same ground. An outline that overlaps
        // itself could still have another area, so the areas are compared too.
        EXPECT_TRUE((db::Region(outline) ^ db::Region(reference)).empty()) << c.name;
        EXPECT_TRUE(outline.area2() == reference.area2()) << c.name;
        if (c.area2 >= 0) {
            EXPECT_EQ(static_cast<long long>(reference.area2()), c.area2) << c.name;
        }
        EXPECT_GT(static_cast<double>(reference.area2()), 0.0) << c.name;
    }
    // A round cap has ncircle points: a straight spine gives two caps.
    const Points straight = {{0, 0}, {1000, 0}};
    const db::Path round(straight.begin(), straight.end(), -200);
    for (int n : {2, 5, 16}) {
        // The straight sides add no points of their own: 5 per cap gives 10, and 16 gives 32.
        EXPECT_EQ(shiftedOutline(round, n).hull().size(), static_cast<std::size_t>(n == 2 ? 4 : 2 * n)) << n;
    }
    // Walking backward is walking the reversed spine forward.
    std::vector<db::Point> back, reversedForward;
    const Points l = {{0, 0}, {100, 0}, {100, 100}};
    const Points rl(l.rbegin(), l.rend());
    // The extensions belong to the ends of the spine, so they swap when it is reversed: 3 stays
    // with (0, 0) and 9 with (100, 100).
    db::create_shifted_points(3, 9, 10, false, l.begin(), l.end(), 2, std::back_inserter(back));
    db::create_shifted_points(9, 3, 10, true, rl.begin(), rl.end(), 2, std::back_inserter(reversedForward));
    EXPECT_EQ(back, reversedForward);
}

}  // namespace
