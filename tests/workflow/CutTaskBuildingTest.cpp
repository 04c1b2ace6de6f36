// Turning an accepted dialog into tasks, the standard-source check and the
// supplier's preflight, against fixture databases of the test's own.

#include <gtest/gtest.h>

#include <QDoubleSpinBox>
#include <QSpinBox>
#include <QCheckBox>
#include <QStandardItemModel>
#include <QListView>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "ConvertParamWinTestAccess.h"
#include "WorkflowFixture.h"
#include "spatialite/SpatialiteFixture.h"
#include "display/GraphTableLoader.h"
#include "utils/DataPaths.h"
#include "workflow/ConvertParamWin.h"


namespace {

// Expected for a GDS source whose database has no catalog, or whose catalog records another input
// contract version. A missing table, a wrong cell and an unreadable file each have a text of their
// own, so this one's advice to import again is given only where it applies.
const QString kContract = QStringLiteral(
    "标准切割源的表、Cell、图层或版本不匹配；旧 GDS 库请重新入库，不会自动迁移历史编辑。");
// A table or cell the database does not hold names no old library.
QString missingTable(const char* table) {
    return QStringLiteral("标准切割源数据库中没有图层表“%1”：所选版图与数据库不一致，请刷新数据库列表后重新选择。")
        .arg(QLatin1String(table));
}
// The first arg call fills %1 and %2 together and leaves %3 for the layer number. One text serves
// both mismatches, so the tests for a wrong cell and for a wrong layer differ only in the values
// put in.
QString otherCellOrLayer(const char* table, const char* cell, int layer) {
    return QStringLiteral(
               "标准切割源的图层表“%1”不是 Cell“%2”的图层 %3：所选版图与数据库不一致，请刷新数据库列表后重新选择。")
        .arg(QLatin1String(table), QLatin1String(cell))
        .arg(layer);
}
// Expected when the source signature taken as the supplier was installed no longer holds at the
// check: the file was rewritten in between, or the cell at install was empty.
const QString kSignature = QStringLiteral("持久化切割使用的标准图形表签名已失效，请重新加载数据。");
// Expected when the supplier answers at build time with another cell or another page than it gave
// at install.
const QString kChanged = QStringLiteral("切割来源已变化，请关闭参数窗口后重新发起切割。");

// One line per task, every field.
std::string dump(const CutTask& t) {
    // The row comes before the column after "rc", so "rc 2,1" is row 2 of column 1 and belongs to
    // a table named R2C1. Field counts and the empty-last-picometre flags are not part of the
    // line; tests that depend on them check them separately.
    std::ostringstream out;
    const CutParameters& p = t.parameters;
    out << t.sourceTable << "->" << t.targetTable << " layer " << p.layer << " rc " << t.mainRow << "," << t.mainCol
        << " start " << p.MainFieldStartX << "," << p.MainFieldStartY << " size " << p.MainFieldWidth << "x"
        << p.MainFieldHeight << " sub " << p.SubFieldWidth << "x" << p.SubFieldHeight << " chip " << t.chipSizeX
        << "x" << t.chipSizeY << " set " << t.layerSetName << " db " << t.databaseName;
    // A bound task shows database, importedGds, cell and the number of scope entries, then only
    // the file name of its path, because the directory belongs to the test run. An unbound task
    // quotes its path, so that an empty one shows as ''.
    if (t.scopePresent) {
        out << " bound " << t.scope.databaseName << "/" << t.scope.importedGds << "/" << t.scope.cellName << "/"
            << t.scope.entries.size() << " path " << std::filesystem::path(t.databasePath).filename().string();
    } else {
        out << " unbound path '" << t.databasePath << "'";
    }
    return out.str();
}

// The lines keep the order of the tasks, so comparing two lists also checks the order in which
// layers and fields were built.
std::vector<std::string> dumps(const std::vector<CutTask>& tasks) {
    std::vector<std::string> lines;
    for (const CutTask& t : tasks) lines.push_back(dump(t));
    return lines;
}

// Tests build a dialog for the fixture's database, put a range into its widgets, press OK and then
// ask for tasks. The widgets take nanometres, while the finished tasks hold whole picometres; each
// helper below says which of the two it expects.
class CutTaskBuildingTest : public wftest::ChipDatabaseTest {
protected:
    // Layer 1 spans 10000 x 5000 pm from the origin, and layer 2 runs from 100 to 200 pm on both
    // axes. Expected ranges and empty-last-picometre flags further down rest on these extents, so
    // changing a rectangle changes those results.
    void fill(wftest::SourceDatabase& db) override {
        db.addLayerTable("chip_Layer_1", {wftest::rectangle(0, 0, 10000, 5000)}, "TOP", 1);
        db.addLayerTable("chip_Layer_2", {wftest::rectangle(100, 100, 200, 200)}, "TOP", 2);
        // This is set on the class and not on a dialog, so it outlives any one window. Setting it
        // here gives each test the same starting size whatever an earlier test left behind.
        ConvertParamWin::setLastSubFieldSize(1000000, 1000000);
    }

