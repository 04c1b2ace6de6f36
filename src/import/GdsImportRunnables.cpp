// The worker side of the import coordinator and the continuations that bring
// its results back to the owner's thread.
//
// Parse runnable: action → store the prepared import and its selection →
// top-cell choice (several rows: wait for the owner's answer or the cancel) →
// Running → native layout parked, or a preview document → Parsed. Persist
// runnable: IngestQueued → Persisting under stateMutex, so a cancel either
// stops the task before persistence or finds it Persisting → action → final
// state, with an abort of a promotion that was prepared and never completed.
// Each ends with finishRunnable, exceptions included.

#include <QMetaObject>
#include <QThreadPool>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include "GDS/GDSReader.h"
#include "import/GdsImportCoordinator.h"
#include "utils/BackgroundPool.h"

namespace {

// Locks the cancellation's mutex, so it may be called under stateMutex or a selection's mutex, but
// not under preparedMutex or the native slot's mutex, which are taken alone.
bool isCancelled(const GdsImportCoordinator::TaskEntry& entry) { return entry.cancellation->isCancelled(); }

// May block until the reader's own threads end, so runParse calls it on its worker and outside
// every entry lock.
void disposeOf(const std::shared_ptr<GdsPreparedImport>& prepared)
{
    if (prepared)
        prepared->dispose();
}

}  // namespace

// The call is queued even from the owner's thread, so the function never runs inside the caller.
// The closure holds the entry, which therefore outlives its runnable until the continuation has
// run or is discarded.
void GdsImportCoordinator::postToGuiThread(const std::shared_ptr<TaskEntry>& entry,
                                           std::function<void(GdsImportCoordinator*)> function)
{
    GdsImportCoordinator* coordinator = entry->coordinator.load();
    if (coordinator == nullptr)
        return;
    QMetaObject::invokeMethod(
        coordinator,
        [entry, function = std::move(function)] {
            // Read again because the entry may have lost its coordinator between the posting and
            // this moment; the function is then dropped without a trace.
            if (GdsImportCoordinator* current = entry->coordinator.load())
                function(current);
        },
        Qt::QueuedConnection);
}

// Owner's thread only: shuttingDown_ and tasks_ are read without a lock. Every continuation that
// changes or announces a task by generation asks this first.
bool GdsImportCoordinator::isCurrentTask(const std::shared_ptr<TaskEntry>& entry, std::uint64_t generation) const
{
    if (shuttingDown_ || entry->coordinator.load() != this || entry->generation.load() != generation)
        return false;
    // An unknown id yields a null pointer, which never equals the entry, so a removed task is as
    // stale as a replaced one.
    return tasks_.value(entry->task->snapshot().taskId) == entry;
}

// Holds the entry weakly because the actions and the prepared import that receive this function
// belong to the entry; a strong reference kept there would form a cycle and the entry would never
// be freed.
std::function<void(double)> GdsImportCoordinator::parseProgressCallback(std::weak_ptr<TaskEntry> weakEntry)
{
    return [weakEntry = std::move(weakEntry)](double percent) {
        const std::shared_ptr<TaskEntry> entry = weakEntry.lock();
        if (!entry)
            return;
        double value = 0.0;
        QString message = QStringLiteral("正在读取 GDS；取消将在文件读取完成后生效");
        if (entry->task->snapshot().state == GdsImportTaskState::Running) {
            // Maps the build's 0..100 onto 5..95, which continues from the 5 that runParse sets on
            // entering Running: 0 gives 5, 20 gives 23, 100 gives 95. Before Running the value
            // stays 0, whatever percent was reported.
            value = 5.0 + 0.9 * std::clamp(percent, 0.0, 100.0);
            message = QStringLiteral("正在构建持久画布");
        }
        // A refused update is not announced, so the owner's thread gets no event for it.
        if (!entry->task->updateProgress(value, message))
            return;
        const GdsImportTaskSnapshot snapshot = entry->task->snapshot();
        // Read at each report rather than fixed at creation, since this function is made without
        // knowing a generation; the continuation is then judged against the generation of its own
        // report.
        const std::uint64_t generation = entry->generation.load();
        postToGuiThread(entry, [entry, generation, snapshot](GdsImportCoordinator* coordinator) {
            if (coordinator->isCurrentTask(entry, generation))
                emit coordinator->taskChanged(snapshot);
        });
    };
}

