// Find by ID and batch dose of the selected-shape panel over real tabs and a
// fixture database, with question boxes answered by button.

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QProgressBar>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "widgets/ModalResponder.h"
#include "DoseMirrorRowHold.h"
#include "SelectedPropertyFixtures.h"
#include "display/ShapePropertySave.h"
#include "sidecar/SidecarFixture.h"
#include "spatialite/SqliteAuthorizerFault.h"

using namespace paneltest;

namespace {

// Database "chip": TOP/1 "chip_Layer_1" (12 rows), SUB/3 "sub_Layer_3"
// (9 rows), TOP/3 "chip_Layer_3" (2 rows). The tab shows rows 5, 9 and 12 of
// layer 1 (display ids 1..3) and row 9 of SUB/3 (display id 4).
class PanelScope : public testing::Test {
protected:
    void SetUp() override {
        database = writeSourceDatabase(root, "chip",
                                       {{"chip_Layer_1", "TOP", 1, 12}, {"sub_Layer_3", "SUB", 3, 9},
                                        {"chip_Layer_3", "TOP", 3, 2}});
        tab = tabShowing(database,
                         boundDocument({{"chip_Layer_1", 5}, {"chip_Layer_1", 9}, {"chip_Layer_1", 12},
                                        {"sub_Layer_3", 9, 3}, {"chip_Layer_3", 1, 3}, {"chip_Layer_3", 2, 3}}),
                         "chip", "TOP", 1);
        registry.registerTab(tab.get());
        panel = std::make_unique<SelectedProperty>(&registry);
        w = std::make_unique<PanelWidgets>(*panel);
    }

    std::vector<std::int64_t> selectedRows() const {
        std::vector<std::int64_t> rows;
        for (const auto& r : tab->viewState().selectedShapesSnapshot()) rows.push_back(r.shape.dbRowId);
        return rows;
    }
    void chooseCell(const QString& text) { w->cellScope->setCurrentIndex(w->cellScope->findText(text)); }
    void chooseLayer(const QString& text) { w->layerScope->setCurrentIndex(w->layerScope->findText(text)); }

    tvtest::DataRoot root;
    fs::path database;
    LayoutTabRegistry registry;
    std::unique_ptr<ShapeDrawDialog> tab;
    std::unique_ptr<SelectedProperty> panel;
    std::unique_ptr<PanelWidgets> w;
};

}  // namespace

TEST_F(PanelScope, ScopeTables) {
    struct Case {
        const char* cell;
        const char* layer;
        int mode;
        std::vector<std::string> tables;
    };
    const Case cases[] = {
        {"全部 Cell", "全部层", 2, {"sub_Layer_3", "chip_Layer_1", "chip_Layer_3"}},
        {"TOP", "层 1", 2, {"chip_Layer_1"}},
        {"TOP", "层 1", 1, {"chip_Layer_1", "chip_Layer_3"}},
        {"全部 Cell", "层 3", 2, {"sub_Layer_3", "chip_Layer_3"}},
        {"SUB", "层 1", 2, {}},
    };
    for (const Case& c : cases) {
        chooseCell(c.cell);
        chooseLayer(c.layer);
        EXPECT_EQ(panel->scopeTables(c.mode), c.tables) << c.cell << "/" << c.layer << "/" << c.mode;
    }
}

