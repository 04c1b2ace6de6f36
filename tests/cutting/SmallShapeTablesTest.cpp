// The line-width tables of a cut result: the writers, and the reader that
// checks both tables before it hands out a single width.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "cutting/SmallShapeTables.h"
#include "spatialite/SpatialiteFixture.h"

namespace {

using tvtest::SqliteTestConnection;
using Widths = std::map<std::int64_t, std::int64_t>;

// Opens a new, empty in-memory database on each call. SQLite gives every ":memory:" connection its
// own database, so two tests or two cases can't see each other's tables, and the data is gone once
// the returned pointer is destroyed. SpatiaLite is skipped because the tables used here hold plain
// text and integers.
std::unique_ptr<SqliteTestConnection> memoryDatabase() {
    return std::make_unique<SqliteTestConnection>(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                                  SqliteTestConnection::Spatialite::Skip);
}

struct Read {
    bool ok = false;
    Widths widths;
    std::uint64_t displayWidth = 0;
    std::string error;
};

// Runs the reader on fresh output values, so whatever the result holds beyond an empty map and a
// width of 0 was put there by this one call. A failed read is reported through ok and error, not
// as a test failure, which lets callers expect either outcome.
Read readWidths(sqlite3* db, const std::string& table = "cut") {
    Read read;
    read.ok = readLineWidthMetadata(db, table, read.widths, read.displayWidth, read.error);
    return read;
}

constexpr const char* kShapes =
    "CREATE TABLE cut(id INTEGER PRIMARY KEY, type TEXT);"
    "INSERT INTO cut VALUES(1,'PolygonLine'),(2,'PolygonLine'),(3,'Polygon');";

// A cut table with two converted lines, written through the writers.
void writeConverted(sqlite3* db) {
    // Both widths lie under the threshold of 100, and 99 is the largest that may: the reader
    // refuses a width equal to the threshold. The record's converted count of 2 has to match the
    // two width rows, so a row added here needs that count raised as well.
    createLineWidthTable(db);
    insertLineWidthRow(db, "cut", 1, 10);
    insertLineWidthRow(db, "cut", 2, 99);
    saveSmallShapeProcessingRecord(db, "cut", "/data/source.db", 100, 2, 0, 0);
}

TEST(SmallShapeTables, WrittenWidthsReadBack) {
    auto db = memoryDatabase();
    db->exec(kShapes);
    const Read none = readWidths(db->get());
    EXPECT_TRUE(none.ok) << "no tables: every line is a centre line";
    EXPECT_TRUE(none.widths.empty());

    writeConverted(db->get());
    const Read read = readWidths(db->get());
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.widths, (Widths{{1, 10}, {2, 99}}));
    EXPECT_EQ(read.displayWidth, 0U);
    EXPECT_EQ(
        db->text("SELECT version||','||sourceResultPath||','||thresholdPm||','||displayLineWidthPm||','||"
                 "convertedPolygons||','||splitPolylines||','||skippedZeroSegments FROM tv_small_shape_processing;"),
        "2,/data/source.db,100,0,2,0,0");
}

TEST(SmallShapeTables, WritersRefuseWhatTheTablesDoNotHold) {
    auto db = memoryDatabase();
    std::string error;
    // The accepted thresholds run from 1 to 4294967295. Both values just outside are refused
    // before any SQL runs, which the empty sqlite_master below confirms.
    EXPECT_FALSE(saveSmallShapeProcessingRecord(db->get(), "cut", "/s.db", 0, 0, 0, 0, error));
    EXPECT_EQ(error, "曝光阈值超出范围");
    EXPECT_FALSE(saveSmallShapeProcessingRecord(db->get(), "cut", "/s.db", 4294967296ULL, 0, 0, 0, error));
    EXPECT_EQ(db->integer("SELECT count(*) FROM sqlite_master;"), 0) << "refused before touching the database";

    EXPECT_TRUE(saveSmallShapeProcessingRecord(db->get(), "cut", "/s.db", 4294967295ULL, 0, 0, 0, error));
    // The writer creates the record table itself, so a second call in the same database fails even
    // for a different table name.
    EXPECT_FALSE(saveSmallShapeProcessingRecord(db->get(), "other", "/s.db", 5, 0, 0, 0, error));
    EXPECT_EQ(error, "table tv_small_shape_processing already exists");

    ASSERT_TRUE(createLineWidthTable(db->get(), error));
    EXPECT_FALSE(createLineWidthTable(db->get(), error));
    EXPECT_EQ(error, "table tv_line_widths already exists");
    // The width limits are kept by a CHECK constraint of the table, so the refusal carries
    // SQLite's own text. The two values are the nearest ones outside the accepted 1 to 4294967295.
    for (std::int64_t width : {std::int64_t{0}, std::int64_t{4294967296}}) {
        EXPECT_FALSE(saveLineWidth(db->get(), "cut", 1, width, error)) << width;
        EXPECT_NE(error.find("CHECK constraint failed"), std::string::npos) << error;
    }
    EXPECT_TRUE(saveLineWidth(db->get(), "cut", 1, 4294967295LL, error));
    EXPECT_FALSE(saveLineWidth(db->get(), "cut", 1, 5, error)) << "one width per shape";
    EXPECT_THROW(insertLineWidthRow(db->get(), "cut", 1, 5), std::runtime_error);
}

