// The slab clip of the trapezoid pass reads most slabs off the sides that
// span them and clips the rest leaving out the rings that do not reach them;
// its pieces must be the clipper's pieces with every ring, in the same order
// and from the same first points, slab by slab. The areas are sub fields
// less shapes as SpatiaLite's difference draws them (as the reverse tone
// stores them), hand-made rings with many local minima at one height, and
// single rings and areas with holes turned to every angle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

struct SlabCounts {
    int thinned = 0;  // slabs that a ring does not reach and whose top is no local minimum
    std::size_t swept = 0;
    std::size_t clipped = 0;
    SlabCounts& operator+=(const SlabCounts& o) {
        thinned += o.thinned;
        swept += o.swept;
        clipped += o.clipped;
        return *this;
    }
};

// Every slab of the area as the pass cuts it, from the bottom up.
SlabCounts expectSlabsAsWithEveryRing(const Paths64& rings, const std::string& name) {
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
    return {thinned, slabs.sweptSlabs(), slabs.clippedSlabs()};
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

// A ring meeting itself; holes on one grid (dozens of local minima at each
// height, more than the clipper sorts in order), corners touching, holes
// inside holes, and shapes reaching over the sub field's edges.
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
    // From a real layout's reversed sub field: a sliver whose ring meets
    // itself at a corner, where the clipper begins its piece elsewhere.
    const Path64 sliver = {{650000, 0},      {636000, 2000},  {208000, 74000}, {0, 107000},   {195000, 77000},
                           {206000, 75000},  {208000, 75000}, {636000, 2000},  {640000, 2000}};
    Path64 mirrored;
    for (const Point64& p : sliver) mirrored.push_back({-p.x, p.y});
    SlabCounts counts;
    counts += expectSlabsAsWithEveryRing({sliver}, "a ring meeting itself");
    counts += expectSlabsAsWithEveryRing({mirrored}, "a ring meeting itself, mirrored");
    counts += expectSlabsAsWithEveryRing(grid, "grid of holes");
    counts += expectSlabsAsWithEveryRing(corners, "holes meeting at corners");
    counts += expectSlabsAsWithEveryRing(nested, "rings in rings");
    EXPECT_GT(counts.thinned, 20);
    // Most tops here are some hole's top, a local minimum: clipped.
    EXPECT_GT(counts.swept, 0U);
    EXPECT_GT(counts.clipped, 10U);
}

// Sub fields less random rectangles, L shapes, octagons and slanted
// quadrilaterals, some overlapping, some over the edges, many on a common
// grid of heights; the difference is SpatiaLite's, as step 11 makes it.
TEST(SlabClip, SubFieldsLessShapesAsSpatiaLiteDrawsThem) {
    SqliteTestConnection db(":memory:");
    std::mt19937_64 random(20261215);
    SlabCounts counts;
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
            if (rings.empty()) continue;
            ++areas;
            counts += expectSlabsAsWithEveryRing(rings, "field " + std::to_string(field));
        }
    }
    EXPECT_GT(areas, 20);
    EXPECT_GT(counts.thinned, 500);
    EXPECT_GT(counts.swept, 200U);
}

// Areas turned to every angle in 15-degree steps (45 and 90 among them),
// near the origin, 150 mm off and beyond 2^40 pm (where nothing is read off
// the sides): a star of many spikes, which many sides span at every height;
// a comb whose slanted teeth meet on its back and whose upright teeth leave
// flat-bottomed gaps; and a frame whose holes meet at their corners, touch
// the frame and hold an island. Each slab is compared with the clipper's
// answer, pieces, order and first points.
TEST(SlabClip, AreasTurnedToEveryAngle) {
    const auto turned = [](const Paths64& rings, double degrees, std::int64_t offset) {
        const double a = degrees * 3.14159265358979323846 / 180.0;
        Paths64 out;
        for (const Path64& ring : rings) {
            Path64& t = out.emplace_back();
            for (const Point64& p : ring) {
                const Point64 q{offset + std::llround(p.x * std::cos(a) - p.y * std::sin(a)),
                                offset + std::llround(p.x * std::sin(a) + p.y * std::cos(a))};
                if (t.empty() || !(t.back() == q)) t.push_back(q);
            }
            if (t.size() > 1 && t.back() == t.front()) t.pop_back();
        }
        return out;
    };
    std::mt19937_64 random(20261216);
    Path64 star;
    for (int k = 0; k < 60; ++k) {
        const double a = 2 * 3.14159265358979323846 * k / 60;
        const double r = k % 2 == 0 ? 100000.0 : 20000.0 + static_cast<double>(random() % 60000);
        star.push_back({std::llround(r * std::cos(a)), std::llround(r * std::sin(a))});
    }
    Path64 comb = {{0, 0}, {100000, 0}, {100000, 10000}};
    for (std::int64_t x = 90000; x > 0; x -= 10000) {
        if (x % 20000 == 0) {  // an upright tooth beside a flat-bottomed gap
            comb.insert(comb.end(), {{x + 6000, 10000}, {x + 6000, 50000}, {x + 2000, 50000}, {x + 2000, 10000}});
        } else {  // a slanted tooth meeting the next on the back
            comb.insert(comb.end(), {{x + 5000, 40000}, {x, 10000}});
        }
    }
    comb.push_back({0, 10000});
    const Paths64 frame = {{{0, 0}, {90000, 0}, {90000, 90000}, {0, 90000}},
                           {{10000, 10000}, {10000, 40000}, {40000, 40000}, {40000, 10000}},
                           {{40000, 40000}, {40000, 70000}, {70000, 70000}, {70000, 40000}},
                           {{50000, 50000}, {60000, 50000}, {60000, 60000}, {50000, 60000}},
                           {{70000, 0}, {75000, 20000}, {80000, 0}},
                           {{0, 75000}, {20000, 80000}, {0, 85000}}};
    const std::int64_t beyond = (std::int64_t{1} << 40) + 5;
    SlabCounts near, far, past;
    for (int degrees = 0; degrees < 360; degrees += 15) {
        for (const auto& [name, rings] : {std::pair{"star", Paths64{star}}, std::pair{"comb", Paths64{comb}},
                                          std::pair{"frame", frame}}) {
            const std::string at = std::string(name) + " at " + std::to_string(degrees) + " degrees";
            near += expectSlabsAsWithEveryRing(turned(rings, degrees, 0), at);
            far += expectSlabsAsWithEveryRing(turned(rings, degrees, 150'000'000'000), at + ", 150 mm off");
            past += expectSlabsAsWithEveryRing(turned(rings, degrees, beyond), at + ", beyond 2^40");
        }
    }
    // Many slabs here are made to be clipped: sides meeting, holes'
    // corners, vertices in bases, spike tips that are local minima.
    EXPECT_GT(near.swept, 300U);
    EXPECT_GT(near.clipped, 300U);
    EXPECT_EQ(far.swept, near.swept);
    EXPECT_EQ(far.clipped, near.clipped);
    EXPECT_EQ(past.swept, 0U);
}

}  // namespace
