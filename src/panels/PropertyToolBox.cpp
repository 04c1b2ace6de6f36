/*
 * Fills the toolbox's tables and tree from the active tab and sends edits made in them back
 * through the registry. Data flows one way per step: a refresh reads the tab through the registry
 * and loads it into a model, while a model signal reaches a slot here that asks the registry to
 * apply the change. When the registry refuses a layer change, the table is reloaded from the tab,
 * so the tab's state wins over what the model shows. The constructor has to build the form first,
 * then look up its widgets, attach models and connect signals, before the first refresh uses them.
 */
#include "panels/PropertyToolBox.h"

#include <QAbstractItemView>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QTabWidget>
#include <QTableView>
#include <QTreeView>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "display_model/DisplayDocument.h"
#include "panels/BasePropertyModel.h"
#include "panels/ColorDelegate.h"
#include "panels/DisplayCellTreeModel.h"
#include "panels/LayerModel.h"
#include "tabs/CanvasViewState.h"
#include "tabs/LayoutTabRegistry.h"
#include "tabs/ShapeDrawDialog.h"
#include "tabs/ShapeDrawDialogPointer.h"

namespace {

// Column positions within LayerModel, which must match the model's own column order: the first is
// read and written as a check state, the second gets the colour delegate.
constexpr int kLayerVisibleColumn = 1;
constexpr int kLayerColourColumn = 3;

// Clamps instead of casting, because a value above the signed maximum would otherwise turn
// negative: 5 stays 5, while 2^63 becomes 2^63 - 1.
std::int64_t saturatedExtent(std::uint64_t value) {
    return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(value);
}

// Bound to one tab; answers false once the tab is gone.
DisplayCellTreeModel::cellVisibilityCallback visibilityCallbackFor(ShapeDrawDialog* tab) {
    // The callback is handed to the Cell model and may be called long after this function returns,
    // so it captures a QPointer by value, which turns null when the tab is destroyed; a raw
    // pointer would dangle.
    const QPointer<ShapeDrawDialog> target(tab);
    return [target](const std::string& cellName, bool visible) {
        if (target.isNull()) return false;
        // The length is passed explicitly, so the conversion does not depend on a terminating
        // zero. The caller gets just the ok flag; any message in the result is dropped.
        return target->setCellVisible(QString::fromUtf8(cellName.data(), static_cast<qsizetype>(cellName.size())),
                                      visible)
            .ok;
    };
}

}  // namespace

// The designer form of the toolbox, built in code: the main window and the
// style sheet find its widgets by these object names.
struct PropertyToolBox::Form {
    // Plain pointers without ownership: the widgets and layouts belong to their Qt parents, so
    // destroying the Form deletes none of them.
    QGridLayout* gridLayout = nullptr;
    QTabWidget* tabWidget = nullptr;
    QWidget* shapeTab = nullptr;
    QGridLayout* gridLayout_2 = nullptr;
    QLabel* label_base = nullptr;
    QTableView* property = nullptr;
    QWidget* tab_2 = nullptr;
    QGridLayout* gridLayout_3 = nullptr;
    QLabel* label = nullptr;
    QTableView* layerProperty = nullptr;
    QWidget* tab = nullptr;
    QGridLayout* gridLayout_5 = nullptr;
    QGridLayout* SelectedLayout = nullptr;

