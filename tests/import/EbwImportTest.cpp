/*
 * Checks the EBW import from file to stored rows. Each test builds a model in memory, writes it to
 * a temporary file, imports it into a prepared database and reads that back through SQL on the
 * prepared source's own connection. Model lengths are in nm and stored ones in pm, so expected
 * values carry a factor of 1000. Refused imports must return no prepared source and an exact
 * message. The last part publishes a sample and compares files, index and tables, then bounds the
 * area lost by turning curves into polygons.
 */
#include "import/EbwImportDatabase.h"
#include "import/EbwImportDriver.h"
#include "import/PreparedSourceImport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "EbwTestWriter.h"
#include "spatialite/SpatialiteFixture.h"
#include "utils/DataPaths.h"
#include "workspace/DBIndexStore.h"
#include "db/TvDBUtils.h"

namespace {

using tvtest::EbwTestModel;
using tvtest::EbwTestPlacement;
using json = nlohmann::json;

constexpr double kPi = std::numbers::pi;

// The result is kept beside the source because a refused import has a null source, and its error
// text is then the thing to check.
struct Imported {
    std::shared_ptr<PreparedSourceImport> prepared;
    EbwImportResult result;
};

// One row as stored: centre and radii in pm, angles in radians, the geometry both as text and as
// measures computed by the database.
struct StoredRow {
    std::string type;
    double dose = 0;
    std::int64_t centerX = 0;
    std::int64_t centerY = 0;
    std::int64_t radius1 = 0;
    // Empty when the column is NULL, which is how a circle row differs from a sector row.
    std::optional<std::int64_t> radius2;
    double angle1 = 0;
    double angle2 = 0;
    std::int64_t orgId = 0;
    std::string extra;
    std::string wkt;
    int points = 0;
    int holes = 0;
    double area = 0;
};

class EbwImport : public ::testing::Test {
protected:
    // Options are taken by value, so the caller's copy keeps its own source path. Each call
    // overwrites the same file, so a test may import several models in turn.
    Imported import(const EbwTestModel& model, EbwImportOptions options = {}) {
        const std::filesystem::path path = dir_.path() / "in.ebw";
        model.writeFile(path);
        options.sourcePath = path.string();
        Imported out;
        out.prepared = importEbwToPreparedSource(options, out.result);
        return out;
    }

    // One cell "TOP" (handle 1) on layer 0 holding the given entities.
    static EbwTestModel oneCell(std::vector<tvtest::EbwTestObject> entities) {
        EbwTestModel model;
        model.layer(0).layer(1);
        model.cell(1, "TOP").entities = std::move(entities);
        return model;
    }

    // Reads a table in id order, so the index in the result follows the order of the ids. The
    // prepared source must not be null; callers assert success first.
    static std::vector<StoredRow> rows(const Imported& imported, const std::string& table) {
        std::vector<StoredRow> out;
        sqlite3_stmt* st = nullptr;
        // Interior rings are asked for only on polygons; other geometry types report 0 holes.
        const std::string sql =
            "SELECT type,dose,centerX,centerY,radius1,radius2,angle1,angle2,orgID,extra,AsText(geometry),"
            "ST_NPoints(geometry),CASE WHEN GeometryType(geometry) LIKE 'POLYGON%' THEN "
            "NumInteriorRing(geometry) ELSE 0 END,ST_Area(geometry) FROM " +
            table + " ORDER BY id";
        // A function that returns a value cannot use ASSERT. If the statement does not compile, it
        // stays null, stepping it returns an error code instead of a row, and the result is empty.
        EXPECT_EQ(sqlite3_prepare_v2(imported.prepared->connection(), sql.c_str(), -1, &st, nullptr), SQLITE_OK)
            << sqlite3_errmsg(imported.prepared->connection());
        while (sqlite3_step(st) == SQLITE_ROW) {
            StoredRow r;
            // Copied at once, because SQLite's text pointer is valid only until the next step. The
            // text columns read here must not be NULL, since a string cannot be built from a null
            // pointer.
            r.type = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            r.dose = sqlite3_column_double(st, 1);
            r.centerX = sqlite3_column_int64(st, 2);
            r.centerY = sqlite3_column_int64(st, 3);
            r.radius1 = sqlite3_column_int64(st, 4);
            // SQLite returns 0 for a NULL integer, so the column type is asked first to tell NULL
            // from a stored 0.
            if (sqlite3_column_type(st, 5) != SQLITE_NULL) r.radius2 = sqlite3_column_int64(st, 5);
            r.angle1 = sqlite3_column_double(st, 6);
            r.angle2 = sqlite3_column_double(st, 7);
            r.orgId = sqlite3_column_int64(st, 8);
            r.extra = reinterpret_cast<const char*>(sqlite3_column_text(st, 9));
            r.wkt = reinterpret_cast<const char*>(sqlite3_column_text(st, 10));
            r.points = sqlite3_column_int(st, 11);
            r.holes = sqlite3_column_int(st, 12);
            r.area = sqlite3_column_double(st, 13);
            out.push_back(r);
        }
        sqlite3_finalize(st);
        return out;
    }

