// A cut request end to end on published GDS layouts: two real files and a
// generated two-layer layout go through the ingest and the publication, their
// index entries give the tasks (two layers at most, one main field, then 2 x 2
// main fields; the second layer of the single field in reverse tone), and the
// runner cuts them on a Qt pool thread as the panel's job does. Every task's
// cut result is published in the db folder with its catalog row and tone, and
// for rectilinear layers its fragments cover exactly the source clipped to the
// task's main field.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QCoreApplication>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CutJobFixture.h"
#include "GDS/GDSReader.h"
#include "GDS/GdsHierarchy.h"
#include "GDS/PreparedLayoutGeometry.h"
#include "GdsTestWriter.h"
#include "cutting/CutComparisonContext.h"
#include "display/model/GeometryDecoding.h"
#include "platform/clipper/Clipper64.h"
#include "workflow/CutJobRunner.h"
#include "workspace/DBIndexStore.h"
#include "workspace/GdsPublication.h"
#include "workspace/WorkspaceScan.h"

namespace {

using namespace cutjobtest;
namespace fs = std::filesystem;

__int128 doubledArea(const Path64& ring) {
    __int128 sum = 0;
    for (std::size_t i = 0; i < ring.size(); ++i) {
        const Point64& a = ring[i];
        const Point64& b = ring[(i + 1) % ring.size()];
        sum += static_cast<__int128>(a.x) * b.y - static_cast<__int128>(b.x) * a.y;
    }
    return sum;
}

Path64 ringOf(const std::vector<ShapePoint>& points, bool outer) {
    Path64 ring;
    for (const ShapePoint& p : points) ring.push_back({p.x, p.y});
    if (!ring.empty() && ring.front() == ring.back()) ring.pop_back();
    // Outer rings counter-clockwise and holes clockwise, so that overlapping
    // polygons add up under the non-zero rule whatever their stored order.
    if ((doubledArea(ring) < 0) == outer) std::reverse(ring.begin(), ring.end());
    return ring;
}

struct Polygons {
    Paths64 rings;
    bool rectilinear = true;
};

// Every polygon of the table's geometry column.
Polygons readPolygons(const fs::path& file, const std::string& table) {
    tvtest::SqliteTestConnection db(file, SQLITE_OPEN_READONLY);
    sqlite3_stmt* rows = nullptr;
    Polygons out;
    const std::string sql = "SELECT AsBinary(geometry) FROM \"" + table + "\";";
    if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &rows, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db.get());
        return out;
    }
    while (sqlite3_step(rows) == SQLITE_ROW) {
        const auto parts = decodeWkbGeometry(sqlite3_column_blob(rows, 0), static_cast<std::size_t>(sqlite3_column_bytes(rows, 0)));
        for (const DisplayGeometryPart& part : parts) {
            if (part.kind != 3) continue;
            out.rings.push_back(ringOf(part.outline, true));
            for (const auto& hole : part.holes) out.rings.push_back(ringOf(hole, false));
        }
    }
    sqlite3_finalize(rows);
    for (const Path64& ring : out.rings) {
        for (std::size_t i = 0; i < ring.size(); ++i) {
            const Point64& a = ring[i];
            const Point64& b = ring[(i + 1) % ring.size()];
            if (a.x != b.x && a.y != b.y) out.rectilinear = false;
        }
    }
    return out;
}

__int128 doubledUnionArea(const Paths64& paths) {
    __int128 total = 0;
    for (const Path64& ring : paths) total += doubledArea(ring);
    return total;
}

// What only one of the fragments' union and the source inside the work area
// (x0, y0)-(x1, y1) covers.
Paths64 fidelityGap(const Paths64& source, const Paths64& fragments, std::int64_t x0, std::int64_t y0, std::int64_t x1,
                    std::int64_t y1) {
    Clipper64 clip;
    clip.AddSubject(source);
    clip.AddClip(Paths64{{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}});
    Paths64 inside;
    clip.Execute(ClipType::Intersection, FillRule::NonZero, inside);
    Clipper64 unite;
    unite.AddSubject(fragments);
    Paths64 cut;
    unite.Execute(ClipType::Union, FillRule::NonZero, cut);
    Clipper64 difference;
    difference.AddSubject(inside);
    difference.AddClip(cut);
    Paths64 gap;
    difference.Execute(ClipType::Xor, FillRule::NonZero, gap);
    return gap;
}

// Two layers in one top cell: rectangles and an L shape on layer 1, a frame
// with a hole's worth of rectangles and a long bar on layer 2 (database unit
// 1 nm).
fs::path writeTwoLayerGds(const fs::path& folder) {
    tvtest::GdsTestWriter writer("TWO", 1e-3, 1e-9);
    writer.beginStructure("TOP");
    writer.boundary(1, 0, {{0, 0}, {3000, 0}, {3000, 800}, {0, 800}});
    writer.boundary(1, 0, {{500, 1500}, {2500, 1500}, {2500, 2000}, {1000, 2000}, {1000, 3500}, {500, 3500}});
    writer.boundary(1, 0, {{2800, 2800}, {3900, 2800}, {3900, 3900}, {2800, 3900}});
    writer.boundary(2, 0, {{100, 100}, {3800, 100}, {3800, 300}, {100, 300}});
    writer.boundary(2, 0, {{1900, 400}, {2100, 400}, {2100, 3700}, {1900, 3700}});
    writer.endStructure();
    const fs::path file = folder / "twolayer.gds";
    tvtest::writeGdsFile(file, writer.finish());
    return file;
}

