// Paint metrics: synthetic paint-chain sequences against the signals they
// must give, and the real chain of a shown host (top-level and embedded).

#include <QSignalSpy>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <functional>
#include <string>
#include <vector>

#include "CanvasDocuments.h"
#include "CanvasHostTestSupport.h"
#include "platform/klayout/view/Plugin.h"

using hosttest::HostPtr;
using P = CanvasHostProbe;

namespace {

// Every metric signal of a host, in emission order.
struct MetricLog {
    // One list for three signals, because separate spies would not show which came first. The
    // second number of a present or finish is left out, so lines can be compared exactly.
    std::vector<std::string> lines;
    explicit MetricLog(KLayoutPersistentCanvasHost* host) {
        QObject::connect(host, &KLayoutPersistentCanvasHost::firstVisiblePresent,
                         [this](quint64 g, quint64) { lines.push_back("present " + std::to_string(g)); });
        QObject::connect(host, &KLayoutPersistentCanvasHost::fullRedrawFinished,
                         [this](quint64 g, quint64) { lines.push_back("finish " + std::to_string(g)); });
        QObject::connect(host, &KLayoutPersistentCanvasHost::metricRejected,
                         [this](const QString& code, quint64 g, const QString& reason) {
                             lines.push_back(code.toStdString() + " " + std::to_string(g) + ": " +
                                             reason.toStdString());
                         });
    }
};

struct UpdateRequestCounter : QObject {
    int seen = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        // Counts requests that reach the watched object itself. Returning false below lets them go
        // on to it.
        if (event->type() == QEvent::UpdateRequest) ++seen;
        return false;
    }
};

// Ends in a space because a logged line is the code, a space, the generation, a colon and the
// reason; cases append the rest.
const std::string kMerged = "PC-METRIC-MERGED-GENERATION ";
const std::string kTransfer = "PC-METRIC-UNATTRIBUTABLE-TRANSFER ";

}  // namespace

