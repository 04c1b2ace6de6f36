/*
 * Keeps layer-set rows and import task rows in one item model and makes the texts they show. Rows
 * are recognised by the roles on their items, not by position, since sorting can move them. A
 * refill takes out the database rows and appends the new ones; a task snapshot past parsing adds a
 * row the first time and rewrites that row afterwards, found again by its task id.
 */
#include "manager/GdsDatabaseListModel.h"

#include <QFileInfo>
#include <QList>
#include <QStandardItem>

namespace {

// The explicit size keeps text after an embedded zero byte, where a plain char pointer would end.
QString fromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QStandardItem* fixedItem(const QString& text) {
    auto* item = new QStandardItem(text);
    item->setEditable(false);
    return item;
}

// The task's file name, or the whole path when it has none (a folder path).
QString taskSourceText(const QString& sourcePath) {
    const QString name = QFileInfo(sourcePath).fileName();
    return name.isEmpty() ? sourcePath : name;
}

}  // namespace

GdsDatabaseListModel::GdsDatabaseListModel(QObject* parent) : QStandardItemModel(0, 4, parent) {
    setHorizontalHeaderLabels({QStringLiteral("基础图形名"), QStringLiteral("所在数据库"), QStringLiteral("所属Cell"),
                               QStringLiteral("类型")});
}

void GdsDatabaseListModel::refillDatabases(const std::vector<DBIndexEntry>& entries) {
    // From the bottom, one removal per run of database rows: a list of
    // thousands of layer sets is not taken apart row by row.
    int row = rowCount() - 1;
    while (row >= 0) {
        if (isImportTaskRow(index(row, 0))) {
            --row;
            continue;
        }
        // With rows D D T D D, where T is a task, the first run ends at 4 and stops at 2, so rows
        // 3 and 4 go; the next run removes rows 0 and 1. Going upwards keeps the numbers of the
        // unvisited rows valid.
        const int last = row;
        while (row >= 0 && !isImportTaskRow(index(row, 0))) --row;
        removeRows(row + 1, last - row);
    }
    for (const DBIndexEntry& entry : entries) appendDatabaseRow(entry);
}

void GdsDatabaseListModel::appendDatabaseRow(const DBIndexEntry& entry) {
    const QString baseName = fromUtf8(entry.baseName);
    const QString databaseName = fromUtf8(entry.Name);
    const QString key = databaseDocumentKey(databaseName, baseName, entry.desc.mType);
    QList<QStandardItem*> items;
    for (const QString& text :
         {baseName, databaseName, fromUtf8(entry.sourceCellName), databaseTypeText(entry.desc.mType)}) {
        QStandardItem* item = fixedItem(text);
        item->setToolTip(text);
        // The roles are set before appendRow, so whoever hears of the inserted row can already
        // read its kind and key.
        item->setData(kDatabaseRow, RowKindRole);
        item->setData(key, DocumentKeyRole);
        items.append(item);
    }
    appendRow(items);
}

bool GdsDatabaseListModel::isImportTaskRow(const QModelIndex& index) const {
    // The model test rejects an index of a proxy or another model. An item without a kind reads as
    // 0 and so counts as a database row.
    return index.isValid() && index.model() == this && index.data(RowKindRole).toInt() == kTaskRow;
}

int GdsDatabaseListModel::findImportTaskRow(const QString& taskId) const {
    for (int row = 0; row < rowCount(); ++row) {
        const QModelIndex first = index(row, 0);
        if (first.data(RowKindRole).toInt() == kTaskRow && first.data(TaskIdRole).toString() == taskId) return row;
    }
    return -1;
}

void GdsDatabaseListModel::writeTaskItem(QStandardItem* item, const QString& text,
                                         const GdsImportTaskSnapshot& snapshot) {
    item->setText(text);
    item->setData(kTaskRow, RowKindRole);
    item->setData(snapshot.taskId, TaskIdRole);
    item->setToolTip(snapshot.message);
    // An empty variant clears the key, so a task row never offers a document to open.
    item->setData(QVariant(), DocumentKeyRole);
}

void GdsDatabaseListModel::upsertImportTaskRow(const GdsImportTaskSnapshot& snapshot) {
    // The comparison goes by the numeric order of the enumerators, so where a new state is placed
    // relative to Parsed decides whether it gets a row.
    if (!snapshot.ingestRequested || static_cast<int>(snapshot.state) <= static_cast<int>(GdsImportTaskState::Parsed)) {
        return;
    }
    const QString texts[4] = {taskSourceText(snapshot.sourcePath), importTaskStateText(snapshot.state),
                              importTaskProgressText(snapshot), snapshot.message};
    const int row = findImportTaskRow(snapshot.taskId);
    if (row < 0) {
        QList<QStandardItem*> items;
        for (const QString& text : texts) {
            QStandardItem* item = fixedItem(text);
            writeTaskItem(item, text, snapshot);
            items.append(item);
        }
        appendRow(items);
        return;
    }
    for (int column = 0; column < 4; ++column) {
        if (QStandardItem* existing = item(row, column)) writeTaskItem(existing, texts[column], snapshot);
    }
}

void GdsDatabaseListModel::removeImportTaskRow(const QString& taskId) {
    // Runs from the bottom, because a removal shifts every row below it and an upward count would
    // skip the next one.
    for (int row = rowCount() - 1; row >= 0; --row) {
        const QModelIndex first = index(row, 0);
        if (isImportTaskRow(first) && first.data(TaskIdRole).toString() == taskId) removeRow(row);
    }
}

QString importTaskStateText(GdsImportTaskState state) {
    switch (state) {
    case GdsImportTaskState::Created: return QStringLiteral("正在读取 GDS");
    case GdsImportTaskState::Running: return QStringLiteral("正在准备预览");
    case GdsImportTaskState::Parsed: return QStringLiteral("等待确认入库");
    case GdsImportTaskState::IngestQueued: return QStringLiteral("等待入库");
    case GdsImportTaskState::Persisting: return QStringLiteral("正在入库");
    case GdsImportTaskState::Completed: return QStringLiteral("已完成");
    case GdsImportTaskState::Failed: return QStringLiteral("失败");
    case GdsImportTaskState::Cancelled: return QStringLiteral("已取消");
    // Reported while a cancelled task still has background work.
    case GdsImportTaskState::Cancelling: return QStringLiteral("正在取消");
    }
    // Reached only by a value that matches none of the cases; the switch has no default, which
    // lets compilers warn about an enumerator left out.
    return QString();
}

QString importTaskProgressText(const GdsImportTaskSnapshot& snapshot) {
    if (snapshot.state == GdsImportTaskState::IngestQueued) return QStringLiteral("未开始");
    // A progress of 42.36 gives "42.4%". The last percent sign has no digit after it, so arg
    // leaves it as text.
    return QStringLiteral("%1%").arg(snapshot.progress, 0, 'f', 1);
}

QString databaseTypeText(int descriptionType) {
    switch (descriptionType) {
    case 0: return QStringLiteral("原始图形");
    case 1: return QStringLiteral("切割后图形");
    default: return QStringLiteral("非法图形");
    }
}

// Database "chip" with layer set "M1" gives a key that begins "db:chip:M1:" and ends with the type
// name.
QString databaseDocumentKey(const QString& databaseName, const QString& layerSetName, int descriptionType) {
    // One substitution pass: a name holding "%1" stays as it is.
    return QStringLiteral("db:%1:%2:%3").arg(databaseName, layerSetName, QLatin1String(typeText(descriptionType)));
}
