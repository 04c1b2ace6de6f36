#include "cutting/CuttingSource.h"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "utils/CuttingInputContract.h"

namespace {

bool isDocumentClean(const DisplayDocument& document) {
    return !document.hasUnsyncedItems() && document.editState() == DocumentEditState::None;
}

// The mapping state is unsigned in the binding; 128 and above (255 for none)
// stand for the negative states.
bool hasDatabaseMapping(const ShapeRowBinding& binding) { return binding.layer < 128 && binding.shapeId >= 0; }

// The checks both builders share, in their order; 0 when the shape passes
// them. withSource adds the occurrence and kind checks of the sidecar builder.
std::int32_t checkShape(const DisplayShapeId& shape, bool gdsDoseScale, bool withSource) {
    if (!hasDatabaseMapping(shape.binding)) return ScopedSourceUnmapped;
    if (shape.binding.rowId < 0) return ScopedSourceNotPersisted;
    if (shape.syncState != ShapeSyncState::Synced) return ScopedSourceNotSynced;
    if (withSource) {
        if (shape.occurrences.empty()) return ScopedSourceNoShapes;
        if ((shape.source != "sidecar" && shape.source != "db") || !hasConsistentSourceOccurrences(shape)) {
            return ScopedSourceInconsistent;
        }
    }
    if (!isValidDoseValue(shape.dose, gdsDoseScale)) return ScopedSourceDoseOutOfRange;
    return ScopedSourceOk;
}

ScopedCuttingSourceRow rowOf(const DisplayShapeId& shape) {
    ScopedCuttingSourceRow row;
    row.binding = shape.binding;
    row.dose = shape.dose;
    row.extra = shape.extra;
    row.orgID = shape.orgID;
    row.groupID = shape.groupID;
    row.minX = shape.minX;
    row.minY = shape.minY;
    row.maxX = shape.maxX;
    row.maxY = shape.maxY;
    return row;
}

// The scope's cell names, hashed once per walk: a layout of ten thousand
// cells would otherwise compare each shape's cell with every one of them.
// The views point into the scope, which outlives the lookup.
class ScopeNames {
public:
    ScopeNames() = default;
    explicit ScopeNames(const CuttingSourceScope& scope) : anyName_(scope.names.empty()) {
        names_.reserve(scope.names.size());
        for (const std::string& name : scope.names) names_.emplace(name);
    }
    // No names let every cell in.
    bool admits(const std::string& cellName) const { return anyName_ || names_.count(cellName) != 0; }

private:
    bool anyName_ = true;
    std::unordered_set<std::string_view> names_;
};

bool isShapeInScope(const DisplayShapeId& shape, const DisplayDocument& document, const CuttingSourceScope& scope,
                    const ScopeNames& names) {
    if (scope.topCellName.empty()) return true;
    if (!names.admits(shape.cellName)) return false;
    const std::string& topCell =
        shape.binding.topCellName.empty() ? document.topCellName() : shape.binding.topCellName.str();
    return topCell == scope.topCellName;
}

}  // namespace

