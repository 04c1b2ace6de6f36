// Who may edit in a tab, the edit targets and their canonical geometry, the
// capability refusals and the edit buttons of both canvases.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QPushButton>
#include <QSignalSpy>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PublishedGdsTab.h"
#include "ShapeDrawDialogEditProbe.h"
#include "ShapeDrawDialogProbe.h"
#include "TabsTestSupport.h"
#include "platform/klayout/view/LayoutViewBase.h"
#include "sidecar/SidecarReader.h"
#include "spatialite/SpatialiteFixture.h"
#include "tabs/ShapeDialogOpenCoordinator.h"
#include "tabs/ShapeDrawDialog.h"

namespace {

namespace fs = std::filesystem;
using E = ShapeDrawDialogEditProbe;
using P = ShapeDrawDialogProbe;
using Capability = ShapeDrawDialog::CanvasCapability;

// Reads the published database back from disk. The load check is an EXPECT, so a failed load is
// reported with its message and whatever document came back is still returned. The document is a
// member of a local object, which a return does not move by itself, so std::move is what spares a
// copy.
DisplayDocument sidecarProjection(const tabtest::PublishedGdsTab& fixture) {
    SidecarProjection projection = loadSidecarProjection(fixture.publication().database.string(), [] { return false; });
    EXPECT_TRUE(projection.ok) << projection.message;
    return std::move(projection.document);
}

// Makes a variant of a document without touching the base: the change runs on a snapshot, and a
// new document is restored from it. The new document takes its top cell name from the snapshot
// after the change. A refused restore fails the test but still returns the document.
DisplayDocument withShapes(const DisplayDocument& base, const std::function<void(DisplayDocumentSnapshot&)>& change) {
    DisplayDocumentSnapshot snapshot = base.snapshot();
    change(snapshot);
    DisplayDocument document(snapshot.topCellName);
    EXPECT_TRUE(document.restore(snapshot));
    return document;
}

// Finds a button by object name. findChild gives null for an unknown name and the callers use the
// result unchecked, so the names here must match those the tab sets.
QPushButton* button(ShapeDrawDialog& tab, const char* name) { return tab.findChild<QPushButton*>(name); }

// Visible and enabled state of the seven edit buttons, in form order.
std::string editButtonStates(ShapeDrawDialog& tab) {
    // One letter per button: '-' hidden, 'E' shown and enabled, 'd' shown but disabled. "-dE----",
    // for example, means the edit button is hidden, save is disabled, cancel is enabled and the
    // other four are hidden.
    std::string states;
    for (const char* name : {"editModeButton", "saveEditButton", "cancelEditButton", "deleteEditShapeButton",
                             "insertCutResultButton", "undoEditButton", "redoEditButton"}) {
        QPushButton* b = button(tab, name);
        // isHidden reads the button's own hidden flag. isVisible would also be false for a shown
        // button whose window is not on screen, and would turn such a button into '-'.
        states += b->isHidden() ? '-' : (b->isEnabled() ? 'E' : 'd');
    }
    return states;
}

}  // namespace

