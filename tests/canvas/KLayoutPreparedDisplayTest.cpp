/*
 * Tests two ways of turning a display document into a KLayout layout with proven identities: a
 * streamed build that is begun, fed shape by shape and then finished, and a preparation in one
 * call. The streamed build keeps a scratch record of what it took in; finishing checks the layout
 * against the document and the identity index and then drops that record. A refused shape or
 * finish poisons the scratch, and later calls on that build fail. Sorted text dumps let the
 * results of both ways be compared. The shapes come from documents made in memory, from tables
 * read with SQL and from the table loader.
 */
#include <gtest/gtest.h>

#include <QStringList>

#include <atomic>
#include <functional>
#include <thread>

#include "CanvasDocuments.h"
#include "sidecar/SidecarFixture.h"
#include "spatialite/SpatialiteFixture.h"
#include "TestSupport.h"
#include "canvas/DisplayIdentity.h"
#include "canvas/DisplayPreparationContext.h"
#include "canvas/KLayoutPreparedDisplay.h"
#include "cutting/StandardCutResultWriter.h"
#include "display/GraphTableLoader.h"
#include "display_model/GeometryDecoding.h"
#include "platform/klayout/Properties.h"

using namespace canvastest;

namespace {

// The finish step gives this one text for each kind of mismatch tested below. A build that was
// already poisoned gives no text at all, so the two refusals can be told apart.
const QString kFinishFailed = QStringLiteral("显示图形的几何或身份完整性校验失败。");

// What a layout shows, independent of insertion order: one line per shape
// with its cell, identity properties and canonical key.
std::vector<std::string> layoutDump(const db::Layout& layout) {
    std::vector<std::string> lines;
    for (db::cell_index_type c = 0; c < layout.cells(); ++c) {
        for (db::LayerIterator l = layout.begin_layers(); !l.at_end(); ++l) {
            const auto [index, props] = *l;
            // All shape types are visited, so something drawn as a path or a point appears in the
            // dump as well as polygons.
            for (db::ShapeIterator it = layout.cell(c).shapes(index).begin(db::ShapeIterator::All); !it.at_end(); ++it) {
                std::string line = std::string(layout.cell_name(c)) + " ";
                // The properties are part of the line, so two shapes of equal outline with swapped
                // identities give different dumps.
                for (const auto& [name, value] : db::properties(it->prop_id())) line += name.to_string() + "=" + value.to_string() + " ";
                ClosureShapeKey key;
                nativeClosureKey(*it, *props, key);
                // The numbers come from the key that nativeClosureKey fills and not from the
                // native shape, so two layouts are equal here when their keys are equal.
                line += std::to_string(key.layer) + "/" + std::to_string(key.datatype) + " k" + std::to_string(key.kind) +
                        " w" + std::to_string(key.width);
                for (const DbuPoint& p : key.points) line += " " + std::to_string(p.x) + "," + std::to_string(p.y);
                for (const DbuRing& hole : key.holes) {
                    // The bar marks where a hole begins; without it, the points of a hole would
                    // read as further points of the outline.
                    line += " |";
                    for (const DbuPoint& p : hole) line += " " + std::to_string(p.x) + "," + std::to_string(p.y);
                }
                lines.push_back(line);
            }
        }
    }
    // Sorting removes the order of insertion but keeps repeated lines, so a shape present twice
    // still makes the dumps differ.
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Streams every shape of the document into a new database-backed build.
std::shared_ptr<KLayoutPreparedDisplay> streamed(const DisplayDocument& document, const TableDocumentLayout& layout = {}) {
    // The build is returned unfinished, with its scratch in place. Tests rely on this to inspect
    // the part count or to tamper with the layout before they finish it.
    auto display = beginDbDisplayBuild(layout.cell, layout.layer, layout.table, layout.kind);
    EXPECT_TRUE(display);
    for (const auto& [id, shape] : document.shapeMap()) {
        QString error;
        EXPECT_TRUE(addDbShape(display, shape, *document.findShapeGeometry(id), error)) << error.toStdString();
    }
    return display;
}

bool finish(const std::shared_ptr<KLayoutPreparedDisplay>& display, const DisplayDocument& document,
            std::shared_ptr<const KLayoutSourceIdentityIndex> index, QString& error) {
    // Neither a cancel function nor a progress function is given; the cancellation test calls
    // finishDbDisplayBuild itself.
    return finishDbDisplayBuild(display, document, std::move(index), {}, {}, error);
}

// A copy of the display's layout without the shape at `skip` (-1: none) and
// with extra squares of the given properties.
void replaceLayout(KLayoutPreparedDisplay& display, int skip, const std::vector<db::properties_id_type>& extras) {
    // Unit, cell name and the single layer are carried over, so that only the shapes differ from
    // the streamed layout. A changed unit or layer set is refused on its own account and would
    // hide what a case wants to show.
    auto copy = createDetachedLayout();
    copy->dbu(display.layout->dbu());
    copy->add_cell(display.topCellName);
    copy->insert_layer(display.layout->get_properties(0));
    // skip is a position in iteration order, counted from 0, and not a display id.
    int n = 0;
    for (db::ShapeIterator it = display.layout->cell(0).shapes(0).begin(db::ShapeIterator::All); !it.at_end(); ++it, ++n) {
        if (n != skip) copy->cell(0).shapes(0).insert(*it, db::ICplxTrans());
    }
    for (db::properties_id_type props : extras) {
        copy->cell(0).shapes(0).insert(db::PolygonWithProperties(db::Polygon(db::Box(0, 0, 10, 10)), props));
    }
    // Only the layout is exchanged. The scratch still holds what was recorded while streaming, so
    // the finish meets a layout that no longer agrees with its record.
    display.layout = std::move(copy);
}

// Both values are taken as text, because the tests need spellings such as 01 and +1, which a
// number could not carry.
db::properties_id_type propsOf(const std::string& id, const std::string& part) {
    db::PropertiesSet set;
    set.insert(tl::Variant(kDisplayIdProperty), tl::Variant(id));
    set.insert(tl::Variant(kDisplayPartProperty), tl::Variant(part));
    return db::properties_id(set);
}

TEST(DbDisplayBuild, BeginRefusesWhatNoTableCanBe) {
    // Each row spoils one argument of a call that would otherwise be accepted.
    const struct {
        const char* name;
        std::string cell;
        std::int32_t layer;
        std::string table;
        std::string kind;
    } refused[] = {{"layer 128", "TOP", 128, "t", "db"},
                   {"negative layer", "TOP", -1, "t", "db"},
                   {"empty table", "TOP", 1, "", "db"},
                   {"empty cell", "", 1, "t", "db"},
                   {"edb", "TOP", 1, "t", "edb"}};
    for (const auto& c : refused) EXPECT_FALSE(beginDbDisplayBuild(c.cell, c.layer, c.table, c.kind)) << c.name;

    // 127 is the highest layer accepted, next to the refused 128. cut_result is the other table
    // kind beside db, while edb is refused above.
    const auto display = beginDbDisplayBuild("TOP", 127, "t", "cut_result");
    ASSERT_TRUE(display);
    ASSERT_TRUE(display->scratch);
    // An open build has a scratch and is not ok; a finished one is ok and has none.
    EXPECT_FALSE(display->ok);
    EXPECT_EQ(display->topCellName, "TOP");
    // KLayout gives the database unit in micrometres, so 0.001 is 1 nm, or 1000 pm. A square with
    // 4000 pm sides in these tests therefore measures 4 units.
    EXPECT_DOUBLE_EQ(display->layout->dbu(), 0.001);
    EXPECT_EQ(display->layout->cells(), 1u);
    EXPECT_EQ(display->layout->get_properties(0), db::LayerProperties(127, 0));
}

TEST(DbDisplayBuild, EveryIdentityCheckRefusesAndPoisons) {
    using Change = std::function<void(DisplayShapeId&, DisplayShapeGeometry&)>;
    // Each change is applied to a shape and geometry that would be accepted as they are, so the
    // refusal comes from that change alone. Shape and geometry are passed together because some
    // rules compare the two, such as equal display ids.
    const struct {
        const char* name;
        Change change;
    } cases[] = {
        {"display id 0", [](DisplayShapeId& s, DisplayShapeGeometry& g) { s.displayId = g.displayId = 0; }},
        {"geometry of another shape", [](DisplayShapeId&, DisplayShapeGeometry& g) { g.displayId = 2; }},
        {"negative row id", [](DisplayShapeId& s, DisplayShapeGeometry&) { s.dbRowId = -1; }},
        {"other cell", [](DisplayShapeId& s, DisplayShapeGeometry&) { s.cellName = "OTHER"; }},
        {"other layer", [](DisplayShapeId& s, DisplayShapeGeometry&) { s.layer = 2; }},
        {"datatype 1", [](DisplayShapeId& s, DisplayShapeGeometry&) { s.datatype = 1; }},
        {"edb source", [](DisplayShapeId& s, DisplayShapeGeometry&) { s.source = "edb"; }},
        {"two occurrences", [](DisplayShapeId& s, DisplayShapeGeometry&) { s.occurrences.push_back(s.occurrences[0]); }},
        {"no occurrence", [](DisplayShapeId& s, DisplayShapeGeometry&) { s.occurrences.clear(); }},
        {"binding not synced", [](DisplayShapeId& s, DisplayShapeGeometry&) { s.syncState = ShapeSyncState::Dirty; }},
        {"instance path", [](DisplayShapeId& s, DisplayShapeGeometry&) { s.instancePath = "TOP/A[0]"; }},
        {"ordinal", [](DisplayShapeId& s, DisplayShapeGeometry&) { s.occurrences.edit()[0].sourceShapeOrdinal = 11; }},
        {"occurrence cell", [](DisplayShapeId& s, DisplayShapeGeometry&) { s.occurrences.edit()[0].sourceCellName = "X"; }},
        {"occurrence path", [](DisplayShapeId& s, DisplayShapeGeometry&) { s.occurrences.edit()[0].instancePath = "X"; }},
        {"occurrence layer", [](DisplayShapeId& s, DisplayShapeGeometry&) { s.occurrences.edit()[0].layer = 2; }},
        {"occurrence datatype", [](DisplayShapeId& s, DisplayShapeGeometry&) { s.occurrences.edit()[0].datatype = 1; }},
        {"out of range", [](DisplayShapeId&, DisplayShapeGeometry& g) {
             // 2^42 pm is 4398046511104 pm, or about 4398046511 units of 1 nm. That is beyond
             // 2147483647, the largest value of KLayout's default 32-bit coordinate.
             g.primaryPart = polygonPart(rect(0, 0, std::int64_t{1} << 42, 1000));
         }},
        // A line spoilt only by rounding is drawn as its point; one that is a
        // single point already in picometres is refused.
        {"zero-width line of one point", [](DisplayShapeId&, DisplayShapeGeometry& g) {
             g.primaryPart = linePart({{100, 0}, {100, 0}}, 0);
         }},
        {"no points", [](DisplayShapeId&, DisplayShapeGeometry& g) { g.primaryPart = DisplayGeometryPart{}; }},
    };
    for (const auto& c : cases) {
        // A refusal poisons the build, so no build can serve two cases.
        const auto display = beginDbDisplayBuild("TOP", 1, "chip_Layer_1", "db");
        DisplayShapeId shape = tableShape(1, 10);
        DisplayShapeGeometry geometry = geometryOf(1, {polygonPart(rect(0, 0, 1000, 1000))});
        c.change(shape, geometry);
        QString error;
        EXPECT_FALSE(addDbShape(display, shape, geometry, error)) << c.name;
        // The text names the row id and not the display id: 10 for the shape as made, and -1 in
        // the case that sets a negative row.
        EXPECT_EQ(error, QStringLiteral("图形 ID %1 的身份或 nm 显示几何无效。").arg(shape.dbRowId)) << c.name;
        EXPECT_TRUE(display->scratch->poisoned) << c.name;
        // Every later call is refused without a word.
        QString later = QStringLiteral("untouched");
        // This second shape is valid in itself, so its refusal can come only from the poisoned
        // build.
        EXPECT_FALSE(addDbShape(display, tableShape(2, 20), geometryOf(2, {polygonPart(rect(0, 0, 1000, 1000))}), later));
        EXPECT_EQ(later, QStringLiteral("untouched"));
    }
}

TEST(DbDisplayBuild, ARepeatedDisplayIdPoisonsTheBuild) {
    const DisplayDocument document = tableDocument(squares(3));
    const auto display = beginDbDisplayBuild("TOP", 1, "chip_Layer_1", "db");
    QString error;
    ASSERT_TRUE(addDbShape(display, *document.findShape(1), *document.findShapeGeometry(1), error));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_FALSE(addDbShape(display, *document.findShape(1), *document.findShapeGeometry(1), error));
    // The number is the row id 10 that the document holds for display id 1.
    EXPECT_EQ(error, QStringLiteral("图形 ID 10 的身份或 nm 显示几何无效。"));
    // Emptied so that the refusals that follow can be seen to add no text of their own.
    error.clear();
    EXPECT_FALSE(addDbShape(display, *document.findShape(2), *document.findShapeGeometry(2), error));
    EXPECT_TRUE(error.isEmpty());
    // Finishing a poisoned build is refused in silence too, unlike a finish that finds the
    // mismatch itself and reports it.
    EXPECT_FALSE(finish(display, document, tableIndex(document), error));
    EXPECT_TRUE(error.isEmpty());
}

TEST(DbDisplayBuild, FinishProvesEveryPartAndRetiresTheScratch) {
    const DisplayDocument document =
        tableDocument({{polygonPart(rect(0, 0, 4000, 4000), {rect(1000, 1000, 2000, 2000)})},
                       {polygonPart(rect(10000, 0, 11000, 1000)), polygonPart(rect(12000, 0, 13000, 1499)),
                        linePart({{0, 9000}, {8000, 9000}}, 1500)},
                       {polygonPart(rect(20000, 0, 20400, 400))}});
    const auto display = streamed(document);
    // Parts are counted, not shapes: 1 + 3 + 1 = 5. The hole in the first polygon belongs to its
    // part and adds nothing.
    EXPECT_EQ(display->scratch->remainingParts, 5u);
    // A successful finish clears the old text. prepareKLayoutDisplay behaves differently and
    // leaves the text as it was on success.
    QString error = QStringLiteral("stale");
    ASSERT_TRUE(finish(display, document, tableIndex(document), error));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_TRUE(display->ok);
    EXPECT_FALSE(display->scratch);
    EXPECT_TRUE(display->identityIndex);
    EXPECT_TRUE(display->layout->is_updated());
    // A finished build takes nothing more.
    EXPECT_FALSE(addDbShape(display, tableShape(9, 90), geometryOf(9, {polygonPart(rect(0, 0, 1000, 1000))}), error));
    EXPECT_FALSE(finish(display, document, tableIndex(document), error));
}

// The rows may reach the build in any order of display ids: each is proven
// once, and an id seen before is refused wherever it was kept.
TEST(DbDisplayBuild, ShapesInAnyIdOrderAreProvenOnce) {
    std::vector<std::vector<DisplayGeometryPart>> shapes = squares(6);
    // Shape 4 gets two parts, so six shapes hold seven parts, and a count of shapes could not pass
    // for a count of parts.
    shapes[3] = {polygonPart(rect(100000, 0, 101000, 1000)), polygonPart(rect(103000, 0, 104000, 1000))};
    const DisplayDocument document = tableDocument(shapes);
    // The names speak of a run of consecutive ids. In 1, 3, 2, 3 the first 3 arrives ahead of its
    // turn and 2 closes the gap; the second 3 must be refused although it now lies inside the run.
    const struct {
        const char* name;
        std::vector<std::uint64_t> order;
        std::uint64_t repeated;  // 0: none
    } cases[] = {
        {"ascending", {1, 2, 3, 4, 5, 6}, 0},
        {"descending", {6, 5, 4, 3, 2, 1}, 0},
        {"a run, an earlier id, the run again, a gap filled last", {2, 3, 1, 4, 6, 5}, 0},
        {"an id of the run twice", {2, 3, 4, 3}, 3},
        {"an id outside the run twice", {2, 3, 1, 4, 1}, 1},
        {"an id ahead of the run, then reached by it", {1, 3, 2, 3}, 3},
    };
    for (const auto& c : cases) {
        const auto display = beginDbDisplayBuild("TOP", 1, "chip_Layer_1", "db");
        QString error;
        bool refused = false;
        for (const std::uint64_t id : c.order) {
            if (!addDbShape(display, *document.findShape(id), *document.findShapeGeometry(id), error)) {
                refused = true;
                // A refusal at another id than the repeated one fails here. Orders without a
                // repeat hold 0, which is no id in the list, so there a refusal always fails.
                EXPECT_EQ(id, c.repeated) << c.name;
                break;
            }
        }
        EXPECT_EQ(refused, c.repeated != 0) << c.name;
        // A refused build is poisoned and cannot be finished, so there is nothing left to compare.
        if (refused) continue;
        // The same 7 parts are expected whatever the order: five shapes with one part and one with
        // two.
        EXPECT_EQ(display->scratch->remainingParts, 7u) << c.name;
        ASSERT_TRUE(finish(display, document, tableIndex(document), error)) << c.name << ": " << error.toStdString();
        // The document build uses a grid of 1000 pm, the same 1 nm unit as the streamed layout, so
        // both dumps are in equal units.
        const auto prepared = prepareKLayoutDisplay(document, 1000, tableIndex(document), {}, {}, error);
        ASSERT_TRUE(prepared) << error.toStdString();
        EXPECT_EQ(layoutDump(*display->layout), layoutDump(*prepared->layout)) << c.name;
    }
}

TEST(DbDisplayBuild, FinishRefusesEverythingItCannotProve) {
    const DisplayDocument document = tableDocument(squares(3));
    const auto index = tableIndex(document);
    using Tamper = std::function<void(KLayoutPreparedDisplay&)>;
    // The cases change the streamed layout, the document or the index, one at a time. In the
    // forged case the texts properly name display id 2, part 0, so the outline has to give the
    // shape away; comparing identities alone would let it through.
    const struct {
        const char* name;
        Tamper tamper;
        // The document handed to the finish. It differs from the streamed one only in the skipped
        // row case, where it holds a fourth square that the build never received.
        DisplayDocument finishedWith;
        std::shared_ptr<const KLayoutSourceIdentityIndex> index;
    } cases[] = {
        {"part text 01", [](KLayoutPreparedDisplay& d) { replaceLayout(d, 0, {propsOf("1", "01")}); }, document, index},
        {"part text +1", [](KLayoutPreparedDisplay& d) { replaceLayout(d, 0, {propsOf("+1", "0")}); }, document, index},
        {"a forged shape", [](KLayoutPreparedDisplay& d) { replaceLayout(d, 1, {propsOf("2", "0")}); }, document, index},
        {"a part twice", [](KLayoutPreparedDisplay& d) { replaceLayout(d, -1, {propsOf("1", "0")}); }, document, index},
        {"a part deleted", [](KLayoutPreparedDisplay& d) { replaceLayout(d, 2, {}); }, document, index},
        {"a third property", [](KLayoutPreparedDisplay& d) {
             // Starts from a well-formed pair of id and part and adds one more entry, so having
             // the two expected properties is not enough: nothing else may be present.
             db::PropertiesSet set = db::properties(propsOf("1", "0"));
             set.insert(tl::Variant("extra"), tl::Variant("x"));
             replaceLayout(d, 0, {db::properties_id(set)});
         }, document, index},
        {"a skipped row", [](KLayoutPreparedDisplay&) {}, tableDocument(squares(4)), tableIndex(tableDocument(squares(4)))},
        {"no index", [](KLayoutPreparedDisplay&) {}, document, nullptr},
        {"an index of other rows", [](KLayoutPreparedDisplay&) {}, document,
         std::make_shared<const KLayoutSourceIdentityIndex>(document, CutResultIdentityKey{"TOP", "other", "db", 1})},
        {"a second cell", [](KLayoutPreparedDisplay& d) { d.layout->add_cell("X"); }, document, index},
        {"another unit", [](KLayoutPreparedDisplay& d) { d.layout->dbu(0.002); }, document, index},
        {"a second layer", [](KLayoutPreparedDisplay& d) { d.layout->insert_layer(db::LayerProperties(1, 1)); }, document,
         index},
        {"an instance", [](KLayoutPreparedDisplay& d) {
             // The single cell is placed inside itself, since adding another cell to place would
             // already be refused as a second cell.
             d.layout->cell(0).insert(db::CellInstArray(db::CellInst(0), db::Trans()));
         }, document, index},
    };
    for (const auto& c : cases) {
        const auto display = streamed(document);
        c.tamper(*display);
        QString error;
        EXPECT_FALSE(finish(display, c.finishedWith, c.index, error)) << c.name;
        EXPECT_EQ(error, kFinishFailed) << c.name;
        EXPECT_FALSE(display->ok) << c.name;
        // A refused finish keeps its scratch and marks it poisoned. It is not retired as after
        // success, and a second attempt on the same build cannot succeed.
        EXPECT_TRUE(display->scratch && display->scratch->poisoned) << c.name;
    }
}

TEST(DbDisplayBuild, CancellationInsideTheFinishReachesTheCaller) {
    const DisplayDocument document = tableDocument(squares(5));
    const auto display = streamed(document);
    QString error;
    bool thrown = false;
    try {
        // The cancel function says yes from its first call. The finish lets the resulting
        // exception pass to its caller, whereas prepareKLayoutDisplay turns a cancellation into an
        // empty result and an error text.
        finishDbDisplayBuild(display, document, tableIndex(document), [] { return true; },
                             {}, error);
    } catch (const std::runtime_error& e) {
        thrown = true;
        EXPECT_STREQ(e.what(), "显示准备已取消。");
    }
    EXPECT_TRUE(thrown);
    // The preparation context must be withdrawn when the finish is left by an exception as well;
    // otherwise later work would still find it as the current one.
    EXPECT_EQ(currentDisplayPreparationContext(), nullptr);
    EXPECT_FALSE(display->ok);
}

TEST(PrepareKLayoutDisplay, BuildsValidatesAndReportsFailures) {
    const DisplayDocument document = tableDocument(squares(3));
    // Success leaves this text alone, as checked below, so callers have to judge by the returned
    // pointer and not by an empty error.
    QString error = QStringLiteral("untouched");
    QStringList stages;
    const auto display = prepareKLayoutDisplay(document, 1000, tableIndex(document), {},
                                               [&](const QString& text) { stages << text; }, error);
    ASSERT_TRUE(display);
    EXPECT_TRUE(display->ok);
    EXPECT_EQ(display->topCellName, "TOP");
    EXPECT_FALSE(display->scratch);
    EXPECT_EQ(error, QStringLiteral("untouched"));
    // The stages are compared as one list, so a missing, repeated or reordered stage fails.
    EXPECT_EQ(stages, (QStringList{"正在准备显示", "正在准备 nm 显示投影", "正在构建 KLayout 图形", "正在核对显示几何完整性",
                                   "正在建立 KLayout 空间索引", "正在校验显示图形身份"}));

    // The failures run on the document that has just succeeded, or on one that differs in a single
    // respect: no index, no top cell, or a cancel function that says yes at once.
    EXPECT_FALSE(prepareKLayoutDisplay(document, 1000, nullptr, {}, {}, error));
    EXPECT_EQ(error, QStringLiteral("显示候选的几何或身份校验失败。"));
    // The constructor is given a cell name, but no cell has been added, so the document has no top
    // cell yet.
    EXPECT_FALSE(prepareKLayoutDisplay(DisplayDocument("TOP"), 1000, tableIndex(document), {}, {}, error));
    EXPECT_EQ(error, QStringLiteral("DisplayDocument has no top cell"));
    EXPECT_FALSE(prepareKLayoutDisplay(document, 1000, tableIndex(document), [] { return true; }, {}, error));
    EXPECT_EQ(error, QStringLiteral("显示准备已取消。"));
    EXPECT_EQ(currentDisplayPreparationContext(), nullptr);
}

TEST(PrepareKLayoutDisplay, ShowsAndValidatesTheActiveCell) {
    // EDB shapes in A; TOP holds nothing and does not place A.
    DisplayDocument document("TOP");
    document.addCell("TOP", ShapeSyncState::Synced);
    document.addCell("A", ShapeSyncState::Synced);
    // Two squares with 50 pm sides, starting at 100 pm and 200 pm. On the 10 pm grid used below
    // the first runs from unit 10 to 15 and the second from 20 to 25.
    for (std::uint64_t id = 1; id <= 2; ++id) {
        DisplayShapeId shape;
        shape.displayId = id;
        shape.source = "edb";
        shape.cellName = "A";
        shape.instancePath = "A";
        shape.occurrences.push_back({static_cast<std::int64_t>(id), "A", "A", 0, 0});
        document.addShape(shape);
        document.setShapeGeometry(geometryOf(id, {polygonPart(rect(id * 100, 0, id * 100 + 50, 50))}));
    }
    // The index is built once and used for both calls, so the active cell is all that changes
    // between the refusal and the success.
    const auto index = mapIndex(document);
    QString error;
    // With TOP active the shapes of A are not reached, because TOP does not place that cell, and
    // so they cannot be validated.
    EXPECT_FALSE(prepareKLayoutDisplay(document, 10, index, {}, {}, error));
    ASSERT_TRUE(document.setActiveCell("A"));
    const auto display = prepareKLayoutDisplay(document, 10, index, {}, {}, error);
    ASSERT_TRUE(display) << error.toStdString();
    EXPECT_EQ(display->topCellName, "A");
}

TEST(PrepareKLayoutDisplay, SmallEdbRectanglesFarFromTheOriginOpen) {
    // Far out, the shoelace products dwarf the area of a 10 pm square.
    const struct {
        // Both are in picometres: corner is the lower left x and y of the square, grid the length
        // of one layout unit.
        std::int64_t corner, grid;
    } cases[] = {
        {-1500000000, 10}, {-1499999000, 10}, {1499999990, 10}, {-1000000000, 1}, {-1000000000, 10},
    };
    // At corner -1500000000 a single shoelace product is about 2.25e18 in picometres, while the
    // area is 100. A double is exact for whole numbers only up to 2^53, about 9.0e15, so an area
    // taken from such products in floating point could vanish.
    for (const auto& c : cases) {
        DisplayDocument document("EDB");
        document.addCell("EDB", ShapeSyncState::Synced);
        DisplayShapeId shape;
        shape.displayId = 1;
        shape.source = "edb";
        shape.layer = 0;
        shape.cellName = "EDB";
        shape.instancePath = "EDB";
        shape.occurrences.push_back({1, "EDB", "EDB", 0, 0});
        document.addShape(shape);
        document.setShapeGeometry(
            geometryOf(1, {polygonPart(rect(c.corner, c.corner, c.corner + 10, c.corner + 10))}));
        QString error;
        // On a grid of 10 the square is 1 by 1 unit, the smallest one that still has an area; on a
        // grid of 1 it is 10 by 10.
        const auto display = prepareKLayoutDisplay(document, c.grid, mapIndex(document), {}, {}, error);
        ASSERT_TRUE(display) << c.corner << " " << c.grid << ": " << error.toStdString();
        // One line means that the square was neither dropped nor split.
        EXPECT_EQ(layoutDump(*display->layout).size(), 1u) << c.corner;
    }
}

TEST(PrepareKLayoutDisplay, ConcurrentPreparationsStayApart) {
    // Large enough for the cancel function to be asked more than 1000 times, which thread 2 below
    // depends on.
    const DisplayDocument document = tableDocument(squares(3000));
    const auto index = tableIndex(document);
    QString error;
    // Built alone before the threads start, as the reference for what each undisturbed preparation
    // has to show.
    const auto single = prepareKLayoutDisplay(document, 1000, index, {}, {}, error);
    ASSERT_TRUE(single);
    const std::vector<std::string> expected = layoutDump(*single->layout);

    // One slot for each thread, so they write without a lock; the slots are read only after the
    // joins.
    std::shared_ptr<KLayoutPreparedDisplay> results[4];
    QString errors[4];
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::atomic<int> calls{0};
            // Only thread 2 cancels, and not before its 1001st question, so it stops after the
            // work has begun. In the other threads the first condition is false and the counter
            // does not move.
            const CancelFunction cancel = [&calls, t] { return t == 2 && ++calls > 1000; };
            QStringList reports;
            const ProgressFunction progress = [&reports](const QString& text) { reports << text; };
            results[t] = prepareKLayoutDisplay(document, 1000, index, cancel, progress, errors[t]);
            // Each thread hears only its own stages.
            EXPECT_EQ(reports.first(), QStringLiteral("正在准备显示")) << t;
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < 4; ++t) {
        if (t == 2) {
            // The cancelled thread has its own result and error text; the loop goes on to check
            // that its neighbours still match the reference.
            EXPECT_FALSE(results[t]);
            EXPECT_EQ(errors[t], QStringLiteral("显示准备已取消。"));
            continue;
        }
        ASSERT_TRUE(results[t]) << errors[t].toStdString();
        EXPECT_EQ(layoutDump(*results[t]->layout), expected) << t;
    }
}

// Run as a child process, so that the trace variable applies to it alone and its output can be
// captured and searched.
TV_CHILD_TEST(DbDisplayMemoryTrace) {
    const DisplayDocument document = tableDocument(squares(20));
    const auto display = streamed(document);
    QString error;
    EXPECT_TRUE(finish(display, document, tableIndex(document), error));
}

TEST(DbDisplayBuild, MemoryTraceWritesThreeStagesOnlyWhenAsked) {
    const tvtest::ProcessResult traced = tvtest::runChild("DbDisplayMemoryTrace", {{"TARVELO_MEMORY_TRACE", "1"}});
    tvtest::expectChildPassed(traced);
    std::vector<std::string> stages;
    std::size_t at = 0;
    while ((at = traced.output.find("DISPLAY_MEMORY stage=", at)) != std::string::npos) {
        const std::size_t end = traced.output.find('\n', at);
        // The line ends before the newline. Should the last line have none, end is npos, substr
        // takes the rest of the output, and the next search from npos ends the loop.
        const std::string line = traced.output.substr(at, end - at);
        // The marker "DISPLAY_MEMORY stage=" is 21 characters long, so the stage name starts at 21
        // and runs to the next blank.
        stages.push_back(line.substr(21, line.find(' ', 21) - 21));
        EXPECT_NE(line.find(" native_sdk_estimate_bytes="), std::string::npos) << line;
        EXPECT_NE(line.find(" hit_key_bytes="), std::string::npos) << line;
        // The first line is written while the scratch still holds the 20 streamed squares. The
        // later two come after it was retired and must report no shapes and no bytes for it.
        if (stages.size() == 1) {
            EXPECT_NE(line.find("scratch_shapes=20 "), std::string::npos) << line;
            EXPECT_NE(line.find("compact_entries=20 "), std::string::npos) << line;
        } else {
            EXPECT_NE(line.find("scratch_shapes=0 scratch_payload_bytes=0 "), std::string::npos) << line;
        }
        at = end;
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"before_validation", "scratch_retired", "indexed"}));

    const tvtest::ProcessResult quiet = tvtest::runChild("DbDisplayMemoryTrace", {{"TARVELO_MEMORY_TRACE", std::nullopt}});
    tvtest::expectChildPassed(quiet);
    EXPECT_EQ(quiet.output.find("DISPLAY_MEMORY"), std::string::npos);
}

