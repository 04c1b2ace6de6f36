// Replacing a tab's document from outside: the persistent canvas reinstalls
// and keeps the selection by source identity; the legacy canvas refuses while
// an edit is dirty; a dose-only property save rebinds without reinstalling.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QThreadPool>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "CanvasHostTestSupport.h"
#include "PublishedGdsTab.h"
#include "ShapeDrawDialogEditProbe.h"
#include "ShapeDrawDialogProbe.h"
#include "TabOpenFixtures.h"
#include "TabsTestSupport.h"
#include "display/ShapePropertySave.h"
#include "platform/klayout/RecursiveShapeIterator.h"
#include "platform/klayout/view/LayoutViewBase.h"
#include "sidecar/SidecarReader.h"
#include "tabs/ShapeDrawDialog.h"
#include "utils/BackgroundPool.h"

namespace {

using RP = ShapeDrawDialogReplacementProbe;

// The source path stays empty, so a test built on this tab depends on the explicit mode and the
// kind string, not on a file on disk. The application object has to exist before any widget is
// built, hence the call to app() first.
std::unique_ptr<ShapeDrawDialog> makeTab(int mode, const char* kind = "db") {
    tabtest::app();
    DBIndexEntry entry;
    entry.sourceKind = kind;
    return std::make_unique<ShapeDrawDialog>(entry, nullptr, "chip", "chip_Layer_1", mode, nullptr);
}

// The default dose of 1.0 is what the dose-only test later expects to find on the shape it did not
// edit.
DisplayDocument layoutDocument(const std::string& top, const std::vector<std::uint64_t>& ids, double dose = 1.0) {
    return tabtest::squaresDocument(top, ids, dose);
}

// A shown mode-0 tab with the document installed through the host once.
std::unique_ptr<ShapeDrawDialog> installedTab(const DisplayDocument& document) {
    tabtest::app();
    QString reason;
    auto tab = tabtest::installedTabOf(document, reason);
    // ASSERT macros cannot be used in a function that returns a value, so a failed install is
    // recorded here with its reason and the null pointer is still handed back.
    EXPECT_NE(tab, nullptr) << reason.toStdString();
    return tab;
}

// The ids come out in the order of the tab's snapshot, not in the order they were requested:
// selecting {3, 2} is expected to read back as {2, 3}.
std::vector<std::uint64_t> selectedIds(const ShapeDrawDialog& tab) {
    std::vector<std::uint64_t> ids;
    for (const auto& record : tab.selectedShapesSnapshot()) ids.push_back(record.shape.displayId);
    return ids;
}

}  // namespace

TEST(ShapeDrawDialogReplacement, TopCellRenameKeepsTheSelection) {
    auto tab = installedTab(layoutDocument("OLD", {1, 2, 3}));
    // Shape 1 stays unselected, so the check after the rename would also catch a rebind that
    // selects everything.
    ASSERT_TRUE(tab->selectDisplayIds({3, 2}, false));
    // The spy is created after the first install, so its count covers just the rebind below.
    QSignalSpy changed(tab.get(), &ShapeDrawDialog::displayDocumentChanged);
    // It starts as true so that the later EXPECT_FALSE proves bindDocument wrote the flag, and did
    // not merely leave it alone.
    bool rollbackFailed = true;
    QString reason;
    ASSERT_TRUE(tab->bindDocument(layoutDocument("NEW", {1, 2, 3}), &reason, &rollbackFailed)) << reason.toStdString();
    EXPECT_FALSE(rollbackFailed);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(tab->displayDocument().topCellName(), "NEW");
    EXPECT_EQ(selectedIds(*tab), (std::vector<std::uint64_t>{2, 3})) << "paths OLD and OLD/sub rewritten";

    // Shape 2's key no longer resolves: the whole selection goes, shape 3 too.
    EXPECT_TRUE(tab->bindDocument(layoutDocument("NEW", {1, 3}), &reason, nullptr)) << reason.toStdString();
    EXPECT_TRUE(selectedIds(*tab).empty());
}

