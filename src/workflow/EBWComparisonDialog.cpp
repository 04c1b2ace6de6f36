/*
 * Finds the source table behind a cut result, shows both side by side with linked viewports and
 * computes their geometric difference in the background. openCutResultComparison searches for
 * candidates, lets the user pick and opens the dialog. The constructor builds and wires the
 * window, then starts both canvases from the event loop; viewports are linked once
 * loadedCanvasCount_ is 2. A comparison runs on the background pool with copied texts and a shared
 * cancel flag, and its result comes back through watcher_, which is non-null exactly while a
 * comparison is pending.
 */
#include "workflow/EBWComparisonDialog.h"

#include <sqlite3.h>

#include <QComboBox>
#include <QCursor>
#include <QEvent>
#include <QFileDialog>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPromise>
#include <QPushButton>
#include <QSplitter>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <exception>
#include <utility>

#include "db/Multilayers.h"
#include "db/TvDBUtils.h"
#include "tabs/ShapeDrawDialog.h"
#include "utils/BackgroundPool.h"
#include "utils/CuttingInputContract.h"
#include "utils/DataPaths.h"
#include "utils/Logger.h"
#include "utils/SqliteStatement.h"

namespace {

// The database file a comparison canvas opens for an index entry, for the log.
std::string comparisonEntryFile(const DBIndexEntry& entry) {
    if (!entry.sourcePath.empty() && (entry.sourceKind == "db" || entry.sourceKind == "cut_result")) {
        return entry.sourcePath;
    }
    // The length is tested first because size() - 3 would wrap round for a shorter name. The names
    // "chip" and "chip.db" both lead to chip.db.
    const bool suffixed = entry.Name.size() >= 3 && entry.Name.compare(entry.Name.size() - 3, 3, ".db") == 0;
    return dataFilePath("db", suffixed ? entry.Name : entry.Name + ".db");
}

// Both queries yield table, cell, layer and unit in this order and take the layer as parameter 1,
// so one loop can read either.
const char* const kCatalogQuery =
    "SELECT tableName,cellName,layer,coordinateUnitPm FROM tv_graph_tables WHERE role='source' AND schemaVersion=1 "
    "AND layer=? ORDER BY tableName;";
// Used when the file has no catalogue: the table name doubles as the cell name, the bound layer is
// simply echoed back, and the unit is fixed at 1000 pm. Names are matched without regard to case
// because geometry_columns may spell a table differently from sqlite_master.
const char* const kGeometryTablesQuery =
    "SELECT name,name,?,1000 FROM sqlite_master WHERE type='table' AND name COLLATE NOCASE IN (SELECT f_table_name "
    "FROM geometry_columns) ORDER BY name;";

QString fromUtf8(const std::string& text) { return QString::fromStdString(text); }

// A connection whose file SQLite can actually read: a folder or a file that
// vanished opens lazily and fails only at the first read.
bool openReadable(ScopedSpatialiteDb& db, const std::string& path) {
    if (path.empty() || !db.open(path, SQLITE_OPEN_READONLY)) return false;
    SqliteStatement probe(db.handle, "SELECT count(*) FROM sqlite_master;");
    return probe.ok() && probe.step() == SQLITE_ROW;
}

DBIndexEntry candidateEntry(const std::string& databasePath, const std::string& table, const std::string& cell,
                            std::int64_t layer, std::int64_t unit) {
    DBIndexEntry entry;
    const std::string stem = fileStem(databasePath);
    entry.baseName = table;
    entry.Name = stem;
    entry.sourceKind = "db";
    entry.sourcePath = databasePath;
    entry.sourceCellName = cell;
    entry.tableName = table;
    entry.layer = static_cast<std::int32_t>(layer);
    entry.coordinateUnitPm = unit;
    // The narrowing to eight bits loses nothing because the search lets only layers 0 to 127
    // through.
    entry.desc.addLayer(static_cast<std::int8_t>(layer), stem, table);
    return entry;
}

const QString kNoMatch = QStringLiteral("未找到匹配的源表、Cell 和图层。请选择本次切割使用的原图数据库。");

}  // namespace

