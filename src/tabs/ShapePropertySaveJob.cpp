#include "tabs/ShapePropertySaveJob.h"

#include <QFileInfo>
#include <QFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "display/ShapePropertySave.h"
#include "tabs/ShapeDrawDialog.h"
#include "tabs/ShapeInstanceRow.h"
#include "utils/BackgroundPool.h"

namespace {

// The share of the percentage that writing the rows takes; rebuilding the
// tabs' documents takes most of the rest, or, when the documents are rebuilt
// before the rows are written, the first kRebuiltFirstPercent.
constexpr int kRowsPercent = 90;
constexpr int kRebuiltPercent = 98;
constexpr int kRebuiltFirstPercent = 8;

std::vector<ShapePropertySaveJob*>& runningJobs() {
    static std::vector<ShapePropertySaveJob*> jobs;  // GUI thread only
    return jobs;
}

}  // namespace

struct ShapePropertySaveJob::Shared {
    std::atomic<bool> cancelled{false};

    // The hand-over of step 3, guarded by mutex.
    enum class Swap { None, Asked, Answered, Abandoned };
    std::mutex mutex;
    std::condition_variable wake;
    Swap swap = Swap::None;
    bool swapAccepted = false;
    QString swapMessage;
    sqlite3* connection = nullptr;  // the worker's, idle while it waits
    std::shared_ptr<const std::vector<ShapePropertyEdit>> edits;
    std::vector<std::optional<DisplayDocument>> rebuilt;  // one per record
    // Per record, when its document changes in doses alone: what they
    // become (null when they could not be found), taken in place.
    std::vector<bool> dosesOnly;
    std::vector<std::shared_ptr<const ShapeDrawDialog::ShapeDoses>> doses;
    // The document with those doses, made here when other holders share
    // the tab's shapes (null otherwise).
    std::vector<std::shared_ptr<ShapeDrawDialog::DosedDocument>> dosed;
    // The layout of each rebuilt document whose geometry changed, built
    // beside it with the tab's host's builder (null without one).
    std::vector<std::shared_ptr<DocumentInstallCandidate>> layouts;
    std::vector<bool> geometryChanged;
    std::vector<QString> rebuildFailures;
    std::vector<std::uint64_t> baseStamps;
    std::vector<std::uint64_t> baseShapesStamps;
    // Per record, its tab's rows of its shapes when they were made (null
    // otherwise): a dose save finds the saved rows' shapes among them.
    std::vector<std::shared_ptr<const SortedShapeInstances>> keptRows;

    // The worker's answer, for a job destroyed before it arrived.
    bool saved = false;
    QString message;
    QFuture<void> future;
};

namespace {

// Runs work on the pool and waits for its answer, looking at the save's
// cancel flag meanwhile; empty when the save was cancelled first, and the
// work then ends on its own with nobody waiting for it.
template <typename T, typename Work>
std::optional<T> runAbandonably(const std::atomic<bool>& cancelled, Work work) {
    struct Answer {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<T> value;
        bool done = false;
    };
    auto answer = std::make_shared<Answer>();
    // Not the pool the save itself runs on: with every thread of that pool
    // holding a save waiting here, the work would never start.
    static QThreadPool abandonable;
    abandonable.start([answer, work = std::move(work)]() mutable {
        T value = work();
        std::lock_guard<std::mutex> lock(answer->mutex);
        answer->value = std::move(value);
        answer->done = true;
        answer->ready.notify_all();
    });
    std::unique_lock<std::mutex> lock(answer->mutex);
    while (!answer->done) {
        if (cancelled.load()) return std::nullopt;
        answer->ready.wait_for(lock, std::chrono::milliseconds(10));
    }
    return std::move(answer->value);
}

// The doses in which a patched snapshot differs from its base, in
// display-id order: the snapshot lists the base's shapes in that order.
// Compared bit for bit, so that the document takes exactly the snapshot's.
ShapeDrawDialog::ShapeDoses changedDoses(const DisplayDocument& base, const DisplayDocumentSnapshot& patched) {
    ShapeDrawDialog::ShapeDoses doses;
    const auto& shapes = base.shapeMap();
    auto at = shapes.begin();
    for (const DisplayShapeId& shape : patched.shapes) {
        while (at != shapes.end() && at->first < shape.displayId) ++at;
        if (at != shapes.end() && at->first == shape.displayId &&
            std::bit_cast<std::uint64_t>(at->second.dose) == std::bit_cast<std::uint64_t>(shape.dose)) {
            continue;
        }
        doses.emplace_back(shape.displayId, shape.dose);
    }
    return doses;
}

}  // namespace

