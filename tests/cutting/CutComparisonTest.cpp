// The comparison of a cut result with its source over small hand-made
// databases: one table of geometry cases (per-dose numbers, refusals,
// fingerprint and bounds), then the ways it can stop or fail to open, and the
// promise that neither file changes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "cutting/CutComparison.h"
#include "spatialite/SpatialiteFixture.h"

// Every test writes a source table and a result table into two SQLite files of its own temporary
// directory, hands the paths to compareCutResult and checks the ok flag, message, rows and, where
// it matters, sourceChanged of what comes back. The expected rows are spelled with row(), and
// GoogleTest calls PrintTo to show a row readably when two lists differ. Small cases go through
// writeTable; the larger layers are generated inside SQLite by recursive queries. The connections
// that write a file sit in a narrow scope or a temporary, so they are gone before the comparison
// opens that file.
void PrintTo(const CutComparisonDoseRow& row, std::ostream* out) {
    *out << "{dose " << row.dose << ", area -" << row.missingArea << " +" << row.addedArea << ", length -"
         << row.missingLength << " +" << row.addedLength << ", points -" << row.missingPoints << " +"
         << row.addedPoints << "}";
}

namespace {

using tvtest::SqliteTestConnection;

// dose and geometry as SQL text: "NULL" stands for itself, anything else in
// the geometry is WKT.
struct Shape {
    // Pasted unquoted into the INSERT, so "100.5" and "-1" arrive as numbers and "NULL" as a real
    // SQL null.
    std::string dose;
    // Pasted between single quotes inside GeomFromText, so the text itself must not hold a single
    // quote.
    std::string wkt;
};

// Area 100, the unit behind most expected areas: a square found on one side alone shows as 100 for
// its dose.
const char* const kSquare = "POLYGON((0 0,10 0,10 10,0 10,0 0))";
// The same 10 by 10 size as kSquare, but apart from it and beyond the 0 to 50 bounds that several
// cases use.
const char* const kFarSquare = "POLYGON((100 100,110 100,110 110,100 110,100 100))";

// Creates the table and fills it in list order. extraSql runs right after CREATE TABLE and before
// the shapes, so it can add a second table or insert rows that come ahead of them. The file must
// not hold a table of this name yet, as the CREATE has no IF NOT EXISTS.
void writeTable(const std::filesystem::path& path, const std::string& name, const std::vector<Shape>& shapes,
                const std::string& extraSql = "") {
    std::string table;
    // Doubles each quote, SQL's escape inside a quoted identifier: res "x" becomes "res ""x""" in
    // the statement. Without it the first inner quote would end the name.
    for (char c : name) table += c == '"' ? std::string("\"\"") : std::string(1, c);
    SqliteTestConnection db(path);
    db.exec("CREATE TABLE \"" + table + "\"(id INTEGER PRIMARY KEY, type TEXT, dose REAL, geometry BLOB);" + extraSql);
    for (const Shape& shape : shapes) {
        // NULL has to stay outside GeomFromText and its quotes, or SpatiaLite would be asked to
        // parse the word as WKT. The SRID is 3857 here and in the generated layers alike.
        const std::string geometry = shape.wkt == "NULL" ? "NULL" : "GeomFromText('" + shape.wkt + "',3857)";
        // The type column says 'Polygon' even for lines and points, so the lengths and point
        // counts the cases expect have to come from the geometry itself.
        db.exec("INSERT INTO \"" + table + "\"(type,dose,geometry) VALUES('Polygon'," + shape.dose + "," + geometry +
                ");");
    }
}

// Reads the whole file in binary mode, so that two snapshots compare byte for byte with no newline
// translation. A file that cannot be opened gives an empty string, so take the first snapshot of a
// file known to exist.
std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The arguments after the dose come in pairs, missing then added, for area, length and points.
// row(2, 0, 1) is one unit of added area, row(1, 0, 0, 50) a missing length of 50, row(1, 0, 0, 0,
// 0, 1) one missing point. The braces fill the struct by position, so this order has to follow its
// fields.
CutComparisonDoseRow row(double dose, double missingArea = 0, double addedArea = 0, double missingLength = 0,
                         double addedLength = 0, std::int64_t missingPoints = 0, std::int64_t addedPoints = 0) {
    return {dose, missingArea, addedArea, missingLength, addedLength, missingPoints, addedPoints};
}

const std::string kOtherFingerprint = std::string("geometry-dose-v1:") + std::string(64, '0');

// Runs all cases through one loop with EXPECT checks, so a failing case is reported by name and
// the remaining ones still run.
TEST(CutComparison, GeometryCases) {
    // An aggregate filled by position. The trailing defaults let a case stop after rows; one that
    // needs sourceSql has to spell out the fingerprint and sourceChanged before it, as the GDS
    // cases do.
    struct Case {
        const char* name;
        std::vector<Shape> source;
        std::vector<Shape> result;
        // nullopt compares the whole source. Otherwise the maximum is the last coordinate the
        // field owns and the clip reaches one further: with 0 to 49 the line from (40,5) to (60,5)
        // is cut at x=50 and matches a result of length 10, and a line lying on x=50 is not
        // missed. With 0 to 50 the far edge moves to 51, and that same line on x=50 counts as
        // missing. The result is not clipped.
        std::optional<CutComparisonBounds> bounds;
        std::string message;  // empty: ok
        // One row per dose in ascending order, zeros included, for doses found on either side. A
        // dose whose source lies wholly outside the bounds and that has no result gets no row, as
        // dose 4 does in the clipping case. Refused cases expect no rows.
        std::vector<CutComparisonDoseRow> rows;
        std::string fingerprint = "";
        bool sourceChanged = false;
        // Runs in the source database alone. An empty GDSShapeSources table there is enough for
        // dose 150 to be accepted in both files, while 70000 is still refused.
        std::string sourceSql = "";
    };
    // Some expected numbers, worked out. Slanted collinear lines: the source is 100 + 50 long, the
    // result 100 + 5, and they share 5 + 50, so 95 is missing and 50 added. The two unit triangles
    // have area 0.5 each and cross at (0.5,0.5), sharing 0.25, so 0.25 is missing and 0.25 added.
    // Holes: a 10 by 10 hole filled in the result adds 100, a 2 by 2 hole cut into it loses 4. The
    // missing line from (0,20) to (30,60) has legs 30 and 40, hence length 50.
    const std::vector<Case> cases = {
        {"identical tables give zeros per dose",
         {{"1", kSquare}, {"2", "LINESTRING(0 0,0 5)"}, {"3", "POINT(1 1)"}, {"1", kFarSquare}},
         {{"1", kSquare}, {"2", "LINESTRING(0 0,0 5)"}, {"3", "POINT(1 1)"}, {"1", kFarSquare}},
         std::nullopt, "", {row(1), row(2), row(3)}},
        {"fragments of one dose are merged before measuring",
         {{"1", kSquare}},
         {{"1", "POLYGON((0 0,5 0,5 10,0 10,0 0))"}, {"1", "POLYGON((5 0,10 0,10 10,5 10,5 0))"},
          {"1", "POLYGON((4 0,6 0,6 10,4 10,4 0))"}},
         std::nullopt, "", {row(1)}},
        {"a result fragment of dose 5 outside the work area shows as added",
         {{"1", kSquare}, {"1", kFarSquare}},
         {{"1", kSquare}, {"5", kFarSquare}},
         CutComparisonBounds{0, 0, 50, 50}, "", {row(1), row(5, 0, 100)}},
        {"the source is clipped to the bounds",
         {{"1", "POLYGON((-10 0,10 0,10 10,-10 10,-10 0))"}, {"2", "LINESTRING(-5 5,5 5)"}, {"4", "POINT(-1 -1)"}},
         {{"1", kSquare}, {"2", "LINESTRING(0 5,5 5)"}},
         CutComparisonBounds{0, 0, 50, 50}, "", {row(1), row(2)}},
        // A field owns its near edges, not its far ones: a source line or
        // point on a far edge is the next field's (or, on the range's own
        // far edge, nobody's), so its absence from this field's cut is no
        // loss. Once measured exactly, once through SpatiaLite (a collection
        // in the result).
        {"lines and points on the far edges are the next field's",
         {{"1", "LINESTRING(50 0,50 10)"}, {"1", "LINESTRING(0 50,10 50)"}, {"1", "LINESTRING(0 0,0 10)"},
          {"1", "LINESTRING(40 5,60 5)"}, {"1", "LINESTRING(45 50,50 50,50 45)"}, {"1", "POINT(50 5)"},
          {"1", "POINT(5 50)"}, {"1", "POINT(50 50)"}, {"1", "POINT(0 0)"}, {"1", "POINT(49 49)"}},
         {{"1", "LINESTRING(0 0,0 10)"}, {"1", "LINESTRING(40 5,50 5)"}, {"1", "POINT(0 0)"}, {"1", "POINT(49 49)"}},
         CutComparisonBounds{0, 0, 49, 49}, "", {row(1)}},
        {"lines and points on the far edges are the next field's, measured by SpatiaLite",
         {{"1", "LINESTRING(50 0,50 10)"}, {"1", "LINESTRING(0 50,10 50)"}, {"1", "LINESTRING(0 0,0 10)"},
          {"1", "LINESTRING(40 5,60 5)"}, {"1", "LINESTRING(45 50,50 50,50 45)"}, {"1", "POINT(50 5)"},
          {"1", "POINT(5 50)"}, {"1", "POINT(0 0)"}, {"2", kSquare}},
         {{"1", "LINESTRING(0 0,0 10)"}, {"1", "LINESTRING(40 5,50 5)"}, {"1", "POINT(0 0)"},
          {"2", "GEOMETRYCOLLECTION(POLYGON((0 0,10 0,10 10,0 10,0 0)))"}},
         CutComparisonBounds{0, 0, 49, 49}, "", {row(1), row(2)}},
        {"a line or point a field owns on its far edge is still missing",
         {{"1", "LINESTRING(50 0,50 10)"}, {"1", "POINT(50 5)"}, {"1", "LINESTRING(0 0,0 10)"}, {"1", "POINT(0 0)"}},
         {}, CutComparisonBounds{0, 0, 50, 50}, "", {row(1, 0, 0, 20, 0, 2)}},
        {"without bounds the whole source counts",
         {{"1", "POLYGON((-10 0,10 0,10 10,-10 10,-10 0))"}}, {{"1", kSquare}}, std::nullopt, "", {row(1, 100)}},
        {"a missing line", {{"1", kSquare}, {"1", "LINESTRING(0 20,30 60)"}}, {{"1", kSquare}}, std::nullopt, "",
         {row(1, 0, 0, 50)}},
        {"an added line, half covered",
         {{"2", "LINESTRING(0 0,10 0)"}}, {{"2", "LINESTRING(0 0,20 0)"}}, std::nullopt, "", {row(2, 0, 0, 0, 10)}},
        {"two points against one", {{"1", "POINT(1 1)"}, {"1", "POINT(1 1)"}}, {{"1", "POINT(1 1)"}}, std::nullopt,
         "", {row(1, 0, 0, 0, 0, 1)}},
        {"points compare by value", {{"1", "POINT(1 1)"}}, {{"1", "POINT(1 2)"}, {"3", "POINT(1 1)"}}, std::nullopt,
         "", {row(1, 0, 0, 0, 0, 1, 1), row(3, 0, 0, 0, 0, 0, 1)}},
        {"source dose 100.5", {{"100.5", kSquare}}, {{"1", kSquare}}, std::nullopt,
         "Cannot compare invalid geometry/dose", {}},
        {"result dose 100.5", {{"1", kSquare}}, {{"100.5", kSquare}}, std::nullopt,
         "Cannot compare invalid geometry/dose", {}},
        {"source dose 150 without GDS source rows", {{"150", kSquare}}, {{"150", kSquare}}, std::nullopt,
         "Cannot compare invalid geometry/dose", {}},
        {"dose 150 of a GDS-backed source", {{"150", kSquare}}, {{"150", kSquare}}, std::nullopt, "", {row(150)},
         "", false, "CREATE TABLE GDSShapeSources(id INTEGER);"},
        {"dose 70000 of a GDS-backed source", {{"70000", kSquare}}, {{"70000", kSquare}}, std::nullopt,
         "Cannot compare invalid geometry/dose", {}, "", false, "CREATE TABLE GDSShapeSources(id INTEGER);"},
        {"negative dose", {{"-1", kSquare}}, {{"1", kSquare}}, std::nullopt, "Cannot compare invalid geometry/dose",
         {}},
        {"NULL dose", {{"NULL", kSquare}}, {{"1", kSquare}}, std::nullopt, "Cannot compare invalid geometry/dose", {}},
        {"NULL geometry in the source", {{"1", "NULL"}}, {{"1", kSquare}}, std::nullopt,
         "Cannot compare invalid geometry/dose", {}},
        {"NULL geometry in the result", {{"1", kSquare}}, {{"1", "NULL"}}, std::nullopt,
         "Cannot compare invalid geometry/dose", {}},
        {"self-intersecting result polygon", {{"1", kSquare}}, {{"1", "POLYGON((0 0,10 10,10 0,0 10,0 0))"}},
         std::nullopt, "Cannot compare invalid geometry/dose", {}},
        {"the validity check covers geometry outside the bounds", {{"1", kSquare}, {"1", "NULL"}}, {{"1", kSquare}},
         CutComparisonBounds{0, 0, 50, 50}, "Cannot compare invalid geometry/dose", {}},
        {"another fingerprint: changed, still compared", {{"1", kSquare}}, {{"1", kSquare}}, std::nullopt, "",
         {row(1)}, kOtherFingerprint, true},
        {"inverted bounds", {{"1", kSquare}}, {{"1", kSquare}}, CutComparisonBounds{10, 0, 9, 50},
         "Invalid comparison bounds", {}},
        {"bounds of one point", {{"2", "POINT(3 3)"}}, {{"2", "POINT(3 3)"}}, CutComparisonBounds{3, 3, 3, 3}, "",
         {row(2)}},
        {"empty tables", {}, {}, std::nullopt, "", {}},
        // Bounds beyond 2^31 pm reach the clip whole (a 32-bit reading would
        // clip to a wrapped box and report the cut as added geometry).
        {"a 20 mm chip compared within its bounds",
         {{"1", "POLYGON((-10000000000 -10000000000,10000000000 -10000000000,10000000000 10000000000,"
                "-10000000000 10000000000,-10000000000 -10000000000))"}},
         {{"1", "POLYGON((-10000000000 -10000000000,0 -10000000000,0 10000000000,-10000000000 10000000000,"
                "-10000000000 -10000000000))"},
          {"1", "POLYGON((0 -10000000000,10000000000 -10000000000,10000000000 10000000000,0 10000000000,"
                "0 -10000000000))"}},
         CutComparisonBounds{-10'000'000'000, -10'000'000'000, 10'000'000'000, 10'000'000'000}, "", {row(1)}},
        {"a 5 mm layout, its right half outside the bounds",
         {{"1", "POLYGON((0 0,5000000000 0,5000000000 1000,0 1000,0 0))"}},
         {{"1", "POLYGON((0 0,2600000000 0,2600000000 1000,0 1000,0 0))"}},
         CutComparisonBounds{0, 0, 2'599'999'999, 999}, "", {row(1)}},
        // A stored bound at the int64 limit has no far edge beyond it; it
        // must not wrap round to the other end.
        {"bounds at the int64 limit", {{"1", kSquare}}, {{"1", kSquare}},
         CutComparisonBounds{0, 0, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()},
         "", {row(1)}},
        // Rows are measured in exact integers, group by group of rows whose
        // boxes meet: overlaps within a side count once, touching rows of
        // other doses stay apart, holes are no area.
        {"overlapping and touching rows of several doses",
         {{"1", "POLYGON((0 0,10 0,10 10,0 10,0 0))"}, {"1", "POLYGON((5 0,15 0,15 10,5 10,5 0))"},
          {"2", "POLYGON((15 0,25 0,25 10,15 10,15 0))"}, {"1", "POLYGON((25 0,35 0,35 10,25 10,25 0))"}},
         {{"1", "POLYGON((0 0,15 0,15 10,0 10,0 0))"}, {"2", "POLYGON((15 0,20 0,20 10,15 10,15 0))"},
          {"1", "POLYGON((25 0,35 0,35 10,25 10,25 0))"}, {"2", "POLYGON((20 0,25 0,25 10,20 10,20 0))"},
          {"2", "POLYGON((25 0,26 0,26 1,25 1,25 0))"}},
         std::nullopt, "", {row(1), row(2, 0, 1)}},
        {"a hole is no area on either side",
         {{"1", "POLYGON((0 0,30 0,30 30,0 30,0 0),(10 10,20 10,20 20,10 20,10 10))"}, {"2", kSquare}},
         {{"1", "POLYGON((0 0,30 0,30 30,0 30,0 0))"},
          {"2", "MULTIPOLYGON(((0 0,10 0,10 10,0 10,0 0),(2 2,2 4,4 4,4 2,2 2)))"}},
         std::nullopt, "", {row(1, 0, 100), row(2, 4)}},
        {"45-degree edges crossing at half a pm", {{"1", "POLYGON((0 0,1 0,0 1,0 0))"}},
         {{"1", "POLYGON((0 0,1 0,1 1,0 0))"}}, std::nullopt, "", {row(1, 0.25, 0.25)}},
        {"a 1 pm notch and a 1 pm speck at 1e10 pm",
         {{"1", "POLYGON((-10000000000 -10000000000,10000000000 -10000000000,10000000000 10000000000,"
                "-10000000000 10000000000,-10000000000 -10000000000))"}},
         {{"1", "POLYGON((-10000000000 -10000000000,0 -10000000000,0 10000000000,-10000000000 10000000000,"
                "-10000000000 -10000000000))"},
          {"1", "POLYGON((0 -10000000000,10000000000 -10000000000,10000000000 9999999999,9999999999 9999999999,"
                "9999999999 10000000000,0 10000000000,0 -10000000000))"},
          {"1", "POLYGON((-10000000001 -10000000001,-10000000000 -10000000001,-10000000000 -10000000000,"
                "-10000000001 -10000000000,-10000000001 -10000000001))"}},
         std::nullopt, "", {row(1, 1, 1)}},
        {"a clipped source of 45-degree edges",
         {{"1", "POLYGON((-10 0,0 -10,10 0,0 10,-10 0))"}},
         {{"1", "POLYGON((0 -10,10 0,0 10,0 -10))"}}, CutComparisonBounds{0, -20, 20, 20}, "", {row(1)}},
        {"lines collinear in parts, along a slant",
         {{"1", "LINESTRING(0 0,30 40,60 80)"}, {"1", "LINESTRING(90 120,120 160)"}},
         {{"1", "LINESTRING(30 40,90 120)"}, {"1", "LINESTRING(0 0,3 4)"}}, std::nullopt, "",
         {row(1, 0, 0, 95, 50)}},
        // A dose with a fractional coordinate is measured on a finer grid,
        // exactly where its edges are axis-parallel; a table with a
        // collection goes to SpatiaLite.
        {"a fractional coordinate in one dose",
         {{"1", "POLYGON((0 0,10.5 0,10.5 10,0 10,0 0))"}, {"2", kSquare}},
         {{"1", "POLYGON((0 0,10 0,10 10,0 10,0 0))"}, {"2", kSquare}}, std::nullopt, "", {row(1, 5), row(2)}},
        {"a geometry collection in the result", {{"1", kSquare}, {"1", "POINT(1 1)"}},
         {{"1", "GEOMETRYCOLLECTION(POLYGON((0 0,10 0,10 10,0 10,0 0)))"}}, std::nullopt, "",
         {row(1, 0, 0, 0, 0, 1)}},
    };
    tvtest::TempDir dir;
    // Gives each case a fresh pair of files; a second CREATE TABLE of the same name in one file
    // would fail.
    int serial = 0;
    for (const Case& c : cases) {
        const auto source = dir / ("s" + std::to_string(serial) + ".db");
        // The increment sits in the second name, so both files of a case carry the same number:
        // s0.db goes with r0.db.
        const auto result = dir / ("r" + std::to_string(serial++) + ".db");
        writeTable(source, "src", c.source, c.sourceSql);
        writeTable(result, "res", c.result);
        // Built anew for each case, so bounds or a fingerprint never carry over into the next one.
        CutComparisonContext context;
        context.bounds = c.bounds;
        context.sourceFingerprint = c.fingerprint;
        const CutComparisonResult compared =
            compareCutResult(source.string(), "src", result.string(), "res", context, nullptr);
        // The texts are compared whole, so rewording a message in the comparison means changing
        // the table too.
        EXPECT_EQ(compared.message, c.message) << c.name;
        // Ties the flag to the message: ok must be true exactly when the message is empty.
        EXPECT_EQ(compared.ok, c.message.empty()) << c.name;
        EXPECT_EQ(compared.rows, c.rows) << c.name;
        EXPECT_EQ(compared.sourceChanged, c.sourceChanged) << c.name;
    }
}

// A collection in the result sends the whole comparison to SpatiaLite. There
// a slanted triangle against its two halves as SpatiaLite cut them is not
// covered by them (the crossings are rounded off its edge), yet their
// difference is empty, which SpatiaLite gives as NULL: nothing is missing.
TEST(CutComparison, TheStatementsReadAnEmptyDifferenceAsNothing) {
    tvtest::TempDir dir;
    // The triangle as an SQL expression, used for both halves below. Its corners must stay the
    // same as in the WKT written to the source, or the halves would no longer add up to the source
    // shape.
    const std::string triangle = "GeomFromText('POLYGON((0 0,985 1,7 785,0 0))',3857)";
    writeTable(dir / "s.db", "src", {{"1", "POLYGON((0 0,985 1,7 785,0 0))"}});
    // The dose 2 collection is there to choose the SpatiaLite route, and its single point shows up
    // later as one added point. The extra SQL cuts the triangle at x=333 with two boxes that reach
    // past it on the other sides, so the two dose 1 rows together make up the triangle.
    writeTable(dir / "r.db", "res", {{"2", "GEOMETRYCOLLECTION(POINT(5000 5000))"}},
               "INSERT INTO res(type,dose,geometry) SELECT 'Polygon',1,ST_Intersection(" + triangle +
                   ",BuildMbr(-10,-10,333,2000,3857)) UNION ALL SELECT 'Polygon',1,ST_Intersection(" + triangle +
                   ",BuildMbr(333,-10,2000,2000,3857));");
    {
        // Lives in its own block, so that the attached result file is released before the
        // comparison opens both files.
        SqliteTestConnection db(dir / "s.db");
        db.exec("ATTACH DATABASE '" + (dir / "r.db").string() + "' AS r;");
        // Guards the premise of the test. The query gives 1 only if the union of the halves fails
        // to cover the triangle and the difference is NULL as well. If a SpatiaLite build rounded
        // otherwise, the check below could pass without touching the NULL case, so the test stops
        // here instead.
        ASSERT_EQ(db.integer("WITH u AS (SELECT ST_Union(geometry) g FROM r.res WHERE dose=1) SELECT "
                             "ST_Covers(u.g,s.geometry)=0 AND ST_Difference(s.geometry,u.g) IS NULL FROM src s,u;"),
                  1)
            << "SpatiaLite no longer rounds this case as described";
    }
    const CutComparisonResult compared =
        compareCutResult((dir / "s.db").string(), "src", (dir / "r.db").string(), "res", {}, nullptr);
    EXPECT_TRUE(compared.ok) << compared.message;
    // Dose 1 must come out as all zeros, not with the triangle's area as missing; dose 2 has the
    // one added point.
    EXPECT_EQ(compared.rows, (std::vector<CutComparisonDoseRow>{row(1), row(2, 0, 0, 0, 0, 0, 1)}));
}

// Takes one fingerprint at the start and holds it against three states of the source: untouched,
// with its dose changed, and with its geometry set to NULL. The steps build on each other, so
// their order matters.
TEST(CutComparison, FingerprintOfTheCurrentSource) {
    tvtest::TempDir dir;
    writeTable(dir / "s.db", "src", {{"1", kSquare}});
    writeTable(dir / "r.db", "res", {{"1", kSquare}});
    CutComparisonContext context;
    {
        // Needed just for the raw handle that sourceFingerprint reads through; the block ends it
        // before the comparison starts.
        SqliteTestConnection db(dir / "s.db");
        context.sourceFingerprint = sourceFingerprint(db.get(), "src");
    }
    CutComparisonResult compared =
        compareCutResult((dir / "s.db").string(), "src", (dir / "r.db").string(), "res", context, nullptr);
    ASSERT_TRUE(compared.ok) << compared.message;
    EXPECT_FALSE(compared.sourceChanged);

    // A temporary connection, destroyed at the end of this statement, so the change is finished
    // and the handle gone before the next comparison.
    SqliteTestConnection(dir / "s.db").exec("UPDATE src SET dose=2;");
    compared = compareCutResult((dir / "s.db").string(), "src", (dir / "r.db").string(), "res", context, nullptr);
    ASSERT_TRUE(compared.ok) << compared.message;
    EXPECT_TRUE(compared.sourceChanged);
    // The result still holds the square under dose 1 while the source now has it under dose 2.
    // Dose 1 therefore shows 100 added and dose 2 shows 100 missing: a changed source is reported
    // and still measured as it stands now.
    EXPECT_EQ(compared.rows, (std::vector<CutComparisonDoseRow>{row(1, 0, 100), row(2, 100, 0)}));

    SqliteTestConnection(dir / "s.db").exec("UPDATE src SET geometry=NULL;");
    compared = compareCutResult((dir / "s.db").string(), "src", (dir / "r.db").string(), "res", context, nullptr);
    // Without a stored fingerprint the same NULL gives "Cannot compare invalid geometry/dose" in
    // the table of cases. This other message shows that the fingerprint is worked out before the
    // geometry check.
    EXPECT_EQ(compared.message, "Cannot fingerprint invalid source geometry");
}

// Covers what happens around the measuring: files that do not exist, table names that are refused
// or unknown, a cancel before anything opens, and names full of special characters.
TEST(CutComparison, OpeningAndNaming) {
    tvtest::TempDir dir;
    const auto source = dir / "s.db";
    const auto result = dir / "r.db";
    writeTable(source, "src", {{"1", kSquare}});
    writeTable(result, "res", {{"1", kSquare}});
    // Passes an empty context, so neither bounds nor a fingerprint play a part, and leaves the
    // cancel function out unless a check gives one.
    const auto compare = [&](const std::filesystem::path& s, const std::string& st, const std::filesystem::path& r,
                             const std::string& rt, CutComparisonCancel cancel = nullptr) {
        return compareCutResult(s.string(), st, r.string(), rt, {}, cancel);
    };
    EXPECT_EQ(compare(dir / "none.db", "src", result, "res").message, "Cannot open original database");
    EXPECT_FALSE(std::filesystem::exists(dir / "none.db")) << "read-only: nothing is created";
    const CutComparisonResult noResult = compare(source, "src", dir / "none.db", "res");
    EXPECT_FALSE(noResult.ok);
    // rfind with position 0 tests for a prefix. The text after it is left open here, unlike the
    // fixed message for a missing source above.
    EXPECT_EQ(noResult.message.rfind("unable to open database", 0), 0u) << noResult.message;
    EXPECT_FALSE(std::filesystem::exists(dir / "none.db"));
    EXPECT_EQ(compare(source, "", result, "res").message, "Invalid table name");
    // The length 4 is needed: built from the literal alone, the string would end at the zero byte
    // and be the plain name "re". With it the name keeps an embedded zero and must be refused
    // rather than cut short.
    EXPECT_EQ(compare(source, "src", result, std::string("re\0s", 4)).message, "Invalid table name");
    // SQLite puts the schema name before the table in this message, so the check also pins
    // "comparison" as the name under which the result database is reached.
    EXPECT_EQ(compare(source, "src", result, "nothere").message, "no such table: comparison.nothere");

    int calls = 0;
    // The source path does not exist on purpose. If opening came first, the message would be
    // "Cannot open original database"; getting the cancel message instead proves the order.
    const CutComparisonResult cancelled = compare(dir / "none.db", "src", result, "res", [&] {
        ++calls;
        return true;
    });
    EXPECT_EQ(cancelled.message, "Comparison cancelled") << "asked before any database is opened";
    EXPECT_EQ(calls, 1);

    // Names a URI would otherwise read as its own syntax, and a name no plain
    // identifier allows.
    const auto odd = dir / "a #1?mode=rw% b 切割结果.db";
    writeTable(odd, "res \"x\"", {{"1", kSquare}});
    // Taken after the tables are written and before the comparison, so any difference later would
    // come from the comparison alone.
    const std::string before = fileBytes(odd);
    const std::string sourceBefore = fileBytes(source);
    const CutComparisonResult oddResult = compare(source, "src", odd, "res \"x\"");
    ASSERT_TRUE(oddResult.ok) << oddResult.message;
    EXPECT_EQ(oddResult.rows, (std::vector<CutComparisonDoseRow>{row(1)}));
    EXPECT_EQ(fileBytes(odd), before);
    EXPECT_EQ(fileBytes(source), sourceBefore);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    // The three are s.db, r.db and the oddly named file. A leftover -journal, -wal or -shm file,
    // or a none.db created by a failed open, would raise the count.
    EXPECT_EQ(names.size(), 3u) << "no journal or other file left behind";
}

// Enough rows that every statement passes the 1000-step handler many times.
void writeManyRows(const std::filesystem::path& path, const std::string& table) {
    SqliteTestConnection db(path);
    // i runs from 0 to 499, which gives 500 boxes 10 wide at a step of 20, so no two touch, with
    // doses 1, 2 and 3 in turn. The table name is pasted in unquoted here and has to be a plain
    // identifier.
    db.exec("CREATE TABLE " + table + "(id INTEGER PRIMARY KEY, type TEXT, dose REAL, geometry BLOB);"
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<499) INSERT INTO " + table +
            "(type,dose,geometry) SELECT 'Polygon',1+(i%3),BuildMbr(i*20,0,i*20+10,10,3857) FROM n;");
}

// Stops the comparison at different moments, by a true answer and by an exception, and checks that
// both end as an ordinary failed result with the files unchanged.
TEST(CutComparison, CancelThroughTheProgressHandler) {
    tvtest::TempDir dir;
    writeManyRows(dir / "s.db", "src");
    writeManyRows(dir / "r.db", "res");
    const std::string source = (dir / "s.db").string(), result = (dir / "r.db").string();
    const std::string sourceBefore = fileBytes(dir / "s.db"), resultBefore = fileBytes(dir / "r.db");

    // The control run: a cancel function that keeps answering false must not disturb the result.
    // It also shows that these files compare cleanly, so the failures below come from the stop.
    const CutComparisonResult whole = compareCutResult(source, "src", result, "res", {}, [] { return false; });
    ASSERT_TRUE(whole.ok) << whole.message;
    EXPECT_EQ(whole.rows, (std::vector<CutComparisonDoseRow>{row(1), row(2), row(3)}));

    struct Case {
        const char* name;
        int answerAfter;  // calls answered false before the stop
        // Raises an exception at the stop instead of answering true.
        bool throws;
    };
    // The first call comes before any database is opened and would give "Comparison cancelled".
    // Letting at least one call pass moves the stop into the running statements; 50 moves it
    // further in.
    for (const Case c : {Case{"true from inside SQLite", 1, false}, Case{"true late", 50, false},
                         Case{"throws from inside SQLite", 1, true}, Case{"throws late", 50, true}}) {
        int calls = 0;
        const CutComparisonResult stopped = compareCutResult(source, "src", result, "res", {}, [&]() -> bool {
            // With answerAfter 1 the first call makes calls 1 and answers false, and the second
            // makes it 2 and stops.
            if (++calls <= c.answerAfter) return false;
            if (c.throws) throw std::runtime_error("cancel check failed");
            return true;
        });
        EXPECT_FALSE(stopped.ok) << c.name;
        // SQLite's own text for an interrupted statement. The throwing cases expect it too, so an
        // exception from the cancel function has to be turned into a stop and must not reach the
        // caller.
        EXPECT_EQ(stopped.message, "interrupted") << c.name;
        // Proves that the stop was really asked for; a run with too few calls would never have got
        // past the false answers.
        EXPECT_GT(calls, c.answerAfter) << c.name;
    }
    // The explicit bool is required: a lambda that only throws would be deduced as returning void
    // and would not fit a function that answers yes or no. Thrown on the very first call, the
    // exception counts as a cancel before opening.
    const CutComparisonResult thrownFirst = compareCutResult(source, "src", result, "res", {}, []() -> bool {
        throw std::runtime_error("cancel check failed");
    });
    EXPECT_EQ(thrownFirst.message, "Comparison cancelled");
    EXPECT_EQ(fileBytes(dir / "s.db"), sourceBefore);
    EXPECT_EQ(fileBytes(dir / "r.db"), resultBefore);
}

// Once the rows are read, the measuring polls the cancel function itself: the
// first true ends it, with no further call and no further progress.
TEST(CutComparison, CancelWhileMeasuringAndTheProgressItReports) {
    tvtest::TempDir dir;
    writeManyRows(dir / "s.db", "src");
    writeManyRows(dir / "r.db", "res");
    const std::string source = (dir / "s.db").string(), result = (dir / "r.db").string();

    std::vector<int> percents;
    // Runs once without a cancel function to record the complete series of progress reports.
    const CutComparisonResult whole = compareCutResult(source, "src", result, "res", {}, nullptr,
                                                       [&](int percent) { percents.push_back(percent); });
    ASSERT_TRUE(whole.ok) << whole.message;
    ASSERT_FALSE(percents.empty());
    // Sorted allows equal neighbours, so a percentage may be reported twice but must not fall
    // back.
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_GE(percents.front(), 0);
    EXPECT_EQ(percents.back(), 100);

    // Shared by the two callbacks below: the progress callback sets it and the cancel callback
    // answers with it, which places the stop past the halfway mark without counting calls.
    bool measuring = false;
    int callsAfterStop = 0;
    std::vector<int> late;
    const CutComparisonResult stopped = compareCutResult(
        source, "src", result, "res", {},
        [&] {
            if (measuring) ++callsAfterStop;
            return measuring;
        },
        [&](int percent) {
            // Tested before the flag is updated, so the report that first passes 50 is not counted
            // as late; a report after it would be.
            if (measuring) late.push_back(percent);
            // The "or" keeps the flag set once it is up, whatever is reported afterwards.
            measuring = measuring || percent > 50;
        });
    EXPECT_FALSE(stopped.ok);
    EXPECT_EQ(stopped.message, "interrupted");
    // One call, not merely at least one: after the first true the function must not be asked
    // again.
    EXPECT_EQ(callsAfterStop, 1);
    EXPECT_TRUE(late.empty());
}

}  // namespace

// One source shape spanning the whole layer, its cut a field of small
// fragments: no fragment's box is apart from the shape's, yet the measuring
// moves on a step at a time, so the progress rises and a cancel ends it
// while it measures. The octagon's 45-degree edges cross the cell lines at
// whole pm, so the measure stays exact.
TEST(CutComparison, OneShapeOverManyFragments) {
    tvtest::TempDir dir;
    const std::string octagon =
        "GeomFromText('POLYGON((150 0,450 0,600 150,600 450,450 600,150 600,0 450,0 150,150 0))',3857)";
    {
        SqliteTestConnection source(dir / "s.db");
        source.exec("CREATE TABLE src(id INTEGER PRIMARY KEY, type TEXT, dose REAL, geometry BLOB);"
                    "INSERT INTO src(type,dose,geometry) VALUES('Polygon',1," + octagon + ");");
        SqliteTestConnection result(dir / "r.db");
        // Lays 60 by 60 cells of side 10 over the 600 wide box and keeps what each shares with the
        // octagon. The NULL test drops cells outside it, the dimension test those that meet it in
        // just a point or a line. Each cut corner loses 14 + 13 + ... + 1 = 105 cells, so 3600 -
        // 420 = 3180 fragments remain.
        result.exec("CREATE TABLE res(id INTEGER PRIMARY KEY, type TEXT, dose REAL, geometry BLOB);"
                    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<3599) "
                    "INSERT INTO res(type,dose,geometry) SELECT 'Polygon',1,g FROM (SELECT ST_Intersection(" +
                    octagon + ",BuildMbr((i%60)*10.0,(i/60)*10.0,(i%60)*10.0+10,(i/60)*10.0+10,3857)) g FROM n) "
                    "WHERE g IS NOT NULL AND ST_Dimension(g)=2;");
        // Makes sure the layer is as dense as the test needs; with few fragments the progress and
        // cancel checks would say little.
        ASSERT_GT(result.integer("SELECT count(*) FROM res;"), 3000);
    }
    const std::string source = (dir / "s.db").string(), result = (dir / "r.db").string();