    // Returns a single value as text, which is why callers compare counts with strings such as
    // "0".
    static std::string text(const Imported& imported, const std::string& sql) {
        std::string out;
        EXPECT_EQ(querySqlOneResult(imported.prepared->connection(), sql, out), 0) << sql;
        return out;
    }

    tvtest::TempDir dir_;
};

// ---- geometry of one occurrence ----

struct GeometryCase {
    std::string name;
    tvtest::EbwTestObject entity;
    // In pm, while the entity beside it is described in nm.
    double tolerancePm;
    std::vector<std::string> types;  // one per row
    int points;                      // of the first row; 0 to skip
    int holes;                       // of the first row
    double area;                     // of all rows, pm²; 0 to skip
    // Applies in both directions. Curved shapes use perimeter times tolerance, straight-edged ones
    // 1 pm².
    double areaTolerance;
};

// GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.name; }

class EbwGeometry : public EbwImport, public ::testing::WithParamInterface<GeometryCase> {};

// Sagitta bound of a polygon inscribed with tolerance t around a curve of
// perimeter p: the area lost lies below p·t.
TEST_P(EbwGeometry, RowsOfOneOccurrence) {
    const GeometryCase& c = GetParam();
    EbwImportOptions options;
    options.curveTolerancePm = c.tolerancePm;
    const Imported imported = import(oneCell({c.entity}), options);
    ASSERT_TRUE(imported.result.ok) << imported.result.error;
    const std::vector<StoredRow> stored = rows(imported, "EBW_1_Layer_0");
    // Must stop the test on a mismatch, because the code below indexes both lists and reads the
    // first row.
    ASSERT_EQ(stored.size(), c.types.size());
    double area = 0;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(stored[i].type, c.types[i]);
        // Rows of one occurrence are numbered from 0, so the two halves of the bow tie carry parts
        // 0 and 1.
        EXPECT_EQ(json::parse(stored[i].extra)["ebw"]["part"], i);
        // Summed over all rows, so a shape split into several polygons is still measured as a
        // whole.
        area += stored[i].area;
    }
    if (c.points > 0) {
        EXPECT_EQ(stored[0].points, c.points) << stored[0].wkt;
    }
    EXPECT_EQ(stored[0].holes, c.holes) << stored[0].wkt;
    if (c.area > 0) {
        EXPECT_NEAR(area, c.area, c.areaTolerance);
    }
    // Each row holds the very blob the text of its points gives.
    EXPECT_EQ(text(imported, "SELECT COUNT(*) FROM EBW_1_Layer_0 WHERE geometry IS NOT GeomFromText(AsText(geometry),3857)"),
              "0");
}

// Leaves just the outline to draw. A 100 by 50 nm rectangle with no width becomes a line of 5
// points, the first corner repeated. With width 10 it becomes a band between 110 by 60 and 90 by
// 40 nm, which has one hole and an area of 3e9 pm².
tvtest::EbwTestObject unfilled(tvtest::EbwTestObject rectangle) { return rectangle.boolean("Fill", false); }

