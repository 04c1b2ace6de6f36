#pragma once

// Publication of a staged GDS import into the workspace. One call runs, in
// this order and only while the status is still running (stage 3):
//   0. the index is asked for a write lock (one second at most) and checked
//      whole (PRAGMA quick_check), so a lock another program holds, damage
//      (also behind a sound header) or a read-only folder refuse the import
//      with their cause before the staging's long run;
//   1. staging: the import's reader writes its databases into the task folder
//      below ".gds-staging", with a progress adapter installed in the reader;
//   2. validation of every staged database (StagedDatabaseValidation.h);
//   3. installation, target by target, once the rows the index transaction
//      will write are recorded in the task folder (PublicationRecord.h): an
//      existing final file, whose companions a crash left are recovered
//      first (DatabaseCompanions.h), held as a deletion holds it (refused
//      while anyone has it open), gets its backup name as a second hard
//      link, then one rename(2) puts the staged file over the final name; a
//      new name is taken by a rename that never replaces;
//   4. the index transaction on a store of the publication's own: checked
//      reload (which refreshes a re-imported database's row: its layers, and
//      its source from the database's own catalog), published rows marked
//      and read back, COMMIT. A failure on a damaged index is told as the
//      index's damage, never as a fault of the database being indexed.
// At every instant the final name holds the old or the new database. A
// failure after the first link undoes the installation in reverse order (the
// backup renamed back over the new file); backups and the task folder are
// removed only once everything is consistent again or the index has
// committed, and what a killed publication left is settled by the next sweep
// (TaskLeftovers.h). No exception leaves the call, and the reader points at
// the caller's progress callback again on return.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "GDS/CancelFlag.h"
#include "GDS/GdsStagedOutput.h"
#include "GDS/ImportProgressState.h"
#include "GDS/IngestDisplayRowBinding.h"
#include "db/ProgressCallback.h"
#include "workspace/DBIndexStore.h"

// One staged database on its way to the workspace.
struct GdsPublishTarget : GdsStagedOutput {
    std::wstring backupPath;    // gdsBackupPath of the output
    bool finalExisted = false;  // a file stood at finalPath before the installation
    bool backedUp = false;      // the old final is (also) at backupPath, not given back yet
    bool installed = false;     // the staged file is at finalPath, not moved back yet
};

// "gds_" + monotonic nanoseconds + "_" + a process-wide counter (first id
// "_1"): two ids of one process differ even within one clock tick. Names the
// staging task folder and the backups.
std::string makePublicationTaskId();

// <folder of finalPath>/<final file name>.gds-backup-<task id>-<index>.
std::wstring gdsBackupPath(const GdsStagedOutput& output, const std::string& taskId, std::size_t index);

// Gives each final name its old file back, last target first: a backup is
// renamed over the installed file (which keeps its staging name as a second
// link), a backup never replaced is unlinked, a new file without a backup
// moves back into the staging folder. True when every step succeeded;
// otherwise message holds the failure of the lowest failing target (a target
// whose new file could not be moved aside keeps its backup).
bool rollbackInstalledTargets(std::vector<GdsPublishTarget>& targets, std::string& message);

// Removes the backups and the task folder (and the staging root when it is
// empty); returns what is still there: backups in target order, then the
// task folder.
std::vector<std::wstring> cleanupPublication(const std::vector<GdsPublishTarget>& targets, const std::string& taskId);

// "gds publication complete; cleanup pending:" and " <path>" per path.
std::string formatCleanupPending(const std::vector<std::wstring>& paths);

// The status of path, links followed: true with exists when it could be read
// (a missing path included), false when it could not.
bool queryPathExists(const std::wstring& path, bool& exists);

std::string toNarrowPath(const std::wstring& path);

// Where the staging's percents end on the publication's: the validation of
// the staged files, which reads each of them through twice, takes the rest
// (a sixth to a fifth of the time on real layouts, where the bar would
// otherwise stand still at its end).
constexpr double kGdsStagingEndPercent = 83.0;

// The progress the publication installs in the reader for the staging: the
// reader's percents (clamped) go into the publication's status as their
// share up to kGdsStagingEndPercent and on to the caller's callback; a
// cancellation query reads the publication's flag.
class PreparedPersistProgressCallbackAdapter : public ProgressCallbackPercents {
public:
    PreparedPersistProgressCallbackAdapter(ImportProgressState* status, ProgressCallbackPercents* callerCallback,
                                           const CancelFlag* cancelFlag)
        : status_(status), caller_(callerCallback), cancel_(cancelFlag) {}
    ~PreparedPersistProgressCallbackAdapter() override = default;
    void percent(double value) override;
    void stage(int) override {}
    bool isCancelled() override;
    void detail(const std::string&) override {}

private:
    ImportProgressState* status_;
    ProgressCallbackPercents* caller_;
    const CancelFlag* cancel_;
};

// What the publication asks of the import's reader: its progress hook and
// its staging. GDSReader in the program.
class GdsStagingSource {
public:
    virtual ~GdsStagingSource() = default;
    virtual void setProgressCallback(ProgressCallbackPercents* callback) = 0;
    // Stages every publish group into the task folder of taskId. status is
    // running (3) on success, Failed (5) or Cancelled (6) otherwise; outputs
    // and bindings are empty then. Exceptions are the publication's to catch.
    virtual void persistStaging(const std::string& taskId, ImportProgressState& status,
                                std::vector<GdsStagedOutput>& outputs,
                                std::vector<IngestDisplayRowBinding>& bindings) = 0;
};

struct GdsPublicationOptions {
    // Busy timeout of the publication's own index connection.
    int indexBusyTimeoutMs = DBIndexStore::kStoreBusyTimeoutMs;
    // Hears "staging", "validation", "installation", "index" when a phase
    // begins and "committed" after the index commit; for phase timings. What
    // it throws is handled like any failure of the state machine.
    std::function<void(const char* phase)> phaseObserver;
};

// The state machine above, on any staging source. Completed (4) with "gds
// publication complete" or formatCleanupPending and the staging's bindings;
// Failed (5) with its text; Cancelled (6) with the cancellation text.
ImportProgressState publishStagedGdsImport(const std::wstring& sourcePath, GdsStagingSource& staging,
                                           ProgressCallbackPercents* progress, CancelFlag* cancel,
                                           const GdsPublicationOptions& options = {});
