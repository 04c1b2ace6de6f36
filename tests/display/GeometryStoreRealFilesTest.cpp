// The geometry store over databases the GDS import published from real files
// (arrays in every orientation, skewed lattices, magnified placements, a
// slanted placement), checked as the staged-layout end to end checks it:
// against stock SQLite with mod_spatialite on the same file, read-only and on
// a copy with bbox columns. The layer tables hold one row per placed shape of
// the flattened layout, as KLayout counts them. (t166_au, one flat cell of
// 69,999 polygons, passes too but takes about 17 s here; it adds no hierarchy.)
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "GeometryStoreGraphChecks.h"
#include "RealGdsWorkspace.h"

namespace {

struct RealFile {
    const char* file;
    std::int64_t flatShapes;  // KLayout's flat shape count under the top cell
};

class GeometryStoreRealFiles : public testing::TestWithParam<RealFile> {};

TEST_P(GeometryStoreRealFiles, ReadsThePublishedLayoutLikeStockSqlite) {
    TV_REQUIRE_REAL_TESTDATA();
    tvtest::RealGdsWorkspace workspace;
    const auto gds = workspace.publish(GetParam().file);
    ASSERT_TRUE(gds.has_value());
    const std::filesystem::path copy = workspace.root() / "copy.db";
    std::filesystem::copy_file(gds->database, copy);

    const std::vector<std::string> tables = storetest::checkGraphDatabase(gds->database, copy, nullptr);
    tvtest::SqliteTestConnection oracle(gds->database, SQLITE_OPEN_READONLY);
    std::int64_t rows = 0;
    for (const std::string& table : tables) rows += oracle.integer("SELECT COUNT(*) FROM " + table + ";");
    EXPECT_EQ(rows, GetParam().flatShapes);
}

INSTANTIATE_TEST_SUITE_P(PublishedLayouts, GeometryStoreRealFiles,
                         testing::Values(RealFile{"arefs.gds", 384}, RealFile{"arefs_skew.gds", 34},
                                         RealFile{"t11.gds", 606}, RealFile{"issue_568_au.gds", 1}),
                         tvtest::realFileCaseName<RealFile>);

}  // namespace
