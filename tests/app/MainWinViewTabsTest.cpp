// Layout tab hosting: tabs handed over through the panel's
// DrawDailogUICreated as the panel's open does, then replaced, refused,
// closed, re-keyed and switched; after every step the tab widget,
// openTabsByKey, the registry and activeTab agree (expectConsistent).

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QToolButton>

#include "EdbPanelsTestSupport.h"
#include "MainWinViewTestSupport.h"
#include "app/LayoutTabBar.h"
#include "widgets/ModalResponder.h"

namespace {

using windowtest::app;
using windowtest::makeTab;
using windowtest::TabSpec;

// Built before the window member: no widget may exist before the application.
struct ApplicationFirst {
    // Calling app() in a constructor lets a data member do this work ahead of the members declared
    // after it.
    ApplicationFirst() { app(); }
};

// Each TEST_F gets a fresh fixture, so open tabs, the remembered position and the registry start
// anew in every test and nothing carries over from the test before.
class TabHosting : public testing::Test {
protected:

    // Hands the tab over as the panel does.
    ShapeDrawDialog* admit(ShapeDrawDialog* tab) {
        // Raised on the panel instead of calling the window's slot, so the connection between the
        // two is tested as well. The tests read the window straight after this returns, so the
        // slot has to run within the emit.
        emit probe.databaseManager()->DrawDailogUICreated(tab);
        // May already be doomed: a refused tab is discarded by the window. A caller that looks at
        // the tab after check() in such a case holds it in a QPointer, not in this raw pointer.
        return tab;
    }
    // Varies the layer set alone and leaves the rest to TabSpec's defaults. admit("A") gives the
    // title "chip:A" and the key "db:chip:A:MultilayersTypeOrg", the two forms the tests use to
    // name a tab.
    ShapeDrawDialog* admit(const std::string& layerSet) {
        TabSpec spec;
        spec.layerSet = layerSet;
        return admit(makeTab(spec));
    }
    // An EDB file of one rectangle written at file and handed over as its
    // tab; null when it did not open.
    ShapeDrawDialog* admitEdb(const std::filesystem::path& file) {
        edbpanelstest::EdbFileSpec spec;
        spec.graphics = {edbpanelstest::rectangle(0, 0, 100, 100, 300, 300)};
        edbpanelstest::writeEdbFile(file, spec);
        QString error;
        std::unique_ptr<ShapeDrawDialog> loaded = edbpanelstest::openEdbTab(file, &error);
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a
        // function that returns a pointer. The failure is recorded and the caller gets null, so it
        // has to test the result before using it.
        EXPECT_NE(loaded, nullptr) << error.toStdString();
        // release() gives up ownership before the hand-over: from here the window decides when the
        // tab is deleted, and a unique_ptr still holding it would delete it a second time.
        return loaded != nullptr ? admit(loaded.release()) : nullptr;
    }
    // Uses tabTitle(), such as "chip:A", and not the longer caption drawn on the bar, so the order
    // tests do not depend on how captions are worded.
    std::vector<std::string> order() {
        std::vector<std::string> names;
        for (ShapeDrawDialog* tab : probe.tabs()) names.push_back(tab->tabTitle().toStdString());
        return names;
    }
    // The pending deletions run first. Until then a closed tab may still exist, so a QPointer to
    // it would not yet be null and the comparison would see a half-finished close. The step's name
    // tells which stage of a test failed.
    void check(const std::string& step) {
        windowtest::flushDeletes();
        probe.expectConsistent(step);
    }

