// The hierarchy reads of a GDS import and the property reads and updates of
// the store's table: ordering, placeholders, refused mappings, the compact
// cut-result projections, chunking, batch atomicity and SQLite failures.
#include <gtest/gtest.h>

#include <map>

#include "GeometryStoreFixtures.h"
#include "display/SqliteGeometryStore.h"

using storetest::StatementDenial;
using storetest::StatementTrace;
using storetest::StoreDatabase;
using Status = GeometryStoreStatus;
using storetest::rowBinding;

namespace {

// Arguments follow the field order: dose, extra, orgID, groupID. The tests below pass -1 as
// groupID for a row without a group, which is also what the store reports for rows from
// addSquares.
GeometryStoreProperties values(double dose, std::string extra, std::int64_t orgID, std::int64_t groupID) {
    return {dose, std::move(extra), orgID, groupID};
}

// Creates the three hierarchy tables empty. The key of GDSShapeSources includes layoutId, so one
// row of a shape table may have a source row under several layouts, but only one under each. Tests
// that skip this call get NotFound from the hierarchy reads.
void createHierarchyTables(StoreDatabase& db) {
    db.exec(
        "CREATE TABLE GDSCells (name TEXT PRIMARY KEY,isTop INTEGER NOT NULL,tableBaseName TEXT,"
        "visible INTEGER NOT NULL DEFAULT 1,locked INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE GDSInstances (instanceId INTEGER PRIMARY KEY,parentCellName TEXT NOT NULL,"
        "targetCellName TEXT NOT NULL,instancePath TEXT,m11 REAL, m12 REAL, m21 REAL, m22 REAL,dx REAL, dy REAL,"
        "visible INTEGER NOT NULL DEFAULT 1,locked INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE GDSShapeSources (layoutId INTEGER NOT NULL DEFAULT 1,tableName TEXT NOT NULL,rowId INTEGER NOT "
        "NULL,topCellName TEXT NOT NULL,sourceCellName TEXT NOT NULL,sourceLayer INTEGER NOT NULL,sourceDataType "
        "INTEGER NOT NULL,instancePath TEXT,sourceShapeOrdinal INTEGER NOT NULL,displayId INTEGER,PRIMARY "
        "KEY(layoutId, tableName, rowId));");
}

// The vectors start with two default rows each, so finding them empty afterwards proves that a
// failed read clears its output and does not merely leave it alone.
TEST(GeometryStoreHierarchy, MissingTablesAnswerNotFoundWithEmptyOutputs) {
    StoreDatabase db;
    db.addSquares("t", 2);
    SqliteGeometryStore store(db.db(), "t", true, true);
    std::vector<GeometryStoreCellRow> cells(2);
    std::vector<GeometryStoreInstanceRow> instances(2);
    std::vector<GeometryStoreShapeSourceRow> sources(2);
    EXPECT_EQ(store.loadCells(cells).status, Status::NotFound);
    EXPECT_EQ(store.loadInstances(instances).status, Status::NotFound);
    EXPECT_EQ(store.loadShapeSources({1}, sources).status, Status::NotFound);
    EXPECT_TRUE(cells.empty());
    EXPECT_TRUE(instances.empty());
    EXPECT_TRUE(sources.empty());
    // A store without a connection reports NoDatabase, not NotFound. The call above already
    // emptied cells, so it is filled again to show that this path clears it too.
    SqliteGeometryStore none(nullptr, "t", true, true);
    cells.resize(1);
    EXPECT_EQ(none.loadCells(cells).status, Status::NoDatabase);
    EXPECT_TRUE(cells.empty());
}

TEST(GeometryStoreHierarchy, CellsTopFirstInstancesByIdSourcesInRequestOrder) {
    StoreDatabase db;
    db.addSquares("chip_Layer_1", 6);
    createHierarchyTables(db);
    // Cells go in as B, TOP2, A, TOP and instances as 7, 2, so insertion order cannot produce the
    // expected results by accident. NULL and '' both occur as text, to show that either reads back
    // as an empty string.
    db.exec("INSERT INTO GDSCells VALUES('B', 0, NULL, 1, 0), ('TOP2', 1, 'chip2', 0, 1), ('A', 0, '', 1, 1), "
            "('TOP', 1, 'chip', 1, 0);"
            "INSERT INTO GDSInstances VALUES(7, 'TOP', 'B', 'TOP/B[1]', 0, -1, 1, 0, 2.5, -3, 0, 1),"
            "(2, 'TOP', 'A', NULL, 1, 0, 0, 1, 0, 0, 1, 0);"
            "INSERT INTO GDSShapeSources VALUES(1, 'chip_Layer_1', 5, 'TOP', 'A', 1, 3, 'TOP/A[0]', 0, 17),"
            "(1, 'chip_Layer_2', 3, 'TOP', 'B', 2, 0, NULL, 0, NULL);");
    SqliteGeometryStore store(db.db(), "chip_Layer_1", true, true);

    std::vector<GeometryStoreCellRow> cells;
    ASSERT_EQ(store.loadCells(cells).count, 4);
    // Top cells come first, and names are ascending within each group: TOP, TOP2, then A, B. B has
    // a NULL tableBaseName and A an empty one, and the rows cannot be told apart by that field.
    EXPECT_EQ(cells, (std::vector<GeometryStoreCellRow>{{"TOP", true, "chip", true, false},
                                                        {"TOP2", true, "chip2", false, true},
                                                        {"A", false, "", true, true},
                                                        {"B", false, "", true, false}}));

    std::vector<GeometryStoreInstanceRow> instances;
    ASSERT_EQ(store.loadInstances(instances).count, 2);
    // Instance 2 comes before 7 although it was inserted later, and its NULL instancePath becomes
    // an empty string. The matrix and offset values of row 7 all differ from their neighbours'
    // roles, so swapped columns would show.
    EXPECT_EQ(instances, (std::vector<GeometryStoreInstanceRow>{
                             {2, "TOP", "A", "", 1, 0, 0, 1, 0, 0, true, false},
                             {7, "TOP", "B", "TOP/B[1]", 0, -1, 1, 0, 2.5, -3, false, true}}));

    // Row 3 has a source row, but of another table: a placeholder here.
    struct Case {
        // The count is the number of requested positions that were found, repeats included: {5, 3,
        // 5} yields three rows and a count of 2. A negative id refuses the whole list, so the
        // valid 5 beside it yields no row either.
        std::vector<std::int64_t> ids;
        Status status;
        std::int64_t count;
        std::vector<bool> found;
    } cases[] = {{{5, 3, 5}, Status::Ok, 2, {true, false, true}},
                 {{}, Status::Ok, 0, {}},
                 {{5, -1}, Status::InvalidMapping, 0, {}}};
    for (const Case& c : cases) {
        // Starts with one row so that the cases expecting no rows also prove that old content is
        // dropped, both on success with an empty request and on refusal.
        std::vector<GeometryStoreShapeSourceRow> sources(1);
        const GeometryStoreResult result = store.loadShapeSources(c.ids, sources);
        EXPECT_EQ(result.status, c.status) << c.ids.size();
        EXPECT_EQ(result.count, c.count) << c.ids.size();
        std::vector<bool> found;
        for (const GeometryStoreShapeSourceRow& row : sources) found.push_back(row.found);
        EXPECT_EQ(found, c.found) << c.ids.size();
    }
    std::vector<GeometryStoreShapeSourceRow> sources;
    ASSERT_EQ(store.loadShapeSources({5, 3}, sources).status, Status::Ok);
    EXPECT_EQ(sources[0], (GeometryStoreShapeSourceRow{true, "chip_Layer_1", 5, "TOP", "A", 1, 3, "TOP/A[0]", 17}));
    // A placeholder equals a default-constructed row in every compared field, so callers must
    // match it to its request by position and test found before using it.
    EXPECT_EQ(sources[1], GeometryStoreShapeSourceRow{});
}

// The source rows are found through the table's key; a row id held under
// several layouts must still resolve to the row of the highest layout, as a
// plain scan of the table in key order gives it.
TEST(GeometryStoreHierarchy, SourcesUnderSeveralLayoutsMatchAScanInKeyOrder) {
    StoreDatabase db;
    db.addSquares("t", 300);
    createHierarchyTables(db);
    // Layout 1 covers all 300 ids, layout 3 the multiples of 3 and layout -2 the multiples of 5.
    // Layout -2 is inserted after the others but has the lowest key, so it must not win. Table 'u'
    // has the highest layout, 7, and would show up as cell D if the table name were not part of
    // the lookup.
    db.exec("INSERT INTO GDSShapeSources SELECT 1, 't', id, 'TOP', 'A', 1, 0, 'TOP/A', id, id FROM t;"
            "INSERT INTO GDSShapeSources SELECT 3, 't', id, 'TOP', 'B', 2, 1, 'TOP/B', id, id + 1000 FROM t "
            "WHERE id % 3 = 0;"
            "INSERT INTO GDSShapeSources SELECT -2, 't', id, 'TOP', 'C', 3, 2, NULL, id, NULL FROM t WHERE id % 5 = 0;"
            "INSERT INTO GDSShapeSources SELECT 7, 'u', id, 'TOP', 'D', 4, 0, '', id, id FROM t WHERE id % 7 = 0;");
    // With at most 64 bound variables per statement, the 311 ids requested below cannot all be
    // bound one by one in a single statement.
    sqlite3_limit(db.db(), SQLITE_LIMIT_VARIABLE_NUMBER, 64);
    std::map<std::int64_t, GeometryStoreShapeSourceRow> scanned;
    {
        sqlite3_stmt* scan = nullptr;
        // NOT INDEXED keeps this reference scan off the key's index, so the expected rows do not
        // depend on the access path under test.
        ASSERT_EQ(sqlite3_prepare_v2(db.db(),
                                     "SELECT tableName, rowId, topCellName, sourceCellName, sourceLayer, "
                                     "sourceDataType, instancePath, displayId FROM GDSShapeSources NOT INDEXED "
                                     "WHERE tableName = 't' ORDER BY layoutId;",
                                     -1, &scan, nullptr),
                  SQLITE_OK);
        // sqlite3_column_text returns a null pointer for SQL NULL, from which a std::string must
        // not be built. Mapping it to an empty string also matches what the store returns.
        const auto text = [scan](int column) {
            const unsigned char* value = sqlite3_column_text(scan, column);
            return value ? std::string(reinterpret_cast<const char*>(value)) : std::string();
        };
        while (sqlite3_step(scan) == SQLITE_ROW) {
            GeometryStoreShapeSourceRow row{true,
                                            text(0),
                                            sqlite3_column_int64(scan, 1),
                                            text(2),
                                            text(3),
                                            sqlite3_column_int(scan, 4),
                                            sqlite3_column_int(scan, 5),
                                            text(6),
                                            sqlite3_column_int64(scan, 7)};
            // Rows arrive in ascending layoutId, so each assignment replaces the row of a lower
            // layout. Id 15 is set to C by layout -2, then A by layout 1, and ends as B from
            // layout 3.
            scanned[row.rowId] = row;
        }
        sqlite3_finalize(scan);
    }
    std::vector<std::int64_t> ids;
    // The ids run downwards, against key order, and 310 to 301 have no row in the table. With 15
    // repeated at the end, 311 positions are requested and 301 of them are found.
    for (std::int64_t id = 310; id >= 1; --id) ids.push_back(id);
    ids.push_back(15);
    SqliteGeometryStore store(db.db(), "t", true, true);
    std::vector<GeometryStoreShapeSourceRow> sources;
    ASSERT_EQ(store.loadShapeSources(ids, sources).count, 301);
    ASSERT_EQ(sources.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto expected = scanned.find(ids[i]);
        EXPECT_EQ(sources[i], expected == scanned.end() ? GeometryStoreShapeSourceRow{} : expected->second) << ids[i];
    }
    // The last position is the repeated 15, a multiple of 3, so layout 3 supplies B. The one
    // before it is id 1, which exists only under layout 1 and gives A.
    EXPECT_EQ(sources.back().sourceCellName, "B");
    EXPECT_EQ(sources[ids.size() - 2].sourceCellName, "A");
}

TEST(GeometryStoreHierarchy, FailingReadsLeaveTheOutputsEmpty) {
    StoreDatabase db;
    db.addSquares("t", 1);
    createHierarchyTables(db);
    db.exec("INSERT INTO GDSCells VALUES('TOP', 1, 't', 1, 0);"
            "INSERT INTO GDSInstances VALUES(1, 'TOP', 'A', 'TOP/A[0]', 1, 0, 0, 1, 0, 0, 1, 0);"
            "INSERT INTO GDSShapeSources VALUES(1, 't', 1, 'TOP', 'TOP', 1, 0, '', 0, 1);");
    SqliteGeometryStore store(db.db(), "t", true, true);
    std::vector<GeometryStoreCellRow> cells(3);
    std::vector<GeometryStoreInstanceRow> instances(3);
    std::vector<GeometryStoreShapeSourceRow> sources(3);
    {
        // Only reads of tables whose names begin with GDS are denied. The check for the table's
        // existence therefore still passes, and the failure surfaces as PrepareFailed instead of
        // NotFound.
        StatementDenial denial(db.db(), [](int action, const std::string& table, const std::string&) {
            return action == SQLITE_READ && table.rfind("GDS", 0) == 0;
        });
        EXPECT_EQ(store.loadCells(cells).status, Status::PrepareFailed);
        EXPECT_EQ(store.loadShapeSources({1}, sources).status, Status::PrepareFailed);
    }
    EXPECT_TRUE(cells.empty());
    EXPECT_TRUE(sources.empty());
    // The handler runs after every virtual machine instruction, and its nonzero result makes
    // SQLite interrupt whatever statement is running.
    sqlite3_progress_handler(db.db(), 1, [](void*) { return 1; }, nullptr);
    instances.resize(3);
    // Interrupted at once, even the probe fails and counts as a missing table.
    EXPECT_EQ(store.loadInstances(instances).status, Status::NotFound);
    // The handler belongs to the connection, not to a statement, so it stays in force until it is
    // replaced by null here.
    sqlite3_progress_handler(db.db(), 0, nullptr, nullptr);
    EXPECT_TRUE(instances.empty());
}

TEST(GeometryStoreHierarchy, InterruptedStepsFailTheHierarchyReads) {
    StoreDatabase db;
    createHierarchyTables(db);
    // The 200 rows make the read long enough for the progress handler, called about every 50
    // instructions, to fire while rows are still being stepped. Table t is never created, as
    // reading instances does not depend on it.
    db.exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 200) "
            "INSERT INTO GDSInstances SELECT i, 'TOP', 'A', 'p', 1, 0, 0, 1, 0, 0, 1, 0 FROM k;");
    SqliteGeometryStore store(db.db(), "t", true, true);
    // Only the read of the table itself is interrupted, after it began.
    sqlite3_progress_handler(
        db.db(), 50,
        [](void* context) {
            auto* connection = static_cast<sqlite3*>(context);
            // Walks all prepared statements of the connection, because the progress handler is not
            // told which one is running.
            for (sqlite3_stmt* s = sqlite3_next_stmt(connection, nullptr); s; s = sqlite3_next_stmt(connection, s)) {
                // A busy statement has been stepped but has neither finished nor been reset.
                // Matching the SQL text lets the existence check through. The text is tied to the
                // store's query: if its wording changes, nothing is interrupted and the test fails
                // with a status other than StepFailed.
                if (sqlite3_stmt_busy(s) && std::string(sqlite3_sql(s)).find("FROM GDSInstances ORDER") !=
                                                std::string::npos) {
                    return 1;
                }
            }
            return 0;
        },
        db.db());
    std::vector<GeometryStoreInstanceRow> instances(3);
    // The output must be empty even if some rows were read before the interruption, so a caller
    // never sees a partial list.
    EXPECT_EQ(store.loadInstances(instances).status, Status::StepFailed);
    sqlite3_progress_handler(db.db(), 0, nullptr, nullptr);
    EXPECT_TRUE(instances.empty());
}

