// Shapes, lines and points placed on every edge a cut has, cut through the
// cutting dialog's task building and the runner as the engineer runs it:
//  - one layout of areas touching the range's near and far edges, the lines
//    between main fields and the lines between sub fields, at a vertex and
//    along a side, from inside and from outside; lines (CIF wires, EBW
//    polylines) and EBW points lying on each of those edges; cut from a
//    typed range, from the range the dialog proposes (one picometre beyond
//    the layout) by count, and from it by a typed sub-field size; GDS, CIF
//    and EBW; both tones. Per task and sub field: the area, line length and
//    points the ownership rule gives it (every point of the range belongs to
//    one sub field: lower edges owned, upper ones not, the range's far edges
//    by none, the proposed range's last picometre by its last sub field);
//    no point or line of no width from an area; numbers within the counts;
//    the EDB export without a point or a line of no width the source lacks;
//    and the comparison's report;
//  - count mode over one and four main fields: the counts asked, no sliver,
//    and the export's counts those of the task;
//  - a fragment the small-shape rule cannot write: the failure names it,
//    where it lies and the rule;
//  - the range's last picometre: typed ranges of whole sub fields + 1 pm
//    whose last picometre holds layout or none, and the proposed range
//    (whose last picometre lies beyond the layout) by sub fields that divide
//    the layout, do not and exceed it; flat and hierarchical layouts, both
//    tones: the area kept exactly (normal) or the cells less the layout
//    (reverse), the cells ending at the layout's far edge on the proposed
//    range, no line nobody asked for, and every cut exported.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "../db/CutFragmentGeometry.h"
#include "CutJobEndToEndSupport.h"
#include "EbwTestWriter.h"
#include "GdsTestWriter.h"
#include "TestSupport.h"
#include "WorkflowFixture.h"
#include "Converter/TarveloConverter.h"
#include "cutting/CutComparison.h"
#include "cutting/CutComparisonContext.h"
#include "db/TvDBUtils.h"
#include "geoformat/GeometryText.h"
#include "spatialite/SpatialiteFixture.h"
#include "utils/DataPaths.h"
#include "utils/PolygonPaths.h"
#include "workflow/CutTask.h"

