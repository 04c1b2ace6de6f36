// Showing a database row, a Cell or a placement in a tab, and Cell
// visibility from the Cell tree.
#include <QColor>

#include <algorithm>
#include <cmath>

#include "db/TvDBUtils.h"
#include "display/DocumentBounds.h"
#include "display/ShapeSourceKeyStore.h"
#include "tabs/CanvasViewport.h"
#include "tabs/ShapeDrawDialog.h"
#include "tabs/ShapeInstanceLookup.h"
#include "utils/DataPaths.h"
#include "utils/FallbackCounts.h"

namespace {
// The byte count is passed along with the pointer, so a NUL inside the text does not cut the
// string short.
std::string utf8(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}
}  // namespace

// Pads a box by a fifth of its longer side, and by no less than 1000000. A box from (0, 0) to
// (10000000, 2000000) gets a margin of 2000000 on each side and becomes (-2000000, -2000000) to
// (12000000, 4000000); a single point still gets a box 2000000 wide.
CanvasPmBox navigationZoomBox(std::int64_t minX, std::int64_t minY, std::int64_t maxX, std::int64_t maxY) {
    // Each corner is converted before subtracting, since the difference of two far apart 64-bit
    // values can overflow.
    const double width = static_cast<double>(maxX) - static_cast<double>(minX);
    const double height = static_cast<double>(maxY) - static_cast<double>(minY);
    const double margin = std::max(0.2 * std::max(width, height), 1000000.0);
    return {saturatingTruncToInt64(static_cast<double>(minX) - margin),
            saturatingTruncToInt64(static_cast<double>(minY) - margin),
            saturatingTruncToInt64(static_cast<double>(maxX) + margin),
            saturatingTruncToInt64(static_cast<double>(maxY) + margin)};
}

bool ShapeDrawDialog::navigationBlockedByRefreshFailure() const { return isRefreshFailed(); }

// Asks every shape of the document for its row, the slow route that findShapeInstances takes only
// when its search cannot answer. On false, rows is empty and message holds the reason.
bool ShapeDrawDialog::lookupShapeInstances(std::vector<ShapeInstanceRow>& rows, QString& message) const {
    rows.clear();
    const QString path = displayDatabasePath();
    ScopedSpatialiteDb db;
    if (path.isEmpty() || !db.open(utf8(path), 1)) {
        message = tr("请先打开已入库的图形。");
        return false;
    }
    collectShapeInstanceRows(document_, db.handle, rows);
    // Ordered by row id, then table name. Placements of one row compare equal, and the stable sort
    // leaves them in the order they were collected.
    std::stable_sort(rows.begin(), rows.end(), [](const ShapeInstanceRow& a, const ShapeInstanceRow& b) {
        if (a.rowId != b.rowId) return a.rowId < b.rowId;
        return a.tableName < b.tableName;
    });
    return true;
}

// Made on first use, so a tab that is never searched has no lookup.
ShapeInstanceLookup& ShapeDrawDialog::shapeLookup() {
    if (shapeLookup_ == nullptr) shapeLookup_ = new ShapeInstanceLookup(this);
    return *shapeLookup_;
}

// Being const, this does not create the lookup: the answer stays null until shapeLookup() has run
// once. Callers must cope with null, as savedDosesOfShapes does by walking the shapes itself.
std::shared_ptr<const SortedShapeInstances> ShapeDrawDialog::keptShapeRows() const {
    if (shapeLookup_ == nullptr) return nullptr;
    return shapeLookup_->readyRows(document_, displayDatabasePath());
}

namespace {

// The rows of lookupShapeInstances that findShapesOfRow answers for.
void keepRows(const std::vector<ShapeInstanceRow>& all, std::int64_t rowId, const std::vector<std::string>& tables,
              std::vector<ShapeInstanceRow>& rows) {
    // binary_search needs sorted names, and the caller's list is const, so a copy is sorted.
    std::vector<std::string> sorted = tables;
    std::sort(sorted.begin(), sorted.end());
    for (const ShapeInstanceRow& row : all) {
        if (row.rowId == rowId && std::binary_search(sorted.begin(), sorted.end(), row.tableName)) rows.push_back(row);
    }
    // Only one row id is left here, so the table name alone decides the order.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const ShapeInstanceRow& a, const ShapeInstanceRow& b) { return a.tableName < b.tableName; });
}

}  // namespace

// Finds the shapes drawn from one row id in the given tables. Refused comes with a message;
// Pending means the row index is not ready and leaves both rows and message unfilled, so the
// caller has to ask again.
ShapeDrawDialog::ShapeLookupAnswer ShapeDrawDialog::findShapeInstances(std::int64_t rowId,
                                                                       const std::vector<std::string>& tables,
                                                                       std::vector<ShapeInstanceRow>& rows,
                                                                       QString& message) {
    rows.clear();
    const QString path = displayDatabasePath();
    ScopedSpatialiteDb db;
    if (path.isEmpty() || !db.open(utf8(path), 1)) {
        message = tr("请先打开已入库的图形。");
        return ShapeLookupAnswer::Refused;
    }
    const std::shared_ptr<const ShapeRowIndex> index = shapeLookup().index(document_);
    if (!index) return ShapeLookupAnswer::Pending;
    const std::shared_ptr<const ShapeSourceKeys> keys = ShapeSourceKeyStore::instance().keys(path);
    std::vector<ShapeRowOfShape> found;
    if (findShapesOfRow(db.handle, document_, *index, tables, rowId, keys.get(), found) != ShapeRowsFound::Found) {
        // Source rows whose columns would not compare as the search's: every
        // shape is asked, as before.
        countFallback(Fallback::ShapeRowFoundThroughEveryShape);
        // lookupShapeInstances opens its own connection to the same file, so this one is closed
        // first.
        db.close();
        std::vector<ShapeInstanceRow> all;
        if (!lookupShapeInstances(all, message)) return ShapeLookupAnswer::Refused;
        keepRows(all, rowId, tables, rows);
        return ShapeLookupAnswer::Done;
    }
    rows.reserve(found.size());
    // Only the table name is moved out; the row id and display id are still read from the same
    // entry.
    for (ShapeRowOfShape& row : found) rows.push_back({std::move(row.key.tableName), row.key.rowId, row.displayId});
    return ShapeLookupAnswer::Done;
}