    void setupUi(QWidget* owner) {
        // A name the owner already has is kept, since style sheet rules may select by it.
        if (owner->objectName().isEmpty()) owner->setObjectName(QStringLiteral("PropertyToolBox"));
        owner->resize(323, 656);
        gridLayout = new QGridLayout(owner);
        gridLayout->setObjectName(QStringLiteral("gridLayout"));
        tabWidget = new QTabWidget(owner);
        tabWidget->setObjectName(QStringLiteral("tabWidget"));

        // Created without a parent on purpose: addTab below takes the page over and makes it a
        // child of the tab widget. The other two pages work the same way.
        shapeTab = new QWidget();
        shapeTab->setObjectName(QStringLiteral("shapeTab"));
        gridLayout_2 = new QGridLayout(shapeTab);
        gridLayout_2->setObjectName(QStringLiteral("gridLayout_2"));
        label_base = new QLabel(shapeTab);
        label_base->setObjectName(QStringLiteral("label_base"));
        label_base->setAlignment(Qt::AlignCenter);
        gridLayout_2->addWidget(label_base, 0, 0);
        property = new QTableView(shapeTab);
        property->setObjectName(QStringLiteral("property"));
        gridLayout_2->addWidget(property, 1, 0);
        tabWidget->addTab(shapeTab, QString());

        tab_2 = new QWidget();
        tab_2->setObjectName(QStringLiteral("tab_2"));
        gridLayout_3 = new QGridLayout(tab_2);
        gridLayout_3->setObjectName(QStringLiteral("gridLayout_3"));
        label = new QLabel(tab_2);
        label->setObjectName(QStringLiteral("label"));
        label->setAlignment(Qt::AlignCenter);
        gridLayout_3->addWidget(label, 0, 0);
        layerProperty = new QTableView(tab_2);
        layerProperty->setObjectName(QStringLiteral("layerProperty"));
        gridLayout_3->addWidget(layerProperty, 1, 0);
        tabWidget->addTab(tab_2, QString());

        tab = new QWidget();
        tab->setObjectName(QStringLiteral("tab"));
        gridLayout_5 = new QGridLayout(tab);
        gridLayout_5->setObjectName(QStringLiteral("gridLayout_5"));
        // A layout without a widget of its own; addLayout makes it a child of gridLayout_5, which
        // is what lets findChild reach it by name from the toolbox.
        SelectedLayout = new QGridLayout();
        SelectedLayout->setObjectName(QStringLiteral("SelectedLayout"));
        gridLayout_5->addLayout(SelectedLayout, 0, 0);
        tabWidget->addTab(tab, QString());

        gridLayout->addWidget(tabWidget, 0, 0);
        // Must follow the addTab calls: the tab texts are set through indexOf, which gives -1 for
        // a page not yet added, and the tabs would keep their empty titles.
        retranslateUi(owner);
        // Counted from 0 in the order of the addTab calls, so 2 opens the selected-shapes page.
        tabWidget->setCurrentIndex(2);
    }

    // Tabs are addressed by page pointer rather than by number, so reordering the pages does not
    // mix up their titles. The titles also serve as lookup keys for the main window, so changing
    // one here means changing it there.
    void retranslateUi(QWidget* owner) {
        owner->setWindowTitle(QStringLiteral("PropertyToolBox"));
        label_base->setText(QStringLiteral("当前无图形属性"));
        tabWidget->setTabText(tabWidget->indexOf(shapeTab), QStringLiteral("图形属性"));
        label->setText(QStringLiteral("当前无图层属性"));
        tabWidget->setTabText(tabWidget->indexOf(tab_2), QStringLiteral("图层属性"));
        tabWidget->setTabText(tabWidget->indexOf(tab), QStringLiteral("选中图形属性"));
    }
};

