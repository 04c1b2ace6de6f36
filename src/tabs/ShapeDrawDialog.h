#pragma once

// One layout tab: a database table, a cut result, an exposure database or a
// GDS preview, shown on one of two canvases fixed at construction:
//   mode 0  the persistent canvas host fills the tab;
//   mode 1  the tab paints its layer set itself (ShapeEventDialog input).
//
// Teardown order (the destructor):
//  1. aboutToBeDestroyed while the tab is whole;
//  2. the open coordinator is cancelled;
//  3. the host is shut down;
//  4. the watch on the source files, the form, the EDB document and the
//     published snapshot are released;
//  5. the members go in reverse declaration order (host through
//     destroyOnGuiThread; edit session, document, view state and layers
//     last); the coordinator, a Qt child, goes with the QWidget base.
// Everything here runs on the GUI thread.

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "canvas/CanvasHostOwner.h"
#include "canvas/KLayoutPersistentCanvasHost.h"
#include "canvas/SelectedShapeRecord.h"
#include "db/Multilayers.h"
#include "display/GdsPreviewIndexEntry.h"
#include "display/KLayoutDisplaySource.h"
#include "display_model/DisplayDocument.h"
#include "display_model/RenderShapeIndex.h"
#include "sidecar/PersistentEditSession.h"
#include "tabs/BasePropertyData.h"
#include "tabs/CanvasViewState.h"
#include "tabs/NavigationTargets.h"
#include "tabs/OpenProgressAccumulator.h"
#include "tabs/PersistentOpenReadiness.h"
#include "tabs/ShapeEventDialog.h"
#include "workspace/DBIndexEntry.h"

struct sqlite3;
struct ShapePropertyEdit;

class QContextMenuEvent;
class QFileSystemWatcher;
class QTimer;
class QMenu;
class KLayoutEditStore;
class QFocusEvent;
class QPaintEvent;
class ProgressCallbackPercents;
struct PersistentOpenProgressSnapshot;
struct EdbViewerLoadResult;
struct KLayoutPreparedDisplay;
class ShapeDialogOpenCoordinator;
class ShapeInstanceLookup;
class Ui_ShapeDrawDialog;
struct EdbViewerDocument;

// What a tab's activated signal reports.
enum class DrawDailogUIOperatedEventType : int {
    FocusGained = 0,
    ViewChanged = 1,
    SelectionChanged = 2,
    // The persistent canvas shows another box (zoom, pan, fit, resize).
    ViewportChanged = 3,
};
Q_DECLARE_METATYPE(DrawDailogUIOperatedEventType)

// The GDS ingest state of a tab: 0 none, 1 start ingest, 2 waiting,
// 3 ingesting, 4 start ingest again, 5 re-ingest, 6 retry refresh, 7 refresh
// and rollback failed (the tab must be reopened).
using GdsIngestState = int;

class ShapeDrawDialog : public QWidget, public ShapeEventDialog, public CanvasHostOwner {
    Q_OBJECT
    Q_INTERFACES(CanvasHostOwner)

public:
    // The open progress the tab last published.
    struct OpenProgress {
        QString message;
        int percent = 0;
        bool determinate = false;
    };
    struct PublishedSnapshot {
        QString taskId;
        QString sourcePath;
        QString databaseName;
        QString baseName;
        DBIndexEntry entry;
        DisplayDocument document;
    };
    // The projection a pending Cell-projection change replaces.
    struct ProjectionReplacement {
        std::int64_t generation = 0;
        std::optional<NativeLayoutSummary> previous;
    };

    // Mode 0 when checkDisplaySourceAvailable accepts the descriptor's
    // source, mode 1 otherwise.
    ShapeDrawDialog(const DBIndexEntry& descriptor, Multilayers* layers, const QString& databaseName,
                    const QString& tableName, QWidget* parent = nullptr);
    ShapeDrawDialog(const DBIndexEntry& descriptor, Multilayers* layers, const QString& databaseName,
                    const QString& tableName, int mode, QWidget* parent);
    ~ShapeDrawDialog() override;

