/*
 * Expands a GDS cell hierarchy into its occurrences, one for each path from a root down through
 * references and their copies. Both expanders first map names to cells and count what lies below
 * the roots, which gives the progress total, then walk depth first on an explicit stack, so deep
 * hierarchies do not use up the call stack. One result stores every path as text under its cell;
 * the other stores nodes linked to their parents and spells a path on request. A cell already open
 * on the current walk is recorded but not entered again, which ends cycles. The occurrence budget
 * is computed here too, but the walks do not consult it.
 */
#include "GDS/SourceOccurrences.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "GDS/GdsHierarchy.h"
#include "GDS/GdsLibraryHelpers.h"

using tv::gdsii::Cell;
using tv::gdsii::Library;
using tv::gdsii::Reference;

namespace {

// forEachReferenceOccurrence asks its stop function this often.
constexpr std::uint64_t kStopInterval = 64;
// A confirming scan of a cell's list asks for cancellation this often.
constexpr std::size_t kScanInterval = 256;

// An empty function means the work cannot be cancelled.
bool stop(const OccurrenceCancel& cancel) { return cancel && cancel(); }

const Cell* findCell(const CellNameMap& nameMap, const std::string& name) {
    if (name.empty()) return nullptr;
    const auto it = nameMap.find(name);
    return it != nameMap.end() ? it->second : nullptr;
}

// Equal hashes only suggest a repeat; the callers compare the texts before they drop anything.
std::uint64_t tripleHash(std::string_view cell, std::string_view root, std::string_view path) {
    const std::hash<std::string_view> h;
    std::uint64_t seed = h(cell);
    seed ^= h(root) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
    seed ^= h(path) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
    return seed;
}

// Appends (root, path) to the cell's list unless it is there; false when
// cancelled while confirming a suspected repeat.
bool record(CellOccurrenceMap& out, CellOccurrenceSeen& seen, const std::string& cellName, const std::string& root,
            const std::string& path, const OccurrenceCancel& cancel) {
    // The map may already hold entries when the walk starts, so their hashes are taken in once.
    // After that, only entries added through this function are known to the set.
    if (!seen.primed) {
        for (const auto& [name, list] : out) {
            for (const CellOccurrence& o : list) seen.hashes.insert(tripleHash(name, o.rootCellName, o.instancePath));
        }
        seen.primed = true;
    }
    std::vector<CellOccurrence>& list = out[cellName];
    // The cell name is part of the hash, so only this cell's own list needs scanning. When no
    // entry matches, two different triples share a hash, and the new one is appended below like
    // any other.
    if (!seen.hashes.insert(tripleHash(cellName, root, path)).second) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i % kScanInterval == 0 && stop(cancel)) return false;
            if (list[i].rootCellName == root && list[i].instancePath == path) return true;
        }
    }
    list.push_back({root, path});
    return true;
}

}  // namespace

namespace {

// The name map, then the occurrences below the roots found (one memo for
// all) and how many of the names were found. False when stopped.
bool countBelowRoots(const Library& library, const std::vector<std::string>& rootNames, const OccurrenceCancel& cancel,
                     CellNameMap& nameMap, std::uint64_t& below, std::uint64_t& rootsFound) {
    for (const auto& cell : library.cell_array) {
        if (stop(cancel)) return false;
        // Unnamed cells cannot be referenced by name and stay out. Of two cells with one name, the
        // later in the library wins.
        if (cell != nullptr && !cell->name.empty()) nameMap[cell->name] = cell.get();
    }
    // The memo outlives each root, so a cell counted below one root is not walked again below the
    // next. The active set describes a single walk and starts empty for each.
    std::unordered_map<const Cell*, std::uint64_t> memo;
    for (const std::string& root : rootNames) {
        const Cell* cell = findCell(nameMap, root);
        if (cell == nullptr) continue;
        std::unordered_set<const Cell*> active;
        bool stopped = false;
        const std::uint64_t count = countDescendantOccurrences(cell, nameMap, memo, active, cancel, stopped);
        if (stopped) return false;
        below = saturatingAdd(below, count);
        rootsFound = saturatingAdd(rootsFound, 1);
    }
    return true;
}

// (0, 0) once when nothing lies below the roots; else (done, total) at the
// first occurrence, every total / 400 (at least every 2, or every 1 for small
// totals) and at the last.
class ProgressTicker {
public:
    // With a total of 4000 the step is 10, so reports come at 1, 11, 21 and so on up to 3991, and
    // then at 4000. The progress function is held by reference and must outlive the ticker.
    ProgressTicker(const OccurrenceProgress& progress, std::uint64_t total)
        : progress_(progress), total_(total), step_(total / 400 >= 2 ? total / 400 : 1) {
        if (total == 0 && progress_) progress_(0, 0);
    }
    void operator()() {
        done_ = saturatingAdd(done_, 1);
        if (progress_ && (done_ == 1 || done_ >= next_ || done_ == total_)) {
            progress_(done_, total_);
            next_ = saturatingAdd(done_, step_);
        }
    }

private:
    const OccurrenceProgress& progress_;
    std::uint64_t total_;
    std::uint64_t step_;
    std::uint64_t done_ = 0;
    std::uint64_t next_ = 1;
};

}  // namespace