// The member initialisers need no widgets yet; the raw widget pointers stay null until the
// findChild calls in the body.
PropertyToolBox::PropertyToolBox(LayoutTabRegistry* registry, QWidget* parent)
    : QWidget(parent), registry_(registry), form_(std::make_unique<Form>()), selectedProperty_(registry, this) {
    // Done before refreshAll at the end, which already stores QPointer<ShapeDrawDialog> values in
    // properties of the Cell model.
    registerShapeDrawDialogPointerMetaType();
    form_->setupUi(this);

    // The names have to match those given in setupUi exactly. A mismatch still compiles but yields
    // null, and the calls further down use these pointers without a test.
    selectedLayout_ = findChild<QGridLayout*>(QStringLiteral("SelectedLayout"));
    layerLabel_ = findChild<QLabel*>(QStringLiteral("label"));
    baseLabel_ = findChild<QLabel*>(QStringLiteral("label_base"));
    tabWidget_ = findChild<QTabWidget*>(QStringLiteral("tabWidget"));
    propertyView_ = findChild<QTableView*>(QStringLiteral("property"));
    baseModel_ = new BasePropertyModel(this);
    layerModel_ = new LayerModel(this);
    cellModel_ = new DisplayCellTreeModel(this);
    layerView_ = findChild<QTableView*>(QStringLiteral("layerProperty"));

    propertyView_->setModel(baseModel_);
    layerView_->setModel(layerModel_);
    layerView_->setItemDelegateForColumn(kLayerColourColumn, new ColorDelegate(layerView_));

    // Together these settings let a user drag one whole row to a new place within this view.
    // Single selection fits the drag payload, which carries one source row.
    layerView_->setDragEnabled(true);
    layerView_->setAcceptDrops(true);
    layerView_->setDropIndicatorShown(true);
    layerView_->setSelectionBehavior(QAbstractItemView::SelectRows);
    layerView_->setSelectionMode(QAbstractItemView::SingleSelection);
    layerView_->setDragDropMode(QAbstractItemView::InternalMove);
    layerView_->setDefaultDropAction(Qt::MoveAction);
    // With overwriting on, Qt would clear the source cells after a move. Off, it asks the model to
    // remove the row instead, a request that LayerModel leaves without effect because it has
    // already moved the row itself.
    layerView_->setDragDropOverwriteMode(false);
    layerView_->setContextMenuPolicy(Qt::CustomContextMenu);

    propertyView_->horizontalHeader()->setStretchLastSection(true);
    propertyView_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    propertyView_->verticalHeader()->hide();
    propertyView_->setAlternatingRowColors(true);
    propertyView_->setSelectionMode(QAbstractItemView::NoSelection);

    setWindowTitle(QStringLiteral("属性栏"));
    // The widget is a member of the toolbox, not a heap object. It is destroyed before the QWidget
    // base deletes its children and leaves its parent then, so it is not deleted twice; the page
    // holding it must therefore not be destroyed before the toolbox.
    selectedLayout_->addWidget(&selectedProperty_);

    // Not part of the Form: this page is added last, after the current index was set, so it gets
    // index 3 and leaves the opened page unchanged.
    cellTree_ = new QTreeView(tabWidget_);
    cellTree_->setModel(cellModel_);
    cellTree_->setAlternatingRowColors(true);
    cellTree_->setRootIsDecorated(true);
    // A double click toggles the visibility of a Cell (connected below), so it must not also
    // expand the row or start an editor.
    cellTree_->setExpandsOnDoubleClick(false);
    cellTree_->setSelectionBehavior(QAbstractItemView::SelectRows);
    cellTree_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    cellTree_->setContextMenuPolicy(Qt::CustomContextMenu);
    cellTree_->header()->setStretchLastSection(true);
    tabWidget_->addTab(cellTree_, QStringLiteral("Cell结构"));

    connect(cellTree_, &QTreeView::doubleClicked, this,
            [this](const QModelIndex& index) { cellModel_->toggleCellVisibility(index); });
    connect(cellTree_, &QWidget::customContextMenuRequested, this, &PropertyToolBox::showCellTreeMenu);
    connect(layerModel_, &LayerModel::layerVisibilityChanged, this, &PropertyToolBox::layerVisibilityChanged);
    connect(layerModel_, &LayerModel::layerOrderChanged, this, &PropertyToolBox::layerOrderChanged);
    connect(layerView_, &QAbstractItemView::doubleClicked, this, &PropertyToolBox::toggleLayerRowVisibility);
    connect(layerView_, &QWidget::customContextMenuRequested, this, &PropertyToolBox::showLayerMenu);
    connect(baseModel_, &BasePropertyModel::BasePropertyDataChanged, this, &PropertyToolBox::BasePropertyDataChanged);
    connect(cellModel_, &DisplayCellTreeModel::documentChanged, this, [this](const DisplayDocument& document) {
        if (registry_ != nullptr) registry_->setActiveDocument(document);
    });

    // Comes last because it uses the views and models set up above.
    refreshAll();
}

