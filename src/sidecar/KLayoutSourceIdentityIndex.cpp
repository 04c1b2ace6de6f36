/*
 * Maps the source occurrences of a document's shapes to display shape ids, and checks lists of
 * keys or observed geometries against that map. The constructor fills one of two forms: with a cut
 * key, pairs of row id and display id sorted by row; without one, open-addressing tables whose
 * slots hold positions in entry vectors, plus a sorted list of ordinals. Queries branch on cutKey_
 * first and read only the form that was filled. Geometry questions go through a digest list made
 * on first use. Construction leaves its verdict in state_, which callers of map mode lookups have
 * to consult themselves.
 */
#include "sidecar/KLayoutSourceIdentityIndex.h"

#include <algorithm>
#include <climits>
#include <unordered_map>
#include <functional>
#include <limits>
#include <span>
#include <tuple>

#include "display_model/TableRowSource.h"
#include "utils/CuttingInputContract.h"

namespace {

// Orders by x, then y, so two points tie only when both coordinates match.
bool pointLess(const ShapePoint& a, const ShapePoint& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; }

// A proper prefix sorts first: (0,0),(1,0) comes before (0,0),(1,0),(1,1). Two sequences tie only
// when they are identical, so it never matters which of two tied ones a caller keeps.
bool sequenceLess(const std::vector<ShapePoint>& a, const std::vector<ShapePoint>& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), pointLess);
}

// The count goes first, so that the end of one list cannot be mistaken for the start of the next.
// Three points take 8 + 3 * 16 = 56 bytes.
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
    // A shape without geometry yields an empty span and so contributes no digest.
    if (it == geometries.end()) return {};
    // A span of one over the geometry's own member. Like the span below it borrows from the map,
    // which has to outlive it.
    if (it->second.parts.empty()) return {&it->second.primaryPart, 1};
    return it->second.parts;
}

// Only narrows the search: hitsOf compares the full digests afterwards, so a collision costs time
// and cannot produce a wrong hit.
std::uint64_t digestHash(const std::string& digest) { return std::hash<std::string>()(digest); }

}  // namespace

// resolveOccurrence sorts by this order, which puts equal keys side by side before the duplicates
// are dropped.
bool sourceIdentityKeyLess(const SourceIdentityKey& a, const SourceIdentityKey& b) {
    return std::tie(a.sourceCellName, a.instancePath, a.layer, a.datatype, a.sourceShapeOrdinal) <
           std::tie(b.sourceCellName, b.instancePath, b.layer, b.datatype, b.sourceShapeOrdinal);
}

// Has to compare the same five fields as sourceIdentityKeyLess, because resolveOccurrence sorts
// with one and removes duplicates with the other.
bool sourceIdentityKeyEqual(const SourceIdentityKey& a, const SourceIdentityKey& b) {
    return a.sourceCellName == b.sourceCellName && a.instancePath == b.instancePath && a.layer == b.layer &&
           a.datatype == b.datatype && a.sourceShapeOrdinal == b.sourceShapeOrdinal;
}

// Filled by position: layer and datatype are both plain integers, so swapping them would still
// compile and give wrong keys.
SourceIdentityKey sourceIdentityKeyOf(const SourceOccurrence& occurrence) {
    return {occurrence.sourceCellName, occurrence.instancePath, occurrence.layer, occurrence.datatype,
            occurrence.sourceShapeOrdinal};
}

// ---------------------------------------------------------------- construction