TEST(GeometryStoreProperties, MappingsOutsideTheStoredLayersAreRefused) {
    StoreDatabase db;
    db.addSquares("t", 2);
    SqliteGeometryStore store(db.db(), "t", true, true);
    // A fingerprint of both columns for all rows: doses 1.0 and 2.0 with orgIDs 1 and 2 give
    // "1.01,2.02". Comparing it after the loop shows that no refused update reached the table.
    const std::string before = db.text("SELECT group_concat(dose || orgID) FROM t;");
    for (const ShapeRowBinding& mapping :
         {rowBinding(1, 128), rowBinding(1, 255), rowBinding(1, 1, -1), rowBinding(-1, 1), rowBinding(-5, 0, 0)}) {
        SCOPED_TRACE(std::to_string(mapping.layer) + "/" + std::to_string(mapping.shapeId) + "/" +
                     std::to_string(mapping.rowId));
        // Unlike the hierarchy reads, refused property reads leave their outputs as they were. The
        // value 9 occurs in no stored row, so any overwrite would be noticed.
        GeometryStoreProperties properties = values(9, "x", 9, 9);
        std::vector<GeometryStoreProperties> list = {properties};
        EXPECT_EQ(store.propertiesByMapping(mapping, properties).status, Status::InvalidMapping);
        // The valid mapping comes first, so this shows that one bad entry refuses the whole list
        // and not just the part after it.
        EXPECT_EQ(store.propertiesByMappings({rowBinding(1), mapping}, list).status, Status::InvalidMapping);
        EXPECT_EQ(store.updateProperties(mapping, values(5, "", 5, 5)).status, Status::InvalidMapping);
        // Row 1 is a valid target placed before the refused one. It must stay unchanged, and no
        // transaction may be left open, which the checks after the loop confirm.
        EXPECT_EQ(store.updatePropertiesBatch({{rowBinding(1), values(5, "", 5, 5)}, {mapping, values(5, "", 5, 5)}})
                      .status,
                  Status::InvalidMapping);
        EXPECT_EQ(properties, values(9, "x", 9, 9));
        EXPECT_EQ(list, std::vector<GeometryStoreProperties>{values(9, "x", 9, 9)});
    }
    EXPECT_EQ(db.text("SELECT group_concat(dose || orgID) FROM t;"), before);
    EXPECT_FALSE(store.inTransaction());
}

