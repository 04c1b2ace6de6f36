// The table model of the database manager panel, headless: database rows from
// index entries, import task rows from task snapshots, and their roles.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>

#include "ManagerTestSupport.h"

namespace {

using Model = GdsDatabaseListModel;

// The type column and the end of the document key both follow from mType; an empty cell leaves the
// third column blank.
DBIndexEntry entry(const std::string& baseName, const std::string& Name, int mType, const std::string& cell = "") {
    DBIndexEntry e;
    e.baseName = baseName;
    e.Name = Name;
    e.sourceCellName = cell;
    e.desc.mType = mType;
    return e;
}

// The message is built from the id, so a row's last column shows which task it came from. The
// ingest counts as requested by default because the model makes no row without it.
GdsImportTaskSnapshot task(const QString& id, GdsImportTaskState state, double progress = 0.0,
                           bool ingestRequested = true, const QString& path = "/data/chip.gds") {
    GdsImportTaskSnapshot s;
    s.taskId = id;
    s.sourcePath = path;
    s.state = state;
    s.progress = progress;
    s.message = "msg-" + id;
    s.ingestRequested = ingestRequested;
    return s;
}

QStringList rowTexts(const Model& model, int row) {
    QStringList texts;
    for (int column = 0; column < 4; ++column) texts << model.index(row, column).data().toString();
    return texts;
}

class ListModelTest : public testing::Test {
protected:
    void SetUp() override { managertest::app(); }
    Model model;
    // Declared after the model it points to, so it is destroyed first. It checks the model's
    // consistency on every change; in Warning mode a fault is logged and does not fail the test by
    // itself.
    QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Warning};
};

TEST(ListModelTexts, TaskStatesAndProgress) {
    const struct {
        GdsImportTaskState state;
        const char* text;
    } states[] = {{GdsImportTaskState::Created, "正在读取 GDS"},  {GdsImportTaskState::Running, "正在准备预览"},
                  {GdsImportTaskState::Parsed, "等待确认入库"},   {GdsImportTaskState::IngestQueued, "等待入库"},
                  {GdsImportTaskState::Persisting, "正在入库"},   {GdsImportTaskState::Completed, "已完成"},
                  {GdsImportTaskState::Failed, "失败"},           {GdsImportTaskState::Cancelled, "已取消"},
                  {GdsImportTaskState::Cancelling, "正在取消"}};
    for (const auto& c : states) EXPECT_EQ(importTaskStateText(c.state), QString::fromUtf8(c.text)) << c.text;

    // A queued task reads as not started whatever its number says (55.0 here), while a persisting
    // one at 0.0 already shows a percentage. Percentages are rounded to one decimal: 37.26 gives
    // 37.3%.
    const struct {
        GdsImportTaskState state;
        double progress;
        const char* text;
    } progress[] = {{GdsImportTaskState::IngestQueued, 55.0, "未开始"},
                    {GdsImportTaskState::Persisting, 37.26, "37.3%"},
                    {GdsImportTaskState::Persisting, 42.5, "42.5%"},
                    {GdsImportTaskState::Completed, 100.0, "100.0%"},
                    {GdsImportTaskState::Persisting, 0.0, "0.0%"}};
    for (const auto& c : progress) {
        EXPECT_EQ(importTaskProgressText(task("t", c.state, c.progress)), QString::fromUtf8(c.text)) << c.text;
    }
}

