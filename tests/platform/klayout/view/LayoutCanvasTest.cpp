// The canvas: viewport arithmetic, the viewport event, mouse input, the
// order of paint events, and the drawing thread.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ViewTestSupport.h"
#include "platform/klayout/Exception.h"
#include "platform/klayout/view/LayoutViewBase.h"

namespace {

using viewtest::ShownView;
using viewtest::spin;

// Receiver for viewport events. The count goes up before the optional callback runs, and both
// happen inside the event, so the callback sees the view as it is at that moment. Tests that need
// a count per step reset it themselves.
struct EventCounter : tl::Object {
    int count = 0;
    std::function<void()> also;
    void fired() {
        ++count;
        if (also) also();
    }
};

// Compares the four edges one by one, with an absolute tolerance.
void expectBoxNear(const db::DBox& got, const db::DBox& want, double tol, const std::string& what) {
    EXPECT_NEAR(got.left(), want.left(), tol) << what;
    EXPECT_NEAR(got.bottom(), want.bottom(), tol) << what;
    EXPECT_NEAR(got.right(), want.right(), tol) << what;
    EXPECT_NEAR(got.top(), want.top(), tol) << what;
}

// Lays n squares, each half a pitch wide, row by row on a grid with just enough columns for a
// square arrangement. For n = 100 and pitch 100 there are 10 columns, and the last box runs from
// (900, 900) to (950, 950), which is 0.9 to 0.95 in the view's units at a dbu of 0.001. The tests
// hand the returned pointer to add_layout and do not delete it.
lay::LayoutHandle* boxesLayout(int n, int pitch = 100) {
    auto* layout = new db::Layout();
    layout->dbu(0.001);
    const unsigned li = layout->insert_layer(db::LayerProperties(1, 0));
    const db::cell_index_type top = layout->add_cell("TOP");
    const int side = static_cast<int>(std::ceil(std::sqrt(double(n))));
    db::Shapes& shapes = layout->cell(top).shapes(li);
    for (int i = 0; i < n; ++i) {
        const int x = (i % side) * pitch, y = (i / side) * pitch;
        shapes.insert(db::Box(x, y, x + pitch / 2, y + pitch / 2));
    }
    layout->update();
    return new lay::LayoutHandle(layout, "boxes");
}

TEST(LayoutCanvas, ZoomBoxCentresAtSquarePixelsAndClamps) {
    ShownView v(256, 128);
    lay::LayoutViewBase& view = *v.view();
    struct Case {
        const char* what;
        db::DBox asked;
        db::DBox shown;
    };
    // The canvas is 256 by 128 pixels, so a shown box is twice as wide as high around the centre
    // asked for. A 10 by 10 box widens to 20 about x = 5, giving -5 to 15; a 40 by 2 box grows to
    // a height of 20 about y = 1, giving -9 to 11. The limits work out to 1e-7 and 1e7 units per
    // pixel.
    const std::vector<Case> cases = {
        {"height limits", db::DBox(0, 0, 10, 10), db::DBox(-5, 0, 15, 10)},
        {"width limits", db::DBox(0, 0, 40, 2), db::DBox(0, -9, 40, 11)},
        {"a point zooms to the finest scale", db::DBox(3, 3, 3, 3), db::DBox(3 - 128e-7, 3 - 64e-7, 3 + 128e-7, 3 + 64e-7)},
        {"a huge box zooms to the coarsest scale", db::DBox(-1e15, -1e15, 1e15, 1e15),
         db::DBox(-128e7, -64e7, 128e7, 64e7)},
        {"the centre stays within 1e12", db::DBox(5e12, 0, 5e12 + 256, 128), db::DBox(1e12 - 128, 0, 1e12 + 128, 128)},
    };
    for (const Case& c : cases) {
        view.zoom_box(c.asked);
        // The tolerance grows with the box, as the widths run from 2.56e-5 to 2.56e9. Near 1e12
        // neighbouring doubles are about 1.2e-4 apart, so there the horizontal edges must match
        // exactly.
        expectBoxNear(view.box(), c.shown, std::max(1e-9, 1e-12 * std::abs(c.shown.width())), c.what);
        // Device corners are the pixel centres at the box's corners.
        const db::DCplxTrans t = v.canvas()->viewport_trans();
        const db::DBox b = view.box();
        // World units per pixel. At a width of 20 this is 0.078125, so the centre of the first
        // pixel lies 0.0390625 inside the left edge. Device y counts upwards from the bottom row.
        const double upp = b.width() / 256;
        const struct {
            double dx, dy, wx, wy;
        } corners[] = {{0, 0, b.left() + upp / 2, b.bottom() + upp / 2},
                       {255, 0, b.right() - upp / 2, b.bottom() + upp / 2},
                       {255, 127, b.right() - upp / 2, b.top() - upp / 2},
                       {0, 127, b.left() + upp / 2, b.top() - upp / 2}};
        for (const auto& k : corners) {
            const db::DPoint d = t(db::DPoint(k.wx, k.wy));
            EXPECT_NEAR(d.x(), k.dx, 1e-6) << c.what;
            EXPECT_NEAR(d.y(), k.dy, 1e-6) << c.what;
            const db::DPoint w = t.inverted()(db::DPoint(k.dx, k.dy));
            EXPECT_NEAR(w.x(), k.wx, 1e-9 * std::max(1.0, std::abs(k.wx))) << c.what;
        }
    }
}

TEST(LayoutCanvas, ABoxAskedBeforeTheCanvasHasASizeIsAppliedLater) {
    // Qt needs its application object before the first widget is made.
    viewtest::app();
    db::Manager manager;
    lay::LayoutViewWidget widget(&manager, false, nullptr, nullptr, 0);
    lay::LayoutViewBase& view = *widget.view();
    view.zoom_box(db::DBox(0, 0, 10, 20));
    // With no canvas size to fit to, the view reports the box just as asked.
    EXPECT_EQ(view.box(), db::DBox(0, 0, 10, 20));
    widget.resize(100, 100);
    widget.show();
    spin(20);
    const db::DBox b = view.box();
    EXPECT_TRUE(b.contains(db::DPoint(0, 0)) && b.contains(db::DPoint(10, 20)));
    // On 100 by 100 pixels the 10 by 20 box is limited by its height, so it becomes 20 by 20 about
    // the same centre, x = 5.
    EXPECT_NEAR(b.height(), 20, 1e-9);
    EXPECT_NEAR((b.left() + b.right()) / 2, 5, 1e-9);
}

TEST(LayoutCanvas, ViewportEventOncePerChangeAlsoUnchanged) {
    ShownView v(200, 100);
    lay::LayoutViewBase& view = *v.view();
    view.add_layout(boxesLayout(100), true, true);
    EventCounter counter;
    v.canvas()->viewport_changed_event.add(&counter, &EventCounter::fired);
    // The event fires synchronously: the box is already the new one.
    db::DBox seen;
    // Stores the box from inside the event; comparing it after each step shows that the last event
    // came when the new box was already in place.
    counter.also = [&] { seen = view.box(); };
    QWidget* canvas = v.canvasWidget();
    struct Step {
        const char* what;
        std::function<void()> act;
        int events;
    };
    // The steps build on one another: each unchanged step repeats the one before it and still
    // expects an event. In the drag only the moves count, not the press or the release.
    const std::vector<Step> steps = {
        {"zoom_box", [&] { view.zoom_box(db::DBox(0, 0, 1, 1)); }, 1},
        {"zoom_box unchanged", [&] { view.zoom_box(db::DBox(0, 0, 1, 1)); }, 1},
        {"zoom_fit", [&] { view.zoom_fit(); }, 1},
        {"zoom_fit unchanged", [&] { view.zoom_fit(); }, 1},
        {"wheel step",
         [&] {
             // An angle delta of 120 is one notch of an ordinary mouse wheel.
             QWheelEvent e(QPointF(50, 50), canvas->mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, 120),
                           Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
             QCoreApplication::sendEvent(canvas, &e);
         },
         1},
        {"middle drag, two moves",
         [&] {
             QMouseEvent press(QEvent::MouseButtonPress, QPointF(10, 10), canvas->mapToGlobal(QPointF(10, 10)),
                               Qt::MiddleButton, Qt::MiddleButton, Qt::NoModifier);
             QCoreApplication::sendEvent(canvas, &press);
             for (int k = 1; k <= 2; ++k) {
                 // The moves go to (15, 13) and (20, 16). The release below is sent at the second
                 // position, so it brings no movement of its own.
                 const QPointF p(10 + 5 * k, 10 + 3 * k);
                 QMouseEvent move(QEvent::MouseMove, p, canvas->mapToGlobal(p), Qt::NoButton, Qt::MiddleButton,
                                  Qt::NoModifier);
                 QCoreApplication::sendEvent(canvas, &move);
             }
             QMouseEvent release(QEvent::MouseButtonRelease, QPointF(20, 16), canvas->mapToGlobal(QPointF(20, 16)),
                                 Qt::MiddleButton, Qt::NoButton, Qt::NoModifier);
             QCoreApplication::sendEvent(canvas, &release);
         },
         2},
        {"resize", [&] { canvas->resize(180, 90); }, 1},
    };
    for (const Step& s : steps) {
        // Reset for each step, so the expected numbers do not add up.
        counter.count = 0;
        s.act();
        EXPECT_EQ(counter.count, s.events) << s.what;
        EXPECT_EQ(seen, view.box()) << s.what;
    }
    v.canvas()->viewport_changed_event.remove(&counter, &EventCounter::fired);
    counter.count = 0;
    // This box differs from the current one, so a receiver that was still attached would count it.
    view.zoom_box(db::DBox(0, 0, 2, 2));
    EXPECT_EQ(counter.count, 0);
}

TEST(LayoutCanvas, WheelZoomsAboutTheCursorAndOtherButtonsDoNothing) {
    ShownView v(200, 100);
    lay::LayoutViewBase& view = *v.view();
    view.zoom_box(db::DBox(0, 0, 20, 10));
    QWidget* canvas = v.canvasWidget();
    // The expected zoom factors are 1.25, 0.8, 1.5625 and about 1.118. The view is not reset
    // between them, so each step starts from the box the last one left.
    for (const int delta : {120, -120, 240, 60}) {
        const QPointF cursor(37, 71);
        // Qt counts y downwards from the top and the viewport upwards from the bottom: at a height
        // of 100, cursor row 71 is device row 28.
        const db::DPoint device(cursor.x(), canvas->height() - 1 - cursor.y());
        // The world point under the cursor has to be taken before the wheel event. Mapped again
        // through the new viewport, it may be off by half a pixel at most.
        const db::DPoint world = v.canvas()->viewport_trans().inverted()(device);
        const double before = view.box().width();
        QWheelEvent e(cursor, canvas->mapToGlobal(cursor), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(canvas, &e);
        const db::DPoint after = v.canvas()->viewport_trans()(world);
        EXPECT_LE(std::hypot(after.x() - device.x(), after.y() - device.y()), 0.5) << delta;
        EXPECT_NEAR(before / view.box().width(), std::pow(1.25, delta / 120.0), 1e-9) << delta;
    }
    const db::DBox box = view.box();
    EventCounter counter;
    v.canvas()->viewport_changed_event.add(&counter, &EventCounter::fired);
    // Each button goes through a whole drag of 50 by 30 pixels, so any panning or zooming would
    // show in the box or in the event count.
    for (const Qt::MouseButton button : {Qt::LeftButton, Qt::RightButton}) {
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(10, 10), canvas->mapToGlobal(QPointF(10, 10)), button,
                          button, Qt::NoModifier);
        QCoreApplication::sendEvent(canvas, &press);
        QMouseEvent move(QEvent::MouseMove, QPointF(60, 40), canvas->mapToGlobal(QPointF(60, 40)), Qt::NoButton,
                         button, Qt::NoModifier);
        QCoreApplication::sendEvent(canvas, &move);
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(60, 40), canvas->mapToGlobal(QPointF(60, 40)), button,
                            Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(canvas, &release);
    }
    EXPECT_EQ(view.box(), box);
    EXPECT_EQ(counter.count, 0);
}

// Records UpdateRequest and Paint of the watched widgets, in arrival order.
class PaintRecorder : public QObject {
public:
    // Must be set before the filter is installed, as the first recorded event writes through it.
    std::vector<std::string>* log = nullptr;
    std::map<QObject*, std::string> names;

protected:
    // Qt calls the filter before the widget handles the event, so an entry marks arrival, not
    // completion. Returning false lets the event go on to the widget.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::UpdateRequest || event->type() == QEvent::Paint) {
            log->push_back(names[watched] + (event->type() == QEvent::Paint ? " Paint" : " UpdateRequest"));
        }
        return false;
    }
};

