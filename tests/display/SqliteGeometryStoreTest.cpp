// The store object and its geometric queries: construction (identifier check,
// compact cut-result check), transactions, the bounding-box index, the bound,
// paged and by-id queries in both bounding-box modes, and failures raised by
// real SQLite (authorizer, progress handler).
#include <gtest/gtest.h>

#include <functional>

#include "GeometryStoreFixtures.h"
#include "display/SqliteGeometryStore.h"

using storetest::ShapeRow;
using storetest::StatementDenial;
using storetest::StatementTrace;
using storetest::StoreDatabase;
using storetest::rectangleWkt;
using Status = GeometryStoreStatus;

namespace {

// Drives SqliteGeometryStore against real SQLite databases and checks three things: the status a
// call returns, what it leaves in its output argument, and which SQL it sends. The fixture
// database owns the connection and the stores borrow it, so several stores with different table
// names or flags can share one database. Outputs are often preloaded with sentinel values: after a
// success they must be replaced, and after a failure they must still be there. Traces start once
// the setup statements have run, so that they record the calls under test. The bound queries run
// twice against the same expectations, once on plain tables and once on tables with bounding-box
// columns.
const std::vector<std::int64_t> kSentinelIds = {42};

// No row in these tests has id 4242, so finding it in a result means that the call left the vector
// alone.
ShapeSummary sentinelSummary() {
    ShapeSummary summary;
    summary.id = 4242;
    return summary;
}

// Calls every slot once with harmless arguments, in slot order.
std::vector<Status> everySlot(GeometryStore& store) {
    // The box has a positive width and height, so a store with a usable table cannot answer
    // InvalidBound here.
    const GeometryStoreBound box{0, 0, 100, 100};
    const ShapeRowBinding mapping = storetest::rowBinding(1);
    GeometryStoreProperties properties;
    std::vector<GeometryStoreProperties> propertyList;
    std::vector<std::int64_t> ids;
    std::vector<ShapeSummary> summaries;
    std::vector<GeometryStoreCellRow> cells;
    std::vector<GeometryStoreInstanceRow> instances;
    std::vector<GeometryStoreShapeSourceRow> sources;
    std::int64_t count = 0;
    GeometryStoreBound bound;
    // A braced list is evaluated from left to right, so begin runs before commit and commit before
    // rollback. The positions are a contract with the tests below, which pick statuses by index:
    // 13 and 14 are the count and the database bound, 16 and 17 are commit and rollback. A new
    // slot in the middle would shift those indexes.
    return {store.updateProperties(mapping, properties).status,
            store.updatePropertiesBatch({{mapping, properties}}).status,
            store.propertiesByMapping(mapping, properties).status,
            store.propertiesByMappings({mapping}, propertyList).status,
            store.ensureBboxIndex().status,
            store.rowidsInBound(box, ids).status,
            store.rowidsInBoundPage(box, 0, 10, ids).status,
            store.summariesInBoundPage(box, 0, 10, summaries).status,
            store.summariesByRowids({1}, summaries).status,
            store.boundAfterRowid(box, -1, 10, summaries).status,
            store.loadCells(cells).status,
            store.loadInstances(instances).status,
            store.loadShapeSources({1}, sources).status,
            store.rowCountInBound(box, count).status,
            store.databaseBound(bound).status,
            store.beginTransaction().status,
            store.commitTransaction().status,
            store.rollbackTransaction().status};
}

TEST(SqliteGeometryStore, WithoutConnectionEverySlotAnswersNoDatabaseButFinishingATransaction) {
    SqliteGeometryStore store(nullptr, "t", true, true);
    // One entry for each call in everySlot. The vectors are compared whole, so a slot added there
    // needs this number raised as well.
    std::vector<Status> expected(18, Status::NoDatabase);
    expected[16] = expected[17] = Status::Ok;  // commit and rollback: nothing is open
    EXPECT_EQ(everySlot(store), expected);
}

// The accepted names start with a letter or underscore and go on with letters, digits or
// underscores. The refused ones are the empty name, a leading digit, a dash, a space, a name that
// brings its own quotes, and a letter outside ASCII, given as its two UTF-8 bytes.
TEST(SqliteGeometryStore, TableNamesThatAreNotIdentifiersRunNoStatement) {
    struct Case {
        const char* name;
        bool valid;
    } cases[] = {{"Layer_1", true}, {"_t", true},       {"a1", true},         {"", false},     {"1a", false},
                 {"a-b", false},    {"a b", false},     {"\"t\"", false},     {"t\xC3\xA4", false}};
    StoreDatabase db;
    // The three valid names get real tables, so their slots can get past the name check and reach
    // a row with id 1.
    db.addSquares("Layer_1", 1);
    db.addSquares("_t", 1);
    db.addSquares("a1", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SqliteGeometryStore store(db.db(), c.name, true, true);
        // Created after the store, so whatever the constructor runs stays out of the statements
        // checked below.
        StatementTrace trace(db.db());
        const std::vector<Status> statuses = everySlot(store);
        // Slots 0-9, 13 and 14 build SQL from the name; the hierarchy reads
        // bind it and the transactions do not use it.
        for (std::size_t slot : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 14}) {
            // For a valid name this checks just that the name was accepted. The slots may still
            // differ in their other statuses, so Ok is not demanded.
            if (c.valid) EXPECT_NE(statuses[slot], Status::TableUnavailable) << slot;
            else EXPECT_EQ(statuses[slot], Status::TableUnavailable) << slot;
        }
        // Only the hierarchy probes and the transactions ran.
        for (const std::string& statement : trace.statements()) {
            // A valid name is expected to appear in SQL of many kinds, so the filter below applies
            // to refused names alone.
            if (c.valid) break;
            // The probes are recognised by their use of sqlite_master and BEGIN by the word
            // TRANSACTION. COMMIT and ROLLBACK are matched whole, because their text holds neither
            // word.
            const bool allowed = statement.find("sqlite_master") != std::string::npos ||
                                 statement.find("TRANSACTION") != std::string::npos ||
                                 statement == "COMMIT;" || statement == "ROLLBACK;";
            EXPECT_TRUE(allowed) << statement;
        }
        // Ends a transaction that a failed commit might have left open, so the next case starts
        // clean on the shared connection. With nothing open it does nothing.
        store.rollbackTransaction();
    }
}

