// Steps 6, 10 and 14: circles and rings that fit one sub field are marked,
// then written whole to the final table (normal tone) or as outlines to the
// sub-field pieces (reverse tone).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "CuttingFixture.h"
#include "StoreFiles.h"
#include "WorkAreaSource.h"
#include "db/TarveloErr.h"
#include "db/TvDBUtils.h"

namespace {

// Holds the column values of one org_cut row as text, so that a test can give a fraction, a word
// or nothing where a number belongs. An empty string is stored as NULL.
struct OrgRow {
    std::string type;
    std::string centerX;
    std::string centerY;
    std::string radius1;
    std::string radius2;
    std::string geometry;
};

// A closed ring of four points around (x, y), first vertex on the right.
std::string diamond(std::int64_t x, std::int64_t y, std::int64_t r) {
    // diamond(1500, 1500, 400) starts at (1900, 1500), runs through (1500, 1900), (1100, 1500) and
    // (1500, 1100), and closes at (1900, 1500). The starting vertex matters to the ring cases,
    // which are built around where it falls.
    return polygonWktFromPoints(
        std::vector<ShapePoint>{{x + r, y}, {x, y + r}, {x - r, y}, {x, y - r}, {x + r, y}});
}

// org_cut as step 1 makes it (from an empty source), then the rows, with
// independent_cut over them: the state step 6 starts from. Grid: 1000 pm
// cells, work area 100000 pm.
struct SmallCircleStore {
    // The checks here are EXPECT, since gtest's ASSERT macros return from the function and cannot
    // be used in a constructor. A failed step is therefore reported and the setup carries on.
    explicit SmallCircleStore(const std::vector<OrgRow>& rows) {
        CutParameters& p = c.store.cutParameters;
        p.MainFieldWidth = p.MainFieldHeight = 100000;
        // This has to come before the prepare below, because SQLite resolves org_cut while it
        // compiles the INSERT.
        EXPECT_EQ(c.store.InterSectionWithMainField(c.t, nullptr), TvErrSuccess);
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(c.store.connection,
                                     "INSERT INTO org_cut (orgID, type, centerX, centerY, radius1, radius2, geometry) "
                                     "VALUES (?, ?, ?, ?, ?, ?, GeomFromText(?, 3857));",
                                     -1, &statement, nullptr),
                  SQLITE_OK);
        // The first row gets orgID 501 while its id is 1, so the two columns never agree. The
        // tests expect ids such as 1 and 3, and a mix-up of the columns would show as 501 or 503.
        std::int64_t orgID = 500;
        for (const OrgRow& row : rows) {
            sqlite3_bind_int64(statement, 1, ++orgID);
            int i = 2;
            // Parameter 1 is the orgID, so these six fill parameters 2 to 7 and must keep the
            // column order of the INSERT.
            for (const std::string* v : {&row.type, &row.centerX, &row.centerY, &row.radius1, &row.radius2, &row.geometry}) {
                if (v->empty()) {
                    // For the geometry, NULL goes through GeomFromText and leaves the row without
                    // an outline, as ring 11 of the first test needs.
                    sqlite3_bind_null(statement, i++);
                } else {
                    sqlite3_bind_text(statement, i++, v->c_str(), -1, SQLITE_TRANSIENT);
                }
            }
            EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(c.store.connection);
            // A stepped statement must be reset before it can be bound again. Reset keeps the old
            // bindings, but every parameter is bound anew for each row.
            sqlite3_reset(statement);
        }
        sqlite3_finalize(statement);
        EXPECT_EQ(c.store.CreateTableIndependent(c.t), TvErrSuccess);
    }

    // Gives the marked ids as text in id order. The result of the query is not checked, so a query
    // that fails without adding rows looks the same as no marks.
    std::vector<std::string> marked() {
        std::vector<std::string> ids;
        std::vector<std::vector<std::string>> rows;
        queryRows(c.store.connection, "SELECT id FROM independent_cut WHERE issmallcircle = 1 ORDER BY id;", 1, rows);
        for (const auto& row : rows) ids.push_back(row[0]);
        return ids;
    }

    CuttingStore c;
};

