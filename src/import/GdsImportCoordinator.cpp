/*
 * Carries layout-file imports through two background stages, parsing and persisting, with the
 * user's confirmation of the database names between them. Calls from the owner thread create or
 * look up a task entry, reserve its source path or target names in the tables, and queue a
 * runnable that shares the entry. The entry's generation, pending-work count and cancellation
 * state tell both sides whether work is still current. A failed or cancelled ingest can be taken
 * up again from its parsed import without a second parse. Shutdown cancels all tasks and keeps
 * delivering posted calls until the workers are idle, because they may be waiting for this thread.
 */
#include "import/GdsImportCoordinator.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>
#include <QUuid>

#include <chrono>
#include <thread>
#include <utility>

#include "import/RealGdsPreparedImport.h"
#include "platform/os/Process.h"
#include "import/StandardFilePreparedImport.h"
#include "platform/klayout/Properties.h"
#include "utils/DataPaths.h"

namespace {

// Process-wide task serial; 0 means it wrapped and refuses further imports.
std::atomic<std::uint64_t> taskCounter{1};

// The first call returns 1 and leaves 2. The call that finds the largest 64-bit value returns it
// and stores 0, after which the loop ends at once and 0 is returned from then on. A failed
// exchange reloads value, so two threads cannot draw the same number.
std::uint64_t drawTaskSerial()
{
    std::uint64_t value = taskCounter.load();
    while (value != 0 && !taskCounter.compare_exchange_weak(value, value + 1)) {
    }
    return value;
}

QString newTaskId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

// Answers the entry's top-cell question, if any, as declined and wakes the
// parse runnable waiting for it.
void declineOpenSelection(GdsImportCoordinator::TaskEntry& entry)
{
    // The pointer is copied under the entry's lock and used after that lock is released, so
    // preparedMutex and the selection's mutex are not held together here.
    std::shared_ptr<GdsPreparedSelection> selection;
    {
        const std::lock_guard lock(entry.preparedMutex);
        selection = entry.preparedSelection;
    }
    if (!selection)
        return;
    {
        // With pending cleared and answered set, a submitTopCellSelection() that comes later is
        // refused, so the first answer stands.
        const std::lock_guard lock(selection->mutex);
        selection->pending = false;
        selection->answered = true;
        selection->accepted = false;
        selection->requestGeneration = 0;
    }
    selection->condition.notify_all();
}

// Looks at the last suffix only and ignores case: "a.gds.CIF" counts as a standard file, while any
// other ending, or none, takes the native path.
bool isStandardSuffix(const QString& path)
{
    const QString suffix = QFileInfo(path).suffix();
    return suffix.compare(QLatin1String("ebw"), Qt::CaseInsensitive) == 0 ||
           suffix.compare(QLatin1String("cif"), Qt::CaseInsensitive) == 0;
}

}  // namespace

// For "chip.v2.gds" the base is "chip.v2", since only the last suffix is dropped. One row gives
// just that name, and several rows add an underscore and the sanitized cell name. No rows give an
// empty list. Names are not compared with each other here; startIngest() refuses duplicates.
QList<QString> defaultTargetDatabaseNames(const QString& sourcePath, const std::vector<TopCellPreviewRow>& rows)
{
    const QString base = QFileInfo(sourcePath).completeBaseName();
    if (rows.size() == 1)
        return {base};
    QList<QString> names;
    for (const TopCellPreviewRow& row : rows)
        names.append(base + QLatin1Char('_') + QString::fromStdString(sanitizeCellNameForTarget(row.cellName)));
    return names;
}

bool GdsImportCoordinator::CancellationState::isCancelled()
{
    const std::lock_guard lock(mutex);
    return cancelled;
}

// The flag changes under the mutex that guards it, so a thread that tests it under that mutex
// before waiting on the condition cannot miss the wake-up. The separate cancelFlag is raised for
// code that was given its address, as rearmForRetry() is.
void GdsImportCoordinator::CancellationState::cancel()
{
    const std::lock_guard lock(mutex);
    cancelled = true;
    cancelFlag.raise();
    condition.notify_all();
}

void GdsImportCoordinator::TaskEntry::clearNativeSlot()
{
    // Declared outside the locked scope, so the layout is destroyed after the mutex is released.
    // The slot's installed reference is left alone, because a retry copies it from the old entry.
    std::unique_ptr<PreparedLayoutGeometry> parked;
    {
        const std::lock_guard lock(nativeSlot.mutex);
        parked = std::move(nativeSlot.layout);
        nativeSlot.generation = 0;
    }
}

