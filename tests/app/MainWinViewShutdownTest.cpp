// The window's orderly shutdown: a close while nothing runs; a close while a
// cut, an import parse, a tab open or an EDB load is held on a latch (the
// jobs are started the way the panel and the tabs start them, and the panel's
// own end-of-job handling is stood in for); the destructor, which must
// outwait every worker and let no signal of a child reach the dying window;
// and "退出" while the property panel's check of an ingested layout, which
// nobody waits for, is held inside a row.

#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QProgressDialog>
#include <QtConcurrent>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "DoseMirrorRowHold.h"
#include "GdsTestWriter.h"
#include "MainWinViewIngestSupport.h"
#include "MainWinViewTestSupport.h"
#include "ManagerTestSupport.h"
#include "panels/SelectedProperty.h"
#include "tabs/ShapeDialogOpenCoordinator.h"

namespace {

using namespace std::chrono_literals;
using managertest::loopFor;
using managertest::loopUntil;

const QString kShuttingDown = QStringLiteral("正在退出，等待后台任务和资源回收完成…");

// A background job as the shutdown sees it: it runs until its latch is
// raised or, when it honours cancellation, until 100 ms after its cancel
// request (a job never stops on the spot).
struct HeldJob {
    std::shared_ptr<std::atomic<bool>> latch = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    std::function<bool()> cancelAsked;
};

// The body of every held job; `cancelled` polls the job's own stop signal.
void holdUntilReleased(const HeldJob& job, bool honourCancel, const std::function<bool()>& cancelled) {
    while (!job.latch->load() && !(honourCancel && cancelled())) std::this_thread::sleep_for(2ms);
    if (!job.latch->load()) std::this_thread::sleep_for(100ms);
    job.ended->store(true);
}

// Counts the close events that reach a widget.
class CloseCounter : public QObject {
public:
    int closes = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Close) ++closes;
        return false;
    }
};

enum class JobKind { Cut, ImportParse, TabOpen, EdbLoad };

class Shutdown : public testing::Test {
protected:
    void SetUp() override {
        windowtest::app();
        windowtest::workspace();
        window = std::make_unique<MainWinView>();
        window->show();
        ASSERT_NE(panel(), nullptr);
    }
    void TearDown() override {
        // Whatever a failed case left held goes now, so the destructor ends.
        for (const HeldJob& job : jobs) job.latch->store(true);
        window.reset();
        windowtest::flushDeletes();
    }

    ShapesManagerUI* panel() { return MainWinViewProbe{*window}.databaseManager(); }

    // A cut on the global pool, as the panel's cut launch runs it; its end
    // puts the panel back as the panel's own result handler does.
    HeldJob startCut(bool honourCancel) {
        ShapesManagerUIProbe probe{*panel()};
        HeldJob job;
        SharedCancelFlag flag = std::make_shared<std::atomic<bool>>(false);
        probe.cutCancelFlag() = flag;
        probe.cutRunning() = true;
        probe.progressDialog() = new QProgressDialog(QStringLiteral("正在切割图形"), QStringLiteral("取消"), 0, 0, panel());
        probe.cutFuture() = QtConcurrent::run([job, flag, honourCancel] {
            holdUntilReleased(job, honourCancel, [flag] { return flag->load(); });
            return ConversionResult{};
        });
        auto* watcher = new QFutureWatcher<ConversionResult>(panel());
        ShapesManagerUI* owner = panel();
        QObject::connect(watcher, &QFutureWatcherBase::finished, owner, [owner, watcher] {
            ShapesManagerUIProbe ended{*owner};
            ended.cutRunning() = false;
            delete ended.progressDialog();
            ended.progressDialog() = nullptr;
            watcher->deleteLater();
        });
        watcher->setFuture(probe.cutFuture());
        job.cancelAsked = [flag] { return flag->load(); };
        return job;
    }