// The circle of radius 5e6 pm at tolerance 1000 needs pi / acos(1 - 0.0002), about 157.08, so 158
// segments and 159 points with the closing one. At radius 10 nm the same formula asks for 7, but
// 16 is the floor, which gives 17 points. The backward sector runs from a quarter turn on to the
// full turn, three quarters of the disc. The bow tie crosses itself at (50, 50) nm and splits into
// two triangles of 2.5e9 pm² each.
INSTANTIATE_TEST_SUITE_P(
    Entities, EbwGeometry,
    ::testing::Values(
        GeometryCase{"Circle5000nm", tvtest::ebwCircle(2, 0, {0, 0}, 5000), 1000, {"Circle"}, 159, 0,
                     kPi * 5e6 * 5e6, 2 * kPi * 5e6 * 1000},
        GeometryCase{"SmallCircleGetsSixteen", tvtest::ebwCircle(2, 0, {0, 0}, 10), 1000, {"Circle"}, 17, 0, 0, 0},
        GeometryCase{"ToleranceAboveDiameter", tvtest::ebwCircle(2, 0, {0, 0}, 10), 30000, {"Circle"}, 17, 0, 0, 0},
        GeometryCase{"QuarterSectorIsPie", tvtest::ebwSector(2, 0, {0, 0}, 5000, 0, kPi / 2), 1000, {"Polygon"}, 0, 0,
                     kPi * 5e6 * 5e6 / 4, kPi * 5e6 * 1000},
        GeometryCase{"FullTurnSector", tvtest::ebwSector(2, 0, {0, 0}, 5000, 0, 2 * kPi), 1000, {"Polygon"}, 0, 0,
                     kPi * 5e6 * 5e6, 2 * kPi * 5e6 * 1000},
        GeometryCase{"BackwardSectorSweepsThreeQuarters", tvtest::ebwSector(2, 0, {0, 0}, 5000, kPi / 2, 0), 1000,
                     {"Polygon"}, 0, 0, 0.75 * kPi * 5e6 * 5e6, 2 * kPi * 5e6 * 1000},
        GeometryCase{"ThinLine", tvtest::ebwLine(2, 0, {0, 0}, {1000, 0}), 1000, {"PolygonLine"}, 2, 0, 0, 0},
        GeometryCase{"RoundCappedLine", tvtest::ebwLine(2, 0, {0, 0}, {1000, 0}, 100, 1), 1000, {"Polygon"}, 0, 0,
                     1e6 * 1e5 + kPi * 5e4 * 5e4, 2 * kPi * 5e4 * 1000},
        GeometryCase{"ThinOutline", unfilled(tvtest::ebwRectangle(2, 0, {0, 0}, 100, 50)), 1000, {"PolygonLine"}, 5,
                     0, 0, 0},
        GeometryCase{"WideOutlineIsBand", unfilled(tvtest::ebwRectangle(2, 0, {0, 0}, 100, 50, 0, 10)), 1000,
                     {"Polygon"}, 0, 1, 110e3 * 60e3 - 90e3 * 40e3, 1},
        GeometryCase{"BowTie", tvtest::ebwPolygon(2, 0, {{0, 0}, {100, 100}, {100, 0}, {0, 100}}), 1000,
                     {"Polygon", "Polygon"}, 0, 0, 2 * 100e3 * 50e3 / 2, 1},
        GeometryCase{"Ring", tvtest::ebwRing(2, 0, {0, 0}, 2000, 5000), 1000, {"Polygon"}, 0, 1,
                     kPi * (25e12 - 4e12), 2 * kPi * 7e6 * 1000},
        GeometryCase{"RingWithoutInside", tvtest::ebwRing(2, 0, {0, 0}, 0, 5000), 1000, {"Polygon"}, 0, 0, 0, 0},
        GeometryCase{"Polyline", tvtest::ebwPolyline(2, 0, {{0, 0}, {10, 0}, {10, 10}}, 4), 1000, {"PolygonLine"}, 3,
                     0, 0, 0}),
    [](const ::testing::TestParamInfo<GeometryCase>& info) { return info.param.name; });

// Shapes with no clear or drawable form, and shapes that exceed a budget, must fail the whole
// import instead of being skipped.
TEST_F(EbwImport, EntityRefusals) {
    struct Case {
        tvtest::EbwTestObject entity;
        unsigned long long rowBudget;
        std::string error;
    };
    // The sector starts and ends at the same angle, which could mean nothing or a full turn. The
    // bow tie needs two rows against a budget of one. The circle has a radius of 5e11 pm, and at 1
    // pm tolerance it would need about 1.57 million segments.
    const std::vector<Case> cases = {
        {tvtest::ebwSector(2, 0, {0, 0}, 5000, 1, 1), 10, "Ambiguous zero-sweep arc"},
        {tvtest::ebwPolyline(2, 0, {{5, 5}, {5, 5}}), 10, "Collapsed polyline"},
        {tvtest::ebwLine(2, 0, {5, 5}, {5, 5}), 10, "Collapsed line"},
        {tvtest::ebwPolygon(2, 0, {{0, 0}, {100, 100}, {100, 0}, {0, 100}}), 1, "EBW exceeds output row budget"},
        {tvtest::ebwCircle(2, 0, {0, 0}, 5e8), 10, "Curve exceeds point budget"},
    };
    for (const Case& c : cases) {
        EbwImportOptions options;
        options.outputRowBudget = c.rowBudget;
        // Only the circle needs the fine tolerance; the other cases keep the default.
        if (c.error == "Curve exceeds point budget") options.curveTolerancePm = 1.0;
        const Imported imported = import(oneCell({c.entity}), options);
        EXPECT_FALSE(imported.result.ok);
        EXPECT_EQ(imported.prepared, nullptr);
        EXPECT_EQ(imported.result.error, c.error);
    }
}

TEST(EbwCheckedRound, RoundsHalfAwayAndRefusesOutOfRange) {
    EXPECT_EQ(checkedRound(2.5), 3);
    EXPECT_EQ(checkedRound(-2.5), -3);
    // Rounds down to the last whole pm below the bound of 2147483000000, which is itself refused
    // with either sign.
    EXPECT_EQ(checkedRound(2147482999999.4), 2147482999999);
    for (double bad : {2147483000000.0, -2147483000000.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        // The inner handler checks the message and throws again, so that the outer check still
        // sees the exception type.
        EXPECT_THROW(
            {
                try {
                    checkedRound(bad);
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "Transformed coordinate out of range");
                    throw;
                }
            },
            std::runtime_error);
    }
}

// ---- rows, extra JSON, source tables ----

