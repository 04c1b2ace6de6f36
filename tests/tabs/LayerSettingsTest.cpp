// Layer order, layer style and view settings of a tab, checked against the
// workspace index they are stored in.
#include <gtest/gtest.h>

#include <QColor>

#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "ShapeDrawDialogProbe.h"
#include "TabsTestSupport.h"
#include "tabs/LayerSettings.h"
#include "tabs/ShapeDrawDialog.h"
#include "workspace/DBIndexStore.h"

namespace {

using P = ShapeDrawDialogProbe;

// Adds one shape for each listed layer so that the index knows the layer. Ids restart at 1 on each
// call, so shapes from two calls can share an id.
void addLayers(RenderShapeIndex& index, const std::vector<std::uint8_t>& layers) {
    std::int64_t id = 1;
    for (std::uint8_t layer : layers) {
        RenderShapeRecord record;
        record.layer = layer;
        record.id = id++;
        record.maxX = record.maxY = 10;
        index.add(record);
    }
}

std::vector<std::uint8_t> indexOrder(const RenderShapeIndex& index) {
    std::vector<std::uint8_t> out;
    for (const RenderLayerInfo& info : index.layersInOrder()) out.push_back(info.layer);
    return out;
}

// Reads the order from the descriptor, the counterpart of indexOrder for the render index. The
// cast gives both the same element type, so the two orders can be checked against the same kind of
// list.
std::vector<std::uint8_t> descOrder(const MultilayersDesc& desc) {
    std::vector<LayerDesc> descs;
    desc.layerDescs(descs);
    std::vector<std::uint8_t> out;
    for (const LayerDesc& d : descs) out.push_back(static_cast<std::uint8_t>(d.layer));
    return out;
}

// Reloads the rows from the workspace index, so tests see what was stored and not what a tab holds
// in memory. The returned pointer points into the caller's vector and is valid only while that
// vector lives unchanged. It is null when the row is missing, so callers assert on it first.
const DBIndexEntry* storedEntry(std::vector<DBIndexEntry>& entries) {
    entries.clear();
    EXPECT_TRUE(DBIndexStore::instance().loadEntries(entries));
    for (const DBIndexEntry& e : entries) {
        if (e.Name == "chip" && e.baseName == "set") return &e;
    }
    return nullptr;
}

TEST(MergeLayerOrder, RequestedLayersFirstThenTheRestInOldOrder) {
    RenderShapeIndex index;
    addLayers(index, {1, 2, 3, 4});
    // The old order is deliberately not ascending. Layers that were not requested must follow in
    // this order: a request of {1} gives {1, 4, 3, 2}, where sorting by number would give {1, 2,
    // 3, 4}.
    ASSERT_TRUE(index.setLayerOrder({4, 3, 2, 1}));
    struct Case {
        const char* name;
        std::vector<std::uint8_t> requested;
        std::vector<std::uint8_t> expected;
    };
    const Case cases[] = {
        {"full permutation", {2, 4, 1, 3}, {2, 4, 1, 3}},
        {"subset", {1}, {1, 4, 3, 2}},
        {"unknown layer skipped", {9, 2}, {2, 4, 3, 1}},
        {"repeats kept once", {3, 3, 1, 3}, {3, 1, 4, 2}},
        {"empty request", {}, {4, 3, 2, 1}},
    };
    for (const Case& c : cases) EXPECT_EQ(mergeLayerOrder(index, c.requested), c.expected) << c.name;
}

// A tab over the layer set "set" of database "chip" (layers 1, 2, 3) with
// its row in the workspace index.
class LayerTab : public testing::Test {
protected:
    void SetUp() override {
        tabtest::app();
        // Type 0 is accepted as a multilayer descriptor; a later test sets 1 and has its style
        // change refused.
        layers.desc.mType = 0;
        for (std::int8_t l : {1, 2, 3}) layers.desc.addLayer(l, "L" + std::to_string(l), "t" + std::to_string(l));
        DBIndexEntry row;
        row.Name = "chip";
        row.baseName = "set";
        row.desc = layers.desc;
        DBIndexStore& store = DBIndexStore::instance();
        // Rows are written between beginScan and finishScan. Without this row the style tests
        // would have nothing to update, which one test below brings about on purpose by using
        // another database name.
        ASSERT_TRUE(store.beginScan());
        ASSERT_TRUE(store.insertEntry(row));
        ASSERT_TRUE(store.finishScan());
    }