TEST(LayoutCanvas, ARepaintReachesHostViewWidgetAndCanvasInThatOrder) {
    viewtest::app();
    // Declared before the host, so it is destroyed after it and the view widget, a child of the
    // host, never outlives the manager.
    db::Manager manager;
    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* widget = new lay::LayoutViewWidget(&manager, false, nullptr, &host, 0xF20);
    layout->addWidget(widget);
    host.resize(200, 150);
    host.show();
    spin(30);
    // Qt need not paint what lies beneath an opaque child. With these attributes set, the host and
    // the view might get no Paint event and the order expected below would not appear.
    EXPECT_FALSE(widget->testAttribute(Qt::WA_OpaquePaintEvent));
    EXPECT_FALSE(widget->autoFillBackground());
    EXPECT_FALSE(widget->view()->canvas()->widget()->testAttribute(Qt::WA_OpaquePaintEvent));
    EXPECT_FALSE(widget->view()->canvas()->widget()->autoFillBackground());

    std::vector<std::string> log;
    PaintRecorder recorder;
    recorder.log = &log;
    QWidget* canvas = widget->view()->canvas()->widget();
    recorder.names = {{&host, "host"}, {widget, "view"}, {canvas, "canvas"}};
    // The casts give the list a single element type, which the range loop needs.
    for (QObject* o : {static_cast<QObject*>(&host), static_cast<QObject*>(widget), static_cast<QObject*>(canvas)}) {
        o->installEventFilter(&recorder);
    }
    // Let the paints of showing the window pass before recording.
    for (std::size_t seen = 0, rounds = 0; rounds < 50; ++rounds) {
        spin(20);
        // Ends after a round that added nothing, but not before the fourth, and gives up waiting
        // after 50 rounds.
        if (log.size() == seen && rounds > 2) break;
        seen = log.size();
    }
    log.clear();
    EventCounter listener;
    // Posts an event from inside the viewport event. Its place at the front of the log shows that
    // work queued by a listener runs before the repaint.
    listener.also = [&] {
        QMetaObject::invokeMethod(&host, [&] { log.push_back("queued"); }, Qt::QueuedConnection);
    };
    widget->view()->canvas()->viewport_changed_event.add(&listener, &EventCounter::fired);
    widget->view()->zoom_box(db::DBox(0, 0, 5, 5));
    spin(50);
    const std::vector<std::string> expected = {"queued", "host UpdateRequest", "host Paint", "view Paint",
                                               "canvas Paint"};
    // What the embedding sees, kept in the test report.
    std::string joined;
    for (const std::string& e : log) joined += (joined.empty() ? "" : ", ") + e;
    ::testing::Test::RecordProperty("paint_events", joined);
    // Guards the begin() + 5 below. Further events may follow; only the first five are compared.
    ASSERT_GE(log.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 5), expected) << ::testing::PrintToString(log);
    widget->view()->canvas()->viewport_changed_event.remove(&listener, &EventCounter::fired);
}

