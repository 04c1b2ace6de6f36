// The tab frame: document keys, construction in both canvas modes, the
// meta-object's signal and slot order, re-binding, focus and first-frame
// signals, the persistent selection entry and the teardown order.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFocusEvent>
#include <QLayout>
#include <QMetaMethod>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QVBoxLayout>

#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <atomic>
#include <chrono>
#include <thread>

#include "CanvasHostTestSupport.h"
#include "ShapeDrawDialogProbe.h"
#include "TabsTestSupport.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"
#include "display/DisplaySourceAvailability.h"
#include "tabs/ShapeDialogOpenCoordinator.h"
#include "tabs/ShapeDrawDialog.h"


namespace {

using P = ShapeDrawDialogProbe;

// Only the fields that tell sources apart are filled in; the remaining ones keep the defaults of
// DBIndexEntry.
DBIndexEntry descriptor(const std::string& kind, const std::string& path, const std::string& cell = "",
                        int type = 0) {
    DBIndexEntry entry;
    entry.sourceKind = kind;
    entry.sourcePath = path;
    entry.sourceCellName = cell;
    entry.desc.mType = type;
    return entry;
}

// With the default entry the tab has no source path, which is enough for tests that set the mode
// themselves.
std::unique_ptr<ShapeDrawDialog> makeTab(int mode, const DBIndexEntry& entry = DBIndexEntry()) {
    tabtest::app();
    return std::make_unique<ShapeDrawDialog>(entry, nullptr, "chip", "chip_Layer_1", mode, nullptr);
}

// Cell TOP with one square of 1000 pm per id on layer 1, as the view can
// install it.
DisplayDocument installableDocument(const std::vector<std::uint64_t>& ids) {
    DisplayDocument document("TOP");
    document.addCell("TOP", ShapeSyncState::Synced);
    for (std::uint64_t id : ids) {
        DisplayShapeId shape;
        shape.displayId = id;
        shape.source = "edb";
        shape.layer = 1;
        shape.cellName = "TOP";
        shape.instancePath = "TOP";
        // The display id is reused as the first field of the occurrence, so shapes with different
        // ids also have different occurrences.
        shape.occurrences.push_back({static_cast<std::int64_t>(id), "TOP", "TOP", 1, 0});
        // Every square lies at the same place. Tests that use this document can tell shapes apart
        // by id, not by position.
        shape.minX = shape.minY = 0;
        shape.maxX = shape.maxY = 1000;
        EXPECT_TRUE(document.addShape(shape));
        // Geometry is stored separately from the shape record and tied to it by the display id, so
        // the shape is added first. The outline repeats the box set above: 0 to 1000 on both axes.
        DisplayShapeGeometry geometry;
        geometry.displayId = id;
        geometry.shapeType = 2;
        geometry.primaryPart.kind = 3;
        geometry.primaryPart.closed = true;
        geometry.primaryPart.outline = {{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}};
        EXPECT_TRUE(document.setShapeGeometry(geometry));
    }
    return document;
}

// Starting at methodOffset() leaves out what QWidget and QObject declare, and walking upward by
// index keeps the order of the meta-object. The access filter keeps non-public methods out of the
// list.
QStringList methodNames(const QMetaObject& meta, QMetaMethod::MethodType type) {
    QStringList names;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        if (method.methodType() == type && method.access() == QMetaMethod::Public) {
            // Signatures come in Qt's normalized form, without spaces after commas, and the
            // expected lists have to be written the same way.
            names << QString::fromLatin1(method.methodSignature());
        }
    }
    return names;
}

