// Cell visibility in both modes and layer style commands on a real view,
// with every rollback driven through the view's fault switch.

#include <gtest/gtest.h>

#include <QImage>

#include "CanvasDocuments.h"
#include "CanvasHostTestSupport.h"
#include "platform/klayout/view/FaultSwitch.h"

using namespace canvastest;
using hosttest::HostPtr;
using P = CanvasHostProbe;
using lay::FaultSwitch;

namespace {

// The table tests create their guard inside the loop, so a fault that one case arms but never
// reaches cannot fire in the next case.
struct FaultGuard {
    FaultGuard() { FaultSwitch::clear(); }
    ~FaultGuard() { FaultSwitch::clear(); }
};

// TOP with a box on each (layer, datatype), and B, placed nowhere.
HostPtr hostWithLayers(const std::vector<std::pair<int, int>>& layers, std::int32_t side = 10000) {
    // The host shows a native layout with no document bound and neither visibility mode chosen;
    // tests select the mode through the probe. Adoption takes over the layout, so it is not
    // deleted here.
    HostPtr host = hosttest::shownHost();
    auto* layout = new db::Layout();
    const db::cell_index_type top = layout->add_cell("TOP");
    layout->add_cell("B");
    for (const auto& [l, d] : layers) {
        layout->cell(top).shapes(layout->insert_layer(db::LayerProperties(l, d))).insert(db::Box(0, 0, side, side));
    }
    layout->update();
    EXPECT_EQ(host->adoptExistingLayout(layout, "TOP").code, 0);
    return host;
}

// The found flag of cell_by_name is ignored, so the name has to exist in cellview 0. The callers
// pass only "B", which hostWithLayers adds.
bool cellHidden(KLayoutPersistentCanvasHost& h, const char* name) {
    lay::LayoutViewBase* v = h.view();
    return v->is_cell_hidden(v->cellview(0).layout()->cell_by_name(name).second, 0);
}

// Has the same key as the host's layerVisibility map, so the two compare directly. If two nodes
// had the same pair, only the flag of the last one would remain.
std::map<std::pair<int, int>, bool> viewVisibility(const lay::LayoutViewBase& v) {
    std::map<std::pair<int, int>, bool> out;
    for (const LayerStyleRecord& r : captureLayerStyleRecords(v)) out[{r.layer, r.datatype}] = r.visible;
    return out;
}

using hosttest::pixelsOf;

}  // namespace

