/*
 * Builds small cell libraries in memory and checks how they expand into occurrences: for each
 * cell, the root it was reached from and its path. The same hierarchies go through the full walk,
 * which fills a map and reports progress, and through the count that is made without walking, and
 * the two must agree. Further tests cover the budget that limits an expansion, the spacing of
 * progress reports, cancellation in both phases and a chain of cells too deep for recursion.
 */
#include "GDS/SourceOccurrences.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>

namespace {

using namespace tv::gdsii;

// Given only a target, a Ref keeps kind None and places its cell once. Columns and rows serve the
// array kinds, explicitOffsets the Explicit kind.
struct Ref {
    std::string target;
    RepetitionType kind = RepetitionType::None;
    std::uint64_t columns = 0, rows = 0;
    std::size_t explicitOffsets = 0;
};

// Cells in order, each with its references; a target in the library becomes
// a reference to that cell, any other stays a reference by name.
Library libraryOf(const std::vector<std::pair<std::string, std::vector<Ref>>>& cells) {
    Library library;
    // All cells are made before any reference, so a reference can point to a cell listed later, or
    // back to an earlier one to form a cycle. The raw pointers stay valid while cell_array grows,
    // because only the owning unique_ptrs move, not the cells.
    std::map<std::string, Cell*> byName;
    for (const auto& [name, refs] : cells) {
        auto cell = std::make_unique<Cell>();
        cell->name = name;
        byName[name] = cell.get();
        library.cell_array.push_back(std::move(cell));
    }
    for (std::size_t i = 0; i < cells.size(); ++i) {
        for (const Ref& r : cells[i].second) {
            auto reference = std::make_unique<Reference>();
            reference->name = r.target;
            if (const auto it = byName.find(r.target); it != byName.end()) {
                reference->type = ReferenceType::Cell;
                reference->cell = it->second;
            }
            reference->repetition.edit().type = r.kind;
            reference->repetition.edit().columns = r.columns;
            reference->repetition.edit().rows = r.rows;
            // Only the number of offsets matters to these tests, so their coordinates are never
            // set.
            reference->repetition.edit().offsets.resize(r.explicitOffsets);
            // Index i finds the right cell because the first pass appended exactly one cell for
            // each entry, in the same order.
            library.cell_array[i]->reference_array.push_back(std::move(reference));
        }
    }
    return library;
}

using Progress = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The single A holds an array of 2 x 3 = 6 copies of B. Each copy gets its own path, told apart by
// the number after the colon, 0 to 5; a plain reference such as A[0] has no such number. The
// root's own path is just its name.
TEST(SourceOccurrences, RootThroughAToATwoByThreeArrayOfB) {
    const Library library =
        libraryOf({{"R", {{"A"}}}, {"A", {{"B", RepetitionType::Rectangular, 2, 3}}}, {"B", {}}});
    CellOccurrenceMap map;
    Progress progress;
    ASSERT_TRUE(expandSourceOccurrences(
        library, {"R"}, [] { return false; },
        [&progress](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); }, map));
    const CellOccurrenceMap expected = {
        {"R", {{"R", "R"}}},
        {"A", {{"R", "R/A[0]"}}},
        {"B",
         {{"R", "R/A[0]/B[0:0]"},
          {"R", "R/A[0]/B[0:1]"},
          {"R", "R/A[0]/B[0:2]"},
          {"R", "R/A[0]/B[0:3]"},
          {"R", "R/A[0]/B[0:4]"},
          {"R", "R/A[0]/B[0:5]"}}},
    };
    EXPECT_EQ(map, expected);
    // Seven occurrences below R; a step of 1 reports each of them.
    ASSERT_EQ(progress.size(), 7u);
    // A report is the pair (done, total). The total of 7 is one A and six B; the root's own entry
    // in the map is not part of it.
    EXPECT_EQ(progress.front(), std::make_pair(std::uint64_t(1), std::uint64_t(7)));
    EXPECT_EQ(progress.back(), std::make_pair(std::uint64_t(7), std::uint64_t(7)));
    // The short form, without callbacks, must give the same map as the full call.
    EXPECT_EQ(buildCellOccurrenceMap(library, {"R"}), expected);
}

