// Display ids of the parsed polygons and the top-cell summary.

#include <algorithm>
#include <deque>
#include <limits>
#include <new>
#include <stdexcept>
#include <unordered_set>

#include "GDS/GDSReader.h"
#include "GDS/GdsHierarchy.h"

using tv::gdsii::Cell;
using tv::gdsii::Polygon;

namespace {

std::int32_t saturatedCount(std::uint64_t count) {
    return static_cast<std::int32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::uint64_t GDSReader::DisplayIdentityIndex::idOf(const Polygon* polygon) const {
    const auto it = byPolygon.find(polygon);
    return it != byPolygon.end() ? it->second : 0;
}

std::uint64_t GDSReader::DisplayIdentityIndex::idOf(const GdsShapeSourceKey& key) const {
    const auto it = byKey.find(key);
    return it != byKey.end() ? it->second : 0;
}

bool GDSReader::buildDisplayIdentityIndex(std::string& message) {
    message.clear();
    const auto fail = [&message](const char* text) {
        message = text;
        return false;
    };
    constexpr const char* kCancelled = "display identity index build cancelled";

    std::uint64_t total = 0;
    for (const auto& cell : library.cell_array) {
        if (isCancelled()) return fail(kCancelled);
        if (cell == nullptr || cell->name.empty()) return fail("display identity index requires non-null named cells");
        const std::uint64_t count = cell->polygon_array.size();
        if (count > std::numeric_limits<std::uint64_t>::max() - total) {
            return fail("display identity index polygon count overflow");
        }
        total += count;
    }

    try {
        auto index = std::make_shared<DisplayIdentityIndex>();
        if (total > index->byPolygon.max_size() || total > index->byKey.max_size()) {
            return fail("display identity index exceeds container capacity");
        }
        // Sized once, so millions of polygons never rehash.
        index->byPolygon.reserve(total);
        index->byKey.reserve(total);

        std::uint64_t nextId = 1;
        for (const auto& cell : library.cell_array) {
            if (isCancelled()) return fail(kCancelled);
            for (std::size_t i = 0; i < cell->polygon_array.size(); ++i) {
                if (isCancelled()) return fail(kCancelled);
                const Polygon* polygon = cell->polygon_array[i].get();
                if (polygon == nullptr || nextId == 0) {
                    return fail("display identity index contains a null polygon or zero id");
                }
                GdsShapeSourceKey key;
                key.sourceCellName = cell->name;
                key.sourceShapeOrdinal = i;
                key.layer = static_cast<std::int32_t>(tv::gdsii::tagLayer(polygon->tag));
                key.datatype = static_cast<std::int32_t>(tv::gdsii::tagDatatype(polygon->tag));
                const bool newPolygon = index->byPolygon.emplace(polygon, nextId).second;
                const bool newKey = index->byKey.emplace(std::move(key), nextId).second;
                if (!newPolygon || !newKey) return fail("display identity index contains a duplicate polygon or source key");
                ++nextId;
            }
        }
        if (index->byPolygon.size() != total || index->byKey.size() != total) {
            return fail("display identity index is incomplete");
        }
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
