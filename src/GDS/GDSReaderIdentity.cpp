// Display ids of the parsed polygons and the top-cell summary.

#include <algorithm>
#include <deque>
#include <limits>
#include <new>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "GDS/GDSReader.h"
#include "GDS/GdsHierarchy.h"
#include "GDS/IdentityHash.h"
#include "platform/gdsii/GdsHugePages.h"

using tv::gdsii::Cell;
using tv::gdsii::Polygon;

namespace {

std::int32_t saturatedCount(std::uint64_t count) {
    return static_cast<std::int32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::int32_t>::max()));
}

std::uint64_t nameHashOf(std::string_view name) { return gdsCellNameHash(name); }

}  // namespace

const GDSReader::DisplayIdentityIndex::CellIds& GDSReader::DisplayIdentityIndex::cellOf(std::uint64_t id) const {
    const auto after = std::upper_bound(cells.begin(), cells.end(), id,
                                        [](std::uint64_t wanted, const CellIds& cell) { return wanted < cell.firstId; });
    return *(after - 1);
}

const Polygon* GDSReader::DisplayIdentityIndex::polygonOf(std::uint64_t id) const {
    const CellIds& cell = cellOf(id);
    const std::uint64_t ordinal = id - cell.firstId;
    return ordinal < cell.cell->polygon_array.size() ? cell.cell->polygon_array[ordinal].get() : nullptr;
}

std::size_t GDSReader::DisplayIdentityIndex::polygonSlot(const Polygon* polygon) const {
    const std::size_t mask = polygonTable.size() - 1;
    const std::uint64_t hash = identityMixBits(reinterpret_cast<std::uintptr_t>(polygon));
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const std::uint32_t held = polygonTable[slot];
        if (held == 0 || polygonOf(held) == polygon) return slot;
    }
}

std::size_t GDSReader::DisplayIdentityIndex::cellSlot(std::uint64_t nameHash, std::string_view name) const {
    const std::size_t mask = cellTable.size() - 1;
    for (std::size_t slot = identityMixBits(nameHash) & mask;; slot = (slot + 1) & mask) {
        const std::uint32_t held = cellTable[slot];
        if (held == 0 || (cells[held - 1].nameHash == nameHash && cells[held - 1].name == name)) return slot;
    }
}

std::uint32_t GDSReader::DisplayIdentityIndex::firstCellNamed(std::uint64_t nameHash, std::string_view name) const {
    if (cellTable.empty()) return kNoCell;
    const std::uint32_t held = cellTable[cellSlot(nameHash, name)];
    return held == 0 ? kNoCell : held - 1;
}

std::uint64_t GDSReader::DisplayIdentityIndex::idInCells(std::uint32_t first, std::uint64_t ordinal,
                                                        tv::gdsii::Tag tag) const {
    for (std::uint32_t at = first; at != kNoCell; at = cells[at].nextOfName) {
        const CellIds& cell = cells[at];
        // The cell is at hand: no search for it by id.
        const auto& polygons = cell.cell->polygon_array;
        if (ordinal >= cell.count || ordinal >= polygons.size()) continue;
        const Polygon* polygon = polygons[ordinal].get();
        if (polygon != nullptr && polygon->tag == tag) return cell.firstId + ordinal;
    }
    return 0;
}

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
        if (count > std::numeric_limits<std::uint64_t>::max() - total) {
            return fail("display identity index polygon count overflow");
        }
        total += count;
        holding += count != 0 ? 1 : 0;
    }

    try {
        auto index = std::make_shared<DisplayIdentityIndex>();
        if (total >= std::numeric_limits<std::uint32_t>::max() / 2) {
            return fail("display identity index exceeds container capacity");
        }
        // Sized once, so millions of polygons never grow a table.
        index->cells.reserve(holding);
        index->cellTable.assign(identityTableSize(holding), 0);
        index->polygonTable.reserve(identityTableSize(total));
        tv::gdsii::adviseHugePages(index->polygonTable.data(), identityTableSize(total) * sizeof(std::uint32_t));
        index->polygonTable.assign(identityTableSize(total), 0);

        std::uint64_t nextId = 1;
        for (const auto& cell : library.cell_array) {
            if (isCancelled()) return fail(kCancelled);
            // Earlier cells of the same name: a polygon of this one at an
            // ordinal and tag one of them holds there repeats its key.
            std::uint32_t sameName = DisplayIdentityIndex::kNoCell;
            if (!cell->polygon_array.empty()) {
                const std::uint64_t nameHash = nameHashOf(cell->name);
                const auto position = static_cast<std::uint32_t>(index->cells.size());
                std::uint32_t& first = index->cellTable[index->cellSlot(nameHash, cell->name)];
                sameName = first == 0 ? DisplayIdentityIndex::kNoCell : first - 1;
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
                std::uint32_t& polygonSlot = index->polygonTable[index->polygonSlot(polygon)];
                const bool newPolygon = polygonSlot == 0;
                if (newPolygon) polygonSlot = static_cast<std::uint32_t>(nextId);
                const bool newKey = index->idInCells(sameName, i, polygon->tag) == 0;
                if (!newPolygon || !newKey) return fail("display identity index contains a duplicate polygon or source key");
                ++nextId;
            }
        }
        index->polygonCount = nextId - 1;
        if (index->polygonCount != total) return fail("display identity index is incomplete");
        displayIdentityIndex = std::move(index);
        sidecarIdentityIndex.reset();
        return true;
    } catch (const std::bad_alloc&) {
        return fail("display identity index allocation failed");
    } catch (const std::length_error&) {
        return fail("display identity index allocation failed");
    }
}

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
        if (isCancelled()) return info;
        std::deque<std::string> queue{top};
        std::unordered_set<std::string> visited;
        std::unordered_set<std::uint32_t> layers;
        std::uint64_t shapeCount = 0;
        while (!queue.empty()) {
            if (isCancelled()) return info;
            std::string name = std::move(queue.front());
            queue.pop_front();
            if (!visited.insert(name).second) continue;
            const auto found = cellsByName.find(name);
            if (found == cellsByName.end()) continue;  // a missing cell still counts as reached
            const Cell& cell = *found->second;
            shapeCount += cell.polygon_array.size();
            for (const auto& polygon : cell.polygon_array) {
                if (polygon != nullptr) layers.insert(tv::gdsii::tagLayer(polygon->tag));
            }
            for (const auto& reference : cell.reference_array) {
                std::string target = referenceTargetName(reference.get());
                if (!target.empty() && visited.count(target) == 0) queue.push_back(std::move(target));
            }
        }
        info.rows.push_back({top, saturatedCount(shapeCount), saturatedCount(layers.size()), saturatedCount(visited.size())});
    }
    info.defaultTopCellName = tops.front();
    info.valid = true;
    return info;
}
