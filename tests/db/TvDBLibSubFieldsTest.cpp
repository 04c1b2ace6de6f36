// Sub-field splitting of single rows and pages on a store's real SpatiaLite
// connection, with a 1000 pm grid at the origin.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "CuttingFixture.h"
#include "StepFaults.h"
#include "db/CuttingPages.h"
#include "db/TarveloErr.h"

namespace {

using Lines = std::vector<std::string>;

// A cell owns its near edges and not its far ones. A line at x = 1000 therefore belongs to the
// cell on its right, and one at x = 10000, the far edge of the work area, to no cell. This way a
// shape on a shared edge is not written twice.
TEST(SubFieldSplit, EachKindBecomesOneRowPerCellOrPiece) {
    struct Case {
        const char* name;
        std::string geometry;
        std::string orgID;
        Lines rows;
    };
    // area2 is twice the area with holes taken off, and box is minX,minY,maxX,maxY. A quarter of
    // the first square is 500 by 500, so area2 is 500000. The U-shape's lower cell holds two arms
    // of 200 by 900, 360000 together, hence 720000 in one row with two rings. Its upper cell is
    // 700 by 800 less a notch of 300 by 500, 410000, hence 820000.
    const Case cases[] = {
        {"square across four cells, column by column",
         "POLYGON((500 500, 1500 500, 1500 1500, 500 1500, 500 500))",
         "7",
         {"7 POLYGON rings=1 area2=500000 box=500,500,1000,1000", "7 POLYGON rings=1 area2=500000 box=500,1000,1000,1500",
          "7 POLYGON rings=1 area2=500000 box=1000,500,1500,1000",
          "7 POLYGON rings=1 area2=500000 box=1000,1000,1500,1500"}},
        {"square filling one cell reaches no neighbour", "POLYGON((0 0, 1000 0, 1000 1000, 0 1000, 0 0))", "1",
         {"1 POLYGON rings=1 area2=2000000 box=0,0,1000,1000"}},
        {"U-shape: both arms in one row",
         "POLYGON((100 100, 300 100, 300 1500, 600 1500, 600 100, 800 100, 800 1800, 100 1800, 100 100))",
         "2",
         {"2 POLYGON rings=2 area2=720000 box=100,100,800,1000", "2 POLYGON rings=1 area2=820000 box=100,1000,800,1800"}},
        {"hole kept in the row of its cell",
         "POLYGON((100 100, 900 100, 900 900, 100 900, 100 100), (400 400, 400 600, 600 600, 600 400, 400 400))",
         "3",
         {"3 POLYGON rings=2 area2=1200000 box=100,100,900,900"}},
        {"line cut at every cell edge", "LINESTRING(0 500, 2500 500)", "4",
         {"4 LINESTRING(0 500, 1000 500)", "4 LINESTRING(1000 500, 2000 500)", "4 LINESTRING(2000 500, 2500 500)"}},
        {"line written backwards comes out lower end first", "LINESTRING(1500 200, 500 200)", "4",
         {"4 LINESTRING(500 200, 1000 200)", "4 LINESTRING(1000 200, 1500 200)"}},
        {"line on a cell edge is the cell's right of it", "LINESTRING(1000 100, 1000 900)", "5",
         {"5 LINESTRING(1000 100, 1000 900)"}},
        {"line along a cell edge cut where it enters each cell above it", "LINESTRING(2500 3000, 500 3000)", "5",
         {"5 LINESTRING(500 3000, 1000 3000)", "5 LINESTRING(1000 3000, 2000 3000)",
          "5 LINESTRING(2000 3000, 2500 3000)"}},
        {"line on the work area's near edge", "LINESTRING(0 1500, 0 500)", "5",
         {"5 LINESTRING(0 500, 0 1000)", "5 LINESTRING(0 1000, 0 1500)"}},
        {"line on the work area's far edge is nobody's", "LINESTRING(10000 100, 10000 900)", "5", {}},
        {"diagonal through a cell corner: no point where it touches the cells beside it",
         "LINESTRING(500 500, 1500 1500)", "5",
         {"5 LINESTRING(500 500, 1000 1000)", "5 LINESTRING(1000 1000, 1500 1500)"}},
        {"point copied unchanged, also on a corner", "POINT(1000 1000)", "6", {"6 POINT(1000 1000)"}},
        {"multilinestring segment by segment", "MULTILINESTRING((100 100, 100 1500), (1900 50, 2100 50))", "8",
         {"8 LINESTRING(100 100, 100 1000)", "8 LINESTRING(100 1000, 100 1500)", "8 LINESTRING(1900 50, 2000 50)",
          "8 LINESTRING(2000 50, 2100 50)"}},
        {"multipolygon member by member", "MULTIPOLYGON(((100 100, 200 100, 200 200, 100 200, 100 100)), "
                                          "((900 100, 1100 100, 1100 200, 900 200, 900 100)))",
         "9",
         {"9 POLYGON rings=1 area2=20000 box=100,100,200,200", "9 POLYGON rings=1 area2=20000 box=900,100,1000,200",
          "9 POLYGON rings=1 area2=20000 box=1000,100,1100,200"}},
        {"collection line gains its closing segment", "GEOMETRYCOLLECTION(LINESTRING(100 100, 500 100, 500 500))",
         "10",
         {"10 LINESTRING(100 100, 500 100)", "10 LINESTRING(500 100, 500 500)", "10 LINESTRING(100 100, 500 500)"}},
        {"collection hole is a row of its own",
         "GEOMETRYCOLLECTION(POLYGON((100 100, 900 100, 900 900, 100 900, 100 100), "
         "(400 400, 400 600, 600 600, 600 400, 400 400)))",
         "11",
         {"11 POLYGON rings=1 area2=1280000 box=100,100,900,900", "11 POLYGON rings=1 area2=80000 box=400,400,600,600"}},
        {"NULL orgID", "POINT(5 5)", "", {"NULL POINT(5 5)"}},
        {"orgID written NULL", "POINT(5 5)", "NULL", {"NULL POINT(5 5)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CuttingStore cut;
        // cutRowIntoSubFields is called here without step 8 around it, so the target table and the
        // insert in the slot have to be set up first.
        cut.prepareSubFieldInsert();
        EXPECT_EQ(cut.store.cutRowIntoSubFields(cut.t, c.geometry, c.orgID), TvErrSuccess);
        EXPECT_EQ(cut.describe("subfieldshapes_cut"), c.rows);
    }
}

TEST(SubFieldSplit, BadInputGetsACodeAndKeepsWhatWasWritten) {
    const std::string fourCells = "POLYGON((500 500, 1500 500, 1500 1500, 500 1500, 500 500))";
    struct Case {
        const char* name;
        void (*inject)(CuttingStore&);
        std::string geometry;
        std::string orgID;
        int code;
        std::size_t rowsKept;
    };
    const auto none = [](CuttingStore&) {};
    // What is kept depends on when the fault is noticed. The orgID '7x' stops the row before its
    // first cell is written, although the square has four. An insert refused at the second cell
    // leaves the first one in the table: a row that fails is not rolled back.
    const Case cases[] = {
        {"unhandled kind", none, "CIRCULARSTRING(0 0, 1 1, 2 0)", "1", 29, 0},
        {"blank text", none, "   ", "1", 29, 0},
        {"MULTIPOINT ends the row like an unhandled kind", none, "MULTIPOINT((1 1), (2 2))", "1", 29, 0},
        {"orgID that is not a whole number", none, fourCells, "7x", 30, 0},
        {"insert refused at the second cell",
         [](CuttingStore& c) {
             // The count is taken before each insert: 0 lets the first cell in, 1 aborts the
             // second.
             exec(c.store.connection, "CREATE TEMP TRIGGER refuse BEFORE INSERT ON subfieldshapes_cut WHEN "
                                      "(SELECT count(*) FROM subfieldshapes_cut) >= 1 BEGIN SELECT RAISE(ABORT, 'no'); END;");
         },
         fourCells, "1", 30, 1},
        {"member that comes back NULL: nothing of the row cut",
         [](CuttingStore& c) {
             sqlite3_create_function(
                 c.store.connection, "ST_GeometryN", 2, SQLITE_UTF8, nullptr,
                 [](sqlite3_context* context, int, sqlite3_value** args) {
                     // Members are counted from 1, so this is the second. Member 1 could be cut,
                     // yet no row is kept: the members are read in full before the first is cut.
                     if (sqlite3_value_int(args[1]) == 2) {
                         sqlite3_result_null(context);
                         return;
                     }
                     // Member 1: the unit square, as SpatiaLite's blob.
                     sqlite3* db = sqlite3_context_db_handle(context);
                     sqlite3_stmt* s = nullptr;
                     sqlite3_prepare_v2(db, "SELECT GeomFromText('POLYGON((0 0, 1 0, 1 1, 0 1, 0 0))', 3857);", -1, &s,
                                        nullptr);
                     sqlite3_step(s);
                     // This copies the value out of the statement's row, so it has to come before
                     // the finalize, which ends that row.
                     sqlite3_result_value(context, sqlite3_column_value(s, 0));
                     sqlite3_finalize(s);
                 },
                 nullptr, nullptr);
         },
         "MULTIPOLYGON(((0 0, 1 0, 1 1, 0 1, 0 0)), ((5 5, 6 5, 6 6, 5 6, 5 5)))", "1", 14, 0},
        {"member query that does not prepare",
         [](CuttingStore& c) {
             sqlite3_set_authorizer(
                 c.store.connection,
                 [](void*, int action, const char*, const char* function, const char*, const char*) {
                     // For SQLITE_FUNCTION, SQLite passes the function's name as the second text;
                     // SQL function names ignore letter case, and so does this comparison. The
                     // denial fails the prepare, hence 12 and not the 14 of a NULL member.
                     return action == SQLITE_FUNCTION && sqlite3_stricmp(function, "ST_GeometryN") == 0 ? SQLITE_DENY
                                                                                                        : SQLITE_OK;
                 },
                 nullptr);
         },
         "MULTIPOLYGON(((0 0, 1 0, 1 1, 0 1, 0 0)), ((5 5, 6 5, 6 6, 5 6, 5 5)))", "1", 12, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CuttingStore cut;
        cut.prepareSubFieldInsert();
        c.inject(cut);
        // Holds back what the failing calls print. GoogleTest allows one stdout capture at a time,
        // so each round has to end its own.
        testing::internal::CaptureStdout();
        EXPECT_EQ(cut.store.cutRowIntoSubFields(cut.t, c.geometry, c.orgID), c.code);
        testing::internal::GetCapturedStdout();
        sqlite3_set_authorizer(cut.store.connection, nullptr, nullptr);
        EXPECT_EQ(cut.describe("subfieldshapes_cut").size(), c.rowsKept);
    }

    CuttingStore cut;
    cut.prepareSubFieldInsert();
    // Pieces are written one after the other, so the point is already in the table when the empty
    // piece ends the call with its code.
    EXPECT_EQ(cut.store.insertSubFieldPieces(cut.t, {{{5, 5}}, {}}, "1", true), TvErrUnhandledGeometry)
        << "an empty piece";
    EXPECT_EQ(cut.describe("subfieldshapes_cut"), Lines{"1 POINT(5 5)"});
    try {
        cut.store.cutRowIntoSubFields(cut.t, "LINESTRING(0 0, x 5)", "1");
        ADD_FAILURE() << "a coordinate without digits must throw";
    } catch (const std::invalid_argument& error) {
        // The standard does not fix the wording of this message, so the check pins it: a parser
        // that throws the same type with another text fails here.
        EXPECT_STREQ(error.what(), "invalid stod argument");
    }
}

TEST(SubFieldSplit, PagesSkipEmptyGeometryAndCancelStopsBetweenCells) {
    CuttingStore cut;
    cut.prepareSubFieldInsert();
    const std::vector<CuttingRow> page = {
        {"1", "POINT(1 1)", "1"}, {"2", "", "2"}, {"3", "LINESTRING(0 500, 1500 500)", "3"}};
    // Row 2 has an empty geometry, which is how readCuttingPage delivers a NULL one. It is passed
    // over without a piece and without an error, and row 3 is still cut.
    EXPECT_EQ(cut.store.cutSubFieldPage(cut.t, page), TvErrSuccess);
    EXPECT_EQ(cut.describe("subfieldshapes_cut"),
              (Lines{"1 POINT(1 1)", "3 LINESTRING(0 500, 1000 500)", "3 LINESTRING(1000 500, 1500 500)"}));

    CuttingStore cancelled;
    cancelled.prepareSubFieldInsert();
    {
        // The square covers four cells. The flag goes up with the first insert and is seen before
        // the second. It is still up for the page call, which ends before it writes a piece, so a
        // single row is left from both calls.
        CancelAfterInserts cancel(cancelled.store.connection, "subfieldshapes_cut", 1);
        EXPECT_EQ(cancelled.store.cutRowIntoSubFields(
                      cancelled.t, "POLYGON((500 500, 1500 500, 1500 1500, 500 1500, 500 500))", "1"),
                  TvErrCancelled);
        EXPECT_EQ(cancelled.store.cutSubFieldPage(cancelled.t, page), TvErrCancelled);
    }
    EXPECT_EQ(cancelled.describe("subfieldshapes_cut"), Lines{"1 POLYGON rings=1 area2=500000 box=500,500,1000,1000"});
}

TEST(ReadCuttingPage, KeysetPagesAndTheirFailures) {
    CuttingStore cut;
    sqlite3* db = cut.store.connection;
    // The ids have gaps, so a page has to start behind the last id read and not at a row count.
    // loose declares no column types and keeps a text id as text.
    exec(db, "CREATE TABLE pages (id INTEGER PRIMARY KEY, geometry BLOB, orgID INTEGER);"
             "INSERT INTO pages VALUES (4, GeomFromText('POINT(1 2)', 3857), 40), (9, NULL, NULL), "
             "(12, GeomFromText('POINT(3 4)', 3857), 120);"
             "CREATE TABLE loose (id, geometry, orgID);");

    // An empty lastId asks for the first page. The calls then move it to the last id they return,
    // 9 and then 12.
    std::optional<std::int64_t> lastId;
    std::vector<CuttingRow> rows;
    EXPECT_EQ(readCuttingPage(db, "pages", 2, lastId, rows), TvErrSuccess);
    EXPECT_EQ(rows, (std::vector<CuttingRow>{{"4", "POINT(1 2)", "40"}, {"9", "", ""}}));
    EXPECT_EQ(lastId, 9);
    rows.clear();
    EXPECT_EQ(readCuttingPage(db, "pages", 2, lastId, rows), TvErrSuccess);
    EXPECT_EQ(rows, (std::vector<CuttingRow>{{"12", "POINT(3 4)", "120"}}));
    EXPECT_EQ(lastId, 12);
    rows.clear();
    EXPECT_EQ(readCuttingPage(db, "pages", 2, lastId, rows), TvErrSuccess);
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(lastId, 12) << "an empty page leaves the last id";

    struct Case {
        const char* name;
        const char* ids;  // rows of loose
        std::optional<std::int64_t> lastId;
        int code;
    };
    // SQLite sorts a text after every number, so '3' gets past the bound 5 although its number is
    // lower; accepting it would send the paging backwards, and 13 stops that. An id may begin with
    // blanks and a sign, so ' +7' reads as 7, but nothing may follow its digits: '7 ' and '2.5'
    // are refused.
    const Case cases[] = {
        {"text id below the last one", "('3')", 5, 13},
        {"id that is not whole", "('2.5')", std::nullopt, 13},
        {"id with a tail", "('7 ')", std::nullopt, 13},
        {"signed id after leading blanks", "(' +7')", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec(db, std::string("DELETE FROM loose; INSERT INTO loose (id) VALUES ") + c.ids + ";");
        std::optional<std::int64_t> last = c.lastId;
        std::vector<CuttingRow> read;
        EXPECT_EQ(readCuttingPage(db, "loose", 100, last, read), c.code);
        // The row is already in the output when its id is refused, while the last id stays as it
        // was. A caller has to look at the code before using the rows.
        EXPECT_EQ(read.size(), 1u);
        EXPECT_EQ(last, c.code == 0 ? std::optional<std::int64_t>(7) : c.lastId);
    }
    EXPECT_EQ(readCuttingPage(db, "missing", 100, lastId, rows), TvErrPrepare);

    // No digits at all, or out of range: the standard errors leave the pass.
    const std::pair<const char*, const char*> thrown[] = {{"('abc')", "invalid stoll argument"},
                                                          {"('99999999999999999999')", "stoll argument out of range"}};
    for (const auto& [ids, message] : thrown) {
        exec(db, std::string("DELETE FROM loose; INSERT INTO loose (id) VALUES ") + ids + ";");
        std::optional<std::int64_t> last;
        std::vector<CuttingRow> read;
        try {
            readCuttingPage(db, "loose", 100, last, read);
            ADD_FAILURE() << ids;
        } catch (const std::logic_error& error) {
            // invalid_argument and out_of_range both derive from logic_error, so one handler takes
            // both and the message tells them apart.
            EXPECT_STREQ(error.what(), message);
        }
    }

    // A step failing inside the page: 13, not a short page.
    installStepFault(db, StepFault::Error);
    exec(db, "CREATE VIEW faulty AS SELECT step_fault(id, 12) AS id, geometry, orgID FROM pages;");
    std::optional<std::int64_t> last;
    rows.clear();
    EXPECT_EQ(readCuttingPage(db, "faulty", 100, last, rows), TvErrNoRow);
    // Ids 4 and 9 come before the fault at 12, yet the last id stays unset: a page that fails does
    // not move the paging forward.
    EXPECT_FALSE(last.has_value());
}

}  // namespace
