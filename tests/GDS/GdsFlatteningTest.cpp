// Publish groups, the flattening walk and its rows, on small generated files.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "FlatteningTestSupport.h"
#include "GDS/GDSReader.h"
#include "GDS/GdsPublishGroups.h"
#include "GDS/LayoutBusinessSidecar.h"
#include "GDS/LayoutBusinessSidecarIndex.h"
#include "GDS/PreparedLayoutGeometry.h"
#include "GdsTestWriter.h"
#include "ReaderTestSupport.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using flattening::databaseFile;
using flattening::flatten;
using flattening::rowTexts;
using flattening::sourceTexts;
using tvtest::GdsPlacement;
using tvtest::GdsPoint;
using tvtest::GdsTestWriter;

// Corners run counter-clockwise from the lower left, and the first is not repeated at the end.
// Coordinates are stream units; the rows read back later are 1000 times larger, so a side of 1000
// comes out as 1000000.
std::vector<GdsPoint> square(std::int32_t x, std::int32_t y, std::int32_t side) {
    return {{x, y}, {x + side, y}, {x + side, y + side}, {x, y + side}};
}

class Flattening : public ::testing::Test {
protected:
    // The stream as "<name>.gds" in a folder of its own, read as an import does.
    std::unique_ptr<GDSReader> read(const std::string& bytes, const std::string& name = "chip",
                                    ProgressCallbackPercents* progress = nullptr) {
        // The file name decides the database name: "chip.gds" is published as "chip", which is why
        // the tests that keep the default name look in databaseFile("chip"). A second read with
        // the same name in one test overwrites the first stream.
        const fs::path path = files_ / (name + ".gds");
        tvtest::writeGdsFile(path, bytes);
        return GDSReader::create(path.wstring().c_str(), progress, {});
    }
    // Output of the logger while `run` runs.
    static std::string logOf(const std::function<void()>& run) {
        // Google Test allows one stdout capture at a time, so `run` must not start a capture of
        // its own.
        testing::internal::CaptureStdout();
        run();
        return testing::internal::GetCapturedStdout();
    }
    static int countOf(const std::string& text, const std::string& part) {
        int n = 0;
        // The search resumes one character after the last hit, so overlapping matches count too:
        // "aa" is found twice in "aaa".
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }

    tvtest::DataRoot root_;
    tvtest::TempDir files_;
    // Declared after files_ because its value is built from files_; members are initialised in
    // declaration order, so moving it up would use a directory that does not exist yet.
    tvtest::ScopedEnv log_{"TARVELO_IMPORT_LOG_FILE", (files_ / "import.log").string()};
};

// The table rule keeps letters, digits and underscores and writes any other byte as its hex code
// between underscores: '-' is 0x2D, so "A-1" becomes "A_2D_1", and a three-byte UTF-8 character
// gives three such groups. A leading digit gets the prefix "Cell_". The database rule is looser:
// '-' stays, '/' turns into '_', and other characters such as blanks or dots are dropped. Both
// fall back to "Cell" when nothing is left.
TEST(PublishNames, BothRulesOnTheirExamples) {
    const std::vector<std::pair<std::string, std::string>> table = {
        {"TOP", "TOP"},         {"my-cell", "my_2D_cell"}, {"a b", "a_20_b"},  {"A/B", "A_2F_B"},
        {"2nd", "Cell_2nd"},    {"-x", "_2D_x"},           {"\xE6\x97\xA5", "_E6__97__A5_"},
        {"9LIVES", "Cell_9LIVES"}, {"_x", "_x"},           {"", "Cell"},     {"A-1", "A_2D_1"}};
    for (const auto& [name, expected] : table) EXPECT_EQ(sanitizeCellTableName(name), expected) << name;
    const std::vector<std::pair<std::string, std::string>> parts = {
        {"A-1", "A-1"}, {"lib/top", "lib_top"}, {"a b", "ab"}, {"\xE6\x97\xA5", "Cell"}, {"", "Cell"}, {"x.y$z_9", "xyz_9"}};
    for (const auto& [name, expected] : parts) EXPECT_EQ(sanitizeDatabaseNamePart(name), expected) << name;
}

