// Context requests of the canvas and the re-check of their stamps by every
// later command: what lies under the cursor, stale sources and views, and
// the commands jumpToOrigin, grid, ruler and cursor readout.
#include <gtest/gtest.h>

#include <QContextMenuEvent>

#include <thread>

#include "CanvasDocuments.h"
#include "CanvasSelectionScene.h"
#include "canvas/DisplayIdentity.h"
#include "platform/klayout/Variant.h"

namespace {

using canvastest::SelectionScene;
using P = CanvasHostProbe;
using Kind = PersistentContextKind;

// Keeps the order of the request's objects, so comparisons against a list check the order as well
// as the ids.
std::vector<std::uint64_t> objectIds(const PersistentContextRequest& r) {
    std::vector<std::uint64_t> ids;
    for (const auto& o : r.objects) ids.push_back(o.displayId);
    return ids;
}

// A frame presented for the current view, so that the stamps are settled.
void presentFrame(SelectionScene& scene) {
    scene.unitZoom();
    EXPECT_TRUE(hosttest::spinUntil([&] {
        // Zero is ruled out first: without that, two counters still at zero would match before a
        // frame was ever presented.
        return P::presentedGeneration(*scene.host) != 0 &&
               P::presentedGeneration(*scene.host) == P::currentGeneration(*scene.host);
    }));
}

// Compares the request with the host's values at the time of this call, not at the time of the
// request. Call it before anything moves the view or lets another frame be presented, or the
// stamps differ for that reason alone.
void expectStamps(const PersistentContextRequest& r, SelectionScene& scene, const char* name) {
    KLayoutPersistentCanvasHost& h = *scene.host;
    EXPECT_EQ(r.viewBoxPm, h.viewBoxPm()) << name;
    EXPECT_EQ(r.devicePixelRatio, scene.canvas() ? scene.canvas()->devicePixelRatioF() : 1.0) << name;
    EXPECT_EQ(r.sourceFileSignature, P::sourceHash(h)) << name;
    EXPECT_EQ(r.presentedGeneration, P::presentedGeneration(h)) << name;
    EXPECT_EQ(r.presentedViewportSignature, P::presentedViewportSignature(h)) << name;
}

TEST(CanvasContextRequest, KindsAndObjectsByCase) {
    SelectionScene scene;
    // Signature and generation are set on the owner before the first request, because the request
    // takes them from there; 7 and "sig-1" are values the checks below can recognise.
    scene.owner.signature = QStringLiteral("sig-1");
    scene.owner.generation = 7;
    struct Case {
        const char* name;
        QPointF at;  // µm
        // Selection and expected objects are functions of the scene because the display ids are
        // looked up in the scene and not fixed in the table.
        std::function<std::set<std::uint64_t>(const SelectionScene&)> selected;
        Kind kind;
        std::function<std::vector<std::uint64_t>(const SelectionScene&)> objects;
        std::string reason;
    };
    using S = const SelectionScene&;
    // The second and third cases share the point (40, 40), which lies over s1 and s2. With s2
    // selected the kind is SelectedObject; with only s4 selected, which is not under the cursor,
    // it is UnselectedObject. The object list is the same both times, so the selection decides the
    // kind and not what is listed.
    const std::vector<Case> cases = {
        {"empty canvas", {220, 120}, [](S) { return std::set<std::uint64_t>{}; }, Kind::Canvas,
         [](S) { return std::vector<std::uint64_t>{}; }, ""},
        {"a selected shape among unselected", {40, 40}, [](S s) { return std::set<std::uint64_t>{s.s2()}; },
         Kind::SelectedObject, [](S s) { return std::vector<std::uint64_t>{s.s1(), s.s2()}; }, ""},
        {"only unselected", {40, 40}, [](S s) { return std::set<std::uint64_t>{s.s4()}; }, Kind::UnselectedObject,
         [](S s) { return std::vector<std::uint64_t>{s.s1(), s.s2()}; }, ""},
        {"a shape seen through two placements: the one under the cursor", {155, 15},
         [](S) { return std::set<std::uint64_t>{}; }, Kind::UnselectedObject,
         [](S s) { return std::vector<std::uint64_t>{s.leaf()}; }, ""},
    };
    // The caller hands in the serial and the request returns it unchanged. The increment comes
    // before the call, so the cases use 41 to 44.
    std::uint64_t serial = 40;
    for (const Case& c : cases) {
        scene.select(c.selected(scene));
        const PersistentContextRequest r =
            scene.host->buildContextRequest(scene.device(c.at.x(), c.at.y()), QPoint(3, 4), ++serial);
        EXPECT_EQ(r.kind, c.kind) << c.name;
        EXPECT_EQ(objectIds(r), c.objects(scene)) << c.name;
        EXPECT_EQ(r.reason.toStdString(), c.reason) << c.name;
        // A primary object exists exactly when something was hit; the empty canvas case covers the
        // missing one.
        EXPECT_EQ(r.primary.has_value(), !r.objects.empty()) << c.name;
        EXPECT_EQ(r.serial, serial) << c.name;
        EXPECT_EQ(r.globalPosition, QPoint(3, 4)) << c.name;
        EXPECT_EQ(r.openGeneration, 7u) << c.name;
        EXPECT_EQ(r.canonicalRequestSignature, QStringLiteral("sig-1")) << c.name;
        expectStamps(r, scene, c.name);
        // The objects carry stamps of their own, which must agree with those of the request around
        // them.
        for (const auto& o : r.objects) {
            EXPECT_EQ(o.openGeneration, 7u);
            EXPECT_EQ(o.sourceFileSignature, r.sourceFileSignature);
            EXPECT_EQ(o.presentedGeneration, r.presentedGeneration);
            EXPECT_EQ(o.sourceKind, "gds");
            // LEAF's square where the cursor is: its placement at (150, 10).
            EXPECT_EQ(o.occurrence.sourceCellName, o.displayId == scene.leaf() ? "LEAF" : "TOP");
            if (o.displayId == scene.leaf()) {
                // In picometres, 150000000 is 150 µm, so the box spans 150 to 160 µm in x and 10
                // to 20 µm in y. The cursor at (155, 15) lies inside it, which tells this
                // placement of the cell from the other one.
                EXPECT_EQ(o.placedBox, (CanvasPmBox{150000000, 10000000, 160000000, 20000000}));
            }
        }
    }
}

TEST(CanvasContextRequest, TwoPartsOfOneShapeAreOneObject) {
    SelectionScene scene;
    // A host of its own: its first in-memory install leaves no source path.
    hosttest::HostPtr host = hosttest::makeHost();
    // The owner has to be known to the host before a request is built, since a host without an
    // owner dialog answers with a stale request.
    host->setParent(&scene.owner);
    host->setOwnerDialog(&scene.owner);
    host->setGeometry(0, 0, 260, 200);
    host->show();
    // After the swap the scene's helpers work on the new host, while the local variable keeps the
    // scene's first host until the test ends.
    scene.host.swap(host);
    // The canvas gets its real size only when events are processed; until then positions could not
    // be mapped to meaningful pixels.
    ASSERT_TRUE(hosttest::spinUntil([&] { return scene.canvas()->width() > 1; }));
    // Two overlapping parts of one document shape, installed in memory.
    DisplayDocument document = canvastest::tableDocument(
        {{canvastest::polygonPart(canvastest::rect(10000000, 10000000, 50000000, 50000000)),
          canvastest::polygonPart(canvastest::rect(30000000, 30000000, 70000000, 70000000))}});
    // Filled by installDocument and then handed to bindDocument, so the host binds the document
    // with the same identity index that the installation produced.
    std::shared_ptr<const KLayoutSourceIdentityIndex> index;
    QString error;
    bool reload = false;
    ASSERT_TRUE(scene.host->installDocument(document, 1000, index, &error, &reload)) << error.toStdString();
    scene.host->setDocumentActive(true);
    scene.host->bindDocument(&document, index, false);
    // A precondition of the checks below: without aligned identities the request would be stale
    // for another reason and would never reach the source path or the hit test.
    ASSERT_TRUE(scene.host->hostSideRecord().identityAligned);
    scene.unitZoom();
    const PersistentContextRequest noSource = scene.host->buildContextRequest(scene.device(40, 40), {}, 1);
    EXPECT_EQ(noSource.kind, Kind::Stale) << "an in-memory install has no source path";
    EXPECT_EQ(noSource.reason.toStdString(), "stale persistent context source or owner");
    // Path and hash are supplied by hand to complete the source identity. They have to belong
    // together, because the host compares the recorded hash with the file's present content. The
    // file is the scene's own GDS and serves only this check; the shapes still come from the
    // installed document.
    P::sourcePath(*scene.host) = scene.file.string();
    P::sourceHash(*scene.host) = sourceFileSha256(scene.file.string());
    const PersistentContextRequest r = scene.host->buildContextRequest(scene.device(40, 40), {}, 2);
    EXPECT_EQ(r.kind, Kind::UnselectedObject);
    // The parts cover 10 to 50 µm and 30 to 70 µm on both axes, so (40, 40) lies in both. Two hits
    // with the same display id must collapse into one entry, or the list would be {1, 1}.
    EXPECT_EQ(objectIds(r), std::vector<std::uint64_t>{1});
}

TEST(CanvasContextRequest, StaleCausesByCase) {
    struct Case {
        const char* name;
        std::function<void(SelectionScene&)> spoil;
        std::string reason;
    };
    // Two groups of causes with a reason each: the first four break the source, the owner or the
    // running state, the last two break the link between the displayed shapes and the document.
    const std::vector<Case> cases = {
        {"no owner", [](SelectionScene& s) { s.host->setOwnerDialog(nullptr); }, "stale persistent context source or owner"},
        {"no document", [](SelectionScene& s) { s.host->bindDocument(nullptr, nullptr, false); },
         "stale persistent context source or owner"},
        {"file changed", [](SelectionScene& s) { tvtest::writeGdsFile(s.file, canvastest::selectionSceneFile() + std::string(2048, '\0')); },
         "stale persistent context source or owner"},
        {"stopped", [](SelectionScene& s) { P::stopped(*s.host) = true; }, "stale persistent context source or owner"},
        {"identity not aligned", [](SelectionScene& s) { s.host->hostSideRecord().identityAligned = false; },
         "stale persistent context identity or view"},
        {"no identity index", [](SelectionScene& s) { s.host->hostSideRecord().identityIndex.reset(); },
         "stale persistent context identity or view"},
    };
    for (const Case& c : cases) {
        // A fresh scene for each case, because the damage is not undone and would otherwise carry
        // over into the next one.
        SelectionScene scene;
        c.spoil(scene);
        const PersistentContextRequest r = scene.host->buildContextRequest(scene.device(40, 40), QPoint(1, 2), 5);
        EXPECT_EQ(r.kind, Kind::Stale) << c.name;
        EXPECT_EQ(r.reason.toStdString(), c.reason) << c.name;
        EXPECT_TRUE(r.objects.empty()) << c.name;
        EXPECT_EQ(r.serial, 5u) << c.name;
        // Even a stale request carries its serial and the current view box, so the receiver can
        // still tell which request it answers.
        EXPECT_EQ(r.viewBoxPm, scene.host->viewBoxPm()) << c.name;
        // The flag was raised directly through the probe, so it is lowered again before the scene
        // is torn down.
        P::stopped(*scene.host) = false;
    }
    SelectionScene scene;
    PersistentContextRequest offThread;
    // Nothing in this scene is spoiled, so the foreign thread is the cause of the stale answer.
    // The join follows at once, which keeps the two threads from using the host at the same time.
    std::thread([&] { offThread = scene.host->buildContextRequest({}, {}, 9); }).join();
    EXPECT_EQ(offThread.kind, Kind::Stale);
    EXPECT_EQ(offThread.serial, 9u);
}

TEST(CanvasContextRequest, ContextMenuEventsCarrySerialsToTheOwner) {
    hosttest::app();
    FakeCanvasOwner owner;
    hosttest::HostPtr host = hosttest::makeHost();
    host->setParent(&owner);
    host->setOwnerDialog(&owner);
    for (int i = 0; i < 3; ++i) {
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 6), QPoint(50, 60));
        // A true result means that the filter has consumed the event. The request reaches the
        // owner within this call, as no event loop runs before the owner's list is checked.
        EXPECT_TRUE(P::filterEvent(*host, host->canvasWidget(), event));
    }
    ASSERT_EQ(owner.requests.size(), 3u);
    for (std::uint64_t i = 0; i < 3; ++i) {
        // These serials come from the host's own counter, which starts at 1 and moves on even
        // though the requests are stale.
        EXPECT_EQ(owner.requests[i].serial, i + 1);
        EXPECT_EQ(owner.requests[i].globalPosition, QPoint(50, 60));
        EXPECT_EQ(owner.requests[i].kind, Kind::Stale) << "no document";
    }
    // In this mode the event is still consumed, but the owner's list must stay at three entries.
    host->setPreparedNativeMode(true);
    QContextMenuEvent swallowed(QContextMenuEvent::Mouse, QPoint(5, 6), QPoint(50, 60));
    EXPECT_TRUE(P::filterEvent(*host, host->canvasWidget(), swallowed));
    EXPECT_EQ(owner.requests.size(), 3u) << "a prepared-native preview makes no request";
}

