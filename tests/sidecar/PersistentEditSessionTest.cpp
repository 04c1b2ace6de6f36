/*
 * Drives PersistentEditSession against throwaway copies of template graph databases and checks its
 * result codes, document states and the table contents it leaves behind. A typical test projects
 * the copy into a document, begins an edit with targets that describe the selection, pushes a
 * changed copy of the working document and commits it through a store on the same connection.
 * Sessions built with mode 1 start with beginPersistentEdit and edit stored shapes; sessions built
 * with mode 0 start with beginEdit and take canvas inserts. A commit that succeeds moves the work
 * into the base document and closes the edit, while a refused or failed one leaves it open in
 * conflict with the database as it was.
 */
#include "sidecar/PersistentEditSession.h"

#include <QCryptographicHash>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "SidecarTestFiles.h"
#include "TestSupport.h"
#include "db/TvDBUtils.h"
#include "sidecar/SidecarReader.h"
#include "spatialite/SpatialiteFixture.h"

namespace {

using sidecartest::copyTemplate;

// The projection of a graph database as a tab holds it, each shape with the
// outline the canvas shows, and the connection the tab opens for a save.
struct TabFixture {
    // Display ids are handed out by counting polygons in layout order from 1, so this order must
    // match the numbering of the loaded projection, or outlines end up on the wrong shapes. The
    // checks are EXPECT because the fatal ASSERT macros return from the function, which a
    // constructor cannot do; after a failure here the test therefore still runs on.
    TabFixture(const std::filesystem::path& source, const tvtest::GraphLayout& layout) {
        path = copyTemplate(source, dir, "g.db");
        SidecarProjection projection = loadSidecarProjection(path.string(), nullptr);
        EXPECT_TRUE(projection.ok) << projection.message;
        layoutId = projection.layoutId;
        document = std::move(projection.document);
        std::uint64_t id = 1;
        for (const tvtest::GraphCell& cell : layout.cells) {
            for (const tvtest::GraphPolygon& polygon : cell.polygons) {
                DisplayShapeGeometry geometry;
                geometry.displayId = id++;
                geometry.shapeType = 2;
                geometry.primaryPart.kind = 3;
                geometry.primaryPart.closed = true;
                geometry.primaryPart.outline = polygon.ring;
                geometry.parts = {geometry.primaryPart};
                EXPECT_TRUE(document.setShapeGeometry(geometry));
            }
        }
        // Opened after the projection was loaded by path, so loading does not depend on this
        // connection.
        EXPECT_TRUE(db.open(path.string(), SQLITE_OPEN_READWRITE));
    }

    // Reads through the connection the store writes on, so it would also show changes of a
    // transaction still open there. An equal dump after a failed save thus proves a rollback, not
    // merely a missing commit.
    std::string dump() const { return tvtest::dumpTables(db.handle); }
    // Opens a second, read-only connection for the query, so it sees committed rows and not the
    // pending ones of db.
    std::string text(const std::string& sql) const {
        return tvtest::SqliteTestConnection(path, SQLITE_OPEN_READONLY).text(sql);
    }

