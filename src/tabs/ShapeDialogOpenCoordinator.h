#pragma once

// Prepares one layout tab's display source away from the GUI thread.
//
// Every open gets a generation; it is current until the next cancel (every
// start cancels first). A non-current open may still run on the pool: its
// isCancelled answers true from the moment of the cancel, its progress posts
// and its result are dropped on arrival, and whatever it built is released on
// the pool, never on the GUI thread.
//  1. start (GUI thread): cancel, new flag, stage 0 at once, then the builder
//     and the native layout build run as one task on the private pool.
//  2. hand-over (GUI thread): a current result keeps its prepared layout here
//     until the tab takes it, and goes to onResult; a stale one goes back to
//     the pool to be released.
//  3. identity wait (GUI thread): for a GDS-backed database still being
//     published, the business projection is repeated every 500 ms, at most
//     600 times after the first, until the identity is there.
// onResult and onProgress run only on the GUI thread; either may be empty.

#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "canvas/KLayoutPreparedDisplay.h"
#include "display/KLayoutDisplaySource.h"

class QThreadPool;
template <typename T>
class QFuture;
template <typename T>
class QFutureWatcher;

enum class PersistentOpenStage : std::int32_t {
    CheckingSource = 0,
    LoadingGds = 1,
    ReadingCells = 2,
    MappingIdentities = 3,
    ValidatingData = 4,
    PreparingDisplay = 5,
};

// The text of a stage; empty for anything outside 0..5.
QString openStageText(std::int32_t stage);

struct PersistentOpenProgressSnapshot {
    std::int32_t stage = 0;
    bool determinate = false;
    std::uint64_t current = 0;
    std::uint64_t total = 0;
    QString text;

    PersistentOpenProgressSnapshot() = default;
    // Indeterminate, with the stage's text.
    explicit PersistentOpenProgressSnapshot(PersistentOpenStage stage);
    // Determinate, with the stage's text.
    PersistentOpenProgressSnapshot(PersistentOpenStage stage, std::uint64_t current, std::uint64_t total);

    // 0 when indeterminate or without a total; else current * 100 / total in
    // unsigned 64-bit division. The tab truncates it to int for its signal.
    std::uint64_t percent() const;
};

// A graph database written by the GDS import keeps its doses on the GDS
// scale (up to 65535) in every table, so a table canvas over it must accept
// them as the cutting of that table does; other databases keep the 0..100
// range.
bool isGdsImportDatabase(const QString& path);

class ShapeDialogOpenCoordinator : public QObject {
    Q_OBJECT

public:
    using Builder = std::function<KLayoutDisplaySourceResult(const KLayoutDisplaySourceRequest&)>;
    using ResultFunction = std::function<void(std::uint64_t generation, KLayoutDisplaySourceResult result)>;
    using ProgressSnapshotFunction =
        std::function<void(std::uint64_t generation, PersistentOpenProgressSnapshot snapshot)>;
    using BusinessProjection = std::function<KLayoutDisplaySourceResult(const KLayoutDisplaySourceRequest&,
                                                                        KLayoutDisplaySourceResult)>;
    using PrepareDisplay = std::function<std::shared_ptr<KLayoutPreparedDisplay>(
        const DisplayDocument&, std::int64_t, std::shared_ptr<const KLayoutSourceIdentityIndex>,
        const CancelFunction&, const ProgressFunction&, QString&)>;

    // What one open's task carries back to the GUI thread.
    struct PreparedResult {
        KLayoutDisplaySourceResult result;
        std::shared_ptr<KLayoutPreparedDisplay> preparedState;  // empty when none was built
        // The edit and cutting data check of the document of a "db" table
        // (doses on the scale its database calls for) or of a projection (on
        // the GDS scale), made where the document was read; empty when it
        // was not made.
        std::optional<bool> dataValid;
    };

    explicit ShapeDialogOpenCoordinator(QObject* parent = nullptr);
    // Cancels and waits for the pool without limit, on the GUI thread.
    ~ShapeDialogOpenCoordinator() override;