    static QString computeDocumentKey(const DBIndexEntry& descriptor, const QString& databaseName,
                                      const QString& tableName);
    void rebindSource(const DBIndexEntry& descriptor, const QString& databaseName, const QString& tableName);
    // The index row of the tab's layer set now bears newName: the tab's index
    // edits, descriptors, view state, key and the title "database:table"
    // follow it (a title the panel set itself stays), and identityChanged is
    // emitted. The key changes only where it holds the layer-set name, and
    // only when the tab is keyed by its own rule. The source it reads (its
    // database file and tables) stays as it is.
    void followLayerSetRename(const QString& newName);

    // Accessors.
    QString documentKey() const { return documentKey_; }
    QString tabTitle() const { return title_; }
    // The panel names preview and EDB tabs itself; rebindSource resets the
    // title to "database:table".
    void setTabTitle(const QString& title) { title_ = title; }
    int canvasMode() const { return canvasMode_; }
    const DisplayDocument& displayDocument() const { return document_; }
    CanvasViewState& viewState() { return viewState_; }
    const CanvasViewState& viewState() const { return viewState_; }
    KLayoutPersistentCanvasHost* persistentCanvasHost() const { return host_.get(); }
    const MultilayersDesc* layerSet() const { return viewState_.layerDesc; }
    bool isEdbSource() const { return viewState_.sourceKind == QLatin1String("edb"); }
    bool isGdsIngestPending() const { return gdsIngestState_ >= 1 && gdsIngestState_ <= 4; }
    bool isRefreshFailed() const { return gdsIngestState_ == 7; }
    bool hasUnsavedEdits() const { return editing_ && editSession_ && editSession_->isDirty(); }
    QString sourceUnavailableMessage() const { return sourceUnavailableMessage_; }
    bool isGdsSource() const { return isGdsSource_; }
    std::uint64_t selectionSerial() const { return selectionSerial_; }
    ShapeDialogOpenCoordinator* openCoordinator() const { return coordinator_; }
    const PersistentOpenReadiness& openReadiness() const { return openReadiness_; }
    PersistentOpenReadiness& openReadiness() { return openReadiness_; }
    GdsIngestState gdsIngestState() const { return gdsIngestState_; }
    QString reingestSourcePath() const { return reingestSourcePath_; }

    // Members the database manager panel sets.
    bool publicationPending() const { return publicationPending_; }
    void setPublicationPending(bool pending) { publicationPending_ = pending; }
    bool isNativePreview() const { return nativePreview_; }
    const NativeLayoutSummary& nativeBaselineProjection() const { return nativeBaselineProjection_; }
    void setNativePreview(bool nativePreview, const NativeLayoutSummary& baseline);
    const std::optional<NativeLayoutSummary>& cellProjection() const { return cellProjection_; }
    void setCellProjection(const std::optional<NativeLayoutSummary>& projection) { cellProjection_ = projection; }
    const std::optional<ProjectionReplacement>& pendingProjectionReplacement() const {
        return pendingProjectionReplacement_;
    }
    void setPendingProjectionReplacement(const std::optional<ProjectionReplacement>& replacement) {
        pendingProjectionReplacement_ = replacement;
    }

    // Selection of the persistent canvas; false (nothing changed) on refusal.
    bool selectDisplayIds(const std::vector<std::uint64_t>& ids, bool additive) override;
    // The occurrences the canvas picked, each as a record of its own.
    bool selectOccurrences(const std::vector<PickedOccurrence>& picks) override;
    bool takePreparedSelection(PreparedSelection& prepared) override;
    void clearPersistentSelection();
    // A re-ingest replaces the layout under the selection: the occurrences
    // selected are set aside and the selection cleared; once the tab shows
    // the published layout (or its own again) those that still exist are
    // selected again by their source identity, the others stay unselected.
    void setSelectionAside();
    void restoreSelectionAside();
    void emitPersistentOpenReadyIfComplete();
    // What the steps after the identity proof of an apply need of it.
    struct ApplyAfterIdentities {
        std::uint64_t generation = 0;
        QString databasePath;
        QString sourceKind;
        bool nativeInstall = false;
        bool preparedByCaller = false;
        bool keepLayout = false;
        bool projectionPending = false;
        bool proveOnWorker = false;
        std::optional<bool> preparedDataValid;
        bool timingTrace = false;
        qint64 hostOpenMs = 0;
        qint64 documentCopyMs = 0;
        qint64 eventDocumentMs = 0;
        std::function<void()> afterReady;
    };
    void applyAfterCanvasOpen(KLayoutDisplaySourceResult result, ApplyAfterIdentities tail, bool opened,
                              const QString& failure, qint64 hostOpenMs);
    void finishApplyAfterIdentities(ApplyAfterIdentities tail, bool superseded);

