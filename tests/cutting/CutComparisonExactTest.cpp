// The comparison's figures against exact rational ones (ExactAreaReference),
// on the layouts a writer meets: sparse slanted marks far apart (measured
// together), at the origin and 150 mm from it; a whole-pm layer with one
// slanted row; a slanted shape at mm scale. Each is cut the way the cut does
// it (SpatiaLite's intersection with every sub field, snapped to whole
// picometres), then changed as a cut may go wrong: a fragment deleted, a
// corner removed, triangles of 0.5, 1 and 900 pm² or a 1 pm sliver added in an
// empty place, a fragment moved by 1 pm, a row added beyond the field. Every
// figure must be the exact one to within 1 pm² + 1e-6 of it, the cut's own
// whole-pm rounding included.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "ExactAreaReference.h"
#include "RealGdsCut.h"
#include "RealGdsWorkspace.h"
#include "TestSupport.h"
#include "cutting/CutComparison.h"
#include "spatialite/SpatialiteFixture.h"

namespace {

using tvtest::SqliteTestConnection;

struct Corner {
    std::int64_t x = 0, y = 0;
};

std::string cornersText(const std::vector<Corner>& corners) {
    std::string text = "(";
    for (const Corner& c : corners) text += std::to_string(c.x) + " " + std::to_string(c.y) + ",";
    return text + std::to_string(corners.front().x) + " " + std::to_string(corners.front().y) + ")";
}

std::string polygonText(const std::vector<Corner>& corners) { return "POLYGON(" + cornersText(corners) + ")"; }

// A square of the given side turned by the angle about its centre, corners
// rounded to whole pm.
std::vector<Corner> turnedSquare(std::int64_t cx, std::int64_t cy, double side, double degrees) {
    std::vector<Corner> corners;
    const double radius = side / std::sqrt(2.0);
    for (int k = 0; k < 4; ++k) {
        const double angle = (degrees + 45 + 90 * k) * std::numbers::pi / 180;
        corners.push_back({cx + std::llround(radius * std::cos(angle)), cy + std::llround(radius * std::sin(angle))});
    }
    return corners;
}

std::vector<Corner> rectangle(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
    return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

// The area rows of a table (or those where says), as stored.
std::vector<exactref::Polygon> storedPolygons(const std::filesystem::path& path, const std::string& table,
                                              const std::string& where = "1=1") {
    SqliteTestConnection db(path);
    sqlite3_stmt* statement = nullptr;
    const std::string sql =
        "SELECT AsBinary(geometry) FROM " + table + " WHERE ST_Dimension(geometry)=2 AND " + where + ";";
    EXPECT_EQ(sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
    std::vector<exactref::Polygon> out;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(statement, 0));
        for (exactref::Polygon& polygon :
             exactref::polygonsOfWkb(data, static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)))) {
            out.push_back(std::move(polygon));
        }
    }
    sqlite3_finalize(statement);
    return out;
}

