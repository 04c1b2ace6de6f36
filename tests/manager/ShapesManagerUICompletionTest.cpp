// The switch of a tab from its unpublished preview to the published database,
// called on the panel with index records a test chooses: the GDS switch of a
// tab without a gate (record choice by canonical path, a key open in another
// tab, the retry from the published snapshot, a refused persistent bind) and
// the native switch behind a real publication gate. Child processes.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>

#include <atomic>
#include <thread>

#include "GDS/GDSReader.h"
#include "GDS/LayoutBusinessSidecar.h"
#include "GDS/PreparedLayoutGeometry.h"
#include "GdsTestWriter.h"
#include "ShapesManagerUIFixture.h"
#include "canvas/KLayoutPersistentCanvasHost.h"
#include "canvas/LayoutGeometrySession.h"
#include "import/GdsImportCoordinator.h"
#include "platform/klayout/view/FaultSwitch.h"
#include "tabs/ShapeDrawDialog.h"

namespace {

using namespace managertest;
namespace fs = std::filesystem;
using Sidecar = std::shared_ptr<const LayoutBusinessSidecarV2>;

QString q(const fs::path& path) { return QString::fromStdString(path.string()); }

std::string squareGds() {
    const std::vector<tvtest::GdsPoint> square = {{0, 0}, {10000, 0}, {10000, 10000}, {0, 10000}};
    return tvtest::GdsTestWriter().beginStructure("TOP").boundary(1, 0, square).endStructure().finish();
}

DBIndexEntry gdsRecord(const std::string& database, const fs::path& source) {
    DBIndexEntry entry;
    entry.Name = database;
    entry.baseName = "TOP";
    entry.sourceKind = "gds";
    entry.sourcePath = source.string();
    entry.sourceCellName = "TOP";
    entry.desc.mType = 0;
    return entry;
}

DisplayDocument oneShape() {
    DisplayDocument document("TOP");
    document.addCell("TOP", ShapeSyncState::Synced);
    DisplayShapeId shape;
    shape.displayId = 1;
    shape.source = "gds";
    shape.layer = 1;
    shape.cellName = "TOP";
    shape.minX = 0;
    shape.minY = 0;
    shape.maxX = 1000;
    shape.maxY = 1000;
    EXPECT_TRUE(document.addShape(shape));
    return document;
}

// One 1 um square of table chip_Layer_1, a document a persistent canvas can
// show.
DisplayDocument squareDocument() {
    DisplayDocument document("TOP");
    document.addCell("TOP", ShapeSyncState::Synced);
    DisplayShapeId shape;
    shape.displayId = 1;
    shape.source = "db";
    shape.layer = 1;
    shape.cellName = "TOP";
    shape.instancePath = "TOP";
    shape.dbRowId = 10;
    shape.syncState = ShapeSyncState::Synced;
    shape.binding.layer = 1;
    shape.binding.shapeId = 10;
    shape.binding.rowId = 10;
    shape.binding.sourceLayer = 1;
    shape.binding.sourceDataType = 0;
    shape.binding.sourceCellName = "TOP";
    shape.binding.topCellName = "TOP";
    shape.binding.tableName = "chip_Layer_1";
    shape.binding.instancePath = "TOP";
    shape.minX = 0;
    shape.minY = 0;
    shape.maxX = 1000000;
    shape.maxY = 1000000;
    shape.occurrences.push_back({10, "TOP", "TOP", 1, 0});
    EXPECT_TRUE(document.addShape(shape));
    DisplayShapeGeometry geometry;
    geometry.displayId = 1;
    geometry.shapeType = 2;
    geometry.primaryPart.kind = 3;
    geometry.primaryPart.closed = true;
    geometry.primaryPart.outline = {{0, 0}, {1000000, 0}, {1000000, 1000000}, {0, 1000000}, {0, 0}};
    EXPECT_TRUE(document.setShapeGeometry(geometry));
    return document;
}

// A preview tab registered the way the panel registers its own.
ShapeDrawDialog* previewTab(ShapesManagerUIProbe& probe, int mode) {
    DBIndexEntry entry;
    entry.Name = "preview_0123";
    entry.baseName = "TOP";
    entry.sourceKind = "db";
    entry.sourceCellName = "TOP";
    auto* tab = new ShapeDrawDialog(entry, nullptr, "preview_0123", "TOP", mode, nullptr);
    probe.gdsTabKeys().insert(tab, std::make_shared<QString>(tab->documentKey()));
    probe.openDocumentKeys().insert(tab->documentKey());
    probe.connectRefreshRetry(tab);
    return tab;
}

GdsImportTaskSnapshot completed(const QString& id, const QString& sourcePath) {
    GdsImportTaskSnapshot s;
    s.taskId = id;
    s.sourcePath = sourcePath;
    s.state = GdsImportTaskState::Completed;
    s.ingestRequested = true;
    return s;
}

}  // namespace