namespace {

// splitmix64's finalizer over the running hash and the next value: every
// bit reaches the low bits the tables index by.
std::size_t mixHash(std::size_t h, std::uint64_t v) {
    // The added constant matters for zeros: without it a zero hash mixed with a zero value would
    // stay zero through all the steps below.
    std::uint64_t x = h ^ (v + 0x9e3779b97f4a7c15ULL);
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Works on hashes of the texts, so that the build and the queries can each bring the hash they
// have at hand. The order of mixing is part of the result and must be the same for inserting and
// finding.
std::size_t keyHash(std::size_t cell, std::size_t path, std::int32_t layer, std::int32_t datatype,
                    std::int64_t ordinal) {
    std::size_t h = mixHash(cell, path);
    // Layer fills the upper 32 bits and datatype the lower. The casts through an unsigned 32-bit
    // type stop a negative datatype from spreading its sign over the layer: layer 5 with datatype
    // -1 gives 0x5FFFFFFFF.
    h = mixHash(h, (std::uint64_t{static_cast<std::uint32_t>(layer)} << 32) | static_cast<std::uint32_t>(datatype));
    return mixHash(h, static_cast<std::uint64_t>(ordinal));
}

// The path hash here is that of the canonical path, whereas keyHash takes the path as the
// occurrence spells it.
std::size_t nativeHash(std::size_t cell, std::int32_t layer, std::int32_t datatype, std::size_t path) {
    std::size_t h = mixHash(cell, (std::uint64_t{static_cast<std::uint32_t>(layer)} << 32) |
                                       static_cast<std::uint32_t>(datatype));
    return mixHash(h, path);
}

// Must give the same number as SharedText::hash() for equal text: entries are inserted under the
// latter and lookup() probes with this one.
std::size_t textHash(std::string_view text) { return std::hash<std::string_view>()(text); }

// A power of two holding n keys at most half full.
std::size_t slotCountFor(std::size_t n) {
    // For 100 keys the count runs 16, 32, 64, 128 and stops at 256. Zero keys still get 16 slots,
    // so that a mask can be formed and a probe always meets an empty slot to end on.
    std::size_t count = 16;
    while (count < 2 * n) count *= 2;
    return count;
}

// A source cell (by its text's block), a layer and a datatype.
struct CellLayer {
    // Compared by address and not by text. Equal names in different blocks count as different
    // cells, which in buildMapMode only loses a shortcut.
    const void* cell = nullptr;
    std::int32_t layer = 0;
    std::int32_t datatype = 0;

    friend bool operator==(const CellLayer&, const CellLayer&) = default;
};

struct CellLayerHash {
    std::size_t operator()(const CellLayer& k) const {
        return mixHash(std::hash<const void*>()(k.cell),
                       (std::uint64_t{static_cast<std::uint32_t>(k.layer)} << 32) |
                           static_cast<std::uint32_t>(k.datatype));
    }
};

// The canonical form of each distinct path below the top cell, worked out
// once: a layout names its placements' paths over and over, and a reader
// that pools its texts hands the same path over in the same block.
class CanonicalPaths {
public:
    explicit CanonicalPaths(const std::string& topCellName) : top_(topCellName), slots_(1024, kEmpty) {}
    // Null when the path is not below the top cell.
    const SharedText* of(const SharedText& path) {
        // Looks up by block, so the text is not read for a path already known. Equal texts in two
        // blocks are each worked out once, with the same result.
        const void* identity = path.identity();
        const std::size_t mask = slots_.size() - 1;
        // Binds as ((hash * constant) >> 20) & mask. Block addresses share their low bits through
        // alignment; the multiplication spreads the differing bits upward and the shift picks them
        // from there. grow() has to use the same formula, or known paths would no longer be found.
        std::size_t at = std::hash<const void*>()(identity) * 0x9e3779b97f4a7c15ULL >> 20 & mask;
        for (; slots_[at] != kEmpty; at = (at + 1) & mask) {
            const Known& known = known_[slots_[at]];
            if (known.path.identity() == identity) return known.canonical ? &*known.canonical : nullptr;
        }
        // A path that does not match is remembered too, without a canonical form, so that it is
        // not matched again at its next occurrence.
        Known known{path, std::nullopt};
        if (const std::optional<std::string> canonical = matchInstancePath(path, top_)) {
            // Keeps the path itself when it is canonical already, instead of making a second text
            // of the same content.
            known.canonical = *canonical == path.view() ? path : SharedText(*canonical);
        }
        slots_[at] = static_cast<std::uint32_t>(known_.size());
        known_.push_back(std::move(known));
        // Growing right after the insert keeps the table at most half full, so the probe above
        // always reaches an empty slot.
        if (2 * known_.size() > slots_.size()) grow();
        // The pointer leads into known_ and holds only until the next call, whose push_back may
        // move the elements. It is formed after grow(), which leaves known_ alone.
        return known_.back().canonical ? &*known_.back().canonical : nullptr;
    }

private:
    static constexpr std::uint32_t kEmpty = 0xffffffffu;
    struct Known {
        SharedText path;
        std::optional<SharedText> canonical;
    };
    // Slots hold positions in known_, so only the slots are rebuilt. No comparison is needed while
    // re-entering, since a block occurs in known_ once. The first 1024 slots double when the 513th
    // path arrives.
    void grow() {
        slots_.assign(slots_.size() * 2, kEmpty);
        const std::size_t mask = slots_.size() - 1;
        for (std::uint32_t i = 0; i < known_.size(); ++i) {
            std::size_t at = std::hash<const void*>()(known_[i].path.identity()) * 0x9e3779b97f4a7c15ULL >> 20 & mask;
            while (slots_[at] != kEmpty) at = (at + 1) & mask;
            slots_[at] = i;
        }
    }

    // Held by reference: the caller's string has to outlive this object.
    const std::string& top_;
    std::vector<std::uint32_t> slots_;
    std::vector<Known> known_;
};

}  // namespace

// An empty progress is tested for before each report, so this build reports nothing and cannot be
// stopped.
KLayoutSourceIdentityIndex::KLayoutSourceIdentityIndex(const DisplayDocument& document)
    : KLayoutSourceIdentityIndex(document, BuildProgress()) {}

// Keeps hold of the geometry map because digests() reads it on first use, after this constructor
// has returned. The shapes themselves are read only during the build.
KLayoutSourceIdentityIndex::KLayoutSourceIdentityIndex(const DisplayDocument& document, const BuildProgress& progress)
    : geometries_(document.sharedGeometryMap()),
      documentStamp_(document.contentStamp()),
      shapesStamp_(document.shapesStamp()) {
    buildMapMode(document, progress);
}

namespace {

// The two overloads let the slot searches serve both the build, which holds SharedText, and the
// queries, which hold string views, without making a text for the comparison.
bool sameText(const SharedText& stored, const SharedText& wanted) { return stored == wanted; }
bool sameText(const SharedText& stored, std::string_view wanted) { return stored.view() == wanted; }

// Sorts by cell text, layer, datatype and ordinal. A layout's million
// ordinals name a few thousand cells: their texts are ranked once, and the
// ordinals are sorted by rank as integers instead of comparing texts. What
// the sort holds beside the ordinals is a rank and a place of four bytes
// each, the ordinals being moved into their order in place.
template <typename Ordinal>
void sortByCellThenNumbers(std::vector<Ordinal>& ordinals) {
    // This is the order shapeIdsForCellLayer searches by, comparing texts. The route by ranks
    // below has to end in the same order.
    const auto textLess = [](const Ordinal& a, const Ordinal& b) {
        if (const auto c = a.sourceCellName <=> b.sourceCellName; c != 0) return c < 0;
        return std::tie(a.layer, a.datatype, a.ordinal) < std::tie(b.layer, b.datatype, b.ordinal);
    };
    // Places are kept in 32 bits, so a list too long for them is sorted directly by text.
    if (ordinals.size() >= std::numeric_limits<std::uint32_t>::max()) {
        std::sort(ordinals.begin(), ordinals.end(), textLess);
        return;
    }
    std::unordered_map<const void*, std::uint32_t> rankOfBlock;
    std::vector<const SharedText*> cells;
    for (const Ordinal& o : ordinals) {
        // One pointer per block, not per ordinal. The pointers lead into the ordinals, which
        // therefore must not move before the ranks are given out.
        if (rankOfBlock.try_emplace(o.sourceCellName.identity(), 0).second) cells.push_back(&o.sourceCellName);
    }
    std::sort(cells.begin(), cells.end(), [](const SharedText* a, const SharedText* b) { return *a < *b; });
    std::uint32_t rank = 0;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        // Equal texts in blocks of their own share a rank.
        if (i > 0 && *cells[i] != *cells[i - 1]) ++rank;
        // Blocks reading A, A, B get the ranks 0, 0, 1. Were the two A blocks ranked apart, their
        // ordinals would form two separate runs and a binary search by text could miss one of
        // them.
        rankOfBlock[cells[i]->identity()] = rank;
    }
    std::vector<std::uint32_t> ranks;
    ranks.reserve(ordinals.size());
    // Looked up once per ordinal here, so that the comparisons of the sort need no hash table.
    for (const Ordinal& o : ordinals) ranks.push_back(rankOfBlock.at(o.sourceCellName.identity()));
    // Compares places in the list as it stands. Only the places are sorted; the ordinals stay
    // still until the order is complete.
    const auto less = [&](std::uint32_t a, std::uint32_t b) {
        const Ordinal& x = ordinals[a];
        const Ordinal& y = ordinals[b];
        return std::tie(ranks[a], x.layer, x.datatype, x.ordinal) < std::tie(ranks[b], y.layer, y.datatype, y.ordinal);
    };
    bool sorted = true;
    // Checking neighbours is enough to prove the whole list sorted, and it saves the place list
    // and all the moves when the shapes already came in order.
    for (std::uint32_t i = 1; i < ordinals.size() && sorted; ++i) sorted = !less(i, i - 1);
    if (sorted) return;
    std::vector<std::uint32_t> order(ordinals.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), less);
    // order[i] names the ordinal that belongs at i: each cycle of the
    // permutation is walked once, every ordinal moved once.
    for (std::uint32_t i = 0; i < order.size(); ++i) {
        // Either in place from the start or settled by an earlier cycle, which sets order[at] to
        // at.
        if (order[i] == i) continue;
        // With order 2, 0, 1 the walk holds ordinal 0, moves 2 to place 0 and 1 to place 2, then
        // puts the held one at place 1. The first has to be held, because its place is overwritten
        // before its own target is reached.
        Ordinal held = std::move(ordinals[i]);
        std::uint32_t at = i;
        while (order[at] != i) {
            const std::uint32_t from = order[at];
            ordinals[at] = std::move(ordinals[from]);
            // Marks the place as settled, so that the outer loop does not walk this cycle again.
            order[at] = at;
            at = from;
        }
        ordinals[at] = std::move(held);
        order[at] = at;
    }
}

}  // namespace