    // Members are destroyed in reverse order, so db goes before the directory that holds its file.
    tvtest::TempDir dir;
    std::filesystem::path path;
    std::int64_t layoutId = 0;
    DisplayDocument document;
    ScopedSpatialiteDb db;
};

// The returned temporary is built directly in the caller's variable, so the fixture needs no copy
// or move.
TabFixture flatTab() { return TabFixture(sidecartest::flatGraphTemplate(), tvtest::flatLayout(4)); }

// What the tab records of a selected shape and of its canvas.
PersistentEditTarget targetOf(const DisplayDocument& document, std::uint64_t id) {
    const DisplayShapeId shape = *document.findShape(id);
    PersistentEditTarget t;
    t.displayId = id;
    t.key = sourceIdentityKeyOf(shape.occurrences.front());
    t.source = shape.source;
    t.layer = shape.layer;
    t.datatype = shape.datatype;
    t.cellName = shape.cellName;
    t.instancePath = shape.instancePath;
    t.dbRowId = shape.dbRowId;
    t.bindingTableLayer = static_cast<std::int8_t>(shape.binding.layer);
    t.bindingShapeId = shape.binding.shapeId;
    t.bindingRowId = shape.binding.rowId;
    t.bindingSourceLayer = shape.binding.sourceLayer;
    t.bindingSourceDatatype = shape.binding.sourceDataType;
    t.bindingTableName = shape.binding.tableName;
    t.bindingSourceCellName = shape.binding.sourceCellName;
    t.bindingShapeRef = shape.binding.shapeRef;
    t.bindingRootCellName = shape.binding.topCellName;
    t.bindingInstancePath = shape.binding.instancePath;
    // Bytes and digest have to stay a pair: a digest of other bytes is refused with 5, so a test
    // that alters the geometry must hash again.
    t.geometryBytes = canonicalGeometryBytes(*document.findShapeGeometry(id));
    t.geometryDigest = QCryptographicHash::hash(t.geometryBytes, QCryptographicHash::Sha256);
    t.canonicalRequestSignature = "open:g.db";
    t.sourceFileSignature = "file";
    // Fixed values make targets from this helper look picked on one canvas. An empty viewport
    // signature or differing present generations within one selection are refused.
    t.presentedViewportSignature = "viewport";
    t.openGeneration = 3;
    t.presentGeneration = 4;
    return t;
}

// The document with one shape changed, as the tab's property editor hands it
// to pushEdit.
DisplayDocument edited(const DisplayDocument& document, std::uint64_t id,
                       const std::function<void(DisplayShapeId&)>& change) {
    DisplayDocumentSnapshot snapshot = document.snapshot();
    for (DisplayShapeId& shape : snapshot.shapes) {
        if (shape.displayId != id) continue;
        change(shape);
        // Set after the change has run, so the shape ends up Dirty whatever the callback did to
        // its state.
        shape.syncState = ShapeSyncState::Dirty;
    }
    DisplayDocument out(snapshot.topCellName);
    EXPECT_TRUE(out.restore(snapshot));
    return out;
}

DisplayDocument withDose(const DisplayDocument& document, std::uint64_t id, double dose) {
    return edited(document, id, [dose](DisplayShapeId& s) { s.dose = dose; });
}

TEST(PersistentEditSession, DoseEditEndToEnd) {
    TabFixture tab = flatTab();
    PersistentEditSession session(tab.layoutId, tab.document, 1);
    ASSERT_EQ(session.beginPersistentEdit({targetOf(tab.document, 1)}), 0);
    EXPECT_TRUE(session.isEditing());
    EXPECT_EQ(session.workingDocument()->editState(), DocumentEditState::Editing);
    // The edit starts from the working document, not from tab.document, because the working one
    // already carries the Editing state.
    ASSERT_TRUE(session.pushEdit(withDose(*session.workingDocument(), 1, 12)));
    EXPECT_TRUE(session.isDirty());

    KLayoutSidecarEditStore store(tab.db.handle);
    ASSERT_EQ(session.commitToStore(store), 0);
    EXPECT_FALSE(session.isEditing());
    EXPECT_FALSE(session.isDirty());
    // Read from the base document: once the commit closes the edit, that is where the saved dose
    // must appear.
    const DisplayShapeId committed = *session.baseDocument().findShape(1);
    EXPECT_EQ(committed.dose, 12);
    EXPECT_EQ(committed.syncState, ShapeSyncState::Synced);
    EXPECT_EQ(session.baseDocument().editState(), DocumentEditState::None);

    // Loading the file anew bypasses the session's memory. Shape 2 still at 10 shows that the save
    // did not spill over to a neighbour.
    const SidecarProjection reread = loadSidecarProjection(tab.path.string(), nullptr);
    ASSERT_TRUE(reread.ok) << reread.message;
    EXPECT_EQ(reread.document.findShape(1)->dose, 12);
    EXPECT_EQ(reread.document.findShape(2)->dose, 10);
    // The dose also has to reach the per-layer table, whose row is found through the source table
    // by display id. The text 12.0 instead of 12 shows that the value is held as a real number.
    EXPECT_EQ(tab.text("SELECT s.dose FROM chip_Layer_1 s JOIN GDSShapeSources g ON g.tableName='chip_Layer_1' AND "
                       "g.rowId=s.id WHERE g.displayId=1;"),
              "12.0");
}

TEST(PersistentEditSession, DoseRules) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Accepted doses are whole numbers from 0 to 100 with both ends included: 0 and 100 save, -1
    // and 101 do not, and 12.5 fails for its fraction. NaN needs its own case because it compares
    // false with both bounds.
    const std::pair<double, int> doses[] = {{12, 0}, {100, 0}, {0, 0},  {12.5, 2},
                                            {-1, 2}, {101, 2}, {nan, 2}, {inf, 2}};
    for (const auto& [dose, expected] : doses) {
        // A fresh copy per dose, since an accepted dose changes the tables.
        TabFixture tab = flatTab();
        const std::string dumped = tab.dump();
        PersistentEditSession session(tab.layoutId, tab.document, 1);
        ASSERT_EQ(session.beginPersistentEdit({targetOf(tab.document, 1)}), 0);
        // Pushing takes even a bad dose; the rule is applied at commit.
        ASSERT_TRUE(session.pushEdit(withDose(*session.workingDocument(), 1, dose)));
        KLayoutSidecarEditStore store(tab.db.handle);
        EXPECT_EQ(session.commitToStore(store), expected) << dose;
        if (expected == 0) continue;
        // A refused save keeps the edit open and dirty, so the user's work is not lost, and marks
        // both document and shape as Conflict.
        EXPECT_TRUE(session.isEditing()) << dose;
        EXPECT_TRUE(session.isDirty()) << dose;
        EXPECT_EQ(session.workingDocument()->editState(), DocumentEditState::Conflict) << dose;
        EXPECT_EQ(session.workingDocument()->findShape(1)->syncState, ShapeSyncState::Conflict) << dose;
        EXPECT_EQ(tab.dump(), dumped) << dose;
    }
}

