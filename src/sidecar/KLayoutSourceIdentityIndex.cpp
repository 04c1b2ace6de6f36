#include "sidecar/KLayoutSourceIdentityIndex.h"

#include <algorithm>
#include <tuple>

#include "display_model/TableRowSource.h"
#include "utils/CuttingInputContract.h"

namespace {

bool pointLess(const ShapePoint& a, const ShapePoint& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; }

bool sequenceLess(const std::vector<ShapePoint>& a, const std::vector<ShapePoint>& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), pointLess);
}

void appendPoints(std::string& out, const std::vector<ShapePoint>& points) {
    appendBigEndian64(out, points.size());
    for (const ShapePoint& p : points) {
        appendBigEndian64(out, static_cast<std::uint64_t>(p.x));
        appendBigEndian64(out, static_cast<std::uint64_t>(p.y));
    }
}

// The parts a shape is identified by: every listed part, or the geometry's
// own outline when it lists none.
std::vector<DisplayGeometryPart> identityParts(const DisplayDocument& document, std::uint64_t displayId) {
    const std::optional<DisplayShapeGeometry> geometry = document.findShapeGeometry(displayId);
    if (!geometry) return {};
    if (geometry->parts.empty()) return {geometry->primaryPart};
    return geometry->parts;
}

}  // namespace

bool sourceIdentityKeyLess(const SourceIdentityKey& a, const SourceIdentityKey& b) {
    return std::tie(a.sourceCellName, a.instancePath, a.layer, a.datatype, a.sourceShapeOrdinal) <
           std::tie(b.sourceCellName, b.instancePath, b.layer, b.datatype, b.sourceShapeOrdinal);
}

bool sourceIdentityKeyEqual(const SourceIdentityKey& a, const SourceIdentityKey& b) {
    return a.sourceCellName == b.sourceCellName && a.instancePath == b.instancePath && a.layer == b.layer &&
           a.datatype == b.datatype && a.sourceShapeOrdinal == b.sourceShapeOrdinal;
}

SourceIdentityKey sourceIdentityKeyOf(const SourceOccurrence& occurrence) {
    return {occurrence.sourceCellName, occurrence.instancePath, occurrence.layer, occurrence.datatype,
            occurrence.sourceShapeOrdinal};
}

// ---------------------------------------------------------------- construction

KLayoutSourceIdentityIndex::KLayoutSourceIdentityIndex(const DisplayDocument& document)
    : documentStamp_(document.contentStamp()) {
    bool shapesSeen = false;
    bool incomplete = false;
    bool invalid = false;
    for (const auto& [displayId, shape] : document.shapeMap()) {
        shapesSeen = true;
        if (displayId == 0 || shape.occurrences.empty()) {
            incomplete = true;
            continue;
        }
        // The canonical bytes depend on the part alone, so each part is
        // encoded once however many occurrences the shape has.
        std::vector<std::string> partBytes;
        for (const DisplayGeometryPart& part : identityParts(document, displayId)) {
            std::string bytes = canonicalGeometryBytes(part);
            if (!bytes.empty()) partBytes.push_back(std::move(bytes));
        }
        for (const SourceOccurrence& occurrence : shape.occurrences) {
            if (occurrence.sourceCellName.empty() || occurrence.instancePath.empty() ||
                occurrence.sourceShapeOrdinal < 0) {
                invalid = true;
                continue;
            }
            if (const auto canonical = matchInstancePath(occurrence.instancePath, document.topCellName())) {
                nativeCells_[{occurrence.sourceCellName, occurrence.layer, occurrence.datatype, *canonical}].insert(
                    occurrence.instancePath);
            }
            const SourceIdentityKey key = sourceIdentityKeyOf(occurrence);
            std::vector<std::uint64_t>& ids = idsByKey_[key];
            if (std::find(ids.begin(), ids.end(), displayId) != ids.end()) continue;
            ids.push_back(displayId);
            for (const std::string& bytes : partBytes) {
                hitsByDigest_[occurrenceDigestKey(occurrence.sourceCellName, occurrence.instancePath, occurrence.layer,
                                                  occurrence.datatype, bytes)]
                    .push_back({key, displayId});
            }
        }
    }
    if (invalid) {
        state_ = SourceIdentityIndexState::Invalid;
    } else if (shapesSeen && !incomplete) {
        const bool ambiguous =
            std::any_of(idsByKey_.begin(), idsByKey_.end(), [](const auto& entry) { return entry.second.size() != 1; });
        state_ = ambiguous ? SourceIdentityIndexState::Ambiguous : SourceIdentityIndexState::Valid;
    } else {
        state_ = SourceIdentityIndexState::Incomplete;
    }
}