    // Mode 0 gives a tab on the persistent canvas, mode 1 one on the legacy canvas. The tab
    // receives a raw pointer to the fixture's layers, so it must not outlive the fixture; tabs
    // held in a test's local variables are destroyed before it.
    std::unique_ptr<ShapeDrawDialog> makeTab(int mode) {
        DBIndexEntry entry;
        entry.sourceKind = "db";
        entry.Name = "chip";
        entry.baseName = "set";
        entry.desc = layers.desc;
        return std::make_unique<ShapeDrawDialog>(entry, &layers, "chip", "set", mode, nullptr);
    }

    tvtest::DataRoot root;
    Multilayers layers;
};

TEST_F(LayerTab, LayerOrderChangesDescriptorIndexAndWorkspaceTogether) {
    auto persistent = makeTab(0);
    EXPECT_FALSE(persistent->applyLayerSettings({3, 2, 1})) << "persistent canvas";

    auto tab = makeTab(1);
    // Both references lead to the tab's live state, so the checks below see each change without
    // fetching them again.
    MultilayersDesc& desc = *tab->viewState().layerDesc;
    RenderShapeIndex& index = P::renderIndex(*tab);

    // One unknown layer refuses the whole request; layers 3 and 2 are not moved on their own. This
    // is stricter than mergeLayerOrder, which skips layers the index does not know.
    EXPECT_FALSE(tab->applyLayerSettings({3, 2, 7})) << "layer the descriptor lacks";
    EXPECT_EQ(descOrder(desc), (std::vector<std::uint8_t>{1, 2, 3}));

    addLayers(index, {1, 2, 3});
    const std::string before = desc.toJson();
    // The render index also knows layer 9, which the descriptor lacks: the
    // merged order keeps it after the requested layers.
    addLayers(index, {9});
    // Layer 9 starts in front. The request {3, 1, 2} puts the named layers first and 9 behind
    // them, so the index ends as {3, 1, 2, 9}, while the descriptor still has no layer 9.
    ASSERT_TRUE(index.setLayerOrder({9, 1, 2, 3}));
    EXPECT_TRUE(tab->applyLayerSettings({3, 1, 2}));
    EXPECT_EQ(indexOrder(index), (std::vector<std::uint8_t>{3, 1, 2, 9}));
    EXPECT_NE(desc.toJson(), before);

    // The highlight box is set only so that its disappearance can be observed after the order
    // changes.
    tab->viewState().setHighlightBox({0, 0, 5, 5});
    ASSERT_TRUE(tab->applyLayerSettings({2, 3, 1}));
    EXPECT_FALSE(tab->viewState().highlightVisible) << "view marks cleared";
    EXPECT_EQ(descOrder(desc), (std::vector<std::uint8_t>{2, 3, 1}));
    std::vector<DBIndexEntry> entries;
    const DBIndexEntry* stored = storedEntry(entries);
    ASSERT_NE(stored, nullptr);
    // The workspace row must carry the new order as well, or a tab opened from it would start with
    // the old one.
    EXPECT_EQ(descOrder(stored->desc), (std::vector<std::uint8_t>{2, 3, 1}));
}

TEST_F(LayerTab, LayerStyleOnTheLegacyCanvasIsStoredAndReadBack) {
    auto tab = makeTab(1);
    MultilayersDesc& desc = *tab->viewState().layerDesc;
    RenderShapeIndex& index = P::renderIndex(*tab);
    addLayers(index, {1, 2, 3});

    struct Refusal {
        const char* name;
        std::uint8_t layer;
        QColor colour;
        const char* message;
    };
    // Each refusal has to come before any change: the loop checks that the descriptor's JSON and
    // the index revision are the same as before. Layer 255 is the highest value of the parameter's
    // type and must be reported as 255, not as a negative number.
    const Refusal refusals[] = {
        {"absent layer", 7, QColor(0, 255, 0), "Layer 7 is absent from the descriptor"},
        {"layer 255", 255, QColor(0, 255, 0), "Layer 255 is absent from the descriptor"},
        {"invalid colour", 2, QColor(), "Layer style requires a valid colour"},
    };
    const std::string before = desc.toJson();
    const std::uint64_t revision = index.revision();
    for (const Refusal& r : refusals) {
        const CanvasCommandResult result = tab->persistLayerStyle(r.layer, 2, r.colour);
        EXPECT_FALSE(result.ok) << r.name;
        EXPECT_EQ(result.code, 2) << r.name;
        EXPECT_EQ(result.message.toStdString(), r.message) << r.name;
        EXPECT_EQ(desc.toJson(), before) << r.name;
        EXPECT_EQ(index.revision(), revision) << r.name;
    }

    tab->viewState().setHighlightBox({0, 0, 5, 5});
    const CanvasCommandResult ok = tab->persistLayerStyle(2, 2, QColor(0, 0, 255));
    ASSERT_TRUE(ok.ok) << ok.message.toStdString();
    EXPECT_EQ(ok.code, 0);
    EXPECT_TRUE(ok.message.isEmpty());
    EXPECT_FALSE(tab->viewState().highlightVisible);
    EXPECT_EQ(desc.layerState(2), 2);
    std::vector<DBIndexEntry> entries;
    const DBIndexEntry* stored = storedEntry(entries);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->desc.toJson(), desc.toJson());
    EXPECT_EQ(stored->desc.layerState(2), 2);
    for (const RenderLayerInfo& info : index.layersInOrder()) {
        if (info.layer != 2) continue;
        EXPECT_EQ(info.state, 2);
        // The index keeps colours as fractions from 0 to 1, so a blue of 255 arrives as 1.0.
        EXPECT_DOUBLE_EQ(info.blue, 1.0);
        EXPECT_DOUBLE_EQ(info.red, 0.0);
    }

