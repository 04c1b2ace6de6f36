// Taking a new document from outside the tab. A replacement either completes
// (document, view-state binding and, on the persistent canvas, the installed
// layout change together and an open edit ends) or leaves the tab as it was.
// The selection survives by source identity, since display ids do not.

#include <QPointer>
#include <QThreadPool>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "display/DocumentSyncCopies.h"
#include "display/ShapePropertySave.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"
#include "tabs/ShapeDrawDialog.h"
#include "tabs/ShapeInstanceRow.h"
#include "utils/BackgroundPool.h"
#include "utils/DefaultCellName.h"
#include "utils/FallbackCounts.h"

namespace {

bool isDatabaseRecord(const DisplayShapeId& shape) {
    return shape.source == "db" || shape.source == "cut_result" || shape.source == "sidecar";
}

// A path that is the old top cell, or starts with it and "/", moves to the
// new top cell with the rest of the path kept.
void renameTopCell(SourceIdentityKey& key, const std::string& oldTop, const std::string& newTop) {
    if (key.instancePath == oldTop) {
        key.instancePath = newTop;
    } else if (key.instancePath.size() > oldTop.size() && key.instancePath.compare(0, oldTop.size(), oldTop) == 0 &&
               key.instancePath[oldTop.size()] == '/') {
        key.instancePath = newTop + key.instancePath.substr(oldTop.size());
    }
    if (key.sourceCellName == oldTop) key.sourceCellName = newTop;
}

// Saved rows by (table name, row id); std::string orders byte-wise with the
// shorter of two common-prefix names first.
using SavedRowIndex = std::map<std::pair<std::string, std::int64_t>, const ShapePropertyEdit*>;

// The saved edit of the shape's row (null when its row was not saved);
// false, with the resolver's reason, when the shape has no row.
bool findSavedEdit(ShapeRowResolver& resolver, const SavedRowIndex& saved, const DisplayShapeId& shape,
                   const ShapePropertyEdit*& edit, QString& message) {
    edit = nullptr;
    // A source shape placed several times has a database row per
    // placement and no single row of its own: the rows carry the saved
    // properties, and the shape, which names them all, has none to follow.
    if (shape.source == "sidecar" && shape.occurrences.size() > 1) return true;
    ShapeRowKey key;
    if (!resolver.resolve(shape, key, message)) return false;
    const auto found = saved.find({key.tableName, key.rowId});
    if (found != saved.end()) edit = found->second;
    return true;
}

}  // namespace

bool ShapeDrawDialog::canAcceptPublishedDocument() const {
    if (isEdbSource()) return false;
    if (canvasMode_ == 0) return !editing_;
    return !editing_ || !hasUnsavedEdits();
}

void ShapeDrawDialog::refreshDocumentCheckpoint() {
    if (documentCheckpoint_ && copyDocumentChecked(documentCheckpoint_->document, document_)) {
        documentCheckpoint_->snapshot = documentCheckpoint_->document.snapshot();
        return;
    }
    documentCheckpoint_.emplace(document_);
}

void ShapeDrawDialog::takeLegacyDocument(const DisplayDocument& document) {
    if (isEdbSource() || hasUnsavedEdits()) return;
    viewState_.clearViewMarks();
    document_ = document;
    resetEditSession();
    refreshDocumentCheckpoint();
    viewState_.bindSourceAndClearSelection(&document_);
    updateEditButtons();
    updateIngestActionButton();
    ToUpdate();
}

void ShapeDrawDialog::setDocument(const DisplayDocument& document) {
    if (canvasMode_ == 0) {
        bindDocument(document, nullptr, nullptr);
        return;
    }
    takeLegacyDocument(document);
}

void ShapeDrawDialog::setAllShapesSyncState(ShapeSyncState state) {
    // A native layout an import or a re-ingest installed is not drawn from
    // the document: building the canvas from it would put back what the tab
    // held before (for a tab opened from the list, its old rows with the
    // placed outline of a selected shape, which the placement turns again).
    // The document is replaced when the layout is published or rolled back.
    if (canvasMode_ == 0 && host_ && host_->isPreparedNativeMode()) return;
    // The legacy refusals come before the copy: a dirty edit must not pay for it.
    if (canvasMode_ != 0 && (isEdbSource() || hasUnsavedEdits())) return;
    setDocument(copyDocumentWithSyncState(document_, state));
}