// The key decides whether two descriptors mean the same document, so each source kind is checked
// for the parts that go into it and for how its path is normalized.
TEST(ShapeDrawDialog, ComputeDocumentKeyTable) {
    tabtest::app();
    tvtest::TempDir dir;
    const std::filesystem::path real = dir.path() / "real.edb";
    tvtest::writeFile(real, "edb");
    const std::filesystem::path link = dir.path() / "link.edb";
    std::filesystem::create_symlink(real, link);
    // canonicalFilePath() returns an empty string for a file that does not exist, so the file must
    // already have been written. It also resolves links in the temporary directory itself.
    const QString realCanonical = QFileInfo(QString::fromStdString(real.string())).canonicalFilePath();
    // A missing file has no canonical path, so the expected key uses the absolute one, built from
    // the current directory.
    const QString missingAbsolute = QDir::current().absoluteFilePath("missing-file.edb");
    // This file is never created, so its absolute path is expected. Its name contains the place
    // markers of QString::arg, which chained substitutions would replace by mistake.
    const std::string percentPath = (dir.path() / "a%2b%1.gds").string();
    const QString percentAbsolute = QString::fromStdString(percentPath);

    struct Case {
        const char* name;
        DBIndexEntry entry;
        QString expected;
    };
    // The key starts with the kind. For edb the path follows; for gds the path, cell and database;
    // for cif the path, database and table; for db the database, table and type name. Type 0 gives
    // Org, 1 gives Single and 7 gives Illegal. The kind is matched with case, so "GDS" is treated
    // as db.
    const Case cases[] = {
        {"edb, missing file: absolute path", descriptor("edb", "missing-file.edb"), "edb:" + missingAbsolute},
        {"edb, symbolic link resolved", descriptor("edb", link.string()), "edb:" + realCanonical},
        {"gds with a cell", descriptor("gds", real.string(), "TOP"), "gds:" + realCanonical + ":TOP:chip"},
        {"GDS falls to db", descriptor("GDS", real.string(), "TOP", 0), "db:chip:chip_Layer_1:MultilayersTypeOrg"},
        {"cif", descriptor("cif", real.string()), "cif:" + realCanonical + ":chip:chip_Layer_1"},
        {"db type 0", descriptor("db", "", "", 0), "db:chip:chip_Layer_1:MultilayersTypeOrg"},
        {"db type 1", descriptor("db", "", "", 1), "db:chip:chip_Layer_1:MultilayersTypeSingle"},
        {"db type 7", descriptor("db", "", "", 7), "db:chip:chip_Layer_1:MultilayersTypeIllegal"},
        {"a path holding %2 and %1", descriptor("gds", percentPath, "C%1"), "gds:" + percentAbsolute + ":C%1:chip"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ShapeDrawDialog::computeDocumentKey(c.entry, "chip", "chip_Layer_1"), c.expected) << c.name;
    }
    // The database is named "%2" and the table "%1". Replacing markers one after another would put
    // the table name where the database belongs; the expected key keeps both exactly as given.
    EXPECT_EQ(ShapeDrawDialog::computeDocumentKey(descriptor("db", ""), "%2", "%1"), "db:%2:%1:MultilayersTypeOrg")
        << "names holding markers are not substituted again";
    // Two databases made from one file are two layouts.
    EXPECT_NE(ShapeDrawDialog::computeDocumentKey(descriptor("gds", real.string(), "TOP"), "chip", "TOP"),
              ShapeDrawDialog::computeDocumentKey(descriptor("gds", real.string(), "TOP"), "chip_2", "TOP"));
}

// Position and text are shared by both modes; visibility, enabled state and tooltip have a column
// for each.
struct ButtonExpectation {
    const char* name;
    QRect geometry;
    const char* text;
    bool visibleMode0;
    bool enabledMode0;
    const char* tooltipMode0;
    bool visibleMode1;
    bool enabledMode1;
    const char* tooltipMode1;
};

// What the edit buttons show once construction has computed their state.
const char* const kNoSelection = "persistent edit requires synced visible selection";
// The text says that deletion is not available yet. The same words are expected later in the
// property that a click on the delete button sets.
const char* const kDeleteBlocked = "删除功能暂未开放";
const char* const kPending = "P6 Candidate B visibility is pending acceptance";