    auto single = makeTab(1);
    // Layer 7 is absent too, yet the message is about the descriptor's type, so the type is
    // checked before the layer. This stands last because it alters the descriptor of its tab.
    single->viewState().layerDesc->mType = 1;
    EXPECT_EQ(single->persistLayerStyle(7, 0, Qt::red).message.toStdString(),
              "Layer style requires a multilayer descriptor");
}

// A style stored by one tab is what the next tab over the same index row
// starts with, once the first tab is gone.
TEST_F(LayerTab, LayerStyleSurvivesClosingAndReopeningTheTab) {
    {
        // The inner block destroys this tab before the row is read, so the style can reach the
        // second tab only through the workspace index.
        auto tab = makeTab(1);
        addLayers(P::renderIndex(*tab), {1, 2, 3});
        const CanvasCommandResult ok = tab->persistLayerStyle(3, 1, QColor(0, 255, 0));
        ASSERT_TRUE(ok.ok) << ok.message.toStdString();
    }
    std::vector<DBIndexEntry> entries;
    const DBIndexEntry* stored = storedEntry(entries);
    ASSERT_NE(stored, nullptr);
    // A separate object, not the fixture's layers, so that no state left in memory by the first
    // tab can make the test pass.
    Multilayers reopened;
    reopened.desc = stored->desc;
    ShapeDrawDialog tab(*stored, &reopened, "chip", "set", 1, nullptr);
    const MultilayersDesc& desc = *tab.viewState().layerDesc;
    std::vector<LayerDesc> descs;
    desc.layerDescs(descs);
    // Built with the same calls as in SetUp, this supplies the default state and colour of the
    // layers that were not styled. Comparing with it shows that storing layer 3 left layers 1 and
    // 2 alone.
    MultilayersDesc fresh;
    for (std::int8_t l : {1, 2, 3}) fresh.addLayer(l, "L" + std::to_string(l), "t" + std::to_string(l));
    std::vector<LayerDesc> untouched;
    fresh.layerDescs(untouched);
    // The loop indexes both lists with the same i, so the size has to be settled first.
    ASSERT_EQ(descs.size(), 3u);
    for (std::size_t i = 0; i < descs.size(); ++i) {
        const LayerDesc& d = descs[i];
        EXPECT_EQ(d.layer, untouched[i].layer);
        if (d.layer == 3) {
            EXPECT_EQ(d.state, 1);
            EXPECT_EQ(d.color, (LayerColor{0.0, 1.0, 0.0}));
        } else {
            EXPECT_EQ(d.state, untouched[i].state) << int(d.layer);
            EXPECT_EQ(d.color, untouched[i].color) << int(d.layer);
        }
    }
}

