/*
 * Keeps the ordered list of layers and offers it as a table with name, visible, editable and
 * colour columns. Edits arrive through setData, which changes the layer and then emits both the
 * model's own layerVisibilityChanged and the standard dataChanged. Reordering goes through drag
 * and drop: mimeData writes the dragged row number, and dropMimeData reads it back, moves the
 * layer and announces the new order. The position in layers_ is the row number, so every change to
 * the list has to be wrapped in the matching begin and end calls.
 */
#include "panels/LayerModel.h"

#include <QDataStream>
#include <QIODevice>
#include <QMimeData>

#include <set>

LayerModel::LayerModel(QObject* parent) : QAbstractTableModel(parent) { registerLayerMetaType(); }

int LayerModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(layers_.size());  // a table: cells have no children
}

int LayerModel::columnCount(const QModelIndex&) const { return 4; }

QVariant LayerModel::data(const QModelIndex& index, int role) const {
    // An index held since before a clear can point past the end of the list; it gets an empty
    // value rather than an access outside layers_.
    if (index.row() < 0 || index.column() < 0 || index.model() == nullptr || index.row() >= layers_.size()) return {};
    const Layer& layer = layers_.at(index.row());
    const int column = index.column();
    // Each role is answered only for the column it belongs to. Columns 1 and 2 return no display
    // text, so a view draws just their check boxes.
    if (role == Qt::CheckStateRole && column == 1) return layer.visible ? Qt::Checked : Qt::Unchecked;
    if (role == Qt::CheckStateRole && column == 2) return layer.editable ? Qt::Checked : Qt::Unchecked;
    if (role == Qt::DisplayRole && column == 0) return layer.name;
    if (column == 3 && (role == Qt::DisplayRole || role == Qt::EditRole)) return QVariant::fromValue(layer.color);
    if (role == Qt::ForegroundRole && column == 2 && !layer.visible) return QColor(Qt::gray);
    return {};
}

bool LayerModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || index.row() >= layers_.size()) return false;
    const int row = index.row();
    if (role == Qt::CheckStateRole) {
        if (index.column() == 1) {
            Layer& layer = layers_[row];  // detaches a shared list before the change
            layer.visible = value.toInt() == Qt::Checked;
            // Hiding a layer also makes it not editable. Showing it again does not bring that
            // back; it has to be ticked anew.
            if (!layer.visible) layer.editable = false;
            emit layerVisibilityChanged(layer);
        } else if (index.column() == 2 && layers_.at(row).visible) {
            Layer& layer = layers_[row];
            layer.editable = value.toInt() == Qt::Checked;
            emit layerVisibilityChanged(layer);
        }
        // Spans columns 0 to 2 because a change of visibility also alters the check box and the
        // text colour in column 2. The empty role list means that all roles may have changed.
        emit dataChanged(this->index(row, 0), this->index(row, 2), {});
        return true;
    }
    if (role == Qt::EditRole && index.column() == 3) {
        // A colour name or "#aarrggbb" text converts through the metatype.
        Layer& layer = layers_[row];
        layer.color = value.value<QColor>();
        emit layerVisibilityChanged(layer);
        emit dataChanged(index, index);
        return true;
    }
    return false;
}

QVariant LayerModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
    case 0: return QStringLiteral("图层");
    case 1: return QStringLiteral("可见");
    case 2: return QStringLiteral("可编辑");
    case 3: return QStringLiteral("颜色");
    default: return {};
    }
}

QStringList LayerModel::mimeTypes() const { return {QString::fromLatin1(kMimeType)}; }

