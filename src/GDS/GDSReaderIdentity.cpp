// The reader's identity indexes: display ids of the parsed polygons, the
// source identity index over the business sidecar (the local shape id of a
// source key, looked up by the key's cell and ordinal where the sidecar lists
// its shapes cell by cell, through a table of positions otherwise), and the
// top-cell summary.

#include <algorithm>
#include <deque>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "GDS/GDSReader.h"
#include "GDS/GdsHierarchy.h"
#include "GDS/IdentityHash.h"
#include "GDS/LayoutBusinessSidecar.h"
#include "GDS/LayoutBusinessSidecarIndex.h"
#include "platform/gdsii/GdsHugePages.h"

using tv::gdsii::Cell;
using tv::gdsii::Polygon;

namespace {

// Counts above 2,147,483,647 stay at that value instead of wrapping: 3,000,000,000 shapes are
// reported as 2,147,483,647, not as a negative number.
std::int32_t saturatedCount(std::uint64_t count) {
    return static_cast<std::int32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::int32_t>::max()));
}

// DisplayKeyCheck probes the display index with the hash a sidecar name carries, so that hash and
// this one must agree for equal names. Otherwise a key that is present would be reported absent.
std::uint64_t nameHashOf(std::string_view name) { return gdsCellNameHash(name); }

}  // namespace

// Binary search over the ascending firstId values: the cell wanted is the one before the first
// that starts beyond the id. With cells starting at 1 and 4, id 3 steps back to the first and id 4
// to the second. The id must be at least the first cell's firstId and cells must not be empty, or
// the step back leaves the vector.
const GDSReader::DisplayIdentityIndex::CellIds& GDSReader::DisplayIdentityIndex::cellOf(std::uint64_t id) const {
    const auto after = std::upper_bound(cells.begin(), cells.end(), id,
                                        [](std::uint64_t wanted, const CellIds& cell) { return wanted < cell.firstId; });
    return *(after - 1);
}

// Ids run on without gaps inside a cell, so the distance from firstId is the polygon's position:
// id 5 in a cell starting at 4 is polygon_array[1]. An id past the last cell's polygons gives
// null.
const Polygon* GDSReader::DisplayIdentityIndex::polygonOf(std::uint64_t id) const {
    const CellIds& cell = cellOf(id);
    const std::uint64_t ordinal = id - cell.firstId;
    return ordinal < cell.cell->polygon_array.size() ? cell.cell->polygon_array[ordinal].get() : nullptr;
}

// Linear probing from the pointer's hash, ending at the polygon's own slot or at the first empty
// one. The mask stands in for a modulo only while the table size is a power of two, and an absent
// polygon ends the loop only if some slot is empty. Callers must not pass an empty table, whose
// size minus one would wrap.
std::size_t GDSReader::DisplayIdentityIndex::polygonSlot(const Polygon* polygon) const {
    const std::size_t mask = polygonTable.size() - 1;
    const std::uint64_t hash = identityMixBits(reinterpret_cast<std::uintptr_t>(polygon));
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const std::uint32_t held = polygonTable[slot];
        // The table keeps 32-bit ids rather than pointers, so a held id is turned back into its
        // polygon to compare addresses. 0 marks an empty slot.
        if (held == 0 || polygonOf(held) == polygon) return slot;
    }
}

// Same probing as polygonSlot, but the entries are positions in cells plus one, so that position 0
// differs from an empty slot. The hash is compared first, which leaves the text comparison to
// likely matches.
std::size_t GDSReader::DisplayIdentityIndex::cellSlot(std::uint64_t nameHash, std::string_view name) const {
    const std::size_t mask = cellTable.size() - 1;
    for (std::size_t slot = identityMixBits(nameHash) & mask;; slot = (slot + 1) & mask) {
        const std::uint32_t held = cellTable[slot];
        if (held == 0 || (cells[held - 1].nameHash == nameHash && cells[held - 1].name == name)) return slot;
    }
}

// Gives the head of the chain of cells sharing this name. The build puts each new cell in front,
// so the head is the one indexed last, and nextOfName leads back to the earlier ones.
std::uint32_t GDSReader::DisplayIdentityIndex::firstCellNamed(std::uint64_t nameHash, std::string_view name) const {
    if (cellTable.empty()) return kNoCell;
    const std::uint32_t held = cellTable[cellSlot(nameHash, name)];
    return held == 0 ? kNoCell : held - 1;
}

