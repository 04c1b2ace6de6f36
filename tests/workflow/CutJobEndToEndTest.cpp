// A cut request end to end on published GDS layouts: two real files, a
// generated flat two-layer layout and a generated hierarchical one go through
// the ingest and the publication, the cutting dialog over each index entry
// (every layer, one main field, 2 x 2 main fields, then 3 x 3 main fields on
// one and on four threads; the generated layouts once more in reverse tone)
// builds the tasks against the loaded document's supplier, and the
// runner cuts them on a Qt pool thread as the panel's job does. Every task's
// cut result is published in the db folder with its catalog row and tone, and
// for rectilinear layers its fragments cover exactly the source clipped to the
// task's main field. Four threads publish what one thread published, row for
// row and byte for byte.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QSpinBox>
#include <QFuture>
#include <QPushButton>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "../db/CutFragmentGeometry.h"
#include "CutJobEndToEndSupport.h"
#include "CutJobFixture.h"
#include "GdsTestWriter.h"
#include "publish/PublishedGds.h"
#include "WorkflowFixture.h"
#include "cutting/CutComparisonContext.h"
#include "display_model/GeometryDecoding.h"
#include "platform/clipper/Clipper64.h"
#include "sidecar/SidecarReader.h"
#include "workflow/ConvertParamWin.h"
#include "workflow/CuttingSourceContext.h"
#include "workflow/CutJobRunner.h"
#include "workspace/DBIndexStore.h"
#include "workspace/WorkspaceScan.h"

namespace {

using namespace cutjobtest;
using namespace cutendtoend;
namespace fs = std::filesystem;

using piecegeometry::doubledArea;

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

// LEAF (an L shape on layer 1, a 45-degree triangle on layer 2) on a 3 x 2
// array in ROW; TOP places ROW on a 2 x 2 array (an array of arrays), LEAF
// turned by 90 degrees, mirrored, magnified by 2 and turned by 270 degrees.
// No two placed shapes overlap.
fs::path writeHierarchicalGds(const fs::path& folder) {
    tvtest::GdsTestWriter writer("HIER", 1e-3, 1e-9);
    writer.beginStructure("LEAF")
        .boundary(1, 0, {{0, 0}, {700, 0}, {700, 200}, {200, 200}, {200, 900}, {0, 900}})
        .boundary(2, 0, {{100, 1100}, {900, 1100}, {100, 1900}})
        .endStructure();
    writer.beginStructure("ROW").aref("LEAF", 3, 2, {0, 0}, {3300, 0}, {0, 4300}).endStructure();
    writer.beginStructure("TOP");
    writer.aref("ROW", 2, 2, {130, 70}, {6730, 70}, {130, 8870});
    writer.sref("LEAF", {9030, 1170}, tvtest::GdsPlacement{false, 1.0, 90.0});
    writer.sref("LEAF", {7330, 5370}, tvtest::GdsPlacement{true, 1.0, 0.0});
    writer.sref("LEAF", {7130, 6000}, tvtest::GdsPlacement{false, 2.0, 0.0});
    writer.sref("LEAF", {10030, 4000}, tvtest::GdsPlacement{false, 1.0, 270.0});
    writer.endStructure();
    const fs::path file = folder / "hierarchy.gds";
    tvtest::writeGdsFile(file, writer.finish());
    return file;
}

// Every row of each task's published result and its export metadata, blobs
// in hex, in id order.
std::vector<std::string> publishedRows(const Published& p, const std::vector<CutTask>& tasks) {
    std::vector<std::string> rows;
    for (const CutTask& t : tasks) {
        tvtest::SqliteTestConnection db(cutResultDatabasePath(p.entry.Name, t.targetTable), SQLITE_OPEN_READONLY,
                                        tvtest::SqliteTestConnection::Spatialite::Skip);
        for (const std::string& sql :
             {"SELECT * FROM \"" + t.targetTable + "\" ORDER BY id;", std::string("SELECT * FROM tv_cut_export_metadata;")}) {
            for (const std::string& row : tvtest::rowsAsText(db.get(), sql)) rows.push_back(t.targetTable + "|" + row);
        }
    }
    return rows;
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
        // The stored bounds name a main field's last picometre; its area reaches
        // that picometre's far edge.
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
        const Paths64 gap = fidelityGap(from.rings, fragments.rings, b.minX, b.minY, b.maxX + 1, b.maxY + 1);
        EXPECT_EQ(static_cast<long long>(doubledUnionArea(gap)), 0) << gap.size() << " pieces differ";
    }
}