// Each refusal row breaks one precondition of an otherwise admitted set of arguments, so the
// reason it gets can be tied to that one change. The last row passes the unchanged set.
TEST(ShapeDrawDialogEdit, CheckEditSessionPreconditionsTable) {
    tabtest::PublishedGdsTab fixture;
    ASSERT_TRUE(fixture.published()) << fixture.publication().state.resultText;
    const DisplayDocument document = sidecarProjection(fixture);
    const QString name = fixture.databaseName();
    // A sidecar database one folder above "db", and a database with no sidecar.
    fs::copy_file(fixture.publication().database, fixture.root() / "outside.db");
    tvtest::copySpatialiteTemplate(fixture.root() / "db" / "plain.db");

    // The shapes stay as loaded and the edit state alone differs, so the refusal has to come from
    // the conflict.
    const DisplayDocument conflict = withShapes(document, [](DisplayDocumentSnapshot& s) {
        s.editState = DocumentEditState::Conflict;
    });
    // A single foreign shape, the last one, is enough to refuse the whole document, even though
    // the others still come from the sidecar. back() needs a document with at least one shape.
    const DisplayDocument withDbShape = withShapes(document, [](DisplayDocumentSnapshot& s) {
        s.shapes.back().source = "db";
    });
    // Every shape has to be switched here: the reason under test is that no persisted shape is
    // left at all.
    const DisplayDocument previewOnly = withShapes(document, [](DisplayDocumentSnapshot& s) {
        for (DisplayShapeId& shape : s.shapes) shape.syncState = ShapeSyncState::PreviewOnly;
    });
    // The rows hold pointers to the documents above, which must therefore outlive the table.
    struct Case {
        const char* what;
        const DisplayDocument* document;
        QString database;
        bool editing;
        const char* reason;  // empty: admitted
    };
    // The "../outside" row points at a copy that really exists and has sidecar tables: from the
    // "db" folder, "../outside" plus ".db" is the file copied above. Its refusal therefore comes
    // from the name and not from a missing file. The blank row uses two spaces, so a name made of
    // white space counts as empty.
    const Case cases[] = {
        {"already editing", &document, name, true, "already editing"},
        {"conflict", &conflict, name, false, "document is in edit conflict"},
        {"blank name", &document, "  ", false, "database name is empty"},
        {"non-sidecar shape", &withDbShape, name, false, "document source is not sidecar"},
        {"preview only", &previewOnly, name, false, "document has no persisted sidecar shapes"},
        {"no sidecar tables", &document, "plain", false, "sidecar profile is unavailable"},
        {"no database file", &document, "absent", false, "sidecar profile is unavailable"},
        {"unsafe name", &document, "../outside", false, "sidecar profile is unavailable"},
        {"admitted", &document, name, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ShapeDrawDialog::EditSessionPrecheck precheck =
            ShapeDrawDialog::checkEditSessionPreconditions(*c.document, c.database, c.editing);
        // The reason and the flag must agree: a refusal carries a text, and an admission leaves it
        // empty.
        EXPECT_EQ(precheck.reason, c.reason);
        EXPECT_EQ(precheck.ok, std::string(c.reason).empty());
        // The layout id is checked on admission alone, where it has to be a real, positive row id.
        if (precheck.ok) {
            EXPECT_GT(precheck.layoutId, 0);
        }
    }
    // SQLite's default open creates a missing file, so a probe of an unknown name could leave an
    // empty database behind. The "absent" row must not.
    EXPECT_FALSE(fs::exists(fixture.root() / "db" / "absent.db")) << "nothing created";
}

// Covers how selected records become edit targets: which records are skipped, which empty the
// whole list, the order of the result and the value of each field. The targets then go to a real
// session, which must accept them.
TEST(ShapeDrawDialogEdit, GeometryFingerprintBuildsTargetsTheSessionAdmits) {
    tabtest::PublishedGdsTab fixture;
    ASSERT_TRUE(fixture.published());
    auto tab = fixture.open();
    ASSERT_NE(tab, nullptr);
    // Selecting materialises the geometry a projection of the sidecar lacks.
    const std::vector<std::uint64_t> singles = tabtest::PublishedGdsTab::topSquares(*tab);
    ASSERT_EQ(singles.size(), 3u);
    ASSERT_TRUE(tab->selectDisplayIds(singles, false));
    const DisplayDocument document = tab->displayDocument();
    // This copy is loaded afresh and has not been through a selection, so it has the shapes but
    // not their geometry. The "missing geometry" row below relies on that.
    const DisplayDocument projection = sidecarProjection(fixture);
    const std::uint64_t multiple = tabtest::PublishedGdsTab::leaf(*tab);
    // The leaf shape is placed six times. It serves below as the shape that has no single
    // occurrence to identify it.
    ASSERT_EQ(document.findShape(multiple)->occurrences.size(), 6u);
    // Builds a record as a selection would hold it. An id the document lacks gets a default shape
    // carrying that id, so record(4242, "sidecar") claims to be a sidecar shape that does not
    // exist. A given source replaces the one from the document.
    const auto record = [&](std::uint64_t id, const char* source = nullptr) {
        SelectedShapeRecord r;
        r.found = true;
        r.shape = document.findShape(id).value_or(DisplayShapeId{});
        r.shape.displayId = id;
        if (source != nullptr) r.shape.source = source;
        return r;
    };
    const QByteArray file = "file-signature";
    const QByteArray viewport = "viewport-signature";
    // The two generations differ, 4 for the open and 9 for the presentation, so that a mix-up of
    // the arguments shows in the field checks.
    const auto fingerprint = [&](const DisplayDocument& d, const std::vector<SelectedShapeRecord>& records) {
        return ShapeDrawDialog::geometryFingerprint(d, records, 4, "request", file, 9, viewport);
    };

    const std::vector<PersistentEditTarget> targets =
        fingerprint(document, {record(singles[2]), record(singles[0]), record(77, "edb")});
    // The records went in as third square, first square, then id 77 from "edb". Two targets come
    // out, with the first square in front.
    ASSERT_EQ(targets.size(), 2u) << "the non-database record is skipped";
    EXPECT_EQ(targets[0].displayId, singles[0]) << "sorted by display id";
    EXPECT_EQ(targets[1].displayId, singles[2]);
    const DisplayShapeId shape = *document.findShape(singles[0]);
    const PersistentEditTarget& t = targets[0];
    // The key is taken from the shape's one occurrence, which is why a shape with several
    // occurrences cannot become a target.
    EXPECT_TRUE(sourceIdentityKeyEqual(t.key, sourceIdentityKeyOf(shape.occurrences.front())));
    EXPECT_EQ(t.source, "sidecar");
    EXPECT_EQ(t.bindingRowId, shape.binding.rowId);
    EXPECT_EQ(t.bindingTableName, shape.binding.tableName);
    EXPECT_EQ(t.geometryBytes, canonicalGeometryBytes(*document.findShapeGeometry(singles[0])));
    // The digest is the SHA-256 of the canonical bytes, not of the outline as stored, so two
    // spellings of the same outline give the same digest.
    EXPECT_EQ(t.geometryDigest, QCryptographicHash::hash(t.geometryBytes, QCryptographicHash::Sha256));
    EXPECT_EQ(t.canonicalRequestSignature, "request");
    EXPECT_EQ(t.sourceFileSignature, file);
    EXPECT_EQ(t.presentedViewportSignature, viewport);
    EXPECT_EQ(t.openGeneration, 4u);
    EXPECT_EQ(t.presentGeneration, 9u);
    PersistentEditSession session(1, document, 1);
    // 0 is the code for an accepted start.
    EXPECT_EQ(session.beginPersistentEdit(targets), 0) << "the session admits what the tab builds";

    struct Case {
        const char* what;
        const DisplayDocument* document;
        std::vector<SelectedShapeRecord> records;
    };
    // Unlike a record from another source, which is skipped, each of these empties the whole list.
    // In the first two rows a valid record for the first square is present and is dropped as well,
    // so an edit cannot start on part of a selection.
    const Case empties[] = {
        {"duplicate display id", &document, {record(singles[0]), record(singles[0])}},
        {"two occurrences", &document, {record(singles[0]), record(multiple)}},
        {"missing geometry", &projection, {record(singles[1])}},
        {"missing shape", &document, {record(4242, "sidecar")}},
    };
    for (const Case& c : empties) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(fingerprint(*c.document, c.records).empty());
    }
}

