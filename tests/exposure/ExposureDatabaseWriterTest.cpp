// The exposure export end to end on cut results written by the cut-result
// writer: the five tables, the previews, lossless read-back, the refusals,
// progress, cancellation at every stage and publication without replacing.
#include <gtest/gtest.h>

#include <QImage>
#include <QString>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ExportFixture.h"
#include "TestSupport.h"
#include "exposure/ExportLeftovers.h"
#include "exposure/ExposureDatabaseWriter.h"
#include "spatialite/SpatialiteFixture.h"

namespace fs = std::filesystem;

namespace {

using edbtest::cutRequest;
using edbtest::polygonRecord;
using edbtest::writeCutResult;
using tvtest::SqliteTestConnection;

ExposureExportRequest exportRequest(const fs::path& cut, const fs::path& folder, int edge = 64) {
    ExposureExportRequest r;
    r.cutResultPath = cut.string();
    r.exportFolder = folder.string();
    r.previewEdge = edge;
    return r;
}

// writeExposureDatabase with a result the caller can watch while it runs.
void run(const ExposureExportRequest& request, ExposureExportResult& result) {
    try {
        writeExposureDatabase(request, result);
    } catch (const std::exception& e) {
        result.error = e.what();
    }
}

std::string rows(SqliteTestConnection& db, const std::string& columns, const std::string& table) {
    return db.text("SELECT group_concat(r, ' | ') FROM (SELECT " + columns + " AS r FROM " + table +
                   " ORDER BY rowid);");
}

// The end-to-end cut result: every kind of row, the empty middle column.
class Export : public testing::Test {
protected:
    Export() {
        StandardCutResultRequest r = cutRequest(cut_);
        r.smallShapeThresholdPm = 50;
        r.records = {
            polygonRecord(1, 2, 0, {{900, 0}, {910, 0}, {910, 600}, {900, 600}}),  // becomes a 10 pm line
            line(2, 2, 0, 1000, -200, 1200, -200),
            polygonRecord(3, 0, 0, {{-1100, -200}, {-900, -200}, {-900, 0}, {-1100, 0}}, 2.5),
            polygonRecord(4, 0, 0, {{-1200, -300}, {-700, -300}, {-700, 200}}),
            polygonRecord(5, 0, 0, {{-1200, 300}, {-1200, 700}, {-800, 500}}),
            polygonRecord(6, 0, 0, {{-900, -200}, {-300, -200}, {-400, 100}, {-800, 100}}),
            disc(7, "Circle", -700, 200, 100, 0),
            disc(8, "Ring", -900, -100, 50, 150),
            point(9, -1000, 600),
        };
        writeCutResult(r);
    }
    // How many cancellation checks a whole export of the cut makes.
    std::size_t checksOfAWholeExport() const {
        std::size_t total = 0;
        ExposureExportRequest counting = exportRequest(cut_, dir_ / "counting");
        counting.cancelCheck = [&] {
            ++total;
            return false;
        };
        EXPECT_TRUE(runExposureExport(counting).success);
        return total;
    }
    static StandardCutResultShapeRecord line(std::int64_t id, std::int64_t xNum, std::int64_t yNum, double x1,
                                             double y1, double x2, double y2) {
        StandardCutResultShapeRecord record;
        record.id = id;
        record.type = "PolygonLine";
        record.geometry = edbtest::lineWkb(x1, y1, x2, y2);
        record.dose = 1;
        record.xNum = xNum;
        record.yNum = yNum;
        return record;
    }
    static StandardCutResultShapeRecord disc(std::int64_t id, const char* type, std::int64_t cx, std::int64_t cy,
                                             double r1, double r2) {
        const double r = std::max(r1, r2);
        StandardCutResultShapeRecord record =
            polygonRecord(id, 0, 0, {{cx - r, cy - r}, {cx + r, cy - r}, {cx + r, cy + r}, {cx - r, cy + r}});
        record.type = type;
        record.centerX = cx;
        record.centerY = cy;
        record.radius1 = r1;
        record.radius2 = r2;
        return record;
    }
    static StandardCutResultShapeRecord point(std::int64_t id, double x, double y) {
        StandardCutResultShapeRecord record;
        record.id = id;
        record.type = "Point";
        record.geometry = edbtest::pointWkb(x, y);
        record.dose = 1;
        return record;
    }
    // Changes the cut result outside the writer, as an old or foreign file would be.
    void alter(const std::string& sql) {
        SqliteTestConnection db(cut_);
        db.exec(sql);
    }
    // The catalog without the writer's CHECK constraints, for values it refuses.
    void looseCatalog() {
        alter("CREATE TABLE loose AS SELECT * FROM tv_graph_tables; DROP TABLE tv_graph_tables; "
              "ALTER TABLE loose RENAME TO tv_graph_tables;");
    }

