// Selection on the canvas: hit distances in device pixels, the pick box,
// visible layers, click and marquee gestures through the host's event
// filter, and geometry materialised for selected shapes.
#include <gtest/gtest.h>

#include <QContextMenuEvent>
#include <QTest>

#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "CanvasDocuments.h"
#include "CanvasSelectionScene.h"
#include "canvas/CanonicalRing.h"
#include "canvas/DisplayIdentity.h"
#include "display/KLayoutDisplaySource.h"
#include "platform/klayout/Properties.h"
#include "platform/klayout/RecursiveShapeIterator.h"

namespace {

using canvastest::SelectionScene;
using P = CanvasHostProbe;
using Ids = std::set<std::uint64_t>;

db::Point um(double x, double y) { return db::Point(static_cast<db::Coord>(x * 1000), static_cast<db::Coord>(y * 1000)); }

// One shape on its own layer of a 1 nm layout, placed in TOP directly or
// through an instance.
struct HitCase {
    const char* name;
    std::function<void(db::Layout&, db::Cell& top, unsigned layer)> build;
    QPointF atUm;  // world point, µm
    double expected;
    double tolerance = 0.0;
    bool valid = true;
};

TEST(CanvasHitDistance, SquaredDeviceDistancesByCase) {
    SelectionScene scene;
    const auto point = [&](QPointF um) { return QPointF(um.x(), scene.height - 1 - um.y()); };
    const auto rect = [](double x0, double y0, double x1, double y1) {
        std::vector<db::Point> pts = {um(x0, y0), um(x1, y0), um(x1, y1), um(x0, y1)};
        db::Polygon p;
        p.assign_hull(pts.begin(), pts.end());
        return p;
    };
    const std::vector<HitCase> cases = {
        {"inside", [&](db::Layout&, db::Cell& top, unsigned l) { top.shapes(l).insert(rect(10, 10, 50, 50)); }, {30, 30}, 0.0},
        {"inside a hole: to the hole's edges",
         [&](db::Layout&, db::Cell& top, unsigned l) {
             db::Polygon p = rect(10, 10, 50, 50);
             std::vector<db::Point> hole = {um(20, 20), um(40, 20), um(40, 40), um(20, 40)};
             p.insert_hole(hole.begin(), hole.end());
             top.shapes(l).insert(p);
         },
         {30, 30}, 100.0},
        {"edge at squared distance 9", [&](db::Layout&, db::Cell& top, unsigned l) { top.shapes(l).insert(rect(10, 10, 50, 50)); },
         {53, 30}, 9.0},
        {"edge at squared distance 9.01",
         [&](db::Layout&, db::Cell& top, unsigned l) { top.shapes(l).insert(rect(10, 10, 50, 50)); },
         {50 + std::sqrt(9.01), 30}, 9.01, 1e-9},
        {"zero-width path near its centre line",
         [&](db::Layout&, db::Cell& top, unsigned l) {
             std::vector<db::Point> spine = {um(10, 100), um(50, 100), um(50, 140)};
             top.shapes(l).insert(db::Path(spine.begin(), spine.end(), 0));
         },
         {30, 101}, 1.0},
        {"zero-width path: no closing segment",
         [&](db::Layout&, db::Cell& top, unsigned l) {
             std::vector<db::Point> spine = {um(10, 100), um(50, 100), um(50, 140)};
             top.shapes(l).insert(db::Path(spine.begin(), spine.end(), 0));
         },
         {30, 120}, 400.0},
        {"single-point path",
         [&](db::Layout&, db::Cell& top, unsigned l) {
             std::vector<db::Point> spine = {um(70, 70)};
             top.shapes(l).insert(db::Path(spine.begin(), spine.end(), 0));
         },
         {73, 74}, 25.0},
        // The cap is a half circle of 16 points: the tip lies on a chord
        // 5 cos 6° from the end point, so 1.027 px away.
        {"round-ended path beyond its cap",
         [&](db::Layout&, db::Cell& top, unsigned l) {
             std::vector<db::Point> spine = {um(100, 10), um(140, 10)};
             top.shapes(l).insert(db::Path(spine.begin(), spine.end(), -10000));
         },
         {146, 10}, 1.055, 0.01},
        {"round-ended path inside its cap",
         [&](db::Layout&, db::Cell& top, unsigned l) {
             std::vector<db::Point> spine = {um(100, 10), um(140, 10)};
             top.shapes(l).insert(db::Path(spine.begin(), spine.end(), -10000));
         },
         {144, 10}, 0.0},
        {"square-ended path of the same spine",
         [&](db::Layout&, db::Cell& top, unsigned l) {
             std::vector<db::Point> spine = {um(100, 10), um(140, 10)};
             top.shapes(l).insert(db::Path(spine.begin(), spine.end(), 10000));
         },
         {146, 10}, 36.0},
        {"under a rotated, mirrored instance",
         [&](db::Layout& layout, db::Cell& top, unsigned l) {
             const db::cell_index_type leaf = layout.add_cell("LEAF");
             layout.cell(leaf).shapes(l).insert(rect(0, 0, 10, 5));
             top.insert(db::CellInstArray(db::CellInst(leaf), db::ICplxTrans(1.0, 90.0, true, db::DVector(200000, 50000))));
         },
         {207, 55}, 4.0},
        {"a text has no polygon",
         [&](db::Layout&, db::Cell& top, unsigned l) { top.shapes(l).insert(db::Text("t", db::Trans(um(5, 5) - db::Point()))); },
         {5, 5}, 0.0, 0.0, false},
    };
    for (const HitCase& c : cases) {
        db::Layout layout;
        layout.dbu(0.001);
        const db::cell_index_type top = layout.add_cell("TOP");
        const unsigned layer = layout.insert_layer(db::LayerProperties(1, 0));
        c.build(layout, layout.cell(top), layer);
        layout.update();
        db::RecursiveShapeIterator it(layout, layout.cell(top), layer);
        ASSERT_FALSE(it.at_end()) << c.name;
        const CanvasHitDistance d =
            KLayoutPersistentCanvasHost::hitDistance(scene.host->canvas(), it, layout.dbu(), point(c.atUm));
        EXPECT_EQ(d.valid, c.valid) << c.name;
        if (c.valid) {
            EXPECT_NEAR(d.squared, c.expected, c.tolerance) << c.name;
        }
    }
}

TEST(CanvasHitDistance, PickBoxRoundsOutwardAndClamps) {
    SelectionScene scene;
    db::Layout layout;
    layout.dbu(0.001);
    const lay::LayoutCanvas* canvas = scene.host->canvas();
    EXPECT_EQ(KLayoutPersistentCanvasHost::pickBoxAroundPoint(canvas, layout, scene.device(30, 30), 3),
              db::Box(27000, 27000, 33000, 33000));
    layout.dbu(0.0007);  // 27 / 0.0007 = 38571.4: floor left, ceil right
    EXPECT_EQ(KLayoutPersistentCanvasHost::pickBoxAroundPoint(canvas, layout, scene.device(30, 30), 3),
              db::Box(38571, 38571, 47143, 47143));
    layout.dbu(1e-12);  // millions of micrometres per unit beyond int32
    const db::Box huge = KLayoutPersistentCanvasHost::pickBoxAroundPoint(canvas, layout, scene.device(0, 0), 3);
    EXPECT_EQ(huge, db::Box(std::numeric_limits<db::Coord>::min(), std::numeric_limits<db::Coord>::min(),
                            std::numeric_limits<db::Coord>::max(), std::numeric_limits<db::Coord>::max()));
}

TEST(CanvasHitDistance, LayerVisibilityPerNode) {
    SelectionScene scene;
    lay::LayoutViewBase* v = scene.host->view();
    ASSERT_TRUE(scene.host->applyLayerStyle(4, 0, 2, QColor()).ok);
    EXPECT_TRUE(KLayoutPersistentCanvasHost::isLayerVisible(*v, 0, db::LayerProperties(1, 0)));
    EXPECT_FALSE(KLayoutPersistentCanvasHost::isLayerVisible(*v, 0, db::LayerProperties(4, 0))) << "hidden";
    EXPECT_FALSE(KLayoutPersistentCanvasHost::isLayerVisible(*v, 0, db::LayerProperties(9, 0))) << "no node";
    EXPECT_FALSE(KLayoutPersistentCanvasHost::isLayerVisible(*v, 1, db::LayerProperties(1, 0))) << "another cellview";
}

// Marquees over this many shapes or more are walked on a worker while it lives.
struct MarqueeWorkerFrom {
    std::size_t saved = KLayoutPersistentCanvasHost::marqueeWorkerFrom();
    explicit MarqueeWorkerFrom(std::size_t shapes) { KLayoutPersistentCanvasHost::setMarqueeWorkerFrom(shapes); }
    ~MarqueeWorkerFrom() { KLayoutPersistentCanvasHost::setMarqueeWorkerFrom(saved); }
};

struct GestureCase {
    const char* name;
    QPointF press;  // µm
    std::vector<QPointF> moves;
    QPointF release;
    Qt::KeyboardModifiers modifiers;
    std::function<Ids(const SelectionScene&)> prior;
    std::function<Ids(const SelectionScene&)> expected;
};

TEST(CanvasSelection, GesturesSelectByCase) {
    // Through the catalog: the two equal squares S6 and S7 have identities of
    // their own (by geometry alone they could not be told apart).
    SelectionScene scene(false);
    // Layer 4 hidden, and LEAF hidden as a cell.
    ASSERT_TRUE(scene.host->applyLayerStyle(4, 0, 2, QColor()).ok);
    lay::LayoutViewBase* v = scene.host->view();
    v->hide_cell(v->cellview(0).layout()->cell_by_name("LEAF").second, 0);
    using S = const SelectionScene&;
    const auto none = [](S) { return Ids{}; };
    const std::vector<GestureCase> cases = {
        {"two shapes contain the point: lower layer", {40, 40}, {}, {40, 40}, {}, none, [](S s) { return Ids{s.s1()}; }},
        {"released 3 px away after wandering: a click", {40, 40}, {{60, 60}, {90, 20}}, {43, 40}, {}, none,
         [](S s) { return Ids{s.s1()}; }},
        {"released 4 px away: a marquee enclosing nothing", {12, 12}, {}, {16, 12}, {}, none, none},
        {"containing beats an edge 2 px away", {93, 30}, {}, {93, 30}, {}, none, [](S s) { return Ids{s.s4()}; }},
        {"equal shapes: lower display id", {185, 45}, {}, {185, 45}, {}, none,
         [](S s) { return Ids{std::min(s.s6(), s.s7())}; }},
        {"ctrl-click removes a selected shape", {40, 40}, {}, {40, 40}, Qt::ControlModifier,
         [](S s) { return Ids{s.s1(), s.s4()}; }, [](S s) { return Ids{s.s4()}; }},
        {"ctrl-click adds", {100, 30}, {}, {100, 30}, Qt::ControlModifier, [](S s) { return Ids{s.s1()}; },
         [](S s) { return Ids{s.s1(), s.s4()}; }},
        {"ctrl on empty canvas keeps", {200, 100}, {}, {200, 100}, Qt::ControlModifier, [](S s) { return Ids{s.s1()}; },
         [](S s) { return Ids{s.s1()}; }},
        {"plain click on empty canvas clears", {200, 100}, {}, {200, 100}, {}, [](S s) { return Ids{s.s1()}; }, none},
        {"left to right: only enclosed", {25, 25}, {{40, 40}}, {55, 55}, {}, none, [](S s) { return Ids{s.s2()}; }},
        {"right to left: touching", {55, 55}, {{40, 40}}, {25, 25}, {}, none, [](S s) { return Ids{s.s1(), s.s2()}; }},
        {"ctrl marquee unites", {55, 55}, {}, {25, 25}, Qt::ControlModifier, [](S s) { return Ids{s.s4()}; },
         [](S s) { return Ids{s.s1(), s.s2(), s.s4()}; }},
        {"hidden layer and hidden cell never picked", {175, 35}, {}, {115, 5}, {}, [](S s) { return Ids{s.s1()}; }, none},
        {"hidden layer under a click", {130, 20}, {}, {130, 20}, {}, [](S s) { return Ids{s.s1()}; }, none},
    };
    // Every marquee that meets a shape once more on a worker.
    for (const std::size_t workerFrom : {KLayoutPersistentCanvasHost::marqueeWorkerFrom(), std::size_t{0}}) {
        const MarqueeWorkerFrom from(workerFrom);
        for (const GestureCase& c : cases) {
            const std::string name = std::string(c.name) + (workerFrom == 0 ? " (worker)" : "");
            scene.select(c.prior(scene));
            std::vector<QPoint> moves;
            for (const QPointF& m : c.moves) moves.push_back(scene.device(m.x(), m.y()));
            scene.gesture(scene.device(c.press.x(), c.press.y()), moves, scene.device(c.release.x(), c.release.y()),
                          c.modifiers);
            ASSERT_TRUE(hosttest::spinUntil([&] { return !scene.host->marqueePending(); })) << name;
            EXPECT_EQ(scene.selection(), c.expected(scene)) << name;
            EXPECT_FALSE(scene.host->hostSideRecord().leftArmed) << name;
            EXPECT_FALSE(scene.host->hostSideRecord().marqueeActive) << name;
        }
    }
}

TEST(CanvasSelection, NothingUnderAHiddenCellIsPicked) {
    // B, visible, placed inside the hidden cell A at (30,30)-(40,40) µm, and
    // once more in TOP at (100,20)-(110,30); A's own square fills its frame
    // (20,20)-(60,60).
    tvtest::GdsTestWriter w;
    w.beginStructure("B").boundary(1, 0, canvastest::rectUm(0, 0, 10, 10)).endStructure();
    w.beginStructure("A").boundary(2, 0, canvastest::rectUm(0, 0, 40, 40)).sref("B", {10000, 10000}).endStructure();
    w.beginStructure("TOP").sref("A", {20000, 20000}).sref("B", {100000, 20000}).endStructure();
    SelectionScene scene(true, false, w.finish());
    lay::LayoutViewBase* v = scene.host->view();
    v->hide_cell(v->cellview(0).layout()->cell_by_name("A").second, 0);
    const std::uint64_t b = scene.id(0, 0, 10, 10, "B");

    struct Case {
        const char* name;
        QPointF press, release;  // µm
        Ids expected;
    };
    const std::vector<Case> cases = {
        {"click on B inside A", {35, 35}, {35, 35}, {}},
        {"click on A's own square", {25, 55}, {25, 55}, {}},
        {"marquee touching A's frame", {58, 58}, {32, 32}, {}},
        {"marquee enclosing everything", {5, 5}, {130, 80}, {b}},
        {"click on B placed in TOP", {105, 25}, {105, 25}, {b}},
    };
    for (const Case& c : cases) {
        scene.select({});
        scene.owner.picks.clear();
        scene.gesture(scene.device(c.press.x(), c.press.y()), {}, scene.device(c.release.x(), c.release.y()));
        EXPECT_EQ(scene.selection(), c.expected) << c.name;
        ASSERT_EQ(scene.owner.picks.size(), c.expected.size()) << c.name;
        for (const PickedOccurrence& pick : scene.owner.picks) {
            ASSERT_TRUE(pick.occurrence) << c.name;
            EXPECT_EQ(pick.occurrence->instancePath.find("/A"), std::string::npos)
                << c.name << ": " << pick.occurrence->instancePath;
        }
    }

    // The object menu offers nothing inside A's frame, B where it is drawn.
    scene.select({});
    const PersistentContextRequest inside = scene.host->buildContextRequest(scene.device(35, 35), QPoint(), 1);
    EXPECT_EQ(inside.kind, PersistentContextKind::Canvas) << inside.reason.toStdString();
    EXPECT_TRUE(inside.objects.empty());
    const PersistentContextRequest drawn = scene.host->buildContextRequest(scene.device(105, 25), QPoint(), 2);
    ASSERT_EQ(drawn.objects.size(), 1u) << drawn.reason.toStdString();
    EXPECT_EQ(drawn.objects[0].displayId, b);
    EXPECT_EQ(drawn.objects[0].occurrence.instancePath.find("/A"), std::string::npos);
}

// Pixels of the selection mark's pen (pink, nearly opaque) in a grab of the
// host, inside and outside the box of S4 (canvas device pixels, 3 px margin).
std::pair<int, int> markPixels(SelectionScene& scene) {
    hosttest::spin(50);
    const QImage image = scene.host->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QPoint topLeft = scene.canvas()->mapTo(scene.host.get(), QPoint(0, 0));
    int inside = 0, outside = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.red() < 240 || c.green() > 90 || c.blue() < 170 || c.blue() > 215) continue;
            const QPoint d = QPoint(x, y) - topLeft;
            const bool nearBox = d.x() >= 92 - 3 && d.x() <= 110 + 3 && d.y() >= scene.height - 1 - 60 - 3 &&
                                 d.y() <= scene.height - 1 - 10 + 3;
            (nearBox ? inside : outside) += 1;
        }
    }
    return {inside, outside};
}

