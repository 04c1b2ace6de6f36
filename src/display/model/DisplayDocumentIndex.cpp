// Point picking over a coarse grid, and the conversion between a document and
// its flat snapshot.

#include <algorithm>
#include <unordered_map>

#include "display/model/DisplayDocument.h"

std::int64_t DisplayDocument::bucketOf(std::int64_t v) {
    // Floor, not truncation: -1 lies in bucket -1, not 0.
    std::int64_t q = v / kBucketSizePm;
    if (v % kBucketSizePm != 0 && v < 0) --q;
    return q;
}

void DisplayDocument::indexShapeBounds(const DisplayShapeId& shape) {
    if (shape.hasEmptyBox()) return;
    const std::int64_t bx0 = bucketOf(shape.minX);
    const std::int64_t by0 = bucketOf(shape.minY);
    const std::int64_t bx1 = bucketOf(shape.maxX);
    const std::int64_t by1 = bucketOf(shape.maxY);
    // Bucket numbers stay within about ±9.3e11, so the spans cannot overflow,
    // and the product is formed only once both spans are small.
    const auto nx = static_cast<std::uint64_t>(bx1 - bx0) + 1;
    const auto ny = static_cast<std::uint64_t>(by1 - by0) + 1;
    if (nx > kMaxGridBucketsPerShape || ny > kMaxGridBucketsPerShape || nx * ny > kMaxGridBucketsPerShape) {
        largeShapes_.push_back(shape.displayId);
        return;
    }
    for (std::int64_t bx = bx0; bx <= bx1; ++bx) {
        for (std::int64_t by = by0; by <= by1; ++by) spatialGrid_[{bx, by}].push_back(shape.displayId);
    }
}

void DisplayDocument::rebuildSpatialIndex() {
    spatialGrid_.clear();
    largeShapes_.clear();
    for (const auto& [id, shape] : shapes_) indexShapeBounds(shape);
}

std::vector<DisplayShapeId> DisplayDocument::shapesNearPoint(std::int64_t x, std::int64_t y) const {
    std::vector<std::uint64_t> ids = largeShapes_;
    const auto bucket = spatialGrid_.find({bucketOf(x), bucketOf(y)});
    if (bucket != spatialGrid_.end()) ids.insert(ids.end(), bucket->second.begin(), bucket->second.end());
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

    std::vector<DisplayShapeId> hits;
    for (std::uint64_t id : ids) {
        const auto it = shapes_.find(id);
        if (it == shapes_.end()) continue;
        const DisplayShapeId& shape = it->second;
        if (shape.hasEmptyBox()) continue;
        if (shape.minX <= x && x <= shape.maxX && shape.minY <= y && y <= shape.maxY) hits.push_back(shape);
    }
    return hits;
}

DisplayDocumentSnapshot DisplayDocument::snapshot() const {
    DisplayDocumentSnapshot out;
    out.topCellName = topCellName_;
    out.activeCellName = activeCellName_;
    out.editState = editState_;
    out.hasTopCellList = hasTopCellList_;
    out.topCells = topCells_;
    out.nextInstanceId = nextInstanceId_;
    out.cells.reserve(cells_.size());
    for (const auto& [name, cell] : cells_) out.cells.push_back(cell);
    out.shapes.reserve(shapes_.size());
    for (const auto& [id, shape] : shapes_) out.shapes.push_back(shape);
    out.geometries.reserve(geometries_.size());
    for (const auto& [id, geometry] : geometries_) out.geometries.push_back(geometry);
    out.instances.reserve(instances_.size());
    for (const auto& [id, instance] : instances_) out.instances.push_back(instance);
    return out;
}