void KLayoutSourceIdentityIndex::sortCellLayerOrdinals(std::vector<CellLayerOrdinal>& ordinals) {
    sortByCellThenNumbers(ordinals);
}

// Returns the slot of the key, or the empty slot where it would be entered; the caller tells them
// apart by kNoEntry. Probing runs upward and wraps at the end, and stops because at least half the
// slots stay empty. keySlots_ must not be empty: the mask would come out as all ones and index
// past the table.
template <typename Text>
std::size_t KLayoutSourceIdentityIndex::keySlotOf(std::size_t hash, const Text& cell, const Text& path,
                                                  std::int32_t layer, std::int32_t datatype,
                                                  std::int64_t ordinal) const {
    const std::size_t mask = keySlots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        const std::uint32_t index = keySlots_[at];
        if (index == kNoEntry) return at;
        const KeyEntry& e = entries_[index];
        // The integers are compared before the texts, so most keys that merely share a probe run
        // are dismissed without reading a string.
        if (e.sourceShapeOrdinal == ordinal && e.layer == layer && e.datatype == datatype &&
            sameText(e.instancePath, path) && sameText(e.sourceCellName, cell)) {
            return at;
        }
    }
}

// Probes like keySlotOf, but on the canonical path: a caller that passes another spelling of the
// path gets an empty slot and not the cell. nativeSlots_ must not be empty here either.
template <typename Text>
std::size_t KLayoutSourceIdentityIndex::nativeSlotOf(std::size_t hash, const Text& cell, std::int32_t layer,
                                                     std::int32_t datatype, const Text& canonicalPath) const {
    const std::size_t mask = nativeSlots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        const std::uint32_t index = nativeSlots_[at];
        if (index == kNoEntry) return at;
        const NativeCell& n = nativeCells_[index];
        if (n.layer == layer && n.datatype == datatype && sameText(n.canonicalPath, canonicalPath) &&
            sameText(n.sourceCellName, cell)) {
            return at;
        }
    }
}

