// The EDB graphic panel on real EDB tabs (files written here, loaded by the
// viewer's loader, opened the way the database manager panel opens them): the
// selection list and its choice across selection changes, tabs and closed
// tabs; every graphic kind shown with its fields and coordinates; the
// coordinate tables' fitting, copying and exact sums.

#include <gtest/gtest.h>

#include <QAction>
#include <QClipboard>
#include <QComboBox>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QScrollBar>
#include <QTest>

#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "EdbPanelsTestSupport.h"
#include "TestSupport.h"
#include "exposure/EdbViewerDocument.h"
#include "panels/EdbGraphicPropertiesPanel.h"
#include "panels/EdbPanelBlocks.h"

namespace {

using edbpanelstest::app;
using edbpanelstest::EdbFileSpec;
using edbpanelstest::EdbGraphicRow;
using CoordinateTable = EdbGraphicPropertiesPanel::CoordinateTable;
using Kind = ExposurePrimitiveType;

// Writes small EDB files, opens them as tabs and compares what the graphic properties panel shows
// with the values written. A selection is made in the tab's view state and reaches the panel when
// setSelection is called, so the tests do both in that order; a choice in the panel's own list
// takes effect directly. The coordinate table tests need no tab: they fill a table from a
// hand-built primitive. Throughout, an absolute coordinate is the sub field's origin plus the
// local point, and that origin is the main field's start plus the sub field's column or row times
// the sub field size.
constexpr std::int64_t kSub = 1000000;
// Both starts differ from zero, from each other and in sign, so a missing origin or swapped axes
// would change the shown numbers. Sub field row 1, column 0 begins at X 7000000, Y -2000000.
constexpr std::int64_t kMainX = 7000000;
constexpr std::int64_t kMainY = -3000000;

// The map is taken by value because operator[] inserts missing keys: a value that the caller
// leaves out becomes 0, so a call lists just the fields its kind uses.
EdbGraphicRow row(std::int64_t subRow, std::int64_t subCol, Kind type, std::int64_t dose,
                  std::map<std::string, std::int64_t> values) {
    EdbGraphicRow g{subRow, subCol, type, dose};
    g.X = values["X"];
    g.Y = values["Y"];
    g.insideRadius = values["in"];
    g.outsideRadius = values["out"];
    g.X1 = values["X1"];
    g.Y1 = values["Y1"];
    g.X2 = values["X2"];
    g.Y2 = values["Y2"];
    g.lineWidth = values["w"];
    return g;
}

// Ids 1..9: rectangle, X trapezoid, X triangle, Y trapezoid, Y triangle,
// circle, ring, line, point; over four sub fields of a main field away from
// the origin.
EdbFileSpec everyKind() {
    EdbFileSpec spec;
    spec.mainStartX = kMainX;
    spec.mainStartY = kMainY;
    spec.subSize = kSub;
    // The order fixes the ids that the tests select by. The triangles are written with the
    // trapezoid types, with two values made equal: id 3 has Y and X2 both 500 where id 2 has 800
    // and 200, and id 5 has Y and Y2 both 300 where id 4 has 900 and 100. They are expected to
    // come back with three points instead of four.
    spec.graphics = {
        edbpanelstest::rectangle(0, 0, 100, 200, 300, 400, 11),
        row(0, 1, Kind::XTrapezoid, 12, {{"X1", 0}, {"Y1", 0}, {"X", 1000}, {"Y", 800}, {"X2", 200}, {"Y2", 500}}),
        row(0, 1, Kind::XTrapezoid, 13, {{"X1", 0}, {"Y1", 0}, {"X", 1000}, {"Y", 500}, {"X2", 500}, {"Y2", 700}}),
        row(1, 0, Kind::YTrapezoid, 14, {{"X1", 0}, {"Y1", 0}, {"X2", 600}, {"Y2", 100}, {"Y", 900}, {"X", 1000}}),
        row(1, 0, Kind::YTrapezoid, 15, {{"X1", 0}, {"Y1", 0}, {"X2", 600}, {"Y2", 300}, {"Y", 300}, {"X", 1000}}),
        row(1, 1, Kind::Circle, 16, {{"X", 500000}, {"Y", 500000}, {"out", 1000}}),
        row(1, 1, Kind::Ring, 17, {{"X", 300000}, {"Y", 300000}, {"in", 500}, {"out", 2000}}),
        row(0, 0, Kind::Line, 18, {{"X1", 10}, {"Y1", 20}, {"X2", 5000}, {"Y2", 20}, {"w", 100}}),
        row(0, 0, Kind::Point, 19, {{"X", 77}, {"Y", 88}}),
    };
    return spec;
}

// The application object before any widget member is built.
struct WithApp {
    WithApp() { app(); }
};

// A shown panel with pointers to the child widgets that the tests read. The children belong to the
// panel and are looked up once, so the pointers hold as long as the panel refills its widgets and
// does not replace them.
struct Panel : WithApp {
    EdbGraphicPropertiesPanel widget;
    QComboBox* combo = nullptr;
    QLabel* count = nullptr;
    QWidget* hint = nullptr;
    QWidget* content = nullptr;
    QLabel* title = nullptr;
    QLabel* idLine = nullptr;
    QLabel* dose = nullptr;
    CoordinateTable* absolute = nullptr;
    CoordinateTable* local = nullptr;