// A failed bind has to leave the document, the selection and the edit flag as they were, report
// its reason both through the out-parameter and the signal, and not claim that the rollback
// failed.
TEST(ShapeDrawDialogReplacement, RefusedInstallKeepsTheTab) {
    auto tab = installedTab(layoutDocument("TOP", {1, 2}));
    ASSERT_TRUE(tab->selectDisplayIds({1}, false));
    // The probe sets the flag alone, without a real edit session. That is enough to see whether a
    // refused bind would end the edit.
    RP::editing(*tab) = true;
    QSignalSpy failed(tab.get(), &ShapeDrawDialog::persistentOpenFailed);
    tab->persistentCanvasHost()->shutdown();  // a stopped view refuses every install
    QString reason;
    bool rollbackFailed = true;
    EXPECT_FALSE(tab->bindDocument(layoutDocument("TOP", {7}), &reason, &rollbackFailed));
    EXPECT_FALSE(reason.isEmpty());
    EXPECT_FALSE(rollbackFailed);
    // This must be fatal, because the next line indexes into the recorded signals.
    ASSERT_EQ(failed.count(), 1);
    EXPECT_EQ(failed[0][0].toString(), reason);
    // Shape 1 exists in the old document alone, since the refused one carries just shape 7.
    // Finding it proves that no swap took place.
    EXPECT_TRUE(tab->displayDocument().findShape(1).has_value()) << "old document kept";
    EXPECT_EQ(selectedIds(*tab), (std::vector<std::uint64_t>{1}));
    EXPECT_TRUE(RP::editing(*tab)) << "session kept";

    // A mode-1 tab has no host to install into, so bindDocument refuses it with a fixed text. The
    // variable still holds the previous failure's text, so the comparison also shows that it is
    // overwritten.
    auto legacy = makeTab(1);
    EXPECT_FALSE(legacy->bindDocument(layoutDocument("TOP", {1}), &reason, nullptr));
    EXPECT_EQ(reason, "persistent canvas host is unavailable");
}

TEST(ShapeDrawDialogReplacement, SuccessEndsAnOpenEdit) {
    auto tab = installedTab(layoutDocument("TOP", {1}));
    RP::editing(*tab) = true;
    // canAcceptPublishedDocument and setDocument answer differently here: the first says no while
    // the edit is open, yet the direct call below still replaces the document and ends the edit. A
    // caller that wants to spare the edit must ask first.
    EXPECT_FALSE(tab->canAcceptPublishedDocument()) << "persistent canvas with an open edit";
    // setDocument gives no result to test, so success is read from shape 5, which is new in this
    // document.
    tab->setDocument(layoutDocument("TOP", {1, 5}));
    EXPECT_FALSE(RP::editing(*tab));
    EXPECT_TRUE(tab->displayDocument().findShape(5).has_value());
    EXPECT_TRUE(tab->canAcceptPublishedDocument());
    // The state is read back through a fresh lookup, which shows that the newly bound document
    // received it.
    tab->setAllShapesSyncState(ShapeSyncState::Persisting);
    EXPECT_EQ(tab->displayDocument().findShape(5)->syncState, ShapeSyncState::Persisting);
}

// The legacy canvas takes a document unless its edit is dirty, and it keeps a checkpoint with its
// own copy of the document. An EDB tab refuses replacement, state changes and property saves
// alike.
TEST(ShapeDrawDialogReplacement, LegacyAndEdbTabs) {
    auto legacy = makeTab(1);
    EXPECT_TRUE(legacy->canAcceptPublishedDocument());
    RP::editing(*legacy) = true;
    EXPECT_TRUE(legacy->canAcceptPublishedDocument()) << "an open edit that is not dirty";
    legacy->setDocument(layoutDocument("TOP", {4}));
    EXPECT_FALSE(RP::editing(*legacy));
    EXPECT_TRUE(legacy->displayDocument().findShape(4).has_value());
    // The checkpoint is optional, and the following lines dereference it, so its absence has to
    // stop the test.
    ASSERT_TRUE(RP::checkpoint(*legacy).has_value());
    EXPECT_TRUE(RP::checkpoint(*legacy)->document.findShape(4).has_value());
    // The new state has to reach two documents, the displayed one and the copy in the checkpoint.
    // If just the first changed, going back to the checkpoint would bring the old state back.
    legacy->setAllShapesSyncState(ShapeSyncState::PersistFailed);
    EXPECT_EQ(legacy->displayDocument().findShape(4)->syncState, ShapeSyncState::PersistFailed);
    EXPECT_EQ(RP::checkpoint(*legacy)->document.findShape(4)->syncState, ShapeSyncState::PersistFailed)
        << "checkpoint refreshed";

    // Mode and names match the legacy tab above; the source kind alone makes the difference.
    auto edb = makeTab(1, "edb");
    EXPECT_FALSE(edb->canAcceptPublishedDocument());
    edb->setDocument(layoutDocument("TOP", {4}));
    edb->setAllShapesSyncState(ShapeSyncState::Persisting);
    EXPECT_FALSE(edb->displayDocument().findShape(4).has_value()) << "EDB tab ignores both";
    QString message;
    // The edit list is empty, so the refusal cannot come from a particular row. The message says
    // that EDB is for viewing only.
    EXPECT_FALSE(edb->applySavedShapeProperties(nullptr, {}, message));
    EXPECT_EQ(message, "EDB 仅供查看。");
}