namespace {

// Both builders' walk: the document state, then every shape in display-id
// order until the first failure. With a scope the sidecar checks run, and
// the accepted rows are kept when keepRows asks for them; without one only
// the persistence and dose checks.
ScopedCuttingSource walkShapes(const DisplayDocument& document, const CuttingSourceScope* scope, bool gdsDoseScale,
                               bool keepRows) {
    ScopedCuttingSource result;
    result.status = ScopedSourceOk;
    result.failedIndex = -1;
    if (!isDocumentClean(document)) {
        result.status = ScopedSourceDocumentNotClean;
        return result;
    }
    keepRows = keepRows && scope != nullptr;
    if (keepRows) result.cuttingRows.reserve(document.shapeCount());
    const ScopeNames names = scope != nullptr ? ScopeNames(*scope) : ScopeNames();
    std::int64_t index = -1;
    for (const auto& [displayId, shape] : document.shapeMap()) {
        ++index;
        if (scope != nullptr && !isShapeInScope(shape, document, *scope, names)) continue;
        const std::int32_t status = checkShape(shape, gdsDoseScale, scope != nullptr);
        if (status != ScopedSourceOk) {
            result.status = status;
            result.failedIndex = index;
            result.cuttingRows.clear();
            return result;
        }
        if (keepRows) result.cuttingRows.push_back(rowOf(shape));
    }
    return result;
}

ScopedCuttingSource walkSidecar(const DisplayDocument& document, const CuttingSourceScope& scope, bool gdsDoseScale,
                                bool keepRows) {
    // The scope is resolved only for a document whose state allows a walk.
    if (!isDocumentClean(document)) {
        ScopedCuttingSource refused;
        refused.status = ScopedSourceDocumentNotClean;
        return refused;
    }
    CuttingSourceScope resolved = resolveCuttingScope(document, scope);
    ScopedCuttingSource result = walkShapes(document, &resolved, gdsDoseScale, keepRows);
    result.databaseName = std::move(resolved.databaseName);
    result.layoutId = resolved.layoutId;
    result.topCellName = std::move(resolved.topCellName);
    result.names = std::move(resolved.names);
    return result;
}

// Whether two of the occurrences share an instance path. One or two are
// compared directly; more are sorted by the hash their texts keep (a cell
// placed a million times has a million paths of a hundred characters with
// long common beginnings), and only paths of one hash are compared.
bool hasRepeatedInstancePath(std::span<const SourceOccurrence> occurrences) {
    if (occurrences.size() < 2) return false;
    if (occurrences.size() == 2) return occurrences[0].instancePath == occurrences[1].instancePath;
    std::vector<std::pair<std::size_t, const SharedText*>> paths;
    paths.reserve(occurrences.size());
    for (const SourceOccurrence& occurrence : occurrences) paths.emplace_back(occurrence.instancePath.hash(), &occurrence.instancePath);
    std::sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < paths.size();) {
        std::size_t end = i + 1;
        while (end < paths.size() && paths[end].first == paths[i].first) ++end;
        for (std::size_t a = i; a < end; ++a) {
            for (std::size_t b = a + 1; b < end; ++b) {
                if (*paths[a].second == *paths[b].second) return true;
            }
        }
        i = end;
    }
    return false;
}

}  // namespace

bool isStatusOk(const ScopedCuttingSource& source) { return source.status == ScopedSourceOk; }

CuttingSourceScope resolveCuttingScope(const DisplayDocument& document, const CuttingSourceScope& scope) {
    CuttingSourceScope resolved = scope;
    if (resolved.topCellName.empty()) resolved.topCellName = document.topCellName();
    if (resolved.names.empty()) {
        // Read in place: a copy of the cells would copy every shape id too.
        for (const auto& [key, cell] : document.cellMap()) {
            if (cell.visible) resolved.names.push_back(cell.name);
        }
    }
    return resolved;
}

bool isShapeInScope(const DisplayShapeId& shape, const DisplayDocument& document, const CuttingSourceScope& scope) {
    return isShapeInScope(shape, document, scope, ScopeNames(scope));
}

bool hasConsistentSourceOccurrences(const DisplayShapeId& shape) {
    if (shape.occurrences.empty()) return false;
    const SourceOccurrence& first = shape.occurrences.front();
    if (first.sourceCellName.empty() || first.sourceShapeOrdinal < 0 || first.layer != shape.layer ||
        first.datatype != shape.datatype) {
        return false;
    }
    const std::string& topCell = shape.binding.topCellName;
    for (const SourceOccurrence& occurrence : shape.occurrences) {
        if (occurrence.sourceCellName != first.sourceCellName ||
            occurrence.sourceShapeOrdinal != first.sourceShapeOrdinal || occurrence.layer != first.layer ||
            occurrence.datatype != first.datatype) {
            return false;
        }
        const std::string& path = occurrence.instancePath;
        if (!topCell.empty() && !path.empty() && path != topCell &&
            (path.size() <= topCell.size() || path.compare(0, topCell.size(), topCell) != 0 ||
             path[topCell.size()] != '/')) {
            return false;
        }
    }
    return !hasRepeatedInstancePath(shape.occurrences.items());
}

ScopedCuttingSource buildSidecarCuttingSource(const DisplayDocument& document, const CuttingSourceScope& scope,
                                              bool gdsDoseScale) {
    return walkSidecar(document, scope, gdsDoseScale, true);
}

ScopedCuttingSource checkSidecarCuttingSource(const DisplayDocument& document, const CuttingSourceScope& scope,
                                              bool gdsDoseScale) {
    return walkSidecar(document, scope, gdsDoseScale, false);
}

ScopedCuttingSource buildLayerCuttingSource(const DisplayDocument& document, bool gdsDoseScale) {
    return walkShapes(document, nullptr, gdsDoseScale, false);
}
