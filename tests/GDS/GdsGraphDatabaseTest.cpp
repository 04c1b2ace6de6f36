#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "GDS/GDSReader.h"
#include "GDS/GdsGraphDatabase.h"
#include "GdsTestWriter.h"
#include "ReaderTestSupport.h"
#include "TestSupport.h"
#include "db/TarveloShapes.h"
#include "spatialite/SpatialiteFixture.h"
#include "spatialite/SqliteAuthorizerFault.h"

namespace {

using tv::gdsii::Reference;
using tv::gdsii::RepetitionType;
using tv::gdsii::Vec2;
using tvtest::GdsPlacement;
using tvtest::GdsPoint;
using tvtest::GdsTestWriter;
using tvtest::SqliteAuthorizerFault;
using tvtest::SqliteTestConnection;
namespace fs = std::filesystem;

std::unique_ptr<Reference> makeReference(RepetitionType type, std::uint64_t columns, std::uint64_t rows, Vec2 a,
                                         Vec2 b, std::vector<Vec2> offsets = {}) {
    auto reference = std::make_unique<Reference>();
    reference->origin = {1.5, -2.0};
    reference->repetition.edit().type = type;
    reference->repetition.edit().columns = columns;
    reference->repetition.edit().rows = rows;
    if (type == RepetitionType::Rectangular) reference->repetition.edit().spacing = a;
    reference->repetition.edit().v1 = a;
    reference->repetition.edit().v2 = b;
    reference->repetition.edit().offsets = std::move(offsets);
    return reference;
}

TEST(GdsGraphDatabase, ReferenceTransformMirrorsThenRotatesThenMagnifiesThenMoves) {
    const GdsInstanceTransform identity = referenceTransform(nullptr, {3.0, 4.0});
    EXPECT_EQ(identity.m11, 1.0);
    EXPECT_EQ(identity.m22, 1.0);
    EXPECT_EQ(identity.dx, 0.0);

    Reference reference;
    reference.origin = {1.0, 2.0};
    reference.rotation = M_PI / 2;
    reference.magnification = 2.0;
    reference.x_reflection = true;
    const GdsInstanceTransform t = referenceTransform(&reference, {0.25, -0.5});
    // (1, 0) -> mirror (1, 0) -> rotate (0, 1) -> magnify (0, 2); (0, 1) -> (0, -1) -> (1, 0) -> (2, 0).
    EXPECT_NEAR(t.m11, 0.0, 1e-12);
    EXPECT_NEAR(t.m21, 2.0, 1e-12);
    EXPECT_NEAR(t.m12, 2.0, 1e-12);
    EXPECT_NEAR(t.m22, 0.0, 1e-12);
    EXPECT_EQ(t.dx, 1250000.0);
    EXPECT_EQ(t.dy, 1500000.0);
}

TEST(GdsGraphDatabase, ArrayGridOfEveryRepetitionKind) {
    struct Case {
        const char* name;
        std::unique_ptr<Reference> reference;
        GdsArrayGrid expected;
    };
    Case cases[] = {
        {"no reference", nullptr, {}},
        {"no repetition", makeReference(RepetitionType::None, 0, 0, {}, {}), {}},
        {"rectangular, negative spacing kept", makeReference(RepetitionType::Rectangular, 10, 20, {3, -4}, {}),
         {10, 20, 3000000, -4000000, false}},
        {"regular along the axes", makeReference(RepetitionType::Regular, 4, 2, {2.5, 0}, {0, -1}),
         {4, 2, 2500000, -1000000, false}},
        // Columns step along y, rows along x: the detected grid counts along x.
        {"regular turned by 90 degrees", makeReference(RepetitionType::Regular, 3, 2, {0, 5}, {7, 0}),
         {2, 3, 7000000, 5000000, false}},
        {"regular turned by 90 degrees, reaching down", makeReference(RepetitionType::Regular, 3, 2, {0, -5}, {7, 0}),
         {2, 3, 7000000, 5000000, false, 0, -10}},
        {"explicit offsets off the grid", makeReference(RepetitionType::Explicit, 0, 0, {}, {}, {{5, 0}, {7, 0}}),
         {1, 1, 0, 0, true}},
        {"explicit offsets on a grid", makeReference(RepetitionType::Explicit, 0, 0, {}, {}, {{5, 0}, {10, 0}}),
         {3, 1, 5000000, 0, false}},
        {"skewed lattice", makeReference(RepetitionType::Regular, 2, 2, {1, 1}, {0, 1}), {1, 1, 0, 0, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GdsArrayGrid grid = referenceArrayGrid(c.reference.get());
        EXPECT_EQ(grid.explicitOffsets, c.expected.explicitOffsets);
        if (grid.explicitOffsets) continue;
        EXPECT_EQ(grid.columns, c.expected.columns);
        EXPECT_EQ(grid.rows, c.expected.rows);
        EXPECT_EQ(grid.arrayDxPm, c.expected.arrayDxPm);
        EXPECT_EQ(grid.arrayDyPm, c.expected.arrayDyPm);
        EXPECT_EQ(grid.firstOffsetX, c.expected.firstOffsetX);
        EXPECT_EQ(grid.firstOffsetY, c.expected.firstOffsetY);
    }
}

TEST(GdsGraphDatabase, RegularGridDetection) {
    const auto offsets = [](std::vector<Vec2> points) {
        std::vector<ReferenceOccurrence> out;
        for (std::size_t i = 0; i < points.size(); ++i) out.push_back({points[i].x, points[i].y, i, points.size()});
        return out;
    };
    struct Case {
        const char* name;
        std::vector<Vec2> points;
        bool found;
        GdsArrayGrid grid;
    };
    const Case cases[] = {
        {"one offset", {{0, 0}}, false, {}},
        {"count matches but a lattice point is missing", {{0, 0}, {0, 0}, {1, 1}, {1, 1}}, false, {}},
        {"uneven pitch", {{0, 0}, {1, 0}, {3, 0}}, false, {}},
        {"unsorted 2 x 2", {{1, 2}, {0, 0}, {1, 0}, {0, 2}}, true, {2, 2, 1000000, 2000000, false}},
        // Copies left of and below the origin: the lattice starts at its
        // lowest corner, not at the origin.
        {"2 x 3 reaching left and down", {{0, 0}, {0, -5}, {0, -10}, {-7, 0}, {-7, -5}, {-7, -10}}, true,
         {2, 3, 7000000, 5000000, false, -7, -10}},
        {"offsets closer than 1e-9 are one coordinate",
         {{0, 0}, {1 + 4e-10, 0}, {0, 1}, {1, 1 - 4e-10}}, true, {2, 2, 1000000, 1000000, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GdsArrayGrid grid;
        ASSERT_EQ(detectRegularGrid(offsets(c.points), grid), c.found);
        if (!c.found) continue;
        EXPECT_EQ(grid.columns, c.grid.columns);
        EXPECT_EQ(grid.rows, c.grid.rows);
        EXPECT_EQ(grid.arrayDxPm, c.grid.arrayDxPm);
        EXPECT_EQ(grid.arrayDyPm, c.grid.arrayDyPm);
        EXPECT_EQ(grid.firstOffsetX, c.grid.firstOffsetX);
        EXPECT_EQ(grid.firstOffsetY, c.grid.firstOffsetY);
    }
    EXPECT_EQ(distinctCoordinates(offsets({{2, 0}, {1e-10, 0}, {0, 0}, {2 + 9e-10, 0}}), true),
              (std::vector<double>{0, 2}));
    EXPECT_EQ(sourceShapeKey("A", -1, 2, 3), "A|4294967295|2|3");
}

// How far a write got, read back from the file: row counts, -1 for a table
// that does not exist.
struct FileState {
    std::int64_t cells, instances, sources, metadata, layouts, localShapes, sourceMap, catalog;
    friend bool operator==(const FileState&, const FileState&) = default;
};

std::ostream& operator<<(std::ostream& out, const FileState& s) {
    return out << "{" << s.cells << "," << s.instances << "," << s.sources << "," << s.metadata << "," << s.layouts
               << "," << s.localShapes << "," << s.sourceMap << "," << s.catalog << "}";
}

class GraphDatabaseWrite : public ::testing::Test {
protected:
    // TOP (library order: CHILD, OTHER, TOP) holds a square on layer 1, places
    // OTHER once and CHILD as a 10 x 20 array with a negative row pitch; CHILD
    // holds squares on 1/0 and 2/3, OTHER one on layer 5.
    void SetUp() override {
        GdsTestWriter gds;
        gds.beginStructure("CHILD")
            .boundary(1, 0, {{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}})
            .boundary(2, 3, {{0, 0}, {500, 0}, {500, 2000}, {0, 2000}})
            .endStructure();
        gds.beginStructure("OTHER").boundary(5, 0, {{0, 0}, {10, 0}, {10, 10}, {0, 10}}).endStructure();
        gds.beginStructure("TOP")
            .boundary(1, 0, {{-2000, -1000}, {3000, -1000}, {3000, 4000}, {-2000, 4000}})
            .sref("OTHER", {0, 0})
            .aref("CHILD", 10, 20, {100, 200}, {100 + 10 * 3000, 200}, {100, 200 - 20 * 4000})
            .endStructure();
        source_ = root_.path() / "chip.gds";
        tvtest::writeGdsFile(source_, gds.finish());
        reader_ = GDSReader::create(source_.wstring().c_str(), nullptr, {});
        ASSERT_FALSE(reader_->failed);
        group_.topCellName = "TOP";
        group_.databaseName = "chip";
        group_.targetName = "chip";
        group_.tableBase = "Orig";
        group_.reachableCellNames = {"TOP", "CHILD"};
        group_.stagedPath = root_.path() / "staged.db";
    }

    // Real shape tables with the rows the source rows point at.
    void writeShapeTables() {
        tvtest::copySpatialiteTemplate(group_.stagedPath);
        const std::string path = group_.stagedPath.string();
        TarveloShapes layer1("chip", "Orig_Layer_1", path);
        TarveloShapes layer2("chip", "Orig_Layer_2", path);
        const std::vector<ShapePoint> ring = {{0, 0}, {1000, 0}, {1000, 1000}, {0, 0}};
        for (int i = 0; i < 3; ++i) ASSERT_EQ(layer1.addPolygon(ring, 1.0, ""), i + 1);
        ASSERT_EQ(layer2.addPolygon(ring, 1.0, ""), 1);
        ASSERT_EQ(layer1.save(), 0);
    }

    void addRow(const std::string& table, std::int64_t rowId, const std::string& top, const std::string& cell,
                std::int32_t layer, std::int32_t datatype, const std::string& path, std::uint64_t ordinal,
                std::uint64_t displayId) {
        reader_->shapeSourceRows.push_back({0, table, rowId, top, cell, layer, datatype, path, ordinal, displayId});
    }

    void addRows() {
        addRow("Orig_Layer_1", 1, "TOP", "TOP", 1, 0, "TOP", 0, 4);
        addRow("Orig_Layer_1", 2, "TOP", "CHILD", 1, 0, "TOP/CHILD[1:0]", 0, 0);
        addRow("Orig_Layer_2", 1, "TOP", "CHILD", 2, 3, "TOP/CHILD[1:0]", 1, 0);
        addRow("Orig_Layer_1", 3, "TOP", "OTHER", 1, 0, "TOP/OTHER[0]", 0, 3);  // outside the group: no local shape
        addRow("B_Layer_1", 1, "B", "CHILD", 1, 0, "B/CHILD[0]", 0, 1);          // another top: not written
    }

    FileState state() const {
        SqliteTestConnection db(group_.stagedPath, SQLITE_OPEN_READONLY, SqliteTestConnection::Spatialite::Skip);
        const auto count = [&](const std::string& table) -> std::int64_t {
            if (db.integer("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='" + table + "'") == 0)
                return -1;
            return db.integer("SELECT COUNT(*) FROM \"" + table + "\"");
        };
        EXPECT_EQ(db.text("PRAGMA integrity_check"), "ok");
        return {count("GDSCells"), count("GDSInstances"), count("GDSShapeSources"), count("metadata"),
                count("layouts"),  count("local_shapes"), count("source_map"),      count("tv_graph_tables")};
    }

    tvtest::DataRoot root_;
    tvtest::ScopedEnv log_{"TARVELO_IMPORT_LOG_FILE", (root_.path() / "import.log").string()};
    fs::path source_;
    std::unique_ptr<GDSReader> reader_;
    GdsPublishGroup group_;
};

TEST_F(GraphDatabaseWrite, HierarchySidecarAndCatalogOfOneGroup) {
    writeShapeTables();
    addRows();
    // A hand-built explicit repetition of CHILD: offsets that form no grid.
    auto extra = std::make_unique<Reference>();
    extra->type = tv::gdsii::ReferenceType::Name;
    extra->name = "CHILD";
    extra->origin = {1, 1};
    extra->repetition.edit().type = RepetitionType::Explicit;
    extra->repetition.edit().offsets = {{5, 0}, {7, 0}};
    reader_->library.cell_array.back()->reference_array.push_back(std::move(extra));

    for (int pass = 0; pass < 2; ++pass) {  // a second write resets the rows
        SCOPED_TRACE(pass);
        ASSERT_TRUE(reader_->writeGroupDatabase(group_));
        EXPECT_EQ(state(), (FileState{2, 203, 4, 2, 1, 3, 3, 2}));
    }

    SqliteTestConnection db(group_.stagedPath);
    EXPECT_EQ(db.text("SELECT group_concat(name||':'||isTop||':'||quote(tableBaseName)||visible||locked, ' ') FROM "
                      "(SELECT * FROM GDSCells ORDER BY rowid)"),
              "CHILD:0:''10 TOP:1:'Orig'10");
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM GDSInstances WHERE targetCellName='OTHER'"), 0);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM GDSInstances WHERE instancePath GLOB 'TOP/CHILD[[]1:*]'"), 200);
    // Copy 21 is column 1, row 1: the array steps 3 um along x, -4 um along y.
    EXPECT_EQ(db.text("SELECT instanceId||' '||dx||' '||dy||' '||m11||' '||m22 FROM GDSInstances WHERE "
                      "instancePath='TOP/CHILD[1:21]'"),
              "22 3100000.0 -3800000.0 1.0 1.0");
    EXPECT_EQ(db.text("SELECT group_concat(instancePath||'@'||dx, ' ') FROM GDSInstances WHERE instanceId>200"),
              "TOP/CHILD[2:0]@1000000.0 TOP/CHILD[2:1]@6000000.0 TOP/CHILD[2:2]@8000000.0");
    EXPECT_EQ(db.text("SELECT group_concat(tableName||'/'||rowId||'/'||displayId||'/'||typeof(displayId), ' ') FROM "
                      "GDSShapeSources"),
              "Orig_Layer_1/1/4/integer Orig_Layer_1/2/0/integer Orig_Layer_2/1/0/integer "
              "Orig_Layer_1/3/3/integer");

    EXPECT_EQ(db.text("SELECT layoutKind||' '||sourcePath||' '||sourceHash||' '||topCellName||' '||dbuPm FROM layouts"),
              "source " + source_.string() + " " + reader_->sourceSha256Hex + " TOP 1000");
    EXPECT_EQ(db.integer("SELECT createdAt GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T*Z' FROM layouts"), 1);
    EXPECT_EQ(db.text("SELECT group_concat(cellId||cellName||isTop, ' ') FROM cells"), "1CHILD0 2TOP1");
    EXPECT_EQ(db.text("SELECT group_concat(instanceId||' '||parentCellId||'>'||targetCellId||' '||instancePath||' '||"
                      "dxPm||','||dyPm||' '||arrayColumns||'x'||arrayRows||' '||arrayDxPm||','||arrayDyPm, '; ') "
                      "FROM instances"),
              "1 2>1 TOP/CHILD[1] 100000,200000 10x20 3000000,-4000000; "
              "2 2>1 TOP/CHILD[2:0] 1000000,1000000 1x1 0,0; 3 2>1 TOP/CHILD[2:1] 6000000,1000000 1x1 0,0; "
              "4 2>1 TOP/CHILD[2:2] 8000000,1000000 1x1 0,0");
    // Local shapes keep their display ids: TOP's square is 4, since OTHER's
    // square (outside the group) holds 3, as the source row above says.
    EXPECT_EQ(db.text("SELECT group_concat(shapeId||' '||cellId||' '||klayoutShapeRef||' '||layer||'/'||datatype||' '||"
                      "shapeType||' '||bboxMinX||','||bboxMinY||','||bboxMaxX||','||bboxMaxY, '; ') FROM local_shapes"),
              "1 1 CHILD:polygon:0 1/0 polygon 0,0,1000000,1000000; 2 1 CHILD:polygon:1 2/3 polygon 0,0,500000,2000000; "
              "4 2 TOP:polygon:0 1/0 polygon -2000000,-1000000,3000000,4000000");
    EXPECT_EQ(db.text("SELECT group_concat(shapeId||':'||dose||':'||quote(extra), ' ') FROM shape_attrs"),
              "1:1.0:'' 2:1.0:'' 4:1.0:''");
    EXPECT_EQ(db.text("SELECT group_concat(shapeId||' '||sourceCellName||' '||sourceInstancePath||' '||sourceLayer||'/'"
                      "||sourceDatatype||' '||sourceShapeOrdinal, '; ') FROM source_map"),
              "4 TOP TOP 1/0 0; 1 CHILD TOP/CHILD[1:0] 1/0 0; 2 CHILD TOP/CHILD[1:0] 2/3 1");
    EXPECT_EQ(db.text("SELECT group_concat(tableName||' '||role||' '||schemaVersion||' '||cellName||' '||layer||' '||"
                      "coordinateUnitPm||' '||generation||' '||inputContractVersion, '; ') FROM tv_graph_tables"),
              "Orig_Layer_1 source 1 TOP 1 1000 0 1; Orig_Layer_2 source 1 TOP 2 1000 0 1");
    EXPECT_EQ(db.text("SELECT value FROM metadata WHERE key='schema_name'"), "layout_sidecar");
    // The shape tables the writers saved are untouched and still spatial.
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM Orig_Layer_1"), 3);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM geometry_columns WHERE f_table_name='orig_layer_1'"), 1);
}

// The catalog lists what GDSShapeSources holds: a later source row with a
// table and row id seen before replaces the earlier one there, so the table
// holds one layer, the replacing row's.
TEST_F(GraphDatabaseWrite, CatalogFollowsTheShapeSourcesAReplacedRowLeaves) {
    writeShapeTables();
    addRows();
    addRow("Orig_Layer_2", 1, "TOP", "CHILD", 9, 3, "TOP/CHILD[1:0]", 1, 0);
    ASSERT_TRUE(reader_->writeGroupDatabase(group_));
    SqliteTestConnection db(group_.stagedPath);
    EXPECT_EQ(db.text("SELECT group_concat(tableName||'/'||rowId||'/'||sourceLayer, ' ') FROM GDSShapeSources WHERE "
                      "tableName='Orig_Layer_2'"),
              "Orig_Layer_2/1/9");
    EXPECT_EQ(db.text("SELECT group_concat(rowid||' '||tableName||' '||cellName||' '||layer, '; ') FROM "
                      "(SELECT rowid, * FROM tv_graph_tables ORDER BY rowid)"),
              "1 Orig_Layer_1 TOP 1; 2 Orig_Layer_2 TOP 9");
}

TEST_F(GraphDatabaseWrite, TopCellWithoutPolygonsGivesAnEmptyCatalogInTheDataRoot) {
    GdsTestWriter gds;
    gds.beginStructure("EMPTY").endStructure();
    gds.beginStructure("TOP").sref("EMPTY", {0, 0}).endStructure();
    tvtest::writeGdsFile(source_, gds.finish());
    reader_ = GDSReader::create(source_.wstring().c_str(), nullptr, {});
    group_.reachableCellNames = {"TOP", "EMPTY"};
    group_.stagedPath.clear();

    ASSERT_TRUE(reader_->writeGroupDatabase(group_));
    group_.stagedPath = root_.path() / "db" / "chip.db";
    EXPECT_EQ(state(), (FileState{2, 1, 0, 2, 1, 0, 0, 0}));
}

TEST_F(GraphDatabaseWrite, FailuresLeaveTheFileInItsStatedState) {
    const auto refuseSecond = [](const std::string& verb) {
        auto seen = std::make_shared<int>(0);
        return SqliteAuthorizerFault::Refuse([seen, verb](int action, const std::string& first, const std::string&) {
            return action == SQLITE_TRANSACTION && first == verb && ++*seen == 2;
        });
    };
    struct Case {
        const char* name;
        std::function<SqliteAuthorizerFault::Refuse()> refuse;
        std::function<void(SqliteTestConnection&)> prepare;
        FileState expected;
        std::function<void(std::vector<GdsShapeSourceRow>&)> tweakRows = {};
    };
    // Each of the two transactions holds its schema with its rows: a failure
    // in the first leaves the file as it was, one in the second leaves the
    // hierarchy without any of the sidecar.
    const FileState untouched{-1, -1, -1, -1, -1, -1, -1, -1};
    const FileState committedHierarchy{2, 200, 4, -1, -1, -1, -1, -1};
    const std::vector<Case> cases = {
        {"an insert into GDSInstances refused", [] { return SqliteAuthorizerFault::insertInto("GDSInstances"); }, {},
         untouched},
        {"a trigger raising on GDSCells", {},
         [](SqliteTestConnection& db) {
             db.exec("CREATE TABLE GDSCells (name TEXT PRIMARY KEY,isTop INTEGER NOT NULL,tableBaseName TEXT,visible "
                     "INTEGER NOT NULL DEFAULT 1,locked INTEGER NOT NULL DEFAULT 0);"
                     "CREATE TRIGGER refuse BEFORE INSERT ON GDSCells BEGIN SELECT RAISE(ABORT, 'no'); END;");
         },
         {0, -1, -1, -1, -1, -1, -1, -1}},
        {"the first commit refused", [] { return SqliteAuthorizerFault::transaction("COMMIT"); }, {}, untouched},
        {"the sidecar schema refused", [] { return SqliteAuthorizerFault::insertInto("metadata"); }, {},
         committedHierarchy},
        {"clearing the sidecar rows refused", [] { return SqliteAuthorizerFault::deleteFrom("source_map"); }, {},
         committedHierarchy},
        {"a local shape refused", [] { return SqliteAuthorizerFault::insertInto("local_shapes"); }, {},
         committedHierarchy},
        {"the catalog refused", [] { return SqliteAuthorizerFault::insertInto("tv_graph_tables"); }, {},
         committedHierarchy},
        {"the second commit refused", [&] { return refuseSecond("COMMIT"); }, {}, committedHierarchy},
        {"a shape table holding two layers", {}, {}, committedHierarchy,
         [](std::vector<GdsShapeSourceRow>& rows) {
             rows[2].tableName = "Orig_Layer_1";
             rows[2].rowId = 9;
         }},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        group_.stagedPath = root_.path() / ("case" + std::to_string(++index) + ".db");
        {
            SqliteTestConnection db(group_.stagedPath, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                    SqliteTestConnection::Spatialite::Skip);
            if (c.prepare) c.prepare(db);
        }
        reader_->shapeSourceRows.clear();
        addRows();
        if (c.tweakRows) c.tweakRows(reader_->shapeSourceRows);
        std::unique_ptr<SqliteAuthorizerFault> fault;
        if (c.refuse) fault = std::make_unique<SqliteAuthorizerFault>(group_.stagedPath, c.refuse());
        EXPECT_FALSE(reader_->writeGroupDatabase(group_));
        fault.reset();
        EXPECT_EQ(state(), c.expected);
    }

    // A cancel ends the write inside its transaction, as a failing statement does.
    RecordingProgress cancelled(1);
    reader_->setProgressCallback(&cancelled);
    group_.stagedPath = root_.path() / "cancelled.db";
    reader_->shapeSourceRows.clear();
    addRows();
    EXPECT_FALSE(reader_->writeGroupDatabase(group_));
    EXPECT_EQ(state(), untouched);
    reader_->setProgressCallback(nullptr);

    // A polygon without a display id has no local shape id to take.
    const auto displayIds = reader_->displayIdentityIndex;
    reader_->displayIdentityIndex = nullptr;
    group_.stagedPath = root_.path() / "no-display-ids.db";
    EXPECT_FALSE(reader_->writeGroupDatabase(group_));
    EXPECT_EQ(state(), committedHierarchy);
    reader_->displayIdentityIndex = displayIds;

    // Nothing is opened without a name or without cells.
    group_.stagedPath = root_.path() / "untouched.db";
    GdsPublishGroup unnamed = group_;
    unnamed.databaseName.clear();
    GdsPublishGroup empty = group_;
    empty.reachableCellNames.clear();
    EXPECT_FALSE(reader_->writeGroupDatabase(unnamed));
    EXPECT_FALSE(reader_->writeGroupDatabase(empty));
    EXPECT_FALSE(fs::exists(group_.stagedPath));
}

}  // namespace
