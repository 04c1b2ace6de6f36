/*
 * Runs runSmallShapeProcessing on small cut databases and checks both the returned result and the
 * files left in the folder. The SmallShapes fixture writes an input database, builds a request for
 * it and removes its folder through a TempDir, while the free helpers build rows and read tables,
 * attributes and geometry back. The tests follow a run from refusal before a temporary file is
 * chosen, through row failures, progress and cancelling, to publishing the output under its final
 * name. Throughout, the input must keep its exact bytes. A separate child test lets a run die by
 * SIGKILL in its own process, with its paths and kill point passed through environment variables.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ExportFixture.h"
#include "TestSupport.h"
#include "cutting/SmallShapeTables.h"
#include "db/CuttingThreadContext.h"
#include "exposure/SmallShapeProcessing.h"
#include "spatialite/SpatialiteFixture.h"
#include "tests/cutting/ExposureTestSupport.h"

namespace fs = std::filesystem;

namespace {

using edbtest::polygonRecord;
using tvtest::SqliteTestConnection;

// Builds the geometry as WKB by hand, where type 2 is a LineString. Centre, radii and yNum keep
// the record's defaults, which the database shows as 0 before processing.
StandardCutResultShapeRecord polyline(std::int64_t id, const edbtest::Points& points) {
    StandardCutResultShapeRecord record;
    record.id = id;
    record.type = "PolygonLine";
    exposuretest::WkbWriter w;
    w.order().u32(2).ring(points);
    record.geometry = w.bytes();
    record.dose = 1.5;
    record.orgID = 77;
    record.xNum = 1;
    return record;
}

// The geometry is a 200 x 200 square around the circle: x from -800 to -600 and y from 100 to 300
// give the centre (-700, 200) and the radius 100 set below.
StandardCutResultShapeRecord circle(std::int64_t id) {
    StandardCutResultShapeRecord record =
        polygonRecord(id, 0, 0, {{-800, 100}, {-600, 100}, {-600, 300}, {-800, 300}});
    record.type = "Circle";
    record.centerX = -700;
    record.centerY = 200;
    record.radius1 = 100;
    return record;
}

// Every file in the folder other than the input, by name.
std::vector<std::string> otherFiles(const fs::path& folder, const fs::path& input) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        // Paths are compared as text, so the input must be spelled as the folder path plus its
        // name, as the fixture does.
        if (entry.path() != input) names.push_back(entry.path().filename().string());
    }
    return names;
}

// Opened read-only, so a mistaken path cannot create an empty database. Only sqlite_master is
// read, so SpatiaLite is not needed.
bool hasTable(const fs::path& db, const std::string& table) {
    SqliteTestConnection c(db, SQLITE_OPEN_READONLY, SqliteTestConnection::Spatialite::Skip);
    return c.integer("SELECT count(*) FROM sqlite_master WHERE name='" + table + "';") == 1;
}

// The columns of a cut row other than id and geometry, as one text.
std::string attributes(SqliteTestConnection& db, std::int64_t id) {
    // The first query builds a select list such as quote("dose")||'|'||quote("orgID"), which the
    // second runs for one row. quote() turns NULL into the text NULL; without it a single NULL
    // column would make the whole concatenation NULL, and a NULL centre could not be told from a
    // 0.
    const std::string list = db.text(
        "SELECT group_concat('quote(\"'||name||'\")', '||''|''||') FROM "
        "(SELECT name FROM pragma_table_info('cut') WHERE name NOT IN ('id','geometry') ORDER BY name);");
    return db.text("SELECT " + list + " FROM cut WHERE id=" + std::to_string(id) + ";");
}

// ST_Equals compares shapes as point sets, so the direction of a line or the starting corner of a
// polygon does not matter. The text is given SRID 3857, and a result other than 1 counts as
// different.
bool geometryIs(SqliteTestConnection& db, std::int64_t id, const std::string& wkt) {
    return db.integer("SELECT ST_Equals(geometry,GeomFromText('" + wkt + "',3857)) FROM cut WHERE id=" +
                      std::to_string(id) + ";") == 1;
}

// The members are public because the case lambdas reach them through a SmallShapes reference,
// which protected access from a derived test body would not allow.
class SmallShapes : public testing::Test {
public:
    // A cutTimeThreshold other than 0 asks for small shapes to be converted during the cut itself,
    // which gives a database that later processing refuses.
    void writeCut(std::vector<StandardCutResultShapeRecord> records, std::int64_t cutTimeThreshold = 0) {
        StandardCutResultRequest r = edbtest::cutRequest(input_);
        r.smallShapeThresholdPm = cutTimeThreshold;
        r.records = std::move(records);
        edbtest::writeCutResult(r);
    }
    // Against the default threshold of 50 this holds two thin polygons, one polyline to split and
    // three rows that stay as they are. The ids jump from 5 to 9, so a new row shows whether its
    // id follows the highest id (10) or the row count (7).
    void writeMixedCut() {
        writeCut({
            polygonRecord(1, 2, 0, {{900, 0}, {910, 0}, {910, 600}, {900, 600}}),  // 10 pm thin
            polyline(2, {{0, 0}, {0, 0}, {5, 0}, {5, 7}}),
            polygonRecord(3, 0, 0, {{-1100, -200}, {-900, -200}, {-900, 0}, {-1100, 0}}),
            polyline(4, {{100, 100}, {300, 100}}),
            circle(5),
            polygonRecord(9, 0, 0, {{-1000, 400}, {-1000, 404}, {-700, 404}, {-700, 400}}, 2.0),  // 4 pm thin
        });
    }
    SmallShapeProcessRequest request(std::uint64_t threshold = 50) const {
        SmallShapeProcessRequest r;
        r.inputPath = input_.string();
        r.outputPath = output_.string();
        r.thresholdPm = threshold;
        return r;
    }
    void alter(const std::string& sql) {
        SqliteTestConnection db(input_);
        db.exec(sql);
    }
    // The catalog without the writer's CHECK constraints, for values it refuses.
    void looseCatalog() {
        // CREATE TABLE AS copies columns and rows but no constraints or keys, so duplicate rows
        // are accepted as well. The copy has to be made before the drop, and the rename gives it
        // the name that the job looks up.
        alter("CREATE TABLE loose AS SELECT * FROM tv_graph_tables; DROP TABLE tv_graph_tables; "
              "ALTER TABLE loose RENAME TO tv_graph_tables;");
    }

    // Declared before the two paths because members are initialised in declaration order and both
    // paths are built from it.
    tvtest::TempDir dir_;
    fs::path input_ = dir_ / "cut.db";
    fs::path output_ = dir_ / "cut_lines.db";
};

TEST_F(SmallShapes, DerivesCentreLinesAndSegmentsLeavingTheInputAlone) {
    writeMixedCut();
    const std::string original = tvtest::readFile(input_);
    std::string before2;
    {
        // The scope closes this connection before the job opens the same file.
        SqliteTestConnection db(input_, SQLITE_OPEN_READONLY);
        before2 = attributes(db, 2);
    }

    const SmallShapeProcessResult result = runSmallShapeProcessing(request());
    ASSERT_TRUE(result.success) << result.error;
    EXPECT_FALSE(result.cancelled);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.keptPath, "");
    // Rows 1 and 9 are 10 and 4 pm thin, under 50; row 3 measures 200 x 200 and stays a polygon.
    EXPECT_EQ(result.convertedPolygons, 2);
    // Row 2 has four points and so three segments. The first, (0,0) to (0,0), has no length and is
    // skipped; of the other two, (0,0)-(5,0) keeps id 2 and (5,0)-(5,7) gets the new id 10.
    EXPECT_EQ(result.splitPolylines, 1);
    EXPECT_EQ(result.skippedZeroSegments, 1);
    EXPECT_EQ(tvtest::readFile(input_), original);
    EXPECT_EQ(otherFiles(dir_.path(), input_), std::vector<std::string>{"cut_lines.db"}) << "no temporary left";

    SqliteTestConnection db(output_);
    EXPECT_EQ(db.text("SELECT group_concat(id||':'||type, ' ') FROM (SELECT id,type FROM cut ORDER BY id);"),
              "1:PolygonLine 2:PolygonLine 3:Polygon 4:PolygonLine 5:Circle 9:PolygonLine 10:PolygonLine");
    EXPECT_EQ(db.integer("SELECT count(*) FROM cut WHERE id IN (1,9) AND centerX IS NULL AND centerY IS NULL AND "
                         "radius1 IS NULL AND radius2 IS NULL;"),
              2);
    // The centre line lies midway between x 900 and 910 and runs the full 600 pm of the long side.
    EXPECT_TRUE(geometryIs(db, 1, "LINESTRING(905 0,905 600)"));
    EXPECT_TRUE(geometryIs(db, 2, "LINESTRING(0 0,5 0)"));
    EXPECT_TRUE(geometryIs(db, 10, "LINESTRING(5 0,5 7)"));
    EXPECT_TRUE(geometryIs(db, 3, "POLYGON((-1100 -200,-900 -200,-900 0,-1100 0,-1100 -200))"));
    EXPECT_TRUE(geometryIs(db, 4, "LINESTRING(100 100,300 100)"));
    // Columns in name order: centerX, centerY, dose, orgID, radius1, radius2, type, xNum, yNum; a
    // rewritten line carries no centre or radii.
    EXPECT_EQ(before2, "0|0|1.5|77|0.0|0.0|'PolygonLine'|1|0");
    EXPECT_EQ(attributes(db, 2), "NULL|NULL|1.5|77|NULL|NULL|'PolygonLine'|1|0");
    EXPECT_EQ(attributes(db, 10), attributes(db, 2)) << "the split segment keeps every other column";
    EXPECT_EQ(db.integer("SELECT count(*) FROM tv_graph_tables WHERE exposureGeneration<>-1;"), 0);
    EXPECT_EQ(db.integer("SELECT count(*) FROM tv_graph_tables;"), 1);

    std::map<std::int64_t, std::int64_t> widths;
    // Starts at a value other than the expected 0, so the check below fails unless the reader
    // really sets it.
    std::uint64_t displayWidth = 99;
    std::string error;
    ASSERT_TRUE(readLineWidthMetadata(db.get(), "cut", widths, displayWidth, error)) << error;
    // Only converted polygons have a width, equal to their short side: 910 - 900 = 10 and 404 -
    // 400 = 4. The pieces of the split polyline have none.
    EXPECT_EQ(widths, (std::map<std::int64_t, std::int64_t>{{1, 10}, {9, 4}}));
    EXPECT_EQ(displayWidth, 0u);
    EXPECT_EQ(db.integer("SELECT version FROM tv_small_shape_processing;"), 2);
    EXPECT_EQ(db.text("PRAGMA integrity_check;"), "ok");
}

TEST_F(SmallShapes, RefusesBeforeChoosingATemporaryFile) {
    struct Case {
        const char* name;
        std::uint64_t threshold;
        // Runs after the input is written and may change the files or the request. It is null
        // where the threshold alone causes the refusal.
        std::function<void(SmallShapes&, SmallShapeProcessRequest&)> prepare;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"threshold 0", 0, nullptr, "曝光最小尺寸无效"},
        {"threshold 2^32", 4294967296ULL, nullptr, "曝光最小尺寸无效"},
        {"missing input", 50, [](SmallShapes&, SmallShapeProcessRequest& r) { r.inputPath += ".none"; },
         "输入结果库不存在"},
        {"existing output",
         50, [](SmallShapes& t, SmallShapeProcessRequest&) { tvtest::writeFile(t.output_, "theirs"); },
         "输出必须为新文件，不能覆盖已有数据库"},
        {"output in a missing folder", 50,
         [](SmallShapes& t, SmallShapeProcessRequest& r) { r.outputPath = (t.dir_ / "none" / "x.db").string(); },
         "输出必须为新文件，不能覆盖已有数据库"},
        {"two catalog rows", 50,
         [](SmallShapes& t, SmallShapeProcessRequest&) {
             // Has to come first, so that the insert meets no constraint. Selecting the table into
             // itself doubles its one row to two.
             t.looseCatalog();
             t.alter("INSERT INTO tv_graph_tables SELECT * FROM tv_graph_tables;");
         },
         "仅支持单图层主场结果库"},
        {"role source", 50,
         [](SmallShapes& t, SmallShapeProcessRequest&) {
             t.looseCatalog();
             t.alter("UPDATE tv_graph_tables SET role='source';");
         },
         "仅支持标准切割结果库"},
        {"schema version 1", 50,
         [](SmallShapes& t, SmallShapeProcessRequest&) {
             t.looseCatalog();
             t.alter("UPDATE tv_graph_tables SET schemaVersion=1;");
         },
         "仅支持标准切割结果库"},
        {"no catalog row", 50, [](SmallShapes& t, SmallShapeProcessRequest&) { t.alter("DELETE FROM tv_graph_tables;"); },
         "缺少结果目录"},
        {"already processed", 50,
         [](SmallShapes& t, SmallShapeProcessRequest&) { t.alter("CREATE TABLE tv_small_shape_processing(x);"); },
         "该结果已经处理过，请从未处理的切割结果重新生成"},
        {"empty result", 50, [](SmallShapes& t, SmallShapeProcessRequest&) { t.alter("DELETE FROM cut;"); },
         "切割结果为空"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left, since its edits to the input or its planted output
        // would otherwise decide this case.
        fs::remove(input_);
        fs::remove(output_);
        writeMixedCut();
        SmallShapeProcessRequest r = request(c.threshold);
        if (c.prepare) c.prepare(*this, r);
        const bool outputExisted = fs::exists(output_);
        // Read after prepare, so the comparison covers the input exactly as the job received it.
        const std::string original = tvtest::readFile(input_);
        const SmallShapeProcessResult result = runSmallShapeProcessing(r);
        EXPECT_FALSE(result.success);
        EXPECT_FALSE(result.cancelled);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.keptPath, "");
        EXPECT_EQ(tvtest::readFile(input_), original);
        EXPECT_EQ(otherFiles(dir_.path(), input_).size(), outputExisted ? 1u : 0u) << "nothing created";
        if (outputExisted) {
            EXPECT_EQ(tvtest::readFile(output_), "theirs");
        }
    }

    // A result converted while it was cut carries the record already.
    fs::remove(input_);
    writeCut({polygonRecord(1, 2, 0, {{900, 0}, {910, 0}, {910, 600}, {900, 600}})}, 50);
    EXPECT_EQ(runSmallShapeProcessing(request()).error, "该结果已经处理过，请从未处理的切割结果重新生成");
    EXPECT_FALSE(fs::exists(output_));
}

// Row 1 is a valid thin polygon that is converted before row 20 fails. A count of 1 together with
// a kept copy without tv_line_widths shows that work had begun and was rolled back.
TEST_F(SmallShapes, RowFailuresNameTheRowAndKeepAnUntouchedCopy) {
    struct Case {
        const char* name;
        StandardCutResultShapeRecord row;
        std::string sql;
        std::string error;
    };
    // Written as a Circle; the case's SQL changes the stored type to 'Ellipse' afterwards.
    StandardCutResultShapeRecord ellipse = circle(20);
    ellipse.type = "Circle";
    // The last outline crosses itself: its long edges (-1000,0)-(-990,600) and
    // (-1000,600)-(-990,0) meet at (-995,300). Its box is only 10 pm wide, so it is taken for
    // conversion and then fails the containment check.
    const std::vector<Case> cases = {
        {"unknown type", ellipse, "UPDATE cut SET type='Ellipse' WHERE id=20;", "图形 20: 未知结果图形类型"},
        {"polyline of equal points", polyline(20, {{5, 5}, {5, 5}}), "", "图形 20: 折线仅包含重合点"},
        {"centre line outside its invalid source",
         polygonRecord(20, 0, 0, {{-1000, 0}, {-990, 600}, {-1000, 600}, {-990, 0}}), "",
         "图形 20: 中心线不在有效原图形内，停止发布"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the whole folder, because each failed run leaves a kept file under a name of its
        // own.
        for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove(entry.path());
        writeCut({polygonRecord(1, 2, 0, {{900, 0}, {910, 0}, {910, 600}, {900, 600}}), c.row});
        if (!c.sql.empty()) alter(c.sql);
        const std::string original = tvtest::readFile(input_);
        const SmallShapeProcessResult result = runSmallShapeProcessing(request());
        EXPECT_FALSE(result.success);
        EXPECT_FALSE(result.cancelled);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.convertedPolygons, 1) << "counts keep the values reached";
        EXPECT_EQ(tvtest::readFile(input_), original);
        EXPECT_FALSE(fs::exists(output_));
        ASSERT_TRUE(fs::exists(result.keptPath));
        EXPECT_FALSE(hasTable(result.keptPath, "tv_line_widths")) << "the open transaction was discarded";
        // The kept name is the output name, ".partial-" and a 32-character suffix, so 21 + 32 = 53
        // characters. Only the length is checked.
        EXPECT_EQ(fs::path(result.keptPath).filename().string().size(), std::string("cut_lines.db.partial-").size() + 32);
    }
}

TEST_F(SmallShapes, ReportsProgressAndStopsOnCancel) {
    struct Case {
        std::int64_t rows;
        std::int64_t cancelAt;  // done count at which the flag goes up; 0: never
        // Holds just the reports with a done count of at least cancelAt. For cancelAt 2048 the
        // earlier report at 1024 is therefore absent from the list although it is made.
        std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    };
    const std::vector<Case> cases = {
        {2048, 0, {{1024, 2048}, {2048, 2048}}},
        {1500, 0, {{1024, 1500}, {1500, 1500}}},
        {2048, 1024, {{1024, 2048}}},
        {2048, 2048, {{2048, 2048}}},  // the last report: stops before COMMIT
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << " rows, cancel at " << c.cancelAt);
        for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove(entry.path());
        writeCut(edbtest::squares(c.rows));
        SmallShapeProcessRequest r = request(1);
        r.cancelFlag = std::make_shared<std::atomic<bool>>(false);
        std::vector<std::pair<std::int64_t, std::int64_t>> reports;
        r.progress = [&](std::int64_t done, std::int64_t total) {
            if (c.cancelAt == 0 || done >= c.cancelAt) reports.emplace_back(done, total);
            // Reports start at 1024 here, so a cancelAt of 0 never matches and the flag stays
            // down.
            if (done == c.cancelAt) r.cancelFlag->store(true);
        };
        const std::string original = tvtest::readFile(input_);
        const SmallShapeProcessResult result = runSmallShapeProcessing(r);
        EXPECT_EQ(reports, c.reports);
        EXPECT_EQ(tvtest::readFile(input_), original);
        if (c.cancelAt == 0) {
            EXPECT_TRUE(result.success) << result.error;
            continue;
        }
        EXPECT_FALSE(result.success);
        EXPECT_TRUE(result.cancelled);
        EXPECT_EQ(result.error, "处理已取消");
        EXPECT_FALSE(fs::exists(output_));
        ASSERT_TRUE(fs::exists(result.keptPath));
        // Neither table may exist even when the cancel comes at the last row, since the
        // transaction has not been committed by then.
        EXPECT_FALSE(hasTable(result.keptPath, "tv_small_shape_processing"));
        EXPECT_FALSE(hasTable(result.keptPath, "tv_line_widths"));
    }
}

TEST_F(SmallShapes, NeverReplacesAFileThatAppearsAtTheOutput) {
    writeMixedCut();
    SmallShapeProcessRequest r = request();
    // The file appears while rows are being processed, after the check for an existing output has
    // passed. Only the publishing step can still notice it, which is why the error differs from
    // that of the early refusal.
    r.progress = [&](std::int64_t, std::int64_t) { tvtest::writeFile(output_, "theirs"); };
    const SmallShapeProcessResult result = runSmallShapeProcessing(r);
    EXPECT_FALSE(result.success);
    EXPECT_FALSE(result.cancelled);
    EXPECT_EQ(result.error, "发布失败，目标可能已存在；临时结果已保留");
    EXPECT_EQ(tvtest::readFile(output_), "theirs");
    ASSERT_TRUE(fs::exists(result.keptPath));
    // Unlike a row failure or a cancel, this failure comes after the commit, so the kept file
    // holds the finished work.
    EXPECT_TRUE(hasTable(result.keptPath, "tv_small_shape_processing")) << "the processed database is kept";
    EXPECT_EQ(result.convertedPolygons, 2);
}

TEST_F(SmallShapes, PutsTheThreadsCancelFlagBack) {
    const auto mine = std::make_shared<std::atomic<bool>>(false);
    const SharedCancelFlag previous = setThreadCancelFlag(mine);
    // Covers two ways out of the job: threshold 0 is refused early, and the valid request is
    // cancelled by a flag that is already up. The refused one must not be reported as cancelled.
    for (const bool valid : {false, true}) {
        SmallShapeProcessRequest r = request(valid ? 50 : 0);
        r.cancelFlag = std::make_shared<std::atomic<bool>>(true);
        if (valid) writeMixedCut();
        const SmallShapeProcessResult result = runSmallShapeProcessing(r);
        EXPECT_EQ(result.cancelled, valid);
        // setThreadCancelFlag returns the flag it replaces, so installing mine again reads the
        // current flag without changing it.
        EXPECT_EQ(setThreadCancelFlag(mine), mine);
    }
    // Gives the thread back the flag it had before the test, so that later tests in this process
    // are unaffected.
    restoreThreadCancelFlag(previous);
}

// Kill test: a child running the small-shape job kills itself at one progress
// report (counted from 1; 0 never).
TV_CHILD_TEST(SmallShapesKilledAtReport) {
    // The parent must set all three variables, as std::getenv returns null for an unset one.
    const int killAt = std::stoi(std::getenv("TV_SS_KILL_AT"));
    int reports = 0;
    SmallShapeProcessRequest request;
    request.inputPath = std::getenv("TV_SS_INPUT");
    request.outputPath = std::getenv("TV_SS_OUTPUT");
    request.thresholdPm = 1;
    request.cancelFlag = std::make_shared<std::atomic<bool>>(false);
    request.progress = [&](std::int64_t, std::int64_t) {
        // SIGKILL cannot be caught, so no destructor, rollback or cleanup runs in the child. The
        // count is raised before the comparison, so 0 never matches.
        if (++reports == killAt) std::raise(SIGKILL);
    };
    const SmallShapeProcessResult result = runSmallShapeProcessing(request);
    EXPECT_TRUE(result.success) << result.error;
    // Reached only when no kill happened; two reports fit the 2048 rows that the parent writes.
    EXPECT_EQ(reports, 2);
}

TEST_F(SmallShapes, AKilledRunPublishesNothingAndLeavesTheInputAlone) {
    writeCut(edbtest::squares(2048));  // reports at 1024 and 2048
    const std::string original = tvtest::readFile(input_);
    for (const int at : {1, 2}) {
        SCOPED_TRACE(at);
        // Each run has its own output name, so a file from one run cannot affect the check of the
        // next.
        const fs::path output = dir_ / ("killed" + std::to_string(at) + ".db");
        const tvtest::ProcessResult child = tvtest::runChild(
            "SmallShapesKilledAtReport",
            {{"TV_SS_KILL_AT", std::to_string(at)}, {"TV_SS_INPUT", input_.string()}, {"TV_SS_OUTPUT", output.string()}});
        EXPECT_NE(child.exitCode, 0) << child.output;
        EXPECT_FALSE(fs::exists(output));
        EXPECT_EQ(tvtest::readFile(input_), original);
    }
    // The same child without a kill must pass and publish. Otherwise the non-zero exits above
    // could come from a broken setup rather than from the kill.
    const fs::path whole = dir_ / "whole.db";
    const tvtest::ProcessResult unkilled = tvtest::runChild(
        "SmallShapesKilledAtReport",
        {{"TV_SS_KILL_AT", "0"}, {"TV_SS_INPUT", input_.string()}, {"TV_SS_OUTPUT", whole.string()}});
    tvtest::expectChildPassed(unkilled);
    EXPECT_TRUE(hasTable(whole, "tv_small_shape_processing"));
    EXPECT_EQ(tvtest::readFile(input_), original);
}

}  // namespace
