// Ranges an engineer types into the cutting dialog rather than the one it
// proposes: edges across shapes and touching them from outside, starts at
// negative coordinates, ends on the layout's edge or beyond it, ranges past
// +-2^31 pm, main- and sub-field counts that divide the range and that do
// not, both tones, the default 10 nm exposure minimum and 1 pm. A flat and a
// hierarchical GDS layout, a CIF layout and an EBW layout with circles go
// through the dialog's task building and the runner; then per case:
//  - every main field holds the sub fields asked for, and every fragment
//    lies in the sub field its numbers name;
//  - no fragment is a point or a line without width, in the cut result or
//    in its EDB export;
//  - normal tone: the fragments united give back the source inside the
//    range (empty XOR, equal doubled area); reverse tone: the visited sub
//    fields less the source; curves are held by the comparison alone;
//  - the project's comparison of each cut reports what the geometry says.
// Sub fields of 1 and 2 pm, on ranges of a few picometres across shapes whose
// edges lie between the rows (pm layouts, trapezoids, small circles, far and
// negative coordinates), are held to the same checks, and more: every field's
// sub fields hold it with the last one within its own size, and the export
// read back gives the cut's rows vertex for vertex, each in its sub field.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../db/CutFragmentGeometry.h"
#include "CutJobEndToEndSupport.h"
#include "EbwTestWriter.h"
#include "GdsTestWriter.h"
#include "TestSupport.h"
#include "WorkflowFixture.h"
#include "cutting/CutComparison.h"
#include "cutting/CutComparisonContext.h"
#include "db/TvDBUtils.h"
#include "exposure/EdbViewerDocument.h"
#include "exposure/ExposureDatabaseFormat.h"
#include "exposure/ExposureDatabaseWriter.h"
#include "geoformat/GeometryText.h"
#include "platform/clipper/Clipper64.h"
#include "spatialite/SpatialiteFixture.h"
#include "utils/DataPaths.h"
#include "utils/PolygonPaths.h"