// Announces the task's progress while it is still persisting and not
// cancelled when the continuation runs.
void GdsImportCoordinator::postPersistenceProgress(const std::shared_ptr<TaskEntry>& entry, std::uint64_t generation)
{
    // The snapshot is taken now, the tests run later against the live task: a queued snapshot that
    // still says Persisting is dropped when the task has meanwhile completed, failed or been
    // cancelled.
    const GdsImportTaskSnapshot snapshot = entry->task->snapshot();
    postToGuiThread(entry, [entry, generation, snapshot](GdsImportCoordinator* coordinator) {
        if (coordinator->isCurrentTask(entry, generation) && !isCancelled(*entry) &&
            entry->task->snapshot().state == GdsImportTaskState::Persisting)
            emit coordinator->taskChanged(snapshot);
    });
}

std::function<void(double)> GdsImportCoordinator::persistProgressCallback(std::shared_ptr<TaskEntry> entry,
                                                                          std::uint64_t generation)
{
    // Unlike the parse callback this one holds the entry strongly and keeps the generation of its
    // run, so reports made after the generation has changed are queued but announce nothing.
    return [entry = std::move(entry), generation](double percent) {
        if (!entry->task->updateProgress(percent, QStringLiteral("正在写入并发布数据库")))
            return;
        postPersistenceProgress(entry, generation);
    };
}