// Walks the chain of same-named cells until one holds a polygon with this tag at this ordinal. A
// cell starting at id 4 answers ordinal 2 with id 6. Starting from kNoCell skips the loop and
// gives 0, the answer for "not found".
std::uint64_t GDSReader::DisplayIdentityIndex::idInCells(std::uint32_t first, std::uint64_t ordinal,
                                                        tv::gdsii::Tag tag) const {
    for (std::uint32_t at = first; at != kNoCell; at = cells[at].nextOfName) {
        const CellIds& cell = cells[at];
        // The cell is at hand: no search for it by id.
        const auto& polygons = cell.cell->polygon_array;
        // The ordinal is held against both the count recorded at build time and the present array,
        // so the id stays within the cell's own range and the access within the array.
        if (ordinal >= cell.count || ordinal >= polygons.size()) continue;
        const Polygon* polygon = polygons[ordinal].get();
        if (polygon != nullptr && polygon->tag == tag) return cell.firstId + ordinal;
    }
    return 0;
}

// An empty slot already holds 0, so a polygon that was never indexed needs no separate test after
// the probe.
std::uint64_t GDSReader::DisplayIdentityIndex::idOf(const Polygon* polygon) const {
    if (polygon == nullptr || polygonTable.empty()) return 0;
    return polygonTable[polygonSlot(polygon)];
}

std::uint64_t GDSReader::DisplayIdentityIndex::idOf(const GdsShapeSourceKey& key) const {
    // Only parsed polygons are indexed: their keys leave the other fields at 0.
    if (key.kindCode != 0 || key.optionalOrdinal.has_value() || key.auxiliaryValue != 0) return 0;
    const tv::gdsii::Tag tag =
        tv::gdsii::makeTag(static_cast<std::uint32_t>(key.layer), static_cast<std::uint32_t>(key.datatype));
    return idInCells(firstCellNamed(nameHashOf(key.sourceCellName), key.sourceCellName), key.sourceShapeOrdinal, tag);
}

// A first pass validates and counts, a second hands out ids from 1 in library order: cells with 3,
// 0 and 2 polygons get ids 1 to 3, none, and 4 to 5. The index is built aside and published only
// when complete, so a refusal or cancellation leaves the previous one in place.
bool GDSReader::buildDisplayIdentityIndex(std::string& message) {
    message.clear();
    const auto fail = [&message](const char* text) {
        message = text;
        return false;
    };
    constexpr const char* kCancelled = "display identity index build cancelled";

    std::uint64_t total = 0;
    std::size_t holding = 0;
    for (const auto& cell : library.cell_array) {
        if (isCancelled()) return fail(kCancelled);
        if (cell == nullptr || cell->name.empty()) return fail("display identity index requires non-null named cells");
        const std::uint64_t count = cell->polygon_array.size();
        // Compared by subtraction before the addition, because the sum itself could wrap and pass
        // unnoticed.
        if (count > std::numeric_limits<std::uint64_t>::max() - total) {
            return fail("display identity index polygon count overflow");
        }
        total += count;
        holding += count != 0 ? 1 : 0;
    }

    try {
        auto index = std::make_shared<DisplayIdentityIndex>();
        // Below 2,147,483,647 polygons, each id fits the tables' 32-bit entries. So does each cell
        // position plus one, since a cell is entered only if it has a polygon.
        if (total >= std::numeric_limits<std::uint32_t>::max() / 2) {
            return fail("display identity index exceeds container capacity");
        }
        // Sized once, so millions of polygons never grow a table.
        index->cells.reserve(holding);
        index->cellTable.assign(identityTableSize(holding), 0);
        index->polygonTable.reserve(identityTableSize(total));
        // The advice goes between reserve and assign: assign is what first writes the table, and
        // it stays within the reserved capacity, so the advised address remains the table's.
        tv::gdsii::adviseHugePages(index->polygonTable.data(), identityTableSize(total) * sizeof(std::uint32_t));
        index->polygonTable.assign(identityTableSize(total), 0);

        // Ids start at 1 because 0 means an empty slot in the table and "not found" to callers.
        std::uint64_t nextId = 1;
        for (const auto& cell : library.cell_array) {
            if (isCancelled()) return fail(kCancelled);
            // Earlier cells of the same name: a polygon of this one at an
            // ordinal and tag one of them holds there repeats its key.
            std::uint32_t sameName = DisplayIdentityIndex::kNoCell;
            // Cells without polygons take no entry, which keeps firstId strictly rising for cellOf
            // and matches the number of cells reserved above.
            if (!cell->polygon_array.empty()) {
                const std::uint64_t nameHash = nameHashOf(cell->name);
                const auto position = static_cast<std::uint32_t>(index->cells.size());
                std::uint32_t& first = index->cellTable[index->cellSlot(nameHash, cell->name)];
                sameName = first == 0 ? DisplayIdentityIndex::kNoCell : first - 1;
                // The entry must be in place before its polygons are added, because probing
                // resolves ids already in the table through cells. The old chain head is read
                // before this and kept as nextOfName; the slot is redirected to the new cell
                // afterwards.
                index->cells.push_back(
                    {cell->name, nameHash, nextId, cell->polygon_array.size(), cell.get(), sameName});
                first = position + 1;
            }
            for (std::size_t i = 0; i < cell->polygon_array.size(); ++i) {
                if (isCancelled()) return fail(kCancelled);
                const Polygon* polygon = cell->polygon_array[i].get();
                if (polygon == nullptr || nextId == 0) {
                    return fail("display identity index contains a null polygon or zero id");
                }
                // A polygon already indexed, here or in another cell, is found in its own slot,
                // which then holds its earlier id instead of 0.
                std::uint32_t& polygonSlot = index->polygonTable[index->polygonSlot(polygon)];
                const bool newPolygon = polygonSlot == 0;
                if (newPolygon) polygonSlot = static_cast<std::uint32_t>(nextId);
                // The search starts at the earlier cells only, since ordinals within one cell
                // cannot repeat. Two cells of one name that both hold tag 5/0 at ordinal 0 are
                // refused, while 5/0 in one and 6/0 in the other pass.
                const bool newKey = index->idInCells(sameName, i, polygon->tag) == 0;
                if (!newPolygon || !newKey) return fail("display identity index contains a duplicate polygon or source key");
                ++nextId;
            }
        }
        // nextId is one past the last id given, so the number of indexed polygons is one less.
        index->polygonCount = nextId - 1;
        if (index->polygonCount != total) return fail("display identity index is incomplete");
        displayIdentityIndex = std::move(index);
        // The sidecar index was checked against the display index just replaced, so it is dropped
        // and has to be built again after this call.
        sidecarIdentityIndex.reset();
        return true;
    } catch (const std::bad_alloc&) {
        return fail("display identity index allocation failed");
    } catch (const std::length_error&) {
        return fail("display identity index allocation failed");
    }
}

