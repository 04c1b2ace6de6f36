// The tab registry over real tabs: the active and previous keys through
// register, unregister, activate, set and re-key sequences; the layer order
// and style forwarding with its checks; the layer rows; lookups; bad input;
// and every forwarded operation completing while the tab's signals call
// back into the registry.

#include <gtest/gtest.h>

#include <QColor>
#include <QSignalSpy>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ShapeDrawDialogProbe.h"
#include "BoundDocumentFixtures.h"
#include "TabsTestSupport.h"
#include "TestSupport.h"
#include "tabs/LayoutTabRegistry.h"
#include "tabs/ShapeDrawDialog.h"
#include "workspace/DBIndexStore.h"

namespace {

using P = ShapeDrawDialogProbe;

// Expected key for a tab of table "t": keyOf("A") gives "db:A:t:MultilayersTypeIllegal". The table
// part is fixed, so it does not fit tabs built over another table, such as the "set" tabs of
// RegistryLayers.
QString keyOf(const std::string& database) {
    return QStringLiteral("db:%1:t:MultilayersTypeIllegal").arg(QString::fromStdString(database));
}

DBIndexEntry dbEntry() {
    DBIndexEntry entry;
    entry.sourceKind = "db";
    return entry;
}

// A legacy tab of database `name`, table "t": key "db:<name>:t:MultilayersTypeIllegal".
std::unique_ptr<ShapeDrawDialog> legacyTab(const std::string& name, Multilayers* layers = nullptr) {
    // A QWidget can only be constructed once a QApplication exists, so the application is obtained
    // before the tab is made.
    tabtest::app();
    return std::make_unique<ShapeDrawDialog>(dbEntry(), layers, QString::fromStdString(name), "t", 1, nullptr);
}

}  // namespace

