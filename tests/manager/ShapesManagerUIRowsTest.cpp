// The panel's row menu and the commands behind it, offscreen with the menus
// triggered by the test: entry enablement by row kind and busy state, the
// task-row menu, name copy and Cell location, the deletion of a database
// (refusals, success, a held file, an index read that fails after the
// commit, a path that became a folder), the rename, and the export refusal
// for unsaved edits. Each scenario runs in a child process (the index is a
// per-process singleton).
#include <gtest/gtest.h>

#include <QClipboard>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QLineEdit>
#include <QFileInfo>
#include <QPointer>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "ExportFixture.h"
#include "GdsTestWriter.h"
#include "ShapesManagerUIFixture.h"
#include "UnsavedEditSupport.h"
#include "exposure/ExposureJobGuard.h"
#include "tabs/LayoutTabRegistry.h"
#include "tabs/ShapeDrawDialog.h"

namespace {

using namespace managertest;
namespace fs = std::filesystem;

// "text+" or "text-" per entry, separators left out.
QStringList entryStates(QMenu* menu) {
    QStringList states;
    for (QAction* action : menu->actions()) {
        if (!action->isSeparator()) states << action->text() + (action->isEnabled() ? "+" : "-");
    }
    return states;
}

QAction* entry(QMenu* menu, const QString& text) {
    for (QAction* action : menu->actions()) {
        if (action->text() == text) return action;
    }
    return nullptr;
}

std::unique_ptr<ShapeDrawDialog> tabOn(const QString& database, const QString& layerSet, const std::string& kind) {
    DBIndexEntry e;
    e.baseName = layerSet.toStdString();
    e.Name = database.toStdString();
    e.sourceKind = kind;
    e.sourceCellName = "TOP";
    e.desc.mType = kind == "cut_result" ? 1 : 0;
    Multilayers layers;
    layers.desc.mType = e.desc.mType;
    return std::make_unique<ShapeDrawDialog>(e, &layers, database, layerSet, 1, nullptr);
}

struct ShownPanel {
    ShownPanel() {
        window.resize(900, 700);
        panel = new ShapesManagerUI(&window);
        panel->resize(900, 700);
        window.show();
    }
    QWidget window;
    ShapesManagerUI* panel = nullptr;
};

const QString kSource = QStringLiteral("原始图形");
const QString kCut = QStringLiteral("切割后图形");
const QString kIllegal = QStringLiteral("非法图形");

}  // namespace

// --- the menu ------------------------------------------------------------------

