// Find by ID and batch dose: operations of the selected-shape panel that work
// on the scope lists rather than on the shape in the form.

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <functional>
#include <set>

#include "db/TvDBUtils.h"
#include "display/ShapePropertySave.h"
#include "display/ShapeSourceKeyStore.h"
#include "panels/SelectedProperty.h"
#include "tabs/LayoutTabRegistry.h"
#include "tabs/ShapeDrawDialog.h"
#include "tabs/ShapePropertySaveJob.h"
#include "utils/BackgroundPool.h"

namespace {

// The state of a database file as far as a reader can tell, as the shape
// source keys are kept by.
QString fileStamp(const QString& path) { return ShapeSourceKeyStore::fileStamp(path); }

// The checks' own threads. A check asked for never queues behind one that
// is stopping, nor behind the pool's other work: on one core the shared
// pool has one thread, and a small layout's answer waited there behind a
// large one's check. A panel runs one check at a time and the one before
// stops within a few rows, so few threads here are ever busy.
QThreadPool& mirrorCheckPool() {
    static QThreadPool* const pool = [] {
        auto* made = new QThreadPool();
        made->setMaxThreadCount(std::max(8, QThread::idealThreadCount()));
        qAddPostRoutine([] { SelectedProperty::waitForMirrorChecks(-1); });
        return made;
    }();
    return *pool;
}

// The rows a batch's early check reads one by one before it leaves the
// answer to the whole check.
constexpr std::size_t kEarlyMirrorRows = 64;

}  // namespace

// The answer of a check of the rows a batch dose save would refuse,
// written on the worker and read on the GUI thread once its future ended.
struct SelectedProperty::MirrorCheck {
    QString path;
    QString stamp;  // the file's state before it was read
    std::set<std::string> tables;
    std::atomic<bool> cancelled{false};
    DoseMirrorCheck outcome = DoseMirrorCheck::Stopped;
    std::map<std::string, QString> refusals;
    QFuture<void> future;  // GUI thread only

    bool covers(const QString& otherPath, const QString& otherStamp, const std::set<std::string>& asked) const {
        return path == otherPath && stamp == otherStamp &&
               std::includes(tables.begin(), tables.end(), asked.begin(), asked.end());
    }
};

std::optional<std::map<std::string, QString>> SelectedProperty::mirrorRefusals(
    const QString& path, const std::vector<GraphCatalogEntry>& catalog, MirrorAsk ask) {
    std::set<std::string> tables;
    for (const GraphCatalogEntry& row : catalog) {
        if (row.role == "source") tables.insert(row.tableName);
    }
    const QString stamp = fileStamp(path);
    if (!mirrorKnown_ || !mirrorKnown_->covers(path, stamp, tables)) {
        // A check the user cancelled is read again when asked for, not
        // behind the user's back at the next click.
        const bool declined = mirrorDeclined_ && mirrorDeclined_->first == path && mirrorDeclined_->second == stamp;
        if (ask == MirrorAsk::Asked) mirrorDeclined_.reset();
        if (ask == MirrorAsk::Asked || !declined) startMirrorCheck(path, std::move(tables));
        return std::nullopt;
    }
    std::map<std::string, QString> refusals;
    for (const auto& [table, refusal] : mirrorKnown_->refusals) {
        if (tables.contains(table)) refusals.emplace(table, refusal);
    }
    return refusals;
}

bool SelectedProperty::waitForMirrorChecks(int msecs) { return mirrorCheckPool().waitForDone(msecs); }

bool SelectedProperty::databaseShown(const QString& path) const {
    return registry_ != nullptr &&
           registry_->anyLiveTab([&](const ShapeDrawDialog& tab) { return tab.displayDatabasePath() == path; });
}

