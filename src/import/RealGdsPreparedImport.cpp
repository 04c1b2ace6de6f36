/*
 * Carries one GDS file from parsing through preview and layout build to publication, keeping a
 * single GDSReader in between. parse() runs once and leaves the state Parsed or, on failure,
 * Closed. A persist() that succeeds closes the import; one that fails after starting returns it to
 * Parsed, and rearmForRetry() then readies the same reader for another try. These methods hold
 * mutex_ for their whole run, so they take turns. Progress and cancellation reach the reader
 * through bridges on the stack, which must be detached before their call ends. Two free functions
 * at the end connect the class to GdsImportCoordinator.
 */
#include "import/RealGdsPreparedImport.h"

#include <QFile>

#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "GDS/LayoutBusinessSidecar.h"
#include "GDS/PreparedLayoutGeometry.h"
#include "platform/os/RegularFileInput.h"
#include "utils/FreeInBackground.h"
#include "workspace/DBIndexStore.h"

namespace {

// Shared by all imports of the process, hence atomic; each object draws its own serial from it.
std::atomic<std::uint64_t> preparedCounter{1};

// Takes the bridge back from the reader however the scope is left: the
// reader must never outlive its view of a bridge on a finished stack.
class BridgeScope {
public:
    // The bridge must outlive this object, so it has to be declared before it in the same scope.
    BridgeScope(GDSReader* reader, PreparedProgressBridge* bridge) : reader_(reader)
    {
        reader_->setProgressCallback(bridge);
    }
    ~BridgeScope() { release(); }
    BridgeScope(const BridgeScope&) = delete;
    BridgeScope& operator=(const BridgeScope&) = delete;
    // Clearing reader_ makes a second call do nothing, such as the destructor's after an early
    // release.
    void release()
    {
        if (reader_)
            reader_->setProgressCallback(nullptr);
        reader_ = nullptr;
    }

private:
    GDSReader* reader_;
};

// Why a parse found no top cell. A source that could not be opened or read
// has an empty library too, but "no valid top cell" would name the wrong
// cause: the reader's own text (a missing file, a FIFO, the record and byte
// where the stream broke off) is the one to show.
QString unreadableSourceCause(const GDSReader& reader, const QString& sourcePath)
{
    if (reader.failed.load() && !reader.lastError.empty()) {
        QString text = QString::fromStdString(reader.lastError);
        if (reader.sourceSha256Hex.empty()) {
            // The lease gives an error number; what the path is says more
            // (missing, a folder, a FIFO), else the number's own text.
            const std::string path = QFile::encodeName(sourcePath).toStdString();
            const tv::os::RegularFileInput probe = tv::os::RegularFileInput::open(path);
            std::string cause = probe.failureText();
            // The number is read from behind the last colon: a text ending in ": 2" gives 2, which
            // becomes "No such file or directory" on Linux. It is used only when the probe has no
            // text of its own; if neither yields a cause, nothing is appended.
            const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
            bool numbered = false;
            const int number = colon >= 0 ? text.mid(colon + 1).trimmed().toInt(&numbered) : 0;
            if (cause.empty() && numbered && number > 0)
                cause = std::generic_category().message(number);
            if (!cause.empty())
                text += QStringLiteral("（%1: %2）").arg(sourcePath, QString::fromStdString(cause));
        }
        return text;
    }
    // Reached when failed is unset or lastError is empty; a recorded read error still goes before
    // the general message.
    if (reader.readErrorCode != 0 && !reader.readErrorMessage.empty())
        return QString::fromStdString(reader.readErrorMessage);
    return QStringLiteral("GDS contains no valid top cell");
}

}  // namespace

RealGdsPreparedImport::RealGdsPreparedImport(QString sourcePath, std::function<bool()> cancelCheck,
                                             CancelFlag* cancelFlag)
    : sourcePath_(std::move(sourcePath)),
      cancelCheck_(std::move(cancelCheck)),
      cancelFlag_(cancelFlag),
      preparedSerial_(preparedCounter.fetch_add(1))
{
}

RealGdsPreparedImport::~RealGdsPreparedImport()
{
    {
        const std::lock_guard lock(mutex_);
        destroyReader();
        state_ = PreparedImportState::Closed;
    }
    cancelCheck_ = nullptr;
    progress_ = nullptr;
    sourcePath_.clear();
}

// Callers hold mutex_. The callback comes off first, so no bridge is attached while the reader is
// torn down, which happens on the calling thread.
void RealGdsPreparedImport::destroyReader()
{
    if (!reader_)
        return;
    reader_->setProgressCallback(nullptr);
    reader_.reset();
}