// Walks breadth first from each top cell and makes one summary row for it. Cells are counted once
// however often they are placed: a cell of 10 polygons referenced 100 times adds 10 shapes.
TopCellPreviewInfo GDSReader::buildTopCellPreviewInfo() const {
    if (isCancelled()) return {};
    const std::vector<std::string> tops = topCellNames(library);
    if (tops.empty()) return {};

    // Later cells of the same name win, as in every name map over the library.
    std::unordered_map<std::string, const Cell*> cellsByName;
    for (const auto& cell : library.cell_array) {
        if (isCancelled()) return {};
        if (cell != nullptr && !cell->name.empty()) cellsByName[cell->name] = cell.get();
    }

    TopCellPreviewInfo info;
    for (const std::string& top : tops) {
        // A cancelled run hands back the rows finished so far; valid is set only after the last
        // top, so callers must check it before using the rows.
        if (isCancelled()) return info;
        std::deque<std::string> queue{top};
        std::unordered_set<std::string> visited;
        std::unordered_set<std::uint32_t> layers;
        std::uint64_t shapeCount = 0;
        while (!queue.empty()) {
            if (isCancelled()) return info;
            std::string name = std::move(queue.front());
            queue.pop_front();
            // A name can be queued several times before its first visit, so this insert decides.
            // It also ends the walk when references form a cycle.
            if (!visited.insert(name).second) continue;
            const auto found = cellsByName.find(name);
            if (found == cellsByName.end()) continue;  // a missing cell still counts as reached
            const Cell& cell = *found->second;
            shapeCount += cell.polygon_array.size();
            for (const auto& polygon : cell.polygon_array) {
                // Only the layer number counts, so polygons on 5/0 and 5/1 add a single layer.
                if (polygon != nullptr) layers.insert(tv::gdsii::tagLayer(polygon->tag));
            }
            for (const auto& reference : cell.reference_array) {
                std::string target = referenceTargetName(reference.get());
                if (!target.empty() && visited.count(target) == 0) queue.push_back(std::move(target));
            }
        }
        // The last figure includes the top cell itself.
        info.rows.push_back({top, saturatedCount(shapeCount), saturatedCount(layers.size()), saturatedCount(visited.size())});
    }
    info.defaultTopCellName = tops.front();
    info.valid = true;
    return info;
}

