// The whole workflow through the main window, offscreen, with the real
// coordinator, publication, cut runner, EDB writer and release server: a GDS
// imported from the panel's import button and ingested from its preview tab,
// opened again from the database list, cut with scripted parameters, the cut
// result exported to an EDB and opened; the workspace captured, the window
// closed and a new one over the same data root restoring it; then update
// checks from the Help menu refused for a forged and a rolled-back manifest
// and offering a genuine one. One scenario, in a process of its own (the
// database index is a per-process singleton).

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableView>
#include <QTest>
#include <QToolBar>

#include <filesystem>

#include "GdsTestWriter.h"
#include "MainWinViewTestSupport.h"
#include "ModalSteps.h"
#include "ReleaseFixture.h"
#include "UpdateTestSupport.h"
#include "app/AppUpdate.h"
#include "import/GdsImportCoordinator.h"
#include "manager/GdsDatabaseListModel.h"
#include "panels/EdbGraphicPropertiesPanel.h"
#include "exposure/EdbViewerDocument.h"
#include "panels/EdbOverviewPanel.h"
#include "workflow/ConvertParamWin.h"
#include "widgets/ImportDialogAnswers.h"

namespace {

namespace fs = std::filesystem;
using State = GdsImportTaskState;
using windowtest::clickInBox;
using windowtest::ModalSteps;

bool turnUntil(const std::function<bool()>& done, int limitMs = 30000) { return windowtest::spinUntil(done, limitMs); }

// Two layers in one top cell, database unit 1 nm.
std::string twoLayerGds() {
    tvtest::GdsTestWriter writer("FLOW", 1e-3, 1e-9);
    writer.beginStructure("TOP");
    writer.boundary(1, 0, {{0, 0}, {3000, 0}, {3000, 800}, {0, 800}});
    writer.boundary(1, 0, {{2800, 2800}, {3900, 2800}, {3900, 3900}, {2800, 3900}});
    writer.boundary(2, 0, {{100, 100}, {3800, 100}, {3800, 300}, {100, 300}});
    writer.boundary(2, 0, {{1900, 400}, {2100, 400}, {2100, 3700}, {1900, 3700}});
    writer.endStructure();
    return writer.finish();
}

// The panel's list row of the given type and database, or -1.
int rowOf(const QAbstractItemModel& model, const QString& database, const QString& type) {
    for (int row = 0; row < model.rowCount(); ++row) {
        if (model.index(row, 1).data().toString() == database && model.index(row, 3).data().toString() == type) return row;
    }
    return -1;
}

QString canonicalPath(const QString& path) { return QFileInfo(path).canonicalFilePath(); }

// Clicks the toolbar button of a window action.
void clickToolbarAction(MainWinView& window, const char* actionName) {
    auto* toolbar = window.findChild<QToolBar*>("LayoutWorkflowToolbar");
    ASSERT_NE(toolbar, nullptr);
    for (QAction* action : toolbar->actions()) {
        if (action->objectName() != QLatin1String(actionName)) continue;
        QWidget* button = toolbar->widgetForAction(action);
        ASSERT_NE(button, nullptr) << actionName;
        ASSERT_TRUE(action->isEnabled()) << actionName << ": " << action->toolTip().toStdString();
        static_cast<void>(button);
        action->trigger();
        return;
    }
    FAIL() << "no toolbar action " << actionName;
}

QAction* helpMenuAction(MainWinView& window, const char* name) {
    auto* help = window.menuBar()->findChild<QMenu*>(QStringLiteral("HelpMenu"));
    if (help == nullptr) return nullptr;
    for (QAction* action : help->actions()) {
        if (action->objectName() == QLatin1String(name)) return action;
    }
    return nullptr;
}

}  // namespace

