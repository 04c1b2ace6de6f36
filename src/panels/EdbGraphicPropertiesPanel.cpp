/*
 * Turns the selection of one EDB tab into a list of ids and displays the chosen graphic as labels
 * and two coordinate tables. setSelection looks up each selected display id in the tab's document,
 * fills the combo box with the hits and calls showCurrentGraphic; a later choice in the combo box
 * calls it again. showCurrentGraphic finds the graphic through the id stored in the current entry,
 * writes the labels and passes the graphic to fillCoordinateTable once per table. That function
 * sets the rows and the smallest column width, from which fitToContents derives column widths and
 * a fixed height.
 */
#include "panels/EdbGraphicPropertiesPanel.h"

#include <QAction>
#include <QClipboard>
#include <QComboBox>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QList>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "exposure/EdbViewerDocument.h"
#include "exposure/ExposureDatabaseFormat.h"
#include "panels/EdbPanelBlocks.h"
#include "tabs/ShapeDrawDialog.h"

namespace {

// Pixels. fitToContents multiplies this by the row count, so it must stay equal to the section
// size the table's constructor sets, or rows would be cut off or followed by a gap.
constexpr int kCoordinateRowHeight = 27;

// Origin plus local point may leave int64 in a file the loader did not make;
// the sum is shown as it is, never wrapped.
QString exactDecimal(__int128 value) {
    // Values within int64 take the direct route. Zero is among them, so the digit loop below never
    // starts with a magnitude of 0, which would give an empty string.
    if (value >= std::numeric_limits<std::int64_t>::min() && value <= std::numeric_limits<std::int64_t>::max()) {
        return QString::number(static_cast<qint64>(value));
    }
    // The negation is done on the unsigned type, where it is defined even for the lowest __int128.
    // For -9223372036854775809 the magnitude is 9223372036854775809 and the sign is put back at
    // the end.
    unsigned __int128 magnitude = value < 0 ? -static_cast<unsigned __int128>(value)
                                            : static_cast<unsigned __int128>(value);
    QString digits;
    // Each division yields the last digit first, hence prepend.
    while (magnitude != 0) {
        digits.prepend(QChar(u'0' + static_cast<char16_t>(magnitude % 10)));
        magnitude /= 10;
    }
    return value < 0 ? QStringLiteral("-") + digits : digits;
}

// Leaves out Qt::ItemIsEditable but keeps the cell selectable, which copySelectedCoordinates
// depends on. The returned item has no owner until setItem hands it to a table.
QTableWidgetItem* coordinateItem(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    item->setToolTip(text);
    return item;
}

// Prints the indices as stored, without shifting them to start at 1.
QString fieldPosition(std::int64_t row, std::int64_t column) {
    return QStringLiteral("行 %1 · 列 %2").arg(row).arg(column);
}

QString picometres(std::int64_t value) { return QStringLiteral("%1 pm").arg(value); }

}  // namespace

EdbGraphicPropertiesPanel::CoordinateTable::CoordinateTable(QWidget* parent) : QTableWidget(0, 3, parent) {
    setHorizontalHeaderLabels({QStringLiteral("点位"), QStringLiteral("X"), QStringLiteral("Y")});
    setProperty("edbCoordinates", true);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Qt raises a programmatic section size to the header's minimum. With 0 here and on the
    // vertical header, the widths from fitToContents and the 27 px rows apply as given, whatever
    // the style's minimum is.
    horizontalHeader()->setMinimumSectionSize(0);
    verticalHeader()->hide();
    verticalHeader()->setMinimumSectionSize(0);
    verticalHeader()->setDefaultSectionSize(kCoordinateRowHeight);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setAlternatingRowColors(true);
    setShowGrid(false);
    setWordWrap(false);
    // fitToContents makes the table tall enough for every row, so vertical scrolling is left to
    // the panel's own scroll area.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);

    auto* copy = new QAction(QStringLiteral("复制选中的坐标"), this);
    copy->setShortcut(QKeySequence::Copy);
    // Limits the copy shortcut to the table that has the focus. The panel holds two of these
    // tables, and with a window-wide context their shortcuts would be ambiguous.
    copy->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(copy, &QAction::triggered, this, [this] { copySelectedCoordinates(); });
    addAction(copy);
    // Builds the context menu from the widget's actions, so the action added above serves both the
    // menu and the shortcut.
    setContextMenuPolicy(Qt::ActionsContextMenu);
}