// Defined here, where Form is complete; in the header it is just declared, and unique_ptr cannot
// delete an incomplete type.
PropertyToolBox::~PropertyToolBox() { form_.reset(); }

// The result is a raw pointer for immediate use. Don't store it across anything that runs the
// event loop, as the tab may close meanwhile.
ShapeDrawDialog* PropertyToolBox::activeTab() const {
    return registry_ != nullptr ? registry_->activeDialog().data() : nullptr;
}

void PropertyToolBox::refreshAll() {
    refreshBaseProperties();
    reloadLayerTable();
    reloadCellTree();
    selectedProperty_.refreshFromActiveTab();
    update();
}

void PropertyToolBox::refreshBaseProperties() {
    const CanvasViewState* state = registry_ != nullptr ? registry_->activeViewState() : nullptr;
    if (state == nullptr) {
        baseLabel_->show();
        return;
    }
    baseLabel_->hide();
    BasePropertyData properties;
    properties.valid = true;
    properties.useWorkArea = state->useWorkArea;
    properties.mainFieldHeight = state->mainFieldHeight;
    properties.mainFieldWidth = state->mainFieldWidth;
    properties.mainFieldX = state->mainFieldStartX;
    properties.mainFieldY = state->mainFieldStartY;
    // The extents are unsigned in the view state but signed in the property record, hence the
    // clamping; the origins are copied as they are.
    properties.viewportWidth = saturatedExtent(state->viewport.widthPm);
    properties.viewportHeight = saturatedExtent(state->viewport.heightPm);
    properties.viewportX = state->viewport.originXPm;
    properties.viewportY = state->viewport.originYPm;
    properties.selectOrMagnifier = state->selectOrMagnifier;
    properties.showCoord = state->showCoord;
    properties.showLegend = state->showLegend;
    properties.showGrid = state->showGrid;
    properties.showMousePoint = state->showMousePoint;
    properties.showId = state->showId;
    properties.showTime = state->showTime;
    const ShapeDrawDialog* tab = activeTab();
    // Canvas mode 0 is what this class treats as persistent; reloadCellTree uses the same test for
    // its read-only flag.
    properties.persistentCanvas = tab != nullptr && tab->canvasMode() == 0;
    baseModel_->setBasePropertyData(properties);
}

void PropertyToolBox::refreshCellTree() { reloadCellTree(); }

void PropertyToolBox::refreshSelection() { selectedProperty_.refreshFromActiveTab(); }

// Rebuilds the table from scratch, which is also how a refused visibility or order change is
// undone. Without layers the label takes the place of the table.
void PropertyToolBox::reloadLayerTable() {
    if (registry_ == nullptr || !registry_->activeHasLayers()) {
        layerLabel_->show();
        layerView_->hide();
        layerModel_->clear();
        return;
    }
    layerLabel_->hide();
    layerView_->show();
    // appendLayer adds to what is there, so without this the rows would double on each reload.
    layerModel_->clear();
    layerView_->horizontalHeader()->setStretchLastSection(true);
    layerView_->setSelectionBehavior(QAbstractItemView::SelectRows);
    layerView_->setEditTriggers(QAbstractItemView::AllEditTriggers);
    QList<Layer> layers;
    registry_->activeLayers(layers);
    // Filling in the tab's order keeps row n equal to the tab's layer n. appendLayer sends no
    // layer signal, so a reload does not echo back to the registry as an edit.
    for (const Layer& layer : std::as_const(layers)) {
        layerModel_->appendLayer(layer.name, layer.color, layer.visible, layer.editable, layer.number);
    }
}