// The rows stand in creation order, which expectButtons checks by index. Most buttons are 88 wide
// with a gap of 8, giving x = 8, 104, 200 and 296; the second row starts at y = 8 + 28 + 8 = 44.
// The edit and save buttons share the corner (8, 8), so they must not be visible together.
const ButtonExpectation kButtons[] = {
    {"editModeButton", {8, 8, 72, 28}, "编辑", true, false, kNoSelection, true, false, ""},
    {"gdsIngestActionButton", {88, 8, 96, 28}, "开始入库", false, false, "", false, false, ""},
    {"saveEditButton", {8, 8, 88, 28}, "保存编辑", false, false, "", false, false, ""},
    {"cancelEditButton", {104, 8, 88, 28}, "取消编辑", false, false, "", false, false, ""},
    {"deleteEditShapeButton", {200, 8, 88, 28}, "删除图形", false, false, kDeleteBlocked, false, false, kDeleteBlocked},
    {"insertCutResultButton", {296, 8, 96, 28}, "插入结果", false, false, "", false, false, ""},
    {"undoEditButton", {8, 44, 88, 28}, "撤销", false, false, "", false, false, ""},
    {"redoEditButton", {104, 44, 88, 28}, "重做", false, false, "", false, false, ""},
    {"hideSelectedOccurrenceButton", {200, 44, 88, 28}, "隐藏选中", false, false, kPending, false, true, ""},
    {"showHiddenOccurrenceButton", {296, 44, 96, 28}, "恢复隐藏", false, false, kPending, false, true, ""},
};

void expectButtons(ShapeDrawDialog& tab, int mode) {
    // Searching direct children only keeps out buttons that belong to the canvas or other nested
    // widgets, so the count of ten is the tab's own.
    const QList<QPushButton*> buttons = tab.findChildren<QPushButton*>(Qt::FindDirectChildrenOnly);
    // Must be fatal, as the loop indexes the list up to 9. It leaves this helper but not the
    // calling test.
    ASSERT_EQ(buttons.size(), 10);
    for (int i = 0; i < 10; ++i) {
        const ButtonExpectation& e = kButtons[i];
        EXPECT_EQ(buttons[i]->objectName(), e.name) << "creation order " << i;
        QPushButton* button = tab.findChild<QPushButton*>(e.name);
        ASSERT_NE(button, nullptr) << e.name;
        EXPECT_EQ(button->geometry(), e.geometry) << e.name;
        EXPECT_EQ(button->text(), QString::fromUtf8(e.text)) << e.name;
        // isHidden() reports the explicit setting, whereas isVisible() would be false for every
        // button as long as the tab itself has not been shown.
        EXPECT_EQ(!button->isHidden(), mode == 0 ? e.visibleMode0 : e.visibleMode1) << e.name << " mode " << mode;
        EXPECT_EQ(button->isEnabled(), mode == 0 ? e.enabledMode0 : e.enabledMode1) << e.name << " mode " << mode;
        EXPECT_EQ(button->toolTip(), QString::fromUtf8(mode == 0 ? e.tooltipMode0 : e.tooltipMode1)) << e.name;
    }
}