void KLayoutSourceIdentityIndex::buildMapMode(const DisplayDocument& document, const BuildProgress& progress) {
    bool shapesSeen = false;
    bool incomplete = false;
    bool invalid = false;
    bool ambiguous = false;
    std::size_t occurrenceCount = 0;
    for (const auto& [displayId, shape] : document.shapeMap()) occurrenceCount += shape.occurrences.size();
    entries_.reserve(occurrenceCount);
    // At most one ordinal per occurrence, and as many in a flat layout:
    // growing by doubling would touch and copy every one of them again.
    cellLayerOrdinals_.reserve(occurrenceCount);
    // The count covers malformed and repeated occurrences too, so it is an upper bound for the
    // keys. That lets this table be sized once; no code rehashes it, and a slot number stays good
    // for the life of the index.
    keySlots_.assign(slotCountFor(occurrenceCount), kNoEntry);
    // The number of native cells is not known beforehand. The table starts with 32 slots and
    // doubles in growNativeSlots.
    nativeSlots_.assign(slotCountFor(16), kNoEntry);
    CanonicalPaths canonicalPaths(document.topCellName());
    // Consecutive occurrences of one cell, layer, datatype and path (every
    // shape of a flat layer) name one native cell, and consecutive ones of
    // one cell, layer, datatype and ordinal (every occurrence of a shape of
    // a hierarchy) one ordinal: each is entered once.
    const SourceOccurrence* lastNative = nullptr;
    const SourceOccurrence* lastOrdinal = nullptr;
    // Every 65536 occurrences: a document with 200000 of them reports at 65536, 131072 and 196608.
    constexpr std::uint64_t kOccurrencesPerReport = 1u << 16;
    std::uint64_t visited = 0;
    bool stopped = false;
    // The shapes of one cell, layer and datatype mostly list the same paths,
    // those of the cell's placements: a shape whose paths are, block for
    // block, those of the last such shape names no native cell that one did
    // not name already.
    const auto wellFormed = [](const SourceOccurrence& o) {
        // The same three conditions under which lookup() answers InvalidKey, so nothing is stored
        // that could not be asked for.
        return !o.sourceCellName.empty() && !o.instancePath.empty() && o.sourceShapeOrdinal >= 0;
    };
    // Points at the document's own occurrence lists, which must stay unchanged while the build
    // runs.
    std::unordered_map<CellLayer, const SourceOccurrences*, CellLayerHash> lastPathsOf;
    for (const auto& [displayId, shape] : document.shapeMap()) {
        if (stopped) break;
        shapesSeen = true;
        // Id 0 is what lookup() returns when there is no single shape, so a shape carrying it
        // could not be told from none. A shape without occurrences has no key to enter. Either one
        // marks the index incomplete, but the remaining shapes are still entered.
        if (displayId == 0 || shape.occurrences.empty()) {
            incomplete = true;
            continue;
        }
        const SourceOccurrences& occurrences = shape.occurrences;
        const SourceOccurrence& first = occurrences.front();
        bool namedBefore = false;
        // The shortcut needs a list that is well formed throughout and of one cell block, layer
        // and datatype. A mixed list takes the full route and leaves the remembered list as it
        // was.
        if (std::all_of(occurrences.begin(), occurrences.end(), [&](const SourceOccurrence& o) {
                return wellFormed(o) && o.sourceCellName.sameBlock(first.sourceCellName) && o.layer == first.layer &&
                       o.datatype == first.datatype;
            })) {
            const auto [last, added] =
                lastPathsOf.try_emplace(CellLayer{first.sourceCellName.identity(), first.layer, first.datatype},
                                        &occurrences);
            if (!added) {
                // Lists of different length or order do not match. Equal texts in different blocks
                // do not either, which only costs the lookups the shortcut would have saved.
                namedBefore = std::equal(occurrences.begin(), occurrences.end(), last->second->begin(),
                                         last->second->end(), [](const SourceOccurrence& a, const SourceOccurrence& b) {
                                             return a.instancePath.sameBlock(b.instancePath);
                                         });
                // Replaced after a match as well: the names in this list were entered by an
                // earlier shape, so the next shape can rely on it just the same.
                last->second = &occurrences;
            }
        }
        if (namedBefore) lastNative = nullptr;
        for (const SourceOccurrence& occurrence : occurrences) {
            // Counts before the form check, so malformed occurrences are part of the reported
            // number. When progress returns false, the entries made so far stay and are still
            // sorted below, but the index ends as Incomplete.
            if (progress && ++visited % kOccurrencesPerReport == 0 && !progress(visited)) {
                stopped = true;
                break;
            }
            if (!wellFormed(occurrence)) {
                // One malformed occurrence is enough to make a finished index Invalid, although
                // the others are still entered.
                invalid = true;
                continue;
            }
            if (!namedBefore &&
                (lastNative == nullptr || lastNative->sourceCellName != occurrence.sourceCellName ||
                 lastNative->layer != occurrence.layer || lastNative->datatype != occurrence.datatype ||
                 lastNative->instancePath != occurrence.instancePath)) {
                lastNative = &occurrence;
                // The result points into canonicalPaths and is used up before the next call to it.
                if (const SharedText* canonical = canonicalPaths.of(occurrence.instancePath)) {
                    const std::size_t at =
                        nativeSlotOf(nativeHash(occurrence.sourceCellName.hash(), occurrence.layer,
                                                occurrence.datatype, canonical->hash()),
                                     occurrence.sourceCellName, occurrence.layer, occurrence.datatype,
                                     static_cast<const SharedText&>(*canonical));
                    if (nativeSlots_[at] == kNoEntry) {
                        // The slot is set to the position the new cell is about to take, so this
                        // has to come before the push_back.
                        nativeSlots_[at] = static_cast<std::uint32_t>(nativeCells_.size());
                        // The path of the first occurrence seen becomes the native name. It is
                        // kept beside the canonical path because the two may be spelled
                        // differently.
                        nativeCells_.push_back({occurrence.sourceCellName, *canonical, occurrence.instancePath,
                                                occurrence.layer, occurrence.datatype, false});
                        // 32 slots double when the 17th native cell arrives.
                        if (2 * nativeCells_.size() > nativeSlots_.size()) growNativeSlots();
                    } else {
                        NativeCell& cell = nativeCells_[nativeSlots_[at]];
                        // Two spellings share one canonical path, so there is no single native
                        // name. The mark is not taken back, and queries for this cell then find
                        // nothing instead of the spelling that happened to come first.
                        if (cell.nativeName != occurrence.instancePath) cell.several = true;
                    }
                    // The path looked up is the canonical one: only a path
                    // that is its own canonical form can be skipped next time.
                    if (!canonical->sameBlock(occurrence.instancePath) && *canonical != occurrence.instancePath) {
                        lastNative = nullptr;
                    }
                } else {
                    // A path not below the top cell names no native cell, but its occurrence still
                    // gets a key below. The next occurrence goes through the canonical paths
                    // again, where the failure is already known.
                    lastNative = nullptr;
                }
            }
            // The key holds the path as the occurrence spells it and not its canonical form, so
            // lookup() has to be asked with the same spelling.
            const std::size_t at =
                keySlotOf(keyHash(occurrence.sourceCellName.hash(), occurrence.instancePath.hash(), occurrence.layer,
                                  occurrence.datatype, occurrence.sourceShapeOrdinal),
                          occurrence.sourceCellName, occurrence.instancePath, occurrence.layer, occurrence.datatype,
                          occurrence.sourceShapeOrdinal);
            std::uint32_t& slot = keySlots_[at];
            // Shapes come in ascending id order: a key this shape entered
            // already is the key's newest entry.
            if (slot != kNoEntry && entries_[slot].shapeId == displayId) continue;
            if (slot == kNoEntry) {
                // Counts distinct keys, which is fewer than the entries as soon as two shapes
                // share one.
                ++keyCount_;
            } else {
                // Another shape already holds this key. Both stay in the index, chained, so that
                // lookup() can say how many there are.
                ambiguous = true;
            }
            // The last field takes the slot's old value, which chains the new entry to the
            // previous one of the same key. Shapes 3, 5 and 9 under one key give the chain 9, 5,
            // 3, ended by kNoEntry.
            entries_.push_back({occurrence.sourceCellName, occurrence.instancePath, occurrence.layer,
                                occurrence.datatype, occurrence.sourceShapeOrdinal, displayId, slot});
            // Comes after the push_back, which still needed the old value of the slot.
            slot = static_cast<std::uint32_t>(entries_.size() - 1);
            // Comparing with the last ordinal only removes runs. Repeats that lie further apart
            // are dropped after the sort. The ordinal is compared first because it is cheap and,
            // in a flat layer, differs each time.
            if (lastOrdinal == nullptr || lastOrdinal->sourceShapeOrdinal != occurrence.sourceShapeOrdinal ||
                lastOrdinal->layer != occurrence.layer || lastOrdinal->datatype != occurrence.datatype ||
                lastOrdinal->sourceCellName != occurrence.sourceCellName) {
                lastOrdinal = &occurrence;
                cellLayerOrdinals_.push_back({occurrence.sourceCellName, occurrence.layer, occurrence.datatype,
                                              occurrence.sourceShapeOrdinal});
            }
        }
    }
    // Needed twice: std::unique drops only neighbouring repeats, and shapeIdsForCellLayer does a
    // binary search on this list. It also runs after a stopped build, so that search works on a
    // partial list too.
    sortCellLayerOrdinals(cellLayerOrdinals_);
    cellLayerOrdinals_.erase(std::unique(cellLayerOrdinals_.begin(), cellLayerOrdinals_.end(),
                                         [](const CellLayerOrdinal& a, const CellLayerOrdinal& b) {
                                             return a.ordinal == b.ordinal && a.layer == b.layer &&
                                                    a.datatype == b.datatype && a.sourceCellName == b.sourceCellName;
                                         }),
                             cellLayerOrdinals_.end());
    // Kept as reserved unless a quarter of it would stand empty: the copy
    // costs as much as the slack in a flat layout.
    if (cellLayerOrdinals_.capacity() - cellLayerOrdinals_.size() > cellLayerOrdinals_.size() / 4) {
        // 1000 ordinals in room for 1300 leave 300 places empty, more than 250, and are shrunk; in
        // room for 1200 they stay as they are.
        cellLayerOrdinals_.shrink_to_fit();
    }
    // The order of the tests ranks the findings: a stopped build first, then malformed
    // occurrences, then missing ones, and shared keys last. A document without shapes is
    // Incomplete, and so is one where a shape lacks occurrences while two others share a key.
    if (stopped) {
        state_ = SourceIdentityIndexState::Incomplete;
    } else if (invalid) {
        state_ = SourceIdentityIndexState::Invalid;
    } else if (shapesSeen && !incomplete) {
        state_ = ambiguous ? SourceIdentityIndexState::Ambiguous : SourceIdentityIndexState::Valid;
    } else {
        state_ = SourceIdentityIndexState::Incomplete;
    }
}

