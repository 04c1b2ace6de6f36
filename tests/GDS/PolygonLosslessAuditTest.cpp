/*
 * Exercises the audit of single polygon contours, which cleans a contour, converts it to a polygon
 * with holes or refuses it. Contours are written as integer points and turned into library
 * polygons for the whole audit, or into native points for the simplicity test and the hole
 * conversion called directly. The audit answers in three places: the polygon's own point list,
 * edited in place, a map of converted polygons keyed by address, and a failure code with its
 * message. Because of that editing, a repeated run needs a freshly built polygon. Generators
 * supply large contours, and a merge-based conversion serves as the reference for verdicts and
 * shapes.
 */
#include "GDS/PolygonLosslessAudit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <utility>

#include "platform/klayout/Region.h"

namespace {

using tv::gdsii::Library;
using tv::gdsii::Polygon;
using tv::gdsii::Vec2;

// Contours are written in database units of 1 nm and stored, as the reader
// stores them, in micrometres.
using Dbu = std::vector<std::pair<long long, long long>>;
// The database unit in metres that the tests pass to the audit. It has to agree with the factor
// 1e-3 in polygonOf, since 1e-3 micrometres are 1e-9 metres.
constexpr double kNm = 1e-9;

std::unique_ptr<Polygon> polygonOf(const Dbu& points, std::uint32_t layer = 1, std::uint32_t datatype = 0) {
    auto polygon = std::make_unique<Polygon>();
    // A coordinate of 15 is stored as 0.015. The input is long long so that a case can go beyond
    // the range of native coordinates.
    for (auto [x, y] : points) polygon->point_array.push_back({static_cast<double>(x) * 1e-3, static_cast<double>(y) * 1e-3});
    polygon->tag = tv::gdsii::makeTag(layer, datatype);
    return polygon;
}

// The inverse of polygonOf. Rounding is needed because a value such as 0.015 has no exact binary
// form and may not return to exactly 15 when multiplied.
Dbu dbuOf(const Polygon& polygon) {
    Dbu points;
    for (const Vec2& p : polygon.point_array) points.emplace_back(std::llround(p.x * 1e3), std::llround(p.y * 1e3));
    return points;
}

// Narrows to db::Coord without a check, so the contour must fit the native range.
std::vector<db::Point> nativeOf(const Dbu& points) {
    std::vector<db::Point> native;
    for (auto [x, y] : points) native.emplace_back(static_cast<db::Coord>(x), static_cast<db::Coord>(y));
    return native;
}

// n vertices on a circle of radius 100000 units: simple and convex.
Dbu circle(std::size_t n) {
    Dbu points;
    // The start is not repeated at the end. With 20000 vertices neighbours are still about 31
    // units apart, so rounding does not make them coincide.
    for (std::size_t i = 0; i < n; ++i) {
        const double a = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
        points.emplace_back(std::llround(100000 * std::cos(a)), std::llround(100000 * std::sin(a)));
    }
    return points;
}

// A comb: the bottom edge through (2i, 0), the top edge back through
// (2i + 1, 10), except that top vertex `dent` drops to y = dentY. With dentY 0
// it touches the bottom edge between two of its vertices; below 0 it
// crosses it.
Dbu comb(std::size_t vertices, long long dentY) {
    // The contour has m + 1 bottom and m top vertices, 2m + 1 in all: 21 gives 21 points, while
    // 300 gives 301.
    const long long m = static_cast<long long>(vertices / 2);
    Dbu points;
    for (long long i = 0; i <= m; ++i) points.emplace_back(2 * i, 0);
    // Top vertices have odd x and bottom ones even x, so a dent meets the inside of an edge and
    // not a vertex. For 21 vertices it is at x = 11, between 10 and 12.
    for (long long i = m - 1; i >= 0; --i) points.emplace_back(2 * i + 1, i == m / 2 ? dentY : 10);
    return points;
}

// The outer square runs counterclockwise and the inner one clockwise, joined by a cut along y = 50
// that is walked both ways. The points (0, 50) and (25, 50) therefore occur twice, although the
// contour is acceptable.
const Dbu kKeyhole = {{0, 0},   {100, 0}, {100, 100}, {0, 100}, {0, 50},  {25, 50},
                      {25, 75}, {75, 75}, {75, 25},   {25, 25}, {25, 50}, {0, 50}};

TEST(PolygonLosslessAudit, CleansConvertsOrRefusesEachContour) {
    const std::string notLossless = "含有无法无损清理的折返边或退化轮廓";
    const std::string repeated = "含有无法保持面积和孔洞结构的重复顶点轮廓";
    const std::string notSimple = "存在无法保持面积和孔洞结构的自交、重合边或退化轮廓";
    Dbu twisted = circle(300);
    // Neighbours 10 and 11 trade places, so the edges 9 to 11 and 10 to 12 of the former circle
    // now cross.
    std::swap(twisted[10], twisted[11]);
    struct Case {
        const char* name;
        Dbu points;
        int code;            // 0: passes
        std::string reason;  // for code 7
        Dbu kept;            // for a pass: the library's point list afterwards
        int holes;           // for a pass: -1 kept as a hull, else holes of the converted polygon
    };
    // The two bow-ties differ in their signed doubled area: the first sums to -400 + 200 = -200,
    // the second to -100 + 100 = 0, so both a nonzero and a zero sum are refused. In the overflow
    // case 3000000000 is above 2147483647, the largest 32-bit coordinate, but still exact as a
    // double.
    const std::vector<Case> cases = {
        {"closing vertex dropped", {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}, 0, "", {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, -1},
        {"repeated neighbours dropped", {{0, 0}, {10, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 10}}, 0, "",
         {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, -1},
        {"straight-through vertex kept", {{0, 0}, {5, 0}, {10, 0}, {10, 10}, {0, 10}}, 0, "",
         {{0, 0}, {5, 0}, {10, 0}, {10, 10}, {0, 10}}, -1},
        {"spike along an edge removed", {{0, 0}, {15, 0}, {10, 0}, {10, 10}, {0, 10}}, 0, "",
         {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, -1},
        {"spike out and back to its base removed", {{0, 0}, {10, 0}, {10, 10}, {5, 10}, {5, 20}, {5, 10}, {0, 10}}, 0, "",
         {{0, 0}, {10, 0}, {10, 10}, {5, 10}, {0, 10}}, -1},
        {"keyhole becomes one hole", kKeyhole, 0, "", kKeyhole, 1},
        {"simple contour above 256 vertices", circle(300), 0, "", circle(300), -1},
        {"fold-back that would leave two vertices", {{0, 0}, {10, 0}, {5, 0}}, 7, notLossless, {}, 0},
        {"two vertices", {{0, 0}, {10, 0}}, 7, notLossless, {}, 0},
        {"squares touching at a corner", {{0, 0}, {10, 0}, {10, 10}, {20, 10}, {20, 20}, {10, 20}, {10, 10}, {0, 10}}, 7,
         repeated, {}, 0},
        {"bow-tie", {{0, 0}, {20, 20}, {20, 0}, {0, 10}}, 7, notSimple, {}, 0},
        {"symmetric bow-tie of zero area", {{0, 0}, {10, 10}, {10, 0}, {0, 10}}, 7, notSimple, {}, 0},
        {"self-intersecting above 256 vertices", twisted, 7, notSimple, {}, 0},
        {"vertex touching an edge above 256 vertices", comb(300, 0), 7, notSimple, {}, 0},
        {"overflow at 1 nm", {{0, 0}, {3000000000LL, 0}, {3000000000LL, 10}, {0, 10}}, 10,
         "GDS polygon coordinate overflows native database coordinates", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Library library;
        std::unique_ptr<Polygon> polygon = polygonOf(c.points, 5, 3);
        ConvertedPolygons converted;
        NativeLayoutResult failure;
        // The polygon index is zero-based, while the message counts from one: index 1 appears as
        // the second polygon.
        const bool passed = auditPolygonLossless(library, "TOP", 1, polygon.get(), kNm, converted, failure);
        EXPECT_EQ(passed, c.code == 0);
        if (c.code == 0) {
            EXPECT_EQ(dbuOf(*polygon), c.kept);
            if (c.holes < 0) {
                // A contour kept as a hull gets no entry in the map; its cleaned point list is the
                // whole result.
                EXPECT_TRUE(converted.empty());
            } else {
                ASSERT_EQ(converted.size(), 1u);
                EXPECT_EQ(converted.at(polygon.get()).holes(), static_cast<std::size_t>(c.holes));
            }
            continue;
        }
        EXPECT_EQ(failure.code, c.code);
        EXPECT_TRUE(converted.empty());
        if (c.code == 7) {
            // The vertex count is read after the call, so the expected text follows the point list
            // as the audit left it.
            EXPECT_EQ(failure.message, "GDS 导入失败：Cell「TOP」的第 2 个多边形（图层 5，数据类型 3，顶点数 " +
                                           std::to_string(polygon->point_array.size()) + "）" + c.reason +
                                           "。未跳过任何图形，请修复源文件后重新导入。");
        } else {
            // For the overflow the reason column holds the complete message, without cell, layer
            // or vertex count.
            EXPECT_EQ(failure.message, c.reason);
        }
    }
}

// Looks at the converted polygon itself, where the case table checks just the number of holes.
TEST(PolygonLosslessAudit, KeyholeKeepsItsAreaAsOnePolygonWithOneHole) {
    Library library;
    std::unique_ptr<Polygon> polygon = polygonOf(kKeyhole);
    ConvertedPolygons converted;
    NativeLayoutResult failure;
    // A failed audit must end the test here, because at() below would throw without an entry.
    ASSERT_TRUE(auditPolygonLossless(library, "K", 0, polygon.get(), kNm, converted, failure)) << failure.message;
    const db::Polygon& p = converted.at(polygon.get());
    EXPECT_EQ(p.holes(), 1u);
    // 2 * (10000 - 2500) = 15000: the hole is subtracted, and the cut has no area of its own.
    EXPECT_EQ(p.area2(), 2 * (100 * 100 - 50 * 50));
    EXPECT_EQ(p.box(), db::Box(0, 0, 100, 100));
    EXPECT_EQ(p.hole(0).bbox(), db::Box(25, 25, 75, 75));
}

// The map and the failure record are shared by the calls below, so each refusal's code and message
// are checked before the next refusal writes them anew.
TEST(PolygonLosslessAudit, MissingPolygonsDosesAndCoordinates) {
    ConvertedPolygons converted;
    NativeLayoutResult failure;
    Library plain;
    // Without a polygon there is no tag or point list to read, and the message reports layer,
    // datatype and vertex count as 0.
    EXPECT_FALSE(auditPolygonLossless(plain, "C", 4, nullptr, kNm, converted, failure));
    EXPECT_EQ(failure.code, 7);
    EXPECT_EQ(failure.message,
              "GDS 导入失败：Cell「C」的第 5 个多边形（图层 0，数据类型 0，顶点数 0）为空。未跳过任何图形，请修复源文件后重新导入。");

    Library doses;
    // With this library name the audit demands a dose in property 15; an unnamed library accepts
    // polygons without one.
    doses.name = "Layout_Engine.db";
    std::unique_ptr<Polygon> noDose = polygonOf({{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}});
    EXPECT_FALSE(auditPolygonLossless(doses, "C", 2, noDose.get(), kNm, converted, failure));
    EXPECT_EQ(failure.code, 5);
    EXPECT_EQ(failure.message, "GDS 导入失败：Cell「C」的第 3 个多边形的剂量属性 15 无效。");
    // The closing vertex is still there, which shows that the dose is checked before the contour
    // is touched.
    EXPECT_EQ(noDose->point_array.size(), 5u) << "refused before any cleanup";
    // The explicit length of 4 keeps the terminating zero inside the string; without it the
    // constructor would stop after "1.5". The audit has to accept the value in this form.
    noDose->properties = {{15, std::string("1.5\0", 4)}};
    EXPECT_TRUE(auditPolygonLossless(doses, "C", 2, noDose.get(), kNm, converted, failure)) << failure.message;

    std::unique_ptr<Polygon> notANumber = polygonOf({{0, 0}, {10, 0}, {10, 10}});
    // Only y is replaced, so one bad coordinate is enough for the refusal.
    notANumber->point_array.set(1, {notANumber->point_array[1].x, std::numeric_limits<double>::quiet_NaN()});
    EXPECT_FALSE(auditPolygonLossless(plain, "C", 0, notANumber.get(), kNm, converted, failure));
    EXPECT_EQ(failure.code, 11);
    EXPECT_EQ(failure.message, "GDS polygon coordinate cannot round-trip through the native DBU");
}

TEST(PolygonLosslessAudit, PairwiseAndSweepAgreeOnSimplicity) {
    struct Case {
        const char* name;
        long long dentY;
        bool simple;
    };
    const Case cases[] = {{"dent clear of the bottom", 5, true},
                          {"dent touching the bottom edge", 0, false},
                          {"dent crossing the bottom edge", -5, false}};
    for (const Case& c : cases) {
        // One size lies below and one above 256 vertices, the size the case table tells apart.
        // Both are odd, so comb returns exactly that many points.
        for (std::size_t vertices : {std::size_t(21), std::size_t(301)}) {
            const Dbu points = comb(vertices, c.dentY);
            std::unique_ptr<Polygon> polygon = polygonOf(points);
            EXPECT_EQ(isSimpleContour(*polygon, nativeOf(points)), c.simple) << c.name << ", " << points.size();
        }
    }
    // Collinear overlapping edges: a contour running back over its own edge.
    for (std::size_t vertices : {std::size_t(21), std::size_t(301)}) {
        // The comb with dentY 5 is simple by itself, so the refusal must come from the four points
        // added here. The edge from (-2, 0) to (1, 0) and the closing edge both lie on part of (0,
        // 0) to (2, 0).
        Dbu points = comb(vertices, 5);
        points.emplace_back(-10, 10);
        points.emplace_back(-10, 0);
        points.emplace_back(-2, 0);  // back over the first bottom edge's line, onto (0, 0)..(2, 0)
        points.emplace_back(1, 0);
        std::unique_ptr<Polygon> polygon = polygonOf(points);
        EXPECT_FALSE(isSimpleContour(*polygon, nativeOf(points))) << points.size();
    }
}

// Two zigzags between y = 0 and y = 10, out and back, crossing at every
// step: a chain of diamonds of alternating orientation.
Dbu braid(std::size_t vertices) {
    // For 10 vertices m is 4: out through (0, 0), (10, 10), (20, 0), (30, 10), (40, 0) and back
    // from (40, 10) to (0, 10), with crossings at x = 5, 15, 25 and 35.
    const long long m = static_cast<long long>(vertices / 2) - 1;
    Dbu points;
    for (long long i = 0; i <= m; ++i) points.emplace_back(10 * i, (i % 2) * 10);
    for (long long i = m; i >= 0; --i) points.emplace_back(10 * i, ((i + 1) % 2) * 10);
    return points;
}

// Two square waves out and back, half a period apart, crossing each other at
// every step along many horizontal edges.
Dbu meander(std::size_t vertices) {
    // Each step adds two points out and two back, so the size is rounded down to a multiple of 4:
    // 10 gives 8 points. There the return edge from (15, 5) to (15, 15) crosses the outward edge
    // at y = 10.
    const long long m = static_cast<long long>(vertices / 4);
    Dbu points;
    for (long long i = 0; i < m; ++i) {
        points.emplace_back(10 * i, 10 * (i % 2));
        points.emplace_back(10 * i + 10, 10 * (i % 2));
    }
    for (long long i = m - 1; i >= 0; --i) {
        points.emplace_back(10 * i + 15, 5 + 10 * ((i + 1) % 2));
        points.emplace_back(10 * i + 5, 5 + 10 * ((i + 1) % 2));
    }
    return points;
}

// A ring of n vertices around a hole of n vertices, joined by a cut there and
// back along y = 0.
Dbu keyholeRing(std::size_t vertices) {
    // Each loop has n + 1 points because its start is repeated, which makes 2 * (n + 1) = vertices
    // for an even size. The closing edge of the contour is the way back through the cut.
    const std::size_t n = vertices / 2 - 1;
    Dbu points;
    for (std::size_t i = 0; i <= n; ++i) {
        const double a = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
        // The last point is set to y = 0 so that it meets the first one exactly and both passes of
        // the cut lie on one line.
        points.emplace_back(std::llround(100000 * std::cos(a)), i == n ? 0 : std::llround(100000 * std::sin(a)));
    }
    for (std::size_t i = 0; i <= n; ++i) {
        // The negative angle walks the inner loop clockwise, so its area is subtracted from the
        // outer one's.
        const double a = -2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
        points.emplace_back(std::llround(50000 * std::cos(a)), i == n ? 0 : std::llround(50000 * std::sin(a)));
    }
    return points;
}

// The conversion as it was before the area of the union was checked first:
// the strictly simple merge decides everything.
bool mergedConversion(const std::vector<db::Point>& native, db::Polygon& out) {
    db::PolygonContour contour;
    contour.assign(native.begin(), native.end(), false, false, true, false);
    // Fewer than three points or a signed area of zero leave nothing to convert.
    if (native.size() < 3 || contour.area2() == 0) return false;
    db::SimplePolygon hull;
    hull.assign_hull(native.begin(), native.end(), false, false);
    db::Region region(hull);
    region.merge();
    // A union in several pieces cannot be stored as one polygon.
    if (region.count() != 1) return false;
    const db::Polygon& merged = *region.begin();
    // A result without holes is refused too, so a plain simple contour also yields false here.
    if (merged.holes() == 0) return false;
    db::area_type sum = 0;
    for (std::size_t c = 0; c < merged.contours(); ++c) sum += merged.contour(c).area2();
    // Holes enter the sum negatively. For the small keyhole 20000 - 5000 = 15000 equals the
    // contour's own doubled area; where loops overlap or run in opposite directions, the union
    // covers a different area than the signed sum.
    if (sum != contour.area2()) return false;
    // Merging the polygon once more and taking the exclusive or with the union must leave nothing,
    // which shows that its hull and holes describe the same point set.
    if (!(db::Region(merged).merged() ^ region).merged().empty()) return false;
    // Copied while region still owns the merged polygon; on each refusal out stays untouched.
    out = merged;
    return true;
}

TEST(PolygonLosslessAudit, ConversionVerdictMatchesTheMergedForm) {
    struct Case {
        const char* name;
        Dbu points;
    };
    std::vector<Case> cases;
    for (std::size_t n : {std::size_t(10), std::size_t(100), std::size_t(600)}) {
        cases.push_back({"braid", braid(n)});
        Dbu twisted = circle(n);
        std::swap(twisted[n / 3], twisted[n / 3 + 1]);
        cases.push_back({"circle with two vertices swapped", twisted});
    }
    for (std::size_t n : {std::size_t(10), std::size_t(100), std::size_t(1000), std::size_t(5000)}) {
        cases.push_back({"keyhole", keyholeRing(n)});
        cases.push_back({"touching comb", comb(n, 0)});
        cases.push_back({"crossing comb", comb(n, -5)});
        cases.push_back({"meander", meander(n)});
    }
    cases.push_back({"small keyhole", kKeyhole});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.points.size()) + " vertices");
        const std::vector<db::Point> native = nativeOf(c.points);
        db::Polygon expected, actual;
        const bool expectedVerdict = mergedConversion(native, expected);
        // The expected verdict is taken from the case name, so a new case must have "keyhole" in
        // its name exactly when it should convert.
        EXPECT_EQ(expectedVerdict, std::string(c.name).find("keyhole") != std::string::npos);
        ASSERT_EQ(convertToHolesLosslessly(native, actual), expectedVerdict);
        if (expectedVerdict) {
            EXPECT_EQ(actual.holes(), expected.holes());
            EXPECT_EQ(actual.area2(), expected.area2());
            // Compares the covered area instead of the vertex lists, so the starting vertex or
            // order of the contours does not matter.
            EXPECT_TRUE((db::Region(actual) ^ db::Region(expected)).merged().empty());
        }
    }
    // The verdict and message of the whole audit for the largest contours.
    for (std::size_t n : {std::size_t(3456), std::size_t(5000)}) {
        Library library;
        // Both sizes are multiples of 4, so meander returns exactly n points and the vertex count
        // in the message can be written as n.
        std::unique_ptr<Polygon> polygon = polygonOf(meander(n));
        ConvertedPolygons converted;
        NativeLayoutResult failure;
        EXPECT_FALSE(auditPolygonLossless(library, "TOP", 0, polygon.get(), kNm, converted, failure));
        EXPECT_EQ(failure.code, 7);
        EXPECT_EQ(failure.message, "GDS 导入失败：Cell「TOP」的第 1 个多边形（图层 1，数据类型 0，顶点数 " +
                                       std::to_string(n) + "）存在无法保持面积和孔洞结构的自交、重合边或退化轮廓。" +
                                       "未跳过任何图形，请修复源文件后重新导入。");
    }
}

// The cancel query is asked inside one long audit, in every step; whichever
// poll answers true ends the audit at once with code 15, and a query that
// never does changes nothing.
TEST(PolygonLosslessAudit, ACancelRaisedInsideOneAuditStopsIt) {
    struct Case {
        const char* name;
        Dbu points;
        bool passes;
    };
    for (const Case& c : {Case{"meander", meander(5000), false}, Case{"keyhole", keyholeRing(5000), true},
                          Case{"crossing comb", comb(5000, -5), false}, Case{"circle", circle(20000), true}}) {
        SCOPED_TRACE(c.name);
        const Library library;
        std::unique_ptr<Polygon> plain = polygonOf(c.points);
        ConvertedPolygons plainConverted;
        NativeLayoutResult plainFailure;
        // The run without a query sets the reference for code, message and number of conversions.
        ASSERT_EQ(auditPolygonLossless(library, "TOP", 0, plain.get(), kNm, plainConverted, plainFailure), c.passes);

        // The counter is raised before it is compared with 0, so the query answers false each time
        // and merely counts how often it is asked.
        std::size_t polls = 0;
        std::unique_ptr<Polygon> asked = polygonOf(c.points);
        ConvertedPolygons askedConverted;
        NativeLayoutResult askedFailure;
        EXPECT_EQ(auditPolygonLossless(library, "TOP", 0, asked.get(), kNm, askedConverted, askedFailure,
                                       [&polls] { return ++polls == 0; }),
                  c.passes);
        EXPECT_EQ(askedFailure.code, plainFailure.code);
        EXPECT_EQ(askedFailure.message, plainFailure.message);
        EXPECT_EQ(askedConverted.size(), plainConverted.size());
        // Every vertex is visited at least three times (spikes, repeats, simplicity).
        EXPECT_GE(polls, 3 * c.points.size() / 4096);

        // Repeats the audit once per poll counted above, so that a cancel is tried at each point
        // where the audit asks.
        for (std::size_t at = 1; at <= polls; ++at) {
            std::size_t asks = 0;
            std::unique_ptr<Polygon> polygon = polygonOf(c.points);
            ConvertedPolygons converted;
            NativeLayoutResult failure;
            EXPECT_FALSE(auditPolygonLossless(library, "TOP", 0, polygon.get(), kNm, converted, failure,
                                              [&asks, at] { return ++asks == at; }))
                << "poll " << at;
            // Equality shows both that the poll was reached and that the audit did not ask again
            // after the true answer.
            EXPECT_EQ(asks, at);
            EXPECT_EQ(failure.code, 15) << "poll " << at;
            EXPECT_EQ(failure.message, "GDS polygon audit cancelled");
            // A cancelled audit must leave no entry, even for the keyhole, which converts when it
            // runs to its end.
            EXPECT_TRUE(converted.empty());
        }
    }
}

}  // namespace