// The column check applies to a table registered with version 3 and opened without the extra flag.
// A mismatch makes the store drop its connection, after which it behaves like one built on a null
// connection. Version 2, no registration, or the extra flag each skip the check, as the last three
// cases show.
TEST(SqliteGeometryStore, CompactCutResultTablesMustHaveExactlyTheElevenColumns) {
    const std::string eleven =
        "id INTEGER PRIMARY KEY, type TEXT, dose REAL, centerX INTEGER, centerY INTEGER, radius1 INTEGER, radius2 "
        "INTEGER, orgID INTEGER, xNum INTEGER, yNum INTEGER, geometry BLOB";
    struct Case {
        const char* name;
        std::string columns;
        int version;  // 0: not registered
        bool hasExtra;
        bool keepsConnection;
        bool groupId;
    } cases[] = {{"compact", eleven, 3, false, true, false},
                 {"one_more", eleven + ", groupID INTEGER", 3, false, false, false},
                 {"unregistered", eleven, 0, false, true, true},
                 {"version_two", eleven, 2, false, true, true},
                 {"with_extra_flag", eleven + ", groupID INTEGER", 3, true, true, true}};
    StoreDatabase db;
    for (const Case& c : cases) {
        db.exec("CREATE TABLE " + std::string(c.name) + " (" + c.columns + ");");
        // Registration has to come before the store is built, since the constructor is what looks
        // it up.
        if (c.version != 0) db.registerCutResult(c.name, c.version);
        SqliteGeometryStore store(db.db(), c.name, c.hasExtra, true);
        EXPECT_EQ(store.connection() != nullptr, c.keepsConnection) << c.name;
        // The answer follows from how the table was classified, not from its columns:
        // "unregistered" has the same eleven columns as "compact" and no groupID, yet reports
        // true.
        EXPECT_EQ(store.hasGroupIdColumn(), c.groupId) << c.name;
        if (!c.keepsConnection) {
            GeometryStoreBound bound;
            // The table exists and could be read, so NoDatabase shows that the store gave up the
            // connection itself.
            EXPECT_EQ(store.databaseBound(bound).status, Status::NoDatabase) << c.name;
            EXPECT_EQ(store.commitTransaction().status, Status::Ok) << c.name;
        }
    }
}

// Begin and finish are idempotent. A second begin, a second commit, or a rollback after a commit
// answers Ok without sending SQL, so callers need not track whether a transaction is open.
TEST(SqliteGeometryStore, TransactionsBeginAndFinishOnce) {
    StoreDatabase db;
    db.addSquares("t", 1);
    SqliteGeometryStore store(db.db(), "t", true, true);
    StatementTrace trace(db.db());
    EXPECT_EQ(store.beginTransaction().status, Status::Ok);
    EXPECT_EQ(store.beginTransaction().status, Status::Ok);
    EXPECT_TRUE(store.inTransaction());
    // SQLite reports 0 while a transaction is open, which checks the store's own flag against the
    // connection.
    EXPECT_EQ(sqlite3_get_autocommit(db.db()), 0);
    EXPECT_EQ(store.commitTransaction().status, Status::Ok);
    EXPECT_EQ(store.commitTransaction().status, Status::Ok);
    EXPECT_EQ(store.rollbackTransaction().status, Status::Ok);
    // Five calls gave two statements. The comparison is exact, so a stray BEGIN or ROLLBACK from a
    // repeated call would fail here.
    EXPECT_EQ(trace.statements(), (std::vector<std::string>{"BEGIN IMMEDIATE TRANSACTION;", "COMMIT;"}));
    EXPECT_NE(sqlite3_get_autocommit(db.db()), 0);

    EXPECT_EQ(store.beginTransaction().status, Status::Ok);
    EXPECT_EQ(store.rollbackTransaction().status, Status::Ok);
    EXPECT_FALSE(store.inTransaction());

    // A refused BEGIN or COMMIT is TransactionFailed; the flag tells the truth.
    {
        // For SQLITE_TRANSACTION the authorizer receives the operation name as its first string.
        // The denial is limited to this block, so the BEGIN after it goes through.
        StatementDenial denial(db.db(), [](int action, const std::string& verb, const std::string&) {
            return action == SQLITE_TRANSACTION && verb == "BEGIN";
        });
        EXPECT_EQ(store.beginTransaction().status, Status::TransactionFailed);
        EXPECT_FALSE(store.inTransaction());
    }
    // Fatal on failure, because a refused COMMIT means nothing unless a transaction is open.
    ASSERT_EQ(store.beginTransaction().status, Status::Ok);
    {
        StatementDenial denial(db.db(), [](int action, const std::string& verb, const std::string&) {
            return action == SQLITE_TRANSACTION && verb == "COMMIT";
        });
        EXPECT_EQ(store.commitTransaction().status, Status::TransactionFailed);
        // A refused COMMIT leaves the SQLite transaction open. If the flag were cleared here, the
        // next commit would be skipped as having nothing to do and the transaction would stay
        // open.
        EXPECT_TRUE(store.inTransaction());
    }
    EXPECT_EQ(store.commitTransaction().status, Status::Ok);
}