TEST(ShapeDrawDialog, ConstructionInBothModes) {
    tvtest::TempDir dir;
    for (int mode : {0, 1}) {
        // The database file is never created, so both modes are built on a missing source. An
        // explicit mode is used as given and does not fall back to the other one.
        auto tab = makeTab(mode, descriptor("db", (dir.path() / "absent.db").string()));
        SCOPED_TRACE(mode);
        expectButtons(*tab, mode);
        EXPECT_EQ(tab->objectName(), "ShapeDrawDialog");
        EXPECT_EQ(tab->windowTitle(), "chip:chip_Layer_1");
        EXPECT_EQ(tab->tabTitle(), "chip:chip_Layer_1");
        EXPECT_EQ(tab->documentKey(), "db:chip:chip_Layer_1:MultilayersTypeOrg");
        EXPECT_EQ(tab->canvasMode(), mode);
        EXPECT_EQ(tab->focusPolicy(), Qt::StrongFocus);
        EXPECT_TRUE(tab->testAttribute(Qt::WA_MouseTracking));
        EXPECT_NE(tab->openCoordinator(), nullptr);
        EXPECT_EQ(tab->openCoordinator()->parent(), tab.get());
        // Compares addresses: the view state points at the tab's own document and not at a copy,
        // so replacing the contents in place keeps the binding valid.
        EXPECT_EQ(tab->viewState().boundSource(), &tab->displayDocument());
        EXPECT_EQ(tab->displayDocument().topCellName(), "top");
        // Both refer to the same layer description, so a change made through one is seen through
        // the other.
        EXPECT_EQ(tab->layerSet(), tab->viewState().layerDesc);
        EXPECT_FALSE(tab->isGdsSource());
        if (mode == 0) {
            KLayoutPersistentCanvasHost* host = tab->persistentCanvasHost();
            ASSERT_NE(host, nullptr);
            EXPECT_EQ(host->parentWidget(), tab.get());
            EXPECT_EQ(host->focusPolicy(), Qt::StrongFocus);
            auto* layout = qobject_cast<QVBoxLayout*>(tab->layout());
            ASSERT_NE(layout, nullptr);
            EXPECT_EQ(layout->count(), 1);
            EXPECT_EQ(layout->spacing(), 0);
            EXPECT_EQ(layout->contentsMargins(), QMargins(0, 0, 0, 0));
            // The layout gives the host its size once the tab is shown and events have been
            // processed; before that the geometry check would see a default size.
            tab->resize(640, 480);
            tab->show();
            QCoreApplication::processEvents();
            EXPECT_EQ(host->geometry(), tab->rect()) << "the host fills the tab";
            // Qt paints sibling widgets in child order, later ones on top. The host therefore
            // needs a lower index than the buttons, or it would cover them.
            EXPECT_EQ(tab->children().indexOf(host) < tab->children().indexOf(tab->findChild<QPushButton*>("editModeButton")),
                      true)
                << "the host lies below the buttons";
            EXPECT_TRUE(tab->sourceUnavailableMessage().isEmpty());
        } else {
            EXPECT_EQ(tab->persistentCanvasHost(), nullptr);
            EXPECT_EQ(tab->layout(), nullptr);
            // The expected text comes from the availability check itself, so the wording can
            // change freely. The following check rules out that both are empty.
            EXPECT_EQ(tab->sourceUnavailableMessage(),
                      checkDisplaySourceAvailable("db", QString::fromStdString((dir.path() / "absent.db").string())));
            EXPECT_FALSE(tab->sourceUnavailableMessage().isEmpty());
        }
    }
}

TEST(ShapeDrawDialog, OverloadChoosesTheModeBySourceAvailability) {
    tabtest::app();
    tvtest::TempDir dir;
    const std::filesystem::path file = dir.path() / "chip.db";
    // One letter is not a database, yet mode 0 is expected below. The choice of mode thus depends
    // on the file being there, not on its contents.
    tvtest::writeFile(file, "x");
    struct Case {
        const char* name;
        DBIndexEntry entry;
        int mode;
    };
    const Case cases[] = {
        {"readable database", descriptor("db", file.string()), 0},
        {"missing database", descriptor("db", (dir.path() / "none.db").string()), 1},
        {"empty descriptor", DBIndexEntry(), 1},
    };
    for (const Case& c : cases) {
        // The constructor without a mode argument is the one tested: it picks 0 for an available
        // source, and otherwise 1, which has no host.
        ShapeDrawDialog tab(c.entry, nullptr, "chip", "t");
        EXPECT_EQ(tab.canvasMode(), c.mode) << c.name;
        EXPECT_EQ(tab.persistentCanvasHost() != nullptr, c.mode == 0) << c.name;
    }
}

TEST(ShapeDrawDialog, AModeZeroTabBuiltOffTheGuiThreadHasNoHost) {
    tabtest::app();
    bool hostMissing = false;
    bool buttonsWithoutCanvas = false;
    // The tab is created and destroyed inside the thread, so the findings are copied into flags
    // that outlive it.
    std::thread worker([&] {
        ShapeDrawDialog tab(DBIndexEntry(), nullptr, "chip", "t", 0, nullptr);
        hostMissing = tab.persistentCanvasHost() == nullptr && tab.layout() == nullptr;
        QPushButton* edit = tab.findChild<QPushButton*>("editModeButton");
        QPushButton* save = tab.findChild<QPushButton*>("saveEditButton");
        // Unlike a normal mode-0 tab, the edit button gives the missing canvas as its reason ("the
        // current canvas is unavailable") and not the missing selection.
        buttonsWithoutCanvas = edit != nullptr && !edit->isHidden() && !edit->isEnabled() &&
                           edit->toolTip() == QStringLiteral("当前画布不可用") && save != nullptr && save->isHidden();
        EXPECT_FALSE(tab.selectDisplayIds({}, false)) << "no host";
    });
    // The flags are plain bools; joining first makes the thread's writes visible here and ends the
    // tab's life before the checks.
    worker.join();
    EXPECT_TRUE(hostMissing);
    EXPECT_TRUE(buttonsWithoutCanvas);
}

