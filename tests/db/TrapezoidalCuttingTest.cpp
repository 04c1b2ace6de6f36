// Step 13: sub-field pieces (or reversed areas) into points, segments and
// simple polygons of the final table.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "CutFragmentGeometry.h"
#include "CuttingFixture.h"
#include "StoreFiles.h"
#include "cutgeometry/TrapezoidDecomposition.h"
#include "db/CuttingThreadContext.h"
#include "db/FragmentInsertBatch.h"
#include "db/FragmentRows.h"
#include "db/TarveloErr.h"
#include "db/TvDBUtils.h"
#include "geoformat/SpatialiteBlob.h"

namespace {

struct Piece {
    std::string orgID;  // "" for NULL
    std::string geometry;
};

// subfieldshapes_cut (or reversefieldshapes_cut) holding the pieces, and the
// final table made.
struct TrapezoidStore {
    explicit TrapezoidStore(const std::vector<Piece>& pieces, bool reverse = false) {
        c.store.cutParameters.m_bReverseTone = reverse;
        const std::string table = reverse ? "reversefieldshapes_cut" : "subfieldshapes_cut";
        EXPECT_EQ(reverse ? c.store.CreateTableReverseField(c.t) : c.store.createSubFieldShapesTable(c.t), 0);
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(c.store.connection,
                                     ("INSERT INTO " + table + " (orgID, geometry) VALUES (?, GeomFromText(?, 3857));").c_str(),
                                     -1, &statement, nullptr),
                  SQLITE_OK);
        for (const Piece& p : pieces) {
            if (p.orgID.empty()) {
                sqlite3_bind_null(statement, 1);
            } else {
                sqlite3_bind_text(statement, 1, p.orgID.c_str(), -1, SQLITE_TRANSIENT);
            }
            sqlite3_bind_text(statement, 2, p.geometry.c_str(), -1, SQLITE_TRANSIENT);
            EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << p.geometry;
            sqlite3_reset(statement);
        }
        sqlite3_finalize(statement);
        EXPECT_EQ(c.store.CreateFinalTable(c.t), 0);
    }

    // type, orgID and geometry text of every fragment in id order.
    std::vector<std::vector<std::string>> fragments() {
        std::vector<std::vector<std::string>> rows;
        EXPECT_EQ(queryRows(c.store.connection,
                            "SELECT type, ifnull(orgID, 'NULL'), ST_AsText(geometry) FROM cut ORDER BY id;", 3, rows),
                  0);
        return rows;
    }

    CuttingStore c;
};

Paths64 rings(const std::vector<std::vector<std::string>>& fragments) {
    Paths64 all;
    for (const auto& row : fragments) {
        for (const Path64& ring : polygonPathsFromWkt(row[2])) all.push_back(ring);
    }
    return all;
}