KLayoutSourceIdentityIndex::KLayoutSourceIdentityIndex(const DisplayDocument& document, CutResultIdentityKey key)
    : cutKey_(std::move(key)), state_(SourceIdentityIndexState::Invalid), documentStamp_(document.contentStamp()) {
    const CutResultIdentityKey& k = *cutKey_;
    if (k.cellName.empty() || k.tableName.empty() || static_cast<std::uint32_t>(k.layer) > 127 ||
        (k.sourceKind != "db" && k.sourceKind != "cut_result")) {
        return;
    }
    if (document.topCellName() != k.cellName || document.activeCellName() != k.cellName) return;
    const std::vector<DisplayCell> cells = document.cells();
    if (cells.size() != 1 || cells.front().name != k.cellName ||
        cells.front().shapeIds.size() != document.shapeCount() || !cells.front().instanceIds.empty()) {
        return;
    }
    const std::optional<std::string> canonical = matchInstancePath(k.cellName, k.cellName);
    if (!canonical) return;
    canonicalCellName_ = *canonical;

    compactEntries_.reserve(document.shapeCount());
    for (const auto& [displayId, shape] : document.shapeMap()) {
        if (!qualifiesForCutMode(shape)) {
            compactEntries_.clear();
            return;
        }
        compactEntries_.emplace_back(shape.dbRowId, displayId);
    }
    if (!std::is_sorted(compactEntries_.begin(), compactEntries_.end())) {
        std::sort(compactEntries_.begin(), compactEntries_.end());
    }
    for (std::size_t i = 1; i < compactEntries_.size(); ++i) {
        if (compactEntries_[i].first == compactEntries_[i - 1].first) {
            compactEntries_.clear();
            state_ = SourceIdentityIndexState::Ambiguous;
            return;
        }
    }
    state_ = compactEntries_.empty() ? SourceIdentityIndexState::Incomplete : SourceIdentityIndexState::Valid;
}

bool KLayoutSourceIdentityIndex::qualifiesForCutMode(const DisplayShapeId& shape) const {
    const CutResultIdentityKey& k = *cutKey_;
    const std::string& c = k.cellName;
    const std::int32_t layer = k.layer;
    const std::int64_t row = shape.dbRowId;
    if (shape.displayId == 0 || row < 0 || shape.occurrences.size() != 1) return false;
    if (shape.source != k.sourceKind || shape.syncState != ShapeSyncState::Synced) return false;
    if (shape.cellName != c || shape.instancePath != c || shape.layer != layer || shape.datatype != 0 ||
        shape.canvasDatatype != 0) {
        return false;
    }
    // The binding may name the GDS source the row was flattened from (a
    // placed cell, its path, its datatype); the shape's identity is its row.
    const ShapeRowBinding& b = shape.binding;
    if (b.layer != layer || b.shapeId != row || b.rowId != row || b.sourceLayer != layer ||
        b.tableName != k.tableName || !isTableRowSource(b, c)) {
        return false;
    }
    const SourceOccurrence& o = shape.occurrences.front();
    return o.sourceShapeOrdinal == row && o.sourceCellName == c && o.instancePath == c && o.layer == layer &&
           o.datatype == 0;
}

// ---------------------------------------------------------------- queries

SourceIdentityLookup KLayoutSourceIdentityIndex::lookup(const SourceIdentityKey& key) const {
    if (key.sourceCellName.empty() || key.instancePath.empty() || key.sourceShapeOrdinal < 0) {
        return {SourceIdentityStatus::InvalidKey, 0, 0};
    }
    if (cutKey_) {
        const CutResultIdentityKey& k = *cutKey_;
        if (!isValid() || key.sourceCellName != k.cellName || key.instancePath != k.cellName || key.layer != k.layer ||
            key.datatype != 0) {
            return {SourceIdentityStatus::InvalidKey, 0, 0};
        }
        const auto it = std::lower_bound(compactEntries_.begin(), compactEntries_.end(), key.sourceShapeOrdinal,
                                         [](const auto& entry, std::int64_t ordinal) { return entry.first < ordinal; });
        if (it != compactEntries_.end() && it->first == key.sourceShapeOrdinal) {
            return {SourceIdentityStatus::Unique, it->second, 1};
        }
        return {SourceIdentityStatus::NotFound, 0, 0};
    }
    const auto it = idsByKey_.find(key);
    if (it == idsByKey_.end() || it->second.empty()) return {SourceIdentityStatus::NotFound, 0, 0};
    if (it->second.size() == 1) return {SourceIdentityStatus::Unique, it->second.front(), 1};
    return {SourceIdentityStatus::Ambiguous, 0, it->second.size()};
}

