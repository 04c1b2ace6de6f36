#pragma once

// The canvas of one layout tab: a QWidget that embeds one view, the overlay
// drawn over the view's drawing widget, the listener of the view's viewport
// event and a 10 ms poll timer.
//
// Rules every entry keeps:
//  1. It runs only on the thread of the QApplication; a call from elsewhere
//     (or with no QApplication) changes nothing and returns its refusal.
//  2. Right after that it refuses once the host is stopped. shutdown() is
//     one way; afterwards the view, canvas and overlay accessors are null.
//  3. Deferred work (viewport events, overlay placement, paint checkpoints)
//     comes back as queued calls holding a guarded pointer, so a call that
//     arrives after the host was stopped or deleted does nothing.
//
// Viewport generations: every change of the view started by a viewport
// command or by mouse or wheel input gets a new number. When the view
// reports the new viewport the host registers a token (the live box and its
// SHA-256) and follows the Qt paint chain host UpdateRequest -> host Paint ->
// view widget Paint -> canvas Paint; then it grabs the canvas and accepts the
// frame as the generation's first visible present when it is a real picture
// of the token's box. The poll attributes the view's "drawing finished" to
// the presented generation. What cannot be attributed without doubt is
// reported through metricRejected instead of a number.

#include <QByteArray>
#include <QColor>
#include <QPoint>
#include <QPointF>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "canvas/CanvasHostOwner.h"
#include "canvas/CanvasPmBox.h"
#include "canvas/KLayoutGdsLoad.h"
#include "canvas/NativeShapeCatalog.h"
#include "canvas/SelectedShapeRecord.h"
#include "display/CanvasCommandResult.h"
#include "display_model/DisplayDocument.h"
#include "platform/klayout/Box.h"
#include "platform/klayout/Layout.h"
#include "platform/klayout/Shapes.h"
#include "platform/klayout/view/CellView.h"
#include "platform/klayout/view/LayerProperties.h"

class QMouseEvent;
class QTimer;
class KLayoutCanvasEventListener;
class ShapeDrawDialog;
class KLayoutCanvasOverlayHost;
class KLayoutSourceIdentityIndex;
struct KLayoutPreparedDisplay;
struct PersistentContextRequest;
struct PersistentContextToken;
struct ContextCommandState;
struct ShapeIdentityResolution;
struct FinalOccurrencePass;
struct DocumentInstallCandidate;
struct DocumentLayerPairs;
struct MarqueeJob;

namespace db {
class Manager;
class RecursiveShapeIterator;
}
namespace lay {
class Dispatcher;
class LayoutCanvas;
class LayoutViewBase;
class LayoutViewWidget;
}  // namespace lay

// State kept per host in a process-wide map (GUI thread only): created
// empty on first access, erased by the host's destructor.
struct CanvasHostSideRecord {
    std::shared_ptr<const KLayoutSourceIdentityIndex> identityIndex;
    bool documentBound = false;
    bool identityAligned = false;
    bool leftArmed = false;
    bool rightPressed = false;
    int pressX = 0;
    int pressY = 0;
    int rightPressX = 0;
    int rightPressY = 0;
    int marqueeEndX = 0;
    int marqueeEndY = 0;
    bool marqueeActive = false;
    // Made whole, then only read; a new one replaces it, so a worker may go
    // on reading the one it took.
    std::shared_ptr<NativeShapeCatalog> nativeShapeCatalog = std::make_shared<NativeShapeCatalog>();
};

enum class PaintChainState : std::uint8_t {
    Idle = 0,
    TokenRegistered = 1,
    HostUpdateRequestSeen = 2,
    HostPaintSeen = 3,
    ViewWidgetPaintSeen = 4,
    Broken = 5,
};

struct ViewportMetricSnapshot {
    std::uint64_t currentGeneration = 0;
    std::uint64_t tokenGeneration = 0;
    std::uint64_t presentedGeneration = 0;
    std::uint64_t outstandingCheckpoints = 0;
    QByteArray tokenSignature;
    QByteArray presentedViewportSignature;
    QByteArray liveSignature;

    bool isConsistent() const {
        return !tokenSignature.isEmpty() && tokenSignature == presentedViewportSignature &&
               tokenSignature == liveSignature;
    }
};