// The rows of one shape table, read and bound the way the table loader
// binds them, into a document.
DisplayDocument documentOfTable(sqlite3* db, const TableDocumentLayout& layout) {
    DisplayDocument document(layout.cell);
    document.addCell(layout.cell, ShapeSyncState::Synced);
    sqlite3_stmt* statement = nullptr;
    // Rows are read in id order, while display ids are counted separately from 1. SQL cannot bind
    // a table name as a parameter, so the name is joined into the text.
    const std::string sql = "SELECT id, AsText(geometry) FROM " + layout.table + " ORDER BY id;";
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
    std::uint64_t displayId = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        const std::int64_t row = sqlite3_column_int64(statement, 0);
        // Copied at once, because SQLite keeps the column text only until the next step or
        // finalize.
        const std::string wkt = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
        DisplayShapeGeometry geometry;
        // Raised before its first use, so the ids start at 1; a build refuses display id 0. Shape
        // and geometry then get the same id, which the build also requires.
        ++displayId;
        EXPECT_TRUE(parseWktToDisplayGeometry(displayId, wkt, geometry)) << wkt;
        document.addShape(tableShape(displayId, row, layout.cell, layout.layer, layout.table, layout.kind));
        document.setShapeGeometry(geometry);
    }
    sqlite3_finalize(statement);
    return document;
}

