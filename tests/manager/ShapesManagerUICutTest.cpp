// A cut launched from the panel, offscreen with real widgets: a published
// two-layer GDS layout cut through the parameter dialog (answered by a test
// script) and the real runner; the refusals; the source supplier's checks
// over a live source tab; cancellation, a throwing job and the percent texts;
// a damaged index met at the start, on the list's reload, by an import,
// after a cut, by a rename and by a deletion. Each scenario runs in a child
// process (the index is a per-process singleton).
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>

#include <atomic>
#include <chrono>
#include <thread>

#include "GDS/GDSReader.h"
#include "GdsTestWriter.h"
#include "ShapesManagerUIFixture.h"
#include "UnsavedEditSupport.h"
#include "canvas/LayoutGeometrySession.h"
#include "exposure/ExposureJobGuard.h"
#include "publish/PublishedGds.h"
#include "tabs/LayoutTabRegistry.h"
#include "tabs/ShapeDrawDialog.h"
#include "workflow/ConvertParamWin.h"
#include "workflow/CutJobRunner.h"
#include "workspace/IndexRefusal.h"

// The supplier and the launch reached directly.
struct ShapesManagerUICutProbe {
    // A borrowed reference: the probe owns nothing, so it must not be used once the panel is
    // deleted. Tests that build the panel with new delete it after their last probe call.
    ShapesManagerUI& panel;

    // Enters the launch with a record of the test's choosing, past the row selection and the
    // checks of on_convertImage_clicked.
    void startCutting(const DBIndexEntry& entry) { panel.startCutting(entry); }
    void renameFromMenu(const DBIndexEntry& entry) { panel.renameFromMenu(entry); }
    void deleteDatabase(const DBIndexEntry& entry) { panel.deleteDatabase(entry); }
    bool deletionRunning() const { return panel.deletionRunning; }
    // Fills the capture by hand from the tab and the record, then asks the panel's static
    // resolver. A null tab or panel is passed on as it is, since tests use that to provoke the
    // "closed" refusals. Leaving out gate means a tab without a publication session, which differs
    // from passing a weak pointer that has expired.
    static CuttingSourceContext resolve(ShapeDrawDialog* tab, ShapesManagerUI* panel, const DBIndexEntry& entry,
                                        std::optional<std::weak_ptr<LayoutGeometrySession>> gate = std::nullopt) {
        ShapesManagerUI::CuttingSourceCapture capture;
        capture.tab = tab;
        capture.panel = panel;
        // Kept apart from the weak pointer because an expired pointer and an unset one look alike;
        // this flag is what separates "session gone" from "had no session".
        capture.hasGate = gate.has_value();
        if (gate) capture.gate = *gate;
        capture.gdsSource = entry.sourceKind == "gds";
        capture.sourceCellName = QString::fromStdString(entry.sourceCellName);
        capture.sourcePath = QString::fromStdString(entry.sourcePath);
        capture.databaseName = QString::fromStdString(entry.Name);
        capture.baseName = QString::fromStdString(entry.baseName);
        return ShapesManagerUI::resolveCuttingSource(capture);
    }
};

namespace {

using namespace managertest;
namespace fs = std::filesystem;

// Every layer, the layout's extent as range (the dialog's default), four sub
// fields per side, OK.
void answerCuttingDialog(ConvertParamWin* dialog) {
    // Derived from the main field the dialog currently holds, so the four-per-side split follows
    // its default: a main field of 4 gives sub fields of 1. Both sizes are set before OK is
    // clicked, because the click ends the dialog.
    dialog->SubFieldWidth->setValue(dialog->MainFieldWidth->value() / 4.0);
    dialog->SubFieldHeight->setValue(dialog->MainFieldHeight->value() / 4.0);
    dialog->ok->click();
}

// Two layers in one top cell, database unit 1 nm.
fs::path writeTwoLayerGds(const fs::path& folder) {
    // With these units the coordinates below are nanometres, so 3000 is 3 um. The two layers
    // together span (0, 0) to (3900, 3900), and layer 2 lies inside the extent of layer 1.
    tvtest::GdsTestWriter writer("TWO", 1e-3, 1e-9);
    writer.beginStructure("TOP");
    // Both layers hold two shapes that do not touch. On layer 1 the second starts at y 2800, far
    // above the first's top at 800; on layer 2 a gap of 100 separates the bar ending at y 300 from
    // the one starting at 400.
    writer.boundary(1, 0, {{0, 0}, {3000, 0}, {3000, 800}, {0, 800}});
    writer.boundary(1, 0, {{2800, 2800}, {3900, 2800}, {3900, 3900}, {2800, 3900}});
    writer.boundary(2, 0, {{100, 100}, {3800, 100}, {3800, 300}, {100, 300}});
    writer.boundary(2, 0, {{1900, 400}, {2100, 400}, {2100, 3700}, {1900, 3700}});
    writer.endStructure();
    const fs::path file = folder / "twolayer.gds";
    tvtest::writeGdsFile(file, writer.finish());
    return file;
}

// Declared ahead of its definition because the constructor of PublishedSource calls it.
DBIndexEntry publishedEntry(const tvtest::PublishedGds& published);

// A workspace holding the published two-layer layout.
struct PublishedSource {
    // The import runs in the initializer list and the index lookup in the body, so the record is
    // read after publishing has ended. A failed publication is recorded without stopping the
    // constructor; the entry may then be empty, which the end-to-end test checks before going on.
    PublishedSource() : published(tvtest::publishGds(writeTwoLayerGds(dir.path()))) {
        EXPECT_TRUE(published.published()) << published.state.resultText;
        entry = publishedEntry(published);
    }
    QString name() const { return QString::fromStdString(entry.Name); }
    QString baseName() const { return QString::fromStdString(entry.baseName); }