TEST(TrapezoidalCutting, AreasBecomeSimplePiecesCoveringExactlyTheSource) {
    struct Case {
        const char* name;
        std::string polygon;
        std::size_t rows;
    };
    const std::vector<Case> cases = {
        {"rectangle", "POLYGON((0 0, 10 0, 10 10, 0 10, 0 0))", 1},
        {"triangle on a horizontal base", "POLYGON((0 0, 10 0, 5 10, 0 0))", 1},
        {"triangle over three heights", "POLYGON((0 0, 10 3, 4 10, 0 0))", 2},
        {"square with a square hole", "POLYGON((0 0, 30 0, 30 30, 0 30, 0 0), (10 10, 10 20, 20 20, 20 10, 10 10))", 4},
        {"zero area", "POLYGON((0 0, 10 0, 20 0, 0 0))", 0},
        {"all points on one height", "POLYGON((0 5, 10 5, 20 5, 0 5))", 0},
        {"fifth vertex on a horizontal side", "POLYGON((0 0, 10 0, 10 10, 5 10, 0 10, 0 0))", 2},
        {"45-degree octagon",
         "POLYGON((100 0, 200 0, 300 100, 300 200, 200 300, 100 300, 0 200, 0 100, 100 0))", 3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TrapezoidStore s({{"7", k.polygon}});
        ASSERT_EQ(s.c.store.TrapezoidalCutting(s.c.t), TvErrSuccess);
        const auto rows = s.fragments();
        ASSERT_EQ(rows.size(), k.rows) << testing::PrintToString(rows);
        for (const auto& row : rows) {
            EXPECT_EQ(row[0], "Polygon");
            EXPECT_EQ(row[1], "7");
            const Paths64 piece = polygonPathsFromWkt(row[2]);
            ASSERT_EQ(piece.size(), 1U) << row[2];
            EXPECT_TRUE(IsTriangle(piece[0]) || IsQuadrilateral(piece[0])) << row[2];
        }
        if (k.rows != 0) {
            EXPECT_TRUE(piecegeometry::symmetricDifference(rings(rows), polygonPathsFromWkt(k.polygon)).empty());
        }
    }
}

TEST(TrapezoidalCutting, PointsAndLinesPassAndOtherKindsEndTheStep) {
    TrapezoidStore s({{"", "POINT(3 4)"},
                      {"2", "LINESTRING(0 0, 10 0, 10 0, 5 5)"},
                      {"3", "MULTILINESTRING((0 0, 0 7), (9 9, 1 1))"},
                      {"4", "MULTIPOLYGON(((0 0, 1 0, 1 1, 0 0)), ((5 5, 6 5, 6 6, 5 5)))"},
                      {"5", "POINT(1 1)"}});
    EXPECT_EQ(s.c.store.TrapezoidalCutting(s.c.t), TvErrUnhandledGeometry);
    const std::vector<std::vector<std::string>> expected = {
        {"Point", "NULL", "POINT(3 4)"},
        {"PolygonLine", "2", "LINESTRING(0 0, 10 0)"},
        {"PolygonLine", "2", "LINESTRING(5 5, 10 0)"},
        {"PolygonLine", "3", "LINESTRING(0 0, 0 7)"},
        {"PolygonLine", "3", "LINESTRING(1 1, 9 9)"},
    };
    EXPECT_EQ(s.fragments(), expected);

    for (const char* other : {"MULTIPOINT((1 1), (2 2))", "GEOMETRYCOLLECTION(POINT(1 1))"}) {
        TrapezoidStore t(std::vector<Piece>{{"1", other}});
        EXPECT_EQ(t.c.store.TrapezoidalCutting(t.c.t), TvErrUnhandledGeometry) << other;
    }
    TrapezoidStore bad({{"1", "POINT(1 1)"}, {"2x", "POINT(2 2)"}});
    exec(bad.c.store.connection, "UPDATE subfieldshapes_cut SET orgID = '2x' WHERE id = 2;");
    EXPECT_EQ(bad.c.store.TrapezoidalCutting(bad.c.t), TvErrFinalInsert);
    EXPECT_EQ(bad.fragments().size(), 1U);
}

// A point the blob reader cannot take exactly is written from its text: a
// many-row statement holding such rows among polygons, and one holding
// polygons only, store each row's own type and its geometry as SpatiaLite's
// blob, in order.
TEST(TrapezoidalCutting, FragmentsFromTextAndFromBlobsAreStoredAlike) {
    std::vector<Piece> pieces;
    for (int k = 0; k < 128; ++k) {
        const bool point = k < 64 && k % 2 == 0;
        pieces.push_back({std::to_string(k + 1), point ? "POINT(1.5 " + std::to_string(k) + ")"
                                                       : "POLYGON((0 0, 10 0, 10 10, 0 10, 0 0))"});
    }
    TrapezoidStore s(pieces);
    ASSERT_EQ(s.c.store.TrapezoidalCutting(s.c.t), TvErrSuccess);
    std::vector<std::vector<std::string>> rows;
    ASSERT_EQ(queryRows(s.c.store.connection,
                        "SELECT id, orgID, type, typeof(geometry), ST_AsText(geometry) FROM cut ORDER BY id;", 5, rows),
              0);
    ASSERT_EQ(rows.size(), pieces.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const bool point = pieces[k].geometry.rfind("POINT", 0) == 0;
        const std::vector<std::string> expected = {std::to_string(k + 1), pieces[k].orgID, point ? "Point" : "Polygon",
                                                   "blob", point ? pieces[k].geometry : "POLYGON((10 10, 0 10, 0 0, 10 0, 10 10))"};
        EXPECT_EQ(rows[k], expected);
    }
}

TEST(TrapezoidalCutting, TheGridLevelWritesAPieceItCannotSimplifyAndSaysSo) {
    TrapezoidStore s(std::vector<Piece>{});
    StatementSlotGuard slot(s.c.store.fragmentInsertStatement);
    ASSERT_TRUE(slot.prepare(s.c.store.connection, std::string("INSERT INTO cut (orgID,geometry,type) VALUES (?1,") + kFragmentGeometrySql + ",?3);"));
    // The cell (5..10, 2..10) keeps a pentagon: the slanted edge cuts one of
    // its corners off.
    const Path64 piece = {{0, 10}, {10, 0}, {10, 2}, {10, 10}, {5, 10}};
    testing::internal::CaptureStdout();
    const int code = s.c.store.trapezoidDecompose(s.c.t, piece, "9");
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, TvErrSuccess);
    EXPECT_NE(log.find("] !IsTriangle(solution) && !IsQuadrilateral(solution)"), std::string::npos) << log;
    const auto rows = s.fragments();
    EXPECT_TRUE(piecegeometry::symmetricDifference(rings(rows), {piece}).empty());
    bool pentagon = false;
    for (const auto& row : rows) pentagon = pentagon || polygonPathsFromWkt(row[2]).front().size() == 6;
    EXPECT_TRUE(pentagon);
}

