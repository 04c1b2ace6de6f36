// The native preview hooks called directly on the panel, with a real task of
// the coordinator (its parse parked on a latch), real native layouts of a
// small GDS file and the tab's real publication gate. Child processes.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <atomic>
#include <chrono>
#include <thread>

#include "GDS/GDSReader.h"
#include "GDS/LayoutBusinessSidecar.h"
#include "GDS/PreparedLayoutGeometry.h"
#include "GdsTestWriter.h"
#include "ShapesManagerUIFixture.h"
#include "canvas/LayoutGeometrySession.h"
#include "import/GdsImportCoordinator.h"
#include "tabs/ShapeDrawDialog.h"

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
    QList<QPointer<ShapeDrawDialog>> tabs;
    QObject context;
    QObject::connect(&panel, &ShapesManagerUI::DrawDailogUICreated, &context,
                     [&](ShapeDrawDialog* tab) { tabs << QPointer<ShapeDrawDialog>(tab); });
    QStringList activations;
    QObject::connect(&panel, &ShapesManagerUI::DrawDailogUIActivateRequested, &context,
                     [&](const QString& key) { activations << key; });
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