// The selection as source identity keys, one list per selected shape; empty
// when a selected shape cannot be named that way.
std::vector<std::vector<SourceIdentityKey>> ShapeDrawDialog::rememberSelection(const DisplayDocument& document) const {
    std::vector<std::vector<SourceIdentityKey>> remembered;
    const std::string& oldTop = document_.topCellName();
    const std::string& newTop = document.topCellName();
    const auto selected = viewState_.selectedShapes();
    for (const SelectedShapeRecord& record : *selected) {
        if (!isDatabaseRecord(record.shape) || record.shape.occurrences.empty()) return {};
        std::vector<SourceIdentityKey> keys;
        keys.reserve(record.shape.occurrences.size());
        for (const SourceOccurrence& occurrence : record.shape.occurrences) {
            SourceIdentityKey key = sourceIdentityKeyOf(occurrence);
            if (oldTop != newTop) renameTopCell(key, oldTop, newTop);
            keys.push_back(std::move(key));
        }
        remembered.push_back(std::move(keys));
    }
    return remembered;
}

bool ShapeDrawDialog::bindDocument(const DisplayDocument& document, QString* reason, bool* rollbackFailed) {
    return bindBuiltDocument(document, nullptr, reason, rollbackFailed);
}

bool ShapeDrawDialog::bindBuiltDocument(const DisplayDocument& document,
                                        const std::shared_ptr<DocumentInstallCandidate>& built, QString* reason,
                                        bool* rollbackFailed) {
    if (canvasMode_ != 0 || !host_) {
        if (reason != nullptr) *reason = QStringLiteral("persistent canvas host is unavailable");
        return false;
    }
    const std::vector<std::vector<SourceIdentityKey>> remembered = rememberSelection(document);

    std::shared_ptr<const KLayoutSourceIdentityIndex> index;
    QString message;
    bool hostRollbackFailed = false;
    const bool installed =
        built ? host_->installBuiltDocument(built, DisplayDocument(document), index, &message, &hostRollbackFailed)
              : host_->installDocument(DisplayDocument(document), 0, index, &message, &hostRollbackFailed);
    if (!installed) {
        if (rollbackFailed != nullptr) *rollbackFailed = hostRollbackFailed;
        if (reason != nullptr) *reason = message;
        emit persistentOpenFailed(message);
        return false;
    }
    if (rollbackFailed != nullptr) *rollbackFailed = false;
    takeInstalledDocument(document, index, remembered);
    return true;
}

void ShapeDrawDialog::startBindDocument(const DisplayDocument& document, BindDone done) {
    if (canvasMode_ != 0 || !host_) {
        const QString reason = QStringLiteral("persistent canvas host is unavailable");
        if (done) done(false, reason, false);
        return;
    }
    const QPointer<ShapeDrawDialog> guard(this);
    host_->startInstallDocument(
        document, 0,
        [guard, document, done](bool installed, std::shared_ptr<const KLayoutSourceIdentityIndex> index,
                                const QString& message, bool reloadRequired) {
            if (!guard) return;
            if (!installed) {
                emit guard->persistentOpenFailed(message);
                if (done) done(false, message, reloadRequired);
                return;
            }
            // The selection as it stands when the new layout is shown.
            guard->takeInstalledDocument(document, index, guard->rememberSelection(document));
            if (done) done(true, QString(), false);
        });
}

void ShapeDrawDialog::takeInstalledDocument(const DisplayDocument& document,
                                            const std::shared_ptr<const KLayoutSourceIdentityIndex>& index,
                                            const std::vector<std::vector<SourceIdentityKey>>& remembered) {
    std::vector<std::uint64_t> keptIds;
    if (index && !remembered.empty()) {
        bool allResolved = true;
        for (const auto& keys : remembered) {
            std::uint64_t shapeId = 0;
            for (const SourceIdentityKey& key : keys) {
                const SourceIdentityLookup found = index->lookup(key);
                if (found.status != SourceIdentityStatus::Unique || (shapeId != 0 && found.shapeId != shapeId)) {
                    allResolved = false;
                    break;
                }
                shapeId = found.shapeId;
            }
            if (!allResolved || shapeId == 0) {
                allResolved = false;
                break;
            }
            keptIds.push_back(shapeId);
        }
        if (!allResolved) keptIds.clear();
    }

    viewState_.clearViewMarks();
    // The content replaced may be the last copy of a large document: it is
    // freed on a worker.
    auto replaced = std::make_shared<DisplayDocument>(std::move(document_));
    document_ = document;
    backgroundPool().start([replaced = std::move(replaced)]() mutable { replaced.reset(); });
    resetEditSession();
    viewState_.bindSourceAndClearSelection(&document_);
    host_->bindDocument(&document_, index, true);
    if (!keptIds.empty()) viewState_.selectByDisplayIds(keptIds, false);
    updateEditButtons();
    updateIngestActionButton();
    emit displayDocumentChanged();
    if (isVisible()) {
        updateEditButtons();
        host_->refreshOverlay();
        host_->update();
    }
}

