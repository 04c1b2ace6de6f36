// The database manager panel on real widgets (offscreen): its frame, the list
// over a fixture workspace, filter and selection, document keys, workflow
// targets and refusals, close handling and destruction. The index is a
// process-wide singleton, so each scenario runs in a child process with a
// data root of its own.
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMetaProperty>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "ShapesManagerUIFixture.h"
#include "canvas/LayoutGeometrySession.h"
#include "exposure/ExposureJobGuard.h"
#include "import/GdsImportCoordinator.h"
#include "display/ShapePropertySave.h"
#include "tabs/LayoutTabRegistry.h"
#include "tabs/ShapeDrawDialog.h"

namespace {

using namespace managertest;
using namespace std::chrono_literals;

// Type labels as the list shows them, passed to rowOf with the layer set and the database. The
// type is needed because TOP in chipA is listed both as an original and as a cut set. The filter
// and the target line word a cut set differently, as 切割结果, so kSingle does not fit there.
const QString kOrg = QStringLiteral("原始图形");
const QString kSingle = QStringLiteral("切割后图形");
const QString kIllegal = QStringLiteral("非法图形");
const QString kWait = QStringLiteral("请等待当前任务结束");

// Finds a workflow action by object name and returns null when none matches. Callers use the
// pointer without a check, so the names they pass have to be among those checked in
// PanelFrameAtStart.
QAction* action(ShapesManagerUI& panel, const char* name) {
    for (QAction* a : panel.workflowActions()) {
        if (a->objectName() == QLatin1String(name)) return a;
    }
    return nullptr;
}

// Selects through the selection model, so the panel gets the same selection signals as from a
// click. ASSERT_GE leaves this helper alone, not the calling scenario: with a negative row the
// failure is recorded, the earlier selection stays and the caller goes on.
void select(ShapesManagerUIProbe& probe, int row) {
    ASSERT_GE(row, 0);
    probe.table()->selectionModel()->select(probe.model()->index(row, 0),
                                            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

QString targetLabelText(ShapesManagerUI& panel) {
    return panel.findChild<QLabel*>("DatabaseWorkflowTarget")->text();
}

// Builds a tab without a database behind it. The layer set goes into baseName and the database
// into Name, while the cell is fixed to TOP. The caller owns the tab, and PanelWorkflowEnablement
// relies on that to delete one while the panel still has it as its active tab.
std::unique_ptr<ShapeDrawDialog> makeTab(const std::string& kind, const std::string& path, int mType,
                                         const QString& database, const QString& layerSet) {
    DBIndexEntry entry;
    entry.baseName = layerSet.toStdString();
    entry.Name = database.toStdString();
    entry.sourceKind = kind;
    entry.sourcePath = path;
    entry.sourceCellName = "TOP";
    entry.desc.mType = mType;
    // The tab describes its source by the layer set it was given.
    Multilayers layers;
    // The same type number goes into the entry and into the layers, so the tab cannot get two
    // different answers about what it holds.
    layers.desc.mType = mType;
    return std::make_unique<ShapeDrawDialog>(entry, &layers, database, layerSet, 1, nullptr);
}

// --- frame -----------------------------------------------------------------

TV_CHILD_TEST(PanelFrameAtStart) {
    app();
    // Declared before the panel so that the workspace exists when the panel first reads its list,
    // and is destroyed after the panel. The other scenarios keep this order too.
    FixtureWorkspace fixture;
    ShapesManagerUI panel;
    ShapesManagerUIProbe probe{panel};

    EXPECT_EQ(panel.objectName(), "ShapesManagerUI");
    EXPECT_EQ(panel.windowTitle(), "数据库管理");
    EXPECT_STREQ(panel.metaObject()->className(), "ShapesManagerUI");
    // An unknown name gives index -1 and with it an invalid QMetaProperty, which the assertion
    // below catches. The property has to be readable by name, as the tab registry depends on it,
    // but not writable from outside.
    const QMetaProperty cutProperty = panel.metaObject()->property(panel.metaObject()->indexOfProperty("cutRunning"));
    ASSERT_TRUE(cutProperty.isValid());
    EXPECT_FALSE(cutProperty.isWritable());
    EXPECT_EQ(panel.property("cutRunning"), QVariant(false));
    // The probe hands out a reference to the panel's own flag, so this checks that the property
    // follows the flag and is not a value stored once. It is lowered again because a running cut
    // would disturb the idle checks further down.
    probe.cutRunning() = true;
    EXPECT_EQ(panel.property("cutRunning"), QVariant(true));
    probe.cutRunning() = false;

    const struct {
        const char* name;
        const char* text;
        bool visible;
    } buttons[] = {{"reloadBtn", "刷新", true},    {"openDialog", "打开", false}, {"importFromImage", "导入…", true},
                   {"convertImage", "切割", false}, {"deleteTable", "删除", false}};
    for (const auto& b : buttons) {
        auto* button = panel.findChild<QPushButton*>(b.name);
        ASSERT_NE(button, nullptr) << b.name;
        EXPECT_EQ(button->text(), QString::fromUtf8(b.text)) << b.name;
        // The panel is not shown in this scenario, so isVisible() would be false for all the
        // buttons. isVisibleTo() asks whether a button would appear if the panel were shown.
        EXPECT_EQ(button->isVisibleTo(&panel), b.visible) << b.name;
    }
    EXPECT_EQ(panel.findChild<QLabel*>("DatabaseHeading")->text(), "版图数据");
    EXPECT_TRUE(panel.findChild<QLabel*>("DatabaseHeading")->isVisibleTo(&panel));
    EXPECT_FALSE(panel.findChild<QWidget*>("ImportProgressPanel")->isVisibleTo(&panel));
    EXPECT_FALSE(panel.findChild<QPushButton*>("ImportCancelButton")->isEnabled());
    auto* bar = panel.findChild<QProgressBar*>("ImportProgressBar");
    EXPECT_EQ(bar->maximum(), 10000);
    EXPECT_EQ(bar->value(), 0);
    EXPECT_FALSE(panel.findChild<QLabel*>("statusLabel")->isVisibleTo(&panel));

    auto* grid = panel.findChild<QGridLayout*>("gridLayout");
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->contentsMargins(), QMargins(12, 12, 12, 12));
    EXPECT_EQ(grid->verticalSpacing(), 10);
    auto* search = panel.findChild<QLineEdit*>("DatabaseSearch");
    auto* filter = panel.findChild<QComboBox*>("DatabaseTypeFilter");
    ASSERT_NE(search, nullptr);
    ASSERT_NE(filter, nullptr);
    // The search field sits inside a container widget, so the grid cell holds its parent and not
    // the field itself. The other three cells hold their widgets directly.
    EXPECT_EQ(grid->itemAtPosition(2, 0)->widget(), search->parentWidget());
    EXPECT_EQ(grid->itemAtPosition(3, 0)->widget(), probe.table());
    EXPECT_EQ(grid->itemAtPosition(4, 0)->widget(), panel.findChild<QLabel*>("DatabaseWorkflowTarget"));
    EXPECT_EQ(grid->itemAtPosition(5, 0)->widget(), panel.findChild<QLabel*>("statusLabel"));
    EXPECT_EQ(search->placeholderText(), "搜索数据库、图形或 Cell");
    EXPECT_EQ(search->accessibleName(), "搜索数据库、图形或 Cell");
    EXPECT_TRUE(search->isClearButtonEnabled());
    EXPECT_EQ(filter->accessibleName(), "数据类型筛选");
    ASSERT_EQ(filter->count(), 3);
    EXPECT_EQ(filter->itemText(0), "全部数据");
    EXPECT_EQ(filter->itemText(1), "原始图形");
    EXPECT_EQ(filter->itemText(2), "切割结果");

    QTableView* table = probe.table();
    EXPECT_EQ(table->objectName(), "ShapeTable");
    EXPECT_EQ(table->model(), probe.model());
    EXPECT_TRUE(table->isSortingEnabled());
    EXPECT_EQ(table->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(table->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(table->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_TRUE(table->alternatingRowColors());
    EXPECT_FALSE(table->showGrid());
    EXPECT_FALSE(table->verticalHeader()->isVisibleTo(&panel));
    EXPECT_EQ(table->verticalHeader()->defaultSectionSize(), 34);
    // Column 1 stretches over whatever width is left, so no width is expected of it below. Columns
    // 0, 2 and 3 have fixed starting widths.
    EXPECT_EQ(table->horizontalHeader()->sectionResizeMode(0), QHeaderView::Interactive);
    EXPECT_EQ(table->horizontalHeader()->sectionResizeMode(1), QHeaderView::Stretch);
    EXPECT_EQ(table->horizontalHeader()->sectionResizeMode(3), QHeaderView::Interactive);
    EXPECT_EQ(table->columnWidth(0), 85);
    EXPECT_EQ(table->columnWidth(2), 64);
    EXPECT_EQ(table->columnWidth(3), 88);
    EXPECT_EQ(table->contextMenuPolicy(), Qt::CustomContextMenu);

    const QList<QAction*> actions = panel.workflowActions();
    ASSERT_EQ(actions.size(), 5);
    // The order matters as well as the names, since the loop compares by position. Import comes
    // first here, so these positions are one ahead of the action numbers that workflowRefusal
    // takes, where 0 is Open.
    const char* names[] = {"WorkflowImport", "WorkflowOpen", "WorkflowCut", "WorkflowCompare", "WorkflowExport"};
    const char* texts[] = {"导入版图…", "打开", "切割…", "原图对比", "导出 EDB…"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(actions[i]->objectName(), names[i]);
        EXPECT_EQ(actions[i]->text(), QString::fromUtf8(texts[i]));
        EXPECT_EQ(actions[i]->parent(), &panel);
    }
    EXPECT_EQ(actions[0]->toolTip(), "导入 GDS、CIF 或 EBW 文件");
    EXPECT_TRUE(actions[0]->isEnabled());
    EXPECT_FALSE(panel.hasBackgroundWork());
    EXPECT_FALSE(panel.isCancelled());

    // The percent callback re-emits; the others do nothing.
    QSignalSpy percents(&panel, &ShapesManagerUI::progressEmit);
    ProgressCallbackPercents& callback = panel;
    // Called through the callback interface, as a conversion would call it. QSignalSpy records the
    // emission directly, so no event loop has to run, and the count of 1 below also proves that
    // stage and detail emit nothing here.
    callback.percent(12.5);
    callback.stage(3);
    callback.detail("x");
    ASSERT_EQ(percents.size(), 1);
    EXPECT_EQ(percents.at(0).at(0).toDouble(), 12.5);

    // The Open button is left out of the busy set on purpose: it has to stay enabled while the
    // four others are blocked.
    panel.setCommandButtonsBusy(true);
    for (const char* name : {"reloadBtn", "importFromImage", "convertImage", "deleteTable"}) {
        EXPECT_FALSE(panel.findChild<QPushButton*>(name)->isEnabled()) << name;
    }
    EXPECT_TRUE(panel.findChild<QPushButton*>("openDialog")->isEnabled());
    panel.setCommandButtonsBusy(false);
    EXPECT_TRUE(panel.findChild<QPushButton*>("deleteTable")->isEnabled());

    // Busy sources of hasBackgroundWork, one at a time.
    probe.loadingDocumentKeys().insert("db:x:y:MultilayersTypeOrg");
    EXPECT_TRUE(panel.hasBackgroundWork());
    probe.loadingDocumentKeys().clear();
    {
        // The braces end the exposure job before the deletion flag is tested. If the scope were
        // still alive, the last check would pass because of the exposure and say nothing about
        // deletion.
        ExposureJobScope exposure;
        EXPECT_TRUE(panel.hasBackgroundWork());
    }
    probe.deletionRunning() = true;
    EXPECT_TRUE(panel.hasBackgroundWork());
}
// The string has to repeat the name given to TV_CHILD_TEST above. It is plain text to the
// compiler, so renaming a scenario means changing it in both places.
TEST(ShapesManagerUI, FrameAtStart) { tvtest::expectChildPassed(tvtest::runChild("PanelFrameAtStart")); }

TV_CHILD_TEST(PanelStatusMessages) {
    app();
    FixtureWorkspace fixture;
    ShapesManagerUI panel;
    panel.show();
    auto* label = panel.findChild<QLabel*>("statusLabel");
    // One clock times the whole scenario. The first message starts near 0 ms and would end near
    // 3000; the second starts near 1000 and should end near 4000.
    QElapsedTimer clock;
    clock.start();
    panel.showStatusMessage("first", 3000);
    EXPECT_TRUE(label->isVisible());
    spinUntil([&] { return clock.elapsed() >= 1000; });
    panel.showStatusMessage("second", 3000);
    const qint64 secondShown = clock.elapsed();
    // Past the first message's end: the second one still shows.
    spinUntil([&] { return clock.elapsed() >= secondShown + 2500; }, 10000);
    // By now about 3500 ms have passed, 500 more than the first message was given. If the first
    // message's timer still counted, it would have hidden the label under the second message.
    EXPECT_TRUE(label->isVisible());
    EXPECT_EQ(label->text(), "second");
    ASSERT_TRUE(spinUntil([&] { return !label->isVisible(); }, 3000));
    // The 100 ms below the requested 3000 leave room for timer inaccuracy. The check fails if the
    // label was cleared by anything that started before the second message.
    EXPECT_GE(clock.elapsed() - secondShown, 2900);
    EXPECT_EQ(label->text(), "");

    // A duration of 0 means that the message has no end. The test watches it for 300 ms, long
    // enough to catch a timer that fires at once.
    panel.showStatusMessage("stays", 0);
    spin(300);
    EXPECT_TRUE(label->isVisible());
}
TEST(ShapesManagerUI, StatusMessageKeepsItsFullTime) {
    tvtest::expectChildPassed(tvtest::runChild("PanelStatusMessages"));
}

// --- list, filter, selection ------------------------------------------------

TV_CHILD_TEST(PanelListFilterAndSelection) {
    app();
    FixtureWorkspace fixture;
    ShapesManagerUI panel;
    ShapesManagerUIProbe probe{panel};
    GdsDatabaseListModel& model = *probe.model();
    auto* search = panel.findChild<QLineEdit*>("DatabaseSearch");
    auto* filter = panel.findChild<QComboBox*>("DatabaseTypeFilter");

    // These row numbers are looked up once and used to the end of the scenario, also after the
    // task row is added. They hold as long as adding that row does not move the others and nothing
    // sorts or reloads the list in between.
    const int topOrg = rowOf(model, "TOP", "chipA", kOrg);
    const int topSingle = rowOf(model, "TOP", "chipA", kSingle);
    const int core = rowOf(model, "core", "chipA", kOrg);
    const int laptop = rowOf(model, "misc", "laptop", kOrg);
    const int cut = rowOf(model, "Top", "cutres", kSingle);
    const int weird = rowOf(model, "weird", "odd", kIllegal);
    const int empty = rowOf(model, "", "odd", kIllegal);
    for (int row : {topOrg, topSingle, core, laptop, cut, weird, empty}) ASSERT_GE(row, 0);
    // Compared before the import task row is added, because that row does not come from the
    // database entries and would make the two counts differ.
    ASSERT_EQ(static_cast<int>(probe.databaseEntries().size()), model.rowCount());
    EXPECT_TRUE(model.index(0, 0).data(GdsDatabaseListModel::DocumentKeyRole).toString().startsWith("db:"));
    EXPECT_EQ(model.index(cut, 2).data().toString(), "Top");

    // A running import shows as a task row that every filter keeps.
    GdsImportTaskSnapshot snapshot;
    snapshot.taskId = "task-1";
    snapshot.sourcePath = "/imports/nothing.gds";
    snapshot.state = GdsImportTaskState::Persisting;
    snapshot.ingestRequested = true;
    model.upsertImportTaskRow(snapshot);
    const int taskRow = model.findImportTaskRow("task-1");

    QTableView* table = probe.table();
    // The search ignores case and looks inside words: "top" finds TOP, Top and the database name
    // laptop. The task row has no "top" in its path or id and stays visible all the same.
    search->setText("top");
    for (int row : {topOrg, topSingle, laptop, cut, taskRow}) EXPECT_FALSE(table->isRowHidden(row)) << row;
    for (int row : {core, weird, empty}) EXPECT_TRUE(table->isRowHidden(row)) << row;
    // Blanks are trimmed away, which leaves an empty search, and an empty search hides nothing.
    search->setText("   ");
    for (int row = 0; row < model.rowCount(); ++row) EXPECT_FALSE(table->isRowHidden(row)) << "blank search " << row;
    search->setText(" CELL ");
    EXPECT_FALSE(table->isRowHidden(weird)) << "trimmed, any case, column 2";
    EXPECT_TRUE(table->isRowHidden(topOrg));
    search->clear();

    // Index 2 is the cut result filter and index 1 the original one. The illegal rows weird and
    // empty belong to neither, so they are seen under index 0 alone.
    filter->setCurrentIndex(2);
    for (int row : {topSingle, cut, taskRow}) EXPECT_FALSE(table->isRowHidden(row)) << row;
    for (int row : {topOrg, core, laptop, weird, empty}) EXPECT_TRUE(table->isRowHidden(row)) << row;
    filter->setCurrentIndex(1);
    for (int row : {topOrg, core, laptop, taskRow}) EXPECT_FALSE(table->isRowHidden(row)) << row;
    for (int row : {topSingle, cut, weird, empty}) EXPECT_TRUE(table->isRowHidden(row)) << row;
    // Back to all data, since the selections below also use rows of illegal type, which both other
    // filter settings hide.
    filter->setCurrentIndex(0);

    // Two rows differing only in their type resolve to their own entries.
    QString layerSet, database, type;
    DBIndexEntry entry;
    select(probe, topOrg);
    ASSERT_TRUE(panel.currentListSelection(layerSet, database, type, entry));
    EXPECT_EQ(entry.desc.mType, 0);
    EXPECT_EQ(entry.sourceKind, "db");
    EXPECT_EQ(type, kOrg);
    // The first line is built from the selection in the order database, layer set, cell, type; the
    // second is a fixed hint that also appears when nothing is selected. This label and the Open
    // tooltip include the cell, whereas the text sent with workflowTargetChanged and the Cut
    // tooltip leave it out.
    EXPECT_EQ(targetLabelText(panel), "列表选择：chipA · TOP · Cell TOP · 原始图形\n双击打开版图 · 右键查看更多操作");
    QAction* open = action(panel, "WorkflowOpen");
    EXPECT_TRUE(open->isEnabled());
    EXPECT_EQ(open->toolTip(), "打开列表选择\n列表选择：chipA · TOP · Cell TOP · 原始图形");
    select(probe, topSingle);
    ASSERT_TRUE(panel.currentListSelection(layerSet, database, type, entry));
    EXPECT_EQ(entry.desc.mType, 1);
    EXPECT_EQ(entry.tableName, "TOP");
    EXPECT_EQ(type, kSingle);

    // A task row or nothing selected is no selection.
    select(probe, taskRow);
    EXPECT_FALSE(panel.currentListSelection(layerSet, database, type, entry));

    // Filtering out the selected row clears the selection.
    select(probe, core);
    ASSERT_TRUE(panel.currentListSelection(layerSet, database, type, entry));
    // The core row does not match "top" and becomes hidden. Its selection has to go with it, or
    // Open would act on a row the user can no longer see.
    search->setText("top");
    EXPECT_TRUE(table->selectionModel()->selectedRows(0).isEmpty());
    EXPECT_EQ(targetLabelText(panel), "在数据库列表中选择一项，或导入新版图。\n双击打开版图 · 右键查看更多操作");
    EXPECT_FALSE(open->isEnabled());
    EXPECT_EQ(open->toolTip(), "请先选择数据库列表中的数据");
    search->clear();

    // Rows with damaged names are listed and can be selected; none crashes.
    select(probe, empty);
    // An empty layer set name is still a valid selection, so emptiness must not be used as the
    // sign that nothing is selected. The return value is that sign.
    ASSERT_TRUE(panel.currentListSelection(layerSet, database, type, entry));
    EXPECT_EQ(entry.baseName, "");
    // fromUtf8 turns the invalid byte into the replacement character, and the row is found under
    // that text. What the calls below do with the entry is not checked, just that they return.
    const int damaged = rowOf(model, QString::fromUtf8("bad\xff"), "odd", kIllegal);
    ASSERT_GE(damaged, 0);
    select(probe, damaged);
    panel.refreshWorkflowSummary();
    panel.runWorkflowAction(ShapesManagerUI::WorkflowOpen);

    // The list's key of a plain layer set is the key the panel opens it under.
    for (int row = 0; row < model.rowCount(); ++row) {
        // Task rows have no database entry, and entries of other kinds may get a key built from
        // their source path, so the comparison is limited to kind "db". For those the list and the
        // panel build the key separately and have to agree, or an open document could not be
        // matched to its row.
        if (model.isImportTaskRow(model.index(row, 0))) continue;
        select(probe, row);
        if (!panel.currentListSelection(layerSet, database, type, entry)) continue;
        if (entry.sourceKind != "db") continue;
        EXPECT_EQ(panel.documentKeyForEntry(entry, database, layerSet),
                  model.index(row, 2).data(GdsDatabaseListModel::DocumentKeyRole).toString())
            << row;
    }
}
TEST(ShapesManagerUI, ListFilterAndSelection) {
    tvtest::expectChildPassed(tvtest::runChild("PanelListFilterAndSelection"));
}

// The list is in the order its header's arrow shows from the start (the
// layer-set name, ascending), and keeps the arrow's order through reloads.
TV_CHILD_TEST(PanelListSortedAsTheArrowShows) {
    app();
    FixtureWorkspace fixture;
    ShapesManagerUI panel;
    ShapesManagerUIProbe probe{panel};
    GdsDatabaseListModel& model = *probe.model();
    QHeaderView* header = probe.table()->horizontalHeader();
    // Collects a column's display text in model order. The table shows this model directly, with
    // no proxy between them, so model order is also the order on screen.
    const auto column = [&](int section) {
        QStringList texts;
        for (int row = 0; row < model.rowCount(); ++row) texts << model.index(row, section).data().toString();
        return texts;
    };
    // Gives the expected order using QString's own comparison, which does not depend on the
    // locale. Descending swaps the operands instead of negating the result, because
    // std::stable_sort needs a comparison that is false for equal texts.
    const auto sorted = [](QStringList texts, Qt::SortOrder order) {
        std::stable_sort(texts.begin(), texts.end(), [order](const QString& a, const QString& b) {
            return order == Qt::AscendingOrder ? a < b : b < a;
        });
        return texts;
    };

    // A list of one or two rows could be in order by chance, so the fixture has to supply several.
    ASSERT_GE(model.rowCount(), 5);
    EXPECT_TRUE(header->isSortIndicatorShown());
    EXPECT_EQ(header->sortIndicatorSection(), 0);
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::AscendingOrder);
    EXPECT_EQ(column(0), sorted(column(0), Qt::AscendingOrder)) << column(0).join(" | ").toStdString();

    // Another column chosen by the user, then a reload: still that order.
    header->setSortIndicator(1, Qt::DescendingOrder);
    // The reload reads the rows afresh and has to apply the header's current column and direction
    // to them. Column 1 descending differs from the starting order, so falling back to the default
    // would show.
    panel.reloadDatabaseList();
    EXPECT_EQ(column(1), sorted(column(1), Qt::DescendingOrder)) << column(1).join(" | ").toStdString();
    header->setSortIndicator(0, Qt::AscendingOrder);
    panel.reloadDatabaseList();
    EXPECT_EQ(column(0), sorted(column(0), Qt::AscendingOrder)) << column(0).join(" | ").toStdString();
}
TEST(ShapesManagerUI, ListSortedAsTheArrowShows) {
    tvtest::expectChildPassed(tvtest::runChild("PanelListSortedAsTheArrowShows"));
}

TV_CHILD_TEST(PanelReloadKeepsTheListWhenTheIndexCannotBeRead) {
    app();
    FixtureWorkspace fixture;
    ShapesManagerUI panel;
    ShapesManagerUIProbe probe{panel};
    // The baseline for all later counts. It must not be zero, or "the list stays" would also hold
    // for a list that was cleared.
    const int rows = probe.model()->rowCount();
    ASSERT_GT(rows, 0);
    // Added after the panel has read its list, so the row count tells whether a reload took place:
    // it stays at rows while reloads are refused or fail, and becomes rows + 1 with the first that
    // succeeds.
    wstest::makeShapeDatabase(fixture.ws.database("later"), {"N_Layer_1"});

    // Busy panels do not reload.
    probe.importStripActive() = true;
    // The slot is called directly, so a disabled button would not be enough to stop it: the
    // refusal has to come from the slot. The import strip and a deletion are tried one at a time,
    // so that neither hides a missing check for the other.
    panel.on_reloadBtn_clicked();
    probe.importStripActive() = false;
    probe.deletionRunning() = true;
    panel.on_reloadBtn_clicked();
    probe.deletionRunning() = false;
    EXPECT_EQ(probe.model()->rowCount(), rows);

    // Keeps the reload below from waiting long for the lock. With 50 ms it gives up quickly and
    // reports the failure while the test still holds the index.
    DBIndexStore::instance().setBusyTimeout(50);
    {
        tvtest::SqliteTestConnection lock(fixture.ws.index(), SQLITE_OPEN_READWRITE, wstest::kPlain);
        // The second connection holds the index until the ROLLBACK below. The panel's read then
        // fails with SQLITE_BUSY, which is the code=5 expected in the log.
        lock.exec("BEGIN EXCLUSIVE;");
        testing::internal::CaptureStdout();
        panel.on_reloadBtn_clicked();
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find("[ERROR] [manager/ShapesManagerUIList:"), std::string::npos) << log;
        EXPECT_NE(log.find("Database list reload failed"), std::string::npos) << log;
        EXPECT_EQ(probe.model()->rowCount(), rows) << "the list read last stays";
        // The entries have to stay along with the rows. If one were emptied without the other, a
        // selected row would no longer lead to its entry.
        EXPECT_EQ(static_cast<int>(probe.databaseEntries().size()), rows);
        auto* status = panel.findChild<QLabel*>("statusLabel");
        EXPECT_TRUE(status->isVisibleTo(&panel));
        // The cause and the file, not only that the read failed.
        EXPECT_TRUE(status->text().startsWith(QStringLiteral("数据库列表读取失败：工作区索引正被其他进程锁定（")))
            << status->text().toStdString();
        EXPECT_TRUE(status->text().contains(QString::fromStdString(fixture.ws.index().filename().string())))
            << status->text().toStdString();
        EXPECT_NE(log.find("Database list reload failed: code=5 file=\""), std::string::npos) << log;
        // Releases the index while the panel still shows the old list. The next reload has to
        // succeed without a new panel, so a failed read must not leave the panel unable to read
        // again.
        lock.exec("ROLLBACK;");
    }
    panel.on_reloadBtn_clicked();
    EXPECT_EQ(probe.model()->rowCount(), rows + 1);
    EXPECT_GE(rowOf(*probe.model(), "N", "later", kOrg), 0);

    // A damaged index: the cause and what to do about it.
    tvtest::writeFile(fixture.ws.index(), std::string(8192, 'x'));
    // The index file now holds 8192 bytes of 'x' and lacks the header SQLite looks for, so the
    // read ends with SQLITE_NOTADB, code=26. Unlike a lock this does not pass with time, hence the
    // different advice in the status text.
    testing::internal::CaptureStdout();
    panel.on_reloadBtn_clicked();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Database list reload failed: code=26 file=\""), std::string::npos) << log;
    // Once, with SQLite's words for the damage.
    const auto linesHolding = [&log](const std::string& text) {
        // Counts occurrences of the text, not lines, so two on one line count as 2. The search
        // resumes behind each hit. The text must not be empty, as the search would then find the
        // same position again and never end.
        int count = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
        return count;
    };
    EXPECT_EQ(linesHolding("Database list reload failed"), 1) << log;
    EXPECT_EQ(linesHolding("file is not a database"), 1) << log;
    EXPECT_EQ(probe.model()->rowCount(), rows + 1) << "the list read last stays";
    const QString text = panel.findChild<QLabel*>("statusLabel")->text();
    EXPECT_TRUE(text.startsWith(QStringLiteral("数据库列表读取失败：工作区索引已损坏，请退出程序，移走 DBIndex.db 后重新启动")))
        << text.toStdString();
}
TEST(ShapesManagerUI, ReloadKeepsTheListWhenTheIndexCannotBeRead) {
    tvtest::expectChildPassed(tvtest::runChild("PanelReloadKeepsTheListWhenTheIndexCannotBeRead"));
}

// --- document keys ----------------------------------------------------------

TV_CHILD_TEST(PanelDocumentKeys) {
    app();
    FixtureWorkspace fixture;
    ShapesManagerUI panel;
    const std::filesystem::path cif = fixture.ws.dbFolder() / "pattern.cif";
    // The file has to exist before the next line, because canonicalFilePath() returns an empty
    // string for a file that is missing.
    tvtest::writeFile(cif, "E\n");
    const QString cifCanonical = QFileInfo(QString::fromStdString(cif.string())).canonicalFilePath();
    const QString relativeMoved = QDir::current().absoluteFilePath("moved/away.gds");
    // A gds key takes the absolute path even when the file is gone, and falls back to the database
    // form without a path. A cut result or an EDB gets the database form whatever its path. Type 0
    // ends in Org, 1 in Single, and both 2 and 7 in Illegal. TOP is cell and layer set alike here,
    // so the table does not show which of them a gds key uses.
    const struct {
        const char* name;
        std::string kind;
        std::string path;
        int mType;
        QString expected;
    } cases[] = {
        {"gds source moved away", "gds", "/nonexistent/folder/chip.gds", 0, "gds:/nonexistent/folder/chip.gds:TOP:chipA"},
        {"gds relative path moved away", "gds", "moved/away.gds", 0, "gds:" + relativeMoved + ":TOP:chipA"},
        {"gds without a path", "gds", "", 0, "db:chipA:TOP:MultilayersTypeOrg"},
        {"cif", "cif", cif.string(), 0, "cif:" + cifCanonical + ":chipA:TOP"},
        {"cut result", "cut_result", "/somewhere/cutres.db", 1, "db:chipA:TOP:MultilayersTypeSingle"},
        {"edb", "edb", "/out/exposure.edb", 2, "db:chipA:TOP:MultilayersTypeIllegal"},
        {"plain database", "db", "/x/chipA.db", 7, "db:chipA:TOP:MultilayersTypeIllegal"},
    };
    for (const auto& c : cases) {
        DBIndexEntry entry;
        entry.sourceKind = c.kind;
        entry.sourcePath = c.path;
        entry.sourceCellName = "TOP";
        entry.desc.mType = c.mType;
        EXPECT_EQ(panel.documentKeyForEntry(entry, "chipA", "TOP"), c.expected) << c.name;
    }
}
TEST(ShapesManagerUI, DocumentKeys) { tvtest::expectChildPassed(tvtest::runChild("PanelDocumentKeys")); }

// --- workflow refusals and enablement ---------------------------------------

TV_CHILD_TEST(PanelWorkflowRefusals) {
    app();
    FixtureWorkspace fixture;
    ShapesManagerUI panel;
    ShapesManagerUIProbe probe{panel};

    // Targets in column order: source set, single table, cut result, EDB,
    // illegal set.
    auto target = [](const std::string& kind, int mType) {
        DBIndexEntry e;
        e.sourceKind = kind;
        e.desc.mType = mType;
        return e;
    };
    // The second and third targets both have type 1 and differ in their source kind alone. That is
    // what separates Compare, which takes both, from Export, which takes just the cut result.
    const DBIndexEntry targets[] = {target("db", 0), target("db", 1), target("cut_result", 1), target("edb", 2),
                                    target("db", 2)};
    // "" allowed, E "EDB 仅供查看。", W busy, C/P/X the cut, compare and
    // export texts; rows: Open, Cut, Compare, Export.
    enum class Busy { None, ImportStrip, Deletion, ExposureJob, Cut };
    // Read as expected[action][target]. With nothing running, the Cut row is "", C, C, E, C: an
    // original set from a database may be cut, the others are refused. In the busy cases an EDB
    // keeps its own text instead of the waiting text, except for Open. A running cut is the one
    // busy state that leaves Open allowed.
    const struct {
        Busy busy;
        const char* expected[4][5];
    } cases[] = {
        {Busy::None, {{"", "", "", "", ""}, {"", "C", "C", "E", "C"}, {"P", "", "", "E", "P"}, {"X", "X", "", "E", "X"}}},
        {Busy::ImportStrip,
         {{"W", "W", "W", "W", "W"}, {"W", "W", "W", "E", "W"}, {"W", "W", "W", "E", "W"}, {"W", "W", "W", "E", "W"}}},
        {Busy::Deletion,
         {{"W", "W", "W", "W", "W"}, {"W", "W", "W", "E", "W"}, {"W", "W", "W", "E", "W"}, {"W", "W", "W", "E", "W"}}},
        {Busy::ExposureJob,
         {{"W", "W", "W", "W", "W"}, {"W", "W", "W", "E", "W"}, {"W", "W", "W", "E", "W"}, {"W", "W", "W", "E", "W"}}},
        {Busy::Cut, {{"", "", "", "", ""}, {"W", "W", "W", "E", "W"}, {"W", "W", "W", "E", "W"}, {"W", "W", "W", "E", "W"}}},
    };
    // The empty code starts with the terminating null character and so reaches the default branch.
    // The null QString returned there compares equal to an empty one, so either kind of empty
    // result counts as allowed.
    auto text = [](const char* code) -> QString {
        switch (code[0]) {
        case 'E': return QStringLiteral("EDB 仅供查看。");
        case 'W': return QStringLiteral("请等待当前任务结束");
        case 'C': return QStringLiteral("请选择原始图形进行切割");
        case 'P': return QStringLiteral("请选择切割结果进行原图对比");
        case 'X': return QStringLiteral("请选择切割结果导出 EDB");
        default: return QString();
        }
    };
    for (const auto& c : cases) {
        // All three flags are set from the case in every round, so nothing is carried over from
        // the case before.
        probe.importStripActive() = c.busy == Busy::ImportStrip;
        probe.deletionRunning() = c.busy == Busy::Deletion;
        probe.cutRunning() = c.busy == Busy::Cut;
        // Holds the exposure job for its own case only. The optional is destroyed at the end of
        // the round, so the Cut case that follows does not see an exposure job.
        std::optional<ExposureJobScope> exposure;
        if (c.busy == Busy::ExposureJob) exposure.emplace();
        for (int actionNumber = 0; actionNumber < 4; ++actionNumber) {
            for (int t = 0; t < 5; ++t) {
                EXPECT_EQ(panel.workflowRefusal(actionNumber, targets[t]), text(c.expected[actionNumber][t]))
                    << "busy " << static_cast<int>(c.busy) << " action " << actionNumber << " target " << t;
            }
        }
    }
    // The last case leaves cutRunning raised. It is lowered here so that the panel is not
    // destroyed with a cut marked as running that has no task behind it.
    probe.importStripActive() = probe.deletionRunning() = probe.cutRunning() = false;
}
TEST(ShapesManagerUI, WorkflowRefusals) { tvtest::expectChildPassed(tvtest::runChild("PanelWorkflowRefusals")); }

TV_CHILD_TEST(PanelWorkflowEnablement) {
    app();
    FixtureWorkspace fixture;
    ShapesManagerUI panel;
    ShapesManagerUIProbe probe{panel};
    QSignalSpy targets(&panel, &ShapesManagerUI::workflowTargetChanged);
    QAction* import = action(panel, "WorkflowImport");
    QAction* open = action(panel, "WorkflowOpen");
    QAction* cut = action(panel, "WorkflowCut");
    QAction* compare = action(panel, "WorkflowCompare");
    QAction* exportEdb = action(panel, "WorkflowExport");
    // Returns the newest target text, or an empty string when nothing was emitted. The spy is
    // attached after the panel is built and misses anything sent earlier, so the scenario starts
    // with a refresh.
    auto lastTarget = [&] { return targets.isEmpty() ? QString() : targets.last().at(0).toString(); };

    // Nothing selected, no tab.
    panel.refreshWorkflowSummary();
    EXPECT_EQ(lastTarget(), "当前版图：未打开");
    for (QAction* a : {cut, compare, exportEdb}) {
        EXPECT_FALSE(a->isEnabled());
        EXPECT_EQ(a->toolTip(), "请先打开版图或选择数据库数据");
    }

    // A source set selected.
    select(probe, rowOf(*probe.model(), "TOP", "chipA", kOrg));
    // No refresh is called here: changing the selection has to update the target and the actions
    // by itself.
    EXPECT_EQ(lastTarget(), "列表选择：chipA · TOP · 原始图形");
    EXPECT_TRUE(cut->isEnabled());
    EXPECT_EQ(cut->toolTip(), "切割…\n列表选择：chipA · TOP · 原始图形");
    EXPECT_FALSE(compare->isEnabled());
    EXPECT_EQ(compare->toolTip(), "请选择切割结果进行原图对比");

    // A cut runs: Open stays, the rest waits.
    probe.cutRunning() = true;
    // The flag was changed through the probe, behind the panel's back, so the actions stay as they
    // were until the summary is refreshed. The same holds for the exposure job below.
    panel.refreshWorkflowSummary();
    EXPECT_TRUE(open->isEnabled());
    EXPECT_FALSE(import->isEnabled());
    for (QAction* a : {cut, compare, exportEdb}) {
        EXPECT_FALSE(a->isEnabled());
        EXPECT_EQ(a->toolTip(), kWait);
    }
    probe.cutRunning() = false;
    {
        // An exposure job blocks Open too, which a cut does not. The cut flag was lowered before
        // this block, so the waiting text seen here comes from the exposure alone.
        ExposureJobScope exposure;
        panel.refreshWorkflowSummary();
        EXPECT_FALSE(open->isEnabled());
        EXPECT_EQ(open->toolTip(), kWait);
        EXPECT_FALSE(import->isEnabled());
    }

    // A cut result selected: compare and export.
    select(probe, rowOf(*probe.model(), "Top", "cutres", kSingle));
    // The exposure has ended, and selecting another row is enough to bring the actions back,
    // without a refresh.
    EXPECT_EQ(lastTarget(), "列表选择：cutres · Top · 切割结果");
    EXPECT_TRUE(compare->isEnabled());
    EXPECT_TRUE(exportEdb->isEnabled());
    EXPECT_EQ(exportEdb->toolTip(), "导出 EDB…\n列表选择：cutres · Top · 切割结果");
    EXPECT_FALSE(cut->isEnabled());

    // An EDB tab active: read-only, whatever the list holds.
    auto edbTab = makeTab("edb", "/results/run1/exposure.edb", 2, "exposure", "exposure");
    // The cut result is still selected in the list and would allow Compare and Export. That they
    // are refused shows that an active tab takes precedence over the list. The target text takes
    // the file name from the source path.
    panel.setActiveLayoutTab(edbTab.get());
    EXPECT_EQ(lastTarget(), "当前版图：exposure.edb · EDB 只读");
    for (QAction* a : {cut, compare, exportEdb}) {
        EXPECT_FALSE(a->isEnabled());
        EXPECT_EQ(a->toolTip(), "EDB 仅供查看。");
    }

    // A GDS preview waiting for its ingest.
    auto previewTab = makeTab("gds", "/imports/chip.gds", 0, "chip", "chip");
    previewTab->setGdsIngestState("task-1", 1);
    panel.setActiveLayoutTab(previewTab.get());
    // The start and the end of the text are checked and the part between them is left open.
    EXPECT_TRUE(lastTarget().startsWith("当前版图：chip · TOP · ")) << lastTarget().toStdString();
    EXPECT_TRUE(lastTarget().endsWith("预览 · 未入库")) << lastTarget().toStdString();
    for (QAction* a : {cut, compare, exportEdb}) {
        EXPECT_FALSE(a->isEnabled());
        EXPECT_EQ(a->toolTip(), "请先完成版图入库");
    }
    panel.runWorkflowAction(ShapesManagerUI::WorkflowCut);  // refused silently

    // The same tab once ingested: a source set to cut.
    previewTab->setGdsIngestState("task-1", 0);
    panel.refreshWorkflowSummary();
    EXPECT_EQ(lastTarget(), "当前版图：chip · TOP · 原始图形");
    // Cut is allowed for the tab although the list still has a cut result selected, for which it
    // was refused before. The actions follow the tab, not the list.
    EXPECT_TRUE(cut->isEnabled());

    // A closed tab falls back to the list selection.
    previewTab.reset();
    // The tab was deleted without the panel being told through setActiveLayoutTab. The panel has
    // to notice that it is gone and must not keep using the old pointer.
    panel.refreshWorkflowSummary();
    EXPECT_EQ(lastTarget(), "列表选择：cutres · Top · 切割结果");
}
TEST(ShapesManagerUI, WorkflowEnablement) { tvtest::expectChildPassed(tvtest::runChild("PanelWorkflowEnablement")); }

// --- close handling ---------------------------------------------------------

TV_CHILD_TEST(PanelCloseGuard) {
    app();
    FixtureWorkspace fixture;
    QWidget window;
    // A child of the window, which deletes it, so it is not deleted by hand.
    auto* panel = new ShapesManagerUI(&window);
    ShapesManagerUIProbe probe{*panel};
    window.show();

    // A cut under a window without managed shutdown: refused, cancelled, and
    // remembered for the end of the cut.
    probe.cutRunning() = true;
    // Stands in for the dialog a real cut would open. The range 0 to 0 makes it a busy indicator
    // without a percentage.
    auto* dialog = new QProgressDialog(QStringLiteral("正在准备切割数据..."), QStringLiteral("取消"), 0, 0, panel);
    probe.progressDialog() = dialog;
    // As a child, the panel gets no close event of its own when the window closes. The event
    // filter lets it see the window's event and refuse it.
    window.installEventFilter(panel);
    EXPECT_FALSE(window.close());
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(probe.closeAfterCut());
    EXPECT_TRUE(probe.cutCancelFlag()->load());
    EXPECT_EQ(dialog->labelText(), "正在取消切割，等待资源释放...");
    // findChild also returns hidden widgets, so the cancel button has to be gone and not just
    // hidden.
    EXPECT_EQ(dialog->findChild<QPushButton*>(), nullptr) << "no second cancel";

    // The main window's own shutdown handles it: the event passes.
    probe.closeAfterCut() = false;
    // The cut is still running; the property on the window is what changes the outcome.
    // closeAfterCut was lowered just before, so the check after the close shows that the panel
    // leaves the whole matter to the window.
    window.setProperty("managedBackgroundShutdown", true);
    EXPECT_TRUE(window.close());
    EXPECT_FALSE(probe.closeAfterCut());
    window.show();

    // A deletion refuses every close.
    probe.cutRunning() = false;
    // Unlike a cut, a deletion refuses the close whether or not the window manages its own
    // shutdown, so both values of the property are tried.
    probe.deletionRunning() = true;
    EXPECT_FALSE(window.close());
    window.setProperty("managedBackgroundShutdown", false);
    EXPECT_FALSE(window.close());
    probe.deletionRunning() = false;
    EXPECT_TRUE(window.close());

    // The panel's own close.
    ShapesManagerUI alone;
    ShapesManagerUIProbe own{alone};
    // This panel is a window of its own and receives the close event directly, without an event
    // filter. The three kinds of work are raised one after another, each lowered before the next,
    // so that each refusal has a single cause.
    alone.show();
    own.cutRunning() = true;
    EXPECT_FALSE(alone.close());
    EXPECT_TRUE(own.cutCancelFlag()->load());
    own.cutRunning() = false;
    own.deletionRunning() = true;
    EXPECT_FALSE(alone.close());
    own.deletionRunning() = false;
    own.importStripActive() = true;
    EXPECT_FALSE(alone.close());
    // No import has reported progress, so the strip shows its starting text at 0.00%. The refused
    // close has to add the notice that the import is being cancelled, so the user knows when to
    // try again.
    const QString strip = alone.findChild<QLabel*>("ImportProgressStatusLabel")->text();
    EXPECT_TRUE(strip.startsWith("准备导入：0.00%")) << strip.toStdString();
    EXPECT_TRUE(strip.contains("正在取消导入，完成后可关闭")) << strip.toStdString();
    own.importStripActive() = false;
    EXPECT_TRUE(alone.close());

    // Without a running cut the cancel does nothing.
    own.cutCancelFlag()->store(false);
    // The flag was raised by the refused close above and is lowered first, otherwise the check
    // could not tell whether this call had touched it.
    alone.requestCancelCutting();
    EXPECT_FALSE(own.cutCancelFlag()->load());
}
TEST(ShapesManagerUI, CloseGuard) { tvtest::expectChildPassed(tvtest::runChild("PanelCloseGuard")); }

// --- destruction ------------------------------------------------------------

// Records what its owner did before deleting it.
class RecordingCoordinator : public GdsImportCoordinator {
public:
    using GdsImportCoordinator::GdsImportCoordinator;
    // Runs before the base class destructor, while the connections and the blocked state can still
    // be read. Blocked signals serve as the mark that shutdown was called. receivers() is
    // protected in QObject, which is one reason for a derived class. The session check shows
    // whether the panel had already closed its gates at this moment.
    ~RecordingCoordinator() override {
        wasShutDown = signalsBlocked();
        panelReceivers = receivers(SIGNAL(taskChanged(GdsImportTaskSnapshot)));
        LayoutSessionSnapshot state;
        sessionOpenAtDeletion = session && session->snapshot(&state).code == 0;
        deleted = true;
    }