// What an adoption replaced, so that it can be put back. Discarding keeps
// the cellview index and the installed cellview, which releaseLayout uses.
struct NativeLayoutRestoreToken {
    int cellViewIndex = -1;
    bool hadPreviousLayout = false;
    lay::CellView previousCellView;
    lay::CellView installedCellView;
    lay::LayerPropertiesList previousLayerList;
    lay::LayerState previousLayerState;
    CanvasPmBox previousViewBoxPm{0, 0, -1, -1};
    std::string previousActiveCellName;
    std::vector<std::string> hiddenCellNames;

    void discard();
};

// Codes: 0 installed (or released, restored); 1 not on the GUI thread;
// 2 layout or active root missing; 3 view unavailable, cellview invalid or
// nothing to restore; 4 failed and the previous state was restored; 5 failed
// and the restore failed too; 6 the token no longer matches the view.
struct NativeLayoutInstallResult {
    int code = 0;
    QString message;
    bool rollbackFailed = false;
    std::shared_ptr<NativeLayoutRestoreToken> restoreToken;  // on success only
};

// One layer node a layer style command changes, with what it showed before.
struct LayerStyleTarget {
    lay::LayerPropertiesConstIterator node;
    lay::LayerProperties saved;
    bool visible = true;
    std::uint32_t fillColor = 0;
    std::uint32_t frameColor = 0;
};

// The captured style of one layer node of the active cellview.
struct LayerStyleRecord {
    std::int32_t layer = 0;
    std::int32_t datatype = 0;
    bool visible = true;
    std::uint32_t fillColor = 0;
    std::uint32_t frameColor = 0;

    friend bool operator==(const LayerStyleRecord&, const LayerStyleRecord&) = default;
};

// The styles of the active cellview's nodes, in layer-list order.
std::vector<LayerStyleRecord> captureLayerStyleRecords(const lay::LayoutViewBase& view);

// The colour a native layer gets when it is adopted (low 8 bits of the layer).
QColor defaultLayerColour(unsigned int layer);

// A view colour: (r << 16) | (g << 8) | b.
std::uint32_t layerRgb(const QColor& colour);

// Picking: a click takes shapes within this many device pixels, the nearest
// first (squared distance, then layer, datatype and display id).
constexpr int kCanvasPickTolerancePx = 3;
constexpr double kCanvasMaxHitSquared = 9.0;

struct SelectionCandidate {
    double squaredDistance = 0.0;
    std::int32_t layer = 0;
    std::int32_t datatype = 0;
    std::uint64_t displayId = 0;

    friend bool operator<(const SelectionCandidate& a, const SelectionCandidate& b);
};

// Squared distance in device pixels; invalid when the shape has no outline.
struct CanvasHitDistance {
    double squared = 0.0;
    bool valid = false;
};

// A device pixel of the canvas widget (y down) in micrometres; (0, 0)
// without a widget.
db::DPoint canvasDeviceToWorld(const lay::LayoutCanvas* canvas, const QPointF& device);
// A point in database units as a device pixel of the canvas widget.
QPointF canvasWorldToDevice(const lay::LayoutCanvas* canvas, const db::DPoint& dbuPoint, double dbu);
// The box of two micrometre corners in database units, rounded outward and
// clamped to the 32-bit range.
db::Box canvasMicronBoxToDbu(const db::DPoint& a, const db::DPoint& b, double dbu);
// An event position rounded half away from zero (clamped to int).
QPoint canvasRoundedPoint(const QPointF& position);

// A pm box as the view takes it: micrometres, sides ordered.
db::DBox canvasPmBoxToMicrons(const CanvasPmBox& box);

// A view coordinate in micrometres as picometres: rounded half away from
// zero; infinite and NaN give 0; finite values beyond int64 saturate.
std::int64_t canvasMicronsToPm(double microns);

