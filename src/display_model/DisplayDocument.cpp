/*
 * Keeps a hierarchical layout in memory: cells that own shapes and place other cells through
 * instances, with the shapes' geometries in a map of their own. The maps refer to each other by
 * name and id, so changing one record also means mending the lists and names that point at it.
 * Every change passes through a detach function, which provides unshared content and a new stamp,
 * before it writes. Building has an order: cells first, then instances and shapes, then
 * geometries, because an add refuses a record whose owner is not there yet. The hierarchy counts
 * at the end decide which cell becomes the top.
 */
#include "display_model/DisplayDocument.h"

#include <algorithm>
#include <atomic>
#include <tuple>
#include <unordered_map>

namespace {

// Registered by name so that documents travel through queued signals,
// queued invocations and future results; this file is linked wherever a
// document is constructed, so the registration always runs.
const int kDisplayDocumentMetaTypeId = qRegisterMetaType<DisplayDocument>("DisplayDocument");

// An edit touches a persisted record: Synced becomes Dirty, every other state
// stays as it is.
void touch(ShapeSyncState& state) {
    if (state == ShapeSyncState::Synced) state = ShapeSyncState::Dirty;
}

void eraseAll(std::vector<std::uint64_t>& ids, std::uint64_t id) { std::erase(ids, id); }


// Stamps only have to differ, also between documents on different threads. The atomic increment
// guarantees that by itself, so relaxed ordering is enough. The first stamp is 1.
std::uint64_t newStamp() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

DisplayDocument::DisplayDocument() : DisplayDocument(std::string()) {}

// shapesStamp_ copies stamp_, which works because stamp_ is declared before it in the class and so
// is initialised first.
DisplayDocument::DisplayDocument(const std::string& name)
    : d_(std::make_shared<Data>()), g_(std::make_shared<GeometryMap>()), stamp_(newStamp()), shapesStamp_(stamp_) {
    static_cast<void>(kDisplayDocumentMetaTypeId);
    d_->topCellName_ = normalizeCellName(name);
    d_->activeCellName_ = d_->topCellName_;
}

DisplayDocument::DisplayDocument(DisplayDocument&& other) noexcept
    : d_(std::move(other.d_)), g_(std::move(other.g_)), stamp_(other.stamp_), shapesStamp_(other.shapesStamp_) {
    // The moves above leave other's two pointers null, while every accessor dereferences them
    // unchecked. This gives other valid content again.
    other.clearForMove();
}

DisplayDocument& DisplayDocument::operator=(DisplayDocument&& other) noexcept {
    // Without this test a self-move would go on to clearForMove() and empty the document.
    if (this == &other) return *this;
    d_ = std::move(other.d_);
    g_ = std::move(other.g_);
    stamp_ = other.stamp_;
    shapesStamp_ = other.shapesStamp_;
    other.clearForMove();
    return *this;
}

// A moved-from document is promised to be empty (no names, no content); all
// of them share one such content, which a change copies first like any.
void DisplayDocument::clearForMove() noexcept {
    // The static pointer keeps one reference for itself, so a moved-from document never sees a use
    // count of 1 and detach() copies the shared empty content before anything is written into it.
    static const std::shared_ptr<Data> empty = std::make_shared<Data>();
    static const std::shared_ptr<GeometryMap> noGeometry = std::make_shared<GeometryMap>();
    // One stamp serves all moved-from documents, since they all have the same empty content.
    static const std::uint64_t emptyStamp = newStamp();
    d_ = empty;
    g_ = noGeometry;
    stamp_ = emptyStamp;
    shapesStamp_ = emptyStamp;
}

// Iterators and pointers taken before this call may lead into content that other documents still
// share. Look records up after it, or look them up again, before writing.
void DisplayDocument::detach() {
    if (d_.use_count() != 1) d_ = std::make_shared<Data>(*d_);
    stamp_ = newStamp();
    shapesStamp_ = stamp_;
}

// Copies just as detach() does; the one difference is that shapesStamp_ keeps its value.
void DisplayDocument::detachValues() {
    if (d_.use_count() != 1) d_ = std::make_shared<Data>(*d_);
    stamp_ = newStamp();
}

// d_ is left alone, so two copies can go on sharing their shapes while their geometries and
// content stamps differ.
void DisplayDocument::detachGeometries() {
    if (g_.use_count() != 1) g_ = std::make_shared<GeometryMap>(*g_);
    stamp_ = newStamp();
}

void DisplayDocument::markCellDirty(const std::string& name) {
    detach();
    const auto it = d_->cells_.find(name);
    if (it != d_->cells_.end()) touch(it->second.syncState);
}

// ---------------------------------------------------------------- building

bool DisplayDocument::addCell(const DisplayCell& cell) {
    detach();
    std::string key = normalizeCellName(cell.name);
    // Names are compared in normalised form, so two spellings that normalise alike count as the
    // same cell and the second is refused.
    if (d_->cells_.count(key) != 0) return false;
    DisplayCell stored = cell;
    stored.name = key;
    d_->cells_.emplace(std::move(key), std::move(stored));
    return true;
}

bool DisplayDocument::addCell(const std::string& name, ShapeSyncState state) {
    DisplayCell cell;
    cell.name = name;
    cell.syncState = state;
    return addCell(cell);
}

bool DisplayDocument::addInstance(const DisplayInstance& instance) {
    detach();
    if (instance.id == 0 || d_->instances_.count(instance.id) != 0) return false;
    const std::string parent = normalizeCellName(instance.parentCellName);
    const std::string target = normalizeCellName(instance.targetCellName);
    const auto parentIt = d_->cells_.find(parent);
    // Both cells must exist already, so a builder adds all cells before the instances that connect
    // them.
    if (parentIt == d_->cells_.end() || d_->cells_.count(target) == 0) return false;

    DisplayInstance stored = instance;
    stored.parentCellName = parent;
    stored.targetCellName = target;
    d_->instances_.emplace(instance.id, std::move(stored));
    parentIt->second.instanceIds.push_back(instance.id);
    // Keeps the counter above every id seen: adding id 7 while it stands at 1 moves it to 8, and
    // adding id 3 later leaves it at 8. For the greatest 64-bit id it wraps to 0, which
    // createInstance() then refuses.
    if (instance.id >= d_->nextInstanceId_) d_->nextInstanceId_ = instance.id + 1;
    return true;
}

bool DisplayDocument::addShape(const DisplayShapeId& shape) {
    DisplayShapeId* stored = insertShape(shape);
    if (stored == nullptr) return false;
    indexShapeBounds(*stored);
    return true;
}

bool DisplayDocument::addShapeUnindexed(const DisplayShapeId& shape) { return insertShape(shape) != nullptr; }

bool DisplayDocument::addShapeUnindexed(DisplayShapeId&& shape) { return insertShape(std::move(shape)) != nullptr; }

// Detaches although it only looks up, because the caller writes through the result. Finish those
// writes before copying the document: a copy made in between shares the record and would change
// with it.
DisplayShapeId* DisplayDocument::shapeForBuilding(std::uint64_t displayId) {
    detach();
    auto& shapes = d_->shapes_;
    // The last map entry has the greatest id, which is the shape just added when ids ascend. The
    // empty test must come first, as rbegin() of an empty map may not be dereferenced.
    if (!shapes.empty() && shapes.rbegin()->first == displayId) return &shapes.rbegin()->second;
    const auto it = shapes.find(displayId);
    return it != shapes.end() ? &it->second : nullptr;
}

DisplayShapeId* DisplayDocument::insertShape(DisplayShapeId shape) {
    detach();
    // Read now, because the record is moved into the map further down and the id is still needed
    // after that.
    const std::uint64_t displayId = shape.displayId;
    if (displayId == 0) return nullptr;
    // Builders add shapes in ascending id order; then the end is the place,
    // found without a search of a million-shape tree.
    auto& shapes = d_->shapes_;
    // Yields the first entry whose id is not below the new one, which serves both as duplicate
    // test and as insertion hint. With ids 1, 2 and 5 stored, 6 gives the end, 3 gives the entry
    // of 5 to insert before, and 5 gives itself and is refused.
    const auto place = shapes.empty() || shapes.rbegin()->first < displayId ? shapes.end()
                                                                             : shapes.lower_bound(displayId);
    if (place != d_->shapes_.end() && place->first == displayId) return nullptr;
    // Only the empty name changes: a shared name stays shared.
    if (shape.cellName.empty()) shape.cellName = normalizeCellName(shape.cellName);
    const auto cellIt = d_->cells_.find(shape.cellName);
    if (cellIt == d_->cells_.end()) return nullptr;

    // Past this point nothing can be refused, so the map and the cell's list change together. The
    // returned address stays good while further shapes are added, because map nodes do not move.
    const auto it = d_->shapes_.emplace_hint(place, displayId, std::move(shape));
    cellIt->second.shapeIds.push_back(displayId);
    return &it->second;
}

bool DisplayDocument::setShapeGeometry(const DisplayShapeGeometry& geometry) {
    return setShapeGeometry(DisplayShapeGeometry(geometry));
}

bool DisplayDocument::setShapeGeometry(DisplayShapeGeometry&& geometry) {
    detachGeometries();
    const std::uint64_t displayId = geometry.displayId;
    // A geometry can only follow its shape. The check reads d_ without detaching it, as the shapes
    // are not changed here.
    if (displayId == 0 || d_->shapes_.count(displayId) == 0) return false;
    const auto place = g_->lower_bound(displayId);
    // Unlike the add functions, a second geometry for the same id is no refusal: it replaces the
    // first.
    if (place != g_->end() && place->first == displayId) {
        place->second = std::move(geometry);
    } else {
        g_->emplace_hint(place, displayId, std::move(geometry));
    }
    return true;
}

// ---------------------------------------------------------------- queries

std::optional<DisplayCell> DisplayDocument::findCell(const std::string& name) const {
    const auto it = d_->cells_.find(normalizeCellName(name));
    if (it == d_->cells_.end()) return std::nullopt;
    return it->second;
}

std::optional<DisplayInstance> DisplayDocument::findInstance(std::uint64_t id) const {
    const auto it = d_->instances_.find(id);
    if (it == d_->instances_.end()) return std::nullopt;
    return it->second;
}

std::optional<DisplayShapeId> DisplayDocument::findShape(std::uint64_t displayId) const {
    const auto it = d_->shapes_.find(displayId);
    if (it == d_->shapes_.end()) return std::nullopt;
    return it->second;
}

std::optional<DisplayShapeGeometry> DisplayDocument::findShapeGeometry(std::uint64_t displayId) const {
    const auto it = g_->find(displayId);
    if (it == g_->end()) return std::nullopt;
    return it->second;
}

std::vector<DisplayCell> DisplayDocument::cells() const {
    std::vector<DisplayCell> out;
    out.reserve(d_->cells_.size());
    for (const auto& [name, cell] : d_->cells_) out.push_back(cell);
    return out;
}

std::vector<DisplayShapeId> DisplayDocument::shapes() const {
    std::vector<DisplayShapeId> out;
    out.reserve(d_->shapes_.size());
    for (const auto& [id, shape] : d_->shapes_) out.push_back(shape);
    return out;
}

bool DisplayDocument::setEditState(DocumentEditState state) {
    detach();
    d_->editState_ = state;
    return true;
}

bool DisplayDocument::isCellVisible(const std::string& name) const {
    const auto it = d_->cells_.find(normalizeCellName(name));
    // An unknown cell counts as not visible.
    return it != d_->cells_.end() && it->second.visible;
}

bool DisplayDocument::hasUnsyncedItems() const {
    // Only the states of cells and instances are looked at; the shapes' own states do not enter
    // the answer.
    for (const auto& [name, cell] : d_->cells_) {
        if (cell.syncState != ShapeSyncState::Synced) return true;
    }
    for (const auto& [id, instance] : d_->instances_) {
        if (instance.syncState != ShapeSyncState::Synced) return true;
    }
    return false;
}

// Looks one level down: the cell itself, its shapes, its instances and the cells these place
// directly. What lies inside those placed cells is not examined.
bool DisplayDocument::isCellPersisted(const std::string& name) const {
    const std::string key = normalizeCellName(name);
    const auto cellIt = d_->cells_.find(key);
    if (cellIt == d_->cells_.end() || !isPersistedState(cellIt->second.syncState)) return false;
    for (std::uint64_t id : cellIt->second.shapeIds) {
        const auto shapeIt = d_->shapes_.find(id);
        // A listed id without a record counts as not persisted, here and for instances below.
        if (shapeIt == d_->shapes_.end() || !isPersistedState(shapeIt->second.syncState)) return false;
    }
    for (std::uint64_t id : cellIt->second.instanceIds) {
        const auto instanceIt = d_->instances_.find(id);
        if (instanceIt == d_->instances_.end()) return false;
        const DisplayInstance& instance = instanceIt->second;
        if (instance.parentCellName != key || !isPersistedState(instance.syncState)) return false;
        const auto targetIt = d_->cells_.find(instance.targetCellName);
        if (targetIt == d_->cells_.end() || !isPersistedState(targetIt->second.syncState)) return false;
    }
    return true;
}

// Counts the explicit list alone. Without one the answer is 0 even though topCells() may return
// derived names.
std::uint64_t DisplayDocument::topCellCount() const { return d_->hasTopCellList_ ? d_->topCells_.size() : 0; }

bool DisplayDocument::hasSeveralTopCells() const { return d_->hasTopCellList_ && d_->topCells_.size() >= 2; }

std::vector<std::string> DisplayDocument::topCells() const {
    if (d_->hasTopCellList_ && !d_->topCells_.empty()) return d_->topCells_;
    return derivedTopCells();
}

// If A places B and B places C, the targets are B and C and the result is A. Cells that place each
// other in a ring are all targeted, so a layout made only of rings has no derived top.
std::vector<std::string> DisplayDocument::derivedTopCells() const {
    std::set<std::string> targeted;
    for (const auto& [id, instance] : d_->instances_) targeted.insert(instance.targetCellName);
    std::vector<std::string> tops;
    for (const auto& [name, cell] : d_->cells_) {
        if (targeted.count(name) == 0) tops.push_back(name);
    }
    return tops;
}

bool DisplayDocument::matchesKind(const DisplayShapeId& shape, int code) {
    if (code >= 0 && code <= 6) return true;
    if (code == 7 || code == 9) return isPersistedState(shape.syncState);
    // The strictest code: the shape must be exactly Synced, and even then one whose source is
    // "cut_result" is refused. Codes outside 0 to 9 fall through to false.
    if (code == 8) return shape.syncState == ShapeSyncState::Synced && shape.source != "cut_result";
    return false;
}

// ---------------------------------------------------------------- flags and states

bool DisplayDocument::setCellFlag(const std::string& name, bool DisplayCell::*flag, bool value) {
    const std::string key = normalizeCellName(name);
    const auto found = d_->cells_.find(key);
    if (found == d_->cells_.end()) return false;
    // Showing a Cell that is shown changes nothing: a find shows its shape's
    // Cell every time, and a copy of a layout's million occurrences (or a new
    // identity index for a new stamp) is not made for that.
    if (found->second.*flag == value) return true;
    // A Cell's flags name no shape: what is derived from the shapes alone
    // (the identity index) still holds.
    const std::uint64_t shapes = shapesStamp_;
    // detach() renews both stamps, which is why the shapes stamp is saved before it and put back
    // after it.
    detach();
    shapesStamp_ = shapes;
    // Searched again because found may point into the content that was shared before detach();
    // writing through it would change the other copies.
    d_->cells_.find(key)->second.*flag = value;
    return true;
}

bool DisplayDocument::setCellVisible(const std::string& name, bool visible) {
    return setCellFlag(name, &DisplayCell::visible, visible);
}

bool DisplayDocument::setCellLocked(const std::string& name, bool locked) {
    return setCellFlag(name, &DisplayCell::locked, locked);
}

bool DisplayDocument::setInstanceFlag(std::uint64_t id, bool locked) {
    detach();
    const auto it = d_->instances_.find(id);
    if (it == d_->instances_.end()) return false;
    // The lock does not affect the instance's sync state or its parent's.
    it->second.locked = locked;
    return true;
}

bool DisplayDocument::setShapeSyncState(std::uint64_t displayId, ShapeSyncState state) {
    detach();
    const auto it = d_->shapes_.find(displayId);
    if (it == d_->shapes_.end()) return false;
    DisplayShapeId& shape = it->second;
    shape.syncState = state;
    // A shape that was never stored, or whose store failed, has no row.
    if (state == ShapeSyncState::PreviewOnly || state == ShapeSyncState::PersistFailed) {
        // The row id is held in two places, which are set together here and in bindShapeRow(). The
        // other states leave both untouched, so setting Synced here does not supply a row.
        shape.dbRowId = -1;
        shape.binding.rowId = -1;
    }
    return true;
}

bool DisplayDocument::bindShapeRow(std::uint64_t displayId, std::int64_t rowId) {
    detach();
    // Negative values are refused because -1 is the mark for a shape without a row.
    if (rowId < 0) return false;
    const auto it = d_->shapes_.find(displayId);
    if (it == d_->shapes_.end()) return false;
    it->second.dbRowId = rowId;
    it->second.binding.rowId = rowId;
    it->second.syncState = ShapeSyncState::Synced;
    return true;
}

bool DisplayDocument::setShapeDoses(const std::vector<std::pair<std::uint64_t, double>>& doses,
                                    std::vector<std::pair<std::uint64_t, double>>* previous) {
    // Works in passes: find every shape, then record the old doses, then write the new ones. An
    // unknown id is therefore met before either the shapes or previous have changed.
    detachValues();
    // Doses in ascending id order (as a walk over the shapes gives them) are
    // met by stepping through the shapes once, not by a search each.
    const bool ascending = std::is_sorted(doses.begin(), doses.end(),
                                          [](const auto& a, const auto& b) { return a.first < b.first; });
    // The pointers stay valid through the later passes, as nothing is added to or removed from the
    // map in between.
    std::vector<DisplayShapeId*> targets;
    targets.reserve(doses.size());
    auto at = d_->shapes_.begin();
    for (const auto& [displayId, dose] : doses) {
        // With shapes 1, 4 and 9 and doses for 4 and 9, the position steps from 1 to 4 and then to
        // 9. A repeated id still counts as ascending and finds the position already on its shape.
        if (ascending) {
            while (at != d_->shapes_.end() && at->first < displayId) ++at;
        } else {
            at = d_->shapes_.find(displayId);
        }
        // Covers both ways of searching: the stepping walk may stop on a greater id, and either
        // may reach the end.
        if (at == d_->shapes_.end() || at->first != displayId) return false;
        targets.push_back(&at->second);
    }
    // Read before any write, so an id given twice reports its original dose both times, and
    // setting the doses back from previous restores it. previous must not be the same vector as
    // doses, since clear() would empty the input.
    if (previous != nullptr) {
        previous->clear();
        previous->reserve(doses.size());
        for (std::size_t i = 0; i < doses.size(); ++i) previous->emplace_back(doses[i].first, targets[i]->dose);
    }
    // For a repeated id the last dose given wins.
    for (std::size_t i = 0; i < doses.size(); ++i) targets[i]->dose = doses[i].second;
    return true;
}

// ---------------------------------------------------------------- instances and cells

bool DisplayDocument::createInstance(const std::string& parent, const std::string& target,
                                     const InstanceTransform& transform, ShapeSyncState state, std::uint64_t& id) {
    detach();
    // The free id is found on a copy, so that a refusal leaves
    // nextInstanceId as it was.
    std::uint64_t candidate = d_->nextInstanceId_;
    while (d_->instances_.count(candidate) != 0) ++candidate;
    const std::string parentName = normalizeCellName(parent);
    const std::string targetName = normalizeCellName(target);
    // 0 is reached only when the counter or the search above wrapped past the greatest 64-bit
    // value, and 0 is never a valid id.
    if (candidate == 0) return false;
    const auto parentIt = d_->cells_.find(parentName);
    // Only existence is checked. An instance may close a cycle, even by placing its own parent,
    // and hierarchyStatistics() is written to cope with that.
    if (parentIt == d_->cells_.end() || d_->cells_.count(targetName) == 0) return false;

    DisplayInstance instance;
    instance.id = candidate;
    instance.parentCellName = parentName;
    instance.targetCellName = targetName;
    instance.setTransform(transform);
    instance.syncState = state;
    d_->instances_.emplace(candidate, std::move(instance));
    parentIt->second.instanceIds.push_back(candidate);
    d_->nextInstanceId_ = candidate + 1;
    // An instance created as Synced matches what is stored, so its parent has nothing new to save.
    // In any other state a Synced parent becomes Dirty.
    if (state != ShapeSyncState::Synced) touch(parentIt->second.syncState);
    id = candidate;
    return true;
}

bool DisplayDocument::setInstanceTransform(std::uint64_t id, const InstanceTransform& transform) {
    detach();
    const auto it = d_->instances_.find(id);
    if (it == d_->instances_.end()) return false;
    it->second.setTransform(transform);
    // Set outright and not through touch(), so whatever the state was before, it ends as Dirty.
    it->second.syncState = ShapeSyncState::Dirty;
    return true;
}

bool DisplayDocument::moveInstance(std::uint64_t id, const std::string& newParent) {
    detach();
    const auto it = d_->instances_.find(id);
    if (it == d_->instances_.end()) return false;
    const std::string newName = normalizeCellName(newParent);
    const auto newIt = d_->cells_.find(newName);
    if (newIt == d_->cells_.end()) return false;

    DisplayInstance& instance = it->second;
    const auto oldIt = d_->cells_.find(instance.parentCellName);
    if (oldIt != d_->cells_.end()) {
        // The erase must come before the push below. When old and new parent are the same cell,
        // the id is taken out and appended again, and so stays listed exactly once.
        eraseAll(oldIt->second.instanceIds, id);
        touch(oldIt->second.syncState);
    }
    instance.parentCellName = newName;
    instance.syncState = ShapeSyncState::Dirty;
    newIt->second.instanceIds.push_back(id);
    touch(newIt->second.syncState);
    return true;
}

bool DisplayDocument::removeInstance(std::uint64_t id) {
    detach();
    const auto it = d_->instances_.find(id);
    if (it == d_->instances_.end()) return false;
    // The parent's name is read from the instance, so its list has to be mended before the record
    // is erased.
    const auto parentIt = d_->cells_.find(it->second.parentCellName);
    if (parentIt != d_->cells_.end()) {
        eraseAll(parentIt->second.instanceIds, id);
        touch(parentIt->second.syncState);
    }
    // nextInstanceId_ is not lowered, so createInstance() does not hand out the removed id again.
    d_->instances_.erase(it);
    return true;
}

bool DisplayDocument::removeCell(const std::string& name) {
    detach();
    const std::string key = normalizeCellName(name);
    if (key == d_->topCellName_) return false;
    const auto it = d_->cells_.find(key);
    if (it == d_->cells_.end()) return false;
    // Only an empty cell can go; its shapes would otherwise name a cell that no longer exists.
    if (!it->second.shapeIds.empty() || !it->second.instanceIds.empty()) return false;
    // Cells do not record who places them, so finding a remaining placement means scanning every
    // instance.
    for (const auto& [id, instance] : d_->instances_) {
        if (instance.targetCellName == key) return false;
    }
    // Must be read before the erase, which invalidates the iterator.
    const bool wasSynced = it->second.syncState == ShapeSyncState::Synced;
    d_->cells_.erase(it);
    // The erased record can no longer show that something changed, so the top cell carries the
    // mark. It takes effect if the top cell exists and is Synced.
    if (wasSynced) markCellDirty(d_->topCellName_);
    return true;
}

bool DisplayDocument::renameCell(const std::string& oldName, const std::string& newName) {
    detach();
    const std::string from = normalizeCellName(oldName);
    const std::string to = normalizeCellName(newName);
    // Renaming to the same normalised name succeeds when the cell exists, and changes no state.
    if (from == to) return d_->cells_.count(from) != 0;
    if (d_->cells_.count(to) != 0) return false;
    // Taking the node out lets its key be changed without copying the cell and its id lists.
    // Putting it back cannot collide, because the new name was found to be free above.
    auto node = d_->cells_.extract(from);
    if (node.empty()) return false;

    node.key() = to;
    node.mapped().name = to;
    touch(node.mapped().syncState);
    d_->cells_.insert(std::move(node));

    if (d_->topCellName_ == from) d_->topCellName_ = to;
    if (d_->activeCellName_ == from) d_->activeCellName_ = to;
    // Shapes and instances refer to their cells by name, so every reference has to follow the
    // rename or it would lead to no cell.
    for (auto& [id, shape] : d_->shapes_) {
        if (shape.cellName == from) shape.cellName = to;
    }
    for (auto& [id, instance] : d_->instances_) {
        bool renamed = false;
        if (instance.parentCellName == from) {
            instance.parentCellName = to;
            renamed = true;
        }
        // Tested separately from the parent, since an instance that places its own parent needs
        // both names changed.
        if (instance.targetCellName == from) {
            instance.targetCellName = to;
            renamed = true;
        }
        if (renamed) touch(instance.syncState);
    }
    return true;
}

bool DisplayDocument::selectTopCell(const std::string& name) {
    detach();
    if (!d_->hasTopCellList_) return false;
    const std::string key = normalizeCellName(name);
    if (std::find(d_->topCells_.begin(), d_->topCells_.end(), key) == d_->topCells_.end()) return false;
    // Only the top cell changes here; the active cell stays as it is, unlike in chooseTopCell().
    d_->topCellName_ = key;
    return true;
}

bool DisplayDocument::setActiveCell(const std::string& name) {
    detach();
    std::string key = normalizeCellName(name);
    if (d_->cells_.count(key) == 0) return false;
    d_->activeCellName_ = std::move(key);
    return true;
}

// ---------------------------------------------------------------- top-cell choice

namespace {

// Adds one placed child to its parent's totals. A cell without instances has depth 0, so in a
// chain where A places B and B places C, B has depth 1 and A has depth 2.
void accumulate(CellHierarchyStatistics& total, const CellHierarchyStatistics& child) {
    total.depth = std::max(total.depth, child.depth + 1);
    total.instanceCount += child.instanceCount;
    total.shapeCount += child.shapeCount;
}

}  // namespace

// The counts are those of the expanded tree, so walking it literally costs
// one step per expanded instance: a hierarchy that shares sub-cells (a cell
// placing the next one twice, forty levels deep) would never finish. Below a
// cell from which no cycle can be reached the path set cannot matter (a cell
// on the path reaching back would close a cycle), so such cells are counted
// once each, bottom-up, and give exactly the literal walk's numbers (modulo
// 2^64, as the walk's own sums). Only cells that reach a cycle are walked
// with their path.
CellHierarchyStatistics DisplayDocument::hierarchyStatistics(const std::string& cellName,
                                                             std::set<std::string> pathSet) const {
    const std::string root = normalizeCellName(cellName);
    // An unknown root, or one the caller already has on its path, gives all zeros.
    if (d_->cells_.count(root) == 0 || pathSet.count(root) != 0) return {};

    // Edges the walk can descend along: existing instance, existing target
    // other than the parent itself, target not blocked by the caller's set.
    struct Node {
        // Holds one entry per instance, not per distinct parent. A parent that places this cell
        // twice appears twice, matching the 2 it adds to its own pendingChildren.
        std::vector<const DisplayCell*> parents;
        std::size_t pendingChildren = 0;
        bool done = false;
        CellHierarchyStatistics stats;
    };
    // Keyed by the address of the cell in the map, which holds still because this method changes
    // nothing in the document.
    std::unordered_map<const DisplayCell*, Node> nodes;
    std::vector<const DisplayCell*> order;  // cells reachable from the root
    std::vector<const DisplayCell*> stack{&d_->cells_.at(root)};
    // Enters the root beforehand, so that a cycle leading back to it does not expand it a second
    // time.
    nodes[stack.back()];
    while (!stack.empty()) {
        const DisplayCell* cell = stack.back();
        stack.pop_back();
        order.push_back(cell);
        for (std::uint64_t id : cell->instanceIds) {
            const auto instanceIt = d_->instances_.find(id);
            if (instanceIt == d_->instances_.end()) continue;
            const std::string& target = instanceIt->second.targetCellName;
            // These targets are cut by the path in any case. Counting them as edges would leave
            // the cell waiting for a child that is never finished.
            if (target == cell->name || pathSet.count(target) != 0) continue;
            const auto targetIt = d_->cells_.find(target);
            if (targetIt == d_->cells_.end()) continue;
            const DisplayCell* child = &targetIt->second;
            // fresh is true only on the first visit, so each cell is expanded once however many
            // instances place it.
            const auto [childIt, fresh] = nodes.try_emplace(child);
            childIt->second.parents.push_back(cell);
            ++nodes[cell].pendingChildren;
            if (fresh) stack.push_back(child);
        }
    }

    // Own counts of one cell, given statistics for each child it descends to.
    auto countCell = [&](const DisplayCell& cell, const std::set<std::string>& path, auto&& childStats) {
        CellHierarchyStatistics stats;
        stats.shapeCount = cell.shapeIds.size();
        for (std::uint64_t id : cell.instanceIds) {
            const auto instanceIt = d_->instances_.find(id);
            if (instanceIt == d_->instances_.end()) continue;
            // Counted before the path test, so an instance that closes a cycle still counts itself
            // but adds nothing from below. If A and B place each other once, B gets 1 instance at
            // depth 0 and A gets 2 instances at depth 1.
            ++stats.instanceCount;
            const std::string& target = instanceIt->second.targetCellName;
            if (path.count(target) != 0) continue;
            accumulate(stats, childStats(target));
        }
        return stats;
    };

    // Bottom-up over the cells that reach no cycle: a cell is ready once all
    // the children it descends to are done.
    std::vector<const DisplayCell*> ready;
    for (const DisplayCell* cell : order) {
        if (nodes[cell].pendingChildren == 0) ready.push_back(cell);
    }
    while (!ready.empty()) {
        const DisplayCell* cell = ready.back();
        ready.pop_back();
        Node& node = nodes[cell];
        // The caller's set and the cell itself are enough here: a cell that reaches no cycle
        // cannot meet any other cell of its path again.
        std::set<std::string> path = pathSet;
        path.insert(cell->name);
        node.stats = countCell(*cell, path, [&](const std::string& target) {
            const auto targetIt = d_->cells_.find(target);
            if (targetIt == d_->cells_.end()) return CellHierarchyStatistics{};
            // The entry exists and is finished, because a cell becomes ready only after all its
            // children are done.
            return nodes.at(&targetIt->second).stats;
        });
        node.done = true;
        for (const DisplayCell* parent : node.parents) {
            // Drops once per instance and reaches 0 on the last one, so a parent is queued once.
            // If A has 1 shape and places B twice, and B has 3 shapes, A comes to 1 + 2 * 3 = 7
            // shapes and 2 instances. Cells that reach a cycle never get to 0.
            if (--nodes[parent].pendingChildren == 0) ready.push_back(parent);
        }
    }

    // The rest reaches a cycle: walk it with the path as written.
    auto walk = [&](auto&& self, const std::string& name, std::set<std::string> path) -> CellHierarchyStatistics {
        const auto cellIt = d_->cells_.find(name);
        if (cellIt == d_->cells_.end() || path.count(name) != 0) return {};
        const Node* node = nullptr;
        if (const auto nodeIt = nodes.find(&cellIt->second); nodeIt != nodes.end()) node = &nodeIt->second;
        // Ends the descent at any cell already counted. When the root itself reaches no cycle, the
        // walk returns right here.
        if (node != nullptr && node->done) return node->stats;
        // path is this call's own copy, so the insertion does not affect sibling branches, and a
        // cell placed on two branches is counted on both.
        path.insert(name);
        return countCell(cellIt->second, path, [&](const std::string& target) { return self(self, target, path); });
    };
    return walk(walk, root, std::move(pathSet));
}

bool DisplayDocument::chooseTopCell(const std::vector<std::string>& candidates) {
    detach();
    std::vector<std::string> names;
    if (candidates.empty()) {
        // May come back empty, for instance when every cell is placed by some instance; the
        // function then returns false below.
        names = derivedTopCells();
    } else {
        names.reserve(candidates.size());
        for (const std::string& name : candidates) names.push_back(normalizeCellName(name));
    }

    // Points into names, which must therefore not change until the result has been stored.
    const std::string* best = nullptr;
    CellHierarchyStatistics bestStats;
    for (const std::string& name : names) {
        if (d_->cells_.count(name) == 0) continue;
        const CellHierarchyStatistics stats = hierarchyStatistics(name, {});
        // Compares depth first, then instances, then shapes: 2, 6, 1 beats 2, 5, 10 on instances.
        // The strict comparison keeps the earlier candidate on a full tie.
        const bool better = best == nullptr || std::tie(stats.depth, stats.instanceCount, stats.shapeCount) >
                                                   std::tie(bestStats.depth, bestStats.instanceCount, bestStats.shapeCount);
        if (better) {
            best = &name;
            bestStats = stats;
        }
    }
    // Reached with nothing chosen when there were no candidates or none of them names a cell; top
    // and active cell then stay as they were.
    if (best == nullptr) return false;
    d_->topCellName_ = *best;
    d_->activeCellName_ = *best;
    return true;
}
