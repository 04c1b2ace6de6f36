/*
 * Builds small layouts in memory and checks what can be read back: cells and layers by index and
 * name, shapes by kind and by region, array members and their placements, and the instances of a
 * cell. A layout hands out indices, and these lead to cells and to their shapes per layer. Region
 * queries must give the same answer before and after the layout is updated, since the update only
 * adds an index.
 */
#include "platform/klayout/Layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using db::Box;
using db::Point;
using db::Vector;

TEST(Layout, CellsAndLayersByIndexAndName) {
    db::Layout layout;
    EXPECT_EQ(layout.manager(), nullptr);
    layout.dbu(0.0005);
    EXPECT_EQ(layout.dbu(), 0.0005);

    EXPECT_EQ(layout.add_cell("TOP"), 0u);
    EXPECT_EQ(layout.add_cell("A"), 1u);
    EXPECT_EQ(layout.add_cell("A"), 2u);  // a taken name gets a suffix
    EXPECT_STREQ(layout.cell_name(2), "A$1");
    EXPECT_EQ(layout.cells(), 3u);
    db::Layout clashes;
    clashes.add_cell("B$2");
    // B$2 already sits at index 0, so these four calls fill indices 1 to 4 with B, B$1, B$3 and
    // B$4.
    for (int i = 0; i < 4; ++i) clashes.add_cell("B");
    EXPECT_STREQ(clashes.cell_name(3), "B$3");  // B, B$1, then B$2 is taken
    EXPECT_STREQ(clashes.cell_name(4), "B$4");
    EXPECT_EQ(layout.cell_by_name("A"), std::make_pair(true, 1u));
    EXPECT_FALSE(layout.cell_by_name("B").first);
    std::vector<std::string> names;
    for (const db::Cell& c : layout) names.push_back(layout.cell_name(c.cell_index()));
    EXPECT_EQ(names, (std::vector<std::string>{"TOP", "A", "A$1"}));

    EXPECT_EQ(layout.insert_layer(db::LayerProperties(1, 0)), 0u);
    EXPECT_EQ(layout.insert_layer(db::LayerProperties(1, 5)), 1u);
    std::vector<std::pair<int, int>> layers;
    // A layer iterator yields a pair whose second part points to the layer's properties.
    for (db::LayerIterator l = layout.begin_layers(); l != layout.end_layers(); ++l) {
        EXPECT_FALSE((*l).second->is_null());
        layers.emplace_back((*l).second->layer, (*l).second->datatype);
    }
    EXPECT_EQ(layers, (std::vector<std::pair<int, int>>{{1, 0}, {1, 5}}));
    EXPECT_TRUE(db::LayerProperties().is_null());
    EXPECT_TRUE(db::LayerProperties("metal").is_named());
}

TEST(Shapes, HoldEveryKindWithPropertyIdsAndFindThemByBox) {
    db::Layout layout;
    const db::cell_index_type top = layout.add_cell("TOP");
    const unsigned layer = layout.insert_layer(db::LayerProperties(1, 0));
    db::Shapes& shapes = layout.cell(top).shapes(layer);

    db::PropertiesSet props;
    props.insert(tl::Variant("tv.localShapeId"), tl::Variant(7ull));
    const db::properties_id_type id = db::properties_id(props);
    const std::vector<Point> spine = {{0, 100}, {50, 100}};
    // The property id has to be obtained first, because the shape stores only the id and not the
    // set.
    const db::Shape polygon = shapes.insert(db::PolygonWithProperties(db::Polygon(Box(0, 0, 10, 10)), id));
    shapes.insert(Box(20, 0, 30, 10));
    shapes.insert(db::Path(spine.begin(), spine.end(), 4));
    shapes.insert(db::Text("pin", db::Trans(Vector(200, 200))));
    EXPECT_EQ(shapes.size(), 4u);
    EXPECT_EQ(shapes.size(db::ShapeIterator::Polygons | db::ShapeIterator::Boxes), 2u);
    EXPECT_EQ(polygon.prop_id(), id);

    std::vector<db::Shape::object_type> kinds;
    for (db::ShapeIterator s = shapes.begin(db::ShapeIterator::All); !s.at_end(); ++s) kinds.push_back(s->type());
    EXPECT_EQ(kinds, (std::vector<db::Shape::object_type>{db::Shape::PolygonType, db::Shape::BoxType,
                                                          db::Shape::PathType, db::Shape::TextType}));

    // Every kind but texts converts to a polygon; only paths to a path.
    db::Polygon p;
    // The text comes after the path in this walk, and its failed path() call must leave the
    // variable alone for the width read after the loop to be 4.
    db::Path path;
    for (db::ShapeIterator s = shapes.begin(db::ShapeIterator::All); !s.at_end(); ++s) {
        EXPECT_EQ(s->polygon(p), !s->is_text());
        EXPECT_EQ(s->path(path), s->is_path());
    }
    EXPECT_EQ(path.width(), 4);

    struct Case {
        Box region;
        std::size_t found;
    };
    // Touching includes shared edges and corners: the first region meets the polygon at (10, 10)
    // and the box at (20, 10). The third is a single point on the path's lower edge, at y = 100 -
    // 4 / 2 = 98. The text counts as the point of its displacement.
    const std::vector<Case> cases = {{Box(10, 10, 20, 20), 2},  // corners of the polygon and the box
                                     {Box(11, 0, 19, 10), 0},   // the gap between them
                                     {Box(40, 98, 40, 98), 1},  // inside the path's outline
                                     {Box(200, 200, 200, 200), 1},
                                     {Box(-100, -100, 1000, 1000), 4}};
    for (int pass = 0; pass < 2; ++pass) {  // without and with the spatial index
        // The update builds the spatial index; the first pass has to run before it to cover the
        // search without one.
        if (pass == 1) layout.update();
        EXPECT_EQ(shapes.is_indexed(), pass == 1);
        for (const Case& c : cases) {
            std::size_t n = 0;
            for (db::ShapeIterator s = shapes.begin_touching(c.region, db::ShapeIterator::All); !s.at_end(); ++s) ++n;
            EXPECT_EQ(n, c.found) << "pass " << pass << " region " << c.region.left() << "," << c.region.bottom();
        }
    }
    // A box of zero size in the gap that was empty above. Inserting it puts the layout out of
    // date, yet the next query must find it without a new update.
    shapes.insert(Box(15, 5, 15, 5));
    EXPECT_FALSE(layout.is_updated());
    std::size_t n = 0;
    for (db::ShapeIterator s = shapes.begin_touching(Box(11, 0, 19, 10), db::ShapeIterator::All); !s.at_end(); ++s) ++n;
    EXPECT_EQ(n, 1u);
}

