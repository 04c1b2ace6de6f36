// The graph-table loader: the message of every failing step, the catalog
// checks, the cut-result column contracts, line widths, the row consumer's
// rules and what a finished or failed load hands back.
#include <gtest/gtest.h>

#include <functional>

#include "GeometryStoreFixtures.h"
#include "display/GraphTableLoader.h"
#include "spatialite/SqliteAuthorizerFault.h"

using storetest::ShapeRow;
using storetest::StoreDatabase;

namespace {

// One text for a row that is refused while reading, whatever the reason: a bad line width and a
// visitor that returns false give the same message.
const std::string kUnreadable = "标准图形表包含无法读取的几何或身份。";
// Means that the row itself is unusable: a wrong storage class, an unknown role or version, a
// second row for the same table, or exposure values that contradict each other.
const std::string kCatalogCorrupt = "标准图形表目录损坏或角色无效。";
// Means that the row was readable but does not fit the request, for instance another layer or
// unit. A negative generation is reported this way too.
const std::string kCatalogMismatch = "标准图形表目录与打开请求不一致。";
const std::string kInvalidParameters = "标准图形表的 Cell、图层、单位或分页参数无效。";
// The failing-step test also derives the expected cancelled flag from this text, so no other
// failure may use it.
const std::string kCancelled = "加载已取消。";

// A catalog without keys or checks, so that tests can write what the
// writers never would (a second row, NULLs, foreign roles).
void createCatalog(StoreDatabase& db, bool exposureColumns = true) {
    // Most columns have no declared type on purpose: without an affinity SQLite keeps the storage
    // class of a value, so a layer written as '1' stays text and the loader's type check can be
    // tested. IF NOT EXISTS lets a test add a second row by calling the helper again.
    db.exec(std::string("CREATE TABLE IF NOT EXISTS tv_graph_tables(tableName TEXT, role TEXT, schemaVersion, "
                        "cellName, layer, coordinateUnitPm, generation, inputContractVersion INTEGER") +
            (exposureColumns ? ", exposureDatabasePath, exposureGeneration" : "") + ");");
}

// The values are given by position and must be ten, exposure columns included. A test that wants
// the shorter catalog has to create it and insert its row itself.
void catalogRow(StoreDatabase& db, const std::string& values) {
    createCatalog(db);
    db.exec("INSERT INTO tv_graph_tables VALUES(" + values + ");");
}

// A sound source row: version 1, cell TOP, layer 1, unit 1000, generation 0. It agrees with
// requestFor, so cases can break one value at a time.
void sourceCatalog(StoreDatabase& db, const std::string& table = "chip_Layer_1") {
    catalogRow(db, "'" + table + "', 'source', 1, 'TOP', 1, 1000, 0, 1, NULL, NULL");
}

// The default '-' with -1 is accepted as a cut result without an exposure database. An empty path
// with the same -1 is not.
void cutCatalog(StoreDatabase& db, std::int64_t version = 3, const std::string& exposure = "'-', -1") {
    catalogRow(db, "'cut', 'cut_result', " + std::to_string(version) + ", 'TOP', 1, 1000, 0, 1, " + exposure);
}

// Row ids are 10, 20, 30 and not 1, 2, 3, so they cannot be taken for display ids. No catalog row
// is written, which a source table does not need.
void standardTable(StoreDatabase& db, std::int64_t rows = 3) {
    std::vector<ShapeRow> shapes;
    for (std::int64_t i = 1; i <= rows; ++i) shapes.emplace_back(i * 10, storetest::rectangleWkt(i * 100, 0, i * 100 + 50, 50));
    db.addShapeTable("chip_Layer_1", shapes);
}

// A cut-result table of the given version (3: the eleven contract columns;
// 2: also groupID, angle1, angle2), holding one square per row id.
void cutTable(StoreDatabase& db, std::int64_t version, const std::vector<std::int64_t>& ids,
              const std::string& extraColumns = "") {
    // extraColumns is appended to the column list as it is and must begin with a comma. The INSERT
    // does not name such columns, so they hold NULL and must allow it.
    db.exec(std::string("CREATE TABLE cut(id INTEGER PRIMARY KEY, type TEXT NOT NULL, dose REAL NOT NULL, centerX "
                        "INTEGER, centerY INTEGER, radius1 REAL, radius2 REAL, orgID INTEGER, xNum INTEGER, yNum "
                        "INTEGER, geometry BLOB NOT NULL") +
            (version == 2 ? ", groupID INTEGER, angle1 REAL, angle2 REAL" : "") + extraColumns + ");");
    // orgID is the row id plus 100 and groupID, where the version has it, is 7, so a test can
    // recognise from which column a loaded value came.
    for (std::int64_t id : ids) {
        db.exec("INSERT INTO cut(id, type, dose, orgID, xNum, yNum, geometry" + std::string(version == 2 ? ", groupID" : "") +
                ") VALUES(" + std::to_string(id) + ", 'Polygon', 1.5, " + std::to_string(id + 100) + ", 0, 0, GeomFromText('" +
                storetest::rectangleWkt(id * 100, 0, id * 100 + 50, 50) + "', 3857)" + (version == 2 ? ", 7" : "") + ");");
    }
}

// Builds a request that loads if the table and its catalog row are sound. Setups of cut-result
// cases assign it anew with kind 1, which replaces the whole request, so changes to single fields
// have to come after that.
GraphTableLoadRequest requestFor(const StoreDatabase& db, int kind = 0) {
    GraphTableLoadRequest request;
    request.databasePath = db.path().string();
    request.tableName = kind == 1 ? "cut" : "chip_Layer_1";
    request.cellName = "TOP";
    request.layer = 1;
    request.coordinateUnitPm = 1000;
    request.tableKind = kind;
    return request;
}

// What a failed load must hand back, however far it got: a document without cells or shapes, not
// the rows read until then.
void expectPlaceholder(const GraphTableLoadResult& result, const std::string& name) {
    EXPECT_FALSE(result.ok) << name;
    EXPECT_EQ(result.shapeCount, 0) << name;
    // The placeholder is called "top" in small letters while the requests ask for "TOP", so a
    // document left over from the load would be noticed here.
    EXPECT_EQ(result.document.topCellName(), "top") << name;
    EXPECT_EQ(result.document.shapeCount(), 0u) << name;
    EXPECT_TRUE(result.document.cells().empty()) << name;
}

TEST(GraphTableLoader, EachFailingStepHasItsMessage) {
    using Setup = std::function<void(StoreDatabase&, GraphTableLoadRequest&)>;
    const auto missingFile = [](GraphTableLoadRequest& r) { r.databasePath += ".missing"; };
    // Each setup gets an empty database and a valid request for a source table and spoils one
    // thing. Only the first failing step may report, so the message also pins the order of the
    // checks.
    struct Case {
        const char* name;
        Setup setup;
        std::string message;
    } const cases[] = {
        {"empty path", [](StoreDatabase&, GraphTableLoadRequest& r) { r.databasePath.clear(); },
         "数据库路径或标准图形表名无效。"},
        {"table name", [](StoreDatabase&, GraphTableLoadRequest& r) { r.tableName = "chip Layer"; },
         "数据库路径或标准图形表名无效。"},
        // The parameter checks come before the file is opened: it is missing.
        {"empty cell", [&](StoreDatabase&, GraphTableLoadRequest& r) { missingFile(r), r.cellName.clear(); },
         kInvalidParameters},
        {"layer 128", [&](StoreDatabase&, GraphTableLoadRequest& r) { missingFile(r), r.layer = 128; },
         kInvalidParameters},
        {"layer -1", [&](StoreDatabase&, GraphTableLoadRequest& r) { missingFile(r), r.layer = -1; },
         kInvalidParameters},
        {"unit 0", [&](StoreDatabase&, GraphTableLoadRequest& r) { missingFile(r), r.coordinateUnitPm = 0; },
         kInvalidParameters},
        {"page size 0", [&](StoreDatabase&, GraphTableLoadRequest& r) { missingFile(r), r.pageSize = 0; },
         kInvalidParameters},
        {"cancelled before opening",
         [&](StoreDatabase&, GraphTableLoadRequest& r) { missingFile(r), r.shouldCancel = [] { return true; }; },
         kCancelled},
        {"missing file", [&](StoreDatabase&, GraphTableLoadRequest& r) { missingFile(r); },
         "无法以只读方式打开标准图形数据库。"},
        {"no dose", [](StoreDatabase& db, GraphTableLoadRequest&) {
             // extra is missing here too, but the check for the columns common to all tables comes
             // first and gives the more general message.
             db.exec("CREATE TABLE chip_Layer_1(id INTEGER PRIMARY KEY, type TEXT, geometry BLOB);");
         },
         "标准图形表缺少必需字段。"},
        {"no table", [](StoreDatabase&, GraphTableLoadRequest&) {}, "标准图形表缺少必需字段。"},
        {"standard without extra", [](StoreDatabase& db, GraphTableLoadRequest&) {
             // The common columns are there, so the first check passes and the one for source
             // tables finds that extra is missing.
             db.exec("CREATE TABLE chip_Layer_1(id INTEGER PRIMARY KEY, type TEXT, dose REAL, centerX, centerY, "
                     "radius1, radius2, angle1, angle2, orgID, groupID, geometry BLOB);");
         },
         "标准源图形表缺少必需字段。"},
        {"cut result with extra", [](StoreDatabase& db, GraphTableLoadRequest& r) {
             // An extra column contradicts the role of a cut result and is looked for before the
             // exact column set, hence another message than for the column note below.
             cutTable(db, 3, {1}, ", extra TEXT"), cutCatalog(db), r = requestFor(db, 1);
         },
         "切割结果表结构与精简结果角色不一致。"},
        {"cut result with one more column", [](StoreDatabase& db, GraphTableLoadRequest& r) {
             cutTable(db, 3, {1}, ", note TEXT"), cutCatalog(db), r = requestFor(db, 1);
         },
         "切割结果表物理字段与版本合同不一致。"},
        {"version 2 columns under version 3", [](StoreDatabase& db, GraphTableLoadRequest& r) {
             // The table has groupID, angle1 and angle2 as well, 14 columns against the 11 of
             // version 3. The contract is an exact set, so surplus columns fail like missing ones.
             cutTable(db, 2, {1}), cutCatalog(db, 3), r = requestFor(db, 1);
         },
         "切割结果表物理字段与版本合同不一致。"},
        // The width reader's own message passes through unchanged.
        {"line widths without their record", [](StoreDatabase& db, GraphTableLoadRequest& r) {
             cutTable(db, 3, {1}), cutCatalog(db), r = requestFor(db, 1);
             // The widths table is there but tv_small_shape_processing, which would hold its
             // version, is not.
             db.exec("CREATE TABLE tv_line_widths(tableName TEXT, shapeId INTEGER, lineWidthPm INTEGER);");
         },
         "线宽表缺少版本元数据"},
        {"empty standard table", [](StoreDatabase& db, GraphTableLoadRequest&) { standardTable(db, 0); },
         "标准图形表为空，没有可显示的图形。"},
        {"empty cut result", [](StoreDatabase& db, GraphTableLoadRequest& r) {
             // An empty cut result has a message of its own that sends the user to the cutting
             // area and parameters.
             cutTable(db, 3, {}), cutCatalog(db), r = requestFor(db, 1);
         },
         "切割结果为空，没有可显示的图形。请检查切割区域和切割参数。"},
        {"visitor refuses", [](StoreDatabase& db, GraphTableLoadRequest& r) {
             standardTable(db);
             // Display ids follow the row order, so the refusal hits the second of three rows. The
             // first has been taken by then and must still not appear in the result.
             r.visitor = [](const DisplayShapeId& shape, const DisplayShapeGeometry&) { return shape.displayId != 2; };
         },
         kUnreadable},
        {"cancelled while reading", [](StoreDatabase& db, GraphTableLoadRequest& r) {
             standardTable(db);
             // The counter lives in the callback, which answers true on the sixth call only, so
             // the loader has to act on that one answer. Where in the load the sixth call falls
             // depends on how often the loader asks: a change to its polling can move it or mean
             // it is not reached.
             r.shouldCancel = [polls = 0]() mutable { return ++polls == 6; };
         },
         kCancelled},
    };
    for (const Case& c : cases) {
        StoreDatabase db;
        GraphTableLoadRequest request = requestFor(db);
        // Runs after the default request is made, because a setup may either change fields of it
        // or replace it.
        c.setup(db, request);
        const GraphTableLoadResult result = loadGeometryStoreDocument(request);
        EXPECT_EQ(result.message, c.message) << c.name;
        // The flag must be set for a cancelled load and for no other failure, so callers can tell
        // a stop by the user from an error.
        EXPECT_EQ(result.cancelled, c.message == kCancelled) << c.name;
        expectPlaceholder(result, c.name);
    }
}

// SpatiaLite's connection cleanup clears SQLite's automatic extensions, which
// the fault hooks into: one fault per test process (ctest runs each test in
// its own).
void expectRefusedStep(StoreDatabase& db, const GraphTableLoadRequest& request,
                       tvtest::SqliteAuthorizerFault::Refuse refuse, const std::string& message) {
    // Has to exist before the load: the loader opens a connection of its own, and an automatic
    // extension takes effect when a connection is opened.
    tvtest::SqliteAuthorizerFault fault(db.path(), std::move(refuse));
    const GraphTableLoadResult result = loadGeometryStoreDocument(request);
    // Shows that the predicate really met an action of the loader and that the message did not
    // come from some other failure.
    EXPECT_GT(fault.refusals(), 0);
    EXPECT_EQ(result.message, message);
    expectPlaceholder(result, message);
}

TEST(GraphTableLoader, AnUnreadableTableStructureFails) {
    StoreDatabase db;
    standardTable(db);
    expectRefusedStep(db, requestFor(db),
                      [](int action, const std::string& first, const std::string& second) {
                          return action == SQLITE_PRAGMA && first == "table_info" && second == "chip_Layer_1";
                      },
                      "无法读取标准图形表结构。");
}

TEST(GraphTableLoader, ARefusedCutResultViewFails) {
    StoreDatabase db;
    cutTable(db, 3, {1});
    cutCatalog(db);
    // Only creating the temporary view is refused. Table and catalog are sound, so the load gets
    // as far as the projection and fails there.
    expectRefusedStep(db, requestFor(db, 1),
                      [](int action, const std::string&, const std::string&) { return action == SQLITE_CREATE_TEMP_VIEW; },
                      "无法建立精简切割结果的只读投影。");
}

// A source table may lack a catalog row, a cut result may not. If there is a row, it must be sound
// in itself first and then match the request.
TEST(GraphTableLoader, CatalogRowsMustBeSoundAndMatchTheRequest) {
    using Setup = std::function<void(StoreDatabase&)>;
    // kind selects the table that is built as well as the request: 0 gives a source table of three
    // rows, 1 a version 3 cut result of two.
    struct Case {
        const char* name;
        int kind;
        Setup catalog;
        std::string message;  // empty: loads
    } const cases[] = {
        {"standard without a catalog table", 0, [](StoreDatabase&) {}, ""},
        {"standard without a catalog row", 0, [](StoreDatabase& db) { sourceCatalog(db, "other"); }, ""},
        {"cut result without a catalog table", 1, [](StoreDatabase&) {}, "切割结果缺少持久化角色目录。"},
        {"cut result without a catalog row", 1, [](StoreDatabase& db) { sourceCatalog(db); },
         "切割结果缺少持久化角色目录。"},
        {"source row", 0, [](StoreDatabase& db) { sourceCatalog(db); }, ""},
        {"source version 2", 0,
         [](StoreDatabase& db) { catalogRow(db, "'chip_Layer_1', 'source', 2, 'TOP', 1, 1000, 0, 1, NULL, NULL"); },
         kCatalogCorrupt},
        {"cut result version 1", 1, [](StoreDatabase& db) { cutCatalog(db, 1); }, kCatalogCorrupt},
        {"foreign role", 0,
         [](StoreDatabase& db) { catalogRow(db, "'chip_Layer_1', 'preview', 1, 'TOP', 1, 1000, 0, 1, NULL, NULL"); },
         kCatalogCorrupt},
        {"NULL layer", 0,
         [](StoreDatabase& db) { catalogRow(db, "'chip_Layer_1', 'source', 1, 'TOP', NULL, 1000, 0, 1, NULL, NULL"); },
         kCatalogCorrupt},
        {"layer as text", 0,
         [](StoreDatabase& db) { catalogRow(db, "'chip_Layer_1', 'source', 1, 'TOP', '1', 1000, 0, 1, NULL, NULL"); },
         kCatalogCorrupt},
        {"layer beyond int", 0,
         [](StoreDatabase& db) {
             // 4294967297 is 2^32 + 1. Cut down to 32 bits it would become 1, the very layer the
             // request asks for, so the range has to be checked before the value is narrowed.
             catalogRow(db, "'chip_Layer_1', 'source', 1, 'TOP', 4294967297, 1000, 0, 1, NULL, NULL");
         },
         kCatalogCorrupt},
        {"second row", 0, [](StoreDatabase& db) { sourceCatalog(db), sourceCatalog(db); }, kCatalogCorrupt},
        {"exposure generation of another generation", 1, [](StoreDatabase& db) { cutCatalog(db, 3, "'e.edb', 4"); },
         kCatalogCorrupt},
        {"exposure generation equal to the generation", 1,
         [](StoreDatabase& db) {
             // The exposure generation has to equal the row's own generation, here 4 and 4. The
             // case above has 4 against generation 0 and is refused.
             catalogRow(db, "'cut', 'cut_result', 3, 'TOP', 1, 1000, 4, 1, 'e.edb', 4");
         },
         ""},
        {"empty exposure path", 1, [](StoreDatabase& db) { cutCatalog(db, 3, "'', -1"); }, kCatalogCorrupt},
        {"cut result without exposure columns", 1,
         [](StoreDatabase& db) {
             // Created without the two exposure columns and filled with eight values. The rest of
             // the row is sound, so the missing columns alone cause the refusal.
             createCatalog(db, false);
             db.exec("INSERT INTO tv_graph_tables VALUES('cut', 'cut_result', 3, 'TOP', 1, 1000, 0, 1);");
         },
         kCatalogCorrupt},
        {"cell name in another letter case", 0,
         [](StoreDatabase& db) { catalogRow(db, "'chip_Layer_1', 'source', 1, 'Top', 1, 1000, 0, 1, NULL, NULL"); },
         kCatalogMismatch},
        {"another layer", 0,
         [](StoreDatabase& db) { catalogRow(db, "'chip_Layer_1', 'source', 1, 'TOP', 2, 1000, 0, 1, NULL, NULL"); },
         kCatalogMismatch},
        {"another unit", 0,
         [](StoreDatabase& db) { catalogRow(db, "'chip_Layer_1', 'source', 1, 'TOP', 1, 1, 0, 1, NULL, NULL"); },
         kCatalogMismatch},
        {"negative generation", 0,
         [](StoreDatabase& db) { catalogRow(db, "'chip_Layer_1', 'source', 1, 'TOP', 1, 1000, -1, 1, NULL, NULL"); },
         kCatalogMismatch},
        {"a source row asked for as a cut result", 1,
         [](StoreDatabase& db) { catalogRow(db, "'cut', 'source', 1, 'TOP', 1, 1000, 0, 1, NULL, NULL"); },
         kCatalogMismatch},
    };
    for (const Case& c : cases) {
        StoreDatabase db;
        if (c.kind == 0) standardTable(db);
        else cutTable(db, 3, {1, 2});
        c.catalog(db);
        const GraphTableLoadResult result = loadGeometryStoreDocument(requestFor(db, c.kind));
        EXPECT_EQ(result.message, c.message) << c.name;
        EXPECT_EQ(result.ok, c.message.empty()) << c.name;
        if (!result.ok) {
            expectPlaceholder(result, c.name);
            // The checks below describe a finished load and do not apply to the placeholder.
            continue;
        }
        EXPECT_EQ(result.shapeCount, c.kind == 0 ? 3 : 2) << c.name;
        EXPECT_EQ(result.tableKind, c.kind) << c.name;
        // The expected version depends on the case name: among the cases that load, "without"
        // marks those lacking a catalog row, which report 0. Otherwise it is 3 for a cut result
        // and 1 for a source table. A new case that loads must use the word only in that sense.
        EXPECT_EQ(result.schemaVersion, std::string(c.name).find("without") != std::string::npos ? 0 : c.kind == 1 ? 3 : 1)
            << c.name;
    }

    // The catalog fills the result; a row-less table reports zeros.
    StoreDatabase db;
    cutTable(db, 3, {1});
    // The exposure generation repeats the generation 6, as the rule demands. The file e.edb does
    // not exist, so the load does not depend on opening it.
    catalogRow(db, "'cut', 'cut_result', 3, 'TOP', 1, 1000, 6, 1, 'e.edb', 6");
    const GraphTableLoadResult result = loadGeometryStoreDocument(requestFor(db, 1));
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(result.generation, 6);
    EXPECT_EQ(result.schemaVersion, 3);
    EXPECT_EQ(result.cellName, "TOP");
    EXPECT_EQ(result.layer, 1);
    EXPECT_EQ(result.coordinateUnitPm, 1000);
}

TEST(GraphTableLoader, CutResultsReadThroughTheirVersionsView) {
    // Both versions are read through the same view name, although version 2 has three columns
    // more. What the table lacks, the view has to supply.
    for (const std::int64_t version : {3, 2}) {
        StoreDatabase db;
        cutTable(db, version, {4, 9});
        cutCatalog(db, version);
        const GraphTableLoadResult result = loadGeometryStoreDocument(requestFor(db, 1));
        ASSERT_TRUE(result.ok) << version << ": " << result.message;
        ASSERT_EQ(result.shapeCount, 2);
        for (const DisplayShapeId& shape : result.document.shapes()) {
            EXPECT_EQ(shape.source, "cut_result");
            EXPECT_EQ(shape.extra, "");
            // Version 3 has no groupID and gives -1. Version 2 has the column and passes its
            // stored 7 through.
            EXPECT_EQ(shape.groupID, version == 3 ? -1 : 7) << version;
            EXPECT_EQ(shape.orgID, shape.dbRowId + 100);
            EXPECT_EQ(shape.binding.tableName, "cut") << "the view name never reaches a binding";
        }
        // The fixture's own connection looks into the main schema of the file, where a temporary
        // view of the loader's connection must not have left an entry.
        EXPECT_EQ(db.integer("SELECT count(*) FROM sqlite_schema WHERE name = 'tv_standard_cut_result_read';"), 0);
    }
}

// A version 1 record gives every line of the table one display width.
TEST(GraphTableLoader, OldLineWidthRecordsWidenEveryLine) {
    StoreDatabase db;
    cutTable(db, 3, {1});
    // A second row next to the polygon with id 1, stored as a line because only lines can take a
    // width.
    db.exec("INSERT INTO cut(id, type, dose, orgID, xNum, yNum, geometry) VALUES(2, 'PolygonLine', 1, 1, 0, 0, "
            "GeomFromText('LINESTRING(0 0, 500 0)', 3857));");
    cutCatalog(db);
    // The record has version 1 and there is no tv_line_widths table, so the one displayLineWidthPm
    // is the only source of a width.
    db.exec("CREATE TABLE tv_small_shape_processing(tableName TEXT, version INTEGER, displayLineWidthPm INTEGER, "
            "convertedPolygons INTEGER);"
            "INSERT INTO tv_small_shape_processing VALUES('cut', 1, 2500, 1);");
    const GraphTableLoadResult result = loadGeometryStoreDocument(requestFor(db, 1));
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(result.document.findShapeGeometry(1)->primaryPart.lineWidth, 0) << "a polygon has no width";
    const DisplayGeometryPart line = result.document.findShapeGeometry(2)->primaryPart;
    EXPECT_EQ(line.kind, 2);
    EXPECT_EQ(line.lineWidth, 2500);
}

// Drives the row consumer directly, without a database, so that records can be tried which a
// stored table would hardly give. One fixture stands for one load: its state goes on from row to
// row.
struct ConsumerFixture {
    ConsumerFixture() {
        // These fields are what the consumer compares a row with. They agree with the record that
        // line() builds.
        result.tableKind = 0;
        result.tableName = "chip_Layer_1";
        result.cellName = "TOP";
        result.layer = 1;
        state.document = DisplayDocument("TOP");
        // Rows are placed under the table's cell, so it is added to the document before the first
        // of them.
        state.document.addCell("TOP", ShapeSyncState::Synced);
    }
    // A record the consumer accepts. The row id is also the binding's row and shape id, and the
    // only entry of parts is a copy of the main part; a test that changes one of the two makes
    // them contradict each other.
    static RenderShapeRecord line(std::int64_t row, const std::string& extra) {
        RenderShapeRecord record;
        record.id = row;
        record.type = 1;
        record.cellName = "TOP";
        record.layerNumber = 1;
        record.binding.layer = 1;
        record.binding.rowId = row;
        record.binding.shapeId = row;
        record.primaryPart.kind = 2;
        record.primaryPart.outline = {{0, 0}, {1000, 0}};
        record.parts = {record.primaryPart};
        record.extra = extra;
        return record;
    }
    // Passes the same state each time, so a second call is checked against the row id and the
    // display id left by the first.
    bool consume(const RenderShapeRecord& record) { return renderRowToDisplayShape(record, state, result, request); }
    GraphTableLoadState state;
    GraphTableLoadResult result;
    GraphTableLoadRequest request;
};

TEST(GraphTableLoader, EbwLinesTakeTheirWidthFromTheExtraJson) {
    // Leaves two braces open, the outer object and "ebw", which is why the widths appended to it
    // end in two closing braces.
    const std::string head = R"({"ebw":{"handle":7,)";
    // A width is demanded only if lineExposure is the JSON value true: then it must be an integer
    // from 0 to 2147483647000, which is (2^31 - 1) * 1000. If the flag is false or a number, or
    // the text has no ebw member or is not JSON, the row is taken with width 0.
    struct Case {
        const char* name;
        std::string extra;
        bool accepted;
        std::int64_t width;
    } const cases[] = {
        {"integer width", head + R"("lineExposure":true,"lineWidthPm":1500}})", true, 1500},
        {"largest width", head + R"("lineExposure":true,"lineWidthPm":2147483647000}})", true, 2147483647000},
        {"zero width", head + R"("lineExposure":true,"lineWidthPm":0}})", true, 0},
        {"floating-point width", head + R"("lineExposure":true,"lineWidthPm":1500.0}})", false, 0},
        {"negative width", head + R"("lineExposure":true,"lineWidthPm":-1}})", false, 0},
        {"width beyond the range", head + R"("lineExposure":true,"lineWidthPm":2147483647001}})", false, 0},
        {"width as text", head + R"("lineExposure":true,"lineWidthPm":"1500"}})", false, 0},
        {"missing width", head + R"("lineExposure":true}})", false, 0},
        {"no line exposure", head + R"("lineExposure":false,"lineWidthPm":1500}})", true, 0},
        {"line exposure as a number", head + R"("lineExposure":1,"lineWidthPm":1500}})", true, 0},
        {"no ebw member", R"({"lineExposure":true,"lineWidthPm":1500})", true, 0},
        {"not JSON", "free text", true, 0},
        {"empty", "", true, 0},
    };
    for (const Case& c : cases) {
        // A new fixture per case, so each line can be row 1 and becomes display id 1.
        ConsumerFixture f;
        EXPECT_EQ(f.consume(ConsumerFixture::line(1, c.extra)), c.accepted) << c.name;
        // A refused line is not in the document, so there would be no geometry to look up.
        if (!c.accepted) continue;
        EXPECT_EQ(f.state.document.findShapeGeometry(1)->primaryPart.lineWidth, c.width) << c.name;
    }

    // Through the loader a refused width fails the whole table.
    StoreDatabase db;
    // The first line is sound and the second has 1500.0, a floating-point number. One such row is
    // enough to lose the whole table, the sound line included.
    db.addShapeTable("chip_Layer_1",
                     {ShapeRow(1, "LINESTRING(0 0, 10 0)", "PolygonLine", 1.0,
                               head + R"("lineExposure":true,"lineWidthPm":1500}})"),
                      ShapeRow(2, "LINESTRING(0 5, 10 5)", "PolygonLine", 1.0,
                               head + R"("lineExposure":true,"lineWidthPm":1500.0}})")});
    const GraphTableLoadResult result = loadGeometryStoreDocument(requestFor(db));
    EXPECT_EQ(result.message, kUnreadable);
    expectPlaceholder(result, "width 1500.0");
}

TEST(GraphTableLoader, TheRowConsumerRefusesForeignRowsAndContradictoryParts) {
    // A closed polygon part. It contradicts the open line as the only part of a record but is
    // allowed as a further part beside it.
    DisplayGeometryPart square;
    square.kind = 3;
    square.closed = true;
    square.outline = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    using Change = std::function<void(RenderShapeRecord&)>;
    // Each change is applied to the second row of a load, after a sound row 5.
    struct Case {
        const char* name;
        Change change;
        bool accepted;
    } const cases[] = {
        {"a plain line", [](RenderShapeRecord&) {}, true},
        {"a row id not above the last", [](RenderShapeRecord& r) { r.binding.rowId = 5; }, false},
        // A hierarchical layout's row: flattened under the table's top cell
        // from a polygon of a placed cell.
        {"a placed cell's row under the top cell",
         [](RenderShapeRecord& r) {
             // The cell of the row and the source cell of the binding change together. The row is
             // still accepted because the binding names the table's cell as top cell and its path
             // starts there.
             r.cellName = r.binding.sourceCellName = "CHILD";
             r.binding.topCellName = "TOP";
             r.binding.instancePath = "TOP/CHILD[0:0]";
         },
         true},
        {"a row under another top cell",
         [](RenderShapeRecord& r) {
             r.cellName = r.binding.sourceCellName = "CHILD";
             r.binding.topCellName = "OTHER";
         },
         false},
        {"a placed cell's row without its top cell", [](RenderShapeRecord& r) { r.cellName = "CHILD"; }, false},
        {"a placement path outside the top cell",
         [](RenderShapeRecord& r) {
             // Cell and top cell are as in the accepted case above. Only the path begins
             // elsewhere, which is enough to refuse the row.
             r.cellName = r.binding.sourceCellName = "CHILD";
             r.binding.topCellName = "TOP";
             r.binding.instancePath = "OTHER/CHILD[0]";
         },
         false},
        {"another layer", [](RenderShapeRecord& r) { r.layerNumber = 2; }, false},
        {"datatype 1", [](RenderShapeRecord& r) { r.datatype = 1; }, true},
        {"a negative datatype", [](RenderShapeRecord& r) { r.datatype = -1; }, false},
        {"one part that differs from the main part",
         [&](RenderShapeRecord& r) { r.parts = {square}; }, false},
        {"one part whose closed flag differs",
         [](RenderShapeRecord& r) { r.parts[0].closed = true; }, false},
        {"no part", [](RenderShapeRecord& r) { r.parts.clear(); }, true},
        {"several parts", [&](RenderShapeRecord& r) { r.parts.push_back(square); }, true},
        {"a visitor that refuses", [](RenderShapeRecord&) {}, false},
    };
    for (const Case& c : cases) {
        ConsumerFixture f;
        // Accepted first, so that lastRowId is 5 and the document holds one shape when the case's
        // row arrives. Row ids have to rise strictly: a second 5 is refused like a smaller one.
        ASSERT_TRUE(f.consume(ConsumerFixture::line(5, "")));
        if (std::string(c.name) == "a visitor that refuses") {
            // Set only now, because the visitor would otherwise refuse row 5 as well.
            f.request.visitor = [](const DisplayShapeId&, const DisplayShapeGeometry&) { return false; };
        }
        // The width of 40 in the extra text lets the accepted cases also check that it reaches the
        // main part and the further lines.
        RenderShapeRecord record = ConsumerFixture::line(6, R"({"ebw":{"lineExposure":true,"lineWidthPm":40}})");
        c.change(record);
        EXPECT_EQ(f.consume(record), c.accepted) << c.name;
        // A refused row fails the load, whose document is then dropped; the
        // visitor sees a shape only once the document has taken it.
        const bool added = c.accepted || std::string(c.name) == "a visitor that refuses";
        EXPECT_EQ(f.state.document.shapeCount(), added ? 2u : 1u) << c.name;
        // The last row id and the next display id move on only when the row is accepted as a
        // whole. A refusing visitor leaves them at 5 and 2 although the document already has the
        // second shape.
        EXPECT_EQ(f.state.lastRowId, c.accepted ? 6 : 5) << c.name;
        EXPECT_EQ(f.state.nextDisplayId, c.accepted ? 3u : 2u) << c.name;
        // Everything below looks up display id 2, which exists as a finished shape only for
        // accepted rows.
        if (!c.accepted) continue;
        const DisplayShapeGeometry geometry = *f.state.document.findShapeGeometry(2);
        EXPECT_EQ(geometry.primaryPart.lineWidth, 40) << c.name;
        // Drawn in the table's cell on datatype 0; the binding keeps the
        // row's own source.
        const DisplayShapeId shape = *f.state.document.findShape(2);
        EXPECT_EQ(shape.cellName, "TOP") << c.name;
        EXPECT_EQ(shape.instancePath, "TOP") << c.name;
        EXPECT_EQ(shape.datatype, 0) << c.name;
        EXPECT_EQ(shape.binding.topCellName, "TOP") << c.name;
        // The plain line leaves the names in its binding empty. The consumer fills them in: the
        // source cell from the record's cell, the top cell and the path from the table's cell.
        EXPECT_EQ(shape.binding.sourceCellName, record.cellName) << c.name;
        EXPECT_EQ(shape.binding.instancePath, record.binding.instancePath.empty() ? "TOP" : record.binding.instancePath)
            << c.name;
        EXPECT_EQ(shape.binding.sourceDataType, record.datatype) << c.name;
        // A lone part is not stored twice. The record without parts takes the other branch, where
        // both lists have size 0.
        if (record.parts.size() == 1) {
            EXPECT_TRUE(geometry.parts.empty()) << c.name << ": a lone part is the main part";
        } else {
            ASSERT_EQ(geometry.parts.size(), record.parts.size()) << c.name;
            for (std::size_t i = 0; i < geometry.parts.size(); ++i) {
                // Only lines (kind 2) take the width. The square added as a second part keeps 0.
                EXPECT_EQ(geometry.parts[i].lineWidth, geometry.parts[i].kind == 2 ? 40 : 0) << c.name << i;
            }
        }
    }
}

TEST(GraphTableLoader, DisplayIdsFollowTheRowOrder) {
    StoreDatabase db;
    // Inserted as 12, 5, 9 but read in order of the row id, so rows 5, 9 and 12 become display ids
    // 1, 2 and 3.
    db.addShapeTable("chip_Layer_1", {ShapeRow(12, storetest::rectangleWkt(0, 0, 5, 5), "Polygon", 2.0, "x", 3, 4),
                                      ShapeRow(5, storetest::rectangleWkt(10, 0, 15, 5)),
                                      ShapeRow(9, storetest::rectangleWkt(20, 0, 25, 5))});
    GraphTableLoadRequest request = requestFor(db);
    // Three rows in pages of two need two pages. Progress is reported after each page with the
    // rows loaded so far and the total, which gives (2, 3) and (3, 3).
    request.pageSize = 2;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    std::vector<std::uint64_t> visited;
    request.progress = [&](std::int64_t loaded, std::int64_t expected) { progress.emplace_back(loaded, expected); };
    request.visitor = [&](const DisplayShapeId& shape, const DisplayShapeGeometry& geometry) {
        visited.push_back(shape.displayId);
        // Shape and geometry are handed over as a pair and must carry the same display id. A
        // mismatch returns false and thereby fails the load.
        return shape.displayId == geometry.displayId;
    };
    const GraphTableLoadResult result = loadGeometryStoreDocument(request);
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_TRUE(result.message.empty());
    EXPECT_EQ(result.shapeCount, 3);
    // There is no catalog table here, so generation and schema version are reported as 0.
    EXPECT_EQ(result.generation, 0);
    EXPECT_EQ(result.schemaVersion, 0);
    EXPECT_EQ(visited, (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{2, 3}, {3, 3}}));
    EXPECT_EQ(result.document.topCellName(), "TOP");
    const std::int64_t rows[] = {5, 9, 12};
    for (std::uint64_t id = 1; id <= 3; ++id) EXPECT_EQ(result.document.findShape(id)->dbRowId, rows[id - 1]) << id;
    // Display id 3 is row 12, the one inserted first and the only one given its own dose, extra,
    // orgID and groupID. Seeing them here shows that the values moved with their row.
    const DisplayShapeId last = *result.document.findShape(3);
    EXPECT_EQ(last.dose, 2.0);
    EXPECT_EQ(last.extra, "x");
    EXPECT_EQ(last.orgID, 3);
    EXPECT_EQ(last.groupID, 4);
    // The cell lists display ids, not row ids, in the order the rows were read.
    EXPECT_EQ(result.document.findCell("TOP")->shapeIds, (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(result.document.findCell("TOP")->syncState, ShapeSyncState::Synced);
}

}  // namespace
