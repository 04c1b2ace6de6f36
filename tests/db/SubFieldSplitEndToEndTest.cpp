// Steps 3, 6's column, 7 and 8 over a work-area table of every kind of row:
// each piece lies in one sub-field cell, and the pieces of a source row cover
// exactly what it covered (exactly where edges are axis-parallel or at 45
// degrees; along slanted edges within the rounding of the clipped points).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "CutFragmentGeometry.h"
#include "CuttingFixture.h"
#include "db/TarveloErr.h"
#include "geoformat/GeometryText.h"
#include "utils/PolygonPaths.h"

namespace {

using piecegeometry::doubledEvenOddArea;
using piecegeometry::distanceToOutline;
using piecegeometry::symmetricDifference;

// Sends a table of shapes through the cutting steps with square sub-field cells of 1000 units,
// then reads the pieces back and compares them with their sources. The steps share one store and
// connection, and each needs the tables left by the one before, so their order is fixed. Pieces
// are grouped by orgID, which ties them to a source by its position in the list. A piece must
// first fit in one cell; after that the source's check decides how strictly its coverage is
// compared.
constexpr std::int64_t kCell = 1000;

// Exact allows no difference in area at all, and Slanted allows one only close to the source
// outline. Line compares summed lengths along x and y, Point compares the text itself, and
// InCellOnly asks for nothing beyond the cell test.
enum class Check { Exact, Slanted, Line, Point, InCellOnly };

struct Source {
    const char* name;
    const char* type;
    std::string geometry;
    Check check;
};

// The marked circle has to stay last, because the test marks the row whose id equals the list
// size. Other entries can be added before it; the orgID of a source is its index plus one.
const std::vector<Source>& sources() {
    static const std::vector<Source> all = {
        {"rectangle over six cells", "Polygon", "POLYGON((200 300, 2700 300, 2700 1900, 200 1900, 200 300))",
         Check::Exact},
        {"rectangle in one cell", "Polygon", "POLYGON((3100 3100, 3900 3100, 3900 3900, 3100 3900, 3100 3100))",
         Check::Exact},
        {"U-shape", "Polygon",
         "POLYGON((100 100, 300 100, 300 1500, 600 1500, 600 100, 800 100, 800 1800, 100 1800, 100 100))",
         Check::Exact},
        {"hole across cell edges", "Polygon",
         "POLYGON((100 100, 3100 100, 3100 3100, 100 3100, 100 100), (900 900, 900 2200, 2200 2200, 2200 900, "
         "900 900))",
         Check::Exact},
        {"45-degree diamond", "Polygon", "POLYGON((2000 500, 3500 2000, 2000 3500, 500 2000, 2000 500))",
         Check::Exact},
        {"slanted triangle", "Polygon", "POLYGON((130 170, 3710 530, 1370 2930, 130 170))", Check::Slanted},
        {"slanted quadrilateral with a slanted hole", "Polygon",
         "POLYGON((50 70, 3333 410, 3901 3777, 211 2999, 50 70), (1001 1203, 2707 1409, 2003 2591, 1001 1203))",
         Check::Slanted},
        {"multipolygon", "Polygon",
         "MULTIPOLYGON(((1500 1500, 2500 1500, 2500 2500, 1500 2500, 1500 1500)), ((3000 100, 3900 100, 3900 "
         "1100, 3000 100)))",
         Check::Exact},
        {"horizontal line", "PolygonLine", "LINESTRING(50 50, 3950 50)", Check::Line},
        {"45-degree line", "PolygonLine", "LINESTRING(0 0, 2500 2500)", Check::Line},
        {"slanted polyline", "PolygonLine", "LINESTRING(10 20, 2990 3011, 3500 100)", Check::Line},
        {"point", "Point", "POINT(1500 1500)", Check::Point},
        {"point on a corner", "Point", "POINT(2000 1000)", Check::Point},
        {"collection", "Polygon",
         "GEOMETRYCOLLECTION(POLYGON((100 2100, 1900 2100, 1900 3900, 100 3900, 100 2100), (300 2300, 300 2700, "
         "700 2700, 700 2300, 300 2300)), LINESTRING(2100 2100, 3900 2300, 3000 3900))",
         Check::InCellOnly},
        {"small circle, marked", "Circle", "POLYGON((10 10, 20 10, 20 20, 10 20, 10 10))", Check::InCellOnly},
    };
    return all;
}

// Points of a piece text of any kind the split writes.
Path64 piecePoints(const std::string& text) {
    // Rings of a polygon are joined into one list, holes included, which is enough for a bounding
    // box but no longer tells the rings apart.
    if (wktGeometryType(text) == WktGeometryKind::Polygon) {
        Path64 all;
        for (const Path64& ring : polygonPathsFromWkt(text)) all.insert(all.end(), ring.begin(), ring.end());
        return all;
    }
    return toPath64(parseWktCoordinates(text));
}

bool fitsOneCell(std::int64_t low, std::int64_t high) {
    const std::int64_t first = low / kCell;
    // Cell edges belong to both neighbours: 200 to 1000 fits cell 0 and 1000 to 2000 fits cell 1,
    // while 900 to 1100 fails because 1100 is beyond 1000. The division truncates, so it finds the
    // right cell for coordinates from zero up, as all the sources have.
    return high <= (first + 1) * kCell || (low == high);
}

TEST(SubFieldSplitEndToEnd, EveryPieceInOneCellAndTheSourceCoveredExactly) {
    CuttingStore cut;
    cut.store.cutParameters.SubFieldWidth = kCell;
    cut.store.cutParameters.SubFieldHeight = kCell;
    std::vector<std::pair<std::string, std::string>> rows;
    for (const Source& s : sources()) rows.emplace_back(s.type, s.geometry);
    cut.writeOrg(rows);
    ASSERT_EQ(cut.store.CreateTableIndependent(cut.t), TvErrSuccess);
    ASSERT_EQ(cut.store.addSmallCircleColumn(cut.t), TvErrSuccess);
    // The column must exist before this update, and the mark must be set before the split, which
    // is expected to leave the row out.
    exec(cut.store.connection, "UPDATE independent_cut SET issmallcircle = 1 WHERE id = " +
                                   std::to_string(sources().size()) + ";");
    ASSERT_EQ(cut.store.CreateTableMainFieldShapes(cut.t), TvErrSuccess);
    ASSERT_EQ(cut.store.CreateTableSubFieldShapes(cut.t), TvErrSuccess);

    // Pieces by orgID (the org_ row id, 1-based in source order).
    std::map<std::int64_t, std::vector<std::string>> pieces;
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(cut.store.connection,
                                 "SELECT orgID, ST_AsText(geometry) FROM subfieldshapes_cut ORDER BY id;", -1,
                                 &statement, nullptr),
              SQLITE_OK);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        // SQLite's text pointer lasts only until the next step, so the text is copied into a
        // string here.
        pieces[sqlite3_column_int64(statement, 0)].emplace_back(
            reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)));
    }
    sqlite3_finalize(statement);

    for (std::size_t i = 0; i < sources().size(); ++i) {
        const Source& source = sources()[i];
        SCOPED_TRACE(source.name);
        // A source without pieces gets an empty list from the map, which the circle expects and
        // every other source fails on.
        const std::vector<std::string>& mine = pieces[static_cast<std::int64_t>(i + 1)];
        // The type is a C string, so one side is made a std::string to compare characters rather
        // than pointers.
        if (source.type == std::string("Circle")) {
            EXPECT_TRUE(mine.empty()) << "a marked circle is not split";
            continue;
        }
        // Without this, a source that lost all its pieces would pass the loop below unchecked.
        ASSERT_FALSE(mine.empty());
        for (const std::string& text : mine) {
            const Path64 points = piecePoints(text);
            ASSERT_FALSE(points.empty()) << text;
            std::int64_t minX = points[0].x, maxX = minX, minY = points[0].y, maxY = minY;
            for (const Point64& p : points) {
                minX = std::min(minX, p.x);
                maxX = std::max(maxX, p.x);
                minY = std::min(minY, p.y);
                maxY = std::max(maxY, p.y);
            }
            EXPECT_TRUE(fitsOneCell(minX, maxX) && fitsOneCell(minY, maxY)) << text;
        }

        switch (source.check) {
        case Check::Exact:
        case Check::Slanted: {
            const Paths64 original = polygonPathsFromWkt(source.geometry);
            Paths64 cutRings;
            for (const std::string& text : mine) {
                for (const Path64& ring : polygonPathsFromWkt(text)) cutRings.push_back(ring);
            }
            const Paths64 difference = symmetricDifference(cutRings, original);
            if (source.check == Check::Exact) {
                EXPECT_TRUE(difference.empty()) << difference.size() << " pieces of difference";
                EXPECT_TRUE(doubledEvenOddArea(cutRings) == doubledEvenOddArea(original));
            } else {
                // A cut on a slanted edge rarely falls on whole coordinates, so rounding leaves
                // thin slivers along the outline. A lost cell would still be caught: in the
                // slanted triangle the cell corner 2000 1000 lies over 600 units inside, far
                // beyond the 2 allowed.
                for (const Path64& ring : difference) {
                    for (const Point64& p : ring) EXPECT_LE(distanceToOutline(p, original), 2.0) << p.x << " " << p.y;
                }
            }
            break;
        }
        case Check::Line: {
            // Each piece lies on the source; together their projections add
            // up to the source's.
            const Path64 line = toPath64(parseWktCoordinates(source.geometry));
            // A gap makes the cut sums too small and an overlap makes them too large. The slanted
            // polyline, for example, must give 2980 + 510 = 3490 along x and 2991 + 2911 = 5902
            // along y.
            std::int64_t sourceDx = 0, sourceDy = 0, cutDx = 0, cutDy = 0;
            for (std::size_t k = 1; k < line.size(); ++k) {
                sourceDx += std::llabs(line[k].x - line[k - 1].x);
                sourceDy += std::llabs(line[k].y - line[k - 1].y);
            }
            for (const std::string& text : mine) {
                const Path64 piece = piecePoints(text);
                // Every piece is a single segment, and the indexing below relies on its two
                // points.
                ASSERT_EQ(piece.size(), 2u) << text;
                cutDx += std::llabs(piece[1].x - piece[0].x);
                cutDy += std::llabs(piece[1].y - piece[0].y);
                for (const Point64& p : piece) EXPECT_LE(distanceToOutline(p, {line}), 1.0) << text;
            }
            EXPECT_EQ(cutDx, sourceDx);
            EXPECT_EQ(cutDy, sourceDy);
            break;
        }
        case Check::Point:
            // Exactly one piece is allowed, so the point at 2000 1000, where four cells meet, must
            // not be written once per cell.
            EXPECT_EQ(mine, std::vector<std::string>{source.geometry});
            break;
        // The collection mixes areas with a line, so neither coverage check fits it. The circle
        // never gets here, having left the loop above.
        case Check::InCellOnly: break;
        }
    }
}

}  // namespace
