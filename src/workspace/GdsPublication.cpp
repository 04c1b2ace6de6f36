#include "workspace/GdsPublication.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <memory>
#include <set>
#include <utility>

#include "GDS/GdsStaging.h"
#include "platform/os/CrashPoints.h"
#include "platform/os/DurableReplace.h"
#include "platform/os/FileDeleteHold.h"
#include "platform/os/NoReplaceMove.h"
#include "platform/os/Process.h"
#include "platform/os/SafePathQueries.h"
#include "utils/BaselineProfiler.h"
#include "utils/DataPaths.h"
#include "utils/Logger.h"
#include "workspace/DatabaseCompanions.h"
#include "workspace/IndexRefusal.h"
#include "workspace/PublicationRecord.h"
#include "workspace/StagedDatabaseValidation.h"
#include "workspace/TaskLeftovers.h"

namespace {

namespace fs = std::filesystem;

fs::path toPath(const std::wstring& path) { return fs::path(path); }

// Long enough for another program's reload or edit to end, short enough
// that a lock held for longer is reported at once.
constexpr int kIndexProbeBusyMs = 1000;

bool unsafe(const std::wstring& path) { return tv::os::hasReparsePoint(toPath(path), std::nothrow); }

// rename(2): replaces an existing file, refuses a non-empty folder; never
// copies (the validation proved one file system).
bool moveFile(const std::wstring& from, const std::wstring& to) {
    std::error_code ec;
    fs::rename(toPath(from), toPath(to), ec);
    return !ec;
}

bool isRegularFile(const std::wstring& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(toPath(path), ec);
    return !ec && fs::is_regular_file(status);
}

// Status says "exists" or cannot be read.
bool stillPresent(const std::wstring& path) {
    bool exists = false;
    return !queryPathExists(path, exists) || exists;
}

// A second name for the file, on the same file system; fails on a taken name.
bool linkFile(const std::wstring& from, const std::wstring& to) {
    return ::link(toPath(from).c_str(), toPath(to).c_str()) == 0;
}

bool sameFile(const std::wstring& a, const std::wstring& b) {
    struct stat first {};
    struct stat second {};
    return ::lstat(toPath(a).c_str(), &first) == 0 && ::lstat(toPath(b).c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

std::string busyText(const std::wstring& path) {
    return "目标数据库正被打开或写入，未替换（请关闭相关图形页面及其他程序后重试）：" + toNarrowPath(path);
}

// Replaces an existing final database so that its name never goes empty: a
// hard link keeps the old file as the backup, then one rename(2) puts the new
// file over the name. The old file is held exclusively meanwhile, as a
// deletion holds it, so a file that another connection has open is refused.
std::string replaceFinal(GdsPublishTarget& target) {
    // A new file under that name would inherit a journal written for the
    // old one: what a crash left is recovered first, what another connection
    // holds refuses the replacement.
    const CompanionCheck companions = settleDatabaseCompanions(toNarrowPath(target.finalPath));
    if (!companions.clear()) {
        TV_LOG(LogLevel::WARN, "Re-import refused: " << toNarrowPath(target.finalPath) << " " << companions.detail);
        return busyText(target.finalPath);
    }
    int error = 0;
    std::unique_ptr<tv::os::FileDeleteHold> hold = tv::os::FileDeleteHold::acquire(toNarrowPath(target.finalPath), error);
    if (!hold) return busyText(target.finalPath);
    tv::os::crashPoint("gds publication: before backup link");
    if (!linkFile(target.finalPath, target.backupPath)) return "failed to create GDS final backup";
    target.backedUp = true;
    tv::os::crashPoint("gds publication: after backup link");
    if (!durableReplaceFile(toNarrowPath(target.stagingPath), toNarrowPath(target.finalPath))) {
        return "failed to install GDS staged database";
    }
    target.installed = true;
    hold->close(error);
    return {};
}

class Publication {
public:
    Publication(const std::wstring& sourcePath, GdsStagingSource& staging, ProgressCallbackPercents* progress,
                CancelFlag* cancel, const GdsPublicationOptions& options)
        : sourcePath_(sourcePath),
          staging_(staging),
          progress_(progress),
          cancel_(cancel != nullptr ? cancel : &privateFlag_),
          options_(options),
          adapter_(&status_, progress, cancel_) {}

    ImportProgressState run();

private:
    bool running() const { return status_.stage == ImportStage::WritingDatabase; }
    bool flagRaised() const { return cancel_->isRaised(); }
    void fail(const std::string& text) { status_.markFailed(text); }
    void cancelWith(const std::string& text) { status_.markCancelled(text); }
    void phase(const char* name) {
        if (options_.phaseObserver) options_.phaseObserver(name);
    }
    void report(double percent) {
        status_.percent = percent;
        if (progress_ != nullptr) progress_->percent(percent);
    }

    void stage();
    void validate();
    void install();
    void indexTransaction();
    void blameDamagedIndex();
    void outcome();
    void onException(const std::string& text);
    void complete();
    bool undoInstallation();

    std::wstring sourcePath_;
    GdsStagingSource& staging_;
    ProgressCallbackPercents* progress_;
    CancelFlag privateFlag_;
    CancelFlag* cancel_;
    GdsPublicationOptions options_;
    ImportProgressState status_;
    PreparedPersistProgressCallbackAdapter adapter_;

    std::string taskId_;
    std::string narrowSource_;
    std::vector<GdsPublishTarget> targets_;
    std::vector<GdsStagedOutput> outputs_;
    std::vector<IngestDisplayRowBinding> bindings_;
    std::string error_;
    bool allInstalled_ = false;
    bool cancelledDuringPublication_ = false;
    bool transactionOpen_ = false;
    bool transactionCommitted_ = false;
    bool rollbackConfirmed_ = true;
    bool installRollbackFailed_ = false;
    // The index transaction's own store, closed before the call returns: the
    // GUI's singleton never carries the publication's transaction, and a
    // transaction whose ROLLBACK failed ends with this connection.
    std::unique_ptr<DBIndexStore> indexStore_;
    std::unique_lock<std::recursive_mutex> indexLock_;
};

// Whether the index takes a write now, asked before the staging's long run:
// a lock another program holds, damage or a read-only folder refuse the
// import at once instead of after the staging.
bool indexTakesWrites(std::string& refusal) {
    try {
        DBIndexStore probe(kIndexProbeBusyMs);
        auto guard = probe.lock();
        sqlite3* db = probe.connection();
        if (sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) != SQLITE_OK) {
            refusal = indexRefusal("DBIndex BEGIN failed: ", sqlite3_extended_errcode(db), sqlite3_errmsg(db));
            return false;
        }
        // A file whose header is whole takes the write lock even when its
        // pages are damaged; the damage would only show once the staging is
        // done, as a failure to index a sound database.
        std::string damage;
        const bool damaged = probe.indexDamaged(&damage);
        sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
        if (damaged) refusal = indexRefusal("DBIndex check failed: ", SQLITE_CORRUPT, damage);
        return !damaged;
    } catch (int code) {
        refusal = indexRefusal("DBIndex BEGIN failed: ", code, sqlite3_errstr(code));
        return false;
    }
}

void Publication::stage() {
    status_.setStage(ImportStage::WritingDatabase, 0.0, "persist gds staging");
    if (progress_ != nullptr) progress_->percent(status_.percent);
    phase("staging");
    staging_.setProgressCallback(&adapter_);
    ImportProgressState stagingStatus;
    try {
        staging_.persistStaging(taskId_, stagingStatus, outputs_, bindings_);
    } catch (const std::exception& e) {
        fail(e.what());
        return;
    } catch (...) {
        fail("unknown gds staging persistence error");
        return;
    }
    if (stagingStatus.stage == ImportStage::Failed) {
        fail(stagingStatus.resultText.empty() ? "gds staging persistence failed" : stagingStatus.resultText);
    } else if (flagRaised() || stagingStatus.stage == ImportStage::Cancelled) {
        cancelWith("gds import cancelled during staging");
    }
}

void Publication::validate() {
    phase("validation");
    if (outputs_.empty()) {
        fail("GDS staging produced no publish targets");
        return;
    }
    std::set<std::string> names;
    std::set<std::wstring> stagingPaths;
    std::set<std::wstring> finalPaths;
    for (std::size_t i = 0; i < outputs_.size(); ++i) {
        const GdsStagedOutput& output = outputs_[i];
        // The target is the output without the record's rows, which only
        // the validation reads, from outputs_: a million rows are not copied.
        GdsPublishTarget target;
        GdsStagedOutput& described = target;
        described.databaseName = output.databaseName;
        described.stagingPath = output.stagingPath;
        described.finalPath = output.finalPath;
        described.tableBaseName = output.tableBaseName;
        described.topCellName = output.topCellName;
        described.sourcePath = output.sourcePath;
        described.tableRowCounts = output.tableRowCounts;
        described.cellCount = output.cellCount;
        described.localShapeCount = output.localShapeCount;
        described.sourceHash = output.sourceHash;
        target.backupPath = gdsBackupPath(output, taskId_, i);
        targets_.push_back(std::move(target));
        if (!names.insert(output.databaseName).second || !stagingPaths.insert(output.stagingPath).second ||
            !finalPaths.insert(output.finalPath).second) {
            fail("colliding GDS publish target mapping");
            return;
        }
        std::string error;
        // A large file takes a while to audit: the flag stops it midway, and
        // its share of the bar moves as it goes.
        const double from = kGdsStagingEndPercent + (100.0 - kGdsStagingEndPercent) * static_cast<double>(i) /
                                                        static_cast<double>(outputs_.size());
        const double span = (100.0 - kGdsStagingEndPercent) / static_cast<double>(outputs_.size());
        const auto progress = [this, from, span](double done) { report(from + done * span); };
        if (!validateStagingTarget(output, taskId_, narrowSource_, error, [this] { return flagRaised(); }, progress)) {
            if (flagRaised())
                cancelWith("gds import cancelled before publication");
            else
                fail(error);
            return;
        }
    }
    report(100.0);
}

void Publication::install() {
    phase("installation");
    // Before any final name changes: a kill between a rename and the index
    // commit leaves the next sweep the rows this publication meant to write.
    std::string recordError;
    if (!writePublicationRecord(gdsStagingTaskDirectory(taskId_), narrowSource_, outputs_, recordError)) {
        allInstalled_ = false;
        fail(recordError);
        return;
    }
    allInstalled_ = true;
    for (GdsPublishTarget& target : targets_) {
        std::string error;
        if (flagRaised()) {
            cancelledDuringPublication_ = true;
            error = "gds import cancelled during publication";
        } else if (unsafe(target.stagingPath) || unsafe(target.finalPath) || unsafe(target.backupPath)) {
            error = "GDS publication path contains an unsafe reparse point";
        } else {
            bool backupExists = false;
            if (!queryPathExists(target.backupPath, backupExists)) {
                error = "failed to query GDS backup path";
            } else if (backupExists) {
                error = "GDS backup path already exists";
            } else if (!queryPathExists(target.finalPath, target.finalExisted)) {
                error = "failed to query GDS final path";
            } else if (target.finalExisted && !isRegularFile(target.finalPath)) {
                error = "existing GDS final target is not a regular file";
            } else if (target.finalExisted) {
                error = replaceFinal(target);
            } else {
                tv::os::crashPoint("gds publication: before install");
                // Never over a file that took the name meanwhile.
                if (tv::os::moveFileNoReplace(toNarrowPath(target.stagingPath), toNarrowPath(target.finalPath)) != 0) {
                    error = "failed to install GDS staged database";
                } else {
                    target.installed = true;
                    tv::os::syncFolder(toPath(target.finalPath).parent_path().string());
                    tv::os::crashPoint("gds publication: after install");
                }
            }
        }
        if (!error.empty()) {
            allInstalled_ = false;
            error_ = error;
            break;
        }
    }
    if (running() && !allInstalled_) installRollbackFailed_ = !undoInstallation();
}

void Publication::indexTransaction() {
    phase("index");
    try {
        indexStore_ = std::make_unique<DBIndexStore>(options_.indexBusyTimeoutMs);
    } catch (int code) {
        error_ = indexRefusal("DBIndex BEGIN failed: ", code, sqlite3_errstr(code));
        return;
    }
    indexLock_ = indexStore_->lock();
    sqlite3* db = indexStore_->connection();
    if (sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        error_ = indexRefusal("DBIndex BEGIN failed: ", sqlite3_extended_errcode(db), sqlite3_errmsg(db));
    } else {
        transactionOpen_ = true;
        std::vector<std::string> published;
        for (const GdsStagedOutput& output : outputs_) published.push_back(output.databaseName);
        bool ok = indexStore_->reloadChecked(error_, published);
        for (std::size_t i = 0; ok && i < outputs_.size(); ++i) {
            if (!DBIndexStore::updatePublishedSource(db, outputs_[i], narrowSource_)) {
                error_ = "failed to update published source metadata";
                ok = false;
            }
        }
        for (std::size_t i = 0; ok && i < outputs_.size(); ++i) {
            if (!DBIndexStore::verifyPublishedSource(db, outputs_[i], narrowSource_)) {
                error_ = "published DBIndex identity readback failed";
                ok = false;
            }
        }
        if (ok && flagRaised()) {
            cancelledDuringPublication_ = true;
            error_ = "gds import cancelled during index publication";
            ok = false;
        }
        if (ok) {
            tv::os::crashPoint("gds publication: before index commit");
            if (sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK) {
                transactionCommitted_ = true;
                transactionOpen_ = false;
                tv::os::crashPoint("gds publication: after index commit");
                phase("committed");
                return;
            }
            error_ = std::string("DBIndex COMMIT failed: ") + sqlite3_errmsg(db);
        }
        if (!cancelledDuringPublication_) blameDamagedIndex();
        if (sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr) == SQLITE_OK) {
            transactionOpen_ = false;
        } else {
            rollbackConfirmed_ = false;
            error_ += std::string("; DBIndex ROLLBACK unconfirmed blocker: ") + sqlite3_errmsg(db);
        }
    }
    if (error_.empty()) error_ = "DBIndex publication transaction failed";
}

// A statement of the index transaction that failed on a damaged index file
// says so, whatever the statement was: its own text would name the step, or
// the sound database the step was indexing.
void Publication::blameDamagedIndex() {
    std::string damage;
    if (error_.find(kIndexDamageAdvice) != std::string::npos || !indexStore_->indexDamaged(&damage)) return;
    error_ = indexRefusal("DBIndex publication failed: ", SQLITE_CORRUPT, damage);
}

// Moves every file back; ends the publication with error_ (cancelled when
// the flag stopped it) and cleans up, or, when a move failed, fails with the
// rollback's text too and leaves everything where it is.
bool Publication::undoInstallation() {
    std::string message;
    if (!rollbackInstalledTargets(targets_, message)) {
        fail(error_ + "; " + message);
        return false;
    }
    if (cancelledDuringPublication_) cancelWith(error_);
    else fail(error_);
    cleanupPublication(targets_, taskId_);
    return true;
}

void Publication::complete() {
    const std::vector<std::wstring> remaining = cleanupPublication(targets_, taskId_);
    status_.markCompleted(remaining.empty() ? std::string("gds publication complete")
                                            : formatCleanupPending(remaining));
}

void Publication::outcome() {
    if (running() && allInstalled_ && !transactionCommitted_) {
        if (!rollbackConfirmed_) {
            fail(error_);
            return;
        }
        undoInstallation();
    } else if (running() && transactionCommitted_) {
        complete();
    } else if ((status_.stage == ImportStage::Failed || status_.stage == ImportStage::Cancelled) && !allInstalled_ &&
               !installRollbackFailed_) {
        cleanupPublication(targets_, taskId_);
    }
}

void Publication::onException(const std::string& text) {
    error_ = text;
    if (transactionCommitted_) {
        complete();
        return;
    }
    if (transactionOpen_) {
        if (sqlite3_exec(indexStore_->connection(), "ROLLBACK;", nullptr, nullptr, nullptr) != SQLITE_OK) {
            fail(error_ + "; DBIndex ROLLBACK unconfirmed blocker");
            return;
        }
        transactionOpen_ = false;
    } else if (!rollbackConfirmed_) {
        fail(error_);
        return;
    }
    std::string message;
    if (rollbackInstalledTargets(targets_, message)) {
        cleanupPublication(targets_, taskId_);
    } else {
        error_ += "; " + message;
    }
    fail(error_);
}

ImportProgressState Publication::run() {
    // What earlier publications left goes before this one makes anything;
    // this one's own files are held until the call returns.
    sweepTaskLeftovers();
    const LiveTaskHold liveTask;
    taskId_ = makePublicationTaskId();
    const std::int64_t startNs = tv::os::monotonicNanoseconds();
    const bool baseline = BaselineProfiler::enabled();
    try {
        narrowSource_ = toNarrowPath(sourcePath_);
        std::string refusal;
        if (flagRaised()) {
            cancelWith("gds import cancelled before persistence");
        } else if (!indexTakesWrites(refusal)) {
            status_.setStage(ImportStage::WritingDatabase, 0.0, "persist gds staging");
            fail(refusal);
        } else {
            stage();
            staging_.setProgressCallback(progress_);
        }
        if (running()) validate();
        if (running() && flagRaised()) cancelWith("gds import cancelled before publication");
        if (running()) install();
        if (running() && allInstalled_) indexTransaction();
        outcome();
    } catch (const std::exception& e) {
        onException(std::string("GDS publication state machine exception: ") + e.what());
    } catch (...) {
        onException("unknown GDS publication state machine exception");
    }
    // Closing the store ends a transaction whose ROLLBACK failed and frees
    // its write lock for the GUI's connection.
    if (indexLock_.owns_lock()) indexLock_.unlock();
    indexStore_.reset();
    if (baseline) {
        BaselineRecord record;
        try {
            record.scope = pathStem(sourcePath_);
        } catch (...) {
        }
        BaselineProfiler::recordIf(true, "import.gds.storage_total",
                                   (tv::os::monotonicNanoseconds() - startNs) / 1000000, record);
    }
    ImportProgressState result = status_;
    if (result.stage == ImportStage::Completed) result.bindings = std::move(bindings_);
    staging_.setProgressCallback(progress_);
    return result;
}

}  // namespace