TEST_F(EbwImport, RowValuesUnderMirroredScaledReference) {
    // A child cell is placed once, mirrored and doubled, so a child point (x, y) lands at (100 +
    // 2x, 200 - 2y) nm. The sector's centre (10, 20) thus becomes (120, 160) nm.
    EbwTestModel model;
    model.layer(0);
    // The apostrophe tests quoting: the name must survive in the source and graph tables, yet
    // appear only in escaped form in the extra JSON.
    auto& top = model.cell(1, "T'op");
    EbwTestPlacement placement;
    placement.at = {100, 200};
    placement.mirror = true;
    placement.scale = 2;
    // Doses multiply down the hierarchy with a factor of 100, so 0.5 here and 0.8 on the sector
    // give 40.
    top.entities.push_back(tvtest::ebwReference(10, 0, 2, placement).number("Dose", 0.5));
    auto& child = model.cell(2, "CHILD");
    child.entities.push_back(tvtest::ebwSector(20, 0, {10, 20}, 30, 0.25, 1.0).number("Dose", 0.8));
    child.entities.push_back(tvtest::ebwCircle(21, 0, {10, 20}, 5));
    child.entities.push_back(tvtest::ebwPolyline(22, 0, {{0, 0}, {10, 0}}, 4));

    const Imported imported = import(model);
    ASSERT_TRUE(imported.result.ok) << imported.result.error;
    const std::vector<StoredRow> stored = rows(imported, "EBW_1_Layer_0");
    // Three rows for the three child entities; the reference gives no row of its own.
    ASSERT_EQ(stored.size(), 3u);

    const StoredRow& sector = stored[0];
    EXPECT_DOUBLE_EQ(sector.dose, 0.5 * 100 * 0.8);
    EXPECT_EQ(sector.centerX, 100000 + 20000);
    EXPECT_EQ(sector.centerY, 200000 - 40000);
    EXPECT_EQ(sector.radius1, 60000);
    ASSERT_TRUE(sector.radius2.has_value());
    // Mirrored: the angles negate and swap.
    EXPECT_NEAR(sector.angle1, 2 * kPi - 1.0, 1e-12);
    // The sector ran from 0.25 to 1.0. Mirroring gives -0.25 and -1.0, and the exchange keeps the
    // sweep in the positive direction, from 2 pi - 1.0 to 2 pi - 0.25.
    EXPECT_NEAR(sector.angle2, 2 * kPi - 0.25, 1e-12);
    EXPECT_EQ(sector.orgId, 20);
    EXPECT_EQ(stored[1].type, "Circle");
    EXPECT_FALSE(stored[1].radius2.has_value());
    // The radius follows the scale: 5 nm doubled is 10000 pm.
    EXPECT_EQ(stored[1].radius1, 10000);

    for (const StoredRow& row : stored) EXPECT_EQ(row.extra.find('\''), std::string::npos);
    // A path holds the top cell's name, the handle of the reference and the column and row inside
    // its array; a single placement is [0,0].
    EXPECT_NE(stored[0].extra.find("T\\u0027op/10[0,0]"), std::string::npos) << stored[0].extra;

    const json sectorExtra = json::parse(stored[0].extra);
    std::vector<std::string> keys;
    // The JSON library iterates an object in key order, so the expected list is alphabetical
    // whatever order the importer wrote.
    for (const auto& [key, value] : sectorExtra["ebw"].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"cellHandle", "curveTolerancePm", "handle", "instancePath", "original",
                                              "part", "sourceEntityTable", "transform"}));
    EXPECT_EQ(sectorExtra["ebw"]["cellHandle"], 2);
    EXPECT_EQ(sectorExtra["ebw"]["sourceEntityTable"], "EBWEntitySources");
    // The first four numbers scale and mirror, the last two are the shift in pm. The -2 is the
    // mirrored y axis.
    EXPECT_EQ(sectorExtra["ebw"]["transform"], json::parse("[2.0,0.0,0.0,-2.0,100000.0,200000.0]"));

    const json line = json::parse(stored[2].extra)["ebw"];
    EXPECT_EQ(line["lineExposure"], true);
    // The width scales with the placement: 4 nm doubled is 8000 pm.
    EXPECT_EQ(line["lineWidthPm"], 8000);
    // The point list is left out of the row's copy of the entity and kept once in the source
    // table, where the handle leads to it.
    EXPECT_FALSE(line["original"].contains("PointArray"));
    EXPECT_NE(text(imported, "SELECT original FROM EBWEntitySources WHERE handle=22").find("PointArray"),
              std::string::npos);
    // Counts the reference as well as the three drawn entities, whereas the import counts below
    // leave the reference out.
    EXPECT_EQ(text(imported, "SELECT COUNT(*) FROM EBWEntitySources"), "4");
    EXPECT_EQ(text(imported, "SELECT name FROM EBWCellSources WHERE handle=1"), "T'op");
    EXPECT_EQ(text(imported, "SELECT entityCount||'/'||rowCount FROM EBWImportCounts"), "3/3");
    EXPECT_EQ(text(imported, "SELECT cellName||'/'||layer||'/'||role FROM tv_graph_tables"), "T'op/0/source");
}