bool findComparisonSourceTables(const DBIndexEntry& cutEntry, std::vector<DBIndexEntry>& candidates,
                                QString& message, const std::string& sourceDatabasePath) {
    candidates.clear();
    message.clear();
    // Either mark is enough: the entry is refused only when its kind is not cut_result and its
    // mType is not 1 either.
    if (cutEntry.sourceKind != "cut_result" && cutEntry.desc.mType != 1) {
        message = QStringLiteral("只有切割结果可以与原图对比。");
        return false;
    }
    try {
        const CutComparisonContext context = loadCutComparisonContext(cutEntry.sourcePath, cutEntry.tableName);
        // A database picked by the user replaces the recorded path only; the recorded table and
        // cell still filter what is found in it.
        const std::string databasePath =
            sourceDatabasePath.empty() ? context.sourceDatabasePath : sourceDatabasePath;
        ScopedSpatialiteDb db;
        if (!openReadable(db, databasePath)) {
            message = QStringLiteral("原图数据库不可访问，请重新选择原图数据库。");
            return false;
        }
        const bool catalog = tableExists(db.handle, "tv_graph_tables");
        SqliteStatement rows(db.handle, catalog ? kCatalogQuery : kGeometryTablesQuery);
        if (!rows.ok()) {
            message = QStringLiteral("该数据库没有可用的标准原图表。");
            return false;
        }
        // With a catalogue this restricts the rows to the cut's layer; without one it only fills
        // the layer column, so every geometry table comes back under that layer.
        rows.bind(1, static_cast<std::int64_t>(cutEntry.layer));
        int rc = SQLITE_ROW;
        while ((rc = rows.step()) == SQLITE_ROW) {
            const std::string table = rows.text(0);
            const std::string cell = rows.text(1);
            const std::int64_t layer = rows.int64(2);
            const std::int64_t unit = rows.int64(3);
            // An empty recorded name filters nothing, so every table that passes the later checks
            // stays a candidate.
            if (!context.sourceTable.empty() && table != context.sourceTable) continue;
            // The cell is compared only with a catalogue, since otherwise the cell column merely
            // repeats the table name and would reject the right table.
            if (catalog && !context.sourceCell.empty() && cell != context.sourceCell) continue;
            // The upper limit is what the signed eight-bit layer of candidateEntry can hold. Cheap
            // tests come before the contract check, which goes to the database for each table.
            if (cell.empty() || layer < 0 || layer > 127 || unit < 1) continue;
            if (!validateCuttingInputContract(db.handle, table, cell, static_cast<int>(layer), false)) continue;
            candidates.push_back(candidateEntry(databasePath, table, cell, layer, unit));
        }
        // The loop also ends when a step fails. The candidates found by then may be incomplete, so
        // they are dropped rather than offered as the full choice.
        if (rc != SQLITE_DONE || candidates.empty()) {
            candidates.clear();
            message = kNoMatch;
            return false;
        }
        return true;
    } catch (const std::exception& error) {
        candidates.clear();
        message = QStringLiteral("无法读取对比来源：%1").arg(QString::fromUtf8(error.what()));
        return false;
    }
}

void openCutResultComparison(const DBIndexEntry& cutEntry, QWidget* parent) {
    const QString title = QStringLiteral("与原图对比");
    std::vector<DBIndexEntry> candidates;
    QString message;
    // The first search uses the source path recorded with the cut. If it finds nothing, the user
    // gets one chance to name another database, and a second failure ends the attempt.
    if (!findComparisonSourceTables(cutEntry, candidates, message, std::string())) {
        QMessageBox::information(parent, title, message);
        const QString chosen = QFileDialog::getOpenFileName(parent, QStringLiteral("选择原图数据库"), QString(),
                                                            QStringLiteral("图形数据库 (*.db *.sqlite);;所有文件 (*)"));
        if (chosen.isEmpty()) return;
        if (!findComparisonSourceTables(cutEntry, candidates, message, chosen.toUtf8().toStdString())) {
            QMessageBox::information(parent, title, message);
            return;
        }
    }
    // front() is valid because a successful search leaves at least one candidate. A single
    // candidate is used without asking.
    const DBIndexEntry* source = &candidates.front();
    if (candidates.size() >= 2) {
        QStringList labels;
        for (const DBIndexEntry& candidate : candidates) {
            labels << fromUtf8(candidate.sourceCellName) + QStringLiteral(" / ") + fromUtf8(candidate.tableName);
        }
        bool accepted = false;
        const QString label = QInputDialog::getItem(parent, QStringLiteral("选择原图"),
                                                    QStringLiteral("选择本次切割使用的 Cell："), labels, 0, false,
                                                    &accepted);
        if (!accepted) return;
        // Labels were added in the order of candidates, so a label's position is also the
        // candidate's index.
        const auto at = labels.indexOf(label);
        if (at < 0) return;
        source = &candidates[static_cast<std::size_t>(at)];
    }
    auto* dialog = new EBWComparisonDialog(*source, cutEntry, parent);
    // The window is not modal and nobody keeps the pointer: closing it deletes it.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
}

