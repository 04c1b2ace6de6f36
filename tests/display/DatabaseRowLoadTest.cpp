// Paged loading of whole shape tables: page sizes and the row-count proof,
// degenerate bounds, the GDS source replacement and its failures, the index
// path, refused rows and every cancellation point.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "GeometryStoreFixtures.h"
#include "display/DatabaseRowLoad.h"
#include "display/SqliteGeometryStore.h"
#include "sidecar/SidecarFixture.h"

using Status = GeometryStoreStatus;
using storetest::ShapeRow;
using storetest::StatementTrace;
using storetest::StoreDatabase;

namespace {

// Part of the page query's text. Counting the traced statements that contain it gives the number
// of pages asked for, apart from the count query and the index creation.
const char* const kPageStatement = "AND id > ? ORDER BY id";

struct Collected {
    std::vector<RenderShapeRecord> records;
    std::vector<GeometryStoreDocumentLoadProgress> progress;
};

// Both callbacks hold a reference to out, so it must outlive the request. The consumer returns
// true to accept each record; tests that need a refusal or a cancel set their own callbacks.
DatabaseRowLoadRequest collecting(Collected& out) {
    DatabaseRowLoadRequest request;
    request.consumer = [&out](const RenderShapeRecord& record) {
        out.records.push_back(record);
        return true;
    };
    request.progress = [&out](const GeometryStoreDocumentLoadProgress& p) { out.progress.push_back(p); };
    return request;
}

// Each call starts with a new store and an empty index, so nothing carries over between loads
// except what is in the database.
DatabaseRowLoadResult load(sqlite3* db, const std::string& table, std::int64_t pageSize,
                           const DatabaseRowLoadRequest& request) {
    SqliteGeometryStore store(db, table, true, true);
    RenderShapeIndex index;
    return loadDatabaseRows(store, index, pageSize, request);
}

// 10,000 rows in pages of 4096 come as 4096, 4096 and 1808.
TEST(DatabaseRowLoad, TenThousandRowsArriveInThreePagesWithProgress) {
    StoreDatabase database;
    database.addSquares("t", 10'000);
    Collected out;
    StatementTrace trace(database.db());
    const DatabaseRowLoadResult result = load(database.db(), "t", 4096, collecting(out));

    EXPECT_TRUE(isLoadComplete(result));
    EXPECT_EQ(result.rowsAccepted, 10'000);
    EXPECT_EQ(result.rowsRead, 1808) << "the last page's rows";
    EXPECT_EQ(result.lastRowId, 10'000);
    EXPECT_EQ(result.expectedRows, 10'000);
    // The third page brings the total to the expected 10,000, so the load can stop without asking
    // for another page.
    EXPECT_EQ(trace.containing(kPageStatement).size(), 3u) << "no empty fourth page";
    ASSERT_EQ(out.progress.size(), 3u);
    // The columns are rows in the page, rows so far and last id. The last two agree because the
    // ids run from 1 without gaps.
    const std::int64_t pages[][3] = {{4096, 4096, 4096}, {4096, 8192, 8192}, {1808, 10'000, 10'000}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(out.progress[i].pageRows, pages[i][0]) << i;
        EXPECT_EQ(out.progress[i].loadedRows, pages[i][1]) << i;
        EXPECT_EQ(out.progress[i].lastRowId, pages[i][2]) << i;
        EXPECT_EQ(out.progress[i].expectedRows, 10'000) << i;
    }
    ASSERT_EQ(out.records.size(), 10'000u);
    // ASSERT_ stops at the first wrong id instead of reporting up to 10,000 of them.
    for (std::size_t i = 0; i < out.records.size(); ++i) ASSERT_EQ(out.records[i].id, static_cast<std::int64_t>(i + 1));
}

// Bounds of zero width are widened by one unit, at the int64 limit
// downwards; an inverted bound is refused. The bbox columns are declared
// INTEGER so that the limits survive exactly.
TEST(DatabaseRowLoad, DegenerateBoundsAreWidenedAndInvertedOnesRefused) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    // Widening turns 5..5 into 5..6. At kMax adding one would overflow, so the lower end moves
    // instead, to kMax - 1.
    struct Case {
        const char* name;
        std::int64_t minX, maxX, minY, maxY;
        Status status;
    } const cases[] = {
        {"one x", 5, 5, 0, 10, Status::Ok},
        {"one x and one y", 5, 5, 7, 7, Status::Ok},
        {"x at the largest value", kMax, kMax, 0, 10, Status::Ok},
        {"x at the smallest value", kMin, kMin, 0, 10, Status::Ok},
        {"inverted x", 10, 5, 0, 10, Status::InvalidBound},
        {"inverted y", 0, 10, 10, 5, Status::InvalidBound},
    };
    for (const Case& c : cases) {
        StoreDatabase database;
        database.exec(
            "CREATE TABLE t(id INTEGER PRIMARY KEY, type TEXT, dose REAL, extra TEXT, orgID INTEGER, groupID INTEGER, "
            "geometry TEXT, minx INTEGER, miny INTEGER, maxx INTEGER, maxy INTEGER);");
        // The three rows share the same bounds, so the table's bound is exactly that of the case.
        // The geometry stays a unit square throughout: only the bbox columns decide the result.
        for (int id = 1; id <= 3; ++id) {
            database.exec("INSERT INTO t VALUES(" + std::to_string(id) + ", 'Polygon', 1, '', -1, -1, '" +
                          storetest::rectangleWkt(0, 0, 1, 1) + "', " + std::to_string(c.minX) + ", " +
                          std::to_string(c.minY) + ", " + std::to_string(c.maxX) + ", " + std::to_string(c.maxY) +
                          ");");
        }
        Collected out;
        // A page size of 2 makes three rows take two pages, so the widened bound has to hold for
        // the second page as well.
        const DatabaseRowLoadResult result = load(database.db(), "t", 2, collecting(out));
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_EQ(out.records.size(), c.status == Status::Ok ? 3u : 0u) << c.name;
    }
}

// The consumer writes through a second connection while the load reads
// through a read-only one.
TEST(DatabaseRowLoad, ATableThatChangesBetweenPagesFails) {
    // The count of 10 is taken before the first record arrives. Growing adds ids 101 to 103 behind
    // the last row and makes 13; shrinking removes ids 7 and 8, which lie beyond the first page of
    // four, and leaves 8. Neither matches the count, so the load must not end as complete.
    for (const bool grow : {true, false}) {
        StoreDatabase database;
        database.addSquares("t", 10);
        const auto reader = database.openReadOnly();
        DatabaseRowLoadRequest request;
        int seen = 0;
        request.consumer = [&](const RenderShapeRecord&) {
            // Writes on the first record only; repeating the insert would fail on the ids that are
            // already there.
            if (++seen == 1) {
                database.exec(grow ? "INSERT INTO t(id, type, dose, extra, orgID, groupID, geometry) SELECT id + 100, "
                                     "type, dose, extra, orgID, groupID, geometry FROM t WHERE id <= 3;"
                                   : "DELETE FROM t WHERE id IN (7, 8);");
            }
            return true;
        };
        const DatabaseRowLoadResult result = load(reader->get(), "t", 4, request);
        EXPECT_EQ(result.status, Status::StepFailed) << (grow ? "grown" : "shrunk");
        // The result still reports the count taken at the start, not the table's new size.
        EXPECT_EQ(result.expectedRows, 10);
    }
}

TEST(DatabaseRowLoad, RowsWithoutSourcesCarryTheRequestAndInvalidTypesBecomePolygons) {
    StoreDatabase database;
    // The ids 3 and 8 leave gaps, so an id cannot be mistaken for a position in the page.
    database.addShapeTable("t", {ShapeRow(3, storetest::rectangleWkt(0, 0, 10, 20), "Bogus", 2.5, "{\"a\":1}", 7, 9),
                                 ShapeRow(8, storetest::rectangleWkt(5, 5, 6, 6), "Circle")});
    Collected out;
    DatabaseRowLoadRequest request = collecting(out);
    // Layer and layer number differ on purpose: 9 must appear as the record's layer and 42 as the
    // source layer in its binding.
    request.layer = 9;
    request.layerNumber = 42;
    request.datatype = 3;
    request.cellName = "CELL";
    ASSERT_TRUE(isLoadComplete(load(database.db(), "t", 10, request)));
    ASSERT_EQ(out.records.size(), 2u);

    const RenderShapeRecord& first = out.records[0];
    EXPECT_EQ(first.type, 2) << "Invalid reads as the default Polygon";
    EXPECT_EQ(out.records[1].type, 3);
    EXPECT_EQ(first.layer, 9);
    EXPECT_EQ(first.id, 3);
    EXPECT_EQ(first.cellName, "CELL");
    EXPECT_EQ(first.layerNumber, 42);
    EXPECT_EQ(first.datatype, 3);
    // This row's bounds must match its rectangle, 0,0 to 10,20.
    EXPECT_EQ((std::vector<std::int64_t>{first.minX, first.minY, first.maxX, first.maxY}),
              (std::vector<std::int64_t>{0, 0, 10, 20}));
    EXPECT_EQ(first.dose, 2.5);
    EXPECT_EQ(first.extra, "{\"a\":1}");
    EXPECT_EQ(first.orgID, 7);
    EXPECT_EQ(first.groupID, 9);
    EXPECT_EQ(first.pointCount, 0) << "statistics are left to the consumer";
    EXPECT_TRUE(storetest::sameArea(first.primaryPart.outline, {{0, 0}, {10, 0}, {10, 20}, {0, 20}}));
    // Without a source table the request's cell name serves as both source cell and top cell. The
    // whole binding is compared, so fields not set here must have kept their defaults.
    ShapeRowBinding binding;
    binding.layer = 9;
    binding.shapeId = 3;
    binding.rowId = 3;
    binding.sourceLayer = 42;
    binding.sourceDataType = 3;
    binding.sourceCellName = "CELL";
    binding.topCellName = "CELL";
    EXPECT_EQ(first.binding, binding);
}

TEST(DatabaseRowLoad, GdsSourcesReplaceCellLayerAndDatatype) {
    tvtest::TempDir dir;
    const auto path = dir / "chip.db";
    tvtest::GraphLayout layout = tvtest::hierarchyLayout();
    // Must be changed before the database is written, since the expected rows are expanded from
    // the same layout. The request sets no datatype, so a 4 in a record can only come from the
    // sources.
    layout.cells[1].polygons[0].datatype = 4;
    tvtest::writeGraphDatabase(path, layout);
    tvtest::SqliteTestConnection db(path);
    Collected out;
    DatabaseRowLoadRequest request = collecting(out);
    request.layer = 1;
    request.layerNumber = 1;
    request.cellName = "TOP";
    ASSERT_TRUE(isLoadComplete(load(db.get(), "chip_Layer_1", 2, request)));

    std::vector<tvtest::GraphOccurrence> expected;
    for (const auto& o : tvtest::expandOccurrences(layout)) {
        // The layout may fill several tables; only occurrences of the loaded one count, and they
        // are compared with the records position by position.
        if (o.tableName == "chip_Layer_1") expected.push_back(o);
    }
    ASSERT_EQ(out.records.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const RenderShapeRecord& r = out.records[i];
        const tvtest::GraphOccurrence& o = expected[i];
        EXPECT_EQ(r.id, o.rowId);
        EXPECT_EQ(r.cellName, o.sourceCellName) << i;
        EXPECT_EQ(r.binding.sourceCellName, o.sourceCellName) << i;
        EXPECT_EQ(r.datatype, o.datatype) << i;
        EXPECT_EQ(r.binding.sourceDataType, o.datatype) << i;
        EXPECT_EQ(r.layerNumber, 1) << i;
        EXPECT_EQ(r.binding.instancePath, o.instancePath) << i;
        // The top cell still comes from the request, while the source cell is the row's own.
        EXPECT_EQ(r.binding.topCellName, "TOP") << i;
        EXPECT_EQ(r.binding.tableName, "chip_Layer_1") << i;
    }
}

// Only a missing GDSShapeSources table means "no sources": a source read
// that fails ends the page, so no row of a GDS table loads with the
// request's identity instead of its own.
TEST(DatabaseRowLoad, AFailingSourceReadEndsTheLoad) {
    // The first two faults strike while the source query is being prepared, the third while it is
    // running, which is why the expected statuses differ.
    enum class Fault { RenamedColumn, Refused, Interrupted };
    for (const Fault fault : {Fault::RenamedColumn, Fault::Refused, Fault::Interrupted}) {
        tvtest::TempDir dir;
        const auto path = dir / "chip.db";
        tvtest::writeGraphDatabase(path, tvtest::flatLayout(6));
        tvtest::SqliteTestConnection db(path);
        // The table still exists but lacks a column the query names, so this must not pass for a
        // table without sources.
        if (fault == Fault::RenamedColumn) db.exec("ALTER TABLE GDSShapeSources RENAME COLUMN sourceLayer TO layerNo;");
        // Held by a pointer because only one of the faults needs it, and kept outside the if so
        // that the denial lasts through the load.
        std::unique_ptr<storetest::StatementDenial> denial;
        std::atomic<bool> sourceReadStarted{false};
        if (fault == Fault::Refused) {
            denial = std::make_unique<storetest::StatementDenial>(
                db.get(), [](int action, const std::string& first, const std::string&) {
                    // SQLite asks the authorizer about column reads while it prepares a statement,
                    // with the table name as the first argument.
                    return action == SQLITE_READ && first == "GDSShapeSources";
                });
        }
        if (fault == Fault::Interrupted) {
            // The trace callback raises the flag as the source query starts, and the progress
            // handler, called after every virtual machine instruction, then returns non-zero and
            // interrupts it. The statements before it run undisturbed because the flag is still
            // false.
            sqlite3_trace_v2(
                db.get(), SQLITE_TRACE_STMT,
                [](unsigned, void* flag, void*, void* sql) {
                    if (std::string(static_cast<const char*>(sql)).find("FROM GDSShapeSources") != std::string::npos) {
                        static_cast<std::atomic<bool>*>(flag)->store(true);
                    }
                    return 0;
                },
                &sourceReadStarted);
            sqlite3_progress_handler(
                db.get(), 1, [](void* flag) { return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0; },
                &sourceReadStarted);
        }
        Collected out;
        DatabaseRowLoadRequest request = collecting(out);
        request.cellName = "TOP";
        const DatabaseRowLoadResult result = load(db.get(), "chip_Layer_1", 100, request);
        // Both hooks point at sourceReadStarted, which is destroyed before db because it is
        // declared later, so they are taken off first.
        sqlite3_progress_handler(db.get(), 0, nullptr, nullptr);
        sqlite3_trace_v2(db.get(), 0, nullptr, nullptr);
        const Status expected = fault == Fault::Interrupted ? Status::StepFailed : Status::PrepareFailed;
        EXPECT_EQ(result.status, expected) << static_cast<int>(fault);
        // The consumer must see nothing at all, not even rows whose shapes could be read before
        // their sources failed.
        EXPECT_TRUE(out.records.empty()) << static_cast<int>(fault);
        EXPECT_EQ(result.rowsAccepted, 0) << static_cast<int>(fault);
        if (fault == Fault::Interrupted) {
            // Shows that the load failed at the source query and not at an earlier statement.
            EXPECT_TRUE(sourceReadStarted.load());
        }
    }
}

// With no consumer set, the records go into the index, which is keyed by layer and id.
TEST(DatabaseRowLoad, TheSameTableTwiceIntoOneIndexAddsEveryRowOnce) {
    StoreDatabase database;
    database.addSquares("t", 50);
    SqliteGeometryStore store(database.db(), "t", true, true);
    RenderShapeIndex index;
    DatabaseRowLoadRequest request;
    request.layer = 4;
    const DatabaseRowLoadResult first = loadDatabaseRows(store, index, 16, request);
    const DatabaseRowLoadResult second = loadDatabaseRows(store, index, 16, request);
    EXPECT_TRUE(isLoadComplete(first));
    // The second load is complete although it accepts nothing: completeness depends on the rows
    // read, not on those that were new to the index.
    EXPECT_TRUE(isLoadComplete(second));
    EXPECT_EQ(first.rowsAccepted, 50);
    EXPECT_EQ(second.rowsAccepted, 0);
    const std::vector<RenderLayerInfo> layers = index.layersInOrder();
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_EQ(layers[0].layer, 4);
    EXPECT_EQ(layers[0].count, 50);
    RenderShapeRecord found;
    // The key is layer 4 and id 50, the last row of the table.
    EXPECT_TRUE(index.find({4, 50}, found));
    EXPECT_EQ(found.binding.rowId, 50);
}

// Pages of eight hold ids 1 to 8 and 9 to 16, so id 13 is refused in the second page.
TEST(DatabaseRowLoad, ARefusedRowEndsTheLoadWithTheEarlierPagesCounted) {
    StoreDatabase database;
    database.addSquares("t", 20);
    int calls = 0;
    DatabaseRowLoadRequest request;
    request.consumer = [&calls](const RenderShapeRecord& record) {
        ++calls;
        return record.id != 13;  // the 5th row of the second page
    };
    const DatabaseRowLoadResult result = load(database.db(), "t", 8, request);
    EXPECT_EQ(result.status, Status::InvalidPage);
    EXPECT_FALSE(result.cancelled);
    EXPECT_EQ(result.rowsRead, 8);
    // Rows are counted page by page: ids 9 to 12 had already reached the consumer but do not
    // count, because their page did not finish.
    EXPECT_EQ(result.rowsAccepted, 8);
    EXPECT_EQ(result.lastRowId, 8) << "the refused page's starting point";
    // Eight calls for the first page and five for the second; nothing is handed over after the
    // refusal.
    EXPECT_EQ(calls, 13);
}

// Six rows in pages of four: the polls are 1 before the bound, 2 before and
// 3 after ensureBboxIndex, 4 at page one, 5-8 before its records, 9 after
// it, 10 at page two, 11-12 before its records and 13 after it.
TEST(DatabaseRowLoad, CancellationAtEveryPoll) {
    // poll is the number of the one call that answers true; the other columns say how far the load
    // had got by then. consumed and accepted differ inside a page: at poll 7 two records were
    // handed over but none is accepted, and at poll 12 five were handed over and only the first
    // page's four are accepted.
    struct Expect {
        int poll;
        const char* point;
        int boundQueries;
        int indexRuns;
        int pages;
        int consumed;
        std::int64_t accepted;
    } const cases[] = {
        {1, "before the bound", 0, 0, 0, 0, 0},     {2, "before the index", 1, 0, 0, 0, 0},
        {3, "after the index", 1, 1, 0, 0, 0},      {4, "at the first page", 1, 1, 0, 0, 0},
        {5, "before the first record", 1, 1, 1, 0, 0}, {7, "before the third record", 1, 1, 1, 2, 0},
        {9, "after the first page", 1, 1, 1, 4, 4}, {10, "at the second page", 1, 1, 1, 4, 4},
        {12, "before the last record", 1, 1, 2, 5, 4}, {13, "after the last page", 1, 1, 2, 6, 6},
    };
    for (const Expect& c : cases) {
        StoreDatabase database;
        database.addSquares("t", 6);
        int polls = 0;
        int consumed = 0;
        DatabaseRowLoadRequest request;
        // True for a single call only, so the load has to act on that one answer and cannot count
        // on being told again.
        request.shouldCancel = [&] { return ++polls == c.poll; };
        request.consumer = [&](const RenderShapeRecord&) {
            ++consumed;
            return true;
        };
        StatementTrace trace(database.db());
        const DatabaseRowLoadResult result = load(database.db(), "t", 4, request);
        EXPECT_TRUE(result.cancelled) << c.point;
        // A cancel is not an error: the status stays Ok, so a caller must look at cancelled to
        // tell it from a finished load.
        EXPECT_EQ(result.status, Status::Ok) << c.point;
        // The traced statements show that no query is started after the cancel: a count query, an
        // index creation or a page that was not reached must not appear.
        EXPECT_EQ(static_cast<int>(trace.containing("COUNT(*)").size()), c.boundQueries) << c.point;
        EXPECT_EQ(static_cast<int>(trace.containing("CREATE INDEX").size()), c.indexRuns) << c.point;
        EXPECT_EQ(static_cast<int>(trace.containing(kPageStatement).size()), c.pages) << c.point;
        EXPECT_EQ(consumed, c.consumed) << c.point;
        EXPECT_EQ(result.rowsAccepted, c.accepted) << c.point;
    }
    StoreDatabase database;
    database.addSquares("t", 6);
    int polls = 0;
    DatabaseRowLoadRequest request;
    // Never true within the 13 expected polls. The exact count below proves that the numbering
    // used in the cases covers the whole load.
    request.shouldCancel = [&] { return ++polls > 13; };
    request.consumer = [](const RenderShapeRecord&) { return true; };
    EXPECT_TRUE(isLoadComplete(load(database.db(), "t", 4, request)));
    EXPECT_EQ(polls, 13);
}

// The walk of the whole table for its bound takes seconds at a million rows:
// a cancel asked for meanwhile ends it, and the load ends cancelled.
TEST(DatabaseRowLoad, ACancelEndsTheWalkForTheBound) {
    StoreDatabase database;
    database.addSquares("t", 2000);
    // Looks through the connection's prepared statements for a count query that has been stepped
    // but has not yet finished or been reset.
    const auto boundRunning = [&] {
        for (sqlite3_stmt* s = sqlite3_next_stmt(database.db(), nullptr); s != nullptr;
             s = sqlite3_next_stmt(database.db(), s)) {
            if (sqlite3_stmt_busy(s) && std::string(sqlite3_sql(s)).find("COUNT(*)") != std::string::npos) return true;
        }
        return false;
    };
    int askedDuringTheWalk = 0;
    int consumed = 0;
    DatabaseRowLoadRequest request;
    // Like a cancel button: once pressed it stays pressed.
    request.shouldCancel = [&] {
        // Polls before the walk answer false, because the count query is not yet running. The
        // cancel can therefore begin only with a poll made from inside the walk.
        if (askedDuringTheWalk == 0 && boundRunning()) ++askedDuringTheWalk;
        return askedDuringTheWalk > 0;
    };
    // Always accepts; the comparison merely turns the counter into the required true.
    request.consumer = [&](const RenderShapeRecord&) { return ++consumed > 0; };
    StatementTrace trace(database.db());
    const DatabaseRowLoadResult result = load(database.db(), "t", 500, request);
    // The counter stops at 1, so this shows that the load did poll during the walk; without such a
    // poll it would be 0.
    EXPECT_EQ(askedDuringTheWalk, 1);
    EXPECT_TRUE(result.cancelled);
    EXPECT_EQ(result.status, Status::Ok);
    // The index is made after the bound is known, so an ended walk must not lead to it.
    EXPECT_TRUE(trace.containing("CREATE INDEX").empty());
    EXPECT_EQ(consumed, 0);
    // The connection is left without the check: a later walk is not ended.
    DatabaseRowLoadRequest plain;
    // This request has no shouldCancel. consumed is still 0 from the first load, so 2000 means
    // that each row arrived once.
    plain.consumer = [&](const RenderShapeRecord&) { return ++consumed > 0; };
    EXPECT_TRUE(isLoadComplete(load(database.db(), "t", 500, plain)));
    EXPECT_EQ(consumed, 2000);
}

TEST(DatabaseRowLoad, RefusedArgumentsAndAnEmptyTable) {
    StoreDatabase database;
    database.addSquares("t", 3);
    database.addShapeTable("empty", {});
    Collected out;
    // The table has rows, so the page size of 0 alone causes the refusal.
    EXPECT_EQ(load(database.db(), "t", 0, collecting(out)).status, Status::InvalidPage);
    // An empty table has no bound to load within and is reported as NotFound, not as a complete
    // load of zero rows.
    EXPECT_EQ(load(database.db(), "empty", 10, collecting(out)).status, Status::NotFound);
    SqliteGeometryStore store(database.db(), "t", true, true);
    RenderShapeIndex index;
    // A bound without extent on one axis is refused here; the widening belongs to
    // loadDatabaseRows, which the direct page call bypasses.
    EXPECT_EQ(loadRowsPage(store, index, {0, 0, 10, 0}, 0, 5, {}).status, Status::InvalidBound);
    EXPECT_EQ(loadRowsPage(store, index, {0, 0, 10, 10}, 0, 0, {}).status, Status::InvalidPage);
    // Without a row count the first short page ends the load.
    const DatabaseRowLoadResult open = loadRowsAfterRowid(store, index, {0, 0, 100, 100}, 2, -1, collecting(out));
    EXPECT_TRUE(isLoadComplete(open));
    // Pages of two bring two rows and then one; the single row is fewer than asked for and so
    // marks the end.
    EXPECT_EQ(open.rowsAccepted, 3);
    // The -1 passed in for an unknown count comes back unchanged.
    EXPECT_EQ(open.expectedRows, -1);
}

}  // namespace
