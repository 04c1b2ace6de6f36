// A source layer cut along a 1000 pm sub-field grid and published through the
// cut-result writer with its comparison context, then compared the way the
// comparison dialog does it: the context loaded back from the published file.
// The cut here is SpatiaLite's intersection of every shape with every sub
// field, snapped to whole picometres, which is what the cutting passes and
// the normalizer produce for shapes whose edges cross the grid at whole
// picometres; a line lying on a sub-field edge vanishes, as it does in a cut.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "cutting/CutComparison.h"
#include "cutting/StandardCutResultWriter.h"
#include "spatialite/SpatialiteFixture.h"

namespace {

using tvtest::SqliteTestConnection;

constexpr std::int64_t kSubField = 1000;
constexpr std::int64_t kFieldSize = 4000;  // the work area is 0..3999 on both axes

struct SourceShape {
    double dose;
    std::string wkt;
};

class ComparedCut {
public:
    explicit ComparedCut(const std::vector<SourceShape>& shapes, bool gdsBacked = false) {
        tvtest::copySpatialiteTemplate(sourcePath());
        SqliteTestConnection db(sourcePath());
        db.exec("CREATE TABLE chip_L1(id INTEGER PRIMARY KEY, type TEXT, dose REAL, geometry BLOB);");
        if (gdsBacked) db.exec("CREATE TABLE GDSShapeSources(shapeId INTEGER, sourceShapeOrdinal INTEGER);");
        for (const SourceShape& shape : shapes) {
            db.exec("INSERT INTO chip_L1(type,dose,geometry) VALUES('Polygon'," + std::to_string(shape.dose) +
                    ",GeomFromText('" + shape.wkt + "',3857));");
        }
        records_ = cut(db.get());
    }

    std::filesystem::path sourcePath() const { return dir_ / "chip.db"; }
    std::filesystem::path resultPath() const { return dir_ / "chip_L1_cut_cut_result.db"; }
    std::vector<StandardCutResultShapeRecord>& records() { return records_; }

    // Publishes the records with the fingerprint of the source as it is now.
    void publish() {
        StandardCutResultRequest request;
        request.targetPath = resultPath().string();
        request.sourceDatabasePath = sourcePath().string();
        request.tableName = "chip_L1_cut";
        request.cellName = "chip_L1_cut";
        request.layer = 1;
        request.generation = 1;
        request.records = records_;
        request.hasComparisonContext = true;
        CutComparisonContext& context = request.comparisonContext;
        context.sourceDatabasePath = sourcePath().string();
        context.sourceTable = "chip_L1";
        context.sourceCell = "TOP";
        {
            SqliteTestConnection db(sourcePath());
            context.sourceFingerprint = sourceFingerprint(db.get(), "chip_L1");
        }
        context.bounds = CutComparisonBounds{0, 0, kFieldSize - 1, kFieldSize - 1};
        context.reverseTone = false;
        const StandardCutResultWriteResult written = StandardCutResultWriter::write(request);
        ASSERT_EQ(written.code, 0) << written.message;
    }

    CutComparisonResult compare() const {
        const CutComparisonContext context = loadCutComparisonContext(resultPath().string(), "chip_L1_cut");
        return compareCutResult(context.sourceDatabasePath, context.sourceTable, resultPath().string(), "chip_L1_cut",
                                context, nullptr);
    }

    void updateSource(const std::string& sql) { SqliteTestConnection(sourcePath()).exec(sql); }

    static double area(const StandardCutResultShapeRecord& record) {
        SqliteTestConnection db(":memory:");
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db.get(), "SELECT ST_Area(GeomFromWKB(?,3857));", -1, &statement, nullptr);
        sqlite3_bind_blob(statement, 1, record.geometry.data(), static_cast<int>(record.geometry.size()),
                          SQLITE_TRANSIENT);
        const double value = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_double(statement, 0) : -1.0;
        sqlite3_finalize(statement);
        return value;
    }

private:
    tvtest::TempDir dir_;
    std::vector<StandardCutResultShapeRecord> records_;