// Builds and wires the whole window before any canvas loads. When the context cannot be read,
// context_ stays unset and contextError_ holds the reason; both canvases still open, but the
// status line starts with that reason instead of the loading text.
EBWComparisonDialog::EBWComparisonDialog(const DBIndexEntry& sourceEntry, const DBIndexEntry& cutEntry,
                                         QWidget* parent)
    : QDialog(parent),
      sourceEntry_(sourceEntry),
      cutEntry_(cutEntry),
      cancelFlag_(std::make_shared<std::atomic<std::uint8_t>>(0)) {
    // The source search read this context a moment ago, but the file may have
    // changed since; a failure here must not escape the caller's slot.
    try {
        context_ = loadCutComparisonContext(cutEntry_.sourcePath, cutEntry_.tableName);
    } catch (const std::exception& error) {
        contextError_ = QStringLiteral("无法读取对比来源：%1").arg(QString::fromUtf8(error.what()));
        TV_LOG_FAILURE("Comparison load", "comparison.context", cutEntry_.sourcePath, contextError_.toStdString());
    }

    setWindowTitle(QStringLiteral("原图与切割结果"));
    resize(1400, 850);
    auto* layout = new QVBoxLayout(this);

    auto* header = new QLabel(QStringLiteral("左：原图 %1\u3000\u3000右：切割结果 %2\u3000\u3000缩放和平移同步")
                                  .arg(fromUtf8(sourceEntry_.sourceCellName), fromUtf8(cutEntry_.sourceCellName)),
                              this);
    layout->addWidget(header);

    auto* row = new QHBoxLayout();
    auto* fullViewButton = new QPushButton(QStringLiteral("完整视图"), this);
    compareButton_ = new QPushButton(QStringLiteral("计算已保存图形差异"), this);
    compareButton_->setObjectName(QStringLiteral("ebwCompareGeometry"));
    compareButton_->setEnabled(false);
    scope_ = new QComboBox(this);
    scope_->setObjectName(QStringLiteral("comparisonScope"));
    // The item's data, not its text, tells boundsSelected which range is meant. Being added first,
    // the cut's own range is the default whenever it was recorded; otherwise the whole source is
    // the only choice.
    if (context_ && context_->bounds) scope_->addItem(QStringLiteral("本次切割范围"), true);
    scope_->addItem(QStringLiteral("整张原图"), false);
    // While a comparison runs: how far it got, and a way to stop it.
    progress_ = new QProgressBar(this);
    progress_->setObjectName(QStringLiteral("comparisonProgress"));
    progress_->setRange(0, 100);
    progress_->setFormat(QStringLiteral("%p%"));
    progress_->setTextVisible(true);
    progress_->setValue(0);
    cancelButton_ = new QPushButton(QStringLiteral("取消"), this);
    cancelButton_->setObjectName(QStringLiteral("ebwCancelComparison"));
    // Shown from the start: the canvases open at once.
    if (!contextError_.isEmpty()) {
        progress_->hide();
        cancelButton_->hide();
    }
    row->addWidget(fullViewButton);
    row->addWidget(compareButton_);
    row->addWidget(scope_);
    row->addWidget(progress_);
    row->addWidget(cancelButton_);
    row->addStretch();
    layout->addLayout(row);

    auto* note = new QLabel(noteText(), this);
    note->setWordWrap(true);
    layout->addWidget(note);

    status_ = new QLabel(contextError_.isEmpty() ? QStringLiteral("加载中...") : contextError_, this);
    status_->setObjectName(QStringLiteral("comparisonStatus"));
    status_->setWordWrap(true);
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(status_);

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    layout->addWidget(splitter, 1);
    auto makeCanvas = [splitter](const DBIndexEntry& entry, const char* name) {
        Multilayers layers;  // the tab copies what it needs while it is built
        auto* canvas = new ShapeDrawDialog(entry, &layers, fromUtf8(entry.Name), fromUtf8(entry.baseName), splitter);
        canvas->setObjectName(QLatin1String(name));
        // A dialog is a top-level window by default. Clearing the flags turns the canvas into a
        // plain child that the splitter can lay out.
        canvas->setWindowFlags(Qt::WindowFlags());
        splitter->addWidget(canvas);
        return canvas;
    };
    sourceCanvas_ = makeCanvas(sourceEntry_, "ebwSourceCanvas");
    resultCanvas_ = makeCanvas(cutEntry_, "ebwResultCanvas");
    splitter->setSizes({700, 700});

    for (ShapeDrawDialog* canvas : {sourceCanvas_, resultCanvas_}) {
        canvas->installEventFilter(this);
        connect(canvas, &ShapeDrawDialog::persistentOpenReady, this, [this] { onCanvasReady(); });
        const bool source = canvas == sourceCanvas_;
        connect(canvas, &ShapeDrawDialog::persistentOpenProgress, this,
                [this, source](const QString&, int percent, bool) { onCanvasProgress(source, percent); });
        const std::string file = comparisonEntryFile(source ? sourceEntry_ : cutEntry_);
        connect(canvas, &ShapeDrawDialog::persistentOpenFailed, this, [this, source, file](const QString& reason) {
            TV_LOG_FAILURE("Comparison load", (source ? "comparison.source-open" : "comparison.result-open"), file,
                           reason.toStdString());
            status_->setText(reason);
            // The bar and the button are shared by loading and comparing, so a failed load hides
            // them only when no comparison is using them.
            if (watcher_ == nullptr) {
                progress_->hide();
                cancelButton_->hide();
            }
        });
    }
    connect(fullViewButton, &QPushButton::clicked, this, [this] { fullView(); });
    // Connected only after the items were added: the first item changes the current index, and the
    // handler would then use status_ and the canvases before they exist.
    connect(scope_, &QComboBox::currentIndexChanged, this, [this](int) { onScopeChanged(); });
    followTimer_ = new QTimer(this);
    followTimer_->setInterval(75);
    connect(followTimer_, &QTimer::timeout, this, [this] { followPoll(); });
    followTimer_->start();
    connect(compareButton_, &QPushButton::clicked, this, [this] { startComparison(); });
    connect(cancelButton_, &QPushButton::clicked, this, [this] { cancelComparison(); });

    const QPointer<EBWComparisonDialog> self(this);
    // Starting from the event loop lets the constructor return and the caller show the window
    // first. The pointer is tested again between the two starts in case the dialog was deleted
    // during the first.
    QTimer::singleShot(0, this, [self] {
        if (!self) return;
        self->sourceCanvas_->startPersistentOpen(nullptr);
        if (self) self->resultCanvas_->startPersistentOpen(nullptr);
    });
}