    // Member order matters: members are built in the order declared, so the workspace and the
    // folder exist before published is initialized from a file written into that folder. Moving
    // published up would use dir before its construction.
    wstest::Workspace ws;
    tvtest::TempDir dir;
    tvtest::PublishedGds published;
    DBIndexEntry entry;
};

DBIndexEntry publishedEntry(const tvtest::PublishedGds& published) {
    // Reads the index through the process-wide store and returns the first row that matches both
    // the kind "gds" and the published name. A row of another kind under the same name is passed
    // over.
    std::vector<DBIndexEntry> entries;
    EXPECT_TRUE(DBIndexStore::instance().loadEntries(entries));
    for (const DBIndexEntry& e : entries) {
        if (e.sourceKind == "gds" && e.Name == published.name) return e;
    }
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded and an empty record goes back to the caller.
    ADD_FAILURE() << "no index row for " << published.name;
    return {};
}

void selectRow(ShapesManagerUIProbe& probe, int row) {
    // rowOf gives a negative row for a missing entry. The assertion leaves this helper but not the
    // calling test, which then carries on with the old selection.
    ASSERT_GE(row, 0);
    // Replaces the earlier selection by the whole row. Selecting through the model does not move
    // the table's current index, so a test that checks the current row sees what the panel itself
    // did.
    probe.table()->selectionModel()->select(probe.model()->index(row, 0),
                                            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// Counts over the model by the text of column 3, so rows the table hides through the search box or
// the type filter are counted too.
int rowsOfType(const QAbstractItemModel& model, const QString& type) {
    int count = 0;
    for (int row = 0; row < model.rowCount(); ++row) count += model.index(row, 3).data().toString() == type ? 1 : 0;
    return count;
}

// The caller owns the tab. A test that also registers it with a registry has to unregister it
// before the pointer lets go.
std::unique_ptr<ShapeDrawDialog> sourceTab(const DBIndexEntry& entry) {
    Multilayers layers;
    layers.desc.mType = entry.desc.mType;
    return std::make_unique<ShapeDrawDialog>(entry, &layers, QString::fromStdString(entry.Name),
                                             QString::fromStdString(entry.baseName), 1, nullptr);
}

}  // namespace

// --- a cut end to end --------------------------------------------------------

TV_CHILD_TEST(PanelCutEndToEnd) {
    // The application comes first because widgets need it. The layout is then published before the
    // panel is built, since its row is looked up right after construction without a reload.
    app();
    PublishedSource source;
    const DBIndexEntry entry = source.entry;
    // Stops here when publishing or the index lookup failed, as both report without ending the
    // test.
    ASSERT_FALSE(entry.Name.empty());
    QWidget window;
    auto* panel = new ShapesManagerUI(&window);
    ShapesManagerUIProbe probe{*panel};
    LayoutTabRegistry registry;
    panel->setOpenTabRegistry(&registry);
    const QString name = QString::fromStdString(entry.Name);
    const QString baseName = QString::fromStdString(entry.baseName);
    const int row = rowOf(*probe.model(), baseName, name, "原始图形");
    ASSERT_GE(row, 0);

    // A source tab with unsaved edits refuses the cut when the tasks are built.
    {
        // The refusal depends on the panel finding this tab through the registry, so it is
        // registered and made dirty before the cut is asked for.
        std::unique_ptr<ShapeDrawDialog> tab = sourceTab(entry);
        registry.registerTab(tab.get());
        makeDirty(*tab);
        // Responder and script must exist before the click: the parameter dialog and the refusal
        // box block inside it, and the timers of these two objects answer them from the nested
        // event loop.
        ModalResponder responder;
        ModalScript<ConvertParamWin> script(answerCuttingDialog);
        selectRow(probe, row);
        panel->on_convertImage_clicked();
        // The dialog was opened and answered first, so the refusal comes after the parameters are
        // accepted and not in place of the dialog.
        EXPECT_EQ(script.count, 1);
        EXPECT_EQ(responder.boxes, QStringList{"无法开始切割|请保存或取消当前编辑后再切割。"});
        EXPECT_FALSE(panel->isCutRunning());
        // Undone in this order so that the registry holds no pointer to the tab when the block
        // frees it. The second cut below then runs without an open source tab.
        makeClean(*tab);
        registry.unregisterTab(tab.get());
    }

    // The stage texts in order, then the real runner.
    const std::vector<int> stages = {1, 2, 3, 4, 5, 6, 7, 8, 0};
    // Starts at -1 because 0 is a real stage. Stage 0 is sent last since its text equals the
    // dialog's opening text; sent first, it could be matched before the job had reported anything.
    std::atomic<int> acknowledged{-1};
    std::atomic<bool> detailShown{false};
    std::size_t threads = 0;
    // The replacement body belongs to the class, not to this panel, and captures locals by
    // reference. It therefore has to be taken out again before the test returns.
    ShapesManagerUI::setCutJobBodyForTesting(
        [&](const std::vector<CutTask>& tasks, ProgressCallbackPercents* progress, const SharedCancelFlag& flag) {
            const auto waitFor = [](const std::function<bool()>& done) {
                // Bounded at 5000 sleeps of 1 ms, about five seconds per wait. A stage that is not
                // shown lets the job go on and appears later as a wrong count, instead of hanging
                // the child.
                for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            };
            for (int stage : stages) {
                // Sends one stage and waits for the watch timer to see it. Without this handshake
                // several queued texts could pass between two samples of the label, and a stage
                // would be missed.
                progress->stage(stage);
                waitFor([&] { return acknowledged.load() == stage; });
            }
            progress->detail("图层 1 · detail");
            waitFor([&] { return detailShown.load(); });
            // Sent on purpose although a cut shows no percentage: the watch below records whether
            // a percent sign or a range other than 0 appears in the dialog.
            progress->percent(50.0);
            // After the scripted reports the real runner does the cut with the same tasks,
            // progress object and cancel flag, so the results checked below come from real work.
            CutJobRunner runner(tasks, progress, tasks.front().databaseName, flag);
            threads = runner.threadCount();
            return runner.run();
        });
    // Keeps the sequence of distinct labels, without repeats in a row, to be printed when a stage
    // check fails.
    QStringList labels;
    std::size_t next = 0;
    bool percentShown = false;
    QTimer watch;
    // Runs on the GUI thread and is the other half of the handshake with the job body, which
    // sleeps on its own thread until the atomics change.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        QProgressDialog* dialog = probe.progressDialog();
        // No dialog exists before the launch, and the pointer is null again once the cut has
        // ended.
        if (dialog == nullptr) return;
        const QString label = dialog->labelText();
        if (labels.isEmpty() || labels.last() != label) labels << label;
        percentShown = percentShown || label.contains('%') || dialog->maximum() != 0;
        // Accepts only the stage that is due. At the start next is 0, so the text of stage 1 is
        // awaited; when it shows, acknowledged becomes 1, next becomes 1 and the job moves on to
        // stage 2. A stage shown out of order is not acknowledged.
        if (next < stages.size() && label == ShapesManagerUI::cuttingStageText(stages[next])) {
            acknowledged = stages[next++];
        }
        if (label == "图层 1 · detail") detailShown = true;
    });
    watch.start(1);

