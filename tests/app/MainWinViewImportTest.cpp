// A GDS file imported from the database manager panel of the real main
// window, offscreen: the import command's file dialog, the task's progress
// dialog, the top-cell choice, and the native preview tab the install hook
// hands to the window under a "gds:" key. The hooks refuse any thread but
// the GUI thread, so a tab that arrives proves they ran there. A fixture file
// and real files of ../shared/testdata/real/gds, one of them left before its
// ingest; two real CIF files the window refuses.

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTableView>

#include <filesystem>
#include <map>

#include "GdsTestWriter.h"
#include "MainWinViewTestSupport.h"
#include "import/GdsImportCoordinator.h"
#include "import/GdsImportProgressDialog.h"
#include "widgets/ImportDialogAnswers.h"

namespace {

namespace fs = std::filesystem;
using windowtest::app;
using windowtest::spinUntil;

struct ApplicationFirst {
    ApplicationFirst() { app(); }
};

class PanelImport : public testing::Test {
protected:
    // Imports the file through the panel's button and waits for its preview
    // tab; answers a top-cell question with `cell` (empty: the first row).
    ShapeDrawDialog* importThroughPanel(const fs::path& file, const QString& cell, int* questions) {
        ShapesManagerUI* panel = probe.databaseManager();
        auto* coordinator = panel->findChild<GdsImportCoordinator*>();
        EXPECT_NE(coordinator, nullptr);
        if (coordinator == nullptr) return nullptr;
        std::map<QString, GdsImportTaskSnapshot> tasks;
        bool dialogShown = false;
        QObject context;
        QObject::connect(coordinator, &GdsImportCoordinator::taskChanged, &context,
                         [&](const GdsImportTaskSnapshot& s) {
                             tasks[s.taskId] = s;
                             for (auto* dialog : panel->findChildren<GdsImportProgressDialog*>()) {
                                 if (dialog->isVisible()) dialogShown = true;
                             }
                         });
        const std::size_t tabsBefore = probe.tabs().size();
        tvtest::TopCellAnswer top(cell, true);
        top.firstRowWhenAbsent = true;
        {
            tvtest::FileDialogAnswer answer(QString::fromStdString(file.string()));
            panel->findChild<QPushButton*>("importFromImage")->click();
            EXPECT_EQ(answer.shown, 1);
        }
        const bool arrived = spinUntil([&] {
            for (const auto& [id, s] : tasks) {
                if (s.state == GdsImportTaskState::Failed) return true;
            }
            return probe.tabs().size() > tabsBefore;
        });
        EXPECT_TRUE(arrived);
        for (const auto& [id, s] : tasks) {
            EXPECT_NE(s.state, GdsImportTaskState::Failed) << s.message.toStdString();
        }
        EXPECT_TRUE(dialogShown) << "the task's progress dialog showed";
        *questions = top.asked;
        if (probe.tabs().size() <= tabsBefore) return nullptr;
        return probe.tabs().back();
    }

    ApplicationFirst application;
    MainWinView window;
    MainWinViewProbe probe{window};
};

}  // namespace

TEST_F(PanelImport, FixtureGdsBecomesANativePreviewTab) {
    tvtest::TempDir dir;
    const fs::path file = dir / "chip.gds";
    const std::vector<tvtest::GdsPoint> square = {{0, 0}, {10000, 0}, {10000, 10000}, {0, 10000}};
    tvtest::writeGdsFile(file, tvtest::GdsTestWriter()
                                   .beginStructure("LEFT")
                                   .boundary(1, 0, square)
                                   .endStructure()
                                   .beginStructure("RIGHT")
                                   .boundary(2, 0, square)
                                   .endStructure()
                                   .finish());
    int questions = 0;
    ShapeDrawDialog* tab = importThroughPanel(file, "RIGHT", &questions);
    ASSERT_NE(tab, nullptr);
    EXPECT_EQ(questions, 1);
    EXPECT_TRUE(tab->documentKey().startsWith("gds:")) << tab->documentKey().toStdString();
    ASSERT_TRUE(tab->cellProjection().has_value());
    EXPECT_EQ(tab->cellProjection()->rootCellName, "RIGHT");
    EXPECT_NE(tab->persistentCanvasHost(), nullptr);
    EXPECT_EQ(probe.openTabsByKey().value(tab->documentKey()).data(), tab);
    EXPECT_TRUE(spinUntil([&] { return tab->gdsIngestState() == 1; })) << "Parsed offers the ingest";
    probe.expectConsistent("after the import");
}