TEST(GeometryStoreProperties, ReadAndUpdateOneRow) {
    StoreDatabase db;
    db.addSquares("t", 3);
    db.exec("UPDATE t SET extra = NULL WHERE id = 2;");
    SqliteGeometryStore store(db.db(), "t", true, true);
    GeometryStoreProperties properties;
    EXPECT_EQ(store.propertiesByMapping(rowBinding(2), properties).count, 1);
    // The NULL extra set above reads as an empty string, and -1 stands for no group.
    EXPECT_EQ(properties, values(2, "", 2, -1));

    EXPECT_EQ(store.updateProperties(rowBinding(2), values(0.5, "{\"k\":2}", 11, 4)).count, 1);
    EXPECT_EQ(store.propertiesByMapping(rowBinding(2), properties).status, Status::Ok);
    EXPECT_EQ(properties, values(0.5, "{\"k\":2}", 11, 4));

    // An UPDATE that matches no row is no error to SQLite, yet the store reports it as NotFound
    // with a count of 0.
    const GeometryStoreResult missing = store.updateProperties(rowBinding(99), values(1, "", 1, 1));
    EXPECT_EQ(missing.status, Status::NotFound);
    EXPECT_EQ(missing.count, 0);
    // Sentinel values show that a read of an absent row does not touch the caller's struct.
    properties = values(7, "kept", 7, 7);
    EXPECT_EQ(store.propertiesByMapping(rowBinding(99), properties).status, Status::NotFound);
    EXPECT_EQ(properties, values(7, "kept", 7, 7));

    // Without an extra column the text is neither read nor written.
    SqliteGeometryStore noExtra(db.db(), "t", false, true);
    EXPECT_EQ(noExtra.updateProperties(rowBinding(2), values(3, "ignored", 12, 5)).count, 1);
    EXPECT_EQ(noExtra.propertiesByMapping(rowBinding(2), properties).status, Status::Ok);
    // Before this read the struct still held the text "kept", so the empty string shows that a
    // store without the extra column resets the field.
    EXPECT_EQ(properties, values(3, "", 12, 5));
    EXPECT_EQ(db.text("SELECT extra FROM t WHERE id = 2;"), "{\"k\":2}");
}

