/*
 * Moves a prepared layout through two slots, candidate and baseline, on the thread of its canvas
 * host. An install shows the layout and fills the candidate; preparePromotion swaps in a
 * provisional sidecar and issues a ticket; completePromotion then turns the candidate into the
 * baseline, while abortPromotion puts the earlier sidecar back. rollbackCandidate asks the host
 * for the layout shown before. An open ticket bars installs, rollback and close. The two sidecar
 * checks can run beforehand on a worker: their answers wait in a process-wide store, keyed by the
 * identity of both sidecars, and a check without one is made in place.
 */
#include "canvas/LayoutGeometrySession.h"

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "canvas/KLayoutPersistentCanvasHost.h"
#include "utils/BackgroundPool.h"

namespace {

LayoutSessionResult result(LayoutSessionStatus status, std::string message = {}) {
    return {static_cast<int>(status), std::move(message)};
}

// A sidecar holds an entry per shape (a million in a large layout), and the
// session's reference may be the last: it is let go on a worker, not while
// the tab closes. Restore tokens hold the view's cell views and stay.
void releaseAside(std::vector<std::shared_ptr<const LayoutBusinessSidecarV2>> sidecars) {
    // Empty slots come in as null pointers; dropping them first spares the pool a task with
    // nothing to release.
    std::erase(sidecars, nullptr);
    if (sidecars.empty()) return;
    // The list sits behind a shared_ptr so that copies of the closure share one list instead of
    // each holding the sidecars. The lambda is mutable because it resets its own capture.
    auto away = std::make_shared<std::vector<std::shared_ptr<const LayoutBusinessSidecarV2>>>(std::move(sidecars));
    backgroundPool().start([away = std::move(away)]() mutable { away.reset(); });
}

// The values are matched to the summary's fields by position, so a field added or moved there has
// to be added or moved here too.
LayoutSlotSummary summaryOf(const LayoutBusinessSidecarV2& s) {
    return {s.generation,
            s.taskId,
            s.readerIdentity,
            s.selectedRootName,
            s.publishState.publishTaskId,
            s.publishState.stagedDatabasePaths,
            s.publishState.publishConfirmed,
            s.activeRootName};
}

// The staged rows of a provisional sidecar must be exactly what the writer
// validation makes of the candidate for that publish task. The staging
// checked them when it made the sidecar: that check answers where it can.
bool provisionalMatches(const LayoutBusinessSidecarV2& candidate, const std::shared_ptr<const LayoutBusinessSidecarV2>& provisional) {
    if (!provisional || !sidecarContentEquals(*provisional, candidate)) return false;
    const SidecarPublishState& publish = provisional->publishState;
    // A provisional sidecar is one still waiting to be published: it names its publish task and at
    // least one staged database, and is not confirmed yet. One that is already confirmed is
    // refused here, before the candidate is compared with it.
    if (publish.publishConfirmed || publish.publishTaskId.empty() || publish.stagedDatabasePaths.empty()) return false;
    return LayoutBusinessSidecarV2::isProvisionalOf(candidate, *provisional);
}

// The final sidecar of a completion must be the candidate confirmed for its
// own publish task. The staging confirmed it: that confirmation answers
// where it can.
bool bindingMatches(const std::shared_ptr<const LayoutBusinessSidecarV2>& candidate,
                    const LayoutBusinessSidecarV2& finalSidecar) {
    return LayoutBusinessSidecarV2::isBindingOf(candidate, finalSidecar);
}

using SidecarPointer = std::shared_ptr<const LayoutBusinessSidecarV2>;

// Answers of the two checks made ahead on a worker, by the identity of the
// two sidecars checked. Weak pointers hold neither sidecar: an answer whose
// sidecar is gone can never be asked for again and is dropped. A handful at
// most wait at any time: an import's preparation or completion each.
class AheadAnswers {
public:
    enum Kind { Preparation, Completion };

