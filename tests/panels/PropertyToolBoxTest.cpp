// The property toolbox over real tabs in a registry: its form as the main
// window finds it, the pages with no tab, the view-settings copy and its way
// back to the tab, the Cell tree and its border per kind of tab, and the
// layer page (double-click, refused style and order, drag, menu).

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QComboBox>
#include <QVBoxLayout>
#include <QDir>
#include <QGridLayout>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableView>
#include <QTreeView>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "PanelsTestSupport.h"
#include "ShapeDrawDialogProbe.h"
#include "ToolBoxTestSupport.h"
#include "panels/BasePropertyModel.h"
#include "panels/ColorDelegate.h"
#include "panels/DisplayCellTreeModel.h"
#include "panels/LayerModel.h"
#include "tabs/CanvasViewState.h"
#include "workspace/DBIndexStore.h"

namespace {

using namespace toolboxtest;
using celltest::dump;
using celltest::findRow;

// Reads the dynamic property that carries the tab for visibility commands. value() yields a null
// QPointer when the property is absent or holds another type, so the caller can compare data()
// with nullptr for "no target".
QPointer<ShapeDrawDialog> targetOf(const DisplayCellTreeModel& model) {
    return model.property("p3CellVisibilityCommandTarget").value<QPointer<ShapeDrawDialog>>();
}

// Renders the tree off screen and samples the leftmost pixel halfway down. A 2px border covers x =
// 0 there, and the middle of the edge keeps clear of the corners and of the row texts.
QColor frameColour(QTreeView& tree, const std::string& artifact) {
    const QImage image = tree.grab().toImage();
#ifdef TV_PANELS_ARTIFACT_DIR
    // Saving the picture is a side product of builds that define the directory; the colour
    // returned does not depend on it.
    QDir().mkpath(QStringLiteral(TV_PANELS_ARTIFACT_DIR));
    image.save(QStringLiteral(TV_PANELS_ARTIFACT_DIR "/") + QString::fromStdString(artifact) + ".png");
#endif
    return image.pixelColor(0, image.height() / 2);
}

// Press, release, double-click, release, as the window system delivers them.
void doubleClick(QWidget* viewport, const QPoint& at) {
    // The position is in viewport coordinates, the same system visualRect() uses, so callers can
    // pass the centre of a row directly.
    const QPointF local(at);
    const QPointF global(viewport->mapToGlobal(at));
    // The leading press matters: QAbstractItemView remembers the pressed index and treats a
    // double-click on an index it has not seen pressed as a plain press, without emitting
    // doubleClicked.
    for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseButtonDblClick,
                                    QEvent::MouseButtonRelease}) {
        // Qt reports in buttons() what is still held after the event, so a release carries
        // NoButton there although button() remains the left one.
        const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, local, local, global, Qt::LeftButton, held, Qt::NoModifier);
        // sendEvent delivers synchronously, which is why the event can live on the stack. Work the
        // view's handlers queue still needs processEvents() in the caller.
        QApplication::sendEvent(viewport, &event);
    }
}

// Brings one page to the front and waits until the window is active. Mouse tests need the layout
// this gives, as visualRect() is meaningful once the view has its real size, and
// QApplication::focusWidget() needs an active window. Page 1 is the layer table and page 3 the
// Cell tree.
void showPage(PropertyToolBox& box, int page) {
    box.findChild<QTabWidget*>("tabWidget")->setCurrentIndex(page);
    box.show();
    box.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&box));
    QApplication::processEvents();
}

// Each test gets its own data root and registry. Tabs and toolboxes are locals of the tests, so
// they are destroyed before the registry and the root they refer to.
class ToolBox : public testing::Test {
protected:
    // Widgets need the application object. GoogleTest constructs the fixture's members before
    // SetUp runs, so a widget must not be made a by-value member here.
    void SetUp() override { paneltest::app(); }

    // Copies the database template into this test's data root and returns the path of the copy, so
    // what one test writes stays out of the others. Two databases in one test need different
    // names.
    std::filesystem::path database(const std::string& name) {
        return tvtest::copySpatialiteTemplate(root.path() / "db" / (name + ".db"));
    }

    // Declared before the registry and therefore destroyed after it.
    tvtest::DataRoot root;
    LayoutTabRegistry registry;
};