void SelectedProperty::startMirrorCheck(const QString& path, std::set<std::string> tables) {
    const QString stamp = fileStamp(path);
    if (mirrorRunning_ && mirrorRunning_->covers(path, stamp, tables)) return;
    if (mirrorRetry_.isActive() && mirrorNext_ && mirrorNext_->first == path) {
        // A save of this file stopped the last check: read once it had a
        // moment to end (the save refuses checks until then).
        mirrorNext_.emplace(path, std::move(tables));
        return;
    }
    mirrorRetry_.stop();
    mirrorNext_.reset();
    // The check asked for before gives way at once and ends on its own: the
    // new one does not wait for it.
    if (mirrorRunning_) stopMirrorCheck(std::exchange(mirrorRunning_, nullptr));
    auto check = std::make_shared<MirrorCheck>();
    check->path = path;
    check->stamp = stamp;
    check->tables = std::move(tables);
    mirrorRunning_ = check;
    if (registry_ != nullptr && registry_->activeDialog() && registry_->activeDialog()->displayDatabasePath() == path) {
        watchTab(registry_->activeDialog().data());
    }
    auto* watcher = new QFutureWatcher<void>(this);
    connect(watcher, &QFutureWatcher<void>::finished, this, [this, watcher, check] {
        watcher->deleteLater();
        takeMirrorCheck(check);
    });
    check->future = QtConcurrent::run(&mirrorCheckPool(), [check = check.get()] {
        QString error;
        check->outcome = readDoseMirrorRefusals(check->path, {check->tables.begin(), check->tables.end()},
                                                check->refusals, error, &check->cancelled);
    });
    watcher->setFuture(check->future);
}

void SelectedProperty::takeMirrorCheck(const std::shared_ptr<MirrorCheck>& check) {
    if (check != mirrorRunning_) {
        // Stopped before it ended: nothing it read is used.
        std::erase(mirrorStopping_, check);
        return;
    }
    mirrorRunning_.reset();
    // A check that could not read is taken as refusing nothing: the save
    // then says why. One stopped or outdated by a write is not.
    if (check->outcome != DoseMirrorCheck::Stopped && fileStamp(check->path) == check->stamp) {
        mirrorKnown_ = check;
    } else if (check->outcome == DoseMirrorCheck::Stopped) {
        // It gave way to a save of its file.
        if (!mirrorNext_) mirrorNext_.emplace(check->path, check->tables);
        mirrorRetry_.start();
    }
    if (!mirrorRetry_.isActive()) resumeMirrorCheck();
    if (mirrorWait_) mirrorWait_->quit();
}

void SelectedProperty::resumeMirrorCheck() {
    if (mirrorRunning_) return;
    if (auto next = std::exchange(mirrorNext_, std::nullopt)) {
        if (databaseShown(next->first) &&
            (!mirrorKnown_ || !mirrorKnown_->covers(next->first, fileStamp(next->first), next->second))) {
            startMirrorCheck(next->first, std::move(next->second));
        }
        return;
    }
    ShapeDrawDialog* active = registry_ != nullptr ? registry_->activeDialog().data() : nullptr;
    if (active != nullptr && !catalogPath_.isEmpty() && active->displayDatabasePath() == catalogPath_) {
        mirrorRefusals(catalogPath_, catalog_, MirrorAsk::Background);
    }
}

void SelectedProperty::stopMirrorCheck(std::shared_ptr<MirrorCheck> check) {
    check->cancelled.store(true);
    mirrorStopping_.push_back(std::move(check));
    // A batch waiting for the check looks again at what it waits for.
    if (mirrorWait_) mirrorWait_->quit();
}

void SelectedProperty::stopUnshownMirrorChecks() {
    if (mirrorRunning_ && !databaseShown(mirrorRunning_->path)) {
        stopMirrorCheck(std::exchange(mirrorRunning_, nullptr));
    }
    if (mirrorNext_ && !databaseShown(mirrorNext_->first)) {
        mirrorNext_.reset();
        mirrorRetry_.stop();
    }
}

void SelectedProperty::watchTab(ShapeDrawDialog* tab) {
    if (tab == nullptr) return;
    std::erase_if(mirrorTabs_, [](const QPointer<ShapeDrawDialog>& watched) { return watched.isNull(); });
    if (std::find(mirrorTabs_.begin(), mirrorTabs_.end(), tab) != mirrorTabs_.end()) return;
    mirrorTabs_.emplace_back(tab);
    // Looked at once the tab has left the registry: a check of a database
    // no tab shows any more stops.
    connect(tab, &QObject::destroyed, this, [this] { lookAtUnshownMirrorChecks(); });
}

