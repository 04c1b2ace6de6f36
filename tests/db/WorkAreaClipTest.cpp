// Step 1 (the work-area clip into org_<t>) and the fit tests of small circles.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "CuttingFixture.h"
#include "StepFaults.h"
#include "StoreFiles.h"
#include "WorkAreaSource.h"
#include "cutgeometry/CutParameters.h"
#include "db/TarveloErr.h"
#include "db/TvDBUtils.h"

namespace {

// The area covers positions 0 to 99999 on both axes, since the far edge at 100000 no longer
// belongs to it, and splits into 100 by 100 cells of 1000. The cases below rely on these round
// numbers, so a change here changes which radii fit.
CutParameters bigArea() {
    CutParameters p;
    p.MainFieldStartX = 0;
    p.MainFieldStartY = 0;
    p.MainFieldWidth = 100000;
    p.MainFieldHeight = 100000;
    p.SubFieldWidth = 1000;
    p.SubFieldHeight = 1000;
    return p;
}

TEST(ContainsCircle, FitsTheWorkAreaAndWithTheFlagItsCellRadiusRoundedUp) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::int64_t x, y;
        double radius;
        bool inCell;
        bool fits;
    };
    // Two limits are told apart here: the distance to the sides of the centre's own cell, which
    // counts only with the flag, and the distance to the work area. At x = 1050 the cell starts at
    // 1000, leaving 50 to its left side. NaN fails every ordered comparison, so a check has to
    // reject it on purpose, and a radius beyond 2^63 or a centre at the int64 limits must give
    // false without integer arithmetic overflowing on the way.
    const std::vector<Case> cases = {
        {500, 500, 500, true, true},        // touches both cell edges
        {500, 500, 500.5, true, false},     // rounds up to 501
        {1500, 500, 400, true, true},       // cell (1, 0)
        {1050, 500, 400, true, false},      // 50 < 400
        {1050, 500, 400, false, true},      // the work area alone allows it
        {99500, 500, 499, true, true},      // last position 99999
        {99500, 500, 500, true, false},     // the cell would allow 500
        {99500, 500, 500, false, false},    // and the work area does not
        {500, 500, 0, true, false},         // no radius
        {500, 500, -3, true, false},
        {500, 500, nan, true, false},
        {500, 500, inf, false, false},
        {500, 500, 9.3e18, false, false},   // beyond 2^63
        {-1, 500, 1, false, false},         // centre left of the area
        {100000, 500, 1, false, false},     // centre on the far edge
        {std::numeric_limits<std::int64_t>::min(), 500, 1, false, false},
        {500, std::numeric_limits<std::int64_t>::max(), 1, false, false},
    };
    const CutParameters p = bigArea();
    for (const Case& c : cases) {
        EXPECT_EQ(p.containsCircle(c.x, c.y, c.radius, c.inCell), c.fits)
            << c.x << "," << c.y << " r=" << c.radius << " cell=" << c.inCell;
    }
    // Cells are counted from the start of the area, not from 0. With the start at -5000, the
    // centre -4500 lies in the cell from -5000 to -4000, exactly 500 from either side, so 500 fits
    // and 501 does not.
    CutParameters shifted = bigArea();
    shifted.MainFieldStartX = -5000;
    EXPECT_TRUE(shifted.containsCircle(-4500, 500, 500, true));
    EXPECT_FALSE(shifted.containsCircle(-4500, 500, 501, true));
    // An area of zero width has no position inside it, so even a radius of 1 without the cell flag
    // is refused.
    shifted.MainFieldWidth = 0;
    EXPECT_FALSE(shifted.containsCircle(-4500, 500, 1, false));
}