// Once this has run, retryFromPreparedTask() finds no import to take over and returns an empty id.
void GdsImportCoordinator::TaskEntry::releasePreparedResources()
{
    clearNativeSlot();
    std::shared_ptr<GdsPreparedImport> prepared;
    std::shared_ptr<GdsPreparedSelection> selection;
    {
        const std::lock_guard lock(preparedMutex);
        prepared = std::move(preparedImport);
        selection = std::move(preparedSelection);
    }
    // Dropped outside the lock: a last reference destroys the import here.
}

GdsImportCoordinator::GdsImportCoordinator(QObject* parent) : QObject(parent), actionFactory_(&defaultActions)
{
    registerImportMetaTypes();
    // Pool threads carry the pool's name: a debugger or a test can tell a
    // parse worker from a persist worker.
    parsePool_.setObjectName(QStringLiteral("GdsImportParsePool"));
    persistPool_.setObjectName(QStringLiteral("GdsImportPersistPool"));
    // One thread per pool means that parses run one after another and so do persists, while a
    // parse and a persist may overlap. Disposals share the parse pool and queue with the parses.
    // An expiry of -1 keeps an idle thread from being retired.
    parsePool_.setMaxThreadCount(1);
    parsePool_.setExpiryTimeout(-1);
    persistPool_.setMaxThreadCount(1);
    persistPool_.setExpiryTimeout(-1);
}

GdsImportCoordinator::~GdsImportCoordinator()
{
    // Runs first, while the tables and this object's event delivery are still intact, because
    // draining the pools depends on both.
    shutdown();
    installHook_ = nullptr;
    prepareHook_ = nullptr;
    completeHook_ = nullptr;
    abortHook_ = nullptr;
    checkHook_ = nullptr;
    tasks_.clear();
    pathTable_.clear();
    targetTable_.clear();
    parsePool_.waitForDone();
    persistPool_.waitForDone();
}

bool GdsImportCoordinator::onOwnerThread() const { return QThread::currentThread() == thread(); }

// The task and reservation tables are used here without a lock, which is why calls are tied to the
// thread this object lives in. taskSnapshot() and takePreparedDisplay() test the thread alone and
// so still answer after shutdown.
bool GdsImportCoordinator::acceptsCalls() const { return onOwnerThread() && !shuttingDown_; }

std::shared_ptr<GdsImportCoordinator::TaskEntry> GdsImportCoordinator::entryOf(const QString& taskId) const
{
    return tasks_.value(taskId);
}

// The stored state is not changed; Cancelling exists only in the returned copy. A task cancelled
// while parsing is stored as Cancelled but shown as Cancelling as long as pendingWork is above 0.
// Completed and Failed are shown as they are, and so is a task cancelled after its ingest was
// requested, which retryFromPreparedTask() accepts even with work still counted.
GdsImportTaskSnapshot GdsImportCoordinator::snapshotForEmission(const TaskEntry& entry) const
{
    GdsImportTaskSnapshot snapshot = entry.task->snapshot();
    const bool cancelledWithIngest = snapshot.state == GdsImportTaskState::Cancelled && snapshot.ingestRequested &&
                                     entry.generation.load() >= 2;
    if (entry.pendingWork.load() > 0 && entry.cancellation->isCancelled() &&
        snapshot.state != GdsImportTaskState::Completed && snapshot.state != GdsImportTaskState::Failed &&
        !cancelledWithIngest) {
        snapshot.state = GdsImportTaskState::Cancelling;
        snapshot.message = QStringLiteral("正在取消，等待后台任务和资源回收完成");
    }
    return snapshot;
}

void GdsImportCoordinator::emitForEmission(const TaskEntry& entry) { emit taskChanged(snapshotForEmission(entry)); }

// Serves source paths and database names alike. Folding case makes "Chip_A" and "chip_a" one key,
// so names that differ only in case count as a conflict.
QString GdsImportCoordinator::normalizedPathKey(const QString& text)
{
    return QDir::cleanPath(text.trimmed()).toCaseFolded();
}

QString GdsImportCoordinator::canonicalPath(const QString& path)
{
    const QFileInfo info(path);
    // Resolves symbolic links, so two links to one file end in the same path. The result is empty
    // when the file does not exist, and the absolute path then stands in for it.
    QString resolved = info.canonicalFilePath();
    if (resolved.isEmpty())
        resolved = info.absoluteFilePath();
    return QDir::cleanPath(resolved);
}