class KLayoutPersistentCanvasHost : public QWidget {
    Q_OBJECT

public:
    // One final occurrence of a displayed shape with the stamps of the
    // context request that named it.
    struct FinalOccurrenceIdentityToken {
        std::uint64_t displayId = 0;
        std::string sourceKind;
        std::int32_t layer = 0;
        std::int32_t datatype = 0;
        std::string cellName;
        std::string instancePath;
        std::int64_t dbRowId = -1;
        ShapeRowBinding binding;
        SourceOccurrence occurrence;
        QString canonicalRequestSignature;
        QByteArray sourceFileSignature;
        QByteArray presentedViewportSignature;
        std::uint64_t openGeneration = 0;
        std::uint64_t presentedGeneration = 0;
        // Where the pointer found the occurrence, in picometres of the top
        // cell; empty (1, 1, 0, 0) when the token was not made from a pick.
        CanvasPmBox placedBox{1, 1, 0, 0};
    };

    // Null off the GUI thread or without a QApplication. A construction
    // failure propagates.
    static KLayoutPersistentCanvasHost* create();
    // Deletes on the GUI thread; from another thread it blocks until the
    // GUI thread has deleted the host. Never call it from a thread the GUI
    // thread waits for.
    static void destroyOnGuiThread(KLayoutPersistentCanvasHost* host);
    static bool isGuiThread();

    ~KLayoutPersistentCanvasHost() override;

    lay::LayoutViewBase* view() const;
    lay::LayoutCanvas* canvas() const;
    QWidget* canvasWidget() const;
    bool rejectOffGuiThread() const;

    void setOwnerDialog(QObject* owner);
    void setDocumentActive(bool active);
    void setPreparedNativeMode(bool prepared);
    bool isPreparedNativeMode() const { return preparedNativeMode; }
    // The identity index of the layout the last install put into the view.
    std::shared_ptr<const KLayoutSourceIdentityIndex> installedIdentityIndexOfView() const {
        return installedIdentityIndex;
    }
    // The identity index of the bound document, or null.
    std::shared_ptr<const KLayoutSourceIdentityIndex> boundIdentityIndex() const;
    void clearInteractionState();
    void shutdown();

    // Viewport commands.
    bool zoomFit();
    bool zoomToBoxPm(const CanvasPmBox& box);
    CanvasPmBox viewBoxPm() const;
    static QByteArray viewportSignature(const CanvasPmBox& box);

    // Overlay.
    void refreshOverlay();
    void layoutOverlay();
    CanvasCommandResult checkOverlayAvailable() const;

    // Putting layouts into the view. Each records what it replaces, reads
    // the view back and restores on a failure; only a failed restore asks
    // for a reload (reloadRequired, rollbackFailed).
    bool installDocument(const DisplayDocument& document, std::int64_t pmPerDbu,
                         std::shared_ptr<const KLayoutSourceIdentityIndex>& outIndex, QString* error,
                         bool* reloadRequired);
    // The same install with the layout built and proven on a worker and only
    // swapped into the view on the GUI thread. done runs on the GUI thread
    // (at once when the view or its unit is missing). A newer start or a
    // synchronous install supersedes a pending one: its candidate is dropped
    // and its done never runs.
    using InstallDone = std::function<void(bool installed, std::shared_ptr<const KLayoutSourceIdentityIndex> index,
                                           const QString& error, bool reloadRequired)>;
    void startInstallDocument(const DisplayDocument& document, std::int64_t pmPerDbu, InstallDone done);
    bool installPending() const { return pendingInstallTicket != 0; }
    // The install in two steps, for a caller that builds the layout on a
    // worker of its own before it knows whether it will show it (a property
    // save builds it inside its transaction). The builder, made on the GUI
    // thread with the view's database unit (null when the view has none),
    // builds a candidate on any thread; installBuiltDocument installs it as
    // installDocument installs what it builds, building it again here when
    // it is missing or the view's unit changed since.
    using InstallBuilder = std::function<std::shared_ptr<DocumentInstallCandidate>(const DisplayDocument&)>;
    InstallBuilder installBuilder();
    bool installBuiltDocument(const std::shared_ptr<DocumentInstallCandidate>& built, const DisplayDocument& document,
                              std::shared_ptr<const KLayoutSourceIdentityIndex>& outIndex, QString* error,
                              bool* reloadRequired);
    // A marquee over more shapes than this is walked, and its selection made,
    // on a worker; the tab takes it when the view, document and selection
    // are still those it was made for (tests lower the count).
    static void setMarqueeWorkerFrom(std::size_t shapes);
    static std::size_t marqueeWorkerFrom();
    bool marqueePending() const { return pendingMarqueeTicket != 0; }
    // Takes the layout over on every path (layout is null afterwards).
    NativeLayoutInstallResult adoptExistingLayout(db::Layout*& layout, const std::string& rootCellName);
    bool installPreparedDisplay(const std::shared_ptr<KLayoutPreparedDisplay>& prepared, QString* error,
                                bool* reloadRequired);
    NativeLayoutInstallResult releaseLayout(const std::shared_ptr<NativeLayoutRestoreToken>& token);
    NativeLayoutInstallResult restoreNativeLayout(const std::shared_ptr<NativeLayoutRestoreToken>& token);

