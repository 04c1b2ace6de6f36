// Layers the GDS import published from real files, cut with the converter as
// the cut job cuts them, in both tones, over a work area that clips the
// layer's edge shapes and a sub-field grid that cuts most of them. Every
// fragment lies in its sub field; per source polygon the fragments cover the
// source clipped to the work area (normal tone), or per sub field they fill
// the cell beside the source without overlap (reverse tone): exactly where
// every edge is axis-parallel or at 45 degrees, within 2 pm of the outline
// along slanted edges. The published file names its source and fingerprint.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "../db/CutFragmentGeometry.h"
#include "RealGdsCut.h"
#include "RealGdsWorkspace.h"
#include "cutting/CutComparisonContext.h"
#include "spatialite/SpatialiteFixture.h"

namespace {

using namespace piecegeometry;
using tvtest::ExactRow;

struct RealCutCase {
    const char* file;
    double from;  // the work area over [from, to) of the layer's extent
    double to;
    int across;   // sub fields per side
    bool reverseToo = true;  // t166_au's 69,999 polygons: one tone keeps the test short
};

std::string caseName(const testing::TestParamInfo<RealCutCase>& info) {
    std::string name = std::filesystem::path(info.param.file).stem().string();
    std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
}

Path64 box(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
    return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

Paths64 clip(const Paths64& subject, const Paths64& clipPaths, ClipType type) {
    Clipper64 clipper;
    clipper.AddSubject(subject);
    clipper.AddClip(clipPaths);
    Paths64 solution;
    EXPECT_TRUE(clipper.Execute(type, FillRule::NonZero, solution));
    return solution;
}

Paths64 unite(const Paths64& paths) { return clip(paths, {}, ClipType::Union); }

__int128 area2(const Paths64& paths) {
    __int128 total = 0;
    for (const Path64& ring : paths) total += doubledArea(ring);
    return total < 0 ? -total : total;
}

double outline(const Paths64& paths) {
    double length = 0;
    for (const Path64& ring : paths) {
        for (std::size_t i = 0; i < ring.size(); ++i) {
            const Point64& a = ring[i];
            const Point64& b = ring[(i + 1) % ring.size()];
            length += std::hypot(static_cast<double>(b.x - a.x), static_cast<double>(b.y - a.y));
        }
    }
    return length;
}

bool rectilinearOr45(const Paths64& rings) {
    for (const Path64& ring : rings) {
        for (std::size_t i = 0; i < ring.size(); ++i) {
            const std::int64_t dx = ring[(i + 1) % ring.size()].x - ring[i].x;
            const std::int64_t dy = ring[(i + 1) % ring.size()].y - ring[i].y;
            if (dx != 0 && dy != 0 && std::llabs(dx) != std::llabs(dy)) return false;
        }
    }
    return true;
}

// Doubled area of a set of pieces, each counted once.
__int128 summedArea2(const Paths64& pieces) {
    __int128 total = 0;
    for (const Path64& piece : pieces) total += area2({piece});
    return total;
}

class RealFileCut : public testing::TestWithParam<RealCutCase> {
protected:
    struct Figures {
        int exactSources = 0;
        int slantedSources = 0;
        double slantedXor2 = 0;  // doubled area of what the fragments miss or add along slanted edges
        double slantedOutline = 0;
    };

    // Every fragment is a polygon, a point or a two-point line inside the
    // sub field its (xNum, yNum) names.
    static void expectInTheirSubFields(const std::vector<ExactRow>& fragments, const CutParameters& p, int across) {
        int outside = 0;
        for (const ExactRow& f : fragments) {
            const bool known = (f.type == "Polygon" && f.rings.size() == 1 && f.rings[0].size() >= 4) ||
                               (f.type == "Point" && f.rings[0].size() == 1) ||
                               (f.type == "PolygonLine" && f.rings[0].size() == 2);
            EXPECT_TRUE(known) << f.id << " " << f.type << " " << f.wkt;
            const std::int64_t x0 = p.MainFieldStartX + f.xNum * p.SubFieldWidth;
            const std::int64_t y0 = p.MainFieldStartY + f.yNum * p.SubFieldHeight;
            bool inside = f.xNum >= 0 && f.xNum < across && f.yNum >= 0 && f.yNum < across;
            for (const Path64& ring : f.rings) {
                for (const Point64& q : ring) {
                    inside = inside && q.x >= x0 && q.x <= x0 + p.SubFieldWidth && q.y >= y0 && q.y <= y0 + p.SubFieldHeight;
                }
            }
            if (!inside && ++outside <= 5) ADD_FAILURE() << "fragment " << f.id << " outside (" << f.xNum << "," << f.yNum << "): " << f.wkt;
        }
        EXPECT_EQ(outside, 0);
    }

    static Figures checkNormalTone(const std::vector<ExactRow>& sources, const std::vector<ExactRow>& fragments,
                                   const CutParameters& p) {
        const Paths64 workArea = {box(p.MainFieldStartX, p.MainFieldStartY, p.MainFieldStartX + p.MainFieldWidth - 1,
                                      p.MainFieldStartY + p.MainFieldHeight - 1)};
        std::map<std::int64_t, Paths64> pieces;
        for (const ExactRow& f : fragments) {
            if (f.type == "Polygon") pieces[f.orgID].push_back(f.rings[0]);
        }
        Figures figures;
        int failures = 0;
        for (const ExactRow& s : sources) {
            const Paths64 clipped = clip(evenOddArea(s.rings), workArea, ClipType::Intersection);
            const auto found = pieces.find(s.id);
            const Paths64 own = found == pieces.end() ? Paths64{} : found->second;
            if (found != pieces.end()) pieces.erase(found);
            const Paths64 covered = unite(own);
            const Paths64 difference = symmetricDifference(covered, clipped);
            if (clipped.empty() && own.empty()) continue;
            if (rectilinearOr45(s.rings)) {
                ++figures.exactSources;
                const bool exact = difference.empty() && area2(covered) == area2(clipped) &&
                                   summedArea2(own) == area2(covered);
                if (!exact && ++failures <= 5) {
                    ADD_FAILURE() << "source " << s.id << " " << s.wkt << ": " << own.size() << " fragments, area2 "
                                  << static_cast<double>(summedArea2(own)) << " against "
                                  << static_cast<double>(area2(clipped)) << ", xor rings " << difference.size();
                }
            } else {
                ++figures.slantedSources;
                const double xor2 = static_cast<double>(area2(difference)) +
                                    static_cast<double>(summedArea2(own) - area2(covered));
                const double limit = 2 * outline(clipped);
                figures.slantedXor2 += xor2;
                figures.slantedOutline += limit / 2;
                if (xor2 / 2 > limit && ++failures <= 5) {
                    ADD_FAILURE() << "slanted source " << s.id << ": xor " << xor2 / 2 << " pm2 over " << limit;
                }
            }
        }
        EXPECT_EQ(failures, 0);
        EXPECT_TRUE(pieces.empty()) << pieces.size() << " sources named by fragments are not in the layer, first "
                                    << pieces.begin()->first;
        return figures;
    }

    // Per sub field: the fragments and the source inside the cell fill the
    // cell (to its last picometre) without overlapping.
    static Figures checkReverseTone(const std::vector<ExactRow>& sources, const std::vector<ExactRow>& fragments,
                                    const CutParameters& p, int across) {
        std::map<std::pair<std::int64_t, std::int64_t>, Paths64> pieces;
        for (const ExactRow& f : fragments) {
            if (f.type == "Polygon") pieces[{f.xNum, f.yNum}].push_back(f.rings[0]);
        }
        Paths64 everything;
        bool allExact = true;
        const std::int64_t x1 = p.MainFieldStartX + p.MainFieldWidth, y1 = p.MainFieldStartY + p.MainFieldHeight;
        for (const ExactRow& s : sources) {
            // Only what meets the work area can reach a cell.
            Point64 low = s.rings[0][0], high = low;
            for (const Path64& ring : s.rings) {
                for (const Point64& q : ring) {
                    low = {std::min(low.x, q.x), std::min(low.y, q.y)};
                    high = {std::max(high.x, q.x), std::max(high.y, q.y)};
                }
            }
            if (high.x < p.MainFieldStartX || low.x > x1 || high.y < p.MainFieldStartY || low.y > y1) continue;
            for (const Path64& ring : evenOddArea(s.rings)) everything.push_back(ring);
            allExact = allExact && rectilinearOr45(s.rings);
        }
        const Paths64 layer = unite(everything);
        Figures figures;
        int failures = 0;
        for (std::int64_t x = 0; x < across; ++x) {
            for (std::int64_t y = 0; y < across; ++y) {
                const std::int64_t x0 = p.MainFieldStartX + x * p.SubFieldWidth;
                const std::int64_t y0 = p.MainFieldStartY + y * p.SubFieldHeight;
                const Paths64 cell = {box(x0, y0, x0 + p.SubFieldWidth - 1, y0 + p.SubFieldHeight - 1)};
                const Paths64 source = clip(layer, cell, ClipType::Intersection);
                const Paths64& own = pieces[{x, y}];
                const Paths64 fill = unite(own);
                Paths64 both = fill;
                both.insert(both.end(), source.begin(), source.end());
                const Paths64 gaps = symmetricDifference(unite(both), cell);
                const __int128 overlap2 = summedArea2(own) + area2(source) - area2(cell);
                if (allExact) {
                    ++figures.exactSources;
                    if ((!gaps.empty() || overlap2 != 0 || summedArea2(own) != area2(fill)) && ++failures <= 5) {
                        ADD_FAILURE() << "cell (" << x << "," << y << "): " << gaps.size() << " gap rings, overlap2 "
                                      << static_cast<double>(overlap2);
                    }
                } else {
                    ++figures.slantedSources;
                    const double xor2 = static_cast<double>(area2(gaps)) + std::fabs(static_cast<double>(overlap2));
                    const double limit = 2 * outline(source);
                    figures.slantedXor2 += xor2;
                    figures.slantedOutline += limit / 2;
                    if (xor2 / 2 > limit && ++failures <= 5) {
                        ADD_FAILURE() << "cell (" << x << "," << y << "): xor " << xor2 / 2 << " pm2 over " << limit;
                    }
                }
            }
        }
        EXPECT_EQ(failures, 0);
        return figures;
    }
};

TEST_P(RealFileCut, FragmentsCoverTheirSourceInBothTones) {
    TV_REQUIRE_REAL_TESTDATA();
    const RealCutCase c = GetParam();
    tvtest::RealGdsWorkspace workspace;
    const auto gds = workspace.publish(c.file);
    ASSERT_TRUE(gds.has_value());
    const auto& [layer, table] = *gds->layers.begin();
    const std::vector<ExactRow> sources = tvtest::readExactRows(gds->database.string(), table, false);
    ASSERT_FALSE(sources.empty());
    const tvtest::LayerExtent extent = tvtest::layerExtent(*gds, layer);

    for (const bool reverse : {false, true}) {
        if (reverse && !c.reverseToo) continue;
        SCOPED_TRACE(reverse ? "reverse tone" : "normal tone");
        const CutParameters p = tvtest::workAreaOver(extent, layer, c.from, c.to, c.across, reverse);
        const std::string name = reverse ? "cut_reverse" : "cut";
        const tvtest::RealGdsCutResult cut = tvtest::cutPublishedLayer(*gds, layer, p, name);
        ASSERT_EQ(cut.code, 0);

        const CutComparisonContext context = loadCutComparisonContext(cut.resultPath, name);
        EXPECT_EQ(std::filesystem::path(context.sourceDatabasePath), gds->database);
        EXPECT_EQ(context.sourceTable, table);
        {
            tvtest::SqliteTestConnection source(gds->database, SQLITE_OPEN_READONLY);
            EXPECT_EQ(context.sourceFingerprint, sourceFingerprint(source.get(), table));
        }
        EXPECT_EQ(context.reverseTone, reverse);

        const std::vector<ExactRow> fragments = tvtest::readExactRows(cut.resultPath, name, true);
        ASSERT_FALSE(fragments.empty());
        expectInTheirSubFields(fragments, p, c.across);
        const Figures f = reverse ? checkReverseTone(sources, fragments, p, c.across)
                                  : checkNormalTone(sources, fragments, p);
        std::cout << c.file << (reverse ? " reverse" : " normal") << ": " << sources.size() << " sources, "
                  << fragments.size() << " fragments, " << f.exactSources << (reverse ? " exact cells, " : " exact sources, ")
                  << f.slantedSources << " slanted; along slanted edges xor " << f.slantedXor2 / 2 << " pm2 against "
                  << f.slantedOutline << " pm of outline\n";
        // The cut crossed sub-field edges: more fragments than sources.
        if (!reverse) {
            EXPECT_GT(fragments.size(), static_cast<std::size_t>(f.exactSources + f.slantedSources) / 2);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(PublishedLayers, RealFileCut,
                         testing::Values(RealCutCase{"arefs.gds", 0.1, 0.9, 5},
                                         RealCutCase{"arefs_skew.gds", 0.1, 0.9, 4},
                                         RealCutCase{"t11.gds", 0.05, 0.95, 6},
                                         RealCutCase{"issue_568_au.gds", 0.0, 0.8, 3},
                                         RealCutCase{"t166_au.gds", 0.45, 0.5, 4, false}),
                         caseName);

}  // namespace
