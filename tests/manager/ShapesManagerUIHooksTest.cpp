// The native preview hooks called directly on the panel, with a real task of
// the coordinator (its parse parked on a latch), real native layouts of a
// small GDS file and the tab's real publication gate. Child processes.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "GDS/GDSReader.h"
#include "GDS/LayoutBusinessSidecar.h"
#include "GDS/PreparedLayoutGeometry.h"
#include "GdsTestWriter.h"
#include "publish/PublishedGds.h"
#include "ShapesManagerUIFixture.h"
#include "WorkspaceFiles.h"
#include "canvas/KLayoutPersistentCanvasHost.h"
#include "canvas/LayoutGeometrySession.h"
#include "display/GdsPreviewIndexEntry.h"
#include "import/GdsImportCoordinator.h"
#include "tabs/ShapeDrawDialog.h"
#include "workspace/DBIndexStore.h"

namespace {

using namespace managertest;
namespace fs = std::filesystem;
using Sidecar = std::shared_ptr<const LayoutBusinessSidecarV2>;

struct HookFixture {
    explicit HookFixture(ShapesManagerUI& panel) : probe{panel} {
        tvtest::writeGdsFile(dir / "chip.gds", stream());
        parkParses(*probe.importCoordinator(), latch);
    }
    ~HookFixture() { latch->store(true); }

    static std::string stream() {
        const std::vector<tvtest::GdsPoint> square = {{0, 0}, {10000, 0}, {10000, 10000}, {0, 10000}};
        return tvtest::GdsTestWriter().beginStructure("TOP").boundary(1, 0, square).endStructure().finish();
    }
    std::unique_ptr<PreparedLayoutGeometry> prepared(const QString& taskId, std::uint64_t generation) {
        const std::unique_ptr<GDSReader> reader = GDSReader::create((dir / "chip.gds").wstring().c_str(), nullptr, {});
        const NativeLayoutResult built =
            reader->prepareNativeLayout(taskId.toStdString(), "reader-1", generation, "TOP");
        EXPECT_EQ(built.code, 0) << built.message;
        return reader->takePreparedNativeLayout();
    }
    static Sidecar provisional(const Sidecar& candidate) {
        const SidecarResult made = provisionalSidecar(candidate);
        EXPECT_TRUE(made.ok()) << made.message;
        return made.sidecar;
    }
    QString startTask() {
        return probe.importCoordinator()->startImportTask(QString::fromStdString((dir / "chip.gds").string()), false);
    }

