/*
 * Lists the top cells in a table and remembers the name of the one the user confirms. The
 * constructor fills the table, selects the first row and connects the buttons; OK runs
 * acceptSelection, which stores the name before it closes the dialog. Cancel goes straight to
 * reject, so the stored name stays empty.
 */
#include "import/TopCellSelectionDialog.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

constexpr int kMinimumNameColumnWidth = 180;

// The item has no owner until setItem hands it to the table.
QTableWidgetItem* countItem(std::int32_t count)
{
    auto* item = new QTableWidgetItem(QString::number(count));
    item->setTextAlignment(Qt::AlignCenter);
    return item;
}

}  // namespace

TopCellSelectionDialog::TopCellSelectionDialog(const QString& /*sourceFileName*/,
                                               const QList<TopCellSelectionRow>& rows, QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(tr("选择要展示的顶级Cell"));
    setMinimumSize(520, 300);

    auto* layout = new QVBoxLayout(this);

    auto* header = new QLabel(
        tr("此GDS包含 %1 个顶级Cell，请选择要展示的Cell：\n所有Cell将在后台分别入库。").arg(rows.size()), this);
    header->setWordWrap(true);
    layout->addWidget(header);

    table_ = new QTableWidget(static_cast<int>(rows.size()), 4, this);
    table_->setHorizontalHeaderLabels({tr("Cell名"), tr("图形数量"), tr("层数量"), tr("子Cell数量")});
    for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
        const TopCellSelectionRow& cell = rows[row];
        auto* nameItem = new QTableWidgetItem(cell.name);
        // acceptSelection reads the name from this role, not from the displayed text.
        nameItem->setData(Qt::UserRole, cell.name);
        table_->setItem(row, 0, nameItem);
        table_->setItem(row, 1, countItem(cell.shapeCount));
        table_->setItem(row, 2, countItem(cell.layerCount));
        table_->setItem(row, 3, countItem(cell.childCellCount));
    }
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->verticalHeader()->setVisible(false);
    table_->setShowGrid(false);
    table_->setAlternatingRowColors(true);
    table_->horizontalHeader()->setStretchLastSection(true);
    // The fit to the contents comes first, since it would undo the minimum: a name column fitted
    // to 90 pixels becomes 180, one of 240 stays.
    table_->resizeColumnsToContents();
    if (table_->columnWidth(0) < kMinimumNameColumnWidth)
        table_->setColumnWidth(0, kMinimumNameColumnWidth);
    if (!rows.isEmpty())
        table_->selectRow(0);
    layout->addWidget(table_);

    auto* hint = new QLabel(tr("提示：可在Cell管理面板中切换显示其他顶级Cell"), this);
    hint->setStyleSheet(QStringLiteral("color: gray;"));
    layout->addWidget(hint);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &TopCellSelectionDialog::acceptSelection);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

void TopCellSelectionDialog::acceptSelection()
{
    const QList<QTableWidgetItem*> selected = table_->selectedItems();
    if (!selected.isEmpty()) {
        // Whole rows are selected, so the first selected item may sit in any column; only its row
        // number is used to reach the name in column 0.
        const QTableWidgetItem* nameItem = table_->item(selected.first()->row(), 0);
        if (nameItem != nullptr)
            selectedCellName_ = nameItem->data(Qt::UserRole).toString();
    }
    accept();
}
