/*
 * Drives the dialog that asks for the top cell to show, through its real widgets: the tests find
 * its table and buttons as child objects, click them with simulated mouse events and read back the
 * result code and the chosen name. A fixture builds and shows a new dialog for each use, so no
 * selection carries over. The checks cover the look, the width of the name column, the answers by
 * OK and Cancel, a modal run and an empty list.
 */
#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include "ImportTestApp.h"
#include "import/TopCellSelectionDialog.h"

namespace {

// The counts differ within each row, so swapped columns would be noticed. 1200 has to appear
// without a thousands separator, and a zero as 0, not as an empty cell.
const QList<TopCellSelectionRow> kRows = {{"A", 5, 2, 1}, {"B", 1200, 13, 0}, {"C", 0, 0, 7}};

// The base class is constructed before the dialog member, which matters because Qt needs its
// application object before the first widget. Table and buttons belong to the dialog, and the
// pointers hold as long as this object lives.
struct ShownDialog : WithImportTestApp {
    TopCellSelectionDialog dialog;
    QTableWidget* table = nullptr;
    QDialogButtonBox* buttons = nullptr;

    explicit ShownDialog(const QList<TopCellSelectionRow>& rows = kRows)
        : dialog("chip.gds", rows)
    {
        table = dialog.findChild<QTableWidget*>();
        buttons = dialog.findChild<QDialogButtonBox*>();
        dialog.show();
    }

    // The item's rectangle is in the coordinates of the viewport, and the viewport is also what
    // receives mouse events in a table, so the click goes there and not to the table itself.
    void clickRow(int row, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        const QRect rect = table->visualItemRect(table->item(row, 0));
        QTest::mouseClick(table->viewport(), Qt::LeftButton, modifiers, rect.center());
    }
    void click(QDialogButtonBox::StandardButton which)
    {
        QTest::mouseClick(buttons->button(which), Qt::LeftButton);
    }
};

}  // namespace

