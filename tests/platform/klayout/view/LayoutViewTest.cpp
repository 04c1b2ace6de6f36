/*
 * Drives a layout view through its public calls and reads the state back: stored settings, the
 * list of cellviews with the layer nodes that belong to them, error handling, file loading and
 * injected faults. Most tests build a tiny layout with makeHandle, give it to a fresh view and
 * compare the nodes as plain values through sources. Steps within a test build on each other, so
 * their order matters. The fault switch and the count of live handles are reached through static
 * calls and are not tied to one view, so tests must put them back or compare against a starting
 * value.
 */
#include "platform/klayout/view/LayoutViewBase.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "ViewTestSupport.h"
#include "gdsii/GdsTestWriter.h"
#include "platform/klayout/Exception.h"
#include "platform/klayout/view/FaultSwitch.h"

namespace {

using viewtest::ShownView;

// A layout with a top cell placing a child, on the given (layer, datatype)s.
lay::LayoutHandle* makeHandle(const std::vector<std::pair<int, int>>& layers, const std::string& name = "L") {
    auto* layout = new db::Layout();
    // The order of these two calls fixes the indices, TOP as 0 and CHILD as 1. Several tests use
    // those numbers directly.
    const db::cell_index_type top = layout->add_cell("TOP");
    const db::cell_index_type child = layout->add_cell("CHILD");
    // Layers go in as listed, without sorting. Tests pass them out of order on purpose to see that
    // the view sorts its nodes.
    for (const auto& [l, d] : layers) {
        const unsigned li = layout->insert_layer(db::LayerProperties(l, d));
        layout->cell(child).shapes(li).insert(db::Box(0, 0, 100, 100));
    }
    layout->cell(top).insert(db::CellInstArray(db::CellInst(child), db::Trans(db::Vector(1000, 0))));
    layout->update();
    return new lay::LayoutHandle(layout, name);
}

// Reduces each node to its layer, datatype and cellview index in list order, so {5, 0, 1} is layer
// 5, datatype 0 in the second cellview. Comparing these vectors checks content, order and the
// absence of duplicates at once.
std::vector<lay::ParsedLayerSource> sources(const lay::LayoutViewBase& view) {
    std::vector<lay::ParsedLayerSource> out;
    for (auto it = view.begin_layers(); !it.at_end(); ++it) out.push_back(it->source(true));
    return out;
}

TEST(LayoutView, GettersReturnWhatTheSettersStored) {
    ShownView v;
    lay::LayoutViewBase& view = *v.view();
    view.add_layout(makeHandle({{1, 0}, {2, 5}}), true, true);
    const db::cell_index_type child = view.cellview(0).layout()->cell_by_name("CHILD").second;

    struct Case {
        const char* name;
        std::function<void()> set;
        std::function<bool()> readBack;
    };
    // Taken once and used by the first cases. The whole-list case removes the first node, so a
    // case that needs this iterator belongs before it.
    const auto node0 = view.begin_layers();
    // The cases share one view and run from top to bottom, some undoing the one before, as showing
    // a cell does with hiding it. The lambdas capture by reference, which works because they run
    // while the locals of this test are still alive.
    const std::vector<Case> cases = {
        {"fill colour keeps the low 24 bits",
         [&] {
             // A node is changed by copying its properties, editing the copy and writing it back.
             // The top byte of 0xff123456 must be gone when the colour is read.
             lay::LayerProperties p = *node0;
             p.set_fill_color(0xff123456u);
             view.set_properties(view.current_layer_list(), node0, p);
         },
         [&] { return view.begin_layers()->fill_color(true) == 0x123456u; }},
        {"frame colour",
         [&] {
             lay::LayerProperties p = *node0;
             p.set_frame_color(0xabcdef);
             view.set_properties(node0, p);
         },
         [&] { return view.begin_layers()->frame_color(false) == 0xabcdefu; }},
        {"visible is the same real or not",
         [&] {
             lay::LayerProperties p = *node0;
             p.set_visible(false);
             view.set_properties(node0, p);
         },
         [&] { return !view.begin_layers()->visible(true) && !view.begin_layers()->visible(false); }},
        {"pattern",
         [&] {
             lay::LayerProperties p = *node0;
             p.set_dither_pattern(lay::PatternHatchUp);
             view.set_properties(node0, p);
         },
         [&] { return view.begin_layers()->dither_pattern(true) == lay::PatternHatchUp; }},
        {"whole list",
         [&] {
             // Erasing the first entry of the copy leaves 2/5, which the check expects as the
             // first and only node.
             lay::LayerPropertiesList list = view.get_properties(0);
             list.erase(0);
             view.set_properties(0, list);
         },
         [&] { return view.get_properties().size() == 1 && view.begin_layers()->source(true).layer() == 2; }},
        {"hidden cell", [&] { view.hide_cell(child, 0); }, [&] { return view.is_cell_hidden(child, 0); }},
        {"shown cell", [&] { view.show_cell(child, 0); }, [&] { return !view.is_cell_hidden(child, 0); }},
        {"selected cell is the cellview's cell and its cellview active",
         [&] { view.select_cell(child, 0); },
         [&] { return view.cellview(0).cell_index() == child && view.active_cellview_index() == 0; }},
        {"hierarchy levels", [&] { view.set_max_hier_levels(3); }, [&] { return view.get_max_hier_levels() == 3; }},
        {"known configuration key",
         [&] { view.config_set("grid-visible", "false"); },
         [&] { return view.config_get("grid-visible") == "false"; }},
        {"unknown configuration key",
         [&] { view.config_set("my-own-key", "x y"); },
         [&] {
             // The comparison with "x y" has to stand before the second lookup, because both use
             // the same variable.
             std::string value;
             return view.config_get("my-own-key", value) && value == "x y" && !view.config_get("nope", value);
         }},
        {"zoom box is contained in the shown box, centred",
         [&] { view.zoom_box(db::DBox(10, 20, 30, 25)); },
         [&] {
             // The requested box is 20 by 5 and the canvas may have other proportions, so the view
             // can show more than was asked. The check is therefore containment plus the centre,
             // (20, 22.5), and not equality.
             const db::DBox b = view.box();
             return b.contains(db::DPoint(10, 20)) && b.contains(db::DPoint(30, 25)) &&
                    std::abs((b.left() + b.right()) / 2 - 20) < 1e-9 && std::abs((b.bottom() + b.top()) / 2 - 22.5) < 1e-9;
         }},
    };
    for (const Case& c : cases) {
        // Each value is read right after it is set, since a later case may change the same state
        // again.
        c.set();
        EXPECT_TRUE(c.readBack()) << c.name;
    }
    EXPECT_EQ(view.options(), 0xF20u);
}

TEST(LayoutView, CellviewsAddReplaceEraseAndKeepLayoutsAliveThroughCopies) {
    // Only differences from this count are meaningful, as the counter covers handles from outside
    // this test too. The view and the copy live in the inner scope and are gone when it is
    // compared at the end.
    const long before = lay::LayoutHandle::live_handles();
    {
        ShownView v;
        lay::LayoutViewBase& view = *v.view();
        EXPECT_EQ(view.active_cellview_index(), -1);
        EXPECT_EQ(view.add_layout(makeHandle({{2, 0}, {1, 7}, {1, 0}}, "a"), true, true), 0u);
        EXPECT_EQ(view.add_layout(makeHandle({{5, 0}}, "b"), true, true), 1u);
        // The last argument decides whether nodes are created. "c" becomes a cellview, and the
        // active one, without adding any.
        EXPECT_EQ(view.add_layout(makeHandle({{6, 0}}, "c"), true, false), 2u);
        EXPECT_EQ(view.cellviews(), 3u);
        EXPECT_EQ(view.active_cellview_index(), 2);
        // One node per layer, ascending (layer, datatype); none for "c".
        const std::vector<lay::ParsedLayerSource> expected = {{1, 0, 0}, {1, 7, 0}, {2, 0, 0}, {5, 0, 1}};
        EXPECT_EQ(sources(view), expected);
        // The first top cell is shown.
        EXPECT_TRUE(view.cellview(0).is_valid());
        EXPECT_STREQ(view.cellview(0).layout()->cell_name(view.cellview(0).cell_index()), "TOP");

        // set_layout replaces the content and clears the hidden cells.
        view.hide_cell(1, 1);
        lay::CellView replacement;
        // A cellview is filled in two steps, first the handle and then the cell to show, here TOP.
        replacement.set(makeHandle({{9, 9}}, "d"));
        replacement.set_cell(0);
        view.set_layout(replacement, 1);
        EXPECT_EQ(view.cellview(1).handle()->name(), "d");
        EXPECT_FALSE(view.is_cell_hidden(1, 1));
        EXPECT_EQ(sources(view), expected) << "nodes stay";

        // A copy of an erased cellview keeps its layout; erasing moves later
        // indices down and drops the erased cellview's nodes.
        lay::CellView kept = view.cellview(0);
        view.erase_cellview(0);
        EXPECT_EQ(view.cellviews(), 2u);
        EXPECT_EQ(view.cellview(0).handle()->name(), "d");
        // "c" was active at index 2 and stays active, now as index 1. In the same way the node of
        // the second cellview goes from {5, 0, 1} to {5, 0, 0}.
        EXPECT_EQ(view.active_cellview_index(), 1);
        EXPECT_EQ(sources(view), (std::vector<lay::ParsedLayerSource>{{5, 0, 0}}));
        ASSERT_TRUE(kept.is_valid());
        // "a" was the layout with three layers, so this shows the copy still reaches the right
        // one.
        EXPECT_EQ(kept.layout()->layers(), 3u);
        // At this point the copy holds the last reference, so assigning an empty cellview must
        // lower the count by exactly one.
        const long withCopy = lay::LayoutHandle::live_handles();
        kept = lay::CellView();
        EXPECT_EQ(lay::LayoutHandle::live_handles(), withCopy - 1) << "the last reference frees the layout";

        // add_cellview false: every cellview and node goes first.
        EXPECT_EQ(view.add_layout(makeHandle({{3, 0}}, "e"), false, true), 0u);
        EXPECT_EQ(view.cellviews(), 1u);
        EXPECT_EQ(view.active_cellview_index(), 0);
        EXPECT_EQ(sources(view), (std::vector<lay::ParsedLayerSource>{{3, 0, 0}}));

        // An empty layout has a handle but no cell: not valid.
        view.add_layout(new lay::LayoutHandle(new db::Layout(), "empty"), true, true);
        EXPECT_FALSE(view.cellview(1).is_valid());
        EXPECT_NE(view.cellview(1).handle(), nullptr);
    }
    EXPECT_EQ(lay::LayoutHandle::live_handles(), before) << "the view frees its layouts";
}

TEST(LayoutView, SnapshotThenNewLayersAndMissingLayers) {
    ShownView v;
    lay::LayoutViewBase& view = *v.view();
    view.add_layout(makeHandle({{1, 0}, {2, 0}}), true, true);
    // Records layers 1 and 2 as already known. add_new_layers later adds nodes for what the layout
    // has beyond this record.
    const lay::LayerState snapshot = view.layer_snapshot();
    // Replace the layout with one that shares layer 1 and adds 3 and 4.
    lay::CellView cv;
    // Layer 4 is inserted before 3, yet the new nodes are expected in ascending order.
    cv.set(makeHandle({{1, 0}, {4, 0}, {3, 0}}));
    cv.set_cell(0);
    view.set_layout(cv, 0);
    // Saved before any node is added, so it still holds just the nodes for 1 and 2 and can restore
    // that state further down.
    lay::LayerPropertiesList list = view.get_properties();
    view.add_new_layers(snapshot);
    EXPECT_EQ(sources(view), (std::vector<lay::ParsedLayerSource>{{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}}));
    // The old snapshot still lacks 3 and 4, so only the check for existing nodes keeps them from
    // being added again.
    view.add_new_layers(snapshot);
    EXPECT_EQ(view.get_properties().size(), 4u) << "no second node for a layer";

    // A node removed by the caller is not a new layer, but it is a missing one.
    view.set_properties(list);  // back to 1 and 2
    // A record that claims layer 3 was known. The layout has 1, 3 and 4 and the nodes are 1 and 2,
    // so 4 alone counts as new.
    lay::LayerState withThree(std::set<lay::ParsedLayerSource>{{1, 0, 0}, {2, 0, 0}, {3, 0, 0}});
    view.add_new_layers(withThree);
    EXPECT_EQ(sources(view), (std::vector<lay::ParsedLayerSource>{{1, 0, 0}, {2, 0, 0}, {4, 0, 0}}));
    // This call takes no snapshot: a layer of the layout without a node gets one. Layer 3 is
    // appended after the existing nodes, which is why it follows 4.
    view.add_missing_layers();
    EXPECT_EQ(sources(view), (std::vector<lay::ParsedLayerSource>{{1, 0, 0}, {2, 0, 0}, {4, 0, 0}, {3, 0, 0}}));
    // Default style: palette by layer, pattern by datatype, visible.
    const lay::LayerProperties n1 = *view.begin_layers();
    EXPECT_TRUE(n1.visible(true));
    EXPECT_EQ(n1.fill_color(true), n1.frame_color(true));
    // Entry 2 is layer 4 by now, whose palette colour must differ from that of layer 1.
    EXPECT_NE(n1.fill_color(true), view.get_properties()[2].fill_color(true));
    EXPECT_NE(n1.dither_pattern(true), lay::PatternSolid);
}

TEST(LayoutView, IndicesOutOfRangeThrowAndChangeNothing) {
    ShownView v;
    lay::LayoutViewBase& view = *v.view();
    view.add_layout(makeHandle({{1, 0}}), true, true);
    const lay::LayerPropertiesList list = view.get_properties();
    const lay::CellView cv = view.cellview(0);
    // A list the view does not own. Its iterator must be refused even though it is of the right
    // type.
    lay::LayerPropertiesList other;
    // The view has one cellview with two cells, so 1 is the first cellview index out of range and
    // cell 7 does not exist. The remaining entries cover a negative index, a null handle and boxes
    // that are infinite, not a number or empty.
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"cellview", [&] { view.cellview(1); }},
        {"set_layout", [&] { view.set_layout(cv, 1); }},
        {"erase_cellview", [&] { view.erase_cellview(1); }},
        {"select_cell bad cellview", [&] { view.select_cell(0, 1); }},
        {"select_cell bad cell", [&] { view.select_cell(7, 0); }},
        {"hide_cell", [&] { view.hide_cell(7, 0); }},
        {"show_cell", [&] { view.show_cell(0, -1); }},
        {"is_cell_hidden", [&] { view.is_cell_hidden(0, 3); }},
        {"set_properties list index", [&] { view.set_properties(1, list); }},
        {"set_properties at end", [&] { view.set_properties(view.end_layers(), *view.begin_layers()); }},
        {"set_properties foreign iterator", [&] { view.set_properties(other.begin(), *view.begin_layers()); }},
        {"add_layout without handle", [&] { view.add_layout(nullptr, true); }},
        {"zoom_box infinite", [&] { view.zoom_box(db::DBox(0, 0, std::numeric_limits<double>::infinity(), 1)); }},
        {"zoom_box NaN", [&] { view.zoom_box(db::DBox(std::nan(""), 0, 1, 1)); }},
        {"zoom_box empty", [&] { view.zoom_box(db::DBox()); }},
    };
    const db::DBox box = view.box();
    for (const auto& [name, call] : calls) {
        // Besides throwing, a call must leave cellviews, nodes, hidden cells and the shown box as
        // they were. The calls share one view, so damage done by one would also show up in the
        // entries after it.
        EXPECT_THROW(call(), tl::Exception) << name;
        EXPECT_EQ(view.cellviews(), 1u) << name;
        EXPECT_EQ(view.cellview(0), cv) << name;
        EXPECT_EQ(view.get_properties(), list) << name;
        EXPECT_FALSE(view.is_cell_hidden(0, 0)) << name;
        EXPECT_EQ(view.box(), box) << name;
    }
}

