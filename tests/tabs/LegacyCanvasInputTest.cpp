// Real input on a legacy-canvas tab over a layer set of a fixture table:
// wheel zoom, right-drag pan, rubber-band selection and zoom, clicks, the
// activated signals, the context menu and the view commands.
#include <gtest/gtest.h>

#include <QContextMenuEvent>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include <limits>
#include <memory>
#include <set>
#include <vector>

#include "ShapeDrawDialogProbe.h"
#include "TabsTestSupport.h"
#include "workspace/DBIndexStore.h"

namespace {

using P = ShapeDrawDialogProbe;
using Type = DrawDailogUIOperatedEventType;

// The ids come out in the order of the snapshot, and the tests compare them as vectors, so they
// pin the order of the selection as well as its members.
std::vector<std::uint64_t> selectedIds(const ShapeDrawDialog& tab) {
    std::vector<std::uint64_t> ids;
    for (const SelectedShapeRecord& r : tab.viewState().selectedShapesSnapshot()) ids.push_back(r.shape.displayId);
    return ids;
}

// Reads the second argument of each recorded signal, the event type, and turns it into an int so
// that whole sequences can be compared and printed on failure.
std::vector<int> types(const QSignalSpy& spy) {
    std::vector<int> out;
    for (const QList<QVariant>& args : spy) out.push_back(static_cast<int>(args[1].value<Type>()));
    return out;
}

// A 1000 x 500 px legacy tab showing 1e6 x 5e5 pm from (0, 0): one pixel is
// 1000 pm, device y = 500 - world y / 1000. Two overlapping squares A (device
// x 100..200, y 300..400) and B (x 150..250, y 250..350) are both in the
// layer table and in the tab's document (display ids 1 and 2).
class LegacyTab : public testing::Test {
protected:
    // The order matters: the layer files are written before the layer set loads them, and the
    // entry copies the descriptor only after the layer has been added to it.
    void SetUp() override {
        tabtest::app();
        // The spies keep signal arguments as QVariant, so the enum must be known to the meta type
        // system before types() can read it back.
        qRegisterMetaType<DrawDailogUIOperatedEventType>();
        // The returned row ids follow the order of the boxes: ids[0] belongs to A and ids[1] to B.
        // The document below and the expected selection keys rely on this.
        ids = files.write("chip", "chip_Layer_1", 1, {{100000, 100000, 200000, 200000}, {150000, 150000, 250000, 250000}});
        layers.desc.addLayer(1, "chip", "chip_Layer_1");
        layers.loadAll();
        DBIndexEntry entry;
        entry.sourceKind = "db";
        entry.Name = "chip";
        entry.baseName = "chip_Layer_1";
        entry.desc = layers.desc;
        entry.layer = 1;
        tab = std::make_unique<ShapeDrawDialog>(entry, &layers, "chip", "chip_Layer_1", 1, nullptr);
        DisplayDocument document = tabtest::makeDocument({
            {.id = 1, .minX = 100000, .minY = 100000, .maxX = 200000, .maxY = 200000, .dbRowId = ids[0],
             .bindingLayer = 1, .bindingShapeId = ids[0]},
            {.id = 2, .minX = 150000, .minY = 150000, .maxX = 250000, .maxY = 250000, .dbRowId = ids[1],
             .bindingLayer = 1, .bindingShapeId = ids[1]},
        });
        P::document(*tab) = std::move(document);
        tab->resize(1000, 500);
        tab->show();
        QCoreApplication::processEvents();
        // Every pixel position in the tests assumes this width. A fatal failure here keeps the
        // test body from running with a different scale.
        ASSERT_EQ(tab->width(), 1000);
        // Set last, once the resize and the first events are done, so each test starts from
        // exactly this view. The arguments are width, height, origin x and origin y, in pm.
        tab->viewState().viewport = CanvasViewport(1000000, 500000, 0, 0);
    }

