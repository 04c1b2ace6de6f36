// The open coordinator with the builder, the document build and the business
// projection replaced by fakes: generations, the worker's outcomes, stale
// opens, progress forwarding, the hand-over, the identity wait and the pool's
// lifetime. Everything runs under a plain QCoreApplication.
#include <gtest/gtest.h>

#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "OpenCoordinatorTestSupport.h"
#include "platform/klayout/Exception.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"
#include "utils/BackgroundPool.h"

namespace {

using namespace opentest;
using Coordinator = ShapeDialogOpenCoordinator;

// The expected texts are written out here and compared whole, so a change of wording in the
// coordinator fails these tests.
const QString kCancelled = "显示准备已取消。";
const QString kReadCells = "正在读取 Cell 和业务属性";
const QString kWaitingText = "正在等待入库完成并发布图形身份（最多 5 分钟，可关闭页面取消）";
const QString kTimeout = "加载失败：等待数据库图形身份发布超时。请等待入库完成后重新打开，或重新导入原始 GDS。";

// The path need not exist, because the fake builders do not open it. isCancelled and progress stay
// empty here; the fakes may still call them, since the coordinator puts its own functions into the
// worker's copy of the request.
KLayoutDisplaySourceRequest requestOf(const char* kind) {
    KLayoutDisplaySourceRequest request;
    request.sourceKind = kind;
    request.sourcePath = "/nowhere/chip.db";
    request.cellName = "TOP";
    request.tableName = "chip_Layer_1";
    request.layer = 1;
    return request;
}

// A successful result with an empty document. The flag decides whether the worker goes on to a
// native display after the builder returns. The source kind is fixed and need not match the
// request's.
KLayoutDisplaySourceResult okResult(bool prepareNativeDisplay = false) {
    KLayoutDisplaySourceResult result;
    result.ok = true;
    result.status = 0;
    result.sourceKind = "edb";
    result.prepareNativeDisplay = prepareNativeDisplay;
    return result;
}

// A prepared display with nothing in it, released through the probe.
Coordinator::PrepareDisplay probedPrepare(ReleaseProbe& probe, std::function<void()> during = {}) {
    // The probe is captured by reference and is told of each display's release, so it must outlive
    // the displays made here. The optional function runs on the worker before the display exists,
    // which lets a test change state in the middle of a preparation.
    return [&probe, during](const DisplayDocument&, std::int64_t, std::shared_ptr<const KLayoutSourceIdentityIndex>,
                            const CancelFunction&, const ProgressFunction&, QString&) {
        if (during) during();
        auto display = probe.wrap(new KLayoutPreparedDisplay);
        // Only ok is set; the layout stays null, so users of this fake must not look into it.
        display->ok = true;
        return display;
    };
}

// Runs one open and waits until the pool is idle and every post has arrived.
void runOpen(Coordinator& coordinator, const KLayoutDisplaySourceRequest& request, Calls& calls) {
    // Pass a Calls without results from an earlier open, or half of the wait is met before this
    // one has answered. Both conditions are needed, since a worker may be done while its posted
    // answer is still queued. The last turn of the loop catches a second answer that should not
    // come. A failed ASSERT leaves just this helper, so callers check the number of results
    // themselves.
    coordinator.start(request, calls.onResult(), calls.onProgress());
    ASSERT_TRUE(spinUntil([&] { return !coordinator.isBusy() && !calls.results.empty(); }));
    spinFor(10);
}

// Covers the text of each stage, how the constructor picks between the two modes, and the
// percentage. Giving counts makes a snapshot determinate; leaving them out makes it indeterminate.
TEST(OpenProgressSnapshot, StageTextsAndPercent) {
    // Stages 0 to 5 have a text; the numbers just outside, -1 and 6, give an empty string.
    const std::pair<int, QString> texts[] = {
        {0, "正在检查数据源"}, {1, "正在加载 GDS"}, {2, "正在读取 Cell 和业务属性"}, {3, "正在建立图形身份映射"},
        {4, "正在校验编辑与切割数据"}, {5, "正在准备显示"}, {-1, ""}, {6, ""},
    };
    for (const auto& [stage, text] : texts) EXPECT_EQ(openStageText(stage), text) << stage;

    const PersistentOpenProgressSnapshot indeterminate(PersistentOpenStage::LoadingGds);
    EXPECT_FALSE(indeterminate.determinate);
    EXPECT_EQ(indeterminate.text, "正在加载 GDS");
    const PersistentOpenProgressSnapshot determinate(PersistentOpenStage::PreparingDisplay, 2, 4);
    EXPECT_TRUE(determinate.determinate);
    EXPECT_EQ(determinate.stage, 5);
    EXPECT_EQ(determinate.text, "正在准备显示");

    struct Case {
        const char* name;
        PersistentOpenProgressSnapshot snapshot;
        std::uint64_t percent;
    };
    // The counts are set by hand after construction, so the snapshot stays indeterminate: 1 of 2
    // must give 0 percent, not 50.
    PersistentOpenProgressSnapshot indeterminateWithCounts(PersistentOpenStage::ReadingCells);
    indeterminateWithCounts.current = 1;
    indeterminateWithCounts.total = 2;
    // A total of 0 must give 0 and not divide by it, and 1 of 3 is cut down to 33.
    const Case cases[] = {
        {"indeterminate", indeterminateWithCounts, 0},
        {"total 0", {PersistentOpenStage::ReadingCells, 5, 0}, 0},
        {"1 of 3", {PersistentOpenStage::ReadingCells, 1, 3}, 33},
        {"current = total", {PersistentOpenStage::ReadingCells, 7, 7}, 100},
    };
    for (const Case& c : cases) EXPECT_EQ(c.snapshot.percent(), c.percent) << c.name;
}

// Starts and cancels draw from one counter: the first start is 1, cancel makes it 2, the next
// start is 3 and cancelAndWait leaves 4. That is how an answer from before a cancel is told from a
// current one.
TEST(OpenCoordinator, StartNumbersGenerationsAndHandsTheWorkerItsOwnRequest) {
    app();
    Coordinator coordinator;
    EXPECT_EQ(coordinator.currentGeneration(), 0u);

    std::atomic<bool> callerCancels{false};
    // Keeps the worker's copy of the request after the open has ended, so that its cancel function
    // can still be asked below.
    std::shared_ptr<KLayoutDisplaySourceRequest> seen;
    coordinator.setBuilderForTest([&seen](const KLayoutDisplaySourceRequest& request) {
        seen = std::make_shared<KLayoutDisplaySourceRequest>(request);
        return okResult();
    });
    KLayoutDisplaySourceRequest request = requestOf("edb");
    request.isCancelled = [&callerCancels] { return callerCancels.load(); };

    Calls calls;
    const std::uint64_t first = coordinator.start(request, calls.onResult(), [&](std::uint64_t g, auto snapshot) {
        calls.progress.emplace_back(g, snapshot);
    });
    // Checked before the event loop turns, so the first report must have been made inside start
    // itself and not posted.
    EXPECT_EQ(calls.progress.size(), 1u) << "stage 0 arrives before start returns";
    EXPECT_EQ(first, 1u);
    ASSERT_FALSE(calls.progress.empty());
    EXPECT_EQ(calls.progress[0].first, 1u);
    EXPECT_EQ(calls.progress[0].second.stage, 0);
    EXPECT_FALSE(calls.progress[0].second.determinate);
    EXPECT_EQ(calls.progress[0].second.text, "正在检查数据源");

    ASSERT_TRUE(spinUntil([&] { return !calls.results.empty(); }));
    ASSERT_TRUE(seen);
    EXPECT_FALSE(request.retainSourceLease) << "the caller's request is not touched";
    EXPECT_TRUE(seen->retainSourceLease);
    ASSERT_TRUE(seen->isCancelled);
    EXPECT_FALSE(seen->isCancelled());
    callerCancels = true;
    EXPECT_TRUE(seen->isCancelled()) << "the caller's own function is asked";
    // Lowered again, so that the next true can only come from the open's own flag.
    callerCancels = false;
    coordinator.cancel();
    EXPECT_EQ(coordinator.currentGeneration(), 2u);
    EXPECT_TRUE(seen->isCancelled()) << "the open's flag is raised by cancel";

    const std::uint64_t third = coordinator.start(request, {}, {});
    EXPECT_EQ(third, 3u);
    EXPECT_EQ(coordinator.currentGeneration(), 3u);
    // The builder of this open writes the local copy of the request, which is destroyed before the
    // coordinator. Waiting here ends the worker first.
    coordinator.cancelAndWait();
    EXPECT_EQ(coordinator.currentGeneration(), 4u);
}

// One open per outcome of the worker, the builder replaced by a fake; the
// table kinds stream real shapes of a fixture table into the native build
// elsewhere (end-to-end tests), here the visitor sees what the fake feeds it.
TEST(OpenCoordinator, WorkerOutcomes) {
    app();
    struct Case {
        const char* name;
        const char* kind;
        std::function<KLayoutDisplaySourceResult(const KLayoutDisplaySourceRequest&)> builder;
        bool ok;
        int status;
        QString message;
        bool prepared;
    };
    // The display ID 7 and the row ID 42 differ on purpose: the expected message names 42, so it
    // must be built from the row ID. The geometry has no content, which the visitor refuses. The
    // fake still returns ok, so the failure has to come from the worker's own check after the
    // builder.
    const auto feedBadShape = [](const KLayoutDisplaySourceRequest& request) {
        DisplayShapeId shape;
        shape.displayId = 7;
        shape.dbRowId = 42;
        shape.source = "db";
        DisplayShapeGeometry geometry;
        geometry.displayId = 7;
        const bool more = request.shapeVisitor(shape, geometry);
        KLayoutDisplaySourceResult result = okResult(true);
        // Had the visitor taken the shape, this text would be in the result in place of the empty
        // one that the refusal's message replaces.
        result.message = more ? "visitor accepted" : "";
        return result;
    };
    // Status 4 marks failures the worker finds or catches itself. A failure reported by the
    // builder keeps its own status and message, as the case with status 3 shows. Exceptions that
    // carry a text pass it on; a thrown int has none and gets a fixed sentence.
    const Case cases[] = {
        {"a refused shape's text becomes the message", "db", feedBadShape, false, 4,
         "图形 ID 42 的身份或 nm 显示几何无效。", false},
        {"a refused shape in a cut result", "cut_result", feedBadShape, false, 4,
         "图形 ID 42 的身份或 nm 显示几何无效。", false},
        {"finish refuses a document that is not the streamed table", "db",
         [](const KLayoutDisplaySourceRequest&) { return okResult(true); }, false, 4,
         "显示图形的几何或身份完整性校验失败。", false},
        {"the builder's own failure", "db",
         [](const KLayoutDisplaySourceRequest&) {
             KLayoutDisplaySourceResult result;
             result.status = 3;
             result.message = "加载失败：标准图形数据库不存在或无法读取。";
             return result;
         },
         false, 3, "加载失败：标准图形数据库不存在或无法读取。", false},
        {"without a native display nothing is prepared", "edb",
         [](const KLayoutDisplaySourceRequest&) { return okResult(false); }, true, 0, "", false},
        {"tl::Exception", "edb",
         [](const KLayoutDisplaySourceRequest&) -> KLayoutDisplaySourceResult { throw tl::Exception("layout broke"); },
         false, 4, "layout broke", false},
        {"std::runtime_error", "db",
         [](const KLayoutDisplaySourceRequest&) -> KLayoutDisplaySourceResult {
             throw std::runtime_error("磁盘已满");
         },
         false, 4, "磁盘已满", false},
        {"a thrown int", "gds", [](const KLayoutDisplaySourceRequest&) -> KLayoutDisplaySourceResult { throw 42; },
         false, 4, "显示准备失败：未知后台异常。", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new coordinator for each case, so the generation is 1 each time and no held state
        // carries over.
        Coordinator coordinator;
        coordinator.setBuilderForTest(c.builder);
        Calls calls;
        runOpen(coordinator, requestOf(c.kind), calls);
        ASSERT_EQ(calls.results.size(), 1u);
        const auto& [generation, result] = calls.results[0];
        EXPECT_EQ(generation, 1u);
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.message, c.message);
        // No case here expects a prepared display: a failed open must not leave one behind, nor
        // may an open that did not ask for one.
        EXPECT_EQ(coordinator.takePreparedState(generation) != nullptr, c.prepared);
        EXPECT_FALSE(calls.offGuiThread);
    }
}

// A non-table kind goes through the document build; the prepared display is
// held for the current generation only, and every release of one happens on
// the pool.
TEST(OpenCoordinator, PreparedStateIsHeldForTheCurrentGenerationAndReleasedOnThePool) {
    app();
    // Declared before the coordinator and so destroyed after it: displays still held at the end
    // can report their release.
    ReleaseProbe probe;
    Coordinator coordinator;
    coordinator.setBuilderForTest([](const KLayoutDisplaySourceRequest&) { return okResult(true); });
    coordinator.setPrepareDisplayForTest(probedPrepare(probe));
    Calls calls;
    runOpen(coordinator, requestOf("edb"), calls);
    ASSERT_EQ(calls.results.size(), 1u);
    EXPECT_TRUE(calls.results[0].second.ok);
    EXPECT_EQ(calls.results[0].second.shapePartCount, 0);

    // The current generation is 1. Asking with 0 must give nothing and must not throw away what is
    // held for 1.
    EXPECT_EQ(coordinator.takePreparedState(0), nullptr) << "an older generation gets nothing";
    EXPECT_EQ(probe.released.load(), 0) << "and the held state stays";
    coordinator.cancel();
    ASSERT_TRUE(spinUntil([&] { return probe.released.load() == 1; }));
    EXPECT_EQ(probe.releasedOnGui.load(), 0) << "cancel disposes the held state on the pool";

    // Taken by the tab, it is the tab's to release.
    calls = {};
    // The cancel above also used up a generation, so the number is read from the result and not
    // assumed.
    runOpen(coordinator, requestOf("edb"), calls);
    auto taken = coordinator.takePreparedState(calls.results.at(0).first);
    ASSERT_NE(taken, nullptr);
    EXPECT_TRUE(taken->ok);
    EXPECT_EQ(coordinator.takePreparedState(calls.results.at(0).first), nullptr) << "moved out once";

    // Cancelled once the display was built: the open fails and its display
    // dies on the worker.
    std::atomic<bool> built{false};
    // The flag rises only inside the preparation. The builder therefore passes uncancelled, and
    // the cancel is first seen when a display already exists and has to be thrown away.
    coordinator.setPrepareDisplayForTest(probedPrepare(probe, [&built] { built = true; }));
    KLayoutDisplaySourceRequest request = requestOf("edb");
    request.isCancelled = [&built] { return built.load(); };
    calls = {};
    runOpen(coordinator, request, calls);
    ASSERT_EQ(calls.results.size(), 1u);
    EXPECT_FALSE(calls.results[0].second.ok);
    EXPECT_EQ(calls.results[0].second.status, 4);
    EXPECT_EQ(calls.results[0].second.message, kCancelled);
    EXPECT_EQ(coordinator.takePreparedState(calls.results[0].first), nullptr);
    // Two releases: the display dropped by cancel and the one of this cancelled open. The one
    // taken above is still alive and not counted.
    EXPECT_EQ(probe.released.load(), 2);
    EXPECT_EQ(probe.releasedOnGui.load(), 0);
    // Released last because it dies on this thread, which the probe would count as a release on
    // the GUI thread.
    taken.reset();
}

// Two starts in quick succession, the first worker held at a gate until the
// second has started: only the second reaches onResult, the first saw its
// cancel, its progress is dropped and its result is released on the pool.
TEST(OpenCoordinator, AReplacedOpenIsDroppedAndReleasedOnThePool) {
    app();
    // Repeated to meet different interleavings of the two workers; the gate and the probe are new
    // in each round.
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE(round);
        Gate gate;
        ReleaseProbe probe;
        std::atomic<bool> firstSawCancel{false};
        Coordinator coordinator;
        coordinator.setBuilderForTest([&](const KLayoutDisplaySourceRequest& request) {
            const bool first = request.sourcePath == "first";
            // Both opens share this builder, and the path tells them apart. The first one asks for
            // its cancel flag after the gate, so after the second start has raised it.
            if (first) {
                gate.wait();
                firstSawCancel = request.isCancelled();
            }
            // The first open reports 1 of 2 and the second 2 of 2, so a report that leaks from the
            // replaced open can be recognised.
            request.progress(first ? 1 : 2, 2);
            KLayoutDisplaySourceResult result = okResult();
            // The last reference to the document's index travels with the result.
            result.identityIndex = probe.wrap(new KLayoutSourceIdentityIndex(result.document));
            return result;
        });
        Calls calls;
        KLayoutDisplaySourceRequest request = requestOf("edb");
        request.sourcePath = "first";
        const std::uint64_t first = coordinator.start(request, calls.onResult(), calls.onProgress());
        request.sourcePath = "second";
        const std::uint64_t second = coordinator.start(request, calls.onResult(), calls.onProgress());
        gate.open = true;
        // The second result is still held in calls, so the one release counted here must be the
        // first open's index.
        ASSERT_TRUE(spinUntil([&] { return !calls.results.empty() && probe.released.load() == 1; }));
        ASSERT_TRUE(spinUntil([&] { return !coordinator.isBusy(); }));
        // Gives a late post of the replaced open the chance to arrive before the counts are
        // checked.
        spinFor(5);

        EXPECT_TRUE(firstSawCancel);
        ASSERT_EQ(calls.results.size(), 1u);
        EXPECT_EQ(calls.results[0].first, second);
        EXPECT_TRUE(calls.results[0].second.ok);
        EXPECT_EQ(probe.releasedOnGui.load(), 0) << "the replaced result is released on the pool";
        // The replaced open reported stage 0 inside its own start, when it was still current. Its
        // later report of 1 of 2 must be missing.
        int firstProgress = 0;
        for (const auto& [generation, snapshot] : calls.progress) {
            if (generation == first) {
                ++firstProgress;
                EXPECT_EQ(snapshot.stage, 0);
            }
        }
        EXPECT_EQ(firstProgress, 1) << "only the synchronous stage 0 of the replaced open";
        ASSERT_EQ(calls.progress.back().first, second);
        EXPECT_EQ(calls.progress.back().second.text, "正在读取图形和业务属性：2 / 2");

        // Frees the second result's index on this thread, after the check that nothing was
        // released there.
        calls.results.clear();
        calls.results.shrink_to_fit();
    }
}