TEST(TrapezoidalCutting, PagesLogsAndProgress) {
    struct Recorder : ProgressCallback {
        void progress(std::uint32_t step, double percent) override {
            EXPECT_EQ(step, 13U);
            percents.push_back(percent);
        }
        void stage(std::uint32_t) override {}
        void message(const std::string&) override {}
        std::vector<double> percents;
    };
    const auto countOf = [](const std::string& log, const std::string& line) {
        std::size_t n = 0;
        for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    };
    for (const bool reverse : {false, true}) {
        for (const int rows : {0, 100, 101}) {
            SCOPED_TRACE(std::to_string(rows) + (reverse ? " reverse" : " normal"));
            TrapezoidStore s(std::vector<Piece>(rows, Piece{"1", "POINT(5 5)"}), reverse);
            Recorder recorder;
            s.c.store.setProgressCallback(&recorder);
            testing::internal::CaptureStdout();
            ASSERT_EQ(s.c.store.TrapezoidalCutting(s.c.t), TvErrSuccess);
            const std::string log = testing::internal::GetCapturedStdout();
            const std::string names = " pOrgShapes->dbName:chip pOrgShapes->tbName:chip_Layer_1 newName:cut End err:0";
            EXPECT_EQ(countOf(log, std::string(reverse ? "] ReverseFieldShapesCount:" : "] SubFieldShapesCount:") + names),
                      1U) << log;
            EXPECT_EQ(countOf(log, std::string(reverse ? "] ListMoreReverseFieldShapes:" : "] ListMoreSubFieldShapes:") +
                                       names),
                      static_cast<std::size_t>(rows / 100 + 1));
            EXPECT_EQ(countOf(log, reverse ? "SubFieldShapes" : "ReverseFieldShapes"), 0U);
            ASSERT_EQ(recorder.percents.size(), static_cast<std::size_t>(rows));
            if (rows > 0) {
                EXPECT_NEAR(recorder.percents.front(), 1300.0 / 17 + 100.0 / 17 / rows, 1e-9);
                EXPECT_NEAR(recorder.percents.back(), 1400.0 / 17, 1e-9);
            }
            EXPECT_EQ(s.fragments().size(), static_cast<std::size_t>(rows));
        }
    }
}