    std::vector<int> percents;
    const CutComparisonResult exact = compareCutResult(source, "src", result, "res", {}, nullptr,
                                                       [&](int percent) { percents.push_back(percent); });
    ASSERT_TRUE(exact.ok) << exact.message;
    EXPECT_EQ(exact.rows, (std::vector<CutComparisonDoseRow>{row(1)}));
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.back(), 100);
    // Starts at the second report, as each is held against the one before it. A jump of more than
    // 10 points would mean that a long stretch of measuring went by unreported.
    for (std::size_t i = 1; i < percents.size(); ++i) {
        EXPECT_LE(percents[i] - percents[i - 1], 10) << "from " << percents[i - 1] << " %";
    }

    bool measuring = false;
    const CutComparisonResult stopped = compareCutResult(
        source, "src", result, "res", {}, [&] { return measuring; },
        [&](int percent) { measuring = measuring || (percent > 50 && percent < 100); });
    EXPECT_FALSE(stopped.ok);
    EXPECT_EQ(stopped.message, "interrupted");

    // An inner cell and a corner triangle (half of a cell) taken out.
    SqliteTestConnection(dir / "r.db")
        .exec("DELETE FROM res WHERE ST_Contains(geometry,MakePoint(305.0,305.0,3857))=1 OR "
              "ST_Contains(geometry,MakePoint(8.0,147.0,3857))=1;");
    const CutComparisonResult damaged = compareCutResult(source, "src", result, "res", {}, nullptr);
    ASSERT_TRUE(damaged.ok) << damaged.message;
    // The point (305,305) lies in the cell from 300 to 310, a whole one of area 100. The point
    // (8,147) lies in the corner cell that the edge x + y = 150 halves, on the inner side as 155
    // is above 150, so that fragment has area 50. Together 150 are missing.
    EXPECT_EQ(damaged.rows, (std::vector<CutComparisonDoseRow>{row(1, 150)}));
}