TEST(LayoutCanvas, StopCancelsAndWaitsAndLateDrawingsNeverCount) {
    ShownView v(512, 512);
    lay::LayoutViewBase& view = *v.view();
    // Grid lines would put other colours into empty space, and the check below expects it all
    // white.
    view.config_set("grid-visible", "false");
    // A million boxes on a grid of 1000 by 1000, to keep the drawing thread busy; they end at
    // 39.98 in view units.
    view.add_layout(boxesLayout(1000000, 40), true, true);
    lay::LayerPropertiesList list = view.get_properties();
    list[0].set_dither_pattern(lay::PatternSolid);
    // The list is a copy, so the changed pattern reaches the view only when it is set again.
    view.set_properties(list);
    lay::LayoutCanvas& canvas = *v.canvas();

    // stop in the middle of a big drawing: cancelled, nothing pending, no
    // finished flag, and a later redraw still finishes.
    // Whether the drawing thread is still busy after the start has run is up
    // to the scheduler, so the drawing counts from its queued start.
    view.zoom_fit();
    EXPECT_TRUE(canvas.is_drawing());
    QCoreApplication::processEvents();  // runs the queued start
    view.stop();
    EXPECT_FALSE(canvas.is_drawing());
    spin(30);
    // The events handled in between would have delivered a late result of the cancelled drawing.
    EXPECT_FALSE(canvas.drawing_finished());
    view.redraw();
    EXPECT_TRUE(viewtest::waitDrawn(&canvas));

    // A new viewport while the old one is drawn: only the new picture
    // counts. The new box is empty space, so its picture is all white.
    view.zoom_fit();
    QCoreApplication::processEvents();
    view.zoom_box(db::DBox(-1000, -1000, -900, -900));
    bool first = true;
    ASSERT_TRUE(viewtest::waitDrawn(&canvas));
    const QImage img = canvas.image();
    // Looks at every seventh pixel in both directions, and the mask leaves out alpha. The first
    // pixel that is not white ends both loops.
    for (int y = 0; y < img.height() && first; y += 7) {
        for (int x = 0; x < img.width(); x += 7) {
            if ((img.pixel(x, y) & 0xffffffu) != 0xffffffu) {
                first = false;
                break;
            }
        }
    }
    EXPECT_TRUE(first) << "the finished flag came with the old viewport's picture";

    // 100 redraws in a row finish once.
    for (int i = 0; i < 100; ++i) {
        view.redraw();
        // Letting events through on every tenth redraw mixes requests that pile up with drawings
        // that are started and then replaced.
        if (i % 10 == 0) QCoreApplication::processEvents();
    }
    EXPECT_TRUE(viewtest::waitDrawn(&canvas));
    spin(200);
    // waitDrawn() has already seen the one finish. A second one arriving during the wait would
    // raise the flag again.
    EXPECT_FALSE(canvas.drawing_finished());
}