TEST_F(EbwImport, MetadataDropsCellsAndReplacesTolerance) {
    EbwTestModel model = oneCell({tvtest::ebwPoint(2, 0, 1, 1)});
    // Uses the name of a value the importer itself writes. The file says 5, but the metadata must
    // show the 250 in force for this import.
    model.extraMembers.push_back({"curveTolerancePm", "5"});
    model.extraMembers.push_back({"Zeta", "\"x\""});
    EbwImportOptions options;
    options.curveTolerancePm = 250;
    const Imported imported = import(model, options);
    ASSERT_TRUE(imported.result.ok) << imported.result.error;
    const json metadata = json::parse(text(imported, "SELECT metadata FROM EBWImport"));
    // The cells are dropped from the metadata, while other members, including the unknown "Zeta",
    // are kept.
    EXPECT_FALSE(metadata.contains("CellList"));
    EXPECT_TRUE(metadata.contains("LayerList"));
    EXPECT_EQ(metadata["Zeta"], "x");
    // The number must stay a float in the JSON text; a comparison with 250.0 alone would also
    // accept the integer 250.
    EXPECT_TRUE(metadata["curveTolerancePm"].is_number_float());
    EXPECT_EQ(metadata["curveTolerancePm"], 250.0);
    EXPECT_EQ(text(imported, "SELECT version FROM EBWImport"), "1");
}

// Two top cells share a third. The shared cell is referenced, so it is no top cell and gets no
// table; its point is stored once per placement, under the top cell it was reached from.
TEST_F(EbwImport, TablesFollowTopCellAndLayer) {
    EbwTestModel model;
    model.layer(0).layer(3);
    model.cell(1, "A").entities.push_back(tvtest::ebwReference(11, 0, 3));
    // cellAt() takes the position in the file, not the handle, so this is cell "A" again.
    model.cellAt(0).entities.push_back(tvtest::ebwReference(12, 0, 3, EbwTestPlacement{{50, 0}}));
    model.cell(2, "B").entities.push_back(tvtest::ebwReference(21, 0, 3));
    model.cell(3, "SHARED").entities.push_back(tvtest::ebwPoint(31, 3, 1, 1));
    const Imported imported = import(model);
    ASSERT_TRUE(imported.result.ok) << imported.result.error;
    // Layer 0 carries only references and so gets no table, which leaves one table for each top
    // cell.
    ASSERT_EQ(imported.result.tables.size(), 2u);
    EXPECT_EQ(imported.result.tables[0].tableName, "EBW_1_Layer_3");
    EXPECT_EQ(imported.result.tables[0].cellName, "A");
    // Cell "A" places the shared point twice, "B" once.
    EXPECT_EQ(imported.result.tables[0].rowCount, 2u);
    EXPECT_EQ(imported.result.tables[1].tableName, "EBW_2_Layer_3");
    EXPECT_EQ(imported.result.tables[1].entityCount, 1u);
}

// ---- driver ----

TEST_F(EbwImport, OptionRefusals) {
    EbwTestModel model = oneCell({tvtest::ebwPoint(2, 0, 1, 1)});
    // Each entry spoils one value of otherwise valid options. NaN needs a case of its own because
    // it compares false with any limit, so a simple "less than" test would let it through.
    std::vector<std::function<void(EbwImportOptions&)>> breaks = {
        [](EbwImportOptions& o) { o.curveTolerancePm = 0.5; },
        [](EbwImportOptions& o) { o.curveTolerancePm = std::nan(""); },
        [](EbwImportOptions& o) { o.occurrenceBudget = 0; },
        [](EbwImportOptions& o) { o.outputRowBudget = 0; },
    };
    for (const auto& breakIt : breaks) {
        // Fresh options in each round, so that one broken value does not hide whether the next is
        // refused.
        EbwImportOptions options;
        breakIt(options);
        const Imported imported = import(model, options);
        EXPECT_EQ(imported.result.error, "Invalid EBW import options");
        EXPECT_EQ(imported.prepared, nullptr);
    }
    EbwImportResult result;
    // Default options have no source path, which counts as an invalid option and not as a file
    // that cannot be opened.
    EXPECT_EQ(importEbwToPreparedSource(EbwImportOptions{}, result), nullptr);
    EXPECT_EQ(result.error, "Invalid EBW import options");
    EbwImportOptions missing;
    missing.sourcePath = (dir_.path() / "absent.ebw").string();
    // The same result object is used again, so its earlier message must be replaced by this one.
    EXPECT_EQ(importEbwToPreparedSource(missing, result), nullptr);
    EXPECT_EQ(result.error, "Cannot open EBW file: " + missing.sourcePath + ": No such file or directory");
}

// Builds a line of cells in which each references the next and the last holds a point. Only the
// order in the file depends on the flag: with 3 cells and deepestFirst, C2 is written first and C0
// last, while the links stay the same. Depth checks can thus be tried against both orders.
EbwTestModel chain(int cells, bool deepestFirst) {
    EbwTestModel model;
    model.layer(0);
    for (int i = 0; i < cells; ++i) {
        const int index = deepestFirst ? cells - 1 - i : i;
        auto& cell = model.cell(static_cast<std::uint64_t>(index + 1), "C" + std::to_string(index));
        if (index + 1 < cells) {
            // Cell handles are index + 1, so index + 2 names the next cell. Entity handles start
            // at 100000 to stay clear of them.
            cell.entities.push_back(tvtest::ebwReference(static_cast<std::uint64_t>(100000 + index), 0,
                                                         static_cast<std::uint64_t>(index + 2)));
        } else {
            cell.entities.push_back(tvtest::ebwPoint(static_cast<std::uint64_t>(100000 + index), 0, 1, 1));
        }
    }
    return model;
}

