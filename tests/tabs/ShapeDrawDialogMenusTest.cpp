// The tab's answer to a right click on the persistent canvas (stale checks,
// the primary selection, the three menus and their entries) and the hide and
// show of final occurrences on a published GDS file with an array.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "GdsTestLayouts.h"
#include "PublishedGdsTab.h"
#include "ShapeDrawDialogEditProbe.h"
#include "ShapeDrawDialogProbe.h"
#include "TabsTestSupport.h"
#include "canvas/PersistentContextRequest.h"
#include "exposure/ExposureJobGuard.h"
#include "platform/klayout/view/FaultSwitch.h"
#include "tabs/CutResultComparisonOpener.h"
#include "tabs/ShapeDialogOpenCoordinator.h"
#include "tabs/ShapeDrawDialog.h"

namespace {

using E = ShapeDrawDialogEditProbe;
using P = ShapeDrawDialogProbe;
using Kind = PersistentContextKind;
using Token = KLayoutPersistentCanvasHost::FinalOccurrenceIdentityToken;

// Closes every popup menu that opens while it lives, first letting `visit`
// look at (and trigger entries of) the menu.
class PopupCloser {
public:
    // The tests read closed() as soon as a request returns, so the menu must have been opened and
    // dismissed inside that call. The timer makes this work: it fires in the menu's own event
    // loop, which would otherwise wait for a user.
    explicit PopupCloser(std::function<void(QMenu&)> visit = {}) : visit_(std::move(visit)) {
        timer_.setInterval(10);
        // The lambda keeps a plain this. That holds because the QTimer member makes a closer
        // neither copyable nor movable, and destroying the timer drops the connection.
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            // With no popup open, or a popup that is not a QMenu, the tick does nothing and the
            // next one looks again.
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (menu == nullptr) return;
            ++closed_;
            // Starting from an empty list means texts() describes the latest menu, while closed()
            // counts over the closer's whole life.
            texts_.clear();
            for (QAction* action : menu->actions()) {
                if (!action->isSeparator()) texts_.push_back(action->text().toStdString());
            }
            // The visit runs while the menu is still open, so it can read and trigger live
            // actions. Closing first would let the call that opened the menu resume and dispose of
            // it.
            if (visit_) visit_(*menu);
            menu->close();
        });
        timer_.start();
    }
    int closed() const { return closed_; }
    const std::vector<std::string>& texts() const { return texts_; }

private:
    std::function<void(QMenu&)> visit_;
    QTimer timer_;
    int closed_ = 0;
    std::vector<std::string> texts_;
};

// Matches the whole visible text, so a menu that words an entry differently counts as lacking it.
// A miss records a test failure and yields null.
QAction* entry(QMenu& menu, const char* text) {
    for (QAction* action : menu.actions()) {
        if (action->text() == QString::fromUtf8(text)) return action;
    }
    ADD_FAILURE() << "no entry " << text;
    return nullptr;
}

// An unset property also reads as an empty string here. Where that difference matters, the test
// asks the property itself whether it is valid.
std::string reasonOf(QAction* action) { return action->property("disabledReason").toString().toStdString(); }

// A request whose stamps are the host's own, as a right click now makes it.
PersistentContextRequest currentRequest(ShapeDrawDialog& tab, Kind kind, const std::vector<std::uint64_t>& objects = {}) {
    KLayoutPersistentCanvasHost* host = tab.persistentCanvasHost();
    PersistentContextRequest request;
    request.kind = kind;
    request.serial = host->currentContextRequestSerial();
    request.openGeneration = tab.currentGeneration();
    request.canonicalRequestSignature = tab.canonicalRequestSignature();
    request.sourceFileSignature = host->currentSourceFileSignature();
    request.presentedGeneration = host->currentPresentedGeneration();
    request.presentedViewportSignature = host->currentPresentedViewportSignature();
    for (std::uint64_t id : objects) {
        // The lookup works on a copy of the stamps, which keeps the request under construction out
        // of the host's reach.
        PersistentContextRequest stamps = request;
        std::optional<Token> token = host->resolveContextIdentity(id, stamps);
        // An id the host cannot resolve still gets a token, blank but for its display id. Tests
        // can therefore send made-up ids such as 987654 and reach the tab's own handling of them.
        if (!token) {
            token = Token{};
            token->displayId = id;
        }
        request.objects.push_back(*token);
    }
    // The order of the ids matters: the first becomes the primary. For {squares_[2], squares_[1]}
    // that is squares_[2]. With no ids the primary is left as constructed.
    if (!request.objects.empty()) request.primary = request.objects.front();
    return request;
}

// False has two sources: the selection could not be made, or the hide was answered with a refusal.
// Callers that expect a refusal therefore also compare visibilityReason. The ids replace the
// selection before the hide is tried, so a refused hide can leave them selected.
bool hideSelection(ShapeDrawDialog& tab, const std::vector<std::uint64_t>& ids) {
    if (!tab.viewState().selectByDisplayIds(ids, false)) return false;
    return tabtest::answeredVisibility(tab, [&] { QMetaObject::invokeMethod(&tab, "hideSelectedPersistentOccurrence"); });
}

// Holds the text the latest hide or show left on the tab, so it has to be read before another
// visibility command runs.
std::string visibilityReason(const ShapeDrawDialog& tab) {
    return tab.property("persistentOccurrenceVisibilityReason").toString().toStdString();
}

// Drops the answer on purpose, since tests use it for shows that succeed and shows that are
// refused; they read the outcome from the tab's properties afterwards.
void show(ShapeDrawDialog& tab) {
    tabtest::answeredVisibility(tab, [&] { QMetaObject::invokeMethod(&tab, "showHiddenPersistentOccurrence"); });
}

class ShapeDrawDialogMenusTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so the tests can index squares_ up
    // to 2 and use leaf_ without checking again.
    void SetUp() override {
        ASSERT_TRUE(fixture_.published()) << fixture_.publication().state.resultText;
        tab_ = fixture_.open();
        ASSERT_NE(tab_, nullptr);
        squares_ = tabtest::PublishedGdsTab::topSquares(*tab_);
        leaf_ = tabtest::PublishedGdsTab::leaf(*tab_);
        ASSERT_EQ(squares_.size(), 3u);
        ASSERT_NE(leaf_, 0u);
    }
    // Armed faults are kept outside the fixture and would carry over into the next test after an
    // early exit. Clearing here also drops callbacks that hold a raw pointer to the tab, because
    // TearDown runs before the fixture's members are destroyed.
    void TearDown() override { lay::FaultSwitch::clear(); }

    KLayoutPersistentCanvasHost* host() const { return tab_->persistentCanvasHost(); }

    tabtest::PublishedGdsTab fixture_;
    // Declared after fixture_ and so destroyed before it: the tab goes away while the published
    // file's owner still exists.
    std::unique_ptr<ShapeDrawDialog> tab_;
    std::vector<std::uint64_t> squares_;
    std::uint64_t leaf_ = 0;
};

TEST_F(ShapeDrawDialogMenusTest, StaleRequestsAreRefusedWithoutAMenu) {
    struct Row {
        const char* what;
        std::function<void(PersistentContextRequest&)> change;
    };
    // One stamp is altered per row and the rest stay current, so a refusal can be put down to that
    // stamp alone.
    const Row rows[] = {
        {"serial superseded", [](PersistentContextRequest& r) { r.serial += 1; }},
        {"open generation", [](PersistentContextRequest& r) { r.openGeneration += 1; }},
        {"canonical signature", [](PersistentContextRequest& r) { r.canonicalRequestSignature += "x"; }},
        {"file signature", [](PersistentContextRequest& r) { r.sourceFileSignature += "x"; }},
        {"presented generation", [](PersistentContextRequest& r) { r.presentedGeneration += 1; }},
        {"viewport signature", [](PersistentContextRequest& r) { r.presentedViewportSignature += "x"; }},
    };
    // No menu is expected in the loop below, but if one did open, the closer would dismiss and
    // count it instead of leaving the test stuck in the menu.
    PopupCloser closer;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // -1 serves as a marker. Finding it unchanged after the call shows that a refused request
        // leaves the recorded kind alone.
        tab_->setProperty("persistentContextRequestKind", -1);
        PersistentContextRequest request = currentRequest(*tab_, Kind::Canvas);
        row.change(request);
        tab_->handlePersistentContextRequest(request);
        EXPECT_TRUE(tab_->property("persistentContextRequestRejected").toBool());
        EXPECT_EQ(tab_->property("persistentContextRequestReason").toString(), "stale persistent context request");
        EXPECT_EQ(tab_->property("persistentContextRequestKind").toInt(), -1);
    }
    EXPECT_EQ(closer.closed(), 0) << "no menu";

    // The request here is fully current, so the refusal comes from the mode and carries its own
    // reason. The mode must be switched back, or the right click below would be refused too.
    host()->setPreparedNativeMode(true);
    tab_->handlePersistentContextRequest(currentRequest(*tab_, Kind::Canvas));
    EXPECT_EQ(tab_->property("persistentContextRequestReason").toString(),
              "prepared-native GDS preview does not support P6 context commands");
    host()->setPreparedNativeMode(false);

    // A right click registered by the host makes the earlier request stale.
    const PersistentContextRequest earlier = currentRequest(*tab_, Kind::Canvas);
    // sendEvent is synchronous, so by the time it returns the host has built its request, the tab
    // has shown the menu and the closer has dismissed it.
    QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(5, 5), host()->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(host()->canvasWidget(), &click);
    EXPECT_EQ(closer.closed(), 1) << "the click's own request showed its menu";
    // The refusals above left this property true; an accepted request has to set it back to false.
    EXPECT_FALSE(tab_->property("persistentContextRequestRejected").toBool());
    tab_->handlePersistentContextRequest(earlier);
    EXPECT_EQ(tab_->property("persistentContextRequestReason").toString(), "stale persistent context request");
    EXPECT_EQ(closer.closed(), 1);
}

TEST_F(ShapeDrawDialogMenusTest, KindsSelectThePrimaryAndShowTheirMenu) {
    PopupCloser closer;
    QSignalSpy activated(tab_.get(), &ShapeDrawDialog::activated);
    // Starts from a different square than the one clicked, so the check below can tell a replaced
    // selection from an extended or untouched one.
    ASSERT_TRUE(tab_->selectDisplayIds({squares_[0]}, false));
    tab_->handlePersistentContextRequest(currentRequest(*tab_, Kind::UnselectedObject, {squares_[2], squares_[1]}));
    EXPECT_FALSE(tab_->property("persistentContextRequestRejected").toBool());
    // The property stores the numeric value of the kind, and UnselectedObject is 2.
    EXPECT_EQ(tab_->property("persistentContextRequestKind").toInt(), 2);
    ASSERT_EQ(tab_->selectedShapesSnapshot().size(), 1u);
    EXPECT_EQ(tab_->selectedShapesSnapshot()[0].shape.displayId, squares_[2]) << "the primary alone";
    EXPECT_EQ(closer.texts(), (std::vector<std::string>{"隐藏所选", "删除所选", "导出 EDB"}));

    // The object list still holds a valid square. The refusal shows that the tab does not fall
    // back to that list when the primary is absent.
    PersistentContextRequest noPrimary = currentRequest(*tab_, Kind::UnselectedObject, {squares_[1]});
    noPrimary.primary.reset();
    tab_->handlePersistentContextRequest(noPrimary);
    EXPECT_TRUE(tab_->property("persistentContextRequestRejected").toBool());
    EXPECT_EQ(tab_->property("persistentContextRequestReason").toString(), "persistent context primary selection failed");
    // Here a primary exists, but its display id belongs to no shape. The failure reads the same as
    // for an absent primary, and the earlier selection survives both.
    tab_->handlePersistentContextRequest(currentRequest(*tab_, Kind::UnselectedObject, {987654}));
    EXPECT_EQ(tab_->property("persistentContextRequestReason").toString(), "persistent context primary selection failed");
    EXPECT_EQ(tab_->selectedShapesSnapshot()[0].shape.displayId, squares_[2]) << "selection kept";

    // Neither of these kinds goes through the primary selection that failed above. The canvas
    // request carries no objects, the other one all three squares.
    for (Kind kind : {Kind::Canvas, Kind::SelectedObject}) {
        tab_->handlePersistentContextRequest(
            currentRequest(*tab_, kind, kind == Kind::Canvas ? std::vector<std::uint64_t>{} : squares_));
        EXPECT_EQ(tab_->property("persistentContextRequestKind").toInt(), static_cast<int>(kind));
    }
    // texts() now describes the SelectedObject menu, the last one shown. The count is one menu for
    // the first request plus two from the loop; the two refused requests added none.
    EXPECT_EQ(closer.texts().front(), "隐藏所选");
    EXPECT_EQ(closer.closed(), 3);
}