// Two outlines that describe the same figure must give the same bytes, since the target digests
// are built from them. A changed vertex must give different ones.
TEST(ShapeDrawDialogEdit, CanonicalGeometryBytesIgnoreStartDirectionAndClosingPoint) {
    const auto geometry = [](int kind, std::vector<ShapePoint> outline) {
        DisplayShapeGeometry g;
        g.primaryPart.kind = kind;
        g.primaryPart.outline = std::move(outline);
        return g;
    };
    // One triangle: counter-clockwise from (0,0), clockwise from (5,9), and
    // counter-clockwise from (9,0) with the first point repeated.
    const QByteArray ccw = canonicalGeometryBytes(geometry(3, {{0, 0}, {9, 0}, {5, 9}}));
    // Rotated to start at (0,0), the triangle continues with (9,0), (5,9) in one direction and
    // (5,9), (9,0) in the other. As 5 is less than 9, the second order is the canonical one,
    // whichever way the input ran.
    EXPECT_EQ(canonicalGeometryBytes(geometry(3, {{5, 9}, {9, 0}, {0, 0}})), ccw);
    EXPECT_EQ(canonicalGeometryBytes(geometry(3, {{9, 0}, {5, 9}, {0, 0}, {9, 0}})), ccw);
    // One vertex lower by one unit is a different triangle, so the bytes must differ.
    EXPECT_NE(canonicalGeometryBytes(geometry(3, {{0, 0}, {9, 0}, {5, 8}})), ccw);

    // Writes a number as eight bytes, highest first. The cast to unsigned comes before the shift,
    // so negative values come out in two's complement: -1 becomes eight 0xff bytes.
    const auto be64 = [](std::int64_t v) {
        QByteArray bytes;
        for (int shift = 56; shift >= 0; shift -= 8) bytes.append(static_cast<char>((static_cast<std::uint64_t>(v) >> shift) & 0xff));
        return bytes;
    };
    // Kind, count, then the smaller of the two rotated directions.
    EXPECT_EQ(ccw, be64(3) + be64(3) + be64(0) + be64(0) + be64(5) + be64(9) + be64(9) + be64(0));

    // An open line has fixed ends, so it may be reversed but not rotated. Here it starts at (-2,2)
    // because -2 is less than 7. The comparison has to be on signed coordinates: as unsigned
    // bytes, -2 would sort after 7 and the other end would win.
    const QByteArray line = canonicalGeometryBytes(geometry(2, {{7, -1}, {3, 4}, {-2, 2}}));
    EXPECT_EQ(canonicalGeometryBytes(geometry(2, {{-2, 2}, {3, 4}, {7, -1}})), line) << "an open line and its reverse";
    EXPECT_EQ(line, be64(2) + be64(3) + be64(-2) + be64(2) + be64(3) + be64(4) + be64(7) + be64(-1));
    // A kind of 0 and an outline without points both have no canonical form, which is reported as
    // an empty array.
    EXPECT_TRUE(canonicalGeometryBytes(geometry(0, {{1, 1}, {2, 2}})).isEmpty());
    EXPECT_TRUE(canonicalGeometryBytes(geometry(3, {})).isEmpty());
}