TEST(ShapeDrawDialogReplacement, DoseOnlySaveRebindsWithoutReinstalling) {
    auto tab = installedTab(layoutDocument("TOP", {1, 2}));
    // The view's list of loaded layouts is kept for comparison: an equal list after the save,
    // together with the silent signal, is the evidence that the canvas was not reloaded.
    const auto installedBefore = tab->persistentCanvasHost()->view()->cellviews();
    QSignalSpy changed(tab.get(), &ShapeDrawDialog::displayDocumentChanged);
    ShapePropertyEdit edit;
    // Table name and row id together pick the shape. Row 2 of chip_Layer_1 resolves to shape 2,
    // whose dose goes from 1.0 to 4.5 while shape 1 stays at 1.0.
    edit.baseline.tableName = "chip_Layer_1";
    edit.baseline.rowId = 2;
    edit.dose = 4.5;
    QString message;
    ASSERT_TRUE(tab->applySavedShapeProperties(nullptr, {edit}, message)) << message.toStdString();
    EXPECT_EQ(tab->displayDocument().findShape(2)->dose, 4.5);
    EXPECT_EQ(tab->displayDocument().findShape(1)->dose, 1.0);
    EXPECT_EQ(changed.count(), 0) << "no reinstall";
    EXPECT_EQ(tab->persistentCanvasHost()->view()->cellviews(), installedBefore);

    // A shape that no longer resolves to a row: its message.
    tab->setAllShapesSyncState(ShapeSyncState::Persisting);
    // This is the very edit that succeeded above; the changed sync state is what makes it fail.
    // The message says the shape is not stored yet or has unsaved changes.
    EXPECT_FALSE(tab->applySavedShapeProperties(nullptr, {edit}, message));
    EXPECT_EQ(message, "图形尚未入库或有未保存修改");

}

