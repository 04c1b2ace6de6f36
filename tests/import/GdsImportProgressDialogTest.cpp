/*
 * Checks how the progress dialog turns task snapshots into a title, status text, bar and two
 * buttons, and which signals it emits when the user acts. Each test builds a ShownDialog, feeds it
 * snapshots made by snapshotOf or simulates keys and clicks, then reads the widgets and the signal
 * spies. Two requests leave the dialog, one to cancel and one to start ingesting, and both are
 * latched: repeated clicks must not emit again. Start is released only through
 * reenableStartIngest. Snapshots handed over from another thread must leave the dialog untouched.
 */
#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <limits>
#include <string>
#include <thread>

#include "ImportTestApp.h"
#include "import/GdsImportProgressDialog.h"

namespace {

using State = GdsImportTaskState;

// Shown while a GDS task is Created and brings no message of its own. It is also the text of a
// fresh dialog, so several tests use it to prove that nothing changed.
const QString kCreatedGdsText = "正在读取 GDS；取消将在文件读取完成后生效";
// Appears in two ways: at once when Escape is pressed on a running task, and as the fallback text
// of a Cancelling snapshot without a message.
const QString kCancellingText = "正在取消，等待后台任务结束";

// The dialog of task "task-1" on screen, with its widgets found by object
// name and both signals watched.
struct ShownDialog : WithImportTestApp {
    // The base class is constructed before this member, so whatever it sets up is in place first;
    // a QWidget needs an existing application object. The task id given here is what both signals
    // must carry and what reenableStartIngest compares.
    GdsImportProgressDialog dialog{"task-1"};
    QLabel* status = nullptr;
    QProgressBar* bar = nullptr;
    QPushButton* cancel = nullptr;
    QPushButton* start = nullptr;
    // The spies are declared after the dialog because they connect to it on construction, and
    // reverse destruction order removes them while the dialog still exists.
    QSignalSpy cancelSpy{&dialog, &GdsImportProgressDialog::cancelRequested};
    QSignalSpy startSpy{&dialog, &GdsImportProgressDialog::startIngestRequested};

    // Looks the widgets up by object name, so renaming one in the dialog leaves a null pointer
    // here, which InitialLook reports through its ASSERT_NE checks. The dialog is shown because
    // isVisible() on a child is false while its window is hidden, whatever the child's own
    // setting.
    ShownDialog()
    {
        status = dialog.findChild<QLabel*>("GdsParseStatusLabel");
        bar = dialog.findChild<QProgressBar*>("GdsParseProgressBar");
        cancel = dialog.findChild<QPushButton*>("GdsParseCancelButton");
        start = dialog.findChild<QPushButton*>("GdsStartIngestButton");
        dialog.show();
    }
};

// Builds a snapshot of "task-1", the id ShownDialog uses. With just a state given it describes
// /data/chip.gds at progress 0, without a message and with no ingest requested, so a test spells
// out what matters to it.
GdsImportTaskSnapshot snapshotOf(State state, const QString& path = "/data/chip.gds", const QString& message = {},
                                 double progress = 0.0, bool ingestRequested = false)
{
    GdsImportTaskSnapshot s;
    s.taskId = "task-1";
    s.sourcePath = path;
    s.state = state;
    s.progress = progress;
    s.message = message;
    s.ingestRequested = ingestRequested;
    return s;
}

}  // namespace

