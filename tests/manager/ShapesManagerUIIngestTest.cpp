// Starting the ingest from the panel, offscreen, against the real coordinator
// whose EBW/CIF parse and persistence follow a script: the target-name dialog
// and its refusals, a refused re-ingest, the retry of a failed task under a
// new id and its refusal. Child processes (the index is a per-process
// singleton).
#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QPushButton>

#include "IngestTestSupport.h"
#include "ShapesManagerUIFixture.h"
#include "import/GdsImportCoordinator.h"
#include "import/GdsImportProgressDialog.h"
#include "tabs/ShapeDrawDialog.h"
#include "utils/DataPaths.h"

namespace {

using namespace managertest;
namespace fs = std::filesystem;
using State = GdsImportTaskState;

// Couples a panel with its own coordinator and a script the test can change between steps. Declare
// it after the panel: the probe and the coordinator reference point into it, so the panel must
// outlive the bench.
struct IngestBench {
    explicit IngestBench(ShapesManagerUI& panel) : probe{panel}, coordinator(*probe.importCoordinator()) {
        // The script is handed over as a shared pointer, so the tests can set its fields long
        // after construction, before the step that is to see them.
        scriptImports(coordinator, script);
    }
    QString source(const std::string& name) {
        const fs::path path = sources.path() / name;
        // The content is no real layout, because the parse result comes from the script. Each
        // source needs only a path that exists while the bench lives.
        tvtest::writeFile(path, "scripted");
        return QString::fromStdString(path.string());
    }
    State state(const QString& id) const {
        const std::optional<GdsImportTaskSnapshot> s = coordinator.taskSnapshot(id);
        // An unknown id reads as Cancelling, a state none of these tests waits for or expects, so
        // a vanished task fails the check instead of matching it by chance.
        return s ? s->state : State::Cancelling;
    }
    // A task of the file, parsed, with its preview tab.
    QString parsed(const QString& file, bool reingest = false) {
        const QString id = coordinator.startImportTask(file, reingest);
        EXPECT_FALSE(id.isEmpty());
        // Waits for the tab as well as the state, since callers go on to use the preview tab of
        // the id. The checks are EXPECT because ASSERT cannot be used in a function that returns a
        // value; after a timeout the id is still returned.
        EXPECT_TRUE(loopUntil([&] { return state(id) == State::Parsed && probe.importPreviewTabs().value(id); }));
        return id;
    }
    bool settled(const QString& id, State wanted) {
        // The state alone is not enough: the coordinator must also be idle, so that the next step
        // does not begin while work is still running.
        return loopUntil([&] { return state(id) == wanted && !coordinator.hasActiveWork(); });
    }
    QString status() { return probe.panel.findChild<QLabel*>("statusLabel")->text(); }

    // Must stay above coordinator, which is initialised from it; members are built in order of
    // declaration.
    ShapesManagerUIProbe probe;
    GdsImportCoordinator& coordinator;
    std::shared_ptr<ImportScript> script = std::make_shared<ImportScript>();
    tvtest::TempDir sources;
};

GdsImportCoordinator::PersistActionResult persisted(bool ok) {
    GdsImportCoordinator::PersistActionResult result;
    result.ok = ok;
    if (!ok) result.error = QStringLiteral("scripted persistence failure");
    return result;
}

}  // namespace

