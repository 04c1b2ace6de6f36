// Editing the shapes of a layout sidecar from a tab: who may edit, the edit
// buttons, and begin, save, cancel, undo and redo.
//
//  - Legacy canvas: an in-memory session over the whole document.
//  - Persistent canvas: a session over the selected shapes, each described by
//    a target that pins its identity, its geometry and the view it was
//    selected on; the host re-checks the view before the session opens.
// A save that cannot reach its database, or finds the tab's source changed,
// marks the session conflicted and keeps it open for a cancel.

#include <QCryptographicHash>
#include <QPushButton>
#include <QThreadPool>

#include <algorithm>
#include <utility>

#include "canvas/PersistentContextRequest.h"
#include "db/SqlNames.h"
#include "db/TvDBUtils.h"
#include "sidecar/KLayoutSidecarEditStore.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"
#include "sidecar/SidecarReader.h"
#include "tabs/ShapeDialogOpenCoordinator.h"
#include "tabs/ShapeDrawDialog.h"
#include "tabs/Ui_ShapeDrawDialog.h"
#include "utils/BackgroundPool.h"
#include "utils/DataPaths.h"

namespace {

const char* const kDeleteBlocked = "删除功能暂未开放";

// The byte count is passed along, so the copy does not stop at an embedded zero byte, and the
// length is that of the UTF-8 form: a name of two Chinese characters gives six bytes.
std::string toUtf8(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// Both the targets of a persistent session and the picks kept for its cancel are filtered by this
// test. The two must agree, or a cancel would select other shapes than those the session was
// opened on.
bool isDatabaseRecord(const DisplayShapeId& shape) {
    return shape.source == "db" || shape.source == "cut_result" || shape.source == "sidecar";
}

// The workspace database of that name, read-write. A name that is no plain
// file name would reach a file outside the "db" folder: nothing is opened.
bool openWorkspaceDatabase(const QString& databaseName, ScopedSpatialiteDb& db) {
    const std::string name = toUtf8(databaseName);
    if (!isSafeFileNameComponent(name)) return false;
    return db.open(dataFilePath("db", name + ".db"), 2);
}

}  // namespace

// Works on its arguments alone and stops at the first refusal. The tests in memory come first and
// the database is opened last, because updateEditButtons runs this on each refresh of the legacy
// canvas. On success the layout id read from the sidecar is handed back, and beginEdit opens its
// session with it.
ShapeDrawDialog::EditSessionPrecheck ShapeDrawDialog::checkEditSessionPreconditions(const DisplayDocument& document,
                                                                                    const QString& databaseName,
                                                                                    bool editing) {
    EditSessionPrecheck precheck;
    const auto refuse = [&precheck](const char* reason) {
        precheck.reason = reason;
        return precheck;
    };
    if (editing) return refuse("already editing");
    if (document.editState() == DocumentEditState::Conflict) return refuse("document is in edit conflict");
    if (databaseName.trimmed().isEmpty()) return refuse("database name is empty");
    bool counted = false;
    for (const auto& [id, shape] : document.shapeMap()) {
        const ShapeRowBinding& binding = shape.binding;
        // A shape that is not synced, or has a negative layer, shape id or row id, is passed over
        // and neither helps nor refuses. Only a fully bound shape is judged by its source: three
        // bound "sidecar" shapes and an unsynced "db" one pass, while the same three and a bound
        // "db" one refuse the document.
        if (shape.syncState != ShapeSyncState::Synced || static_cast<std::int8_t>(binding.layer) < 0 ||
            binding.shapeId < 0 || binding.rowId < 0) {
            continue;
        }
        if (shape.source != "sidecar") return refuse("document source is not sidecar");
        counted = true;
    }
    // Reached with nothing counted when the document is empty or when the loop passed over every
    // shape.
    if (!counted) return refuse("document has no persisted sidecar shapes");
    ScopedSpatialiteDb db;
    if (!openWorkspaceDatabase(databaseName, db)) return refuse("sidecar profile is unavailable");
    const SidecarOpenReport report = openSidecar(db.handle);
    if (report.status != 0 || report.layoutId <= 0) return refuse("sidecar profile is unavailable");
    precheck.ok = true;
    precheck.layoutId = report.layoutId;
    return precheck;
}

// Answers for the legacy canvas only. With canvasMode_ 0 it is false whatever the selection, since
// persistentEditPrecheck decides there.
bool ShapeDrawDialog::canBeginEditSession() const {
    if (canvasMode_ == 0) return false;
    return checkEditSessionPreconditions(document_, databaseName_, editing_).ok;
}

// All or nothing: records from other sources are left out, but one database record that cannot be
// pinned empties the whole result. persistentEditPrecheck refuses an empty list, so a selection is
// never opened for editing with some of its database shapes silently dropped.
std::vector<PersistentEditTarget> ShapeDrawDialog::geometryFingerprint(
    const DisplayDocument& document, const std::vector<SelectedShapeRecord>& selectedRecords,
    std::uint64_t openGeneration, const QString& canonicalRequestSignature, const QByteArray& sourceFileSignature,
    std::uint64_t presentGeneration, const QByteArray& presentedViewportSignature) {
    std::vector<PersistentEditTarget> targets;
    for (const SelectedShapeRecord& record : selectedRecords) {
        if (!isDatabaseRecord(record.shape)) continue;
        // Looked up in place: a shape of an arrayed cell carries every one of
        // its occurrences (a bit cell's, hundreds of thousands), far too many
        // to copy after each click.
        const auto& shapes = document.shapeMap();
        const auto& geometries = document.geometryMap();
        const auto found = shapes.find(record.shape.displayId);
        const auto drawn = geometries.find(record.shape.displayId);
        // The identity key below is taken from the only occurrence. With more, it could not tell
        // which placement was picked: a shape in a cell arrayed 2 by 2 has four occurrences, so
        // selecting it gives no targets at all.
        if (found == shapes.end() || drawn == geometries.end() || found->second.occurrences.size() != 1) return {};
        const DisplayShapeId* const shape = &found->second;
        const DisplayShapeGeometry* const geometry = &drawn->second;
        PersistentEditTarget target;
        target.displayId = shape->displayId;
        target.key = sourceIdentityKeyOf(shape->occurrences.front());
        target.source = shape->source;
        target.layer = shape->layer;
        target.datatype = shape->datatype;
        target.cellName = shape->cellName;
        target.instancePath = shape->instancePath;
        target.dbRowId = shape->dbRowId;
        const ShapeRowBinding& binding = shape->binding;
        target.bindingTableLayer = static_cast<std::int8_t>(binding.layer);
        target.bindingShapeId = binding.shapeId;
        target.bindingRowId = binding.rowId;
        target.bindingSourceLayer = binding.sourceLayer;
        target.bindingSourceDatatype = binding.sourceDataType;
        target.bindingTableName = binding.tableName;
        target.bindingSourceCellName = binding.sourceCellName;
        target.bindingShapeRef = binding.shapeRef;
        target.bindingRootCellName = binding.topCellName;
        target.bindingInstancePath = binding.instancePath;
        target.geometryBytes = canonicalGeometryBytes(*geometry);
        // SHA-256 gives a regular digest for empty input too. Hashing is skipped then, so that a
        // geometry without canonical bytes does not carry a digest that looks like a real one.
        if (!target.geometryBytes.isEmpty()) {
            target.geometryDigest = QCryptographicHash::hash(target.geometryBytes, QCryptographicHash::Sha256);
        }
        // These five values describe the view, not the shape, and are the same in every target of
        // one call. persistentEditPrecheck relies on that when it checks the first target alone.
        target.canonicalRequestSignature = toUtf8(canonicalRequestSignature);
        target.sourceFileSignature = sourceFileSignature;
        target.presentedViewportSignature = presentedViewportSignature;
        target.openGeneration = openGeneration;
        target.presentGeneration = presentGeneration;
        targets.push_back(std::move(target));
    }
    // Sorting makes the order independent of how the shapes were picked and brings equal ids
    // together, which the adjacent_find below needs. Records 7, 3, 7 become 3, 7, 7; the pair is
    // found and the result is empty.
    std::stable_sort(targets.begin(), targets.end(),
                     [](const PersistentEditTarget& a, const PersistentEditTarget& b) { return a.displayId < b.displayId; });
    const auto twice = std::adjacent_find(targets.begin(), targets.end(),
                                          [](const PersistentEditTarget& a, const PersistentEditTarget& b) {
                                              return a.displayId == b.displayId;
                                          });
    if (twice != targets.end()) return {};
    return targets;
}

std::vector<PersistentEditTarget> ShapeDrawDialog::currentEditTargets() const {
    // Without a host there is no presented view to pin, so its fields stay empty or 0. Such
    // targets open no session, because the precheck refuses a tab without a host.
    if (!host_) {
        return geometryFingerprint(document_, *viewState_.selectedShapes(), currentGeneration(), sourceSignature_, {}, 0,
                                   {});
    }
    return geometryFingerprint(document_, *viewState_.selectedShapes(), currentGeneration(), sourceSignature_,
                               host_->currentSourceFileSignature(), host_->currentPresentedGeneration(),
                               host_->currentPresentedViewportSignature());
}

// The refusals that do not look at the targets, beside whether there are
// any: the edit buttons ask for the targets only when these pass.
bool ShapeDrawDialog::persistentEditPrecheckBeforeTargets(bool anyTarget, QString& reason) const {
    if (isEdbSource()) {
        reason = tr("EDB 仅供查看。");
        return false;
    }
    // Must come before the tests below, which use host_ without checking it again.
    if (canvasMode_ != 0 || !host_ || !KLayoutPersistentCanvasHost::isGuiThread()) {
        reason = QStringLiteral("当前画布不可用");
        return false;
    }
    if (host_->isPreparedNativeMode()) {
        reason = QStringLiteral("prepared-native GDS preview does not support P6 editing");
        return false;
    }
    // One text covers all of these refusals. A single hidden occurrence is enough to refuse, even
    // if it has nothing to do with the selection.
    if (editing_ || layoutId_ <= 0 || document_.editState() != DocumentEditState::None || coordinator_ == nullptr ||
        !anyTarget || host_->view() == nullptr || !host_->hiddenOccurrences().empty()) {
        reason = QStringLiteral("persistent edit requires synced visible selection");
        return false;
    }
    return true;
}

// Repeats the tests that need no targets, because beginEdit comes here directly. The repeat also
// matters to updateEditButtons, which first asks with the size of the selection: two picked shapes
// that are no database records pass there, but give no targets and are refused here.
bool ShapeDrawDialog::persistentEditPrecheck(const std::vector<PersistentEditTarget>& targets, QString& reason) const {
    if (!persistentEditPrecheckBeforeTargets(!targets.empty(), reason)) return false;
    // There is a first target, since an empty list was refused above. Its view values are put to
    // the host, which tells whether the selection still belongs to the view now presented.
    const PersistentEditTarget& first = targets.front();
    const PersistentContextToken token{first.openGeneration, QString::fromStdString(first.canonicalRequestSignature),
                                       first.sourceFileSignature, first.presentGeneration,
                                       first.presentedViewportSignature};
    const ContextCommandState state = host_->validateContextCommand(token);
    if (!state.error.isEmpty()) {
        reason = state.error;
        return false;
    }
    // A session over the document would answer this after copying and
    // indexing the whole document; the index is kept for the content instead.
    if (admitPersistentEditTargets(document_, *documentIdentityIndex(), targets) != 0) {
        reason = QStringLiteral("persistent edit selection identity is not admissible");
        return false;
    }
    reason.clear();
    return true;
}

std::shared_ptr<const KLayoutSourceIdentityIndex> ShapeDrawDialog::documentIdentityIndex() const {
    // Asked after every selection, and a click stores the picked shape's
    // geometry first: keyed by the content of the shapes, not of the
    // geometries, an index of millions of occurrences is not built again
    // for each click.
    const std::uint64_t stamp = document_.shapesStamp();
    // Callers get a shared pointer and should hold it while they use the index: a later call after
    // a change of the shapes replaces the member.
    if (documentIdentityIndex_ && documentIdentityIndex_->shapesStamp() == stamp) return documentIdentityIndex_;
    // The index replaced may be the last owner of an index of millions of
    // occurrences: it is freed on a worker.
    if (documentIdentityIndex_) {
        // The move leaves the member null, so the assignments below have nothing to free on this
        // thread.
        backgroundPool().start([away = std::move(documentIdentityIndex_)]() mutable { away.reset(); });
    }
    std::shared_ptr<const KLayoutSourceIdentityIndex> bound = host_ ? host_->boundIdentityIndex() : nullptr;
    // The host's index is shared instead of building a second one, but only when it was made from
    // the same shapes, as the equal stamp shows, and not in cut mode. Otherwise it would answer
    // for other content than document_.
    if (bound && !bound->isCutMode() && bound->shapesStamp() == stamp) {
        documentIdentityIndex_ = std::move(bound);
    } else {
        documentIdentityIndex_ = std::make_shared<const KLayoutSourceIdentityIndex>(document_);
    }
    return documentIdentityIndex_;
}

// Works out the state of each button anew from the session, the selection and the source, and
// remembers nothing from the last call. Whatever changes one of these has to call it afterwards,
// also when a command was refused.
void ShapeDrawDialog::updateEditButtons() {
    if (!ui_) return;
    // Taken before the check reads the files: a change meanwhile is seen by
    // the next recheck.
    sourceStamps_ = sourceFileStamps();
    Ui_ShapeDrawDialog& form = *ui_;
    if (isEdbSource()) {
        for (QPushButton* button : {form.editModeButton, form.undoEditButton, form.redoEditButton}) button->hide();
        return;
    }
    // All three are needed: the flag, the session object and the session's own word. The canUndo
    // and canRedo calls below stand behind this value, so they are not reached through an empty
    // editSession_.
    const bool active = editing_ && editSession_ && editSession_->isEditing();
    if (canvasMode_ != 0) {
        form.editModeButton->setVisible(!active);
        form.editModeButton->setEnabled(checkEditSessionPreconditions(document_, databaseName_, editing_).ok);
    } else {
        QString reason;
        // The targets of a large selection cost a pass over it: they are made
        // only when nothing else refuses.
        const bool admitted = persistentEditPrecheckBeforeTargets(viewState_.selectionSize() != 0, reason) &&
                              persistentEditPrecheck(currentEditTargets(), reason);
        form.editModeButton->setVisible(!active);
        form.editModeButton->setEnabled(!active && admitted);
        form.editModeButton->setToolTip(admitted ? QString() : reason);
    }
    form.saveEditButton->setVisible(active);
    form.saveEditButton->setEnabled(active && hasUnsavedEdits());
    form.cancelEditButton->setVisible(active);
    form.cancelEditButton->setEnabled(active);
    form.undoEditButton->setVisible(active);
    form.undoEditButton->setEnabled(active && editSession_->canUndo());
    form.redoEditButton->setVisible(active);
    form.redoEditButton->setEnabled(active && editSession_->canRedo());
    form.deleteEditShapeButton->setVisible(active);
    // Shown during a session but kept disabled, with the tooltip and status tip as the
    // explanation. connectEditButtons gives it no handler either.
    form.deleteEditShapeButton->setEnabled(false);
    form.deleteEditShapeButton->setToolTip(QString::fromUtf8(kDeleteBlocked));
    form.deleteEditShapeButton->setStatusTip(QString::fromUtf8(kDeleteBlocked));
    form.insertCutResultButton->setVisible(active && canvasMode_ == 1);
    form.insertCutResultButton->setEnabled(false);
    updateIngestActionButton();
}

// To be called once, after ui_ is set. Each connect adds a connection, so a second call would make
// one click undo two steps.
void ShapeDrawDialog::connectEditButtons() {
    Ui_ShapeDrawDialog& form = *ui_;
    connect(form.editModeButton, &QPushButton::clicked, this, [this] { beginEdit(); });
    connect(form.cancelEditButton, &QPushButton::clicked, this, &ShapeDrawDialog::cancelEdit);
    connect(form.saveEditButton, &QPushButton::clicked, this, [this] { saveEdit(); });
    // Never enabled: the click has nothing to do.
    connect(form.insertCutResultButton, &QPushButton::clicked, this, [] {});
    connect(form.undoEditButton, &QPushButton::clicked, this, [this] { undoEdit(); });
    connect(form.redoEditButton, &QPushButton::clicked, this, [this] { redoEdit(); });
    connect(form.hideSelectedOccurrenceButton, &QPushButton::clicked, this,
            &ShapeDrawDialog::hideSelectedPersistentOccurrence);
    connect(form.showHiddenOccurrenceButton, &QPushButton::clicked, this,
            &ShapeDrawDialog::showHiddenPersistentOccurrence);
}

// Clears the flag and the session together, as the other methods test both. document_ is left as
// it is: a caller that wants the session's base document must copy it before this call, as
// commitEdit and cancelEdit do.
void ShapeDrawDialog::resetEditSession() {
    editSession_.reset();
    editing_ = false;
}

// With the signature empty, restoreEditSelection refuses, so a later cancel cannot bring back the
// picks of an earlier session.
void ShapeDrawDialog::clearSavedEditSelection() {
    savedEditSelection_.clear();
    savedSourceSignature_.clear();
    savedGeneration_ = 0;
}

// Makes the session's working copy the shown document. The view is bound again after the copy
// because its marks and selection refer to the former content; begin, undo and redo therefore
// leave nothing selected. Without a session or a working copy nothing changes.
void ShapeDrawDialog::syncWorkingDocument() {
    if (!editSession_ || editSession_->workingDocument() == nullptr) return;
    document_ = *editSession_->workingDocument();
    viewState_.clearViewMarks();
    viewState_.bindSourceAndClearSelection(&document_);
    ToUpdate();
}

bool ShapeDrawDialog::beginEdit() {
    if (canvasMode_ != 0) {
        // Checked again although the button was enabled by the same test, since the document or
        // the database may have changed since the last refresh.
        const EditSessionPrecheck precheck = checkEditSessionPreconditions(document_, databaseName_, editing_);
        if (!precheck.ok) {
            updateEditButtons();
            return false;
        }
        resetEditSession();
        editSession_.emplace(precheck.layoutId, document_, 0);
        // Set only after the precheck, which refuses when it is already true. Each failure below
        // goes through resetEditSession, so the flag does not outlive the session.
        editing_ = true;
        if (inMemoryBeginCode(*editSession_) == EditCommandDone && editSession_->workingDocument() != nullptr) {
            syncWorkingDocument();
            updateEditButtons();
            emit activated(this, DrawDailogUIOperatedEventType::ViewChanged);
            return true;
        }
        resetEditSession();
        updateEditButtons();
        return false;
    }

    const std::vector<PersistentEditTarget> targets = currentEditTargets();
    QString reason;
    if (!persistentEditPrecheck(targets, reason)) return false;
    const auto selected = viewState_.selectedShapes();
    resetEditSession();
    editSession_.emplace(layoutId_, document_, 1);
    editing_ = true;
    if (editResultCode(editSession_->beginPersistentEdit(targets)) != EditCommandDone) {
        resetEditSession();
        return false;
    }
    // The picks are made while document_ is still the one they were selected on;
    // syncWorkingDocument below replaces it and clears the selection. The signature and generation
    // kept with them let restoreEditSelection tell whether the tab still shows the same source.
    savedEditSelection_.clear();
    for (const SelectedShapeRecord& record : *selected) {
        if (isDatabaseRecord(record.shape)) savedEditSelection_.push_back(keptPickOfRecord(document_, record));
    }
    savedSourceSignature_ = sourceSignature_;
    savedGeneration_ = currentGeneration();
    syncWorkingDocument();
    updateEditButtons();
    emit activated(this, DrawDailogUIOperatedEventType::ViewChanged);
    return true;
}

// Returns 0 when saved, 6 when the source signature is empty or no longer matches, 9 when no
// database could be opened, and otherwise the code of commitEdit. The signature is compared before
// the database is opened, so a changed source is not written to.
int ShapeDrawDialog::saveEdit() {
    // Outside a session only the code is returned. Within one the session stays open, marked, and
    // the document is taken from it again so that the tab and its buttons show the conflict.
    const auto conflicted = [this](int code) {
        if (editing_) {
            if (editSession_) editSession_->markConflict();
            syncWorkingDocument();
            updateEditButtons();
        }
        return code;
    };
    ScopedSpatialiteDb db;
    bool opened = false;
    if (canvasMode_ != 0) {
        opened = openWorkspaceDatabase(databaseName_, db);
    } else {
        const KLayoutDisplaySourceRequest request = buildDisplaySourceRequest();
        if (sourceSignature_.isEmpty() || buildDisplaySourceSignature(request) != sourceSignature_) return conflicted(6);
        // The request's database is preferred; the source itself is opened for writing only when
        // the request names no database.
        const QString path = request.databasePath.isEmpty() ? request.sourcePath : request.databasePath;
        opened = !path.isEmpty() && db.open(toUtf8(path), 2);
    }
    if (!opened) return conflicted(9);
    int code = 0;
    {
        KLayoutSidecarEditStore store(db.handle);
        code = commitEdit(store);
    }
    // The commit may have changed what the signature is built from. Kept as it was, it would make
    // the next save of this tab return 6 because of the tab's own write.
    if (code == 0 && canvasMode_ == 0) sourceSignature_ = buildDisplaySourceSignature(buildDisplaySourceRequest());
    return code;
}

// Returns 1 without a session. On 0 the base document is taken over before the session holding it
// is dropped; on another code the session stays open and its working copy is shown. The selection
// is cleared either way, since document_ was replaced.
int ShapeDrawDialog::commitEdit(KLayoutEditStore& store) {
    if (!editing_ || !editSession_) return 1;
    const int code = commitCode(editSession_->commitToStore(store));
    if (code == 0) {
        document_ = editSession_->baseDocument();
        resetEditSession();
        clearSavedEditSelection();
    } else if (editing_ && editSession_->workingDocument() != nullptr) {
        document_ = *editSession_->workingDocument();
    }
    viewState_.clearViewMarks();
    viewState_.bindSourceAndClearSelection(&document_);
    updateEditButtons();
    if (isVisible()) {
        updateEditButtons();
        // The persistent canvas repaints its overlay through the host, the legacy one through the
        // widget itself. A hidden tab skips both.
        if (canvasMode_ == 0 && host_) {
            host_->refreshOverlay();
        } else {
            update();
        }
    }
    emit activated(this, DrawDailogUIOperatedEventType::ViewChanged);
    return code;
}

void ShapeDrawDialog::cancelEdit() {
    if (!editing_ || !editSession_) {
        updateEditButtons();
        return;
    }
    // Copied before the session is cancelled and later dropped. If the session refuses to cancel,
    // document_ and the session are left alone and only the buttons are refreshed.
    DisplayDocument base = editSession_->baseDocument();
    if (!editSession_->cancelEdit()) {
        updateEditButtons();
        return;
    }
    document_ = std::move(base);
    resetEditSession();
    viewState_.clearViewMarks();
    viewState_.bindSourceAndClearSelection(&document_);
    // Has to stand between the bind, which clears the selection, and the clearing of the saved
    // picks, which are its input.
    if (canvasMode_ == 0) restoreEditSelection();
    clearSavedEditSelection();
    updateEditButtons();
    ToUpdate();
    emit activated(this, DrawDailogUIOperatedEventType::ViewChanged);
}

// Selects all saved picks or none: each test returns before the view is touched, so a refusal
// leaves the selection empty as cancelEdit made it. A reload since the begin shows as another
// generation, a changed source as another signature.
bool ShapeDrawDialog::restoreEditSelection() {
    if (canvasMode_ != 0 || coordinator_ == nullptr || savedSourceSignature_.isEmpty() ||
        currentGeneration() != savedGeneration_) {
        return false;
    }
    if (buildDisplaySourceSignature(buildDisplaySourceRequest()) != savedSourceSignature_) return false;
    // The index kept for these shapes answers as one built now would.
    const std::shared_ptr<const KLayoutSourceIdentityIndex> kept = documentIdentityIndex();
    const KLayoutSourceIdentityIndex& index = *kept;
    if (index.state() != SourceIdentityIndexState::Valid) return false;
    for (const PickedOccurrence& pick : savedEditSelection_) {
        const std::optional<DisplayShapeId> shape = document_.findShape(pick.displayId);
        if (!shape || shape->syncState != ShapeSyncState::Synced || shape->source != "sidecar" ||
            shape->occurrences.size() != 1) {
            return false;
        }
        // The way back from identity to shape must end at the very same shape. If two shapes share
        // the key, the lookup is not unique and nothing is restored.
        const SourceIdentityLookup found = index.lookup(sourceIdentityKeyOf(shape->occurrences.front()));
        if (found.status != SourceIdentityStatus::Unique || found.count != 1 || found.shapeId != pick.displayId) {
            return false;
        }
    }
    // The occurrences, not the shapes: a shape placed through a turned or
    // moved instance is highlighted where the canvas draws it, not at its box
    // in its own cell.
    return viewState_.selectOccurrences(savedEditSelection_);
}

// Gives the ids in the order of the selection, whereas the targets of the session are sorted by
// id.
std::vector<std::uint64_t> ShapeDrawDialog::savedEditSelection() const {
    std::vector<std::uint64_t> ids;
    ids.reserve(savedEditSelection_.size());
    for (const PickedOccurrence& pick : savedEditSelection_) ids.push_back(pick.displayId);
    return ids;
}

// The tests run from left to right, so the session is asked only if there is one. The document is
// taken over only when a step was undone; the buttons are refreshed in either case, as one step
// may exhaust undo and open redo.
bool ShapeDrawDialog::undoEdit() {
    const bool done = editing_ && editSession_ && undoCode(*editSession_) == EditCommandDone;
    if (done) {
        syncWorkingDocument();
        emit activated(this, DrawDailogUIOperatedEventType::ViewChanged);
    }
    updateEditButtons();
    return done;
}

bool ShapeDrawDialog::redoEdit() {
    const bool done = editing_ && editSession_ && redoCode(*editSession_) == EditCommandDone;
    if (done) {
        syncWorkingDocument();
        emit activated(this, DrawDailogUIOperatedEventType::ViewChanged);
    }
    updateEditButtons();
    return done;
}

// State 7 is answered first, for either canvas. With a persistent host, selection and overlay get
// the host's own answer, which need not be a refusal; the rest of canvasMode_ 0 fails with code 1
// and the name of the capability. Other canvas modes fail with code 2.
CanvasCommandResult ShapeDrawDialog::capabilityRejection(CanvasCapability kind) const {
    if (gdsIngestState_ == 7) {
        return CanvasCommandResult::failure(2, QStringLiteral("数据库已更新，但当前画布需要关闭后从正式行重新打开"));
    }
    if (canvasMode_ == 0 && host_ && kind == CanvasCapability::Selection) return host_->checkSelectionAvailable();
    if (canvasMode_ == 0 && host_ && kind == CanvasCapability::Overlay) return host_->checkOverlayAvailable();
    if (canvasMode_ == 0) {
        QString name;
        switch (kind) {
            case CanvasCapability::Selection:
                name = QStringLiteral("Selection");
                break;
            case CanvasCapability::Overlay:
                name = QStringLiteral("Overlay");
                break;
            case CanvasCapability::Edit:
                name = QStringLiteral("Edit");
                break;
            case CanvasCapability::CellVisibility:
                name = QStringLiteral("CellVisibility");
                break;
        }
        return CanvasCommandResult::failure(1, QStringLiteral("%1 is disabled in P2 persistent readonly mode").arg(name));
    }
    return CanvasCommandResult::failure(
        2, QStringLiteral("typed P2 capability rejection only applies to persistent readonly mode"));
}