// The counterpart of destroyReader() for a successful persist(); here too the caller holds mutex_.
void RealGdsPreparedImport::releaseReader()
{
    if (!reader_)
        return;
    reader_->setProgressCallback(nullptr);
    // The reader of a published layout holds its library, rows and sidecars,
    // seconds to free for millions of shapes after the import has ended: it
    // goes on the background pool instead of holding the import's end.
    freeInBackground(std::move(reader_));
}

// Waits while parse(), preview(), buildNativeLayout() or persist() is running on another thread,
// since each holds mutex_ to its end.
PreparedImportState RealGdsPreparedImport::state() const
{
    const std::lock_guard lock(mutex_);
    return state_;
}

PreparedGdsParseResult RealGdsPreparedImport::parse(std::function<void(double)> progress)
{
    const std::lock_guard lock(mutex_);
    PreparedGdsParseResult result;
    // Any state but Fresh is refused, so after a failed parse the file needs a new object.
    if (state_ != PreparedImportState::Fresh) {
        result.error = QStringLiteral("prepared GDS parse may only run once");
        return result;
    }
    state_ = PreparedImportState::Parsing;
    // Kept for buildNativeLayout(), which makes its own bridge from it.
    progress_ = progress;
    PreparedProgressBridge bridge(progress, cancelCheck_);
    // Cancellation, an unusable source and exceptions all end here, so the reader is gone and the
    // state is Closed before parse() returns the error.
    const auto close = [&](QString error) {
        result.error = std::move(error);
        destroyReader();
        state_ = PreparedImportState::Closed;
    };
    try {
        const std::wstring path = sourcePath_.toStdWString();
        reader_ = GDSReader::create(path.c_str(), &bridge, {});
        reader_->setProgressCallback(&bridge);
        // A cancel stops the hash or the read early; it is honoured here.
        if (cancelCheck_ && cancelCheck_()) {
            close(QStringLiteral("GDS parse cancelled after file read"));
            return result;
        }
        result.previewInfo = reader_->buildTopCellPreviewInfo();
        if (result.previewInfo.valid && !result.previewInfo.rows.empty()) {
            result.targetNames = defaultTargetDatabaseNames(sourcePath_, result.previewInfo.rows);
            // The bridge is a local of this call while the reader lives on, so the callback must
            // come off before the return.
            reader_->setProgressCallback(nullptr);
            state_ = PreparedImportState::Parsed;
            result.ok = true;
            return result;
        }
        // The cause is read from the reader before close() runs and destroys it.
        close(unreadableSourceCause(*reader_, sourcePath_));
    } catch (const std::exception& error) {
        close(QString::fromUtf8(error.what()));
    } catch (...) {
        close(QStringLiteral("unknown GDS parse error"));
    }
    return result;
}

// Works on the kept reader and leaves state_ alone, so a failed or cancelled preview does not end
// the import and another cell can be tried.
bool RealGdsPreparedImport::preview(const QString& cellName, DisplayDocument& document, QString& error)
{
    const std::lock_guard lock(mutex_);
    if (!readyLocked()) {
        error = QStringLiteral("prepared GDS is not ready for preview");
        return false;
    }
    try {
        if (cancelCheck_ && cancelCheck_()) {
            error = QStringLiteral("GDS preview cancelled");
            return false;
        }
        document = reader_->buildPreviewDocument(cellName.toStdString(), ShapeSyncState::PreviewOnly);
        // A document without shapes counts as a failure, although the caller's document has been
        // replaced by then.
        if (document.shapeCount() > 0)
            return true;
        error = QStringLiteral("selected top cell produced an empty preview");
    } catch (const std::exception& exception) {
        error = QString::fromUtf8(exception.what());
    } catch (...) {
        error = QStringLiteral("unknown GDS preview error");
    }
    return false;
}