TEST(CanvasContextCommand, ValidationChecksInOrder) {
    SelectionScene scene;
    const PersistentContextToken good = scene.host->buildContextRequest(scene.device(40, 40), {}, 1).token();
    // Shows that the token holds the real file hash, so the mismatch cases below fail because of
    // their own change.
    ASSERT_EQ(good.sourceFileSignature, P::sourceHash(*scene.host));
    const ContextCommandState ok = scene.host->validateContextCommand(good);
    ASSERT_TRUE(ok.error.isEmpty()) << ok.error.toStdString();
    lay::LayoutViewBase* v = scene.host->view();
    // Grid and ruler state are read from the view's configuration strings, hence the comparison
    // with tl::to_string(true). The cursor readout comes from the owner instead, as the mousePoint
    // switch below shows.
    EXPECT_EQ(ok.gridVisible, v->config_get("grid-visible") == tl::to_string(true));
    EXPECT_EQ(ok.rulerVisible, v->config_get("grid-show-ruler") == tl::to_string(true));
    scene.owner.mousePoint = false;
    EXPECT_FALSE(scene.host->validateContextCommand(good).cursorReadoutVisible);
    scene.owner.mousePoint = true;
    EXPECT_TRUE(scene.host->validateContextCommand(good).cursorReadoutVisible);

    // One scene serves every case, so undo has to put back what spoil did to it. Changes to the
    // token need no undo, since each case starts from a fresh copy of the good one.
    struct Case {
        const char* name;
        std::function<void(SelectionScene&, PersistentContextToken&)> spoil;
        std::function<void(SelectionScene&)> undo;
        std::string error;
    };
    // The rows follow the order of the checks, from the host itself over the open generation, the
    // request and the file to the presented frame. The file signature is tested from both sides:
    // once the token differs while the file is unchanged, once the file grows by two bytes while
    // the token is unchanged.
    const std::vector<Case> cases = {
        {"no owner", [](SelectionScene& s, PersistentContextToken&) { s.host->setOwnerDialog(nullptr); },
         [](SelectionScene& s) { s.host->setOwnerDialog(&s.owner); }, "host unavailable"},
        {"prepared-native with every token matching", [](SelectionScene& s, PersistentContextToken&) { P::preparedNativeMode(*s.host) = true; },
         [](SelectionScene& s) { P::preparedNativeMode(*s.host) = false; }, "prepared-native GDS preview does not support P6 context commands"},
        {"no open coordinator", [](SelectionScene& s, PersistentContextToken&) { s.owner.coordinator = false; },
         [](SelectionScene& s) { s.owner.coordinator = true; }, "stale open generation"},
        {"another open", [](SelectionScene& s, PersistentContextToken&) { s.owner.generation = 2; },
         [](SelectionScene& s) { s.owner.generation = 1; }, "stale open generation"},
        {"another request", [](SelectionScene& s, PersistentContextToken&) { s.owner.signature = "other"; },
         [](SelectionScene& s) { s.owner.signature.clear(); }, "canonicalRequestSignature mismatch"},
        {"token of another file", [](SelectionScene&, PersistentContextToken& t) { t.sourceFileSignature = QByteArray(32, 'x'); },
         [](SelectionScene&) {}, "sourceFileSignature mismatch"},
        {"content touched",
         [](SelectionScene& s, PersistentContextToken&) { tvtest::writeGdsFile(s.file, canvastest::selectionSceneFile() + std::string(2, '\0')); },
         [](SelectionScene& s) { tvtest::writeGdsFile(s.file, canvastest::selectionSceneFile()); }, "sourceFileSignature mismatch"},
        {"another presented generation", [](SelectionScene&, PersistentContextToken& t) { t.presentedGeneration += 1; },
         [](SelectionScene&) {}, "stale present generation"},
        {"another presented viewport", [](SelectionScene&, PersistentContextToken& t) { t.presentedViewportSignature = "x"; },
         [](SelectionScene&) {}, "presentedViewportSignature mismatch"},
    };
    for (const Case& c : cases) {
        PersistentContextToken token = good;
        c.spoil(scene, token);
        const ContextCommandState state = scene.host->validateContextCommand(token);
        EXPECT_EQ(state.error.toStdString(), c.error) << c.name;
        // A refused token reports no flags at all, so a caller must look at the error before
        // reading them as real state.
        EXPECT_FALSE(state.gridVisible || state.rulerVisible || state.cursorReadoutVisible) << c.name;
        c.undo(scene);
        if (std::string(c.name) == "content touched") {
            // The good token is valid again after the rewrite, so the comparison rests on the
            // file's content; a check of the modification time would still refuse it.
            EXPECT_TRUE(scene.host->validateContextCommand(good).error.isEmpty()) << "identical bytes written back";
        }
    }
}