TEST(TopCellSelectionDialog, Look)
{
    ShownDialog d;
    ASSERT_NE(d.table, nullptr);
    ASSERT_NE(d.buttons, nullptr);
    EXPECT_EQ(d.dialog.windowTitle(), "选择要展示的顶级Cell");
    EXPECT_EQ(d.dialog.minimumSize(), QSize(520, 300));
    EXPECT_EQ(d.buttons->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);

    const QList<QLabel*> labels = d.dialog.findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), 2);
    // The order of the labels is not relied on: the one without a style sheet is the header, the
    // grey one the hint.
    const QLabel* header = labels[0]->styleSheet().isEmpty() ? labels[0] : labels[1];
    const QLabel* hint = header == labels[0] ? labels[1] : labels[0];
    EXPECT_EQ(header->text(), "此GDS包含 3 个顶级Cell，请选择要展示的Cell：\n所有Cell将在后台分别入库。");
    EXPECT_TRUE(header->wordWrap());
    EXPECT_EQ(hint->text(), "提示：可在Cell管理面板中切换显示其他顶级Cell");
    EXPECT_EQ(hint->styleSheet(), "color: gray;");

    ASSERT_EQ(d.table->columnCount(), 4);
    ASSERT_EQ(d.table->rowCount(), 3);
    const QString titles[] = {"Cell名", "图形数量", "层数量", "子Cell数量"};
    for (int column = 0; column < 4; ++column)
        EXPECT_EQ(d.table->horizontalHeaderItem(column)->text(), titles[column]) << column;
    for (int row = 0; row < 3; ++row) {
        const TopCellSelectionRow& source = kRows[row];
        EXPECT_EQ(d.table->item(row, 0)->text(), source.name) << row;
        // The name is stored a second time as user data, and the answer is taken from there, not
        // from the visible text.
        EXPECT_EQ(d.table->item(row, 0)->data(Qt::UserRole).toString(), source.name) << row;
        const int counts[] = {source.shapeCount, source.layerCount, source.childCellCount};
        for (int column = 1; column < 4; ++column) {
            const QTableWidgetItem* item = d.table->item(row, column);
            EXPECT_EQ(item->text(), QString::number(counts[column - 1])) << row << "," << column;
            EXPECT_EQ(item->textAlignment(), static_cast<int>(Qt::AlignCenter)) << row << "," << column;
        }
    }
    EXPECT_EQ(d.table->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(d.table->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(d.table->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_FALSE(d.table->verticalHeader()->isVisible());
    EXPECT_FALSE(d.table->showGrid());
    EXPECT_TRUE(d.table->alternatingRowColors());
    EXPECT_TRUE(d.table->horizontalHeader()->stretchLastSection());
    EXPECT_EQ(d.table->columnWidth(0), 180);  // short names are widened
    EXPECT_TRUE(d.table->selectionModel()->isRowSelected(0, {}));
    // One selected row counts as four items, one for each column.
    EXPECT_EQ(d.table->selectedItems().size(), 4);
}

TEST(TopCellSelectionDialog, LongNameColumnKeepsItsContentWidth)
{
    const QString longName(80, QChar('W'));
    ShownDialog d({{longName, 1, 1, 1}});
    EXPECT_GT(d.table->columnWidth(0), 180);
    EXPECT_GE(d.table->columnWidth(0), d.table->fontMetrics().horizontalAdvance(longName));
}

TEST(TopCellSelectionDialog, Answers)
{
    struct Case {
        const char* name;
        int clickRow;  // -1: keep the initial selection
        bool ctrlClick;
        QDialogButtonBox::StandardButton button;
        int result;
        QString selected;
    };
    // A click with Ctrl on row 0, which is selected from the start, clears the selection. OK then
    // still accepts, but with an empty name, so callers have to expect that. Cancel gives an empty
    // name even though row 1 was selected.
    const Case cases[] = {
        {"OK on the initial row", -1, false, QDialogButtonBox::Ok, QDialog::Accepted, "A"},
        {"OK on another row", 2, false, QDialogButtonBox::Ok, QDialog::Accepted, "C"},
        {"OK with the selection cleared", 0, true, QDialogButtonBox::Ok, QDialog::Accepted, ""},
        {"Cancel with a selection", 1, false, QDialogButtonBox::Cancel, QDialog::Rejected, ""},
    };
    for (const Case& c : cases) {
        ShownDialog d;
        if (c.clickRow >= 0)
            d.clickRow(c.clickRow, c.ctrlClick ? Qt::ControlModifier : Qt::NoModifier);
        if (c.ctrlClick) {
            EXPECT_TRUE(d.table->selectedItems().isEmpty()) << c.name;
        }
        d.click(c.button);
        EXPECT_FALSE(d.dialog.isVisible()) << c.name;
        EXPECT_EQ(d.dialog.result(), c.result) << c.name;
        EXPECT_EQ(d.dialog.selectedCellName(), c.selected) << c.name;
    }
}

TEST(TopCellSelectionDialog, NameComesFromUserDataInAModalRun)
{
    ShownDialog d;
    // The fixture has already shown the dialog; it is hidden so that exec can open it again as a
    // modal one.
    d.dialog.hide();
    // What is shown may differ from the cell's name; the answer is the name.
    d.table->item(1, 0)->setText("shown text");
    d.table->selectRow(1);
    // The click has to be scheduled beforehand, because exec does not return until the dialog
    // closes. The timer fires inside its event loop.
    QTimer::singleShot(0, &d.dialog, [&] { d.click(QDialogButtonBox::Ok); });
    EXPECT_EQ(d.dialog.exec(), QDialog::Accepted);
    EXPECT_EQ(d.dialog.selectedCellName(), "B");
}

TEST(TopCellSelectionDialog, NoRows)
{
    // The empty list is passed explicitly, since without an argument the fixture would use kRows.
    ShownDialog d(QList<TopCellSelectionRow>{});
    const QList<QLabel*> labels = d.dialog.findChildren<QLabel*>();
    EXPECT_TRUE(labels[0]->text().startsWith("此GDS包含 0 个顶级Cell") ||
                labels[1]->text().startsWith("此GDS包含 0 个顶级Cell"));
    EXPECT_EQ(d.table->rowCount(), 0);
    // OK works without any row, and the result is an accepted dialog with an empty name.
    d.click(QDialogButtonBox::Ok);
    EXPECT_EQ(d.dialog.result(), QDialog::Accepted);
    EXPECT_TRUE(d.dialog.selectedCellName().isEmpty());
}