TEST(GeometryStoreProperties, ListsKeepTheOrderRepeatAndFailWhole) {
    StoreDatabase db;
    db.addSquares("t", 5);
    SqliteGeometryStore store(db.db(), "t", true, true);
    std::vector<GeometryStoreProperties> list;
    // Every requested position gets an entry, so the repeated row 5 is returned twice and the
    // count is 3, not the number of distinct rows.
    EXPECT_EQ(store.propertiesByMappings({rowBinding(5), rowBinding(3), rowBinding(5)}, list).count, 3);
    EXPECT_EQ(list, (std::vector<GeometryStoreProperties>{values(5, "", 5, -1), values(3, "", 3, -1),
                                                           values(5, "", 5, -1)}));
    db.exec("DELETE FROM t WHERE id = 3;");
    const std::vector<GeometryStoreProperties> before = list;
    // There are no placeholders here, in contrast to loadShapeSources: one absent row fails the
    // whole list, the count is 0 and the output keeps its earlier content.
    const GeometryStoreResult missing = store.propertiesByMappings({rowBinding(5), rowBinding(3)}, list);
    EXPECT_EQ(missing.status, Status::NotFound);
    EXPECT_EQ(missing.count, 0);
    EXPECT_EQ(list, before);
    // An empty request succeeds and clears the list, whereas the failed request before it left the
    // list alone.
    EXPECT_EQ(store.propertiesByMappings({}, list).status, Status::Ok);
    EXPECT_TRUE(list.empty());
}