// Asks three tabs for each capability: one with a persistent canvas (mode 0), one whose host was
// dropped and one on the legacy canvas (mode 1). Then it repeats the question in ingest state 7.
TEST(ShapeDrawDialogEdit, CapabilityRejectionTable) {
    tabtest::app();
    DBIndexEntry entry;
    entry.sourceKind = "db";
    ShapeDrawDialog persistent(entry, nullptr, "chip", "t", 0, nullptr);
    ShapeDrawDialog hostless(entry, nullptr, "chip", "t", 0, nullptr);
    P::dropHost(hostless);
    ShapeDrawDialog legacy(entry, nullptr, "chip", "t", 1, nullptr);
    KLayoutPersistentCanvasHost* host = persistent.persistentCanvasHost();
    const CanvasCommandResult selection = host->checkSelectionAvailable();
    const CanvasCommandResult overlay = host->checkOverlayAvailable();
    // The order must follow the values of the enum, because the loop casts its index to Capability
    // and looks up the expected name with the same index.
    const char* const names[] = {"Selection", "Overlay", "Edit", "CellVisibility"};
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(names[k]);
        const auto kind = static_cast<Capability>(k);
        const CanvasCommandResult withHost = persistent.capabilityRejection(kind);
        // With a host, Selection and Overlay pass on the host's own answer. Edit and
        // CellVisibility are refused with a fixed text that contains the capability's name.
        if (k == 0) {
            EXPECT_EQ(withHost.code, selection.code);
            EXPECT_EQ(withHost.message, selection.message);
        } else if (k == 1) {
            EXPECT_EQ(withHost.ok, overlay.ok);
            EXPECT_EQ(withHost.message, overlay.message);
        } else {
            EXPECT_EQ(withHost.code, 1);
            EXPECT_EQ(withHost.message, QString("%1 is disabled in P2 persistent readonly mode").arg(names[k]));
        }
        // Without a host there is nobody to ask, so Selection and Overlay get the fixed refusal
        // too.
        const CanvasCommandResult noHost = hostless.capabilityRejection(kind);
        EXPECT_FALSE(noHost.ok);
        EXPECT_EQ(noHost.code, 1);
        EXPECT_EQ(noHost.message, QString("%1 is disabled in P2 persistent readonly mode").arg(names[k]));
        // On the legacy canvas the question itself does not apply, which is code 2 and not the
        // code 1 of a disabled capability.
        const CanvasCommandResult onLegacy = legacy.capabilityRejection(kind);
        EXPECT_EQ(onLegacy.code, 2);
        EXPECT_EQ(onLegacy.message, "typed P2 capability rejection only applies to persistent readonly mode");
    }
    // State 7 is looked at before the kind of canvas: both tabs now give the same answer, though
    // they differed above.
    P::setIngestState(persistent, 7);
    P::setIngestState(legacy, 7);
    for (ShapeDrawDialog* tab : {&persistent, &legacy}) {
        const CanvasCommandResult refused = tab->capabilityRejection(Capability::Selection);
        EXPECT_EQ(refused.code, 2);
        EXPECT_EQ(refused.message, "数据库已更新，但当前画布需要关闭后从正式行重新打开");
    }
    // The Cell tree's visibility command on a tab without a canvas.
    EXPECT_EQ(hostless.setCellVisible("TOP", false).message, "CellVisibility is disabled in P2 persistent readonly mode");
}