TEST(PersistentEditSession, OnlyDoseAndExtraMayChange) {
    struct Case {
        std::string name;
        std::function<void(DisplayShapeId&)> change;
        int expected;
    };
    // Besides the dose, extra may be saved. Changes to the ids or the layer are accepted by
    // pushEdit and then refused with 2 at commit.
    const std::vector<Case> cases = {
        {"extra", [](DisplayShapeId& s) { s.extra = "note"; }, 0},
        {"orgID", [](DisplayShapeId& s) { s.orgID = 7; }, 2},
        {"groupID", [](DisplayShapeId& s) { s.groupID = 7; }, 2},
        {"layer", [](DisplayShapeId& s) { s.layer = 2; }, 2},
    };
    for (const Case& c : cases) {
        TabFixture tab = flatTab();
        PersistentEditSession session(tab.layoutId, tab.document, 1);
        ASSERT_EQ(session.beginPersistentEdit({targetOf(tab.document, 1)}), 0) << c.name;
        ASSERT_TRUE(session.pushEdit(edited(*session.workingDocument(), 1, c.change))) << c.name;
        KLayoutSidecarEditStore store(tab.db.handle);
        EXPECT_EQ(session.commitToStore(store), c.expected) << c.name;
    }

    // Dirty, yet no target changed: a conflict alone is nothing to save.
    TabFixture tab = flatTab();
    PersistentEditSession session(tab.layoutId, tab.document, 1);
    ASSERT_EQ(session.beginPersistentEdit({targetOf(tab.document, 1)}), 0);
    ASSERT_TRUE(session.markConflict());
    KLayoutSidecarEditStore store(tab.db.handle);
    // The result is 2 here, whereas an in-memory edit that is still clean gives 1 and closes.
    EXPECT_EQ(session.commitToStore(store), 2);
    // An added shape is refused too.
    PersistentEditSession adding(tab.layoutId, tab.document, 1);
    ASSERT_EQ(adding.beginPersistentEdit({targetOf(tab.document, 1)}), 0);
    // Shape 1 gets a valid dose, which would save with 0 by itself, so the 2 below comes from the
    // added shape.
    DisplayDocument grown = withDose(*adding.workingDocument(), 1, 12);
    DisplayShapeId extra = *grown.findShape(2);
    // The copy needs an unused id; everything else, the row binding included, stays that of shape
    // 2.
    extra.displayId = 99;
    ASSERT_TRUE(grown.addShape(extra));
    ASSERT_TRUE(adding.pushEdit(grown));
    EXPECT_EQ(adding.commitToStore(store), 2);
}