// A 3 × 2 array rotated by 90 degrees: the members come column by column,
// each with the array's orientation and its own displacement.
TEST(CellInstArray, EnumeratesMembersWithTheirPlacements) {
    const db::ICplxTrans trans(1.0, 90.0, false, Vector(1000, 0));
    // The first vector, (0, 100), has 3 steps and runs fastest; the second, (10, 0), has 2. Index
    // 4 is therefore step 1 along both, displaced by (1010, 100).
    const db::CellInstArray array(db::CellInst(3), trans, Vector(0, 100), Vector(10, 0), 3, 2);
    EXPECT_TRUE(array.is_regular_array());
    EXPECT_EQ(array.size(), 6u);
    EXPECT_EQ(array.cell_index(), 3u);
    std::vector<db::Trans> members;
    std::vector<std::uint64_t> indices;
    for (db::CellInstArray::iterator m = array.begin(); !m.at_end(); ++m) {
        members.push_back(*m);
        indices.push_back(m.index());
    }
    const std::vector<db::Trans> expected = {
        db::Trans(db::R90, Vector(1000, 0)),  db::Trans(db::R90, Vector(1000, 100)),
        db::Trans(db::R90, Vector(1000, 200)), db::Trans(db::R90, Vector(1010, 0)),
        db::Trans(db::R90, Vector(1010, 100)), db::Trans(db::R90, Vector(1010, 200))};
    EXPECT_EQ(members, expected);
    EXPECT_EQ(indices, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
    // A turn by 90 degrees takes (x, y) to (-y, x), so (1, 0) becomes (0, 1) and lands on (1010,
    // 101). By the same rule the cell box below becomes (-1, 0, 0, 5), and spread over the
    // displacements (1000, 0) to (1010, 200) it gives (999, 0, 1010, 205).
    EXPECT_EQ(array.complex_trans(members[4])(Point(1, 0)), Point(1010, 101));

    // The box of all members placing a cell of box (0, 0, 5, 1).
    EXPECT_EQ(array.bbox(Box(0, 0, 5, 1)), Box(999, 0, 1010, 205));

    // Built without vectors and counts, the array is one plain placement, and its only member is
    // the given transformation.
    const db::CellInstArray single(db::CellInst(1), db::Trans(db::M0, Vector(5, 5)));
    EXPECT_FALSE(single.is_regular_array());
    EXPECT_EQ(single.size(), 1u);
    EXPECT_EQ(*single.begin(), db::Trans(db::M0, Vector(5, 5)));
}

// Cell b has the higher index but is inserted first, so a list sorted by cell index would fail
// here.
TEST(Cell, ListsItsInstancesInInsertionOrder) {
    db::Layout layout;
    const db::cell_index_type top = layout.add_cell("TOP");
    const db::cell_index_type a = layout.add_cell("A");
    const db::cell_index_type b = layout.add_cell("B");
    db::Cell& cell = layout.cell(top);
    const db::Instance first = cell.insert(db::CellInstArray(db::CellInst(b), db::Trans()));
    // The whole 2 × 2 array is one entry in the cell's list; size() counts its four members. The
    // magnification of 2 makes it complex.
    const db::Instance second = cell.insert(
        db::CellInstArray(db::CellInst(a), db::ICplxTrans(2.0, 0.0, false, Vector()), Vector(10, 0), Vector(0, 10), 2, 2));
    std::vector<db::cell_index_type> order;
    std::vector<db::Instance> instances;
    for (db::InstanceIterator it = cell.begin(); !it.at_end(); ++it) {
        order.push_back(it->cell_index());
        instances.push_back(*it);
    }
    EXPECT_EQ(order, (std::vector<db::cell_index_type>{b, a}));
    EXPECT_EQ(instances, (std::vector<db::Instance>{first, second}));
    EXPECT_NE(first, second);
    EXPECT_EQ(second.size(), 4u);
    EXPECT_TRUE(second.is_complex());
    EXPECT_EQ(second.instances(), &cell.instances());
}

}  // namespace