TEST_F(ListModelTest, HeadersAndDatabaseRowsWithTheirKeys) {
    ASSERT_EQ(model.columnCount(), 4);
    EXPECT_EQ(model.headerData(0, Qt::Horizontal).toString(), "基础图形名");
    EXPECT_EQ(model.headerData(1, Qt::Horizontal).toString(), "所在数据库");
    EXPECT_EQ(model.headerData(2, Qt::Horizontal).toString(), "所属Cell");
    EXPECT_EQ(model.headerData(3, Qt::Horizontal).toString(), "类型");

    // Types 0 and 1 are the two legal ones; 5 and 2 stand for the rest and must both come out as
    // illegal. The key puts the database before the shape name, the reverse of the column order:
    // "TOP" in "chipA" gives db:chipA:TOP and then the type.
    model.refillDatabases({entry("TOP", "chipA", 0, "TOP"), entry("cut", "chipA", 1), entry("odd", "chipA", 5),
                           entry("bad", "x", 2)});
    const struct {
        const char* type;
        const char* key;
    } expected[] = {{"原始图形", "db:chipA:TOP:MultilayersTypeOrg"},
                    {"切割后图形", "db:chipA:cut:MultilayersTypeSingle"},
                    {"非法图形", "db:chipA:odd:MultilayersTypeIllegal"},
                    {"非法图形", "db:x:bad:MultilayersTypeIllegal"}};
    ASSERT_EQ(model.rowCount(), 4);
    for (int row = 0; row < 4; ++row) {
        EXPECT_EQ(model.index(row, 3).data().toString(), QString::fromUtf8(expected[row].type)) << row;
        // The roles are checked in every column, because a caller may hold the index of whichever
        // cell was selected.
        for (int column = 0; column < 4; ++column) {
            const QModelIndex index = model.index(row, column);
            EXPECT_EQ(index.data(Model::DocumentKeyRole).toString(), expected[row].key) << row << "," << column;
            EXPECT_EQ(index.data(Model::RowKindRole).toInt(), 0);
            // A database row carries no task id, just as a task row carries no document key; this
            // keeps the two kinds apart.
            EXPECT_FALSE(index.data(Model::TaskIdRole).isValid());
            EXPECT_EQ(index.data(Qt::ToolTipRole).toString(), index.data().toString());
            EXPECT_FALSE(model.itemFromIndex(index)->isEditable());
            EXPECT_FALSE(model.isImportTaskRow(index));
        }
    }
    EXPECT_EQ(rowTexts(model, 0), (QStringList{"TOP", "chipA", "TOP", "原始图形"}));
    EXPECT_EQ(model.index(1, 2).data().toString(), "") << "no source cell";
}

TEST_F(ListModelTest, TaskRowsFollowTheirSnapshotsOnceTheIngestWasRequested) {
    // Each call misses one condition: the first has the ingest requested but is only parsed, the
    // second is persisting but was not requested.
    model.upsertImportTaskRow(task("a", GdsImportTaskState::Parsed));
    model.upsertImportTaskRow(task("a", GdsImportTaskState::Persisting, 10, false));
    EXPECT_EQ(model.rowCount(), 0) << "parsed, or ingest not requested: no row";

    model.upsertImportTaskRow(task("a", GdsImportTaskState::IngestQueued, 12));
    ASSERT_EQ(model.rowCount(), 1);
    EXPECT_EQ(rowTexts(model, 0), (QStringList{"chip.gds", "等待入库", "未开始", "msg-a"}));
    EXPECT_FALSE(model.index(0, 0).data(Model::DocumentKeyRole).isValid());

    // The same id updates the existing row in place, so the count stays at 1.
    model.upsertImportTaskRow(task("a", GdsImportTaskState::Persisting, 37.26));
    ASSERT_EQ(model.rowCount(), 1);
    EXPECT_EQ(rowTexts(model, 0), (QStringList{"chip.gds", "正在入库", "37.3%", "msg-a"}));

    // Snapshots that may not create a row may not change or remove one either. The altered message
    // and the Failed state would show up in the row texts if they got through.
    GdsImportTaskSnapshot parsed = task("a", GdsImportTaskState::Parsed);
    parsed.message = "changed";
    model.upsertImportTaskRow(parsed);
    GdsImportTaskSnapshot unrequested = task("a", GdsImportTaskState::Failed, 0, false);
    model.upsertImportTaskRow(unrequested);
    EXPECT_EQ(rowTexts(model, 0), (QStringList{"chip.gds", "正在入库", "37.3%", "msg-a"})) << "left unchanged";

    for (int column = 0; column < 4; ++column) {
        const QModelIndex index = model.index(0, column);
        EXPECT_TRUE(model.isImportTaskRow(index));
        EXPECT_EQ(index.data(Model::TaskIdRole).toString(), "a");
        EXPECT_EQ(index.data(Qt::ToolTipRole).toString(), "msg-a");
        EXPECT_FALSE(model.itemFromIndex(index)->isEditable());
    }
    EXPECT_EQ(model.findImportTaskRow("a"), 0);
    EXPECT_EQ(model.findImportTaskRow("b"), -1);
    EXPECT_FALSE(model.isImportTaskRow(QModelIndex()));
    // The other model has a task row at the same row and column, so comparing positions alone
    // would wrongly accept its index.
    Model other;
    other.upsertImportTaskRow(task("z", GdsImportTaskState::Completed));
    EXPECT_FALSE(model.isImportTaskRow(other.index(0, 0))) << "an index of another model";

    // A path without a file name part is shown whole.
    model.upsertImportTaskRow(task("dir", GdsImportTaskState::Failed, 0, true, "/data/chips/"));
    EXPECT_EQ(model.index(model.findImportTaskRow("dir"), 0).data().toString(), "/data/chips/");
}

