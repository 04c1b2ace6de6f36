// The range the cutting dialog proposes: the united bounds of the ticked
// layer tables, read from the database file itself (CutRangeReading.h).
//
//  1. Each table is read once for the dialog's lifetime and kept while the
//     file keeps its stamp; a tick or 使用最小包围 only unites kept extents.
//  2. A database up to inlineRangeReadLimit() is read on the GUI thread at
//     once (its size bounds the read); a larger one on the background pool,
//     every table of the dialog in list order, so that later ticks find
//     theirs kept.
//  3. A request whose tables are not all read waits with the ones before it:
//     they settle in order, as they would have one after another. The last
//     one that counts a table gives the four boxes; the last one alone says
//     whether the range was drawn around the layout (its far corner), as
//     each request resets that. Meanwhile the range group is disabled, so
//     the boxes cannot be typed into before a proposal lands over them.
//  4. OK pressed meanwhile freezes the form and is carried out when the
//     range settles; cancelling or closing drops it and stops the read.
//  5. The read stops on its own when the dialog closes, and the destructor
//     stops it and waits for it (an interrupted statement ends at once).

#include <QGroupBox>
#include <QCloseEvent>
#include <QDoubleSpinBox>
#include <QListView>
#include <QPromise>
#include <QPushButton>
#include <QStandardItemModel>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <filesystem>

#include "db/SqlNames.h"
#include "utils/BackgroundPool.h"
#include "utils/DataPaths.h"
#include "workflow/ConvertParamWinRange.h"

namespace {

// A locked file (a save of the same database) is waited for this long per
// statement off the GUI thread; on the GUI thread not at all.
constexpr int kBackgroundBusyWaitMs = 60000;

bool known(const std::map<std::string, LayerTableExtent>& extents, const std::vector<std::string>& tables) {
    return std::all_of(tables.begin(), tables.end(),
                       [&extents](const std::string& table) { return extents.count(table) != 0; });
}

std::optional<ShapeBox> unitedOf(const std::map<std::string, LayerTableExtent>& extents,
                                 const std::vector<std::string>& tables) {
    std::vector<LayerTableExtent> picked;
    for (const std::string& table : tables) picked.push_back(extents.at(table));
    return unitedExtent(picked);
}

// The tables of the dialog's layers not yet read, in list order, each once
// (the layers of a single-table entry share its table).
std::vector<std::string> unreadTables(const ConvertParamWin& dialog, const QStandardItemModel& layers,
                                      const std::map<std::string, LayerTableExtent>& extents) {
    std::vector<std::string> unread;
    for (int row = 0; row < layers.rowCount(); ++row) {
        const std::string table = dialog.sourceTableOfLayer(layers.item(row)->text());
        if (extents.count(table) == 0 && std::find(unread.begin(), unread.end(), table) == unread.end()) {
            unread.push_back(table);
        }
    }
    return unread;
}

}  // namespace

std::int64_t& ConvertParamWin::inlineRangeReadLimit() {
    static std::int64_t bytes = 8 * 1024 * 1024;
    return bytes;
}

ConvertParamWin::~ConvertParamWin() {
    if (range != nullptr && range->watcher != nullptr) {
        range->watcher->disconnect(this);
        range->stop->request();
        range->watcher->waitForFinished();
    }
}

bool ConvertParamWin::isRangePending() const { return range != nullptr && !range->requests.empty(); }

void ConvertParamWin::proposeRange() {
    RangeProposal& r = *range;
    if (!r.pathResolved) {
        r.pathResolved = true;
        // Where the tables are read from: the entry's own file for a "db"
        // entry, else the workspace file of the database name, which must be
        // a plain file name.
        if (entry.sourceKind == "db" && !entry.sourcePath.empty()) {
            r.path = entry.sourcePath;
        } else if (isSafeFileNameComponent(databaseName.toStdString() + ".db")) {
            r.path = dataFilePath("db", databaseName.toStdString() + ".db");
        }
    }
    // A range read from nothing stays as it is: a request of no table.
    std::vector<std::string> tables;
    std::error_code missing;
    if (!r.path.empty() && std::filesystem::is_regular_file(standardSourceDatabasePath(), missing)) {
        for (const QString& layerName : selectedLayers) tables.push_back(sourceTableOfLayer(layerName));
    }
    noteRangeFileStamp();
    for (const std::string& table : tables) {
        const auto it = r.extents.find(table);
        if (it != r.extents.end() && it->second.state == LayerTableExtent::State::Unread) r.extents.erase(it);
    }
    r.requests.push_back(tables);
    if (!known(r.extents, tables) && r.watcher == nullptr) {
        std::error_code unknownSize;
        const auto size = std::filesystem::file_size(r.path, unknownSize);
        if (!unknownSize && static_cast<std::int64_t>(size) <= inlineRangeReadLimit()) {
            readRangeInline();
        } else {
            startRangeRead();
        }
    }
    settleRange();
}

// The kept extents are dropped when the file is no longer the one they were
// read from.
void ConvertParamWin::noteRangeFileStamp() {
    RangeProposal& r = *range;
    const std::optional<tv::os::FileStamp> now = r.path.empty() ? std::nullopt : tv::os::fileStamp(r.path);
    if (now == r.stamp) return;
    r.extents.clear();
    r.stamp = now;
}