    Panel() {
        widget.resize(360, 900);
        widget.show();
        combo = widget.findChild<QComboBox*>("EdbSelectedGraphics");
        // Neither the content card nor the count label is looked up by name. The card is the
        // list's parent and the count is the first item of its layout; in the same way the hint is
        // the first item of the scrolled surface. Reordering those layouts breaks this lookup.
        content = combo->parentWidget();
        count = qobject_cast<QLabel*>(content->layout()->itemAt(0)->widget());
        QWidget* surface = widget.widget();
        hint = surface->layout()->itemAt(0)->widget();
        title = widget.findChild<QLabel*>("EdbPanelTitle");
        // The search is limited to the title's parent and takes the first muted label there.
        // value(0) gives null on an empty list where at(0) would assert.
        idLine = qobject_cast<QLabel*>(title->parentWidget()->findChildren<QLabel*>("EdbMutedText").value(0));
        dose = widget.findChild<QLabel*>("EdbDoseValue");
        // The cast is unchecked: it relies on the tables with these two names being
        // CoordinateTable objects.
        absolute = static_cast<CoordinateTable*>(widget.findChild<QTableWidget*>("EdbAbsoluteCoordinates"));
        local = static_cast<CoordinateTable*>(widget.findChild<QTableWidget*>("EdbLocalCoordinates"));
    }
    // The value label of a field row by its caption, and whether it shows.
    QLabel* field(const QString& caption) const {
        // Hidden labels are searched too, which lets the tests ask whether an optional row is
        // hidden. A caption that no label carries gives null.
        for (QLabel* label : widget.findChildren<QLabel*>()) {
            if (label->accessibleName() == caption) return label;
        }
        return nullptr;
    }
    std::vector<std::pair<QString, qint64>> items() const {
        std::vector<std::pair<QString, qint64>> out;
        for (int i = 0; i < combo->count(); ++i) {
            // toLongLong would quietly convert other number types, so the stored type is checked
            // by itself.
            EXPECT_EQ(combo->itemData(i).userType(), QMetaType::fromType<qint64>().id());
            out.emplace_back(combo->itemText(i), combo->itemData(i).toLongLong());
        }
        return out;
    }
    // An empty list has an invalid current value, which reads as 0; the ids used here start at 1.
    qint64 current() const { return combo->currentData().toLongLong(); }
};

// Gives each test its own file with the nine graphics and a tab opened on it. The checks in SetUp
// are fatal, so a file that fails to load ends the test before its body runs.
class EdbGraphicPanelTest : public testing::Test {
protected:
    void SetUp() override {
        app();
        path = dir / "exposure.edb";
        edbpanelstest::writeEdbFile(path, everyKind());
        QString error;
        tab = edbpanelstest::openEdbTab(path, &error);
        ASSERT_NE(tab, nullptr) << error.toStdString();
        ASSERT_NE(tab->edbViewerDocument(), nullptr);
        ASSERT_EQ(tab->edbViewerDocument()->primitives.size(), 9u);
    }
    // Replaces the tab's selection and does not tell the panel. A failed ASSERT in here returns
    // from this helper alone; the calling test is marked failed but continues.
    void select(ShapeDrawDialog& onTab, std::vector<std::uint64_t> ids) {
        ASSERT_TRUE(onTab.viewState().selectByDisplayIds(ids, false));
    }

