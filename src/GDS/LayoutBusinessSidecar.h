#pragma once

// The record that ties one GDS import together: the source read, the task and
// generation it was prepared for, the root and cells prepared, and for every
// shape of the native layout its local shape id ("tv.localShapeId"), its
// source key, where it occurs under the top cell, its attributes and, once
// staged, the database rows holding it.
//
// A sidecar is immutable once made; every change of state is a new sidecar,
// held through a shared pointer to const by the GUI thread, the import
// workers and the publication alike. Three shapes follow each other:
//   1. built       (buildLayoutBusinessSidecar): no publish task, no bindings;
//   2. provisional (validateWriterRows): publish task and staged paths set,
//                  every occurrence bound to its row, nothing confirmed; the
//                  sidecar the check made carries its verdict, so that the
//                  publication gate need not check the same rows again;
//   3. bound       (validateProvisionalBinding): confirmed, every binding too;
//                  made of a provisional sidecar held shared, it knows which,
//                  so that the gate need not confirm the bindings again.
// A bound sidecar is refused as the base of further writer rows.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "utils/SharedText.h"

#include "GDS/GdsShapeSourceKey.h"
#include "GDS/NativeLayoutResult.h"
#include "GDS/ShapeIdRuns.h"
#include "GDS/SidecarShapeKey.h"
#include "platform/gdsii/GdsCompactArray.h"

class SourceOccurrenceTree;

struct SidecarPublishState {
    std::string publishTaskId;                    // empty until rows were validated
    std::vector<std::string> stagedDatabasePaths;  // distinct, ascending byte order
    bool publishConfirmed = false;

    friend bool operator==(const SidecarPublishState&, const SidecarPublishState&) = default;
};

struct SidecarCellIdentity {
    std::uint64_t cellId = 0;  // non-zero, unique; the native build uses library position + 1
    std::string cellName;      // non-empty, unique
    bool flag = false;         // a top cell of the source

    friend bool operator==(const SidecarCellIdentity&, const SidecarCellIdentity&) = default;
};

struct SidecarSourceOccurrence {
    std::string topCellName;
    std::string instancePath;
    std::uint64_t occurrenceOrdinal = 0;  // position in the shape's list, from 0

    friend bool operator==(const SidecarSourceOccurrence&, const SidecarSourceOccurrence&) = default;
};

// The occurrences of one local shape. The shapes of a native build share their
// cell's list in one SourceOccurrenceTree (ordinals 0, 1, 2, ...; each path
// spelled when asked for); a list made by hand holds its entries. Both read
// alike; entries are handed out by value.
//
// A list is one pointer (a build holds millions): copies share what they
// point at, and edit() copies the entries first unless this list holds them
// alone.
class SidecarOccurrenceList {
public:
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = SidecarSourceOccurrence;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = SidecarSourceOccurrence;

        const_iterator() = default;
        const_iterator(const SidecarOccurrenceList* list, std::size_t index) : list_(list), index_(index) {}
        SidecarSourceOccurrence operator*() const { return (*list_)[index_]; }
        const_iterator& operator++() {
            ++index_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++index_;
            return before;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }

    private:
        const SidecarOccurrenceList* list_ = nullptr;
        std::size_t index_ = 0;
    };
    using iterator = const_iterator;
    using value_type = SidecarSourceOccurrence;
    using size_type = std::size_t;

    SidecarOccurrenceList() = default;
    SidecarOccurrenceList(const SidecarOccurrenceList& other) noexcept : body_(share(other.body_)) {}
    SidecarOccurrenceList(SidecarOccurrenceList&& other) noexcept : body_(std::exchange(other.body_, nullptr)) {}
    SidecarOccurrenceList& operator=(const SidecarOccurrenceList& other) noexcept {
        reset(share(other.body_));
        return *this;
    }
    SidecarOccurrenceList& operator=(SidecarOccurrenceList&& other) noexcept {
        if (this != &other) reset(std::exchange(other.body_, nullptr));
        return *this;
    }
    ~SidecarOccurrenceList() { reset(); }
    SidecarOccurrenceList(std::vector<SidecarSourceOccurrence> entries);
    SidecarOccurrenceList(std::initializer_list<SidecarSourceOccurrence> entries)
        : SidecarOccurrenceList(std::vector<SidecarSourceOccurrence>(entries)) {}
    // The cell's list in the tree (an empty list for a cell without one).
    SidecarOccurrenceList(std::shared_ptr<const SourceOccurrenceTree> tree, std::uint32_t cell);

    std::size_t size() const;
    bool empty() const { return size() == 0; }
    // Const, so that a change through a copy does not compile: edit() changes.
    const SidecarSourceOccurrence operator[](std::size_t i) const;
    const SidecarSourceOccurrence front() const { return (*this)[0]; }
    const SidecarSourceOccurrence back() const { return (*this)[size() - 1]; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

    // One field of an entry, without spelling the others.
    const std::string& topCellName(std::size_t i) const;
    std::string instancePath(std::size_t i) const;
    std::uint64_t occurrenceOrdinal(std::size_t i) const;

    // The tree the list reads from; null for a list that holds its entries.
    const SourceOccurrenceTree* sharedTree() const { return body_ != nullptr ? body_->tree.get() : nullptr; }
    std::uint32_t sharedCell() const { return body_ != nullptr ? body_->cell : 0; }
    // The entries a list holds; empty for a shared list.
    const std::vector<SidecarSourceOccurrence>& entries() const;

    // The entries to change; a shared list is copied into them first.
    std::vector<SidecarSourceOccurrence>& edit();
    void push_back(SidecarSourceOccurrence occurrence) { edit().push_back(std::move(occurrence)); }
    void clear() { reset(); }

    friend bool operator==(const SidecarOccurrenceList& a, const SidecarOccurrenceList& b);
    friend bool operator==(const SidecarOccurrenceList& a, const std::vector<SidecarSourceOccurrence>& b);

private:
    // A tree's cell, or (tree null) entries of its own; counted by the lists
    // holding it (a build's shapes hold millions of these pointers).
    struct Body {
        std::atomic<std::uint64_t> references{1};
        std::shared_ptr<const SourceOccurrenceTree> tree;
        std::uint32_t cell = 0;
        std::vector<SidecarSourceOccurrence> entries;
    };
    static Body* share(Body* body) noexcept {
        if (body != nullptr) body->references.fetch_add(1, std::memory_order_relaxed);
        return body;
    }
    void reset(Body* body = nullptr) noexcept;

    Body* body_ = nullptr;  // null: no occurrences
};

// One staged row of one shape occurrence: a writer row, a candidate binding
// and an entry of a local shape's bindings alike.
// The texts are shared: every binding of an import names the same file,
// database, task and top cell, and the shapes of one cell occurrence the
// same path.
struct GdsCandidateBinding {
    std::uint64_t sidecarShapeId = 0;
    SharedText topCellName;
    SharedText instancePath;
    SharedText stagedPath;
    SharedText databaseName;
    SharedText tableName;
    std::int64_t rowId = 0;  // > 0
    SharedText taskId;
    bool confirmed = false;

    // Non-zero shape id, every text non-empty, positive row id.
    bool complete() const;

    friend bool operator==(const GdsCandidateBinding&, const GdsCandidateBinding&) = default;
};

// A build holds millions of these (64 bytes each): what a build leaves at its
// defaults is held out of line.
struct SidecarLocalShape {
    std::uint64_t localShapeId = 0;  // the shape's "tv.localShapeId"; non-zero, unique
    SidecarShapeKey sourceKey;       // its cell name is never empty
    SidecarOccurrenceList occurrences;
    // Empty until rows were validated: one pointer while empty, as it stays
    // in a build's millions of shapes.
    tv::gdsii::CompactArray<GdsCandidateBinding> bindings;
    double dose = 1.0;

    const std::string& extra() const;
    std::int64_t orgID() const { return attributes_ != nullptr ? attributes_->orgID : -1; }
    std::int64_t groupID() const { return attributes_ != nullptr ? attributes_->groupID : -1; }
    void setExtra(std::string extra);
    void setOrgID(std::int64_t orgID);
    void setGroupID(std::int64_t groupID);

    SidecarLocalShape() = default;
    SidecarLocalShape(const SidecarLocalShape& other);
    SidecarLocalShape(SidecarLocalShape&& other) noexcept = default;
    SidecarLocalShape& operator=(const SidecarLocalShape& other);
    SidecarLocalShape& operator=(SidecarLocalShape&& other) noexcept = default;
    ~SidecarLocalShape() = default;