    QSignalSpy results(panel, &ShapesManagerUI::workflowResultsRequested);
    // Answers the completion box with the button that leads to the results, so the panel's jump to
    // the new row is tested as well.
    ModalResponder responder(QStringLiteral("查看切割结果"));
    ModalScript<ConvertParamWin> script(answerCuttingDialog);
    // A search that matches nothing is typed and cleared before the source row is selected, so the
    // cut starts from a list that has been filtered and restored.
    panel->findChild<QLineEdit*>("DatabaseSearch")->setText("nothing matches");
    panel->findChild<QLineEdit*>("DatabaseSearch")->clear();
    selectRow(probe, row);
    const int cutsBefore = rowsOfType(*probe.model(), "切割后图形");
    // Room for about one row: the result's row must be scrolled to.
    probe.table()->setFixedHeight(80);
    // Names of the results present beforehand, so that the row selected at the end can be shown to
    // belong to this cut.
    QStringList cutNamesBefore;
    for (int r = 0; r < probe.model()->rowCount(); ++r) {
        if (probe.model()->index(r, 3).data().toString() == "切割后图形") {
            cutNamesBefore << probe.model()->index(r, 1).data().toString();
        }
    }
    // Returns once the dialog is answered and the job is started; the cut itself goes on while the
    // event loop runs below.
    panel->on_convertImage_clicked();
    ASSERT_TRUE(panel->isCutRunning());
    QProgressDialog* dialog = probe.progressDialog();
    ASSERT_NE(dialog, nullptr);
    // Stages reach the dialog through queued calls, so the first one can replace
    // this text before the watch timer ever samples it.
    EXPECT_EQ(dialog->labelText(), "正在准备切割数据...");
    EXPECT_EQ(dialog->windowTitle(), "正在切割图形");
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(dialog->isVisible());
    // Typed during the cut so that a filter matching no result is in force when it ends. Showing
    // the result has to clear it, or the new row would stay hidden.
    panel->findChild<QLineEdit*>("DatabaseSearch")->setText("zzz");
    // Both conditions are needed: the running flag tells that the job is over, the recorded box
    // that the user has been told. The limit of 60 seconds leaves room for the real runner and the
    // bounded waits.
    ASSERT_TRUE(loopUntil([&] { return !panel->isCutRunning() && !responder.boxes.isEmpty(); }, 60000));
    watch.stop();
    // Takes out the body that refers to this test's locals. The cut has ended by now, so nothing
    // still runs it.
    ShapesManagerUI::setCutJobBodyForTesting({});

    // The counter reaches nine only if the eight stages and the closing stage 0 were seen in the
    // order sent.
    EXPECT_EQ(next, stages.size()) << labels.join(" / ").toStdString();
    EXPECT_TRUE(detailShown.load());
    EXPECT_FALSE(percentShown) << labels.join(" / ").toStdString();
    EXPECT_GE(threads, 1U);
    ASSERT_EQ(responder.boxes.size(), 1);
    EXPECT_TRUE(responder.boxes[0].startsWith("切割完成|")) << responder.boxes[0].toStdString();
    EXPECT_TRUE(responder.boxes[0].endsWith("\n选择切割结果后可与原图对比或导出 EDB。"));
    EXPECT_TRUE(responder.lastButtons.contains("查看切割结果"));
    EXPECT_EQ(results.size(), 1);
    EXPECT_EQ(panel->findChild<QLineEdit*>("DatabaseSearch")->text(), "");
    EXPECT_EQ(panel->findChild<QComboBox*>("DatabaseTypeFilter")->currentIndex(), 2);
    EXPECT_EQ(rowsOfType(*probe.model(), "切割后图形"), cutsBefore + 2) << "one cut result per layer";
    // 查看切割结果 shows one of this cut's results, selected and in view.
    {
        QTableView* table = probe.table();
        const QModelIndexList selected = table->selectionModel()->selectedRows(0);
        ASSERT_EQ(selected.size(), 1);
        const int shown = selected.first().row();
        // The current index has to follow the selection, since selecting a row alone would leave
        // it where it was.
        EXPECT_EQ(table->currentIndex().row(), shown);
        EXPECT_FALSE(table->isRowHidden(shown));
        EXPECT_EQ(probe.model()->index(shown, 3).data().toString(), "切割后图形");
        // A row already listed before the cut would satisfy the type check above, so the name must
        // also be new and, below, start with the source's name and an underscore.
        EXPECT_FALSE(cutNamesBefore.contains(probe.model()->index(shown, 1).data().toString()));
        EXPECT_TRUE(probe.model()->index(shown, 1).data().toString().startsWith(name + "_"));
        // The table was made about one row high, so this holds only when the view was scrolled to
        // the result.
        EXPECT_TRUE(table->viewport()->rect().intersects(table->visualRect(selected.first())));
    }
    EXPECT_EQ(probe.progressDialog(), nullptr);
    EXPECT_FALSE(panel->isCutRunning());
    // Deleted by hand while the registry it was given still exists. The registry is declared after
    // the window and would otherwise be destroyed before the window deletes its child.
    delete panel;
}
TEST(ShapesManagerUICut, EndToEndThroughTheDialog) { tvtest::expectChildPassed(tvtest::runChild("PanelCutEndToEnd")); }

// --- refusals ------------------------------------------------------------------