SourceOccurrenceResolution KLayoutSourceIdentityIndex::resolveOccurrence(const ObservedOccurrence& observed) const {
    SourceOccurrenceResolution result;
    if (cutKey_) {
        result.status = SourceIdentityStatus::InvalidKey;
        return result;
    }
    const std::string digest = occurrenceDigestKey(observed.sourceCellName, observed.instancePath, observed.layer,
                                                   observed.datatype, canonicalGeometryBytes(observed.part));
    if (digest.empty()) {
        result.status = SourceIdentityStatus::InvalidKey;
        return result;
    }
    const auto it = hitsByDigest_.find(digest);
    if (it == hitsByDigest_.end()) {
        result.status = SourceIdentityStatus::NotFound;
        return result;
    }
    const auto pairLess = [](const IdentityHit& a, const IdentityHit& b) {
        if (sourceIdentityKeyLess(a.key, b.key)) return true;
        if (sourceIdentityKeyLess(b.key, a.key)) return false;
        return a.shapeId < b.shapeId;
    };
    std::vector<IdentityHit> distinct = it->second;
    std::sort(distinct.begin(), distinct.end(), pairLess);
    distinct.erase(std::unique(distinct.begin(), distinct.end(),
                               [](const IdentityHit& a, const IdentityHit& b) {
                                   return a.shapeId == b.shapeId && sourceIdentityKeyEqual(a.key, b.key);
                               }),
                   distinct.end());
    if (distinct.size() == 1) {
        result.status = SourceIdentityStatus::Unique;
        result.key = distinct.front().key;
        result.shapeId = distinct.front().shapeId;
        result.count = 1;
    } else {
        result.status = SourceIdentityStatus::Ambiguous;
        result.count = distinct.size();
    }
    return result;
}

std::vector<std::int64_t> KLayoutSourceIdentityIndex::shapeIdsForCellLayer(const std::string& sourceCellName,
                                                                           std::int32_t layer,
                                                                           std::int32_t datatype) const {
    std::vector<std::int64_t> ordinals;
    if (cutKey_) {
        if (!isValid() || sourceCellName != cutKey_->cellName || layer != cutKey_->layer || datatype != 0) {
            return ordinals;
        }
        ordinals.reserve(compactEntries_.size());
        for (const auto& [ordinal, displayId] : compactEntries_) ordinals.push_back(ordinal);
        return ordinals;
    }
    std::set<std::int64_t> found;
    // Keys are ordered by cell first, so the cell's keys form one run.
    SourceIdentityKey first{sourceCellName, "", INT32_MIN, INT32_MIN, INT64_MIN};
    for (auto it = idsByKey_.lower_bound(first); it != idsByKey_.end() && it->first.sourceCellName == sourceCellName;
         ++it) {
        if (it->first.layer == layer && it->first.datatype == datatype) found.insert(it->first.sourceShapeOrdinal);
    }
    ordinals.assign(found.begin(), found.end());
    return ordinals;
}

std::optional<std::string> KLayoutSourceIdentityIndex::resolveNativeCell(const std::string& sourceCellName,
                                                                         std::int32_t layer, std::int32_t datatype,
                                                                         const std::string& instancePath) const {
    if (cutKey_) {
        if (isValid() && sourceCellName == cutKey_->cellName && layer == cutKey_->layer && datatype == 0 &&
            instancePath == canonicalCellName_) {
            return cutKey_->cellName;
        }
        return std::nullopt;
    }
    const auto it = nativeCells_.find({sourceCellName, layer, datatype, instancePath});
    if (it == nativeCells_.end() || it->second.size() != 1) return std::nullopt;
    return *it->second.begin();
}

