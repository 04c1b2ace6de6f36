#include "GDS/LayoutBusinessSidecar.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "GDS/SourceOccurrences.h"

namespace {

SidecarResult refused(int status, const char* message) { return {status, message, nullptr}; }

SidecarResult accepted(LayoutBusinessSidecarV2 sidecar) {
    return {0, {}, std::make_shared<const LayoutBusinessSidecarV2>(std::move(sidecar))};
}

bool finitePositive(double v) { return std::isfinite(v) && v > 0.0; }

// No two occurrences share (instancePath, occurrenceOrdinal). The ordinals a
// build writes are 0, 1, 2, ...: strictly rising ordinals settle it without
// comparing paths, and a shared list has them by construction.
bool occurrencesDistinct(const SidecarOccurrenceList& occurrences) {
    if (occurrences.sharedTree() != nullptr) return true;
    bool rising = true;
    for (std::size_t i = 1; i < occurrences.size() && rising; ++i) {
        rising = occurrences.occurrenceOrdinal(i - 1) < occurrences.occurrenceOrdinal(i);
    }
    if (rising) return true;
    std::set<std::pair<std::string, std::uint64_t>> seen;
    for (const SidecarSourceOccurrence& o : occurrences) {
        if (!seen.emplace(o.instancePath, o.occurrenceOrdinal).second) return false;
    }
    return true;
}

// A shared list spells a non-empty root and paths that start with it.
bool occurrencesNamed(const SidecarOccurrenceList& occurrences) {
    if (occurrences.sharedTree() != nullptr) return true;
    for (const SidecarSourceOccurrence& o : occurrences) {
        if (o.topCellName.empty() || o.instancePath.empty()) return false;
    }
    return true;
}

// An occurrence of one local shape: shape id, instancePath, topCellName. The
// shape id belongs in the key: every polygon of a cell shares the cell's
// paths, so without it the second polygon of any cell would pass for a
// duplicate of the first and no layout with two polygons in a cell could be
// staged.
using OccurrenceKey = std::tuple<std::uint64_t, std::string_view, std::string_view>;
using ArtifactKey = std::tuple<std::int64_t, std::string_view, std::string_view, std::string_view>;

OccurrenceKey occurrenceKey(const GdsCandidateBinding& b) { return {b.sidecarShapeId, b.instancePath, b.topCellName}; }
ArtifactKey artifactKey(const GdsCandidateBinding& b) { return {b.rowId, b.tableName, b.databaseName, b.stagedPath}; }

}  // namespace

SidecarOccurrenceList::SidecarOccurrenceList(std::vector<SidecarSourceOccurrence> entries) {
    if (entries.empty()) return;
    body_ = new Body;
    body_->entries = std::move(entries);
}

SidecarOccurrenceList::SidecarOccurrenceList(std::shared_ptr<const SourceOccurrenceTree> tree, std::uint32_t cell)
    : body_(new Body) {
    body_->tree = std::move(tree);
    body_->cell = cell;
}

void SidecarOccurrenceList::reset(Body* body) noexcept {
    Body* before = std::exchange(body_, body);
    if (before != nullptr && before->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete before;
}

std::size_t SidecarOccurrenceList::size() const {
    if (body_ == nullptr) return 0;
    return body_->tree != nullptr ? body_->tree->occurrenceCount(body_->cell) : body_->entries.size();
}

const SidecarSourceOccurrence SidecarOccurrenceList::operator[](std::size_t i) const {
    if (body_->tree == nullptr) return body_->entries[i];
    return {body_->tree->rootName(), body_->tree->instancePath(body_->cell, i), i};
}

const std::string& SidecarOccurrenceList::topCellName(std::size_t i) const {
    return body_->tree != nullptr ? body_->tree->rootName() : body_->entries[i].topCellName;
}

std::string SidecarOccurrenceList::instancePath(std::size_t i) const {
    return body_->tree != nullptr ? body_->tree->instancePath(body_->cell, i) : body_->entries[i].instancePath;
}

std::uint64_t SidecarOccurrenceList::occurrenceOrdinal(std::size_t i) const {
    return body_->tree != nullptr ? i : body_->entries[i].occurrenceOrdinal;
}

const std::vector<SidecarSourceOccurrence>& SidecarOccurrenceList::entries() const {
    static const std::vector<SidecarSourceOccurrence> none;
    return body_ != nullptr && body_->tree == nullptr ? body_->entries : none;
}

std::vector<SidecarSourceOccurrence>& SidecarOccurrenceList::edit() {
    // Held alone (and not a tree's): changed in place. Any other list that
    // could share it would count in its references, so none can be reading it.
    if (body_ != nullptr && body_->tree == nullptr && body_->references.load(std::memory_order_acquire) == 1) {
        return body_->entries;
    }
    auto* body = new Body;
    body->entries.reserve(size());
    for (const SidecarSourceOccurrence& o : *this) body->entries.push_back(o);
    reset(body);
    return body_->entries;
}

bool operator==(const SidecarOccurrenceList& a, const SidecarOccurrenceList& b) {
    if (a.body_ == b.body_) return true;
    const SourceOccurrenceTree* treeA = a.sharedTree();
    const SourceOccurrenceTree* treeB = b.sharedTree();
    if (treeA != nullptr && treeA == treeB && a.sharedCell() == b.sharedCell()) return true;
    if (treeA == nullptr && treeB == nullptr) return a.entries() == b.entries();
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!(a[i] == b[i])) return false;
    }
    return true;
}

bool operator==(const SidecarOccurrenceList& a, const std::vector<SidecarSourceOccurrence>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (!(a[i] == b[i])) return false;
    }
    return true;
}