// Picks the source of the tree in three steps: the projection of a native preview, then a
// single-Cell document for a stored layout, and otherwise a full copy of the active document. Each
// path sets both model properties again, so nothing remains from the previous tab.
void PropertyToolBox::reloadCellTree() {
    ShapeDrawDialog* tab = activeTab();
    if (tab != nullptr && tab->isNativePreview()) {
        cellTree_->setEnabled(true);
        cellModel_->setProperty("p2PersistentReadonly", true);
        // An empty pointer replaces the target an earlier reload may have stored; on this path the
        // model gets a visibility callback instead.
        cellModel_->setProperty("p3CellVisibilityCommandTarget", QVariant::fromValue(QPointer<ShapeDrawDialog>()));
        // The optional is empty when the tab has no current projection; the baseline is shown
        // then.
        const std::optional<NativeLayoutSummary>& current = tab->cellProjection();
        cellModel_->setCellProjection(current ? *current : tab->nativeBaselineProjection(), visibilityCallbackFor(tab));
        cellTree_->expandToDepth(1);
        updateCellTreeBorder();
        return;
    }
    // The last condition does work: setSingleCellDocument loads the model. It must stay last, so
    // that it runs for a mode 0 tab with a matching source kind only, and when it returns false
    // the code below loads a full copy instead.
    if (tab != nullptr && tab->canvasMode() == 0 &&
        (tab->viewState().sourceKind == QLatin1String("db") ||
         tab->viewState().sourceKind == QLatin1String("cut_result")) &&
        cellModel_->setSingleCellDocument(tab->displayDocument(), visibilityCallbackFor(tab))) {
        cellTree_->setEnabled(true);
        cellModel_->setProperty("p2PersistentReadonly", true);
        cellModel_->setProperty("p3CellVisibilityCommandTarget", QVariant::fromValue(QPointer<ShapeDrawDialog>()));
        cellTree_->expandToDepth(1);
        updateCellTreeBorder();
        return;
    }
    // Stands in when there is nothing to copy: the model still receives a document, which replaces
    // the old tab's content, and the tree is disabled.
    DisplayDocument copy("top");
    const bool copied = registry_ != nullptr && registry_->copyActiveDocument(copy);
    cellTree_->setEnabled(copied);
    const bool persistent = tab != nullptr && tab->canvasMode() == 0;
    cellModel_->setProperty("p2PersistentReadonly", persistent);
    // A mode 0 tab that ends up here is passed as the target, since this path hands the model no
    // callback. Other modes get an empty pointer.
    cellModel_->setProperty("p3CellVisibilityCommandTarget",
                            QVariant::fromValue(persistent ? QPointer<ShapeDrawDialog>(tab) : QPointer<ShapeDrawDialog>()));
    cellModel_->setDocument(std::move(copy));
    if (copied) cellTree_->expandToDepth(1);
    updateCellTreeBorder();
}

// Red is tested first because both colours can apply: a tab outside mode 0 with unsaved edits also
// satisfies cellEditingAvailable, and would show orange if the order were reversed.
void PropertyToolBox::updateCellTreeBorder() {
    const DocumentEditState state = cellModel_->document().editState();
    const ShapeDrawDialog* tab = activeTab();
    if (state == DocumentEditState::Modified || state == DocumentEditState::Conflict ||
        (tab != nullptr && tab->hasUnsavedEdits())) {
        cellTree_->setStyleSheet(QStringLiteral("QTreeView { border: 2px solid #FF3B30; }"));
    } else if (state == DocumentEditState::Editing || cellEditingAvailable()) {
        cellTree_->setStyleSheet(QStringLiteral("QTreeView { border: 2px solid #FF9500; }"));
    } else {
        cellTree_->setStyleSheet(QString());
    }
}