// Counts the occurrences below a cell, the cell itself excluded. A frame adds up its references
// one at a time; when a target's frame closes, its count is left in value and the frame beneath
// takes it on the next pass. Results go into the memo, so a cell used in many places is expanded
// once.
std::uint64_t countDescendantOccurrences(const Cell* cell, const CellNameMap& nameMap,
                                         std::unordered_map<const Cell*, std::uint64_t>& memo,
                                         std::unordered_set<const Cell*>& activeSet, const OccurrenceCancel& cancel,
                                         bool& stopped) {
    struct Frame {
        const Cell* cell;
        std::size_t nextReference = 0;
        std::uint64_t total = 0;
        std::uint64_t factor = 1;  // copies of the reference whose target is being counted
    };
    std::vector<Frame> stack;
    const auto abandon = [&] {
        // Only the cells this call opened are taken out, so the caller's set is as it was before
        // the call.
        for (const Frame& f : stack) activeSet.erase(f.cell);
        return std::uint64_t(0);
    };
    // Either answers at once (false, value set) or opens a frame (true).
    const auto open = [&](const Cell* c, std::uint64_t& value) {
        value = 0;
        if (c == nullptr || stopped) return false;
        if (stop(cancel)) {
            stopped = true;
            return false;
        }
        if (const auto it = memo.find(c); it != memo.end()) {
            value = it->second;
            return false;
        }
        // A cell met inside itself yields 0 below it, yet the parent still adds 1 for each copy,
        // just as the walk records such an occurrence without descending.
        if (activeSet.count(c) != 0) return false;
        activeSet.insert(c);
        stack.push_back({c});
        return true;
    };

    std::uint64_t value = 0;
    if (!open(cell, value)) return value;
    bool childDone = false;  // value holds a finished target's count for the top frame
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (childDone) {
            childDone = false;
            // open also returns false when cancelled, so this test must come before value is used
            // as a count.
            if (stopped) return abandon();
            // Each copy brings the target itself plus everything below it: a target with 2
            // occurrences below, placed 3 times, adds (2 + 1) * 3 = 9.
            f.total = saturatingAdd(f.total, saturatingProduct(saturatingAdd(value, 1), f.factor));
        }
        if (f.nextReference < f.cell->reference_array.size()) {
            const Reference* reference = f.cell->reference_array[f.nextReference++].get();
            if (stop(cancel)) {
                stopped = true;
                return abandon();
            }
            const Cell* target = findCell(nameMap, referenceTargetName(reference));
            if (target == nullptr) continue;
            // referenceOccurrenceCount gives 1 where a repetition has no copies.
            f.factor = referenceOccurrenceCount(reference);
            childDone = !open(target, value);  // else the target's frame answers when it closes
            continue;
        }
        activeSet.erase(f.cell);
        memo[f.cell] = f.total;
        value = f.total;
        stack.pop_back();
        childDone = true;
    }
    return value;
}