// Counts the statements run on a connection that start with a prefix.
struct StatementCounter {
    // SQLite keeps the address of this object as the callback's context, which is why copying is
    // deleted. A connection has one trace callback at a time, so a second counter on the same
    // connection would silence the first.
    StatementCounter(sqlite3* db, std::string prefix) : db_(db), prefix_(std::move(prefix)) {
        sqlite3_trace_v2(
            db, SQLITE_TRACE_STMT,
            [](unsigned, void* self, void*, void* sql) {
                auto* counter = static_cast<StatementCounter*>(self);
                const char* text = static_cast<const char*>(sql);
                // The match is exact in case and spacing, so a rewording of the counted query has
                // to be carried over to the prefix.
                if (std::strncmp(text, counter->prefix_.c_str(), counter->prefix_.size()) == 0) ++counter->count;
                return 0;
            },
            this);
    }
    // Tracing is switched off before the object goes, or SQLite would call back into a dead
    // counter. The connection must still be open here, so a counter is declared after the store it
    // watches.
    ~StatementCounter() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
    StatementCounter(const StatementCounter&) = delete;
    StatementCounter& operator=(const StatementCounter&) = delete;

    sqlite3* db_;
    std::string prefix_;
    int count = 0;
};

TEST(UpdateTableIndependent, MarksCirclesByCentreAndRadiusAndRingsByTheirOutline) {
    // All circles share this one outline in cell (0, 0), yet circle 3 is marked in cell (1, 0):
    // the centre and radius decide, not the geometry.
    const std::string anyOutline = diamond(500, 500, 100);
    // Circle 1 reaches from 0 to 1000 and still counts as inside its cell, and circle 5 ends at
    // 99500 + 499 = 99999, the last place allowed. Rings are stricter at the far edge: ring 10
    // reaches 1600 + 400 = 2000 and is left out, though a circle may touch that edge.
    SmallCircleStore s({
        {"Circle", "500", "500", "500", "", anyOutline},          // 1: touches both cell edges
        {"Circle", "500", "500", "500.5", "", anyOutline},        // 2: rounds up to 501
        {"Circle", "1500", "500", "400", "", anyOutline},         // 3: cell (1, 0)
        {"Circle", "1050", "500", "400", "", anyOutline},         // 4: 50 < 400
        {"Circle", "99500", "500", "499", "", anyOutline},        // 5: the work area ends at 99999
        {"Circle", "99500", "500", "500", "", anyOutline},        // 6
        {"Circle", "500", "500", "0", "", anyOutline},            // 7
        {"Circle", "500", "500", "-5", "", anyOutline},           // 8
        {"Ring", "1500", "1500", "100", "400", diamond(1500, 1500, 400)},  // 9: first vertex (1900, 1500)
        {"Ring", "1600", "1500", "100", "400", diamond(1600, 1500, 400)},  // 10: first vertex on x = 2000
        {"Ring", "", "", "", "", ""},                              // 11: no outline
        {"Polygon", "500", "500", "10", "", anyOutline},          // 12: not a candidate
        {"circle", "500", "500", "10", "", anyOutline},           // 13: the type text is exact
    });
    ASSERT_EQ(s.c.store.UpdateTableIndependent(s.c.t), TvErrSuccess);
    EXPECT_EQ(s.marked(), (std::vector<std::string>{"1", "3", "5", "9"}));
}

TEST(UpdateTableIndependent, ReadsPagesUntilAShortOne) {
    // With pages of 100, a full page does not tell whether more rows follow. So 99 circles take
    // one read, 100 take two, the second being empty, and 101 also take two.
    for (const int circles : {0, 99, 100, 101}) {
        SCOPED_TRACE(circles);
        SmallCircleStore s(std::vector<OrgRow>(circles, OrgRow{"Circle", "500", "500", "10", "", diamond(500, 500, 10)}));
        // The counter starts after the store is set up, so it sees the reads of the call under
        // test and none of the setup.
        StatementCounter reads(s.c.store.connection, "select org.id, ST_AsText(geometry),org.type");
        ASSERT_EQ(s.c.store.UpdateTableIndependent(s.c.t), TvErrSuccess);
        EXPECT_EQ(reads.count, circles / 100 + 1);
        EXPECT_EQ(static_cast<int>(s.marked().size()), circles);
    }
}