    tvtest::TempDir dir_;
    fs::path cut_ = dir_ / "cut_result.db";
    fs::path folder_ = dir_ / "导出_一";
};

TEST_F(Export, WritesEveryTableAndPreviewLosslessly) {
    const std::string cutBytes = tvtest::readFile(cut_);
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    ExposureExportRequest request = exportRequest(cut_, folder_, 96);
    request.progress = [&](std::int64_t done, std::int64_t total) { reports.emplace_back(done, total); };
    const ExposureExportResult result = runExposureExport(request);
    ASSERT_TRUE(result.success) << result.error;
    EXPECT_FALSE(result.cancelled);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.keptFolder, "");
    EXPECT_EQ(result.edbPath, (folder_ / "exposure.edb").string());
    EXPECT_EQ(result.graphicCount, 9);
    EXPECT_EQ(result.subfieldCount, 2);
    EXPECT_EQ(reports, (std::vector<std::pair<std::int64_t, std::int64_t>>{{9, 9}}));
    EXPECT_FALSE(fs::exists(folder_ / "exposure.edb.partial"));
    EXPECT_EQ(tvtest::readFile(cut_), cutBytes) << "the cut result is only read";

    SqliteTestConnection db(folder_ / "exposure.edb", SQLITE_OPEN_READONLY, SqliteTestConnection::Spatialite::Skip);
    const double area = 395000.0 + std::acos(-1.0) * 30000.0;
    EXPECT_EQ(rows(db,
                   "id||','||layerId||','||layerName||','||dataUnit||','||chipSizeX||','||chipSizeY||','||mainSizeX||','"
                   "||mainSizeY||','||mainBitNum||','||subSizeX||','||subSizeY||','||subBitNum||','||mainNum||','||"
                   "subNum||','||graphicNum||','||graphicArea",
                   "t_exposure_layer"),
              "1,5,TOP,PM,10000,8000,2500,1000,20,1000,1000,16,1,2,9," + std::to_string(std::llround(area)));
    EXPECT_EQ(rows(db,
                   "id||','||layerId||','||rowIndex||','||colIndex||','||startX||','||startY||','||sizeX||','||sizeY||"
                   "','||graphicNum",
                   "t_exposure_mainfield"),
              "1,5,1,2,-1200,-300,2500,1000,9");
    EXPECT_EQ(rows(db,
                   "id||','||layerId||','||mainId||','||rowIndex||','||colIndex||','||startX||','||startY||','||sizeX||"
                   "','||sizeY||','||graphicNum||','||previewFile",
                   "t_exposure_subfield"),
              "1,5,1,0,0,0,0,1000,1000,7,previews/L5/main_r1_c2/r0_c0.png | "
              "2,5,1,0,2,2000,0,500,1000,2,previews/L5/main_r1_c2/r0_c2.png");
    EXPECT_EQ(rows(db,
                   "id||':'||layerId||','||mainId||','||mainRow||','||mainCol||','||subId||','||subRow||','||subCol||"
                   "' '||type||' d'||dose||' '||X||','||Y||','||insideRadius||','||outsideRadius||','||X1||','||Y1||','"
                   "||X2||','||Y2||' w'||lineWidth",
                   "t_exposure_graphic"),
              "1:5,1,1,2,1,0,0 40980 d3 0,0,0,0,100,100,200,200 w0 | "
              "2:5,1,1,2,1,0,0 40981 d1 500,500,0,0,0,0,500,500 w0 | "
              "3:5,1,1,2,1,0,0 40982 d1 1000,800,0,0,0,600,400,800 w0 | "
              "4:5,1,1,2,1,0,0 40981 d1 900,800,0,0,300,100,400,400 w0 | "
              "5:5,1,1,2,1,0,0 40978 d1 500,500,0,100,0,0,0,0 w0 | "
              "6:5,1,1,2,1,0,0 40979 d1 300,200,50,150,0,0,0,0 w0 | "
              "7:5,1,1,2,1,0,0 40984 d1 200,900,0,0,0,0,0,0 w0 | "
              "8:5,1,1,2,2,0,2 40977 d1 0,0,0,0,105,300,105,900 w10 | "
              "9:5,1,1,2,2,0,2 40977 d1 0,0,0,0,200,100,400,100 w0");
    EXPECT_EQ(rows(db, "version||','||sourceTable||','||sourceGeneration||','||dataUnit||','||areaUnit",
                   "tv_edb_manifest"),
              "2,cut,4,PM,PM2");
    EXPECT_EQ(db.integer("SELECT count(DISTINCT t) FROM (SELECT createTime t FROM t_exposure_layer UNION ALL SELECT "
                         "updateTime FROM t_exposure_layer UNION ALL SELECT createTime FROM t_exposure_mainfield UNION "
                         "ALL SELECT updateTime FROM t_exposure_mainfield UNION ALL SELECT createTime FROM "
                         "t_exposure_subfield UNION ALL SELECT updateTime FROM t_exposure_subfield UNION ALL SELECT "
                         "createTime FROM t_exposure_graphic UNION ALL SELECT updateTime FROM t_exposure_graphic);"),
              1);
    EXPECT_GT(db.integer("SELECT createTime FROM t_exposure_layer;"), 1700000000000);
    EXPECT_EQ(db.integer("SELECT count(*) FROM sqlite_master WHERE name LIKE 'spatial%' OR name LIKE 'geometry%';"), 0);
    EXPECT_EQ(edbtest::edbInvariantFailures(folder_ / "exposure.edb"), std::vector<std::string>{});