// One task is taken through three dialogs in turn, which works only because a refusal or Cancel
// leaves it Parsed. The count in driver.opened therefore goes 0, 1, 2, 3, and a dialog too many or
// too few shows up at the next check.
TV_CHILD_TEST(PanelTargetNameDialog) {
    app();
    FixtureWorkspace fixture;
    ShapesManagerUI panel;
    IngestBench b(panel);
    TargetDialogDriver driver;
    const fs::path db = fixture.ws.dbFolder();
    // Written after the panel was built and with no reload, so the name check has to notice a file
    // that appeared later.
    tvtest::writeFile(db / "existing.db", "old");

    // EBW with two target names: refused before any dialog.
    b.script->targets = {QStringLiteral("a"), QStringLiteral("b")};
    const QString two = b.parsed(b.source("two.ebw"));
    EXPECT_FALSE(panel.startIngestForTask(two));
    EXPECT_EQ(driver.opened, 0);
    EXPECT_EQ(b.state(two), State::Parsed);

    // One target: the dialog, its status line for each name, a refused
    // accept, then Cancel.
    b.script->targets = {QStringLiteral("one")};
    const QString id = b.parsed(b.source("one.ebw"));
    const auto progress = b.probe.importProgressDialogs().value(id);
    ASSERT_TRUE(progress);
    auto* progressStart = progress->findChild<QPushButton*>("GdsStartIngestButton");
    ShapeDrawDialog* tab = b.probe.importPreviewTabs().value(id);
    auto* tabButton = tab->findChild<QPushButton*>("gdsIngestActionButton");
    ASSERT_TRUE(progressStart->isEnabled());
    // Builds the path as the status line shows it, with the platform's separators: "one" gives the
    // program directory followed by db and one.db.
    const auto native = [&](const QString& name) {
        return QDir::toNativeSeparators(
            QDir(QString::fromStdString(programDirectory())).filePath("db/" + name + ".db"));
    };
    // Queued before the click because the dialog is modal: the click returns only once the dialog
    // has closed, and this step runs inside it. That also keeps the captured locals alive.
    driver.then([&](TargetDialog& d) {
        EXPECT_EQ(d.dialog->windowTitle(), "确认入库");
        EXPECT_TRUE(d.dialog->isModal());
        EXPECT_EQ(d.dialog->width(), 540);
        EXPECT_EQ(d.ok->text(), "开始入库");
        EXPECT_EQ(d.name->text(), "one");
        // The proposed name is preselected, so typing replaces it.
        EXPECT_EQ(d.name->selectedText(), "one");
        EXPECT_EQ(d.status->text(), "将新建：" + native("one") + "\n不会覆盖已有数据库。");
        EXPECT_TRUE(d.ok->isEnabled());
        // In order: a taken name, a control character, two device names reserved on Windows (one
        // in lower case, one with an extension), 181 characters where 180 is the limit, a leading
        // space, a path separator and an empty name. The literal with the control character is
        // split because \x01b would be read as a single hex escape.
        for (const QString& bad : {QStringLiteral("existing"), QStringLiteral("a\x01" "b"), QStringLiteral("con"),
                                   QStringLiteral("COM1.x"), QString(181, QLatin1Char('x')), QStringLiteral(" lead"),
                                   QStringLiteral("a/b"), QStringLiteral("")}) {
            d.name->setText(bad);
            // An empty string means the name is accepted. Asking the coordinator for the text ties
            // the dialog to the same rule without repeating each message here.
            const QString expected = b.coordinator.validateTargetDatabaseName(id, bad);
            EXPECT_FALSE(expected.isEmpty()) << bad.toStdString();
            EXPECT_EQ(d.status->text(), expected) << bad.toStdString();
            EXPECT_FALSE(d.ok->isEnabled()) << bad.toStdString();
        }
        d.name->setText("existing");
        EXPECT_TRUE(d.status->text().startsWith("目标数据库已存在，请修改库名。已有数据不会被覆盖。\n"));
        EXPECT_TRUE(d.status->text().endsWith(native("existing")));
        d.name->setText(QString(180, QLatin1Char('x')));
        EXPECT_TRUE(d.ok->isEnabled()) << "180 characters are allowed";
        d.name->setText("fresh");
        EXPECT_TRUE(d.ok->isEnabled());
        EXPECT_EQ(d.status->text(), "将新建：" + native("fresh") + "\n不会覆盖已有数据库。");
        // Taken between the preview and the click: the accept is refused.
        tvtest::writeFile(db / "fresh.db", "raced");
        // The button is still enabled from the check made before the file appeared, so only a
        // second check on accept can refuse the name.
        d.ok->click();
        EXPECT_TRUE(d.dialog->isVisible()) << "a refused accept keeps the dialog open";
        EXPECT_FALSE(d.ok->isEnabled());
        EXPECT_TRUE(d.status->text().startsWith("目标数据库已存在"));
        // A refused accept must not leave the name reserved, or a later attempt could find it
        // taken by its own task.
        EXPECT_TRUE(b.coordinator.targetReservationTable().isEmpty());
        // The refused accept left the dialog open, so it has to be closed here for the outer click
        // to return.
        d.cancel->click();
    });
    progressStart->click();  // the dialog's start runs the panel's ingest start
    EXPECT_EQ(driver.opened, 1);
    const std::optional<GdsImportTaskSnapshot> after = b.coordinator.taskSnapshot(id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->state, State::Parsed);
    EXPECT_FALSE(after->ingestRequested);
    EXPECT_EQ(after->targetNames, QList<QString>{"one"}) << "nothing stored from a cancelled dialog";
    EXPECT_TRUE(b.coordinator.targetReservationTable().isEmpty());
    EXPECT_TRUE(progressStart->isEnabled()) << "the dialog's start button is usable again";
    EXPECT_EQ(tab->gdsIngestState(), 1);

    // From the tab: the latch of its click is dropped on Cancel.
    driver.then([&](TargetDialog& d) {
        // The latch can be seen set only from inside the dialog, since it is already dropped when
        // the click returns.
        EXPECT_TRUE(tab->isIngestRequestPending());
        d.cancel->click();
    });
    tabButton->click();
    EXPECT_EQ(driver.opened, 2);
    EXPECT_FALSE(tab->isIngestRequestPending());
    EXPECT_TRUE(tabButton->isEnabled());

    // Accepted under another name: the ingest starts with it.
    b.script->persist = [](int) { return persisted(true); };
    driver.then([&](TargetDialog& d) {
        d.name->setText("renamed");
        d.ok->click();
    });
    // True means the ingest was started, not that it finished; the end is awaited separately
    // below.
    EXPECT_TRUE(panel.startIngestForTask(id));
    const std::optional<GdsImportTaskSnapshot> started = b.coordinator.taskSnapshot(id);
    ASSERT_TRUE(started);
    EXPECT_TRUE(started->ingestRequested);
    EXPECT_EQ(started->targetNames, QList<QString>{"renamed"});
    EXPECT_FALSE(panel.startIngestForTask(id)) << "no longer Parsed";
    EXPECT_TRUE(b.settled(id, State::Completed));
    EXPECT_EQ(driver.opened, 3);
}
TEST(ShapesManagerUIIngest, TargetNameDialog) { tvtest::expectChildPassed(tvtest::runChild("PanelTargetNameDialog")); }

