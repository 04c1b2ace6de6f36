// What a property save leaves of a tab's identity index, over layouts
// published as the import publishes them (a flat one, a turned and mirrored
// array, an array of arrays of nested cells, two top cells) and an editable
// source table. A dose names no shape: a save of doses alone keeps the
// index (the very object, the canvas's too), the document's shapes (written
// in place, not copied) and the edit button as it was, also when the save
// is put back. A geometry save still builds the index again, equal to one
// built from the new document, and builds it on the save's worker.

#include <gtest/gtest.h>

#include <QPushButton>
#include <QThread>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "BoundDocumentFixtures.h"
#include "GdsTestLayouts.h"
#include "GdsTestWriter.h"
#include "PublishedGdsTab.h"
#include "TabsTestSupport.h"
#include "display/ShapePropertySave.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"
#include "spatialite/SqliteAuthorizerFault.h"
#include "tabs/LayoutTabRegistry.h"
#include "tabs/ShapeDrawDialog.h"
#include "tabs/ShapeInstanceLookup.h"
#include "tabs/ShapePropertySaveJob.h"
#include "utils/FallbackCounts.h"

// Named apart: the test files of this binary are compiled in batches.
namespace saveindex {

namespace fs = std::filesystem;

QString q(const fs::path& path) { return QString::fromStdString(path.string()); }

// The save on the worker, the event loop turning until it answers.
bool saveOnWorker(LayoutTabRegistry& registry, const fs::path& database, std::vector<ShapePropertyEdit> edits,
                  QString& message) {
    bool answered = false;
    bool saved = false;
    const std::shared_ptr<ShapePropertySaveJob> job = registry.startSaveShapeProperties(
        q(database), std::move(edits), {}, [&](bool committed, const QString& text) {
            answered = true;
            saved = committed;
            message = text;
        });
    EXPECT_TRUE(tabtest::spinUntil([&] { return answered; }));
    return saved;
}

bool save(bool worker, LayoutTabRegistry& registry, const fs::path& database, std::vector<ShapePropertyEdit> edits,
          QString& message) {
    if (worker) return saveOnWorker(registry, database, std::move(edits), message);
    return registry.saveShapeProperties(q(database), edits, &message);
}

ShapePropertyEdit doseEdit(const fs::path& database, const ShapeRowKey& row, double dose) {
    ShapePropertyEdit edit;
    QString error;
    EXPECT_TRUE(readShapePropertiesFromFile(q(database), row, edit.baseline, error)) << error.toStdString();
    edit.dose = dose;
    return edit;
}

// The edit button as the user sees it.
std::tuple<bool, bool, QString> editButton(ShapeDrawDialog& tab) {
    const auto* button = tab.findChild<QPushButton*>(QStringLiteral("editModeButton"));
    EXPECT_NE(button, nullptr);
    return {button->isVisibleTo(&tab), button->isEnabled(), button->toolTip()};
}

std::vector<std::uint64_t> selectedIds(const ShapeDrawDialog& tab) {
    std::vector<std::uint64_t> ids;
    for (const auto& record : tab.viewState().selectedShapesSnapshot()) ids.push_back(record.shape.displayId);
    return ids;
}

// Two indexes answer alike for every occurrence of the document: the
// lookup of its key, the native cell of its path, the shapes of its cell
// and layer; and they hold as many keys in the same state.
void expectSameAnswers(const KLayoutSourceIdentityIndex& index, const KLayoutSourceIdentityIndex& fresh,
                       const DisplayDocument& document) {
    EXPECT_EQ(index.state(), fresh.state());
    EXPECT_EQ(index.size(), fresh.size());
    EXPECT_EQ(index.memoryStatistics().keyCount, fresh.memoryStatistics().keyCount);
    std::set<std::tuple<std::string, std::int32_t, std::int32_t>> cellLayers;
    for (const auto& [id, shape] : document.shapeMap()) {
        for (const SourceOccurrence& occurrence : shape.occurrences) {
            const SourceIdentityKey key = sourceIdentityKeyOf(occurrence);
            const SourceIdentityLookup a = index.lookup(key);
            const SourceIdentityLookup b = fresh.lookup(key);
            EXPECT_EQ(std::tie(a.status, a.shapeId, a.count), std::tie(b.status, b.shapeId, b.count)) << id;
            EXPECT_EQ(index.resolveNativeCell(key.sourceCellName, key.layer, key.datatype, key.instancePath),
                      fresh.resolveNativeCell(key.sourceCellName, key.layer, key.datatype, key.instancePath));
            cellLayers.emplace(key.sourceCellName, key.layer, key.datatype);
        }
    }
    for (const auto& [cell, layer, datatype] : cellLayers) {
        EXPECT_EQ(index.shapeIdsForCellLayer(cell, layer, datatype), fresh.shapeIdsForCellLayer(cell, layer, datatype));
    }
}

// TOP: a square of its own on layer 10 beside a 2 x 2 array (turned,
// mirrored) of MID, itself a 3 x 1 array of LEAF turned by 270 degrees.
std::string arrayOfArraysGds() {
    return tvtest::GdsTestWriter()
        .beginStructure("LEAF")
        .boundary(1, 0, {{0, 0}, {10, 0}, {10, 20}, {0, 20}})
        .endStructure()
        .beginStructure("MID")
        .aref("LEAF", 3, 1, {0, 0}, {90, 0}, {0, 40}, {false, 1.0, 270.0})
        .endStructure()
        .beginStructure("TOP")
        .boundary(10, 0, {{500, 500}, {520, 500}, {520, 520}, {500, 520}})
        .aref("MID", 2, 2, {0, 0}, {0, 400}, {-200, 0}, {true, 1.0, 90.0})
        .endStructure()
        .finish();
}

// TOP and OTHER, two top cells: TOP squares and places LEAF magnified and
// turned; OTHER places LEAF once. TOP is published.
std::string twoTopCellsGds() {
    return tvtest::GdsTestWriter()
        .beginStructure("LEAF")
        .boundary(1, 0, {{0, 0}, {10, 0}, {10, 20}, {0, 20}})
        .endStructure()
        .beginStructure("TOP")
        .boundary(2, 0, {{200, 200}, {220, 200}, {220, 220}, {200, 220}})
        .sref("LEAF", {50, 50}, {false, 2.0, 180.0})
        .endStructure()
        .beginStructure("OTHER")
        .sref("LEAF", {0, 0})
        .endStructure()
        .finish();
}

struct Layout {
    const char* name;
    std::string bytes;
};

std::vector<Layout> layouts() {
    return {
        {"flat", tabtest::flatGdsBytes()},
        {"turned, mirrored array", tvtest::turnedArrayGdsStream()},
        {"array of arrays of nested cells", arrayOfArraysGds()},
        {"two top cells", twoTopCellsGds()},
    };
}

// A square of TOP's own (placed once) and the row it is stored in.
std::pair<std::uint64_t, ShapeRowKey> topSquare(const ShapeDrawDialog& tab) {
    const std::vector<std::uint64_t> squares = tabtest::PublishedGdsTab::topSquares(tab);
    EXPECT_FALSE(squares.empty());
    if (squares.empty()) return {};
    ScopedSpatialiteDb db;
    EXPECT_TRUE(db.open(tab.displayDatabasePath().toStdString(), SQLITE_OPEN_READONLY));
    ShapeRowKey key;
    QString error;
    EXPECT_TRUE(resolveShapeDatabaseRow(db.handle, *tab.displayDocument().findShape(squares.front()), key, error))
        << error.toStdString();
    return {squares.front(), key};
}


TEST(SaveIdentityIndex, ADoseKeepsTheIndexTheShapesAndTheEditButtonAlsoWhenPutBack) {
    for (const Layout& layout : layouts()) {
        SCOPED_TRACE(layout.name);
        const tabtest::PublishedGdsTab published(layout.bytes);
        ASSERT_TRUE(published.published()) << published.publication().state.resultText;
        std::unique_ptr<ShapeDrawDialog> tab = published.open();
        ASSERT_NE(tab, nullptr);
        LayoutTabRegistry registry;
        registry.registerTab(tab.get());
        const fs::path database = tab->displayDatabasePath().toStdString();
        const auto [id, row] = topSquare(*tab);
        ASSERT_NE(id, 0U);
        ASSERT_TRUE(tab->selectDisplayIds({id}, false));
        tab->ToUpdate();
        const std::vector<std::uint64_t> selection = selectedIds(*tab);
        const auto button = editButton(*tab);
        ASSERT_TRUE(std::get<1>(button)) << "the selected square may be edited: " << std::get<2>(button).toStdString();
        const std::shared_ptr<const KLayoutSourceIdentityIndex> index = tab->documentIdentityIndex();
        const std::shared_ptr<const KLayoutSourceIdentityIndex> bound = tab->persistentCanvasHost()->boundIdentityIndex();
        ASSERT_EQ(index.get(), bound.get()) << "the tab asks the canvas's index";

        // The rows of the tab's shapes, made as the property panel asks
        // for them once the tab is shown: a dose save finds its shapes
        // among them and asks no shape for its row.
        ASSERT_TRUE(tabtest::spinUntil([&] {
            return tab->shapeLookup().sortedRows(tab->displayDocument(), tab->displayDatabasePath()) != nullptr;
        }));

        double dose = 3.0;
        for (const bool worker : {true, false}) {
            for (const auto& [commit, held] : {std::pair{true, false}, {false, false}, {true, true}, {false, true}}) {
                SCOPED_TRACE(std::string(worker ? "worker" : "synchronous") + (commit ? ", committed" : ", put back") +
                             (held ? ", shapes shared" : ""));
                const double before = tab->displayDocument().findShape(id)->dose;
                // Another holder of the tab's document, as the toolbox's
                // Cell tree holds one: it keeps what it holds.
                std::optional<DisplayDocument> holder;
                if (held) holder.emplace(tab->displayDocument());
                const std::uint64_t shapesStamp = tab->displayDocument().shapesStamp();
                const auto* shapes = &tab->displayDocument().shapeMap();
                const FallbackSnapshot fallbacks = fallbackSnapshot();
                dose += 1.0;
                std::unique_ptr<tvtest::SqliteAuthorizerFault> fault;
                std::vector<ShapePropertyEdit> edits{doseEdit(database, row, dose)};
                if (!commit) {
                    fault = std::make_unique<tvtest::SqliteAuthorizerFault>(
                        database, tvtest::SqliteAuthorizerFault::transaction("COMMIT"));
                }
                QString message;
                EXPECT_EQ(save(worker, registry, database, std::move(edits), message), commit) << message.toStdString();
                fault.reset();

                EXPECT_EQ(tab->displayDocument().findShape(id)->dose, commit ? dose : before);
                EXPECT_EQ(tab->displayDocument().shapesStamp(), shapesStamp);
                EXPECT_EQ(tab->documentIdentityIndex().get(), index.get()) << "the same index, not one built again";
                EXPECT_EQ(tab->persistentCanvasHost()->boundIdentityIndex().get(), bound.get());
                EXPECT_EQ(selectedIds(*tab), selection);
                EXPECT_EQ(editButton(*tab), button);
                EXPECT_FALSE(tab->signalsBlocked());
                if (holder) {
                    EXPECT_EQ(holder->findShape(id)->dose, before);
                    EXPECT_EQ(holder->shapesStamp(), shapesStamp);
                }
                if (worker) {
                    // The doses are written into the shapes when nothing
                    // else shares them; otherwise the worker copied them.
                    // Either way none is copied on the GUI thread.
                    if (!held) {
                        EXPECT_EQ(&tab->displayDocument().shapeMap(), shapes);
                    }
                    EXPECT_EQ(fallbackSummary(fallbacks), "none");
                }
            }
        }
        const KLayoutSourceIdentityIndex fresh(tab->displayDocument());
        expectSameAnswers(*tab->documentIdentityIndex(), fresh, tab->displayDocument());
    }
}

// Two tabs on an editable source table; a geometry save moves a shape of
// both. Each takes a new index equal to one built from its new document,
// built with the new layout on the save's worker, never on the GUI thread.
TEST(SaveIdentityIndex, AGeometrySaveBuildsTheIndexAgainOnTheWorker) {
    tabtest::app();
    tvtest::DataRoot root;
    const fs::path path = tabtest::writeSourceDatabase(root, "src", {{"src_Layer_1", "TOP", 1, 4}});
    DBIndexEntry entry;
    entry.sourceKind = "db";
    entry.sourcePath = path.string();
    entry.sourceCellName = "TOP";
    entry.tableName = "src_Layer_1";
    entry.layer = 1;
    entry.coordinateUnitPm = 1000;
    LayoutTabRegistry registry;
    std::vector<std::unique_ptr<ShapeDrawDialog>> tabs;
    for (const char* name : {"view_a", "view_b"}) {
        auto tab = std::make_unique<ShapeDrawDialog>(entry, nullptr, "src", name, 0, nullptr);
        tab->resize(300, 200);
        tab->show();
        bool ended = false;
        tab->openDisplaySourceNow(nullptr, [&ended] { ended = true; });
        ASSERT_TRUE(tabtest::spinUntil([&] { return ended; }));
        registry.registerTab(tab.get());
        tabs.push_back(std::move(tab));
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> started;  // stage, on the GUI thread
    QThread* const gui = QThread::currentThread();
    KLayoutPersistentCanvasHost::setWorkerStartHookForTest([&](const char* stage) {
        const std::lock_guard<std::mutex> lock(mutex);
        started.emplace_back(stage, QThread::currentThread() == gui);
    });

    std::vector<std::shared_ptr<const KLayoutSourceIdentityIndex>> before;
    for (const auto& tab : tabs) before.push_back(tab->documentIdentityIndex());
    const std::int64_t movedFrom = tabs.front()->displayDocument().shapes().at(1).minX;
    ShapePropertyEdit edit = doseEdit(path, {"src_Layer_1", 2}, 3.0);
    ASSERT_TRUE(edit.baseline.geometryEditable) << edit.baseline.readOnlyReason.toStdString();
    edit.edited = edit.baseline;
    for (auto& point : edit.edited.geometry.outline) point.x += 500000;
    edit.geometryEdited = true;
    const FallbackSnapshot fallbacks = fallbackSnapshot();
    QString message;
    ASSERT_TRUE(saveOnWorker(registry, path, {edit}, message)) << message.toStdString();
    KLayoutPersistentCanvasHost::setWorkerStartHookForTest({});

    for (std::size_t i = 0; i < tabs.size(); ++i) {
        ShapeDrawDialog& tab = *tabs[i];
        const std::shared_ptr<const KLayoutSourceIdentityIndex> index = tab.documentIdentityIndex();
        EXPECT_NE(index.get(), before[i].get()) << "the shapes changed";
        EXPECT_EQ(index.get(), tab.persistentCanvasHost()->boundIdentityIndex().get());
        EXPECT_EQ(index->shapesStamp(), tab.displayDocument().shapesStamp());
        const KLayoutSourceIdentityIndex fresh(tab.displayDocument());
        expectSameAnswers(*index, fresh, tab.displayDocument());
        EXPECT_EQ(tab.displayDocument().shapes().at(1).minX, movedFrom + 500000);
    }
    const std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(std::count(started.begin(), started.end(), std::make_pair(std::string("install"), false)), 2)
        << "each tab's layout built on a worker";
    EXPECT_EQ(std::count_if(started.begin(), started.end(), [](const auto& s) { return s.second; }), 0);
    EXPECT_EQ(fallbackSummary(fallbacks), "none");
}

}  // namespace saveindex