TEST_F(LayerTab, LayerStyleWithoutIndexRowReportsAFailedRollbackAndKeepsTheBackup) {
    DBIndexEntry entry;
    entry.sourceKind = "db";
    entry.desc = layers.desc;
    // SetUp stored a row for "chip" only, so the write for "other" finds nothing to update.
    // Restoring the index fails for the same reason, which gives "rollback-failed". The descriptor
    // in memory is still put back, as the last check shows.
    ShapeDrawDialog tab(entry, &layers, "other", "set", 1, nullptr);
    const std::string before = tab.viewState().layerDesc->toJson();
    const CanvasCommandResult result = tab.persistLayerStyle(1, 2, Qt::green);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.code, 2);
    EXPECT_EQ(result.message.toStdString(),
              "Layer style persistence was rejected; descriptor/DBIndex rollback-failed");
    EXPECT_EQ(tab.viewState().layerDesc->toJson(), before);
}

// Another process holds the workspace index under "BEGIN EXCLUSIVE;": the
// write is lost, its check fails and so does the rollback's; the tab keeps
// its style and says that the index could not be restored.
TEST_F(LayerTab, LayerStyleWithTheIndexHeldExclusivelyReportsAFailedRollback) {
    auto tab = makeTab(1);
    const std::string before = tab->viewState().layerDesc->toJson();
    DBIndexStore& store = DBIndexStore::instance();
    // The path comes from the store's own connection, so the second connection is certain to lock
    // the file the store uses.
    const std::string indexFile = sqlite3_db_filename(store.connection(), "main");
    // Keeps the waits on the lock short. The store is a single shared instance, so the normal
    // timeout has to be set again afterwards or later tests would run with 20 ms.
    store.setBusyTimeout(20);
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open_v2(indexFile.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
    const CanvasCommandResult result = tab->persistLayerStyle(1, 2, Qt::green);
    // The lock must go before storedEntry reads the index below, since that read would run into it
    // as well.
    sqlite3_exec(holder, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    store.setBusyTimeout(DBIndexStore::kStoreBusyTimeoutMs);

    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.code, 2);
    EXPECT_EQ(result.message.toStdString(),
              "Layer style persistence was rejected; descriptor/DBIndex rollback-failed");
    EXPECT_EQ(tab->viewState().layerDesc->toJson(), before);
    std::vector<DBIndexEntry> entries;
    const DBIndexEntry* stored = storedEntry(entries);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->desc.toJson(), before) << "the write was lost";
}