TEST_F(EbwImport, HierarchyRefusals) {
    struct Case {
        std::string name;
        EbwTestModel model;
        std::string error;
    };
    EbwTestModel self;
    self.layer(0);
    self.cell(1, "S").entities.push_back(tvtest::ebwReference(2, 0, 1));
    // Gives the cell something to draw, so that the refusal can come only from the cycle.
    self.cellAt(0).entities.push_back(tvtest::ebwPoint(3, 0, 0, 0));
    EbwTestModel bigArray;
    bigArray.layer(0);
    EbwTestPlacement big;
    // 4000 by 4000 is 16 million placements from one array, too many before anything else is
    // added.
    big.columns = big.rows = 4000;
    big.columnPitch = big.rowPitch = 1;
    bigArray.cell(1, "T").entities.push_back(tvtest::ebwReference(2, 0, 3, big));
    bigArray.cell(3, "U").entities.push_back(tvtest::ebwPoint(4, 0, 0, 0));
    EbwTestModel twoTops;
    twoTops.layer(0);
    EbwTestPlacement six;
    // 3000 by 2000 is 6 million placements, which one array may have. The two top cells together
    // reach 12 million, so the budget must be kept over the whole file and not per top cell.
    six.columns = 3000;
    six.rows = 2000;
    six.columnPitch = six.rowPitch = 1;
    twoTops.cell(1, "T1").entities.push_back(tvtest::ebwReference(2, 0, 5, six));
    twoTops.cell(3, "T2").entities.push_back(tvtest::ebwReference(4, 0, 5, six));
    twoTops.cell(5, "U").entities.push_back(tvtest::ebwPoint(6, 0, 0, 0));
    // Three cells linked by references but without any shape: valid as a hierarchy, yet there is
    // nothing to store.
    EbwTestModel empty;
    empty.layer(0);
    empty.cell(1, "T").entities.push_back(tvtest::ebwReference(2, 0, 3));
    empty.cell(3, "M").entities.push_back(tvtest::ebwReference(4, 0, 5));
    empty.cell(5, "E");

    const std::vector<Case> cases = {
        {"self reference", self, "Cyclic/too deep Cell hierarchy"},
        {"chain of 130 from the top", chain(130, false), "Cyclic/too deep Cell hierarchy"},
        {"chain of 130 deepest first", chain(130, true), "Cyclic/too deep Cell hierarchy"},
        {"4000 x 4000", bigArray, "Array exceeds occurrence budget"},
        {"two tops of 6e6", twoTops, "Import exceeds occurrence budget"},
        {"only empty cells", empty, "EBW has no drawable entities"},
    };
    for (const Case& c : cases) {
        const Imported imported = import(c.model);
        EXPECT_EQ(imported.result.error, c.error) << c.name;
        EXPECT_EQ(imported.prepared, nullptr) << c.name;
    }
    // The limit from the other side: 129 cells in a line still import, while the 130 above are
    // refused.
    const Imported deepest = import(chain(129, true));
    EXPECT_TRUE(deepest.result.ok) << deepest.result.error;
}

// Steps are taken along the parent's axes and neither turned nor scaled, while the child itself is
// both.
TEST_F(EbwImport, ArraysPlaceAlongParentAxesAndCountOccurrences) {
    EbwTestModel model;
    model.layer(0);
    EbwTestPlacement array;
    array.columns = 2;
    array.rows = 4;
    array.columnPitch = 10;
    array.rowPitch = 20;
    array.angle = kPi / 2;  // rotates the child, not the steps
    array.scale = 3;
    // Handle 42 shows that the table name comes from the top cell's handle and not from its
    // position in the file.
    model.cell(42, "TOP").entities.push_back(tvtest::ebwReference(7, 0, 2, array));
    model.cell(2, "DOT").entities.push_back(tvtest::ebwPoint(3, 0, 1, 0));
    const Imported imported = import(model);
    ASSERT_TRUE(imported.result.ok) << imported.result.error;
    EXPECT_EQ(imported.result.occurrenceCount, 8u);
    const std::vector<StoredRow> stored = rows(imported, "EBW_42_Layer_0");
    ASSERT_EQ(stored.size(), 8u);
    // Column 0, row 3: the point (1 nm, 0) rotated a quarter turn and tripled.
    const StoredRow& element = stored[3];
    EXPECT_EQ(element.centerX, 0);
    // Three row steps of 20 nm make 60000 pm; the turned and tripled point adds 3000.
    EXPECT_EQ(element.centerY, 60000 + 3000);
    EXPECT_EQ(json::parse(element.extra)["ebw"]["instancePath"], "TOP/7[0,3]");
    // One column step of 10 nm, without the factor of 3.
    EXPECT_EQ(stored[4].centerX, 10000);
    EXPECT_EQ(stored[4].centerY, 3000);
}

