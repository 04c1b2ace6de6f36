// The promotion rendezvous: the persist worker asks the owner's thread, where
// the preview tab's layout lives, to prepare, complete or abort the promotion
// of the preview, and waits for the answer.
//
// The worker keeps the prepared import's mutex while it waits, so the hooks
// must not call into the import. It never waits longer than one 20 ms slice
// without re-reading the entry's generation and coordinator (both written on
// the owner's thread): a cancel or a shutdown frees it even when the posted
// continuation never runs. The state's mutex is the only lock the two sides
// share; the owner's side reads the cancellation and its tables before it.

#include <chrono>
#include <exception>

#include "GDS/GDSReader.h"
#include "import/GdsImportCoordinator.h"

bool GdsImportCoordinator::runPromotionOnGuiThread(const std::shared_ptr<TaskEntry>& entry,
                                                   std::uint64_t generation, PromotionGuiCall call,
                                                   QString& firstText, QString& errorText, int mode)
{
    auto state = std::make_shared<PromotionRendezvousState>();
    postToGuiThread(entry, [entry, generation, state, mode, call = std::move(call)](GdsImportCoordinator* coordinator) {
        coordinator->runPromotionCallback(entry, generation, state, mode, call);
    });

    std::unique_lock lock(state->mutex);
    while (!state->done) {
        if (entry->generation.load() != generation || entry->coordinator.load() == nullptr) {
            errorText = QStringLiteral("GDS promotion rendezvous was cancelled");
            return false;
        }
        state->condition.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    }
    if (state->aborted)
        throw GDSReader::PromotionPreparationCancelled{};
    firstText = state->firstText;
    errorText = state->errorText;
    return state->result;
}

void GdsImportCoordinator::runPromotionCallback(const std::shared_ptr<TaskEntry>& entry, std::uint64_t generation,
                                                const std::shared_ptr<PromotionRendezvousState>& state, int mode,
                                                const PromotionGuiCall& call)
{
    const bool sameRun = entry->coordinator.load() == this && entry->generation.load() == generation;
    const GdsImportTaskSnapshot snapshot = entry->task->snapshot();
    const bool registered = tasks_.value(snapshot.taskId) == entry;
    const bool cancelled = entry->cancellation->isCancelled();
    bool eligible = mode == kPromotionPrepare ? isCurrentTask(entry, generation) : sameRun;
    eligible = eligible && registered && snapshot.state == GdsImportTaskState::Persisting;
    if (mode == kPromotionPrepare)
        eligible = eligible && !cancelled;

    bool result = false;
    bool aborted = false;
    QString first;
    QString error;
    if (eligible) {
        try {
            result = call(this, first, error);
        } catch (...) {
            result = false;
            error = QStringLiteral("入库发布/撤销回调异常");
        }
    } else {
        error = QStringLiteral("GDS promotion rendezvous became stale");
        // A preparation that is still this task's own but was cancelled is
        // answered as aborted: the staging then ends as cancelled.
        aborted = mode == kPromotionPrepare && cancelled && sameRun && registered;
    }
    {
        const std::lock_guard lock(state->mutex);
        state->result = result;
        state->aborted = aborted;
        state->firstText = first;
        state->errorText = error;
        state->done = true;
    }
    state->condition.notify_all();
}
