/*
 * Checks that ids pushed one at a time collapse into runs from which the same sequence, its size
 * and its order can be read back.
 */
#include "GDS/ShapeIdRuns.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();

TEST(ShapeIdRuns, JoinConsecutiveIdsAndKeepTheOrderGiven) {
    using Run = ShapeIdRuns::Run;
    struct Case {
        std::string name;
        std::vector<std::uint64_t> ids;
        std::vector<Run> runs;
        bool rising;
    };
    // A run is {first id, length}. In {1, 2, 2, 3} the second 2 does not extend {1, 2}, so it
    // opens {2, 2}, and the repeat makes rising false. A gap alone, as from 2 to 5, only starts a
    // new run and leaves rising true.
    const Case cases[] = {
        {"none", {}, {}, true},
        {"one", {7}, {{7, 1}}, true},
        {"consecutive", {1, 2, 3, 4}, {{1, 4}}, true},
        {"a gap", {1, 2, 5, 6}, {{1, 2}, {5, 2}}, true},
        {"falling", {3, 2, 1}, {{3, 1}, {2, 1}, {1, 1}}, false},
        {"a repeat", {1, 2, 2, 3}, {{1, 2}, {2, 2}}, false},
        {"a later run overlapping an earlier", {1, 2, 3, 9, 2, 3}, {{1, 3}, {9, 1}, {2, 2}}, false},
        {"from zero", {0, 1, 2}, {{0, 3}}, true},
        {"the largest id does not wrap to zero", {kLast - 1, kLast, 0}, {{kLast - 1, 2}, {0, 1}}, false},
    };
    for (const Case& c : cases) {
        ShapeIdRuns runs;
        for (std::uint64_t id : c.ids) runs.push_back(id);
        EXPECT_EQ(runs.runs(), c.runs) << c.name;
        EXPECT_EQ(runs.size(), c.ids.size()) << c.name;
        EXPECT_EQ(runs.empty(), c.ids.empty()) << c.name;
        EXPECT_EQ(runs.rising(), c.rising) << c.name;
        EXPECT_EQ(runs.expanded(), c.ids) << c.name;
    }
}

}  // namespace