// Starts from targets the tab accepts and then spoils one condition at a time. Conditions that can
// be undone are restored before the next check, so that each refusal has one cause.
TEST(ShapeDrawDialogEdit, PersistentEditPrecheckRefusals) {
    tabtest::PublishedGdsTab fixture;
    ASSERT_TRUE(fixture.published());
    auto tab = fixture.open();
    ASSERT_NE(tab, nullptr);
    const std::vector<std::uint64_t> squares = tabtest::PublishedGdsTab::topSquares(*tab);
    ASSERT_EQ(squares.size(), 3u);
    ASSERT_TRUE(tab->selectDisplayIds({squares[0], squares[1]}, false));
    KLayoutPersistentCanvasHost* host = tab->persistentCanvasHost();
    // Builds the targets from the tab's and the host's current signatures and generations, the
    // values the precheck compares them with.
    const auto targetsNow = [&] {
        return ShapeDrawDialog::geometryFingerprint(tab->displayDocument(), tab->selectedShapesSnapshot(),
                                                    tab->currentGeneration(), tab->canonicalRequestSignature(),
                                                    host->currentSourceFileSignature(), host->currentPresentedGeneration(),
                                                    host->currentPresentedViewportSignature());
    };
    const std::vector<PersistentEditTarget> targets = targetsNow();
    ASSERT_EQ(targets.size(), 2u);
    // The text is filled beforehand, so finding it empty afterwards shows that a successful
    // precheck clears it.
    QString reason = "stale";
    EXPECT_TRUE(tab->persistentEditPrecheck(targets, reason)) << reason.toStdString();
    EXPECT_TRUE(reason.isEmpty());

    const QString requiresSelection = "persistent edit requires synced visible selection";
    const auto refusal = [&](const std::vector<PersistentEditTarget>& t) {
        QString r;
        EXPECT_FALSE(tab->persistentEditPrecheck(t, r));
        return r;
    };
    EXPECT_EQ(refusal({}), requiresSelection) << "no targets";
    const std::int64_t layoutId = tab->layoutId();
    // The id is set to 0 through the probe and put back afterwards; the later checks need the real
    // one.
    E::layoutId(*tab) = 0;
    EXPECT_EQ(refusal(targets), requiresSelection) << "no layout id";
    E::layoutId(*tab) = layoutId;
    E::editing(*tab) = true;
    EXPECT_EQ(refusal(targets), requiresSelection) << "already editing";
    E::editing(*tab) = false;

    // Moving the open generation on by one, say from 1 to 2, makes targets that belong to another
    // opening of the layout.
    std::vector<PersistentEditTarget> stale = targets;
    for (PersistentEditTarget& t : stale) ++t.openGeneration;
    EXPECT_EQ(refusal(stale), "stale open generation");
    std::vector<PersistentEditTarget> touched = targets;
    // Flipping one bit in the digest of one target is enough to refuse both, since the geometry no
    // longer matches what was selected.
    touched[1].geometryDigest[0] = static_cast<char>(touched[1].geometryDigest[0] ^ 1);
    EXPECT_EQ(refusal(touched), "persistent edit selection identity is not admissible");

    host->setPreparedNativeMode(true);
    EXPECT_EQ(refusal(targets), "prepared-native GDS preview does not support P6 editing");
    host->setPreparedNativeMode(false);

    // A hide on the host refuses edits until the show.
    ASSERT_TRUE(tab->selectDisplayIds({squares[2]}, false));
    // The ASSERT inside the lambda leaves the lambda alone; the outer ASSERT stops the test. The
    // slot is called by name, and invokeMethod returns false if no such slot exists.
    ASSERT_TRUE(tabtest::answeredVisibility(
        *tab, [&] { ASSERT_TRUE(QMetaObject::invokeMethod(tab.get(), "hideSelectedPersistentOccurrence")); }))
        << tab->property("persistentOccurrenceVisibilityReason").toString().toStdString();
    EXPECT_EQ(refusal(targets), requiresSelection) << "occurrences hidden";

    // The shutdown comes last for this tab because the checks above need a working host.
    host->shutdown();
    EXPECT_EQ(refusal(targets), requiresSelection) << "host shut down";

    // These tabs get targets from a different tab, yet the answers speak of the source kind and of
    // the canvas, so those are settled before the targets are.
    DBIndexEntry edb;
    edb.sourceKind = "edb";
    ShapeDrawDialog edbTab(edb, nullptr, "chip", "t", 0, nullptr);
    QString r;
    EXPECT_FALSE(edbTab.persistentEditPrecheck(targets, r));
    EXPECT_EQ(r, "EDB 仅供查看。");
    DBIndexEntry db;
    db.sourceKind = "db";
    ShapeDrawDialog legacy(db, nullptr, "chip", "t", 1, nullptr);
    EXPECT_FALSE(legacy.persistentEditPrecheck(targets, r));
    EXPECT_EQ(r, "当前画布不可用");
}

