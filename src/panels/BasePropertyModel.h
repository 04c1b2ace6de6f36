#pragma once

// The view-settings table: one tab's view settings as a two-column table
// (label, value). The table never reaches a tab; the toolbox forwards every
// stored edit (BasePropertyDataChanged) to the active tab.

#include <QAbstractTableModel>

#include "tabs/BasePropertyData.h"

class BasePropertyModel : public QAbstractTableModel {
    Q_OBJECT

public:
    explicit BasePropertyModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // Loads a whole record; emits neither BasePropertyDataChanged nor
    // dataChanged, since the record came from the tab.
    void setBasePropertyData(const BasePropertyData& data);
    const BasePropertyData& basePropertyData() const { return data_; }

signals:
    void BasePropertyDataChanged(BasePropertyData _data);

private:
    BasePropertyData data_;
};
