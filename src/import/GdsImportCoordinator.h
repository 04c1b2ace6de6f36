#pragma once

// Runs every file import as a task on two private single-thread pools (parse,
// persist) and reports back only through queued continuations on the thread
// that owns the coordinator (the GUI thread).
//
//  1. Public operations run on the owner's thread only and refuse every call
//     from elsewhere and after shutdown began (hasActiveWork excepted).
//  2. Each task has one entry shared by the tables, its runnables and its
//     queued continuations. A continuation carries the entry's generation of
//     when its work was queued and does nothing once it is stale (another
//     generation, a replaced entry, shutdown).
//  3. Lock order inside one entry: stateMutex before the task's mutex and the
//     cancellation's mutex; a selection's mutex before the task's mutex and
//     the cancellation's mutex. preparedMutex and the native slot's mutex are
//     taken alone.
//  4. A prepared import is disposed on the parse pool only, never on the
//     owner's thread: disposal may wait for the reader's own threads.
//  5. pendingWork counts started runnables; it rises on the owner's thread
//     before a runnable starts and falls as the runnable's very last step,
//     which then posts the runnable-finished continuation.

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "GDS/CancelFlag.h"
#include "GDS/GdsPublishGroups.h"
#include "GDS/IngestDisplayRowBinding.h"
#include "GDS/PreparedLayoutGeometry.h"
#include "GDS/TopCellPreviewInfo.h"
#include "display_model/DisplayDocument.h"
#include "import/GdsImportTask.h"
#include "import/GdsPreparedImport.h"

class LayoutBusinessSidecarV2;
struct KLayoutPreparedDisplay;

// The open top-cell question of a parse runnable.
struct GdsPreparedSelection {
    std::mutex mutex;
    std::condition_variable condition;
    TopCellPreviewInfo previewInfo;
    QMap<QString, DisplayDocument> previewCache;  // ready previews by cell name; may be empty
    bool pending = false;                         // a question is outstanding
    bool answered = false;
    bool accepted = false;
    QString chosenCellName;
    std::uint64_t requestGeneration = 0;  // entry generation of the question, 0 when none
};

// One call of the promotion rendezvous, shared by the persist worker waiting
// for the answer and the continuation that gives it on the owner's thread.
struct PromotionRendezvousState {
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;     // the owner's side has answered
    bool result = false;   // the hook's answer
    bool aborted = false;  // the task was cancelled while its preparation was pending
    QString firstText;     // a preparation's ticket
    QString errorText;
};

// The target-name rule for one top cell is the publish group's database-name
// rule: one function, so the names offered and the names published agree.
inline constexpr auto& sanitizeCellNameForTarget = sanitizeDatabaseNamePart;

// The target database names of a GDS file with these top cells: the file's
// complete base name for one row, base + "_" + sanitized cell name per row for
// several, nothing for none.
QList<QString> defaultTargetDatabaseNames(const QString& sourcePath, const std::vector<TopCellPreviewRow>& rows);

class GdsImportCoordinator : public QObject {
    Q_OBJECT

public:
    struct CancellationState {
        std::mutex mutex;
        std::condition_variable condition;
        bool cancelled = false;
        CancelFlag cancelFlag;  // polled lock-free by readers and publication

        bool isCancelled();
        // Never lowered again; wakes every waiter.
        void cancel();
    };

    struct ParseActionResult {
        bool ok = false;
        QString error;
        std::shared_ptr<GdsPreparedImport> preparedImport;
        QList<QString> targetNames;
        TopCellPreviewInfo previewInfo;
        QMap<QString, DisplayDocument> previewCache;
    };

    struct PersistActionContext {
        QString taskId;
        QString sourcePath;
        std::shared_ptr<GdsPreparedImport> preparedImport;
        QList<QString> targetNames;
        // Non-empty when the user gave a GDS import a new database name over
        // an existing database: the stem of its database names.
        QString databaseStem;
        std::function<void(double)> progressCallback;
        std::function<bool(std::shared_ptr<const LayoutBusinessSidecarV2>, QString&, QString&)> preparePromotion;
        std::function<bool(const QString&, std::shared_ptr<const LayoutBusinessSidecarV2>, QString&)>
            completePromotion;
    };

    struct PersistActionResult {
        bool ok = false;
        QString error;
        std::vector<IngestDisplayRowBinding> bindings;
        bool cancelled = false;
    };

    using ParseAction =
        std::function<ParseActionResult(const QString& sourcePath, std::shared_ptr<CancellationState> cancellation)>;
    using PersistAction = std::function<PersistActionResult(const PersistActionContext& context,
                                                            std::shared_ptr<CancellationState> cancellation)>;