// A store that lets a test fail one step after the real one ran.
class FaultyStore : public KLayoutEditStore {
public:
    // The connection must be the one the real store works on, so that the stray write falls into
    // its transaction and is undone with it. It is borrowed and has to outlive this store.
    FaultyStore(sqlite3* connection, bool strayWriteBeforeVerify, bool failRollback)
        : real_(connection), connection_(connection), stray_(strayWriteBeforeVerify), failRollback_(failRollback) {}

    EditStoreResult stage(std::int64_t id, const DisplayDocumentSnapshot& b, const DisplayDocumentSnapshot& a) override {
        return real_.stage(id, b, a);
    }
    EditStoreResult verify(std::int64_t id, const DisplayDocumentSnapshot& a) override {
        // Alters shape 4, which the edit of shape 1 never staged, so verify notices only if it
        // compares untouched shapes as well. The write's own result can be ignored: if it failed,
        // the commit would succeed and the test's expected code would not match.
        if (stray_) sqlite3_exec(connection_, "UPDATE shape_attrs SET extra='stray' WHERE shapeId=4;", nullptr, nullptr, nullptr);
        return real_.verify(id, a);
    }
    EditStoreResult commit() override { return real_.commit(); }
    EditStoreResult rollback() override {
        // The real rollback runs first in both cases, so the tables are restored even when a
        // failure is reported.
        const EditStoreResult result = real_.rollback();
        return failRollback_ ? EditStoreResult{6, {}} : result;
    }

private:
    KLayoutSidecarEditStore real_;
    sqlite3* connection_;
    bool stray_;
    bool failRollback_;
};

TEST(PersistentEditSession, StoreFailuresLeaveEveryTableAsItWas) {
    struct Case {
        std::string name;
        bool failRollback;
        int expected;
    };
    // A failed verify gives 3 when the rollback reports success and 5 when the rollback reports
    // failure too.
    for (const Case& c : {Case{"verify fails", false, 3}, Case{"verify and rollback fail", true, 5}}) {
        TabFixture tab = flatTab();
        const std::string dumped = tab.dump();
        PersistentEditSession session(tab.layoutId, tab.document, 1);
        ASSERT_EQ(session.beginPersistentEdit({targetOf(tab.document, 1)}), 0);
        ASSERT_TRUE(session.pushEdit(withDose(*session.workingDocument(), 1, 12)));
        FaultyStore store(tab.db.handle, true, c.failRollback);
        EXPECT_EQ(session.commitToStore(store), c.expected) << c.name;
        EXPECT_EQ(session.workingDocument()->editState(), DocumentEditState::Conflict) << c.name;
        EXPECT_EQ(tab.dump(), dumped) << c.name;
    }
}