    // The entry's baseName becomes the layer set name and its Name the database name, the same
    // pairing that the source check tests put into a task by hand.
    std::unique_ptr<ConvertParamWin> dialog(const DBIndexEntry& e) {
        return std::make_unique<ConvertParamWin>(QString::fromStdString(e.baseName), QString::fromStdString(e.Name),
                                                 e);
    }
    // The entry's path is left empty, so the database has to be found from its stem: "chipdb"
    // leads to the fixture's own file in the workspace.
    std::unique_ptr<ConvertParamWin> dialog(const std::vector<int>& layers, const std::string& kind = "db",
                                            const std::string& cell = "TOP", const std::string& stem = "chipdb") {
        return dialog(wftest::layerSetEntry("chip", stem, kind, "", cell, layers));
    }
    // OK over a range of width × height pm from (0, 0), single field with
    // 1 nm sub fields, or the given grid.
    static void accept(ConvertParamWin& d, std::int64_t width, std::int64_t height, int mainX = 1, int mainY = 1,
                       int subX = 1, int subY = 1) {
        // Sizes come in as picometres and the spin boxes take nanometres, hence the division:
        // 100000000 pm is typed as 100000 nm.
        d.MainFieldStartX->setValue(0);
        d.MainFieldStartY->setValue(0);
        d.MainFieldWidth->setValue(static_cast<double>(width) / 1000.0);
        d.MainFieldHeight->setValue(static_cast<double>(height) / 1000.0);
        // Sub-field counts are used only when there is more than one main field. A call with a 1 x
        // 1 grid and counts for the sub fields would ignore those counts; oneFieldTask covers that
        // combination.
        if (mainX != 1 || mainY != 1) {
            d.useMultiMainField->setChecked(true);
            d.m_iMainFieldCountX->setValue(mainX);
            d.m_iMainFieldCountY->setValue(mainY);
            d.m_iSubFieldCountX->setValue(subX);
            d.m_iSubFieldCountY->setValue(subY);
        } else {
            d.SubFieldWidth->setValue(1);
            d.SubFieldHeight->setValue(1);
        }
        // pressOk returns the refusal text, empty when the dialog accepted. A failed ASSERT leaves
        // only this helper, not the calling test, which then runs on with a dialog that was not
        // accepted.
        ASSERT_EQ(wftest::pressOk(d), QString());
        ASSERT_TRUE(d.isAccepted());
    }
    // The one task of a single main field over a range of width × height nm
    // from (0, 0): sub fields of the typed size in nm, or, with counts, that
    // many by count.
    static CutTask oneFieldTask(ConvertParamWin& d, double width, double height, double subWidth, double subHeight,
                                double minimum = 10, int countX = 0, int countY = 0) {
        // Unlike accept, this helper takes its sizes in nanometres, because the cases it serves
        // are about what a user types: 30000.001 stands for 30000001 pm.
        d.MainFieldStartX->setValue(0);
        d.MainFieldStartY->setValue(0);
        d.MainFieldWidth->setValue(width);
        d.MainFieldHeight->setValue(height);
        d.SubFieldWidth->setValue(subWidth);
        d.SubFieldHeight->setValue(subHeight);
        // A countX of 0 means that the typed sub-field size decides. With counts the typed size is
        // still entered, but the result comes from the counts: 100000001 pm in 3 columns gives
        // 33333334 pm although 1000 nm was typed.
        if (countX > 0) {
            d.useMultiMainField->setChecked(true);
            d.m_iMainFieldCountX->setValue(1);
            d.m_iMainFieldCountY->setValue(1);
            d.m_iSubFieldCountX->setValue(countX);
            d.m_iSubFieldCountY->setValue(countY);
        }
        d.SmallShapeThreshold->setValue(minimum);
        // EXPECT is used because the function returns a value, and a fatal ASSERT compiles only in
        // a function returning void.
        EXPECT_EQ(wftest::pressOk(d), QString());
        std::vector<CutTask> tasks;
        EXPECT_TRUE(d.buildCutTasks(tasks)) << d.errorMessage().toStdString();
        EXPECT_EQ(tasks.size(), 1U);
        // After a failed build the vector may be empty, and front() on an empty vector is
        // undefined. A default task lets the caller's own expectations fail in an orderly way.
        return tasks.empty() ? CutTask{} : tasks.front();
    }
};

// The target name depends on the grid. A single main field gives Cut_chipLLayer1, while a grid
// gives one table per field, such as chipL1R2C1 for layer 1, row 2, column 1.
TEST_F(CutTaskBuildingTest, TasksOfEachLayerAndMainField) {
    {
        SCOPED_TRACE("two layers, single field, bound to the workspace database");
        auto d = dialog({1, 2});
        accept(*d, 100000000, 90000000);
        std::vector<CutTask> tasks;
        ASSERT_TRUE(d->buildCutTasks(tasks)) << d->errorMessage().toStdString();
        EXPECT_EQ(dumps(tasks),
                  (std::vector<std::string>{
                      "chip_Layer_1->Cut_chipLLayer1 layer 1 rc 0,0 start 0,0 size 100000000x90000000 sub 1000x1000 "
                      "chip 100000000x90000000 set chip db chipdb bound chipdb/0/TOP/0 path chipdb.db",
                      "chip_Layer_2->Cut_chipLLayer2 layer 2 rc 0,0 start 0,0 size 100000000x90000000 sub 1000x1000 "
                      "chip 100000000x90000000 set chip db chipdb bound chipdb/0/TOP/0 path chipdb.db"}));
        EXPECT_EQ(tasks[0].databasePath, databasePath);
        // 100000000 pm in sub fields of 1000 pm would be 100000 columns, yet the count stops at
        // 32767, the largest signed 16-bit value. At that limit the size, not the count, describes
        // the division.
        EXPECT_EQ(tasks[0].parameters.m_iSubFieldCountX, 32767);
    }
    {
        SCOPED_TRACE("2 x 3 grid, columns outer");
        auto d = dialog({1});
        accept(*d, 100000000, 90000000, 2, 3, 10, 20);
        std::vector<CutTask> tasks;
        ASSERT_TRUE(d->buildCutTasks(tasks)) << d->errorMessage().toStdString();
        ASSERT_EQ(tasks.size(), 6U);
        // Pairs are column first, then row. With three rows, task i lies in column i / 3 and row i
        // % 3, so task 5 is column 1, row 2.
        const int order[][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}};
        for (std::size_t i = 0; i < 6; ++i) {
            EXPECT_EQ(tasks[i].mainCol, order[i][0]) << i;
            EXPECT_EQ(tasks[i].mainRow, order[i][1]) << i;
        }
        // Column 1 of 2 starts at 100000000 / 2 = 50000000 and row 2 of 3 at 2 x 90000000 / 3 =
        // 60000000. The field of 50000000 x 30000000 pm is then divided by 10 and 20 into sub
        // fields of 5000000 x 1500000 pm.
        EXPECT_EQ(dump(tasks[5]),
                  "chip_Layer_1->chipL1R2C1 layer 1 rc 2,1 start 50000000,60000000 size 50000000x30000000 sub "
                  "5000000x1500000 chip 100000000x90000000 set chip db chipdb bound chipdb/0/TOP/0 path chipdb.db");
        EXPECT_EQ(tasks[5].parameters.m_iMainFieldCountX, 2);
        EXPECT_EQ(tasks[5].parameters.m_iSubFieldCountY, 20);
    }
    {
        SCOPED_TRACE("main fields that four sub fields do not divide");
        auto d = dialog({1});
        accept(*d, 11800001, 9730001, 3, 3, 4, 4);
        std::vector<CutTask> tasks;
        ASSERT_TRUE(d->buildCutTasks(tasks)) << d->errorMessage().toStdString();
        ASSERT_EQ(tasks.size(), 9U);
        // Field edges round down: 11800001 / 3 ends the first column at 3933333. Sub fields round
        // up: 3933333 / 4 is 983333.25 and becomes 983334, and 3243333 / 4 becomes 810834.
        EXPECT_EQ(dump(tasks[0]),
                  "chip_Layer_1->chipL1R0C0 layer 1 rc 0,0 start 0,0 size 3933333x3243333 sub 983334x810834 chip "
                  "11800001x9730001 set chip db chipdb bound chipdb/0/TOP/0 path chipdb.db");
        // The four sub fields asked for cover each main field; no fifth one
        // of the remainder's few pm is left at its far edges.
        for (const CutTask& t : tasks) {
            const CutParameters& p = t.parameters;
            // This is a division rounded up, giving the number of sub fields that cover the field.
            // With 983334 pm it gives 4 for a field of 3933333 pm; with 983333 pm, four would end
            // one picometre short and it would give 5.
            EXPECT_EQ((p.MainFieldWidth - 1) / p.SubFieldWidth + 1, 4) << dump(t);
            EXPECT_EQ((p.MainFieldHeight - 1) / p.SubFieldHeight + 1, 4) << dump(t);
        }
    }
    {
        SCOPED_TRACE("a range drawn one picometre beyond its layout");
        auto d = dialog({1});
        accept(*d, 10001, 5001, 2, 2, 4, 4);  // layer 1 is 10000 x 5000 pm from the origin
        std::vector<CutTask> tasks;
        ASSERT_TRUE(d->buildCutTasks(tasks)) << d->errorMessage().toStdString();
        // Each axis splits unevenly: 10001 pm gives columns of 5000 and 5001 pm, and 5001 pm gives
        // rows of 2500 and 2501 pm. Four sub fields of 1250 x 625 pm fill the smaller field
        // exactly and leave one picometre over in the larger.
        ASSERT_EQ(tasks.size(), 4U);
        // The sub-field edges stay on the layout's round coordinates; the
        // last field's remainder is the range's last picometre.
        for (const CutTask& t : tasks) {
            EXPECT_EQ(t.parameters.SubFieldWidth, 1250) << dump(t);
            EXPECT_EQ(t.parameters.SubFieldHeight, 625) << dump(t);
            // Only the fields ending with the range have its empty last
            // picometre.
            EXPECT_EQ(t.parameters.emptyLastPmX, t.mainCol == 1) << dump(t);
            EXPECT_EQ(t.parameters.emptyLastPmY, t.mainRow == 1) << dump(t);
        }
    }
    {
        SCOPED_TRACE("a typed range whose last picometre holds layout");
        auto d = dialog({1});
        accept(*d, 12800001, 12800001, 2, 2, 4, 4);
        std::vector<CutTask> tasks;
        ASSERT_TRUE(d->buildCutTasks(tasks)) << d->errorMessage().toStdString();
        ASSERT_EQ(tasks.size(), 4U);
        // No fifth sub field of that one picometre in the last column.
        EXPECT_EQ(tasks[0].parameters.SubFieldWidth, 1600000) << dump(tasks[0]);
        // The second column is 6400001 pm wide, one more than the first, so a quarter of it rounds
        // up to 1600001. Compare the range drawn one picometre beyond its layout, where the
        // sub-field size stays the same in both columns.
        EXPECT_EQ(tasks[3].parameters.SubFieldWidth, 1600001) << dump(tasks[3]);
        EXPECT_EQ(tasks[3].parameters.SubFieldHeight, 1600001) << dump(tasks[3]);
        // The flags belong to a range ending exactly one picometre after the layout. This one ends
        // far from layer 1's edge at 10000 pm, so its last picometre counts like the others.
        EXPECT_FALSE(tasks[3].parameters.emptyLastPmX || tasks[3].parameters.emptyLastPmY);
    }
    {
        SCOPED_TRACE("one field whose typed sub fields leave a remainder below the exposure minimum");
        auto d = dialog({1});
        // Nine sub fields of 11111111 pm reach 99999999 of 100000000 pm, and the one picometre
        // left widens them to 11111112. Down the other axis three of 30000000 pm leave 10000000
        // pm, far above the minimum of 10 nm, so the typed size stays.
        const CutTask t = oneFieldTask(*d, 100000, 100000, 11111.111, 30000);
        // Nine sub fields reach the far edge; a remainder of 10 um is a sub
        // field of its own.
        EXPECT_EQ(t.parameters.SubFieldWidth, 11111112) << dump(t);
        EXPECT_EQ(t.parameters.SubFieldHeight, 30000000) << dump(t);
    }
    {
        SCOPED_TRACE("one field of typed sub fields one picometre short of the typed range, at any minimum");
        auto d = dialog({1});
        // The minimum of 0.001 nm is a single picometre, so neither remainder lies below it. Three
        // sub fields of 10000000 pm leave 1 pm in x, which is absorbed all the same, and 2 pm in
        // y, which becomes a fourth row.
        const CutTask t = oneFieldTask(*d, 30000.001, 30000.002, 10000, 10000, 0.001);
        // Its last picometre holds layout and is no sub field of its own: the
        // three sub fields reach it. A remainder of 2 pm is a sub field.
        EXPECT_EQ(t.parameters.SubFieldWidth, 10000001) << dump(t);
        EXPECT_EQ(t.parameters.m_iSubFieldCountX, 3);
        EXPECT_EQ(t.parameters.SubFieldHeight, 10000000) << dump(t);
        EXPECT_EQ(t.parameters.m_iSubFieldCountY, 4);
    }
    {
        SCOPED_TRACE("one field of one typed sub field one picometre short of the typed range");
        auto d = dialog({1});
        // The height is 2^32 pm and the typed sub field 2^32 - 1 pm. Widening by one, as happens
        // in x from 40000000 to 40000001, would pass the limit, so the height is halved into two
        // rows of 2147483648 pm.
        const CutTask t = oneFieldTask(*d, 40000.001, 4294967.296, 40000, 4294967.295);
        // The one sub field holds the last picometre within its own size, as
        // its EDB states it; where that size passes the largest an EDB holds
        // (2^32 - 1 pm), two sub fields hold the range.
        EXPECT_EQ(t.parameters.SubFieldWidth, 40000001) << dump(t);
        EXPECT_EQ(t.parameters.m_iSubFieldCountX, 1);
        EXPECT_EQ(t.parameters.SubFieldHeight, 2147483648) << dump(t);
        EXPECT_EQ(t.parameters.m_iSubFieldCountY, 2);
    }
    {
        SCOPED_TRACE("one main field by count, its sub fields sized as a grid's");
        auto d = dialog({1});
        // The counts win over the typed 1000 nm: 100000001 / 3 rounds up to 33333334 and 100000007
        // / 7 to 14285716.
        const CutTask t = oneFieldTask(*d, 100000.001, 100000.007, 1000, 1000, 0.001, 3, 7);
        // Switching the grid on does not by itself change the naming: a grid of one main field
        // keeps the single-field table name.
        EXPECT_EQ(t.targetTable, "Cut_chipLLayer1");
        // Rounded down, 3 x 7 sub fields of 33333333 x 14285715 pm left a
        // fourth column and an eighth row of a few pm.
        EXPECT_EQ(t.parameters.SubFieldWidth, 33333334) << dump(t);
        EXPECT_EQ(t.parameters.SubFieldHeight, 14285716) << dump(t);
        EXPECT_EQ(t.parameters.m_iSubFieldCountX, 3);
        EXPECT_EQ(t.parameters.m_iSubFieldCountY, 7);
    }
    {
        SCOPED_TRACE("counts no size of sub field can give");
        auto d = dialog({1});
        accept(*d, 18, 18, 2, 2, 4, 4);  // 9 pm in four: 3 pm sub fields make three
        std::vector<CutTask> tasks;
        // No whole size works here: sub fields of 3 pm cover 9 pm in three and those of 2 pm need
        // five. The build refuses instead of returning a count other than the one asked for.
        EXPECT_FALSE(d->buildCutTasks(tasks));
        EXPECT_TRUE(tasks.empty());
        EXPECT_EQ(d->errorMessage(), QStringLiteral("主场 9 × 9 pm 分不出每主场 4 × 4 个等宽子场，请减少子场数量或扩大切割范围。"));
    }
    {
        SCOPED_TRACE("7 pm in two main fields");
        // The kind "edb" is not checked against a source database, so the tasks come out unbound
        // with an empty path. This keeps the case to the arithmetic alone.
        auto d = dialog({1}, "edb");
        accept(*d, 7, 5, 2, 1, 1, 1);
        std::vector<CutTask> tasks;
        ASSERT_TRUE(d->buildCutTasks(tasks));
        // The middle edge is 7 / 2 rounded down, so the columns are 3 and 4 pm wide and the second
        // starts at 3. No picometre is lost or counted twice, and the chip size stays that of the
        // whole range.
        EXPECT_EQ(dumps(tasks),
                  (std::vector<std::string>{
                      "chip_Layer_1->chipL1R0C0 layer 1 rc 0,0 start 0,0 size 3x5 sub 3x5 chip 7x5 set chip db "
                      "chipdb unbound path ''",
                      "chip_Layer_1->chipL1R0C1 layer 1 rc 0,1 start 3,0 size 4x5 sub 4x5 chip 7x5 set chip db "
                      "chipdb unbound path ''"}));
    }
    {
        SCOPED_TRACE("layer names without a plain number");
        auto d = dialog({1, 2}, "edb");
        // The list items are renamed behind the dialog's back, and the source table is then the
        // set name, an underscore and the item's text. No such tables exist in the database, which
        // is why the case uses a kind that skips the source check.
        auto* model = qobject_cast<QStandardItemModel*>(d->layers->model());
        model->item(0)->setText(QStringLiteral("Layer_x"));
        model->item(1)->setText(QStringLiteral("a_b_c"));
        accept(*d, 1000, 1000);
        std::vector<CutTask> tasks;
        ASSERT_TRUE(d->buildCutTasks(tasks));
        ASSERT_EQ(tasks.size(), 2U);
        EXPECT_EQ(tasks[0].sourceTable, "chip_Layer_x");
        // A name that gives no layer number still yields a task: "Layer_x" counts as layer 0 and
        // "a_b_c" as layer -1. Both numbers carry over into the target name, which is how
        // "Layer-1" comes about.
        EXPECT_EQ(tasks[0].targetTable, "Cut_chipLLayer0");
        EXPECT_EQ(tasks[0].parameters.layer, 0);
        EXPECT_EQ(tasks[1].sourceTable, "chip_a_b_c");
        EXPECT_EQ(tasks[1].targetTable, "Cut_chipLLayer-1");
        EXPECT_EQ(tasks[1].parameters.layer, -1);
    }
}