TV_CHILD_TEST(PanelRowMenuEntries) {
    app();
    FixtureWorkspace fixture;
    {
        DBIndexEntry edb;
        edb.baseName = "viewer";
        edb.Name = "odd";
        edb.sourceKind = "edb";
        edb.sourcePath = fixture.ws.database("odd").string();
        edb.sourceCellName = "cell";
        edb.desc.mType = 0;
        DBIndexStore::instance().insertEntry(edb);
    }
    ShownPanel shown;
    ShapesManagerUI& panel = *shown.panel;
    ShapesManagerUIProbe probe{panel};
    ASSERT_GE(rowOf(*probe.model(), "viewer", "odd", kSource), 0);

    const QStringList tail = {"重命名+", "复制名称+", "定位到 Cell+"};
    const QStringList busyTail = {"重命名-", "复制名称+", "定位到 Cell+"};
    const struct {
        const char* state;
        QString baseName, database, type;
        QStringList expected;
    } cases[] = {
        {"idle", "TOP", "chipA", kSource,
         QStringList{"打开+", "切割+", "导出 EDB-", "细小图形转线…-", "删除+"} + tail},
        {"idle", "Top", "cutres", kCut,
         QStringList{"打开+", "切割-", "导出 EDB+", "细小图形转线…+", "与原图对比+", "删除+"} + tail},
        {"idle", "viewer", "odd", kSource,
         QStringList{"打开+", "切割-", "导出 EDB-", "细小图形转线…-", "删除+"} + tail},
        {"idle", "weird", "odd", kIllegal,
         QStringList{"打开+", "切割-", "导出 EDB-", "细小图形转线…-", "删除+"} + tail},
        {"cut", "TOP", "chipA", kSource,
         QStringList{"打开+", "切割-", "导出 EDB-", "细小图形转线…-", "删除-"} + tail},
        {"cut", "Top", "cutres", kCut,
         QStringList{"打开+", "切割-", "导出 EDB-", "细小图形转线…-", "与原图对比-", "删除-"} + tail},
        {"import", "TOP", "chipA", kSource,
         QStringList{"打开-", "切割-", "导出 EDB-", "细小图形转线…-", "删除-"} + busyTail},
        {"import", "Top", "cutres", kCut,
         QStringList{"打开-", "切割-", "导出 EDB-", "细小图形转线…-", "与原图对比-", "删除-"} + busyTail},
        {"exposure", "Top", "cutres", kCut,
         QStringList{"打开-", "切割-", "导出 EDB-", "细小图形转线…-", "与原图对比-", "删除-"} + busyTail},
        {"loading", "TOP", "chipA", kSource,
         QStringList{"打开+", "切割+", "导出 EDB-", "细小图形转线…-", "删除-"} + busyTail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.state) + " " + c.baseName.toStdString());
        const std::string state = c.state;
        probe.cutRunning() = state == "cut";
        probe.importStripActive() = state == "import";
        if (state == "loading") probe.loadingDocumentKeys().insert("db:chipA:other:MultilayersTypeOrg");
        std::optional<ExposureJobScope> exposure;
        if (state == "exposure") exposure.emplace();
        QStringList states;
        QString exportTip;
        QString deleteTip;
        QString renameTip;
        QString menuName;
        runMenu(panel, probe, rowOf(*probe.model(), c.baseName, c.database, c.type), [&](QMenu* menu) {
            states = entryStates(menu);
            exportTip = entry(menu, "导出 EDB")->toolTip();
            deleteTip = entry(menu, "删除")->toolTip();
            renameTip = entry(menu, "重命名")->toolTip();
            menuName = menu->objectName();
            EXPECT_EQ(entry(menu, "切割")->objectName(), "cutDatabaseAction");
            EXPECT_EQ(entry(menu, "导出 EDB")->objectName(), "exportEdbAction");
            EXPECT_EQ(entry(menu, "细小图形转线…")->objectName(), "smallShapeProcessAction");
        });
        EXPECT_EQ(states, c.expected);
        if (!c.expected.contains("导出 EDB+")) {
            EXPECT_EQ(exportTip, "仅切割结果数据库可以导出 EDB");
        }
        if (state == "idle") {
            EXPECT_EQ(deleteTip, "删除") << "no refusal: the entry text";
            EXPECT_EQ(renameTip, "重命名");
        }
        // A wait says what it waits for.
        const std::map<std::string, QString> running = {
            {"cut", "正在切割"},
            {"import", "正在导入"},
            {"exposure", "正在导出 EDB 或处理细小图形"},
            {"loading", "正在加载“db:chipA:other:MultilayersTypeOrg”"}};
        if (state != "idle") {
            EXPECT_EQ(deleteTip, "请等待当前加载、导入或切割任务完成后再删除。\n" + running.at(state) + "。");
        }
        // A layout still loading keeps the key it was opened under until its
        // open ends: a rename, which gives tabs new keys, waits for it.
        if (state == "loading") {
            EXPECT_EQ(renameTip, "请等待当前版图加载完成后再重命名。\n" + running.at(state) + "。");
        }
        probe.cutRunning() = false;
        probe.importStripActive() = false;
        probe.loadingDocumentKeys().clear();
    }

    // A row without a cell name cannot be located; copy and locate.
    for (DBIndexEntry& e : probe.databaseEntries()) {
        if (e.Name == "chipA" && e.baseName == "core") e.sourceCellName.clear();
    }
    QStringList states;
    runMenu(panel, probe, rowOf(*probe.model(), "core", "chipA", kSource), [&](QMenu* menu) { states = entryStates(menu); });
    EXPECT_EQ(states.last(), "定位到 Cell-");
    QSignalSpy located(&panel, &ShapesManagerUI::navigateToCellRequested);
    runMenu(panel, probe, rowOf(*probe.model(), "Top", "cutres", kCut), {}, "定位到 Cell");
    ASSERT_EQ(located.size(), 1);
    EXPECT_EQ(located.at(0).at(0).toString(), "Top");
    runMenu(panel, probe, rowOf(*probe.model(), "Top", "cutres", kCut), {}, "复制名称");
    EXPECT_EQ(QApplication::clipboard()->text(), "Top");
    EXPECT_EQ(panel.findChild<QLabel*>("statusLabel")->text(), "已复制图形名称：'Top'");

    // A task row has a menu of its own; its details go to the clipboard.
    GdsImportTaskSnapshot task;
    task.taskId = "t1";
    task.sourcePath = "/x/chip.gds";
    task.state = GdsImportTaskState::Persisting;
    task.ingestRequested = true;
    task.message = "正在写入：第 3 层";
    probe.model()->upsertImportTaskRow(task);
    QString menuName;
    runMenu(panel, probe, probe.model()->findImportTaskRow("t1"), [&](QMenu* menu) {
        menuName = menu->objectName();
        EXPECT_EQ(entryStates(menu), (QStringList{"查看详情+", "复制详情+"}));
    }, "复制详情");
    EXPECT_EQ(menuName, "ImportTaskContextMenu");
    EXPECT_EQ(QApplication::clipboard()->text(), "正在写入：第 3 层");

    // No menu while a deletion runs.
    probe.deletionRunning() = true;
    bool opened = false;
    runMenu(panel, probe, rowOf(*probe.model(), "TOP", "chipA", kSource), [&](QMenu*) { opened = true; });
    EXPECT_FALSE(opened);
    probe.deletionRunning() = false;
}
TEST(ShapesManagerUIRows, MenuEntries) { tvtest::expectChildPassed(tvtest::runChild("PanelRowMenuEntries")); }