    // Cell visibility and layer style.
    CanvasCommandResult applyCellVisibility(const std::string& cellName, bool visible);
    CanvasCommandResult applyLayerStyle(unsigned int layer, int datatype, int layerState, const QColor& colour);
    CanvasCommandResult setLayerStyle(std::uint8_t layer, int layerState, const QColor& colour);
    void applyLayerStyleRecords(const std::vector<LayerStyleRecord>& records);

    // GDS files and bound documents. loadGdsFile always adds a cellview;
    // bindDocument never fails, it leaves the identity state that selection
    // and context commands require (identityAligned, the native catalog).
    KLayoutGdsLoadResult loadGdsFile(const KLayoutGdsLoadRequest& request);
    // The same load with the file read into a layout (and hashed, when the
    // request brings no hash) on a worker; the view takes the layout on the
    // GUI thread, where every check of loadGdsFile runs as there. done runs
    // on the GUI thread: at once on a refusal, else when the layout is taken.
    // It never runs after a shutdown, the host's end, a newer load, or when
    // stillWanted (asked on the GUI thread before the view changes) says no.
    using LoadDone = std::function<void(KLayoutGdsLoadResult)>;
    void startLoadGdsFile(const KLayoutGdsLoadRequest& request, std::function<bool()> stillWanted, LoadDone done);
    bool loadPending() const { return pendingLoadTicket != 0; }
    // Tests: runs on the worker before a GDS read ("load"), an identity
    // proof ("proof") or the build of an installBuilder ("install") starts,
    // so a test can hold it there.
    static void setWorkerStartHookForTest(std::function<void(const char* stage)> hook);
    // A native preview's layout that was published as request.path becomes
    // the host's source as if loadGdsFile had loaded it (source path, top
    // cell, hash; prepared-native mode left), without reading the file into
    // the view again. Refused (codes as loadGdsFile) unless the view still
    // shows the layout it showed at expectedShownSerial, with that top cell
    // and database unit.
    KLayoutGdsLoadResult adoptShownLayoutAsSource(const KLayoutGdsLoadRequest& request,
                                                  std::uint64_t expectedShownSerial);
    // Counts the changes of the layout the view shows (loads, adoptions,
    // restores, releases).
    std::uint64_t currentShownLayoutSerial() const { return shownLayoutSerial; }
    // Undoes a source adoption that could not be completed: the document is
    // unbound and the host is a native preview again.
    void returnToNativePreview();
    bool layoutDbuMatches(std::int64_t pm) const;
    // The tab keeps the document alive and the host writes into it (cell
    // visibility, materialised geometry).
    void bindDocument(DisplayDocument* document, std::shared_ptr<const KLayoutSourceIdentityIndex> index,
                      bool identityPrevalidated);
    // The same binding, with the identity proof that reads the whole layout
    // (the native catalog and the view checked against the document) run on
    // a worker; until it is in, identityAligned is false. done(aligned, false)
    // runs on the GUI thread once the proof is taken, at once when no proof
    // needs the layout read. A later binding supersedes a pending proof: its
    // done then runs from the event loop as done(false, true). After a
    // shutdown or the host's end, done never runs.
    using BindProofDone = std::function<void(bool aligned, bool superseded)>;
    // The layer pairs of a document, counted on the worker that built it,
    // for the next binding: one of a document with their content stamp takes
    // them, any other walks its document's shapes as before.
    void offerLayerPairs(std::shared_ptr<const DocumentLayerPairs> pairs);
    // Told, on the GUI thread, how many of the layout's shapes the proof has
    // proven of how many; only while the proof is the pending one.
    using BindProofProgress = std::function<void(std::uint64_t proven, std::uint64_t total)>;
    void startBindDocument(DisplayDocument* document, std::shared_ptr<const KLayoutSourceIdentityIndex> index,
                           bool identityPrevalidated, BindProofDone done, BindProofProgress progress = {});
    bool identityProofPending() const { return pendingBindProofTicket != 0; }
    // Reloads the shown GDS source in place of its cellview, keeping the view
    // box and the layer styles; true when reloaded and its identity proven.
    bool reloadSourceKeepingView();
    // Proves the active cellview against the bound document and index and
    // records the answer in identityAligned.
    bool verifyViewIdentity();