EBWComparisonDialog::~EBWComparisonDialog() {
    // The running job may outlive the dialog; it sees the flag at its next poll.
    cancelFlag_->exchange(1);
    // Drops the dialog's share only; a running job holds its own, so the flag stays valid for its
    // polls.
    cancelFlag_.reset();
}

QString EBWComparisonDialog::noteText() const {
    QString text;
    const bool boundsKnown = context_ && context_->bounds.has_value();
    text = boundsKnown ? QStringLiteral("默认比较本次切割范围；右侧场外图形仍计入新增。")
                       : QStringLiteral("历史结果未记录切割范围，当前只能按整张原图比较。场外图形可能计入缺失。");
    // Three cases: an unrecorded tone gets a warning, a reversed tone a note that differences are
    // expected, and a tone recorded as not reversed adds nothing.
    if (!context_ || !context_->reverseTone.has_value()) {
        text += QStringLiteral(" 未记录黑白翻转状态，需结合切割设置判断差异。");
    } else if (*context_->reverseTone) {
        text += QStringLiteral(" 本结果启用了黑白翻转，与原图直接比较存在预期差异。");
    }
    if (!context_ || context_->sourceFingerprint.empty()) {
        text += QStringLiteral(" 未记录原图内容指纹，无法确认是否为切割时的版本。");
    }
    text += QStringLiteral(" 比较对象为已保存数据；同剂量重叠轮廓会合并，不用于检查重复曝光次数。");
    return text;
}