    // A file import through the panel whose parse is held.
    HeldJob startImportParse(bool honourCancel) {
        ShapesManagerUIProbe probe{*panel()};
        HeldJob job;
        auto seen = std::make_shared<std::shared_ptr<GdsImportCoordinator::CancellationState>>();
        auto seenMutex = std::make_shared<std::mutex>();
        managertest::parkParses(*probe.importCoordinator(),
                                [job, honourCancel, seen, seenMutex](
                                    std::shared_ptr<GdsImportCoordinator::CancellationState> c) {
                                    {
                                        const std::lock_guard lock(*seenMutex);
                                        *seen = c;
                                    }
                                    holdUntilReleased(job, honourCancel, [c] { return c->isCancelled(); });
                                });
        const std::filesystem::path file = importFolder.path() / ("chip" + std::to_string(jobs.size()) + ".gds");
        tvtest::writeFile(file, "parsed by the held action");
        panel()->importGDS(QString::fromStdString(file.string()));
        EXPECT_TRUE(loopUntil([seen, seenMutex] {
            const std::lock_guard lock(*seenMutex);
            return *seen != nullptr;
        })) << "the parse started";
        job.cancelAsked = [seen, seenMutex] {
            const std::lock_guard lock(*seenMutex);
            return *seen != nullptr && (*seen)->isCancelled();
        };
        return job;
    }

    // A layout tab of the window whose open is held in its coordinator.
    HeldJob startTabOpen(bool honourCancel) {
        HeldJob job;
        windowtest::TabSpec spec;
        spec.layerSet = "TOP" + std::to_string(jobs.size());
        ShapeDrawDialog* tab = windowtest::makeTab(spec);
        emit panel()->DrawDailogUICreated(tab);
        ShapeDialogOpenCoordinator* coordinator = tab->openCoordinator();
        auto cancelSeen = std::make_shared<std::atomic<bool>>(false);
        coordinator->setBuilderForTest([job, honourCancel, cancelSeen](const KLayoutDisplaySourceRequest& request) {
            holdUntilReleased(job, honourCancel, [&request, cancelSeen] {
                const bool cancelled = request.isCancelled && request.isCancelled();
                if (cancelled) cancelSeen->store(true);
                return cancelled;
            });
            if (request.isCancelled && request.isCancelled()) cancelSeen->store(true);
            return KLayoutDisplaySourceResult{};
        });
        coordinator->start(KLayoutDisplaySourceRequest{}, nullptr, nullptr);
        EXPECT_TRUE(coordinator->isBusy());
        job.cancelAsked = [cancelSeen, coordinator = QPointer<ShapeDialogOpenCoordinator>(coordinator),
                           generation = coordinator->currentGeneration()] {
            return cancelSeen->load() || (coordinator && coordinator->currentGeneration() != generation);
        };
        return job;
    }

    // An EDB load of the panel; its end clears the panel's load as the
    // panel's own handler does.
    HeldJob startEdbLoad(bool honourCancel) {
        ShapesManagerUIProbe probe{*panel()};
        HeldJob job;
        SharedCancelFlag flag = std::make_shared<std::atomic<bool>>(false);
        auto* watcher = new QFutureWatcher<EdbViewerLoadResult>(panel());
        ShapesManagerUI* owner = panel();
        QObject::connect(watcher, &QFutureWatcherBase::finished, owner, [owner, watcher] {
            ShapesManagerUIProbe ended{*owner};
            if (ended.edbLoadWatcher() == watcher) {
                ended.edbLoadWatcher() = nullptr;
                ended.edbLoadCancelFlag().reset();
            }
            watcher->deleteLater();
            emit owner->edbOpenFinished();
        });
        watcher->setFuture(QtConcurrent::run([job, flag, honourCancel] {
            holdUntilReleased(job, honourCancel, [flag] { return flag->load(); });
            return EdbViewerLoadResult{};
        }));
        probe.edbLoadWatcher() = watcher;
        probe.edbLoadCancelFlag() = flag;
        job.cancelAsked = [flag] { return flag->load(); };
        return job;
    }