// The name is pasted into the SQL text, so pass a plain identifier.
bool hasIndex(StoreDatabase& db, const std::string& index) {
    return db.integer("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = '" + index + "';") == 1;
}

TEST(SqliteGeometryStore, EnsureBboxIndexAddsFillsAndIndexesTheColumnsOnce) {
    StoreDatabase db;
    db.addShapeTable("t", {{1, rectangleWkt(-5, 2, 7, 9)}, {2, "POINT(3 4)"}});
    SqliteGeometryStore store(db.db(), "t", true, true);
    EXPECT_EQ(store.ensureBboxIndex().status, Status::Ok);
    // The inner ORDER BY fixes the order in which the rows are joined into one string. The ".0"
    // shows that the values are stored as floating point, and the point gives a box of zero size,
    // 3 4 3 4.
    EXPECT_EQ(db.text("SELECT group_concat(minx || ' ' || miny || ' ' || maxx || ' ' || maxy, ';') FROM "
                      "(SELECT * FROM t ORDER BY id);"),
              "-5.0 2.0 7.0 9.0;3.0 4.0 3.0 4.0");
    ASSERT_TRUE(hasIndex(db, "idx_t_bbox"));
    // The column order is part of the contract: both x columns come before the y columns, the same
    // order as in the CREATE INDEX text below.
    EXPECT_EQ(db.text("SELECT group_concat(name, ',') FROM pragma_index_info('idx_t_bbox');"), "minx,maxx,miny,maxy");

    // Existing columns are trusted and not recomputed: only the index statement runs.
    db.exec("DROP INDEX idx_t_bbox; UPDATE t SET minx = 100 WHERE id = 1;");
    // Starts after the setup above, whose own UPDATE would otherwise show up in the trace and fail
    // the check for it.
    StatementTrace trace(db.db());
    EXPECT_EQ(store.ensureBboxIndex().status, Status::Ok);
    EXPECT_TRUE(trace.containing("ALTER").empty());
    EXPECT_TRUE(trace.containing("UPDATE").empty());
    EXPECT_EQ(trace.containing("CREATE INDEX IF NOT EXISTS idx_t_bbox ON t (minx, maxx, miny, maxy);").size(), 1u);
    EXPECT_TRUE(hasIndex(db, "idx_t_bbox"));
    EXPECT_EQ(db.integer("SELECT minx FROM t WHERE id = 1;"), 100);
}

// SQLite does not nest BEGIN, so with a transaction already open the store must do its work
// without starting or ending one. A COMMIT here would also make the caller's earlier changes
// permanent.
TEST(SqliteGeometryStore, EnsureBboxIndexWorksInsideTheCallersTransaction) {
    StoreDatabase db;
    db.addSquares("t", 3);
    const std::string before = db.tableInfo("t");
    SqliteGeometryStore store(db.db(), "t", true, true);
    db.exec("BEGIN;");
    StatementTrace trace(db.db());
    EXPECT_EQ(store.ensureBboxIndex().status, Status::Ok);
    EXPECT_EQ(sqlite3_get_autocommit(db.db()), 0);
    for (const char* verb : {"BEGIN", "COMMIT", "ROLLBACK"}) EXPECT_TRUE(trace.containing(verb).empty()) << verb;
    // The squares are 5 wide, so this is true of the three rows once their columns are filled.
    EXPECT_EQ(db.integer("SELECT count(*) FROM t WHERE maxx = minx + 5;"), 3);
    // Everything it did belongs to the caller's transaction.
    db.exec("ROLLBACK;");
    // Schema changes in SQLite are transactional, so the caller's ROLLBACK removes the added
    // columns and the index along with the values.
    EXPECT_EQ(db.tableInfo("t"), before);
    EXPECT_FALSE(hasIndex(db, "idx_t_bbox"));
}

// Three outcomes are told apart. Without a geometry column the call fails. With the box columns
// present but the index impossible to create, it also fails. When the columns cannot be added but
// the geometry is readable, it answers Ok and the queries work from the envelopes.
TEST(SqliteGeometryStore, EnsureBboxIndexWithoutWritableColumnsFallsBackToEnvelopes) {
    StoreDatabase db;
    db.addSquares("no_columns", 3);
    db.addSquares("columns_no_index", 3);
    db.exec("CREATE TABLE no_geometry (id INTEGER PRIMARY KEY, dose REAL);");
    {
        // Builds a table that has filled box columns but no index: the store adds both, then the
        // index is dropped again.
        SqliteGeometryStore writer(db.db(), "columns_no_index", true, true);
        ASSERT_EQ(writer.ensureBboxIndex().status, Status::Ok);
        db.exec("DROP INDEX idx_columns_no_index_bbox;");
    }
    SqliteGeometryStore noGeometry(db.db(), "no_geometry", true, true);
    EXPECT_EQ(noGeometry.ensureBboxIndex().status, Status::StepFailed);

    const auto readOnly = db.openReadOnly();
    SqliteGeometryStore indexed(readOnly->get(), "columns_no_index", true, true);
    EXPECT_EQ(indexed.ensureBboxIndex().status, Status::StepFailed);

    const std::string before = db.tableInfo("no_columns");
    SqliteGeometryStore fallback(readOnly->get(), "no_columns", true, true);
    // Ok does not mean that the columns or the index exist. The unchanged table info below shows
    // that nothing was added.
    EXPECT_EQ(fallback.ensureBboxIndex().status, Status::Ok);
    EXPECT_EQ(db.tableInfo("no_columns"), before);
    std::vector<std::int64_t> ids;
    // Squares start at x = 10 times the id and are 5 wide, so row 1 ends at 15 and row 2 ends at
    // 25. The box from 15 to 25 touches the first, covers the second and misses row 3 at 30.
    EXPECT_EQ(fallback.rowidsInBound({15, 0, 25, 5}, ids).status, Status::Ok);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2}));
}