bool EBWComparisonDialog::boundsSelected() const {
    // The bounds are tested as well as the choice because zoomSourceToScope dereferences both
    // optionals once this returns true.
    return scope_->currentData().toBool() && context_ && context_->bounds.has_value();
}

void EBWComparisonDialog::zoomSourceToScope() {
    KLayoutPersistentCanvasHost* host = sourceCanvas_->persistentCanvasHost();
    if (host == nullptr) return;
    if (boundsSelected()) {
        const CutComparisonBounds& b = *context_->bounds;
        host->zoomToBoxPm(CanvasPmBox{b.minX, b.minY, b.maxX, b.maxY});
    } else {
        host->zoomFit();
    }
    // Only the source was zoomed above; this brings the result canvas to the same view and records
    // both boxes for followPoll.
    syncViewports(true);
}

void EBWComparisonDialog::onCanvasProgress(bool source, int percent) {
    // Late load reports are ignored once both canvases are ready or a comparison owns the bar,
    // which would otherwise jump between two meanings.
    if (loadedCanvasCount_ == 2 || watcher_ != nullptr) return;
    loadPercent_[source ? 0 : 1] = std::clamp(percent, 0, 100);
    // The bar shows the mean of the two loads and never moves back: source 80 and result 0 give
    // 40, and if the source then reports 60, the mean of 30 leaves it at 40.
    progress_->setValue(std::max(progress_->value(), (loadPercent_[0] + loadPercent_[1]) / 2));
}

void EBWComparisonDialog::onCanvasReady() {
    ++loadedCanvasCount_;
    // Acts on the second ready signal, whichever canvas sends it. Other methods take a count of
    // exactly 2 as both loaded, so this relies on one signal per canvas.
    if (loadedCanvasCount_ != 2) return;
    progress_->hide();
    cancelButton_->hide();
    zoomSourceToScope();
    compareButton_->setEnabled(compareAllowed());
    // Without a context the status line keeps the reason why it could not be read.
    if (context_) status_->setText(QStringLiteral("已加载，可以计算差异。"));
}

void EBWComparisonDialog::syncViewports(bool fromSource) {
    if (loadedCanvasCount_ != 2) return;
    KLayoutPersistentCanvasHost* source = sourceCanvas_->persistentCanvasHost();
    KLayoutPersistentCanvasHost* result = resultCanvas_->persistentCanvasHost();
    if (source == nullptr || result == nullptr) return;
    if (fromSource) {
        result->zoomToBoxPm(source->viewBoxPm());
    } else {
        source->zoomToBoxPm(result->viewBoxPm());
    }
    // The boxes are read back after the zoom because a canvas may widen the requested box to fit
    // its own shape. Storing what is really shown keeps followPoll from taking this sync for a
    // move by the user and bouncing the views back and forth.
    lastSourceBox_ = source->viewBoxPm();
    lastResultBox_ = result->viewBoxPm();
}

// A canvas that changes size (the result lines take room from both, the
// splitter moves) keeps its own idea of what to show; once the event loop has
// passed both resizes, the result follows the source again.
bool EBWComparisonDialog::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize && loadedCanvasCount_ == 2 && !resyncPending_ &&
        (watched == sourceCanvas_ || watched == resultCanvas_)) {
        // Dragging the splitter sends many resize events to both canvases; the flag folds those of
        // one event loop pass into a single sync.
        resyncPending_ = true;
        const QPointer<EBWComparisonDialog> self(this);
        QTimer::singleShot(0, this, [self] {
            if (!self) return;
            // Cleared before the sync, so that a resize arriving during it can schedule another
            // one.
            self->resyncPending_ = false;
            self->syncViewports(true);
        });
    }
    // The event is only observed and goes on to its canvas as usual.
    return QDialog::eventFilter(watched, event);
}