TEST(IsInsideOneSubField, TheCellOfTheFirstVertexHoldsTheOutlineBoxEdgesIncluded) {
    CuttingStore c;
    c.store.cutParameters = bigArea();
    // The outline spans 800 in each direction. With dx = 0 its box is 1100 to 1900 in x and y,
    // well inside cell (1, 1), which runs from 1000 to 2000.
    const auto ring = [](std::int64_t dx) {
        // A diamond-ish outline whose first vertex is its rightmost point.
        return std::vector<ShapePoint>{{1900 + dx, 1500}, {1500 + dx, 1900}, {1100 + dx, 1500}, {1500 + dx, 1100},
                                       {1900 + dx, 1500}};
    };
    EXPECT_TRUE(c.store.isInsideOneSubField(ring(0)));
    // The box is now 1200 to 2000 in x and would fit cell (1, 1) with its edges included. The cell
    // is chosen by the first vertex alone, though, and x = 2000 already counts to the next cell,
    // whose left side lies to the right of most of the outline.
    EXPECT_FALSE(c.store.isInsideOneSubField(ring(100)));  // first vertex on x = 2000: cell (2, 1)
    // The same outline edge at x = 2000 is accepted here because the first vertex (1000, 1000)
    // picks cell (1, 1), and the box may touch that cell's far sides.
    EXPECT_TRUE(c.store.isInsideOneSubField({{1000, 1000}, {2000, 1000}, {2000, 2000}, {1000, 2000}, {1000, 1000}}));
    // The first vertex at 1999 picks cell (1, 1), and the next one at 2001 is past its right side.
    // An outline this small still fails once it straddles a cell line.
    EXPECT_FALSE(c.store.isInsideOneSubField({{1999, 1000}, {2001, 1000}, {2001, 1010}, {1999, 1000}}));
    // Without a first vertex there is no cell to choose, so an empty outline counts as not inside.
    EXPECT_FALSE(c.store.isInsideOneSubField({}));
}

TEST(CurveContourWkt, EachCurvedKindGetsItsOutlineAndOtherKindsNone) {
    const auto area = [](const std::string& wkt) { return piecegeometry::doubledEvenOddArea(polygonPathsFromWkt(wkt)); };
    const double pi = std::acos(-1.0);
    // Radii of 1 and 2 um against the chord tolerance of 10 nm.
    const std::string circle = curveContourWkt("Circle", "5000000", "5000000", "2000000", "", "", "");
    // A ring comes back as two paths, the outer and the inner circle. Under the even-odd rule the
    // inner one is a hole, which gives pi * (4 - 1) square micrometres.
    const std::string ring = curveContourWkt("Ring", "5000000", "5000000", "1000000", "2000000", "", "");
    // Semi-axes of 2 and 1 give an area of pi * 2. The rotation of 0.5 must not change it.
    const std::string ellipse = curveContourWkt("Ellipse", "5000000", "5000000", "2000000", "1000000", "0.5", "");
    // The angles run from 0 to a quarter turn, so a quarter of the ring's area is expected.
    const std::string arc = curveContourWkt("RingArc", "5000000", "5000000", "1000000", "2000000", "0",
                                            "1.5707963267948966");
    const std::string sector = curveContourWkt("Sector", "5000000", "5000000", "2000000", "", "0", "3.141592653589793");
    // The area arrives doubled, hence the division by 2. The contours are polygons with straight
    // chords, so they only approximate the curved area, and the comparison allows 2 percent.
    const auto near = [](__int128 doubled, double expected) {
        return std::abs(static_cast<double>(doubled) / 2 - expected) < expected * 0.02;
    };
    const double um2 = 1e12;
    EXPECT_TRUE(near(area(circle), pi * 4 * um2)) << circle;
    EXPECT_EQ(polygonPathsFromWkt(ring).size(), 2U);
    EXPECT_TRUE(near(area(ring), pi * 3 * um2)) << ring;
    EXPECT_TRUE(near(area(ellipse), pi * 2 * um2)) << ellipse;
    EXPECT_TRUE(near(area(arc), pi * 3 * um2 / 4)) << arc;
    EXPECT_TRUE(near(area(sector), pi * 4 * um2 / 2)) << sector;
    // Texts without a number read as 0: "NULL" centre is the origin.
    EXPECT_EQ(curveContourWkt("Circle", "NULL", "", "1000", "", "", ""),
              curveContourWkt("Circle", "0", "0", "1000", "", "", ""));
    // The kind is matched with its exact case: "circle" gets no contour although "Circle" does. An
    // empty result stands for a kind without a curved outline, not for an error.
    for (const char* other : {"Polygon", "PolygonLine", "Point", "circle", ""}) {
        EXPECT_EQ(curveContourWkt(other, "1", "1", "1", "1", "1", "1"), "") << other;
    }
    // A known kind with unusable values is an error and throws, unlike an unknown kind, which
    // gives the empty text. Here the sector has a radius of 0.
    EXPECT_THROW(curveContourWkt("Sector", "0", "0", "0", "", "0", "1"), std::runtime_error);
}