void ConvertParamWin::readRangeInline() {
    RangeProposal& r = *range;
    const std::vector<std::string> tables = unreadTables(*this, *layerModel, r.extents);
    ExtentReadStop stop;
    readLayerTableExtents(r.path, tables, stop, 0, [&r, &tables](std::size_t i, const LayerTableExtent& extent) {
        r.extents[tables[i]] = extent;
    });
}

void ConvertParamWin::startRangeRead() {
    RangeProposal& r = *range;
    const std::vector<std::string> tables = unreadTables(*this, *layerModel, r.extents);
    if (tables.empty()) return;
    r.stop = std::make_shared<ExtentReadStop>();
    r.readStamp = r.stamp;
    r.watcher = new QFutureWatcher<TableExtentReport>(this);
    connect(r.watcher, &QFutureWatcherBase::resultsReadyAt, this,
            [this](int begin, int end) { takeRangeResults(begin, end); });
    connect(r.watcher, &QFutureWatcherBase::finished, this, [this] { rangeReadFinished(); });
    // Only the path, the names and the stop go to the pool: nothing there
    // reaches back into the dialog.
    r.watcher->setFuture(QtConcurrent::run(
        &backgroundPool(), [path = r.path, tables, stop = r.stop](QPromise<TableExtentReport>& promise) {
            readLayerTableExtents(path, tables, *stop, kBackgroundBusyWaitMs,
                                  [&promise, &tables](std::size_t i, const LayerTableExtent& extent) {
                                      promise.addResult(TableExtentReport{tables[i], extent});
                                  });
        }));
    setRangePendingLook(true);
}

void ConvertParamWin::takeRangeResults(int begin, int end) {
    RangeProposal& r = *range;
    if (r.watcher == nullptr || r.readStamp != r.stamp) return;
    for (int i = begin; i < end; ++i) {
        const TableExtentReport report = r.watcher->resultAt(i);
        r.extents[report.table] = report.extent;
    }
    settleRange();
}

void ConvertParamWin::rangeReadFinished() {
    RangeProposal& r = *range;
    if (r.watcher == nullptr) return;
    r.watcher->deleteLater();
    r.watcher = nullptr;
    r.stop.reset();
    // A file that changed under the read may have given tables of two
    // states: none of them is kept.
    const std::optional<tv::os::FileStamp> now = tv::os::fileStamp(r.path);
    if (r.readStamp != r.stamp || now != r.readStamp) {
        r.extents.clear();
        r.stamp = now;
    }
    // Tables asked for again after the read began (one that could not be
    // read then) are read now.
    bool waiting = false;
    for (const std::vector<std::string>& request : r.requests) waiting = waiting || !known(r.extents, request);
    if (waiting) startRangeRead();
    settleRange();
}

void ConvertParamWin::settleRange() {
    RangeProposal& r = *range;
    if (r.requests.empty()) return;
    std::optional<ShapeBox> shown;
    for (auto request = r.requests.rbegin(); request != r.requests.rend(); ++request) {
        if (!known(r.extents, *request)) {
            setRangePendingLook(true);
            return;
        }
        shown = unitedOf(r.extents, *request);
        if (shown) break;
    }
    const bool lastCounts = unitedOf(r.extents, r.requests.back()).has_value();
    r.requests.clear();
    setRangePendingLook(false);
    layoutCornerKnown = lastCounts;
    if (shown) {
        layoutMaxX = shown->maxX;
        layoutMaxY = shown->maxY;
        // Extents are inclusive, hence + 1; taken in 128 bits so that a table
        // spanning the whole coordinate range does not overflow.
        const auto extent = [](std::int64_t low, std::int64_t high) {
            return static_cast<double>(static_cast<__int128>(high) - static_cast<__int128>(low) + 1);
        };
        MainFieldHeight->setValue(extent(shown->minY, shown->maxY) / 1000.0);
        MainFieldWidth->setValue(extent(shown->minX, shown->maxX) / 1000.0);
        MainFieldStartX->setValue(static_cast<double>(shown->minX) / 1000.0);
        MainFieldStartY->setValue(static_cast<double>(shown->minY) / 1000.0);
    }
    if (r.okDeferred) {
        freezeForDeferredOk(false);
        on_ok_clicked();
    }
}

void ConvertParamWin::setRangePendingLook(bool pending) {
    groupBox->setEnabled(!pending);
    if (pending) {
        groupBox->setCursor(Qt::BusyCursor);
    } else {
        groupBox->unsetCursor();
    }
}

void ConvertParamWin::freezeForDeferredOk(bool frozen) {
    range->okDeferred = frozen;
    for (QWidget* widget : std::initializer_list<QWidget*>{layers, cuttingGridGroup, smallShapeGroup, advance, ok}) {
        widget->setEnabled(!frozen);
    }
}

void ConvertParamWin::endRangeWork() {
    RangeProposal& r = *range;
    if (r.okDeferred) freezeForDeferredOk(false);
    r.requests.clear();
    setRangePendingLook(false);
    if (r.stop != nullptr) r.stop->request();
}

void ConvertParamWin::done(int result) {
    endRangeWork();
    QDialog::done(result);
}

void ConvertParamWin::closeEvent(QCloseEvent* event) {
    QDialog::closeEvent(event);
    if (event->isAccepted()) endRangeWork();
}