    // Selection precondition and the per-host record.
    CanvasCommandResult checkSelectionAvailable() const;
    CanvasHostSideRecord& hostSideRecord() const;

    // Selection, hit testing and shape materialisation.
    bool selectAtRelease(QMouseEvent* event);
    static CanvasHitDistance hitDistance(const lay::LayoutCanvas* canvas, const db::RecursiveShapeIterator& iterator,
                                         double dbu, const QPointF& point);
    static db::Box pickBoxAroundPoint(const lay::LayoutCanvas* canvas, const db::Layout& layout, const QPoint& point,
                                      int tolerance);
    static bool isLayerVisible(const lay::LayoutViewBase& view, int cellViewIndex, const db::LayerProperties& props);
    // Whether the view draws the iterator's current shape: neither the start
    // cell, nor a cell on the instance path, nor the shape's own cell hidden.
    static bool isDrawnInView(const lay::LayoutViewBase& view, int cellViewIndex,
                              const db::RecursiveShapeIterator& iterator);
    // The occurrence a resolved shape under the iterator stands for, with the
    // box of its placed outline in picometres (empty when not exact).
    static PickedOccurrence pickedOccurrence(const ShapeIdentityResolution& resolved,
                                             const db::RecursiveShapeIterator& iterator, double dbu);
    // The picks with the boxes where the shown layout now places their
    // occurrences, found by source identity; a pick whose occurrence the
    // layout does not hold is left out.
    std::vector<PickedOccurrence> placePicks(const std::vector<PickedOccurrence>& picks) const;
    CanvasCommandResult materializeSelectedShape(const std::vector<std::uint64_t>& ids);
    // The same, searching first where the picks lie (their layer and box).
    CanvasCommandResult materializePickedShapes(const std::vector<std::uint64_t>& ids,
                                                const std::vector<PickedOccurrence>& picks);

    // Context requests and the commands that re-check their stamps.
    PersistentContextRequest buildContextRequest(const QPoint& localPosition, const QPoint& globalPosition,
                                                 std::uint64_t serial);
    std::optional<FinalOccurrenceIdentityToken> resolveContextIdentity(std::uint64_t displayId,
                                                                       const PersistentContextRequest& request) const;
    // The token of a picked occurrence: a shape of several occurrences is
    // named by the picked one.
    std::optional<FinalOccurrenceIdentityToken> resolveContextIdentity(const PickedOccurrence& pick,
                                                                       const PersistentContextRequest& request) const;
    ContextCommandState validateContextCommand(const PersistentContextToken& token) const;
    CanvasCommandResult jumpToOrigin(const PersistentContextToken& token);
    CanvasCommandResult setGridVisible(bool visible, const PersistentContextToken& token);
    CanvasCommandResult setRulerVisible(bool visible, const PersistentContextToken& token);
    CanvasCommandResult setCursorReadoutVisible(bool visible, const PersistentContextToken& token);

