// The host frame: construction on the GUI thread only, its members after
// construction, the one-way shutdown, activation, destruction from another
// thread, the selection precondition and the refusals of every entry.

#include <QCoreApplication>
#include <QPointer>
#include <QThread>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "CanvasDocuments.h"
#include "CanvasHostTestSupport.h"
#include "TestSupport.h"
#include "platform/klayout/Manager.h"
#include "platform/klayout/view/Plugin.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"

using hosttest::HostPtr;
using hosttest::makeHost;
using P = CanvasHostProbe;

namespace {

// Joins before returning, so a lambda that captures locals by reference stays valid, and what it
// wrote can be read right after the call. The calling thread is blocked meanwhile, so f must not
// wait for the GUI event loop; the destruction test below starts its own thread for that reason.
template <class F>
void onWorker(F&& f) {
    std::thread worker(std::forward<F>(f));
    worker.join();
}

}  // namespace

// Runs in a process of its own, because Qt allows one application object at a time. The
// application here is a bare QCoreApplication, so even the thread that made it must not count as a
// GUI thread, and create has to yield null instead of a host.
TV_CHILD_TEST(CanvasHostUnderBareCoreApplication) {
    int argc = 1;
    // QCoreApplication refers to argc and argv for its whole life, so they are locals declared
    // before it and destroyed after it.
    char name[] = "bare";
    char* argv[] = {name, nullptr};
    QCoreApplication core(argc, argv);
    EXPECT_FALSE(KLayoutPersistentCanvasHost::isGuiThread());
    EXPECT_EQ(KLayoutPersistentCanvasHost::create(), nullptr);
}

TEST(CanvasHostFrame, CreateIsRefusedOffTheGuiThreadAndUnderABareCoreApplication) {
    tvtest::expectChildPassed(tvtest::runChild("CanvasHostUnderBareCoreApplication"));

    HostPtr host = makeHost();
    ASSERT_TRUE(host);
    EXPECT_TRUE(KLayoutPersistentCanvasHost::isGuiThread());
    // rejectOffGuiThread answers true when a call has to be refused, so false means that the
    // caller may go on.
    EXPECT_FALSE(host->rejectOffGuiThread());
    // The same live host seen from another thread: the accessors answer null although the objects
    // exist, so a worker never receives a pointer to a widget or view.
    onWorker([&] {
        EXPECT_EQ(KLayoutPersistentCanvasHost::create(), nullptr);
        EXPECT_FALSE(KLayoutPersistentCanvasHost::isGuiThread());
        EXPECT_TRUE(host->rejectOffGuiThread());
        EXPECT_EQ(host->view(), nullptr);
        EXPECT_EQ(host->canvas(), nullptr);
        EXPECT_EQ(host->canvasWidget(), nullptr);
    });
}

TEST(CanvasHostFrame, ConstructionBuildsTheConfiguredViewOverlayListenerAndTimer) {
    HostPtr host = makeHost();
    ASSERT_TRUE(host);
    lay::LayoutViewBase* view = host->view();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(host->parentWidget(), nullptr);
    EXPECT_EQ(view->options(), 0xF20u);
    EXPECT_FALSE(view->is_editable());
    ASSERT_TRUE(P::manager(*host));
    EXPECT_TRUE(P::manager(*host)->is_enabled());
    EXPECT_TRUE(P::dispatcher(*host)->is_standalone());
    EXPECT_EQ(view->plugin_parent(), P::dispatcher(*host).get());
    EXPECT_EQ(P::viewWidget(*host)->parentWidget(), host.get());

    const std::vector<std::pair<std::string, std::string>> config = {
        {"grid-micron", "1"},           {"grid-style0", "invisible"},
        {"grid-style1", "dots"},        {"grid-style2", "tenths-dotted-lines"},
        {"grid-visible", "true"},       {"grid-show-ruler", "true"},
    };
    // The key is added to the message, since a failing comparison inside the loop would otherwise
    // show two values without saying which setting they belong to.
    for (const auto& [key, value] : config) EXPECT_EQ(view->config_get(key), value) << key;

    // The drawing widget sits directly in the view widget: no extra parent.
    QWidget* drawing = host->canvasWidget();
    ASSERT_NE(drawing, nullptr);
    EXPECT_EQ(drawing->parentWidget(), P::viewWidget(*host).data());
    EXPECT_TRUE(P::canvasParent(*host).isNull());
    EXPECT_TRUE(drawing->hasMouseTracking());

    KLayoutCanvasOverlayHost* overlay = P::overlay(*host);
    ASSERT_NE(overlay, nullptr);
    EXPECT_EQ(overlay->parentWidget(), host.get());
    EXPECT_EQ(overlay->objectName(), "KLayoutCanvasOverlayHost");
    // isVisibleTo asks whether the overlay would be visible if the host were, so the check does
    // not depend on the host being shown.
    EXPECT_TRUE(overlay->isVisibleTo(host.get()));

    ASSERT_TRUE(P::listener(*host));
    EXPECT_TRUE(P::listener(*host)->isSubscribed());
    // The host's own listener is the one subscriber of a new canvas. The shutdown test expects
    // this count to reach 0 before the overlay is destroyed.
    EXPECT_EQ(host->canvas()->viewport_changed_event.receivers(), 1u);
    ASSERT_NE(P::timer(*host), nullptr);
    EXPECT_TRUE(P::timer(*host)->isActive());
    EXPECT_EQ(P::timer(*host)->interval(), 10);
    // A new host is inactive and has generation 0, which is also the value shutdown returns to.
    EXPECT_FALSE(P::documentActive(*host));
    EXPECT_EQ(P::currentGeneration(*host), 0u);
}