// Runs on the parse pool. Failures go through the task's fail and failTaskOnGuiThread; a cancelled
// run posts neither and leaves the announcement to onRunnableFinished. Whichever way it goes,
// control reaches finishRunnable at the end, because pendingWork would otherwise stay raised.
void GdsImportCoordinator::runParse(const std::shared_ptr<TaskEntry>& entry, std::uint64_t generation)
{
    const GdsImportTaskSnapshot start = entry->task->snapshot();
    ParseActionResult result;
    // A throwing action is turned into an ordinary failed result, so the validity check below
    // handles both alike. The result is reset first, as only the error text may survive.
    try {
        result = entry->parseAction(start.sourcePath, entry->cancellation);
    } catch (const std::exception& error) {
        result = ParseActionResult{};
        result.error = QString::fromUtf8(error.what());
    } catch (...) {
        result = ParseActionResult{};
        result.error = QStringLiteral("图形解析异常");
    }

    const auto postWorkerFailure = [&] {
        postToGuiThread(entry, [entry, generation](GdsImportCoordinator* coordinator) {
            coordinator->failTaskOnGuiThread(entry, generation);
        });
    };
    // Disposal comes before the posting, so that it runs on this worker and the owner's thread,
    // which releases the entry's resources in failTaskOnGuiThread, finds the import already
    // disposed.
    const auto failWith = [&](const QString& message) {
        entry->task->fail(message);
        disposeOf(result.preparedImport);
        postWorkerFailure();
    };
    // Unlike failWith this leaves the task's state alone and posts nothing: it serves the exits
    // where the run was cancelled, turned down or superseded.
    const auto abandon = [&] {
        disposeOf(result.preparedImport);
        entry->releasePreparedResources();
    };

    try {
        // A cancel during the read shows only here, after the action has returned. Nothing is in
        // the entry yet, so disposing the result is enough.
        if (isCancelled(*entry)) {
            disposeOf(result.preparedImport);
        } else if (!result.ok || !result.preparedImport || !result.previewInfo.valid ||
                   result.previewInfo.rows.empty() || result.targetNames.isEmpty()) {
            entry->task->fail(result.error.isEmpty() ? QStringLiteral("GDS parse did not produce a valid preview")
                                                     : result.error);
            postWorkerFailure();
        } else {
            auto selection = std::make_shared<GdsPreparedSelection>();
            selection->previewInfo = result.previewInfo;
            selection->previewCache = result.previewCache;
            {
                // Import and selection are published under one hold of the lock, so a reader of
                // the entry sees both or neither.
                const std::lock_guard lock(entry->preparedMutex);
                entry->preparedImport = result.preparedImport;
                entry->preparedSelection = selection;
            }
            // Called on the spot: a return inside leaves only this stage, and the code after the
            // catch blocks, with finishRunnable, still runs.
            [&] {
                // Asked again because a cancel between the first check and the store may have
                // found nothing in the entry to release.
                if (isCancelled(*entry)) {
                    const std::lock_guard lock(entry->preparedMutex);
                    entry->preparedImport.reset();
                    entry->preparedSelection.reset();
                    return;
                }

                // With a single row nobody is asked and that row is the choice; with several the
                // answer replaces it below.
                QString chosen = QString::fromStdString(result.previewInfo.rows.front().cellName);
                if (result.previewInfo.rows.size() > 1) {
                    // Held from before the question is marked pending until the wait gives it up,
                    // so an answer given under this mutex cannot fall between the test and the
                    // wait. Posting under it is harmless because the continuation is only queued.
                    std::unique_lock lock(selection->mutex);
                    selection->pending = true;
                    selection->requestGeneration = generation;
                    // A copy, because the continuation may run after this function has cleared its
                    // result.
                    const TopCellPreviewInfo offered = result.previewInfo;
                    postToGuiThread(entry, [entry, generation, offered](GdsImportCoordinator* coordinator) {
                        if (!coordinator->isCurrentTask(entry, generation))
                            return;
                        // Announces the waiting task first, so receivers have its current state
                        // when the question arrives.
                        emit coordinator->taskChanged(coordinator->snapshotForEmission(*entry));
                        emit coordinator->topCellSelectionRequired(entry->task->snapshot().taskId, offered);
                    });
                    // The wait has no timeout and watches the selection's condition, not the
                    // cancellation's: whoever cancels must notify this condition too, or the
                    // worker sleeps on. The loop also absorbs spurious wake-ups.
                    while (!selection->answered && !isCancelled(*entry))
                        selection->condition.wait(lock);
                    // A wake-up by cancel leaves answered false, so accepted cannot be true
                    // without an answer.
                    const bool accepted = selection->answered && selection->accepted;
                    chosen = selection->chosenCellName;
                    // Released before abandon, which takes preparedMutex and may wait long in the
                    // disposal.
                    lock.unlock();
                    if (isCancelled(*entry) || !accepted) {
                        abandon();
                        return;
                    }
                }
                if (isCancelled(*entry)) {
                    abandon();
                    return;
                }

                // EBW and CIF files have no install hook and take the document path below; the
                // others try a native layout first.
                bool native = static_cast<bool>(entry->installHook);
                DisplayDocument document;  // named "top"
                // Refusal means the task no longer accepts the step to Running, so the import is
                // given up without a failure.
                if (!entry->task->setRunningProgress(5.0, QStringLiteral("正在准备持久画布"))) {
                    abandon();
                    return;
                }
                {
                    const GdsImportTaskSnapshot snapshot = entry->task->snapshot();
                    postToGuiThread(entry, [entry, generation, snapshot](GdsImportCoordinator* coordinator) {
                        if (coordinator->isCurrentTask(entry, generation))
                            emit coordinator->taskChanged(snapshot);
                    });
                }

                if (native) {
                    std::unique_ptr<PreparedLayoutGeometry> layout;
                    QString error;
                    const bool built =
                        result.preparedImport->buildNativeLayout(start.taskId, entry->serial, chosen, layout, error);
                    bool parked = false;
                    // Generation 0 marks an empty slot, so a layout is never parked under it.
                    if (built && layout && generation != 0) {
                        const std::lock_guard lock(entry->nativeSlot.mutex);
                        // An occupied slot is left as it is; the new layout then counts as not
                        // parked.
                        if (!entry->nativeSlot.layout) {
                            entry->nativeSlot.layout = std::move(layout);
                            entry->nativeSlot.generation = generation;
                            parked = true;
                        }
                    }
                    // Destroys a layout that was not parked here on the worker; after a successful
                    // park the pointer is already null and this does nothing.
                    layout.reset();
                    if (!parked) {
                        if (!built && error.isEmpty() && !entry->usesPreparedImport) {
                            native = false;
                        } else {
                            // The builder's text is used only when the build itself failed with
                            // one. A build that reported success but gave no layout, or found the
                            // slot taken, gets the general message.
                            failWith(error.isEmpty() || built
                                         ? QStringLiteral("Selected top cell has no native prepared layout")
                                         : error);
                            return;
                        }
                    }
                }
                if (!native) {
                    // A GDS file with a prepared import has no document to fall back on, so a
                    // missing install hook fails the task.
                    if (entry->usesPreparedImport && !entry->standardFile) {
                        failWith(QStringLiteral("Native layout install callback is unavailable"));
                        return;
                    }
                    // A preview made during the parse is reused; the import is asked to render one
                    // only for a cell that is not in the cache.
                    const auto cached = selection->previewCache.constFind(chosen);
                    if (cached != selection->previewCache.constEnd()) {
                        document = cached.value();
                    } else {
                        QString error;
                        if (!result.preparedImport->preview(chosen, document, error)) {
                            failWith(error.isEmpty() ? QStringLiteral("Selected top cell has no prepared preview")
                                                     : error);
                            return;
                        }
                    }
                }

                // The last look before Parsed: the build may have taken long, and a cancel or a
                // new generation since then must not leave its layout parked.
                if (isCancelled(*entry) || entry->generation.load() != generation) {
                    entry->clearNativeSlot();
                    abandon();
                    return;
                }
                // markParsed can still refuse after the check above, so a refusal gets the same
                // clean-up.
                if (!entry->task->markParsed(result.targetNames)) {
                    entry->clearNativeSlot();
                    abandon();
                    return;
                }
                if (native) {
                    // Posted only after markParsed, because the continuation destroys the parked
                    // layout unless it finds the task Parsed.
                    postToGuiThread(entry, [entry, generation](GdsImportCoordinator* coordinator) {
                        coordinator->installNativePreparedLayout(entry, generation);
                    });
                } else {
                    postToGuiThread(entry, [entry, generation, document](GdsImportCoordinator* coordinator) {
                        // Without an install hook this only announces the Parsed snapshot, so
                        // receivers hear of the state before the preview. The state is tested
                        // again afterwards, since receivers of that signal may have changed the
                        // task.
                        coordinator->installNativePreparedLayout(entry, generation);
                        if (coordinator->isCurrentTask(entry, generation) &&
                            entry->task->snapshot().state == GdsImportTaskState::Parsed)
                            emit coordinator->previewReady(entry->task->snapshot().taskId, document);
                    });
                }
            }();
        }
    } catch (const std::exception& error) {
        entry->task->fail(QString::fromUtf8(error.what()));
        entry->releasePreparedResources();
        postWorkerFailure();
    } catch (...) {
        entry->task->fail(QStringLiteral("图形预览准备异常，后台任务已结束"));
        entry->releasePreparedResources();
        postWorkerFailure();
    }
    // Dropped before finishRunnable, so that if this is the last reference the import is destroyed
    // on this worker and while pendingWork still counts it.
    result = ParseActionResult{};
    finishRunnable(entry);
}

