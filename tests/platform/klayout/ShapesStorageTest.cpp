/*
 * Stores polygons and boxes, reads them back, and expects the same points, property ids, bounding
 * boxes and order. A shared table of polygons feeds two tests: one inserts it three times and
 * reads it through handles and iterators, the other copies it into a second container through a
 * transformation. The region query test builds its own thousands of shapes from a seeded generator
 * and compares each answer with a plain scan over the boxes it recorded. Both tests that query by
 * region call layout.update() after the last insertion and before the first query.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/klayout/Layout.h"

namespace {

using db::Box;
using db::Point;

constexpr db::Coord kMin = std::numeric_limits<db::Coord>::min();
constexpr db::Coord kMax = std::numeric_limits<db::Coord>::max();

// The tests compare polygons point by point, so the cases with doubled or collinear points would
// lose their purpose if the hull were compressed here.
db::Polygon hullOf(const std::vector<Point>& points) {
    db::Polygon p;
    p.assign_hull(points.begin(), points.end(), false);  // every point kept
    return p;
}

// Holes go in uncompressed like the hull. An empty point list is passed on as an empty range,
// which the third hole of the "holes" case does.
db::Polygon withHoles(const std::vector<Point>& hull, const std::vector<std::vector<Point>>& holes) {
    db::Polygon p = hullOf(hull);
    for (const auto& hole : holes) p.insert_hole(hole.begin(), hole.end(), false);
    return p;
}

// Many vertices, no two steps alike: a star with jittered radii.
db::Polygon star(int vertices, db::Coord radius) {
    // The fixed seed gives the same star on each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::vector<Point> points;
    for (int i = 0; i < vertices; ++i) {
        const double a = 6.283185307179586 * i / vertices;
        // The factor lies between 0.5 and 1: with a radius of 100000000 the points are 50000000 to
        // 100000000 from the origin. As the angle only grows, the outline runs once around it.
        const double r = radius * (0.5 + 0.5 * std::uniform_real_distribution<double>(0.0, 1.0)(random));
        points.emplace_back(static_cast<db::Coord>(r * std::cos(a)), static_cast<db::Coord>(r * std::sin(a)));
    }
    return hullOf(points);
}

// One polygon and the property id it is stored with; the name labels failures.
struct Case {
    std::string name;
    db::Polygon polygon;
    db::properties_id_type id;
};

// The tests find the expected entry by position, so each call must return the same order. The ids
// include values on both sides of a power of two, 127 and 128 as well as 0xFFFFFFFF and
// 0x100000000, besides zero and the largest id.
std::vector<Case> cases() {
    return {
        {"empty", db::Polygon(), 0},
        {"square", db::Polygon(Box(0, 0, 10, 10)), 1},
        {"rectangle at the ends of the range", db::Polygon(Box(kMin, kMin, kMax, kMax)), 2},
        {"L-shape", hullOf({{0, 0}, {600, 0}, {600, 200}, {200, 200}, {200, 1200}, {0, 1200}}), 127},
        {"L-shape far out", hullOf({{kMax - 600, kMin}, {kMax, kMin}, {kMax, kMin + 200}, {kMax - 400, kMin + 200},
                                    {kMax - 400, kMax}, {kMax - 600, kMax}}),
         128},
        {"notched square", hullOf({{0, 0}, {10, 0}, {10, 5}, {5, 5}, {5, 10}, {0, 10}}), 3},
        {"triangle", hullOf({{0, 0}, {10, 0}, {0, 10}}), 4},
        {"diagonals across the whole range", hullOf({{kMin, 0}, {0, kMin}, {kMax, 0}, {0, kMax}}), 5},
        {"repeated and collinear points kept", hullOf({{0, 0}, {0, 0}, {5, 0}, {10, 0}, {10, 10}, {10, 10}, {0, 10}}),
         0xFFFFFFFFull},
        {"zero area", hullOf({{0, 0}, {10, 0}, {20, 0}}), 0x100000000ull},
        {"spike", hullOf({{0, 0}, {10, 0}, {10, 10}, {10, 20}, {10, 10}, {0, 10}}), 6},
        {"two points", hullOf({{0, 0}, {5, 5}}), 7},
        {"manhattan with a zero-length edge", hullOf({{0, 0}, {0, 0}, {0, 10}, {10, 10}, {10, 0}, {5, 0}}), 8},
        // A hole runs clockwise: its first edge from its smallest point goes up.
        {"holes", withHoles({{0, 0}, {100, 0}, {100, 100}, {0, 100}},
                            {{{10, 10}, {20, 10}, {20, 20}, {10, 20}}, {{50, 50}, {60, 55}, {55, 60}}, {}}),
         9},
        {"hole at the ends of the range", withHoles({{kMin, kMin}, {kMax, kMin}, {kMax, kMax}, {kMin, kMax}},
                                                    {{{kMin + 1, kMin + 1}, {kMax - 1, kMin + 1}, {kMax - 1, kMax - 1}}}),
         std::numeric_limits<db::properties_id_type>::max()},
        {"5000 vertices", star(5000, 100000000), 10},
    };
}

// Reads each shape as a polygon, boxes included, in iteration order. The check is an EXPECT
// because ASSERT macros need a function returning void.
std::vector<db::Polygon> storedPolygons(const db::Shapes& shapes) {
    std::vector<db::Polygon> out;
    for (db::ShapeIterator it = shapes.begin(db::ShapeIterator::All); !it.at_end(); ++it) {
        db::Polygon p;
        EXPECT_TRUE(it->polygon(p));
        out.push_back(p);
    }
    return out;
}

TEST(ShapesStorage, PolygonsComeBackPointForPointWithTheirIdsAndBoxes) {
    db::Layout layout;
    const db::cell_index_type top = layout.add_cell("TOP");
    const unsigned layer = layout.insert_layer(db::LayerProperties(1, 0));
    db::Shapes& shapes = layout.cell(top).shapes(layer);
    const std::vector<Case> table = cases();
    std::vector<db::Shape> handles;
    // Three rounds, so that records sit at every position of their group and
    // handles into early records are read after many more were added.
    for (int round = 0; round < 3; ++round) {
        // Handle i belongs to case i modulo the table size: with 16 cases, handle 35 is case 3 of
        // the third round.
        for (const Case& c : table) handles.push_back(shapes.insert(db::PolygonWithProperties(c.polygon, c.id)));
    }
    shapes.insert(Box(0, 0, 1, 1));  // other kinds follow the polygons
    // The handles were taken before this call, so the reads below also show that they survive it.
    layout.update();

    ASSERT_EQ(handles.size(), 3 * table.size());
    db::Polygon reused = table.back().polygon;  // a target with holes and points of its own
    for (std::size_t i = 0; i < handles.size(); ++i) {
        const Case& c = table[i % table.size()];
        SCOPED_TRACE(c.name);
        // Polygons are numbered from zero in the order of insertion.
        EXPECT_EQ(handles[i].index(), i);
        db::Polygon back;
        ASSERT_TRUE(handles[i].polygon(back));
        EXPECT_EQ(back, c.polygon);
        EXPECT_EQ(back.vertices(), c.polygon.vertices());
        EXPECT_EQ(back.area2(), c.polygon.area2());
        // The target still holds the previous case's polygon. When the empty case comes round
        // again at i = 16 it holds the 5000 points of the star, and anything left over from them
        // would break the comparison.
        ASSERT_TRUE(handles[i].polygon(reused));
        EXPECT_EQ(reused, c.polygon);
        EXPECT_EQ(handles[i].prop_id(), c.id);
        EXPECT_EQ(handles[i].bbox(), c.polygon.box());
    }

    // Iteration keeps insertion order, also through the index.
    std::vector<db::Polygon> expected;
    for (int round = 0; round < 3; ++round) {
        for (const Case& c : table) expected.push_back(c.polygon);
    }
    // The box was inserted last and reads back as a four-point polygon.
    expected.push_back(db::Polygon(Box(0, 0, 1, 1)));
    EXPECT_EQ(storedPolygons(shapes), expected);
    std::vector<std::uint32_t> touching;
    // The filter matters: the box (0, 0, 1, 1) lies in this region too, but the scan below covers
    // polygons only.
    for (db::ShapeIterator it = shapes.begin_touching(Box(-5, -5, 5, 5), db::ShapeIterator::Polygons); !it.at_end();
         ++it) {
        touching.push_back(it->index());
    }
    std::vector<std::uint32_t> scanned;
    for (std::uint32_t i = 0; i < handles.size(); ++i) {
        if (table[i % table.size()].polygon.box().touches(Box(-5, -5, 5, 5))) scanned.push_back(i);
    }
    // Comparing the vectors checks the order as well, so the query has to deliver indexes in
    // ascending order.
    EXPECT_EQ(touching, scanned);
    // Starts as the empty box and grows with each addition; the rectangle at the ends of the range
    // already stretches it over all coordinates.
    Box all;
    for (const Case& c : table) all += c.polygon.box();
    all += Box(0, 0, 1, 1);
    EXPECT_EQ(shapes.bbox(), all);
}

// The index keeps a shape's box as offsets into its leaf's box where the leaf
// is small enough and reads it from the store elsewhere; a leaf inside the
// region answers without either. Thousands of shapes (several levels), dense
// and sparse, each region answered through the index as by a scan of every box.
TEST(ShapesStorage, RegionQueriesThroughTheIndexMatchAScan) {
    db::Layout layout;
    const db::cell_index_type top = layout.add_cell("TOP");
    db::Shapes& shapes = layout.cell(top).shapes(layout.insert_layer(db::LayerProperties(1, 0)));
    std::mt19937 random(11);
    std::uniform_int_distribution<int> size(1, 40);
    std::vector<Box> polygonBoxes;
    std::vector<Box> boxBoxes;
    for (int i = 0; i < 4000; ++i) {
        // 3000 on a grid of pitch 50, then 1000 with 100 times the pitch and size.
        const db::Coord scale = i < 3000 ? 1 : 100;
        // The count restarts for the sparse shapes, so both sets begin at grid cell (0, 0). For i
        // = 3000 this gives k = 0, and x falls between 100 and 4000.
        const int k = i < 3000 ? i : i - 3000;
        const db::Coord x = ((k % 60) * 50 + size(random)) * scale;
        const db::Coord y = ((k / 60) * 50 - size(random)) * scale;
        // Sides are 6 to 45 units long and offsets reach 40, more than the pitch of 50 together,
        // so neighbours may overlap. C++ leaves open which of the two calls draws first; the test
        // holds either way because it records the finished box.
        const Box box(x, y, x + (5 + size(random)) * scale, y + (5 + size(random)) * scale);
        // Boxes and polygons are indexed separately, so each kind gets its own list, whose
        // positions equal the indexes.
        if (i % 7 == 3) {
            shapes.insert(box);
            boxBoxes.push_back(box);
        } else {
            // The notch is 1 to 4 units and the shortest side 6, so the hull is a true L whose
            // bounding box is exactly the box recorded for the scan.
            const db::Coord notch = 1 + size(random) % 4;
            shapes.insert(hullOf({box.p1(), {box.right(), box.bottom()}, {box.right(), box.bottom() + notch},
                                  {box.left() + notch, box.bottom() + notch}, {box.left() + notch, box.top()},
                                  {box.left(), box.top()}}));
            polygonBoxes.push_back(box);
        }
    }
    shapes.insert(db::Polygon());  // empty: never found
    // Keeps the list as long as the stored polygons; the empty box must not touch any region in
    // the scan either.
    polygonBoxes.push_back(Box());
    layout.update();
    // Without an index the comparisons below could match and still say nothing about it.
    ASSERT_TRUE(shapes.is_indexed());

    // The two regions taken from stored boxes start at the upper right corner of such a box, so
    // they share just that one point with it.
    const std::vector<std::pair<std::string, Box>> regions = {
        {"everything", Box(kMin, kMin, kMax, kMax)},
        {"the shapes' own extent", shapes.bbox()},
        {"a corner", Box(-100, -100, 120, 130)},
        {"a band across", Box(kMin, 1200, kMax, 1210)},
        {"a middle window", Box(1013, 517, 1999, 1488)},
        {"a point", Box(1500, 1000, 1500, 1000)},
        {"an edge only", Box(polygonBoxes[5].right(), polygonBoxes[5].top(), polygonBoxes[5].right() + 3,
                             polygonBoxes[5].top() + 3)},
        {"outside", Box(400000, 400000, 500000, 500000)},
        {"a window over the sparse shapes", Box(101300, 51700, 199900, 148800)},
        {"a band across the sparse shapes", Box(kMin, 120000, kMax, 121000)},
        {"a sparse shape's corner", Box(boxBoxes.back().right(), boxBoxes.back().top(), boxBoxes.back().right() + 3,
                                        boxBoxes.back().top() + 3)},
    };
    for (const auto& [name, region] : regions) {
        SCOPED_TRACE(name);
        std::vector<std::uint32_t> polygons;
        std::vector<std::uint32_t> boxes;
        for (db::ShapeIterator it = shapes.begin_touching(region, db::ShapeIterator::All); !it.at_end(); ++it) {
            (it->is_box() ? boxes : polygons).push_back(it->index());
        }
        std::vector<std::uint32_t> scannedPolygons;
        std::vector<std::uint32_t> scannedBoxes;
        // Ascending positions give the order the query is expected to keep.
        for (std::uint32_t i = 0; i < polygonBoxes.size(); ++i) {
            if (polygonBoxes[i].touches(region)) scannedPolygons.push_back(i);
        }
        for (std::uint32_t i = 0; i < boxBoxes.size(); ++i) {
            if (boxBoxes[i].touches(region)) scannedBoxes.push_back(i);
        }
        EXPECT_EQ(polygons, scannedPolygons);
        EXPECT_EQ(boxes, scannedBoxes);
    }
}

TEST(ShapesStorage, TransformedCopiesAndSimplePolygonsMatchTheObjects) {
    db::Shapes source;
    db::Shapes target;
    const std::vector<Case> table = cases();
    for (const Case& c : table) source.insert(db::PolygonWithProperties(c.polygon, c.id));
    // Mirrors, turns by 90 degrees and then shifts, which swaps x and y: (10, 0) goes to (0, 10)
    // and on to (3, 6).
    const db::ICplxTrans turn(1.0, 90.0, true, db::Vector(3, -4));
    for (db::ShapeIterator it = source.begin(db::ShapeIterator::All); !it.at_end(); ++it) {
        // Halving shows that the id passed through the callback: 127 must arrive as 63.
        target.insert(*it, turn, [](db::properties_id_type id) { return id / 2; });
    }
    ASSERT_EQ(target.size(), table.size());
    std::size_t i = 0;
    // The counter and the iterator advance together, which relies on the size check above and on
    // copies keeping the source order.
    for (db::ShapeIterator it = target.begin(db::ShapeIterator::All); !it.at_end(); ++it, ++i) {
        SCOPED_TRACE(table[i].name);
        db::Polygon back;
        ASSERT_TRUE(it->polygon(back));
        EXPECT_EQ(back, table[i].polygon.transformed(turn));
        EXPECT_EQ(it->prop_id(), table[i].id / 2);
    }

    db::SimplePolygon simple;
    // No point is repeated or collinear, so the hull equals that of hullOf() whether or not
    // assign_hull compresses by default.
    const std::vector<Point> points{{0, 0}, {7, 1}, {3, 9}};
    simple.assign_hull(points.begin(), points.end());
    const db::Shape shape = target.insert(db::SimplePolygonWithProperties(simple, 11));
    db::Polygon back;
    ASSERT_TRUE(shape.polygon(back));
    EXPECT_EQ(back, hullOf(points));
    EXPECT_EQ(shape.prop_id(), 11u);
}

}  // namespace