namespace {

namespace fs = std::filesystem;
namespace pg = piecegeometry;
using cutendtoend::Published;

constexpr std::int64_t kUm = 1000000;  // pm

// Rectangles and a 45-degree triangle, one of them left of and below the
// origin, one reaching past 100 um (database unit 1 nm).
fs::path writeFlatGds(const fs::path& folder) {
    tvtest::GdsTestWriter writer("FLAT", 1e-3, 1e-9);
    writer.beginStructure("TOP");
    writer.boundary(1, 0, {{10000, 10000}, {40000, 10000}, {40000, 40000}, {10000, 40000}});
    writer.boundary(1, 0, {{50000, 10000}, {90000, 10000}, {90000, 40000}, {50000, 40000}});
    writer.boundary(1, 0, {{-30000, -20000}, {-5000, -20000}, {-5000, 5000}, {-30000, 5000}});
    writer.boundary(1, 0, {{0, 50000}, {120000, 50000}, {120000, 80000}, {0, 80000}});
    writer.boundary(1, 0, {{60000, 41000}, {68000, 41000}, {60000, 49000}});
    writer.endStructure();
    const fs::path file = folder / "flat.gds";
    tvtest::writeGdsFile(file, writer.finish());
    return file;
}

// LEAF (an L shape and a 45-degree triangle) on a 3 x 2 array, turned by 90
// degrees, mirrored and magnified by 2 near the origin, none overlapping,
// and once more past 2^31 pm in x and below -2^31 pm in y.
fs::path writeHierarchicalGds(const fs::path& folder) {
    tvtest::GdsTestWriter writer("HIER", 1e-3, 1e-9);
    writer.beginStructure("LEAF")
        .boundary(1, 0, {{0, 0}, {7000, 0}, {7000, 2000}, {2000, 2000}, {2000, 9000}, {0, 9000}})
        .boundary(1, 0, {{1000, 11000}, {9000, 11000}, {1000, 19000}})
        .endStructure();
    writer.beginStructure("TOP");
    writer.aref("LEAF", 3, 2, {1300, 700}, {34300, 700}, {1300, 44700});
    writer.sref("LEAF", {69000, 22000}, tvtest::GdsPlacement{false, 1.0, 90.0});
    writer.sref("LEAF", {53300, 53700}, tvtest::GdsPlacement{true, 1.0, 0.0});
    writer.sref("LEAF", {80300, 66000}, tvtest::GdsPlacement{false, 2.0, 0.0});
    writer.sref("LEAF", {2150000, -2170000}, tvtest::GdsPlacement{false, 1.0, 270.0});
    writer.endStructure();
    const fs::path file = folder / "hier.gds";
    tvtest::writeGdsFile(file, writer.finish());
    return file;
}

using Source = cutendtoend::DialogSource;

// Circles across 100 um and across field edges of a 3 x 3 grid, and a
// rectangle, imported from EBW.
Source publishEbw(const fs::path& folder) {
    tvtest::EbwTestModel model;
    model.layer(1);
    tvtest::EbwTestCell& top = model.cell(1, "TOP");
    std::uint64_t handle = 10;
    const std::vector<tvtest::EbwTestPoint> centres = {{10000, 10000}, {33333, 50000}, {66666, 66666},
                                                       {98000, 30000}, {50000, 99000}, {99500, 99500}};
    for (const tvtest::EbwTestPoint& c : centres) top.entities.push_back(tvtest::ebwCircle(handle++, 1, c, 6000));
    top.entities.push_back(tvtest::ebwRectangle(handle++, 1, {50000, 20000}, 20000, 10000));
    return cutendtoend::publishEbw(model, folder / "circles.ebw", "circles", true);
}

// The flat layout's rectangles and triangle as CIF boxes and a polygon, one
// unit a picometre.
Source publishCif(const fs::path& folder) {
    return cutendtoend::publishCif("B 30000000 30000000 25000000 25000000;\n"
                                   "B 40000000 30000000 70000000 25000000;\n"
                                   "B 120000000 30000000 60000000 65000000;\n"
                                   "P 3 60000000 41000000 68000000 41000000 60000000 49000000;\n",
                                   folder / "flat.cif", "flatcif");
}

struct Case {
    const char* name;
    int source;  // 0 flat GDS, 1 hierarchical GDS, 2 EBW circles, 3 CIF
    std::int64_t x0, y0, width, height;  // the typed range, pm
    int mainX, mainY;                    // 1 x 1: a single field of the typed sub-field size
    std::int64_t subX, subY;             // sub-field counts, or the single field's sub-field size in pm
    bool reverse;
    double minimumNm;  // the exposure minimum
    double precisionNm = 10;  // the curve precision, 10 nm as the first dialog shows it
};

const Case kCases[] = {
    {"100 x 80 um from the origin in 3 x 2 fields of 3 x 3", 0, 0, 0, 100 * kUm, 80 * kUm, 3, 2, 3, 3, false, 10},
    {"the same in reverse tone", 0, 0, 0, 100 * kUm, 80 * kUm, 3, 2, 3, 3, true, 10},
    {"50 um touching shapes from outside, narrow last sub field", 0, 0, 0, 50 * kUm, 50 * kUm, 1, 1, 16666666,
     25000000, false, 0.001},
    {"the same with the default minimum", 0, 0, 0, 50 * kUm, 50 * kUm, 1, 1, 16666666, 25000000, false, 10},
    {"from negative coordinates, counts dividing", 0, -40 * kUm, -30 * kUm, 72 * kUm, 60 * kUm, 2, 2, 3, 3, true, 10},
    {"ending on the layout's edge", 0, -30 * kUm, -20 * kUm, 150 * kUm, 100 * kUm, 3, 3, 4, 4, false, 10},
    {"reaching beyond the layout", 0, -50 * kUm, -50 * kUm, 200 * kUm, 200 * kUm, 2, 3, 3, 3, false, 0.001},
    {"hierarchical, edges across the arrays", 1, 5 * kUm, 3 * kUm, 90 * kUm, 100 * kUm, 3, 3, 3, 3, false, 10},
    {"hierarchical in reverse tone", 1, 5 * kUm, 3 * kUm, 90 * kUm, 100 * kUm, 2, 3, 3, 3, true, 10},
    {"hierarchical past +-2^31 pm", 1, 2130 * kUm, -2175 * kUm, 30 * kUm, 20 * kUm, 2, 2, 3, 3, false, 10},
    {"CIF, a narrow last sub field touching a box from outside", 3, 0, 0, 50 * kUm, 50 * kUm, 1, 1, 16666666,
     25000000, false, 0.001},
    {"CIF from negative coordinates past the layout, 2 x 3 of 3 x 3", 3, -10 * kUm, -5 * kUm, 140 * kUm, 100 * kUm,
     2, 3, 3, 3, false, 10},
    {"CIF in reverse tone", 3, 0, 0, 100 * kUm, 80 * kUm, 3, 2, 3, 3, true, 10},
    {"EBW circles, 100 um in 3 x 3 fields of 3 x 3", 2, 0, 0, 100 * kUm, 100 * kUm, 3, 3, 3, 3, false, 10},
    {"EBW circles, one field of 11111111 pm sub fields", 2, 0, 0, 100 * kUm, 100 * kUm, 1, 1, 11111111, 11111111,
     false, 10},
    {"EBW circles as fine as stored, 3 x 3 fields of 3 x 3", 2, 0, 0, 100 * kUm, 100 * kUm, 3, 3, 3, 3, false, 10,
     0.001},
    {"EBW circles in reverse tone", 2, 0, 0, 100 * kUm, 100 * kUm, 2, 2, 3, 3, true, 0.001, 0.001},
};

std::vector<CutTask> typedTasks(const Source& s, const Case& c) {
    cutendtoend::DialogCut cut;
    cut.range = {c.x0, c.y0, c.width, c.height};
    cut.mainX = c.mainX;
    cut.mainY = c.mainY;
    cut.byCount = c.mainX * c.mainY > 1;
    cut.subX = c.subX;
    cut.subY = c.subY;
    cut.reverse = c.reverse;
    cut.minimumNm = c.minimumNm;
    cut.precisionNm = c.precisionNm;
    return cutendtoend::dialogCutTasks(s, cut);
}

using pg::box;
using pg::clip;

// The sub fields the reverse-tone pass visits in the field the task cuts,
// ending at the layout's far edge where the range ends one picometre beyond.
Paths64 visitedCells(const CutParameters& q, const Paths64& source) {
    return pg::reverseToneCells(q.MainFieldStartX, q.MainFieldStartY, q.MainFieldStartX + q.MainFieldWidth,
                                q.MainFieldStartY + q.MainFieldHeight, q.SubFieldWidth, q.SubFieldHeight, source,
                                q.emptyLastPmX, q.emptyLastPmY);
}

// Empty XOR and equal doubled area, in 128-bit integers.
void expectSame(const Paths64& got, const Paths64& expected, const std::string& what) {
    const Paths64 difference = pg::symmetricDifference(got, expected);
    EXPECT_TRUE(difference.empty()) << what << ": " << difference.size() << " pieces of difference";
    EXPECT_TRUE(pg::doubledEvenOddArea(got) == pg::doubledEvenOddArea(expected)) << what;
}

struct Fragments {
    Paths64 areas;
    int rows = 0;
    int lines = 0;  // pieces thinner than the exposure minimum, published as lines of their width
};

// The polygon fragments of one cut result, each checked to lie in the sub
// field its numbers name, and nothing without width among its rows.
Fragments checkedFragments(const std::string& file, const CutTask& t) {
    const CutParameters& q = t.parameters;
    tvtest::SqliteTestConnection db(file, SQLITE_OPEN_READONLY);
    const std::string table = "\"" + t.targetTable + "\"";
    EXPECT_EQ(db.text("SELECT count(*) FROM " + table + " WHERE type = 'Point' OR geometry IS NULL OR (type = "
                      "'PolygonLine' AND id NOT IN (SELECT shapeId FROM tv_line_widths WHERE tableName = '" +
                      t.targetTable + "'));"),
              "0")
        << "points or lines without width";
    std::vector<std::vector<std::string>> rows;
    EXPECT_EQ(queryRows(db.get(), "SELECT type, xNum, yNum, ST_AsText(geometry) FROM " + table + " ORDER BY id;", 4,
                        rows),
              0);
    Fragments fragments;
    fragments.rows = static_cast<int>(rows.size());
    for (const auto& r : rows) {
        const std::int64_t xNum = std::stoll(r[1]), yNum = std::stoll(r[2]);
        const std::int64_t cx0 = q.MainFieldStartX + xNum * q.SubFieldWidth;
        const std::int64_t cy0 = q.MainFieldStartY + yNum * q.SubFieldHeight;
        const std::int64_t cx1 = std::min(cx0 + q.SubFieldWidth, q.MainFieldStartX + q.MainFieldWidth);
        const std::int64_t cy1 = std::min(cy0 + q.SubFieldHeight, q.MainFieldStartY + q.MainFieldHeight);
        const Paths64 rings = r[0] == "PolygonLine" ? Paths64{toPath64(parseWktCoordinates(r[3]))}
                                                    : polygonPathsFromWkt(r[3]);
        bool inside = !rings.empty();
        for (const Path64& ring : rings) {
            for (const Point64& p : ring) inside = inside && p.x >= cx0 && p.x <= cx1 && p.y >= cy0 && p.y <= cy1;
        }
        EXPECT_TRUE(inside) << r[0] << " " << r[3] << " outside sub field " << xNum << "," << yNum;
        if (r[0] == "PolygonLine") {
            ++fragments.lines;
        } else {
            // Each fragment's area in the clipper's orientation, so that
            // fragments of overlapping sources add up when united.
            const Paths64 area = pg::evenOddArea(rings);
            fragments.areas.insert(fragments.areas.end(), area.begin(), area.end());
        }
    }
    return fragments;
}

// The EDB export of one cut result holds no line of width 0 and no point.
void expectExportWithWidth(const std::string& file, const fs::path& folder) {
    const cutendtoend::ExportedGraphics exported = cutendtoend::exportGraphics(file, folder);
    ASSERT_TRUE(exported.ok) << exported.error;
    EXPECT_EQ(exported.points + exported.zeroWidthLines, 0);
}

// The sub fields of a field hold it: the last of them reaches its far edge
// within its own size, but for a last picometre beyond the layout, and none
// lies wholly past it; the counts the export states are the task's.
void expectSubFieldsHoldTheField(const std::string& file, const CutParameters& q) {
    const auto holds = [](std::int64_t extent, std::int64_t size, std::int64_t count, bool emptyLastPm) {
        const std::int64_t held = extent - (emptyLastPm ? 1 : 0);
        return size >= 1 && count >= 1 && (count - 1) * size < held && held <= count * size;
    };
    EXPECT_TRUE(holds(q.MainFieldWidth, q.SubFieldWidth, q.m_iSubFieldCountX, q.emptyLastPmX))
        << q.MainFieldWidth << " pm in " << q.m_iSubFieldCountX << " of " << q.SubFieldWidth;
    EXPECT_TRUE(holds(q.MainFieldHeight, q.SubFieldHeight, q.m_iSubFieldCountY, q.emptyLastPmY))
        << q.MainFieldHeight << " pm in " << q.m_iSubFieldCountY << " of " << q.SubFieldHeight;
    tvtest::SqliteTestConnection db(file, SQLITE_OPEN_READONLY);
    EXPECT_EQ(db.text("SELECT numSubX || ' ' || numSubY FROM tv_cut_export_metadata;"),
              std::to_string(q.m_iSubFieldCountX) + " " + std::to_string(q.m_iSubFieldCountY));
}

using VertexSet = std::set<std::pair<std::int64_t, std::int64_t>>;
using GraphicsBySubField = std::map<std::pair<std::int64_t, std::int64_t>, std::multiset<VertexSet>>;

// The EDB export of one cut result read back as the viewer reads it (which
// refuses a graphic outside its sub field or a sub field not on the grid):
// its graphics are the cut's rows, vertex for vertex, each filed under the
// sub field its row names, and none is a point or a line without width.
void expectExportRoundTrips(const std::string& file, const CutTask& t, const fs::path& folder) {
    ExposureExportRequest request;
    request.cutResultPath = file;
    request.exportFolder = folder.string();
    request.previewEdge = 64;
    const ExposureExportResult exported = runExposureExport(request);
    ASSERT_TRUE(exported.success) << exported.error;
    EdbViewerLoadState state;
    try {
        readEdbViewerFile(QString::fromStdString(exported.edbPath), state, nullptr);
    } catch (const std::exception& error) {
        FAIL() << "the export does not read back: " << error.what();
    }
    GraphicsBySubField read;
    int widthless = 0;
    for (const auto& [id, primitive] : state.document->primitives) {
        VertexSet vertices;
        for (const ShapePoint& p : primitive.localPoints) {
            vertices.insert({primitive.originX + p.x, primitive.originY + p.y});
        }
        read[{primitive.subRow, primitive.subCol}].insert(vertices);
        const auto type = static_cast<ExposurePrimitiveType>(primitive.type);
        if (type == ExposurePrimitiveType::Point || (type == ExposurePrimitiveType::Line && primitive.lineWidth <= 0)) {
            ++widthless;
        }
    }
    EXPECT_EQ(widthless, 0) << "points or lines without width";
    tvtest::SqliteTestConnection db(file, SQLITE_OPEN_READONLY);
    std::vector<std::vector<std::string>> rows;
    ASSERT_EQ(queryRows(db.get(), "SELECT type, yNum, xNum, ST_AsText(geometry) FROM \"" + t.targetTable + "\";", 4,
                        rows),
              0);
    GraphicsBySubField cut;
    for (const auto& r : rows) {
        VertexSet vertices;
        const Paths64 rings = r[0] == "PolygonLine" ? Paths64{toPath64(parseWktCoordinates(r[3]))}
                                                    : polygonPathsFromWkt(r[3]);
        for (const Path64& ring : rings) {
            for (const Point64& p : ring) vertices.insert({p.x, p.y});
        }
        cut[{std::stoll(r[1]), std::stoll(r[2])}].insert(vertices);
    }
    EXPECT_TRUE(read == cut) << "the export read back is not the cut (" << state.document->primitives.size()
                             << " graphics, " << rows.size() << " rows)";
}

// picometre: the checks of the cuts of sub fields a few picometres across
// (see the top of the file) besides the ones every cut has. Their pieces
// thinner than the exposure minimum are lines, which stand for areas only by
// their width: the areas are compared where there are none.
void cutAndCheck(const Source& s, const Case& c, const fs::path& exports, bool picometre = false) {
    const std::vector<CutTask> tasks = typedTasks(s, c);
    ASSERT_FALSE(tasks.empty());
    ASSERT_EQ(cutendtoend::runCutTasks(tasks, s.p.entry.Name).toMessage(), "切割完成！可右键切割结果数据库导出 EDB。");

    const std::string sourceFile = tasks.front().databasePath.empty() ? dataFilePath("db", s.p.entry.Name + ".db")
                                                                     : tasks.front().databasePath;
    // Per layer: its source, the length of its outlines, and its fragments
    // united.
    struct Layer {
        Paths64 source;
        double outlineLength = 0.0;
        Paths64 united;
        int lines = 0;
    };
    std::map<std::string, Layer> layers;
    for (const CutTask& t : tasks) {
        if (layers.count(t.sourceTable) > 0) continue;
        Layer& l = layers[t.sourceTable];
        l.source = cutendtoend::readPolygons(sourceFile, t.sourceTable).rings;
        if (!s.curved) continue;
        for (Path64 ring : l.source) {
            ring.push_back(ring.front());
            for (std::size_t k = 1; k < ring.size(); ++k) {
                l.outlineLength += std::hypot(static_cast<double>(ring[k].x - ring[k - 1].x),
                                              static_cast<double>(ring[k].y - ring[k - 1].y));
            }
        }
    }
    static int serial = 0;
    for (const CutTask& t : tasks) {
        SCOPED_TRACE(t.targetTable);
        Layer& layer = layers[t.sourceTable];
        const Paths64& source = layer.source;
        const CutParameters& q = t.parameters;
        if (c.mainX * c.mainY > 1) {
            // The sub fields asked for reach the field's far edge, no more.
            EXPECT_EQ((q.MainFieldWidth + q.SubFieldWidth - 1) / q.SubFieldWidth, c.subX);
            EXPECT_EQ((q.MainFieldHeight + q.SubFieldHeight - 1) / q.SubFieldHeight, c.subY);
        }
        const std::string file = cutResultDatabasePath(s.p.entry.Name, t.targetTable);
        if (picometre) expectSubFieldsHoldTheField(file, q);
        const Fragments pieces = checkedFragments(file, t);
        const Paths64& fragments = pieces.areas;
        layer.lines += pieces.lines;
        if (pieces.rows > 0) {
            const fs::path folder = exports / ("edb" + std::to_string(serial++));
            if (picometre) {
                expectExportRoundTrips(file, t, folder);
            } else {
                expectExportWithWidth(file, folder);
            }
        }
        if (c.reverse && !s.curved && (!picometre || pieces.lines == 0)) {
            expectSame(fragments, clip(visitedCells(q, source), source, ClipType::Difference), "reverse tone");
        } else if (!c.reverse) {
            layer.united.insert(layer.united.end(), fragments.begin(), fragments.end());
        }
        const CutComparisonContext context = loadCutComparisonContext(file, t.targetTable);
        const CutComparisonResult compared =
            compareCutResult(sourceFile, t.sourceTable, file, t.targetTable, context, nullptr);
        ASSERT_TRUE(compared.ok) << compared.message;
        // What the geometry says: nothing missing or added, within the
        // rounding of curves.
        const double tolerance = 2.0 * layer.outlineLength;
        for (const CutComparisonDoseRow& row : compared.rows) {
            // Lines stand for areas only by their width; curves cut coarser
            // than stored differ from them by up to the precision.
            if (c.reverse || pieces.lines > 0 || (s.curved && c.precisionNm > 0.001)) continue;
            EXPECT_LE(row.missingArea, tolerance) << "dose " << row.dose;
            EXPECT_LE(row.addedArea, tolerance) << "dose " << row.dose;
            EXPECT_EQ(row.missingLength + row.addedLength, 0.0) << "dose " << row.dose;
            EXPECT_EQ(row.missingPoints + row.addedPoints, 0) << "dose " << row.dose;
        }
    }
    // Curves are cut along outlines of the cut's own precision, which the
    // comparison above holds against their stored ones.
    if (!c.reverse && !s.curved) {
        const Path64 range = box(c.x0, c.y0, c.x0 + c.width, c.y0 + c.height);
        for (const auto& [table, layer] : layers) {
            SCOPED_TRACE(table);
            if (picometre && layer.lines > 0) continue;
            // Real layouts hold overlapping shapes, whose fragments overlap.
            expectSame(picometre ? clip(layer.united, {}, ClipType::Union) : layer.united,
                       clip(layer.source, {range}, ClipType::Intersection), "normal tone");
        }
    }
}

TV_CHILD_TEST(TypedRanges) {
    wftest::app();
    tvtest::DataRoot root;
    tvtest::TempDir work;
    tvtest::ScopedEnv log("TARVELO_IMPORT_LOG_FILE", (work / "import.log").string());
    std::vector<Source> sources(4);
    for (int k = 0; k < 2; ++k) {
        sources[k] =
            cutendtoend::publishGdsSource(k == 0 ? writeFlatGds(work.path()) : writeHierarchicalGds(work.path()));
        ASSERT_TRUE(sources[k].projection->ok);
    }
    sources[2] = publishEbw(work.path());
    sources[3] = publishCif(work.path());
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        cutAndCheck(sources[static_cast<std::size_t>(c.source)], c, work.path());
    }
}

