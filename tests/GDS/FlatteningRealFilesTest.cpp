// Every real file whose native layout builds, flattened from each of its top
// cells with the native layout taken away first (as the import coordinator
// does), against the native layout's own recursive shape walk.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FlatteningTestSupport.h"
#include "GDS/GDSReader.h"
#include "GDS/PreparedLayoutGeometry.h"
#include "RealGdsFacts.h"
#include "TestSupport.h"
#include "platform/klayout/RecursiveShapeIterator.h"

namespace {

// One input of the test. The path is relative to the real test data and is also the key under
// which the file's top cells are looked up.
struct RealFile {
    std::string file;
    bool offGrid;  // magnified or turned off the unit grid: bounds within one database unit
};

// The other files of the test data never reach the flattening: their native
// build refuses them.
const std::vector<RealFile> kBuilding = {
    {"gds/arefs.gds", false},   {"gds/arefs_skew.gds", false}, {"gds/issue-1353.gds", false},
    {"gds/issue_568_au.gds", true}, {"gds/t11.gds", true},        {"gds/t166_au.gds", false},
};

// What the native walk finds on one GDS layer. The box starts empty and grows with each shape, so
// it has no meaning while shapes is 0.
struct LayerFacts {
    std::uint64_t shapes = 0;
    db::Box box;
};

TEST(FlatteningRealFiles, RowsAndBoundsAgreeWithTheNativeLayout) {
    TV_REQUIRE_REAL_TESTDATA();
    tvtest::TempDir logDir;
    tvtest::ScopedEnv log("TARVELO_IMPORT_LOG_FILE", (logDir / "import.log").string());
    std::map<std::string, std::vector<std::string>> tops;
    for (const nlohmann::json& facts : gdsFacts()) {
        // The expected top cells come from the recorded facts, not from the reader under test.
        tops[facts.at("file")] = facts.at("top_cells").get<std::vector<std::string>>();
    }
    std::size_t flattened = 0;
    for (const RealFile& real : kBuilding) {
        for (const std::string& top : tops.at(real.file)) {
            SCOPED_TRACE(real.file + " " + top);
            tvtest::DataRoot root;
            // Each top cell gets a new reader and data root, because the native layout is taken
            // out of the reader and can serve one run only.
            std::unique_ptr<GDSReader> reader =
                GDSReader::create((tvtest::realTestDataDir() / real.file).wstring().c_str(), nullptr, {});
            const NativeLayoutResult built = reader->prepareNativeLayout("task-1", "reader-1", 1, top);
            ASSERT_EQ(built.code, 0) << built.message;
            // Ownership moves to this test, so flattening has to work without the layout while the
            // walk below can still use it.
            const std::unique_ptr<PreparedLayoutGeometry> prepared = reader->takePreparedNativeLayout();
            ASSERT_NE(prepared, nullptr);
            flattening::flatten(*reader);
            ASSERT_FALSE(reader->failed.load()) << reader->lastError;
            ASSERT_EQ(reader->publishGroups.size(), 1u);
            const GdsPublishGroup& group = reader->publishGroups.front();
            EXPECT_EQ(group.topCellName, top);

            const db::Layout& layout = *prepared->layout;
            std::map<int, LayerFacts> expected;  // by GDS layer: datatypes share a table
            std::uint64_t occurrences = 0;
            for (unsigned layer = 0; layer < layout.layers(); ++layer) {
                // Creates the entry even when the layer holds no shapes, which is why empty
                // entries are skipped later.
                LayerFacts& facts = expected[layout.get_properties(layer).layer];
                for (db::RecursiveShapeIterator it(layout, layout.cell(prepared->topCell), layer); !it.at_end(); ++it) {
                    db::Polygon polygon;
                    ASSERT_TRUE(it->polygon(polygon));
                    // The shape is in the coordinates of its own cell, and the iterator's
                    // transformation places it in the top cell. The polygon is transformed before
                    // its box is taken, since turning a box by an odd angle would give bounds that
                    // are too wide.
                    facts.box += polygon.transformed(it.trans()).box();
                    ++facts.shapes;
                    ++occurrences;
                }
            }
            // Every unit here is a whole number of picometres (0.5 or 1 nm).
            const double dbuPm = static_cast<double>(std::llround(layout.dbu() * 1e6));
            // With a tolerance of 0 the bounds must match exactly; off-grid files may differ by
            // one database unit, for example 1000 pm.
            const double tolerance = real.offGrid ? dbuPm : 0.0;
            tvtest::SqliteTestConnection db(flattening::databaseFile(group.databaseName));
            std::uint64_t rows = 0;
            std::size_t tables = 0;
            for (const auto& [layer, facts] : expected) {
                if (facts.shapes == 0) continue;
                const std::string table = group.tableBase + "_Layer_" + std::to_string(layer);
                SCOPED_TRACE(table);
                EXPECT_EQ(static_cast<std::uint64_t>(db.integer("SELECT count(*) FROM \"" + table + "\"")), facts.shapes);
                rows += facts.shapes;
                ++tables;
                // IS NOT 1 also counts a NULL answer, which a plain inequality would pass over.
                EXPECT_EQ(db.integer("SELECT count(*) FROM \"" + table + "\" WHERE ST_IsValid(geometry) IS NOT 1"), 0);
                const auto extent = [&](const char* call) {
                    return std::stod(db.text("SELECT " + std::string(call) + " FROM \"" + table + "\""));
                };
                // The native box is in database units and the table in picometres: a left edge of
                // 10 at 1000 pm per unit is expected at 10000.
                EXPECT_NEAR(extent("min(MbrMinX(geometry))"), facts.box.left() * dbuPm, tolerance);
                EXPECT_NEAR(extent("min(MbrMinY(geometry))"), facts.box.bottom() * dbuPm, tolerance);
                EXPECT_NEAR(extent("max(MbrMaxX(geometry))"), facts.box.right() * dbuPm, tolerance);
                EXPECT_NEAR(extent("max(MbrMaxY(geometry))"), facts.box.top() * dbuPm, tolerance);
            }
            EXPECT_EQ(rows, occurrences);
            EXPECT_EQ(reader->shapeSourceRows.size(), occurrences) << "one row per polygon occurrence";
            // Since the loop counted only layers with shapes, this fails if flattening also made a
            // table for an empty layer.
            EXPECT_EQ(flattening::layerTables(db).size(), tables);
            ++flattened;
        }
    }
    // The six files have ten top cells between them. The fixed count keeps the test from passing
    // when the facts list fewer.
    EXPECT_EQ(flattened, 10u);
}

}  // namespace