    // Sends a press, a single move straight to the end point and a release, in device pixels. The
    // modifiers go with the press and the release only, not with the move.
    void drag(Qt::MouseButton button, QPoint from, QPoint to, Qt::KeyboardModifiers modifiers = {}) {
        QTest::mousePress(tab.get(), button, modifiers, from);
        QTest::mouseMove(tab.get(), to);
        QTest::mouseRelease(tab.get(), button, modifiers, to);
    }

    // A delta of 120 is one wheel notch. The default position is the middle of the widget, world
    // (500000, 250000) in the starting view.
    void wheel(int delta, QPoint at = {500, 250}) {
        QWheelEvent event(at, tab->mapToGlobal(at), {}, {0, delta}, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                          false);
        QCoreApplication::sendEvent(tab.get(), &event);
    }

    tabtest::LayerFiles files{"chip"};
    std::vector<std::int64_t> ids;
    Multilayers layers;
    // Declared after the layer set because the tab is given its address: members are destroyed in
    // reverse order, so the tab goes first.
    std::unique_ptr<ShapeDrawDialog> tab;
};

TEST_F(LegacyTab, WheelNotchesZoomAroundTheCursor) {
    QSignalSpy activated(tab.get(), &ShapeDrawDialog::activated);
    CanvasViewport& view = tab->viewState().viewport;
    wheel(120);
    // One notch in divides the size by 1.1 and drops the fraction: 1000000 / 1.1 = 909090.9 and
    // 500000 / 1.1 = 454545.4.
    EXPECT_EQ(view.widthPm, 909090u);
    EXPECT_EQ(view.heightPm, 454545u);
    // The cursor is at the centre, so the new origin is its world position less half the new size:
    // 909090 / 2 = 454545 across and 454545 / 2 = 227272 up.
    EXPECT_EQ(view.originXPm, 500000 - 454545);
    EXPECT_EQ(view.originYPm, 250000 - 227272);
    EXPECT_EQ(types(activated), std::vector<int>{1}) << "view changed, no selection";

    // With a scale of 1 + delta / 1200, which fits both the 1.1 and the 0.9 of this test, these
    // deltas give 0 and -0.1. Neither yields a usable size, so the view must stay as it was.
    for (int delta : {-1200, -1320}) {
        // A copy, since view is a reference to the live viewport and would change along with it.
        const CanvasViewport before = view;
        wheel(delta);
        EXPECT_EQ(view.widthPm, before.widthPm) << delta;
        EXPECT_EQ(view.heightPm, before.heightPm) << delta;
        EXPECT_EQ(view.originXPm, before.originXPm) << delta;
    }
    view = CanvasViewport(1000000, 500000, 0, 0);
    // One notch out divides by 0.9: 500000 / 0.9 = 555555.5, again cut to a whole number.
    wheel(-120);
    EXPECT_EQ(view.heightPm, 555555u) << "s = 0.9";

    view = CanvasViewport(3999, 3999, 0, 0);
    activated.clear();
    wheel(120);
    EXPECT_EQ(view.widthPm, 3999u) << "below the zoom-in limit";
    EXPECT_TRUE(activated.isEmpty()) << "not handled";
}

TEST_F(LegacyTab, RightDragPansAndAVerticalLeftDragChangesNothing) {
    tab->viewState().setHighlightBox({1, 1, 2, 2});
    // 100 px to the right is 100000 pm; the content follows the mouse, so the origin moves the
    // same distance to the left.
    drag(Qt::RightButton, {400, 250}, {500, 250});
    EXPECT_EQ(tab->viewState().viewport.originXPm, -100000);
    EXPECT_EQ(tab->viewState().viewport.originYPm, 0);
    EXPECT_FALSE(tab->viewState().highlightVisible) << "the view marks are cleared";

    drag(Qt::RightButton, {500, 250}, {500, 300});
    EXPECT_EQ(tab->viewState().viewport.originYPm, 50000) << "dragging down shows what is above";

    // A shape is selected beforehand so that a drag which cleared the selection would be noticed
    // too, not just one that added to it.
    ASSERT_TRUE(tab->viewState().selectByDisplayIds({2}, false));
    const CanvasViewport before = tab->viewState().viewport;
    drag(Qt::LeftButton, {150, 100}, {150, 400});
    EXPECT_EQ(selectedIds(*tab), std::vector<std::uint64_t>{2}) << "a vertical drag selects nothing";
    EXPECT_EQ(tab->viewState().viewport.originXPm, before.originXPm);
    EXPECT_EQ(tab->viewState().viewport.widthPm, before.widthPm);
}

TEST_F(LegacyTab, LeftDragsSelectContainedOrIntersectingAndClicksPickTheLowerId) {
    QSignalSpy activated(tab.get(), &ShapeDrawDialog::activated);
    // The rectangle covers world 90000 to 210000 on both axes. A ends at 200000 and lies wholly
    // inside; B reaches 250000 and sticks out.
    drag(Qt::LeftButton, {90, 410}, {210, 290});
    EXPECT_EQ(selectedIds(*tab), std::vector<std::uint64_t>{1}) << "rightwards: contained";
    EXPECT_EQ(tab->viewState().selectionKeysSnapshot(), (std::set<LayerShapeKey>{{1, ids[0]}}));
    // Fatal, because the lines below index the last two recorded signals.
    ASSERT_GE(activated.count(), 2);
    EXPECT_EQ(types(activated).back(), 2) << "a left release in select mode reports the selection";
    EXPECT_EQ(types(activated)[activated.count() - 2], 1);

    // The same rectangle drawn the other way, so only the direction of the drag can account for B
    // now being selected.
    drag(Qt::LeftButton, {210, 290}, {90, 410});
    EXPECT_EQ(selectedIds(*tab), (std::vector<std::uint64_t>{1, 2})) << "leftwards: intersecting";
    EXPECT_EQ(tab->viewState().selectionKeysSnapshot(), (std::set<LayerShapeKey>{{1, ids[0]}, {1, ids[1]}}));

    // The point is world (175000, 175000), inside the 150000 to 200000 overlap of A and B.
    QTest::mouseClick(tab.get(), Qt::LeftButton, {}, {175, 325});
    EXPECT_EQ(selectedIds(*tab), std::vector<std::uint64_t>{1}) << "overlap: the lower id";
    QTest::mouseClick(tab.get(), Qt::LeftButton, {}, {800, 100});
    EXPECT_TRUE(selectedIds(*tab).empty()) << "a click on empty space clears";
}

TEST_F(LegacyTab, ControlLeftDragZoomsInSelectModeWithoutReportingASelection) {
    ASSERT_TRUE(tab->viewState().selectOrMagnifier);
    // The drag below passes no modifiers, so the zoom has to come from the held state that this
    // key press sets.
    QTest::keyPress(tab.get(), Qt::Key_Control);
    ASSERT_TRUE(tab->viewState().ctrlHeld);
    QSignalSpy activated(tab.get(), &ShapeDrawDialog::activated);
    drag(Qt::LeftButton, {100, 100}, {300, 200});
    QTest::keyRelease(tab.get(), Qt::Key_Control);
    EXPECT_FALSE(tab->viewState().ctrlHeld);
    const CanvasViewport& view = tab->viewState().viewport;
    EXPECT_EQ(view.originXPm, 99999) << "trunc((-0.8 + 1) / 2 x 1e6) in double";
    // The drag is 200 px wide at 1000 pm per pixel; with the widget twice as wide as high, the
    // height is half of that.
    EXPECT_EQ(view.widthPm, 200000u);
    EXPECT_EQ(view.heightPm, 100000u) << "height from the widget's aspect";
    EXPECT_EQ(view.originYPm, 500000) << "old half height + new origin - new half height";
    EXPECT_TRUE(selectedIds(*tab).empty());
    for (int type : types(activated)) EXPECT_NE(type, 2) << "no selection report while magnifying";
}

TEST_F(LegacyTab, ContextMenuListsElevenEntriesOnlyAfterAStillPress) {
    tab->viewState().useWorkArea = true;
    const auto menuTexts = [&](QPoint at) {
        QStringList texts;
        // The timer is queued before the event is sent so that it can fire while the menu is open,
        // read the entries and close the menu again. If no menu opens, it runs in processEvents
        // below, before the captured list goes out of scope.
        QTimer::singleShot(0, [&] {
            if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                for (QAction* action : menu->actions()) texts << action->text();
                menu->close();
            }
        });
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, tab->mapToGlobal(at));
        QCoreApplication::sendEvent(tab.get(), &event);
        QCoreApplication::processEvents();
        return texts;
    };
    QTest::mousePress(tab.get(), Qt::RightButton, {}, {300, 300});
    EXPECT_EQ(menuTexts({300, 300}),
              (QStringList{"跳转至坐标系原点", "跳转至工作区域", "显示统计时间", "切换为放大", "隐藏图例",
                           "显示图形id", "隐藏刻录网格", "隐藏坐标系", "隐藏鼠标坐标", "取消工作区域",
                           "将最小包围框设为工作区域"}));
    QTest::mouseRelease(tab.get(), Qt::RightButton, {}, {300, 300});

    tab->showOrHideTime();
    tab->selectOrMagnifier();
    tab->viewState().useWorkArea = false;
    QTest::mousePress(tab.get(), Qt::RightButton, {}, {300, 300});
    const QStringList flipped = menuTexts({300, 300});
    // Without the jump entry, everything after the first entry moves up by one: the time entry
    // goes from index 2 to 1 and the work area entry from 9 to 8.
    ASSERT_EQ(flipped.size(), 10) << "no jump to the work area without one";
    EXPECT_EQ(flipped[1], "隐藏统计时间");
    EXPECT_EQ(flipped[2], "切换为选中");
    EXPECT_EQ(flipped[8], "启用工作区域");
    QTest::mouseRelease(tab.get(), Qt::RightButton, {}, {300, 300});

    QTest::mousePress(tab.get(), Qt::RightButton, {}, {300, 300});
    QTest::mouseMove(tab.get(), {320, 300});
    EXPECT_TRUE(menuTexts({320, 300}).isEmpty()) << "the mouse moved between press and menu";
    QTest::mouseRelease(tab.get(), Qt::RightButton, {}, {320, 300});
}