TEST(TypedRangeCut, EveryRangeIsCutExactlyIntoTheSubFieldsAskedFor) {
    tvtest::expectChildPassed(tvtest::runChild("TypedRanges"));
}

// Shapes a few picometres across, one unit a picometre, every slanted side at
// 45 degrees so that rows and columns of whole picometres cut it on whole
// picometres: a box, a trapezoid and a triangle from the origin, and a box
// left of and below it.
Source publishPicometreCif(const fs::path& folder) {
    return cutendtoend::publishCif("B 40 20 20 10;\n"
                                   "P 4 50 0 90 0 80 10 60 10;\n"
                                   "P 3 100 0 120 0 100 20;\n"
                                   "B 30 30 -25 -15;\n",
                                   folder / "pm.cif", "pmcif");
}

// Circles of 4 nm and of 6 pm radius at (20, 20) and (30, 20) nm, imported
// from EBW.
Source publishSmallCircles(const fs::path& folder) {
    tvtest::EbwTestModel model;
    model.layer(1);
    tvtest::EbwTestCell& top = model.cell(1, "TOP");
    top.entities.push_back(tvtest::ebwCircle(10, 1, {20, 20}, 4));
    top.entities.push_back(tvtest::ebwCircle(11, 1, {30, 20}, 0.006));
    return cutendtoend::publishEbw(model, folder / "small.ebw", "smallcircles", true);
}