    // Read back: outline plus sub-field origin gives the fragment's vertices.
    const std::map<std::int64_t, std::set<std::pair<std::int64_t, std::int64_t>>> expectedVertices = {
        {1, {{-1100, -200}, {-900, -200}, {-900, 0}, {-1100, 0}}},
        {2, {{-1200, -300}, {-700, -300}, {-700, 200}}},
        {3, {{-1200, 300}, {-1200, 700}, {-800, 500}}},
        {4, {{-900, -200}, {-300, -200}, {-400, 100}, {-800, 100}}},
        {8, {{905, 0}, {905, 600}}},
        {9, {{1000, -200}, {1200, -200}}}};
    for (const auto& [id, vertices] : expectedVertices) {
        SCOPED_TRACE(id);
        const auto v = [&](const char* column) {
            return db.integer("SELECT " + std::string(column) + " FROM t_exposure_graphic WHERE id=" + std::to_string(id) + ";");
        };
        const std::int64_t ox = -1200 + db.integer("SELECT s.startX FROM t_exposure_graphic g JOIN t_exposure_subfield s "
                                                   "ON s.id=g.subId WHERE g.id=" + std::to_string(id) + ";");
        const std::int64_t oy = -300;
        std::vector<std::pair<std::int64_t, std::int64_t>> outline;
        switch (v("type")) {
        case 40980:
            outline = {{v("X1"), v("Y1")}, {v("X1") + v("X2"), v("Y1")}, {v("X1") + v("X2"), v("Y1") + v("Y2")},
                       {v("X1"), v("Y1") + v("Y2")}};
            break;
        case 40981:
            outline = {{v("X1"), v("Y1")}, {v("X"), v("Y1")}, {v("Y"), v("Y2")}, {v("X2"), v("Y2")}};
            break;
        case 40982:
            outline = {{v("X1"), v("Y1")}, {v("X2"), v("Y2")}, {v("X2"), v("Y")}, {v("X1"), v("X")}};
            break;
        default:
            outline = {{v("X1"), v("Y1")}, {v("X2"), v("Y2")}};
        }
        std::set<std::pair<std::int64_t, std::int64_t>> absolute;
        for (const auto& [x, y] : outline) absolute.insert({x + ox, y + oy});
        EXPECT_EQ(absolute, vertices);
    }
    EXPECT_EQ(db.text("SELECT (X-1200)||','||(Y-300)||','||outsideRadius FROM t_exposure_graphic WHERE id=5;"),
              "-700,200,100");
    EXPECT_EQ(db.text("SELECT (X-1200)||','||(Y-300)||','||insideRadius||','||outsideRadius FROM t_exposure_graphic "
                      "WHERE id=6;"),
              "-900,-100,50,150");

    // One preview of edge E per written sub field, none for the empty one.
    const fs::path previews = folder_ / "previews/L5/main_r1_c2";
    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(previews)) files.insert(entry.path().filename().string());
    EXPECT_EQ(files, (std::set<std::string>{"r0_c0.png", "r0_c2.png"}));
    for (const char* name : {"r0_c0.png", "r0_c2.png"}) {
        QImage image;
        ASSERT_TRUE(image.load(QString::fromStdString((previews / name).string()), "PNG")) << name;
        EXPECT_EQ(image.size(), QSize(96, 96));
        EXPECT_EQ(qGray(image.pixel(0, 0)), 255) << "margin";
    }
    // Sub field 0,0 at s = 0.094: the circle's centre (500, 500) at (48, 48);
    // the narrow one (500 x 1000) centres its 47 px wide content.
    QImage first(QString::fromStdString((previews / "r0_c0.png").string()), "PNG");
    EXPECT_EQ(qGray(first.pixel(48, 48)), 0);
    QImage narrow(QString::fromStdString((previews / "r0_c2.png").string()), "PNG");
    EXPECT_EQ(qGray(narrow.pixel(5, 48)), 255);
}

