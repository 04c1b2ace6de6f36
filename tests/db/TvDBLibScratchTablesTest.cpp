// The scratch-table passes of a cut and the step-8 driver on a store's real
// SpatiaLite connection.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "CuttingFixture.h"
#include "StepFaults.h"
#include "db/FragmentInsertBatch.h"
#include "db/TarveloErr.h"
#include "db/TvDBUtils.h"

namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// Gives n points, ten apart on the line y = 5. A point is not split, so each row becomes one piece
// and piece counts can be compared with row counts directly.
Rows points(int n) {
    Rows rows;
    for (int i = 0; i < n; ++i) rows.emplace_back("Point", "POINT(" + std::to_string(i * 10) + " 5)");
    return rows;
}

// Counts the page queries of step 8 on a connection while it lives.
class PageQueryCounter {
public:
    // SQLite calls the callback when a statement starts to run and hands back the address of
    // count. The object must therefore stay where it is and end before its connection closes; the
    // destructor takes the callback off. A connection holds one trace callback, so a second
    // counter on it would silence the first.
    explicit PageQueryCounter(sqlite3* db) : db_(db) {
        sqlite3_trace_v2(
            db, SQLITE_TRACE_STMT,
            [](unsigned, void* counter, void*, void* text) {
                const std::string sql = static_cast<const char*>(text);
                // With position 0, rfind can match at the start only, which makes this a prefix
                // test. A query that returns no rows counts too.
                if (sql.rfind("SELECT id,geometry,orgID FROM mainfieldshapes_cut", 0) == 0) {
                    ++*static_cast<int*>(counter);
                }
                return 0;
            },
            &count);
    }
    ~PageQueryCounter() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
    int count = 0;

private:
    sqlite3* db_;
};

TEST(ScratchTables, StepsThreeToEightPageTheMainFieldTable) {
    struct Case {
        int rows;
        int pageQueries;
    };
    // A page holds 100 rows, and a page that is not full ends the loop. So 100 rows need a second
    // query that finds nothing, 101 rows are read as 100 and 1, 250 as 100, 100 and 50, and an
    // empty table still costs one query.
    for (const Case& c : {Case{0, 1}, Case{100, 2}, Case{101, 2}, Case{250, 3}}) {
        SCOPED_TRACE(c.rows);
        CuttingStore cut;
        cut.writeOrg(points(c.rows));
        cut.buildMainFieldTable();
        EXPECT_EQ(count(cut.store.connection, "independent_cut"), c.rows);
        EXPECT_EQ(count(cut.store.connection, "mainfieldshapes_cut"), c.rows);
        PageQueryCounter pages(cut.store.connection);
        EXPECT_EQ(cut.store.CreateTableSubFieldShapes(cut.t), TvErrSuccess);
        EXPECT_EQ(pages.count, c.pageQueries);
        EXPECT_EQ(count(cut.store.connection, "subfieldshapes_cut"), c.rows);
        // The slot was empty before the step, so the step has to leave it empty and not keep its
        // own insert there.
        EXPECT_EQ(cut.store.subFieldInsertStatement, nullptr);
        if (c.rows > 0) {
            // Row k lies at x = (k - 1) * 10, so for 250 rows the last piece reads '250 POINT(2490
            // 5)'.
            EXPECT_EQ(one(cut.store.connection, "SELECT orgID || ' ' || ST_AsText(geometry) FROM subfieldshapes_cut "
                                                "ORDER BY id DESC LIMIT 1;"),
                      std::to_string(c.rows) + " POINT(" + std::to_string((c.rows - 1) * 10) + " 5)")
                << "orgID is the org_ row's id";
        }
    }
}

