// Putting documents and layouts into a real view: first installs,
// replacements, adoptions, prepared displays, release and restore, with the
// view's fault switch driving every rollback.

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "CanvasDocuments.h"
#include "CanvasHostTestSupport.h"
#include "canvas/DisplayPreparationContext.h"
#include "canvas/KLayoutPreparedDisplay.h"
#include "canvas/LayoutGeometrySession.h"
#include "platform/klayout/view/FaultSwitch.h"

using namespace canvastest;
using hosttest::HostPtr;
using P = CanvasHostProbe;

namespace {

// The switch is reached through static calls, so an armed fault outlasts both the host and the
// test that set it. Clearing on construction drops what an earlier test left behind; clearing on
// destruction also runs when an ASSERT returns early.
struct FaultGuard {
    FaultGuard() { lay::FaultSwitch::clear(); }
    ~FaultGuard() { lay::FaultSwitch::clear(); }
};

// Cells TOP with two squares of `side` pm on layer 1, and B, empty.
DisplayDocument twoCellDocument(std::int64_t side = 10'000'000, const std::string& active = {}) {
    DisplayDocument document("TOP");
    document.addCell("TOP", ShapeSyncState::Synced);
    document.addCell("B", ShapeSyncState::Synced);
    for (std::uint64_t id = 1; id <= 2; ++id) {
        DisplayShapeId shape;
        shape.displayId = id;
        shape.source = "edb";
        shape.layer = 1;
        shape.cellName = "TOP";
        shape.instancePath = "TOP";
        shape.occurrences.push_back({static_cast<std::int64_t>(id), "TOP", "TOP", 1, 0});
        document.addShape(shape);
        // Shape 1 starts at x = 0 and shape 2 at x = side. With the default side they span 0 to
        // 10,000,000 pm and 10,000,000 to 20,000,000 pm and share an edge. Another side gives a
        // document with the same ids but different geometry.
        const std::int64_t x = static_cast<std::int64_t>(id - 1) * side;
        document.setShapeGeometry(geometryOf(id, {polygonPart(rect(x, 0, x + side, side))}));
    }
    if (!active.empty()) {
        // EXPECT and not ASSERT, because gtest's ASSERT macros only work in functions that return
        // void.
        EXPECT_TRUE(document.setActiveCell(active));
    }
    return document;
}

// A native layout: cell TOP (and A, placed nowhere) with one box on each of
// the (layer, datatype) pairs.
db::Layout* nativeLayout(const std::vector<std::pair<int, int>>& layers, std::int32_t side = 10000) {
    // The caller gets a raw owning pointer, which the tests hand to adoptExistingLayout or to a
    // LayoutHandle and never delete themselves. With KLayout's default unit of 0.001 µm, the
    // default side of 10000 units is 10 µm, or 10,000,000 pm.
    auto* layout = new db::Layout();
    const db::cell_index_type top = layout->add_cell("TOP");
    layout->add_cell("A");
    for (const auto& [l, d] : layers) {
        layout->cell(top).shapes(layout->insert_layer(db::LayerProperties(l, d))).insert(db::Box(0, 0, side, side));
    }
    // Brings the bounding boxes and the cell hierarchy up to date after the edits, before a view
    // reads them.
    layout->update();
    return layout;
}

// Gives an empty string when the cellview has no cell, so a comparison with an expected name fails
// without looking up an invalid cell index.
std::string cellNameShown(lay::LayoutViewBase* v, unsigned i = 0) {
    const lay::CellView& cv = v->cellview(i);
    return cv.has_cell() ? cv.layout()->cell_name(cv.cell_index()) : std::string();
}

// The first half of the cell_by_name result says whether the name was found. A missing cell reads
// as not hidden, so expecting true here also proves that the cell exists in the layout now shown.
bool hidden(lay::LayoutViewBase* v, const char* name, unsigned i = 0) {
    const auto cell = v->cellview(i).layout()->cell_by_name(name);
    return cell.first && v->is_cell_hidden(cell.second, static_cast<int>(i));
}

// The host comes back even if the install failed, as the failure is only recorded. The identity
// index and the reload flag are dropped, so a test that checks them has to install by itself. The
// 1000 is the database unit in picometres, that is 0.001 µm.
HostPtr hostWithDocument(const DisplayDocument& document) {
    HostPtr host = hosttest::shownHost();
    std::shared_ptr<const KLayoutSourceIdentityIndex> index;
    QString error;
    bool reload = false;
    EXPECT_TRUE(host->installDocument(document, 1000, index, &error, &reload)) << error.toStdString();
    return host;
}

}  // namespace