// Walks one session on the legacy canvas from start to cancel and reads the whole button row after
// each step.
TEST(ShapeDrawDialogEdit, LegacyEditBeginUndoRedoCancelAndTheButtons) {
    tabtest::PublishedGdsTab fixture;
    ASSERT_TRUE(fixture.published());
    DBIndexEntry entry = fixture.entry();
    ShapeDrawDialog tab(entry, nullptr, fixture.databaseName(), "TOP", 1, nullptr);
    // The document is put in through the probe, which does not refresh the buttons, hence the
    // explicit update after it.
    P::document(tab) = sidecarProjection(fixture);
    tab.updateEditButtons();
    EXPECT_EQ(editButtonStates(tab), "E------");
    EXPECT_TRUE(tab.canBeginEditSession());
    EXPECT_EQ(tab.saveEdit(), 1) << "nothing to save";

    QSignalSpy activated(&tab, &ShapeDrawDialog::activated);
    ASSERT_TRUE(tab.beginEdit());
    EXPECT_EQ(activated.count(), 1);
    ASSERT_NE(tab.editSession(), nullptr);
    // Mode 0 is a session on the legacy canvas; the persistent test below expects 1.
    EXPECT_EQ(tab.editSession()->mode(), 0);
    EXPECT_EQ(tab.displayDocument().editState(), DocumentEditState::Editing);
    EXPECT_FALSE(tab.canBeginEditSession());
    // Order: edit, save, cancel, delete, insert, undo, redo.
    EXPECT_EQ(editButtonStates(tab), "-dEdddd");
    EXPECT_EQ(button(tab, "deleteEditShapeButton")->toolTip(), "删除功能暂未开放");
    // A disabled button ignores click(), so it is enabled by hand to reach its handler, which must
    // still refuse. The later updateEditButtons call puts the disabled state back.
    button(tab, "deleteEditShapeButton")->setEnabled(true);
    button(tab, "deleteEditShapeButton")->click();
    EXPECT_EQ(tab.property("persistentDeleteBlockedStage").toString(), "删除功能暂未开放");
    tab.updateEditButtons();

    const std::uint64_t id = tab.displayDocument().shapeMap().begin()->first;
    // The probe pushes one undo step and refreshes the buttons itself. Save and undo become
    // enabled, and redo stays off until something is undone.
    ASSERT_TRUE(E::changeDose(tab, id, 5.0));
    EXPECT_TRUE(tab.hasUnsavedEdits());
    EXPECT_EQ(editButtonStates(tab), "-EEddEd");
    button(tab, "undoEditButton")->click();
    EXPECT_NE(tab.displayDocument().findShape(id)->dose, 5.0);
    // Back at the starting state there is nothing to save, so save goes off again while redo comes
    // on.
    EXPECT_EQ(editButtonStates(tab), "-dEdddE");
    button(tab, "redoEditButton")->click();
    EXPECT_EQ(tab.displayDocument().findShape(id)->dose, 5.0);
    EXPECT_EQ(editButtonStates(tab), "-EEddEd");

    // The redone dose is still pending here, so the cancel has a real change to throw away.
    button(tab, "cancelEditButton")->click();
    EXPECT_FALSE(tab.isEditing());
    EXPECT_EQ(tab.editSession(), nullptr);
    EXPECT_NE(tab.displayDocument().findShape(id)->dose, 5.0);
    EXPECT_EQ(tab.displayDocument().editState(), DocumentEditState::None);
    EXPECT_EQ(editButtonStates(tab), "E------");

    // An EDB tab hides the edit, undo and redo buttons.
    DBIndexEntry edb;
    edb.sourceKind = "edb";
    // No update is called on this tab: its construction alone must leave the three buttons hidden.
    ShapeDrawDialog edbTab(edb, nullptr, "chip", "t", 1, nullptr);
    EXPECT_TRUE(button(edbTab, "editModeButton")->isHidden());
    EXPECT_TRUE(button(edbTab, "undoEditButton")->isHidden());
    EXPECT_TRUE(button(edbTab, "redoEditButton")->isHidden());
}

