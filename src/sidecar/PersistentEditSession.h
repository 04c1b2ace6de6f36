#pragma once

// The edit state of one layout tab backed by a layout sidecar: the last
// committed document, the document being edited, undo and redo as full
// snapshots, a dirty flag and, for a persistent edit, the admitted selection.
//
// States: Closed (no working document) -> Open-clean (editing) -> Open-
// modified (modified, dirty) -> Conflict (Dirty shapes turned Conflict; undo,
// redo and further edits refused). cancelEdit and a successful commit close
// the edit from any open state.
//  - Mode 0 (in-memory): the edit opens on the whole document and commits
//    through the store's persist.
//  - Mode 1 (persistent): the edit opens only on a selection of sidecar
//    shapes whose identity and geometry check out; at commit only dose and
//    extra text of the selected shapes may have changed, every check is
//    repeated, and the store runs stage, verify and commit, rolling back on
//    any failure.
// Every refusal leaves everything as it was unless a conflict is marked; a
// document that cannot be rebuilt never replaces the working or base
// document. GUI thread only; no locks.

#include <QByteArray>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "display_model/DisplayDocument.h"
#include "sidecar/KLayoutSidecarEditStore.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"

// The admitted description of one selected shape, built by the tab from its
// document and from the canvas state at selection time.
struct PersistentEditTarget {
    std::uint64_t displayId = 0;
    SourceIdentityKey key;
    std::string source;
    std::int32_t layer = 0;
    std::int32_t datatype = 0;
    std::string cellName;
    std::string instancePath;
    std::int64_t dbRowId = -1;
    std::int8_t bindingTableLayer = -1;
    std::int64_t bindingShapeId = -1;
    std::int64_t bindingRowId = -1;
    std::int32_t bindingSourceLayer = -1;
    std::int32_t bindingSourceDatatype = -1;
    std::string bindingTableName;
    std::string bindingSourceCellName;
    std::string bindingShapeRef;
    std::string bindingRootCellName;
    std::string bindingInstancePath;
    QByteArray geometryBytes;
    QByteArray geometryDigest;
    // The canvas state; identical in every target of one selection.
    std::string canonicalRequestSignature;
    QByteArray sourceFileSignature;
    QByteArray presentedViewportSignature;
    std::uint64_t openGeneration = 0;
    std::uint64_t presentGeneration = 0;
};

// The pending result of the tab's insert command.
struct ShapeInsertRequest {
    std::int64_t id = 0;
    std::string cellName;  // empty: the active cell
    std::int32_t layer = 0;
    std::int32_t datatype = 0;
    std::int64_t minX = 0;
    std::int64_t minY = 0;
    std::int64_t maxX = 0;
    std::int64_t maxY = 0;
    std::string wkt;
    double dose = 0.0;
    std::string extra;
    std::int64_t orgID = -1;
    std::int64_t groupID = -1;
    std::int64_t sourceShapeOrdinal = 0;
    std::string sourceCellName;
    std::string instancePath;
    std::int32_t sourceLayer = -1;  // negative: the canvas layer
    std::int32_t sourceDatatype = -1;
    std::vector<SourceOccurrence> occurrences;
};

// A document with the snapshot taken of it when the checkpoint was made.
struct DocumentCheckpoint {
    explicit DocumentCheckpoint(const DisplayDocument& source) : document(source), snapshot(document.snapshot()) {}

    DisplayDocument document;
    DisplayDocumentSnapshot snapshot;
};

// Rebuilds the source into a fresh document and assigns it to target only
// when the rebuild succeeds; target stays unchanged otherwise.
bool copyDocumentChecked(DisplayDocument& target, const DisplayDocument& source);

enum EditCommandCode : std::int32_t {
    EditCommandDone = 0,
    EditCommandNoOpenEdit = 1,
    EditCommandShapeMissing = 2,
    EditCommandIdentityNotUnique = 5,
    EditCommandSelectionCheckFailed = 6,
    EditCommandRefused = 8,
    EditCommandStoreFailure = 9,
    EditCommandFailed = 10,
};

class PersistentEditSession {
public:
    PersistentEditSession(std::int64_t layoutId, const DisplayDocument& document, std::int32_t mode);

    const DisplayDocument& baseDocument() const { return baseDocument_; }
    const DisplayDocument* workingDocument() const { return workingDocument_ ? &*workingDocument_ : nullptr; }
    bool isEditing() const { return workingDocument_.has_value(); }
    bool isDirty() const { return dirty_; }
    std::int32_t mode() const { return mode_; }
    bool canUndo() const { return isEditing() && !undoStack_.empty(); }
    bool canRedo() const { return isEditing() && !redoStack_.empty(); }

    bool beginEdit();
    // 0 opened, 1 not allowed, 2 a target's shape is missing, 4 identity
    // lookup not unique, 5 a check failed, 6 the working document cannot be
    // built.
    int beginPersistentEdit(const std::vector<PersistentEditTarget>& targets);
    bool applySnapshot(const DisplayDocumentSnapshot& snapshot, DocumentEditState state);
    bool pushEdit(const DisplayDocument& edited);
    EditCommandCode applyCanvasEdit(const ShapeInsertRequest& request);
    bool undo();
    bool redo();
    bool markConflict();
    bool cancelEdit();
    // 0 saved, 1 nothing to save (edit closed), 2 refused or conflict, 3 store
    // failure rolled back, 4 committed but the new base document cannot be
    // built (the edit stays open and dirty), 5 store failure and the rollback
    // failed.
    int commitToStore(KLayoutEditStore& store);

private:
    std::int64_t layoutId_;
    DisplayDocument baseDocument_;
    DisplayDocumentSnapshot baseSnapshot_;
    std::optional<DisplayDocument> workingDocument_;
    std::vector<DisplayDocumentSnapshot> undoStack_;
    std::vector<DisplayDocumentSnapshot> redoStack_;
    bool dirty_ = false;
    std::int32_t mode_;
    std::optional<std::uint64_t> targetId_;
    std::vector<PersistentEditTarget> targets_;

    bool step(std::vector<DisplayDocumentSnapshot>& from, std::vector<DisplayDocumentSnapshot>& to);
    void closeEdit();
    void discardChanges();
};

// Kind, point count and the points of the main part's outline in canonical
// order, each as 8 big-endian bytes; no hole section. Empty for kind 0 or no
// points. The tab computes its targets' bytes with the same rule.
QByteArray canonicalGeometryBytes(const DisplayShapeGeometry& geometry);

// What beginPersistentEdit answers for these targets on a session over the
// document (its edit state aside), given the document's map-mode identity
// index, without the copy, snapshot and index the session makes first: 0
// admitted, otherwise the refusal code. A session over a document admits
// what this admits, since a document's own snapshot always restores.
int admitPersistentEditTargets(const DisplayDocument& document, const KLayoutSourceIdentityIndex& index,
                               const std::vector<PersistentEditTarget>& targets);

bool verifyPersistentTarget(const DisplayDocument& document, const KLayoutSourceIdentityIndex& index,
                            const PersistentEditTarget& target, bool requireSynced);

EditCommandCode inMemoryBeginCode(PersistentEditSession& session);
EditCommandCode editResultCode(int beginPersistentEditResult);
EditCommandCode undoCode(PersistentEditSession& session);
EditCommandCode redoCode(PersistentEditSession& session);
EditCommandCode commitCode(int commitToStoreResult);