// What a dropped open leaves to free (its document and index, as large as the
// layout) is no work the end of the process waits for: the application
// object's end waits for the background pool, and the free, held here at its
// start, is not on it; nor does it keep the coordinator busy.
TEST(OpenCoordinator, TheFreeOfADroppedResultIsNoWorkTheEndOfTheProcessWaitsFor) {
    app();
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced by another open" : "cancelled");
        // Two gates for two moments: the first holds the worker until its open has been replaced
        // or cancelled, the second holds the deleter of its index while the test looks at the
        // pool.
        Gate worker;
        Gate freeing;
        std::atomic<bool> freeBegun{false};
        std::atomic<bool> freed{false};
        Coordinator coordinator;
        coordinator.setBuilderForTest([&](const KLayoutDisplaySourceRequest& request) {
            KLayoutDisplaySourceResult result = okResult();
            // The open that replaces the first one returns at once, without a gate or a deleter.
            if (request.sourcePath != "first") return result;
            worker.wait();
            // The deleter runs on whichever thread drops the last reference and blocks there,
            // which stands for the long free of a large index.
            result.identityIndex = std::shared_ptr<const KLayoutSourceIdentityIndex>(
                new KLayoutSourceIdentityIndex(result.document), [&](const KLayoutSourceIdentityIndex* index) {
                    freeBegun = true;
                    freeing.wait();
                    delete index;
                    freed = true;
                });
            return result;
        });
        Calls calls;
        KLayoutDisplaySourceRequest request = requestOf("edb");
        request.sourcePath = "first";
        coordinator.start(request, calls.onResult(), calls.onProgress());
        if (replaced) {
            request.sourcePath = "second";
            coordinator.start(request, calls.onResult(), calls.onProgress());
        } else {
            coordinator.cancel();
        }
        worker.open = true;
        // The coordinator must be idle while the deleter is still held, so the free does not count
        // as its work.
        ASSERT_TRUE(spinUntil([&] { return freeBegun.load() && !coordinator.isBusy(); }));
        // A timeout of 0 asks without waiting: it returns true only if the pool has nothing
        // running at that moment.
        EXPECT_TRUE(backgroundPool().waitForDone(0)) << "the end of the process would wait for the free";
        EXPECT_FALSE(freed.load());
        freeing.open = true;
        // The deleter uses locals of this round by reference, so the round may not end before it
        // is through.
        ASSERT_TRUE(spinUntil([&] { return freed.load(); }));
        // A replaced open is followed by the answer of the second one; after a cancel nobody is
        // answered.
        EXPECT_EQ(calls.results.size(), replaced ? 1u : 0u);
    }
}

