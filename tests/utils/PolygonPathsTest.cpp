/*
 * Checks the helpers that prepare polygon outlines: closing them, converting them to Clipper
 * paths, cutting them at repeated vertices and removing points that lie on a straight line.
 * Cleaning chains the last two, first the cut and then the removal. Results are compared exactly,
 * including start vertex, loop order and closing point, so a rotated but equal ring fails. The
 * collinear step also prints messages, and those are checked as part of its behaviour.
 */
#include "utils/PolygonPaths.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "shapes/ShapePoint.h"

namespace {

using Contour = std::vector<ShapePoint>;

// A path counts as closed when its last point equals its first, so closing twice adds nothing.
// Below three points there is no area to enclose and the path is left alone.
TEST(PolygonPaths, ClosePathAppendsTheFirstPointOnlyToOpenPathsOfThreeOrMore) {
    struct Case {
        std::string name;
        Contour path;
        Contour expected;
    };
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"one point", {{1, 1}}, {{1, 1}}},
        {"two points", {{0, 0}, {5, 0}}, {{0, 0}, {5, 0}}},
        {"open triangle", {{0, 0}, {5, 0}, {0, 5}}, {{0, 0}, {5, 0}, {0, 5}, {0, 0}}},
        {"closed triangle", {{0, 0}, {5, 0}, {0, 5}, {0, 0}}, {{0, 0}, {5, 0}, {0, 5}, {0, 0}}},
        {"open square", {{0, 0}, {9, 0}, {9, 9}, {0, 9}}, {{0, 0}, {9, 0}, {9, 9}, {0, 9}, {0, 0}}},
    };
    for (const Case& c : cases) {
        Contour path = c.path;
        closePath(path);
        EXPECT_EQ(path, c.expected) << c.name;
        // closedCopy must give the same result as closing in place, while its argument stays as it
        // was.
        EXPECT_EQ(closedCopy(c.path), c.expected) << c.name;
    }
    // The same call has to work on Clipper's own path type too.
    Path64 clipperPath{{0, 0}, {5, 0}, {0, 5}};
    closePath(clipperPath);
    EXPECT_EQ(clipperPath, (Path64{{0, 0}, {5, 0}, {0, 5}, {0, 0}}));
}

TEST(PolygonPaths, ConvertsContoursUnchanged) {
    // The extreme values expose any detour through double, which cannot hold the largest 64-bit
    // integer exactly.
    constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int64_t>::max();
    const Contour contour{{lo, hi}, {0, -1}, {hi, lo}, {lo, hi}};
    const Path64 path{{lo, hi}, {0, -1}, {hi, lo}, {lo, hi}};
    EXPECT_EQ(toPath64(contour), path);
    EXPECT_EQ(toPaths64(contour), Paths64{path});
    // An empty contour still becomes one empty path, not an empty list.
    EXPECT_EQ(toPaths64(Contour{}), Paths64{Path64{}});

    const Paths64 front{{{1, 1}}, {{2, 2}}};
    const Paths64 back{{{3, 3}}};
    EXPECT_EQ(appendPaths(front, back), (Paths64{{{1, 1}}, {{2, 2}}, {{3, 3}}}));
    EXPECT_EQ(appendPaths({}, back), back);
}

// In the figure eight, (10,10) stands at indexes 1 and 4. The points between them form the first
// loop; the rest runs on from index 4 through (0,20), wraps to (0,0) and returns to (10,10). Each
// loop therefore starts and ends at the repeated vertex. The closing point of a closed input is
// not taken as a repeat of its own.
TEST(PolygonPaths, SplitsAtRepeatedVertices) {
    struct Case {
        std::string name;
        Path64 path;
        Paths64 expected;
    };
    const std::vector<Case> cases = {
        {"figure eight",
         {{0, 0}, {10, 10}, {20, 0}, {20, 20}, {10, 10}, {0, 20}},
         {{{10, 10}, {20, 0}, {20, 20}, {10, 10}}, {{10, 10}, {0, 20}, {0, 0}, {10, 10}}}},
        {"figure eight handed in closed, cut as its ring",
         {{0, 0}, {10, 10}, {20, 0}, {20, 20}, {10, 10}, {0, 20}, {0, 0}},
         {{{10, 10}, {20, 0}, {20, 20}, {10, 10}}, {{10, 10}, {0, 20}, {0, 0}, {10, 10}}}},
        {"three loops through one vertex, in path order",
         {{0, 0}, {5, 1}, {5, -1}, {0, 0}, {-5, 1}, {-5, -1}, {0, 0}, {1, 5}, {-1, 5}},
         {{{0, 0}, {5, 1}, {5, -1}, {0, 0}}, {{0, 0}, {-5, 1}, {-5, -1}, {0, 0}}, {{0, 0}, {1, 5}, {-1, 5}, {0, 0}}}},
        {"no repeated vertex", {{0, 0}, {9, 0}, {9, 9}}, {{{0, 0}, {9, 0}, {9, 9}, {0, 0}}}},
        {"already closed", {{0, 0}, {9, 0}, {9, 9}, {0, 0}}, {{{0, 0}, {9, 0}, {9, 9}, {0, 0}}}},
        {"back-tracking spike", {{0, 0}, {9, 0}, {9, 9}, {9, 0}}, {{{9, 0}, {9, 9}, {9, 0}}, {{9, 0}, {0, 0}, {9, 0}}}},
        {"empty", {}, {{}}},
        {"one point", {{4, 4}}, {{{4, 4}}}},
    };
    for (const Case& c : cases) EXPECT_EQ(splitAtRepeatedVertices(c.path), c.expected) << c.name;

    // Loops of all inputs land in one flat list in input order. The empty path keeps its empty
    // entry, and the open triangle comes back closed.
    EXPECT_EQ(splitPathsAtRepeatedVertices({cases[0].path, {}, {{1, 1}, {2, 1}, {2, 2}}}),
              (Paths64{{{10, 10}, {20, 0}, {20, 20}, {10, 10}}, {{10, 10}, {0, 20}, {0, 0}, {10, 10}}, {}, {{1, 1}, {2, 1}, {2, 2}, {1, 1}}}));
}