    ShapesManagerUIProbe probe;
    tvtest::TempDir dir;
    std::shared_ptr<std::atomic<bool>> latch = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

TV_CHILD_TEST(PanelNativeHooks) {
    app();
    FixtureWorkspace fixture;
    ShapesManagerUI panel;
    HookFixture f(panel);
    ShapesManagerUIProbe& probe = f.probe;
    PanelSignals seen(panel);
    QList<QPointer<ShapeDrawDialog>>& tabs = seen.tabs;
    QStringList& activations = seen.activations;
    const QString taskId = f.startTask();
    ASSERT_FALSE(taskId.isEmpty());
    QString error;
    QString ticket;

    // Off the GUI thread: each hook's own text.
    std::thread([&] {
        QString e1, e2, e3, e4, t;
        EXPECT_FALSE(probe.install(taskId, 1, f.prepared(taskId, 1), e1));
        EXPECT_FALSE(probe.prepare(taskId, 1, nullptr, t, e2));
        EXPECT_FALSE(probe.complete(taskId, 1, "x", nullptr, e3));
        EXPECT_FALSE(probe.abort(taskId, 1, "x", e4));
        EXPECT_EQ(e1, "native GDS layout install requires the GUI thread");
        EXPECT_EQ(e2, "native GDS promotion requires the GUI thread");
        EXPECT_EQ(e3, "native GDS promotion completion requires the GUI thread");
        EXPECT_EQ(e4, "native GDS promotion abort requires the GUI thread");
    }).join();

    // Refusals before any tab.
    EXPECT_FALSE(probe.install(taskId, 2, f.prepared(taskId, 1), error));
    EXPECT_EQ(error, "native GDS layout payload identity is invalid");
    EXPECT_FALSE(probe.install("no-such-task", 1, f.prepared("no-such-task", 1), error));
    EXPECT_EQ(error, "native GDS task is unavailable");
    EXPECT_TRUE(tabs.isEmpty());
    EXPECT_TRUE(probe.openDocumentKeys().isEmpty());

    // First install: a native preview tab behind its gate.
    ASSERT_TRUE(probe.install(taskId, 1, f.prepared(taskId, 1), error)) << error.toStdString();
    ASSERT_EQ(tabs.size(), 1);
    ShapeDrawDialog* tab = tabs.first();
    ASSERT_TRUE(probe.layoutSessions().contains(tab));
    ASSERT_TRUE(tab->cellProjection().has_value());
    const NativeLayoutSummary projection = *tab->cellProjection();
    EXPECT_TRUE(projection.hasBounds);
    EXPECT_EQ(projection.maxX - projection.minX, 10000LL * 1000) << "10000 database units of 1 nm, in pm";
    const QString key = *probe.gdsTabKeys().value(tab);
    EXPECT_TRUE(key.startsWith("gds:"));
    EXPECT_TRUE(probe.openDocumentKeys().contains(key));

    const auto keysBefore = probe.openDocumentKeys();
    f.latch->store(true);

    // Prepare, a second prepare, a complete of another generation, an abort.
    std::shared_ptr<LayoutGeometrySession> session = probe.layoutSessions().value(tab);
    Sidecar candidate;
    ASSERT_TRUE(session->slotSnapshot(1, &candidate).ok());
    const Sidecar staged = HookFixture::provisional(candidate);
    ASSERT_TRUE(probe.prepare(taskId, 1, staged, ticket, error)) << error.toStdString();
    EXPECT_FALSE(ticket.isEmpty());
    QString second;
    EXPECT_FALSE(probe.prepare(taskId, 1, staged, second, error));
    EXPECT_EQ(error, "native GDS promotion session or generation is unavailable");
    EXPECT_FALSE(probe.complete(taskId, 2, ticket, staged, error));
    EXPECT_EQ(error, "native GDS promotion ticket is stale or mismatched");
    EXPECT_TRUE(probe.promotionTickets().contains(taskId)) << "the ticket stays";
    EXPECT_FALSE(probe.abort(taskId, 1, ticket + "x", error));
    EXPECT_EQ(error, "native GDS promotion abort ticket is stale or mismatched");
    QSignalSpy changed(tab, &ShapeDrawDialog::displayDocumentChanged);
    EXPECT_TRUE(probe.abort(taskId, 1, ticket, error)) << error.toStdString();
    EXPECT_FALSE(probe.promotionTickets().contains(taskId));
    EXPECT_EQ(*tab->cellProjection(), projection) << "an aborted first ingest leaves the tab as it was";
    EXPECT_TRUE(changed.isEmpty());
    EXPECT_EQ(probe.openDocumentKeys(), keysBefore);

    // Closing the tab releases its key, gate and ticket.
    ASSERT_TRUE(probe.prepare(taskId, 1, staged, ticket, error)) << error.toStdString();
    delete tab;
    EXPECT_FALSE(probe.openDocumentKeys().contains(key));
    EXPECT_TRUE(probe.layoutSessions().isEmpty());
    EXPECT_TRUE(probe.promotionTickets().isEmpty());
    EXPECT_TRUE(probe.importPreviewTabs().isEmpty());
    EXPECT_TRUE(activations.isEmpty());
}
TEST(ShapesManagerUIHooks, NativeHooksTable) { tvtest::expectChildPassed(tvtest::runChild("PanelNativeHooks")); }

namespace {

// A native layout of one of the fixture's files, built as the parse builds it.
std::unique_ptr<PreparedLayoutGeometry> preparedOf(const fs::path& file, const QString& taskId,
                                                   std::uint64_t generation) {
    const std::unique_ptr<GDSReader> reader = GDSReader::create(file.wstring().c_str(), nullptr, {});
    const NativeLayoutResult built = reader->prepareNativeLayout(taskId.toStdString(), "reader-1", generation, "TOP");
    EXPECT_EQ(built.code, 0) << built.message;
    return reader->takePreparedNativeLayout();
}

Sidecar boundOf(const Sidecar& provisional) {
    const SidecarResult made = LayoutBusinessSidecarV2::validateProvisionalBinding(*provisional, "pub-1");
    EXPECT_TRUE(made.ok()) << made.message;
    return made.sidecar;
}

}  // namespace

// The re-ingest side of the hooks: a published native tab gets a candidate
// layout of another file, which is refused while its key is open elsewhere,
// installed, aborted (baseline back), failed through the task with and
// without a working rollback (ingest state 5, then 7), and finally aborted
// with a host that can no longer roll back (state 7). Also the empty top-cell
// box and the sidecar whose generation differs from its payload's.
TV_CHILD_TEST(PanelNativeHooksReingest) {
    app();
    FixtureWorkspace fixture;
    ShapesManagerUI panel;
    HookFixture f(panel);
    ShapesManagerUIProbe& probe = f.probe;
    GdsImportCoordinator& coordinator = *probe.importCoordinator();
    PanelSignals seen(panel);
    QList<QPointer<ShapeDrawDialog>>& tabs = seen.tabs;
    QStringList& activations = seen.activations;
    const fs::path other = f.dir / "other.gds";
    tvtest::writeGdsFile(other, tvtest::GdsTestWriter()
                                    .beginStructure("TOP")
                                    .boundary(1, 0, {{0, 0}, {30000, 0}, {30000, 30000}, {0, 30000}})
                                    .endStructure()
                                    .finish());
    const fs::path empty = f.dir / "empty.gds";
    tvtest::writeGdsFile(empty, tvtest::GdsTestWriter().beginStructure("TOP").endStructure().finish());
    QString error;
    QString ticket;

    // A sidecar of another generation than its payload: refused before any tab.
    const QString firstId = f.startTask();
    ASSERT_FALSE(firstId.isEmpty());
    {
        std::unique_ptr<PreparedLayoutGeometry> payload = preparedOf(f.dir / "chip.gds", firstId, 1);
        auto shifted = std::make_shared<LayoutBusinessSidecarV2>(*payload->sidecar);
        shifted->generation = 9;
        payload->sidecar = shifted;
        EXPECT_FALSE(probe.install(firstId, 1, std::move(payload), error));
        EXPECT_EQ(error, "native GDS layout payload identity is invalid");
        EXPECT_TRUE(tabs.isEmpty());
    }

    // An empty top cell gives the empty box.
    const QString emptyId = coordinator.startImportTask(QString::fromStdString(empty.string()), false);
    ASSERT_FALSE(emptyId.isEmpty());
    ASSERT_TRUE(probe.install(emptyId, 1, preparedOf(empty, emptyId, 1), error)) << error.toStdString();
    ASSERT_EQ(tabs.size(), 1);
    {
        const NativeLayoutSummary& box = *tabs.last()->cellProjection();
        EXPECT_EQ(std::vector<std::int64_t>({box.minX, box.minY, box.maxX, box.maxY}),
                  std::vector<std::int64_t>({1, 1, 0, 0}));
        EXPECT_FALSE(box.hasBounds);
    }
    delete tabs.last().data();

    // The first install's key is open in another tab: that tab is brought
    // forward, nothing is made or reserved.
    {
        std::unique_ptr<PreparedLayoutGeometry> payload = preparedOf(f.dir / "chip.gds", firstId, 1);
        const NativeLayoutSummary summary =
            summarizeNativeLayout(coordinator.taskSnapshot(firstId)->sourcePath, firstId, 1, *payload->sidecar,
                                  *payload->layout, 1, 1, 0, 0);
        const DBIndexEntry entry = makeGdsPreviewIndexEntry(summary);
        const QString key = panel.documentKeyForEntry(entry, QString::fromStdString(entry.Name),
                                                      QString::fromStdString(entry.baseName));
        probe.openDocumentKeys().insert(key);
        const auto keysBefore = probe.openDocumentKeys();
        EXPECT_FALSE(probe.install(firstId, 1, std::move(payload), error));
        EXPECT_EQ(error, "GDS preview identity is already open");
        EXPECT_EQ(activations, QStringList({key}));
        EXPECT_EQ(probe.openDocumentKeys(), keysBefore);
        EXPECT_EQ(tabs.size(), 1);
        probe.openDocumentKeys().remove(key);
        activations.clear();
    }

    // The first install, published: the baseline of the re-ingest.
    ASSERT_TRUE(probe.install(firstId, 1, preparedOf(f.dir / "chip.gds", firstId, 1), error)) << error.toStdString();
    ShapeDrawDialog* tab = tabs.last();
    const std::shared_ptr<LayoutGeometrySession> session = probe.layoutSessions().value(tab);
    ASSERT_NE(session, nullptr);
    Sidecar candidate;
    ASSERT_TRUE(session->slotSnapshot(1, &candidate).ok());
    Sidecar staged = HookFixture::provisional(candidate);
    ASSERT_TRUE(probe.prepare(firstId, 1, staged, ticket, error)) << error.toStdString();
    ASSERT_TRUE(probe.complete(firstId, 1, ticket, boundOf(staged), error)) << error.toStdString();
    EXPECT_TRUE(probe.promotionTickets().isEmpty());
    const NativeLayoutSummary baseline = *tab->cellProjection();
    const QString tabKey = tab->documentKey();
    probe.importPreviewTabs().remove(firstId);

    // A re-ingest whose tab is gone.
    const fs::path orphan = f.dir / "orphan.gds";
    tvtest::writeGdsFile(orphan, HookFixture::stream());
    const QString orphanId = coordinator.startImportTask(QString::fromStdString(orphan.string()), true);
    ASSERT_FALSE(orphanId.isEmpty());
    EXPECT_FALSE(probe.install(orphanId, 2, preparedOf(orphan, orphanId, 2), error));
    EXPECT_EQ(error, "reingest preview closed before native layout install");
    coordinator.requestCancel(orphanId);

    // The re-ingest of the tab reads another file: a new identity.
    const QString reingestId = coordinator.startImportTask(QString::fromStdString(other.string()), true);
    ASSERT_FALSE(reingestId.isEmpty());
    probe.importPreviewTabs().insert(reingestId, tab);
    std::uint64_t generation = 2;
    const auto newKey = [&] {
        std::unique_ptr<PreparedLayoutGeometry> payload = preparedOf(other, reingestId, generation);
        const NativeLayoutSummary summary =
            summarizeNativeLayout(coordinator.taskSnapshot(reingestId)->sourcePath, reingestId,
                                  static_cast<std::int64_t>(generation), *payload->sidecar, *payload->layout, 1, 1, 0, 0);
        const DBIndexEntry entry = makeGdsPreviewIndexEntry(summary);
        return panel.documentKeyForEntry(entry, QString::fromStdString(entry.Name),
                                         QString::fromStdString(entry.baseName));
    }();
    ASSERT_NE(newKey, tabKey);
    QSignalSpy changed(tab, &ShapeDrawDialog::displayDocumentChanged);

    probe.openDocumentKeys().insert(newKey);  // open in another tab
    auto keysBefore = probe.openDocumentKeys();
    EXPECT_FALSE(probe.install(reingestId, generation, preparedOf(other, reingestId, generation), error));
    EXPECT_EQ(error, "new GDS identity is already open in another tab");
    EXPECT_EQ(activations, QStringList({newKey}));
    EXPECT_EQ(probe.openDocumentKeys(), keysBefore);
    EXPECT_TRUE(probe.reservedPreviewKeys().isEmpty());
    EXPECT_EQ(*tab->cellProjection(), baseline);
    EXPECT_FALSE(tab->pendingProjectionReplacement().has_value());
    EXPECT_TRUE(changed.isEmpty());
    probe.openDocumentKeys().remove(newKey);
    keysBefore = probe.openDocumentKeys();

    // Installed, then aborted: the baseline projection comes back and the
    // reserved key is released.
    const auto installCandidate = [&] {
        ++generation;
        changed.clear();
        ASSERT_TRUE(probe.install(reingestId, generation, preparedOf(other, reingestId, generation), error))
            << error.toStdString();
        EXPECT_EQ(changed.size(), 1);
        EXPECT_EQ(probe.reservedPreviewKeys().value(reingestId), newKey);
        EXPECT_TRUE(probe.openDocumentKeys().contains(newKey));
        ASSERT_TRUE(tab->pendingProjectionReplacement().has_value());
        EXPECT_EQ(tab->pendingProjectionReplacement()->generation, static_cast<std::int64_t>(generation));
        EXPECT_EQ(tab->pendingProjectionReplacement()->previous, baseline);
        EXPECT_NE(*tab->cellProjection(), baseline);
        EXPECT_EQ(tab->cellProjection()->maxX - tab->cellProjection()->minX, 30000LL * 1000);
        changed.clear();
    };
    installCandidate();
    EXPECT_FALSE(probe.install(reingestId, generation + 1, preparedOf(other, reingestId, generation + 1), error));
    EXPECT_EQ(error, "previous GDS Cell projection replacement is unresolved");
    ASSERT_TRUE(session->slotSnapshot(1, &candidate).ok());
    staged = HookFixture::provisional(candidate);
    ASSERT_TRUE(probe.prepare(reingestId, generation, staged, ticket, error)) << error.toStdString();
    ASSERT_TRUE(probe.abort(reingestId, generation, ticket, error)) << error.toStdString();
    EXPECT_EQ(*tab->cellProjection(), baseline);
    EXPECT_FALSE(tab->pendingProjectionReplacement().has_value());
    EXPECT_EQ(changed.size(), 1);
    EXPECT_TRUE(probe.reservedPreviewKeys().isEmpty());
    EXPECT_EQ(probe.openDocumentKeys(), keysBefore);
    EXPECT_TRUE(probe.promotionTickets().isEmpty());

    // The task fails with the candidate installed: the gate rolls it back,
    // the baseline returns, re-ingest is offered again (state 5).
    GdsImportTaskSnapshot failed = *coordinator.taskSnapshot(reingestId);
    failed.state = GdsImportTaskState::Failed;
    failed.ingestRequested = true;
    installCandidate();
    probe.onTaskChanged(failed);
    EXPECT_EQ(tab->gdsIngestState(), 5);
    EXPECT_EQ(tab->reingestSourcePath(), QString::fromStdString(other.string()));
    EXPECT_EQ(*tab->cellProjection(), baseline);
    EXPECT_EQ(changed.size(), 1);
    EXPECT_EQ(probe.openDocumentKeys(), keysBefore);

    // The same with a projection that no longer matches the candidate: the
    // restore fails, refresh and rollback failed (state 7).
    installCandidate();
    tab->setPendingProjectionReplacement(std::nullopt);
    probe.onTaskChanged(failed);
    EXPECT_EQ(tab->gdsIngestState(), 7);
    EXPECT_TRUE(tab->isRefreshFailed());
    EXPECT_EQ(probe.openDocumentKeys(), keysBefore);

    // An abort whose rollback fails (the host is gone): state 7, the key is
    // released all the same.
    tab->setCellProjection(baseline);
    tab->setGdsIngestState(reingestId, 3);
    installCandidate();
    ASSERT_TRUE(session->slotSnapshot(1, &candidate).ok());
    staged = HookFixture::provisional(candidate);
    ASSERT_TRUE(probe.prepare(reingestId, generation, staged, ticket, error)) << error.toStdString();
    tab->persistentCanvasHost()->shutdown();
    EXPECT_FALSE(probe.abort(reingestId, generation, ticket, error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(tab->gdsIngestState(), 7);
    EXPECT_TRUE(probe.reservedPreviewKeys().isEmpty());
    EXPECT_EQ(probe.openDocumentKeys(), keysBefore);
    EXPECT_TRUE(probe.promotionTickets().isEmpty());

    delete tab;
    EXPECT_TRUE(probe.layoutSessions().isEmpty());
    EXPECT_TRUE(probe.importPreviewTabs().isEmpty());
    EXPECT_FALSE(probe.openDocumentKeys().contains(tabKey));
    EXPECT_FALSE(coordinator.taskSnapshot(reingestId)->state == GdsImportTaskState::Cancelled)
        << "closing the tab does not cancel its task";
}
TEST(ShapesManagerUIHooks, ReingestInstallAbortAndRollback) {
    tvtest::expectChildPassed(tvtest::runChild("PanelNativeHooksReingest"));
}

// A re-ingest from a tab opened from the database list, which draws the layout
// it read itself and has no gate: the candidate goes in over that layout
// through a gate made for the tab. An abort gives the tab its layout back, as
// it was opened (document, selection) and drops the gate; a completion keeps
// the gate as the tab's. A tab not yet open cannot take the layout, and the
// task's text says why in the user's words.
TV_CHILD_TEST(PanelNativeHooksReingestOverOpenedLayout) {
    app();
    wstest::Workspace ws;
    ShapesManagerUI panel;
    HookFixture f(panel);
    ShapesManagerUIProbe& probe = f.probe;
    GdsImportCoordinator& coordinator = *probe.importCoordinator();
    const QString path = QString::fromStdString((f.dir / "chip.gds").string());
    const tvtest::PublishedGds published = tvtest::publishGds(f.dir / "chip.gds");
    ASSERT_TRUE(published.published()) << published.state.resultText;
    std::vector<DBIndexEntry> entries;
    DBIndexStore::instance().reload();
    ASSERT_TRUE(DBIndexStore::instance().loadEntries(entries));
    const auto entry = std::find_if(entries.begin(), entries.end(),
                                    [&](const DBIndexEntry& e) { return e.Name == published.name; });
    ASSERT_NE(entry, entries.end());

    // Opened from the list, shown as the window shows it.
    QObject context;
    QObject::connect(&panel, &ShapesManagerUI::DrawDailogUICreated, &context, [](ShapeDrawDialog* tab) {
        tab->resize(320, 240);
        tab->show();
    });
    QString error;
    ASSERT_TRUE(probe.openShape(*entry, QString::fromStdString(entry->Name), QString::fromStdString(entry->baseName),
                                &error, false))
        << error.toStdString();
    ShapeDrawDialog* tab = probe.openingTab().data();
    ASSERT_NE(tab, nullptr);
    ASSERT_TRUE(loopUntil([&] { return tab->openReadiness().readyEmitted; }, 60000));
    ASSERT_FALSE(probe.layoutSessions().contains(tab));
    ASSERT_EQ(tab->gdsIngestState(), 5);
    KLayoutPersistentCanvasHost* host = tab->persistentCanvasHost();
    ASSERT_TRUE(host->checkSelectionAvailable().ok);
    const std::uint64_t shapes = tab->displayDocument().shapeCount();
    const QString key = tab->documentKey();

    // The tab's own 重新入库.
    emit tab->gdsReingestRequested(path);
    const QString pathKey = GdsImportCoordinator::normalizedPathKey(GdsImportCoordinator::canonicalPath(path));
    const QString taskId = coordinator.taskIdForPathKey(pathKey);
    ASSERT_FALSE(taskId.isEmpty());
    ASSERT_EQ(probe.importPreviewTabs().value(taskId).data(), tab);
    const auto keysBefore = probe.openDocumentKeys();

    // Not yet open: refused, with the reason and the way on in Chinese.
    tab->openReadiness().readyEmitted = false;
    EXPECT_FALSE(probe.install(taskId, 2, f.prepared(taskId, 2), error));
    tab->openReadiness().readyEmitted = true;
    EXPECT_EQ(error, "existing GDS preview has no native layout session");
    const QString shown = ShapesManagerUIProbe::importFailureText(error);
    EXPECT_TRUE(shown.startsWith("重新入库失败：")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("从数据库列表重新打开")) << shown.toStdString();
    EXPECT_FALSE(shown.contains("session")) << shown.toStdString();
    EXPECT_FALSE(probe.layoutSessions().contains(tab));
    EXPECT_TRUE(host->checkSelectionAvailable().ok);

    QSignalSpy changed(tab, &ShapeDrawDialog::displayDocumentChanged);
    std::uint64_t generation = 2;
    std::shared_ptr<LayoutGeometrySession> session;
    Sidecar candidate;
    QString ticket;
    const auto installAndPrepare = [&] {
        ++generation;
        ASSERT_TRUE(probe.install(taskId, generation, f.prepared(taskId, generation), error)) << error.toStdString();
        session = probe.layoutSessions().value(tab);
        ASSERT_NE(session, nullptr);
        EXPECT_TRUE(tab->isNativePreview());
        EXPECT_TRUE(host->isPreparedNativeMode());
        ASSERT_TRUE(tab->pendingProjectionReplacement().has_value());
        EXPECT_FALSE(tab->pendingProjectionReplacement()->previous.has_value()) << "the tab drew no projection";
        ASSERT_TRUE(session->slotSnapshot(1, &candidate).ok());
        ASSERT_TRUE(probe.prepare(taskId, generation, HookFixture::provisional(candidate), ticket, error))
            << error.toStdString();
    };

    // Aborted: the layout the tab opened is back, selectable, and the gate
    // made for the re-ingest is gone.
    installAndPrepare();
    changed.clear();
    ASSERT_TRUE(probe.abort(taskId, generation, ticket, error)) << error.toStdString();
    EXPECT_FALSE(probe.layoutSessions().contains(tab));
    EXPECT_FALSE(tab->isNativePreview());
    EXPECT_FALSE(tab->cellProjection().has_value());
    EXPECT_FALSE(tab->pendingProjectionReplacement().has_value());
    EXPECT_FALSE(host->isPreparedNativeMode());
    EXPECT_TRUE(host->checkSelectionAvailable().ok) << host->checkSelectionAvailable().message.toStdString();
    EXPECT_EQ(tab->displayDocument().shapeCount(), shapes);
    EXPECT_GE(changed.size(), 1);
    EXPECT_EQ(probe.openDocumentKeys(), keysBefore);
    EXPECT_TRUE(probe.promotionTickets().isEmpty());

    // Completed: the gate stays the tab's, its replacement settled.
    installAndPrepare();
    LayoutSessionSnapshot gate;
    ASSERT_TRUE(probe.complete(taskId, generation, ticket, boundOf(HookFixture::provisional(candidate)), error))
        << error.toStdString();
    EXPECT_EQ(probe.layoutSessions().value(tab), session);
    ASSERT_TRUE(session->snapshot(&gate).ok());
    EXPECT_EQ(gate.state, LayoutGeometrySession::Published);
    EXPECT_FALSE(tab->pendingProjectionReplacement().has_value());

    delete tab;
    EXPECT_TRUE(probe.layoutSessions().isEmpty());
    EXPECT_FALSE(probe.openDocumentKeys().contains(key));
}
TEST(ShapesManagerUIHooks, ReingestOverTheLayoutATabOpenedItself) {
    tvtest::expectChildPassed(tvtest::runChild("PanelNativeHooksReingestOverOpenedLayout"));
}