TEST_F(ListModelTest, RefillKeepsTaskRowsAboveTheRebuiltDatabaseRows) {
    model.refillDatabases({entry("A", "one", 0), entry("B", "one", 1)});
    model.upsertImportTaskRow(task("t", GdsImportTaskState::Persisting, 5));
    // The second refill replaces A and B but not the task: one task row and three new database
    // rows make 4. The task was added after A and B, yet it ends up on top, and the new entries
    // keep their given order.
    model.refillDatabases({entry("C", "two", 0), entry("D", "two", 2), entry("E", "two", 1)});
    ASSERT_EQ(model.rowCount(), 4);
    EXPECT_TRUE(model.isImportTaskRow(model.index(0, 0)));
    EXPECT_EQ(model.index(1, 0).data().toString(), "C");
    EXPECT_EQ(model.index(2, 0).data().toString(), "D");
    EXPECT_EQ(model.index(3, 0).data().toString(), "E");
    // An empty list clears the database rows and leaves just the task.
    model.refillDatabases({});
    EXPECT_EQ(model.rowCount(), 1);
}

TEST_F(ListModelTest, RemovingATaskRemovesEveryRowOfIt) {
    // The order of calls puts "t" first, then database row A, then "u", so a database row and
    // another task lie between the two rows of "t" once the copy is appended.
    model.upsertImportTaskRow(task("t", GdsImportTaskState::Persisting, 5));
    model.refillDatabases({entry("A", "one", 0)});
    model.upsertImportTaskRow(task("u", GdsImportTaskState::Completed, 100));
    // A second row of "t" (the model itself never makes one; removal must not
    // rely on that).
    QList<QStandardItem*> copy;
    // clone() copies an item's data with its roles, so the copy carries the task id too; appendRow
    // then takes ownership of the new items.
    for (int column = 0; column < 4; ++column) copy << model.item(0, column)->clone();
    model.appendRow(copy);
    ASSERT_EQ(model.rowCount(), 4);
    model.removeImportTaskRow("t");
    // Rows 0 and 3 go, which moves A to row 0 and "u" to row 1. A removal that stopped at the
    // first match would leave 3 rows.
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.index(0, 0).data().toString(), "A");
    EXPECT_EQ(model.findImportTaskRow("u"), 1);
    // Removing an unknown id changes nothing.
    model.removeImportTaskRow("missing");
    EXPECT_EQ(model.rowCount(), 2);
}

TEST_F(ListModelTest, NamesThatAreNotUtf8AreShownNotFatal) {
    // None of these bytes form valid UTF-8: ff and fe never occur in it, c3 lacks its second byte
    // and 80 is a continuation byte with no start. Only the readable prefix is compared, so the
    // test does not fix how the bad bytes are shown.
    model.refillDatabases({entry("bad\xff\xfe", "db\xc3", 0, "\x80"), entry("", "", 0)});
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_TRUE(model.index(0, 0).data().toString().startsWith("bad"));
    EXPECT_EQ(model.index(1, 0).data().toString(), "");
    // Empty names keep their separators, hence three colons in a row before the type.
    EXPECT_EQ(model.index(1, 0).data(Model::DocumentKeyRole).toString(), "db:::MultilayersTypeOrg");
}

}  // namespace