    // The edit and ingest buttons from the tab's state.
    void updateEditButtons();
    void updateIngestActionButton();
    bool canShowReingestedLayout() const;
    // The commands a missing or unreadable source file greys out (重新入库,
    // and 编辑, whose check reads the layout file) set again from the files
    // as they are now: called whenever the user looks again (the tab made
    // current or focused, the window activated, 刷新 in the database list)
    // and by the tab's own watch on the files and their folders, which can
    // miss a change. The edit check hashes the whole layout file, so it runs
    // again only when a file's presence, readability, size or time changed
    // since the edit buttons were last set (ShapeDrawDialogSourceFiles.cpp).
    void recheckSourceFiles();

    // Document replacement, GDS ingest action state and the exposure-output
    // invalidation of a property save (ShapeDrawDialogReplacement.cpp,
    // ShapeDrawDialogIngest.cpp, ShapeDrawDialogExposure.cpp).
    void setDocument(const DisplayDocument& document);
    void setAllShapesSyncState(ShapeSyncState state);
    // Keeps the selection by source identity; a refused install leaves the
    // tab as it was and reports through persistentOpenFailed.
    bool bindDocument(const DisplayDocument& document, QString* reason, bool* rollbackFailed);
    // The same with the layout built already (see installBuiltDocument).
    bool bindBuiltDocument(const DisplayDocument& document, const std::shared_ptr<DocumentInstallCandidate>& built,
                           QString* reason, bool* rollbackFailed);
    // The same replacement with the new layout built on a worker and swapped
    // in on the GUI thread; done (may be empty) runs on the GUI thread with
    // what bindDocument returns. A newer start or a synchronous bind
    // supersedes a pending one, whose done never runs.
    using BindDone = std::function<void(bool bound, const QString& reason, bool rollbackFailed)>;
    void startBindDocument(const DisplayDocument& document, BindDone done);
    bool bindPending() const { return host_ && host_->installPending(); }
    // Runs inside the property save's transaction; false rolls the save back.
    bool applySavedShapeProperties(sqlite3* connection, const std::vector<ShapePropertyEdit>& savedProperties,
                                   QString& message);
    // The same in two halves, for a save that runs on a worker. The rebuild
    // reads nothing of a tab and may run on any thread; cancelled (may be
    // empty) is polled while it walks the shapes. The take runs on the GUI
    // thread inside the same transaction (connection is the worker's, idle
    // meanwhile): it refuses as applySavedShapeProperties does, rebuilds
    // again when the tab's document is no longer the one of baseStamp, and
    // otherwise only swaps the rebuilt document in.
    static std::optional<DisplayDocument> rebuildWithSavedShapeProperties(
        sqlite3* connection, const DisplayDocument& base, const std::vector<ShapePropertyEdit>& savedProperties,
        QString& message, bool& geometryChanged, const std::function<bool()>& cancelled);
    // The rebuild in its two steps: the saved rows put into a snapshot of the
    // base document (reads the connection), and the document of the patched
    // snapshot (reads nothing but the snapshot).
    static std::optional<DisplayDocumentSnapshot> patchWithSavedShapeProperties(
        sqlite3* connection, DisplayDocumentSnapshot snapshot, const std::vector<ShapePropertyEdit>& savedProperties,
        QString& message, bool& geometryChanged, const std::function<bool()>& cancelled);
    static std::optional<DisplayDocument> documentOfPatchedSnapshot(const DisplayDocumentSnapshot& snapshot,
                                                                    QString& message);
    // Without a geometry edit a save changes doses only: the new dose of
    // each shape of base whose row was saved, in display-id order, each shape
    // resolved and refused as the patch resolves it; and the copy of base
    // with those doses, which shares base's geometries. With kept, the rows
    // of base's shapes made for 上一个 and 下一个 (shapeLookup()), the
    // shapes of the saved rows are found among them when they prove that no
    // shape is refused a row; otherwise every shape is asked for its row.
    using ShapeDoses = std::vector<std::pair<std::uint64_t, double>>;
    static std::optional<ShapeDoses> savedDosesOfShapes(sqlite3* connection, const DisplayDocument& base,
                                                        const std::vector<ShapePropertyEdit>& savedProperties,
                                                        QString& message, const std::function<bool()>& cancelled,
                                                        const SortedShapeInstances* kept = nullptr);
    // The rows of this tab's shapes that savedDosesOfShapes takes, when
    // they are made; null otherwise.
    std::shared_ptr<const SortedShapeInstances> keptShapeRows() const;
    static std::optional<DisplayDocument> documentWithDoses(const DisplayDocument& base, const ShapeDoses& doses,
                                                            QString& message);
    // rebuilt is empty when the rebuild failed with rebuildFailure; built
    // (may be null) is its layout, built by the worker with the host's
    // installBuilder.
    bool takeSavedShapeProperties(std::optional<DisplayDocument> rebuilt, const QString& rebuildFailure,
                                  bool geometryChanged, std::uint64_t baseStamp, sqlite3* connection,
                                  const std::vector<ShapePropertyEdit>& savedProperties, QString& message,
                                  const std::shared_ptr<DocumentInstallCandidate>& built = nullptr);
    // Takes a document that differs from the shown one in shape values only
    // (a dose), without touching the canvas's layout or identity index.
    void swapDocumentOfSameShapes(DisplayDocument document);
    // A save of doses alone, taken in place (a dose names no shape): the
    // shapes, the canvas's layout and the identity index stay, and no
    // shape is copied unless a copy of the document shares them. doses is
    // what the worker found for the shapes of baseShapesStamp (null when it
    // failed with failure); they are found again when the tab's shapes
    // changed meanwhile. dosed (may be null) is the document of baseStamp
    // with those doses, which the worker made when other holders shared the
    // shapes: taken whole while they still do. previous gets the doses
    // replaced, for a put-back with putBackShapeDoses. Refuses as
    // applySavedShapeProperties does.
    struct DosedDocument {
        DisplayDocument document;
        ShapeDoses previous;
        std::uint64_t baseStamp = 0;
    };
    bool takeSavedShapeDoses(const std::shared_ptr<const ShapeDoses>& doses, const QString& failure,
                             std::uint64_t baseShapesStamp, sqlite3* connection,
                             const std::vector<ShapePropertyEdit>& savedProperties, ShapeDoses& previous,
                             QString& message, std::shared_ptr<DosedDocument> dosed = nullptr);
    void putBackShapeDoses(const ShapeDoses& previous);
    bool canAcceptPublishedDocument() const;
    static bool invalidateExposureOutputsForDoseChange(sqlite3* connection, const QString& resultDatabasePath,
                                                       const std::vector<ShapePropertyEdit>& savedProperties,
                                                       QString& message);
    void setGdsIngestState(const QString& taskId, GdsIngestState state);
    void setGdsRefreshState(const QString& taskId, bool failed);
    void setReingestSourcePath(const QString& path);
    void setPublishedSnapshot(const QString& taskId, const QString& sourcePath, const DBIndexEntry& entry,
                              const QString& databaseName, const QString& layerSetName,
                              const DisplayDocument& document);
    void clearPublishedSnapshot();
    QString gdsTaskId() const { return gdsTaskId_; }
    bool isIngestRequestPending() const { return ingestRequestPending_; }
    // Drops the click latch: the panel turned the request down and the
    // button may be clicked again.
    void clearIngestRequestPending() {
        ingestRequestPending_ = false;
        updateIngestActionButton();
    }
    bool hasPublishedSnapshot() const { return publishedSnapshot_.has_value(); }
    const std::optional<PublishedSnapshot>& publishedSnapshot() const { return publishedSnapshot_; }

