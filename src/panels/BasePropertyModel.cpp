/*
 * Shows one settings record as rows of check boxes and numbers, and writes accepted edits into the
 * model's own copy before announcing them by signal. The row number ties everything together:
 * kRows gives its label and kind, checkField() and numberField() give the member behind it, and
 * flags() and setData() decide whether it takes an edit. A row that is added or moved therefore
 * has to change in all of these places. Two fields of the record steer the table itself:
 * useWorkArea sets how many rows there are, persistentCanvas which of them can be edited.
 */
#include "panels/BasePropertyModel.h"

#include <array>

namespace {

constexpr int kRowCount = 16;
// Rows 0 to 11 stay when the work area is off, so the switch in row 11 can still be reached; just
// the main field rows 12 to 15 disappear.
constexpr int kRowsWithoutWorkArea = 12;
constexpr int kUseWorkAreaRow = 11;

enum class RowKind { Check, ReadOnlyNumber, Number };

struct RowSpec {
    const char* label;
    RowKind kind;
};

// Row order of the table; the record keeps the main field as height before
// width and the viewport as width before height, the table shows both as
// height before width.
constexpr std::array<RowSpec, kRowCount> kRows = {{
    {"默认为套选（否为放大）", RowKind::Check},
    {"是否显示坐标系", RowKind::Check},
    {"是否显示图例", RowKind::Check},
    {"是否显示网格", RowKind::Check},
    {"是否显示鼠标所在坐标", RowKind::Check},
    {"是否显示图形ID", RowKind::Check},
    {"是否显示渲染时间", RowKind::Check},
    {"视窗高度(单位PM)", RowKind::ReadOnlyNumber},
    {"视窗宽度(单位PM)", RowKind::ReadOnlyNumber},
    {"视窗X坐标(单位PM)", RowKind::ReadOnlyNumber},
    {"视窗Y坐标(单位PM)", RowKind::ReadOnlyNumber},
    {"是否启用工作区域", RowKind::Check},
    {"主场高度(单位PM)", RowKind::Number},
    {"主场宽度(单位PM)", RowKind::Number},
    {"主场左下角X坐标(单位PM)", RowKind::Number},
    {"主场左下角Y坐标(单位PM)", RowKind::Number},
}};

// Templates so that data() reads through the same table as setData() writes.
template <typename Record>
auto checkField(Record& d, int row) -> decltype(&d.showId) {
    // In data() Record is deduced as const and the result is a pointer to const; in setData() it
    // is writable. The callers dereference without a null test, so they must know from kRows that
    // the row is a check row.
    switch (row) {
    case 0: return &d.selectOrMagnifier;
    case 1: return &d.showCoord;
    case 2: return &d.showLegend;
    case 3: return &d.showGrid;
    case 4: return &d.showMousePoint;
    case 5: return &d.showId;
    case 6: return &d.showTime;
    case kUseWorkAreaRow: return &d.useWorkArea;
    default: return nullptr;
    }
}

template <typename Record>
auto numberField(Record& d, int row) -> decltype(&d.mainFieldX) {
    // The row numbers must match the number rows of kRows, because data() dereferences the result
    // unchecked. Height comes before width for both pairs.
    switch (row) {
    case 7: return &d.viewportHeight;
    case 8: return &d.viewportWidth;
    case 9: return &d.viewportX;
    case 10: return &d.viewportY;
    case 12: return &d.mainFieldHeight;
    case 13: return &d.mainFieldWidth;
    case 14: return &d.mainFieldX;
    case 15: return &d.mainFieldY;
    default: return nullptr;
    }
}

// Rows 1 to 4: the display flags every canvas keeps.
bool everyCanvasKeeps(int row) { return row >= 1 && row <= 4; }

// Covers the switch in row 11 as well as the four main field rows, which share one tooltip text.
bool workAreaRow(int row) { return row >= kUseWorkAreaRow && row < kRowCount; }

}  // namespace

BasePropertyModel::BasePropertyModel(QObject* parent) : QAbstractTableModel(parent) {
    registerBasePropertyDataMetaType();
}