// Selected cells of one row collapse to a single entry in the set; cells from two rows give null,
// so only one layer can be dragged at a time. Dragging row 2 gives the four bytes 00 00 00 02.
QMimeData* LayerModel::mimeData(const QModelIndexList& indexes) const {
    if (indexes.isEmpty()) return nullptr;
    std::set<int> rows;
    for (const QModelIndex& index : indexes) {
        if (!index.isValid()) return nullptr;
        rows.insert(index.row());
    }
    if (rows.size() != 1) return nullptr;
    QByteArray payload;
    QDataStream stream(&payload, QIODevice::WriteOnly);
    // Has to match the byte order set in dropMimeData.
    stream.setByteOrder(QDataStream::BigEndian);
    stream << static_cast<qint32>(*rows.begin());
    auto* mime = new QMimeData;
    mime->setData(QString::fromLatin1(kMimeType), payload);
    return mime;
}

// Accepts a move of one layer within this list and carries it out itself. The parent index is
// ignored, since the table has a single level.
bool LayerModel::dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int, const QModelIndex&) {
    if (action == Qt::IgnoreAction) return true;
    if (action != Qt::MoveAction || data == nullptr || !data->hasFormat(QString::fromLatin1(kMimeType))) return false;
    const QByteArray payload = data->data(QString::fromLatin1(kMimeType));
    QDataStream stream(payload);
    stream.setByteOrder(QDataStream::BigEndian);
    qint32 source = -1;
    stream >> source;
    const int count = rowCount();
    // Accepts exactly four bytes: a shorter payload fails the status test, a longer one the atEnd
    // test. The row must also exist in the present list.
    if (stream.status() != QDataStream::Ok || !stream.atEnd() || source < 0 || source >= count) return false;
    // Qt passes row -1 for a drop on a cell or on the empty area, and the layer then goes to the
    // end.
    const int target = row < 0 ? count : row;
    // target is the gap in front of a row, counted before the move. The gaps directly before and
    // after the source leave the order as it is, and beginMoveRows would refuse them too.
    if (target > count || target == source || target == source + 1) return false;
    if (!beginMoveRows(QModelIndex(), source, source, QModelIndex(), target)) return false;
    // move wants the final index, which is one lower when the layer travels down, because taking
    // it out shifts the later rows up. Moving row 1 into gap 4 ends at index 3; moving row 3 into
    // gap 1 ends at 1.
    const int destination = target > source ? target - 1 : target;
    layers_.move(source, destination);
    endMoveRows();
    // Lists the layer numbers, not the rows, from top to bottom. The signal follows endMoveRows so
    // that receivers find the model already in its new order.
    QStringList ids;
    ids.reserve(layers_.size());
    for (const Layer& layer : std::as_const(layers_)) ids << QString::number(layer.number, 10);
    emit layerOrderChanged(ids);
    return true;
}

Qt::DropActions LayerModel::supportedDropActions() const { return Qt::MoveAction; }

Qt::ItemFlags LayerModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::ItemIsDropEnabled;  // the empty area below the last row
    Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled | Qt::ItemIsEnabled;
    if (index.column() == 1) flags |= Qt::ItemIsUserCheckable;
    // The box of a hidden layer cannot be ticked, in line with setData, which ignores such a
    // change.
    if (index.column() == 2 && index.row() < layers_.size() && layers_.at(index.row()).visible) {
        flags |= Qt::ItemIsUserCheckable;
    }
    if (index.column() == 3) flags |= Qt::ItemIsEditable;
    return flags;
}

// Adds the layer at the bottom with its flags stored as given; the rule that hiding clears
// editable is applied only in setData. Neither layerVisibilityChanged nor layerOrderChanged is
// emitted.
void LayerModel::appendLayer(const QString& name, const QColor& color, bool visible, bool editable,
                             std::uint8_t number) {
    const int row = rowCount();
    beginInsertRows(QModelIndex(), row, row);
    layers_.append(Layer{name, number, visible, editable, color});
    endInsertRows();
}

void LayerModel::clear() {
    // A reset makes views drop their selection and any stored indexes, which would otherwise refer
    // to rows that are gone.
    beginResetModel();
    layers_.clear();
    endResetModel();
}