    // CanvasHostOwner.
    std::vector<SelectedShapeRecord> selectedShapesSnapshot() const override;
    std::shared_ptr<const std::vector<SelectedShapeRecord>> selectedShapes() const override {
        return viewState_.selectedShapes();
    }
    void handlePersistentContextRequest(const PersistentContextRequest& request) override;
    bool hasOpenCoordinator() const override { return coordinator_ != nullptr; }
    std::uint64_t currentGeneration() const override;
    QString canonicalRequestSignature() const override { return sourceSignature_; }
    bool showCoord() const override { return viewState_.showCoord; }
    bool showLegend() const override { return viewState_.showLegend; }
    bool showGrid() const override { return viewState_.showGrid; }
    bool showMousePoint() const override { return viewState_.showMousePoint; }
    bool useWorkArea() const override { return viewState_.useWorkArea; }
    void setShowGrid(bool visible) override { viewState_.showGrid = visible; }
    void setShowLegend(bool visible) override { viewState_.showLegend = visible; }
    void setShowMousePoint(bool visible) override { viewState_.showMousePoint = visible; }
    CanvasOwnerMainField mainField() const override;
    bool edbFieldOutlinesVisible() const override { return edbFieldOutlinesVisible_; }
    std::shared_ptr<const EdbViewerDocument> edbViewerDocument() const override { return edbViewerDocument_; }
    // Keeps the view state's viewport on the box the canvas shows.
    void viewportChanged(const CanvasPmBox& box) override;