void GdsImportCoordinator::releaseSourcePath(TaskEntry& entry)
{
    const QString taskId = entry.task->snapshot().taskId;
    // The key may belong to another task by now: a retry passes it to the new id. Without the
    // owner test, a late release by the old task would free the path under the new one.
    const auto it = pathTable_.constFind(entry.pathKey);
    if (it != pathTable_.constEnd() && it.value() == taskId)
        pathTable_.erase(it);
}

void GdsImportCoordinator::releaseTargetReservations(TaskEntry& entry)
{
    const QString taskId = entry.task->snapshot().taskId;
    // Removes only keys that still map to this task. Clearing the list afterwards makes a second
    // call do nothing.
    for (const QString& key : std::as_const(entry.reservedTargetKeys)) {
        const auto it = targetTable_.constFind(key);
        if (it != targetTable_.constEnd() && it.value() == taskId)
            targetTable_.erase(it);
    }
    entry.reservedTargetKeys.clear();
}

// Hands the entry's import to the parse pool so that it is not freed on the calling thread.
// Returns false when the entry holds none, for example because an earlier call already took it.
bool GdsImportCoordinator::queueDisposal(const std::shared_ptr<TaskEntry>& entry, bool clearSlotAfter)
{
    std::shared_ptr<GdsPreparedImport> prepared;
    {
        // Moving the pointer out under the lock gives the import to one caller only. The selection
        // goes with it, so its question can no longer be answered through the entry.
        const std::lock_guard lock(entry->preparedMutex);
        prepared = std::move(entry->preparedImport);
        entry->preparedSelection.reset();
    }
    if (!prepared)
        return false;
    // Counted before the runnable is queued; otherwise another call could see 0 while the disposal
    // is still due.
    ++entry->pendingWork;
    parsePool_.start([entry, prepared = std::move(prepared), clearSlotAfter]() mutable {
        disposeRunnable(entry, std::move(prepared), clearSlotAfter);
    });
    return true;
}

// The entry comes as a weak pointer because the returned actions are stored in that same entry. A
// strong one captured in an action would form a cycle and keep the entry alive for good.
std::optional<GdsImportCoordinator::ImportActions> GdsImportCoordinator::defaultActions(
    const QString& /*canonicalPath*/, bool standardFile, const std::weak_ptr<TaskEntry>& entry)
{
    if (standardFile)
        return ImportActions{&standardParseAction, &standardPersistAction};
    return ImportActions{nativeParseAction(entry), &nativePersistAction};
}

void GdsImportCoordinator::setActionFactoryForTesting(ActionFactory factory)
{
    // An empty factory restores the default, so actionFactory_ can always be called.
    actionFactory_ = factory ? std::move(factory) : ActionFactory(&defaultActions);
}

void GdsImportCoordinator::setNativeLayoutHooks(InstallHook install, PreparePromotionHook preparePromotion,
                                                CompletePromotionHook completePromotion,
                                                AbortPromotionHook abortPromotion)
{
    if (!acceptsCalls())
        return;
    // startImportTask() copies the hooks into each new entry and a retry copies them from the old
    // entry, so a change here reaches only imports started later.
    installHook_ = std::move(install);
    prepareHook_ = std::move(preparePromotion);
    completeHook_ = std::move(completePromotion);
    abortHook_ = std::move(abortPromotion);
}

void GdsImportCoordinator::setPromotionCheckHook(PromotionCheckHook check)
{
    if (!acceptsCalls())
        return;
    checkHook_ = std::move(check);
}

// An empty id means the import was refused. All refusals come before the tables are changed, so a
// refused call leaves no reservation behind.
QString GdsImportCoordinator::startImportTask(const QString& sourcePath, bool reingest)
{
    if (!acceptsCalls())
        return {};
    // Surrounding blanks are no part of a file name the user means; trimmed
    // before resolving, so " a.gds " and "a.gds" name the same file.
    const QString trimmed = sourcePath.trimmed();
    if (trimmed.isEmpty())
        return {};
    const QString path = canonicalPath(trimmed);
    const QString key = normalizedPathKey(path);
    if (key.isEmpty() || pathTable_.contains(key))
        return {};

    const bool standardFile = isStandardSuffix(path);
    auto entry = std::make_shared<TaskEntry>();
    // The entry is still bare when the factory sees it: its task, cancellation state and hooks are
    // filled in further down, so a factory may keep the pointer but cannot use those yet.
    std::optional<ImportActions> actions = actionFactory_(path, standardFile, entry);
    if (!actions || !actions->parse || !actions->persist)
        return {};

    // Drawn after the other checks, so an import refused by them uses up no serial.
    const std::uint64_t serial = drawTaskSerial();
    if (serial == 0)
        return {};
    tv::os::boundFreedHeapTops();
    const QString taskId = newTaskId();
    entry->serial = serial;
    entry->task = std::make_shared<GdsImportTask>(taskId, path, reingest);
    entry->cancellation = std::make_shared<CancellationState>();
    entry->parseAction = std::move(actions->parse);
    entry->persistAction = std::move(actions->persist);
    entry->usesPreparedImport = true;
    entry->standardFile = standardFile;
    if (standardFile)
        db::PropertiesRepository::instance();  // made here, on the GUI thread, before any worker needs it
    entry->pathKey = key;
    if (!standardFile)
        entry->installHook = installHook_;
    entry->prepareHook = prepareHook_;
    entry->completeHook = completeHook_;
    entry->abortHook = abortHook_;
    entry->checkHook = checkHook_;
    // Set before the parse is queued, since the worker shares this entry from then on. shutdown()
    // sets it back to null.
    entry->coordinator.store(this);

    // Registered before the signal and before the parse starts, so a slot that reacts to
    // taskChanged by calling taskSnapshot() finds the task.
    tasks_.insert(taskId, entry);
    pathTable_.insert(key, taskId);
    emitForEmission(*entry);
    startParse(entry);
    return taskId;
}