TEST(CanvasSelection, AClickShowsTheMarkAtTheShapesBox) {
    SelectionScene scene;
    const auto before = markPixels(scene);
    scene.gesture(scene.device(100, 30), {}, scene.device(100, 30));
    ASSERT_EQ(scene.selection(), Ids{scene.s4()});
    const auto after = markPixels(scene);
    EXPECT_GT(after.first, before.first + 20);
    EXPECT_EQ(after.second, before.second) << "nothing drawn away from the box";
}

TEST(CanvasSelection, UnresolvableIdentityOrNoOwnerLeavesTheSelection) {
    SelectionScene scene;
    scene.select({scene.s1()});
    // A document without S3: S3's native shape has no unique identity.
    DisplayDocumentSnapshot s = scene.gds.document.snapshot();
    const std::uint64_t s3 = scene.s3();
    std::erase_if(s.shapes, [&](const DisplayShapeId& shape) { return shape.displayId == s3; });
    std::erase_if(s.geometries, [&](const DisplayShapeGeometry& g) { return g.displayId == s3; });
    for (DisplayCell& c : s.cells) std::erase(c.shapeIds, s3);
    DisplayDocument fewer;
    ASSERT_TRUE(fewer.restore(s));
    scene.host->bindDocument(&fewer, nullptr, false);
    scene.host->hostSideRecord().identityAligned = true;  // as if proven
    scene.gesture(scene.device(80, 30), {}, scene.device(80, 30));
    EXPECT_EQ(scene.selection(), Ids{scene.s1()});
    EXPECT_TRUE(scene.owner.selectCalls.empty());

    // No owning tab.
    scene.host->bindDocument(&scene.gds.document, scene.gds.index, false);
    scene.host->setParent(nullptr);
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(scene.device(40, 40)), QPointF(), Qt::LeftButton, Qt::LeftButton, {});
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(scene.device(40, 40)), QPointF(), Qt::LeftButton, Qt::NoButton, {});
    P::filterEvent(*scene.host, scene.canvas(), press);
    EXPECT_FALSE(scene.host->selectAtRelease(&release));
    EXPECT_EQ(scene.selection(), Ids{scene.s1()});
    scene.host->setParent(&scene.owner);
}