struct Published {
    DBIndexEntry entry;
    std::vector<std::int32_t> layers;
    // The layers' common extent, the dialog's range reset.
    std::int64_t minX = 0, minY = 0, maxX = 0, maxY = 0;
};

Published publish(const fs::path& file) {
    Published out;
    const std::unique_ptr<GDSReader> reader = GDSReader::create(file.wstring().c_str(), nullptr, {});
    reader->buildTopCellPreviewInfo();
    const std::vector<std::string> tops = topCellNames(reader->library);
    EXPECT_EQ(tops.size(), 1U);
    const NativeLayoutResult prepared = reader->prepareNativeLayout("task-1", "coordinator-reader-1", 1, tops.front());
    EXPECT_EQ(prepared.code, 0) << prepared.message;
    const ImportProgressState state = DBIndexStore::instance().publishGdsImport(file.wstring(), *reader, nullptr, nullptr);
    EXPECT_EQ(state.stage, ImportStage::Completed) << state.resultText;
    std::vector<DBIndexEntry> entries;
    EXPECT_TRUE(DBIndexStore::instance().loadEntries(entries));
    for (const DBIndexEntry& e : entries) {
        if (e.sourceKind == "gds" && fs::path(e.sourcePath) == file) out.entry = e;
    }
    EXPECT_FALSE(out.entry.Name.empty()) << file;
    EXPECT_EQ(out.entry.sourceCellName, tops.front());
    tvtest::SqliteTestConnection db(dataFilePath("db", out.entry.Name + ".db"), SQLITE_OPEN_READONLY);
    sqlite3_stmt* tables = nullptr;
    sqlite3_prepare_v2(db.get(), "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;", -1, &tables, nullptr);
    while (sqlite3_step(tables) == SQLITE_ROW) {
        std::string base;
        std::int32_t layer = 0;
        if (parseLayerTableName(reinterpret_cast<const char*>(sqlite3_column_text(tables, 0)), base, layer) &&
            base == out.entry.baseName) {
            out.layers.push_back(layer);
        }
    }
    sqlite3_finalize(tables);
    std::sort(out.layers.begin(), out.layers.end());
    if (out.layers.size() > 2) out.layers.resize(2);
    EXPECT_FALSE(out.layers.empty());
    std::string extent;
    for (std::int32_t layer : out.layers) {
        extent += std::string(extent.empty() ? "" : " UNION ALL ") + "SELECT geometry FROM \"" + out.entry.baseName +
                  "_Layer_" + std::to_string(layer) + "\"";
    }
    const std::string bounds =
        db.text("SELECT CAST(min(MbrMinX(geometry)) AS INTEGER)||' '||CAST(min(MbrMinY(geometry)) AS INTEGER)||' '||"
                "CAST(max(MbrMaxX(geometry)) AS INTEGER)||' '||CAST(max(MbrMaxY(geometry)) AS INTEGER) FROM (" +
                extent + ");");
    std::istringstream(bounds) >> out.minX >> out.minY >> out.maxX >> out.maxY;
    EXPECT_LT(out.minX, out.maxX) << bounds;
    EXPECT_LT(out.minY, out.maxY) << bounds;
    return out;
}

// The tasks the dialog builds for the entry, bound to its standard source.
std::vector<CutTask> tasksFor(const Published& p, int grid) {
    const DBIndexEntry& e = p.entry;
    const std::int64_t width = p.maxX - p.minX + 1, height = p.maxY - p.minY + 1;
    std::vector<CutTask> tasks;
    for (std::size_t i = 0; i < p.layers.size(); ++i) {
        const std::int32_t layer = p.layers[i];
        for (int c = 0; c < grid; ++c) {
            for (int r = 0; r < grid; ++r) {
                CutTask t;
                t.sourceTable = e.baseName + "_Layer_" + std::to_string(layer);
                const std::int64_t x0 = p.minX + c * width / grid, x1 = p.minX + (c + 1) * width / grid;
                const std::int64_t y0 = p.minY + r * height / grid, y1 = p.minY + (r + 1) * height / grid;
                t.parameters.MainFieldStartX = x0;
                t.parameters.MainFieldStartY = y0;
                t.parameters.MainFieldWidth = x1 - x0;
                t.parameters.MainFieldHeight = y1 - y0;
                t.parameters.m_iMainFieldCountX = static_cast<std::int16_t>(grid);
                t.parameters.m_iMainFieldCountY = static_cast<std::int16_t>(grid);
                t.parameters.m_iSubFieldCountX = 4;
                t.parameters.m_iSubFieldCountY = 4;
                t.parameters.SubFieldWidth = (x1 - x0) / 4;
                t.parameters.SubFieldHeight = (y1 - y0) / 4;
                t.parameters.layer = layer;
                t.parameters.m_bReverseTone = grid == 1 && i == 1;
                t.targetTable = grid == 1 ? "Cut_" + e.baseName + "LLayer" + std::to_string(layer)
                                          : e.baseName + "L" + std::to_string(layer) + "R" + std::to_string(r) + "C" +
                                                std::to_string(c);
                t.mainRow = r;
                t.mainCol = c;
                t.chipSizeX = width;
                t.chipSizeY = height;
                t.layerSetName = e.baseName;
                t.databaseName = e.Name;
                t.databasePath = dataFilePath("db", e.Name + ".db");
                t.scopePresent = true;
                t.scope.databaseName = e.Name;
                t.scope.importedGds = 1;
                t.scope.cellName = e.sourceCellName;
                tasks.push_back(t);
            }
        }
    }
    return tasks;
}