// Both the address and the generation must match, so an index is not used for another sidecar or
// for one whose generation has changed. Null never matches, and is tested before it is
// dereferenced.
bool GDSReader::SidecarIdentityIndex::builtFrom(const LayoutBusinessSidecarV2* current) const {
    return current != nullptr && current == sidecar && current->generation == generation;
}

namespace {

// The index's own hash: the cell name's hash (kept once a cell in a sidecar
// key) mixed with the other fields, a few multiplications a key.
std::uint64_t indexHash(std::uint64_t nameHash, std::uint32_t kindCode, std::uint64_t ordinal,
                        const std::optional<std::uint64_t>& optionalOrdinal, std::uint64_t auxiliaryValue,
                        std::int32_t layer, std::int32_t datatype) {
    // The layer fills the low 32 bits and the datatype the high ones: layer 1, datatype 2 gives
    // 0x0000000200000001. Going through unsigned 32-bit values keeps a negative layer from
    // spreading its sign into the datatype's half.
    const std::uint64_t tag =
        static_cast<std::uint32_t>(layer) | std::uint64_t{static_cast<std::uint32_t>(datatype)} << 32;
    std::uint64_t hash = identityMixBits(nameHash ^ identityMixBits(ordinal ^ identityMixBits(tag)));
    // Plain keys, with all three of these fields at their defaults, skip the second round of
    // mixing.
    if (kindCode != 0 || optionalOrdinal.has_value() || auxiliaryValue != 0) {
        const std::uint64_t rest = identityMixBits(auxiliaryValue ^ identityMixBits(optionalOrdinal.value_or(0)));
        // value_or(0) makes a missing optional ordinal look like one of 0; the added constant sets
        // the two apart in the hash.
        hash = identityMixBits(hash ^ kindCode ^ rest ^ (optionalOrdinal.has_value() ? 0x9e3779b97f4a7c15ull : 0));
    }
    return hash;
}

// Probes the table for either key type. Entries are shape positions plus one, and the full keys
// are compared, so equal hashes alone never match. The hash must come from indexHash, and the
// table must be non-empty with a free slot for an absent key to stop at.
template <typename Key>
std::size_t sidecarKeySlot(const GDSReader::SidecarIdentityIndex& index, const Key& key, std::uint64_t hash) {
    const std::size_t mask = index.table.size() - 1;
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const std::uint32_t held = index.table[slot];
        if (held == 0 || index.shapes->localShapes[held - 1].sourceKey == key) return slot;
    }
}

// Whether the display index holds a key: a polygon of a cell of that name at
// that ordinal with that tag (kind, optional ordinal and auxiliary value at
// their defaults). The cells of a name are looked up once a run of keys of
// one cell name, as a sidecar lists its keys cell by cell.
class DisplayKeyCheck {
public:
    explicit DisplayKeyCheck(const GDSReader::DisplayIdentityIndex& index) : index_(index) {}

    bool holds(const SidecarShapeKey& key) {
        if (key.kindCode() != 0 || key.optionalOrdinal().has_value() || key.auxiliaryValue() != 0) return false;
        // Names are told apart by identity, not text, so a run of keys sharing one name costs a
        // single lookup. The null test forces a lookup for the first key, even if that key's
        // identity is null as well.
        if (key.sourceCellName.identity() != lastName_ || lastName_ == nullptr) {
            lastCells_ = index_.firstCellNamed(key.sourceCellName.nameHash(), key.sourceCellName.str());
            lastName_ = key.sourceCellName.identity();
        }
        const tv::gdsii::Tag tag =
            tv::gdsii::makeTag(static_cast<std::uint32_t>(key.layer), static_cast<std::uint32_t>(key.datatype));
        // A name without cells leaves kNoCell cached, which answers no for the rest of its run
        // without another lookup.
        return index_.idInCells(lastCells_, key.sourceShapeOrdinal, tag) != 0;
    }

private:
    const GDSReader::DisplayIdentityIndex& index_;
    // Only compared with other identities, never dereferenced.
    const void* lastName_ = nullptr;
    std::uint32_t lastCells_ = GDSReader::DisplayIdentityIndex::kNoCell;
};

}  // namespace