TEST(CanvasSelection, BadInputChangesNothing) {
    SelectionScene scene;
    scene.select({scene.s1()});
    // A release without a press, presses and releases outside the widget.
    scene.send(QEvent::MouseButtonRelease, scene.device(40, 40), Qt::LeftButton, Qt::NoButton);
    EXPECT_TRUE(scene.owner.selectCalls.empty()) << "not armed";
    scene.gesture(QPoint(-50, -50), {}, QPoint(-48, -49));
    EXPECT_EQ(scene.selection(), Ids{}) << "a click outside the widget finds nothing";
    scene.select({scene.s1()});
    scene.gesture(QPoint(5000, -7000), {QPoint(-9000, 9000)}, QPoint(-2147483, 2147483));
    EXPECT_FALSE(scene.host->hostSideRecord().leftArmed);
    // A right release alone, a keyboard context menu, a context menu on a
    // stopped host.
    scene.send(QEvent::MouseButtonRelease, scene.device(40, 40), Qt::RightButton, Qt::NoButton);
    QContextMenuEvent keyboard(QContextMenuEvent::Keyboard, scene.canvas()->rect().center(),
                               scene.canvas()->mapToGlobal(scene.canvas()->rect().center()));
    QCoreApplication::sendEvent(scene.canvas(), &keyboard);
    scene.host->shutdown();
    QContextMenuEvent late(QContextMenuEvent::Mouse, QPoint(10, 10), QPoint(10, 10));
    P::filterEvent(*scene.host, &scene.owner, late);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(10, 10), QPointF(), Qt::LeftButton, Qt::NoButton, {});
    EXPECT_FALSE(scene.host->selectAtRelease(&release));
}