// A cancel met during the step ends it with every fragment of the pieces
// cut before it, ids and order as an uncancelled step writes them, and none
// of the pieces after; the rows still held for a many-row statement are
// written too.
TEST(TrapezoidalCutting, ACancelEndsTheStepWithTheFragmentsOfThePiecesBefore) {
    // A frame cuts into 4 fragments; 130 pieces take two pages.
    std::vector<Piece> pieces;
    for (int k = 0; k < 130; ++k) {
        pieces.push_back({std::to_string(k + 1), "POLYGON((0 0, 30 0, 30 30, 0 30, 0 0), (10 10, 10 20, 20 20, 20 10, 10 10))"});
    }
    const auto rows = [](TrapezoidStore& s) {
        std::vector<std::vector<std::string>> out;
        EXPECT_EQ(queryRows(s.c.store.connection, "SELECT id, type, orgID, hex(geometry) FROM cut ORDER BY id;", 4, out), 0);
        return out;
    };
    TrapezoidStore whole(pieces);
    ASSERT_EQ(whole.c.store.TrapezoidalCutting(whole.c.t), TvErrSuccess);
    const auto all = rows(whole);
    ASSERT_EQ(all.size(), 4U * pieces.size());

    struct CancelAfterPieces : ProgressCallback {
        int left = 0;
        SharedCancelFlag flag = std::make_shared<std::atomic<bool>>(false);
        void progress(std::uint32_t, double) override {
            if (--left == 0) flag->store(true);
        }
        void stage(std::uint32_t) override {}
        void message(const std::string&) override {}
    };
    // Inside the first many-row statement, on a statement's end, across
    // statements, in the second page.
    constexpr int kStatementPieces = FragmentInsertBatch::kRows / 4;
    for (const int done : {1, kStatementPieces, kStatementPieces + 1, 101}) {
        SCOPED_TRACE(done);
        TrapezoidStore s(pieces);
        CancelAfterPieces cancel;
        cancel.left = done;
        s.c.store.setProgressCallback(&cancel);
        const ScopedThreadCancelFlag flag(cancel.flag);
        EXPECT_EQ(s.c.store.TrapezoidalCutting(s.c.t), TvErrCancelled);
        s.c.store.setProgressCallback(nullptr);
        EXPECT_EQ(rows(s), decltype(all)(all.begin(), all.begin() + 4 * done));
    }
}

TEST(TrapezoidalCutting, AStepFailingInAPageEndsTheStepWithItsCode) {
    TrapezoidStore s(std::vector<Piece>(150, Piece{"1", "POINT(5 5)"}));
    exec(s.c.store.connection, "DROP TABLE cut;");
    EXPECT_EQ(s.c.store.TrapezoidalCutting(s.c.t), TvErrFinalInsert);
    EXPECT_EQ(s.c.store.fragmentInsertStatement, nullptr);
}

