/*
 * Exercises polygon and line clipping with 64-bit integer coordinates: load paths into an engine,
 * call Execute, and compare the result with literal points or exact areas. Start vertex, direction
 * and order of returned paths do not matter to the comparisons, because results first pass through
 * canonicalRings or canonicalLine; expected values must therefore be written in that same form.
 * Properties that this normalising hides, such as orientation or a closing copy, are checked on
 * the raw output instead. Several outputs start with a dummy path, so a run that leaves old
 * content behind is noticed.
 */
#include "platform/clipper/Clipper64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// The sum or difference of two such coordinates stays within 62 bits plus sign, so it cannot
// overflow an int64.
constexpr std::int64_t kPartLimit = (std::int64_t{1} << 61) - 1;    // largest coordinate the geometry code admits
// One step past this limit is 2^62, which still fits an int64, so the out-of-range cases can be
// written without overflowing in the test itself.
constexpr std::int64_t kEngineLimit = (std::int64_t{1} << 62) - 1;  // largest the engine takes

// Runs clockwise with y upwards and has no closing copy: rect(0, 0, 10, 10) has a doubleArea of
// -200. Cases that need the opposite direction spell out their points.
Path64 rect(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
    return {{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}};
}

// Twice the signed area, exact for any coordinates the engine takes.
__int128 doubleArea(const Path64& path) {
    __int128 sum = 0;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const Point64& a = path[i];
        // The modulo joins the last point to the first. A closing copy adds only a zero term, and
        // an empty path never reaches the division.
        const Point64& b = path[(i + 1) % path.size()];
        // Widening has to come before the multiplication: two coordinates near 2^62 give a product
        // near 2^124.
        sum += static_cast<__int128>(a.x) * b.y - static_cast<__int128>(b.x) * a.y;
    }
    return sum;
}

// A closed path as a comparable value: without a closing copy, counter-
// clockwise, starting at its smallest point.
Path64 canonicalRing(Path64 path) {
    // The closing copy must go before the rotation below, which would otherwise carry the
    // duplicate into the middle of the ring.
    if (path.size() > 1 && path.front() == path.back()) path.pop_back();
    // Reversing moves the first point, so the direction is settled before the start point is
    // chosen.
    if (doubleArea(path) < 0) std::reverse(path.begin(), path.end());
    auto less = [](const Point64& a, const Point64& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; };
    std::rotate(path.begin(), std::min_element(path.begin(), path.end(), less), path.end());
    return path;
}

// Each ring is normalised before sorting, because the order compares points from the front. An
// outer ring starting at (0, 0) thus comes before its hole starting at (10, 10).
std::vector<Path64> canonicalRings(const Paths64& paths) {
    std::vector<Path64> out;
    for (const Path64& p : paths) out.push_back(canonicalRing(p));
    std::sort(out.begin(), out.end(), [](const Path64& a, const Path64& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](const Point64& p, const Point64& q) {
            return p.x != q.x ? p.x < q.x : p.y < q.y;
        });
    });
    return out;
}

// An open piece as a comparable value: its points, lower end first.
Path64 canonicalLine(Path64 path) {
    // Smaller x wins and y breaks a tie, so (10, 1), (0, 1) turns into (0, 1), (10, 1). The size
    // check also keeps front and back away from an empty path.
    if (path.size() > 1 && (path.back().x < path.front().x || (path.back().x == path.front().x && path.back().y < path.front().y))) {
        std::reverse(path.begin(), path.end());
    }
    return path;
}

