// Shape rows back into shapes, and the store's spatial questions, on real
// SpatiaLite files where SQL decides the answer.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "StoreFiles.h"
#include "TestSupport.h"
#include "db/TarveloErr.h"
#include "db/TvDBLib.h"

namespace {

// One row of the shape-row query as texts; "" stands for NULL.
struct Row {
    // The filled defaults are readable values, so a case names just the columns it is about.
    // Columns left alone print as kTail spells them: dose 2, id 7, extra x, box 1,2,3,4.
    std::string id = "7";
    std::string type = "";
    std::string dose = "2";
    std::string centerX = "";
    std::string centerY = "";
    std::string radius1 = "";
    std::string radius2 = "";
    std::string angle1 = "";
    std::string angle2 = "";
    std::string extra = "x";
    std::string geometry = "";
    std::string minX = "1";
    std::string minY = "2";
    std::string maxX = "3";
    std::string maxY = "4";

    // The fifteen texts go to decodeShapeRow by position, not by name, so this order has to stay
    // the column order of the shape-row query. One text fewer is already refused, as the short row
    // further down shows.
    std::vector<std::string> texts() const {
        return {id,     type,   dose,  centerX, centerY,  radius1, radius2, angle1,
                angle2, extra,  geometry, minX, minY, maxX, maxY};
    }
};

// What describeShape prints after the geometry for a row with default columns. layer=255 comes
// from no column of the row; the rest changes with the defaults of Row.
const std::string kTail = " dose=2 id=7 extra=x box=1,2,3,4 layer=255";

TEST(ShapeRows, DecodeEveryKindFromItsOwnColumns) {
    struct Case {
        const char* name;
        Row row;
        std::string expected;
    };
    // Rounding depends on the kind: polygon corners go to the nearest integer, 10.5 to 11 and
    // -10.5 to -11, while polyline points and centres lose their fraction, 1.9 to 1 and -12.9 to
    // -12. A column the kind does not use cannot spoil the row: the circle carries an empty
    // polygon, and the sector a radius2 that is no number.
    const Case cases[] = {
        {"polygon: nearest integer, half away from zero",
         {.type = "Polygon", .geometry = "POLYGON((0 0, 10.5 0, 10.5 -10.5, 0 0))"},
         "Polygon [0 0, 11 0, 11 -11, 0 0]" + kTail},
        {"polygon: outer ring only, one closing vertex",
         {.type = "Polygon",
          .geometry = "POLYGON((0 0, 100 0, 100 100, 0 100, 0 0), (10 10, 20 10, 20 20, 10 10))"},
         "Polygon [0 0, 100 0, 100 100, 0 100, 0 0]" + kTail},
        {"polygon: an open ring is closed", {.type = "Polygon", .geometry = "POLYGON((0 0, 9 0, 9 9, 0 9))"},
         "Polygon [0 0, 9 0, 9 9, 0 9, 0 0]" + kTail},
        {"point", {.type = "Point", .geometry = "POINT(3 4)"}, "Point [3 4]" + kTail},
        {"polyline: truncated toward zero", {.type = "PolygonLine", .geometry = "LINESTRING(1.9 -1.9, 5 6)"},
         "PolygonLine [1 -1, 5 6]" + kTail},
        {"circle: centre truncated toward zero",
         {.type = "Circle", .centerX = "12.9", .centerY = "-12.9", .radius1 = "10", .geometry = "POLYGON EMPTY"},
         "Circle c=12,-12 r=10" + kTail},
        {"ellipse",
         {.type = "Ellipse", .centerX = "0", .centerY = "5", .radius1 = "30", .radius2 = "20", .angle1 = "0.5"},
         "Ellipse c=0,5 r=30,20 a=0.5" + kTail},
        {"ring", {.type = "Ring", .centerX = "-3", .centerY = "4", .radius1 = "10", .radius2 = "20"},
         "Ring c=-3,4 r=10,20" + kTail},
        {"ring arc",
         {.type = "RingArc", .centerX = "1", .centerY = "1", .radius1 = "10", .radius2 = "20", .angle1 = "0.25",
          .angle2 = "1.5"},
         "RingArc c=1,1 r=10,20 a=0.25,1.5" + kTail},
        {"sector: start and end from the angle columns, radius2 ignored",
         {.type = "Sector", .centerX = "0", .centerY = "0", .radius1 = "40", .radius2 = "not a number",
          .angle1 = "0.5", .angle2 = "2"},
         "Sector c=0,0 r=40 a=0.5,2" + kTail},
        {"envelope read from the start of each text",
         {.type = "Point", .geometry = "POINT(0 0)", .minX = "1250.0", .minY = "-7.0", .maxX = "1251", .maxY = "0"},
         "Point [0 0] dose=2 id=7 extra=x box=1250,-7,1251,0 layer=255"},
        {"an empty dose is 0, extra unchanged",
         {.type = "Point", .dose = "", .extra = "O'Brien \"x\"", .geometry = "POINT(1 1)"},
         "Point [1 1] dose=0 id=7 extra=O'Brien \"x\" box=1,2,3,4 layer=255"},
    };
    for (const Case& c : cases) {
        std::string reason;
        const std::unique_ptr<TvShapeInterface> shape = decodeShapeRow(c.row.texts(), &reason);
        ASSERT_NE(shape, nullptr) << c.name << ": " << reason;
        EXPECT_EQ(describeShape(*shape), c.expected) << c.name;
    }
}

// There are two ways to get no shape: an unknown kind leaves reason empty, while a known kind with
// a column that cannot be read fills it. The log lines checked for shapeById further down follow
// the same split.
TEST(ShapeRows, UnknownKindsAndUnreadableColumnsGiveNoShapeAndNeverThrow) {
    struct Case {
        const char* name;
        std::vector<std::string> row;
        bool unreadable;  // else an unknown kind, which carries no reason
    };
    const auto row = [](Row r) { return r.texts(); };
    // The kind is looked at before the columns: 'circle' lacks its radius too, yet counts as
    // unknown, not unreadable. Numbers must fit 64 bits, which 1e30 and 99999999999999999999 do
    // not. A NULL arrives as an empty text and is refused where the kind needs the value.
    const Case cases[] = {
        {"kind names are compared with their letter case", row({.type = "circle", .centerX = "0", .centerY = "0"}),
         false},
        {"not a kind", row({.type = "Text", .geometry = "POINT(0 0)"}), false},
        {"NULL geometry: empty envelope",
         row({.type = "Polygon", .geometry = "", .minX = "", .minY = "", .maxX = "", .maxY = ""}), true},
        {"circle without a centre", row({.type = "Circle", .centerX = "", .centerY = "0", .radius1 = "5"}), true},
        {"ellipse radius that is not a number",
         row({.type = "Ellipse", .centerX = "0", .centerY = "0", .radius1 = "abc", .radius2 = "1", .angle1 = "0"}),
         true},
        {"centre beyond 64 bits", row({.type = "Ring", .centerX = "1e30", .centerY = "0", .radius1 = "1",
                                       .radius2 = "2"}),
         true},
        {"envelope beyond 64 bits", row({.type = "Point", .geometry = "POINT(0 0)", .minX = "99999999999999999999"}),
         true},
        {"polyline coordinates that are not numbers", row({.type = "PolygonLine", .geometry = "LINESTRING(a b)"}),
         true},
        {"a short row", std::vector<std::string>(14, "1"), true},
    };
    for (const Case& c : cases) {
        std::string reason;
        std::unique_ptr<TvShapeInterface> shape;
        EXPECT_NO_THROW(shape = decodeShapeRow(c.row, &reason)) << c.name;
        EXPECT_EQ(shape, nullptr) << c.name;
        EXPECT_EQ(!reason.empty(), c.unreadable) << c.name << ": " << reason;
    }
}

TEST(ShapeRows, PointTextReadsItsFirstPairOrGivesTheOrigin) {
    // The word before the bracket does not matter, as '3 4)' and the LINESTRING show, but the
    // first pair must hold exactly two numbers and be followed by a comma or a closing bracket.
    // Fractions are cut toward zero, -4.9 to -4, and 1e300 is too large for 64 bits. Failure is
    // not told apart from a real POINT(0 0), so a caller cannot detect it.
    const std::pair<const char*, ShapePoint> cases[] = {
        {"POINT(3 4)", {3, 4}},         {"POINT(3.9 -4.9)", {3, -4}}, {"3 4)", {3, 4}},
        {"POINT(3 4", {0, 0}},          {"POINT(1 2 3)", {0, 0}},     {"POINT()", {0, 0}},
        {"POINT(a b)", {0, 0}},         {"POINT(1e300 0)", {0, 0}},   {"LINESTRING(5 6, 7 8)", {5, 6}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(pointFromWkt(text), expected) << text;
}

TEST(ShapeRows, ShapeByIdDecodesStoredRowsAndLogsTheFirstUnreadableRowOfAStore) {
    StoreFile file;
    TvDBLib store("chip", "chip_Layer_1", file.options());
    TvCircle circle({100, -200}, 5000000.0, 1.5);
    circle.setExtra("c");
    std::int64_t circleId = 0;
    ASSERT_EQ(store.insertCircle(circle, circleId), TvErrSuccess);
    exec(store.connection,
         "INSERT INTO chip_Layer_1 (id, type, dose, centerX, centerY, radius1, geometry) VALUES "
         "(100, 'circle', 1, 0, 0, 5, GeomFromText('POINT(0 0)', 3857)), (101, 'Polygon', 1, NULL, NULL, NULL, NULL), "
         "(102, 'Circle', 1, NULL, 0, 5, GeomFromText('POINT(0 0)', 3857));");

    const std::unique_ptr<TvShapeInterface> found = store.shapeById(circleId);
    ASSERT_NE(found, nullptr);
    // The text is cut off at the box, because the envelope belongs to the stored outline and is
    // compared with SQL's own answer below.
    const std::string description = describeShape(*found);
    EXPECT_EQ(description.substr(0, description.find(" box=")),
              "Circle c=100,-200 r=5000000 dose=1.5 id=" + std::to_string(circleId) + " extra=c");
    std::int64_t minX = 0;
    std::int64_t minY = 0;
    std::int64_t maxX = 0;
    std::int64_t maxY = 0;
    found->boundingBox(minX, minY, maxX, maxY);
    EXPECT_EQ(std::to_string(minX) + " " + std::to_string(minY) + " " + std::to_string(maxX) + " " +
                  std::to_string(maxY),
              one(store.connection, "SELECT CAST(ST_MinX(geometry) AS INTEGER) || ' ' || CAST(ST_MinY(geometry) AS "
                                    "INTEGER) || ' ' || CAST(ST_MaxX(geometry) AS INTEGER) || ' ' || "
                                    "CAST(ST_MaxY(geometry) AS INTEGER) FROM chip_Layer_1 WHERE id = " +
                                        std::to_string(circleId)))
        << "the envelope of the stored outline";

    testing::internal::CaptureStdout();
    // A missing row and an unknown kind write nothing to the log. Row 101 is the first unreadable
    // one, so this store logs it and then stays silent for 102.
    EXPECT_EQ(store.shapeById(99999), nullptr) << "no such row";
    EXPECT_EQ(store.shapeById(100), nullptr) << "lower-case kind";
    EXPECT_EQ(store.shapeById(101), nullptr) << "NULL geometry";
    EXPECT_EQ(store.shapeById(102), nullptr) << "NULL centre";
    // Whether a row was logged is remembered by the store object, not by the file, so 102, silent
    // above, is logged by this second store.
    TvDBLib second("chip", "chip_Layer_1", file.options());
    EXPECT_EQ(second.shapeById(102), nullptr);
    const std::string log = testing::internal::GetCapturedStdout();
    const auto lines = [&log](const std::string& text) {
        int n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(lines("unreadable shape row"), 2) << "once per store:\n" << log;
    EXPECT_EQ(lines("[ERROR] [db/TvDBLibRows:"), 2) << log;
    EXPECT_EQ(lines("id=101 in chip.chip_Layer_1"), 1) << log;
}

// bounds gives the work area while the table has no shapes, and the extent of the shapes alone
// once it has some: the circle below narrows the answer from -500..500 to -10..10 instead of being
// joined to the work area.
TEST(ShapeRows, BoundsStartFromTheWorkAreaAndCountCirclesByTheirRadius) {
    StoreFile file;
    TvDBLib store("chip", "chip_Layer_1", file.options());
    const auto bounds = [&store] {
        ShapeRect out{-1, -1, -1, -1};
        store.bounds(out);
        return std::vector<std::int64_t>{out.minX, out.minY, out.maxX, out.maxY};
    };
    EXPECT_EQ(bounds(), std::vector<std::int64_t>({0, 0, 100000000, 100000000})) << "empty table: the work area";
    // The work area is read at each call, so new cutParameters take effect at once. Its far corner
    // is start plus size: -500 + 1000 = 500 and 700 + 2000 = 2700.
    store.cutParameters.MainFieldStartX = -500;
    store.cutParameters.MainFieldStartY = 700;
    store.cutParameters.MainFieldWidth = 1000;
    store.cutParameters.MainFieldHeight = 2000;
    EXPECT_EQ(bounds(), std::vector<std::int64_t>({-500, 700, 500, 2700}));

    // The outline of a circle of radius 10 lies inside its radius; the
    // bounds take the radius itself.
    exec(store.connection,
         "INSERT INTO chip_Layer_1 (type, dose, centerX, centerY, radius1, geometry) VALUES ('Circle', 1, 0, 0, 10, "
         "GeomFromText('POLYGON((-7 -7, 7 -7, 7 7, -7 7, -7 -7))', 3857));");
    // The stored outline reaches only 7, so a 10 can come from the centre and radius alone.
    EXPECT_EQ(bounds(), std::vector<std::int64_t>({-10, -10, 10, 10}));
    std::int64_t id = 0;
    ASSERT_EQ(store.insertPolygon("POLYGON((100 -20, 200 -20, 200 300, 100 300, 100 -20))", 1.0, "", id),
              TvErrSuccess);
    // Each side is the outermost of both shapes: minX -10 is the circle's, while -20, 200 and 300
    // are the polygon's.
    EXPECT_EQ(bounds(), std::vector<std::int64_t>({-10, -20, 200, 300}));

    exec(store.connection, "DROP TABLE chip_Layer_1;");
    EXPECT_EQ(bounds(), std::vector<std::int64_t>({-500, 700, 500, 2700})) << "a failed query keeps the preset";
}

TEST(ShapeRows, RectangleLookUpsAreHalfOpen) {
    StoreFile file;
    TvDBLib store("chip", "chip_Layer_1", file.options());
    std::map<std::string, std::int64_t> ids;
    // ids[name] creates the entry that insertPoint fills. A failed ASSERT leaves only this lambda,
    // not the test around it.
    const auto point = [&](const std::string& name, ShapePoint at) {
        TvPoint shape(at, 1.0);
        ASSERT_EQ(store.insertPoint(shape, ids[name]), TvErrSuccess) << name;
    };
    const auto polygon = [&](const std::string& name, const std::string& text) {
        ASSERT_EQ(store.insertPolygon(text, 1.0, "", ids[name]), TvErrSuccess) << name;
    };
    point("origin", {0, 0});
    point("inside", {6, 7});
    point("inner corner", {9, 9});
    point("far edge", {10, 5});
    point("outside", {-1, 0});
    polygon("square 0-10", "POLYGON((0 0, 10 0, 10 10, 0 10, 0 0))");
    polygon("square 5-8", "POLYGON((5 5, 8 5, 8 8, 5 8, 5 5))");
    polygon("square from 10", "POLYGON((10 0, 20 0, 20 10, 10 10, 10 0))");

    struct Case {
        ShapeRect rect;
        std::set<std::string> intersecting;
        std::set<std::string> contained;  // SpatiaLite: the interiors meet, nothing outside
    };
    // The second rectangle is one larger and acts as 0..10. It now meets the far edge point and
    // the square from 10, but contains neither: the point lies on its boundary and the square
    // reaches beyond it. The square 0-10 coincides with it and counts as contained. The origin
    // sits on a corner both times, so it is met and not contained.
    const Case cases[] = {
        {{0, 0, 10, 10},
         {"origin", "inside", "inner corner", "square 0-10", "square 5-8"},
         {"inside", "square 5-8"}},  // (9, 9) is the rectangle's far corner
        {{0, 0, 11, 11},
         {"origin", "inside", "inner corner", "far edge", "square 0-10", "square 5-8", "square from 10"},
         {"inside", "inner corner", "square 0-10", "square 5-8"}},
        {{100, 100, 200, 200}, {}, {}},
    };
    // An id that is not in the map would vanish without a trace from the names, so the sizes are
    // compared as well.
    const auto names = [&ids](const std::set<std::int64_t>& found) {
        std::set<std::string> out;
        for (const auto& [name, id] : ids) {
            if (found.count(id) != 0) out.insert(name);
        }
        EXPECT_EQ(out.size(), found.size()) << "only ids of the table";
        return out;
    };
    for (const Case& c : cases) {
        const std::string rect = std::to_string(c.rect.maxX) + "x" + std::to_string(c.rect.maxY);
        EXPECT_EQ(names(store.idsIntersecting(c.rect)), c.intersecting) << rect;
        EXPECT_EQ(names(store.idsContainedIn(c.rect)), c.contained) << rect;
    }
    exec(store.connection, "DROP TABLE chip_Layer_1;");
    EXPECT_TRUE(store.idsIntersecting({0, 0, 10, 10}).empty()) << "a failed query reads as no match";
    EXPECT_TRUE(store.idsContainedIn({0, 0, 10, 10}).empty());
}

}  // namespace