// The mark decides, not the kind: ring 3 is marked and stays out, while circle 4, whose mark is
// still NULL, goes in. Rows that pass keep their id, so the ids of the main field table can have
// gaps, here 2 and 4.
TEST(ScratchTables, MarkedCirclesStayOutOfTheMainFieldTable) {
    CuttingStore cut;
    cut.writeOrg({{"Circle", "POLYGON((0 0, 10 0, 10 10, 0 10, 0 0))"},
                  {"Polygon", "POLYGON((0 0, 10 0, 10 10, 0 10, 0 0))"},
                  {"Ring", "POLYGON((0 0, 10 0, 10 10, 0 10, 0 0))"},
                  {"Circle", "POLYGON((0 0, 10 0, 10 10, 0 10, 0 0))"}});
    ASSERT_EQ(cut.store.CreateTableIndependent(cut.t), 0);
    ASSERT_EQ(cut.store.addSmallCircleColumn(cut.t), 0);
    EXPECT_EQ(one(cut.store.connection, "SELECT count(*) FROM independent_cut WHERE issmallcircle IS NULL;"), "4");
    exec(cut.store.connection, "UPDATE independent_cut SET issmallcircle = 1 WHERE id IN (1, 3);");
    ASSERT_EQ(cut.store.CreateTableMainFieldShapes(cut.t), 0);
    EXPECT_EQ(one(cut.store.connection, "SELECT group_concat(id || '=' || orgID, ' ') FROM mainfieldshapes_cut;"),
              "2=2 4=4");
    EXPECT_EQ(one(cut.store.connection, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND "
                                        "name = 'mainfieldshapes_cut_id';"),
              "1");
}

TEST(ScratchTables, ATableThatExistsFailsItsPassWithItsCode) {
    struct Case {
        const char* name;
        const char* existing;  // made before the pass
        int (TvDBLib::*pass)(const std::string&);
        int code;
    };
    // A pass gives the same code whichever of its statements fails: 18 stands for a table name in
    // use and for a missing org_cut alike. The index is part of the main field pass, so an index
    // name used on another table gives 24 although the table name is free. Step 8 hands on the 26
    // of the table it makes first.
    const Case cases[] = {
        {"independent", "CREATE TABLE independent_cut (x);", &TvDBLib::CreateTableIndependent, 18},
        {"independent without org_", "DROP TABLE org_cut;", &TvDBLib::CreateTableIndependent, 18},
        {"issmallcircle twice", "CREATE TABLE independent_cut (id INTEGER, issmallcircle integer);",
         &TvDBLib::addSmallCircleColumn, 21},
        {"main field", "CREATE TABLE independent_cut (id INTEGER, issmallcircle integer); "
                       "CREATE TABLE mainfieldshapes_cut (x);",
         &TvDBLib::CreateTableMainFieldShapes, 24},
        {"main field index", "CREATE TABLE independent_cut (id INTEGER, issmallcircle integer); "
                             "CREATE TABLE other (x); CREATE INDEX mainfieldshapes_cut_id ON other (x);",
         &TvDBLib::CreateTableMainFieldShapes, 24},
        {"sub field table", "CREATE TABLE subfieldshapes_cut (x);", &TvDBLib::createSubFieldShapesTable, 26},
        {"step 8", "CREATE TABLE subfieldshapes_cut (x);", &TvDBLib::CreateTableSubFieldShapes, 26},
        {"reverse field", "CREATE TABLE reversefieldshapes_cut (x);", &TvDBLib::CreateTableReverseField, 27},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new store, since the tables made by existing would get in the way of
        // the next case.
        CuttingStore cut;
        cut.writeOrg(points(3));
        exec(cut.store.connection, c.existing);
        EXPECT_EQ((cut.store.*c.pass)(cut.t), c.code);
    }

    CuttingStore cut;
    cut.writeOrg(points(3));
    exec(cut.store.connection, "CREATE TABLE independent_cut (id INTEGER, other TEXT NOT NULL);");
    EXPECT_EQ(cut.store.CreateTableIndependent(cut.t), 18);
    EXPECT_EQ(count(cut.store.connection, "independent_cut"), 0) << "nothing inserted";

    // The final table: made as a standard shape table, an existing one left
    // as it is.
    ASSERT_EQ(cut.store.CreateFinalTable(cut.t), TvErrSuccess);
    EXPECT_TRUE(hasColumn(cut.store.connection, "cut", "extra"));
    EXPECT_EQ(one(cut.store.connection, "SELECT count(*) FROM geometry_columns WHERE f_table_name = 'cut';"), "1");
    // This row is the witness: if the second CreateFinalTable dropped and rebuilt the table, the
    // count below would be 0.
    exec(cut.store.connection, "INSERT INTO cut (type) VALUES ('Point');");
    EXPECT_EQ(cut.store.CreateFinalTable(cut.t), TvErrSuccess);
    EXPECT_EQ(count(cut.store.connection, "cut"), 1);
    EXPECT_EQ(cut.store.CreateFinalTable("no table"), 9);

    // A raised cancel flag answers every pass before it touches anything.
    const SharedCancelFlag previous = setThreadCancelFlag(std::make_shared<std::atomic<bool>>(true));
    for (auto pass : {&TvDBLib::CreateTableIndependent, &TvDBLib::addSmallCircleColumn,
                      &TvDBLib::CreateTableMainFieldShapes, &TvDBLib::createSubFieldShapesTable,
                      &TvDBLib::CreateTableSubFieldShapes, &TvDBLib::CreateTableReverseField,
                      &TvDBLib::CreateFinalTable}) {
        // No earlier call used 'later' as its name, so a table ending in it could only come from
        // this loop; the sqlite_master query below finds none.
        EXPECT_EQ((cut.store.*pass)("later"), TvErrCancelled);
    }
    // The flag belongs to the thread, not to the store. Left raised, it would cancel later work on
    // this thread too.
    restoreThreadCancelFlag(previous);
    EXPECT_EQ(one(cut.store.connection, "SELECT count(*) FROM sqlite_master WHERE name LIKE '%later';"), "0");
}

