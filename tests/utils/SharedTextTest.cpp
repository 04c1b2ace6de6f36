// Shared immutable texts: copies share one block, a change never reaches
// the other holders, and copies may come and go on several threads at once.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "utils/SharedText.h"

namespace {

TEST(SharedText, CopiesShareAndChangesStayWithTheirHolder) {
    const SharedText original("TOP/ORIENT[1:7]/L[5]");
    SharedText copy = original;
    EXPECT_TRUE(copy.sameBlock(original));
    copy += "x";
    EXPECT_EQ(original, "TOP/ORIENT[1:7]/L[5]");
    EXPECT_EQ(copy, "TOP/ORIENT[1:7]/L[5]x");
    SharedText cleared = original;
    cleared.clear();
    EXPECT_TRUE(cleared.empty());
    EXPECT_STREQ(cleared.c_str(), "");
    EXPECT_EQ(original.size(), 20u);
    SharedText moved = std::move(copy);
    EXPECT_EQ(moved, "TOP/ORIENT[1:7]/L[5]x");
    EXPECT_TRUE(SharedText("").empty());
}

TEST(SharedText, ComparesAndPrintsLikeItsCharacters) {
    const SharedText a("Orig_Layer_1");
    EXPECT_EQ(a, std::string("Orig_Layer_1"));
    EXPECT_EQ(std::string("Orig_Layer_1"), a);
    EXPECT_EQ(a, std::string_view("Orig_Layer_1"));
    EXPECT_NE(a, "Orig_Layer_10");
    EXPECT_EQ(a, SharedText(std::string("Orig_Layer_1"))) << "equal text in another block";
    EXPECT_LT(a, SharedText("Orig_Layer_2"));
    EXPECT_LT(SharedText(""), a);
    const std::set<SharedText> ordered{SharedText("b"), SharedText("a"), SharedText("c")};
    EXPECT_EQ(ordered.begin()->str(), "a");
    std::ostringstream out;
    out << a << "|" << SharedText();
    EXPECT_EQ(out.str(), "Orig_Layer_1|");
    EXPECT_EQ(a + ":polygon:3", "Orig_Layer_1:polygon:3");
    const std::string asString = a;
    EXPECT_EQ(asString, "Orig_Layer_1");
    EXPECT_EQ(a.find('_'), 4u);
    // Embedded NULs count as characters.
    EXPECT_NE(SharedText(std::string_view("a\0b", 3)), SharedText("a"));
}

// A loader that names the same table for a million rows makes one block:
// equal texts made one after another on a thread share it, and a text made
// from a moved string keeps every character.
TEST(SharedText, EqualTextsMadeInTurnShareTheirBlock) {
    const std::string table = "chip_Layer_1_with_a_name_past_the_short_string_size";
    const SharedText first(table);
    const SharedText second(table);
    EXPECT_TRUE(second.sameBlock(first));
    EXPECT_EQ(second.hash(), std::hash<std::string_view>()(table));
    const SharedText other("chip_Layer_2");
    EXPECT_FALSE(other.sameBlock(first));
    std::string moved = table;
    const SharedText taken(std::move(moved));
    EXPECT_EQ(taken, table);
    const std::string& asString = taken;
    EXPECT_EQ(&asString, &taken.str()) << "read in place, not copied";
    EXPECT_TRUE(SharedText(std::string()).empty());
}

TEST(SharedText, CopiesComeAndGoOnManyThreads) {
    const SharedText shared("shared by every row of an import");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&shared] {
            std::vector<SharedText> held;
            for (int i = 0; i < 20000; ++i) {
                held.push_back(shared);
                if (held.size() > 64) held.clear();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(shared, "shared by every row of an import");
    SharedText last = shared;
    EXPECT_TRUE(last.sameBlock(shared));
}

}  // namespace
