// Import tasks in the panel, offscreen: the import strip and its end, task
// snapshots as the coordinator emits them (dialog, list row, preview tab
// ingest state), and starting imports and automatic previews against a
// coordinator whose parse waits on a latch. Each scenario runs in a child
// process (the index is a per-process singleton).
#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <atomic>
#include <chrono>
#include <thread>

#include "ShapesManagerUIFixture.h"
#include "display/DisplaySourceAvailability.h"
#include "import/GdsImportCoordinator.h"
#include "import/GdsImportProgressDialog.h"
#include "tabs/ShapeDrawDialog.h"

namespace {

using namespace managertest;
namespace fs = std::filesystem;

// Three scenarios drive one panel each, and the gtest case after each scenario launches it and
// expects a pass. The first calls the strip's begin, progress, end and cancel entry points
// directly. The second hands snapshots built by snap() straight to onTaskChanged, so the test
// decides the order of states. The third goes through importGDS and openGdsPreview and lets the
// coordinator produce the snapshots. The probe opens the panel's internal maps and flags to the
// test. Steps within a scenario share that panel, so later expectations rest on what earlier steps
// left behind.
GdsImportTaskSnapshot snap(const QString& id, GdsImportTaskState state, bool ingestRequested = false,
                           double progress = 0.0, bool reingest = false) {
    GdsImportTaskSnapshot s;
    s.taskId = id;
    s.sourcePath = QStringLiteral("/data/chip.gds");
    s.state = state;
    s.progress = progress;
    s.ingestRequested = ingestRequested;
    s.reingest = reingest;
    s.targetNames = {QStringLiteral("chip")};
    return s;
}

}  // namespace

TV_CHILD_TEST(PanelImportStrip) {
    app();
    FixtureWorkspace fixture;
    ShapesManagerUI panel;
    ShapesManagerUIProbe probe{panel};
    // Children are found by object name. A renamed widget gives a null pointer here, and the uses
    // below would then crash the child process.
    auto* strip = panel.findChild<QWidget*>("ImportProgressPanel");
    auto* bar = panel.findChild<QProgressBar*>("ImportProgressBar");
    auto* stageLabel = panel.findChild<QLabel*>("ImportProgressStageLabel");
    auto* status = panel.findChild<QLabel*>("ImportProgressStatusLabel");
    auto* cancel = panel.findChild<QPushButton*>("ImportCancelButton");

    const char* names[] = {"准备导入", "解析文件", "预览就绪", "写入数据库", "导入完成", "导入失败", "导入已取消"};
    // The stage number is the index into names, so the order of the array matters. Numbers on
    // either side of 0 to 6 get the general text, as 7 and -1 show.
    for (int stage = 0; stage < 7; ++stage) EXPECT_EQ(ShapesManagerUI::importStageName(stage), names[stage]);
    EXPECT_EQ(ShapesManagerUI::importStageName(7), "导入中");
    EXPECT_EQ(ShapesManagerUI::importStageName(-1), "导入中");
    // The values sit on both sides of the bounds, and a bound belongs to the phase it opens: 29.99
    // is still 解析文件, while 30 is already 写入数据库.
    const struct {
        double percent;
        const char* phase;
    } phases[] = {{29.99, "解析文件"}, {30, "写入数据库"},  {90.99, "写入数据库"}, {91, "提交事务"},
                  {93, "创建空间索引"}, {95, "保存数据库"}, {97.99, "保存数据库"}, {98, "写元数据"}};
    for (const auto& p : phases) EXPECT_EQ(ShapesManagerUI::importPhaseText(p.percent), p.phase) << p.percent;

    // Begin: busy buttons, strip shown; progress reports go to the strip.
    panel.beginImportProgress("读取 chip.gds");
    EXPECT_TRUE(probe.importStripActive());
    // The panel itself is not shown in this scenario, so isVisible() would be false throughout.
    // isVisibleTo() tells whether the strip would appear along with the panel.
    EXPECT_TRUE(strip->isVisibleTo(&panel));
    EXPECT_TRUE(cancel->isEnabled());
    EXPECT_FALSE(panel.findChild<QPushButton*>("reloadBtn")->isEnabled());
    // The busy state does not lock the whole panel: reloading is blocked, opening is not.
    EXPECT_TRUE(panel.findChild<QPushButton*>("openDialog")->isEnabled());
    EXPECT_EQ(stageLabel->text(), "解析文件");
    EXPECT_EQ(status->text(), "解析文件：0.00%，读取 chip.gds");
    EXPECT_TRUE(panel.hasBackgroundWork());
    panel.progressSlot(93.5);
    // The bar counts hundredths of a percent, so 93.5 becomes 9350, matching the two decimals in
    // the text. The same value lies between 93 and 95, hence the index phase.
    EXPECT_EQ(bar->value(), 9350);
    EXPECT_TRUE(status->text().endsWith("93.50%，创建空间索引")) << status->text().toStdString();
    panel.progressSlot(98);
    EXPECT_TRUE(status->text().endsWith("98.00%，写元数据")) << status->text().toStdString();

    // End: everything as before the run.
    panel.endImportProgress();
    EXPECT_FALSE(probe.importStripActive());
    EXPECT_FALSE(strip->isVisibleTo(&panel));
    EXPECT_FALSE(cancel->isEnabled());
    EXPECT_TRUE(panel.findChild<QPushButton*>("reloadBtn")->isEnabled());
    EXPECT_FALSE(panel.hasBackgroundWork());

    // A cancel with no run behind the strip ends it at once; the state keeps
    // the request.
    panel.beginImportProgress("again");
    // click() runs the handler before it returns, so the checks below need no turn of the event
    // loop.
    cancel->click();
    EXPECT_TRUE(probe.importProgress().cancelFlag.isRaised());
    EXPECT_TRUE(status->text().endsWith("正在请求取消，已请求取消")) << status->text().toStdString();
    EXPECT_FALSE(probe.importStripActive());
    EXPECT_FALSE(panel.hasBackgroundWork());
    EXPECT_TRUE(panel.findChild<QPushButton*>("importFromImage")->isEnabled());
    panel.requestCancelCurrentImport();  // nothing to cancel: no change
    EXPECT_FALSE(probe.importStripActive());
}
TEST(ShapesManagerUIImport, ImportStripBeginEndAndCancel) {
    tvtest::expectChildPassed(tvtest::runChild("PanelImportStrip"));
}

