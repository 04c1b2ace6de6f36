#include "sidecar/KLayoutSourceIdentityIndex.h"

#include <algorithm>
#include <functional>
#include <span>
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
// own outline when it lists none; read in place.
std::span<const DisplayGeometryPart> identityParts(const std::map<std::uint64_t, DisplayShapeGeometry>& geometries,
                                                   std::uint64_t displayId) {
    const auto it = geometries.find(displayId);
    if (it == geometries.end()) return {};
    if (it->second.parts.empty()) return {&it->second.primaryPart, 1};
    return it->second.parts;
}

std::uint64_t digestHash(const std::string& digest) { return std::hash<std::string>()(digest); }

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
    : geometries_(document.sharedGeometryMap()), documentStamp_(document.contentStamp()) {
    bool shapesSeen = false;
    bool incomplete = false;
    bool invalid = false;
    entries_.reserve(document.shapeCount());
    // Consecutive occurrences of one cell, layer, datatype and path (every
    // shape of a flat layer) name one native cell: it is entered once.
    const NativeCellKey* lastNative = nullptr;
    for (const auto& [displayId, shape] : document.shapeMap()) {
        shapesSeen = true;
        if (displayId == 0 || shape.occurrences.empty()) {
            incomplete = true;
            continue;
        }
        for (const SourceOccurrence& occurrence : shape.occurrences) {
            if (occurrence.sourceCellName.empty() || occurrence.instancePath.empty() ||
                occurrence.sourceShapeOrdinal < 0) {
                invalid = true;
                continue;
            }
            if (lastNative == nullptr || lastNative->sourceCellName != occurrence.sourceCellName ||
                lastNative->layer != occurrence.layer || lastNative->datatype != occurrence.datatype ||
                lastNative->instancePath != occurrence.instancePath) {
                lastNative = nullptr;
                if (const auto canonical = matchInstancePath(occurrence.instancePath, document.topCellName())) {
                    const auto [entry, added] = nativeCells_.try_emplace(
                        {occurrence.sourceCellName, occurrence.layer, occurrence.datatype, *canonical});
                    entry->second.insert(occurrence.instancePath);
                    // The path looked up is the canonical one: only a path
                    // that is its own canonical form can be skipped next time.
                    if (*canonical == occurrence.instancePath) lastNative = &entry->first;
                }
            }
            entries_.push_back({sourceIdentityKeyOf(occurrence), displayId});
        }
    }
    const auto entryLess = [](const KeyEntry& a, const KeyEntry& b) {
        if (sourceIdentityKeyLess(a.key, b.key)) return true;
        if (sourceIdentityKeyLess(b.key, a.key)) return false;
        return a.shapeId < b.shapeId;
    };
    // A table's rows come in key order already.
    if (!std::is_sorted(entries_.begin(), entries_.end(), entryLess)) {
        std::sort(entries_.begin(), entries_.end(), entryLess);
    }
    // A shape listing one occurrence twice is entered once.
    entries_.erase(std::unique(entries_.begin(), entries_.end(),
                               [](const KeyEntry& a, const KeyEntry& b) {
                                   return a.shapeId == b.shapeId && sourceIdentityKeyEqual(a.key, b.key);
                               }),
                   entries_.end());
    bool ambiguous = false;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (i == 0 || !sourceIdentityKeyEqual(entries_[i].key, entries_[i - 1].key)) {
            ++keyCount_;
        } else {
            ambiguous = true;
        }
    }
    if (invalid) {
        state_ = SourceIdentityIndexState::Invalid;
    } else if (shapesSeen && !incomplete) {
        state_ = ambiguous ? SourceIdentityIndexState::Ambiguous : SourceIdentityIndexState::Valid;
    } else {
        state_ = SourceIdentityIndexState::Incomplete;
    }
}

std::pair<std::vector<KLayoutSourceIdentityIndex::KeyEntry>::const_iterator,
          std::vector<KLayoutSourceIdentityIndex::KeyEntry>::const_iterator>
KLayoutSourceIdentityIndex::entriesOf(const SourceIdentityKey& key) const {
    const auto first = std::lower_bound(entries_.begin(), entries_.end(), key, [](const KeyEntry& e, const SourceIdentityKey& k) {
        return sourceIdentityKeyLess(e.key, k);
    });
    auto last = first;
    while (last != entries_.end() && sourceIdentityKeyEqual(last->key, key)) ++last;
    return {first, last};
}

std::string KLayoutSourceIdentityIndex::digestOf(const DigestHit& hit) const {
    const KeyEntry& entry = entries_[hit.entry];
    const std::span<const DisplayGeometryPart> parts = identityParts(*geometries_, entry.shapeId);
    if (hit.part >= parts.size()) return {};
    return occurrenceDigestKey(entry.key.sourceCellName, entry.key.instancePath, entry.key.layer, entry.key.datatype,
                               canonicalGeometryBytes(parts[hit.part]));
}