// A document holding shapes of an arrayed cell (two occurrences each) saves
// an edit of another shape: verify reads every shape back with all its
// occurrences.
TEST(PersistentEditSession, ArrayFixtureIsSaved) {
    TabFixture tab(sidecartest::hierarchyGraphTemplate(), tvtest::hierarchyLayout());
    PersistentEditSession session(tab.layoutId, tab.document, 1);
    ASSERT_EQ(session.beginPersistentEdit({targetOf(tab.document, 1)}), 0);
    ASSERT_TRUE(session.pushEdit(withDose(*session.workingDocument(), 1, 12)));
    KLayoutSidecarEditStore store(tab.db.handle);
    EXPECT_EQ(session.commitToStore(store), 0);
    EXPECT_FALSE(session.isEditing());
    // Autocommit is on again only when no transaction is open, so this shows that the save has
    // ended its own.
    EXPECT_TRUE(sqlite3_get_autocommit(tab.db.handle));
    EXPECT_EQ(tab.text("SELECT dose FROM shape_attrs WHERE shapeId=1;"), "12.0");
    // Counts the occurrence rows of the other shapes; a save that folded repeated occurrences into
    // one row would lower it.
    EXPECT_EQ(tab.text("SELECT count(*) FROM source_map WHERE shapeId<>1;"), "4") << "the arrayed rows stay";
}

TEST(PersistentEditSession, BeginPersistentEditRefusals) {
    TabFixture tab = flatTab();
    const PersistentEditTarget good = targetOf(tab.document, 1);
    const PersistentEditTarget second = targetOf(tab.document, 2);
    struct Case {
        std::string name;
        // A function instead of a list lets a case alter its own copy and leave good and second
        // intact for the next.
        std::function<std::vector<PersistentEditTarget>()> targets;
        int expected;
    };
    // Expected codes: 1 for an empty selection, 2 for a shape the document lacks, 5 for a target
    // that disagrees with the document, with itself or with the other targets.
    const std::vector<Case> cases = {
        {"one shape", [&] { return std::vector{good}; }, 0},
        {"two shapes", [&] { return std::vector{good, second}; }, 0},
        {"empty list", [&] { return std::vector<PersistentEditTarget>{}; }, 1},
        {"same shape twice", [&] { return std::vector{good, good}; }, 5},
        {"two targets with one key",
         [&] {
             // The display ids differ, 1 and 2, so the shared key alone has to cause the refusal.
             PersistentEditTarget t = second;
             t.key = good.key;
             return std::vector{good, t};
         },
         5},
        {"display id 0", [&] { PersistentEditTarget t = good; t.displayId = 0; return std::vector{t}; }, 5},
        {"missing shape", [&] { PersistentEditTarget t = good; t.displayId = 77; return std::vector{t}; }, 2},
        {"geometry differs in one point",
         [&] {
             // Moves a point in a copy and hashes the new bytes, so bytes and digest agree with
             // each other and the mismatch is with the document's geometry.
             DisplayShapeGeometry g = *tab.document.findShapeGeometry(1);
             g.primaryPart.outline[2].x += 1;
             PersistentEditTarget t = good;
             t.geometryBytes = canonicalGeometryBytes(g);
             t.geometryDigest = QCryptographicHash::hash(t.geometryBytes, QCryptographicHash::Sha256);
             return std::vector{t};
         },
         5},
        {"digest of other bytes", [&] { PersistentEditTarget t = good; t.geometryDigest = second.geometryDigest; return std::vector{t}; }, 5},
        {"empty viewport signature", [&] { PersistentEditTarget t = good; t.presentedViewportSignature.clear(); return std::vector{t}; }, 5},
        {"another canvas generation", [&] { PersistentEditTarget t = second; t.presentGeneration = 9; return std::vector{good, t}; }, 5},
        {"binding copy differs", [&] { PersistentEditTarget t = good; t.bindingShapeRef = "x"; return std::vector{t}; }, 5},
    };
    for (const Case& c : cases) {
        PersistentEditSession session(tab.layoutId, tab.document, 1);
        EXPECT_EQ(session.beginPersistentEdit(c.targets()), c.expected) << c.name;
        // A refused begin must not leave a half-open edit behind.
        EXPECT_EQ(session.isEditing(), c.expected == 0) << c.name;
    }

    PersistentEditSession open(tab.layoutId, tab.document, 1);
    ASSERT_EQ(open.beginPersistentEdit({good}), 0);
    EXPECT_EQ(open.beginPersistentEdit({good}), 1) << "an edit is already open";
    PersistentEditSession inMemory(tab.layoutId, tab.document, 0);
    EXPECT_EQ(inMemory.beginPersistentEdit({good}), 1) << "mode 0";

    // A synced shape that lost its row binding is no persisted target.
    DisplayDocument unbound = tab.document;
    // Passing through PreviewOnly drops the binding, and going back to Synced does not restore it,
    // which leaves row id -1.
    ASSERT_TRUE(unbound.setShapeSyncState(1, ShapeSyncState::PreviewOnly));
    ASSERT_TRUE(unbound.setShapeSyncState(1, ShapeSyncState::Synced));
    EXPECT_EQ(unbound.findShape(1)->binding.rowId, -1);
    PersistentEditSession session(tab.layoutId, unbound, 1);
    PersistentEditTarget t = good;
    // The target's row ids follow the document's, so that the refusal does not rest on a stale row
    // number in the target.
    t.bindingRowId = -1;
    t.dbRowId = -1;
    EXPECT_EQ(session.beginPersistentEdit({t}), 5);
}