bool KLayoutSourceIdentityIndex::verifyOccurrenceCounts(const std::vector<ObservedOccurrence>& observed) const {
    if (cutKey_ || !isValid()) return false;
    std::map<std::string, std::uint64_t> counts;
    for (const ObservedOccurrence& o : observed) {
        const std::string digest =
            occurrenceDigestKey(o.sourceCellName, o.instancePath, o.layer, o.datatype, canonicalGeometryBytes(o.part));
        if (digest.empty()) return false;
        ++counts[digest];
    }
    if (counts.size() != hitsByDigest_.size()) return false;
    for (const auto& [digest, hits] : hitsByDigest_) {
        const auto it = counts.find(digest);
        if (it == counts.end() || it->second != hits.size()) return false;
    }
    return true;
}

bool KLayoutSourceIdentityIndex::verifyUniqueKeys(const std::vector<SourceIdentityKey>& keys) const {
    if (!isValid() || keys.size() != size()) return false;
    std::set<SourceIdentityKey, SourceIdentityKeyOrder> seen;
    for (const SourceIdentityKey& key : keys) {
        if (!seen.insert(key).second) return false;
        if (lookup(key).status != SourceIdentityStatus::Unique) return false;
    }
    return true;
}

SourceIdentityMemoryStatistics KLayoutSourceIdentityIndex::memoryStatistics() const {
    SourceIdentityMemoryStatistics statistics;
    statistics.compactEntries = compactEntries_.size();
    statistics.compactCapacityBytes = compactEntries_.capacity() * 16;
    statistics.keyCount = idsByKey_.size();
    statistics.hitKeys = hitsByDigest_.size();
    for (const auto& [digest, hits] : hitsByDigest_) statistics.hitKeyBytes += digest.capacity();
    return statistics;
}

std::uint64_t KLayoutSourceIdentityIndex::size() const {
    return cutKey_ ? compactEntries_.size() : idsByKey_.size();
}

// ---------------------------------------------------------------- canonical forms

std::vector<ShapePoint> canonicalPointSequence(std::int32_t kind, const std::vector<ShapePoint>& points) {
    std::vector<ShapePoint> sequence = points;
    if (sequence.size() > 1 && sequence.back() == sequence.front()) sequence.pop_back();
    if (sequence.empty()) return sequence;
    std::vector<ShapePoint> reversed(sequence.rbegin(), sequence.rend());
    if (kind == 2) return sequenceLess(reversed, sequence) ? reversed : sequence;
    if (kind == 3) {
        std::vector<ShapePoint> forward = canonicalRingRotation(sequence);
        std::vector<ShapePoint> backward = canonicalRingRotation(reversed);
        return sequenceLess(backward, forward) ? backward : forward;
    }
    return sequence;
}

void appendBigEndian64(std::string& out, std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

std::string canonicalGeometryBytes(const DisplayGeometryPart& part) {
    const std::vector<ShapePoint> outline = canonicalPointSequence(part.kind, part.outline);
    if (outline.empty() || part.kind == 0) return {};
    std::vector<std::vector<ShapePoint>> holes;
    holes.reserve(part.holes.size());
    for (const std::vector<ShapePoint>& hole : part.holes) {
        holes.push_back(canonicalPointSequence(3, hole));
        if (holes.back().empty()) return {};
    }
    std::sort(holes.begin(), holes.end(), sequenceLess);

    std::string bytes;
    appendBigEndian64(bytes, static_cast<std::uint64_t>(static_cast<std::int64_t>(part.kind)));
    appendPoints(bytes, outline);
    appendBigEndian64(bytes, holes.size());
    for (const std::vector<ShapePoint>& hole : holes) appendPoints(bytes, hole);
    return bytes;
}

std::string occurrenceDigestKey(const std::string& sourceCellName, const std::string& instancePath,
                                std::int32_t layer, std::int32_t datatype, const std::string& bytes) {
    if (sourceCellName.empty() || instancePath.empty() || bytes.empty()) return {};
    std::string key = std::to_string(sourceCellName.size()) + ":" + sourceCellName + ":" +
                      std::to_string(instancePath.size()) + ":" + instancePath + ":" + std::to_string(layer) + ":" +
                      std::to_string(datatype) + ":";
    key += bytes;
    return key;
}