// With the work-area rows at hand, step 13 writes each fragment with the
// dose, extra text, source id and sub-field numbers steps 15 and 16 give it;
// those steps then take only the rows written after (a merged circle). The
// table ends as the text way, which writes bare fragments and has the two
// steps fill them, leaves it: every value with its storage class, and the
// table's stored text.
TEST(TrapezoidalCutting, FragmentsWrittenFinishedEndAsStepsFifteenAndSixteenFinishThem) {
    std::vector<Piece> pieces = {
        {"1", "POLYGON((-91 -81, 10 -81, 10 5, -91 5, -91 -81))"},
        {"2", "POLYGON((0 0, 30 0, 30 10, 12 10, 12 40, 0 40, 0 0))"},
        {"", "POINT(-3 4)"},
        {"77", "LINESTRING(-50 -50, 60 70)"},
        {"3", "POLYGON((-37 120, -23 120, -30 127, -37 120))"},
        {"4", "POINT(4000000000000 -4000000000000)"},
        {"5", "POLYGON((700 -700, 714 -700, 714 -686, 700 -700))"},
        {"1", "POINT(1.5 -2.5)"},
        {"2", "POINT(-30 20)"},
    };
    // Work-area rows read on, skipped over, read again and sought back.
    for (const int id : {6, 7, 9, 20, 21, 35, 12, 12, 45, 46, 44, 8}) {
        pieces.push_back({std::to_string(id), "POINT(" + std::to_string(id * 3) + " " + std::to_string(-id) + ")"});
    }
    std::vector<std::vector<std::vector<std::string>>> tables;
    for (const bool blobs : {true, false}) {
        SCOPED_TRACE(blobs ? "blobs" : "text");
        TrapezoidStore s(pieces);
        CuttingStore& c = s.c;
        c.store.readBlobs = blobs;
        CutParameters& p = c.store.cutParameters;
        p.MainFieldStartX = -30;
        p.MainFieldStartY = 20;
        p.SubFieldWidth = 7;
        p.SubFieldHeight = 100;
        // Values of every storage class; an orgID without a row (77), a row
        // whose own values are NULL (3).
        exec(c.store.connection,
             "CREATE TABLE org_cut (id INTEGER PRIMARY KEY AUTOINCREMENT, orgID INTEGER, dose REAL, extra TEXT);"
             "INSERT INTO org_cut VALUES (1, 501, 2.5, 'a'), (2, 502, 7, NULL), (3, NULL, NULL, NULL), "
             "(4, 504, 3, X'00FF'), (5, '5x', 1e300, 12);"
             "WITH RECURSIVE k(id) AS (SELECT 6 UNION ALL SELECT id + 1 FROM k WHERE id < 45) "
             "INSERT INTO org_cut SELECT id, 1000 + id, id * 0.5, 'e' || id FROM k;");
        ASSERT_EQ(c.store.TrapezoidalCutting(c.t), TvErrSuccess);
        EXPECT_EQ(c.store.finalTableFinished == c.t, blobs);
        // A circle as step 14 merges it, after the fragments.
        exec(c.store.connection,
             "INSERT INTO cut (orgID, geometry, type, centerX, centerY, radius1, radius2) VALUES ('1', "
             "GeomFromText('POLYGON((109 19, 211 19, 211 121, 109 121, 109 19))', 3857), 'Circle', '160', '70', '50', "
             "NULL);");
        ASSERT_EQ(c.store.UpdateNewShapes(c.t), TvErrSuccess);
        ASSERT_EQ(c.store.UpdateSubFiledNum(c.t), TvErrSuccess);
        std::vector<std::vector<std::string>> rows;
        ASSERT_EQ(queryRows(c.store.connection,
                            "SELECT id || ' ' || quote(type) || ' ' || quote(dose) || ' ' || typeof(dose) || ' ' || "
                            "quote(extra) || ' ' || typeof(extra) || ' ' || quote(orgID) || ' ' || typeof(orgID) || ' ' || "
                            "quote(centerX) || ' ' || quote(xNum) || ' ' || quote(yNum) || ' ' || quote(geometry) "
                            "FROM cut ORDER BY id;",
                            1, rows),
                  0);
        std::vector<std::vector<std::string>> text;
        ASSERT_EQ(queryRows(c.store.connection, "SELECT sql FROM sqlite_master WHERE name = 'cut';", 1, text), 0);
        rows.insert(rows.end(), text.begin(), text.end());
        EXPECT_GT(rows.size(), pieces.size() + 2);
        tables.push_back(rows);
    }
    ASSERT_EQ(tables.size(), 2U);
    EXPECT_EQ(tables[0], tables[1]);
    // The values themselves, for a row of each kind: the source's, the
    // source's NULLs, none for an orgID without a row.
    const auto has = [&](const std::string& part) {
        return std::any_of(tables[0].begin(), tables[0].end(),
                           [&](const std::vector<std::string>& row) { return row[0].find(part) != std::string::npos; });
    };
    EXPECT_TRUE(has("2.5 real 'a' text 501 integer NULL -8 -1 "));
    EXPECT_TRUE(has("'PolygonLine' NULL null NULL null NULL null NULL -2 0 "));
    EXPECT_TRUE(has("1.0e+300 real '12' text '5x' text NULL"));
    EXPECT_TRUE(has("X'00FF' blob 504 integer"));
    EXPECT_TRUE(has("'Circle' 2.5 real 'a' text 501 integer 160 20 0 "));

    // An orgID that is not a whole number still ends the step at its row.
    TrapezoidStore bad({{"1", "POINT(1 1)"}, {"2", "POINT(2 2)"}});
    exec(bad.c.store.connection, "UPDATE subfieldshapes_cut SET orgID = '2x' WHERE id = 2;"
                                 "CREATE TABLE org_cut (id INTEGER PRIMARY KEY, orgID INTEGER, dose REAL, extra TEXT);"
                                 "INSERT INTO org_cut VALUES (1, 501, 2.5, 'a'), (2, 502, 7, NULL);");
    EXPECT_EQ(bad.c.store.TrapezoidalCutting(bad.c.t), TvErrFinalInsert);
    EXPECT_EQ(bad.fragments(), (std::vector<std::vector<std::string>>{{"Point", "501", "POINT(1 1)"}}));
}