// With one top cell the group takes the file name for its database and "Orig" for its tables. With
// several, a group exists only for the root of a native build, and that root's name enters both:
// "A-1" gives database "chip_A-1" by one naming rule and table base "A_2D_1" by the other.
TEST_F(Flattening, PublishGroupFromTheTopsAndTheNativeBuild) {
    // SUB is referenced by TOP and is therefore no top cell. GONE is referenced but not defined,
    // and still belongs to the names reachable from TOP.
    const std::string topOverSub = GdsTestWriter()
                                       .beginStructure("SUB").boundary(1, 0, square(0, 0, 10)).endStructure()
                                       .beginStructure("TOP").sref("SUB", {0, 0}).sref("GONE", {0, 0}).endStructure()
                                       .finish();
    const std::string twoTops = GdsTestWriter()
                                    .beginStructure("A-1").boundary(1, 0, square(0, 0, 10)).endStructure()
                                    .beginStructure("B").boundary(1, 0, square(0, 0, 10)).endStructure()
                                    .finish();
    struct Case {
        const char* name;
        std::string stream;
        std::string nativeRoot;  // empty: no native build
        bool takeLayout;
        bool several;
        std::vector<std::string> group;  // top, database, target, table base, closure...
    };
    // The expected closures are in name order, so GONE stands before SUB and TOP. An empty `group`
    // means that no group may be built: with two tops and no native root there is nothing to
    // choose between them, and an empty library has no top at all.
    const std::vector<Case> cases = {
        {"one top", topOverSub, "", false, false, {"TOP", "chip", "chip", "Orig", "GONE", "SUB", "TOP"}},
        {"two tops, no native layout", twoTops, "", false, true, {}},
        {"two tops, native layout parked", twoTops, "A-1", false, true, {"A-1", "chip_A-1", "chip_A-1", "A_2D_1", "A-1"}},
        {"two tops, native layout taken", twoTops, "A-1", true, true, {"A-1", "chip_A-1", "chip_A-1", "A_2D_1", "A-1"}},
        {"empty library", GdsTestWriter().finish(), "", false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<GDSReader> reader = read(c.stream);
        if (!c.nativeRoot.empty()) {
            // Has to run before buildPublishGroups, since the root named here is what picks the
            // group among several tops.
            ASSERT_EQ(reader->prepareNativeLayout("t", "r", 1, c.nativeRoot).code, 0);
            if (c.takeLayout) {
                // Taking the layout out of the reader must not lose the chosen root: this case
                // expects the same group as the parked one.
                ASSERT_NE(reader->takePreparedNativeLayout(), nullptr);
            }
        }
        reader->buildPublishGroups();
        EXPECT_EQ(reader->severalTopCells, c.several);
        std::vector<std::string> got;
        for (const GdsPublishGroup& g : reader->publishGroups) {
            // Each pass overwrites `got`, so only the last group would be compared; the size check
            // after the loop makes sure there is no second one hiding behind it.
            got = {g.topCellName, g.databaseName, g.targetName, g.tableBase};
            got.insert(got.end(), g.reachableCellNames.begin(), g.reachableCellNames.end());
            // Building a group leaves the staging fields and the visited cells blank. A caller
            // that wants a staged file fills the staging fields in afterwards, as
            // AStagedGroupWritesItsStagedFile does.
            EXPECT_TRUE(g.stagedDatabaseName.empty() && g.stagedPath.empty() && g.visitedCells.empty());
        }
        EXPECT_LE(reader->publishGroups.size(), 1u);
        EXPECT_EQ(got, c.group);
    }
}

// A cell's references are walked before its own polygons are written, so the deepest cells get the
// first row numbers. A source text such as "Orig_Layer_1:3 TOP TOP#1 1/0 d3" reads as table and
// row, path from the top, cell with the polygon's ordinal in it, layer/datatype, and display id.
// Row numbers count per table, across datatypes and across point, line and area rows.
TEST_F(Flattening, RowsFollowTheWalkInPostOrder) {
    struct Case {
        const char* name;
        std::string stream;
        std::vector<std::string> sources;
        std::vector<std::string> rows;
        // Counts distinct cells, not placements: a cell placed twice, or six times by an array,
        // adds one.
        std::int64_t visitedCells;
    };
    // A side of 1000 stream units is 1000000 in the database, hence the area of 1000000 squared.
    const std::string unitSquare = "box(0 0 1000000 1000000) area 1000000000000";
    // The mirrored case fixes the order of transforms. The square spans x 1000..2000, y 0..1000;
    // the inner 90 degree turn moves it to x -1000..0, y 1000..2000, and the outer mirror then
    // flips y to -2000..-1000. In the array case the steps are 3000/3 and 2000/2, and copies run
    // column by column: copy 3 is column 1, row 1, since 1 * 2 + 1 = 3. In the cycle case the walk
    // stops where B refers back to A, and B's row comes first although its display id is higher.
    const std::vector<Case> cases = {
        {"a lone polygon",
         GdsTestWriter().beginStructure("TOP").boundary(1, 0, square(0, 0, 1000)).endStructure().finish(),
         {"Orig_Layer_1:1 TOP TOP#0 1/0 d1"},
         {"Orig_Layer_1:1 Polygon " + unitSquare},
         1},
        {"references before the cell's own polygons",
         GdsTestWriter()
             .beginStructure("A").boundary(1, 0, square(0, 0, 1000)).endStructure()
             .beginStructure("TOP").boundary(1, 0, square(0, 0, 1000)).boundary(1, 0, square(0, 0, 1000))
             .sref("A", {0, 0}).endStructure()
             .finish(),
         {"Orig_Layer_1:1 TOP/A[0] A#0 1/0 d1", "Orig_Layer_1:2 TOP TOP#0 1/0 d2", "Orig_Layer_1:3 TOP TOP#1 1/0 d3"},
         {"Orig_Layer_1:1 Polygon " + unitSquare, "Orig_Layer_1:2 Polygon " + unitSquare,
          "Orig_Layer_1:3 Polygon " + unitSquare},
         2},
        {"a cell placed twice",
         GdsTestWriter()
             .beginStructure("A").boundary(1, 0, square(0, 0, 1000)).endStructure()
             .beginStructure("TOP").sref("A", {0, 0}).sref("A", {5000, 0}).endStructure()
             .finish(),
         {"Orig_Layer_1:1 TOP/A[0] A#0 1/0 d1", "Orig_Layer_1:2 TOP/A[1] A#0 1/0 d1"},
         {"Orig_Layer_1:1 Polygon " + unitSquare,
          "Orig_Layer_1:2 Polygon box(5000000 0 6000000 1000000) area 1000000000000"},
         2},
        {"a mirrored placement of a cell turned by 90 degrees inside",
         GdsTestWriter()
             .beginStructure("IN").boundary(1, 0, square(1000, 0, 1000)).endStructure()
             .beginStructure("MID").sref("IN", {0, 0}, GdsPlacement{false, 1.0, 90.0}).endStructure()
             .beginStructure("TOP").sref("MID", {0, 0}, GdsPlacement{true, 1.0, 0.0}).endStructure()
             .finish(),
         {"Orig_Layer_1:1 TOP/MID[0]/IN[0] IN#0 1/0 d1"},
         {"Orig_Layer_1:1 Polygon box(-1000000 -2000000 0 -1000000) area 1000000000000"},
         3},
        {"array elements: paths with the copy, no binding",
         GdsTestWriter()
             .beginStructure("A").boundary(1, 0, square(0, 0, 100)).endStructure()
             .beginStructure("TOP").aref("A", 3, 2, {0, 0}, {3000, 0}, {0, 2000}).endStructure()
             .finish(),
         {"Orig_Layer_1:1 TOP/A[0:0] A#0 1/0 d0", "Orig_Layer_1:2 TOP/A[0:1] A#0 1/0 d0",
          "Orig_Layer_1:3 TOP/A[0:2] A#0 1/0 d0", "Orig_Layer_1:4 TOP/A[0:3] A#0 1/0 d0",
          "Orig_Layer_1:5 TOP/A[0:4] A#0 1/0 d0", "Orig_Layer_1:6 TOP/A[0:5] A#0 1/0 d0"},
         {"Orig_Layer_1:1 Polygon box(0 0 100000 100000) area 10000000000",
          "Orig_Layer_1:2 Polygon box(0 1000000 100000 1100000) area 10000000000",
          "Orig_Layer_1:3 Polygon box(1000000 0 1100000 100000) area 10000000000",
          "Orig_Layer_1:4 Polygon box(1000000 1000000 1100000 1100000) area 10000000000",
          "Orig_Layer_1:5 Polygon box(2000000 0 2100000 100000) area 10000000000",
          "Orig_Layer_1:6 Polygon box(2000000 1000000 2100000 1100000) area 10000000000"},
         2},
        {"a reference cycle below the top",
         GdsTestWriter()
             .beginStructure("TOP").sref("A", {0, 0}).endStructure()
             .beginStructure("A").boundary(1, 0, square(0, 0, 1000)).sref("B", {0, 0}).endStructure()
             .beginStructure("B").boundary(2, 0, square(0, 0, 1000)).sref("A", {0, 0}).endStructure()
             .finish(),
         {"Orig_Layer_2:1 TOP/A[0]/B[0] B#0 2/0 d2", "Orig_Layer_1:1 TOP/A[0] A#0 1/0 d1"},
         {"Orig_Layer_1:1 Polygon " + unitSquare, "Orig_Layer_2:1 Polygon " + unitSquare},
         3},
        {"datatypes 0 and 2 of layer 1 share a table",
         GdsTestWriter()
             .beginStructure("TOP").boundary(1, 0, square(0, 0, 1000)).boundary(1, 2, square(0, 0, 1000)).endStructure()
             .finish(),
         {"Orig_Layer_1:1 TOP TOP#0 1/0 d1", "Orig_Layer_1:2 TOP TOP#1 1/2 d2"},
         {"Orig_Layer_1:1 Polygon " + unitSquare, "Orig_Layer_1:2 Polygon " + unitSquare},
         1},
        {"point, line and area rows",
         GdsTestWriter()
             .beginStructure("TOP")
             .boundary(1, 0, {{500, 500}, {500, 500}, {500, 500}, {500, 500}})
             .boundary(1, 0, {{0, 0}, {1000, 0}, {3000, 0}}, false)
             .boundary(1, 0, square(0, 0, 1000))
             .endStructure()
             .finish(),
         {"Orig_Layer_1:1 TOP TOP#0 1/0 d1", "Orig_Layer_1:2 TOP TOP#1 1/0 d2", "Orig_Layer_1:3 TOP TOP#2 1/0 d3"},
         {"Orig_Layer_1:1 Point POINT(500000 500000)", "Orig_Layer_1:2 PolygonLine LINESTRING(0 0, 1000000 0, 3000000 0)",
          "Orig_Layer_1:3 Polygon " + unitSquare},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share the database name "chip", so each needs a data root of its own;
        // otherwise rows of the previous case would be in the same file.
        tvtest::DataRoot root;
        std::unique_ptr<GDSReader> reader = read(c.stream);
        // Flattening takes display ids from this index and fails without it, so a stream whose
        // read left it out would make the checks below misleading.
        ASSERT_NE(reader->displayIdentityIndex, nullptr) << reader->lastError;
        flatten(*reader);
        EXPECT_FALSE(reader->failed.load());
        EXPECT_EQ(sourceTexts(*reader), c.sources);
        EXPECT_EQ(rowTexts(databaseFile("chip")), c.rows);
        EXPECT_EQ(reader->visitedCellCount.load(), c.visitedCells);
        // The writers are gone once the run is over; none may stay open on the database that was
        // just read back.
        EXPECT_TRUE(reader->layerWriters.empty());
        // Every occurrence outside an array is bound to its row.
        std::vector<std::string> bindings, expected;
        // The comparison is ordered: bindings have to come in the same sequence as the source
        // rows. One display id can bind several rows; the cell placed twice gives "1:1" and "1:2".
        for (const IngestDisplayRowBinding& b : reader->displayRowBindings) {
            bindings.push_back(std::to_string(b.displayId) + ":" + std::to_string(b.dbRowId));
        }
        for (const GdsShapeSourceRow& r : reader->shapeSourceRows) {
            // Display id 0 marks an array element, which has no binding, so the array case expects
            // an empty list.
            if (r.displayId != 0) expected.push_back(std::to_string(r.displayId) + ":" + std::to_string(r.rowId));
        }
        EXPECT_EQ(bindings, expected);
    }
}

// The three polygons have the keys 1/0, 1/2 and 3/0. The first two go to the same table and still
// get a writer each, while all three writers share the one transaction on "chip".
TEST_F(Flattening, OneTransactionPerDatabaseOneWriterPerKey) {
    std::unique_ptr<GDSReader> reader = read(GdsTestWriter()
                                                 .beginStructure("TOP")
                                                 .boundary(1, 0, square(0, 0, 10))
                                                 .boundary(1, 2, square(0, 0, 10))
                                                 .boundary(3, 0, square(0, 0, 10))
                                                 .endStructure()
                                                 .finish());
    // The counts come from flatten's return value because the reader's own writer map is already
    // empty when flatten returns.
    const flattening::Flattened before = flatten(*reader);
    EXPECT_EQ(before.writers, 3u);
    EXPECT_EQ(before.transactionsBegun, 1u);
    EXPECT_EQ(reader->transactionDatabases, std::set<std::string>{"chip"});
}

TEST_F(Flattening, AReferenceToAMissingCellWritesNothingAndFailsNothing) {
    std::unique_ptr<GDSReader> reader =
        read(GdsTestWriter().beginStructure("TOP").sref("MISSING", {0, 0}).boundary(1, 0, square(0, 0, 1000))
                 .endStructure().finish());
    ASSERT_EQ(reader->readErrorCode, 1);  // the reader warns and skips the index
    std::string message;
    // Built by hand because the read skipped it; without the index the run would fail on TOP's
    // polygon and hide what the missing cell does.
    ASSERT_TRUE(reader->buildDisplayIdentityIndex(message)) << message;
    RecordingProgress progress;
    // Attached only after the read, so the recorded percentages are those of the flattening.
    reader->setProgressCallback(&progress);
    flatten(*reader);
    EXPECT_FALSE(reader->failed.load());
    EXPECT_EQ(sourceTexts(*reader), std::vector<std::string>{"Orig_Layer_1:1 TOP TOP#0 1/0 d1"});
    // The missing reference is one finished unit of TOP's two.
    EXPECT_NE(std::find(progress.percents.begin(), progress.percents.end(), GDSReader::kWalkEndPercent / 2.0),
              progress.percents.end());
}

// Property 15 counts only for the one library name used in the later cases; with another name the
// dose is 1.0 whatever the property says. Where it counts, the stored dose is the property times
// 100: "1.5" gives 150.0, "655.35" gives exactly the limit of 65535, and "700" would give 70000
// and is refused. A missing property is refused as well.
TEST_F(Flattening, DoseRules) {
    struct Case {
        const char* name;
        std::string library;
        tvtest::GdsTestProperties properties;
        bool written;
        std::string doses;
    };
    // "1.5" has an odd length, and GDSII pads strings to an even number of bytes with a NUL; the
    // pad must not make the number unreadable.
    const std::vector<Case> cases = {
        {"another library ignores property 15", "LIB", {{15, "7"}}, true, "1.0,1.0"},
        {"dose over 100, one NUL pad dropped", "Layout_Engine.db", {{15, "1.5"}}, true, "150.0,150.0"},
        {"the largest dose", "Layout_Engine.db", {{15, "655.35"}}, true, "65535.0,65535.0"},
        {"no property 15", "Layout_Engine.db", {}, false, ""},
        {"a dose above 65535", "Layout_Engine.db", {{15, "700"}}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tvtest::DataRoot root;
        // Two polygons on two layers carry the same properties. In the good cases both doses show
        // up; in the bad ones the second polygon shows that the error is logged once and not per
        // polygon.
        std::unique_ptr<GDSReader> reader =
            read(GdsTestWriter(c.library).beginStructure("TOP").boundary(1, 0, square(0, 0, 10), true, c.properties)
                     .boundary(2, 0, square(0, 0, 10), true, c.properties).endStructure().finish());
        const std::string log = logOf([&] { flatten(*reader); });
        EXPECT_EQ(reader->failed.load(), !c.written);
        EXPECT_EQ(countOf(log, "] GDS polygon dose property 15 is invalid"), c.written ? 0 : 1);
        tvtest::SqliteTestConnection db(databaseFile("chip"));
        if (c.written) {
            // UNION ALL keeps both rows although their doses are equal; a plain UNION would merge
            // them into one value.
            EXPECT_EQ(db.text("SELECT group_concat(dose) FROM (SELECT dose FROM Orig_Layer_1 UNION ALL SELECT dose FROM Orig_Layer_2)"), c.doses);
        } else {
            // The query itself needs the table, so a refused dose still leaves Orig_Layer_1 in
            // place, only without rows.
            EXPECT_EQ(db.integer("SELECT count(*) FROM Orig_Layer_1"), 0);
            EXPECT_TRUE(reader->shapeSourceRows.empty());
        }
    }
}

// The walk writes A's polygon, then TOP#0, TOP#1 and TOP#2. Losing the identity of TOP#1 therefore
// leaves two recorded sources, and TOP#2 must not follow even though its own identity is intact.
TEST_F(Flattening, AMissingIdentityFailsOnceAndStopsEveryLaterWrite) {
    const std::string stream = GdsTestWriter()
                                   .beginStructure("A").boundary(1, 0, square(0, 0, 10)).endStructure()
                                   .beginStructure("TOP")
                                   .boundary(1, 0, square(0, 0, 10))
                                   .boundary(1, 0, square(0, 0, 20))
                                   .boundary(1, 0, square(0, 0, 30))
                                   .sref("A", {0, 0})
                                   .endStructure()
                                   .finish();
    struct Case {
        const char* name;
        std::function<void(GDSReader&)> damage;
        std::string message;
        // Without the display index both A and TOP report it, which makes 2; the missing sidecar
        // key stops the run at its first report.
        int times;  // once per cell for a missing display identity, once per run else
        std::vector<std::string> sources;
    };
    const std::vector<Case> cases = {
        {"no display index", [](GDSReader& r) { r.displayIdentityIndex.reset(); }, "] GDS display identity is missing",
         2, {}},
        {"a key missing from the native sidecar",
         [](GDSReader& r) {
             // ASSERT returns from this lambda only, not from the test; the case would go on with
             // an undamaged reader and fail in the checks below.
             ASSERT_EQ(r.prepareNativeLayout("t", "r", 1, "TOP").code, 0);
             // Edited as a copy, so whoever else holds the reader's sidecar does not see the shape
             // disappear.
             auto partial = std::make_shared<LayoutBusinessSidecarV2>(*r.nativeSidecar);
             // Ordinals start at 0, so ordinal 1 is TOP's second polygon, the one with side 20.
             std::erase_if(partial->localShapes, [](const SidecarLocalShape& s) {
                 return s.sourceKey.sourceCellName == "TOP" && s.sourceKey.sourceShapeOrdinal == 1;
             });
             std::string message;
             bool cancelled = false;
             // The identity index has to be rebuilt from the reduced sidecar; swapping the sidecar
             // alone would leave an index that still knows the removed key.
             ASSERT_TRUE(r.buildSidecarIdentityIndex(partial, message, cancelled)) << message;
             r.nativeSidecar = partial;
         },
         "] GDS prepared source identity is missing", 1,
         {"Orig_Layer_1:1 TOP/A[0] A#0 1/0 d1", "Orig_Layer_1:2 TOP TOP#0 1/0 d2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tvtest::DataRoot root;
        std::unique_ptr<GDSReader> reader = read(stream);
        c.damage(*reader);
        const std::string log = logOf([&] { flatten(*reader); });
        EXPECT_TRUE(reader->failed.load());
        EXPECT_EQ(countOf(log, c.message), c.times) << log;
        // Counts any message that starts with "GDS", so a follow-up error with a different text
        // also breaks the test.
        EXPECT_EQ(countOf(log, "] GDS "), c.times) << log;
        // The source rows in memory keep what was recorded before the failure; only the database
        // is rolled back.
        EXPECT_EQ(sourceTexts(*reader), c.sources);
        // The failure rolled every row back.
        tvtest::SqliteTestConnection db(databaseFile("chip"));
        for (const std::string& table : flattening::layerTables(db)) {
            EXPECT_EQ(db.integer("SELECT count(*) FROM " + table), 0) << table;
        }
    }
}

TEST_F(Flattening, CancelInsideALargeCellWritesNothingAfterTheFlag) {
    GdsTestWriter writer;
    writer.beginStructure("TOP");
    // One flat cell, so the cancel has to take effect between polygons of the same cell; 2000 of
    // them are still to come when the flag is raised.
    for (int i = 0; i < 3000; ++i) writer.boundary(1, 0, square(i * 20, 0, 10));
    writer.endStructure();
    // Cancelled for good once 1000 rows are written, wherever it is asked
    // (worker threads too); the rows at that moment are noted.
    class Cancel : public RecordingProgress {
    public:
        // Takes its own mutex first and the reader's row mutex second. The row mutex is a plain
        // std::mutex, so a caller that asks for cancellation while holding it would deadlock.
        bool isCancelled() override {
            std::lock_guard<std::mutex> lock(mutex);
            // While `reader` is null the answer is no, which lets the import itself finish. A
            // nonzero rowsAtCancel doubles as the flag: once set, the rows are not counted again
            // and the answer stays yes.
            if (reader != nullptr && rowsAtCancel == 0) {
                std::lock_guard<std::mutex> rowsLock(reader->shapeSourceRowsMutex);
                if (reader->shapeSourceRows.size() >= 1000) rowsAtCancel = reader->shapeSourceRows.size();
            }
            return rowsAtCancel != 0;
        }
        std::mutex mutex;
        std::size_t rowsAtCancel = 0;
        GDSReader* reader = nullptr;
    } cancel;
    std::unique_ptr<GDSReader> reader = read(writer.finish(), "chip", &cancel);
    // Set only after create has returned, because the callback is already in use during the read
    // and the reader does not exist before.
    cancel.reader = reader.get();
    flatten(*reader);
    // A cancelled run is not a failed one, though it is rolled back in the same way.
    EXPECT_FALSE(reader->failed.load());
    // Exactly 1000 means the flag is asked for at that very row; polling in coarser steps would
    // note a larger number.
    EXPECT_EQ(cancel.rowsAtCancel, 1000u);
    EXPECT_EQ(reader->shapeSourceRows.size(), cancel.rowsAtCancel);
    tvtest::SqliteTestConnection db(databaseFile("chip"));
    EXPECT_EQ(db.integer("SELECT count(*) FROM Orig_Layer_1"), 0);  // rolled back
}

// The same layout flattened under different conditions gives the same rows,
// ids, coordinates and bindings.
struct Outcome {
    std::vector<std::string> sources, rows, bindings;
    // Compared only between runs that prepared a native layout.
    std::vector<std::int64_t> sidecarIds;
};

TEST_F(Flattening, SameRowsWhateverThePoolAndWhoHoldsTheLayout) {
    // A thread count of 0 leaves the reader's pool as it was created; any other value restarts it
    // with that many threads before the flattening.
    const auto run = [&](const std::string& stream, unsigned threads, int native) {  // native: 0 none, 1 parked, 2 taken
        tvtest::DataRoot root;
        std::unique_ptr<GDSReader> reader = read(stream);
        if (threads != 0) reader->workerPool.restart(threads);
        if (native != 0) {
            EXPECT_EQ(reader->prepareNativeLayout("t", "r", 1, "TOP").code, 0);
        }
        if (native == 2) {
            EXPECT_NE(reader->takePreparedNativeLayout(), nullptr);
        }
        flatten(*reader);
        EXPECT_FALSE(reader->failed.load());
        // The texts are copied out while `root` still exists; the database file cannot be read
        // after this lambda returns.
        Outcome o{sourceTexts(*reader), rowTexts(databaseFile("chip")), {}, {}};
        for (const IngestDisplayRowBinding& b : reader->displayRowBindings) {
            o.bindings.push_back(std::to_string(b.displayId) + ":" + std::to_string(b.dbRowId));
        }
        for (const GdsShapeSourceRow& r : reader->shapeSourceRows) o.sidecarIds.push_back(r.sidecarShapeId);
        return o;
    };

    // Cells with thousands of points have their points transformed on the
    // pool in several batches, small ones on the walking thread: a rotated,
    // mirrored big cell placed twice between small polygons of the top.
    GdsTestWriter big;
    big.beginStructure("BIG");
    // Layers 1 to 3 and datatypes 0 and 1 give six keys in turn. Sides are at most 14 and the step
    // in x is 20, so the squares do not overlap and a swapped pair of rows shows up as different
    // coordinates.
    for (std::int32_t i = 0; i < 1500; ++i) big.boundary(1 + i % 3, i % 2, square(i * 20, (i % 7) * 30, 10 + i % 5));
    big.endStructure().beginStructure("TOP").boundary(4, 0, square(-500, -500, 100));
    big.sref("BIG", {0, 0}, GdsPlacement{true, 2.0, 90.0}).sref("BIG", {70000, 3000});
    const std::string bigStream = big.boundary(1, 0, square(-900, 0, 50)).endStructure().finish();
    const Outcome bigOneThread = run(bigStream, 1, 1);
    // 1500 polygons placed twice plus the two of TOP make 3002. The check also rules out that the
    // comparisons below pass on empty lists.
    ASSERT_EQ(bigOneThread.sources.size(), 3002u);
    const Outcome bigPool = run(bigStream, 0, 1);
    EXPECT_EQ(bigPool.sources, bigOneThread.sources);
    EXPECT_EQ(bigPool.rows, bigOneThread.rows);
    EXPECT_EQ(bigPool.bindings, bigOneThread.bindings);
    EXPECT_EQ(bigPool.sidecarIds, bigOneThread.sidecarIds);

    const std::string stream = tvtest::importableGdsHierarchy(3, 2);
    const Outcome oneThread = run(stream, 1, 0);
    ASSERT_EQ(oneThread.sources.size(), tvtest::importableGdsOccurrences(3, 2));
    const Outcome pool = run(stream, 0, 0);
    EXPECT_EQ(pool.sources, oneThread.sources);
    EXPECT_EQ(pool.rows, oneThread.rows);
    EXPECT_EQ(pool.bindings, oneThread.bindings);

    // These two runs differ in pool size as well as in who holds the layout, so their equality
    // covers both conditions together.
    const Outcome parked = run(stream, 0, 1);
    const Outcome taken = run(stream, 1, 2);
    EXPECT_EQ(parked.sources, oneThread.sources);
    EXPECT_EQ(parked.rows, oneThread.rows);
    EXPECT_EQ(taken.sources, parked.sources);
    EXPECT_EQ(taken.rows, parked.rows);
    EXPECT_EQ(taken.bindings, parked.bindings);
    EXPECT_EQ(taken.sidecarIds, parked.sidecarIds);
    // all_of is true for an empty list; the nonempty sources compared above keep this check
    // meaningful.
    EXPECT_TRUE(std::all_of(taken.sidecarIds.begin(), taken.sidecarIds.end(), [](std::int64_t id) { return id > 0; }));
}

TEST_F(Flattening, AStagedGroupWritesItsStagedFile) {
    std::unique_ptr<GDSReader> reader =
        read(GdsTestWriter().beginStructure("TOP").boundary(1, 0, square(0, 0, 1000)).endStructure().finish());
    // Called ahead of flatten so that there is a group to edit; the staging fields set below have
    // to survive into the run.
    reader->buildPublishGroups();
    ASSERT_EQ(reader->publishGroups.size(), 1u);
    // Lies under files_, outside the data root, so the rows can only get here if the writer uses
    // stagedPath and does not derive a place from the database name.
    const fs::path staged = files_ / "staging" / "task" / "chip.db";
    fs::create_directories(staged.parent_path());
    // The name has no ".db" suffix, while stagedPath is the complete file name.
    reader->publishGroups[0].stagedDatabaseName = "staging/task/chip";
    reader->publishGroups[0].stagedPath = staged;
    flatten(*reader);
    EXPECT_FALSE(reader->failed.load());
    EXPECT_EQ(reader->currentDatabaseName, "staging/task/chip");
    EXPECT_EQ(rowTexts(staged), std::vector<std::string>{"Orig_Layer_1:1 Polygon box(0 0 1000000 1000000) area 1000000000000"});
    // The publish target must stay untouched while the rows go to the staged file.
    EXPECT_FALSE(fs::exists(databaseFile("chip")));
}

// The budget is worked out once per process: set to 4 in the child.
TV_CHILD_TEST(FlatteningOverTheOccurrenceBudget) {
    // A child test has no fixture, so it sets up its own data root and folder.
    tvtest::DataRoot root;
    tvtest::TempDir files;
    // The 2 by 2 array places A four times, and TOP itself counts as one more: 5 occurrences
    // against a limit of 4.
    tvtest::writeGdsFile(files / "chip.gds", GdsTestWriter()
                                                 .beginStructure("A").boundary(1, 0, square(0, 0, 10)).endStructure()
                                                 .beginStructure("TOP").aref("A", 2, 2, {0, 0}, {200, 0}, {0, 200})
                                                 .endStructure()
                                                 .finish());
    std::unique_ptr<GDSReader> reader = GDSReader::create((files / "chip.gds").wstring().c_str(), nullptr, {});
    testing::internal::CaptureStdout();
    flatten(*reader);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(reader->failed.load());
    EXPECT_EQ(reader->lastError, "GDS layout expands to 5 occurrences; the limit is 4");
    EXPECT_NE(log.find("] GDS layout expands to 5 occurrences; the limit is 4"), std::string::npos) << log;
    EXPECT_TRUE(reader->shapeSourceRows.empty());
    // No shape was even looked at, so the budget is checked before the walk and not while rows are
    // being written.
    EXPECT_EQ(reader->shapeSeenCount.load(), 0);
}

TEST(FlatteningBudget, ARootOverTheOccurrenceBudgetWritesNothing) {
    tvtest::TempDir dir;
    // The name must match the TV_CHILD_TEST above. The limit is handed over in the child's
    // environment, which leaves this process and its other tests with their own budget.
    tvtest::expectChildPassed(tvtest::runChild(
        "FlatteningOverTheOccurrenceBudget",
        {{"TARVELO_GDS_OCCURRENCE_BUDGET", "4"}, {"TARVELO_IMPORT_LOG_FILE", (dir / "import.log").string()}}));
}

// Guards the shared generator: the other tests that use this hierarchy with a native layout depend
// on TOP being accepted as the root of the build.
TEST_F(Flattening, TheImportableHierarchyBuildsNatively) {
    std::unique_ptr<GDSReader> reader = read(tvtest::importableGdsHierarchy());
    ASSERT_FALSE(reader->failed.load()) << reader->lastError;
    const NativeLayoutResult result = reader->prepareNativeLayout("t", "r", 1, "TOP");
    EXPECT_EQ(result.code, 0) << result.message;
}

}  // namespace
