// The view-settings table over one tab's view settings.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "PanelsTestSupport.h"
#include "panels/BasePropertyModel.h"

namespace {

using paneltest::SignalLog;

// Checks a two-column property table, label beside value, that is loaded from one record and
// edited through setData. The record built here sets two distinct numbers, 7 and 42, which show
// which row reads which field. Loading counts as no edit, while a stored write sends the whole
// record once through BasePropertyDataChanged. The work area flag decides between 12 and 16 rows,
// so tests that touch rows 12 to 15 load with it set or tick row 11 first.
BasePropertyData validRecord(bool workArea) {
    BasePropertyData data;
    data.valid = true;
    data.useWorkArea = workArea;
    data.mainFieldWidth = 7;
    data.viewportHeight = 42;
    return data;
}

class BasePropertyTable : public testing::Test {
protected:
    void SetUp() override { paneltest::app(); }
    BasePropertyModel model;
    // Declared after the model because it takes the model's address; members are destroyed in
    // reverse, so the tester goes while the model is still alive.
    std::unique_ptr<QAbstractItemModelTester> tester = paneltest::fatalTester(&model);
};

TEST_F(BasePropertyTable, RowsFollowValidityAndWorkArea) {
    // Without a valid record the table is empty; the work area flag only matters once validity is
    // given.
    EXPECT_EQ(model.rowCount(), 0);
    QSignalSpy changed(&model, &BasePropertyModel::BasePropertyDataChanged);
    QSignalSpy cells(&model, &QAbstractItemModel::dataChanged);
    model.setBasePropertyData(validRecord(false));
    EXPECT_EQ(model.rowCount(), 12);
    EXPECT_EQ(model.columnCount(), 2);
    model.setBasePropertyData(validRecord(true));
    EXPECT_EQ(model.rowCount(), 16);
    // Both spies were attached before the first load, so the zeros also cover the step from 12 to
    // 16 rows, which must not be reported as a cell change.
    EXPECT_EQ(changed.count(), 0) << "a load is no edit";
    EXPECT_EQ(cells.count(), 0);

    // Labels and values, height before width in both blocks.
    EXPECT_EQ(model.index(0, 0).data().toString(), QStringLiteral("默认为套选（否为放大）"));
    EXPECT_EQ(model.index(7, 0).data().toString(), QStringLiteral("视窗高度(单位PM)"));
    EXPECT_EQ(model.index(7, 1).data().toLongLong(), 42);
    EXPECT_EQ(model.index(13, 0).data().toString(), QStringLiteral("主场宽度(单位PM)"));
    // Width 7 at row 13, the second row of the block at 12 to 15, fits height standing first at
    // row 12.
    EXPECT_EQ(model.index(13, 1).data().toLongLong(), 7);
    EXPECT_EQ(model.index(15, 0).data().toString(), QStringLiteral("主场左下角Y坐标(单位PM)"));
    EXPECT_FALSE(model.index(13, 1).data(Qt::EditRole).isValid()) << "no edit role value";
    // The loaded record sets neither of these flags, so the two states come from the record's own
    // defaults.
    EXPECT_EQ(model.index(0, 1).data(Qt::CheckStateRole).toInt(), Qt::Checked);
    EXPECT_EQ(model.index(5, 1).data(Qt::CheckStateRole).toInt(), Qt::Unchecked);
    EXPECT_FALSE(model.index(0, 1).data(Qt::DisplayRole).isValid()) << "a check row shows no text";
    EXPECT_FALSE(model.index(0, 0).data(Qt::CheckStateRole).isValid()) << "no check box in the label column";

    EXPECT_EQ(model.headerData(0, Qt::Horizontal).toString(), QStringLiteral("属性"));
    EXPECT_EQ(model.headerData(1, Qt::Horizontal).toString(), QStringLiteral("值"));
    // Section 5 lies past the two columns, yet it is expected to answer like section 1 and not
    // with an invalid value.
    EXPECT_EQ(model.headerData(5, Qt::Horizontal).toString(), QStringLiteral("值"));
    EXPECT_FALSE(model.headerData(0, Qt::Vertical).isValid());
    EXPECT_FALSE(model.headerData(0, Qt::Horizontal, Qt::ToolTipRole).isValid());
}

TEST_F(BasePropertyTable, WorkAreaCheckGrowsAndHidesKeepingValues) {
    model.setBasePropertyData(validRecord(false));
    SignalLog log(&model);
    std::vector<BasePropertyData> records;
    // The signal is written into the same log as the model's own notifications, which makes their
    // relative order testable.
    QObject::connect(&model, &BasePropertyModel::BasePropertyDataChanged, [&](const BasePropertyData& d) {
        records.push_back(d);
        log.events.push_back("signal");
    });
    ASSERT_TRUE(model.setData(model.index(11, 1), Qt::Checked, Qt::CheckStateRole));
    EXPECT_EQ(model.rowCount(), 16);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].useWorkArea);
    EXPECT_TRUE(records[0].valid);
    EXPECT_EQ(records[0].mainFieldWidth, 7) << "whole record, other fields unchanged";
    EXPECT_EQ(records[0].viewportHeight, 42);
    // The reset is finished before the record is published, so a listener already sees 16 rows.
    // The cell notice for row 11, column 1 comes last.
    EXPECT_EQ(log.events, (std::vector<std::string>{"beginReset", "reset", "signal", "changed 11 1 11 1"}));

    ASSERT_TRUE(model.setData(model.index(13, 1), QStringLiteral("250000"), Qt::EditRole));
    EXPECT_EQ(model.basePropertyData().mainFieldWidth, 250000);
    ASSERT_TRUE(model.setData(model.index(11, 1), Qt::Unchecked, Qt::CheckStateRole));
    EXPECT_EQ(model.rowCount(), 12);
    EXPECT_EQ(model.basePropertyData().mainFieldWidth, 250000) << "hidden rows keep their values";
    // Tick, width edit and untick each publish one record, hence 3.
    EXPECT_EQ(records.size(), 3u);
}

