#pragma once

// Which displayed shape stands for a given source occurrence, and is that
// answer unique. An occurrence is named by a SourceIdentityKey: the GDS cell
// that defines the shape, the instance path through which it is seen, its
// layer, datatype and ordinal within the source cell.
//
// The index is built once from a finished document and never changes; it is
// shared as a shared pointer to const, so any thread may read it.
//  - Map mode: any document whose shapes carry SourceOccurrence lists; keys
//    to display ids (hashed, each key's texts shared with the document, so a
//    layout of millions of occurrences costs some fifty bytes each), native
//    cells, and occurrence digests (cell, path, layer, datatype and the
//    canonical geometry) to hits. The digests serve only layouts whose
//    shapes carry no identity of their own; they are worked out on first
//    use, from the geometries the index keeps shared.
//  - Cut mode: the single-cell document of one database or cut-result table;
//    the ordinal is the row id, and the index is a sorted array of
//    (row id, display id) pairs searched by bisection.
// A document that cannot be indexed gives an index whose state says why;
// nothing here throws but memory exhaustion in a constructor.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "display_model/DisplayDocument.h"

struct SourceIdentityKey {
    std::string sourceCellName;
    std::string instancePath;  // in cut mode: the cell name
    std::int32_t layer = 0;
    std::int32_t datatype = 0;
    std::int64_t sourceShapeOrdinal = 0;  // in cut mode: the database row id
};

// Lexicographic over (cell, path, layer, datatype, ordinal); texts byte-wise
// as unsigned bytes, shorter prefix first; integers signed.
bool sourceIdentityKeyLess(const SourceIdentityKey& a, const SourceIdentityKey& b);
bool sourceIdentityKeyEqual(const SourceIdentityKey& a, const SourceIdentityKey& b);

struct SourceIdentityKeyOrder {
    bool operator()(const SourceIdentityKey& a, const SourceIdentityKey& b) const {
        return sourceIdentityKeyLess(a, b);
    }
};

SourceIdentityKey sourceIdentityKeyOf(const SourceOccurrence& occurrence);

struct CutResultIdentityKey {
    std::string cellName;
    std::string tableName;
    std::string sourceKind;  // "db" or "cut_result"
    std::int32_t layer = 0;  // 0..127
};

// A shape the canvas host found in a KLayout layout: no ordinal, matched by
// its geometry.
struct ObservedOccurrence {
    std::string sourceCellName;
    std::string instancePath;
    std::int32_t layer = 0;
    std::int32_t datatype = 0;
    DisplayGeometryPart part;
};

enum class SourceIdentityIndexState : std::int32_t { Valid = 0, Incomplete = 1, Invalid = 2, Ambiguous = 3 };

enum class SourceIdentityStatus : std::int32_t { Unique = 0, NotFound = 1, Ambiguous = 2, InvalidKey = 3 };

struct SourceIdentityLookup {
    SourceIdentityStatus status = SourceIdentityStatus::NotFound;
    std::uint64_t shapeId = 0;  // 0 unless Unique
    std::uint64_t count = 0;    // 1 Unique, candidates when Ambiguous, else 0
};

struct SourceOccurrenceResolution {
    SourceIdentityStatus status = SourceIdentityStatus::NotFound;
    SourceIdentityKey key{"", "", 0, 0, -1};
    std::uint64_t shapeId = 0;
    std::uint64_t count = 0;
};

struct SourceIdentityMemoryStatistics {
    std::uint64_t compactEntries = 0;
    std::uint64_t compactCapacityBytes = 0;
    std::uint64_t keyCount = 0;
    std::uint64_t hitKeys = 0;
    std::uint64_t hitKeyBytes = 0;
};

struct IdentityHit {
    SourceIdentityKey key;
    std::uint64_t shapeId = 0;
};

class KLayoutSourceIdentityIndex {
public:
    // Map mode.
    explicit KLayoutSourceIdentityIndex(const DisplayDocument& document);
    // Told the occurrences indexed so far now and then; answering false
    // stops the building, and the index stays Incomplete.
    using BuildProgress = std::function<bool(std::uint64_t occurrences)>;
    // Map mode, for a document of millions of occurrences.
    KLayoutSourceIdentityIndex(const DisplayDocument& document, const BuildProgress& progress);
    // Cut mode.
    KLayoutSourceIdentityIndex(const DisplayDocument& document, CutResultIdentityKey key);

