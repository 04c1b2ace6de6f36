#pragma once

// The model of the database manager panel's table. Two kinds of row share
// its four columns:
//   - a database row per layer set of the workspace index, in index order,
//     carrying the document key the layer set opens under;
//   - an import task row per task whose ingest was requested, carrying the
//     task id.
// The four items of a row carry the same role data, so any column tells the
// kind. Task rows survive a refill of the database rows and keep their place
// above them. GUI thread only.

#include <QStandardItemModel>
#include <QString>

#include <vector>

#include "import/GdsImportTask.h"
#include "workspace/DBIndexEntry.h"

class GdsDatabaseListModel : public QStandardItemModel {
    Q_OBJECT

public:
    static constexpr int RowKindRole = Qt::UserRole + 1;      // int: 0 database row, 1 task row
    static constexpr int TaskIdRole = Qt::UserRole + 2;       // task rows only
    static constexpr int DocumentKeyRole = Qt::UserRole + 3;  // database rows only
    static constexpr int kDatabaseRow = 0;
    static constexpr int kTaskRow = 1;

    explicit GdsDatabaseListModel(QObject* parent = nullptr);

    // Replaces every database row; task rows stay where they are.
    void refillDatabases(const std::vector<DBIndexEntry>& entries);
    bool isImportTaskRow(const QModelIndex& index) const;
    // Adds or rewrites the task's row once its ingest was requested and the
    // task is past Parsed; other snapshots change nothing.
    void upsertImportTaskRow(const GdsImportTaskSnapshot& snapshot);
    // Every row of that task, not only the first.
    void removeImportTaskRow(const QString& taskId);
    // First row of the task from the top, -1 when none.
    int findImportTaskRow(const QString& taskId) const;

private:
    void appendDatabaseRow(const DBIndexEntry& entry);
    static void writeTaskItem(QStandardItem* item, const QString& text, const GdsImportTaskSnapshot& snapshot);
};

// "正在读取 GDS" ... "已取消" by task state.
QString importTaskStateText(GdsImportTaskState state);
// "未开始" while IngestQueued, else the progress with one decimal and "%".
QString importTaskProgressText(const GdsImportTaskSnapshot& snapshot);
// The list's type text of a layer-set description type: 0 "原始图形",
// 1 "切割后图形", anything else "非法图形".
QString databaseTypeText(int descriptionType);
// "db:<database>:<layer set>:<type name>", the key of a layer set that is
// neither GDS- nor CIF-backed.
QString databaseDocumentKey(const QString& databaseName, const QString& layerSetName, int descriptionType);
