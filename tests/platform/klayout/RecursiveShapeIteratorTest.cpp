/*
 * Checks that db::RecursiveShapeIterator gives each shape below a start cell with the right
 * transform and instance path. walk flattens an iterator into a list of Occurrence values, which
 * is compared in order with boxes worked out by hand or with the result of walkAll, a plain
 * recursive walk that enters every instance. The cases cover regions, coordinate limits, cyclic
 * and very deep hierarchies, generated layouts and real files. Several tests walk both before and
 * after layout.update(), as the result must not depend on the index.
 */
#include "platform/klayout/RecursiveShapeIterator.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "platform/klayout/Reader.h"

namespace {

using db::Box;
using db::Vector;

// One shape as seen from the start cell. Lists of these are compared element by element, so the
// order of the visit is tested along with its content.
struct Occurrence {
    std::string cell;
    Box box;           // the shape's box in TOP's coordinates
    std::string path;  // TOP/<cell>[<instance index>(:<member index>)]...
    bool operator==(const Occurrence& o) const { return cell == o.cell && box == o.box && path == o.path; }
};

// Lets GoogleTest print readable values when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Occurrence& o) {
    return os << o.cell << " (" << o.box.left() << "," << o.box.bottom() << "," << o.box.right() << ","
              << o.box.top() << ") " << o.path;
}

// Builds text such as TOP/B[1:3]/C[0]. The member index appears only for instances with more than
// one member. The text starts with TOP whatever cell the walk began in, which does no harm as both
// compared lists are built by this function.
std::string pathText(const db::Layout& layout, const std::vector<db::InstElement>& path) {
    std::string text = "TOP";
    for (const db::InstElement& e : path) {
        text += "/" + std::string(layout.cell_name(e.inst_ptr.cell_index())) + "[" +
                std::to_string(e.inst_ptr.index());
        if (e.inst_ptr.size() > 1) text += ":" + std::to_string(e.array_inst.index());
        text += "]";
    }
    return text;
}

// Takes the iterator by value, so the caller's own copy does not advance. trans() carries the
// shape's box from its cell into the start cell.
std::vector<Occurrence> walk(db::RecursiveShapeIterator it) {
    std::vector<Occurrence> out;
    for (; !it.at_end(); it.next()) {
        out.push_back({it.layout()->cell_name(it.cell_index()), it.shape().bbox().transformed(it.trans()),
                       pathText(*it.layout(), it.path())});
    }
    return out;
}

// TOP holds a box, B magnified and rotated, and B as a 2 × 2 array rotated by
// 180 degrees; B holds a box and C mirrored; C holds a box.
class Hierarchy : public testing::Test {
protected:
    // Leaves the layout without a call to update(), so each test decides whether it walks with the
    // index or without it.
    void SetUp() override {
        top = layout.add_cell("TOP");
        const db::cell_index_type b = layout.add_cell("B");
        const db::cell_index_type c = layout.add_cell("C");
        layer = layout.insert_layer(db::LayerProperties(1, 0));
        layout.cell(c).shapes(layer).insert(Box(0, 0, 10, 5));
        layout.cell(b).shapes(layer).insert(Box(100, 100, 110, 110));
        // The mirror flips y, so C's box (0, 0, 10, 5) becomes (0, -5, 10, 0) and, moved by 50,
        // (0, 45, 10, 50) in B.
        layout.cell(b).insert(db::CellInstArray(db::CellInst(c), db::Trans(db::M0, Vector(0, 50))));
        layout.cell(top).shapes(layer).insert(Box(-5, -5, 0, 0));
        // Maps (x, y) to (1000 - 2y, 2x): B's box from 100 to 110 lands at x 780 to 800 and y 200
        // to 220.
        layout.cell(top).insert(db::CellInstArray(db::CellInst(b), db::ICplxTrans(2.0, 90.0, false, Vector(1000, 0))));
        layout.cell(top).insert(
            db::CellInstArray(db::CellInst(b), db::Trans(db::R180, Vector(0, 2000)), Vector(300, 0), Vector(0, 300), 2, 2));
    }

    db::Layout layout;
    db::cell_index_type top = 0;
    unsigned layer = 0;
};