// Runs on the persist pool. Each exit calls postFinished before finishRunnable; both queue to the
// same object, so finishTask gives back the reservations and announces the outcome before
// onRunnableFinished looks at the task.
void GdsImportCoordinator::runPersist(const std::shared_ptr<TaskEntry>& entry, std::uint64_t generation)
{
    // Failures pass an empty list, which is never forwarded: finishTask emits taskCompleted only
    // for a Completed task.
    const auto postFinished = [&](std::vector<IngestDisplayRowBinding> bindings) {
        postToGuiThread(entry, [entry, generation, bindings = std::move(bindings)](
                                   GdsImportCoordinator* coordinator) mutable {
            coordinator->finishTask(entry, generation, bindings);
            // A million bindings are freed off the owner's thread.
            if (!bindings.empty())
                backgroundPool().start(
                    [away = std::move(bindings)]() mutable { std::vector<IngestDisplayRowBinding>().swap(away); });
        });
    };
    try {
        bool begun = false;
        {
            // Check and transition need the same hold of the lock; with a gap between them a
            // cancel could slip in and the task would persist all the same.
            const std::lock_guard lock(entry->stateMutex);
            if (!isCancelled(*entry))
                begun = entry->task->beginPersisting();
        }
        if (!begun) {
            std::shared_ptr<GdsPreparedImport> prepared;
            {
                const std::lock_guard lock(entry->preparedMutex);
                prepared = entry->preparedImport;
            }
            // With the ingest requested the import stays in the entry for a retry.
            if (prepared && !entry->task->snapshot().ingestRequested)
                prepared->dispose();
            postFinished({});
            finishRunnable(entry);
            return;
        }
        // Shows the step to Persisting at once, without waiting for the action's first progress
        // report.
        postPersistenceProgress(entry, generation);

        const GdsImportTaskSnapshot snapshot = entry->task->snapshot();
        PersistActionContext context;
        context.taskId = snapshot.taskId;
        context.sourcePath = snapshot.sourcePath;
        context.targetNames = snapshot.targetNames;
        context.databaseStem = entry->databaseStem;
        context.progressCallback = persistProgressCallback(entry, generation);
        // Shared by the two promotion functions and the abort below.
        auto ticket = std::make_shared<QString>();
        // True from a successful preparation until its completion or abort. It is shared because
        // the two functions below are copyable std::function objects, and every copy has to change
        // the same flag that the abort reads.
        auto outstanding = std::make_shared<bool>(false);
        // What the preparation was handed, for the completion's check.
        auto provisional = std::make_shared<std::weak_ptr<const LayoutBusinessSidecarV2>>();
        // The check hook runs on a thread of its own, which this worker
        // leaves to finish alone when the task is superseded meanwhile or,
        // before a preparation, cancelled (a million shapes take seconds):
        // the rendezvous then answers at once. A completion runs after a
        // cancel too, so its check is waited for. A check that fails to run
        // leaves the owner's hooks to check.
        const auto checkAhead = [entry, generation](std::shared_ptr<const LayoutBusinessSidecarV2> installed,
                                                    std::shared_ptr<const LayoutBusinessSidecarV2> made,
                                                    std::shared_ptr<const LayoutBusinessSidecarV2> finalSidecar) {
            if (!entry->checkHook)
                return;
            // Owned jointly with the pool's closure, because the worker may return while the hook
            // is still running and later reports done.
            struct Waiting {
                std::mutex mutex;
                std::condition_variable condition;
                bool done = false;
            };
            auto waiting = std::make_shared<Waiting>();
            // Read before the next statement moves finalSidecar away, after which the pointer
            // would be null and a completion would look like a preparation.
            const bool completion = finalSidecar != nullptr;
            backgroundPool().start([hook = entry->checkHook, installed = std::move(installed),
                                                  made = std::move(made), finalSidecar = std::move(finalSidecar),
                                                  waiting]() mutable {
                // An exception must not skip the lines below: done would stay false and a
                // completion's wait could last until the task is superseded.
                try {
                    hook(std::move(installed), std::move(made), std::move(finalSidecar));
                } catch (...) {
                }
                {
                    // done changes under the mutex, so the waiter cannot test it, miss the
                    // notification and only then start to wait.
                    const std::lock_guard lock(waiting->mutex);
                    waiting->done = true;
                }
                waiting->condition.notify_all();
            });
            std::unique_lock lock(waiting->mutex);
            while (!waiting->done) {
                if ((!completion && isCancelled(*entry)) || entry->generation.load() != generation ||
                    entry->coordinator.load() == nullptr)
                    return;
                // A cancel, a new generation or a lost coordinator does not notify this condition,
                // so they are polled; giving up takes about 20 ms at most once one of them has
                // happened.
                waiting->condition.wait_for(lock, std::chrono::milliseconds(20));
            }
        };
        context.preparePromotion = [entry, generation, ticket, outstanding, provisional, checkAhead](
                                       std::shared_ptr<const LayoutBusinessSidecarV2> sidecar, QString& outTicket,
                                       QString& error) {
            *provisional = sidecar;
            // The installed sidecar is looked up only when there is a hook to receive it.
            if (entry->checkHook) {
                std::shared_ptr<const LayoutBusinessSidecarV2> installed;
                {
                    // The lock covers only the turning of the weak reference into a strong one;
                    // the check, which may take seconds, runs without it.
                    const std::lock_guard lock(entry->nativeSlot.mutex);
                    installed = entry->nativeSlot.installed.lock();
                }
                // The null final sidecar marks this as a preparation, so a cancel ends the
                // waiting.
                checkAhead(std::move(installed), sidecar, nullptr);
            }
            // Blocks this worker until the owner's thread has answered. If that side finds the
            // task cancelled, an exception leaves here, outstanding stays false and no abort
            // follows.
            const bool prepared = runPromotionOnGuiThread(
                entry, generation,
                [entry, sidecar](GdsImportCoordinator*, QString& first, QString& callError) {
                    if (!entry->prepareHook) {
                        callError = QStringLiteral("GDS preparePromotion callback is unavailable");
                        return false;
                    }
                    return entry->prepareHook(entry->task->snapshot().taskId, entry->serial, sidecar, first,
                                              callError);
                },
                outTicket, error, kPromotionPrepare);
            // The ticket is kept only for a successful preparation, since only that one has
            // something to abort.
            if (prepared) {
                *ticket = outTicket;
                *outstanding = true;
            }
            return prepared;
        };
        context.completePromotion = [entry, generation, outstanding, provisional, checkAhead](
                                        const QString& promotionTicket,
                                        std::shared_ptr<const LayoutBusinessSidecarV2> sidecar, QString& error) {
            // The provisional sidecar is held weakly, so keeping it for this check does not
            // prolong its life; if it is gone the hook gets null.
            checkAhead(nullptr, provisional->lock(), sidecar);
            // A completion returns no ticket, but the rendezvous has one signature for all its
            // calls.
            QString unused;
            const bool completed = runPromotionOnGuiThread(
                entry, generation,
                [entry, promotionTicket, sidecar](GdsImportCoordinator*, QString&, QString& callError) {
                    if (!entry->completeHook) {
                        callError = QStringLiteral("GDS completePromotion callback is unavailable");
                        return false;
                    }
                    return entry->completeHook(entry->task->snapshot().taskId, entry->serial, promotionTicket,
                                               sidecar, callError);
                },
                unused, error, kPromotionFinish);
            // A refused completion leaves the flag set, so the abort below still runs.
            if (completed)
                *outstanding = false;
            return completed;
        };
        {
            // The context takes a strong reference, so the import stays alive for the action even
            // if the entry lets go of it meanwhile.
            const std::lock_guard lock(entry->preparedMutex);
            context.preparedImport = entry->preparedImport;
        }
        if (!context.preparedImport) {
            entry->task->fail(QStringLiteral("GDS prepared owner is unavailable"));
            postFinished({});
            finishRunnable(entry);
            return;
        }

        PersistActionResult result;
        // An inner try, so that a throwing action still comes to the abort below; the outer
        // handlers would skip it.
        try {
            // Blocks for the whole write. The action calls back into the two promotion functions,
            // which in turn wait for the owner's thread.
            result = entry->persistAction(context, entry->cancellation);
        } catch (const GDSReader::PromotionPreparationCancelled&) {
            // Thrown by the rendezvous and passed through the action: it counts as a cancellation,
            // not as an error.
            result = PersistActionResult{};
            result.cancelled = true;
        } catch (const std::exception& error) {
            result = PersistActionResult{};
            result.error = QString::fromUtf8(error.what());
        } catch (...) {
            result = PersistActionResult{};
            result.error = QStringLiteral("入库异常");
        }
        // Given up before the outcome is recorded, so this worker no longer keeps the import alive
        // once the entry releases it.
        context.preparedImport.reset();

        // Prepared but never completed: the preview tab gets back what it
        // held before the preparation.
        bool abortFailed = false;
        if (*outstanding) {
            QString unused;
            QString abortError;
            bool aborted = false;
            try {
                // Asked in the finishing mode, because the abort is needed after a cancel request
                // as well.
                aborted = runPromotionOnGuiThread(
                    entry, generation,
                    [entry, promotionTicket = *ticket](GdsImportCoordinator*, QString&, QString& callError) {
                        if (!entry->abortHook) {
                            callError = QStringLiteral("GDS abortPromotion callback is unavailable");
                            return false;
                        }
                        return entry->abortHook(entry->task->snapshot().taskId, entry->serial, promotionTicket,
                                                callError);
                    },
                    unused, abortError, kPromotionFinish);
            } catch (const GDSReader::PromotionPreparationCancelled&) {
                aborted = false;  // only a preparation is answered so; never here
            }
            *outstanding = false;
            if (aborted) {
                // The action reported success without having completed the promotion, so the
                // success is withdrawn although the abort went well.
                if (result.ok) {
                    result.ok = false;
                    result.error = QStringLiteral("GDS persistence completed without promotion completion");
                }
            } else {
                // A failed abort outranks all else: even a cancelled run ends as Failed, with the
                // abort's own error when it gave one.
                abortFailed = true;
                result.ok = false;
                result.error = abortError.isEmpty() ? QStringLiteral("GDS promotion abort failed") : abortError;
            }
        }

        if (abortFailed)
            entry->task->fail(result.error);
        else if (result.ok)
            entry->task->complete();
        else if (result.cancelled)
            entry->task->cancel(QStringLiteral("GDS import cancelled"));
        else
            entry->task->fail(result.error.isEmpty() ? QStringLiteral("GDS persistence failed") : result.error);
        // Releases on this worker what finishTask would otherwise release on the owner's thread.
        // After a failure or cancel the import stays in the entry.
        if (result.ok && entry->usesPreparedImport)
            entry->releasePreparedResources();
        postFinished(std::move(result.bindings));
    } catch (const std::exception& error) {
        entry->task->fail(QString::fromUtf8(error.what()));
        postFinished({});
    } catch (...) {
        entry->task->fail(QStringLiteral("入库异常"));
        postFinished({});
    }
    finishRunnable(entry);
}