int BasePropertyModel::rowCount(const QModelIndex& parent) const {
    // A table: cells have no children (item views and the model tester rely
    // on it).
    if (parent.isValid() || !data_.valid) return 0;
    return data_.useWorkArea ? kRowCount : kRowsWithoutWorkArea;
}

int BasePropertyModel::columnCount(const QModelIndex&) const { return 2; }

QVariant BasePropertyModel::data(const QModelIndex& index, int role) const {
    if (index.row() < 0 || index.column() < 0 || index.model() == nullptr || index.row() >= kRowCount) return {};
    const RowSpec& spec = kRows[static_cast<std::size_t>(index.row())];
    // Answered before the columns are told apart, so that label and value show the same tooltip.
    if (role == Qt::ToolTipRole) {
        // Says why a row the canvas does not keep takes no edit.
        if (!data_.persistentCanvas || everyCanvasKeeps(index.row()) || spec.kind == RowKind::ReadOnlyNumber) return {};
        return workAreaRow(index.row())
                   ? QStringLiteral("当前画布不使用工作区域和主场设置；切割范围请在切割对话框中设置。")
                   : QStringLiteral("当前画布不使用此项设置。");
    }
    if (index.column() == 0) {
        if (role == Qt::DisplayRole) return QString::fromUtf8(spec.label);
        return {};
    }
    if (spec.kind == RowKind::Check) {
        if (role == Qt::CheckStateRole) return *checkField(data_, index.row()) ? Qt::Checked : Qt::Unchecked;
        return {};
    }
    if (role == Qt::DisplayRole) return QVariant::fromValue<qint64>(*numberField(data_, index.row()));
    return {};
}

bool BasePropertyModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || index.column() != 1) return false;
    if (role != Qt::CheckStateRole && role != Qt::EditRole) return false;
    const int row = index.row();
    const bool checkRow = row >= 0 && row < kRowCount && kRows[static_cast<std::size_t>(row)].kind == RowKind::Check;
    // Leaves out rows 7 to 10: the viewport is shown here but not set from here.
    const bool mainFieldRow = row >= 12 && row <= 15;
    const bool kept = !data_.persistentCanvas || everyCanvasKeeps(row);
    // The role has to fit the kind of row. On a persistent canvas row 3 takes a check, while row 5
    // is refused because everyCanvasKeeps(5) is false.
    const bool stores = kept && (role == Qt::CheckStateRole ? checkRow : mainFieldRow);

    // Storing row 11 moves rowCount() between 12 and 16, which dataChanged cannot tell a view, so
    // the change is wrapped in a reset.
    beginResetModel();
    if (stores) {
        // Qt::Checked is 2, so the value has to be a check state: a bool true converts to 1 and
        // would store false.
        if (role == Qt::CheckStateRole) *checkField(data_, row) = value.toInt() == Qt::Checked;
        else *numberField(data_, row) = value.toLongLong();  // a text that is no number stores 0
    }
    endResetModel();
    if (!stores) return false;
    // Sent after the reset has ended, so a listener that reads the model finds it consistent.
    emit BasePropertyDataChanged(data_);
    emit dataChanged(index, index, {});
    return true;
}

QVariant BasePropertyModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    return section == 0 ? QStringLiteral("属性") : QStringLiteral("值");
}

Qt::ItemFlags BasePropertyModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    const Qt::ItemFlags base = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    if (index.column() == 0 || index.row() < 0 || index.row() >= kRowCount) return base;
    // The same rule as in setData(); the two must agree, or a view would offer an edit that is
    // then refused.
    if (data_.persistentCanvas && !everyCanvasKeeps(index.row())) return base;
    switch (kRows[static_cast<std::size_t>(index.row())].kind) {
    case RowKind::Check: return base | Qt::ItemIsUserCheckable;
    case RowKind::ReadOnlyNumber: return base;
    case RowKind::Number: return base | Qt::ItemIsEditable;
    }
    return base;
}

void BasePropertyModel::setBasePropertyData(const BasePropertyData& data) {
    // The new record can differ in valid and useWorkArea and so in its row count, hence a reset.
    beginResetModel();
    data_ = data;
    endResetModel();
}
