#pragma once

// Per-thread state of the cutting engine: the cancel flag of the job the
// thread works for, and the bookkeeping one converter keeps while its cut
// runs. The database layer polls the same flag, so a cancelled job stops
// wherever it waits or copies.
//
// A job owns one flag and raises it by storing true; the threads working for
// it only load it. A thread with no flag is never cancelled.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

struct sqlite3;
class TarveloConverter;

using SharedCancelFlag = std::shared_ptr<std::atomic<bool>>;

// The last failed write of a cut result on a thread: SQLite's extended
// result code, the errno of the system call that failed (0 when none) and
// the file being written. Zero codes when the last write did not fail in
// SQLite or the system.
struct CutWriteFailure {
    int sqliteCode = 0;
    int systemErrno = 0;
    std::string path;
};

// The last fragment of a cut result on a thread that the small-shape rule
// could not turn into a centre line: the fragment's row id, the source row
// id and sub field the cut gave it, its box in pm, the exposure minimum, the
// tone of the cut and the rule's own reason. failed false when the last write
// met no such fragment.
struct CutSmallShapeFailure {
    bool failed = false;
    std::int64_t fragmentId = 0;
    std::int64_t orgID = -1;
    std::int64_t xNum = 0, yNum = 0;
    bool boxKnown = false;
    std::int64_t minX = 0, minY = 0, maxX = 0, maxY = 0;
    std::int64_t thresholdPm = 0;
    bool reverseTone = false;
    std::string reason;
};

struct CuttingThreadContext {
    SharedCancelFlag cancelFlag;
    // Reserved source connection of each converter whose cut runs on this thread.
    std::map<TarveloConverter*, sqlite3*> reservationConnections;
    // Converters whose publication left an attempt file on disk.
    std::set<TarveloConverter*> attemptFileMarks;
    // Set by the cut-result writer, read by the job that reports the cut.
    CutWriteFailure lastWriteFailure;
    CutSmallShapeFailure lastSmallShapeFailure;

    // The calling thread's context, made on its first use.
    static CuttingThreadContext& current();
};

// Installs flag (possibly empty) as the calling thread's cancel flag and
// hands back the one it replaces.
SharedCancelFlag setThreadCancelFlag(SharedCancelFlag flag);

// Puts back a flag that setThreadCancelFlag returned.
void restoreThreadCancelFlag(SharedCancelFlag saved);

// Installs a flag (or, with an empty one, detaches the thread from its job)
// for one scope and puts the previous flag back on every way out, exceptions
// included, so a worker thread never keeps the flag of a request it finished.
class ScopedThreadCancelFlag {
public:
    explicit ScopedThreadCancelFlag(SharedCancelFlag flag) : saved_(setThreadCancelFlag(std::move(flag))) {}
    ~ScopedThreadCancelFlag() { restoreThreadCancelFlag(std::move(saved_)); }
    ScopedThreadCancelFlag(const ScopedThreadCancelFlag&) = delete;
    ScopedThreadCancelFlag& operator=(const ScopedThreadCancelFlag&) = delete;

private:
    SharedCancelFlag saved_;
};

// The calling thread's flag is present and raised.
bool isCancelled();

// SQLite progress handler: interrupts the running statement (returns 1) when
// the thread executing it is cancelled. The context argument is unused.
int sqliteCancelProgressHandler(void* context);