// The import was already taken out of the entry, so this runnable's parameter carries it through
// the disposal.
void GdsImportCoordinator::disposeRunnable(const std::shared_ptr<TaskEntry>& entry,
                                           std::shared_ptr<GdsPreparedImport> prepared, bool clearSlotAfter)
{
    try {
        prepared->dispose();
    } catch (...) {
        // A disposal that throws has still ended; the import is dropped below.
    }
    // Reset explicitly, as the parameter would otherwise live until after finishRunnable and the
    // import could be destroyed when pendingWork no longer counts it.
    prepared.reset();
    if (clearSlotAfter)
        entry->clearNativeSlot();
    finishRunnable(entry);
}

void GdsImportCoordinator::finishRunnable(const std::shared_ptr<TaskEntry>& entry)
{
    // Only a cancelled task whose ingest was never requested loses its import here, on the worker;
    // with a requested ingest it is kept.
    if (isCancelled(*entry) && !entry->task->snapshot().ingestRequested)
        entry->releasePreparedResources();
    // Lowered before the posting, because onRunnableFinished returns early unless it reads 0. With
    // two runnables under way, the first one's continuation may still read 1 and leave the
    // clean-up to the second.
    --entry->pendingWork;
    postToGuiThread(entry, [entry](GdsImportCoordinator* coordinator) { coordinator->onRunnableFinished(entry); });
}

