// The panel's widgets, its refresh from the active tab, the form of one shape
// and its save.

#include "panels/SelectedProperty.h"

#include <QAbstractItemView>
#include <QAbstractListModel>
#include <QComboBox>
#include <QEventLoop>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableWidget>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "db/TvDBUtils.h"
#include "display/ShapePropertySave.h"
#include "display/ShapeSourceKeyStore.h"
#include "shapes/TvShape.h"
#include "tabs/LayoutTabRegistry.h"
#include "tabs/ShapeDrawDialog.h"
#include "tabs/ShapeInstanceLookup.h"
#include "tabs/ShapePropertySaveJob.h"
#include "utils/BackgroundPool.h"

namespace {

QString fromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

std::atomic<std::size_t> resolveShapesOnWorker{5000};
// A database file this large holds source rows by the million: without the
// keys a shape's row is found by reading every row of its cell (one arrayed
// as an SRAM's bit cell is holds millions), seconds the GUI thread must not
// wait however few shapes the layout draws.
std::atomic<std::int64_t> keylessOnWorkerFromBytes{std::int64_t{256} << 20};

// What the panel lets go of for a large selection is freed on a worker: the
// last hold of a million selected records, or of a million rows, takes long
// to free.
constexpr std::size_t kFreeAwayFrom = 4096;

template <typename T>
void releaseAway(T held, std::size_t size) {
    if (size < kFreeAwayFrom) return;
    auto away = std::make_shared<T>(std::move(held));
    backgroundPool().start([away = std::move(away)]() mutable { away.reset(); });
}

}  // namespace

// The items of "SelectedList", made when the list shows them: a large
// selection would otherwise cost an item object and its text per shape.
// Either plain texts or, for resolved rows, "ID %1 · %2 · 层 %3" of a row
// id and of the shared selection's record it came from. No item data.
class SelectedListModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    struct Row {
        std::int64_t rowId = -1;
        std::size_t record = 0;
    };

    int rowCount(const QModelIndex& parent = QModelIndex()) const override {
        if (parent.isValid()) return 0;
        return static_cast<int>(texts_.isEmpty() ? rows_.size() : static_cast<std::size_t>(texts_.size()));
    }

    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::EditRole)) return {};
        const auto row = static_cast<std::size_t>(index.row());
        if (!texts_.isEmpty()) return row < static_cast<std::size_t>(texts_.size()) ? texts_.at(index.row()) : QVariant();
        if (row >= rows_.size()) return {};
        const DisplayShapeId& shape = (*selection_)[rows_[row].record].shape;
        return rowText_.arg(rows_[row].rowId).arg(fromUtf8(shape.cellName)).arg(shape.layer);
    }

    bool removeRows(int row, int count, const QModelIndex& parent = QModelIndex()) override {
        if (parent.isValid() || row != 0 || count != rowCount()) return false;  // the panel only clears it
        clear();
        return true;
    }

    void clear() {
        if (rowCount() == 0) return;
        beginRemoveRows(QModelIndex(), 0, rowCount() - 1);
        texts_.clear();
        const std::size_t size = std::max(rows_.size(), selection_ ? selection_->size() : 0);
        releaseAway(std::exchange(rows_, {}), size);
        releaseAway(std::exchange(selection_, {}), size);
        endRemoveRows();
    }

    // Both fill an empty list in one insertion, as QComboBox::addItems does.
    void setTexts(QStringList texts) {
        clear();
        if (texts.isEmpty()) return;
        beginInsertRows(QModelIndex(), 0, static_cast<int>(texts.size()) - 1);
        texts_ = std::move(texts);
        endInsertRows();
    }
    void setRows(CanvasViewState::SharedRecords selection, std::vector<Row> rows, const QString& rowText) {
        clear();
        if (rows.empty()) return;
        beginInsertRows(QModelIndex(), 0, static_cast<int>(rows.size()) - 1);
        selection_ = std::move(selection);
        rows_ = std::move(rows);
        rowText_ = rowText;
        endInsertRows();
    }

private:
    QStringList texts_;
    CanvasViewState::SharedRecords selection_;
    std::vector<Row> rows_;
    QString rowText_;
};

struct SelectedProperty::Resolution {
    QString path;
    QPointer<ShapeDrawDialog> tab;  // read on the GUI thread only
    CanvasViewState::SharedRecords selection;
    std::shared_ptr<const ShapeSourceKeys> keys;  // of the file as it was when asked
    std::atomic<bool> cancelled{false};