TV_CHILD_TEST(PanelTaskChangedTable) {
    app();
    FixtureWorkspace fixture;
    ShapesManagerUI panel;
    ShapesManagerUIProbe probe{panel};
    GdsDatabaseListModel& model = *probe.model();
    const QString id = "task-1";

    // A preview tab of the task (legacy canvas: no host needed).
    DBIndexEntry entry;
    entry.sourceKind = "gds";
    entry.sourcePath = "/data/chip.gds";
    entry.Name = "chip";
    entry.baseName = "TOP";
    entry.sourceCellName = "TOP";
    auto tab = std::make_unique<ShapeDrawDialog>(entry, nullptr, "chip", "TOP", 1, nullptr);
    // This entry is what ties snapshots of task-1 to the tab, so it must exist before the first
    // snapshot. The unique_ptr keeps ownership and, being declared after the panel, destroys the
    // tab first.
    probe.importPreviewTabs().insert(id, tab.get());

    probe.onTaskChanged(snap(id, GdsImportTaskState::Created));
    // A QPointer turns null when the dialog is deleted, which lets the test watch for its removal
    // without holding a dangling pointer.
    QPointer<GdsImportProgressDialog> dialog = probe.importProgressDialogs().value(id);
    ASSERT_FALSE(dialog.isNull());
    EXPECT_TRUE(dialog->isVisible());
    // The tab's ingest state follows the snapshots: 0 after Created, 1 after Parsed, 2 after
    // IngestQueued, 3 after Persisting and 4 after Failed.
    EXPECT_EQ(tab->gdsIngestState(), 0);
    probe.onTaskChanged(snap(id, GdsImportTaskState::Running, false, 40));
    EXPECT_EQ(probe.importProgressDialogs().value(id), dialog) << "one dialog per task";
    probe.onTaskChanged(snap(id, GdsImportTaskState::Parsed, false, 100));
    EXPECT_EQ(tab->gdsIngestState(), 1);
    EXPECT_EQ(model.findImportTaskRow(id), -1) << "no row before the ingest request";

    // From here the snapshots of this task carry ingestRequested. It is a field of its own that
    // snap() does not derive from the state, so leaving it out would describe a task without an
    // ingest request.
    probe.onTaskChanged(snap(id, GdsImportTaskState::IngestQueued, true));
    EXPECT_EQ(tab->gdsIngestState(), 2);
    EXPECT_GE(model.findImportTaskRow(id), 0);
    // The dialog may outlive the onTaskChanged call, so the event loop runs for up to two seconds.
    // The expectation below reports a timeout.
    loopUntil([&] { return dialog.isNull(); }, 2000);
    EXPECT_TRUE(dialog.isNull()) << "the dialog goes once the ingest is queued";

    probe.onTaskChanged(snap(id, GdsImportTaskState::Persisting, true, 0.0));
    EXPECT_TRUE(probe.persistingRowsShown().contains(id));
    EXPECT_EQ(tab->gdsIngestState(), 3);
    // A second Persisting snapshot with another progress checks that a row already shown is
    // updated: its text must match 12.5, not the earlier 0.0.
    probe.onTaskChanged(snap(id, GdsImportTaskState::Persisting, true, 12.5));
    const int row = model.findImportTaskRow(id);
    ASSERT_GE(row, 0);
    EXPECT_EQ(model.index(row, 2).data().toString(), importTaskProgressText(snap(id, GdsImportTaskState::Persisting,
                                                                                 true, 12.5)));
    probe.onTaskChanged(snap(id, GdsImportTaskState::Failed, true, 12.5));
    EXPECT_FALSE(probe.persistingRowsShown().contains(id)) << "a final state forgets the shown row";
    EXPECT_EQ(tab->gdsIngestState(), 4);
    EXPECT_GE(model.findImportTaskRow(id), 0);
    probe.onTaskChanged(snap(id, GdsImportTaskState::Failed, true, 12.5));  // Failed while Failed: handled
    EXPECT_EQ(tab->gdsIngestState(), 4);

    // A re-ingest that fails, without a publication gate: re-ingest offered again.
    probe.onTaskChanged(snap(id, GdsImportTaskState::Cancelled, true, 0, true));
    // Cancelled with reingest set ends in 5, where Failed without it gave 4.
    EXPECT_EQ(tab->gdsIngestState(), 5);
    EXPECT_EQ(tab->reingestSourcePath(), "/data/chip.gds");

    // Cancelled before any ingest request: dialog closed, no row.
    const QString other = "task-2";
    probe.onTaskChanged(snap(other, GdsImportTaskState::Created));
    QPointer<GdsImportProgressDialog> otherDialog = probe.importProgressDialogs().value(other);
    ASSERT_FALSE(otherDialog.isNull());
    probe.onTaskChanged(snap(other, GdsImportTaskState::Cancelled));
    // Closing is immediate but deletion is not: the dialog must still exist for this call and is
    // gone only after the event loop has run.
    EXPECT_FALSE(otherDialog->isVisible());
    loopUntil([&] { return otherDialog.isNull(); }, 2000);
    EXPECT_TRUE(otherDialog.isNull());
    EXPECT_EQ(model.findImportTaskRow(other), -1);
    EXPECT_FALSE(probe.importProgressDialogs().contains(other));

    // A failure the user can mend says how, under the hook's own words: in
    // the task's dialog before the ingest, in its row after.
    const struct {
        QString message;
        QString advice;  // empty: shown as it is
        bool ingestRequested;
    } failures[] = {
        {"GDS preview identity is already open", "请先关闭该页签，再重新导入。", false},
        {"new GDS identity is already open in another tab", "请先关闭该页签，再重新入库。", true},
        {"GDS parse cancelled after file read", "", false},
    };
    // Numbering starts at 3 because task-1 and task-2 have already been used on this panel, and
    // their leftovers would mix with a reused id.
    int number = 3;
    for (const auto& f : failures) {
        const QString task = QStringLiteral("task-%1").arg(number++);
        probe.onTaskChanged(snap(task, GdsImportTaskState::Created));
        QPointer<GdsImportProgressDialog> failing = probe.importProgressDialogs().value(task);
        ASSERT_FALSE(failing.isNull());
        GdsImportTaskSnapshot failed = snap(task, GdsImportTaskState::Failed, f.ingestRequested);
        // snap() leaves the message unset, so the failure text is added before the snapshot is
        // delivered.
        failed.message = f.message;
        probe.onTaskChanged(failed);
        const QString shown = f.ingestRequested
                                  ? model.index(model.findImportTaskRow(task), 3).data().toString()
                                  : failing->findChild<QLabel*>("GdsParseStatusLabel")->text();
        EXPECT_TRUE(shown.startsWith(f.message)) << shown.toStdString();
        if (f.advice.isEmpty()) {
            // The prefix check above would accept extra text, so a message without advice is
            // compared whole.
            EXPECT_EQ(shown, f.message);
        } else {
            EXPECT_TRUE(shown.endsWith(f.advice)) << shown.toStdString();
        }
        // A dialog still open after the failure is removed before the next case. The null check
        // covers one that the panel has already deleted.
        if (!failing.isNull()) delete failing.data();
    }
}
TEST(ShapesManagerUIImport, TaskChangedTable) { tvtest::expectChildPassed(tvtest::runChild("PanelTaskChangedTable")); }

