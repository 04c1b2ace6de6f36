#include "platform/klayout/RecursiveShapeIterator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using db::Box;
using db::Vector;

struct Occurrence {
    std::string cell;
    Box box;           // the shape's box in TOP's coordinates
    std::string path;  // TOP/<cell>[<instance index>(:<member index>)]...
    bool operator==(const Occurrence& o) const { return cell == o.cell && box == o.box && path == o.path; }
};

std::ostream& operator<<(std::ostream& os, const Occurrence& o) {
    return os << o.cell << " (" << o.box.left() << "," << o.box.bottom() << "," << o.box.right() << ","
              << o.box.top() << ") " << o.path;
}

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
    void SetUp() override {
        top = layout.add_cell("TOP");
        const db::cell_index_type b = layout.add_cell("B");
        const db::cell_index_type c = layout.add_cell("C");
        layer = layout.insert_layer(db::LayerProperties(1, 0));
        layout.cell(c).shapes(layer).insert(Box(0, 0, 10, 5));
        layout.cell(b).shapes(layer).insert(Box(100, 100, 110, 110));
        layout.cell(b).insert(db::CellInstArray(db::CellInst(c), db::Trans(db::M0, Vector(0, 50))));
        layout.cell(top).shapes(layer).insert(Box(-5, -5, 0, 0));
        layout.cell(top).insert(db::CellInstArray(db::CellInst(b), db::ICplxTrans(2.0, 90.0, false, Vector(1000, 0))));
        layout.cell(top).insert(
            db::CellInstArray(db::CellInst(b), db::Trans(db::R180, Vector(0, 2000)), Vector(300, 0), Vector(0, 300), 2, 2));
    }

    db::Layout layout;
    db::cell_index_type top = 0;
    unsigned layer = 0;
};

TEST_F(Hierarchy, VisitsEveryOccurrenceWithItsTransformAndPath) {
    std::vector<Occurrence> expected = {
        {"TOP", Box(-5, -5, 0, 0), "TOP"},
        {"B", Box(780, 200, 800, 220), "TOP/B[0]"},
        {"C", Box(900, 0, 910, 20), "TOP/B[0]/C[0]"},
    };
    // Members (i along (300, 0) fastest, j along (0, 300)); R180 maps B's box
    // to (-110, -110, -100, -100) and C's to (-10, -50, 0, -45).
    const int offsets[4][2] = {{0, 0}, {300, 0}, {0, 300}, {300, 300}};
    for (int m = 0; m < 4; ++m) {
        const Vector d(offsets[m][0], 2000 + offsets[m][1]);
        const std::string member = "TOP/B[1:" + std::to_string(m) + "]";
        expected.push_back({"B", Box(-110, -110, -100, -100).moved(d), member});
        expected.push_back({"C", Box(-10, -50, 0, -45).moved(d), member + "/C[0]"});
    }
    EXPECT_EQ(walk(db::RecursiveShapeIterator(layout, layout.cell(top), layer)), expected);

    // Started below the top, paths and transforms are relative to that cell.
    const db::RecursiveShapeIterator fromB(layout, layout.cell(layout.cell_by_name("B").second), layer);
    EXPECT_EQ(walk(fromB).size(), 2u);
}

TEST_F(Hierarchy, KeepsToARegionWithAndWithoutTheIndex) {
    // Touches member 0's box of B only (its corner at (-100, 1900)).
    const Box region(-100, 1900, -90, 1910);
    const std::vector<Occurrence> expected = {{"B", Box(-110, 1890, -100, 1900), "TOP/B[1:0]"}};
    EXPECT_EQ(walk(db::RecursiveShapeIterator(layout, layout.cell(top), layer, region)), expected);
    layout.update();
    EXPECT_EQ(walk(db::RecursiveShapeIterator(layout, layout.cell(top), layer, region)), expected);
    EXPECT_TRUE(walk(db::RecursiveShapeIterator(layout, layout.cell(top), layer, region, true)).empty());
    EXPECT_EQ(walk(db::RecursiveShapeIterator(layout, layout.cell(top), layer, Box(-10000, -10000, 10000, 10000)))
                  .size(),
              11u);
}

TEST(RecursiveShapeIterator, EndsOnARecursiveHierarchy) {
    db::Layout layout;
    const db::cell_index_type a = layout.add_cell("A");
    const db::cell_index_type b = layout.add_cell("B");
    const unsigned layer = layout.insert_layer(db::LayerProperties(1, 0));
    layout.cell(a).shapes(layer).insert(Box(0, 0, 1, 1));
    layout.cell(b).shapes(layer).insert(Box(0, 0, 2, 2));
    layout.cell(a).insert(db::CellInstArray(db::CellInst(b), db::Trans()));
    layout.cell(b).insert(db::CellInstArray(db::CellInst(a), db::Trans()));
    layout.update();
    EXPECT_EQ(walk(db::RecursiveShapeIterator(layout, layout.cell(a), layer)).size(), 2u);
}

// Hierarchies come from files: a chain of nested cells deeper than any call
// stack must update and walk without recursion.
TEST(RecursiveShapeIterator, WalksAChainDeeperThanTheCallStack) {
    constexpr int kDepth = 200000;
    db::Layout layout;
    const unsigned layer = layout.insert_layer(db::LayerProperties(1, 0));
    for (int i = 0; i < kDepth; ++i) layout.add_cell("C" + std::to_string(i));
    for (db::cell_index_type i = 0; i < kDepth; ++i) {
        layout.cell(i).shapes(layer).insert(Box(0, 0, 1, 1));
        if (i + 1 < kDepth) layout.cell(i).insert(db::CellInstArray(db::CellInst(i + 1), db::Trans(Vector(1, 0))));
    }
    layout.update();
    EXPECT_EQ(layout.cell(0).bbox(), Box(0, 0, kDepth, 1));
    std::size_t n = 0;
    db::Box last;
    for (db::RecursiveShapeIterator it(layout, layout.cell(0), layer); !it.at_end(); it.next()) {
        ++n;
        last = it.shape().bbox().transformed(it.trans());
    }
    EXPECT_EQ(n, std::size_t(kDepth));
    EXPECT_EQ(last, Box(kDepth - 1, 0, kDepth, 1));
}

}  // namespace