    bool opened = false;
    bool gdsBacked = false;
    std::vector<ShapeInstanceRow> entries;
    std::vector<SelectedListModel::Row> rows;  // one per entry
    bool firstRead = false;
    ShapeProperties first;
    QString firstError;
};

namespace {

// The refresh's database steps: resolve the selection's rows in order (a
// shape that does not resolve is skipped) and read the first one. Touches no
// widget; stops early, leaving nothing to show, once cancelled is raised.
void resolveSelection(SelectedProperty::Resolution& r) {
    ScopedSpatialiteDb db;
    if (!db.open(r.path.toStdString(), SQLITE_OPEN_READONLY)) {
        db.close();
        return;
    }
    r.opened = true;
    r.gdsBacked = tableExists(db.handle, "GDSShapeSources");
    const std::vector<SelectedShapeRecord>& selected = *r.selection;
    std::vector<ResolvedShapeRow> resolved;
    if (!resolveShapeDatabaseRows(
            db.handle, selected.size(), [&](std::size_t i) -> const DisplayShapeId& { return selected[i].shape; },
            resolved, &r.cancelled, r.keys.get())) {
        return;
    }
    r.rows.reserve(resolved.size());
    r.entries.reserve(resolved.size());
    for (std::size_t i = 0; i < resolved.size(); ++i) {
        if (!resolved[i].resolved) continue;
        r.rows.push_back({resolved[i].key.rowId, i});
        r.entries.push_back({std::move(resolved[i].key.tableName), r.rows.back().rowId, selected[i].shape.displayId});
    }
    if (!r.entries.empty()) {
        r.firstRead = readShapePropertiesInto(db.handle, {r.entries.front().tableName, r.entries.front().rowId},
                                              r.first, r.firstError);
    }
    db.close();
}

}  // namespace

void SelectedProperty::readShapeKeys(const QString& path) {
    // Begun by the tab as its open began, in most cases read already.
    keysPath_ = path;
    keysReading_ = ShapeSourceKeyStore::instance().request(path, ShapeSourceKeyStore::Urgency::Wanted, this, [this, path] {
        if (keysPath_ == path) keysReading_ = ShapeSourceKeyStore::instance().isReading(path);
    });
}

std::shared_ptr<const ShapeSourceKeys> SelectedProperty::currentShapeKeys(const QString& path) const {
    return ShapeSourceKeyStore::instance().keys(path);
}

void SelectedProperty::setResolveOnWorkerFrom(std::size_t shapes) { resolveShapesOnWorker = shapes; }

std::size_t SelectedProperty::resolveOnWorkerFrom() { return resolveShapesOnWorker.load(); }

std::int64_t SelectedProperty::setKeylessOnWorkerFrom(std::int64_t bytes) { return keylessOnWorkerFromBytes.exchange(bytes); }

