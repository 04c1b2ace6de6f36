#pragma once

// Every place a cell occurs below one or more roots: for each reached cell the
// distinct (root, instance path) pairs, in the order the walk finds them.
// Paths are built with childInstancePath, one per reference copy as
// forEachReferenceOccurrence enumerates them (GDS/GdsLibraryHelpers.h).
//
// The walks use explicit stacks, not recursion, so a hierarchy deeper than
// the call stack cannot end the process. A cell already on the descent path
// is recorded but neither counted nor descended again, so cycles end. Counts
// saturate at 2^64 - 1.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/gdsii/GdsLibrary.h"

struct CellOccurrence {
    std::string rootCellName;
    std::string instancePath;  // the root's own path is its name

    friend bool operator==(const CellOccurrence&, const CellOccurrence&) = default;
};

// Cell name to its occurrences in discovery order, without repeated pairs.
using CellOccurrenceMap = std::map<std::string, std::vector<CellOccurrence>>;
// Library cells by name; of two cells with one name the later wins.
using CellNameMap = std::map<std::string, const tv::gdsii::Cell*>;
// True stops the walk. May be empty.
using OccurrenceCancel = std::function<bool()>;
// (done, total) occurrences. May be empty.
using OccurrenceProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Hashes of the (cell, root, path) triples already in a map, so that a repeat
// is refused without scanning the cell's list. Filled from the map on first
// use; keep one per map across calls.
struct CellOccurrenceSeen {
    std::unordered_set<std::uint64_t> hashes;
    bool primed = false;
};

// What one expansion may hold. A small file can place a cell billions of
// times (one AREF of 32767 x 32767), so whoever writes one record or row per
// occurrence counts first and refuses a count above the budget, before
// anything is expanded.
//
// The count is what the map of expandSourceOccurrences would hold: each root
// found once (a root named twice counts twice), plus every placement of every
// cell below it, arrays multiplied out, saturating; a cell already on the
// descent path adds nothing below it (as in countDescendantOccurrences).
// False (count 0) when cancelled.
bool countSourceOccurrences(const tv::gdsii::Library& library, const std::vector<std::string>& rootNames,
                            const OccurrenceCancel& cancel, std::uint64_t& count);

// One occurrence held by the native build costs about this much memory
// (measured with 16 M occurrences of one square: 4.8 GB).
constexpr std::uint64_t kOccurrenceBytes = 300;

// The budget: TARVELO_GDS_OCCURRENCE_BUDGET when it is a positive decimal
// number, else as many occurrences as fit in half the physical memory at
// kOccurrenceBytes each (kOccurrenceBudgetFallback when the memory cannot be
// read). Worked out once per process.
std::uint64_t occurrenceBudget();
constexpr std::uint64_t kOccurrenceBudgetFallback = 8'000'000'000ull / 2 / kOccurrenceBytes;
// The budget from physical memory in bytes (0: unknown) and the switch's text
// (may be null); what occurrenceBudget caches.
std::uint64_t occurrenceBudgetFrom(std::uint64_t physicalBytes, const char* configured);

// "GDS layout expands to <count> occurrences; the limit is <limit>"
std::string occurrenceOverflowMessage(std::uint64_t count, std::uint64_t limit);
// "GDS layout expands to <count> shape occurrences; the limit is <limit>"
std::string shapeOccurrenceOverflowMessage(std::uint64_t count, std::uint64_t limit);

// Walks each root name of the library in order. False when stopped (by
// cancel, also inside a reference's copies); the map then holds what was
// collected so far. Progress: (0, 0) once when nothing lies below the roots;
// else at the first occurrence, every total / 400 (at least every 2, or every
// 1 for small totals) and at the last.
bool expandSourceOccurrences(const tv::gdsii::Library& library, const std::vector<std::string>& rootNames,
                             const OccurrenceCancel& cancel, const OccurrenceProgress& progress,
                             CellOccurrenceMap& out);
// The same without cancellation or progress.
CellOccurrenceMap buildCellOccurrenceMap(const tv::gdsii::Library& library, const std::vector<std::string>& rootNames);

