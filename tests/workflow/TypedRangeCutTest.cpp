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
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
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

// The sub fields the reverse-tone pass visits in the field the task cuts.
Paths64 visitedCells(const CutParameters& q, const Paths64& source) {
    return pg::reverseToneCells(q.MainFieldStartX, q.MainFieldStartY, q.MainFieldStartX + q.MainFieldWidth,
                                q.MainFieldStartY + q.MainFieldHeight, q.SubFieldWidth, q.SubFieldHeight, source);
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
            fragments.areas.insert(fragments.areas.end(), rings.begin(), rings.end());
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

void cutAndCheck(const Source& s, const Case& c, const fs::path& exports) {
    const std::vector<CutTask> tasks = typedTasks(s, c);
    ASSERT_FALSE(tasks.empty());
    ASSERT_EQ(cutendtoend::runCutTasks(tasks, s.p.entry.Name).toMessage(), "切割完成！可右键切割结果数据库导出 EDB。");

    const std::string sourceFile = tasks.front().databasePath.empty() ? dataFilePath("db", s.p.entry.Name + ".db")
                                                                     : tasks.front().databasePath;
    const Paths64 source = cutendtoend::readPolygons(sourceFile, tasks.front().sourceTable).rings;
    double outlineLength = 0.0;
    if (s.curved) {
        for (Path64 ring : source) {
            ring.push_back(ring.front());
            for (std::size_t k = 1; k < ring.size(); ++k) {
                outlineLength += std::hypot(static_cast<double>(ring[k].x - ring[k - 1].x),
                                            static_cast<double>(ring[k].y - ring[k - 1].y));
            }
        }
    }
    Paths64 united;
    static int serial = 0;
    for (const CutTask& t : tasks) {
        SCOPED_TRACE(t.targetTable);
        const CutParameters& q = t.parameters;
        if (c.mainX * c.mainY > 1) {
            // The sub fields asked for reach the field's far edge, no more.
            EXPECT_EQ((q.MainFieldWidth + q.SubFieldWidth - 1) / q.SubFieldWidth, c.subX);
            EXPECT_EQ((q.MainFieldHeight + q.SubFieldHeight - 1) / q.SubFieldHeight, c.subY);
        }
        const std::string file = cutResultDatabasePath(s.p.entry.Name, t.targetTable);
        const Fragments pieces = checkedFragments(file, t);
        const Paths64& fragments = pieces.areas;
        if (pieces.rows > 0) expectExportWithWidth(file, exports / ("edb" + std::to_string(serial++)));
        if (c.reverse && !s.curved) {
            expectSame(fragments, clip(visitedCells(q, source), source, ClipType::Difference), "reverse tone");
        } else if (!c.reverse) {
            united.insert(united.end(), fragments.begin(), fragments.end());
        }
        const CutComparisonContext context = loadCutComparisonContext(file, t.targetTable);
        const CutComparisonResult compared =
            compareCutResult(sourceFile, t.sourceTable, file, t.targetTable, context, nullptr);
        ASSERT_TRUE(compared.ok) << compared.message;
        // What the geometry says: nothing missing or added, within the
        // rounding of curves.
        const double tolerance = 2.0 * outlineLength;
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
        expectSame(united, clip(source, {range}, ClipType::Intersection), "normal tone");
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

}  // namespace
