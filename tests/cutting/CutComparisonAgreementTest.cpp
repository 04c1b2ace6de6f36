// The in-memory comparison against the statements it stands in for: random
// layouts of every angle (axis-parallel, 45 degrees, slanted, fractional
// coordinates, holes, several doses, lines and points), cut into fragments by
// SpatiaLite itself, with fragments lost, added and moved. Every figure must
// agree with SpatiaLite's to 1e-9 of the layer's measure, and exactly where
// the layout is whole-pm geometry at 0, 45 and 90 degrees.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "cutting/CutComparison.h"
#include "utils/FallbackCounts.h"
#include "spatialite/SpatialiteFixture.h"

namespace {

using tvtest::SqliteTestConnection;

// The choice fixes both which shapes a layout may draw and how strictly its figures are checked.
// Grid stops at rectangles, diamonds, lines and points on whole pm and demands equal areas.
// Slanted adds two slanted kinds, still on whole pm, and Fractional also gives outer polygon
// corners a fraction; both are checked within a tolerance.
enum class Angles { Grid, Slanted, Fractional };

// One random test case, written to the source table by writeSource. Without bounds the whole
// source is compared; with them the source is clipped, and the same bounds go to the comparison
// and to measuredInSql.
struct Layout {
    std::string name;
    std::vector<std::pair<int, std::string>> source;  // dose, WKT
    std::optional<CutComparisonBounds> bounds;
    Angles angles = Angles::Grid;
};

// Makes a layout from a seed. Every number comes from the one generator, so each draw shifts all
// the later ones: adding, removing or reordering a pick call changes the layouts that the seeds in
// the failure messages stand for.
class LayoutMaker {
public:
    explicit LayoutMaker(unsigned seed) : random_(seed) {}

    // Doses are 1, 2 or 3, so a dozen shapes or more share three doses and often overlap within
    // one. That makes the comparison depend on unions and not on sums of rows.
    Layout make(Angles angles, bool withBounds, int shapes) {
        Layout layout;
        layout.angles = angles;
        for (int i = 0; i < shapes; ++i) layout.source.emplace_back(1 + pick(0, 2), shape(angles));
        if (withBounds) {
            // The low corner lies between -200 and 300 while shapes start between 0 and 800, so
            // borders cut through some shapes and leave others outside. The bounds are inclusive:
            // x0 = 100 with a draw of 400 gives maxX = 500, and the area ends at x = 501.
            const std::int64_t x0 = pick(-200, 300), y0 = pick(-200, 300);
            layout.bounds = CutComparisonBounds{x0, y0, x0 + pick(300, 900), y0 + pick(300, 900)};
        }
        return layout;
    }

private:
    // Both ends of the range can be drawn, so pick(0, 2) has three outcomes.
    std::int64_t pick(std::int64_t low, std::int64_t high) {
        return std::uniform_int_distribution<std::int64_t>(low, high)(random_);
    }

    // A coordinate as text: whole pm, or with a fraction no binary grid of
    // the layout's size holds exactly.
    std::string coordinate(std::int64_t whole, bool fractional) {
        // Seventeen significant digits are enough to read any double back unchanged, so the text
        // handed to SpatiaLite loses nothing of the coordinate.
        std::ostringstream out;
        out.precision(17);
        if (!fractional) {
            out << whole;
        } else {
            // The draw starts at 1, so a fractional coordinate never falls back on a whole pm by a
            // zero fraction. A whole part of 12 and a draw of 345 give 12.345.
            out << static_cast<double>(whole) + static_cast<double>(pick(1, 999)) / 1000.0;
        }
        return out.str();
    }

    std::string point(std::int64_t x, std::int64_t y, bool fractional) {
        return coordinate(x, fractional) + " " + coordinate(y, fractional);
    }

    // Turns the corners into a closed WKT ring; there must be at least one corner. With fractions,
    // every coordinate gets its own draw, so even a rectangle's or diamond's edges end up slightly
    // off their angle.
    std::string ring(const std::vector<std::pair<std::int64_t, std::int64_t>>& corners, bool fractional) {
        std::string text = "(";
        // The corner texts are made once and kept, because the ring has to end on exactly the text
        // it began with. Calling point again for the first corner would draw new fractions and
        // leave the ring open.
        std::vector<std::string> points;
        for (const auto& [x, y] : corners) points.push_back(point(x, y, fractional));
        for (const std::string& p : points) text += p + ",";
        return text + points.front() + ")";
    }