// Second half of the hand-over: moves the layout parked by runParse out of the slot, gives it to
// the install hook and only then announces Parsed. A missing layout or a refusal by the hook fails
// the task.
void GdsImportCoordinator::installNativePreparedLayout(const std::shared_ptr<TaskEntry>& entry,
                                                       std::uint64_t generation)
{
    if (!isCurrentTask(entry, generation) || entry->task->snapshot().state != GdsImportTaskState::Parsed ||
        isCancelled(*entry)) {
        entry->clearNativeSlot();
        return;
    }
    const QString taskId = entry->task->snapshot().taskId;
    // Document previews have nothing to install; the task is only announced.
    if (!entry->installHook) {
        emitForEmission(*entry);
        return;
    }
    std::unique_ptr<PreparedLayoutGeometry> layout;
    {
        // Declared before the lock and so destroyed after it: a layout of another generation is
        // freed once the slot's mutex is released.
        std::unique_ptr<PreparedLayoutGeometry> stale;
        const std::lock_guard lock(entry->nativeSlot.mutex);
        if (entry->nativeSlot.layout && entry->nativeSlot.generation == generation)
            layout = std::move(entry->nativeSlot.layout);
        else
            stale = std::move(entry->nativeSlot.layout);
        entry->nativeSlot.generation = 0;
    }
    QString error;
    // Taken from the layout before the hook receives it, and stored only if the hook accepts;
    // being weak, it does not keep a closed layout's sidecar alive.
    std::weak_ptr<const LayoutBusinessSidecarV2> sidecar;
    if (layout)
        sidecar = layout->sidecar;
    // An empty slot skips the hook and takes the failure path, with the general message.
    if (layout && entry->installHook(taskId, entry->serial, std::move(layout), error)) {
        {
            const std::lock_guard lock(entry->nativeSlot.mutex);
            entry->nativeSlot.installed = std::move(sidecar);
        }
        emitForEmission(*entry);
        return;
    }
    entry->task->fail(error.isEmpty() ? QStringLiteral("Native prepared layout installation failed") : error);
    // Frees the source path, which a failed task no longer needs to hold.
    releaseSourcePath(*entry);
    // The parsed import still holds its reader: hand it to the parse pool
    // rather than destroying it here, on the GUI thread.
    entry->clearNativeSlot();
    queueDisposal(entry, false);
    emitForEmission(*entry);
}