TEST_F(ShapeDrawDialogMenusTest, CanvasMenuShowAllChecksInOrder) {
    // The menu has the tab as QObject parent and a unique_ptr as owner. This works because
    // deleting a child removes it from its parent, and the menu is destroyed before the tab.
    std::unique_ptr<QMenu> menu(tab_->buildCanvasContextMenu(currentRequest(*tab_, Kind::SelectedObject)));
    EXPECT_EQ(menu->objectName(), "persistentCanvasContextMenu");
    EXPECT_EQ(menu->parent(), tab_.get());
    // The builder does not reject a request of another kind. It still returns a menu and disables
    // the entry with a reason.
    EXPECT_EQ(reasonOf(entry(*menu, "显示全部已隐藏图形")), "显示全部仅适用于当前画布菜单");
    menu.reset(tab_->buildCanvasContextMenu(currentRequest(*tab_, Kind::Canvas)));
    QAction* showAll = entry(*menu, "显示全部已隐藏图形");
    EXPECT_FALSE(showAll->isEnabled());
    // The same text has to reach the property, the tool tip and the status tip, so that code and
    // user see one explanation.
    EXPECT_EQ(reasonOf(showAll), "当前没有已隐藏图形");
    EXPECT_EQ(showAll->toolTip(), "当前没有已隐藏图形");
    EXPECT_EQ(showAll->statusTip(), "当前没有已隐藏图形");

    ASSERT_TRUE(hideSelection(*tab_, {squares_[1]})) << visibilityReason(*tab_);
    // Taken after the hide so that its stamps match what the host presents now. The rows and the
    // record checks below start from this one request.
    const PersistentContextRequest base = currentRequest(*tab_, Kind::Canvas);
    menu.reset(tab_->buildCanvasContextMenu(base));
    EXPECT_TRUE(entry(*menu, "显示全部已隐藏图形")->isEnabled()) << reasonOf(entry(*menu, "显示全部已隐藏图形"));

    struct Row {
        const char* what;
        std::function<void(PersistentContextRequest&)> change;
        const char* reason;
    };
    // The texts differ per stamp, so a row also fails if another check answers first. Each row
    // edits its own copy of base.
    const Row rows[] = {
        {"generation", [](PersistentContextRequest& r) { r.openGeneration += 1; }, "OperationBlocked: open generation drift"},
        {"signature", [](PersistentContextRequest& r) { r.canonicalRequestSignature += "x"; },
         "OperationBlocked: canonical request signature drift"},
        {"file", [](PersistentContextRequest& r) { r.sourceFileSignature += "x"; },
         "OperationBlocked: source-file signature drift"},
        {"present", [](PersistentContextRequest& r) { r.presentedGeneration += 1; },
         "OperationBlocked: present generation drift"},
        {"viewport", [](PersistentContextRequest& r) { r.presentedViewportSignature += "x"; },
         "OperationBlocked: presented viewport signature drift"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        PersistentContextRequest request = base;
        row.change(request);
        menu.reset(tab_->buildCanvasContextMenu(request));
        EXPECT_EQ(reasonOf(entry(*menu, "显示全部已隐藏图形")), row.reason);
    }

    // The tab's record against the host's tokens and the document.
    const ShapeDrawDialog::HiddenOccurrences kept = *E::hidden(*tab_);
    const DisplayDocument document = tab_->displayDocument();
    // Applies one change, rebuilds the menu from the unchanged base, and copies the reason out
    // before putting the record and the document back. Without that restore a later case would
    // report the damage of an earlier one.
    const auto reasonWith = [&](const std::function<void()>& change) {
        change();
        menu.reset(tab_->buildCanvasContextMenu(base));
        const std::string reason = reasonOf(entry(*menu, "显示全部已隐藏图形"));
        E::hidden(*tab_) = kept;
        P::document(*tab_) = document;
        return reason;
    };
    // Edits the hidden shape in a snapshot and loads that into a fresh document, so the host's
    // tokens stay as they were. The ASSERT leaves this lambda, not the test.
    const auto changeShape = [&](const std::function<void(DisplayShapeId&)>& edit) {
        DisplayDocumentSnapshot snapshot = document.snapshot();
        for (DisplayShapeId& shape : snapshot.shapes) {
            if (shape.displayId == squares_[1]) edit(shape);
        }
        DisplayDocument changed(snapshot.topCellName);
        ASSERT_TRUE(changed.restore(snapshot));
        P::document(*tab_) = std::move(changed);
    };
    // The tab now records two tokens against the host's one, so the sets differ in size.
    EXPECT_EQ(reasonWith([&] { E::hidden(*tab_)->tokens.push_back(kept.tokens.front()); }),
              "OperationBlocked: hidden token set drift");
    // The sizes agree again at one each, but the row id differs, which shows that contents are
    // compared and not just counts.
    EXPECT_EQ(reasonWith([&] { E::hidden(*tab_)->tokens.front().dbRowId += 1; }),
              "OperationBlocked: hidden token set drift");
    // From here on the record and the host agree and the document is what differs. With no
    // occurrences left, the hidden token has nothing to match.
    EXPECT_EQ(reasonWith([&] { changeShape([](DisplayShapeId& s) { s.occurrences.clear(); }); }),
              "OperationBlocked: hidden identity missing");
    // The same occurrence listed twice gives the token two matches, and the check refuses to pick
    // one.
    EXPECT_EQ(reasonWith([&] {
                  changeShape([](DisplayShapeId& s) { s.occurrences.push_back(s.occurrences.front()); });
              }),
              "OperationBlocked: hidden identity ambiguous");
    // The occurrence is still there, but the shape's row id is 100 higher than the token's, so the
    // parts of the identity contradict each other.
    EXPECT_EQ(reasonWith([&] { changeShape([](DisplayShapeId& s) { s.dbRowId += 100; }); }),
              "OperationBlocked: hidden identity mixed");

    // Passing: the entry runs the show.
    menu.reset(tab_->buildCanvasContextMenu(base));
    EXPECT_TRUE(tabtest::answeredVisibility(*tab_, [&] { entry(*menu, "显示全部已隐藏图形")->trigger(); })) << visibilityReason(*tab_);
    // A completed show must empty both sides, the tab's record and the host's tokens. A display id
    // of 0 stands for nothing hidden.
    EXPECT_FALSE(tab_->hiddenOccurrences().has_value());
    EXPECT_TRUE(host()->hiddenOccurrences().empty());
    EXPECT_EQ(host()->hiddenSelectionDisplayId(), 0u);
}

TEST_F(ShapeDrawDialogMenusTest, CanvasMenuSelectionAndViewEntries) {
    std::unique_ptr<QMenu> menu(tab_->buildCanvasContextMenu(currentRequest(*tab_, Kind::Canvas)));
    EXPECT_EQ(reasonOf(entry(*menu, "清空选择")), "当前没有选择");
    ASSERT_TRUE(tab_->selectDisplayIds({squares_[0]}, false));
    // The menu has to be built again: the entry's enabled state was settled when the first menu
    // was made, before anything was selected.
    menu.reset(tab_->buildCanvasContextMenu(currentRequest(*tab_, Kind::Canvas)));
    QAction* clear = entry(*menu, "清空选择");
    EXPECT_TRUE(clear->isEnabled());
    clear->trigger();
    EXPECT_TRUE(tab_->selectedShapesSnapshot().empty());

    // Grid, ruler and cursor entries flip with the state they show.
    const std::pair<const char*, const char*> toggles[] = {
        {"显示网格", "隐藏网格"}, {"显示图例/标尺", "隐藏图例/标尺"}, {"显示鼠标坐标", "隐藏鼠标坐标"}};
    // The loop does not assume which state a tab starts in. It looks for the "hide" wording,
    // triggers whichever entry is there, and expects the opposite wording in a newly built menu.
    for (const auto& [off, on] : toggles) {
        SCOPED_TRACE(off);
        menu.reset(tab_->buildCanvasContextMenu(currentRequest(*tab_, Kind::Canvas)));
        const QList<QAction*> actions = menu->actions();
        // The init-capture copies the structured binding, which a plain capture by name does not
        // allow before C++20.
        const bool shown = std::any_of(actions.begin(), actions.end(),
                                       [on = on](QAction* a) { return a->text() == QString::fromUtf8(on); });
        QAction* toggle = entry(*menu, shown ? on : off);
        ASSERT_NE(toggle, nullptr);
        EXPECT_TRUE(toggle->isEnabled());
        toggle->trigger();
        menu.reset(tab_->buildCanvasContextMenu(currentRequest(*tab_, Kind::Canvas)));
        EXPECT_NE(entry(*menu, shown ? off : on), nullptr);
    }
    menu.reset(tab_->buildCanvasContextMenu(currentRequest(*tab_, Kind::Canvas)));
    entry(*menu, "跳转至坐标原点")->trigger();
    // The jump puts the origin at the lower left corner of the view, not at its centre.
    EXPECT_EQ(host()->viewBoxPm().left, 0);
    EXPECT_EQ(host()->viewBoxPm().bottom, 0);

    // A stale request disables the view entries with the host's reason.
    PersistentContextRequest stale = currentRequest(*tab_, Kind::Canvas);
    stale.openGeneration += 1;
    menu.reset(tab_->buildCanvasContextMenu(stale));
    const QList<QAction*> actions = menu->actions();
    // The index counts separators as well as entries, so anything inserted among the first three
    // actions shifts which ones this loop checks. The reason also differs from the
    // "OperationBlocked" text that the show-all entry gives for the same generation drift.
    for (int i = 3; i < actions.size(); ++i) {
        EXPECT_FALSE(actions[i]->isEnabled()) << actions[i]->text().toStdString();
        EXPECT_EQ(reasonOf(actions[i]), "stale open generation");
    }

    // The host goes away while the menu is open: its commands do nothing.
    menu.reset(tab_->buildCanvasContextMenu(currentRequest(*tab_, Kind::Canvas)));
    // The entries were enabled while the host existed, so their handlers must look for it again
    // when triggered. QAction ignores trigger() on a disabled entry, so the enabled ones are what
    // this exercises.
    P::dropHost(*tab_);
    for (QAction* action : menu->actions()) action->trigger();
    EXPECT_EQ(tab_->persistentCanvasHost(), nullptr);
}

TEST_F(ShapeDrawDialogMenusTest, ObjectMenuHideEntry) {
    // Three shapes placed once each may be hidden together; uniqueness is asked of each shape, not
    // of the selection's size.
    std::unique_ptr<QMenu> menu(tab_->buildObjectContextMenu(currentRequest(*tab_, Kind::SelectedObject, squares_)));
    EXPECT_EQ(menu->objectName(), "persistentObjectContextMenu");
    EXPECT_TRUE(entry(*menu, "隐藏所选")->isEnabled());
    // Deleting stays disabled even for a selection that can be hidden, with a fixed reason that
    // does not depend on the request.
    EXPECT_FALSE(entry(*menu, "删除所选")->isEnabled());
    EXPECT_EQ(reasonOf(entry(*menu, "删除所选")), "删除功能暂未开放");

    struct Row {
        const char* what;
        PersistentContextRequest request;
        const char* reason;
    };
    // Puts a text of its own on the request, so the rows below can tell a reason passed through
    // unchanged from one the tab composes itself.
    const auto withReason = [&](Kind kind) {
        PersistentContextRequest r = currentRequest(*tab_, kind, {squares_[0]});
        r.reason = QStringLiteral("reason of kind %1").arg(static_cast<int>(kind));
        return r;
    };
    // The first two rows fail on identity: leaf_ is placed six times, so it names no single
    // occurrence, and 424242 resolves to nothing. Kinds 3 to 6 must show the request's own reason.
    std::vector<Row> rows = {
        {"several occurrences", currentRequest(*tab_, Kind::SelectedObject, {squares_[0], leaf_}),
         "隐藏要求 unique Synced persisted one-source identity"},
        {"unknown display id", currentRequest(*tab_, Kind::SelectedObject, {424242}),
         "隐藏要求 unique Synced persisted one-source identity"},
        {"no objects", currentRequest(*tab_, Kind::SelectedObject), ""},
        {"kind 3", withReason(Kind::IdentityMissing), "reason of kind 3"},
        {"kind 4", withReason(Kind::IdentityAmbiguous), "reason of kind 4"},
        {"kind 5", withReason(Kind::IdentityMixed), "reason of kind 5"},
        {"kind 6", withReason(Kind::Stale), "reason of kind 6"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        menu.reset(tab_->buildObjectContextMenu(row.request));
        QAction* hide = entry(*menu, "隐藏所选");
        EXPECT_FALSE(hide->isEnabled());
        // Needed for the row without objects, whose expected reason is empty: the property has to
        // be set to an empty text, not left out.
        EXPECT_TRUE(hide->property("disabledReason").isValid());
        EXPECT_EQ(reasonOf(hide), row.reason);
    }
    // Shapes that are not Synced sidecar rows.
    DisplayDocumentSnapshot snapshot = tab_->displayDocument().snapshot();
    // Each square breaks a different condition: unsaved state, no sidecar row, or a foreign
    // source. The loop below then asks about one square at a time, so no failure can mask another.
    for (DisplayShapeId& shape : snapshot.shapes) {
        if (shape.displayId == squares_[0]) shape.syncState = ShapeSyncState::Dirty;
        if (shape.displayId == squares_[1]) shape.binding.rowId = -1;
        if (shape.displayId == squares_[2]) shape.source = "db";
    }
    // Copied before the document is swapped and put back at the end of the test.
    const DisplayDocument original = tab_->displayDocument();
    DisplayDocument changed(snapshot.topCellName);
    ASSERT_TRUE(changed.restore(snapshot));
    P::document(*tab_) = std::move(changed);
    for (std::uint64_t id : squares_) {
        menu.reset(tab_->buildObjectContextMenu(currentRequest(*tab_, Kind::SelectedObject, {id})));
        EXPECT_EQ(reasonOf(entry(*menu, "隐藏所选")), "隐藏要求 unique Synced persisted one-source identity") << id;
    }
    P::document(*tab_) = original;
}

TEST_F(ShapeDrawDialogMenusTest, HideAndShowOnTheArrayFixture) {
    QSignalSpy activated(tab_.get(), &ShapeDrawDialog::activated);
    ASSERT_TRUE(tab_->selectDisplayIds({squares_[0]}, false));
    // Discards the signals of the selection above, so the first one counted below comes from the
    // hide.
    activated.clear();
    std::unique_ptr<QMenu> menu(tab_->buildObjectContextMenu(currentRequest(*tab_, Kind::SelectedObject, {squares_[0]})));
    ASSERT_TRUE(tabtest::answeredVisibility(*tab_, [&] { entry(*menu, "隐藏所选")->trigger(); })) << visibilityReason(*tab_);
    EXPECT_EQ(tab_->property("persistentOccurrenceVisibilityError").toInt(), 0);
    EXPECT_TRUE(tab_->selectedShapesSnapshot().empty());
    // More than one signal is allowed, but the first must announce the selection change; argument
    // 1 carries the event type.
    ASSERT_GE(activated.count(), 1);
    EXPECT_EQ(activated.first().at(1).value<DrawDailogUIOperatedEventType>(),
              DrawDailogUIOperatedEventType::SelectionChanged);
    ASSERT_TRUE(tab_->hiddenOccurrences().has_value());
    EXPECT_EQ(tab_->hiddenOccurrences()->tokens.size(), 1u);
    EXPECT_EQ(tab_->hiddenOccurrences()->tokens[0].displayId, squares_[0]);
    // The generation is stored with the tokens because a later show is valid only for the open
    // that hid them, as the reopen at the end of this test shows.
    EXPECT_EQ(tab_->hiddenOccurrences()->openGeneration, tab_->currentGeneration());
    EXPECT_EQ(host()->hiddenOccurrences().size(), 1u);
    EXPECT_EQ(host()->hiddenSelectionDisplayId(), squares_[0]);

    // A second hide is refused by the host; the reason goes to the button.
    EXPECT_FALSE(hideSelection(*tab_, {squares_[1]}));
    EXPECT_EQ(visibilityReason(*tab_), "hidden final occurrence set is already active");
    EXPECT_EQ(tab_->findChild<QPushButton*>("hideSelectedOccurrenceButton")->toolTip(),
              "hidden final occurrence set is already active");

    show(*tab_);
    ASSERT_TRUE(tab_->property("persistentOccurrenceVisibilityAccepted").toBool()) << visibilityReason(*tab_);
    EXPECT_FALSE(tab_->hiddenOccurrences().has_value());
    EXPECT_TRUE(host()->hiddenOccurrences().empty());
    // Nothing is hidden any more, so the second show has no record to work from. Its reason goes
    // to the show button, as the hide's went to the hide button.
    show(*tab_);
    EXPECT_EQ(visibilityReason(*tab_), "Show requires the original hidden identity, generation, and source signature");
    EXPECT_EQ(tab_->findChild<QPushButton*>("showHiddenOccurrenceButton")->toolTip(),
              "Show requires the original hidden identity, generation, and source signature");

    // Three selected, one of them placed six times: nothing is hidden.
    EXPECT_FALSE(hideSelection(*tab_, {squares_[0], squares_[2], leaf_}));
    EXPECT_EQ(visibilityReason(*tab_), "final-occurrence visibility requires selected persistent shapes");
    EXPECT_EQ(tab_->property("persistentOccurrenceVisibilityError").toInt(), 2);
    EXPECT_TRUE(host()->hiddenOccurrences().empty());
    EXPECT_FALSE(tab_->hiddenOccurrences().has_value());

    // A reopen between hide and show.
    ASSERT_TRUE(hideSelection(*tab_, {squares_[2]})) << visibilityReason(*tab_);
    // Opening again starts a new generation, so the tokens of the earlier hide no longer apply and
    // the show below is refused as if nothing had been hidden.
    ASSERT_TRUE(tabtest::PublishedGdsTab::reopen(*tab_));
    EXPECT_FALSE(tab_->hiddenOccurrences().has_value()) << "the open result clears the record";
    show(*tab_);
    EXPECT_EQ(visibilityReason(*tab_), "Show requires the original hidden identity, generation, and source signature");
}

TEST_F(ShapeDrawDialogMenusTest, StaleHideIsUndone) {
    // The source signature goes stale during the host call: the undo works.
    lay::FaultSwitch::arm("visibility_source_lease", 1, lay::FaultSwitch::Action::Callback,
                          [tab = tab_.get()] { tab->viewState().sourceKind = "sidecar"; });
    // The callback changes the tab's source kind in the middle of the hide. The tab then finds
    // that its signature no longer matches and takes the host's hide back, so both sides end up
    // empty.
    EXPECT_FALSE(hideSelection(*tab_, {squares_[0]}));
    EXPECT_EQ(visibilityReason(*tab_), "stale visibility generation or source signature rejected");
    EXPECT_FALSE(tab_->hiddenOccurrences().has_value());
    EXPECT_TRUE(host()->hiddenOccurrences().empty());
    // Must be set back by hand, since clearing the fault does not undo what its callback did.
    // Otherwise the next hide would start from the wrong source kind.
    tab_->viewState().sourceKind = "gds";
    lay::FaultSwitch::clear();
    EXPECT_EQ(tab_->selectedShapesSnapshot().size(), 1u) << "a refused hide keeps the selection";

    // A new open generation during the host call: the undo is refused too.
    lay::FaultSwitch::arm("visibility_source_lease", 1, lay::FaultSwitch::Action::Callback,
                          [tab = tab_.get()] { tab->openCoordinator()->cancel(); });
    // This time the undo cannot go through, and the reason names the failed rollback instead of
    // the stale command. The tab must still not record a hide.
    EXPECT_FALSE(hideSelection(*tab_, {squares_[1]}));
    EXPECT_EQ(visibilityReason(*tab_), "stale visibility command rollback failed");
    EXPECT_FALSE(tab_->hiddenOccurrences().has_value());
}

TEST_F(ShapeDrawDialogMenusTest, StaleShowRestoresTheHiddenOccurrenceOrEmptiesTheRecord) {
    const auto staleDuringShow = [tab = tab_.get()] { tab->viewState().sourceKind = "sidecar"; };
    ASSERT_TRUE(hideSelection(*tab_, {squares_[0]})) << visibilityReason(*tab_);
    lay::FaultSwitch::arm("visibility_source_lease", 1, lay::FaultSwitch::Action::Callback, staleDuringShow);
    show(*tab_);
    // The show is undone by hiding the occurrence again, so record and host both keep one entry
    // and the plain show further down can succeed.
    EXPECT_EQ(visibilityReason(*tab_), "stale Show generation or source signature rejected; hidden occurrence restored");
    EXPECT_TRUE(tab_->hiddenOccurrences().has_value());
    EXPECT_EQ(host()->hiddenOccurrences().size(), 1u);
    tab_->viewState().sourceKind = "gds";
    lay::FaultSwitch::clear();
    show(*tab_);
    ASSERT_TRUE(tab_->property("persistentOccurrenceVisibilityAccepted").toBool()) << visibilityReason(*tab_);

    // The re-hide fails as well.
    ASSERT_TRUE(hideSelection(*tab_, {squares_[1]})) << visibilityReason(*tab_);
    lay::FaultSwitch::arm("visibility_source_lease", 1, lay::FaultSwitch::Action::Callback, staleDuringShow);
    // Both faults are armed together because the show and its rollback run within one command: the
    // first makes the show stale, the second throws in the hide that should restore it.
    lay::FaultSwitch::arm("visibility_source_pass", 2, lay::FaultSwitch::Action::Throw);
    show(*tab_);
    EXPECT_EQ(visibilityReason(*tab_), "stale Show rollback failed; hidden occurrence state is unavailable");
    // With the rollback lost, tab and host agree on nothing hidden. Keeping the record would offer
    // a show for tokens the host no longer has, so the next show is refused for want of a record.
    EXPECT_FALSE(tab_->hiddenOccurrences().has_value());
    EXPECT_TRUE(host()->hiddenOccurrences().empty());
    EXPECT_EQ(host()->hiddenSelectionDisplayId(), 0u);
    tab_->viewState().sourceKind = "gds";
    lay::FaultSwitch::clear();
    show(*tab_);
    EXPECT_EQ(visibilityReason(*tab_), "Show requires the original hidden identity, generation, and source signature");
}

// Tabs never opened: a request with the host's stamps is current.
TEST(ShapeDrawDialogMenus, EdbTabOffersOnlyTheFit) {
    // These tests have no fixture to set up the application, and a QWidget needs a QApplication
    // before it is constructed.
    tabtest::app();
    DBIndexEntry entry;
    entry.sourceKind = "edb";
    ShapeDrawDialog tab(entry, nullptr, "chip", "t", 0, nullptr);
    // 42 is a marker. An EDB tab shows its menu without recording a kind or an accept/reject
    // result, so the marker must survive and the rejected property must never have been set.
    tab.setProperty("persistentContextRequestKind", 42);
    PopupCloser closer;
    tab.handlePersistentContextRequest(currentRequest(tab, Kind::Canvas));
    EXPECT_EQ(closer.closed(), 1);
    EXPECT_EQ(closer.texts(), std::vector<std::string>{"适合窗口"});
    EXPECT_EQ(tab.property("persistentContextRequestKind").toInt(), 42);
    EXPECT_FALSE(tab.property("persistentContextRequestRejected").isValid());
}

TEST(ShapeDrawDialogMenus, ExportAndComparisonEntries) {
    tabtest::app();
    struct Recorded {
        int calls = 0;
        DBIndexEntry descriptor;
        QWidget* parent = nullptr;
    } recorded;
    // The opener is registered outside the tab and refers to a local of this test. It has to be
    // replaced before that local goes out of scope, which the empty opener further down does.
    setCutResultComparisonOpener([&recorded](const DBIndexEntry& d, QWidget* parent) {
        ++recorded.calls;
        recorded.descriptor = d;
        recorded.parent = parent;
    });
    DBIndexEntry entry;
    entry.sourceKind = "cut_result";
    entry.sourcePath = "/data/chip_cut.db";
    entry.tableName = "chip_Layer_1_cut";
    entry.layer = 3;
    entry.coordinateUnitPm = 1000;
    // The work area and field width are given values of their own so the checks below can show
    // that they are not handed on to the comparison.
    entry.useWorkArea = true;
    entry.MainFieldWidth = 5;
    ShapeDrawDialog tab(entry, nullptr, "chip", "chip_Layer_1_cut", 0, nullptr);
    QSignalSpy exportRequested(&tab, &ShapeDrawDialog::exposureExportRequested);

    std::map<std::string, bool> enabled;
    // One request both lists the entries and runs the enabled ones. Actions without an object
    // name, separators among them, are skipped, and a disabled entry here carries no
    // disabledReason property.
    PopupCloser closer([&](QMenu& menu) {
        enabled.clear();
        for (QAction* action : menu.actions()) {
            if (action->objectName().isEmpty()) continue;
            enabled[action->objectName().toStdString()] = action->isEnabled();
            EXPECT_FALSE(action->property("disabledReason").isValid());
            if (action->isEnabled()) action->trigger();
        }
    });
    tab.handlePersistentContextRequest(currentRequest(tab, Kind::Canvas));
    EXPECT_EQ(enabled, (std::map<std::string, bool>{{"compareSourceAction", true}, {"exportEdbAction", true}}));
    EXPECT_EQ(exportRequested.count(), 1);
    ASSERT_EQ(recorded.calls, 1);
    EXPECT_EQ(recorded.parent, &tab);
    EXPECT_EQ(recorded.descriptor.sourceKind, "cut_result");
    EXPECT_EQ(recorded.descriptor.sourcePath, "/data/chip_cut.db");
    EXPECT_EQ(recorded.descriptor.tableName, "chip_Layer_1_cut");
    // entry.Name was not set; the name comes from the tab's constructor argument.
    EXPECT_EQ(recorded.descriptor.Name, "chip");
    EXPECT_EQ(recorded.descriptor.layer, 3);
    EXPECT_EQ(recorded.descriptor.coordinateUnitPm, 1000);
    EXPECT_FALSE(recorded.descriptor.useWorkArea) << "work area and main field keep their defaults";
    EXPECT_EQ(recorded.descriptor.MainFieldWidth, DBIndexEntry().MainFieldWidth);

    {
        // The scope marks an exposure job as running until the block ends. It blocks the export
        // alone, so the closer triggers the comparison a second time here.
        ExposureJobScope job;
        ASSERT_TRUE(job.entered());
        tab.handlePersistentContextRequest(currentRequest(tab, Kind::Canvas));
        EXPECT_EQ(enabled, (std::map<std::string, bool>{{"compareSourceAction", true}, {"exportEdbAction", false}}));
    }

    // Unsaved edits disable both.
    P::document(tab) = tabtest::makeDocument({{.id = 1, .maxX = 10, .maxY = 10}});
    std::optional<PersistentEditSession>& session = E::session(tab);
    session.emplace(1, tab.displayDocument(), 0);
    // Starting an edit and pushing a state are both needed, along with the editing flag. The
    // ASSERT on hasUnsavedEdits confirms the setup before the menu is judged by it.
    ASSERT_TRUE(session->beginEdit());
    ASSERT_TRUE(session->pushEdit(tab.displayDocument()));
    E::editing(tab) = true;
    ASSERT_TRUE(tab.hasUnsavedEdits());
    tab.handlePersistentContextRequest(currentRequest(tab, Kind::Canvas));
    EXPECT_EQ(enabled, (std::map<std::string, bool>{{"compareSourceAction", false}, {"exportEdbAction", false}}));
    // Ends the edit by hand, so the direct comparison call below is not stopped by unsaved edits.
    session.reset();
    E::editing(tab) = false;

    // Unset, the comparison only warns.
    setCutResultComparisonOpener({});
    tab.compareWithSource();
    // The calls add up as one from the first menu and one during the job. With unsaved edits the
    // entry was disabled, so nothing was triggered.
    EXPECT_EQ(recorded.calls, 2) << "one more from the second menu, none from the unset opener";

    // A GDS tab: export present and disabled, no comparison.
    DBIndexEntry gds;
    gds.sourceKind = "gds";
    ShapeDrawDialog other(gds, nullptr, "chip", "TOP", 0, nullptr);
    other.handlePersistentContextRequest(currentRequest(other, Kind::Canvas));
    EXPECT_EQ(enabled, (std::map<std::string, bool>{{"exportEdbAction", false}}));
    // Three menus from the cut result tab and one from this one.
    EXPECT_EQ(closer.closed(), 4);
}

}  // namespace

namespace {

// What a selection leaves in the tab: the records as picks, the keys, the
// stored geometry of every shape, the edit button and the overlay's marks.
struct SelectionOutcome {
    std::vector<PickedOccurrence> picks;
    std::set<LayerShapeKey> keys;
    std::vector<std::optional<DisplayShapeGeometry>> geometries;
    bool editEnabled = false;
    QString editTip;
    QVariant marks;
};

// A marquee over the whole layout of a freshly opened tab, walked at once
// or (from 0) on a worker.
SelectionOutcome marqueeOverAll(const tabtest::PublishedGdsTab& published, std::size_t workerFrom) {
    // Saves the threshold when constructed and puts it back on every way out, including the early
    // return. It must exist before the new value is set, because the threshold is shared by all
    // hosts.
    struct Restore {
        std::size_t from = KLayoutPersistentCanvasHost::marqueeWorkerFrom();
        ~Restore() { KLayoutPersistentCanvasHost::setMarqueeWorkerFrom(from); }
    } restore;
    KLayoutPersistentCanvasHost::setMarqueeWorkerFrom(workerFrom);
    SelectionOutcome outcome;
    std::unique_ptr<ShapeDrawDialog> tab = published.open();
    // An empty outcome is not an error by itself; the caller's check for non-empty picks turns it
    // into one.
    if (!tab) return outcome;
    KLayoutPersistentCanvasHost* host = tab->persistentCanvasHost();
    std::int64_t right = 0;
    std::int64_t top = 0;
    std::int64_t left = 0;
    std::int64_t bottom = 0;
    // The bounds start at 0, so the box also takes in the origin: shapes from 10 to 50 give left 0
    // and right 50.
    for (const auto& [id, shape] : tab->displayDocument().shapeMap()) {
        left = std::min(left, shape.minX);
        bottom = std::min(bottom, shape.minY);
        right = std::max(right, shape.maxX);
        top = std::max(top, shape.maxY);
    }
    // A fifth of the width on all sides; 0 to 50 becomes -10 to 60. The drag starts and ends near
    // the canvas corners, and the margin keeps the shapes inside it.
    const std::int64_t margin = (right - left) / 5;
    EXPECT_TRUE(host->zoomToBoxPm({left - margin, bottom - margin, right + margin, top + margin}));
    hosttest::spin(30);
    QWidget* canvas = host->canvasWidget();
    const auto send = [canvas](QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons buttons) {
        QMouseEvent event(type, QPointF(at), canvas->mapToGlobal(QPointF(at)), button, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(canvas, &event);
    };
    const QPoint from(1, 1);
    const QPoint to(canvas->width() - 2, canvas->height() - 2);
    // The three events follow Qt's conventions: the move names no button of its own but reports
    // the left one as held, and the release reports none held any more.
    send(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
    // A worker's result arrives later through the event loop, so the selection must not be read
    // before this. The synchronous walk passes at once.
    EXPECT_TRUE(hosttest::spinUntil([&] { return !host->marqueePending(); }));
    // The outcome is copied out by value because the tab is destroyed when this function returns.
    for (const SelectedShapeRecord& record : tab->selectedShapesSnapshot()) outcome.picks.push_back(pickOfRecord(record));
    outcome.keys = tab->viewState().selectionKeysSnapshot();
    for (const auto& [id, shape] : tab->displayDocument().shapeMap()) {
        outcome.geometries.push_back(tab->displayDocument().findShapeGeometry(id));
    }
    // Refreshes the button explicitly, so its state belongs to the finished selection whichever
    // way the marquee was walked.
    tab->updateEditButtons();
    const QPushButton* edit = tab->findChild<QPushButton*>("editModeButton");
    outcome.editEnabled = edit->isEnabled();
    outcome.editTip = edit->toolTip();
    hosttest::spin(10);
    outcome.marks = host->findChild<QWidget*>("KLayoutCanvasOverlayHost")->property("selectedDisplayIds");
    return outcome;
}

TEST(ShapeDrawDialogSelection, AMarqueeOnAWorkerSelectsWhatTheSynchronousOneDoes) {
    for (const std::string& bytes : {tvtest::turnedArrayGdsStream(), tabtest::flatGdsBytes()}) {
        const tabtest::PublishedGdsTab published(bytes);
        ASSERT_TRUE(published.published()) << published.publication().state.resultText;
        // No layout reaches the largest size_t, so this run stays off the worker, while a
        // threshold of 0 sends the second one there.
        const SelectionOutcome atOnce = marqueeOverAll(published, std::numeric_limits<std::size_t>::max());
        const SelectionOutcome onWorker = marqueeOverAll(published, 0);
        // Guards the comparisons below: two marquees that both selected nothing would agree in
        // every field.
        ASSERT_FALSE(atOnce.picks.empty());
        EXPECT_EQ(onWorker.picks, atOnce.picks);
        EXPECT_EQ(onWorker.keys, atOnce.keys);
        EXPECT_EQ(onWorker.geometries, atOnce.geometries);
        EXPECT_EQ(onWorker.editEnabled, atOnce.editEnabled);
        EXPECT_EQ(onWorker.editTip, atOnce.editTip);
        EXPECT_EQ(onWorker.marks, atOnce.marks);
        // Equal marks could still both be wrong, so their number is also tied to the picks, one
        // mark for each.
        EXPECT_EQ(onWorker.marks.toList().size(), static_cast<qsizetype>(atOnce.picks.size()));
    }
}

}  // namespace