// Follows a task from a failed ingest to its retry, which runs as a new task in the same tab. The
// steps build on each other: the first retry completes, a second file's retry is refused, and that
// same failed task is then retried successfully and dropped.
TV_CHILD_TEST(PanelIngestRetryAndReingest) {
    app();
    FixtureWorkspace fixture;
    ShapesManagerUI panel;
    IngestBench b(panel);
    TargetDialogDriver driver;
    GdsDatabaseListModel& model = *b.probe.model();
    const auto accept = [](TargetDialog& d) { d.ok->click(); };

    // A CIF task whose first persistence fails.
    b.script->targets = {QStringLiteral("lost")};
    // Calls count from 0: call 0 fails, which gives the Failed task, and call 1, made by the
    // retry, succeeds.
    b.script->persist = [](int call) { return persisted(call != 0); };
    const QString old = b.parsed(b.source("lost.cif"));
    QPointer<ShapeDrawDialog> tab = b.probe.importPreviewTabs().value(old);
    driver.then(accept);
    EXPECT_TRUE(panel.startIngestForTask(old));
    ASSERT_TRUE(b.settled(old, State::Failed));
    // The panel hears of a settled task through a queued signal.
    ASSERT_TRUE(loopUntil([&] { return tab->gdsIngestState() == 4; })) << tab->gdsIngestState();
    EXPECT_GE(model.findImportTaskRow(old), 0);

    // Retry under a new id: every per-task entry moves, the old row goes, the
    // tab gets state 1 before the target question.
    b.probe.reingestDocuments().insert(old, DisplayDocument("TOP"));
    b.probe.reservedPreviewKeys().insert(old, "reserved-key");
    b.probe.openDocumentKeys().insert("reserved-key");
    b.probe.promotionTickets().insert(old, ShapesManagerUI::PromotionTicket{7, "ticket"});
    QString retried;
    // Runs while the retry is waiting for the target name, so it sees the maps after the move and
    // before any ingest under the new id.
    driver.then([&](TargetDialog& d) {
        retried = tab->gdsTaskId();
        EXPECT_NE(retried, old);
        EXPECT_EQ(tab->gdsIngestState(), 1);
        EXPECT_EQ(b.probe.importPreviewTabs().value(retried), tab.data());
        EXPECT_FALSE(b.probe.importPreviewTabs().contains(old));
        EXPECT_TRUE(b.probe.reingestDocuments().contains(retried));
        EXPECT_EQ(b.probe.reservedPreviewKeys().value(retried), "reserved-key");
        EXPECT_EQ(b.probe.promotionTickets().value(retried).ticket, "ticket");
        EXPECT_FALSE(b.probe.reingestDocuments().contains(old) || b.probe.reservedPreviewKeys().contains(old) ||
                     b.probe.promotionTickets().contains(old));
        EXPECT_EQ(model.findImportTaskRow(old), -1);
        EXPECT_EQ(d.name->text(), "lost");
        d.ok->click();
    });
    EXPECT_TRUE(panel.startIngestForTask(old));
    // Empty if the dialog never opened, in which case the checks below would have no task to look
    // at.
    ASSERT_FALSE(retried.isEmpty());
    ASSERT_TRUE(b.settled(retried, State::Completed));

    // Completed, but no record of the CIF database in the list: state 7.
    ASSERT_TRUE(loopUntil([&] { return tab->gdsIngestState() == 7; })) << tab->gdsIngestState();
    EXPECT_EQ(b.status(), "已发布数据库，但未找到对应的图形记录，请刷新数据库列表");
    EXPECT_EQ(model.findImportTaskRow(retried), -1);
    EXPECT_FALSE(b.probe.importProgressDialogs().value(retried));
    EXPECT_FALSE(b.probe.reingestDocuments().contains(retried));
    EXPECT_FALSE(b.probe.reservedPreviewKeys().contains(retried));
    EXPECT_FALSE(b.probe.openDocumentKeys().contains("reserved-key"));

    // A retry the coordinator refuses: state 4 for the old id and the text.
    b.script->rearmOk = false;
    b.script->targets = {QStringLiteral("again")};
    // Fails whatever the call number, so the result does not depend on how many persistences ran
    // before.
    b.script->persist = [](int) { return persisted(false); };
    const QString failing = b.parsed(b.source("again.cif"));
    QPointer<ShapeDrawDialog> second = b.probe.importPreviewTabs().value(failing);
    driver.then(accept);
    EXPECT_TRUE(panel.startIngestForTask(failing));
    ASSERT_TRUE(b.settled(failing, State::Failed));
    ASSERT_TRUE(loopUntil([&] { return second->gdsIngestState() == 4; })) << second->gdsIngestState();
    const int dialogs = driver.opened;
    EXPECT_FALSE(panel.startIngestForTask(failing));
    // The refusal comes before the target question, so no further dialog may open.
    EXPECT_EQ(driver.opened, dialogs);
    EXPECT_EQ(second->gdsIngestState(), 4);
    EXPECT_EQ(second->gdsTaskId(), failing);
    EXPECT_EQ(b.status(), "已解析数据不可安全重试，请关闭预览后重新导入");
    EXPECT_EQ(b.state(failing), State::Failed) << "the old task stays as it was";

    // The retried task keeps the tab; closing the tab cancels it.
    b.script->rearmOk = true;
    driver.then([](TargetDialog& d) { d.cancel->click(); });
    // False although a new task now exists: the retry is set up first and the name asked
    // afterwards, so Cancel stops only the ingest.
    EXPECT_FALSE(panel.startIngestForTask(failing));
    const QString kept = second->gdsTaskId();
    ASSERT_NE(kept, failing);
    EXPECT_EQ(b.state(kept), State::Parsed);
    EXPECT_EQ(second->gdsIngestState(), 1);
    delete second.data();
    EXPECT_TRUE(b.settled(kept, State::Cancelled));

    // A Failed task without a live tab is not retried.
    EXPECT_FALSE(panel.startIngestForTask(retried)) << "Completed";
    EXPECT_FALSE(panel.startIngestForTask("no-such-task"));
}
TEST(ShapesManagerUIIngest, RetryUnderANewId) {
    tvtest::expectChildPassed(tvtest::runChild("PanelIngestRetryAndReingest"));
}