SidecarLocalShape::SidecarLocalShape(const SidecarLocalShape& other)
    : localShapeId(other.localShapeId),
      sourceKey(other.sourceKey),
      occurrences(other.occurrences),
      bindings(other.bindings),
      dose(other.dose),
      attributes_(other.attributes_ != nullptr ? std::make_unique<Attributes>(*other.attributes_) : nullptr) {}

SidecarLocalShape& SidecarLocalShape::operator=(const SidecarLocalShape& other) {
    if (this != &other) *this = SidecarLocalShape(other);
    return *this;
}

const std::string& SidecarLocalShape::extra() const {
    static const std::string none;
    return attributes_ != nullptr ? attributes_->extra : none;
}

SidecarLocalShape::Attributes& SidecarLocalShape::attributes() {
    if (attributes_ == nullptr) attributes_ = std::make_unique<Attributes>();
    return *attributes_;
}

void SidecarLocalShape::setExtra(std::string extra) { attributes().extra = std::move(extra); }
void SidecarLocalShape::setOrgID(std::int64_t orgID) { attributes().orgID = orgID; }
void SidecarLocalShape::setGroupID(std::int64_t groupID) { attributes().groupID = groupID; }

namespace {

bool sameAttributes(const SidecarLocalShape& a, const SidecarLocalShape& b) {
    return a.extra() == b.extra() && a.orgID() == b.orgID() && a.groupID() == b.groupID();
}

}  // namespace

bool operator==(const SidecarLocalShape& a, const SidecarLocalShape& b) {
    return a.localShapeId == b.localShapeId && a.sourceKey == b.sourceKey && a.occurrences == b.occurrences &&
           a.bindings == b.bindings && a.dose == b.dose && sameAttributes(a, b);
}

bool sidecarContentEquals(const LayoutBusinessSidecarV2& a, const LayoutBusinessSidecarV2& b) {
    if (std::tie(a.sourcePath, a.sourceFileName, a.sourceFileSize, a.userUnitMetres, a.databaseUnitMetres,
                 a.sourceIdentity, a.taskId, a.readerIdentity, a.selectedRootName, a.generation, a.activeRootName,
                 a.cellIdentities) !=
        std::tie(b.sourcePath, b.sourceFileName, b.sourceFileSize, b.userUnitMetres, b.databaseUnitMetres,
                 b.sourceIdentity, b.taskId, b.readerIdentity, b.selectedRootName, b.generation, b.activeRootName,
                 b.cellIdentities)) {
        return false;
    }
    if (a.localShapes.size() != b.localShapes.size()) return false;
    for (std::size_t i = 0; i < a.localShapes.size(); ++i) {
        const SidecarLocalShape& x = a.localShapes[i];
        const SidecarLocalShape& y = b.localShapes[i];
        if (std::tie(x.localShapeId, x.sourceKey, x.dose) != std::tie(y.localShapeId, y.sourceKey, y.dose) ||
            !sameAttributes(x, y) || !(x.occurrences == y.occurrences)) {
            return false;
        }
    }
    return true;
}

bool GdsCandidateBinding::complete() const {
    return sidecarShapeId != 0 && !topCellName.empty() && !instancePath.empty() && !stagedPath.empty() &&
           !databaseName.empty() && !tableName.empty() && !taskId.empty() && rowId > 0;
}

LayoutBusinessSidecarV2::LayoutBusinessSidecarV2(const GdsSourceIdentity& source, const GdsTaskIdentity& task,
                                                 std::uint64_t generation_, std::string activeRootName_)
    : sourcePath(source.sourcePath),
      sourceFileName(source.sourceFileName),
      sourceFileSize(source.sourceFileSize),
      userUnitMetres(source.userUnitMetres),
      databaseUnitMetres(source.databaseUnitMetres),
      sourceIdentity(source.sourceIdentity),
      taskId(task.taskId),
      readerIdentity(task.readerIdentity),
      selectedRootName(task.selectedRootName),
      generation(generation_),
      activeRootName(std::move(activeRootName_)) {}

bool LayoutBusinessSidecarV2::addCellIdentity(const SidecarCellIdentity& identity) {
    if (identity.cellId == 0 || identity.cellName.empty()) return false;
    if (draftCellIds_.count(identity.cellId) != 0 || draftCellNames_.count(identity.cellName) != 0) return false;
    draftCellIds_.insert(identity.cellId);
    draftCellNames_.insert(identity.cellName);
    cellIdentities.push_back(identity);
    return true;
}

bool LayoutBusinessSidecarV2::addLocalShape(SidecarLocalShape shape) {
    if (shape.localShapeId == 0 || shape.sourceKey.sourceCellName.empty()) return false;
    const std::uint64_t id = shape.localShapeId;
    if (draftShapeIdsRising_ && !draftAddedShapeIds_.empty() && id <= draftAddedShapeIds_.back().second) {
        draftShapeIdsRising_ = false;
        for (const auto& [first, last] : draftAddedShapeIds_) {
            for (std::uint64_t added = first;; ++added) {
                draftShapeIds_.insert(added);
                if (added == last) break;
            }
        }
        draftAddedShapeIds_ = {};
    }
    if (!draftShapeIdsRising_ && !draftShapeIds_.insert(id).second) return false;
    if (draftShapeIdsRising_) {
        if (!draftAddedShapeIds_.empty() && draftAddedShapeIds_.back().second + 1 == id) {
            draftAddedShapeIds_.back().second = id;
        } else {
            draftAddedShapeIds_.emplace_back(id, id);
        }
    }
    localShapes.push_back(std::move(shape));
    return true;
}