    static std::vector<StandardCutResultShapeRecord> cut(sqlite3* db) {
        const std::string cells = std::to_string(kFieldSize / kSubField - 1);
        const std::string size = std::to_string(kSubField);
        // The work area is inclusive of its last picometre, as the comparison
        // context records it.
        const std::string last = std::to_string(kFieldSize - 1);
        const std::string sql =
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<" + cells +
            "), cells AS (SELECT x.i xNum, y.i yNum, BuildMbr(x.i*" + size + ",y.i*" + size + ",MIN((x.i+1)*" + size +
            "," + last + "),MIN((y.i+1)*" + size + "," + last +
            "),3857) box FROM n x, n y), pieces AS (SELECT s.id orgID, s.dose dose, c.xNum xNum, c.yNum yNum, "
            "ST_Dimension(s.geometry) dimension, c.box box, ST_SnapToGrid(ST_Intersection(s.geometry, c.box), 1) piece "
            "FROM chip_L1 s, cells c WHERE ST_Intersects(s.geometry, c.box)=1) "
            "SELECT orgID, dose, xNum, yNum, dimension, AsBinary(piece) FROM pieces WHERE piece IS NOT NULL AND "
            "ST_IsEmpty(piece)=0 AND ST_Dimension(piece)=dimension AND NOT (dimension=1 AND "
            "ST_Covers(ST_Boundary(box), piece)=1) ORDER BY orgID, yNum, xNum;";
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sqlite3_errmsg(db);
            return {};
        }
        std::vector<StandardCutResultShapeRecord> records;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            StandardCutResultShapeRecord record;
            record.id = static_cast<std::int64_t>(records.size()) + 1;
            record.orgID = sqlite3_column_int64(statement, 0);
            record.dose = sqlite3_column_double(statement, 1);
            record.xNum = sqlite3_column_int64(statement, 2);
            record.yNum = sqlite3_column_int64(statement, 3);
            const int dimension = sqlite3_column_int(statement, 4);
            record.type = dimension == 2 ? "Polygon" : dimension == 1 ? "PolygonLine" : "Point";
            record.geometry.assign(static_cast<const char*>(sqlite3_column_blob(statement, 5)),
                                   static_cast<std::size_t>(sqlite3_column_bytes(statement, 5)));
            records.push_back(std::move(record));
        }
        sqlite3_finalize(statement);
        return records;
    }
};

void expectAllZero(const CutComparisonResult& result, const std::string& name) {
    for (const CutComparisonDoseRow& row : result.rows) {
        EXPECT_EQ(row.missingArea, 0) << name << " dose " << row.dose;
        EXPECT_EQ(row.addedArea, 0) << name << " dose " << row.dose;
        EXPECT_EQ(row.missingLength, 0) << name << " dose " << row.dose;
        EXPECT_EQ(row.addedLength, 0) << name << " dose " << row.dose;
        EXPECT_EQ(row.missingPoints, 0) << name << " dose " << row.dose;
        EXPECT_EQ(row.addedPoints, 0) << name << " dose " << row.dose;
    }
}

// Axis-parallel: a bar over three sub fields, a rectangle over four, a
// vertical line crossing two and a point. 45 degrees: a triangle and a
// diamond whose edges cross the grid at whole picometres. One shape reaches
// outside the work area and is compared only inside it.
const std::vector<SourceShape> kStraightLayer = {
    {1.0, "POLYGON((100 100,2600 100,2600 700,100 700,100 100))"},
    {2.0, "POLYGON((1200 1100,2300 1100,2300 2500,1200 2500,1200 1100))"},
    {2.0, "LINESTRING(3500 500,3500 1700)"},
    {1.0, "POINT(3900 100)"},
    {3.0, "POLYGON((0 1000,3000 1000,0 4000,0 1000))"},
    {3.0, "POLYGON((3000 2000,3800 2800,3000 3600,2200 2800,3000 2000))"},
    {1.0, "POLYGON((3500 3500,4500 3500,4500 3900,3500 3900,3500 3500))"},
};

TEST(CutComparisonEndToEnd, StraightAnd45DegreeLayersGiveZeros) {
    ComparedCut cut(kStraightLayer);
    ASSERT_GT(cut.records().size(), kStraightLayer.size()) << "the shapes were cut into fragments";
    cut.publish();
    const CutComparisonResult result = cut.compare();
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_FALSE(result.sourceChanged);
    ASSERT_EQ(result.rows.size(), 3u);
    expectAllZero(result, "straight layer");
}