TV_CHILD_TEST(PanelCutRefusals) {
    app();
    FixtureWorkspace fixture;
    ShapesManagerUI panel;
    ShapesManagerUIProbe probe{panel};
    ShapesManagerUICutProbe cut{panel};
    ModalResponder responder;
    // Rejecting the dialog means no cut starts, while count still tells whether the dialog was
    // opened.
    ModalScript<ConvertParamWin> script([](ConvertParamWin* dialog) { dialog->reject(); });
    // Taken by position in the list, so a change in the order of the workflow actions has to be
    // followed here.
    QAction* cutAction = panel.workflowActions().at(2);

    // First with nothing selected, then with a cut result selected; the two warnings are compared
    // together, in that order.
    panel.on_convertImage_clicked();
    selectRow(probe, rowOf(*probe.model(), "Top", "cutres", "切割后图形"));
    panel.on_convertImage_clicked();
    EXPECT_EQ(responder.boxes,
              (QStringList{"警告|当前没有选中任何图形！", "警告|只有原始图形能够切割！"}));
    EXPECT_EQ(script.count, 0);

    // A source row opens the dialog when nothing is busy ...
    const int source = rowOf(*probe.model(), "TOP", "chipA", "原始图形");
    selectRow(probe, source);
    EXPECT_TRUE(cutAction->isEnabled());
    panel.on_convertImage_clicked();
    EXPECT_EQ(script.count, 1);

    // ... and nothing at all while a job runs; the action's tooltip says why.
    const struct {
        // One setter per busy flag. They are raised one at a time and lowered again, so a refusal
        // is owed to that flag alone.
        const char* what;
        std::function<void(bool)> set;
    } busy[] = {
        {"import strip", [&](bool on) { probe.importStripActive() = on; }},
        {"deletion", [&](bool on) { probe.deletionRunning() = on; }},
        {"cut", [&](bool on) { probe.cutRunning() = on; }},
    };
    for (const auto& b : busy) {
        b.set(true);
        // The flags are written directly, so the actions have to be brought up to date by hand.
        // The slot is then called without going through the disabled action, which shows that it
        // refuses by itself.
        panel.refreshWorkflowSummary();
        panel.on_convertImage_clicked();
        EXPECT_FALSE(cutAction->isEnabled()) << b.what;
        EXPECT_EQ(cutAction->toolTip(), "请等待当前任务结束") << b.what;
        b.set(false);
    }
    {
        // Counts as a running exposure job for as long as the object lives, hence the block around
        // it.
        ExposureJobScope exposure;
        panel.refreshWorkflowSummary();
        panel.on_convertImage_clicked();
        EXPECT_EQ(cutAction->toolTip(), "请等待当前任务结束");
    }
    // Both records differ from an accepted source in one respect: this one has the wrong kind with
    // type 0, the next an accepted kind with type 1. The launch is called directly because no list
    // row is involved.
    DBIndexEntry edb;
    edb.sourceKind = "edb";
    edb.desc.mType = 0;
    cut.startCutting(edb);
    DBIndexEntry single;
    single.sourceKind = "db";
    single.desc.mType = 1;
    cut.startCutting(single);
    EXPECT_EQ(script.count, 1) << "no dialog while busy, for an EDB or a single table";
    EXPECT_EQ(responder.boxes.size(), 2) << "the refusals are silent";
}
TEST(ShapesManagerUICut, Refusals) { tvtest::expectChildPassed(tvtest::runChild("PanelCutRefusals")); }

// --- the source supplier's checks -----------------------------------------------