// Each step drives the host directly; the event loop runs only in Redraw,
// so no real paint event mixes into a sequence.
TEST(CanvasPaintMetrics, SyntheticSequencesGiveTheirSignals) {
    using Step = std::function<void(KLayoutPersistentCanvasHost&)>;
    // Makes a step that reports one event of the paint chain to the host, as if seen on the host
    // (0), the view widget (1) or the canvas (2). No Qt event is sent, so nothing is really
    // painted.
    const auto chain = [](QEvent::Type type, int which) {
        return [type, which](KLayoutPersistentCanvasHost& h) {
            QObject* watched = which == 0 ? static_cast<QObject*>(&h)
                                          : (which == 1 ? static_cast<QObject*>(P::viewWidgetOf(h)) : h.canvasWidget());
            P::paintChainEvent(h, watched, type);
        };
    };
    const Step begin = [](auto& h) { P::beginGeneration(h); };
    const Step token = [](auto& h) { P::registerLiveToken(h); };
    const Step hostUpdate = chain(QEvent::UpdateRequest, 0);
    const Step hostPaint = chain(QEvent::Paint, 0);
    const Step viewPaint = chain(QEvent::Paint, 1);
    const Step canvasPaint = chain(QEvent::Paint, 2);
    const Step queue = [](auto& h) { P::queueCheckpoint(h, P::currentGeneration(h)); };
    // Runs the checkpoint in flight, whose generation may be older than the current one; the case
    // with an older checkpoint depends on that.
    const Step run = [](auto& h) { P::runCheckpoint(h, P::inFlightCheckpointGeneration(h)); };
    const Step poll = [](auto& h) { P::poll(h); };
    // These hosts have no layout loaded, so without the grid the frame is pure background and
    // cannot count as a present.
    const Step white = [](auto& h) { h.view()->config_set("grid-visible", "false"); };
    const Step unaligned = [](auto& h) {
        h.hostSideRecord().documentBound = true;
        h.hostSideRecord().identityAligned = false;
    };
    // Moves the canvas without going through the host, so the real view no longer fits the
    // viewport the host has recorded.
    const Step moveView = [](auto& h) { h.canvas()->set_box(db::DBox(3, 3, 9, 9)); };
    // A finished drawing of the current view, so that the poll reads "finished".
    const Step redraw = [](auto& h) {
        h.canvas()->redraw();
        // An ASSERT here leaves this step and not the whole test; the steps after it would still
        // run.
        ASSERT_TRUE(hosttest::spinUntil([&] { return !h.canvas()->is_drawing(); }));
        hosttest::spin(20);
    };
    // The one order that is accepted: a generation, its token, then the host's update request and
    // the paints of host, view widget and canvas. The last paint puts a checkpoint in flight,
    // which run then carries out.
    std::vector<Step> full = {begin, token, hostUpdate, hostPaint, viewPaint, canvasPaint};

    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> expected;
        std::function<void(KLayoutPersistentCanvasHost&)> check = nullptr;
    };
    // Takes the first list by value and appends to the copy, so full can be reused by many cases.
    const auto with = [](std::vector<Step> a, const std::vector<Step>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // A chain that breaks is reported once: after a second token, three more paints follow and add
    // no line. Paints without a token are ordinary repaints and stay silent, with or without a
    // generation. Beginning a generation before the last one finished reports the last one as
    // merged.
    const std::vector<Case> cases = {
        {"the full chain gives one present", with(full, {run, hostUpdate, hostPaint, viewPaint, canvasPaint}),
         {"present 1"},
         [](auto& h) {
             EXPECT_EQ(P::presentedGeneration(h), 1u);
             EXPECT_EQ(P::presentImageSignature(h).size(), 64);
             // The second round of events had no token, so it gave neither another present nor
             // another checkpoint.
             EXPECT_FALSE(P::checkpointInFlight(h));
         }},
        {"canvas paint first", {begin, token, canvasPaint, hostUpdate, hostPaint},
         {kTransfer + "1: canvas Paint arrived before the complete host paint chain"}},
        {"host paint first", {begin, token, hostPaint},
         {kTransfer + "1: host Paint arrived out of order or with viewport drift"}},
        {"update request twice", {begin, token, hostUpdate, hostUpdate},
         {kTransfer + "1: host UpdateRequest arrived out of order or with viewport drift"}},
        {"view widget paint first", {begin, token, viewPaint},
         {kTransfer + "1: LayoutViewWidget Paint arrived out of order or with viewport drift"}},
        {"view moved under the chain", {begin, token, moveView, hostUpdate},
         {kTransfer + "1: host UpdateRequest arrived out of order or with viewport drift"}},
        {"a second token mid-chain", {begin, token, hostUpdate, token, hostPaint, viewPaint, canvasPaint},
         {kTransfer + "1: duplicate canvas viewport token for one generation"},
         [](auto& h) { EXPECT_EQ(P::paintChainState(h), PaintChainState::Broken); }},
        {"a token without a generation", {token}, {kTransfer + "0: duplicate canvas viewport token for one generation"}},
        {"repaints without a token", {hostUpdate, hostPaint, viewPaint, canvasPaint, begin, hostUpdate, hostPaint,
                                      viewPaint, canvasPaint},
         {}},
        {"an all-white frame", with({white}, with(full, {run})),
         {"PC-METRIC-INVALID-PRESENT 1: present was stale, wrong-viewport, pure-background, or empty-signature"}},
        {"a bound document without alignment", with({unaligned}, with(full, {run})),
         {"PC-METRIC-INVALID-PRESENT 1: present was stale, wrong-viewport, pure-background, or empty-signature"}},
        {"an older checkpoint", with(full, {begin, run}),
         {kMerged + "1: new viewport superseded an unfinished generation",
          "PC-METRIC-STALE-PRESENT 1: paint checkpoint belongs to a stale generation"},
         [](auto& h) { EXPECT_EQ(P::outstandingStaleCheckpoints(h), 0u); }},
        {"a second request while one is in flight is kept", with({white}, with(full, {queue})), {},
         [&](auto& h) {
             // The canvas paint already has a checkpoint in flight, so the extra request waits as
             // pending and is not counted as a second outstanding one.
             EXPECT_EQ(P::pendingCheckpointGeneration(h), 1u);
             EXPECT_EQ(P::outstandingCurrentCheckpoints(h), 1u);
             run(h);
             // No present yet: the kept request is queued again.
             EXPECT_TRUE(P::checkpointInFlight(h));
             EXPECT_EQ(P::inFlightCheckpointGeneration(h), 1u);
             // The kept request has moved from pending to in flight; 0 stands for nothing pending.
             EXPECT_EQ(P::pendingCheckpointGeneration(h), 0u);
         }},
        {"a kept request after a present is dropped", with(full, {queue, run}), {"present 1"},
         [](auto& h) { EXPECT_FALSE(P::checkpointInFlight(h)); }},
        {"a new generation before the full redraw", {begin, begin},
         {kMerged + "1: new viewport superseded an unfinished generation"}},
        {"the full redraw never comes before the present", with({redraw, begin, token, poll}, with({hostUpdate,
                                                                hostPaint, viewPaint, canvasPaint, run, poll}, {})),
         {"present 1", "finish 1"}},
        {"a finished generation is not merged", with({redraw}, with(full, {run, poll, begin})), {"present 1", "finish 1"},
         [](auto& h) { EXPECT_FALSE(P::finishBlocked(h)); }},
        {"after a merge no generation finishes",
         with({redraw, begin}, with(full, {run, poll, begin})),
         {kMerged + "1: new viewport superseded an unfinished generation", "present 2",
          kMerged + "2: new viewport superseded an unfinished generation"},
         [](auto& h) { EXPECT_TRUE(P::finishBlocked(h)); }},
        {"the view moved behind the host's back", with(full, {run, moveView, poll}),
         {"present 1", "PC-METRIC-UNATTRIBUTABLE-FINISH-PREFLIGHT 1: drawing_finished preflight viewport signatures "
                       "do not match"},
         [](auto& h) { EXPECT_TRUE(P::finishBlocked(h)); }},
    };
    // Traced for the merge case: the first begin opens generation 1, the begin in full opens 2 and
    // reports 1 as merged. Generation 2 still gets its present, but the poll gives no finish since
    // finishing is now blocked, and the last begin reports 2 as merged in turn.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new host for each case, so generations count from 1 and no blocked state carries over.
        HostPtr host = hosttest::shownHost();
        // With the timer stopped, polling happens where a case has a poll step and at no other
        // moment.
        P::timer(*host)->stop();
        host->setDocumentActive(true);
        MetricLog log(host.get());
        for (const Step& step : c.steps) step(*host);
        // Compared before check runs, because one check runs a checkpoint of an all-white frame
        // itself, which would add a rejection to the log.
        EXPECT_EQ(log.lines, c.expected);
        if (c.check) c.check(*host);
    }
}