// With real edit sessions: a dirty legacy edit keeps its document, a dirty
// persistent edit refuses property application, and a replacement ends an
// open edit.
TEST(ShapeDrawDialogReplacement, DirtyEditsAgainstReplacement) {
    tabtest::PublishedGdsTab fixture(tabtest::flatGdsBytes());
    ASSERT_TRUE(fixture.published()) << fixture.publication().state.resultText;
    SidecarProjection projection = loadSidecarProjection(fixture.publication().database.string(), [] { return false; });
    ASSERT_TRUE(projection.ok) << projection.message;

    ShapeDrawDialog legacy(fixture.entry(), nullptr, fixture.databaseName(), "TOP", 1, nullptr);
    legacy.setDocument(projection.document);
    ASSERT_TRUE(legacy.beginEdit());
    // Any shape will do, so the first one in the map is taken. Its id stays valid for the checks
    // below because the refused document never replaces this one.
    const std::uint64_t id = legacy.displayDocument().shapeMap().begin()->first;
    ASSERT_TRUE(ShapeDrawDialogEditProbe::changeDose(legacy, id, 5.0));
    // Fatal on purpose: if the edit were not dirty, the refusals below would test nothing.
    ASSERT_TRUE(legacy.hasUnsavedEdits());
    EXPECT_FALSE(legacy.canAcceptPublishedDocument());
    // Neither call reports that it was ignored. The proof is in the document afterwards: the shape
    // still has the edited dose 5.0 and is still Synced, not Persisting.
    legacy.setDocument(layoutDocument("OTHER", {1}));
    legacy.setAllShapesSyncState(ShapeSyncState::Persisting);
    EXPECT_TRUE(legacy.hasUnsavedEdits()) << "the edit survives";
    EXPECT_EQ(legacy.displayDocument().findShape(id)->dose, 5.0);
    EXPECT_EQ(legacy.displayDocument().findShape(id)->syncState, ShapeSyncState::Synced);
    // Undone to its start the edit is no longer dirty: the document is taken
    // and the session ends.
    ASSERT_TRUE(legacy.undoEdit());
    EXPECT_TRUE(legacy.canAcceptPublishedDocument());
    legacy.setDocument(layoutDocument("OTHER", {1}));
    EXPECT_EQ(legacy.displayDocument().topCellName(), "OTHER");
    EXPECT_FALSE(legacy.isEditing());
    EXPECT_EQ(legacy.editSession(), nullptr);

    // The second half repeats the conflict on a persistent tab opened from the same published
    // database, where the rules differ: property application is refused, but a replacement is not.
    auto tab = fixture.open();
    ASSERT_NE(tab, nullptr);
    const std::uint64_t square = tabtest::PublishedGdsTab::topSquares(*tab)[0];
    ASSERT_TRUE(tab->selectDisplayIds({square}, false));
    ASSERT_TRUE(tab->beginEdit());
    ASSERT_TRUE(ShapeDrawDialogEditProbe::changeDose(*tab, square, 4.0));
    QString message;
    // The refusal comes from the open edit and not from the list, which is empty. The message asks
    // the user to finish the current edit or load on this database first.
    EXPECT_FALSE(tab->applySavedShapeProperties(nullptr, {}, message));
    EXPECT_EQ(message, "同一数据库的画布正在编辑或加载，请先完成当前操作。");
    EXPECT_FALSE(tab->canAcceptPublishedDocument());
    // The projection of the sidecar carries no geometry; the squares' boxes are their outlines.
    DisplayDocument withGeometry = projection.document;
    // The loop walks the projection's own map and writes into the copy, so setting geometry cannot
    // disturb the iteration.
    for (const auto& [displayId, shape] : projection.document.shapeMap()) {
        DisplayShapeGeometry geometry;
        geometry.displayId = displayId;
        geometry.shapeType = 2;
        geometry.primaryPart.kind = 3;
        geometry.primaryPart.closed = true;
        // Four corners starting at the minimum point, without repeating the first, since the part
        // is marked closed. A box from 0 to 1000 gives (0,0), (1000,0), (1000,1000), (0,1000).
        geometry.primaryPart.outline = {
            {shape.minX, shape.minY}, {shape.maxX, shape.minY}, {shape.maxX, shape.maxY}, {shape.minX, shape.maxY}};
        geometry.parts = {geometry.primaryPart};
        geometry.updatePointStatistics();
        ASSERT_TRUE(withGeometry.setShapeGeometry(geometry));
    }
    QString reason;
    ASSERT_TRUE(tab->bindDocument(withGeometry, &reason, nullptr)) << reason.toStdString();
    EXPECT_FALSE(tab->isEditing()) << "the persistent canvas never refuses because of an edit";
    EXPECT_EQ(tab->editSession(), nullptr);
    // The test does not fix the published dose; it only requires that the unsaved 4.0 went away
    // with the session.
    EXPECT_NE(tab->displayDocument().findShape(square)->dose, 4.0);
    EXPECT_TRUE(tab->canAcceptPublishedDocument());
}

namespace {

using tabtest::shownBoxes;

}  // namespace