// A shape at other angles over thousands of rows: no line divides the group
// exactly, so it is united in one batch, one large enough to be united
// aside, and the measure stays exact where no edges cross. The result holds
// the same circle and squares in the corners of its box; the source one
// square more, between them.
TEST(CutComparison, OneShapeAtOtherAnglesOverThousandsOfRows) {
    tvtest::TempDir dir;
    std::string circle = "POLYGON((";
    // Runs to 240 inclusive, and the k % 240 below makes the last vertex the very same numbers as
    // the first. WKT needs the ring closed exactly, which a cosine of the full turn need not give.
    for (int k = 0; k <= 240; ++k) {
        const double angle = 2 * 3.14159265358979323846 * (k % 240) / 240;
        // Rounded to whole coordinates, so the ring is a polygon of slanted edges on the integer
        // grid, within a box from 0 to 6000.
        circle += (k == 0 ? "" : ",") + std::to_string(3000 + std::lround(3000 * std::cos(angle))) + " " +
                  std::to_string(3000 + std::lround(3000 * std::sin(angle)));
    }
    circle += "))";
    const std::string shape = "GeomFromText('" + circle + "',3857)";
    std::int64_t squares = 0;
    {
        SqliteTestConnection source(dir / "s.db");
        // The extra square from 15 to 25 falls between the result's squares at 0 to 10 and 40 to
        // 50, and near the box corner it is well outside the circle, so its 100 touches nothing.
        source.exec("CREATE TABLE src(id INTEGER PRIMARY KEY, type TEXT, dose REAL, geometry BLOB);"
                    "INSERT INTO src(type,dose,geometry) VALUES('Polygon',1," + shape + ");"
                    "INSERT INTO src(type,dose,geometry) VALUES('Polygon',1,BuildMbr(15,15,25,25,3857));");
        SqliteTestConnection result(dir / "r.db");
        // Offers 150 by 150 squares of side 10 at a step of 40 and keeps those that do not even
        // touch the circle, which leaves the four corners of its box. No edges cross, as the exact
        // measure requires.
        result.exec("CREATE TABLE res(id INTEGER PRIMARY KEY, type TEXT, dose REAL, geometry BLOB);"
                    "INSERT INTO res(type,dose,geometry) VALUES('Polygon',1," + shape + ");"
                    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<22499) "
                    "INSERT INTO res(type,dose,geometry) SELECT 'Polygon',1,g FROM (SELECT "
                    "BuildMbr((i%150)*40,(i/150)*40,(i%150)*40+10,(i/150)*40+10,3857) g FROM n) "
                    "WHERE ST_Intersects(g," + shape + ")=0;");
        // Less one for the circle, which is in the same table. Counting the rows spares the test a
        // fixed number that would depend on which squares the rounded circle touches.
        squares = result.integer("SELECT count(*) FROM res;") - 1;
        ASSERT_GT(squares, 4000);
    }
    const std::string source = (dir / "s.db").string(), result = (dir / "r.db").string();
    // Missing is the one extra source square of 100; added is 100 for every square of the result.
    const std::vector<CutComparisonDoseRow> expected{row(1, 100, 100.0 * static_cast<double>(squares))};

    const CutComparisonResult whole = compareCutResult(source, "src", result, "res", {}, nullptr);
    ASSERT_TRUE(whole.ok) << whole.message;
    EXPECT_EQ(whole.rows, expected);
}