// Step 13 over `pieces` points, whose work-area rows carry "e<k>" as their
// extra text but row `at`, whose extra text is `length` bytes, under a record
// length limit of kLengthLimit: its code, and the columns asked of its
// fragments by id.
constexpr int kLengthLimit = 4000;
int cutWithOneLongExtra(int pieces, int at, int length, const std::string& columns, int count,
                        std::vector<std::vector<std::string>>& rows) {
    std::vector<Piece> points;
    for (int k = 1; k <= pieces; ++k) points.push_back({std::to_string(k), "POINT(" + std::to_string(k) + " 3)"});
    TrapezoidStore s(points);
    sqlite3* db = s.c.store.connection;
    exec(db, "CREATE TABLE org_cut (id INTEGER PRIMARY KEY AUTOINCREMENT, orgID INTEGER, dose REAL, extra TEXT);"
             "WITH RECURSIVE k(id) AS (SELECT 1 UNION ALL SELECT id + 1 FROM k WHERE id < " +
                 std::to_string(pieces) + ") "
             "INSERT INTO org_cut SELECT id, 100 + id, 1.5, 'e' || id FROM k;"
             "UPDATE org_cut SET extra = printf('%.*c', " + std::to_string(length) + ", 'x') WHERE id = " +
                 std::to_string(at) + ";");
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kLengthLimit);
    const int code = s.c.store.TrapezoidalCutting(s.c.t);
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 1000000000);
    rows.clear();
    EXPECT_EQ(queryRows(db, "SELECT " + columns + " FROM cut ORDER BY id;", count, rows), 0);
    return code;
}

// A row of a many-row statement that SQLite refuses after the rows before
// it went in (here a record over the length limit: the work-area row's
// extra text fits it, the fragment's row with it does not) ends the step as
// one-by-one writing ends it: every row before it once, with its own id,
// nothing after it.
TEST(TrapezoidalCutting, ARowRefusedInsideAManyRowStatementLeavesTheRowsBeforeItOnce) {
    // The refused row first, inside, and last in the first many-row
    // statement, and in the rows the step's end writes one by one.
    constexpr int kRows = FragmentInsertBatch::kRows;
    for (const int refused : {1, kRows / 2, kRows, kRows + 2}) {
        SCOPED_TRACE(refused);
        std::vector<std::vector<std::string>> rows;
        const int code =
            cutWithOneLongExtra(kRows + 6, refused, kLengthLimit - 10, "id, orgID, ST_AsText(geometry)", 3, rows);
        EXPECT_EQ(code, TvErrFinalInsert);
        std::vector<std::vector<std::string>> expected;
        for (int k = 1; k < refused; ++k) {
            expected.push_back({std::to_string(k), std::to_string(100 + k), "POINT(" + std::to_string(k) + " 3)"});
        }
        EXPECT_EQ(rows, expected);
    }
}

// A work-area row that cannot be read (here its extra text is longer than
// the connection allows) ends the step at the first fragment that needs its
// values, as reading the rows in turn does: the rows read before it, to be
// at hand for later fragments, do not end it sooner, and every fragment
// before that one is written.
TEST(TrapezoidalCutting, AnUnreadableWorkAreaRowEndsTheStepAtItsFirstFragment) {
    for (const int unreadable : {1, 2, 20, 33, 59}) {
        SCOPED_TRACE(unreadable);
        std::vector<std::vector<std::string>> rows;
        const int code =
            cutWithOneLongExtra(60, unreadable, kLengthLimit + 10, "id, orgID, extra, ST_AsText(geometry)", 4, rows);
        EXPECT_EQ(code, TvErrFinalInsert);
        std::vector<std::vector<std::string>> expected;
        for (int k = 1; k < unreadable; ++k) {
            expected.push_back({std::to_string(k), std::to_string(100 + k), "e" + std::to_string(k),
                                "POINT(" + std::to_string(k) + " 3)"});
        }
        EXPECT_EQ(rows, expected);
    }
}