// Records the cell under the given path and then every occurrence below it, parents before
// children. Each frame keeps its place in the reference list and among the copies of the current
// reference, so the walk resumes where it left off when a child closes. On false, the entries
// recorded so far stay in out, while the active set is restored.
bool collectCellOccurrences(const Cell* cell, const std::string& rootName, const std::string& instancePath,
                            const CellNameMap& nameMap, std::unordered_set<const Cell*>& activeSet,
                            CellOccurrenceMap& out, CellOccurrenceSeen& seen, const OccurrenceCancel& cancel,
                            const std::function<void()>& tick) {
    struct Frame {
        const Cell* cell = nullptr;
        std::string path;
        std::size_t nextReference = 0;
        const Cell* target = nullptr;
        std::string targetName;
        std::uint64_t referenceIndex = 0;
        std::uint64_t copy = 0;
        std::uint64_t copies = 0;
    };
    std::vector<Frame> stack;
    const auto abandon = [&] {
        for (const Frame& f : stack) activeSet.erase(f.cell);
        return false;
    };
    enum Entered { Stopped, Visited, Opened };
    const auto enter = [&](const Cell* c, std::string path) {
        if (stop(cancel)) return Stopped;
        if (c == nullptr || path.empty() || c->name.empty()) return Visited;
        // A repeat also returns true here and is still descended; the entries below it are then
        // recognised as repeats one by one.
        if (!record(out, seen, c->name, rootName, path, cancel)) return Stopped;
        if (activeSet.count(c) != 0) return Visited;  // a cycle: recorded, not descended
        activeSet.insert(c);
        Frame frame;
        frame.cell = c;
        frame.path = std::move(path);
        stack.push_back(std::move(frame));
        return Opened;
    };
    // After a child occurrence and everything below it.
    const auto childVisited = [&] {
        // Runs once per child occurrence and not for the starting cell, which matches a total that
        // leaves out the roots.
        if (tick) tick();
        return !stop(cancel);
    };

    switch (enter(cell, instancePath)) {
    case Stopped: return false;
    case Visited: return true;
    case Opened: break;
    }
    while (!stack.empty()) {
        Frame& f = stack.back();
        // A new frame has no copies, so it goes straight to the search for its first reference.
        if (f.copy < f.copies) {
            if (f.copy % kStopInterval == 0 && stop(cancel)) return abandon();
            const ReferenceOccurrence occurrence{0.0, 0.0, f.copy, f.copies};
            // Advanced before enter, since the child's push may move this frame; on return the
            // next copy is due.
            ++f.copy;
            std::string childPath = childInstancePath(f.path, f.targetName, f.referenceIndex, occurrence);
            const Entered entered = enter(f.target, std::move(childPath));  // may invalidate f
            if (entered == Stopped) return abandon();
            // A child that opened a frame is not reported here but when that frame is popped.
            if (entered == Visited && !childVisited()) return abandon();
            continue;
        }
        bool found = false;
        while (!found && f.nextReference < f.cell->reference_array.size()) {
            // The index advances over unresolved references too, so the number in a path is the
            // position in the cell's full reference list.
            const std::size_t i = f.nextReference++;
            const Reference* reference = f.cell->reference_array[i].get();
            std::string name = referenceTargetName(reference);
            const Cell* target = findCell(nameMap, name);
            if (target == nullptr) continue;
            if (stop(cancel)) return abandon();
            f.target = target;
            f.targetName = std::move(name);
            f.referenceIndex = i;
            f.copy = 0;
            f.copies = referenceOccurrenceCount(reference);
            found = true;
        }
        if (found) continue;
        activeSet.erase(f.cell);
        stack.pop_back();
        if (!stack.empty() && !childVisited()) return abandon();
    }
    return true;
}

bool countSourceOccurrences(const Library& library, const std::vector<std::string>& rootNames,
                            const OccurrenceCancel& cancel, std::uint64_t& count) {
    count = 0;
    CellNameMap nameMap;
    std::uint64_t below = 0;
    std::uint64_t roots = 0;
    if (!countBelowRoots(library, rootNames, cancel, nameMap, below, roots)) return false;
    // Each root found is an occurrence of its own, so it is added to what lies below.
    count = saturatingAdd(below, roots);
    return true;
}

std::uint64_t occurrenceBudgetFrom(std::uint64_t physicalBytes, const char* configured) {
    if (configured != nullptr) {
        std::uint64_t value = 0;
        const char* end = configured + std::strlen(configured);
        // The whole text must be a positive decimal number: "5000" is taken, while "5000x", "0",
        // "-1", an empty text or a number beyond 64 bits falls through to the memory rule.
        const auto [last, error] = std::from_chars(configured, end, value);
        if (error == std::errc() && last == end && value > 0) return value;
    }
    if (physicalBytes == 0) return kOccurrenceBudgetFallback;
    // Half the memory is divided by the bytes reckoned per occurrence; the lower bound of 1 keeps
    // a tiny machine from getting a budget of zero.
    return std::max<std::uint64_t>(physicalBytes / 2 / kOccurrenceBytes, 1);
}