    // Layer settings, view settings and navigation (the registry and the
    // panels call these on the active tab).
    bool applyLayerSettings(const std::vector<std::uint8_t>& order);
    CanvasCommandResult persistLayerStyle(std::uint8_t layer, int state, const QColor& colour);
    void applyBasePropertyData(const BasePropertyData& data);
    DBIndexEntry exportSourceDescriptor() const;
    bool lookupShapeInstances(std::vector<ShapeInstanceRow>& rows, QString& message) const;
    bool navigateToShape(const ShapeNavigationTarget& target, QString& message);
    // Find by ID without a pass over every shape on the GUI thread
    // (ShapeDrawDialogNavigation.cpp): the rows of lookupShapeInstances
    // whose row id is rowId and whose table is one of tables, in its order,
    // found from the row; and all of them, sorted. What they need of the
    // shapes is made on a worker once for their content (shapeLookup():
    // begun, its percentage, its cancel); until it is, Pending. Refused
    // with lookupShapeInstances's message.
    enum class ShapeLookupAnswer { Done, Pending, Refused };
    ShapeLookupAnswer findShapeInstances(std::int64_t rowId, const std::vector<std::string>& tables,
                                         std::vector<ShapeInstanceRow>& rows, QString& message);
    ShapeLookupAnswer sortedShapeInstances(std::shared_ptr<const SortedShapeInstances>& rows,
                                           QString& message);
    ShapeInstanceLookup& shapeLookup();
    bool navigateToCell(const CellNavigationTarget& target);
    CanvasCommandResult setCellVisible(const QString& cellName, bool visible);
    void setEdbFieldOutlinesVisible(bool visible);

    // What the tab registry calls besides the commands above
    // (ShapeDrawDialogRegistry.cpp).
    // setDocument whose signals reach their receivers after the call returns:
    // the registry holds its lock during the call. On the persistent canvas
    // the replacement itself arrives later (startBindDocument).
    void setDocumentDeferringSignals(const DisplayDocument& document);
    // Takes the document and binds the view state and the host to it without
    // installing it on the canvas: the put-back of a dose-only save, whose
    // installed layout still shows the same geometry, and the Conflict mark
    // of a tab whose canvas could not be put back.
    void replaceDocumentWithoutReinstall(const DisplayDocument& document);

