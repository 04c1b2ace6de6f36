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
#include <functional>
#include <set>
#include <iostream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "cutting/CutComparison.h"
#include "cutting/StandardCutResultWriter.h"
#include "platform/gdsii/GdsReader.h"
#include "spatialite/SpatialiteFixture.h"

namespace {

using tvtest::SqliteTestConnection;

// The work area: cells x cells sub fields from (x0, y0), inclusive of its
// last picometre as the comparison context records it.
struct Grid {
    // The defaults put the work area at 0 to 4000 pm in both axes, which is what every test but
    // the real-file one uses; the shapes' coordinates are chosen against it.
    std::int64_t x0 = 0;
    std::int64_t y0 = 0;
    std::int64_t subField = 1000;
    std::int64_t cells = 4;

    // Inclusive: with the defaults 0 + 1000 * 4 - 1 = 3999. This form goes into the published
    // bounds, while the cut itself works with endX and endY.
    std::int64_t lastX() const { return x0 + subField * cells - 1; }
    std::int64_t lastY() const { return y0 + subField * cells - 1; }
    // Where the last sub field ends: the cells cover the last picometre too.
    std::int64_t endX() const { return x0 + subField * cells; }
    std::int64_t endY() const { return y0 + subField * cells; }
};

// One row of the source table. The text is WKT in whole picometres, and it is pasted into SQL
// between single quotes, so it must not contain one.
struct SourceShape {
    double dose;
    std::string wkt;
};

class ComparedCut {
public:
    // Builds the source database and cuts it at once, but keeps the fragments in memory. A test
    // may alter them through records() and then has to call publish() before compare(), which
    // reads only files.
    explicit ComparedCut(const std::vector<SourceShape>& shapes, bool gdsBacked = false, Grid grid = {})
        : grid_(grid) {
        tvtest::copySpatialiteTemplate(sourcePath());
        SqliteTestConnection db(sourcePath());
        db.exec("CREATE TABLE chip_L1(id INTEGER PRIMARY KEY, type TEXT, dose REAL, geometry BLOB);");
        // The table stays empty: its presence alone is what sets a GDS-backed source apart from a
        // plain one here.
        if (gdsBacked) db.exec("CREATE TABLE GDSShapeSources(shapeId INTEGER, sourceShapeOrdinal INTEGER);");
        for (const SourceShape& shape : shapes) {
            // The id is left to SQLite, which numbers the rows 1, 2, 3 in the order of the list.
            // Tests rely on that when they pick a shape by orgID or by id.
            db.exec("INSERT INTO chip_L1(type,dose,geometry) VALUES('Polygon'," + std::to_string(shape.dose) +
                    ",GeomFromText('" + shape.wkt + "',3857));");
        }
        records_ = cut(db.get(), grid_);
    }

    std::filesystem::path sourcePath() const { return dir_ / "chip.db"; }
    std::filesystem::path resultPath() const { return dir_ / "chip_L1_cut_cut_result.db"; }
    // A mutable reference, so that a test can damage the cut. Only changes made before publish()
    // reach the result file.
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
        // A copy, so records() still gives the fragments and their count after publishing.
        request.records = records_;
        request.hasComparisonContext = true;
        CutComparisonContext& context = request.comparisonContext;
        context.sourceDatabasePath = sourcePath().string();
        context.sourceTable = "chip_L1";
        context.sourceCell = "TOP";
        {
            SqliteTestConnection db(sourcePath());
            // Taken at publishing time, not when the source was built. An update of the source
            // after this point is what makes the comparison report sourceChanged.
            context.sourceFingerprint = sourceFingerprint(db.get(), "chip_L1");
        }
        // The bounds are inclusive, hence lastX and lastY: 0 to 3999 for the default grid, not
        // 4000.
        context.bounds = CutComparisonBounds{grid_.x0, grid_.y0, grid_.lastX(), grid_.lastY()};
        context.reverseTone = false;
        const StandardCutResultWriteResult written = StandardCutResultWriter::write(request);
        // A fatal assertion leaves only this method. The calling test runs on into compare(), so a
        // failed write shows up there as a second failure.
        ASSERT_EQ(written.code, 0) << written.message;
    }