// A store whose table holds the given rows, run through step 1 with or
// without a reserved connection to the saved file.
struct WorkAreaRun {
    // The mere presence of the table GDSShapeSources, left empty here, makes step 1 treat the
    // store as a GDS database, which raises the highest dose it accepts.
    explicit WorkAreaRun(const std::vector<SourceRow>& rows, bool gdsDatabase = false) {
        writeSource(c.store.connection, c.store.tableName, rows);
        if (gdsDatabase) exec(c.store.connection, "CREATE TABLE GDSShapeSources (sourceShapeOrdinal INTEGER);");
    }
    // The file connection holds the write reservation, as the converter's does.
    sqlite3* reserve() {
        // The save has to come first, so that the file holds the rows before the second connection
        // opens it. BEGIN IMMEDIATE takes SQLite's write reservation at once instead of at the
        // first write, and from then on no other connection can write the file. The open is
        // checked with EXPECT because ASSERT can only be used in functions that return void.
        c.store.save();
        EXPECT_TRUE(source.open(c.file.path, 2));
        exec(source.handle, "BEGIN IMMEDIATE;");
        return source.handle;
    }
    // A null source connection also switches off the dose check, as the case "dose without a
    // source connection" further down shows.
    int run(bool withSource) { return c.store.InterSectionWithMainField(c.t, withSource ? reserve() : nullptr); }

    // Members are destroyed in reverse order, so the second connection goes before the store it
    // was opened beside. Keep source declared after c.
    CuttingStore c;
    ScopedSpatialiteDb source;
};

TEST(InterSectionWithMainField, EmptySourceGivesAnEmptyTableAndASecondRunIsRefused) {
    WorkAreaRun r({});
    EXPECT_EQ(r.run(false), TvErrSuccess);
    EXPECT_EQ(count(r.c.store.connection, "org_cut"), 0);
    // The first run creates org_cut even without rows, and a table that is already there makes the
    // second run stop with TvErrOrgTable instead of adding to it.
    EXPECT_EQ(r.c.store.InterSectionWithMainField(r.c.t, nullptr), TvErrOrgTable);
}