TEST(CanvasMaterialisation, GeometryForSelectedShapes) {
    // The loaded GDS bound to its preview without geometry: the catalog.
    SelectionScene scene(false);
    ASSERT_TRUE(P::preparedNativeIdentity(*scene.host));
    KLayoutPersistentCanvasHost& host = *scene.host;
    const std::uint64_t s4 = scene.s4();
    const std::uint64_t leaf = scene.leaf();
    EXPECT_FALSE(scene.gds.document.findShapeGeometry(s4));

    EXPECT_EQ(host.materializeSelectedShape({s4, 999}).message.toStdString(), "加载失败：所选图形身份已失效。");
    EXPECT_EQ(host.materializeSelectedShape({0}).message.toStdString(), "加载失败：所选图形身份已失效。");
    const CanvasCommandResult done = host.materializeSelectedShape({s4});
    ASSERT_TRUE(done.ok) << done.message.toStdString();
    const std::optional<DisplayShapeGeometry> geometry = scene.gds.document.findShapeGeometry(s4);
    ASSERT_TRUE(geometry);
    EXPECT_EQ(geometry->shapeType, 2);
    EXPECT_EQ(geometry->pointCount, 4);
    EXPECT_EQ(toDbuCanonical(geometry->primaryPart.outline, 1000),
              toDbuCanonical(canvastest::rect(92000000, 10000000, 110000000, 60000000), 1000));
    const DisplayShapeGeometry stored = *geometry;
    EXPECT_TRUE(host.materializeSelectedShape({s4}).ok) << "already there: nothing to do";
    EXPECT_EQ(*scene.gds.document.findShapeGeometry(s4), stored);

    // LEAF's square is placed twice: the first occurrence met gives it.
    ASSERT_TRUE(host.materializeSelectedShape({leaf}).ok);
    const auto leafGeometry = scene.gds.document.findShapeGeometry(leaf);
    ASSERT_TRUE(leafGeometry);
    const auto outline = toDbuCanonical(leafGeometry->primaryPart.outline, 1000);
    EXPECT_TRUE(outline == toDbuCanonical(canvastest::rect(150000000, 10000000, 160000000, 20000000), 1000) ||
                outline == toDbuCanonical(canvastest::rect(150000000, 70000000, 160000000, 80000000), 1000));

    host.bindDocument(nullptr, nullptr, false);
    EXPECT_EQ(host.materializeSelectedShape({s4}).message.toStdString(), "加载失败：当前图形身份尚未就绪。");
    bool offThread = true;
    std::thread([&] { offThread = host.materializeSelectedShape({s4}).ok; }).join();
    EXPECT_FALSE(offThread);
}