// Rebuilds only the slots; the cells keep their positions. Cells are distinct already, so the
// first empty slot is taken without comparing. The hash must be formed from the same fields as in
// buildMapMode, or entered cells would be lost to later searches.
void KLayoutSourceIdentityIndex::growNativeSlots() {
    nativeSlots_.assign(nativeSlots_.size() * 2, kNoEntry);
    for (std::uint32_t i = 0; i < nativeCells_.size(); ++i) {
        const NativeCell& n = nativeCells_[i];
        const std::size_t hash = nativeHash(n.sourceCellName.hash(), n.layer, n.datatype, n.canonicalPath.hash());
        const std::size_t mask = nativeSlots_.size() - 1;
        std::size_t at = hash & mask;
        while (nativeSlots_[at] != kNoEntry) at = (at + 1) & mask;
        nativeSlots_[at] = i;
    }
}

SourceIdentityKey KLayoutSourceIdentityIndex::keyOf(const KeyEntry& entry) {
    return {entry.sourceCellName, entry.instancePath, entry.layer, entry.datatype, entry.sourceShapeOrdinal};
}

// Works the digest out again from the entry and its geometry, since a hit stores only hash, entry
// and part number. A part out of range gives an empty string, which matches nothing, because both
// callers of hitsOf refuse empty digests beforehand.
std::string KLayoutSourceIdentityIndex::digestOf(const DigestHit& hit) const {
    const KeyEntry& entry = entries_[hit.entry];
    const std::span<const DisplayGeometryPart> parts = identityParts(*geometries_, entry.shapeId);
    if (hit.part >= parts.size()) return {};
    return occurrenceDigestKey(entry.sourceCellName, entry.instancePath, entry.layer, entry.datatype,
                               canonicalGeometryBytes(parts[hit.part]));
}

const std::vector<KLayoutSourceIdentityIndex::DigestHit>& KLayoutSourceIdentityIndex::digests() const {
    // Concurrent first callers wait for one filling. The list is built aside and moved in at the
    // end, so an exception leaves digests_ empty and the next call tries again.
    std::call_once(digestsMade_, [this] {
        // In cut mode or without a geometry map the list stays empty and hitsOf finds nothing.
        if (cutKey_ || !geometries_) return;
        std::vector<DigestHit> made;
        made.reserve(entries_.size());
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            const KeyEntry& entry = entries_[i];
            const std::span<const DisplayGeometryPart> parts = identityParts(*geometries_, entry.shapeId);
            for (std::size_t p = 0; p < parts.size(); ++p) {
                const std::string bytes = canonicalGeometryBytes(parts[p]);
                // A part without canonical bytes gets no hit, so it can neither be resolved nor be
                // counted in verifyOccurrenceCounts.
                if (bytes.empty()) continue;
                // One hit per entry and part: a shape with two distinct keys and three usable
                // parts yields six.
                made.push_back({digestHash(occurrenceDigestKey(entry.sourceCellName, entry.instancePath, entry.layer,
                                                               entry.datatype, bytes)),
                                i, p});
            }
        }
        std::sort(made.begin(), made.end(), [](const DigestHit& a, const DigestHit& b) {
            // Entry and part break ties between equal hashes, which makes the order the same on
            // every build.
            return a.hash != b.hash ? a.hash < b.hash : std::tie(a.entry, a.part) < std::tie(b.entry, b.part);
        });
        digests_ = std::move(made);
    });
    return digests_;
}

// The pointers lead into digests_, which stays unchanged once filled, so they hold as long as the
// index does.
std::vector<const KLayoutSourceIdentityIndex::DigestHit*> KLayoutSourceIdentityIndex::hitsOf(
    const std::string& digest) const {
    std::vector<const DigestHit*> hits;
    const std::vector<DigestHit>& all = digests();
    const std::uint64_t hash = digestHash(digest);
    // Lands on the first hit with this hash. The loop then walks the run of equal hashes and keeps
    // those whose full digest matches.
    auto it = std::lower_bound(all.begin(), all.end(), hash, [](const DigestHit& h, std::uint64_t v) { return h.hash < v; });
    for (; it != all.end() && it->hash == hash; ++it) {
        if (digestOf(*it) == digest) hits.push_back(&*it);
    }
    return hits;
}

// Starts out as Invalid and returns at the first condition that fails, so the later states are
// reached only by a document that met them all.
KLayoutSourceIdentityIndex::KLayoutSourceIdentityIndex(const DisplayDocument& document, CutResultIdentityKey key)
    : cutKey_(std::move(key)),
      state_(SourceIdentityIndexState::Invalid),
      documentStamp_(document.contentStamp()),
      shapesStamp_(document.shapesStamp()) {
    const CutResultIdentityKey& k = *cutKey_;
    // The cast turns a negative layer into a very large number, so one comparison holds the layer
    // to 0 through 127: -1 becomes 4294967295 and is refused.
    if (k.cellName.empty() || k.tableName.empty() || static_cast<std::uint32_t>(k.layer) > 127 ||
        (k.sourceKind != "db" && k.sourceKind != "cut_result")) {
        return;
    }
    if (document.topCellName() != k.cellName || document.activeCellName() != k.cellName) return;
    const std::vector<DisplayCell> cells = document.cells();
    // The document has to be one flat cell that lists as many shapes as the document holds and
    // places no other cell. Only then can cell and path be left out of the entries.
    if (cells.size() != 1 || cells.front().name != k.cellName ||
        cells.front().shapeIds.size() != document.shapeCount() || !cells.front().instanceIds.empty()) {
        return;
    }
    // The cell is matched against itself as the top. The native cell queries compare their path
    // with this canonical form, while lookup() compares with the cell name.
    const std::optional<std::string> canonical = matchInstancePath(k.cellName, k.cellName);
    if (!canonical) return;
    canonicalCellName_ = *canonical;

    compactEntries_.reserve(document.shapeCount());
    for (const auto& [displayId, shape] : document.shapeMap()) {
        // A single shape that does not fit rules out the whole mode. The entries are cleared so
        // that size() does not report a part of the document.
        if (!qualifiesForCutMode(shape)) {
            compactEntries_.clear();
            return;
        }
        compactEntries_.emplace_back(shape.dbRowId, displayId);
    }
    // The shapes come by display id, but the queries search by row id. Often both orders agree,
    // and the check then saves the sort.
    if (!std::is_sorted(compactEntries_.begin(), compactEntries_.end())) {
        std::sort(compactEntries_.begin(), compactEntries_.end());
    }
    for (std::size_t i = 1; i < compactEntries_.size(); ++i) {
        // After the sort, equal row ids are neighbours. A row shown by two shapes cannot identify
        // either, so the entries are dropped as a whole.
        if (compactEntries_[i].first == compactEntries_[i - 1].first) {
            compactEntries_.clear();
            state_ = SourceIdentityIndexState::Ambiguous;
            return;
        }
    }
    // A document without shapes passes all the checks above and ends here as Incomplete.
    state_ = compactEntries_.empty() ? SourceIdentityIndexState::Incomplete : SourceIdentityIndexState::Valid;
}