// Makes the canvas under the cursor the leader: when its view differs from the box stored at the
// last sync, the other canvas is moved to match. With the cursor over neither, nothing is synced,
// so the two views cannot chase each other.
void EBWComparisonDialog::followPoll() {
    if (loadedCanvasCount_ != 2 || !isVisible()) return;
    KLayoutPersistentCanvasHost* source = sourceCanvas_->persistentCanvasHost();
    KLayoutPersistentCanvasHost* result = resultCanvas_->persistentCanvasHost();
    if (source == nullptr || result == nullptr) return;
    const QPoint cursor = QCursor::pos();
    auto underMouse = [&cursor](QWidget* canvas) {
        return canvas->isVisible() && canvas->rect().contains(canvas->mapFromGlobal(cursor));
    };
    if (underMouse(sourceCanvas_)) {
        // The return below applies even when nothing moved, so the result canvas is never
        // consulted while the cursor is over the source.
        if (source->viewBoxPm() != lastSourceBox_) syncViewports(true);
        return;
    }
    if (underMouse(resultCanvas_) && result->viewBoxPm() != lastResultBox_) syncViewports(false);
}

void EBWComparisonDialog::fullView() {
    if (loadedCanvasCount_ != 2) return;
    KLayoutPersistentCanvasHost* host = sourceCanvas_->persistentCanvasHost();
    if (host == nullptr) return;
    // Fits the entire source whatever range is selected, unlike zoomSourceToScope, and leaves the
    // selected range as it is.
    host->zoomFit();
    syncViewports(true);
}

void EBWComparisonDialog::onScopeChanged() {
    // The figures on display belong to the former range, so they are replaced at once rather than
    // left beside the new choice.
    status_->setText(QStringLiteral("比较范围已改变，请重新计算差异。"));
    if (loadedCanvasCount_ == 2) zoomSourceToScope();
}

void EBWComparisonDialog::startComparison() {
    // A set watcher_ means that a comparison is still pending; a second one would overwrite the
    // pointer through which the first delivers its result.
    if (!compareAllowed() || watcher_ != nullptr) return;
    compareButton_->setEnabled(false);
    // The choice stays locked until the result is shown, because showComparisonResult names the
    // range from the box's current text and must name the one that was measured.
    scope_->setEnabled(false);
    status_->setText(QStringLiteral("正在比较已保存的图形…"));
    // A comparison cancelled before leaves its raised flag behind; this one
    // gets its own.
    if (cancelFlag_->load() != 0) cancelFlag_ = std::make_shared<std::atomic<std::uint8_t>>(0);
    progress_->setValue(0);
    progress_->show();
    cancelButton_->setEnabled(true);
    cancelButton_->show();
    watcher_ = new QFutureWatcher<CutComparisonResult>(this);
    // Both signals are connected before setFuture, so a job that ends very quickly cannot finish
    // unnoticed.
    connect(watcher_, &QFutureWatcher<CutComparisonResult>::finished, this, [this] { showComparisonResult(); });
    connect(watcher_, &QFutureWatcher<CutComparisonResult>::progressValueChanged, progress_,
            &QProgressBar::setValue);

    // Only texts and the flag go to the pool: nothing there reaches back into
    // the dialog, which may be gone when the job ends; the percentage travels
    // through the future to the watcher, a child of the dialog.
    watcher_->setFuture(QtConcurrent::run(
        &backgroundPool(),
        [sourcePath = sourceEntry_.sourcePath, sourceTable = sourceEntry_.tableName, cutPath = cutEntry_.sourcePath,
         cutTable = cutEntry_.tableName, context = *context_, useBounds = boundsSelected(),
         flag = cancelFlag_](QPromise<CutComparisonResult>& promise) mutable {
            promise.setProgressRange(0, 100);
            // The same layer cut again while the dialog stayed open replaces
            // the file: its rows are measured over the range recorded beside
            // them, never over the one the dialog read when it opened.
            CutComparisonResult result;
            try {
                // A job cancelled while it waited in the pool skips this read. It still calls
                // compareCutResult, which gets the raised flag through its stop callback.
                if (flag->load() == 0) context = loadCutComparisonContext(cutPath, cutTable);
            } catch (const std::exception& error) {
                result.message =
                    QStringLiteral("无法读取对比来源：%1").arg(QString::fromUtf8(error.what())).toStdString();
            }
            // Done after the reload, which would otherwise bring the recorded bounds back although
            // the user chose the whole source.
            if (!useBounds) context.bounds.reset();
            // A message already present means that the context could not be read; that text is
            // then the outcome and no comparison runs.
            if (result.message.empty()) {
                result = compareCutResult(
                    sourcePath, sourceTable, cutPath, cutTable, context, [flag] { return flag->load() != 0; },
                    [&promise](int percent) { promise.setProgressValue(percent); });
            }
            if (!result.ok) TV_LOG(LogLevel::INFO, "Comparison of " << cutTable << " ended: " << result.message);
            // showComparisonResult reads a result from the future, so one is added after a failed
            // read too.
            promise.addResult(std::move(result));
        }));
}