// Thousands of overlapping slanted rows, more than one block of rows and of
// coordinates holds, the result the very same rows: nothing differs, however
// the rows are divided and held. A lone source row and a lone result row far
// from the others count exactly their areas.
TEST(CutComparison, ThousandsOfOverlappingSlantedRows) {
    tvtest::TempDir dir;
    // Places 12000 shapes, 160 to a line, at a step of 40. Even rows are four-sided and up to 53
    // wide, odd ones triangles up to 61 wide, so neighbours overlap. Both databases run this same
    // text and so hold the same rows.
    const std::string layer =
        "CREATE TABLE t(id INTEGER PRIMARY KEY, type TEXT, dose REAL, geometry BLOB);"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<11999) "
        "INSERT INTO t(type,dose,geometry) SELECT 'Polygon',1,GeomFromText(CASE WHEN i%2=0 THEN "
        "printf('POLYGON((%d %d,%d %d,%d %d,%d %d,%d %d))',x,y,x+53,y+7,x+47,y+51,x+3,y+45,x,y) ELSE "
        "printf('POLYGON((%d %d,%d %d,%d %d,%d %d))',x,y,x+61,y+19,x+11,y+57,x,y) END,3857) FROM "
        "(SELECT i,(i%160)*40 x,(i/160)*40 y FROM n);";
    {
        SqliteTestConnection source(dir / "s.db");
        // A right triangle with legs 101 and 77, far from the layer: area 101 * 77 / 2 = 3888.5,
        // all of it missing.
        source.exec(layer + "INSERT INTO t(type,dose,geometry) VALUES('Polygon',1,GeomFromText("
                            "'POLYGON((100000 100000,100101 100000,100000 100077,100000 100000))',3857));");
        SqliteTestConnection result(dir / "r.db");
        // From its first corner the sides run (33,7) and (10,50), so the area is (33 * 50 - 7 *
        // 10) / 2 = 790, all of it added.
        result.exec(layer + "INSERT INTO t(type,dose,geometry) VALUES('Polygon',1,GeomFromText("
                            "'POLYGON((200000 200000,200033 200007,200010 200050,200000 200000))',3857));");
    }
    const std::string source = (dir / "s.db").string(), result = (dir / "r.db").string();
    const CutComparisonResult compared = compareCutResult(source, "t", result, "t", {}, nullptr);
    ASSERT_TRUE(compared.ok) << compared.message;
    // Everything is dose 1, so the two lone triangles share one row, and any error in the 12000
    // common shapes would show up in the same numbers.
    EXPECT_EQ(compared.rows, (std::vector<CutComparisonDoseRow>{row(1, 101 * 77 / 2.0, (33 * 50 - 7 * 10) / 2.0)}));
}