    HeldJob start(JobKind kind, bool honourCancel) {
        HeldJob job;
        switch (kind) {
        case JobKind::Cut: job = startCut(honourCancel); break;
        case JobKind::ImportParse: job = startImportParse(honourCancel); break;
        case JobKind::TabOpen: job = startTabOpen(honourCancel); break;
        case JobKind::EdbLoad: job = startEdbLoad(honourCancel); break;
        }
        jobs.push_back(job);
        return job;
    }

    tvtest::TempDir importFolder;
    std::unique_ptr<MainWinView> window;
    std::vector<HeldJob> jobs;
};

TEST_F(Shutdown, ClosingWhileNothingRunsClosesAtOnce) {
    const QString title = window->windowTitle();
    EXPECT_TRUE(window->close());
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), title);
    EXPECT_TRUE(window->isEnabled());
    loopFor(120);
    EXPECT_EQ(window->windowTitle(), title) << "no retry changed it later";
}

// Each kind of background job, held on its latch past its cancellation: the
// first close asks it to stop and is refused visibly, later closes change
// nothing and arm no second timer, "打开 EDB…" does nothing, and the window
// closes by itself once the job has ended.
TEST_F(Shutdown, ClosingDuringABackgroundJobWaitsForItAndThenClosesByItself) {
    const struct {
        const char* name;
        JobKind kind;
    } cases[] = {
        {"cut", JobKind::Cut},
        {"import parse", JobKind::ImportParse},
        {"tab open", JobKind::TabOpen},
        {"EDB load", JobKind::EdbLoad},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        managertest::ModalResponder boxes;
        TearDown();
        SetUp();
        const HeldJob job = start(c.kind, false);
        const QString title = window->windowTitle();

        EXPECT_FALSE(window->close()) << "refused while the job runs";
        EXPECT_TRUE(window->isVisible());
        EXPECT_TRUE(job.cancelAsked()) << "the first close asks the job to stop";
        EXPECT_EQ(window->windowTitle(), kShuttingDown);
        EXPECT_FALSE(window->isEnabled());
        if (c.kind == JobKind::Cut) {
            QProgressDialog* progress = ShapesManagerUIProbe{*panel()}.progressDialog();
            ASSERT_NE(progress, nullptr);
            EXPECT_EQ(progress->labelText(), QStringLiteral("正在取消切割，等待资源释放..."));
            EXPECT_EQ(progress->findChild<QPushButton*>(), nullptr) << "no cancel button while the cut ends";
        }

        // Pressing close again, many times: one retry every 50 ms, no more.
        CloseCounter counter;
        window->installEventFilter(&counter);
        for (int i = 0; i < 20; ++i) EXPECT_FALSE(window->close());
        const int pressed = counter.closes;
        // A loaded machine delays timers but never fires them early, so the
        // bound follows the time that really passed.
        QElapsedTimer clock;
        clock.start();
        loopUntil([&] { return clock.elapsed() >= 400 && counter.closes - pressed >= 2; }, 5000);
        const int retries = counter.closes - pressed;
        EXPECT_GE(retries, 2) << "the window retries by itself";
        EXPECT_LE(retries, clock.elapsed() / 50 + 1) << "a second timer would retry twice as often";
        window->removeEventFilter(&counter);

        // "打开 EDB…" offers no file and starts no load.
        int choosers = 0;
        QTimer chooserWatch;
        chooserWatch.setInterval(5);
        QObject::connect(&chooserWatch, &QTimer::timeout, [&choosers] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (auto* chooser = qobject_cast<QFileDialog*>(widget); chooser != nullptr && chooser->isVisible()) {
                    ++choosers;
                    chooser->reject();
                }
            }
        });
        chooserWatch.start();
        auto* openEdb = window->findChild<QAction*>(QStringLiteral("OpenEdbFile"));
        ASSERT_NE(openEdb, nullptr);
        openEdb->trigger();
        loopFor(30);
        chooserWatch.stop();
        EXPECT_EQ(choosers, 0);
        const bool edbWasLoading = panel()->isEdbLoadRunning();
        window->openEdbFile(QString::fromStdString((importFolder.path() / "field.edb").string()));
        EXPECT_EQ(panel()->isEdbLoadRunning(), edbWasLoading) << "no EDB load starts";
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(window->windowTitle(), kShuttingDown);
        EXPECT_NE(title, kShuttingDown);

        job.latch->store(true);
        EXPECT_TRUE(loopUntil([&] { return !window->isVisible(); }, 10000)) << "closes once the job has ended";
        EXPECT_TRUE(job.ended->load());
        EXPECT_FALSE(window->isEnabled()) << "no way back from shutting down";
    }
}