TEST_F(Hierarchy, VisitsEveryOccurrenceWithItsTransformAndPath) {
    // A cell's own shapes come first, then its instances in order, each followed to the bottom
    // before the next.
    std::vector<Occurrence> expected = {
        {"TOP", Box(-5, -5, 0, 0), "TOP"},
        {"B", Box(780, 200, 800, 220), "TOP/B[0]"},
        {"C", Box(900, 0, 910, 20), "TOP/B[0]/C[0]"},
    };
    // Members (i along (300, 0) fastest, j along (0, 300)); R180 maps B's box
    // to (-110, -110, -100, -100) and C's to (-10, -50, 0, -45).
    const int offsets[4][2] = {{0, 0}, {300, 0}, {0, 300}, {300, 300}};
    // Member 3 has the offset (300, 2300), which puts B's box at (190, 2190, 200, 2200).
    for (int m = 0; m < 4; ++m) {
        const Vector d(offsets[m][0], 2000 + offsets[m][1]);
        const std::string member = "TOP/B[1:" + std::to_string(m) + "]";
        expected.push_back({"B", Box(-110, -110, -100, -100).moved(d), member});
        expected.push_back({"C", Box(-10, -50, 0, -45).moved(d), member + "/C[0]"});
    }
    // 11 occurrences in all: TOP's box, two through the magnified B, and two through each of the
    // four array members.
    EXPECT_EQ(walk(db::RecursiveShapeIterator(layout, layout.cell(top), layer)), expected);

    // Started below the top, paths and transforms are relative to that cell.
    const db::RecursiveShapeIterator fromB(layout, layout.cell(layout.cell_by_name("B").second), layer);
    // B's own box and the one in C; TOP's shape and the other placements of B are out of reach
    // from here.
    EXPECT_EQ(walk(fromB).size(), 2u);
}

TEST_F(Hierarchy, KeepsToARegionWithAndWithoutTheIndex) {
    // Touches member 0's box of B only (its corner at (-100, 1900)).
    const Box region(-100, 1900, -90, 1910);
    // Member 0 is moved by (0, 2000), so its box ends at the corner where the region starts. C's
    // box in the same member lies at y 1950 to 1955, outside the region.
    const std::vector<Occurrence> expected = {{"B", Box(-110, 1890, -100, 1900), "TOP/B[1:0]"}};
    EXPECT_EQ(walk(db::RecursiveShapeIterator(layout, layout.cell(top), layer, region)), expected);
    // From here the same region is searched through the index, which must neither lose the
    // touching shape nor add others.
    layout.update();
    EXPECT_EQ(walk(db::RecursiveShapeIterator(layout, layout.cell(top), layer, region)), expected);
    // The final argument asks for overlap instead of touch. Contact in a single corner point has
    // no area, so nothing is left.
    EXPECT_TRUE(walk(db::RecursiveShapeIterator(layout, layout.cell(top), layer, region, true)).empty());
    EXPECT_EQ(walk(db::RecursiveShapeIterator(layout, layout.cell(top), layer, Box(-10000, -10000, 10000, 10000)))
                  .size(),
              11u);
}

TEST_F(Hierarchy, ARegionReachingTheCoordinateLimitsKeepsEveryShapeInside) {
    // A marquee far out of zoom is clamped to the int32 range; widened for
    // rounding in each cell, its edges stay at the limits.
    constexpr db::Coord lo = std::numeric_limits<db::Coord>::min();
    constexpr db::Coord hi = std::numeric_limits<db::Coord>::max();
    const std::vector<Occurrence> all = walk(db::RecursiveShapeIterator(layout, layout.cell(top), layer));
    ASSERT_EQ(all.size(), 11u);
    // Puts different edges at the limits: left and bottom, right and top, left and top, then all
    // four. Widening an edge that is already at a limit would overflow and could lose shapes that
    // lie well inside.
    for (const Box& region : {Box(lo, lo, 10000, 10000), Box(-10000, -10000, hi, hi), Box(lo, -10000, 10000, hi),
                              Box(lo, lo, hi, hi)}) {
        EXPECT_EQ(walk(db::RecursiveShapeIterator(layout, layout.cell(top), layer, region)), all)
            << region.left() << " " << region.bottom() << " " << region.right() << " " << region.top();
    }
    layout.update();
    // Repeats the first region now that the layout is indexed.
    EXPECT_EQ(walk(db::RecursiveShapeIterator(layout, layout.cell(top), layer, Box(lo, lo, 10000, 10000))), all);
    // Only TOP's own box lies left of x = 0 and below y = 0.
    EXPECT_EQ(walk(db::RecursiveShapeIterator(layout, layout.cell(top), layer, Box(lo, lo, 0, 0))),
              (std::vector<Occurrence>{{"TOP", Box(-5, -5, 0, 0), "TOP"}}));
}