TEST(SourceOccurrences, CountsAndEdges) {
    struct Case {
        const char* name;
        Library library;
        std::vector<std::string> roots;
        std::uint64_t total;  // occurrences below the roots
        std::map<std::string, std::size_t> entries;
    };
    // Three explicit offsets give four copies, since the origin counts too. Zero columns with five
    // rows give one copy, not none. The cycle R, A, B, A has three occurrences below the root, two
    // of them A. With R named twice the total is 2, one A for each naming, yet the map holds that
    // A once, so total and entries differ.
    Case cases[] = {
        {"a root not in the library", libraryOf({{"A", {}}}), {"NONE"}, 0, {}},
        {"a root alone", libraryOf({{"R", {}}}), {"R"}, 0, {{"R", 1}}},
        {"explicit offsets count themselves and the origin", libraryOf({{"R", {{"B", RepetitionType::Explicit, 0, 0, 3}}}, {"B", {}}}),
         {"R"}, 4, {{"R", 1}, {"B", 4}}},
        {"no columns count once", libraryOf({{"R", {{"B", RepetitionType::Regular, 0, 5}}}, {"B", {}}}), {"R"}, 1,
         {{"R", 1}, {"B", 1}}},
        {"a reference by name to nothing", libraryOf({{"R", {{"GHOST"}}}}), {"R"}, 0, {{"R", 1}}},
        {"a cycle below the root ends", libraryOf({{"R", {{"A"}}}, {"A", {{"B"}}}, {"B", {{"A"}}}}), {"R"}, 3,
         {{"R", 1}, {"A", 2}, {"B", 1}}},
        {"a root named twice is walked once for the map", libraryOf({{"R", {{"A"}}}, {"A", {}}}), {"R", "R"}, 2,
         {{"R", 1}, {"A", 1}}},
        {"two roots sharing a cell", libraryOf({{"R", {{"A"}}}, {"S", {{"A"}, {"A"}}}, {"A", {}}}), {"R", "S"}, 3,
         {{"R", 1}, {"S", 1}, {"A", 3}}},
    };
    for (Case& c : cases) {
        CellOccurrenceMap map;
        Progress progress;
        // The empty cancel callback is allowed and lets the walk run to its end.
        EXPECT_TRUE(expandSourceOccurrences(c.library, c.roots, {},
                                            [&progress](std::uint64_t d, std::uint64_t t) { progress.emplace_back(d, t); },
                                            map))
            << c.name;
        std::map<std::string, std::size_t> entries;
        for (const auto& [cell, list] : map) entries[cell] = list.size();
        EXPECT_EQ(entries, c.entries) << c.name;
        if (c.total == 0) {
            // With nothing below the roots there is still one report, {0, 0}, so a listener hears
            // from every walk.
            EXPECT_EQ(progress, (Progress{{0, 0}})) << c.name;
        } else {
            ASSERT_FALSE(progress.empty()) << c.name;
            EXPECT_EQ(progress.back().second, c.total) << c.name;
            EXPECT_EQ(progress.back().first, c.total) << c.name << ": every occurrence ticks once";
        }
    }
    // The cycle: A's second entry closes it and is not descended again.
    const CellOccurrenceMap cycle = buildCellOccurrenceMap(libraryOf({{"R", {{"A"}}}, {"A", {{"B"}}}, {"B", {{"A"}}}}), {"R"});
    EXPECT_EQ(cycle.at("A"), (std::vector<CellOccurrence>{{"R", "R/A[0]"}, {"R", "R/A[0]/B[0]/A[0]"}}));
}