TV_CHILD_TEST(PanelCutSupplierChecks) {
    app();
    FixtureWorkspace fixture;
    // Held by pointer, like the tab, so that both can be destroyed at a chosen point before the
    // test ends.
    auto panel = std::make_unique<ShapesManagerUI>();
    ShapesManagerUIProbe probe{*panel};
    DBIndexEntry entry;
    entry.baseName = "TOP";
    entry.Name = "chipA";
    entry.sourceKind = "db";
    entry.sourcePath = fixture.ws.database("chipA").string();
    entry.sourceCellName = "TOP";
    entry.desc.mType = 0;
    // Built from the very record that is resolved below, so the identity check passes until a test
    // changes the view state.
    std::unique_ptr<ShapeDrawDialog> tab = sourceTab(entry);
    using R = ShapesManagerUICutProbe;

    // The clean tab: the document's context with the page identity.
    const CuttingSourceContext clean = R::resolve(tab.get(), panel.get(), entry);
    // Without a publication session the identity is the tab's request signature followed by ":0".
    // The published case further down has a different form.
    EXPECT_EQ(clean.pageIdentity, tab->canonicalRequestSignature() + ":0");

    EXPECT_EQ(R::resolve(nullptr, panel.get(), entry).message, "切割来源页面已关闭，请重新发起切割。");
    EXPECT_EQ(R::resolve(tab.get(), nullptr, entry).message, "切割来源管理器已关闭，请重新发起切割。");

    // An import task showing this tab: unknown, then not final.
    probe.importPreviewTabs().insert("no-such-task", tab.get());
    EXPECT_EQ(R::resolve(tab.get(), panel.get(), entry).message, "GDS 入库状态不可确认，请重新打开数据。");
    // Removed again because a leftover mapping would answer the later checks with this refusal.
    probe.importPreviewTabs().clear();
    auto latch = std::make_shared<std::atomic<bool>>(false);
    tvtest::TempDir dir;
    // Besides holding the task in its parse, this writes chip.gds into dir, which the publication
    // checks below read.
    const QString taskId = startParkedImport(*probe.importCoordinator(), dir.path(), latch);
    ASSERT_FALSE(taskId.isEmpty());
    probe.importPreviewTabs().insert(taskId, tab.get());
    EXPECT_EQ(R::resolve(tab.get(), panel.get(), entry).message, "GDS 尚未完成发布或正在重新入库，请完成后再切割。");
    probe.importPreviewTabs().clear();
    // Lets the parse return so that its thread is not held to the end of the test. The tab's
    // mapping is already gone, so the ending task is no longer tied to it.
    latch->store(true);

    // Identity: database, layer set, source path (separators and dots
    // cleaned) and cell.
    struct Saved {
        // The four fields the table below may alter, copied first because the changes go straight
        // into the live view state.
        QString databaseName, tableName, sourceCellName, sourcePath;
    } const saved{tab->viewState().databaseName, tab->viewState().tableName, tab->viewState().sourceCellName,
                  tab->viewState().sourcePath};
    const struct {
        const char* what;
        std::function<void(CanvasViewState&)> change;
        bool same;
    } identity[] = {
        {"database", [](CanvasViewState& s) { s.databaseName = "chipB"; }, false},
        {"layer set", [](CanvasViewState& s) { s.tableName = "core"; }, false},
        {"cell", [](CanvasViewState& s) { s.sourceCellName = "TOP2"; }, false},
        {"path", [](CanvasViewState& s) { s.sourcePath += "x"; }, false},
        {"path spelled otherwise", [](CanvasViewState& s) {
             // Turns a path such as /w/chipA.db into /w/./chipA.db: another spelling of the same
             // file, which has to be accepted.
             const QFileInfo file(s.sourcePath);
             s.sourcePath = file.path() + "/./" + file.fileName();
         }, true},
    };
    for (const auto& c : identity) {
        c.change(tab->viewState());
        // Compares two truth values: the identity refusal must appear exactly when the change
        // makes a different source. For the respelled path any other message would pass too.
        EXPECT_EQ(R::resolve(tab.get(), panel.get(), entry).message == "切割来源页面身份已变化，请重新发起切割。", !c.same)
            << c.what;
        // All four fields go back after each case, so the changes do not add up.
        tab->viewState().databaseName = saved.databaseName;
        tab->viewState().tableName = saved.tableName;
        tab->viewState().sourceCellName = saved.sourceCellName;
        tab->viewState().sourcePath = saved.sourcePath;
    }

    // State 7, a pending published snapshot, unsaved edits.
    tab->setGdsIngestState(QString(), 7);
    EXPECT_EQ(R::resolve(tab.get(), panel.get(), entry).message, "数据库与画布尚未同步，请完成刷新后再切割。");
    tab->setGdsIngestState(QString(), 0);
    // The state is 0 again, so the pending snapshot by itself must cause the same refusal as state
    // 7 did.
    tab->setPublishedSnapshot("t", "p", entry, "chipA", "TOP", DisplayDocument("TOP"));
    EXPECT_EQ(R::resolve(tab.get(), panel.get(), entry).message, "数据库与画布尚未同步，请完成刷新后再切割。");
    // Cleared so that the next refusal can come from the unsaved edit and not from the snapshot.
    tab->clearPublishedSnapshot();
    makeDirty(*tab);
    EXPECT_EQ(R::resolve(tab.get(), panel.get(), entry).message, "请保存或取消当前编辑后再切割。");
    makeClean(*tab);

    // A publication gate: closed, then not published.
    std::weak_ptr<LayoutGeometrySession> gone;
    {
        auto session = std::make_shared<LayoutGeometrySession>();
        // The weak pointer outlives the only owner, which ends with this block, and so stands for
        // a session that existed and has closed.
        gone = session;
    }
    EXPECT_EQ(R::resolve(tab.get(), panel.get(), entry, gone).message, "GDS 发布会话已关闭，请重新打开数据。");
    // A live session with nothing installed: the pointer can be locked, but there is no published
    // layout behind it.
    auto empty = std::make_shared<LayoutGeometrySession>();
    EXPECT_EQ(R::resolve(tab.get(), panel.get(), entry, empty).message,
              "GDS 尚未完成发布或正在重新入库，请完成后再切割。");

    // A published gate over chip.gds: the tab at state 5 naming that file
    // passes; a candidate, another top cell, another source path refuse.
    const hosttest::HostPtr host = hosttest::shownHost();
    // Reads chip.gds into a fresh native layout and hands over its ownership. Task and reader
    // names stay the same, so two payloads differ by generation.
    const auto prepared = [&](std::uint64_t generation) {
        const std::unique_ptr<GDSReader> reader = GDSReader::create((dir / "chip.gds").wstring().c_str(), nullptr, {});
        EXPECT_EQ(reader->prepareNativeLayout("task-1", "reader-1", generation, "TOP").code, 0);
        return reader->takePreparedNativeLayout();
    };
    auto gate = std::make_shared<LayoutGeometrySession>();
    // The first layout enters as a candidate of generation 1; the block below turns it into the
    // published baseline. The host is declared before the session and so outlives it.
    ASSERT_TRUE(gate->installFirst(prepared(1), host.get()).ok());
    {
        std::shared_ptr<const LayoutBusinessSidecarV2> candidate;
        ASSERT_TRUE(gate->slotSnapshot(1, &candidate).ok());
        std::vector<GdsCandidateBinding> rows;
        // One counter runs across all shapes, so row numbers stay unique: two shapes with one
        // occurrence each get rows 1 and 2.
        std::int64_t row = 1;
        for (const SidecarLocalShape& shape : candidate->localShapes) {
            for (const SidecarSourceOccurrence& o : shape.occurrences) {
                rows.push_back({shape.localShapeId, o.topCellName, o.instancePath, "/stage/chip.db", "chip",
                                "Orig_Layer_1", row++, "pub-1", false});
            }
        }
        // The same list is given for both row arguments, so the two sides agree by construction.
        // The publication name must match the one in the rows and in the binding step below.
        const SidecarResult staged = LayoutBusinessSidecarV2::validateWriterRows(*candidate, "pub-1", rows, rows);
        ASSERT_TRUE(staged.ok()) << staged.message;
        PromotionTicket ticket;
        // Promotion has two steps: preparing with the staged sidecar fills the ticket, and
        // completing takes that ticket with the confirmed sidecar. Completing cannot come first,
        // as it needs the ticket.
        ASSERT_TRUE(gate->preparePromotion(staged.sidecar, 1, &ticket).ok());
        const SidecarResult bound = LayoutBusinessSidecarV2::validateProvisionalBinding(*staged.sidecar, "pub-1");
        ASSERT_TRUE(bound.ok()) << bound.message;
        ASSERT_TRUE(gate->completePromotion(ticket, bound.sidecar).ok());
    }
    DBIndexEntry gdsEntry = entry;
    gdsEntry.sourcePath = (dir / "chip.gds").string();
    // Moves the tab's view state along with the record, so that the page identity check passes and
    // the session's own check decides the result.
    const auto showEntry = [&](const DBIndexEntry& e) {
        tab->viewState().sourcePath = QString::fromStdString(e.sourcePath);
        tab->viewState().sourceCellName = QString::fromStdString(e.sourceCellName);
    };
    showEntry(gdsEntry);
    tab->setGdsIngestState(QString(), 5);
    const CuttingSourceContext published = R::resolve(tab.get(), panel.get(), gdsEntry, gate);
    EXPECT_EQ(published.message, "");
    EXPECT_EQ(published.cellName, "TOP");
    // Generation and reader name as given to prepareNativeLayout, so a replaced layout would yield
    // another identity.
    EXPECT_EQ(published.pageIdentity, "1:reader-1");

    // Generation 2 waits as a candidate while generation 1 is still the baseline. A candidate
    // alone is enough to refuse the cut, and rolling it back makes the source usable again.
    ASSERT_TRUE(gate->installReplacement(prepared(2), host.get()).ok());
    EXPECT_EQ(R::resolve(tab.get(), panel.get(), gdsEntry, gate).message,
              "GDS 尚未完成发布或正在重新入库，请完成后再切割。")
        << "candidate present";
    ASSERT_TRUE(gate->rollbackCandidate(2).ok());
    EXPECT_EQ(R::resolve(tab.get(), panel.get(), gdsEntry, gate).message, "") << "back to the baseline";

    // Record and tab both say TOP2, while the session was built for TOP; the disagreement is
    // therefore with the published layout.
    DBIndexEntry otherCell = gdsEntry;
    otherCell.sourceCellName = "TOP2";
    showEntry(otherCell);
    EXPECT_EQ(R::resolve(tab.get(), panel.get(), otherCell, gate).message, "GDS 发布身份与切割源 Cell 不匹配。");

    DBIndexEntry otherPath = gdsEntry;
    // A real file with a cell of the same name, so the path is what sets it apart from the
    // published source.
    tvtest::writeGdsFile(dir / "other.gds", tvtest::GdsTestWriter().beginStructure("TOP").endStructure().finish());
    otherPath.sourcePath = (dir / "other.gds").string();
    showEntry(otherPath);
    EXPECT_EQ(R::resolve(tab.get(), panel.get(), otherPath, gate).message, "GDS 发布来源与当前记录不匹配。");
    // Back to the first record and state 0, without a session: a condition left behind by the
    // earlier checks would show up here.
    showEntry(entry);
    tab->setGdsIngestState(QString(), 0);
    EXPECT_FALSE(R::resolve(tab.get(), panel.get(), entry).pageIdentity.isEmpty()) << "every check passes again";
    // Tab and panel go now, while the session, the host and the folder still exist. Those were
    // declared later and would be destroyed first at the end of the scope.
    tab.reset();
    panel.reset();
}
TEST(ShapesManagerUICut, SupplierChecks) { tvtest::expectChildPassed(tvtest::runChild("PanelCutSupplierChecks")); }

