// Viewport commands and generations, the host's event filter and the
// listener that brings the view's viewport event back to the host.

#include <QCryptographicHash>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

#include <cmath>
#include <limits>
#include <thread>

#include "CanvasDocuments.h"
#include "CanvasHostTestSupport.h"
#include "platform/klayout/view/FaultSwitch.h"
#include "platform/klayout/view/LayoutCanvas.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"

using hosttest::HostPtr;
using hosttest::makeHost;
using P = CanvasHostProbe;

namespace {

// These are the ends of the int64 range, which the picometre conversion clamps to when a finite
// micron value does not fit.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The position serves as both local and global position. `button` is the one that changed and
// `buttons` the ones held at the time of the event, so a drag move passes Qt::NoButton with the
// held button in `buttons`, and a release leaves the released button out of `buttons`.
QMouseEvent mouse(QEvent::Type type, QPointF pos, Qt::MouseButton button, Qt::MouseButtons buttons) {
    return QMouseEvent(type, pos, pos, button, buttons, Qt::NoModifier);
}

// The turn goes into the angle delta and the pixel delta stays empty, as with an ordinary mouse
// wheel. Qt counts the angle in eighths of a degree, so 120 is one 15 degree notch.
QWheelEvent wheel(QPointF pos, int delta) {
    return QWheelEvent(pos, pos, QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
}

// The host's filter for an event of its drawing widget: true when consumed.
bool filter(KLayoutPersistentCanvasHost& host, QEvent& event) {
    return CanvasHostProbe::filterEvent(host, host.canvasWidget(), event);
}

// A host whose selection precondition holds: bound document, valid aligned index.
struct SelectableHost {
    // Declared before the host on purpose: members are destroyed in reverse order, so the document
    // outlives the host that keeps a raw pointer to it. That pointer also means a SelectableHost
    // must not be copied or moved.
    DisplayDocument document = canvastest::tableDocument({{canvastest::polygonPart(canvastest::rect(0, 0, 1000, 1000))}});
    HostPtr host = makeHost();
    SelectableHost() {
        // The precondition is put together by writing the host's state directly. No layout is
        // loaded, so identityAligned is simply asserted here and a test can withdraw it again by
        // setting it to false.
        host->setDocumentActive(true);
        P::boundDocument(*host) = &document;
        host->hostSideRecord().identityIndex = canvastest::tableIndex(document);
        host->hostSideRecord().identityAligned = true;
    }
};

}  // namespace

TEST(CanvasViewport, MicronsBecomePicometresRoundedHalfAwayAndSaturated) {
    // One micron is 10^6 pm, so 0.0000005 is half a picometre and goes to 1, and its negative to
    // -1. 9.2e12 microns is 9.2e18 pm and still fits below 2^63, about 9.223e18, while 9.3e12
    // clamps. Infinities and NaN do not clamp but give 0.
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double microns;
        std::int64_t pm;
    } cases[] = {
        {-0.0000005, -1},  {0.0000005, 1},    {0.0, 0},          {1.5, 1500000},    {2.0, 2000000},
        {inf, 0},          {-inf, 0},         {std::nan(""), 0}, {9.3e12, kMax},    {-9.3e12, kMin},
        {1e300, kMax},     {-1e300, kMin},    {9.2e12, 9200000000000000000},
    };
    for (const auto& c : cases) EXPECT_EQ(canvasMicronsToPm(c.microns), c.pm) << c.microns;

    HostPtr host = makeHost();
    // The same conversion is applied to each edge of the live view box, in the order left, bottom,
    // right, top.
    host->view()->zoom_box(db::DBox(-0.0000005, 0, 1.5, 2));
    EXPECT_EQ(host->viewBoxPm(), (CanvasPmBox{-1, 0, 1500000, 2000000}));
}

TEST(CanvasViewport, SignatureHashesTheFourValuesAsLittleEndianInt64) {
    // A default box is four zeros of eight bytes, so the hash input is 32 zero bytes and not an
    // empty array.
    EXPECT_EQ(KLayoutPersistentCanvasHost::viewportSignature({}),
              QCryptographicHash::hash(QByteArray(32, '\0'), QCryptographicHash::Sha256));
    QByteArray bytes;
    // The bytes are written out by hand so that the expectation does not depend on the byte order
    // of the machine running the test. The second value, -2, is in two's complement 0xfe followed
    // by seven 0xff.
    for (std::uint8_t b : {1, 0, 0, 0, 0, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,  //
                           3, 0, 0, 0, 0, 0, 0, 0, 4,    0,    0,    0,    0,    0,    0,    0}) {
        bytes.append(static_cast<char>(b));
    }
    const QByteArray expected = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
    EXPECT_EQ(KLayoutPersistentCanvasHost::viewportSignature({1, -2, 3, 4}), expected);
    EXPECT_EQ(expected.size(), 32);
}