    void put(Kind kind, const SidecarPointer& first, const SidecarPointer& second, bool holds) {
        const std::lock_guard lock(mutex_);
        dropGone();
        // A check made again for the same pair replaces its earlier answer, so take finds at most
        // one per kind and pair.
        std::erase_if(answers_, [&](const Answer& a) { return a.kind == kind && same(a, first, second); });
        // New answers go to the end, so the front one is the oldest. With 16 live answers waiting,
        // a 17th pushes out the first; its check is then made in place when the session asks.
        if (answers_.size() >= kMaxAnswers) answers_.erase(answers_.begin());
        answers_.push_back({kind, first, second, holds});
    }

    // Looks for the pair under either kind and leaves the answer where it is, unlike take, which
    // uses it up.
    bool waiting(const SidecarPointer& first, const SidecarPointer& second) {
        if (!first || !second) return false;
        const std::lock_guard lock(mutex_);
        return std::any_of(answers_.begin(), answers_.end(),
                           [&](const Answer& a) { return !a.first.expired() && !a.second.expired() && same(a, first, second); });
    }

    // An empty result means that no answer waits and the caller must check for itself; false means
    // that the check was made and failed. An answer serves once: a second call for the same pair
    // comes back empty.
    std::optional<bool> take(Kind kind, const SidecarPointer& first, const SidecarPointer& second) {
        if (!first || !second) return std::nullopt;
        const std::lock_guard lock(mutex_);
        dropGone();
        const auto found =
            std::find_if(answers_.begin(), answers_.end(), [&](const Answer& a) { return a.kind == kind && same(a, first, second); });
        if (found == answers_.end()) return std::nullopt;
        const bool holds = found->holds;
        answers_.erase(found);
        return holds;
    }

private:
    struct Answer {
        Kind kind;
        std::weak_ptr<const LayoutBusinessSidecarV2> first;
        std::weak_ptr<const LayoutBusinessSidecarV2> second;
        bool holds = false;
    };
    static constexpr std::size_t kMaxAnswers = 16;

    // By owner, without taking a sidecar: a control block lives as long as
    // a weak pointer to it, so it names one sidecar only.
    static bool sameOwner(const std::weak_ptr<const LayoutBusinessSidecarV2>& held, const SidecarPointer& given) {
        // Two pointers share an owner when neither orders before the other. This still works for
        // an expired weak pointer. A sidecar with equal content but its own control block counts
        // as a different one.
        return !held.owner_before(given) && !given.owner_before(held);
    }
    static bool same(const Answer& a, const SidecarPointer& first, const SidecarPointer& second) {
        return sameOwner(a.first, first) && sameOwner(a.second, second);
    }
    void dropGone() {
        std::erase_if(answers_, [](const Answer& a) { return a.first.expired() || a.second.expired(); });
    }

    std::mutex mutex_;
    std::vector<Answer> answers_;
};

// Never destroyed: a check left running by a cancelled import may answer
// while the process exits.
AheadAnswers& aheadAnswers() {
    static auto* answers = new AheadAnswers;
    return *answers;
}

}  // namespace

void LayoutGeometrySession::checkPreparationAhead(const SidecarPointer& installed, const SidecarPointer& provisional) {
    if (!installed || !provisional) return;
    // The check runs while the argument is being evaluated, before put takes the lock, so a long
    // check does not hold up a session asking for another answer. The answer is found later only
    // if the session's candidate and the provisional passed to preparePromotion are these same
    // objects, not equal copies.
    aheadAnswers().put(AheadAnswers::Preparation, installed, provisional, provisionalMatches(*installed, provisional));
}

bool LayoutGeometrySession::hasAnswerAhead(const SidecarPointer& first, const SidecarPointer& second) {
    return aheadAnswers().waiting(first, second);
}

void LayoutGeometrySession::checkCompletionAhead(const SidecarPointer& provisional, const SidecarPointer& finalSidecar) {
    if (!provisional || !finalSidecar) return;
    // The first key is the provisional sidecar, since that is what the candidate slot holds once
    // preparePromotion has succeeded.
    aheadAnswers().put(AheadAnswers::Completion, provisional, finalSidecar, bindingMatches(provisional, *finalSidecar));
}

