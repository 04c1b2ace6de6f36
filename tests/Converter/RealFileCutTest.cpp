// Layers the GDS import published from real files, cut with the converter as
// the cut job cuts them, in both tones, over a work area that clips the
// layer's edge shapes and a sub-field grid that cuts most of them. Every
// fragment lies in its sub field; per source polygon the fragments cover the
// source clipped to the work area (normal tone), or per sub field they fill
// the cell beside the source without overlap (reverse tone): exactly where
// every edge is axis-parallel or at 45 degrees, within 2 pm of the outline
// along slanted edges. The published file names its source and fingerprint.
// (t166_au's cut is held to the same standard by the export's end to end.)
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "GdsTestWriter.h"
#include "RingSets.h"
#include "RealGdsCut.h"
#include "RealGdsCutFidelity.h"
#include "RealGdsWorkspace.h"
#include "cutgeometry/SlabClip.h"
#include "cutgeometry/SubFieldGrid.h"
#include "cutting/CutComparisonContext.h"
#include "spatialite/SpatialiteFixture.h"
#include "utils/FallbackCounts.h"

namespace {

using tvtest::ExactRow;

using tvtest::RealCutCase;

class RealFileCut : public testing::TestWithParam<RealCutCase> {};

std::uint64_t clippedSlabs() { return fallbackSnapshot()[static_cast<std::size_t>(Fallback::TrapezoidSlabClipped)]; }

// A cut's fragments as a set: type, source, sub field and the rings each
// from its least point, sorted (the trapezoid pass may give a slab's pieces
// in another order, each from another first point, than clipping every
// slab).
std::vector<std::string> fragmentSet(const std::vector<ExactRow>& rows) {
    std::vector<std::string> set;
    set.reserve(rows.size());
    for (const ExactRow& row : rows) {
        std::string key = row.type + "|" + std::to_string(row.orgID) + "|" + std::to_string(row.xNum) + "|" +
                          std::to_string(row.yNum) + "|";
        for (const Path64& ring : row.rings) {
            for (const Point64& p : tvtest::fromLeastPoint(ring)) key += std::to_string(p.x) + " " + std::to_string(p.y) + ",";
            key += ";";
        }
        set.push_back(std::move(key));
    }
    std::sort(set.begin(), set.end());
    return set;
}

// The layer cut again with every slab of the trapezoid pass clipped gives
// the same fragments (geometry, type, source, sub field), sub field by sub
// field; the number of slabs that reached the clip.
std::uint64_t expectCutAsClippingEverySlab(const tvtest::PublishedRealGds& gds, std::int32_t layer,
                                           const CutParameters& p, const std::vector<ExactRow>& fragments) {
    const std::uint64_t before = clippedSlabs();
    setSlabSweep(false);
    const tvtest::RealGdsCutResult cut = tvtest::cutPublishedLayer(gds, layer, p, "clipped");
    setSlabSweep(true);
    EXPECT_EQ(cut.code, 0);
    const std::uint64_t slabs = clippedSlabs() - before;
    const std::vector<std::string> swept = fragmentSet(fragments);
    const std::vector<std::string> clipped = fragmentSet(tvtest::readExactRows(cut.resultPath, "clipped", true));
    EXPECT_EQ(swept.size(), clipped.size());
    std::vector<std::string> apart;
    std::set_symmetric_difference(swept.begin(), swept.end(), clipped.begin(), clipped.end(), std::back_inserter(apart));
    for (std::size_t i = 0; i < std::min<std::size_t>(apart.size(), 3); ++i) ADD_FAILURE() << "only in one cut: " << apart[i];
    EXPECT_EQ(apart.size(), 0U);
    return slabs;
}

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
        expectCutAsClippingEverySlab(*gds, layer, p, fragments);
        tvtest::expectFragmentsInTheirSubFields(fragments, p);
        const tvtest::CutFidelity f = reverse ? tvtest::expectReverseToneFidelity(sources, fragments, p)
                                              : tvtest::expectNormalToneFidelity(sources, fragments, p);
        std::cout << c.file << (reverse ? " reverse" : " normal") << ": " << sources.size() << " sources, "
                  << fragments.size() << " fragments, " << tvtest::describeCutFidelity(f, reverse) << "\n";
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
                                         RealCutCase{"issue_568_au.gds", 0.0, 0.8, 3}),
                         tvtest::realFileCaseName<RealCutCase>);