bool operator==(const LayoutBusinessSidecarV2& a, const LayoutBusinessSidecarV2& b) {
    return std::tie(a.sourcePath, a.sourceFileName, a.sourceFileSize, a.userUnitMetres, a.databaseUnitMetres,
                    a.sourceIdentity, a.taskId, a.readerIdentity, a.selectedRootName, a.publishState, a.generation,
                    a.activeRootName, a.cellIdentities, a.localShapes) ==
           std::tie(b.sourcePath, b.sourceFileName, b.sourceFileSize, b.userUnitMetres, b.databaseUnitMetres,
                    b.sourceIdentity, b.taskId, b.readerIdentity, b.selectedRootName, b.publishState, b.generation,
                    b.activeRootName, b.cellIdentities, b.localShapes);
}

namespace {

// The checks of the draft alone, in order: identities, then shape by shape
// its id (when not rising), occurrences and bindings. `rising`: the shapes'
// ids rise (as a build adds them); otherwise `localIds` lists them, unsorted.
std::optional<SidecarResult> draftRefusal(const LayoutBusinessSidecarV2& draft, bool& rising,
                                          std::vector<std::uint64_t>& localIds) {
    if (draft.sourcePath.empty() || draft.sourceFileName.empty() || draft.sourceIdentity.empty() ||
        !finitePositive(draft.userUnitMetres) || !finitePositive(draft.databaseUnitMetres) || draft.taskId.empty() ||
        draft.readerIdentity.empty() || draft.selectedRootName.empty() || draft.generation == 0 ||
        draft.activeRootName.empty()) {
        return refused(1, "source, task, generation, or root identity is invalid");
    }
    const bool rootPresent = std::any_of(draft.cellIdentities.begin(), draft.cellIdentities.end(),
                                         [&draft](const SidecarCellIdentity& c) { return c.cellName == draft.activeRootName; });
    if (!rootPresent) return refused(1, "active root is absent from cell identities");

    // Shapes in rising id order (as a build adds them) have distinct ids and
    // need no sorting.
    rising = true;
    for (std::size_t i = 1; i < draft.localShapes.size() && rising; ++i) {
        rising = draft.localShapes[i - 1].localShapeId < draft.localShapes[i].localShapeId;
    }
    // Ids in rising order stay in the shapes; only others are listed (and sorted).
    if (!rising) localIds.reserve(draft.localShapes.size());
    std::unordered_set<std::uint64_t> seenLocal;
    if (!rising) seenLocal.reserve(draft.localShapes.size());
    for (const SidecarLocalShape& shape : draft.localShapes) {
        if (!rising && !seenLocal.insert(shape.localShapeId).second) {
            return refused(2, "duplicate sidecar local shape id");
        }
        if (!occurrencesNamed(shape.occurrences)) return refused(5, "invalid or duplicate source occurrence");
        if (!occurrencesDistinct(shape.occurrences)) return refused(5, "invalid or duplicate source occurrence");
        for (const GdsCandidateBinding& binding : shape.bindings) {
            if (!binding.complete()) return refused(6, "publish binding is incomplete");
        }
        if (!rising) localIds.push_back(shape.localShapeId);
    }
    return std::nullopt;
}

// Every local id has its native counterpart and the other way round.
std::optional<SidecarResult> nativeRefusal(const LayoutBusinessSidecarV2& draft, bool rising,
                                           std::vector<std::uint64_t>& localIds,
                                           const std::vector<std::uint64_t>& nativeShapeIds) {
    // The caller's ids as they are when sorted (as a build hands them over).
    std::vector<std::uint64_t> sortedNativeIds;
    const bool nativeSorted = std::is_sorted(nativeShapeIds.begin(), nativeShapeIds.end());
    if (!nativeSorted) {
        sortedNativeIds = nativeShapeIds;
        std::sort(sortedNativeIds.begin(), sortedNativeIds.end());
    }
    const std::vector<std::uint64_t>& nativeIds = nativeSorted ? nativeShapeIds : sortedNativeIds;
    if ((!nativeIds.empty() && nativeIds.front() == 0) ||
        std::adjacent_find(nativeIds.begin(), nativeIds.end()) != nativeIds.end()) {
        return refused(4, "native geometry ids are invalid or duplicated");
    }
    if (!rising) std::sort(localIds.begin(), localIds.end());
    // Equal sorted lists: every id has its counterpart.
    bool same = false;
    if (rising) {
        same = draft.localShapes.size() == nativeIds.size();
        for (std::size_t i = 0; same && i < nativeIds.size(); ++i) same = draft.localShapes[i].localShapeId == nativeIds[i];
        if (!same) {
            localIds.reserve(draft.localShapes.size());
            for (const SidecarLocalShape& shape : draft.localShapes) localIds.push_back(shape.localShapeId);
        }
    } else {
        same = localIds == nativeIds;
    }
    if (!same) {
        for (std::uint64_t id : localIds) {
            if (!std::binary_search(nativeIds.begin(), nativeIds.end(), id)) {
                return refused(3, "native geometry lacks a sidecar record id");
            }
        }
        for (std::uint64_t id : nativeIds) {
            if (!std::binary_search(localIds.begin(), localIds.end(), id)) {
                return refused(4, "native geometry contains an unexpected id");
            }
        }
    }
    return std::nullopt;
}

// Rising shape ids that are the runs' ids one for one: what the comparison of
// the listed ids would accept, settled without listing them.
bool sameRisingIds(const LayoutBusinessSidecarV2& draft, const ShapeIdRuns& nativeShapeIds) {
    if (draft.localShapes.size() != nativeShapeIds.size() || !nativeShapeIds.rising()) return false;
    std::size_t at = 0;
    for (const ShapeIdRuns::Run& run : nativeShapeIds.runs()) {
        if (run.first == 0) return false;
        for (std::uint64_t k = 0; k < run.count; ++k, ++at) {
            if (draft.localShapes[at].localShapeId != run.first + k) return false;
        }
    }
    return true;
}

}  // namespace