std::uint64_t occurrenceBudget() {
    // Evaluated at the first call and kept, so later changes to the environment variable have no
    // effect. If sysconf reports no usable value, physical is 0 and the fallback applies.
    static const std::uint64_t budget = [] {
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long pageSize = ::sysconf(_SC_PAGE_SIZE);
        const std::uint64_t physical = pages > 0 && pageSize > 0
                                           ? saturatingProduct(static_cast<std::uint64_t>(pages),
                                                               static_cast<std::uint64_t>(pageSize))
                                           : 0;
        return occurrenceBudgetFrom(physical, std::getenv("TARVELO_GDS_OCCURRENCE_BUDGET"));
    }();
    return budget;
}

std::string occurrenceOverflowMessage(std::uint64_t count, std::uint64_t limit) {
    return "GDS layout expands to " + std::to_string(count) + " occurrences; the limit is " + std::to_string(limit);
}

std::string shapeOccurrenceOverflowMessage(std::uint64_t count, std::uint64_t limit) {
    return "GDS layout expands to " + std::to_string(count) + " shape occurrences; the limit is " +
           std::to_string(limit);
}

bool expandSourceOccurrences(const Library& library, const std::vector<std::string>& rootNames,
                             const OccurrenceCancel& cancel, const OccurrenceProgress& progress,
                             CellOccurrenceMap& out) {
    CellNameMap nameMap;
    std::uint64_t total = 0;
    std::uint64_t roots = 0;
    if (!countBelowRoots(library, rootNames, cancel, nameMap, total, roots)) return false;

    ProgressTicker tick(progress, total);

    // Shared by all roots, so a root name given twice adds its occurrences only once.
    CellOccurrenceSeen seen;
    for (const std::string& root : rootNames) {
        if (stop(cancel)) return false;
        const Cell* cell = findCell(nameMap, root);
        if (cell == nullptr) continue;
        std::unordered_set<const Cell*> active;
        // The root's own name serves as its path, the prefix of every path below it.
        if (!collectCellOccurrences(cell, root, root, nameMap, active, out, seen, cancel, [&tick] { tick(); })) {
            return false;
        }
    }
    return true;
}

CellOccurrenceMap buildCellOccurrenceMap(const Library& library, const std::vector<std::string>& rootNames) {
    CellOccurrenceMap map;
    // The result can be ignored: false comes only from cancellation, and there is no cancel
    // function here.
    expandSourceOccurrences(library, rootNames, {}, {}, map);
    return map;
}

namespace {

// A cell name that holds "/" can make two walks spell one path; without one,
// a path names its walk (the index of each step follows its last "["), so a
// single root's occurrences are distinct by construction.
bool namesCanCollide(const CellNameMap& nameMap) {
    // For example, a root may hold cell x at index 0 with y at index 1 inside it, and also a cell
    // named "x[0]/y" at index 1. A child z at index 0 of either is spelled root/x[0]/y[1]/z[0].
    return std::any_of(nameMap.begin(), nameMap.end(),
                       [](const auto& entry) { return entry.first.find('/') != std::string::npos; });
}

void appendNumber(std::string& text, std::uint64_t value) {
    // The largest 64-bit value has 20 digits, so the buffer is always long enough and the error
    // cannot occur.
    std::array<char, 24> digits{};
    const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    (void)error;
    text.append(digits.data(), end);
}

}  // namespace

std::uint32_t SourceOccurrenceTree::cellIndex(const std::string& name) const {
    // The binary search relies on cellNames_ being sorted, which holds because it is filled in the
    // name map's order.
    const auto it = std::lower_bound(cellNames_.begin(), cellNames_.end(), name);
    return it != cellNames_.end() && *it == name ? static_cast<std::uint32_t>(it - cellNames_.begin()) : kNoCell;
}

std::size_t SourceOccurrenceTree::occurrenceCount(std::uint32_t cell) const {
    // Cell c owns the entries from listBegin_[c] up to listBegin_[c + 1]; with starts 0, 1, 4,
    // cell 1 has 3 occurrences.
    return cell + 1 < listBegin_.size() ? listBegin_[cell + 1] - listBegin_[cell] : 0;
}

void SourceOccurrenceTree::appendPath(std::uint32_t node, std::string& path) const {
    // Root first: the chain is at most the hierarchy's depth.
    std::vector<std::uint32_t> chain;
    for (std::uint32_t n = node; n != kNoCell; n = nodes_[n].parent) chain.push_back(n);
    path += rootName_;
    // The last chain entry is the root node, already written as rootName_, so the loop starts one
    // before it; for the root alone it does not run.
    for (std::size_t i = chain.size() - 1; i-- > 0;) {
        const Node& n = nodes_[chain[i]];
        path += '/';
        path += cellNames_[n.cell];
        path += '[';
        // The top flag is masked off to get the index. Index 2 with the flag set and copy 1 gives
        // "[2:1]"; without the flag it gives "[2]".
        appendNumber(path, n.reference & ~kSpelledCopy);
        if ((n.reference & kSpelledCopy) != 0) {
            path += ':';
            appendNumber(path, n.copy);
        }
        path += ']';
    }
}