std::string makePublicationTaskId() {
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t k = ++counter;
    return "gds_" + std::to_string(tv::os::monotonicNanoseconds()) + "_" + std::to_string(k);
}

std::wstring gdsBackupPath(const GdsStagedOutput& output, const std::string& taskId, std::size_t index) {
    const fs::path finalPath(output.finalPath);
    const std::string name = finalPath.filename().string() + ".gds-backup-" + taskId + "-" + std::to_string(index);
    return (finalPath.parent_path() / name).wstring();
}

bool queryPathExists(const std::wstring& path, bool& exists) {
    std::error_code ec;
    const fs::file_status status = fs::status(toPath(path), ec);
    if (status.type() == fs::file_type::not_found) {
        exists = false;
        return true;
    }
    if (ec) return false;
    exists = true;
    return true;
}

std::string toNarrowPath(const std::wstring& path) { return pathToString(path); }

std::string formatCleanupPending(const std::vector<std::wstring>& paths) {
    std::string text = "gds publication complete; cleanup pending:";
    for (const std::wstring& path : paths) text += " " + toNarrowPath(path);
    return text;
}

bool rollbackInstalledTargets(std::vector<GdsPublishTarget>& targets, std::string& message) {
    bool result = true;
    try {
        for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
            GdsPublishTarget& target = *it;
            if (unsafe(target.finalPath) || unsafe(target.stagingPath) || unsafe(target.backupPath)) {
                message = "rollback path contains an unsafe reparse point";
                result = false;
                continue;
            }
            if (target.installed) {
                bool exists = false;
                if (!queryPathExists(target.finalPath, exists) || !exists) {
                    message = "failed to query new final during rollback";
                    result = false;
                    continue;
                }
                if (target.backedUp) {
                    // The old file goes back over the new one in one rename,
                    // so the name is never empty; the new one keeps its
                    // staging name.
                    tv::os::crashPoint("gds publication: before rollback link");
                    if (!linkFile(target.finalPath, target.stagingPath)) {
                        message = "failed to move new final aside during rollback";
                        result = false;
                        continue;
                    }
                    tv::os::crashPoint("gds publication: before rollback rename");
                    if (!moveFile(target.backupPath, target.finalPath)) {
                        message = "failed to restore old final database";
                        result = false;
                        continue;
                    }
                    tv::os::crashPoint("gds publication: after rollback rename");
                    target.installed = false;
                    target.backedUp = false;
                    continue;
                }
                if (!moveFile(target.finalPath, target.stagingPath)) {
                    message = "failed to move new final aside during rollback";
                    result = false;
                    continue;
                }
                target.installed = false;
            }
            if (target.backedUp) {
                // Linked but never replaced: the backup is a second name of
                // the final file, or, when the name went empty, its only one.
                bool finalExists = false;
                const bool queried = queryPathExists(target.finalPath, finalExists);
                if (queried && finalExists && sameFile(target.finalPath, target.backupPath)) {
                    std::error_code ec;
                    if (fs::remove(toPath(target.backupPath), ec)) target.backedUp = false;
                } else if (queried && !finalExists && moveFile(target.backupPath, target.finalPath)) {
                    target.backedUp = false;
                }
                if (target.backedUp) {
                    message = "failed to restore old final database";
                    result = false;
                }
            }
        }
    } catch (...) {
        message = "GDS rollback filesystem exception";
        return false;
    }
    return result;
}