    // Opening: the request the tab's descriptor describes and the entries
    // that open it (all on the GUI thread).
    KLayoutDisplaySourceRequest buildDisplaySourceRequest() const;
    QString displayDatabasePath() const;
    bool appliedSourceSignatureCurrent() const;
    // The open a workspace restore and a launch request ask for: the source
    // is read and its layout built on the tab's open pool, then applied here
    // with no readiness reset and no signature round, and 100 percent goes
    // to the reporter. done (may be empty) runs on the GUI thread exactly
    // once when the open has ended: at once after a refusal, after the apply
    // otherwise, and from the event loop when the result is dropped unseen
    // (a newer open of the tab, the tab closed).
    void openDisplaySourceNow(ProgressCallbackPercents* progress, std::function<void()> done = {});
    void startPersistentOpen(ProgressCallbackPercents* progress);
    void openEdbViewerResult(EdbViewerLoadResult result);
    void openPreparedPreview(const DisplayDocument& document, std::shared_ptr<KLayoutPreparedDisplay> prepared);
    void openDocumentPreview(const DisplayDocument& document);
    // The native preview's layout has been published as the source the tab
    // now names: the tab opens that source as an open from the database list
    // does (document, identities, selection, menus), keeping the layout it
    // shows instead of reading the file into the view again. Nothing happens
    // unless the tab shows a native preview; when the open cannot finish the
    // tab stays the preview it was.
    void openPublishedNativeLayout();
    // A re-ingest's layout shown over the one this tab opened from its
    // database was rolled back: that layout is shown again, with the document
    // and the binding it had, and the tab goes on as before the re-ingest.
    // False when the shown layout no longer proves its identities.
    bool resumeOpenedLayout();
    // With proveOnWorker the identity proof of step 17 runs on a worker and
    // the steps after it when it is in (dropped if another open started
    // meanwhile); afterReady then runs once the open is ready. Without it
    // every step runs in this call, as a caller that reads the outcome at
    // once needs.
    void applyDisplaySourceResult(KLayoutDisplaySourceResult result, std::uint64_t generation,
                                  std::shared_ptr<KLayoutPreparedDisplay> prepared, bool proveOnWorker = false,
                                  std::function<void()> afterReady = {});
    void publishOpenProgress(std::uint64_t generation, const PersistentOpenProgressSnapshot& snapshot);
    const std::optional<OpenProgressAccumulator>& openProgressAccumulator() const { return openProgressAccumulator_; }
    // The margin the first viewport adds around the view's box, saturating.
    static CanvasPmBox firstViewportTarget(const CanvasPmBox& box);

    // Context menus, occurrence hide/show and the edit workflow
    // (ShapeDrawDialogMenus.cpp, ShapeDrawDialogEdit.cpp).
    using OccurrenceToken = KLayoutPersistentCanvasHost::FinalOccurrenceIdentityToken;
    // The view a hide was done on; the tokens sorted by display id.
    struct HiddenOccurrences {
        std::vector<OccurrenceToken> tokens;
        std::uint64_t openGeneration = 0;
        QString canonicalRequestSignature;
        QByteArray sourceFileSignature;
        std::uint64_t presentedGeneration = 0;
        QByteArray presentedViewportSignature;
    };
    enum class CanvasCapability : int { Selection = 0, Overlay = 1, Edit = 2, CellVisibility = 3 };
    struct EditSessionPrecheck {
        bool ok = false;
        std::int64_t layoutId = 0;
        std::string reason;
    };

    // Both menus are parented to the tab; the caller owns them.
    QMenu* buildCanvasContextMenu(const PersistentContextRequest& request);
    QMenu* buildObjectContextMenu(const PersistentContextRequest& request);
    const std::optional<HiddenOccurrences>& hiddenOccurrences() const { return hiddenOccurrences_; }