// Runs on every resize and at the end of fillCoordinateTable. With a viewport of 300, a label
// column of 46 and a minimum of 150, half is 127, so both value columns become 150 and the table
// scrolls sideways.
void EdbGraphicPropertiesPanel::CoordinateTable::fitToContents() {
    const int labelWidth = fontMetrics().horizontalAdvance(QStringLiteral("点位")) + 22;
    setColumnWidth(0, labelWidth);
    const int rest = viewport()->width() - labelWidth;
    const int half = rest / 2;
    setColumnWidth(1, std::max(half, minimumValueWidth));
    // Takes the odd pixel: a rest of 255 is split into 127 and 128. When the viewport is narrower
    // than the label column, rest is negative and the minimum wins in both columns.
    setColumnWidth(2, std::max(rest - half, minimumValueWidth));

    int height = 2 * frameWidth() + kCoordinateRowHeight * rowCount() + horizontalHeader()->sizeHint().height();
    // True exactly when the minimum widths push the columns past the viewport. The horizontal bar
    // then needs its own height, or it would cover the last row.
    if (viewport()->width() < labelWidth + 2 * minimumValueWidth) {
        height += horizontalScrollBar()->sizeHint().height();
    }
    // A new height brings another resizeEvent and so a second call. Since the height depends on
    // the width and the row count only, that call finds it unchanged and stops.
    if (height != maximumHeight()) setFixedHeight(height);
}

void EdbGraphicPropertiesPanel::CoordinateTable::copySelectedCoordinates() {
    QModelIndexList indexes = selectedIndexes();
    if (indexes.isEmpty()) return;
    // selectedIndexes promises no order, and the separators below are right only if cells of one
    // row stand next to each other.
    std::sort(indexes.begin(), indexes.end(), [](const QModelIndex& a, const QModelIndex& b) {
        return a.row() != b.row() ? a.row() < b.row() : a.column() < b.column();
    });
    QString text;
    for (qsizetype i = 0; i < indexes.size(); ++i) {
        // The separator depends on the previous selected cell alone, and unselected cells leave no
        // empty field. X and Y of the first row plus X of the second give "x1, tab, y1, line
        // break, x2".
        if (i > 0) text += indexes[i].row() == indexes[i - 1].row() ? QChar(u'\t') : QChar(u'\n');
        text += indexes[i].data(Qt::DisplayRole).toString();
    }
    QGuiApplication::clipboard()->setText(text);
}

void EdbGraphicPropertiesPanel::CoordinateTable::resizeEvent(QResizeEvent* event) {
    QTableWidget::resizeEvent(event);
    fitToContents();
}

// Replaces whatever the table showed before. Row count, cells and minimumValueWidth all have to be
// in place before the closing fitToContents, which reads the first and the last of them.
void fillCoordinateTable(EdbGraphicPropertiesPanel::CoordinateTable& table, const EdbPrimitive& graphic,
                         bool absolute) {
    table.clearContents();
    // Cells marked for the previous graphic must not stay selected, or the next copy would take
    // the new values at those positions.
    table.clearSelection();
    table.setRowCount(static_cast<int>(graphic.localPoints.size()));
    // Drops the width needed by the previous graphic, so a resize during the refill does not lay
    // out columns by it.
    table.minimumValueWidth = 0;

    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    const QFontMetrics metrics(fixed);
    // The 128-bit origin makes the additions below 128-bit too. An origin of 9223372036854775807
    // plus a local 1 gives 9223372036854775808 instead of overflowing. For the local table the
    // origin is 0 and the points pass through unchanged.
    const __int128 originX = absolute ? graphic.originX : 0;
    const __int128 originY = absolute ? graphic.originY : 0;
    int widest = 0;
    for (std::size_t i = 0; i < graphic.localPoints.size(); ++i) {
        const int row = static_cast<int>(i);
        // A nonzero outer radius marks a circle or ring, whose point is its centre. Other graphics
        // number their points from 1.
        const QString label = graphic.outsideRadius != 0 ? QStringLiteral("圆心") : QString::number(i + 1);
        table.setItem(row, 0, coordinateItem(label));
        const QString values[2] = {exactDecimal(originX + graphic.localPoints[i].x),
                                   exactDecimal(originY + graphic.localPoints[i].y)};
        for (int column = 1; column <= 2; ++column) {
            QTableWidgetItem* item = coordinateItem(values[column - 1]);
            item->setFont(fixed);
            item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            table.setItem(row, column, item);
            // Measured with the same fixed font the items use; with the table's own font the
            // minimum width would not match the drawn text.
            widest = std::max(widest, metrics.horizontalAdvance(values[column - 1]));
        }
    }
    // Adds 20 px to the widest number as room around the text in the cell.
    table.minimumValueWidth = widest + 20;
    table.horizontalScrollBar()->setValue(0);
    table.fitToContents();
}

