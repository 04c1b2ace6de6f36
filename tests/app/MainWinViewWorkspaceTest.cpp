// The workspace snapshot of the main window over a real workspace: capture,
// a new window restoring it (stored layouts through the panel, EDB files one
// load after the other), tabs whose layer sets were renamed under them, the
// six-tab limit, the one failure report, bad input, a close request freezing
// the restore, what blocks an update, and the automatic open of the command
// line. Each scenario runs in a child process:
// the database index is a per-process singleton bound to the first panel's
// data root.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QInputDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLayout>
#include <QSignalSpy>
#include <QStackedWidget>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <tuple>

#include "EdbPanelsTestSupport.h"
#include "MainWinViewTestSupport.h"
#include "ManagerTestSupport.h"
#include "ShapesManagerUIFixture.h"
#include "ShapeDrawDialogEditProbe.h"
#include "app/LaunchRequest.h"
#include "exposure/ExposureJobGuard.h"
#include "gdsii/GdsTestLayouts.h"
#include "gdsii/GdsTestWriter.h"
#include "import/GdsImportCoordinator.h"
#include "panels/EdbOverviewPanel.h"
#include "publish/PublishedGds.h"
#include "sidecar/SidecarFixture.h"
#include "tabs/ShapeDialogOpenCoordinator.h"
#include "widgets/ModalResponder.h"

namespace {

namespace fs = std::filesystem;
using managertest::loopFor;
using managertest::loopUntil;
using windowtest::app;

// Layer databases in the window's workspace: "<name>.db", an EBW import of
// `shapes` squares on layers 1 and 2 whose layer tables the panel lists one
// by one; "EBW_<name>_Layer_1" is the one the tests open.
void writeLayerDatabase(const std::string& name, std::int64_t shapes = 8) {
    // With the default of 8 squares, layer 1 gets 4 and layer 2 the other 4, which is why the
    // command-line test expects 4 shapes in its tab. A test that only needs tabs can pass a
    // smaller number.
    tvtest::GraphLayout layout = tvtest::flatLayout(shapes);
    // The base name plus "_Layer_1" has to give what layer1() builds: "alpha" becomes "EBW_alpha"
    // here and "EBW_alpha_Layer_1" there. Change both together, and dbKey() with them.
    layout.tableBase = "EBW_" + name;
    const fs::path path = windowtest::workspace().path() / "db" / (name + ".db");
    tvtest::writeGraphDatabase(path, layout);
    tvtest::SqliteTestConnection(path).exec("CREATE TABLE EBWImport (x INTEGER);");
}

QString layer1(const std::string& name) { return QString::fromStdString("EBW_" + name + "_Layer_1"); }

// Writes folder/name with three rectangles and returns the path as built, not canonicalised. The
// leading index pairs are (0,0), (1,1) and (1,1), so two subfields hold figures and there are
// three figures: the "2" and "3" the overview is checked for. Changing the list changes those
// expectations.
fs::path writeEdb(const fs::path& folder, const std::string& name, std::int64_t layer) {
    edbpanelstest::EdbFileSpec spec;
    spec.layerId = layer;
    spec.graphics = {edbpanelstest::rectangle(0, 0, 100, 100, 5000, 5000),
                     edbpanelstest::rectangle(1, 1, 200, 200, 3000, 3000),
                     edbpanelstest::rectangle(1, 1, 900, 900, 300, 300)};
    const fs::path path = folder / name;
    edbpanelstest::writeEdbFile(path, spec);
    return path;
}

// Qt returns an empty string here for a file that does not exist, so this only works on a file
// that has already been written. Symbolic links in the temporary folder's path are resolved, which
// makes the result comparable with what the window records.
QString canonicalPath(const fs::path& path) { return QFileInfo(QString::fromStdString(path.string())).canonicalFilePath(); }

// The file must exist when this is called; without it the key would be the bare "edb:" prefix.
QString edbKey(const fs::path& path) { return QStringLiteral("edb:") + canonicalPath(path); }

// dbKey("alpha") gives "db:alpha:EBW_alpha_Layer_1:MultilayersTypeOrg". It covers layer 1 under
// its first name only; the rename test builds its keys with a lambda that takes the layer-set
// name.
QString dbKey(const std::string& name) {
    return QString::fromStdString("db:" + name + ":EBW_" + name + "_Layer_1:MultilayersTypeOrg");
}

QJsonObject layoutEntry(const QString& database, const QString& layout) {
    return QJsonObject{{"database", database}, {"layout", layout}};
}
// The path goes in as given, while a captured snapshot holds the canonical one. The restored tab
// is then compared with edbKey(), so both spellings have to lead to the same document key.
QJsonObject edbEntry(const fs::path& path) { return QJsonObject{{"edb", QString::fromStdString(path.string())}}; }

// Keys come in tab-bar order, so comparing the vector checks the order of the tabs as well as
// which ones are open.
std::vector<QString> keysOf(MainWinViewProbe& probe) {
    std::vector<QString> keys;
    for (ShapeDrawDialog* tab : probe.tabs()) keys.push_back(tab->documentKey());
    return keys;
}

// Waits until the restore has nothing pending and no EDB load or layout
// open runs, then lets the last queued step run.
bool waitRestored(MainWinView& window) {
    MainWinViewProbe probe{window};
    // An empty pending list is not enough: the entry being opened has already left the list, so
    // the two running checks cover it. The right-panel index and the active key are applied at the
    // end and then go back to -1 and empty, which marks the restore as finished.
    const bool done = loopUntil([&] {
        return probe.pendingWorkspaceTabs().isEmpty() && !probe.databaseManager()->isEdbLoadRunning() &&
               !probe.databaseManager()->isOpenNowRunning() && probe.pendingRightPanelIndex() == -1 &&
               probe.pendingActiveKey().isEmpty();
    });
    // Runs after a timeout too; the caller learns of the timeout only from the returned value, so
    // it has to be asserted.
    loopFor(20);
    return done;
}

// The window's open-now, until its tab has been handed to the window.
bool openNow(MainWinView& window, const std::string& database, QString* error) {
    // A refused open returns false at once and leaves the reason in error. Otherwise the call
    // blocks in the event loop until the open has ended, so consecutive calls give a known tab
    // order.
    if (!window.openShapeByName(QString::fromStdString(database), layer1(database), error, 1)) return false;
    return loopUntil([&] { return !MainWinViewProbe{window}.databaseManager()->isOpenNowRunning(); });
}

// The metric value under caption in the EDB overview.
QString metric(EdbOverviewPanel* panel, const QString& caption) {
    for (QLabel* value : panel->findChildren<QLabel*>("EdbMetricValue")) {
        auto* name = qobject_cast<QLabel*>(value->parentWidget()->layout()->itemAt(0)->widget());
        if (name != nullptr && name->text() == caption) return value->text();
    }
    return QStringLiteral("<none>");
}
QString field(EdbOverviewPanel* panel, const QString& caption) {
    // Unlike the metrics, a field value carries its caption as its accessible name, so no
    // neighbouring label has to be found.
    for (QLabel* value : panel->findChildren<QLabel*>("EdbFieldValue")) {
        if (value->accessibleName() == caption) return value->text();
    }
    return QStringLiteral("<none>");
}

// A shown window over a workspace holding the stored layout "alpha", and
// an EDB file beside it; message boxes are refused and recorded.
struct AlphaAndEdbWindow {
    // Members are initialised in the order they are declared, so this one creates the application
    // and writes the database before the window below is constructed. The window is declared after
    // the folder and the responder and is therefore destroyed before them. Keep this order when
    // adding members.
    struct Workspace {
        Workspace() {
            app();
            writeLayerDatabase("alpha");
        }
    } workspace;
    tvtest::TempDir dir;
    fs::path edb = writeEdb(dir.path(), "field.edb", 5);
    tvtest::ModalResponder responder{std::vector<QMessageBox::StandardButton>{}};
    MainWinView window;
    MainWinViewProbe probe{window};