TEST(GdsImportProgressDialog, InitialLook)
{
    ShownDialog d;
    ASSERT_NE(d.status, nullptr);
    ASSERT_NE(d.bar, nullptr);
    ASSERT_NE(d.cancel, nullptr);
    ASSERT_NE(d.start, nullptr);
    EXPECT_EQ(d.dialog.objectName(), "GdsImportProgressDialog");
    EXPECT_TRUE(d.dialog.isWindow());
    EXPECT_TRUE(d.dialog.windowFlags().testFlag(Qt::Window));
    EXPECT_FALSE(d.dialog.isModal());
    EXPECT_EQ(d.dialog.windowTitle(), "GDS 解析进度");
    EXPECT_EQ(d.dialog.size(), QSize(440, 150));
    auto* layout = qobject_cast<QVBoxLayout*>(d.dialog.layout());
    ASSERT_NE(layout, nullptr);

    EXPECT_EQ(d.status->text(), kCreatedGdsText);
    EXPECT_TRUE(d.status->wordWrap());
    EXPECT_EQ(d.bar->minimum(), 0);
    // A QProgressBar whose minimum and maximum are both 0 shows a busy indicator instead of a
    // percentage.
    EXPECT_EQ(d.bar->maximum(), 0);
    EXPECT_TRUE(d.bar->isVisible());
    EXPECT_EQ(d.cancel->text(), "取消");
    EXPECT_TRUE(d.cancel->isVisible());
    EXPECT_TRUE(d.cancel->isEnabled());
    EXPECT_EQ(d.start->text(), "开始入库");
    // Start is both hidden and disabled until a Parsed snapshot arrives, so neither property alone
    // is enough to check.
    EXPECT_FALSE(d.start->isVisible());
    EXPECT_FALSE(d.start->isEnabled());

    // The buttons sit right-aligned after a stretch, start right of cancel.
    QHBoxLayout* row = nullptr;
    // Items that hold a widget return null from layout(), and qobject_cast passes null on, so the
    // loop skips them and stops at the first horizontal row.
    for (int i = 0; i < layout->count() && row == nullptr; ++i)
        row = qobject_cast<QHBoxLayout*>(layout->itemAt(i)->layout());
    ASSERT_NE(row, nullptr);
    ASSERT_EQ(row->count(), 3);
    EXPECT_NE(row->itemAt(0)->spacerItem(), nullptr);
    EXPECT_EQ(row->indexOf(d.cancel), 1);
    EXPECT_EQ(row->indexOf(d.start), 2);
}