    SourceIdentityLookup lookup(const SourceIdentityKey& key) const;
    SourceOccurrenceResolution resolveOccurrence(const ObservedOccurrence& observed) const;
    std::vector<std::int64_t> shapeIdsForCellLayer(const std::string& sourceCellName, std::int32_t layer,
                                                   std::int32_t datatype) const;
    std::optional<std::string> resolveNativeCell(const std::string& sourceCellName, std::int32_t layer,
                                                 std::int32_t datatype, const std::string& instancePath) const;
    bool verifyOccurrenceCounts(const std::vector<ObservedOccurrence>& observed) const;
    bool verifyUniqueKeys(const std::vector<SourceIdentityKey>& keys) const;
    SourceIdentityMemoryStatistics memoryStatistics() const;
    bool isValid() const { return state_ == SourceIdentityIndexState::Valid; }
    // The content stamp of the document the index was built from, and its
    // mode: an index serves any document of that stamp as a fresh one would.
    std::uint64_t documentStamp() const { return documentStamp_; }
    // The shapes stamp of that document: the state and every lookup of a
    // map-mode index depend on the shapes alone (the digests also on the
    // geometries), so such an index answers them for any document of this
    // stamp.
    std::uint64_t shapesStamp() const { return shapesStamp_; }
    bool isCutMode() const { return cutKey_.has_value(); }
    SourceIdentityIndexState state() const { return state_; }
    std::uint64_t size() const;

    // The check of verifyUniqueKeys made one key at a time, for a walk that
    // meets millions of keys and need not hold them: add answers false from
    // the first key that fails (not Unique, or met before), complete whether
    // the keys added were exactly size() keys that all passed. The texts are
    // read during the call only. The index must outlive the check.
    class UniqueKeyCheck {
    public:
        explicit UniqueKeyCheck(const KLayoutSourceIdentityIndex& index);
        bool add(std::string_view sourceCellName, std::string_view instancePath, std::int32_t layer,
                 std::int32_t datatype, std::int64_t sourceShapeOrdinal);
        // The same for a key of texts the index holds (from nativeCellTexts):
        // compared by their blocks and hashed by the hashes they keep.
        bool add(const SharedText& sourceCellName, const SharedText& instancePath, std::int32_t layer,
                 std::int32_t datatype, std::int64_t sourceShapeOrdinal);
        bool complete() const { return passing_ && added_ == index_.size(); }
        std::uint64_t added() const { return added_; }

    private:
        const KLayoutSourceIdentityIndex& index_;
        std::vector<bool> met_;  // by key slot
        std::uint64_t added_ = 0;
        bool passing_ = false;
    };

    // The native cell resolveNativeCell gives, read in place: the view
    // stays valid as long as the index. Empty when it gives none.
    std::string_view nativeCellOf(std::string_view sourceCellName, std::int32_t layer, std::int32_t datatype,
                                  std::string_view instancePath) const;
    // The same in map mode, as the source cell's and the native cell's
    // texts the index holds (both null when it gives none, and always in
    // cut mode); the hashes are std::hash<std::string_view> of the two
    // texts asked with.
    struct NativeCellTexts {
        const SharedText* sourceCellName = nullptr;
        const SharedText* nativeName = nullptr;
    };
    NativeCellTexts nativeCellTexts(std::string_view sourceCellName, std::size_t sourceCellHash, std::int32_t layer,
                                    std::int32_t datatype, std::string_view instancePath,
                                    std::size_t instancePathHash) const;

private:
    static constexpr std::uint32_t kNoEntry = 0xffffffffu;

    // One (key, display id) pair per distinct pair, in the order the
    // document's shapes gave them; older links the entries of one key, the
    // newest first (its slot holds the newest).
    struct KeyEntry {
        SharedText sourceCellName;
        SharedText instancePath;
        std::int32_t layer = 0;
        std::int32_t datatype = 0;
        std::int64_t sourceShapeOrdinal = 0;
        std::uint64_t shapeId = 0;
        std::uint32_t older = kNoEntry;
    };
    // The native cell of (source cell, layer, datatype, canonical path): the
    // first path entered under it and whether another one followed.
    struct NativeCell {
        SharedText sourceCellName;
        SharedText canonicalPath;
        SharedText nativeName;
        std::int32_t layer = 0;
        std::int32_t datatype = 0;
        bool several = false;
    };
    // The ordinals of one source cell, layer and datatype.
    struct CellLayerOrdinal {
        SharedText sourceCellName;
        std::int32_t layer = 0;
        std::int32_t datatype = 0;
        std::int64_t ordinal = 0;
    };
    // One identity part of an entry, by the hash of its digest; equal hashes
    // are told apart by the digests themselves, worked out again.
    struct DigestHit {
        std::uint64_t hash = 0;
        std::size_t entry = 0;
        std::size_t part = 0;
    };
    using GeometryMap = std::map<std::uint64_t, DisplayShapeGeometry>;