// Demands that the shape's own fields, its row binding and its single occurrence all name the same
// row, cell and layer. The row id then stands for the complete key, which is why a compact entry
// needs nothing but that and the display id.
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
    // The ordinal has to equal the row id, because lookup() searches the compact entries, sorted
    // by row, with the ordinal of the key.
    return o.sourceShapeOrdinal == row && o.sourceCellName == c && o.instancePath == c && o.layer == layer &&
           o.datatype == 0;
}

// ---------------------------------------------------------------- queries

SourceIdentityLookup KLayoutSourceIdentityIndex::lookup(const SourceIdentityKey& key) const {
    // Keys the build would have refused are reported as InvalidKey, to set them apart from a
    // proper key that is not there.
    if (key.sourceCellName.empty() || key.instancePath.empty() || key.sourceShapeOrdinal < 0) {
        return {SourceIdentityStatus::InvalidKey, 0, 0};
    }
    if (cutKey_) {
        const CutResultIdentityKey& k = *cutKey_;
        // A key for another cell or layer is InvalidKey here, where map mode would say NotFound:
        // this index covers one cell and one layer only. An index that failed its checks also
        // answers InvalidKey to everything.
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
    if (keySlots_.empty()) return {SourceIdentityStatus::NotFound, 0, 0};
    // state_ is not consulted in map mode. After a stopped or invalid build, NotFound may only
    // mean that the occurrence was not entered.
    const std::uint32_t newest =
        keySlots_[keySlotOf(keyHash(textHash(key.sourceCellName), textHash(key.instancePath), key.layer, key.datatype,
                                    key.sourceShapeOrdinal),
                            std::string_view(key.sourceCellName), std::string_view(key.instancePath), key.layer,
                            key.datatype, key.sourceShapeOrdinal)];
    if (newest == kNoEntry) return {SourceIdentityStatus::NotFound, 0, 0};
    std::uint64_t count = 0;
    // Walks the chain from the newest entry. With more than one shape the answer carries the
    // number found and id 0, and does not pick one.
    for (std::uint32_t e = newest; e != kNoEntry; e = entries_[e].older) ++count;
    if (count == 1) return {SourceIdentityStatus::Unique, entries_[newest].shapeId, 1};
    return {SourceIdentityStatus::Ambiguous, 0, count};
}

SourceOccurrenceResolution KLayoutSourceIdentityIndex::resolveOccurrence(const ObservedOccurrence& observed) const {
    SourceOccurrenceResolution result;
    // Cut mode keeps no digests, so a geometry cannot be resolved to a key.
    if (cutKey_) {
        result.status = SourceIdentityStatus::InvalidKey;
        return result;
    }
    const std::string digest = occurrenceDigestKey(observed.sourceCellName, observed.instancePath, observed.layer,
                                                   observed.datatype, canonicalGeometryBytes(observed.part));
    // Empty when a name is missing or the geometry has no canonical form. Searching on would turn
    // an unusable question into a plain NotFound.
    if (digest.empty()) {
        result.status = SourceIdentityStatus::InvalidKey;
        return result;
    }
    const std::vector<const DigestHit*> found = hitsOf(digest);
    if (found.empty()) {
        result.status = SourceIdentityStatus::NotFound;
        return result;
    }
    // Key first, then shape id, so that two shapes under one key stay apart and the result is
    // Ambiguous.
    const auto pairLess = [](const IdentityHit& a, const IdentityHit& b) {
        if (sourceIdentityKeyLess(a.key, b.key)) return true;
        if (sourceIdentityKeyLess(b.key, a.key)) return false;
        return a.shapeId < b.shapeId;
    };
    std::vector<IdentityHit> distinct;
    distinct.reserve(found.size());
    // A shape that lists the same part twice gives two hits for one key and shape. Reducing them
    // to distinct pairs below keeps such a shape Unique.
    for (const DigestHit* hit : found) distinct.push_back({keyOf(entries_[hit->entry]), entries_[hit->entry].shapeId});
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
        // The number of distinct pairs of key and shape, not of hits.
        result.count = distinct.size();
    }
    return result;
}

// Returns source ordinals, not display ids, in ascending order and without repeats; empty when
// nothing matches. In cut mode these are the row ids.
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
    // The smallest possible ordinal puts this probe in front of all entries of its cell, layer and
    // datatype. With ordinals 3 and 8 stored, the search lands on 3 and the loop collects both.
    const CellLayerOrdinal first{sourceCellName, layer, datatype, INT64_MIN};
    auto it = std::lower_bound(cellLayerOrdinals_.begin(), cellLayerOrdinals_.end(), first,
                               [](const CellLayerOrdinal& a, const CellLayerOrdinal& b) {
                                   // Has to agree with the order made by sortCellLayerOrdinals, or
                                   // the binary search would land in the wrong place.
                                   if (const auto c = a.sourceCellName <=> b.sourceCellName; c != 0) return c < 0;
                                   return std::tie(a.layer, a.datatype, a.ordinal) <
                                          std::tie(b.layer, b.datatype, b.ordinal);
                               });
    for (; it != cellLayerOrdinals_.end() && it->layer == layer && it->datatype == datatype &&
           it->sourceCellName == sourceCellName;
         ++it) {
        ordinals.push_back(it->ordinal);
    }
    return ordinals;
}