TEST(CutComparisonEndToEnd, SlantedEdgesDifferByLessThanTheRounding) {
    // Edges of slopes 1/3, 7/5 and -2/11: their crossings with the grid are
    // rounded to whole picometres.
    const std::vector<SourceShape> slanted = {
        {1.0, "POLYGON((100 100,3700 1300,2500 3900,100 100))"},
        {2.0, "POLYGON((3100 150,3900 150,3900 2900,3100 150))"},
    };
    ComparedCut cut(slanted);
    cut.publish();
    const CutComparisonResult result = cut.compare();
    ASSERT_TRUE(result.ok) << result.message;
    ASSERT_EQ(result.rows.size(), 2u);
    const double outlines[] = {3600 * std::sqrt(1.0 + 1.0 / 9) + std::hypot(1200, 2600) + std::hypot(2400, 3800),
                               800 + 2750 + std::hypot(800, 2750)};
    for (std::size_t i = 0; i < 2; ++i) {
        const CutComparisonDoseRow& row = result.rows[i];
        std::cout << "slanted dose " << row.dose << ": missing " << row.missingArea << " pm2, added " << row.addedArea
                  << " pm2, outline " << outlines[i] << " pm\n";
        EXPECT_LT(row.missingArea, 2 * outlines[i]) << row.dose;
        EXPECT_LT(row.addedArea, 2 * outlines[i]) << row.dose;
        EXPECT_GT(row.missingArea + row.addedArea, 0) << row.dose << ": the rounding shows";
    }
}

TEST(CutComparisonEndToEnd, ADeletedFragmentIsMissing) {
    ComparedCut cut(kStraightLayer);
    std::vector<StandardCutResultShapeRecord>& records = cut.records();
    // The middle piece of the dose-1 bar.
    auto piece = std::find_if(records.begin(), records.end(),
                              [](const auto& r) { return r.orgID == 1 && r.xNum == 1 && r.yNum == 0; });
    ASSERT_NE(piece, records.end());
    const double area = ComparedCut::area(*piece);
    EXPECT_EQ(area, 1000.0 * 600.0);
    records.erase(piece);
    cut.publish();
    CutComparisonResult result = cut.compare();
    ASSERT_TRUE(result.ok) << result.message;
    ASSERT_EQ(result.rows.size(), 3u);
    EXPECT_EQ(result.rows[0].dose, 1.0);
    EXPECT_EQ(result.rows[0].missingArea, area);
    EXPECT_EQ(result.rows[0].addedArea, 0);
    result.rows.erase(result.rows.begin());
    expectAllZero(result, "other doses");
}

TEST(CutComparisonEndToEnd, AChangedSourceDoseMovesThatShape) {
    ComparedCut cut(kStraightLayer);
    cut.publish();
    cut.updateSource("UPDATE chip_L1 SET dose=5 WHERE id=2;");
    CutComparisonResult result = cut.compare();
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_TRUE(result.sourceChanged);
    ASSERT_EQ(result.rows.size(), 4u);
    EXPECT_EQ(result.rows[1].dose, 2.0);
    EXPECT_EQ(result.rows[1].addedArea, 1100.0 * 1400.0) << "the result still holds it at the old dose";
    EXPECT_EQ(result.rows[1].missingArea, 0);
    EXPECT_EQ(result.rows[3].dose, 5.0);
    EXPECT_EQ(result.rows[3].missingArea, 1100.0 * 1400.0) << "the source holds it at the new dose";
    EXPECT_EQ(result.rows[3].addedArea, 0);
}

TEST(CutComparisonEndToEnd, ALineOnASubFieldEdgeIsMissing) {
    ComparedCut cut({{1.0, "POLYGON((100 100,900 100,900 900,100 900,100 100))"},
                     {1.0, "LINESTRING(1000 200,1000 800)"},
                     {1.0, "LINESTRING(1500 2000,2500 2000)"}});
    cut.publish();
    const CutComparisonResult result = cut.compare();
    ASSERT_TRUE(result.ok) << result.message;
    ASSERT_EQ(result.rows.size(), 1u);
    EXPECT_EQ(result.rows[0].missingLength, 600 + 1000);
    EXPECT_EQ(result.rows[0].addedLength, 0);
    EXPECT_EQ(result.rows[0].missingArea, 0);
}

TEST(CutComparisonEndToEnd, Dose150DependsOnTheSourceKind) {
    const std::vector<SourceShape> layer = {{150.0, "POLYGON((100 100,2600 100,2600 700,100 700,100 100))"}};
    ComparedCut plain(layer);
    plain.publish();
    const CutComparisonResult refused = plain.compare();
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message, "Cannot compare invalid geometry/dose");

    ComparedCut gds(layer, true);
    gds.publish();
    const CutComparisonResult compared = gds.compare();
    ASSERT_TRUE(compared.ok) << compared.message;
    ASSERT_EQ(compared.rows.size(), 1u);
    EXPECT_EQ(compared.rows[0].dose, 150.0);
    expectAllZero(compared, "GDS-backed dose 150");
}

}  // namespace