    using InstallHook = std::function<bool(const QString& taskId, std::uint64_t serial,
                                           std::unique_ptr<PreparedLayoutGeometry> layout, QString& error)>;
    using PreparePromotionHook =
        std::function<bool(const QString& taskId, std::uint64_t serial,
                           std::shared_ptr<const LayoutBusinessSidecarV2> sidecar, QString& ticket, QString& error)>;
    using CompletePromotionHook =
        std::function<bool(const QString& taskId, std::uint64_t serial, const QString& ticket,
                           std::shared_ptr<const LayoutBusinessSidecarV2> sidecar, QString& error)>;
    using AbortPromotionHook =
        std::function<bool(const QString& taskId, std::uint64_t serial, const QString& ticket, QString& error)>;
    // Optional; runs on the persist worker just before the preparation and
    // the completion are asked of the owner's thread, so that the checks
    // those hooks make of the sidecars they are handed are made here, off
    // that thread. Before the preparation: the sidecar of the layout the
    // install hook took last (null when none) and the provisional one, with
    // no final sidecar; before the completion: the provisional and the final.
    using PromotionCheckHook = std::function<void(std::shared_ptr<const LayoutBusinessSidecarV2> installed,
                                                  std::shared_ptr<const LayoutBusinessSidecarV2> provisional,
                                                  std::shared_ptr<const LayoutBusinessSidecarV2> finalSidecar)>;
    // A promotion call run on the owner's thread: (coordinator, out first
    // text, out error text) → the hook's answer.
    using PromotionGuiCall = std::function<bool(GdsImportCoordinator*, QString&, QString&)>;
    // Rendezvous modes: a preparation must still be current and not cancelled;
    // a completion or an abort runs after a cancel request too.
    static constexpr int kPromotionPrepare = 0;
    static constexpr int kPromotionFinish = 1;

    struct NativeSlot {
        std::mutex mutex;
        std::uint64_t generation = 0;  // 0 when empty
        std::unique_ptr<PreparedLayoutGeometry> layout;
        // The sidecar of the layout the install hook took last.
        std::weak_ptr<const LayoutBusinessSidecarV2> installed;
    };

    struct TaskEntry {
        std::shared_ptr<GdsImportTask> task;
        std::shared_ptr<GdsPreparedImport> preparedImport;     // guarded by preparedMutex
        std::shared_ptr<GdsPreparedSelection> preparedSelection;  // guarded by preparedMutex
        std::mutex preparedMutex;
        std::mutex stateMutex;
        std::shared_ptr<CancellationState> cancellation;
        ParseAction parseAction;
        PersistAction persistAction;
        NativeSlot nativeSlot;
        InstallHook installHook;  // empty for EBW and CIF files
        PreparePromotionHook prepareHook;
        CompletePromotionHook completeHook;
        AbortPromotionHook abortHook;
        PromotionCheckHook checkHook;
        QString pathKey;
        QList<QString> reservedTargetKeys;
        bool usesPreparedImport = false;
        bool standardFile = false;
        QString databaseStem;  // GDS only, see PersistActionContext; owner thread
        std::atomic<GdsImportCoordinator*> coordinator{nullptr};
        std::atomic<std::uint64_t> generation{1};
        std::atomic<int> pendingWork{0};
        std::uint64_t serial = 0;

        // Destroys a parked native layout and empties the slot.
        void clearNativeSlot();
        // clearNativeSlot, then drops the selection and the prepared import.
        void releasePreparedResources();
    };

    // The parse and persist actions of one file. The factory gets the file's
    // canonical path, whether it is an EBW or CIF file and the entry the
    // actions may hold (weakly); nothing means the kind cannot be imported.
    struct ImportActions {
        ParseAction parse;
        PersistAction persist;
    };
    using ActionFactory = std::function<std::optional<ImportActions>(
        const QString& canonicalPath, bool standardFile, const std::weak_ptr<TaskEntry>& entry)>;

    explicit GdsImportCoordinator(QObject* parent = nullptr);
    ~GdsImportCoordinator() override;

    void setNativeLayoutHooks(InstallHook install, PreparePromotionHook preparePromotion,
                              CompletePromotionHook completePromotion, AbortPromotionHook abortPromotion);
    void setPromotionCheckHook(PromotionCheckHook check);
    QString startImportTask(const QString& sourcePath, bool reingest);
    QString retryFromPreparedTask(const QString& taskId);
    bool startIngest(const QString& taskId);
    bool submitTopCellSelection(const QString& taskId, const QString& cellName, bool accepted);
    bool requestCancel(const QString& taskId);
    void cancelAllTasks();
    // Any thread; true unless both pools are idle.
    bool hasActiveWork() const;
    std::optional<GdsImportTaskSnapshot> taskSnapshot(const QString& taskId) const;
    std::shared_ptr<KLayoutPreparedDisplay> takePreparedDisplay(const QString& taskId);
    QString validateTargetDatabaseName(const QString& taskId, const QString& name) const;
    bool confirmTargetDatabaseName(const QString& taskId, const QString& name, QString& error);
    // A parsed GDS task (not a re-ingest) whose database names exist: a new
    // stem for all of them, replacing the source file's stem at their start.
    // Empty when it is accepted, else why not (names as for EBW and CIF, no
    // resulting database may exist or be reserved by another task).
    QString validateGdsDatabaseStem(const QString& taskId, const QString& stem) const;
    bool confirmGdsDatabaseStem(const QString& taskId, const QString& stem, QString& error);
    void shutdown();
    QString taskIdForPathKey(const QString& key) const;