TEST_F(LayerTab, LayerStyleOnThePersistentCanvasRollsBackWhenTheViewRefuses) {
    auto tab = makeTab(0);
    ASSERT_NE(tab->persistentCanvasHost(), nullptr);
    MultilayersDesc& desc = *tab->viewState().layerDesc;
    const std::string before = desc.toJson();
    // The tab shows no document: the view refuses every style, which the
    // write must then take back.
    const CanvasCommandResult hostAnswer = tab->persistentCanvasHost()->setLayerStyle(1, 2, Qt::green);
    ASSERT_FALSE(hostAnswer.ok) << "the view refuses a style without a document";
    const CanvasCommandResult result = tab->persistLayerStyle(1, 2, Qt::green);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.code, hostAnswer.code);
    EXPECT_EQ(result.message, hostAnswer.message + "; descriptor/DBIndex rollback=restored");
    EXPECT_EQ(desc.toJson(), before);
    std::vector<DBIndexEntry> entries;
    const DBIndexEntry* stored = storedEntry(entries);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->desc.toJson(), before);

    // With no host there is no answer to pass on, so the tab reports its own code 1. The
    // descriptor and the row were already written by then, which is why the message also speaks of
    // a rollback.
    P::dropHost(*tab);
    const CanvasCommandResult noHost = tab->persistLayerStyle(1, 2, Qt::green);
    EXPECT_EQ(noHost.code, 1);
    EXPECT_EQ(noHost.message.toStdString(),
              "persistent canvas host is unavailable; descriptor/DBIndex rollback=restored");
    EXPECT_EQ(desc.toJson(), before);
}

TEST_F(LayerTab, ViewSettingsOnBothCanvases) {
    // The flags and the main field height are the opposite of, or different from, the record's
    // defaults, so a setting that was not applied shows up in the checks.
    BasePropertyData data;
    data.valid = true;
    data.useWorkArea = true;
    data.mainFieldHeight = 11;
    data.mainFieldWidth = 22;
    data.mainFieldX = 33;
    data.mainFieldY = 44;
    data.selectOrMagnifier = false;
    data.showCoord = data.showLegend = data.showGrid = data.showMousePoint = false;
    data.showId = data.showTime = true;

    auto persistent = makeTab(0);
    persistent->applyBasePropertyData(data);
    const CanvasViewState& p = persistent->viewState();
    // The persistent canvas takes over only the four display switches checked here. The selection
    // mode, the id and time switches, the work area and the main field keep their earlier values;
    // the height stays at 100000000 and does not become 11.
    EXPECT_FALSE(p.showCoord || p.showLegend || p.showGrid || p.showMousePoint);
    EXPECT_TRUE(p.selectOrMagnifier);
    EXPECT_FALSE(p.showId || p.showTime || p.useWorkArea);
    EXPECT_EQ(p.mainFieldHeight, 100000000);

    auto tab = makeTab(1);
    CanvasViewState& s = tab->viewState();
    // The record's viewport equal to the view's: the marks stay.
    s.setHighlightBox({0, 0, 5, 5});
    BasePropertyData same = data;
    same.viewportWidth = static_cast<std::int64_t>(s.viewport.widthPm);
    same.viewportHeight = static_cast<std::int64_t>(s.viewport.heightPm);
    same.viewportX = s.viewport.originXPm;
    same.viewportY = s.viewport.originYPm;
    tab->applyBasePropertyData(same);
    EXPECT_TRUE(s.highlightVisible);
    // Now the record's viewport differs from the view's. That difference clears the marks, but the
    // view itself does not move: its x origin stays 0 and does not become 7.
    data.viewportX = 7;
    tab->applyBasePropertyData(data);
    EXPECT_FALSE(s.highlightVisible);
    EXPECT_EQ(s.viewport.originXPm, 0) << "the viewport is not taken from the record";
    EXPECT_TRUE(s.useWorkArea);
    EXPECT_EQ((std::vector<std::int64_t>{s.mainFieldHeight, s.mainFieldWidth, s.mainFieldStartX, s.mainFieldStartY}),
              (std::vector<std::int64_t>{11, 22, 33, 44}));
    EXPECT_FALSE(s.selectOrMagnifier || s.showCoord || s.showLegend || s.showGrid || s.showMousePoint);
    EXPECT_TRUE(s.showId && s.showTime);
    std::vector<DBIndexEntry> entries;
    const DBIndexEntry* stored = storedEntry(entries);
    ASSERT_NE(stored, nullptr);
    // On the legacy canvas the work area settings are also written to the workspace row, so they
    // are checked there and not only in the view state.
    EXPECT_TRUE(stored->useWorkArea);
    EXPECT_EQ((std::vector<std::int64_t>{stored->MainFieldHeight, stored->MainFieldWidth, stored->MainFieldStartX,
                                         stored->MainFieldStartY}),
              (std::vector<std::int64_t>{11, 22, 33, 44}));
}

