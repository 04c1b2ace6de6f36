// Steps 15 and 16: the fragments' attributes from org_<t> and their
// sub-field numbers.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "CuttingFixture.h"
#include "StoreFiles.h"
#include "cutgeometry/SubFieldGrid.h"
#include "db/TarveloErr.h"
#include "db/TvDBUtils.h"

namespace {

TEST(UpdateSubFiledNum, NumbersTheCellOfTheLowerLeftCornerTruncatingTowardZero) {
    CuttingStore c;
    CutParameters& p = c.store.cutParameters;
    p.MainFieldStartX = 10;
    p.MainFieldStartY = 20;
    p.SubFieldWidth = p.SubFieldHeight = 100;
    // Two sub fields and the field's last picometre each way, which the
    // second one owns.
    p.MainFieldWidth = p.MainFieldHeight = 201;
    ASSERT_EQ(c.store.CreateFinalTable(c.t), 0);
    struct Case {
        std::int64_t x, y;
        const char* numbers;
    };
    const std::vector<Case> cases = {{109, 20, "0 0"}, {110, 119, "1 0"}, {110, 120, "1 1"}, {-40, 20, "0 0"},
                                     {-91, -81, "-1 -1"}, {210, 220, "1 1"}};
    for (const Case& k : cases) {
        exec(c.store.connection, "INSERT INTO cut (type, geometry) VALUES ('Polygon', GeomFromText('POLYGON((" +
                                     std::to_string(k.x) + " " + std::to_string(k.y) + ", " + std::to_string(k.x + 5) +
                                     " " + std::to_string(k.y) + ", " + std::to_string(k.x + 5) + " " +
                                     std::to_string(k.y + 5) + ", " + std::to_string(k.x) + " " + std::to_string(k.y) +
                                     "))', 3857));");
    }
    exec(c.store.connection, "INSERT INTO cut (type) VALUES ('Point');");
    // A kept circle whose outline reaches 1 pm past its rounded circle, into
    // the cell on the left: numbered by centre and radius, in the cell that
    // holds the circle.
    exec(c.store.connection, "INSERT INTO cut (type, centerX, centerY, radius1, geometry) VALUES ('Circle', 160, 70, "
                             "50, GeomFromText('POLYGON((109 19, 211 19, 211 121, 109 121, 109 19))', 3857));");
    ASSERT_EQ(c.store.UpdateSubFiledNum(c.t), TvErrSuccess);
    std::vector<std::vector<std::string>> rows;
    ASSERT_EQ(queryRows(c.store.connection, "SELECT ifnull(xNum, 'NULL') || ' ' || ifnull(yNum, 'NULL') FROM cut ORDER BY id;", 1, rows), 0);
    ASSERT_EQ(rows.size(), cases.size() + 2);
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(rows[i][0], cases[i].numbers) << i;
    EXPECT_EQ(rows[cases.size()][0], "NULL NULL");
    EXPECT_EQ(rows.back()[0], "1 0");

    testing::internal::CaptureStdout();
    EXPECT_EQ(c.store.UpdateSubFiledNum(c.t), TvErrSubFieldNumbering);
    const std::string out = testing::internal::GetCapturedStdout();
    // The numbers are held to the field's last sub field.
    EXPECT_EQ(out.rfind("ALTER TABLE cut add column xNum integer; ALTER TABLE cut add column yNum integer;update cut set "
                        "xNum = min(( ((CASE WHEN type='Circle' AND centerX IS NOT NULL AND radius1 IS NOT NULL THEN "
                        "centerX-CEIL(radius1) ELSE ST_MinX(ST_Envelope(geometry)) END) - 10) / 100 ) | 0, 1),  "
                        "yNum = min(( ((CASE WHEN type='Circle' AND centerY IS NOT NULL AND radius1 IS NOT NULL THEN "
                        "centerY-CEIL(radius1) ELSE ST_MinY(ST_Envelope(geometry)) END) - 20) / 100 ) | 0, 1) "
                        "where 1 = 1;failed err :1",
                        0),
              0U)
        << out;
}

TEST(UpdateNewShapes, FragmentsTakeDoseExtraAndSourceIdOfTheirWorkAreaRow) {
    CuttingStore c;
    exec(c.store.connection,
         "CREATE TABLE org_cut (id INTEGER PRIMARY KEY, orgID INTEGER, dose REAL, extra TEXT);"
         "INSERT INTO org_cut VALUES (1, 501, 2.5, 'a'), (2, 502, 7, NULL);");
    ASSERT_EQ(c.store.CreateFinalTable(c.t), 0);
    exec(c.store.connection,
         "INSERT INTO cut (orgID, dose, extra, type) VALUES (1, 0, 'x', 'Polygon'), (2, 0, 'y', 'Polygon'), "
         "(NULL, 9, 'kept', 'Polygon'), (77, 9, 'gone', 'Polygon');");
    {
        auto flag = std::make_shared<std::atomic<bool>>(true);
        const SharedCancelFlag previous = setThreadCancelFlag(flag);
        EXPECT_EQ(c.store.UpdateNewShapes(c.t), TvErrCancelled);
        EXPECT_EQ(c.store.UpdateSubFiledNum(c.t), TvErrCancelled);
        restoreThreadCancelFlag(previous);
    }
    ASSERT_EQ(c.store.UpdateNewShapes(c.t), TvErrSuccess);
    std::vector<std::vector<std::string>> rows;
    ASSERT_EQ(queryRows(c.store.connection,
                        "SELECT ifnull(orgID, 'NULL'), ifnull(dose, 'NULL'), ifnull(extra, 'NULL') FROM cut ORDER BY id;",
                        3, rows),
              0);
    const std::vector<std::vector<std::string>> expected = {
        {"501", "2.5", "a"}, {"502", "7.0", "NULL"}, {"NULL", "9.0", "kept"}, {"NULL", "NULL", "NULL"}};
    EXPECT_EQ(rows, expected);
    exec(c.store.connection, "DROP TABLE org_cut;");
    EXPECT_EQ(c.store.UpdateNewShapes(c.t), TvErrDoseUpdate);
}

// Every column of every row with its storage class, and the table's text.
std::vector<std::vector<std::string>> finalTable(sqlite3* db) {
    std::vector<std::vector<std::string>> rows;
    EXPECT_EQ(queryRows(db,
                        "SELECT id || ' ' || quote(type) || ' ' || quote(dose) || ' ' || typeof(dose) || ' ' || "
                        "quote(extra) || ' ' || quote(orgID) || ' ' || quote(xNum) || ' ' || quote(yNum) || ' ' || "
                        "quote(geometry) FROM cut ORDER BY id;",
                        1, rows),
              0);
    std::vector<std::vector<std::string>> text;
    EXPECT_EQ(queryRows(db, "SELECT sql FROM sqlite_master WHERE name = 'cut';", 1, text), 0);
    rows.insert(rows.end(), text.begin(), text.end());
    return rows;
}

// Steps 15 and 16 on blobs write doses and numbers in one pass; the text
// way runs them one after the other, as the steps always did.
TEST(UpdateNewShapes, NumbersInTheSamePassWhatStepSixteenWouldNumber) {
    std::vector<std::vector<std::vector<std::string>>> tables;
    for (const bool blobs : {true, false}) {
        CuttingStore c;
        c.store.readBlobs = blobs;
        CutParameters& p = c.store.cutParameters;
        p.MainFieldStartX = -30;
        p.MainFieldStartY = 20;
        p.SubFieldWidth = p.SubFieldHeight = 100;
        exec(c.store.connection,
             "CREATE TABLE org_cut (id INTEGER PRIMARY KEY, orgID INTEGER, dose REAL, extra TEXT);"
             "INSERT INTO org_cut VALUES (1, 501, 2.5, 'a'), (2, 502, 7, NULL), (3, NULL, NULL, 'n');");
        ASSERT_EQ(c.store.CreateFinalTable(c.t), 0);
        // Matched, matched without extra, matched to a row without source,
        // no orgID with values of its own (a merged circle), an orgID with
        // no work-area row, and a row without geometry.
        exec(c.store.connection,
             "INSERT INTO cut (orgID, dose, extra, type, geometry) VALUES "
             "(1, 0, 'x', 'Polygon', GeomFromText('POLYGON((-91 -81, 10 -81, 10 5, -91 -81))', 3857)), "
             "(2, 0, 'y', 'Polygon', GeomFromText('POLYGON((170 119, 175 119, 175 300, 170 119))', 3857)), "
             "(3, 1, 'z', 'Polygon', GeomFromText('POLYGON((70 20, 75 20, 75 25, 70 20))', 3857)), "
             "(NULL, 9, 'kept', 'Polygon', GeomFromText('POLYGON((69 120, 75 120, 75 125, 69 120))', 3857)), "
             "(77, 9, 'gone', 'Polygon', GeomFromText('POLYGON((1e3 1e3, 2e3 1e3, 2e3 2e3, 1e3 1e3))', 3857));"
             "INSERT INTO cut (orgID, type) VALUES (1, 'Point');"
             "INSERT INTO cut (orgID, dose, type, centerX, centerY, radius1, geometry) VALUES (NULL, 4, 'Circle', "
             "160, 70, 50, GeomFromText('POLYGON((109 19, 211 19, 211 121, 109 121, 109 19))', 3857));");
        ASSERT_EQ(c.store.UpdateNewShapes(c.t), TvErrSuccess);
        ASSERT_EQ(c.store.UpdateSubFiledNum(c.t), TvErrSuccess);
        tables.push_back(finalTable(c.store.connection));
        ASSERT_EQ(tables.back().size(), 8U);
        EXPECT_EQ(tables.back()[3][0].substr(0, 27), "4 'Polygon' 9.0 real 'kept'") << tables.back()[3][0];
    }
    EXPECT_EQ(tables[0], tables[1]);
}

// A failed pass leaves nothing of itself: step 16 finds the table as step
// 15 found it and numbers it.
TEST(UpdateNewShapes, AFailedPassLeavesTheTableForStepSixteen) {
    CuttingStore c;
    ASSERT_EQ(c.store.CreateFinalTable(c.t), 0);
    exec(c.store.connection, "INSERT INTO cut (orgID, dose, type, geometry) VALUES (1, 3, 'Polygon', "
                             "GeomFromText('POLYGON((1500 2500, 1600 2500, 1600 2600, 1500 2500))', 3857));");
    EXPECT_EQ(c.store.UpdateNewShapes(c.t), TvErrDoseUpdate);  // no org_cut
    std::vector<std::vector<std::string>> rows;
    EXPECT_NE(queryRows(c.store.connection, "SELECT xNum FROM cut;", 1, rows), 0);
    ASSERT_EQ(c.store.UpdateSubFiledNum(c.t), TvErrSuccess);
    ASSERT_EQ(queryRows(c.store.connection, "SELECT dose || ' ' || xNum || ' ' || yNum FROM cut;", 1, rows), 0);
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"3.0 1 2"}}));
}

