// A rectangle, a 45-degree diamond and a slanted triangle cut through the
// converter the way the cut job cuts a grid: one cut per main field, each
// with that field as its work area. The fragments of all fields together give
// back the source inside the range (normal tone), or the visited sub fields
// less the source (reverse tone): empty XOR and equal doubled area where the
// edges are axis-parallel or at 45 degrees, within 2 pm of the slanted edges.
// Every fragment lies inside the sub field its numbers name, and the
// project's own comparison of each cut reports no difference; a cut that
// lacks the 1 pm strips along its right and top edges is reported as missing
// exactly them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../Converter/ConverterFixture.h"
#include "../db/CutFragmentGeometry.h"
#include "cutting/CutComparison.h"
#include "db/TvDBUtils.h"
#include "geoformat/GeometryText.h"

namespace {

using namespace convertertest;
namespace pg = piecegeometry;

constexpr std::int64_t kRange = 9000;  // pm; the cut range is [0, kRange) on both axes

struct SourceShape {
    const char* name;
    int dose;
    Path64 ring;
    bool slanted;
};

// Apart from each other, so that no two doses overlap; each crosses inner
// field edges of some grid, and the rectangle and the triangle reach the
// range's own right or top edge.
const std::vector<SourceShape>& sourceShapes() {
    static const std::vector<SourceShape> shapes = {
        {"rectangle", 1, {{500, 500}, {9000, 500}, {9000, 2000}, {500, 2000}}, false},
        {"45-degree diamond", 2, {{4500, 3100}, {5900, 4500}, {4500, 5900}, {3100, 4500}}, false},
        {"slanted triangle", 3, {{300, 6300}, {9000, 6900}, {2600, 9000}}, true},
    };
    return shapes;
}

std::string wkt(const Path64& ring) {
    std::vector<ShapePoint> points;
    for (const Point64& p : ring) points.push_back({p.x, p.y});
    points.push_back(points.front());
    return polygonWktFromPoints(points);
}

using pg::box;
using pg::clip;

Paths64 closedRings(Paths64 rings) {
    for (Path64& ring : rings) ring.push_back(ring.front());
    return rings;
}

struct Field {
    std::int64_t x0, y0, x1, y1;
};

std::vector<Field> gridFields(int columns, int rows) {
    std::vector<Field> fields;
    for (int c = 0; c < columns; ++c) {
        for (int r = 0; r < rows; ++r) {
            fields.push_back({kRange * c / columns, kRange * r / rows, kRange * (c + 1) / columns,
                              kRange * (r + 1) / rows});
        }
    }
    return fields;
}

struct Fragment {
    int dose;
    std::int64_t xNum, yNum;
    Paths64 rings;
};

// Nothing, or along slanted edges only slivers within 2 pm of the outline.
void expectSame(const Paths64& got, const Paths64& expected, const Paths64& slantedOutline, const std::string& what) {
    const Paths64 difference = pg::symmetricDifference(got, expected);
    if (slantedOutline.empty()) {
        EXPECT_TRUE(difference.empty()) << what << ": " << difference.size() << " pieces of difference";
        EXPECT_TRUE(pg::doubledEvenOddArea(got) == pg::doubledEvenOddArea(expected)) << what;
        return;
    }
    for (const Path64& ring : difference) {
        for (const Point64& p : ring) {
            const double distance = pg::distanceToOutline(p, slantedOutline);
            if (distance <= 2.0) continue;
            ADD_FAILURE() << what << ": difference " << distance << " pm from the outline at " << p.x << " " << p.y;
            return;  // one is enough to tell
        }
    }
}

class CutFidelity : public ConverterTest {
protected:
    void SetUp() override {
        ConverterTest::SetUp();
        std::string sql = "DELETE FROM chip_L1;";
        for (const SourceShape& s : sourceShapes()) {
            sql += "INSERT INTO chip_L1(type,dose,geometry) VALUES('Polygon'," + std::to_string(s.dose) +
                   ".0,GeomFromText('" + wkt(s.ring) + "',3857));";
        }
        runSql(working(), sql);
        ASSERT_EQ(source->save(), 0);
    }

