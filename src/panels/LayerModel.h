#pragma once

// The layer table: one row per layer of the active tab, in the tab's order.
// Rows are reordered by an internal move drag whose payload is the source row
// ("application/x-layer-row", one big-endian int32). The model performs the
// move itself in dropMimeData and does not override removeRows, so the
// removal a view may ask for after a move drag removes nothing.

#include <QAbstractTableModel>
#include <QList>
#include <QStringList>

#include "tabs/Layer.h"

class LayerModel : public QAbstractTableModel {
    Q_OBJECT

public:
    static constexpr const char* kMimeType = "application/x-layer-row";

    explicit LayerModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                      const QModelIndex& parent) override;
    Qt::DropActions supportedDropActions() const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // Appends one row without a layer signal (the row came from the tab).
    void appendLayer(const QString& name, const QColor& color, bool visible, bool editable, std::uint8_t number);
    void clear();
    const QList<Layer>& layers() const { return layers_; }

signals:
    void layerVisibilityChanged(Layer layer);
    void layerOrderChanged(QStringList ids);

private:
    QList<Layer> layers_;
};