TV_CHILD_TEST(PanelGdsBindWithoutGate) {
    app();
    FixtureWorkspace fixture;
    ShapesManagerUI panel;
    ShapesManagerUIProbe probe{panel};
    auto* status = panel.findChild<QLabel*>("statusLabel");
    QStringList activations;
    QObject::connect(&panel, &ShapesManagerUI::DrawDailogUIActivateRequested, &panel,
                     [&](const QString& key) { activations << key; });
    tvtest::TempDir dir;
    fs::create_directories(dir.path() / "sub");
    fs::create_directories(dir.path() / "other");
    tvtest::writeFile(dir.path() / "chip.gds", squareGds());
    tvtest::writeFile(dir.path() / "other" / "chip.gds", squareGds());
    // The task's spelling of the path differs from the record's.
    const GdsImportTaskSnapshot task = completed("t1", q(dir.path() / "sub" / ".." / "chip.gds"));
    const DisplayDocument bound = oneShape();

    ShapeDrawDialog* tab = previewTab(probe, 1);
    const QString previewKey = tab->documentKey();

    // Only a record of the same cell from another file: never chosen.
    probe.databaseEntries() = {gdsRecord("other_chip", dir.path() / "other" / "chip.gds")};
    EXPECT_FALSE(probe.bindPublishedGdsToTab(tab, task, bound));
    EXPECT_EQ(tab->gdsIngestState(), 7);
    EXPECT_FALSE(tab->hasPublishedSnapshot());
    EXPECT_EQ(status->text(), "数据库已更新，但发布结果缺少可安全绑定的正式 GDS 身份。请关闭此页后从正式行重新打开");
    EXPECT_EQ(tab->documentKey(), previewKey);

    // The right record behind it, its key open in another tab.
    probe.databaseEntries().push_back(gdsRecord("chip", dir.path() / "chip.gds"));
    const QString publishedKey = panel.documentKeyForEntry(probe.databaseEntries().back(), "chip", "TOP");
    ASSERT_TRUE(publishedKey.startsWith("gds:"));
    probe.openDocumentKeys().insert(publishedKey);
    EXPECT_FALSE(probe.bindPublishedGdsToTab(tab, task, bound));
    EXPECT_EQ(activations, QStringList{publishedKey});
    EXPECT_EQ(tab->gdsIngestState(), 6);
    ASSERT_TRUE(tab->hasPublishedSnapshot());
    EXPECT_EQ(tab->publishedSnapshot()->databaseName, "chip");
    EXPECT_EQ(status->text(),
              "数据库已更新、画布仍为旧快照；发布后的身份已在其他 tab 打开，可关闭冲突页后重试刷新");
    EXPECT_EQ(tab->documentKey(), previewKey);
    EXPECT_EQ(probe.openDocumentKeys(), (QSet<QString>{previewKey, publishedKey}));

    // The other tab closes and the source goes away; "重试刷新" binds the
    // stored snapshot without reading the file.
    probe.openDocumentKeys().remove(publishedKey);
    fs::rename(dir.path() / "chip.gds", dir.path() / "moved.gds");
    auto* button = tab->findChild<QPushButton*>("gdsIngestActionButton");
    EXPECT_EQ(button->text(), "重试刷新");
    ASSERT_TRUE(button->isEnabled());
    button->click();
    EXPECT_EQ(tab->gdsIngestState(), 5);
    EXPECT_EQ(tab->gdsTaskId(), "t1");
    EXPECT_EQ(tab->documentKey(), publishedKey);
    EXPECT_EQ(*probe.gdsTabKeys().value(tab), publishedKey);
    EXPECT_EQ(probe.openDocumentKeys(), QSet<QString>{publishedKey});
    EXPECT_FALSE(tab->hasPublishedSnapshot());
    EXPECT_EQ(tab->reingestSourcePath(), task.sourcePath);
    EXPECT_EQ(tab->tabTitle(), "chip:TOP");
    EXPECT_EQ(tab->displayDocument().shapeCount(), 1u);
    EXPECT_EQ(status->text(), "数据库与画布已同步更新");
    button->click();  // state 5 with the file gone: nothing
    EXPECT_EQ(tab->gdsIngestState(), 5);

    // Identity tracking lost: state 6, nothing else changes.
    ShapeDrawDialog* untracked = previewTab(probe, 1);
    probe.gdsTabKeys().remove(untracked);
    tvtest::writeFile(dir.path() / "chip.gds", squareGds());
    probe.openDocumentKeys().remove(publishedKey);
    EXPECT_FALSE(probe.bindPublishedGdsToTab(untracked, task, bound));
    EXPECT_EQ(untracked->gdsIngestState(), 6);
    EXPECT_TRUE(untracked->hasPublishedSnapshot());
    EXPECT_EQ(status->text(), "数据库已更新、画布仍为旧快照；身份跟踪已丢失，请关闭后从正式行重新打开");
    delete untracked;

    // A persistent canvas that refuses the document: state 6, the bind's
    // text, the snapshot kept, the new key not held.
    ShapeDrawDialog* persistent = previewTab(probe, 0);
    ASSERT_NE(persistent->persistentCanvasHost(), nullptr);
    persistent->persistentCanvasHost()->shutdown();
    const QSet<QString> keys = probe.openDocumentKeys();
    EXPECT_FALSE(probe.bindPublishedGdsToTab(persistent, task, bound));
    EXPECT_EQ(persistent->gdsIngestState(), 6);
    EXPECT_TRUE(persistent->hasPublishedSnapshot());
    EXPECT_TRUE(status->text().startsWith("数据库已更新、画布仍为旧快照；可点击“重试刷新”，不会重新读取源文件："));
    EXPECT_GT(status->text().size(), QString("数据库已更新、画布仍为旧快照；可点击“重试刷新”，不会重新读取源文件：").size());
    EXPECT_EQ(probe.openDocumentKeys(), keys);
    delete persistent;

    // A persistent canvas showing a layout whose replacement fails and whose
    // rollback fails too: state 7 and the text that asks for a reopen.
    ShapeDrawDialog* reloading = previewTab(probe, 0);
    KLayoutPersistentCanvasHost* host = reloading->persistentCanvasHost();
    ASSERT_NE(host, nullptr);
    {
        std::shared_ptr<const KLayoutSourceIdentityIndex> index;
        QString error;
        bool reload = false;
        ASSERT_TRUE(host->installDocument(squareDocument(), 1000, index, &error, &reload)) << error.toStdString();
    }
    lay::FaultSwitch::arm("set_layout", 1, lay::FaultSwitch::Action::Skip);
    lay::FaultSwitch::arm("set_properties", 2, lay::FaultSwitch::Action::Throw);
    EXPECT_FALSE(probe.bindPublishedGdsToTab(reloading, task, squareDocument()));
    lay::FaultSwitch::clear();
    EXPECT_EQ(reloading->gdsIngestState(), 7);
    EXPECT_TRUE(status->text().startsWith("数据库已更新，但画布刷新与回滚失败。请关闭此页后从正式行重新打开：fatal/reload-required"))
        << status->text().toStdString();
    EXPECT_EQ(probe.openDocumentKeys(), keys);
    delete reloading;
    delete tab;
}
TEST(ShapesManagerUICompletion, GdsBindWithoutGate) {
    tvtest::expectChildPassed(tvtest::runChild("PanelGdsBindWithoutGate"));
}