namespace {

namespace fs = std::filesystem;
namespace pg = piecegeometry;
using cutendtoend::DialogCut;
using cutendtoend::DialogSource;

// Micrometres in pm; every coordinate below is a whole number of nm.
constexpr std::int64_t um(double value) { return static_cast<std::int64_t>(value * 1000000.0 + 0.5); }

struct Layout {
    Paths64 areas;
    Paths64 lines;  // polylines
    std::vector<Point64> points;
};

Path64 box(double x0, double y0, double x1, double y1) { return pg::box(um(x0), um(y0), um(x1), um(y1)); }
// The diamond of the given left, bottom, right and top vertex.
Path64 diamond(double left, double mid, double bottom, double right, double centre, double top) {
    return {{um(left), um(mid)}, {um(centre), um(bottom)}, {um(right), um(mid)}, {um(centre), um(top)}};
}
Path64 line(std::initializer_list<std::pair<double, double>> points) {
    Path64 path;
    for (const auto& [x, y] : points) path.push_back({um(x), um(y)});
    return path;
}

// The layout spans 0..50 um both ways. The typed range (10, 10) + 30 um in
// 2 x 2 main fields of 2 x 2 sub fields has its edges at 10, 17.5, 25, 32.5
// and 40 um; the proposed range (0, 0) + 50 um + 1 pm in the same grid at 0,
// 12.5, 25, 37.5 and 50 um, its last picometre beyond; by a typed size of
// 12.5 um it is one field of 4 x 4 sub fields on the same lines.
Layout edgeLayout() {
    Layout l;
    l.areas = {
        diamond(17, 34, 30, 25, 21, 38),        // vertex on the main-field line x = 25 from inside field C0
        diamond(2, 25, 21, 10, 6, 29),          // vertex on the typed range's near edge x = 10 from outside
        box(12, 4, 16, 10),                     // side on its near edge y = 10 from outside
        box(22, 12, 25, 15),                    // side on the main-field line x = 25 from the left
        box(25, 16, 28, 19),                    // ... and from the right
        diamond(32, 23, 21, 36, 34, 25),        // vertex on the main-field line y = 25 from below
        box(14, 26, 17.5, 28),                  // side on the sub-field line x = 17.5
        box(32.5, 26, 35, 28),                  // side on the sub-field line x = 32.5 from the right
        diamond(13.5, 17.5, 15.5, 17.5, 15.5, 19.5),  // vertex on the sub-field corner (17.5, 17.5)
        box(40, 12, 44, 14),                    // side on the typed range's far edge x = 40 from outside
        diamond(40, 30, 26, 48, 44, 34),        // vertex on it from outside
        box(20, 40, 22, 44),                    // side on its far edge y = 40 from outside
        box(46, 2, 50, 6),                      // side on the layout's far edge x = 50 from inside
        box(2, 46, 6, 50),                      // ... and y = 50
        box(0, 14, 2, 16),                      // side on the layout's near edge x = 0
        box(30, 0, 34, 2),                      // ... and y = 0
        diamond(33.5, 46, 44, 37.5, 35.5, 48),  // vertex on the proposed grid's sub-field line x = 37.5
    };
    l.lines = {
        line({{10, 12}, {10, 18}}),            // on the typed range's near edges
        line({{26, 10}, {30, 10}}),
        line({{25, 35}, {25, 39}}),            // on the main-field lines, across sub-field lines
        line({{11, 25}, {20, 25}}),
        line({{17.5, 19}, {17.5, 23}}),        // on the typed grid's sub-field lines
        line({{27, 32.5}, {31, 32.5}}),
        line({{40, 16}, {40, 20}}),            // on the typed range's far edges
        line({{12, 40}, {16, 40}}),
        line({{36, 36}, {40, 36}, {40, 38}}),  // reaching it, then along it
        line({{50, 20}, {50, 24}}),            // on the layout's far edges
        line({{30, 50}, {34, 50}}),
        line({{0, 30}, {0, 36}}),              // on its near edges
        line({{20, 0}, {30, 0}}),
        line({{12.5, 40}, {12.5, 44}}),        // on the proposed grid's sub-field lines
        line({{2, 37.5}, {6, 37.5}}),
        line({{5, 15}, {10, 15}}),             // ending on the typed range's near edge from outside
        line({{30.5, 15.5}, {34.5, 19.5}}),    // through the sub-field corner (32.5, 17.5)
    };
    l.points = {{um(10), um(20)}, {um(25), um(30)},   {um(32.5), um(32.5)}, {um(40), um(22)},
                {um(50), um(10)}, {um(50), um(50)},   {um(0), um(0)},       {um(25), um(25)},
                {um(12.5), um(45)}};
    return l;
}

fs::path writeGds(const Layout& l, const fs::path& folder) {
    tvtest::GdsTestWriter writer("EDGES", 1e-3, 1e-9);
    writer.beginStructure("TOP");
    for (const Path64& area : l.areas) {
        std::vector<tvtest::GdsPoint> points;
        for (const Point64& p : area) {
            points.push_back({static_cast<std::int32_t>(p.x / 1000), static_cast<std::int32_t>(p.y / 1000)});
        }
        writer.boundary(1, 0, points);
    }
    writer.endStructure();
    const fs::path file = folder / "edges.gds";
    tvtest::writeGdsFile(file, writer.finish());
    return file;
}

// CIF polygons (with their point count) and wires of width 0.
DialogSource publishCif(const Layout& l, const fs::path& folder) {
    std::string text;
    const auto coordinates = [](const Path64& path) {
        std::string out;
        for (const Point64& p : path) out += " " + std::to_string(p.x) + " " + std::to_string(p.y);
        return out;
    };
    for (const Path64& area : l.areas) text += "P " + std::to_string(area.size()) + coordinates(area) + ";\n";
    for (const Path64& wire : l.lines) text += "W 0" + coordinates(wire) + ";\n";
    return cutendtoend::publishCif(text, folder / "edges.cif", "edgescif");
}

// EBW in nm: polygons, polylines of width 0 and points.
DialogSource publishEbw(const Layout& l, const fs::path& folder) {
    tvtest::EbwTestModel model;
    model.layer(1);
    tvtest::EbwTestCell& top = model.cell(1, "TOP");
    std::uint64_t handle = 10;
    const auto nm = [](const Path64& path) {
        std::vector<tvtest::EbwTestPoint> points;
        for (const Point64& p : path) {
            points.push_back({static_cast<double>(p.x) / 1000.0, static_cast<double>(p.y) / 1000.0});
        }
        return points;
    };
    for (const Path64& area : l.areas) top.entities.push_back(tvtest::ebwPolygon(handle++, 1, nm(area)));
    for (const Path64& polyline : l.lines) top.entities.push_back(tvtest::ebwPolyline(handle++, 1, nm(polyline)));
    for (const Point64& p : l.points) {
        top.entities.push_back(
            tvtest::ebwPoint(handle++, 1, static_cast<double>(p.x) / 1000.0, static_cast<double>(p.y) / 1000.0));
    }
    return cutendtoend::publishEbw(model, folder / "edges.ebw", "edgesebw", false);
}

// The source table's areas, line segments and points as stored.
struct Geometry {
    Paths64 areas;
    Paths64 segments;
    std::vector<Point64> points;
};

void addSegments(const Path64& path, Paths64& segments) {
    for (std::size_t k = 1; k < path.size(); ++k) segments.push_back({path[k - 1], path[k]});
}

Geometry readSource(const std::string& file, const std::string& table) {
    Geometry g;
    g.areas = cutendtoend::readPolygons(file, table).rings;
    tvtest::SqliteTestConnection db(file, SQLITE_OPEN_READONLY);
    std::vector<std::vector<std::string>> rows;
    EXPECT_EQ(queryRows(db.get(), "SELECT type, ST_AsText(geometry) FROM \"" + table + "\";", 2, rows), 0);
    for (const auto& r : rows) {
        if (r[0] == "PolygonLine") addSegments(toPath64(parseWktCoordinates(r[1])), g.segments);
        if (r[0] == "Point") g.points.push_back(toPath64(parseWktCoordinates(r[1])).front());
    }
    return g;
}

// A half-open box: x0 <= x < x1, y0 <= y < y1.
struct Owned {
    std::int64_t x0, y0, x1, y1;
    bool holds(const Point64& p) const { return p.x >= x0 && p.x < x1 && p.y >= y0 && p.y < y1; }
};

// The length of the segment inside the half-open box: a segment along one of
// its edges counts where the box owns that edge.
double ownedLength(const Path64& s, const Owned& o) {
    const Point64 a = s[0], b = s[1];
    if (a.x == b.x || a.y == b.y) {
        const bool vertical = a.x == b.x;
        const std::int64_t at = vertical ? a.x : a.y;
        const std::int64_t low = vertical ? o.x0 : o.y0, high = vertical ? o.x1 : o.y1;
        if (at < low || at >= high) return 0.0;
        const std::int64_t lo = vertical ? std::min(a.y, b.y) : std::min(a.x, b.x);
        const std::int64_t hi = vertical ? std::max(a.y, b.y) : std::max(a.x, b.x);
        const std::int64_t from = std::max(lo, vertical ? o.y0 : o.x0);
        const std::int64_t to = std::min(hi, vertical ? o.y1 : o.x1);
        return to > from ? static_cast<double>(to - from) : 0.0;
    }
    // A slanted segment: the part of it inside the box (its edges meet it in
    // single points).
    double t0 = 0.0, t1 = 1.0;
    const double dx = static_cast<double>(b.x - a.x), dy = static_cast<double>(b.y - a.y);
    const auto limit = [&](double p, double q) {
        if (p == 0.0) return q >= 0.0;
        const double t = q / p;
        if (p < 0.0) t0 = std::max(t0, t);
        else t1 = std::min(t1, t);
        return true;
    };
    if (!limit(-dx, static_cast<double>(a.x - o.x0)) || !limit(dx, static_cast<double>(o.x1 - a.x)) ||
        !limit(-dy, static_cast<double>(a.y - o.y0)) || !limit(dy, static_cast<double>(o.y1 - a.y)) || t1 <= t0) {
        return 0.0;
    }
    return (t1 - t0) * std::hypot(dx, dy);
}

double lengthOf(const Paths64& segments) {
    double total = 0.0;
    for (const Path64& s : segments) {
        total += std::hypot(static_cast<double>(s[1].x - s[0].x), static_cast<double>(s[1].y - s[0].y));
    }
    return total;
}

// One sub field's rows of a cut result.
struct SubFieldRows {
    Paths64 areas;
    Paths64 lines;   // without width: cut from a source line
    int widthLines = 0;  // small areas published as lines of their width
    std::vector<Point64> points;
    int rows = 0;
};

std::map<std::pair<std::int64_t, std::int64_t>, SubFieldRows> readResult(const std::string& file, const CutTask& t,
                                                                        std::int64_t columns, std::int64_t rowCount) {
    tvtest::SqliteTestConnection db(file, SQLITE_OPEN_READONLY);
    std::vector<std::vector<std::string>> rows;
    EXPECT_EQ(queryRows(db.get(),
                        "SELECT type, xNum, yNum, ST_AsText(geometry), EXISTS (SELECT 1 FROM tv_line_widths w WHERE "
                        "w.tableName = '" + t.targetTable + "' AND w.shapeId = r.id) FROM \"" + t.targetTable +
                            "\" r ORDER BY id;",
                        5, rows),
              0);
    std::map<std::pair<std::int64_t, std::int64_t>, SubFieldRows> out;
    for (const auto& r : rows) {
        const std::int64_t x = std::stoll(r[1]), y = std::stoll(r[2]);
        EXPECT_TRUE(x >= 0 && x < columns && y >= 0 && y < rowCount)
            << r[0] << " " << r[3] << " numbered " << x << "," << y;
        SubFieldRows& cell = out[{x, y}];
        ++cell.rows;
        if (r[0] == "Polygon") {
            const Paths64 rings = polygonPathsFromWkt(r[3]);
            cell.areas.insert(cell.areas.end(), rings.begin(), rings.end());
        } else if (r[0] == "PolygonLine" && r[4] == "1") {
            ++cell.widthLines;
        } else if (r[0] == "PolygonLine") {
            addSegments(toPath64(parseWktCoordinates(r[3])), cell.lines);
        } else if (r[0] == "Point") {
            cell.points.push_back(toPath64(parseWktCoordinates(r[3])).front());
        } else {
            ADD_FAILURE() << "row of type " << r[0];
        }
    }
    return out;
}

// The sub fields reverse tone visits in a field: those over the box of what
// the field keeps of the source (its lines and points included), none past
// its last, the whole field when it keeps nothing.
struct Visited {
    std::int64_t i0, i1, j0, j1;
};

Visited reverseToneVisits(const Geometry& source, const Owned& field, const CutParameters& q, std::int64_t columns,
                          std::int64_t rows) {
    std::int64_t minX = INT64_MAX, minY = INT64_MAX, maxX = INT64_MIN, maxY = INT64_MIN;
    const auto extend = [&](const Point64& p) {
        minX = std::min(minX, p.x);
        minY = std::min(minY, p.y);
        maxX = std::max(maxX, p.x);
        maxY = std::max(maxY, p.y);
    };
    for (const Path64& ring : pg::clip(source.areas, {pg::box(field.x0, field.y0, field.x1, field.y1)},
                                       ClipType::Intersection)) {
        for (const Point64& p : ring) extend(p);
    }
    for (const Path64& segment : source.segments) {
        if (ownedLength(segment, field) == 0.0) continue;
        for (const Point64& p : segment) {
            extend({std::clamp(p.x, field.x0, field.x1), std::clamp(p.y, field.y0, field.y1)});
        }
    }
    for (const Point64& p : source.points) {
        if (field.holds(p)) extend(p);
    }
    if (minX > maxX) {
        extend({field.x0, field.y0});
        extend({field.x1, field.y1});
    }
    // A box ending on an edge between sub fields does not reach the next.
    const auto last = [](std::int64_t v, std::int64_t origin, std::int64_t size) {
        return (v - origin) % size == 0 ? (v - origin) / size - 1 : (v - origin) / size;
    };
    return {std::min((minX - field.x0) / q.SubFieldWidth, columns - 1),
            std::min(last(maxX, field.x0, q.SubFieldWidth), columns - 1),
            std::min((minY - field.y0) / q.SubFieldHeight, rows - 1),
            std::min(last(maxY, field.y0, q.SubFieldHeight), rows - 1)};
}

struct GridCase {
    const char* name;
    DialogCut cut;
    std::int64_t columns, rows;  // sub fields asked for per main field
};

// Every check of one cut (see the top of the file).
void checkEdgeCut(const DialogSource& s, const GridCase& g, const fs::path& exports) {
    const std::vector<CutTask> tasks = cutendtoend::dialogCutTasks(s, g.cut);
    ASSERT_FALSE(tasks.empty());
    ASSERT_EQ(cutendtoend::runCutTasks(tasks, s.p.entry.Name).toMessage(),
              "切割完成！可右键切割结果数据库导出 EDB。");
    if (!g.cut.range) {
        // The dialog proposes the layout's box, one picometre beyond it.
        EXPECT_EQ(tasks.front().parameters.MainFieldStartX, 0);
        EXPECT_EQ(tasks.front().parameters.MainFieldStartY, 0);
        EXPECT_EQ(tasks.front().chipSizeX, um(50) + 1);
        EXPECT_EQ(tasks.front().chipSizeY, um(50) + 1);
    }
    const std::string sourceFile = tasks.front().databasePath;
    const Geometry source = readSource(sourceFile, tasks.front().sourceTable);
    static int serial = 0;
    for (const CutTask& t : tasks) {
        SCOPED_TRACE(t.targetTable);
        const CutParameters& q = t.parameters;
        // The task states the sub fields asked for, its size reaches the
        // field's far edge with them, and the result's header repeats them.
        EXPECT_EQ(q.m_iSubFieldCountX, g.columns);
        EXPECT_EQ(q.m_iSubFieldCountY, g.rows);
        EXPECT_TRUE((g.columns - 1) * q.SubFieldWidth < q.MainFieldWidth - 1 &&
                    q.MainFieldWidth - 1 <= g.columns * q.SubFieldWidth);
        EXPECT_TRUE((g.rows - 1) * q.SubFieldHeight < q.MainFieldHeight - 1 &&
                    q.MainFieldHeight - 1 <= g.rows * q.SubFieldHeight);
        const std::string file = cutResultDatabasePath(s.p.entry.Name, t.targetTable);
        {
            tvtest::SqliteTestConnection db(file, SQLITE_OPEN_READONLY);
            EXPECT_EQ(db.text("SELECT numSubX || ' ' || numSubY FROM tv_cut_export_metadata;"),
                      std::to_string(g.columns) + " " + std::to_string(g.rows));
        }
        auto result = readResult(file, t, g.columns, g.rows);

        const std::int64_t x0 = q.MainFieldStartX, y0 = q.MainFieldStartY;
        const std::int64_t xEnd = x0 + q.MainFieldWidth, yEnd = y0 + q.MainFieldHeight;
        const Owned field{x0, y0, xEnd, yEnd};
        const auto owned = [&](std::int64_t i, std::int64_t j) {
            return Owned{x0 + i * q.SubFieldWidth, y0 + j * q.SubFieldHeight,
                         i + 1 == g.columns ? xEnd : x0 + (i + 1) * q.SubFieldWidth,
                         j + 1 == g.rows ? yEnd : y0 + (j + 1) * q.SubFieldHeight};
        };
        int pointsInField = 0;
        for (const Point64& p : source.points) pointsInField += field.holds(p) ? 1 : 0;
        double lengthInField = 0.0;
        for (const Path64& segment : source.segments) lengthInField += ownedLength(segment, field);

        const Visited visited = reverseToneVisits(source, field, q, g.columns, g.rows);
        int resultPoints = 0, resultLines = 0;
        double resultLength = 0.0;
        Paths64 reversed;  // every reverse-tone area of the field
        for (std::int64_t i = 0; i < g.columns; ++i) {
            for (std::int64_t j = 0; j < g.rows; ++j) {
                SCOPED_TRACE("sub field " + std::to_string(i) + "," + std::to_string(j));
                const Owned o = owned(i, j);
                const SubFieldRows none;
                const auto found = result.find({i, j});
                const SubFieldRows& got = found == result.end() ? none : found->second;
                EXPECT_EQ(got.widthLines, 0) << "an area published as a line";
                Paths64 expectedArea;
                std::vector<Point64> expectedPoints;
                double expectedLength = 0.0;
                if (g.cut.reverse) {
                    if (i >= visited.i0 && i <= visited.i1 && j >= visited.j0 && j <= visited.j1) {
                        // Nothing is exposed past the layout's far edge (50 um),
                        // where the proposed range has its last picometre.
                        const Path64 cell =
                            pg::box(o.x0, o.y0, std::min({x0 + (i + 1) * q.SubFieldWidth, xEnd, um(50)}),
                                    std::min({y0 + (j + 1) * q.SubFieldHeight, yEnd, um(50)}));
                        expectedArea = pg::clip({cell}, source.areas, ClipType::Difference);
                        reversed.insert(reversed.end(), expectedArea.begin(), expectedArea.end());
                    }
                } else {
                    expectedArea = pg::clip(source.areas, {pg::box(o.x0, o.y0, o.x1, o.y1)}, ClipType::Intersection);
                    for (const Point64& p : source.points) {
                        if (o.holds(p)) expectedPoints.push_back(p);
                    }
                    for (const Path64& segment : source.segments) expectedLength += ownedLength(segment, o);
                }
                const Paths64 difference = pg::symmetricDifference(got.areas, expectedArea);
                EXPECT_TRUE(difference.empty()) << difference.size() << " pieces of area difference in " << got.rows
                                                << " rows";
                EXPECT_TRUE(pg::doubledEvenOddArea(got.areas) == pg::doubledEvenOddArea(expectedArea));
                std::vector<Point64> gotPoints = got.points;
                const auto order = [](const Point64& a, const Point64& b) {
                    return a.x < b.x || (a.x == b.x && a.y < b.y);
                };
                std::sort(gotPoints.begin(), gotPoints.end(), order);
                std::sort(expectedPoints.begin(), expectedPoints.end(), order);
                EXPECT_EQ(gotPoints, expectedPoints) << "points";
                EXPECT_NEAR(lengthOf(got.lines), expectedLength, 1e-3) << "line length";
                for (const Path64& segment : got.lines) {
                    EXPECT_NE(segment[0], segment[1]) << "a line of no length";
                    EXPECT_NEAR(ownedLength(segment, o), lengthOf({segment}), 1e-3) << "a line outside its sub field";
                }
                resultPoints += static_cast<int>(got.points.size());
                resultLines += static_cast<int>(got.lines.size());
                resultLength += lengthOf(got.lines);
            }
        }
        // What the field owns of the source's lines and points, all of it.
        EXPECT_EQ(resultPoints, g.cut.reverse ? 0 : pointsInField);
        EXPECT_NEAR(resultLength, g.cut.reverse ? 0.0 : lengthInField, 1e-3);

        if (!result.empty()) {
            const cutendtoend::ExportedGraphics exported =
                cutendtoend::exportGraphics(file, exports / ("edb" + std::to_string(serial++)));
            ASSERT_TRUE(exported.ok) << exported.error;
            EXPECT_EQ(exported.points, resultPoints);
            EXPECT_EQ(exported.zeroWidthLines, resultLines);
            EXPECT_LT(exported.lastColumn, g.columns);
            EXPECT_LT(exported.lastRow, g.rows);
        }

        const CutComparisonResult compared = compareCutResult(sourceFile, t.sourceTable, file, t.targetTable,
                                                              loadCutComparisonContext(file, t.targetTable), nullptr);
        ASSERT_TRUE(compared.ok) << compared.message;
        ASSERT_EQ(compared.rows.size(), 1U);  // one dose
        const CutComparisonDoseRow& row = compared.rows.front();
        // Nothing added; missing, what the field owns of the source and the
        // cut does not hold: under reverse tone the source itself, of which
        // the cut exposes the complement. What lies on the field's far edges
        // is the next field's (or, on the range's far edge, nobody's), so
        // its absence is no loss here.
        const double ownedArea = static_cast<double>(pg::doubledEvenOddArea(pg::clip(
                                     source.areas, {pg::box(x0, y0, xEnd, yEnd)}, ClipType::Intersection))) /
                                 2.0;
        EXPECT_EQ(row.missingArea, g.cut.reverse ? ownedArea : 0.0);
        EXPECT_EQ(row.addedArea, g.cut.reverse ? static_cast<double>(pg::doubledEvenOddArea(reversed)) / 2.0 : 0.0);
        EXPECT_NEAR(row.missingLength, g.cut.reverse ? lengthInField : 0.0, 1e-3)
            << "the field owns " << lengthInField << " pm of line";
        EXPECT_EQ(row.missingPoints, g.cut.reverse ? pointsInField : 0) << "the field owns " << pointsInField;
        EXPECT_EQ(row.addedLength, 0.0);
        EXPECT_EQ(row.addedPoints, 0);
    }
}

TV_CHILD_TEST(FieldEdges) {
    wftest::app();
    tvtest::DataRoot root;
    tvtest::TempDir work;
    tvtest::ScopedEnv log("TARVELO_IMPORT_LOG_FILE", (work / "import.log").string());
    const Layout layout = edgeLayout();
    std::vector<std::pair<const char*, DialogSource>> sources;
    sources.emplace_back("GDS", cutendtoend::publishGdsSource(writeGds(layout, work.path())));
    sources.emplace_back("CIF", publishCif(layout, work.path()));
    sources.emplace_back("EBW", publishEbw(layout, work.path()));
    std::vector<GridCase> grids;
    for (const bool reverse : {false, true}) {
        DialogCut typed;
        typed.range = {um(10), um(10), um(30), um(30)};
        typed.mainX = typed.mainY = 2;
        typed.byCount = true;
        typed.subX = typed.subY = 2;
        typed.reverse = reverse;
        grids.push_back({"typed range, 2 x 2 fields of 2 x 2", typed, 2, 2});
        DialogCut proposed = typed;
        proposed.range.reset();
        grids.push_back({"proposed range, 2 x 2 fields of 2 x 2", proposed, 2, 2});
        DialogCut sized = proposed;
        sized.mainX = sized.mainY = 1;
        sized.byCount = false;
        sized.subX = sized.subY = um(12.5);
        grids.push_back({"proposed range, one field of 12.5 um sub fields", sized, 4, 4});
    }
    for (const auto& [format, s] : sources) {
        for (const GridCase& g : grids) {
            SCOPED_TRACE(std::string(format) + ", " + g.name + (g.cut.reverse ? ", reverse tone" : ""));
            checkEdgeCut(s, g, work.path());
        }
    }
}

TEST(FieldEdgeCut, WhatLiesOnAnEdgeIsCutOnceByItsOwnerAndAnAreaLeavesNoPointOrLine) {
    tvtest::expectChildPassed(tvtest::runChild("FieldEdges"));
}

// Sub fields by count over one main field and over 2 x 2, on the box the
// dialog proposes around one 100 um square (one picometre beyond it) and on
// a typed range cutting a picometre off one side and reaching past two
// others: each field holds exactly the sub fields asked for, every one of
// them a whole part of the square (no sliver of a few picometres, which the
// exposure minimum would turn into lines or refuse), and the result's export
// header and its EDB name no other.
TV_CHILD_TEST(CountModeGrids) {
    wftest::app();
    tvtest::DataRoot root;
    tvtest::TempDir work;
    tvtest::ScopedEnv log("TARVELO_IMPORT_LOG_FILE", (work / "import.log").string());
    const DialogSource square =
        cutendtoend::publishCif("B 100000000 100000000 50000000 50000000;\n", work / "square.cif", "square");
    static int serial = 0;
    for (const int main : {1, 2}) {
        for (const int count : {3, 5, 7}) {
            for (const double minimum : {0.001, 10.0}) {
                for (const bool typed : {false, true}) {
                    SCOPED_TRACE(std::to_string(main) + " x " + std::to_string(main) + " fields of " +
                                 std::to_string(count) + " x " + std::to_string(count) + ", minimum " +
                                 std::to_string(minimum) + " nm, " + (typed ? "typed range" : "proposed range"));
                    DialogCut cut;
                    if (typed) cut.range = {1, -1, um(100) - 2, um(100) + 3};
                    cut.mainX = cut.mainY = main;
                    cut.byCount = true;
                    cut.subX = cut.subY = count;
                    cut.minimumNm = minimum;
                    const std::vector<CutTask> tasks = cutendtoend::dialogCutTasks(square, cut);
                    ASSERT_EQ(cutendtoend::runCutTasks(tasks, square.p.entry.Name).toMessage(),
                              "切割完成！可右键切割结果数据库导出 EDB。");
                    for (const CutTask& t : tasks) {
                        SCOPED_TRACE(t.targetTable);
                        const CutParameters& q = t.parameters;
                        EXPECT_EQ(q.m_iSubFieldCountX, count);
                        EXPECT_EQ(q.m_iSubFieldCountY, count);
                        // count sub fields hold the field, its last picometre
                        // beyond the square included, and the last of them
                        // is no narrower than the others less the rounding.
                        for (const auto& [extent, size] : {std::pair{q.MainFieldWidth, q.SubFieldWidth},
                                                           std::pair{q.MainFieldHeight, q.SubFieldHeight}}) {
                            EXPECT_TRUE((count - 1) * size < extent - 1 && extent - 1 <= count * size)
                                << extent << " in sub fields of " << size;
                            EXPECT_GE(extent - 1 - (count - 1) * size, size - count) << extent << " in " << size;
                        }
                        const std::string file = cutResultDatabasePath(square.p.entry.Name, t.targetTable);
                        tvtest::SqliteTestConnection db(file, SQLITE_OPEN_READONLY);
                        const std::string counts = std::to_string(count) + " " + std::to_string(count);
                        EXPECT_EQ(db.text("SELECT numSubX || ' ' || numSubY FROM tv_cut_export_metadata;"), counts);
                        EXPECT_EQ(db.text("SELECT (max(xNum) + 1) || ' ' || (max(yNum) + 1) FROM \"" + t.targetTable +
                                          "\" WHERE xNum >= 0 AND yNum >= 0;"),
                                  counts);
                        EXPECT_EQ(db.text("SELECT count(*) FROM tv_line_widths;"), "0")
                            << "a sliver published as a line";
                        const cutendtoend::ExportedGraphics exported =
                            cutendtoend::exportGraphics(file, work / ("edb" + std::to_string(serial++)));
                        ASSERT_TRUE(exported.ok) << exported.error;
                        EXPECT_EQ(exported.lastColumn, count - 1);
                        EXPECT_EQ(exported.lastRow, count - 1);
                    }
                }
            }
        }
    }
}

TEST(FieldEdgeCut, CountModeCutsEveryFieldIntoTheCountsAsked) {
    tvtest::expectChildPassed(tvtest::runChild("CountModeGrids"));
}

// A real layout on a typed range a picometre off its corner, one main field
// of 5 x 3 sub fields by count at the smallest minimum: the sub fields asked
// for, where rounding the size down left a sixth column and more rows.
TV_CHILD_TEST(RealCountMode) {
    wftest::app();
    tvtest::DataRoot root;
    tvtest::TempDir work;
    tvtest::ScopedEnv log("TARVELO_IMPORT_LOG_FILE", (work / "import.log").string());
    const DialogSource s = cutendtoend::publishGdsSource(tvtest::realTestDataDir() / "gds" / "t11.gds");
    DialogCut cut;
    cut.range = {1, -1, 32799998, 12105828};
    cut.byCount = true;
    cut.subX = 5;
    cut.subY = 3;
    cut.minimumNm = 0.001;
    const std::vector<CutTask> tasks = cutendtoend::dialogCutTasks(s, cut);
    ASSERT_EQ(cutendtoend::runCutTasks(tasks, s.p.entry.Name).toMessage(), "切割完成！可右键切割结果数据库导出 EDB。");
    for (const CutTask& t : tasks) {
        SCOPED_TRACE(t.targetTable);
        EXPECT_EQ(t.parameters.m_iSubFieldCountX, 5);
        EXPECT_EQ(t.parameters.m_iSubFieldCountY, 3);
        const std::string file = cutResultDatabasePath(s.p.entry.Name, t.targetTable);
        tvtest::SqliteTestConnection db(file, SQLITE_OPEN_READONLY);
        EXPECT_EQ(db.text("SELECT numSubX || ' ' || numSubY FROM tv_cut_export_metadata;"), "5 3");
        EXPECT_EQ(db.text("SELECT count(*) FROM \"" + t.targetTable + "\" WHERE xNum NOT BETWEEN 0 AND 4 OR yNum NOT "
                          "BETWEEN 0 AND 2;"),
                  "0");
        const cutendtoend::ExportedGraphics exported = cutendtoend::exportGraphics(file, work / t.targetTable);
        ASSERT_TRUE(exported.ok) << exported.error;
        EXPECT_LE(exported.lastColumn, 4);
        EXPECT_LE(exported.lastRow, 2);
    }
}

TEST(FieldEdgeCut, ARealLayoutByCountHoldsTheCountsAsked) {
    TV_REQUIRE_REAL_TESTDATA();
    tvtest::expectChildPassed(tvtest::runChild("RealCountMode"));
}

// The range's last picometre (see the top of the file). The layout: two
// boxes (0, 0)-(30, 30) and (40, 0)-(60, 30) um, flat, and built of one
// 30 x 10 um box placed by an array turned by 90 degrees and by references
// turned by 270 degrees and mirrored then turned by 90; and a CIF layout
// whose boxes hold the last picometre of a range a generated layout gave.
struct LastPmLayout {
    const char* name;
    DialogSource source;
    std::int64_t maxX, maxY;  // the layout's far corner
};

fs::path writeTwoBoxes(const fs::path& folder, bool hierarchical) {
    tvtest::GdsTestWriter writer("LASTPM", 1e-3, 1e-9);
    if (hierarchical) {
        writer.beginStructure("LEAF").boundary(1, 0, {{0, 0}, {30000, 0}, {30000, 10000}, {0, 10000}}).endStructure();
        writer.beginStructure("TOP");
        writer.aref("LEAF", 3, 1, {10000, 0}, {40000, 0}, {10000, 40000}, tvtest::GdsPlacement{false, 1.0, 90.0});
        writer.sref("LEAF", {40000, 30000}, tvtest::GdsPlacement{false, 1.0, 270.0});
        writer.sref("LEAF", {50000, 0}, tvtest::GdsPlacement{true, 1.0, 90.0});
    } else {
        writer.beginStructure("TOP");
        writer.boundary(1, 0, {{0, 0}, {30000, 0}, {30000, 30000}, {0, 30000}});
        writer.boundary(1, 0, {{40000, 0}, {60000, 0}, {60000, 30000}, {40000, 30000}});
    }
    writer.endStructure();
    const fs::path file = folder / (hierarchical ? "twoboxes_hier.gds" : "twoboxes.gds");
    tvtest::writeGdsFile(file, writer.finish());
    return file;
}

struct LastPmCase {
    std::string name;
    DialogCut cut;
    // Sub fields the task must have along x and y (0: any).
    std::int64_t columns = 0, rows = 0;
};

// Typed ranges of n sub fields + 1 pm (23 um along x, 12 um along y) along
// x, y or both, ending on the boxes' far edges or where no layout is (in the
// gap between them, 8 um above them); the other axis 4 whole sub fields from
// -5 um. No range begins a picometre or a few from a box or a piece of the
// hierarchy, where reverse tone would rightly expose a sliver or a normal
// cut leave one. And the proposed range by sub fields of 20 x 15 um
// (dividing the layout), 25 um (not dividing), 100 um (exceeding it) and by
// count, 2 x 2 main fields of 7 x 7 sub fields.
std::vector<LastPmCase> lastPmCases() {
    std::vector<LastPmCase> cases;
    const std::int64_t w = um(23), h = um(12);
    for (const bool reverse : {false, true}) {
        const std::string tone = reverse ? ", reverse tone" : "";
        for (const int axes : {1, 2, 3}) {
            const bool alongX = (axes & 1) != 0, alongY = (axes & 2) != 0;
            for (const int n : {1, 2, 3}) {
                for (const bool onLayout : {true, false}) {
                    const std::int64_t endX = onLayout ? um(60) : um(35), endY = onLayout ? um(30) : um(38);
                    LastPmCase c;
                    c.name = std::to_string(n) + " sub fields + 1 pm along " +
                             (axes == 1 ? "x" : axes == 2 ? "y" : "x and y") +
                             (onLayout ? ", layout in the last picometre" : ", no layout there") + tone;
                    c.cut.range = {alongX ? endX - (n * w + 1) : -um(5), alongY ? endY - (n * h + 1) : -um(5),
                                   alongX ? n * w + 1 : 4 * w, alongY ? n * h + 1 : 4 * h};
                    c.cut.subX = w;
                    c.cut.subY = h;
                    c.cut.reverse = reverse;
                    c.columns = alongX ? n : 4;
                    c.rows = alongY ? n : 4;
                    cases.push_back(c);
                }
            }
        }
        for (const auto& [sizes, subX, subY] : {std::tuple{"20 x 15 um", um(20), um(15)},
                                                std::tuple{"25 um", um(25), um(25)},
                                                std::tuple{"100 um", um(100), um(100)}}) {
            LastPmCase c;
            c.name = std::string("proposed range, sub fields of ") + sizes + tone;
            c.cut.subX = subX;
            c.cut.subY = subY;
            c.cut.reverse = reverse;
            cases.push_back(c);
        }
        LastPmCase grid;
        grid.name = "proposed range, 2 x 2 main fields of 7 x 7" + tone;
        grid.cut.mainX = grid.cut.mainY = 2;
        grid.cut.byCount = true;
        grid.cut.subX = grid.cut.subY = 7;
        grid.cut.reverse = reverse;
        grid.columns = grid.rows = 7;
        cases.push_back(grid);
    }
    return cases;
}

// Every check of one cut of the range's last picometre (see the top of the
// file); the range of a case without one is the proposed one, the layout's
// box and 1 pm.
void checkLastPmCut(const LastPmLayout& l, const LastPmCase& c, const fs::path& exports) {
    const DialogSource& s = l.source;
    const std::vector<CutTask> tasks = cutendtoend::dialogCutTasks(s, c.cut);
    ASSERT_FALSE(tasks.empty());
    ASSERT_EQ(cutendtoend::runCutTasks(tasks, s.p.entry.Name).toMessage(), "切割完成！可右键切割结果数据库导出 EDB。");
    const CutParameters& whole = tasks.front().parameters;
    const std::int64_t rangeX = c.cut.range ? (*c.cut.range)[0] + (*c.cut.range)[2] : l.maxX + 1;
    const std::int64_t rangeY = c.cut.range ? (*c.cut.range)[1] + (*c.cut.range)[3] : l.maxY + 1;
    EXPECT_EQ(whole.MainFieldStartX + tasks.front().chipSizeX, rangeX);
    EXPECT_EQ(whole.MainFieldStartY + tasks.front().chipSizeY, rangeY);
    // Where the range ends one picometre beyond the layout, nothing reaches
    // past the layout's far edge.
    const bool beyondX = rangeX == l.maxX + 1, beyondY = rangeY == l.maxY + 1;
    const std::string sourceFile = tasks.front().databasePath;
    const Paths64 source = cutendtoend::readPolygons(sourceFile, tasks.front().sourceTable).rings;
    Paths64 united;
    static int serial = 0;
    for (const CutTask& t : tasks) {
        SCOPED_TRACE(t.targetTable);
        const CutParameters& q = t.parameters;
        const std::int64_t x0 = q.MainFieldStartX, y0 = q.MainFieldStartY;
        const std::int64_t x1 = x0 + q.MainFieldWidth, y1 = y0 + q.MainFieldHeight;
        const bool emptyX = beyondX && x1 == rangeX, emptyY = beyondY && y1 == rangeY;
        // The sub fields hold the field, the last of them its last
        // picometre within its own size where that holds layout.
        const auto holds = [](std::int64_t extent, std::int64_t size, std::int64_t count, bool empty) {
            return (count - 1) * size < extent - 1 && extent - (empty ? 1 : 0) <= count * size;
        };
        EXPECT_TRUE(holds(q.MainFieldWidth, q.SubFieldWidth, q.m_iSubFieldCountX, emptyX)) << q.SubFieldWidth;
        EXPECT_TRUE(holds(q.MainFieldHeight, q.SubFieldHeight, q.m_iSubFieldCountY, emptyY)) << q.SubFieldHeight;
        if (c.columns > 0) {
            EXPECT_EQ(q.m_iSubFieldCountX, c.columns);
        }
        if (c.rows > 0) {
            EXPECT_EQ(q.m_iSubFieldCountY, c.rows);
        }

        const std::string file = cutResultDatabasePath(s.p.entry.Name, t.targetTable);
        const std::string table = "\"" + t.targetTable + "\"";
        tvtest::SqliteTestConnection db(file, SQLITE_OPEN_READONLY);
        EXPECT_EQ(db.text("SELECT numSubX || ' ' || numSubY FROM tv_cut_export_metadata;"),
                  std::to_string(q.m_iSubFieldCountX) + " " + std::to_string(q.m_iSubFieldCountY));
        EXPECT_EQ(db.text("SELECT count(*) FROM " + table + " WHERE type <> 'Polygon' OR xNum NOT BETWEEN 0 AND " +
                          std::to_string(q.m_iSubFieldCountX - 1) + " OR yNum NOT BETWEEN 0 AND " +
                          std::to_string(q.m_iSubFieldCountY - 1) + ";"),
                  "0")
            << "a line, a point or a row outside the sub fields";
        EXPECT_EQ(db.text("SELECT count(*) FROM " + table + " WHERE MbrMaxX(geometry) > " +
                          std::to_string(emptyX ? x1 - 1 : x1) + " OR MbrMaxY(geometry) > " +
                          std::to_string(emptyY ? y1 - 1 : y1) + ";"),
                  "0")
            << "a row reaching past the range's end or the layout's far edge";
        const Paths64 fragments = cutendtoend::readPolygons(file, t.targetTable).rings;
        if (c.cut.reverse) {
            const Paths64 cells = pg::reverseToneCells(x0, y0, x1, y1, q.SubFieldWidth, q.SubFieldHeight, source,
                                                       emptyX, emptyY);
            const Paths64 expected = pg::clip(cells, source, ClipType::Difference);
            EXPECT_TRUE(pg::symmetricDifference(fragments, expected).empty()) << "the cells less the layout";
            EXPECT_TRUE(pg::doubledEvenOddArea(fragments) == pg::doubledEvenOddArea(expected));
        } else {
            united.insert(united.end(), fragments.begin(), fragments.end());
        }

        const std::int64_t rows = std::stoll(db.text("SELECT count(*) FROM " + table + ";"));
        if (rows > 0) {
            const cutendtoend::ExportedGraphics exported =
                cutendtoend::exportGraphics(file, exports / ("lastpm" + std::to_string(serial++)));
            ASSERT_TRUE(exported.ok) << exported.error;
            EXPECT_EQ(exported.subSizeX, q.SubFieldWidth);
            EXPECT_EQ(exported.subSizeY, q.SubFieldHeight);
            EXPECT_EQ(exported.graphics, rows);
            EXPECT_LT(exported.lastColumn, q.m_iSubFieldCountX);
            EXPECT_LT(exported.lastRow, q.m_iSubFieldCountY);
        }
        const CutComparisonResult compared = compareCutResult(sourceFile, t.sourceTable, file, t.targetTable,
                                                              loadCutComparisonContext(file, t.targetTable), nullptr);
        ASSERT_TRUE(compared.ok) << compared.message;
        for (const CutComparisonDoseRow& row : compared.rows) {
            EXPECT_EQ(row.addedLength, 0.0) << "dose " << row.dose;
            EXPECT_EQ(row.addedPoints, 0) << "dose " << row.dose;
            if (!c.cut.reverse) {
                EXPECT_EQ(row.missingArea + row.addedArea, 0.0) << "dose " << row.dose;
            }
        }
    }
    if (!c.cut.reverse) {
        const Path64 range = pg::box(whole.MainFieldStartX, whole.MainFieldStartY, rangeX, rangeY);
        const Paths64 expected = pg::clip(source, {range}, ClipType::Intersection);
        EXPECT_TRUE(pg::symmetricDifference(united, expected).empty()) << "the layout in the range";
        EXPECT_TRUE(pg::doubledEvenOddArea(united) == pg::doubledEvenOddArea(expected));
    }
}

// Every case on the two boxes, flat or as the hierarchy; with the flat ones
// also the generated layout's range.
void cutLastPmCases(bool hierarchical) {
    wftest::app();
    tvtest::DataRoot root;
    tvtest::TempDir work;
    tvtest::ScopedEnv log("TARVELO_IMPORT_LOG_FILE", (work / "import.log").string());
    const LastPmLayout boxes{hierarchical ? "hierarchical" : "flat",
                             cutendtoend::publishGdsSource(writeTwoBoxes(work.path(), hierarchical)), um(60), um(30)};
    for (const LastPmCase& c : lastPmCases()) {
        SCOPED_TRACE(std::string(boxes.name) + ", " + c.name);
        checkLastPmCut(boxes, c, work.path());
    }
    if (hierarchical) return;
    // A range a generated layout was cut by: one sub field + 1 pm along y,
    // five sub fields a few nm wider than typed along x, both last
    // picometres on layout.
    const LastPmLayout generated{
        "generated",
        cutendtoend::publishCif("B 40000000 45000000 30000000 17500000;\nB 35000000 25000000 77500000 22500000;\n",
                                work / "generated.cif", "generated"),
        um(95), um(40)};
    for (const bool reverse : {false, true}) {
        LastPmCase c{reverse ? "generated range, reverse tone" : "generated range", {}, 5, 1};
        c.cut.range = {16604469, -9396375, 73395530, 49396375};
        c.cut.subX = 14678485;
        c.cut.subY = 49396374;
        c.cut.reverse = reverse;
        SCOPED_TRACE(c.name);
        checkLastPmCut(generated, c, work.path());
    }
}

TV_CHILD_TEST(LastPicometreFlat) { cutLastPmCases(false); }
TV_CHILD_TEST(LastPicometreHierarchical) { cutLastPmCases(true); }

TEST(FieldEdgeCut, TheRangesLastPicometreIsHeldByItsLastSubFieldOrWrittenByNobody) {
    tvtest::expectChildPassed(tvtest::runChild("LastPicometreFlat"));
}

TEST(FieldEdgeCut, TheRangesLastPicometreInAHierarchyIsHeldByItsLastSubFieldOrWrittenByNobody) {
    tvtest::expectChildPassed(tvtest::runChild("LastPicometreHierarchical"));
}

// Real layouts in reverse tone on the proposed range with the dialog's first
// sub-field size: nothing exposed on or beyond the layout's far edges, where
// the range has its last picometre. t166_au (70,000 overlapping polygons)
// also on the proposed range's last 5 um along x and along y, typed, which
// the dialog takes for the proposed range's far end (its last picometre one
// beyond the layout).
TV_CHILD_TEST(RealLastPicometre) {
    wftest::app();
    tvtest::DataRoot root;
    tvtest::TempDir work;
    tvtest::ScopedEnv log("TARVELO_IMPORT_LOG_FILE", (work / "import.log").string());
    for (const auto& [file, strips] : {std::pair{"t11.gds", false}, std::pair{"t166_au.gds", true}}) {
        const DialogSource s = cutendtoend::publishGdsSource(tvtest::realTestDataDir() / "gds" / file);
        const std::int64_t w = s.p.maxX + 1 - s.p.minX, h = s.p.maxY + 1 - s.p.minY;
        std::vector<std::optional<std::array<std::int64_t, 4>>> ranges = {std::nullopt};
        if (strips) {
            ranges.push_back(std::array{s.p.maxX - um(5), s.p.minY, um(5) + 1, h});
            ranges.push_back(std::array{s.p.minX, s.p.maxY - um(5), w, um(5) + 1});
        }
        for (std::size_t k = 0; k < ranges.size(); ++k) {
            SCOPED_TRACE(std::string(file) + (ranges[k] ? (k == 1 ? ", its last 5 um along x" : ", along y") : ""));
            DialogCut cut;
            cut.range = ranges[k];
            cut.subX = cut.subY = um(100);
            cut.reverse = true;
            const std::vector<CutTask> tasks = cutendtoend::dialogCutTasks(s, cut);
            ASSERT_EQ(cutendtoend::runCutTasks(tasks, s.p.entry.Name).toMessage(),
                      "切割完成！可右键切割结果数据库导出 EDB。");
            for (const CutTask& t : tasks) {
                SCOPED_TRACE(t.targetTable);
                EXPECT_EQ(t.parameters.MainFieldStartX + t.parameters.MainFieldWidth, s.p.maxX + 1);
                EXPECT_EQ(t.parameters.MainFieldStartY + t.parameters.MainFieldHeight, s.p.maxY + 1);
                tvtest::SqliteTestConnection db(cutResultDatabasePath(s.p.entry.Name, t.targetTable),
                                                SQLITE_OPEN_READONLY);
                const std::string table = "\"" + t.targetTable + "\"";
                const std::string x = std::to_string(s.p.maxX), y = std::to_string(s.p.maxY);
                EXPECT_NE(db.text("SELECT count(*) FROM " + table + ";"), "0");
                EXPECT_EQ(db.text("SELECT count(*) FROM " + table + " WHERE MbrMaxX(geometry) > " + x +
                                  " OR MbrMaxY(geometry) > " + y + " OR MbrMinX(geometry) >= " + x +
                                  " OR MbrMinY(geometry) >= " + y + ";"),
                          "0")
                    << "rows on or beyond the layout's far edges";
            }
        }
    }
}

TEST(FieldEdgeCut, ARealLayoutInReverseToneExposesNothingBeyondItsFarEdges) {
    TV_REQUIRE_REAL_TESTDATA();
    tvtest::expectChildPassed(tvtest::runChild("RealLastPicometre"));
}

// A fragment whose centre line rounds to nothing under the small-shape rule
// fails its task, as the rule's failure always did; the text the panel shows
// names the fragment, where it lies and the rule, not only the code. Normal
// tone: a triangle whose lower vertex lies 1 pm below a sub-field edge
// leaves a speck 2 x 1 pm in the sub field below. Reverse tone: a notch 1 pm
// deep in a rectangle's top side leaves the same speck uncovered.
TV_CHILD_TEST(SpeckCause) {
    wftest::app();
    tvtest::DataRoot root;
    tvtest::TempDir work;
    tvtest::ScopedEnv log("TARVELO_IMPORT_LOG_FILE", (work / "import.log").string());
    struct Case {
        const char* name;
        std::string shapes;
        bool reverse;
        std::string where;
    };
    const Case cases[] = {
        {"triangle", "P 3 5000000 9999999 9000000 13999999 1000000 13999999;\n", false,
         "X 4.999999–5.000001 µm，Y 9.999999–10.000000 µm，2 × 1 pm"},
        {"notch", "P 7 1000000 1000000 9000000 1000000 9000000 8000000 5000001 8000000 5000000 7999999 4999999 8000000 "
                  "1000000 8000000;\n",
         true, "X 4.999999–5.000001 µm，Y 7.999999–8.000000 µm，2 × 1 pm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DialogSource s = cutendtoend::publishCif(c.shapes, work / (std::string(c.name) + ".cif"), c.name);
        DialogCut cut;
        cut.range = {0, 0, um(20), um(20)};
        cut.subX = cut.subY = um(10);
        cut.reverse = c.reverse;
        const std::vector<CutTask> tasks = cutendtoend::dialogCutTasks(s, cut);
        const std::string text = cutendtoend::runCutTasks(tasks, s.p.entry.Name).toMessage();
        tvtest::SqliteTestConnection db(tasks.front().databasePath, SQLITE_OPEN_READONLY);
        const std::string shape = c.reverse ? "黑白翻转后子场（列 0，行 0）的曝光区域中有一碎片"
                                            : "源图形 ID " + db.text("SELECT id FROM \"" + tasks.front().sourceTable +
                                                                   "\";") +
                                                  " 在子场（列 0，行 0）内切出的碎片";
        EXPECT_EQ(text, "转换失败：失败环节=核心切割；图层 1；目标表 " + tasks.front().targetTable +
                            "；错误码 15。\n" + shape + "（" + c.where +
                            "）细于曝光最小尺寸 10.000 nm，按细小图形规则应转为中心线，但无法转换：中心截线取整后长"
                            "度为零，请调整参数或检查该片段。可调小曝光最小尺寸，或移动切割范围、改变子场尺寸使其不切出"
                            "此碎片，再重新切割。");
    }
}

TEST(FieldEdgeCut, ASpeckTheSmallShapeRuleCannotWriteIsNamedWithItsCause) {
    tvtest::expectChildPassed(tvtest::runChild("SpeckCause"));
}

}  // namespace