// A re-ingest asks for a yes or no instead of a target name. The driver has no steps queued and
// serves only to prove that its dialog stays closed.
TV_CHILD_TEST(PanelReingestConfirmation) {
    app();
    FixtureWorkspace fixture;
    ShapesManagerUI panel;
    IngestBench b(panel);
    TargetDialogDriver driver;
    const fs::path published = fixture.ws.dbFolder() / "chip.db";
    tvtest::writeFile(published, "published bytes");
    b.script->persist = [](int) { return persisted(true); };

    {
        // Each block has its own responder, so the recorded boxes start empty and the answer
        // applies to that block alone.
        ModalResponder boxes("&No");
        const QString id = b.parsed(b.source("chip.cif"), true);
        EXPECT_FALSE(panel.startIngestForTask(id));
        ASSERT_EQ(boxes.boxes.size(), 1);
        EXPECT_EQ(boxes.boxes.first(), "确认重新入库|重新入库将替换该 GDS 对应的正式数据库，失败时保留旧数据。是否继续？");
        EXPECT_EQ(boxes.lastButtons, (QStringList{"&Yes", "&No"}));
        // Answering No ends the task, unlike Cancel in the target-name dialog, which leaves it
        // Parsed.
        EXPECT_TRUE(b.settled(id, State::Cancelled));
        EXPECT_EQ(b.script->persistCalls.load(), 0);
        EXPECT_EQ(tvtest::readFile(published), "published bytes");
        // Removes the first task's preview before the same file is imported again.
        delete b.probe.importPreviewTabs().value(id).data();
    }
    {
        ModalResponder boxes("&Yes");
        const QString id = b.parsed(b.source("chip.cif"), true);
        EXPECT_TRUE(panel.startIngestForTask(id));
        EXPECT_EQ(boxes.boxes.size(), 1);
        EXPECT_TRUE(b.settled(id, State::Completed));
    }
    EXPECT_EQ(driver.opened, 0) << "a re-ingest keeps its target";
}
TEST(ShapesManagerUIIngest, ReingestConfirmation) {
    tvtest::expectChildPassed(tvtest::runChild("PanelReingestConfirmation"));
}