SelectedProperty::SelectedProperty(LayoutTabRegistry* registry, QWidget* parent)
    : QWidget(parent), registry_(registry) {
    setObjectName(QStringLiteral("ShapePropertiesPanel"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);

    auto* scopeRow = new QHBoxLayout;
    cellScope_ = new QComboBox(this);
    cellScope_->setObjectName(QStringLiteral("propertyCellScope"));
    cellScope_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    cellScope_->setMinimumContentsLength(6);
    cellScope_->setAccessibleName(tr("查找与批量操作的 Cell 范围"));
    layerScope_ = new QComboBox(this);
    layerScope_->setObjectName(QStringLiteral("propertyLayerScope"));
    layerScope_->setAccessibleName(tr("查找与批量操作的图层范围"));
    scopeRow->addWidget(cellScope_, 2);
    scopeRow->addWidget(layerScope_, 1);
    layout->addLayout(scopeRow);

    auto* findRow = new QHBoxLayout;
    searchId_ = new QLineEdit(this);
    searchId_->setObjectName(QStringLiteral("propertySearchId"));
    searchId_->setPlaceholderText(tr("图形 ID（当前画布）"));
    searchId_->setAccessibleName(tr("当前画布的图形 ID"));
    find_ = new QPushButton(tr("查找"), this);
    find_->setObjectName(QStringLiteral("propertyFind"));
    previous_ = new QPushButton(tr("上一个"), this);
    previous_->setObjectName(QStringLiteral("propertyPrevious"));
    next_ = new QPushButton(tr("下一个"), this);
    next_->setObjectName(QStringLiteral("propertyNext"));
    findRow->addWidget(searchId_, 1);
    findRow->addWidget(find_);
    findRow->addWidget(previous_);
    findRow->addWidget(next_);
    layout->addLayout(findRow);

    selectedList_ = new QComboBox(this);
    selectedList_->setObjectName(QStringLiteral("SelectedList"));
    listModel_ = new SelectedListModel(selectedList_);
    selectedList_->setModel(listModel_);
    resolvePool_ = std::make_unique<QThreadPool>();
    resolvePool_->setMaxThreadCount(1);
    layout->addWidget(selectedList_);

    table_ = new QTableWidget(0, 2, this);
    table_->setObjectName(QStringLiteral("shapePropertyTable"));
    table_->setHorizontalHeaderLabels({tr("属性"), tr("值")});
    table_->verticalHeader()->hide();
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    table_->setAlternatingRowColors(true);
    layout->addWidget(table_, 3);

    geometryDetails_ = new QPushButton(tr("高级几何"), this);
    geometryDetails_->setObjectName(QStringLiteral("propertyGeometryDetails"));
    geometryDetails_->setCheckable(true);
    layout->addWidget(geometryDetails_, 0, Qt::AlignLeft);

    pointsLabel_ = new QLabel(tr("坐标点（µm，每行 X, Y）"), this);
    layout->addWidget(pointsLabel_);
    points_ = new QPlainTextEdit(this);
    points_->setObjectName(QStringLiteral("propertyPoints"));
    points_->setMinimumHeight(85);
    points_->setPlaceholderText(tr("每行一个坐标点：X, Y"));
    layout->addWidget(points_, 1);

    auto* saveRow = new QHBoxLayout;
    save_ = new QPushButton(tr("保存"), this);
    save_->setObjectName(QStringLiteral("propertySave"));
    cancel_ = new QPushButton(tr("取消修改"), this);
    cancel_->setObjectName(QStringLiteral("propertyCancel"));
    saveRow->addWidget(save_);
    saveRow->addWidget(cancel_);
    layout->addLayout(saveRow);

    batchDose_ = new QLineEdit(this);
    batchDose_->setObjectName(QStringLiteral("propertyBatchDose"));
    batchDose_->setPlaceholderText(tr("批量剂量 0–100"));
    batchDose_->setAccessibleName(tr("批量剂量，0 到 100"));
    layout->addWidget(batchDose_);

    auto* batchRow = new QHBoxLayout;
    batchSelection_ = new QPushButton(tr("应用到多选"), this);
    batchSelection_->setObjectName(QStringLiteral("propertyBatchSelection"));
    batchCell_ = new QPushButton(tr("修改 Cell 剂量"), this);
    batchCell_->setObjectName(QStringLiteral("propertyBatchCell"));
    batchCell_->setToolTip(tr("修改所选 Cell 的全部层；按入库后的 Cell 范围，不递归修改其他 Cell 定义"));
    batchLayer_ = new QPushButton(tr("修改图层剂量"), this);
    batchLayer_->setObjectName(QStringLiteral("propertyBatchLayer"));
    batchLayer_->setToolTip(tr("修改上方 Cell／层筛选范围；全部 Cell 表示当前数据库同层"));
    batchRow->addWidget(batchSelection_);
    batchRow->addWidget(batchCell_);
    batchRow->addWidget(batchLayer_);
    layout->addLayout(batchRow);

    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("propertyStatus"));
    status_->setWordWrap(true);
    layout->addWidget(status_);

    auto* progressRow = new QHBoxLayout;
    saveProgress_ = new QProgressBar(this);
    saveProgress_->setObjectName(QStringLiteral("propertySaveProgress"));
    saveProgress_->setRange(0, 100);
    saveProgress_->hide();
    saveCancel_ = new QPushButton(QStringLiteral("取消"), this);
    saveCancel_->setObjectName(QStringLiteral("propertySaveCancel"));
    saveCancel_->hide();
    progressRow->addWidget(saveProgress_, 1);
    progressRow->addWidget(saveCancel_);
    layout->addLayout(progressRow);

    connect(find_, &QPushButton::clicked, this, [this] { findShapeById(0); });
    connect(searchId_, &QLineEdit::returnPressed, this, [this] { findShapeById(0); });
    connect(previous_, &QPushButton::clicked, this, [this] { findShapeById(-1); });
    connect(next_, &QPushButton::clicked, this, [this] { findShapeById(1); });
    connect(selectedList_, &QComboBox::currentTextChanged, this, &SelectedProperty::currentTextChanged);
    connect(table_, &QTableWidget::itemChanged, this, [this] { markDirty(); });
    connect(points_, &QPlainTextEdit::textChanged, this, [this] { markDirty(); });
    connect(save_, &QPushButton::clicked, this, [this] { saveEdits(); });
    connect(cancel_, &QPushButton::clicked, this, [this] {
        if (busy_) return;
        dirty_ = false;
        refreshFromActiveTab();
    });
    connect(batchSelection_, &QPushButton::clicked, this, [this] { applyBatchDose(0); });
    connect(batchCell_, &QPushButton::clicked, this, [this] { applyBatchDose(1); });
    connect(batchLayer_, &QPushButton::clicked, this, [this] { applyBatchDose(2); });
    const auto enableSteps = [this] {
        previous_->setEnabled(true);
        next_->setEnabled(true);
    };
    connect(cellScope_, &QComboBox::currentIndexChanged, this, enableSteps);
    connect(layerScope_, &QComboBox::currentIndexChanged, this, enableSteps);
    connect(geometryDetails_, &QPushButton::toggled, this, [this] { applyGeometryDetailsVisibility(); });
    connect(saveCancel_, &QPushButton::clicked, this, [this] {
        if (saveJob_) saveJob_->cancel();
        if (busyCancel_) busyCancel_->store(true);
        if (mirrorWait_) {
            mirrorWaitCancelled_ = true;
            mirrorWait_->quit();
        }
        saveCancel_->setEnabled(false);
    });
    mirrorRetry_.setSingleShot(true);
    mirrorRetry_.setInterval(200);
    connect(&mirrorRetry_, &QTimer::timeout, this, [this] { resumeMirrorCheck(); });

    refreshFromActiveTab();
}