// A placement turned by 90 degrees after a mirror, and a writer holding cell
// A (two squares).
tvtest::GdsPlacement turnedPlacement() {
    tvtest::GdsPlacement turned;
    turned.reflect = true;
    turned.angleDegrees = 90.0;
    return turned;
}

tvtest::GdsTestWriter writerWithCellA() {
    tvtest::GdsTestWriter w;
    w.beginStructure("A")
        .boundary(1, 0, canvastest::rectUm(0, 0, 4, 2))
        .boundary(2, 0, canvastest::rectUm(5, 0, 7, 6))
        .endStructure();
    return w;
}

// TOP: two squares, and a rotated, mirrored 3 x 2 array of A (two squares),
// all within the scene's canvas.
std::string arrayedSceneFile() {
    const tvtest::GdsPlacement turned = turnedPlacement();
    tvtest::GdsTestWriter w = writerWithCellA();
    w.beginStructure("TOP")
        .boundary(1, 0, canvastest::rectUm(10, 10, 20, 20))
        .boundary(3, 0, canvastest::rectUm(150, 100, 170, 120))
        .aref("A", 3, 2, {100000, 30000}, {160000, 30000}, {100000, 60000}, turned)
        .endStructure();
    return w.finish();
}

TEST(CanvasMaterialisation, AMarqueeStoresWhatTheSearchStores) {
    // The marquee's walk hands the geometry it met to the materialisation;
    // a second scene searches for the same picks the old way. Shapes of one
    // occurrence take the walk's, the arrayed ones are still searched.
    for (const auto& [bytes, workerFrom] : std::vector<std::pair<std::string, std::size_t>>{
             {canvastest::selectionSceneFile(), KLayoutPersistentCanvasHost::marqueeWorkerFrom()},
             {canvastest::selectionSceneFile(), 0},
             {arrayedSceneFile(), KLayoutPersistentCanvasHost::marqueeWorkerFrom()},
             {arrayedSceneFile(), 0}}) {
        const MarqueeWorkerFrom from(workerFrom);
        SelectionScene marquee(false, false, bytes);
        SelectionScene search(false, false, bytes);
        marquee.owner.materializeWith = marquee.host.get();
        marquee.gesture(marquee.device(255, 195), {}, marquee.device(1, 1));
        ASSERT_TRUE(hosttest::spinUntil([&] { return !marquee.host->marqueePending(); }));
        const std::vector<PickedOccurrence> picks = marquee.owner.picks;
        std::vector<std::uint64_t> ids;
        for (const PickedOccurrence& pick : picks) ids.push_back(pick.displayId);
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        ASSERT_EQ(ids.size(), marquee.gds.document.shapeCount());
        EXPECT_EQ(marquee.selection(), Ids(ids.begin(), ids.end()));

        const CanvasCommandResult searched = search.host->materializePickedShapes(ids, picks);
        ASSERT_TRUE(searched.ok) << searched.message.toStdString();
        EXPECT_EQ(marquee.gds.document.geometryCount(), ids.size());
        for (const std::uint64_t id : ids) {
            const std::optional<DisplayShapeGeometry> walked = marquee.gds.document.findShapeGeometry(id);
            const std::optional<DisplayShapeGeometry> found = search.gds.document.findShapeGeometry(id);
            ASSERT_TRUE(walked && found) << id;
            EXPECT_EQ(*walked, *found) << id;
        }
    }
}