SidecarResult LayoutBusinessSidecarV2::acceptDraft(LayoutBusinessSidecarV2 draft, bool rising) {
    // The draft's lookup sets have done their work.
    draft.draftCellIds_ = {};
    draft.draftCellNames_ = {};
    draft.draftShapeIds_ = {};
    draft.draftAddedShapeIds_ = {};
    draft.draftShapeIdsRising_ = true;
    if (!rising) {
        std::sort(draft.localShapes.begin(), draft.localShapes.end(),
                  [](const SidecarLocalShape& a, const SidecarLocalShape& b) { return a.localShapeId < b.localShapeId; });
    }
    return accepted(std::move(draft));
}

SidecarResult buildLayoutBusinessSidecar(LayoutBusinessSidecarV2 draft,
                                         const std::vector<std::uint64_t>& nativeShapeIds) {
    bool rising = true;
    std::vector<std::uint64_t> localIds;
    if (auto refusal = draftRefusal(draft, rising, localIds)) return std::move(*refusal);
    if (auto refusal = nativeRefusal(draft, rising, localIds, nativeShapeIds)) return std::move(*refusal);
    return LayoutBusinessSidecarV2::acceptDraft(std::move(draft), rising);
}

SidecarResult buildLayoutBusinessSidecar(LayoutBusinessSidecarV2 draft, const ShapeIdRuns& nativeShapeIds) {
    bool rising = true;
    std::vector<std::uint64_t> localIds;
    if (auto refusal = draftRefusal(draft, rising, localIds)) return std::move(*refusal);
    if (!rising || !sameRisingIds(draft, nativeShapeIds)) {
        if (auto refusal = nativeRefusal(draft, rising, localIds, nativeShapeIds.expanded())) return std::move(*refusal);
    }
    return LayoutBusinessSidecarV2::acceptDraft(std::move(draft), rising);
}

