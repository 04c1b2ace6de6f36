#include "platform/klayout/Region.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using db::Point;
using Points = std::vector<Point>;

db::SimplePolygon ring(const Points& pts) {
    db::SimplePolygon p;
    p.assign_hull(pts.begin(), pts.end(), false);  // uncompressed, as the import's audit builds them
    return p;
}

// The audit of self-touching contours merges a contour and expects: exactly
// one polygon with at least one hole whose contour areas add up to the
// contour's, and an empty difference between the two.
TEST(Region, MergesSelfTouchingContoursAsTheImportAuditExpects) {
    struct Case {
        std::string name;
        Points contour;
        std::size_t polygons;
        std::size_t holes;  // of the first polygon
    };
    const std::vector<Case> cases = {
        {"keyhole", {{0, 0}, {100, 0}, {100, 100}, {0, 100}, {0, 0}, {25, 25}, {25, 75}, {75, 75}, {75, 25}, {25, 25}}, 1, 1},
        {"squares meeting at a corner", {{0, 0}, {10, 0}, {10, 10}, {20, 10}, {20, 20}, {10, 20}, {10, 10}, {0, 10}}, 2, 0},
        {"bow-tie", {{0, 0}, {20, 10}, {20, 0}, {0, 10}}, 2, 0},
    };
    for (const Case& c : cases) {
        const db::SimplePolygon source = ring(c.contour);
        db::Region region(source);
        EXPECT_FALSE(region.is_merged()) << c.name;
        region.merge();
        ASSERT_EQ(region.count(), c.polygons) << c.name;
        EXPECT_EQ(region.begin()->holes(), c.holes) << c.name;
        db::area_type area2 = 0;
        for (const db::Polygon& p : region) {
            for (std::size_t k = 0; k < p.contours(); ++k) area2 += p.contour(k).area2();
        }
        // The merged area is the covered area: the keyhole's net area, the
        // two squares, the two triangles of the bow-tie (which winds both ways).
        const long long expected[] = {2 * (10000 - 2500), 2 * 200, 2 * 100};
        EXPECT_EQ(static_cast<long long>(area2), expected[&c - cases.data()]) << c.name;
        if (c.name != "bow-tie") {
            EXPECT_TRUE(area2 == source.area2()) << c.name;
            EXPECT_TRUE((region ^ db::Region(source)).empty()) << c.name;
        }
    }
}

TEST(Region, XorIsEmptyOnlyForTheSameArea) {
    const db::Box square(0, 0, 10, 10);
    // The same square with a straight-through vertex: same area, empty difference.
    EXPECT_TRUE((db::Region(square) ^ db::Region(ring({{0, 0}, {5, 0}, {10, 0}, {10, 10}, {0, 10}}))).empty());
    const db::Region diff = db::Region(square) ^ db::Region(db::Box(0, 0, 10, 11));
    ASSERT_EQ(diff.count(), 1u);
    EXPECT_EQ(diff.begin()->box(), db::Box(0, 10, 10, 11));
    EXPECT_TRUE((db::Region() ^ db::Region()).empty());
    EXPECT_EQ((db::Region(square) ^ db::Region()).count(), 1u);

    // A polygon with a hole, merged from two overlapping pieces.
    db::Region pieces;
    pieces.insert(db::Box(0, 0, 30, 10));
    pieces.insert(db::Box(0, 0, 10, 30));
    pieces.insert(db::Box(20, 0, 30, 30));
    pieces.insert(db::Box(0, 20, 30, 30));
    pieces.merge();
    ASSERT_EQ(pieces.count(), 1u);
    EXPECT_EQ(pieces.begin()->holes(), 1u);
    EXPECT_EQ(pieces.begin()->hole(0).bbox(), db::Box(10, 10, 20, 20));
}

}  // namespace