TEST_F(Export, RefusesRequestsBeforeTouchingAnything) {
    struct Case {
        const char* name;
        int edge;
        fs::path cut;
        fs::path folder;
        std::string error;
    };
    fs::create_directory(dir_ / "exists");
    const std::string folderRefused = "请选择不存在的导出目录；不会覆盖已有文件";
    const std::vector<Case> cases = {
        {"edge 63 before the missing file", 63, dir_ / "missing.db", folder_, "预览尺寸必须在 64–4096 像素之间"},
        {"edge 4097", 4097, cut_, folder_, "预览尺寸必须在 64–4096 像素之间"},
        {"missing cut result", 64, dir_ / "missing.db", folder_, "切割结果数据库不存在"},
        {"a folder as cut result", 64, dir_ / "exists", folder_, "切割结果数据库不存在"},
        {"existing export folder", 64, cut_, dir_ / "exists", folderRefused},
        {"missing parent", 64, cut_, dir_ / "no" / "folder", folderRefused},
        {"trailing separator", 64, cut_, fs::path(folder_.string() + "/"), folderRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ExposureExportResult result = runExposureExport(exportRequest(c.cut, c.folder, c.edge));
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.keptFolder, "");
        EXPECT_FALSE(fs::exists(folder_));
        EXPECT_FALSE(fs::exists(dir_ / "no"));
        EXPECT_TRUE(fs::is_empty(dir_ / "exists"));
    }
    for (const int edge : {64, 4096}) {
        SCOPED_TRACE(edge);
        const fs::path folder = dir_ / ("edge" + std::to_string(edge));
        const ExposureExportResult result = runExposureExport(exportRequest(cut_, folder, edge));
        EXPECT_TRUE(result.success) << result.error;
        EXPECT_EQ(QImage(QString::fromStdString((folder / "previews/L5/main_r1_c2/r0_c0.png").string())).width(), edge);
    }
}