// The count a caller checks against its budget before any expansion: what
// the walk's map holds, without walking.
TEST(SourceOccurrences, CountedBeforeTheWalk) {
    // Here count includes the roots themselves, unlike total in the test above. Two roots sharing
    // a cell give 2 + 3 = 5, and the array below a reference gives 1 + 1 + 6 = 8.
    struct Case {
        const char* name;
        Library library;
        std::vector<std::string> roots;
        std::uint64_t count;
    };
    // The expected result when the count no longer fits. Each level multiplies by 65536 x 65536 =
    // 2^32, so B alone already stands for 2^64 occurrences, one more than the type can hold. The
    // count must then stay at the maximum and not wrap round to a small number that would pass a
    // budget check.
    constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
    Case cases[] = {
        {"a root not in the library", libraryOf({{"A", {}}}), {"NONE"}, 0},
        {"a root alone", libraryOf({{"R", {}}}), {"R"}, 1},
        {"an array below a reference", libraryOf({{"R", {{"A"}}}, {"A", {{"B", RepetitionType::Rectangular, 2, 3}}}, {"B", {}}}),
         {"R"}, 8},
        {"two roots sharing a cell", libraryOf({{"R", {{"A"}}}, {"S", {{"A"}, {"A"}}}, {"A", {}}}), {"R", "S"}, 5},
        {"a cycle below the root", libraryOf({{"R", {{"A"}}}, {"A", {{"B"}}}, {"B", {{"A"}}}}), {"R"}, 4},
        {"nested arrays multiply", libraryOf({{"R", {{"A", RepetitionType::Rectangular, 1000, 1000}}},
                                             {"A", {{"B", RepetitionType::Regular, 1000, 1000}}}, {"B", {}}}),
         {"R"}, 1 + 1'000'000 + 1'000'000'000'000},
        {"three levels of 2^32 saturate",
         libraryOf({{"R", {{"A", RepetitionType::Rectangular, 65536, 65536}}},
                    {"A", {{"B", RepetitionType::Rectangular, 65536, 65536}}},
                    {"B", {{"C", RepetitionType::Rectangular, 65536, 65536}}}, {"C", {}}}),
         {"R"}, kAll},
    };
    for (Case& c : cases) {
        // A start value other than any expected count shows that the function writes its result,
        // even when that result is 0.
        std::uint64_t count = 7;
        EXPECT_TRUE(countSourceOccurrences(c.library, c.roots, {}, count)) << c.name;
        EXPECT_EQ(count, c.count) << c.name;
        // Only the small cases are walked as a cross-check. The nested arrays would need a map of
        // about 10^12 entries.
        if (c.count < 1000) {
            std::uint64_t held = 0;
            for (const auto& [cell, list] : buildCellOccurrenceMap(c.library, c.roots)) held += list.size();
            EXPECT_EQ(held, c.count) << c.name;
        }
    }
    std::uint64_t count = 7;
    // A cancelled count returns false and sets the output to 0, so no partial number is left that
    // could be taken for the real one.
    EXPECT_FALSE(countSourceOccurrences(cases[2].library, {"R"}, [] { return true; }, count));
    EXPECT_EQ(count, 0u);
}