TEST(CanvasHostFrame, ShutdownStopsInOrderOnceAndTheDestructorErasesTheSideRecord) {
    // Side records are counted apart from the hosts, so the test compares with the count at its
    // start; hosts alive elsewhere in the process would shift an absolute number.
    const std::size_t recordsBefore = P::sideRecordCount();
    HostPtr host = makeHost();
    ASSERT_TRUE(host);
    // From here to the source hash, each piece of state is given a value that differs from what
    // shutdown leaves behind. Without that the expectations after shutdown could be met by
    // defaults.
    host->setDocumentActive(true);
    ASSERT_TRUE(host->zoomToBoxPm({0, 0, 1000000, 1000000}));
    host->hostSideRecord().identityAligned = true;
    host->hostSideRecord().leftArmed = true;
    P::sourceHash(*host) = "abc";
    EXPECT_EQ(P::sideRecordCount(), recordsBefore + 1);

    // Taken before shutdown, because the accessor returns null afterwards. The handler below still
    // reads through canvas and timer, so it relies on both outliving the overlay.
    lay::LayoutCanvas* canvas = host->canvas();
    QTimer* timer = P::timer(*host);
    std::vector<std::string> steps;
    // The handler samples the host at the moment the overlay dies. That turns the teardown order
    // into text: the subscription, the timer and the listener must already be gone while the
    // canvas still exists.
    QObject::connect(P::overlay(*host), &QObject::destroyed, [&] {
        steps.push_back("overlay: receivers " + std::to_string(canvas->viewport_changed_event.receivers()) +
                        (timer->isActive() ? " timer on" : " timer off") +
                        (P::listener(*host) ? " listener" : " no listener"));
    });
    QObject::connect(P::viewWidget(*host), &QObject::destroyed, [&] { steps.push_back("view widget"); });
    // Read directly before shutdown, so that steps taken during the zoom are not counted as part
    // of it.
    const std::uint64_t counter = P::viewportGenerationCounter(*host);

    host->shutdown();
    // Two entries in this order prove both halves of the sequence: everything that could call into
    // the overlay has stopped before it goes, and the view widget goes after it.
    EXPECT_EQ(steps, (std::vector<std::string>{"overlay: receivers 0 timer off no listener", "view widget"}));
    EXPECT_TRUE(P::stopped(*host));
    EXPECT_FALSE(host->hostSideRecord().identityAligned);
    EXPECT_FALSE(host->hostSideRecord().leftArmed);
    EXPECT_TRUE(P::sourceHash(*host).isEmpty());
    // The counter moves one step further and is not reset, whereas the current and token
    // generations drop to 0.
    EXPECT_EQ(P::viewportGenerationCounter(*host), counter + 1);
    EXPECT_EQ(P::currentGeneration(*host), 0u);
    EXPECT_EQ(P::tokenGeneration(*host), 0u);
    EXPECT_EQ(P::paintChainState(*host), PaintChainState::Broken);
    EXPECT_EQ(host->view(), nullptr);
    EXPECT_EQ(host->canvas(), nullptr);
    EXPECT_EQ(host->canvasWidget(), nullptr);
    EXPECT_FALSE(P::manager(*host));
    EXPECT_FALSE(P::dispatcher(*host));

    // A second call must change nothing: still two recorded steps, and the counter at one step
    // past its old value instead of two.
    host->shutdown();
    EXPECT_EQ(steps.size(), 2u);
    EXPECT_EQ(P::viewportGenerationCounter(*host), counter + 1);
    EXPECT_EQ(P::paintChainState(*host), PaintChainState::Broken);

    // The side record is still readable after shutdown, as the checks above show. It goes with the
    // host object, so the count falls back only here.
    host.reset();
    EXPECT_EQ(P::sideRecordCount(), recordsBefore);
}