    static EditSessionPrecheck checkEditSessionPreconditions(const DisplayDocument& document,
                                                             const QString& databaseName, bool editing);
    // Empty when the selection cannot be edited persistently.
    static std::vector<PersistentEditTarget> geometryFingerprint(
        const DisplayDocument& document, const std::vector<SelectedShapeRecord>& selectedRecords,
        std::uint64_t openGeneration, const QString& canonicalRequestSignature, const QByteArray& sourceFileSignature,
        std::uint64_t presentGeneration, const QByteArray& presentedViewportSignature);
    bool canBeginEditSession() const;
    bool persistentEditPrecheck(const std::vector<PersistentEditTarget>& targets, QString& reason) const;
    bool persistentEditPrecheckBeforeTargets(bool anyTarget, QString& reason) const;
    // The map-mode identity index of document_ for its state and lookups:
    // the host's when it was built from these shapes, otherwise built once
    // for each content of the shapes (its digests may be of older
    // geometries).
    std::shared_ptr<const KLayoutSourceIdentityIndex> documentIdentityIndex() const;
    bool beginEdit();
    // 0 saved, 1 nothing to save, 6 source changed, 8 conflict, 9 database
    // or store failure, 10 other.
    int saveEdit();
    void cancelEdit();
    bool undoEdit();
    bool redoEdit();
    bool isEditing() const { return editing_; }
    const PersistentEditSession* editSession() const { return editSession_ ? &*editSession_ : nullptr; }
    // The display ids of the selection an edit began with.
    std::vector<std::uint64_t> savedEditSelection() const;
    std::int64_t layoutId() const { return layoutId_; }
    CanvasCommandResult capabilityRejection(CanvasCapability kind) const;
    // Opens the comparison of this cut result with its source through the
    // installed opener (setCutResultComparisonOpener).
    void compareWithSource();

private slots:
    void hideSelectedPersistentOccurrence();
    void showHiddenPersistentOccurrence();

private:
    friend struct ShapeDrawDialogEditProbe;  // tests
    // The refusals of a tab asked to take a property save's rows.
    bool canTakeSavedShapeProperties(QString& message) const;
    // Writes the doses into the shown document in place; previous (may be
    // null) gets the doses they replace.
    bool writeShapeDoses(const ShapeDoses& doses, ShapeDoses* previous, QString& message);
    // The targets of the current selection on the persistent canvas.
    std::vector<PersistentEditTarget> currentEditTargets() const;
    int commitEdit(KLayoutEditStore& store);
    bool restoreEditSelection();
    void syncWorkingDocument();
    void resetEditSession();
    void clearSavedEditSelection();
    void connectEditButtons();
    void setVisibilityOutcome(const CanvasCommandResult& result);
    // The end of a hide or show, once the host has answered.
    void finishHide(CanvasCommandResult result, const std::vector<OccurrenceToken>& tokens, std::uint64_t g,
                    const PersistentContextRequest& stamps);
    void finishShow(CanvasCommandResult result, const std::vector<OccurrenceToken>& tokens, std::uint64_t g);
    bool hiddenRecordValid(std::uint64_t g) const;
    // The fit entry of an EDB tab's menu.
    void fitFromContextMenu();

signals:
    void workflowContextChanged();
    void identityChanged(const QString& oldIdentity, const QString& newIdentity);
    void aboutToBeDestroyed(ShapeDrawDialog* dialog);
    void activated(ShapeDrawDialog* dialog, DrawDailogUIOperatedEventType type);
    void displayDocumentChanged();
    void firstFrameReady();
    void persistentOpenReady();
    void persistentOpenProgress(const QString& message, int percent, bool determinate);
    void persistentOpenFailed(const QString& reason);
    void gdsStartIngestRequested(const QString& taskId);
    void gdsReingestRequested(const QString& sourcePath);
    void gdsRefreshRetryRequested();
    void exposureExportRequested();

public slots:
    void ToUpdate();
    void jumpToCoord();
    void jumpToWorkArea();
    void setMinBoundAsWorkArea();
    void useOrCancelsWorkArea();
    void showOrHideMousePoint();
    void showOrHideCoord();
    void showOrHideGrid();
    void showOrHideID();
    void showOrHideLegend();
    void selectOrMagnifier();
    void showOrHideTime();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    friend struct ShapeDrawDialogProbe;  // tests

    struct HostDeleter {
        void operator()(KLayoutPersistentCanvasHost* host) const;
    };

    // The descriptor's source strings, layer and unit; work area and main
    // field are left alone.
    void assignSourceToViewState(const DBIndexEntry& descriptor);
    void onFirstVisiblePresent();
    // The common end of a view command: activated(1), and when visible the
    // edit buttons and a repaint.
    void finishViewCommand();
    void paintLegacyCanvas();
    // Document replacement and the ingest button.
    friend struct ShapeDrawDialogReplacementProbe;  // tests
    void refreshDocumentCheckpoint();
    void onGdsIngestActionClicked();
    // What recheckSourceFiles compares: one entry per source file.
    struct SourceFileStamp {
        QString path;
        bool readable = false;
        qint64 size = -1;
        qint64 modifiedMs = 0;
        friend bool operator==(const SourceFileStamp&, const SourceFileStamp&) = default;
    };
    // The files the greyed commands depend on: the re-ingest source and the
    // file the canvas read its layout from.
    QStringList commandSourceFiles() const;
    std::vector<SourceFileStamp> sourceFileStamps() const;
    // Watches those files and their folders: a watch on a file ends when the
    // file goes, so the folder's watch sees it come back and the file is
    // watched again.
    void armSourceWatch();
    void takeLegacyDocument(const DisplayDocument& document);
    std::vector<std::vector<SourceIdentityKey>> rememberSelection(const DisplayDocument& document) const;
    void takeInstalledDocument(const DisplayDocument& document,
                               const std::shared_ptr<const KLayoutSourceIdentityIndex>& index,
                               const std::vector<std::vector<SourceIdentityKey>>& remembered);