void GdsImportCoordinator::startParse(const std::shared_ptr<TaskEntry>& entry)
{
    // The runnable keeps the number valid at queueing time. Cancelling raises entry->generation
    // unless the task is already persisting, so the two then differ and the run can be recognised
    // as outdated.
    const std::uint64_t generation = entry->generation.load();
    ++entry->pendingWork;
    parsePool_.start([entry, generation] { runParse(entry, generation); });
}

// Makes a new task, already marked as parsed, around the import that a failed or cancelled task
// still holds; startIngest() can follow directly. The path and target tables are changed only
// after the last check has passed, so a refusal leaves the old task's reservations in place.
QString GdsImportCoordinator::retryFromPreparedTask(const QString& taskId)
{
    if (!acceptsCalls())
        return {};
    const std::shared_ptr<TaskEntry> old = entryOf(taskId);
    if (!old)
        return {};
    const GdsImportTaskSnapshot previous = old->task->snapshot();
    // A task cancelled after its ingest was requested may be retried while its runnable is still
    // counted. Other tasks must have no pending work.
    const bool cancelledInPersistence = previous.state == GdsImportTaskState::Cancelled &&
                                        previous.ingestRequested && old->generation.load() >= 2;
    if (old->pendingWork.load() > 0 && !cancelledInPersistence)
        return {};
    if (previous.state != GdsImportTaskState::Failed && previous.state != GdsImportTaskState::Cancelled)
        return {};
    if (previous.targetNames.isEmpty())
        return {};
    // If the file has been started again under another task, that task owns the path and the retry
    // is refused. A path that nobody holds any more is acceptable.
    const auto mapped = pathTable_.constFind(old->pathKey);
    if (mapped != pathTable_.constEnd() && mapped.value() != taskId)
        return {};
    std::shared_ptr<GdsPreparedImport> prepared;
    {
        const std::lock_guard lock(old->preparedMutex);
        prepared = old->preparedImport;
    }
    if (!prepared)
        return {};

    const QString newId = newTaskId();
    auto entry = std::make_shared<TaskEntry>();
    entry->task = std::make_shared<GdsImportTask>(newId, previous.sourcePath, previous.reingest);
    entry->task->markParsed(previous.targetNames);
    entry->cancellation = std::make_shared<CancellationState>();
    QString error;
    const std::shared_ptr<CancellationState> cancellation = entry->cancellation;
    // The old task's cancellation may already be raised and is not lowered here, so the import is
    // bound to the new entry's state. The callback holds a shared pointer, which keeps that state,
    // and the flag inside it, alive as long as the callback exists.
    if (!prepared->rearmForRetry([cancellation] { return cancellation->isCancelled(); },
                                 &cancellation->cancelFlag, error))
        return {};

    entry->usesPreparedImport = old->usesPreparedImport;
    entry->standardFile = old->standardFile;
    entry->serial = old->serial;
    entry->parseAction = old->parseAction;
    entry->installHook = old->installHook;
    entry->prepareHook = old->prepareHook;
    entry->completeHook = old->completeHook;
    entry->abortHook = old->abortHook;
    entry->checkHook = old->checkHook;
    {
        // The retry promotes the layout the old task installed.
        std::weak_ptr<const LayoutBusinessSidecarV2> installed;
        {
            // The old slot's lock is released before the new slot's lock is taken, so the two are
            // not held together.
            const std::lock_guard lock(old->nativeSlot.mutex);
            installed = old->nativeSlot.installed;
        }
        const std::lock_guard lock(entry->nativeSlot.mutex);
        entry->nativeSlot.installed = std::move(installed);
    }
    if (entry->standardFile) {
        entry->persistAction = old->persistAction;
    } else {
        // A GDS persist action holds its own entry: make a fresh one for the new entry.
        std::optional<ImportActions> actions = actionFactory_(previous.sourcePath, false, entry);
        if (!actions || !actions->persist)
            return {};
        entry->persistAction = std::move(actions->persist);
    }
    entry->pathKey = old->pathKey;
    entry->databaseStem = old->databaseStem;
    entry->coordinator.store(this);
    {
        // The import was read earlier without keeping the lock, so this confirms that the old
        // entry still holds the same one. Both entries share it afterwards; the old one keeps its
        // pointer.
        const std::lock_guard lock(old->preparedMutex);
        if (old->preparedImport != prepared)
            return {};
        entry->preparedImport = prepared;
        old->preparedSelection.reset();
    }

    releaseTargetReservations(*old);
    releaseSourcePath(*old);
    tasks_.insert(newId, entry);
    pathTable_.insert(entry->pathKey, newId);
    emit taskChanged(entry->task->snapshot());
    return newId;
}