// Native mode changes the view alone. Document mode has to keep the document's flag and the view
// in step, so a failure there must undo both.
TEST(CellVisibility, BothModesReadBackAndRollBack) {
    struct Case {
        const char* name;
        bool prepared;
        std::string cell;
        bool visible;
        std::function<void(KLayoutPersistentCanvasHost&)> arm;
        const char* message;  // empty: success
        bool hiddenAfter;     // B's state in the view afterwards
        bool documentFlagAfter;
    };
    const auto none = [](KLayoutPersistentCanvasHost&) {};
    // Skip drops the call without an exception, so only the command's own readback can notice that
    // B is still visible.
    const auto skip = [](const char* op) {
        return [op](KLayoutPersistentCanvasHost&) { FaultSwitch::arm(op, 1, FaultSwitch::Action::Skip); };
    };
    // The closure copies the pointer and not the text, which works because the callers pass string
    // literals that live as long as the program.
    const auto fail = [](const char* op, int nth = 1) {
        return [op, nth](KLayoutPersistentCanvasHost&) { FaultSwitch::arm(op, nth, FaultSwitch::Action::Throw); };
    };
    const auto both = [](auto a, auto b) {
        return [a, b](KLayoutPersistentCanvasHost& h) {
            a(h);
            b(h);
        };
    };
    const Case cases[] = {
        {"native: a visible cell shown again", true, "B", true, none, "", false, true},
        {"native: hide", true, "B", false, none, "", true, true},
        {"native: readback differs", true, "B", false, skip("hide_cell"),
         "prepared-native CellVisibility failed: prepared-native CellVisibility readback verification failed", false,
         true},
        {"native: no such cell", true, "NOPE", false, none, "KLayout cell does not exist: NOPE", false, true},
        {"native: hide throws", true, "B", false, fail("hide_cell"),
         "prepared-native CellVisibility failed: injected fault in hide_cell", false, true},
        {"native: rollback throws too", true, "B", false, both(fail("hide_cell"), fail("show_cell")),
         "prepared-native CellVisibility failed and rollback failed", false, true},
        {"document: a visible cell shown again", false, "B", true, none, "", false, true},
        {"document: hide", false, "B", false, none, "", true, false},
        {"document: no such document cell", false, "NOPE", false, none, "DisplayDocument cell does not exist: NOPE",
         false, true},
        {"document: cell missing in the view", false, "C", false, none, "KLayout cell does not exist: C", false, true},
        {"document: readback differs", false, "B", false, skip("hide_cell"),
         "CellVisibility apply did not converge in the command generation", false, true},
        {"document: a generation starts during the apply", false, "B", false,
         [](KLayoutPersistentCanvasHost& h) {
             // The new generation begins in the middle of the command, so the command's own
             // generation is no longer current when it checks its result. It reports that even the
             // rollback did not converge, although B ends up visible in both the view and the
             // document.
             FaultSwitch::arm("hide_cell", 1, FaultSwitch::Action::Callback, [&h] { P::beginGeneration(h); });
         },
         "CellVisibility rollback did not converge", false, true},
        {"document: hide throws", false, "B", false, fail("hide_cell"),
         "CellVisibility KLayout failure: injected fault in hide_cell; rollback=restored", false, true},
        {"document: rollback throws too", false, "B", false, both(fail("hide_cell"), fail("show_cell")),
         "CellVisibility KLayout failure: injected fault in hide_cell; rollback=failed", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultGuard faults;
        HostPtr host = hostWithLayers({{1, 0}});
        DisplayDocument document("TOP");
        for (const char* name : {"TOP", "B", "C"}) document.addCell(name, ShapeSyncState::Synced);
        // In native mode the document stays unbound, so its flag for B has to remain true even
        // when B is hidden in the view.
        if (c.prepared) {
            P::preparedNativeMode(*host) = true;
        } else {
            P::boundDocument(*host) = &document;
        }
        c.arm(*host);
        const CanvasCommandResult r = host->applyCellVisibility(c.cell, c.visible);
        EXPECT_EQ(r.ok, std::string(c.message).empty());
        EXPECT_EQ(r.code, r.ok ? 0 : 2);
        EXPECT_EQ(r.message.toStdString(), c.message);
        EXPECT_EQ(cellHidden(*host, "B"), c.hiddenAfter);
        EXPECT_EQ(document.isCellVisible("B"), c.documentFlagAfter);
        if (!c.prepared) {
            // The document knows C but the layout does not, so hiding C passes the document's
            // check and fails at the view. Its flag must still be true afterwards.
            EXPECT_TRUE(document.isCellVisible("C"));
        }
        // The document is declared after the host and so is destroyed before it. Without this line
        // the host would hold a dangling pointer during its own destruction.
        P::boundDocument(*host) = nullptr;
    }
    // Adopting a layout is not enough for this command: with neither native mode set nor a
    // document bound, it refuses.
    HostPtr host = hostWithLayers({{1, 0}});
    EXPECT_EQ(host->applyCellVisibility("B", false).message,
              QStringLiteral("CellVisibility requires an active persistent document"));
}

// State 2 hides while 0 and 1 show, and datatype -1 selects all nodes of the layer. Each row lists
// all three nodes afterwards, so a change that leaks to a node outside the target fails as well.
TEST(LayerStyle, ChangesEveryTargetNodeOrRollsBack) {
    struct Case {
        const char* name;
        unsigned layer;
        int datatype;
        int state;
        QColor colour;
        std::function<void(KLayoutPersistentCanvasHost&)> arm;
        int code;
        const char* message;
        // (layer, datatype) -> (visible, fill) afterwards
        std::map<std::pair<int, int>, std::pair<bool, std::uint32_t>> after;
    };
    const auto none = [](KLayoutPersistentCanvasHost&) {};
    // Green is the colour that the loop gives to all nodes before the command, so red in a row
    // marks a node that the command changed.
    const std::uint32_t g = 0x00ff00, r = 0xff0000;
    const Case cases[] = {
        {"datatype -1 hides every node of the layer", 1, -1, 2, Qt::red, none, 0, "",
         {{{1, 0}, {false, r}}, {{1, 5}, {false, r}}, {{2, 0}, {true, g}}}},
        {"one datatype", 1, 5, 2, Qt::red, none, 0, "", {{{1, 0}, {true, g}}, {{1, 5}, {false, r}}, {{2, 0}, {true, g}}}},
        {"an invalid colour changes only visibility", 1, -1, 2, QColor(), none, 0, "",
         {{{1, 0}, {false, g}}, {{1, 5}, {false, g}}, {{2, 0}, {true, g}}}},
        {"state 1 shows", 2, -1, 1, Qt::red, none, 0, "", {{{1, 0}, {true, g}}, {{1, 5}, {true, g}}, {{2, 0}, {true, r}}}},
        {"unknown layer", 9, -1, 2, Qt::red, none, 1, "KLayout layer 9 is unavailable",
         {{{1, 0}, {true, g}}, {{1, 5}, {true, g}}, {{2, 0}, {true, g}}}},
        {"readback differs", 1, -1, 2, Qt::red,
         [](KLayoutPersistentCanvasHost&) { FaultSwitch::arm("set_properties", 2, FaultSwitch::Action::Skip); }, 2,
         "KLayout layer style failure: KLayout layer style readback verification failed; rollback=restored",
         {{{1, 0}, {true, g}}, {{1, 5}, {true, g}}, {{2, 0}, {true, g}}}},
        {"restore fails", 1, 0, 2, Qt::red,
         [](KLayoutPersistentCanvasHost& h) {
             // After the apply the node is changed behind the command's back,
             // and the restore cannot write.
             FaultSwitch::arm("redraw", 1, FaultSwitch::Action::Callback, [&h] {
                 lay::LayoutViewBase* v = h.view();
                 lay::LayerProperties p = *v->begin_layers();
                 p.set_fill_color(0x123456);
                 // This write has to come before the arm below, or it would hit the fault itself.
                 // Only the fill is replaced, so the node stays hidden as the command left it, and
                 // its row expects false with 0x123456.
                 v->set_properties(v->begin_layers(), p);
                 FaultSwitch::arm("set_properties", 1, FaultSwitch::Action::Throw);
             });
         },
         2,
         "KLayout layer style failure: KLayout layer style readback verification failed; rollback-failed: restore[0]: "
         "injected fault in set_properties | readback[0]: properties diverged",
         {{{1, 0}, {false, 0x123456}}, {{1, 5}, {true, g}}, {{2, 0}, {true, g}}}},
        {"the apply throws", 1, -1, 2, Qt::red,
         [](KLayoutPersistentCanvasHost&) { FaultSwitch::arm("set_properties", 2, FaultSwitch::Action::Throw); }, 2,
         "KLayout layer style failure: injected fault in set_properties; rollback=restored",
         {{{1, 0}, {true, g}}, {{1, 5}, {true, g}}, {{2, 0}, {true, g}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultGuard faults;
        HostPtr host = hostWithLayers({{1, 0}, {1, 5}, {2, 0}});
        lay::LayoutViewBase* v = host->view();
        // Replaces the default colours with a known one. The call names no datatype, so the one
        // for layer 1 covers both (1,0) and (1,5).
        for (int layer : {1, 2}) ASSERT_TRUE(host->setLayerStyle(static_cast<std::uint8_t>(layer), 0, Qt::green).ok);
        // Layer 1 with datatype -1 has two target nodes, so a fault on the second set_properties
        // call strikes when the first node is already written. The rollback then has a real change
        // to undo.
        c.arm(*host);
        const CanvasCommandResult result = host->applyLayerStyle(c.layer, c.datatype, c.state, c.colour);
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.message.toStdString(), c.message);
        std::map<std::pair<int, int>, std::pair<bool, std::uint32_t>> after;
        for (const LayerStyleRecord& s : captureLayerStyleRecords(*v)) {
            after[{s.layer, s.datatype}] = {s.visible, s.fillColor};
            // The node altered by the redraw callback got a new fill but kept its frame colour, so
            // the two differ there by design.
            if (s.fillColor != 0x123456) {
                EXPECT_EQ(s.frameColor, s.fillColor);
            }
        }
        EXPECT_EQ(after, c.after);
        // This holds even after a failed restore: node (1,0) is then hidden in the view, and the
        // map has to say so too.
        EXPECT_EQ(P::layerVisibility(*host), viewVisibility(*v)) << "the map states what the view shows";
    }
}

TEST(LayerStyle, RecordsAreCapturedAndWrittenBack) {
    FaultGuard faults;
    HostPtr host = hostWithLayers({{1, 0}, {2, 0}});
    lay::LayoutViewBase* v = host->view();
    ASSERT_TRUE(host->applyLayerStyle(2, 0, 2, Qt::blue).ok);
    const std::vector<LayerStyleRecord> captured = captureLayerStyleRecords(*v);
    ASSERT_EQ(captured.size(), 2u);
    EXPECT_EQ(captured[0].layer, 1);
    EXPECT_EQ(captured[1], (LayerStyleRecord{2, 0, false, 0x0000ff, 0x0000ff}));

    // A second cellview becomes the active one: only its nodes count.
    hosttest::addSquareLayout(v);
    // The new cellview has a single node, again for layer 1, datatype 0. The pair alone therefore
    // cannot tell the cellviews apart, and the active index has to.
    ASSERT_EQ(v->active_cellview_index(), 1);
    const std::vector<LayerStyleRecord> second = captureLayerStyleRecords(*v);
    ASSERT_EQ(second.size(), 1u);

    FaultSwitch::arm("redraw", 1000, FaultSwitch::Action::Skip);  // counts redraws
    // Both records name the same node, and the first one carries two different colours, so mixing
    // up fill and frame would show. No redraw is counted, which leaves repainting to the caller.
    host->applyLayerStyleRecords({{1, 0, false, 0x111111, 0x222222}, {1, 0, true, 0x333333, 0x333333}});
    EXPECT_EQ(FaultSwitch::calls("redraw"), 0);
    EXPECT_EQ(captureLayerStyleRecords(*v), (std::vector<LayerStyleRecord>{{1, 0, false, 0x111111, 0x222222}}))
        << "the first matching record wins";
    // The first cellview also has a node (1,0), so this check would fail if the records had been
    // written to it as well.
    v->set_active_cellview_index(0);
    EXPECT_EQ(captureLayerStyleRecords(*v), captured) << "nodes of other cellviews keep their style";
}

TEST(LayerStyle, TheCanvasShowsTheStyle) {
    // A square bigger than the view: layer 1 covers the whole canvas.
    HostPtr host = hostWithLayers({{1, 0}}, 1'000'000);
    P::documentActive(*host) = true;
    // The side of 1,000,000 units is 1000 µm at the default 0.001 µm, and this region runs from
    // 100 to 200 µm on both axes, so it lies well inside the square.
    ASSERT_TRUE(host->zoomToBoxPm({100'000'000, 100'000'000, 200'000'000, 200'000'000}));
    ASSERT_TRUE(host->setLayerStyle(1, 0, QColor(0xff, 0x00, 0x00)).ok);
    EXPECT_GT(pixelsOf(*host, 0xff0000), 1000u);
    // The invalid colour leaves the stored red alone, so the red pixels can vanish only because
    // the layer is hidden.
    ASSERT_TRUE(host->setLayerStyle(1, 2, QColor()).ok);
    EXPECT_EQ(pixelsOf(*host, 0xff0000), 0u);
    // State 0 shows the layer again in a new colour. Expecting no red and plenty of the new colour
    // rules out an old image being read.
    ASSERT_TRUE(host->setLayerStyle(1, 0, QColor(0x00, 0x80, 0xff)).ok);
    EXPECT_EQ(pixelsOf(*host, 0xff0000), 0u);
    EXPECT_GT(pixelsOf(*host, 0x0080ff), 1000u);
}