    // Static because the object is gone when the test reads them. The receiver count starts at -1,
    // so a destructor that never ran cannot be mistaken for one that found no connections.
    static inline bool wasShutDown = false;
    static inline int panelReceivers = -1;
    static inline bool sessionOpenAtDeletion = false;
    static inline bool deleted = false;
    static inline std::shared_ptr<LayoutGeometrySession> session;
};

TV_CHILD_TEST(PanelDestructionOrder) {
    app();
    FixtureWorkspace fixture;
    // Allocated without a parent, so the test decides when the destructor runs.
    auto* panel = new ShapesManagerUI;
    ShapesManagerUIProbe probe{*panel};
    int reached = 0;

    // An EDB load blocked until its flag rises, and a cut likewise.
    std::atomic<bool> edbEnded{false};
    // Both tasks write to these locals through references, so the tasks must have ended before the
    // scenario returns. The wait in the panel's destructor is what ensures that. The cancel flags,
    // in contrast, are shared pointers copied into the tasks.
    std::atomic<bool> cutEnded{false};
    auto edbFlag = std::make_shared<std::atomic<bool>>(false);
    auto* watcher = new QFutureWatcher<EdbViewerLoadResult>(panel);
    QObject::connect(watcher, &QFutureWatcherBase::finished, panel, [&] { ++reached; });
    watcher->setFuture(QtConcurrent::run([edbFlag, &edbEnded] {
        while (!edbFlag->load()) std::this_thread::sleep_for(1ms);
        // Keeps the task running for a while after the cancel flag has risen. A destructor that
        // raised the flag without waiting would return within these 100 ms, and edbEnded would
        // still be false. The cut task below does the same.
        std::this_thread::sleep_for(100ms);
        edbEnded = true;
        return EdbViewerLoadResult{};
    }));
    probe.edbLoadWatcher() = watcher;
    probe.edbLoadCancelFlag() = edbFlag;
    SharedCancelFlag cutFlag = probe.cutCancelFlag();
    probe.cutRunning() = true;
    probe.cutFuture() = QtConcurrent::run([cutFlag, &cutEnded] {
        while (!cutFlag->load()) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(100ms);
        cutEnded = true;
        return ConversionResult{};
    });

    // The coordinator, replaced by one that records, and a publication gate.
    GdsImportCoordinator*& coordinator = probe.importCoordinator();
    // The reference names the panel's own pointer, so the coordinator made by the panel is shut
    // down and deleted before the pointer is replaced; otherwise the panel would have two.
    coordinator->shutdown();
    delete coordinator;
    // The panel is its parent too, but child objects are deleted after the body of the destructor
    // has run. The panel therefore has to delete the coordinator itself for the gates to close
    // after it, as the test expects.
    auto* recording = new RecordingCoordinator(panel);
    coordinator = recording;
    QObject::connect(recording, &GdsImportCoordinator::taskChanged, panel, [&] { ++reached; });
    auto tab = makeTab("gds", "/imports/chip.gds", 0, "chip", "chip");
    RecordingCoordinator::session = std::make_shared<LayoutGeometrySession>();
    // The static pointer shares the session with the panel's map, so its state can still be read
    // after the panel is gone.
    probe.layoutSessions().insert(tab.get(), RecordingCoordinator::session);

    delete panel;
    EXPECT_TRUE(edbEnded) << "the destructor waits for the EDB load";
    EXPECT_TRUE(cutEnded) << "the destructor waits for the cut";
    EXPECT_TRUE(RecordingCoordinator::deleted);
    EXPECT_TRUE(RecordingCoordinator::wasShutDown) << "shut down before it is deleted";
    EXPECT_EQ(RecordingCoordinator::panelReceivers, 0) << "disconnected from the panel first";
    EXPECT_TRUE(RecordingCoordinator::sessionOpenAtDeletion) << "gates close after the coordinator is gone";
    LayoutSessionSnapshot state;
    // Together with the recorded open state this fixes the order: the gate was open when the
    // coordinator was deleted and is closed once the destructor has finished.
    EXPECT_EQ(RecordingCoordinator::session->snapshot(&state).code, static_cast<int>(LayoutSessionStatus::Closed));
    // Delivers events still in the queue, such as the finished signal of the EDB watcher. Without
    // this step, the count could be 0 just because nothing had been delivered yet.
    QCoreApplication::processEvents();
    EXPECT_EQ(reached, 0) << "no signal reaches the panel after its destructor began";
    RecordingCoordinator::session.reset();
}
TEST(ShapesManagerUI, DestructionOrder) { tvtest::expectChildPassed(tvtest::runChild("PanelDestructionOrder")); }

TV_CHILD_TEST(PanelCancelCuttingAndWait) {
    app();
    FixtureWorkspace fixture;
    ShapesManagerUI panel;
    ShapesManagerUIProbe probe{panel};
    // Without a cut it only raises the flag.
    panel.cancelCuttingAndWait();
    EXPECT_TRUE(probe.cutCancelFlag()->load());
    // The first call left the old flag raised, and a task watching it would end at once. A fresh
    // flag makes the second call do the raising.
    probe.cutCancelFlag() = std::make_shared<std::atomic<bool>>(false);
    SharedCancelFlag flag = probe.cutCancelFlag();
    std::atomic<bool> ended{false};
    // cutRunning is not set in this scenario, so the wait has to depend on the future itself and
    // not on that property.
    probe.cutFuture() = QtConcurrent::run([flag, &ended] {
        while (!flag->load()) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(50ms);
        ended = true;
        return ConversionResult{};
    });
    panel.cancelCuttingAndWait();
    EXPECT_TRUE(ended);
}
// The tab registry finds a running cut through the panel's property, whether
// the panel is a window of its own or inside one.
TV_CHILD_TEST(PanelCutRunningSeenByTheRegistry) {
    app();
    FixtureWorkspace fixture;
    // Declared before both panels, so it is destroyed after them and the pointer given to the
    // first panel stays valid for that panel's whole life.
    LayoutTabRegistry registry;
    QWidget window;
    auto* panel = new ShapesManagerUI(&window);
    panel->setOpenTabRegistry(&registry);
    ShapesManagerUIProbe probe{*panel};
    const QString refusal = QStringLiteral("正在切割，请结束后再保存图形属性。");
    QString message;
    // The save fails even without a cut, so the return value proves nothing here. The message
    // tells a refusal because of a cut from the other failure.
    EXPECT_FALSE(registry.saveShapeProperties("/nowhere/chip.db", {}, &message));
    EXPECT_NE(message, refusal);
    probe.cutRunning() = true;
    EXPECT_FALSE(registry.saveShapeProperties("/nowhere/chip.db", {}, &message));
    EXPECT_EQ(message, refusal);
    probe.cutRunning() = false;

    ShapesManagerUI alone;
    ShapesManagerUIProbe own{alone};
    // The first panel's flag is down again, so the refusal has to come from this one. It was not
    // given the registry, which shows that the registry finds the running cut without
    // setOpenTabRegistry.
    own.cutRunning() = true;
    // Removes the refusal kept from the call above, which would otherwise satisfy the last check
    // even if nothing new were written.
    message.clear();
    EXPECT_FALSE(registry.saveShapeProperties("/nowhere/chip.db", {}, &message));
    EXPECT_EQ(message, refusal);
}
TEST(ShapesManagerUI, CutRunningSeenByTheRegistry) {
    tvtest::expectChildPassed(tvtest::runChild("PanelCutRunningSeenByTheRegistry"));
}

TEST(ShapesManagerUI, CancelCuttingAndWait) {
    tvtest::expectChildPassed(tvtest::runChild("PanelCancelCuttingAndWait"));
}

}  // namespace