TEST(CanvasHostFrame, ActivationChangesOnlyOnARealChangeOfALiveHost) {
    HostPtr host = makeHost();
    ASSERT_TRUE(host);
    // One reference serves the whole test, so the record has to stay in place through activation
    // and mode changes.
    CanvasHostSideRecord& record = host->hostSideRecord();

    host->setDocumentActive(true);
    EXPECT_TRUE(P::documentActive(*host));
    P::interactionPending(*host) = true;
    P::cursorDeviceValid(*host) = P::cursorWorldValid(*host) = true;
    record.leftArmed = record.marqueeActive = record.rightPressed = true;
    host->setDocumentActive(true);  // unchanged: nothing is cleared
    EXPECT_TRUE(P::interactionPending(*host));
    host->setDocumentActive(false);
    EXPECT_FALSE(P::documentActive(*host));
    EXPECT_FALSE(P::interactionPending(*host));
    EXPECT_FALSE(P::cursorDeviceValid(*host));
    EXPECT_FALSE(P::cursorWorldValid(*host));
    EXPECT_FALSE(record.leftArmed);
    EXPECT_FALSE(record.marqueeActive);
    // Deactivation leaves rightPressed alone, unlike the switch to prepared native mode below,
    // which drops all three flags.
    EXPECT_TRUE(record.rightPressed);

    // Among the mode calls below, only the one that really enters the mode raises the serial:
    // entering gives serial + 1, while repeating it and leaving the mode keep that value.
    const std::uint64_t serial = P::contextRequestSerial(*host);
    P::hiddenOccurrenceTokens(*host).resize(2);
    P::finalOccurrenceViewActive(*host) = true;
    record.leftArmed = record.marqueeActive = record.rightPressed = true;
    host->setPreparedNativeMode(true);
    EXPECT_TRUE(P::preparedNativeMode(*host));
    EXPECT_EQ(P::contextRequestSerial(*host), serial + 1);
    EXPECT_TRUE(P::hiddenOccurrenceTokens(*host).empty());
    EXPECT_FALSE(P::finalOccurrenceViewActive(*host));
    EXPECT_FALSE(record.leftArmed || record.marqueeActive || record.rightPressed);
    host->setPreparedNativeMode(true);
    EXPECT_EQ(P::contextRequestSerial(*host), serial + 1);
    host->setPreparedNativeMode(false);
    EXPECT_FALSE(P::preparedNativeMode(*host));
    EXPECT_EQ(P::contextRequestSerial(*host), serial + 1);

    // Shutdown freezes both switches at their last values. The document was active and stays so,
    // prepared mode was off and stays off, although each setter then asks for the opposite.
    host->setDocumentActive(true);
    host->shutdown();
    host->setDocumentActive(false);
    host->setPreparedNativeMode(true);
    EXPECT_TRUE(P::documentActive(*host));
    EXPECT_FALSE(P::preparedNativeMode(*host));
}

TEST(CanvasHostFrame, DestroyOnGuiThreadFromAWorkerReturnsWithTheHostGone) {
    // Null is accepted, and here it is passed before the test has set up the application.
    KLayoutPersistentCanvasHost::destroyOnGuiThread(nullptr);
    hosttest::app();
    // Created directly and not through makeHost, so no owning HostPtr exists that would delete the
    // host a second time. The QPointer becomes null by itself once the object is gone.
    QPointer<KLayoutPersistentCanvasHost> host(KLayoutPersistentCanvasHost::create());
    ASSERT_TRUE(host);
    // Written by the worker and polled by the GUI thread, hence atomic. goneOnReturn is touched by
    // the GUI thread alone and can be a plain bool.
    std::atomic<bool> returned{false};
    bool goneOnReturn = false;
    KLayoutPersistentCanvasHost* raw = host.data();
    // onWorker cannot be used here: its join would block the GUI thread that has to carry out the
    // deletion, and the two threads would wait for each other.
    std::thread worker([&] {
        KLayoutPersistentCanvasHost::destroyOnGuiThread(raw);
        returned = true;
    });
    // The GUI thread serves the blocking call; the worker returns only after it.
    ASSERT_TRUE(hosttest::spinUntil([&] {
        // The host is looked at only after the worker has reported its return. A poll before that
        // could show merely that the host dies at some time, not that it was gone when the call
        // came back.
        if (!returned) return false;
        goneOnReturn = host.isNull();
        return true;
    }));
    worker.join();
    EXPECT_TRUE(goneOnReturn);
}