LayoutGeometrySession::LayoutGeometrySession() : d(std::make_unique<SessionState>()) {
    const QCoreApplication* app = QCoreApplication::instance();
    // Stands in for the host's thread as long as the session has no host: the application's
    // thread, or the constructing thread when there is no application object.
    d->ownerThread = app ? app->thread() : QThread::currentThread();
}

LayoutGeometrySession::~LayoutGeometrySession() {
    // During a publication, or off its thread, the view is left as it is.
    if (d && onDecidedThread(nullptr) && !d->closed && !d->ticket) {
        bool alreadyClosed = false;
        close(&alreadyClosed);
    }
    if (d) {
        // Also reached when close was skipped or refused, with the slots still filled. The saved
        // sidecar is listed because abortPromotion copies it back without clearing it, and close
        // does not hand it on.
        releaseAside({std::move(d->baseline.sidecar), std::move(d->candidate.sidecar),
                      std::move(d->savedCandidateSidecar)});
    }
}

bool LayoutGeometrySession::onDecidedThread(const KLayoutPersistentCanvasHost* passed) const {
    // The host passed in decides first, then the session's own host, then the thread noted at
    // construction. An install thus answers to the thread of the canvas it is about to change.
    const QThread* thread = passed ? passed->thread() : d->host ? d->host->thread() : d->ownerThread;
    return thread != nullptr && thread == QThread::currentThread();
}

bool LayoutGeometrySession::ticketMatches(const PromotionTicket& ticket) const {
    // The id tells apart two promotions of the same generation. If the ticket for generation 7
    // ending in 3 is aborted and 7 is prepared again, the new one ends in 4, and the old ticket no
    // longer matches. A ticket with an empty id matches nothing.
    return d->ticket && !ticket.id.empty() && d->ticket->generation == ticket.generation && d->ticket->id == ticket.id;
}

LayoutSessionResult LayoutGeometrySession::installFirst(std::unique_ptr<PreparedLayoutGeometry> prepared,
                                                        KLayoutPersistentCanvasHost* host) {
    if (!onDecidedThread(host)) return result(LayoutSessionStatus::NotGuiThread, "GUI thread required");
    if (d->closed) return result(LayoutSessionStatus::Closed, "layout session is closed");
    if (d->ticket) return result(LayoutSessionStatus::PublicationInFlight, "layout publication is in flight");
    if (d->fatal) return result(LayoutSessionStatus::Fatal, "layout session is fatal");
    // An earlier candidate must be promoted or rolled back first; once there is a baseline, new
    // layouts come in through installReplacement.
    if (d->baseline.present() || d->candidate.present() || d->state != Empty) {
        return result(LayoutSessionStatus::SlotBusy, "first install requires an empty session");
    }
    if (!host || !prepared || !prepared->isValid()) {
        return result(LayoutSessionStatus::InvalidInput, "prepared native layout identity is invalid");
    }
    return adopt(std::move(prepared), host, true);
}

LayoutSessionResult LayoutGeometrySession::installReplacement(std::unique_ptr<PreparedLayoutGeometry> prepared,
                                                              KLayoutPersistentCanvasHost* host) {
    if (!onDecidedThread(host)) return result(LayoutSessionStatus::NotGuiThread, "GUI thread required");
    if (d->closed) return result(LayoutSessionStatus::Closed, "layout session is closed");
    if (d->ticket) return result(LayoutSessionStatus::PublicationInFlight, "layout publication is in flight");
    if (d->fatal) return result(LayoutSessionStatus::Fatal, "layout session is fatal");
    if (!d->baseline.present()) return result(LayoutSessionStatus::NoBaseline, "published baseline is unavailable");
    // Equal generations are refused too: over baseline 5, a prepared 5 is stale and 6 goes on. A
    // null prepared passes this test and is refused as invalid input below.
    if (prepared && d->baseline.sidecar->generation >= prepared->generation) {
        return result(LayoutSessionStatus::Stale, "replacement generation is not newer than baseline");
    }
    if (d->candidate.present() || d->state != Published) {
        return result(LayoutSessionStatus::SlotBusy, "candidate slot or active slot is unavailable");
    }
    // The replacement must go to the host that already shows the baseline, because a rollback asks
    // that same host to bring it back.
    if (!host || host != d->host.data() || !prepared || !prepared->isValid()) {
        return result(LayoutSessionStatus::InvalidInput, "prepared layout or persistent host is invalid");
    }
    return adopt(std::move(prepared), host, false);
}