// The number step 13 gives a fragment from its box is what step 16's
// expression gives for the same box: a quotient truncated toward zero, held
// to the 64-bit range and to the last of the field's sub fields, NULL for a
// sub field of no size.
TEST(UpdateSubFiledNum, NumbersFromABoxAsTheStatementNumbersThem) {
    CuttingStore c;
    struct Case {
        double minimum;
        std::int64_t origin, size;
        std::int64_t count = 0;  // the field's sub fields; 0 none to hold to
    };
    const std::vector<Case> cases = {
        {0, 0, 7},        {-91, -30, 7},   {-50, 20, 100},   {140, -30, 7},      {-30, -30, 7},
        {5, 0, 0},        {5, 0, -3},      {-5, 0, -3},      {1e300, 0, 1},      {-1e300, 0, 1},
        {9.2e18, -9200000000000000000, 1}, {4e12, 3, 1000}, {1.5, 0, 1},  {-2.5, 20, 100},    {9.3e18, 0, 1},
        {-9223372036854775808.0, 0, 1}, {123456789012.0, -987654321, 999999937},
        {300, 0, 100, 3}, {299, 0, 100, 3}, {1e300, 0, 1, 5}, {-1e300, 0, 1, 5}, {5, 0, 0, 3},
    };
    for (const Case& k : cases) {
        std::string expression = "((?1 - " + std::to_string(k.origin) + ") / " + std::to_string(k.size) + ") | 0";
        if (k.count > 0) expression = "min(" + expression + ", " + std::to_string(k.count - 1) + ")";
        const std::string sql = "SELECT ifnull(" + expression + ", 'NULL');";
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(c.store.connection, sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
        sqlite3_bind_double(statement, 1, k.minimum);
        ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
        const std::string expected = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
        const std::optional<std::int64_t> number = boxMinimumSubFieldNumber(k.minimum, k.origin, k.size, k.count);
        EXPECT_EQ(number ? std::to_string(*number) : "NULL", expected) << k.minimum << " " << k.origin << " " << k.size;
    }
}

}  // namespace