    // Uses neither records_ nor grid_: the source path, table and bounds all come back from the
    // published file, so the round trip through the writer is tested as well.
    CutComparisonResult compare() const {
        const CutComparisonContext context = loadCutComparisonContext(resultPath().string(), "chip_L1_cut");
        return compareCutResult(context.sourceDatabasePath, context.sourceTable, resultPath().string(), "chip_L1_cut",
                                context, nullptr);
    }

    void updateSource(const std::string& sql) { SqliteTestConnection(sourcePath()).exec(sql); }

    // The area of one fragment, computed by SpatiaLite in a database of its own so that no test
    // file is touched. If the query gives no row the result is -1, which no real area can equal.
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
    // Constructed before the constructor's body runs, which the path methods need: both build on
    // this directory.
    tvtest::TempDir dir_;
    Grid grid_;
    std::vector<StandardCutResultShapeRecord> records_;

    // Cuts each source row by each sub-field box it meets. ST_Intersects also accepts boxes that
    // are merely touched, whose pieces are a line or a point; the comparison of dimensions drops
    // those for polygons. A line lying along a box edge keeps its dimension in the boxes on both
    // sides, so it needs the separate ST_Covers test, which drops it from both. The bar from x 100
    // to 2600 gives three pieces, 900, 1000 and 600 pm wide.
    static std::vector<StandardCutResultShapeRecord> cut(sqlite3* db, const Grid& grid) {
        // The recursion adds a row while i is below this number, so 3 yields the indices 0 to 3,
        // four cells per axis.
        const std::string cells = std::to_string(grid.cells - 1);
        const std::string size = std::to_string(grid.subField);
        const std::string x0 = std::to_string(grid.x0), y0 = std::to_string(grid.y0);
        // These hold the exclusive ends, 4000 by default. Capped at 3999 instead, the last column
        // and row of boxes would stop 1 pm short, and a shape crossing the border would lose a
        // strip that the comparison counts as inside.
        const std::string lastX = std::to_string(grid.endX()), lastY = std::to_string(grid.endY());
        const std::string sql =
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<" + cells +
            "), cells AS (SELECT x.i xNum, y.i yNum, BuildMbr(" + x0 + "+x.i*" + size + "," + y0 + "+y.i*" + size +
            ",MIN(" + x0 + "+(x.i+1)*" + size + "," + lastX + "),MIN(" + y0 + "+(y.i+1)*" + size + "," + lastY +
            "),3857) box FROM n x, n y), pieces AS (SELECT s.id orgID, s.dose dose, c.xNum xNum, c.yNum yNum, "
            "ST_Dimension(s.geometry) dimension, c.box box, ST_SnapToGrid(ST_Intersection(s.geometry, c.box), 1) piece "
            "FROM chip_L1 s, cells c WHERE ST_Intersects(s.geometry, c.box)=1) "
            "SELECT orgID, dose, xNum, yNum, dimension, AsBinary(piece) FROM pieces WHERE piece IS NOT NULL AND "
            "ST_IsEmpty(piece)=0 AND ST_Dimension(piece)=dimension AND NOT (dimension=1 AND "
            "ST_Covers(ST_Boundary(box), piece)=1) ORDER BY orgID, yNum, xNum;";
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            // A fatal assertion needs a void function, so the failure is only recorded here and
            // the caller goes on with no fragments.
            ADD_FAILURE() << sqlite3_errmsg(db);
            return {};
        }
        std::vector<StandardCutResultShapeRecord> records;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            StandardCutResultShapeRecord record;
            // Numbered from 1 in the order of the query, by source row, then yNum, then xNum, so
            // the ids are the same in every run.
            record.id = static_cast<std::int64_t>(records.size()) + 1;
            record.orgID = sqlite3_column_int64(statement, 0);
            record.dose = sqlite3_column_double(statement, 1);
            record.xNum = sqlite3_column_int64(statement, 2);
            record.yNum = sqlite3_column_int64(statement, 3);
            const int dimension = sqlite3_column_int(statement, 4);
            // The dimension is the source shape's, but the query kept only pieces of that same
            // dimension, so the type fits the piece too.
            record.type = dimension == 2 ? "Polygon" : dimension == 1 ? "PolygonLine" : "Point";
            // The blob belongs to the statement and is gone at the next step, so its bytes are
            // copied with their explicit length; WKB contains zero bytes.
            record.geometry.assign(static_cast<const char*>(sqlite3_column_blob(statement, 5)),
                                   static_cast<std::size_t>(sqlite3_column_bytes(statement, 5)));
            records.push_back(std::move(record));
        }
        sqlite3_finalize(statement);
        return records;
    }
};