// Each call is stored as a closure that returns text, so one table can run twice: first from a
// worker thread on a live host, then from the test's own thread after shutdown. The closures build
// their arguments afresh, so nothing carries over between the runs.
TEST(CanvasInstall, EveryEntryRefusesOffTheGuiThreadOrOnAStoppedHost) {
    FaultGuard faults;
    HostPtr host = hosttest::shownHost();
    const DisplayDocument document = twoCellDocument();
    // Each entry as "code message" (installs report their error text).
    const std::vector<std::pair<const char*, std::function<std::string()>>> entries = {
        {"installDocument",
         [&] {
             std::shared_ptr<const KLayoutSourceIdentityIndex> index;
             QString error;
             // Starts as true so that a refusal has to write false. If the flag were left alone,
             // the text would end in " reload" and match neither expected string.
             bool reload = true;
             const bool ok = host->installDocument(document, 1000, index, &error, &reload);
             return std::to_string(ok) + " " + error.toStdString() + (reload ? " reload" : "");
         }},
        {"adoptExistingLayout",
         [&] {
             db::Layout* layout = nativeLayout({{1, 0}});
             // The pointer is nulled even when the call refuses, so neither expected text ends in
             // " kept". A caller must not use or delete the layout after a refusal.
             const NativeLayoutInstallResult r = host->adoptExistingLayout(layout, "TOP");
             return std::to_string(r.code) + " " + r.message.toStdString() + (layout ? " kept" : "");
         }},
        {"installPreparedDisplay",
         [&] {
             QString error;
             bool reload = true;
             // A null display is enough, because a wrong thread and an invalid candidate share one
             // text. That is why both expected columns are the same for this entry.
             const bool ok = host->installPreparedDisplay(nullptr, &error, &reload);
             return std::to_string(ok) + " " + error.toStdString() + (reload ? " reload" : "");
         }},
        {"releaseLayout",
         [&] { return std::to_string(host->releaseLayout(std::make_shared<NativeLayoutRestoreToken>()).code); }},
        {"restoreNativeLayout",
         [&] {
             const auto r = host->restoreNativeLayout(std::make_shared<NativeLayoutRestoreToken>());
             return std::to_string(r.code) + " " + r.message.toStdString();
         }},
        {"applyCellVisibility",
         [&] {
             const auto r = host->applyCellVisibility("B", false);
             return std::to_string(r.code) + " " + r.message.toStdString();
         }},
        {"applyLayerStyle",
         [&] {
             const auto r = host->applyLayerStyle(1, -1, 2, Qt::red);
             return std::to_string(r.code) + " " + r.message.toStdString();
         }},
    };
    // Codes are local to each entry. A wrong thread is 1 for adopt, release and restore but 3 for
    // visibility and style; a stopped host is 3 for the first three, then 2 and 1. A new entry
    // needs a row here too, since at() throws on an unknown name.
    const std::map<std::string, std::pair<std::string, std::string>> expected = {
        // entry: off the GUI thread, on a stopped host
        {"installDocument", {"0 GUI thread required", "0 persistent KLayout view is unavailable"}},
        {"adoptExistingLayout", {"1 GUI thread required", "3 persistent KLayout view is unavailable"}},
        {"installPreparedDisplay", {"0 显示候选无效或安装线程错误。", "0 显示候选无效或安装线程错误。"}},
        {"releaseLayout", {"1", "3"}},
        {"restoreNativeLayout", {"1 GUI thread required", "3 "}},
        {"applyCellVisibility",
         {"3 CellVisibility requires the GUI thread", "2 CellVisibility requires an active persistent document"}},
        {"applyLayerStyle",
         {"3 Layer style requires the GUI thread", "1 Layer style requires an active persistent document"}},
    };
    for (const auto& [name, call] : entries) {
        std::string offThread;
        std::thread worker([&] { offThread = call(); });
        // Joining first orders the worker's write to offThread before the read below, and keeps
        // the expectation itself on the test thread.
        worker.join();
        EXPECT_EQ(offThread, expected.at(name).first) << name;
    }
    EXPECT_EQ(host->view()->cellviews(), 0u) << "nothing was installed from the worker";
    host->shutdown();
    for (const auto& [name, call] : entries) EXPECT_EQ(call(), expected.at(name).second) << name;
}