    static QString normalizedPathKey(const QString& text);
    static QString canonicalPath(const QString& path);

    // Progress functions handed to actions and prepared imports.
    static std::function<void(double)> parseProgressCallback(std::weak_ptr<TaskEntry> entry);
    static std::function<void(double)> persistProgressCallback(std::shared_ptr<TaskEntry> entry,
                                                               std::uint64_t generation);

    // Queues `function` on the entry's coordinator; it runs there only while
    // the entry still has a coordinator. Any thread.
    static void postToGuiThread(const std::shared_ptr<TaskEntry>& entry,
                                std::function<void(GdsImportCoordinator*)> function);
    bool isCurrentTask(const std::shared_ptr<TaskEntry>& entry, std::uint64_t generation) const;

    // The panel reads these two tables: the coordinator is idle for a
    // deletion when both are empty.
    const QHash<QString, QString>& sourcePathTable() const { return pathTable_; }
    const QHash<QString, QString>& targetReservationTable() const { return targetTable_; }
    // A task still holds a source file, or target database names.
    bool hasSourceInWork() const { return !pathTable_.isEmpty(); }
    bool hasTargetReservations() const { return !targetTable_.isEmpty(); }

    // Tests only: replaces the choice of actions by file kind.
    void setActionFactoryForTesting(ActionFactory factory);

signals:
    void taskChanged(GdsImportTaskSnapshot snapshot);
    void topCellSelectionRequired(QString taskId, TopCellPreviewInfo previewInfo);
    void previewReady(QString taskId, DisplayDocument document);
    // One binding a stored row (a million for a large layout): passed on,
    // not copied, to the receivers on the owner's thread.
    void taskCompleted(const QString& taskId, const std::vector<IngestDisplayRowBinding>& bindings);

private:
    // Why name cannot be a new target database: its characters, a reserved
    // device name, a file already there, another task's reservation; empty
    // when it can.
    QString newDatabaseNameRefusal(const QString& name) const;

    bool onOwnerThread() const;
    bool acceptsCalls() const;
    std::shared_ptr<TaskEntry> entryOf(const QString& taskId) const;
    GdsImportTaskSnapshot snapshotForEmission(const TaskEntry& entry) const;
    void emitForEmission(const TaskEntry& entry);

    void releaseSourcePath(TaskEntry& entry);
    void releaseTargetReservations(TaskEntry& entry);
    // Takes the prepared import out of the entry and disposes it on the parse
    // pool; false when the entry held none.
    bool queueDisposal(const std::shared_ptr<TaskEntry>& entry, bool clearSlotAfter);

    void startParse(const std::shared_ptr<TaskEntry>& entry);
    static void runParse(const std::shared_ptr<TaskEntry>& entry, std::uint64_t generation);
    static void runPersist(const std::shared_ptr<TaskEntry>& entry, std::uint64_t generation);
    // On the persist worker: posts the call and waits for its answer in 20 ms
    // slices, giving up once the entry's generation changed or it lost its
    // coordinator. Throws GDSReader::PromotionPreparationCancelled when the
    // owner's side found the preparing task cancelled.
    static bool runPromotionOnGuiThread(const std::shared_ptr<TaskEntry>& entry, std::uint64_t generation,
                                        PromotionGuiCall call, QString& firstText, QString& errorText, int mode);
    void runPromotionCallback(const std::shared_ptr<TaskEntry>& entry, std::uint64_t generation,
                              const std::shared_ptr<PromotionRendezvousState>& state, int mode,
                              const PromotionGuiCall& call);
    static void postPersistenceProgress(const std::shared_ptr<TaskEntry>& entry, std::uint64_t generation);
    static void disposeRunnable(const std::shared_ptr<TaskEntry>& entry,
                                std::shared_ptr<GdsPreparedImport> prepared, bool clearSlotAfter);
    static void finishRunnable(const std::shared_ptr<TaskEntry>& entry);

    void installNativePreparedLayout(const std::shared_ptr<TaskEntry>& entry, std::uint64_t generation);
    void failTaskOnGuiThread(const std::shared_ptr<TaskEntry>& entry, std::uint64_t generation);
    void finishTask(const std::shared_ptr<TaskEntry>& entry, std::uint64_t generation,
                    const std::vector<IngestDisplayRowBinding>& bindings);
    void onRunnableFinished(const std::shared_ptr<TaskEntry>& entry);

    static std::optional<ImportActions> defaultActions(const QString& canonicalPath, bool standardFile,
                                                       const std::weak_ptr<TaskEntry>& entry);

    mutable QThreadPool parsePool_;
    mutable QThreadPool persistPool_;
    QHash<QString, std::shared_ptr<TaskEntry>> tasks_;
    QHash<QString, QString> pathTable_;
    QHash<QString, QString> targetTable_;
    InstallHook installHook_;
    PreparePromotionHook prepareHook_;
    CompletePromotionHook completeHook_;
    AbortPromotionHook abortHook_;
    PromotionCheckHook checkHook_;
    bool shuttingDown_ = false;
    ActionFactory actionFactory_;
};
