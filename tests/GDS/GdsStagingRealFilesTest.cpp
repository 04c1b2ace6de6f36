// Staging of the real GDSII files of the shared test data: the files whose
// native layout builds are staged completely, every other one is refused
// with the native build's own message or the multi-top message, and no
// refusal leaves a task folder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "GDS/GDSReader.h"
#include "GDS/GdsHierarchy.h"
#include "GDS/GdsLibraryHelpers.h"
#include "GDS/PreparedLayoutGeometry.h"
#include "RealGdsFacts.h"
#include "TestSupport.h"
#include "platform/klayout/RecursiveShapeIterator.h"
#include "spatialite/SpatialiteFixture.h"

namespace {

namespace fs = std::filesystem;
using tvtest::SqliteTestConnection;

// Compared as a whole string, so rewording the message in the reader means changing it here too.
const std::string kMultiTop = "multi-top GDS persistence requires an explicit selected root";

// Polygon occurrences below the layout's top, counted by the layout itself.
std::uint64_t nativeOccurrences(const PreparedLayoutGeometry& prepared) {
    // The iterator descends from the top cell and visits a shape once per placement of its cell,
    // array elements included. A polygon in a cell placed twice therefore counts 2, which is what
    // GDSShapeSources should hold. It covers one layer at a time, hence the sum over all layers.
    const db::Layout& layout = *prepared.layout;
    std::uint64_t count = 0;
    for (unsigned layer = 0; layer < layout.layers(); ++layer) {
        for (db::RecursiveShapeIterator it(layout, layout.cell(prepared.topCell), layer); !it.at_end(); ++it) ++count;
    }
    return count;
}

// Copies every reference of the root's closure stands for.
std::uint64_t closureInstances(const tv::gdsii::Library& library, const std::set<std::string>& closure) {
    // Walks cell definitions, not placements: a reference inside a cell that is itself placed
    // twice is counted once, while an array counts with all its elements. Cells outside the
    // closure belong to other tops and are skipped.
    std::uint64_t count = 0;
    for (const auto& cell : library.cell_array) {
        if (closure.count(cell->name) == 0) continue;
        for (const auto& reference : cell->reference_array) count += referenceOccurrenceCount(reference.get());
    }
    return count;
}

// Counts each polygon once where it is defined, to match local_shapes. The number of occurrences
// comes from nativeOccurrences instead.
std::uint64_t closurePolygons(const tv::gdsii::Library& library, const std::set<std::string>& closure) {
    std::uint64_t count = 0;
    for (const auto& cell : library.cell_array) {
        if (closure.count(cell->name) != 0) count += cell->polygon_array.size();
    }
    return count;
}

TEST(GdsStagingRealFiles, EveryFileStagesOrIsRefusedCleanly) {
    TV_REQUIRE_REAL_TESTDATA();
    tvtest::DataRoot root;
    tvtest::ScopedEnv log("TARVELO_IMPORT_LOG_FILE", (root.path() / "import.log").string());
    const fs::path stagingRoot = root.path() / "db" / ".gds-staging";
    std::size_t staged = 0;
    int task = 0;
    for (const nlohmann::json& facts : gdsFacts()) {
        const std::string file = facts.at("file");
        SCOPED_TRACE(file);
        const fs::path path = tvtest::realTestDataDir() / file;
        const std::vector<std::string> tops = facts.at("top_cells").get<std::vector<std::string>>();
        // Each file gets its own task id, so a folder left by one file cannot make the next one
        // fail.
        const std::string taskId = "gds_" + std::to_string(++task);

        std::unique_ptr<GDSReader> reader = GDSReader::create(path.wstring().c_str(), nullptr, {});
        // A file of several tops stages its first top once that top's native
        // layout was prepared (and taken by the preview); only issue-1353's builds.
        const bool chooseFirstTop = file == "gds/issue-1353.gds";
        if (tops.size() > 1) {
            EXPECT_EQ(reader->persistStaging(taskId).status.resultText, kMultiTop);
            if (!chooseFirstTop) continue;
            // A new reader is taken so that the refused attempt cannot influence the second one.
            reader = GDSReader::create(path.wstring().c_str(), nullptr, {});
            ASSERT_EQ(reader->prepareNativeLayout(taskId, "preview", 1, tops.front()).code, 0);
            ASSERT_NE(reader->takePreparedNativeLayout(), nullptr);
        }

        const GdsStagingResult result = reader->persistStaging(taskId);
        // Either outcome is accepted for a single file, and the total at the end of the test
        // guards against too many refusals.
        if (result.status.stage != ImportStage::WritingDatabase) {
            // Refused by the audit: the same text as a native build asked for directly.
            const NativeLayoutResult native = reader->prepareNativeLayout("probe", "probe", 1, tops.front());
            EXPECT_NE(native.code, 0);
            // Two codes count as expected refusals. Any other one fails the test even if both
            // messages agree.
            EXPECT_TRUE(native.code == 5 || native.code == 7) << native.code;
            EXPECT_EQ(result.status.resultText, native.message);
            EXPECT_TRUE(result.outputs.empty());
            EXPECT_FALSE(fs::exists(stagingRoot / taskId));
            continue;
        }
        ++staged;
        ASSERT_EQ(result.outputs.size(), 1u);
        const GdsStagedOutput& output = result.outputs.front();
        const std::string rootName = tops.front();
        // Derived from the parsed library, so the expected counts do not come from the database
        // under test.
        const std::set<std::string> closure = collectRootClosure(reader->library, rootName);
        std::uint64_t occurrences = 0;
        if (chooseFirstTop) {
            // The staging reader's layout was already taken above, so a second reader builds the
            // same one again just for counting.
            const std::unique_ptr<GDSReader> probe = GDSReader::create(path.wstring().c_str(), nullptr, {});
            ASSERT_EQ(probe->prepareNativeLayout("probe", "probe", 1, rootName).code, 0);
            occurrences = nativeOccurrences(*probe->takePreparedNativeLayout());
        } else {
            // The audit's layout stays parked in the reader.
            const std::unique_ptr<PreparedLayoutGeometry> parked = reader->takePreparedNativeLayout();
            ASSERT_NE(parked, nullptr);
            occurrences = nativeOccurrences(*parked);
        }
        // The recorded facts describe a whole file. That equals the staged closure when there is
        // one top; with several tops it would also include references below the others, so those
        // are counted from the closure. SREFs count one each, and AREFs enter with their expanded
        // instances.
        const std::uint64_t instances = chooseFirstTop ? closureInstances(reader->library, closure)
                                                       : elementCount(facts, "SREF") +
                                                             facts.at("aref_instances").get<std::uint64_t>();

        SqliteTestConnection db(output.stagingPath);
        EXPECT_EQ(db.text("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(db.integer("SELECT COUNT(*) FROM GDSCells"), static_cast<std::int64_t>(closure.size()));
        EXPECT_EQ(db.integer("SELECT COUNT(*) FROM GDSInstances"), static_cast<std::int64_t>(instances));
        EXPECT_EQ(db.integer("SELECT COUNT(*) FROM GDSShapeSources"), static_cast<std::int64_t>(occurrences));
        EXPECT_EQ(db.integer("SELECT COUNT(*) FROM local_shapes"),
                  static_cast<std::int64_t>(closurePolygons(reader->library, closure)));
        EXPECT_EQ(output.shapeSourceRows.size(), occurrences);
        EXPECT_EQ(result.bindings.size(), reader->rowBindings().size());
        // Removed so that anything found under the staging root at the end comes from a refusal.
        fs::remove_all(stagingRoot / taskId);
    }
    // Tied to the present set of test files: adding one whose native layout builds changes this
    // number.
    EXPECT_EQ(staged, 6u);
    // is_empty throws for a path that does not exist, so existence is asked first.
    EXPECT_TRUE(!fs::exists(stagingRoot) || fs::is_empty(stagingRoot));
}

}  // namespace