// Checks names, classes, layout positions and view settings of the form, then moves the pages into
// another widget as the main window does.
TEST_F(ToolBox, TheFormCarriesTheNamesTheMainWindowLooksFor) {
    PropertyToolBox box(&registry);
    EXPECT_EQ(box.objectName(), "PropertyToolBox");
    EXPECT_EQ(box.windowTitle(), "属性栏");
    EXPECT_EQ(box.size(), QSize(323, 656));

    struct Expect {
        const char* name;
        const char* className;
    };
    for (const Expect& e : std::vector<Expect>{{"gridLayout", "QGridLayout"},
                                               {"tabWidget", "QTabWidget"},
                                               {"shapeTab", "QWidget"},
                                               {"gridLayout_2", "QGridLayout"},
                                               {"label_base", "QLabel"},
                                               {"property", "QTableView"},
                                               {"tab_2", "QWidget"},
                                               {"gridLayout_3", "QGridLayout"},
                                               {"label", "QLabel"},
                                               {"layerProperty", "QTableView"},
                                               {"tab", "QWidget"},
                                               {"gridLayout_5", "QGridLayout"},
                                               {"SelectedLayout", "QGridLayout"}}) {
        // The lookup is by object name for a plain QObject, and the class is compared apart from
        // it through the meta object. className() names the exact class, so a subclass put in
        // place of, say, the QTabWidget would fail here although findChild<QTabWidget*> would
        // still find it.
        QObject* found = box.findChild<QObject*>(QString::fromLatin1(e.name));
        ASSERT_NE(found, nullptr) << e.name;
        EXPECT_STREQ(found->metaObject()->className(), e.className) << e.name;
    }
    auto* grid2 = box.findChild<QGridLayout*>("gridLayout_2");
    EXPECT_EQ(grid2->itemAtPosition(0, 0)->widget(), box.findChild<QLabel*>("label_base"));
    EXPECT_EQ(grid2->itemAtPosition(1, 0)->widget(), box.findChild<QTableView*>("property"));
    auto* grid3 = box.findChild<QGridLayout*>("gridLayout_3");
    EXPECT_EQ(grid3->itemAtPosition(0, 0)->widget(), box.findChild<QLabel*>("label"));
    EXPECT_EQ(grid3->itemAtPosition(1, 0)->widget(), box.findChild<QTableView*>("layerProperty"));
    // The selected-shape panel has to be the very object that selectedProperty() returns, hence
    // the comparison of addresses.
    EXPECT_EQ(box.findChild<QGridLayout*>("SelectedLayout")->itemAtPosition(0, 0)->widget(), &box.selectedProperty());
    EXPECT_EQ(box.findChild<QLabel*>("label")->alignment(), Qt::AlignCenter);
    EXPECT_EQ(box.findChild<QLabel*>("label_base")->text(), "当前无图形属性");
    EXPECT_EQ(box.findChild<QLabel*>("label")->text(), "当前无图层属性");

    auto* tabs = box.findChild<QTabWidget*>("tabWidget");
    // Stops the test here on a wrong count, as the lines below address pages by position.
    ASSERT_EQ(tabs->count(), 4);
    EXPECT_EQ(tabs->currentIndex(), 2);
    EXPECT_EQ(tabs->widget(3), box.cellTree());

    auto* propertyView = box.findChild<QTableView*>("property");
    EXPECT_EQ(propertyView->model(), box.basePropertyModel());
    // The toolbox is not shown at this point, so isVisible() would be false for every child.
    // isVisibleTo() asks whether the header would appear once the toolbox is shown.
    EXPECT_FALSE(propertyView->verticalHeader()->isVisibleTo(&box));
    EXPECT_EQ(propertyView->selectionMode(), QAbstractItemView::NoSelection);
    auto* layerView = box.findChild<QTableView*>("layerProperty");
    EXPECT_EQ(layerView->model(), box.layerModel());
    EXPECT_EQ(layerView->dragDropMode(), QAbstractItemView::InternalMove);
    EXPECT_EQ(layerView->defaultDropAction(), Qt::MoveAction);
    EXPECT_EQ(layerView->contextMenuPolicy(), Qt::CustomContextMenu);
    EXPECT_NE(qobject_cast<ColorDelegate*>(layerView->itemDelegateForColumn(3)), nullptr);
    QTreeView* tree = box.cellTree();
    EXPECT_EQ(tree->model(), box.cellModel());
    EXPECT_EQ(tree->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_FALSE(tree->expandsOnDoubleClick());
    EXPECT_EQ(tree->contextMenuPolicy(), Qt::CustomContextMenu);

    // The main window takes the pages out by their texts.
    QWidget dock;
    // The dock is declared after the toolbox and so is destroyed first, taking along the pages
    // that addWidget() has made its children.
    auto* dockLayout = new QVBoxLayout(&dock);
    // The pages are collected before one is moved, because each move shortens the tab widget and
    // shifts the indexes and texts the search relies on.
    std::vector<QWidget*> pages;
    for (const QString& text : {QStringLiteral("图形属性"), QStringLiteral("图层属性"), QStringLiteral("选中图形属性"),
                               QStringLiteral("Cell结构")}) {
        QWidget* page = nullptr;
        for (int i = 0; i < tabs->count(); ++i) {
            if (tabs->tabText(i) == text) page = tabs->widget(i);
        }
        ASSERT_NE(page, nullptr) << text.toStdString();
        pages.push_back(page);
    }
    // addWidget() reparents the page, and QTabWidget drops a page that leaves it. That is why the
    // count reaches 0 without a call to removeTab().
    for (QWidget* page : pages) dockLayout->addWidget(page);
    EXPECT_EQ(tabs->count(), 0);
    EXPECT_EQ(pages[3], box.cellTree());
    // The toolbox keeps working on the moved pages.
    box.refreshAll();
    // SelectedProperty is a member of the toolbox: give it back before the
    // page that holds it goes with the dock.
    box.selectedProperty().setParent(&box);
}

// Walks the toolbox through no tab, one tab and no tab again. The toolbox exists before the tab
// does, so each change is followed by an explicit refreshAll().
TEST_F(ToolBox, WithoutATabThePagesSayNothingIsThereAndNoMenuOpens) {
    PropertyToolBox box(&registry);
    // isHidden() gives the widget's own hidden state, so it tells the label from the table even
    // though the toolbox itself is not shown.
    EXPECT_TRUE(!box.findChild<QLabel*>("label_base")->isHidden());
    EXPECT_TRUE(!box.findChild<QLabel*>("label")->isHidden());
    EXPECT_FALSE(!box.findChild<QTableView*>("layerProperty")->isHidden());
    EXPECT_FALSE(box.cellTree()->isEnabled());
    EXPECT_EQ(box.cellModel()->document().cells().size(), 0u);
    EXPECT_EQ(box.cellTree()->styleSheet(), QString());

    // A script without steps: whatever menu or dialog opened would be listed in seen. The events
    // are processed before the check, so a menu opened from the event queue would be caught too.
    ModalScript script;
    box.showCellTreeMenu(QPoint(2, 2));
    QApplication::processEvents();
    EXPECT_TRUE(script.seen.empty());

    // A tab that closes takes the pages back to this state.
    auto tab = legacyTab("gone", cellDocument(true));
    registry.registerTab(tab.get());
    box.refreshAll();
    EXPECT_TRUE(box.cellTree()->isEnabled());
    EXPECT_FALSE(!box.findChild<QLabel*>("label_base")->isHidden());
    // The tab is destroyed without unregisterTab(), so the refresh that follows has to cope with a
    // registry whose tab has died.
    tab.reset();
    box.refreshAll();
    EXPECT_FALSE(box.cellTree()->isEnabled());
    EXPECT_TRUE(!box.findChild<QLabel*>("label")->isHidden());
}

// Fills the view state with telling values, lets the toolbox copy them into the table model, then
// sends one edit the other way.
TEST_F(ToolBox, ViewSettingsAreCopiedFromAndWrittenBackToTheTab) {
    struct Case {
        const char* name;
        bool workArea;
        std::int64_t base;  // distinct values per field
        bool flags;
    };
    // Every number is base plus its own offset, so two crossed fields show up: with base 1000 the
    // field height is 1001, its start X -1003 and the viewport width 1005. Neighbouring flags are
    // opposite, and the second case inverts them all, so a flag stuck at one value fails in one of
    // the two cases.
    for (const Case& c : {Case{"work area on", true, 1000, true}, Case{"work area off", false, 7000, false}}) {
        SCOPED_TRACE(c.name);
        auto tab = legacyTab(QString::fromLatin1(c.name), cellDocument(false));
        CanvasViewState& s = tab->viewState();
        s.useWorkArea = c.workArea;
        s.mainFieldHeight = c.base + 1;
        s.mainFieldWidth = c.base + 2;
        // Both X origins are negative, which shows that the sign survives the copy.
        s.mainFieldStartX = -(c.base + 3);
        s.mainFieldStartY = c.base + 4;
        // The view state holds the viewport size unsigned while the table's copy is compared with
        // signed values, hence the casts.
        s.viewport.widthPm = static_cast<std::uint64_t>(c.base + 5);
        s.viewport.heightPm = static_cast<std::uint64_t>(c.base + 6);
        s.viewport.originXPm = -(c.base + 7);
        s.viewport.originYPm = c.base + 8;
        s.selectOrMagnifier = !c.flags;
        s.showCoord = c.flags;
        s.showLegend = !c.flags;
        s.showGrid = c.flags;
        s.showMousePoint = !c.flags;
        s.showId = c.flags;
        s.showTime = !c.flags;
        registry.registerTab(tab.get());
        // Built after the tab is registered and without a refresh call, so this covers the copy
        // made while the toolbox is constructed.
        PropertyToolBox box(&registry);
        const BasePropertyData& d = box.basePropertyModel()->basePropertyData();
        EXPECT_TRUE(d.valid);
        EXPECT_EQ(d.useWorkArea, c.workArea);
        EXPECT_EQ(d.mainFieldHeight, c.base + 1);
        EXPECT_EQ(d.mainFieldWidth, c.base + 2);
        EXPECT_EQ(d.mainFieldX, -(c.base + 3));
        EXPECT_EQ(d.mainFieldY, c.base + 4);
        EXPECT_EQ(d.viewportWidth, c.base + 5);
        EXPECT_EQ(d.viewportHeight, c.base + 6);
        EXPECT_EQ(d.viewportX, -(c.base + 7));
        EXPECT_EQ(d.viewportY, c.base + 8);
        EXPECT_EQ(d.selectOrMagnifier, !c.flags);
        EXPECT_EQ(d.showCoord, c.flags);
        EXPECT_EQ(d.showLegend, !c.flags);
        EXPECT_EQ(d.showGrid, c.flags);
        EXPECT_EQ(d.showMousePoint, !c.flags);
        EXPECT_EQ(d.showId, c.flags);
        EXPECT_EQ(d.showTime, !c.flags);
        EXPECT_FALSE(!box.findChild<QLabel*>("label_base")->isHidden());
        // The four main-field rows exist only while the work area is on: 16 rows with it, 12
        // without.
        EXPECT_EQ(box.basePropertyModel()->rowCount(), c.workArea ? 16 : 12);

        // A click in the table reaches the tab: row 1 is the coordinates flag.
        BasePropertyModel* model = box.basePropertyModel();
        const QModelIndex coord = model->index(1, 1);
        // The value written is the opposite of the current one. In the first case showCoord is
        // true, so the row is unticked and the tab must then report false.
        ASSERT_TRUE(model->setData(coord, c.flags ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole));
        EXPECT_EQ(tab->viewState().showCoord, !c.flags);

        // The tab goes: the table keeps what it shows, the label returns.
        tab.reset();
        box.refreshBaseProperties();
        EXPECT_TRUE(!box.findChild<QLabel*>("label_base")->isHidden());
        EXPECT_EQ(box.basePropertyModel()->basePropertyData().showCoord, !c.flags);
    }
}

// The table offers only what the active tab's canvas keeps: the persistent
// canvas keeps the four display flags alone, so its other rows take no edit
// and say why; the legacy canvas takes every row but the viewport's and
// stores the work area in the index. Whatever the table took reads back after
// a switch to another tab and back, in the index as the list reads it, and
// (the work area) on a tab opened anew from that index.
TEST_F(ToolBox, TheViewSettingsTableOffersWhatTheCanvasKeepsAndKeepsWhatItTook) {
    const QString workAreaTip = QStringLiteral("当前画布不使用工作区域和主场设置；切割范围请在切割对话框中设置。");
    const QString otherTip = QStringLiteral("当前画布不使用此项设置。");
    struct Case {
        const char* name;
        bool persistent;
        std::vector<QString> rows;  // per row of column 1: c checkable, e editable, - neither; then the tooltip
    };
    // Positions follow the table: 0 to 6 are the display flags, 7 to 10 the viewport, 11 the
    // work-area switch and 12 to 15 the main-field numbers. The viewport rows are plain read-only
    // on both canvases and carry no tooltip; the other refused rows carry one that gives the
    // reason.
    const std::vector<QString> persistentRows = {
        "-" + otherTip, "c", "c", "c", "c", "-" + otherTip, "-" + otherTip, "-", "-", "-", "-",
        "-" + workAreaTip, "-" + workAreaTip, "-" + workAreaTip, "-" + workAreaTip, "-" + workAreaTip};
    const std::vector<QString> legacyRows = {"c", "c", "c", "c", "c", "c", "c", "-",
                                             "-", "-", "-", "c", "e", "e", "e", "e"};
    for (const Case& c : {Case{"persistent", true, persistentRows}, Case{"legacy", false, legacyRows}}) {
        SCOPED_TRACE(c.name);
        const QString name = QString::fromLatin1(c.name);
        const std::string utf8Name = name.toStdString();
        // The layer set as the index holds it, work area on.
        Multilayers layers;
        layers.desc.mType = 0;
        DBIndexEntry entry = dbEntry();
        entry.Name = utf8Name;
        entry.baseName = utf8Name;
        entry.desc = layers.desc;
        entry.useWorkArea = true;
        // Four different numbers, so a swapped pair would be noticed when they are read back.
        entry.MainFieldHeight = 11;
        entry.MainFieldWidth = 12;
        entry.MainFieldStartX = 13;
        entry.MainFieldStartY = 14;
        // The store is one instance for the whole process. An entry goes in between beginScan()
        // and finishScan(), and each case runs a scan of its own.
        DBIndexStore& store = DBIndexStore::instance();
        ASSERT_TRUE(store.beginScan());
        ASSERT_TRUE(store.insertEntry(entry));
        ASSERT_TRUE(store.finishScan());
        const std::filesystem::path file = c.persistent ? database(utf8Name) : std::filesystem::path();
        // Builds a tab of the case's kind from an index entry and copies the entry's work-area
        // fields into its view state. It is used for the first opening and for the reopening, so
        // the second tab shows exactly what the index has stored. The legacy dialog gets a pointer
        // to layers, which is declared earlier and so outlives the tab.
        const auto open = [&](const DBIndexEntry& from) {
            std::unique_ptr<ShapeDrawDialog> tab =
                c.persistent ? persistentTab(file, cellDocument(false), name)
                             : std::make_unique<ShapeDrawDialog>(from, &layers, name, name, 1, nullptr);
            CanvasViewState& s = tab->viewState();
            s.useWorkArea = from.useWorkArea;
            s.mainFieldHeight = from.MainFieldHeight;
            s.mainFieldWidth = from.MainFieldWidth;
            s.mainFieldStartX = from.MainFieldStartX;
            s.mainFieldStartY = from.MainFieldStartY;
            return tab;
        };
        std::unique_ptr<ShapeDrawDialog> tab = open(entry);
        // Makes sure the case really runs on the canvas it is named after: mode 0 is the
        // persistent one, 1 the legacy one.
        ASSERT_EQ(tab->canvasMode(), c.persistent ? 0 : 1);
        std::unique_ptr<ShapeDrawDialog> other = legacyTab("other", cellDocument(false));
        registry.registerTab(other.get());
        registry.registerTab(tab.get());
        // Two tabs are registered, so the one under test is made active explicitly and that is
        // checked before the toolbox is built over it.
        registry.activateTab(tab.get());
        ASSERT_EQ(registry.activeDialog().data(), tab.get());
        PropertyToolBox box(&registry);
        BasePropertyModel* model = box.basePropertyModel();
        auto tester = paneltest::fatalTester(model);
        // The entry has the work area on, so all 16 rows are there. The loops below index rows up
        // to 15 and depend on it.
        ASSERT_EQ(model->rowCount(), 16);

        std::vector<std::string> offered;
        std::vector<std::string> expected;
        // Turns each row into one string of its kind and tooltip, so a mismatch prints the whole
        // table at once. Legacy row 12, for example, becomes "e", and persistent row 11 is "-"
        // followed by the work-area text. Column 0 must give the same tooltip as the value column.
        for (int row = 0; row < 16; ++row) {
            const Qt::ItemFlags flags = model->flags(model->index(row, 1));
            const QString kind = flags.testFlag(Qt::ItemIsUserCheckable) ? "c"
                                 : flags.testFlag(Qt::ItemIsEditable)    ? "e"
                                                                         : "-";
            const QString tip = model->index(row, 1).data(Qt::ToolTipRole).toString();
            EXPECT_EQ(model->index(row, 0).data(Qt::ToolTipRole).toString(), tip) << row;
            offered.push_back((kind + tip).toStdString());
            expected.push_back(c.rows[static_cast<std::size_t>(row)].toStdString());
        }
        EXPECT_EQ(offered, expected);

        // Every edit the table offers, numbers first (unticking the work area
        // would hide their rows); the rows it does not offer refuse theirs.
        QSignalSpy forwarded(model, &BasePropertyModel::BasePropertyDataChanged);
        int taken = 0;
        for (int row = 12; row < 16; ++row) {
            const bool offers = c.rows[static_cast<std::size_t>(row)] == "e";
            // Gives 50000012 to 50000015, distinct from each other and from the 11 to 14 stored at
            // the start, so an edit that was lost or landed in the wrong field is visible.
            const QString number = QString::number(50000000 + row);
            EXPECT_EQ(model->setData(model->index(row, 1), number, Qt::EditRole), offers) << row;
            taken += offers ? 1 : 0;
        }
        // Rows 7 to 10 are left out because they are offered on neither canvas. Row 11 comes last,
        // since unticking it removes the rows after it.
        for (int row : {0, 1, 2, 3, 4, 5, 6, 11}) {
            const bool offers = c.rows[static_cast<std::size_t>(row)] == "c";
            // Each tick is inverted from its present state, so an accepted edit is a real change
            // whatever the tab started with.
            const bool ticked = model->index(row, 1).data(Qt::CheckStateRole).toInt() == Qt::Checked;
            EXPECT_EQ(model->setData(model->index(row, 1), ticked ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole),
                      offers)
                << row;
            taken += offers ? 1 : 0;
        }
        EXPECT_EQ(forwarded.size(), taken);
        // What the table shows now: every row it has, by its value.
        const auto shown = [&] {
            std::vector<std::string> values;
            const BasePropertyData& d = model->basePropertyData();
            for (const std::int64_t v :
                 {std::int64_t(d.selectOrMagnifier), std::int64_t(d.showCoord), std::int64_t(d.showLegend),
                  std::int64_t(d.showGrid), std::int64_t(d.showMousePoint), std::int64_t(d.showId),
                  std::int64_t(d.showTime), std::int64_t(d.useWorkArea), d.mainFieldHeight, d.mainFieldWidth,
                  d.mainFieldX, d.mainFieldY}) {
                values.push_back(std::to_string(v));
            }
            return values;
        };
        const std::vector<std::string> afterEdits = shown();
        // The four display flags reach the tab on either canvas.
        EXPECT_EQ(tab->viewState().showCoord, afterEdits[1] == "1");
        EXPECT_EQ(tab->viewState().showMousePoint, afterEdits[4] == "1");

        // The other tab has its own view state, so the refresh in between replaces what the table
        // holds. Equal values afterwards must have come back from the tab.
        registry.activateTab(other.get());
        box.refreshAll();
        registry.activateTab(tab.get());
        box.refreshAll();
        EXPECT_EQ(shown(), afterEdits) << "after a switch to another tab and back";

        std::vector<DBIndexEntry> entries;
        ASSERT_TRUE(store.loadEntries(entries));
        const auto indexed = std::find_if(entries.begin(), entries.end(),
                                          [&](const DBIndexEntry& e) { return e.Name == utf8Name; });
        ASSERT_NE(indexed, entries.end());
        // On the persistent canvas these rows refused their edits, so this is still on, 11, 12, 13
        // and 14. On the legacy canvas it is off with the four new numbers.
        const std::vector<std::string> workArea(afterEdits.begin() + 7, afterEdits.end());
        EXPECT_EQ((std::vector<std::string>{std::to_string(int(indexed->useWorkArea)),
                                            std::to_string(indexed->MainFieldHeight),
                                            std::to_string(indexed->MainFieldWidth),
                                            std::to_string(indexed->MainFieldStartX),
                                            std::to_string(indexed->MainFieldStartY)}),
                  workArea)
            << "the index as the list reads it";

        // Opened anew from the index, as after a restart.
        registry.unregisterTab(tab.get());
        tab.reset();
        // The first tab is already destroyed, so nothing but the stored entry can supply the
        // values. The iterator stays good because entries is not changed after the search.
        tab = open(*indexed);
        registry.registerTab(tab.get());
        registry.activateTab(tab.get());
        ASSERT_EQ(registry.activeDialog().data(), tab.get());
        box.refreshAll();
        const std::vector<std::string> reopened = shown();
        EXPECT_EQ(std::vector<std::string>(reopened.begin() + 7, reopened.end()), workArea) << "after a restart";
        // The registry outlives this round, so both tabs are taken out and the next case starts
        // with an empty one.
        registry.unregisterTab(tab.get());
        registry.unregisterTab(other.get());
    }
}

// What the Cell tree shows per kind of tab, and the border it draws.
TEST_F(ToolBox, TheCellTreeFollowsTheKindOfTab) {
    // The same red as the QColor(0xFF, 0x3B, 0x30) expected in the rendered frame: the style sheet
    // is checked as text and again as a pixel.
    const QString red = QStringLiteral("QTreeView { border: 2px solid #FF3B30; }");
    // make is a factory rather than a finished tab, so each tab is built in its own round and no
    // two of them are registered at the same time.
    struct Case {
        std::string name;
        std::function<std::unique_ptr<ShapeDrawDialog>()> make;
        bool projection;
        bool readOnly;
        bool target;  // the command target is the tab
        std::vector<std::string> rows;
        QString border;
        QColor frame;  // invalid: no border colour expected
    };
    // Shared by both persistent cases, which differ in the document they are given.
    const std::filesystem::path db = database("chip");
    NativeLayoutSummary projection =
        celltest::makeProjection("TOP", {{1, "TOP", true, true}, {2, "A", false, true}}, {{1, 2, 0}});
    std::vector<Case> cases = {
        {"native preview",
         [&] {
             // The preview tab has no database behind it, hence the empty path; its tree rows come
             // from the projection set below.
             auto tab = persistentTab({}, cellDocument(true), "preview");
             tab->setNativePreview(true, projection);
             tab->setCellProjection(projection);
             return tab;
         },
         true, true, false, {"cell TOP VL", "  cell A VL"}, QString(), QColor()},
        {"persistent db, one Cell", [&] { return persistentTab(db, cellDocument(false, false), "single"); }, false,
         true, false, {"cell TOP V-"}, QString(), QColor()},
        {"persistent db, two Cells", [&] { return persistentTab(db, cellDocument(true), "two"); }, false, true, true,
         {"cell TOP V-", "  instance A TOP/7:A V-"}, QString(), QColor()},
        {"legacy, document modified",
         [&] {
             // The modified edit state is what calls for the red border; the cases that leave the
             // state alone expect an empty style sheet.
             DisplayDocument document = cellDocument(true);
             document.setEditState(DocumentEditState::Modified);
             return legacyTab("modified", document);
         },
         false, false, false, {"cell TOP V-", "  instance A TOP/7:A V-"}, red, QColor(0xFF, 0x3B, 0x30)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ShapeDrawDialog> tab = c.make();
        registry.registerTab(tab.get());
        PropertyToolBox box(&registry);
        auto tester = paneltest::fatalTester(box.cellModel());
        DisplayCellTreeModel& model = *box.cellModel();
        EXPECT_TRUE(box.cellTree()->isEnabled());
        EXPECT_EQ(model.property("p2PersistentReadonly").toBool(), c.readOnly);
        // The tab is the command target in one case alone, the persistent database with two Cells.
        // With a single Cell, in a preview and on a legacy tab the property must give null.
        EXPECT_EQ(targetOf(model).data(), c.target ? tab.get() : nullptr);
        EXPECT_EQ(dump(model), c.rows);
        EXPECT_EQ(box.cellTree()->styleSheet(), c.border);
        // Compares the tree's document with the tab's own. A preview is left out because its tree
        // shows the projection, and so is the case with a single row.
        if (!c.projection && c.rows.size() > 1) {
            EXPECT_EQ(model.document().cells().size(), tab->displayDocument().cells().size());
        }
        auto* tabs = box.findChild<QTabWidget*>("tabWidget");
        // The tree is made the current page and shown before the grab, so that it is drawn at its
        // laid-out size with its style applied.
        tabs->setCurrentWidget(box.cellTree());
        box.show();
        // The element's address minus the start of the vector is its index, which gives each saved
        // picture its own name. This needs c to be a reference into cases, not a copy.
        const QColor frame = frameColour(*box.cellTree(), "cell-tree-" + std::to_string(&c - cases.data()));
        if (c.frame.isValid()) {
            EXPECT_EQ(frame, c.frame);
        } else {
            // Without an expected border the exact colour depends on the platform style, so the
            // test merely rules out the red and an orange.
            EXPECT_NE(frame, QColor(0xFF, 0x3B, 0x30));
            EXPECT_NE(frame, QColor(0xFF, 0x95, 0x00));
        }
        box.hide();
    }
}

// Follows a tick from the tree model into the projection held by the tab, first through setData()
// and then through a double-click on the row.
TEST_F(ToolBox, AVisibilityTickInAPreviewReachesTheTabThroughTheCallback) {
    NativeLayoutSummary projection =
        celltest::makeProjection("TOP", {{1, "TOP", true, true}, {2, "A", false, true}}, {{1, 2, 0}});
    auto tab = persistentTab({}, cellDocument(true), "preview");
    tab->setNativePreview(true, projection);
    tab->setCellProjection(projection);
    registry.registerTab(tab.get());
    PropertyToolBox box(&registry);
    auto tester = paneltest::fatalTester(box.cellModel());
    const QModelIndex a = findRow(*box.cellModel(), "A");
    ASSERT_TRUE(a.isValid());
    // The tick box sits in column 1, while findRow() gives the index of the name. The second
    // projection cell, A, must change and the first, TOP, stay present.
    ASSERT_TRUE(box.cellModel()->setData(a.siblingAtColumn(1), int(Qt::Unchecked), Qt::CheckStateRole));
    // cellProjection() is an optional, so its presence is asserted before the lines below
    // dereference it.
    ASSERT_TRUE(tab->cellProjection().has_value());
    EXPECT_FALSE(tab->cellProjection()->cells[1].present);
    EXPECT_TRUE(tab->cellProjection()->cells[0].present);
    EXPECT_FALSE(a.data(DisplayCellTreeModel::VisibleRole).toBool());

    // Double-click on the row ticks it again.
    showPage(box, 3);
    QTreeView* tree = box.cellTree();
    // The row is looked up again because a QModelIndex is not meant to be kept across changes to
    // the model.
    const QModelIndex again = findRow(*box.cellModel(), "A");
    // The tree does not expand on double-click, so the gesture is free to toggle the tick.
    doubleClick(tree->viewport(), tree->visualRect(again).center());
    EXPECT_TRUE(tab->cellProjection()->cells[1].present);

    // Once the tab is gone the callback answers false and changes nothing.
    tab.reset();
    const QModelIndex stale = findRow(*box.cellModel(), "A");
    // The toolbox has not been refreshed, so row A is still listed and can be clicked although its
    // tab no longer exists.
    EXPECT_FALSE(box.cellModel()->setData(stale.siblingAtColumn(1), int(Qt::Unchecked), Qt::CheckStateRole));
}

// A legacy tab with layers 1 and 2 over database "chip", layer set "set";
// `indexed` puts the layer set into the workspace index, without which the
// tab refuses styles and orders.
class ToolBoxLayers : public ToolBox {
protected:
    // Replaces the layers member, and the tab returned holds a raw pointer to it. A tab from an
    // earlier call must therefore be gone before this is called again.
    std::unique_ptr<ShapeDrawDialog> tabWithLayers(bool indexed) {
        layers = std::make_unique<Multilayers>();
        layers->desc.mType = 0;
        for (std::int8_t l : {std::int8_t(1), std::int8_t(2)}) {
            // to_string() promotes the int8_t to int, so the names come out as "L1" and "L2" and
            // not as control characters.
            layers->desc.addLayer(l, "L" + std::to_string(l), "t" + std::to_string(l));
            layers->desc.setLayerColor(l, {1.0, 0.0, 0.0});
            // State 0 shows as a ticked, visible layer, which is where the tests below start from.
            layers->desc.setLayerState(l, 0);
        }
        DBIndexEntry entry = dbEntry();
        entry.Name = "chip";
        entry.baseName = "set";
        entry.desc = layers->desc;
        if (indexed) {
            // Name and baseName repeat those of the entry the tab is opened with, so that the row
            // in the index belongs to this tab's layer set.
            DBIndexEntry row;
            row.Name = "chip";
            row.baseName = "set";
            row.desc = layers->desc;
            DBIndexStore& store = DBIndexStore::instance();
            // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and
            // do not compile in a function that returns one.
            EXPECT_TRUE(store.beginScan());
            EXPECT_TRUE(store.insertEntry(row));
            EXPECT_TRUE(store.finishScan());
        }
        return std::make_unique<ShapeDrawDialog>(entry, layers.get(), "chip", "set", 1, nullptr);
    }

    // Asks the registry and not the table model, so the tests see what the active tab holds and
    // can compare it with what the table shows.
    static QList<Layer> tabLayers(LayoutTabRegistry& registry) {
        QList<Layer> out;
        registry.activeLayers(out);
        return out;
    }

    // Owned by the fixture so that it outlives the tabs, which are locals of the tests.
    std::unique_ptr<Multilayers> layers;
};

// The layer set is in the index here, so the tab accepts the change and both the tab and the tick
// box have to follow.
TEST_F(ToolBoxLayers, DoubleClickOnANameHidesTheLayerLikeUnticking) {
    auto tab = tabWithLayers(true);
    registry.registerTab(tab.get());
    PropertyToolBox box(&registry);
    auto tester = paneltest::fatalTester(box.layerModel());
    auto* view = box.findChild<QTableView*>("layerProperty");
    EXPECT_FALSE(view->isHidden());
    EXPECT_TRUE(box.findChild<QLabel*>("label")->isHidden());
    ASSERT_EQ(box.layerModel()->rowCount(), 2);
    showPage(box, 1);
    // Column 0 is the name, away from the tick box in column 1, so the change comes from the
    // double-click and not from a hit on the box.
    doubleClick(view->viewport(), view->visualRect(box.layerModel()->index(0, 0)).center());
    // Lets work queued by the click finish before the tab and the table are compared.
    QApplication::processEvents();
    EXPECT_FALSE(tabLayers(registry).at(0).visible);
    EXPECT_EQ(box.layerModel()->index(0, 1).data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
    // And back.
    doubleClick(view->viewport(), view->visualRect(box.layerModel()->index(0, 0)).center());
    QApplication::processEvents();
    EXPECT_TRUE(tabLayers(registry).at(0).visible);
}

// The layer set is missing from the index, so the tab refuses the style. The model accepts the
// tick first and is put back later from the event loop.
TEST_F(ToolBoxLayers, ARefusedStyleRestoresTheRowAndSaysWhy) {
    auto tab = tabWithLayers(false);
    registry.registerTab(tab.get());
    PropertyToolBox box(&registry);
    auto tester = paneltest::fatalTester(box.layerModel());
    // setData() returns true even though the tab refuses: the refusal is handled after the call
    // has returned, so the restored tick can be seen only once events have been processed.
    ASSERT_TRUE(box.layerModel()->setData(box.layerModel()->index(0, 1), int(Qt::Unchecked), Qt::CheckStateRole));
    QApplication::processEvents();
    EXPECT_EQ(box.layerModel()->index(0, 1).data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
    EXPECT_TRUE(tabLayers(registry).at(0).visible);
    // The message is found as a child of the toolbox. Since it is not modal, the call does not
    // block and no ModalScript is needed.
    const QList<QMessageBox*> boxes = box.findChildren<QMessageBox*>();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0]->windowTitle(), "图层设置失败");
    EXPECT_TRUE(boxes[0]->text().startsWith("Layer style persistence was rejected")) << boxes[0]->text().toStdString();
    EXPECT_FALSE(boxes[0]->isModal());
    EXPECT_TRUE(boxes[0]->isVisible());
    EXPECT_TRUE(boxes[0]->testAttribute(Qt::WA_DeleteOnClose));
    // Closed so that this message is out of the way before the second edit.
    boxes[0]->close();
    QApplication::processEvents();

    // The tab goes before the restore runs: the table empties, and the
    // tester sees a clean reset after setData returned.
    ASSERT_TRUE(box.layerModel()->setData(box.layerModel()->index(1, 1), int(Qt::Unchecked), Qt::CheckStateRole));
    tab.reset();
    QApplication::processEvents();
    EXPECT_EQ(box.layerModel()->rowCount(), 0);
    EXPECT_TRUE(!box.findChild<QLabel*>("label")->isHidden());
}

// Drags the first row below the last, once with a tab that takes the new order and once with one
// that refuses it.
TEST_F(ToolBoxLayers, DroppedRowsReachTheTabOrAreSilentlyPutBack) {
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "accepted");
        auto tab = tabWithLayers(true);
        registry.registerTab(tab.get());
        PropertyToolBox box(&registry);
        auto tester = paneltest::fatalTester(box.layerModel());
        // A layer the table does not show yet: the tab refuses an order
        // without it.
        if (refused) tab->viewState().layerDesc->addLayer(3, "L3", "t3");
        LayerModel* model = box.layerModel();
        // mimeData() hands over a new object that the caller must delete, hence the unique_ptr.
        std::unique_ptr<QMimeData> data(model->mimeData({model->index(0, 0)}));
        // Row 2 is the position after the last of two rows, so moving row 0 there turns 1, 2 into
        // 2, 1.
        ASSERT_TRUE(model->dropMimeData(data.get(), Qt::MoveAction, 2, 0, {}));
        QApplication::processEvents();
        std::vector<int> tabOrder;
        for (const Layer& layer : tabLayers(registry)) tabOrder.push_back(layer.number);
        std::vector<int> shown;
        for (const Layer& layer : model->layers()) shown.push_back(layer.number);
        // After a refusal the tab keeps 1, 2, 3 and the table must show the same. Layer 3 appears
        // in it, so the table is read anew from the tab and not merely set back to its old rows.
        EXPECT_EQ(tabOrder, refused ? (std::vector<int>{1, 2, 3}) : (std::vector<int>{2, 1}));
        EXPECT_EQ(shown, tabOrder);
        EXPECT_TRUE(box.findChildren<QMessageBox*>().isEmpty());
        // The tab dies at the end of this round while the registry lives on, so it is taken out
        // before the next one is registered.
        registry.unregisterTab(tab.get());
    }
}