    // Members are destroyed in reverse order, so the tab goes before the directory that holds its
    // file.
    tvtest::TempDir dir;
    std::filesystem::path path;
    std::unique_ptr<ShapeDrawDialog> tab;
};

using Items = std::vector<std::pair<QString, qint64>>;

TEST_F(EdbGraphicPanelTest, SelectionListFollowsTheTab) {
    Panel panel;
    EXPECT_EQ(panel.widget.objectName(), "EdbGraphicProperties");
    EXPECT_EQ(panel.combo->sizeAdjustPolicy(), QComboBox::AdjustToMinimumContentsLengthWithIcon);
    EXPECT_EQ(panel.combo->accessibleName(), "选择要查看的图形");
    // isHidden tells whether the widget itself was hidden, whatever the state of its parents. That
    // is what the switch between hint and content sets.
    EXPECT_TRUE(panel.content->isHidden());
    EXPECT_FALSE(panel.hint->isHidden());

    // None selected: the hint card alone.
    panel.widget.setSelection(tab.get());
    EXPECT_EQ(panel.combo->count(), 0);
    EXPECT_FALSE(panel.hint->isHidden());
    EXPECT_TRUE(panel.content->isHidden());

    // One: no count, no list.
    select(*tab, {4});
    panel.widget.setSelection(tab.get());
    EXPECT_EQ(panel.items(), (Items{{"ID 4 · Y 向梯形", 4}}));
    EXPECT_TRUE(panel.hint->isHidden());
    EXPECT_FALSE(panel.content->isHidden());
    EXPECT_TRUE(panel.count->isHidden());
    EXPECT_TRUE(panel.combo->isHidden());
    EXPECT_EQ(panel.title->text(), "Y 向梯形");

    // Three, in selection order.
    select(*tab, {9, 2, 6});
    // Passed as 9, 2, 6 but listed as 2, 6, 9: the list takes the order in which the tab keeps its
    // selection, not the order of the request.
    panel.widget.setSelection(tab.get());
    EXPECT_EQ(panel.items(), (Items{{"ID 2 · X 向梯形", 2}, {"ID 6 · 圆", 6}, {"ID 9 · 点", 9}}));
    EXPECT_FALSE(panel.count->isHidden());
    EXPECT_FALSE(panel.combo->isHidden());
    EXPECT_EQ(panel.count->text(), "已选 3 个图形");
    EXPECT_EQ(panel.current(), 2);

    // The user's choice shows at once and survives a selection that still holds it.
    panel.combo->setCurrentIndex(1);
    EXPECT_EQ(panel.title->text(), "圆");
    // The choice is remembered as an id of this tab. Id 6 is in the new selection and stays
    // chosen, although the ids around it have changed.
    select(*tab, {1, 6, 8});
    panel.widget.setSelection(tab.get());
    EXPECT_EQ(panel.current(), 6);
    EXPECT_EQ(panel.title->text(), "圆");
    // ... and falls back to the first when it does not.
    select(*tab, {1, 8});
    panel.widget.setSelection(tab.get());
    EXPECT_EQ(panel.current(), 1);
    EXPECT_EQ(panel.title->text(), "矩形");

    // Another tab on the same file does not inherit the choice.
    std::unique_ptr<ShapeDrawDialog> other = edbpanelstest::openEdbTab(path);
    ASSERT_NE(other, nullptr);
    select(*tab, {1, 6, 8});
    panel.widget.setSelection(tab.get());
    panel.combo->setCurrentIndex(2);
    select(*other, {1, 6, 8});
    panel.widget.setSelection(other.get());
    EXPECT_EQ(panel.current(), 1);

    // Null and a tab without an EDB document empty the panel.
    panel.widget.setSelection(nullptr);
    EXPECT_EQ(panel.combo->count(), 0);
    EXPECT_FALSE(panel.hint->isHidden());
    EXPECT_TRUE(panel.content->isHidden());
    DBIndexEntry plain;
    plain.sourceKind = "db";
    ShapeDrawDialog database(plain, nullptr, "chip", "chip_Layer_1", 1, nullptr);
    // Fills the list first, so that the zero count after the database tab shows that it was
    // cleared and not merely still empty.
    panel.widget.setSelection(other.get());
    EXPECT_EQ(panel.combo->count(), 3);
    panel.widget.setSelection(&database);
    EXPECT_EQ(panel.combo->count(), 0);
    EXPECT_FALSE(panel.hint->isHidden());

    // A closed tab stops updates until the next setSelection.
    panel.widget.setSelection(other.get());
    EXPECT_EQ(panel.title->text(), "矩形");
    // The panel still lists the closed tab's graphics. Choosing index 2, id 8, must not read the
    // destroyed tab, so the title stays at the rectangle and the three entries remain until the
    // next setSelection.
    other.reset();
    panel.combo->setCurrentIndex(2);
    EXPECT_EQ(panel.title->text(), "矩形");
    EXPECT_EQ(panel.combo->count(), 3);
    panel.widget.setSelection(nullptr);
    EXPECT_EQ(panel.combo->count(), 0);
}

TEST_F(EdbGraphicPanelTest, SelectedIdsMissingFromTheDocumentAreSkipped) {
    EdbViewerLoadResult loaded = openEdbViewerDocument(QString::fromStdString(path.string()), nullptr);
    ASSERT_NE(loaded.document, nullptr);
    // The loaded document is copied and primitive 6 is erased from the copy, which then takes its
    // place in the load result. The tab can still select shape 6, but the document has nothing to
    // show for it.
    auto trimmed = std::make_shared<EdbViewerDocument>(*loaded.document);
    trimmed->primitives.erase(6);
    loaded.document = trimmed;
    std::unique_ptr<ShapeDrawDialog> partial = edbpanelstest::openEdbTab(std::move(loaded));
    ASSERT_NE(partial, nullptr);
    select(*partial, {2, 6, 9});
    // Confirms the premise: the view state does hold three shapes, so the missing entry below is
    // the panel's doing.
    ASSERT_EQ(partial->viewState().selectedShapesSnapshot().size(), 3u);

    Panel panel;
    panel.widget.setSelection(partial.get());
    EXPECT_EQ(panel.items(), (Items{{"ID 2 · X 向梯形", 2}, {"ID 9 · 点", 9}}));
    // The count is of the graphics listed, not of the three selected.
    EXPECT_EQ(panel.count->text(), "已选 2 个图形");

    // Only the missing one: as if nothing were selected.
    select(*partial, {6});
    panel.widget.setSelection(partial.get());
    EXPECT_EQ(panel.combo->count(), 0);
    EXPECT_FALSE(panel.hint->isHidden());
    EXPECT_TRUE(panel.content->isHidden());
}

// What the panel should show for one graphic, compared as text. The last member is the number of
// points, which is also the row count expected of both coordinate tables.
struct KindCase {
    std::uint64_t id;
    const char* title;
    const char* idLine;
    const char* dose;
    const char* subfield;
    const char* lineWidth;    // null: row hidden
    const char* outerRadius;  // null: row hidden
    const char* innerRadius;  // null: row hidden
    std::size_t rows;
};

// Selects the nine graphics one after the other in the same panel, so a field or table row left
// over from the graphic before would fail the next case. The optional fields test this best: the
// ring shows two radii, and the line after it has to hide both and show its width.
TEST_F(EdbGraphicPanelTest, EveryKindShowsItsFieldsAndCoordinates) {
    const KindCase cases[] = {
        {1, "矩形", "ID 1 · 0xA014", "11", "行 0 · 列 0", nullptr, nullptr, nullptr, 4},
        {2, "X 向梯形", "ID 2 · 0xA015", "12", "行 0 · 列 1", nullptr, nullptr, nullptr, 4},
        {3, "X 向三角形", "ID 3 · 0xA015", "13", "行 0 · 列 1", nullptr, nullptr, nullptr, 3},
        {4, "Y 向梯形", "ID 4 · 0xA016", "14", "行 1 · 列 0", nullptr, nullptr, nullptr, 4},
        {5, "Y 向三角形", "ID 5 · 0xA016", "15", "行 1 · 列 0", nullptr, nullptr, nullptr, 3},
        {6, "圆", "ID 6 · 0xA012", "16", "行 1 · 列 1", nullptr, "1000 pm", nullptr, 1},
        {7, "圆环", "ID 7 · 0xA013", "17", "行 1 · 列 1", nullptr, "2000 pm", "500 pm", 1},
        {8, "直线", "ID 8 · 0xA011", "18", "行 0 · 列 0", "100 pm", nullptr, nullptr, 2},
        {9, "点", "ID 9 · 0xA018", "19", "行 0 · 列 0", nullptr, nullptr, nullptr, 1},
    };
    Panel panel;
    panel.widget.resize(360, 240);  // short enough to scroll
    const EdbViewerDocument& document = *tab->edbViewerDocument();
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.title);
        select(*tab, {c.id});
        QScrollBar* bar = panel.widget.verticalScrollBar();
        QCoreApplication::processEvents();  // lays out what the graphic before filled in
        // For the first graphic the panel still shows its hint alone, so there need not be
        // anything to scroll.
        if (c.id > 1) {
            EXPECT_GT(bar->maximum(), 0);  // the content of the graphic before overflows
        }
        // Scrolls to the bottom so that the zero checked after setSelection proves a jump back to
        // the top.
        bar->setValue(bar->maximum());
        panel.widget.setSelection(tab.get());
        EXPECT_EQ(bar->value(), 0);
        EXPECT_EQ(panel.title->text(), c.title);
        EXPECT_EQ(panel.idLine->text(), c.idLine);
        EXPECT_EQ(panel.dose->text(), c.dose);
        EXPECT_EQ(panel.field("图层")->text(), "5");
        EXPECT_EQ(panel.field("主场")->text(), "行 0 · 列 0");
        EXPECT_EQ(panel.field("子场")->text(), c.subfield);
        EXPECT_EQ(panel.field("子场")->objectName(), "EdbSubfieldValue");
        // A null text stands for a hidden row. An empty text would not do, since it would ask for
        // a row that is shown without a value.
        const std::pair<const char*, const char*> optional[] = {
            {"线宽", c.lineWidth}, {"外半径", c.outerRadius}, {"内半径", c.innerRadius}};
        for (const auto& [caption, text] : optional) {
            EXPECT_EQ(panel.field(caption)->isHidden(), text == nullptr) << caption;
            if (text != nullptr) {
                EXPECT_EQ(panel.field(caption)->text(), text) << caption;
            }
        }