TEST(ShapeDrawDialog, SignalsAndSlotsInMetaObjectOrder) {
    const QMetaObject& meta = ShapeDrawDialog::staticMetaObject;
    // The whole list is compared in order, so adding, renaming or moving a signal fails here. Code
    // that addresses methods by index depends on that order.
    EXPECT_EQ(methodNames(meta, QMetaMethod::Signal),
              (QStringList{"workflowContextChanged()", "identityChanged(QString,QString)",
                           "aboutToBeDestroyed(ShapeDrawDialog*)",
                           "activated(ShapeDrawDialog*,DrawDailogUIOperatedEventType)", "displayDocumentChanged()",
                           "firstFrameReady()", "persistentOpenReady()", "persistentOpenProgress(QString,int,bool)",
                           "persistentOpenFailed(QString)", "gdsStartIngestRequested(QString)",
                           "gdsReingestRequested(QString)", "gdsRefreshRetryRequested()",
                           "exposureExportRequested()"}));
    EXPECT_EQ(methodNames(meta, QMetaMethod::Slot),
              (QStringList{"ToUpdate()", "jumpToCoord()", "jumpToWorkArea()", "setMinBoundAsWorkArea()",
                           "useOrCancelsWorkArea()", "showOrHideMousePoint()", "showOrHideCoord()",
                           "showOrHideGrid()", "showOrHideID()", "showOrHideLegend()", "selectOrMagnifier()",
                           "showOrHideTime()"}));
    EXPECT_EQ(meta.method(meta.methodOffset()).name(), "workflowContextChanged") << "signals come first";
}

TEST(ShapeDrawDialog, RebindSourceTouchesOnlyIdentityAndSourceStrings) {
    tvtest::TempDir dir;
    DBIndexEntry entry = descriptor("gds", (dir.path() / "a.gds").string(), "TOP");
    entry.Name = "chip";
    // These starting values differ from the ones in the second descriptor (true against false, 5
    // against 77), so a field copied by mistake would show.
    entry.useWorkArea = true;
    entry.MainFieldWidth = 5;
    entry.layer = 3;
    auto tab = makeTab(1, entry);
    ASSERT_TRUE(tab->isGdsSource());
    QSignalSpy identity(tab.get(), &ShapeDrawDialog::identityChanged);
    const QString key = tab->documentKey();
    // The signal is sent even when nothing changes. A receiver has to cope with an old key that
    // equals the new one.
    tab->rebindSource(entry, "chip", "chip_Layer_1");
    ASSERT_EQ(identity.count(), 1);
    EXPECT_EQ(identity[0][0].toString(), key);
    EXPECT_EQ(identity[0][1].toString(), key) << "the same descriptor: two equal keys";

    DBIndexEntry other = descriptor("db", (dir.path() / "b.db").string(), "cellB");
    other.tableName = "tb";
    other.layer = 9;
    other.coordinateUnitPm = 1000;
    other.useWorkArea = false;
    other.MainFieldWidth = 77;
    other.desc.addLayer(9, "other", "set_Layer_9");
    tab->rebindSource(other, "other", "set");
    ASSERT_EQ(identity.count(), 2);
    // The kind is now db, so the path and cell drop out of the key and the new database and table
    // names take their place.
    EXPECT_EQ(identity[1][1].toString(), "db:other:set:MultilayersTypeOrg");
    const CanvasViewState& s = tab->viewState();
    EXPECT_EQ(tab->tabTitle(), "other:set");
    EXPECT_EQ(tab->windowTitle(), "other:set");
    EXPECT_EQ(s.databaseName, "other");
    EXPECT_EQ(s.tableName, "set");
    EXPECT_EQ(s.sourceKind, "db");
    EXPECT_EQ(s.sourceCellName, "cellB");
    EXPECT_EQ(s.sourceTableName, "tb");
    EXPECT_EQ(s.layer, 9);
    EXPECT_EQ(s.coordinateUnitPm, 1000);
    ASSERT_NE(s.layerDesc, nullptr);
    // Compared as JSON because the tab need not hold the same object as the descriptor, just the
    // same layers and tables.
    EXPECT_EQ(s.layerDesc->toJson(), other.desc.toJson()) << "the record's layers and their tables";
    EXPECT_EQ(tab->reingestSourcePath(), QString::fromStdString(other.sourcePath));
    EXPECT_TRUE(s.useWorkArea) << "not touched";
    EXPECT_EQ(s.mainFieldWidth, 5) << "not touched";
    // The source kind in the view state already reads "db", so this answer is not derived from it.
    // Code after a rebind must not treat the two as interchangeable.
    EXPECT_TRUE(tab->isGdsSource()) << "not touched";
    EXPECT_EQ(tab->canvasMode(), 1);
}