TEST(CanvasContextCommand, ANewFrameMakesTheTokenStale) {
    SelectionScene scene(true, true);
    // The token must be taken after the first frame has settled. A frame still on its way could
    // otherwise raise the presented generation and make the token stale before the zoom.
    presentFrame(scene);
    const PersistentContextToken token = scene.host->buildContextRequest(scene.device(40, 40), {}, 1).token();
    ASSERT_TRUE(scene.host->validateContextCommand(token).error.isEmpty());
    const std::uint64_t before = P::presentedGeneration(*scene.host);
    ASSERT_TRUE(scene.host->zoomToBoxPm({0, 0, 100000000, 80000000}));
    // The presented generation moves only once the new frame is shown, so the wait is needed
    // before the token can be expected to fail.
    ASSERT_TRUE(hosttest::spinUntil([&] { return P::presentedGeneration(*scene.host) > before; }));
    EXPECT_EQ(scene.host->validateContextCommand(token).error.toStdString(), "stale present generation");
    // Each command validates the token again itself and passes the validation error on as its
    // message, so an earlier successful validation gives no right to act later.
    EXPECT_EQ(scene.host->setGridVisible(false, token).message.toStdString(), "stale present generation");
    EXPECT_EQ(scene.host->setRulerVisible(false, token).message.toStdString(), "stale present generation");
    EXPECT_EQ(scene.host->setCursorReadoutVisible(false, token).message.toStdString(), "stale present generation");
    EXPECT_EQ(scene.host->jumpToOrigin(token).message.toStdString(), "stale present generation");
}