// TOP: a square and a rotated, mirrored 2 x 2 array of ROW, itself an array
// of A (two squares) in a row, all within the scene's canvas.
std::string nestedArraySceneFile() {
    const tvtest::GdsPlacement turned = turnedPlacement();
    tvtest::GdsTestWriter w = writerWithCellA();
    w.beginStructure("ROW").aref("A", 2, 1, {0, 0}, {20000, 0}, {0, 10000}).endStructure();
    w.beginStructure("TOP")
        .boundary(1, 0, canvastest::rectUm(10, 10, 20, 20))
        .aref("ROW", 2, 2, {100000, 120000}, {160000, 120000}, {100000, 150000}, turned)
        .endStructure();
    return w.finish();
}

// The bound document gets the selected shapes' geometry; a copy of it taken
// before (as a panel's worker holds one) keeps its content and stamp through
// a click, a marquee, a marquee over everything and a clear, on the GUI
// thread and on a worker, and the shapes stay shared with it (only the
// geometries are copied). The selection is the one the picks make.
TEST(CanvasMaterialisation, ACopyTakenBeforeASelectionKeepsItsContent) {
    struct Gesture {
        const char* name;
        QPointF press, release;  // µm
        bool clear = false;
    };
    // The click and the small marquee meet the square at (10,10)-(20,20) of
    // the hierarchical scenes and S1 of the flat one.
    const std::vector<Gesture> gestures = {
        {"click", {15, 15}, {15, 15}},
        {"marquee", {25, 25}, {5, 5}},
        {"everything", {255, 195}, {1, 1}},
        {"clear", {}, {}, true},
    };
    for (const std::string& bytes : {canvastest::selectionSceneFile(), arrayedSceneFile(), nestedArraySceneFile()}) {
        for (const std::size_t workerFrom : {KLayoutPersistentCanvasHost::marqueeWorkerFrom(), std::size_t{0}}) {
            const MarqueeWorkerFrom from(workerFrom);
            SelectionScene scene(false, false, bytes);
            scene.owner.takePrepared = true;
            scene.owner.materializeWith = scene.host.get();
            for (const Gesture& g : gestures) {
                const std::string name = std::string(g.name) + (workerFrom == 0 ? " (worker)" : "");
                const DisplayDocument copy = scene.gds.document;
                const DisplayDocumentSnapshot before = copy.snapshot();
                const std::uint64_t stamp = copy.contentStamp();
                scene.owner.picks.clear();
                if (g.clear) {
                    scene.select({});
                } else {
                    scene.gesture(scene.device(g.press.x(), g.press.y()), {},
                                  scene.device(g.release.x(), g.release.y()));
                }
                ASSERT_TRUE(hosttest::spinUntil([&] { return !scene.host->marqueePending(); })) << name;
                EXPECT_EQ(copy.snapshot(), before) << name;
                EXPECT_EQ(copy.contentStamp(), stamp) << name;
                EXPECT_EQ(&copy.shapeMap(), &scene.gds.document.shapeMap()) << name;
                if (g.clear) {
                    EXPECT_TRUE(scene.selection().empty()) << name;
                    continue;
                }
                ASSERT_FALSE(scene.owner.picks.empty()) << name;
                std::set<std::uint64_t> ids;
                for (const PickedOccurrence& pick : scene.owner.picks) ids.insert(pick.displayId);
                EXPECT_EQ(scene.selection(), ids) << name;
                for (const std::uint64_t id : ids) {
                    EXPECT_TRUE(scene.gds.document.findShapeGeometry(id)) << name << " " << id;
                }
                if (std::string(g.name) == "everything") {
                    EXPECT_EQ(ids.size(), scene.gds.document.shapeCount()) << name;
                }
                if (workerFrom != 0) continue;
                // Taken as made on the worker: one record per occurrence.
                std::vector<SelectedShapeRecord> expected;
                std::set<LayerShapeKey> keys;
                ASSERT_TRUE(prepareOccurrenceSelection(scene.gds.document, scene.owner.picks, expected, keys)) << name;
                ASSERT_EQ(scene.owner.selection.size(), expected.size()) << name;
                for (std::size_t i = 0; i < expected.size(); ++i) {
                    EXPECT_EQ(scene.owner.selection[i].shape, expected[i].shape) << name << " #" << i;
                }
            }
        }
    }
}