// Builds the same document both ways and compares the dumps. A failing ASSERT leaves only this
// function, so the caller still goes on to its next table.
void expectStreamedEqualsPrepared(const DisplayDocument& document, const TableDocumentLayout& layout) {
    const auto index = tableIndex(document, layout);
    ASSERT_TRUE(index->isValid());
    const auto display = streamed(document, layout);
    QString error;
    ASSERT_TRUE(finish(display, document, index, error)) << error.toStdString();
    const auto prepared = prepareKLayoutDisplay(document, 1000, index, {}, {}, error);
    ASSERT_TRUE(prepared) << error.toStdString();
    EXPECT_EQ(layoutDump(*display->layout), layoutDump(*prepared->layout));
    // Every shape of the streamed layout proves its identity the way the
    // view will check it.
    const db::Cell& top = display->layout->cell(0);
    EXPECT_TRUE(validateDisplayIdentity(*index, document, *display->layout, top, true));
}

TEST(DbDisplayBuild, EndToEndFromTableRowsEqualsTheDocumentBuild) {
    tvtest::TempDir dir;
    const auto path = dir / "chip.db";
    tvtest::writeGraphDatabase(path, tvtest::flatLayout(40));
    tvtest::SqliteTestConnection db(path);
    for (std::int32_t layer : {1, 2}) {
        TableDocumentLayout layout;
        layout.layer = layer;
        layout.table = "chip_Layer_" + std::to_string(layer);
        const DisplayDocument document = documentOfTable(db.get(), layout);
        // The 40 shapes of the flat layout are spread evenly over two layer tables, 20 in each.
        EXPECT_EQ(document.shapeCount(), 20u);
        expectStreamedEqualsPrepared(document, layout);
    }

    // Cut-result rows of our own: holes, several parts, coordinates off the nanometre grid.
    TableDocumentLayout cut;
    cut.kind = "cut_result";
    cut.table = "chip_cut_1";
    // Values such as 10001 pm and 20499 pm are no whole multiples of the 1000 pm unit, so both
    // builds have to round alike. 400 pm is less than half a unit: the third row is that small in
    // both directions, the fourth only in height.
    const DisplayDocument fragments = tableDocument(
        {{polygonPart(rect(0, 0, 9000, 9000), {rect(1000, 1000, 2000, 2000), rect(4000, 4000, 6000, 5000)})},
         {polygonPart(rect(10001, 0, 20499, 5000)), polygonPart({{30000, 0}, {40000, 0}, {35000, 8660}})},
         {polygonPart(rect(50000, 0, 50400, 400))},
         {polygonPart(rect(60000, 0, 62000, 400))}},
        cut);
    expectStreamedEqualsPrepared(fragments, cut);
}