TEST(CanvasContextCommand, CommandsApplyTheirFlags) {
    SelectionScene scene;
    // One token serves all the commands up to the jump: switching grid, ruler or readout does not
    // make it stale here.
    PersistentContextToken token = scene.host->buildContextRequest(scene.device(40, 40), {}, 1).token();
    lay::LayoutViewBase* v = scene.host->view();

    // A switch has to reach two places, the view's configuration and the owner's own flag. The
    // ruler below is paired with the owner's legend flag.
    ASSERT_TRUE(scene.host->setGridVisible(false, token).ok);
    EXPECT_EQ(v->config_get("grid-visible"), tl::to_string(false));
    EXPECT_FALSE(scene.owner.grid);
    ASSERT_TRUE(scene.host->setRulerVisible(false, token).ok);
    EXPECT_EQ(v->config_get("grid-show-ruler"), tl::to_string(false));
    EXPECT_FALSE(scene.owner.legend);
    // For the readout the owner's flag is what changes, and validation reads it back from there.
    ASSERT_TRUE(scene.host->setCursorReadoutVisible(false, token).ok);
    EXPECT_FALSE(scene.owner.mousePoint);
    const ContextCommandState state = scene.host->validateContextCommand(token);
    EXPECT_FALSE(state.gridVisible);
    EXPECT_FALSE(state.rulerVisible);
    EXPECT_FALSE(state.cursorReadoutVisible);
    ASSERT_TRUE(scene.host->setGridVisible(true, token).ok);
    EXPECT_TRUE(scene.host->validateContextCommand(token).gridVisible);

    // The origin: the box keeps its size, its lower-left corner at (0, 0).
    const CanvasPmBox before = scene.host->viewBoxPm();
    // Taken before the jump, because a successful jump must advance the current generation by
    // exactly one.
    const std::uint64_t generation = P::currentGeneration(*scene.host);
    ASSERT_TRUE(scene.host->jumpToOrigin(token).ok);
    EXPECT_EQ(P::currentGeneration(*scene.host), generation + 1);
    const CanvasPmBox after = scene.host->viewBoxPm();
    // The tolerance of 2 pm leaves room for rounding between the view's floating-point box and
    // whole picometres.
    EXPECT_NEAR(static_cast<double>(after.left), 0.0, 2.0);
    EXPECT_NEAR(static_cast<double>(after.bottom), 0.0, 2.0);
    EXPECT_NEAR(static_cast<double>(after.right - after.left), static_cast<double>(before.right - before.left), 2.0);

    // The overlay gone: the readout cannot be switched.
    delete P::overlay(*scene.host).data();
    // The token is built anew after the jump, so the missing overlay is what makes the command
    // fail and not an outdated stamp.
    EXPECT_EQ(scene.host->setCursorReadoutVisible(true, scene.host->buildContextRequest(scene.device(40, 40), {}, 2).token()).message.toStdString(),
              "坐标叠加层不可用");
}