TEST(ShapeDrawDialog, FocusAndFirstFrameSignals) {
    auto tab = makeTab(0);
    ASSERT_NE(tab->persistentCanvasHost(), nullptr);
    // The spy stores arguments as QVariant, which needs the enum known to the meta-type system
    // before the signal is recorded.
    qRegisterMetaType<DrawDailogUIOperatedEventType>();
    QSignalSpy activated(tab.get(), &ShapeDrawDialog::activated);
    // The events are sent straight to the tab, so the test does not depend on whether the window
    // system really grants focus.
    for (int i = 0; i < 2; ++i) {
        QFocusEvent in(QEvent::FocusIn);
        QFocusEvent out(QEvent::FocusOut);
        QCoreApplication::sendEvent(tab.get(), &in);
        QCoreApplication::sendEvent(tab.get(), &out);
    }
    ASSERT_EQ(activated.count(), 2) << "focus in each time, focus out never";
    for (const QList<QVariant>& args : activated) {
        EXPECT_EQ(args[1].value<DrawDailogUIOperatedEventType>(), DrawDailogUIOperatedEventType::FocusGained);
    }

    QSignalSpy firstFrame(tab.get(), &ShapeDrawDialog::firstFrameReady);
    QSignalSpy ready(tab.get(), &ShapeDrawDialog::persistentOpenReady);
    // The host's signal is emitted by hand, twice, without a real frame. The second one must not
    // produce another firstFrameReady.
    emit tab->persistentCanvasHost()->firstVisiblePresent(1, 10);
    emit tab->persistentCanvasHost()->firstVisiblePresent(2, 10);
    EXPECT_EQ(firstFrame.count(), 1) << "once per tab";
    EXPECT_EQ(ready.count(), 0) << "the six open conditions do not hold";
    EXPECT_TRUE(tab->openReadiness().firstFramePresented);

    // This refers to the tab's own record. Five of the six conditions are set here, the frame flag
    // is already set by the signal above, and layerStylesRestored is left out to show that a
    // single gap holds the signal back.
    PersistentOpenReadiness& r = tab->openReadiness();
    r.resultReceived = r.canvasOpened = r.documentApplied = r.selectionAvailable = r.dataValidated = true;
    tab->emitPersistentOpenReadyIfComplete();
    EXPECT_EQ(ready.count(), 0) << "one condition still missing";
    r.layerStylesRestored = true;
    // Two calls and one more frame follow with everything fulfilled. The count must stay at 1, so
    // the tab has to remember that it has already reported.
    tab->emitPersistentOpenReadyIfComplete();
    tab->emitPersistentOpenReadyIfComplete();
    emit tab->persistentCanvasHost()->firstVisiblePresent(3, 10);
    EXPECT_EQ(ready.count(), 1) << "once per open";
    EXPECT_EQ(firstFrame.count(), 1);

    // A fresh spy leaves the earlier focus activations out of the count. A document change is
    // passed on as an activation of type ViewChanged.
    QSignalSpy changed(tab.get(), &ShapeDrawDialog::activated);
    emit tab->displayDocumentChanged();
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][1].value<DrawDailogUIOperatedEventType>(), DrawDailogUIOperatedEventType::ViewChanged);

    // The button is never enabled; a click that reaches it only records the block.
    QPushButton* remove = tab->findChild<QPushButton*>("deleteEditShapeButton");
    EXPECT_FALSE(remove->isEnabled());
    // click() does nothing on a disabled button, so the button is enabled by force to reach its
    // handler.
    remove->setEnabled(true);
    remove->click();
    EXPECT_EQ(tab->property("persistentDeleteBlockedStage").toString(), "删除功能暂未开放");
}