        // The points the loader read, absolute and sub-field-local.
        const EdbPrimitive& graphic = document.primitives.at(static_cast<std::int64_t>(c.id));
        // The columns shift X and the rows shift Y. Id 2 in row 0, column 1 has its origin at
        // 8000000, -3000000; id 4 in row 1, column 0 has it at 7000000, -2000000.
        EXPECT_EQ(graphic.originX, kMainX + graphic.subCol * kSub);
        EXPECT_EQ(graphic.originY, kMainY + graphic.subRow * kSub);
        ASSERT_EQ(graphic.localPoints.size(), c.rows);
        for (CoordinateTable* table : {panel.absolute, panel.local}) {
            const bool absolute = table == panel.absolute;
            ASSERT_EQ(table->rowCount(), static_cast<int>(c.rows));
            for (int r = 0; r < table->rowCount(); ++r) {
                const ShapePoint& p = graphic.localPoints[static_cast<std::size_t>(r)];
                // Circle and ring are recognised by their outside radius and have one row labelled
                // as the centre. The other kinds number their points from 1.
                const QString label = graphic.outsideRadius != 0 ? QStringLiteral("圆心") : QString::number(r + 1);
                // The rectangle's first point is local 100, 200 in sub field 0, 0, so the absolute
                // table shows 7000100 and -2999800.
                const QString texts[3] = {label, QString::number(p.x + (absolute ? graphic.originX : 0)),
                                          QString::number(p.y + (absolute ? graphic.originY : 0))};
                for (int column = 0; column < 3; ++column) {
                    const QTableWidgetItem* item = table->item(r, column);
                    ASSERT_NE(item, nullptr);
                    EXPECT_EQ(item->text(), texts[column]) << r << "," << column;
                    EXPECT_EQ(item->toolTip(), texts[column]);
                    EXPECT_EQ(item->flags(), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
                    // The two value columns are right-aligned in the fixed font so that their
                    // digits line up; the label column is not held to this.
                    if (column > 0) {
                        EXPECT_EQ(item->textAlignment(), int(Qt::AlignRight | Qt::AlignVCenter));
                        EXPECT_EQ(item->font(), fixed);
                    }
                }
            }
        }
    }
    // The rectangle's local points as written.
    const std::vector<ShapePoint> expected = {{100, 200}, {400, 200}, {400, 600}, {100, 600}};
    // Written as start 100, 200 with size 300 by 400, so the far corner is 400, 600. This ties the
    // comparisons above to known numbers, as they take their points from the loaded document
    // itself.
    EXPECT_EQ(document.primitives.at(1).localPoints, expected);
}