const std::vector<KLayoutSourceIdentityIndex::DigestHit>& KLayoutSourceIdentityIndex::digests() const {
    std::call_once(digestsMade_, [this] {
        if (cutKey_ || !geometries_) return;
        std::vector<DigestHit> made;
        made.reserve(entries_.size());
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            const KeyEntry& entry = entries_[i];
            const std::span<const DisplayGeometryPart> parts = identityParts(*geometries_, entry.shapeId);
            for (std::size_t p = 0; p < parts.size(); ++p) {
                const std::string bytes = canonicalGeometryBytes(parts[p]);
                if (bytes.empty()) continue;
                made.push_back({digestHash(occurrenceDigestKey(entry.key.sourceCellName, entry.key.instancePath,
                                                               entry.key.layer, entry.key.datatype, bytes)),
                                i, p});
            }
        }
        std::sort(made.begin(), made.end(), [](const DigestHit& a, const DigestHit& b) {
            return a.hash != b.hash ? a.hash < b.hash : std::tie(a.entry, a.part) < std::tie(b.entry, b.part);
        });
        digests_ = std::move(made);
    });
    return digests_;
}

std::vector<const KLayoutSourceIdentityIndex::DigestHit*> KLayoutSourceIdentityIndex::hitsOf(
    const std::string& digest) const {
    std::vector<const DigestHit*> hits;
    const std::vector<DigestHit>& all = digests();
    const std::uint64_t hash = digestHash(digest);
    auto it = std::lower_bound(all.begin(), all.end(), hash, [](const DigestHit& h, std::uint64_t v) { return h.hash < v; });
    for (; it != all.end() && it->hash == hash; ++it) {
        if (digestOf(*it) == digest) hits.push_back(&*it);
    }
    return hits;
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
    const auto [first, last] = entriesOf(key);
    const auto count = static_cast<std::uint64_t>(last - first);
    if (count == 0) return {SourceIdentityStatus::NotFound, 0, 0};
    if (count == 1) return {SourceIdentityStatus::Unique, first->shapeId, 1};
    return {SourceIdentityStatus::Ambiguous, 0, count};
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
    const std::vector<const DigestHit*> found = hitsOf(digest);
    if (found.empty()) {
        result.status = SourceIdentityStatus::NotFound;
        return result;
    }
    const auto pairLess = [](const IdentityHit& a, const IdentityHit& b) {
        if (sourceIdentityKeyLess(a.key, b.key)) return true;
        if (sourceIdentityKeyLess(b.key, a.key)) return false;
        return a.shapeId < b.shapeId;
    };
    std::vector<IdentityHit> distinct;
    distinct.reserve(found.size());
    for (const DigestHit* hit : found) distinct.push_back({entries_[hit->entry].key, entries_[hit->entry].shapeId});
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
    for (auto it = std::lower_bound(entries_.begin(), entries_.end(), first,
                                    [](const KeyEntry& e, const SourceIdentityKey& k) {
                                        return sourceIdentityKeyLess(e.key, k);
                                    });
         it != entries_.end() && it->key.sourceCellName == sourceCellName; ++it) {
        if (it->key.layer == layer && it->key.datatype == datatype) found.insert(it->key.sourceShapeOrdinal);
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
    std::vector<std::string> seen;
    seen.reserve(observed.size());
    for (const ObservedOccurrence& o : observed) {
        std::string digest =
            occurrenceDigestKey(o.sourceCellName, o.instancePath, o.layer, o.datatype, canonicalGeometryBytes(o.part));
        if (digest.empty()) return false;
        seen.push_back(std::move(digest));
    }
    std::sort(seen.begin(), seen.end());
    // Every digest seen as often as the index holds it; and since each hit
    // has one digest, the hits so matched must be all of them.
    std::size_t matched = 0;
    for (std::size_t i = 0; i < seen.size();) {
        std::size_t j = i + 1;
        while (j < seen.size() && seen[j] == seen[i]) ++j;
        if (hitsOf(seen[i]).size() != j - i) return false;
        matched += j - i;
        i = j;
    }
    return matched == digests().size();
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
    statistics.keyCount = keyCount_;
    // Distinct digests and their length, as a map of them would hold them.
    std::set<std::string> distinct;
    for (const DigestHit& hit : digests()) distinct.insert(digestOf(hit));
    statistics.hitKeys = distinct.size();
    for (const std::string& digest : distinct) statistics.hitKeyBytes += digest.size();
    return statistics;
}

std::uint64_t KLayoutSourceIdentityIndex::size() const { return cutKey_ ? compactEntries_.size() : keyCount_; }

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