    AlphaAndEdbWindow() { window.show(); }
};

// The entry of layer number in desc; layer -1 when there is none.
LayerDesc layerOf(const MultilayersDesc& desc, int number) {
    std::vector<LayerDesc> layers;
    // Fills a local vector from the description, and the match is returned by value, so the result
    // stays valid after desc changes. If a number occurs twice, the first entry wins.
    desc.layerDescs(layers);
    for (const LayerDesc& layer : layers) {
        if (layer.layer == number) return layer;
    }
    LayerDesc none;
    none.layer = -1;
    return none;
}
// The stored channels are fractions from 0 to 1. The tests compare only colours whose channels are
// 0 or 255, which become exactly 0.0 and 1.0 and compare equal after the conversion; a value in
// between could differ by rounding.
QColor colourOf(const LayerDesc& layer) { return QColor::fromRgbF(layer.color.red, layer.color.green, layer.color.blue); }

}  // namespace

// --- capture, then restore in a new window -----------------------------------------

TV_CHILD_TEST(WorkspaceRoundTrip) {
    app();
    // Both databases are in the workspace before the window is made, because this test never
    // reloads the panel's list.
    writeLayerDatabase("alpha");
    writeLayerDatabase("beta");
    tvtest::TempDir dir;
    const fs::path edb = writeEdb(dir.path(), "field.edb", 5);
    // No answers are supplied, so a message box would be refused and recorded; the check at the
    // end of the test then requires that none was asked for.
    tvtest::ModalResponder responder({});

    QJsonObject snapshot;
    QByteArray geometryBefore;
    QSize sizeBefore;
    {
        MainWinView window;
        window.show();
        window.resize(1300, 820);
        // Lets the events queued by show() and resize() run before the size and geometry are
        // recorded.
        loopFor(20);
        MainWinViewProbe probe{window};
        QString error;
        ASSERT_TRUE(openNow(window, "alpha", &error)) << error.toStdString();
        // The spy is attached before the load starts, so the signal cannot be missed however
        // quickly the load ends.
        QSignalSpy finished(probe.databaseManager(), &ShapesManagerUI::edbOpenFinished);
        window.openEdbFile(QString::fromStdString(edb.string()));
        ASSERT_TRUE(loopUntil([&] { return !finished.isEmpty(); }));
        // Opened only after the EDB load has ended. This fixes the order stored, EDB, stored, so
        // the restore has to switch between the two ways of opening in both directions.
        ASSERT_TRUE(openNow(window, "beta", &error)) << error.toStdString();
        ASSERT_EQ(keysOf(probe), (std::vector<QString>{dbKey("alpha"), edbKey(edb), dbKey("beta")}));

        // The EDB tab made current shows its file in the overview.
        probe.layoutTabs()->setCurrentIndex(1);
        auto* overview = probe.overviewStack()->findChild<EdbOverviewPanel*>();
        ASSERT_NE(overview, nullptr);
        EXPECT_EQ(probe.overviewStack()->currentWidget(), overview);
        // The 5 is the layer number given to writeEdb() above.
        EXPECT_EQ(field(overview, "图层"), "5 · metal");
        EXPECT_EQ(metric(overview, "含图子场"), "2");
        EXPECT_EQ(metric(overview, "图形"), "3");

        probe.layoutTabs()->setCurrentIndex(0);
        probe.rightTabs()->setCurrentWidget(probe.databaseManager());
        const int rightPanel = probe.rightTabs()->currentIndex();
        ASSERT_GE(rightPanel, 0);
        // The geometry is saved right after the capture with no event processing in between, so
        // both describe the same state and can be compared byte for byte.
        snapshot = window.captureWorkspace();
        geometryBefore = window.saveGeometry();
        sizeBefore = window.size();

        const QJsonArray tabs = snapshot.value("tabs").toArray();
        ASSERT_EQ(tabs.size(), 3);
        EXPECT_EQ(tabs[0].toObject(), layoutEntry("alpha", layer1("alpha")));
        // The window opened the path as the test built it, but the snapshot must hold the
        // canonical path.
        EXPECT_EQ(tabs[1].toObject(), (QJsonObject{{"edb", canonicalPath(edb)}}));
        EXPECT_EQ(tabs[2].toObject(), layoutEntry("beta", layer1("beta")));
        EXPECT_EQ(snapshot.value("active").toString(), dbKey("alpha"));
        // The fallback of -9 is no valid page index, so a missing or non-numeric "rightPanel"
        // fails the comparison instead of passing as page 0.
        EXPECT_EQ(snapshot.value("rightPanel").toInt(-9), rightPanel);
        EXPECT_EQ(QByteArray::fromBase64(snapshot.value("geometry").toString().toLatin1()), geometryBefore);
        // The number passed to saveState() is part of the saved bytes, and restoreState() rejects
        // a state saved under another one. The capture must therefore keep using 0.
        EXPECT_EQ(QByteArray::fromBase64(snapshot.value("windowState").toString().toLatin1()), window.saveState(0));
        // QJsonObject returns its keys sorted, so the list is alphabetical. It is also complete: a
        // key added to the snapshot has to be added here.
        EXPECT_EQ(snapshot.keys(), (QStringList{"active", "geometry", "rightPanel", "tabs", "windowState"}));

        // Active tab EDB, another right-panel page: the snapshot follows.
        probe.layoutTabs()->setCurrentIndex(1);
        // This second snapshot is the one restored below. Its active tab is the middle one, while
        // "beta" is opened last, so finding the EDB tab current afterwards shows that the recorded
        // key was applied.
        snapshot = window.captureWorkspace();
        EXPECT_EQ(snapshot.value("active").toString(), edbKey(edb));
        EXPECT_EQ(snapshot.value("rightPanel").toInt(-9), probe.rightTabs()->currentIndex());
        // Through JSON text, as the updater writes it.
        snapshot = QJsonDocument::fromJson(QJsonDocument(snapshot).toJson()).object();
    }
    // Carries out deletions still queued by the first window before the second one is built, since
    // both live in the same process.
    windowtest::flushDeletes();

    MainWinView window;
    window.show();
    loopFor(20);
    // Leaves any maximised state, then takes a size other than 1300 x 820, so the size check after
    // the restore can only pass if the restore changed the window.
    window.showNormal();
    window.resize(900, 700);
    loopFor(20);
    MainWinViewProbe probe{window};
    QSignalSpy finished(probe.databaseManager(), &ShapesManagerUI::edbOpenFinished);
    std::vector<QString> keysAtEdbEnd;
    // Records the tabs at the moment the load reports its end, not after the restore. At that
    // point "alpha" and the EDB tab are expected and "beta" must still be missing.
    QObject::connect(probe.databaseManager(), &ShapesManagerUI::edbOpenFinished, &window,
                     [&] { keysAtEdbEnd = keysOf(probe); });
    window.restoreWorkspace(snapshot);
    EXPECT_TRUE(keysOf(probe).empty()) << "the rest waits for the first open";
    // Of the three entries the first has been taken from the list and is being opened, which
    // leaves two. These checks must come before the event loop runs again.
    EXPECT_EQ(probe.pendingWorkspaceTabs().size(), 2);
    ASSERT_TRUE(waitRestored(window));
    EXPECT_EQ(keysAtEdbEnd, (std::vector<QString>{dbKey("alpha"), edbKey(edb)})) << "the rest waits for the EDB load";
    EXPECT_EQ(finished.size(), 1);
    EXPECT_EQ(keysOf(probe), (std::vector<QString>{dbKey("alpha"), edbKey(edb), dbKey("beta")}));
    ASSERT_NE(probe.activeTab(), nullptr);
    EXPECT_EQ(probe.activeTab()->documentKey(), edbKey(edb));
    EXPECT_EQ(probe.rightTabs()->currentIndex(), snapshot.value("rightPanel").toInt());
    // The offscreen platform places frames its own way: the size is what
    // comes back exactly.
    EXPECT_EQ(window.size(), sizeBefore);
    // Checked against the literal size too; comparing with sizeBefore alone would also pass if the
    // first window had never reached the size it was given.
    EXPECT_EQ(window.size(), QSize(1300, 820));
    probe.expectConsistent("restored");
    EXPECT_TRUE(responder.questions().empty());

    // The capture of the restored window names the same tabs.
    EXPECT_EQ(window.captureWorkspace().value("tabs"), snapshot.value("tabs"));
}
TEST(WorkspaceSnapshot, CaptureThenRestoreInANewWindow) {
    // The child test is chosen by its name as a string, so the compiler does not notice when only
    // one of the two is renamed.
    tvtest::expectChildPassed(tvtest::runChild("WorkspaceRoundTrip"));
}