    // Hiding and showing single final occurrences of a GDS tab: the view
    // becomes one flat cell of every occurrence but the hidden ones. The tab
    // reads the hidden tokens and the selection the last hide made, and
    // clears all three together after an accepted show.
    CanvasCommandResult hideSelectedOccurrences(const std::vector<FinalOccurrenceIdentityToken>& tokens);
    CanvasCommandResult showHiddenOccurrences(const std::vector<FinalOccurrenceIdentityToken>& tokens,
                                              std::uint64_t openGeneration, const QString& canonicalRequestSignature,
                                              const QByteArray& sourceFileSignature,
                                              std::uint64_t presentedGeneration,
                                              const QByteArray& presentedViewportSignature);
    bool verifyOccurrenceTokens(const std::vector<FinalOccurrenceIdentityToken>& tokens) const;
    // The same hide and show with the flat layout built and proven on a
    // worker and only put into the view on the GUI thread. done runs on the
    // GUI thread with the result the synchronous command gives: at once for
    // a refusal before the build, else when the build ends. A newer start
    // supersedes a pending one (its result is dropped and its done never
    // runs); a result whose view, document or viewport changed meanwhile is
    // refused as a changed source.
    using VisibilityDone = std::function<void(const CanvasCommandResult&)>;
    void startHideSelectedOccurrences(const std::vector<FinalOccurrenceIdentityToken>& tokens, VisibilityDone done);
    void startShowHiddenOccurrences(const std::vector<FinalOccurrenceIdentityToken>& tokens,
                                    std::uint64_t openGeneration, const QString& canonicalRequestSignature,
                                    const QByteArray& sourceFileSignature, std::uint64_t presentedGeneration,
                                    const QByteArray& presentedViewportSignature, VisibilityDone done);
    bool visibilityRebuildPending() const { return pendingVisibilityTicket != 0; }
    const std::vector<FinalOccurrenceIdentityToken>& hiddenOccurrences() const { return hiddenOccurrenceTokens; }
    std::uint64_t hiddenSelectionDisplayId() const { return selectedDisplayId; }
    const SelectedShapeRecord& hiddenSelectionRecord() const { return selectedShapeRecord; }
    void clearHiddenOccurrenceState();
    // The stamps a context request takes from the host, as they stand now.
    std::uint64_t currentContextRequestSerial() const { return contextRequestSerial; }
    const QByteArray& currentSourceFileSignature() const { return sourceHash; }
    // The file the shown layout was read from (empty before a load).
    const std::string& loadedSourcePath() const { return sourcePath; }
    std::uint64_t currentPresentedGeneration() const { return presentedGeneration; }
    const QByteArray& currentPresentedViewportSignature() const { return presentedViewportSignature; }

private:
    // A GDS file read on a worker for startLoadGdsFile.
    struct ReadGdsLayout {
        std::unique_ptr<db::Layout> layout;
        QByteArray hash;
        std::exception_ptr failure;
        qint64 readMs = 0;
    };
    KLayoutGdsLoadResult finishGdsLoad(const KLayoutGdsLoadRequest& request, ReadGdsLayout* read);
    void bindDocumentProving(DisplayDocument* document, std::shared_ptr<const KLayoutSourceIdentityIndex> index,
                             bool identityPrevalidated, BindProofDone done, BindProofProgress progress = {});
    void startIdentityProof(const lay::CellView& cellView, const DisplayDocument& document, BindProofDone done,
                            BindProofProgress progress);
    // Tells a proof still on a worker that nobody waits for it any more.
    void stopPendingProof();
    // Tells a file read still on a worker that its layout will not be taken.
    void stopPendingLoad();
    // The tab's recovery after a stale show rebuilds without the tokens.
    friend class ShapeDrawDialog;
    friend struct FinalOccurrenceTestPeer;  // tests
    bool rebuildFinalOccurrenceView(const std::vector<FinalOccurrenceIdentityToken>& excluded);
    // The rebuild in three parts: what the GUI thread checks and copies
    // (null with lastVisibilityError on a refusal), the pass over the source
    // file (any thread) and the publication into the view (GUI thread).
    std::shared_ptr<FinalOccurrencePass> planFinalOccurrencePass(
        const std::vector<FinalOccurrenceIdentityToken>& excluded, bool onWorker);
    bool publishFinalOccurrencePass(FinalOccurrencePass& pass);
    void runFinalOccurrencePassAsync(std::shared_ptr<FinalOccurrencePass> pass,
                                     std::function<void(FinalOccurrencePass&)> finish);
    bool resolveInstallDbu(std::int64_t& pmPerDbu, QString* error);
    static void runWorkerStartHook(const char* stage);
    bool installDocumentCandidate(DocumentInstallCandidate& candidate, const DisplayDocument& document,
                                  std::shared_ptr<const KLayoutSourceIdentityIndex>& outIndex, QString* error,
                                  bool* reloadRequired);
    void takeHiddenOccurrences(const std::vector<FinalOccurrenceIdentityToken>& sorted);
    bool selectInMarquee(const db::Box& box, bool enclosed, bool additive);
    std::shared_ptr<MarqueeJob> makeSelectionJob(CanvasHostOwner& tab);
    void startSelectionJob(std::shared_ptr<MarqueeJob> job);
    void finishMarquee(MarqueeJob& job);
    bool verifyOccurrenceTokenStamps(const std::vector<FinalOccurrenceIdentityToken>& tokens, bool readFile) const;

signals:
    void firstVisiblePresent(quint64 generation, quint64 elapsedNs);
    void fullRedrawFinished(quint64 generation, quint64 elapsedNs);
    void metricRejected(const QString& code, quint64 generation, const QString& reason);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class KLayoutCanvasEventListener;
    friend struct CanvasHostProbe;  // tests