void SelectedProperty::lookAtUnshownMirrorChecks() {
    if (!mirrorRunning_ && !mirrorNext_) return;
    // From the event loop: the registry may be held where a refresh or a
    // tab's end is reached from.
    QTimer::singleShot(0, this, [this] { stopUnshownMirrorChecks(); });
}

void SelectedProperty::endMirrorChecks() {
    mirrorRetry_.stop();
    mirrorNext_.reset();
    if (mirrorRunning_) stopMirrorCheck(std::exchange(mirrorRunning_, nullptr));
    for (const std::shared_ptr<MirrorCheck>& check : mirrorStopping_) check->future.waitForFinished();
    mirrorStopping_.clear();
}

void SelectedProperty::declineMirrorCheck(const QString& path) {
    mirrorDeclined_.emplace(path, fileStamp(path));
    if (mirrorRunning_ && mirrorRunning_->path == path) stopMirrorCheck(std::exchange(mirrorRunning_, nullptr));
    if (mirrorNext_ && mirrorNext_->first == path) {
        mirrorNext_.reset();
        mirrorRetry_.stop();
    }
}

bool SelectedProperty::batchDoseCheckPending() {
    ShapeDrawDialog* active = registry_ != nullptr ? registry_->activeDialog().data() : nullptr;
    const QString path = active != nullptr ? active->displayDatabasePath() : QString();
    if (path.isEmpty()) return false;
    std::vector<GraphCatalogEntry> read;
    QString error;
    if (path != catalogPath_ && !readGraphCatalogFromFile(path, read, error)) return false;
    return !mirrorRefusals(path, path == catalogPath_ ? catalog_ : read).has_value();
}

std::optional<std::map<std::string, QString>> SelectedProperty::awaitMirrorRefusals(
    const QString& path, const std::vector<GraphCatalogEntry>& catalog) {
    std::optional<std::map<std::string, QString>> refusals = mirrorRefusals(path, catalog);
    if (refusals) return refusals;
    const QPointer<ShapeDrawDialog> waitingFor = registry_ != nullptr ? registry_->activeDialog() : nullptr;
    // Refreshes wait, so the scope lists stay what the batch was asked for.
    const bool wasLoading = loading_;
    loading_ = true;
    mirrorWaitCancelled_ = false;
    const QString before = status_->text();
    setStatus(tr("正在检查能否批量修改剂量，请稍候…"));
    saveProgress_->setRange(0, 0);
    bool left = false;
    while (!refusals && !mirrorWaitCancelled_ && !left) {
        QEventLoop loop;
        mirrorWait_ = &loop;
        if (!waitBusy(loop)) return std::nullopt;
        mirrorWait_ = nullptr;
        left = !waitingFor || registry_->activeDialog().data() != waitingFor.data() ||
               waitingFor->displayDatabasePath() != path;
        if (!left && !mirrorWaitCancelled_) refusals = mirrorRefusals(path, catalog);
    }
    saveProgress_->setRange(0, 100);
    loading_ = wasLoading;
    if (mirrorWaitCancelled_) {
        // Nobody waits for the check any more: it stops and frees its core.
        declineMirrorCheck(path);
        setStatus(tr("已取消批量修改剂量。"));
    } else if (left) {
        setStatus(tr("操作目标已变化，请重新确认批量修改范围。"));
    } else {
        setStatus(before);
    }
    return refusals;
}