// Finished rows whose geometry is text, which the table-read statement does
// not take, go through the bound statements, prepared only then; where they
// cannot be prepared, one by one. Either way every row is written once, in
// order, with its values, whatever the text row's place.
TEST(TrapezoidalCutting, FinishedRowsWithATextGeometryGoInOnceAndInOrder) {
    // Finished rows go to statements that read them from the batch.
    constexpr int kRows = FragmentInsertBatch::kTableRows;
    constexpr int kCount = kRows + 3;
    const std::string head = "INSERT INTO cut (orgID,geometry,type,dose,extra,xNum,yNum) VALUES ";
    const std::string row = std::string("(?1,") + kFragmentGeometrySql + ",?3,?4,?5,?6,?7)";
    struct Case {
        int text;  // the row given as text, -1 for none
        bool unpreparable;
    };
    for (const Case c : {Case{-1, false}, Case{0, false}, Case{kRows - 1, false}, Case{kRows + 1, false},
                         Case{5, true}}) {
        SCOPED_TRACE(std::to_string(c.text) + (c.unpreparable ? " unpreparable" : ""));
        TrapezoidStore s({});
        sqlite3* db = s.c.store.connection;
        exec(db, "ALTER TABLE cut ADD COLUMN xNum integer; ALTER TABLE cut ADD COLUMN yNum integer;");
        sqlite3_stmt* single = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, (head + row + ";").c_str(), -1, &single, nullptr), SQLITE_OK);
        exec(db, "BEGIN;");
        {
            FragmentInsertBatch batch(db, single, head, row, FragmentInsertBatch::kFinishedParameters,
                                      "(?1,?2,?3,?4,?5,?6,?7)");
            ASSERT_TRUE(batch.prepared());
            // The statement for text rows is longer than this; the single
            // one and the one for blobs are not.
            if (c.unpreparable) sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, 180);
            std::vector<SourceRowValues> sources(kCount);
            for (int k = 0; k < kCount; ++k) {
                sources[k].orgID.type = SQLITE_INTEGER;
                sources[k].orgID.integer = 100 + k;
                sources[k].dose.type = SQLITE_FLOAT;
                sources[k].dose.real = k + 0.5;
                sources[k].extra.type = k % 2 == 0 ? SQLITE_TEXT : SQLITE_NULL;
                sources[k].extra.bytes = "e" + std::to_string(k);
                FinishedFragment finished{&sources[k], true, k, -k};
                const std::string point = "POINT(" + std::to_string(k) + " 3)";
                if (k == c.text) {
                    ASSERT_TRUE(batch.add(point, false, std::to_string(k), std::string("Point"), &finished));
                    continue;
                }
                std::string blob;
                ASSERT_EQ(querySqlOneResult(db, "SELECT hex(GeomFromText('" + point + "', 3857));", blob), 0);
                std::vector<std::uint8_t> bytes;
                for (std::size_t at = 0; at + 1 < blob.size(); at += 2) {
                    bytes.push_back(static_cast<std::uint8_t>(std::stoi(blob.substr(at, 2), nullptr, 16)));
                }
                ASSERT_TRUE(batch.add(bytes, std::to_string(k), std::string("Point"), &finished));
            }
            EXPECT_TRUE(batch.finish());
        }
        sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, 1000000000);
        exec(db, "COMMIT;");
        sqlite3_finalize(single);
        std::vector<std::vector<std::string>> rows;
        ASSERT_EQ(queryRows(db,
                            "SELECT id, orgID, ST_AsText(geometry), type, dose, coalesce(extra, 'null'), xNum, yNum "
                            "FROM cut ORDER BY id;",
                            8, rows),
                  0);
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(kCount));
        for (int k = 0; k < kCount; ++k) {
            const std::vector<std::string> expected = {std::to_string(k + 1),
                                                       std::to_string(100 + k),
                                                       "POINT(" + std::to_string(k) + " 3)",
                                                       "Point",
                                                       rows[k][4],
                                                       k % 2 == 0 ? "e" + std::to_string(k) : "null",
                                                       std::to_string(k),
                                                       std::to_string(-k)};
            EXPECT_EQ(rows[k], expected) << k;
            EXPECT_DOUBLE_EQ(std::stod(rows[k][4]), k + 0.5) << k;
        }
    }
}

// Each copy of the row in a many-row statement takes its own parameters,
// numbered on from the copy before, whatever their order in the row, however
// often the row repeats one, and with a bare ? among them: parameter n is
// bound to n, and row k must read what the row's own numbers say.
TEST(ManyRowStatements, EachCopyOfTheRowReadsItsOwnParameters) {
    struct Case {
        const char* row;
        int parameters;
        std::vector<int> columns;  // the row's own parameter number of a, b and c
    };
    constexpr int kCopies = 5;
    for (const Case& k : {Case{"(?1,?2,?3)", 3, {1, 2, 3}}, Case{"(?2,?1,?3 + ?1 - ?1)", 3, {2, 1, 3}},
                          Case{"(CASE WHEN typeof(?1)='integer' THEN ?1 END,?2,?2)", 2, {1, 2, 2}},
                          Case{"(?,?1,?2)", 2, {1, 1, 2}}}) {
        SCOPED_TRACE(k.row);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (k INTEGER PRIMARY KEY, a, b, c);", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        SqliteStatement many = prepareManyRows(db, "INSERT INTO t (a, b, c) VALUES ", k.row, k.parameters, kCopies);
        ASSERT_TRUE(many.ok()) << sqlite3_errmsg(db);
        EXPECT_EQ(sqlite3_bind_parameter_count(many.get()), kCopies * k.parameters);
        for (int n = 1; n <= kCopies * k.parameters; ++n) sqlite3_bind_int(many.get(), n, n);
        EXPECT_EQ(many.step(), SQLITE_DONE);
        many.finalize();
        sqlite3_stmt* rows = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT a, b, c FROM t ORDER BY k;", -1, &rows, nullptr), SQLITE_OK);
        for (int copy = 0; copy < kCopies; ++copy) {
            ASSERT_EQ(sqlite3_step(rows), SQLITE_ROW);
            for (int column = 0; column < 3; ++column) {
                EXPECT_EQ(sqlite3_column_int(rows, column), copy * k.parameters + k.columns[column]) << copy;
            }
        }
        EXPECT_EQ(sqlite3_step(rows), SQLITE_DONE);
        sqlite3_finalize(rows);
        sqlite3_close(db);
    }
}