// Opens the menu at a given point, first over empty space and then over the row of layer 2, and
// follows the chosen entry into the selected-shape panel.
TEST_F(ToolBoxLayers, TheLayerMenuPresetsTheBatchDoseOfItsRow) {
    auto tab = tabWithLayers(true);
    tab->viewState().sourceCellName = "TOP";
    registry.registerTab(tab.get());
    PropertyToolBox box(&registry);
    QSignalSpy requested(&box, &PropertyToolBox::shapePropertiesRequested);
    auto* view = box.findChild<QTableView*>("layerProperty");
    // The page has to be laid out for the row positions and the window active for the focus check
    // at the end.
    showPage(box, 1);

    {  // Below the last row: nothing.
        ModalScript script;
        // Two pixels above the bottom edge of the viewport, well below the two rows, so the
        // position maps to no layer.
        box.showLayerMenu(QPoint(5, view->viewport()->height() - 2));
        QApplication::processEvents();
        EXPECT_TRUE(script.seen.empty());
    }
    std::vector<MenuEntry> entries;
    // Set up before the menu opens, because an open menu holds the call until the script has
    // recorded its entries and picked the one named here.
    ModalScript script({menu(&entries, QStringLiteral("批量修改本层剂量…"))});
    // Row 1 is layer number 2, the number looked for in the scope box below.
    box.showLayerMenu(view->visualRect(box.layerModel()->index(1, 0)).center());
    EXPECT_EQ(entries, (std::vector<MenuEntry>{{QStringLiteral("批量修改本层剂量…"), true, {}}}));
    EXPECT_EQ(requested.count(), 1);
    auto* dose = box.selectedProperty().findChild<QLineEdit*>("propertyBatchDose");
    ASSERT_NE(dose, nullptr);
    // The dose field must be ready for typing straight after the menu choice. focusWidget() is
    // null unless a window of the application is active, which showPage() has seen to.
    EXPECT_EQ(QApplication::focusWidget(), dose);
    auto* layerScope = box.selectedProperty().findChild<QComboBox*>("propertyLayerScope");
    // findData() returns -1 when the box has no item for layer 2. The selection is compared where
    // the layer is listed after the first item.
    if (layerScope->findData(2) >= 1) {
        EXPECT_EQ(layerScope->currentData().toInt(), 2);
    }
}

}  // namespace