// The same walk on the persistent canvas, where the edit button also depends on the selection and
// a session starts by the button and not by beginEdit.
TEST(ShapeDrawDialogEdit, PersistentButtonsFollowTheSelectionAndTheSession) {
    tabtest::PublishedGdsTab fixture;
    ASSERT_TRUE(fixture.published());
    auto tab = fixture.open();
    ASSERT_NE(tab, nullptr);
    tab->updateEditButtons();
    EXPECT_EQ(editButtonStates(*tab), "d------");
    // A disabled edit button shows the precheck's refusal as its tooltip; once a shape is
    // selected, the tooltip is empty.
    EXPECT_EQ(button(*tab, "editModeButton")->toolTip(), "persistent edit requires synced visible selection");
    EXPECT_FALSE(tab->canBeginEditSession()) << "never on the persistent canvas";
    EXPECT_FALSE(tab->beginEdit());

    const std::vector<std::uint64_t> squares = tabtest::PublishedGdsTab::topSquares(*tab);
    ASSERT_TRUE(tab->selectDisplayIds({squares[1]}, false));
    tab->updateEditButtons();
    EXPECT_EQ(editButtonStates(*tab), "E------");
    EXPECT_TRUE(button(*tab, "editModeButton")->toolTip().isEmpty());

    button(*tab, "editModeButton")->click();
    ASSERT_TRUE(tab->isEditing());
    EXPECT_EQ(tab->editSession()->mode(), 1);
    // The selection is kept at the start of the session so that cancel can restore it; afterwards
    // the saved list is empty again.
    EXPECT_EQ(tab->savedEditSelection(), (std::vector<std::uint64_t>{squares[1]}));
    EXPECT_EQ(editButtonStates(*tab), "-dEd-dd") << "no insert button on the persistent canvas";
    ASSERT_TRUE(E::changeDose(*tab, squares[1], 3.0));
    EXPECT_EQ(editButtonStates(*tab), "-EEd-Ed");
    button(*tab, "cancelEditButton")->click();
    EXPECT_FALSE(tab->isEditing());
    EXPECT_EQ(tab->selectedShapesSnapshot().size(), 1u) << "the saved selection is restored";
    EXPECT_TRUE(tab->savedEditSelection().empty());

    // A save with no edit on a source that changed meanwhile.
    const auto written = fs::last_write_time(fixture.gdsFile());
    // Moving the file time by five seconds changes the source without touching its content. The
    // save then answers 6 although no session is open, so the source is checked before the
    // "nothing to save" answer 1. With the old time back, 1 returns.
    fs::last_write_time(fixture.gdsFile(), written + std::chrono::seconds(5));
    EXPECT_EQ(tab->saveEdit(), 6);
    EXPECT_FALSE(tab->isEditing());
    fs::last_write_time(fixture.gdsFile(), written);
    EXPECT_EQ(tab->saveEdit(), 1) << "nothing to save";
}