// Feeds one snapshot per case to a fresh dialog and compares the whole look, or checks that the
// dialog closed. An ingest request closes it in the Created, Parsed, Failed and Cancelling cases
// alike, although the same states without the request keep it open.
TEST(GdsImportProgressDialog, SnapshotTable)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Look {
        QString title;
        QString status;
        // A Created snapshot expects 0 here; the other open cases expect 100, even Failed, whose
        // bar is hidden.
        int barMaximum;  // 0 is the busy indicator
        int barValue;    // checked when the bar is not busy
        bool barVisible;
        QString cancelText;
        bool cancelVisible;
        bool cancelEnabled;
        bool startVisible;
        bool startEnabled;
    };
    struct Case {
        const char* name;
        GdsImportTaskSnapshot snapshot;
        // False means the snapshot must close the dialog; the look is then left empty and never
        // read.
        bool open;
        Look look;
    };
    // The title takes its format from the file suffix: pattern.ebw gives EBW, while /data.d/chip
    // has a dot only in its directory and falls back to GDS. Progress is rounded and clamped to
    // 0..100: 37.4 gives 37, 12.5 gives 13, 150 gives 100, and -1 and NaN give 0. Parsed shows a
    // full bar even when the snapshot says 40. A message in the snapshot replaces the default
    // status text.
    const Case cases[] = {
        {"created gds", snapshotOf(State::Created), true,
         {"GDS 解析进度", kCreatedGdsText, 0, 0, true, "取消", true, true, false, false}},
        {"created ebw", snapshotOf(State::Created, "/data/pattern.ebw"), true,
         {"EBW 解析进度", "正在读取 EBW", 0, 0, true, "取消", true, true, false, false}},
        {"created without suffix", snapshotOf(State::Created, "/data.d/chip"), true,
         {"GDS 解析进度", kCreatedGdsText, 0, 0, true, "取消", true, true, false, false}},
        {"created cif with message", snapshotOf(State::Created, "/data/a.cif", "reading"), true,
         {"CIF 解析进度", "reading", 0, 0, true, "取消", true, true, false, false}},
        {"running ebw", snapshotOf(State::Running, "/data/pattern.ebw", {}, 37.4), true,
         {"EBW 解析进度", "正在准备预览", 100, 37, true, "取消", true, true, false, false}},
        {"running half rounds up", snapshotOf(State::Running, "/data/chip.gds", "half", 12.5), true,
         {"GDS 解析进度", "half", 100, 13, true, "取消", true, true, false, false}},
        {"running above 100", snapshotOf(State::Running, "/data/chip", {}, 150.0), true,
         {"GDS 解析进度", "正在准备预览", 100, 100, true, "取消", true, true, false, false}},
        {"running negative", snapshotOf(State::Running, "/data/chip.gds", {}, -1.0), true,
         {"GDS 解析进度", "正在准备预览", 100, 0, true, "取消", true, true, false, false}},
        {"running NaN", snapshotOf(State::Running, "/data/chip.gds", {}, nan), true,
         {"GDS 解析进度", "正在准备预览", 100, 0, true, "取消", true, true, false, false}},
        {"parsed gds", snapshotOf(State::Parsed, "/data/chip.gds", {}, 40.0), true,
         {"GDS 解析进度", "解析完成，可以开始入库", 100, 100, true, "关闭", true, true, true, true}},
        {"parsed ebw with message", snapshotOf(State::Parsed, "/data/p.ebw", "解析完成，等待入库", 100.0), true,
         {"EBW 解析进度", "解析完成，等待入库", 100, 100, true, "关闭", true, true, true, true}},
        {"failed ebw", snapshotOf(State::Failed, "/data/p.ebw", {}, 30.0), true,
         {"EBW 导入失败", "任务失败", 100, 30, false, "关闭", true, true, false, false}},
        {"failed created without suffix", snapshotOf(State::Failed, "chip", "disk full"), true,
         {"GDS 导入失败", "disk full", 100, 0, false, "关闭", true, true, false, false}},
        {"cancelling gds", snapshotOf(State::Cancelling, "/data/chip.gds", {}, 20.0), true,
         {"GDS 解析进度", kCancellingText, 100, 20, true, "取消", false, false, false, false}},
        {"cancelling cif with message", snapshotOf(State::Cancelling, "/data/a.cif", "正在请求取消"), true,
         {"CIF 解析进度", "正在请求取消", 100, 0, true, "取消", false, false, false, false}},
        {"ingest queued", snapshotOf(State::IngestQueued), false, {}},
        {"persisting", snapshotOf(State::Persisting, "/data/p.ebw", "writing", 50.0), false, {}},
        {"completed", snapshotOf(State::Completed), false, {}},
        {"cancelled", snapshotOf(State::Cancelled, "/data/a.cif", "Import cancelled"), false, {}},
        {"created, ingest requested", snapshotOf(State::Created, "/data/chip.gds", {}, 0.0, true), false, {}},
        {"parsed, ingest requested", snapshotOf(State::Parsed, "/data/chip.gds", {}, 100.0, true), false, {}},
        {"failed, ingest requested", snapshotOf(State::Failed, "/data/chip.gds", "x", 0.0, true), false, {}},
        {"cancelling, ingest requested", snapshotOf(State::Cancelling, "/data/chip.gds", {}, 0.0, true), false, {}},
    };
    for (const Case& c : cases) {
        // A new dialog per case keeps a close or a remembered request from leaking into the next
        // row.
        ShownDialog d;
        d.dialog.updateFromSnapshot(c.snapshot);
        EXPECT_EQ(d.dialog.isVisible(), c.open) << c.name;
        // Showing a snapshot, or closing because of one, must not look like a user request.
        EXPECT_EQ(d.cancelSpy.count(), 0) << c.name;
        EXPECT_EQ(d.startSpy.count(), 0) << c.name;
        if (!c.open) {
            // Closed for good: a later snapshot does not bring it back.
            d.dialog.updateFromSnapshot(snapshotOf(State::Parsed));
            // The Parsed snapshot just sent would keep a fresh dialog open, so this shows that the
            // earlier close is what counts.
            EXPECT_FALSE(d.dialog.isVisible()) << c.name;
            continue;
        }
        const Look& look = c.look;
        EXPECT_EQ(d.dialog.windowTitle(), look.title) << c.name;
        EXPECT_EQ(d.status->text(), look.status) << c.name;
        EXPECT_EQ(d.bar->minimum(), 0) << c.name;
        EXPECT_EQ(d.bar->maximum(), look.barMaximum) << c.name;
        // The value of a busy bar means nothing, so it is compared only for a bar with a real
        // range.
        if (look.barMaximum != 0) {
            EXPECT_EQ(d.bar->value(), look.barValue) << c.name;
        }
        EXPECT_EQ(d.bar->isVisible(), look.barVisible) << c.name;
        EXPECT_EQ(d.cancel->text(), look.cancelText) << c.name;
        EXPECT_EQ(d.cancel->isVisible(), look.cancelVisible) << c.name;
        EXPECT_EQ(d.cancel->isEnabled(), look.cancelEnabled) << c.name;
        EXPECT_EQ(d.start->isVisible(), look.startVisible) << c.name;
        EXPECT_EQ(d.start->isEnabled(), look.startEnabled) << c.name;
    }
}