// A workspace restore waiting for an EDB load when the first close comes:
// the load's end brings the restore back, and it opens nothing and reports
// nothing (the layout it would open does not exist, so an attempt would end
// in the box "恢复工作区").
TEST_F(Shutdown, APendingRestoreDoesNothingAfterTheFirstCloseRequest) {
    managertest::ModalResponder boxes;
    const HeldJob load = start(JobKind::EdbLoad, false);
    const QJsonArray tabs{QJsonObject{{"database", "gone"}, {"layout", "TOP"}}};
    window->restoreWorkspace(QJsonObject{{"tabs", tabs}, {"active", "db:gone:TOP:MultilayersTypeOrg"}});
    MainWinViewProbe probe{*window};
    ASSERT_EQ(probe.pendingWorkspaceTabs(), tabs) << "the restore waits for the load";

    EXPECT_FALSE(window->close());
    load.latch->store(true);
    EXPECT_TRUE(loopUntil([&] { return !window->isVisible(); }, 10000));
    loopFor(50);
    EXPECT_EQ(probe.pendingWorkspaceTabs(), tabs) << "left as it was";
    EXPECT_EQ(probe.pendingActiveKey(), QStringLiteral("db:gone:TOP:MultilayersTypeOrg"));
    EXPECT_TRUE(probe.restoreFailures().isEmpty());
    EXPECT_TRUE(probe.tabs().empty());
    EXPECT_TRUE(boxes.boxes.isEmpty()) << boxes.boxes.join(QLatin1Char('\n')).toStdString();
}

// The destructor, run while jobs of every kind are still working (as after
// an event loop that ended anyway): it returns only when each has ended, and
// from the moment the children start dying nothing they emit reaches the
// window.
TEST_F(Shutdown, DestructorOutwaitsEveryWorkerAndNoSignalReachesTheDyingWindow) {
    managertest::ModalResponder boxes;
    std::vector<HeldJob> running;
    // The EDB load last: the panel, not the window, waits for it.
    for (const JobKind kind : {JobKind::Cut, JobKind::ImportParse, JobKind::TabOpen, JobKind::EdbLoad}) {
        running.push_back(start(kind, true));
    }
    ShapesManagerUI* owner = panel();
    auto* target = window->findChild<QLabel*>(QStringLiteral("WorkflowTargetStatus"));
    ASSERT_NE(target, nullptr);
    emit owner->workflowTargetChanged(QStringLiteral("before"));
    ASSERT_EQ(target->text(), QStringLiteral("before")) << "the window reacts while it lives";

    // The first tab to die marks the base destructor's deletion of the
    // children: the panel and the toolbars are still there, and whatever
    // they emit now must find no handler of the window.
    QPointer<ShapeDrawDialog> stranger(windowtest::makeTab({}));
    bool probed = false;
    bool workersEndedFirst = false;
    QString targetAfter;
    ShapeDrawDialog* firstTab = MainWinViewProbe{*window}.tabs().front();
    QObject::connect(firstTab, &QObject::destroyed, [&] {
        probed = true;
        // The EDB load is the panel's own to wait for, in its destructor.
        workersEndedFirst = std::all_of(running.begin(), running.end() - 1,
                                        [](const HeldJob& job) { return job.ended->load(); });
        emit owner->workflowTargetChanged(QStringLiteral("after"));
        targetAfter = target->text();
        emit owner->DrawDailogUICreated(stranger);
        emit owner->viewExportedEdbRequested(QStringLiteral("/nowhere/field.edb"));
    });

    window.reset();
    for (const HeldJob& job : running) EXPECT_TRUE(job.ended->load());
    EXPECT_TRUE(probed);
    EXPECT_TRUE(workersEndedFirst) << "the cut, the import and the open ended before the first widget died";
    EXPECT_EQ(targetAfter, QStringLiteral("before"));
    ASSERT_FALSE(stranger.isNull()) << "the dying window did not take the tab";
    EXPECT_EQ(stranger->parent(), nullptr);
    delete stranger.data();
}

