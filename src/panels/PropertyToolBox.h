#pragma once

// The property toolbox ("属性栏"): four pages that follow the registry's
// active tab (view settings, layer table, selected shapes, Cell tree). The
// main window lifts the pages out of "tabWidget" by their tab texts and calls
// the refresh operations when the active tab changes or reports an operation.
//
// The toolbox never keeps a tab: it goes through the registry, or through a
// QPointer that is tested before each use. Cell edits work on the Cell model's
// own document copy; an accepted edit travels whole to the active tab through
// DisplayCellTreeModel::documentChanged → LayoutTabRegistry::setActiveDocument.
// The Cell tree menu and its commands live in PropertyToolBoxCellCommands.cpp.

#include <QModelIndex>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <memory>

#include "display_model/DisplayRecords.h"
#include "panels/SelectedProperty.h"
#include "tabs/BasePropertyData.h"
#include "tabs/Layer.h"

class BasePropertyModel;
class DisplayCellTreeModel;
class DisplayDocument;
class LayerModel;
class LayoutTabRegistry;
class QGridLayout;
class QLabel;
class QMenu;
class QTabWidget;
class QTableView;
class QTreeView;
class ShapeDrawDialog;

class PropertyToolBox : public QWidget {
    Q_OBJECT

public:
    // registry must not be null; it outlives the toolbox.
    explicit PropertyToolBox(LayoutTabRegistry* registry, QWidget* parent = nullptr);
    ~PropertyToolBox() override;

    void refreshAll();
    void refreshBaseProperties();
    void refreshCellTree();
    void refreshSelection();

    void reloadLayerTable();
    void reloadCellTree();
    // Red for a modified/conflicting Cell document or unsaved tab edits,
    // orange while an edit is possible, none otherwise.
    void updateCellTreeBorder();

    // Cell editing: the active tab is alive, uses the legacy canvas, and may
    // begin editing or holds unsaved edits.
    bool cellEditingAvailable() const;
    // Column 0 of the view's current row; invalid without a current index.
    QModelIndex currentCellIndex() const;
    // Disables the Cell structure entries of the menu, each with the reason.
    static void markEditActions(QMenu* menu);

    void showCellTreeMenu(const QPoint& position);
    void showLayerMenu(const QPoint& position);

    void switchToCell(const QModelIndex& index);
    void locateCell(const QModelIndex& index);

    SelectedProperty& selectedProperty() { return selectedProperty_; }
    QTreeView* cellTree() const { return cellTree_; }
    DisplayCellTreeModel* cellModel() const { return cellModel_; }
    LayerModel* layerModel() const { return layerModel_; }
    BasePropertyModel* basePropertyModel() const { return baseModel_; }

signals:
    void shapePropertiesRequested();

public slots:
    void layerVisibilityChanged(Layer layer);
    void layerOrderChanged(QStringList ids);
    void BasePropertyDataChanged(BasePropertyData data);

private:
    struct Form;

    // The registry's active tab while it is alive, else null.
    ShapeDrawDialog* activeTab() const;
    void toggleLayerRowVisibility(const QModelIndex& index);
    void prepareBatchDoseForCell(const QString& cellName);
    void warn(const QString& text);

    LayoutTabRegistry* registry_;
    std::unique_ptr<Form> form_;
    SelectedProperty selectedProperty_;
    BasePropertyModel* baseModel_ = nullptr;
    LayerModel* layerModel_ = nullptr;
    DisplayCellTreeModel* cellModel_ = nullptr;
    QTreeView* cellTree_ = nullptr;

    QGridLayout* selectedLayout_ = nullptr;
    QLabel* layerLabel_ = nullptr;
    QLabel* baseLabel_ = nullptr;
    QTabWidget* tabWidget_ = nullptr;
    QTableView* propertyView_ = nullptr;
    QTableView* layerView_ = nullptr;
};