TEST_F(PanelScope, FindNextAndPrevious) {
    ASSERT_EQ(w->cellScope->currentText(), "TOP");
    ASSERT_EQ(w->layerScope->currentText(), "层 1");
    struct Step {
        const char* typed;
        QPushButton* PanelWidgets::*button;
        std::vector<std::int64_t> selected;  // empty: no selection change expected
        const char* status;                  // nullptr: not checked
    };
    const Step steps[] = {
        {"9", &PanelWidgets::find, {9}, nullptr},
        {"9", &PanelWidgets::next, {12}, nullptr},
        {"9", &PanelWidgets::previous, {5}, nullptr},
        {"12", &PanelWidgets::next, {}, "已到当前范围的边界。"},
        {"5", &PanelWidgets::previous, {}, "已到当前范围的边界。"},
        {"7", &PanelWidgets::find, {}, "当前画布和筛选范围内没有该 ID。"},
        {"x9", &PanelWidgets::find, {}, "请输入整数图形 ID。"},
        {" 12 ", &PanelWidgets::find, {12}, nullptr},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.typed);
        ASSERT_TRUE(tab->selectDisplayIds({}, false));
        w->searchId->setText(step.typed);
        ((*w).*step.button)->click();
        if (step.status != nullptr) {
            EXPECT_EQ(w->status->text(), step.status);
        }
        if (!step.selected.empty()) {
            EXPECT_EQ(selectedRows(), step.selected) << w->status->text().toStdString();
            EXPECT_EQ(w->searchId->text(), QString::number(step.selected.front()));
            EXPECT_EQ(w->value("图形 ID"), QString::number(step.selected.front())) << "the panel shows it";
        }
        if (QString(step.typed) == "12" && step.button == &PanelWidgets::next) {
            EXPECT_FALSE(w->next->isEnabled()) << "disabled at the boundary";
        }
    }
    EXPECT_TRUE(w->next->isEnabled()) << "the successful find enabled it again";
    w->searchId->setText("12");
    w->next->click();
    EXPECT_FALSE(w->next->isEnabled());
    chooseLayer("全部层");
    EXPECT_TRUE(w->next->isEnabled()) << "a scope change enables the steps";
}

TEST_F(PanelScope, AnIdInTwoTablesNeedsAScope) {
    chooseCell("全部 Cell");
    chooseLayer("全部层");
    w->searchId->setText("9");
    w->find->click();
    EXPECT_EQ(w->status->text(), "该 ID 在多个表中存在，请选择具体 Cell 和层。");
    chooseCell("SUB");
    w->find->click();
    ASSERT_EQ(tab->viewState().selectedShapesSnapshot().size(), 1U) << w->status->text().toStdString();
    EXPECT_EQ(tab->viewState().selectedShapesSnapshot()[0].shape.displayId, 4U);
}

TEST_F(PanelScope, FindOnOtherTabs) {
    // The active tab is not the panel's: the panel follows it first.
    auto other = tabShowing(database, boundDocument({{"chip_Layer_1", 7}}), "other");
    registry.registerTab(other.get());
    w->searchId->setText("7");
    w->find->click();
    ASSERT_EQ(other->viewState().selectedShapesSnapshot().size(), 1U) << w->status->text().toStdString();
    EXPECT_EQ(w->value("图形 ID"), "7");
    // A tab without a database.
    auto preview = tabShowing({}, boundDocument({{"x", 1}}), "preview");
    registry.registerTab(preview.get());
    w->find->click();
    EXPECT_EQ(w->status->text(), "请先打开已入库的图形。");
}

