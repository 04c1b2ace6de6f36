// The whole pass sequence of a cut over the fixture layer: every area
// fragment is a triangle or a convex quadrilateral inside the sub field its
// numbers name, and the fragments cover exactly what they should: per source
// row its area inside the work area (normal tone), per visited sub field the
// cell less the shapes (reverse tone). Exact where edges are axis-parallel or
// at 45 degrees; along slanted edges within 2 pm of the outline.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "CutFragmentGeometry.h"
#include "CutSequence.h"
#include "StoreFiles.h"
#include "cutgeometry/TrapezoidDecomposition.h"
#include "db/TvDBUtils.h"

namespace {

using namespace cutsequence;
using piecegeometry::distanceToOutline;
using piecegeometry::doubledEvenOddArea;
using piecegeometry::symmetricDifference;

struct Fragment {
    std::string type;
    std::string orgID;
    std::int64_t xNum = 0;
    std::int64_t yNum = 0;
    std::string geometry;
};

std::vector<Fragment> fragments(sqlite3* db) {
    std::vector<std::vector<std::string>> rows;
    EXPECT_EQ(queryRows(db, "SELECT type, ifnull(orgID, ''), xNum, yNum, ST_AsText(geometry) FROM cut ORDER BY id;", 5,
                        rows),
              0);
    std::vector<Fragment> out;
    for (const auto& r : rows) out.push_back({r[0], r[1], std::stoll(r[2]), std::stoll(r[3]), r[4]});
    return out;
}

// The areas of org_cut by the source id they came from.
std::map<std::string, Paths64> orgAreas(sqlite3* db) {
    std::vector<std::vector<std::string>> rows;
    EXPECT_EQ(queryRows(db, "SELECT orgID, ST_AsText(geometry) FROM org_cut ORDER BY id;", 2, rows), 0);
    std::map<std::string, Paths64> out;
    for (const auto& r : rows) {
        for (const Path64& ring : polygonPathsFromWkt(r[1])) out[r[0]].push_back(ring);
    }
    return out;
}

void expectSimpleInItsCell(const Fragment& f) {
    const Paths64 rings = polygonPathsFromWkt(f.geometry);
    ASSERT_EQ(rings.size(), 1U) << f.geometry;
    EXPECT_TRUE(IsTriangle(rings[0]) || IsQuadrilateral(rings[0])) << f.geometry;
    for (const Point64& p : rings[0]) {
        EXPECT_GE(p.x, f.xNum * kCell) << f.geometry;
        EXPECT_LE(p.x, (f.xNum + 1) * kCell) << f.geometry;
        EXPECT_GE(p.y, f.yNum * kCell) << f.geometry;
        EXPECT_LE(p.y, (f.yNum + 1) * kCell) << f.geometry;
    }
}

// Nothing, or (slanted) only slivers along the outline.
void expectCovers(const Paths64& difference, const Paths64& outline, bool exact, const Paths64& a, const Paths64& b) {
    if (exact) {
        EXPECT_TRUE(difference.empty()) << difference.size() << " pieces of difference";
        EXPECT_TRUE(doubledEvenOddArea(a) == doubledEvenOddArea(b));
        return;
    }
    for (const Path64& ring : difference) {
        for (const Point64& p : ring) EXPECT_LE(distanceToOutline(p, outline), 2.0) << p.x << " " << p.y;
    }
}

TEST(CutPassesEndToEnd, NormalToneFragmentsAreSimpleInTheirCellsAndCoverEachSource) {
    CuttingStore c;
    prepareFixtureStore(c, false);
    int step = 0;
    ASSERT_EQ(runCutSteps(c.store, c.t, nullptr, step), TvErrSuccess) << "step " << step;
    const std::vector<Fragment> all = fragments(c.store.connection);
    const std::map<std::string, Paths64> areas = orgAreas(c.store.connection);
    const std::vector<LayerRow> layer = fixtureLayer();

    std::map<std::string, Paths64> cut;
    std::map<std::string, std::vector<std::string>> others;  // type per orgID of the rest
    for (const Fragment& f : all) {
        if (f.type == "Polygon") {
            expectSimpleInItsCell(f);
            for (const Path64& ring : polygonPathsFromWkt(f.geometry)) cut[f.orgID].push_back(ring);
        } else {
            others[f.orgID].push_back(f.type);
        }
    }
    for (std::size_t i = 0; i < layer.size(); ++i) {
        const LayerRow& row = layer[i];
        SCOPED_TRACE(row.name);
        const std::string id = std::to_string(i + 1);
        if (row.edges == Edges::Other) continue;
        ASSERT_TRUE(areas.count(id) && cut.count(id));
        const Paths64& source = areas.at(id);
        expectCovers(symmetricDifference(cut.at(id), source), source, row.edges == Edges::Exact, cut.at(id), source);
    }
    EXPECT_EQ(others["10"], std::vector<std::string>{"Circle"});
    EXPECT_EQ(others["11"], std::vector<std::string>{"Ring"});
    // The polyline's segments, cut at cell edges, add up to it.
    std::int64_t dx = 0, dy = 0;
    for (const Fragment& f : all) {
        if (f.orgID != "12") continue;
        EXPECT_EQ(f.type, "PolygonLine");
        const std::vector<ShapePoint> ends = parseWktCoordinates(f.geometry);
        ASSERT_EQ(ends.size(), 2U) << f.geometry;
        dx += std::llabs(ends[1].x - ends[0].x);
        dy += std::llabs(ends[1].y - ends[0].y);
    }
    EXPECT_EQ(dx, (3233 + 767) * nm);
    EXPECT_EQ(dy, (2899 + 2799) * nm);
    EXPECT_EQ(others["13"], std::vector<std::string>{"Point"});
    // Every fragment has the dose of its source.
    EXPECT_EQ(one(c.store.connection, "SELECT count(*) FROM cut WHERE dose IS NOT 1.0 OR orgID IS NULL;"), "0");
}

TEST(CutPassesEndToEnd, ReverseToneFragmentsFillEachVisitedCellAroundTheShapes) {
    CuttingStore c;
    prepareFixtureStore(c, true);
    int step = 0;
    ASSERT_EQ(runCutSteps(c.store, c.t, nullptr, step), TvErrSuccess) << "step " << step;
    const std::vector<Fragment> all = fragments(c.store.connection);
    Paths64 shapes;
    for (const auto& [id, rings] : orgAreas(c.store.connection)) shapes.insert(shapes.end(), rings.begin(), rings.end());
    // The fixture's areas do not overlap, so one even-odd set holds them all.

    std::map<std::pair<std::int64_t, std::int64_t>, Paths64> byCell;
    for (const Fragment& f : all) {
        ASSERT_EQ(f.type, "Polygon") << f.geometry;
        EXPECT_EQ(f.orgID, "1");
        expectSimpleInItsCell(f);
        for (const Path64& ring : polygonPathsFromWkt(f.geometry)) byCell[{f.xNum, f.yNum}].push_back(ring);
    }
    ASSERT_FALSE(byCell.empty());
    for (const auto& [cell, rings] : byCell) {
        SCOPED_TRACE(std::to_string(cell.first) + "," + std::to_string(cell.second));
        const std::int64_t x0 = cell.first * kCell, y0 = cell.second * kCell;
        const Paths64 cellBox = {{{x0, y0}, {x0 + kCell, y0}, {x0 + kCell, y0 + kCell}, {x0, y0 + kCell}}};
        Clipper64 clip;
        clip.AddSubject(shapes);
        clip.AddClip(cellBox);
        Paths64 inside;
        clip.Execute(ClipType::Intersection, FillRule::EvenOdd, inside);
        Clipper64 both;
        both.AddSubject(piecegeometry::evenOddArea(rings));
        both.AddClip(inside);
        Paths64 filled;
        both.Execute(ClipType::Xor, FillRule::NonZero, filled);
        const Paths64 difference = symmetricDifference(filled, cellBox);
        for (const Path64& ring : difference) {
            for (const Point64& p : ring) EXPECT_LE(distanceToOutline(p, shapes), 2.0) << p.x << " " << p.y;
        }
    }
}

}  // namespace