bool GdsImportCoordinator::startIngest(const QString& taskId)
{
    if (!acceptsCalls())
        return false;
    const std::shared_ptr<TaskEntry> entry = entryOf(taskId);
    if (!entry)
        return false;
    const GdsImportTaskSnapshot snapshot = entry->task->snapshot();
    if (snapshot.state != GdsImportTaskState::Parsed)
        return false;

    // All names are checked before any is reserved, so a conflict leaves no partial reservation.
    // The list itself catches two names of this task that fold to one key, and the table catches
    // names of other tasks. A conflict fails the task and frees its source path, so the file can
    // be imported again.
    QList<QString> keys;
    for (const QString& name : snapshot.targetNames) {
        const QString key = normalizedPathKey(name);
        if (key.isEmpty() || keys.contains(key) || targetTable_.contains(key)) {
            entry->task->fail(QStringLiteral("Target database reservation conflict"));
            releaseSourcePath(*entry);
            emitForEmission(*entry);
            return false;
        }
        keys.append(key);
    }
    if (!entry->task->requestIngest())
        return false;
    // The entry remembers its keys because releaseTargetReservations() works from this list.
    entry->reservedTargetKeys = keys;
    for (const QString& key : std::as_const(keys))
        targetTable_.insert(key, taskId);
    emitForEmission(*entry);

    const std::uint64_t generation = entry->generation.load();
    ++entry->pendingWork;
    persistPool_.start([entry, generation] { runPersist(entry, generation); });
    return true;
}

// Answers the question a running parse is waiting on. Accepting lets the parse go on with the
// chosen cell, while declining cancels the whole task.
bool GdsImportCoordinator::submitTopCellSelection(const QString& taskId, const QString& cellName, bool accepted)
{
    if (!acceptsCalls())
        return false;
    const std::shared_ptr<TaskEntry> entry = entryOf(taskId);
    if (!entry)
        return false;
    const std::uint64_t generation = entry->generation.load();
    if (entry->task->snapshot().state != GdsImportTaskState::Created || entry->cancellation->isCancelled())
        return false;
    std::shared_ptr<GdsPreparedSelection> selection;
    {
        const std::lock_guard lock(entry->preparedMutex);
        selection = entry->preparedSelection;
    }
    if (!selection)
        return false;

    std::unique_lock lock(selection->mutex);
    // Tested again under the selection's mutex, because the task may have moved on since the first
    // look. The question must belong to the current generation and be open, which lets one answer
    // through and refuses a second.
    if (entry->task->snapshot().state != GdsImportTaskState::Created || entry->cancellation->isCancelled() ||
        entry->generation.load() != generation || selection->requestGeneration != generation ||
        !selection->pending || selection->answered)
        return false;
    if (accepted) {
        // The name must be one of the offered rows. An unknown name returns false and leaves the
        // question open, so a further call can still answer it.
        bool offered = false;
        for (const TopCellPreviewRow& row : selection->previewInfo.rows)
            offered = offered || QString::fromStdString(row.cellName) == cellName;
        if (!offered)
            return false;
        selection->answered = true;
        selection->accepted = true;
        selection->chosenCellName = cellName;
        selection->pending = false;
        selection->requestGeneration = 0;
        // Unlocked before notifying, so the woken thread does not run straight into a mutex still
        // held here.
        lock.unlock();
        selection->condition.notify_all();
        return true;
    }
    selection->answered = true;
    selection->accepted = false;
    selection->chosenCellName = cellName;
    selection->pending = false;
    selection->requestGeneration = 0;
    lock.unlock();
    // The task is cancelled and the generation raised before the notification below, so that
    // wake-up leads the parse runnable into a task that is already cancelled.
    entry->task->cancel(QStringLiteral("Top-cell selection cancelled"));
    entry->cancellation->cancel();
    ++entry->generation;
    // While a runnable is still counted the reservations stay, which keeps the same file from
    // being started again before the old work has ended.
    if (entry->pendingWork.load() == 0) {
        releaseSourcePath(*entry);
        releaseTargetReservations(*entry);
    }
    emitForEmission(*entry);
    selection->condition.notify_all();
    return true;
}