// The caller's progress function runs on the worker first; the coordinator's report then travels
// to the GUI thread. The kind of the request picks the wording, while the stage and the counts are
// the same for the four kinds.
TEST(OpenCoordinator, ProgressIsForwardedAfterTheCallersOwnFunction) {
    app();
    struct Case {
        const char* kind;
        QString text;
    };
    // The kind with a leading space gets the general wording, because only the exact names of the
    // two table kinds select the other one.
    const Case cases[] = {
        {"db", "正在读取并构建 KLayout 图形：3 / 7"},
        {"cut_result", "正在读取并构建 KLayout 图形：3 / 7"},
        {"gds", "正在读取图形和业务属性：3 / 7"},
        {" db", "正在读取图形和业务属性：3 / 7"},  // the forwarder compares exactly
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        ReleaseProbe probe;
        Coordinator coordinator;
        std::atomic<bool> ownFirst{false};
        std::atomic<bool> ownOnWorker{false};
        coordinator.setBuilderForTest([&](const KLayoutDisplaySourceRequest& request) {
            request.progress(3, 7);
            return okResult(true);
        });
        coordinator.setPrepareDisplayForTest(
            [&probe](const DisplayDocument&, std::int64_t, std::shared_ptr<const KLayoutSourceIdentityIndex>,
                     const CancelFunction&, const ProgressFunction& message, QString&) {
                message("正在准备显示：已处理 4096 项");
                auto display = probe.wrap(new KLayoutPreparedDisplay);
                display->ok = true;
                return display;
            });
        Calls calls;
        KLayoutDisplaySourceRequest request = requestOf(c.kind);
        request.progress = [&](std::int64_t current, std::int64_t total) {
            // At this point only the synchronous stage 0 may have been recorded. A size of 1 shows
            // that the forwarded report had not arrived before the caller's function ran.
            ownOnWorker = !onGuiThread();
            ownFirst = calls.progress.size() == 1 && current == 3 && total == 7;
        };
        runOpen(coordinator, request, calls);
        EXPECT_TRUE(ownOnWorker);
        EXPECT_TRUE(ownFirst);
        ASSERT_GE(calls.progress.size(), 2u);
        // Entry 0 is the stage 0 report made by start, so the forwarded rows are entry 1.
        const PersistentOpenProgressSnapshot& rows = calls.progress[1].second;
        EXPECT_EQ(rows.stage, 2);
        EXPECT_TRUE(rows.determinate);
        EXPECT_EQ(rows.current, 3u);
        EXPECT_EQ(rows.total, 7u);
        EXPECT_EQ(rows.text, c.text);
        EXPECT_FALSE(calls.offGuiThread);
        // Searches for db within the kind, so the one with the leading space counts as a table
        // here although its wording is the general one. The check of the native build's messages
        // thus runs for gds alone.
        const bool table = std::string(c.kind).find("db") != std::string::npos || std::string(c.kind) == "cut_result";
        if (!table) {
            // Messages of the native build arrive as indeterminate stage 5.
            ASSERT_EQ(calls.progress.size(), 3u);
            EXPECT_EQ(calls.progress[2].second.stage, 5);
            EXPECT_FALSE(calls.progress[2].second.determinate);
            EXPECT_EQ(calls.progress[2].second.text, "正在准备显示：已处理 4096 项");
        }
    }
}