namespace {

std::atomic<std::uint64_t> occurrenceSortFallbacks{0};
std::atomic<std::uint64_t> writerRowChecks{0};
std::atomic<std::uint64_t> provisionalCheckFallbacks{0};
std::atomic<std::uint64_t> bindingCheckFallbacks{0};

// The checks of validateWriterRows by sorting instead of trees of keys: a
// million occurrences and rows cost a few vectors, not four trees of nodes.
// Every refusal is the one the row-by-row reading gives: the first row (in
// the given order) that fails any check, with that row's first failing
// check; a duplicate is the later row of two equal keys.
struct RowChecks {
    std::vector<OccurrenceKey> occurrences;  // sorted, distinct
    std::vector<std::uint32_t> byOccurrence;  // writer rows by (key, position)
};

// How far the checks and the provisional sidecar got, 0..1, told now and
// then: a million rows take seconds here, which the import's bar shows. The
// parts weigh as their time does on real layouts.
class RowsProgress {
public:
    explicit RowsProgress(const std::function<void(double)>& tell) : tell_(tell) {}
    // The part [from, to) of the whole, done as far as part (0..1).
    void at(double from, double to, double part) const {
        if (tell_) tell_(from + (to - from) * std::clamp(part, 0.0, 1.0));
    }
    // Every so many rows of count, done as far as row i of the part.
    void row(double from, double to, std::size_t i, std::size_t count) const {
        if (tell_ && (i & 0xffff) == 0 && count != 0) at(from, to, static_cast<double>(i) / static_cast<double>(count));
    }
    bool telling() const { return static_cast<bool>(tell_); }

private:
    const std::function<void(double)>& tell_;
};

constexpr double kRowsListed = 0.09;
constexpr double kRowsOccurrencesSorted = 0.13;
constexpr double kRowsOrdered = 0.77;
constexpr double kRowsArtifactsOrdered = 0.90;
constexpr double kRowsChecked = 0.94;
constexpr double kRowsCopied = 0.95;

// Sorts positions as std::sort does under an order without ties (two
// distinct positions never compare equal, so the result is the one sorted
// sequence): runs sorted one by one, then merged pairwise through a buffer,
// telling part (0..1) after each run and every 65,536 positions merged. A
// sort of millions of keys compared as texts takes a minute, which the
// import's bar shows. Short ranges and ranges nobody watches go to
// std::sort at once.
template <typename Less>
void sortTelling(std::vector<std::uint32_t>& order, Less less, const std::function<void(double)>& part) {
    constexpr std::size_t kRuns = 256;
    constexpr std::size_t kTellEvery = 0x10000;
    const std::size_t n = order.size();
    if (!part || n < 4 * kTellEvery) {
        std::sort(order.begin(), order.end(), less);
        if (part) part(1.0);
        return;
    }
    // The runs' sorts against the merges' rounds, as their comparisons go:
    // log2(n / kRuns) levels against log2(kRuns).
    const double runsShare = std::log2(static_cast<double>(n) / kRuns) / std::log2(static_cast<double>(n));
    const auto bound = [&](std::size_t k) { return n * std::min(k, kRuns) / kRuns; };
    for (std::size_t k = 0; k < kRuns; ++k) {
        std::sort(order.begin() + static_cast<std::ptrdiff_t>(bound(k)),
                  order.begin() + static_cast<std::ptrdiff_t>(bound(k + 1)), less);
        part(runsShare * static_cast<double>(k + 1) / kRuns);
    }
    std::vector<std::uint32_t> merged(n);
    const double rounds = std::log2(static_cast<double>(kRuns));
    double round = 0.0;
    for (std::size_t width = 1; width < kRuns; width *= 2, round += 1.0) {
        std::size_t out = 0;
        for (std::size_t k = 0; k < kRuns; k += 2 * width) {
            std::size_t a = bound(k);
            const std::size_t aEnd = bound(k + width);
            std::size_t b = aEnd;
            const std::size_t bEnd = bound(k + 2 * width);
            while (a < aEnd || b < bEnd) {
                // The left run's position first unless the right one's is
                // smaller, as std::merge takes them.
                merged[out++] = b < bEnd && (a == aEnd || less(order[b], order[a])) ? order[b++] : order[a++];
                if (out % kTellEvery == 0)
                    part(runsShare + (1.0 - runsShare) *
                                         (round + static_cast<double>(out) / static_cast<double>(n)) / rounds);
            }
        }
        order.swap(merged);
    }
    part(1.0);
}

// Positions 0..n-1 sorted by key(i), then by position; duplicate[i] is set
// for every position after the first of its key.
template <typename KeyOf>
std::vector<std::uint32_t> sortedPositions(std::size_t n, const KeyOf& keyOf, std::vector<bool>& duplicate,
                                           const std::function<void(double)>& part = {}) {
    // The sort, then the look for repeated keys, a tenth of the sort's time.
    constexpr double kSorted = 0.9;
    std::vector<std::uint32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    const std::function<void(double)> sorting =
        part ? std::function<void(double)>([&part](double done) { part(done * kSorted); }) : nullptr;
    sortTelling(order, [&](std::uint32_t a, std::uint32_t b) {
        const auto ka = keyOf(a);
        const auto kb = keyOf(b);
        return ka < kb || (!(kb < ka) && a < b);
    }, sorting);
    duplicate.assign(n, false);
    for (std::size_t i = 1; i < n; ++i) {
        if (part && (i & 0xffff) == 0) part(kSorted + (1.0 - kSorted) * static_cast<double>(i) / static_cast<double>(n));
        if (!(keyOf(order[i - 1]) < keyOf(order[i]))) duplicate[order[i]] = true;
    }
    if (part) part(1.0);
    return order;
}

template <typename Rows>
std::optional<SidecarResult> checkRows(const LayoutBusinessSidecarV2& base, const std::string& publishTaskId,
                                       const Rows& writerRows, const Rows& candidateBindings,
                                       const RowsProgress& progress) {
    writerRowChecks.fetch_add(1, std::memory_order_relaxed);
    if (publishTaskId.empty() || base.publishState.publishConfirmed) {
        return refused(1, "publish task or base sidecar state is invalid");
    }
    if (writerRows.size() > std::numeric_limits<std::uint32_t>::max() ||
        candidateBindings.size() > std::numeric_limits<std::uint32_t>::max()) {
        return refused(3, "writer rows do not cover every sidecar occurrence");
    }
    // Every occurrence of every shape. Spelled paths live in `spelled`; the
    // shapes of one cell share a list, which is spelled once.
    std::vector<OccurrenceKey> occurrences;
    // Counted first: millions of keys grown by doubling stood still for
    // seconds at every copy into fresh pages. The paths of a shared list are
    // spelled once, for all the shapes that share it.
    std::size_t occurrenceCount = 0;
    std::size_t spellCount = 0;
    std::set<std::pair<const SourceOccurrenceTree*, std::uint32_t>> sharedLists;
    for (const SidecarLocalShape& shape : base.localShapes) {
        const SidecarOccurrenceList& list = shape.occurrences;
        occurrenceCount += list.size();
        if (list.sharedTree() != nullptr && sharedLists.emplace(list.sharedTree(), list.sharedCell()).second)
            spellCount += list.size();
    }
    occurrences.reserve(occurrenceCount);
    std::deque<std::string> spelled;
    // A shared list's paths (from its first in spelled), in key order.
    struct SpelledList {
        std::size_t first = 0;
        std::vector<std::uint32_t> order;
    };
    std::map<std::pair<const SourceOccurrenceTree*, std::uint32_t>, SpelledList> spelledLists;
    // Told every 65,536 keys listed or paths spelled: one shape of a layout
    // of bit cells has a quarter of a million occurrences.
    std::size_t listedAt = 0;
    const std::size_t toList = std::max<std::size_t>(1, occurrenceCount + spellCount);
    const auto tellListed = [&] {
        const std::size_t listed = occurrences.size() + spelled.size();
        if (listed - listedAt < 0x10000) return;
        listedAt = listed;
        progress.at(0.0, kRowsOccurrencesSorted, static_cast<double>(listed) / static_cast<double>(toList));
    };
    // Each shape's keys are listed in order: a shared list's paths are
    // sorted once, the same for every shape of the list, and a shape's own
    // list is sorted as it is listed. With shape ids rising (a built
    // sidecar's order) the list is then sorted whole, without a sort of
    // millions of keys that stood for seconds. Ids out of order fall back
    // to that sort.
    bool idsRising = true;
    for (std::size_t s = 0; s < base.localShapes.size(); ++s) {
        const SidecarLocalShape& shape = base.localShapes[s];
        if (s > 0 && !(base.localShapes[s - 1].localShapeId < shape.localShapeId)) idsRising = false;
        const SidecarOccurrenceList& list = shape.occurrences;
        if (list.sharedTree() == nullptr) {
            const std::size_t first = occurrences.size();
            for (const SidecarSourceOccurrence& o : list.entries()) {
                occurrences.emplace_back(shape.localShapeId, o.instancePath, o.topCellName);
                tellListed();
            }
            std::sort(occurrences.begin() + static_cast<std::ptrdiff_t>(first), occurrences.end());
            continue;
        }
        auto [found, fresh] = spelledLists.try_emplace({list.sharedTree(), list.sharedCell()});
        SpelledList& paths = found->second;
        if (fresh) {
            paths.first = spelled.size();
            for (std::size_t i = 0; i < list.size(); ++i) {
                spelled.emplace_back(list.instancePath(i));
                tellListed();
            }
            paths.order.resize(list.size());
            for (std::size_t i = 0; i < paths.order.size(); ++i) paths.order[i] = static_cast<std::uint32_t>(i);
            std::sort(paths.order.begin(), paths.order.end(), [&](std::uint32_t a, std::uint32_t b) {
                const std::string_view pa = spelled[paths.first + a];
                const std::string_view pb = spelled[paths.first + b];
                return pa < pb || (pa == pb && list.topCellName(a) < list.topCellName(b));
            });
        }
        for (const std::uint32_t i : paths.order) {
            occurrences.emplace_back(shape.localShapeId, spelled[paths.first + i], list.topCellName(i));
            tellListed();
        }
    }
    if (!idsRising) {
        occurrenceSortFallbacks.fetch_add(1, std::memory_order_relaxed);
        std::sort(occurrences.begin(), occurrences.end());
    }
    occurrences.erase(std::unique(occurrences.begin(), occurrences.end()), occurrences.end());
    progress.at(kRowsListed, kRowsOccurrencesSorted, 1.0);
    const auto isOccurrence = [&](const OccurrenceKey& key) {
        return std::binary_search(occurrences.begin(), occurrences.end(), key);
    };

    std::vector<bool> repeatedOccurrence;
    std::vector<bool> repeatedArtifact;
    const auto partOf = [&](double from, double to) {
        return progress.telling() ? std::function<void(double)>([&progress, from, to](double part) {
            progress.at(from, to, part);
        })
                                  : std::function<void(double)>();
    };
    const std::vector<std::uint32_t> rowOrder =
        sortedPositions(writerRows.size(), [&](std::uint32_t i) { return occurrenceKey(writerRows[i]); },
                        repeatedOccurrence, partOf(kRowsOccurrencesSorted, kRowsOrdered));
    sortedPositions(writerRows.size(), [&](std::uint32_t i) { return artifactKey(writerRows[i]); }, repeatedArtifact,
                    partOf(kRowsOrdered, kRowsArtifactsOrdered));
    for (std::size_t i = 0; i < writerRows.size(); ++i) {
        progress.row(kRowsArtifactsOrdered, kRowsChecked, i, writerRows.size());
        const GdsCandidateBinding& row = writerRows[i];
        if (!row.complete() || row.confirmed || row.taskId != publishTaskId) {
            return refused(row.confirmed ? 7 : 2, "writer row binding is incomplete or has invalid status");
        }
        if (!isOccurrence(occurrenceKey(row))) return refused(5, "writer row has no sidecar occurrence");
        if (repeatedOccurrence[i] || repeatedArtifact[i]) {
            return refused(4, "writer rows duplicate an occurrence or artifact row");
        }
    }
    if (writerRows.size() != occurrences.size()) return refused(3, "writer rows do not cover every sidecar occurrence");

    // The writer's own rows as candidates agree with themselves throughout.
    if (&candidateBindings != &writerRows) {
        std::vector<bool> repeatedCandidate;
        sortedPositions(
            candidateBindings.size(), [&](std::uint32_t i) { return occurrenceKey(candidateBindings[i]); },
            repeatedCandidate);
        for (std::size_t i = 0; i < candidateBindings.size(); ++i) {
            const GdsCandidateBinding& candidate = candidateBindings[i];
            if (!candidate.complete() || candidate.confirmed || candidate.taskId != publishTaskId) {
                return refused(candidate.confirmed ? 7 : 6, "candidate binding is incomplete or has invalid status");
            }
            if (repeatedCandidate[i]) return refused(4, "candidate duplicates an occurrence");
            const OccurrenceKey key = occurrenceKey(candidate);
            const auto row = std::lower_bound(rowOrder.begin(), rowOrder.end(), key, [&](std::uint32_t r, const OccurrenceKey& k) {
                return occurrenceKey(writerRows[r]) < k;
            });
            if (row == rowOrder.end() || occurrenceKey(writerRows[*row]) != key) {
                return refused(5, "candidate binding has no writer row");
            }
            if (!(candidate == writerRows[*row])) return refused(6, "candidate binding differs from its writer row");
        }
        if (candidateBindings.size() != writerRows.size()) {
            return refused(3, "candidate bindings do not cover all writer rows");
        }
    }
    return std::nullopt;
}

// The provisional sidecar (into made): a copy of base with the publish task,
// the staged paths and the candidates as bindings, taken from the list (moved
// when the caller gives them up).
template <typename Candidates>
std::optional<SidecarResult> provisionalOf(const LayoutBusinessSidecarV2& base, const std::string& publishTaskId,
                                           Candidates&& candidateBindings, const RowsProgress& progress,
                                           std::shared_ptr<LayoutBusinessSidecarV2>& made) {
    progress.at(0.0, kRowsChecked, 1.0);
    made = std::make_shared<LayoutBusinessSidecarV2>(base);
    LayoutBusinessSidecarV2& provisional = *made;
    progress.at(kRowsChecked, kRowsCopied, 1.0);
    provisional.publishState.publishTaskId = publishTaskId;
    provisional.publishState.publishConfirmed = false;
    std::vector<std::string_view> paths;
    for (const GdsCandidateBinding& candidate : candidateBindings) {
        if (paths.empty() || paths.back() != candidate.stagedPath.view()) paths.push_back(candidate.stagedPath.view());
    }
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    provisional.publishState.stagedDatabasePaths.assign(paths.begin(), paths.end());
    for (SidecarLocalShape& shape : provisional.localShapes) shape.bindings.clear();
    const auto bind = [&](auto& candidate) {
        const auto shape = std::lower_bound(
            provisional.localShapes.begin(), provisional.localShapes.end(), candidate.sidecarShapeId,
            [](const SidecarLocalShape& s, std::uint64_t id) { return s.localShapeId < id; });
        if (shape == provisional.localShapes.end() || shape->localShapeId != candidate.sidecarShapeId) return false;
        if constexpr (std::is_const_v<std::remove_reference_t<decltype(candidate)>>) {
            shape->bindings.push_back(candidate);
        } else {
            shape->bindings.push_back(std::move(candidate));
        }
        return true;
    };
    using List = std::remove_cv_t<std::remove_reference_t<Candidates>>;
    if constexpr (std::is_same_v<List, std::deque<GdsCandidateBinding>> &&
                  !std::is_const_v<std::remove_reference_t<Candidates>>) {
        // Taken from the front: each block of the list is freed once its
        // rows are bindings.
        const std::size_t count = candidateBindings.size();
        for (std::size_t i = 0; !candidateBindings.empty(); candidateBindings.pop_front(), ++i) {
            progress.row(kRowsCopied, 1.0, i, count);
            if (!bind(candidateBindings.front())) return refused(5, "candidate local shape id is absent");
        }
    } else {
        std::size_t i = 0;
        for (auto& candidate : candidateBindings) {
            progress.row(kRowsCopied, 1.0, i++, candidateBindings.size());
            if (!bind(candidate)) return refused(5, "candidate local shape id is absent");
        }
    }
    return std::nullopt;
}

}  // namespace