CutParameters wholeProposedRange(const tvtest::LayerExtent& extent) {
    return tvtest::proposedRange(extent, 101, false);
}

// A whole real layer in reverse tone: t166_au's layer 101, about 70,000
// overlapping polygons, mostly slanted, on the range the cutting dialog
// proposes around it (its extent and one picometre beyond, that picometre
// unexposed) in the dialog's first sub-field size, 100 um. Every sub field
// holds its cell less the layout, computed here from the source polygons;
// no sub field goes the reference pass's way.
TEST(RealReverseTone, AWholeLayerLeavesEachCellLessTheLayout) {
    TV_REQUIRE_REAL_TESTDATA();
    tvtest::RealGdsWorkspace workspace;
    const auto gds = workspace.publish("t166_au.gds");
    ASSERT_TRUE(gds.has_value());
    ASSERT_EQ(gds->layers.count(101), 1U);
    const std::vector<ExactRow> sources = tvtest::readExactRows(gds->database.string(), gds->layers.at(101), false);
    ASSERT_GT(sources.size(), 50'000U);
    const tvtest::LayerExtent extent = tvtest::layerExtent(*gds, 101);
    CutParameters p = wholeProposedRange(extent);
    p.m_bReverseTone = true;
    const auto counted = [] {
        return fallbackSnapshot()[static_cast<std::size_t>(Fallback::ReverseCellByReference)];
    };
    const std::uint64_t before = counted();
    const tvtest::RealGdsCutResult cut = tvtest::cutPublishedLayer(*gds, 101, p, "cut_reverse");
    ASSERT_EQ(cut.code, 0);
    EXPECT_EQ(counted() - before, 0U);
    const std::vector<ExactRow> fragments = tvtest::readExactRows(cut.resultPath, "cut_reverse", true);
    ASSERT_FALSE(fragments.empty());
    tvtest::expectFragmentsInTheirSubFields(fragments, p);
    const tvtest::CutFidelity f = tvtest::expectReverseToneFidelity(sources, fragments, p);
    EXPECT_EQ(f.exactSources + f.slantedSources, p.m_iSubFieldCountX * p.m_iSubFieldCountY);
    std::cout << "t166_au layer 101 reverse, whole proposed range: " << fragments.size() << " fragments, "
              << tvtest::describeCutFidelity(f, true) << "\n";
}

// The trapezoid pass reads most slabs off the sides that span them. On
// t166_au's layer 101, whole, in both tones, the result is the one clipping
// every slab gives: the reversed sub fields there are single rings of
// hundreds of vertices, whose slabs the pass clipped one by one.
TEST(RealTrapezoidPass, SlabsReadOffTheirSidesCutAsClippingEverySlab) {
    TV_REQUIRE_REAL_TESTDATA();
    tvtest::RealGdsWorkspace workspace;
    const auto gds = workspace.publish("t166_au.gds");
    ASSERT_TRUE(gds.has_value());
    ASSERT_EQ(gds->layers.count(101), 1U);
    const tvtest::LayerExtent extent = tvtest::layerExtent(*gds, 101);
    CutParameters p = wholeProposedRange(extent);
    for (const bool reverse : {false, true}) {
        SCOPED_TRACE(reverse ? "reverse tone" : "normal tone");
        p.m_bReverseTone = reverse;
        const std::uint64_t before = clippedSlabs();
        const tvtest::RealGdsCutResult cut = tvtest::cutPublishedLayer(*gds, 101, p, "swept");
        ASSERT_EQ(cut.code, 0);
        const std::uint64_t clipped = clippedSlabs() - before;
        const std::vector<ExactRow> fragments = tvtest::readExactRows(cut.resultPath, "swept", true);
        ASSERT_FALSE(fragments.empty());
        const std::uint64_t slabs = expectCutAsClippingEverySlab(*gds, 101, p, fragments);
        if (reverse) {
            // Under 4 % of the slabs are clipped: those where slanted sides
            // or rings meet, or vertices lie in a base.
            EXPECT_GT(slabs, 30'000U);
            EXPECT_LT(clipped * 25, slabs);
        }
        std::cout << "t166_au layer 101 " << (reverse ? "reverse" : "normal") << ": " << fragments.size()
                  << " fragments, " << slabs << " slabs reach the clip, " << clipped << " clipped\n";
    }
}

// A dense array of dots, as pillars in negative resist are drawn (one dot
// cell placed by one array), imported as the program imports it and cut in
// reverse tone on the range the cutting dialog proposes around it, in sub
// fields of 10 um (the dialog's 100 um would make a slow test): each sub
// field holds exactly its cell less the dots, the fragments are those that
// clipping every slab gives, as a set, sub field by sub field, and most slabs
// are read off their sides.
TEST(ImportedArrayCut, ADenseArrayInReverseToneCutsAsClippingEverySlab) {
    tvtest::RealGdsWorkspace workspace;
    tvtest::GdsTestWriter writer;
    writer.beginStructure("DOT").boundary(1, 0, {{0, 0}, {250, 0}, {250, 250}, {0, 250}}).endStructure();
    writer.beginStructure("TOP").aref("DOT", 60, 60, {0, 0}, {60 * 500, 0}, {0, 60 * 500}).endStructure();
    const std::filesystem::path file = workspace.root() / "dots.gds";
    tvtest::writeGdsFile(file, writer.finish());
    const auto gds = workspace.publishFile(file);
    ASSERT_TRUE(gds.has_value());
    ASSERT_EQ(gds->layers.count(1), 1U);
    const std::vector<ExactRow> sources = tvtest::readExactRows(gds->database.string(), gds->layers.at(1), false);
    ASSERT_EQ(sources.size(), 3600U);
    CutParameters p = tvtest::proposedRange(tvtest::layerExtent(*gds, 1), 1, true);
    p.SubFieldWidth = p.SubFieldHeight = 10'000'000;
    p.m_iSubFieldCountX = static_cast<std::int16_t>(subFieldColumns(p));
    p.m_iSubFieldCountY = static_cast<std::int16_t>(subFieldRows(p));
    ASSERT_EQ(p.m_iSubFieldCountX, 3);

    const std::uint64_t before = clippedSlabs();
    const tvtest::RealGdsCutResult cut = tvtest::cutPublishedLayer(*gds, 1, p, "swept");
    ASSERT_EQ(cut.code, 0);
    const std::uint64_t clipped = clippedSlabs() - before;
    const std::vector<ExactRow> fragments = tvtest::readExactRows(cut.resultPath, "swept", true);
    tvtest::expectFragmentsInTheirSubFields(fragments, p);
    const tvtest::CutFidelity f = tvtest::expectReverseToneFidelity(sources, fragments, p);
    EXPECT_EQ(f.exactSources, 9);
    const std::uint64_t slabs = expectCutAsClippingEverySlab(*gds, 1, p, fragments);
    // Of each cell's slabs, those through a row of dots are read off their
    // sides; those between two rows, where the dots on the cell's left edge
    // leave a foot on the lower base, are clipped.
    EXPECT_GT(slabs, 300U);
    EXPECT_LE(clipped * 2, slabs);
    std::cout << "60 x 60 dots reverse: " << fragments.size() << " fragments, " << slabs << " slabs, " << clipped
              << " clipped\n";
}

}  // namespace