TEST_F(EdbGraphicPanelTest, CoordinatesNearTheInt64LimitsThroughTheLoader) {
    EdbFileSpec spec;
    spec.rows = 1;
    spec.cols = 2;
    // Chosen so that the sums just reach the limits. Column 1 begins at the maximum minus 1000000,
    // and the rectangle's right edge is at local 999000 + 1000 = 1000000, so its absolute X is the
    // largest 64-bit value. In Y the field starts at the smallest value, and the rectangle's other
    // edge lies 1000 above it.
    spec.mainStartX = std::numeric_limits<std::int64_t>::max() - 2 * kSub;
    spec.mainStartY = std::numeric_limits<std::int64_t>::min();
    spec.graphics = {edbpanelstest::rectangle(0, 1, kSub - 1000, 0, 1000, 1000)};
    const std::filesystem::path far = dir / "far.edb";
    edbpanelstest::writeEdbFile(far, spec);
    QString error;
    std::unique_ptr<ShapeDrawDialog> farTab = edbpanelstest::openEdbTab(far, &error);
    ASSERT_NE(farTab, nullptr) << error.toStdString();
    select(*farTab, {1});
    Panel panel;
    panel.widget.setSelection(farTab.get());
    ASSERT_EQ(panel.absolute->rowCount(), 4);
    // Row 1 is the second point, on the right edge at the starting Y; row 2 is the third point,
    // 1000 further in Y.
    EXPECT_EQ(panel.absolute->item(1, 1)->text(), "9223372036854775807");
    EXPECT_EQ(panel.absolute->item(1, 2)->text(), "-9223372036854775808");
    EXPECT_EQ(panel.absolute->item(2, 2)->text(), "-9223372036854774808");
    EXPECT_EQ(panel.local->item(1, 1)->text(), "1000000");
}