TEST(SourceOccurrences, BudgetFromTheSwitchOrHalfThePhysicalMemory) {
    struct Case {
        std::uint64_t physical;
        const char* configured;
        std::uint64_t budget;
    };
    // A usable configured number wins, even when the physical memory is unknown (0). Empty, zero,
    // negative, trailing letters or a number too large for 64 bits count as not configured and
    // fall back to half the memory divided by kOccurrenceBytes. A tiny memory of 100 bytes still
    // yields 1, so the budget does not drop to 0.
    const Case cases[] = {
        {16'000'000'000, nullptr, 16'000'000'000 / 2 / kOccurrenceBytes},
        {16'000'000'000, "100000", 100'000},
        {0, "100000", 100'000},
        {0, nullptr, kOccurrenceBudgetFallback},
        {16'000'000'000, "", 16'000'000'000 / 2 / kOccurrenceBytes},
        {16'000'000'000, "0", 16'000'000'000 / 2 / kOccurrenceBytes},
        {16'000'000'000, "-5", 16'000'000'000 / 2 / kOccurrenceBytes},
        {16'000'000'000, "12k", 16'000'000'000 / 2 / kOccurrenceBytes},
        {16'000'000'000, "99999999999999999999999", 16'000'000'000 / 2 / kOccurrenceBytes},
        {100, nullptr, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(occurrenceBudgetFrom(c.physical, c.configured), c.budget)
            << c.physical << " " << (c.configured != nullptr ? c.configured : "(unset)");
    }
    EXPECT_EQ(occurrenceOverflowMessage(1073676290, 26666666),
              "GDS layout expands to 1073676290 occurrences; the limit is 26666666");
    EXPECT_GT(occurrenceBudget(), 0u);
}

TEST(SourceOccurrences, ProgressStepsOfATotalOverFourHundred) {
    // 2000 copies of B: a report at the first, then every fifth, and the last.
    const Library library = libraryOf({{"R", {{"B", RepetitionType::Rectangular, 40, 50}}}, {"B", {}}});
    CellOccurrenceMap map;
    Progress progress;
    ASSERT_TRUE(expandSourceOccurrences(library, {"R"}, {},
                                        [&progress](std::uint64_t d, std::uint64_t t) { progress.emplace_back(d, t); }, map));
    // The step is 2000 / 400 = 5, so reports come at 1, 6, 11 and so on up to 1996, which makes
    // 400. The last occurrence, 2000, is off that grid and adds the 401st, so the listener still
    // sees the end.
    ASSERT_EQ(progress.size(), 401u);
    EXPECT_EQ(progress[0].first, 1u);
    EXPECT_EQ(progress[1].first, 6u);
    EXPECT_EQ(progress.back().first, 2000u);
}

TEST(SourceOccurrences, CancellationLeavesAPartialMap) {
    const Library library = libraryOf({{"R", {{"B", RepetitionType::Rectangular, 10, 10}}}, {"B", {}}});
    int asked = 0;
    CellOccurrenceMap map;
    // The callback says stop at its 41st question, before the 100 copies are done. The map keeps
    // what was added until then, so a caller must look at the return value to know that it is
    // incomplete.
    EXPECT_FALSE(expandSourceOccurrences(library, {"R"}, [&asked] { return ++asked > 40; }, {}, map));
    ASSERT_EQ(map.count("B"), 1u);
    EXPECT_GT(map.at("B").size(), 0u);
    EXPECT_LT(map.at("B").size(), 100u);

    // Stopped while counting.
    std::unordered_map<const Cell*, std::uint64_t> memo;
    std::unordered_set<const Cell*> active;
    CellNameMap names = {{"R", library.cell_array[0].get()}, {"B", library.cell_array[1].get()}};
    bool stopped = false;
    // A stopped count returns 0, which is also the result for a cell without references; only the
    // stopped flag tells the two apart. The set of active cells must be empty again even after an
    // early stop, or cells left in it would look like part of a cycle to a later count.
    EXPECT_EQ(countDescendantOccurrences(library.cell_array[0].get(), names, memo, active, [] { return true; }, stopped), 0u);
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(active.empty());
}

TEST(SourceOccurrences, HierarchiesDeeperThanTheCallStackAreCounted) {
    // 300,000 cells in one chain: a recursive count would need far more stack
    // than a thread has.
    constexpr std::size_t kDepth = 300000;
    std::vector<std::pair<std::string, std::vector<Ref>>> cells;
    for (std::size_t i = 0; i < kDepth; ++i) {
        std::vector<Ref> refs;
        // The last cell gets no reference, so the chain ends there and C0 has 299,999 descendants.
        if (i + 1 < kDepth) refs.push_back({"C" + std::to_string(i + 1)});
        cells.emplace_back("C" + std::to_string(i), std::move(refs));
    }
    const Library library = libraryOf(cells);
    CellNameMap names;
    for (const auto& cell : library.cell_array) names[cell->name] = cell.get();
    std::unordered_map<const Cell*, std::uint64_t> memo;
    std::unordered_set<const Cell*> active;
    bool stopped = false;
    EXPECT_EQ(countDescendantOccurrences(library.cell_array[0].get(), names, memo, active, {}, stopped), kDepth - 1);
    EXPECT_FALSE(stopped);
    EXPECT_TRUE(active.empty());
    // One stored count for each cell of the chain, so a cell reached again need not be counted
    // again.
    EXPECT_EQ(memo.size(), kDepth);
}

}  // namespace