std::vector<std::wstring> cleanupPublication(const std::vector<GdsPublishTarget>& targets, const std::string& taskId) {
    std::vector<std::wstring> remaining;
    fs::path taskDir;
    try {
        for (const GdsPublishTarget& target : targets) {
            // A file found at the backup name was not made by this
            // publication (the installation refused it): it may be the only
            // copy of an older database, so only our own backups go.
            if (target.backupPath.empty() || !target.backedUp) continue;
            if (!unsafe(target.backupPath)) {
                std::error_code ec;
                fs::remove(toPath(target.backupPath), ec);
            }
            if (stillPresent(target.backupPath)) remaining.push_back(target.backupPath);
        }
        taskDir = gdsStagingTaskDirectory(taskId);
        const fs::path root = gdsStagingRoot();
        const bool removable = tv::os::isStrictlyInside(root, taskDir, std::nothrow) &&
                               tv::os::pathsEqualAnySeparator(taskDir.parent_path(), root) &&
                               !tv::os::hasReparsePoint(root, std::nothrow) &&
                               !tv::os::hasReparsePoint(taskDir, std::nothrow) &&
                               tv::os::isStrictlyInsideCanonical(root, taskDir, std::nothrow);
        if (removable) {
            std::error_code ec;
            fs::remove_all(taskDir, ec);
            if (stillPresent(taskDir.wstring())) remaining.push_back(taskDir.wstring());
            fs::remove(root, ec);
        } else {
            remaining.push_back(taskDir.wstring());
        }
    } catch (...) {
        remaining.clear();
        for (const GdsPublishTarget& target : targets) {
            try {
                if (target.backedUp && stillPresent(target.backupPath)) remaining.push_back(target.backupPath);
            } catch (...) {
                remaining.push_back(target.backupPath);
            }
        }
        try {
            if (!taskDir.empty() && stillPresent(taskDir.wstring())) remaining.push_back(taskDir.wstring());
        } catch (...) {
        }
    }
    return remaining;
}

void PreparedPersistProgressCallbackAdapter::percent(double value) {
    const ImportProgressState current = *status_;
    status_->setStage(current.stage, value, current.detail);
    status_->percent = status_->percent * kGdsStagingEndPercent / 100.0;
    if (caller_ != nullptr) caller_->percent(status_->percent);
}

bool PreparedPersistProgressCallbackAdapter::isCancelled() { return cancel_->isRaised(); }

ImportProgressState publishStagedGdsImport(const std::wstring& sourcePath, GdsStagingSource& staging,
                                           ProgressCallbackPercents* progress, CancelFlag* cancel,
                                           const GdsPublicationOptions& options) {
    Publication publication(sourcePath, staging, progress, cancel, options);
    return publication.run();
}