TEST(CanvasInstall, FirstInstallThenReplacementKeepsTheViewState) {
    FaultGuard faults;
    HostPtr host = hosttest::shownHost();
    std::shared_ptr<const KLayoutSourceIdentityIndex> index;
    QString error;
    bool reload = false;
    const DisplayDocument first = twoCellDocument();
    // A unit of 0 is refused while the view is empty. The replacement further down also passes 0
    // and succeeds, because by then a shown layout can supply the unit.
    EXPECT_FALSE(host->installDocument(first, 0, index, &error, &reload));
    EXPECT_EQ(error, QStringLiteral("持久画布缺少有效数据库单位。"));

    // Set before the first install to show that this install clears it. It is set again before the
    // replacement, which has to keep it.
    P::sourcePath(*host) = "/data/chip.db";
    ASSERT_TRUE(host->installDocument(first, 1000, index, &error, &reload)) << error.toStdString();
    lay::LayoutViewBase* v = host->view();
    ASSERT_EQ(v->cellviews(), 1u);
    EXPECT_EQ(cellNameShown(v), "TOP") << "an empty active cell shows the top cell";
    ASSERT_TRUE(index);
    EXPECT_TRUE(index->isValid());
    EXPECT_TRUE(P::sourcePath(*host).empty());
    EXPECT_EQ(P::topCellName(*host), "TOP");

    // What the replacement must carry over.
    v->hide_cell(v->cellview(0).layout()->cell_by_name("B").second, 0);
    ASSERT_TRUE(host->applyLayerStyle(1, -1, 0, QColor(0x12, 0x34, 0x56)).ok);
    P::sourcePath(*host) = "/data/chip.db";
    P::documentActive(*host) = true;
    ASSERT_TRUE(host->zoomToBoxPm({1'000'000, 1'000'000, 5'000'000, 4'000'000}));
    // The box to compare with is read back from the host, not taken from the request, as a view
    // may widen a requested box to fit the proportions of its window.
    const CanvasPmBox box = host->viewBoxPm();
    lay::LayoutHandle* before = v->cellview(0).handle();

    // The doubled side widens the drawing from 20,000,000 to 40,000,000 pm, so a view fitted to
    // the new content would not match the saved box. This document also names its active cell,
    // where the first one left it empty.
    const DisplayDocument second = twoCellDocument(20'000'000, "TOP");
    ASSERT_TRUE(host->installDocument(second, 0, index, &error, &reload)) << error.toStdString();
    EXPECT_FALSE(reload);
    ASSERT_EQ(v->cellviews(), 1u);
    // One cellview with a different handle means the layout was swapped inside the same cellview,
    // so index 0 stays valid across a replacement.
    EXPECT_NE(v->cellview(0).handle(), before);
    EXPECT_EQ(cellNameShown(v), "TOP");
    EXPECT_TRUE(hidden(v, "B"));
    EXPECT_EQ(host->viewBoxPm(), box);
    ASSERT_EQ(captureLayerStyleRecords(*v).size(), 1u);
    EXPECT_EQ(captureLayerStyleRecords(*v)[0].fillColor, 0x123456u);
    EXPECT_EQ(P::sourcePath(*host), "/data/chip.db") << "a replacement keeps the source path";
}