TEST(RecursiveShapeIterator, EndsOnARecursiveHierarchy) {
    db::Layout layout;
    const db::cell_index_type a = layout.add_cell("A");
    const db::cell_index_type b = layout.add_cell("B");
    const unsigned layer = layout.insert_layer(db::LayerProperties(1, 0));
    layout.cell(a).shapes(layer).insert(Box(0, 0, 1, 1));
    layout.cell(b).shapes(layer).insert(Box(0, 0, 2, 2));
    // A places B and B places A, so following each instance would go on without end. Both update()
    // and the walk have to cope with this.
    layout.cell(a).insert(db::CellInstArray(db::CellInst(b), db::Trans()));
    layout.cell(b).insert(db::CellInstArray(db::CellInst(a), db::Trans()));
    layout.update();
    // The boxes of A and B, once each: the A inside B is not entered again.
    EXPECT_EQ(walk(db::RecursiveShapeIterator(layout, layout.cell(a), layer)).size(), 2u);
}

// Hierarchies come from files: a chain of nested cells deeper than any call
// stack must update and walk without recursion.
TEST(RecursiveShapeIterator, WalksAChainDeeperThanTheCallStack) {
    constexpr int kDepth = 200000;
    db::Layout layout;
    const unsigned layer = layout.insert_layer(db::LayerProperties(1, 0));
    // All cells are created first, because each one places the cell with the next index.
    for (int i = 0; i < kDepth; ++i) layout.add_cell("C" + std::to_string(i));
    for (db::cell_index_type i = 0; i < kDepth; ++i) {
        layout.cell(i).shapes(layer).insert(Box(0, 0, 1, 1));
        // Each level shifts by 1, so the box of cell i lies at x = i as seen from cell 0. The last
        // cell places nothing.
        if (i + 1 < kDepth) layout.cell(i).insert(db::CellInstArray(db::CellInst(i + 1), db::Trans(Vector(1, 0))));
    }
    layout.update();
    EXPECT_EQ(layout.cell(0).bbox(), Box(0, 0, kDepth, 1));
    std::size_t n = 0;
    db::Box last;
    // Steps the iterator directly. walk would build a path text for every shape, and with the
    // depth growing by one each time that adds up to about 2 × 10^10 path elements.
    for (db::RecursiveShapeIterator it(layout, layout.cell(0), layer); !it.at_end(); it.next()) {
        ++n;
        last = it.shape().bbox().transformed(it.trans());
    }
    EXPECT_EQ(n, std::size_t(kDepth));
    EXPECT_EQ(last, Box(kDepth - 1, 0, kDepth, 1));
}

// Every shape under a cell, entering every instance: what the iterator must
// give whether or not it skips cells with nothing on the layer.
void walkAll(const db::Layout& layout, db::cell_index_type cell, unsigned layer, const db::ICplxTrans& trans,
             std::vector<db::InstElement>& path, std::vector<Occurrence>& out) {
    // Uses the call stack and has no check for cycles, so it suits only shallow hierarchies
    // without loops. Shapes are taken before instances because the lists are compared in the
    // iterator's order.
    const db::Cell& c = layout.cell(cell);
    for (db::ShapeIterator s = c.shapes(layer).begin(db::ShapeIterator::All); !s.at_end(); ++s) {
        out.push_back({layout.cell_name(cell), s->bbox().transformed(trans), pathText(layout, path)});
    }
    for (db::InstanceIterator i = c.begin(); !i.at_end(); ++i) {
        for (db::CellInstArray::iterator m = i->cell_inst().begin(); !m.at_end(); ++m) {
            const db::InstElement element{*i, m};
            path.push_back(element);
            // The parent's transform stands on the left, so a point is first mapped from the child
            // into this cell and then on to the start cell.
            walkAll(layout, i->cell_index(), layer, trans * element.complex_trans(), path, out);
            // path is shared by all levels; without this, later siblings would carry the elements
            // of earlier ones.
            path.pop_back();
        }
    }
}

