/*
 * Runs the edit store against real SQLite files. A test copies a template graph database, takes
 * the snapshot its projection yields as the state before the edit, derives the state after it with
 * small helper functions, and drives stage, verify and then commit or rollback on one writable
 * connection. The before snapshot has to agree with the file, so a test that saves twice passes
 * the first result as the second baseline. Results are read through a second, read-only
 * connection, which sees committed rows, while whole-table dumps go through the writing connection
 * and include staged ones. The last test needs no database and compares geometries and string
 * lists directly.
 */
#include "sidecar/KLayoutSidecarEditStore.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <span>
#include <functional>
#include <string>
#include <vector>

#include "SidecarTestFiles.h"
#include "TestSupport.h"
#include "db/TvDBUtils.h"
#include "sidecar/SidecarReader.h"
#include "spatialite/SpatialiteFixture.h"
#include "utils/StringVectorEquals.h"

namespace {

using sidecartest::copyTemplate;

// A copy of a graph database, its projection as the tab loaded it, and the
// connection the tab opened for one save.
struct SaveFixture {
    // The copy comes first because both the loader and the connection use its path, and the
    // projection is read before the writable connection opens. The checks are EXPECT because
    // GoogleTest's ASSERT macros return from the function, which a constructor cannot do; a failed
    // load is therefore reported, but the test body still runs.
    explicit SaveFixture(const std::filesystem::path& source) {
        path = copyTemplate(source, dir, "g.db");
        SidecarProjection projection = loadSidecarProjection(path.string(), nullptr);
        EXPECT_TRUE(projection.ok) << projection.message;
        before = projection.document.snapshot();
        EXPECT_TRUE(db.open(path.string(), SQLITE_OPEN_READWRITE));
    }

    sqlite3* connection() const { return db.handle; }
    // Reads through the connection that holds the savepoint, so a dump taken between stage and
    // rollback shows the staged rows. Comparing a dump from before stage with one from after
    // rollback proves that nothing stayed behind.
    std::string dump() const { return tvtest::dumpTables(db.handle); }
    // Opens a connection of its own for the query, so it sees what has been committed and not what
    // is merely staged. An expectation on this text after commit therefore also proves that the
    // savepoint was really released.
    std::string text(const std::string& sql) const {
        tvtest::SqliteTestConnection reader(path, SQLITE_OPEN_READONLY);
        return reader.text(sql);
    }