TEST_F(Export, RefusesCutResultsItCannotExportWithNothingCreated) {
    const std::string invalid = "只有有效的切割结果数据库可以导出 EDB";
    const std::string badGrid = "主场/子场参数或位数无效，或超过 uint32 几何范围";
    struct Case {
        const char* name;
        bool loose;  // catalog values the cut-result writer itself refuses
        std::string sql;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"two catalog rows", true,
         "INSERT INTO tv_graph_tables SELECT 'other',role,schemaVersion,cellName,layer,coordinateUnitPm,generation,"
         "exposureDatabasePath,exposureGeneration FROM tv_graph_tables;",
         "当前导出要求结果库只包含一个图层/主场目录"},
        {"role source", true, "UPDATE tv_graph_tables SET role='source';", invalid},
        {"schema version 1", true, "UPDATE tv_graph_tables SET schemaVersion=1;", invalid},
        {"layer 128", true, "UPDATE tv_graph_tables SET layer=128;", invalid},
        {"negative layer", true, "UPDATE tv_graph_tables SET layer=-1;", invalid},
        {"empty cell", true, "UPDATE tv_graph_tables SET cellName='';", invalid},
        {"unit 0", true, "UPDATE tv_graph_tables SET coordinateUnitPm=0;", invalid},
        {"layer as text", true, "UPDATE tv_graph_tables SET layer='five';", "数据库包含缺失或非整数的必需字段"},
        {"no catalog", false, "DROP TABLE tv_graph_tables;",
         "数据库字段不完整或查询准备失败：SELECT tableName,role,schemaVersion,cellName,layer,coordinateUnitPm,"
         "generation FROM tv_graph_tables;"},
        {"empty catalog", false, "DELETE FROM tv_graph_tables;", "缺少切割结果目录"},
        {"version 3 with version-2 columns", false,
         "ALTER TABLE cut ADD COLUMN groupID INTEGER; ALTER TABLE cut ADD COLUMN angle1 REAL; ALTER TABLE cut ADD "
         "COLUMN angle2 REAL;",
         "切割结果字段与版本不匹配"},
        {"a column missing", false, "ALTER TABLE cut DROP COLUMN orgID;", "切割结果字段与版本不匹配"},
        {"widths without their record", false, "DROP TABLE tv_small_shape_processing;", "线宽表缺少版本元数据"},
        {"no export metadata", false, "DROP TABLE tv_cut_export_metadata;",
         "该旧切割结果缺少导出参数，请从原始图形重新切割；不会猜测或迁移旧数据"},
        {"metadata version 2", false, "UPDATE tv_cut_export_metadata SET version=2;", "导出参数缺失或版本不支持"},
        {"metadata of another table", false, "UPDATE tv_cut_export_metadata SET tableName='other';",
         "导出参数缺失或版本不支持"},
        {"sub-field size 0", false, "UPDATE tv_cut_export_metadata SET subSizeX=0;", badGrid},
        {"sub-field size 2^32", false, "UPDATE tv_cut_export_metadata SET subSizeY=4294967296;", badGrid},
        {"33 main-field bits", false, "UPDATE tv_cut_export_metadata SET mainBitNum=33;", badGrid},
        {"0 sub-field bits", false, "UPDATE tv_cut_export_metadata SET subBitNum=0;", badGrid},
        {"chip smaller than the main field", false, "UPDATE tv_cut_export_metadata SET chipSizeX=2499;", badGrid},
        {"no sub-field rows", false, "UPDATE tv_cut_export_metadata SET numSubY=0;", badGrid},
        {"main field end beyond int64", false, "UPDATE tv_cut_export_metadata SET mainStartX=9223372036854775000;",
         "坐标加法超出整数范围"},
        {"size as real", false, "UPDATE tv_cut_export_metadata SET mainSizeX=2500.5;",
         "数据库包含缺失或非整数的必需字段"},
        {"empty result table", false,
         "DELETE FROM cut; DROP TABLE tv_line_widths; DROP TABLE tv_small_shape_processing;", "切割结果为空，没有可导出的曝光图形"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string original = tvtest::readFile(cut_);
        if (c.loose) looseCatalog();
        alter(c.sql);
        const ExposureExportResult result = runExposureExport(exportRequest(cut_, folder_));
        EXPECT_FALSE(result.success);
        EXPECT_FALSE(result.cancelled);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.keptFolder, "");
        EXPECT_FALSE(fs::exists(folder_));
        fs::remove_all(folder_);
        tvtest::writeFile(cut_, original);
    }

    tvtest::writeFile(cut_, "this is not a database, only text long enough to look like a header......");
    const ExposureExportResult result = runExposureExport(exportRequest(cut_, folder_));
    EXPECT_FALSE(result.success);
    EXPECT_NE(result.error.find("数据库"), std::string::npos) << result.error;
    EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(Export, AcceptsSchemaVersion2AndOldWidthRecords) {
    looseCatalog();
    alter("UPDATE tv_graph_tables SET schemaVersion=2; ALTER TABLE cut ADD COLUMN groupID INTEGER; ALTER TABLE cut "
          "ADD COLUMN angle1 REAL; ALTER TABLE cut ADD COLUMN angle2 REAL; UPDATE tv_small_shape_processing SET "
          "version=1, displayLineWidthPm=500;");
    const ExposureExportResult result = runExposureExport(exportRequest(cut_, folder_));
    ASSERT_TRUE(result.success) << result.error;
    SqliteTestConnection db(folder_ / "exposure.edb", SQLITE_OPEN_READONLY, SqliteTestConnection::Spatialite::Skip);
    EXPECT_EQ(db.text("SELECT group_concat(lineWidth) FROM t_exposure_graphic WHERE type=40977;"), "0,0")
        << "an old record's display width is no per-line width";
}

// Nothing of a failed export is of use before its commit: the folder it made
// goes again.
TEST_F(Export, RowFailuresNameTheGraphicAndLeaveNoFolder) {
    struct Case {
        const char* name;
        std::string sql;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"row beyond the grid", "UPDATE cut SET yNum=1 WHERE id=9;", "图形 9，子场 r1_c0：子场行列超出已保存的网格参数"},
        {"negative column", "UPDATE cut SET xNum=-1 WHERE id=9;", "图形 9，子场 r0_c-1：子场行列超出已保存的网格参数"},
        {"geometry SpatiaLite cannot read", "UPDATE cut SET geometry=x'0001' WHERE id=4;",
         "图形 4，子场 r0_c0：结果图形缺少有效几何"},
        {"vertex in the next sub field", "UPDATE cut SET xNum=1 WHERE id=2;",
         "图形 2，子场 r0_c1：图形超出所属子场，无法无损导出"},
        {"xNum as text", "UPDATE cut SET xNum='zero' WHERE id=9;", "数据库包含缺失或非整数的必需字段"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string original = tvtest::readFile(cut_);
        alter(c.sql);
        const fs::path folder = dir_ / c.name;
        const ExposureExportResult result = runExposureExport(exportRequest(cut_, folder));
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.keptFolder, "");
        EXPECT_FALSE(fs::exists(folder));
        tvtest::writeFile(cut_, original);
    }
}