TEST(CanvasViewport, ZoomToBoxStartsAGenerationWhoseTokenHoldsTheLiveBox) {
    HostPtr host = hosttest::shownHost();
    EXPECT_FALSE(host->zoomToBoxPm({0, 0, 1000000, 1000000})) << "inactive";
    host->setDocumentActive(true);
    // Left and right are both 5: a box without width is refused even on an active host. The
    // counter below shows that neither refusal used up a generation number.
    EXPECT_FALSE(host->zoomToBoxPm({5, 0, 5, 1000000}));
    EXPECT_EQ(P::viewportGenerationCounter(*host), 0u);

    ASSERT_TRUE(host->zoomToBoxPm({0, 0, 1000000, 1000000}));
    // The number is handed out inside the call, but the token is filled in later from the event
    // loop. Until then the token still shows generation 0 and the pending flag bridges the gap.
    EXPECT_EQ(P::currentGeneration(*host), 1u);
    EXPECT_TRUE(P::programmaticViewportPending(*host));
    EXPECT_EQ(P::tokenGeneration(*host), 0u);
    ASSERT_TRUE(hosttest::spinUntil([&] { return P::tokenGeneration(*host) == 1; }));
    const CanvasPmBox live = host->viewBoxPm();
    // The view keeps its aspect: the live box is wider than the one asked for.
    EXPECT_NE(live, (CanvasPmBox{0, 0, 1000000, 1000000}));
    // The token describes what the view really shows, not what was requested, so box and signature
    // are both compared with the live box. Capturing it also ends the pending state.
    EXPECT_EQ(P::tokenBox(*host), live);
    EXPECT_EQ(P::tokenSignature(*host), KLayoutPersistentCanvasHost::viewportSignature(live));
    EXPECT_FALSE(P::programmaticViewportPending(*host));

    // A view that throws refuses the zoom instead of letting the exception out.
    lay::FaultSwitch::arm("zoom_box", 1, lay::FaultSwitch::Action::Throw);
    EXPECT_FALSE(host->zoomToBoxPm({0, 0, 2000000, 2000000}));
    // Disarmed before the view is used again, so the fault cannot reach the fit below.
    lay::FaultSwitch::clear();
    // The refused zoom has to take its pending flag back, since no viewport event will arrive to
    // clear it.
    EXPECT_FALSE(P::programmaticViewportPending(*host));
    EXPECT_EQ(host->viewBoxPm(), live);
    // Read after the refused zoom, so the check on the fit holds whether or not that attempt used
    // up a number.
    const std::uint64_t counter = P::viewportGenerationCounter(*host);

    // A fit moves the view but starts no generation.
    hosttest::addSquareLayout(host->view());
    ASSERT_TRUE(host->zoomFit());
    // Gives queued viewport calls time to run; without it an unchanged counter could just mean
    // that nothing had been processed yet.
    hosttest::spin(50);
    EXPECT_EQ(P::viewportGenerationCounter(*host), counter);
    EXPECT_NE(host->viewBoxPm(), live);
}

TEST(CanvasViewport, OneWheelStepStartsExactlyOneGeneration) {
    HostPtr host = hosttest::shownHost();
    host->setDocumentActive(true);
    // Lets whatever showing and activating the host has queued run first, so that it is contained
    // in `before` and not mistaken for an effect of the wheel.
    hosttest::spin(50);
    const std::uint64_t before = P::viewportGenerationCounter(*host);
    QWheelEvent step = wheel(QPointF(50, 40), 120);
    // Sent through Qt rather than through filter(), so the step takes the whole way: the host's
    // filter, then the view, then the viewport event back to the host.
    QCoreApplication::sendEvent(host->canvasWidget(), &step);
    EXPECT_TRUE(P::interactionPending(*host));
    hosttest::spin(100);
    // Counter and token must both have moved by one. A higher counter would mean that one step had
    // been split into several generations, a lower token that the last one was not captured.
    EXPECT_EQ(P::viewportGenerationCounter(*host), before + 1);
    EXPECT_EQ(P::tokenGeneration(*host), before + 1);
    EXPECT_FALSE(P::interactionPending(*host));
    EXPECT_EQ(P::cursorDeviceX(*host), 50);
    EXPECT_EQ(P::cursorDeviceY(*host), 40);
}

