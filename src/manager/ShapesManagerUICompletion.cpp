// The end of an ingest: the list read again, the task's row and dialog gone,
// and the task's tab switched from the unpublished preview to the published
// database without reading the source again. A tab that cannot be switched
// keeps its canvas and says so: state 6 (the refresh may be retried from the
// published snapshot) or 7 (the tab must be reopened from its row). The
// published databases are never touched here. GUI thread only.
#include <QDir>
#include <QFileInfo>
#include <QLabel>

#include "GDS/IngestDisplayRowBinding.h"
#include "GDS/LayoutBusinessSidecar.h"
#include "canvas/LayoutGeometrySession.h"
#include "display/DocumentSyncCopies.h"
#include "import/GdsImportCoordinator.h"
#include "import/GdsImportProgressDialog.h"
#include "manager/GdsDatabaseListModel.h"
#include "manager/ShapesManagerUI.h"
#include "tabs/ShapeDrawDialog.h"

namespace {

QString fromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The canonical path, or the absolute one when the file has none (gone),
// cleaned: two spellings of one file compare equal.
QString normalizedSourcePath(const QString& path) {
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return QDir::cleanPath(canonical.isEmpty() ? info.absoluteFilePath() : canonical);
}

// The published GDS record of this file and top cell. One file imported
// twice under two names has a record in each database: the one the task
// published into (one of its target names) is meant, the first of the file
// only when the task names none of them.
const DBIndexEntry* findGdsRecord(const std::vector<DBIndexEntry>& entries, const QString& sourcePath,
                                  const std::string& cellName, const QList<QString>& targetNames) {
    const QString wanted = normalizedSourcePath(sourcePath);
    const DBIndexEntry* first = nullptr;
    for (const DBIndexEntry& entry : entries) {
        if (entry.sourceKind != "gds" || entry.sourceCellName != cellName ||
            normalizedSourcePath(fromUtf8(entry.sourcePath)) != wanted) {
            continue;
        }
        if (targetNames.contains(fromUtf8(entry.Name))) return &entry;
        if (first == nullptr) first = &entry;
    }
    return first;
}

}  // namespace

void ShapesManagerUI::noteIngestOutcome(const GdsImportTaskSnapshot& snapshot) {
    const QString& taskId = snapshot.taskId;
    switch (snapshot.state) {
        case GdsImportTaskState::Persisting:
            if (snapshot.ingestRequested) persistingTasks.insert(taskId);
            break;
        case GdsImportTaskState::Failed:
            // A completion refused after the publication leaves the new
            // databases published and indexed: without this they stay out of
            // the list until the user reloads it.
            if (persistingTasks.remove(taskId) && snapshot.ingestRequested) reloadDatabaseList();
            break;
        case GdsImportTaskState::Completed:
        case GdsImportTaskState::Cancelled:
            persistingTasks.remove(taskId);
            break;
        default:
            break;
    }
}

void ShapesManagerUI::onTaskCompleted(const QString& taskId, const std::vector<IngestDisplayRowBinding>& bindings) {
    const std::optional<GdsImportTaskSnapshot> snapshot =
        importCoordinator != nullptr ? importCoordinator->taskSnapshot(taskId) : std::nullopt;
    reloadDatabaseList();
    persistingRowsShown.remove(taskId);
    persistingTasks.remove(taskId);
    listModel->removeImportTaskRow(taskId);

    ShapeDrawDialog* tab = importPreviewTabs.value(taskId).data();
    if (tab != nullptr && snapshot) {
        const QString suffix = QFileInfo(snapshot->sourcePath).suffix().toLower();
        if (suffix == QLatin1String("ebw") || suffix == QLatin1String("cif")) {
            switchToPublishedStandardDatabase(tab, *snapshot);
        } else if (layoutSessions.contains(tab)) {
            finishReingestPublication(tab, *snapshot);
        } else {
            const DisplayDocument source =
                reingestDocuments.contains(taskId) ? reingestDocuments.value(taskId) : tab->displayDocument();
            bindPublishedGdsToTab(tab, *snapshot, applyIngestBindings(source, bindings));
        }
    }
    // The list shows the database the tab now is: the refill above left its
    // selection on whichever row took the old one's place.
    if (tab != nullptr) {
        selectDocumentKeyRow(databaseDocumentKey(tab->viewState().databaseName, tab->viewState().tableName,
                                                 tab->exportSourceDescriptor().desc.mType));
    }
    reingestDocuments.remove(taskId);
    // Every outcome above leaves the published databases as they are; the
    // task's own bookkeeping ends here whatever became of the tab.
    const QString reserved = reservedPreviewKeys.take(taskId);
    if (!reserved.isEmpty() && (tab == nullptr || reserved != tab->documentKey())) openDocumentKeys.remove(reserved);
    if (QPointer<GdsImportProgressDialog> dialog = importProgressDialogs.value(taskId)) {
        dialog->close();
        dialog->deleteLater();
    }
}

