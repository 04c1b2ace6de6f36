/*
 * Exercises CompactArray, a pointer-sized replacement for std::vector, through growth, copy, move,
 * resize and assignment, and then the lookup of GDSII properties by attribute number. One array is
 * carried through the first test, so each step starts from the contents the previous one left.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gdsii/GdsCompactArray.h"
#include "platform/gdsii/GdsLibrary.h"

using tv::gdsii::CompactArray;
using tv::gdsii::GdsProperty;

namespace {

std::vector<std::string> items(const CompactArray<std::string>& a) { return {a.begin(), a.end()}; }

}  // namespace

TEST(GdsCompactArray, BehavesAsAVectorOfItsItems) {
    CompactArray<std::string> a;
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a.begin(), a.end());
    EXPECT_EQ(sizeof a, sizeof(void*)) << "one pointer in every element that holds one";

    // Long texts live on the heap: moves and copies must keep them whole.
    const std::string longText(40, 'x');
    for (int i = 0; i < 9; ++i) a.push_back(longText + std::to_string(i));
    // The argument refers into the array's own storage. If the push reallocates, the item must be
    // copied before the old block goes; checking front and back shows that both survive.
    a.push_back(a[0]);  // an item of the array itself, while it grows
    ASSERT_EQ(a.size(), 10u);
    EXPECT_EQ(a.back(), longText + "0");
    EXPECT_EQ(a.front(), longText + "0");

    CompactArray<std::string> copy = a;
    EXPECT_EQ(copy, a);
    copy[3] = "changed";
    EXPECT_NE(copy, a);
    EXPECT_EQ(a[3], longText + "3");

    CompactArray<std::string> moved = std::move(copy);
    // A moved-from array must be empty, which is more than the standard promises for a moved-from
    // std::string.
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(moved[3], "changed");
    moved = a;
    EXPECT_EQ(moved, a);

    moved.resize(2);
    EXPECT_EQ(items(moved), (std::vector<std::string>{longText + "0", longText + "1"}));
    moved.resize(4, "pad");
    EXPECT_EQ(items(moved), (std::vector<std::string>{longText + "0", longText + "1", "pad", "pad"}));
    moved.assign(3, "same");
    EXPECT_EQ(items(moved), (std::vector<std::string>{"same", "same", "same"}));
    moved = {"a", "b"};
    EXPECT_EQ(items(moved), (std::vector<std::string>{"a", "b"}));
    std::vector<std::string> source = {"p", "q", "r"};
    moved = std::move(source);
    EXPECT_EQ(items(moved), (std::vector<std::string>{"p", "q", "r"}));
    moved.clear();
    EXPECT_TRUE(moved.empty());
    // The arguments go to the string constructor, so (3, 'z') gives "zzz"; it also shows that a
    // cleared array can be filled again.
    moved.emplace_back(3, 'z');
    EXPECT_EQ(items(moved), (std::vector<std::string>{"zzz"}));
}

TEST(GdsCompactArray, PropertiesKeepEveryByteAndFindTheFirstOfAnAttribute) {
    // The explicit length of 4 keeps the trailing NUL, which a plain literal would lose. Attribute
    // 2 occurs twice so that the lookup has to choose, and it returns "ab".
    tv::gdsii::Properties properties = {{2, "ab"}, {15, std::string("1.5\0", 4)}, {2, "later"}};
    ASSERT_NE(tv::gdsii::getGdsProperty(properties, 15), nullptr);
    EXPECT_EQ(*tv::gdsii::getGdsProperty(properties, 15), std::string("1.5\0", 4));
    EXPECT_EQ(*tv::gdsii::getGdsProperty(properties, 2), "ab");
    EXPECT_EQ(tv::gdsii::getGdsProperty(properties, 3), nullptr);
    EXPECT_EQ(tv::gdsii::getGdsProperty(tv::gdsii::Properties{}, 2), nullptr);
}