TEST(ExportOrder, SubfieldsInRowColumnOrderAndProgressEvery1024) {
    tvtest::TempDir dir;
    StandardCutResultRequest r = cutRequest(dir / "cut.db");
    r.records = edbtest::squares(2500);  // odd ids in column 1, even ids in column 0
    writeCutResult(r);
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    ExposureExportRequest request = exportRequest(dir / "cut.db", dir / "out");
    request.progress = [&](std::int64_t done, std::int64_t total) { reports.emplace_back(done, total); };
    const ExposureExportResult result = runExposureExport(request);
    ASSERT_TRUE(result.success) << result.error;
    EXPECT_EQ(reports, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1024, 2500}, {2048, 2500}, {2500, 2500}}));
    SqliteTestConnection db(dir / "out" / "exposure.edb", SQLITE_OPEN_READONLY, SqliteTestConnection::Spatialite::Skip);
    EXPECT_EQ(rows(db, "id||':r'||rowIndex||'c'||colIndex||'n'||graphicNum", "t_exposure_subfield"),
              "1:r0c0n1250 | 2:r0c1n1250");
    EXPECT_EQ(db.integer("SELECT count(*) FROM t_exposure_graphic WHERE (id<=1250)<>(subId=1);"), 0);
    EXPECT_EQ(db.integer("SELECT graphicArea FROM t_exposure_layer;"), 250000);
}

// A cancelCheck that records what the export had done at each of its calls
// and answers true (or throws) at one chosen call.
struct CancelScript {
    std::vector<std::int64_t> graphicsAtCall;
    std::size_t cancelAt = 0;  // 1-based; 0 never
    bool throwInstead = false;
    std::function<void()> atCall;
    ExposureExportResult* result = nullptr;

    std::function<bool()> check() {
        return [this] {
            graphicsAtCall.push_back(result->graphicCount);
            if (atCall) atCall();
            if (graphicsAtCall.size() != cancelAt) return false;
            if (throwInstead) throw std::runtime_error("cancel check broke");
            return true;
        };
    }
};

