#include "tabs/ShapeInstanceLookup.h"

#include <QCoreApplication>
#include <QFutureWatcher>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <map>
#include <utility>

#include "db/TvDBUtils.h"
#include "display/ShapePropertySave.h"
#include "display/ShapeSourceKeyStore.h"
#include "utils/BackgroundPool.h"

namespace {

// The lookups' own threads: a find waits for its work, which must not queue
// behind an open's or a check's.
QThreadPool& lookupPool() {
    static QThreadPool* const pool = [] {
        auto* made = new QThreadPool();
        made->setMaxThreadCount(std::max(2, QThread::idealThreadCount() / 2));
        qAddPostRoutine([] { lookupPool().waitForDone(); });
        return made;
    }();
    return *pool;
}

}  // namespace

struct ShapeInstanceLookup::Job {
    DisplayDocument document;  // shares the tab's content
    QString path;              // empty: the index alone
    std::shared_ptr<const ShapeSourceKeys> keys;
    std::shared_ptr<const ShapeRowIndex> index;  // given, or made
    std::atomic<bool> cancelled{false};
    std::atomic<int> percent{0};
    // Set once index is made: a find takes it while the rows are made.
    std::atomic<bool> indexMade{false};

    bool openFailed = false;
    std::shared_ptr<const SortedRows> rows;
    QFuture<void> future;

    void run() {
        if (!index) index = ShapeRowIndex::build(document, &cancelled);
        if (!index) return;
        indexMade.store(true, std::memory_order_release);
        if (path.isEmpty()) return;
        percent = 5;
        // A save of the file stops the read and waits until it let go (its
        // lock would fail the save's COMMIT), and none begins while one runs:
        // the rows are then asked for again.
        const SaveYieldingRead turn(path, &cancelled);
        if (!turn.entered()) {
            cancelled = true;
            return;
        }
        ScopedSpatialiteDb db;
        if (!db.open(path.toStdString(), SQLITE_OPEN_READONLY)) {
            db.close();
            openFailed = true;
            return;
        }
        std::vector<ShapeRowOfShape> found;
        const bool done = resolveIndexedShapes(db.handle, document, *index, keys.get(), &cancelled,
                                               [this](std::size_t answered, std::size_t count) {
                                                   percent = 5 + static_cast<int>(answered * 90 / std::max<std::size_t>(count, 1));
                                               },
                                               found);
        db.close();
        if (!done) return;
        auto sorted = std::make_shared<SortedRows>();
        sorted->shapesStamp = document.shapesStamp();
        sorted->noShapeRefused = found.size() == index->shapes().size() &&
                                 index->shapes().size() + index->placedSeveralTimes() == document.shapeMap().size();
        std::map<std::string, std::uint32_t> tables;
        sorted->rows.reserve(found.size());
        for (ShapeRowOfShape& row : found) {
            const auto [at, added] = tables.try_emplace(row.key.tableName, static_cast<std::uint32_t>(sorted->tables.size()));
            if (added) sorted->tables.push_back(std::move(row.key.tableName));
            sorted->rows.push_back({row.key.rowId, at->second, row.displayId});
        }
        // As lookupShapeInstances sorts: by row id, then table name, the
        // shapes' order kept among equals.
        const std::vector<std::string>& names = sorted->tables;
        std::stable_sort(sorted->rows.begin(), sorted->rows.end(), [&names](const SortedRows::Row& a, const SortedRows::Row& b) {
            if (a.rowId != b.rowId) return a.rowId < b.rowId;
            return names[a.table] < names[b.table];
        });
        rows = std::move(sorted);
        percent = 100;
    }
};

ShapeInstanceLookup::ShapeInstanceLookup(QObject* parent) : QObject(parent) {}

ShapeInstanceLookup::~ShapeInstanceLookup() {
    if (job_) {
        job_->cancelled = true;
        job_->future.waitForFinished();
    }
    // A layout's index and rows are freed away from the GUI thread.
    backgroundPool().start([index = std::move(index_), rows = std::move(rows_)]() mutable {
        rows.reset();
        index.reset();
    });
}

std::shared_ptr<const ShapeRowIndex> ShapeInstanceLookup::index(const DisplayDocument& document) {
    if (index_ && index_->shapesStamp() == document.shapesStamp()) return index_;
    if (job_ && job_->indexMade.load(std::memory_order_acquire) && job_->index->shapesStamp() == document.shapesStamp()) {
        adopt(job_->index);
        return index_;
    }
    if (!job_ || job_->document.shapesStamp() != document.shapesStamp()) start(document, QString(), false);
    return nullptr;
}

void ShapeInstanceLookup::adopt(std::shared_ptr<const ShapeRowIndex> index) {
    if (index) std::swap(index_, index);
    backgroundPool().start([old = std::move(index)]() mutable { old.reset(); });
}

std::shared_ptr<const ShapeInstanceLookup::SortedRows> ShapeInstanceLookup::sortedRows(const DisplayDocument& document,
                                                                                       const QString& path) {
    if (rows_ && rowsStamp_ == document.shapesStamp() && rowsPath_ == path) return rows_;
    if (!job_ || job_->document.shapesStamp() != document.shapesStamp() || job_->path != path) {
        start(document, path, true);
    }
    return nullptr;
}

std::shared_ptr<const ShapeInstanceLookup::SortedRows> ShapeInstanceLookup::readyRows(const DisplayDocument& document,
                                                                                      const QString& path) const {
    if (rows_ && rowsStamp_ == document.shapesStamp() && rowsPath_ == path) return rows_;
    return nullptr;
}

bool ShapeInstanceLookup::openFailed(const DisplayDocument& document, const QString& path) const {
    return rowsOpenFailed_ && rowsStamp_ == document.shapesStamp() && rowsPath_ == path;
}

int ShapeInstanceLookup::percent() const { return job_ ? job_->percent.load() : 100; }

void ShapeInstanceLookup::cancel() {
    if (!job_) return;
    job_->cancelled = true;
    job_.reset();
}

void ShapeInstanceLookup::start(const DisplayDocument& document, const QString& path, bool rows) {
    cancel();
    auto job = std::make_shared<Job>();
    job->document = document;
    job->path = rows ? path : QString();
    if (index_ && index_->shapesStamp() == document.shapesStamp()) job->index = index_;
    if (rows) job->keys = ShapeSourceKeyStore::instance().keys(path);
    job_ = job;
    auto* watcher = new QFutureWatcher<void>(this);
    connect(watcher, &QFutureWatcher<void>::finished, this, [this, watcher, job] {
        watcher->deleteLater();
        finished(job);
    });
    // The worker holds the job too: a job cancelled and let go of runs on
    // to its next look at the flag.
    job->future = QtConcurrent::run(&lookupPool(), [job] { job->run(); });
    watcher->setFuture(job->future);
}

void ShapeInstanceLookup::finished(const std::shared_ptr<Job>& job) {
    const std::uint64_t stamp = job->document.shapesStamp();
    // The copy of the document may be the last hold of an older one.
    backgroundPool().start([document = std::move(job->document)]() mutable { document = DisplayDocument(); });
    if (job != job_) return;
    // One a save stopped is begun again when next asked for.
    job_.reset();
    if (job->cancelled) return;
    if (job->index && job->index != index_) adopt(job->index);
    if (!job->path.isEmpty() && (job->rows || job->openFailed)) {
        std::shared_ptr<const SortedRows> old = std::exchange(rows_, job->rows);
        rowsStamp_ = stamp;
        rowsPath_ = job->path;
        rowsOpenFailed_ = job->openFailed;
        backgroundPool().start([old = std::move(old)]() mutable { old.reset(); });
    }
}
