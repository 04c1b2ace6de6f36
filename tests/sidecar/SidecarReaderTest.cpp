/*
 * Exercises four entry points against SQLite files: openSidecar works on a connection the test
 * owns, readSidecarSourceProfile and loadSidecarProjection take a path and open the file
 * themselves, and checkSidecarShapeRefs judges one shape in memory. The usual path is to copy a
 * template into a temporary directory, bend it with SQL, run the reader, compare its message
 * exactly and then confirm that no descriptor on the file is left. Two pieces of process state
 * matter: the memory probe, which CountingMemory installs and removes, and the baseline log
 * settings, which need a child process of their own.
 */
#include "sidecar/SidecarReader.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "SidecarTestFiles.h"
#include "TestSupport.h"
#include "platform/os/Process.h"
#include "spatialite/SpatialiteFixture.h"

namespace {

using sidecartest::copyTemplate;
using sidecartest::hierarchyTemplate;
using sidecartest::openDescriptors;
using tvtest::SqliteTestConnection;

// Passed to every connection the tests open themselves; their SQL here only touches ordinary
// tables and text columns.
constexpr auto kPlain = SqliteTestConnection::Spatialite::Skip;

// Each reading of the private-bytes counter answers one more than the last,
// so a test can tell one reading stored twice from two readings.
class CountingMemory {
public:
    // The probe captures this, so the object must outlive every reading taken through it. Tests
    // declare it as a local before calling openSidecar, and the destructor puts an empty function
    // in its place.
    CountingMemory() {
        tv::os::setMemoryCountersProbe([this] {
            tv::os::MemoryCounters counters;
            // Incremented before it is stored: the first reading is 1001, the second 1002. Equal
            // values in a report therefore mean the same reading.
            counters.privateBytes = ++readings_;
            counters.ok = true;
            return counters;
        });
    }
    ~CountingMemory() { tv::os::setMemoryCountersProbe({}); }

private:
    // Atomic, so that readings stay distinct even if the probe is called from more than one
    // thread.
    std::atomic<std::uint64_t> readings_{1000};
};

// The order is part of the expectation: reports are compared with the whole list, and the record
// test uses the index to pair each log line with its phase.
const std::vector<std::string> kPhases = {"schema_read", "klayout_layout_rebuild", "display_metadata_build",
                                          "first_frame"};

// Drops the elapsed times, which differ from run to run, and keeps the order, so one comparison
// catches a missing, extra or misplaced phase.
std::vector<std::string> phaseNames(const SidecarOpenReport& report) {
    std::vector<std::string> names;
    for (const SidecarOpenPhase& phase : report.phases) names.push_back(phase.name);
    return names;
}

// A database holding just a chip_Layer_1 table ends in status 2 after the first phase, with the
// flag that sends the caller to the other document loader. The memory fields must still be filled
// on this early exit.
TEST(SidecarOpenReport, LegacyDatabase) {
    tvtest::TempDir dir;
    SqliteTestConnection db(dir / "legacy.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, kPlain);
    db.exec("CREATE TABLE chip_Layer_1(id INTEGER PRIMARY KEY);");
    CountingMemory memory;
    const SidecarOpenReport report = openSidecar(db.get());
    EXPECT_EQ(report.status, 2);
    EXPECT_EQ(report.message, kLegacySidecarMessage);
    EXPECT_TRUE(report.usedGeometryStoreDocumentLoader);
    EXPECT_EQ(report.layoutId, 0);
    EXPECT_EQ(phaseNames(report), std::vector<std::string>{"schema_read"});
    EXPECT_GE(report.phases.front().elapsedMs, 0);
    EXPECT_TRUE(report.hasPrivateBytesBeforeOpen && report.hasPrivateBytesAfterOpen && report.hasPrivateBytesAfterPanZoom);
    EXPECT_EQ(report.privateBytesAfterOpen, report.privateBytesAfterPanZoom) << "one reading, stored twice";
    // The difference of exactly 1 means no further reading is taken in between: 1001 before the
    // open, then 1002 stored both as the after-open and the after-pan-zoom value.
    EXPECT_EQ(report.privateBytesAfterOpen, report.privateBytesBeforeOpen + 1);
}

// A full open runs all four phases and takes separate readings for the three memory fields, unlike
// the legacy exit.
TEST(SidecarOpenReport, CurrentDatabaseAndNoConnection) {
    SqliteTestConnection db(hierarchyTemplate(), SQLITE_OPEN_READONLY, kPlain);
    CountingMemory memory;
    const SidecarOpenReport report = openSidecar(db.get());
    EXPECT_EQ(report.status, 0);
    EXPECT_EQ(report.message, "");
    EXPECT_FALSE(report.usedGeometryStoreDocumentLoader);
    EXPECT_EQ(phaseNames(report), kPhases);
    EXPECT_EQ(report.layoutId, 1);
    EXPECT_EQ(report.layoutKind, "source");
    EXPECT_EQ(report.sourcePath, "/data/chip.gds");
    EXPECT_EQ(report.topCellName, "TOP");
    EXPECT_EQ(report.dbuPm, 1000);
    EXPECT_EQ(report.layoutCount, 1);
    EXPECT_EQ(report.cellCount, 2);
    EXPECT_EQ(report.instanceCount, 1);
    EXPECT_EQ(report.localShapeCount, 3);
    // Five rows for three shapes, because the map has one row per placement: the shape of TOP
    // counts once, and each of the two CHILD shapes counts once for either position of the 2 by 1
    // array, 1 + 2 + 2.
    EXPECT_EQ(report.sourceMapCount, 5);
    // Only the order is fixed here, not the distance, so extra readings between the stored ones
    // would not break the test.
    EXPECT_LT(report.privateBytesBeforeOpen, report.privateBytesAfterOpen);
    EXPECT_LT(report.privateBytesAfterOpen, report.privateBytesAfterPanZoom);

    // A null connection is turned away before any phase starts and before the first memory value
    // is stored, although the probe is still installed at this point.
    const SidecarOpenReport none = openSidecar(nullptr);
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.message, "invalid sqlite database");
    EXPECT_TRUE(none.phases.empty());
    EXPECT_FALSE(none.hasPrivateBytesBeforeOpen);
}

// The stages build on each other in one file: the kind is changed, then the layout row removed,
// then a row put back without the cells table. Their order matters, since each one relies on what
// the previous SQL left behind.
TEST(SidecarOpenReport, CutResultLayoutsAndEmptyLayouts) {
    tvtest::TempDir dir;
    const auto path = copyTemplate(hierarchyTemplate(), dir, "g.db");
    SqliteTestConnection db(path, SQLITE_OPEN_READWRITE, kPlain);
    // The open accepts a layout of this kind, while the source profile and the projection refuse a
    // database that has no other; both sides are pinned in this document.
    db.exec("UPDATE layouts SET layoutKind='cut_result';");
    SidecarOpenReport report = openSidecar(db.get());
    EXPECT_EQ(report.status, 0);
    EXPECT_EQ(report.layoutKind, "cut_result");

    db.exec("DELETE FROM layouts;");
    report = openSidecar(db.get());
    EXPECT_EQ(report.status, 2);
    EXPECT_EQ(report.message, "unknown sqlite error") << "no row is no SQLite error";
    EXPECT_EQ(phaseNames(report), std::vector<std::string>{"schema_read"});

    db.exec("DROP TABLE cells;");
    // The row lets the open get past schema_read, so that the missing cells table is met in the
    // second phase. Without it the open would stop at the empty layouts table again.
    db.exec("INSERT INTO layouts VALUES(1, 'source', NULL, NULL, 'TOP', 1000, 'now');");
    report = openSidecar(db.get());
    EXPECT_EQ(report.status, 2);
    EXPECT_NE(report.message.find("no such table: cells"), std::string::npos) << report.message;
    EXPECT_EQ(report.sourcePath, "") << "NULL path reads as empty";
    // The phase that failed is listed too, so the last name tells where the open stopped.
    EXPECT_EQ(phaseNames(report), (std::vector<std::string>{"schema_read", "klayout_layout_rebuild"}));
}

// The records go to the baseline file only with profiling on, which is read
// once per process.
TV_CHILD_TEST(SidecarOpenRecords) {
    // Runs in the child started by BaselineRecordsPerPhase, which sets both environment variables;
    // the body relies on them being there.
    tvtest::TempDir dir;
    {
        // Newly created and without a single table, it still gets status 2, as the database with a
        // chip_Layer_1 table does. The inner scope closes it before the second open.
        SqliteTestConnection legacy(dir / "legacy.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, kPlain);
        EXPECT_EQ(openSidecar(legacy.get()).status, 2);
    }
    const std::string file = std::getenv("TARVELO_BASELINE_LOG_FILE");
    // Has to come before the successful open, which writes the file; afterwards its existence
    // would say nothing about the legacy open.
    EXPECT_FALSE(std::filesystem::exists(file)) << "the legacy open sent a record";

    SqliteTestConnection db(hierarchyTemplate(), SQLITE_OPEN_READONLY, kPlain);
    ASSERT_EQ(openSidecar(db.get()).status, 0);
    const std::vector<std::string> lines = tvtest::readLines(file);
    // Fatal on a mismatch, because the loop below indexes four lines. Four is one record per phase
    // of the single successful open.
    ASSERT_EQ(lines.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        // With a start position of 0, rfind can only match at the beginning, so this tests the
        // prefix of the line. The elapsed value after it varies and is left open.
        EXPECT_EQ(lines[i].rfind("[TvBaseline] stage=layout_sidecar.open." + kPhases[i] + " elapsed_ms=", 0), 0u)
            << lines[i];
        // All four records carry the same totals of the finished open, whichever phase they
        // describe. The text stops right before the first memory value, which depends on the
        // process.
        EXPECT_NE(lines[i].find(" scope=\"layout_sidecar_open\" item=\"TOP\" count=3 source_path=\"/data/chip.gds\" "
                                "used_geometry_store_document_loader=false layout_kind=source layout_count=1 "
                                "cell_count=2 instance_count=1 local_shape_count=3 source_map_count=5 "
                                "private_bytes_before_open="),
                  std::string::npos)
            << lines[i];
        EXPECT_NE(lines[i].find(" private_bytes_after_pan_zoom="), std::string::npos) << lines[i];
    }
}

TEST(SidecarOpenReport, BaselineRecordsPerPhase) {
    tvtest::TempDir dir;
    // The log path lies in the parent's temporary directory, so dir must live until the child has
    // finished. A separate process is needed for the setting to be read afresh with these
    // variables.
    tvtest::expectChildPassed(tvtest::runChild(
        "SidecarOpenRecords",
        {{"TARVELO_BASELINE_LOG", "1"}, {"TARVELO_BASELINE_LOG_FILE", (dir / "baseline.log").string()}}));
}

TEST(SidecarSourceProfile, Messages) {
    // An empty sql leaves the template as it is; an empty message means the profile must be ok.
    struct Case {
        std::string name;
        std::string sql;
        std::string message;
    };
    // Each row breaks one condition, so the expected text shows which check answers. A layout id
    // of 0 gets the same answer as two source layouts. A missing cells table is reported as a
    // missing top cell, whereas openSidecar passes on SQLite's own text for it.
    const std::vector<Case> cases = {
        {"source layout", "", ""},
        {"legacy", "DELETE FROM metadata;", kLegacySidecarMessage},
        {"cut result only", "UPDATE layouts SET layoutKind='cut_result';", "sidecar DB has no valid source profile"},
        {"no layout", "DELETE FROM layouts;", "sidecar DB has no valid source profile"},
        {"two layouts",
         "INSERT INTO layouts VALUES(2, 'source', '/data/other.gds', 'bb', 'TOP', 1000, 'now');",
         "sidecar DB source layout is not unique"},
        {"layout id 0", "UPDATE layouts SET layoutId=0;", "sidecar DB source layout is not unique"},
        {"no hash", "UPDATE layouts SET sourceHash=NULL;", "sidecar DB source identity is incomplete"},
        {"empty path", "UPDATE layouts SET sourcePath='';", "sidecar DB source identity is incomplete"},
        {"dbu 0", "UPDATE layouts SET dbuPm=0;", "sidecar DB source identity is incomplete"},
        {"missing top cell", "UPDATE layouts SET topCellName='芯片';",
         "数据库发布记录缺少顶层 Cell“芯片”，请检查数据库或重新导入原 GDS"},
        {"no cells table", "DROP TABLE cells;", "数据库发布记录缺少顶层 Cell“TOP”，请检查数据库或重新导入原 GDS"},
    };
    tvtest::TempDir dir;
    int serial = 0;
    for (const Case& c : cases) {
        // A fresh copy per case, named by the serial number, keeps the SQL of one case from
        // reaching the next.
        const auto path = copyTemplate(hierarchyTemplate(), dir, "p" + std::to_string(serial++) + ".db");
        // The connection is a temporary that closes at the end of this statement. It must be gone
        // before the read, otherwise the descriptor count below would include it.
        if (!c.sql.empty()) SqliteTestConnection(path, SQLITE_OPEN_READWRITE, kPlain).exec(c.sql);
        const SidecarSourceProfile profile = readSidecarSourceProfile(path.string());
        EXPECT_EQ(profile.message, c.message) << c.name;
        // Ties the two fields together: ok is true exactly when the message is empty.
        EXPECT_EQ(profile.ok, c.message.empty()) << c.name;
        EXPECT_EQ(openDescriptors(path), 0) << c.name << ": connection left open";
        if (profile.ok) {
            EXPECT_EQ(profile.layoutId, 1);
            EXPECT_EQ(profile.sourcePath, "/data/chip.gds");
            EXPECT_EQ(profile.sourceHash, std::string(64, 'a'));
            EXPECT_EQ(profile.topCellName, "TOP");
            EXPECT_EQ(profile.dbuPm, 1000);
        }
    }
    // A path without a file must fail with SQLite's text for a failed open, not yield an empty
    // database that would then look like a legacy one.
    const SidecarSourceProfile missing = readSidecarSourceProfile((dir / "absent.db").string());
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.message, "unable to open database file");
    EXPECT_FALSE(std::filesystem::exists(dir / "absent.db")) << "the read-only open creates nothing";
}

// The file's quick check of a large database reads the whole file: it tells
// how far it got, never going back and ending at its total, and a cancel
// stops it (from the reader's watcher, also where the check calls no
// progress handler), leaving nothing open.
TEST(SidecarSourceProfile, TheQuickCheckTellsItsProgressAndStopsWhenCancelled) {
    tvtest::TempDir dir;
    const auto path = copyTemplate(sidecartest::largeFlatTemplate(), dir, "p.db");
    std::vector<std::pair<std::uint64_t, std::uint64_t>> told;
    const SidecarSourceProfile profile =
        readSidecarSourceProfile(path.string(), [] { return false; },
                                 [&told](std::uint64_t done, std::uint64_t total) { told.emplace_back(done, total); });
    EXPECT_TRUE(profile.ok) << profile.message;
    // Fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(told.empty());
    for (std::size_t i = 1; i < told.size(); ++i) EXPECT_GE(told[i].first, told[i - 1].first);
    EXPECT_EQ(told.back().first, told.back().second);
    // Needed next to the equality above, which a lone report of 0 out of 0 would satisfy as well.
    EXPECT_GT(told.back().second, 0u);

    // The number of calls answered with false before the cancel. With 0 the first call already
    // cancels; with 3 the fourth does, as ++calls > 3 first holds at 4.
    for (const int after : {0, 1, 3}) {
        // Atomic because the watcher may call the function from another thread. The counter lives
        // for one pass of the loop only, so the reader must be done calling by the time it
        // returns.
        std::atomic<int> calls{0};
        const SidecarSourceProfile stopped =
            readSidecarSourceProfile(path.string(), [&calls, after] { return ++calls > after; }, nullptr);
        EXPECT_FALSE(stopped.ok) << after;
        // This is SQLite's text for an interrupted statement, expected even when the very first
        // call cancels. The projection differs: cancelled before its read, it answers with a
        // message of its own.
        EXPECT_EQ(stopped.message, "interrupted") << after;
        EXPECT_EQ(openDescriptors(path), 0) << after << ": connection left open";
    }
}

// Follows the template's two cells, one array and three shapes through to the document, including
// the fields that come from shape_attrs and from the occurrence list.
TEST(SidecarProjection, BuildsTheWholeLayout) {
    tvtest::TempDir dir;
    const auto path = copyTemplate(hierarchyTemplate(), dir, "g.db");
    // Shape 1 gets a geometry row although its reference, TOP:polygon:0, is that of an imported
    // shape. This sets up the later check that such a row is not taken over.
    SqliteTestConnection(path, SQLITE_OPEN_READWRITE, kPlain)
        .exec("UPDATE shape_attrs SET extra='x', orgID=4 WHERE shapeId=1;"
              "INSERT INTO shape_geometry VALUES(1, 'POLYGON((0 0, 5 0, 5 5, 0 0))');");
    const SidecarProjection projection = loadSidecarProjection(path.string(), nullptr);
    ASSERT_TRUE(projection.ok) << projection.message;
    EXPECT_EQ(projection.message, "");
    EXPECT_EQ(projection.layoutId, 1);
    EXPECT_EQ(projection.sourcePath, "/data/chip.gds");
    EXPECT_EQ(projection.topCellName, "TOP");

    const DisplayDocument& doc = projection.document;
    EXPECT_EQ(doc.topCellName(), "TOP");
    // Shapes are counted once each, however often they are placed; the placements are kept in each
    // shape's occurrences.
    EXPECT_EQ(doc.shapeCount(), 3u);
    ASSERT_EQ(doc.cells().size(), 2u);
    for (const DisplayCell& cell : doc.cells()) {
        EXPECT_TRUE(cell.visible && !cell.locked) << cell.name;
        EXPECT_EQ(cell.syncState, ShapeSyncState::Synced) << cell.name;
    }
    const std::optional<DisplayInstance> array = doc.findInstance(1);
    ASSERT_TRUE(array.has_value());
    EXPECT_EQ(array->parentCellName, "TOP");
    EXPECT_EQ(array->targetCellName, "CHILD");
    EXPECT_EQ(array->arrayColumns, 2);
    EXPECT_EQ(array->arrayRows, 1);
    EXPECT_EQ(array->arrayDxPm, 5'000'000);
    EXPECT_EQ(array->dxPm, 10'000'000.0);
    EXPECT_TRUE(array->visible && !array->locked);

    const DisplayShapeId top = *doc.findShape(1);
    EXPECT_EQ(top.source, "sidecar");
    EXPECT_EQ(top.cellName, "TOP");
    EXPECT_EQ(top.instancePath, "TOP");
    EXPECT_EQ(top.dbRowId, 1);
    EXPECT_EQ(top.binding.layer, 1);
    EXPECT_EQ(top.binding.shapeRef, "TOP:polygon:0");
    EXPECT_EQ(top.binding.tableName, "local_shapes");
    EXPECT_EQ(top.binding.topCellName, "TOP");
    EXPECT_EQ(top.binding.instancePath, "TOP");
    EXPECT_EQ(top.extra, "x");
    EXPECT_EQ(top.orgID, 4);
    EXPECT_EQ(top.groupID, -1);
    EXPECT_EQ(top.maxX, 1'000'000);
    EXPECT_FALSE(doc.findShapeGeometry(1).has_value()) << "an imported shape takes no edit geometry";

    const DisplayShapeId child = *doc.findShape(3);
    EXPECT_EQ(child.cellName, "CHILD");
    EXPECT_EQ(child.layer, 2);
    // The shape's own path names the first position of the array. The second column of the only
    // row follows as occurrence 1 with the path TOP/CHILD[0:1].
    EXPECT_EQ(child.instancePath, "TOP/CHILD[0:0]");
    EXPECT_EQ(child.binding.sourceCellName, "CHILD");
    ASSERT_EQ(child.occurrences.size(), 2u);
    EXPECT_EQ(child.occurrences[1].instancePath, "TOP/CHILD[0:1]");
    EXPECT_EQ(child.occurrences[1].sourceShapeOrdinal, 1);
    // Checked while the projection is still alive: the document must not keep the database open.
    EXPECT_EQ(openDescriptors(path), 0);
}

TEST(SidecarProjection, Messages) {
    // Several distinct causes share this text, among them a wrong instance path, missing
    // GDSShapeSources rows, a dose of 70000 and cells that belong to another layout.
    const std::string identity = "数据库 GDS 图形身份不完整或不唯一，请重新导入原 GDS";
    const std::string noUniqueMap = "sidecar business projection has no unique synced source map";
    // With cancelFirst the cancel function answers true from its first call; an empty message
    // again means success.
    struct Case {
        std::string name;
        std::string sql;
        bool cancelFirst;
        std::string message;
    };
    // The layer cases change local_shapes, source_map and GDSShapeSources together, so the tables
    // still agree and only the value itself can fail. Layer 300 guards against narrowing before
    // the range check: 300 - 256 = 44 would be an acceptable layer. Layer 100 and dose 65535 are
    // the passing counterparts.
    const std::vector<Case> cases = {
        {"cancelled before the read", "", true, "业务数据读取已取消"},
        {"legacy", "DELETE FROM metadata;", false, kLegacySidecarMessage},
        {"cut result only", "UPDATE layouts SET layoutKind='cut_result';", false,
         "sidecar DB has no valid source profile"},
        {"scoped status 7",
         "UPDATE local_shapes SET layer=1 WHERE shapeId=3; UPDATE source_map SET sourceLayer=1 WHERE shapeId=3;"
         "UPDATE GDSShapeSources SET sourceLayer=1 WHERE sourceShapeOrdinal=1;"
         "ALTER TABLE GDSShapeSources DROP COLUMN sourceShapeOrdinal;",
         false, "数据库版本缺少阵列图形序号，请重新导入原 GDS"},
        {"scoped status 6", "UPDATE source_map SET sourceInstancePath='TOP/CHILD[0:0]' WHERE shapeId=2;", false,
         identity},
        {"scoped status 9", "DELETE FROM GDSShapeSources WHERE sourceCellName='TOP';", false, identity},
        {"dose 70000", "UPDATE shape_attrs SET dose=70000 WHERE shapeId=1;", false, identity},
        {"dose 65535", "UPDATE shape_attrs SET dose=65535 WHERE shapeId=1;", false, ""},
        {"layer 200",
         "UPDATE local_shapes SET layer=200 WHERE shapeId=1; UPDATE source_map SET sourceLayer=200 WHERE shapeId=1;"
         "UPDATE GDSShapeSources SET sourceLayer=200 WHERE sourceCellName='TOP';",
         false, noUniqueMap},
        {"layer 300, whose byte is layer 44's",
         "UPDATE local_shapes SET layer=300 WHERE shapeId=1; UPDATE source_map SET sourceLayer=300 WHERE shapeId=1;"
         "UPDATE GDSShapeSources SET sourceLayer=300 WHERE sourceCellName='TOP';",
         false, noUniqueMap},
        {"layer 100",
         "UPDATE local_shapes SET layer=100 WHERE shapeId=1; UPDATE source_map SET sourceLayer=100 WHERE shapeId=1;"
         "UPDATE GDSShapeSources SET sourceLayer=100 WHERE sourceCellName='TOP';",
         false, ""},
        {"shape reference of another ordinal", "UPDATE local_shapes SET klayoutShapeRef='TOP:polygon:7' WHERE shapeId=1;",
         false, noUniqueMap},
        {"no cells of the layout", "UPDATE cells SET layoutId=2;", false, identity},
        {"duplicate cell", "UPDATE cells SET cellName='TOP' WHERE cellId=2;", false,
         "sidecar DB has duplicate or invalid cell: TOP"},
    };
    tvtest::TempDir dir;
    int serial = 0;
    for (const Case& c : cases) {
        const auto path = copyTemplate(hierarchyTemplate(), dir, "p" + std::to_string(serial++) + ".db");
        if (!c.sql.empty()) SqliteTestConnection(path, SQLITE_OPEN_READWRITE, kPlain).exec(c.sql);
        // The lambda is wrapped explicitly because a lambda and nullptr have no common type for
        // the conditional. A null function means the read cannot be cancelled.
        const SidecarProjection projection =
            loadSidecarProjection(path.string(), c.cancelFirst ? SidecarCancelFunction([] { return true; }) : nullptr);
        EXPECT_EQ(projection.message, c.message) << c.name;
        EXPECT_EQ(projection.ok, c.message.empty()) << c.name;
        EXPECT_EQ(openDescriptors(path), 0) << c.name << ": connection left open";
    }
}

// A reference starting with sidecar-edit: makes the reader take the geometry row that it ignores
// for an imported shape. Shape 2 has its text cut off in the middle and must not fail the whole
// projection.
TEST(SidecarProjection, EditedShapesCarryTheirGeometry) {
    tvtest::TempDir dir;
    const auto path = copyTemplate(hierarchyTemplate(), dir, "g.db");
    SqliteTestConnection(path, SQLITE_OPEN_READWRITE, kPlain)
        .exec("UPDATE local_shapes SET klayoutShapeRef='sidecar-edit:TOP:Polygon:1' WHERE shapeId=1;"
              "INSERT INTO shape_geometry VALUES(1, 'POLYGON((0 0, 7 0, 7 7, 0 0))');"
              "UPDATE local_shapes SET klayoutShapeRef='sidecar-edit:CHILD:Polygon:2' WHERE shapeId=2;"
              "INSERT INTO shape_geometry VALUES(2, 'POLYGON((0 0, 7 0');");
    const SidecarProjection projection = loadSidecarProjection(path.string(), nullptr);
    ASSERT_TRUE(projection.ok) << projection.message;
    const std::optional<DisplayShapeGeometry> good = projection.document.findShapeGeometry(1);
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(good->wkt, "POLYGON((0 0, 7 0, 7 7, 0 0))");
    // Four points for a triangle: the closing point, which repeats 0 0, is kept.
    EXPECT_EQ(good->primaryPart.outline.size(), 4u);
    EXPECT_FALSE(projection.document.findShapeGeometry(2).has_value()) << "unreadable text: no geometry, no error";
}

TEST(SidecarShapeCheck, Conditions) {
    // A shape that meets every condition. Each case alters a copy of it, so a failure can be
    // traced to that one change.
    DisplayShapeId base;
    base.displayId = 1;
    base.source = "sidecar";
    base.syncState = ShapeSyncState::Synced;
    base.layer = 100;
    base.binding.layer = 100;
    base.binding.sourceLayer = 100;
    base.binding.shapeId = 1;
    base.binding.rowId = 1;
    // The trailing 3 has to agree with the sourceShapeOrdinal of the occurrence below; the case
    // with TOP:polygon:4 breaks just this match.
    base.binding.shapeRef = "TOP:polygon:3";
    base.dose = 10;
    SourceOccurrence o;
    o.sourceCellName = "TOP";
    o.instancePath = "TOP";
    o.sourceShapeOrdinal = 3;
    base.occurrences = {o};

    // Every ordered comparison with NaN is false, so a check written as "below 0 or above the
    // limit" would let it through. The case makes sure it is refused.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string name;
        std::function<void(DisplayShapeId&)> change;
        bool passes;
    };
    // The upper bound for binding.layer lies between 127, which passes, and 128. The 127 case
    // leaves layer at 100 and still passes, so the two need not be equal. The edited shape passes
    // although its reference ends in 1 and the occurrence has ordinal 3: the ordinal match applies
    // to imported references only.
    const std::vector<Case> cases = {
        {"layer 100", [](DisplayShapeId&) {}, true},
        {"layer 200", [](DisplayShapeId& s) { s.binding.layer = 200; }, false},
        {"layer 127", [](DisplayShapeId& s) { s.binding.layer = 127; }, true},
        {"layer 128", [](DisplayShapeId& s) { s.binding.layer = 128; }, false},
        {"layer 300 bound by its byte",
         [](DisplayShapeId& s) {
             // The bound layer 44 is within range on its own, being 300 - 256. The check therefore
             // has to look at the wide values too and not rely on binding.layer alone.
             s.layer = 300;
             s.binding.sourceLayer = 300;
             s.binding.layer = 44;
         },
         false},
        {"dose 65535", [](DisplayShapeId& s) { s.dose = 65535; }, true},
        {"dose 70000", [](DisplayShapeId& s) { s.dose = 70000; }, false},
        {"dose NaN", [nan](DisplayShapeId& s) { s.dose = nan; }, false},
        {"dose -1", [](DisplayShapeId& s) { s.dose = -1; }, false},
        {"reference of another ordinal", [](DisplayShapeId& s) { s.binding.shapeRef = "TOP:polygon:4"; }, false},
        {"edited shape", [](DisplayShapeId& s) { s.binding.shapeRef = "sidecar-edit:TOP:Polygon:1"; }, true},
        {"not synced", [](DisplayShapeId& s) { s.syncState = ShapeSyncState::Dirty; }, false},
        {"source db", [](DisplayShapeId& s) { s.source = "db"; }, false},
        {"row id -1", [](DisplayShapeId& s) { s.binding.rowId = -1; }, false},
        {"no occurrence", [](DisplayShapeId& s) { s.occurrences.clear(); }, false},
    };
    for (const Case& c : cases) {
        DisplayShapeId shape = base;
        c.change(shape);
        EXPECT_EQ(checkSidecarShapeRefs(shape, nullptr), c.passes) << c.name;
    }
    // The same base shape passes above without a cancel function, so false can mean a bad shape or
    // a cancellation; a caller that needs to know which must ask its cancel function.
    EXPECT_FALSE(checkSidecarShapeRefs(base, [] { return true; })) << "a cancellation fails the check";
}