    // Members are built in this order and destroyed in reverse: the application comes before the
    // window, and the probe, which refers to the window, goes before it. Keep the order when
    // adding a member.
    ApplicationFirst application;
    MainWinView window;
    MainWinViewProbe probe{window};
};

using Names = std::vector<std::string>;

TEST_F(TabHosting, SameKeyReplacesItsTabAtTheEndOrAtTheRememberedPosition) {
    // No answers are prepared because no message box is expected; the last line of the test checks
    // that none was asked for.
    tvtest::ModalResponder responder({});
    // A QPointer becomes null when its object is deleted, which is how the test sees that the
    // replaced tab is really gone and not merely taken off the bar.
    QPointer<ShapeDrawDialog> a = admit("A");
    admit("B");
    admit("C");
    check("three open");
    EXPECT_EQ(order(), (Names{"chip:A", "chip:B", "chip:C"}));

    // No position is remembered at this point, so the new tab is appended once the old one has
    // left index 0: A, B, C becomes B, C, A.
    ShapeDrawDialog* again = admit("A");
    check("A again");
    EXPECT_TRUE(a.isNull()) << "the older tab of the key is deleted";
    EXPECT_EQ(order(), (Names{"chip:B", "chip:C", "chip:A"}));
    EXPECT_EQ(probe.layoutTabs()->currentWidget(), again);

    // Closed by title (here its key) and reopened: back where it was.
    emit probe.databaseManager()->DrawDailogUICloseRequested(QStringLiteral("db:chip:C:MultilayersTypeOrg"));
    check("C closed by key");
    // C stood at index 1 of B, C, A. Closing it by request from the panel stores that index for
    // the next tab admitted.
    EXPECT_EQ(probe.reinsertIndex(), 1);
    admit("C");
    check("C reopened");
    EXPECT_EQ(order(), (Names{"chip:B", "chip:C", "chip:A"}));
    // -1 means that no position is remembered; the reopened C has used up the 1.
    EXPECT_EQ(probe.reinsertIndex(), -1);

    // The remembered position is used once.
    admit("D");
    check("D");
    EXPECT_EQ(order(), (Names{"chip:B", "chip:C", "chip:A", "chip:D"}));

    // Fewer tabs than the position: at the end.
    emit probe.databaseManager()->DrawDailogUICloseRequested(QStringLiteral("chip:D"));
    // Index 0 twice removes B and then C, since the remaining tabs move left after the first
    // close. The position that counts below is still 3, from closing D: a 0 stored by these closes
    // would put D in front of A.
    window.closeLayoutTab(0);
    window.closeLayoutTab(0);
    check("two left");
    EXPECT_EQ(order(), (Names{"chip:A"}));
    // The remembered 3 lies beyond the single tab left, so D goes after A at index 1.
    admit("D");
    check("D at the end");
    EXPECT_EQ(order(), (Names{"chip:A", "chip:D"}));
    EXPECT_TRUE(responder.questions().empty());
}

// The limit of six counts distinct documents: a tab whose key is already open takes the place of
// its predecessor and is let in even when the window is full.
TEST_F(TabHosting, SeventhLayoutIsRefusedWhileAReopenedOneReplacesItself) {
    for (const char* name : {"L1", "L2", "L3", "L4", "L5", "L6"}) admit(name);
    check("six open");
    // Kept to show that a refusal leaves the current tab as it was.
    ShapeDrawDialog* current = probe.activeTab();

    // Answers the one expected message box with Ok; a modal box with nobody to answer it would
    // hold up the test.
    tvtest::ModalResponder responder({QMessageBox::Ok});
    // The window takes charge of the tab even when it refuses it, so the test must not delete it.
    QPointer<ShapeDrawDialog> seventh = admit("L7");
    ASSERT_EQ(responder.questions().size(), 1u);
    EXPECT_EQ(responder.questions()[0].title, QStringLiteral("打开版图"));
    EXPECT_EQ(responder.questions()[0].text, QStringLiteral("当前已打开 6 个版图，请先关闭旧 tab 后再打开新的版图。"));
    check("seventh refused");
    EXPECT_TRUE(seventh.isNull()) << "the refused tab is discarded";
    EXPECT_EQ(probe.activeTab().data(), current);
    EXPECT_EQ(window.layoutTabCount(), 6);

    // L3 leaves index 2 and returns at the end, so the count stays at 6 and the number of
    // questions stays at 1.
    admit("L3");
    check("L3 reopened");
    EXPECT_EQ(window.layoutTabCount(), 6);
    EXPECT_EQ(order(), (Names{"chip:L1", "chip:L2", "chip:L4", "chip:L5", "chip:L6", "chip:L3"}));
    EXPECT_EQ(responder.questions().size(), 1u);
}

// The empty page and layout tabs exclude each other: emptyPage() is null while a layout is open
// and is set again as soon as the last one goes, however it goes.
TEST_F(TabHosting, EmptyPageReturnsWithTheLastCloseAndLeavesWithTheNextTab) {
    QPointer<ShapeDrawDialog> only = admit("A");
    check("one tab");
    EXPECT_EQ(probe.emptyPage(), nullptr);
    // The signal the tab widget sends when a close button is clicked, so this takes the user's way
    // and not a direct call to closeLayoutTab.
    emit probe.layoutTabs()->tabCloseRequested(0);
    check("last closed");
    EXPECT_TRUE(only.isNull());
    EXPECT_NE(probe.emptyPage(), nullptr);

    // A tab deleted by someone else goes as cleanly.
    QPointer<ShapeDrawDialog> doomed = admit("B");
    admit("C");
    // No close request comes before this, so the window learns of it only through the destruction
    // itself. The key map and the registry must drop the tab then, which check() verifies.
    delete doomed.data();
    check("B deleted directly");
    EXPECT_EQ(order(), (Names{"chip:C"}));
    // The same for the last tab, where the empty page has to come back too.
    delete probe.tabs().front();
    check("C deleted directly");
    EXPECT_NE(probe.emptyPage(), nullptr);
}

// A tab can change its key while it is open. When the new key belongs to another tab, the one that
// was re-keyed survives and keeps its position, and the former holder of the key is closed.
TEST_F(TabHosting, ReKeyOntoAnotherTabsKeyClosesTheOlderTab) {
    TabSpec previewSpec;
    previewSpec.database = "preview_0123";
    previewSpec.layerSet = "TOP";
    ShapeDrawDialog* preview = admit(makeTab(previewSpec));
    QPointer<ShapeDrawDialog> published = admit("TOP_published");
    admit("other");
    // Admitting "other" made it the current tab, so the preview is brought forward first; the test
    // can then show that it stays active through the change of key.
    window.activateLayoutTabByTitle(QStringLiteral("preview_0123:TOP"));
    check("three open");
    ASSERT_EQ(probe.activeTab().data(), preview);

    // The preview is switched to the database the other tab shows.
    DBIndexEntry entry;
    entry.sourceKind = "db";
    entry.desc.mType = 0;
    // Changes the tab's key to "db:chip:TOP_published:MultilayersTypeOrg", the key that the tab at
    // index 1 already holds.
    preview->rebindSource(entry, QStringLiteral("chip"), QStringLiteral("TOP_published"));
    check("re-keyed");
    EXPECT_TRUE(published.isNull());
    EXPECT_EQ(order(), (Names{"chip:TOP_published", "chip:other"}));
    // The key has to lead to the preview. An entry dropped together with the closed tab, after the
    // preview had been entered, would leave the map without it.
    EXPECT_EQ(probe.openTabsByKey().value(QStringLiteral("db:chip:TOP_published:MultilayersTypeOrg")).data(), preview);
    // The tooltip is the title, a line break and the key; both have to follow the new source, as
    // does the caption below.
    EXPECT_EQ(probe.layoutTabs()->tabToolTip(0),
              QStringLiteral("chip:TOP_published\ndb:chip:TOP_published:MultilayersTypeOrg"));
    EXPECT_EQ(probe.layoutTabs()->tabText(0), QStringLiteral("源版图 · chip · TOP_published"));
    EXPECT_EQ(probe.activeTab().data(), preview);
}

TEST_F(TabHosting, TabCaptions) {
    struct Case {
        const char* name;
        TabSpec spec;
        // 0 leaves the new tab's ingest state untouched. State 2 is captioned as not yet stored,
        // while 5 gives the ordinary source caption again.
        int ingestState;
        QString caption;
    };
    auto spec = [](std::string database, std::string layerSet, std::string kind, std::string cell, int layer,
                   int setType) {
        TabSpec s;
        s.database = std::move(database);
        s.layerSet = std::move(layerSet);
        s.kind = std::move(kind);
        s.sourceCell = std::move(cell);
        s.layer = layer;
        s.setType = setType;
        return s;
    };
    // The caption is kind, database, then the source cell or, without one, the layer set. A layer
    // of 0 or more adds a suffix and -1 adds none. Thus "chip", "TOP_Layer_3", cell "TOP" and
    // layer 3 give "源版图 · chip · TOP · 层 3". The percent case matters because chained QString::arg
    // calls would replace a "%2" that came in with a name.
    const std::vector<Case> cases = {
        {"source layout", spec("chip", "TOP", "db", "", -1, 0), 0, "源版图 · chip · TOP"},
        {"cell before table", spec("chip", "TOP", "db", "CORE", -1, 0), 0, "源版图 · chip · CORE"},
        {"layer suffix", spec("chip", "TOP_Layer_3", "db", "TOP", 3, 0), 0, "源版图 · chip · TOP · 层 3"},
        {"layer zero", spec("chip", "T", "db", "TOP", 0, 0), 0, "源版图 · chip · TOP · 层 0"},
        {"cut result", spec("chip_TOP_cut_result", "R", "cut_result", "", 2, 0), 0, "结果 · chip_TOP_cut_result · R · 层 2"},
        {"single-table set", spec("chip", "T1", "db", "", -1, 1), 0, "结果 · chip · T1"},
        {"pending preview", spec("preview", "TOP", "db", "", -1, 0), 2, "预览 · 未入库 · preview · TOP"},
        {"ingest done", spec("preview", "TOP", "db", "", -1, 0), 5, "源版图 · preview · TOP"},
        {"folder part dropped", spec("sub/dir/chip", "TOP", "db", "", -1, 0), 0, "源版图 · chip · TOP"},
        {"percent signs kept", spec("c%1", "%2", "db", "", -1, 0), 0, "源版图 · c%1 · %2"},
        {"no database", spec("", "TOP", "db", "", -1, 0), 0, ":TOP"},
    };
    for (const Case& c : cases) {
        // The tab is never admitted: tabText works from the tab alone, so the test keeps ownership
        // and the six-tab limit plays no part.
        std::unique_ptr<ShapeDrawDialog> tab(makeTab(c.spec));
        if (c.ingestState != 0) tab->setGdsIngestState(QStringLiteral("task"), c.ingestState);
        EXPECT_EQ(window.tabText(tab.get()), c.caption) << c.name;
    }
    EXPECT_EQ(window.tabText(nullptr), QString());
}

// The fit action is enabled just while the current tab has a persistent canvas, so it has to be
// set again on every change of tab.
TEST_F(TabHosting, FitActionFollowsThePersistentCanvasOfTheCurrentTab) {
    TabSpec persistent;
    persistent.layerSet = "P";
    // Mode 0 gives the tab a persistent canvas host; the "legacy" tab below keeps the default mode
    // and leaves the action disabled.
    persistent.mode = 0;
    ShapeDrawDialog* withHost = admit(makeTab(persistent));
    check("persistent tab");
    ASSERT_NE(withHost->persistentCanvasHost(), nullptr);
    EXPECT_TRUE(probe.fitAction()->isEnabled());
    admit("legacy");
    check("legacy tab");
    EXPECT_FALSE(probe.fitAction()->isEnabled());
    window.activateLayoutTabByTitle(QStringLiteral("chip:P"));
    check("back on the persistent tab");
    EXPECT_TRUE(probe.fitAction()->isEnabled());
    probe.fitAction()->trigger();  // zooms the empty canvas; nothing else changes
    check("fit");
}

TEST_F(TabHosting, FocusMakesTheTabActiveInTheRegistry) {
    ShapeDrawDialog* first = admit("A");
    // Admitted last, so this is the current tab when the first one reports focus below.
    ShapeDrawDialog* second = admit("B");
    check("two open");
    // Only the current page's reports count.
    emit first->activated(first, DrawDailogUIOperatedEventType::FocusGained);
    EXPECT_EQ(probe.registry().activeKey(), second->documentKey());
    // The page is switched before the report is repeated: the same signal that was ignored a
    // moment ago now counts, because its sender is current.
    probe.layoutTabs()->setCurrentWidget(first);
    emit first->activated(first, DrawDailogUIOperatedEventType::FocusGained);
    check("first current");
    EXPECT_EQ(probe.registry().activeDialog().data(), first);
    // The registry also keeps the key that was active before, here that of the second tab.
    EXPECT_EQ(probe.registry().previousActiveKey(), second->documentKey());
}

TEST_F(TabHosting, BadInputIsIgnoredWithoutAMessage) {
    tvtest::ModalResponder responder({});
    window.closeLayoutTab(-1);
    // Index 0 exists here but holds the empty page, which must stay; -1 and 5 lie outside the bar.
    window.closeLayoutTab(0);
    window.closeLayoutTab(5);
    window.DrawDailogUICreated(nullptr);
    window.openEdbFile(QString());
    check("empty window");
    admit("A");
    ShapeDrawDialog* b = admit("B");
    // With two tabs the valid indexes are 0 and 1, so 2 is the first one past the end.
    window.closeLayoutTab(2);
    window.closeLayoutTab(-3);
    window.closeLayoutTabByTitle(QStringLiteral("chip:nothing"));
    window.activateLayoutTabByTitle(QStringLiteral("db:chip:nothing:MultilayersTypeOrg"));
    window.activateLayoutTabByTitle(QString());
    // Nothing was closed, so no position may be remembered; a stale one would misplace the next
    // tab.
    EXPECT_EQ(probe.reinsertIndex(), -1);
    // The same tab handed over twice stays one tab.
    window.DrawDailogUICreated(b);
    // The tab finds its own key already taken. Treating itself as the older tab to be replaced
    // would delete the very tab being handed over.
    check("after bad requests");
    EXPECT_EQ(order(), (Names{"chip:A", "chip:B"}));

    // Six open and a close requested: an EDB request does nothing at all.
    for (const char* name : {"C", "D", "E", "F"}) admit(name);
    // The probe gives a reference to the window's own flag. With A to F open, an EDB request would
    // normally bring up the message about six layouts, so the absence of a question shows that the
    // pending close is looked at first.
    probe.shutdownRequested() = true;
    window.openEdbFile(QStringLiteral("/tmp/x.edb"));
    probe.shutdownRequested() = false;
    check("six open");
    EXPECT_TRUE(responder.questions().empty());
}

TEST_F(TabHosting, EdbTabsAndTheRightPanel) {
    tvtest::TempDir dir;
    const std::filesystem::path file = dir.path() / "field.edb";
    ShapeDrawDialog* edb = admitEdb(file);
    ASSERT_NE(edb, nullptr);
    check("EDB tab");
    // The canonical path has links and "." parts resolved, so different spellings of one file lead
    // to one key.
    const QString canonical = QFileInfo(QString::fromStdString(file.string())).canonicalFilePath();
    EXPECT_EQ(edb->documentKey(), QStringLiteral("edb:") + canonical);
    EXPECT_EQ(probe.layoutTabs()->tabText(0), QStringLiteral("field.edb: · 只读"));

    // Puts the database tab in front, so that the EDB tab has to be brought forward for the checks
    // below to pass.
    ShapeDrawDialog* db = admit("TOP");
    check("database tab");

    // By relative and by absolute path: the one open tab comes forward.
    tvtest::ModalResponder responder({});
    // The current directory belongs to the whole process. It is put back right after the call, so
    // later tests are unaffected and the temporary directory is no longer in use when it is
    // removed.
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(dir.str())));
    window.openEdbFile(QStringLiteral("field.edb"));
    QDir::setCurrent(previous);
    check("relative");
    EXPECT_EQ(probe.activeTab().data(), edb);
    // Moves away from the EDB tab again; otherwise the second request would pass without doing
    // anything.
    probe.layoutTabs()->setCurrentWidget(db);
    // The extra "." makes the text differ from the key's path, so a plain comparison of strings
    // would open the file a second time.
    window.openEdbFile(QString::fromStdString((dir.path() / "." / "field.edb").string()));
    check("absolute");
    EXPECT_EQ(probe.activeTab().data(), edb);
    EXPECT_EQ(window.layoutTabCount(), 2);
    EXPECT_TRUE(responder.questions().empty());
}