bool GdsImportCoordinator::requestCancel(const QString& taskId)
{
    if (!acceptsCalls())
        return false;
    const std::shared_ptr<TaskEntry> entry = entryOf(taskId);
    if (!entry)
        return false;
    GdsImportTaskState state;
    {
        // Held across reading the state and acting on it, so a state change made under the same
        // mutex cannot slip in between and send the request down the wrong branch.
        const std::lock_guard lock(entry->stateMutex);
        state = entry->task->snapshot().state;
        if (state == GdsImportTaskState::Persisting) {
            // A running persist is only asked to stop: its state and generation stay as they are,
            // and the progress value is written back unchanged with a new message.
            entry->cancellation->cancel();
            const double progress = entry->task->snapshot().progress;
            entry->task->updateProgress(progress, QStringLiteral("正在请求取消"));
        } else {
            if (!entry->task->cancel(QStringLiteral("Import cancelled")))
                return false;
            entry->cancellation->cancel();
        }
    }
    // A parse waiting for a top-cell choice occupies the only parse thread. Declining the question
    // after the cancellation lets it wake and end.
    declineOpenSelection(*entry);
    if (state != GdsImportTaskState::Persisting) {
        ++entry->generation;
        const bool nothingPending = entry->pendingWork.load() == 0;
        // A queued ingest gives up its names and path at once although its runnable is still
        // counted, because persisting has not begun. In other states the reservations stay until
        // no work is pending.
        if (nothingPending || state == GdsImportTaskState::IngestQueued) {
            releaseTargetReservations(*entry);
            releaseSourcePath(*entry);
        }
        const bool ingestRequested = entry->task->snapshot().ingestRequested;
        // An import whose ingest was requested is kept for a retry. Cancelling in IngestQueued,
        // for instance, finds pendingWork above 0 and ingestRequested true, so neither branch
        // applies and the import stays in the entry.
        if (state == GdsImportTaskState::Parsed || (nothingPending && !ingestRequested)) {
            // Raises pendingWork again, so the snapshot emitted below can still read Cancelling
            // until the import has been freed.
            queueDisposal(entry, false);
        } else if (state != GdsImportTaskState::Created && entry->pendingWork.load() == 0 && !ingestRequested) {
            entry->releasePreparedResources();
        }
    }
    emitForEmission(*entry);
    return true;
}

void GdsImportCoordinator::cancelAllTasks()
{
    if (!acceptsCalls())
        return;
    // A copy of the ids, because requestCancel() emits a signal and a slot may add tasks to the
    // table during the loop.
    const QList<QString> ids = tasks_.keys();
    for (const QString& id : ids)
        requestCancel(id);
}

// A timeout of 0 only asks whether a pool is idle. Queued disposals count as work, but a parsed
// task waiting for the user's confirmation does not.
bool GdsImportCoordinator::hasActiveWork() const { return !(parsePool_.waitForDone(0) && persistPool_.waitForDone(0)); }

std::optional<GdsImportTaskSnapshot> GdsImportCoordinator::taskSnapshot(const QString& taskId) const
{
    if (!onOwnerThread())
        return std::nullopt;
    const std::shared_ptr<TaskEntry> entry = entryOf(taskId);
    if (!entry)
        return std::nullopt;
    return snapshotForEmission(*entry);
}

std::shared_ptr<KLayoutPreparedDisplay> GdsImportCoordinator::takePreparedDisplay(const QString& taskId)
{
    if (!onOwnerThread())
        return {};
    const std::shared_ptr<TaskEntry> entry = entryOf(taskId);
    if (!entry || entry->task->snapshot().state != GdsImportTaskState::Parsed)
        return {};
    // The lock keeps a disposal from moving the import out of the entry during the call. An entry
    // without an import gives null.
    const std::lock_guard lock(entry->preparedMutex);
    return entry->preparedImport ? entry->preparedImport->takePreparedDisplay() : nullptr;
}