// Occurrences below the cell: for every reference whose target is in the
// name map, (target's count + 1) times its copies (a repetition of no copies
// counts once). Memoised per cell; a cell on the active descent path counts 0.
// Cancellation sets `stopped` and gives 0.
std::uint64_t countDescendantOccurrences(const tv::gdsii::Cell* cell, const CellNameMap& nameMap,
                                         std::unordered_map<const tv::gdsii::Cell*, std::uint64_t>& memo,
                                         std::unordered_set<const tv::gdsii::Cell*>& activeSet,
                                         const OccurrenceCancel& cancel, bool& stopped);

// Records (rootName, instancePath) for the cell and everything below it; tick
// runs once per child occurrence visited, after its subtree. A missing cell,
// an empty path or an unnamed cell records nothing. False when stopped; the
// active set is left as it was found either way.
bool collectCellOccurrences(const tv::gdsii::Cell* cell, const std::string& rootName, const std::string& instancePath,
                            const CellNameMap& nameMap, std::unordered_set<const tv::gdsii::Cell*>& activeSet,
                            CellOccurrenceMap& out, CellOccurrenceSeen& seen, const OccurrenceCancel& cancel,
                            const std::function<void()>& tick);

// Where the cells below one root occur, as expandSourceOccurrences records
// them for that root alone, held in about 20 bytes per occurrence: a node per
// occurrence names its cell, its parent occurrence and the reference copy that
// places it, and each cell lists its nodes in discovery order. Paths are
// spelled on request, byte for byte those of childInstancePath. Immutable once
// expanded; the shapes of a native build share it.
class SourceOccurrenceTree {
public:
    static constexpr std::uint32_t kNoCell = 0xffffffffu;

    const std::string& rootName() const { return rootName_; }
    // The tree's index of a cell name; kNoCell for a name it does not know.
    std::uint32_t cellIndex(const std::string& name) const;
    std::size_t occurrenceCount(std::uint32_t cell) const;  // 0 for kNoCell
    // The path of the cell's occurrence at ordinal < occurrenceCount(cell).
    std::string instancePath(std::uint32_t cell, std::size_t ordinal) const;
    std::size_t nodeCount() const { return nodes_.size(); }
    // Memory the tree holds, names and capacities included.
    std::uint64_t heldBytes() const;

private:
    friend bool expandSourceOccurrenceTree(const tv::gdsii::Library& library, const std::string& rootName,
                                           const OccurrenceCancel& cancel, const OccurrenceProgress& progress,
                                           SourceOccurrenceTree& out);
    struct Node {
        std::uint32_t cell = 0;
        std::uint32_t parent = 0;     // kNoCell for the root
        std::uint32_t reference = 0;  // position in the parent's references; top bit: the copy is spelled
        std::uint32_t copy = 0;
    };
    static constexpr std::uint32_t kSpelledCopy = 0x80000000u;
    void appendPath(std::uint32_t node, std::string& path) const;

    std::string rootName_;
    std::vector<std::string> cellNames_;  // ascending
    std::vector<Node> nodes_;             // discovery order; a parent before its children
    std::vector<std::uint32_t> listBegin_;  // per cell into listed_, one more at the end
    std::vector<std::uint32_t> listed_;     // nodes by cell, in discovery order within each
};

// The most occurrences a SourceOccurrenceTree holds.
constexpr std::uint64_t kSourceOccurrenceTreeLimit = 0xfffffffeull;

// Fills `out` with the occurrences below the root, cancelled and reported as
// expandSourceOccurrences does for {rootName}. False when stopped, or when the
// root holds more than kSourceOccurrenceTreeLimit occurrences or a cell more
// than 2^31 references (count first); `out` is then empty.
bool expandSourceOccurrenceTree(const tv::gdsii::Library& library, const std::string& rootName,
                                const OccurrenceCancel& cancel, const OccurrenceProgress& progress,
                                SourceOccurrenceTree& out);