SidecarResult LayoutBusinessSidecarV2::validateWriterRows(const LayoutBusinessSidecarV2& base,
                                                          const std::string& publishTaskId,
                                                          const std::vector<GdsCandidateBinding>& writerRows,
                                                          const std::vector<GdsCandidateBinding>& candidateBindings) {
    const std::function<void(double)> nobody;
    const RowsProgress silent(nobody);
    if (auto refusal = checkRows(base, publishTaskId, writerRows, candidateBindings, silent))
        return std::move(*refusal);
    std::shared_ptr<LayoutBusinessSidecarV2> made;
    if (auto refusal = provisionalOf(base, publishTaskId, candidateBindings, silent, made)) return std::move(*refusal);
    return checkedProvisional(std::move(made), publishTaskId);
}

namespace {

// The staging's own rows as their candidates, moved into the bindings of the
// provisional sidecar (made).
template <typename Rows>
std::optional<SidecarResult> validateOwnRows(const LayoutBusinessSidecarV2& base, const std::string& publishTaskId,
                                             Rows& rows, const std::function<void(double)>& tell,
                                             std::shared_ptr<LayoutBusinessSidecarV2>& made) {
    const RowsProgress progress(tell);
    if (auto refusal = checkRows(base, publishTaskId, rows, rows, progress)) return refusal;
    std::optional<SidecarResult> refusal = provisionalOf(base, publishTaskId, rows, progress, made);
    Rows().swap(rows);
    return refusal;
}

}  // namespace