TEST(ShapeDrawDialog, SelectDisplayIdsRefusalsAndSerial) {
    auto legacy = makeTab(1);
    // Shape 3 really exists in this document, so the refusal is due to the mode and not to an
    // unknown id.
    P::document(*legacy) = tabtest::makeDocument({{.id = 3, .maxX = 10, .maxY = 10}});
    EXPECT_FALSE(legacy->selectDisplayIds({3}, false)) << "mode 1";

    auto tab = makeTab(0);
    KLayoutPersistentCanvasHost* host = tab->persistentCanvasHost();
    ASSERT_NE(host, nullptr);
    // The document is assigned in place through this reference. Its address stays the same, which
    // matters because the host is later given a pointer to it.
    DisplayDocument& document = P::document(*tab);
    document = installableDocument({3, 5});
    EXPECT_FALSE(tab->selectDisplayIds({3}, false)) << "selection unavailable: nothing installed";

    tab->resize(400, 300);
    tab->show();
    host->setDocumentActive(true);
    std::shared_ptr<const KLayoutSourceIdentityIndex> index;
    QString error;
    bool reload = false;
    // The install hands back the identity index through an out-parameter. It does not make
    // selection available by itself here: the test then binds the document and stores the index
    // and its alignment flag on the host.
    ASSERT_TRUE(host->installDocument(document, 1000, index, &error, &reload)) << error.toStdString();
    CanvasHostProbe::boundDocument(*host) = &document;
    host->hostSideRecord().identityIndex = index;
    host->hostSideRecord().identityAligned = true;
    // Checked first so that each refusal in the table below comes from the step's own condition
    // and not from an incomplete setup.
    ASSERT_TRUE(host->checkSelectionAvailable().ok) << host->checkSelectionAvailable().message.toStdString();

    qRegisterMetaType<DrawDailogUIOperatedEventType>();
    QSignalSpy activated(tab.get(), &ShapeDrawDialog::activated);
    struct Step {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::uint64_t> ids;
        bool accepted;
    };
    CanvasViewState& state = tab->viewState();
    // The steps run in order on one tab and their changes carry over, so each one lifts the
    // previous obstacle before adding its own. In {3, 99} the valid id does not help: one unknown
    // id refuses the whole request. The empty list is accepted and clears the selection.
    const Step steps[] = {
        {"accepted", [] {}, {5, 3}, true},
        {"magnifier mode", [&] { state.selectOrMagnifier = false; }, {3}, false},
        {"select mode with Control held", [&] { state.selectOrMagnifier = true; state.ctrlHeld = true; }, {3}, false},
        {"refresh failed", [&] { state.ctrlHeld = false; P::setIngestState(*tab, 7); }, {3}, false},
        {"unknown id", [&] { P::setIngestState(*tab, 0); }, {3, 99}, false},
        {"id 0", [] {}, {0}, false},
        {"id 2^64-1", [] {}, {std::numeric_limits<std::uint64_t>::max()}, false},
        {"clear", [] {}, {}, true},
    };
    std::uint64_t serial = 0;
    for (const Step& step : steps) {
        step.arrange();
        EXPECT_EQ(tab->selectDisplayIds(step.ids, false), step.accepted) << step.name;
        // Refused requests leave the serial alone and send no activation. The first step makes it
        // 1, the six refusals keep it there and the clear makes it 2.
        if (step.accepted) ++serial;
        EXPECT_EQ(tab->selectionSerial(), serial) << step.name;
        EXPECT_EQ(activated.count(), static_cast<int>(serial)) << step.name;
    }
    EXPECT_EQ(activated[0][1].value<DrawDailogUIOperatedEventType>(), DrawDailogUIOperatedEventType::SelectionChanged);
    EXPECT_TRUE(tab->selectedShapesSnapshot().empty());

    ASSERT_TRUE(tab->selectDisplayIds({3}, false));
    tab->clearPersistentSelection();
    EXPECT_TRUE(tab->selectedShapesSnapshot().empty());
    // One step for the selection and one for clearing it, so the serial goes from 2 to 4. Clearing
    // counts as a change of its own.
    EXPECT_EQ(tab->selectionSerial(), serial + 2);
}