std::string SourceOccurrenceTree::instancePath(std::uint32_t cell, std::size_t ordinal) const {
    std::string path;
    // Nothing is checked here: ordinal must be below occurrenceCount(cell).
    appendPath(listed_[listBegin_[cell] + ordinal], path);
    return path;
}

std::uint64_t SourceOccurrenceTree::heldBytes() const {
    // Capacities are counted rather than sizes, since reserved but unused room is held as well.
    std::uint64_t bytes = sizeof(*this) + rootName_.capacity() + cellNames_.capacity() * sizeof(std::string) +
                          nodes_.capacity() * sizeof(Node) +
                          (listBegin_.capacity() + listed_.capacity()) * sizeof(std::uint32_t);
    for (const std::string& name : cellNames_) bytes += name.capacity();
    return bytes;
}

bool expandSourceOccurrenceTree(const Library& library, const std::string& rootName, const OccurrenceCancel& cancel,
                                const OccurrenceProgress& progress, SourceOccurrenceTree& out) {
    using Tree = SourceOccurrenceTree;
    // Cleared at once and filled only at the very end, so false leaves an empty tree, whether from
    // cancellation, too many occurrences or too long a reference list. An unknown root gives true
    // and a tree without nodes.
    out = Tree();
    CellNameMap nameMap;
    std::uint64_t total = 0;
    std::uint64_t roots = 0;
    if (!countBelowRoots(library, {rootName}, cancel, nameMap, total, roots)) return false;
    if (saturatingAdd(total, roots) > kSourceOccurrenceTreeLimit) return false;

    ProgressTicker tick(progress, total);
    if (stop(cancel)) return false;
    Tree tree;
    tree.rootName_ = rootName;
    const Cell* rootCell = findCell(nameMap, rootName);

    // Cells by index (the name order) and each one's reference targets.
    std::vector<const Cell*> cells;
    cells.reserve(nameMap.size());
    tree.cellNames_.reserve(nameMap.size());
    std::unordered_map<const Cell*, std::uint32_t> indexOf;
    for (const auto& [name, cell] : nameMap) {
        indexOf[cell] = static_cast<std::uint32_t>(cells.size());
        cells.push_back(cell);
        tree.cellNames_.push_back(name);
    }
    std::vector<std::vector<std::uint32_t>> targets(cells.size());
    for (std::size_t c = 0; c < cells.size() && rootCell != nullptr; ++c) {
        if (stop(cancel)) return false;
        // A node keeps the reference index and the copy flag in one number, so every index must
        // stay below the flag's value.
        if (cells[c]->reference_array.size() >= Tree::kSpelledCopy) return false;
        targets[c].reserve(cells[c]->reference_array.size());
        for (const auto& reference : cells[c]->reference_array) {
            const Cell* target = findCell(nameMap, referenceTargetName(reference.get()));
            // Unresolved references keep a placeholder, so positions in targets match those in
            // reference_array, which the walk uses side by side.
            targets[c].push_back(target != nullptr ? indexOf.at(target) : Tree::kNoCell);
        }
    }

    // Only where names can collide are repeats looked for, by the spelled
    // (cell, path) as collectCellOccurrences does.
    const bool collisions = rootCell != nullptr && namesCanCollide(nameMap);
    std::unordered_set<std::uint64_t> seen;
    std::vector<std::vector<std::uint32_t>> byCell(collisions ? cells.size() : 0);
    std::vector<char> active(cells.size(), 0);
    struct Frame {
        std::uint32_t cell = 0;
        std::uint32_t node = 0;
        std::size_t nextReference = 0;
        std::uint32_t target = 0;
        std::uint32_t referenceIndex = 0;
        std::uint64_t copy = 0;
        std::uint64_t copies = 0;
        std::string path;  // only where names can collide
    };
    std::vector<Frame> stack;
    enum Entered { Stopped, Visited, Opened };
    // The node of (cell, path): an existing one for a repeat.
    const auto record = [&](Tree::Node node, const std::string& path, std::uint32_t& index) {
        if (collisions && !seen.insert(tripleHash(tree.cellNames_[node.cell], rootName, path)).second) {
            const std::vector<std::uint32_t>& list = byCell[node.cell];
            std::string spelled;
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (i % kScanInterval == 0 && stop(cancel)) return false;
                spelled.clear();
                // Nodes hold no text, so each candidate's path is spelled again for the
                // comparison.
                tree.appendPath(list[i], spelled);
                if (spelled == path) {
                    // The repeat takes over the existing node, and its children are then looked up
                    // or added beneath that one.
                    index = list[i];
                    return true;
                }
            }
        }
        index = static_cast<std::uint32_t>(tree.nodes_.size());
        tree.nodes_.push_back(node);
        if (collisions) byCell[node.cell].push_back(index);
        return true;
    };
    const auto enter = [&](Tree::Node node, std::string path) {
        if (tree.nodes_.size() % kStopInterval == 0 && stop(cancel)) return Stopped;
        std::uint32_t index = 0;
        if (!record(node, path, index)) return Stopped;
        if (active[node.cell] != 0) return Visited;  // a cycle: recorded, not descended
        active[node.cell] = 1;
        Frame frame;
        frame.cell = node.cell;
        frame.node = index;
        frame.path = std::move(path);
        stack.push_back(std::move(frame));
        return Opened;
    };
    const auto childVisited = [&] {
        tick();
        return !stop(cancel);
    };

    if (rootCell != nullptr) {
        // The count was checked against the limit above, so this reservation is bounded and the
        // nodes need not be moved while the tree grows to that size.
        tree.nodes_.reserve(static_cast<std::size_t>(total + roots));
        // The root has no parent, and this marker is where appendPath stops climbing.
        if (enter({indexOf.at(rootCell), Tree::kNoCell, 0, 0}, collisions ? rootName : std::string()) == Stopped) {
            return false;
        }
    }
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.copy < f.copies) {
            if (f.copy % kStopInterval == 0 && stop(cancel)) return false;
            Tree::Node node{f.target, f.node, f.referenceIndex, static_cast<std::uint32_t>(f.copy)};
            // The flag records that the reference has several copies. Without it, copy 0 of an
            // array and a single placement would look alike, as both store copy 0.
            if (f.copies > 1) node.reference |= Tree::kSpelledCopy;
            std::string childPath;
            if (collisions) {
                childPath = childInstancePath(f.path, tree.cellNames_[f.target], f.referenceIndex,
                                              ReferenceOccurrence{0.0, 0.0, f.copy, f.copies});
            }
            ++f.copy;
            const Entered entered = enter(node, std::move(childPath));  // may invalidate f
            if (entered == Stopped) return false;
            if (entered == Visited && !childVisited()) return false;
            continue;
        }
        bool found = false;
        const std::vector<std::uint32_t>& cellTargets = targets[f.cell];
        while (!found && f.nextReference < cellTargets.size()) {
            const std::size_t i = f.nextReference++;
            if (cellTargets[i] == Tree::kNoCell) continue;
            f.target = cellTargets[i];
            f.referenceIndex = static_cast<std::uint32_t>(i);
            f.copy = 0;
            f.copies = referenceOccurrenceCount(cells[f.cell]->reference_array[i].get());
            found = true;
        }
        if (found) continue;
        active[f.cell] = 0;
        stack.pop_back();
        if (!stack.empty() && !childVisited()) return false;
    }

    // Each cell's nodes, in discovery order.
    tree.listBegin_.assign(cells.size() + 1, 0);
    // A counting sort: counts are first kept one place to the right, then summed into starts.
    // Nodes in cells 2, 0, 0, 1 give 0, 2, 1, 1, then starts 0, 2, 3, 4, and listed_ becomes 1, 2,
    // 3, 0.
    for (const Tree::Node& node : tree.nodes_) ++tree.listBegin_[node.cell + 1];
    for (std::size_t c = 0; c < cells.size(); ++c) tree.listBegin_[c + 1] += tree.listBegin_[c];
    tree.listed_.resize(tree.nodes_.size());
    // Working copies of the starts serve as write positions, so listBegin_ itself stays intact.
    std::vector<std::uint32_t> fill(tree.listBegin_.begin(), tree.listBegin_.end() - 1);
    for (std::size_t n = 0; n < tree.nodes_.size(); ++n) tree.listed_[fill[tree.nodes_[n].cell]++] = static_cast<std::uint32_t>(n);
    out = std::move(tree);
    return true;
}
