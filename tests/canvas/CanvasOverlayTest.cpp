// The overlay widget (its properties, repaints and pictures) and the host's
// side: placement over the drawing widget, the state pushed from the tab,
// and the capability check.

#include <QMetaProperty>
#include <QPainter>
#include <QResizeEvent>
#include <QThreadPool>

#include <cmath>
#include <filesystem>
#include <future>
#include <limits>
#include <thread>

#include "CanvasHostTestSupport.h"
#include "exposure/EdbViewerDocument.h"
#include "platform/klayout/view/Plugin.h"
#include "utils/BackgroundPool.h"

using hosttest::HostPtr;
using hosttest::makeHost;
using P = CanvasHostProbe;

namespace {

// Renders the overlay alone into a transparent image.
QImage picture(KLayoutCanvasOverlayHost& overlay) {
    // Premultiplied ARGB keeps an alpha channel, which the tests read to tell painted pixels from
    // bare ones.
    QImage image(overlay.size(), QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised memory, so without this fill the alpha of an untouched
    // pixel could be anything.
    image.fill(Qt::transparent);
    // Passing no flags leaves out DrawWindowBackground, which render() uses by default. Alpha
    // above 0 then comes from the overlay's own painting and not from a background filled in for
    // it.
    overlay.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    return image;
}

// Looks at alpha alone, so a probe says whether something was painted there, not in which colour.
int alphaAt(const QImage& image, int x, int y) { return qAlpha(image.pixel(x, y)); }

// Event filter that counts the Paint events reaching the widget it is installed on. Tests set
// paints back to 0 themselves before each measurement.
struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        // False passes the event on, so the watched widget still paints as usual.
        return false;
    }
};

// Builds one selection entry for the fake tab. The corners are world coordinates with y growing
// upwards: y0 becomes minY and y1 maxY, which the overlay's mark later carries as its top.
SelectedShapeRecord record(std::uint64_t id, bool found, std::int64_t x0, std::int64_t y0, std::int64_t x1,
                           std::int64_t y1) {
    SelectedShapeRecord r;
    r.found = found;
    r.shape.displayId = id;
    r.shape.minX = x0;
    r.shape.minY = y0;
    r.shape.maxX = x1;
    r.shape.maxY = y1;
    return r;
}

}  // namespace