bool ShapeDrawDialog::canTakeSavedShapeProperties(QString& message) const {
    if (isEdbSource()) {
        message = tr("EDB 仅供查看。");
        return false;
    }
    if (canvasMode_ != 0 || !host_ || hasUnsavedEdits() || document_.hasUnsyncedItems() || gdsIngestState_ == 7) {
        message = tr("同一数据库的画布正在编辑或加载，请先完成当前操作。");
        return false;
    }
    return true;
}

bool ShapeDrawDialog::applySavedShapeProperties(sqlite3* connection,
                                                const std::vector<ShapePropertyEdit>& savedProperties,
                                                QString& message) {
    if (!canTakeSavedShapeProperties(message)) return false;
    const bool geometryEdited = std::any_of(savedProperties.begin(), savedProperties.end(),
                                            [](const ShapePropertyEdit& edit) { return edit.geometryEdited; });
    if (!geometryEdited) {
        const std::optional<ShapeDoses> doses =
            savedDosesOfShapes(connection, document_, savedProperties, message, {}, keptShapeRows().get());
        return doses && writeShapeDoses(*doses, nullptr, message);
    }
    bool geometryChanged = false;
    std::optional<DisplayDocument> rebuilt =
        rebuildWithSavedShapeProperties(connection, document_, savedProperties, message, geometryChanged, {});
    if (!rebuilt) return false;
    if (geometryChanged) return bindDocument(*rebuilt, &message, nullptr);

    document_ = std::move(*rebuilt);
    viewState_.bindSourceAndClearSelection(&document_);
    host_->bindDocument(&document_, nullptr, false);
    ToUpdate();
    return true;
}

bool ShapeDrawDialog::takeSavedShapeProperties(std::optional<DisplayDocument> rebuilt, const QString& rebuildFailure,
                                               bool geometryChanged, std::uint64_t baseStamp, sqlite3* connection,
                                               const std::vector<ShapePropertyEdit>& savedProperties, QString& message,
                                               const std::shared_ptr<DocumentInstallCandidate>& built) {
    if (!canTakeSavedShapeProperties(message)) return false;
    // The tab changed its document while the worker rebuilt the copy: the
    // rebuild is done again here, from what the tab now shows.
    if (document_.contentStamp() != baseStamp) return applySavedShapeProperties(connection, savedProperties, message);
    if (!rebuilt) {
        message = rebuildFailure;
        return false;
    }
    if (geometryChanged) {
        if (!built) countFallback(Fallback::SaveLayoutBuiltOnGuiThread);
        return bindBuiltDocument(*rebuilt, built, &message, nullptr);
    }
    swapDocumentOfSameShapes(std::move(*rebuilt));
    return true;
}

bool ShapeDrawDialog::takeSavedShapeDoses(const std::shared_ptr<const ShapeDoses>& doses, const QString& failure,
                                          std::uint64_t baseShapesStamp, sqlite3* connection,
                                          const std::vector<ShapePropertyEdit>& savedProperties, ShapeDoses& previous,
                                          QString& message, std::shared_ptr<DosedDocument> dosed) {
    // A copy not taken holds as many shapes as the document: freed on a worker.
    struct Away {
        std::shared_ptr<DosedDocument>& dosed;
        ~Away() {
            if (dosed) backgroundPool().start([away = std::move(dosed)]() mutable { away.reset(); });
        }
    } away{dosed};
    if (!canTakeSavedShapeProperties(message)) return false;
    if (document_.shapesStamp() != baseShapesStamp) {
        // The shapes the worker resolved are not the tab's any more: the
        // doses are found again from what the tab now shows, and the canvas
        // is bound to it anew.
        countFallback(Fallback::DoseSaveShapesChanged);
        const std::optional<ShapeDoses> found =
            savedDosesOfShapes(connection, document_, savedProperties, message, {}, keptShapeRows().get());
        if (!found || !writeShapeDoses(*found, &previous, message)) return false;
        host_->bindDocument(&document_, nullptr, false);
        return true;
    }
    if (!doses) {
        message = failure;
        return false;
    }
    if (dosed && !document_.ownsShapes() && document_.contentStamp() == dosed->baseStamp) {
        previous = std::move(dosed->previous);
        swapDocumentOfSameShapes(std::move(dosed->document));
        dosed.reset();
        return true;
    }
    return writeShapeDoses(*doses, &previous, message);
}