TEST(CanvasHostFrame, SelectionPreconditionReportsEachRuleWithItsCodeAndText) {
    using canvastest::rect;
    using canvastest::polygonPart;
    DisplayDocument valid = canvastest::tableDocument({{polygonPart(rect(0, 0, 1000, 1000))}});
    DisplayDocument empty = canvastest::tableDocument({});
    DisplayDocument duplicated = canvastest::tableDocument({{polygonPart(rect(0, 0, 1000, 1000))}});
    // The twin keeps the source row of shape 1 under display id 2. Two display shapes then claim
    // one row, which makes the index ambiguous.
    DisplayShapeId twin = *valid.findShape(1);
    twin.displayId = 2;
    duplicated.addShape(twin);
    const auto index = [](const DisplayDocument& d, std::int32_t layer = 1) {
        return std::make_shared<const KLayoutSourceIdentityIndex>(
            d, CutResultIdentityKey{"TOP", "chip_Layer_1", "db", layer});
    };
    // The four index states are asserted first, so that a failure in the table below points at the
    // precondition and not at a badly built index.
    ASSERT_EQ(index(valid)->state(), SourceIdentityIndexState::Valid);
    ASSERT_EQ(index(empty)->state(), SourceIdentityIndexState::Incomplete);
    ASSERT_EQ(index(valid, 128)->state(), SourceIdentityIndexState::Invalid);
    ASSERT_EQ(index(duplicated)->state(), SourceIdentityIndexState::Ambiguous);

    struct Case {
        const char* name;
        std::function<void(KLayoutPersistentCanvasHost&)> setup;
        bool onWorker;
        int code;
        const char* text;
    };
    // The bound document is a plain pointer to valid, which therefore has to outlive the hosts.
    // The index is captured by value, so the case table keeps it alive until its host is set up.
    const auto bound = [&](std::shared_ptr<const KLayoutSourceIdentityIndex> idx, bool aligned) {
        return [&valid, idx, aligned](KLayoutPersistentCanvasHost& h) {
            h.setDocumentActive(true);
            P::boundDocument(h) = &valid;
            h.hostSideRecord().identityIndex = idx;
            h.hostSideRecord().identityAligned = aligned;
        };
    };
    // The worker, prepared and stopped cases start from the setup that passes in the last row, so
    // the rule they break is the sole reason for refusal. The inactive case has no document
    // either, yet gets its own text, so activity is judged before the document.
    const std::vector<Case> cases = {
        {"off the GUI thread", bound(index(valid), true), true, 3, "Selection requires the GUI thread"},
        {"inactive", [](KLayoutPersistentCanvasHost&) {}, false, 1,
         "Selection is disabled after a fatal native session failure"},
        {"prepared native",
         [&](KLayoutPersistentCanvasHost& h) {
             bound(index(valid), true)(h);
             h.setPreparedNativeMode(true);
         },
         false, 2, "prepared-native GDS preview does not support P6 selection"},
        {"stopped",
         [&](KLayoutPersistentCanvasHost& h) {
             bound(index(valid), true)(h);
             // The active flag survives shutdown, so this host gets past the inactive rule and
             // ends with the same text as one without a document.
             h.shutdown();
         },
         false, 1, "Selection requires an active persistent document"},
        {"no document", [](KLayoutPersistentCanvasHost& h) { h.setDocumentActive(true); }, false, 1,
         "Selection requires an active persistent document"},
        {"no index", bound(nullptr, true), false, 1, "source identity is unavailable"},
        {"incomplete index", bound(index(empty), true), false, 1, "source identity is missing"},
        {"invalid index", bound(index(valid, 128), true), false, 1, "source identity is invalid"},
        {"ambiguous index", bound(index(duplicated), true), false, 1, "source identity is ambiguous"},
        {"not aligned", bound(index(valid), false), false, 1, "KLayout source identity alignment is not unique"},
        {"aligned", bound(index(valid), true), false, 0, ""},
    };
    for (const Case& c : cases) {
        // Each case needs a new host, because the setups leave flags behind and one of them shuts
        // the host down for good.
        HostPtr host = makeHost();
        c.setup(*host);
        CanvasCommandResult result;
        if (c.onWorker) {
            // The worker writes into a local of this thread; the join inside onWorker makes the
            // result readable below.
            onWorker([&] { result = host->checkSelectionAvailable(); });
        } else {
            result = host->checkSelectionAvailable();
        }
        EXPECT_EQ(result.ok, c.code == 0) << c.name;
        EXPECT_EQ(result.code, c.code) << c.name;
        EXPECT_EQ(result.message.toStdString(), c.text) << c.name;
    }
}

