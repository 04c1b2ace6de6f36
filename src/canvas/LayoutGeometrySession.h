#pragma once

// Ties the native layout a GDS import shows in its preview tab to the
// import's business sidecar, through publication: the prepared layout goes
// in as a candidate, a promotion ticket is handed out once the staged rows
// are proven against it, and completion turns the candidate into the
// published baseline; an abort restores the candidate's sidecar and a
// rollback shows the baseline again. A first candidate may be installed over
// a layout its tab opened itself, without the session (a re-ingest from a tab
// opened from the list): its rollback shows that layout again and leaves the
// session empty. A step that would break this refuses
// with a status and changes nothing; a view that cannot be brought back to a
// known state makes the session fatal.
//
// Every operation runs on the thread of its host (the GUI thread); that
// check is the only guard.

#include <QPointer>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GDS/LayoutBusinessSidecar.h"
#include "GDS/PreparedLayoutGeometry.h"

class KLayoutPersistentCanvasHost;
class QThread;
struct NativeLayoutRestoreToken;

enum class LayoutSessionStatus : int {
    Ok = 0,
    NotGuiThread = 1,
    Closed = 2,
    Stale = 3,
    NoBaseline = 4,
    SlotBusy = 5,
    InvalidInput = 6,
    InstallFailedRolledBack = 7,
    Fatal = 8,
    PromotionRejected = 9,
    PublicationInFlight = 10,
};

struct LayoutSessionResult {
    int code = 0;
    std::string message;  // UTF-8

    bool ok() const { return code == 0; }
};

struct PromotionTicket {
    std::uint64_t generation = 0;
    std::string id;

    friend bool operator==(const PromotionTicket&, const PromotionTicket&) = default;
};

struct LayoutSlotSummary {
    std::uint64_t generation = 0;
    std::string taskId;
    std::string readerIdentity;
    std::string selectedRootName;
    std::string publishTaskId;
    std::vector<std::string> stagedDatabasePaths;
    bool publishConfirmed = false;
    std::string rootCellName;
};

struct LayoutSessionSnapshot {
    bool closed = false;
    bool fatal = false;
    int state = 0;  // 0 Empty, 1 Published, 2 CandidateInstalled
    std::optional<LayoutSlotSummary> baseline;
    std::optional<LayoutSlotSummary> candidate;
};

struct LayoutSessionSlot {
    std::shared_ptr<const LayoutBusinessSidecarV2> sidecar;
    std::shared_ptr<NativeLayoutRestoreToken> restoreToken;

    bool present() const { return sidecar && restoreToken; }
};

class LayoutGeometrySession {
public:
    enum State : int { Empty = 0, Published = 1, CandidateInstalled = 2 };

    LayoutGeometrySession();
    ~LayoutGeometrySession();
    LayoutGeometrySession(const LayoutGeometrySession&) = delete;
    LayoutGeometrySession& operator=(const LayoutGeometrySession&) = delete;

    LayoutSessionResult installFirst(std::unique_ptr<PreparedLayoutGeometry> prepared, KLayoutPersistentCanvasHost* host);
    LayoutSessionResult installReplacement(std::unique_ptr<PreparedLayoutGeometry> prepared,
                                           KLayoutPersistentCanvasHost* host);
    LayoutSessionResult preparePromotion(const std::shared_ptr<const LayoutBusinessSidecarV2>& provisional,
                                         std::uint64_t generation, PromotionTicket* ticket);
    LayoutSessionResult completePromotion(const PromotionTicket& ticket,
                                          const std::shared_ptr<const LayoutBusinessSidecarV2>& finalSidecar);
    LayoutSessionResult abortPromotion(const PromotionTicket& ticket);
    LayoutSessionResult rollbackCandidate(std::uint64_t generation);
    LayoutSessionResult close(bool* alreadyClosed);
    // which: 0 the shown slot, 1 the candidate, anything else the baseline.
    LayoutSessionResult slotSnapshot(int which, std::shared_ptr<const LayoutBusinessSidecarV2>* sidecar) const;
    LayoutSessionResult snapshot(LayoutSessionSnapshot* out) const;

    // Any thread. The check preparePromotion makes of `provisional` against
    // the candidate `installed`, and the one completePromotion makes of
    // `finalSidecar` against the candidate `provisional`, made now, off the
    // GUI thread (at a million shapes each takes seconds where the sidecars
    // do not carry the answer of the checks that made them). Sidecars are
    // immutable, so an answer holds while both sidecars live: a session given
    // the same two takes it, once, instead of checking again; given others,
    // it checks them itself. Null sidecars are not checked.
    static void checkPreparationAhead(const std::shared_ptr<const LayoutBusinessSidecarV2>& installed,
                                      const std::shared_ptr<const LayoutBusinessSidecarV2>& provisional);
    static void checkCompletionAhead(const std::shared_ptr<const LayoutBusinessSidecarV2>& provisional,
                                     const std::shared_ptr<const LayoutBusinessSidecarV2>& finalSidecar);
    // Whether an answer made ahead for these two sidecars waits to be taken.
    static bool hasAnswerAhead(const std::shared_ptr<const LayoutBusinessSidecarV2>& first,
                               const std::shared_ptr<const LayoutBusinessSidecarV2>& second);

private:
    struct SessionState {
        QPointer<KLayoutPersistentCanvasHost> host;
        QThread* ownerThread = nullptr;
        LayoutSessionSlot baseline;
        LayoutSessionSlot candidate;
        int state = Empty;
        bool closed = false;
        bool fatal = false;
        std::optional<PromotionTicket> ticket;
        std::shared_ptr<const LayoutBusinessSidecarV2> savedCandidateSidecar;
        std::uint64_t ticketCounter = 1;
    };

    bool onDecidedThread(const KLayoutPersistentCanvasHost* passed) const;
    bool ticketMatches(const PromotionTicket& ticket) const;
    LayoutSessionResult adopt(std::unique_ptr<PreparedLayoutGeometry> prepared, KLayoutPersistentCanvasHost* host,
                              bool first);

    std::unique_ptr<SessionState> d;
};