TEST(LayoutView, LoadLayoutReadsTheFileOrThrowsWithTheReadersTextAndAddsNothing) {
    tvtest::TempDir dir;
    tvtest::GdsTestWriter gds;
    // CHILD comes first in the file, so a view that simply showed the first cell would pick the
    // wrong one. TOP is the top cell because nothing places it.
    gds.beginStructure("CHILD").boundary(4, 2, {{0, 0}, {10, 0}, {10, 10}}).endStructure();
    gds.beginStructure("TOP").sref("CHILD", {0, 0}).box(7, 0, {0, 0}, {5, 5}).endStructure();
    tvtest::writeFile(dir / "ok.gds", gds.finish());
    // The first 60 bytes of a valid stream begin like a proper file and break off before the
    // library ends.
    tvtest::writeFile(dir / "corrupt.gds", gds.bytes().substr(0, 60));

    ShownView v;
    lay::LayoutViewBase& view = *v.view();
    for (const char* bad : {"missing.gds", "corrupt.gds"}) {
        try {
            view.load_layout((dir / bad).string(), true);
            // Reached only when no exception came. It records the failure without throwing, so the
            // handler below does not swallow it.
            ADD_FAILURE() << bad << " loaded";
        } catch (const tl::Exception& e) {
            EXPECT_NE(e.msg().find(bad), std::string::npos) << bad << ": " << e.msg();
        }
        EXPECT_EQ(view.cellviews(), 0u) << bad;
        EXPECT_TRUE(view.get_properties().empty()) << bad;
    }
    EXPECT_EQ(view.load_layout((dir / "ok.gds").string(), true), 0u);
    const lay::CellView& cv = view.cellview(0);
    ASSERT_TRUE(cv.is_valid());
    EXPECT_STREQ(cv.layout()->cell_name(cv.cell_index()), "TOP");
    // A loaded layout must be tied to the manager that belongs to the view.
    EXPECT_EQ(cv.layout()->manager(), &v.manager);
    // Layer 4/2 occurs in CHILD alone, so nodes come from the whole layout and not just from the
    // shapes of the shown cell.
    EXPECT_EQ(sources(view), (std::vector<lay::ParsedLayerSource>{{4, 2, 0}, {7, 0, 0}}));
    // With false the new cellview replaces the old one, so the index is 0 again and the count
    // stays at 1. The reference cv is not used after this point.
    EXPECT_EQ(view.load_layout((dir / "ok.gds").string(), false), 0u);
    EXPECT_EQ(view.cellviews(), 1u);
}