EdbGraphicPropertiesPanel::EdbGraphicPropertiesPanel(QWidget* parent) : QScrollArea(parent) {
    setObjectName(QStringLiteral("EdbGraphicProperties"));
    QVBoxLayout* surface = prepareEdbPanelSurface(this);

    QVBoxLayout* hint = addEdbPanelCard(surface);
    hint->addWidget(newEdbLabel(QStringLiteral("单击画布中的图形查看属性。"), QStringLiteral("EdbMutedText")));
    // addEdbPanelCard returns the card's layout; its parent widget is the card frame, which
    // setSelection must hide as a whole and not just the label in it.
    hintCard_ = hint->parentWidget();

    // Holds everything that describes a graphic, so that setSelection can swap it against the hint
    // card with a single setVisible.
    content_ = new QWidget;
    auto* content = new QVBoxLayout(content_);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(12);
    surface->addWidget(content_);
    content_->hide();

    selectionCount_ = newEdbLabel(QString(), QStringLiteral("EdbMutedText"));
    content->addWidget(selectionCount_);
    graphics_ = new QComboBox;
    graphics_->setObjectName(QStringLiteral("EdbSelectedGraphics"));
    // Takes the size from a minimum length instead of the entries, so a long list is not measured
    // and a long entry does not widen the panel.
    graphics_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    graphics_->setAccessibleName(QStringLiteral("选择要查看的图形"));
    content->addWidget(graphics_);
    connect(graphics_, &QComboBox::currentIndexChanged, this, [this] { showCurrentGraphic(); });

    auto* heading = new QHBoxLayout;
    addEdbPanelCard(content)->addLayout(heading);
    auto* identity = new QVBoxLayout;
    identity->setSpacing(4);
    title_ = newEdbLabel(QString(), QStringLiteral("EdbPanelTitle"), true);
    idLine_ = newEdbLabel(QString(), QStringLiteral("EdbMutedText"), true);
    identity->addWidget(title_);
    identity->addWidget(idLine_);
    heading->addLayout(identity, 1);
    auto* doseBox = new QVBoxLayout;
    doseBox->setSpacing(1);
    QLabel* doseCaption = newEdbLabel(QStringLiteral("剂量"), QStringLiteral("EdbMutedText"));
    doseCaption->setAlignment(Qt::AlignRight);
    dose_ = newEdbLabel(QString(), QStringLiteral("EdbDoseValue"), true);
    dose_->setAlignment(Qt::AlignRight);
    doseBox->addWidget(doseCaption);
    doseBox->addWidget(dose_);
    heading->addLayout(doseBox);

    QGridLayout* fields = addEdbFieldGrid(addEdbPanelCard(content));
    layer_ = addEdbFieldRow(fields, QStringLiteral("图层"));
    mainField_ = addEdbFieldRow(fields, QStringLiteral("主场"));
    subfield_ = addEdbFieldRow(fields, QStringLiteral("子场"));
    subfield_->setObjectName(QStringLiteral("EdbSubfieldValue"));
    // These three rows do not apply to every kind of graphic. Their captions are kept so that
    // showCurrentGraphic can hide caption and value together.
    lineWidth_ = addEdbFieldRow(fields, QStringLiteral("线宽"), &lineWidthCaption_);
    outerRadius_ = addEdbFieldRow(fields, QStringLiteral("外半径"), &outerRadiusCaption_);
    innerRadius_ = addEdbFieldRow(fields, QStringLiteral("内半径"), &innerRadiusCaption_);

    QVBoxLayout* coordinates = addEdbPanelCard(content);
    coordinates->addWidget(newEdbLabel(QStringLiteral("绝对坐标 (pm)"), QStringLiteral("EdbSectionTitle")));
    absolute_ = new CoordinateTable;
    absolute_->setObjectName(QStringLiteral("EdbAbsoluteCoordinates"));
    absolute_->setAccessibleName(QStringLiteral("绝对坐标 (pm)"));
    coordinates->addWidget(absolute_);
    coordinates->addSpacing(4);
    coordinates->addWidget(newEdbLabel(QStringLiteral("子场内坐标 (pm)"), QStringLiteral("EdbSectionTitle")));
    local_ = new CoordinateTable;
    local_->setObjectName(QStringLiteral("EdbLocalCoordinates"));
    local_->setAccessibleName(QStringLiteral("子场内坐标 (pm)"));
    coordinates->addWidget(local_);

    // Takes the spare height, which keeps the cards at the top in a tall panel.
    surface->addStretch();
}