// The table states what must be left after each failure. A first install leaves no cellview, a
// replacement leaves one that holds the old handle, and the caller is told to reload only when the
// rollback fails as well.
TEST(CanvasInstall, FailedInstallsRollBackOrAskForAReload) {
    struct Case {
        const char* name;
        bool replacement;
        std::function<void(KLayoutPersistentCanvasHost&)> arm;
        const char* error;
        bool reload;
        unsigned cellviews;
        bool sameLayout;  // the replaced layout is shown again
    };
    const char* readback = "installed KLayout candidate failed identity validation";
    const Case cases[] = {
        {"first install whose identities fail", false,
         [](KLayoutPersistentCanvasHost& h) {
             // A stray shape appears in the installed layout before its readback.
             lay::FaultSwitch::arm("force_update_content", 1, lay::FaultSwitch::Action::Callback, [&h] {
                 // The 7 by 7 box has no counterpart in the document, so shapes and source
                 // identities no longer match one to one. The install then has to take its layout
                 // out again.
                 const lay::CellView& cv = h.view()->cellview(0);
                 cv.layout()->cell(cv.cell_index()).shapes(0).insert(db::Box(0, 0, 7, 7));
             });
         },
         "in-memory KLayout source identity alignment is not unique", false, 0, false},
        // Adopted and validated, then the first view step throws: the
        // layout is taken out and the step's own reason is given.
        {"first install failing after its adoption", false,
         [](KLayoutPersistentCanvasHost&) { lay::FaultSwitch::arm("zoom_fit", 1, lay::FaultSwitch::Action::Throw); },
         "in-memory KLayout install failed after adoption: injected fault in zoom_fit", false, 0, false},
        {"replacement read back wrong", true,
         [](KLayoutPersistentCanvasHost&) { lay::FaultSwitch::arm("set_layout", 1, lay::FaultSwitch::Action::Skip); },
         "KLayout replacement failed: installed KLayout candidate failed identity validation", false, 1, true},
        {"replacement and restore fail", true,
         [](KLayoutPersistentCanvasHost&) {
             // With set_layout skipped the old layout stays in place, so the readback fails and a
             // rollback starts. The throw on the second set_properties call then breaks that
             // rollback.
             lay::FaultSwitch::arm("set_layout", 1, lay::FaultSwitch::Action::Skip);
             lay::FaultSwitch::arm("set_properties", 2, lay::FaultSwitch::Action::Throw);
         },
         "fatal/reload-required: KLayout replacement failed and rollback failed: ", true, 1, true},
        {"replacement throws before it begins", true,
         [](KLayoutPersistentCanvasHost&) { lay::FaultSwitch::arm("stop", 1, lay::FaultSwitch::Action::Throw); },
         "KLayout replacement failed: injected fault in stop", false, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultGuard faults;
        // The starting document is installed before arm runs, so its own view calls cannot use up
        // a fault meant for the install under test.
        HostPtr host = c.replacement ? hostWithDocument(twoCellDocument()) : hosttest::shownHost();
        lay::LayoutViewBase* v = host->view();
        lay::LayoutHandle* before = v->cellviews() ? v->cellview(0).handle() : nullptr;
        const CanvasPmBox box = host->viewBoxPm();
        c.arm(*host);
        std::shared_ptr<const KLayoutSourceIdentityIndex> index;
        QString error;
        // Starts as the opposite of the expected value, so the check passes only if the install
        // writes the flag, whether to true or to false.
        bool reload = !c.reload;
        EXPECT_FALSE(host->installDocument(twoCellDocument(30'000'000), 1000, index, &error, &reload));
        std::string expected = c.error;
        // After a failed rollback the message ends with the reason that started it, so the table
        // holds only the prefix and the shared readback text is added here.
        if (c.reload) expected += readback;
        EXPECT_EQ(error.toStdString(), expected);
        EXPECT_EQ(reload, c.reload);
        EXPECT_FALSE(index);
        EXPECT_EQ(v->cellviews(), c.cellviews);
        if (c.sameLayout) {
            EXPECT_EQ(v->cellview(0).handle(), before);
            // After a failed rollback the region on screen is not promised, so the box is compared
            // only where the rollback worked.
            if (!c.reload) {
                EXPECT_EQ(host->viewBoxPm(), box);
            }
        }
    }
}

TEST(CanvasInstall, ABuildThatThrowsIsReported) {
    HostPtr host = hosttest::shownHost();
    // The predicate answers true at once, which makes the build throw. The context is declared
    // after the host, so showing the host is not affected. The install has to turn the exception
    // into error text and leave the view empty.
    ScopedDisplayPreparationContext cancelled([] { return true; }, {});
    std::shared_ptr<const KLayoutSourceIdentityIndex> index;
    QString error;
    bool reload = false;
    EXPECT_FALSE(host->installDocument(twoCellDocument(), 1000, index, &error, &reload));
    EXPECT_EQ(error, QStringLiteral("KLayout in-memory build failed: 显示准备已取消。"));
    EXPECT_EQ(host->view()->cellviews(), 0u);
}

// INT64_MAX is 2^63 - 1, which a double cannot hold: converted, it rounds up to 2^63. A range
// check written as value > INT64_MAX would let this unit through, and casting it to int64 is
// undefined, so the limit itself has to be refused.
TEST(CanvasInstall, ADatabaseUnitOfTwoToThe63PicometresIsRefused) {
    // A dbu whose picometre value is exactly 2^63: a double, but no int64.
    const double limit = 9223372036854775808.0;
    // Dividing by 1e6 and multiplying back can round to a neighbour of 2^63. The loops move dbu
    // one representable value at a time, first up and then down, and the ASSERT confirms that the
    // product is exact.
    double dbu = limit / 1e6;
    while (dbu * 1e6 < limit) dbu = std::nextafter(dbu, INFINITY);
    while (dbu * 1e6 > limit) dbu = std::nextafter(dbu, 0.0);
    ASSERT_EQ(dbu * 1e6, limit);

    HostPtr host = hosttest::shownHost();
    db::Layout* layout = nativeLayout({{1, 0}});
    layout->dbu(dbu);
    // Added straight to the view, past the host. Because the install below passes 0 as its unit,
    // it has to take the unit from this layout. The handle owns the layout from here on.
    host->view()->add_layout(new lay::LayoutHandle(layout, "huge"), true, true);
    std::shared_ptr<const KLayoutSourceIdentityIndex> index;
    QString error;
    bool reload = false;
    EXPECT_FALSE(host->installDocument(twoCellDocument(), 0, index, &error, &reload));
    EXPECT_EQ(error, QStringLiteral("持久画布缺少有效数据库单位。"));
    EXPECT_EQ(host->view()->cellview(0).layout(), layout);
}

// Code 2 stands for an unusable root name, 3 for an unusable cellview, 4 for a failure that was
// rolled back, and 5 for a failure whose rollback failed too.
TEST(CanvasAdopt, RefusalsAndRollbacks) {
    struct Case {
        const char* name;
        bool previous;  // a layout is shown before
        std::string root;
        std::function<void(KLayoutPersistentCanvasHost&)> arm;
        int code;
        const char* message;
    };
    const auto none = [](KLayoutPersistentCanvasHost&) {};
    const Case cases[] = {
        {"empty root", true, "", none, 2, "native layout or active root is missing"},
        {"missing root", true, "NOPE", none, 2, "native layout active root is missing"},
        {"invalid cellview", false, "TOP",
         [](KLayoutPersistentCanvasHost& h) { h.view()->add_layout(new lay::LayoutHandle(new db::Layout(), "e"), true); },
         3, "persistent KLayout CellView is invalid"},
        {"style sync fails", true, "TOP",
         [](KLayoutPersistentCanvasHost&) { lay::FaultSwitch::arm("set_properties", 2, lay::FaultSwitch::Action::Throw); },
         4,
         "prepared-native physical layer style sync failed for (7,0): KLayout layer style failure: injected fault in "
         "set_properties; rollback=restored"},
        {"restore fails", true, "TOP",
         [](KLayoutPersistentCanvasHost&) {
             // The first set_layout puts the new layout in and the second puts the old one back,
             // so the throw on the second defeats the restore. The message is the same as in the
             // case above, because its "rollback=restored" speaks of the layer style step alone;
             // only code 5 and rollbackFailed report the layout's failed restore.
             lay::FaultSwitch::arm("set_properties", 2, lay::FaultSwitch::Action::Throw);
             lay::FaultSwitch::arm("set_layout", 2, lay::FaultSwitch::Action::Throw);
         },
         5,
         "prepared-native physical layer style sync failed for (7,0): KLayout layer style failure: injected fault in "
         "set_properties; rollback=restored"},
        {"first adoption drifts", false, "TOP",
         [](KLayoutPersistentCanvasHost&) { lay::FaultSwitch::arm("select_cell", 1, lay::FaultSwitch::Action::Throw); },
         4, "injected fault in select_cell"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultGuard faults;
        HostPtr host = hosttest::shownHost();
        lay::LayoutViewBase* v = host->view();
        if (c.previous) {
            db::Layout* previous = nativeLayout({{1, 0}});
            ASSERT_EQ(host->adoptExistingLayout(previous, "TOP").code, 0);
        }
        // Has to run before the baselines below are read, because the "invalid cellview" case adds
        // a cellview and a handle while arming. Read earlier, the cellview count would be 0 and
        // not 1, and the comparison after the call would fail.
        c.arm(*host);
        const unsigned cellviews = v->cellviews();
        lay::LayoutHandle* before = cellviews ? v->cellview(0).handle() : nullptr;
        const auto visibility = P::layerVisibility(*host);
        const auto styles = captureLayerStyleRecords(*v);
        const long handles = lay::LayoutHandle::live_handles();

        db::Layout* layout = nativeLayout({{7, 0}});
        const NativeLayoutInstallResult r = host->adoptExistingLayout(layout, c.root);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.message.toStdString(), c.message);
        EXPECT_EQ(r.rollbackFailed, c.code == 5);
        EXPECT_FALSE(r.restoreToken);
        EXPECT_EQ(layout, nullptr) << "the layout is taken in every case";
        // A nulled pointer alone could hide a leak, so the number of live handles must also return
        // to its value from before the call.
        EXPECT_EQ(lay::LayoutHandle::live_handles(), handles) << "and freed when not installed";
        EXPECT_EQ(P::layerVisibility(*host), visibility);
        // With code 5 the restore was cut short, so nothing is promised about the view's content.
        // Ownership of the layout and the host's visibility map have to hold even then.
        if (c.code != 5) {
            EXPECT_EQ(v->cellviews(), cellviews);
            if (before) {
                EXPECT_EQ(v->cellview(0).handle(), before);
            }
            EXPECT_EQ(captureLayerStyleRecords(*v), styles);
        }
    }
}

TEST(CanvasAdopt, NativeLayersGetTheDefaultColours) {
    HostPtr host = hosttest::shownHost();
    db::Layout* layout = nativeLayout({{263, 0}, {7, 0}, {66, 0}, {60, 0}});
    const NativeLayoutInstallResult r = host->adoptExistingLayout(layout, "TOP");
    ASSERT_EQ(r.code, 0) << r.message.toStdString();
    ASSERT_TRUE(r.restoreToken);
    EXPECT_FALSE(r.restoreToken->hadPreviousLayout);
    // Fractions are scaled by 255 and rounded: 9/11 gives 208.6, so 209 or 0xd1; 10/11 gives
    // 231.8, so 232 or 0xe8; 1/11 gives 23.2, so 23 or 0x17. Layer 263 is 256 + 7 and shares the
    // colour of layer 7, yet keeps its own entry in the visibility map.
    std::map<int, std::uint32_t> fill;
    for (const LayerStyleRecord& s : captureLayerStyleRecords(*host->view())) {
        EXPECT_EQ(s.fillColor, s.frameColor);
        EXPECT_TRUE(s.visible);
        fill[s.layer] = s.fillColor;
    }
    // (0, 9/11, 0), (0, 0, 10/11), (0, 0, 1/11); 263 keeps only its low 8 bits.
    EXPECT_EQ(fill, (std::map<int, std::uint32_t>{{7, 0x00d100}, {60, 0x000017}, {66, 0x0000e8}, {263, 0x00d100}}));
    EXPECT_EQ(P::layerVisibility(*host).size(), 4u);
}

TEST(CanvasPreparedDisplay, InstallsOrRefuses) {
    HostPtr host = hosttest::shownHost();
    const DisplayDocument document = tableDocument(squares(3));
    QString error;
    // An install takes the layout out of the display, so each attempt needs a new one. The lambda
    // also passes the outer error string along, which is why the loop clears it before installing.
    auto prepare = [&] { return prepareKLayoutDisplay(document, 1000, tableIndex(document), {}, {}, error); };
    const auto display = prepare();
    ASSERT_TRUE(display) << error.toStdString();
    // Kept from before the install and compared by pointer afterwards: the host has to hold this
    // very index, not an equal one built again.
    const auto index = display->identityIndex;
    P::sourcePath(*host) = "/data/chip.db";
    bool reload = true;
    ASSERT_TRUE(host->installPreparedDisplay(display, &error, &reload)) << error.toStdString();
    EXPECT_FALSE(reload);
    EXPECT_EQ(host->view()->cellviews(), 1u);
    EXPECT_EQ(cellNameShown(host->view()), "TOP");
    EXPECT_EQ(P::installedIdentityIndex(*host), index);
    EXPECT_TRUE(P::sourcePath(*host).empty());
    EXPECT_FALSE(display->layout) << "taken";

    // Each entry breaks one precondition of an otherwise good display, so a display that is
    // wrongly accepted points to the one field that went unchecked.
    const std::vector<std::function<void(KLayoutPreparedDisplay&)>> breaks = {
        [](KLayoutPreparedDisplay& d) { d.ok = false; },
        [](KLayoutPreparedDisplay& d) { d.layout.reset(); },
        [](KLayoutPreparedDisplay& d) { d.identityIndex.reset(); },
    };
    EXPECT_FALSE(host->installPreparedDisplay(nullptr, &error, &reload));
    EXPECT_EQ(error, QStringLiteral("显示候选无效或安装线程错误。"));
    for (const auto& change : breaks) {
        const auto broken = prepare();
        change(*broken);
        error.clear();
        EXPECT_FALSE(host->installPreparedDisplay(broken, &error, &reload));
        EXPECT_EQ(error, QStringLiteral("显示候选无效或安装线程错误。"));
    }
    EXPECT_EQ(P::installedIdentityIndex(*host), index);
}

TEST(CanvasRestoreToken, ReleaseAndRestoreFollowTheirToken) {
    FaultGuard faults;
    HostPtr host = hosttest::shownHost();
    lay::LayoutViewBase* v = host->view();
    EXPECT_EQ(host->releaseLayout(nullptr).code, 3);
    EXPECT_EQ(host->restoreNativeLayout(nullptr).code, 3);

    db::Layout* first = nativeLayout({{1, 0}, {2, 0}});
    const auto a = host->adoptExistingLayout(first, "TOP");
    ASSERT_EQ(a.code, 0);
    lay::LayoutHandle* firstHandle = v->cellview(0).handle();
    // The hidden cell, the layer style and the zoom are changed before the second adoption,
    // because its token records the state being replaced. They differ from a fresh adoption, so
    // the restore cannot pass by merely showing the layout again.
    v->hide_cell(v->cellview(0).layout()->cell_by_name("A").second, 0);
    ASSERT_TRUE(host->applyLayerStyle(2, 0, 2, Qt::blue).ok);
    P::documentActive(*host) = true;
    ASSERT_TRUE(host->zoomToBoxPm({0, 0, 3'000'000, 2'000'000}));
    const CanvasPmBox box = host->viewBoxPm();
    // A copy by value, so the adoption that follows cannot change it.
    const lay::LayerPropertiesList list = v->get_properties();

    db::Layout* second = nativeLayout({{5, 0}}, 90000);
    const auto b = host->adoptExistingLayout(second, "A");
    ASSERT_EQ(b.code, 0);
    EXPECT_EQ(b.restoreToken->previousActiveCellName, "TOP");
    EXPECT_EQ(b.restoreToken->hiddenCellNames, std::vector<std::string>{"A"});
    lay::LayoutHandle* secondHandle = v->cellview(0).handle();

    // The first token's cellview now holds another layout.
    EXPECT_EQ(host->releaseLayout(a.restoreToken).code, 6);
    // A stale token is refused but not used up: the same token is accepted at the end of the test,
    // once the first layout is shown again.
    const auto stale = host->restoreNativeLayout(a.restoreToken);
    EXPECT_EQ(stale.code, 6);
    EXPECT_EQ(stale.message, QStringLiteral("native layout restore token is stale"));
    // Copies a token that is still valid and changes only the index. The view has a single
    // cellview at index 0, so the refusal can come only from the index 3.
    auto outOfRange = std::make_shared<NativeLayoutRestoreToken>(*b.restoreToken);
    outOfRange->cellViewIndex = 3;
    EXPECT_EQ(host->restoreNativeLayout(outOfRange).code, 6);
    EXPECT_EQ(v->cellview(0).handle(), secondHandle) << "nothing changed";

    ASSERT_EQ(host->restoreNativeLayout(b.restoreToken).code, 0);
    // The same handle comes back, not a rebuilt layout, so the replaced layout has to stay alive
    // while the second one is shown.
    EXPECT_EQ(v->cellview(0).handle(), firstHandle);
    EXPECT_EQ(v->get_properties(), list);
    EXPECT_TRUE(hidden(v, "A"));
    EXPECT_EQ(cellNameShown(v), "TOP");
    EXPECT_EQ(host->viewBoxPm(), box);

    // Without a previous layout the cellview goes.
    EXPECT_EQ(host->restoreNativeLayout(a.restoreToken).code, 0);
    EXPECT_EQ(v->cellviews(), 0u);
}