    // Cuts one main field; its fragments, each checked to lie inside the sub
    // field its numbers name.
    std::vector<Fragment> cutField(const Field& f, std::int64_t sub, bool reverse, const std::string& name) {
        CutParameters p = parameters(reverse);
        p.MainFieldStartX = f.x0;
        p.MainFieldStartY = f.y0;
        p.MainFieldWidth = f.x1 - f.x0;
        p.MainFieldHeight = f.y1 - f.y0;
        p.SubFieldWidth = p.SubFieldHeight = sub;
        auto c = converter(p);
        EXPECT_EQ(cut(*c, name), 0) << name;
        tvtest::SqliteTestConnection db(resultPath(name), SQLITE_OPEN_READONLY);
        std::vector<std::vector<std::string>> rows;
        EXPECT_EQ(queryRows(db.get(), "SELECT type, CAST(dose AS INTEGER), xNum, yNum, ST_AsText(geometry) FROM \"" +
                                          name + "\" ORDER BY id;",
                            5, rows),
                  0);
        std::vector<Fragment> out;
        for (const auto& r : rows) {
            EXPECT_EQ(r[0], "Polygon") << name;
            Fragment fragment{std::stoi(r[1]), std::stoll(r[2]), std::stoll(r[3]), polygonPathsFromWkt(r[4])};
            const std::int64_t cx0 = f.x0 + fragment.xNum * sub, cy0 = f.y0 + fragment.yNum * sub;
            const std::int64_t cx1 = std::min(cx0 + sub, f.x1), cy1 = std::min(cy0 + sub, f.y1);
            EXPECT_FALSE(fragment.rings.empty()) << name << " " << r[4];
            bool inside = true;
            for (const Path64& ring : fragment.rings) {
                for (const Point64& pt : ring) inside = inside && pt.x >= cx0 && pt.x <= cx1 && pt.y >= cy0 && pt.y <= cy1;
            }
            EXPECT_TRUE(inside) << name << ": " << r[4] << " outside its sub field " << fragment.xNum << ","
                                << fragment.yNum;
            out.push_back(std::move(fragment));
        }
        return out;
    }