TEST(UpdateTableIndependent, ACircleWithoutANumberThrowsAndFailuresKeepTheirCodes) {
    // The exception text names the conversion that failed: stoll for a centre, stod for a radius.
    // A NULL radius is an error and not a skipped row. In the last case the digits overflow before
    // the x is reached, which gives out of range instead of invalid.
    for (const auto& [row, message] : std::vector<std::pair<OrgRow, std::string>>{
             {{"Circle", "x", "500", "10", "", diamond(500, 500, 10)}, "invalid stoll argument"},
             {{"Circle", "500", "500", "", "", diamond(500, 500, 10)}, "invalid stod argument"},
             {{"Circle", "500", "99999999999999999999x", "10", "", diamond(500, 500, 10)},
              "stoll argument out of range"}}) {
        SmallCircleStore s({{"Circle", "500", "500", "10", "", diamond(500, 500, 10)}, row});
        try {
            s.c.store.UpdateTableIndependent(s.c.t);
            ADD_FAILURE() << "no exception for " << message;
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
        // The good circle comes first and keeps its mark after the throw, so the work done before
        // a bad row is not rolled back.
        EXPECT_EQ(s.marked(), std::vector<std::string>{"1"});
    }
    SmallCircleStore twice({});
    // One run per store is the rule: the second run stops with the column's error code, even with
    // no rows to mark.
    ASSERT_EQ(twice.c.store.UpdateTableIndependent(twice.c.t), TvErrSuccess);
    EXPECT_EQ(twice.c.store.UpdateTableIndependent(twice.c.t), TvErrSmallCircleColumn);
    EXPECT_EQ(twice.c.store.markSmallCircle("missing_table", "1"), TvErrSmallCircleMark);
}

TEST(MergeSmallCircles, NormalToneWritesCirclesAndRingsWholeReverseToneOnlyTheirOutlines) {
    // The text begins with 500, which is enough for the circle to be marked as small. The whole
    // text must then arrive in the final table as a plain value, quote included.
    const std::string injected = "500'); DROP TABLE t;--";
    const std::vector<OrgRow> rows = {
        {"Circle", "500", "500", "400", "77", diamond(500, 500, 400)},
        {"Ring", "1500", "1500", "100", "400", diamond(1500, 1500, 400)},
        {"Ring", "2500", "2500", "100", "", diamond(2500, 2500, 400)},  // written as a circle
        {"Circle", injected, "3500", "400", "", diamond(500, 3500, 400)},
        {"Circle", "1050", "500", "400", "", diamond(1050, 500, 400)},  // not small
    };
    {
        SCOPED_TRACE("normal tone");
        SmallCircleStore s(rows);
        // Gives the statement inside the injected text a real table to drop, so that the check for
        // t below means something.
        exec(s.c.store.connection, "CREATE TABLE t (a);");
        ASSERT_EQ(s.c.store.UpdateTableIndependent(s.c.t), TvErrSuccess);
        ASSERT_EQ(s.c.store.CreateFinalTable(s.c.t), TvErrSuccess);
        ASSERT_EQ(s.c.store.MergeSmallCircleToNewShapes(s.c.t), TvErrSuccess);
        std::vector<std::vector<std::string>> final;
        // The join shows that orgID in the final table holds org_cut's id (1, 2, ...) and not its
        // orgID (501, 502, ...). The expected rows also show that a circle loses its radius2, here
        // 77, and that row 5, unmarked, is not written.
        ASSERT_EQ(queryRows(s.c.store.connection,
                            "SELECT c.orgID, c.type, c.centerX, c.centerY, c.radius1, ifnull(c.radius2, 'NULL'), "
                            "ST_Equals(c.geometry, o.geometry) FROM cut c JOIN org_cut o ON o.id = c.orgID ORDER BY c.id;",
                            7, final),
                  TvErrSuccess);
        const std::vector<std::vector<std::string>> expected = {
            {"1", "Circle", "500", "500", "400", "NULL", "1"},
            {"2", "Ring", "1500", "1500", "100", "400", "1"},
            {"3", "Circle", "2500", "2500", "100", "NULL", "1"},
            {"4", "Circle", injected, "3500", "400", "NULL", "1"},
        };
        EXPECT_EQ(final, expected);
        EXPECT_TRUE(tableExists(s.c.store.connection, "t"));
        EXPECT_EQ(s.c.store.MergeSmallCircleToNewShapes("missing"), TvErrFinalInsert);
    }
    {
        SCOPED_TRACE("reverse tone");
        SmallCircleStore s(rows);
        ASSERT_EQ(s.c.store.UpdateTableIndependent(s.c.t), TvErrSuccess);
        // The sub-field table is made before the merge that fills it, as CreateFinalTable is in
        // the normal tone.
        ASSERT_EQ(s.c.store.createSubFieldShapesTable(s.c.t), TvErrSuccess);
        ASSERT_EQ(s.c.store.MergeSmallCircleToSubField(s.c.t), TvErrSuccess);
        // Each pair is the source id and whether the piece equals the whole outline, so 3:1 means
        // that row 3 arrived uncut.
        EXPECT_EQ(one(s.c.store.connection,
                      "SELECT group_concat(s.orgID || ':' || ST_Equals(s.geometry, o.geometry), ' ') FROM "
                      "subfieldshapes_cut s JOIN org_cut o ON o.id = s.orgID;"),
                  "1:1 2:1 3:1 4:1");
        EXPECT_FALSE(tableExists(s.c.store.connection, "cut"));
    }
}

}  // namespace