void ShapesManagerUI::switchToPublishedStandardDatabase(ShapeDrawDialog* tab, const GdsImportTaskSnapshot& snapshot) {
    const std::string topCell = tab->displayDocument().topCellName();
    const DBIndexEntry* record = nullptr;
    for (const DBIndexEntry& entry : databaseEntries) {
        if (entry.sourceKind == "db" && entry.sourceCellName == topCell &&
            snapshot.targetNames.contains(fromUtf8(entry.Name))) {
            record = &entry;
            break;
        }
    }
    if (record == nullptr) {
        tab->setGdsRefreshState(snapshot.taskId, true);
        showStatusMessage(QStringLiteral("已发布数据库，但未找到对应的图形记录，请刷新数据库列表"), 0);
        return;
    }
    const DBIndexEntry entry = *record;
    const QString oldKey = tab->documentKey();
    // Before the rebind: the panels read the tab's layers when it announces
    // its new identity, and must list the record's (the preview had all the
    // file's layers).
    if (MultilayersDesc* layers = tab->viewState().layerDesc) *layers = entry.desc;
    tab->rebindSource(entry, fromUtf8(entry.Name), fromUtf8(entry.baseName));
    rekeyGdsTab(tab, oldKey, tab->documentKey());
    tab->setReingestSourcePath(QString());
    tab->setGdsIngestState(snapshot.taskId, 0);
    tab->startPersistentOpen(nullptr);
}

void ShapesManagerUI::rekeyGdsTab(ShapeDrawDialog* tab, const QString& oldKey, const QString& newKey) {
    if (oldKey == newKey) return;
    if (const std::shared_ptr<QString> holder = gdsTabKeys.value(tab)) {
        *holder = newKey;
    } else {
        auto fresh = std::make_shared<QString>(newKey);
        gdsTabKeys.insert(tab, fresh);
        connect(tab, &QObject::destroyed, this, [this, tab, fresh] {
            openDocumentKeys.remove(*fresh);
            gdsTabKeys.remove(tab);
        });
    }
    openDocumentKeys.remove(oldKey);
    openDocumentKeys.insert(newKey);
}

bool ShapesManagerUI::bindPublishedGdsToTab(ShapeDrawDialog* tab, const GdsImportTaskSnapshot& snapshot,
                                            const DisplayDocument& document) {
    if (tab == nullptr) return false;
    const DBIndexEntry* record =
        findGdsRecord(databaseEntries, snapshot.sourcePath, document.topCellName(), snapshot.targetNames);
    if (record == nullptr) {
        tab->setGdsRefreshState(snapshot.taskId, true);
        showStatusMessage(
            QStringLiteral("数据库已更新，但发布结果缺少可安全绑定的正式 GDS 身份。请关闭此页后从正式行重新打开"), 0);
        return false;
    }
    tab->setPublishedSnapshot(snapshot.taskId, snapshot.sourcePath, *record, fromUtf8(record->Name),
                              fromUtf8(record->baseName), document);
    return refreshTabAfterPublication(tab);
}

bool ShapesManagerUI::refreshTabAfterPublication(ShapeDrawDialog* tab) {
    if (tab == nullptr || !tab->hasPublishedSnapshot()) return false;
    const ShapeDrawDialog::PublishedSnapshot published = *tab->publishedSnapshot();
    if (!gdsTabKeys.contains(tab)) {
        tab->setGdsRefreshState(published.taskId, false);
        showStatusMessage(
            QStringLiteral("数据库已更新、画布仍为旧快照；身份跟踪已丢失，请关闭后从正式行重新打开"), 0);
        return false;
    }
    const QString newKey = documentKeyForEntry(published.entry, published.databaseName, published.baseName);
    const QString oldKey = tab->documentKey();
    const bool keyChanged = newKey != oldKey;
    if (keyChanged) {
        if (openDocumentKeys.contains(newKey)) {
            emit DrawDailogUIActivateRequested(newKey);
            tab->setGdsRefreshState(published.taskId, false);
            showStatusMessage(
                QStringLiteral("数据库已更新、画布仍为旧快照；发布后的身份已在其他 tab 打开，可关闭冲突页后重试刷新"), 0);
            return false;
        }
        openDocumentKeys.insert(newKey);
    }

    bool bound = false;
    bool rollbackFailed = false;
    QString error;
    if (tab->canvasMode() == 1) {
        if (tab->canAcceptPublishedDocument()) {
            tab->setDocument(published.document);
            bound = tab->displayDocument().topCellName() == published.document.topCellName() &&
                    tab->displayDocument().shapeCount() == published.document.shapeCount();
            if (!bound) error = QStringLiteral("旧画布未接受发布文档");
        }
    } else {
        bound = tab->bindDocument(published.document, &error, &rollbackFailed);
    }

    if (bound) {
        tab->rebindSource(published.entry, published.databaseName, published.baseName);
        if (keyChanged) {
            if (const std::shared_ptr<QString> holder = gdsTabKeys.value(tab)) *holder = newKey;
            openDocumentKeys.remove(oldKey);
        }
        tab->clearPublishedSnapshot();
        tab->setReingestSourcePath(published.sourcePath);
        tab->setGdsIngestState(published.taskId, 5);
        connect(tab, &ShapeDrawDialog::gdsReingestRequested, this, &ShapesManagerUI::onReingestRequested,
                Qt::UniqueConnection);
        showStatusMessage(QStringLiteral("数据库与画布已同步更新"), 3000);
        return true;
    }

    if (keyChanged) openDocumentKeys.remove(newKey);
    tab->setGdsRefreshState(published.taskId, rollbackFailed);
    showStatusMessage(
        rollbackFailed
            ? QStringLiteral("数据库已更新，但画布刷新与回滚失败。请关闭此页后从正式行重新打开：%1").arg(error)
            : QStringLiteral("数据库已更新、画布仍为旧快照；可点击“重试刷新”，不会重新读取源文件：%1").arg(error),
        0);
    return false;
}