// The array has 9 million placements and the single reference adds one more, which must still fit
// the budget.
TEST_F(EbwImport, ThreeThousandSquaredArrayIsCountedWithinBudget) {
    EbwTestModel model;
    model.layer(0);
    EbwTestPlacement array;
    array.columns = array.rows = 3000;
    array.columnPitch = array.rowPitch = 1;
    model.cell(1, "T").entities.push_back(tvtest::ebwReference(2, 0, 3, array));
    model.cellAt(0).entities.push_back(tvtest::ebwReference(4, 0, 3, EbwTestPlacement{}));
    model.cell(3, "U").entities.push_back(tvtest::ebwPoint(5, 0, 0, 0));
    // The count passes; a cancel right after it keeps the test quick.
    EbwImportOptions options;
    double lastPercent = 0;
    options.progress = [&](double percent, const std::string&) { lastPercent = percent; };
    // Becomes true with the report of 10 percent. A file over budget would fail with a budget
    // message instead, so the cancellation text shows that the count was accepted.
    options.cancel = [&] { return lastPercent >= 10; };
    const Imported imported = import(model, options);
    EXPECT_EQ(imported.result.error, "EBW import cancelled");
    // No later report came, so the import stopped before it announced any written part.
    EXPECT_DOUBLE_EQ(lastPercent, 10);
}

TEST_F(EbwImport, ProgressAndCancellationAtEveryStage) {
    EbwTestModel model;
    model.layer(0);
    EbwTestPlacement array;
    // 50 by 50 makes 2500 occurrences, enough for two reports in mid-writing and for the later
    // cancellation points below.
    array.columns = 50;
    array.rows = 50;
    array.columnPitch = array.rowPitch = 1;
    model.cell(1, "T").entities.push_back(tvtest::ebwReference(2, 0, 3, array).number("Dose", 0.5));
    model.cell(3, "U").entities.push_back(tvtest::ebwPoint(4, 0, 0, 0).number("Dose", 0.4));

    std::vector<std::pair<double, std::string>> reports;
    EbwImportOptions options;
    options.progress = [&](double percent, const std::string& message) { reports.emplace_back(percent, message); };
    const Imported imported = import(model, options);
    ASSERT_TRUE(imported.result.ok) << imported.result.error;
    // Writing covers the span from 10 to 90 percent and reports after each 1024 occurrences: 1024
    // of 2500 gives 42.768 and 2048 gives 75.536. The end of the writing reports 90.
    const std::vector<std::pair<double, std::string>> expected = {
        {10, "EBW parsed"},
        {10 + 80.0 * 1024 / 2500, "EBW writing"},
        {10 + 80.0 * 2048 / 2500, "EBW writing"},
        {90, "EBW writing"},
        {100, "EBW import complete"}};
    // Compares the doubles exactly, so a change in how the percentage is calculated can fail here
    // by the last bit.
    EXPECT_EQ(reports, expected);
    EXPECT_DOUBLE_EQ(rows(imported, "EBW_1_Layer_0").front().dose, 0.5 * 100 * 0.4);

    // Cancel at the n-th poll: early polls fall in the parse, later ones in
    // the count and the writing.
    for (int cancelAt : {1, 5, 40, 200, 2000}) {
        int polls = 0;
        EbwImportOptions cancelling;
        // Stays true from the chosen poll on, as a real cancellation would, instead of answering
        // true just once.
        cancelling.cancel = [&] { return ++polls >= cancelAt; };
        const Imported cancelled = import(model, cancelling);
        EXPECT_FALSE(cancelled.result.ok) << cancelAt;
        EXPECT_TRUE(cancelled.result.cancelled) << cancelAt;
        EXPECT_EQ(cancelled.result.error, "EBW import cancelled") << cancelAt;
        EXPECT_EQ(cancelled.prepared, nullptr);
    }
}

// ---- end to end ----