namespace {

// A native preview tab behind a real gate, from a task parked in its parse.
struct NativeTab {
    NativeTab(ShapesManagerUIProbe& probe, const fs::path& gds) : probe(probe), gds(gds) {
        tvtest::writeFile(gds, squareGds());
        taskId = probe.importCoordinator()->startImportTask(q(gds), false);
        EXPECT_FALSE(taskId.isEmpty());
        const std::unique_ptr<GDSReader> reader = GDSReader::create(gds.wstring().c_str(), nullptr, {});
        const NativeLayoutResult built = reader->prepareNativeLayout(taskId.toStdString(), "reader-1", 1, "TOP");
        EXPECT_EQ(built.code, 0) << built.message;
        QString error;
        EXPECT_TRUE(probe.install(taskId, 1, reader->takePreparedNativeLayout(), error)) << error.toStdString();
        tab = probe.importPreviewTabs().value(taskId);
    }
    // Prepares and completes a promotion: the gate's baseline carries the
    // confirmed sidecar.
    void publish() {
        Sidecar candidate;
        ASSERT_TRUE(probe.layoutSessions().value(tab)->slotSnapshot(1, &candidate).ok());
        const SidecarResult staged = provisionalSidecar(candidate);
        ASSERT_TRUE(staged.ok()) << staged.message;
        QString ticket, error;
        ASSERT_TRUE(probe.prepare(taskId, 1, staged.sidecar, ticket, error)) << error.toStdString();
        const SidecarResult bound = LayoutBusinessSidecarV2::validateProvisionalBinding(*staged.sidecar, "pub-1");
        ASSERT_TRUE(bound.ok());
        ASSERT_TRUE(probe.complete(taskId, 1, ticket, bound.sidecar, error)) << error.toStdString();
    }