TEST(GeometryStoreProperties, CompactCutResultsHaveNoGroupAndNoExtra) {
    StoreDatabase db;
    // This table has neither a group nor an extra column, so the store has to fill both fields on
    // its own.
    db.exec("CREATE TABLE cut (id INTEGER PRIMARY KEY, type TEXT, dose REAL, centerX INTEGER, centerY INTEGER, "
            "radius1 INTEGER, radius2 INTEGER, orgID INTEGER, xNum INTEGER, yNum INTEGER, geometry BLOB);"
            "INSERT INTO cut(id, type, dose, orgID) VALUES(1, 'Polygon', 2, 8), (2, 'Polygon', 3, 9);");
    db.registerCutResult("cut", 3);
    SqliteGeometryStore store(db.db(), "cut", false, true);
    ASSERT_NE(store.connection(), nullptr);
    GeometryStoreProperties properties;
    EXPECT_EQ(store.propertiesByMapping(rowBinding(1), properties).status, Status::Ok);
    // With no column to read from, the group is reported as -1 and the extra text as empty.
    EXPECT_EQ(properties, values(2, "", 8, -1));
    std::vector<GeometryStoreProperties> list;
    EXPECT_EQ(store.propertiesByMappings({rowBinding(2), rowBinding(1)}, list).status, Status::Ok);
    EXPECT_EQ(list, (std::vector<GeometryStoreProperties>{values(3, "", 9, -1), values(2, "", 8, -1)}));

    // Group 7 has no column to go to, so the update is refused rather than dropping the value
    // silently. The orgID is still 8 afterwards, so the other fields were not written either.
    EXPECT_EQ(store.updateProperties(rowBinding(1), values(4, "x", 10, 7)).status, Status::BindFailed);
    EXPECT_EQ(store.updatePropertiesBatch({{rowBinding(1), values(4, "x", 10, 7)}}).status, Status::BindFailed);
    EXPECT_EQ(db.integer("SELECT orgID FROM cut WHERE id = 1;"), 8);
    // A group of -1 carries nothing to store, so the update goes through. The text "x" does not
    // prevent it, because the store was opened without the extra column.
    EXPECT_EQ(store.updateProperties(rowBinding(1), values(4, "x", 10, -1)).count, 1);
    EXPECT_EQ(db.integer("SELECT orgID FROM cut WHERE id = 1;"), 10);
}