// A cut result written by the cut-result writer from WKT rings; thin
// fragments become centre lines with their width.
std::filesystem::path writtenCutResult(const tvtest::TempDir& dir, const TableDocumentLayout& layout) {
    // This database holds no shapes; it is there only so that its spatial functions can turn WKT
    // into WKB.
    tvtest::SqliteTestConnection wkb(dir / "wkb.db");
    const auto fromWkt = [&wkb](const std::string& wkt) {
        const std::string hex = wkb.text("SELECT hex(AsBinary(GeomFromText('" + wkt + "')));");
        std::string bytes;
        // WKB can contain zero bytes, so it is fetched as hex text and decoded two digits at a
        // time: 0103 becomes the bytes 1 and 3.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return bytes;
    };
    const char* const fragments[] = {
        "POLYGON((0 0, 9000 0, 7000 3000, 2000 3000, 0 0))",
        "POLYGON((10001 0, 20499 0, 20499 5000, 10001 5000, 10001 0))",
        "POLYGON((30000 0, 40000 0, 35000 8660, 30000 0))",
        "POLYGON((50000 0, 50040 0, 50040 6000, 50000 6000, 50000 0))",
        "POLYGON((60000 0, 68000 0, 68000 30, 60000 30, 60000 0))",
    };
    StandardCutResultRequest write;
    write.targetPath = (dir / "chip_cut_result.db").string();
    write.sourceDatabasePath = (dir / "chip.db").string();
    write.tableName = layout.table;
    write.cellName = layout.cell;
    write.layer = layout.layer;
    // The fourth fragment is 40 pm wide and the fifth 30 pm high, both under this 100 pm limit,
    // while the other three measure thousands of picometres each way. The set therefore holds thin
    // and ordinary fragments.
    write.smallShapeThresholdPm = 100;
    std::int64_t id = 0;
    for (const char* wkt : fragments) {
        StandardCutResultShapeRecord record;
        // The sum is assigned and stored in one step, giving the row ids 3, 6, 9, 12 and 15. With
        // these gaps, code that took a row's position for its id would be found out.
        record.id = id += 3;
        record.geometry = fromWkt(wkt);
        record.dose = 1.25;
        write.records.push_back(record);
    }
    const StandardCutResultWriteResult written = StandardCutResultWriter::write(write);
    EXPECT_EQ(written.code, 0) << written.message;
    return write.targetPath;
}