TEST_F(LegacyTab, ViewCommandsToggleReportAndStoreTheWorkArea) {
    // The tab's work area is stored under the name and base name, so a row with the same pair as
    // the fixture's entry must exist before the commands run.
    DBIndexEntry row;
    row.Name = "chip";
    row.baseName = "chip_Layer_1";
    row.desc = layers.desc;
    DBIndexStore& store = DBIndexStore::instance();
    ASSERT_TRUE(store.beginScan());
    ASSERT_TRUE(store.insertEntry(row));
    ASSERT_TRUE(store.finishScan());

    CanvasViewState& s = tab->viewState();
    QSignalSpy activated(tab.get(), &ShapeDrawDialog::activated);
    struct Toggle {
        const char* name;
        void (ShapeDrawDialog::*slot)();
        bool CanvasViewState::*flag;
    };
    const Toggle toggles[] = {
        {"coord", &ShapeDrawDialog::showOrHideCoord, &CanvasViewState::showCoord},
        {"grid", &ShapeDrawDialog::showOrHideGrid, &CanvasViewState::showGrid},
        {"legend", &ShapeDrawDialog::showOrHideLegend, &CanvasViewState::showLegend},
        {"mouse point", &ShapeDrawDialog::showOrHideMousePoint, &CanvasViewState::showMousePoint},
        {"id", &ShapeDrawDialog::showOrHideID, &CanvasViewState::showId},
        {"time", &ShapeDrawDialog::showOrHideTime, &CanvasViewState::showTime},
        {"select or magnify", &ShapeDrawDialog::selectOrMagnifier, &CanvasViewState::selectOrMagnifier},
        {"work area", &ShapeDrawDialog::useOrCancelsWorkArea, &CanvasViewState::useWorkArea},
    };
    // Each command runs twice, so every flag is back at its starting value for the next one and
    // for the steps after the loop.
    for (const Toggle& t : toggles) {
        const bool before = s.*t.flag;
        activated.clear();
        (tab.get()->*t.slot)();
        EXPECT_EQ(s.*t.flag, !before) << t.name;
        EXPECT_EQ(types(activated), std::vector<int>{1}) << t.name;
        (tab.get()->*t.slot)();
        EXPECT_EQ(s.*t.flag, before) << t.name;
    }

    s.viewport.originXPm = 5;
    s.setHighlightBox({0, 0, 1, 1});
    tab->jumpToCoord();
    EXPECT_EQ(s.viewport.originXPm, 0);
    EXPECT_FALSE(s.highlightVisible);

    tab->useOrCancelsWorkArea();
    tab->setMinBoundAsWorkArea();
    // The bounding box of A and B together runs from 100000 to 250000 on both axes, hence a start
    // of 100000 and a size of 150000.
    EXPECT_EQ(s.mainFieldStartX, 100000);
    EXPECT_EQ(s.mainFieldHeight, 150000);
    tab->jumpToWorkArea();
    EXPECT_EQ(s.viewport.originXPm, 100000);
    EXPECT_EQ(s.viewport.originYPm, 100000);

    // Read back from the store rather than from the tab, to show that the commands wrote the work
    // area there.
    std::vector<DBIndexEntry> entries;
    ASSERT_TRUE(DBIndexStore::instance().loadEntries(entries));
    const DBIndexEntry* stored = nullptr;
    for (const DBIndexEntry& e : entries) {
        if (e.Name == "chip" && e.baseName == "chip_Layer_1") stored = &e;
    }
    ASSERT_NE(stored, nullptr);
    EXPECT_TRUE(stored->useWorkArea);
    EXPECT_EQ(stored->MainFieldHeight, 150000);
    EXPECT_EQ(stored->MainFieldWidth, 150000);
    EXPECT_EQ(stored->MainFieldStartX, 100000);
    EXPECT_EQ(stored->MainFieldStartY, 100000);
}