// Mode 0 rules editing out whatever the tab reports. With unsaved edits in mode 0 this answers
// false, yet updateCellTreeBorder still draws red, as it asks the tab directly.
bool PropertyToolBox::cellEditingAvailable() const {
    ShapeDrawDialog* tab = activeTab();
    return tab != nullptr && tab->canvasMode() != 0 && (tab->canBeginEditSession() || tab->hasUnsavedEdits());
}

// A double click in any column acts on the check box of that row. Checked becomes unchecked and
// any other state becomes checked; going through setData makes the model signal the change, which
// leads to layerVisibilityChanged.
void PropertyToolBox::toggleLayerRowVisibility(const QModelIndex& index) {
    if (!index.isValid()) return;
    const QModelIndex visibleCell = layerModel_->index(index.row(), kLayerVisibleColumn);
    const int state = visibleCell.data(Qt::CheckStateRole).toInt();
    layerModel_->setData(visibleCell, state == Qt::Checked ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
}

void PropertyToolBox::showLayerMenu(const QPoint& position) {
    const QModelIndex index = layerView_->indexAt(position);
    if (!index.isValid() || registry_ == nullptr) return;
    QList<Layer> layers;
    registry_->activeLayers(layers);
    // The table may lag behind the tab, so a row the tab no longer has gets no menu.
    if (index.row() >= layers.size()) return;
    const int layerNumber = layerModel_->layers().at(index.row()).number;
    QMenu menu(this);
    QAction* batch = menu.addAction(QStringLiteral("批量修改本层剂量…"));
    // The layer number is captured by value, not the row: the menu runs its own event loop, in
    // which the table may be reloaded. Without a view state the Cell name passed on is empty.
    connect(batch, &QAction::triggered, this, [this, layerNumber] {
        const CanvasViewState* state = registry_ != nullptr ? registry_->activeViewState() : nullptr;
        selectedProperty_.prepareBatchDose(state != nullptr ? state->sourceCellName : QString(), layerNumber);
        emit shapePropertiesRequested();
    });
    // The position is relative to the viewport, not to the view, whose headers would shift the
    // menu. exec blocks until the menu closes, so the menu can live on the stack.
    menu.exec(layerView_->viewport()->mapToGlobal(position));
}

// The model already shows the new state, so success needs nothing more; a refusal has to put the
// old one back.
void PropertyToolBox::layerVisibilityChanged(Layer layer) {
    if (registry_ == nullptr) return;
    const CanvasCommandResult result = registry_->applyLayerStyle(layer);
    if (result.ok) return;
    // The layer model is still inside setData (it signals dataChanged for the
    // row after this returns): restore the table once it has returned.
    const QString message = result.message.isEmpty() ? QStringLiteral("图层设置未被应用，已恢复原状态") : result.message;
    // With this as context, Qt drops the queued call if the toolbox is destroyed first. The
    // message is captured by value because the result is gone by then.
    QMetaObject::invokeMethod(
        this,
        [this, message] {
            reloadLayerTable();
            auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("图层设置失败"), message, QMessageBox::Ok,
                                        this);
            // The box is shown without blocking, so no local can own it; it deletes itself when
            // closed, or goes with the toolbox as its parent.
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setModal(false);
            box->show();
        },
        Qt::QueuedConnection);
}

// The model has already moved the row when this runs, so an accepted order needs no reload.
void PropertyToolBox::layerOrderChanged(QStringList ids) {
    if (registry_ == nullptr) return;
    if (registry_->applyLayerOrder(ids)) return;
    // Still inside the model's drop: restore the old order once it returns.
    QMetaObject::invokeMethod(this, [this] { reloadLayerTable(); }, Qt::QueuedConnection);
}

// Receives the whole property record, not just the field that changed, and passes it on unaltered.
void PropertyToolBox::BasePropertyDataChanged(BasePropertyData properties) {
    if (registry_ != nullptr) registry_->applyBasePropertyData(properties);
}