// Everything is built aside and checked in a fixed order; the document is
// written only once every check has passed, so a false answer leaves it
// exactly as it was.
bool DisplayDocument::restore(const DisplayDocumentSnapshot& snapshot) {
    // 1. Both names must be present before normalising.
    if (snapshot.topCellName.empty() || snapshot.activeCellName.empty()) return false;

    // 2. Cells under their normalised names, no two alike.
    std::map<std::string, DisplayCell> cells;
    for (const DisplayCell& cell : snapshot.cells) {
        std::string key = normalizeCellName(cell.name);
        DisplayCell copy = cell;
        copy.name = key;
        if (!cells.emplace(std::move(key), std::move(copy)).second) return false;
    }

    // 3. Top and active cell must exist.
    std::string top = normalizeCellName(snapshot.topCellName);
    std::string active = normalizeCellName(snapshot.activeCellName);
    if (cells.count(top) == 0 || cells.count(active) == 0) return false;

    // 4. Which cell owns which shape, as the cells say; the owner is the
    // cell's key, which stays put in the map.
    std::unordered_map<std::uint64_t, const std::string*> shapeOwner;
    for (const auto& [name, cell] : cells) {
        for (std::uint64_t id : cell.shapeIds) {
            if (id == 0 || !shapeOwner.emplace(id, &name).second) return false;
        }
    }

    // 5. Shapes agree with the listing.
    std::map<std::uint64_t, DisplayShapeId> shapes;
    for (const DisplayShapeId& shape : snapshot.shapes) {
        DisplayShapeId copy = shape;
        copy.cellName = normalizeCellName(shape.cellName);
        if (shape.displayId == 0 || shapes.count(shape.displayId) != 0) return false;
        if (cells.count(copy.cellName) == 0) return false;
        const auto owner = shapeOwner.find(shape.displayId);
        if (owner == shapeOwner.end() || *owner->second != copy.cellName) return false;
        shapes.emplace_hint(shapes.end(), shape.displayId, std::move(copy));
    }

    // 6. Every listed id has its shape.
    if (shapes.size() != shapeOwner.size()) return false;

    // 7. Geometries belong to listed shapes.
    std::map<std::uint64_t, DisplayShapeGeometry> geometries;
    for (const DisplayShapeGeometry& geometry : snapshot.geometries) {
        if (geometry.displayId == 0 || geometries.count(geometry.displayId) != 0) return false;
        if (shapeOwner.count(geometry.displayId) == 0) return false;
        geometries.emplace_hint(geometries.end(), geometry.displayId, geometry);
    }

    // 8. Which cell places which instance, as the cells say.
    std::unordered_map<std::uint64_t, const std::string*> instanceParent;
    for (const auto& [name, cell] : cells) {
        for (std::uint64_t id : cell.instanceIds) {
            if (id == 0 || !instanceParent.emplace(id, &name).second) return false;
        }
    }

    // 9. Instances agree with the listing.
    std::map<std::uint64_t, DisplayInstance> instances;
    for (const DisplayInstance& instance : snapshot.instances) {
        DisplayInstance copy = instance;
        copy.parentCellName = normalizeCellName(instance.parentCellName);
        copy.targetCellName = normalizeCellName(instance.targetCellName);
        if (instance.id == 0 || instances.count(instance.id) != 0) return false;
        if (cells.count(copy.parentCellName) == 0 || cells.count(copy.targetCellName) == 0) return false;
        const auto parent = instanceParent.find(instance.id);
        if (parent == instanceParent.end() || *parent->second != copy.parentCellName) return false;
        instances.emplace_hint(instances.end(), instance.id, std::move(copy));
    }

    // 10. Every listed id has its instance.
    if (instances.size() != instanceParent.size()) return false;

    // 11. Take everything over and index it afresh.
    std::vector<std::string> topList = snapshot.topCells;
    topCellName_ = std::move(top);
    activeCellName_ = std::move(active);
    editState_ = snapshot.editState;
    hasTopCellList_ = snapshot.hasTopCellList;
    topCells_ = std::move(topList);
    cells_ = std::move(cells);
    shapes_ = std::move(shapes);
    geometries_ = std::move(geometries);
    instances_ = std::move(instances);
    nextInstanceId_ = snapshot.nextInstanceId;
    rebuildSpatialIndex();
    return true;
}