// A layer set renamed through the list's row menu while tabs are open on it:
// the hierarchical GDS layout (a key without the layer-set name), a layer of
// a stored database (a key holding it), and a painted tab on another layer
// (the main field it keeps). Each tab goes on under the new name: title, key,
// the window's and the panel's books; the layer colours and states and the
// main field set in the tabs afterwards reach the renamed rows and stay there
// through 刷新 and a restart, and the restart restores every tab.
TV_CHILD_TEST(WorkspaceRenameUnderOpenTabs) {
    app();
    writeLayerDatabase("alpha");
    tvtest::TempDir dir;
    const fs::path gds = dir.path() / "turned.gds";
    tvtest::writeGdsFile(gds, tvtest::turnedArrayGdsStream());
    const tvtest::PublishedGds published = tvtest::publishGds(gds);
    ASSERT_TRUE(published.published()) << published.state.resultText;
    // The name given by the publication serves as the database name in the list, so the tab title
    // is expected as chip, a colon and the layer-set name.
    const QString chip = QString::fromStdString(published.name);
    const QString alpha1 = layer1("alpha");
    const QString alpha2 = QStringLiteral("EBW_alpha_Layer_2");
    // The new names contain non-ASCII characters and spaces, and this one also single quotes,
    // which delimit strings in SQL. A rename that pasted the name into a statement unescaped would
    // fail here.
    const QString gdsRenamed = QStringLiteral("改名 '版图'");
    const QString alpha1Renamed = QStringLiteral("改名 alpha 1");
    const QString alpha2Renamed = QStringLiteral("改名 alpha 2");
    const auto layerKey = [](const QString& layerSet) {
        return QStringLiteral("db:alpha:%1:MultilayersTypeOrg").arg(layerSet).toStdString();
    };
    // Keys are turned into std::string because GoogleTest prints that as text when a comparison
    // fails.
    const auto keysText = [](MainWinViewProbe& probe) {
        std::vector<std::string> keys;
        for (const QString& key : keysOf(probe)) keys.push_back(key.toStdString());
        return keys;
    };
    const auto text = [](const QString& value) { return value.toStdString(); };
    const QColor magenta(255, 0, 255);
    const QColor yellow(255, 255, 0);
    tvtest::ModalResponder responder({});

    // What the tabs set after the rename, read from the panel's rows; none
    // is left under an old name.
    const auto expectEdits = [&](ShapesManagerUI& panel, const std::string& step) {
        SCOPED_TRACE(step);
        ShapesManagerUIProbe lister{panel};
        std::map<std::pair<QString, QString>, DBIndexEntry> rows;
        for (const DBIndexEntry& entry : lister.databaseEntries()) {
            rows[{QString::fromStdString(entry.Name), QString::fromStdString(entry.baseName)}] = entry;
        }
        // The counts are asserted before the rows are read, because operator[] on the map would
        // insert an empty entry for a missing name. A failed ASSERT leaves only this lambda; the
        // test itself goes on.
        ASSERT_EQ(rows.count({chip, gdsRenamed}), 1u);
        ASSERT_EQ(rows.count({"alpha", alpha1Renamed}), 1u);
        ASSERT_EQ(rows.count({"alpha", alpha2Renamed}), 1u);
        EXPECT_EQ(rows.count({"alpha", alpha1}) + rows.count({"alpha", alpha2}), 0u);
        for (const auto& [name, layerSet] : {std::pair{chip, gdsRenamed}, std::pair{QString("alpha"), alpha1Renamed},
                                             std::pair{QString("alpha"), alpha2Renamed}}) {
            // The entries and the visible list are checked separately: rowOf() searches the model,
            // so a new name that reached only the entries fails here.
            EXPECT_GE(managertest::rowOf(*lister.model(), layerSet, name, QStringLiteral("原始图形")), 0)
                << layerSet.toStdString();
        }
        // Layer 2 was given the flags true and false together with magenta; state 1 is how that
        // pair reads back from the row.
        const LayerDesc styled = layerOf(rows[{chip, gdsRenamed}].desc, 2);
        EXPECT_EQ(styled.state, 1);
        EXPECT_EQ(colourOf(styled), magenta);
        EXPECT_EQ(colourOf(layerOf(rows[{"alpha", alpha1Renamed}].desc, 1)), yellow);
        const DBIndexEntry& painted = rows[{"alpha", alpha2Renamed}];
        EXPECT_TRUE(painted.useWorkArea);
        // Four different values, one of them negative, so swapped height and width, swapped
        // coordinates or a lost sign would show up.
        EXPECT_EQ(painted.MainFieldHeight, 2000000);
        EXPECT_EQ(painted.MainFieldWidth, 3000000);
        EXPECT_EQ(painted.MainFieldStartX, 1000);
        EXPECT_EQ(painted.MainFieldStartY, -2000);
    };

    // Declared outside the block because the second window is checked against the key and the
    // snapshot of the first.
    std::string gdsKey;
    QJsonObject snapshot;
    {
        MainWinView window;
        window.show();
        window.resize(1300, 820);
        MainWinViewProbe probe{window};
        ShapesManagerUI& panel = *probe.databaseManager();
        ShapesManagerUIProbe lister{panel};
        probe.rightTabs()->setCurrentWidget(&panel);
        QString gdsName;
        // The layer-set name is chosen during publication, so the test looks it up by database
        // name instead of assuming it.
        for (const DBIndexEntry& entry : lister.databaseEntries()) {
            if (entry.Name == published.name) gdsName = QString::fromStdString(entry.baseName);
        }
        ASSERT_FALSE(gdsName.isEmpty());

        QString error;
        ASSERT_TRUE(openNow(window, "alpha", &error)) << error.toStdString();
        ASSERT_TRUE(window.openShapeByName(chip, gdsName, &error, 1)) << error.toStdString();
        ASSERT_TRUE(loopUntil([&] { return !panel.isOpenNowRunning(); }));
        windowtest::TabSpec paintedSpec;
        paintedSpec.database = "alpha";
        paintedSpec.layerSet = alpha2.toStdString();
        // This tab is handed to the window directly and not opened through the panel. The window
        // keeps a key for it but the panel does not, which is why the panel is later expected to
        // list two keys for three tabs.
        window.DrawDailogUICreated(windowtest::makeTab(paintedSpec));
        std::vector<ShapeDrawDialog*> tabs = probe.tabs();
        ASSERT_EQ(tabs.size(), 3u);
        // Waits for the GDS tab's shapes, for at most 30 seconds, so the rename meets a tab that
        // has already loaded its content.
        ASSERT_TRUE(loopUntil([&] { return tabs[1]->displayDocument().shapeCount() > 0; }, 30000));
        // Taken before the rename. The same value is expected afterwards, since this key does not
        // contain the layer-set name.
        gdsKey = text(tabs[1]->documentKey());
        // The first tab is made current, so the renames cover one active tab and two in the
        // background.
        probe.layoutTabs()->setCurrentIndex(0);

        QString newName;
        // The script answers the input dialog while runMenu() is still blocked in it. It reads
        // newName by reference, so the loop must assign the name before it opens the menu.
        managertest::ModalScript<QInputDialog> names([&](QInputDialog* input) {
            input->setTextValue(newName);
            input->accept();
        });
        for (const auto& [database, from, to] : {std::tuple{chip, gdsName, gdsRenamed},
                                                 std::tuple{QString("alpha"), alpha1, alpha1Renamed},
                                                 std::tuple{QString("alpha"), alpha2, alpha2Renamed}}) {
            SCOPED_TRACE(from.toStdString());
            newName = to;
            // The row is looked up again for every rename rather than stored, since an earlier
            // rename may have changed the order of the list.
            managertest::runMenu(panel, lister,
                                 managertest::rowOf(*lister.model(), from, database, QStringLiteral("原始图形")), {},
                                 QStringLiteral("重命名"));
            EXPECT_EQ(panel.findChild<QLabel*>("statusLabel")->text(),
                      QStringLiteral("图形'%1'已重命名为'%2'").arg(from, to));
        }
        // Exactly one dialog per rename; a further prompt would have been answered by the same
        // script and would otherwise go unnoticed.
        ASSERT_EQ(names.count, 3);
        EXPECT_EQ(keysText(probe), (std::vector{layerKey(alpha1Renamed), gdsKey, layerKey(alpha2Renamed)}));
        EXPECT_EQ(text(tabs[0]->tabTitle()), text("alpha:" + alpha1Renamed));
        EXPECT_EQ(text(tabs[1]->tabTitle()), text(chip + ":" + gdsRenamed));
        EXPECT_EQ(text(tabs[2]->tabTitle()), text("alpha:" + alpha2Renamed));
        EXPECT_EQ(tabs[1]->exportSourceDescriptor().baseName, text(gdsRenamed));
        std::set<std::string> panelKeys;
        // Collected into a set because the order of the panel's keys is not part of what is
        // checked.
        for (const QString& key : lister.openDocumentKeys()) panelKeys.insert(text(key));
        EXPECT_EQ(panelKeys, (std::set{layerKey(alpha1Renamed), gdsKey}));
        probe.expectConsistent("renamed");

        // Set in each tab after the rename.
        probe.layoutTabs()->setCurrentIndex(1);
        // The registry acts on the active tab, so each edit has to follow its setCurrentIndex().
        // This one reaches layer 2 of the GDS layout; the next recolours layer 1 of the stored
        // database.
        const CanvasCommandResult styled = probe.registry().applyLayerStyle(Layer{{}, 2, true, false, magenta});
        EXPECT_TRUE(styled.ok) << styled.message.toStdString();
        probe.layoutTabs()->setCurrentIndex(0);
        const CanvasCommandResult coloured = probe.registry().applyLayerStyle(Layer{{}, 1, true, true, yellow});
        EXPECT_TRUE(coloured.ok) << coloured.message.toStdString();
        probe.layoutTabs()->setCurrentIndex(2);
        BasePropertyData field;
        field.useWorkArea = true;
        field.mainFieldHeight = 2000000;
        field.mainFieldWidth = 3000000;
        field.mainFieldX = 1000;
        field.mainFieldY = -2000;
        probe.registry().applyBasePropertyData(field);

        // Reloads the list, so the edits must come back from what was stored and not from rows the
        // panel still holds in memory.
        panel.on_reloadBtn_clicked();
        expectEdits(panel, "after 刷新");
        snapshot = window.captureWorkspace();

        // Closed, the tabs leave no key behind: the renamed row opens again.
        for (int i = window.layoutTabCount() - 1; i >= 0; --i) window.closeLayoutTab(i);
        windowtest::flushDeletes();
        EXPECT_TRUE(lister.openDocumentKeys().isEmpty());
        probe.expectConsistent("closed");
    }
    windowtest::flushDeletes();

    // The restart is a second window in the same process. Its rows are checked before
    // restoreWorkspace(), while no tab is open that could supply the edits.
    MainWinView window;
    window.show();
    MainWinViewProbe probe{window};
    expectEdits(*probe.databaseManager(), "after a restart");
    window.restoreWorkspace(snapshot);
    ASSERT_TRUE(waitRestored(window));
    EXPECT_EQ(keysText(probe), (std::vector{layerKey(alpha1Renamed), gdsKey, layerKey(alpha2Renamed)}));
    const std::vector<ShapeDrawDialog*> restored = probe.tabs();
    ASSERT_EQ(restored.size(), 3u);
    EXPECT_EQ(text(restored[1]->tabTitle()), text(chip + ":" + gdsRenamed));
    EXPECT_TRUE(loopUntil([&] { return restored[1]->displayDocument().shapeCount() > 0; }, 30000));
    EXPECT_EQ(colourOf(layerOf(*restored[1]->layerSet(), 2)), magenta) << "the colour set before the restart";
    probe.expectConsistent("restored");
    // GoogleTest evaluates the streamed text only when the check fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(responder.questions().empty()) << responder.questions().front().text.toStdString();
}
TEST(WorkspaceSnapshot, RenameUnderOpenTabsKeepsTheirEditsAndRestores) {
    tvtest::expectChildPassed(tvtest::runChild("WorkspaceRenameUnderOpenTabs"));
}