// The seam: a task start hook that throws on the pool, outside the worker's
// own handling, so the future itself throws.
TEST(OpenCoordinator, AFutureThatThrowsFailsTheCurrentOpenOnly) {
    app();
    Coordinator coordinator;
    coordinator.setBuilderForTest([](const KLayoutDisplaySourceRequest&) { return okResult(); });
    Gate gate;
    // Held at the gate until the second open has started, so the exception belongs to a replaced
    // generation when it surfaces.
    coordinator.setTaskStartHookForTest([&gate] {
        gate.wait();
        throw std::runtime_error("task broke");
    });
    Calls calls;
    coordinator.start(requestOf("edb"), calls.onResult(), calls.onProgress());
    // Cleared between the two starts: the second open runs without a hook and must succeed.
    coordinator.setTaskStartHookForTest({});
    const std::uint64_t second = coordinator.start(requestOf("edb"), calls.onResult(), calls.onProgress());
    gate.open = true;
    ASSERT_TRUE(spinUntil([&] { return !coordinator.isBusy() && !calls.results.empty(); }));
    spinFor(20);
    ASSERT_EQ(calls.results.size(), 1u) << "the replaced open's failure is dropped";
    EXPECT_EQ(calls.results[0].first, second);
    EXPECT_TRUE(calls.results[0].second.ok);

    // An int instead of a standard exception, thrown in the current open this time: it must be
    // reported, with a fixed text, because there is no message to pass on.
    coordinator.setTaskStartHookForTest([] { throw 7; });
    calls = {};
    const std::uint64_t third = coordinator.start(requestOf("edb"), calls.onResult(), {});
    ASSERT_TRUE(spinUntil([&] { return !calls.results.empty(); }));
    EXPECT_EQ(calls.results[0].first, third);
    EXPECT_FALSE(calls.results[0].second.ok);
    EXPECT_EQ(calls.results[0].second.status, 4);
    EXPECT_EQ(calls.results[0].second.message, "显示准备失败：后台任务异常。");
}