void EdbGraphicPropertiesPanel::setSelection(ShapeDrawDialog* tab) {
    // The choice survives only a new selection of the tab already shown.
    std::optional<qint64> previous;
    // Must be read before tab_ is replaced and the list cleared. tab_ turns null when its tab is
    // destroyed, so a new tab at the same address is not mistaken for the old one.
    if (tab != nullptr && tab_ == tab && graphics_->currentIndex() >= 0) {
        previous = graphics_->currentData().toLongLong();
    }
    tab_ = tab;
    // Clearing, filling and choosing an entry would each emit currentIndexChanged and redraw the
    // panel halfway through. The blocker lasts to the end of the function, and the explicit call
    // there does the one update.
    const QSignalBlocker blocker(graphics_);
    graphics_->clear();

    const std::shared_ptr<const EdbViewerDocument> document = tab != nullptr ? tab->edbViewerDocument() : nullptr;
    if (document) {
        QList<QStandardItem*> items;
        const auto selected = tab->viewState().selectedShapes();
        for (const SelectedShapeRecord& record : *selected) {
            // Document keys are signed. An id above 9223372036854775807 would turn negative in the
            // cast and might match a different entry.
            if (record.shape.displayId > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) continue;
            const auto id = static_cast<std::int64_t>(record.shape.displayId);
            const auto found = document->primitives.find(id);
            // A selected shape without a primitive in the document is left out, so the count shown
            // further down covers listed graphics, not selected shapes.
            if (found == document->primitives.end()) continue;
            auto* item = new QStandardItem(
                QStringLiteral("ID %1 · %2").arg(QString::number(id), edbGraphicKindName(found->second)));
            // Qt::UserRole is the default role of currentData, itemData and findData, through
            // which the id is read back and searched for.
            item->setData(QVariant::fromValue<qint64>(id), Qt::UserRole);
            items.append(item);
        }
        // One insertion: a selection of a whole sub field can be large.
        if (auto* model = qobject_cast<QStandardItemModel*>(graphics_->model()); model != nullptr && !items.isEmpty()) {
            model->invisibleRootItem()->appendRows(items);
        }
    }
    const int count = graphics_->count();
    if (count > 0) {
        // findData gives -1 when the earlier graphic is no longer selected; the first entry is
        // then shown.
        const int again = previous ? graphics_->findData(QVariant::fromValue<qint64>(*previous)) : -1;
        graphics_->setCurrentIndex(again >= 0 ? again : 0);
    }

    selectionCount_->setText(QStringLiteral("已选 %1 个图形").arg(count));
    selectionCount_->setVisible(count > 1);
    graphics_->setVisible(count > 1);
    hintCard_->setVisible(count == 0);
    content_->setVisible(count > 0);

    // Needed even without the blocker: the index can be 0 before and after while the graphic
    // behind it has changed, or the document may have new data for the same id.
    showCurrentGraphic();
}

// Each missing link (tab, document, current entry, primitive) ends the call with the labels as
// they were. For an empty selection setSelection has already hidden them.
void EdbGraphicPropertiesPanel::showCurrentGraphic() {
    if (!tab_) return;
    // This local shared pointer keeps the document alive while the references into its primitives
    // are in use below.
    const std::shared_ptr<const EdbViewerDocument> document = tab_->edbViewerDocument();
    if (!document) return;
    const int index = graphics_->currentIndex();
    if (index < 0) return;
    const auto found = document->primitives.find(graphics_->itemData(index).toLongLong());
    if (found == document->primitives.end()) return;
    const std::int64_t id = found->first;
    const EdbPrimitive& graphic = found->second;

    title_->setText(edbGraphicKindName(graphic));
    idLine_->setText(
        QStringLiteral("ID %1 · 0x%2").arg(QString::number(id), QString::number(graphic.type, 16).toUpper()));
    dose_->setText(QString::number(graphic.dose));
    layer_->setText(QString::number(graphic.layerId));
    mainField_->setText(fieldPosition(graphic.mainRow, graphic.mainCol));
    subfield_->setText(fieldPosition(graphic.subRow, graphic.subCol));
    setEdbFieldRow(lineWidthCaption_, lineWidth_,
                   graphic.type == static_cast<std::int32_t>(ExposurePrimitiveType::Line),
                   picometres(graphic.lineWidth));
    // Decided by the value and not by the type, so that one test covers circles and rings. The
    // line width and inner radius rows go by the type and appear there even when the value is 0.
    setEdbFieldRow(outerRadiusCaption_, outerRadius_, graphic.outsideRadius != 0, picometres(graphic.outsideRadius));
    setEdbFieldRow(innerRadiusCaption_, innerRadius_,
                   graphic.type == static_cast<std::int32_t>(ExposurePrimitiveType::Ring),
                   picometres(graphic.insideRadius));

    fillCoordinateTable(*absolute_, graphic, true);
    fillCoordinateTable(*local_, graphic, false);
    // A newly shown graphic starts at its title, not at the scroll position left by a longer one.
    verticalScrollBar()->setValue(0);
}
