/*
 * Checks the one comparable form of a polygon ring: smallestRotation picks the start vertex,
 * canonicalRing also ignores direction and a repeated closing point, and toDbuCanonical divides by
 * a unit before giving that same form.
 */
#include <gtest/gtest.h>

#include "canvas/CanonicalRing.h"

namespace {

TEST(CanonicalRing, SmallestRotationComparesXThenYAndKeepsTheEarlierOnTies) {
    // (1, 1) beats (1, 2) on y after a tie on x, so the list starts there and keeps its cyclic
    // order.
    EXPECT_EQ(smallestRotation({{3, 1}, {1, 2}, {1, 1}, {2, 0}}), (DbuRing{{1, 1}, {2, 0}, {3, 1}, {1, 2}}));
    // Two equal rotations: either is the same list.
    EXPECT_EQ(smallestRotation({{1, 1}, {0, 0}, {1, 1}, {0, 0}}), (DbuRing{{0, 0}, {1, 1}, {0, 0}, {1, 1}}));
    EXPECT_EQ(smallestRotation({}), DbuRing{});
}

TEST(CanonicalRing, StartVertexDirectionAndClosingPointDoNotMatter) {
    const DbuRing square{{0, 0}, {4, 0}, {4, 4}, {0, 4}};
    const DbuRing expected = canonicalRing(square);
    const struct {
        const char* name;
        DbuRing ring;
    } same[] = {
        {"rotated", {{4, 4}, {0, 4}, {0, 0}, {4, 0}}},
        {"reversed", {{0, 4}, {4, 4}, {4, 0}, {0, 0}}},
        {"closed", {{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 0}}},
        {"reversed and closed", {{4, 0}, {0, 0}, {0, 4}, {4, 4}, {4, 0}}},
    };
    for (const auto& c : same) EXPECT_EQ(canonicalRing(c.ring), expected) << c.name;
    // Collinear points stay: no other normal form is applied.
    EXPECT_NE(canonicalRing({{0, 0}, {2, 0}, {4, 0}, {4, 4}, {0, 4}}), expected);
    EXPECT_NE(canonicalRing({{0, 0}, {4, 0}, {4, 4}, {0, 5}}), expected);
    // The second point counts as the closing point, so one vertex is left.
    EXPECT_EQ(canonicalRing({{7, 7}, {7, 7}}), (DbuRing{{7, 7}}));
}

TEST(CanonicalRing, ToDbuCanonicalRequiresExactInt32Quotients) {
    EXPECT_EQ(toDbuCanonical({{2000, -3000}}, 1000), (DbuRing{{2, -3}}));
    // 1500 / 1000 leaves a remainder, and that one inexact coordinate empties the result.
    EXPECT_TRUE(toDbuCanonical({{1500, 0}}, 1000).empty());
    EXPECT_TRUE(toDbuCanonical({{0, 0}}, 0).empty());
    // With limit = 2^31, limit - 1 is INT32_MAX and -limit is INT32_MIN, so both fit, while +limit
    // is one too large.
    const std::int64_t limit = std::int64_t{1} << 31;
    EXPECT_EQ(toDbuCanonical({{(limit - 1) * 10, -limit * 10}}, 10), (DbuRing{{INT32_MAX, INT32_MIN}}));
    EXPECT_TRUE(toDbuCanonical({{limit * 10, 0}}, 10).empty());
    EXPECT_EQ(toDbuCanonical({{0, 0}, {0, 4000}, {4000, 4000}, {4000, 0}}, 1000),
              canonicalRing({{0, 0}, {4, 0}, {4, 4}, {0, 4}}));
}

}  // namespace