TEST(SqliteGeometryStore, AddingBboxColumnsInItsOwnTransactionLeavesNothingBehindOnFailure) {
    StoreDatabase db;
    db.addSquares("t", 3);
    const std::string before = db.tableInfo("t");
    // Only updates of "t" itself are refused. Adding a column is a different action, so the
    // failure comes after the columns were added, and they have to be rolled back.
    StatementDenial denial(db.db(), [](int action, const std::string& table, const std::string&) {
        return action == SQLITE_UPDATE && table == "t";
    });
    SqliteGeometryStore store(db.db(), "t", true, true);
    // The columns cannot be filled; the envelopes still answer the queries.
    EXPECT_EQ(store.ensureBboxIndex().status, Status::Ok);
    EXPECT_EQ(db.tableInfo("t"), before);
    // A non-zero value means that the store closed the transaction it had opened, on the failure
    // path too.
    EXPECT_NE(sqlite3_get_autocommit(db.db()), 0);
    std::int64_t count = 0;
    EXPECT_EQ(store.rowCountInBound({0, 0, 100, 100}, count).count, 3);
}

// Envelope leaves the tables without box columns, so the queries use the geometry itself. Columns
// runs ensureBboxIndex on them first.
enum class BboxMode { Envelope, Columns };

// The tests of this fixture run once per mode with the same expected values, which is what keeps
// the two ways of answering a query in step. GoogleTest builds a new fixture for each run, so a
// test cannot see another's changes.
class BoundQueries : public testing::TestWithParam<BboxMode> {
protected:
    // Rows 1..4: 10 x 10 squares at x = 0, 20, 40, 60; row 1 carries text
    // attributes.
    void SetUp() override {
        std::vector<ShapeRow> rows;
        for (std::int64_t id = 1; id <= 4; ++id) {
            // For id 2 this gives a square from x = 20 to 30, dose 2, no extra text, orgID 20 and
            // groupID 7. The other rows have groupID -1.
            rows.push_back({id, rectangleWkt((id - 1) * 20, 0, (id - 1) * 20 + 10, 10), "Polygon",
                            static_cast<double>(id), id == 1 ? "{\"a\":1}" : "", id * 10, id == 2 ? 7 : -1});
        }
        db.addShapeTable("t", rows);
        db.addShapeTable("empty", {});
        db.addShapeTable("point", {{9, "POINT(5 7)", "Point"}});
        if (GetParam() == BboxMode::Columns) {
            for (const char* table : {"t", "empty", "point"}) {
                // This store can be temporary because its effect lives in the database: the stores
                // that the tests open later find the columns there.
                SqliteGeometryStore indexer(db.db(), table, true, true);
                // A fatal failure in SetUp keeps the test body from running, so the Columns runs
                // cannot silently fall back to envelopes.
                ASSERT_EQ(indexer.ensureBboxIndex().status, Status::Ok);
            }
        }
    }

    // Keeps the order of the summaries, so comparing its result checks the row order as well as
    // the selection.
    static std::vector<std::int64_t> idsOf(const std::vector<ShapeSummary>& summaries) {
        std::vector<std::int64_t> ids;
        for (const ShapeSummary& summary : summaries) ids.push_back(summary.id);
        return ids;
    }

    StoreDatabase db;
};