// Generated hierarchies where each layer lives in a few cells only, reached
// through rotations, mirrors, magnifications and skewed arrays.
TEST(RecursiveShapeIterator, SkippingCellsWithoutTheLayerChangesNoOccurrence) {
    for (std::uint64_t seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        std::uint64_t state = seed;
        // A multiply-and-add generator that wraps modulo 2^64. The result comes from the upper
        // bits, as the low bits of such a generator repeat after short periods. Each draw advances
        // the shared state, so adding or removing one changes everything generated after it.
        const auto random = [&state](std::uint64_t range) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            return (state >> 33) % range;
        };
        db::Layout layout;
        constexpr int kCells = 12;
        for (int i = 0; i < kCells; ++i) layout.add_cell("C" + std::to_string(i));
        std::vector<unsigned> layers;
        for (int l = 0; l < 3; ++l) layers.push_back(layout.insert_layer(db::LayerProperties(l + 1, 0)));
        const db::Orientation orientations[] = {db::R0, db::R90, db::R180, db::R270, db::M0, db::M45, db::M90, db::M135};
        for (db::cell_index_type i = 0; i < kCells; ++i) {
            for (std::size_t l = 0; l < layers.size(); ++l) {
                // Keeps about one cell in four per layer, so many cells have nothing on a given
                // layer and give the iterator something to skip.
                if (random(4) != 0) continue;
                const auto x = static_cast<db::Coord>(random(100)), y = static_cast<db::Coord>(random(100));
                layout.cell(i).shapes(layers[l]).insert(Box(x, y, x + 1 + static_cast<db::Coord>(random(20)), y + 3));
            }
            // Only cells further down, so the hierarchy has no cycle.
            for (db::cell_index_type j = i + 1; j < kCells; ++j) {
                if (random(3) != 0) continue;
                const Vector at(static_cast<db::Coord>(random(1000)), static_cast<db::Coord>(random(1000)));
                switch (random(3)) {
                case 0: layout.cell(i).insert(db::CellInstArray(db::CellInst(j), db::Trans(orientations[random(8)], at))); break;
                case 1:
                    layout.cell(i).insert(db::CellInstArray(
                        db::CellInst(j), db::ICplxTrans(1.5, 30.0 * static_cast<double>(random(12)), random(2) == 1, at)));
                    break;
                default:
                    // Six members on a lattice whose steps are neither parallel to the axes nor at
                    // right angles to each other.
                    layout.cell(i).insert(db::CellInstArray(db::CellInst(j), db::Trans(orientations[random(8)], at),
                                                            Vector(200, 30), Vector(-20, 150), 2, 3));
                    break;
                }
            }
        }
        // Must follow the last insertion, so that the index the walks below use covers the
        // complete layout.
        layout.update();
        for (unsigned layer : layers) {
            std::vector<Occurrence> expected;
            std::vector<db::InstElement> path;
            // Both walks start at cell 0, so cells it does not reach are left out on both sides.
            walkAll(layout, 0, layer, db::ICplxTrans(), path, expected);
            EXPECT_EQ(walk(db::RecursiveShapeIterator(layout, layout.cell(0), layer)), expected) << layer;
        }
    }
}

// The real files whose hierarchies the native build accepts (arrays in all
// orientations, skewed and rotated lattices, magnified and 5.73-degree
// placements, one large flat cell): from every top cell, on every layer, the
// iterator gives the occurrences of a walk that enters every instance.
TEST(RecursiveShapeIterator, RealFilesGiveTheOccurrencesOfAPlainWalk) {
    TV_REQUIRE_REAL_TESTDATA();
    for (const char* file : {"arefs.gds", "arefs_skew.gds", "issue-1353.gds", "issue_568_au.gds", "t11.gds", "t166_au.gds"}) {
        SCOPED_TRACE(file);
        db::Layout layout;
        tl::InputStream stream((tvtest::realTestDataDir() / "gds" / file).string());
        db::Reader(stream).read(layout);
        // Marks each cell that some instance refers to; those left unmarked are the top cells.
        std::vector<bool> placed(layout.cells(), false);
        for (const db::Cell& cell : layout) {
            for (db::InstanceIterator i = cell.begin(); !i.at_end(); ++i) placed[i->cell_index()] = true;
        }
        std::size_t occurrences = 0;
        for (db::cell_index_type top = 0; top < layout.cells(); ++top) {
            if (placed[top]) continue;
            for (unsigned layer = 0; layer < layout.layers(); ++layer) {
                std::vector<Occurrence> expected;
                std::vector<db::InstElement> path;
                walkAll(layout, top, layer, db::ICplxTrans(), path, expected);
                const std::vector<Occurrence> got = walk(db::RecursiveShapeIterator(layout, layout.cell(top), layer));
                // Stops at a differing count before comparing contents. The comparison after it is
                // a plain bool, so a mismatch reports the cell and layer and not two long lists.
                ASSERT_EQ(got.size(), expected.size()) << layout.cell_name(top) << " layer " << layer;
                EXPECT_TRUE(got == expected) << layout.cell_name(top) << " layer " << layer;
                occurrences += got.size();
            }
        }
        // Two empty walks would agree as well, so each file must yield at least one occurrence.
        EXPECT_GT(occurrences, 0u);
    }
}

}  // namespace
