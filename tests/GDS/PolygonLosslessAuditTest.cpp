#include "GDS/PolygonLosslessAudit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <utility>

namespace {

using tv::gdsii::Library;
using tv::gdsii::Polygon;
using tv::gdsii::Vec2;

// Contours are written in database units of 1 nm and stored, as the reader
// stores them, in micrometres.
using Dbu = std::vector<std::pair<long long, long long>>;
constexpr double kNm = 1e-9;

std::unique_ptr<Polygon> polygonOf(const Dbu& points, std::uint32_t layer = 1, std::uint32_t datatype = 0) {
    auto polygon = std::make_unique<Polygon>();
    for (auto [x, y] : points) polygon->point_array.push_back({static_cast<double>(x) * 1e-3, static_cast<double>(y) * 1e-3});
    polygon->tag = tv::gdsii::makeTag(layer, datatype);
    return polygon;
}

Dbu dbuOf(const Polygon& polygon) {
    Dbu points;
    for (const Vec2& p : polygon.point_array) points.emplace_back(std::llround(p.x * 1e3), std::llround(p.y * 1e3));
    return points;
}

std::vector<db::Point> nativeOf(const Dbu& points) {
    std::vector<db::Point> native;
    for (auto [x, y] : points) native.emplace_back(static_cast<db::Coord>(x), static_cast<db::Coord>(y));
    return native;
}

// n vertices on a circle of radius 100000 units: simple and convex.
Dbu circle(std::size_t n) {
    Dbu points;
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
    const long long m = static_cast<long long>(vertices / 2);
    Dbu points;
    for (long long i = 0; i <= m; ++i) points.emplace_back(2 * i, 0);
    for (long long i = m - 1; i >= 0; --i) points.emplace_back(2 * i + 1, i == m / 2 ? dentY : 10);
    return points;
}

const Dbu kKeyhole = {{0, 0},   {100, 0}, {100, 100}, {0, 100}, {0, 50},  {25, 50},
                      {25, 75}, {75, 75}, {75, 25},   {25, 25}, {25, 50}, {0, 50}};

TEST(PolygonLosslessAudit, CleansConvertsOrRefusesEachContour) {
    const std::string notLossless = "含有无法无损清理的折返边或退化轮廓";
    const std::string repeated = "含有无法保持面积和孔洞结构的重复顶点轮廓";
    const std::string notSimple = "存在无法保持面积和孔洞结构的自交、重合边或退化轮廓";
    Dbu twisted = circle(300);
    std::swap(twisted[10], twisted[11]);
    struct Case {
        const char* name;
        Dbu points;
        int code;            // 0: passes
        std::string reason;  // for code 7
        Dbu kept;            // for a pass: the library's point list afterwards
        int holes;           // for a pass: -1 kept as a hull, else holes of the converted polygon
    };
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
        const bool passed = auditPolygonLossless(library, "TOP", 1, polygon.get(), kNm, converted, failure);
        EXPECT_EQ(passed, c.code == 0);
        if (c.code == 0) {
            EXPECT_EQ(dbuOf(*polygon), c.kept);
            if (c.holes < 0) {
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
            EXPECT_EQ(failure.message, "GDS 导入失败：Cell「TOP」的第 2 个多边形（图层 5，数据类型 3，顶点数 " +
                                           std::to_string(polygon->point_array.size()) + "）" + c.reason +
                                           "。未跳过任何图形，请修复源文件后重新导入。");
        } else {
            EXPECT_EQ(failure.message, c.reason);
        }
    }
}

TEST(PolygonLosslessAudit, KeyholeKeepsItsAreaAsOnePolygonWithOneHole) {
    Library library;
    std::unique_ptr<Polygon> polygon = polygonOf(kKeyhole);
    ConvertedPolygons converted;
    NativeLayoutResult failure;
    ASSERT_TRUE(auditPolygonLossless(library, "K", 0, polygon.get(), kNm, converted, failure)) << failure.message;
    const db::Polygon& p = converted.at(polygon.get());
    EXPECT_EQ(p.holes(), 1u);
    EXPECT_EQ(p.area2(), 2 * (100 * 100 - 50 * 50));
    EXPECT_EQ(p.box(), db::Box(0, 0, 100, 100));
    EXPECT_EQ(p.hole(0).bbox(), db::Box(25, 25, 75, 75));
}

TEST(PolygonLosslessAudit, MissingPolygonsDosesAndCoordinates) {
    ConvertedPolygons converted;
    NativeLayoutResult failure;
    Library plain;
    EXPECT_FALSE(auditPolygonLossless(plain, "C", 4, nullptr, kNm, converted, failure));
    EXPECT_EQ(failure.code, 7);
    EXPECT_EQ(failure.message,
              "GDS 导入失败：Cell「C」的第 5 个多边形（图层 0，数据类型 0，顶点数 0）为空。未跳过任何图形，请修复源文件后重新导入。");

    Library doses;
    doses.name = "Layout_Engine.db";
    std::unique_ptr<Polygon> noDose = polygonOf({{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}});
    EXPECT_FALSE(auditPolygonLossless(doses, "C", 2, noDose.get(), kNm, converted, failure));
    EXPECT_EQ(failure.code, 5);
    EXPECT_EQ(failure.message, "GDS 导入失败：Cell「C」的第 3 个多边形的剂量属性 15 无效。");
    EXPECT_EQ(noDose->point_array.size(), 5u) << "refused before any cleanup";
    noDose->properties = {{15, std::string("1.5\0", 4)}};
    EXPECT_TRUE(auditPolygonLossless(doses, "C", 2, noDose.get(), kNm, converted, failure)) << failure.message;

    std::unique_ptr<Polygon> notANumber = polygonOf({{0, 0}, {10, 0}, {10, 10}});
    notANumber->point_array[1].y = std::numeric_limits<double>::quiet_NaN();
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
        for (std::size_t vertices : {std::size_t(21), std::size_t(301)}) {
            const Dbu points = comb(vertices, c.dentY);
            std::unique_ptr<Polygon> polygon = polygonOf(points);
            EXPECT_EQ(isSimpleContour(*polygon, nativeOf(points)), c.simple) << c.name << ", " << points.size();
        }
    }
    // Collinear overlapping edges: a contour running back over its own edge.
    for (std::size_t vertices : {std::size_t(21), std::size_t(301)}) {
        Dbu points = comb(vertices, 5);
        points.emplace_back(-10, 10);
        points.emplace_back(-10, 0);
        points.emplace_back(-2, 0);  // back over the first bottom edge's line, onto (0, 0)..(2, 0)
        points.emplace_back(1, 0);
        std::unique_ptr<Polygon> polygon = polygonOf(points);
        EXPECT_FALSE(isSimpleContour(*polygon, nativeOf(points))) << points.size();
    }
}

}  // namespace