QString GdsImportCoordinator::validateTargetDatabaseName(const QString& taskId, const QString& name) const
{
    if (!acceptsCalls())
        return tr("导入任务不可用");
    const std::shared_ptr<TaskEntry> entry = entryOf(taskId);
    if (!entry || !entry->standardFile)
        return tr("此任务不支持修改目标数据库名");
    const GdsImportTaskSnapshot snapshot = entry->task->snapshot();
    if (snapshot.state != GdsImportTaskState::Parsed || snapshot.reingest || snapshot.targetNames.size() != 1)
        return tr("当前阶段不能修改目标数据库名");

    // An empty result means the name is accepted, here and in the other name checks.
    return newDatabaseNameRefusal(name);
}

QString GdsImportCoordinator::newDatabaseNameRefusal(const QString& name) const
{
    static const QRegularExpression forbidden(QStringLiteral("[<>:\"/\\\\|?*\\x{0000}-\\x{001f}]"));
    // "chip " and "chip." are refused; 180 characters pass and 181 do not. The length is counted
    // in UTF-16 units, so a character outside the basic plane counts twice.
    if (name.isEmpty() || name != name.trimmed() || name.endsWith(QLatin1Char('.')) || name.size() > 180 ||
        forbidden.match(name).hasMatch())
        return tr("请输入有效库名：不能含路径、特殊字符、首尾空格或末尾句点，最长 180 个字符。");

    static const QRegularExpression reserved(QStringLiteral("^(CON|PRN|AUX|NUL|COM[1-9¹²³]|LPT[1-9¹²³])$"));
    // Windows reserves device names with an extension too, so the part before the first dot is
    // tested: "con.v2" gives "CON" and is refused, while "console" passes because the pattern must
    // match the whole stem.
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    const QString stem = (dot < 0 ? name : name.left(dot)).toUpper();
    if (reserved.match(stem).hasMatch())
        return tr("该名称为系统保留名称，请换一个库名。");

    const QString root = QString::fromStdString(programDirectory());
    const QString path = QDir(root).filePath(QStringLiteral("db/%1.db").arg(name));
    const QFileInfo existing(path);
    // exists() follows a link and is false when its target is gone, so the link test also treats a
    // dangling link as a taken name.
    if (existing.exists() || existing.isSymLink())
        return tr("目标数据库已存在，请修改库名。已有数据不会被覆盖。\n%1").arg(QDir::toNativeSeparators(path));

    // The table holds names from the moment an ingest is requested. Two tasks still awaiting
    // confirmation can therefore both pass here, and startIngest() settles the conflict.
    if (targetTable_.contains(normalizedPathKey(name)))
        return tr("另一个入库任务正在使用此库名，请修改库名。");
    return {};
}

bool GdsImportCoordinator::confirmTargetDatabaseName(const QString& taskId, const QString& name, QString& error)
{
    error = validateTargetDatabaseName(taskId, name);
    if (!error.isEmpty())
        return false;
    // Not tested for null: the validation above found the entry, and the table is used on this
    // same thread. The task can still refuse the new name if its state has changed since.
    const std::shared_ptr<TaskEntry> entry = entryOf(taskId);
    if (!entry->task->replaceTargetName(name)) {
        error = tr("导入任务状态已改变，请重新确认。");
        return false;
    }
    emitForEmission(*entry);
    return true;
}

namespace {

// The task's names with stem in place of the source file's stem; empty when
// a name does not start with that stem.
QList<QString> namesWithStem(const GdsImportTaskSnapshot& snapshot, const QString& stem)
{
    // For "chip.gds" with the names "chip_TOP" and "chip_IO", the stem "x" gives "x_TOP" and
    // "x_IO".
    const QString base = QFileInfo(snapshot.sourcePath).completeBaseName();
    QList<QString> names;
    for (const QString& name : snapshot.targetNames) {
        if (!name.startsWith(base))
            return {};
        names.append(stem + name.mid(base.size()));
    }
    return names;
}

}  // namespace

