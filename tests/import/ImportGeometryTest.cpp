// The geometry the CIF and EBW imports bind is, byte for byte, what
// GeomFromText stored for the text they wrote before, and the boxes the CIF
// import no longer hands to the validity check are exactly the ones it
// found valid.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CifTestFiles.h"
#include "TestSupport.h"
#include "geoformat/GeometryText.h"
#include "import/CifImport.h"
#include "import/EbwImportDatabase.h"
#include "import/ImportGeometry.h"
#include "spatialite/SpatialiteFixture.h"
#include "utils/FallbackCounts.h"

namespace {

constexpr std::int64_t kEdge = 2147483000000;  // the display range's end

// Steps once and returns the first column's bytes, or an empty vector when the value is not a
// blob, such as NULL. The bytes are copied before the reset because SQLite's pointer is not valid
// after it. The reset also makes the statement ready for the next case's binding.
std::vector<std::uint8_t> blobOf(sqlite3_stmt* statement) {
    std::vector<std::uint8_t> bytes;
    if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_type(statement, 0) == SQLITE_BLOB) {
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, 0));
        bytes.assign(data, data + sqlite3_column_bytes(statement, 0));
    }
    sqlite3_reset(statement);
    return bytes;
}

// Feeds the text writers, while path feeds the geometry setters. Both keep order and coordinates,
// so the two sides of the comparison start from the same points.
std::vector<ShapePoint> shapePoints(const std::vector<CifPoint>& points) {
    std::vector<ShapePoint> out;
    for (const auto& [x, y] : points) out.push_back({x, y});
    return out;
}

Path64 path(const std::vector<CifPoint>& points) {
    Path64 out;
    for (const auto& [x, y] : points) out.push_back({x, y});
    return out;
}

}  // namespace