// Demands exact zeros, without a tolerance. A result without rows would pass, so callers assert
// the number of rows first.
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
    // One row per dose, not per shape: seven shapes share the doses 1, 2 and 3.
    ASSERT_EQ(result.rows.size(), 3u);
    expectAllZero(result, "straight layer");
}

// The edge from (100,100) to (3700,1300) meets x = 2000 at y = 733.33, which the cut stores as
// 733. Such shifts of less than a picometre along an edge change the area by less than the edge's
// length times 1 pm, so twice the outline is a generous limit.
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
    // Outline lengths in the order of the rows, dose 1 then dose 2. The first triangle's is about
    // 11153 pm, which allows some 22305 pm2 each way.
    const double outlines[] = {3600 * std::sqrt(1.0 + 1.0 / 9) + std::hypot(1200, 2600) + std::hypot(2400, 3800),
                               800 + 2750 + std::hypot(800, 2750)};
    for (std::size_t i = 0; i < 2; ++i) {
        const CutComparisonDoseRow& row = result.rows[i];
        std::cout << "slanted dose " << row.dose << ": missing " << row.missingArea << " pm2, added " << row.addedArea
                  << " pm2, outline " << outlines[i] << " pm\n";
        EXPECT_LT(row.missingArea, 2 * outlines[i]) << row.dose;
        EXPECT_LT(row.addedArea, 2 * outlines[i]) << row.dose;
        // Guards against a comparison that passes the limits above by reporting nothing at all.
        EXPECT_GT(row.missingArea + row.addedArea, 0) << row.dose << ": the rounding shows";
    }
}