// Box edges are inclusive. The box at 10,10 meets row 1 in a single corner point, and the one from
// x = 10 to 20 with its top at y = 0 meets corners of rows 1 and 2. The box from 11 to 19 lies in
// the gap between them.
TEST_P(BoundQueries, BoxesMeetRowsThatOnlyTouchThem) {
    SqliteGeometryStore store(db.db(), "t", true, true);
    struct Case {
        const char* name;
        GeometryStoreBound box;
        std::vector<std::int64_t> ids;
    } cases[] = {{"corner", {10, 10, 15, 15}, {1}},
                 {"edge shared by nothing", {11, 0, 19, 10}, {}},
                 {"between 1 and 2 touching both", {10, -5, 20, 0}, {1, 2}},
                 {"everything", {-100, -100, 100, 100}, {1, 2, 3, 4}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from the sentinel shows that the result replaces the vector's content. That
        // includes the case without matches, which must end up empty.
        std::vector<std::int64_t> ids = kSentinelIds;
        EXPECT_EQ(store.rowidsInBound(c.box, ids).count, static_cast<std::int64_t>(c.ids.size()));
        EXPECT_EQ(ids, c.ids);
        std::int64_t count = -1;
        EXPECT_EQ(store.rowCountInBound(c.box, count).status, Status::Ok);
        EXPECT_EQ(count, static_cast<std::int64_t>(c.ids.size()));
        std::vector<ShapeSummary> summaries;
        EXPECT_EQ(store.summariesInBoundPage(c.box, 0, 100, summaries).status, Status::Ok);
        EXPECT_EQ(idsOf(summaries), c.ids);
        // The lower limit is exclusive and -1 is below the ids used here, so this starts at the
        // first row. The vector still holds the previous answer, which must be replaced, not
        // extended.
        EXPECT_EQ(store.boundAfterRowid(c.box, -1, 100, summaries).status, Status::Ok);
        EXPECT_EQ(idsOf(summaries), c.ids);
        ids.clear();
        EXPECT_EQ(store.rowidsInBoundPage(c.box, 0, 100, ids).status, Status::Ok);
        EXPECT_EQ(ids, c.ids);
    }
}

TEST_P(BoundQueries, DegenerateBoxesAreRefusedAndLeaveTheOutputs) {
    SqliteGeometryStore store(db.db(), "t", true, true);
    // Zero width, zero height, and x limits in reverse order. Stored shapes may be this thin, but
    // a query box may not. A bound returned by databaseBound can therefore be refused as a query,
    // for example that of a single point.
    for (const GeometryStoreBound box : {GeometryStoreBound{10, 0, 10, 10}, GeometryStoreBound{0, 5, 10, 5},
                                         GeometryStoreBound{10, 0, 0, 10}}) {
        std::vector<std::int64_t> ids = kSentinelIds;
        std::vector<ShapeSummary> summaries = {sentinelSummary()};
        std::int64_t count = -7;
        EXPECT_EQ(store.rowidsInBound(box, ids).status, Status::InvalidBound);
        // Offset 0 and limit 1 are valid, so the refusal can only come from the box.
        EXPECT_EQ(store.rowidsInBoundPage(box, 0, 1, ids).status, Status::InvalidBound);
        EXPECT_EQ(store.summariesInBoundPage(box, 0, 1, summaries).status, Status::InvalidBound);
        EXPECT_EQ(store.boundAfterRowid(box, 0, 1, summaries).status, Status::InvalidBound);
        EXPECT_EQ(store.rowCountInBound(box, count).status, Status::InvalidBound);
        EXPECT_EQ(ids, kSentinelIds);
        EXPECT_EQ(summaries.size(), 1u);
        EXPECT_EQ(summaries[0].id, 4242);
        EXPECT_EQ(count, -7);
    }
}

// The count tells how many rows went into the bound. For table "t" the four squares span x from 0
// to 60 + 10 = 70 and y from 0 to 10.
TEST_P(BoundQueries, DatabaseBoundIsTheUnionOfTheRowsOrNotFound) {
    GeometryStoreBound bound{1, 2, 3, 4};
    SqliteGeometryStore empty(db.db(), "empty", true, true);
    EXPECT_EQ(empty.databaseBound(bound).status, Status::NotFound);
    // NotFound leaves the caller's bound as it was, so the status must be read before the value is
    // used.
    EXPECT_EQ(bound, (GeometryStoreBound{1, 2, 3, 4}));
    SqliteGeometryStore point(db.db(), "point", true, true);
    const GeometryStoreResult one = point.databaseBound(bound);
    EXPECT_EQ(one.status, Status::Ok);
    EXPECT_EQ(one.count, 1);
    EXPECT_EQ(bound, (GeometryStoreBound{5, 7, 5, 7}));
    SqliteGeometryStore all(db.db(), "t", true, true);
    EXPECT_EQ(all.databaseBound(bound).count, 4);
    EXPECT_EQ(bound, (GeometryStoreBound{0, 0, 70, 10}));
}

// Running past the end is not an error: offset 4 of 4 rows gives Ok and an empty page, which is
// how a caller sees that it is done. A limit of 0 or a negative offset is InvalidPage and leaves
// the output alone.
TEST_P(BoundQueries, OffsetPagesAndKeysetPagesWalkTheRowsInIdOrder) {
    SqliteGeometryStore store(db.db(), "t", true, true);
    const GeometryStoreBound all{-100, -100, 100, 100};
    struct Page {
        std::int64_t offset;
        std::int64_t limit;
        Status status;
        std::vector<std::int64_t> ids;
    } pages[] = {{0, 2, Status::Ok, {1, 2}},          {2, 2, Status::Ok, {3, 4}},
                 {3, 2, Status::Ok, {4}},             {4, 2, Status::Ok, {}},
                 {0, 0, Status::InvalidPage, kSentinelIds}, {-1, 2, Status::InvalidPage, kSentinelIds}};
    for (const Page& p : pages) {
        SCOPED_TRACE(std::to_string(p.offset) + "/" + std::to_string(p.limit));
        std::vector<std::int64_t> ids = kSentinelIds;
        const GeometryStoreResult result = store.rowidsInBoundPage(all, p.offset, p.limit, ids);
        EXPECT_EQ(result.status, p.status);
        EXPECT_EQ(ids, p.ids);
        std::vector<ShapeSummary> summaries = {sentinelSummary()};
        EXPECT_EQ(store.summariesInBoundPage(all, p.offset, p.limit, summaries).status, p.status);
        EXPECT_EQ(idsOf(summaries), p.status == Status::Ok ? p.ids : std::vector<std::int64_t>{4242});
    }
    // Here the first number is an id, not a position. After id 2 come rows 3 and 4, and -1 is a
    // valid start although it is refused as an offset. A limit of 0 is still refused.
    struct After {
        std::int64_t after;
        std::int64_t limit;
        Status status;
        std::vector<std::int64_t> ids;
    } keyset[] = {{2, 10, Status::Ok, {3, 4}},
                  {-1, 3, Status::Ok, {1, 2, 3}},
                  {4, 10, Status::Ok, {}},
                  {0, 0, Status::InvalidPage, {4242}}};
    for (const After& k : keyset) {
        SCOPED_TRACE(std::to_string(k.after) + "/" + std::to_string(k.limit));
        std::vector<ShapeSummary> summaries = {sentinelSummary()};
        EXPECT_EQ(store.boundAfterRowid(all, k.after, k.limit, summaries).status, k.status);
        EXPECT_EQ(idsOf(summaries), k.ids);
    }
}

// The expected values are those that SetUp gives rows 1 and 2, so a column read into the wrong
// field shows up here.
TEST_P(BoundQueries, SummariesCarryTheRowAndItsOutline) {
    SqliteGeometryStore store(db.db(), "t", true, true);
    std::vector<ShapeSummary> summaries;
    ASSERT_EQ(store.summariesByRowids({1, 2}, summaries).status, Status::Ok);
    ASSERT_EQ(summaries.size(), 2u);
    const ShapeSummary& first = summaries[0];
    EXPECT_EQ(first.id, 1);
    EXPECT_EQ(first.type, ShapeType::Polygon);
    EXPECT_EQ(first.dose, 1.0);
    EXPECT_EQ(first.extra, "{\"a\":1}");
    EXPECT_EQ(first.orgID, 10);
    EXPECT_EQ(first.groupID, -1);
    EXPECT_EQ(summaries[1].groupID, 7);
    EXPECT_EQ(first.bbox, (GeometryStoreBound{0, 0, 10, 10}));
    ASSERT_EQ(first.parts.size(), 1u);
    // The primary part duplicates the first entry of the list, here the only one.
    EXPECT_EQ(first.primaryPart, first.parts[0]);
    EXPECT_TRUE(storetest::sameArea(first.primaryPart.outline, {{0, 0}, {10, 0}, {10, 10}, {0, 10}}));
}

INSTANTIATE_TEST_SUITE_P(BothBboxModes, BoundQueries, testing::Values(BboxMode::Envelope, BboxMode::Columns),
                         [](const testing::TestParamInfo<BboxMode>& info) {
                             // GoogleTest appends this to the test name, so it must be unique
                             // within the suite and hold only letters, digits or underscores.
                             return info.param == BboxMode::Columns ? "Columns" : "Envelope";
                         });

// The answer mirrors the request: 5, 3, 5 gives three summaries with the repeated row twice. One
// unknown id makes the whole call NotFound, so row 5 is not returned for 5, 99. An empty request
// is Ok and clears the output.
TEST(SqliteGeometryStore, SummariesByRowidsKeepTheRequestOrder) {
    StoreDatabase db;
    db.addSquares("t", 5);
    SqliteGeometryStore store(db.db(), "t", true, true);
    struct Case {
        std::vector<std::int64_t> request;
        Status status;
        std::int64_t count;
        std::vector<std::int64_t> ids;
    } cases[] = {{{5, 3, 5}, Status::Ok, 3, {5, 3, 5}},
                 {{5, 99}, Status::NotFound, 0, {4242}},
                 {{}, Status::Ok, 0, {}},
                 {{-1}, Status::InvalidMapping, 0, {4242}}};
    for (const Case& c : cases) {
        std::vector<ShapeSummary> summaries = {sentinelSummary()};
        const GeometryStoreResult result = store.summariesByRowids(c.request, summaries);
        // The four requests have different lengths, so the printed size identifies the failing
        // case.
        EXPECT_EQ(result.status, c.status) << c.request.size();
        EXPECT_EQ(result.count, c.count);
        std::vector<std::int64_t> ids;
        for (const ShapeSummary& summary : summaries) ids.push_back(summary.id);
        EXPECT_EQ(ids, c.ids);
    }
}

// The type text is matched without regard to case or surrounding spaces, and NULL or an unknown
// word gives Invalid. That applies only if the store was told that the table has a type column.
TEST(SqliteGeometryStore, TypesGeometryAndMissingColumnsOfSummaries) {
    StoreDatabase db;
    db.addShapeTable("t", {{1, rectangleWkt(0, 0, 1, 1), " polygonline "}, {2, rectangleWkt(0, 0, 1, 1), "Arc"}});
    db.exec("UPDATE t SET type = NULL WHERE id = 2;");
    db.exec("INSERT INTO t(id, type, geometry) VALUES(3, 'Arc', GeomFromText('POINT(0 0)', 3857));");
    // This table keeps its geometry as WKT text and already has box columns. Its second row has a
    // valid box next to text that is no geometry.
    db.exec("CREATE TABLE wkt (id INTEGER PRIMARY KEY, dose REAL, extra TEXT, orgID INTEGER, groupID INTEGER, "
            "minx DOUBLE, miny DOUBLE, maxx DOUBLE, maxy DOUBLE, geometry TEXT, type TEXT);"
            "INSERT INTO wkt VALUES(1, 2.5, NULL, 3, 4, 1, 2, 1, 2, 'POINT(1 2)', 'Point'),"
            "(2, 1, '', 0, 0, 0, 0, 1, 1, 'not a geometry', 'Polygon');");
    db.exec("CREATE TABLE no_geometry (id INTEGER PRIMARY KEY, dose REAL, extra TEXT, orgID INTEGER, groupID "
            "INTEGER, minx DOUBLE, miny DOUBLE, maxx DOUBLE, maxy DOUBLE, type TEXT);"
            "INSERT INTO no_geometry VALUES(1, 1, '', 0, 0, 0, 0, 1, 1, 'Ring');");
    db.exec("CREATE TABLE no_type (id INTEGER PRIMARY KEY, dose REAL, extra TEXT, orgID INTEGER, groupID "
            "INTEGER, minx DOUBLE, miny DOUBLE, maxx DOUBLE, maxy DOUBLE);"
            "INSERT INTO no_type VALUES(1, 1, '', 0, 0, 0, 0, 1, 1);");

    std::vector<ShapeSummary> rows;
    SqliteGeometryStore typed(db.db(), "t", true, true);
    ASSERT_EQ(typed.summariesByRowids({1, 2, 3}, rows).status, Status::Ok);
    EXPECT_EQ(rows[0].type, ShapeType::PolygonLine);
    EXPECT_EQ(rows[1].type, ShapeType::Invalid);  // NULL
    EXPECT_EQ(rows[2].type, ShapeType::Invalid);  // "Arc"
    // With the type flag off the stored text is ignored and the rows count as Polygon, including
    // the one whose type is NULL.
    SqliteGeometryStore untyped(db.db(), "t", true, false);
    ASSERT_EQ(untyped.summariesByRowids({1, 2}, rows).status, Status::Ok);
    EXPECT_EQ(rows[0].type, ShapeType::Polygon);
    EXPECT_EQ(rows[1].type, ShapeType::Polygon);

    SqliteGeometryStore wkt(db.db(), "wkt", true, true);
    ASSERT_EQ(wkt.summariesByRowids({1, 2}, rows).status, Status::Ok);
    ASSERT_EQ(rows[0].parts.size(), 1u);
    EXPECT_EQ(rows[0].primaryPart.kind, 1);
    EXPECT_EQ(rows[0].primaryPart.outline, (std::vector<ShapePoint>{{1, 2}}));
    // A NULL in the table comes out as an empty string.
    EXPECT_EQ(rows[0].extra, "");
    EXPECT_EQ(rows[0].dose, 2.5);
    EXPECT_EQ(rows[0].type, ShapeType::Point);
    // A value that does not decode is still a row, without parts.
    EXPECT_EQ(rows[1].id, 2);
    EXPECT_TRUE(rows[1].parts.empty());
    EXPECT_EQ(rows[1].primaryPart, DisplayGeometryPart{});

    SqliteGeometryStore noGeometry(db.db(), "no_geometry", true, true);
    ASSERT_EQ(noGeometry.summariesByRowids({1}, rows).status, Status::Ok);
    EXPECT_TRUE(rows[0].parts.empty());
    EXPECT_EQ(rows[0].type, ShapeType::Ring);

    SqliteGeometryStore noType(db.db(), "no_type", true, true);
    rows = {sentinelSummary()};
    // The flag promises a type column that the table lacks, so the SELECT cannot be prepared. The
    // same table works below with the flag off.
    EXPECT_EQ(noType.summariesByRowids({1}, rows).status, Status::PrepareFailed);
    EXPECT_EQ(rows[0].id, 4242);
    SqliteGeometryStore noTypeFlag(db.db(), "no_type", true, false);
    EXPECT_EQ(noTypeFlag.summariesByRowids({1}, rows).status, Status::Ok);
}

// An IN list needs one bound variable per id, and SQLite caps those per statement. With the cap at
// 999, 2000 ids need three statements of 999, 999 and 2.
TEST(SqliteGeometryStore, IdListsAreChunkedAtTheVariableLimit) {
    StoreDatabase db;
    db.addSquares("t", 2000);
    // The limit belongs to this connection and is lowered before the store is built.
    sqlite3_limit(db.db(), SQLITE_LIMIT_VARIABLE_NUMBER, 999);
    SqliteGeometryStore store(db.db(), "t", true, true);
    std::vector<std::int64_t> ids;
    // Descending ids differ from the table's natural order, so the checks on the first and last
    // summary show that the request order survives across the chunks.
    for (std::int64_t id = 2000; id >= 1; --id) ids.push_back(id);
    StatementTrace trace(db.db());
    std::vector<ShapeSummary> summaries;
    ASSERT_EQ(store.summariesByRowids(ids, summaries).count, 2000);
    EXPECT_EQ(trace.listSizes("WHERE id IN ("), (std::vector<int>{999, 999, 2}));
    EXPECT_EQ(summaries.front().id, 2000);
    EXPECT_EQ(summaries.back().id, 1);
    EXPECT_EQ(summaries.back().bbox, (GeometryStoreBound{10, 0, 15, 5}));
}

// A progress handler that returns non-zero makes the running statement fail as interrupted. The
// handler is not told which statement is running, so it walks those prepared on the connection and
// looks for a busy one that reads the table. The match is on text, so a table whose name merely
// starts with "t" would count too.
int interruptReadsOfT(void* context) {
    auto* connection = static_cast<sqlite3*>(context);
    for (sqlite3_stmt* s = sqlite3_next_stmt(connection, nullptr); s != nullptr; s = sqlite3_next_stmt(connection, s)) {
        if (sqlite3_stmt_busy(s) && std::string(sqlite3_sql(s)).find(" FROM t") != std::string::npos) return 1;
    }
    return 0;
}

// Failures are provoked at two stages: while a statement is compiled, which gives PrepareFailed,
// and while it runs, which gives StepFailed. In both cases the output must keep its old content,
// with no partial rows.
TEST(SqliteGeometryStore, FailuresInsideSqliteLeaveTheOutputsUntouched) {
    StoreDatabase db;
    db.addSquares("t", 50);
    SqliteGeometryStore store(db.db(), "t", true, true);
    const GeometryStoreBound all{-1000, -1000, 10000, 10000};

    // A missing table fails to prepare.
    SqliteGeometryStore missing(db.db(), "nope", true, true);
    GeometryStoreBound bound{1, 1, 2, 2};
    EXPECT_EQ(missing.databaseBound(bound).status, Status::PrepareFailed);
    EXPECT_EQ(bound, (GeometryStoreBound{1, 1, 2, 2}));

    // An authorizer that refuses to read the table.
    {
        // SQLite consults the authorizer while it compiles a statement, so a refused read is a
        // prepare failure and no row is ever stepped.
        StatementDenial denial(db.db(), [](int action, const std::string& table, const std::string&) {
            return action == SQLITE_READ && table == "t";
        });
        std::vector<ShapeSummary> summaries = {sentinelSummary()};
        EXPECT_EQ(store.summariesByRowids({1, 2}, summaries).status, Status::PrepareFailed);
        EXPECT_EQ(store.boundAfterRowid(all, -1, 10, summaries).status, Status::PrepareFailed);
        EXPECT_EQ(summaries[0].id, 4242);
        std::int64_t count = -3;
        EXPECT_EQ(store.rowCountInBound(all, count).status, Status::PrepareFailed);
        EXPECT_EQ(count, -3);
    }

    // A progress handler that interrupts the reads of the table once they
    // run (the column probes before them are left alone).
    sqlite3_progress_handler(db.db(), 1, &interruptReadsOfT, db.db());
    std::vector<ShapeSummary> summaries = {sentinelSummary()};
    std::vector<std::int64_t> ids = kSentinelIds;
    std::int64_t count = -3;
    EXPECT_EQ(store.boundAfterRowid(all, -1, 100, summaries).status, Status::StepFailed);
    EXPECT_EQ(store.summariesInBoundPage(all, 0, 100, summaries).status, Status::StepFailed);
    EXPECT_EQ(store.summariesByRowids({1, 2, 3}, summaries).status, Status::StepFailed);
    EXPECT_EQ(store.rowidsInBound(all, ids).status, Status::StepFailed);
    EXPECT_EQ(store.rowCountInBound(all, count).status, Status::StepFailed);
    EXPECT_EQ(store.databaseBound(bound).status, Status::StepFailed);
    // An interval below 1 removes the handler.
    sqlite3_progress_handler(db.db(), 0, nullptr, nullptr);
    EXPECT_EQ(summaries[0].id, 4242);
    EXPECT_EQ(ids, kSentinelIds);
    EXPECT_EQ(count, -3);
    EXPECT_EQ(bound, (GeometryStoreBound{1, 1, 2, 2}));
}

// No box columns are prepared here, so the reads must cope without them and must not add them on
// the way.
TEST(SqliteGeometryStore, ReadsWriteNothing) {
    StoreDatabase db;
    db.addSquares("t", 20);
    // Taken after the rows are inserted, since the counter runs from the opening of the
    // connection.
    const std::int64_t changes = sqlite3_total_changes64(db.db());
    SqliteGeometryStore store(db.db(), "t", true, true);
    const GeometryStoreBound all{-1000, -1000, 10000, 10000};
    std::vector<ShapeSummary> summaries;
    std::vector<std::int64_t> ids;
    std::int64_t count = 0;
    GeometryStoreBound bound;
    const ShapeRowBinding mapping = storetest::rowBinding(3);
    GeometryStoreProperties properties;
    std::vector<GeometryStoreProperties> propertyList;
    StatementTrace trace(db.db());
    EXPECT_TRUE(store.summariesByRowids({1, 2}, summaries).ok());
    EXPECT_TRUE(store.summariesInBoundPage(all, 1, 5, summaries).ok());
    EXPECT_TRUE(store.boundAfterRowid(all, 3, 5, summaries).ok());
    EXPECT_TRUE(store.rowidsInBoundPage(all, 1, 5, ids).ok());
    EXPECT_TRUE(store.rowCountInBound(all, count).ok());
    EXPECT_TRUE(store.databaseBound(bound).ok());
    EXPECT_TRUE(store.propertiesByMapping(mapping, properties).ok());
    EXPECT_TRUE(store.propertiesByMappings({mapping}, propertyList).ok());
    EXPECT_EQ(sqlite3_total_changes64(db.db()), changes);
    for (const std::string& statement : trace.statements()) {
        // The change counter covers inserted, updated and deleted rows. A BEGIN, for example,
        // would not move it, so the text of each statement is checked as well. Searching backwards
        // from position 0 tests for a prefix.
        EXPECT_TRUE(statement.rfind("SELECT", 0) == 0 || statement.rfind("PRAGMA", 0) == 0) << statement;
    }
}

}  // namespace