TEST(GeometryStoreProperties, BatchesAreAllOrNothingUnlessTheCallerHoldsTheTransaction) {
    StoreDatabase db;
    db.addSquares("t", 3);
    // The inner query sorts the rows before they are concatenated, so the text lists the doses by
    // id. They are stored as REAL and therefore print as 1.0, not 1.
    const auto doses = [&db] { return db.text("SELECT group_concat(dose, ',') FROM (SELECT dose FROM t ORDER BY id);"); };
    // The absent row 99 sits in the middle: row 1 shows whether earlier changes survive, and row 3
    // shows whether the batch goes on after a failure.
    const std::vector<GeometryStorePropertyUpdate> missingSecond = {
        {rowBinding(1), values(10, "", 1, -1)}, {rowBinding(99), values(20, "", 1, -1)}, {rowBinding(3), values(30, "", 1, -1)}};

    SqliteGeometryStore store(db.db(), "t", true, true);
    // With no transaction open, the batch runs in its own and rolls it back on failure. The count
    // is then 0, although row 1 had a valid update.
    GeometryStoreResult result = store.updatePropertiesBatch(missingSecond);
    EXPECT_EQ(result.status, Status::NotFound);
    EXPECT_EQ(result.count, 0);
    EXPECT_EQ(doses(), "1.0,2.0,3.0");
    EXPECT_FALSE(store.inTransaction());
    // Asks SQLite itself: a nonzero autocommit flag means that no transaction is open on the
    // connection, whatever the store reports.
    EXPECT_NE(sqlite3_get_autocommit(db.db()), 0);

    ASSERT_EQ(store.beginTransaction().status, Status::Ok);
    // Inside the caller's transaction the batch stops at row 99 but does not roll back. Row 1
    // keeps its new dose of 10, the count is 1 and row 3 is not reached. The caller has to decide
    // whether to commit or undo the partial work.
    result = store.updatePropertiesBatch(missingSecond);
    EXPECT_EQ(result.status, Status::NotFound);
    EXPECT_EQ(result.count, 1);
    EXPECT_TRUE(store.inTransaction());
    EXPECT_EQ(doses(), "10.0,2.0,3.0");
    ASSERT_EQ(store.rollbackTransaction().status, Status::Ok);
    EXPECT_EQ(doses(), "1.0,2.0,3.0");

    // Complete batches: one statement prepared, every row changed, committed.
    StatementTrace trace(db.db());
    result = store.updatePropertiesBatch({{rowBinding(1), values(10, "", 1, -1)}, {rowBinding(3), values(30, "", 1, -1)}});
    EXPECT_EQ(result.status, Status::Ok);
    EXPECT_EQ(result.count, 2);
    EXPECT_EQ(doses(), "10.0,2.0,30.0");
    EXPECT_EQ(trace.containing("BEGIN IMMEDIATE TRANSACTION;").size(), 1u);
    EXPECT_EQ(trace.containing("COMMIT;").size(), 1u);
    EXPECT_EQ(store.updatePropertiesBatch({}).status, Status::Ok);

    // A transaction the caller opened behind the store's back makes the
    // store's own BEGIN fail.
    db.exec("BEGIN;");
    // SQLite refuses a BEGIN inside an open transaction. The status is TransactionFailed and not
    // NotFound, so the batch ended before it reached the absent row 99.
    EXPECT_EQ(store.updatePropertiesBatch(missingSecond).status, Status::TransactionFailed);
    db.exec("ROLLBACK;");
}