TEST_F(LayerTab, SourceDescriptorRoundTripsThroughRebind) {
    auto tab = makeTab(1);
    DBIndexEntry entry;
    entry.sourceKind = "gds";
    // The escaped bytes and the space check that the path survives the string conversions on the
    // way in and out. The space also ends the last hex escape; a letter a directly after it would
    // be read as another hex digit.
    entry.sourcePath = "/data/\xE8\x8A\xAF\xE7\x89\x87 a.gds";
    entry.sourceCellName = "TOP";
    entry.tableName = "t1";
    entry.layer = 1;
    entry.coordinateUnitPm = 1000;
    // The entry leaves Name and baseName unset, so the names found in the export can only come
    // from these two arguments.
    tab->rebindSource(entry, "chip2", "set2");
    // Changed directly in the view state after the rebind. The export must read the current
    // settings and not return the entry it was given.
    tab->viewState().useWorkArea = true;
    tab->viewState().mainFieldWidth = 5;
    const DBIndexEntry out = tab->exportSourceDescriptor();
    EXPECT_EQ(out.Name, "chip2");
    EXPECT_EQ(out.baseName, "set2");
    EXPECT_EQ(out.sourceKind, entry.sourceKind);
    EXPECT_EQ(out.sourcePath, entry.sourcePath);
    EXPECT_EQ(out.sourceCellName, "TOP");
    EXPECT_EQ(out.tableName, "t1");
    EXPECT_EQ(out.layer, 1);
    EXPECT_EQ(out.coordinateUnitPm, 1000);
    EXPECT_EQ(out.desc.toJson(), tab->viewState().layerDesc->toJson());
    EXPECT_TRUE(out.useWorkArea);
    EXPECT_EQ(out.MainFieldWidth, 5);

    auto again = makeTab(1);
    // Feeds the export to a second tab. What comes out must again equal the first entry, so
    // nothing is lost or converted twice over two passes; the unit, for example, stays 1000.
    again->rebindSource(out, "chip2", "set2");
    const DBIndexEntry back = again->exportSourceDescriptor();
    EXPECT_EQ(back.sourcePath, entry.sourcePath);
    EXPECT_EQ(back.sourceKind, "gds");
    EXPECT_EQ(back.coordinateUnitPm, 1000);
}

TEST(BasePropertyDataRecord, DefaultsAndMetatypeName) {
    // A fresh record is not valid, although its display switches are already on. The view settings
    // test above relies on these defaults when it picks the opposite values.
    const BasePropertyData d;
    EXPECT_FALSE(d.valid || d.useWorkArea || d.showId || d.showTime);
    EXPECT_TRUE(d.selectOrMagnifier && d.showCoord && d.showLegend && d.showGrid && d.showMousePoint);
    EXPECT_EQ(d.mainFieldHeight, 100000000);
    EXPECT_EQ(d.viewportWidth, 100000000);
    // Registration must return the id that Qt finds under the plain name, so that lookups by name
    // and QVariant values refer to the same type.
    EXPECT_EQ(registerBasePropertyDataMetaType(), QMetaType::fromName("BasePropertyData").id());
    QVariant v = QVariant::fromValue(d);
    EXPECT_EQ(QString(v.typeName()), "BasePropertyData");
}

}  // namespace