void EBWComparisonDialog::cancelComparison() {
    // The button has two roles. While the canvases still load and no comparison is pending,
    // cancelling means giving up the window.
    if (loadedCanvasCount_ < 2 && watcher_ == nullptr) {
        close();
        return;
    }
    if (watcher_ == nullptr) return;
    // This only asks the job to stop. The button is disabled, and the window returns to its idle
    // state when the job ends and showComparisonResult runs.
    cancelFlag_->store(1);
    cancelButton_->setEnabled(false);
}

void EBWComparisonDialog::showComparisonResult() {
    if (watcher_ == nullptr) return;
    const CutComparisonResult result = watcher_->result();
    // This runs inside the watcher's own finished signal, so the watcher is deleted later and not
    // here. The result was copied out before, and clearing the pointer allows the next comparison.
    watcher_->deleteLater();
    watcher_ = nullptr;
    compareButton_->setEnabled(compareAllowed());
    scope_->setEnabled(true);
    progress_->hide();
    cancelButton_->hide();
    if (!result.ok) {
        // After 取消 the comparison's own words for the stop ("Comparison
        // cancelled", or SQLite's "interrupted" for a statement it cut
        // short) would be all the user reads.
        const bool cancelled = cancelFlag_ != nullptr && cancelFlag_->load() != 0;
        status_->setText(cancelled ? QStringLiteral("已取消差异计算。需要时可再次点击“计算已保存图形差异”。")
                                   : QString::fromStdString(result.message));
        return;
    }
    QStringList lines;
    // When the source changed since the cut, the warning takes the place of the completion line,
    // so the rows below are not read as the effect of the cut alone.
    lines << (result.sourceChanged ? QStringLiteral("注意：原图内容与切割时不同，以下是与当前已保存原图的差异。")
                                   : QStringLiteral("差异计算完成：%1。").arg(scope_->currentText()));
    for (const CutComparisonDoseRow& row : result.rows) {
        // Stored values are in picometres, and 1 µm is 1e6 pm, so lengths are divided by 1e6 and
        // areas by 1e12: an area of 2.5e12 shows as 2.5 µm² and a length of 3000000 as 3 µm.
        // Points are plain counts.
        lines << QStringLiteral("剂量 %1：缺失/新增面积 %2 / %3 µm²；线长 %4 / %5 µm；点 %6 / %7")
                     .arg(QString::number(row.dose, 'g', 12), QString::number(row.missingArea / 1e12, 'g', 9),
                          QString::number(row.addedArea / 1e12, 'g', 9),
                          QString::number(row.missingLength / 1e6, 'g', 9),
                          QString::number(row.addedLength / 1e6, 'g', 9), QString::number(row.missingPoints),
                          QString::number(row.addedPoints));
    }
    status_->setText(lines.join(QLatin1Char('\n')));
}
