// The ingest action button of a tab, driven the way the database manager
// panel drives it.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QSignalSpy>

#include <memory>

#include "ShapeDrawDialogProbe.h"
#include "TabsTestSupport.h"
#include "display/ShapePropertySave.h"
#include "tabs/ShapeDrawDialog.h"

namespace {

// Qt needs its application object before the first widget, so app() has to come first. Mode 0
// gives the persistent canvas and mode 1 the legacy one. The entry is empty, so what the button
// shows depends on the state the test sets.
std::unique_ptr<ShapeDrawDialog> makeTab(int mode) {
    tabtest::app();
    return std::make_unique<ShapeDrawDialog>(DBIndexEntry(), nullptr, "chip", "chip_Layer_1", mode, nullptr);
}

// Gives null if the tab has no button of that name; the callers use the result unchecked.
QPushButton* ingestButton(ShapeDrawDialog& tab) { return tab.findChild<QPushButton*>("gdsIngestActionButton"); }

const QString kRetryTip = QStringLiteral("数据库已更新；仅用已发布的内存快照重试画布刷新，不重新读取源文件");

}  // namespace

TEST(ShapeDrawDialogIngest, ButtonTable) {
    tvtest::TempDir dir;
    const QString readable = QString::fromStdString((dir / "a.gds").string());
    {
        // The inner block closes the file before a tab looks at it. Its content is not GDS data,
        // since the button depends on whether the file can be read and not on what is in it.
        QFile f(readable);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    const QString missing = QString::fromStdString((dir / "missing.gds").string());
    // A null text stands for a hidden button. A null tip means that the tooltip is not checked,
    // while an empty one requires an empty tooltip.
    struct Case {
        int state;
        bool pending;
        QString path;
        bool snapshot;
        bool editing;
        const char* text;  // nullptr: hidden
        bool enabled;
        const char* tip = nullptr;  // checked when given
        int mode = 0;
    };
    // Kept in a named string because the table stores its c_str pointer, which must stay valid
    // through the loop.
    const std::string unreadableTip = "GDS 源文件不存在或无法读取：" + QDir::toNativeSeparators(missing).toStdString() +
                                      "\n请恢复该文件后再重新入库。";
    // States 1 and 4 need neither path nor snapshot, 5 needs a readable path and a persistent
    // canvas, and 6 needs a snapshot. A pending request disables the button but keeps its text,
    // and an edit in state 1 hides it.
    const Case cases[] = {
        {0, false, readable, true, false, nullptr, false},
        {8, false, readable, true, false, nullptr, false},
        {1, false, {}, false, false, "开始入库", true},
        {1, true, {}, false, false, "开始入库", false},
        {1, false, {}, false, true, nullptr, false},
        {2, false, {}, false, false, "等待入库", false},
        {3, false, {}, false, false, "入库中…", false},
        {4, false, {}, false, false, "开始入库", true},
        {4, true, {}, false, false, "开始入库", false},
        {5, false, readable, false, false, "重新入库", true, ""},
        {5, true, readable, false, false, "重新入库", false},
        {5, false, missing, false, false, "重新入库", false, unreadableTip.c_str()},
        // The legacy canvas cannot show the re-read layout.
        {5, false, readable, false, false, "重新入库", false,
         "此页没有原生画布，不能显示重新读取的版图，不能在此页重新入库。请关闭此页，从数据库列表重新打开后再重新入库。", 1},
        {6, false, {}, true, false, "重试刷新", true},
        {6, true, {}, true, false, "重试刷新", false},
        {6, false, {}, false, false, "重试刷新", false},
        {7, false, readable, true, false, "请关闭后重新打开", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << c.state << " pending " << c.pending << " path "
                                        << c.path.toStdString() << " snapshot " << c.snapshot << " edit " << c.editing
                                        << " mode " << c.mode);
        // A new tab for each row keeps a pending request from one row out of the next.
        auto tab = makeTab(c.mode);
        tab->setReingestSourcePath(c.path);
        if (c.snapshot) tab->setPublishedSnapshot("t", readable, DBIndexEntry(), "chip", "base", DisplayDocument("top"));
        tab->setGdsIngestState("task", c.state);
        if (c.pending) {
            // The request is made pending by a real click, so it must come after the path and
            // state calls, which clear it, and before the editing flag, which would hide the
            // button.
            ingestButton(*tab)->click();
            ASSERT_TRUE(tab->isIngestRequestPending());
        }
        // The probe sets the flag directly, without a refresh, so the button has to be updated by
        // hand.
        ShapeDrawDialogReplacementProbe::editing(*tab) = c.editing;
        tab->updateIngestActionButton();
        QPushButton* button = ingestButton(*tab);
        EXPECT_EQ(!button->isHidden(), c.text != nullptr);
        EXPECT_EQ(button->isEnabled(), c.enabled);
        if (c.text != nullptr) {
            EXPECT_EQ(button->text(), QString::fromUtf8(c.text));
        }
        if (c.tip != nullptr) {
            EXPECT_EQ(button->toolTip().toStdString(), c.tip);
        }
        if (c.state == 6) {
            EXPECT_EQ(button->toolTip(), kRetryTip);
        }
        if (c.state == 7) {
            EXPECT_EQ(button->toolTip(), "画布刷新与回滚失败；请关闭此页后从正式行重新打开");
        }
    }
}

// Follows one button through start, re-ingest and retry. Each click must send one request, and the
// latch that blocks a second one must open on the right events.
TEST(ShapeDrawDialogIngest, ClickLatchAndRequests) {
    auto tab = makeTab(0);
    QSignalSpy start(tab.get(), &ShapeDrawDialog::gdsStartIngestRequested);
    QSignalSpy reingest(tab.get(), &ShapeDrawDialog::gdsReingestRequested);
    QSignalSpy retry(tab.get(), &ShapeDrawDialog::gdsRefreshRetryRequested);
    QSignalSpy context(tab.get(), &ShapeDrawDialog::workflowContextChanged);

    tab->setGdsIngestState("task-1", 1);
    EXPECT_EQ(context.count(), 1);
    QPushButton* button = ingestButton(*tab);
    button->click();
    // The first click has already disabled the button, so the second does nothing.
    button->click();
    ASSERT_EQ(start.count(), 1) << "two quick clicks, one request";
    EXPECT_EQ(start[0][0].toString(), "task-1");
    EXPECT_FALSE(button->isEnabled());
    // A repeated report of the same state says nothing new about the request. Clearing the latch
    // here would allow a second request for the same task.
    tab->setGdsIngestState("task-1", 1);
    EXPECT_TRUE(tab->isIngestRequestPending()) << "the same task and state keep the request pending";
    tab->setGdsIngestState("task-1", 4);
    EXPECT_FALSE(tab->isIngestRequestPending()) << "a new state clears it";
    button->click();
    EXPECT_EQ(start.count(), 2);
    tab->setGdsIngestState("task-2", 4);
    EXPECT_FALSE(tab->isIngestRequestPending()) << "a new task clears it";

    // Re-ingest: only with a readable path; a new path clears the latch.
    tvtest::TempDir dir;
    const QString gds = QString::fromStdString((dir / "b.gds").string());
    tab->setGdsIngestState("", 5);
    tab->setReingestSourcePath(gds);
    button->click();
    EXPECT_EQ(reingest.count(), 0) << "unreadable path";
    {
        QFile f(gds);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // Creating the file does not notify the tab; the update makes it look at the path again.
    tab->updateIngestActionButton();
    button->click();
    ASSERT_EQ(reingest.count(), 1);
    EXPECT_EQ(reingest[0][0].toString(), gds);
    // The new path does not exist, yet it clears the latch: the change of path counts, not whether
    // the file is readable.
    tab->setReingestSourcePath(gds + "x");
    EXPECT_FALSE(tab->isIngestRequestPending());
    // A tab on the legacy canvas has nowhere to show the re-read layout.
    auto legacy = makeTab(1);
    QSignalSpy legacyReingest(legacy.get(), &ShapeDrawDialog::gdsReingestRequested);
    legacy->setGdsIngestState("", 5);
    legacy->setReingestSourcePath(gds);
    ingestButton(*legacy)->click();
    // click() does nothing on a disabled button, so the signal is also emitted directly to show
    // that the handler itself refuses.
    emit ingestButton(*legacy)->clicked();
    EXPECT_EQ(legacyReingest.count(), 0);

    // Retry: only with a snapshot; the retry tooltip stays after 6 -> 1.
    tab->setGdsRefreshState("t", false);
    // A refresh state with false leads to state 6, where a retry is possible; with true it leads
    // to state 7.
    EXPECT_EQ(tab->gdsIngestState(), 6);
    button->click();
    EXPECT_EQ(retry.count(), 0) << "no snapshot";
    tab->setPublishedSnapshot("t", gds, DBIndexEntry(), "chip", "base", DisplayDocument("top"));
    ASSERT_TRUE(tab->hasPublishedSnapshot());
    EXPECT_EQ(tab->publishedSnapshot()->baseName, "base");
    tab->updateIngestActionButton();
    button->click();
    button->click();
    EXPECT_EQ(retry.count(), 1);
    // This repeats the state the tab is already in and still clears the latch, unlike a repeated
    // setGdsIngestState.
    tab->setGdsRefreshState("t", false);
    EXPECT_FALSE(tab->isIngestRequestPending()) << "any refresh state clears the latch";
    tab->setGdsIngestState("t", 1);
    EXPECT_EQ(button->toolTip(), kRetryTip);
    tab->clearPublishedSnapshot();
    // The second call finds no snapshot and must be harmless.
    tab->clearPublishedSnapshot();
    EXPECT_FALSE(tab->hasPublishedSnapshot());
}

// State 7 has to block selection, property updates, ingest requests and capabilities alike, on a
// tab that does have a canvas.
TEST(ShapeDrawDialogIngest, RefreshFailureDeactivatesTheCanvas) {
    auto tab = makeTab(0);
    // With a host present, the refusals below come from the state and not from a missing canvas.
    ASSERT_NE(tab->persistentCanvasHost(), nullptr);
    tab->setGdsRefreshState("t", true);
    EXPECT_EQ(tab->gdsIngestState(), 7);
    EXPECT_TRUE(tab->isRefreshFailed());
    // Even an empty selection, which would change nothing, is refused.
    EXPECT_FALSE(tab->selectDisplayIds({}, false)) << "state 7 blocks selection";
    QString message;
    // The refusal fills the message with the text for a busy canvas, although the first argument
    // is null and there is nothing to apply.
    EXPECT_FALSE(tab->applySavedShapeProperties(nullptr, {}, message));
    EXPECT_EQ(message, "同一数据库的画布正在编辑或加载，请先完成当前操作。");
    ingestButton(*tab)->click();
    EXPECT_FALSE(tab->isIngestRequestPending()) << "state 7 offers nothing";
    // The values 0 to 3 are the four capabilities. All get the same code and text, including the
    // two the host would otherwise answer.
    for (int kind = 0; kind < 4; ++kind) {
        const CanvasCommandResult refused =
            tab->capabilityRejection(static_cast<ShapeDrawDialog::CanvasCapability>(kind));
        EXPECT_EQ(refused.code, 2) << kind;
        EXPECT_EQ(refused.message, "数据库已更新，但当前画布需要关闭后从正式行重新打开") << kind;
    }
    // The edit buttons follow the refresh state: the edit button stays off.
    EXPECT_FALSE(tab->findChild<QPushButton*>("editModeButton")->isEnabled());
}