void ShapeDrawDialog::putBackShapeDoses(const ShapeDoses& previous) {
    QString ignored;
    writeShapeDoses(previous, nullptr, ignored);
}

bool ShapeDrawDialog::writeShapeDoses(const ShapeDoses& doses, ShapeDoses* previous, QString& message) {
    // A copy that still shares the shapes (a worker's, a snapshot's) keeps
    // them: they are copied once, for this document.
    if (!document_.ownsShapes()) countFallback(Fallback::DoseSaveCopiedShapes);
    if (!document_.setShapeDoses(doses, previous)) {
        message = tr("无法建立更新后的图形文档。");
        return false;
    }
    // The selection holds copies of the shapes with their old doses: it is
    // made again by the caller.
    viewState_.bindSourceAndClearSelection(&document_);
    ToUpdate();
    return true;
}

void ShapeDrawDialog::swapDocumentOfSameShapes(DisplayDocument document) {
    // Same shapes, ids, occurrences and geometry as the bound document: the
    // canvas keeps its layout and its identity index, which describe exactly
    // these, and reads the new values through the same document address.
    auto replaced = std::make_shared<DisplayDocument>(std::move(document_));
    document_ = std::move(document);
    backgroundPool().start([replaced = std::move(replaced)]() mutable { replaced.reset(); });
    viewState_.bindSourceAndClearSelection(&document_);
    ToUpdate();
}

std::optional<DisplayDocument> ShapeDrawDialog::rebuildWithSavedShapeProperties(
    sqlite3* connection, const DisplayDocument& base, const std::vector<ShapePropertyEdit>& savedProperties,
    QString& message, bool& geometryChanged, const std::function<bool()>& cancelled) {
    geometryChanged = false;
    const bool geometryEdited = std::any_of(savedProperties.begin(), savedProperties.end(),
                                            [](const ShapePropertyEdit& edit) { return edit.geometryEdited; });
    if (!geometryEdited) {
        const std::optional<ShapeDoses> doses =
            savedDosesOfShapes(connection, base, savedProperties, message, cancelled);
        if (!doses) return std::nullopt;
        return documentWithDoses(base, *doses, message);
    }
    std::optional<DisplayDocumentSnapshot> snapshot = patchWithSavedShapeProperties(
        connection, base.snapshot(), savedProperties, message, geometryChanged, cancelled);
    if (!snapshot) return std::nullopt;
    return documentOfPatchedSnapshot(*snapshot, message);
}

std::optional<DisplayDocument> ShapeDrawDialog::documentOfPatchedSnapshot(const DisplayDocumentSnapshot& snapshot,
                                                                          QString& message) {
    DisplayDocument rebuilt(defaultCellName());
    if (!rebuilt.restore(snapshot)) {
        message = tr("无法建立更新后的图形文档。");
        return std::nullopt;
    }
    return rebuilt;
}