TEST(CanvasViewport, AnInactiveHostSwallowsEveryInputType) {
    HostPtr host = makeHost();
    const QEvent::Type types[] = {
        QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseButtonDblClick, QEvent::MouseMove,
        QEvent::KeyPress,         QEvent::KeyRelease,         QEvent::Wheel,               QEvent::ShortcutOverride,
        QEvent::TabletMove,       QEvent::TabletPress,        QEvent::TabletRelease,       QEvent::NativeGesture,
        QEvent::Gesture,
    };
    for (QEvent::Type type : types) {
        // A bare QEvent carries nothing but its type. The inactive branch must therefore decide
        // before it casts to a mouse, key or wheel event, because such a cast would read past this
        // object.
        QEvent event(type);
        // A new QEvent starts out accepted. Ignoring it first makes the later isAccepted() prove
        // that the filter accepted it.
        event.ignore();
        EXPECT_TRUE(CanvasHostProbe::filterEvent(*host, host->canvasWidget(), event)) << type;
        EXPECT_TRUE(event.isAccepted()) << type;
    }
    // Swallowed input leaves no trace: no interaction is pending and no cursor position was
    // recorded, although presses, moves and wheel events went through.
    EXPECT_FALSE(P::interactionPending(*host));
    EXPECT_FALSE(P::cursorDeviceValid(*host));
    // Other widgets and other event types pass.
    QEvent enter(QEvent::Enter);
    EXPECT_FALSE(CanvasHostProbe::filterEvent(*host, host->canvasWidget(), enter));
    QEvent press(QEvent::MouseButtonPress);
    // The host is still inactive here, so this press passes because of the widget it is aimed at,
    // not because of the host's state.
    EXPECT_FALSE(CanvasHostProbe::filterEvent(*host, P::viewWidgetOf(*host), press));
}

TEST(CanvasViewport, APreparedNativeHostSwallowsRightButtonAndContextMenu) {
    HostPtr host = makeHost();
    host->setDocumentActive(true);
    host->setPreparedNativeMode(true);
    QMouseEvent rightPress = mouse(QEvent::MouseButtonPress, {5, 5}, Qt::RightButton, Qt::RightButton);
    QMouseEvent rightMove = mouse(QEvent::MouseMove, {9, 5}, Qt::NoButton, Qt::RightButton);
    QMouseEvent rightRelease = mouse(QEvent::MouseButtonRelease, {9, 5}, Qt::RightButton, Qt::NoButton);
    QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(9, 5), QPoint(9, 5));
    const std::uint64_t serial = P::contextRequestSerial(*host);
    for (QEvent* event : std::initializer_list<QEvent*>{&rightPress, &rightMove, &rightRelease, &menu}) {
        // Both flags are raised anew before each event, so each of the four has to clear them by
        // itself and cannot profit from the one before.
        host->hostSideRecord().rightPressed = true;
        host->hostSideRecord().marqueeActive = true;
        EXPECT_TRUE(filter(*host, *event)) << event->type();
        EXPECT_FALSE(host->hostSideRecord().rightPressed) << event->type();
        EXPECT_FALSE(host->hostSideRecord().marqueeActive) << event->type();
    }
    EXPECT_EQ(P::contextRequestSerial(*host), serial) << "no context request in a preview";
    QMouseEvent leftPress = mouse(QEvent::MouseButtonPress, {5, 5}, Qt::LeftButton, Qt::LeftButton);
    EXPECT_FALSE(filter(*host, leftPress));
    EXPECT_FALSE(host->hostSideRecord().leftArmed) << "no selection in a preview";
}