bool ShapePropertySaveJob::runningOn(const QString& canonicalPath) {
    const auto& jobs = runningJobs();
    return std::any_of(jobs.begin(), jobs.end(),
                       [&](const ShapePropertySaveJob* job) { return job->canonicalPath_ == canonicalPath; });
}

std::shared_ptr<ShapePropertySaveJob> ShapePropertySaveJob::start(const QString& databasePath,
                                                                  std::vector<ShapePropertyEdit> edits,
                                                                  std::vector<TabRestoreRecord> records,
                                                                  Progress progress, Done done) {
    std::shared_ptr<ShapePropertySaveJob> job(new ShapePropertySaveJob);
    job->shared_ = std::make_shared<Shared>();
    job->records_ = std::move(records);
    job->canonicalPath_ = QFileInfo(databasePath).canonicalFilePath();
    job->progress_ = std::move(progress);
    job->done_ = std::move(done);
    job->geometryEdited_ =
        std::any_of(edits.begin(), edits.end(), [](const ShapePropertyEdit& edit) { return edit.geometryEdited; });
    runningJobs().push_back(job.get());

    const std::shared_ptr<Shared> shared = job->shared_;
    shared->edits = std::make_shared<const std::vector<ShapePropertyEdit>>(std::move(edits));
    std::vector<DisplayDocument> documents;
    // What builds a tab's new layout off the GUI thread when a geometry
    // changes, made here with the view's database unit.
    std::vector<KLayoutPersistentCanvasHost::InstallBuilder> builders;
    for (const TabRestoreRecord& record : job->records_) {
        KLayoutPersistentCanvasHost* host = record.tab ? record.tab->persistentCanvasHost() : nullptr;
        builders.push_back(job->geometryEdited_ && host != nullptr ? host->installBuilder() : nullptr);
        documents.push_back(*record.document);  // shares the copy's content
        shared->baseStamps.push_back(record.document->contentStamp());
        shared->baseShapesStamps.push_back(record.document->shapesStamp());
        shared->keptRows.push_back(record.tab && !job->geometryEdited_ ? record.tab->keptShapeRows() : nullptr);
    }
    shared->rebuilt.resize(documents.size());
    shared->dosesOnly.assign(documents.size(), false);
    shared->doses.resize(documents.size());
    shared->dosed.resize(documents.size());
    shared->layouts.resize(documents.size());
    shared->geometryChanged.assign(documents.size(), false);
    shared->rebuildFailures.resize(documents.size());

    ShapePropertySaveJob* const context = job.get();
    // Off the shared pool: the save waits for the GUI thread to swap the
    // documents in, and the GUI thread's painting waits for the shared pool's
    // threads (all of them held by saves on a one- or two-core machine).
    static QThreadPool saves;
    shared->future = QtConcurrent::run(&saves, [shared, context, databasePath, geometryEdited = job->geometryEdited_,
                                        documents = std::move(documents), builders = std::move(builders)]() mutable {
        // The batch may be large: its last owner is this worker, not the GUI thread.
        const std::shared_ptr<const std::vector<ShapePropertyEdit>> editsOwner = shared->edits;
        const std::vector<ShapePropertyEdit>& batch = *editsOwner;
        int shownPercent = -1;
        const auto report = [&](int percent) {
            if (percent == shownPercent) return;
            shownPercent = percent;
            QMetaObject::invokeMethod(
                context, [context, percent] { if (context->progress_) context->progress_(percent); },
                Qt::QueuedConnection);
        };
        // Without a geometry edit the documents read nothing the rows
        // change, so they are rebuilt first: a cancel while they are, the
        // longest step of a large batch, has no rows to roll back.
        const bool rebuildFirst = !geometryEdited;
        const int rowsFrom = rebuildFirst ? kRebuiltFirstPercent : 0;
        const auto goOn = [&](std::size_t written, std::size_t total) {
            const auto span = static_cast<std::size_t>(kRowsPercent - rowsFrom);
            if (written < total) report(rowsFrom + static_cast<int>(written * span / total));
            return !shared->cancelled.load();
        };
        const auto cancelledText = [] { return QString::fromUtf8(kShapeSaveCancelledText); };

        const auto rebuild = [&](ScopedSpatialiteDb& connection, QString& message, int fromPercent, int toPercent) {
            const std::function<bool()> cancelled = [&] { return shared->cancelled.load(); };
            for (std::size_t i = 0; i < documents.size(); ++i) {
                bool geometryChanged = false;
                QString failure;
                if (!geometryEdited) {
                    // Doses only: the shapes whose rows were saved are found
                    // here; the tab writes their doses into its own
                    // document, which keeps its shapes.
                    std::optional<ShapeDrawDialog::ShapeDoses> doses = ShapeDrawDialog::savedDosesOfShapes(
                        connection.handle, documents[i], batch, failure, cancelled, shared->keptRows[i].get());
                    shared->dosesOnly[i] = true;
                    if (doses && !shared->cancelled.load()) {
                        auto found = std::make_shared<const ShapeDrawDialog::ShapeDoses>(std::move(*doses));
                        shared->doses[i] = found;
                        // The tab's document, the record's copy and this one
                        // share the shapes. Another holder (a panel showing
                        // the tab) would have the tab copy them all on the
                        // GUI thread to take the doses: the copy is made
                        // here, beside this worker, which leaves it to finish
                        // unseen when the save is cancelled.
                        constexpr long kSaveHolders = 3;
                        if (documents[i].shapesShares() > kSaveHolders) {
                            using Dosed = std::shared_ptr<ShapeDrawDialog::DosedDocument>;
                            std::optional<Dosed> made =
                                runAbandonably<Dosed>(shared->cancelled, [base = documents[i], found]() mutable {
                                    auto dosed = std::make_shared<ShapeDrawDialog::DosedDocument>();
                                    dosed->baseStamp = base.contentStamp();
                                    dosed->document = std::move(base);
                                    if (!dosed->document.setShapeDoses(*found, &dosed->previous)) return Dosed();
                                    return dosed;
                                });
                            if (made) shared->dosed[i] = std::move(*made);
                        }
                    }
                    if (shared->cancelled.load()) {
                        message = cancelledText();
                        return false;
                    }
                    shared->rebuildFailures[i] = failure;
                    // The copy read is let go of at once: the tab's document
                    // takes the doses in place only when no copy shares it.
                    documents[i] = DisplayDocument();
                    report(fromPercent + static_cast<int>((i + 1) * (toPercent - fromPercent) / documents.size()));
                    continue;
                }
                // Taking the snapshot and building the document from it
                // cannot stop half-way: they run beside this worker, which
                // leaves them to finish unseen when the save is cancelled.
                std::optional<DisplayDocumentSnapshot> snapshot = runAbandonably<DisplayDocumentSnapshot>(
                    shared->cancelled, [base = documents[i]] { return base.snapshot(); });
                if (snapshot) {
                    snapshot = ShapeDrawDialog::patchWithSavedShapeProperties(
                        connection.handle, std::move(*snapshot), batch, failure, geometryChanged, cancelled);
                }
                if (snapshot && !geometryChanged && !shared->cancelled.load()) {
                    // No shape of this document moved: what the patch changed
                    // is doses, which the tab takes in place as above.
                    shared->dosesOnly[i] = true;
                    shared->doses[i] = std::make_shared<const ShapeDrawDialog::ShapeDoses>(
                        changedDoses(documents[i], *snapshot));
                    auto leftover = std::make_shared<DisplayDocumentSnapshot>(std::move(*snapshot));
                    snapshot.reset();
                    backgroundPool().start([leftover = std::move(leftover)]() mutable { leftover.reset(); });
                    documents[i] = DisplayDocument();
                } else if (snapshot && !shared->cancelled.load()) {
                    auto patched = std::make_shared<DisplayDocumentSnapshot>(std::move(*snapshot));
                    // The new layout and its identity index are built here
                    // too: the tab only puts them into its view.
                    struct Built {
                        std::optional<DisplayDocument> document;
                        QString why;
                        std::shared_ptr<DocumentInstallCandidate> layout;
                    };
                    auto built = runAbandonably<Built>(
                        shared->cancelled, [patched = std::move(patched), builder = builders[i]]() mutable {
                            Built made;
                            made.document = ShapeDrawDialog::documentOfPatchedSnapshot(*patched, made.why);
                            patched.reset();
                            if (made.document && builder) made.layout = builder(*made.document);
                            return made;
                        });
                    if (built) {
                        shared->rebuilt[i] = std::move(built->document);
                        shared->layouts[i] = std::move(built->layout);
                        failure = built->why;
                    }
                }
                if (shared->cancelled.load()) {
                    // A patched copy left over is a whole document's worth
                    // of small nodes: freed on the pool, not before the answer.
                    if (snapshot) {
                        auto leftover = std::make_shared<DisplayDocumentSnapshot>(std::move(*snapshot));
                        backgroundPool().start([leftover = std::move(leftover)]() mutable {
                            leftover.reset();
                        });
                    }
                    message = cancelledText();
                    return false;
                }
                // A failed rebuild is the tab's answer, given in its turn
                // after the tab's own refusals, as the synchronous save gives it.
                shared->rebuildFailures[i] = failure;
                shared->geometryChanged[i] = geometryChanged;
                report(fromPercent + static_cast<int>((i + 1) * (toPercent - fromPercent) / documents.size()));
            }
            documents.clear();
            return true;
        };
        const ShapeCanvasUpdate beforeRows = [&](ScopedSpatialiteDb& connection, QString& message) {
            return rebuild(connection, message, 0, kRebuiltFirstPercent);
        };

        const ShapeCanvasUpdate body = [&](ScopedSpatialiteDb& connection, QString& message) {
            if (!ShapeDrawDialog::invalidateExposureOutputsForDoseChange(connection.handle, databasePath, batch,
                                                                         message)) {
                return false;
            }
            report(kRowsPercent);
            if (!rebuildFirst && !rebuild(connection, message, kRowsPercent, kRebuiltPercent)) return false;

            std::unique_lock<std::mutex> lock(shared->mutex);
            if (shared->cancelled.load()) {
                message = cancelledText();
                return false;
            }
            shared->swap = Shared::Swap::Asked;
            shared->connection = connection.handle;
            QMetaObject::invokeMethod(context, [context] { context->swapIn(); }, Qt::QueuedConnection);
            // A cancel notifies without the lock (it may come from inside
            // the swap, which holds it), so the wait also looks again now
            // and then.
            while (shared->swap != Shared::Swap::Answered && !shared->cancelled.load()) {
                shared->wake.wait_for(lock, std::chrono::milliseconds(20));
            }
            shared->connection = nullptr;
            if (shared->swap != Shared::Swap::Answered) {
                // Cancelled before the tabs were asked: they never will be.
                shared->swap = Shared::Swap::Abandoned;
                message = cancelledText();
                return false;
            }
            message = shared->swapMessage;
            return shared->swapAccepted;
        };

        QString message;
        const bool saved =
            saveShapeProperties(databasePath, batch, body, message, goOn, rebuildFirst ? beforeRows : ShapeCanvasUpdate());
        // Documents the tabs did not take (all of them after a cancel) are
        // freed here, not on the GUI thread, and after the answer was sent:
        // freeing a large one takes longer than the rollback.
        std::vector<std::optional<DisplayDocument>> untaken;
        std::vector<std::shared_ptr<DocumentInstallCandidate>> untakenLayouts;
        std::vector<std::shared_ptr<ShapeDrawDialog::DosedDocument>> untakenDosed;
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            untaken.swap(shared->rebuilt);
            untakenLayouts.swap(shared->layouts);
            untakenDosed.swap(shared->dosed);
            shared->edits.reset();
            shared->saved = saved;
            shared->message = message;
        }
        QMetaObject::invokeMethod(
            context, [context, saved, message] { context->finish(saved, message, true); }, Qt::QueuedConnection);
        untaken.clear();
        untakenLayouts.clear();
        untakenDosed.clear();
    });
    return job;
}