    std::optional<CutResultIdentityKey> cutKey_;
    std::string canonicalCellName_;
    std::vector<std::pair<std::int64_t, std::uint64_t>> compactEntries_;
    std::vector<KeyEntry> entries_;
    // Open addressing, a power of two at most half full: the newest entry of
    // each key.
    std::vector<std::uint32_t> keySlots_;
    std::uint64_t keyCount_ = 0;
    std::vector<NativeCell> nativeCells_;
    std::vector<std::uint32_t> nativeSlots_;  // as keySlots_, into nativeCells_
    // Sorted by cell, layer, datatype and ordinal, without repeats.
    std::vector<CellLayerOrdinal> cellLayerOrdinals_;
    // The geometries the digests are worked out from, never changed while
    // shared; the digests are made once, by the first query that needs them.
    std::shared_ptr<const GeometryMap> geometries_;
    mutable std::once_flag digestsMade_;
    mutable std::vector<DigestHit> digests_;
    SourceIdentityIndexState state_ = SourceIdentityIndexState::Incomplete;
    std::uint64_t documentStamp_ = 0;
    std::uint64_t shapesStamp_ = 0;

    void buildMapMode(const DisplayDocument& document, const BuildProgress& progress);
    void growNativeSlots();
    static void sortCellLayerOrdinals(std::vector<CellLayerOrdinal>& ordinals);
    // The slot of the key in keySlots_ (holding kNoEntry when the key is
    // not indexed).
    // Text: a SharedText (compared by block first) or a std::string_view.
    template <typename Text>
    std::size_t keySlotOf(std::size_t hash, const Text& cell, const Text& path, std::int32_t layer,
                          std::int32_t datatype, std::int64_t ordinal) const;
    template <typename Text>
    std::size_t nativeSlotOf(std::size_t hash, const Text& cell, std::int32_t layer, std::int32_t datatype,
                             const Text& canonicalPath) const;
    static SourceIdentityKey keyOf(const KeyEntry& entry);
    const std::vector<DigestHit>& digests() const;
    // The digest of one hit, as occurrenceDigestKey gives it.
    std::string digestOf(const DigestHit& hit) const;
    // The hits whose digest is this one.
    std::vector<const DigestHit*> hitsOf(const std::string& digest) const;
    bool qualifiesForCutMode(const DisplayShapeId& shape) const;
};

// The lexicographically smallest rotation (points compared x first, then y),
// found in linear time; of equal rotations the earliest. Any point type with
// members x and y serves (picometre outlines here, database-unit rings on the
// canvas), so both sides of an identity comparison share one rotation rule.
template <typename Point = ShapePoint>
std::vector<Point> canonicalRingRotation(const std::vector<Point>& points) {
    const auto less = [](const Point& a, const Point& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; };
    const std::size_t n = points.size();
    if (n <= 1) return points;
    std::size_t i = 0;
    std::size_t j = 1;
    std::size_t k = 0;
    while (i < n && j < n && k < n) {
        const Point& a = points[(i + k) % n];
        const Point& b = points[(j + k) % n];
        if (a == b) {
            ++k;
        } else if (less(b, a)) {
            i = i + k + 1;
            if (i == j) ++i;
            k = 0;
        } else {
            j = j + k + 1;
            if (j == i) ++j;
            k = 0;
        }
    }
    const std::size_t start = std::min(i, j) % n;
    std::vector<Point> rotated;
    rotated.reserve(n);
    for (std::size_t m = 0; m < n; ++m) rotated.push_back(points[(start + m) % n]);
    return rotated;
}

// One ring or path in canonical form: a repeated closing point dropped; kind 2
// the smaller of the sequence and its reverse; kind 3 the smaller of the
// least rotations of the sequence and of its reverse; other kinds unchanged.
std::vector<ShapePoint> canonicalPointSequence(std::int32_t kind, const std::vector<ShapePoint>& points);

// Appends v as 8 bytes, most significant first.
void appendBigEndian64(std::string& out, std::uint64_t v);

// Kind, outline and sorted holes of one part, each number as 8 big-endian
// bytes; empty for kind 0, an empty outline or an empty hole.
std::string canonicalGeometryBytes(const DisplayGeometryPart& part);

// "<len>:<cell>:<len>:<path>:<layer>:<datatype>:" and the bytes; empty when
// the cell, the path or the bytes are empty.
std::string occurrenceDigestKey(const std::string& sourceCellName, const std::string& instancePath,
                                std::int32_t layer, std::int32_t datatype, const std::string& bytes);