// Each point is judged by its neighbours in the input, not by those that survive. In the spike,
// the first (10,10) lies between (10,0) and (10,20) and goes, the tip goes too, and the second
// (10,10) turns towards (0,10) and stays. If an end point is removed, the ring is closed again at
// its new first point: dropping (10,0) makes (20,0) both start and end. Three points are returned
// untouched, not even closed.
TEST(PolygonPaths, RemovesCollinearPointsAgainstTheInputNeighbours) {
    // The square of this side is 2^64, one more than an unsigned 64-bit integer can hold.
    constexpr std::int64_t big = std::int64_t{1} << 32;
    struct Case {
        std::string name;
        Path64 path;
        Path64 expected;
        std::string printed;
    };
    const std::vector<Case> cases = {
        {"inner point of an edge",
         {{0, 0}, {10, 0}, {20, 0}, {20, 10}, {0, 10}, {0, 0}},
         {{0, 0}, {20, 0}, {20, 10}, {0, 10}, {0, 0}},
         ""},
        {"first point in the middle of an edge",
         {{10, 0}, {20, 0}, {20, 10}, {0, 10}, {0, 0}, {10, 0}},
         {{20, 0}, {20, 10}, {0, 10}, {0, 0}, {20, 0}},
         "第一个点去除"},
        {"last point of an open path",
         {{0, 0}, {20, 0}, {20, 10}, {0, 10}, {0, 5}},
         {{0, 0}, {20, 0}, {20, 10}, {0, 10}, {0, 0}},
         "最后一个点去除"},
        {"a straight run loses every inner point at once",
         {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {4, 4}, {0, 4}},
         {{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 0}},
         ""},
        {"back-tracking spike",
         {{0, 0}, {10, 0}, {10, 10}, {10, 20}, {10, 10}, {0, 10}, {0, 0}},
         {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}},
         ""},
        {"three collinear points stay", {{0, 0}, {1, 1}, {2, 2}}, {{0, 0}, {1, 1}, {2, 2}}, ""},
        {"closed, all collinear", {{0, 0}, {10, 0}, {20, 0}, {0, 0}}, {}, "第一个点去除最后一个点去除"},
        // 64-bit products would wrap to zero here and drop real corners.
        {"corners of a 2^32 square", {{0, 0}, {big, 0}, {big, big}, {0, big}, {0, 0}}, {{0, 0}, {big, 0}, {big, big}, {0, big}, {0, 0}}, ""},
    };
    for (const Case& c : cases) {
        // Capturing afresh for each case ties the text to that one call. The messages carry no
        // line break, so two of them run together.
        testing::internal::CaptureStdout();
        const Paths64 out = removeCollinearPoints({c.path});
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.name;
        // One path comes out for the one put in, even when every point is gone: the result is then
        // a list with one empty path.
        EXPECT_EQ(out, Paths64{c.expected}) << c.name;
    }
}

// The cut at (10,10) gives a right loop (10,10), (20,0), (20,10), (20,20), from which (20,10) is
// then dropped.
TEST(PolygonPaths, CleaningSplitsThenRemovesCollinearPoints) {
    // A figure eight whose right loop has a point in the middle of an edge.
    const Paths64 in{{{0, 0}, {10, 10}, {20, 0}, {20, 10}, {20, 20}, {10, 10}, {0, 20}}};
    testing::internal::CaptureStdout();
    const Paths64 out = cleanPolygonPaths(in);
    // Both loops begin and end at (10,10), a real corner in each, so neither end-point message
    // appears.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(out, (Paths64{{{10, 10}, {20, 0}, {20, 20}, {10, 10}}, {{10, 10}, {0, 20}, {0, 0}, {10, 10}}}));
}

}  // namespace