bool RealGdsPreparedImport::buildNativeLayout(const QString& taskId, std::uint64_t serial, const QString& cellName,
                                              std::unique_ptr<PreparedLayoutGeometry>& geometry, QString& error)
{
    const std::lock_guard lock(mutex_);
    if (!readyLocked()) {
        error = QStringLiteral("prepared GDS is not ready for native layout build");
        return false;
    }
    if (cancelCheck_ && cancelCheck_()) {
        error = QStringLiteral("GDS native layout build cancelled");
        return false;
    }
    PreparedProgressBridge bridge(progress_, cancelCheck_);
    // Declared after the bridge and so destroyed before it: the callback comes off on each return
    // below, and also when an exception passes through.
    const BridgeScope scope(reader_.get(), &bridge);
    // The import's own serial names the reader: a retry task keeps the reader
    // while the task serial changes.
    const NativeLayoutResult built =
        reader_->prepareNativeLayout(taskId.toStdString(), "coordinator-reader-" + std::to_string(preparedSerial_),
                                     serial, cellName.toStdString());
    if (built.code != kNativeOk) {
        error = built.message.empty() ? QStringLiteral("GDS native layout build failed")
                                      : QString::fromStdString(built.message);
        return false;
    }
    // Takes the built layout out of the reader. geometry is assigned only after a successful
    // build, so the failures above leave the caller's pointer as it was.
    geometry = reader_->takePreparedNativeLayout();
    if (!geometry) {
        error = QStringLiteral("GDS native layout ownership transfer failed");
        return false;
    }
    return true;
}

// Publishes the parsed file, then checks the provisional sidecar and hands the checked one to
// complete together with the ticket that prepare gave out. The result is ok only if all of this
// succeeds. A failure along the way keeps the reader for a retry, while success gives it away and
// closes the import.
GdsImportCoordinator::PersistActionResult RealGdsPreparedImport::persist(
    const GdsImportCoordinator::PersistActionContext& context, const PrepareFunction* prepare,
    const CompleteFunction* complete, const std::function<void(double)>* progress)
{
    const std::lock_guard lock(mutex_);
    GdsImportCoordinator::PersistActionResult result;
    if (!readyLocked()) {
        result.error = QStringLiteral("prepared GDS is not ready for persistence");
        return result;
    }
    state_ = PreparedImportState::Persisting;
    reader_->setDatabaseStem(context.databaseStem.toStdString());

    // The publication's 100 is not the end: the bound sidecar's copy after it
    // takes seconds on a layout of millions of shapes, and has the last part.
    const auto tell = [progress](double percent) {
        if (progress != nullptr && *progress) (*progress)(percent);
    };
    // The publication's own 0 to 100 is squeezed into 0 to kPublishedPercent, so its 50 is
    // reported as half of kPublishedPercent.
    PreparedProgressBridge bridge([tell](double percent) { tell(percent * kPublishedPercent / 100.0); }, cancelCheck_);
    reader_->setProgressCallback(&bridge);
    QString ticket;
    try {
        // The callable writes to the local ticket by reference, which is why it is taken back from
        // the reader before persist() returns. The ticket is stored only when prepare succeeds,
        // and complete receives it later.
        reader_->setPromotionPreparer([prepare, &ticket](std::shared_ptr<const LayoutBusinessSidecarV2> sidecar,
                                                         std::string& ticketText, std::string& errorText) {
            if (prepare == nullptr || !*prepare) {
                errorText = "GDS promotion preparation callback is unavailable";
                return false;
            }
            QString t;
            QString e;
            const bool prepared = (*prepare)(std::move(sidecar), t, e);
            ticketText = t.toStdString();
            errorText = e.toStdString();
            if (prepared)
                ticket = t;
            return prepared;
        });

        DBIndexStore& store = DBIndexStore::instance();
        ImportProgressState outcome =
            store.publishGdsImport(sourcePath_.toStdWString(), *reader_, &bridge, cancelFlag_);
        reader_->setProgressCallback(nullptr);

        result.ok = outcome.stage == ImportStage::Completed;
        result.cancelled = outcome.stage == ImportStage::Cancelled;
        result.error = QString::fromStdString(outcome.resultText.empty() ? outcome.detail : outcome.resultText);
        // A million rows' bindings are moved, never copied: a copy held
        // beside them would add to the import's peak at its very end.
        result.bindings = std::move(outcome.bindings);

        if (result.ok) {
            const std::shared_ptr<const LayoutBusinessSidecarV2> provisional = reader_->provisionalSidecar();
            // Without a provisional sidecar a result with status 1 stands in, so the test below
            // fails and reports its text.
            const SidecarResult checked =
                provisional ? reader_->checkProvisionalBinding(
                                  provisional->publishState.publishTaskId,
                                  [tell](double done) {
                                      // done is a fraction of the remaining part: 0 gives
                                      // kPublishedPercent and 1 gives 100.
                                      tell(kPublishedPercent + done * (100.0 - kPublishedPercent));
                                  })
                            : SidecarResult{1, "GDS publication completed without a provisional sidecar", nullptr};
            QString completionError;
            // The order counts, as || stops at the first true condition: complete is called only
            // with status 0, a sidecar and a usable callback. If one of these is missing or
            // complete returns false, the import is reported as failed although the publication
            // itself had completed.
            if (checked.status != 0 || !checked.sidecar || complete == nullptr || !*complete ||
                !(*complete)(ticket, checked.sidecar, completionError)) {
                result.ok = false;
                // The text from complete goes first, then the one from the check, then a general
                // message, so the error is not left empty.
                if (!completionError.isEmpty())
                    result.error = completionError;
                else if (!checked.message.empty())
                    result.error = QString::fromStdString(checked.message);
                else
                    result.error = QStringLiteral("GDS promotion completion failed");
            }
        }
    } catch (const std::exception& error) {
        // The exception may have come while the callback still pointed at the bridge, which ends
        // with this call.
        reader_->setProgressCallback(nullptr);
        result.ok = false;
        result.error = QString::fromUtf8(error.what());
    } catch (...) {
        reader_->setProgressCallback(nullptr);
        result.ok = false;
        result.error = QStringLiteral("unknown GDS persistence error");
    }
    // Reached after success, failure and a caught exception alike. It must stay ahead of
    // releaseReader(), which gives the reader away.
    reader_->setPromotionPreparer({});
    if (result.ok) {
        releaseReader();
        state_ = PreparedImportState::Closed;
    } else {
        // A retry task re-arms and persists the same parsed file.
        state_ = PreparedImportState::Parsed;
    }
    return result;
}

