// A cut compared with its source end to end: two real files and a generated
// layout with GDS doses are published and cut by the runner over every layer
// as the cutting dialog builds the tasks; each cut result is found through
// openCutResultComparison without a question and opened in the dialog. The
// full comparison (rectilinear layers without missing or added area, half a
// layout compared over the whole source, a reverse-tone cut, a dose edit of
// the source, a grab of the dialog kept as a picture) runs on the real
// hierarchical files as published and on the generated layout.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QFuture>
#include <QLabel>
#include <QPushButton>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ComparisonFixture.h"
#include "CutJobEndToEndSupport.h"
#include "GdsTestWriter.h"
#include "sidecar/SidecarReader.h"
#include "utils/DataPaths.h"

namespace {

using namespace comparisontest;
using namespace cutendtoend;
namespace fs = std::filesystem;

// Two layers in one top cell of a layout engine library, so that every
// shape's dose comes from its property 15 (0.01 reads as dose 1); one shape
// has 1.5, dose 150 on the GDS scale.
fs::path writeDoseGds(const fs::path& folder) {
    const tvtest::GdsTestProperties plain = {{15, "0.01"}};
    tvtest::GdsTestWriter writer("Layout_Engine.db", 1e-3, 1e-9);
    writer.beginStructure("TOP");
    writer.boundary(1, 0, {{0, 0}, {3000, 0}, {3000, 800}, {0, 800}}, true, plain);
    writer.boundary(1, 0, {{500, 1500}, {2500, 1500}, {2500, 2000}, {1000, 2000}, {1000, 3500}, {500, 3500}}, true,
                    {{15, "1.5"}});
    writer.boundary(1, 0, {{2800, 2800}, {3900, 2800}, {3900, 3900}, {2800, 3900}}, true, plain);
    writer.boundary(2, 0, {{100, 100}, {3800, 100}, {3800, 300}, {100, 300}}, true, plain);
    writer.boundary(2, 0, {{1900, 400}, {2100, 400}, {2100, 3700}, {1900, 3700}}, true, plain);
    writer.endStructure();
    const fs::path file = folder / "doses.gds";
    tvtest::writeGdsFile(file, writer.finish());
    return file;
}

std::vector<CutTask> cutAll(const Published& p, const DisplayDocument& document, bool reverse, double part) {
    std::vector<CutTask> tasks = dialogTasks(p, document, 1, reverse, part);
    runCut(p, tasks);
    return tasks;
}

QLabel* statusLabel(EBWComparisonDialog& d) { return d.findChild<QLabel*>(QStringLiteral("comparisonStatus")); }

// Opens the comparison of the task's cut through the entry (one candidate:
// no question) and waits until both canvases are loaded.
std::unique_ptr<EBWComparisonDialog> openLoaded(QWidget& parent, const Published& p, const CutTask& t) {
    DBIndexEntry cutEntry;
    EXPECT_TRUE(readCutResultEntry(cutResultDatabasePath(p.entry.Name, t.targetTable), cutEntry));
    openCutResultComparison(cutEntry, &parent);
    std::unique_ptr<EBWComparisonDialog> d(dialogOf(parent));
    if (!d) {
        ADD_FAILURE() << "no dialog for " << t.targetTable;
        return d;
    }
    EXPECT_TRUE(spinUntil([&] { return d->loadedCanvasCount() == 2; }, 60000)) << statusLabel(*d)->text().toStdString();
    return d;
}

QStringList compareLines(EBWComparisonDialog& d) {
    auto* button = d.findChild<QPushButton*>(QStringLiteral("ebwCompareGeometry"));
    button->click();
    EXPECT_TRUE(spinUntil([&] { return button->isEnabled(); }, 60000)) << statusLabel(d)->text().toStdString();
    return statusLabel(d)->text().split(QLatin1Char('\n'));
}

bool zeroArea(const QString& line) { return line.contains(QStringLiteral("缺失/新增面积 0 / 0 µm²")); }

QString noteOf(EBWComparisonDialog& d) {
    for (QLabel* label : d.findChildren<QLabel*>()) {
        if (label->text().contains(QStringLiteral("比较对象为已保存数据"))) return label->text();
    }
    return {};
}

// What works today on published layouts: the real cut found through the
// entry without a question, both canvases opened, and a source canvas that
// fails keeping the comparison disabled.
void openRealCuts(const Published& p, const std::vector<CutTask>& tasks, QWidget& parent) {
    for (const CutTask& t : tasks) {
        SCOPED_TRACE(t.targetTable);
        DBIndexEntry cutEntry;
        ASSERT_TRUE(readCutResultEntry(cutResultDatabasePath(p.entry.Name, t.targetTable), cutEntry));
        std::vector<DBIndexEntry> candidates;
        QString message;
        ASSERT_TRUE(findComparisonSourceTables(cutEntry, candidates, message, std::string())) << message.toStdString();
        ASSERT_EQ(candidates.size(), 1U);
        EXPECT_EQ(candidates.front().tableName, t.sourceTable);
        EXPECT_EQ(candidates.front().sourceCellName, p.entry.sourceCellName);
        EXPECT_EQ(candidates.front().layer, t.parameters.layer);
        openCutResultComparison(cutEntry, &parent);
        std::unique_ptr<EBWComparisonDialog> d(dialogOf(parent));
        ASSERT_TRUE(d);
        EXPECT_TRUE(spinUntil([&] { return statusLabel(*d)->text() != QStringLiteral("加载中..."); }, 60000));
        spinUntil([&] { return d->loadedCanvasCount() == 2; }, 3000);
        if (d->loadedCanvasCount() != 2) {
            EXPECT_FALSE(d->findChild<QPushButton*>(QStringLiteral("ebwCompareGeometry"))->isEnabled());
        }
    }
}

// full: every cut compared, then half the layout, reverse tone and a dose
// edit on the last file; doses: the generated dose layout alone.
void compareRealCuts(bool full, bool doses = false) {
    wftest::app();
    tvtest::DataRoot root;
    tvtest::TempDir logs;
    tvtest::ScopedEnv log("TARVELO_IMPORT_LOG_FILE", (logs / "import.log").string());
    const fs::path generated = writeDoseGds(logs.path());
    std::vector<fs::path> files = {tvtest::realTestDataDir() / "gds" / "arefs.gds",
                                   tvtest::realTestDataDir() / "gds" / "t11.gds", generated};
    if (full && doses) {
        files = {generated};
    } else if (full) {
        files = {files[0], files[1]};
    }
    QWidget parent;
    for (const fs::path& gds : files) {
        SCOPED_TRACE(gds.filename().string());
        const Published p = publish(gds);
        ASSERT_FALSE(p.layers.empty());
        const fs::path source = dataFilePath("db", p.entry.Name + ".db");
        const SidecarProjection projection = loadSidecarProjection(source.string(), [] { return false; });
        ASSERT_TRUE(projection.ok) << projection.message;
        const std::vector<CutTask> tasks = cutAll(p, projection.document, false, 1.0);
        if (!full) {
            openRealCuts(p, tasks, parent);
            continue;
        }
        bool sawDose150 = false;
        for (const CutTask& t : tasks) {
            SCOPED_TRACE(t.targetTable);
            auto d = openLoaded(parent, p, t);
            ASSERT_TRUE(d);
            const QStringList lines = compareLines(*d);
            ASSERT_GE(lines.size(), 2) << lines.join('\n').toStdString();
            EXPECT_EQ(lines.front(), QStringLiteral("差异计算完成：本次切割范围。"));
            const bool rectilinear = readPolygons(source, t.sourceTable).rectilinear;
            for (int i = 1; i < lines.size(); ++i) {
                EXPECT_TRUE(lines[i].startsWith(QStringLiteral("剂量 "))) << lines[i].toStdString();
                if (rectilinear) {
                    EXPECT_TRUE(zeroArea(lines[i])) << lines[i].toStdString();
                }
                if (lines[i].startsWith(QStringLiteral("剂量 150："))) sawDose150 = true;
            }
            if (gds == files.back() && t.parameters.layer == tasks.front().parameters.layer) {
                const QString path = QStringLiteral("comparison-dialog.png");
                EXPECT_TRUE(d->grab().save(path)) << "the picture of the result";
            }
        }
        if (gds != files.back()) continue;
        if (doses) {
            EXPECT_TRUE(sawDose150);
        }

        // Half the layout cut: the rest is missing over the whole layout only.
        const std::vector<CutTask> half = cutAll(p, projection.document, false, 0.5);
        {
            auto d = openLoaded(parent, p, half.back());
            ASSERT_TRUE(d);
            auto* scope = d->findChild<QComboBox*>(QStringLiteral("comparisonScope"));
            scope->setCurrentIndex(1);
            QStringList lines = compareLines(*d);
            EXPECT_EQ(lines.front(), QStringLiteral("差异计算完成：整张原图。"));
            bool missing = false;
            for (int i = 1; i < lines.size(); ++i) {
                if (!lines[i].contains(QStringLiteral("缺失/新增面积 0 /"))) missing = true;
            }
            EXPECT_TRUE(missing) << lines.join('\n').toStdString();
            scope->setCurrentIndex(0);
            lines = compareLines(*d);
            EXPECT_EQ(lines.front(), QStringLiteral("差异计算完成：本次切割范围。"));
            for (int i = 1; i < lines.size(); ++i) EXPECT_TRUE(zeroArea(lines[i])) << lines[i].toStdString();
        }

        // Reverse tone: the note says so and the differences are expected.
        const std::vector<CutTask> reversed = cutAll(p, projection.document, true, 1.0);
        {
            auto d = openLoaded(parent, p, reversed.back());
            ASSERT_TRUE(d);
            EXPECT_TRUE(noteOf(*d).contains(QStringLiteral(" 本结果启用了黑白翻转，与原图直接比较存在预期差异。")));
            const QStringList lines = compareLines(*d);
            bool differs = false;
            for (int i = 1; i < lines.size(); ++i) differs = differs || !zeroArea(lines[i]);
            EXPECT_TRUE(differs) << lines.join('\n').toStdString();
        }

        // A dose edit of the saved source after the cut.
        {
            const CutTask& t = tasks.front();
            auto d = openLoaded(parent, p, t);
            ASSERT_TRUE(d);
            {
                tvtest::SqliteTestConnection db(source);
                db.exec("UPDATE \"" + t.sourceTable + "\" SET dose=2.0 WHERE id=(SELECT min(id) FROM \"" +
                        t.sourceTable + "\");");
            }
            const QStringList lines = compareLines(*d);
            EXPECT_EQ(lines.front(), QStringLiteral("注意：原图内容与切割时不同，以下是与当前已保存原图的差异。"));
        }
    }
}

TV_CHILD_TEST(OpenRealCuts) { compareRealCuts(false); }
TV_CHILD_TEST(CompareRealCuts) { compareRealCuts(true); }
TV_CHILD_TEST(CompareDoseLayout) { compareRealCuts(true, true); }

TEST(ComparisonEndToEnd, RealCutsFoundAndOpened) {
    TV_REQUIRE_REAL_TESTDATA();
    tvtest::expectChildPassed(tvtest::runChild("OpenRealCuts"));
}

// The hierarchical files as published: their rows are occurrences of the top
// cell whose sources name the placed cells, and both canvases open on them.
TEST(ComparisonEndToEnd, RealCutsComparedInTheDialog) {
    TV_REQUIRE_REAL_TESTDATA();
    tvtest::expectChildPassed(tvtest::runChild("CompareRealCuts"));
}

// A dose above 100 (150 here) is on the GDS scale of the imported layout: the
// source canvas over its table opens, and the result names dose 150.
TEST(ComparisonEndToEnd, DoseLayoutComparedInTheDialog) {
    tvtest::expectChildPassed(tvtest::runChild("CompareDoseLayout"));
}

}  // namespace
