#include "ExportFixture.h"

#include <gtest/gtest.h>

#include "spatialite/SpatialiteFixture.h"
#include "tests/cutting/ExposureTestSupport.h"

namespace edbtest {

std::string polygonWkb(Points points) {
    points.push_back(points.front());
    return exposuretest::polygonWkb(points);
}

std::string lineWkb(double x1, double y1, double x2, double y2) {
    exposuretest::WkbWriter w;
    w.order().u32(2).ring({{x1, y1}, {x2, y2}});
    return w.bytes();
}

std::string pointWkb(double x, double y) { return exposuretest::WkbWriter().order().u32(1).f64(x).f64(y).bytes(); }

StandardCutResultShapeRecord polygonRecord(std::int64_t id, std::int64_t xNum, std::int64_t yNum, const Points& points,
                                           double dose) {
    StandardCutResultShapeRecord record;
    record.id = id;
    record.type = "Polygon";
    record.geometry = polygonWkb(points);
    record.dose = dose;
    record.xNum = xNum;
    record.yNum = yNum;
    return record;
}

StandardCutResultRequest cutRequest(const std::filesystem::path& target) {
    StandardCutResultRequest r;
    r.targetPath = target.string();
    r.sourceDatabasePath = "/work/db/src.db";
    r.tableName = "cut";
    r.cellName = "TOP";
    r.layer = 5;
    r.coordinateUnitPm = 1000;
    r.generation = 4;
    r.hasExportGrid = true;
    CutExportGrid& g = r.exportGrid;
    g.chipSizeX = 10000;
    g.chipSizeY = 8000;
    g.mainRow = 1;
    g.mainCol = 2;
    g.mainStartX = -1200;
    g.mainStartY = -300;
    g.mainSizeX = 2500;
    g.mainSizeY = 1000;
    g.subSizeX = 1000;
    g.subSizeY = 1000;
    g.numSubX = 3;
    g.numSubY = 1;
    g.mainBitNum = 20;
    g.subBitNum = 16;
    return r;
}

void writeCutResult(const StandardCutResultRequest& request) {
    const StandardCutResultWriteResult written = StandardCutResultWriter::write(request);
    ASSERT_EQ(written.code, 0) << written.message;
}

std::vector<StandardCutResultShapeRecord> squares(std::int64_t n) {
    std::vector<StandardCutResultShapeRecord> records;
    for (std::int64_t id = 1; id <= n; ++id) {
        const std::int64_t column = id % 2;
        const double x = -1200.0 + 1000.0 * double(column) + double((id * 37) % 980);
        const double y = -300.0 + double((id * 53) % 980);
        records.push_back(polygonRecord(id, column, 0, {{x, y}, {x + 10, y}, {x + 10, y + 10}, {x, y + 10}}));
    }
    return records;
}

std::vector<std::string> edbInvariantFailures(const std::filesystem::path& edb) {
    tvtest::SqliteTestConnection db(edb, SQLITE_OPEN_READONLY, tvtest::SqliteTestConnection::Spatialite::Skip);
    std::vector<std::string> failures;
    const auto zero = [&](const char* name, const std::string& sql) {
        if (db.integer(sql) != 0) failures.push_back(name);
    };
    if (db.text("PRAGMA integrity_check;") != "ok") failures.push_back("integrity");
    zero("1 manifest",
         "SELECT (SELECT count(*) FROM tv_edb_manifest)<>1 OR (SELECT count(*) FROM tv_edb_manifest WHERE version=2 "
         "AND dataUnit='PM' AND areaUnit='PM2')<>1;");
    zero("2 layer",
         "SELECT (SELECT count(*) FROM t_exposure_layer)<>1 OR (SELECT count(*) FROM t_exposure_layer WHERE "
         "dataUnit='PM' AND mainNum=1 AND subNum>=1 AND graphicNum>=subNum AND mainSizeX>=1 AND mainSizeY>=1 AND "
         "subSizeX>=1 AND subSizeY>=1 AND layerId BETWEEN 0 AND 2147483647)<>1;");
    zero("3 main field",
         "SELECT (SELECT count(*) FROM t_exposure_mainfield)<>1 OR (SELECT count(*) FROM t_exposure_mainfield m, "
         "t_exposure_layer l WHERE m.layerId=l.layerId AND m.sizeX=l.mainSizeX AND m.sizeY=l.mainSizeY AND "
         "m.graphicNum=l.graphicNum AND m.id>=1 AND m.rowIndex>=0 AND m.colIndex>=0)<>1;");
    zero("4 sub fields",
         "SELECT count(*) FROM t_exposure_subfield s, t_exposure_layer l, t_exposure_mainfield m WHERE s.id<=0 OR "
         "s.layerId<>l.layerId OR s.mainId<>m.id OR s.startX<>s.colIndex*l.subSizeX OR "
         "s.startY<>s.rowIndex*l.subSizeY OR s.startX>=l.mainSizeX OR s.startY>=l.mainSizeY OR "
         "s.sizeX<>min(l.subSizeX,l.mainSizeX-s.startX) OR s.sizeY<>min(l.subSizeY,l.mainSizeY-s.startY) OR "
         "s.graphicNum<1 OR (SELECT count(*) FROM t_exposure_subfield t WHERE t.id=s.id OR (t.rowIndex=s.rowIndex "
         "AND t.colIndex=s.colIndex))<>1;");
    zero("4 sub-field count",
         "SELECT (SELECT count(*) FROM t_exposure_subfield)<>(SELECT subNum FROM t_exposure_layer);");
    zero("5 graphics",
         "SELECT count(*) FROM t_exposure_graphic g, t_exposure_layer l, t_exposure_mainfield m LEFT JOIN "
         "t_exposure_subfield s ON s.id=g.subId WHERE g.id<1 OR g.layerId<>l.layerId OR g.mainId<>m.id OR "
         "g.mainRow<>m.rowIndex OR g.mainCol<>m.colIndex OR s.id IS NULL OR s.rowIndex<>g.subRow OR "
         "s.colIndex<>g.subCol OR g.type NOT IN (40977,40978,40979,40980,40981,40982,40984) OR "
         "min(g.dose,g.X,g.Y,g.insideRadius,g.outsideRadius,g.X1,g.Y1,g.X2,g.Y2,g.lineWidth)<0 OR "
         "max(g.dose,g.X,g.Y,g.insideRadius,g.outsideRadius,g.X1,g.Y1,g.X2,g.Y2,g.lineWidth)>4294967295 OR "
         "(g.type IN (40978,40979,40984) AND (g.X>s.sizeX OR g.Y>s.sizeY)) OR "
         "(g.type=40977 AND max(g.X1,g.X2)>s.sizeX) OR (g.type=40977 AND max(g.Y1,g.Y2)>s.sizeY) OR "
         "(g.type=40980 AND (g.X1+g.X2>s.sizeX OR g.Y1+g.Y2>s.sizeY)) OR "
         "(g.type=40981 AND (max(g.X,g.Y)>s.sizeX OR g.Y2>s.sizeY)) OR "
         "(g.type=40982 AND (g.X2>s.sizeX OR max(g.X,g.Y)>s.sizeY));");
    zero("5 counts",
         "SELECT count(*) FROM t_exposure_subfield s WHERE s.graphicNum<>(SELECT count(*) FROM t_exposure_graphic g "
         "WHERE g.subId=s.id);");
    zero("5 total", "SELECT (SELECT count(*) FROM t_exposure_graphic)<>(SELECT graphicNum FROM t_exposure_layer);");
    zero("6 per type",
         "SELECT count(*) FROM t_exposure_graphic g JOIN t_exposure_subfield s ON s.id=g.subId WHERE "
         "(g.type=40978 AND (g.insideRadius<>0 OR g.outsideRadius<=0)) OR "
         "(g.type=40979 AND g.insideRadius>=g.outsideRadius) OR "
         "(g.type IN (40978,40979) AND (g.X<g.outsideRadius OR g.Y<g.outsideRadius OR "
         "g.X+g.outsideRadius>s.sizeX OR g.Y+g.outsideRadius>s.sizeY)) OR "
         "(g.type=40980 AND (g.X2<=0 OR g.Y2<=0)) OR "
         "(g.type=40981 AND (g.Y2<=g.Y1 OR g.X<g.X1 OR g.Y<g.X2 OR NOT (g.X>g.X1 OR g.Y>g.X2))) OR "
         "(g.type=40982 AND (g.X2<=g.X1 OR g.X<g.Y1 OR g.Y<g.Y2 OR NOT (g.X>g.Y1 OR g.Y>g.Y2))) OR "
         "(g.type=40977 AND g.X1=g.X2 AND g.Y1=g.Y2);");
    return failures;
}

}  // namespace edbtest