std::optional<std::string> KLayoutSourceIdentityIndex::resolveNativeCell(const std::string& sourceCellName,
                                                                         std::int32_t layer, std::int32_t datatype,
                                                                         const std::string& instancePath) const {
    // The path has to be given in canonical form in both modes; the answer is the name as the
    // document spells it.
    if (cutKey_) {
        if (isValid() && sourceCellName == cutKey_->cellName && layer == cutKey_->layer && datatype == 0 &&
            instancePath == canonicalCellName_) {
            return cutKey_->cellName;
        }
        return std::nullopt;
    }
    const std::string_view native = nativeCellOf(sourceCellName, layer, datatype, instancePath);
    // An empty view can stand for no answer, because the build refuses occurrences with an empty
    // path and no native name is therefore empty.
    if (native.empty()) return std::nullopt;
    return std::string(native);
}

// Same search as nativeCellOf for callers that already have the hashes. They have to be the hashes
// of exactly these two texts, otherwise a stored cell is missed. The returned pointers lead into
// nativeCells_ and hold as long as the index.
KLayoutSourceIdentityIndex::NativeCellTexts KLayoutSourceIdentityIndex::nativeCellTexts(
    std::string_view sourceCellName, std::size_t sourceCellHash, std::int32_t layer, std::int32_t datatype,
    std::string_view instancePath, std::size_t instancePathHash) const {
    // Cut mode has no stored texts to point to, so an empty result here does not mean that
    // nativeCellOf has no answer.
    if (cutKey_ || nativeSlots_.empty()) return {};
    const std::uint32_t index = nativeSlots_[nativeSlotOf(nativeHash(sourceCellHash, layer, datatype, instancePathHash),
                                                          sourceCellName, layer, datatype, instancePath)];
    if (index == kNoEntry || nativeCells_[index].several) return {};
    return {&nativeCells_[index].sourceCellName, &nativeCells_[index].nativeName};
}

// The view leads into the index's own strings and must not be kept beyond its life.
std::string_view KLayoutSourceIdentityIndex::nativeCellOf(std::string_view sourceCellName, std::int32_t layer,
                                                          std::int32_t datatype,
                                                          std::string_view instancePath) const {
    if (cutKey_) {
        if (isValid() && sourceCellName == cutKey_->cellName && layer == cutKey_->layer && datatype == 0 &&
            instancePath == canonicalCellName_) {
            return cutKey_->cellName;
        }
        return {};
    }
    if (nativeSlots_.empty()) return {};
    const std::uint32_t index = nativeSlots_[nativeSlotOf(
        nativeHash(textHash(sourceCellName), layer, datatype, textHash(instancePath)), sourceCellName, layer,
        datatype, instancePath)];
    // Nothing is returned both for an unknown cell and for one met under several spellings.
    if (index == kNoEntry || nativeCells_[index].several) return {};
    return nativeCells_[index].nativeName.view();
}

bool KLayoutSourceIdentityIndex::verifyOccurrenceCounts(const std::vector<ObservedOccurrence>& observed) const {
    if (cutKey_ || !isValid()) return false;
    std::vector<std::string> seen;
    seen.reserve(observed.size());
    for (const ObservedOccurrence& o : observed) {
        std::string digest =
            occurrenceDigestKey(o.sourceCellName, o.instancePath, o.layer, o.datatype, canonicalGeometryBytes(o.part));
        // A geometry that cannot be put in canonical form could not be matched with a hit, so the
        // check fails outright.
        if (digest.empty()) return false;
        seen.push_back(std::move(digest));
    }
    std::sort(seen.begin(), seen.end());
    // Every digest seen as often as the index holds it; and since each hit
    // has one digest, the hits so matched must be all of them.
    std::size_t matched = 0;
    // Takes the sorted digests in runs of equal ones: i is the first of a run and j the one after
    // its last, so j - i is how often it was seen.
    for (std::size_t i = 0; i < seen.size();) {
        std::size_t j = i + 1;
        while (j < seen.size() && seen[j] == seen[i]) ++j;
        if (hitsOf(seen[i]).size() != j - i) return false;
        matched += j - i;
        i = j;
    }
    // Catches what was not observed at all. With A, A, B seen and A, A, B, C held, every run
    // agrees but 3 of 4 hits are matched, and the check fails.
    return matched == digests().size();
}

bool KLayoutSourceIdentityIndex::verifyUniqueKeys(const std::vector<SourceIdentityKey>& keys) const {
    // With equal numbers it is enough to show that each given key is known and none comes twice;
    // then no key of the index can be missing from the list.
    if (!isValid() || keys.size() != size()) return false;
    UniqueKeyCheck check(*this);
    for (const SourceIdentityKey& key : keys) {
        if (!check.add(std::string_view(key.sourceCellName), std::string_view(key.instancePath), key.layer,
                       key.datatype, key.sourceShapeOrdinal)) {
            return false;
        }
    }
    return check.complete();
}

KLayoutSourceIdentityIndex::UniqueKeyCheck::UniqueKeyCheck(const KLayoutSourceIdentityIndex& index)
    : index_(index), passing_(index.isValid()) {
    // One flag per slot, so the slot found for a key also marks it as met. In cut mode the flags
    // are made by the first key that is found.
    if (!index.cutKey_) met_.assign(index.keySlots_.size(), false);
}

bool KLayoutSourceIdentityIndex::UniqueKeyCheck::add(std::string_view sourceCellName, std::string_view instancePath,
                                                     std::int32_t layer, std::int32_t datatype,
                                                     std::int64_t sourceShapeOrdinal) {
    // A failure is final: passing_ is not set back to true, and later keys are turned away without
    // being counted.
    if (!passing_) return false;
    ++added_;
    const KLayoutSourceIdentityIndex& index = index_;
    if (index.cutKey_) {
        // Cut mode: a key is its row id; Unique keys are told apart by it.
        const SourceIdentityLookup found = index.lookup(
            {std::string(sourceCellName), std::string(instancePath), layer, datatype, sourceShapeOrdinal});
        if (found.status != SourceIdentityStatus::Unique) return passing_ = false;
        // A Unique answer proves there is at least one entry, so after this line the flags are not
        // empty and are not reset by later keys.
        if (met_.empty()) met_.assign(index.compactEntries_.size(), false);
        // lookup() returns the display id and not the position, so the row is searched once more
        // to find its flag. The position is in range because the row was just found.
        const auto it = std::lower_bound(index.compactEntries_.begin(), index.compactEntries_.end(),
                                         sourceShapeOrdinal,
                                         [](const auto& entry, std::int64_t ordinal) { return entry.first < ordinal; });
        const auto at = static_cast<std::size_t>(it - index.compactEntries_.begin());
        if (met_[at]) return passing_ = false;
        met_[at] = true;
        return true;
    }
    if (sourceCellName.empty() || instancePath.empty() || sourceShapeOrdinal < 0 || index.keySlots_.empty()) {
        return passing_ = false;
    }
    const std::size_t slot =
        index.keySlotOf(keyHash(textHash(sourceCellName), textHash(instancePath), layer, datatype, sourceShapeOrdinal),
                        sourceCellName, instancePath, layer, datatype, sourceShapeOrdinal);
    const std::uint32_t newest = index.keySlots_[slot];
    // Fails for an unknown key, for one that more than one shape holds, and for one that was added
    // before.
    if (newest == kNoEntry || index.entries_[newest].older != kNoEntry || met_[slot]) return passing_ = false;
    met_[slot] = true;
    return true;
}