constexpr std::int64_t kWide = 48907952;  // a sub-field size across the rows, dividing no range here
constexpr double kPm = 0.001;             // a picometre, as the dialog's nm boxes take it

// Sources as TypedRanges numbers them, but 2: the small circles, 3: the
// picometre CIF layout. Single fields unless counted.
const Case kPicometreCases[] = {
    // Rows of 1 pm on the picometre layout, its last row on layout.
    {"pm layout, 6 rows of 1 pm", 3, -50, 7, 200, 6, 1, 1, 1000, 1, false, kPm},
    {"pm layout, 6 rows of 1 pm, reverse", 3, -50, 7, 200, 6, 1, 1, 1000, 1, true, kPm},
    {"pm layout, 3 rows of 1 pm, sub fields of 33 pm along x", 3, -50, 7, 200, 3, 1, 1, 33, 1, false, kPm},
    {"pm layout, 3 rows of 1 pm, reverse", 3, -50, 7, 200, 3, 1, 1, 33, 1, true, kPm},
    {"pm layout, 2 rows of 1 pm", 3, -50, 7, 200, 2, 1, 1, 1000, 1, false, kPm},
    {"pm layout, 2 rows of 1 pm, reverse", 3, -50, 7, 200, 2, 1, 1, 1000, 1, true, kPm},
    {"pm layout, 1 row of 1 pm", 3, -50, 7, 200, 1, 1, 1, 1000, 1, false, kPm},
    {"pm layout, 1 row of 1 pm, reverse", 3, -50, 7, 200, 1, 1, 1, 1000, 1, true, kPm},
    {"pm layout, 6 rows of 1 pm, the default minimum", 3, -50, 7, 200, 6, 1, 1, 1000, 1, false, 10},
    {"pm layout, 6 rows of 1 pm, reverse, the default minimum", 3, -50, 7, 200, 6, 1, 1, 1000, 1, true, 10},
    {"pm layout, 6 rows of 1 pm ending on the top of the box", 3, -50, 14, 200, 6, 1, 1, 1000, 1, false, kPm},
    {"pm layout, rows of 1 pm below the origin", 3, -60, -3, 70, 6, 1, 1, 1000, 1, true, kPm},
    // Columns of 1 pm across the trapezoid's slanted side.
    {"pm layout, 6 columns of 1 pm", 3, 53, -5, 6, 30, 1, 1, 1, 1000, false, kPm},
    {"pm layout, 6 columns of 1 pm, reverse", 3, 53, -5, 6, 30, 1, 1, 1, 1000, true, kPm},
    {"pm layout, 3 columns of 1 pm, sub fields of 7 pm along y", 3, 53, -5, 3, 30, 1, 1, 1, 7, false, kPm},
    // Both: 1 x 1 pm sub fields across slanted sides.
    {"pm layout, 6 x 6 sub fields of 1 pm across the trapezoid", 3, 53, 0, 6, 6, 1, 1, 1, 1, false, kPm},
    {"pm layout, 6 x 6 sub fields of 1 pm, reverse", 3, 53, 0, 6, 6, 1, 1, 1, 1, true, kPm},
    {"pm layout, 3 x 3 sub fields of 1 pm across the triangle", 3, 105, 12, 3, 3, 1, 1, 1, 1, false, kPm},
    {"pm layout, 2 x 2 sub fields of 1 pm, reverse", 3, 106, 12, 2, 2, 1, 1, 1, 1, true, kPm},
    {"pm layout, 6 pm in 2 x 2 fields of 3 x 3 sub fields by count", 3, 53, 0, 6, 6, 2, 2, 3, 3, false, kPm},
    {"pm layout, the same in reverse tone", 3, 53, 0, 6, 6, 2, 2, 3, 3, true, kPm},
    // Sub fields of 2 pm: ranges they divide, and ranges one longer.
    {"pm layout, 6 rows of 2 pm", 3, -50, 7, 200, 6, 1, 1, 1000, 2, false, kPm},
    {"pm layout, 7 rows of 2 pm", 3, -50, 7, 200, 7, 1, 1, 1000, 2, false, kPm},
    {"pm layout, 7 rows of 2 pm, reverse", 3, -50, 7, 200, 7, 1, 1, 1000, 2, true, kPm},
    {"pm layout, 9 rows of 2 pm", 3, -50, 5, 200, 9, 1, 1, 1000, 2, false, kPm},
    {"pm layout, 3 and 5 rows of 2 pm", 3, -50, 7, 200, 3, 1, 1, 1000, 2, false, kPm},
    {"pm layout, 5 rows of 2 pm, reverse", 3, -50, 7, 200, 5, 1, 1, 1000, 2, true, kPm},
    {"pm layout, 7 x 7 sub fields of 2 pm", 3, 53, 0, 7, 7, 1, 1, 2, 2, false, kPm},
    {"pm layout, 7 x 7 sub fields of 2 pm, reverse", 3, 53, 0, 7, 7, 1, 1, 2, 2, true, kPm},
    {"pm layout, 1 x 2 sub fields of 2 pm", 3, 53, 3, 1, 2, 1, 1, 2, 2, false, kPm},
    // The range the dialog proposes (the layout's box and 1 pm), its last
    // picometre beyond the layout: in sub fields of 1 pm, and in wider ones
    // that leave a last column and row 1 pm across over the triangle's
    // slanted side.
    {"pm layout, its proposed range in 1 pm, reverse", 3, -40, -30, 161, 51, 1, 1, 1, 1, true, kPm},
    {"pm layout, its proposed range in 53 x 49 pm", 3, -40, -30, 161, 51, 1, 1, 53, 49, false, kPm},
    {"pm layout, its proposed range in 53 x 49 pm, reverse", 3, -40, -30, 161, 51, 1, 1, 53, 49, true, kPm},
    // The flat layout: rows across its rectangles, its 45-degree triangle
    // and, below the origin, its third rectangle.
    {"flat, 6 rows of 1 pm across two rectangles", 0, 0, 30 * kUm, 100 * kUm, 6, 1, 1, kWide, 1, false, kPm},
    {"flat, 6 rows of 1 pm across the triangle, reverse", 0, 55 * kUm, 45 * kUm, 20 * kUm, 6, 1, 1, kWide, 1, true,
     kPm},
    {"flat, 6 columns of 1 pm below the origin", 0, -10 * kUm - 3, -30 * kUm, 6, 40 * kUm, 1, 1, 1, 16666666,
     false, 10},
    // The hierarchical layout: rows across the array's L shapes, columns
    // across the turned placement, rows past -2^31 pm.
    {"hierarchical, 6 rows of 1 pm across the array", 1, 0, 1700000, 100 * kUm, 6, 1, 1, kWide, 1, false, kPm},
    {"hierarchical, 6 rows of 1 pm across the array, reverse", 1, 0, 1700000, 100 * kUm, 6, 1, 1, kWide, 1, true,
     kPm},
    {"hierarchical, 6 columns of 1 pm across the turned placement", 1, 68 * kUm - 3, 20 * kUm, 6, 10 * kUm, 1, 1, 1,
     kWide, true, kPm},
    {"hierarchical, 6 rows of 1 pm past -2^31 pm", 1, 2145 * kUm, -2171 * kUm - 3, 30 * kUm, 6, 1, 1, kWide, 1,
     false, kPm},
    {"hierarchical, 7 rows of 2 pm past -2^31 pm, reverse", 1, 2145 * kUm, -2171 * kUm - 3, 30 * kUm, 7, 1, 1, kWide,
     2, true, kPm},
    // Small circles, cut as fine as stored.
    {"circles, 6 rows of 1 pm through both centres", 2, 15000, 19997, 20000, 6, 1, 1, kWide, 1, false, kPm, kPm},
    {"circles, 6 x 6 sub fields of 1 pm across the small one", 2, 30002, 20001, 6, 6, 1, 1, 1, 1, false, kPm, kPm},
    {"circles, 7 rows of 2 pm, reverse", 2, 15000, 19997, 20000, 7, 1, 1, kWide, 2, true, kPm, kPm},
};