bool RealGdsPreparedImport::rearmForRetry(std::function<bool()> cancelCheck, CancelFlag* cancelFlag, QString& error)
{
    const std::lock_guard lock(mutex_);
    if (!readyLocked()) {
        error = QStringLiteral("prepared GDS reader is not reusable after persistence");
        return false;
    }
    // The reader is reset first; the old cancel check and flag are replaced only when that worked,
    // so a refused retry leaves them as they were.
    if (!reader_->resetPersistence()) {
        error = QStringLiteral("prepared GDS writer state is not reusable after persistence");
        return false;
    }
    cancelCheck_ = std::move(cancelCheck);
    cancelFlag_ = cancelFlag;
    return true;
}

// Ends the import without publishing. It can be repeated, as destroyReader() does nothing once the
// reader is gone, and Closed keeps parse() from starting.
void RealGdsPreparedImport::dispose()
{
    const std::lock_guard lock(mutex_);
    destroyReader();
    state_ = PreparedImportState::Closed;
}

// The action holds the task entry only weakly, so keeping the action does not keep the entry
// alive.
GdsImportCoordinator::ParseAction nativeParseAction(std::weak_ptr<GdsImportCoordinator::TaskEntry> entry)
{
    return [entry = std::move(entry)](const QString& sourcePath,
                                      std::shared_ptr<GdsImportCoordinator::CancellationState> cancellation) {
        // A raw pointer into the shared cancellation state. The cancel check passed beside it
        // captures the shared pointer, so the flag lives at least as long as that check;
        // rearmForRetry() replaces the two together.
        CancelFlag* flag = &cancellation->cancelFlag;
        auto prepared = std::make_shared<RealGdsPreparedImport>(
            sourcePath, [cancellation] { return cancellation->isCancelled(); }, flag);
        PreparedGdsParseResult parsed = prepared->parse(GdsImportCoordinator::parseProgressCallback(entry));
        GdsImportCoordinator::ParseActionResult result;
        result.ok = parsed.ok;
        result.error = std::move(parsed.error);
        result.targetNames = std::move(parsed.targetNames);
        result.previewInfo = std::move(parsed.previewInfo);
        // After a failed parse the import is not handed on and is destroyed when this call
        // returns.
        if (result.ok)
            result.preparedImport = std::move(prepared);
        return result;
    };
}

GdsImportCoordinator::PersistActionResult nativePersistAction(
    const GdsImportCoordinator::PersistActionContext& context,
    std::shared_ptr<GdsImportCoordinator::CancellationState> /*cancellation*/)
{
    // The cast gives null both for a missing import and for one of another type; either way the
    // caller gets an error result instead of a crash.
    const auto prepared = std::dynamic_pointer_cast<RealGdsPreparedImport>(context.preparedImport);
    if (!prepared) {
        GdsImportCoordinator::PersistActionResult result;
        result.error = QStringLiteral("real GDS prepared identity is unavailable");
        return result;
    }
    // The callbacks are passed as pointers into context, which is enough because persist() has
    // finished with them when it returns.
    return prepared->persist(context, &context.preparePromotion, &context.completePromotion,
                             &context.progressCallback);
}