// Each case starts from a valid version-2 table of two widths (threshold
// 100) and breaks one thing.
TEST(SmallShapeTables, ReaderRefusesEveryBrokenTable) {
    struct Case {
        const char* name;
        std::string change;
        const char* message;  // nullptr: accepted
    };
    // Builds an UPDATE without a WHERE clause, which is enough because writeConverted leaves a
    // single record row. The result ends in a semicolon, so a case can append a further statement
    // to it.
    const auto processing = [](const std::string& set) { return "UPDATE tv_small_shape_processing SET " + set + ";"; };
    const Case cases[] = {
        {"widths without a record", "DROP TABLE tv_small_shape_processing;", "线宽表缺少版本元数据"},
        {"a view named like the record",
         "DROP TABLE tv_small_shape_processing; CREATE VIEW tv_small_shape_processing "
         "AS SELECT 1;",
         "线宽表缺少版本元数据"},
        {"no record for the table", processing("tableName='other'"), "缺少转线参数"},
        {"version 3", processing("version=3"), "转线参数版本无效"},
        {"version as text", processing("version='2x'"), "结果包含非整数的必需字段"},
        {"version 1 at the largest display width",
         processing("version=1, displayLineWidthPm=2147483647000") + "DROP TABLE tv_line_widths;", nullptr},
        {"version 1 display width 0", processing("version=1, displayLineWidthPm=0"), "旧显示线宽无效"},
        {"version 1 display width beyond", processing("version=1, displayLineWidthPm=2147483647001"), "旧显示线宽无效"},
        {"version 2 display width 1", processing("displayLineWidthPm=1"), "逐图形线宽元数据无效"},
        {"negative converted count", processing("convertedPolygons=-1"), "逐图形线宽元数据无效"},
        {"one record column more", "ALTER TABLE tv_small_shape_processing ADD COLUMN extra INTEGER;",
         "转线元数据字段不完整或版本不匹配"},
        {"empty source path", processing("sourceResultPath=''"), "转线来源、阈值或统计无效"},
        {"source path as a blob", processing("sourceResultPath=x'41'"), "转线来源、阈值或统计无效"},
        {"threshold 0", processing("thresholdPm=0"), "转线来源、阈值或统计无效"},
        {"threshold 4294967296", processing("thresholdPm=4294967296"), "转线来源、阈值或统计无效"},
        {"negative split count", processing("splitPolylines=-1"), "转线来源、阈值或统计无效"},
        {"missing width table", "DROP TABLE tv_line_widths;", "逐线宽度字段不完整或版本不匹配"},
        {"one width column more", "ALTER TABLE tv_line_widths ADD COLUMN extra INTEGER;",
         "逐线宽度字段不完整或版本不匹配"},
        {"width equal to the threshold", "UPDATE tv_line_widths SET lineWidthPm=100 WHERE shapeId=2;",
         "逐图形线宽或关联图形无效"},
        {"width of a Polygon row", "UPDATE tv_line_widths SET shapeId=3 WHERE shapeId=2;", "逐图形线宽或关联图形无效"},
        {"width of no row", "UPDATE tv_line_widths SET shapeId=9 WHERE shapeId=2;", "结果缺少文本字段"},
        {"more widths than converted polygons", processing("convertedPolygons=1"), "转线数量与线宽记录不一致"},
        {"no widths and none converted", processing("convertedPolygons=0") + "DELETE FROM tv_line_widths;", nullptr},
        {"widths of another table do not count", "UPDATE tv_line_widths SET tableName='other' WHERE shapeId=2;",
         "转线数量与线宽记录不一致"},
    };
    // Each case gets its own database with the valid tables written first, so one change can't
    // hide or cause the refusal of another. For example, moving one of the two width rows to
    // another table name leaves one width against a converted count of 2, and the read fails on
    // that mismatch.
    for (const Case& c : cases) {
        auto db = memoryDatabase();
        db->exec(kShapes);
        writeConverted(db->get());
        db->exec(c.change);
        const Read read = readWidths(db->get());
        EXPECT_EQ(read.ok, c.message == nullptr) << c.name << ": " << read.error;
        if (c.message != nullptr) {
            EXPECT_EQ(read.error, c.message) << c.name;
        }
    }
    auto legacy = memoryDatabase();
    legacy->exec(kShapes);
    writeConverted(legacy->get());
    // Unlike the version 1 case in the list, this one keeps the width table with its two valid
    // rows. The empty map therefore shows that the rows were passed over, not that they were
    // absent.
    legacy->exec("UPDATE tv_small_shape_processing SET version=1, displayLineWidthPm=2147483647000;");
    const Read read = readWidths(legacy->get());
    EXPECT_TRUE(read.ok);
    EXPECT_EQ(read.displayWidth, 2147483647000ULL);
    EXPECT_TRUE(read.widths.empty()) << "version 1 never reads per-shape widths";
}

}  // namespace