// DOT, a 0.5 um square, placed by one array of 4 x 4 at 1 um pitch in TOP:
// every row of the published layout shares one source shape.
std::string dotArrayGds() {
    tvtest::GdsTestWriter writer("DOTS", 1e-3, 1e-9);
    writer.beginStructure("DOT");
    writer.boundary(1, 0, {{0, 0}, {500, 0}, {500, 500}, {0, 500}});
    writer.endStructure();
    writer.beginStructure("TOP");
    writer.aref("DOT", 4, 4, {0, 0}, {4000, 0}, {0, 4000});
    writer.endStructure();
    return writer.finish();
}

// The property panel's check of the rows a batch dose would refuse, started
// for the database of the open tab, is held inside a row of it from the
// start.
class QuitDuringDoseCheck : public windowtest::IngestWindowTest {
protected:
    void SetUp() override {
        hold->install(hold);
        IngestWindowTest::SetUp();
    }
    void TearDown() override {
        hold->released = true;
        if (window) IngestWindowTest::TearDown();
        setDoseMirrorRowHook({});
    }

    std::shared_ptr<paneltest::RowHold> hold = std::make_shared<paneltest::RowHold>();
};

// Against the 20 s the hold would otherwise last: on a loaded machine a
// quit taking a second still passes, a check nobody stops fails.
constexpr qint64 kQuitLimitMs = 2000;

// "退出" closes the window at once, and by the time the window is gone (as
// the program lets it go after its event loop) the check has seen its stop
// and left its row, and no check runs in the process any more: its end,
// which waits for them, follows at once.
TEST_F(QuitDuringDoseCheck, QuittingStopsTheHeldCheckAtOnceAndLeavesNoThread) {
    tvtest::TempDir sources;
    const std::filesystem::path file = sources.path() / "dots.gds";
    tvtest::writeFile(file, dotArrayGds());
    ASSERT_NE(importAndIngest(file, QStringLiteral("TOP")), nullptr);
    ASSERT_TRUE(loopUntil([&] { return hold->entered > hold->left; }))
        << "the check of the open tab's database reached a row";
    ASSERT_FALSE(SelectedProperty::waitForMirrorChecks(0)) << "the check runs";

    QElapsedTimer clock;
    clock.start();
    probe->exitAction()->trigger();
    EXPECT_FALSE(window->isVisible()) << "closed at once, not waiting for the check";
    probe.reset();
    window.reset();
    EXPECT_TRUE(hold->stopAsked);
    EXPECT_EQ(hold->left.load(), hold->entered.load()) << "the held check still runs after the window has gone";
    EXPECT_TRUE(SelectedProperty::waitForMirrorChecks(static_cast<int>(kQuitLimitMs)))
        << "a check's thread still runs";
    const qint64 ms = clock.elapsed();
    RecordProperty("stop_ms", static_cast<int>(ms));
    EXPECT_LT(ms, kQuitLimitMs);
}

}  // namespace