// The same metrics with nothing simulated: a zoom opens a generation, Qt paints it, and the
// present has to come before the finish, both for generation 1.
TEST(CanvasPaintMetrics, ATopLevelHostProvesItsFirstFrameThenTheFullRedraw) {
    HostPtr host = hosttest::shownHost();
    hosttest::addSquareLayout(host->view());
    host->setDocumentActive(true);
    UpdateRequestCounter updates;
    host->installEventFilter(&updates);
    QSignalSpy presents(host.get(), &KLayoutPersistentCanvasHost::firstVisiblePresent);
    QSignalSpy finishes(host.get(), &KLayoutPersistentCanvasHost::fullRedrawFinished);
    QSignalSpy rejects(host.get(), &KLayoutPersistentCanvasHost::metricRejected);
    // The spies hold the arguments and counts; this log adds the order across the signals.
    MetricLog log(host.get());

    ASSERT_TRUE(host->zoomToBoxPm({-1000000, -1000000, 11000000, 11000000}));
    // Waits for the finish, the later of the two signals, so the present count below can be
    // checked without more waiting.
    ASSERT_TRUE(hosttest::spinUntil([&] { return finishes.count() > 0; }));
    ASSERT_EQ(presents.count(), 1);
    EXPECT_EQ(presents[0][0].toULongLong(), 1u);
    EXPECT_EQ(finishes[0][0].toULongLong(), 1u);
    // Equal is allowed, as both signals may carry the same value.
    EXPECT_GE(finishes[0][1].toULongLong(), presents[0][1].toULongLong());
    // The assertion on the present count has made sure that there is a first line to read.
    EXPECT_EQ(log.lines.front(), "present 1");
    EXPECT_EQ(rejects.count(), 0) << log.lines.back();
    // Offscreen, Qt posts the top-level widget an UpdateRequest for the repaint.
    EXPECT_GT(updates.seen, 0);
}

