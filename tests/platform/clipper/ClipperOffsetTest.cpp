/*
 * Grows and shrinks polygons and thickens lines through ClipperOffset, judging results by net area
 * and by the number of outer rings and holes rather than by exact vertices. A table of cases
 * covers joins and end types; separate tests cover arc precision, reuse of one object across runs,
 * and failing input. Signed area carries the topology: outer rings count as positive, holes as
 * negative.
 */
#include "platform/clipper/ClipperOffset.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

namespace {

__int128 doubleArea(const Path64& path) {
    __int128 sum = 0;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const Point64& a = path[i];
        const Point64& b = path[(i + 1) % path.size()];
        // Widened before multiplying, so the products and their sum stay exact.
        sum += static_cast<__int128>(a.x) * b.y - static_cast<__int128>(b.x) * a.y;
    }
    return sum;
}

double area(const Paths64& paths) {
    __int128 sum = 0;
    // Holes have negative area, so the plain sum is already the net area; only the final halving
    // uses floating point.
    for (const Path64& p : paths) sum += doubleArea(p);
    return static_cast<double>(sum) / 2.0;
}

int outerCount(const Paths64& paths) {
    int n = 0;
    for (const Path64& p : paths) n += doubleArea(p) > 0 ? 1 : 0;
    return n;
}

// A tolerance of 0 demands the exact area. For JoinedBandHasHole that is 1,210,000 - 810,000 =
// 400,000, with one outer ring and one hole.
struct OffsetCase {
    std::string name;
    Path64 path;
    JoinType join;
    EndType end;
    double delta;
    double expectedArea;
    double areaTolerance;
    int outers;
    int holes;
};

// GoogleTest finds this overload by argument type and shows the case name instead of raw bytes.
void PrintTo(const OffsetCase& c, std::ostream* os) { *os << c.name; }

class ClipperOffsetCases : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(ClipperOffsetCases, AreaAndTopology) {
    const OffsetCase& c = GetParam();
    // Miter limit first, then arc tolerance; the latter matters only for the round case.
    ClipperOffset offset(2.0, 10.0);
    offset.AddPath(c.path, c.join, c.end);
    Paths64 solution;
    ASSERT_TRUE(offset.Execute(c.delta, solution));
    EXPECT_NEAR(area(solution), c.expectedArea, c.areaTolerance);
    const int outers = outerCount(solution);
    EXPECT_EQ(outers, c.outers);
    // Whatever is not an outer ring counts as a hole, so a stray zero-area ring would fail here
    // too.
    EXPECT_EQ(static_cast<int>(solution.size()) - outers, c.holes);
}

const Path64 kSquare{{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}};
const Path64 kSegment{{0, 0}, {10000, 0}};
constexpr double kPi = std::numbers::pi;

// A round cap with arc tolerance t loses at most the segments' sagittas: the
// bound below is generous against the engine's own step choice.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ClipperOffsetCases,
    ::testing::Values(
        // Right angles stay below the miter limit of 2, so the corners stay square.
        OffsetCase{"MiterGrowsSquare", kSquare, JoinType::Miter, EndType::Polygon, 100, 1200.0 * 1200.0, 0, 1, 0},
        OffsetCase{"NegativeDeltaShrinks", kSquare, JoinType::Miter, EndType::Polygon, -100, 800.0 * 800.0, 0, 1, 0},
        OffsetCase{"ShrinkToNothing", kSquare, JoinType::Miter, EndType::Polygon, -600, 0, 0, 0, 0},
        OffsetCase{"JoinedBandHasHole", kSquare, JoinType::Miter, EndType::Joined, 50,
                   1100.0 * 1100.0 - 900.0 * 900.0, 0, 1, 1},
        OffsetCase{"ButtEnds", kSegment, JoinType::Miter, EndType::Butt, 500, 10000.0 * 1000.0, 0, 1, 0},
        OffsetCase{"SquareEnds", kSegment, JoinType::Miter, EndType::Square, 500, 11000.0 * 1000.0, 0, 1, 0},
        OffsetCase{"RoundEnds", kSegment, JoinType::Miter, EndType::Round, 500, 10000.0 * 1000.0 + kPi * 500 * 500,
                   2 * 500 * 10.0 * kPi, 1, 0}),
    [](const ::testing::TestParamInfo<OffsetCase>& info) { return info.param.name; });

TEST(ClipperOffset, RoundCapFollowsArcTolerance) {
    // A finer tolerance needs more vertices on the caps.
    auto vertices = [](double tolerance) {
        ClipperOffset offset(2.0, tolerance);
        offset.AddPath(kSegment, JoinType::Miter, EndType::Round);
        Paths64 solution;
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda
        // returns a count.
        EXPECT_TRUE(offset.Execute(5000, solution));
        return solution.empty() ? std::size_t{0} : solution.front().size();
    };
    EXPECT_GT(vertices(1.0), vertices(100.0));
}

TEST(ClipperOffset, SeveralPathsAreOffsetTogetherAndClearEmpties) {
    ClipperOffset offset;
    // The gap between the squares is 4000 wide: growing each by 10 keeps them apart, growing by
    // 2100 closes it, as 2 * 2100 = 4200.
    offset.AddPaths({kSquare, Path64{{5000, 0}, {6000, 0}, {6000, 1000}, {5000, 1000}}}, JoinType::Miter,
                    EndType::Polygon);
    Paths64 solution;
    ASSERT_TRUE(offset.Execute(10, solution));
    EXPECT_EQ(outerCount(solution), 2);
    // Overlapping growth merges into one area.
    ASSERT_TRUE(offset.Execute(2100, solution));
    EXPECT_EQ(outerCount(solution), 1);
    offset.Clear();
    // Having no paths is a success, and the earlier result must be replaced by an empty one.
    ASSERT_TRUE(offset.Execute(10, solution));
    EXPECT_TRUE(solution.empty());
}

TEST(ClipperOffset, OutOfRangeOrNonFiniteFails) {
    constexpr std::int64_t kTooFar = std::int64_t{1} << 62;
    ClipperOffset offset;
    offset.AddPath(Path64{{0, 0}, {kTooFar, 0}}, JoinType::Miter, EndType::Butt);
    // Starts filled, so the check below proves that a failed run empties it.
    Paths64 solution{kSquare};
    EXPECT_FALSE(offset.Execute(10, solution));
    EXPECT_TRUE(solution.empty());

    ClipperOffset finite;
    finite.AddPath(kSquare, JoinType::Miter, EndType::Polygon);
    // The path is valid here, so only the NaN delta can cause the failure.
    EXPECT_FALSE(finite.Execute(std::nan(""), solution));
}

}  // namespace