TEST_F(BasePropertyTable, WritesStoreOrRefuseByRowAndRole) {
    model.setBasePropertyData(validRecord(true));
    struct Case {
        const char* name;
        int row;
        int column;
        QVariant value;
        int role;
        bool stored;
        bool emptyReset;  // refused after a reset that stored nothing
    };
    // The cases run in order on one model, so stored values add up and are checked after the loop.
    // A role that does not fit the kind of row is refused inside a reset; the label column and the
    // display role are refused before one begins, leaving the log empty.
    const Case cases[] = {
        {"number text", 13, 1, QStringLiteral("250000"), Qt::EditRole, true, false},
        {"letters store 0", 12, 1, QStringLiteral("abc"), Qt::EditRole, true, false},
        {"negative X", 14, 1, qint64(-5), Qt::EditRole, true, false},
        {"partially checked is false", 1, 1, int(Qt::PartiallyChecked), Qt::CheckStateRole, true, false},
        {"viewport height check", 7, 1, int(Qt::Checked), Qt::CheckStateRole, false, true},
        {"viewport Y edit", 10, 1, QStringLiteral("5"), Qt::EditRole, false, true},
        {"check row edit", 2, 1, QStringLiteral("1"), Qt::EditRole, false, true},
        {"main field check", 12, 1, int(Qt::Checked), Qt::CheckStateRole, false, true},
        {"label column", 3, 0, int(Qt::Unchecked), Qt::CheckStateRole, false, false},
        {"display role", 13, 1, QStringLiteral("9"), Qt::DisplayRole, false, false},
    };
    for (const Case& c : cases) {
        SignalLog log(&model);
        QSignalSpy changed(&model, &BasePropertyModel::BasePropertyDataChanged);
        EXPECT_EQ(model.setData(model.index(c.row, c.column), c.value, c.role), c.stored) << c.name;
        EXPECT_EQ(changed.count(), c.stored ? 1 : 0) << c.name;
        if (c.emptyReset) {
            EXPECT_EQ(log.events, (std::vector<std::string>{"beginReset", "reset"})) << c.name;
        }
        if (!c.stored && !c.emptyReset) {
            EXPECT_TRUE(log.events.empty()) << c.name;
        }
    }
    const BasePropertyData& d = model.basePropertyData();
    // Still 250000 and not 9, since the display role write was refused; likewise the height below
    // keeps the 0 from "abc" although a check was tried on that row afterwards.
    EXPECT_EQ(d.mainFieldWidth, 250000);
    EXPECT_EQ(d.mainFieldHeight, 0);
    EXPECT_EQ(d.mainFieldX, -5);
    EXPECT_FALSE(d.showCoord);
    EXPECT_EQ(d.viewportHeight, 42);
    EXPECT_FALSE(model.setData(QModelIndex(), QStringLiteral("1"), Qt::EditRole));
}

TEST_F(BasePropertyTable, FlagsOfferEditorsOnlyWhereWritesStore) {
    model.setBasePropertyData(validRecord(true));
    EXPECT_EQ(model.flags(QModelIndex()), Qt::NoItemFlags);
    for (int row = 0; row < 16; ++row) {
        EXPECT_EQ(model.flags(model.index(row, 0)), Qt::ItemIsSelectable | Qt::ItemIsEnabled) << row;
        const Qt::ItemFlags value = model.flags(model.index(row, 1));
        // Rows 0 to 6 and 11 are check rows and 12 to 15 take text. Rows 7 to 10, the viewport
        // numbers, are neither: enabled, but with no way to edit them.
        const bool check = row <= 6 || row == 11;
        EXPECT_EQ(value.testFlag(Qt::ItemIsUserCheckable), check) << row;
        EXPECT_EQ(value.testFlag(Qt::ItemIsEditable), row >= 12) << row;
        EXPECT_TRUE(value.testFlag(Qt::ItemIsEnabled)) << row;
    }
}

}  // namespace