TEST_F(Export, CancelsAtEveryStageAndNeverPublishes) {
    // A full run, recording the calls: at entry, once per row, in both
    // flushes, before COMMIT and after it.
    CancelScript recording;
    ExposureExportResult recorded;
    recording.result = &recorded;
    ExposureExportRequest request = exportRequest(cut_, dir_ / "recording");
    request.cancelCheck = recording.check();
    run(request, recorded);
    ASSERT_TRUE(recorded.success) << recorded.error;
    const std::vector<std::int64_t> calls = recording.graphicsAtCall;
    ASSERT_EQ(calls.size(), 1u + 9u + 2u + 2u);

    struct Case {
        const char* name;
        std::size_t call;
        std::string error;
        bool committed;
        std::set<std::string> previews;
    };
    const std::vector<Case> cases = {
        {"at entry", 1, "导出已取消", false, {}},
        {"at the first row", 2, "导出已取消", false, {}},
        // Rows 1..7 fill sub field 0,0; row 8 opens 0,2 and flushes 0,0.
        {"in a flush", 10, "图形 1，子场 r0_c2：导出已取消", false, {}},
        {"at a later row", 11, "导出已取消", false, {"r0_c0.png"}},
        {"in the last flush", calls.size() - 2, "导出已取消", false, {"r0_c0.png"}},
        {"before COMMIT", calls.size() - 1, "导出已取消", false, {"r0_c0.png", "r0_c2.png"}},
        {"after COMMIT", calls.size(), "导出已取消", true, {"r0_c0.png", "r0_c2.png"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CancelScript script;
        ExposureExportResult result;
        script.result = &result;
        script.cancelAt = c.call;
        const fs::path folder = dir_ / c.name;
        ExposureExportRequest r = exportRequest(cut_, folder);
        r.cancelCheck = script.check();
        run(r, result);
        EXPECT_FALSE(result.success);
        EXPECT_TRUE(result.cancelled);
        EXPECT_EQ(result.error, c.error);
        EXPECT_FALSE(fs::exists(folder / "exposure.edb"));
        // Only a complete candidate keeps the folder the export made.
        if (!c.committed) {
            EXPECT_EQ(result.keptFolder, "");
            EXPECT_FALSE(fs::exists(folder));
            continue;
        }
        EXPECT_EQ(result.keptFolder, fs::absolute(folder).string());
        std::set<std::string> previews;
        for (const auto& e : fs::directory_iterator(folder / "previews/L5/main_r1_c2")) {
            previews.insert(e.path().filename().string());
        }
        EXPECT_EQ(previews, c.previews);
        EXPECT_EQ(edbtest::edbInvariantFailures(folder / "exposure.edb.partial"), std::vector<std::string>{});
    }
}

TEST(ExportCancel, ProgressHandlerInterruptsAStatement) {
    tvtest::TempDir dir;
    StandardCutResultRequest r = cutRequest(dir / "cut.db");
    r.records = edbtest::squares(3000);
    writeCutResult(r);

    // Calls beyond one per row come from SQLite's progress handler inside a
    // running statement; find the first while the rows are read.
    CancelScript recording;
    ExposureExportResult recorded;
    recording.result = &recorded;
    ExposureExportRequest request = exportRequest(dir / "cut.db", dir / "recording");
    request.cancelCheck = recording.check();
    run(request, recorded);
    ASSERT_TRUE(recorded.success) << recorded.error;
    std::size_t handlerCall = 0;
    for (std::size_t i = 1; i < recording.graphicsAtCall.size() && handlerCall == 0; ++i) {
        const std::int64_t g = recording.graphicsAtCall[i];
        if (g > 0 && g < 3000 && g == recording.graphicsAtCall[i - 1]) handlerCall = i + 1;
    }
    ASSERT_NE(handlerCall, 0u) << "the progress handler never ran";

    for (const bool throwing : {false, true}) {
        SCOPED_TRACE(throwing ? "cancelCheck throws" : "cancelCheck answers true");
        CancelScript script;
        ExposureExportResult result;
        script.result = &result;
        script.cancelAt = handlerCall;
        script.throwInstead = throwing;
        const fs::path folder = dir / (throwing ? "throwing" : "cancelled");
        ExposureExportRequest r2 = exportRequest(dir / "cut.db", folder);
        r2.cancelCheck = script.check();
        run(r2, result);
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.cancelled, !throwing);
        EXPECT_NE(result.error.find("数据库读写失败（锁占用、磁盘空间或数据错误）"), std::string::npos) << result.error;
        EXPECT_EQ(script.graphicsAtCall.size(), handlerCall) << "the interrupted statement ended the export";
        EXPECT_FALSE(fs::exists(folder / "exposure.edb"));
    }
}

TEST_F(Export, NeverReplacesAnEdbThatAppearedMeanwhile) {
    CancelScript script;
    ExposureExportResult result;
    script.result = &result;
    script.atCall = [&] {
        if (result.graphicCount == 9 && !fs::exists(folder_ / "exposure.edb")) {
            tvtest::writeFile(folder_ / "exposure.edb", "someone else's");
        }
    };
    ExposureExportRequest request = exportRequest(cut_, folder_);
    request.cancelCheck = script.check();
    run(request, result);
    EXPECT_FALSE(result.success);
    EXPECT_FALSE(result.cancelled);
    EXPECT_EQ(result.error, "EDB 目标已经存在，完整候选保留在导出目录");
    EXPECT_EQ(result.keptFolder, fs::absolute(folder_).string());
    EXPECT_EQ(tvtest::readFile(folder_ / "exposure.edb"), "someone else's");
    EXPECT_EQ(edbtest::edbInvariantFailures(folder_ / "exposure.edb.partial"), std::vector<std::string>{});
}

TEST(ExportFailure, UnknownExceptionsAreReported) {
    tvtest::TempDir dir;
    StandardCutResultRequest r = cutRequest(dir / "cut.db");
    r.records = edbtest::squares(3);
    writeCutResult(r);
    ExposureExportRequest request = exportRequest(dir / "cut.db", dir / "out");
    request.cancelCheck = [] () -> bool { throw 42; };
    const ExposureExportResult result = runExposureExport(request);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, "导出失败：未知异常");
}

// The export a kill test's child runs: of TV_EDB_CUT into TV_EDB_FOLDER,
// killing its process at the cancellation check TV_EDB_KILL_AT counts.
ExposureExportRequest exportKilledAtCheck() {
    const std::size_t killAt = std::stoul(std::getenv("TV_EDB_KILL_AT"));
    ExposureExportRequest request = exportRequest(std::getenv("TV_EDB_CUT"), std::getenv("TV_EDB_FOLDER"));
    request.cancelCheck = [killAt, calls = std::size_t{0}]() mutable {
        if (++calls == killAt) std::raise(SIGKILL);
        return false;
    };
    return request;
}