TEST(LayoutView, FaultSwitchThrowsSkipsOrCallsBackOnTheNthCall) {
    ShownView v;
    lay::LayoutViewBase& view = *v.view();
    view.add_layout(makeHandle({{1, 0}}), true, true);
    const db::cell_index_type child = 1;

    // The count applies to calls of the named function: the first hide_cell works, show_cell in
    // between does not count, and the second hide_cell throws.
    lay::FaultSwitch::arm("hide_cell", 2, lay::FaultSwitch::Action::Throw);
    view.hide_cell(child, 0);
    view.show_cell(child, 0);
    EXPECT_THROW(view.hide_cell(child, 0), tl::Exception);
    EXPECT_FALSE(view.is_cell_hidden(child, 0)) << "the failing call changed nothing";
    view.hide_cell(child, 0);  // fires once only
    EXPECT_TRUE(view.is_cell_hidden(child, 0));

    // A skipped add_layout still returns 1, the index a new cellview would have had, while the
    // number of cellviews stays at 1. The return value alone does not tell that nothing was added.
    lay::FaultSwitch::arm("add_layout", 1, lay::FaultSwitch::Action::Skip);
    auto* handle = makeHandle({{2, 0}});
    lay::CellView holder;
    // The holder has to take the handle before the call, so that it is freed at the end of the
    // test although the view did not take it.
    holder.set(handle);  // the skipped call takes no ownership
    EXPECT_EQ(view.add_layout(handle, true, true), 1u);
    EXPECT_EQ(view.cellviews(), 1u);

    int calls = 0;
    // The callback runs in addition to the call and not in its place: the zoom must still have
    // happened, as the box check shows.
    lay::FaultSwitch::arm("zoom_box", 1, lay::FaultSwitch::Action::Callback, [&] { ++calls; });
    view.zoom_box(db::DBox(0, 0, 5, 5));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(view.box().contains(db::DPoint(5, 5)));
    EXPECT_EQ(lay::FaultSwitch::calls("zoom_box"), 1);
    // Resets the counters and leaves nothing armed that could fire in a later test of the same
    // process.
    lay::FaultSwitch::clear();
    EXPECT_EQ(lay::FaultSwitch::calls("zoom_box"), 0);
}

}  // namespace