// --- deletion --------------------------------------------------------------------

namespace {

// Denies every read of the index table on a connection once it has committed
// a row deletion of it: the deletion job's list read after its commit fails.
std::atomic<bool> denyReadsAfterCommit{false};

// State per connection: 0, 1 after a row deletion of the index was
// prepared, 2 once the transaction that carries it commits.
int authorizeAfterCommit(void* state, int action, const char* a, const char* b, const char*, const char*) {
    int& stage = *static_cast<int*>(state);
    const std::string name = a != nullptr ? a : "";
    if (stage == 0 && action == SQLITE_DELETE && name == "DBIndex") stage = 1;
    if (stage == 1 && action == SQLITE_TRANSACTION && name == "COMMIT") stage = 2;
    // The deletion's own check after the commit reads only Name; the list
    // read takes every column.
    const std::string column = b != nullptr ? b : "";
    if (stage == 2 && action == SQLITE_READ && name == "DBIndex" && column == "baseName") return SQLITE_DENY;
    return SQLITE_OK;
}

int installAuthorizer(sqlite3* db, char**, const sqlite3_api_routines*) {
    if (denyReadsAfterCommit.load()) {
        // One flag per connection, kept for the process (a test child) where
        // a leak check still sees it after the connection is closed.
        static std::mutex statesMutex;
        static std::list<int> states;
        const std::lock_guard<std::mutex> lock(statesMutex);
        sqlite3_set_authorizer(db, authorizeAfterCommit, &states.emplace_back(0));
    }
    return SQLITE_OK;
}

}  // namespace