TEST(Clipper64, IntersectsAreasWithARectangle) {
    struct Case {
        std::string name;
        Paths64 subjects;
        Path64 clip;
        std::vector<Path64> expected;  // canonical rings
    };
    // In the cut-hole case the clip's left edge x = 15 runs through the hole spanning 10 to 20, so
    // the hole opens into the boundary and one ring of eight points remains. The limit case puts
    // the clip's top one unit below the subject's; a double cannot hold 2^61 - 2 exactly, so any
    // rounding through floating point would show.
    const Case cases[] = {
        {"overlap", {rect(0, 0, 10, 10)}, rect(5, -5, 15, 15), {{{5, 0}, {10, 0}, {10, 10}, {5, 10}}}},
        {"inside, returned without a closing copy", {rect(0, 0, 10, 10)}, rect(-1, -1, 11, 11), {{{0, 0}, {10, 0}, {10, 10}, {0, 10}}}},
        {"disjoint", {rect(0, 0, 10, 10)}, rect(20, 20, 30, 30), {}},
        {"collinear vertex kept", {{{0, 0}, {5, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}}, rect(-1, -1, 11, 11),
         {{{0, 0}, {5, 0}, {10, 0}, {10, 10}, {0, 10}}}},
        {"hole comes back as its own ring", {rect(0, 0, 30, 30), rect(10, 10, 20, 20)}, rect(-1, -1, 31, 31),
         {{{0, 0}, {30, 0}, {30, 30}, {0, 30}}, {{10, 10}, {20, 10}, {20, 20}, {10, 20}}}},
        {"hole cut by the rectangle", {rect(0, 0, 30, 30), rect(10, 10, 20, 20)}, rect(15, 0, 30, 30),
         {{{15, 0}, {30, 0}, {30, 30}, {15, 30}, {15, 20}, {20, 20}, {20, 10}, {15, 10}}}},
        {"near the coordinate limit", {rect(-kPartLimit, -kPartLimit, kPartLimit, kPartLimit)}, rect(0, -kEngineLimit, kEngineLimit, kPartLimit - 1),
         {{{0, -kPartLimit}, {kPartLimit, -kPartLimit}, {kPartLimit, kPartLimit - 1}, {0, kPartLimit - 1}}}},
    };
    for (const Case& c : cases) {
        Clipper64 clipper;
        // Keeping collinear vertices is the default, and the case that expects (5, 0) to survive
        // depends on it.
        EXPECT_TRUE(clipper.PreserveCollinear()) << c.name;
        clipper.AddClip({c.clip});
        clipper.AddSubject(c.subjects);
        Paths64 closed{{{1, 1}}};
        Paths64 open{{{1, 1}}};
        ASSERT_TRUE(clipper.Execute(ClipType::Intersection, FillRule::EvenOdd, closed, open)) << c.name;
        EXPECT_TRUE(open.empty()) << c.name;
        // Checked on the raw rings, since canonicalRing would silently drop a closing copy.
        for (const Path64& ring : closed) EXPECT_FALSE(ring.front() == ring.back()) << c.name;
        EXPECT_EQ(canonicalRings(closed), c.expected) << c.name;
    }
}

TEST(Clipper64, FillRuleDecidesOverlaps) {
    // Two overlapping squares: even-odd leaves the overlap out, non-zero keeps it.
    struct Case {
        FillRule rule;
        __int128 area2;
    };
    // Each square covers 100 and the overlap 5 * 5 = 25: even-odd gives 200 - 2 * 25 = 150,
    // non-zero 200 - 25 = 175. Both are doubled to match doubleArea.
    for (const Case& c : {Case{FillRule::EvenOdd, 2 * 150}, Case{FillRule::NonZero, 2 * 175}}) {
        Clipper64 clipper;
        clipper.AddClip({rect(-100, -100, 100, 100)});
        // Both squares run the same way, so the overlap has winding number two in magnitude: even
        // for one rule, non-zero for the other.
        clipper.AddSubject({rect(0, 0, 10, 10), rect(5, 5, 15, 15)});
        Paths64 closed;
        ASSERT_TRUE(clipper.Execute(ClipType::Intersection, c.rule, closed));
        __int128 total = 0;
        // Signed areas are added, so a hole would be subtracted and the total must come out
        // positive.
        for (const Path64& ring : closed) total += doubleArea(ring);
        EXPECT_TRUE(total == c.area2) << static_cast<int>(c.rule);
    }
}

TEST(Clipper64, CollinearVerticesGoWhenNotPreserved) {
    Clipper64 clipper;
    // With the flag off, (5, 0) on the bottom edge disappears and four corners remain.
    clipper.PreserveCollinear(false);
    clipper.AddClip({rect(-1, -1, 11, 11)});
    clipper.AddSubject({{{0, 0}, {5, 0}, {10, 0}, {10, 10}, {0, 10}}});
    Paths64 closed;
    ASSERT_TRUE(clipper.Execute(ClipType::Intersection, FillRule::EvenOdd, closed));
    EXPECT_EQ(canonicalRings(closed), (std::vector<Path64>{{{0, 0}, {10, 0}, {10, 10}, {0, 10}}}));
}

TEST(Clipper64, IntersectsOpenPathsWithARectangle) {
    struct Case {
        std::string name;
        Path64 line;
        Path64 clip;
        std::vector<Path64> expected;  // canonical lines, sorted
    };
    // The line that goes in and out twice enters at x = 0, leaves at (5, 10), returns at (7, 10)
    // and leaves at x = 10, hence two pieces. In the limit case the clip takes exactly 3 units off
    // each end.
    const Case cases[] = {
        {"crossing", {{-5, 5}, {15, 5}}, rect(0, 0, 10, 10), {{{0, 5}, {10, 5}}}},
        {"inside", {{2, 2}, {8, 8}}, rect(0, 0, 10, 10), {{{2, 2}, {8, 8}}}},
        {"outside", {{20, 2}, {28, 8}}, rect(0, 0, 10, 10), {}},
        {"in and out twice", {{-5, 2}, {5, 2}, {5, 20}, {7, 20}, {7, 8}, {15, 8}}, rect(0, 0, 10, 10),
         {{{0, 2}, {5, 2}, {5, 10}}, {{7, 10}, {7, 8}, {10, 8}}}},
        {"near the coordinate limit", {{-kPartLimit, kPartLimit - 7}, {kPartLimit, kPartLimit - 7}}, rect(-kPartLimit + 3, 0, kPartLimit - 3, kPartLimit),
         {{{-kPartLimit + 3, kPartLimit - 7}, {kPartLimit - 3, kPartLimit - 7}}}},
    };
    for (const Case& c : cases) {
        Clipper64 clipper;
        clipper.AddClip({c.clip});
        clipper.AddOpenSubject({c.line});
        Paths64 closed;
        Paths64 open;
        ASSERT_TRUE(clipper.Execute(ClipType::Intersection, FillRule::EvenOdd, closed, open)) << c.name;
        EXPECT_TRUE(closed.empty()) << c.name;
        std::vector<Path64> lines;
        for (const Path64& p : open) lines.push_back(canonicalLine(p));
        // Comparing the first x is enough here: the only case with two pieces has them starting at
        // 0 and 7.
        std::sort(lines.begin(), lines.end(), [](const Path64& a, const Path64& b) { return a.front().x < b.front().x; });
        EXPECT_EQ(lines, c.expected) << c.name;
    }
}

TEST(Clipper64, ClosedAndOpenSubjectsInOneRun) {
    Clipper64 clipper;
    clipper.AddClip({rect(0, 0, 10, 10)});
    clipper.AddSubject({rect(5, 5, 20, 20)});
    // The line at y = 1 passes below the square, which starts at y = 5, so neither result
    // influences the other.
    clipper.AddOpenSubject({{{-5, 1}, {20, 1}}});
    Paths64 closed;
    Paths64 open;
    ASSERT_TRUE(clipper.Execute(ClipType::Intersection, FillRule::EvenOdd, closed, open));
    EXPECT_EQ(canonicalRings(closed), (std::vector<Path64>{{{5, 5}, {10, 5}, {10, 10}, {5, 10}}}));
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(canonicalLine(open[0]), (Path64{{0, 1}, {10, 1}}));

    // The input stays for another run until it is cleared.
    Paths64 again;
    // This overload has no output for open paths; the open subject still loaded must not make it
    // fail.
    ASSERT_TRUE(clipper.Execute(ClipType::Intersection, FillRule::EvenOdd, again));
    EXPECT_EQ(canonicalRings(again), canonicalRings(closed));
    clipper.Clear();
    // Both outputs still hold paths from the earlier runs, so this also shows that a successful
    // empty run clears them.
    ASSERT_TRUE(clipper.Execute(ClipType::Intersection, FillRule::EvenOdd, again, open));
    EXPECT_TRUE(again.empty());
    EXPECT_TRUE(open.empty());
}

TEST(Clipper64, NothingToClipIsAnEmptySuccess) {
    struct Case {
        std::string name;
        Paths64 subjects;
        Paths64 openSubjects;
        Paths64 clips;
    };
    // A closed path of two points or of three equal points encloses nothing. Without a clip even
    // valid subjects give nothing, as an intersection needs both sides.
    const Case cases[] = {
        {"no paths", {}, {}, {}},
        {"degenerate subject only", {{{0, 0}, {5, 5}}}, {}, {}},
        {"degenerate open subject and clip", {}, {{{1, 1}}}, {{{0, 0}, {0, 0}, {0, 0}}}},
        {"no clip", {rect(0, 0, 10, 10)}, {{{0, 1}, {5, 1}}}, {}},
    };
    for (const Case& c : cases) {
        Clipper64 clipper;
        clipper.AddSubject(c.subjects);
        clipper.AddOpenSubject(c.openSubjects);
        clipper.AddClip(c.clips);
        Paths64 closed{{{1, 1}}};
        Paths64 open{{{1, 1}}};
        EXPECT_TRUE(clipper.Execute(ClipType::Intersection, FillRule::EvenOdd, closed, open)) << c.name;
        EXPECT_TRUE(closed.empty()) << c.name;
        EXPECT_TRUE(open.empty()) << c.name;
    }
}

TEST(Clipper64, FailureIsNotAnEmptyResult) {
    struct Case {
        std::string name;
        ClipType type;
        Paths64 subjects;
        Paths64 openSubjects;
        Path64 clip;
    };
    // The first three cases exceed the range in a subject, an open subject and the clip in turn.
    // The last two have valid coordinates and fail because of the requested operation.
    const Case cases[] = {
        {"subject beyond the engine's range", ClipType::Intersection, {rect(0, 0, kEngineLimit + 1, 10)}, {}, rect(0, 0, 5, 5)},
        {"open subject beyond the range", ClipType::Intersection, {}, {{{-kEngineLimit - 1, 1}, {3, 1}}}, rect(0, 0, 5, 5)},
        {"clip beyond the range", ClipType::Intersection, {rect(0, 0, 10, 10)}, {}, rect(0, INT64_MIN, 5, 5)},
        {"clip type not offered", ClipType::Difference, {rect(0, 0, 10, 10)}, {}, rect(0, 0, 5, 5)},
        {"open subject in a union", ClipType::Union, {rect(0, 0, 10, 10)}, {{{0, 1}, {5, 1}}}, rect(0, 0, 5, 5)},
    };
    for (const Case& c : cases) {
        Clipper64 clipper;
        clipper.AddClip({c.clip});
        clipper.AddSubject(c.subjects);
        clipper.AddOpenSubject(c.openSubjects);
        Paths64 closed{{{1, 1}}};
        Paths64 open{{{1, 1}}};
        EXPECT_FALSE(clipper.Execute(c.type, FillRule::EvenOdd, closed, open)) << c.name;
        EXPECT_TRUE(closed.empty()) << c.name;
        EXPECT_TRUE(open.empty()) << c.name;
        PolyTree64 tree;
        // Runs again on the paths still loaded, so the tree overload must report the same failure.
        EXPECT_FALSE(clipper.Execute(c.type, FillRule::EvenOdd, tree)) << c.name;
        EXPECT_EQ(tree.Count(), 0u) << c.name;
    }
}

// Rings of a tree level by level: (depth, hole flag, canonical ring).
struct TreeRing {
    unsigned level;
    // Kept separately because canonicalRing turns every ring counter-clockwise and so loses the
    // orientation.
    bool hole;
    Path64 ring;
    friend bool operator==(const TreeRing&, const TreeRing&) = default;
};

// Records a node before its children. The root passed in is not recorded itself, so the outermost
// rings carry level 1.
void flatten(const PolyPath64& node, std::vector<TreeRing>& out) {
    for (const auto& child : node) {
        out.push_back({child->Level(), child->IsHole(), canonicalRing(child->Polygon())});
        flatten(*child, out);
    }
}

TEST(Clipper64, UnionIntoATreeNestsHolesInTheirRings) {
    struct Case {
        std::string name;
        Paths64 subjects;
        std::vector<TreeRing> expected;  // depth first
    };
    // The path walks the outer square, crosses a slit from (0, 0) to (25, 25), walks the inner
    // square the opposite way and returns along the slit. The inner winding cancels to zero, which
    // makes it a hole.
    const Path64 keyhole = {{0, 0}, {100, 0}, {100, 100}, {0, 100}, {0, 0}, {25, 25}, {25, 75}, {75, 75}, {75, 25}, {25, 25}};
    // Visits (10, 10) twice; the two squares share only that point.
    const Path64 cornerSquares = {{0, 0}, {10, 0}, {10, 10}, {20, 10}, {20, 20}, {10, 20}, {10, 10}, {0, 10}};
    // For the island, rect contributes -1, the opposite hole +1 and the inner rect -1, so the
    // windings from outside in are -1, 0 and -1.
    const Case cases[] = {
        {"keyhole: one ring with one hole",
         {keyhole},
         {{1, false, {{0, 0}, {100, 0}, {100, 100}, {0, 100}}}, {2, true, {{25, 25}, {75, 25}, {75, 75}, {25, 75}}}}},
        {"squares meeting at a corner stay two rings",
         {cornerSquares},
         {{1, false, {{0, 0}, {10, 0}, {10, 10}, {0, 10}}}, {1, false, {{10, 10}, {20, 10}, {20, 20}, {10, 20}}}}},
        {"island in a hole",
         {rect(0, 0, 30, 30), {{10, 10}, {20, 10}, {20, 20}, {10, 20}}, rect(13, 13, 17, 17)},  // hole runs the other way
         {{1, false, {{0, 0}, {30, 0}, {30, 30}, {0, 30}}},
          {2, true, {{10, 10}, {20, 10}, {20, 20}, {10, 20}}},
          {3, false, {{13, 13}, {17, 13}, {17, 17}, {13, 17}}}}},
    };
    for (const Case& c : cases) {
        Clipper64 clipper;
        clipper.AddSubject(c.subjects);
        PolyTree64 tree;
        // No clip is loaded: the union resolves the subjects among themselves.
        ASSERT_TRUE(clipper.Execute(ClipType::Union, FillRule::NonZero, tree)) << c.name;
        std::vector<TreeRing> rings;
        flatten(tree, rings);
        // Siblings in these cases start at different x values, so level and first x fix the order.
        std::sort(rings.begin(), rings.end(), [](const TreeRing& a, const TreeRing& b) {
            return a.level != b.level ? a.level < b.level : a.ring.front().x < b.ring.front().x;
        });
        EXPECT_EQ(rings, c.expected) << c.name;
        // Uses the unnormalised polygon, and must hold even for subjects built clockwise by rect.
        for (const auto& child : tree) EXPECT_GT(doubleArea(child->Polygon()), 0) << c.name;  // outer rings positive
    }
}

TEST(Clipper64, XorLeavesWhatOnlyOneSideCovers) {
    Clipper64 same;
    same.AddSubject({rect(0, 0, 10, 10)});
    // The same square with an extra collinear vertex and the opposite direction; neither
    // difference may leave a sliver.
    same.AddClip({{{0, 0}, {5, 0}, {10, 0}, {10, 10}, {0, 10}}});
    Paths64 closed{{{1, 1}}};
    ASSERT_TRUE(same.Execute(ClipType::Xor, FillRule::NonZero, closed));
    EXPECT_TRUE(closed.empty());

    Clipper64 shifted;
    shifted.AddSubject({rect(0, 0, 10, 10)});
    shifted.AddClip({rect(5, 0, 15, 10)});
    PolyTree64 tree;
    ASSERT_TRUE(shifted.Execute(ClipType::Xor, FillRule::NonZero, tree));
    __int128 total = 0;
    // The strips 0 to 5 and 10 to 15 remain, each 5 * 10 = 50, so the doubled total is 200.
    for (const auto& child : tree) total += doubleArea(child->Polygon());
    EXPECT_EQ(tree.Count(), 2u);
    EXPECT_TRUE(total == 2 * 100);
}

}  // namespace
