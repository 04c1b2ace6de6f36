/*
 * Reads each layer table through the geometry store and again with plain SQL on a separate oracle
 * connection, and expects equal results. checkGraphDatabase runs checkGraphTable over the tables
 * twice: on the read-only original, then on the writable copy once ensureBboxIndex has run. The
 * state of the copy is recorded before that call, because the later checks compare against it.
 */
#include "GeometryStoreGraphChecks.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "GeometryStoreFixtures.h"
#include "display/SqliteGeometryStore.h"
#include "display_model/GeometryDecoding.h"

using Status = GeometryStoreStatus;

namespace storetest {

namespace {

// Every row of the statement, each column through the visitor.
template <typename Visit>
void eachRow(sqlite3* db, const std::string& sql, Visit visit) {
    sqlite3_stmt* s = nullptr;
    // A fatal assertion leaves just this helper, not its caller, and needs a function that returns
    // void. After a failed prepare the caller goes on with whatever it had collected.
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(s) == SQLITE_ROW) visit(s);
    sqlite3_finalize(s);
}

std::string text(sqlite3_stmt* s, int column) {
    const unsigned char* value = sqlite3_column_text(s, column);
    // NULL reads as an empty string, so the comparisons cannot tell the two apart.
    return value == nullptr ? std::string() : reinterpret_cast<const char*>(value);
}

}  // namespace