std::optional<ShapeDrawDialog::ShapeDoses> ShapeDrawDialog::savedDosesOfShapes(
    sqlite3* connection, const DisplayDocument& base, const std::vector<ShapePropertyEdit>& savedProperties,
    QString& message, const std::function<bool()>& cancelled, const SortedShapeInstances* kept) {
    auto saved = std::make_unique<SavedRowIndex>();
    for (const ShapePropertyEdit& edit : savedProperties) {
        (*saved)[{edit.baseline.tableName, edit.baseline.rowId}] = &edit;
    }
    if (kept != nullptr && kept->shapesStamp == base.shapesStamp() && kept->noShapeRefused) {
        // Every shape the walk below asks has its row among the kept ones,
        // found as the walk finds it, and no other shape has one: the walk
        // would refuse nothing, and its shapes of a saved row are those.
        ShapeDoses doses;
        for (const auto& [row, edit] : *saved) {
            auto at = std::lower_bound(kept->rows.begin(), kept->rows.end(), row.second,
                                       [](const SortedShapeInstances::Row& r, std::int64_t id) { return r.rowId < id; });
            for (; at != kept->rows.end() && at->rowId == row.second; ++at) {
                if (kept->tables[at->table] == row.first) doses.emplace_back(at->displayId, edit->dose);
            }
        }
        std::sort(doses.begin(), doses.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        return doses;
    }
    // The walk of patchWithSavedShapeProperties over the shapes, in the same
    // order with the same refusals, without copying a shape: a whole pass,
    // and a read of every source row, where the kept rows were not made yet
    // or a shape is refused its row.
    countFallback(Fallback::DoseSaveAskedEveryShape);
    auto resolver = std::make_unique<ShapeRowResolver>(connection);
    ShapeDoses doses;
    std::size_t visited = 0;
    for (const auto& [displayId, shape] : base.shapeMap()) {
        if (cancelled && (++visited & 0xfffU) == 0 && cancelled()) {
            message = QString::fromUtf8(kShapeSaveCancelledText);
            auto leftovers = std::make_shared<std::tuple<std::unique_ptr<SavedRowIndex>, std::unique_ptr<ShapeRowResolver>>>(
                std::move(saved), std::move(resolver));
            backgroundPool().start([leftovers = std::move(leftovers)]() mutable { leftovers.reset(); });
            return std::nullopt;
        }
        const ShapePropertyEdit* edit = nullptr;
        if (!findSavedEdit(*resolver, *saved, shape, edit, message)) return std::nullopt;
        if (edit != nullptr) doses.emplace_back(displayId, edit->dose);
    }
    return doses;
}

std::optional<DisplayDocument> ShapeDrawDialog::documentWithDoses(const DisplayDocument& base, const ShapeDoses& doses,
                                                                  QString& message) {
    DisplayDocument dosed = base;
    if (!dosed.setShapeDoses(doses)) {
        message = tr("无法建立更新后的图形文档。");
        return std::nullopt;
    }
    return dosed;
}

std::optional<DisplayDocumentSnapshot> ShapeDrawDialog::patchWithSavedShapeProperties(
    sqlite3* connection, DisplayDocumentSnapshot snapshot, const std::vector<ShapePropertyEdit>& savedProperties,
    QString& message, bool& geometryChanged, const std::function<bool()>& cancelled) {
    // A large batch's index, the copy and the resolver's rows are many small
    // nodes: after a cancel they are freed on the pool, so that the save
    // answers at once.
    auto saved = std::make_unique<SavedRowIndex>();
    for (const ShapePropertyEdit& edit : savedProperties) {
        (*saved)[{edit.baseline.tableName, edit.baseline.rowId}] = &edit;
    }

    // Geometries are in display-id order, as the shapes are.
    std::map<std::uint64_t, std::vector<std::size_t>> geometriesById;
    geometryChanged = false;
    auto resolver = std::make_unique<ShapeRowResolver>(connection);
    std::size_t visited = 0;
    for (DisplayShapeId& shape : snapshot.shapes) {
        if (cancelled && (++visited & 0xfffU) == 0 && cancelled()) {
            message = QString::fromUtf8(kShapeSaveCancelledText);
            auto leftovers = std::make_shared<std::tuple<DisplayDocumentSnapshot, std::unique_ptr<SavedRowIndex>,
                                                         std::unique_ptr<ShapeRowResolver>>>(
                std::move(snapshot), std::move(saved), std::move(resolver));
            backgroundPool().start([leftovers = std::move(leftovers)]() mutable { leftovers.reset(); });
            return std::nullopt;
        }
        const ShapePropertyEdit* found = nullptr;
        if (!findSavedEdit(*resolver, *saved, shape, found, message)) return std::nullopt;
        if (found == nullptr) continue;
        const ShapePropertyEdit& edit = *found;
        shape.dose = edit.dose;
        if (!edit.geometryEdited) continue;
        // The row the shape resolved to, by which its edit was found.
        const ShapeRowKey key{edit.baseline.tableName, edit.baseline.rowId};
        ShapeProperties reread;
        QString error;
        if (!readShapePropertiesInto(connection, key, reread, error)) {
            message = error;
            return std::nullopt;
        }
        shape.minX = reread.bbox.minX;
        shape.minY = reread.bbox.minY;
        shape.maxX = reread.bbox.maxX;
        shape.maxY = reread.bbox.maxY;
        shape.extra = reread.extra;
        if (geometriesById.empty()) {
            for (std::size_t i = 0; i < snapshot.geometries.size(); ++i) {
                geometriesById[snapshot.geometries[i].displayId].push_back(i);
            }
        }
        for (const std::size_t i : geometriesById[shape.displayId]) {
            DisplayShapeGeometry& geometry = snapshot.geometries[i];
            geometry.shapeType = reread.shapeTypeId;
            geometry.wkt.clear();
            geometry.primaryPart = reread.geometry;
            geometry.parts = reread.parts.empty() ? std::vector<DisplayGeometryPart>{reread.geometry} : reread.parts;
            geometry.updatePointStatistics();
        }
        geometryChanged = true;
    }
    return snapshot;
}