// --- cancel, failure, the percent texts -------------------------------------------

namespace {

// A cut of the published layer set through the panel's launch, its job the
// body.
void launchHeldCut(ShapesManagerUI& panel, ShapesManagerUIProbe& probe, const PublishedSource& source,
                   ShapesManagerUI::CutJobBody body) {
    // Installed just for the launch and cleared as soon as the click returns; the job already
    // started keeps running its own body. The script can also end here, because the dialog is
    // answered within the click.
    ShapesManagerUI::setCutJobBodyForTesting(std::move(body));
    ModalScript<ConvertParamWin> script(answerCuttingDialog);
    selectRow(probe, rowOf(*probe.model(), source.baseName(), source.name(), "原始图形"));
    panel.on_convertImage_clicked();
    ShapesManagerUI::setCutJobBodyForTesting({});
}

}  // namespace

// Runs several cuts on one panel: one cancelled through its dialog, one whose job throws, one that
// succeeds, then two pairs of a cancelled and a successful cut. The order matters, because later
// checks look at the status line and the boxes that earlier cuts left behind.
TV_CHILD_TEST(PanelCutCancelAndFailure) {
    app();
    PublishedSource fixture;
    ShapesManagerUI panel;
    ShapesManagerUIProbe probe{panel};
    ModalResponder responder;
    // Shared and captured by value, so the flags stay valid for the job thread however long the
    // body runs.
    auto latch = std::make_shared<std::atomic<bool>>(false);
    auto lateSent = std::make_shared<std::atomic<bool>>(false);

    launchHeldCut(panel, probe, fixture, [latch, lateSent](const std::vector<CutTask>& tasks, ProgressCallbackPercents* progress,
                                                  const SharedCancelFlag& flag) {
        // The job goes through fixed phases: report stage 3, wait for the cancel flag, send two
        // late reports, then hold until the latch is raised. The test can thus look at the dialog
        // between the cancellation and the job's end.
        progress->stage(3);
        while (!flag->load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Reports after the cancel must not change the label.
        progress->stage(5);
        progress->detail("late detail");
        lateSent->store(true);
        while (!latch->load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Stage 1 with code 36 is the result the panel treats as a cancellation: it shows a status
        // line and no failure box.
        return makeConversionFailure(1, 36, tasks.front().parameters.layer, tasks.front().targetTable);
    });
    ASSERT_TRUE(panel.isCutRunning()) << responder.boxes.join(";").toStdString();
    QProgressDialog* dialog = probe.progressDialog();
    ASSERT_NE(dialog, nullptr);
    // Waits until a report has really reached the label; otherwise an unchanged label after the
    // cancel would prove nothing.
    ASSERT_TRUE(loopUntil([&] { return dialog->labelText() == ShapesManagerUI::cuttingStageText(3); }));
    // Closing the dialog asks for cancellation instead.
    EXPECT_FALSE(dialog->close());
    // The flag is shared with the job, whose first loop ends on it.
    EXPECT_TRUE(probe.cutCancelFlag()->load());
    EXPECT_EQ(dialog->labelText(), "正在取消切割，等待资源释放...");
    EXPECT_EQ(dialog->findChild<QPushButton*>(), nullptr) << "no second cancel";
    ASSERT_TRUE(loopUntil([&] { return lateSent->load(); }));
    // Gives the queued late reports time to be delivered before the label is compared.
    loopFor(30);
    EXPECT_EQ(dialog->labelText(), "正在取消切割，等待资源释放...");
    EXPECT_TRUE(dialog->isVisible());
    // A database written meanwhile appears: the cancelled cut reloads the list.
    wstest::makeShapeDatabase(fixture.ws.database("later"), {"later_Layer_1"});
    // Raised after the new database is in place, so that the reload at the end of the cut can find
    // it.
    latch->store(true);
    ASSERT_TRUE(loopUntil([&] { return !panel.isCutRunning(); }));
    auto* status = panel.findChild<QLabel*>("statusLabel");
    // Layer 0 and "x" stand in for the job's real layer and table: the checks below expect the
    // same text from a real cut, so the text does not depend on them.
    const ConversionResult cancelled = makeConversionFailure(1, 36, 0, "x");
    // The panel is not shown in this test, so isVisible would be false for its children;
    // isVisibleTo asks whether the label would be visible together with the panel.
    EXPECT_TRUE(status->isVisibleTo(&panel));
    EXPECT_FALSE(status->text().isEmpty());
    EXPECT_GE(rowOf(*probe.model(), "later", "later", "原始图形"), 0);
    EXPECT_TRUE(responder.boxes.isEmpty()) << responder.boxes.join(";").toStdString();
    // Long enough for a message on a timer of three seconds to have vanished.
    loopFor(3300);
    EXPECT_TRUE(status->isVisibleTo(&panel)) << "the cancel message stays";

    // A job that throws: stage 2, code 35, a box, and no reload.
    wstest::makeShapeDatabase(fixture.ws.database("unseen"), {"unseen_Layer_1"});
    std::string failureText;
    launchHeldCut(panel, probe, fixture, [&failureText](const std::vector<CutTask>& tasks, ProgressCallbackPercents*,
                                               const SharedCancelFlag&) -> ConversionResult {
        // The expected text is composed inside the job because the tasks are known there. It is
        // read after the cut has ended, when the job thread no longer writes it.
        failureText = makeConversionFailure(2, 35, tasks.front().parameters.layer, tasks.front().targetTable).toMessage();
        throw std::runtime_error("engine broke");
    });
    ASSERT_TRUE(loopUntil([&] { return !panel.isCutRunning() && !responder.boxes.isEmpty(); }));
    EXPECT_EQ(responder.boxes, QStringList{"切割失败|" + QString::fromStdString(failureText)});
    // A negative row means that the database is not listed.
    EXPECT_LT(rowOf(*probe.model(), "unseen", "unseen", "原始图形"), 0) << "a failure does not reload";
    // The status line said how the cancelled cut ended; a later cut is not
    // cancelled.
    const QString cancelText = QString::fromStdString(cancelled.toMessage());
    // Passes when the line is hidden or says something else; what must not remain is the old
    // cancel text in view.
    EXPECT_FALSE(status->isVisibleTo(&panel) && status->text() == cancelText) << "after a failed cut";

    // Each cut has its own flag: the earlier one stays raised.
    const SharedCancelFlag earlier = probe.cutCancelFlag();
    auto release = std::make_shared<std::atomic<bool>>(false);
    launchHeldCut(panel, probe, fixture, [release](const std::vector<CutTask>&, ProgressCallbackPercents*,
                                          const SharedCancelFlag&) {
        while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return ConversionResult{};
    });
    // Compares the pointers, not the values, to show that a new flag object was made.
    EXPECT_NE(probe.cutCancelFlag(), earlier);
    EXPECT_FALSE(probe.cutCancelFlag()->load());
    // With no cancellation asked for, a detail text does reach the label, in contrast to the
    // cancelled cut above.
    panel.cuttingDetailSlot("shown");
    EXPECT_EQ(probe.progressDialog()->labelText(), "shown");
    // The completion box is then closed by OK and not through the button that jumps to the
    // results.
    responder.setAnswer("OK");
    release->store(true);
    ASSERT_TRUE(loopUntil([&] { return !panel.isCutRunning(); }));
    // Two boxes by now: the failure of the throwing job and this completion. The cancelled cut
    // added none.
    ASSERT_TRUE(loopUntil([&] { return responder.boxes.size() == 2; }));
    EXPECT_TRUE(responder.boxes[1].startsWith("切割完成|")) << responder.boxes[1].toStdString();
    EXPECT_FALSE(status->isVisibleTo(&panel) && status->text() == cancelText) << "after a successful cut";

    // A cut cancelled once more says so again, and the next successful cut
    // takes it down; a line shown since by another command stays.
    for (const bool other : {false, true}) {
        SCOPED_TRACE(other ? "another line since" : "the cancel's line");
        launchHeldCut(panel, probe, fixture, [](const std::vector<CutTask>& tasks, ProgressCallbackPercents*,
                                                const SharedCancelFlag&) {
            return makeConversionFailure(1, 36, tasks.front().parameters.layer, tasks.front().targetTable);
        });
        ASSERT_TRUE(loopUntil([&] { return !panel.isCutRunning(); }));
        EXPECT_TRUE(status->isVisibleTo(&panel));
        EXPECT_EQ(status->text(), cancelText);
        const QString otherText = QStringLiteral("another command's line");
        if (other) panel.showStatusMessage(otherText, 0);
        // Counted afresh in each round, since the boxes of earlier cuts stay in the list.
        const qsizetype boxes = responder.boxes.size();
        launchHeldCut(panel, probe, fixture, [](const std::vector<CutTask>&, ProgressCallbackPercents*,
                                                const SharedCancelFlag&) { return ConversionResult{}; });
        ASSERT_TRUE(loopUntil([&] { return !panel.isCutRunning() && responder.boxes.size() == boxes + 1; }));
        // A successful cut takes down the cancel line it finds, but not a text that another
        // command has put there since.
        if (other) {
            EXPECT_EQ(status->text(), otherText);
        } else {
            EXPECT_FALSE(status->isVisibleTo(&panel) && status->text() == cancelText);
        }
    }
}
TEST(ShapesManagerUICut, CancelAndFailure) { tvtest::expectChildPassed(tvtest::runChild("PanelCutCancelAndFailure")); }

// Calls static functions, so it needs neither an application nor a child process.
TEST(ShapesManagerUICut, PercentTexts) {
    const struct {
        double percent;
        // In milliseconds. At 50 percent after 1000 ms the speed is 50 percent per second, and the
        // remaining 50 percent take 1 second.
        qint64 elapsed;
        // The speed of the previous report, used when no time has passed: at 50 percent with a
        // last speed of 2, the rest takes 50 / 2 = 25 seconds. With 0 there is nothing to estimate
        // from.
        double lastSpeed;
        // The time is cut down to whole units: 0.01 percent in 10 seconds is a speed of 0.001, the
        // remaining 99.99 percent need 99990 seconds, and that is 27 hours and 46.5 minutes, shown
        // as 46.
        const char* text;
        // The speed is passed by reference and updated, so progress of 0 after 500 ms replaces the
        // last speed of 3 by 0.
        double speedAfter;
    } cases[] = {
        {50, 0, 0, "正在切割图形：50.00%，速度太快还没统计到", 0},
        {50, 0, 2, "正在切割图形：50.00%，剩余 25 秒", 2},
        {50, 1000, 7, "正在切割图形：50.00%，剩余 1 秒", 50},
        {1, 10000, 0, "正在切割图形：1.00%，剩余 16 分 30 秒", 0.1},
        {0.01, 10000, 0, "正在切割图形：0.01%，剩余 27 小时 46 分", 0.001},
        {0, 500, 3, "正在切割图形：0.00%，几乎没有速度", 0},
    };
    for (const auto& c : cases) {
        double speed = c.lastSpeed;
        EXPECT_EQ(ShapesManagerUI::percentProgressLabel(c.percent, c.elapsed, speed), QString::fromUtf8(c.text))
            << c.text;
        EXPECT_DOUBLE_EQ(speed, c.speedAfter) << c.text;
    }
    EXPECT_EQ(ShapesManagerUI::cuttingStageText(0), "正在准备切割数据...");
    // A stage number without a text of its own falls back to the opening text.
    EXPECT_EQ(ShapesManagerUI::cuttingStageText(9), "正在准备切割数据...");
    EXPECT_EQ(ShapesManagerUI::cuttingStageText(8), "正在提交曝光数据，请稍候...");
}

// Calls the slot directly on a dialog the test owns and lends to the panel, once for each of three
// situations: a dialog without a range, a running cut, and a dialog with a range.
TV_CHILD_TEST(PanelProgressSlotBranches) {
    app();
    FixtureWorkspace fixture;
    ShapesManagerUI panel;
    ShapesManagerUIProbe probe{panel};
    QProgressDialog loading;
    // A range of 0 to 0 is Qt's busy indicator, for which the slot shows a loading text without a
    // number.
    loading.setRange(0, 0);
    probe.progressDialog() = &loading;
    panel.progressSlot(40);
    EXPECT_EQ(loading.labelText(), "图形正在加载中，请耐心等待...");
    loading.setRange(0, 10000);
    loading.setLabelText("x");
    probe.cutRunning() = true;
    panel.progressSlot(40);
    EXPECT_EQ(loading.labelText(), "x") << "a cut's dialog shows no percent";
    probe.cutRunning() = false;
    panel.progressSlot(40);
    // Only the start is compared, because the rest depends on the time that has passed.
    EXPECT_TRUE(loading.labelText().startsWith("正在切割图形：40.00%，"));
    // The range of 10000 counts hundredths of a percent, so 40 percent is 4000.
    EXPECT_EQ(loading.value(), 4000);
    // The dialog is a local declared after the panel and is destroyed first, so the panel must not
    // keep its address.
    probe.progressDialog() = nullptr;
}
TEST(ShapesManagerUICut, ProgressSlotBranches) {
    tvtest::expectChildPassed(tvtest::runChild("PanelProgressSlotBranches"));
}

// --- a damaged index -----------------------------------------------------------

// The index damaged before the program starts (so no connection holds pages
// read before the damage), in the way TV_DAMAGE names: the start's list read,
// the reload button, a GDS import, the list read that ends a cut, a rename
// and a deletion each tell the user in a text that names DBIndex.db with the
// advice, and never the sound layout database, which stays.
TV_CHILD_TEST(PanelMeetsADamagedIndex) {
    app();
    // The kind of damage arrives as a decimal number in the environment. The parent test sets it
    // for each run, and the child cannot run without it.
    const auto damage = static_cast<wstest::IndexDamage>(std::stoi(std::getenv("TV_DAMAGE")));
    wstest::Workspace ws;
    tvtest::TempDir dir;
    const fs::path gds = writeTwoLayerGds(dir.path());
    DBIndexEntry entry;
    {
        // Stores of their own: the panel's singleton first opens the index
        // once it is damaged.
        const tvtest::PublishedGds published = tvtest::publishGds(gds);
        ASSERT_TRUE(published.published()) << published.state.resultText;
        for (int i = 0; i < 30; ++i) wstest::makeShapeDatabase(ws.database("more" + std::to_string(i)), {"M_Layer_1"});
        // Local to this block, so it is destroyed before the file is damaged.
        DBIndexStore store;
        store.reload();
        std::vector<DBIndexEntry> entries;
        ASSERT_TRUE(store.loadEntries(entries));
        // The record is taken while the index can still be read; the cut, the rename and the
        // deletion below work from this copy and need no list row.
        for (const DBIndexEntry& e : entries) {
            if (e.Name == published.name) entry = e;
        }
        ASSERT_EQ(entry.sourceKind, "gds");
    }
    wstest::damageIndex(ws.index(), damage);

    const auto namesTheIndex = [&](const QString& text, const char* road) {
        SCOPED_TRACE(road);
        EXPECT_TRUE(text.contains(QString::fromUtf8(kIndexDamageAdvice))) << text.toStdString();
        EXPECT_TRUE(text.contains(QString::fromStdString(ws.index().string()))) << text.toStdString();
        EXPECT_TRUE(text.contains(QString::fromUtf8(kIndexRebuildNote))) << text.toStdString();
        EXPECT_FALSE(text.contains(QString::fromStdString(ws.database(entry.Name).string()))) << text.toStdString();
    };
    QWidget window;
    auto* panel = new ShapesManagerUI(&window);
    auto* status = panel->findChild<QLabel*>("statusLabel");
    // The constructor itself reads the list, so the text is there without a turn of the event
    // loop.
    namesTheIndex(status->text(), "start");
    EXPECT_TRUE(status->isVisibleTo(panel));

    // Cleared before the next step, or the text left by the start would satisfy the check.
    status->clear();
    panel->on_reloadBtn_clicked();
    namesTheIndex(status->text(), "database list");

    // Imports the same file again, this time against the damaged index, and checks the task's
    // result text in place of the status line.
    namesTheIndex(QString::fromStdString(tvtest::publishGds(gds).state.resultText), "import");

    status->clear();
    ModalResponder responder;
    ModalScript<ConvertParamWin> script(answerCuttingDialog);
    ShapesManagerUICutProbe{*panel}.startCutting(entry);
    ASSERT_EQ(script.count, 1);
    ASSERT_TRUE(loopUntil([&] { return !panel->isCutRunning() && !responder.boxes.isEmpty(); }, 60000));
    // The cut itself succeeds and says so in its box; the damage is met when the list is read
    // afterwards and is reported in the status line.
    EXPECT_TRUE(responder.boxes.front().startsWith("切割完成|")) << responder.boxes.front().toStdString();
    namesTheIndex(status->text(), "cut");

    ShapesManagerUICutProbe rows{*panel};
    responder.boxes.clear();
    // The responder handles message boxes only, so the name prompt of the rename needs its own
    // timer, which fires inside the prompt's event loop.
    QTimer inputs;
    QObject::connect(&inputs, &QTimer::timeout, [&] {
        auto* input = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        if (input == nullptr || !input->isVisible()) return;
        input->setTextValue("renamed");
        input->accept();
    });
    inputs.start(5);
    // Blocks until the prompt and the failure box are answered, so the box can be checked right
    // away without waiting.
    rows.renameFromMenu(entry);
    inputs.stop();
    ASSERT_EQ(responder.boxes.size(), 1);
    EXPECT_TRUE(responder.boxes.front().startsWith("重命名失败|")) << responder.boxes.front().toStdString();
    namesTheIndex(responder.boxes.front(), "rename");

    responder.boxes.clear();
    // Button texts are compared exactly, so the mnemonic sign belongs to the answer.
    responder.setAnswer("&Yes");
    rows.deleteDatabase(entry);
    // The first box is the confirmation, the second the outcome. The deletion goes on after the
    // call returns, hence the wait.
    ASSERT_TRUE(loopUntil([&] { return !rows.deletionRunning() && responder.boxes.size() == 2; }, 30000));
    EXPECT_TRUE(responder.boxes.back().startsWith("删除失败|")) << responder.boxes.back().toStdString();
    namesTheIndex(responder.boxes.back(), "deletion");
    // A failed deletion must leave the layout database on disk.
    EXPECT_TRUE(fs::exists(ws.database(entry.Name)));
    delete panel;
}

// Starts one child for each kind of damage, because the index store is opened once per process and
// could not meet a second damage afresh.
TEST(ShapesManagerUICut, ADamagedIndexIsNamedByEveryRoadThatMeetsIt) {
    for (const wstest::IndexDamage damage :
         {wstest::IndexDamage::WholeFile, wstest::IndexDamage::PagesAfterHeader, wstest::IndexDamage::Truncated}) {
        SCOPED_TRACE(wstest::damageName(damage));
        tvtest::expectChildPassed(tvtest::runChild(
            "PanelMeetsADamagedIndex", {{"TV_DAMAGE", std::to_string(static_cast<int>(damage))}}));
    }
}