TEST_F(PanelScope, BatchDoseRefusals) {
    ASSERT_TRUE(tab->selectDisplayIds({1, 2}, false));
    panel->refreshFromActiveTab();
    struct Case {
        const char* name;
        QString dose;
        QPushButton* PanelWidgets::*button;
        const char* cell;
        const char* layer;
        const char* status;
    };
    const Case cases[] = {
        {"100.5", "100.5", &PanelWidgets::batchSelection, "TOP", "层 1", "批量剂量必须在 0 到 100 之间。"},
        {"-1", "-1", &PanelWidgets::batchSelection, "TOP", "层 1", "批量剂量必须在 0 到 100 之间。"},
        {"1e400", "1e400", &PanelWidgets::batchSelection, "TOP", "层 1", "批量剂量必须在 0 到 100 之间。"},
        {"nan", "nan", &PanelWidgets::batchSelection, "TOP", "层 1", "批量剂量必须在 0 到 100 之间。"},
        {"NUL", QString("1") + QChar(0), &PanelWidgets::batchSelection, "TOP", "层 1", "批量剂量必须在 0 到 100 之间。"},
        {"right-to-left mark", QString(QChar(0x200F)) + "1", &PanelWidgets::batchSelection, "TOP", "层 1",
         "批量剂量必须在 0 到 100 之间。"},
        {"10000 characters", QString(10000, '9'), &PanelWidgets::batchSelection, "TOP", "层 1",
         "批量剂量必须在 0 到 100 之间。"},
        {"Cell batch without a Cell", "5", &PanelWidgets::batchCell, "全部 Cell", "层 1", "请先选择具体 Cell 或层。"},
        {"layer batch without a layer", "5", &PanelWidgets::batchLayer, "TOP", "全部层", "请先选择具体 Cell 或层。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chooseCell(c.cell);
        chooseLayer(c.layer);
        w->batchDose->setText(c.dose);
        tvtest::ModalResponder responder({QMessageBox::Save});
        ((*w).*c.button)->click();
        EXPECT_EQ(w->status->text(), c.status);
        EXPECT_TRUE(responder.questions().empty()) << "refused before the question";
    }
    EXPECT_EQ(storedDose(database, "chip_Layer_1", 5), 1.0);
}

TEST_F(PanelScope, BatchDoseScopesAndConfirmation) {
    struct Case {
        const char* name;
        QPushButton* PanelWidgets::*button;
        const char* cell;
        const char* layer;
        QString dose;
        std::vector<std::uint64_t> selection;  // display ids for mode 0
        QString scopeText;
        int count;
        // (table, row, dose after)
        std::vector<std::tuple<std::string, std::int64_t, double>> after;
    };
    const Case cases[] = {
        {"mode 0 (0 accepted)", &PanelWidgets::batchSelection, "TOP", "层 1", "0",
         {1, 2}, "当前多选", 2, {{"chip_Layer_1", 5, 0.0}, {"chip_Layer_1", 9, 0.0}, {"chip_Layer_1", 12, 1.0}}},
        {"mode 1 ignores the layer list (100 accepted)", &PanelWidgets::batchCell, "TOP", "层 1", "100", {},
         "TOP／全部层", 14, {{"chip_Layer_1", 1, 100.0}, {"chip_Layer_3", 2, 100.0}, {"sub_Layer_3", 1, 1.0}}},
        {"mode 2 with every Cell and layer 3", &PanelWidgets::batchLayer, "全部 Cell", "层 3", "12.3456789", {},
         "全部 Cell／层 3", 11, {{"sub_Layer_3", 9, 12.3456789}, {"chip_Layer_3", 1, 12.3456789}, {"chip_Layer_1", 2, 100.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.selection.empty()) {
            ASSERT_TRUE(tab->selectDisplayIds(c.selection, false));
        }
        panel->refreshFromActiveTab();
        chooseCell(c.cell);
        chooseLayer(c.layer);
        w->batchDose->setText(c.dose);
        tvtest::ModalResponder responder({QMessageBox::Save});
        ((*w).*c.button)->click();
        ASSERT_EQ(responder.questions().size(), 1U) << w->status->text().toStdString();
        EXPECT_EQ(responder.questions()[0].title, "批量修改剂量");
        const QString expected =
            QString("数据库：%1\n范围：%2\n共 %3 条图形记录，统一设为 %4？\n同一数据库内整批保存，失败全部撤销。")
                .arg(QDir::toNativeSeparators(q(database)), c.scopeText)
                .arg(c.count)
                .arg(QString::number(c.dose.toDouble(), 'g', 6));
        EXPECT_EQ(responder.questions()[0].text, expected);
        EXPECT_EQ(w->status->text(), QString("已保存 %1 条图形的剂量。已有切割／导出文件需重新生成。").arg(c.count));
        for (const auto& [table, row, dose] : c.after) {
            EXPECT_DOUBLE_EQ(storedDose(database, table, row), dose) << table << " " << row;
        }
    }
}

TEST_F(PanelScope, BatchDoseThatIsNotSaved) {
    ASSERT_TRUE(tab->selectDisplayIds({1}, false));
    panel->refreshFromActiveTab();
    chooseCell("TOP");
    chooseLayer("层 1");
    w->batchDose->setText("7");
    {  // Cancel saves nothing, silently.
        const QString before = w->status->text();
        tvtest::ModalResponder responder({QMessageBox::Cancel});
        w->batchLayer->click();
        EXPECT_EQ(responder.questions().size(), 1U);
        EXPECT_EQ(w->status->text(), before);
    }
    {  // The active tab moves to another database while the question is open.
        const fs::path second = writeSourceDatabase(root, "second", {{"second_Layer_1", "TOP", 1, 1}});
        auto other = tabShowing(second, boundDocument({{"second_Layer_1", 1}}), "second");
        tvtest::ModalResponder responder({QMessageBox::Save}, [&](QMessageBox&) { registry.registerTab(other.get()); });
        w->batchLayer->click();
        EXPECT_EQ(w->status->text(), "操作目标已变化，请重新确认批量修改范围。");
        registry.unregisterTab(other.get());
    }
    EXPECT_EQ(storedDose(database, "chip_Layer_1", 5), 1.0);

    {  // A failure injected at COMMIT leaves every dose as before.
        panel->refreshFromActiveTab();
        chooseCell("TOP");
        chooseLayer("层 1");
        w->batchDose->setText("7");
        // Armed while the question is open: closing the batch read's
        // SpatiaLite connection would drop an earlier fault's open hook.
        std::unique_ptr<tvtest::SqliteAuthorizerFault> fault;
        tvtest::ModalResponder responder({QMessageBox::Save}, [&](QMessageBox&) {
            fault = std::make_unique<tvtest::SqliteAuthorizerFault>(
                database, tvtest::SqliteAuthorizerFault::transaction("COMMIT"));
        });
        w->batchLayer->click();
        EXPECT_EQ(responder.questions().size(), 1U);
        EXPECT_GE(fault->refusals(), 1);
        EXPECT_FALSE(w->status->text().startsWith("已保存")) << w->status->text().toStdString();
    }
    for (std::int64_t row = 1; row <= 12; ++row) EXPECT_EQ(storedDose(database, "chip_Layer_1", row), 1.0) << row;
    tvtest::SqliteTestConnection c(database, SQLITE_OPEN_READONLY);
    EXPECT_EQ(c.text("PRAGMA integrity_check"), "ok");
}

TEST_F(PanelScope, ABatchDoseCancelledWhileItSavesSavesNothing) {
    auto second = tabShowing(database, boundDocument({{"chip_Layer_1", 5}, {"chip_Layer_1", 6}}), "second");
    registry.registerTab(second.get());
    registry.activateTab(tab.get());
    panel->refreshFromActiveTab();
    chooseCell("TOP");
    chooseLayer("层 1");
    w->batchDose->setText("7");
    auto* progress = panel->findChild<QProgressBar*>("propertySaveProgress");
    auto* cancel = panel->findChild<QPushButton*>("propertySaveCancel");
    ASSERT_NE(progress, nullptr);
    ASSERT_NE(cancel, nullptr);
    EXPECT_TRUE(progress->isHidden());
    EXPECT_TRUE(cancel->isHidden());

    // The save's worker holds at its first written row until "取消" was
    // clicked; the window keeps turning meanwhile.
    std::atomic<bool> clicked{false};
    std::unique_ptr<tvtest::SqliteAuthorizerFault> hold;
    auto responder = std::make_unique<tvtest::ModalResponder>(std::vector{QMessageBox::Save}, [&](QMessageBox&) {
        hold = std::make_unique<tvtest::SqliteAuthorizerFault>(
            database, [&](int action, const std::string& table, const std::string&) {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (action == SQLITE_UPDATE && table == "chip_Layer_1" && !clicked &&
                       std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                return false;
            });
    });
    bool shownWhileSaving = false;
    QTimer clicker;
    QObject::connect(&clicker, &QTimer::timeout, [&] {
        if (clicked || hold == nullptr || cancel->isHidden() || !cancel->isEnabled()) return;
        shownWhileSaving = !progress->isHidden() && cancel->text() == "取消";
        cancel->click();
        clicked = true;
    });
    clicker.start(5);
    w->batchLayer->click();
    clicker.stop();
    responder.reset();
    EXPECT_TRUE(clicked);
    EXPECT_TRUE(shownWhileSaving);
    EXPECT_EQ(w->status->text(), "已取消保存，数据库未修改。");
    EXPECT_TRUE(progress->isHidden());
    EXPECT_TRUE(cancel->isHidden());
    hold.reset();
    for (std::int64_t row = 1; row <= 12; ++row) EXPECT_EQ(storedDose(database, "chip_Layer_1", row), 1.0) << row;
    for (ShapeDrawDialog* t : {tab.get(), second.get()}) {
        EXPECT_EQ(t->displayDocument().findShape(1)->dose, 1.0);
        EXPECT_FALSE(t->signalsBlocked());
    }

    // Not cancelled, the same batch goes through.
    tvtest::ModalResponder again({QMessageBox::Save});
    w->batchLayer->click();
    EXPECT_EQ(w->status->text(), "已保存 12 条图形的剂量。已有切割／导出文件需重新生成。");
    EXPECT_EQ(second->displayDocument().findShape(2)->dose, 7.0);
}

// A Cell or layer batch asked for before the check of the rows the save
// would refuse has answered for the file as it now is waits for it, saying
// so, with "取消" shown: cancelled, it asks nothing and saves nothing; once
// the check has answered, the same batch goes through.
TEST_F(PanelScope, ABatchWaitsForTheRefusalCheck) {
    auto* progress = panel->findChild<QProgressBar*>("propertySaveProgress");
    auto* cancel = panel->findChild<QPushButton*>("propertySaveCancel");
    ASSERT_TRUE(hosttest::spinUntil([&] { return !panel->batchDoseCheckPending(); }));
    chooseCell("TOP");
    chooseLayer("层 1");
    w->batchDose->setText("7");
    // The next checks (the whole one and the batch's early one) are held at
    // their statements until released.
    std::atomic<bool> released{false};
    std::atomic<int> held{0};
    auto hold = std::make_unique<tvtest::SqliteAuthorizerFault>(database, [&](int, const std::string&, const std::string&) {
        if (QThread::currentThread() == QCoreApplication::instance()->thread() || released) return false;
        ++held;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!released && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    });
    fs::last_write_time(database, fs::last_write_time(database) + std::chrono::seconds(2));

    bool shownWhileWaiting = false;
    QTimer clicker;
    QObject::connect(&clicker, &QTimer::timeout, [&] {
        if (held == 0 || cancel->isHidden() || !cancel->isEnabled()) return;
        shownWhileWaiting = !progress->isHidden() && w->status->text() == "正在检查能否批量修改剂量，请稍候…";
        cancel->click();
    });
    clicker.start(5);
    {
        tvtest::ModalResponder responder({QMessageBox::Save});
        w->batchLayer->click();
        clicker.stop();
        EXPECT_TRUE(responder.questions().empty());
    }
    EXPECT_TRUE(shownWhileWaiting);
    EXPECT_EQ(w->status->text(), "已取消批量修改剂量。");
    EXPECT_TRUE(progress->isHidden());
    EXPECT_TRUE(panel->batchDoseCheckPending());
    released = true;
    ASSERT_TRUE(hosttest::spinUntil([&] { return !panel->batchDoseCheckPending(); }));
    hold.reset();
    EXPECT_EQ(storedDose(database, "chip_Layer_1", 5), 1.0);

    tvtest::ModalResponder responder({QMessageBox::Save});
    w->batchLayer->click();
    EXPECT_EQ(responder.questions().size(), 1U);
    EXPECT_EQ(w->status->text(), "已保存 12 条图形的剂量。已有切割／导出文件需重新生成。");
    EXPECT_EQ(storedDose(database, "chip_Layer_1", 5), 7.0);
}

TEST_F(PanelScope, AResolveFailureInASelectionBatchSavesNothing) {
    auto mixed = tabShowing(database,
                            boundDocument({{"chip_Layer_1", 3}, {"chip_Layer_1", 4, 1, "TOP", ShapeSyncState::Dirty}}),
                            "mixed");
    registry.registerTab(mixed.get());
    ASSERT_TRUE(mixed->selectDisplayIds({1, 2}, false));
    panel->refreshFromActiveTab();
    w->batchDose->setText("7");
    tvtest::ModalResponder responder({QMessageBox::Save});
    w->batchSelection->click();
    EXPECT_EQ(w->status->text(), "图形尚未入库或有未保存修改");
    EXPECT_TRUE(responder.questions().empty());
    EXPECT_EQ(storedDose(database, "chip_Layer_1", 3), 1.0);
}

TEST_F(PanelScope, ALayerBatchUpdatesEveryTabOnTheDatabase) {
    auto second = tabShowing(database, boundDocument({{"chip_Layer_1", 5}, {"chip_Layer_1", 6}}), "second");
    registry.registerTab(second.get());
    registry.activateTab(tab.get());
    panel->refreshFromActiveTab();
    chooseCell("TOP");
    chooseLayer("层 1");
    w->batchDose->setText("42");
    tvtest::ModalResponder responder({QMessageBox::Save});
    w->batchLayer->click();
    EXPECT_EQ(w->status->text(), "已保存 12 条图形的剂量。已有切割／导出文件需重新生成。");
    for (ShapeDrawDialog* t : {tab.get(), second.get()}) {
        EXPECT_EQ(t->displayDocument().findShape(1)->dose, 42.0);
    }
    EXPECT_EQ(second->displayDocument().findShape(2)->dose, 42.0);
    EXPECT_EQ(tab->displayDocument().findShape(4)->dose, 1.0) << "another layer";
}

TEST_F(PanelScope, AShapeSelectedTwiceCountsOnce) {
    auto twice = tabShowing(database, boundDocument({{"chip_Layer_1", 5}, {"chip_Layer_1", 5}}), "twice");
    registry.registerTab(twice.get());
    ASSERT_TRUE(twice->selectDisplayIds({1, 2}, false));
    panel->refreshFromActiveTab();
    w->batchDose->setText("3");
    tvtest::ModalResponder responder({QMessageBox::Cancel});
    w->batchSelection->click();
    ASSERT_EQ(responder.questions().size(), 1U);
    EXPECT_TRUE(responder.questions()[0].text.contains("共 1 条图形记录")) << responder.questions()[0].text.toStdString();
}

namespace {

// Two GDS-backed databases, each shown by a tab: "big" (every shape placed
// twice) is active, "small" (flat) is not; the panel's first check, of big,
// is held at its first row.
class MirrorCheckStops : public testing::Test {
protected:
    void SetUp() override {
        tabtest::app();
        tvtest::GraphLayout layout = tvtest::instancedLayout(8, 2);
        layout.tableBase = "big";
        big = root.path() / "big.db";
        tvtest::writeGraphDatabase(big, layout);
        small = root.path() / "small.db";
        tvtest::writeGraphDatabase(small, tvtest::flatLayout(4));
        smallTab = tabShowing(small, boundDocument({{"chip_Layer_1", 1}}), "small");
        bigTab = tabShowing(big, boundDocument({{"big_Layer_1", 1}}), "big");
        registry.registerTab(smallTab.get());
        registry.registerTab(bigTab.get());
        hold->install(hold);
        panel = std::make_unique<SelectedProperty>(&registry);
        w = std::make_unique<PanelWidgets>(*panel);
        ASSERT_TRUE(hosttest::spinUntil([&] { return hold->entered == 1; }));
    }
    void TearDown() override {
        hold->released = true;
        panel.reset();
        setDoseMirrorRowHook({});
    }

    // Milliseconds until the held check has left its row (recorded as the
    // test's stop_ms), -1 after 10 s.
    qint64 msUntilLeft() {
        QElapsedTimer timer;
        timer.start();
        if (!hosttest::spinUntil([&] { return hold->left >= 1; }, 10000)) return -1;
        RecordProperty("stop_ms", static_cast<int>(timer.elapsed()));
        return timer.elapsed();
    }

    tvtest::DataRoot root;
    fs::path big;
    fs::path small;
    std::shared_ptr<RowHold> hold = std::make_shared<RowHold>("big");
    LayoutTabRegistry registry;
    std::unique_ptr<ShapeDrawDialog> smallTab;
    std::unique_ptr<ShapeDrawDialog> bigTab;
    std::unique_ptr<SelectedProperty> panel;
    std::unique_ptr<PanelWidgets> w;
};

// Stops are measured against the 20 s the hold would otherwise last: on a
// loaded machine a stop taking a second still passes, one never seen fails.
constexpr qint64 kStopLimitMs = 2000;

}  // namespace

// Another database's check begins at once, whatever the check it replaces
// still does: here one whose row does not look at its stop. Its answer is
// the small database's, and the old check is asked to stop.
TEST_F(MirrorCheckStops, AnotherDatabasesCheckDoesNotWaitBehindIt) {
    hold->honourStop = false;
    registry.setActiveTab(smallTab.get());
    panel->refreshFromActiveTab();
    ASSERT_TRUE(hosttest::spinUntil([&] { return !panel->batchDoseCheckPending(); }, 10000))
        << "small's answer waited behind big's check";
    EXPECT_EQ(hold->left, 0) << "big's check is still held";
    EXPECT_TRUE(hold->stopAsked);
    hold->released = true;
    EXPECT_GE(msUntilLeft(), 0);
    // big's late end changes nothing: small's answer stands.
    hosttest::spinUntil([] { return false; }, 50);
    EXPECT_FALSE(panel->batchDoseCheckPending());
}

TEST_F(MirrorCheckStops, ACheckSupersededStops) {
    registry.setActiveTab(smallTab.get());
    panel->refreshFromActiveTab();
    const qint64 ms = msUntilLeft();
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, kStopLimitMs);
    EXPECT_TRUE(hosttest::spinUntil([&] { return !panel->batchDoseCheckPending(); }));
}

// Closing the tab stops the check of its database without a refresh of the
// panel (the window does not refresh it when an exposure tab is current).
TEST_F(MirrorCheckStops, ACheckWhoseTabClosedStops) {
    registry.unregisterTab(bigTab.get());
    bigTab.reset();
    const qint64 ms = msUntilLeft();
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, kStopLimitMs);
    EXPECT_TRUE(hold->stopAsked);
    hosttest::spinUntil([] { return false; }, 100);
    EXPECT_EQ(hold->entered, 1) << "big's check started again";
}

// The panel goes with the window: its check has ended by the time it is
// gone, at once.
TEST_F(MirrorCheckStops, QuittingStopsTheCheckAndLeavesNoThread) {
    QElapsedTimer timer;
    timer.start();
    panel.reset();
    const qint64 ms = timer.elapsed();
    RecordProperty("stop_ms", static_cast<int>(ms));
    EXPECT_EQ(hold->left, 1) << "the check's thread still runs";
    EXPECT_TRUE(hold->stopAsked);
    EXPECT_LT(ms, kStopLimitMs);
}

// "取消" while a layer batch waits for the check stops the check; the next
// click does not start it again behind the user's back, the next batch
// does.
TEST_F(MirrorCheckStops, CancellingTheWaitStopsTheCheck) {
    w->layerScope->setCurrentIndex(w->layerScope->findText("层 1"));
    w->batchDose->setText("7");
    auto* cancel = panel->findChild<QPushButton*>("propertySaveCancel");
    QTimer clicker;
    QObject::connect(&clicker, &QTimer::timeout, [&] {
        if (!cancel->isHidden() && cancel->isEnabled()) cancel->click();
    });
    clicker.start(5);
    {
        tvtest::ModalResponder responder({QMessageBox::Save});
        w->batchLayer->click();
        clicker.stop();
        EXPECT_TRUE(responder.questions().empty());
    }
    EXPECT_EQ(w->status->text(), "已取消批量修改剂量。");
    const qint64 ms = msUntilLeft();
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, kStopLimitMs);

    panel->refreshFromActiveTab();
    hosttest::spinUntil([] { return false; }, 100);
    EXPECT_EQ(hold->entered, 1) << "started again without being asked";
    hold->released = true;
    EXPECT_TRUE(panel->batchDoseCheckPending());
    EXPECT_TRUE(hosttest::spinUntil([&] { return !panel->batchDoseCheckPending(); }));
    EXPECT_GT(hold->entered, 1) << "asked for, it reads";
}

// A layer batch on rows the save refuses (big's shapes are placed twice)
// answers while the whole check is still held at its first row: the scope's
// first rows, read one by one, give the refusal the whole check gives once
// it is let go, and no question is asked either time.
TEST_F(MirrorCheckStops, ARefusedScopeAnswersBeforeTheWholeCheck) {
    w->cellScope->setCurrentIndex(0);
    w->layerScope->setCurrentIndex(w->layerScope->findText("层 1"));
    w->batchDose->setText("4");
    QString early;
    {
        tvtest::ModalResponder responder({QMessageBox::Save});
        w->batchLayer->click();
        EXPECT_TRUE(responder.questions().empty());
        early = w->status->text();
    }
    EXPECT_EQ(early.toStdString(), kSharedInstanceRefusal);
    EXPECT_EQ(hold->left, 0) << "answered while the whole check was held";
    EXPECT_TRUE(panel->batchDoseCheckPending());

    hold->released = true;
    ASSERT_TRUE(hosttest::spinUntil([&] { return !panel->batchDoseCheckPending(); }, 10000));
    w->status->clear();
    tvtest::ModalResponder responder({QMessageBox::Save});
    w->batchLayer->click();
    EXPECT_TRUE(responder.questions().empty());
    EXPECT_EQ(w->status->text(), early);
}