// The worker's replacement against the synchronous one: the same layout
// shown, the same selection kept, the same signal and refusal texts; a
// pending replacement that a newer one supersedes never reaches the tab.
TEST(ShapeDrawDialogReplacement, WorkerReplacementDoesWhatTheSynchronousOneDoes) {
    // Both tabs start from equal documents and selections, so any difference at the end comes from
    // the way the replacement was bound.
    auto sync = installedTab(layoutDocument("OLD", {1, 2, 3}));
    auto worker = installedTab(layoutDocument("OLD", {1, 2, 3}));
    ASSERT_TRUE(sync && worker);
    for (ShapeDrawDialog* tab : {sync.get(), worker.get()}) ASSERT_TRUE(tab->selectDisplayIds({3, 2}, false));
    QSignalSpy syncChanged(sync.get(), &ShapeDrawDialog::displayDocumentChanged);
    QSignalSpy workerChanged(worker.get(), &ShapeDrawDialog::displayDocumentChanged);
    QString reason;
    ASSERT_TRUE(sync->bindDocument(layoutDocument("NEW", {1, 2, 3, 4}), &reason, nullptr)) << reason.toStdString();

    std::vector<std::pair<bool, QString>> answers;
    // Answers are appended in order of arrival, so the vector's size counts them and each index
    // names a particular start. The third callback argument is not looked at.
    const auto collect = [&answers](bool bound, const QString& why, bool) { answers.emplace_back(bound, why); };
    worker->startBindDocument(layoutDocument("NEW", {1, 2, 3, 4}), collect);
    // Checked before any events are processed: the start has returned, the bind is pending and the
    // tab still shows the old document.
    EXPECT_TRUE(worker->bindPending());
    EXPECT_EQ(worker->displayDocument().topCellName(), "OLD") << "nothing changes before the swap";
    ASSERT_TRUE(tabtest::spinUntil([&] { return !answers.empty(); }));
    EXPECT_TRUE(answers[0].first) << answers[0].second.toStdString();
    EXPECT_FALSE(worker->bindPending());
    // Compared with the synchronous tab's count instead of a literal, so both paths must announce
    // the change equally often.
    EXPECT_EQ(workerChanged.count(), syncChanged.count());
    EXPECT_EQ(worker->displayDocument().topCellName(), "NEW");
    EXPECT_EQ(worker->displayDocument().shapeCount(), sync->displayDocument().shapeCount());
    EXPECT_EQ(selectedIds(*worker), selectedIds(*sync));
    EXPECT_EQ(selectedIds(*worker), (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(shownBoxes(*worker), shownBoxes(*sync));
    // Guards the comparison above, which two empty canvases would also pass.
    EXPECT_EQ(shownBoxes(*worker).size(), 4u);

    // A newer start supersedes a pending one; so does a synchronous bind.
    worker->startBindDocument(layoutDocument("NEW", {1, 5}), collect);
    worker->startBindDocument(layoutDocument("NEW", {1, 6}), collect);
    ASSERT_TRUE(tabtest::spinUntil([&] { return answers.size() >= 2; }));
    worker->startBindDocument(layoutDocument("NEW", {1, 7}), collect);
    // The synchronous bind takes effect immediately and drops the pending start with shape 7,
    // whose answer must not arrive later and overwrite shape 8.
    ASSERT_TRUE(worker->bindDocument(layoutDocument("NEW", {1, 8}), &reason, nullptr)) << reason.toStdString();
    // The order matters: first the workers finish, then the queued events are delivered. Without
    // both steps the count below could pass merely because a stale result had not arrived yet.
    backgroundPool().waitForDone();
    QCoreApplication::processEvents();
    EXPECT_EQ(answers.size(), 2u) << "the superseded answers never come";
    EXPECT_TRUE(worker->displayDocument().findShape(8).has_value());
    EXPECT_FALSE(worker->displayDocument().findShape(6).has_value());
    // The synchronous tab still shows shapes 1 to 4 at this point and has to be brought to the
    // same document before the boxes can be compared.
    ASSERT_TRUE(sync->bindDocument(layoutDocument("NEW", {1, 8}), &reason, nullptr)) << reason.toStdString();
    EXPECT_EQ(shownBoxes(*worker), shownBoxes(*sync));

    // A stopped view refuses both ways with the same text and signal.
    QSignalSpy syncFailed(sync.get(), &ShapeDrawDialog::persistentOpenFailed);
    QSignalSpy workerFailed(worker.get(), &ShapeDrawDialog::persistentOpenFailed);
    sync->persistentCanvasHost()->shutdown();
    worker->persistentCanvasHost()->shutdown();
    EXPECT_FALSE(sync->bindDocument(layoutDocument("NEW", {9}), &reason, nullptr));
    worker->startBindDocument(layoutDocument("NEW", {9}), collect);
    // No events are processed between the start and this check, so the callback must have run
    // inside startBindDocument. Callers have to expect an answer before the call returns.
    ASSERT_EQ(answers.size(), 3u) << "a refusal answers at once";
    EXPECT_FALSE(answers[2].first);
    EXPECT_EQ(answers[2].second, reason);
    ASSERT_EQ(workerFailed.count(), 1);
    ASSERT_EQ(syncFailed.count(), 1);
    EXPECT_EQ(workerFailed[0][0].toString(), syncFailed[0][0].toString());
    EXPECT_TRUE(worker->displayDocument().findShape(8).has_value()) << "old document kept";
}
