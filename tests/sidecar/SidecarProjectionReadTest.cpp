// The projection a layout tab opens, read in one pass over the source rows,
// against the same projection read in steps (the scoped source projection,
// then the document, statement by statement), which is the answer: on
// layouts the import really publishes and on every refusal the projection
// knows, both give the same message, the same document row for row and the
// same identity answers, and the one pass leaves to the steps exactly the
// files it cannot compare as SQLite would.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "GdsTestLayouts.h"
#include "GdsTestWriter.h"
#include "SidecarTestFiles.h"
#include "TestSupport.h"
#include "publish/PublishedGds.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"
#include "sidecar/SidecarReader.h"
#include "spatialite/SpatialiteFixture.h"
#include "utils/FallbackCounts.h"

namespace {

namespace fs = std::filesystem;
using tvtest::GdsPlacement;
using tvtest::GdsTestWriter;
using tvtest::SqliteTestConnection;

// The count adds up over reads, so its value says nothing alone; expectSameProjection takes it
// before and after one read and compares the difference.
std::uint64_t readInSteps() {
    return fallbackSnapshot()[static_cast<std::size_t>(Fallback::SidecarProjectionInSteps)];
}

// Gives the reference answer: the same entry point, told by its options to go statement by
// statement, so both reads start from the same call.
SidecarProjection inSteps(const fs::path& path, const SidecarCancelFunction& cancel = nullptr) {
    SidecarProjectionOptions options;
    options.inSteps = true;
    return loadSidecarProjection(path.string(), cancel, options);
}

// Both reads of the file agree; the one pass went to the steps or not.
void expectSameProjection(const fs::path& path, bool leftToSteps, const std::string& what) {
    // Puts the case into the text of each failure below, as one helper serves many databases.
    SCOPED_TRACE(what);
    // The reference read runs before the counter is taken, so whatever it may count cannot be
    // mistaken for a handover by the one pass.
    const SidecarProjection steps = inSteps(path);
    const std::uint64_t before = readInSteps();
    std::uint64_t reported = 0;
    std::uint64_t lastDone = 0;
    bool forward = true;
    SidecarProjectionOptions options;
    // Called from inside the read. It folds the checks into one flag, so a broken progress gives a
    // single failure after the read and not one per call. Equal values in a row are allowed; a
    // step back or a done above total is not.
    options.progress = [&](std::uint64_t done, std::uint64_t total) {
        forward = forward && done >= lastDone && done <= total;
        lastDone = done;
        ++reported;
    };
    const SidecarProjection pass = loadSidecarProjection(path.string(), nullptr, options);
    // Exactly one more when the pass hands the file over, none when it finishes by itself. Without
    // this check a pass that gave up on every file would still match the steps in all other
    // comparisons.
    EXPECT_EQ(readInSteps() - before, leftToSteps ? 1u : 0u);
    EXPECT_TRUE(forward) << "the progress never goes back";
    EXPECT_EQ(pass.message, steps.message);
    // ASSERT leaves this helper and not the calling test, so the loop over the cases goes on with
    // the next database.
    ASSERT_EQ(pass.ok, steps.ok);
    EXPECT_EQ(pass.layoutId, steps.layoutId);
    EXPECT_EQ(pass.sourcePath, steps.sourcePath);
    EXPECT_EQ(pass.topCellName, steps.topCellName);
    // Compared before the early return, so a refused read must also leave the same document as the
    // steps do.
    EXPECT_TRUE(pass.document.snapshot() == steps.document.snapshot()) << "the same document, row for row";
    if (!pass.ok) return;
    // Progress is demanded only of a pass that did the reading itself; a file handed to the steps
    // may finish without a report.
    if (!leftToSteps) {
        EXPECT_GT(reported, 0u);
    }
    // Both pointers are dereferenced right after this, so a missing index has to stop the helper
    // here.
    ASSERT_NE(pass.identityIndex, nullptr);
    ASSERT_NE(steps.identityIndex, nullptr);
    const KLayoutSourceIdentityIndex& a = *pass.identityIndex;
    const KLayoutSourceIdentityIndex& b = *steps.identityIndex;
    EXPECT_EQ(a.state(), b.state());
    EXPECT_EQ(a.size(), b.size());
    std::vector<SourceIdentityKey> keys;
    // Walks the occurrences of the document and asks both indexes about each one, so the index is
    // tested against the document it was built with and not just against the other index.
    for (const auto& [id, shape] : pass.document.shapeMap()) {
        for (const SourceOccurrence& o : shape.occurrences) {
            const SourceIdentityKey key = sourceIdentityKeyOf(o);
            const SourceIdentityLookup x = a.lookup(key);
            const SourceIdentityLookup y = b.lookup(key);
            EXPECT_EQ(x.status, y.status);
            // Compares with the shape that holds the occurrence; two indexes that shared the same
            // wrong answer would pass the comparison with each other but fail here.
            EXPECT_EQ(x.shapeId, id);
            EXPECT_EQ(x.shapeId, y.shapeId);
            // These questions leave out the ordinal, so several shapes of a cell may fit. The two
            // indexes must still agree on the answer.
            EXPECT_EQ(a.resolveNativeCell(o.sourceCellName, o.layer, o.datatype, o.instancePath),
                      b.resolveNativeCell(o.sourceCellName, o.layer, o.datatype, o.instancePath));
            EXPECT_EQ(a.shapeIdsForCellLayer(o.sourceCellName, o.layer, o.datatype),
                      b.shapeIdsForCellLayer(o.sourceCellName, o.layer, o.datatype));
            keys.push_back(key);
        }
    }
    // Takes the keys of the whole document at once, because a key shared by two different shapes
    // cannot be seen while looking at one shape.
    EXPECT_TRUE(a.verifyUniqueKeys(keys));
}

// Layouts the import publishes, each into the workspace of one data root.
struct Published {
    // Serves as the label in failures and as the stem of the GDS file, so layouts published by one
    // test need different names that are valid in a path.
    const char* name;
    std::string stream;
    std::string root;  // the first top cell when empty
};

// One square placed 6 * 4 = 24 times through a single array: one shape with many source rows,
// where flat() has many shapes with one row each.
std::string dotArray() {
    return GdsTestWriter()
        .beginStructure("DOT")
        .boundary(1, 0, {{0, 0}, {500, 0}, {500, 500}, {0, 500}})
        .endStructure()
        .beginStructure("TOP")
        .aref("DOT", 6, 4, {0, 0}, {6000, 0}, {0, 4000})
        .endStructure()
        .finish();
}

// LEAF placed by two cells, MIDA twice and MIDB by an array; TOP places
// both, MIDB turned.
std::string sharedCells() {
    GdsPlacement turned;
    turned.angleDegrees = 90.0;
    // LEAF is reached 2 times through MIDA and 4 times through MIDB, so its two shapes have 6
    // source rows each. With MIDA's own square that makes 2 * 6 + 1 = 13 rows for three shapes.
    // The changes in EveryRefusalAndEveryOrderAsInSteps rely on these cells and layers.
    return GdsTestWriter()
        .beginStructure("LEAF")
        .boundary(1, 0, {{0, 0}, {100, 0}, {100, 100}, {0, 100}})
        .boundary(2, 0, {{0, 0}, {50, 0}, {0, 50}})
        .endStructure()
        .beginStructure("MIDA")
        .sref("LEAF", {0, 0})
        .sref("LEAF", {1000, 0})
        .boundary(3, 0, {{0, 0}, {10, 0}, {10, 10}, {0, 10}})
        .endStructure()
        .beginStructure("MIDB")
        .aref("LEAF", 2, 2, {0, 0}, {400, 0}, {0, 400})
        .endStructure()
        .beginStructure("TOP")
        .sref("MIDA", {0, 0})
        .sref("MIDB", {5000, 0}, turned)
        .endStructure()
        .finish();
}

// TOPA and TOPB share LEAF; TOPB also places OTHER. TOPB is published.
std::string twoTopCells() {
    // Below TOPB, LEAF is reached twice and OTHER once. The test has to name TOPB as the root,
    // since an empty root takes the first top cell.
    return GdsTestWriter()
        .beginStructure("LEAF")
        .boundary(1, 0, {{0, 0}, {100, 0}, {100, 100}, {0, 100}})
        .endStructure()
        .beginStructure("OTHER")
        .boundary(2, 0, {{0, 0}, {30, 0}, {30, 30}, {0, 30}})
        .endStructure()
        .beginStructure("TOPA")
        .sref("LEAF", {0, 0})
        .endStructure()
        .beginStructure("TOPB")
        .sref("LEAF", {0, 0})
        .sref("LEAF", {500, 0})
        .sref("OTHER", {0, 500})
        .endStructure()
        .finish();
}

// Twelve squares placed directly in TOP, so no path has more than the top cell in it.
std::string flat() {
    GdsTestWriter writer;
    writer.beginStructure("TOP");
    for (int i = 0; i < 12; ++i) {
        const std::int32_t x = i * 200;
        // The layers go round 1, 2, 3: i = 2 gives layer 3 and i = 3 gives layer 1 again, four
        // squares on each. With 100 units of width every 200, neighbours do not touch.
        writer.boundary(1 + i % 3, 0, {{x, 0}, {x + 100, 0}, {x + 100, 100}, {x, 100}});
    }
    return writer.endStructure().finish();
}

// Holds the data root into which the tests publish. Googletest builds a new fixture object for
// each test, so databases published by one test are not seen by the next.
class SidecarProjectionRead : public ::testing::Test {
protected:
    // Writes the stream to a file, imports it and returns the path of the database. As it returns
    // a value it cannot use ASSERT, so a failed import is recorded and the path still returned;
    // callers must check it for empty before reading.
    fs::path publish(const Published& layout) {
        const fs::path file = root_.path() / (std::string(layout.name) + ".gds");
        tvtest::writeGdsFile(file, layout.stream);
        const tvtest::PublishedGds published = tvtest::publishGds(file, layout.root);
        EXPECT_TRUE(published.published()) << layout.name << ": " << published.state.resultText;
        return published.database;
    }