// Every public entry refuses off the GUI thread and after shutdown, and
// changes nothing.
TEST(CanvasHostFrame, EveryEntryRefusesOffTheGuiThreadAndAfterShutdown) {
    struct Entry {
        const char* name;
        // True when the entry gave its empty answer or left the state alone. The same predicate
        // runs on a worker with a live host and on the GUI thread with a stopped one, so it has to
        // fit both.
        std::function<bool(KLayoutPersistentCanvasHost&)> refused;
    };
    // An overlay push would turn the device cursor into a world cursor.
    const auto pushesNothing = [](KLayoutPersistentCanvasHost& h, const std::function<void()>& push) {
        // This pair of values is what a push would change, so a world cursor that is still invalid
        // shows that none took place.
        P::cursorDeviceValid(h) = true;
        P::cursorWorldValid(h) = false;
        push();
        return !P::cursorWorldValid(h);
    };
    // Entries without a result are judged by state: setDocumentActive(false) must leave an active
    // host active. For shutdown, off the GUI thread stopped is false and so is the right side,
    // since isGuiThread is false; after a real shutdown both sides are true.
    const std::vector<Entry> entries = {
        {"view", [](auto& h) { return h.view() == nullptr; }},
        {"canvas", [](auto& h) { return h.canvas() == nullptr; }},
        {"canvasWidget", [](auto& h) { return h.canvasWidget() == nullptr; }},
        {"zoomFit", [](auto& h) { return !h.zoomFit(); }},
        {"zoomToBoxPm", [](auto& h) { return !h.zoomToBoxPm({0, 0, 1000000, 1000000}); }},
        {"viewBoxPm", [](auto& h) { return h.viewBoxPm() == CanvasPmBox{}; }},
        {"checkOverlayAvailable", [](auto& h) { return !h.checkOverlayAvailable().ok; }},
        {"checkSelectionAvailable", [](auto& h) { return !h.checkSelectionAvailable().ok; }},
        {"setDocumentActive", [](auto& h) { h.setDocumentActive(false); return P::documentActive(h); }},
        {"setPreparedNativeMode", [](auto& h) { h.setPreparedNativeMode(true); return !P::preparedNativeMode(h); }},
        {"clearInteractionState",
         [](auto& h) {
             // An unchanged serial is taken as the sign that nothing was cleared.
             const std::uint64_t serial = P::contextRequestSerial(h);
             h.clearInteractionState();
             return P::contextRequestSerial(h) == serial;
         }},
        {"refreshOverlay", [&](auto& h) { return pushesNothing(h, [&] { h.refreshOverlay(); }); }},
        {"layoutOverlay", [&](auto& h) { return pushesNothing(h, [&] { h.layoutOverlay(); }); }},
        {"shutdown", [](auto& h) { h.shutdown(); return P::stopped(h) == (h.view() == nullptr && h.isGuiThread()); }},
    };
    for (const Entry& e : entries) {
        HostPtr offThread = makeHost();
        offThread->setDocumentActive(true);
        P::boundDocument(*offThread) = nullptr;
        bool refused = false;
        onWorker([&] { refused = e.refused(*offThread); });
        EXPECT_TRUE(refused) << e.name << " off the GUI thread";
        // Read back on the GUI thread. This matters above all for the shutdown entry, which must
        // leave the host running when a worker calls it.
        EXPECT_FALSE(P::stopped(*offThread)) << e.name;

        HostPtr stopped = makeHost();
        // Activated before the shutdown, so that the setDocumentActive entry has a value it could
        // wrongly change.
        stopped->setDocumentActive(true);
        stopped->shutdown();
        EXPECT_TRUE(e.refused(*stopped)) << e.name << " after shutdown";
    }
}