// A source table and its cut in two files: every source row intersected with
// each sub field of a grid it reaches, snapped to whole pm.
class CutLayout {
public:
    CutLayout(const std::vector<std::vector<Corner>>& shapes, Corner origin, std::int64_t subField, std::int64_t cells)
        : origin_(origin), subField_(subField), cells_(cells) {
        SqliteTestConnection source(sourcePath());
        source.exec("CREATE TABLE src(id INTEGER PRIMARY KEY, type TEXT, dose REAL, geometry BLOB);BEGIN;");
        SqliteTestConnection result(resultPath());
        result.exec("CREATE TABLE res(id INTEGER PRIMARY KEY, type TEXT, dose REAL, geometry BLOB);BEGIN;");
        for (const std::vector<Corner>& shape : shapes) {
            const std::string geometry = "GeomFromText('" + polygonText(shape) + "',3857)";
            source.exec("INSERT INTO src(type,dose,geometry) VALUES('Polygon',1," + geometry + ");");
            std::int64_t x0 = shape[0].x, y0 = shape[0].y, x1 = x0, y1 = y0;
            for (const Corner& c : shape) {
                x0 = std::min(x0, c.x), y0 = std::min(y0, c.y), x1 = std::max(x1, c.x), y1 = std::max(y1, c.y);
            }
            const auto cell = [&](std::int64_t v, std::int64_t o) { return (v - o) / subField_ - (v < o ? 1 : 0); };
            for (std::int64_t i = cell(x0, origin_.x); i <= cell(x1, origin_.x); ++i) {
                for (std::int64_t j = cell(y0, origin_.y); j <= cell(y1, origin_.y); ++j) {
                    // BuildMbr reads whole numbers in 32 bits: they go as reals.
                    const auto real = [](std::int64_t v) { return std::to_string(v) + ".0"; };
                    const std::int64_t bx = origin_.x + i * subField_, by = origin_.y + j * subField_;
                    result.exec("INSERT INTO res(type,dose,geometry) SELECT 'Polygon',1,p FROM (SELECT "
                                "ST_SnapToGrid(ST_Intersection(" + geometry + ",BuildMbr(" + real(bx) + "," +
                                real(by) + "," + real(bx + subField_) + "," + real(by + subField_) +
                                ",3857)),1) p) WHERE p IS NOT NULL AND ST_IsEmpty(p)=0 AND ST_Dimension(p)=2 AND "
                                "GeometryType(p) NOT LIKE 'GEOMETRYCOLLECTION%' AND ST_IsValid(p)=1;");
                }
            }
        }
        source.exec("COMMIT;");
        result.exec("COMMIT;");
    }