TEST(ShapeDrawDialog, DestructionEmitsFirstThenCancelsAndStopsTheHost) {
    auto tab = makeTab(0);
    // QPointer becomes null when its object is destroyed, so the handlers below can test the
    // coordinator during the teardown without touching a dead object.
    QPointer<KLayoutPersistentCanvasHost> host = tab->persistentCanvasHost();
    QPointer<ShapeDialogOpenCoordinator> coordinator = tab->openCoordinator();
    ASSERT_TRUE(host);
    ASSERT_TRUE(coordinator);
    ASSERT_NE(host->canvasWidget(), nullptr);
    const std::uint64_t generation = coordinator->currentGeneration();
    std::vector<std::string> steps;
    // The coordinator raises its generation when it cancels. A number above the one taken before
    // the teardown therefore marks a step as happening after the cancellation.
    const auto cancelled = [&] {
        return coordinator && coordinator->currentGeneration() > generation ? " (cancelled)" : "";
    };
    QObject::connect(tab.get(), &ShapeDrawDialog::aboutToBeDestroyed, [&](ShapeDrawDialog* dialog) {
        // Listeners may still use the dialog in this signal, so host, view, coordinator and
        // document must all be intact. It has to be emitted before the destructor takes anything
        // apart.
        const bool whole = dialog->persistentCanvasHost() == host.data() && host->view() != nullptr &&
                           dialog->openCoordinator() == coordinator.data() &&
                           dialog->displayDocument().topCellName() == "top";
        steps.push_back(std::string("aboutToBeDestroyed") + (whole ? " whole" : "") + cancelled());
    });
    // The canvas widget goes away while the host shuts down, ahead of the host object itself, so
    // its destroyed signal serves as the mark for the shutdown.
    QObject::connect(host->canvasWidget(), &QObject::destroyed,
                     [&] { steps.push_back(std::string("host shut down") + cancelled()); });
    QObject::connect(host.data(), &QObject::destroyed, [&] { steps.push_back("host deleted"); });
    QObject::connect(coordinator.data(), &QObject::destroyed, [&] { steps.push_back("coordinator deleted"); });
    // Everything happens inside this call. The first entry carries no "(cancelled)" and the second
    // does, which places the cancellation between the signal and the shutdown; the host is deleted
    // before the coordinator.
    tab.reset();
    EXPECT_EQ(steps, (std::vector<std::string>{"aboutToBeDestroyed whole", "host shut down (cancelled)",
                                               "host deleted", "coordinator deleted"}));
}

TEST(ShapeDrawDialog, DestructionCancelsARunningOpenWorker) {
    auto tab = makeTab(0);
    ShapeDialogOpenCoordinator* coordinator = tab->openCoordinator();
    ASSERT_NE(coordinator, nullptr);
    // Written by the worker thread and read by the test thread, hence atomic.
    std::atomic<bool> running{false};
    std::atomic<bool> sawCancel{false};
    coordinator->setBuilderForTest([&](const KLayoutDisplaySourceRequest& request) {
        running = true;
        // Ends only when the open is cancelled; the limit keeps a broken
        // build from hanging.
        for (int i = 0; i < 20000 && !(request.isCancelled && request.isCancelled()); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Asked again after the loop, because the loop can also end at its limit; only a real
        // cancellation makes this true.
        sawCancel = request.isCancelled && request.isCancelled();
        return KLayoutDisplaySourceResult();
    });
    KLayoutDisplaySourceRequest request;
    request.sourceKind = "edb";
    int results = 0;
    coordinator->start(request, [&](std::uint64_t, KLayoutDisplaySourceResult) { ++results; }, {});
    // The tab must not be destroyed until the builder is really running, otherwise the test would
    // cancel an open that had not begun.
    ASSERT_TRUE(tabtest::spinUntil([&] { return running.load(); }));
    EXPECT_TRUE(coordinator->isBusy());
    // The builder writes to local variables of this test by reference, so the destructor has to
    // wait for it. If it returned early, the flag checked next might still be false.
    tab.reset();
    EXPECT_TRUE(sawCancel.load()) << "the worker saw the cancellation before the tab was gone";
    EXPECT_EQ(results, 0) << "a cancelled open hands nothing over";
}

}  // namespace