// "关闭" in a Parsed or Failed task closes the dialog without asking for a
// cancellation, by button and by Escape alike.
TEST(GdsImportProgressDialog, CloseButtonAndEscapeCloseQuietlyOnceAllowed)
{
    // Both states are tried with both ways of closing, giving four fresh dialogs.
    for (const State state : {State::Parsed, State::Failed}) {
        for (const bool byEscape : {false, true}) {
            ShownDialog d;
            d.dialog.updateFromSnapshot(snapshotOf(state, "/data/chip.gds", {}, 50.0));
            if (byEscape)
                QTest::keyClick(&d.dialog, Qt::Key_Escape);
            else
                QTest::mouseClick(d.cancel, Qt::LeftButton);
            EXPECT_FALSE(d.dialog.isVisible()) << static_cast<int>(state) << byEscape;
            EXPECT_EQ(d.cancelSpy.count(), 0) << static_cast<int>(state) << byEscape;
            // Closing this way must not count as accepting the dialog.
            EXPECT_EQ(d.dialog.result(), QDialog::Rejected);
        }
    }
}

// While a task runs, Escape asks for cancellation instead of closing. The dialog has to stay until
// a snapshot tells it how the task went on.
TEST(GdsImportProgressDialog, EscapeAndCloseWhileRunningAskOnceAndStayOpen)
{
    ShownDialog d;
    d.dialog.updateFromSnapshot(snapshotOf(State::Running, "/data/chip.gds", "preparing", 20.0));
    QTest::keyClick(&d.dialog, Qt::Key_Escape);
    EXPECT_TRUE(d.dialog.isVisible());
    ASSERT_EQ(d.cancelSpy.count(), 1);
    // at(0).at(0) is the first argument of the first emission, here the task id.
    EXPECT_EQ(d.cancelSpy.at(0).at(0).toString(), "task-1");
    EXPECT_EQ(d.status->text(), kCancellingText);
    EXPECT_FALSE(d.cancel->isEnabled());

    // Three more ways to ask follow the first one: Escape again, closing the window, and a click
    // on the disabled button. None may emit a second signal or hide the dialog.
    QTest::keyClick(&d.dialog, Qt::Key_Escape);
    d.dialog.close();  // the window's close button
    QTest::mouseClick(d.cancel, Qt::LeftButton);
    EXPECT_TRUE(d.dialog.isVisible());
    EXPECT_EQ(d.cancelSpy.count(), 1);

    // The request stays remembered: later running snapshots keep cancel off.
    d.dialog.updateFromSnapshot(snapshotOf(State::Running, "/data/chip.gds", "still preparing", 30.0));
    EXPECT_FALSE(d.cancel->isEnabled());
    EXPECT_TRUE(d.cancel->isVisible());
    // The snapshot's message overwrites the cancelling text, so the disabled button is what still
    // shows the pending request.
    EXPECT_EQ(d.status->text(), "still preparing");
}

TEST(GdsImportProgressDialog, CancelClickedTwiceAsksOnce)
{
    ShownDialog d;
    QTest::mouseClick(d.cancel, Qt::LeftButton);
    // The first click has disabled the button, so this one has no effect.
    QTest::mouseClick(d.cancel, Qt::LeftButton);
    ASSERT_EQ(d.cancelSpy.count(), 1);
    EXPECT_EQ(d.cancelSpy.at(0).at(0).toString(), "task-1");
    EXPECT_FALSE(d.cancel->isEnabled());
    EXPECT_EQ(d.status->text(), kCreatedGdsText);  // only Escape changes the text
    EXPECT_TRUE(d.dialog.isVisible());

    // A cancelled parse that turns out Parsed still offers "关闭".
    d.dialog.updateFromSnapshot(snapshotOf(State::Parsed));
    // The button is usable again because it now closes the dialog rather than asking for the
    // cancellation a second time.
    EXPECT_TRUE(d.cancel->isEnabled());
    EXPECT_EQ(d.cancel->text(), "关闭");
}