TEST(GeometryStoreProperties, FailuresInsideSqliteDuringUpdates) {
    StoreDatabase db;
    db.addSquares("t", 3);
    // RAISE(ABORT) undoes only the failing statement and leaves the surrounding transaction open,
    // so undoing earlier updates of a batch is up to the store.
    db.exec("CREATE TRIGGER no_big_dose BEFORE UPDATE OF dose ON t WHEN NEW.dose > 100 "
            "BEGIN SELECT RAISE(ABORT, 'dose too high'); END;");
    SqliteGeometryStore store(db.db(), "t", true, true);
    EXPECT_EQ(store.updateProperties(rowBinding(1), values(500, "", 1, -1)).status, Status::StepFailed);
    // Row 1 passes the trigger with 50 and row 2 fails with 500. The dose of row 1 must be back at
    // 1 afterwards, which only a rollback of the whole batch achieves.
    GeometryStoreResult result =
        store.updatePropertiesBatch({{rowBinding(1), values(50, "", 1, -1)}, {rowBinding(2), values(500, "", 1, -1)}});
    EXPECT_EQ(result.status, Status::StepFailed);
    EXPECT_EQ(result.count, 0);
    EXPECT_EQ(db.integer("SELECT dose FROM t WHERE id = 1;"), 1);
    EXPECT_NE(sqlite3_get_autocommit(db.db()), 0);

    {
        // SQLite consults the authorizer while compiling a statement, so a denied UPDATE fails in
        // prepare and not in step as with the trigger above.
        StatementDenial denial(db.db(), [](int action, const std::string& table, const std::string&) {
            return action == SQLITE_UPDATE && table == "t";
        });
        EXPECT_EQ(store.updateProperties(rowBinding(1), values(5, "", 1, -1)).status, Status::PrepareFailed);
        result = store.updatePropertiesBatch({{rowBinding(1), values(5, "", 1, -1)}});
        EXPECT_EQ(result.status, Status::PrepareFailed);
        EXPECT_FALSE(store.inTransaction());
    }
    {
        // A refused COMMIT is reported and the transaction stays open for
        // the caller, who decides.
        StatementDenial denial(db.db(), [](int action, const std::string& verb, const std::string&) {
            // For transaction statements the authorizer passes the verb where other actions pass a
            // table name. Only COMMIT is denied, so BEGIN and the update itself still succeed.
            return action == SQLITE_TRANSACTION && verb == "COMMIT";
        });
        result = store.updatePropertiesBatch({{rowBinding(1), values(5, "", 1, -1)}});
        EXPECT_EQ(result.status, Status::TransactionFailed);
        EXPECT_TRUE(store.inTransaction());
        EXPECT_EQ(sqlite3_get_autocommit(db.db()), 0);
    }
    // The update to dose 5 was still pending in the open transaction, and the explicit rollback
    // brings row 1 back to 1.
    EXPECT_EQ(store.rollbackTransaction().status, Status::Ok);
    EXPECT_EQ(db.integer("SELECT dose FROM t WHERE id = 1;"), 1);
}

