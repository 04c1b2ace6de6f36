/*
 * Keeps one layout's edit session as a committed base document plus an optional working copy,
 * whose presence is what "editing" means. An edit opens by restoring the base snapshot into the
 * working copy. Changes then arrive as complete documents through pushEdit, which stacks the
 * previous snapshot for undo, and commitToStore writes the result and makes it the new base.
 * Replacement documents are first built in a local variable and moved in only after the restore
 * succeeds, so a failed step leaves the current document in place. For a persistent edit, the
 * targets admitted at the start are kept and checked again at commit against both the base and the
 * working document. The free functions at the end turn the session's results into command codes.
 */
#include "sidecar/PersistentEditSession.h"

#include <QCryptographicHash>

#include <cmath>
#include <set>

#include "display_model/GeometryDecoding.h"

namespace {

// Constructs a document named after the snapshot's top cell and restores it;
// out changes only on success.
bool rebuild(const DisplayDocumentSnapshot& snapshot, DisplayDocument& out) {
    DisplayDocument document(snapshot.topCellName);
    if (!document.restore(snapshot)) return false;
    out = std::move(document);
    return true;
}

// Empty input gives an empty digest instead of the hash of zero bytes. A shape without usable
// outline therefore has an empty digest, which admission rejects in a target.
QByteArray sha256(const QByteArray& bytes) {
    if (bytes.isEmpty()) return {};
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// Compares only the fields that describe the canvas at selection time, not the shape. Equality is
// transitive, so comparing each target with the first one is enough to show that a whole selection
// agrees.
bool sameCanvasState(const PersistentEditTarget& a, const PersistentEditTarget& b) {
    return a.openGeneration == b.openGeneration && a.presentGeneration == b.presentGeneration &&
           a.canonicalRequestSignature == b.canonicalRequestSignature &&
           a.sourceFileSignature == b.sourceFileSignature &&
           a.presentedViewportSignature == b.presentedViewportSignature;
}

// Checks 1 to 8 of a target against a document: everything but the index.
bool targetMatchesDocument(const DisplayDocument& document, const PersistentEditTarget& target, bool requireSynced) {
    // The shape record and its geometry are looked up separately, and both must exist. Dose, extra
    // text, orgID and groupID are not compared here, so an edited dose or extra text still
    // matches; commitToStore looks at those four itself.
    const std::optional<DisplayShapeId> found = document.findShape(target.displayId);
    const std::optional<DisplayShapeGeometry> geometry = document.findShapeGeometry(target.displayId);
    if (!found || !geometry) return false;
    const DisplayShapeId& shape = *found;
    if (shape.source != "sidecar") return false;
    if (requireSynced && shape.syncState != ShapeSyncState::Synced) return false;
    if (shape.binding.rowId < 0) return false;
    // The key is derived from the front occurrence alone, so a shape with none has no key and one
    // with several would be identified by just one of them.
    if (shape.occurrences.size() != 1) return false;
    const QByteArray bytes = canonicalGeometryBytes(*geometry);
    // Both comparisons are needed: the bytes tie the target to the current geometry, and the
    // digest must belong to those same bytes.
    if (bytes != target.geometryBytes || sha256(bytes) != target.geometryDigest) return false;
    if (!sourceIdentityKeyEqual(sourceIdentityKeyOf(shape.occurrences.front()), target.key)) return false;
    const ShapeRowBinding& b = shape.binding;
    return shape.source == target.source && shape.layer == target.layer && shape.datatype == target.datatype &&
           shape.cellName == target.cellName && shape.instancePath == target.instancePath &&
           shape.dbRowId == target.dbRowId && static_cast<std::int8_t>(b.layer) == target.bindingTableLayer &&
           b.shapeId == target.bindingShapeId && b.rowId == target.bindingRowId &&
           b.sourceLayer == target.bindingSourceLayer && b.sourceDataType == target.bindingSourceDatatype &&
           b.tableName == target.bindingTableName && b.sourceCellName == target.bindingSourceCellName &&
           b.shapeRef == target.bindingShapeRef && b.topCellName == target.bindingRootCellName &&
           b.instancePath == target.bindingInstancePath;
}

// A unique hit is not enough: it must also lead back to the target's own displayId. A key that is
// unique but belongs to another shape fails.
bool uniqueInIndex(const KLayoutSourceIdentityIndex& index, const PersistentEditTarget& target) {
    const SourceIdentityLookup found = index.lookup(target.key);
    return found.status == SourceIdentityStatus::Unique && found.count == 1 && found.shapeId == target.displayId;
}

// Accepts whole numbers from 0 to 100, both ends included: 100 passes, while 12.5, -1, 101 and NaN
// fail.
bool isAcceptedDose(double dose) { return std::isfinite(dose) && dose >= 0.0 && dose <= 100.0 && dose == std::floor(dose); }

}  // namespace

// The layout is fixed: 8 bytes of kind, 8 bytes of point count, then 16 bytes per point, so an
// outline with 4 canonical points gives 8 + 8 + 64 = 80 bytes. Changing the order or width makes
// every target built with the old rule fail the byte comparison.
QByteArray canonicalGeometryBytes(const DisplayShapeGeometry& geometry) {
    const DisplayGeometryPart& part = geometry.primaryPart;
    const std::vector<ShapePoint> points = canonicalPointSequence(part.kind, part.outline);
    if (points.empty() || part.kind == 0) return {};
    std::string bytes;
    appendBigEndian64(bytes, static_cast<std::uint64_t>(static_cast<std::int64_t>(part.kind)));
    appendBigEndian64(bytes, points.size());
    for (const ShapePoint& p : points) {
        // The cast keeps the two's complement pattern, so a coordinate of -1 is written as eight
        // 0xFF bytes and negative values stay distinct from positive ones.
        appendBigEndian64(bytes, static_cast<std::uint64_t>(p.x));
        appendBigEndian64(bytes, static_cast<std::uint64_t>(p.y));
    }
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// The index must have been built from the same document that is passed in, or the lookup answers
// for other shapes. The validity test stands before the lookup so that an invalid index is never
// queried.
bool verifyPersistentTarget(const DisplayDocument& document, const KLayoutSourceIdentityIndex& index,
                            const PersistentEditTarget& target, bool requireSynced) {
    return targetMatchesDocument(document, target, requireSynced) && index.isValid() && uniqueInIndex(index, target);
}

bool copyDocumentChecked(DisplayDocument& target, const DisplayDocument& source) {
    DisplayDocument fresh(source.topCellName());
    if (!fresh.restore(source.snapshot())) return false;
    target = std::move(fresh);
    return true;
}

// ---------------------------------------------------------------- session

PersistentEditSession::PersistentEditSession(std::int64_t layoutId, const DisplayDocument& document, std::int32_t mode)
    : layoutId_(layoutId), baseDocument_(document), mode_(mode) {
    // The state is cleared before the snapshot is taken, so baseSnapshot_ carries None even if the
    // given document was in the middle of an edit.
    baseDocument_.setEditState(DocumentEditState::None);
    baseSnapshot_ = baseDocument_.snapshot();
}

// Leaves the base document alone. The targets go too, so the next persistent edit has to be
// admitted with a new selection.
void PersistentEditSession::closeEdit() {
    workingDocument_.reset();
    undoStack_.clear();
    redoStack_.clear();
    dirty_ = false;
    targetId_.reset();
    targets_.clear();
}

// Back to the opening state; the edit stays open with its targets.
void PersistentEditSession::discardChanges() {
    // If the base snapshot cannot be restored, the working document, both stacks and the dirty
    // flag all stay as they were, and still fit each other.
    if (applySnapshot(baseSnapshot_, DocumentEditState::Editing)) {
        undoStack_.clear();
        redoStack_.clear();
        dirty_ = false;
    }
}

// Works with or without an open edit: setting the working document is what opens one. The undo and
// redo stacks are left to the caller, and the dirty flag is always cleared on success, so a caller
// restoring a modified state has to set it again afterwards, as step does.
bool PersistentEditSession::applySnapshot(const DisplayDocumentSnapshot& snapshot, DocumentEditState state) {
    DisplayDocumentSnapshot copy = snapshot;
    copy.editState = state;
    DisplayDocument document;
    if (!rebuild(copy, document)) return false;
    workingDocument_ = std::move(document);
    dirty_ = false;
    return true;
}

bool PersistentEditSession::beginEdit() {
    if (mode_ != 0 || isEditing()) return false;
    undoStack_.clear();
    redoStack_.clear();
    return applySnapshot(baseSnapshot_, DocumentEditState::Editing);
}

// The order of the checks decides which code the caller sees. An empty selection is answered
// before the index is looked at, and within a target the cheap checks on its own fields come
// before the document and index lookups. The first failing target ends the loop.
int admitPersistentEditTargets(const DisplayDocument& document, const KLayoutSourceIdentityIndex& index,
                               const std::vector<PersistentEditTarget>& targets) {
    if (targets.empty()) return 1;
    if (!index.isValid()) return 5;

    std::set<std::uint64_t> ids;
    std::set<SourceIdentityKey, SourceIdentityKeyOrder> keys;
    const PersistentEditTarget& first = targets.front();
    for (const PersistentEditTarget& target : targets) {
        if (target.displayId == 0) return 5;
        if (!ids.insert(target.displayId).second) return 5;
        // Two targets with different ids but one key stop here with 5, before the index lookup
        // could answer 4.
        if (!keys.insert(target.key).second) return 5;
        // Empty values are refused up front because two empty values compare equal: a shape
        // without outline points would otherwise match a target with empty bytes and digest.
        if (target.canonicalRequestSignature.empty() || target.sourceFileSignature.isEmpty() ||
            target.presentedViewportSignature.isEmpty() || target.geometryBytes.isEmpty() ||
            target.geometryDigest.isEmpty()) {
            return 5;
        }
        if (!sameCanvasState(target, first)) return 5;
        // Asked separately so that a vanished shape is reported as 2; targetMatchesDocument would
        // fail for it as well, but as 5.
        if (!document.findShape(target.displayId)) return 2;
        if (!targetMatchesDocument(document, target, true)) return 5;
        if (!uniqueInIndex(index, target)) return 4;
    }
    return 0;
}

// Admission runs against the base document before any member changes, so a refused selection
// leaves the session closed. The targets are stored only once the working document exists.
int PersistentEditSession::beginPersistentEdit(const std::vector<PersistentEditTarget>& targets) {
    if (mode_ != 1 || isEditing() || targets.empty()) return 1;
    const KLayoutSourceIdentityIndex index(baseDocument_);
    if (const int admitted = admitPersistentEditTargets(baseDocument_, index, targets); admitted != 0) return admitted;
    const PersistentEditTarget& first = targets.front();

    undoStack_.clear();
    redoStack_.clear();
    if (!applySnapshot(baseSnapshot_, DocumentEditState::Editing)) return 6;
    targets_ = targets;
    targetId_ = first.displayId;
    return 0;
}

// The edited document is rebuilt before either stack is touched, so a failure loses no history.
// The snapshot pushed for undo is the state before this edit, and redo is emptied because its
// snapshots no longer follow from the new state.
bool PersistentEditSession::pushEdit(const DisplayDocument& edited) {
    if (!isEditing() || workingDocument_->editState() == DocumentEditState::Conflict) return false;
    DisplayDocumentSnapshot snapshot = edited.snapshot();
    snapshot.editState = DocumentEditState::Modified;
    DisplayDocument rebuilt;
    if (!rebuild(snapshot, rebuilt)) return false;
    undoStack_.push_back(workingDocument_->snapshot());
    redoStack_.clear();
    workingDocument_ = std::move(rebuilt);
    dirty_ = true;
    return true;
}

// Undo and redo are the same move with the stacks swapped. After one edit the undo stack holds the
// opening state (Editing); undoing it puts the Modified snapshot on the redo stack and leaves the
// session not dirty, and redoing makes it dirty again.
bool PersistentEditSession::step(std::vector<DisplayDocumentSnapshot>& from, std::vector<DisplayDocumentSnapshot>& to) {
    if (!isEditing() || workingDocument_->editState() == DocumentEditState::Conflict || from.empty()) return false;
    // Must be taken before applySnapshot, which replaces the working document.
    DisplayDocumentSnapshot current = workingDocument_->snapshot();
    DisplayDocumentSnapshot previous = std::move(from.back());
    from.pop_back();
    const DocumentEditState state =
        previous.editState == DocumentEditState::None ? DocumentEditState::Editing : previous.editState;
    if (!applySnapshot(previous, state)) {
        // Puts the snapshot back, so a failed step leaves both stacks as they were.
        from.push_back(std::move(previous));
        return false;
    }
    to.push_back(std::move(current));
    // Has to follow applySnapshot, which clears the flag. The flag is derived from the restored
    // snapshot's own edit state.
    dirty_ = previous.editState == DocumentEditState::Modified || previous.editState == DocumentEditState::Conflict;
    return true;
}

bool PersistentEditSession::undo() { return step(undoStack_, redoStack_); }

bool PersistentEditSession::redo() { return step(redoStack_, undoStack_); }

// Adds nothing to the undo stack, and step refuses while the state is Conflict, so undo cannot
// lead out of it. Only Dirty shapes change their sync state; the rest keep theirs.
bool PersistentEditSession::markConflict() {
    if (!isEditing()) return false;
    DisplayDocumentSnapshot snapshot = workingDocument_->snapshot();
    snapshot.editState = DocumentEditState::Conflict;
    for (DisplayShapeId& shape : snapshot.shapes) {
        if (shape.syncState == ShapeSyncState::Dirty) shape.syncState = ShapeSyncState::Conflict;
    }
    DisplayDocument rebuilt;
    if (!rebuild(snapshot, rebuilt)) return false;
    workingDocument_ = std::move(rebuilt);
    dirty_ = true;
    return true;
}

bool PersistentEditSession::cancelEdit() {
    if (!isEditing()) return false;
    closeEdit();
    return true;
}

// Builds the new shape in a copy of the working document and hands it to pushEdit, so one insert
// is one undo step. Malformed requests and failed additions mark a conflict, whereas a foreign
// cell or an id already in use is refused and the edit goes on unchanged.
EditCommandCode PersistentEditSession::applyCanvasEdit(const ShapeInsertRequest& request) {
    if (mode_ == 1) return EditCommandRefused;
    if (!isEditing()) return EditCommandNoOpenEdit;
    // Testing the sign here keeps a negative id from becoming a huge unsigned one in the cast
    // below. A box of zero width or height is allowed.
    if (request.id <= 0 || request.maxX < request.minX || request.maxY < request.minY) {
        markConflict();
        return EditCommandFailed;
    }
    // This reference points into workingDocument_, which markConflict and pushEdit replace, so it
    // must not be read after either has run.
    const DisplayDocument& working = *workingDocument_;
    const std::string cell = request.cellName.empty() ? working.activeCellName() : request.cellName;
    if (cell != working.activeCellName()) return EditCommandRefused;
    const auto id = static_cast<std::uint64_t>(request.id);
    if (working.findShape(id)) return EditCommandRefused;

    DisplayShapeId shape;
    shape.displayId = id;
    shape.source = "sidecar";
    // With sourceLayer 7 and layer 2 the shape gets layer 7, while its binding keeps the canvas
    // layer 2. With sourceLayer -1 both come from layer 2. The datatype follows the same rule,
    // with canvasDatatype keeping the canvas value.
    shape.layer = request.sourceLayer >= 0 ? request.sourceLayer : request.layer;
    shape.datatype = request.sourceDatatype >= 0 ? request.sourceDatatype : request.datatype;
    shape.canvasDatatype = request.datatype;
    shape.cellName = cell;
    shape.instancePath = request.instancePath;
    shape.dbRowId = request.id;
    shape.binding.layer = static_cast<std::uint8_t>(request.layer);
    shape.binding.shapeId = request.id;
    shape.binding.rowId = request.id;
    shape.binding.sourceLayer = shape.layer;
    shape.binding.sourceDataType = shape.datatype;
    shape.binding.sourceCellName = request.sourceCellName.empty() ? cell : request.sourceCellName;
    shape.binding.topCellName = working.topCellName();
    shape.binding.tableName = "local_shapes";
    shape.binding.instancePath = request.instancePath;
    shape.minX = request.minX;
    shape.minY = request.minY;
    shape.maxX = request.maxX;
    shape.maxY = request.maxY;
    shape.syncState = ShapeSyncState::Dirty;
    shape.dose = request.dose;
    shape.extra = request.extra;
    shape.orgID = request.orgID;
    shape.groupID = request.groupID;
    // The single occurrence built here takes the request's source fields as they are, without the
    // fallbacks applied to the shape and its binding.
    if (request.occurrences.empty()) {
        SourceOccurrence o;
        o.sourceShapeOrdinal = request.sourceShapeOrdinal;
        o.sourceCellName = request.sourceCellName;
        o.instancePath = request.instancePath;
        o.layer = request.sourceLayer;
        o.datatype = request.sourceDatatype;
        shape.occurrences.push_back(o);
    } else {
        shape.occurrences = SourceOccurrences(request.occurrences);
    }

    DisplayDocument copy = working;
    if (!copy.addShape(shape)) {
        markConflict();
        return EditCommandFailed;
    }
    DisplayShapeGeometry geometry;
    if (!parseWktToDisplayGeometry(id, request.wkt, geometry)) {
        // An unreadable text keeps its place as the shape's text; the shape
        // is drawn as its bounding rectangle.
        geometry = {};
        geometry.displayId = id;
        geometry.shapeType = 2;
        geometry.wkt = request.wkt;
        DisplayGeometryPart box;
        box.kind = 3;
        box.closed = true;
        // The ring repeats its first corner to close itself: a box from (0,0) to (10,5) becomes
        // (0,0), (10,0), (10,5), (0,5), (0,0).
        box.outline = {{request.minX, request.minY},
                       {request.maxX, request.minY},
                       {request.maxX, request.maxY},
                       {request.minX, request.maxY},
                       {request.minX, request.minY}};
        geometry.primaryPart = box;
        geometry.parts = {box};
        geometry.updatePointStatistics();
    }
    if (!copy.setShapeGeometry(geometry)) {
        markConflict();
        return EditCommandFailed;
    }
    return pushEdit(copy) ? EditCommandDone : EditCommandFailed;
}

// Mode 0 passes the base and the edited snapshot straight to the store. Mode 1 first proves that
// the shape ids are unchanged and that each target still matches, and only then touches the store.
// Both paths meet at the end, where the saved snapshot becomes the new base.
int PersistentEditSession::commitToStore(KLayoutEditStore& store) {
    if (!isEditing()) return 2;
    if (!dirty_) {
        closeEdit();
        return 1;
    }
    DisplayDocumentSnapshot after = workingDocument_->snapshot();

    if (mode_ == 0) {
        if (store.persist(layoutId_, baseSnapshot_, after).code != EditStoreDone) {
            markConflict();
            return 3;
        }
    } else {
        const DisplayDocument& working = *workingDocument_;
        // Together with the baseIds check further down, this shows that no shape was removed or
        // added. A removed shape resets the edit to its opening state, while an added one marks a
        // conflict.
        for (const DisplayShapeId& shape : baseSnapshot_.shapes) {
            if (!working.findShape(shape.displayId)) {
                discardChanges();
                return 2;
            }
        }
        if (!targetId_ || targets_.empty() || *targetId_ != targets_.front().displayId) {
            markConflict();
            return 2;
        }
        // Each document needs its own index, because a target is verified once against the base
        // and once against the working document.
        const KLayoutSourceIdentityIndex baseIndex(baseDocument_);
        const KLayoutSourceIdentityIndex workingIndex(working);
        std::set<std::uint64_t> seen;
        bool anyChanged = false;
        for (const PersistentEditTarget& target : targets_) {
            if (!seen.insert(target.displayId).second) {
                markConflict();
                return 2;
            }
            if (!sameCanvasState(target, targets_.front()) ||
                !verifyPersistentTarget(baseDocument_, baseIndex, target, true)) {
                markConflict();
                return 2;
            }
            const std::optional<DisplayShapeId> edited = working.findShape(target.displayId);
            if (!edited) {
                discardChanges();
                return 2;
            }
            // The dereference relies on the verification just above, which has already found this
            // shape in the base document.
            const DisplayShapeId original = *baseDocument_.findShape(target.displayId);
            // Synced is not required here, since an edited shape may be Dirty. The orgID and
            // groupID are not part of a target, so they are compared with the base shape.
            if (!verifyPersistentTarget(working, workingIndex, target, false) || edited->orgID != original.orgID ||
                edited->groupID != original.groupID) {
                markConflict();
                return 2;
            }
            // Only a changed dose has to be acceptable: a stored 12.5 that was left alone passes,
            // but changing 13 to 12.5 is refused.
            const bool doseChanged = edited->dose != original.dose;
            if (doseChanged && !isAcceptedDose(edited->dose)) {
                markConflict();
                return 2;
            }
            if (doseChanged || edited->extra != original.extra) anyChanged = true;
        }
        std::set<std::uint64_t> baseIds;
        for (const DisplayShapeId& shape : baseSnapshot_.shapes) baseIds.insert(shape.displayId);
        for (const DisplayShapeId& shape : after.shapes) {
            if (baseIds.count(shape.displayId) == 0) {
                markConflict();
                return 2;
            }
        }
        // The dirty flag alone does not prove a difference: a dose taken from 5 to 6 and back to 5
        // by two edits is dirty yet equal to the base.
        if (!anyChanged) {
            markConflict();
            return 2;
        }

        // Each store step runs only if the one before it succeeded, so the first failure stays in
        // stored and leads to a single rollback.
        EditStoreResult stored = store.stage(layoutId_, baseSnapshot_, after);
        if (stored.code == EditStoreDone) stored = store.verify(layoutId_, after);
        if (stored.code == EditStoreDone) stored = store.commit();
        if (stored.code != EditStoreDone) {
            const bool rolledBack = store.rollback().code == EditStoreDone;
            markConflict();
            return rolledBack ? 3 : 5;
        }
    }

    // The store has the data by now, so Dirty entries become Synced. The next persistent edit
    // depends on this, because admission requires Synced shapes.
    for (DisplayShapeId& shape : after.shapes) {
        if (shape.syncState == ShapeSyncState::Dirty) shape.syncState = ShapeSyncState::Synced;
    }
    for (DisplayCell& cell : after.cells) {
        if (cell.syncState == ShapeSyncState::Dirty) cell.syncState = ShapeSyncState::Synced;
    }
    for (DisplayInstance& instance : after.instances) {
        if (instance.syncState == ShapeSyncState::Dirty) instance.syncState = ShapeSyncState::Synced;
    }
    after.editState = DocumentEditState::None;
    DisplayDocument committed;
    // Returning here leaves the working document, the stacks and the old base untouched, although
    // the store already holds the new data.
    if (!rebuild(after, committed)) return 4;
    baseDocument_ = std::move(committed);
    baseSnapshot_ = baseDocument_.snapshot();
    closeEdit();
    return 0;
}

// ---------------------------------------------------------------- tab-facing codes

EditCommandCode inMemoryBeginCode(PersistentEditSession& session) {
    if (session.isEditing()) return EditCommandRefused;
    return session.beginEdit() ? EditCommandDone : EditCommandFailed;
}

// The two number ranges overlap but differ, so a raw result must not be used as a command code:
// result 4 becomes code 5, and result 5 becomes code 6. Result 6 falls to the default.
EditCommandCode editResultCode(int beginPersistentEditResult) {
    switch (beginPersistentEditResult) {
        case 0:
            return EditCommandDone;
        case 1:
            return EditCommandRefused;
        case 2:
            return EditCommandShapeMissing;
        case 4:
            return EditCommandIdentityNotUnique;
        case 5:
            return EditCommandSelectionCheckFailed;
        default:
            return EditCommandFailed;
    }
}

// Refused covers every way step can fail: no open edit, a conflict, an empty stack or a snapshot
// that cannot be restored.
EditCommandCode undoCode(PersistentEditSession& session) { return session.undo() ? EditCommandDone : EditCommandRefused; }

EditCommandCode redoCode(PersistentEditSession& session) { return session.redo() ? EditCommandDone : EditCommandRefused; }

// Nothing to save counts as done, because the edit was closed. Results 3 and 5 share one code, so
// a caller that must know whether the rollback worked needs the raw result. Result 4 falls to the
// default.
EditCommandCode commitCode(int commitToStoreResult) {
    switch (commitToStoreResult) {
        case 0:
        case 1:
            return EditCommandDone;
        case 2:
            return EditCommandRefused;
        case 3:
        case 5:
            return EditCommandStoreFailure;
        default:
            return EditCommandFailed;
    }
}