// Pictures pass from the drawing thread to the GUI thread and back to be
// drawn into again: each one shows its own viewport whole, and a picture
// someone still holds is never drawn over.
TEST(LayoutCanvas, PicturesDrawnAgainShowTheirOwnViewportAndHeldOnesStay) {
    ShownView v(256, 256);
    lay::LayoutViewBase& view = *v.view();
    view.config_set("grid-visible", "false");
    view.add_layout(boxesLayout(400, 40), true, true);
    lay::LayoutCanvas& canvas = *v.canvas();
    const auto allWhite = [](const QImage& img) {
        for (int y = 0; y < img.height(); ++y) {
            for (int x = 0; x < img.width(); ++x) {
                if ((img.pixel(x, y) & 0xffffffu) != 0xffffffu) return false;
            }
        }
        return true;
    };

    view.zoom_fit();
    ASSERT_TRUE(viewtest::waitDrawn(&canvas));
    // QImage shares its pixels when copied, so this stands for the picture a caller keeps, while
    // copy() below makes a separate one to compare with. Drawing into the shared pixels would
    // change the first and not the second.
    const QImage held = canvas.image();
    const QImage fitted = held.copy();
    // If the fitted picture were blank, the comparisons below could not tell the two viewports
    // apart.
    ASSERT_FALSE(allWhite(fitted));
    // Switching between empty space and the full layout leaves traces of the previous picture
    // visible if a reused one is not cleared entirely.
    for (int round = 0; round < 4; ++round) {
        view.zoom_box(db::DBox(-1000, -1000, -900, -900));
        ASSERT_TRUE(viewtest::waitDrawn(&canvas));
        EXPECT_TRUE(allWhite(canvas.image())) << "round " << round;
        view.zoom_fit();
        ASSERT_TRUE(viewtest::waitDrawn(&canvas));
        EXPECT_EQ(canvas.image(), fitted) << "round " << round;
        EXPECT_EQ(held, fitted) << "a picture still held was drawn over in round " << round;
    }
}

TEST(LayoutCanvas, DeletingTheWidgetWhileItDrawsIsSafe) {
    for (int round = 0; round < 3; ++round) {
        ShownView v(300, 300);
        v.view()->add_layout(boxesLayout(300000, 40), true, true);
        v.view()->zoom_fit();
        EXPECT_TRUE(v.canvas()->is_drawing());  // from its queued start; the thread may finish early on a busy machine
        QCoreApplication::processEvents();
        // Waits 0, 5 and 10 in turn, so the deletion meets the drawing at different stages.
        spin(round * 5);
        delete v.widget;  // stops and joins the drawing thread; queued results die with it
        // The view helper lives on to the end of the round and must not keep a pointer to the
        // deleted widget.
        v.widget = nullptr;
        // Handles events after the deletion, when a result still queued for the old canvas would
        // be delivered.
        spin(20);
    }
}

}  // namespace