TEST(WholeWorkflow, ImportIngestOpenCutExportRestartRestoreAndUpdateChecks) {
    windowtest::app();
    const fs::path root = windowtest::workspace().path();
    fs::create_directories(root / "db");
    tvtest::TempDir sources;
    // The exported EDB must outlive the first window: the restore reopens it.
    tvtest::TempDir exports;
    const fs::path gds = sources.path() / "flow.gds";
    tvtest::writeFile(gds, twoLayerGds());
    const QString gdsPath = QString::fromStdString(gds.string());

    QJsonObject snapshot;
    QString databaseKey;
    QString edbKey;
    {
        auto window = std::make_unique<MainWinView>();
        window->show();
        MainWinViewProbe probe{*window};
        ShapesManagerUI* panel = probe.databaseManager();
        ASSERT_NE(panel, nullptr);
        auto* coordinator = panel->findChild<GdsImportCoordinator*>();
        ASSERT_NE(coordinator, nullptr);
        auto* table = panel->findChild<QTableView*>("ShapeTable");
        auto* model = qobject_cast<GdsDatabaseListModel*>(table->model());
        ASSERT_NE(model, nullptr);
        const auto stateOf = [&](const QString& id) {
            const std::optional<GdsImportTaskSnapshot> s = coordinator->taskSnapshot(id);
            return s ? s->state : State::Cancelling;
        };

        // Import from the panel's button: the file dialog answered, one top
        // cell (no question), a native preview tab offering the ingest.
        {
            tvtest::FileDialogAnswer answer(gdsPath);
            tvtest::TopCellAnswer top(QStringLiteral("TOP"), true);
            QTest::mouseClick(panel->findChild<QPushButton*>("importFromImage"), Qt::LeftButton);
            EXPECT_EQ(answer.shown, 1);
            ASSERT_TRUE(turnUntil([&] { return probe.tabs().size() == 1 && probe.tabs().front()->gdsIngestState() == 1; }));
            EXPECT_EQ(top.asked, 0);
        }
        ShapeDrawDialog* preview = probe.tabs().front();
        EXPECT_TRUE(preview->documentKey().startsWith("gds:")) << preview->documentKey().toStdString();
        const QString taskId = preview->gdsTaskId();
        ASSERT_FALSE(taskId.isEmpty());
        EXPECT_EQ(stateOf(taskId), State::Parsed);

        // Ingest from the tab's own button: published, listed, state 5.
        auto* ingest = preview->findChild<QPushButton*>("gdsIngestActionButton");
        ASSERT_NE(ingest, nullptr);
        ASSERT_EQ(ingest->text(), "开始入库");
        QTest::mouseClick(ingest, Qt::LeftButton);
        ASSERT_TRUE(turnUntil([&] { return stateOf(taskId) == State::Completed && preview->gdsIngestState() == 5; }, 60000));
        EXPECT_EQ(panel->findChild<QLabel*>("statusLabel")->text(), "数据库与 native 画布已同步更新");
        EXPECT_TRUE(fs::exists(root / "db" / "flow.db"));
        ASSERT_GE(rowOf(*model, "flow", "原始图形"), 0);
        probe.expectConsistent("ingested");

        // The preview closes; the stored layout opens from the list by a
        // double click into a tab of its own.
        emit probe.layoutTabs()->tabCloseRequested(0);
        ASSERT_TRUE(turnUntil([&] { return probe.tabs().empty(); }));
        windowtest::flushDeletes();
        windowtest::spin(50);
        const int sourceRow = rowOf(*model, "flow", "原始图形");
        ASSERT_GE(sourceRow, 0);
        probe.openDbManagerAction()->trigger();
        table->scrollTo(model->index(sourceRow, 0));
        windowtest::spin(20);
        const QRect cell = table->visualRect(model->index(sourceRow, 0));
        ASSERT_TRUE(table->isVisible() && cell.isValid()) << table->isVisible();
        ModalSteps surprises({});
        QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
        ASSERT_TRUE(turnUntil([&] { return probe.tabs().size() == 1 && window->updateBlockReason().isEmpty(); }))
            << probe.tabs().size() << " tabs; " << window->updateBlockReason().toStdString() << "; "
            << surprises.unexpected.join(" / ").toStdString();
        EXPECT_TRUE(surprises.unexpected.isEmpty()) << surprises.unexpected.join(" / ").toStdString();
        ShapeDrawDialog* opened = probe.tabs().front();
        databaseKey = opened->documentKey();
        EXPECT_EQ(databaseKey, "gds:" + canonicalPath(gdsPath) + ":TOP:flow") << "a published GDS keeps its source identity";
        probe.expectConsistent("opened from the list");

        // Cut from the workflow toolbar with scripted parameters (every layer,
        // the layout's extent, four sub fields per main field side) and the
        // real runner; "查看切割结果" shows the cut results in the list.
        {
            QString done;
            ModalSteps steps({
                [](QWidget* w) {
                    auto* dialog = qobject_cast<ConvertParamWin*>(w);
                    if (dialog == nullptr) return false;
                    dialog->SubFieldWidth->setValue(dialog->MainFieldWidth->value() / 4.0);
                    dialog->SubFieldHeight->setValue(dialog->MainFieldHeight->value() / 4.0);
                    dialog->ok->click();
                    return true;
                },
                clickInBox("切割完成", "查看切割结果", &done),
            });
            surprises.stop();
            table->selectionModel()->select(model->index(rowOf(*model, "flow", "原始图形"), 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            clickToolbarAction(*window, "WorkflowCut");
            ASSERT_TRUE(turnUntil([&] { return steps.finished() && !panel->isCutRunning(); }, 20000))
                << steps.left() << " steps left, cut running " << panel->isCutRunning() << "; "
                << panel->findChild<QLabel*>("statusLabel")->text().toStdString() << "; "
                << steps.unexpected.join(" / ").toStdString();
            EXPECT_TRUE(steps.unexpected.isEmpty()) << steps.unexpected.join(" / ").toStdString();
            EXPECT_TRUE(done.endsWith("\n选择切割结果后可与原图对比或导出 EDB。")) << done.toStdString();
        }
        EXPECT_EQ(panel->findChild<QComboBox*>("DatabaseTypeFilter")->currentIndex(), 2);
        int cutRow = -1;
        int cutRows = 0;
        for (int row = 0; row < model->rowCount(); ++row) {
            if (model->index(row, 3).data().toString() != "切割后图形") continue;
            ++cutRows;
            if (cutRow < 0) cutRow = row;
        }
        EXPECT_EQ(cutRows, 2) << "one cut result per layer";
        ASSERT_GE(cutRow, 0);

        // The cut result's row menu exports an EDB into a folder of the
        // test's own; "查看 EDB" opens it in a tab.
        {
            ModalSteps steps({
                [&](QWidget* w) {
                    auto* chooser = qobject_cast<QFileDialog*>(w);
                    if (chooser == nullptr) return false;
                    chooser->setDirectory(QString::fromStdString(exports.path().string()));
                    QMetaObject::invokeMethod(chooser, "accept");
                    return true;
                },
                [](QWidget* w) {
                    auto* dialog = qobject_cast<QDialog*>(w);
                    if (dialog == nullptr || dialog->objectName() != "exposureExportOptions") return false;
                    dialog->accept();
                    return true;
                },
                clickInBox("导出完成", "查看 EDB"),
            });
            // An offscreen menu's own loop cannot be answered from a timer:
            // the panel's menu seam chooses the export entry.
            bool exportOffered = false;
            ShapesManagerUI::setRowMenuAnswerForTesting([&](QMenu& menu) -> QAction* {
                auto* action = menu.findChild<QAction*>("exportEdbAction");
                if (action == nullptr || !action->isEnabled()) return nullptr;
                exportOffered = true;
                return action;
            });
            table->scrollTo(model->index(cutRow, 0));
            const QPoint at = table->visualRect(model->index(cutRow, 0)).center();
            QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, at, table->viewport()->mapToGlobal(at));
            QApplication::sendEvent(table->viewport(), &menuEvent);
            ASSERT_TRUE(turnUntil([&] { return steps.finished(); }, 60000)) << steps.unexpected.join(" / ").toStdString();
            ShapesManagerUI::setRowMenuAnswerForTesting({});
            EXPECT_TRUE(exportOffered);
            EXPECT_TRUE(steps.unexpected.isEmpty()) << steps.unexpected.join(" / ").toStdString();
        }
        ASSERT_TRUE(turnUntil([&] {
            return probe.tabs().size() == 2 && !panel->isEdbLoadRunning() && window->updateBlockReason().isEmpty();
        }));
        ShapeDrawDialog* edbTab = probe.tabs().back();
        ASSERT_TRUE(edbTab->isEdbSource());
        edbKey = edbTab->documentKey();
        ASSERT_TRUE(edbKey.startsWith("edb:")) << edbKey.toStdString();
        const QString edbPath = edbKey.mid(4);
        EXPECT_TRUE(edbPath.startsWith(canonicalPath(QString::fromStdString(exports.path().string())) + "/"))
            << edbPath.toStdString();
        EXPECT_TRUE(QFileInfo(edbPath).isFile());
        probe.expectConsistent("EDB opened");
        // Once its document is read, the tab's own panels are shown, without
        // a switch of tabs: the EDB overview (its file) and graphic pages.
        {
            ASSERT_TRUE(turnUntil([&] { return edbTab->edbViewerDocument() != nullptr; }));
            auto* overview = window->findChild<EdbOverviewPanel*>();
            auto* graphic = window->findChild<EdbGraphicPropertiesPanel*>();
            ASSERT_NE(overview, nullptr);
            ASSERT_NE(graphic, nullptr);
            EXPECT_EQ(qobject_cast<QStackedWidget*>(overview->parentWidget())->currentWidget(), overview);
            EXPECT_EQ(qobject_cast<QStackedWidget*>(graphic->parentWidget())->currentWidget(), graphic);
            QStringList shownFiles;
            for (auto* line : overview->findChildren<QLineEdit*>()) shownFiles << line->text();
            EXPECT_TRUE(shownFiles.contains(QString::fromStdString(edbTab->edbViewerDocument()->path)))
                << shownFiles.join(" / ").toStdString();
        }

        snapshot = window->captureWorkspace();
        snapshot = QJsonDocument::fromJson(QJsonDocument(snapshot).toJson()).object();
        const QJsonArray tabs = snapshot.value("tabs").toArray();
        ASSERT_EQ(tabs.size(), 2);
        EXPECT_EQ(tabs[0].toObject().value("database").toString(), "flow");
        EXPECT_EQ(tabs[1].toObject(), (QJsonObject{{"edb", edbKey.mid(4)}}));
        ASSERT_NE(probe.activeTab(), nullptr);
        EXPECT_EQ(snapshot.value("active").toString(), probe.activeTab()->documentKey());

        // The window closes in order and goes.
        window->close();
        window.reset();
        windowtest::flushDeletes();
    }

    // The restart: a new window over the same data root restores the tabs.
    MainWinView window;
    window.show();
    MainWinViewProbe probe{window};
    window.restoreWorkspace(snapshot);
    ASSERT_TRUE(turnUntil([&] {
        return probe.pendingWorkspaceTabs().isEmpty() && !probe.databaseManager()->isEdbLoadRunning() &&
               probe.pendingActiveKey().isEmpty() && probe.pendingRightPanelIndex() == -1 &&
               window.updateBlockReason().isEmpty();
    }));
    std::vector<QString> keys;
    for (ShapeDrawDialog* tab : probe.tabs()) keys.push_back(tab->documentKey());
    EXPECT_EQ(keys, (std::vector<QString>{databaseKey, edbKey}));
    ASSERT_NE(probe.activeTab(), nullptr);
    EXPECT_EQ(probe.activeTab()->documentKey(), snapshot.value("active").toString());
    EXPECT_TRUE(probe.restoreFailures().isEmpty()) << probe.restoreFailures().join(", ").toStdString();
    probe.expectConsistent("restored");

    // Update checks from the Help menu against the real release server.
    tvtest::ReleaseServer server;
    tvtest::InstalledCopy copy(server.indexUrl());
    AppUpdate updater(&window);
    QAction* check = helpMenuAction(window, "CheckForUpdates");
    ASSERT_NE(check, nullptr);
    tvtest::ModalAnswerer answerer;
    answerer.policy = [](const tvtest::SeenBox&) { return QStringLiteral("稍后"); };
    const auto checkFromHelp = [&] {
        const std::size_t before = answerer.seen().size();
        check->trigger();
        EXPECT_TRUE(tvtest::waitUntil([&] { return answerer.seen().size() > before && !updater.isBusy(); }));
        return answerer.seen().size() > before ? answerer.seen().back() : tvtest::SeenBox{};
    };
    const fs::path trust = copy.root() / "update-trust.json";

    // Forged: signed by a key the copy does not trust.
    server.publish(QStringLiteral("1.2.0"), 3, tvtest::testInstallerBytes(), &tvtest::otherSigningKey());
    EXPECT_EQ(checkFromHelp().text, "无法验证更新清单，请联系发布方。");
    EXPECT_FALSE(fs::exists(trust));
    // Rolled back: a version below the running one.
    server.publish(QStringLiteral("1.0.0"), 6, tvtest::testInstallerBytes());
    EXPECT_EQ(checkFromHelp().text, "无法确认更新版本或发布序号，已阻止更新。");
    EXPECT_FALSE(fs::exists(trust));
    // Genuine: offered, answered "later".
    server.publish(QStringLiteral("1.2.0"), 7, tvtest::testInstallerBytes());
    const tvtest::SeenBox offer = checkFromHelp();
    EXPECT_EQ(offer.title, "发现新版本");
    EXPECT_EQ(offer.text, "可更新至 Tarvelo 1.2.0");
    EXPECT_TRUE(offer.buttons.contains("下载并安装")) << offer.buttons.join(", ").toStdString();
    EXPECT_EQ(updater.availableVersionText(), "1.2.0");
    EXPECT_EQ(check->text(), "检查更新…（有新版本 1.2.0）");
    ASSERT_TRUE(fs::exists(trust));
    const std::string trusted = tvtest::readFile(trust);
    // Rolled back: a lower revision after a higher one was recorded.
    server.publish(QStringLiteral("1.2.0"), 6, tvtest::testInstallerBytes());
    EXPECT_EQ(checkFromHelp().text, "无法确认更新版本或发布序号，已阻止更新。");
    EXPECT_EQ(tvtest::readFile(trust), trusted);
    EXPECT_EQ(probe.tabs().size(), 2u) << "the checks leave the workspace alone";
    probe.expectConsistent("after the update checks");
}