// The layer pairs the worker that built a document counted stand for the
// walk of its shapes on the GUI thread: a binding that takes them shows the
// same layers, on a flat layout, a turned and mirrored AREF and an AREF of
// AREFs. A count of other content (the document changed after it was
// counted) is not taken: that binding walks the shapes it binds.
TEST(CanvasLayerPairs, PairsCountedOnAWorkerShowWhatTheWalkShows) {
    for (const std::string& bytes : {canvastest::selectionSceneFile(), arrayedSceneFile(), nestedArraySceneFile()}) {
        SelectionScene scene(false, false, bytes);
        KLayoutPersistentCanvasHost& host = *scene.host;
        DisplayDocument& document = scene.gds.document;
        const auto walked = P::layerVisibility(host);  // the scene's binding walked the shapes
        ASSERT_GE(walked.size(), 2u);
        auto counted = std::async(std::launch::async, [&document] { return countDocumentLayerPairs(document); }).get();
        EXPECT_EQ(counted.contentStamp, document.contentStamp());
        std::vector<std::pair<std::int32_t, std::int32_t>> walkedPairs;
        for (const auto& [pair, visible] : walked) walkedPairs.push_back(pair);
        EXPECT_EQ(counted.pairs, walkedPairs);
        const auto pairs = std::make_shared<const DocumentLayerPairs>(counted);

        host.offerLayerPairs(pairs);
        host.bindDocument(&document, scene.gds.index, false);
        EXPECT_EQ(P::layerVisibility(host), walked);
        EXPECT_TRUE(host.hostSideRecord().identityAligned);

        // Taken as counted: the binding does not walk a document it has a
        // count of.
        host.offerLayerPairs(std::make_shared<const DocumentLayerPairs>(
            DocumentLayerPairs{document.contentStamp(), {{42, 7}}}));
        host.bindDocument(&document, scene.gds.index, false);
        EXPECT_EQ(P::layerVisibility(host), (std::map<std::pair<std::int32_t, std::int32_t>, bool>{{{42, 7}, true}}));

        // A shape on a new layer after the count: the stale count is not shown.
        DisplayDocument changed = document;
        DisplayShapeId extra = document.shapeMap().rbegin()->second;
        extra.displayId += 1;
        extra.layer = 9;
        extra.datatype = 2;
        ASSERT_TRUE(changed.addShape(extra));
        host.offerLayerPairs(pairs);
        host.bindDocument(&changed, nullptr, false);
        auto expected = walked;
        expected[{9, 2}] = true;
        EXPECT_EQ(P::layerVisibility(host), expected);
        // An offer is for the next binding only.
        host.bindDocument(&document, scene.gds.index, false);
        EXPECT_EQ(P::layerVisibility(host), walked);
        host.bindDocument(nullptr, nullptr, false);
    }
}

