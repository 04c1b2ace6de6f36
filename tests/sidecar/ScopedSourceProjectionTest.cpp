/*
 * Checks readScopedSourceProjection, which reads from a SQLite database the occurrences of the
 * shapes below one top cell and answers with a status. The tests start from topRequest(), change
 * the layout, the top cell, the schema or the tables, and compare the status and occurrences that
 * come back. The largest test is a table of broken or odd databases, each case run on its own copy
 * of the hierarchy fixture. The others fix the order of the occurrences, the choice of schema and
 * the flat layout. The fixture file is shared, so a test that writes must copy it first.
 */
#include "sidecar/ScopedSourceProjection.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "SidecarTestFiles.h"
#include "TestSupport.h"
#include "sidecar/SidecarFixture.h"
#include "spatialite/SpatialiteFixture.h"

namespace {

using tvtest::SqliteTestConnection;

// The projection is read here over connections that skip Spatialite, so its queries must not come
// to need that extension's SQL functions.
constexpr auto kPlain = SqliteTestConnection::Spatialite::Skip;

using sidecartest::hierarchyTemplate;

// Succeeds as it stands on the unchanged hierarchy fixture; StatusTable replaces the layout and
// the top cell per case. The database name and the names are expected back as given, and "chip" is
// none of the schemas tried here.
ScopedSourceRequest topRequest() {
    ScopedSourceRequest request;
    request.databaseName = "chip";
    request.layoutId = 1;
    request.topCellName = "TOP";
    request.names = {"a", "b"};
    return request;
}

// CHILD's second polygon moved onto layer 1: two polygons of one cell on the
// same layer and datatype, seen through the same array paths.
const char* const kSameLayer =
    "UPDATE local_shapes SET layer=1 WHERE shapeId=3;"
    "UPDATE source_map SET sourceLayer=1 WHERE shapeId=3;"
    "UPDATE GDSShapeSources SET sourceLayer=1 WHERE sourceCellName='CHILD' AND sourceShapeOrdinal=1;";
// Has to run last when joined to other SQL: kSameLayer filters on this column and the repeated-row
// INSERT selects it, so both would fail once it is gone.
const char* const kNoOrdinalColumn = "ALTER TABLE GDSShapeSources DROP COLUMN sourceShapeOrdinal;";

// One row per way the read can succeed or refuse. A change that makes the reader more lenient or
// more strict shows up here as a different status for a named case.
TEST(ScopedSourceProjection, StatusTable) {
    struct Case {
        std::string name;
        std::string sql;  // applied to a fresh copy of the fixture
        std::int64_t layoutId;
        std::string topCell;
        // Empty reads the main database. A name goes into the SQL as an identifier, so a
        // hyphenated one and one that is not attached are both expected to be refused.
        std::string schema;
        // In this table 5 goes with a top cell that reaches no shape, 6 with source rows that
        // repeat or disagree, 7 with GDS rows that cannot be told apart once the ordinal column is
        // gone, and 9 with arguments, tables or values that cannot be used.
        std::int32_t status;
    };
    // The doses mark two limits: 150 passes while GDSShapeSources has its ordinal column and 65536
    // fails even then; without the column 100 passes and 150 fails. The layer 4294967297 is 2^32 +
    // 1, so a check made after narrowing to 32 bits would see 1 and accept it. In the cycle case
    // CHILD points back at TOP and success is still expected, so the walk down from the top cell
    // must end on a cycle and must add no occurrence.
    const std::vector<Case> cases = {
        {"success", "", 1, "TOP", "", 0},
        {"ordinal disagreement", "UPDATE source_map SET sourceShapeOrdinal=5 WHERE shapeId=2 AND sourceInstancePath='TOP/CHILD[0:1]';",
         1, "TOP", "", 6},
        {"repeated path", "UPDATE source_map SET sourceInstancePath='TOP/CHILD[0:0]' WHERE shapeId=2;", 1, "TOP", "", 6},
        {"repeated GDS source row",
         "INSERT INTO GDSShapeSources SELECT layoutId, tableName, rowId + 100, topCellName, sourceCellName, sourceLayer, "
         "sourceDataType, instancePath, sourceShapeOrdinal, displayId FROM GDSShapeSources WHERE sourceCellName='TOP';",
         1, "TOP", "", 6},
        {"repeated GDS source row without the ordinal column",
         std::string("INSERT INTO GDSShapeSources SELECT layoutId, tableName, rowId + 100, topCellName, sourceCellName, "
                     "sourceLayer, sourceDataType, instancePath, sourceShapeOrdinal, 0 FROM GDSShapeSources WHERE "
                     "sourceCellName='TOP';") +
             kNoOrdinalColumn,
         1, "TOP", "", 7},
        {"ambiguous without the ordinal column", std::string(kSameLayer) + kNoOrdinalColumn, 1, "TOP", "", 7},
        {"told apart by the ordinal column", kSameLayer, 1, "TOP", "", 0},
        {"no GDSShapeSources", "DROP TABLE GDSShapeSources;", 1, "TOP", "", 9},
        {"GDSShapeSources without displayId", "ALTER TABLE GDSShapeSources DROP COLUMN displayId;", 1, "TOP", "", 9},
        {"source_map without its ordinal", "ALTER TABLE source_map DROP COLUMN sourceShapeOrdinal;", 1, "TOP", "", 9},
        {"layoutId 0", "", 0, "TOP", "", 9},
        {"empty top cell", "", 1, "", "", 9},
        {"schema name with a hyphen", "", 1, "TOP", "si-de", 9},
        {"unknown schema", "", 1, "TOP", "side", 9},
        {"top cell not the layout's", "", 1, "CHILD", "", 9},
        {"layout row missing", "DELETE FROM layouts;", 1, "TOP", "", 9},
        {"layout of kind cut_result", "UPDATE layouts SET layoutKind='cut_result';", 1, "TOP", "", 9},
        {"attribute row missing", "DELETE FROM shape_attrs WHERE shapeId=2;", 1, "TOP", "", 9},
        {"source rows missing", "DELETE FROM source_map WHERE shapeId=1;", 1, "TOP", "", 9},
        {"fewer GDS rows", "DELETE FROM GDSShapeSources WHERE sourceCellName='TOP';", 1, "TOP", "", 9},
        {"no GDS rows", "DELETE FROM GDSShapeSources;", 1, "TOP", "", 9},
        {"display id of another shape", "UPDATE GDSShapeSources SET displayId=3 WHERE sourceCellName='TOP';", 1, "TOP",
         "", 9},
        {"path index 01", "UPDATE source_map SET sourceInstancePath='TOP/CHILD[0:01]' WHERE shapeId=2 AND sourceInstancePath='TOP/CHILD[0:1]';",
         1, "TOP", "", 9},
        {"path outside the top cell", "UPDATE source_map SET sourceInstancePath='X/CHILD[0:1]' WHERE shapeId=2 AND sourceInstancePath='TOP/CHILD[0:1]';",
         1, "TOP", "", 9},
        {"segment without brackets", "UPDATE source_map SET sourceInstancePath='TOP/CHILD' WHERE shapeId=1;", 1, "TOP",
         "", 9},
        {"empty source cell", "UPDATE source_map SET sourceCellName='' WHERE shapeId=1;", 1, "TOP", "", 9},
        {"negative ordinal", "UPDATE source_map SET sourceShapeOrdinal=-1 WHERE shapeId=1;", 1, "TOP", "", 9},
        {"layer beyond 32 bits, aliasing layer 1 once narrowed",
         "UPDATE source_map SET sourceLayer=4294967297 WHERE shapeId=1;", 1, "TOP", "", 9},
        {"dose 150 on the GDS scale", "UPDATE shape_attrs SET dose=150;", 1, "TOP", "", 0},
        {"dose 65536", "UPDATE shape_attrs SET dose=65536 WHERE shapeId=1;", 1, "TOP", "", 9},
        {"dose 150 without the ordinal column", std::string("UPDATE shape_attrs SET dose=150;") + kNoOrdinalColumn, 1,
         "TOP", "", 9},
        {"dose 100 without the ordinal column", std::string("UPDATE shape_attrs SET dose=100;") + kNoOrdinalColumn, 1,
         "TOP", "", 0},
        {"top cell reaching no shape",
         "INSERT INTO cells(cellId, layoutId, cellName, isTop) VALUES(9, 1, 'EMPTY', 1);"
         "UPDATE layouts SET topCellName='EMPTY';",
         1, "EMPTY", "", 5},
        {"reference cycle",
         "INSERT INTO instances(instanceId, layoutId, parentCellId, targetCellId, instancePath, m11, m12, m21, m22, "
         "dxPm, dyPm) VALUES(9, 1, 2, 1, 'CHILD/TOP[0]', 1, 0, 0, 1, 0, 0);",
         1, "TOP", "", 0},
    };
    tvtest::TempDir dir;
    int serial = 0;
    for (const Case& c : cases) {
        // A running number keeps the copies apart, since copy_file fails by default when its
        // target exists.
        const std::filesystem::path path = dir / ("case" + std::to_string(serial++) + ".db");
        std::filesystem::copy_file(hierarchyTemplate(), path);
        SqliteTestConnection db(path, SQLITE_OPEN_READWRITE, kPlain);
        if (!c.sql.empty()) db.exec(c.sql);
        ScopedSourceRequest request = topRequest();
        request.layoutId = c.layoutId;
        request.topCellName = c.topCell;
        const ScopedSourceProjection projection = readScopedSourceProjection(db.get(), request, c.schema);
        EXPECT_EQ(projection.status, c.status) << c.name;
        // The fixture gives 5: one polygon in TOP, and two in CHILD seen through two array
        // elements, 1 + 2 * 2. A refusal must hand back no partial list.
        EXPECT_EQ(projection.occurrences.size(), c.status == 0 ? 5u : 0u) << c.name;
        // The request is echoed on refusals too, so a caller can tell which request a failed
        // answer belongs to.
        EXPECT_EQ(projection.databaseName, "chip") << c.name;
        EXPECT_EQ(projection.names, request.names) << c.name;
        EXPECT_EQ(projection.layoutId, c.layoutId) << c.name;
        EXPECT_TRUE(projection.cuttingRows.empty()) << c.name;
    }
    // A null connection is answered with a status as well, so the reader has to test for it before
    // preparing a statement.
    EXPECT_EQ(readScopedSourceProjection(nullptr, topRequest(), "").status, 9);
}

// Shape id comes first in the order, then the source rows of that shape. The test compares the
// whole list, so a query that loses its ordering can fail here even with the right rows.
TEST(ScopedSourceProjection, OccurrencesInShapeAndSourceRowOrder) {
    SqliteTestConnection db(hierarchyTemplate(), SQLITE_OPEN_READONLY, kPlain);
    const ScopedSourceProjection projection = readScopedSourceProjection(db.get(), topRequest(), "");
    ASSERT_EQ(projection.status, 0);
    std::vector<std::string> seen;
    for (const ScopedSourceOccurrence& o : projection.occurrences) {
        // Joins the fields into one line per occurrence, so a mismatch prints as readable rows.
        // The last number is the ordinal of the polygon within its cell.
        seen.push_back(std::to_string(o.shapeId) + " " + o.sourceCellName + " " + o.sourceInstancePath + " " +
                       std::to_string(o.sourceLayer) + " " + std::to_string(o.sourceShapeOrdinal));
        EXPECT_EQ(o.dose, 1.0);
        EXPECT_EQ(o.extra, "");
        EXPECT_FALSE(o.orgID.has_value());
        EXPECT_FALSE(o.groupID.has_value());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"1 TOP TOP 1 0", "2 CHILD TOP/CHILD[0:0] 1 0", "2 CHILD TOP/CHILD[0:1] 1 0",
                                              "3 CHILD TOP/CHILD[0:0] 2 1", "3 CHILD TOP/CHILD[0:1] 2 1"}));
    // Autocommit is on only outside a transaction, so a read transaction the projection may open
    // must be closed again before it returns.
    EXPECT_TRUE(sqlite3_get_autocommit(db.get()));
}