// Mode 0 on a document of its own: inserts, undo, redo and the conflict
// rules; nothing touches a database.
TEST(PersistentEditSession, UndoRedoAndConflictRules) {
    DisplayDocument document("TOP");
    document.addCell("TOP", ShapeSyncState::Synced);
    PersistentEditSession session(1, document, 0);
    EXPECT_FALSE(session.undo()) << "no edit open";
    ASSERT_TRUE(session.beginEdit());
    EXPECT_FALSE(session.beginEdit()) << "already open";
    EXPECT_FALSE(session.undo()) << "nothing to undo yet";

    ShapeInsertRequest request;
    request.id = 5;
    request.layer = 3;
    request.maxX = 10;
    request.maxY = 20;
    request.wkt = "POLYGON((0 0, 10 0, 10 20, 0 0))";
    request.dose = 4;
    // Negative source numbers mean that none are given; the shape then takes layer 3 from the
    // canvas.
    request.sourceLayer = -1;
    request.sourceDatatype = -1;
    ASSERT_EQ(session.applyCanvasEdit(request), EditCommandDone);
    EXPECT_TRUE(session.isDirty());
    EXPECT_TRUE(session.canUndo());
    const DisplayShapeId inserted = *session.workingDocument()->findShape(5);
    EXPECT_EQ(inserted.syncState, ShapeSyncState::Dirty);
    EXPECT_EQ(inserted.layer, 3) << "a negative source layer takes the canvas layer";
    EXPECT_EQ(inserted.binding.tableName, "local_shapes");
    EXPECT_EQ(inserted.occurrences.size(), 1u);
    // The stored outline keeps the closing point of the text: three corners plus the repeated
    // first one.
    EXPECT_EQ(session.workingDocument()->findShapeGeometry(5)->primaryPart.outline.size(), 4u);

    ASSERT_TRUE(session.undo());
    EXPECT_FALSE(session.workingDocument()->findShape(5).has_value());
    EXPECT_TRUE(session.canRedo());
    // Undoing the sole edit returns to the starting state, so the session is clean again, and redo
    // makes it dirty again.
    EXPECT_FALSE(session.isDirty());
    ASSERT_TRUE(session.redo());
    EXPECT_TRUE(session.workingDocument()->findShape(5).has_value());
    EXPECT_TRUE(session.isDirty());

    // A refusal leaves the session usable, as the later insert of shape 7 shows. Contrast the
    // inverted rectangle below, which fails and puts the edit in conflict.
    EXPECT_EQ(session.applyCanvasEdit(request), EditCommandRefused) << "id already present";
    ShapeInsertRequest otherCell = request;
    otherCell.id = 6;
    // The document holds the cell TOP alone, so an insert into CHILD is refused.
    otherCell.cellName = "CHILD";
    EXPECT_EQ(session.applyCanvasEdit(otherCell), EditCommandRefused);

    // Unreadable text: the bounding rectangle stands in.
    ShapeInsertRequest unreadable = request;
    unreadable.id = 7;
    unreadable.wkt = "POLYGON((0 0, 10";
    ASSERT_EQ(session.applyCanvasEdit(unreadable), EditCommandDone);
    const DisplayShapeGeometry box = *session.workingDocument()->findShapeGeometry(7);
    EXPECT_EQ(box.wkt, "POLYGON((0 0, 10");
    // The corners come from the request's bounds, 0 to 10 by 0 to 20, with the first repeated to
    // close the ring, hence five points. The unreadable text itself is kept as it was.
    EXPECT_EQ(box.primaryPart.outline, (std::vector<ShapePoint>{{0, 0}, {10, 0}, {10, 20}, {0, 20}, {0, 0}}));
    EXPECT_EQ(box.parts.size(), 1u);
    EXPECT_EQ(box.pointCount, 5);

    ShapeInsertRequest inverted = request;
    inverted.id = 8;
    // Puts the right edge left of the left edge at 0, so not even the rectangle can stand in.
    inverted.maxX = -1;
    EXPECT_EQ(session.applyCanvasEdit(inverted), EditCommandFailed);
    EXPECT_EQ(session.workingDocument()->editState(), DocumentEditState::Conflict);
    // The conflict spreads to shape 5, which an earlier insert added without trouble.
    EXPECT_EQ(session.workingDocument()->findShape(5)->syncState, ShapeSyncState::Conflict);
    EXPECT_FALSE(session.undo()) << "refused in conflict";
    EXPECT_FALSE(session.redo());
    EXPECT_FALSE(session.pushEdit(*session.workingDocument()));
    EXPECT_EQ(undoCode(session), EditCommandRefused);

    // Cancelling still works in conflict, where undo, redo and push are refused. It drops the
    // working document and falls back to the base.
    ASSERT_TRUE(session.cancelEdit());
    EXPECT_FALSE(session.isEditing());
    EXPECT_FALSE(session.cancelEdit());
    EXPECT_EQ(session.applyCanvasEdit(request), EditCommandNoOpenEdit);
    EXPECT_EQ(session.baseDocument().shapeCount(), 0u) << "the base document is untouched";

    PersistentEditSession persistent(1, document, 1);
    // Refused rather than NoOpenEdit although no edit is open: a mode 1 session takes no canvas
    // inserts at all.
    EXPECT_EQ(persistent.applyCanvasEdit(request), EditCommandRefused);
    EXPECT_FALSE(persistent.beginEdit());
}