TEST_F(PanelImport, RealGdsBecomesANativePreviewTab) {
    TV_REQUIRE_REAL_TESTDATA();
    // Five top cells: the question is answered with its first row.
    const fs::path file = tvtest::realTestDataDir() / "gds" / "issue-1353.gds";
    ASSERT_TRUE(fs::exists(file)) << file;
    int questions = 0;
    ShapeDrawDialog* tab = importThroughPanel(file, QString(), &questions);
    ASSERT_NE(tab, nullptr);
    EXPECT_EQ(questions, 1);
    EXPECT_TRUE(tab->documentKey().startsWith("gds:")) << tab->documentKey().toStdString();
    ASSERT_TRUE(tab->cellProjection().has_value());
    EXPECT_TRUE(tab->cellProjection()->hasBounds);
    EXPECT_FALSE(tab->cellProjection()->layers.empty());
    probe.expectConsistent("after the import");
}

// The preview of a real file left before its ingest: 关闭 on its progress
// dialog, then its tab closed in the window. Nothing runs any more, so
// nothing keeps a deletion waiting.
TEST_F(PanelImport, APreviewLeftBeforeItsIngestKeepsNoDeletionWaiting) {
    TV_REQUIRE_REAL_TESTDATA();
    const fs::path file = tvtest::realTestDataDir() / "gds" / "arefs.gds";
    ASSERT_TRUE(fs::exists(file)) << file;
    int questions = 0;
    ShapeDrawDialog* tab = importThroughPanel(file, QString(), &questions);
    ASSERT_NE(tab, nullptr);
    ASSERT_TRUE(spinUntil([&] { return tab->gdsIngestState() == 1; }));
    ShapesManagerUI* panel = probe.databaseManager();
    const QString wait = QStringLiteral("请等待当前加载、导入或切割任务完成后再删除。");
    EXPECT_EQ(panel->deletionRefusal(DBIndexEntry{}), wait) << "the preview can still be ingested";
    GdsImportProgressDialog* dialog = nullptr;
    for (auto* shown : panel->findChildren<GdsImportProgressDialog*>()) {
        if (shown->isVisible()) dialog = shown;
    }
    ASSERT_NE(dialog, nullptr);
    auto* close = dialog->findChild<QPushButton*>("GdsParseCancelButton");
    ASSERT_EQ(close->text(), "关闭");
    close->click();
    EXPECT_EQ(panel->deletionRefusal(DBIndexEntry{}), wait) << "its tab still offers the ingest";

    emit probe.layoutTabs()->tabCloseRequested(probe.layoutTabs()->indexOf(tab));
    windowtest::flushDeletes();
    EXPECT_TRUE(probe.tabs().empty());
    EXPECT_TRUE(spinUntil([&] { return panel->deletionRefusal(DBIndexEntry{}).isEmpty(); }))
        << panel->deletionRefusal(DBIndexEntry{}).toStdString();
    probe.expectConsistent("after the preview closed");
}

// Real CIF files with named layers: the failed task's dialog names the line,
// the command and the cause, and the database list stays as it was.
TEST_F(PanelImport, RealCifFilesWithNamedLayersAreRefusedWithTheirLine) {
    TV_REQUIRE_REAL_TESTDATA();
    ShapesManagerUI* panel = probe.databaseManager();
    auto* list = panel->findChild<QTableView*>();
    ASSERT_NE(list, nullptr);
    const auto listed = [list] {
        QStringList texts;
        const QAbstractItemModel* model = list->model();
        for (int row = 0; row < model->rowCount(); ++row) {
            for (int column = 0; column < model->columnCount(); ++column)
                texts << model->index(row, column).data().toString();
        }
        return texts;
    };
    const QStringList before = listed();
    const QString numberedOnly =
        QStringLiteral("不是数字层号：本程序只读取数字层，写作“L 层号”（L 后留空格，层号 0 到 127），不读取命名层。");
    const struct {
        const char* file;
        QString text;
    } cases[] = {
        {"gas-sensor.cif", QStringLiteral("CIF 第 3 行的层命令“L CMS”") + numberedOnly},
        {"ringo_au.cif", QStringLiteral("CIF 第 4 行的层命令“L L1001D0”") + numberedOnly},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        {
            tvtest::FileDialogAnswer answer(QString::fromStdString((tvtest::realTestDataDir() / "cif" / c.file).string()));
            panel->findChild<QPushButton*>("importFromImage")->click();
            EXPECT_EQ(answer.shown, 1);
        }
        GdsImportProgressDialog* failed = nullptr;
        ASSERT_TRUE(spinUntil([&] {
            for (auto* dialog : panel->findChildren<GdsImportProgressDialog*>()) {
                if (dialog->isVisible() && dialog->windowTitle() == QStringLiteral("CIF 导入失败")) failed = dialog;
            }
            return failed != nullptr;
        }));
        EXPECT_EQ(failed->findChild<QLabel*>("GdsParseStatusLabel")->text(), c.text);
        failed->findChild<QPushButton*>("GdsParseCancelButton")->click();
        windowtest::flushDeletes();
        EXPECT_EQ(listed(), before);
    }
    EXPECT_TRUE(probe.tabs().empty());
}