// The reader's connection is its own, read-only, and closed on every path:
// the cancel function, called from inside SQLite, looks at the process's open
// files while the read runs, and finally asks to stop.
TEST(SidecarProjection, CancelledThroughTheProgressHandlerOnItsOwnReadOnlyConnection) {
    tvtest::TempDir dir;
    const auto path = copyTemplate(sidecartest::largeFlatTemplate(), dir, "g.db");
    // The number of calls answered with false before the stop. The last value is meant to be out
    // of reach, so that the read completes and the handle checks also cover a successful run.
    for (int stopAfter : {1, 3, 10, 1'000'000}) {
        int calls = 0;
        int handles = 0;
        // If no call ever filled this in, -1 has all bits set and would mask to O_ACCMODE, which
        // is not O_RDONLY, so the check below would fail instead of passing by accident.
        int flags = -1;
        const SidecarProjection projection = loadSidecarProjection(path.string(), [&] {
            // Keeps the highest count seen over all calls, so a second connection opened for only
            // part of the read would still show up.
            handles = std::max(handles, openDescriptors(path, &flags));
            return ++calls > stopAfter;
        });
        EXPECT_EQ(handles, 1) << stopAfter;
        // The descriptor flags can hold other bits besides the access mode; the mask removes them
        // before the comparison.
        EXPECT_EQ(flags & O_ACCMODE, O_RDONLY) << stopAfter;
        EXPECT_EQ(openDescriptors(path), 0) << stopAfter << ": connection left open";
        if (stopAfter == 1'000'000) {
            EXPECT_TRUE(projection.ok) << projection.message;
        } else if (stopAfter == 1) {
            // The first call after the explicit check comes from inside a
            // statement, which SQLite then interrupts.
            EXPECT_FALSE(projection.ok);
            EXPECT_EQ(projection.message, "interrupted");
        } else {
            // For 3 and 10 the stopping call may fall inside a statement or on an explicit check,
            // and these give different texts, so only a non-empty message is required.
            EXPECT_FALSE(projection.ok) << stopAfter;
            EXPECT_FALSE(projection.message.empty()) << stopAfter;
        }
    }
}

}  // namespace
