// The geometry store over a graph database of an imported GDS layout (a top
// cell with an array and a single placement of a child cell), checked against
// what stock SQLite with mod_spatialite reads from the same file.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "GeometryStoreFixtures.h"
#include "display/SqliteGeometryStore.h"
#include "display/model/GeometryDecoding.h"
#include "sidecar/SidecarFixture.h"

using Status = GeometryStoreStatus;

namespace {

std::vector<ShapePoint> rectangle(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
    return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

tvtest::GraphLayout twoLevelLayout() {
    tvtest::GraphLayout layout;
    tvtest::GraphCell top;
    top.name = "TOP";
    top.polygons.push_back({1, 0, rectangle(0, 0, 1'000'000, 2'000'000), 1.0});
    top.polygons.push_back({1, 0, rectangle(-3'000'000, 5'000'000, -1'000'000, 9'000'000), 1.5});
    top.polygons.push_back({2, 0, {{0, 0}, {4'000'000, 0}, {4'000'000, 1'000'000}, {1'000'000, 1'000'000},
                                   {1'000'000, 3'000'000}, {0, 3'000'000}}, 2.0});
    top.polygons.push_back({1, 0, rectangle(7'000'000, -2'000'000, 8'000'000, -1'000'000), 1.0});
    tvtest::GraphReference array;
    array.target = "CHILD";
    array.dxPm = 10'000'000;
    array.columns = 3;
    array.rows = 2;
    array.pitchXPm = 5'000'000;
    array.pitchYPm = 6'000'000;
    tvtest::GraphReference single;
    single.target = "CHILD";
    single.dxPm = -20'000'000;
    single.dyPm = 1'000'000;
    top.references = {array, single};
    tvtest::GraphCell child;
    child.name = "CHILD";
    child.polygons.push_back({1, 0, rectangle(0, 0, 2'000'000, 2'000'000), 1.0});
    child.polygons.push_back({2, 0, {{0, 3'000'000}, {2'000'000, 3'000'000}, {1'000'000, 4'000'000}}, 1.0});
    child.polygons.push_back({1, 0, rectangle(500'000, 2'500'000, 1'500'000, 4'500'000), 3.0});
    child.polygons.push_back({2, 0, rectangle(-1'000'000, -1'000'000, 0, 0), 1.0});
    layout.cells = {top, child};
    return layout;
}

struct Fixture {
    Fixture() {
        tvtest::writeGraphDatabase(original, layout);
        std::filesystem::copy_file(original, indexed);
        for (const tvtest::GraphOccurrence& o : tvtest::expandOccurrences(layout)) rings[{o.tableName, o.rowId}] = o.ring;
    }
    tvtest::GraphLayout layout = twoLevelLayout();
    tvtest::TempDir dir;
    std::filesystem::path original = dir / "chip.db";
    std::filesystem::path indexed = dir / "chip_indexed.db";
    std::map<std::pair<std::string, std::int64_t>, std::vector<ShapePoint>> rings;
};

std::vector<std::string> layerTables(tvtest::SqliteTestConnection& oracle) {
    std::vector<std::string> tables;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(oracle.get(), "SELECT tableName FROM tv_graph_tables ORDER BY tableName;", -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    sqlite3_finalize(s);
    return tables;
}

// Every row of the statement, each column through the visitor.
template <typename Visit>
void eachRow(sqlite3* db, const std::string& sql, Visit visit) {
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(s) == SQLITE_ROW) visit(s);
    sqlite3_finalize(s);
}

std::string text(sqlite3_stmt* s, int column) {
    const unsigned char* value = sqlite3_column_text(s, column);
    return value == nullptr ? std::string() : reinterpret_cast<const char*>(value);
}

void checkTable(Fixture& fixture, sqlite3* storeDb, tvtest::SqliteTestConnection& oracle, const std::string& table) {
    SCOPED_TRACE(table);
    SqliteGeometryStore store(storeDb, table, true, true);

    GeometryStoreBound bound;
    const GeometryStoreResult extent = store.databaseBound(bound);
    ASSERT_EQ(extent.status, Status::Ok);
    EXPECT_EQ(extent.count, oracle.integer("SELECT COUNT(*) FROM " + table + ";"));
    const GeometryStoreBound expected{
        oracle.integer("SELECT CAST(MIN(ST_MinX(ST_Envelope(geometry))) AS INTEGER) FROM " + table + ";"),
        oracle.integer("SELECT CAST(MIN(ST_MinY(ST_Envelope(geometry))) AS INTEGER) FROM " + table + ";"),
        oracle.integer("SELECT CAST(MAX(ST_MaxX(ST_Envelope(geometry))) AS INTEGER) FROM " + table + ";"),
        oracle.integer("SELECT CAST(MAX(ST_MaxY(ST_Envelope(geometry))) AS INTEGER) FROM " + table + ";")};
    EXPECT_EQ(bound, expected);

    std::vector<std::int64_t> allIds;
    eachRow(oracle.get(), "SELECT id FROM " + table + " ORDER BY id;",
            [&](sqlite3_stmt* s) { allIds.push_back(sqlite3_column_int64(s, 0)); });
    ASSERT_GT(allIds.size(), 7u);

    // Keyset pages of 7 visit every row once, in id order.
    std::vector<std::int64_t> visited;
    std::int64_t after = -1;
    for (int page = 0; page < 100; ++page) {
        std::vector<ShapeSummary> rows;
        ASSERT_EQ(store.boundAfterRowid(bound, after, 7, rows).status, Status::Ok);
        EXPECT_LE(rows.size(), 7u);
        if (rows.empty()) break;
        for (const ShapeSummary& row : rows) visited.push_back(row.id);
        after = rows.back().id;
    }
    EXPECT_EQ(visited, allIds);

    // The outlines are the stored geometry (AsText in stock SQLite) and the
    // placed polygons of the layout.
    std::vector<ShapeSummary> summaries;
    ASSERT_EQ(store.summariesByRowids(allIds, summaries).count, static_cast<std::int64_t>(allIds.size()));
    std::map<std::int64_t, std::string> texts;
    eachRow(oracle.get(), "SELECT id, AsText(geometry) FROM " + table + ";",
            [&](sqlite3_stmt* s) { texts[sqlite3_column_int64(s, 0)] = text(s, 1); });
    for (const ShapeSummary& summary : summaries) {
        const std::vector<DisplayGeometryPart> stored = parseWktGeometry(texts.at(summary.id));
        ASSERT_EQ(stored.size(), 1u) << summary.id;
        ASSERT_EQ(summary.parts.size(), 1u) << summary.id;
        EXPECT_TRUE(storetest::sameArea(summary.primaryPart.outline, stored[0].outline)) << summary.id;
        EXPECT_TRUE(storetest::sameArea(summary.primaryPart.outline, fixture.rings.at({table, summary.id})))
            << summary.id;
        EXPECT_EQ(summary.type, ShapeType::Polygon);
    }

    // The hierarchy tables as plain SQL reads them.
    std::vector<GeometryStoreCellRow> cells;
    ASSERT_EQ(store.loadCells(cells).status, Status::Ok);
    std::vector<GeometryStoreCellRow> expectedCells;
    eachRow(oracle.get(), "SELECT name, isTop, tableBaseName, visible, locked FROM GDSCells;", [&](sqlite3_stmt* s) {
        expectedCells.push_back({text(s, 0), sqlite3_column_int(s, 1) != 0, text(s, 2), sqlite3_column_int(s, 3) != 0,
                                 sqlite3_column_int(s, 4) != 0});
    });
    std::stable_sort(expectedCells.begin(), expectedCells.end(), [](const auto& a, const auto& b) {
        return a.isTop != b.isTop ? a.isTop : a.name < b.name;
    });
    EXPECT_EQ(cells, expectedCells);

    std::vector<GeometryStoreInstanceRow> instances;
    ASSERT_EQ(store.loadInstances(instances).count, 7);
    std::vector<GeometryStoreInstanceRow> expectedInstances;
    eachRow(oracle.get(), "SELECT * FROM GDSInstances ORDER BY instanceId;", [&](sqlite3_stmt* s) {
        expectedInstances.push_back({sqlite3_column_int64(s, 0), text(s, 1), text(s, 2), text(s, 3),
                                     sqlite3_column_double(s, 4), sqlite3_column_double(s, 5),
                                     sqlite3_column_double(s, 6), sqlite3_column_double(s, 7),
                                     sqlite3_column_double(s, 8), sqlite3_column_double(s, 9),
                                     sqlite3_column_int(s, 10) != 0, sqlite3_column_int(s, 11) != 0});
    });
    EXPECT_EQ(instances, expectedInstances);

    std::vector<GeometryStoreShapeSourceRow> sources;
    ASSERT_EQ(store.loadShapeSources(allIds, sources).count, static_cast<std::int64_t>(allIds.size()));
    std::vector<GeometryStoreShapeSourceRow> expectedSources;
    eachRow(oracle.get(),
            "SELECT tableName, rowId, topCellName, sourceCellName, sourceLayer, sourceDataType, instancePath, "
            "displayId FROM GDSShapeSources WHERE tableName = '" + table + "' ORDER BY rowId;",
            [&](sqlite3_stmt* s) {
                expectedSources.push_back({true, text(s, 0), sqlite3_column_int64(s, 1), text(s, 2), text(s, 3),
                                           sqlite3_column_int(s, 4), sqlite3_column_int(s, 5), text(s, 6),
                                           sqlite3_column_int64(s, 7)});
            });
    EXPECT_EQ(sources, expectedSources);
}

TEST(GeometryStoreGraphDatabase, ReadsAStagedLayoutWithEnvelopesAndWithBboxColumns) {
    Fixture fixture;
    tvtest::SqliteTestConnection oracle(fixture.original, SQLITE_OPEN_READONLY);
    const std::vector<std::string> tables = layerTables(oracle);
    ASSERT_EQ(tables.size(), 2u);

    // Read-only: the columns cannot be added, the envelopes answer.
    {
        tvtest::SqliteTestConnection readOnly(fixture.original, SQLITE_OPEN_READONLY);
        for (const std::string& table : tables) {
            SqliteGeometryStore store(readOnly.get(), table, true, true);
            EXPECT_EQ(store.ensureBboxIndex().status, Status::Ok) << table;
            checkTable(fixture, readOnly.get(), oracle, table);
        }
    }
    tvtest::SqliteTestConnection indexedOracle(fixture.indexed, SQLITE_OPEN_READONLY);
    EXPECT_EQ(indexedOracle.integer("SELECT COUNT(*) FROM pragma_table_info('" + tables[0] + "') WHERE name = 'minx';"),
              0);

    // A writable copy gets the bbox columns and their index.
    tvtest::SqliteTestConnection writable(fixture.indexed);
    for (const std::string& table : tables) {
        SqliteGeometryStore store(writable.get(), table, true, true);
        ASSERT_EQ(store.ensureBboxIndex().status, Status::Ok) << table;
        EXPECT_EQ(writable.integer("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_" + table + "_bbox';"), 1);
        checkTable(fixture, writable.get(), indexedOracle, table);
        // The file stays a sound SpatiaLite database.
        EXPECT_EQ(writable.integer("SELECT COUNT(*) FROM geometry_columns WHERE f_table_name = lower('" + table +
                                   "') AND f_geometry_column = 'geometry' AND spatial_index_enabled = 1;"),
                  1);
        EXPECT_EQ(writable.integer("SELECT CheckSpatialIndex('" + table + "', 'geometry');"), 1);
    }
    EXPECT_EQ(writable.text("PRAGMA integrity_check;"), "ok");
}

}  // namespace