TV_CHILD_TEST(PicometreSubFields) {
    wftest::app();
    tvtest::DataRoot root;
    tvtest::TempDir work;
    tvtest::ScopedEnv log("TARVELO_IMPORT_LOG_FILE", (work / "import.log").string());
    std::vector<Source> sources(4);
    sources[0] = cutendtoend::publishGdsSource(writeFlatGds(work.path()));
    sources[1] = cutendtoend::publishGdsSource(writeHierarchicalGds(work.path()));
    sources[2] = publishSmallCircles(work.path());
    sources[3] = publishPicometreCif(work.path());
    for (const Case& c : kPicometreCases) {
        SCOPED_TRACE(c.name);
        cutAndCheck(sources[static_cast<std::size_t>(c.source)], c, work.path(), true);
    }
}

TEST(TypedRangeCut, SubFieldsOfOneAndTwoPicometresAreCutExactly) {
    tvtest::expectChildPassed(tvtest::runChild("PicometreSubFields"));
}

// A real layout in rows of 1 pm (t11, layers 1 and 2): a range 32.800001 um
// wide and 6 or 3 pm tall in sub fields 48.907952 um x 1 pm, and its turn
// across x in columns of 1 pm; both tones, the exposure minimum 1 pm and
// 10 nm.
TV_CHILD_TEST(RealPicometreRows) {
    wftest::app();
    tvtest::DataRoot root;
    tvtest::TempDir work;
    tvtest::ScopedEnv log("TARVELO_IMPORT_LOG_FILE", (work / "import.log").string());
    const Source s = cutendtoend::publishGdsSource(tvtest::realTestDataDir() / "gds" / "t11.gds");
    const Case cases[] = {
        {"6 rows, reverse", 0, 0, 2610247, 32800001, 6, 1, 1, kWide, 1, true, kPm},
        {"6 rows", 0, 0, 2610247, 32800001, 6, 1, 1, kWide, 1, false, kPm},
        {"3 rows, reverse", 0, 0, 2610247, 32800001, 3, 1, 1, kWide, 1, true, kPm},
        {"6 rows, the default minimum", 0, 0, 2610247, 32800001, 6, 1, 1, kWide, 1, false, 10},
        {"6 columns, reverse", 0, 2610247, 0, 6, 12800001, 1, 1, 1, kWide, true, kPm},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cutAndCheck(s, c, work.path(), true);
    }
}

TEST(TypedRangeCut, ARealLayoutInRowsOfOnePicometreIsCutExactly) {
    TV_REQUIRE_REAL_TESTDATA();
    tvtest::expectChildPassed(tvtest::runChild("RealPicometreRows"));
}

}  // namespace