// Hashes the name's text on each call, whereas the overload below takes the hash kept with the
// name. Both must give the same value for equal keys, since the table is filled through one and
// may be read through the other.
std::size_t GDSReader::SidecarIdentityIndex::slotOf(const GdsShapeSourceKey& key) const {
    return sidecarKeySlot(*this, key,
                          indexHash(gdsCellNameHash(key.sourceCellName), key.kindCode, key.sourceShapeOrdinal,
                                    key.optionalOrdinal, key.auxiliaryValue, key.layer, key.datatype));
}

std::size_t GDSReader::SidecarIdentityIndex::slotOf(const SidecarShapeKey& key) const {
    return sidecarKeySlot(*this, key,
                          indexHash(key.sourceCellName.nameHash(), key.kindCode(), key.sourceShapeOrdinal,
                                    key.optionalOrdinal(), key.auxiliaryValue(), key.layer, key.datatype));
}

namespace {

// These overload pairs let sidecarIdOf serve both key types with one body.
std::uint64_t cellNameHashOf(const GdsShapeSourceKey& key) { return gdsCellNameHash(key.sourceCellName); }
std::uint64_t cellNameHashOf(const SidecarShapeKey& key) { return key.sourceCellName.nameHash(); }
std::string_view cellNameOf(const GdsShapeSourceKey& key) { return key.sourceCellName; }
std::string_view cellNameOf(const SidecarShapeKey& key) { return key.sourceCellName.str(); }

// Looks a key up by whichever structure the build left: cell runs if there are any, the position
// table otherwise. The result is 0 when the key is absent or the index does not belong to the
// current sidecar.
template <class Key>
std::uint64_t sidecarIdOf(const GDSReader::SidecarIdentityIndex& index, const Key& key,
                          const LayoutBusinessSidecarV2* current) {
    if (!index.builtFrom(current)) return 0;
    const std::vector<SidecarLocalShape>& shapes = index.shapes->localShapes;
    if (!index.cellRuns.empty()) {
        const std::uint32_t run = index.cellRunTable[index.cellRunSlot(cellNameHashOf(key), cellNameOf(key))];
        if (run == 0 || key.sourceShapeOrdinal >= index.cellRuns[run - 1].count) return 0;
        // Within a run the ordinal is the offset: a run beginning at shape 3 answers ordinal 1
        // with shapes[4].
        const SidecarLocalShape& shape = shapes[index.cellRuns[run - 1].begin + key.sourceShapeOrdinal];
        // The run matches only the cell name and ordinal, so the whole key is still compared; a
        // different layer or datatype gives 0.
        return shape.sourceKey == key ? shape.localShapeId : 0;
    }
    // A sidecar without shapes leaves both the runs and the table empty, and probing an empty
    // table would use a wrapped mask.
    if (index.table.empty()) return 0;
    const std::uint32_t held = index.table[index.slotOf(key)];
    return held != 0 ? shapes[held - 1].localShapeId : 0;
}

// The sidecar's cells as runs when it lists its shapes cell by cell, each at
// ordinals 0, 1, 2, ... and no cell name twice; false (and nothing filled)
// otherwise.
bool indexCellRuns(const std::vector<SidecarLocalShape>& shapes, GDSReader::SidecarIdentityIndex& index) {
    std::vector<GDSReader::SidecarIdentityIndex::CellRun> runs;
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        const SidecarCellName& name = shapes[i].sourceKey.sourceCellName;
        if (name.empty()) return false;
        // A change of identity opens a run. Should equal names carry different identities, the
        // second run is caught below as a repeated name.
        if (i == 0 || name.identity() != shapes[i - 1].sourceKey.sourceCellName.identity()) {
            runs.push_back({static_cast<std::uint32_t>(i), 0});
        }
        // The count so far is the ordinal expected next. A0, A1, B0 gives runs of 2 and 1
        // beginning at 0 and 2, while A0, A2 is refused at its second shape.
        if (shapes[i].sourceKey.sourceShapeOrdinal != runs.back().count) return false;
        ++runs.back().count;
    }
    index.cellRunTable.assign(identityTableSize(runs.size()), 0);
    // The runs move into the index before the table is filled, because cellRunSlot reads names
    // through index.cellRuns and index.shapes.
    index.cellRuns = std::move(runs);
    for (std::size_t r = 0; r < index.cellRuns.size(); ++r) {
        const SidecarCellName& name = shapes[index.cellRuns[r].begin].sourceKey.sourceCellName;
        std::uint32_t& slot = index.cellRunTable[index.cellRunSlot(name.nameHash(), name.str())];
        // The name already has a run. Both members are cleared so that lookups see no runs and go
        // to the position table.
        if (slot != 0) {
            index.cellRuns = {};
            index.cellRunTable = {};
            return false;
        }
        slot = static_cast<std::uint32_t>(r + 1);
    }
    return true;
}

}  // namespace