std::optional<std::optional<std::pair<std::string, QString>>> SelectedProperty::awaitEarlyMirrorRefusal(
    const QString& path, std::vector<std::string> tables) {
    struct Early {
        std::atomic<bool> cancelled{false};
        std::optional<std::pair<std::string, QString>> refusal;
    };
    auto early = std::make_shared<Early>();
    const QPointer<ShapeDrawDialog> waitingFor = registry_ != nullptr ? registry_->activeDialog() : nullptr;
    // Refreshes wait, so the scope lists stay what the batch was asked for.
    const bool wasLoading = loading_;
    loading_ = true;
    const QString before = status_->text();
    setStatus(tr("正在检查能否批量修改剂量，请稍候…"));
    saveProgress_->setRange(0, 0);
    // "取消" raises the read's own flag.
    busyCancel_ = std::shared_ptr<std::atomic<bool>>(early, &early->cancelled);
    QEventLoop loop;
    QFutureWatcher<void> watcher;
    connect(&watcher, &QFutureWatcher<void>::finished, &loop, &QEventLoop::quit);
    QTimer look;
    look.setInterval(20);
    connect(&look, &QTimer::timeout, &loop, [&] {
        if (early->cancelled.load() || !waitingFor || registry_->activeDialog().data() != waitingFor.data()) loop.quit();
    });
    look.start();
    // Not waited for once nobody waits for its answer: it stops within a
    // few rows and lets go of the file on its own.
    watcher.setFuture(QtConcurrent::run(&mirrorCheckPool(), [early, path, tables = std::move(tables)] {
        early->refusal = readEarlyDoseMirrorRefusal(path, tables, kEarlyMirrorRows, &early->cancelled);
    }));
    if (!waitBusy(loop)) return std::nullopt;
    busyCancel_.reset();
    saveProgress_->setRange(0, 100);
    loading_ = wasLoading;
    if (watcher.isFinished() && !early->cancelled.load()) {
        setStatus(before);
        return early->refusal;
    }
    if (early->cancelled.exchange(true)) {
        declineMirrorCheck(path);
        setStatus(tr("已取消批量修改剂量。"));
    } else {
        setStatus(tr("操作目标已变化，请重新确认批量修改范围。"));
    }
    return std::nullopt;
}

QString SelectedProperty::cellDoseRefusal(const QString& cellName) {
    ShapeDrawDialog* active = registry_ != nullptr ? registry_->activeDialog().data() : nullptr;
    const QString path = active != nullptr ? active->displayDatabasePath() : QString();
    if (active != nullptr && (active->isGdsIngestPending() || (path.isEmpty() && active->isNativePreview()))) {
        return tr("预览尚未入库，入库后才能批量修改剂量。");
    }
    if (path.isEmpty()) return tr("此页面没有数据库，不能按 Cell 批量修改剂量。");
    std::vector<GraphCatalogEntry> read;
    QString error;
    if (path != catalogPath_ && !readGraphCatalogFromFile(path, read, error)) {
        return tr("无法读取此数据库的图形表目录，不能按 Cell 批量修改剂量。");
    }
    const std::vector<GraphCatalogEntry>& catalog = path == catalogPath_ ? catalog_ : read;
    const std::string cell = cellName.toStdString();
    std::vector<GraphCatalogEntry> own;
    std::set<std::string> owners;
    for (const GraphCatalogEntry& row : catalog) {
        if (row.cellName == cell) own.push_back(row);
        owners.insert(row.cellName);
    }
    // The save refuses the whole batch for one row it cannot write alone:
    // said here, before a dose is typed.
    const QString checking = tr("正在检查能否批量修改剂量，请稍候…");
    if (!own.empty()) {
        const std::optional<std::map<std::string, QString>> refused = mirrorRefusals(path, catalog);
        if (!refused) return checking;
        for (const GraphCatalogEntry& row : own) {
            if (const auto found = refused->find(row.tableName); found != refused->end()) return found->second;
        }
        return {};
    }
    // A Cell that holds no shape of its own had nothing to store, here or in
    // another Cell's tables.
    if (const std::optional<DisplayCell> shown = active->displayDocument().findCell(cell);
        shown && shown->shapeIds.empty()) {
        return shown->instanceIds.empty()
                   ? tr("此 Cell 是空的，没有图形，不能按 Cell 批量修改剂量。")
                   : tr("此 Cell 是空的：它自身没有图形，只放置其他 Cell，不能按 Cell 批量修改剂量。");
    }
    // A GDS layout is stored flattened into the tables of its top Cell: the
    // shapes of the Cells below have no tables of their own to scope by.
    QStringList names;
    for (const std::string& owner : owners) names << QString::fromStdString(owner);
    if (names.isEmpty()) return tr("数据库中没有此 Cell 的图形。");
    const QString merged = tr("数据库中没有此 Cell 单独保存的图形（已归入“%1”）").arg(names.join(QStringLiteral("”“")));
    const std::optional<std::map<std::string, QString>> checked = mirrorRefusals(path, catalog);
    if (!checked) return checking;
    const std::map<std::string, QString>& refused = *checked;
    if (refused.empty()) return merged + tr("，请在该 Cell 上或按图层批量修改剂量。");
    // Only the layers without refused rows can take a batch.
    std::set<int> refusedLayers;
    std::set<int> layers;
    for (const GraphCatalogEntry& row : catalog) {
        layers.insert(row.layer);
        if (refused.contains(row.tableName)) refusedLayers.insert(row.layer);
    }
    const QString reason = refused.begin()->second;
    if (refusedLayers == layers) return merged + tr("，但其中的图形不能批量修改剂量：%1。").arg(reason);
    QStringList refusedNames;
    for (const int layer : refusedLayers) refusedNames << tr("层 %1").arg(layer);
    return merged + tr("，请按图层批量修改剂量；%1不能批量修改：%2。").arg(refusedNames.join(QStringLiteral("、")), reason);
}

