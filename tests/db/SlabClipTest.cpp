// The slab clip of the trapezoid pass leaves out the rings that do not reach
// a slab; its pieces must be the clipper's pieces with every ring, in the
// same order and from the same first points, slab by slab. The areas are
// sub fields less shapes as SpatiaLite's difference draws them (as the
// reverse tone stores them) and hand-made rings with many local minima at
// one height.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cutgeometry/SlabClip.h"
#include "cutgeometry/SubFieldGrid.h"
#include "cutgeometry/TrapezoidDecomposition.h"
#include "geoformat/GeometryText.h"
#include "platform/clipper/Clipper64.h"
#include "spatialite/SpatialiteFixture.h"

namespace {

using tvtest::SqliteTestConnection;

std::string ringText(const Path64& ring) {
    std::string text;
    for (const Point64& p : ring) text += (text.empty() ? "" : ",") + std::to_string(p.x) + " " + std::to_string(p.y);
    return text + "," + std::to_string(ring.front().x) + " " + std::to_string(ring.front().y);
}

// Every slab of the area as the pass cuts it; the number of slabs that a ring
// does not reach and whose top is no local minimum (those the clip leaves
// rings out of).
int expectSlabsAsWithEveryRing(const Paths64& rings, const std::string& name) {
    const std::vector<std::int64_t> xs = distinctXs(rings);
    const std::vector<std::int64_t> ys = distinctYs(rings);
    const std::optional<std::vector<std::int64_t>> minima = localMinimumHeights(rings);
    SlabClip slabs(rings);
    int thinned = 0;
    for (std::size_t level = 1; level < ys.size(); ++level) {
        const std::int64_t y0 = ys[level - 1], y1 = ys[level];
        const Path64 slab = {{xs.front(), y0}, {xs.front(), y1}, {xs.back(), y1}, {xs.back(), y0}, {xs.front(), y0}};
        EXPECT_EQ(slabs.clip(slab, y0, y1), clipPolygonToRectangle(slab, rings)) << name << ", slab " << y0 << ".." << y1;
        bool apart = false;
        for (const Path64& ring : rings) {
            bool below = true, above = true;
            for (const Point64& p : ring) {
                below = below && p.y < y0;
                above = above && p.y > y1;
            }
            apart = apart || below || above;
        }
        if (apart && minima && !std::binary_search(minima->begin(), minima->end(), y1)) ++thinned;
    }
    return thinned;
}

TEST(SlabClip, LocalMinimumHeightsAreWhereTheClipperStartsItsBounds) {
    struct Case {
        const char* name;
        Paths64 paths;
        std::optional<std::vector<std::int64_t>> heights;
    };
    const std::int64_t far = std::int64_t{1} << 62;
    for (const Case& c : std::vector<Case>{
             {"square", {{{0, 0}, {10, 0}, {10, 10}, {0, 10}}}, std::vector<std::int64_t>{10}},
             {"two peaks of one height", {{{0, 0}, {10, 0}, {10, 10}, {7, 5}, {5, 10}, {3, 5}, {0, 10}}},
              std::vector<std::int64_t>{10}},
             {"peaks of two heights, one a level run",
              {{{0, 0}, {10, 0}, {10, 10}, {8, 10}, {5, 4}, {3, 8}, {0, 3}}},
              std::vector<std::int64_t>{8, 10}},
             {"rings of the same heights", {{{0, 0}, {4, 0}, {4, 6}}, {{10, 2}, {14, 2}, {12, 6}}},
              std::vector<std::int64_t>{6}},
             {"nothing", {}, std::vector<std::int64_t>{}},
             {"out of range", {{{0, 0}, {far, 0}, {0, 10}}}, std::nullopt},
         }) {
        EXPECT_EQ(localMinimumHeights(c.paths), c.heights) << c.name;
    }
}

// Holes on one grid (dozens of local minima at each height, more than the
// clipper sorts in order), corners touching, holes inside holes, and shapes
// reaching over the sub field's edges.
TEST(SlabClip, HandMadeAreasOfManyRings) {
    Paths64 grid = {{{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}}};
    for (std::int64_t i = 0; i < 8; ++i) {
        for (std::int64_t j = 0; j < 8; ++j) {
            const std::int64_t x = 50 + 110 * i, y = 50 + 110 * j + (i % 3 == 0 ? 20 : 0);
            grid.push_back({{x, y}, {x, y + 60}, {x + 60, y + 60}, {x + 60, y}});
        }
    }
    Paths64 corners = {{{0, 0}, {600, 0}, {600, 600}, {0, 600}}};
    for (std::int64_t k = 0; k < 5; ++k) {
        const std::int64_t a = 50 + 100 * k;
        corners.push_back({{a, a}, {a, a + 100}, {a + 100, a + 100}, {a + 100, a}});
    }
    const Paths64 nested = {{{0, 0}, {900, 0}, {900, 900}, {0, 900}},
                            {{100, 100}, {100, 800}, {800, 800}, {800, 100}},
                            {{200, 200}, {700, 200}, {700, 700}, {200, 700}},
                            {{300, 300}, {300, 600}, {600, 600}, {600, 300}},
                            {{50, 820}, {50, 880}, {850, 880}, {850, 820}}};
    int thinned = 0;
    thinned += expectSlabsAsWithEveryRing(grid, "grid of holes");
    thinned += expectSlabsAsWithEveryRing(corners, "holes meeting at corners");
    thinned += expectSlabsAsWithEveryRing(nested, "rings in rings");
    EXPECT_GT(thinned, 20);
}

// Sub fields less random rectangles, L shapes, octagons and slanted
// quadrilaterals, some overlapping, some over the edges, many on a common
// grid of heights; the difference is SpatiaLite's, as step 11 makes it.
TEST(SlabClip, SubFieldsLessShapesAsSpatiaLiteDrawsThem) {
    SqliteTestConnection db(":memory:");
    std::mt19937_64 random(20261215);
    int thinned = 0;
    int areas = 0;
    for (int field = 0; field < 40; ++field) {
        const std::int64_t side = 100000;
        const std::int64_t step = field % 2 == 0 ? 5000 : 1;  // heights on a grid, or anywhere
        std::uniform_int_distribution<std::int64_t> place(-5000 / step, (side + 5000) / step);
        std::uniform_int_distribution<std::int64_t> size(1000, 15000);
        std::string shapes;
        const int count = 5 + static_cast<int>(random() % 40);
        for (int k = 0; k < count; ++k) {
            const std::int64_t x = place(random) * step, y = place(random) * step;
            const std::int64_t w = size(random), h = field % 2 == 0 ? 5000 * (1 + random() % 3) : size(random);
            Path64 ring;
            switch (k % 4) {
                case 0: ring = {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}; break;
                case 1: ring = {{x, y}, {x + w, y}, {x + w, y + h / 3}, {x + w / 3, y + h / 3}, {x + w / 3, y + h}, {x, y + h}}; break;
                case 2: {
                    const std::int64_t c = std::min(w, h) / 4;
                    ring = {{x + c, y}, {x + w - c, y}, {x + w, y + c}, {x + w, y + h - c},
                            {x + w - c, y + h}, {x + c, y + h}, {x, y + h - c}, {x, y + c}};
                    break;
                }
                default: ring = {{x, y + h / 5}, {x + w * 4 / 5, y}, {x + w, y + h * 3 / 4}, {x + w / 7, y + h}}; break;
            }
            shapes += (shapes.empty() ? "" : ",") + std::string("((") + ringText(ring) + "))";
        }
        const std::string text = db.text(
            "SELECT AsText(ST_Difference(BuildMbr(0,0," + std::to_string(side) + "," + std::to_string(side) +
            "),ST_Union(GeomFromText('MULTIPOLYGON(" + shapes + ")'))));");
        for (std::size_t at = text.find("(("); at != std::string::npos; at = text.find("((", at + 2)) {
            const std::size_t end = text.find("))", at);
            const Paths64 rings = polygonPathsFromWkt("POLYGON" + text.substr(at, end + 2 - at));
            if (rings.size() < 2) continue;
            ++areas;
            thinned += expectSlabsAsWithEveryRing(rings, "field " + std::to_string(field));
        }
    }
    EXPECT_GT(areas, 20);
    EXPECT_GT(thinned, 500);
}

}  // namespace