    friend bool operator==(const SidecarLocalShape& a, const SidecarLocalShape& b);

private:
    struct Attributes {
        std::string extra;
        std::int64_t orgID = -1;
        std::int64_t groupID = -1;
    };
    Attributes& attributes();
    std::unique_ptr<Attributes> attributes_;  // null: every field at its default
};

class LayoutBusinessSidecarV2;

// The answer of every sidecar operation: the sidecar on success, null with the
// first failed check's status and message otherwise.
//   0 ok; 1 source, task, generation, root or publish identity invalid;
//   2 duplicate local shape id or incomplete writer row; 3 coverage incomplete;
//   4 duplicate or unexpected id or row; 5 missing counterpart; 6 incomplete
//   or differing binding; 7 already confirmed or wrong task.
struct SidecarResult {
    int status = 0;
    std::string message;
    std::shared_ptr<const LayoutBusinessSidecarV2> sidecar;

    bool ok() const { return status == 0 && sidecar != nullptr; }
};

class LayoutBusinessSidecarV2 {
public:
    LayoutBusinessSidecarV2() = default;
    // A draft: the source record and the task triple, with an empty publish
    // state and no cells or shapes yet.
    LayoutBusinessSidecarV2(const GdsSourceIdentity& source, const GdsTaskIdentity& task, std::uint64_t generation,
                            std::string activeRootName);

    // Draft operations: false, and nothing added, for a zero id, an empty
    // name, or an id (or cell name) already present.
    bool addCellIdentity(const SidecarCellIdentity& identity);
    bool addLocalShape(SidecarLocalShape shape);

    // Checks the rows the staging wrote against `base` and returns the
    // provisional sidecar that carries them as bindings.
    static SidecarResult validateWriterRows(const LayoutBusinessSidecarV2& base, const std::string& publishTaskId,
                                            const std::vector<GdsCandidateBinding>& writerRows,
                                            const std::vector<GdsCandidateBinding>& candidateBindings);
    // validateWriterRows(base, publishTaskId, rows, rows), the staging's own
    // rows as their candidates, moved into the provisional sidecar's
    // bindings instead of copied; rows is left empty either way.
    static SidecarResult validateStagedRows(const LayoutBusinessSidecarV2& base, const std::string& publishTaskId,
                                            std::vector<GdsCandidateBinding>&& rows);
    // The same for rows in a deque, whose blocks are freed while the rows
    // move into the bindings: a million rows are never held twice. progress,
    // when given, hears how far the work got (0..1) now and then.
    static SidecarResult validateStagedRows(const LayoutBusinessSidecarV2& base, const std::string& publishTaskId,
                                            std::deque<GdsCandidateBinding>&& rows,
                                            const std::function<void(double)>& progress = {});
    // How often the checks of writer rows met a base whose shape ids do not
    // rise and sorted its occurrences whole instead of shape by shape.
    static std::uint64_t occurrenceSortFallbacks();
    // Whether provisional is what validateWriterRows(base, its publish task,
    // rows, rows) makes of its own bindings as rows: what a publication gate
    // asks before it takes them. A provisional sidecar as the check made it
    // answers from that check's verdict when base reads as the base it was
    // made of (the same content, not confirmed), for its rows are its
    // bindings and it is never changed; any other pair (a copy, a sidecar
    // made by hand) has its rows checked again, a fallback.
    static bool isProvisionalOf(const LayoutBusinessSidecarV2& base, const LayoutBusinessSidecarV2& provisional);
    // Checks of writer rows made (each a pass over every row), and how often
    // isProvisionalOf checked rows again, for the process.
    static std::uint64_t writerRowChecks();
    static std::uint64_t provisionalCheckFallbacks();
    // Confirms a provisional sidecar for its publish task: the bound sidecar.
    // progress, when given, hears how far the copy got (0..1) now and then.
    static SidecarResult validateProvisionalBinding(const LayoutBusinessSidecarV2& provisional,
                                                    const std::string& publishTaskId,
                                                    const std::function<void(double)>& progress = {});
    // The same answer for a provisional sidecar held shared; the bound
    // sidecar remembers which sidecar it confirms, and for which task.
    static SidecarResult validateProvisionalBinding(const std::shared_ptr<const LayoutBusinessSidecarV2>& provisional,
                                                    const std::string& publishTaskId,
                                                    const std::function<void(double)>& progress = {});
    // Whether bound is what validateProvisionalBinding(*provisional, its own
    // publish task) makes: what a publication gate asks before it publishes.
    // A bound sidecar made of this very provisional sidecar (alive, never
    // changed) for that task answers at once; any other pair is confirmed
    // again and compared, a fallback.
    static bool isBindingOf(const std::shared_ptr<const LayoutBusinessSidecarV2>& provisional,
                            const LayoutBusinessSidecarV2& bound);
    static std::uint64_t bindingCheckFallbacks();