TEST(LegacyCanvas, BadInputIsRefusedWithoutACrash) {
    tabtest::app();
    // An empty descriptor and no layer set.
    ShapeDrawDialog tab(DBIndexEntry(), nullptr, "", "", 1, nullptr);
    EXPECT_EQ(tab.viewState().layer, -1);
    EXPECT_FALSE(tab.sourceUnavailableMessage().isEmpty());
    tab.resize(200, 100);
    tab.show();
    QTest::mouseClick(&tab, Qt::LeftButton, {}, {50, 50});
    QTest::mouseClick(&tab, Qt::LeftButton, {}, {50, 50}, -1);
    EXPECT_TRUE(tab.viewState().selectedShapesSnapshot().empty());
    EXPECT_FALSE(tab.viewState().selectByDisplayIds({0}, false));
    EXPECT_FALSE(tab.viewState().selectByDisplayIds({std::numeric_limits<std::uint64_t>::max()}, true));
    tab.repaint();

    // A widget of size 0 changes nothing.
    tab.resize(0, 0);
    // Taken after the resize, so that only the pan and the wheel below could make a difference.
    const CanvasViewport before = tab.viewState().viewport;
    QTest::mousePress(&tab, Qt::RightButton, {}, {0, 0});
    // The position is set by hand so that the release sees a 40 px movement although no move event
    // was sent.
    tab.viewState().currentPos = {40, 40};
    QTest::mouseRelease(&tab, Qt::RightButton, {}, {40, 40});
    QWheelEvent up({0, 0}, {0, 0}, {}, {0, 120}, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&tab, &up);
    EXPECT_EQ(tab.viewState().viewport.originXPm, before.originXPm);
    EXPECT_EQ(tab.viewState().viewport.widthPm, before.widthPm);
}

}  // namespace