// The polygons of a GDSII file seen from its top cell, in whole picometres,
// placed through every reference (reflection, magnification, rotation,
// displacement in that order). References of this file have no repetition.
std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> flattenedPolygons(const std::filesystem::path& path) {
    tv::gdsii::GdsReadStatus status;
    const tv::gdsii::Library library = tv::gdsii::readGds(path, 1e-12, 1e-2, status);
    EXPECT_FALSE(status.isFailure()) << status.message;
    // Cells that some reference points to. Those left out are the top cells, from which the walk
    // starts; starting from a referenced cell too would yield its polygons twice.
    std::set<const tv::gdsii::Cell*> referenced;
    for (const auto& cell : library.cell_array)
        for (const auto& reference : cell->reference_array) referenced.insert(reference->cell);
    std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> out;
    // An affine map: x' = m11*x + m12*y + dx and y' = m21*x + m22*y + dy. The defaults are the
    // identity, used for a top cell.
    struct Placement {
        double m11 = 1, m12 = 0, m21 = 0, m22 = 1, dx = 0, dy = 0;
    };
    // A std::function captured by reference, because the lambda calls itself for child cells.
    const std::function<void(const tv::gdsii::Cell&, const Placement&)> walk = [&](const tv::gdsii::Cell& cell,
                                                                                const Placement& p) {
        for (const auto& polygon : cell.polygon_array) {
            std::vector<std::pair<std::int64_t, std::int64_t>> ring;
            for (const tv::gdsii::Vec2& v : polygon->point_array) {
                // Rounded only here, after the whole chain of placements has been applied in
                // doubles, so rounding does not add up from level to level.
                ring.emplace_back(std::llround(p.m11 * v.x + p.m12 * v.y + p.dx),
                                  std::llround(p.m21 * v.x + p.m22 * v.y + p.dy));
            }
            out.push_back(ring);
        }
        for (const auto& reference : cell.reference_array) {
            EXPECT_EQ(reference->repetition->type, tv::gdsii::RepetitionType::None);
            if (reference->cell == nullptr) continue;
            const double c = std::cos(reference->rotation) * reference->magnification;
            const double s = std::sin(reference->rotation) * reference->magnification;
            // Reflection negates y before the rotation. With a reflection, 90 degrees and
            // magnification 1, the matrix is 0, 1, 1, 0: the child point (2,3) becomes (2,-3),
            // then (3,2), then moves by the origin.
            const double f = reference->x_reflection ? -1.0 : 1.0;
            // Child point q maps to R*M*F*q + origin in this cell, then p applies.
            const Placement local{c, -s * f, s, c * f, reference->origin.x, reference->origin.y};
            // The parent's matrix times the local one, in that order, and the local origin sent
            // through the parent's map. Swapping the factors would misplace children of rotated or
            // reflected cells.
            walk(*reference->cell, {p.m11 * local.m11 + p.m12 * local.m21, p.m11 * local.m12 + p.m12 * local.m22,
                                    p.m21 * local.m11 + p.m22 * local.m21, p.m21 * local.m12 + p.m22 * local.m22,
                                    p.m11 * local.dx + p.m12 * local.dy + p.dx, p.m21 * local.dx + p.m22 * local.dy + p.dy});
        }
    };
    for (const auto& cell : library.cell_array)
        if (!referenced.count(cell.get())) walk(*cell, {});
    return out;
}

TEST(CutComparisonEndToEnd, TheRotatedLayerOfARealFileDiffersByLessThanTheRounding) {
    TV_REQUIRE_REAL_TESTDATA();
    const auto polygons = flattenedPolygons(tvtest::realTestDataDir() / "gds" / "issue_568_au.gds");
    // Only the first polygon is used below, so a file with more would be compared in part.
    ASSERT_EQ(polygons.size(), 1u);
    const auto& ring = polygons[0];
    std::int64_t minX = ring[0].first, minY = ring[0].second, maxX = minX, maxY = minY;
    double outline = 0;
    std::string wkt = "POLYGON((";
    for (std::size_t i = 0; i < ring.size(); ++i) {
        const auto& [x, y] = ring[i];
        // The modulo pairs the last vertex with the first, so the closing edge counts in the
        // outline.
        const auto& [nx, ny] = ring[(i + 1) % ring.size()];
        minX = std::min(minX, x), minY = std::min(minY, y), maxX = std::max(maxX, x), maxY = std::max(maxY, y);
        outline += std::hypot(double(nx - x), double(ny - y));
        wkt += std::to_string(x) + " " + std::to_string(y) + ",";
    }
    // WKT wants a closed ring: the first vertex is repeated, after the comma the loop left behind.
    wkt += std::to_string(ring[0].first) + " " + std::to_string(ring[0].second) + "))";
    // Four by four sub fields over the shape, so that every edge is cut.
    const std::int64_t subField = std::max(maxX - minX, maxY - minY) / 4 + 1;
    // The grid starts at the shape's lower left corner. The division rounds down and the added 1
    // makes up for it: an extent of 4003 gives 1001, and four fields end inclusively at 4003, just
    // on the last vertex.
    ComparedCut cut({{1.0, wkt}}, true, Grid{minX, minY, subField, 4});
    ASSERT_GT(cut.records().size(), 4u);
    cut.publish();
    const CutComparisonResult result = cut.compare();
    ASSERT_TRUE(result.ok) << result.message;
    ASSERT_EQ(result.rows.size(), 1u);
    const CutComparisonDoseRow& row = result.rows[0];
    std::cout << "issue_568_au: missing " << row.missingArea << " pm2, added " << row.addedArea << " pm2, outline "
              << outline << " pm, " << cut.records().size() << " fragments\n";
    EXPECT_LT(row.missingArea, 2 * outline);
    EXPECT_LT(row.addedArea, 2 * outline);
    EXPECT_FALSE(result.sourceChanged);
}