    // Position and size are drawn before the kind, whatever the kind then uses of them. Rectangles
    // hold two of the numbers and so come up twice as often as any other kind; the slanted kinds 6
    // and 7 are out of reach for Grid.
    std::string shape(Angles angles) {
        const std::int64_t x = pick(0, 800), y = pick(0, 800), w = pick(20, 300), h = pick(20, 300);
        const bool fractional = angles == Angles::Fractional;
        const int kind = static_cast<int>(pick(0, angles == Angles::Grid ? 5 : 7));
        switch (kind) {
            case 0:
            case 1:
                return "POLYGON(" + ring({{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}, fractional) + ")";
            case 2:  // a diamond of 45-degree edges
                return "POLYGON(" + ring({{x, y - w}, {x + w, y}, {x, y + w}, {x - w, y}}, fractional) + ")";
            case 3:  // a rectangle with a hole
                // The hole keeps whole coordinates even in a fractional layout. With w and h at
                // least 20 it starts 5 pm or more inside the corner, while a fraction moves an
                // outer corner by less than 1 pm, so the hole stays inside the rectangle.
                return "POLYGON(" + ring({{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}, fractional) + "," +
                       ring({{x + w / 4, y + h / 4}, {x + w / 4, y + h / 2}, {x + w / 2, y + h / 2},
                             {x + w / 2, y + h / 4}},
                            false) +
                       ")";
            case 4:
                return "LINESTRING(" + point(x, y, false) + "," + point(x + w, y, false) + "," +
                       point(x + w, y + h, false) + ")";
            case 5:
                return "POINT(" + point(x, y, false) + ")";
            case 6:  // a slanted triangle
                // The base rises or falls by at most h / 3 and the apex stands at y + h above it,
                // so the triangle cannot collapse. With h = 90 the second corner lies within 30 pm
                // of y and the apex at y + 90.
                return "POLYGON(" + ring({{x, y}, {x + w, y + pick(-h, h) / 3}, {x + pick(0, w), y + h}}, fractional) +
                       ")";
            default:  // a slanted quadrilateral with a slanted hole
                // Integer divisions keep the corners whole before any fraction is added. For x = y
                // = 0 and w = h = 90 the outline is (0,0), (90,18), (102,90), (10,120) and the
                // hole (30,30), (35,52), (48,45), well inside it.
                return "POLYGON(" +
                       ring({{x, y}, {x + w, y + h / 5}, {x + w + w / 7, y + h}, {x + w / 9, y + h + h / 3}},
                            fractional) +
                       "," +
                       ring({{x + w / 3, y + h / 3}, {x + w / 3 + 5, y + h / 2 + 7}, {x + w / 2 + 3, y + h / 2}},
                            false) +
                       ")";
        }
    }

    std::mt19937_64 random_;
};

// The type column says 'Polygon' for lines and points too; the statements in measuredInSql go by
// ST_Dimension instead. The table is created without a check for an older one, so the path must
// not already hold a src table. One transaction around the inserts saves a commit per row.
void writeSource(const std::filesystem::path& path, const Layout& layout) {
    SqliteTestConnection db(path);
    db.exec("CREATE TABLE src(id INTEGER PRIMARY KEY, type TEXT, dose REAL, geometry BLOB);BEGIN;");
    for (const auto& [dose, wkt] : layout.source) {
        db.exec("INSERT INTO src(type,dose,geometry) VALUES('Polygon'," + std::to_string(dose) + ",GeomFromText('" +
                wkt + "',3857));");
    }
    db.exec("COMMIT;");
}

// The cut as SpatiaLite makes it: every source row intersected with the
// cells of a grid, so fragments of slanted rows end at crossings SpatiaLite
// rounded. Then one fragment is lost, one moved by a fraction of a pm and one
// added outside everything.
void writeResult(const std::filesystem::path& path, const std::filesystem::path& sourcePath, int cell,
                 unsigned seed) {
    SqliteTestConnection db(path);
    db.exec("CREATE TABLE res(id INTEGER PRIMARY KEY, type TEXT, dose REAL, geometry BLOB);");
    db.exec("ATTACH DATABASE '" + sourcePath.string() + "' AS s;");
    // The cells run from index -2 to 1400 / cell. A cell of 250 gives indices -2 to 5 and covers
    // -500 to 1500; a cell of 60 gives -2 to 23 and covers -120 to 1440. A diamond can reach down
    // to -300, and whatever lies outside the cells has no fragment and counts as missing.
    db.exec("CREATE TEMP TABLE cells AS WITH RECURSIVE n(i) AS (SELECT -2 UNION ALL SELECT i+1 FROM n WHERE i<" +
            std::to_string(1400 / cell) + ") SELECT BuildMbr(a.i*" + std::to_string(cell) + ",b.i*" +
            std::to_string(cell) + ",(a.i+1)*" + std::to_string(cell) + ",(b.i+1)*" + std::to_string(cell) +
            ",3857) g FROM n a, n b;");
    // ST_Intersects also holds for cells a shape merely touches, so a piece is kept only if it has
    // the dimension of its source: a polygon sharing just an edge with a cell yields a line and is
    // dropped. A point on a cell border passes for every cell it touches, and its extra copies
    // count as added points. Mixed or invalid pieces are dropped and become missing area.
    db.exec("INSERT INTO res(type,dose,geometry) SELECT 'Polygon',dose,piece FROM (SELECT dose,"
            "ST_Dimension(geometry) d,ST_Intersection(geometry,g) piece FROM s.src, cells WHERE "
            "ST_Intersects(geometry,g)=1) WHERE piece IS NOT NULL AND ST_IsEmpty(piece)=0 AND ST_Dimension(piece)=d "
            "AND GeometryType(piece) NOT LIKE 'GEOMETRYCOLLECTION%' AND ST_IsValid(piece)=1;");
    const std::int64_t rows = db.integer("SELECT COUNT(*) FROM res;");
    // The ids run from 1 to rows without gaps here, so both remainders plus one name an existing
    // row before the deletion. Seed 15 with 40 rows deletes id 16 and moves id 3. The shifts of
    // 0.25 and 0.125 are exact in binary, which keeps whole-pm layouts fit for the equality
    // checks. A line or point picked for the move stays where it is.
    if (rows > 2) {
        db.exec("DELETE FROM res WHERE id=" + std::to_string(1 + seed % rows) + ";");
        db.exec("UPDATE res SET geometry=ST_Translate(geometry,0.25,0.125,0) WHERE id=" +
                std::to_string(1 + (seed / 7) % rows) + " AND ST_Dimension(geometry)=2;");
    }
    // No shape, cell or bounds reaches 2000, so this triangle is added in full: 790 pm2 from its
    // whole corners. It also makes dose 2 appear when the source has no shape of that dose.
    db.exec("INSERT INTO res(type,dose,geometry) VALUES('Polygon',2,GeomFromText('POLYGON((2000 2000,2033 2007,"
            "2010 2050,2000 2000))',3857));");
    db.exec("DETACH DATABASE s;");
}

// The comparison as the whole-table statements measure it, dose by dose.
// SpatiaLite gives no value for an empty difference (a source that only its
// rounded crossings kept from being covered); that is taken as nothing.
std::vector<CutComparisonDoseRow> measuredInSql(const std::filesystem::path& sourcePath,
                                                const std::filesystem::path& resultPath,
                                                const std::optional<CutComparisonBounds>& bounds) {
    SqliteTestConnection db(sourcePath);
    db.exec("ATTACH DATABASE '" + resultPath.string() + "' AS comparison;");
    std::string source = "main.src";
    if (bounds) {
        // The bounds name the last pm inside; the area reaches its far edge.
        const std::string mbr = "BuildMbr(" + std::to_string(bounds->minX) + "," + std::to_string(bounds->minY) +
                                "," + std::to_string(bounds->maxX + 1) + "," + std::to_string(bounds->maxY + 1) +
                                ",3857)";
        // Lines and points on the far edges are the next field's.
        const std::string x0 = std::to_string(bounds->minX), y0 = std::to_string(bounds->minY);
        // The two far edges, top and right, are cut out of lines and points below. Polygons are
        // left alone there, since an edge has no area.
        const std::string x1 = std::to_string(bounds->maxX + 1), y1 = std::to_string(bounds->maxY + 1);
        const std::string far = "GeomFromText('MULTILINESTRING((" + x0 + " " + y1 + "," + x1 + " " + y1 + "),(" +
                                x1 + " " + y0 + "," + x1 + " " + y1 + "))',3857)";
        // From the inside out: clip to the bounds, drop pieces that lost a dimension because the
        // shape merely touched the border, take the far edges from lines and points, and drop what
        // that leaves empty or NULL.
        source = "(SELECT dose,geometry FROM (SELECT dose,CASE WHEN dimension<2 THEN ST_Difference(clipped," + far +
                 ") ELSE clipped END geometry FROM (SELECT dose,ST_Dimension(geometry) dimension,"
                 "ST_Intersection(geometry," + mbr + ") clipped FROM main.src WHERE ST_Intersects(geometry," + mbr +
                 ")=1) WHERE clipped IS NOT NULL AND ST_IsEmpty(clipped)=0 AND ST_Dimension(clipped)=dimension) "
                 "WHERE geometry IS NOT NULL AND ST_IsEmpty(geometry)=0)";
    }
    // The result is not clipped, so a fragment outside the bounds counts as added.
    const std::string result = "comparison.res";
    std::vector<CutComparisonDoseRow> rows;
    sqlite3_stmt* doses = nullptr;
    // UNION gives a dose once even if both sides have it, and keeps a dose that just one side has.
    // The ascending order matters because the test pairs these rows with the compared ones by
    // position.
    const std::string dosesSql = "SELECT dose FROM " + source + " UNION SELECT dose FROM " + result + " ORDER BY dose;";
    EXPECT_EQ(sqlite3_prepare_v2(db.get(), dosesSql.c_str(), -1, &doses, nullptr), SQLITE_OK);
    while (sqlite3_step(doses) == SQLITE_ROW) {
        CutComparisonDoseRow row;
        row.dose = sqlite3_column_double(doses, 0);
        const std::string dose = std::to_string(row.dose);
        // Lengths and areas are measured separately, so a line covered by a polygon of the same
        // dose still counts as a missing line. Each union is an aggregate without GROUP BY and
        // yields one row even for no input, with NULL for the geometry; the joined row therefore
        // exists for a dose on one side only, and the CASE takes the other side's full measure.
        for (const int dimension : {1, 2}) {
            const std::string f = dimension == 1 ? "ST_Length" : "ST_Area", d = std::to_string(dimension);
            const std::string sql =
                "WITH s AS (SELECT ST_Union(geometry) g FROM " + source + " WHERE dose=" + dose +
                " AND ST_Dimension(geometry)=" + d + "), r AS (SELECT ST_Union(geometry) g FROM " + result +
                " WHERE dose=" + dose + " AND ST_Dimension(geometry)=" + d +
                ") SELECT COALESCE(CASE WHEN s.g IS NULL THEN 0 WHEN r.g IS NULL THEN " + f +
                "(s.g) WHEN ST_Covers(r.g,s.g)=1 THEN 0 ELSE " + f +
                "(ST_Difference(s.g,r.g)) END,0) || ' ' || COALESCE(CASE WHEN r.g IS NULL THEN 0 WHEN s.g IS NULL "
                "THEN " + f + "(r.g) WHEN ST_Covers(s.g,r.g)=1 THEN 0 ELSE " + f +
                "(ST_Difference(r.g,s.g)) END,0) FROM s,r;";
            std::istringstream values(db.text(sql));
            double missing = 0, added = 0;
            values >> missing >> added;
            (dimension == 1 ? row.missingLength : row.missingArea) = missing;
            (dimension == 1 ? row.addedLength : row.addedArea) = added;
        }
        // Points are counted, not united. Each source point weighs 1 and each result point -1,
        // grouped by their WKB bytes. Three source points in one place against one in the result
        // leave 2, thus two missing; a negative sum counts as added.
        std::istringstream points(db.text(
            "WITH p AS (SELECT AsBinary(geometry) g,1 delta FROM " + source + " WHERE dose=" + dose +
            " AND ST_Dimension(geometry)=0 UNION ALL SELECT AsBinary(geometry),-1 FROM " + result + " WHERE dose=" +
            dose + " AND ST_Dimension(geometry)=0), n AS (SELECT SUM(delta) d FROM p GROUP BY g) SELECT "
            "COALESCE(SUM(MAX(d,0)),0) || ' ' || COALESCE(SUM(MAX(-d,0)),0) FROM n;"));
        points >> row.missingPoints >> row.addedPoints;
        rows.push_back(row);
    }
    sqlite3_finalize(doses);
    return rows;
}

// Sums the rows one by one, overlaps included and without clipping. It serves as the scale of the
// tolerances, not as an expected figure; an empty table gives 0.
double layerMeasure(const std::filesystem::path& path, const std::string& table, const std::string& measure) {
    SqliteTestConnection db(path);
    return std::stod(db.text("SELECT COALESCE(SUM(" + measure + "(geometry)),0) FROM " + table + ";"));
}

// For each layout the two files are written, compareCutResult and measuredInSql measure them
// independently, and the dose rows are checked pairwise.
TEST(CutComparisonAgreement, InMemoryMeasureAgreesWithSpatialite) {
    struct Family {
        const char* name;
        Angles angles;
        bool bounds;
        int cell;
        int layouts;
        int shapes = 0;  // 0: 12 to 31
    };
    const std::vector<Family> families = {
        {"axis-parallel and 45 degrees", Angles::Grid, false, 250, 10},
        {"axis-parallel and 45 degrees, clipped to bounds", Angles::Grid, true, 200, 10},
        {"slanted", Angles::Slanted, false, 250, 12},
        {"slanted, clipped to bounds", Angles::Slanted, true, 150, 12},
        {"fractional coordinates", Angles::Fractional, false, 250, 10},
        {"fractional coordinates, clipped to bounds", Angles::Fractional, true, 200, 10},
        // Groups of hundreds of rows, which the measure divides along lines
        // through slanted rows.
        {"many slanted rows, clipped to bounds", Angles::Slanted, true, 60, 3, 300},
        {"many fractional rows", Angles::Fractional, false, 60, 3, 300},
    };
    tvtest::TempDir dir;
    // The seed runs on across the families, so a layout number is unique in the whole test and
    // names its own pair of files.
    unsigned seed = 1;
    for (const Family& family : families) {
        for (int i = 0; i < family.layouts; ++i, ++seed) {
            LayoutMaker maker(seed);
            // Without a fixed count the seed sets the number of shapes: seed 25 gives 12 + 5 = 17.
            const Layout layout = maker.make(family.angles, family.bounds,
                                             family.shapes > 0 ? family.shapes : 12 + static_cast<int>(seed % 20));
            const auto source = dir / ("s" + std::to_string(seed) + ".db");
            const auto result = dir / ("r" + std::to_string(seed) + ".db");
            writeSource(source, layout);
            writeResult(result, source, family.cell, seed);
            CutComparisonContext context;
            context.bounds = layout.bounds;
            // The snapshots are subtracted so that counts left by earlier layouts or tests do not
            // matter. Agreeing figures are not enough: a fallback of either kind checked below
            // fails the layout.
            const FallbackSnapshot before = fallbackSnapshot();
            const CutComparisonResult compared =
                compareCutResult(source.string(), "src", result.string(), "res", context, nullptr);
            const FallbackSnapshot after = fallbackSnapshot();
            const auto counted = [&](Fallback kind) {
                return after[static_cast<std::size_t>(kind)] - before[static_cast<std::size_t>(kind)];
            };
            const std::string where = std::string(family.name) + ", layout " + std::to_string(seed);
            ASSERT_TRUE(compared.ok) << where << ": " << compared.message;
            const std::vector<CutComparisonDoseRow> expected = measuredInSql(source, result, layout.bounds);
            // The loop below indexes both lists with one counter, so unequal sizes have to end the
            // test here.
            ASSERT_EQ(compared.rows.size(), expected.size()) << where;
            EXPECT_EQ(counted(Fallback::ComparisonAreasInSql), 0u) << where;
            EXPECT_EQ(counted(Fallback::ComparisonRowNotDecoded), 0u) << where;
            const double area = layerMeasure(source, "src", "ST_Area") + layerMeasure(result, "res", "ST_Area");
            const double length = layerMeasure(source, "src", "ST_Length") + layerMeasure(result, "res", "ST_Length");
            for (std::size_t d = 0; d < expected.size(); ++d) {
                const CutComparisonDoseRow& got = compared.rows[d];
                const CutComparisonDoseRow& want = expected[d];
                const std::string at = where + ", dose " + std::to_string(want.dose);
                EXPECT_EQ(got.dose, want.dose) << at;
                if (layout.angles == Angles::Grid) {
                    EXPECT_EQ(got.missingArea, want.missingArea) << at;
                    EXPECT_EQ(got.addedArea, want.addedArea) << at;
                } else {
                    // The tolerance grows with the layers: for 2,000,000 pm2 in both together it
                    // is 0.002 pm2.
                    EXPECT_NEAR(got.missingArea, want.missingArea, 1e-9 * area) << at;
                    EXPECT_NEAR(got.addedArea, want.addedArea, 1e-9 * area) << at;
                    // Where SpatiaLite finds nothing, only the stored
                    // crossings' own rounding (about 1e-13 pm) sets the rows
                    // apart: the exact figure is that rounding's area.
                    if (want.missingArea == 0) {
                        // This fixed limit is tighter than the relative one once the layers exceed
                        // 1,000 pm2, so a false sliver cannot hide behind a large layout.
                        EXPECT_LT(got.missingArea, 1e-6) << at;
                    }
                    if (want.addedArea == 0) {
                        EXPECT_LT(got.addedArea, 1e-6) << at;
                    }
                }
                EXPECT_NEAR(got.missingLength, want.missingLength, 1e-9 * length) << at;
                EXPECT_NEAR(got.addedLength, want.addedLength, 1e-9 * length) << at;
                EXPECT_EQ(got.missingPoints, want.missingPoints) << at;
                EXPECT_EQ(got.addedPoints, want.addedPoints) << at;
            }
        }
    }
}

// Identical rows at any angle meeting the work area's border: nothing is
// missing, and what lies beyond the border is added to within the rounding
// of one crossing.
TEST(CutComparisonAgreement, IdenticalSlantedRowsAtTheBorder) {
    // The result holds the same geometry as the source, but just the source is clipped, so added
    // is the area of the shape outside the bounds.
    struct Case {
        const char* name;
        const char* wkt;
        CutComparisonBounds bounds;
        double added;
    };
    // In the second case the legs are 999.625 and 777.125, and the border at 333 lies 332.5 from
    // the left corner, which leaves a similar triangle scaled by 1 - 332.5 / 999.625. The third
    // shape ends at x = 300, short of the border.
    const std::vector<Case> cases = {
        // The part beyond x = 333 is the triangle scaled by 0.667.
        {"a whole-pm triangle", "POLYGON((0 0,1000 0,0 777,0 0))", {0, 0, 332, 10000}, 388500.0 * 0.667 * 0.667},
        {"a triangle of fractional corners", "POLYGON((0.5 0.25,1000.125 0.25,0.5 777.375,0.5 0.25))",
         {0, 0, 332, 10000}, 0.5 * 999.625 * 777.125 * std::pow(1 - 332.5 / 999.625, 2)},
        {"a slanted quadrilateral inside", "POLYGON((10 10,300 40,280 290,20 260,10 10))", {0, 0, 332, 10000}, 0},
    };
    tvtest::TempDir dir;
    for (const Case& c : cases) {
        Layout layout;
        layout.source = {{1, c.wkt}};
        writeSource(dir / "s.db", layout);
        {
            // The braces close this connection before the comparison opens the file. The result
            // file is used again by the next case, hence the DROP.
            SqliteTestConnection db(dir / "r.db");
            db.exec("DROP TABLE IF EXISTS res;CREATE TABLE res(id INTEGER PRIMARY KEY, type TEXT, dose REAL, geometry "
                    "BLOB);INSERT INTO res(type,dose,geometry) VALUES('Polygon',1,GeomFromText('" +
                    std::string(c.wkt) + "',3857));");
        }
        CutComparisonContext context;
        context.bounds = c.bounds;
        const CutComparisonResult compared =
            compareCutResult((dir / "s.db").string(), "src", (dir / "r.db").string(), "res", context, nullptr);
        ASSERT_TRUE(compared.ok) << c.name << ": " << compared.message;
        ASSERT_EQ(compared.rows.size(), 1u) << c.name;
        EXPECT_EQ(compared.rows[0].missingArea, 0) << c.name;
        EXPECT_NEAR(compared.rows[0].addedArea, c.added, 1e-6) << c.name;
        // writeSource creates its table unconditionally, so the next case needs the source file
        // gone.
        std::filesystem::remove(dir / "s.db");
    }
}

}  // namespace
