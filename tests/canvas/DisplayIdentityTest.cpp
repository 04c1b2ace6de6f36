/*
 * Checks that a shape drawn in a db::Layout can be traced back to the document shape it came from.
 * The usual path is that a helper makes a document with picometre geometry, build() projects it
 * into a layout, a RecursiveShapeIterator walks that layout, and the identity, path or key found
 * for a shape is compared with the document. Other cases use hand-made layouts, properties or
 * bindings that deviate in one point and must be refused. Whole-layout validation and single-shape
 * resolution also need an index made from the document. The digest of source files is tested on
 * real temporary files.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <thread>

#include "CanvasDocuments.h"
#include "TestSupport.h"
#include "canvas/DisplayIdentity.h"
#include "canvas/DisplayLayoutBuilder.h"
#include "platform/klayout/Properties.h"

using namespace canvastest;

namespace {

// The layout is held by pointer, so a Built can be returned or moved while the layout stays at its
// address and cell references into it remain good.
struct Built {
    std::unique_ptr<db::Layout> layout = std::make_unique<db::Layout>();
    DisplayCellIndexMap cells;
    const db::Cell& top(const std::string& name = "TOP") const { return layout->cell(cells.at(name)); }
};

// dbuPm is the database unit in picometres: the default 1000 gives 1 nm, so a coordinate of 10000
// pm becomes 10 units. A failed projection is recorded with EXPECT because gtest's ASSERT macros
// cannot be used in a function that returns a value; the caller then carries on with what was
// built.
Built build(const DisplayDocument& document, std::int64_t dbuPm = 1000) {
    Built b;
    std::string error;
    EXPECT_TRUE(buildNmDisplayProjection(*b.layout, document, dbuPm, error, b.cells)) << error;
    return b;
}

// The texts are stored exactly as given, which lets tests write ids that are not canonical. An
// empty part leaves the part property out altogether instead of storing an empty text.
db::properties_id_type identityProps(const std::string& id, const std::string& part) {
    db::PropertiesSet set;
    set.insert(tl::Variant(kDisplayIdProperty), tl::Variant(id));
    if (!part.empty()) set.insert(tl::Variant(kDisplayPartProperty), tl::Variant(part));
    return db::properties_id(set);
}

// Coordinates are database units, not picometres as in the documents. A props value of 0 means a
// shape without properties.
void insertSquare(db::Layout& layout, db::cell_index_type cell, unsigned layer, db::properties_id_type props,
                  db::Coord x = 0, db::Coord y = 0, db::Coord side = 10) {
    db::Polygon polygon(db::Box(x, y, x + side, y + side));
    layout.cell(cell).shapes(layer).insert(db::PolygonWithProperties(polygon, props));
}

// Reads every shape of layer 0 under the top cell.
std::vector<DisplayIdentityRead> readAll(const DisplayDocument& document, const db::Layout& layout,
                                         const db::Cell& top) {
    std::vector<DisplayIdentityRead> reads;
    // The iterator itself is handed over, not just the shape, because it also knows the chain of
    // instances leading to it. Layer index 0 is the first one inserted in a layout.
    for (db::RecursiveShapeIterator it(layout, top, 0); !it.at_end(); ++it) {
        reads.push_back(readDisplayIdentity(document, layout, it, layout.get_properties(0)));
    }
    return reads;
}

// A "sidecar" hierarchy: TOP (a square) places A twice (mirrored and
// magnified 2, then plain); A (a square) places B rotated by 90 degrees;
// B holds a polygon with a hole. Occurrence paths follow the placements.
DisplayDocument hierarchyDocument() {
    DisplayDocument document("TOP");
    for (const char* cell : {"TOP", "A", "B"}) document.addCell(cell, ShapeSyncState::Synced);
    // A is placed twice, so its square has two occurrence paths and so has the polygon in B below
    // it: three shapes give five occurrences.
    const struct {
        std::uint64_t id;
        const char* cell;
        std::vector<std::string> paths;
        DisplayGeometryPart part;
    } shapes[] = {
        {1, "TOP", {"TOP"}, polygonPart(rect(0, 0, 4000, 4000))},
        {2, "A", {"TOP/A[0]", "TOP/A[1]"}, polygonPart(rect(1000, 1000, 3000, 2000))},
        {3, "B", {"TOP/A[0]/B[0]", "TOP/A[1]/B[0]"}, polygonPart(rect(0, 0, 9000, 9000), {rect(3000, 3000, 6000, 6000)})},
    };
    for (const auto& s : shapes) {
        document.addShape(sidecarShape(s.id, s.cell, s.paths));
        document.setShapeGeometry(geometryOf(s.id, {s.part}));
    }
    // The matrix is given by rows, so a point maps to (m11 x + m12 y, m21 x + m22 y). The
    // displacement is in picometres, and dyPm keeps its default.
    const auto place = [&](std::uint64_t id, const char* parent, const char* target, double m11, double m12, double m21,
                           double m22, double dx) {
        DisplayInstance instance;
        instance.id = id;
        instance.parentCellName = parent;
        instance.targetCellName = target;
        instance.m11 = m11;
        instance.m12 = m12;
        instance.m21 = m21;
        instance.m22 = m22;
        instance.dxPm = dx;
        document.addInstance(instance);
    };
    // The matrix (2, 0, 0, -2) doubles both coordinates and flips y. At 1000 pm per unit the
    // displacement is 50 units; the plain placement goes to -50, which keeps the two apart.
    place(1, "TOP", "A", 2, 0, 0, -2, 50000);
    place(2, "TOP", "A", 1, 0, 0, 1, -50000);
    // (0, -1, 1, 0) takes the point (1, 0) to (0, 1), a quarter turn counterclockwise.
    place(3, "A", "B", 0, -1, 1, 0, 20000);
    return document;
}

TEST(DisplayIdentity, CanonicalDecimalTexts) {
    // A number has exactly one accepted spelling: digits without sign, blanks, exponent or leading
    // zero, with "0" itself allowed. 2^64 - 1 is the largest value, and 2^64 is refused rather
    // than wrapped to 0. An empty optional stands for refusal.
    const struct {
        const char* text;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"7", 7},          {"0", 0},       {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"07", {}},        {"+7", {}},     {" 7", {}},
        {"7 ", {}},        {"-1", {}},     {"18446744073709551616", {}},
        {"", {}},          {"1e3", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parseCanonicalUnsigned(c.text), c.value) << '"' << c.text << '"';
}

TEST(DisplayIdentity, ReadsOnlyCanonicalIdentitiesOfExistingParts) {
    const DisplayDocument document = tableDocument(squares(7));
    Built b = build(document);
    const db::cell_index_type top = b.cells.at("TOP");
    // Shape 7 sits at (120 nm, 0) with side 10 nm: extra copies with hand-made properties.
    const struct {
        const char* id;
        const char* part;
        bool valid;
    } cases[] = {{"7", "0", true}, {"07", "0", false}, {"+7", "0", false}, {" 7", "0", false},
                 {"7 ", "0", false}, {"18446744073709551616", "0", false}, {"7", "", false},
                 {"7", "1", false},  {"7", "00", false}, {"0", "0", false}};
    // The geometry is the same in each case and matches shape 7, so the property texts alone
    // decide. Besides the badly spelled numbers there are well-formed ones that lead nowhere:
    // shape 7 has no part 1, and there is no shape 0.
    for (const auto& c : cases) {
        db::Layout layout;
        // A layout of its own for each case, set to 0.001 micrometres per unit, because a read
        // under another unit is refused whatever the properties say.
        layout.dbu(0.001);
        const db::cell_index_type cell = layout.add_cell("TOP");
        const unsigned layer = layout.insert_layer(db::LayerProperties(1, 0));
        insertSquare(layout, cell, layer, identityProps(c.id, c.part), 120, 0);
        const std::vector<DisplayIdentityRead> reads = readAll(document, layout, layout.cell(cell));
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].valid, c.valid) << c.id << "/" << c.part;
        if (c.valid) {
            EXPECT_EQ(reads[0].displayId, 7u);
            // The ordinal in the key is the table row, which the test table numbers as ten times
            // the display id: 70 for shape 7.
            EXPECT_EQ(reads[0].key.sourceShapeOrdinal, 70);
            EXPECT_EQ(reads[0].key.instancePath, "TOP");
        }
    }
    // "db" layouts must be in 1 nm units.
    for (const DisplayIdentityRead& read : readAll(document, *b.layout, b.layout->cell(top))) EXPECT_TRUE(read.valid);
    // Just the unit changes. Integer coordinates and properties are still those that read as valid
    // a line earlier, yet the reads must now fail since the same numbers mean twice the size.
    b.layout->dbu(0.002);
    for (const DisplayIdentityRead& read : readAll(document, *b.layout, b.layout->cell(top))) EXPECT_FALSE(read.valid);
}

TEST(DisplayIdentity, GeometryComparesInCanonicalRingForm) {
    const Ring outline = rect(0, 0, 10000, 10000);
    const std::vector<Ring> holes{rect(1000, 1000, 2000, 2000), rect(5000, 5000, 7000, 6000)};
    const DisplayDocument drawn = tableDocument({{polygonPart(outline, holes)}});
    // The layout is drawn once and stays fixed; the cases below change the document that it is
    // compared with.
    const Built b = build(drawn);
    const struct {
        const char* name;
        DisplayGeometryPart part;
        bool valid;
    } cases[] = {
        {"as drawn", polygonPart(outline, holes), true},
        {"other start vertex", polygonPart({outline[2], outline[3], outline[0], outline[1]}, holes), true},
        {"other direction", polygonPart({outline[3], outline[2], outline[1], outline[0]}, holes), true},
        {"repeated closing point", polygonPart({outline[0], outline[1], outline[2], outline[3], outline[0]}, holes), true},
        {"holes in the other order", polygonPart(outline, {holes[1], holes[0]}), true},
        {"a hole moved by one unit", polygonPart(outline, {rect(1000, 1000, 2000, 2000), rect(5000, 6000, 7000, 7000)}),
         false},
        {"a hole missing", polygonPart(outline, {holes[0]}), false},
        {"rounding half a unit away", polygonPart(rect(0, 0, 10000, 10499), holes), true},
    };
    // Start vertex, direction, a repeated closing point and the order of the holes do not count as
    // differences. Document coordinates are rounded to units before comparing: 10499 pm is 10.499
    // units and matches the drawn 10, whereas the hole moved from 5000 to 6000 pm is a full unit
    // off.
    for (const auto& c : cases) {
        const DisplayDocument document = tableDocument({{c.part}});
        const std::vector<DisplayIdentityRead> reads = readAll(document, *b.layout, b.top());
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].valid, c.valid) << c.name;
    }
}

TEST(DisplayIdentity, NativeShapeGeometryConvertsExactlyAndZeroesWhatCannotBeRepresented) {
    db::Layout layout;
    const db::cell_index_type cell = layout.add_cell("TOP");
    const unsigned layer = layout.insert_layer(db::LayerProperties(1, 0));
    // The x coordinate is the largest a db::Point can hold, while y stays small. That lets one
    // conversion overflow in x and still fit in y.
    const std::vector<db::Point> spine{{INT32_MAX, 1}, {INT32_MAX, 2}};
    layout.cell(cell).shapes(layer).insert(db::Path(spine.begin(), spine.end(), 4));
    const db::Shape path = *layout.cell(cell).shapes(layer).begin(db::ShapeIterator::All);

    DisplayGeometryPart part = nativeShapeGeometry(path, 0.001);
    EXPECT_EQ(part.kind, 2);
    // At 1 nm per unit the factor is 1000 pm, so the product is formed in 64 bits. The outline of
    // a path is its spine; the width of 4 does not widen it.
    EXPECT_EQ(part.outline, (Ring{{std::int64_t{INT32_MAX} * 1000, 1000}, {std::int64_t{INT32_MAX} * 1000, 2000}}));
    // 2^31 units of 1e9 micrometres are finite but beyond int64 picometres.
    part = nativeShapeGeometry(path, 1e9);
    // The unit is now 10^15 pm. The y values 1 and 2 fit, but x would be about 2.1 * 10^24, far
    // above 2^63, so x alone becomes 0: each coordinate is judged separately and is not clamped to
    // the limit.
    EXPECT_EQ(part.outline, (Ring{{0, 1'000'000'000'000'000}, {0, 2'000'000'000'000'000}}));
    part = nativeShapeGeometry(path, 1e300);
    // With this unit a single step already lies beyond int64, so y is zeroed as well. The number
    // of points is kept.
    EXPECT_EQ(part.outline, (Ring{{0, 0}, {0, 0}}));

    // A polygon of zero area reads as a line, one of a single point as a point.
    const std::vector<db::Point> flat{{0, 0}, {5, 0}, {10, 0}};
    db::Polygon polygon;
    // The last argument turns point compression off. The three points lie on one line, and
    // compressing them would take away the degenerate ring this test needs.
    polygon.assign_hull(flat.begin(), flat.end(), false);
    layout.cell(cell).shapes(layer).insert(polygon);
    insertSquare(layout, cell, layer, 0);
    std::vector<int> kinds;
    // The iterator is limited to polygons, which leaves out the path inserted above; the flat
    // polygon gives kind 2 and the ordinary square kind 3.
    for (db::ShapeIterator it = layout.cell(cell).shapes(layer).begin(db::ShapeIterator::Polygons); !it.at_end(); ++it) {
        kinds.push_back(nativeShapeGeometry(*it, 0.001).kind);
    }
    EXPECT_EQ(kinds, (std::vector<int>{2, 3}));
}

// TOP places C first and then A; A places a 2 x 2 array of B.
struct PathLayout {
    db::Layout layout;
    db::cell_index_type top, a, b, c;
    unsigned layer;
    PathLayout() {
        top = layout.add_cell("TOP");
        a = layout.add_cell("A");
        b = layout.add_cell("B");
        c = layout.add_cell("C");
        layer = layout.insert_layer(db::LayerProperties(1, 0));
        insertSquare(layout, b, layer, 0);
        // C holds no shapes, so it shows up in no path, but it still takes the first position
        // among TOP's instances. That makes A number 1.
        layout.cell(top).insert(db::CellInstArray(db::CellInst(c), db::Trans()));
        layout.cell(top).insert(db::CellInstArray(db::CellInst(a), db::Trans(db::Vector(1000, 0))));
        // Two by two members at a pitch of 100 units, numbered 0 to 3 in the expected paths.
        layout.cell(a).insert(
            db::CellInstArray(db::CellInst(b), db::Trans(), db::Vector(100, 0), db::Vector(0, 100), 2, 2));
    }
};

TEST(DisplayIdentity, NativeInstancePathNamesPositionsAndArrayMembers) {
    PathLayout p;
    std::vector<std::string> paths;
    for (db::RecursiveShapeIterator it(p.layout, p.layout.cell(p.top), p.layer); !it.at_end(); ++it) {
        // A path that cannot be named turns into the text "invalid" and so fails the comparison
        // below instead of being dropped.
        paths.push_back(nativeInstancePath("TOP", p.layout, it.path()).value_or("invalid"));
    }
    // The number in brackets is the position among the parent's instances, counted over different
    // target cells: A is at 1 because C comes first. For an array a second number gives the
    // member, so B[0:3] is the fourth member of the first instance in A.
    EXPECT_EQ(paths, (std::vector<std::string>{"TOP/A[1]/B[0:0]", "TOP/A[1]/B[0:1]", "TOP/A[1]/B[0:2]",
                                               "TOP/A[1]/B[0:3]"}));
    // An element whose instance is not in its container cannot be placed.
    db::InstElement stray;
    EXPECT_FALSE(nativeInstancePath("TOP", p.layout, {stray}).has_value());
}

TEST(DisplayIdentity, ArrayMemberIndexFollowsTheArraysOwnOrder) {
    db::Layout layout;
    const db::cell_index_type top = layout.add_cell("TOP");
    const db::cell_index_type child = layout.add_cell("CHILD");
    const unsigned layer = layout.insert_layer(db::LayerProperties(1, 0));
    insertSquare(layout, child, layer, 0);
    // Rotated by 90 degrees and mirrored, 3 x 2 members.
    layout.cell(top).insert(db::CellInstArray(db::CellInst(child), db::Trans(db::M45, db::Vector(7, 9)),
                                              db::Vector(50, 0), db::Vector(0, 70), 3, 2));
    // The walk visits the members in the array's own order, and the index must count along with it
    // even though the rotated and mirrored placement is displaced. 99 marks a failure, as six
    // members give 0 to 5.
    std::vector<std::uint64_t> indices;
    for (db::RecursiveShapeIterator it(layout, layout.cell(top), layer); !it.at_end(); ++it) {
        ASSERT_EQ(it.path().size(), 1u);
        indices.push_back(arrayMemberIndex(it.path().front()).value_or(99));
    }
    EXPECT_EQ(indices, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
    // Members of a zero-pitch array coincide; each keeps its own position.
    db::Layout stacked;
    const db::cell_index_type stackedTop = stacked.add_cell("TOP");
    const db::cell_index_type leaf = stacked.add_cell("LEAF");
    const unsigned stackedLayer = stacked.insert_layer(db::LayerProperties(1, 0));
    insertSquare(stacked, leaf, stackedLayer, 0);
    stacked.cell(stackedTop).insert(
        db::CellInstArray(db::CellInst(leaf), db::Trans(), db::Vector(0, 0), db::Vector(0, 0), 3, 1));
    std::vector<std::string> paths;
    for (db::RecursiveShapeIterator it(stacked, stacked.cell(stackedTop), stackedLayer); !it.at_end(); ++it) {
        paths.push_back(nativeInstancePath("TOP", stacked, it.path()).value_or("invalid"));
    }
    // The displacements are identical here, so the member number has to come from the array
    // position; working it back from the coordinates would give the same number three times.
    EXPECT_EQ(paths, (std::vector<std::string>{"TOP/LEAF[0:0]", "TOP/LEAF[0:1]", "TOP/LEAF[0:2]"}));
    // A single instance has index 0.
    PathLayout p;
    db::RecursiveShapeIterator it(p.layout, p.layout.cell(p.top), p.layer);
    // The front element is the single placement of A in TOP. The array of B comes one level
    // further down and is not what is asked for.
    EXPECT_EQ(arrayMemberIndex(it.path().front()), 0u);
}

TEST(DisplayIdentity, InstanceKeysOfLayoutAndDocumentAgreeInEveryOrientation) {
    // Rows of m11, m12, m21, m22: the four quarter turns first, with determinant 1, then the four
    // mirrored ones, with determinant -1.
    const double orientation[8][4] = {{1, 0, 0, 1},  {0, -1, 1, 0}, {-1, 0, 0, -1}, {0, 1, -1, 0},
                                      {1, 0, 0, -1}, {0, 1, 1, 0},  {-1, 0, 0, 1},  {0, -1, -1, 0}};
    for (int o = 0; o < 8; ++o) {
        DisplayInstance instance;
        instance.targetCellName = "CHILD";
        // Magnification 2 is combined with each orientation, so the key has to keep scale and
        // direction apart from the displacement.
        instance.m11 = 2 * orientation[o][0];
        instance.m12 = 2 * orientation[o][1];
        instance.m21 = 2 * orientation[o][2];
        instance.m22 = 2 * orientation[o][3];
        instance.dxPm = -7000;
        instance.dyPm = 3000;
        db::ICplxTrans trans;
        // One transform is derived from the document instance and inserted into a layout. One key
        // is then read back from the placed instance, the other computed from the document's own
        // numbers, and they must be equal for the two sides to be matched.
        ASSERT_TRUE(exactInstanceTransform(instance, 1000, trans)) << o;
        db::Layout layout;
        const db::cell_index_type top = layout.add_cell("TOP");
        const db::cell_index_type child = layout.add_cell("CHILD");
        const db::Instance placed = layout.cell(top).insert(db::CellInstArray(db::CellInst(child), trans));
        const InstanceTransformKey fromLayout = layoutInstanceKey(layout, placed);
        const InstanceTransformKey fromDocument = documentInstanceKey(instance, 1000);
        ASSERT_TRUE(fromLayout.valid && fromDocument.valid) << o;
        EXPECT_EQ(fromLayout, fromDocument) << o;
        // -7000 pm at 1000 pm per unit is -7 units.
        EXPECT_EQ(fromLayout.dx, -7);
    }
    // Coefficients and displacements at 2^63 are out of range, not converted.
    DisplayInstance huge;
    huge.m11 = 9.3e6;  // times 10^12 beyond 2^63
    EXPECT_FALSE(documentInstanceKey(huge, 1000).valid);
    huge.m11 = -9.3e6;
    EXPECT_FALSE(documentInstanceKey(huge, 1000).valid);
    huge.m11 = 1;
    // This is exactly 2^63, one more than the largest int64. A limit check has to refuse equality
    // too, because converting the double would overflow. The unit of 1 pm means no division brings
    // it back into range.
    huge.dxPm = 9.223372036854775808e18;
    EXPECT_FALSE(documentInstanceKey(huge, 1).valid);
    // A fraction of a picometre is refused and not rounded.
    huge.dxPm = 1500.5;
    EXPECT_FALSE(documentInstanceKey(huge, 1).valid);
    // The displacement must be a whole number of units: 1500 pm is 1.5 units of 1000 pm and is
    // refused, but 3 units of 500 pm and accepted.
    huge.dxPm = 1500;
    EXPECT_FALSE(documentInstanceKey(huge, 1000).valid);
    EXPECT_TRUE(documentInstanceKey(huge, 500).valid);
    // Arrays give no key.
    PathLayout p;
    EXPECT_FALSE(layoutInstanceKey(p.layout, *p.layout.cell(p.a).begin()).valid);
}

// A table row keeps the GDS source it was flattened from in its binding:
// the defining cell, a placement path below the table's cell and its own
// datatype; the shape itself stays in the table's cell on datatype 0.
TEST(DisplayIdentity, CanonicalDbShapeBindingChecksEveryCopyOfTheIdentity) {
    using Change = std::function<void(DisplayShapeId&)>;
    const struct {
        const char* name;
        Change change;
    } cases[] = {
        {"source kind", [](DisplayShapeId& s) { s.source = "cut_result"; }},
        {"not synced", [](DisplayShapeId& s) { s.syncState = ShapeSyncState::Dirty; }},
        {"instance path", [](DisplayShapeId& s) { s.instancePath = "TOP/A[0]"; }},
        {"table", [](DisplayShapeId& s) { s.binding.tableName = "other"; }},
        {"binding shape id", [](DisplayShapeId& s) { s.binding.shapeId = 11; }},
        {"binding row id", [](DisplayShapeId& s) { s.binding.rowId = 11; }},
        {"row id", [](DisplayShapeId& s) { s.dbRowId = 11; }},
        {"binding layer byte", [](DisplayShapeId& s) { s.binding.layer = 2; }},
        {"binding source layer", [](DisplayShapeId& s) { s.binding.sourceLayer = 2; }},
        {"layer", [](DisplayShapeId& s) { s.layer = 2; }},
        {"binding datatype negative", [](DisplayShapeId& s) { s.binding.sourceDataType = -1; }},
        {"shape datatype", [](DisplayShapeId& s) { s.datatype = s.canvasDatatype = s.binding.sourceDataType = 1; }},
        {"canvas datatype", [](DisplayShapeId& s) { s.canvasDatatype = 1; }},
        {"binding source cell empty", [](DisplayShapeId& s) { s.binding.sourceCellName.clear(); }},
        {"binding top cell", [](DisplayShapeId& s) { s.binding.topCellName = "X"; }},
        {"binding instance path", [](DisplayShapeId& s) { s.binding.instancePath = "X"; }},
        {"binding instance path of a like-named cell", [](DisplayShapeId& s) { s.binding.instancePath = "TOPX/A[0]"; }},
    };
    // The unchanged shape has to pass first, or the refusals below would prove nothing.
    EXPECT_TRUE(isCanonicalDbShapeBinding(tableShape(1, 10), "chip_Layer_1", "db"));
    DisplayShapeId placed = tableShape(1, 10);
    // Source cell, placement path and source datatype of the binding may differ from the shape's
    // own, provided that the path starts at the table's cell.
    placed.binding.sourceCellName = "CHILD";
    placed.binding.instancePath = "TOP/CHILD[0:3]";
    placed.binding.sourceDataType = 7;
    EXPECT_TRUE(isCanonicalDbShapeBinding(placed, "chip_Layer_1", "db")) << "a hierarchical row's source";
    for (const auto& c : cases) {
        // Starts again from a valid shape, so a refusal is due to the one change. The path
        // "TOPX/A[0]" begins with the letters of TOP but names another cell, so comparing a bare
        // text prefix would not do.
        DisplayShapeId shape = tableShape(1, 10);
        c.change(shape);
        EXPECT_FALSE(isCanonicalDbShapeBinding(shape, "chip_Layer_1", "db")) << c.name;
    }
}

TEST(DisplayIdentity, SourceFileSha256IsTheDigestOfTheContent) {
    tvtest::TempDir dir;
    tvtest::writeFile(dir / "abc.gds", "abc");
    EXPECT_EQ(sourceFileSha256((dir / "abc.gds").string()).toHex(),
              QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // A directory and a missing file both give an empty result, which cannot be confused with the
    // digest of an empty file, since that one has 32 bytes.
    EXPECT_TRUE(sourceFileSha256(dir.str()).isEmpty());
    EXPECT_TRUE(sourceFileSha256((dir / "missing.gds").string()).isEmpty());
}

// The digest of a file left alone is kept, not read again at every
// selection; whatever a write does to the file, the next digest is its new
// content's: the same size with the old modification time put back, a file
// put in its place, a write right after a hash.
TEST(DisplayIdentity, SourceFileSha256FollowsEveryChangeOfAKeptFile) {
    tvtest::TempDir dir;
    const std::string file = (dir / "kept.gds").string();
    // Works out the expected digest from a second file in a directory of its own, so it cannot
    // come from what is kept for the path under test.
    const auto digestOf = [](const std::string& text) {
        tvtest::TempDir other;
        tvtest::writeFile(other / "f", text);
        return sourceFileSha256((other / "f").string());
    };
    tvtest::writeFile(dir / "kept.gds", "aaaa");
    // Left alone for longer than the file system's times are coarse.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(sourceFileSha256(file), digestOf("aaaa"));
    // Asks a second time with the file untouched. The test sees the result alone, not whether the
    // file was read again.
    EXPECT_EQ(sourceFileSha256(file), digestOf("aaaa")) << "kept";

    struct stat old {};
    // The times are taken before the overwrite, which would replace them. The new text has four
    // bytes like the old one, so size cannot give the change away either.
    ASSERT_EQ(::stat(file.c_str(), &old), 0);
    tvtest::writeFile(dir / "kept.gds", "bbbb");
    // utimensat expects the access time first and then the modification time. Putting them back is
    // itself a change of the file's status, so the status change time still moves on.
    const timespec times[2] = {old.st_atim, old.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_EQ(sourceFileSha256(file), digestOf("bbbb")) << "the same size and modification time";

    tvtest::writeFile(dir / "next.gds", "cccc");
    // The rename puts a different file under the same path, so what is kept must not hang on the
    // path alone.
    std::filesystem::rename(dir / "next.gds", dir / "kept.gds");
    EXPECT_EQ(sourceFileSha256(file), digestOf("cccc")) << "another file in its place";
    // No pause this time: the write may fall into the same tick of the file system clock as the
    // previous one, where equal times do not prove equal content.
    tvtest::writeFile(dir / "kept.gds", "dddd");
    EXPECT_EQ(sourceFileSha256(file), digestOf("dddd")) << "written right after a hash";
    std::filesystem::remove(file);
    EXPECT_TRUE(sourceFileSha256(file).isEmpty()) << "gone";
}

TEST(ValidateDisplayIdentity, RoundTripsValidate) {
    // A flat table document, whose shapes carry identity properties in the layout; the hierarchy
    // below is matched by its occurrences instead. The last argument of the validation asks for
    // strict mode.
    const DisplayDocument table = tableDocument(squares(10000));
    const Built t = build(table);
    EXPECT_TRUE(validateDisplayIdentity(*tableIndex(table), table, *t.layout, t.top(), true));

    const DisplayDocument hierarchy = hierarchyDocument();
    const Built h = build(hierarchy);
    EXPECT_TRUE(validateDisplayIdentity(*mapIndex(hierarchy), hierarchy, *h.layout, h.top(), true));

    DisplayDocument edb("EDB");
    edb.addCell("EDB", ShapeSyncState::Synced);
    for (std::uint64_t id = 1; id <= 3; ++id) {
        DisplayShapeId shape;
        shape.displayId = id;
        shape.source = "edb";
        shape.layer = 0;
        shape.cellName = "EDB";
        shape.instancePath = "EDB";
        shape.occurrences.push_back({static_cast<std::int64_t>(id), "EDB", "EDB", 0, 0});
        edb.addShape(shape);
        // The boxes lie at 100, 200 and 300 pm, 50 pm wide and 30 pm high. With the 10 pm unit
        // used below, the first spans 10 to 15 units; a unit of 1 nm could not hold such sizes.
        const std::int64_t x = static_cast<std::int64_t>(id) * 100;
        edb.setShapeGeometry(geometryOf(id, {polygonPart(rect(x, 0, x + 50, 30))}));
    }
    const Built e = build(edb, 10);
    // 10 pm is 10^-5 micrometres. Validation must accept this unit for an EDB document, although
    // identity properties are read in 1 nm layouts alone.
    EXPECT_DOUBLE_EQ(e.layout->dbu(), 1e-5);
    EXPECT_TRUE(validateDisplayIdentity(*mapIndex(edb), edb, *e.layout, e.top("EDB"), true));
}

TEST(ValidateDisplayIdentity, EveryPartMustBeDrawnExactlyOnce) {
    const DisplayDocument document = tableDocument(squares(3));
    const auto index = tableIndex(document);
    {
        Built b = build(document);
        // Shape 2 sits at 20 units with side 10, so the copy is right in place, size and
        // properties. What is wrong is the count.
        insertSquare(*b.layout, b.cells.at("TOP"), 0, displayIdentityPropertiesId(2, 0), 20, 0);  // drawn twice
        EXPECT_FALSE(validateDisplayIdentity(*index, document, *b.layout, b.top(), true));
    }
    {
        Built b = build(tableDocument(squares(2)));  // the third is missing
        EXPECT_FALSE(validateDisplayIdentity(*index, document, *b.layout, b.top(), true));
    }
    {
        std::vector<std::vector<DisplayGeometryPart>> moved = squares(3);
        // Drawn from 21000 instead of 20000 pm, one unit to the right. The identity properties are
        // still correct, so the geometry check has to catch it.
        moved[1] = {polygonPart(rect(21000, 0, 31000, 10000))};
        Built b = build(tableDocument(moved));
        EXPECT_FALSE(validateDisplayIdentity(*index, document, *b.layout, b.top(), true));
    }
    {
        Built b = build(document);
        // Id 4 is well formed and 60 is where a fourth square would lie, but the document ends at
        // 3.
        insertSquare(*b.layout, b.cells.at("TOP"), 0, displayIdentityPropertiesId(4, 0), 60, 0);  // added
        EXPECT_FALSE(validateDisplayIdentity(*index, document, *b.layout, b.top(), true));
    }
    const DisplayDocument hierarchy = hierarchyDocument();
    DisplayDocument without = hierarchy;
    // Taking out the second placement of A leaves the shapes in their cells, but TOP/A[1] and
    // TOP/A[1]/B[0] are no longer drawn. Validation therefore has to count occurrences, not cell
    // contents.
    without.removeInstance(2);
    const Built fewer = build(without);
    EXPECT_FALSE(validateDisplayIdentity(*mapIndex(hierarchy), hierarchy, *fewer.layout, fewer.top(), true));
}

TEST(ValidateDisplayIdentity, TwoCellsOrASidecarShapeSwitchToOccurrenceMode) {
    // Shapes without identity properties cannot pass display-id mode...
    const DisplayDocument flat = tableDocument(squares(2));
    DisplayDocument twoCells("TOP");
    twoCells.addCell("TOP", ShapeSyncState::Synced);
    // The additional cell stays empty; its mere presence changes the mode.
    twoCells.addCell("UNUSED", ShapeSyncState::Synced);
    DisplayDocument oneSidecar("TOP");
    oneSidecar.addCell("TOP", ShapeSyncState::Synced);
    for (const auto& [id, shape] : flat.shapeMap()) {
        twoCells.addShape(shape);
        twoCells.setShapeGeometry(*flat.findShapeGeometry(id));
        DisplayShapeId changed = shape;
        // Shapes and geometry are copied unchanged except for the source of shape 2, so one shape
        // is enough to change the mode for the document.
        if (id == 2) changed.source = "sidecar";
        oneSidecar.addShape(changed);
        oneSidecar.setShapeGeometry(*flat.findShapeGeometry(id));
    }
    const Built plain = build(twoCells);  // not standard: no identity properties
    // The layout is the same in the three checks; the document passed in selects the mode. The
    // flat table document asks for identity properties, which these shapes lack.
    EXPECT_FALSE(validateDisplayIdentity(*mapIndex(flat), flat, *plain.layout, plain.top(), true));
    // ...but the same layout passes occurrence mode.
    EXPECT_TRUE(validateDisplayIdentity(*mapIndex(twoCells), twoCells, *plain.layout, plain.top(), true));
    // The layout was built from the other document. It passes because occurrence mode compares
    // paths and geometry, which are equal in both.
    EXPECT_TRUE(validateDisplayIdentity(*mapIndex(oneSidecar), oneSidecar, *plain.layout, plain.top(), true));
}

TEST(ValidateDisplayIdentity, NonStrictSkipsUnresolvableShapesStrictFails) {
    const DisplayDocument hierarchy = hierarchyDocument();
    Built b = build(hierarchy);
    // A cell the index knows nothing about, placed in TOP.
    const db::cell_index_type stray = b.layout->add_cell("STRAY");
    insertSquare(*b.layout, stray, 0, 0);
    // The stray square is now reached from TOP by a path the index has no entry for, while the
    // document's own shapes are all still drawn correctly.
    b.layout->cell(b.cells.at("TOP")).insert(db::CellInstArray(db::CellInst(stray), db::Trans()));
    const auto index = mapIndex(hierarchy);
    // The stray shape is passed over and the rest is complete, so validation succeeds; in strict
    // mode the same shape is enough to fail.
    EXPECT_TRUE(validateDisplayIdentity(*index, hierarchy, *b.layout, b.top(), false));
    EXPECT_FALSE(validateDisplayIdentity(*index, hierarchy, *b.layout, b.top(), true));
    // An invalid index fails at once.
    DisplayDocument empty("TOP");
    // An index made from a document without shapes is invalid. Leniency covers single shapes, not
    // the index, so this fails with the same layout that passed above.
    EXPECT_FALSE(validateDisplayIdentity(*mapIndex(empty), hierarchy, *b.layout, b.top(), false));
}

TEST(ResolveShapeIdentity, OneRowPerBranch) {
    const DisplayDocument table = tableDocument(squares(2));
    Built t = build(table);
    const auto tIndex = tableIndex(table);
    const DisplayDocument hierarchy = hierarchyDocument();
    Built h = build(hierarchy);
    const auto hIndex = mapIndex(hierarchy);
    const db::cell_index_type hTop = h.cells.at("TOP");

    // Final-occurrence shape with the six occurrence properties, in TOP.
    db::PropertiesSet occurrence;
    occurrence.insert(tl::Variant(kOccurrenceIdentityProperty), tl::Variant(1));
    occurrence.insert(tl::Variant(kOccurrenceCellProperty), tl::Variant("A"));
    occurrence.insert(tl::Variant(kOccurrencePathProperty), tl::Variant("TOP/A[1]"));
    occurrence.insert(tl::Variant(kOccurrenceLayerProperty), tl::Variant(1));
    occurrence.insert(tl::Variant(kOccurrenceDatatypeProperty), tl::Variant(0));
    occurrence.insert(tl::Variant(kOccurrenceOrdinalProperty), tl::Variant(2));
    db::Layout finalView;
    const db::cell_index_type fTop = finalView.add_cell("TOP");
    const unsigned fLayer = finalView.insert_layer(db::LayerProperties(1, 0));
    // The square lies directly in TOP at the origin with side 10, unlike shape 2, which is 2 by 1
    // units inside A. That it resolves to shape 2 shows that the properties decide here, not
    // position or geometry.
    insertSquare(finalView, fTop, fLayer, db::properties_id(occurrence));

    const auto first = [](const db::Layout& layout, db::cell_index_type top) {
        return db::RecursiveShapeIterator(layout, layout.cell(top), 0);
    };
    const db::LayerProperties& props = h.layout->get_properties(0);

    // Display id: the first square of the table.
    ShapeIdentityResolution r = resolveShapeIdentity(table, *tIndex, *t.layout, first(*t.layout, t.cells.at("TOP")),
                                                     props, false, false, nullptr);
    EXPECT_EQ(r.status, SourceIdentityStatus::Unique);
    EXPECT_EQ(r.shapeId, 1u);
    EXPECT_EQ(r.key.sourceShapeOrdinal, 10);
    // Display id against the wrong document: failed.
    r = resolveShapeIdentity(tableDocument(squares(1)), *tIndex, *t.layout,
                             [&] {
                                 // Steps on to the second square. The index still knows its id,
                                 // but a document with one square does not, and that is enough to
                                 // fail.
                                 auto it = first(*t.layout, t.cells.at("TOP"));
                                 ++it;
                                 return it;
                             }(),
                             props, false, false, nullptr);
    // A failure is reported as Ambiguous with a count of 0 and an ordinal of -1, so the status by
    // itself does not mean that several candidates were found.
    EXPECT_EQ(r.status, SourceIdentityStatus::Ambiguous);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(r.key.sourceShapeOrdinal, -1);
    // Final-occurrence view: the properties' key, looked up.
    r = resolveShapeIdentity(hierarchy, *hIndex, finalView, first(finalView, fTop), props, true, true, nullptr);
    // Both flags are set and no catalog is given. The final-occurrence branch must take
    // precedence, since the second flag without a catalog entry leads to a failure, as shown
    // further down.
    EXPECT_EQ(r.status, SourceIdentityStatus::Unique);
    EXPECT_EQ(r.shapeId, 2u);
    EXPECT_EQ(r.key.instancePath, "TOP/A[1]");
    // Prepared native identity: the catalog's ordinal, or failed without an entry.
    db::RecursiveShapeIterator topShape = first(*h.layout, hTop);
    // The catalog is keyed by the shape as found in this layout and gives its source ordinal, so
    // it has to be built from the same layout that is resolved.
    NativeShapeCatalog catalog{{topShape.shape(), 1}};
    r = resolveShapeIdentity(hierarchy, *hIndex, *h.layout, topShape, props, false, true, &catalog);
    EXPECT_EQ(r.status, SourceIdentityStatus::Unique);
    EXPECT_EQ(r.shapeId, 1u);
    // The same shape without a catalog fails. It is not looked up by its path instead, although
    // that would find it.
    r = resolveShapeIdentity(hierarchy, *hIndex, *h.layout, topShape, props, false, true, nullptr);
    EXPECT_EQ(r.status, SourceIdentityStatus::Ambiguous);
    // Observed occurrence: B's polygon seen through the second placement of A.
    std::optional<ShapeIdentityResolution> throughSecond;
    for (db::RecursiveShapeIterator it = first(*h.layout, hTop); !it.at_end(); ++it) {
        // B's polygon is stored once and visited twice, through both placements of A. The
        // iterator's path is what tells the two visits apart, so the resolution has to be made
        // while the iterator stands there.
        if (nativeInstancePath("TOP", *h.layout, it.path()) == "TOP/A[1]/B[0]") {
            throughSecond = resolveShapeIdentity(hierarchy, *hIndex, *h.layout, it, props, false, false, nullptr);
        }
    }
    // Stops the test if the walk did not meet that path; the lines below would otherwise
    // dereference an empty optional.
    ASSERT_TRUE(throughSecond.has_value());
    EXPECT_EQ(throughSecond->status, SourceIdentityStatus::Unique);
    EXPECT_EQ(throughSecond->shapeId, 3u);
    EXPECT_EQ(throughSecond->key.instancePath, "TOP/A[1]/B[0]");
}

}  // namespace
