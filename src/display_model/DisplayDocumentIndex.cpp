// Point picking over a coarse grid, and the conversion between a document and
// its flat snapshot.

#include <algorithm>

#include "display_model/DisplayDocument.h"

std::int64_t DisplayDocument::bucketOf(std::int64_t v) {
    // Floor, not truncation: -1 lies in bucket -1, not 0.
    std::int64_t q = v / kBucketSizePm;
    if (v % kBucketSizePm != 0 && v < 0) --q;
    return q;
}

namespace {

// Calls onBucket(bx, by) for every grid bucket of the shape's box (x outer,
// y inner), or answers true without a call when the shape covers more
// buckets than the grid takes. Empty boxes call nothing.
template <typename OnBucket>
bool forEachBucket(const DisplayShapeId& shape, OnBucket&& onBucket) {
    if (shape.hasEmptyBox()) return false;
    const std::int64_t bx0 = DisplayDocument::bucketOf(shape.minX);
    const std::int64_t by0 = DisplayDocument::bucketOf(shape.minY);
    const std::int64_t bx1 = DisplayDocument::bucketOf(shape.maxX);
    const std::int64_t by1 = DisplayDocument::bucketOf(shape.maxY);
    // Bucket numbers stay within about ±9.3e11, so the spans cannot overflow,
    // and the product is formed only once both spans are small.
    const auto nx = static_cast<std::uint64_t>(bx1 - bx0) + 1;
    const auto ny = static_cast<std::uint64_t>(by1 - by0) + 1;
    constexpr std::uint64_t kMax = DisplayDocument::kMaxGridBucketsPerShape;
    if (nx > kMax || ny > kMax || nx * ny > kMax) return true;
    for (std::int64_t bx = bx0; bx <= bx1; ++bx) {
        for (std::int64_t by = by0; by <= by1; ++by) onBucket(bx, by);
    }
    return false;
}

}  // namespace

void DisplayDocument::indexShapeBounds(const DisplayShapeId& shape) {
    detach();
    const bool large = forEachBucket(
        shape, [&](std::int64_t bx, std::int64_t by) { d_->spatialGrid_[{bx, by}].push_back(shape.displayId); });
    if (large) d_->largeShapes_.push_back(shape.displayId);
}

// Gives exactly what entering every shape in display-id order would give, but
// sorts the entries first and builds the grid from the end, instead of one
// tree search per entry: this runs after every restore.
void DisplayDocument::rebuildSpatialIndex() {
    detach();
    d_->spatialGrid_.clear();
    d_->largeShapes_.clear();
    std::vector<std::pair<BucketKey, std::uint64_t>> entries;
    entries.reserve(d_->shapes_.size());
    for (const auto& [id, shape] : d_->shapes_) {
        const std::uint64_t displayId = id;
        const bool large =
            forEachBucket(shape, [&](std::int64_t bx, std::int64_t by) { entries.push_back({{bx, by}, displayId}); });
        if (large) d_->largeShapes_.push_back(id);
    }
    // By bucket, then id: a shape enters a bucket once, so this is the
    // display-id order of each bucket without a stable sort's buffer.
    std::sort(entries.begin(), entries.end());
    for (std::size_t i = 0; i < entries.size();) {
        std::size_t end = i;
        while (end < entries.size() && entries[end].first == entries[i].first) ++end;
        std::vector<std::uint64_t> ids;
        ids.reserve(end - i);
        for (std::size_t k = i; k < end; ++k) ids.push_back(entries[k].second);
        d_->spatialGrid_.emplace_hint(d_->spatialGrid_.end(), entries[i].first, std::move(ids));
        i = end;
    }
}

std::vector<DisplayShapeId> DisplayDocument::shapesNearPoint(std::int64_t x, std::int64_t y) const {
    std::vector<std::uint64_t> ids = d_->largeShapes_;
    const auto bucket = d_->spatialGrid_.find({bucketOf(x), bucketOf(y)});
    if (bucket != d_->spatialGrid_.end()) ids.insert(ids.end(), bucket->second.begin(), bucket->second.end());
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

    std::vector<DisplayShapeId> hits;
    for (std::uint64_t id : ids) {
        const auto it = d_->shapes_.find(id);
        if (it == d_->shapes_.end()) continue;
        const DisplayShapeId& shape = it->second;
        if (shape.hasEmptyBox()) continue;
        if (shape.minX <= x && x <= shape.maxX && shape.minY <= y && y <= shape.maxY) hits.push_back(shape);
    }
    return hits;
}

DisplayDocumentSnapshot DisplayDocument::snapshot() const {
    DisplayDocumentSnapshot out;
    out.topCellName = d_->topCellName_;
    out.activeCellName = d_->activeCellName_;
    out.editState = d_->editState_;
    out.hasTopCellList = d_->hasTopCellList_;
    out.topCells = d_->topCells_;
    out.nextInstanceId = d_->nextInstanceId_;
    out.cells.reserve(d_->cells_.size());
    for (const auto& [name, cell] : d_->cells_) out.cells.push_back(cell);
    out.shapes.reserve(d_->shapes_.size());
    for (const auto& [id, shape] : d_->shapes_) out.shapes.push_back(shape);
    out.geometries.reserve(g_->size());
    for (const auto& [id, geometry] : *g_) out.geometries.push_back(geometry);
    out.instances.reserve(d_->instances_.size());
    for (const auto& [id, instance] : d_->instances_) out.instances.push_back(instance);
    return out;
}