// Coordinates in micrometres here (the grid of CuttingStore scaled by 1000),
// so that generated contours are fine against the chord tolerance.
TEST(InterSectionWithMainField, ClipsEveryKindToTheWorkArea) {
    constexpr std::int64_t um = 1000;
    const auto square = [](std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
        return polygonWktFromPoints(std::vector<ShapePoint>{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}});
    };
    // This square is deliberately not the contour of either circle that carries it, so the result
    // shows whether the stored geometry was kept or a new one generated.
    const std::string stored = square(1010 * um, 1010 * um, 1030 * um, 1030 * um);
    SourceRow inCell = circleRow(1020 * um, 1020 * um, 10 * um);
    inCell.geometry = stored;  // kept: it is not regenerated
    // The centre lies on the line between two cells, and the circle reaches from 1990 to 2010, so
    // it fits in neither. The circle above spans 1010 to 1030 and stays inside the cell from 1000
    // to 2000.
    SourceRow onBoundary = circleRow(2000 * um, 1500 * um, 10 * um);
    onBoundary.geometry = stored;  // replaced by the generated contour
    std::vector<ShapePoint> boundaryContour;
    TvCircle({2000 * um, 1500 * um}, 10 * um, 0).contour(boundaryContour);
    // The circle reaches x = 10090, past the edge of the area at 10000. It has to be cut, and what
    // remains is no longer a circle, so it is stored as a Polygon.
    const SourceRow acrossEdge = circleRow(9990 * um, 5000 * um, 100 * um);

    // The source ids are 1 to 10 in this order, and each expected text begins with the id its row
    // came from. Rows 1 and 9 lie wholly outside and leave nothing. The third polygon is a C whose
    // back runs from x = 11000000 to 12000000; cutting at 10000000 removes the back and leaves two
    // separate arms in one MULTIPOLYGON.
    WorkAreaRun r({
        {"Polygon", square(20000 * um, 20000 * um, 21000 * um, 21000 * um)},
        {"Polygon", square(9000 * um, 100 * um, 11000 * um, 900 * um)},
        {"Polygon", "POLYGON((9000000 4000000, 12000000 4000000, 12000000 5000000, 9000000 5000000, 9000000 4800000, "
                    "11000000 4800000, 11000000 4200000, 9000000 4200000, 9000000 4000000))"},
        inCell,
        onBoundary,
        acrossEdge,
        {"PolygonLine", "LINESTRING(100000 100000, 500000 100000, 500000 700000)"},
        {"Point", "POINT(500000 500000)"},
        {"Point", "POINT(20000000 5)"},
        {"PolygonLine", "LINESTRING(9000000 9000000, 12000000 9000000)"},
    });
    CutParameters& p = r.c.store.cutParameters;
    p.MainFieldWidth = p.MainFieldHeight = 10000 * um;
    p.SubFieldWidth = p.SubFieldHeight = 1000 * um;
    ASSERT_EQ(r.run(false), TvErrSuccess);
    const std::vector<std::string> rows = orgRows(r.c);
    // Ten source rows give nine: two are dropped, and the line with three points becomes two.
    // ASSERT protects the indexing below.
    ASSERT_EQ(rows.size(), 9U) << testing::PrintToString(rows);
    // area2 is twice the area: the clipped square is 1000000 wide and 800000 high, so 2 *
    // 800000000000 = 1600000000000.
    EXPECT_EQ(rows[0], "2 Polygon POLYGON rings=1 area2=1600000000000 box=9000000,100000,10000000,900000");
    EXPECT_EQ(rows[1].rfind("3 Polygon MULTIPOLYGON", 0), 0U) << rows[1];
    EXPECT_EQ(rows[2], "4 Circle " + CuttingStore::describeGeometry(stored));
    EXPECT_EQ(rows[3], "5 Circle " + CuttingStore::describeGeometry(polygonWktFromPoints(boundaryContour)));
    EXPECT_EQ(rows[4].rfind("6 Polygon POLYGON rings=1", 0), 0U) << rows[4];
    EXPECT_NE(rows[4].find(",10000000,"), std::string::npos) << rows[4];
    // A line is stored as one row per segment, so source row 7 appears twice. From here on, the id
    // of an org_cut row and its orgID differ.
    EXPECT_EQ(rows[5], "7 PolygonLine LINESTRING(100000 100000, 500000 100000)");
    EXPECT_EQ(rows[6], "7 PolygonLine LINESTRING(500000 100000, 500000 700000)");
    EXPECT_EQ(rows[7], "8 Point POINT(500000 500000)");
    // The line across the edge is clipped at the edge itself and keeps its
    // type.
    EXPECT_EQ(rows[8], "10 PolygonLine LINESTRING(9000000 9000000, 10000000 9000000)");
    // The clipped circle keeps its defining values.
    EXPECT_EQ(one(r.c.store.connection, "SELECT centerX || ',' || centerY || ',' || radius1 FROM org_cut WHERE orgID = 6;"),
              "9990000,5000000,100000");
}

TEST(InterSectionWithMainField, ValuesArriveUnchangedAndQuotesNeitherBreakNorInject) {
    const std::vector<std::string> extras = {"x'); DROP TABLE t;--", "it's", "\"';--", ""};
    std::vector<SourceRow> rows;
    for (const std::string& extra : extras) {
        // The values after the geometry are dose, centerX, centerY, radius1, radius2, angle1,
        // angle2 and extra. An empty text stands for a missing value and must arrive as NULL.
        SourceRow row{"Point", "POINT(10 10)", "2.5", "7", "8", "1.5", "", "0.25", "", extra};
        rows.push_back(row);
    }
    WorkAreaRun r(rows);
    // The first extra text tries to drop this table. It has to exist beforehand, or its survival
    // at the end would prove nothing.
    exec(r.c.store.connection, "CREATE TABLE t (a);");
    ASSERT_EQ(r.run(false), TvErrSuccess);
    for (std::size_t i = 0; i < extras.size(); ++i) {
        const std::string where = " FROM org_cut WHERE id = " + std::to_string(i + 1) + ";";
        EXPECT_EQ(one(r.c.store.connection, "SELECT ifnull(extra, '<null>')" + where),
                  extras[i].empty() ? "<null>" : extras[i]);
        // The types show the column affinities at work: "7" becomes an integer, while "1.5" for
        // radius1 stays real, as SQLite does not round a fraction to suit an integer column.
        EXPECT_EQ(one(r.c.store.connection,
                      "SELECT typeof(dose) || dose || typeof(centerX) || centerX || typeof(radius1) || radius1 || "
                      "typeof(radius2) || typeof(angle1) || angle1 || typeof(angle2)" + where),
                  "real2.5integer7real1.5nullreal0.25null");
    }
    EXPECT_TRUE(tableExists(r.c.store.connection, "t"));
    EXPECT_EQ(count(r.c.store.connection, "org_cut"), 4);
}