TV_CHILD_TEST(PanelStartImportAndPreview) {
    app();
    FixtureWorkspace fixture;
    ShapesManagerUI panel;
    ShapesManagerUIProbe probe{panel};
    // False keeps parses parked. The latch is shared with the hook, so it stays alive for as long
    // as either side holds it, and it must be installed before the first import.
    auto latch = std::make_shared<std::atomic<bool>>(false);
    parkParses(*probe.importCoordinator(), latch);
    tvtest::TempDir dir;
    const fs::path gds = dir / "chip.gds";
    tvtest::writeFile(gds, "not parsed here");
    const QString path = QString::fromStdString(gds.string());
    auto* status = panel.findChild<QLabel*>("statusLabel");

    panel.importGDS("   ");  // blanks: nothing
    EXPECT_FALSE(probe.importCoordinator()->hasSourceInWork());
    panel.importGDS(path);
    // The parked parse keeps this source in work, so the refusals of the same path below do not
    // depend on timing.
    EXPECT_TRUE(probe.importCoordinator()->hasSourceInWork());
    // No event loop runs between the import and this check, so the dialog must exist by the time
    // importGDS returns.
    EXPECT_EQ(probe.importProgressDialogs().size(), 1) << "the Created snapshot made the dialog";
    EXPECT_FALSE(status->isVisibleTo(&panel));
    panel.importGDS(path);
    EXPECT_EQ(status->text(), "该图形文件已有活动任务或无法启动解析");

    QString error;
    // The preview entry point refuses the busy file too, but gives its reason through the error
    // argument instead of the status label.
    EXPECT_FALSE(panel.openGdsPreview(path, &error));
    EXPECT_EQ(error, "该 GDS 文件已有活动任务或无法启动预览。");
    const QString missing = QString::fromStdString((dir / "gone.gds").string());
    EXPECT_FALSE(panel.openGdsPreview(missing, &error));
    // The expected text comes from the availability check itself, so the wording is not fixed
    // twice.
    EXPECT_EQ(error, checkDisplaySourceAvailable("gds", missing));
    probe.deletionRunning() = true;
    // The path still has an active task, yet the deletion text is expected: the deletion check
    // comes before the one for active tasks.
    EXPECT_FALSE(panel.openGdsPreview(path, &error));
    EXPECT_EQ(error, "正在删除数据库，请稍候。");
    panel.importGDS(path);  // refused silently while a deletion runs
    probe.deletionRunning() = false;

    // The parse fails: the task ends, the file can be imported again.
    latch->store(true);
    // The end of the parse reaches the panel through the event loop, so the test keeps it running
    // until the source is released.
    ASSERT_TRUE(loopUntil([&] { return !probe.importCoordinator()->hasSourceInWork(); }));
    // The upper-case suffix checks that the preview accepts the extension in either case. The
    // latch stays open, so this parse is not parked.
    const fs::path second = dir / "other.GDS";
    tvtest::writeFile(second, "x");
    EXPECT_TRUE(panel.openGdsPreview(QString::fromStdString(second.string()), &error));
    // error still held the deletion text from the refused call, so a successful start has to clear
    // it.
    EXPECT_TRUE(error.isEmpty());
    // The directory is declared after the panel and is removed first, so the second task must
    // finish before the scope ends.
    ASSERT_TRUE(loopUntil([&] { return !probe.importCoordinator()->hasSourceInWork(); }));
}
TEST(ShapesManagerUIImport, StartImportAndPreview) {
    tvtest::expectChildPassed(tvtest::runChild("PanelStartImportAndPreview"));
}