    std::string sourcePath;
    std::string sourceFileName;
    std::uint64_t sourceFileSize = 0;
    double userUnitMetres = 0.0;
    double databaseUnitMetres = 0.0;
    std::string sourceIdentity;
    std::string taskId;
    std::string readerIdentity;
    std::string selectedRootName;
    SidecarPublishState publishState;
    std::uint64_t generation = 0;  // never 0 in a built sidecar
    std::string activeRootName;
    std::vector<SidecarCellIdentity> cellIdentities;
    std::vector<SidecarLocalShape> localShapes;  // ascending by id in a built sidecar

    // Every field above; the draft's own lookup sets and the checks' verdicts
    // do not count.
    friend bool operator==(const LayoutBusinessSidecarV2& a, const LayoutBusinessSidecarV2& b);

private:
    friend SidecarResult buildLayoutBusinessSidecar(LayoutBusinessSidecarV2 draft,
                                                    const std::vector<std::uint64_t>& nativeShapeIds);
    friend SidecarResult buildLayoutBusinessSidecar(LayoutBusinessSidecarV2 draft, const ShapeIdRuns& nativeShapeIds);
    // The checked draft as the built sidecar: lookup sets dropped, shapes by id.
    static SidecarResult acceptDraft(LayoutBusinessSidecarV2 draft, bool rising);
    // The provisional sidecar made of rows checked for publishTaskId, handed
    // out immutable with the check's verdict.
    static SidecarResult checkedProvisional(std::shared_ptr<LayoutBusinessSidecarV2> made,
                                            const std::string& publishTaskId);
    // validateProvisionalBinding; the bound sidecar records `from` when given.
    static SidecarResult confirm(const LayoutBusinessSidecarV2& provisional, const std::string& publishTaskId,
                                 const std::function<void(double)>& progress,
                                 const std::shared_ptr<const LayoutBusinessSidecarV2>& from);

    // What the checks that made this very sidecar found: the publish task
    // whose rows (the bindings) the check of writer rows accepted, or the
    // provisional sidecar and task it is the confirmation of; empty
    // otherwise. Held by no copy or move: a copy may be changed, and the
    // verdict would no longer be true of it.
    class CheckVerdict {
    public:
        CheckVerdict() = default;
        CheckVerdict(const CheckVerdict&) noexcept {}
        CheckVerdict& operator=(const CheckVerdict&) noexcept {
            rowsCheckedFor.clear();
            confirmedFor.clear();
            confirmedFrom.reset();
            return *this;
        }
        ~CheckVerdict() = default;
        std::string rowsCheckedFor;
        std::string confirmedFor;
        std::weak_ptr<const LayoutBusinessSidecarV2> confirmedFrom;
    };
    CheckVerdict verdict_;

    // What the draft holds already, so that adding stays linear.
    std::unordered_set<std::uint64_t> draftCellIds_;
    std::unordered_set<std::string> draftCellNames_;
    // Ids given to addLocalShape, as runs of consecutive ids (first, last).
    // While each exceeds the one before (as a build adds them) they are
    // unique without a lookup: the set is filled from the runs only when one
    // comes out of order.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> draftAddedShapeIds_;
    std::unordered_set<std::uint64_t> draftShapeIds_;
    bool draftShapeIdsRising_ = true;
};

// Equal but for what the publication adds: the publish state and the
// shapes' bindings. Texts byte for byte, reals with ==.
bool sidecarContentEquals(const LayoutBusinessSidecarV2& a, const LayoutBusinessSidecarV2& b);

// Validates the draft against the ids the native layout's shapes carry and
// returns it as an immutable sidecar with its local shapes sorted by id. A
// caller done with its draft moves it in rather than copying it.
SidecarResult buildLayoutBusinessSidecar(LayoutBusinessSidecarV2 draft,
                                         const std::vector<std::uint64_t>& nativeShapeIds);
// The same for ids held as runs (a native build's), with the same answers.
SidecarResult buildLayoutBusinessSidecar(LayoutBusinessSidecarV2 draft, const ShapeIdRuns& nativeShapeIds);