// A coordinator with a fake projection that counts its attempts and notes their times. The fake
// captures this object's address; the atomic member rules out copies, so the address stays valid.
// The times are written on the workers without a lock, which works because attempts follow one
// another and the test reads them after the final answer.
struct IdentityWait {
    Coordinator coordinator;
    Calls calls;
    std::atomic<int> attempts{0};
    std::vector<std::chrono::steady_clock::time_point> times;

    // Looks like the result of an open that shows the GDS while the import has not published yet:
    // ok, with the projection still to come.
    KLayoutDisplaySourceResult waitingResult() const {
        KLayoutDisplaySourceResult result = okResult();
        result.needsBusinessProjection = true;
        result.awaitingIdentityPublication = true;
        return result;
    }
    // Waiting for the first `waits` attempts, then the projected document.
    void answerAfter(int waits) {
        coordinator.setBusinessProjectionForTest(
            [this, waits](const KLayoutDisplaySourceRequest&, KLayoutDisplaySourceResult result) {
                times.push_back(std::chrono::steady_clock::now());
                // The count is compared before it is raised. With 3 waits the attempts numbered 0,
                // 1 and 2 are turned away and the fourth is projected.
                if (attempts++ < waits) {
                    // The waiting flag came in with the result and is left set. A result that is
                    // not ok but still waiting means try again, not a failure.
                    result.ok = false;
                    result.message = "正在等待入库完成并发布图形身份";
                    return result;
                }
                // Clearing the flag ends the retries; what is returned now is the final answer.
                result.awaitingIdentityPublication = false;
                result.needsBusinessProjection = false;
                result.message = "projected";
                return result;
            });
    }
};