TEST(PersistentEditSession, InMemoryEditCommitsThroughPersist) {
    TabFixture tab = flatTab();
    PersistentEditSession session(tab.layoutId, tab.document, 0);
    KLayoutSidecarEditStore store(tab.db.handle);
    ASSERT_EQ(inMemoryBeginCode(session), EditCommandDone);
    EXPECT_EQ(inMemoryBeginCode(session), EditCommandRefused);
    // Committing a clean edit returns 1 but still closes it, which is why a new edit is begun
    // below.
    EXPECT_EQ(session.commitToStore(store), 1) << "nothing to save";
    EXPECT_FALSE(session.isEditing());

    ASSERT_TRUE(session.beginEdit());
    ShapeInsertRequest request;
    request.id = 21;
    request.layer = 2;
    request.maxX = 9;
    request.maxY = 9;
    request.wkt = "POLYGON((0 0, 9 0, 9 9, 0 0))";
    request.dose = 3;
    request.sourceCellName = "TOP";
    request.instancePath = "TOP";
    request.sourceShapeOrdinal = 500;
    request.sourceLayer = 2;
    request.sourceDatatype = 0;
    ASSERT_EQ(session.applyCanvasEdit(request), EditCommandDone);
    ASSERT_EQ(session.commitToStore(store), 0);
    EXPECT_EQ(session.baseDocument().findShape(21)->syncState, ShapeSyncState::Synced);
    // The reference for an inserted shape is put together at save time and ends in its display id,
    // 21.
    EXPECT_EQ(tab.text("SELECT klayoutShapeRef FROM local_shapes WHERE shapeId=21;"), "sidecar-edit:TOP:Polygon:21");
    EXPECT_EQ(tab.text("SELECT geometryWkt FROM shape_geometry WHERE shapeId=21;"), "POLYGON((0 0, 9 0, 9 9, 0 0))");
}