SidecarResult LayoutBusinessSidecarV2::checkedProvisional(std::shared_ptr<LayoutBusinessSidecarV2> made,
                                                          const std::string& publishTaskId) {
    made->verdict_.rowsCheckedFor = publishTaskId;
    return {0, {}, std::move(made)};
}

std::uint64_t LayoutBusinessSidecarV2::occurrenceSortFallbacks() {
    return ::occurrenceSortFallbacks.load(std::memory_order_relaxed);
}

std::uint64_t LayoutBusinessSidecarV2::writerRowChecks() { return ::writerRowChecks.load(std::memory_order_relaxed); }

std::uint64_t LayoutBusinessSidecarV2::provisionalCheckFallbacks() {
    return ::provisionalCheckFallbacks.load(std::memory_order_relaxed);
}

SidecarResult LayoutBusinessSidecarV2::validateStagedRows(const LayoutBusinessSidecarV2& base,
                                                          const std::string& publishTaskId,
                                                          std::vector<GdsCandidateBinding>&& rows) {
    std::shared_ptr<LayoutBusinessSidecarV2> made;
    if (auto refusal = validateOwnRows(base, publishTaskId, rows, {}, made)) return std::move(*refusal);
    return checkedProvisional(std::move(made), publishTaskId);
}

SidecarResult LayoutBusinessSidecarV2::validateStagedRows(const LayoutBusinessSidecarV2& base,
                                                          const std::string& publishTaskId,
                                                          std::deque<GdsCandidateBinding>&& rows,
                                                          const std::function<void(double)>& progress) {
    std::shared_ptr<LayoutBusinessSidecarV2> made;
    if (auto refusal = validateOwnRows(base, publishTaskId, rows, progress, made)) return std::move(*refusal);
    return checkedProvisional(std::move(made), publishTaskId);
}