// Numbers stored as numbers in a source without column types reach org_cut
// as their texts would: SQLite's text of each, bound to org_cut's column.
// Enough rows for whole many-row statements and a rest written one by one.
TEST(InterSectionWithMainField, NumbersArriveAsTheirTextsWould) {
    CuttingStore c;
    sqlite3* db = c.store.connection;
    // Columns without a declared type keep each value in the storage class it was inserted with,
    // so real, integer, text, blob and NULL all reach the copy as such.
    exec(db,
         "DROP TABLE chip_Layer_1; CREATE TABLE chip_Layer_1 (id INTEGER PRIMARY KEY, type, dose, centerX, centerY, "
         "radius1, radius2, angle1, angle2, extra, geometry BLOB);");
    // These are SQL literals, pasted into the INSERT unquoted: 3.0 is a real, '12.0' a text and
    // x'41' a blob. The values around 1e15 sit where SQLite's text of a real changes form:
    // 999999999999999.0 keeps its digits, and 1e15 is written with an exponent.
    const std::vector<std::string> values = {"3.0", "-0.0", "0.0", "1e15", "999999999999999.0", "-999999999999999.0",
                                             "2.5", "1e300", "-7", "-9223372036854775808", "'12.0'", "'x'", "''",
                                             "NULL", "0.1", "123456.0", "x'41'"};
    constexpr int kCopies = 5;
    for (int copy = 0; copy < kCopies; ++copy) {
        for (const std::string& value : values) {
            exec(db, "INSERT INTO chip_Layer_1 (type, dose, centerX, radius1, extra, geometry) VALUES ('Point', " +
                         value + ", " + value + ", " + value + ", " + value + ", GeomFromText('POINT(1 1)', 3857));");
        }
    }
    ASSERT_EQ(c.store.InterSectionWithMainField(c.t, nullptr), TvErrSuccess);
    // SQLite itself produces the expected values: each one is cast to text, an empty text becomes
    // NULL, and the column type then converts the rest. The real 3.0 becomes the text 3.0, which
    // ends up as the integer 3 in centerX but stays 3.0 in extra. Filling the table in id order
    // makes rowid match the source id.
    exec(db,
         "CREATE TABLE expected (dose REAL, centerX INTEGER, radius1 INTEGER, extra TEXT); INSERT INTO expected "
         "SELECT NULLIF(CAST(dose AS TEXT), ''), NULLIF(CAST(centerX AS TEXT), ''), NULLIF(CAST(radius1 AS TEXT), ''), "
         "NULLIF(CAST(extra AS TEXT), '') FROM chip_Layer_1 ORDER BY id;");
    const std::string columns =
        "typeof(dose) || quote(dose) || typeof(centerX) || quote(centerX) || typeof(radius1) || quote(radius1) || "
        "typeof(extra) || quote(extra)";
    for (std::size_t i = 0; i < kCopies * values.size(); ++i) {
        const std::string row = std::to_string(i + 1);
        EXPECT_EQ(one(db, "SELECT " + columns + " FROM org_cut WHERE id = " + row + ";"),
                  one(db, "SELECT " + columns + " FROM expected WHERE rowid = " + row + ";"))
            << values[i % values.size()] << " in row " << row;
    }
}