LayoutSessionResult LayoutGeometrySession::adopt(std::unique_ptr<PreparedLayoutGeometry> prepared,
                                                 KLayoutPersistentCanvasHost* host, bool first) {
    // Ownership leaves the prepared object before the host is called, whatever the outcome, so its
    // destructor will not delete a layout the host may be using.
    db::Layout* layout = prepared->layout.release();
    const NativeLayoutInstallResult installed = host->adoptExistingLayout(layout, prepared->rootCellName);
    if (installed.code == 0) {
        // A replacement was already checked to use the session's host; only a first install has
        // one to record.
        if (first) d->host = host;
        d->candidate = {prepared->sidecar, installed.restoreToken};
        d->state = CandidateInstalled;
        host->setPreparedNativeMode(true);
        return result(LayoutSessionStatus::Ok);
    }
    // The host could not return to what it showed before, so the session can no longer vouch for
    // the view. The fatal flag is not cleared by any method here: installs, promotion steps,
    // rollback and close refuse from now on, while the snapshots still answer.
    if (installed.rollbackFailed || installed.code == 5) {
        d->fatal = true;
        d->host = host;
        host->setDocumentActive(false);
        return result(LayoutSessionStatus::Fatal, installed.message.toStdString());
    }
    // The slots and the state were not touched, so after this failure another install can be
    // tried.
    return result(LayoutSessionStatus::InstallFailedRolledBack, installed.message.toStdString());
}

LayoutSessionResult LayoutGeometrySession::preparePromotion(
    const std::shared_ptr<const LayoutBusinessSidecarV2>& provisional, std::uint64_t generation,
    PromotionTicket* ticket) {
    if (!onDecidedThread(nullptr)) return result(LayoutSessionStatus::NotGuiThread);
    if (d->closed) return result(LayoutSessionStatus::Closed);
    if (d->ticket) return result(LayoutSessionStatus::PublicationInFlight);
    if (d->fatal) return result(LayoutSessionStatus::Fatal);
    if (!d->candidate.present()) return result(LayoutSessionStatus::NoBaseline);
    if (generation != d->candidate.sidecar->generation) return result(LayoutSessionStatus::Stale);
    // Taken only after the cheaper refusals, so a stale or badly timed call does not use up the
    // waiting answer. The test below asks whether an answer exists, not whether it is true: a
    // stored false rejects without a second check.
    const std::optional<bool> checked = aheadAnswers().take(AheadAnswers::Preparation, d->candidate.sidecar, provisional);
    if (!(checked ? *checked : provisionalMatches(*d->candidate.sidecar, provisional))) {
        return result(LayoutSessionStatus::PromotionRejected);
    }

    // The installed sidecar is kept for abortPromotion. The layout and its restore token stay as
    // they are; a promotion exchanges only the sidecar until it completes.
    d->savedCandidateSidecar = d->candidate.sidecar;
    d->candidate.sidecar = provisional;
    d->ticket = PromotionTicket{generation, "layout-promotion-" + std::to_string(d->ticketCounter)};
    // The counter is not set back on abort or completion, which keeps ticket ids distinct within
    // the session.
    ++d->ticketCounter;
    if (ticket) *ticket = *d->ticket;
    return result(LayoutSessionStatus::Ok);
}