void expectPublishedCuts(const Published& p, const std::vector<CutTask>& tasks) {
    const fs::path source = dataFilePath("db", p.entry.Name + ".db");
    for (const CutTask& t : tasks) {
        SCOPED_TRACE(t.targetTable);
        const fs::path file = cutResultDatabasePath(p.entry.Name, t.targetTable);
        ASSERT_TRUE(fs::exists(file));
        EXPECT_EQ(file.parent_path(), fs::path(dataFilePath("db", "x")).parent_path());
        {
            tvtest::SqliteTestConnection db(file, SQLITE_OPEN_READONLY, tvtest::SqliteTestConnection::Spatialite::Skip);
            EXPECT_EQ(db.text("SELECT role||'|'||layer FROM tv_graph_tables WHERE tableName='" + t.targetTable + "';"),
                      "cut_result|" + std::to_string(t.parameters.layer));
        }
        const CutComparisonContext context = loadCutComparisonContext(file.string(), t.targetTable);
        ASSERT_TRUE(context.reverseTone.has_value());
        EXPECT_EQ(*context.reverseTone, t.parameters.m_bReverseTone);
        // The engine's work area of a main field ends on its last picometre.
        const CutParameters& q = t.parameters;
        ASSERT_TRUE(context.bounds.has_value());
        const CutComparisonBounds& b = *context.bounds;
        EXPECT_EQ(b.minX, q.MainFieldStartX);
        EXPECT_EQ(b.minY, q.MainFieldStartY);
        EXPECT_EQ(b.maxX, q.MainFieldStartX + q.MainFieldWidth - 1);
        EXPECT_EQ(b.maxY, q.MainFieldStartY + q.MainFieldHeight - 1);
        if (t.parameters.m_bReverseTone) continue;
        const Polygons from = readPolygons(source, t.sourceTable);
        if (!from.rectilinear) continue;
        const Polygons fragments = readPolygons(file, t.targetTable);
        if (q.MainFieldWidth == t.chipSizeX) {
            EXPECT_FALSE(fragments.rings.empty());  // the whole layer in one field
        }
        const Paths64 gap = fidelityGap(from.rings, fragments.rings, b.minX, b.minY, b.maxX, b.maxY);
        EXPECT_EQ(static_cast<long long>(doubledUnionArea(gap)), 0) << gap.size() << " pieces differ";
    }
}

TV_CHILD_TEST(CutPublishedLayouts) {
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    tvtest::DataRoot root;
    tvtest::TempDir logs;
    tvtest::ScopedEnv log("TARVELO_IMPORT_LOG_FILE", (logs / "import.log").string());
    const std::vector<fs::path> files = {tvtest::realTestDataDir() / "gds" / "arefs.gds",
                                         tvtest::realTestDataDir() / "gds" / "t11.gds", writeTwoLayerGds(logs.path())};
    for (const fs::path& gds : files) {
        SCOPED_TRACE(gds.filename().string());
        const Published p = publish(gds);
        ASSERT_FALSE(p.layers.empty());
        for (const int grid : {1, 2}) {
            SCOPED_TRACE(grid);
            const std::vector<CutTask> tasks = tasksFor(p, grid);
            RecordingSink sink;
            CutJobRunner runner(tasks, &sink, p.entry.Name, std::make_shared<std::atomic<bool>>(false));
            QFuture<ConversionResult> job = QtConcurrent::run([&runner] { return runner.run(); });
            job.waitForFinished();
            const ConversionResult r = job.result();
            EXPECT_EQ(r.toMessage(), "切割完成！可右键切割结果数据库导出 EDB。");
            EXPECT_EQ(sink.percents().back(), 100.0);
            expectPublishedCuts(p, tasks);
        }
    }
}

TEST(CutJobEndToEnd, PublishedLayoutsCutOnAPoolThread) {
    TV_REQUIRE_REAL_TESTDATA();
    tvtest::expectChildPassed(tvtest::runChild("CutPublishedLayouts"));
}

}  // namespace