// Follows the start button through one request, a repeated snapshot, three refused offers and one
// accepted offer.
TEST(GdsImportProgressDialog, StartIsAskedOnceUntilReoffered)
{
    ShownDialog d;
    const GdsImportTaskSnapshot parsed = snapshotOf(State::Parsed, "/data/chip.gds", {}, 100.0);
    d.dialog.updateFromSnapshot(parsed);
    QTest::mouseClick(d.start, Qt::LeftButton);
    QTest::mouseClick(d.start, Qt::LeftButton);
    ASSERT_EQ(d.startSpy.count(), 1);
    EXPECT_EQ(d.startSpy.at(0).at(0).toString(), "task-1");
    EXPECT_FALSE(d.start->isEnabled());
    d.dialog.updateFromSnapshot(parsed);
    // Repeating the Parsed snapshot must not release the button, or a late duplicate would let the
    // user start the same ingest twice.
    EXPECT_FALSE(d.start->isEnabled());

    // Only a Parsed, not yet requested snapshot of this very task re-offers it.
    GdsImportTaskSnapshot otherTask = parsed;
    otherTask.taskId = "task-2";
    GdsImportTaskSnapshot requested = parsed;
    requested.ingestRequested = true;
    const GdsImportTaskSnapshot running = snapshotOf(State::Running, "/data/chip.gds", {}, 50.0);
    // Each of these breaks one condition: a foreign task id, an ingest already requested, or a
    // state other than Parsed. The dialog stays open even for the requested one, which would close
    // it if it came through updateFromSnapshot.
    for (const GdsImportTaskSnapshot& refused : {otherTask, requested, running}) {
        d.dialog.reenableStartIngest(refused);
        EXPECT_TRUE(d.dialog.isVisible());
        EXPECT_FALSE(d.start->isEnabled());
        EXPECT_TRUE(d.start->isVisible());
    }

    // Only the message differs from the first Parsed snapshot, so the offer is accepted and its
    // text tells the user why start is available again.
    GdsImportTaskSnapshot renamed = parsed;
    renamed.message = "target rejected";
    d.dialog.reenableStartIngest(renamed);
    EXPECT_TRUE(d.start->isEnabled());
    EXPECT_EQ(d.status->text(), "target rejected");
    QTest::mouseClick(d.start, Qt::LeftButton);
    // The second emission proves that the latch was released, not just that the button looks
    // enabled.
    EXPECT_EQ(d.startSpy.count(), 2);
}

// Each of the three calls would show on the GUI thread: Failed changes the title and hides the
// bar, Completed closes the dialog, and the Parsed snapshot offers start.
TEST(GdsImportProgressDialog, SnapshotsFromAnotherThreadChangeNothing)
{
    ShownDialog d;
    std::thread worker([&] {
        d.dialog.updateFromSnapshot(snapshotOf(State::Failed, "/data/p.ebw", "failed", 10.0));
        d.dialog.updateFromSnapshot(snapshotOf(State::Completed));
        d.dialog.reenableStartIngest(snapshotOf(State::Parsed));
    });
    // Joining first keeps the captured dialog alive for the worker and lets the checks read the
    // widgets without a concurrent caller.
    worker.join();
    EXPECT_TRUE(d.dialog.isVisible());
    EXPECT_EQ(d.dialog.windowTitle(), "GDS 解析进度");
    EXPECT_EQ(d.status->text(), kCreatedGdsText);
    EXPECT_TRUE(d.bar->isVisible());
    EXPECT_EQ(d.bar->maximum(), 0);
    EXPECT_EQ(d.cancel->text(), "取消");
    EXPECT_FALSE(d.start->isVisible());
}