// Calls startDisplaySource directly, without a start before it: the counter stands at 0, and 0 is
// accepted as the current generation. Three refusals and one success make four attempts, five
// progress reports and a single result.
TEST(OpenCoordinator, IdentityWaitRetriesUntilThePublicationIsComplete) {
    app();
    IdentityWait wait;
    wait.coordinator.setIdentityWaitForTest(600, 20);
    wait.answerAfter(3);
    const std::uint64_t generation = wait.coordinator.currentGeneration();
    wait.coordinator.startDisplaySource(generation, requestOf("gds"), wait.waitingResult(), wait.calls.onResult(),
                                        wait.calls.onProgress());
    ASSERT_TRUE(spinUntil([&] { return !wait.calls.results.empty(); }));
    // Three more steps of 20 ms, so that an attempt or answer too many would show in the counts
    // below.
    spinFor(60);
    EXPECT_EQ(wait.attempts.load(), 4);
    ASSERT_EQ(wait.calls.results.size(), 1u);
    EXPECT_EQ(wait.calls.results[0].first, generation);
    EXPECT_TRUE(wait.calls.results[0].second.ok);
    EXPECT_EQ(wait.calls.results[0].second.message, "projected");
    for (std::size_t i = 1; i < wait.times.size(); ++i) {
        // One millisecond below the step of 20, as slack for the timer's rounding.
        EXPECT_GE(wait.times[i] - wait.times[i - 1], std::chrono::milliseconds(19)) << "attempts are a step apart";
    }
    // One indeterminate stage 2 per attempt, waiting while the result waits,
    // then 1 of 1.
    ASSERT_EQ(wait.calls.progress.size(), 5u);
    for (int i = 0; i < 4; ++i) {
        const PersistentOpenProgressSnapshot& s = wait.calls.progress[i].second;
        EXPECT_EQ(s.stage, 2);
        EXPECT_FALSE(s.determinate);
        EXPECT_EQ(s.text, kWaitingText);
    }
    const PersistentOpenProgressSnapshot& last = wait.calls.progress.back().second;
    EXPECT_TRUE(last.determinate);
    EXPECT_EQ(last.current, 1u);
    EXPECT_EQ(last.total, 1u);
    EXPECT_EQ(last.text, kReadCells);

    // A result that is not waiting is projected once, with the plain text.
    IdentityWait plain;
    // No waits: the first attempt already projects, which leaves one report before it and the
    // closing one.
    plain.answerAfter(0);
    KLayoutDisplaySourceResult shown = okResult();
    shown.needsBusinessProjection = true;
    plain.coordinator.startDisplaySource(0, requestOf("gds"), shown, plain.calls.onResult(), plain.calls.onProgress());
    ASSERT_TRUE(spinUntil([&] { return !plain.calls.results.empty(); }));
    EXPECT_EQ(plain.attempts.load(), 1);
    ASSERT_EQ(plain.calls.progress.size(), 2u);
    EXPECT_EQ(plain.calls.progress[0].second.text, kReadCells);
    EXPECT_FALSE(plain.calls.progress[0].second.determinate);
}

// The ways a wait ends without a projected document: the retries run out, the projection throws,
// the open is cancelled between attempts, or it is cancelled while an attempt runs. The first two
// must answer with a failure, the last two with nothing.
TEST(OpenCoordinator, IdentityWaitEnds) {
    app();
    {
        SCOPED_TRACE("never complete: the timeout after the last retry");
        IdentityWait wait;
        // The limit counts retries, not attempts: 3 retries after the first attempt make the 4
        // expected below.
        wait.coordinator.setIdentityWaitForTest(3, 5);
        wait.answerAfter(1000);
        wait.coordinator.startDisplaySource(0, requestOf("gds"), wait.waitingResult(), wait.calls.onResult(), {});
        ASSERT_TRUE(spinUntil([&] { return !wait.calls.results.empty(); }));
        EXPECT_EQ(wait.attempts.load(), 4);
        const KLayoutDisplaySourceResult& result = wait.calls.results[0].second;
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.status, 4);
        // The flag must be gone from the final failure, or the receiver would take the result for
        // one that is still waiting.
        EXPECT_FALSE(result.awaitingIdentityPublication);
        EXPECT_EQ(result.message, kTimeout);
    }
    {
        SCOPED_TRACE("a throwing projection");
        IdentityWait wait;
        wait.coordinator.setBusinessProjectionForTest(
            [](const KLayoutDisplaySourceRequest&, KLayoutDisplaySourceResult) -> KLayoutDisplaySourceResult {
                throw std::runtime_error("sqlite gone");
            });
        // The exception must also be survived when there is nobody to report it to.
        wait.coordinator.startDisplaySource(0, requestOf("gds"), wait.waitingResult(), {}, {});  // empty functions
        wait.coordinator.startDisplaySource(0, requestOf("gds"), wait.waitingResult(), wait.calls.onResult(), {});
        ASSERT_TRUE(spinUntil([&] { return wait.calls.results.size() == 1 && !wait.coordinator.isBusy(); }));
        EXPECT_FALSE(wait.calls.results[0].second.ok);
        EXPECT_EQ(wait.calls.results[0].second.status, 4);
        // A fixed sentence is reported here; the text of the exception itself does not reach the
        // user.
        EXPECT_EQ(wait.calls.results[0].second.message, "加载失败：业务数据读取异常，后台任务已结束。");
    }
    {
        SCOPED_TRACE("cancelled during the wait: the next attempt does nothing");
        IdentityWait wait;
        // A step of a full second leaves time to cancel between the first attempt and the second.
        wait.coordinator.setIdentityWaitForTest(600, 1000);
        wait.answerAfter(1000);
        wait.coordinator.startDisplaySource(0, requestOf("gds"), wait.waitingResult(), wait.calls.onResult(),
                                            wait.calls.onProgress());
        // The coordinator is idle between attempts: the wait is not spent on a blocked worker.
        ASSERT_TRUE(spinUntil([&] { return wait.attempts.load() == 1 && !wait.coordinator.isBusy(); }));
        // Lets the answer of the first attempt arrive, so that the retry is already pending when
        // the cancel comes.
        spinFor(30);
        wait.coordinator.cancel();
        // Longer than the step of 1000 ms, so the time of the pending retry has passed when the
        // attempts are counted.
        spinFor(1300);
        EXPECT_EQ(wait.attempts.load(), 1);
        EXPECT_TRUE(wait.calls.results.empty());
        EXPECT_EQ(wait.calls.progress.size(), 1u);
    }
    {
        SCOPED_TRACE("the projection's request answers the open's cancel flag");
        IdentityWait wait;
        Gate gate;
        std::atomic<bool> sawCancel{false};
        wait.coordinator.setBusinessProjectionForTest(
            [&](const KLayoutDisplaySourceRequest& request, KLayoutDisplaySourceResult result) {
                gate.wait();
                sawCancel = request.isCancelled();
                return result;
            });
        // This result is not waiting, so a single attempt is made. The gate keeps it running until
        // the cancel has been issued.
        wait.coordinator.startDisplaySource(0, requestOf("gds"), okResult(), wait.calls.onResult(), {});
        wait.coordinator.cancel();
        gate.open = true;
        // Waits for the worker, so its note of the cancel flag has been written before it is
        // checked.
        wait.coordinator.cancelAndWait();
        spinFor(20);
        EXPECT_TRUE(sawCancel);
        EXPECT_TRUE(wait.calls.results.empty()) << "a stale projection reaches nobody";
    }
}