bool KLayoutSourceIdentityIndex::UniqueKeyCheck::add(const SharedText& sourceCellName, const SharedText& instancePath,
                                                     std::int32_t layer, std::int32_t datatype,
                                                     std::int64_t sourceShapeOrdinal) {
    const KLayoutSourceIdentityIndex& index = index_;
    // Goes to the other overload before added_ is touched, because that one counts the key itself.
    // Otherwise the key would count twice.
    if (index.cutKey_) return add(sourceCellName.view(), instancePath.view(), layer, datatype, sourceShapeOrdinal);
    if (!passing_) return false;
    ++added_;
    if (sourceCellName.empty() || instancePath.empty() || sourceShapeOrdinal < 0 || index.keySlots_.empty()) {
        return passing_ = false;
    }
    // Differs from the overload for views only in taking the hashes from the texts. Both reach the
    // same slot, so calls to the two can be mixed in one check.
    const std::size_t slot = index.keySlotOf(
        keyHash(sourceCellName.hash(), instancePath.hash(), layer, datatype, sourceShapeOrdinal), sourceCellName,
        instancePath, layer, datatype, sourceShapeOrdinal);
    const std::uint32_t newest = index.keySlots_[slot];
    if (newest == kNoEntry || index.entries_[newest].older != kNoEntry || met_[slot]) return passing_ = false;
    met_[slot] = true;
    return true;
}

SourceIdentityMemoryStatistics KLayoutSourceIdentityIndex::memoryStatistics() const {
    SourceIdentityMemoryStatistics statistics;
    statistics.compactEntries = compactEntries_.size();
    // 16 bytes for each place: a row id and a display id of 8 bytes each. Capacity is counted and
    // not size, since reserved room takes memory too.
    statistics.compactCapacityBytes = compactEntries_.capacity() * 16;
    statistics.keyCount = keyCount_;
    // Distinct digests and their length, as a map of them would hold them.
    std::set<std::string> distinct;
    // Fills the digest list if no one has needed it yet, and holds every distinct digest at once.
    // Asking for the statistics of a large layout is therefore costly in itself.
    for (const DigestHit& hit : digests()) distinct.insert(digestOf(hit));
    statistics.hitKeys = distinct.size();
    for (const std::string& digest : distinct) statistics.hitKeyBytes += digest.size();
    return statistics;
}

// In cut mode each row is a key of its own. In map mode two shapes under one key count once.
std::uint64_t KLayoutSourceIdentityIndex::size() const { return cutKey_ ? compactEntries_.size() : keyCount_; }

// ---------------------------------------------------------------- canonical forms

std::vector<ShapePoint> canonicalPointSequence(std::int32_t kind, const std::vector<ShapePoint>& points) {
    std::vector<ShapePoint> sequence = points;
    // Applies to every kind and removes one point at most. A single point is left alone, as it
    // would otherwise equal itself and vanish.
    if (sequence.size() > 1 && sequence.back() == sequence.front()) sequence.pop_back();
    if (sequence.empty()) return sequence;
    std::vector<ShapePoint> reversed(sequence.rbegin(), sequence.rend());
    // Both directions give the same result: (5,0),(0,0) is reversed to (0,0),(5,0), which is
    // smaller and also what the opposite order would return.
    if (kind == 2) return sequenceLess(reversed, sequence) ? reversed : sequence;
    if (kind == 3) {
        // Each direction is rotated before the two are compared. Comparing the raw lists would let
        // the starting point decide which direction wins.
        std::vector<ShapePoint> forward = canonicalRingRotation(sequence);
        std::vector<ShapePoint> backward = canonicalRingRotation(reversed);
        return sequenceLess(backward, forward) ? backward : forward;
    }
    // For other kinds the order of the points counts, so a reversed list has different bytes.
    return sequence;
}

// Highest byte first and always eight bytes: 258 becomes six zero bytes followed by 1 and 2. The
// fixed width keeps the joined fields unambiguous.
void appendBigEndian64(std::string& out, std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

std::string canonicalGeometryBytes(const DisplayGeometryPart& part) {
    const std::vector<ShapePoint> outline = canonicalPointSequence(part.kind, part.outline);
    // Empty bytes mean that there is no identity, and occurrenceDigestKey passes that on as an
    // empty key.
    if (outline.empty() || part.kind == 0) return {};
    std::vector<std::vector<ShapePoint>> holes;
    holes.reserve(part.holes.size());
    for (const std::vector<ShapePoint>& hole : part.holes) {
        // Holes are treated as rings whatever the kind of the part. One hole without points voids
        // the whole part and not just itself.
        holes.push_back(canonicalPointSequence(3, hole));
        if (holes.back().empty()) return {};
    }
    // Each hole has to be canonical before this sort; otherwise the order would depend on where
    // its ring happens to start.
    std::sort(holes.begin(), holes.end(), sequenceLess);

    std::string bytes;
    // A square without holes, listed with or without its closing point, takes 8 bytes for the
    // kind, 8 + 64 for the outline and 8 for the hole count, 88 in all.
    appendBigEndian64(bytes, static_cast<std::uint64_t>(static_cast<std::int64_t>(part.kind)));
    appendPoints(bytes, outline);
    appendBigEndian64(bytes, holes.size());
    for (const std::vector<ShapePoint>& hole : holes) appendPoints(bytes, hole);
    return bytes;
}

std::string occurrenceDigestKey(const std::string& sourceCellName, const std::string& instancePath,
                                std::int32_t layer, std::int32_t datatype, const std::string& bytes) {
    if (sourceCellName.empty() || instancePath.empty() || bytes.empty()) return {};
    // Lengths stand before the names, so a colon inside a name cannot shift the fields. Cell AB,
    // path T, layer 5 and datatype 0 give 2:AB:1:T:5:0: and then the geometry bytes, which may
    // contain zero bytes.
    std::string key = std::to_string(sourceCellName.size()) + ":" + sourceCellName + ":" +
                      std::to_string(instancePath.size()) + ":" + instancePath + ":" + std::to_string(layer) + ":" +
                      std::to_string(datatype) + ":";
    key += bytes;
    return key;
}