// Six long captions in a narrow window: each squeezed tab still shows its
// database's name (the EDB tab its file's), the bar scrolls where even the
// names do not fit, and the tooltip keeps the whole title.
TEST_F(TabHosting, SqueezedCaptionsKeepTheDatabaseName) {
    tvtest::TempDir dir;
    ASSERT_NE(admitEdb(dir.path() / "t166_au_layer_101.edb"), nullptr);
    // Counts from 1 because the EDB tab is at index 0: the number in the database name then equals
    // the tab's index, which the loop over the bar relies on.
    for (int i = 1; i <= 5; ++i) {
        TabSpec spec;
        spec.database = "t166_au_chip_" + std::to_string(i);
        spec.layerSet = "TOP_Layer_101";
        spec.sourceCell = "TOP_CELL_WITH_A_LONG_NAME";
        spec.layer = 101;
        admit(makeTab(spec));
    }
    check("six tabs");
    window.resize(900, 700);
    window.show();
    // Lets the pending layout and paint events run; before that the tabs do not have their
    // squeezed widths.
    windowtest::spin(50);

    auto* bar = dynamic_cast<LayoutTabBar*>(probe.layoutTabs()->tabBar());
    ASSERT_NE(bar, nullptr);
    ASSERT_EQ(bar->count(), 6);
    int squeezed = 0;
    for (int i = 0; i < bar->count(); ++i) {
        auto* tab = qobject_cast<ShapeDrawDialog*>(probe.layoutTabs()->widget(i));
        const QString name = i == 0 ? QStringLiteral("t166_au_layer_101.edb") : QStringLiteral("t166_au_chip_%1").arg(i);
        const QString shown = bar->shownText(i);
        EXPECT_TRUE(shown.contains(name)) << i << ": " << shown.toStdString();
        // Counts the captions that were really shortened. Without the check after the loop, a
        // window wide enough for full captions would pass and test nothing.
        squeezed += shown != bar->tabText(i) ? 1 : 0;
        EXPECT_EQ(bar->tabToolTip(i), tab->tabTitle() + "\n" + tab->documentKey());
    }
    EXPECT_GT(squeezed, 0) << "the window is too wide to squeeze the captions";
    int scrollButtons = 0;
    // Counts the visible buttons only, as the bar keeps its pair of scroll buttons hidden while
    // they are not needed.
    for (const QToolButton* button : bar->findChildren<QToolButton*>()) scrollButtons += button->isVisible() ? 1 : 0;
    EXPECT_EQ(scrollButtons, 2) << "six names do not fit: the bar scrolls";

    // How a caption gives way around the name, narrowest last.
    const QFontMetrics metrics = bar->fontMetrics();
    const QString caption = QStringLiteral("源版图 · chip_7 · TOP · 层 3");
    const QString name = QStringLiteral("chip_7");
    // Offers exactly the width of the expected text, whatever the font. Given the width of
    // "…chip_7…", for example, elideKeeping must return that very text: the parts around the name
    // shrink to ellipses and the name stays whole.
    const auto fitted = [&](const QString& text) {
        return LayoutTabBar::elideKeeping(metrics, caption, name, metrics.horizontalAdvance(text));
    };
    EXPECT_EQ(fitted(caption), caption);
    EXPECT_EQ(fitted(QStringLiteral("源版图 · chip_7 · T…")), QStringLiteral("源版图 · chip_7 · T…"));
    EXPECT_EQ(fitted(QStringLiteral("…chip_7 · T…")), QStringLiteral("…chip_7 · T…"));
    EXPECT_EQ(fitted(QStringLiteral("…chip_7…")), QStringLiteral("…chip_7…"));
    // Below the tab's least width, which the bar never gives.
    EXPECT_EQ(fitted(QStringLiteral("chip_7")), QStringLiteral("chip_7"));
    // A caption without the name elides as a whole, in the middle.
    EXPECT_EQ(LayoutTabBar::elideKeeping(metrics, caption, QStringLiteral("other"), metrics.horizontalAdvance(caption) / 2),
              metrics.elidedText(caption, Qt::ElideMiddle, metrics.horizontalAdvance(caption) / 2));
}

TEST_F(TabHosting, SeventhEdbThroughTheMenuIsRefusedWithItsOwnMessage) {
    for (const char* name : {"L1", "L2", "L3", "L4", "L5", "L6"}) admit(name);
    tvtest::ModalResponder responder({QMessageBox::Ok});
    // The file does not exist, yet the message is about the six tabs: the limit is checked before
    // the path is looked at.
    window.openEdbFile(QStringLiteral("/nowhere/field.edb"));
    ASSERT_EQ(responder.questions().size(), 1u);
    EXPECT_EQ(responder.questions()[0].title, QStringLiteral("打开 EDB"));
    EXPECT_EQ(responder.questions()[0].text, QStringLiteral("当前已打开 6 个版图，请关闭一个页签后重试。"));
    check("six open");
}

}  // namespace