    std::filesystem::path sourcePath() const { return dir_ / "chip.db"; }
    std::filesystem::path resultPath() const { return dir_ / "cut.db"; }
    CutComparisonBounds bounds() const {
        return {origin_.x, origin_.y, origin_.x + cells_ * subField_ - 1, origin_.y + cells_ * subField_ - 1};
    }
    // A place no row covers, inside the field.
    Corner emptyPlace() const { return {origin_.x + 7, origin_.y + 3}; }
    Corner beyondTheField() const { return {origin_.x + cells_ * subField_ + 1'000'000, origin_.y + 5'000}; }

    void changeResult(const std::string& sql) { SqliteTestConnection(resultPath()).exec(sql); }
    std::int64_t resultInteger(const std::string& sql) { return SqliteTestConnection(resultPath()).integer(sql); }

    // The lowest vertex of a result row (the leftmost of the lowest).
    Corner lowestVertex(std::int64_t id) {
        const auto polygons = storedPolygons(resultPath(), "res", "id=" + std::to_string(id));
        Corner low{0, std::numeric_limits<std::int64_t>::max()};
        for (const auto& polygon : polygons) {
            for (const exactref::Point& p : polygon[0]) {
                const Corner c{std::llround(p.x), std::llround(p.y)};
                if (c.y < low.y || (c.y == low.y && c.x < low.x)) low = c;
            }
        }
        return low;
    }

    CutComparisonDoseRow compared() const {
        CutComparisonContext context;
        context.bounds = bounds();
        const CutComparisonResult out =
            compareCutResult(sourcePath().string(), "src", resultPath().string(), "res", context, nullptr);
        EXPECT_TRUE(out.ok) << out.message;
        EXPECT_EQ(out.rows.size(), 1u);
        return out.rows.empty() ? CutComparisonDoseRow{} : out.rows[0];
    }

    exactref::Figures exact() const {
        const CutComparisonBounds b = bounds();
        return exactref::measure(storedPolygons(sourcePath(), "src"), storedPolygons(resultPath(), "res"),
                                 exactref::Box{double(b.minX), double(b.minY), double(b.maxX + 1), double(b.maxY + 1)});
    }

private:
    tvtest::TempDir dir_;
    Corner origin_;
    std::int64_t subField_;
    std::int64_t cells_;
};

// A change to a cut: SQL on its result table, given the layout.
struct Change {
    const char* name;
    std::function<void(CutLayout&)> apply;
};

std::string insertRow(const std::vector<Corner>& corners) {
    return "INSERT INTO res(type,dose,geometry) VALUES('Polygon',1,GeomFromText('" + polygonText(corners) +
           "',3857));";
}

// A corner of the first fragment cut away by a square of the given side
// around its lowest vertex.
Change cornerRemoved(const char* name, std::int64_t side) {
    return {name, [side](CutLayout& layout) {
                const std::int64_t id = layout.resultInteger("SELECT MIN(id) FROM res;");
                const Corner c = layout.lowestVertex(id);
                const std::string square =
                    polygonText(rectangle(c.x - side / 2, c.y - side / 2, c.x + side / 2, c.y + side / 2));
                layout.changeResult("UPDATE res SET geometry=ST_Difference(geometry,GeomFromText('" + square +
                                    "',3857)) WHERE id=" + std::to_string(id) + ";");
            }};
}

Change triangleAdded(const char* name, std::int64_t legX, std::int64_t legY) {
    return {name, [legX, legY](CutLayout& layout) {
                const Corner p = layout.emptyPlace();
                layout.changeResult(insertRow({{p.x, p.y}, {p.x + legX, p.y}, {p.x, p.y + legY}}));
            }};
}

// The smallest fragment: a change to it is a small figure, which the
// rounding of other rows must not hide.
const std::string smallestFragment = "(SELECT id FROM res ORDER BY ST_Area(geometry),id LIMIT 1)";

const std::vector<Change>& changes() {
    static const std::vector<Change> all = {
        {"the unchanged cut", [](CutLayout&) {}},
        {"a deleted fragment",
         [](CutLayout& layout) { layout.changeResult("DELETE FROM res WHERE id=" + smallestFragment + ";"); }},
        cornerRemoved("a 2 nm corner removed", 2'000),
        cornerRemoved("a 12 nm corner removed", 12'000),
        cornerRemoved("a 20 nm corner removed", 20'000),
        triangleAdded("a triangle of 0.5 pm2 added", 1, 1),
        triangleAdded("a triangle of 1 pm2 added", 2, 1),
        triangleAdded("a triangle of 900 pm2 added", 60, 30),
        {"a 1 pm sliver added",
         [](CutLayout& layout) {
             const Corner p = layout.emptyPlace();
             layout.changeResult(insertRow(rectangle(p.x, p.y, p.x + 1'000'000, p.y + 1)));
         }},
        {"a fragment moved by 1 pm",
         [](CutLayout& layout) {
             layout.changeResult("UPDATE res SET geometry=ST_Translate(geometry,1,0,0) WHERE id=" + smallestFragment +
                                 ";");
         }},
        {"a row beyond the field",
         [](CutLayout& layout) {
             const Corner p = layout.beyondTheField();
             layout.changeResult(insertRow({{p.x, p.y}, {p.x + 3'000, p.y + 1'000}, {p.x + 500, p.y + 2'000}}));
         }},
    };
    return all;
}

struct Layout {
    std::string name;
    std::vector<std::vector<Corner>> shapes;
    Corner origin;
    std::int64_t subField;
    std::int64_t cells;
};

// Every change of every layout, against the exact figures of the rows as
// stored; and the layout against an identical copy of its rows, which is no
// difference at all.
void expectExactFigures(const Layout& layout) {
    for (const Change& change : changes()) {
        CutLayout cut(layout.shapes, layout.origin, layout.subField, layout.cells);
        change.apply(cut);
        const std::string where = layout.name + ", " + change.name;
        const CutComparisonDoseRow got = cut.compared();
        const exactref::Figures want = cut.exact();
        EXPECT_NEAR(got.missingArea, want.missing, 1 + 1e-6 * want.missing) << where;
        EXPECT_NEAR(got.addedArea, want.added, 1 + 1e-6 * want.added) << where;
    }
    CutLayout copy(layout.shapes, layout.origin, layout.subField, layout.cells);
    copy.changeResult("DELETE FROM res;ATTACH DATABASE '" + copy.sourcePath().string() +
                      "' AS s;INSERT INTO res(type,dose,geometry) SELECT type,dose,geometry FROM s.src;");
    const CutComparisonDoseRow identical = copy.compared();
    EXPECT_EQ(identical.missingArea, 0) << layout.name << ", an identical copy";
    EXPECT_EQ(identical.addedArea, 0) << layout.name << ", an identical copy";
}

// Four 20 um squares turned 30 degrees at the corners of a 10 mm square, cut
// into 5 um sub fields: few enough rows that the marks are measured
// together, however far apart.
Layout sparseMarks(const std::string& name, Corner origin) {
    Layout layout{name, {}, {origin.x - 2'000'000'000, origin.y - 2'000'000'000}, 5'000'000, 2'800};
    for (const std::int64_t dx : {0, 1}) {
        for (const std::int64_t dy : {0, 1}) {
            layout.shapes.push_back(turnedSquare(origin.x + dx * 10'000'000'000, origin.y + dy * 10'000'000'000,
                                                 20'000'000, 30));
        }
    }
    return layout;
}

TEST(CutComparisonExact, SparseMarksFarApart) {
    expectExactFigures(sparseMarks("marks at the origin", {100'000'000, 100'000'000}));
    expectExactFigures(sparseMarks("marks 150 mm from the origin", {150'000'000'000, 150'000'000'000}));
    expectExactFigures(sparseMarks("marks at -150 mm", {-150'000'000'000, -150'000'000'000}));
}

// Axis-parallel rows on a whole-pm grid 2 mm wide, an L-shaped bar among
// them, and one small slanted row: the one row sends the whole dose to the
// measure of other angles.
TEST(CutComparisonExact, AWholePmLayerWithOneSlantedRow) {
    for (const Corner origin : {Corner{150'000'000'000, -150'000'000'000}, Corner{-150'000'000'000, 150'000'000'000}}) {
        Layout layout{"a whole-pm layer at x " + std::to_string(origin.x / 1'000'000'000) + " mm", {}, origin,
                      250'000'000, 8};
        for (std::int64_t i = 0; i < 4; ++i) {
            for (std::int64_t j = 0; j < 4; ++j) {
                const std::int64_t x = origin.x + 20'000'000 + i * 450'000'000;
                const std::int64_t y = origin.y + 20'000'000 + j * 450'000'000;
                layout.shapes.push_back(rectangle(x, y, x + 30'000'000 + 17 * i, y + 20'000'000 + 29 * j));
            }
        }
        layout.shapes.push_back({{origin.x + 10'000'000, origin.y + 1'850'000'000},
                                 {origin.x + 1'900'000'000, origin.y + 1'850'000'000},
                                 {origin.x + 1'900'000'000, origin.y + 1'900'000'000},
                                 {origin.x + 1'880'000'000, origin.y + 1'900'000'000},
                                 {origin.x + 1'880'000'000, origin.y + 1'870'000'000},
                                 {origin.x + 10'000'000, origin.y + 1'870'000'000}});
        // Reaching 1 nm into the sub field to its left.
        layout.shapes.push_back(rectangle(origin.x + 749'999'000, origin.y + 100'000'000, origin.x + 780'000'000,
                                          origin.y + 120'000'000));
        // A few um, across a sub-field line.
        layout.shapes.push_back({{origin.x + 497'000'001, origin.y + 900'000'003},
                                 {origin.x + 504'000'017, origin.y + 901'000'011},
                                 {origin.x + 501'000'029, origin.y + 906'000'007}});
        expectExactFigures(layout);
    }
}

// A slanted parallelogram of about a millimetre over quarter-millimetre sub
// fields.
TEST(CutComparisonExact, ASlantedShapeAtMmScale) {
    const Corner o{-150'000'000'000, 150'000'000'000};
    expectExactFigures({"a slanted shape at mm scale",
                        {{{o.x + 100'000'003, o.y + 100'000'001},
                          {o.x + 1'100'000'007, o.y + 350'000'011},
                          {o.x + 1'050'000'013, o.y + 900'000'017},
                          {o.x + 50'000'019, o.y + 650'000'023}}},
                        o,
                        250'000'000,
                        5});
}

// Real layers cut by the converter (t166_au's slanted layer 101 in 5 um sub
// fields, t11's first layer, at 0 and 90 degrees): rows added in an empty
// place or beyond the field change the added area by exactly their own and
// the missing area not at all, however the rest of the layer is measured;
// a sub field measured alone gives its exact figures.
TEST(CutComparisonExact, RealLayersChangeByWhatChangedAlone) {
    TV_REQUIRE_REAL_TESTDATA();
    struct RealLayer {
        const char* file;
        std::int32_t layer;      // 0: the first
        std::int64_t subField;  // 0: four by four over the layer
        bool slanted;           // the cut rounds crossings
    };
    for (const RealLayer& real :
         {RealLayer{"t166_au.gds", 101, 5'000'000, true}, RealLayer{"t11.gds", 0, 0, false}}) {
        tvtest::RealGdsWorkspace workspace;
        const auto gds = workspace.publish(real.file);
        ASSERT_TRUE(gds.has_value()) << real.file;
        const std::int32_t layer = real.layer != 0 ? real.layer : gds->layers.begin()->first;
        const tvtest::LayerExtent extent = tvtest::layerExtent(*gds, layer);
        CutParameters p = tvtest::workAreaOver(extent, layer, 0, 1, 4, false);
        if (real.subField != 0) {
            p.SubFieldWidth = p.SubFieldHeight = real.subField;
            p.m_iSubFieldCountX = static_cast<std::int16_t>((extent.maxX - extent.minX) / real.subField + 1);
            p.m_iSubFieldCountY = static_cast<std::int16_t>((extent.maxY - extent.minY) / real.subField + 1);
            p.MainFieldWidth = real.subField * p.m_iSubFieldCountX;
            p.MainFieldHeight = real.subField * p.m_iSubFieldCountY;
        }
        const tvtest::RealGdsCutResult cut = tvtest::cutPublishedLayer(*gds, layer, p, "cut");
        ASSERT_EQ(cut.code, 0) << real.file;
        const CutComparisonContext context = loadCutComparisonContext(cut.resultPath, cut.table);
        ASSERT_TRUE(context.bounds.has_value());
        SqliteTestConnection result(cut.resultPath);
        const std::string dose = result.text("SELECT dose FROM " + cut.table + " LIMIT 1;");
        const auto compared = [&](const std::string& resultPath, const CutComparisonContext& within) {
            const CutComparisonResult out = compareCutResult(within.sourceDatabasePath, within.sourceTable,
                                                             resultPath, cut.table, within, nullptr);
            EXPECT_TRUE(out.ok) << out.message;
            for (const CutComparisonDoseRow& row : out.rows) {
                if (row.dose == std::stod(dose)) return row;
            }
            ADD_FAILURE() << "no row of dose " << dose;
            return CutComparisonDoseRow{};
        };
        const CutComparisonDoseRow unchanged = compared(cut.resultPath, context);

        // An empty place inside the work area: no row's box comes near it.
        const CutComparisonBounds& b = *context.bounds;
        std::optional<Corner> empty;
        for (std::int64_t i = 1; i < 16 && !empty; ++i) {
            const Corner c{b.minX + (b.maxX - b.minX) * i / 16, b.maxY - 2'000};
            const std::string near = "MbrIntersects(geometry,BuildMbr(" + std::to_string(c.x - 1000) + ".0," +
                                     std::to_string(c.y - 1000) + ".0," + std::to_string(c.x + 1'001'000) + ".0," +
                                     std::to_string(c.y + 1000) + ".0,3857))=1";
            if (result.integer("SELECT COUNT(*) FROM " + cut.table + " WHERE " + near + ";") == 0 &&
                SqliteTestConnection(context.sourceDatabasePath)
                        .integer("SELECT COUNT(*) FROM " + context.sourceTable + " WHERE " + near + ";") == 0) {
                empty = c;
            }
        }
        ASSERT_TRUE(empty.has_value()) << real.file;
        const Corner beyond{b.maxX + 1'000'001, b.minY + 1'000};
        struct Added {
            const char* name;
            std::vector<Corner> corners;
            double area;
        };
        const Corner e = *empty;
        for (const Added& added :
             {Added{"a triangle of 0.5 pm2", {{e.x, e.y}, {e.x + 1, e.y}, {e.x, e.y + 1}}, 0.5},
              Added{"a triangle of 1 pm2", {{e.x, e.y}, {e.x + 2, e.y}, {e.x, e.y + 1}}, 1},
              Added{"a triangle of 900 pm2", {{e.x, e.y}, {e.x + 60, e.y}, {e.x, e.y + 30}}, 900},
              Added{"a 1 pm sliver", rectangle(e.x, e.y, e.x + 1'000'000, e.y + 1), 1'000'000},
              Added{"a row beyond the field", {{beyond.x, beyond.y}, {beyond.x + 3'000, beyond.y + 1'000},
                                                {beyond.x + 500, beyond.y + 2'000}}, 2'750'000}}) {
            result.exec("INSERT INTO " + cut.table + "(type,dose,geometry) VALUES('Polygon'," + dose +
                        ",GeomFromText('" + polygonText(added.corners) + "',3857));");
            const CutComparisonDoseRow got = compared(cut.resultPath, context);
            result.exec("DELETE FROM " + cut.table + " WHERE id=(SELECT MAX(id) FROM " + cut.table + ");");
            const std::string where = std::string(real.file) + ", " + added.name;
            EXPECT_NEAR(got.missingArea, unchanged.missingArea, 1e-9 * unchanged.missingArea + 1e-6) << where;
            EXPECT_NEAR(got.addedArea - unchanged.addedArea, added.area, 1e-9 * unchanged.addedArea + 1e-6) << where;
        }

        // The busiest sub field of at most 300 rows, alone against the source
        // inside it.
        const std::string busiest = result.text("SELECT xNum||' '||yNum FROM (SELECT xNum,yNum,COUNT(*) c FROM " +
                                                cut.table + " GROUP BY xNum,yNum HAVING c<=300 ORDER BY c DESC,xNum,"
                                                "yNum LIMIT 1);");
        const std::int64_t xNum = std::stoll(busiest), yNum = std::stoll(busiest.substr(busiest.find(' ') + 1));
        const std::int64_t x0 = p.MainFieldStartX + xNum * p.SubFieldWidth, y0 = p.MainFieldStartY + yNum * p.SubFieldHeight;
        const std::filesystem::path alone = workspace.root() / "alone.db";
        std::filesystem::copy_file(cut.resultPath, alone);
        SqliteTestConnection(alone).exec("DELETE FROM " + cut.table + " WHERE xNum<>" + std::to_string(xNum) +
                                         " OR yNum<>" + std::to_string(yNum) + " OR dose<>" + dose + ";");
        CutComparisonContext field = context;
        field.sourceFingerprint.clear();
        field.bounds = CutComparisonBounds{x0, y0, x0 + p.SubFieldWidth - 1, y0 + p.SubFieldHeight - 1};
        const CutComparisonDoseRow got = compared(alone.string(), field);
        const std::string inside = "dose=" + dose + " AND MbrIntersects(geometry,BuildMbr(" + std::to_string(x0) +
                                   ".0," + std::to_string(y0) + ".0," + std::to_string(x0 + p.SubFieldWidth) + ".0," +
                                   std::to_string(y0 + p.SubFieldHeight) + ".0,3857))=1";
        const exactref::Figures want = exactref::measure(
            storedPolygons(context.sourceDatabasePath, context.sourceTable, inside), storedPolygons(alone, cut.table),
            exactref::Box{double(x0), double(y0), double(x0 + p.SubFieldWidth), double(y0 + p.SubFieldHeight)});
        const std::string where = std::string(real.file) + ", sub field " + busiest + " alone";
        EXPECT_NEAR(got.missingArea, want.missing, 1 + 1e-6 * want.missing) << where;
        EXPECT_NEAR(got.addedArea, want.added, 1 + 1e-6 * want.added) << where;
        if (real.slanted) {
            EXPECT_GT(want.missing + want.added, 0) << where << ": the cut's rounding shows";
        }
    }
}

}  // namespace