// The canonical bytes let two drawings of one outline compare equal: start corner, direction and a
// repeated closing point make no difference.
TEST(PersistentEditSession, CanonicalGeometryBytesOfTheMainPart) {
    const auto geometry = [](std::int32_t kind, std::vector<ShapePoint> ring) {
        DisplayShapeGeometry g;
        g.primaryPart.kind = kind;
        g.primaryPart.outline = std::move(ring);
        g.primaryPart.holes = {{{1, 1}, {2, 1}, {2, 2}}};  // never written
        return g;
    };
    // Encodes one number as the canonical form does, eight bytes with the highest first.
    const auto be = [](std::int64_t v) {
        std::string s;
        appendBigEndian64(s, static_cast<std::uint64_t>(v));
        return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
    };
    const QByteArray square = canonicalGeometryBytes(geometry(3, {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}));
    // Kind, point count, then x and y per point. The closing point is dropped, so the count is 4,
    // and the walk runs (0,0), (0,10), (10,10), (10,0), the reverse of the input. Ten numbers make
    // 80 bytes.
    EXPECT_EQ(square, be(3) + be(4) + be(0) + be(0) + be(0) + be(10) + be(10) + be(10) + be(10) + be(0));
    // The same square without its closing point, begun at another corner and wound the other way.
    EXPECT_EQ(canonicalGeometryBytes(geometry(3, {{10, 10}, {10, 0}, {0, 0}, {0, 10}})), square);
    // An open line has fixed ends, so only its direction is evened out.
    EXPECT_EQ(canonicalGeometryBytes(geometry(2, {{0, 0}, {5, 5}, {9, 1}})),
              canonicalGeometryBytes(geometry(2, {{9, 1}, {5, 5}, {0, 0}})));
    // Empty bytes signal that there is nothing to compare: a kind that has no canonical form, or a
    // ring without points.
    EXPECT_TRUE(canonicalGeometryBytes(geometry(0, {{0, 0}, {1, 1}})).isEmpty());
    EXPECT_TRUE(canonicalGeometryBytes(geometry(3, {})).isEmpty());
}

TEST(PersistentEditSession, TabFacingCodesAndDocumentCopies) {
    // For a begin, 1 means refused; in the commit table below, the same 1 means there was nothing
    // to save and counts as done.
    const std::pair<int, EditCommandCode> begin[] = {{0, EditCommandDone},
                                                     {1, EditCommandRefused},
                                                     {2, EditCommandShapeMissing},
                                                     {4, EditCommandIdentityNotUnique},
                                                     {5, EditCommandSelectionCheckFailed},
                                                     {6, EditCommandFailed}};
    for (const auto& [result, code] : begin) EXPECT_EQ(editResultCode(result), code) << result;
    // Results 3 and 5 share one code, so the tab does not tell a failed rollback from a plain
    // store failure.
    const std::pair<int, EditCommandCode> commit[] = {{0, EditCommandDone},         {1, EditCommandDone},
                                                      {2, EditCommandRefused},      {3, EditCommandStoreFailure},
                                                      {5, EditCommandStoreFailure}, {4, EditCommandFailed}};
    for (const auto& [result, code] : commit) EXPECT_EQ(commitCode(result), code) << result;

    DisplayDocument source("TOP");
    source.addCell("TOP", ShapeSyncState::Synced);
    DisplayShapeId shape;
    shape.displayId = 3;
    shape.cellName = "TOP";
    source.addShape(shape);
    const DocumentCheckpoint checkpoint(source);
    EXPECT_EQ(checkpoint.snapshot, source.snapshot());
    DisplayDocument target;
    // The copy goes into a default-built document and must carry over cells, shapes and the top
    // cell name, as the equal snapshots show.
    ASSERT_TRUE(copyDocumentChecked(target, source));
    EXPECT_EQ(target.snapshot(), source.snapshot());
}

}  // namespace
