// The streaming read of a whole pattern file: a writer-made file read back
// field by field, one row per message with its cases, the file-level checks
// in their order and the top cells they leave, the library's own JSON errors,
// cancellation and the process locale.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <functional>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "EbwTestWriter.h"
#include "import/EbwPatternReader.h"

namespace {

using nlohmann::json;
using tvtest::EbwTestModel;
using tvtest::EbwTestObject;

// The result is the caller's object rather than a return value, so a test can still look at its
// entityCount after the read has thrown. The text comes from a string stream; sourcePath only
// gives the options a name. An empty cancel means the read runs without a callback.
EbwPattern readText(const std::string& text, EbwImportResult& result, std::function<bool()> cancel = {}) {
    EbwImportOptions options;
    options.sourcePath = "pattern.ebw";
    options.cancel = std::move(cancel);
    std::istringstream in(text);
    return readEbwPattern(in, options, result);
}

// For tests that need only the pattern; the import result is dropped with the call.
EbwPattern readText(const std::string& text) {
    EbwImportResult result;
    return readText(text, result);
}

// The message the read throws, or "" when it passes.
std::string readError(const std::string& text) {
    // Catching std::exception takes in both the reader's own rule errors and the JSON library's
    // exceptions, which share only that base.
    try {
        readText(text);
    } catch (const std::exception& error) {
        return error.what();
    }
    // A read that passes by mistake yields "", which then differs from the message the caller
    // expects.
    return "";
}

// Layers 0 and 1; cell 1 "A" with the point 2 and `entity` when given.
EbwTestModel oneCell(const EbwTestObject* entity = nullptr) {
    EbwTestModel model;
    // Just layers 0 and 1 are declared, so a test that uses layer 2 or 5 here gets a missing layer
    // on purpose.
    model.layer(0).layer(1);
    auto& cell = model.cell(1, "A");
    // Handles 1 and 2 are taken from here on. Tests add entities with other handles, such as 5, 7
    // or 9, unless they want a clash.
    cell.entities.push_back(tvtest::ebwPoint(2, 0, 0, 0));
    // The entity is copied in behind the point, so tests find it at index 1 of the cell.
    if (entity != nullptr) cell.entities.push_back(*entity);
    return model;
}

// The whole file as text with one entity under test; everything around it is valid, so an error
// can only come from that entity.
std::string withEntity(const EbwTestObject& entity) { return oneCell(&entity).text(); }

// Doubles are compared exactly, without a tolerance, so the expected values must be what the
// reader's arithmetic yields to the last bit. The original text of the entity is not compared
// here; the caller does that against the model.
void expectSameEntity(const EbwEntity& actual, const EbwEntity& expected) {
    // Names the entity in each failure below, since many entities pass through the same lines.
    SCOPED_TRACE("handle " + std::to_string(expected.handle));
    EXPECT_EQ(actual.entityType, expected.entityType);
    EXPECT_EQ(actual.layer, expected.layer);
    EXPECT_EQ(actual.lineType, expected.lineType);
    EXPECT_EQ(actual.handle, expected.handle);
    EXPECT_EQ(actual.cellHandle, expected.cellHandle);
    EXPECT_EQ(actual.dose, expected.dose);
    EXPECT_EQ(actual.angle, expected.angle);
    EXPECT_EQ(actual.radius1, expected.radius1);
    EXPECT_EQ(actual.radius2, expected.radius2);
    EXPECT_EQ(actual.lineWidth, expected.lineWidth);
    EXPECT_EQ(actual.endAngle, expected.endAngle);
    EXPECT_EQ(actual.scale, expected.scale);
    EXPECT_EQ(actual.intervalX, expected.intervalX);
    EXPECT_EQ(actual.intervalY, expected.intervalY);
    EXPECT_EQ(actual.columnCount, expected.columnCount);
    EXPECT_EQ(actual.rowCount, expected.rowCount);
    EXPECT_EQ(actual.fill, expected.fill);
    EXPECT_EQ(actual.mirror, expected.mirror);
    EXPECT_EQ(actual.centerX, expected.centerX);
    EXPECT_EQ(actual.centerY, expected.centerY);
    EXPECT_EQ(actual.dirColX, expected.dirColX);
    EXPECT_EQ(actual.dirColY, expected.dirColY);
    EXPECT_EQ(actual.dirRowX, expected.dirRowX);
    EXPECT_EQ(actual.dirRowY, expected.dirRowY);
    EXPECT_EQ(actual.points, expected.points);
}

// The entities of tvtest::ebwSampleModel as the reader must hand them on:
// lengths x 1000, half widths and heights, defaults for what a type skips.
std::vector<std::vector<EbwEntity>> sampleEntities() {
    // Sets just the members shared by every sample entity. What a type does not set below stays at
    // the EbwEntity default, and so the comparison also proves that the reader leaves it alone.
    const auto make = [](int type, std::uint64_t handle, int layer) {
        EbwEntity e;
        e.entityType = type;
        e.handle = handle;
        e.layer = layer;
        e.dose = 1.0;
        return e;
    };
    EbwEntity point = make(1, 101, 0);
    point.centerX = 1500;
    point.centerY = -2250;
    EbwEntity line = make(2, 102, 3);
    line.points = {{0, 0}, {100000, 50000}};
    line.lineWidth = 10000;
    line.lineType = 1;
    // A worked case for the scaling: the file has Width 40, Height 20 and LineWidth 2. Width and
    // height are halved and scaled, 40 / 2 x 1000 = 20000 and 20 / 2 x 1000 = 10000, while the
    // line width is scaled but not halved, 2 x 1000 = 2000. The angle 0.5 stays as it is.
    EbwEntity rectangle = make(3, 103, 3);
    rectangle.centerX = 50000;
    rectangle.centerY = 60000;
    rectangle.radius1 = 20000;
    rectangle.radius2 = 10000;
    rectangle.angle = 0.5;
    rectangle.lineWidth = 2000;
    rectangle.lineType = 2;
    EbwEntity polyline = make(4, 104, 127);
    polyline.points = {{0, 0}, {10000, 0}, {10000, 10000}};
    polyline.lineWidth = 4000;
    EbwEntity polygon = make(5, 105, 0);
    polygon.points = {{0, 0}, {30000, 0}, {30000, 40000}, {0, 40000}};

    EbwEntity ellipse = make(6, 201, 0);
    ellipse.centerX = 5000;
    ellipse.centerY = 6000;
    ellipse.radius1 = 30000;
    ellipse.radius2 = 10000;
    ellipse.angle = 0.25;
    EbwEntity circle = make(7, 202, 3);
    circle.centerX = -5000;
    circle.centerY = 7000;
    circle.radius1 = 12500;
    // A ring keeps its inner radius in radius1 and its outer one in radius2; the centre stays at
    // the default.
    EbwEntity ring = make(8, 203, 3);
    ring.radius1 = 5000;
    ring.radius2 = 9000;
    EbwEntity sector = make(9, 204, 127);
    sector.centerX = 1000;
    sector.centerY = 1000;
    sector.radius1 = 8000;
    sector.endAngle = 1.5707963267948966;
    EbwEntity ringArc = make(10, 205, 0);
    ringArc.centerX = 2000;
    ringArc.centerY = 2000;
    ringArc.radius1 = 3000;
    ringArc.radius2 = 6000;
    // The start angle is larger than the end angle. Both must come through in this order, neither
    // swapped nor normalised.
    ringArc.angle = 3.0;
    ringArc.endAngle = 1.0;

    EbwEntity array = make(11, 301, 0);
    // Names the second sample cell by its handle, 20, not by its index.
    array.cellHandle = 20;
    array.centerX = 1000000;
    array.centerY = 2000000;
    array.angle = 0.75;
    array.scale = 2;
    array.mirror = true;
    // The direction (3, 4) has length 5 and is expected unchanged: the reader does not normalise
    // directions. The intervals below are lengths and are therefore scaled.
    array.dirColX = 3;
    array.dirColY = 4;
    array.dirRowY = -1;
    array.intervalX = 500000;
    array.intervalY = 250000;
    array.columnCount = 2;
    array.rowCount = 3;
    // Array members not set here must come out as the EbwEntity defaults.
    EbwEntity single = make(11, 302, 3);
    single.cellHandle = 10;
    single.dirColX = 1;
    single.dirRowY = 1;
    // The outer index is the index of the cell, the inner one that of the entity in file order.
    return {{point, line, rectangle, polyline, polygon}, {ellipse, circle, ring, sector, ringArc}, {array, single}};
}

// The same model is written with its members in three orders and must read back the same each
// time, so the reader may not rely on, say, EntityType coming before the members that depend on
// it.
TEST(EbwPatternReader, WriterFileReadsBackFieldByField) {
    for (const auto order : {tvtest::EbwMemberOrder::AsBuilt, tvtest::EbwMemberOrder::Reversed,
                             tvtest::EbwMemberOrder::Rotated}) {
        SCOPED_TRACE("member order " + std::to_string(static_cast<int>(order)));
        EbwTestModel model = tvtest::ebwSampleModel();
        // The order takes effect when text() writes the model, so it has to be set before that
        // call.
        model.order = order;
        // Keys beyond ASCII sort after every ASCII key; values stay UTF-8.
        model.cellAt(0).entities[2].text("Ärger", "l'été").number("zeta", 1);
        EbwImportResult result;
        const EbwPattern pattern = readText(model.text(), result);

        const auto expected = sampleEntities();
        // Fatal, because the loops below index into the cells; the same holds for the entity count
        // of each cell.
        ASSERT_EQ(pattern.cells.size(), 3U);
        const std::vector<std::string> names = {"Straße d'Été", "曲线", "TOP'"};
        const std::vector<std::uint64_t> handles = {10, 20, 30};
        for (std::size_t c = 0; c < 3; ++c) {
            EXPECT_EQ(pattern.cells[c].name, names[c]);
            EXPECT_EQ(pattern.cells[c].handle, handles[c]);
            ASSERT_EQ(pattern.cells[c].entities.size(), expected[c].size());
            for (std::size_t i = 0; i < expected[c].size(); ++i) {
                expectSameEntity(pattern.cells[c].entities[i], expected[c][i]);
                // Nothing of the object is lost from its trace.
                EXPECT_EQ(json::parse(pattern.cells[c].entities[i].original),
                          json::parse(model.cells[c].entities[i].write()));
            }
        }
        // The exact text is checked once, on the rectangle with its two added members. The trace
        // has its keys sorted by bytes whatever the order in the file, so one literal serves all
        // three orders: "zeta" comes before "Ärger", whose first byte is above the ASCII range.
        EXPECT_EQ(pattern.cells[0].entities[2].original,
                  R"({"Angle":0.5,"CenterPointX":50,"CenterPointY":60,"Dose":1,"EntityType":3,"Handle":103,)"
                  R"("Height":20,"LayerID":3,"LineType":2,"LineWidth":2,"Width":40,"zeta":1,"Ärger":"l'été"})");
        // 5 + 5 + 2 entities; the cells themselves are not counted.
        EXPECT_EQ(result.entityCount, 12U);
        EXPECT_EQ(pattern.layers, (std::set<std::int32_t>{0, 3, 127}));
        // The two references in the third cell name handles 20 and 10, the other two cells, so
        // only index 2 is left as a top cell.
        EXPECT_EQ(pattern.topCells, std::vector<std::size_t>{2});
        // The map leads from a cell's handle to its index in cells: handle 20 is the second cell.
        EXPECT_EQ(pattern.cellIndexByHandle.at(20), 1U);
        // The document keeps the members around the cells, unknown ones included, but the cells
        // are taken out of it: CellList is left as an empty array.
        EXPECT_EQ(pattern.document,
                  json::parse(R"({"LayerList":[{"LayerID":0},{"LayerID":3},{"LayerID":127}],"CellList":[],)"
                              R"("Version":"2.1","Units":{"Length":"nm","Note":"l'unité"}})"));
    }
}

// Each row changes one rectangle and checks one value of the entity that is read. These are the
// accepted neighbours of rows in the message table: Handle 7.0 passes here and 7.5 fails there.
TEST(EbwPatternReader, RectangleFillAndOtherAcceptedSpellings) {
    struct Case {
        const char* name;
        std::function<void(EbwTestObject&)> edit;  // of a rectangle, handle 5
        std::function<void(const EbwEntity&)> check;
    };
    // Some values to follow: without Fill or IsFill the rectangle counts as filled. 1.5E+3 is
    // 1500, which scaled by 1000 gives 1.5e6. The coordinate -2147482999.999 lies just inside the
    // bound at which -2147483000 is refused. A Radius of the wrong kind does no harm on a
    // rectangle, because that type does not use the member; it only shows up in the trace.
    const std::vector<Case> cases = {
        {"neither Fill nor IsFill", [](EbwTestObject&) {}, [](const EbwEntity& e) { EXPECT_TRUE(e.fill); }},
        {"Fill false alone", [](EbwTestObject& o) { o.boolean("Fill", false); },
         [](const EbwEntity& e) { EXPECT_FALSE(e.fill); }},
        {"IsFill false alone", [](EbwTestObject& o) { o.boolean("IsFill", false); },
         [](const EbwEntity& e) { EXPECT_FALSE(e.fill); }},
        {"both false", [](EbwTestObject& o) { o.boolean("Fill", false).boolean("IsFill", false); },
         [](const EbwEntity& e) { EXPECT_FALSE(e.fill); }},
        {"Handle 7.0", [](EbwTestObject& o) { o.set("Handle", "7.0"); },
         [](const EbwEntity& e) { EXPECT_EQ(e.handle, 7U); }},
        {"exponent", [](EbwTestObject& o) { o.set("CenterPointX", "1.5E+3"); },
         [](const EbwEntity& e) { EXPECT_EQ(e.centerX, 1.5e6); }},
        {"just inside the display range", [](EbwTestObject& o) { o.set("CenterPointX", "-2147482999.999"); },
         [](const EbwEntity& e) { EXPECT_EQ(e.centerX, -2147482999.999 * 1000); }},
        {"negative zero dose", [](EbwTestObject& o) { o.set("Dose", "-0"); },
         [](const EbwEntity& e) { EXPECT_EQ(e.dose, 0.0); }},
        {"negative zero float dose", [](EbwTestObject& o) { o.set("Dose", "-0.0"); },
         [](const EbwEntity& e) { EXPECT_EQ(e.dose, 0.0); }},
        {"a large object",
         [](EbwTestObject& o) {
             // Forty extra members push the object past the size at which the duplicate-key check
             // changes its bookkeeping; the last one must still reach the trace.
             for (int i = 0; i < 40; ++i) o.set("k" + std::to_string(i), std::to_string(i));
         },
         [](const EbwEntity& e) { EXPECT_NE(e.original.find(R"("k39":39)"), std::string::npos); }},
        {"members of no type kept in the trace", [](EbwTestObject& o) { o.set("Radius", "\"x\""); },
         [](const EbwEntity& e) { EXPECT_NE(e.original.find(R"("Radius":"x")"), std::string::npos); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EbwTestObject rectangle = tvtest::ebwRectangle(5, 1, {0, 0}, 10, 20);
        c.edit(rectangle);
        const EbwPattern pattern = readText(withEntity(rectangle));
        // The point of oneCell comes first, so the rectangle is the second of two.
        ASSERT_EQ(pattern.cells.at(0).entities.size(), 2U);
        c.check(pattern.cells[0].entities[1]);
    }
}

// One file that breaks a rule, and the complete message the read has to throw for it.
struct MessageCase {
    const char* name;
    std::string text;
    std::string message;
};

// Builds the table of refused files. Each row starts from a valid file and changes as little as it
// can, so that the message belongs to that change and not to a side effect.
std::vector<MessageCase> messageCases() {
    using namespace tvtest;
    std::vector<MessageCase> cases;
    // For faults within one entity, which is placed behind the point of oneCell.
    const auto entityCase = [&](const char* name, EbwTestObject entity, const std::string& message) {
        cases.push_back({name, withEntity(entity), message});
    };
    // For faults in the cells, the layers or the top level: the edit works on a fresh oneCell
    // model, so rows cannot influence one another.
    const auto modelCase = [&](const char* name, const std::function<void(EbwTestModel&)>& edit,
                               const std::string& message) {
        EbwTestModel model = oneCell();
        edit(model);
        cases.push_back({name, model.text(), message});
    };
    // Shared starting points. Rows copy them before editing, so a change made for one row does not
    // leak into the next.
    const EbwTestObject rectangle = ebwRectangle(5, 1, {0, 0}, 10, 20);
    const EbwTestObject reference = ebwReference(5, 1, 1);
    const EbwTestObject circle = ebwCircle(5, 1, {0, 0}, 3);

    // One level past the limit; the accepted table holds the same member with depth 8.
    modelCase("depth 9", [](EbwTestModel& m) { m.extraMembers.emplace_back("Deep", ebwNestedArrays(9)); },
              "Unexpected EBW nesting");
    // CellList and the cell object already use two levels, so 7 nested arrays reach depth 9 here,
    // and 6 are still accepted.
    modelCase("depth 9 inside a cell",
              [](EbwTestModel& m) { m.cellAt(0).fields.set("Deep", ebwNestedArrays(7)); }, "Unexpected EBW nesting");

    // append adds a second member with the same key, where set would replace the first. The
    // duplicate rows depend on that difference.
    entityCase("Dose twice in one entity", ebwPoint(5, 0, 1, 1).append("Dose", "0.5"), "Duplicate JSON key: Dose");
    // Past a few dozen keys the check changes its bookkeeping; it must not
    // lose the keys it saw before.
    EbwTestObject many = ebwPoint(5, 0, 1, 1);
    for (int i = 0; i < 40; ++i) many.set("k" + std::to_string(i), "0");
    // k3 was seen before the bookkeeping changed and k39 near the end of the object; a repeat of
    // either must be noticed.
    entityCase("early key repeated in a large object", EbwTestObject(many).append("k3", "1"), "Duplicate JSON key: k3");
    entityCase("late key repeated in a large object", EbwTestObject(many).append("k39", "1"), "Duplicate JSON key: k39");
    modelCase("top-level key twice", [](EbwTestModel& m) { m.extraMembers = {{"V", "1"}, {"V", "2"}}; },
              "Duplicate JSON key: V");
    modelCase("cell key twice", [](EbwTestModel& m) { m.cellAt(0).fields.append("CellName", "\"B\""); },
              "Duplicate JSON key: CellName");

    // Extra items are raw JSON text, so "5" is written as a number and an item such as "\"x\""
    // needs its own quotes.
    modelCase("scalar in CellList", [](EbwTestModel& m) { m.extraCellItems.push_back("5"); },
              "CellList/EntityList must contain objects");
    modelCase("scalar in EntityList", [](EbwTestModel& m) { m.cellAt(0).extraEntityItems.push_back("\"x\""); },
              "CellList/EntityList must contain objects");
    // The scalar in Meta stands at the same depth as an item of EntityList, and is refused with
    // the same message.
    modelCase("scalar member of an object held by a cell member",
              [](EbwTestModel& m) { m.cellAt(0).fields.set("Meta", R"({"k":1})"); },
              "CellList/EntityList must contain objects");

    // Handle 2 already belongs to the point of oneCell.
    modelCase("entity handle used twice", [](EbwTestModel& m) { m.cellAt(0).entities.push_back(ebwPoint(2, 0, 1, 1)); },
              "Duplicate entity Handle");
    // Handle 1 belongs to cell "A": cells and entities share one set of handles across the whole
    // file.
    modelCase("entity handle of an earlier cell",
              [](EbwTestModel& m) { m.cell(9, "B").entities.push_back(ebwPoint(1, 0, 1, 1)); },
              "Duplicate entity Handle");

    modelCase("cell EntityType 12", [](EbwTestModel& m) { m.cellAt(0).fields.set("EntityType", "12"); },
              "Invalid Cell/EntityList");
    modelCase("cell without CellName", [](EbwTestModel& m) { m.cellAt(0).fields.erase("CellName"); },
              "Invalid Cell/EntityList");
    modelCase("CellName not a string", [](EbwTestModel& m) { m.cellAt(0).fields.set("CellName", "7"); },
              "Invalid Cell/EntityList");
    modelCase("cell without EntityList", [](EbwTestModel& m) { m.cellAt(0).entityListOverride = ""; },
              "Invalid Cell/EntityList");
    modelCase("EntityList an object", [](EbwTestModel& m) { m.cellAt(0).entityListOverride = "{}"; },
              "Invalid Cell/EntityList");
    // The extra array puts the entity one level deeper than an item of EntityList, where it is not
    // accepted as an entity.
    modelCase("entity inside an extra array",
              [](EbwTestModel& m) { m.cellAt(0).extraEntityItems.push_back("[" + ebwPoint(7, 0, 1, 1).write() + "]"); },
              "Invalid Cell/EntityList");

    modelCase("cell Handle 0", [](EbwTestModel& m) { m.cellAt(0).fields.set("Handle", "0"); },
              "Invalid/duplicate Cell Handle/name");
    modelCase("empty CellName", [](EbwTestModel& m) { m.cellAt(0).fields.text("CellName", ""); },
              "Invalid/duplicate Cell Handle/name");
    // In the raw string the escape reaches the JSON parser, which turns it into a real NUL
    // character inside the name.
    modelCase("CellName with NUL", [](EbwTestModel& m) { m.cellAt(0).fields.set("CellName", R"("A\u0000B")"); },
              "Invalid/duplicate Cell Handle/name");
    modelCase("cell handle of an earlier entity", [](EbwTestModel& m) { m.cell(2, "B"); },
              "Invalid/duplicate Cell Handle/name");
    // Cell and point both carry handle 2, and the message blames the cell, not the entity.
    modelCase("cell handle of its own entity", [](EbwTestModel& m) { m.cellAt(0).fields.set("Handle", "2"); },
              "Invalid/duplicate Cell Handle/name");
    modelCase("cell handle of an earlier cell", [](EbwTestModel& m) { m.cell(1, "B"); },
              "Invalid/duplicate Cell Handle/name");

    modelCase("cell without EntityType", [](EbwTestModel& m) { m.cellAt(0).fields.erase("EntityType"); },
              "Missing/invalid numeric field: EntityType");
    entityCase("entity without Handle", ebwPoint(5, 0, 1, 1).erase("Handle"), "Missing/invalid numeric field: Handle");
    entityCase("Dose as text", ebwPoint(5, 0, 1, 1).set("Dose", "\"1\""), "Missing/invalid numeric field: Dose");
    entityCase("Handle 7.5", ebwPoint(5, 0, 1, 1).set("Handle", "7.5"), "Invalid integer: Handle");
    entityCase("Handle -1", ebwPoint(5, 0, 1, 1).set("Handle", "-1"), "Invalid integer: Handle");
    // 4294967296 is one more than the largest unsigned 32-bit value.
    entityCase("Handle 2^32", ebwPoint(5, 0, 1, 1).set("Handle", "4294967296"), "Invalid integer: Handle");
    // The bound itself is already outside. The message ends with the name of the offending member,
    // X here and Y in the next row.
    entityCase("X 2147483000", ebwPoint(5, 0, 2147483000, 1), "Coordinate out of display range: X");
    entityCase("Y -2147483000", ebwPoint(5, 0, 1, -2147483000), "Coordinate out of display range: Y");
    entityCase("Fill a number", EbwTestObject(rectangle).set("Fill", "1"), "Invalid boolean: Fill");
    entityCase("IsMirror a string", EbwTestObject(reference).set("IsMirror", "\"true\""), "Invalid boolean: IsMirror");
    // 127 is the highest layer accepted, as the sample model uses it; 128 is refused by the range,
    // before it matters whether the layer is declared.
    entityCase("LayerID 128", ebwPoint(5, 128, 1, 1), "LayerID out of supported range");
    entityCase("entity Handle 0", ebwPoint(0, 0, 1, 1), "Invalid Handle, LayerID or Dose (expected factor 0..1)");
    // The range 0..1 has no tolerance: an excess of 1e-7 at the top or 1e-9 below zero is enough
    // to be refused.
    entityCase("Dose above 1", ebwPoint(5, 0, 1, 1).set("Dose", "1.0000001"),
               "Invalid Handle, LayerID or Dose (expected factor 0..1)");
    entityCase("Dose below 0", ebwPoint(5, 0, 1, 1).set("Dose", "-1e-9"),
               "Invalid Handle, LayerID or Dose (expected factor 0..1)");
    entityCase("EntityType 12", ebwPoint(5, 0, 1, 1).set("EntityType", "12"), "Unsupported EBW EntityType: 12");
    entityCase("EntityType 0", ebwPoint(5, 0, 1, 1).set("EntityType", "0"), "Unsupported EBW EntityType: 0");
    // 13 is a type for cells, so it is refused among the entities.
    entityCase("cell object among entities", ebwPoint(5, 0, 1, 1).set("EntityType", "13"),
               "Unsupported EBW EntityType: 13");
    entityCase("polygon without PointArray", ebwPolygon(5, 0, {{0, 0}, {1, 0}, {1, 1}}).erase("PointArray"),
               "Missing PointArray");
    // PointArray has to be a string of pairs; the same numbers as a JSON array count as if the
    // member were absent.
    entityCase("PointArray as array", ebwPolyline(5, 0, {}).set("PointArray", "[0,0,10,0]"), "Missing PointArray");
    // A comma separates X from Y and a space separates the pairs; other separators are malformed.
    entityCase("semicolon between pairs", ebwPolyline(5, 0, {}).text("PointArray", "0,0;10,0"),
               "Malformed PointArray");
    // Points from a PointArray have a range message of their own, unlike the X and Y members
    // above.
    entityCase("PointArray beyond the display range", ebwPolygon(5, 0, {{0, 0}, {2147483000, 0}, {0, 1}}),
               "Transformed coordinate out of range");
    // A polygon needs at least three points, a polyline at least two.
    entityCase("two points are no polygon", ebwPolygon(5, 0, {}).text("PointArray", "0,0 10,0"), "Too few points");
    entityCase("one point is no polyline", ebwPolyline(5, 0, {{0, 0}}), "Too few points");
    entityCase("LineType 3", ebwLine(5, 0, {0, 0}, {1, 1}, 0, 3), "Invalid LineType");
    // Two faults at once fix the order of the checks: the line type is tested before the width.
    entityCase("LineType 3 and a negative width", ebwLine(5, 0, {0, 0}, {1, 1}, -1, 3), "Invalid LineType");
    entityCase("LineWidth -1", ebwPolyline(5, 0, {{0, 0}, {1, 1}}, -1), "Invalid line width/type");
    entityCase("Fill true, IsFill false", EbwTestObject(rectangle).boolean("Fill", true).boolean("IsFill", false),
               "Conflicting Fill/IsFill");
    entityCase("Width 0", ebwRectangle(5, 0, {0, 0}, 0, 1), "Invalid rectangle dimensions");
    entityCase("Height -1", ebwRectangle(5, 0, {0, 0}, 1, -1), "Invalid rectangle dimensions");
    entityCase("circle Radius 0", ebwCircle(5, 0, {0, 0}, 0), "Invalid radius");
    entityCase("sector Radius 0", ebwSector(5, 0, {0, 0}, 0, 0, 1), "Invalid radius");
    entityCase("ellipse Radius2 0", ebwEllipse(5, 0, {0, 0}, 1, 0), "Invalid radius");
    // A negative inner radius is refused, while 0 is allowed and has a row in the accepted table.
    entityCase("ring InsideRadius -1", ebwRing(5, 0, {0, 0}, -1, 2), "Invalid radius");
    // The inner radius must be strictly smaller than the outer one, so equal radii already fail.
    entityCase("ring radii equal", ebwRing(5, 0, {0, 0}, 9, 9), "Invalid ring radii");
    entityCase("ring arc radii reversed", ebwRingArc(5, 0, {0, 0}, 9, 8, 0, 1), "Invalid ring radii");
    entityCase("ColumnCount 0", EbwTestObject(reference).set("ColumnCount", "0"), "Invalid instance array/scale");
    // One above the limit of 10000000.
    entityCase("RowCount above 10000000", EbwTestObject(reference).set("RowCount", "10000001"),
               "Invalid instance array/scale");
    entityCase("Scale 0", EbwTestObject(reference).set("Scale", "0"), "Invalid instance array/scale");
    // A direction is needed only where there is more than one column or row to place; with both
    // counts at 1, zero directions are accepted.
    entityCase("ColumnCount 2 without a column direction",
               EbwTestObject(reference).set("ColumnCount", "2").set("DirColX", "0").set("DirColY", "0"),
               "Zero array direction");
    // A negative zero counts as zero, so (0, -0.0) is no direction either.
    entityCase("RowCount 2 without a row direction",
               EbwTestObject(reference).set("RowCount", "2").set("DirRowX", "0").set("DirRowY", "-0.0"),
               "Zero array direction");

    modelCase("no CellList", [](EbwTestModel& m) { m.writeCellList = false; }, "Missing CellList");
    // An empty CellList gets the same message as an absent one; a file needs at least one cell.
    modelCase("no cell in CellList", [](EbwTestModel& m) { m.cells.clear(); }, "Missing CellList");
    modelCase("CellList an object",
              [](EbwTestModel& m) {
                  // The model's own CellList has to be switched off first. Otherwise the key would
                  // stand in the file twice and the duplicate-key check would answer instead.
                  m.writeCellList = false;
                  m.extraMembers.emplace_back("CellList", "{}");
              },
              "Missing CellList");
    // The entity stands at the usual depth of an entity, but the array and object around it are no
    // cell. With no cell to take it, the read ends with this message.
    modelCase("entity outside any cell",
              [](EbwTestModel& m) { m.extraCellItems.push_back(R"([{"Extra":)" + ebwPoint(7, 0, 1, 1).write() + "}]"); },
              "Missing CellList");
    // A valid file wrapped in an array: the root is then no object that could have a CellList
    // member.
    cases.push_back({"root an array", "[" + oneCell().text() + "]", "Missing CellList"});
    modelCase("no LayerList", [](EbwTestModel& m) { m.writeLayerList = false; }, "Missing LayerList");
    modelCase("LayerList an object",
              [](EbwTestModel& m) {
                  m.writeLayerList = false;
                  m.extraMembers.emplace_back("LayerList", R"({"LayerID":0})");
              },
              "Missing LayerList");
    modelCase("layer 128 declared", [](EbwTestModel& m) { m.layer(128); }, "Invalid/duplicate layer");
    modelCase("layer declared twice", [](EbwTestModel& m) { m.layer(0); }, "Invalid/duplicate layer");
    // A layer that is a bare number has no members, so the message is about the LayerID that
    // cannot be found.
    modelCase("layer not an object",
              [](EbwTestModel& m) {
                  m.writeLayerList = false;
                  m.extraMembers.emplace_back("LayerList", "[0]");
              },
              "Missing/invalid numeric field: LayerID");
    // The handle 9 is new, so the repeated name is the only fault.
    modelCase("CellName twice", [](EbwTestModel& m) { m.cell(9, "A"); }, "Duplicate CellName");
    // Layer 2 is within the supported range but not in the LayerList, which is a different rule
    // from the range check.
    modelCase("undeclared layer", [](EbwTestModel& m) { m.cellAt(0).entities.push_back(ebwPoint(7, 2, 1, 1)); },
              "Entity references missing layer");
    modelCase("reference to no cell", [](EbwTestModel& m) { m.cellAt(0).entities.push_back(ebwReference(7, 0, 99)); },
              "Missing referenced Cell");
    // Handle 2 exists but belongs to a point; a reference is looked up among the cells only.
    modelCase("reference to an entity's handle",
              [](EbwTestModel& m) { m.cellAt(0).entities.push_back(ebwReference(7, 0, 2)); }, "Missing referenced Cell");
    return cases;
}

// Runs every row of the table. Each must throw its exact message and leave the result's entity
// count at zero.
TEST(EbwPatternReader, EveryRuleFailsWithItsMessage) {
    for (const MessageCase& c : messageCases()) {
        SCOPED_TRACE(c.name);
        EbwImportResult result;
        // Stays empty when the read passes, and the comparison below then reports the missing
        // error.
        std::string message;
        try {
            // Only std::runtime_error is caught. The JSON library's exceptions are not derived
            // from it, so a row whose text is broken JSON would fail the test instead of passing
            // for a rule error.
            readText(c.text, result);
        } catch (const std::runtime_error& error) {
            message = error.what();
        }
        EXPECT_EQ(message, c.message);
        // Most files hold the valid point of oneCell ahead of the fault, yet a failed read must
        // not report a partial count.
        EXPECT_EQ(result.entityCount, 0U);
    }
}

TEST(EbwPatternReader, AcceptedStructures) {
    using namespace tvtest;
    struct Case {
        const char* name;
        // A function rather than a string, so the very large text of the last row is built only
        // when its turn comes.
        std::function<std::string()> text;
        std::function<void(const EbwPattern&, const EbwImportResult&)> check;
    };
    const std::vector<Case> cases = {
        {"one cell with an empty EntityList",
         [] {
             EbwTestModel m;
             m.layer(0).cell(1, "A");
             return m.text();
         },
         [](const EbwPattern& p, const EbwImportResult& r) {
             ASSERT_EQ(p.cells.size(), 1U);
             EXPECT_TRUE(p.cells[0].entities.empty());
             EXPECT_EQ(r.entityCount, 0U);
             EXPECT_EQ(p.topCells, std::vector<std::size_t>{0});
         }},
        {"Dose once in each of two sibling entities",
         [] {
             // The duplicate-key check works per object: two entities may each have a Dose,
             // because the keys of the first are not held against the second.
             EbwTestModel m = oneCell();
             m.cellAt(0).entities.push_back(ebwPoint(3, 1, 1, 1));
             return m.text();
         },
         [](const EbwPattern& p, const EbwImportResult& r) { EXPECT_EQ(r.entityCount, 2U); }},
        {"depth 8",
         [] {
             // The deepest nesting that passes: 8 arrays at the top level, or 6 inside a cell,
             // where two levels are already used.
             EbwTestModel m = oneCell();
             m.extraMembers.emplace_back("Deep", ebwNestedArrays(8));
             m.cellAt(0).fields.set("Deep", ebwNestedArrays(6));
             return m.text();
         },
         [](const EbwPattern& p, const EbwImportResult&) { EXPECT_EQ(p.document["Deep"], json::parse(ebwNestedArrays(8))); }},
        {"array directly in CellList",
         [] {
             EbwTestModel m = oneCell();
             // An empty array, and one that holds an object with an empty array: neither is a
             // cell, and both are allowed beside the real one.
             m.extraCellItems = {"[]", R"([{"Note":[]}])"};
             return m.text();
         },
         [](const EbwPattern& p, const EbwImportResult&) {
             EXPECT_EQ(p.cells.size(), 1U);
             // The real cell has been taken out of the document, so only the two extra arrays are
             // left in its CellList.
             for (const auto& item : p.document["CellList"]) EXPECT_TRUE(item.is_array());
         }},
        {"entity held by another member of its cell",
         [] {
             EbwTestModel m = oneCell();
             // An array under a name other than EntityList, at the same depth. Its entities are
             // added to the cell like those of EntityList.
             m.cellAt(0).fields.set("More", "[" + ebwCircle(9, 1, {0, 0}, 1).write() + "]");
             return m.text();
         },
         [](const EbwPattern& p, const EbwImportResult&) {
             ASSERT_EQ(p.cells.at(0).entities.size(), 2U);
             EXPECT_EQ(p.cells[0].entities[0].handle, 9U);  // its member came first
         }},
        {"byte-order mark", [] { return ebwWithByteOrderMark(oneCell().text()); },
         [](const EbwPattern& p, const EbwImportResult&) { EXPECT_EQ(p.cells.size(), 1U); }},
        {"escaped non-ASCII name",
         [] {
             EbwTestModel m = oneCell();
             // The last two escapes are a surrogate pair that has to become one character in the
             // UTF-8 name, not two.
             m.cellAt(0).fields.set("CellName", R"("\u00c9t\u00e9 \ud83d\ude00")");
             return m.text();
         },
         [](const EbwPattern& p, const EbwImportResult&) { EXPECT_EQ(p.cells.at(0).name, "Été 😀"); }},
        {"ring with InsideRadius 0", [] { return withEntity(ebwRing(5, 1, {0, 0}, 0, 3)); },
         [](const EbwPattern& p, const EbwImportResult&) { EXPECT_EQ(p.cells.at(0).entities.at(1).radius1, 0.0); }},
        {"ColumnCount and RowCount 1 without directions",
         [] {
             EbwTestObject r = ebwReference(5, 1, 9);
             // All four direction parts are zero, which is accepted because the reference has one
             // column and one row.
             for (const char* key : {"DirColX", "DirColY", "DirRowX", "DirRowY"}) r.set(key, "0");
             EbwTestModel m = oneCell(&r);
             // The referenced cell comes after the cell that refers to it, so references can only
             // be resolved once the whole file has been read.
             m.cell(9, "B");
             return m.text();
         },
         [](const EbwPattern& p, const EbwImportResult&) {
             // Cell "B" is named by the reference, which leaves "A" at index 0 as the only top
             // cell.
             EXPECT_EQ(p.topCells, std::vector<std::size_t>{0});
         }},
        {"a million points",
         [] {
             std::string text;
             // All points are equal and the text ends in a space; the reader accepts both.
             for (std::size_t i = 0; i < kEbwMaxPointsPerEntity; ++i) text += "1,2 ";
             return withEntity(ebwPolygon(5, 1, {}).text("PointArray", text));
         },
         [](const EbwPattern& p, const EbwImportResult&) {
             EXPECT_EQ(p.cells.at(0).entities.at(1).points.size(), kEbwMaxPointsPerEntity);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EbwImportResult result;
        // An unexpected throw, from the read or from an at() in the check, becomes a failure of
        // this row, and the rows after it still run.
        try {
            const EbwPattern pattern = readText(c.text(), result);
            c.check(pattern, result);
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
    }
    // One point more than the budget fails the same file.
    std::string text;
    // The <= makes this one pair more than the row above, which holds exactly the budget.
    for (std::size_t i = 0; i <= kEbwMaxPointsPerEntity; ++i) text += "1,2 ";
    EXPECT_EQ(readError(withEntity(tvtest::ebwPolygon(5, 1, {}).text("PointArray", text))),
              "EBW entity exceeds point budget");
}

// Each file has two faults and the message shows which check runs first: CellList, LayerList, the
// layers, the cell names, then the entities. Changing the order of these checks in the reader
// breaks this test.
TEST(EbwPatternReader, FileLevelChecksRunInOrderAfterTheParse) {
    using namespace tvtest;
    struct Case {
        const char* name;
        std::function<void(EbwTestModel&)> edit;  // of oneCell(), each adding two faults
        std::string message;
    };
    const std::vector<Case> cases = {
        {"CellList before LayerList",
         [](EbwTestModel& m) {
             m.writeCellList = false;
             m.writeLayerList = false;
         },
         "Missing CellList"},
        {"LayerList before the names", [](EbwTestModel& m) { m.writeLayerList = false; m.cell(9, "A"); },
         "Missing LayerList"},
        {"layers before the names",
         [](EbwTestModel& m) {
             m.layer(1);
             m.cell(9, "A");
         },
         "Invalid/duplicate layer"},
        {"names before the entities",
         [](EbwTestModel& m) {
             // Cell "A" appears a second time and its point lies on the undeclared layer 5; the
             // name is reported.
             m.cell(9, "A").entities.push_back(ebwPoint(10, 5, 0, 0));
         },
         "Duplicate CellName"},
        {"entities in file order: missing cell first",
         [](EbwTestModel& m) {
             // Together with the next row this shows that entities are checked one by one in file
             // order, not all layers first or all references first. Here the bad reference stands
             // in the earlier cell and wins; there the two faults change places.
             m.cellAt(0).entities.push_back(ebwReference(10, 0, 77));
             m.cell(9, "B").entities.push_back(ebwPoint(11, 5, 0, 0));
         },
         "Missing referenced Cell"},
        {"entities in file order: missing layer first",
         [](EbwTestModel& m) {
             m.cellAt(0).entities.push_back(ebwPoint(11, 5, 0, 0));
             m.cell(9, "B").entities.push_back(ebwReference(10, 0, 77));
         },
         "Entity references missing layer"},
        {"a fault of the parse beats an earlier file-level fault",
         [](EbwTestModel& m) {
             // The missing layer comes first in the file but is noticed only after the parse. The
             // Dose of 2 further on stops the parse itself, so it is the one reported.
             m.cellAt(0).entities.push_back(ebwPoint(11, 5, 0, 0));
             m.cell(9, "B").entities.push_back(ebwPoint(12, 0, 0, 0).set("Dose", "2"));
         },
         "Invalid Handle, LayerID or Dose (expected factor 0..1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EbwTestModel model = oneCell();
        c.edit(model);
        EXPECT_EQ(readError(model.text()), c.message);
    }
}

// The references run A to B, B to C, D to C and F to F. Nobody names A, D and E, which gives the
// indexes 0, 3 and 4; C is named twice and simply left out. E is empty and still a top cell.
TEST(EbwPatternReader, TopCellsAreTheCellsNoReferenceNames) {
    using namespace tvtest;
    EbwTestModel model;
    model.layer(0);
    model.cell(1, "A").entities.push_back(ebwReference(11, 0, 2));
    model.cell(2, "B").entities.push_back(ebwReference(12, 0, 3));
    model.cell(3, "C").entities.push_back(ebwPoint(13, 0, 0, 0));
    model.cell(4, "D").entities.push_back(ebwReference(14, 0, 3));
    model.cell(5, "E");
    model.cell(6, "F").entities.push_back(ebwReference(16, 0, 6));  // only itself: no top cell, still read
    const EbwPattern pattern = readText(model.text());
    EXPECT_EQ(pattern.topCells, (std::vector<std::size_t>{0, 3, 4}));
    EXPECT_EQ(pattern.cellIndexByHandle.size(), 6U);
}

// Each text is parsed twice, once by the library alone and once by the reader, and both must fail
// with the same words. The expected message is never written out, so the test does not depend on
// the library's wording.
TEST(EbwPatternReader, JsonErrorsKeepTheLibraryMessage) {
    const std::string valid = oneCell().text();
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"syntax", valid.substr(0, valid.size() - 1)},
        {"invalid UTF-8", R"({"LayerList":[],"Name":")" + std::string("\xff\xfe") + "\"}"},
        {"comment", "/* pattern */" + valid},
        {"comment inside", "{\"LayerList\":[] // layers\n}"},
        {"trailing text", valid + " {}"},
        {"empty input", ""},
        // The library refuses a number beyond the double range itself.
        {"1e400", withEntity(tvtest::ebwPoint(5, 0, 1, 1).set("X", "1e400"))},
        {"-1e400", withEntity(tvtest::ebwPoint(5, 0, 1, 1).set("Dose", "-1e400"))},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        std::string plain;  // what the library says without our callback
        try {
            const json parsed = json::parse(text);
            // A text that the library accepts would have no message to compare and does not belong
            // in this table.
            ADD_FAILURE() << "parsed: " << parsed.dump();
        } catch (const json::exception& error) {
            plain = error.what();
        }
        ASSERT_FALSE(plain.empty());
        EbwImportResult result;
        try {
            // Only json::exception is caught below, so a rule error thrown in place of the
            // library's error fails the test.
            readText(text, result);
            ADD_FAILURE() << "read passed";
        } catch (const json::exception& error) {
            EXPECT_EQ(std::string(error.what()), plain);
        }
        // The cells of a complete object followed by trailing text were read,
        // but nothing of them reaches the result.
        EXPECT_EQ(result.entityCount, 0U);
    }
}

TEST(EbwPatternReader, CancelIsAnsweredAtAParseEvent) {
    const std::string text = tvtest::ebwSampleModel().text();
    int total = 0;
    EbwImportResult counting;
    // A first read that is never cancelled counts how often the callback is asked; the text is the
    // same below, so the count holds for the later reads too.
    readText(text, counting, [&total] {
        ++total;
        return false;
    });
    // The first two calls, one in the middle and the very last: even a cancel at the last question
    // must stop the read.
    for (const int at : {1, 2, total / 2, total}) {
        SCOPED_TRACE(at);
        int calls = 0;
        EbwImportResult result;
        std::string message;
        try {
            // True exactly once, at the chosen call.
            readText(text, result, [&] { return ++calls == at; });
        } catch (const std::runtime_error& error) {
            message = error.what();
        }
        EXPECT_EQ(message, "EBW import cancelled");
        // After the callback has said yes it is not asked again.
        EXPECT_EQ(calls, at);
        EXPECT_EQ(result.entityCount, 0U);
    }
}

// A locale whose decimal separator is a comma, when the machine has one.
std::string decimalCommaLocale() {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "ru_RU.UTF-8", "nl_NL.UTF-8"}) {
        // Copied into a string at once, because a later setlocale may overwrite the buffer that
        // the returned pointer refers to.
        const std::string previous = std::setlocale(LC_ALL, nullptr);
        // setlocale returns null when the locale is not installed, and the && then keeps
        // localeconv from being asked about the wrong locale.
        const bool comma = std::setlocale(LC_ALL, name) != nullptr && std::localeconv()->decimal_point[0] == ',';
        // Restored before the result is looked at, so the function leaves the process locale as it
        // found it on either path.
        std::setlocale(LC_ALL, previous.c_str());
        if (comma) return name;
    }
    return "";
}

TEST(EbwPatternReader, NumbersReadInTheCLocaleWhateverTheProcessLocale) {
    const std::string name = decimalCommaLocale();
    // Without such a locale the test could not tell a locale-dependent reader from a correct one,
    // so it is skipped rather than passed.
    if (name.empty()) GTEST_SKIP() << "no decimal-comma locale installed (de_DE, fr_FR, ru_RU, nl_NL)";
    // The commas here separate X from Y. A parser that follows a decimal-comma locale would stop
    // at the point in 0.5 or take "5,1" for one number.
    EbwTestObject polygon = tvtest::ebwPolygon(5, 1, {}).text("PointArray", "0.5,1.25 2.5,0.75 1e-1,3.5");
    polygon.set("Dose", "0.25");
    // Written before the locale changes, so the test file does not depend on how the writer
    // formats numbers.
    const std::string text = withEntity(polygon);

    const std::string previousC = std::setlocale(LC_ALL, nullptr);
    // Both locales are switched: C functions such as strtod follow setlocale, while streams
    // created from now on take the global C++ locale, and that includes the one in readText.
    const std::locale previousCpp = std::locale::global(std::locale(name));
    std::setlocale(LC_ALL, name.c_str());
    EbwPattern pattern;
    std::string error;
    // The exception is held back as text so that the locales are restored on every path; left
    // changed, they would affect the tests that follow.
    try {
        pattern = readText(text);
    } catch (const std::exception& e) {
        error = e.what();
    }
    std::setlocale(LC_ALL, previousC.c_str());
    std::locale::global(previousCpp);

    // Asserted only after the restore, because a failing ASSERT leaves the function at once.
    ASSERT_EQ(error, "");
    const EbwEntity& read = pattern.cells.at(0).entities.at(1);
    EXPECT_EQ(read.dose, 0.25);
    // Scaled by 1000 as usual: 0.5 gives 500, 1.25 gives 1250, and 1e-1 gives 100, so exponents
    // are accepted in a PointArray too.
    EXPECT_EQ(read.points, (std::vector<EbwPoint>{{500, 1250}, {2500, 750}, {100, 3500}}));
    // The trace is written with a decimal point as well, so it stays valid JSON under any locale.
    EXPECT_NE(read.original.find(R"("Dose":0.25)"), std::string::npos);
}

}  // namespace