TEST(CutComparisonEndToEnd, ADeletedFragmentIsMissing) {
    ComparedCut cut(kStraightLayer);
    std::vector<StandardCutResultShapeRecord>& records = cut.records();
    // The middle piece of the dose-1 bar.
    auto piece = std::find_if(records.begin(), records.end(),
                              [](const auto& r) { return r.orgID == 1 && r.xNum == 1 && r.yNum == 0; });
    ASSERT_NE(piece, records.end());
    // Measured before the erase below, which invalidates the iterator.
    const double area = ComparedCut::area(*piece);
    // The bar runs from y 100 to 700 and spans the whole sub field from x 1000 to 2000.
    EXPECT_EQ(area, 1000.0 * 600.0);
    records.erase(piece);
    cut.publish();
    CutComparisonResult result = cut.compare();
    ASSERT_TRUE(result.ok) << result.message;
    ASSERT_EQ(result.rows.size(), 3u);
    EXPECT_EQ(result.rows[0].dose, 1.0);
    EXPECT_EQ(result.rows[0].missingArea, area);
    EXPECT_EQ(result.rows[0].addedArea, 0);
    // Dose 1 has been checked by itself; the remaining rows must not be affected by the deletion.
    result.rows.erase(result.rows.begin());
    expectAllZero(result, "other doses");
}

TEST(CutComparisonEndToEnd, AChangedSourceDoseMovesThatShape) {
    ComparedCut cut(kStraightLayer);
    cut.publish();
    // Row 2 is the rectangle of 1100 by 1400 pm. The result was published before this, so it keeps
    // that shape's pieces at dose 2.
    cut.updateSource("UPDATE chip_L1 SET dose=5 WHERE id=2;");
    CutComparisonResult result = cut.compare();
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_TRUE(result.sourceChanged);
    // Doses from either side get a row: 1, 2, 3 and the new 5. Dose 2 would remain even without
    // the old pieces, since the vertical line in the source has it too.
    ASSERT_EQ(result.rows.size(), 4u);
    EXPECT_EQ(result.rows[1].dose, 2.0);
    EXPECT_EQ(result.rows[1].addedArea, 1100.0 * 1400.0) << "the result still holds it at the old dose";
    EXPECT_EQ(result.rows[1].missingArea, 0);
    EXPECT_EQ(result.rows[3].dose, 5.0);
    EXPECT_EQ(result.rows[3].missingArea, 1100.0 * 1400.0) << "the source holds it at the new dose";
    EXPECT_EQ(result.rows[3].addedArea, 0);
}

// The first line lies on x = 1000 and the second on y = 2000, both inner grid edges, so the cut
// keeps no piece of either. The polygon does not touch an edge and survives whole.
TEST(CutComparisonEndToEnd, ALineOnASubFieldEdgeIsMissing) {
    ComparedCut cut({{1.0, "POLYGON((100 100,900 100,900 900,100 900,100 100))"},
                     {1.0, "LINESTRING(1000 200,1000 800)"},
                     {1.0, "LINESTRING(1500 2000,2500 2000)"}});
    cut.publish();
    const CutComparisonResult result = cut.compare();
    ASSERT_TRUE(result.ok) << result.message;
    ASSERT_EQ(result.rows.size(), 1u);
    // Each line counts once with its full length, 600 and 1000 pm, although it borders sub fields
    // on both sides.
    EXPECT_EQ(result.rows[0].missingLength, 600 + 1000);
    EXPECT_EQ(result.rows[0].addedLength, 0);
    EXPECT_EQ(result.rows[0].missingArea, 0);
}

// The same layer is cut twice; the two sources differ only in the GDSShapeSources table. Without
// it dose 150 is refused with a message, with it the comparison runs and finds no difference.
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
