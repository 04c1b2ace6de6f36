// The geometry store over a graph database of an imported GDS layout (a top
// cell with an array and a single placement of a child cell), checked against
// what stock SQLite with mod_spatialite reads from the same file.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "GeometryStoreGraphChecks.h"
#include "sidecar/SidecarFixture.h"

namespace {

std::vector<ShapePoint> rectangle(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
    return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

tvtest::GraphLayout twoLevelLayout() {
    tvtest::GraphLayout layout;
    tvtest::GraphCell top;
    top.name = "TOP";
    top.polygons.push_back({1, 0, rectangle(0, 0, 1'000'000, 2'000'000), 1.0});
    top.polygons.push_back({1, 0, rectangle(-3'000'000, 5'000'000, -1'000'000, 9'000'000), 1.5});
    top.polygons.push_back({2, 0, {{0, 0}, {4'000'000, 0}, {4'000'000, 1'000'000}, {1'000'000, 1'000'000},
                                   {1'000'000, 3'000'000}, {0, 3'000'000}}, 2.0});
    top.polygons.push_back({1, 0, rectangle(7'000'000, -2'000'000, 8'000'000, -1'000'000), 1.0});
    tvtest::GraphReference array;
    array.target = "CHILD";
    array.dxPm = 10'000'000;
    array.columns = 3;
    array.rows = 2;
    array.pitchXPm = 5'000'000;
    array.pitchYPm = 6'000'000;
    tvtest::GraphReference single;
    single.target = "CHILD";
    single.dxPm = -20'000'000;
    single.dyPm = 1'000'000;
    top.references = {array, single};
    tvtest::GraphCell child;
    child.name = "CHILD";
    child.polygons.push_back({1, 0, rectangle(0, 0, 2'000'000, 2'000'000), 1.0});
    child.polygons.push_back({2, 0, {{0, 3'000'000}, {2'000'000, 3'000'000}, {1'000'000, 4'000'000}}, 1.0});
    child.polygons.push_back({1, 0, rectangle(500'000, 2'500'000, 1'500'000, 4'500'000), 3.0});
    child.polygons.push_back({2, 0, rectangle(-1'000'000, -1'000'000, 0, 0), 1.0});
    layout.cells = {top, child};
    return layout;
}

struct Fixture {
    Fixture() {
        tvtest::writeGraphDatabase(original, layout);
        std::filesystem::copy_file(original, indexed);
        for (const tvtest::GraphOccurrence& o : tvtest::expandOccurrences(layout)) rings[{o.tableName, o.rowId}] = o.ring;
    }
    tvtest::GraphLayout layout = twoLevelLayout();
    tvtest::TempDir dir;
    std::filesystem::path original = dir / "chip.db";
    std::filesystem::path indexed = dir / "chip_indexed.db";
    storetest::PlacedRings rings;
};

TEST(GeometryStoreGraphDatabase, ReadsAStagedLayoutWithEnvelopesAndWithBboxColumns) {
    Fixture fixture;
    {
        tvtest::SqliteTestConnection oracle(fixture.original, SQLITE_OPEN_READONLY);
        // Two tables of more than one page each; the array and the single
        // placement make seven instances.
        ASSERT_EQ(storetest::graphLayerTables(oracle).size(), 2u);
        for (const std::string& table : storetest::graphLayerTables(oracle)) {
            EXPECT_GT(oracle.integer("SELECT COUNT(*) FROM " + table + ";"), 7) << table;
        }
        EXPECT_EQ(oracle.integer("SELECT COUNT(*) FROM GDSInstances;"), 7);
    }
    const std::vector<std::string> tables =
        storetest::checkGraphDatabase(fixture.original, fixture.indexed, &fixture.rings);
    // On this layout stock SpatiaLite's own index check passes as well.
    tvtest::SqliteTestConnection indexed(fixture.indexed);
    for (const std::string& table : tables) {
        EXPECT_EQ(indexed.integer("SELECT CheckSpatialIndex('" + table + "', 'geometry');"), 1) << table;
    }
}

}  // namespace