void SelectedProperty::applyBatchDose(int mode) {
    if (busy_ || !confirmLeave() || databasePath_.isEmpty()) return;
    ShapeDrawDialog* active = registry_ != nullptr ? registry_->activeDialog().data() : nullptr;
    if (active == nullptr || active->displayDatabasePath() != databasePath_) {
        refreshFromActiveTab();
        return;
    }

    bool converted = false;
    const double dose = batchDose_->text().trimmed().toDouble(&converted);
    if (!converted || !std::isfinite(dose) || dose < 0.0 || dose > maximumDose()) {
        setStatus(gdsBacked_ ? tr("批量剂量必须在 0 到 65535 之间。") : tr("批量剂量必须在 0 到 100 之间。"));
        return;
    }
    const QString cell = cellScope_->currentIndex() >= 0 ? cellScope_->currentData().toString() : QString();
    const int layer = layerScope_->currentIndex() >= 0 ? layerScope_->currentData().toInt() : -1;
    if ((mode == 1 && cell.isEmpty()) || (mode == 2 && layer < 0)) {
        setStatus(tr("请先选择具体 Cell 或层。"));
        return;
    }

    // The targets are read, and their edits built, on a worker: a scope may
    // hold millions of rows. A batch that is not saved frees them there too.
    enum class Read { Done, Failed, NotOpened };
    Read read = Read::Done;
    std::vector<ShapePropertyEdit> edits;
    QString error;
    const auto dropEdits = [&edits] {
        backgroundPool().start([dropped = std::move(edits)] {});
        edits.clear();
    };
    const QString path = databasePath_;
    const std::vector<std::string> tables = mode == 0 ? std::vector<std::string>() : scopeTables(mode);
    const QPointer<SelectedProperty> self(this);
    // A scope the save would refuse is refused before its rows are read.
    if (mode != 0) {
        // While the whole check still runs, the scope's first rows, checked
        // one by one, may refuse it already (a macro's arrayed shapes do).
        if (!mirrorRefusals(path, catalog_).has_value()) {
            std::set<std::string> sources;
            for (const GraphCatalogEntry& row : catalog_) {
                if (row.role == "source") sources.insert(row.tableName);
            }
            std::vector<std::string> scoped;
            for (const std::string& table : tables) {
                if (sources.contains(table)) scoped.push_back(table);
            }
            const auto early = awaitEarlyMirrorRefusal(path, std::move(scoped));
            if (!self || !early) return;
            if (*early) {
                setStatus((*early)->second);
                return;
            }
        }
        const std::optional<std::map<std::string, QString>> refused = awaitMirrorRefusals(path, catalog_);
        if (!self || !refused) return;
        for (const std::string& table : tables) {
            if (const auto found = refused->find(table); found != refused->end()) {
                setStatus(found->second);
                return;
            }
        }
    }
    // The selection is shared, not copied: it may hold millions of shapes.
    const auto selection = mode == 0 ? active->viewState().selectedShapes()
                                     : std::make_shared<const std::vector<SelectedShapeRecord>>();
    // The tab may go while the targets are read; the check after the
    // question then finds it gone.
    const QPointer<ShapeDrawDialog> rememberedTab(active);
    // Refreshes wait as they would have while a synchronous read ran.
    const bool loadingBefore = loading_;
    loading_ = true;
    const bool waited = runBusy([&](const std::atomic<bool>& cancelled, const std::function<void(int)>& report) {
        int shown = -1;
        const auto goOn = [&](std::size_t done, std::size_t total) {
            const int percent = total == 0 ? 0 : static_cast<int>(done * 100 / total);
            if (percent != shown) report(shown = percent);
            return !cancelled.load();
        };
        std::vector<ShapeProperties> targets;
        if (mode == 1 || mode == 2) {
            if (!readBatchShapeProperties(path, tables, targets, error, goOn)) read = Read::Failed;
        } else {
            ScopedSpatialiteDb db;
            if (!db.open(path.toStdString(), SQLITE_OPEN_READONLY)) {
                db.close();
                read = Read::NotOpened;
                return;
            }
            std::set<ShapeRowKey> seen;
            ShapeRowResolver resolver(db.handle);
            std::size_t done = 0;
            for (const SelectedShapeRecord& record : *selection) {
                ShapeRowKey key;
                ShapeProperties properties;
                if (!resolver.resolve(record.shape, key, error) ||
                    !readShapePropertiesInto(db.handle, key, properties, error)) {
                    read = Read::Failed;
                    break;
                }
                if (seen.insert(key).second) targets.push_back(std::move(properties));
                if (!goOn(++done, selection->size())) {
                    error = QString::fromUtf8(kShapePropertyCancelledText);
                    read = Read::Failed;
                    break;
                }
            }
            db.close();
        }
        if (read != Read::Done) return;
        edits.resize(targets.size());
        for (std::size_t i = 0; i < targets.size(); ++i) {
            edits[i].baseline = std::move(targets[i]);
            edits[i].dose = dose;
        }
    });
    if (!waited || !self) return;
    loading_ = loadingBefore;
    if (read == Read::NotOpened) return;
    if (read == Read::Failed) {
        dropEdits();
        setStatus(error);
        return;
    }
    if (edits.empty()) {
        setStatus(tr("当前范围没有可修改图形。"));
        return;
    }

    QString scope;
    if (mode == 0) {
        scope = tr("当前多选");
    } else if (mode == 1) {
        scope = cellScope_->currentText() + tr("／全部层");
    } else {
        scope = cellScope_->currentText() + tr("／") + layerScope_->currentText();
    }
    const QString rememberedPath = databasePath_;
    QMessageBox box(QMessageBox::Question, tr("批量修改剂量"),
                    tr("数据库：%1\n范围：%2\n共 %3 条图形记录，统一设为 %4？\n同一数据库内整批保存，失败全部撤销。")
                        .arg(QDir::toNativeSeparators(rememberedPath), scope)
                        .arg(edits.size())
                        .arg(QString::number(dose, 'g', 6)),
                    QMessageBox::Save | QMessageBox::Cancel, this);
    box.setDefaultButton(QMessageBox::Cancel);
    if (box.exec() != QMessageBox::Save) {
        dropEdits();
        return;
    }

    if (!rememberedTab || registry_->activeDialog().data() != rememberedTab.data() ||
        rememberedTab->displayDatabasePath() != rememberedPath) {
        dropEdits();
        setStatus(tr("操作目标已变化，请重新确认批量修改范围。"));
        return;
    }

    const std::size_t count = edits.size();
    const bool wasLoading = loading_;
    loading_ = true;
    const bool saved = runSave(rememberedPath, std::move(edits), error);
    if (!self) return;
    loading_ = wasLoading;
    if (!saved) {
        setStatus(error);
        return;
    }
    dirty_ = false;
    refreshFromActiveTab();
    setStatus(tr("已保存 %1 条图形的剂量。已有切割／导出文件需重新生成。").arg(count));
}