LayoutSessionResult LayoutGeometrySession::completePromotion(
    const PromotionTicket& ticket, const std::shared_ptr<const LayoutBusinessSidecarV2>& finalSidecar) {
    if (!onDecidedThread(nullptr)) return result(LayoutSessionStatus::NotGuiThread);
    if (d->closed) return result(LayoutSessionStatus::Closed);
    if (d->fatal) return result(LayoutSessionStatus::Fatal);
    // No open ticket counts as stale as well, so completing the same ticket twice fails the second
    // time.
    if (!ticketMatches(ticket)) return result(LayoutSessionStatus::Stale);
    if (!d->candidate.present()) return result(LayoutSessionStatus::NoBaseline);
    if (ticket.generation != d->candidate.sidecar->generation) return result(LayoutSessionStatus::Stale);
    if (!finalSidecar) return result(LayoutSessionStatus::PromotionRejected);
    const std::optional<bool> checked = aheadAnswers().take(AheadAnswers::Completion, d->candidate.sidecar, finalSidecar);
    if (!(checked ? *checked : bindingMatches(d->candidate.sidecar, *finalSidecar))) {
        // Like the refusals above, this leaves the ticket open and the slots unchanged: the caller
        // can complete again with another sidecar or abort.
        return result(LayoutSessionStatus::PromotionRejected);
    }

    // The promoted layout can no longer be rolled back.
    if (d->host) d->candidate.restoreToken->discard();
    // The token moves along with the layout even after its discard, because close hands the shown
    // slot's token to the host. It has to be copied before the candidate is cleared on the next
    // line.
    d->baseline = {finalSidecar, d->candidate.restoreToken};
    d->candidate = {};
    d->state = Published;
    d->ticket.reset();
    d->savedCandidateSidecar.reset();
    return result(LayoutSessionStatus::Ok);
}

LayoutSessionResult LayoutGeometrySession::abortPromotion(const PromotionTicket& ticket) {
    if (!onDecidedThread(nullptr)) return result(LayoutSessionStatus::NotGuiThread);
    if (d->closed) return result(LayoutSessionStatus::Closed);
    if (d->fatal) return result(LayoutSessionStatus::Fatal);
    if (!ticketMatches(ticket)) return result(LayoutSessionStatus::Stale);
    if (!d->candidate.sidecar) return result(LayoutSessionStatus::NoBaseline);
    if (!d->candidate.restoreToken) return result(LayoutSessionStatus::NoBaseline);
    if (ticket.generation != d->candidate.sidecar->generation) return result(LayoutSessionStatus::Stale);
    if (!d->savedCandidateSidecar) return result(LayoutSessionStatus::NoBaseline);
    // The state stays CandidateInstalled and the view is not touched. With the ticket gone, the
    // same candidate can be prepared again or rolled back.
    d->candidate.sidecar = d->savedCandidateSidecar;
    d->ticket.reset();
    return result(LayoutSessionStatus::Ok);
}

LayoutSessionResult LayoutGeometrySession::rollbackCandidate(std::uint64_t generation) {
    if (!onDecidedThread(nullptr)) return result(LayoutSessionStatus::NotGuiThread);
    if (d->closed) return result(LayoutSessionStatus::Closed);
    if (d->ticket) return result(LayoutSessionStatus::PublicationInFlight);
    if (d->fatal) return result(LayoutSessionStatus::Fatal);
    if (!d->candidate.present()) return result(LayoutSessionStatus::NoBaseline);
    if (generation != d->candidate.sidecar->generation) return result(LayoutSessionStatus::Stale);
    // Without a baseline the candidate may still stand over the layout its
    // tab opened itself (a re-ingest from a tab opened from the list): that
    // layout comes back, and the session, which never owned it, holds none.
    const bool overOwnLayout = !d->baseline.present() && d->candidate.restoreToken->hadPreviousLayout;
    // A first install over an empty view has nothing to go back to. Such a candidate can be
    // promoted or closed, but not rolled back.
    if (!d->baseline.present() && !overOwnLayout) return result(LayoutSessionStatus::SlotBusy);
    if (!d->host) {
        d->fatal = true;
        return result(LayoutSessionStatus::Fatal);
    }
    const NativeLayoutInstallResult restored = d->host->restoreNativeLayout(d->candidate.restoreToken);
    if (restored.code != 0) {
        d->fatal = true;
        d->host->setDocumentActive(false);
        return result(LayoutSessionStatus::Fatal, restored.message.toStdString());
    }
    d->candidate = {};
    // With a baseline, the baseline is the shown layout again. Otherwise the session is empty and
    // installFirst is open once more.
    d->state = overOwnLayout ? Empty : Published;
    // Prepared mode stays on when a baseline returns, since that layout was also installed through
    // adopt.
    if (overOwnLayout) d->host->setPreparedNativeMode(false);
    return result(LayoutSessionStatus::Ok);
}