// The task was marked failed by the worker; here its path is freed and the state announced. A
// stale call leaves the path alone, since it may by now belong to a newer run.
void GdsImportCoordinator::failTaskOnGuiThread(const std::shared_ptr<TaskEntry>& entry, std::uint64_t generation)
{
    if (!isCurrentTask(entry, generation))
        return;
    releaseSourcePath(*entry);
    entry->releasePreparedResources();
    emitForEmission(*entry);
}

void GdsImportCoordinator::finishTask(const std::shared_ptr<TaskEntry>& entry, std::uint64_t generation,
                                      const std::vector<IngestDisplayRowBinding>& bindings)
{
    if (!isCurrentTask(entry, generation))
        return;
    // Both reservations are returned before any signal, so a receiver that reads the tables from
    // its slot no longer finds this task's entries.
    releaseTargetReservations(*entry);
    releaseSourcePath(*entry);
    const GdsImportTaskSnapshot snapshot = entry->task->snapshot();
    const bool completed = snapshot.state == GdsImportTaskState::Completed;
    // A failed or cancelled ingest keeps its prepared import, so that it can be tried again
    // without a new parse.
    if (completed)
        entry->releasePreparedResources();
    emit taskChanged(snapshot);
    if (completed)
        emit taskCompleted(snapshot.taskId, bindings);
}

// Winds up a cancelled task after its last runnable. It runs after every runnable, so most of its
// work is deciding whether this is that moment.
void GdsImportCoordinator::onRunnableFinished(const std::shared_ptr<TaskEntry>& entry)
{
    const GdsImportTaskSnapshot snapshot = entry->task->snapshot();
    // Generations start at 1. A cancelled task with its ingest requested and still at 1 is left
    // alone here, because finishTask of that run releases its tables; from 2 on, a continuation of
    // the first run is stale and the release has to happen here.
    if (entry->pendingWork.load() != 0 || snapshot.state != GdsImportTaskState::Cancelled ||
        (snapshot.ingestRequested && entry->generation.load() < 2))
        return;
    // An import still in the entry is first disposed on the parse pool, and the path stays
    // reserved meanwhile. That runnable ends in finishRunnable and so leads back here; the entry
    // is then empty, queueDisposal returns false and the tables are released below.
    if (!snapshot.ingestRequested && queueDisposal(entry, true)) {
        emitForEmission(*entry);
        return;
    }
    releaseSourcePath(*entry);
    releaseTargetReservations(*entry);
    emitForEmission(*entry);
}