// A run stores no name of its own, so the comparison reads it from the run's first shape. Entries
// are run numbers plus one, and the run table must not be empty.
std::size_t GDSReader::SidecarIdentityIndex::cellRunSlot(std::uint64_t nameHash, std::string_view name) const {
    const std::size_t mask = cellRunTable.size() - 1;
    for (std::size_t slot = identityMixBits(nameHash) & mask;; slot = (slot + 1) & mask) {
        const std::uint32_t held = cellRunTable[slot];
        if (held == 0) return slot;
        const SidecarCellName& cell = shapes->localShapes[cellRuns[held - 1].begin].sourceKey.sourceCellName;
        if (cell.nameHash() == nameHash && std::string_view(cell.str()) == name) return slot;
    }
}

// Passing the sidecar in use as `current` makes an outdated index answer 0 rather than an id from
// older data.
std::uint64_t GDSReader::SidecarIdentityIndex::idOf(const GdsShapeSourceKey& key,
                                                    const LayoutBusinessSidecarV2* current) const {
    return sidecarIdOf(*this, key, current);
}

std::uint64_t GDSReader::SidecarIdentityIndex::idOf(const SidecarShapeKey& key,
                                                    const LayoutBusinessSidecarV2* current) const {
    return sidecarIdOf(*this, key, current);
}

// Needs the display index first, since each sidecar key is checked against it. `cancelled` tells a
// cancellation from a refusal, as both return false with a message. The new index replaces the old
// one only after all checks pass.
bool GDSReader::buildSidecarIdentityIndex(std::shared_ptr<const LayoutBusinessSidecarV2> sidecar, std::string& message,
                                          bool& cancelled) {
    message.clear();
    cancelled = false;
    const auto fail = [&message](const char* text) {
        message = text;
        return false;
    };
    if (displayIdentityIndex == nullptr || sidecar == nullptr) {
        return fail("source identity index requires display and sidecar inputs");
    }
    try {
        auto index = std::make_shared<SidecarIdentityIndex>();
        const std::size_t count = sidecar->localShapes.size();
        if (count >= std::numeric_limits<std::uint32_t>::max() / 2) {
            return fail("source identity index exceeds container capacity");
        }
        // Set before indexCellRuns, whose probing reads the cell names through index->shapes.
        index->shapes = sidecar;
        const bool byCells = indexCellRuns(sidecar->localShapes, *index);
        // The position table is made only when the runs cannot serve, which saves its memory for
        // sidecars listed cell by cell.
        if (!byCells) {
            const std::size_t capacity = identityTableSize(count);
            index->table.reserve(capacity);
            tv::gdsii::adviseHugePages(index->table.data(), capacity * sizeof(std::uint32_t));
            index->table.assign(capacity, 0);
        }
        // A key absent from the parsed geometry is refused only once every
        // key went in: a duplicate anywhere is named first.
        bool absent = false;
        DisplayKeyCheck parsed(*displayIdentityIndex);
        for (std::size_t i = 0; i < count; ++i) {
            if (isCancelled()) {
                cancelled = true;
                return fail("source identity index build cancelled");
            }
            const SidecarLocalShape& shape = sidecar->localShapes[i];
            // Listed by cells, no two keys can be equal: each cell's ordinals
            // differ, and so do the cells' names.
            std::uint32_t* slot = byCells ? nullptr : &index->table[index->slotOf(shape.sourceKey)];
            // A zero id is refused because idOf uses 0 for "not found".
            if (shape.localShapeId == 0 || (slot != nullptr && *slot != 0)) {
                return fail("source identity index contains a zero id or duplicate full key");
            }
            if (slot != nullptr) *slot = static_cast<std::uint32_t>(i + 1);
            // After the first absent key the lookup is skipped, but the loop goes on checking ids
            // and duplicates.
            absent = absent || !parsed.holds(shape.sourceKey);
        }
        if (absent) return fail("source identity index contains a key absent from parsed geometry");
        // The address and generation recorded here are what builtFrom compares on each lookup.
        index->sidecar = sidecar.get();
        index->generation = sidecar->generation;
        sidecarIdentityIndex = std::move(index);
        return true;
    } catch (const std::bad_alloc&) {
        return fail("source identity index allocation failed");
    } catch (const std::length_error&) {
        return fail("source identity index allocation failed");
    }
}