// Three endings: a worker waited for with cancelAndWait, a coordinator destroyed while its worker
// runs, and one destroyed after the worker is done but before its result was handed over.
TEST(OpenCoordinator, BusyWhileAWorkerRunsAndTheDestructorWaitsForIt) {
    app();
    {
        Coordinator coordinator;
        Gate gate;
        coordinator.setBuilderForTest([&gate](const KLayoutDisplaySourceRequest&) {
            gate.wait();
            return okResult();
        });
        EXPECT_FALSE(coordinator.isBusy());
        coordinator.start(requestOf("edb"), {}, {});
        EXPECT_TRUE(coordinator.isBusy());
        // The gate must open before the wait: this builder listens to the gate and not to the
        // cancel flag, so the other order would hang.
        gate.open = true;
        coordinator.cancelAndWait();
        EXPECT_FALSE(coordinator.isBusy());
    }
    std::atomic<bool> entered{false};
    std::atomic<bool> sawCancel{false};
    {
        auto coordinator = std::make_unique<Coordinator>();
        // Returns only once the cancel flag is up. A destructor that waited without raising it
        // would never come back.
        coordinator->setBuilderForTest([&](const KLayoutDisplaySourceRequest& request) {
            entered = true;
            while (!request.isCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            sawCancel = true;
            return okResult();
        });
        Calls calls;
        coordinator->start(requestOf("edb"), calls.onResult(), calls.onProgress());
        ASSERT_TRUE(spinUntil([&] { return entered.load(); }));
        coordinator.reset();
        EXPECT_TRUE(sawCancel) << "the destructor returns once the worker saw the flag";
        // A post left over from the destroyed coordinator would reach calls during this turn of
        // the loop.
        spinFor(20);
        EXPECT_TRUE(calls.results.empty());
    }
    {
        // Finished, but destroyed before the hand-over ran: the result still
        // goes to the pool to be released.
        ReleaseProbe probe;
        auto coordinator = std::make_unique<Coordinator>();
        coordinator->setBuilderForTest([&probe](const KLayoutDisplaySourceRequest&) {
            KLayoutDisplaySourceResult result = okResult();
            result.identityIndex = probe.wrap(new KLayoutSourceIdentityIndex(result.document));
            return result;
        });
        // The loop below sleeps without turning the event loop, so the finished result cannot be
        // handed over before the coordinator is destroyed. The callback fails the test if it is
        // delivered after all.
        coordinator->start(requestOf("edb"), [](std::uint64_t, KLayoutDisplaySourceResult) { FAIL(); }, {});
        while (coordinator->isBusy()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        coordinator.reset();
        // Its document and index go to the background pool, which the
        // owner's end does not wait for.
        EXPECT_TRUE(spinUntil([&] { return probe.released.load() == 1; }));
        EXPECT_EQ(probe.releasedOnGui.load(), 0);
    }
}

// The canvas starts its layers from the pairs the worker counted on the
// document it hands over (the read one, or the projection's), never from a
// count of a document the tab does not get.
TEST(OpenCoordinator, TheWorkerCountsTheLayerPairsOfTheDocumentItHandsOver) {
    app();
    using Pairs = std::vector<std::pair<std::int32_t, std::int32_t>>;
    // Builds a document with one shape for each pair given, numbered from 1. A pair that is
    // repeated gives several shapes on the same layer.
    const auto documentOn = [](const Pairs& layers) {
        DisplayDocument document("TOP");
        EXPECT_TRUE(document.addCell("TOP", ShapeSyncState::PreviewOnly));
        std::uint64_t id = 0;
        for (const auto& [layer, datatype] : layers) {
            DisplayShapeId shape;
            shape.displayId = ++id;
            shape.source = "sidecar";
            shape.cellName = "TOP";
            shape.layer = layer;
            shape.datatype = datatype;
            EXPECT_TRUE(document.addShape(shape));
        }
        return document;
    };
    // Out of order and with repeats on purpose: these five shapes must come back as three pairs,
    // sorted by layer and then by datatype.
    const Pairs read = {{3, 2}, {1, 0}, {1, 0}, {3, 2}, {1, 5}};
    // An expected value of nullopt means that the result must carry no pairs. The flag projected
    // sends the case through startDisplaySource instead of start.
    struct Case {
        const char* name;
        bool prepared, projectionFollows, ok, projected;
        std::optional<Pairs> expected;
    };
    const Case cases[] = {
        {"a document shown as read", false, false, true, false, Pairs{{1, 0}, {1, 5}, {3, 2}}},
        {"a prepared display counts them with its layout", true, false, true, false, std::nullopt},
        {"a projection follows with a document of its own", false, true, true, false, std::nullopt},
        {"a failed read", false, false, false, false, std::nullopt},
        {"the projection's document", false, false, true, true, Pairs{{7, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Coordinator coordinator;
        ReleaseProbe probe;
        coordinator.setPrepareDisplayForTest(probedPrepare(probe));
        coordinator.setBuilderForTest([&](const KLayoutDisplaySourceRequest&) {
            KLayoutDisplaySourceResult result = okResult(c.prepared);
            result.ok = c.ok;
            result.needsBusinessProjection = c.projectionFollows;
            result.document = documentOn(read);
            return result;
        });
        // Ignores the document it is given and returns one with two shapes on layer 7, datatype 1.
        // The pairs must then be that one entry, so a count taken from the earlier document would
        // show.
        coordinator.setBusinessProjectionForTest([&](const KLayoutDisplaySourceRequest&, KLayoutDisplaySourceResult r) {
            r.document = documentOn({{7, 1}, {7, 1}});
            return r;
        });
        Calls calls;
        if (c.projected) {
            // The result passed in has an empty document, so the pairs can only come from the
            // projection's.
            coordinator.startDisplaySource(coordinator.currentGeneration(), requestOf("gds"), okResult(),
                                           calls.onResult(), {});
            ASSERT_TRUE(spinUntil([&] { return !coordinator.isBusy() && !calls.results.empty(); }));
        } else {
            runOpen(coordinator, requestOf("edb"), calls);
        }
        ASSERT_EQ(calls.results.size(), 1u);
        const KLayoutDisplaySourceResult& result = calls.results[0].second;
        // Whether pairs are present must match the expectation in both directions. The case ends
        // here when none are expected, before the pointer is used.
        ASSERT_EQ(result.layerPairs != nullptr, c.expected.has_value());
        if (!c.expected) continue;
        EXPECT_EQ(result.layerPairs->pairs, *c.expected);
        // The stamp ties the pairs to the content they were counted on, so it must be that of the
        // document handed over with them.
        EXPECT_EQ(result.layerPairs->contentStamp, result.document.contentStamp());
    }
}

// Walks one coordinator through failure, replacement, success, a throwing task and a wait that
// times out, each without callbacks. There is little to compare: the point is that no empty
// function gets called and that no display is released on the GUI thread.
TEST(OpenCoordinator, EmptyCallbacksAreAllowedOnEveryPath) {
    app();
    Coordinator coordinator;
    ReleaseProbe probe;
    coordinator.setPrepareDisplayForTest(probedPrepare(probe));
    // An empty request through the real builder: kind 1.
    Calls calls;
    // Runs with callbacks first, to show that the empty request does fail, with status 1, before
    // the same request is repeated without them.
    runOpen(coordinator, KLayoutDisplaySourceRequest{}, calls);
    ASSERT_EQ(calls.results.size(), 1u);
    EXPECT_FALSE(calls.results[0].second.ok);
    EXPECT_EQ(calls.results[0].second.status, 1);
    EXPECT_EQ(calls.results[0].second.message,
              "加载失败：当前仅支持可读取的 GDS 源文件，数据库图形直接显示功能尚未开放。");

    coordinator.start(KLayoutDisplaySourceRequest{}, {}, {});  // failure
    coordinator.setBuilderForTest([](const KLayoutDisplaySourceRequest& request) {
        request.progress(1, 1);
        return okResult(true);
    });
    coordinator.start(requestOf("edb"), {}, {});  // replaced
    coordinator.start(requestOf("edb"), {}, {});  // held, with progress and a native build
    // The display of the last open is never taken. It stays with the coordinator, which has to
    // dispose of it on the pool later.
    ASSERT_TRUE(spinUntil([&] { return !coordinator.isBusy(); }));
    spinFor(20);
    coordinator.setTaskStartHookForTest([] { throw 1; });
    coordinator.start(requestOf("edb"), {}, {});
    ASSERT_TRUE(spinUntil([&] { return !coordinator.isBusy(); }));
    spinFor(20);
    coordinator.setIdentityWaitForTest(1, 1);
    coordinator.setBusinessProjectionForTest([](const KLayoutDisplaySourceRequest&, KLayoutDisplaySourceResult r) {
        // The waiting flag stays set, so this refusal leads to a retry. With a limit of 1 the
        // second refusal ends in the timeout, which has nobody to report to.
        r.ok = false;
        return r;
    });
    KLayoutDisplaySourceResult waiting = okResult();
    waiting.awaitingIdentityPublication = true;
    coordinator.startDisplaySource(coordinator.currentGeneration(), requestOf("gds"), waiting, {}, {});
    // Ample time for both attempts, 1 ms apart, and for the timeout after them.
    spinFor(50);
    coordinator.cancelAndWait();
    EXPECT_EQ(probe.releasedOnGui.load(), 0);
}

}  // namespace