// The work-area values a finished fragment takes are those of the row its
// orgID names, whatever order the orgIDs come in: on in small and large
// steps, into gaps, back, before the first row and past the last.
TEST(TrapezoidalCutting, FinishedValuesAreThoseOfTheRowTheOrgIDNames) {
    TrapezoidStore s({});
    sqlite3* db = s.c.store.connection;
    // Rows 1 to 300 but for 40 to 59 and every seventh, values of every
    // storage class; no row 301 on.
    exec(db, "CREATE TABLE org_look (id INTEGER PRIMARY KEY AUTOINCREMENT, orgID, dose, extra, geometry BLOB);");
    exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
             "INSERT INTO org_look (id, orgID, dose, extra) SELECT i, "
             "CASE i % 5 WHEN 0 THEN NULL WHEN 1 THEN 'o' || i ELSE i * 3 END, "
             "CASE i % 4 WHEN 0 THEN NULL WHEN 1 THEN i WHEN 2 THEN 'd' || i ELSE i + 0.25 END, "
             "CASE i % 3 WHEN 0 THEN NULL WHEN 1 THEN 'extra ' || i ELSE x'00ff' || i END "
             "FROM n WHERE (i < 40 OR i > 59) AND i % 7 <> 0;");
    const auto expected = [&](const std::string& orgID) {
        std::string values;
        const std::string sql = "SELECT quote(dose) || ' ' || quote(extra) || ' ' || quote(orgID) FROM org_look "
                                "WHERE id = CAST(?1 AS INTEGER) AND ?1 GLOB '*[0-9]*' AND ?1 NOT GLOB '*[^0-9 +-]*';";
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
        sqlite3_bind_text(statement, 1, orgID.c_str(), -1, SQLITE_TRANSIENT);
        values = sqlite3_step(statement) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))
                                                        : "NULL NULL NULL";
        sqlite3_finalize(statement);
        return values;
    };
    const auto quoted = [&](const HeldValue& value) {
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT quote(?1);", -1, &statement, nullptr), SQLITE_OK);
        value.bind(statement, 1);
        sqlite3_step(statement);
        std::string text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
        return text;
    };
    std::vector<std::string> orgIDs;
    for (int id = 1; id <= 80; ++id) orgIDs.push_back(std::to_string(id));  // on one by one, across the gap
    for (const int id : {82, 85, 100, 99, 98, 150, 151, 185, 186, 250, 251, 299, 300, 301, 302, 5000, 2, 0, -3, 300,
                         120, 121, 121, 44, 61, 7, 8}) {
        orgIDs.push_back(std::to_string(id));
    }
    for (const char* other : {"NULL", "", "12abc", " 13", "+16", "9223372036854775807", "-9223372036854775808"}) {
        orgIDs.push_back(other);
    }
    FinishedFragmentValues values(db, "org_look", s.c.store.cutParameters);
    ASSERT_TRUE(values.prepared());
    const std::vector<std::uint8_t> geometry = pointBlob({1, 2}, 3857);
    for (const std::string& orgID : orgIDs) {
        SCOPED_TRACE(orgID);
        FinishedFragment finished;
        ASSERT_TRUE(values.forBlob(geometry, orgID, finished));
        ASSERT_NE(finished.source, nullptr);
        EXPECT_EQ(quoted(finished.source->dose) + " " + quoted(finished.source->extra) + " " +
                      quoted(finished.source->orgID),
                  expected(orgID));
    }
    values.release();
}

}  // namespace
