// The real cutting passes over a fixture layer (rectilinear, 45-degree and
// all-angle shapes, circles), then the normalizer as the converter calls it:
// every Polygon row becomes an exposure piece and no source row gains or
// loses area.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "../db/CutSequence.h"
#include "../db/CutFragmentGeometry.h"
#include "cutting/ExposureGeometry.h"
#include "cutting/ExposureGeometryNormalizer.h"
#include "db/TvDBUtils.h"
#include "shapes/CurveTolerance.h"

namespace {

// Doubled area of every Polygon row by orgID; each row's ring must read.
std::map<std::string, __int128> areasByOrgID(sqlite3* db) {
    std::vector<std::vector<std::string>> rows;
    EXPECT_EQ(queryRows(db, "SELECT orgID, ST_AsText(geometry) FROM cut WHERE type = 'Polygon' ORDER BY id;", 2, rows),
              0);
    std::map<std::string, __int128> areas;
    for (const auto& row : rows) {
        const Paths64 rings = polygonPathsFromWkt(row[1]);
        EXPECT_EQ(rings.size(), 1U) << row[1];
        for (const Path64& ring : rings) {
            const __int128 area = piecegeometry::doubledArea(ring);
            areas[row[0]] += area < 0 ? -area : area;
        }
    }
    return areas;
}

TEST(CutPassesNormalize, EveryFragmentBecomesAnExposurePieceAndEachSourceKeepsItsArea) {
    CuttingStore c;
    cutsequence::prepareFixtureStore(c, false);
    int step = 0;
    ASSERT_EQ(cutsequence::runCutSteps(c.store, c.t, nullptr, step), TvErrSuccess) << "step " << step;
    const std::map<std::string, __int128> before = areasByOrgID(c.store.connection);
    ASSERT_FALSE(before.empty());

    std::string error;
    const CircleRefinementContext context{c.store.cutParameters,
                                          static_cast<std::int64_t>(std::min<std::uint64_t>(defaultDelta(), 1000))};
    ASSERT_TRUE(ExposureGeometryNormalizer::normalize(c.store.connection, c.t, 0, error, &context)) << error;

    std::vector<std::vector<std::string>> rows;
    ASSERT_EQ(queryRows(c.store.connection, "SELECT ST_AsText(geometry) FROM cut WHERE type = 'Polygon';", 1, rows), 0);
    for (const auto& row : rows) {
        const Paths64 rings = polygonPathsFromWkt(row[0]);
        ASSERT_EQ(rings.size(), 1U) << row[0];
        ExposureRing ring;
        for (const Point64& p : rings[0]) ring.push_back({p.x, p.y});
        if (ring.size() > 1 && ring.front() == ring.back()) ring.pop_back();
        ASSERT_TRUE(normalizeRing(ring)) << row[0];
        EXPECT_TRUE(isExposurePiece(ring, 0)) << row[0];
    }
    const std::map<std::string, __int128> after = areasByOrgID(c.store.connection);
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [orgID, area] : before) {
        EXPECT_TRUE(after.count(orgID) && after.at(orgID) == area) << "orgID " << orgID;
    }
}

}  // namespace