// A piece keeps the orgID of its main-field row as the insert binds the
// row's text: an integer of any size, NULL, a text or blob of a whole
// number, in the rows of a many-row statement and in those after the last
// one; a value whose text is no whole number fails the step.
TEST(ScratchTables, StepEightKeepsEveryOrgIDAsTheTextOfItsRowBinds) {
    // Stored value (as SQL) -> quote() of the piece's orgID.
    const std::vector<std::pair<std::string, std::string>> kept = {
        {"0", "0"},
        {"-1", "-1"},
        {"9007199254740993", "9007199254740993"},
        {"9223372036854775807", "9223372036854775807"},
        {"-9223372036854775807 - 1", "-9223372036854775808"},
        {"NULL", "NULL"},
        {"'12'", "12"},
        {"' -34'", "-34"},
        {"x'3536'", "56"},
    };
    // Rebuilds the main field table under its own name. The copy has to be complete before the
    // drop, and the index comes after it, because dropping a table removes its indexes. The
    // updates in orgIDs run last, on the column without a type.
    const auto mainRowsWith = [](CuttingStore& cut, int rows, const std::string& orgIDs) {
        cut.writeOrg(points(rows));
        cut.buildMainFieldTable();
        // A column without affinity keeps every storage class as given.
        exec(cut.store.connection, "CREATE TABLE main_any (id INT, orgID, geometry); "
                                   "INSERT INTO main_any SELECT id, orgID, geometry FROM mainfieldshapes_cut; "
                                   "DROP TABLE mainfieldshapes_cut; ALTER TABLE main_any RENAME TO mainfieldshapes_cut; "
                                   "CREATE INDEX mainfieldshapes_cut_id ON mainfieldshapes_cut(id);" + orgIDs);
    };
    // Two many-row statements, then rows one by one.
    constexpr int kRows = 2 * FragmentInsertBatch::kTableRows + 22;
    std::string set;
    std::vector<std::string> expected(kRows);
    for (int id = 1; id <= kRows; ++id) expected[id - 1] = std::to_string(id);
    // The nine values go to ids 2 to 10 and again to the last nine rows. 22 rows follow the two
    // full statements, so both ways of writing meet each value. A double cannot hold
    // 9007199254740993 exactly, so a detour through floating point would show.
    for (std::size_t k = 0; k < kept.size(); ++k) {
        // Early in the first statement and among the rows after the last.
        for (const std::size_t id : {k + 2, kRows - k}) {
            set += "UPDATE mainfieldshapes_cut SET orgID = " + kept[k].first + " WHERE id = " + std::to_string(id) + ";";
            expected[id - 1] = kept[k].second;
        }
    }
    for (const bool readBlobs : {true, false}) {
        SCOPED_TRACE(readBlobs ? "blobs" : "texts");
        CuttingStore cut;
        cut.store.readBlobs = readBlobs;
        // Every point inside the work area: one on its far edge lies outside.
        cut.store.cutParameters.MainFieldWidth = 10 * (kRows + 1);
        mainRowsWith(cut, kRows, set);
        ASSERT_EQ(cut.store.CreateTableSubFieldShapes(cut.t), TvErrSuccess);
        std::vector<std::string> orgIDs;
        sqlite3_stmt* statement = nullptr;
        // quote keeps the storage classes apart: an integer comes out bare and a text in quotes,
        // so an orgID stored as the text '12' would not equal the expected 12.
        ASSERT_EQ(sqlite3_prepare_v2(cut.store.connection, "SELECT quote(orgID) FROM subfieldshapes_cut ORDER BY id;", -1,
                                     &statement, nullptr),
                  SQLITE_OK);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            orgIDs.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        }
        sqlite3_finalize(statement);
        EXPECT_EQ(orgIDs, expected);
        EXPECT_EQ(one(cut.store.connection, "SELECT count(*) FROM subfieldshapes_cut WHERE orgID IS NOT NULL AND "
                                            "typeof(orgID) <> 'integer';"),
                  "0");
    }
    // Among the rows one by one, and in a many-row statement.
    for (const int rows : {3, FragmentInsertBatch::kTableRows + 3}) {
        // 2.0 is refused although its value is whole, because the text counts; the last value is
        // one above the largest 64-bit integer. Row 2 fails and piece 1 stays for both row counts,
        // so the pieces gathered for a many-row statement before the bad row are still written.
        for (const char* refused : {"'12abc'", "2.0", "'9223372036854775808'"}) {
            SCOPED_TRACE(std::string(refused) + " of " + std::to_string(rows));
            CuttingStore cut;
            mainRowsWith(cut, rows, std::string("UPDATE mainfieldshapes_cut SET orgID = ") + refused + " WHERE id = 2;");
            EXPECT_EQ(cut.store.CreateTableSubFieldShapes(cut.t), TvErrSubFieldInsert);
            EXPECT_EQ(one(cut.store.connection, "SELECT group_concat(orgID) FROM subfieldshapes_cut;"), "1");
        }
    }
}