SelectedProperty::~SelectedProperty() {
    // Work still running is cancelled (a save's tabs put back) and waited
    // for before the widgets go.
    if (busyCancel_) busyCancel_->store(true);
    if (resolving_) resolving_->cancelled.store(true);
    saveJob_.reset();
    busyWork_.waitForFinished();
    endMirrorChecks();
    resolvePool_->waitForDone();
    if (busyLoop_) busyLoop_->quit();
}

bool SelectedProperty::waitBusy(QEventLoop& loop) {
    const QPointer<SelectedProperty> self(this);
    busy_ = true;
    busyLoop_ = &loop;
    saveProgress_->setValue(0);
    saveProgress_->show();
    saveCancel_->setEnabled(true);
    saveCancel_->show();
    loop.exec();
    if (!self) return false;
    busy_ = false;
    busyLoop_ = nullptr;
    saveProgress_->hide();
    saveCancel_->hide();
    return true;
}

bool SelectedProperty::runBusy(const BusyWork& work) {
    QEventLoop loop;
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    busyCancel_ = cancelled;
    // Queued to the panel, which waits for the work before it goes.
    const auto report = [this](int percent) {
        QMetaObject::invokeMethod(this, [this, percent] { saveProgress_->setValue(percent); }, Qt::QueuedConnection);
    };
    QFutureWatcher<void> watcher;
    QObject::connect(&watcher, &QFutureWatcher<void>::finished, &loop, &QEventLoop::quit);
    busyWork_ = QtConcurrent::run(&backgroundPool(), [work, cancelled, report] { work(*cancelled, report); });
    watcher.setFuture(busyWork_);
    if (!waitBusy(loop)) return false;
    busyWork_ = QFuture<void>();
    busyCancel_.reset();
    return true;
}

bool SelectedProperty::runSave(const QString& path, std::vector<ShapePropertyEdit> edits, QString& error) {
    QEventLoop loop;
    bool ended = false;
    bool saved = false;
    QString message;
    std::shared_ptr<ShapePropertySaveJob> job = registry_->startSaveShapeProperties(
        path, std::move(edits), [this](int percent) { saveProgress_->setValue(percent); },
        [&](bool committed, const QString& text) {
            ended = true;
            saved = committed;
            message = text;
            loop.quit();
        });
    if (!ended) {
        saveJob_ = std::move(job);
        if (!waitBusy(loop)) return false;
        saveJob_.reset();
    }
    error = message;
    return saved;
}