void ShapePropertySaveJob::swapIn() {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->swap != Shared::Swap::Asked) return;
    shared_->swap = Shared::Swap::Answered;
    shared_->swapAccepted = false;
    shared_->swapMessage.clear();
    if (shared_->cancelled.load()) {
        shared_->swapMessage = QString::fromUtf8(kShapeSaveCancelledText);
    } else {
        canvasTouched_ = true;
        shared_->swapAccepted = true;
        for (std::size_t i = 0; i < records_.size(); ++i) {
            TabRestoreRecord& record = records_[i];
            if (!record.tab) continue;
            if (shared_->dosesOnly[i]) {
                // The record's copy would share the shapes the doses go
                // into: the tab is put back by its old doses instead. A tab
                // that takes the copy the worker made keeps the shapes it
                // replaces in the record, which frees them on a worker after
                // the tabs are refreshed (a panel may hold them till then).
                std::shared_ptr<ShapeDrawDialog::DosedDocument> dosed = std::exchange(shared_->dosed[i], nullptr);
                if (dosed && record.tab->displayDocument().contentStamp() != dosed->baseStamp) {
                    // Made from what the tab no longer shows (it stored a
                    // geometry meanwhile): the doses go in place after all.
                    backgroundPool().start([away = std::move(dosed)]() mutable { away.reset(); });
                }
                if (!dosed) letGoOfCopy(record.document, record.tab->displayDocument());
                ShapeDrawDialog::ShapeDoses previous;
                if (!record.tab->takeSavedShapeDoses(shared_->doses[i], shared_->rebuildFailures[i],
                                                     shared_->baseShapesStamps[i], shared_->connection,
                                                     *shared_->edits, previous, shared_->swapMessage,
                                                     std::move(dosed))) {
                    shared_->swapAccepted = false;
                    break;
                }
                record.previousDoses = std::move(previous);
                continue;
            }
            if (!record.tab->takeSavedShapeProperties(std::move(shared_->rebuilt[i]), shared_->rebuildFailures[i],
                                                      shared_->geometryChanged[i], shared_->baseStamps[i],
                                                      shared_->connection, *shared_->edits, shared_->swapMessage,
                                                      std::exchange(shared_->layouts[i], nullptr))) {
                shared_->swapAccepted = false;
                break;
            }
        }
    }
    shared_->wake.notify_all();
}

void ShapePropertySaveJob::cancel() {
    if (finished_) return;
    shared_->cancelled.store(true);
    shared_->wake.notify_all();
}

void ShapePropertySaveJob::finish(bool saved, const QString& message, bool announce) {
    if (finished_) return;
    finished_ = true;
    std::erase(runningJobs(), this);
    QString text = message;
    closeTabRecords(records_, !saved && canvasTouched_, geometryEdited_, text);
    if (announce && progress_ && saved) progress_(100);
    if (announce && done_) done_(saved, text);
}

ShapePropertySaveJob::~ShapePropertySaveJob() {
    if (!finished_) {
        cancel();
        shared_->future.waitForFinished();
        finish(shared_->saved, shared_->message, false);
    }
}