    // Layer settings and navigation.
    // Ingest state 7: the database changed under the tab and it must be reopened.
    bool navigationBlockedByRefreshFailure() const;
    // When visible: the edit buttons, then an overlay refresh or a repaint.
    void refreshAfterViewChange();

    // Opening.
    // False (and persistentOpenFailed) when a "gds" tab names a database
    // that is no plain file name.
    bool refuseUnsafeDatabaseName();
    void verifySourceSignatureBeforeApply(std::uint64_t generation, KLayoutDisplaySourceResult result,
                                          ProgressCallbackPercents* progress, const QString& expectedSignature);
    void failOpen(const QString& reason);
    void shutdownHostAndFail(const QString& reason);
    void runFirstViewport(const CanvasPmBox& box);
    void repaintAfterFirstViewport();

    std::unique_ptr<Ui_ShapeDrawDialog> ui_;
    Multilayers layers_;
    CanvasViewState viewState_;
    DisplayDocument document_;
    // Present means valid (the edit session's checkpoint type).
    std::optional<::DocumentCheckpoint> documentCheckpoint_;
    std::optional<PersistentEditSession> editSession_;
    bool editing_ = false;
    RenderShapeIndex renderIndex_;
    QString databaseName_;
    QString tableName_;
    mutable std::shared_ptr<const KLayoutSourceIdentityIndex> documentIdentityIndex_;
    QString documentKey_;
    QString title_;
    int canvasMode_ = 0;
    bool isGdsSource_ = false;
    std::unique_ptr<KLayoutPersistentCanvasHost, HostDeleter> host_;
    ShapeDialogOpenCoordinator* coordinator_ = nullptr;
    bool firstFrameEmitted_ = false;
    PersistentOpenReadiness openReadiness_;
    std::optional<OpenProgress> lastOpenProgress_;
    std::int64_t layoutId_ = -1;
    QString sourceSignature_;
    // The occurrences selected when the edit began, as the canvas drew them.
    std::vector<PickedOccurrence> savedEditSelection_;
    // The occurrences selected when a re-ingest installed its layout.
    std::vector<PickedOccurrence> selectionAside_;
    QString savedSourceSignature_;
    std::uint64_t savedGeneration_ = 0;
    std::uint64_t selectionSerial_ = 0;
    std::uint64_t hiddenFirstDisplayId_ = 0;
    QString hiddenSignature_;
    std::uint64_t hiddenGeneration_ = 0;
    std::optional<HiddenOccurrences> hiddenOccurrences_;
    QString sourceUnavailableMessage_;
    QString gdsTaskId_;
    QString reingestSourcePath_;
    // The current Cell projection (the pending cell-visibility record).
    std::optional<NativeLayoutSummary> cellProjection_;
    GdsIngestState gdsIngestState_ = 0;
    bool ingestRequestPending_ = false;
    std::optional<PublishedSnapshot> publishedSnapshot_;
    // Children of the tab, made on the first source file to watch; the
    // timer gathers a burst of changes (a file being written) into one
    // recheck.
    QFileSystemWatcher* sourceWatch_ = nullptr;
    QTimer* sourceWatchSettle_ = nullptr;
    // The stamps the edit buttons were last set on.
    std::vector<SourceFileStamp> sourceStamps_;
    std::shared_ptr<const EdbViewerDocument> edbViewerDocument_;
    bool edbFieldOutlinesVisible_ = false;
    bool publicationPending_ = false;
    bool nativePreview_ = false;
    NativeLayoutSummary nativeBaselineProjection_;
    std::optional<ProjectionReplacement> pendingProjectionReplacement_;
    std::optional<OpenProgressAccumulator> openProgressAccumulator_;
    // An openPublishedNativeLayout in progress and the shown layout it keeps.
    bool adoptingNativeLayout_ = false;
    std::uint64_t adoptedShownLayoutSerial_ = 0;
    // Find by ID's index and sorted rows (a child, made on first use).
    ShapeInstanceLookup* shapeLookup_ = nullptr;
};