TEST(GeometryStoreProperties, IdListsAreChunkedAtTheVariableLimit) {
    StoreDatabase db;
    // 6000 rows are needed because the spread ids below go up to 3 * 2000.
    db.addSquares("t", 6000);
    createHierarchyTables(db);
    db.exec("INSERT INTO GDSShapeSources SELECT 1, 't', id, 'TOP', 'TOP', 1, 0, '', id, id FROM t;");
    sqlite3_limit(db.db(), SQLITE_LIMIT_VARIABLE_NUMBER, 999);
    SqliteGeometryStore store(db.db(), "t", true, true);
    std::vector<ShapeRowBinding> mappings;
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> spread;
    for (std::int64_t id = 1; id <= 2000; ++id) {
        mappings.push_back(rowBinding(id));
        ids.push_back(id);
        spread.push_back(3 * id);
    }
    StatementTrace trace(db.db());
    std::vector<GeometryStoreProperties> properties;
    ASSERT_EQ(store.propertiesByMappings(mappings, properties).count, 2000);
    // 2000 ids at 999 per statement split into 999, 999 and 2. Index 1999 lies in that last short
    // chunk, so the check below shows that it is read and put in its place.
    EXPECT_EQ(trace.listSizes("WHERE id IN ("), (std::vector<int>{999, 999, 2}));
    EXPECT_EQ(properties[1999].orgID, 2000);
    // Ids spread wider than a page's go in lists; a page's consecutive ids
    // are read as one range, whatever their number.
    std::vector<GeometryStoreShapeSourceRow> sources;
    ASSERT_EQ(store.loadShapeSources(spread, sources).count, 2000);
    // These lists stop at 998 ids, one below the limit, and 998 + 998 + 4 makes 2000. The last
    // spread id is 6000, and displayId was filled from the id.
    EXPECT_EQ(trace.listSizes("rowId IN ("), (std::vector<int>{998, 998, 4}));
    EXPECT_EQ(sources[1999].displayId, 6000);
    // Drops the statements recorded so far. Otherwise the id lists of the spread request would
    // still be found by the check that expects none.
    trace.clear();
    ASSERT_EQ(store.loadShapeSources(ids, sources).count, 2000);
    EXPECT_TRUE(trace.listSizes("rowId IN (").empty());
    EXPECT_EQ(sources[1999].displayId, 2000);
}

}  // namespace