TEST(CanvasViewport, RightButtonContextMenuAndLeftReleaseOnAPersistentDocument) {
    HostPtr host = makeHost();
    host->setDocumentActive(true);
    CanvasHostSideRecord& record = host->hostSideRecord();
    QMouseEvent press = mouse(QEvent::MouseButtonPress, {7.5, 3.4}, Qt::RightButton, Qt::RightButton);
    EXPECT_TRUE(filter(*host, press));
    EXPECT_TRUE(record.rightPressed);
    // The position is rounded to the nearest pixel: 7.5 becomes 8 and 3.4 becomes 3.
    EXPECT_EQ(record.rightPressX, 8);
    EXPECT_EQ(record.rightPressY, 3);
    // This move reports no held button at all. It is consumed because of the flag in the host's
    // record, which stays set until a release, a context menu or a leave clears it.
    QMouseEvent move = mouse(QEvent::MouseMove, {20, 20}, Qt::NoButton, Qt::NoButton);
    EXPECT_TRUE(filter(*host, move)) << "consumed while the right button counts as pressed";
    QMouseEvent release = mouse(QEvent::MouseButtonRelease, {20, 20}, Qt::RightButton, Qt::NoButton);
    EXPECT_TRUE(filter(*host, release));
    EXPECT_FALSE(record.rightPressed);

    // Set by hand to stand for a press whose release has not been seen; the context menu event
    // then clears the flag and raises exactly one request.
    record.rightPressed = true;
    const std::uint64_t serial = P::contextRequestSerial(*host);
    QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(20, 20), QPoint(20, 20));
    EXPECT_TRUE(filter(*host, menu));
    EXPECT_FALSE(record.rightPressed);
    EXPECT_EQ(P::contextRequestSerial(*host), serial + 1);

    // Reset so that the flag found after the release can come from that release alone. The event
    // itself is passed on to the view.
    P::interactionPending(*host) = false;
    QMouseEvent leftRelease = mouse(QEvent::MouseButtonRelease, {20, 20}, Qt::LeftButton, Qt::NoButton);
    EXPECT_FALSE(filter(*host, leftRelease));
    EXPECT_TRUE(P::interactionPending(*host));

    QEvent leave(QEvent::Leave);
    // The three gesture flags are set together, and one leave has to drop them all along with the
    // cursor position. Unlike the left release it does not mark an interaction as pending.
    record.leftArmed = record.rightPressed = record.marqueeActive = true;
    P::interactionPending(*host) = false;
    EXPECT_FALSE(filter(*host, leave));
    EXPECT_FALSE(record.leftArmed || record.rightPressed || record.marqueeActive);
    EXPECT_FALSE(P::cursorDeviceValid(*host));
    EXPECT_FALSE(P::interactionPending(*host));
}