ShapeDrawDialog::ShapeLookupAnswer ShapeDrawDialog::sortedShapeInstances(
    std::shared_ptr<const SortedShapeInstances>& rows, QString& message) {
    rows.reset();
    const QString path = displayDatabasePath();
    ScopedSpatialiteDb db;
    // The conditions run left to right: the lookup is asked about an earlier failure only once the
    // path is known and the file opens here.
    if (path.isEmpty() || !db.open(utf8(path), 1) || shapeLookup().openFailed(document_, path)) {
        message = tr("请先打开已入库的图形。");
        return ShapeLookupAnswer::Refused;
    }
    // The open above was only a test; the lookup is handed the path, not this connection.
    db.close();
    rows = shapeLookup().sortedRows(document_, path);
    return rows ? ShapeLookupAnswer::Done : ShapeLookupAnswer::Pending;
}

// Shows and selects the single shape of a database row, then zooms to it. The order matters:
// refusals come first, then the search, then the Cell and layer are made visible, then the
// selection, and the view moves only when all of that succeeded.
bool ShapeDrawDialog::navigateToShape(const ShapeNavigationTarget& target, QString& message) {
    if (hasUnsavedEdits() || document_.hasUnsyncedItems() || navigationBlockedByRefreshFailure()) {
        message = tr("请先结束当前编辑或加载操作。");
        return false;
    }
    // Made here when no find asked for it before (a find waits for it).
    if (!shapeLookup().index(document_)) {
        shapeLookup().cancel();
        shapeLookup().adopt(ShapeRowIndex::build(document_));
    }
    std::vector<ShapeInstanceRow> rows;
    if (findShapeInstances(target.rowId, {target.tableName}, rows, message) != ShapeLookupAnswer::Done) return false;

    const ShapeInstanceRow* match = nullptr;
    for (const ShapeInstanceRow& row : rows) {
        if (row.rowId != target.rowId || row.tableName != target.tableName) continue;
        // A row placed twice gives two matches, and neither can be preferred, so the search stops
        // at the second.
        if (match != nullptr) {
            message = tr("该 ID 对应多个实例，请先缩小范围。");
            return false;
        }
        match = &row;
    }
    if (match == nullptr || !host_) {
        message = tr("当前画布中未找到该图形。");
        return false;
    }
    const std::optional<DisplayShapeId> shape = document_.findShape(match->displayId);
    if (!shape) return false;

    viewState_.selectOrMagnifier = true;
    viewState_.ctrlHeld = false;

    if (!host_->applyCellVisibility(shape->cellName, true).ok ||
        !host_->applyLayerStyle(static_cast<unsigned int>(shape->layer), shape->canvasDatatype, 0, QColor()).ok) {
        message = tr("无法显示目标 Cell 或图层。");
        return false;
    }
    if (!selectDisplayIds({match->displayId}, false)) {
        message = tr("图形当前不可选择，请等待画布完成加载。");
        return false;
    }
    // The zoom uses the bounds stored in the document, widened by navigationZoomBox so that the
    // shape does not touch the view's edges.
    host_->zoomToBoxPm(navigationZoomBox(shape->minX, shape->minY, shape->maxX, shape->maxY));
    host_->refreshOverlay();
    if (isVisible()) {
        updateEditButtons();
        host_->refreshOverlay();
        host_->update();
        update();
    }
    return true;
}

// With canvas mode 0 the target is not looked at and the whole layout is fitted. Other modes mark
// the bounds of the target's instance, or of the named Cell when no instance is given.
bool ShapeDrawDialog::navigateToCell(const CellNavigationTarget& target) {
    if (navigationBlockedByRefreshFailure()) return false;
    if (canvasMode_ == 0) return host_ && host_->zoomFit();
    if (!target.present) return false;
    DocumentBounds box;
    const bool found = target.instance ? computeInstanceBounds(document_, target.instance->id, box)
                                       : computeCellBounds(document_, utf8(target.cellName), box);
    if (!found) return false;
    viewState_.setHighlightBox({box.minX, box.minY, box.maxX, box.maxY});
    ToUpdate();
    return true;
}

CanvasCommandResult ShapeDrawDialog::setCellVisible(const QString& cellName, bool visible) {
    if (!host_) return capabilityRejection(CanvasCapability::CellVisibility);
    const std::string name = utf8(cellName);
    const CanvasCommandResult result = host_->applyCellVisibility(name, visible);
    // The projection follows only a change the host accepted, so the Cell tree's record does not
    // run ahead of the canvas.
    if (result.ok && cellProjection_) {
        for (NativeLayoutCell& cell : cellProjection_->cells) {
            if (cell.name == name) {
                cell.present = visible;  // the record's visible flag
                break;
            }
        }
    }
    return result;
}

// The flag is kept even without a host or for another kind of source; only the redraw depends on
// them.
void ShapeDrawDialog::setEdbFieldOutlinesVisible(bool visible) {
    edbFieldOutlinesVisible_ = visible;
    if (isEdbSource() && host_) host_->refreshOverlay();
}