// A table of its own, filled with absolute coordinates and shown.
struct LoneTable : WithApp {
    CoordinateTable table;
    // The table is shown because the tests check real sizes, focus and key input, which a widget
    // that was never shown would not give.
    explicit LoneTable(const EdbPrimitive& graphic) {
        fillCoordinateTable(table, graphic, true);
        table.show();
    }
};

// The absolute points are 1000010, -1999980 and 1123456, -1999993. The two values in a column
// differ in their digits, so a copied text shows which row it came from.
EdbPrimitive twoPoints() {
    EdbPrimitive graphic;
    graphic.type = static_cast<std::int32_t>(Kind::Line);
    graphic.originX = 1000000;
    graphic.originY = -2000000;
    graphic.localPoints = {{10, 20}, {123456, 7}};
    return graphic;
}

TEST(EdbCoordinateTable, SettingsAndFitAtThreeWidths) {
    LoneTable lone(twoPoints());
    CoordinateTable& t = lone.table;
    EXPECT_EQ(t.columnCount(), 3);
    EXPECT_EQ(t.horizontalHeaderItem(0)->text(), "点位");
    EXPECT_EQ(t.horizontalHeaderItem(1)->text(), "X");
    EXPECT_EQ(t.horizontalHeaderItem(2)->text(), "Y");
    EXPECT_TRUE(t.property("edbCoordinates").toBool());
    EXPECT_EQ(t.horizontalHeader()->sectionResizeMode(0), QHeaderView::Fixed);
    EXPECT_EQ(t.horizontalHeader()->minimumSectionSize(), 0);
    EXPECT_TRUE(t.verticalHeader()->isHidden());
    EXPECT_EQ(t.verticalHeader()->defaultSectionSize(), 27);
    EXPECT_EQ(t.rowHeight(0), 27);
    EXPECT_EQ(t.editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(t.selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_TRUE(t.alternatingRowColors());
    EXPECT_FALSE(t.showGrid());
    EXPECT_FALSE(t.wordWrap());
    EXPECT_EQ(t.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(t.horizontalScrollMode(), QAbstractItemView::ScrollPerPixel);
    EXPECT_EQ(t.contextMenuPolicy(), Qt::ActionsContextMenu);
    ASSERT_EQ(t.actions().size(), 1);
    EXPECT_EQ(t.actions()[0]->text(), "复制选中的坐标");
    EXPECT_EQ(t.actions()[0]->shortcut(), QKeySequence(QKeySequence::Copy));
    EXPECT_EQ(t.actions()[0]->shortcutContext(), Qt::WidgetWithChildrenShortcut);

    const QFontMetrics fixed(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // The minimum is measured over both value columns and both rows in the font the cells use. The
    // widest text plus 20 pixels then serves as the minimum for X and Y alike.
    const int widest = std::max({fixed.horizontalAdvance("1000010"), fixed.horizontalAdvance("-1999980"),
                                 fixed.horizontalAdvance("1123456"), fixed.horizontalAdvance("-1999993")});
    EXPECT_EQ(t.minimumValueWidth, widest + 20);
    const int label = t.fontMetrics().horizontalAdvance("点位") + 22;
    const int minimum = t.minimumValueWidth;
    // The first width has room for the label and one value column, so the second overflows. The
    // next fits both minimums with 40 pixels to spare, and the last leaves wide columns.
    for (const int width : {label + minimum, label + 2 * minimum + 40, 600}) {
        SCOPED_TRACE(width);
        // The frame is added on both sides so that the viewport, on which the column widths are
        // based, gets the intended width.
        t.resize(width + 2 * t.frameWidth(), t.height());
        QCoreApplication::processEvents();
        const int viewport = t.viewport()->width();
        const int rest = viewport - label;
        EXPECT_EQ(t.columnWidth(0), label);
        // X takes half of the rest, rounded down, and Y what remains, so no pixel is lost: a rest
        // of 301 gives 150 and 151. Neither column shrinks below the minimum.
        EXPECT_EQ(t.columnWidth(1), std::max(rest / 2, minimum));
        EXPECT_EQ(t.columnWidth(2), std::max(rest - rest / 2, minimum));
        const bool narrow = viewport < label + 2 * minimum;
        // Checks the test's own setup: the first width is the narrow one and the other two are
        // not.
        EXPECT_EQ(narrow, width == label + minimum);
        // The table is as tall as its contents: both frames, two rows of 27, the header and, when
        // the columns overflow, the horizontal scroll bar. Without that last part the bar would
        // cover a row, as vertical scrolling is switched off.
        const int height = 2 * t.frameWidth() + 27 * 2 + t.horizontalHeader()->sizeHint().height() +
                           (narrow ? t.horizontalScrollBar()->sizeHint().height() : 0);
        EXPECT_EQ(t.height(), height);
        EXPECT_EQ(t.maximumHeight(), height);
        EXPECT_FALSE(t.verticalScrollBar()->isVisible());
    }
}

TEST(EdbCoordinateTable, CopiesSelectedCellsByActionAndShortcut) {
    LoneTable lone(twoPoints());
    CoordinateTable& t = lone.table;
    t.resize(400, t.height());
    // The shortcut works while the table or a child of it has the focus, and the key event needs
    // an active window, so both are set up before the keys are sent.
    QApplication::setActiveWindow(&t);
    t.setFocus();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&t));
    QClipboard* clipboard = QGuiApplication::clipboard();
    const auto selectCells = [&](std::vector<std::pair<int, int>> cells) {
        t.clearSelection();
        for (const auto& [r, c] : cells) t.item(r, c)->setSelected(true);
    };
    // The action and the key sequence go through the same checks, which shows that the shortcut
    // leads to the same copy.
    const std::function<void()> copies[] = {[&] { t.actions()[0]->trigger(); },
                                            [&] { QTest::keySequence(&t, QKeySequence::Copy); }};
    for (const auto& copy : copies) {
        // A known text shows whether the clipboard was touched: copying with nothing selected must
        // leave it alone.
        clipboard->setText("before");
        t.clearSelection();
        copy();
        EXPECT_EQ(clipboard->text(), "before");

        // Selected last to first: the text still goes row by row.
        selectCells({{1, 2}, {1, 1}, {0, 2}, {0, 1}});
        copy();
        // Cells of a row are joined by tabs and rows by line breaks, with no break at the end.
        EXPECT_EQ(clipboard->text(), "1000010\t-1999980\n1123456\t-1999993");

        t.clearSelection();
        // A whole row includes the label column, so the point number comes first in the copied
        // text.
        t.selectRow(0);
        copy();
        EXPECT_EQ(clipboard->text(), "1\t1000010\t-1999980");

        selectCells({{1, 0}});
        copy();
        EXPECT_EQ(clipboard->text(), "2");
    }
}

TEST(EdbCoordinateTable, EmptyGraphicAndSumsBeyondInt64) {
    EdbPrimitive empty;
    empty.type = static_cast<std::int32_t>(Kind::Rectangle);
    LoneTable none(empty);
    EXPECT_EQ(none.table.rowCount(), 0);
    // With no values the widest text counts as 0 and the 20 pixels of padding remain. Two such
    // columns make the 40 used in the height check below.
    EXPECT_EQ(none.table.minimumValueWidth, 20);
    EXPECT_EQ(none.table.maximumHeight(),
              2 * none.table.frameWidth() + none.table.horizontalHeader()->sizeHint().height() +
                  (none.table.viewport()->width() < none.table.columnWidth(0) + 40
                       ? none.table.horizontalScrollBar()->sizeHint().height()
                       : 0));

    // Origin and local point of a file the loader never saw: shown as the exact sums.
    EdbPrimitive far;
    far.type = static_cast<std::int32_t>(Kind::Point);
    // X is the maximum minus 1, plus 10, which is 9 above the largest 64-bit value; Y is the
    // minimum plus 3, minus 10, which is 7 below the smallest. Adding them as 64-bit numbers would
    // overflow, so the sum has to be formed in a wider way before it becomes text.
    far.originX = std::numeric_limits<std::int64_t>::max() - 1;
    far.originY = std::numeric_limits<std::int64_t>::min() + 3;
    far.localPoints = {{10, -10}};
    LoneTable table(far);
    EXPECT_EQ(table.table.item(0, 1)->text(), "9223372036854775816");
    EXPECT_EQ(table.table.item(0, 2)->text(), "-9223372036854775815");
    // Fills the same table with local coordinates: the points appear as stored, without the
    // origin.
    fillCoordinateTable(table.table, far, false);
    EXPECT_EQ(table.table.item(0, 1)->text(), "10");
    EXPECT_EQ(table.table.item(0, 2)->text(), "-10");

    // Refilling starts over: fewer rows, a new minimum width.
    fillCoordinateTable(table.table, twoPoints(), true);
    EXPECT_EQ(table.table.rowCount(), 2);
    // Going from two rows to none also has to bring the minimum width back to 20, so it is
    // computed anew and does not keep the largest value seen.
    fillCoordinateTable(table.table, empty, true);
    EXPECT_EQ(table.table.rowCount(), 0);
    EXPECT_EQ(table.table.minimumValueWidth, 20);
}

}  // namespace