TEST(ScopedSourceProjection, ReadsAnAttachedDatabaseThroughItsSchemaName) {
    // Main holds the same tables, empty, so an unqualified name would read them.
    tvtest::TempDir dir;
    tvtest::GraphLayout emptyTop;
    // TOP exists here but holds no shapes and no placements, which gives status 5 instead of 9.
    // That makes a read of the wrong schema easy to recognise.
    emptyTop.cells = {tvtest::GraphCell{"TOP", {}, {}}};
    tvtest::writeGraphDatabase(dir / "main.db", emptyTop, {false});
    SqliteTestConnection db(dir / "main.db", SQLITE_OPEN_READWRITE, kPlain);
    db.exec("ATTACH DATABASE '" + hierarchyTemplate().string() + "' AS src;");
    const ScopedSourceProjection attached = readScopedSourceProjection(db.get(), topRequest(), "src");
    EXPECT_EQ(attached.status, 0);
    EXPECT_EQ(attached.occurrences.size(), 5u);
    // The empty name and "main" must agree, and attaching src must not change what either of them
    // reads.
    EXPECT_EQ(readScopedSourceProjection(db.get(), topRequest(), "").status, 5) << "main's top cell holds no shape";
    EXPECT_EQ(readScopedSourceProjection(db.get(), topRequest(), "main").status, 5);
}

// Shapes drawn directly in the top cell have the bare cell name as their path, with no bracketed
// segment after it.
TEST(ScopedSourceProjection, AFlatLayoutHasOneOccurrencePerShape) {
    tvtest::TempDir dir;
    tvtest::writeGraphDatabase(dir / "flat.db", tvtest::flatLayout(6), {false});
    SqliteTestConnection db(dir / "flat.db", SQLITE_OPEN_READONLY, kPlain);
    const ScopedSourceProjection projection = readScopedSourceProjection(db.get(), topRequest(), "");
    ASSERT_EQ(projection.status, 0);
    ASSERT_EQ(projection.occurrences.size(), 6u);
    // Shape ids start at 1, so index 0 is shape 1 and index 5 is shape 6.
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(projection.occurrences[i].shapeId, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(projection.occurrences[i].sourceInstancePath, "TOP");
        EXPECT_EQ(projection.occurrences[i].dose, 10.0);
    }
}

}  // namespace