TEST(InterSectionWithMainField, ReportsProgressAndLogsEachPage) {
    // The recorder is declared before the run, so it outlives the store that holds a pointer to
    // it.
    struct Recorder : ProgressCallback {
        void progress(std::uint32_t step, double percent) override { reports.emplace_back(step, percent); }
        void stage(std::uint32_t) override {}
        void message(const std::string&) override {}
        std::vector<std::pair<std::uint32_t, double>> reports;
    } recorder;
    WorkAreaRun r(std::vector<SourceRow>(250, SourceRow{"Point", "POINT(10 10)"}));
    r.c.store.setProgressCallback(&recorder);
    testing::internal::CaptureStdout();
    const int code = r.run(false);
    // The capture is ended before the first ASSERT, since a failing ASSERT returns at once and
    // would leave stdout redirected for later tests.
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_EQ(code, TvErrSuccess);
    ASSERT_EQ(recorder.reports.size(), 3U);
    // The 250 rows are read in pages of 100, so reports come after 100, 200 and 250 rows, the last
    // page being short. The rows done are 0.4, 0.8 and 1.0 of the total, but the percentage rises
    // by an equal step each page: 5.88, then 5.88 * 1.4 = 8.24, then 5.88 * 1.8 = 10.59.
    const double base = 100.0 / 17.0;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(recorder.reports[i].first, 1U);
        EXPECT_NEAR(recorder.reports[i].second, base * (1.0 + 0.4 * static_cast<double>(i)), 1e-9);
    }
    for (const char* line : {"] InterSectionWithMainField prgress:5.882353 offset:100 count:250",
                             "] InterSectionWithMainField prgress:8.235294 offset:200 count:250",
                             "] InterSectionWithMainField prgress:10.588235 offset:250 count:250"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(count(r.c.store.connection, "org_cut"), 250);
}

// Bad rows after a full first page: the code is clear and the first page
// stays in org_cut.
TEST(InterSectionWithMainField, BadInputGivesAClearCodeAndKeepsWhatWasCopied) {
    struct Case {
        const char* name;
        SourceRow bad;
        bool withSource;
        bool gds;
        int code;
    };
    const SourceRow point{"Point", "POINT(10 10)"};
    const auto withDose = [&](const std::string& dose) {
        SourceRow row = point;
        row.dose = dose;
        return row;
    };
    // The dose cases need the source connection to be refused: 150 passes without one. The
    // geometry cases fail with or without it. The polygon has its three corners on one line, so it
    // encloses nothing.
    const std::vector<Case> cases = {
        {"dose above 100", withDose("150"), true, false, TvErrRefused},
        {"dose above 100 from a GDS database", withDose("150"), true, true, TvErrSuccess},
        {"dose above 65535 from a GDS database", withDose("65536"), true, true, TvErrRefused},
        {"NaN dose", withDose("NaN"), true, false, TvErrRefused},
        {"NULL dose", withDose(""), true, false, TvErrRefused},
        {"dose with a tail", withDose("5 mC"), true, false, TvErrRefused},
        {"negative dose", withDose("-1"), true, false, TvErrRefused},
        {"dose without a source connection", withDose("150"), false, false, TvErrSuccess},
        {"polyline of equal points", {"PolygonLine", "LINESTRING(5 5, 5 5, 5 5)"}, false, false,
         TvErrUnhandledGeometry},
        {"polygon without area", {"Polygon", "POLYGON((0 0, 10 0, 20 0, 0 0))"}, false, false, TvErrNoPolygon},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A hundred good rows fill the first page exactly, and the bad one opens the second. A
        // failure must therefore leave 100 rows, and an accepted row makes it 101.
        std::vector<SourceRow> rows(100, point);
        rows.push_back(k.bad);
        WorkAreaRun r(rows, k.gds);
        EXPECT_EQ(r.run(k.withSource), k.code);
        EXPECT_EQ(count(r.c.store.connection, "org_cut"), k.code == TvErrSuccess ? 101 : 100);
    }
}

// org_<t> takes its rows many to a statement. A row that cannot be written
// ends the pass with every row before it written, in order, wherever it
// falls in a statement's worth of rows (the first statement, across its end,
// the rows short of a whole one at the pass's end); where no such statement
// can be made (its batch table's name taken, too many parameters for a
// VALUES list), the rows go in by the other statements, or one by one, and
// come out the same.
TEST(InterSectionWithMainField, ARowThatCannotBeWrittenKeepsEveryRowBeforeIt) {
    const auto source = [](int rows, int bad, bool mixed) {
        std::vector<SourceRow> out;
        for (int i = 0; i < rows; ++i) {
            // Rows read from the blob, or mixed with rows that take SpatiaLite's queries.
            out.push_back(SourceRow{"Point", mixed && i % 3 == 0 ? "POINT(10.5 10)" : "POINT(10 10)"});
            // Readable, but too long for SQLite's limit (below) once in a row of org_<t>.
            if (i == bad) out.back().extra = std::string(400, 'x');
        }
        return out;
    };
    // Every column of every row, with its storage class.
    const auto written = [](sqlite3* db) {
        return one(db,
                   "SELECT group_concat(quote(id) || quote(orgID) || quote(type) || quote(dose) || quote(centerX) || "
                   "quote(centerY) || quote(radius1) || quote(radius2) || quote(angle1) || quote(angle2) || "
                   "quote(extra) || quote(geometry), ',') FROM org_cut;");
    };
    constexpr int kFew = 250;
    constexpr int kMany = 1100;  // two statements read from the batch's table and a part of one
    // Reference results from runs with SQLite's own limits and no bad row, keyed by row count and
    // mix. The runs below must reproduce them exactly, whichever kind of statement wrote the rows.
    std::map<std::pair<int, bool>, std::string> whole;
    for (const int rows : {kFew, kMany}) {
        for (const bool mixed : {false, true}) {
            WorkAreaRun r(source(rows, -1, mixed));
            ASSERT_EQ(r.run(false), TvErrSuccess);
            whole[{rows, mixed}] = written(r.c.store.connection);
            EXPECT_EQ(count(r.c.store.connection, "org_cut"), rows);
        }
    }
    struct Case {
        int bad;        // the row that cannot be written, -1 none
        int variables;  // SQLite's limit of parameters in one statement
        bool mixed;     // rows through SpatiaLite's queries among them
        int rows = kFew;
        bool tableTaken = false;  // a table of the store has the batch table's name
    };
    // The bad row is counted from 0, so its number is also the number of rows that must survive:
    // 64 leaves rows 0 to 63. The numbers 249 and 1099 are the last rows of their runs. A limit of
    // 11 parameters equals the columns of org_cut without id, which leaves a VALUES list no room
    // for a second row.
    for (const Case& k :
         {Case{100, 999, true}, Case{64, 999, true}, Case{0, 999, true}, Case{249, 999, true}, Case{130, 11, true},
          Case{-1, 11, true}, Case{100, 999, false}, Case{64, 999, false}, Case{0, 999, false}, Case{249, 999, false},
          Case{130, 11, false}, Case{-1, 11, false}, Case{511, 999, false, kMany}, Case{512, 999, true, kMany},
          Case{700, 999, false, kMany}, Case{1099, 999, true, kMany}, Case{-1, 999, true, kMany},
          Case{100, 999, true, kFew, true}, Case{-1, 999, false, kMany, true}, Case{700, 999, true, kMany, true},
          Case{130, 11, true, kFew, true}, Case{-1, 11, false, kMany, true}}) {
        SCOPED_TRACE("row " + std::to_string(k.bad) + " of " + std::to_string(k.rows) + ", " +
                     std::to_string(k.variables) + " parameters" + (k.mixed ? ", mixed" : "") +
                     (k.tableTaken ? ", table name taken" : ""));
        WorkAreaRun r(source(k.rows, k.bad, k.mixed));
        sqlite3* db = r.c.store.connection;
        // A table of another shape under the batch's name, which the pass must neither use nor
        // depend on.
        if (k.tableTaken) exec(db, "CREATE TABLE tv_org_rows (a);");
        sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, k.variables);
        // The limit is lowered only once the source rows are in place, or the long text could not
        // be stored there. sqlite3_limit returns the previous value, which is put back after the
        // run because the checks build texts far longer than 450 bytes.
        const int longest = sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 450);
        const int kept = k.bad < 0 ? k.rows : k.bad;
        EXPECT_EQ(r.run(false), k.bad < 0 ? TvErrSuccess : TvErrOrgTable);
        sqlite3_limit(db, SQLITE_LIMIT_LENGTH, longest);
        ASSERT_EQ(count(db, "org_cut"), kept);
        // With nothing written, both sides would be NULL and there is no order to compare.
        if (kept == 0) continue;
        // A count alone would miss a skipped or swapped row. The ids must be exactly the first
        // ones of the source, in the same order.
        EXPECT_EQ(one(db, "SELECT group_concat(orgID, ',') FROM (SELECT orgID FROM org_cut ORDER BY id);"),
                  one(db, "SELECT group_concat(id, ',') FROM (SELECT id FROM chip_Layer_1 ORDER BY id LIMIT " +
                              std::to_string(kept) + ");"));
        if (k.bad < 0) {
            // The extra parentheses are needed: the preprocessor does not treat braces as grouping
            // and would split the macro's arguments at the comma.
            EXPECT_EQ(written(db), (whole[{k.rows, k.mixed}]));
        }
    }
}