TV_CHILD_TEST(CutPublishedLayouts) {
    wftest::app();
    tvtest::DataRoot root;
    tvtest::TempDir logs;
    tvtest::ScopedEnv log("TARVELO_IMPORT_LOG_FILE", (logs / "import.log").string());
    const fs::path generated = writeTwoLayerGds(logs.path());
    const fs::path hierarchical = writeHierarchicalGds(logs.path());
    const std::vector<fs::path> files = {tvtest::realTestDataDir() / "gds" / "arefs.gds",
                                         tvtest::realTestDataDir() / "gds" / "t11.gds", generated, hierarchical};
    for (const fs::path& gds : files) {
        SCOPED_TRACE(gds.filename().string());
        const Published p = publish(gds);
        ASSERT_FALSE(p.layers.empty());
        const SidecarProjection projection =
            loadSidecarProjection(dataFilePath("db", p.entry.Name + ".db"), [] { return false; });
        ASSERT_TRUE(projection.ok) << projection.message;
        struct Run {
            int grid;
            bool reverse;
            unsigned threads;  // 0: one per hardware thread
        };
        std::vector<Run> runs = {{1, false, 0}, {2, false, 0}};
        if (gds == generated || gds == hierarchical) runs.push_back({1, true, 0});
        // A third of these extents is no whole number of four sub fields (the
        // flat layout's excepted): no sub field may be left as a sliver at an
        // edge two main fields share.
        runs.insert(runs.end(), {{3, false, 1}, {3, false, 4}});
        // Sub-field edges of these grids fall a few nm from shape edges of the
        // real layouts (8.3 nm in arefs): pieces thinner than the dialog's
        // 10 nm exposure minimum are published as lines of their width, as
        // they must be. There the cut itself is checked with the smallest
        // minimum, 1 pm.
        const double smallShapeNm = (gds == generated || gds == hierarchical) ? 0.0 : 0.001;
        std::vector<std::string> oneThread;
        for (const Run& run : runs) {
            SCOPED_TRACE(std::to_string(run.grid) + (run.reverse ? " reverse" : "") + " threads " +
                         std::to_string(run.threads));
            const std::vector<CutTask> tasks =
                dialogTasks(p, projection.document, run.grid, run.reverse, 1.0, smallShapeNm);
            RecordingSink sink;
            CutJobRunner runner(tasks, &sink, p.entry.Name, std::make_shared<std::atomic<bool>>(false), run.threads);
            QFuture<ConversionResult> job = QtConcurrent::run([&runner] { return runner.run(); });
            job.waitForFinished();
            const ConversionResult r = job.result();
            EXPECT_EQ(r.toMessage(), "切割完成！可右键切割结果数据库导出 EDB。");
            EXPECT_EQ(sink.percents().back(), 100.0);
            expectPublishedCuts(p, tasks);
            if (run.grid == 3 && run.threads == 1) oneThread = publishedRows(p, tasks);
            if (run.grid == 3 && run.threads == 4) {
                EXPECT_FALSE(oneThread.empty());
                EXPECT_EQ(publishedRows(p, tasks), oneThread);
            }
        }
    }
}

// What the panel's job hears from the runner, in the order it hears it.
class TimelineSink : public ProgressCallbackPercents {
public:
    struct Event {
        char kind;  // 'p' percent, 's' stage, 'd' detail
        double percent;
        std::string text;
    };
    void percent(double value) override { add({'p', value, {}}); }
    void stage(int code) override { add({'s', 0.0, std::to_string(code)}); }
    bool isCancelled() override { return false; }
    void detail(const std::string& text) override { add({'d', 0.0, text}); }
    std::vector<Event> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    void add(Event event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
    }
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

// The cut's percentage as the runner reports it: it never falls, moves with
// every step of the cut and ends at 100, once every task has published; flat
// and hierarchical layouts, one field and a 2 x 2 grid.
TV_CHILD_TEST(CutProgressMovesWithEveryStep) {
    wftest::app();
    tvtest::DataRoot root;
    tvtest::TempDir logs;
    tvtest::ScopedEnv log("TARVELO_IMPORT_LOG_FILE", (logs / "import.log").string());
    for (const fs::path& gds : {writeTwoLayerGds(logs.path()), writeHierarchicalGds(logs.path())}) {
        const Published p = publish(gds);
        ASSERT_FALSE(p.layers.empty());
        const SidecarProjection projection =
            loadSidecarProjection(dataFilePath("db", p.entry.Name + ".db"), [] { return false; });
        ASSERT_TRUE(projection.ok) << projection.message;
        for (int grid : {1, 2}) {
            SCOPED_TRACE(gds.filename().string() + " grid " + std::to_string(grid));
            const std::vector<CutTask> tasks = dialogTasks(p, projection.document, grid, false);
            ASSERT_FALSE(tasks.empty());
            TimelineSink sink;
            CutJobRunner runner(tasks, &sink, p.entry.Name, std::make_shared<std::atomic<bool>>(false), 1);
            QFuture<ConversionResult> job = QtConcurrent::run([&runner] { return runner.run(); });
            job.waitForFinished();
            ASSERT_TRUE(job.result().succeeded()) << job.result().toMessage();

            const std::vector<TimelineSink::Event> events = sink.events();
            // Each step the job names ("图层 N · table" and the step's text) up
            // to the next: the percentage rises in it, or the step before
            // reported its own progress up to this step's start (the
            // trapezoids reach the value the merge of small circles starts
            // at); the opening step only names the start.
            double last = 0.0;
            std::string step;
            int stepPercents = 0;
            int previousPercents = 0;
            std::vector<std::string> still;
            const auto closeStep = [&] {
                const bool opening = step.find("正在初始化切割...") != std::string::npos;
                if (!step.empty() && !opening && stepPercents == 0 && previousPercents < 2) still.push_back(step);
            };
            for (const TimelineSink::Event& e : events) {
                if (e.kind == 'p') {
                    EXPECT_GE(e.percent, last) << "in " << step;
                    last = e.percent;
                    ++stepPercents;
                } else if (e.kind == 'd' && e.text.size() >= 3 && e.text.compare(e.text.size() - 3, 3, "...") == 0) {
                    closeStep();
                    step = e.text;
                    previousPercents = stepPercents;
                    stepPercents = 0;
                }
            }
            closeStep();
            EXPECT_TRUE(still.empty()) << "no percentage in: " << ::testing::PrintToString(still);
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.back().kind, 'p');
            EXPECT_EQ(events.back().percent, 100.0);
        }
    }
}

TEST(CutJobEndToEnd, ProgressMovesWithEveryStep) {
    tvtest::expectChildPassed(tvtest::runChild("CutProgressMovesWithEveryStep"));
}

TEST(CutJobEndToEnd, PublishedLayoutsCutOnAPoolThread) {
    TV_REQUIRE_REAL_TESTDATA();
    tvtest::expectChildPassed(tvtest::runChild("CutPublishedLayouts"));
}

}  // namespace