void SelectedProperty::setStatus(const QString& text) {
    if (resolving_) laterStatus_ = text;
    status_->setText(text);
}

void SelectedProperty::clearForm() {
    current_.reset();
    const std::size_t entries = entries_.size();
    releaseAway(std::exchange(entries_, {}), entries);
    previewRecords_.clear();
    listModel_->clear();
    table_->setRowCount(0);
    points_->clear();
    rowKeys_.clear();
    shownAngles_.clear();
    pointsEditable_ = false;
    points_->setReadOnly(true);
    save_->setEnabled(false);
    cancel_->setEnabled(false);
    applyGeometryDetailsVisibility();
}

void SelectedProperty::refreshFromActiveTab() {
    if (loading_) return;
    loading_ = true;
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{loading_};

    ShapeDrawDialog* active = registry_ != nullptr ? registry_->activeDialog().data() : nullptr;
    // A tab may have closed: a check of a database no tab shows stops.
    lookAtUnshownMirrorChecks();
    if (dirty_ && tab_) {
        setStatus(tr("有未保存修改；请保存或取消后切换属性。"));
        return;
    }
    dirty_ = false;
    // An ID names a row of one tab's database: the field does not carry it
    // into another tab or another database.
    if (active != tab_.data() || active == nullptr || active->displayDatabasePath() != databasePath_) {
        searchId_->clear();
    }
    tab_ = active;
    if (resolving_) resolving_->cancelled.store(true);
    resolving_.reset();
    laterStatus_.reset();
    clearForm();
    if (active == nullptr) {
        setStatus(tr("请选择图形。"));
        return;
    }

    const QString path = active->displayDatabasePath();
    if (path.isEmpty()) {
        showPreviewSelection(active);
        return;
    }

    if (path != catalogPath_ || cellScope_->count() == 0) {
        databasePath_ = path;
        catalogPath_.clear();
        catalog_.clear();
        cellScope_->clear();
        layerScope_->clear();
        cellScope_->addItem(tr("全部 Cell"), QString());
        layerScope_->addItem(tr("全部层"), -1);
        QString error;
        if (!readGraphCatalogFromFile(path, catalog_, error)) {
            // The path is not remembered: the next refresh reads again, so a
            // database locked for a moment does not leave the scope empty.
            catalog_.clear();
            showPreviewSelection(active);
            return;
        }
        catalogPath_ = path;
        std::set<std::string> cells;
        std::set<int> layers;
        for (const GraphCatalogEntry& row : catalog_) {
            cells.insert(row.cellName);
            layers.insert(row.layer);
        }
        for (const std::string& cell : cells) cellScope_->addItem(fromUtf8(cell), fromUtf8(cell));
        for (const int layer : layers) layerScope_->addItem(tr("层 %1").arg(layer), layer);
        const CanvasViewState& view = active->viewState();
        const int cellIndex = cellScope_->findData(view.sourceCellName, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (cellIndex >= 0) cellScope_->setCurrentIndex(cellIndex);
        const int layerIndex = layerScope_->findData(view.layer, Qt::UserRole, Qt::MatchExactly);
        if (layerIndex >= 0) layerScope_->setCurrentIndex(layerIndex);
    }
    databasePath_ = path;
    // Started as soon as the database is shown, and again once its file
    // changed: read by the time a batch is asked for.
    if (catalogPath_ == path) mirrorRefusals(path, catalog_, MirrorAsk::Background);
    // So are the index a find goes from a row to its shapes by (made
    // first) and the rows 上一个 and 下一个 step through.
    active->shapeLookup().sortedRows(active->displayDocument(), path);

    auto resolution = std::make_shared<Resolution>();
    resolution->path = path;
    resolution->tab = active;
    resolution->selection = active->viewState().selectedShapes();
    if (active->isGdsSource()) {
        // Read as soon as the database is shown: by the first click on a
        // layout of millions of source rows, a shape's row is looked up
        // instead of read with every row of its cell (a few thousand shapes
        // of a hierarchy may stand for millions of rows).
        readShapeKeys(path);
        resolution->keys = currentShapeKeys(path);
    }
    const std::size_t onWorkerFrom = resolveOnWorkerFrom();
    const bool keylessAndLarge = onWorkerFrom != std::numeric_limits<std::size_t>::max() && active->isGdsSource() &&
                                 !resolution->keys && QFileInfo(path).size() >= keylessOnWorkerFromBytes.load();
    if (active->displayDocument().shapeCount() < onWorkerFrom && !keylessAndLarge) {
        resolveSelection(*resolution);
        showResolution(*resolution, active);
        return;
    }
    resolving_ = resolution;
    // The panel waits for its pool before it goes, so the answer is posted
    // to a living panel (or dropped with it).
    resolvePool_->start([this, resolution] {
        resolveSelection(*resolution);
        QMetaObject::invokeMethod(
            this,
            [this, resolution]() mutable {
                takeResolution(resolution);
                const std::size_t size = resolution->selection->size();
                releaseAway(std::move(resolution), size);
            },
            Qt::QueuedConnection);
    });
}

void SelectedProperty::takeResolution(const std::shared_ptr<Resolution>& resolution) {
    if (resolution != resolving_) return;  // a later refresh replaced it
    if (loading_ || busy_) {
        // The panel is inside another step: shown once that has ended.
        QTimer::singleShot(20, this, [this, resolution] { takeResolution(resolution); });
        return;
    }
    ShapeDrawDialog* active = registry_ != nullptr ? registry_->activeDialog().data() : nullptr;
    const bool current = active != nullptr && active == tab_.data() && active == resolution->tab.data() &&
                         active->displayDatabasePath() == resolution->path &&
                         active->viewState().selectedShapes() == resolution->selection;
    resolving_.reset();
    const std::optional<QString> later = std::exchange(laterStatus_, std::nullopt);
    if (!current) {
        refreshFromActiveTab();
        return;
    }
    loading_ = true;
    showResolution(*resolution, active);
    loading_ = false;
    if (later) setStatus(*later);
}

void SelectedProperty::showResolution(Resolution& r, ShapeDrawDialog* active) {
    if (!r.opened) {
        showPreviewSelection(active);
        return;
    }
    gdsBacked_ = r.gdsBacked;
    entries_ = std::move(r.entries);
    listModel_->setRows(r.selection, std::move(r.rows), tr("ID %1 · %2 · 层 %3"));
    if (entries_.empty()) {
        showPreviewSelection(active);
        return;
    }
    if (!r.firstRead) {
        setStatus(r.firstError);
    } else {
        showShape(r.first);
        searchId_->setText(QString::number(r.first.rowId));
        if (entries_.size() >= 2) {
            setStatus(tr("已选 %1 个图形。下方可统一修改剂量；当前表单仅编辑列表中的一项。").arg(entries_.size()));
        }
    }
}

void SelectedProperty::showPreviewSelection(ShapeDrawDialog* tab) {
    const DisplayDocument& document = tab->displayDocument();
    QStringList items;
    const QString itemText = tr("Display_%1_Layer_%2");
    const auto shared = tab->viewState().selectedShapes();
    items.reserve(static_cast<qsizetype>(shared->size()));
    for (const SelectedShapeRecord& selected : *shared) {
        const DisplayShapeId& shape = selected.shape;
        items.append(itemText.arg(shape.displayId).arg(shape.layer));
        ShapeProperties record;
        record.rowId = shape.dbRowId >= 0 ? shape.dbRowId : -1;
        record.catalog.cellName = shape.cellName;
        record.catalog.layer = shape.layer;
        record.dose = shape.dose;
        record.bbox.minX = shape.minX;
        record.bbox.minY = shape.minY;
        record.bbox.maxX = shape.maxX;
        record.bbox.maxY = shape.maxY;
        if (const auto geometry = document.findShapeGeometry(shape.displayId)) {
            record.shapeTypeId = geometry->shapeType;
            record.type = geometry->shapeType >= 0 && geometry->shapeType < static_cast<int>(ShapeType::Invalid)
                              ? shapeTypeName(geometry->shapeType)
                              : "Invalid";
            record.geometry = geometry->primaryPart;
            record.parts = geometry->parts;
        }
        record.geometryEditable = false;
        record.readOnlyReason = tr("预览或缺少标准表映射：属性只读，请先入库。");
        previewRecords_.push_back(std::move(record));
    }
    listModel_->setTexts(std::move(items));
    if (previewRecords_.empty()) {
        setStatus(tr("请选择图形。"));
        return;
    }
    showShape(previewRecords_.front());
}