void ShapesManagerUI::onRefreshRetryRequested() {
    auto* tab = qobject_cast<ShapeDrawDialog*>(sender());
    if (tab == nullptr || tab->gdsIngestState() != 6 || !tab->hasPublishedSnapshot()) return;
    refreshTabAfterPublication(tab);
}

bool ShapesManagerUI::finishReingestPublication(ShapeDrawDialog* tab, const GdsImportTaskSnapshot& snapshot) {
    const std::shared_ptr<LayoutGeometrySession> session = tab != nullptr ? layoutSessions.value(tab) : nullptr;
    if (!session) return false;
    const QString& taskId = snapshot.taskId;
    std::shared_ptr<const LayoutBusinessSidecarV2> sidecar;
    if (!session->slotSnapshot(2, &sidecar).ok() || !sidecar || !sidecar->publishState.publishConfirmed) {
        tab->setGdsRefreshState(taskId, true);
        showStatusMessage(QStringLiteral("数据库已更新，但 native 发布身份不可用；请关闭后从正式行重新打开"), 0);
        return false;
    }
    const DBIndexEntry* record =
        findGdsRecord(databaseEntries, snapshot.sourcePath, sidecar->activeRootName, snapshot.targetNames);
    if (record == nullptr) {
        tab->setGdsRefreshState(taskId, true);
        showStatusMessage(
            QStringLiteral("数据库已更新，但发布结果缺少可绑定的正式 GDS 身份；请关闭后从正式行重新打开"), 0);
        return false;
    }
    const DBIndexEntry entry = *record;
    if (!gdsTabKeys.contains(tab)) {
        tab->setGdsRefreshState(taskId, true);
        showStatusMessage(QStringLiteral("数据库已更新，但 native 预览身份跟踪已丢失；请关闭后从正式行重新打开"), 0);
        return false;
    }
    const QString database = fromUtf8(entry.Name);
    const QString base = fromUtf8(entry.baseName);
    const QString newKey = documentKeyForEntry(entry, database, base);
    const QString oldKey = tab->documentKey();
    const QString reserved = reservedPreviewKeys.value(taskId);
    if (newKey != oldKey && newKey != reserved) {
        if (openDocumentKeys.contains(newKey)) {
            emit DrawDailogUIActivateRequested(newKey);
            tab->setGdsRefreshState(taskId, false);
            showStatusMessage(QStringLiteral("数据库已更新，但发布身份已在其他 tab 打开"), 0);
            return false;
        }
        openDocumentKeys.insert(newKey);
    }
    tab->rebindSource(entry, database, base);
    if (newKey != oldKey) {
        if (const std::shared_ptr<QString> holder = gdsTabKeys.value(tab)) *holder = newKey;
        openDocumentKeys.remove(oldKey);
    }
    // A key reserved at install time now belongs to the tab.
    reservedPreviewKeys.remove(taskId);
    tab->clearPublishedSnapshot();
    tab->setReingestSourcePath(snapshot.sourcePath);
    tab->setGdsIngestState(taskId, 5);
    connect(tab, &ShapeDrawDialog::gdsReingestRequested, this, &ShapesManagerUI::onReingestRequested,
            Qt::UniqueConnection);
    showStatusMessage(QStringLiteral("数据库与 native 画布已同步更新"), 3000);
    // The tab the user has in front of him works as one opened from the
    // list: its document, selection, menus and properties follow the
    // published database, on the layout already shown.
    tab->openPublishedNativeLayout();
    return true;
}