TEST(InterSectionWithMainField, BadCircleAndSectorValuesThrowOutOfThePass) {
    SourceRow circle = circleRow(500, 500, 10);
    // An empty radius throws here, while curveContourWkt reads a text without a number as 0. The
    // pass does not turn missing values of a circle into zeros.
    circle.radius1 = "";
    SourceRow centre = circleRow(500, 500, 10);
    centre.centerX = "abc";
    const SourceRow sector{"Sector", "POINT(0 0)", "1", "500", "500", "0", "", "0", "1"};
    for (const auto& [row, message] : std::vector<std::pair<SourceRow, std::string>>{
             {circle, "invalid stod argument"},
             {centre, "invalid stoll argument"},
             {sector, "Sector has invalid radius or angles"}}) {
        // The good point in front shows that rows read before the exception are still written: one
        // row remains although the pass never returns a code.
        WorkAreaRun r({{"Point", "POINT(1 1)"}, row});
        try {
            r.run(false);
            ADD_FAILURE() << "no exception for " << message;
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
        EXPECT_EQ(count(r.c.store.connection, "org_cut"), 1);
    }
}

TEST(InterSectionWithMainField, AFailedPageStepOrABadPageIdEndsThePass) {
    {
        SCOPED_TRACE("step failure in the second page");
        // The rows move to another table so that a view can take the source's name and put
        // step_fault in the way at id 130. That is in the second page: rows 101 to 129 are read
        // before the fault but do not reach org_cut, which keeps the 100 rows of the first page.
        WorkAreaRun r(std::vector<SourceRow>(150, SourceRow{"Point", "POINT(10 10)"}));
        exec(r.c.store.connection,
             "CREATE TABLE kept (id INTEGER PRIMARY KEY, type, dose, centerX, centerY, radius1, radius2, angle1, "
             "angle2, extra, geometry); INSERT INTO kept SELECT id, type, dose, centerX, centerY, radius1, radius2, "
             "angle1, angle2, extra, geometry FROM chip_Layer_1; DROP TABLE chip_Layer_1; "
             "CREATE VIEW chip_Layer_1 AS SELECT id, step_fault(id, 130, type) AS type, dose, centerX, centerY, "
             "radius1, radius2, angle1, angle2, extra, geometry FROM kept;");
        installStepFault(r.c.store.connection, StepFault::Error);
        EXPECT_EQ(r.run(false), TvErrNoRow);
        EXPECT_EQ(count(r.c.store.connection, "org_cut"), 100);
    }
    // The id must be a number as a whole. "a1" has no leading digits, while "7x" would pass as 7
    // in a lenient conversion, and both are refused. The column is declared TEXT because an
    // INTEGER PRIMARY KEY would not accept such values at all.
    for (const char* ids : {"('a1'), ('a2')", "('7x'), ('8x')"}) {
        SCOPED_TRACE(ids);
        CuttingStore c;
        exec(c.store.connection,
             "DROP TABLE chip_Layer_1; CREATE TABLE chip_Layer_1 (id TEXT, type, dose, centerX, centerY, radius1, "
             "radius2, angle1, angle2, extra, geometry BLOB); INSERT INTO chip_Layer_1 (id, type, geometry) "
             "SELECT column1, 'Point', GeomFromText('POINT(1 1)', 3857) FROM (VALUES " + std::string(ids) +
                 ");");
        EXPECT_EQ(c.store.InterSectionWithMainField(c.t, nullptr), TvErrRefused);
    }
}

}  // namespace