// Three EDB entries: each load starts after the previous one finished.
TV_CHILD_TEST(WorkspaceThreeEdbs) {
    app();
    tvtest::TempDir dir;
    const fs::path a = writeEdb(dir.path(), "a.edb", 1);
    const fs::path b = writeEdb(dir.path(), "b.edb", 2);
    const fs::path c = writeEdb(dir.path(), "c.edb", 3);
    tvtest::ModalResponder responder({});
    MainWinView window;
    window.show();
    MainWinViewProbe probe{window};
    ShapesManagerUI* panel = probe.databaseManager();
    int finishedCount = 0;
    std::vector<int> finishedAtCreation;
    // Counts ended loads, while the next connection notes that count whenever a tab is created.
    // Together they show how loads and tabs interleave.
    QObject::connect(panel, &ShapesManagerUI::edbOpenFinished, [&] { ++finishedCount; });
    QObject::connect(panel, &ShapesManagerUI::DrawDailogUICreated, [&](ShapeDrawDialog*) {
        finishedAtCreation.push_back(finishedCount);
    });

    window.restoreWorkspace(QJsonObject{{"tabs", QJsonArray{edbEntry(a), edbEntry(b), edbEntry(c)}},
                                        {"active", edbKey(b)}});
    // The first load is already running when restoreWorkspace() returns, and its entry has left
    // the list: three entries, two pending.
    EXPECT_TRUE(panel->isEdbLoadRunning());
    EXPECT_EQ(MainWinViewProbe{window}.pendingWorkspaceTabs().size(), 2);
    ASSERT_TRUE(waitRestored(window));
    EXPECT_EQ(finishedCount, 3);
    // The first tab is created with no load ended, the second after one, the third after two.
    // Overlapping loads would repeat a number, for example 0, 0, 1.
    EXPECT_EQ(finishedAtCreation, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(keysOf(probe), (std::vector<QString>{edbKey(a), edbKey(b), edbKey(c)}));
    ASSERT_NE(probe.activeTab(), nullptr);
    EXPECT_EQ(probe.activeTab()->documentKey(), edbKey(b)) << "activated at the end";
    EXPECT_TRUE(responder.questions().empty());
}
TEST(WorkspaceSnapshot, ThreeEdbFilesReopenOneAfterTheOther) {
    tvtest::expectChildPassed(tvtest::runChild("WorkspaceThreeEdbs"));
}

// Eight entries: six tabs at most, counting those already open; the rest is
// dropped without a word.
TV_CHILD_TEST(WorkspaceEightEntries) {
    app();
    // Eight consecutive entries from the given number: entries(0) names set0 to set7, entries(2)
    // names set2 to set9. Ten databases are needed to cover both.
    auto entries = [](int first) {
        QJsonArray eight;
        for (int i = first; i < first + 8; ++i) {
            const std::string name = "set" + std::to_string(i);
            eight.append(layoutEntry(QString::fromStdString(name), layer1(name)));
        }
        return eight;
    };
    // Two squares per database are enough, since only the tabs are counted here.
    for (int i = 0; i < 10; ++i) writeLayerDatabase("set" + std::to_string(i), 2);
    tvtest::ModalResponder responder({});
    MainWinView window;
    window.show();
    MainWinViewProbe probe{window};

    // The active key names set7, the eighth entry, which lies beyond the limit. The last tab
    // opened, set5, is expected to stay current.
    window.restoreWorkspace(QJsonObject{{"tabs", entries(0)}, {"active", dbKey("set7")}});
    ASSERT_TRUE(waitRestored(window));
    EXPECT_EQ(keysOf(probe), (std::vector<QString>{dbKey("set0"), dbKey("set1"), dbKey("set2"), dbKey("set3"),
                                                   dbKey("set4"), dbKey("set5")}));
    EXPECT_TRUE(probe.pendingWorkspaceTabs().isEmpty());
    EXPECT_EQ(probe.activeTab()->documentKey(), dbKey("set5")) << "the recorded tab is not open";

    // Two tabs open: four more open, four dropped.
    for (int i = 5; i >= 2; --i) window.closeLayoutTab(i);
    windowtest::flushDeletes();
    ASSERT_EQ(window.layoutTabCount(), 2);
    window.restoreWorkspace(QJsonObject{{"tabs", entries(2)}});
    ASSERT_TRUE(waitRestored(window));
    EXPECT_EQ(keysOf(probe), (std::vector<QString>{dbKey("set0"), dbKey("set1"), dbKey("set2"), dbKey("set3"),
                                                   dbKey("set4"), dbKey("set5")}));
    EXPECT_TRUE(probe.pendingWorkspaceTabs().isEmpty());
    probe.expectConsistent("six");
    // Gives a message that was queued late the chance to appear before the check that there was
    // none.
    loopFor(20);
    EXPECT_TRUE(responder.questions().empty());
}
TEST(WorkspaceSnapshot, EightEntriesReopenSixAndDropTwoSilently) {
    tvtest::expectChildPassed(tvtest::runChild("WorkspaceEightEntries"));
}

// Failures are named once, at the end; bad entries are skipped; bad values
// leave the window as it was.
TV_CHILD_TEST(WorkspaceFailuresAndBadInput) {
    app();
    writeLayerDatabase("alpha");
    tvtest::TempDir dir;
    const fs::path deleted = writeEdb(dir.path(), "deleted.edb", 1);
    // Written and then removed, so the path is well formed but opening it fails. The folder made
    // next has the right suffix but is not a file.
    fs::remove(deleted);
    fs::create_directories(dir.path() / "folder.edb");
    MainWinView window;
    window.show();
    window.resize(1200, 800);
    loopFor(20);
    MainWinViewProbe probe{window};
    const QRect geometry = window.geometry();
    const int rightPanel = probe.rightTabs()->currentIndex();

    {
        // One answer is supplied, for the single report expected after the last entry.
        tvtest::ModalResponder responder({QMessageBox::Ok});
        // Of the nine entries four fail and are reported: "gone", deleted.edb, folder.edb and
        // "nothing". Four are skipped unreported: those with an empty database, layout or path,
        // and the bare number. One opens, and it stands after several bad ones, so a failure must
        // not end the restore. The other values have the wrong type or content and must change
        // nothing.
        window.restoreWorkspace(QJsonObject{
            {"tabs", QJsonArray{layoutEntry("alpha", "gone"), edbEntry(deleted), layoutEntry("", "alpha"),
                                layoutEntry("alpha", ""), QJsonValue(7), QJsonObject{{"edb", ""}},
                                edbEntry(dir.path() / "folder.edb"), layoutEntry("alpha", layer1("alpha")),
                                layoutEntry("nowhere", "nothing")}},
            {"geometry", "!!not base64!!"},
            {"windowState", 12},
            {"rightPanel", "2"},
            {"unknown", "ignored"}});
        ASSERT_TRUE(waitRestored(window));
        loopFor(20);
        ASSERT_EQ(responder.questions().size(), 1u);
        EXPECT_EQ(responder.questions()[0].title, "恢复工作区");
        // Stored layouts are named by layout and EDB files by file name without folder, in the
        // order of the snapshot.
        EXPECT_EQ(responder.questions()[0].text, "以下版图未能重新打开：\ngone\ndeleted.edb\nfolder.edb\nnothing");
    }
    EXPECT_EQ(keysOf(probe), (std::vector<QString>{dbKey("alpha")}));
    EXPECT_EQ(window.geometry(), geometry);
    EXPECT_EQ(probe.rightTabs()->currentIndex(), rightPanel);
    // The list must be empty once reported, or the next restore would name the same failures
    // again.
    EXPECT_TRUE(MainWinViewProbe{window}.restoreFailures().isEmpty());

    // Nothing visible and no message: an empty object, "tabs" not an array,
    // right-panel index out of range.
    tvtest::ModalResponder responder({});
    // The already open "alpha" tab has to survive each of these. The third case holds a valid
    // entry, but inside an object instead of an array, so it must not be opened either.
    for (const QJsonObject& snapshot :
         {QJsonObject{}, QJsonObject{{"tabs", "alpha"}}, QJsonObject{{"tabs", QJsonObject{{"0", layoutEntry("alpha", layer1("alpha"))}}}},
          QJsonObject{{"rightPanel", 99}}, QJsonObject{{"rightPanel", -4}}, QJsonObject{{"active", "db:none"}}}) {
        SCOPED_TRACE(QJsonDocument(snapshot).toJson(QJsonDocument::Compact).toStdString());
        window.restoreWorkspace(snapshot);
        EXPECT_EQ(keysOf(probe), (std::vector<QString>{dbKey("alpha")}));
        EXPECT_EQ(window.geometry(), geometry);
        EXPECT_EQ(probe.rightTabs()->currentIndex(), rightPanel);
    }
    loopFor(20);
    EXPECT_TRUE(responder.questions().empty());
}
TEST(WorkspaceSnapshot, FailuresAreNamedOnceAndBadInputIsSkipped) {
    tvtest::expectChildPassed(tvtest::runChild("WorkspaceFailuresAndBadInput"));
}

// A close request freezes what is pending, before the first step and
// between two steps.
TV_CHILD_TEST(WorkspaceCloseRequestFreezes) {
    AlphaAndEdbWindow scene;
    MainWinView& window = scene.window;
    MainWinViewProbe& probe = scene.probe;
    const fs::path& edb = scene.edb;
    // The EDB entry stands first because its load takes time, which leaves a gap in which the
    // close request can arrive.
    const QJsonArray tabs{edbEntry(edb), layoutEntry("alpha", layer1("alpha"))};

    // The request is set before the restore begins: the snapshot is still taken over, but no entry
    // is started, so tabs, active key and right-panel index all stay pending.
    probe.shutdownRequested() = true;
    window.restoreWorkspace(QJsonObject{{"tabs", tabs}, {"active", dbKey("alpha")}, {"rightPanel", 0}});
    EXPECT_EQ(window.layoutTabCount(), 0);
    EXPECT_EQ(probe.pendingWorkspaceTabs(), tabs);
    EXPECT_EQ(probe.pendingActiveKey(), dbKey("alpha"));
    EXPECT_EQ(probe.pendingRightPanelIndex(), 0);

    probe.shutdownRequested() = false;
    QSignalSpy finished(probe.databaseManager(), &ShapesManagerUI::edbOpenFinished);
    // A second restore replaces what the first left behind. Only the "alpha" entry is expected to
    // be pending later; if the lists were joined, there would be more.
    window.restoreWorkspace(QJsonObject{{"tabs", tabs}, {"active", dbKey("alpha")}});
    EXPECT_TRUE(probe.databaseManager()->isEdbLoadRunning());
    probe.shutdownRequested() = true;  // while the EDB loads
    // The load already under way is allowed to finish and its tab is added; only the step after it
    // is held back. The short wait that follows gives that step the time to run if it were not.
    ASSERT_TRUE(loopUntil([&] { return !finished.isEmpty(); }));
    loopFor(30);
    EXPECT_EQ(keysOf(probe), (std::vector<QString>{edbKey(edb)}));
    EXPECT_EQ(probe.pendingWorkspaceTabs(), QJsonArray{layoutEntry("alpha", layer1("alpha"))});
    EXPECT_EQ(probe.pendingActiveKey(), dbKey("alpha"));
    probe.shutdownRequested() = false;
    EXPECT_TRUE(scene.responder.questions().empty());
}
TEST(WorkspaceSnapshot, CloseRequestFreezesThePendingEntries) {
    tvtest::expectChildPassed(tvtest::runChild("WorkspaceCloseRequestFreezes"));
}

// --- what blocks an update ---------------------------------------------------------

TV_CHILD_TEST(WorkspaceUpdateBlockReason) {
    AlphaAndEdbWindow scene;
    MainWinView& window = scene.window;
    MainWinViewProbe& probe = scene.probe;
    const fs::path& edb = scene.edb;
    const fs::path& folder = scene.dir.path();
    ShapesManagerUIProbe panel{*probe.databaseManager()};
    // Five texts, declared in the order in which they win where the test lets two apply at once:
    // busy before importing, importing before opening, unsaved before preview. An empty string
    // means that nothing blocks.
    const QString busy = "请等待当前任务完成后再安装更新。";
    const QString importing = "请等待当前导入任务完成后再安装更新。";
    const QString opening = "请等待当前版图打开后再安装更新。";
    const QString unsaved = "请先保存或取消未保存的图形编辑。";
    const QString preview = "请先入库或关闭当前临时预览。";

    // An EDB tab and a stored layout: nothing blocks.
    QSignalSpy finished(probe.databaseManager(), &ShapesManagerUI::edbOpenFinished);
    window.openEdbFile(QString::fromStdString(edb.string()));
    // Asked before the event loop runs again, while the load is certain to be still under way.
    EXPECT_EQ(window.updateBlockReason(), busy) << "an EDB load";
    ASSERT_TRUE(loopUntil([&] { return !finished.isEmpty(); }));
    QString error;
    ASSERT_TRUE(openNow(window, "alpha", &error)) << error.toStdString();
    EXPECT_EQ(window.updateBlockReason(), "");

    // Each flag of the panel's background work.
    const std::vector<std::pair<const char*, std::function<void(bool)>>> flags = {
        {"close request", [&](bool on) { probe.shutdownRequested() = on; }},
        {"import strip", [&](bool on) { panel.importStripActive() = on; }},
        {"deletion", [&](bool on) { panel.deletionRunning() = on; }},
        {"cut", [&](bool on) { panel.cutRunning() = on; }},
        {"tab loading",
         [&](bool on) {
             if (on) {
                 // The key belongs to no open tab; an entry in the set is enough to block.
                 panel.loadingDocumentKeys().insert("db:x");
             } else {
                 panel.loadingDocumentKeys().clear();
             }
         }},
        {"opening tab", [&](bool on) { panel.openingTab() = on ? probe.tabs().front() : nullptr; }},
    };
    // Each flag is set alone and then cleared. The second check shows that the reason goes away
    // with it and does not carry over into the next case.
    for (const auto& [what, set] : flags) {
        SCOPED_TRACE(what);
        set(true);
        EXPECT_EQ(window.updateBlockReason(), busy);
        set(false);
        EXPECT_EQ(window.updateBlockReason(), "");
    }
    {
        // The scope object marks an export as running for as long as it lives, so the reason ends
        // with this block.
        const ExposureJobScope exportRunning;
        EXPECT_EQ(window.updateBlockReason(), busy) << "an EDB export";
    }

    // An import coordinator among the window's descendants with a parse
    // running; the panel's own work still comes first.
    const fs::path gds = folder / "chip.gds";
    tvtest::writeGdsFile(gds, tvtest::importableGdsHierarchy());
    // Being a child of the window makes the coordinator one of its descendants, where the window
    // looks for running imports; the window also deletes it.
    auto* coordinator = new GdsImportCoordinator(&window);
    auto latch = std::make_shared<std::atomic<bool>>(false);
    // Holds the parse until the latch is set, so the import is still active for the checks below
    // instead of racing them.
    managertest::parkParses(*coordinator, latch);
    ASSERT_FALSE(coordinator->startImportTask(QString::fromStdString(gds.string()), false).isEmpty());
    EXPECT_EQ(window.updateBlockReason(), importing);
    panel.deletionRunning() = true;
    EXPECT_EQ(window.updateBlockReason(), busy);
    panel.deletionRunning() = false;

    // A busy tab-open coordinator comes after the import.
    auto* openCoordinator = new ShapeDialogOpenCoordinator(&window);
    auto release = std::make_shared<std::atomic<bool>>(false);
    // The builder waits in a loop until released, which keeps the coordinator busy. It must run
    // off the GUI thread, or start() would not return. The flag is captured as a shared pointer,
    // so it remains valid for as long as the builder is held.
    openCoordinator->setBuilderForTest([release](const KLayoutDisplaySourceRequest&) {
        while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return KLayoutDisplaySourceResult{};
    });
    openCoordinator->start(KLayoutDisplaySourceRequest{}, [](std::uint64_t, KLayoutDisplaySourceResult) {},
                           [](std::uint64_t, PersistentOpenProgressSnapshot) {});
    // Import and tab opening are both active now and the import is named. Ending the import first,
    // then the opening, uncovers the next reason and finally none.
    EXPECT_EQ(window.updateBlockReason(), importing);
    latch->store(true);
    ASSERT_TRUE(loopUntil([&] { return !coordinator->hasActiveWork(); }));
    EXPECT_EQ(window.updateBlockReason(), opening);
    release->store(true);
    ASSERT_TRUE(loopUntil([&] { return !openCoordinator->isBusy(); }));
    EXPECT_EQ(window.updateBlockReason(), "");

    // Tabs in order: a preview (ingest pending, or no database or table
    // name) blocks; unsaved edits on the same tab are named first.
    ShapeDrawDialog* stored = probe.tabs().back();
    // From here to the reset below the ingest stays pending, so the preview reason applies during
    // the whole editing part and can be seen to give way to the unsaved edits.
    stored->setGdsIngestState("task-1", GdsIngestState(1));
    EXPECT_EQ(window.updateBlockReason(), preview);
    auto& session = ShapeDrawDialogEditProbe::session(*stored);
    ASSERT_GT(stored->displayDocument().shapeCount(), 0u);
    session.emplace(1, stored->displayDocument(), 0);
    ASSERT_TRUE(session->beginEdit());
    // The working document is pushed back unchanged: a recorded edit step is enough for unsaved
    // edits, and no shape has to differ. The editing flag is set by hand next, because the session
    // was put into the tab without its usual start.
    ASSERT_TRUE(session->pushEdit(*session->workingDocument()));
    ShapeDrawDialogEditProbe::editing(*stored) = true;
    ASSERT_TRUE(stored->hasUnsavedEdits());
    EXPECT_EQ(window.updateBlockReason(), unsaved);
    ShapeDrawDialogEditProbe::editing(*stored) = false;
    session.reset();
    stored->setGdsIngestState("task-1", GdsIngestState(0));
    EXPECT_EQ(window.updateBlockReason(), "");

    for (const auto& [database, table] : std::vector<std::pair<std::string, std::string>>{{"", "T"}, {"d", ""}}) {
        windowtest::TabSpec spec;
        spec.database = database;
        spec.layerSet = table;
        ShapeDrawDialog* tab = windowtest::makeTab(spec);
        // Written on the view state as well, so the name is empty there whatever the constructor
        // made of it.
        tab->viewState().databaseName = QString::fromStdString(database);
        tab->viewState().tableName = QString::fromStdString(table);
        // Sent through the panel's signal, so the tab reaches the window over the connection a
        // real open uses.
        emit probe.databaseManager()->DrawDailogUICreated(tab);
        EXPECT_EQ(window.updateBlockReason(), preview) << database << "/" << table;
        window.closeLayoutTab(probe.layoutTabs()->indexOf(tab));
        windowtest::flushDeletes();
        EXPECT_EQ(window.updateBlockReason(), "");
    }
    EXPECT_TRUE(scene.responder.questions().empty());
}
TEST(WorkspaceSnapshot, UpdateBlockReasonFirstRuleWins) {
    tvtest::expectChildPassed(tvtest::runChild("WorkspaceUpdateBlockReason"));
}

// --- the automatic open of the command line ------------------------------------------

TV_CHILD_TEST(WorkspaceLaunchRequests) {
    app();
    writeLayerDatabase("alpha");
    tvtest::TempDir dir;
    MainWinView window;
    window.show();
    MainWinViewProbe probe{window};

    {
        tvtest::ModalResponder responder({QMessageBox::Ok});
        // The first argument is the program name, as in a real command line, and is not part of
        // the request.
        runLaunchRequest(&window, parseLaunchRequest({"tarvelo", "--open-shape", "alpha", "EBW_alpha_Layer_1"}));
        ASSERT_TRUE(loopUntil([&] { return !probe.databaseManager()->isOpenNowRunning(); }));
        loopFor(20);
        EXPECT_TRUE(responder.questions().empty());
        EXPECT_EQ(keysOf(probe), (std::vector<QString>{dbKey("alpha")}));
        // Four of the database's eight squares lie on layer 1. The document must already be filled
        // when the open ends, without a further wait.
        EXPECT_EQ(probe.tabs().front()->displayDocument().shapeCount(), 4u) << "handed over opened";
    }
    {
        tvtest::ModalResponder responder({QMessageBox::Ok});
        // The database exists but has no layout called "beta". One message is expected, and the
        // window must stay open and visible with its earlier tab.
        runLaunchRequest(&window, parseLaunchRequest({"tarvelo", "--open-shape", "alpha", "beta"}));
        loopFor(20);
        ASSERT_EQ(responder.questions().size(), 1u);
        EXPECT_EQ(responder.questions()[0].title, "自动打开失败");
        EXPECT_EQ(responder.questions()[0].text, "未找到图形：alpha:beta");
        EXPECT_EQ(window.layoutTabCount(), 1);
        EXPECT_TRUE(window.isVisible());
    }

    // A GDS file on the command line: a native preview tab, not yet ingested.
    const fs::path gds = dir.path() / "chip.gds";
    tvtest::writeGdsFile(gds, tvtest::importableGdsHierarchy());
    {
        tvtest::ModalResponder responder({QMessageBox::Ok});
        runLaunchRequest(&window, parseLaunchRequest({"tarvelo", "--open-gds-preview", QString::fromStdString(gds.string())}));
        // The "alpha" tab is still open, so the preview is the second tab, at index 1.
        ASSERT_TRUE(loopUntil([&] { return window.layoutTabCount() == 2; }));
        ShapeDrawDialog* preview = probe.tabs().back();
        EXPECT_TRUE(preview->isGdsIngestPending());
        // The text combines the preview and not-ingested marks with "chip", from the file name,
        // and "TOP", the name of the cell.
        EXPECT_EQ(probe.layoutTabs()->tabText(1), "预览 · 未入库 · chip · TOP");
        EXPECT_EQ(probe.activeTab().data(), preview);
        EXPECT_EQ(window.updateBlockReason(), "请先入库或关闭当前临时预览。");
        EXPECT_TRUE(responder.questions().empty());
    }
    {
        tvtest::ModalResponder responder({QMessageBox::Ok});
        runLaunchRequest(&window, parseLaunchRequest({"tarvelo", "--open-gds-preview", "/nowhere/missing.gds"}));
        loopFor(20);
        ASSERT_EQ(responder.questions().size(), 1u);
        EXPECT_EQ(responder.questions()[0].title, "自动打开失败");
        // Only checked to be non-empty, so the wording of the reason can change without breaking
        // this test.
        EXPECT_FALSE(responder.questions()[0].text.isEmpty());
    }
}
TEST(WorkspaceSnapshot, LaunchRequestsOpenAtStart) {
    tvtest::expectChildPassed(tvtest::runChild("WorkspaceLaunchRequests"));
}