TEST(ImportGeometry, BindsWhatGeomFromTextStoredForTheTextWrittenBefore) {
    tvtest::SqliteTestConnection db(":memory:");
    sqlite3_stmt* old = nullptr;
    sqlite3_stmt* now = nullptr;
    // This statement stands for the former way, parsing text in SRID 3857, and the next for the
    // present one. Each case runs through both.
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), "SELECT GeomFromText(?,3857)", -1, &old, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), (std::string("SELECT ") + kImportGeometryValue).c_str(), -1, &now,
                                 nullptr),
              SQLITE_OK);

    enum class Kind { Polygon, Line, Point };
    struct Case {
        const char* name;
        Kind kind;
        Paths64 shape;      // CIF: one ring or line as the reader closed it; EBW: rings before closing
        std::string text;   // what the import wrote before
        bool asText;        // the blob writer leaves it to the text
    };
    const std::vector<CifPoint> triangle = {{0, 0}, {10, 0}, {0, 10}};
    const std::vector<CifPoint> corners = {{-kEdge, -kEdge}, {kEdge, -kEdge}, {kEdge, kEdge}, {-kEdge + 1, kEdge - 1}};
    // Both sides are twice kEdge around the origin, so the corners land exactly on the ends of the
    // range.
    const CifBox box{4294966000000, 4294966000000, 0, 0, 0, 1};
    const CifBox odd{5, 3, -kEdge + 2, kEdge - 1, 0, 1};
    std::vector<CifPoint> many;
    // Mixes long coordinates near the lower end with short ones: x starts at -kEdge and grows by
    // 1000003, and y at i = 9 is 2 * 999983 + 3 = 1999969. The final point then jumps to the
    // opposite corner.
    for (int i = 0; i < 1000; ++i) many.push_back({i * 1000003LL - kEdge, (i % 7) * 999983LL + (i % 2) * 3});
    many.push_back({kEdge, kEdge});
    const std::vector<CifPoint> wire = {{-2147483648, 2147483647}, {0, 0}, {2147483647, -2147483648}};
    const Path64 outer{{-kEdge, -kEdge}, {kEdge, -kEdge}, {kEdge, kEdge}, {-kEdge, kEdge}};
    // Runs the opposite way round from the outer ring.
    const Path64 hole{{-5, -5}, {-5, 5}, {5, 5}, {5, -5}};
    const Path64 farHole{{-kEdge - 10, 0}, {0, 1}, {0, -1}};  // beyond the outer ring's box
    const std::int64_t beyond = (std::int64_t{1} << 53) + 1;  // no double holds it
    const auto cifPolygon = [](const std::vector<CifPoint>& points) {
        CifPolygon polygon{points, 0, 1};
        // Shape and text come from the same closed ring, so any difference in the result lies in
        // how it is encoded.
        return Case{"", Kind::Polygon, {path(closeRingCopy(polygon))},
                    polygonWktFromPoints(shapePoints(closeRingCopy(polygon)), kWktCompactSeparator), false};
    };
    // Takes open rings and lets formatWktRing close them, while the comparison loop closes the
    // shape with closeEbwRing; the two ways of closing must agree.
    const auto ebwPolygon = [](const Paths64& rings) {
        std::string text = "POLYGON((" + formatWktRing(rings[0], true) + ")";
        for (std::size_t i = 1; i < rings.size(); ++i) text += ",(" + formatWktRing(rings[i], true) + ")";
        return text + ")";
    };
    std::vector<Case> cases;
    // The name is more than a label: the loop closes polygon rings whose name starts with 'E' and
    // singles out the ring of three points by its full name.
    const auto add = [&](const char* name, Case c) {
        c.name = name;
        cases.push_back(std::move(c));
    };
    add("CIF triangle", cifPolygon(triangle));
    add("CIF corners of the range", cifPolygon(corners));
    add("CIF thousand points", cifPolygon(many));
    add("CIF widest box", {"", Kind::Polygon, {path(cifBoxToRing(box))},
                           polygonWktFromPoints(shapePoints(cifBoxToRing(box)), kWktCompactSeparator), false});
    // Sides of 5 and 3 have no whole half, so the corners depend on the rounding in cifBoxToRing,
    // here right beside the ends of the range.
    add("CIF odd box at the range", {"", Kind::Polygon, {path(cifBoxToRing(odd))},
                                     polygonWktFromPoints(shapePoints(cifBoxToRing(odd)), kWktCompactSeparator), false});
    add("CIF wire", {"", Kind::Line, {path(wire)}, lineStringWkt(shapePoints(wire), kWktCompactSeparator), false});
    add("EBW polygon with a hole", {"", Kind::Polygon, {outer, hole}, ebwPolygon({outer, hole}), false});
    add("EBW hole beyond the box", {"", Kind::Polygon, {outer, farHole}, ebwPolygon({outer, farHole}), true});
    // Two points become three once the ring is closed, too few for a polygon.
    add("EBW ring of three points", {"", Kind::Polygon, {{{0, 0}, {1, 1}}}, ebwPolygon({{{0, 0}, {1, 1}}}), true});
    add("EBW line", {"", Kind::Line, {{{kEdge, 0}, {-kEdge, 1}, {3, -kEdge}}},
                     "LINESTRING(" + formatWktRing({{kEdge, 0}, {-kEdge, 1}, {3, -kEdge}}, false) + ")", false});
    add("EBW point", {"", Kind::Point, {{{-kEdge, kEdge}}}, pointWkt(std::vector<Point64>{{-kEdge, kEdge}}), false});
    add("beyond a double", {"", Kind::Line, {{{beyond, 0}, {0, 1}}},
                            "LINESTRING(" + formatWktRing({{beyond, 0}, {0, 1}}, false) + ")", true});
    add("point beyond a double", {"", Kind::Point, {{{0, -beyond}}}, pointWkt(std::vector<Point64>{{0, -beyond}}), true});

    // One object serves all cases, so each setter must replace what the previous one left,
    // including the switch back from text to blob between the three-point ring and the EBW line.
    ImportGeometry geometry;
    for (const Case& c : cases) {
        // Taken anew for each case, so the summary below shows only the fallbacks this case
        // caused: one when the shape goes as text, none when it goes as a blob.
        const FallbackSnapshot before = fallbackSnapshot();
        Paths64 rings = c.shape;
        if (c.kind == Kind::Polygon && c.name[0] == 'E') {
            // The ring is copied first because the same object is also the output, which must not
            // be overwritten while it is being read.
            for (Path64& ring : rings) closeEbwRing(Path64(ring), ring);
        }
        if (c.kind == Kind::Polygon) {
            if (rings.size() == 1) {
                geometry.setPolygon(rings[0]);
            } else {
                geometry.setPolygon(rings);
            }
        } else if (c.kind == Kind::Line) {
            geometry.setLine(rings[0]);
        } else {
            geometry.setPoint(rings[0][0]);
        }
        EXPECT_EQ(geometry.isBlob(), !c.asText) << c.name;
        EXPECT_EQ(fallbackSummary(before), c.asText ? "import_shape_as_text=1" : "none") << c.name;
        sqlite3_bind_text(old, 1, c.text.c_str(), -1, SQLITE_TRANSIENT);
        // Blob and text are bound to the same parameter, so the SQL in kImportGeometryValue has to
        // accept both.
        ASSERT_TRUE(geometry.bind(now, 1)) << c.name;
        const std::vector<std::uint8_t> stored = blobOf(old);
        // Two empty results would also count as equal, so the next check demands that only the
        // three-point ring has nothing stored.
        EXPECT_EQ(blobOf(now), stored) << c.name << ": " << c.text.substr(0, 120);
        // A ring of three points was refused by GeomFromText and still is.
        EXPECT_EQ(stored.empty(), std::string(c.name) == "EBW ring of three points") << c.name;
    }
    sqlite3_finalize(old);
    sqlite3_finalize(now);
}