// The table loader feeds the database-backed build row by row; the finished
// build proves every identity and shows what the document build shows.
TEST(DbDisplayBuild, TheTableLoaderStreamsStoredTablesIntoTheBuild) {
    tvtest::TempDir dir;
    const auto graph = dir / "chip.db";
    tvtest::writeGraphDatabase(graph, tvtest::flatLayout(40));
    TableDocumentLayout cut;
    cut.kind = "cut_result";
    cut.table = "chip_Layer_1_cut";
    const std::filesystem::path cutFile = writtenCutResult(dir, cut);

    const std::pair<std::filesystem::path, TableDocumentLayout> tables[] = {{graph, {}}, {cutFile, cut}};
    for (const auto& [path, layout] : tables) {
        // Adds the table kind to each failure inside the loop, since the same checks run for both
        // tables.
        SCOPED_TRACE(layout.kind);
        const auto display = beginDbDisplayBuild(layout.cell, layout.layer, layout.table, layout.kind);
        ASSERT_TRUE(display);
        GraphTableLoadRequest request;
        request.databasePath = path.string();
        request.tableName = layout.table;
        request.cellName = layout.cell;
        request.layer = layout.layer;
        request.coordinateUnitPm = 1000;
        // Has to agree with the kind given to beginDbDisplayBuild: 0 goes with db and 1 with
        // cut_result.
        request.tableKind = layout.kind == "db" ? 0 : 1;
        // Small and no divisor of 20, so the 20 rows of the first table need pages of 7, 7 and 6,
        // while the five cut rows fit into one.
        request.pageSize = 7;
        QString streamError;
        // Each row goes into the build as it is read, while the loader also collects its own
        // document. The return value tells the loader whether the shape was taken, and the reason
        // stays in streamError, which the assertion below prints beside the loader's message.
        request.visitor = [&](const DisplayShapeId& shape, const DisplayShapeGeometry& geometry) {
            return addDbShape(display, shape, geometry, streamError);
        };
        const GraphTableLoadResult loaded = loadGeometryStoreDocument(request);
        ASSERT_TRUE(loaded.ok) << loaded.message << " " << streamError.toStdString();
        // 20 is one layer's half of the 40 shapes; 5 is the number of fragments written above.
        EXPECT_EQ(loaded.shapeCount, layout.kind == "db" ? 20 : 5);

        // The index is made from the loaded document, so it cannot exist before streaming has
        // ended. That is why the build asks for it only at the finish.
        const auto index = tableIndex(loaded.document, layout);
        ASSERT_TRUE(index->isValid());
        QString error;
        ASSERT_TRUE(finish(display, loaded.document, index, error)) << error.toStdString();
        EXPECT_TRUE(display->ok);
        EXPECT_TRUE(validateDisplayIdentity(*index, loaded.document, *display->layout, display->layout->cell(0), true));
        // The document that the loader collected goes through the one-call preparation, so both
        // results stem from a single reading of the table and must show the same shapes.
        const auto prepared = prepareKLayoutDisplay(loaded.document, 1000, index, {}, {}, error);
        ASSERT_TRUE(prepared) << error.toStdString();
        EXPECT_EQ(layoutDump(*display->layout), layoutDump(*prepared->layout));
    }
}

}  // namespace