    KLayoutPersistentCanvasHost();
    void releaseView();
    CanvasHostOwner* ownerTab() const;
    CanvasHostOwner* parentTab() const;
    bool sideRecordExists() const;
    static std::size_t sideRecordCount();
    void postOverlayPlacement();
    QStringList rollbackLayerStyle(const std::vector<LayerStyleTarget>& targets);

    // Viewport generations.
    void beginViewportGeneration(const CanvasPmBox& box);
    void registerViewportToken(const CanvasPmBox& box);
    void onViewportChanged();

    // Paint metrics.
    void closeMetricGeneration();
    void startMetricGeneration();
    void armPaintChain();
    void watchUpdateRequests();
    void onPaintChainEvent(QObject* watched, int eventType);
    void queuePaintCheckpoint(std::uint64_t generation);
    void runPaintCheckpoint(std::uint64_t generation);
    void verifyVisiblePresent(std::uint64_t generation);
    void pollDrawingFinished();
    ViewportMetricSnapshot metricSnapshot() const;
    bool chainViewportMatches() const;
    bool hasVisiblePresent(std::uint64_t generation) const;
    void rejectMetric(const char* code, std::uint64_t generation, const char* reason);

    // The view.
    std::unique_ptr<db::Manager> manager;
    std::unique_ptr<lay::Dispatcher> dispatcher;
    QPointer<lay::LayoutViewWidget> viewWidget;
    QPointer<QWidget> canvasParent;
    // The window whose update requests paint this host while it sits inside
    // another window (Qt sends them to the top-level widget only); null while
    // the host is a window of its own.
    QPointer<QWidget> updateWindow;
    QPointer<KLayoutCanvasOverlayHost> overlay;
    // The selection the overlay's marks were made from: a refresh with the
    // same (immutable) selection keeps them instead of making them again.
    // Weak, so that the selection is freed where its owner lets go of it.
    std::weak_ptr<const std::vector<SelectedShapeRecord>> markedSelection;
    // Geometry of the shapes a marquee picked, taken by its walk, for the
    // materialisation the selection asks for within the same release.
    std::unordered_map<std::uint64_t, DisplayShapeGeometry> releaseGeometries;
    QPointer<QObject> ownerDialog;
    std::unique_ptr<KLayoutCanvasEventListener> listener;
    QTimer* timer = nullptr;

