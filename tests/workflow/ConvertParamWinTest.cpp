/*
 * Drives the cutting dialog and its advanced dialog through their widgets and checks what comes
 * out: the parameter block, the warning boxes, the proposed range and the summaries. The boxes
 * take nm while the block, the index entry and the tables hold whole pm, so typed and expected
 * values differ by a factor of 1000. A fixture fills a source database, a dialog is opened over an
 * entry kept in the fixture, its boxes are edited and OK is pressed. The range tests compare the
 * dialog with a second calculation over table objects, both for reads made at once and for reads
 * on the background pool.
 */
#include "workflow/ConvertParamWin.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QSpinBox>
#include <QElapsedTimer>
#include <QStandardItemModel>

#include <array>
#include <bit>
#include <bitset>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "ConvertParamWinTestAccess.h"
#include "WorkflowFixture.h"
#include "db/TarveloShapes.h"
#include "shapes/CurveTolerance.h"
#include "spatialite/SpatialiteFixture.h"
#include "utils/DataPaths.h"
#include "workflow/ConvertAdvanceParam.h"


namespace {

// Prefix shared by the expected pressOk results; an empty string there means that OK raised no
// box.
const QString kWarning = QStringLiteral("警告|");
const QString kLengthMessage = kWarning + QStringLiteral("长度参数超出范围，或刻录精度小于 0.001 nm。");
const QString kCountMessage = kWarning + QStringLiteral("子场数量不合法！");
const QString kSizeMessage = kWarning + QStringLiteral("子场宽高不合法！");

// The cast gives null if the list view ever gets another kind of model, and the callers use the
// result unchecked.
QStandardItemModel* layerModel(ConvertParamWin& dialog) {
    return qobject_cast<QStandardItemModel*>(dialog.layers->model());
}

// Goes through the model item, so the dialog hears of a changed tick by the model's own signal.
// Rows count from 0 in the order of the entry's layers: row 0 is layer 1.
void setChecked(ConvertParamWin& dialog, int row, bool checked) {
    layerModel(dialog)->item(row)->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

// The source database of every dialog test: layer 1 a rectangle, layer 2 a
// circle of radius 2.5 pm far away, layer 3 an empty table.
class CuttingDialogTest : public wftest::ChipDatabaseTest {
protected:
    // The sub field size and the precision are kept outside the dialogs and survive them, so they
    // are set again here; otherwise a test would start with whatever the previously accepted
    // dialog left. 100000000 pm shows as 100000.000 nm and 10000 pm as 10.000 nm.
    void fill(wftest::SourceDatabase& db) override {
        db.addLayerTable("chip_Layer_1", {wftest::rectangle(0, 0, 10000, 5000)}, "TOP", 1);
        db.addLayerTable("chip_Layer_2", {wftest::circle(50000, 60000, 2.5)}, "TOP", 2);
        db.addLayerTable("chip_Layer_3", {}, "TOP", 3);
        ConvertParamWin::setLastSubFieldSize(100000000, 100000000);
        setDefaultDelta(10000);
    }

    // Each call overwrites the fixture's entry, even while an earlier dialog is still open. The
    // entry itself outlives the returned dialog as long as the test holds that dialog in a local
    // variable.
    std::unique_ptr<ConvertParamWin> dialog(const std::vector<int>& layers, const std::string& kind = "db",
                                            const std::string& cell = "TOP") {
        entry = wftest::layerSetEntry("chip", "chipdb", kind, "", cell, layers);
        return std::make_unique<ConvertParamWin>(QStringLiteral("chip"), QStringLiteral("chipdb"), entry);
    }

    DBIndexEntry entry;
};

// One row of the OK table: edit prepares a fresh dialog, box is the warning expected from pressOk,
// accepted the state afterwards. check may be null and otherwise looks at the block after the
// press.
struct OkCase {
    const char* name;
    std::function<void(ConvertParamWin&)> edit;
    QString box;  // empty: none shown
    bool accepted;
    std::function<void(const CutParameters&)> check;
};

// All four values are in nm. A box rounds to its decimals and clamps to its limits, so what the
// dialog reads can differ from the argument.
void setRange(ConvertParamWin& d, double x, double y, double width, double height) {
    d.MainFieldStartX->setValue(x);
    d.MainFieldStartY->setValue(y);
    d.MainFieldWidth->setValue(width);
    d.MainFieldHeight->setValue(height);
}

// Ticking the multi field box comes first because it switches the dialog from sub field sizes to
// counts; without it OK would work from the size boxes and ignore these four.
void setCounts(ConvertParamWin& d, int mainX, int mainY, int subX, int subY) {
    d.useMultiMainField->setChecked(true);
    d.m_iMainFieldCountX->setValue(mainX);
    d.m_iMainFieldCountY->setValue(mainY);
    d.m_iSubFieldCountX->setValue(subX);
    d.m_iSubFieldCountY->setValue(subY);
}

TEST_F(CuttingDialogTest, OkConvertsChecksAndStoresTheBlock) {
    // Builds a checker for square sub fields of sub pm. The inner lambda copies the numbers, since
    // it is called long after the arguments of this call are gone.
    const auto grid = [](std::int64_t sub, int mainX, int mainY, int subX, int subY) {
        return [=](const CutParameters& p) {
            EXPECT_EQ(p.SubFieldWidth, sub);
            EXPECT_EQ(p.SubFieldHeight, sub);
            EXPECT_EQ(p.m_iMainFieldCountX, mainX);
            EXPECT_EQ(p.m_iMainFieldCountY, mainY);
            EXPECT_EQ(p.m_iSubFieldCountX, subX);
            EXPECT_EQ(p.m_iSubFieldCountY, subY);
        };
    };
    // The two int64 cases fail in different places. A start of 1e16 nm is 1e19 pm and by itself
    // exceeds the int64 maximum of about 9.22e18. In the second, 9.2e18 pm and 1e17 pm both fit,
    // and only their sum of 9.3e18 does not, so start and size have to be checked together.
    const OkCase cases[] = {
        {"no layer",
         [](ConvertParamWin& d) {
             // Both layers of the dialog are unticked, which leaves nothing to cut; the layer
             // warning has to appear although the range is still filled in.
             setChecked(d, 0, false);
             setChecked(d, 1, false);
         },
         kWarning + QStringLiteral("未选中图层！"), false, nullptr},
        {"smallest precision", [](ConvertParamWin& d) { d.DefaultDelta->setValue(0.001); }, {}, true,
         [](const CutParameters&) { EXPECT_EQ(defaultDelta(), 1U); }},
        {"start beyond int64", [](ConvertParamWin& d) { d.MainFieldStartX->setValue(1e16); }, kLengthMessage, false,
         nullptr},
        {"range end beyond int64",
         [](ConvertParamWin& d) { setRange(d, 9.2e15, 0, 1e14, 100); }, kLengthMessage, false, nullptr},
        {"single field counts",
         [](ConvertParamWin& d) {
             // 100000 nm of range over 1000 nm of sub field gives the 100 by 100 count expected
             // below, in a single main field. The negative start shows that the sign survives the
             // conversion to pm.
             setRange(d, -5, 7, 100000, 100000);
             d.SubFieldWidth->setValue(1000);
             d.SubFieldHeight->setValue(1000);
             // 4294967.295 nm is 4294967295 pm, which is 2^32 - 1, so the threshold is tried at
             // the top of the unsigned 32 bit range and must come through without rounding.
             d.SmallShapeThreshold->setValue(4294967.295);
         },
         {}, true,
         [&](const CutParameters& p) {
             grid(1000000, 1, 1, 100, 100)(p);
             EXPECT_EQ(p.MainFieldStartX, -5000);
             EXPECT_EQ(p.MainFieldStartY, 7000);
             EXPECT_EQ(p.MainFieldWidth, 100000000);
             EXPECT_EQ(p.MainFieldHeight, 100000000);
             EXPECT_EQ(p.SmallShapeThreshold, 4294967295);
             EXPECT_EQ(defaultDelta(), 10000U);
         }},
        {"single field counts saturate",
         [](ConvertParamWin& d) {
             // 1e8 nm over 1 nm asks for 100000000 sub fields each way. In size mode the count is
             // capped at 32767 and the dialog still accepts, while the sub field keeps the typed
             // size of 1000 pm.
             setRange(d, 0, 0, 1e8, 1e8);
             d.SubFieldWidth->setValue(1);
             d.SubFieldHeight->setValue(1);
         },
         {}, true,
         [](const CutParameters& p) {
             EXPECT_EQ(p.m_iSubFieldCountX, 32767);
             EXPECT_EQ(p.m_iSubFieldCountY, 32767);
             EXPECT_EQ(p.SubFieldWidth, 1000);
         }},
        {"multi 2x2x100x100",
         [](ConvertParamWin& d) {
             // In count mode the size is derived: 100000000 pm / (2 main fields * 100 sub fields)
             // = 500000 pm.
             setRange(d, 0, 0, 100000, 100000);
             setCounts(d, 2, 2, 100, 100);
         },
         {}, true, grid(500000, 2, 2, 100, 100)},
        {"multi over 0.1 nm",
         [](ConvertParamWin& d) {
             // 0.1 nm is 100 pm, and 100 / (2 * 100) is 0 in whole pm, so the counts are legal but
             // the size is not. The case after this one reaches 0 another way: 0.0004 nm rounds to
             // 0.000 in a box with three decimals.
             setRange(d, 0, 0, 0.1, 0.1);
             setCounts(d, 2, 2, 100, 100);
         },
         kSizeMessage, false, nullptr},
        {"single sub field 0",
         [](ConvertParamWin& d) { d.SubFieldWidth->setValue(0.0004); }, kSizeMessage, false, nullptr},
        {"count 0",
         [](ConvertParamWin& d) {
             setRange(d, 0, 0, 100000, 100000);
             setCounts(d, 1, 2, 0, 100);
         },
         kCountMessage, false, nullptr},
        {"count 32767",
         [](ConvertParamWin& d) {
             // The largest count that is accepted. Its width does not divide evenly: 100000000 /
             // 32767 is 3051 in whole pm and the rest is dropped, while the height is 100000000 /
             // (2 * 100) = 500000.
             setRange(d, 0, 0, 100000, 100000);
             setCounts(d, 1, 2, 32767, 100);
         },
         {}, true,
         [](const CutParameters& p) {
             EXPECT_EQ(p.m_iSubFieldCountX, 32767);
             EXPECT_EQ(p.SubFieldWidth, 100000000 / 32767);
             EXPECT_EQ(p.SubFieldHeight, 500000);
         }},
        {"count 32768",
         [](ConvertParamWin& d) {
             // One more than the largest 16 bit signed value, and in a main field count this time,
             // so the limit is shown to hold for both kinds of count.
             setRange(d, 0, 0, 100000, 100000);
             setCounts(d, 32768, 1, 1, 1);
         },
         kCountMessage, false, nullptr},
        {"count 65537 would wrap to 1",
         [](ConvertParamWin& d) {
             // Kept to 16 bits, 65537 would become 1 and look legal, so the limit has to be tested
             // on the full value before any narrowing.
             setRange(d, 0, 0, 100000, 100000);
             setCounts(d, 1, 1, 65537, 1);
         },
         kCountMessage, false, nullptr},
    };
    for (const OkCase& c : cases) {
        SCOPED_TRACE(c.name);
        // An accepted case stores its precision for later dialogs: the smallest precision case
        // leaves 1 pm behind. Setting it back keeps the rows independent of their order.
        setDefaultDelta(10000);
        auto d = dialog({1, 2});
        c.edit(*d);
        EXPECT_EQ(wftest::pressOk(*d), c.box);
        EXPECT_EQ(d->isAccepted(), c.accepted);
        // Runs only after the press, because the block is filled from the boxes when OK is
        // handled.
        if (c.check) c.check(d->parameters());
        // The list starts with one task so that a refused dialog must be seen to empty it; with an
        // empty list the check below would prove nothing.
        std::vector<CutTask> tasks{CutTask{}};
        if (!c.accepted) {
            // The dialog stays usable and builds nothing.
            EXPECT_TRUE(d->ok->isEnabled());
            EXPECT_TRUE(d->MainFieldStartX->isEnabled());
            EXPECT_FALSE(d->buildCutTasks(tasks));
            EXPECT_TRUE(tasks.empty());
            EXPECT_TRUE(d->errorMessage().isEmpty());
        }
    }
}

TEST_F(CuttingDialogTest, AcceptedSubFieldSizeAndPrecisionOutliveTheDialog) {
    {
        // The scope ends the first dialog before the second is made, so the values seen later can
        // only have come from the store outside the dialogs.
        auto first = dialog({1});
        EXPECT_EQ(first->SubFieldWidth->text(), QStringLiteral("100000.000 nm"));
        EXPECT_EQ(first->SubFieldHeight->text(), QStringLiteral("100000.000 nm"));
        EXPECT_EQ(first->DefaultDelta->text(), QStringLiteral("10.000 nm"));
        first->SubFieldWidth->setValue(1000);
        first->SubFieldHeight->setValue(2000);
        // 2.5 nm is stored as 2500 pm and comes back as 2.500 nm. Width and height get different
        // sizes, so a mix-up between the two would show.
        first->DefaultDelta->setValue(2.5);
        EXPECT_EQ(wftest::pressOk(*first), QString());
        ASSERT_TRUE(first->isAccepted());
    }
    EXPECT_EQ(ConvertParamWin::lastSubFieldHeight(), 2000000);
    EXPECT_EQ(ConvertParamWin::lastSubFieldWidth(), 1000000);
    EXPECT_EQ(defaultDelta(), 2500U);
    auto next = dialog({1});
    EXPECT_EQ(next->SubFieldWidth->text(), QStringLiteral("1000.000 nm"));
    EXPECT_EQ(next->SubFieldHeight->text(), QStringLiteral("2000.000 nm"));
    EXPECT_EQ(next->DefaultDelta->text(), QStringLiteral("2.500 nm"));
}

TEST_F(CuttingDialogTest, CutResultSourceCannotBeAccepted) {
    // The source kind alone decides this: the entry is otherwise the same as in the tests where OK
    // works.
    auto d = dialog({1}, "cut_result");
    EXPECT_FALSE(d->ok->isEnabled());
    EXPECT_EQ(d->ok->toolTip(), QStringLiteral("切割结果不能再次切割"));
    // The panel never gets here through the disabled button; the slot itself
    // still refuses without a box.
    QMetaObject::invokeMethod(d.get(), "on_ok_clicked");
    EXPECT_FALSE(d->isAccepted());
    EXPECT_EQ(d->errorMessage(), QStringLiteral("切割结果不能再次切割。"));
}

TEST_F(CuttingDialogTest, RangeResetUnitesTheCountingTables) {
    auto d = dialog({1, 2, 3});
    // Layer 2's circle counts by centre ± ceil(2.5); extents are inclusive.
    EXPECT_EQ(d->MainFieldStartX->value(), 0.0);
    // The union of both layers runs from 0 to 50003 in x and to 60003 in y, hence 50004 and 60004
    // pm. Layer 3 is ticked as well but has no shapes and adds nothing.
    EXPECT_EQ(d->MainFieldStartY->value(), 0.0);
    EXPECT_EQ(d->MainFieldWidth->text(), QStringLiteral("50.004 nm"));
    EXPECT_EQ(d->MainFieldHeight->text(), QStringLiteral("60.004 nm"));
    EXPECT_TRUE(d->resetMinbox->isEnabled());
    EXPECT_FALSE(d->resetWorkArea->isEnabled());

    // With the circle gone the rectangle alone gives 0 to 10000 by 0 to 5000, so each size is one
    // pm more than the far coordinate. The proposal follows the tick without a press of the reset
    // button.
    setChecked(*d, 1, false);
    EXPECT_EQ(d->selectedLayerNames(), (QStringList{"Layer_1", "Layer_3"}));
    EXPECT_EQ(d->MainFieldWidth->text(), QStringLiteral("10.001 nm"));
    EXPECT_EQ(d->MainFieldHeight->text(), QStringLiteral("5.001 nm"));

    // Only the empty table left: nothing counts, the range stays.
    d->MainFieldStartX->setValue(-3);
    setChecked(*d, 0, false);
    EXPECT_EQ(d->selectedLayerNames(), QStringList{"Layer_3"});
    EXPECT_EQ(d->MainFieldStartX->value(), -3.0);
    EXPECT_EQ(d->MainFieldWidth->text(), QStringLiteral("10.001 nm"));
    EXPECT_TRUE(d->resetMinbox->isEnabled());

    // With no tick left the button is disabled, unlike above, where a ticked but empty table keeps
    // it enabled.
    setChecked(*d, 2, false);
    EXPECT_TRUE(d->selectedLayerNames().isEmpty());
    EXPECT_FALSE(d->resetMinbox->isEnabled());
    EXPECT_EQ(d->MainFieldWidth->text(), QStringLiteral("10.001 nm"));
    EXPECT_EQ(wftest::pressOk(*d), kWarning + QStringLiteral("未选中图层！"));
}

// Reading the range never makes a database: a layer set whose file has gone
// keeps its range and the folder gets no empty file.
TEST_F(CuttingDialogTest, RangeResetOverAMissingDatabaseCreatesNoFile) {
    const std::filesystem::path missing = dataFilePath("db", "gonedb.db");
    // The entry is made by hand for a database that was never written, so both the opening of the
    // dialog and the reset run against a missing file.
    entry = wftest::layerSetEntry("gone", "gonedb", "db", "", "TOP", {1, 2});
    {
        ConvertParamWin d(QStringLiteral("gone"), QStringLiteral("gonedb"), entry);
        // -3 is a value no proposal would give, so finding it again after the click proves that
        // the range was left alone.
        d.MainFieldStartX->setValue(-3);
        d.resetMinbox->click();
        EXPECT_EQ(d.MainFieldStartX->value(), -3.0);
    }
    EXPECT_FALSE(std::filesystem::exists(missing));
}

// The range as the four boxes show it, in pm: start x, start y, width,
// height.
using ShownRange = std::array<std::int64_t, 4>;

ShownRange shownRange(const ConvertParamWin& d) {
    // The box value times 1000 can land a hair beside the whole number in a double, so it is
    // rounded to the nearest pm; truncating could lose one.
    const auto pm = [](const QDoubleSpinBox* box) { return std::llround(box->value() * 1000.0); };
    return {pm(d.MainFieldStartX), pm(d.MainFieldStartY), pm(d.MainFieldWidth), pm(d.MainFieldHeight)};
}

// The inverse of shownRange, from whole pm back to the nm of the boxes.
void showRange(ConvertParamWin& d, const ShownRange& range) {
    setRange(d, static_cast<double>(range[0]) / 1000.0, static_cast<double>(range[1]) / 1000.0,
             static_cast<double>(range[2]) / 1000.0, static_cast<double>(range[3]) / 1000.0);
}

// While it lives, the dialogs read their tables on the background pool, and
// with a hold the read waits for the exclusive lock it keeps on the file
// until release().
class BackgroundRangeRead {
public:
    // The old limit is saved before the body sets it to 0, because the limit is one shared value
    // and not a member of a dialog. Declare this object before the dialog: locals end in reverse
    // order, so the dialog then goes first, while the limit and the lock are still in force.
    explicit BackgroundRangeRead(const std::string& heldFile = {})
        : inlineLimit(ConvertParamWinTestAccess::inlineRangeReadLimit()) {
        ConvertParamWinTestAccess::inlineRangeReadLimit() = 0;
        if (heldFile.empty()) return;
        // BEGIN EXCLUSIVE takes the lock at once rather than at the first write, so a dialog
        // opened after this line already finds the file locked.
        lock = std::make_unique<tvtest::SqliteTestConnection>(heldFile);
        lock->exec("BEGIN EXCLUSIVE;");
    }
    // Gives the limit back on every way out of the test, including a failed ASSERT, so that later
    // tests read as usual.
    ~BackgroundRangeRead() {
        release();
        ConvertParamWinTestAccess::inlineRangeReadLimit() = inlineLimit;
    }
    // May be called more than once; the destructor calls it again after a test has released the
    // lock itself, and the null check makes that a no-op.
    void release() {
        if (lock == nullptr) return;
        lock->exec("ROLLBACK;");
        lock.reset();
    }

private:
    std::int64_t inlineLimit;
    std::unique_ptr<tvtest::SqliteTestConnection> lock;
};

// The range the dialog proposed before it read its tables off the file: the
// table objects over the database's in-memory copy, each table's bounds and
// a count of its shapes within them.
class TableObjectRange {
public:
    // Position decides the mask bit: the first name is bit 0. A table that cannot be opened keeps
    // its place, so the bits behind it do not shift, and range() skips it by its error.
    explicit TableObjectRange(const std::vector<std::string>& tables) {
        for (const std::string& table : tables) objects.push_back(std::make_unique<TarveloShapes>("chipdb", table));
    }
    // Over the tables of the set bits of mask.
    std::optional<ShapeBox> range(unsigned mask) {
        std::optional<ShapeBox> united;
        for (std::size_t i = 0; i < objects.size(); ++i) {
            TarveloShapes& table = *objects[i];
            if ((mask & (1U << i)) == 0 || table.error != TvErrSuccess) continue;
            ShapeBox box{};
            table.bounds(box);
            if (box.maxX < box.minX || box.maxY < box.minY || table.count(box) <= 0) continue;
            if (!united) {
                united = box;
                continue;
            }
            united = ShapeBox{std::min(united->minX, box.minX), std::min(united->minY, box.minY),
                              std::max(united->maxX, box.maxX), std::max(united->maxY, box.maxY)};
        }
        return united;
    }

private:
    std::vector<std::unique_ptr<TarveloShapes>> objects;
};

// Both corners belong to the box, hence the + 1: the circle of layer 2 runs from 49997 to 50003
// and is 7 pm wide, not 6.
ShownRange rangeOf(const ShapeBox& box) {
    return {box.minX, box.minY, box.maxX - box.minX + 1, box.maxY - box.minY + 1};
}

// Seven layers: a rectangle, a circle of radius 2.5 pm (stored as a smaller
// square), an empty table, a rectangle beyond -2^31 nm, a far circle with a
// point and a line beyond +2^31 nm, a circle whose stored shape lies off its
// own bounds, and a table the database does not hold.
class ProposedRangeTest : public wftest::ChipDatabaseTest {
protected:
    // Layer 7 is left out on purpose of this list although the dialog ticks it. The far
    // coordinates pass 2^31 nm, which is 2147483648000 pm, so any step through 32 bit nm would
    // show up as a wrong range.
    void fill(wftest::SourceDatabase& db) override {
        db.addLayerTable("chip_Layer_1", {wftest::rectangle(0, 0, 10000, 5000)}, "TOP", 1);
        db.addLayerTable("chip_Layer_2", {wftest::circle(50000, 60000, 2.5)}, "TOP", 2);
        db.addLayerTable("chip_Layer_3", {}, "TOP", 3);
        db.addLayerTable("chip_Layer_4", {wftest::rectangle(-3000000000123, -2500000000000, -2999999990000, -7)},
                         "TOP", 4);
        db.addLayerTable("chip_Layer_5",
                         {wftest::circle(-4000000000000, 3000000000007, 1000.25),
                          {"Point", "POINT(2147483648005 -9)"},
                          {"PolygonLine", "LINESTRING(2147483648000 -20, 2147483649999 -40)"}},
                         "TOP", 5);
        // The circle's own fields stay at centre 0, 0 and radius 1, so its bounds reach only from
        // -1 to 1, while the geometry put in its place lies at 1000 to 1001. Nothing is then
        // counted within the bounds and the table must not take part.
        wftest::FixtureShape offCircle = wftest::circle(0, 0, 1);
        offCircle.wkt = wftest::rectangle(1000, 1000, 1001, 1001).wkt;
        db.addLayerTable("chip_Layer_6", {offCircle}, "TOP", 6);
        ConvertParamWin::setLastSubFieldSize(100000000, 100000000);
    }

    // Counts the missing table too, so the masks run over seven bits.
    static constexpr int kLayers = 7;

    std::unique_ptr<ConvertParamWin> dialog() {
        entry = wftest::layerSetEntry("chip", "chipdb", "db", "", "TOP", {1, 2, 3, 4, 5, 6, 7});
        return std::make_unique<ConvertParamWin>(QStringLiteral("chip"), QStringLiteral("chipdb"), entry);
    }

    DBIndexEntry entry;
};

// Every combination of ticks, reached one tick at a time (a Gray code walk),
// on both roads: the boxes and the far corner are what the table objects
// give, and where the ticked tables count nothing the boxes keep what they
// showed; 使用最小包围 then proposes the same over a range typed meanwhile.
TEST_F(ProposedRangeTest, EveryCombinationOfTicksProposesWhatTheTableObjectsGive) {
    std::vector<std::string> tables;
    for (int layer = 1; layer <= kLayers; ++layer) tables.push_back("chip_Layer_" + std::to_string(layer));
    TableObjectRange old(tables);
    // Bit i stands for row i and for layer i + 1; all seven set is the state in which the dialog
    // opens.
    const unsigned all = (1U << kLayers) - 1;
    // The reference itself is checked first. Layer 5's circle has radius 1000.25, rounded up to
    // 1001, so it reaches from -4000000000000 down to -4000000001001 in x and from 3000000000007
    // up to 3000000001008 in y.
    ASSERT_EQ(old.range(all)->minX, -4000000001001);
    ASSERT_EQ(old.range(all)->maxY, 3000000001008);
    ASSERT_FALSE(old.range(0b0100100).has_value());  // the empty and the off-bounds circle
    ASSERT_EQ(rangeOf(*old.range(0b10)), (ShownRange{49997, 59997, 7, 7}));

    for (const bool background : {false, true}) {
        SCOPED_TRACE(background ? "read on the background pool" : "read at once");
        // No file is given, so nothing is locked and only the inline limit drops to 0. Each pass
        // of the loop restores it when the optional ends, after the dialog.
        std::optional<BackgroundRangeRead> road;
        if (background) road.emplace();
        auto d = dialog();
        ASSERT_TRUE(wftest::waitForRange(*d));
        EXPECT_EQ(shownRange(*d), rangeOf(*old.range(all)));
        unsigned mask = all;
        for (unsigned step = 1; step < (1U << kLayers); ++step) {
            // The number of trailing zero bits of step picks the row, so steps 1, 2, 3, 4 flip
            // rows 0, 1, 0, 2 and the mask goes 127, 126, 124, 125, 121. The start and the 127
            // steps together meet all 128 masks once, and the empty one comes in the middle of the
            // walk.
            const int row = std::countr_zero(step);
            mask ^= 1U << row;
            SCOPED_TRACE(testing::Message() << "ticks " << std::bitset<kLayers>(mask));
            // Taken before the tick changes, because a combination that counts nothing has to
            // leave exactly this range standing.
            const ShownRange before = shownRange(*d);
            const auto cornerBefore = ConvertParamWinTestAccess::layoutCorner(*d);
            setChecked(*d, row, (mask & (1U << row)) != 0);
            ASSERT_TRUE(wftest::waitForRange(*d));
            const std::optional<ShapeBox> expected = old.range(mask);
            EXPECT_EQ(shownRange(*d), expected ? rangeOf(*expected) : before);
            // Each proposal says whether the range was drawn around the
            // layout; unticking the last layer proposes nothing.
            const auto corner = ConvertParamWinTestAccess::layoutCorner(*d);
            if (mask == 0) {
                // Without a tick there is no new proposal, so even the remembered corner stays as
                // it was. The reset button is disabled then, which is why the rest of the step is
                // skipped.
                EXPECT_EQ(corner, cornerBefore);
                EXPECT_FALSE(d->resetMinbox->isEnabled());
                continue;
            }
            // With ticks that count nothing the corner is cleared although the boxes keep their
            // numbers: the range shown no longer stands for a layout that was read.
            EXPECT_EQ(corner.has_value(), expected.has_value());
            if (expected && corner) {
                EXPECT_EQ(*corner, std::make_pair(expected->maxX, expected->maxY));
            }

            // Overwrites the boxes with a range that no combination proposes, so a matching result
            // after the click must come from the click itself.
            const ShownRange typed{-7000, 3000, 11000, 13000};
            showRange(*d, typed);
            d->resetMinbox->click();
            ASSERT_TRUE(wftest::waitForRange(*d));
            EXPECT_EQ(shownRange(*d), expected ? rangeOf(*expected) : typed);
        }
    }
}

// A read held up by a lock on the file: the dialog opens with the range
// group disabled, ticks and an OK made meanwhile wait, and when the lock goes
// the OK is carried out over the range of the last tick.
TEST_F(ProposedRangeTest, AnOkPressedBeforeTheRangeIsInIsCarriedOutOverIt) {
    // The lock is taken before the dialog exists, so its first read cannot slip through.
    BackgroundRangeRead held(databasePath);
    auto d = dialog();
    EXPECT_TRUE(d->isRangePending());
    EXPECT_FALSE(d->groupBox->isEnabled());
    EXPECT_FALSE(d->resetMinbox->isEnabled());
    EXPECT_EQ(shownRange(*d), (ShownRange{0, 0, 0, 0}));
    // Layers 3, 6 and 7 count nothing, so the final range is that of layer 1 alone: 0 to 10000 by
    // 0 to 5000, or 10001 by 5001 pm.
    for (int row : {1, 3, 4}) setChecked(*d, row, false);  // layers 1, 3, 6, 7 stay
    // Lets queued events run, so that the range still being pending is due to the lock and not to
    // a result waiting for delivery.
    QCoreApplication::processEvents();
    EXPECT_TRUE(d->isRangePending());
    d->SubFieldWidth->setValue(1);
    d->SubFieldHeight->setValue(1);
    // The click is noted, not carried out: the dialog is not accepted yet, and OK and the layer
    // list are disabled so that the input cannot change under the waiting press.
    d->ok->click();
    EXPECT_FALSE(d->isAccepted());
    EXPECT_FALSE(d->ok->isEnabled());
    EXPECT_FALSE(d->layers->isEnabled());

    held.release();
    // The event loop has to turn for the result to reach the dialog; releasing the lock alone
    // would not get the OK carried out.
    ASSERT_TRUE(wftest::turnUntil([&] { return d->isAccepted(); }));
    EXPECT_FALSE(d->isRangePending());
    EXPECT_TRUE(d->groupBox->isEnabled());
    EXPECT_EQ(shownRange(*d), (ShownRange{0, 0, 10001, 5001}));
    // The block holds the range that came in after the click, not the zeros shown when OK was
    // pressed.
    EXPECT_EQ(d->parameters().MainFieldWidth, 10001);
    EXPECT_EQ(d->parameters().MainFieldHeight, 5001);
    EXPECT_EQ(ConvertParamWinTestAccess::layoutCorner(*d), std::make_pair(std::int64_t{10000}, std::int64_t{5000}));
}

// Cancelling while an OK waits for the range drops the OK, and a dialog
// closed or destroyed while its read waits for a lock stops the read: the
// destructor does not wait out the lock.
TEST_F(ProposedRangeTest, ClosingWhileTheRangeIsReadStopsTheReadAndDropsTheOk) {
    BackgroundRangeRead held(databasePath);
    {
        auto d = dialog();
        d->ok->click();
        EXPECT_FALSE(d->ok->isEnabled());
        // The cancel takes back the waiting OK and the read at once, so the controls are usable
        // again while the file is still locked.
        d->cancel->click();
        EXPECT_TRUE(d->ok->isEnabled());
        EXPECT_TRUE(d->layers->isEnabled());
        EXPECT_FALSE(d->isRangePending());
        // Gives a late result the chance to arrive; the dropped OK must not come back to life
        // through it.
        QCoreApplication::processEvents();
        EXPECT_FALSE(d->isAccepted());
    }
    QElapsedTimer clock;
    // Started before the dialog is built, so the time covers opening, the stopped read and the
    // destructor at the end of the block.
    clock.start();
    {
        auto d = dialog();
        // Without a read in progress the destructor would have nothing to stop and the time limit
        // would pass for the wrong reason.
        ASSERT_TRUE(d->isRangePending());
    }
    // The read waits up to a minute for a lock; a stop ends the wait at its
    // next slice.
    EXPECT_LT(clock.elapsed(), 10000);
}

// The tables are read once per dialog, but a file that changed since is read
// again: a shape added meanwhile widens the next proposal.
TEST_F(ProposedRangeTest, AChangedFileIsReadAgain) {
    auto d = dialog();
    EXPECT_EQ(shownRange(*d)[0], -4000000001001);
    // Without the two far layers the range is small, 0 to 50003 by 0 to 60003, so a widened layer
    // 1 can be seen in it.
    setChecked(*d, 3, false);
    setChecked(*d, 4, false);
    EXPECT_EQ(shownRange(*d), (ShownRange{0, 0, 50004, 60004}));
    {
        // The connection lives in its own block, so it is closed before the dialog looks at the
        // file again. The new polygon reaches x = 90000, which makes the width 90001, while the
        // height is still set by layer 2.
        tvtest::SqliteTestConnection db(databasePath);
        db.exec("INSERT INTO chip_Layer_1(type, dose, extra, geometry) VALUES('Polygon', 1.0, '" +
                std::string(200000, 'x') + "', GeomFromText('POLYGON((0 0, 90000 0, 90000 7, 0 0))', 3857));");
    }
    rememberBytes();
    // Layer 3 is empty, so unticking it cannot change the range by itself; it only triggers a
    // proposal, and the wider result has to come from reading the file again.
    setChecked(*d, 2, false);
    EXPECT_EQ(shownRange(*d), (ShownRange{0, 0, 90001, 60004}));
}

TEST_F(CuttingDialogTest, WorkAreaButtonTakesTheEntrysWorkArea) {
    entry = wftest::layerSetEntry("chip", "chipdb", "db", "", "TOP", {1});
    // Set before the dialog is made. With an ordinary entry the work area button stays disabled,
    // as the range reset test above shows.
    entry.useWorkArea = true;
    entry.MainFieldStartX = -2000;
    entry.MainFieldStartY = 3000;
    entry.MainFieldWidth = 4000000;
    entry.MainFieldHeight = 5000000;
    ConvertParamWin d(QStringLiteral("chip"), QStringLiteral("chipdb"), entry);
    ASSERT_TRUE(d.resetWorkArea->isEnabled());
    // The entry holds pm and the boxes nm: -2000 becomes -2 and 4000000 becomes 4000.
    d.resetWorkArea->click();
    EXPECT_EQ(d.MainFieldStartX->value(), -2.0);
    EXPECT_EQ(d.MainFieldStartY->value(), 3.0);
    EXPECT_EQ(d.MainFieldWidth->value(), 4000.0);
    EXPECT_EQ(d.MainFieldHeight->value(), 5000.0);
}

TEST_F(CuttingDialogTest, MultiMainFieldToggleSwapsTheEditableBoxes) {
    auto d = dialog({1});
    // True only if all four count boxes are enabled; the checks for the disabled state look at
    // single boxes, since the negation would already hold with one of them off.
    const auto countsEnabled = [&d] {
        return d->m_iMainFieldCountX->isEnabled() && d->m_iMainFieldCountY->isEnabled() &&
               d->m_iSubFieldCountX->isEnabled() && d->m_iSubFieldCountY->isEnabled();
    };
    EXPECT_FALSE(d->m_iMainFieldCountX->isEnabled());
    EXPECT_TRUE(d->SubFieldWidth->isEnabled());
    // The two ways of giving the grid exclude each other: counts on means sizes off, and back
    // again.
    d->useMultiMainField->setChecked(true);
    EXPECT_TRUE(countsEnabled());
    EXPECT_FALSE(d->SubFieldWidth->isEnabled());
    EXPECT_FALSE(d->SubFieldHeight->isEnabled());
    d->useMultiMainField->setChecked(false);
    EXPECT_FALSE(d->m_iSubFieldCountY->isEnabled());
    EXPECT_TRUE(d->SubFieldHeight->isEnabled());
}

TEST_F(CuttingDialogTest, SummariesFollowTheBoxes) {
    // The empty cell name makes the source line say that no cell is given. Plain text format
    // matters because names from outside go into the label and must not be taken as markup.
    auto d = dialog({1, 2}, "db", "");
    EXPECT_EQ(d->cuttingSourceSummary->text(), QStringLiteral("切割对象：chipdb · chip · Cell 未指定"));
    EXPECT_EQ(d->cuttingSourceSummary->textFormat(), Qt::PlainText);
    EXPECT_EQ(d->cuttingExecutionSummary->text(),
              QStringLiteral("2 个图层 · 范围 0.050004 × 0.060004 µm · 单主场；子场 100.000000 × 100.000000 µm\n"
                             "切割结果另存，之后可对比原图或导出 EDB。"));

    // 1e44 nm cannot be held as an int64 of pm, so the summary puts words in place of the number
    // instead of converting it. The height beside it is still shown normally.
    d->MainFieldWidth->setValue(1e44);
    d->useMultiMainField->setChecked(true);
    d->m_iMainFieldCountX->setValue(3);
    EXPECT_EQ(d->cuttingExecutionSummary->text(),
              QStringLiteral("2 个图层 · 范围 超出范围 × 0.060004 µm · 主场 3 × 1；每主场子场 100 × 100\n"
                             "切割结果另存，之后可对比原图或导出 EDB。"));

    // Setting the supplier refreshes the label at once, and the cell it names fills in for the
    // entry's empty one.
    d->setCuttingSourceSupplier([] { return CuttingSourceContext{"PAGE_TOP", QStringLiteral("p1"), {}}; });
    EXPECT_EQ(d->cuttingSourceSummary->text(), QStringLiteral("切割对象：chipdb · chip · Cell PAGE_TOP"));

    auto withCell = dialog({1}, "db", "TOP");
    EXPECT_EQ(withCell->cuttingSourceSummary->text(), QStringLiteral("切割对象：chipdb · chip · Cell TOP"));
}

TEST_F(CuttingDialogTest, AdvancedDialogEditsTheBlockOnlyOnOk) {
    // withNextModal gets its handler before the action, because the click on the advanced button
    // does not return until the modal dialog is closed; code after the click could never close it.
    auto d = dialog({1});
    // Cancel after ticking reverse tone changes nothing.
    wftest::withNextModal(
        [](QWidget* modal) {
            ASSERT_EQ(modal->objectName(), QStringLiteral("ConvertAdvanceParam"));
            EXPECT_EQ(modal->windowTitle(), QStringLiteral("切割高级参数"));
            modal->findChild<QCheckBox*>(QStringLiteral("m_bReverseTone"))->setChecked(true);
            modal->findChild<QPushButton*>(QStringLiteral("cancel"))->click();
        },
        [&d] { d->advance->click(); });
    EXPECT_FALSE(d->parameters().m_bReverseTone);
    EXPECT_FALSE(d->cuttingExecutionSummary->text().contains(QStringLiteral("黑白翻转")));

    wftest::withNextModal(
        [](QWidget* modal) {
            auto* box = modal->findChild<QCheckBox*>(QStringLiteral("m_bReverseTone"));
            // Still unticked on the second opening: the cancelled tick was not kept anywhere.
            EXPECT_FALSE(box->isChecked());
            box->setChecked(true);
            // Finds the confirming button by its label, so the visible text is checked along the
            // way; with another text nothing would be clicked.
            for (auto* button : modal->findChildren<QPushButton*>()) {
                if (button->text() == QStringLiteral("确认修改")) button->click();
            }
        },
        [&d] { d->advance->click(); });
    EXPECT_TRUE(d->parameters().m_bReverseTone);
    EXPECT_TRUE(d->cuttingExecutionSummary->text().contains(QStringLiteral("µm · 黑白翻转\n")));
}

TEST(ConvertAdvanceParam, DefaultsAndWriteBack) {
    // This test has no fixture, and Qt needs its application object before the first widget is
    // made.
    wftest::app();
    CutParameters block;
    {
        ConvertAdvanceParam dialog(block);
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("切割高级参数"));
        EXPECT_FALSE(dialog.m_bReverseTone->isChecked());
        EXPECT_TRUE(dialog.m_bReverseTone->isEnabled());
        EXPECT_FALSE(dialog.m_bShotModulation->isChecked());
        EXPECT_FALSE(dialog.m_bShotModulation->isEnabled());
        EXPECT_FALSE(dialog.m_bDataCompression->isEnabled());
        // Every widget in the group is looked at, so a newly added one has to be disabled too or
        // this fails, with its object name in the message.
        for (QWidget* widget : dialog.parametersGroup->findChildren<QWidget*>()) {
            EXPECT_FALSE(widget->isEnabled()) << widget->objectName().toStdString();
        }
        EXPECT_EQ(dialog.m_dbMaxBeamArea->text(), QStringLiteral("0.000"));
        EXPECT_EQ(dialog.m_fStepPerNano->text(), QStringLiteral("0.00"));
        EXPECT_EQ(dialog.m_fRatio->text(), QStringLiteral("1.00"));
        // OK on untouched boxes must write back the same values; the comparison with a fresh block
        // below would show a default lost in the round trip through the boxes.
        dialog.ok->click();
    }
    const CutParameters defaults;
    EXPECT_EQ(block.m_dbMaxBeamArea, defaults.m_dbMaxBeamArea);
    EXPECT_EQ(block.m_fRatio, defaults.m_fRatio);
    EXPECT_FALSE(block.m_bReverseTone);

    // Lengths are shown times 1000 and the area times 1000 * 1000, so 0.125 appears as 125 and 2.5
    // as 2500000. A single factor for both would get one of them wrong.
    block.m_dbMaxBeamArea = 2.5;
    block.m_dbMaxBeamSize = 0.125;
    // Its box is disabled for the user, yet a value already in the block has to show there and
    // survive OK.
    block.m_bShotModulation = true;
    {
        ConvertAdvanceParam dialog(block);
        EXPECT_EQ(dialog.m_dbMaxBeamArea->value(), 2500000.0);
        EXPECT_EQ(dialog.m_dbMaxBeamSize->value(), 125.0);
        EXPECT_TRUE(dialog.m_bShotModulation->isChecked());
        dialog.m_dbMaxBeamArea->setValue(1500000);
        dialog.m_dbMaxBeamSize->setValue(250);
        dialog.m_dbTrapezoidBeamSize->setValue(75);
        dialog.m_fStepPerNano->setValue(0.1);
        dialog.m_fRatio->setValue(1.5);
        dialog.m_bDataCompression->setChecked(true);
        dialog.ok->click();
    }
    EXPECT_EQ(block.m_dbMaxBeamArea, 1.5);
    EXPECT_EQ(block.m_dbMaxBeamSize, 0.25);
    EXPECT_EQ(block.m_dbTrapezoidBeamSize, 0.075);
    // The box works in double and the block in float, so the expected value is the float nearest
    // to 0.1; comparing with the double 0.1 would fail.
    EXPECT_EQ(block.m_fStepPerNano, 0.1F);
    EXPECT_EQ(block.m_fRatio, 1.5F);
    EXPECT_TRUE(block.m_bShotModulation);
    EXPECT_TRUE(block.m_bDataCompression);

    // A copy from before the dialog: the dialog is given the block itself, so comparing the block
    // with itself would show nothing. After cancel the beam size is still 0.25 and neither the 999
    // nor the tick has arrived.
    const CutParameters before = block;
    {
        ConvertAdvanceParam dialog(block);
        dialog.m_bReverseTone->setChecked(true);
        dialog.m_dbMaxBeamSize->setValue(999);
        dialog.cancel->click();
    }
    EXPECT_FALSE(block.m_bReverseTone);
    EXPECT_EQ(block.m_dbMaxBeamSize, before.m_dbMaxBeamSize);
}

}  // namespace