// Pins the widget attributes that let the mouse and the drawing below through, then the property
// list that outside tools can read by name. The values are read before and after a viewport and a
// state are set.
TEST(CanvasOverlay, WidgetSettingsAndReadOnlyProperties) {
    hosttest::app();
    KLayoutCanvasOverlayHost overlay;
    EXPECT_EQ(overlay.objectName(), "KLayoutCanvasOverlayHost");
    EXPECT_TRUE(overlay.testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_TRUE(overlay.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(overlay.testAttribute(Qt::WA_NoSystemBackground));
    EXPECT_FALSE(overlay.testAttribute(Qt::WA_OpaquePaintEvent));
    EXPECT_FALSE(overlay.autoFillBackground());
    EXPECT_EQ(overlay.focusPolicy(), Qt::NoFocus);

    const QMetaObject* meta = overlay.metaObject();
    const char* names[] = {"worldViewport",     "overlayGeneration", "effectiveDpr",       "selectionCount",
                           "selectedDisplayIds", "marqueeActive",     "marqueeLogicalRect"};
    for (int i = 0; i < 7; ++i) {
        // Indices below propertyOffset() belong to the base classes. Counting from there makes the
        // check depend on declaration order, so moving a property in the class fails it as much as
        // renaming one does.
        const QMetaProperty p = meta->property(meta->propertyOffset() + i);
        EXPECT_STREQ(p.name(), names[i]);
        EXPECT_FALSE(p.isWritable()) << names[i];
        EXPECT_FALSE(p.hasNotifySignal()) << names[i];
    }
    // The loop stops after seven entries, so an eighth property would pass unseen without this
    // count.
    EXPECT_EQ(meta->propertyCount() - meta->propertyOffset(), 7);

    // Before any setViewport() the viewport is the empty box 1, 1, 0, 0, whose left lies beyond
    // its right.
    EXPECT_EQ(overlay.property("worldViewport").toList(), (QVariantList{1LL, 1LL, 0LL, 0LL}));
    overlay.setViewport({-5, -6, 7, 8}, 2.0, 9);
    CanvasOverlayState state;
    // The ids are deliberately out of numeric order: selectedDisplayIds has to report 11 before 4,
    // the order of the marks.
    state.selectionMarks = {{11, 0, 0, 1, 1}, {4, 0, 0, 1, 1}};
    // The rectangle is set while marqueeActive is still false. The property then reads as a null
    // rectangle, and shows the stored one once the flag is turned on below.
    state.marqueeRect = QRectF(1, 2, 3, 4);
    overlay.applyState(state);
    EXPECT_EQ(overlay.property("worldViewport").toList(), (QVariantList{-5LL, -6LL, 7LL, 8LL}));
    EXPECT_EQ(overlay.property("overlayGeneration").toULongLong(), 9u);
    EXPECT_EQ(overlay.property("effectiveDpr").toDouble(), 2.0);
    EXPECT_EQ(overlay.property("selectionCount").toInt(), 2);
    EXPECT_EQ(overlay.property("selectedDisplayIds").toList(), (QVariantList{11ULL, 4ULL}));
    EXPECT_FALSE(overlay.property("marqueeActive").toBool());
    EXPECT_TRUE(overlay.property("marqueeLogicalRect").toRectF().isNull());
    state.marqueeActive = true;
    overlay.applyState(state);
    EXPECT_TRUE(overlay.property("marqueeActive").toBool());
    EXPECT_EQ(overlay.property("marqueeLogicalRect").toRectF(), QRectF(1, 2, 3, 4));
    // The box and generation stay the same and just the ratio turns into NaN, which is stored as
    // 1.0.
    overlay.setViewport({-5, -6, 7, 8}, std::nan(""), 9);
    EXPECT_EQ(overlay.property("effectiveDpr").toDouble(), 1.0);
}

// Counts real Paint events to tell apart the two ways in: setViewport() compares with what it
// holds, while applyState() repaints without comparing.
TEST(CanvasOverlay, SetViewportRepaintsOnlyOnAChangeAndApplyStateAlways) {
    hosttest::app();
    KLayoutCanvasOverlayHost overlay;
    overlay.resize(60, 40);
    // Qt sends no paint events to a hidden widget, so the counts would stay 0 without show().
    overlay.show();
    PaintCounter counter;
    overlay.installEventFilter(&counter);
    // Lets the paints caused by show() go by before the first measurement.
    hosttest::spin(30);
    const auto paintsAfter = [&](const std::function<void()>& change) {
        // Reset first, then change, then run the event loop: update() merely schedules a paint, so
        // the count is right only after the loop has run.
        counter.paints = 0;
        change();
        hosttest::spin(30);
        return counter.paints;
    };
    EXPECT_EQ(paintsAfter([&] { overlay.setViewport({0, 0, 10, 10}, 1.0, 1); }), 1);
    // Box, ratio and generation are the same as in the call before, so nothing is scheduled.
    EXPECT_EQ(paintsAfter([&] { overlay.setViewport({0, 0, 10, 10}, 1.0, 1); }), 0);
    EXPECT_EQ(paintsAfter([&] { overlay.setViewport({0, 0, 10, 10}, 0.0, 1); }), 0) << "0 is taken as 1.0";
    // A new generation alone counts as a change, though box and ratio are the same.
    EXPECT_EQ(paintsAfter([&] { overlay.setViewport({0, 0, 10, 10}, 1.0, 2); }), 1);
    // The overlay gets back the state it already has, and still paints once.
    EXPECT_EQ(paintsAfter([&] { overlay.applyState(overlay.state()); }), 1);
}

// Checks the mapping from world to device pixels, including ratios that cannot be used: 0,
// negative, NaN and infinite ones all count as 1.0.
TEST(CanvasOverlay, WorldToDeviceScalesByAUsableRatio) {
    hosttest::app();
    KLayoutCanvasOverlayHost overlay;
    overlay.resize(100, 80);
    EXPECT_EQ(overlay.worldToDevice(5, 5), QPointF(0, 0)) << "empty viewport";
    // 2000 pm over 100 pixels is 20 pm per pixel across, and 800 pm over 80 pixels is 10 pm per
    // pixel down, so the axes scale separately. World 0, 0 lands at 1000 / 20 = 50 and 400 / 10 =
    // 40; a ratio of 2 doubles both.
    overlay.setViewport({-1000, -400, 1000, 400}, 1.0, 0);
    const struct {
        double ratio;
        QPointF device;
    } cases[] = {{1.0, {50, 40}}, {0.0, {50, 40}}, {-2.0, {50, 40}}, {std::nan(""), {50, 40}},
                 {INFINITY, {50, 40}}, {2.0, {100, 80}}};
    for (const auto& c : cases) {
        EXPECT_EQ(overlay.worldToDeviceForTest(0, 0, c.ratio), c.device) << c.ratio;
    }
    QPointF p;
    // Calls by name through the meta-object, so the method has to stay invokable with exactly
    // these argument types. The point is the lower right world corner, and it maps to device 100,
    // 80 because device y grows downwards.
    ASSERT_TRUE(QMetaObject::invokeMethod(&overlay, "worldToDeviceForTest", Q_RETURN_ARG(QPointF, p),
                                          Q_ARG(qlonglong, 1000), Q_ARG(qlonglong, -400), Q_ARG(double, 1.0)));
    EXPECT_EQ(p, QPointF(100, 80));
}

// First the text: picometres become micrometres with three decimals, so 1234567 pm reads 1.235.
// Then the place of the box when the cursor is so close to a corner that a box beside it would
// leave the widget.
TEST(CanvasOverlay, CursorReadoutTextAndPlacementNearTheCorner) {
    EXPECT_EQ(overlayCursorReadoutText(1234567, -2000), "X 1.235 um  Y -0.002 um");
    EXPECT_EQ(overlayCursorReadoutText(0, 1e6), "X 0.000 um  Y 1.000 um");

    hosttest::app();
    KLayoutCanvasOverlayHost overlay;
    overlay.resize(200, 60);
    overlay.setViewport({0, 0, 2000, 600}, 1.0, 0);
    CanvasOverlayState state;
    state.showAxes = false;
    // At 10 pm per pixel this is device x 199, and 10 pm above the lower edge is device y 59, the
    // last pixel of the 200 x 60 widget.
    state.cursorWorldPmX = 1990;  // near the bottom-right corner
    state.cursorWorldPmY = 10;
    state.cursorWorldValid = true;
    overlay.applyState(state);
    const QImage image = picture(overlay);
    // With a gap of 4 pixels the box ends at x 196 and y 56. Columns 197 to 199 and rows 57 to 59
    // must therefore be clear, while the pixel right at the edge is left unjudged.
    for (int y = 0; y < 60; ++y) {
        for (int x = 197; x < 200; ++x) ASSERT_EQ(alphaAt(image, x, y), 0) << x << "," << y;
    }
    for (int x = 0; x < 200; ++x) {
        for (int y = 57; y < 60; ++y) ASSERT_EQ(alphaAt(image, x, y), 0) << x << "," << y;
    }
    EXPECT_GT(alphaAt(image, 194, 54), 0) << "the box ends 4 pixels inside";

    // The same pixel goes clear once the cursor is invalid, which shows that the readout had
    // painted it and nothing else.
    state.cursorWorldValid = false;
    overlay.applyState(state);
    EXPECT_EQ(alphaAt(picture(overlay), 194, 54), 0);
}

// Scenes at 10 pm per pixel on a 100 x 80 widget, probed at known pixels.
TEST(CanvasOverlay, PicturesAtKnownPixels) {
    hosttest::app();
    auto edb = std::make_shared<EdbViewerDocument>();
    edb->mainFieldBox = {100, 100, 900, 700};
    // With the view starting at 0, 0 the first box covers x 20 to 40 and y 40 to 60 in pixels, so
    // the probe at 20, 40 sits on its corner. The second ends at -4 / 10 = -0.4, and the third
    // runs from 60 to 61.5; probes at 0, 60 and 60, 50 would catch them if drawn.
    edb->subfieldBoxes = {
        {200, 200, 400, 400},  // inside: drawn
        {-300, 200, -4, 400},  // ends 0.4 px left of the view: skipped
        {600, 200, 615, 400},  // 1.5 px wide: skipped
    };
    struct Probe {
        int x, y;
        bool painted;
    };
    struct Case {
        const char* name;
        CanvasPmBox viewport;
        // Changes a default state that has just the cursor readout turned off, so axes are on
        // unless a case turns them off.
        std::function<void(CanvasOverlayState&)> setup;
        std::vector<Probe> probes;
    };
    // Axis cases: world 0, 0 sits at pixel 50, 40 when centred. With the view ending at x = 0 the
    // axis maps to 100, one past the last column, yet column 99 must show it and 97 must not. When
    // neither axis is in view, none may be pinned to a border, hence the probes along the edges.
    const std::vector<Case> cases = {
        {"axes through the middle", {-500, -400, 500, 400}, [](CanvasOverlayState&) {},
         {{50, 10, true}, {10, 40, true}, {30, 20, false}}},
        {"viewport ending at x = 0", {-1000, -400, 0, 400}, [](CanvasOverlayState&) {},
         {{99, 10, true}, {97, 10, false}, {10, 40, true}}},
        {"no origin in view", {100, 100, 1100, 900}, [](CanvasOverlayState&) {},
         {{0, 10, false}, {99, 10, false}, {10, 79, false}}},
        {"axes off", {-500, -400, 500, 400}, [](CanvasOverlayState& s) { s.showAxes = false; },
         {{50, 10, false}, {10, 40, false}}},
        {"zero-size mark", {0, 0, 1000, 800},
         [](CanvasOverlayState& s) {
             s.showAxes = false;
             // A point at pixel 50, 40 grows to 3 pixels, 48.5 to 51.5, and its pen adds 1.25,
             // which reaches 52.75. So 52 is painted, while 55 across and 44 down are not.
             s.selectionMarks = {{7, 500, 400, 500, 400}};
         },
         {{50, 40, true}, {52, 40, true}, {55, 40, false}, {50, 44, false}}},
        {"mark without display id", {0, 0, 1000, 800},
         [](CanvasOverlayState& s) {
             s.showAxes = false;
             // The same point as in the case before; display id 0 alone keeps it from being drawn.
             s.selectionMarks = {{0, 500, 400, 500, 400}};
         },
         {{50, 40, false}}},
        {"edb fields", {0, 0, 1000, 800},
         [&](CanvasOverlayState& s) {
             s.showAxes = false;
             s.edbDocument = edb;
         },
         {{20, 40, true}, {0, 60, false}, {60, 50, false}, {10, 70, true}}},
        {"work area", {0, 0, 1000, 800},
         [](CanvasOverlayState& s) {
             s.showAxes = false;
             s.showWorkArea = true;
             // Covers x 30 to 70 and y 30 to 50 in pixels. The probe at 50, 40 is in the middle,
             // far from the outline, so the area has to be filled.
             s.workArea = {300, 300, 700, 500};
         },
         {{50, 40, true}, {20, 40, false}}},
        {"empty work area", {0, 0, 1000, 800},
         [](CanvasOverlayState& s) {
             s.showAxes = false;
             s.showWorkArea = true;
             // Left 700 lies beyond right 300, which makes the box empty; it must not be drawn
             // with its sides swapped.
             s.workArea = {700, 300, 300, 500};
         },
         {{50, 40, false}}},
    };
    for (const Case& c : cases) {
        // A fresh overlay for each case, so no marks or flags carry over from the one before.
        KLayoutCanvasOverlayHost overlay;
        overlay.resize(100, 80);
        overlay.setViewport(c.viewport, 1.0, 0);
        CanvasOverlayState state;
        state.showCursorReadout = false;
        c.setup(state);
        overlay.applyState(state);
        const QImage image = picture(overlay);
        for (const Probe& p : c.probes) {
            // Compares painted with expected both ways, so a stray pixel fails just as a missing
            // one does.
            EXPECT_EQ(alphaAt(image, p.x, p.y) > 0, p.painted) << c.name << " at " << p.x << "," << p.y;
        }
    }
}

// Draws axes, work area, fields, marks and marquee together and compares the result with a stored
// picture, pixel by pixel. This catches changes in colour, pen or stacking order that the alpha
// probes do not see.
TEST(CanvasOverlay, PictureMatchesTheReference) {
    hosttest::app();
    auto edb = std::make_shared<EdbViewerDocument>();
    edb->mainFieldBox = {-400, -300, 500, 350};
    edb->subfieldBoxes = {{-400, -300, 50, 25}, {50, -300, 500, 25}, {-400, 25, 50, 350}, {50, 25, 500, 350}};
    KLayoutCanvasOverlayHost overlay;
    overlay.resize(120, 90);
    overlay.setViewport({-600, -450, 600, 450}, 1.0, 3);
    CanvasOverlayState state;
    // Readout text would make an exact comparison depend on the fonts of the machine.
    state.showCursorReadout = false;
    state.showWorkArea = true;
    state.workArea = {-200, -150, 300, 200};
    state.edbDocument = edb;
    state.selectionMarks = {{1, 100, 100, 250, 180}, {2, -300, -200, -300, -200}};
    state.marqueeActive = true;
    // Built from two points as a drag up and to the left gives them: the width is -60 and the
    // height -15, so the overlay meets a rectangle that is not normalised.
    state.marqueeRect = QRectF(QPointF(80, 70), QPointF(20, 55));
    overlay.applyState(state);
    const QImage image = picture(overlay);

    const std::filesystem::path reference =
        std::filesystem::path(TV_CANVAS_TEST_SOURCE_DIR) / "reference" / "overlay.png";
    // With this variable set, even to an empty value, the picture is written first and then read
    // back below, so such a run renews the reference instead of testing against the old one.
    if (std::getenv("TV_UPDATE_REFERENCE_IMAGES")) {
        std::filesystem::create_directories(reference.parent_path());
        ASSERT_TRUE(image.save(QString::fromStdString(reference.string()), "PNG"));
    }
    const QImage expected(QString::fromStdString(reference.string()));
    ASSERT_FALSE(expected.isNull()) << reference;
    // The overlay picture is premultiplied and the loaded PNG may have another format. Both are
    // brought to one format, so that the comparison is about pixels.
    EXPECT_EQ(image.convertToFormat(QImage::Format_ARGB32), expected.convertToFormat(QImage::Format_ARGB32));
}

TEST(CanvasOverlay, MarksBeyondTheEdgeDrawOnlyWhereTheirPenReaches) {
    // 10 pm per pixel; a point mark grows to 3 pixels and its pen reaches
    // 1.25 pixels further, so one just past the right edge still shows.
    hosttest::app();
    // Axes and readout are off, so two pictures can differ through their marks alone.
    const auto drawn = [](std::vector<OverlaySelectionMark> marks) {
        KLayoutCanvasOverlayHost overlay;
        overlay.resize(120, 90);
        overlay.setViewport({-600, -450, 600, 450}, 1.0, 3);
        CanvasOverlayState state;
        state.showAxes = false;
        state.showCursorReadout = false;
        state.selectionMarks = std::move(marks);
        overlay.applyState(state);
        return picture(overlay).convertToFormat(QImage::Format_ARGB32);
    };
    const QImage none = drawn({});
    struct Case {
        const char* name;
        OverlaySelectionMark mark;
        bool shows;
    };
    // World 610 is device (610 + 600) / 10 = 121. Grown to 3 pixels it starts at 119.5 and the pen
    // at 118.25, inside the 120 columns. World 650 is 125, which starts at 122.25 and stays out.
    // The last box has its outline outside on all four sides, so what shows is its filling.
    const std::vector<Case> cases = {
        {"inside", {1, 0, 0, 100, 100}, true},
        {"a point one pixel past the right edge", {1, 610, 0, 610, 0}, true},
        {"a point five pixels past the right edge", {1, 650, 0, 650, 0}, false},
        {"far below and left", {1, -9000, -9000, -8000, -8000}, false},
        {"wider than the view around it", {1, -900, -900, 900, 900}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(drawn({c.mark}) != none, c.shows) << c.name;
}

TEST(CanvasOverlay, ManyMarksDrawnOnAWorkerLookAsTheyDoDrawnHere) {
    // Overlapping boxes, points and marks across the edges.
    hosttest::app();
    std::vector<OverlaySelectionMark> marks;
    std::uint64_t id = 0;
    for (int i = 0; i < 12; ++i) {
        for (int j = 0; j < 9; ++j) {
            const std::int64_t x = -700 + i * 120;
            const std::int64_t y = -520 + j * 120;
            // Widths run 0, 70, 140 and heights 0, 90, which gives points, lines and boxes. A
            // width of 140 exceeds the step of 120, so such a box overlaps its right neighbour.
            // The columns start at -700, left of the view, and end at 620, right of it.
            marks.push_back({++id, x, y, x + (i % 3) * 70, y + (j % 2) * 90});
        }
    }
    const auto drawn = [&](std::size_t directUpTo) {
        // The limit is static and shared by every overlay, so it is saved here and put back before
        // returning; otherwise later tests would draw by another path.
        const std::size_t saved = KLayoutCanvasOverlayHost::marksDrawnDirectlyUpTo();
        // Set before applyState(). The limit is inclusive: 108 marks with a limit of 108 are drawn
        // directly, and with 0 they go to a worker.
        KLayoutCanvasOverlayHost::setMarksDrawnDirectlyUpTo(directUpTo);
        KLayoutCanvasOverlayHost overlay;
        overlay.resize(120, 90);
        overlay.setViewport({-600, -450, 600, 450}, 1.0, 3);
        CanvasOverlayState state;
        state.showAxes = false;
        state.showCursorReadout = false;
        state.selectionMarks = marks;
        overlay.applyState(state);
        QImage image = picture(overlay);
        // The first picture may be taken before the worker has finished, so this path waits with
        // the event loop running and then takes the picture again.
        if (directUpTo == 0) {
            EXPECT_TRUE(hosttest::spinUntil([&] { return !overlay.selectionMarksPending(); }));
            image = picture(overlay);
        }
        KLayoutCanvasOverlayHost::setMarksDrawnDirectlyUpTo(saved);
        return image.convertToFormat(QImage::Format_ARGB32);
    };
    const QImage here = drawn(marks.size());
    const QImage onWorker = drawn(0);
    ASSERT_EQ(here.size(), onWorker.size());
    int largest = 0;
    int painted = 0;
    for (int y = 0; y < here.height(); ++y) {
        for (int x = 0; x < here.width(); ++x) {
            const QRgb a = here.pixel(x, y);
            const QRgb b = onWorker.pixel(x, y);
            // Counts painted pixels, so that two blank pictures cannot pass as equal.
            painted += qAlpha(a) > 0;
            for (const int shift : {0, 8, 16, 24}) {
                // The shifts pick out blue, green, red and alpha. Both values become int before
                // the subtraction, since an unsigned 3 - 5 would wrap to a huge number.
                largest = std::max(largest, std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)));
            }
        }
    }
    EXPECT_GT(painted, 1000);
    EXPECT_LE(largest, 2) << "blending a layer of marks once rounds differently from blending each mark";
}

// Marks made on a worker are shown once made, unless other marks came
// meanwhile; a refresh that keeps the marks keeps them coming.
TEST(CanvasOverlay, MarksMadeOnAWorkerAreShownUnlessOthersCameMeanwhile) {
    hosttest::app();
    KLayoutCanvasOverlayHost overlay;
    overlay.resize(120, 90);
    overlay.setViewport({-600, -450, 600, 450}, 1.0, 3);
    const auto ids = [&] { return overlay.property("selectedDisplayIds").toList(); };
    // Two steps: the pool finishing means the marks are made, but they reach the overlay through a
    // posted event, which has to be delivered on this thread as well.
    const auto waitForWorkers = [] {
        backgroundPool().waitForDone();
        QCoreApplication::sendPostedEvents();
    };

    CanvasOverlayState made;
    made.makeSelectionMarks = [] { return std::vector<OverlaySelectionMark>{{1, 0, 0, 10, 10}, {2, 5, 5, 20, 20}}; };
    overlay.applyState(made);
    // Still pending however fast the worker is, because its result cannot arrive before this
    // thread handles events.
    EXPECT_TRUE(overlay.selectionMarksPending());
    EXPECT_FALSE(overlay.selectionMarksReady());
    EXPECT_TRUE(ids().isEmpty());
    // The new state has no marks of its own; the second argument tells the overlay to keep the
    // marks it has or is waiting for, so ids 1 and 2 still arrive.
    overlay.applyState(CanvasOverlayState(), true);
    waitForWorkers();
    EXPECT_EQ(ids(), (QVariantList{1ULL, 2ULL}));

    std::promise<void> gate;
    // Shared, because the lambda holding it goes into a std::function, which needs a callable that
    // can be copied; a plain future cannot be.
    std::shared_future<void> opened = gate.get_future().share();
    CanvasOverlayState late;
    late.makeSelectionMarks = [opened] {
        // Holds the worker back until the later state is in place, which fixes the order of events
        // without any sleeping.
        opened.wait();
        return std::vector<OverlaySelectionMark>{{7, 0, 0, 10, 10}};
    };
    overlay.applyState(late);
    CanvasOverlayState direct;
    direct.selectionMarks = {{9, 0, 0, 10, 10}};
    overlay.applyState(direct);
    // Has to come before waiting for the workers, or the pool would wait for a job that is itself
    // waiting for the gate.
    gate.set_value();
    waitForWorkers();
    // Mark 7 was finished last but belongs to a replaced state, so it is dropped and 9 stays.
    EXPECT_EQ(ids(), QVariantList{9ULL});
    EXPECT_FALSE(overlay.selectionMarksPending());
}

TEST(CanvasOverlayHostSide, OverlayCoversTheDrawingWidgetAfterResizes) {
    HostPtr host = hosttest::shownHost(200, 150);
    for (const QSize size : {QSize(320, 200), QSize(150, 260)}) {
        host->resize(size);
        QWidget* drawing = host->canvasWidget();
        ASSERT_TRUE(hosttest::spinUntil([&] {
            // Layout and overlay follow through events, hence the polling. Asking for the new size
            // too keeps the old, still matching geometry from passing before the resize has
            // arrived.
            return P::overlay(*host)->geometry() == QRect(drawing->mapTo(host.get(), QPoint(0, 0)), drawing->size()) &&
                   drawing->size() == size;
        })) << size.width();
    }
}

// Walks one host through several refreshes: flags off, marks made on a worker, flags on, a field
// at the number limits, and no tab at all. Each part changes the fake tab and pushes again, so the
// steps build on one another.
TEST(CanvasOverlayHostSide, RefreshTakesTheTabsFlagsDocumentAndValidSelection) {
    hosttest::app();
    FakeCanvasOwner owner;
    HostPtr host = makeHost();
    // The host is declared after the owner and so destroyed first, which means the owner never
    // deletes it as a child.
    host->setParent(&owner);
    host->setOwnerDialog(&owner);
    auto edb = std::make_shared<EdbViewerDocument>();
    owner.coord = false;
    owner.mousePoint = false;
    owner.workArea = true;
    owner.grid = false;
    owner.legend = false;
    // Position and size, not corners: 100 + 300 and 200 + 400 give the box 100, 200, 400, 600
    // expected below.
    owner.field = {100, 200, 300, 400};
    owner.edb = edb;
    // Entry 6 was not found and the third has display id 0, so neither becomes a mark; 5 and 3
    // stay in this order.
    owner.selection = {record(5, true, 1, 2, 3, 4), record(6, false, 1, 2, 3, 4), record(0, true, 1, 2, 3, 4),
                       record(3, true, 9, 9, 9, 9)};
    host->refreshOverlay();
    const CanvasOverlayState& state = P::overlay(*host)->state();
    EXPECT_FALSE(state.showAxes);
    EXPECT_FALSE(state.showCursorReadout);
    EXPECT_TRUE(state.showWorkArea);
    EXPECT_EQ(state.workArea, (CanvasPmBox{100, 200, 400, 600}));
    EXPECT_EQ(state.edbDocument, nullptr) << "outlines off";
    EXPECT_EQ(P::overlay(*host)->property("selectedDisplayIds").toList(), (QVariantList{5ULL, 3ULL}));
    EXPECT_EQ(state.selectionMarks[0].left, 1);
    EXPECT_EQ(state.selectionMarks[0].top, 4);
    EXPECT_EQ(host->view()->config_get("grid-visible"), "false");
    EXPECT_EQ(host->view()->config_get("grid-show-ruler"), "false");
    {
        // More marks than are drawn directly are made on a worker: the same
        // marks, shown once made.
        struct Restore {
            std::size_t saved = KLayoutCanvasOverlayHost::marksDrawnDirectlyUpTo();
            // Puts the shared limit back when the block ends, however it is left.
            ~Restore() { KLayoutCanvasOverlayHost::setMarksDrawnDirectlyUpTo(saved); }
        } restore;
        // Three usable marks against a limit of 1 send the work to a worker.
        KLayoutCanvasOverlayHost::setMarksDrawnDirectlyUpTo(1);
        owner.selection.push_back(record(8, true, 0, 0, 1, 1));
        host->refreshOverlay();
        EXPECT_FALSE(P::overlay(*host)->selectionMarksReady());
        EXPECT_TRUE(hosttest::spinUntil([&] { return !P::overlay(*host)->selectionMarksPending(); }));
        EXPECT_EQ(P::overlay(*host)->property("selectedDisplayIds").toList(), (QVariantList{5ULL, 3ULL, 8ULL}));
        EXPECT_EQ(P::overlay(*host)->state().selectionMarks[0].left, 1);
        // Takes the extra record out again, so the steps below see the selection set up at the
        // start.
        owner.selection.pop_back();
    }

    owner.edbOutlines = true;
    owner.grid = true;
    // Only the device position is given; the refresh has to work out the world position itself,
    // and overlay and host must agree on it.
    P::cursorDeviceX(*host) = 3;
    P::cursorDeviceY(*host) = 4;
    P::cursorDeviceValid(*host) = true;
    host->refreshOverlay();
    EXPECT_EQ(P::overlay(*host)->state().edbDocument, edb);
    EXPECT_EQ(host->view()->config_get("grid-visible"), "true");
    EXPECT_TRUE(P::overlay(*host)->state().cursorWorldValid);
    EXPECT_EQ(P::overlay(*host)->state().cursorWorldPmX, P::cursorWorldPmX(*host));

    // A main field reaching past the int64 range ends at its limit.
    owner.field = {std::numeric_limits<std::int64_t>::max() - 10, std::numeric_limits<std::int64_t>::min() + 5, 100,
                   -100};
    host->refreshOverlay();
    // Left plus 100 would pass the upper limit by 90 and is held at max; min + 5 - 100 would fall
    // below the lower one and is held at min. Neither sum may wrap round.
    EXPECT_EQ(P::overlay(*host)->state().workArea,
              (CanvasPmBox{std::numeric_limits<std::int64_t>::max() - 10, std::numeric_limits<std::int64_t>::min() + 5,
                           std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}));

    // Without a tab around it the defaults are pushed.
    host->setParent(nullptr);
    // Cutting the parent link is enough: the overlay goes back to its defaults, with axes on, an
    // empty work area and no marks.
    host->refreshOverlay();
    EXPECT_TRUE(P::overlay(*host)->state().showAxes);
    EXPECT_EQ(P::overlay(*host)->state().workArea, (CanvasPmBox{1, 1, 0, 0}));
    EXPECT_EQ(P::overlay(*host)->state().selectionMarks.size(), 0u);
}

TEST(CanvasOverlayHostSide, OverlayCapabilityNeedsTheGuiThreadADocumentAndALoadedFile) {
    DisplayDocument document("TOP");
    struct Case {
        const char* name;
        bool onWorker;
        bool bound;
        std::uint64_t loads;
        bool stop;
        int code;
        const char* text;
    };
    // The first row has a document and a loaded file, so code 3 can come from the thread alone.
    // The three rows after it each lack one thing and share code 1 with the same message.
    const Case cases[] = {
        {"off the GUI thread", true, true, 1, false, 3, "Overlay requires the GUI thread"},
        {"no document", false, false, 1, false, 1, "Overlay requires an active persistent document"},
        {"no file loaded", false, true, 0, false, 1, "Overlay requires an active persistent document"},
        {"stopped", false, true, 1, true, 1, "Overlay requires an active persistent document"},
        {"available", false, true, 1, false, 0, ""},
    };
    for (const Case& c : cases) {
        HostPtr host = makeHost();
        if (c.bound) P::boundDocument(*host) = &document;
        P::loadSerial(*host) = c.loads;
        if (c.stop) host->shutdown();
        CanvasCommandResult result;
        if (c.onWorker) {
            // join() comes before the result is read, so the write on the other thread is complete
            // by then.
            std::thread([&] { result = host->checkOverlayAvailable(); }).join();
        } else {
            result = host->checkOverlayAvailable();
        }
        EXPECT_EQ(result.code, c.code) << c.name;
        EXPECT_EQ(result.ok, c.code == 0) << c.name;
        EXPECT_EQ(result.message.toStdString(), c.text) << c.name;
    }
}