TEST(CanvasViewport, EscapeClearsTheOwnersSelectionOnlyWhenThereIsOne) {
    HostPtr host = makeHost();
    host->setDocumentActive(true);
    FakeCanvasOwner owner;
    host->setOwnerDialog(&owner);
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    EXPECT_FALSE(filter(*host, escape)) << "nothing selected: the key passes on";
    EXPECT_TRUE(owner.selectCalls.empty());

    owner.selectDisplayIds({5}, false);
    // Filling the fake owner's selection goes through the call it records, so the log is emptied
    // to leave just the one Escape makes.
    owner.selectCalls.clear();
    QKeyEvent again(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    EXPECT_TRUE(filter(*host, again));
    ASSERT_EQ(owner.selectCalls.size(), 1u);
    // Clearing is a selection of no ids that is not additive, which replaces what was there. An
    // additive call with no ids would leave shape 5 selected.
    EXPECT_TRUE(owner.selectCalls[0].ids.empty());
    EXPECT_FALSE(owner.selectCalls[0].additive);
    EXPECT_TRUE(owner.selection.empty());
}

TEST(CanvasViewport, ALeftDragBeyondThreePixelsStartsTheMarqueeOnlyWhenArmed) {
    SelectableHost s;
    KLayoutPersistentCanvasHost& host = *s.host;
    CanvasHostSideRecord& record = host.hostSideRecord();
    QMouseEvent press = mouse(QEvent::MouseButtonPress, {10, 10}, Qt::LeftButton, Qt::LeftButton);
    // The press arms the selection but is not consumed, so the view sees it too.
    EXPECT_FALSE(filter(host, press));
    EXPECT_TRUE(record.leftArmed);
    // From (10, 10) to (13, 13) is 3 pixels on either axis and about 4.2 in a straight line. No
    // marquee starts, so the limit applies per axis and has to be exceeded, as the 4 pixels in y
    // do in the next move.
    QMouseEvent near = mouse(QEvent::MouseMove, {13, 13}, Qt::NoButton, Qt::LeftButton);
    filter(host, near);
    EXPECT_FALSE(record.marqueeActive);
    QMouseEvent far = mouse(QEvent::MouseMove, {10, 14}, Qt::NoButton, Qt::LeftButton);
    filter(host, far);
    EXPECT_TRUE(record.marqueeActive);
    EXPECT_EQ(record.marqueeEndY, 14);
    KLayoutCanvasOverlayHost* overlay = P::overlay(host);
    EXPECT_TRUE(overlay->property("marqueeActive").toBool());
    // The rectangle spans from the press to the current position. A purely vertical drag gives
    // width 0 and height 4, and it is kept as it is.
    EXPECT_EQ(overlay->property("marqueeLogicalRect").toRectF(), QRectF(10, 10, 0, 4));

    // Without the selection precondition the press does not arm.
    host.hostSideRecord().identityAligned = false;
    // No release ended the first drag, so leftArmed and marqueeActive are still set. The refused
    // press has to clear the old state, not just refrain from arming.
    QMouseEvent press2 = mouse(QEvent::MouseButtonPress, {10, 10}, Qt::LeftButton, Qt::LeftButton);
    filter(host, press2);
    EXPECT_FALSE(record.leftArmed);
    filter(host, far);
    EXPECT_FALSE(record.marqueeActive);
}

TEST(CanvasEventListener, SubscribesOnceAndRefusesWithoutCanvasHostOrGuiThread) {
    HostPtr host = makeHost();
    lay::LayoutCanvas* canvas = host->canvas();
    // The one receiver is the host's own listener; the counts below are relative to it.
    ASSERT_EQ(canvas->viewport_changed_event.receivers(), 1u);
    KLayoutCanvasEventListener listener(host.get(), canvas);
    EXPECT_TRUE(listener.subscribe());
    // Subscribing again reports success without adding a second receiver; otherwise one viewport
    // change would be handled twice. Unsubscribing twice is equally harmless and leaves the host's
    // own subscription in place.
    EXPECT_TRUE(listener.subscribe());
    EXPECT_EQ(canvas->viewport_changed_event.receivers(), 2u);
    listener.unsubscribe();
    listener.unsubscribe();
    EXPECT_EQ(canvas->viewport_changed_event.receivers(), 1u);
    EXPECT_TRUE(P::listener(*host)->isSubscribed());

    KLayoutCanvasEventListener noCanvas(host.get(), nullptr);
    EXPECT_FALSE(noCanvas.subscribe());
    // A plain QObject plays the host and is deleted before the listener subscribes, so the
    // listener has to notice that its host no longer exists.
    auto gone = std::make_unique<QObject>();
    KLayoutCanvasEventListener noHost(gone.get(), canvas);
    gone.reset();
    EXPECT_FALSE(noHost.subscribe());
    KLayoutCanvasEventListener offThread(host.get(), canvas);
    // Starts as true so that false can only come from the refused call. The join comes before the
    // check, so the variable is not read while the thread may write it.
    bool subscribed = true;
    std::thread([&] { subscribed = offThread.subscribe(); }).join();
    EXPECT_FALSE(subscribed);
    EXPECT_EQ(canvas->viewport_changed_event.receivers(), 1u);
}

TEST(CanvasEventListener, QueuedCallsAfterShutdownOrDeletionDoNothing) {
    HostPtr host = makeHost();
    host->setDocumentActive(true);
    ASSERT_TRUE(host->zoomToBoxPm({0, 0, 1000000, 1000000}));
    // Shutdown comes before the event loop has had a turn, so the viewport call queued by the zoom
    // is delivered to a host already stopped.
    host->shutdown();
    hosttest::spin(30);
    EXPECT_EQ(P::tokenGeneration(*host), 0u) << "the queued viewport call found the host stopped";

    // Deleted with a viewport call and an overlay placement still queued.
    HostPtr doomed = makeHost();
    doomed->setDocumentActive(true);
    ASSERT_TRUE(doomed->zoomToBoxPm({0, 0, 2000000, 1000000}));
    doomed->resize(300, 200);
    // Qt holds back the resize event of a hidden widget until it is shown, so one is sent by hand
    // to get the overlay placement queued.
    QResizeEvent resize(QSize(300, 200), QSize(100, 100));
    QCoreApplication::sendEvent(doomed.get(), &resize);
    KLayoutCanvasEventListener stray(doomed.get(), doomed->canvas());
    doomed.reset();
    // Calls the handler directly, without a subscription, after the host is gone. Nothing is
    // compared from here on: the test passes if neither this call nor the queued ones touch the
    // deleted host.
    stray.onCanvasViewportEvent();
    hosttest::spin(30);
}
