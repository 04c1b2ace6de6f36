#pragma once

// The prepared import of a GDSII file: one GDSReader from the parse to the
// publication, so the file is read, hashed and audited once however many
// previews, native builds and persistence attempts follow.
//
//  1. Every operation, the destructor included, runs entirely under the
//     import's mutex; persist keeps it through the promotion waits, so the
//     GUI thread must not call in while a persistence runs.
//  2. States: Fresh → Parsing → Parsed ⇄ Persisting → Closed. Only a Parsed
//     import previews, builds, persists or re-arms; Closed is final.
//  3. The reader is destroyed where the last use leaves it: by persist on the
//     persist pool after a success, by dispose on a worker, or when a parse
//     fails. Never on the GUI thread.
//  4. No exception leaves parse, preview or persist; a native build lets a
//     reader exception through to the parse runnable.

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "GDS/GDSReader.h"
#include "db/ProgressCallback.h"
#include "import/GdsImportCoordinator.h"
#include "import/GdsPreparedImport.h"

enum class PreparedImportState : int { Fresh = 0, Parsing = 1, Parsed = 2, Persisting = 3, Closed = 4 };

struct PreparedGdsParseResult {
    bool ok = false;
    QString error;
    TopCellPreviewInfo previewInfo;
    QList<QString> targetNames;
};

// The import's progress function and cancel check as the reader's progress
// interface. Lives on the stack of the operation that made it; that operation
// takes it back from the reader before it returns.
class PreparedProgressBridge : public ProgressCallbackPercents {
public:
    PreparedProgressBridge(std::function<void(double)> progress, std::function<bool()> isCancelledCheck)
        : progress_(std::move(progress)), isCancelledCheck_(std::move(isCancelledCheck))
    {
    }
    ~PreparedProgressBridge() override = default;
    void percent(double value) override
    {
        if (progress_)
            progress_(value);
    }
    void stage(int) override {}
    bool isCancelled() override { return isCancelledCheck_ && isCancelledCheck_(); }
    void detail(const std::string&) override {}

private:
    std::function<void(double)> progress_;
    std::function<bool()> isCancelledCheck_;
};

class RealGdsPreparedImport : public GdsPreparedImport {
public:
    using PrepareFunction = std::function<bool(std::shared_ptr<const LayoutBusinessSidecarV2>, QString&, QString&)>;
    using CompleteFunction =
        std::function<bool(const QString&, std::shared_ptr<const LayoutBusinessSidecarV2>, QString&)>;

    RealGdsPreparedImport(QString sourcePath, std::function<bool()> cancelCheck, CancelFlag* cancelFlag);
    ~RealGdsPreparedImport() override;
    RealGdsPreparedImport(const RealGdsPreparedImport&) = delete;
    RealGdsPreparedImport& operator=(const RealGdsPreparedImport&) = delete;

    // Once, on the parse pool. Later native builds report through `progress`.
    PreparedGdsParseResult parse(std::function<void(double)> progress);
    // On the persist pool: staging with the promotion preparation, publication,
    // then the promotion's completion. The functions may be null or empty.
    GdsImportCoordinator::PersistActionResult persist(const GdsImportCoordinator::PersistActionContext& context,
                                                      const PrepareFunction* prepare, const CompleteFunction* complete,
                                                      const std::function<void(double)>* progress);

    bool preview(const QString& cellName, DisplayDocument& document, QString& error) override;
    bool buildNativeLayout(const QString& taskId, std::uint64_t serial, const QString& cellName,
                           std::unique_ptr<PreparedLayoutGeometry>& geometry, QString& error) override;
    bool rearmForRetry(std::function<bool()> cancelCheck, CancelFlag* cancelFlag, QString& error) override;
    void dispose() override;
    // The GDS preview is installed from the native layout, never from a
    // prepared display.
    std::shared_ptr<KLayoutPreparedDisplay> takePreparedDisplay() override { return {}; }

    PreparedImportState state() const;
    std::uint64_t preparedSerial() const { return preparedSerial_; }

private:
    // The share of a persistence's percentages that its publication takes.
    static constexpr double kPublishedPercent = 99.5;

    // Under mutex_: clears the progress callback and destroys the reader.
    void destroyReader();
    // The same, with the reader freed on the background pool.
    void releaseReader();
    bool readyLocked() const { return state_ == PreparedImportState::Parsed && reader_ != nullptr; }

    QString sourcePath_;
    std::function<bool()> cancelCheck_;
    std::function<void(double)> progress_;
    CancelFlag* cancelFlag_ = nullptr;
    const std::uint64_t preparedSerial_;
    mutable std::mutex mutex_;
    std::unique_ptr<GDSReader> reader_;
    PreparedImportState state_ = PreparedImportState::Fresh;
};

// The actions of a GDS file: a RealGdsPreparedImport made and parsed with the
// task's cancellation and progress, and its persistence.
GdsImportCoordinator::ParseAction nativeParseAction(std::weak_ptr<GdsImportCoordinator::TaskEntry> entry);
GdsImportCoordinator::PersistActionResult nativePersistAction(
    const GdsImportCoordinator::PersistActionContext& context,
    std::shared_ptr<GdsImportCoordinator::CancellationState> cancellation);