// A flat layout of final occurrences, as the final-occurrence view draws it,
// where each occurrence is drawn by the given shape maker.
void addOccurrenceLayout(KLayoutPersistentCanvasHost& host, const DisplayDocument& document, double dbu,
                         const std::function<void(db::Shapes&, db::properties_id_type)>& draw,
                         std::uint64_t skipped = 0) {
    auto* layout = new db::Layout();
    layout->dbu(dbu);
    const db::cell_index_type top = layout->add_cell(document.topCellName());
    std::map<std::pair<int, int>, unsigned> layers;
    for (const auto& [id, shape] : document.shapeMap()) {
        if (id == skipped) continue;
        for (const SourceOccurrence& o : shape.occurrences) {
            auto found = layers.find({o.layer, o.datatype});
            if (found == layers.end()) {
                found = layers.emplace(std::make_pair(o.layer, o.datatype), layout->insert_layer(db::LayerProperties(o.layer, o.datatype))).first;
            }
            const db::properties_id_type properties = canvastest::occurrenceProperties(o);
            draw(layout->cell(top).shapes(found->second), properties);
        }
    }
    layout->update();
    host.view()->add_layout(new lay::LayoutHandle(layout, "final"), true, true);
}

TEST(CanvasMaterialisation, RefusalsByCase) {
    struct Case {
        const char* name;
        double dbu;
        bool text;
        bool skipTarget;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a text", 0.001, true, false, "加载失败：所选对象不是可编辑多边形。"},
        {"not drawn", 0.001, false, true, "加载失败：未找到所选图形的原生对象。"},
        {"a vertex beyond int64 picometres", 1e300, false, false, "加载失败：无法物化所选图形。"},
    };
    for (const Case& c : cases) {
        SelectionScene scene(false);
        const std::uint64_t target = scene.s4();
        addOccurrenceLayout(
            *scene.host, scene.gds.document, c.dbu,
            [&](db::Shapes& shapes, db::properties_id_type id) {
                if (c.text) {
                    shapes.insert(db::TextWithProperties(db::Text("t", db::Trans()), id));
                } else {
                    shapes.insert(db::BoxWithProperties(db::Box(0, 0, 100, 100), id));
                }
            },
            c.skipTarget ? target : 0);
        scene.host->bindDocument(&scene.gds.document, scene.gds.index, false);
        P::finalOccurrenceViewActive(*scene.host) = true;
        scene.host->hostSideRecord().identityAligned = true;
        const CanvasCommandResult r = scene.host->materializeSelectedShape({target});
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.code, 2) << c.name;
        EXPECT_EQ(r.message.toStdString(), c.message) << c.name;
        EXPECT_FALSE(scene.gds.document.findShapeGeometry(target)) << c.name << ": nothing stored";
    }
}

}  // namespace