LayoutSessionResult LayoutGeometrySession::close(bool* alreadyClosed) {
    if (alreadyClosed) *alreadyClosed = false;
    if (!onDecidedThread(nullptr)) return result(LayoutSessionStatus::NotGuiThread);
    if (d->closed) {
        if (alreadyClosed) *alreadyClosed = true;
        return result(LayoutSessionStatus::Ok);
    }
    if (d->ticket) return result(LayoutSessionStatus::PublicationInFlight);
    if (d->fatal) return result(LayoutSessionStatus::Fatal);
    // The state tells which slot is on screen. A replacement not yet promoted leaves both slots
    // filled, and then the candidate's token is the one the host gets.
    const LayoutSessionSlot* shown = d->state == CandidateInstalled ? &d->candidate
                                     : d->state == Published      ? &d->baseline
                                                                  : nullptr;
    if (shown && shown->present()) {
        if (!d->host) {
            d->fatal = true;
            return result(LayoutSessionStatus::Fatal);
        }
        const NativeLayoutInstallResult released = d->host->releaseLayout(shown->restoreToken);
        if (released.code != 0) {
            d->fatal = true;
            d->host->setDocumentActive(false);
            return result(LayoutSessionStatus::Fatal, released.message.toStdString());
        }
    }
    // Let go only after the host has released the layout: a failure above returns with both slots
    // intact, so a snapshot can still describe them.
    releaseAside({std::move(d->baseline.sidecar), std::move(d->candidate.sidecar)});
    d->baseline = {};
    d->candidate = {};
    d->state = Empty;
    if (d->host) d->host->setPreparedNativeMode(false);
    d->host.clear();
    d->closed = true;
    return result(LayoutSessionStatus::Ok);
}

LayoutSessionResult LayoutGeometrySession::slotSnapshot(int which,
                                                        std::shared_ptr<const LayoutBusinessSidecarV2>* sidecar) const {
    // Cleared before any check, so a refused call does not leave the caller with a sidecar from an
    // earlier one.
    if (sidecar) sidecar->reset();
    if (!onDecidedThread(nullptr)) return result(LayoutSessionStatus::NotGuiThread);
    if (d->closed) return result(LayoutSessionStatus::Closed);
    const LayoutSessionSlot* slot = nullptr;
    // 0 asks for the slot on screen, 1 for the candidate, any other number for the baseline. While
    // a ticket is open the candidate's sidecar is the provisional one.
    if (which == 0) {
        if (d->state == Empty) return result(LayoutSessionStatus::NoBaseline);
        if (d->state == CandidateInstalled) slot = &d->candidate;
        else if (d->state == Published) slot = &d->baseline;
        else return result(LayoutSessionStatus::SlotBusy);
    } else {
        slot = which == 1 ? &d->candidate : &d->baseline;
    }
    if (!slot->present()) return result(LayoutSessionStatus::SlotBusy);
    if (sidecar) *sidecar = slot->sidecar;
    return result(LayoutSessionStatus::Ok);
}

// Answers for a fatal session too, which is how a caller can read the flag. An empty slot leaves
// its summary at the default, and a null out only tests whether the session can be read.
LayoutSessionResult LayoutGeometrySession::snapshot(LayoutSessionSnapshot* out) const {
    if (!onDecidedThread(nullptr)) return result(LayoutSessionStatus::NotGuiThread);
    if (d->closed) return result(LayoutSessionStatus::Closed);
    if (out) {
        *out = {};
        out->fatal = d->fatal;
        out->state = d->state;
        if (d->baseline.present()) out->baseline = summaryOf(*d->baseline.sidecar);
        if (d->candidate.present()) out->candidate = summaryOf(*d->candidate.sidecar);
    }
    return result(LayoutSessionStatus::Ok);
}