std::vector<std::string> graphLayerTables(tvtest::SqliteTestConnection& oracle) {
    std::vector<std::string> tables;
    sqlite3_stmt* s = nullptr;
    // If the prepare fails, s stays null, the loop ends at once and the list is empty, which
    // checkGraphDatabase reports as a failure.
    sqlite3_prepare_v2(oracle.get(), "SELECT tableName FROM tv_graph_tables ORDER BY tableName;", -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    sqlite3_finalize(s);
    return tables;
}

// Fatal assertions end the check of this table, and the caller moves on to the next. A null rings
// skips the comparison with the placed outlines.
void checkGraphTable(sqlite3* storeDb, tvtest::SqliteTestConnection& oracle, const std::string& table,
                     const PlacedRings* rings) {
    SCOPED_TRACE(table);
    SqliteGeometryStore store(storeDb, table, true, true);

    GeometryStoreBound bound;
    const GeometryStoreResult extent = store.databaseBound(bound);
    ASSERT_EQ(extent.status, Status::Ok);
    EXPECT_EQ(extent.count, oracle.integer("SELECT COUNT(*) FROM " + table + ";"));
    // The order is min x, min y, max x, max y. The casts drop any fraction, so the equality relies
    // on whole-number coordinates.
    const GeometryStoreBound expected{
        oracle.integer("SELECT CAST(MIN(ST_MinX(ST_Envelope(geometry))) AS INTEGER) FROM " + table + ";"),
        oracle.integer("SELECT CAST(MIN(ST_MinY(ST_Envelope(geometry))) AS INTEGER) FROM " + table + ";"),
        oracle.integer("SELECT CAST(MAX(ST_MaxX(ST_Envelope(geometry))) AS INTEGER) FROM " + table + ";"),
        oracle.integer("SELECT CAST(MAX(ST_MaxY(ST_Envelope(geometry))) AS INTEGER) FROM " + table + ";")};
    EXPECT_EQ(bound, expected);

    std::vector<std::int64_t> allIds;
    eachRow(oracle.get(), "SELECT id FROM " + table + " ORDER BY id;",
            [&](sqlite3_stmt* s) { allIds.push_back(sqlite3_column_int64(s, 0)); });
    // An empty table would let the comparisons below pass without checking a row.
    ASSERT_FALSE(allIds.empty());

    // Keyset pages of 7 visit every row once, in id order.
    std::vector<std::int64_t> visited;
    // The cursor is exclusive, so -1 lets a row with id 0 appear on the first page.
    std::int64_t after = -1;
    // The limit stops the loop even if the store never returns an empty page. For 16 rows it
    // allows four pages: 7, 7, 2 and an empty one that breaks out.
    for (std::size_t page = 0; page <= allIds.size() / 7 + 1; ++page) {
        std::vector<ShapeSummary> rows;
        ASSERT_EQ(store.boundAfterRowid(bound, after, 7, rows).status, Status::Ok);
        EXPECT_LE(rows.size(), 7u);
        if (rows.empty()) break;
        for (const ShapeSummary& row : rows) visited.push_back(row.id);
        after = rows.back().id;
    }
    // Comparing whole lists catches a skipped row, a repeated row and a wrong order alike.
    EXPECT_EQ(visited, allIds);

    // The outlines are the stored geometry (AsText in stock SQLite) and the
    // placed polygons of the layout.
    std::vector<ShapeSummary> summaries;
    ASSERT_EQ(store.summariesByRowids(allIds, summaries).count, static_cast<std::int64_t>(allIds.size()));
    // Keyed by id because the query below has no ORDER BY, so each summary looks up its own text.
    std::map<std::int64_t, std::string> texts;
    eachRow(oracle.get(), "SELECT id, AsText(geometry) FROM " + table + ";",
            [&](sqlite3_stmt* s) { texts[sqlite3_column_int64(s, 0)] = text(s, 1); });
    for (const ShapeSummary& summary : summaries) {
        // An id the oracle does not have makes at() throw, which fails the test.
        const std::vector<DisplayGeometryPart> stored = parseWktGeometry(texts.at(summary.id));
        ASSERT_EQ(stored.size(), 1u) << summary.id;
        ASSERT_EQ(summary.parts.size(), 1u) << summary.id;
        // Compared by area, since the same outline may start at another corner or run the other
        // way.
        EXPECT_TRUE(sameArea(summary.primaryPart.outline, stored[0].outline)) << summary.id;
        if (rings != nullptr) {
            EXPECT_TRUE(sameArea(summary.primaryPart.outline, rings->at({table, summary.id}))) << summary.id;
        }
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
    // Vector equality depends on order, so this sort states the order expected of loadCells: top
    // cells first, then by name. CHILD and a top cell TOP come out as TOP, CHILD.
    std::stable_sort(expectedCells.begin(), expectedCells.end(),
                     [](const auto& a, const auto& b) { return a.isTop != b.isTop ? a.isTop : a.name < b.name; });
    EXPECT_EQ(cells, expectedCells);

    std::vector<GeometryStoreInstanceRow> instances;
    ASSERT_EQ(store.loadInstances(instances).count, oracle.integer("SELECT COUNT(*) FROM GDSInstances;"));
    std::vector<GeometryStoreInstanceRow> expectedInstances;
    // Columns are read by position, so this depends on the column order of GDSInstances: the id,
    // three texts, six numbers and two flags.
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
    // Filtered by table name because the source rows carry the table they belong to. Ordering by
    // row id matches the ascending allIds passed to the store.
    eachRow(oracle.get(),
            "SELECT tableName, rowId, topCellName, sourceCellName, sourceLayer, sourceDataType, instancePath, "
            "displayId FROM GDSShapeSources WHERE tableName = '" +
                table + "' ORDER BY rowId;",
            [&](sqlite3_stmt* s) {
                // The leading true has no column behind it; it is expected in each row because the
                // store was asked for existing ids.
                expectedSources.push_back({true, text(s, 0), sqlite3_column_int64(s, 1), text(s, 2), text(s, 3),
                                           sqlite3_column_int(s, 4), sqlite3_column_int(s, 5), text(s, 6),
                                           sqlite3_column_int64(s, 7)});
            });
    EXPECT_EQ(sources, expectedSources);
}

std::vector<std::string> checkGraphDatabase(const std::filesystem::path& original, const std::filesystem::path& copy,
                                            const PlacedRings* rings) {
    tvtest::SqliteTestConnection oracle(original, SQLITE_OPEN_READONLY);
    const std::vector<std::string> tables = graphLayerTables(oracle);
    // Without tables the loops below would pass with nothing checked. It is a non-fatal check
    // because fatal ones cannot be used in a function that returns a value.
    EXPECT_FALSE(tables.empty());

    // Read-only: the columns cannot be added, the envelopes answer.
    {
        tvtest::SqliteTestConnection readOnly(original, SQLITE_OPEN_READONLY);
        for (const std::string& table : tables) {
            SqliteGeometryStore store(readOnly.get(), table, true, true);
            // Ok is expected even though this connection cannot write, so a caller need not treat
            // a read-only file as an error.
            EXPECT_EQ(store.ensureBboxIndex().status, Status::Ok) << table;
            checkGraphTable(readOnly.get(), oracle, table, rings);
        }
    }
    // A separate connection to the copy, so in the second pass it sees what was committed to the
    // file, not pending changes of the writable one.
    tvtest::SqliteTestConnection indexedOracle(copy, SQLITE_OPEN_READONLY);
    for (const std::string& table : tables) {
        // Shows that the copy starts without the column, so a bbox column found later was not
        // there from the beginning.
        EXPECT_EQ(indexedOracle.integer("SELECT COUNT(*) FROM pragma_table_info('" + table + "') WHERE name = 'minx';"),
                  0);
    }

    // A writable copy gets the bbox columns and their index.
    tvtest::SqliteTestConnection writable(copy);
    for (const std::string& table : tables) {
        // Stock SpatiaLite (5.0.1) stores some bounds above 2^24 pm one float
        // step outside the geometry (x = 18000000 gives 17999998), and its
        // CheckSpatialIndex then answers 0 for an index its own triggers
        // wrote; so the index is checked for covering every row and for
        // being left as it was.
        const std::string index = "idx_" + table + "_geometry";
        // Flattens the index into one text in pkid order, so a single comparison detects any
        // changed entry. Row 1 with bounds 0..5 on both axes reads 1:0.0,5.0,0.0,5.0.
        const std::string indexRows =
            "SELECT group_concat(pkid||':'||xmin||','||xmax||','||ymin||','||ymax, ' ') "
            "FROM (SELECT * FROM " +
            index + " ORDER BY pkid);";
        // This text and the stock check must be taken before ensureBboxIndex, or there would be no
        // earlier state to compare with.
        const std::string before = writable.text(indexRows);
        const std::int64_t stockCheck = writable.integer("SELECT CheckSpatialIndex('" + table + "', 'geometry');");
        SqliteGeometryStore store(writable.get(), table, true, true);
        EXPECT_EQ(store.ensureBboxIndex().status, Status::Ok) << table;
        EXPECT_EQ(writable.text(indexRows), before) << table;
        EXPECT_EQ(writable.integer("SELECT CheckSpatialIndex('" + table + "', 'geometry');"), stockCheck) << table;
        // Counts rows the index fails to cover. The left join keeps rows without an entry, and an
        // entry may be wider than its geometry but not narrower: xmin 17999998 for x = 18000000
        // passes.
        EXPECT_EQ(writable.integer("SELECT COUNT(*) FROM " + table + " t LEFT JOIN " + index +
                                   " i ON i.pkid = t.id WHERE i.pkid IS NULL OR i.xmin > MbrMinX(t.geometry) OR "
                                   "i.xmax < MbrMaxX(t.geometry) OR i.ymin > MbrMinY(t.geometry) OR "
                                   "i.ymax < MbrMaxY(t.geometry);"),
                  0)
            << table;
        // With each row known to have an entry, equal counts rule out entries left over for rows
        // that do not exist.
        EXPECT_EQ(writable.integer("SELECT COUNT(*) FROM " + index + ";"),
                  writable.integer("SELECT COUNT(*) FROM " + table + ";"))
            << table;
        EXPECT_EQ(writable.integer("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_" + table + "_bbox';"), 1);
        // Repeats the reads of the first pass now that the bbox index exists, so both ways of
        // answering must agree with plain SQL.
        checkGraphTable(writable.get(), indexedOracle, table, rings);
        // The file stays a sound SpatiaLite database.
        EXPECT_EQ(writable.integer("SELECT COUNT(*) FROM geometry_columns WHERE f_table_name = lower('" + table +
                                   "') AND f_geometry_column = 'geometry' AND spatial_index_enabled = 1;"),
                  1);
    }
    // Runs after the last table was changed, so it covers the whole file; SQLite answers with the
    // single text ok when it finds no problem.
    EXPECT_EQ(writable.text("PRAGMA integrity_check;"), "ok");
    return tables;
}

}  // namespace storetest