namespace {

// Ids as the cells list them, each with its listing cell; sorted once, then
// looked up in snapshot order, which is ascending, so most lookups are the
// next entry.
class Listing {
public:
    void add(std::uint64_t id, const std::string* cell) { entries_.push_back({id, cell}); }
    // False when an id is listed twice.
    bool seal() {
        std::sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t i = 1; i < entries_.size(); ++i) {
            if (entries_[i].first == entries_[i - 1].first) return false;
        }
        return true;
    }
    const std::string* find(std::uint64_t id) {
        if (cursor_ < entries_.size() && entries_[cursor_].first == id) return entries_[cursor_++].second;
        const auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                                         [](const auto& entry, std::uint64_t value) { return entry.first < value; });
        if (it == entries_.end() || it->first != id) return nullptr;
        cursor_ = static_cast<std::size_t>(it - entries_.begin()) + 1;
        return it->second;
    }
    std::size_t size() const { return entries_.size(); }

private:
    std::vector<std::pair<std::uint64_t, const std::string*>> entries_;
    std::size_t cursor_ = 0;
};

}  // namespace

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
    Listing shapeOwner;
    for (const auto& [name, cell] : cells) {
        for (std::uint64_t id : cell.shapeIds) {
            if (id == 0) return false;
            shapeOwner.add(id, &name);
        }
    }
    if (!shapeOwner.seal()) return false;

    // 5. Shapes agree with the listing. A shape whose cell is missing has no
    // listing cell of its name, so the owner test covers it.
    std::map<std::uint64_t, DisplayShapeId> shapes;
    for (const DisplayShapeId& shape : snapshot.shapes) {
        if (shape.displayId == 0) return false;
        const std::string cellName = normalizeCellName(shape.cellName);
        const std::string* owner = shapeOwner.find(shape.displayId);
        if (owner == nullptr || *owner != cellName) return false;
        const std::size_t before = shapes.size();
        const auto it = shapes.emplace_hint(shapes.end(), shape.displayId, shape);
        if (shapes.size() == before) return false;  // already present
        it->second.cellName = cellName;
    }

    // 6. Every listed id has its shape.
    if (shapes.size() != shapeOwner.size()) return false;

    // 7. Geometries belong to listed shapes.
    std::map<std::uint64_t, DisplayShapeGeometry> geometries;
    for (const DisplayShapeGeometry& geometry : snapshot.geometries) {
        if (geometry.displayId == 0 || shapeOwner.find(geometry.displayId) == nullptr) return false;
        const std::size_t before = geometries.size();
        geometries.emplace_hint(geometries.end(), geometry.displayId, geometry);
        if (geometries.size() == before) return false;
    }

    // 8. Which cell places which instance, as the cells say.
    Listing instanceParent;
    for (const auto& [name, cell] : cells) {
        for (std::uint64_t id : cell.instanceIds) {
            if (id == 0) return false;
            instanceParent.add(id, &name);
        }
    }
    if (!instanceParent.seal()) return false;

    // 9. Instances agree with the listing.
    std::map<std::uint64_t, DisplayInstance> instances;
    for (const DisplayInstance& instance : snapshot.instances) {
        if (instance.id == 0) return false;
        const std::string parentName = normalizeCellName(instance.parentCellName);
        const std::string targetName = normalizeCellName(instance.targetCellName);
        if (cells.count(parentName) == 0 || cells.count(targetName) == 0) return false;
        const std::string* parent = instanceParent.find(instance.id);
        if (parent == nullptr || *parent != parentName) return false;
        const std::size_t before = instances.size();
        const auto it = instances.emplace_hint(instances.end(), instance.id, instance);
        if (instances.size() == before) return false;
        it->second.parentCellName = parentName;
        it->second.targetCellName = targetName;
    }

    // 10. Every listed id has its instance.
    if (instances.size() != instanceParent.size()) return false;

    // 11. Take everything over and index it afresh: the content is new, so
    // a copy sharing the old one keeps it.
    auto data = std::make_shared<Data>();
    data->topCellName_ = std::move(top);
    data->activeCellName_ = std::move(active);
    data->editState_ = snapshot.editState;
    data->hasTopCellList_ = snapshot.hasTopCellList;
    data->topCells_ = snapshot.topCells;
    data->cells_ = std::move(cells);
    data->shapes_ = std::move(shapes);
    data->instances_ = std::move(instances);
    data->nextInstanceId_ = snapshot.nextInstanceId;
    d_ = std::move(data);
    g_ = std::make_shared<GeometryMap>(std::move(geometries));
    rebuildSpatialIndex();
    return true;
}