TV_CHILD_TEST(PanelDeletion) {
    app();
    FixtureWorkspace fixture;
    ShownPanel shown;
    ShapesManagerUI& panel = *shown.panel;
    ShapesManagerUIProbe probe{panel};
    LayoutTabRegistry registry;
    panel.setOpenTabRegistry(&registry);
    ModalResponder responder("&Yes");
    const auto selectRow = [&](const QString& base, const QString& database, const QString& type) {
        probe.table()->selectionModel()->setCurrentIndex(probe.model()->index(rowOf(*probe.model(), base, database, type), 0),
                                                         QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    };

    // Refused while a tab shows the database under another letter case, a
    // tab loads, or an import holds a source.
    std::unique_ptr<ShapeDrawDialog> tab = tabOn("CHIPA", "TOP", "db");
    registry.registerTab(tab.get());
    selectRow("TOP", "chipA", kSource);
    panel.on_deleteTable_clicked();
    registry.unregisterTab(tab.get());
    tab.reset();
    auto* child = tabOn("chipa", "core", "db").release();
    child->setParent(&panel);
    panel.on_deleteTable_clicked();
    delete child;
    probe.loadingDocumentKeys().insert("db:x:y:MultilayersTypeOrg");
    panel.on_deleteTable_clicked();
    probe.loadingDocumentKeys().clear();
    auto latch = std::make_shared<std::atomic<bool>>(false);
    tvtest::TempDir dir;
    ASSERT_FALSE(startParkedImport(*probe.importCoordinator(), dir.path(), latch).isEmpty());
    panel.on_deleteTable_clicked();
    latch->store(true);
    ASSERT_TRUE(loopUntil([&] { return !probe.importCoordinator()->hasSourceInWork(); }));
    const QString tabOpen = "暂时无法删除|请先关闭该数据库对应的图形页面，再删除数据库。";
    const QString busy = "暂时无法删除|请等待当前加载、导入或切割任务完成后再删除。";
    EXPECT_EQ(responder.boxes, (QStringList{tabOpen, tabOpen, busy, busy}));
    EXPECT_TRUE(fs::exists(fixture.ws.database("chipA")));
    responder.boxes.clear();

    // The job held on the index: the dialog cannot be closed, nor the window.
    {
        sqlite3* holder = nullptr;
        ASSERT_EQ(sqlite3_open(fixture.ws.index().string().c_str(), &holder), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
        selectRow("TOP", "chipA", kSource);
        panel.on_deleteTable_clicked();
        EXPECT_TRUE(panel.isDeletionRunning());
        EXPECT_TRUE(panel.hasBackgroundWork());
        auto* progress = panel.findChild<QProgressDialog*>("DatabaseDeleteProgress");
        ASSERT_NE(progress, nullptr);
        EXPECT_EQ(progress->windowTitle(), "删除数据库");
        EXPECT_EQ(progress->labelText(), "正在删除数据库，请稍候…");
        EXPECT_EQ(progress->windowModality(), Qt::ApplicationModal);
        EXPECT_FALSE(progress->close());
        QTest::keyClick(progress, Qt::Key_Escape);
        EXPECT_TRUE(progress->isVisible());
        EXPECT_FALSE(shown.window.close());
        EXPECT_TRUE(shown.window.isVisible());
        EXPECT_FALSE(probe.table()->isEnabled());
        sqlite3_exec(holder, "ROLLBACK;", nullptr, nullptr, nullptr);
        sqlite3_close(holder);
    }
    ASSERT_TRUE(loopUntil([&] { return !panel.isDeletionRunning(); }));
    EXPECT_TRUE(probe.table()->isEnabled());
    EXPECT_FALSE(fs::exists(fixture.ws.database("chipA")));
    EXPECT_EQ(rowOf(*probe.model(), "TOP", "chipA", kSource), -1);
    EXPECT_EQ(rowOf(*probe.model(), "core", "chipA", kSource), -1);
    EXPECT_EQ(panel.findChild<QLabel*>("statusLabel")->text(), "数据库“chipA”已删除");
    EXPECT_EQ(responder.boxes, QStringList{"确认删除|确定删除数据库“chipA”吗？其中的原始图形、切割结果及关联数据将一起删除，此操作不可撤销。"});
    ASSERT_TRUE(loopUntil([&] { return panel.findChild<QProgressDialog*>("DatabaseDeleteProgress") == nullptr; }));
    responder.boxes.clear();

    // Held open by a second process: code 1, the row stays and is reselected.
    {
        QProcess holder;
        holder.setStandardInputFile(QString::fromStdString(fixture.ws.database("laptop").string()));
        holder.start("sleep", {"30"});
        ASSERT_TRUE(holder.waitForStarted());
        selectRow("misc", "laptop", kSource);
        const QVariant key =
            probe.table()->currentIndex().data(GdsDatabaseListModel::DocumentKeyRole);
        panel.on_deleteTable_clicked();
        ASSERT_TRUE(loopUntil([&] { return !panel.isDeletionRunning() && responder.boxes.size() == 2; }));
        EXPECT_EQ(responder.boxes.value(1),
                  "删除失败|数据库被占用或仍有待恢复数据。请关闭相关图形页面及其他程序后重试。");
        EXPECT_TRUE(fs::exists(fixture.ws.database("laptop")));
        EXPECT_GE(rowOf(*probe.model(), "misc", "laptop", kSource), 0);
        const QModelIndexList selected = probe.table()->selectionModel()->selectedRows(0);
        ASSERT_EQ(selected.size(), 1);
        EXPECT_EQ(selected.first().data(GdsDatabaseListModel::DocumentKeyRole), key);
        holder.kill();
        holder.waitForFinished();
    }
    responder.boxes.clear();

    // A path that became a folder: the index's refusal, nothing lost.
    fs::remove(fixture.ws.database("laptop"));
    fs::create_directory(fixture.ws.database("laptop"));
    selectRow("misc", "laptop", kSource);
    panel.on_deleteTable_clicked();
    ASSERT_TRUE(loopUntil([&] { return !panel.isDeletionRunning() && responder.boxes.size() == 2; }));
    EXPECT_EQ(responder.boxes.value(1),
              "删除失败|未能完成数据库删除（错误码 3）。请刷新列表并检查文件状态后重试。");
    EXPECT_TRUE(fs::is_directory(fixture.ws.database("laptop")));
    EXPECT_GE(rowOf(*probe.model(), "misc", "laptop", kSource), 0);
    responder.boxes.clear();

    // Deleted, but the index cannot be read afterwards: the rows leave by name.
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(installAuthorizer));
    denyReadsAfterCommit = true;
    selectRow("Top", "cutres", kCut);
    panel.on_deleteTable_clicked();
    ASSERT_TRUE(loopUntil([&] { return !panel.isDeletionRunning() && responder.boxes.size() == 2; }));
    denyReadsAfterCommit = false;
    EXPECT_EQ(responder.boxes.value(1), "删除结果提示|数据库已删除，但列表读取失败，请稍后刷新。")
        << responder.boxes.join(";").toStdString();
    EXPECT_FALSE(fs::exists(fixture.ws.database("cutres")));
    EXPECT_EQ(rowOf(*probe.model(), "Top", "cutres", kCut), -1);
    EXPECT_GE(rowOf(*probe.model(), "misc", "laptop", kSource), 0);
}
TEST(ShapesManagerUIRows, Deletion) { tvtest::expectChildPassed(tvtest::runChild("PanelDeletion")); }

// --- rename and export -----------------------------------------------------------

TV_CHILD_TEST(PanelRenameAndExport) {
    app();
    FixtureWorkspace fixture;
    ShownPanel shown;
    ShapesManagerUI& panel = *shown.panel;
    ShapesManagerUIProbe probe{panel};
    ModalResponder responder;
    QString answer;
    QTimer inputs;
    QObject::connect(&inputs, &QTimer::timeout, [&] {
        auto* input = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        if (input == nullptr || !input->isVisible()) return;
        EXPECT_EQ(input->windowTitle(), "重命名");
        EXPECT_EQ(input->labelText(), "请输入新名称：");
        input->setTextValue(answer);
        input->accept();
    });
    inputs.start(5);
    auto* status = panel.findChild<QLabel*>("statusLabel");
    const auto rename = [&](const QString& from, const QString& to) {
        answer = to;
        runMenu(panel, probe, rowOf(*probe.model(), from, "chipA", kSource), {}, "重命名");
    };

    rename("TOP", "TOP");
    rename("TOP", "   ");
    rename("TOP", "core");
    EXPECT_EQ(responder.boxes, (QStringList{"重命名失败|名称不能为空！", "重命名失败|名称'core'已存在！"}));
    EXPECT_FALSE(status->isVisibleTo(&panel)) << "the same name does nothing";
    rename("TOP", " TOP 2 ");
    EXPECT_EQ(status->text(), "图形'TOP'已重命名为' TOP 2 '");
    EXPECT_GE(rowOf(*probe.model(), " TOP 2 ", "chipA", kSource), 0) << "stored untrimmed";
    EXPECT_EQ(rowOf(*probe.model(), "TOP", "chipA", kSource), -1);
    rename(" TOP 2 ", "it's \"quoted\"");
    EXPECT_GE(rowOf(*probe.model(), "it's \"quoted\"", "chipA", kSource), 0);
    rename("it's \"quoted\"", "DBIndex");
    const bool renamed = rowOf(*probe.model(), "DBIndex", "chipA", kSource) >= 0;
    const bool kept = rowOf(*probe.model(), "it's \"quoted\"", "chipA", kSource) >= 0;
    EXPECT_NE(renamed, kept) << "the layer set is listed under exactly one name";
    EXPECT_TRUE(fs::exists(fixture.ws.database("chipA")));
    EXPECT_TRUE(fs::exists(fixture.ws.index()));

    // A database gone since the list was read: the index row takes the new
    // name, but the list read after it has no such layer set, and says so.
    responder.boxes.clear();
    status->clear();
    fs::remove(fixture.ws.database("laptop"));
    answer = "elsewhere";
    runMenu(panel, probe, rowOf(*probe.model(), "misc", "laptop", kSource), {}, "重命名");
    EXPECT_EQ(responder.boxes, QStringList{"重命名失败|刷新后的列表中没有'elsewhere'，图形'misc'未能改名。"});
    EXPECT_EQ(status->text(), "") << "no rename is reported";
    EXPECT_EQ(rowOf(*probe.model(), "elsewhere", "laptop", kSource), -1);

    // Export of a cut result while a tab on its database has unsaved edits.
    responder.boxes.clear();
    LayoutTabRegistry registry;
    panel.setOpenTabRegistry(&registry);
    std::unique_ptr<ShapeDrawDialog> tab = tabOn("CutRes", "Top", "cut_result");
    makeDirty(*tab);
    ASSERT_TRUE(tab->hasUnsavedEdits());
    registry.registerTab(tab.get());
    runMenu(panel, probe, rowOf(*probe.model(), "Top", "cutres", kCut), {}, "导出 EDB");
    runMenu(panel, probe, rowOf(*probe.model(), "Top", "cutres", kCut), {}, "细小图形转线…");
    EXPECT_EQ(responder.boxes, (QStringList{"暂时无法导出|请先保存或取消该数据库的未保存编辑。",
                                            "暂时无法导出|请先保存或取消该数据库的未保存编辑。"}));
    registry.unregisterTab(tab.get());

    // Without the edits, a small-shape result is listed and opened as a tab
    // (the cut result now a real one with shapes).
    fs::remove(fixture.ws.database("cutres"));
    StandardCutResultRequest cut = edbtest::cutRequest(fixture.ws.database("cutres"));
    cut.records = {edbtest::polygonRecord(1, 0, 0, {{-1100, -200}, {-900, -200}, {-900, 0}, {-1100, 0}})};
    edbtest::writeCutResult(cut);
    responder.boxes.clear();
    QPointer<ShapeDrawDialog> resultTab;
    // Kept as the window keeps a tab it admits: in its registry.
    QObject::connect(&panel, &ShapesManagerUI::DrawDailogUICreated, &panel, [&](ShapeDrawDialog* created) {
        resultTab = created;
        registry.registerTab(created);
    });
    QTimer options;
    options.setInterval(5);
    QObject::connect(&options, &QTimer::timeout, [] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr || dialog->objectName() != "smallShapeOptions") return;
        dialog->findChild<QLineEdit*>("smallShapeOutputName")->setText("cutres_lines");
        dialog->accept();
    });
    options.start();
    runMenu(panel, probe, rowOf(*probe.model(), "Top", "cutres", kCut), {}, "细小图形转线…");
    options.stop();
    ASSERT_EQ(responder.boxes.size(), 1);
    EXPECT_TRUE(responder.boxes.front().startsWith("处理完成|")) << responder.boxes.front().toStdString();
    EXPECT_TRUE(fs::exists(fixture.ws.database("cutres_lines")));
    ASSERT_FALSE(resultTab.isNull());
    EXPECT_EQ(resultTab->viewState().databaseName, "cutres_lines");
    EXPECT_EQ(resultTab->viewState().sourcePath,
              QFileInfo(QString::fromStdString(fixture.ws.database("cutres_lines").string())).absoluteFilePath());
    EXPECT_EQ(probe.loadingDocumentKeys().size(), 1) << "the result's open is under way";
    delete resultTab.data();
    EXPECT_TRUE(loopUntil([&] { return probe.loadingDocumentKeys().isEmpty(); })) << "closing the tab ends it";
}
TEST(ShapesManagerUIRows, RenameAndExport) { tvtest::expectChildPassed(tvtest::runChild("PanelRenameAndExport")); }