QString GdsImportCoordinator::validateGdsDatabaseStem(const QString& taskId, const QString& stem) const
{
    if (!acceptsCalls())
        return tr("导入任务不可用");
    const std::shared_ptr<TaskEntry> entry = entryOf(taskId);
    if (!entry || entry->standardFile)
        return tr("此任务不支持修改目标数据库名");
    const GdsImportTaskSnapshot snapshot = entry->task->snapshot();
    if (snapshot.state != GdsImportTaskState::Parsed || snapshot.reingest || snapshot.targetNames.isEmpty())
        return tr("当前阶段不能修改目标数据库名");

    // Handled apart because an empty stem can still give a usable-looking name, such as "_TOP"
    // from "chip_TOP", which the loop below would accept.
    if (stem.isEmpty())
        return newDatabaseNameRefusal(stem);
    const QList<QString> names = namesWithStem(snapshot, stem);
    if (names.isEmpty())
        return tr("当前阶段不能修改目标数据库名");
    for (const QString& name : names) {
        // The index's own file is no layout database.
        if (name.compare(QStringLiteral("DBIndex"), Qt::CaseInsensitive) == 0)
            return tr("该名称为系统保留名称，请换一个库名。");
        // The rules apply to each complete name, not to the stem: a stem of 178 characters is
        // refused once "_TOP" brings it to 182.
        const QString refusal = newDatabaseNameRefusal(name);
        if (!refusal.isEmpty())
            return refusal;
    }
    return {};
}

bool GdsImportCoordinator::confirmGdsDatabaseStem(const QString& taskId, const QString& stem, QString& error)
{
    error = validateGdsDatabaseStem(taskId, stem);
    if (!error.isEmpty())
        return false;
    const std::shared_ptr<TaskEntry> entry = entryOf(taskId);
    if (!entry->task->replaceTargetNames(namesWithStem(entry->task->snapshot(), stem))) {
        error = tr("导入任务状态已改变，请重新确认。");
        return false;
    }
    // Stored only after the task has taken the new names, so stem and names agree. A retry copies
    // it to the new entry.
    entry->databaseStem = stem;
    emitForEmission(*entry);
    return true;
}

// Expects a key already passed through normalizedPathKey(); an unknown key gives an empty id.
QString GdsImportCoordinator::taskIdForPathKey(const QString& key) const { return pathTable_.value(key); }

void GdsImportCoordinator::shutdown()
{
    if (!onOwnerThread() || shuttingDown_)
        return;
    // Set before anything is cancelled, so calls that arrive while posted events are delivered
    // below are refused. Blocking the signals keeps listeners from hearing of the teardown.
    shuttingDown_ = true;
    blockSignals(true);

    for (const std::shared_ptr<TaskEntry>& entry : std::as_const(tasks_)) {
        GdsImportTaskState state;
        {
            const std::lock_guard lock(entry->stateMutex);
            state = entry->task->snapshot().state;
            // As in requestCancel(), a persisting task keeps its state and only has its
            // cancellation raised.
            if (state != GdsImportTaskState::Persisting)
                entry->task->cancel(QStringLiteral("GDS import coordinator shutdown"));
            entry->cancellation->cancel();
        }
        declineOpenSelection(*entry);
        if (state == GdsImportTaskState::Parsed ||
            (entry->pendingWork.load() == 0 && !entry->task->snapshot().ingestRequested))
            queueDisposal(entry, false);
    }

    // Runnables may wait for an answer from this thread (the top-cell choice,
    // the promotion rendezvous): keep delivering what they post until both
    // pools stay idle across one more delivery.
    const auto drain = [this] {
        for (;;) {
            // Delivers only the queued calls addressed to this object, so user input and timers
            // are not handled in the middle of the shutdown.
            QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
            if (parsePool_.waitForDone(0) && persistPool_.waitForDone(0)) {
                QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
                // A runnable can post a call and finish just before the first idle test. That call
                // is delivered above and may start new work, so both pools are tested again.
                if (parsePool_.waitForDone(0) && persistPool_.waitForDone(0))
                    break;
            }
            // Polling instead of a blocking wait: a runnable waiting for an answer from this
            // thread would otherwise never finish, and neither would the wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    drain();
    // Imports still held (kept for a retry after a failed ingest, or left by
    // a runnable that ended meanwhile) are disposed of on the parse pool as
    // well: freeing a reader and its layout data never runs on this thread.
    bool queued = false;
    // The disposal stands to the left of the "or", so it is called for each entry even when queued
    // is already true.
    for (const std::shared_ptr<TaskEntry>& entry : std::as_const(tasks_))
        queued = queueDisposal(entry, true) || queued;
    if (queued)
        drain();

    pathTable_.clear();
    targetTable_.clear();
    for (const std::shared_ptr<TaskEntry>& entry : std::as_const(tasks_)) {
        entry->releasePreparedResources();
        // Cleared after both pools have drained, so an entry that outlives this object no longer
        // points to it.
        entry->coordinator.store(nullptr);
    }
}