// Sub fields of a picometre or two over ranges of a few: the typed size is
// kept where its sub fields hold the range to its end, the last one within
// its own size, as at every size; a range one picometre longer than whole
// sub fields of 2 pm, that picometre the range's own, gets wider ones that
// hold it; the range drawn one picometre beyond the layout (layer 1 is
// 10000 x 5000 pm) leaves that picometre to its last sub field.
TEST_F(CutTaskBuildingTest, SubFieldsOfAPicometreOrTwoHoldTheRangeToItsEnd) {
    // Sizes go in as nanometres and the expected sub-field sizes come back in picometres, so 0.007
    // is a range of 7 pm and a subY of 4 means 4 pm.
    struct Case {
        const char* name;
        double width, height, subWidth, subHeight, minimum;  // nm
        int countX, countY;                                  // sub fields by count, 0: typed
        std::int64_t subX, columns, subY, rows;
    };
    // In the 7 pm row case three rows of 2 pm leave one picometre, and rows of 3 pm would again
    // end in a row of one. Rows of 4 pm hold the range as 4 and 3, hence 2 rows. For 5 pm, rows of
    // 3 pm suffice: 3 and 2.
    const Case cases[] = {
        {"6 pm in rows of 1 pm", 1000, 0.006, 1000, 0.001, 0.001, 0, 0, 1000000, 1, 1, 6},
        {"6 pm in columns of 1 pm, the default minimum", 0.006, 1000, 0.001, 1000, 10, 0, 0, 1, 6, 1000000, 1},
        {"6 x 3 pm in 1 x 1 pm", 0.006, 0.003, 0.001, 0.001, 0.001, 0, 0, 1, 6, 1, 3},
        {"1 pm in 1 pm", 0.001, 0.001, 0.001, 0.001, 0.001, 0, 0, 1, 1, 1, 1},
        {"6 x 6 pm in 6 x 6 sub fields by count", 0.006, 0.006, 1, 1, 0.001, 6, 6, 1, 6, 1, 6},
        {"7 pm in rows of 2 pm", 1000, 0.007, 1000, 0.002, 0.001, 0, 0, 1000000, 1, 4, 2},
        {"5 pm in rows of 2 pm", 1000, 0.005, 1000, 0.002, 0.001, 0, 0, 1000000, 1, 3, 2},
        {"one picometre beyond the layout in rows of 1 pm", 1000, 5.001, 1000, 0.001, 0.001, 0, 0, 1000000, 1, 1,
         5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = dialog({1});
        const CutTask t = oneFieldTask(*d, c.width, c.height, c.subWidth, c.subHeight, c.minimum, c.countX, c.countY);
        EXPECT_EQ(t.parameters.SubFieldWidth, c.subX) << dump(t);
        EXPECT_EQ(t.parameters.m_iSubFieldCountX, c.columns);
        EXPECT_EQ(t.parameters.SubFieldHeight, c.subY) << dump(t);
        EXPECT_EQ(t.parameters.m_iSubFieldCountY, c.rows);
    }
}

TEST_F(CutTaskBuildingTest, RefusalsLeaveNoTask) {
    {
        SCOPED_TRACE("not accepted");
        auto d = dialog({1});
        // The vector starts with one task in it, so finding it empty afterwards shows that a
        // refusal clears the output and does not merely add nothing.
        std::vector<CutTask> tasks{CutTask{}};
        EXPECT_FALSE(d->buildCutTasks(tasks));
        EXPECT_TRUE(tasks.empty());
        EXPECT_TRUE(d->errorMessage().isEmpty());
    }
    {
        SCOPED_TRACE("99 pm main field with 100 sub fields, after a good layer");
        auto d = dialog({1, 2});
        accept(*d, 1000000, 1000000);
        // The accepted parameter block is changed directly, after OK, to reach values that were
        // not typed into the dialog. buildCutTasks has to judge the block as it finds it.
        CutParameters& block = ConvertParamWinTestAccess::block(*d);
        block.m_iMainFieldCountX = 1;
        block.m_iMainFieldCountY = 2;
        block.m_iSubFieldCountX = 1;
        block.m_iSubFieldCountY = 100;
        // Two main fields share 198 pm, so each is 99 pm high. A hundred sub fields in that would
        // be less than one picometre each, which no whole size can express.
        block.MainFieldHeight = 198;
        std::vector<CutTask> tasks;
        EXPECT_FALSE(d->buildCutTasks(tasks));
        EXPECT_TRUE(tasks.empty());
        EXPECT_EQ(d->errorMessage(), QStringLiteral("切割子场尺寸不合法。"));
    }
    {
        SCOPED_TRACE("the second layer fails its source check");
        // Only the catalog row of layer 2 changes, so layer 1 still matches its source. The
        // refusal of the second layer must therefore take back the whole list, not just leave out
        // its own task.
        database->exec("UPDATE tv_graph_tables SET cellName='OTHER' WHERE tableName='chip_Layer_2';");
        rememberBytes();
        auto d = dialog({1, 2});
        accept(*d, 1000000, 1000000);
        std::vector<CutTask> tasks;
        EXPECT_FALSE(d->buildCutTasks(tasks));
        EXPECT_TRUE(tasks.empty());
        EXPECT_EQ(d->errorMessage(), otherCellOrLayer("chip_Layer_2", "TOP", 2));
    }
}

TEST_F(CutTaskBuildingTest, GridArithmeticDoesNotOverflowNearTheInt64Edge) {
    auto d = dialog({1}, "edb");
    accept(*d, 1000, 1000);
    CutParameters& block = ConvertParamWinTestAccess::block(*d);
    // Start + extent is the largest int64; c · extent alone overflows.
    block.MainFieldStartX = 0;
    // Written to the block and not typed, because the spin boxes work with doubles, which cannot
    // hold this value exactly. Thirds of it start at 3074457345618258602 and 6148914691236517204,
    // and the last field ends at the full extent.
    block.MainFieldWidth = 9223372036854775807;
    block.m_iMainFieldCountX = 3;
    block.m_iMainFieldCountY = 1;
    block.m_iSubFieldCountX = 1;
    block.m_iSubFieldCountY = 1;
    std::vector<CutTask> tasks;
    ASSERT_TRUE(d->buildCutTasks(tasks));
    ASSERT_EQ(tasks.size(), 3U);
    EXPECT_EQ(tasks[0].parameters.MainFieldStartX, 0);
    EXPECT_EQ(tasks[1].parameters.MainFieldStartX, 3074457345618258602);
    EXPECT_EQ(tasks[2].parameters.MainFieldStartX, 6148914691236517204);
    EXPECT_EQ(tasks[2].parameters.MainFieldStartX + tasks[2].parameters.MainFieldWidth, 9223372036854775807);
    // The sum is taken in 128 bits so that widths that are too large show up as a wrong total and
    // do not overflow the check itself.
    __int128 total = 0;
    for (const CutTask& t : tasks) total += t.parameters.MainFieldWidth;
    EXPECT_TRUE(total == 9223372036854775807);
}

TEST_F(CutTaskBuildingTest, SingleTableEntryCutsItsOwnTable) {
    // The layer list is empty and the entry names one table instead, so the dialog has to take its
    // single layer from tableName and layer.
    DBIndexEntry e = wftest::layerSetEntry("chip", "chipdb", "db", databasePath, "TOP", {});
    e.tableName = "chip_Layer_2";
    e.layer = 2;
    auto d = dialog(e);
    EXPECT_EQ(d->selectedLayerNames(), QStringList{"Layer_2"});
    // The range reset read the entry's own table.
    EXPECT_EQ(d->MainFieldStartX->value(), 0.1);
    // Layer 2 runs from 100 to 200 pm. The proposed range starts at its near edge and is one
    // picometre longer than the layout, 101 pm, which shows as 0.101 nm.
    EXPECT_EQ(d->MainFieldWidth->text(), QStringLiteral("0.101 nm"));
    accept(*d, 1000, 1000);
    std::vector<CutTask> tasks;
    ASSERT_TRUE(d->buildCutTasks(tasks)) << d->errorMessage().toStdString();
    ASSERT_EQ(tasks.size(), 1U);
    EXPECT_EQ(tasks[0].sourceTable, "chip_Layer_2");
    EXPECT_EQ(tasks[0].targetTable, "Cut_chipLLayer2");
    EXPECT_EQ(tasks[0].databasePath, databasePath);
}

// atInstall is what the supplier answers when it is handed to the dialog and atBuild what it
// answers when tasks are built. The two together decide the expected error.
struct SupplierCase {
    const char* name;
    CuttingSourceContext atInstall;
    CuttingSourceContext atBuild;
    QString error;  // empty: tasks built
};

TEST_F(CutTaskBuildingTest, SupplierMustStayCleanAndUnchanged) {
    const CuttingSourceContext clean{"TOP", QStringLiteral("page-1"), {}};
    const QString problem = QStringLiteral("持久化切割输入校验失败。");
    const SupplierCase cases[] = {
        {"unchanged", clean, clean, {}},
        {"clean then not clean", clean, {"TOP", QStringLiteral("page-1"), problem}, problem},
        {"cell changed", clean, {"OTHER", QStringLiteral("page-1"), {}}, kChanged},
        {"page changed", clean, {"TOP", QStringLiteral("page-2"), {}}, kChanged},
        {"not clean at install", {"TOP", QStringLiteral("page-1"), QStringLiteral("install text")}, clean,
         QStringLiteral("install text")},
    };
    for (const SupplierCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = dialog({1});
        // The supplier captures this by reference, so assigning to it after OK changes what the
        // dialog hears at its next call without installing a new supplier.
        CuttingSourceContext current = c.atInstall;
        int calls = 0;
        d->setCuttingSourceSupplier([&] {
            ++calls;
            return current;
        });
        accept(*d, 1000000, 1000000);
        current = c.atBuild;
        std::vector<CutTask> tasks;
        EXPECT_EQ(d->buildCutTasks(tasks), c.error.isEmpty());
        EXPECT_EQ(d->errorMessage(), c.error);
        EXPECT_EQ(tasks.size(), c.error.isEmpty() ? 1U : 0U);
        // One call comes at install and one at build, also where the install answer was already a
        // refusal. In that last case the install text is kept although the second answer is clean.
        EXPECT_EQ(calls, 2);
    }
}

// Each case fills a task by hand and runs checkStandardSource on it alone. The fields after
// refusal say what the check must have written into the task; for a refused source they stay
// empty.
struct SourceCase {
    const char* name;
    DBIndexEntry entry;
    std::string sourceTable;
    std::int64_t layer;
    const CuttingSourceContext* supplier;  // none when null
    std::function<void()> between;          // after the supplier is installed
    QString refusal;                        // empty: accepted
    bool bound;
    std::string path;
    std::string cell;
    std::int64_t importedGds;
};

TEST_F(CutTaskBuildingTest, StandardSourceCheck) {
    // A GDS import's database carries the contract version; one without any
    // catalog stands for a plain database file outside the workspace.
    const std::filesystem::path plainPath = root.path() / "outside" / "plain.db";
    wftest::SourceDatabase plain(plainPath, false);
    plain.addLayerTable("lib_Layer_4", {wftest::rectangle(0, 0, 10, 10)}, "", 4);
    // Kept for the comparison at the end of the test, which shows that checking a database outside
    // the workspace does not write to it.
    const std::string plainBytes = wftest::fileBytes(plainPath);
    // Old GDS libraries in the workspace: written before the catalog, and
    // with a catalog of an older input contract.
    wftest::SourceDatabase oldGds(dataFilePath("db", "oldgds.db"), false);
    oldGds.addLayerTable("chip_Layer_1", {wftest::rectangle(0, 0, 10, 10)}, "", 1);
    wftest::SourceDatabase oldContract(dataFilePath("db", "oldcontract.db"));
    oldContract.addLayerTable("chip_Layer_1", {wftest::rectangle(0, 0, 10, 10)}, "TOP", 1);
    oldContract.exec("UPDATE tv_graph_tables SET inputContractVersion = 0;");

    const auto entryOf = [](const std::string& set, const std::string& stem, const std::string& kind,
                            const std::string& path, const std::string& cell) {
        return wftest::layerSetEntry(set, stem, kind, path, cell, {});
    };
    const CuttingSourceContext topPage{"TOP", QStringLiteral("p"), {}};
    const CuttingSourceContext emptyCellPage{"", QStringLiteral("p"), {}};
    const CuttingSourceContext dirtyPage{"TOP", QStringLiteral("p"), QStringLiteral("dirty page")};
    const std::string workspaceFile = databasePath;
    // The added table has nothing to do with the layer being checked. The refusal it causes shows
    // that the signature covers the database file and not just the table to be cut.
    const auto rewrite = [this] {
        database->addLayerTable("chip_Layer_9", {wftest::rectangle(0, 0, 1, 1)}, "TOP", 9);
        rememberBytes();
    };
    // The database comes from the entry's own path for kind "db" when one is given, and otherwise
    // from the stem in the workspace; a "gds" path is not used for it. The cell comes from the
    // supplier, then the entry; with neither, it is the catalog's, or the layer set's name where
    // there is no catalog. Only kind "gds" sets importedGds to 1.
    const SourceCase cases[] = {
        {"cut result", entryOf("chip", "chipdb", "cut_result", "", "TOP"), "chip_Layer_1", 1, nullptr, nullptr,
         QStringLiteral("切割结果不能再次切割。"), false, "", "", 0},
        {"unknown kind", entryOf("chip", "chipdb", "edb", "", "TOP"), "chip_Layer_1", 1, nullptr, nullptr, {}, false,
         "", "", 0},
        {"db with its own path, cell from the layer set", entryOf("lib", "plain", "db", plainPath.string(), ""),
         "lib_Layer_4", 4, nullptr, nullptr, {}, true, plainPath.string(), "lib", 0},
        {"gds by stem", entryOf("chip", "chipdb", "gds", "/somewhere/chip.gds", "TOP"), "chip_Layer_1", 1, nullptr,
         nullptr, {}, true, workspaceFile, "TOP", 1},
        {"gds by stem with .db", entryOf("chip", "chipdb.db", "gds", "", "TOP"), "chip_Layer_2", 2, nullptr, nullptr,
         {}, true, workspaceFile, "TOP", 1},
        {"empty kind by stem, cell from the catalog", entryOf("chip", "chipdb", "", "", ""), "chip_Layer_1", 1,
         nullptr, nullptr, {}, true, workspaceFile, "TOP", 0},
        {"missing workspace file", entryOf("chip", "missing", "gds", "", "TOP"), "chip_Layer_1", 1, nullptr, nullptr,
         QStringLiteral("标准切割源数据库不可读。"), false, "", "", 0},
        {"install-time cell before the entry's", entryOf("chip", "chipdb", "db", "", "WRONG"), "chip_Layer_1", 1,
         &topPage, nullptr, {}, true, workspaceFile, "TOP", 0},
        {"wrong cell", entryOf("chip", "chipdb", "db", "", "WRONG"), "chip_Layer_1", 1, nullptr, nullptr,
         otherCellOrLayer("chip_Layer_1", "WRONG", 1), false, "", "", 0},
        {"layer 128", entryOf("chip", "chipdb", "db", "", "TOP"), "chip_Layer_1", 128, nullptr, nullptr,
         otherCellOrLayer("chip_Layer_1", "TOP", 128), false, "", "", 0},
        {"missing table", entryOf("chip", "chipdb", "db", "", "TOP"), "chip_Layer_7", 7, nullptr, nullptr,
         missingTable("chip_Layer_7"), false, "", "", 0},
        {"GDS library without a catalog", entryOf("chip", "oldgds", "gds", "", "TOP"), "chip_Layer_1", 1, nullptr,
         nullptr, kContract, false, "", "", 0},
        {"GDS library of an older contract", entryOf("chip", "oldcontract", "gds", "", "TOP"), "chip_Layer_1", 1,
         nullptr, nullptr, kContract, false, "", "", 0},
        {"empty install-time cell", entryOf("chip", "chipdb", "db", "", "TOP"), "chip_Layer_1", 1, &emptyCellPage,
         nullptr, kSignature, false, "", "", 0},
        {"install-time preflight not clean", entryOf("chip", "chipdb", "db", "", "TOP"), "chip_Layer_1", 1,
         &dirtyPage, nullptr, QStringLiteral("dirty page"), false, "", "", 0},
        {"file rewritten after install", entryOf("chip", "chipdb", "db", "", "TOP"), "chip_Layer_1", 1, &topPage,
         rewrite, kSignature, false, "", "", 0},
    };
    for (const SourceCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = dialog(c.entry);
        if (c.supplier != nullptr) {
            // The lambda holds its own copy, so the supplier gives the same answer each time it is
            // asked. Only the between step can then make the check differ from the state at
            // install.
            const CuttingSourceContext context = *c.supplier;
            d->setCuttingSourceSupplier([context] { return context; });
        }
        if (c.between) c.between();
        CutTask task;
        task.sourceTable = c.sourceTable;
        task.layerSetName = c.entry.baseName;
        task.databaseName = c.entry.Name;
        task.parameters.layer = c.layer;
        // A marker text tells two outcomes apart: a refusal replaces it, while an accepted source
        // must leave the caller's string as it was.
        QString refusal = QStringLiteral("untouched");
        EXPECT_EQ(d->checkStandardSource(task, &refusal), c.refusal.isEmpty());
        EXPECT_EQ(refusal, c.refusal.isEmpty() ? QStringLiteral("untouched") : c.refusal);
        EXPECT_EQ(task.scopePresent, c.bound);
        EXPECT_EQ(task.databasePath, c.path);
        EXPECT_EQ(task.scope.cellName, c.cell);
        EXPECT_EQ(task.scope.importedGds, c.importedGds);
        EXPECT_TRUE(task.scope.entries.empty());
        if (c.bound) {
            EXPECT_EQ(task.scope.databaseName, c.entry.Name);
        }
        if (!c.path.empty()) {
            // Checked while the dialog is still alive, so the connection has to be closed by the
            // check itself and not by the dialog's destruction.
            EXPECT_EQ(wftest::openDescriptorsOf(c.path), 0) << "connection left open";
        }
        // Without a refusal text the check still answers.
        CutTask again = task;
        again.scopePresent = false;
        if (c.between == nullptr) {
            EXPECT_EQ(d->checkStandardSource(again), c.refusal.isEmpty());
        }
    }
    EXPECT_EQ(wftest::fileBytes(plainPath), plainBytes);
    // Opening a missing file with SQLite's create flag would leave an empty database behind. The
    // check must refuse the name without making the file appear.
    EXPECT_FALSE(std::filesystem::exists(dataFilePath("db", "missing.db")));
}

// A contract check that fails because the file cannot be read names that
// cause: its advice to re-import would destroy the work of a process that
// holds the database.
TEST_F(CutTaskBuildingTest, SourceReadFailuresAreNotContractMismatches) {
    const std::string original = wftest::fileBytes(databasePath);
    // Each call uses a new dialog without a supplier, so no signature from an earlier state of the
    // file can affect the answer. Besides returning the text, it checks that text, result and
    // binding agree: an empty text means accepted and bound.
    const auto refusalFor = [this](const std::string& stem) {
        auto d = dialog({1}, "gds", "TOP", stem);
        CutTask task;
        task.sourceTable = "chip_Layer_1";
        task.layerSetName = "chip";
        task.databaseName = stem;
        task.parameters.layer = 1;
        QString refusal;
        const bool accepted = d->checkStandardSource(task, &refusal);
        EXPECT_EQ(accepted, refusal.isEmpty()) << stem;
        EXPECT_EQ(task.scopePresent, refusal.isEmpty()) << stem;
        return refusal;
    };
    {
        // Another process in the middle of a write holds the file exclusively.
        tvtest::SqliteTestConnection other(databasePath, SQLITE_OPEN_READWRITE);
        // The journal mode matters: in WAL mode an exclusive transaction still lets other
        // connections read. With a rollback journal it shuts readers out, which is the state this
        // case needs.
        other.exec("PRAGMA journal_mode=DELETE;");
        other.exec("BEGIN EXCLUSIVE;");
        EXPECT_EQ(refusalFor("chipdb"),
                  QStringLiteral("标准切割源数据库正被其他进程锁定，暂时无法读取：%1。请等待其完成后重试，无需重新入库。")
                      .arg(QString::fromStdString(databasePath)));
        // The lock ends here without a change to the content, so the last check of this test can
        // read the same file and find its original bytes.
        other.exec("ROLLBACK;");
    }
    struct Damage {
        const char* stem;
        std::string bytes;
    };
    std::string badHeader = original;
    // An SQLite file starts with a 16-byte identifying string. The replacement is also 16 bytes
    // long, so the rest of the file stays at its place and only the header is wrong.
    badHeader.replace(0, 16, "not a database..");
    // The two damages fail at different points: the first file is not recognised as a database,
    // while the second keeps a valid header but has lost the second half of its content. Both must
    // give the same refusal, and neither file may be altered.
    for (const Damage& damage : {Damage{"header", badHeader}, Damage{"cut", original.substr(0, original.size() / 2)}}) {
        const std::string path = dataFilePath("db", std::string(damage.stem) + ".db");
        tvtest::writeFile(path, damage.bytes);
        EXPECT_EQ(refusalFor(damage.stem), QStringLiteral("标准切割源数据库已损坏或不是有效的数据库文件：%1。")
                                              .arg(QString::fromStdString(path)));
        EXPECT_EQ(wftest::fileBytes(path), damage.bytes);
    }
    // Readable again, the same source passes, and nothing was written.
    EXPECT_EQ(refusalFor("chipdb"), QString());
    EXPECT_EQ(wftest::fileBytes(databasePath), original);
}

TEST_F(CutTaskBuildingTest, SignatureFollowsTheDatabaseFile) {
    auto d = dialog({1});
    const QString first = d->sourceSignature("TOP");
    EXPECT_EQ(first, d->sourceSignature("TOP"));
    EXPECT_NE(first, d->sourceSignature("OTHER"));
    EXPECT_NE(first, d->sourceSignature(""));
    // The dialog is for layer 1 and the new table is layer 9, so a signature built from the
    // dialog's own table alone would not change here.
    database->addLayerTable("chip_Layer_9", {wftest::rectangle(0, 0, 1, 1)}, "TOP", 9);
    rememberBytes();
    EXPECT_NE(first, d->sourceSignature("TOP"));
}

// The steps build on one another: a synced document gives tasks, a dirty shape refuses them with
// the preflight's text, and a change of page refuses them even though the document is synced
// again.
TEST_F(CutTaskBuildingTest, PreflightOfALoadedDocument) {
    GraphTableLoadRequest request;
    request.databasePath = databasePath;
    request.tableName = "chip_Layer_1";
    request.cellName = "TOP";
    request.layer = 1;
    request.coordinateUnitPm = 1000;
    GraphTableLoadResult loaded = loadGeometryStoreDocument(request);
    ASSERT_TRUE(loaded.ok) << loaded.message;
    // The supplier below refers to this variable, so a later change of a shape's state reaches the
    // dialog at its next build.
    DisplayDocument document = loaded.document;

    const CuttingSourceContext synced = makeCuttingSourceContext(document, false);
    EXPECT_EQ(synced.cellName, "TOP");
    // makeCuttingSourceContext leaves the page identity empty, because the document does not
    // supply it. The supplier has to add it, or a change of page could not be noticed.
    EXPECT_TRUE(synced.pageIdentity.isEmpty());
    EXPECT_TRUE(synced.message.isEmpty()) << synced.message.toStdString();

    // The panel's supplier: the document of the page and its identity.
    QString page = QStringLiteral("page-1");
    auto d = dialog({1});
    d->setCuttingSourceSupplier([&] {
        CuttingSourceContext context = makeCuttingSourceContext(document, false);
        context.pageIdentity = page;
        return context;
    });
    // OK is pressed once. The dialog stays accepted, so the later builds are refused for what the
    // supplier answers and not for want of acceptance.
    accept(*d, 1000000, 1000000);
    std::vector<CutTask> tasks;
    ASSERT_TRUE(d->buildCutTasks(tasks)) << d->errorMessage().toStdString();
    EXPECT_EQ(tasks.size(), 1U);

    ASSERT_TRUE(document.setShapeSyncState(1, ShapeSyncState::Dirty));
    const QString dirtyText =
        QStringLiteral("持久化切割要求每个图形都处于已同步状态；当前存在未同步的图形。");
    EXPECT_EQ(makeCuttingSourceContext(document, false).message, dirtyText);
    EXPECT_FALSE(d->buildCutTasks(tasks));
    EXPECT_EQ(d->errorMessage(), dirtyText);

    // The shape is put back to synced before the page changes, so the refusal that follows can
    // come only from the page's identity.
    ASSERT_TRUE(document.setShapeSyncState(1, ShapeSyncState::Synced));
    page = QStringLiteral("page-2");
    EXPECT_FALSE(d->buildCutTasks(tasks));
    EXPECT_EQ(d->errorMessage(), kChanged);
}

}  // namespace