bool LayoutBusinessSidecarV2::isProvisionalOf(const LayoutBusinessSidecarV2& base,
                                              const LayoutBusinessSidecarV2& provisional) {
    const SidecarPublishState& publish = provisional.publishState;
    // The check reads of its base only its content and whether it is
    // confirmed, and makes the provisional sidecar a copy of that content
    // with the rows as bindings: a check of the same rows for the same task
    // against a base of the same content makes the same sidecar again.
    const std::string& checkedFor = provisional.verdict_.rowsCheckedFor;
    if (!checkedFor.empty() && checkedFor == publish.publishTaskId && !publish.publishConfirmed &&
        !base.publishState.publishConfirmed && sidecarContentEquals(base, provisional)) {
        return true;
    }
    ::provisionalCheckFallbacks.fetch_add(1, std::memory_order_relaxed);
    std::vector<GdsCandidateBinding> rows;
    for (const SidecarLocalShape& shape : provisional.localShapes) {
        rows.insert(rows.end(), shape.bindings.begin(), shape.bindings.end());
    }
    if (base.localShapes.empty()) return rows.empty();
    const SidecarResult checked = validateWriterRows(base, publish.publishTaskId, rows, rows);
    return checked.ok() && *checked.sidecar == provisional;
}

SidecarResult LayoutBusinessSidecarV2::validateProvisionalBinding(const LayoutBusinessSidecarV2& provisional,
                                                                  const std::string& publishTaskId,
                                                                  const std::function<void(double)>& progress) {
    return confirm(provisional, publishTaskId, progress, nullptr);
}

SidecarResult LayoutBusinessSidecarV2::validateProvisionalBinding(
    const std::shared_ptr<const LayoutBusinessSidecarV2>& provisional, const std::string& publishTaskId,
    const std::function<void(double)>& progress) {
    return confirm(*provisional, publishTaskId, progress, provisional);
}

bool LayoutBusinessSidecarV2::isBindingOf(const std::shared_ptr<const LayoutBusinessSidecarV2>& provisional,
                                          const LayoutBusinessSidecarV2& bound) {
    // The confirmation reads nothing but the provisional sidecar and the
    // task: of the same sidecar, alive and so unchanged, for the same task,
    // it makes the same bound sidecar again.
    const std::string& task = provisional->publishState.publishTaskId;
    const std::shared_ptr<const LayoutBusinessSidecarV2> from = bound.verdict_.confirmedFrom.lock();
    if (from != nullptr && from.get() == provisional.get() && !task.empty() && bound.verdict_.confirmedFor == task) {
        return true;
    }
    ::bindingCheckFallbacks.fetch_add(1, std::memory_order_relaxed);
    const SidecarResult again = validateProvisionalBinding(*provisional, task);
    return again.ok() && *again.sidecar == bound;
}

std::uint64_t LayoutBusinessSidecarV2::bindingCheckFallbacks() {
    return ::bindingCheckFallbacks.load(std::memory_order_relaxed);
}

SidecarResult LayoutBusinessSidecarV2::confirm(const LayoutBusinessSidecarV2& provisional,
                                               const std::string& publishTaskId,
                                               const std::function<void(double)>& progress,
                                               const std::shared_ptr<const LayoutBusinessSidecarV2>& from) {
    if (publishTaskId.empty() || publishTaskId != provisional.publishState.publishTaskId ||
        provisional.publishState.publishConfirmed || provisional.publishState.stagedDatabasePaths.empty()) {
        return refused(1, "provisional publish identity is invalid");
    }
    // The shapes are copied one by one, and the rest field by field: the
    // copy of millions of bindings takes seconds, which the import's bar
    // shows. A built sidecar's draft sets are empty and stay so.
    auto made = std::make_shared<LayoutBusinessSidecarV2>();
    LayoutBusinessSidecarV2& bound = *made;
    bound.sourcePath = provisional.sourcePath;
    bound.sourceFileName = provisional.sourceFileName;
    bound.sourceFileSize = provisional.sourceFileSize;
    bound.userUnitMetres = provisional.userUnitMetres;
    bound.databaseUnitMetres = provisional.databaseUnitMetres;
    bound.sourceIdentity = provisional.sourceIdentity;
    bound.taskId = provisional.taskId;
    bound.readerIdentity = provisional.readerIdentity;
    bound.selectedRootName = provisional.selectedRootName;
    bound.publishState = provisional.publishState;
    bound.generation = provisional.generation;
    bound.activeRootName = provisional.activeRootName;
    bound.cellIdentities = provisional.cellIdentities;
    bound.publishState.publishConfirmed = true;
    std::size_t bindings = 0;
    if (progress) {
        for (const SidecarLocalShape& shape : provisional.localShapes) bindings += shape.bindings.size();
    }
    std::size_t copied = 0;
    std::size_t toldAt = 0;
    bound.localShapes.reserve(provisional.localShapes.size());
    for (const SidecarLocalShape& original : provisional.localShapes) {
        SidecarLocalShape& shape = bound.localShapes.emplace_back(original);
        for (GdsCandidateBinding& binding : shape.bindings) {
            if (binding.taskId != publishTaskId || binding.confirmed) {
                return refused(7, "provisional binding status is invalid");
            }
            binding.confirmed = true;
        }
        copied += shape.bindings.size() + 1;
        if (progress && copied - toldAt >= 0x10000) {
            toldAt = copied;
            progress(std::min(1.0, static_cast<double>(copied) /
                                       static_cast<double>(bindings + provisional.localShapes.size())));
        }
    }
    if (progress) progress(1.0);
    if (from != nullptr) {
        bound.verdict_.confirmedFor = publishTaskId;
        bound.verdict_.confirmedFrom = from;
    }
    return {0, {}, std::move(made)};
}