TEST(LayoutTabRegistry, ActiveAndPreviousKeysThroughSequences) {
    // One step per character pair: operation then tab letter.
    //   r register, u unregister, a activateTab, s setActiveTab,
    //   n setActiveTab(nullptr), d destroy the tab, k rename to the next
    //   letter given after ">" and re-key.
    struct Step {
        char op;
        char tab;
        // Read only by the k operation. Steps that expect a result still have to write 0 here to
        // reach the next field, as in {'a', 'B', 0, 1}.
        char renameTo = 0;
        // 1 stands for true and 0 for false. It is compared after each step, so an a, s or n step
        // that leaves it at -1 fails.
        int expectedResult = -1;  // -1: operation without a result
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        // Compared as a key, so after a re-key this is the new letter, while activeTab below still
        // names the tab by the letter it was created under. Re-keying B to D expects "D" here and
        // 'B' there.
        const char* active;    // tab letter, "" for none
        const char* previous;  // tab letter, "" for none
        char activeTab = 0;    // the tab activeDialog() answers, 0 for none
    };
    // Registering makes a tab active and the former active key the previous one. In the
    // smallest-key case, B, A, C are registered, then B and C activated, leaving C active and B
    // previous. Unregistering B clears the previous key, so unregistering C has nothing to return
    // to and falls back to the smallest key, A. B is registered first so that the smallest key
    // differs from the first registered one.
    const Case cases[] = {
        {"A,B, unregister B: back to A", {{'r', 'A'}, {'r', 'B'}, {'u', 'B'}}, "A", "A", 'A'},
        {"unregister A while B is active", {{'r', 'A'}, {'r', 'B'}, {'u', 'A'}}, "B", "", 'B'},
        {"then unregister B too", {{'r', 'A'}, {'r', 'B'}, {'u', 'A'}, {'u', 'B'}}, "", "", 0},
        {"A,B,C, unregister B then C: smallest key",
         {{'r', 'B'}, {'r', 'A'}, {'r', 'C'}, {'a', 'B', 0, 1}, {'a', 'C', 0, 1}, {'u', 'B'}, {'u', 'C'}},
         "A",
         "A",
         'A'},
        {"activateTab on the active tab",
         {{'r', 'A'}, {'r', 'B'}, {'a', 'B', 0, 0}, {'a', 'A', 0, 1}, {'a', 'A', 0, 0}},
         "A",
         "B",
         'A'},
        {"activateTab of an unregistered tab", {{'r', 'A'}, {'a', 'B', 0, 0}}, "A", "", 'A'},
        {"setActiveTab(nullptr) true then false",
         {{'r', 'A'}, {'r', 'B'}, {'n', 0, 0, 1}, {'n', 0, 0, 0}},
         "",
         "A",
         0},
        {"setActiveTab of a tab", {{'r', 'A'}, {'r', 'B'}, {'n', 0, 0, 1}, {'s', 'A', 0, 1}, {'s', 'A', 0, 0}}, "A", "", 'A'},
        {"rekey of the active tab renames the active key",
         {{'r', 'A'}, {'r', 'B'}, {'k', 'B', 'D'}},
         "D",
         "A",
         'B'},
        {"rekey onto a stale entry takes it over",
         {{'r', 'A'}, {'r', 'E'}, {'d', 'E'}, {'r', 'B'}, {'k', 'B', 'E'}},
         "E",
         "E",
         'B'},
        {"rekey of the previous tab renames the previous key",
         {{'r', 'A'}, {'r', 'B'}, {'k', 'A', 'F'}},
         "B",
         "F",
         'B'},
        {"a destroyed tab is swept by the fallback",
         {{'r', 'A'}, {'r', 'B'}, {'r', 'C'}, {'d', 'B'}, {'u', 'C'}},
         "A",
         "A",
         'A'},
        {"the destroyed active tab answers none",
         {{'r', 'A'}, {'r', 'B'}, {'d', 'B'}},
         "B",
         "A",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the registry, so at the end of each case the registry is destroyed first
        // and the tabs still alive go after it.
        std::map<char, std::unique_ptr<ShapeDrawDialog>> tabs;
        // A, B and C are the ordinary tabs and E is the one that gets destroyed to leave a stale
        // entry. D and F occur only as rename targets and have no tab.
        for (char letter : std::string("ABC")) tabs[letter] = legacyTab(std::string(1, letter));
        tabs['E'] = legacyTab("E");
        // Raw pointers taken before the steps run, because a d step empties the owning map entry.
        // A case may therefore name in activeTab only a tab that is still alive at its end.
        std::map<char, ShapeDrawDialog*> byLetter;
        for (auto& [letter, tab] : tabs) byLetter[letter] = tab.get();
        LayoutTabRegistry registry;
        for (const Step& step : c.steps) {
            // Null for the n step, which has no letter, and also for a tab that an earlier d step
            // destroyed.
            ShapeDrawDialog* tab = step.tab != 0 ? tabs[step.tab].get() : nullptr;
            int result = -1;
            switch (step.op) {
            case 'r': registry.registerTab(tab); break;
            case 'u': registry.unregisterTab(tab); break;
            case 'a': result = registry.activateTab(tab) ? 1 : 0; break;
            case 's': result = registry.setActiveTab(tab) ? 1 : 0; break;
            case 'n': result = registry.setActiveTab(nullptr) ? 1 : 0; break;
            // Destroys the dialog without unregistering it, so its key stays behind. That is why
            // the last case still reports B as the active key while activeDialog() answers null.
            case 'd': tabs[step.tab].reset(); break;
            case 'k':
                // The order matters: rebindSource first gives the tab its new key, then rekeyTab
                // moves the registry entry to it. The table stays "t" so that keyOf can still
                // build the expected key.
                tab->rebindSource(dbEntry(), QString(QChar::fromLatin1(step.renameTo)), "t");
                registry.rekeyTab(tab);
                break;
            default: FAIL() << step.op;
            }
            // Operations without a result leave -1 in place, which matches the default
            // expectation, so this one check serves all the operations.
            EXPECT_EQ(result, step.expectedResult) << "step " << step.op << step.tab;
        }
        const auto expectedKey = [](const char* letter) {
            return *letter == 0 ? QString() : keyOf(letter);
        };
        EXPECT_EQ(registry.activeKey(), expectedKey(c.active));
        EXPECT_EQ(registry.previousActiveKey(), expectedKey(c.previous));
        EXPECT_EQ(registry.activeDialog().data(), c.activeTab == 0 ? nullptr : byLetter[c.activeTab]);
        // The view state must be the very object held by the active tab, so addresses are
        // compared, not contents.
        EXPECT_EQ(registry.activeViewState(), c.activeTab == 0 ? nullptr : &byLetter[c.activeTab]->viewState());
    }
}

// At the re-key, B is active and A is previous. Unregistering B afterwards has to find it under
// its new key and still return to A, which shows that the re-key left the other entry and the
// previous key alone.
TEST(LayoutTabRegistry, RekeyKeepsOtherTabsAndLookupsFollowTheNewKey) {
    auto a = legacyTab("A");
    auto b = legacyTab("B");
    LayoutTabRegistry registry;
    registry.registerTab(a.get());
    registry.registerTab(b.get());
    b->rebindSource(dbEntry(), "Z", "t");
    registry.rekeyTab(b.get());
    EXPECT_EQ(registry.findTabBySource("Z", "t").data(), b.get());
    EXPECT_EQ(registry.findTabBySource("A", "t").data(), a.get());
    registry.unregisterTab(b.get());
    EXPECT_EQ(registry.activeKey(), keyOf("A")) << "back to the previous key";
    EXPECT_EQ(registry.findTabBySource("Z", "t").data(), nullptr);
}

TEST(LayoutTabRegistry, FindTabBySourceComparesExactly) {
    auto first = legacyTab("Chip");
    // Same database as the first tab but another table, so a lookup that compared only the
    // database could not tell the two apart.
    auto second = std::make_unique<ShapeDrawDialog>(dbEntry(), nullptr, "Chip", "Layer_1", 1, nullptr);
    LayoutTabRegistry registry;
    registry.registerTab(first.get());
    registry.registerTab(second.get());
    struct Case {
        const char* database;
        const char* table;
        ShapeDrawDialog* expected;
    };
    // The near misses differ by letter case or by one trailing blank, so a comparison that folded
    // case or trimmed would find a tab where null is expected. Two empty strings match nothing
    // either.
    const Case cases[] = {
        {"Chip", "t", first.get()},      {"Chip", "Layer_1", second.get()}, {"chip", "t", nullptr},
        {"Chip", "layer_1", nullptr},    {"Chip ", "t", nullptr},           {"", "", nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(registry.findTabBySource(c.database, c.table).data(), c.expected)
            << c.database << "/" << c.table;
    }
    // The tab is destroyed while its entry is still registered. The expected pointers in the table
    // above are not read after this point.
    first.reset();
    EXPECT_EQ(registry.findTabBySource("Chip", "t").data(), nullptr) << "a dead entry is skipped";
}

TEST(LayoutTabRegistry, BadInputChangesNothing) {
    auto a = legacyTab("A");
    auto b = legacyTab("B");
    auto blank = legacyTab("blank");
    // The tab starts with an ordinary key from its database name; the probe replaces it with an
    // empty one, so only the key makes this input bad.
    P::setDocumentKey(*blank, QString());
    LayoutTabRegistry registry;
    registry.registerTab(a.get());
    registry.registerTab(b.get());
    // After the two registrations B is active. Activating A turns this round, so a bad call that
    // wrongly activated a tab or shifted the previous key would show in the checks below.
    registry.activateTab(a.get());
    // Checks the active key, the previous key and the lookup of B after each group of bad calls.
    const auto unchanged = [&](const char* what) {
        EXPECT_EQ(registry.activeKey(), keyOf("A")) << what;
        EXPECT_EQ(registry.previousActiveKey(), keyOf("B")) << what;
        EXPECT_EQ(registry.findTabBySource("B", "t").data(), b.get()) << what;
    };
    registry.registerTab(nullptr);
    registry.unregisterTab(nullptr);
    registry.rekeyTab(nullptr);
    EXPECT_FALSE(registry.activateTab(nullptr));
    unchanged("null tab");
    // A is already active here. Handling it as a new registration could push A into the previous
    // key, which must stay B.
    registry.registerTab(a.get());
    unchanged("registered twice");
    registry.registerTab(blank.get());
    EXPECT_FALSE(registry.activateTab(blank.get()));
    registry.rekeyTab(blank.get());
    unchanged("empty key");
    // Only the tab's own key is emptied; the registry still holds it under A's key. The re-key has
    // to refuse the empty key and keep that entry active.
    P::setDocumentKey(*a, QString());
    registry.rekeyTab(a.get());
    unchanged("re-key to an empty key");
    registry.unregisterTab(blank.get());
    unchanged("unregistering an unknown tab");
}

TEST(LayoutTabRegistry, WithoutAnActiveTab) {
    tabtest::app();
    LayoutTabRegistry registry;
    EXPECT_EQ(registry.activeDialog().data(), nullptr);
    EXPECT_EQ(registry.activeViewState(), nullptr);
    // Starts with one row so that the empty list afterwards proves activeLayers clears its output,
    // not merely that it adds nothing.
    QList<Layer> rows{Layer{}};
    registry.activeLayers(rows);
    EXPECT_TRUE(rows.isEmpty());
    EXPECT_FALSE(registry.activeHasLayers());
    // The name marks the caller's document: when the copy is refused, the output must be left as
    // it was.
    DisplayDocument copy("kept");
    EXPECT_FALSE(registry.copyActiveDocument(copy));
    EXPECT_EQ(copy.topCellName(), "kept");
    CellNavigationTarget target;
    target.present = true;
    target.cellName = "top";
    EXPECT_FALSE(registry.navigateActiveToCell(target));
    // An empty list is accepted when a tab with no layers is active, as the layer order cases
    // show, so false here comes from having no active tab.
    EXPECT_FALSE(registry.applyLayerOrder({}));
    // This call and the next return nothing, so the test asks only that they come back without an
    // active tab.
    registry.applyBasePropertyData(BasePropertyData{});
    registry.setActiveDocument(DisplayDocument("top"));
    Layer layer;
    layer.number = 1;
    layer.color = Qt::red;
    const CanvasCommandResult style = registry.applyLayerStyle(layer);
    EXPECT_FALSE(style.ok);
    // Without a tab the registry answers for itself, with its own code and message. An absent
    // layer in an active tab gives a different message, checked in
    // LayerRowsAndStyleFollowTheActiveTab.
    EXPECT_EQ(style.code, 2);
    EXPECT_EQ(style.message, "No active drawing is available for layer style");
}

namespace {

// Layer sets of a legacy tab over database "chip", layer set "set", with its
// row in the workspace index of a data root of the test's own.
class RegistryLayers : public testing::Test {
protected:
    void SetUp() override { tabtest::app(); }

    // Layers are added in the order of the entries. States are matched by position, and entries
    // beyond the end of the states list keep the state the descriptor gives them.
    std::unique_ptr<ShapeDrawDialog> tabWithLayers(const std::vector<std::pair<std::int8_t, LayerColor>>& entries,
                                                   const std::vector<int>& states = {}) {
        // Replaces the fixture's layer set and frees the one handed to an earlier tab, so a test
        // should use only one such tab at a time.
        layers = std::make_unique<Multilayers>();
        layers->desc.mType = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            // Layer numbers are signed bytes here: -1 is the layer that the registry and order()
            // report as 255.
            const std::int8_t l = entries[i].first;
            layers->desc.addLayer(l, "L" + std::to_string(l), "t" + std::to_string(l));
            layers->desc.setLayerColor(l, entries[i].second);
            if (i < states.size()) layers->desc.setLayerState(l, states[i]);
        }
        DBIndexEntry row;
        row.Name = "chip";
        row.baseName = "set";
        row.desc = layers->desc;
        // The index row carries the same name, base name and descriptor as the tab's entry below.
        // The insert has to come between beginScan and finishScan.
        DBIndexStore& store = DBIndexStore::instance();
        // EXPECT rather than ASSERT, because a fatal gtest assertion returns without a value and
        // this function returns a tab.
        EXPECT_TRUE(store.beginScan());
        EXPECT_TRUE(store.insertEntry(row));
        EXPECT_TRUE(store.finishScan());
        DBIndexEntry entry = dbEntry();
        entry.Name = "chip";
        entry.baseName = "set";
        entry.desc = layers->desc;
        return std::make_unique<ShapeDrawDialog>(entry, layers.get(), "chip", "set", 1, nullptr);
    }

    static std::vector<int> order(const ShapeDrawDialog& tab) {
        std::vector<LayerDesc> descs;
        tab.layerSet()->layerDescs(descs);
        std::vector<int> out;
        // The cast to an unsigned byte turns layer -1 into 255, the form used in ids and expected
        // orders. The tab must have a layer set, since it is dereferenced unchecked.
        for (const LayerDesc& d : descs) out.push_back(static_cast<std::uint8_t>(d.layer));
        return out;
    }

    // Constructed with the fixture, so the data root is in place before tabWithLayers writes to
    // the index.
    tvtest::DataRoot root;
    // Owned by the fixture, so it outlives the tabs, which are local to the test bodies.
    std::unique_ptr<Multilayers> layers;
};

}  // namespace

TEST_F(RegistryLayers, LayerOrderIsCheckedBeforeTheTabIsAsked) {
    // Each refused list would be a valid order for the tab's layers if it
    // were read leniently, so a false result proves the tab was not asked.
    struct Case {
        const char* name;
        QStringList ids;
        std::vector<std::int8_t> tabLayers;
        bool expected;
        std::vector<int> orderAfter;
    };
    // Lenient readings the table rules out: 256 cut to eight bits is 0, and 4294967299 is 2^32 +
    // 3, which cut to 32 bits is 3. "007" is accepted as 7, so repeats are judged by value and
    // "7", "007" is refused. In the last case the id is well formed but leaves out layer 7, so the
    // refusal is the tab's.
    const Case cases[] = {
        {"empty id", {""}, {3}, false, {3}},
        {"minus one", {"-1"}, {-1}, false, {255}},
        {"plus sign", {"+3"}, {3}, false, {3}},
        {"leading blank", {" 3"}, {3}, false, {3}},
        {"trailing blank", {"3 "}, {3}, false, {3}},
        {"full-width digit", {QStringLiteral("３")}, {3}, false, {3}},
        {"256", {"256"}, {0}, false, {0}},
        {"beyond 32 bits", {"4294967299"}, {3}, false, {3}},
        {"a repeat", {"3", "7", "3"}, {3, 7}, false, {3, 7}},
        {"a repeat written with zeros", {"7", "007"}, {7}, false, {7}},
        {"007 is 7", {"007", "3"}, {3, 7}, true, {7, 3}},
        {"255 and 0", {"0", "255"}, {-1, 0}, true, {0, 255}},
        {"empty list handed on", {}, {}, true, {}},
        {"valid ids the tab refuses", {"3"}, {3, 7}, false, {3, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::int8_t, LayerColor>> entries;
        for (std::int8_t l : c.tabLayers) entries.push_back({l, LayerColor{}});
        auto tab = tabWithLayers(entries);
        LayoutTabRegistry registry;
        registry.registerTab(tab.get());
        EXPECT_EQ(registry.applyLayerOrder(c.ids), c.expected);
        // The order is read back from the tab, so a refused list must also have left the layers
        // untouched.
        EXPECT_EQ(order(*tab), c.orderAfter);
    }
}

TEST_F(RegistryLayers, LayerRowsAndStyleFollowTheActiveTab) {
    // States 0, 1 and 2 go to layers 2, 255 and 9 in turn, so the rows cover visible and editable,
    // visible only, and neither.
    auto tab = tabWithLayers({{2, {1.0, 0.5, 0.0}}, {-1, {0.0, 0.25, 1.0}}, {9, {0.2, 0.4, 0.6}}}, {0, 1, 2});
    auto single = legacyTab("cut");  // a table tab: no layer set
    LayoutTabRegistry registry;
    registry.registerTab(single.get());
    QList<Layer> rows;
    registry.activeLayers(rows);
    EXPECT_TRUE(rows.isEmpty()) << "a tab without a multi-layer set";
    EXPECT_FALSE(registry.activeHasLayers());

    // Registering makes this tab active, so the same registry now reads its rows from here instead
    // of from the table tab.
    registry.registerTab(tab.get());
    EXPECT_TRUE(registry.activeHasLayers());
    registry.activeLayers(rows);
    // Fatal on purpose: the loop below indexes three rows.
    ASSERT_EQ(rows.size(), 3);
    struct Row {
        const char* name;
        int number;
        bool visible;
        bool editable;
        QColor colour;
    };
    // Rows follow the order in which the layers were added, not their numbers: 255 comes before 9.
    // Names are built from the unsigned number, not from the descriptor's own "L-1" style names.
    const Row expected[] = {
        {"Layer_2", 2, true, true, QColor::fromRgbF(1.0F, 0.5F, 0.0F, 1.0F)},
        {"Layer_255", 255, true, false, QColor::fromRgbF(0.0F, 0.25F, 1.0F, 1.0F)},
        {"Layer_9", 9, false, false, QColor::fromRgbF(0.2F, 0.4F, 0.6F, 1.0F)},
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(rows[i].name, expected[i].name);
        EXPECT_EQ(rows[i].number, expected[i].number);
        EXPECT_EQ(rows[i].visible, expected[i].visible);
        EXPECT_EQ(rows[i].editable, expected[i].editable);
        EXPECT_EQ(rows[i].color, expected[i].colour);
        EXPECT_EQ(rows[i].color.alphaF(), 1.0F);
    }

    // Style: editable → 0, visible only → 1, neither → 2.
    struct Style {
        bool visible;
        bool editable;
        int state;
    };
    // Editable wins over visible: a layer that is hidden but editable still becomes state 0.
    const Style styles[] = {{true, true, 0}, {false, true, 0}, {true, false, 1}, {false, false, 2}};
    for (const Style& s : styles) {
        Layer layer;
        layer.number = 9;
        layer.visible = s.visible;
        layer.editable = s.editable;
        layer.color = QColor(10, 20, 30);
        const CanvasCommandResult result = registry.applyLayerStyle(layer);
        ASSERT_TRUE(result.ok) << result.message.toStdString();
        EXPECT_EQ(tab->layerSet()->layerState(9), s.state) << s.visible << s.editable;
    }
    // The layer set holds 2, 255 and 9, so 77 is a valid request that only the tab can turn down.
    Layer absent;
    absent.number = 77;
    absent.color = Qt::red;
    const CanvasCommandResult refused = registry.applyLayerStyle(absent);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message, "Layer 77 is absent from the descriptor") << "the tab's own answer";
}

namespace {

// Squares 1, 2, ... bound to rows of table "t" in the top Cell "top".
DisplayDocument squares(const std::vector<std::uint64_t>& ids) {
    std::vector<tabtest::BoundShape> shapes;
    // One bound shape per id, so squares({1, 2, 3}) has the shape count of 3 that the last test
    // waits for.
    for (std::uint64_t id : ids) shapes.push_back({"t", static_cast<std::int64_t>(id), 1, "top"});
    return tabtest::boundDocument(shapes);
}

}  // namespace

// The toolbox refreshes from the active tab whenever a tab reports activity;
// none of the forwarded operations may reach such a receiver while the
// registry holds its lock.
TEST_F(RegistryLayers, ForwardedOperationsCompleteWhileReceiversCallBack) {
    auto legacy = tabWithLayers({{1, {1.0, 0.0, 0.0}}, {2, {0.0, 1.0, 0.0}}});
    // This tab passes 0 where the legacy tabs pass 1, and the test drives it through its
    // persistent canvas host. It has no layer set.
    auto persistent = std::make_unique<ShapeDrawDialog>(dbEntry(), nullptr, "persistent", "t", 0, nullptr);
    persistent->resize(300, 200);
    persistent->show();
    KLayoutPersistentCanvasHost* host = persistent->persistentCanvasHost();
    host->setDocumentActive(true);
    {
        // The first install fixes the database unit later replacements reuse.
        std::shared_ptr<const KLayoutSourceIdentityIndex> index;
        QString error;
        bool reload = false;
        // Starts with a single square, so a shape count of 3 later can only come from the
        // replacement document.
        ASSERT_TRUE(host->installDocument(squares({9}), 1000, index, &error, &reload)) << error.toStdString();
    }

    for (ShapeDrawDialog* tab : {legacy.get(), persistent.get()}) {
        SCOPED_TRACE(tab->documentKey().toStdString());
        LayoutTabRegistry registry;
        registry.registerTab(tab);
        int callbacks = 0;
        // Calls into the registry from inside the tab's signal, as the toolbox would. An operation
        // that emitted while holding the lock could hang here, so reaching the end of the loop is
        // itself part of the check.
        const auto callBack = [&] {
            EXPECT_EQ(registry.activeViewState(), &tab->viewState());
            ++callbacks;
        };
        // Declared after the registry, the counter and the lambda, so it is destroyed first. That
        // cuts the connections before the captured references end, while the tabs themselves live
        // on past the loop.
        QObject receiver;
        QObject::connect(tab, &ShapeDrawDialog::activated, &receiver, callBack);
        QObject::connect(tab, &ShapeDrawDialog::displayDocumentChanged, &receiver, callBack);

        // Return values are ignored, because the persistent tab has no layers to order or style
        // and only completion matters here. The document is set early, so later operations may run
        // while its replacement is still being built.
        const std::vector<std::pair<const char*, std::function<void()>>> operations = {
            {"applyBasePropertyData", [&] { registry.applyBasePropertyData(BasePropertyData{}); }},
            {"setActiveDocument", [&] { registry.setActiveDocument(squares({1, 2, 3})); }},
            {"navigateActiveToCell",
             [&] {
                 CellNavigationTarget target;
                 target.present = true;
                 target.cellName = "top";
                 registry.navigateActiveToCell(target);
             }},
            {"applyLayerOrder", [&] { registry.applyLayerOrder({"2", "1"}); }},
            {"applyLayerStyle",
             [&] {
                 Layer layer;
                 layer.number = 1;
                 layer.visible = true;
                 layer.color = Qt::blue;
                 registry.applyLayerStyle(layer);
             }},
            {"copyActiveDocument",
             [&] {
                 DisplayDocument copy("top");
                 registry.copyActiveDocument(copy);
             }},
        };
        for (const auto& [name, run] : operations) {
            SCOPED_TRACE(name);
            run();
            // Delivers queued signals after each operation, so the receivers also run between
            // operations and not only at the end.
            QCoreApplication::processEvents();
        }
        // The persistent canvas builds the replacement on a worker.
        EXPECT_TRUE(tabtest::spinUntil([&] { return tab->displayDocument().shapeCount() == 3U; }))
            << "the document replacement arrived";
        // Guards against a test that passes because no signal ever fired. The count is not checked
        // for the legacy tab.
        if (tab == persistent.get()) {
            EXPECT_GE(callbacks, 2) << "displayDocumentChanged and activated(1) after the replacement";
        }
    }
}