// Qt sends UpdateRequest to the top-level widget only: a host inside a tab is
// painted by its window's request, which stands for the host's own, so every
// wheel generation gets its present, also after the host moved to another
// window (a tab put into the main window).
TEST(CanvasPaintMetrics, AnEmbeddedHostPresentsEveryGenerationThroughItsWindow) {
    hosttest::app();
    QWidget first;
    QWidget second;  // both outlive the host they hold
    // The layout makes the host a child of this window, which is what takes the update request
    // away from it.
    auto* box = new QVBoxLayout(&first);
    HostPtr host = hosttest::makeHost();
    box->addWidget(host.get());
    first.resize(260, 200);
    first.show();
    // A width above 1 shows that the layout has given the canvas its size. The running drawing has
    // to end too, before the first generation is measured.
    ASSERT_TRUE(hosttest::spinUntil([&] { return host->canvasWidget()->width() > 1 && !host->canvas()->is_drawing(); }));
    hosttest::addSquareLayout(host->view());
    host->setDocumentActive(true);
    UpdateRequestCounter updates;
    host->installEventFilter(&updates);
    MetricLog log(host.get());
    const auto wheelStep = [&](int delta) {
        // 120 is one notch of an ordinary wheel in Qt's angle units; the pixel delta is left
        // empty.
        QWheelEvent step(QPointF(40, 40), QPointF(40, 40), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                         Qt::NoScrollPhase, false);
        // Read before the event, so a present left over from an earlier step cannot satisfy the
        // wait.
        const std::uint64_t before = P::currentGeneration(*host);
        QCoreApplication::sendEvent(host->canvasWidget(), &step);
        EXPECT_TRUE(hosttest::spinUntil(
            [&] {
                // Read again on each try, so the wait is for the newest generation even if more
                // than one began.
                const std::uint64_t now = P::currentGeneration(*host);
                return now > before && host->currentPresentedGeneration() == now;
            },
            3000));
        const std::string present = "present " + std::to_string(P::currentGeneration(*host));
        // The getter alone could be right without a signal, so the log must hold the present as
        // well.
        EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), present), log.lines.end()) << present;
        // The frame that was presented must show the view as it is now, not the one before the
        // wheel turned.
        EXPECT_EQ(host->currentPresentedViewportSignature(),
                  KLayoutPersistentCanvasHost::viewportSignature(host->viewBoxPm()));
    };
    wheelStep(120);
    // Two notches the other way, so the view really changes again and does not just return to
    // where it began.
    wheelStep(-240);
    auto* other = new QVBoxLayout(&second);
    // Adding the host to a layout in another window gives it a new parent, so its window, and with
    // it the source of update requests, changes.
    other->addWidget(host.get());
    second.resize(300, 220);
    second.show();
    ASSERT_TRUE(hosttest::spinUntil([&] { return !host->canvas()->is_drawing(); }));
    // Lets the paints of the new window go by, so the next wheel step is measured on its own.
    hosttest::spin(30);
    wheelStep(120);
    EXPECT_EQ(updates.seen, 0) << "the host itself never sees one";
    // Searches for the transfer code alone, as that would mean a paint could not be matched to its
    // generation; other rejections are not judged here.
    for (const std::string& line : log.lines) EXPECT_EQ(line.find(kTransfer), std::string::npos) << line;
    host->removeEventFilter(&updates);
}