    CutComparisonResult compare(const std::string& name) const {
        const CutComparisonContext context = loadCutComparisonContext(resultPath(name), name);
        return compareCutResult(context.sourceDatabasePath, context.sourceTable, resultPath(name), name, context,
                                nullptr);
    }
};

struct Grid {
    const char* name;
    int columns, rows;
    std::int64_t sub;  // sub-field size, pm; 700 does not divide the fields
};

TEST_F(CutFidelity, NormalToneFieldsTogetherGiveBackTheSourceAndCompareClean) {
    const Grid grids[] = {{"1 x 1", 1, 1, 1000}, {"2 x 2", 2, 2, 700}, {"3 x 2", 3, 2, 1000}, {"3 x 2", 3, 2, 700}};
    int serial = 0;
    for (const Grid& grid : grids) {
        const std::string trace = std::string(grid.name) + ", sub field " + std::to_string(grid.sub);
        SCOPED_TRACE(trace);
        std::map<int, Paths64> cut;
        for (const Field& f : gridFields(grid.columns, grid.rows)) {
            const std::string name = "n" + std::to_string(serial++);
            for (Fragment& fragment : cutField(f, grid.sub, false, name)) {
                cut[fragment.dose].insert(cut[fragment.dose].end(), fragment.rings.begin(), fragment.rings.end());
            }
            const CutComparisonResult compared = compare(name);
            ASSERT_TRUE(compared.ok) << compared.message;
            for (const CutComparisonDoseRow& row : compared.rows) {
                if (row.dose == 3.0) continue;  // slanted: checked geometrically below
                EXPECT_EQ(row.missingArea, 0.0) << name << " dose " << row.dose;
                EXPECT_EQ(row.addedArea, 0.0) << name << " dose " << row.dose;
            }
            std::filesystem::remove(resultPath(name));  // some MB each
        }
        for (const SourceShape& s : sourceShapes()) {
            const Paths64 source = {s.ring};
            expectSame(cut[s.dose], source, s.slanted ? closedRings(source) : Paths64{}, trace + ", " + s.name);
        }
    }
}

TEST_F(CutFidelity, ReverseToneFieldsExposeTheirVisitedSubFieldsLessTheSource) {
    Paths64 source;
    Paths64 slanted;
    for (const SourceShape& s : sourceShapes()) {
        source.push_back(s.ring);
        if (s.slanted) slanted.push_back(closedRings({s.ring}).front());
    }
    const Grid grids[] = {{"1 x 1", 1, 1, 700}, {"2 x 2", 2, 2, 1000}, {"3 x 2", 3, 2, 700}};
    int serial = 0;
    for (const Grid& grid : grids) {
        SCOPED_TRACE(std::string(grid.name) + ", sub field " + std::to_string(grid.sub));
        for (const Field& f : gridFields(grid.columns, grid.rows)) {
            const std::string name = "r" + std::to_string(serial++);
            Paths64 exposed;
            for (Fragment& fragment : cutField(f, grid.sub, true, name)) {
                exposed.insert(exposed.end(), fragment.rings.begin(), fragment.rings.end());
            }
            std::filesystem::remove(resultPath(name));
            const Paths64 cells = pg::reverseToneCells(f.x0, f.y0, f.x1, f.y1, grid.sub, grid.sub, source);
            const Paths64 expected = clip(cells, source, ClipType::Difference);
            expectSame(exposed, expected, slanted, name);
        }
    }
}

// The result of each field less its 1 pm strips along the right and top
// edges, as the clip used to leave it: the comparison names exactly the
// strips' share of each source as missing.
TEST_F(CutFidelity, ACutWithoutItsEdgeStripsIsReportedMissingExactlyThem) {
    int serial = 0;
    std::map<int, double> reported;
    std::map<int, __int128> strips;  // doubled area
    for (const Field& f : gridFields(2, 2)) {
        const std::string name = "s" + std::to_string(serial++);
        cutField(f, 1000, false, name);
        {
            tvtest::SqliteTestConnection db(resultPath(name));
            const std::string oldBox = "BuildMbr(" + std::to_string(f.x0) + "," + std::to_string(f.y0) + "," +
                                       std::to_string(f.x1 - 1) + "," + std::to_string(f.y1 - 1) + ",3857)";
            db.exec("UPDATE \"" + name + "\" SET geometry = ST_Intersection(geometry, " + oldBox + ");");
            db.exec("DELETE FROM \"" + name + "\" WHERE geometry IS NULL OR ST_IsEmpty(geometry) OR "
                    "ST_Dimension(geometry) <> 2;");
        }
        const CutComparisonResult compared = compare(name);
        ASSERT_TRUE(compared.ok) << compared.message;
        for (const CutComparisonDoseRow& row : compared.rows) {
            reported[static_cast<int>(row.dose)] += row.missingArea;
            if (row.dose != 3.0) {
                EXPECT_EQ(row.addedArea, 0.0) << name;
            }
        }
        const Paths64 strip = clip({box(f.x0, f.y0, f.x1, f.y1)}, {box(f.x0, f.y0, f.x1 - 1, f.y1 - 1)},
                                   ClipType::Difference);
        for (const SourceShape& s : sourceShapes()) {
            strips[s.dose] += pg::doubledEvenOddArea(clip({s.ring}, strip, ClipType::Intersection));
        }
    }
    for (const SourceShape& s : sourceShapes()) {
        if (s.slanted) continue;
        SCOPED_TRACE(s.name);
        const double strip = static_cast<double>(strips[s.dose]);
        EXPECT_GT(strip, 0.0);
        EXPECT_EQ(2.0 * reported[s.dose], strip);
    }
}

}  // namespace
