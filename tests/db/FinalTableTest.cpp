// Steps 15 and 16: the fragments' attributes from org_<t> and their
// sub-field numbers.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "CuttingFixture.h"
#include "StoreFiles.h"
#include "db/TarveloErr.h"
#include "db/TvDBUtils.h"

namespace {

TEST(UpdateSubFiledNum, NumbersTheCellOfTheLowerLeftCornerTruncatingTowardZero) {
    CuttingStore c;
    CutParameters& p = c.store.cutParameters;
    p.MainFieldStartX = 10;
    p.MainFieldStartY = 20;
    p.SubFieldWidth = p.SubFieldHeight = 100;
    ASSERT_EQ(c.store.CreateFinalTable(c.t), 0);
    struct Case {
        std::int64_t x, y;
        const char* numbers;
    };
    const std::vector<Case> cases = {{109, 20, "0 0"}, {110, 119, "1 0"}, {110, 120, "1 1"}, {-40, 20, "0 0"},
                                     {-91, -81, "-1 -1"}};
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
    EXPECT_EQ(out.rfind("ALTER TABLE cut add column xNum integer; ALTER TABLE cut add column yNum integer;update cut set "
                        "xNum = ( ((CASE WHEN type='Circle' AND centerX IS NOT NULL AND radius1 IS NOT NULL THEN "
                        "centerX-CEIL(radius1) ELSE ST_MinX(ST_Envelope(geometry)) END) - 10) / 100 ) | 0,  yNum = ( "
                        "((CASE WHEN type='Circle' AND centerY IS NOT NULL AND radius1 IS NOT NULL THEN "
                        "centerY-CEIL(radius1) ELSE ST_MinY(ST_Envelope(geometry)) END) - 20) / 100 ) | 0 where 1 = "
                        "1;failed err :1",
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

}  // namespace