    // Must stay above log_, whose initializer calls root_.path(): members are built in the order
    // of their declaration and destroyed in reverse.
    tvtest::DataRoot root_;
    // Sends the import log into the temporary root for as long as the fixture lives.
    tvtest::ScopedEnv log_{"TARVELO_IMPORT_LOG_FILE", (root_.path() / "import.log").string()};
};

TEST_F(SidecarProjectionRead, PublishedLayoutsReadInOnePassAsInSteps) {
    // The layouts differ in how occurrences come about: nested and turned arrays, one large array,
    // a cell shared by two parents, a root that is not the first, and no placements at all. None
    // of them may be left to the steps.
    const std::vector<Published> layouts = {
        {"turned, mirrored and magnified placements, an array of a cell holding an array",
         tvtest::importableGdsHierarchy(3, 2), ""},
        {"an array turned and mirrored", tvtest::turnedArrayGdsStream(), ""},
        {"a dot array", dotArray(), ""},
        {"shared cells", sharedCells(), ""},
        {"the second of two top cells", twoTopCells(), "TOPB"},
        {"flat", flat(), ""},
    };
    for (const Published& layout : layouts) {
        const fs::path database = publish(layout);
        // The failure is already recorded by publish(), so the remaining layouts can still be
        // compared.
        if (database.empty()) continue;
        expectSameProjection(database, false, layout.name);
    }
    // The graph databases of the sidecar fixture: an array, a flat layout.
    tvtest::TempDir dir;
    // Reads a copy, which leaves the shared template file untouched.
    expectSameProjection(sidecartest::copyTemplate(sidecartest::hierarchyTemplate(), dir, "h.db"), false,
                         "fixture hierarchy");
    expectSameProjection(sidecartest::copyTemplate(sidecartest::largeFlatTemplate(), dir, "f.db"), false,
                         "fixture flat");
}

// Each change of a published database: a refusal, or a layout the two reads
// must order and complete alike; leftToSteps marks the files the pass hands
// over (key columns of another type, NULLs where the sidecar declares none,
// rows a join repeats, a shape of the scope without a cell, cells the
// document refuses).
TEST_F(SidecarProjectionRead, EveryRefusalAndEveryOrderAsInSteps) {
    // The import runs once; each case then changes its own copy of the result, which keeps the
    // many cases cheap and independent.
    const fs::path shared = publish({"shared", sharedCells(), ""});
    ASSERT_FALSE(shared.empty());
    struct Case {
        const char* name;
        std::string sql;
        // Part of the expected result and not a setting: a case marked false fails if the pass
        // falls back, even when the two answers agree.
        bool leftToSteps;
    };
    // The ids of LEAF's two shapes (two source rows each under MIDA, four
    // under MIDB) and of MIDA's own square.
    const std::string leaf =
        "(SELECT s.shapeId FROM local_shapes s JOIN cells c ON c.cellId=s.cellId WHERE c.cellName='LEAF' AND "
        "s.layer=1)";
    // These strings are subqueries, evaluated anew in each statement that contains them. This one
    // finds the shape by layer 2, so a case that moves it to layer 1 must update source_map first
    // and local_shapes second; in the other order the second statement would find no shape.
    const std::string leafSecond =
        "(SELECT s.shapeId FROM local_shapes s JOIN cells c ON c.cellId=s.cellId WHERE c.cellName='LEAF' AND "
        "s.layer=2)";
    // Needs no layer, because MIDA holds a single shape of its own.
    const std::string mida =
        "(SELECT s.shapeId FROM local_shapes s JOIN cells c ON c.cellId=s.cellId WHERE c.cellName='MIDA')";
    // The values sit near the edges of what is accepted: 65535 against 70000 for the dose, and
    // 4294967297, which is 2^32 + 1 and would narrow to layer 1. Inserted GDS rows take rowId +
    // 1000000 to keep clear of the ids in use. Cases that need a NULL, a text key or a repeated
    // row rebuild the table, since the published declaration would not let such rows in. A refusal
    // by itself does not mean a handover: most refusals are marked false, so the pass must word
    // them itself.
    const std::vector<Case> cases = {
        {"as published", "", false},
        {"legacy", "DELETE FROM metadata;", false},
        {"cut result only", "UPDATE layouts SET layoutKind='cut_result';", false},
        {"no layout of the top cell", "UPDATE layouts SET topCellName='NONE';", false},
        {"a shape without attributes", "DELETE FROM shape_attrs WHERE shapeId=" + leaf + ";", false},
        {"a shape without source rows", "DELETE FROM source_map WHERE shapeId=" + mida + ";", false},
        {"a source row of another ordinal",
         "UPDATE source_map SET sourceShapeOrdinal=5 WHERE rowid=(SELECT max(rowid) FROM source_map WHERE shapeId=" +
             leaf + ");",
         false},
        {"a path repeated in a shape",
         "UPDATE source_map SET sourceInstancePath=(SELECT min(sourceInstancePath) FROM source_map WHERE shapeId=" +
             leaf + ") WHERE shapeId=" + leaf + ";",
         false},
        {"a path outside the top cell", "UPDATE source_map SET sourceInstancePath='ELSE/LEAF[0]' WHERE shapeId=" + mida + ";",
         false},
        {"a path with a leading zero",
         "UPDATE source_map SET sourceInstancePath='TOP/MIDA[00]' WHERE shapeId=" + mida + ";", false},
        {"a negative ordinal",
         "UPDATE source_map SET sourceShapeOrdinal=-1 WHERE shapeId=" + mida +
             ";UPDATE GDSShapeSources SET sourceShapeOrdinal=-1 WHERE sourceCellName='MIDA';",
         false},
        {"an empty source cell", "UPDATE source_map SET sourceCellName='' WHERE shapeId=" + mida + ";", false},
        {"dose 70000", "UPDATE shape_attrs SET dose=70000 WHERE shapeId=" + mida + ";", false},
        {"dose 65535", "UPDATE shape_attrs SET dose=65535 WHERE shapeId=" + mida + ";", false},
        {"dose 150 without the ordinal column",
         "UPDATE shape_attrs SET dose=150 WHERE shapeId=" + mida +
             ";ALTER TABLE GDSShapeSources DROP COLUMN sourceShapeOrdinal;",
         false},
        {"a layer beyond 32 bits", "UPDATE source_map SET sourceLayer=4294967297 WHERE shapeId=" + mida + ";", false},
        {"a GDS row missing", "DELETE FROM GDSShapeSources WHERE rowid=(SELECT max(rowid) FROM GDSShapeSources);",
         false},
        {"a GDS row more",
         "INSERT INTO GDSShapeSources(layoutId,tableName,rowId,topCellName,sourceCellName,sourceLayer,"
         "sourceDataType,instancePath,sourceShapeOrdinal,displayId) SELECT layoutId,tableName,rowId+1000000,"
         "topCellName,sourceCellName,sourceLayer,sourceDataType,instancePath||'/X[0]',sourceShapeOrdinal,displayId "
         "FROM GDSShapeSources LIMIT 1;",
         false},
        {"a GDS row twice",
         "INSERT INTO GDSShapeSources(layoutId,tableName,rowId,topCellName,sourceCellName,sourceLayer,"
         "sourceDataType,instancePath,sourceShapeOrdinal,displayId) SELECT layoutId,tableName,rowId+1000000,"
         "topCellName,sourceCellName,sourceLayer,sourceDataType,instancePath,sourceShapeOrdinal,displayId "
         "FROM GDSShapeSources LIMIT 1;",
         false},
        {"a GDS row of another display id", "UPDATE GDSShapeSources SET displayId=999 WHERE rowid=1;", false},
        {"GDS rows without ordinals, told apart by display ids",
         "ALTER TABLE GDSShapeSources DROP COLUMN sourceShapeOrdinal;", false},
        {"GDS rows without ordinals or display ids",
         "ALTER TABLE GDSShapeSources DROP COLUMN sourceShapeOrdinal; UPDATE GDSShapeSources SET displayId=NULL;",
         false},
        {"GDS rows without ordinals naming two shapes",
         "UPDATE source_map SET sourceLayer=1 WHERE shapeId=" + leafSecond + "; UPDATE local_shapes SET layer=1 "
         "WHERE shapeId=" + leafSecond + "; UPDATE GDSShapeSources SET sourceLayer=1 WHERE sourceCellName='LEAF';"
         "ALTER TABLE GDSShapeSources DROP COLUMN sourceShapeOrdinal; UPDATE GDSShapeSources SET displayId=NULL;",
         false},
        {"no GDS rows", "DELETE FROM GDSShapeSources;", false},
        {"no GDSShapeSources", "DROP TABLE GDSShapeSources;", false},
        {"no shape under the top cell", "DELETE FROM instances; DELETE FROM local_shapes WHERE shapeId=" + mida + ";",
         false},
        {"a layer of 200",
         "UPDATE local_shapes SET layer=200 WHERE shapeId=" + mida + "; UPDATE source_map SET sourceLayer=200 WHERE "
         "shapeId=" + mida + "; UPDATE GDSShapeSources SET sourceLayer=200 WHERE sourceCellName='MIDA';",
         false},
        {"a shape reference of another ordinal",
         "UPDATE local_shapes SET klayoutShapeRef='MIDA:polygon:7' WHERE shapeId=" + mida + ";", false},
        {"a duplicate cell name", "UPDATE cells SET cellName='LEAF' WHERE cellName='MIDB';", true},
        {"no cells of the layout", "UPDATE cells SET layoutId=2;", true},
        {"an instance of a missing cell", "UPDATE instances SET targetCellId=999 WHERE rowid=1;", false},
        // Orders and completions the two reads must share.
        {"source rows out of table order",
         "CREATE TEMP TABLE keep AS SELECT * FROM source_map WHERE shapeId=" + leaf +
             "; DELETE FROM source_map WHERE shapeId=" + leaf +
             "; INSERT INTO source_map SELECT * FROM keep ORDER BY sourceInstancePath DESC;",
         false},
        {"a shape out of scope with ordinals out of order",
         "INSERT INTO cells(cellId,layoutId,cellName,isTop) VALUES(900,1,'LOOSE',0);"
         "INSERT INTO local_shapes VALUES(900,1,900,'LOOSE:polygon:3',5,0,'polygon',0,0,10,10);"
         "INSERT INTO shape_attrs(shapeId,dose) VALUES(900,1);"
         "INSERT INTO source_map VALUES(900,'','LOOSE',5,0,3),(900,'LOOSE','LOOSE/A[0]',6,1,1),"
         "(900,'LOOSE','LOOSE/A[1]',7,2,1);",
         false},
        {"shape ids far apart",
         "UPDATE local_shapes SET shapeId=shapeId*1000; UPDATE shape_attrs SET shapeId=shapeId*1000;"
         "UPDATE source_map SET shapeId=shapeId*1000; UPDATE GDSShapeSources SET displayId=displayId*1000 WHERE "
         "displayId>0;",
         false},
        {"a source row of no shape of the layout", "INSERT INTO source_map VALUES(777,'MIDA','TOP/MIDA[0]',3,0,2);",
         false},
        {"a source row whose shape id is text",
         "UPDATE source_map SET shapeId='x' WHERE rowid=(SELECT min(rowid) FROM source_map WHERE shapeId=" + mida +
             ");",
         false},
        {"a shape of another layout's cell",
         "INSERT INTO cells(cellId,layoutId,cellName,isTop) VALUES(901,2,'FOREIGN',0);"
         "INSERT INTO local_shapes VALUES(901,1,901,'FOREIGN:polygon:0',1,0,'polygon',0,0,10,10);",
         true},
        {"a shape of the scope without a cell",
         "UPDATE local_shapes SET cellId=950 WHERE shapeId=" + mida +
             "; INSERT INTO instances(layoutId,parentCellId,targetCellId,instancePath,m11,m12,m21,m22,dxPm,dyPm) "
             "SELECT 1,cellId,950,'TOP/X[9]',1,0,0,1,0,0 FROM cells WHERE cellName='TOP';",
         true},
        {"source_map keyed by text",
         "CREATE TABLE sm2 (shapeId TEXT NOT NULL,sourceCellName TEXT NOT NULL,sourceInstancePath TEXT NOT NULL,"
         "sourceLayer INTEGER NOT NULL,sourceDatatype INTEGER NOT NULL,sourceShapeOrdinal INTEGER NOT NULL);"
         "INSERT INTO sm2 SELECT * FROM source_map; DROP TABLE source_map; ALTER TABLE sm2 RENAME TO source_map;",
         true},
        {"a NULL layer in a source row",
         "CREATE TABLE sm2 (shapeId INTEGER NOT NULL,sourceCellName TEXT,sourceInstancePath TEXT,"
         "sourceLayer INTEGER,sourceDatatype INTEGER,sourceShapeOrdinal INTEGER);"
         "INSERT INTO sm2 SELECT * FROM source_map; DROP TABLE source_map; ALTER TABLE sm2 RENAME TO source_map;"
         "UPDATE source_map SET sourceLayer=NULL WHERE shapeId=" + mida + ";",
         true},
        {"attributes twice",
         "CREATE TABLE a2 (shapeId INTEGER,dose REAL NOT NULL DEFAULT 0,extra TEXT NOT NULL DEFAULT '',orgID "
         "INTEGER,groupID INTEGER); INSERT INTO a2 SELECT * FROM shape_attrs; INSERT INTO a2 SELECT * FROM "
         "shape_attrs WHERE shapeId=" + mida + "; DROP TABLE shape_attrs; ALTER TABLE a2 RENAME TO shape_attrs;",
         true},
    };
    tvtest::TempDir dir;
    int serial = 0;
    for (const Case& c : cases) {
        const fs::path path = dir / ("c" + std::to_string(serial++) + ".db");
        fs::copy_file(shared, path);
        // The connection is a temporary that ends with this statement, so the file is closed
        // before either read opens it and the temporary table of the reordering case is gone with
        // it.
        if (!c.sql.empty()) SqliteTestConnection(path, SQLITE_OPEN_READWRITE, SqliteTestConnection::Spatialite::Skip).exec(c.sql);
        expectSameProjection(path, c.leftToSteps, c.name);
    }
}

// A cancellation answers as the reading in steps answers one: before the
// read, and from inside it, each with its message and nothing kept.
TEST_F(SidecarProjectionRead, CancelledAtAnyRow) {
    tvtest::TempDir dir;
    const fs::path path = sidecartest::copyTemplate(sidecartest::largeFlatTemplate(), dir, "g.db");
    SidecarProjectionOptions options;
    options.intactChecked = true;
    // The function answers false for the first stopAfter calls and true from then on: 0 cancels at
    // the first question, 5 at the sixth. The value 40 needs at least 41 questions on this file,
    // so a reader that asks much less often would finish and fail the test. One million is meant
    // to lie beyond the last question, which shows that merely passing a cancel function does not
    // spoil a read.
    for (int stopAfter : {0, 1, 5, 40, 1'000'000}) {
        // Starts again at zero for each depth; a count carried over would cancel the later reads
        // too early.
        int calls = 0;
        const SidecarProjection projection =
            loadSidecarProjection(path.string(), [&] { return ++calls > stopAfter; }, options);
        if (stopAfter == 1'000'000) {
            EXPECT_TRUE(projection.ok) << projection.message;
            continue;
        }
        EXPECT_FALSE(projection.ok) << stopAfter;
        // A cancelled read has to say so, since ok alone would not tell the caller why there is no
        // document.
        EXPECT_FALSE(projection.message.empty()) << stopAfter;
        // Rows read before the stop must be dropped: a caller that got part of a document could
        // take it for a small layout.
        EXPECT_EQ(projection.document.shapeCount(), 0u) << stopAfter;
        EXPECT_EQ(projection.identityIndex, nullptr) << stopAfter;
    }
}

}  // namespace