    ShapesManagerUIProbe& probe;
    fs::path gds;
    QString taskId;
    QPointer<ShapeDrawDialog> tab;
};

}  // namespace

TV_CHILD_TEST(PanelNativePublication) {
    app();
    FixtureWorkspace fixture;
    ShapesManagerUI panel;
    ShapesManagerUIProbe probe{panel};
    auto latch = std::make_shared<std::atomic<bool>>(false);
    parkParses(*probe.importCoordinator(), latch);
    auto* status = panel.findChild<QLabel*>("statusLabel");
    QStringList activations;
    QObject::connect(&panel, &ShapesManagerUI::DrawDailogUIActivateRequested, &panel,
                     [&](const QString& key) { activations << key; });
    tvtest::TempDir dir;

    // A gate whose baseline was never published: state 7.
    NativeTab unpublished(probe, dir.path() / "bare.gds");
    ASSERT_TRUE(unpublished.tab);
    probe.databaseEntries() = {gdsRecord("bare", unpublished.gds)};
    EXPECT_FALSE(probe.finishReingestPublication(unpublished.tab, completed(unpublished.taskId, q(unpublished.gds))));
    EXPECT_EQ(unpublished.tab->gdsIngestState(), 7);
    EXPECT_EQ(status->text(), "数据库已更新，但 native 发布身份不可用；请关闭后从正式行重新打开");

    NativeTab native(probe, dir.path() / "chip.gds");
    ASSERT_TRUE(native.tab);
    native.publish();
    if (testing::Test::HasFatalFailure()) return;
    ShapeDrawDialog* tab = native.tab;
    const GdsImportTaskSnapshot task = completed(native.taskId, q(native.gds));
    const DBIndexEntry record = gdsRecord("chip", native.gds);
    const QString newKey = panel.documentKeyForEntry(record, "chip", "TOP");

    // No record of this file: state 7.
    probe.databaseEntries() = {gdsRecord("chip", dir.path() / "elsewhere.gds")};
    EXPECT_FALSE(probe.finishReingestPublication(tab, task));
    EXPECT_EQ(tab->gdsIngestState(), 7);
    EXPECT_EQ(status->text(), "数据库已更新，但发布结果缺少可绑定的正式 GDS 身份；请关闭后从正式行重新打开");

    // The tab as a re-ingest left it: another key than the published one.
    DBIndexEntry older = record;
    older.sourceCellName = "OLD";
    const QString oldKey = panel.documentKeyForEntry(older, "chip", "OLD");
    probe.openDocumentKeys().remove(tab->documentKey());
    tab->rebindSource(older, "chip", "OLD");
    *probe.gdsTabKeys().value(tab) = oldKey;
    probe.openDocumentKeys().insert(oldKey);
    probe.databaseEntries() = {record};

    // The published key open in another tab, not reserved by this task.
    probe.openDocumentKeys().insert(newKey);
    EXPECT_FALSE(probe.finishReingestPublication(tab, task));
    EXPECT_EQ(activations, QStringList{newKey});
    EXPECT_EQ(tab->gdsIngestState(), 6);
    EXPECT_EQ(status->text(), "数据库已更新，但发布身份已在其他 tab 打开");
    EXPECT_EQ(tab->documentKey(), oldKey);

    // The key reserved at install is the published one: no new reservation.
    probe.reservedPreviewKeys().insert(native.taskId, newKey);
    EXPECT_TRUE(probe.finishReingestPublication(tab, task));
    EXPECT_EQ(activations.size(), 1);
    EXPECT_EQ(tab->documentKey(), newKey);
    EXPECT_EQ(*probe.gdsTabKeys().value(tab), newKey);
    EXPECT_FALSE(probe.openDocumentKeys().contains(oldKey));
    EXPECT_TRUE(probe.openDocumentKeys().contains(newKey));
    EXPECT_FALSE(probe.reservedPreviewKeys().contains(native.taskId));
    EXPECT_EQ(tab->gdsIngestState(), 5);
    EXPECT_EQ(tab->reingestSourcePath(), task.sourcePath);
    EXPECT_EQ(status->text(), "数据库与 native 画布已同步更新");

    // The key now belongs to the tab: closing it frees the key once.
    delete tab;
    EXPECT_FALSE(probe.openDocumentKeys().contains(newKey));
    latch->store(true);
}
TEST(ShapesManagerUICompletion, NativePublication) {
    tvtest::expectChildPassed(tvtest::runChild("PanelNativePublication"));
}