// Kill test: a child exporting kills itself at one cancellation check.
TV_CHILD_TEST(ExportKilledAtCheck) {
    const ExposureExportResult result = runExposureExport(exportKilledAtCheck());
    EXPECT_TRUE(result.success) << result.error;
}

// The same, with the data root of the parent, where the export registers.
TV_CHILD_TEST(ExportKilledInDataRoot) {
    tvtest::ScopedExecutablePath exe((fs::path(std::getenv("TV_DATA_ROOT")) / "tarvelo").string());
    runExposureExport(exportKilledAtCheck());
}

// A killed export's folder goes at the next start (or export); a live
// export's, a published one and one the user put more into stay.
TEST_F(Export, AKilledExportsFolderIsSettledAndItsNameIsFreeAgain) {
    const tvtest::DataRoot root;
    const std::size_t total = checksOfAWholeExport();
    ASSERT_FALSE(HasFailure());
    const fs::path registry = root.path() / "db" / ".export-tasks";
    EXPECT_FALSE(fs::exists(registry)) << "a finished export leaves no registration";

    const auto killedExport = [&](const fs::path& folder) {
        const tvtest::ProcessResult child =
            tvtest::runChild("ExportKilledInDataRoot", {{"TV_EDB_KILL_AT", std::to_string(total / 2)},
                                                        {"TV_EDB_CUT", cut_.string()},
                                                        {"TV_EDB_FOLDER", folder.string()},
                                                        {"TV_DATA_ROOT", root.str()}});
        EXPECT_EQ(child.exitCode, 128 + SIGKILL) << child.output;
        EXPECT_TRUE(fs::exists(folder / "exposure.edb.partial"));
        EXPECT_TRUE(fs::exists(folder / "previews"));
    };
    const fs::path killed = dir_ / "导出_killed";
    const fs::path userFiles = dir_ / "with_user_files";
    killedExport(userFiles);
    tvtest::writeFile(userFiles / "notes.txt", "mine");
    // This export settles the one before first: that folder stays, it holds
    // a file of the user's.
    killedExport(killed);
    const fs::path live = dir_ / "live";
    fs::create_directory(live);
    tvtest::writeFile(live / "exposure.edb.partial", "");
    {
        const ExportRegistration running(live.string());
        ASSERT_TRUE(running.registered());
        const ExportSettlement settlement = settleExportLeftovers();  // as a start does
        EXPECT_EQ(settlement.removed, std::vector<std::string>{killed.string()});
        EXPECT_EQ(settlement.kept, std::vector<std::string>{});
        EXPECT_TRUE(fs::exists(live / "exposure.edb.partial")) << "a running export keeps its folder";
    }
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_TRUE(fs::exists(userFiles / "notes.txt"));
    EXPECT_TRUE(fs::exists(userFiles / "exposure.edb.partial"));

    const ExposureExportResult again = runExposureExport(exportRequest(cut_, killed));
    ASSERT_TRUE(again.success) << again.error;
    EXPECT_EQ(edbtest::edbInvariantFailures(killed / "exposure.edb"), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(registry)) << "every registration is settled or removed";
}

TEST_F(Export, KilledExportLeavesNoEdbOrAValidOne) {
    const std::size_t total = checksOfAWholeExport();
    ASSERT_FALSE(HasFailure());
    for (const std::size_t at : {std::size_t{1}, total / 2, total}) {
        SCOPED_TRACE(at);
        const fs::path folder = dir_ / ("killed" + std::to_string(at));
        const tvtest::ProcessResult child = tvtest::runChild(
            "ExportKilledAtCheck",
            {{"TV_EDB_KILL_AT", std::to_string(at)}, {"TV_EDB_CUT", cut_.string()}, {"TV_EDB_FOLDER", folder.string()}});
        EXPECT_NE(child.exitCode, 0) << child.output;
        EXPECT_FALSE(fs::exists(folder / "exposure.edb"));
        if (at == total) {
            EXPECT_EQ(edbtest::edbInvariantFailures(folder / "exposure.edb.partial"), std::vector<std::string>{});
        }
    }
    const tvtest::ProcessResult unkilled = tvtest::runChild(
        "ExportKilledAtCheck",
        {{"TV_EDB_KILL_AT", "0"}, {"TV_EDB_CUT", cut_.string()}, {"TV_EDB_FOLDER", (dir_ / "whole").string()}});
    tvtest::expectChildPassed(unkilled);
    EXPECT_EQ(edbtest::edbInvariantFailures(dir_ / "whole" / "exposure.edb"), std::vector<std::string>{});
}

}  // namespace