TEST_F(EbwImport, SampleModelMatchesExpectedTables) {
    EbwTestModel model = tvtest::ebwSampleModel();
    const Imported imported = import(model);
    ASSERT_TRUE(imported.result.ok) << imported.result.error;
    // Derived from the model by a test helper, so the importer's output is not compared with
    // itself.
    const std::vector<tvtest::EbwExpectedTable> expected = tvtest::expectedEbwTables(model);
    // Must stop on a mismatch, since the loop indexes both lists together.
    ASSERT_EQ(imported.result.tables.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const EbwOutputTable& table = imported.result.tables[i];
        EXPECT_EQ(table.tableName, expected[i].tableName);
        EXPECT_EQ(table.layer, expected[i].layer);
        EXPECT_EQ(table.entityCount, expected[i].entityCount) << table.tableName;
        EXPECT_EQ(table.rowCount, expected[i].rowCount) << table.tableName;
        // Checks the reported row count against the rows really present in the table.
        EXPECT_EQ(text(imported, "SELECT COUNT(*) FROM " + table.tableName), std::to_string(table.rowCount));
        // The geometry catalogue is searched with the table name in lower case, hence lower().
        // Exactly one entry means the table was registered, and registered once.
        EXPECT_EQ(text(imported, "SELECT COUNT(*) FROM geometry_columns WHERE f_table_name=lower('" +
                                     table.tableName + "')"),
                  "1");
    }
    const std::vector<PreparedCatalogRow> catalog = imported.prepared->readCatalog();
    EXPECT_EQ(catalog.size(), expected.size());

    // A file whose import fails leaves nothing in the workspace.
    tvtest::DataRoot root;
    EbwTestModel broken = model;
    // Start and end angle are equal, which the importer refuses, so this copy fails although the
    // rest of the model is valid.
    broken.cellAt(0).entities.push_back(tvtest::ebwSector(999, 0, {0, 0}, 5, 1, 1));
    EXPECT_EQ(import(broken).prepared, nullptr);

    const std::string destination = dataFilePath("db", "sample.db");
    std::string error;
    // Publishes the first import, made before the failed one, so a failure must not disturb a
    // source that is already prepared.
    ASSERT_TRUE(imported.prepared->publish(destination, {}, {}, error, nullptr)) << error;
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(root.path() / "db")) {
        files.insert(entry.path().filename().string());
    }
    // An exact set, so leftovers of the failed import or side files of the published database
    // would show here.
    EXPECT_EQ(files, (std::set<std::string>{"sample.db"}));

    // A store of its own: the process-wide one keeps the data root of the first test that used it.
    DBIndexStore store;
    store.reload();
    std::vector<DBIndexEntry> entries;
    ASSERT_TRUE(store.loadEntries(entries));
    std::set<std::string> indexed;
    for (const DBIndexEntry& entry : entries) {
        // Keeps only the entries of the published database, in case the index lists others.
        if (entry.Name == "sample" && entry.sourceKind == "db") indexed.insert(entry.tableName);
    }
    std::set<std::string> tables;
    for (const EbwOutputTable& table : imported.result.tables) tables.insert(table.tableName);
    // Equal sets mean that each table was indexed and that no entry names a table the import did
    // not report.
    EXPECT_EQ(indexed, tables);

    tvtest::SqliteTestConnection stock(destination, SQLITE_OPEN_READWRITE);
    for (const std::string& table : tables) {
        // Counts each answer other than 1, so a result that is neither valid nor invalid also
        // fails.
        EXPECT_EQ(stock.integer("SELECT COUNT(*) FROM " + table + " WHERE ST_IsValid(geometry)!=1"), 0) << table;
    }
}

// Each area row against its ideal shape: the tessellation loses at most the
// perimeter times the tolerance, and never adds area.
TEST_F(EbwImport, AreasStayWithinToleranceOfIdealShapes) {
    struct Case {
        tvtest::EbwTestObject entity;
        double idealArea;  // pm²
        double perimeter;  // pm
    };
    // The 40000 nm of the cases below, in pm.
    const double r = 40e6;
    // The perimeters may be generous, since they only set the lower bound. The ellipse uses the
    // circle around it. The ring arc sweeps 1.5 radians, so its outline is 2.25 r of arcs plus r
    // for the two ends, and 5 r covers that. The last sector runs from 4.0 past the full turn to
    // 1.0, a sweep of 2 pi - 3.
    const std::vector<Case> cases = {
        {tvtest::ebwCircle(2, 0, {0, 0}, 40000), kPi * r * r, 2 * kPi * r},
        {tvtest::ebwEllipse(2, 0, {0, 0}, 40000, 20000, 0.3), kPi * r * r / 2, 2 * kPi * r},
        {tvtest::ebwRing(2, 0, {0, 0}, 20000, 40000), kPi * (r * r - r * r / 4), 3 * kPi * r},
        {tvtest::ebwRingArc(2, 0, {0, 0}, 20000, 40000, 0.5, 2.0), 1.5 / 2 * (r * r - r * r / 4), 3 * r + 2 * r},
        {tvtest::ebwSector(2, 0, {0, 0}, 40000, 4.0, 1.0), (2 * kPi - 3.0) / 2 * r * r, 2 * kPi * r + 2 * r},
    };
    // 1 nm and 100 nm, so the bound is tried with fine and with coarse polygons.
    for (double tolerance : {1000.0, 100000.0}) {
        for (const Case& c : cases) {
            EbwImportOptions options;
            options.curveTolerancePm = tolerance;
            const Imported imported = import(oneCell({c.entity}), options);
            ASSERT_TRUE(imported.result.ok) << imported.result.error;
            const std::vector<StoredRow> stored = rows(imported, "EBW_1_Layer_0");
            ASSERT_EQ(stored.size(), 1u);
            // The 1e6 pm² is a slack of 1 nm², tiny beside the circle's area of about 5e15 pm².
            EXPECT_LE(stored[0].area, c.idealArea + 1e6) << stored[0].type;
            // For the circle at the coarse tolerance the permitted loss is about 2.5e13 pm², half
            // a percent of its area.
            EXPECT_GE(stored[0].area, c.idealArea - c.perimeter * tolerance) << stored[0].type;
        }
    }
}

}  // namespace