TEST(CanvasContextCommand, JumpToOriginNeedsAViewWithWidth) {
    hosttest::app();
    FakeCanvasOwner owner;
    hosttest::HostPtr host = hosttest::makeHost();  // never shown: a canvas of one pixel
    host->setOwnerDialog(&owner);
    tvtest::TempDir dir;
    const std::filesystem::path file = dir / "scene.gds";
    tvtest::writeGdsFile(file, canvastest::selectionSceneFile());
    KLayoutGdsLoadRequest request;
    request.path = file.string();
    request.topCellName = "TOP";
    ASSERT_TRUE(host->loadGdsFile(request).ok);
    host->setDocumentActive(true);
    // The box is given in micrometres: 5e-8 µm is 0.05 pm, so the view is about 0.1 pm wide. In
    // whole picometres left and right become equal, which gives the zero width asserted below.
    host->view()->zoom_box(db::DBox(-5e-8, -5e-8, 5e-8, 5e-8));
    const CanvasPmBox box = host->viewBoxPm();
    ASSERT_EQ(box.right - box.left, 0) << "a view narrower than a picometre";
    // The token is put together by hand from the host's live values so that it passes validation.
    // Only then does the command get as far as the width of the view.
    PersistentContextToken token;
    token.openGeneration = owner.generation;
    token.sourceFileSignature = P::sourceHash(*host);
    token.presentedViewportSignature = P::presentedViewportSignature(*host);
    token.presentedGeneration = P::presentedGeneration(*host);
    const CanvasCommandResult r = host->jumpToOrigin(token);
    // The code and message together tell an unusable view apart from a refused token, whose
    // message would name the stale or mismatched stamp.
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.message.toStdString(), "view unavailable");
}

}  // namespace