// Whatever ends step 8, the statement the slot held before is back in it and
// the pieces written so far stay.
TEST(ScratchTables, StepEightRestoresTheSlotOnEveryExit) {
    struct Case {
        const char* name;
        // Runs after the main field table is built and before step 8, so the earlier steps never
        // meet the injected fault.
        void (*inject)(CuttingStore&);
        int code;
        std::int64_t piecesKept;
        int pageQueries;
        int shapes = 250;
    };
    const auto none = [](CuttingStore&) {};
    // A cancel raised by the n-th insert comes while the second many-row
    // statement writes, in the page whose row fills it.
    constexpr int kStatement = FragmentInsertBatch::kTableRows;
    // A denied insert costs no page query, since the insert is prepared before the first page is
    // read. A fault at row 130 keeps 100 pieces, because a page that cannot be read to its end is
    // not cut at all. The unhandled kind at row 120 keeps 119, because its page was read and is
    // cut row by row. The cancel case injects nothing here; the loop below raises the flag, and
    // its page count is the full pages before row 2 * kStatement plus one.
    const Case cases[] = {
        {"finished", none, 0, 250, 3},
        {"cancelled inside the second many-row statement", [](CuttingStore&) {}, 36, kStatement + 88,
         2 * kStatement / 100 + 1, 2 * kStatement + 176},
        {"insert that does not prepare",
         [](CuttingStore& c) {
             sqlite3_set_authorizer(
                 c.store.connection,
                 [](void*, int action, const char* table, const char*, const char*, const char*) {
                     return action == SQLITE_INSERT && std::string(table) == "subfieldshapes_cut" ? SQLITE_DENY
                                                                                                   : SQLITE_OK;
                 },
                 nullptr);
         },
         30, 0, 0},
        {"step failing inside the second page",
         [](CuttingStore& c) {
             installStepFault(c.store.connection, StepFault::Error);
             exec(c.store.connection,
                  "ALTER TABLE mainfieldshapes_cut RENAME TO main_rows; CREATE VIEW mainfieldshapes_cut AS "
                  "SELECT id, step_fault(id, 130, orgID) AS orgID, geometry FROM main_rows;");
         },
         13, 100, 2},
        {"row of a kind the split does not handle",
         [](CuttingStore& c) {
             exec(c.store.connection, "UPDATE mainfieldshapes_cut SET geometry = GeomFromText('MULTIPOINT(1 1, 2 2)', "
                                      "3857) WHERE id = 120;");
         },
         29, 119, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CuttingStore cut;
        cut.writeOrg(points(c.shapes));
        cut.buildMainFieldTable();
        if (std::string(c.name) == "step failing inside the second page") {
            // The page reader needs an integer key to stop at the page end.
            exec(cut.store.connection, "CREATE TABLE main_keyed (id INTEGER PRIMARY KEY, orgID, geometry); "
                                       "INSERT INTO main_keyed SELECT id, orgID, geometry FROM mainfieldshapes_cut; "
                                       "DROP TABLE mainfieldshapes_cut; "
                                       "ALTER TABLE main_keyed RENAME TO mainfieldshapes_cut;");
        }
        c.inject(cut);
        // Only the address of this statement matters: step 8 has to set it aside, use the slot for
        // its own insert and then put it back.
        sqlite3_stmt* sentinel = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(cut.store.connection, "SELECT 1;", -1, &sentinel, nullptr), SQLITE_OK);
        cut.store.subFieldInsertStatement = sentinel;

        PageQueryCounter pages(cut.store.connection);
        if (c.code == TvErrCancelled) {
            // The flag goes up with insert number piecesKept, and the 88 rows the second statement
            // has written by then are kept too.
            CancelAfterInserts cancel(cut.store.connection, "subfieldshapes_cut", static_cast<int>(c.piecesKept));
            EXPECT_EQ(cut.store.CreateTableSubFieldShapes(cut.t), c.code);
        } else {
            EXPECT_EQ(cut.store.CreateTableSubFieldShapes(cut.t), c.code);
        }
        sqlite3_set_authorizer(cut.store.connection, nullptr, nullptr);
        EXPECT_EQ(cut.store.subFieldInsertStatement, sentinel);
        EXPECT_EQ(count(cut.store.connection, "subfieldshapes_cut"), c.piecesKept);
        EXPECT_EQ(pages.count, c.pageQueries);
        // Step 8 hands the sentinel back without ending it, so it is finalized here. A statement
        // left open would keep sqlite3_close from closing the connection.
        finalizeStatementSlot(cut.store.subFieldInsertStatement, nullptr);
    }

    // An error thrown out of the split puts the statement back too.
    CuttingStore cut;
    // A fractional coordinate sends the row through its text.
    cut.writeOrg({{"PolygonLine", "LINESTRING(0 0, 5.5 5)"}});
    cut.buildMainFieldTable();
    sqlite3_stmt* sentinel = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(cut.store.connection, "SELECT 2;", -1, &sentinel, nullptr), SQLITE_OK);
    cut.store.subFieldInsertStatement = sentinel;
    // ST_AsText of the stored geometry is replaced by a text the line reader
    // cannot read.
    ASSERT_EQ(sqlite3_create_function(
                  cut.store.connection, "ST_AsText", 1, SQLITE_UTF8, nullptr,
                  [](sqlite3_context* context, int, sqlite3_value**) {
                      // SQLITE_STATIC tells SQLite to make no copy, which holds because the text
                      // is a literal and outlives the call.
                      sqlite3_result_text(context, "LINESTRING(0 0, x 5)", -1, SQLITE_STATIC);
                  },
                  nullptr, nullptr),
              SQLITE_OK);
    // The exception passes through step 8 instead of becoming a code, so the slot has to be
    // restored while the stack unwinds and not just on the paths that return.
    EXPECT_THROW(cut.store.CreateTableSubFieldShapes(cut.t), std::invalid_argument);
    EXPECT_EQ(cut.store.subFieldInsertStatement, sentinel);
    finalizeStatementSlot(cut.store.subFieldInsertStatement, nullptr);
}

}  // namespace