// A box the reader takes is one GeomFromText stores as a valid polygon, and
// a box it refuses for its area is one the database found invalid, so
// leaving boxes out of the validity check refuses what it refused.
TEST(ImportGeometry, BoxesTheReaderTakesAreTheValidOnes) {
    tvtest::SqliteTestConnection db(":memory:");
    const std::int64_t big = 4294966000000;
    // No expected verdict is listed, since the loop compares the reader's with the database's. The
    // sides cover zero, one, negative, even and odd values, where halving and rounding decide
    // whether any area is left, and the large ones reach the range: {2, big - 2, 0, 1} has its top
    // at 1 + kEdge - 1 = kEdge.
    const std::vector<CifBox> boxes = {
        {1, 1, 0, 0, 0, 0},      {1, 10, 0, 0, 0, 0},   {10, 1, 5, 5, 0, 0},      {2, 2, 0, 0, 0, 0},
        {3, 3, -7, 7, 0, 0},     {0, 4, 0, 0, 0, 0},    {-1, 4, 0, 0, 0, 0},      {-2, 4, 0, 0, 0, 0},
        {-7, -9, 10, -10, 0, 0}, {big, 2, 0, 0, 0, 0},  {big, big, 0, 0, 0, 0},   {2, big - 2, 0, 1, 0, 0},
        {3, 1, kEdge - 1, 0, 0, 0}, {5, 3, -kEdge + 2, 0, 0, 0},
    };
    for (const CifBox& box : boxes) {
        // Serves both as the CIF box command written to the file and as the label of a failure.
        const std::string name = "B " + std::to_string(box.length) + " " + std::to_string(box.width) + " " +
                                 std::to_string(box.centerX) + " " + std::to_string(box.centerY);
        tvtest::TempDir dir;
        CifDocument document;
        const CifReadReport report = readCifFileChecked(document, writeCif(dir, "DS 1;\n" + name + ";\nDF;\nE\n"));
        const bool taken = report.refusal.empty();
        // The symbol number from "DS 1" is the key. A refused box must also not remain in the
        // document.
        EXPECT_EQ(document["1"].boxes.size(), taken ? 1u : 0u) << name;
        const std::string text = polygonWktFromPoints(shapePoints(cifBoxToRing(box)), kWktCompactSeparator);
        // Only a result of 1 counts as valid, so any other answer, whether invalid or undecided,
        // requires that the reader refused the box.
        EXPECT_EQ(db.integer("SELECT ST_IsValid(GeomFromText('" + text + "',3857))") == 1, taken)
            << name << ": " << report.refusal;
    }
}