    // Members are destroyed in reverse order of declaration, so db goes before dir: the connection
    // is cleaned up while the directory that holds its file is still there. Keep dir first.
    tvtest::TempDir dir;
    std::filesystem::path path;
    // Deliberately not const: a test may adjust it before deriving the after snapshot, so that
    // both sides carry the same adjustment and the edit alone differs.
    DisplayDocumentSnapshot before;
    ScopedSpatialiteDb db;
};

// Linear search that returns a pointer into the snapshot passed in, or null for an unknown id.
// Adding or erasing shapes may invalidate the pointer, so use it at once.
DisplayShapeId* shapeOf(DisplayDocumentSnapshot& snapshot, std::uint64_t id) {
    for (DisplayShapeId& shape : snapshot.shapes) {
        if (shape.displayId == id) return &shape;
    }
    return nullptr;
}

// Takes the snapshot by value, so the caller's baseline stays as it was and the edited copy is
// returned. The id must exist in the snapshot, because the pointer is used without a null test.
// The shape becomes Dirty along with the new dose, as an edited shape does.
DisplayDocumentSnapshot withDose(DisplayDocumentSnapshot snapshot, std::uint64_t id, double dose) {
    DisplayShapeId* shape = shapeOf(snapshot, id);
    shape->dose = dose;
    shape->syncState = ShapeSyncState::Dirty;
    return snapshot;
}

// A new shape of TOP as the session's canvas insert makes it.
DisplayShapeId newShape(std::int64_t id, const std::string& cell = "TOP") {
    DisplayShapeId shape;
    shape.displayId = static_cast<std::uint64_t>(id);
    shape.source = "sidecar";
    shape.layer = 1;
    shape.cellName = cell;
    shape.instancePath = "TOP";
    // Display id, database row and binding ids are all the same number here; a case that needs a
    // clash overrides one of them afterwards, such as binding.rowId.
    shape.dbRowId = id;
    shape.binding.layer = 1;
    shape.binding.shapeId = id;
    shape.binding.rowId = id;
    shape.binding.sourceLayer = 1;
    shape.binding.sourceDataType = 0;
    shape.binding.sourceCellName = cell;
    shape.binding.topCellName = "TOP";
    shape.binding.tableName = "local_shapes";
    shape.binding.instancePath = "TOP";
    // The box matches the 9 by 9 square that withNewShape attaches, which is why the saved row is
    // expected to hold 9 as bboxMaxX.
    shape.minX = 0;
    shape.minY = 0;
    shape.maxX = 9;
    shape.maxY = 9;
    shape.syncState = ShapeSyncState::Dirty;
    shape.dose = 5;
    SourceOccurrence o;
    o.sourceCellName = cell;
    o.instancePath = "TOP";
    o.layer = 1;
    // Offset from the id so that the two cannot be confused in a readback: shape 17 gets ordinal
    // 1017, and a row holding 17 there would show that the wrong field was written.
    o.sourceShapeOrdinal = 1000 + id;
    shape.occurrences = {o};
    return shape;
}

// Builds a polygon with a single closed part. The ring may or may not repeat its first point, and
// wkt is stored as given without being checked against the ring, so callers can make the two
// differ on purpose.
DisplayShapeGeometry geometryOf(std::uint64_t id, const std::string& wkt, std::vector<ShapePoint> ring) {
    DisplayShapeGeometry geometry;
    geometry.displayId = id;
    geometry.shapeType = 2;
    geometry.wkt = wkt;
    geometry.primaryPart.kind = 3;
    geometry.primaryPart.closed = true;
    geometry.primaryPart.outline = std::move(ring);
    // Copied only after primaryPart is complete; parts holds its own copy, so a later change to
    // primaryPart does not reach it.
    geometry.parts = {geometry.primaryPart};
    return geometry;
}

// Enters the shape in the three places a snapshot keeps it: the shape list, the id list of its
// cell, and the geometries. The geometry is the same square for every shape.
DisplayDocumentSnapshot withNewShape(DisplayDocumentSnapshot snapshot, const DisplayShapeId& shape) {
    snapshot.shapes.push_back(shape);
    for (DisplayCell& cell : snapshot.cells) {
        // With a cell name that no cell has, the shape ends up in no id list and no error is
        // raised here; the case with the cell NOPE relies on that to hand stage an inconsistent
        // snapshot.
        if (cell.name == shape.cellName) cell.shapeIds.push_back(shape.displayId);
    }
    snapshot.geometries.push_back(
        geometryOf(shape.displayId, "POLYGON((0 0, 9 0, 9 9, 0 9, 0 0))", {{0, 0}, {9, 0}, {9, 9}, {0, 9}, {0, 0}}));
    return snapshot;
}

TEST(SidecarEditStore, StageRefusals) {
    SaveFixture f(sidecartest::flatGraphTemplate());
    const DisplayDocumentSnapshot after = withDose(f.before, 1, 12);

    // Without a connection the calls still answer with their own codes: stage 2, verify 3, commit
    // 5. Rollback gives 0, since there is no edit to undo.
    KLayoutSidecarEditStore detached(nullptr);
    EXPECT_EQ(detached.stage(1, f.before, after).code, 2);
    EXPECT_TRUE(detached.stage(1, f.before, after).message.isEmpty());
    EXPECT_EQ(detached.verify(1, after).code, 3);
    EXPECT_EQ(detached.commit().code, 5);
    EXPECT_EQ(detached.rollback().code, 0);

    KLayoutSidecarEditStore store(f.connection());
    // Layout id 0 is refused before an edit opens, so inEdit stays false and no rollback is due. A
    // stage that fails later, after its savepoint, leaves the edit open instead.
    EXPECT_EQ(store.stage(0, f.before, after).code, 2);
    EXPECT_FALSE(store.inEdit());
    EXPECT_EQ(store.commit().code, 5) << "commit without a staged edit";
    EXPECT_EQ(store.rollback().code, 0) << "rollback without a staged edit";
    EXPECT_EQ(store.verify(1, after).code, 3) << "verify without a staged edit";

    ASSERT_EQ(store.stage(1, f.before, after).code, 0);
    // The refused second stage must not disturb the first: the edit is still open, so the verify
    // below fails because of its layout id and not for want of an edit, and the rollback still
    // succeeds.
    const EditStoreResult again = store.stage(1, f.before, after);
    EXPECT_EQ(again.code, 2) << "an edit is already open";
    EXPECT_TRUE(again.message.isEmpty());
    EXPECT_EQ(store.verify(2, after).code, 3) << "another layout id";
    EXPECT_EQ(store.rollback().code, 0);
}

TEST(SidecarEditStore, RemovingAPersistedShapeIsRefusedBeforeTheSavepoint) {
    SaveFixture f(sidecartest::flatGraphTemplate());
    DisplayDocumentSnapshot after = f.before;
    after.shapes.erase(after.shapes.begin());
    // The line above drops the first shape, and this one drops id 1 from the cells, so the
    // snapshot is consistent only while the template's first shape has id 1.
    for (DisplayCell& cell : after.cells) std::erase(cell.shapeIds, 1u);

    KLayoutSidecarEditStore store(f.connection());
    const EditStoreResult result = store.stage(1, f.before, after);
    EXPECT_EQ(result.code, 2);
    // This refusal carries a text for the user, whereas the other refused stages tested here leave
    // the message empty.
    EXPECT_EQ(result.message, QString::fromUtf8("持久图形删除暂不可用，请保留原图形后重试"));
    EXPECT_FALSE(store.inEdit());
    // SQLite turns autocommit off while a savepoint or transaction is open, so a nonzero value
    // proves that the refusal came before one was started.
    EXPECT_TRUE(sqlite3_get_autocommit(f.connection())) << "a savepoint was left open";

    // A refused stage reaches the caller of persist as code 1 instead of 2, with the message of
    // stage passed on unchanged.
    const EditStoreResult persisted = store.persist(1, f.before, after);
    EXPECT_EQ(persisted.code, 1);
    EXPECT_EQ(persisted.message, result.message);
}

TEST(SidecarEditStore, DoseEditIsWrittenVerifiedAndMirrored) {
    SaveFixture f(sidecartest::flatGraphTemplate());
    // A binding without a top cell name looks the source up under the
    // shape's own cell.
    shapeOf(f.before, 1)->binding.topCellName = "";
    // Made after the top cell name was cleared in f.before, so both snapshots have the empty name
    // and the dose is the sole difference.
    const DisplayDocumentSnapshot after = withDose(f.before, 1, 12);
    KLayoutSidecarEditStore store(f.connection());
    ASSERT_EQ(store.stage(1, f.before, after).code, 0);
    EXPECT_TRUE(store.inEdit());
    EXPECT_EQ(store.verify(1, after).code, 0);
    ASSERT_EQ(store.commit().code, 0);
    EXPECT_FALSE(store.inEdit());
    EXPECT_TRUE(sqlite3_get_autocommit(f.connection()));

    // A REAL turns into text with a decimal point, hence 12.0. The empty second field and the two
    // -1 values are what the row holds for extra, orgID and groupID after a plain dose edit.
    EXPECT_EQ(f.text("SELECT dose || '|' || extra || '|' || orgID || '|' || groupID FROM shape_attrs WHERE shapeId=1;"),
              "12.0||-1|-1");
    // The dose is stored twice, in shape_attrs and in the row of the graph's own shape table.
    // GDSShapeSources leads from the display id to that table and row, so the test follows it
    // instead of assuming a name.
    const std::string table = f.text("SELECT tableName FROM GDSShapeSources WHERE displayId=1;");
    const std::string row = f.text("SELECT rowId FROM GDSShapeSources WHERE displayId=1;");
    EXPECT_EQ(f.text("SELECT dose FROM " + table + " WHERE id=" + row + ";"), "12.0");
    // The three other shapes keep their 10.0. The order in which group_concat joins rows does not
    // matter, as the values are equal.
    EXPECT_EQ(f.text("SELECT group_concat(dose) FROM shape_attrs WHERE shapeId<>1;"), "10.0,10.0,10.0");
}

TEST(SidecarEditStore, NewShapeRowsAndReference) {
    SaveFixture f(sidecartest::flatGraphTemplate());
    const DisplayDocumentSnapshot after = withNewShape(f.before, newShape(17));
    KLayoutSidecarEditStore store(f.connection());
    ASSERT_EQ(store.stage(1, f.before, after).code, 0);
    EXPECT_EQ(store.verify(1, after).code, 0);
    ASSERT_EQ(store.commit().code, 0);
    // The reference is put together from cell, shape type and shape id, giving
    // sidecar-edit:TOP:Polygon:17.
    EXPECT_EQ(f.text("SELECT klayoutShapeRef || '|' || layer || '|' || datatype || '|' || shapeType || '|' || bboxMaxX "
                     "FROM local_shapes WHERE shapeId=17;"),
              "sidecar-edit:TOP:Polygon:17|1|0|Polygon|9");
    EXPECT_EQ(f.text("SELECT geometryWkt FROM shape_geometry WHERE shapeId=17;"), "POLYGON((0 0, 9 0, 9 9, 0 9, 0 0))");
    EXPECT_EQ(f.text("SELECT sourceCellName || '|' || sourceInstancePath || '|' || sourceShapeOrdinal FROM source_map "
                     "WHERE shapeId=17;"),
              "TOP|TOP|1017");
    EXPECT_EQ(f.text("SELECT dose FROM shape_attrs WHERE shapeId=17;"), "5.0");
}

// A GDS layout keeps doses on the GDS scale (up to 65535): a shape at 150 is
// saved, and a later edit of the layout (a new shape drawn beside it) still
// verifies it by reading it back. Above the scale, the readback refuses.
TEST(SidecarEditStore, ShapesOnTheGdsDoseScaleSaveAndVerify) {
    SaveFixture f(sidecartest::flatGraphTemplate());
    const DisplayDocumentSnapshot dosed = withDose(f.before, 1, 150);
    {
        // The block ends this store before the next one is created on the same connection, so the
        // second save starts without any state of the first.
        KLayoutSidecarEditStore store(f.connection());
        ASSERT_EQ(store.stage(1, f.before, dosed).code, 0);
        EXPECT_EQ(store.verify(1, dosed).code, 0);
        ASSERT_EQ(store.commit().code, 0);
    }
    const DisplayDocumentSnapshot drawn = withNewShape(dosed, newShape(17));
    {
        KLayoutSidecarEditStore store(f.connection());
        // The baseline is the dosed snapshot and not f.before, because the file already holds 150
        // for shape 1. The new shape is then the whole difference between the two sides.
        ASSERT_EQ(store.stage(1, dosed, drawn).code, 0);
        EXPECT_EQ(store.verify(1, drawn).code, 0);
        ASSERT_EQ(store.commit().code, 0);
    }
    EXPECT_EQ(f.text("SELECT dose FROM shape_attrs WHERE shapeId=1;"), "150.0");
    const std::string table = f.text("SELECT tableName FROM GDSShapeSources WHERE displayId=1;");
    const std::string row = f.text("SELECT rowId FROM GDSShapeSources WHERE displayId=1;");
    EXPECT_EQ(f.text("SELECT dose FROM " + table + " WHERE id=" + row + ";"), "150.0");
    EXPECT_EQ(f.text("SELECT COUNT(*) FROM local_shapes WHERE shapeId=17;"), "1");

    // 65536 is one above the top of the scale. Either stage or verify may be the one to refuse it;
    // what counts is that the committed dose is still 150 at the end.
    const DisplayDocumentSnapshot beyond = withDose(drawn, 1, 65536);
    KLayoutSidecarEditStore store(f.connection());
    if (store.stage(1, drawn, beyond).code == 0) {
        EXPECT_NE(store.verify(1, beyond).code, 0);
        EXPECT_EQ(store.rollback().code, 0);
    }
    EXPECT_EQ(f.text("SELECT dose FROM shape_attrs WHERE shapeId=1;"), "150.0");
}

// Each failure comes after the savepoint; the caller's rollback must leave
// every table as it was.
TEST(SidecarEditStore, FailedStagesRollBackCompletely) {
    struct Case {
        std::string name;
        std::string sql;  // applied to the file first
        // A function and not a ready snapshot, because the after state has to be derived from the
        // fixture that each case opens for itself.
        std::function<DisplayDocumentSnapshot(const DisplayDocumentSnapshot&)> after;
    };
    const std::vector<Case> cases = {
        {"new shape whose row exists", "",
         [](const DisplayDocumentSnapshot& before) {
             DisplayShapeId shape = newShape(17);
             // Shape id 17 is free, but row 2 is already taken, so the clash lies in the row
             // alone.
             shape.binding.rowId = 2;
             return withNewShape(before, shape);
         }},
        {"new shape whose cell is missing", "",
         [](const DisplayDocumentSnapshot& before) { return withNewShape(before, newShape(17, "NOPE")); }},
        {"new shape on layer 128", "",
         [](const DisplayDocumentSnapshot& before) {
             DisplayShapeId shape = newShape(17);
             // Changes the layer of the binding alone; the shape's own layer and its occurrence
             // stay on 1.
             shape.binding.layer = 128;
             return withNewShape(before, shape);
         }},
        {"two GDSShapeSources rows for one occurrence",
         "INSERT INTO GDSShapeSources SELECT layoutId, tableName, rowId + 100, topCellName, sourceCellName, "
         "sourceLayer, sourceDataType, instancePath, sourceShapeOrdinal, displayId FROM GDSShapeSources WHERE "
         "displayId=1;",
         [](const DisplayDocumentSnapshot& before) { return withDose(before, 1, 12); }},
        {"graph tables without GDSShapeSources", "DROP TABLE GDSShapeSources;",
         [](const DisplayDocumentSnapshot& before) { return withDose(before, 1, 12); }},
        {"graph row gone", "DELETE FROM chip_Layer_1 WHERE id=1;",
         [](const DisplayDocumentSnapshot& before) { return withDose(before, 1, 12); }},
        {"NaN dose", "", [](const DisplayDocumentSnapshot& before) {
             // NaN is unequal even to itself, so no readback could confirm it; stage has to turn
             // it down.
             return withDose(before, 1, std::numeric_limits<double>::quiet_NaN());
         }},
    };
    for (const Case& c : cases) {
        SaveFixture f(sidecartest::flatGraphTemplate());
        // Runs after the fixture has loaded its projection, so the before snapshot still describes
        // the file as it was, with the dropped table or deleted row in it.
        if (!c.sql.empty()) {
            ASSERT_EQ(sqlite3_exec(f.connection(), c.sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << c.name;
        }
        // Taken after the preparing SQL and before stage, so the comparison at the end covers what
        // stage wrote and not the preparation.
        const std::string dumped = f.dump();
        KLayoutSidecarEditStore store(f.connection());
        const EditStoreResult result = store.stage(1, f.before, c.after(f.before));
        EXPECT_EQ(result.code, 2) << c.name;
        EXPECT_TRUE(result.message.isEmpty()) << c.name;
        EXPECT_TRUE(store.inEdit()) << c.name << ": the edit stays open for the rollback";
        EXPECT_EQ(store.rollback().code, 0) << c.name;
        EXPECT_FALSE(store.inEdit()) << c.name;
        EXPECT_TRUE(sqlite3_get_autocommit(f.connection())) << c.name;
        EXPECT_EQ(f.dump(), dumped) << c.name;
    }
}

TEST(SidecarEditStore, ARollbackThatCannotRollBackKeepsTheEdit) {
    SaveFixture f(sidecartest::flatGraphTemplate());
    KLayoutSidecarEditStore store(f.connection());
    ASSERT_EQ(store.stage(1, f.before, withDose(f.before, 1, 12)).code, 0);
    // Someone else ended the savepoint: there is nothing to roll back to.
    ASSERT_EQ(sqlite3_exec(f.connection(), "RELEASE klayout_edit_save;", nullptr, nullptr, nullptr), SQLITE_OK);
    // The savepoint name no longer exists, so SQLite rejects the rollback to it. Code 6 reports
    // this, and the store keeps its edit instead of claiming a clean state.
    EXPECT_EQ(store.rollback().code, 6);
    EXPECT_TRUE(store.inEdit()) << "the state is kept";
    EXPECT_EQ(store.commit().code, 5) << "and the release fails too";
}

TEST(SidecarEditStore, DatabaseWithoutGraphTables) {
    SaveFixture f(sidecartest::flatGraphTemplate());
    // All the graph's bookkeeping tables go, while chip_Layer_1 stays. This is a valid database
    // without a graph, unlike the failing case above that drops GDSShapeSources alone and leaves
    // the others.
    ASSERT_EQ(sqlite3_exec(f.connection(),
                           "DROP TABLE GDSShapeSources; DROP TABLE GDSCells; DROP TABLE GDSInstances; "
                           "DROP TABLE tv_graph_tables;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    const std::string shapeTable = f.text("SELECT group_concat(dose) FROM chip_Layer_1;");
    const DisplayDocumentSnapshot after = withDose(f.before, 1, 12);
    KLayoutSidecarEditStore store(f.connection());
    // persist does the whole save in one call; the dose read below through the second connection
    // shows that it has also committed.
    EXPECT_EQ(store.persist(1, f.before, after).code, 0);
    EXPECT_EQ(f.text("SELECT dose FROM shape_attrs WHERE shapeId=1;"), "12.0");
    EXPECT_EQ(f.text("SELECT group_concat(dose) FROM chip_Layer_1;"), shapeTable) << "no graph row touched";
}

TEST(SidecarEditStore, VerifyFindsAStrayWrite) {
    SaveFixture f(sidecartest::flatGraphTemplate());
    const std::string dumped = f.dump();
    const DisplayDocumentSnapshot after = withDose(f.before, 1, 12);
    KLayoutSidecarEditStore store(f.connection());
    ASSERT_EQ(store.stage(1, f.before, after).code, 0);
    // Shape 3 is not part of the edit, so the mismatch is found only if verify looks beyond the
    // shapes that were changed.
    ASSERT_EQ(sqlite3_exec(f.connection(), "UPDATE shape_attrs SET extra='stray' WHERE shapeId=3;", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    EXPECT_NE(f.dump(), dumped) << "the dump sees the staged rows";
    EXPECT_EQ(store.verify(1, after).code, 4);
    // The stray update went through the same connection after the savepoint was set, so this
    // rollback removes it together with the staged dose.
    EXPECT_EQ(store.rollback().code, 0);
    EXPECT_EQ(f.dump(), dumped);
}

// A cell placed through an array gives its shapes one occurrence per
// placement: the readback accepts all of them, in any order, and still finds
// a source row that was lost or changed.
TEST(SidecarEditStore, ArrayedShapesReadBackWithEveryOccurrence) {
    // Serves only to pick shapes from the template. The pointer below refers into its snapshot, so
    // probe must stay alive while arrayed is used; the ids remain good for the other copies of the
    // same template.
    SaveFixture probe(sidecartest::hierarchyGraphTemplate());
    const DisplayShapeId* arrayed = nullptr;
    for (const DisplayShapeId& shape : probe.before.shapes) {
        if (shape.occurrences.size() == 2) arrayed = &shape;
    }
    ASSERT_NE(arrayed, nullptr) << "the fixture holds a shape with two occurrences";
    // Zero stands for none found. The loop keeps the last shape with one occurrence, whose dose
    // the first case edits.
    std::uint64_t single = 0;
    for (const DisplayShapeId& shape : probe.before.shapes) {
        if (shape.occurrences.size() == 1) single = shape.displayId;
    }
    ASSERT_NE(single, 0u);

    // A new shape of the arrayed cell, seen through both placements.
    DisplayShapeId placed = newShape(17, arrayed->cellName);
    placed.occurrences = arrayed->occurrences;
    // Both occurrences get the same ordinal because they are one source shape; their instance
    // paths still tell them apart.
    for (SourceOccurrence& o : placed.occurrences.edit()) o.sourceShapeOrdinal = 1017;
    const std::span<SourceOccurrence> reversed = placed.occurrences.edit();
    // Reversed against the order of the fixture's shape, so a readback that relied on that order
    // would fail.
    std::reverse(reversed.begin(), reversed.end());

    struct Case {
        std::string name;
        bool newShape;
        // Run between stage and verify, to change rows already written: the cases leave one row of
        // two, two rows with one altered, or three rows.
        std::string sqlBeforeVerify;
        int verify;
    };
    const std::vector<Case> cases = {
        {"dose edit beside the arrayed shapes", false, "", 0},
        {"new shape with two occurrences", true, "", 0},
        {"one of its source rows lost", true,
         "DELETE FROM source_map WHERE rowid=(SELECT max(rowid) FROM source_map WHERE shapeId=17);", 4},
        {"one of its source rows changed", true,
         "UPDATE source_map SET sourceShapeOrdinal=5 WHERE rowid=(SELECT max(rowid) FROM source_map WHERE shapeId=17);",
         4},
        {"a third source row", true,
         "INSERT INTO source_map SELECT shapeId, sourceCellName, sourceInstancePath || 'x', sourceLayer, "
         "sourceDatatype, sourceShapeOrdinal FROM source_map WHERE shapeId=17 LIMIT 1;",
         4},
    };
    for (const Case& c : cases) {
        SaveFixture f(sidecartest::hierarchyGraphTemplate());
        const std::string dumped = f.dump();
        const DisplayDocumentSnapshot after =
            c.newShape ? withNewShape(f.before, placed) : withDose(f.before, single, 0.5);
        KLayoutSidecarEditStore store(f.connection());
        ASSERT_EQ(store.stage(1, f.before, after).code, 0) << c.name;
        if (!c.sqlBeforeVerify.empty()) {
            ASSERT_EQ(sqlite3_exec(f.connection(), c.sqlBeforeVerify.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
                << c.name;
        }
        EXPECT_EQ(store.verify(1, after).code, c.verify) << c.name;
        if (c.verify != 0) {
            // The rollback has to remove the staged rows and the change made by the case's own
            // SQL, so the dump must equal the one taken before stage.
            EXPECT_EQ(store.rollback().code, 0) << c.name;
            EXPECT_EQ(f.dump(), dumped) << c.name;
            continue;
        }
        ASSERT_EQ(store.commit().code, 0) << c.name;
        if (c.newShape) {
            EXPECT_EQ(f.text("SELECT count(*) FROM source_map WHERE shapeId=17;"), "2") << c.name;
        } else {
            EXPECT_EQ(f.text("SELECT dose FROM shape_attrs WHERE shapeId=" + std::to_string(single) + ";"), "0.5")
                << c.name;
        }
    }
}

// The stored text of an edited ring need not list its points the way the
// document does: rotation, direction and the closing point do not matter.
TEST(SidecarEditStore, StoredRingInAnotherRotationVerifies) {
    struct Case {
        std::string name;
        std::vector<ShapePoint> documentRing;
        bool verifies;
    };
    const std::vector<Case> cases = {
        {"same ring, other start and direction", {{0, 0}, {9, 0}, {9, 9}, {0, 9}}, true},
        {"same ring, closed", {{9, 9}, {0, 9}, {0, 0}, {9, 0}, {9, 9}}, true},
        {"another ring", {{0, 0}, {9, 0}, {9, 8}, {0, 9}}, false},
    };
    for (const Case& c : cases) {
        SaveFixture f(sidecartest::flatGraphTemplate());
        // The stored ring starts at (9 0) and runs to (0 0), (0 9), (9 9). The reference marks
        // shape 1 as drawn by an edit, with its outline in shape_geometry.
        ASSERT_EQ(sqlite3_exec(f.connection(),
                               "UPDATE local_shapes SET klayoutShapeRef='sidecar-edit:TOP:Polygon:1' WHERE shapeId=1;"
                               "INSERT INTO shape_geometry VALUES(1, 'POLYGON((9 0, 0 0, 0 9, 9 9, 9 0))');",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        // The projection was loaded before the SQL above, so its copy lacks the reference and the
        // geometry; both are added by hand to bring the baseline into line with the file.
        DisplayDocumentSnapshot before = f.before;
        shapeOf(before, 1)->binding.shapeRef = "sidecar-edit:TOP:Polygon:1";
        before.geometries = {geometryOf(1, "", c.documentRing)};
        // The edit changes the dose alone, and both snapshots hold the case's ring. Stage
        // therefore accepts even the ring with (9,8), and the difference from the stored text
        // appears in verify as code 4.
        const DisplayDocumentSnapshot after = withDose(before, 1, 12);
        KLayoutSidecarEditStore store(f.connection());
        ASSERT_EQ(store.stage(1, before, after).code, 0) << c.name;
        EXPECT_EQ(store.verify(1, after).code, c.verifies ? 0 : 4) << c.name;
        EXPECT_EQ(store.rollback().code, 0) << c.name;
    }
}

TEST(SidecarEditStore, GeometryEquivalence) {
    const DisplayShapeGeometry a = geometryOf(1, "", {{0, 0}, {9, 0}, {9, 9}, {0, 9}, {0, 0}});
    // Differs in text, start, direction and closing point. Read backwards from (0,0) it gives
    // (0,0), (9,0), (9,9), (0,9), the same ring as a.
    DisplayShapeGeometry b = geometryOf(1, "x", {{9, 9}, {9, 0}, {0, 0}, {0, 9}});
    EXPECT_TRUE(equivalentGeometry(a, b));
    b.primaryPart.closed = false;
    EXPECT_FALSE(equivalentGeometry(a, b)) << "the closed flag is part of the string";
    b = a;
    b.parts.push_back(a.primaryPart);
    EXPECT_FALSE(equivalentGeometry(a, b)) << "one part more";
    b = a;
    b.shapeType = 3;
    EXPECT_FALSE(equivalentGeometry(a, b));

    DisplayGeometryPart holed = a.primaryPart;
    holed.holes = {{{1, 1}, {2, 1}, {2, 2}}, {{5, 5}, {6, 5}, {6, 6}}};
    DisplayGeometryPart swapped = holed;
    // Swapping the holes and then reversing one tests both freedoms at once: neither the order of
    // the holes nor the direction of a hole may show in the canonical string.
    std::swap(swapped.holes[0], swapped.holes[1]);
    std::reverse(swapped.holes[0].begin(), swapped.holes[0].end());
    EXPECT_EQ(canonicalGeometryString(holed), canonicalGeometryString(swapped));

    EXPECT_TRUE(stringVectorEquals({"a", "b"}, {"a", "b"}));
    EXPECT_FALSE(stringVectorEquals({"a", "b"}, {"b", "a"}));
    EXPECT_FALSE(stringVectorEquals({"a"}, {"a", "a"}));
    // The first string has three bytes with a zero in the middle. A comparison that stopped at the
    // zero would see two equal strings "a".
    EXPECT_FALSE(stringVectorEquals({std::string("a\0b", 3)}, {"a"}));
}

}  // namespace