    // What is installed.
    DisplayDocument* boundDocument = nullptr;
    std::map<std::pair<std::int32_t, std::int32_t>, bool> layerVisibility;
    // The layer pairs of a document counted on a worker (by the last install
    // or offered by the tab), for the bind that follows.
    std::shared_ptr<const DocumentLayerPairs> countedLayerPairs;
    std::shared_ptr<const KLayoutSourceIdentityIndex> installedIdentityIndex;
    std::string sourcePath;
    std::string topCellName;
    QByteArray sourceHash;
    std::uint64_t contextRequestSerial = 0;
    std::vector<FinalOccurrenceIdentityToken> hiddenOccurrenceTokens;
    bool finalOccurrenceViewActive = false;
    QString lastVisibilityError;
    bool preparedNativeIdentity = false;
    std::uint64_t loadSerial = 0;
    std::uint64_t shownLayoutSerial = 0;
    // The shown layout is an adopted import layout whose shapes carry the
    // import's local shape ids (adoptShownLayoutAsSource).
    bool adoptedLayoutHasLocalShapeIds = false;
    std::uint64_t selectedDisplayId = 0;
    SelectedShapeRecord selectedShapeRecord;
    // The visibility rebuild a worker runs for the view (0: none).
    std::uint64_t visibilityTicketCounter = 0;
    std::uint64_t pendingVisibilityTicket = 0;
    // The document install a worker builds for the view (0: none).
    std::uint64_t installTicketCounter = 0;
    std::uint64_t pendingInstallTicket = 0;
    // The GDS read a worker runs for the view (0: none).
    std::uint64_t loadTicketCounter = 0;
    std::uint64_t pendingLoadTicket = 0;
    // Raised once the pending read can no longer be taken (the host stopped,
    // or another load replaced it): the read stops within a few thousand
    // elements instead of holding the pool, and the process's end, for the
    // rest of the file.
    std::shared_ptr<std::atomic<bool>> pendingLoadStop;
    // The identity proof a worker runs for the bound document (0: none).
    std::uint64_t bindProofTicketCounter = 0;
    std::uint64_t pendingBindProofTicket = 0;
    BindProofDone pendingBindProof;
    // Raised when the pending proof is superseded or the host stops: the
    // worker leaves the layout's walk at its next look.
    std::shared_ptr<std::atomic<bool>> pendingProofStop;
    // The marquee selection a worker makes (0: none).
    std::uint64_t marqueeTicketCounter = 0;
    std::uint64_t pendingMarqueeTicket = 0;

    bool stopped = false;
    bool documentActive = false;
    bool preparedNativeMode = false;

    // Viewport generations and input.
    std::uint64_t viewportGenerationCounter = 0;
    std::uint64_t currentGeneration = 0;
    std::uint64_t tokenGeneration = 0;
    CanvasPmBox tokenBox;
    QByteArray tokenSignature;
    bool interactionPending = false;
    bool programmaticViewportPending = false;
    int cursorDeviceX = 0;
    int cursorDeviceY = 0;
    bool cursorDeviceValid = false;
    double cursorWorldPmX = 0.0;
    double cursorWorldPmY = 0.0;
    bool cursorWorldValid = false;

    // Paint metrics.
    std::uint64_t presentedGeneration = 0;
    std::optional<std::uint64_t> finishedGeneration;
    bool fullRedrawDone = false;
    bool finishBlocked = false;
    bool nextFinishBlocked = false;
    QByteArray presentedViewportSignature;
    QByteArray presentImageSignature;
    std::uint64_t generationStartNs = 0;
    std::uint64_t firstPresentElapsedNs = 0;
    PaintChainState paintChainState = PaintChainState::Idle;
    std::uint64_t chainGeneration = 0;
    CanvasPmBox chainBox;
    bool checkpointInFlight = false;
    std::uint64_t inFlightCheckpointGeneration = 0;
    std::uint64_t pendingCheckpointGeneration = 0;
    std::uint64_t outstandingCurrentCheckpoints = 0;
    std::uint64_t outstandingStaleCheckpoints = 0;
};

// What installDocument builds before it touches the view: the layout of the
// document, the cell to show and the identity index, proven against each
// other (validated). Built on any thread; error set when the build failed.
struct DocumentInstallCandidate {
    std::unique_ptr<db::Layout> layout;
    db::cell_index_type showCell = 0;
    std::string showName;
    std::shared_ptr<const KLayoutSourceIdentityIndex> index;
    bool indexValid = false;
    bool validated = false;
    QString error;
    // The (layer, datatype) pairs of the document's shapes: where the view's
    // layer visibility starts from.
    std::shared_ptr<const DocumentLayerPairs> layerPairs;
    // The database unit it was built for, in picometres.
    std::int64_t pmPerDbu = 0;
};
DocumentInstallCandidate buildDocumentInstallCandidate(const DisplayDocument& document, std::int64_t pmPerDbu,
                                                       db::Manager* manager);

// Hands the cellview's layout to a worker to free (the cellview is emptied).
void releaseCellViewAway(lay::CellView& cellView);

// Monotonic nanoseconds, the time base of the paint metrics.
std::uint64_t steadyNowNs();