    std::uint64_t start(const KLayoutDisplaySourceRequest& request, ResultFunction onResult,
                        ProgressSnapshotFunction onProgress);
    void cancel();
    void cancelAndWait();
    bool isBusy() const;
    std::uint64_t currentGeneration() const;
    // The held prepared layout, moved out, for the current generation only.
    std::shared_ptr<KLayoutPreparedDisplay> takePreparedState(std::uint64_t generation);
    // The held data check of the same result, moved out, for the current
    // generation only.
    std::optional<bool> takePreparedDataCheck(std::uint64_t generation);
    // The identity wait and business projection of a result the tab already
    // shows from its GDS file.
    void startDisplaySource(std::uint64_t generation, const KLayoutDisplaySourceRequest& request,
                            KLayoutDisplaySourceResult result, ResultFunction onResult,
                            ProgressSnapshotFunction onProgress);

    // Test seams. The builder, the projection and the document build default
    // to buildKLayoutDisplaySource, buildDisplaySourceBusinessProjection and
    // prepareKLayoutDisplay; the identity wait to 600 retries 500 ms apart.
    // The task hook runs on the pool at the start of every open's task,
    // outside the worker's own exception handling, so a throwing hook makes
    // that open's future throw.
    void setBuilderForTest(Builder builder);
    void setBusinessProjectionForTest(BusinessProjection projection);
    void setPrepareDisplayForTest(PrepareDisplay prepare);
    void setIdentityWaitForTest(int retries, int stepMs);
    void setTaskStartHookForTest(std::function<void()> hook);

private:
    using PreparedWatcher = QFutureWatcher<std::shared_ptr<PreparedResult>>;

    static std::shared_ptr<PreparedResult> preparedResultWorker(KLayoutDisplaySourceRequest request,
                                                                const Builder& builder,
                                                                const PrepareDisplay& prepare,
                                                                QPointer<ShapeDialogOpenCoordinator> coordinator,
                                                                std::uint64_t generation,
                                                                const ProgressSnapshotFunction& onProgress);
    // Queues a progress call to the GUI thread; it runs only while the
    // coordinator lives and the generation is current.
    static void postProgress(QPointer<ShapeDialogOpenCoordinator> coordinator, std::uint64_t generation,
                             ProgressSnapshotFunction onProgress, PersistentOpenProgressSnapshot snapshot);

    void onPreparedResultFinished(PreparedWatcher* watcher, std::uint64_t generation, const ResultFunction& onResult);
    void attemptDisplaySource(std::uint64_t generation, const KLayoutDisplaySourceRequest& request,
                              KLayoutDisplaySourceResult result, const ResultFunction& onResult,
                              const ProgressSnapshotFunction& onProgress, int remaining);
    void onDisplaySourceFinished(PreparedWatcher* watcher, std::uint64_t generation,
                                 const KLayoutDisplaySourceRequest& request, int remaining,
                                 const ResultFunction& onResult, const ProgressSnapshotFunction& onProgress);
    // Hands the last reference to a task on the pool that only drops it.
    void releaseOnPool(std::shared_ptr<void> value);
    // A result nobody takes: its document and index freed on the background
    // pool, the rest (a prepared layout) on this one.
    void releaseStale(std::shared_ptr<PreparedResult> prepared);
    template <typename T>
    void releasePendingResult(QFuture<std::shared_ptr<T>> future);

    std::uint64_t generation_ = 0;
    Builder builder_;
    std::shared_ptr<std::atomic<bool>> cancelFlag_;
    std::shared_ptr<KLayoutPreparedDisplay> preparedState_;
    std::optional<bool> preparedDataValid_;
    std::unique_ptr<QThreadPool> pool_;

    BusinessProjection projection_;
    PrepareDisplay prepare_;
    int identityWaitRetries_ = 600;
    int identityWaitStepMs_ = 500;
    std::function<void()> taskStartHook_;
};
