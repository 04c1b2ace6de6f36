// The list in step with the workspace index, the search and type filter, the
// selection, document keys and the workflow targets and actions.
#include <QAction>
#include <QComboBox>
#include <QFileInfo>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTableView>

#include <exception>

#include "exposure/ExportLeftovers.h"
#include "exposure/ExposureJobGuard.h"
#include "manager/GdsDatabaseListModel.h"
#include "manager/ShapesManagerUI.h"
#include "tabs/ShapeDrawDialog.h"
#include "utils/Logger.h"
#include "workspace/DBIndexFailuresReportedByCaller.h"
#include "workspace/DBIndexStore.h"
#include "workspace/IndexRefusal.h"

#include <sqlite3.h>

namespace {

// Keeps the database list, its filter and the workflow buttons in step with the workspace index. A
// reload reads into a local vector, replaces databaseEntries only on success, refills the model
// and then applies the filter, which ends by refreshing the workflow summary. refillingList holds
// the filter and summary back during a refill, so the filter must run after it. The target of cut,
// compare and export is the active tab, or else the selected row traced back to its index entry.
// Button states and runWorkflowAction both ask workflowRefusal about these three, so they follow
// one rule.
QString fromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The cell part of a list summary: "Cell <name>" or "未指定 Cell".
QString cellPart(const DBIndexEntry& entry) {
    return entry.sourceCellName.empty() ? QStringLiteral("未指定 Cell")
                                        : QStringLiteral("Cell %1").arg(fromUtf8(entry.sourceCellName));
}

}  // namespace

namespace {

// What the user is told of a failed index read: the cause, not only that it
// failed. A lock held by another process, damage and a full disk each ask
// for something else.
QString indexFailureCause(int code) {
    // The low byte of an extended SQLite code is its primary code. SQLITE_BUSY_SNAPSHOT, for
    // example, is 517, and 517 & 0xff gives 5, which is SQLITE_BUSY.
    switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return QStringLiteral("工作区索引正被其他进程锁定");
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        // The index is rebuilt from the "db" folder when none is found.
        return QString::fromUtf8(kIndexDamageAdvice);
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM: return QStringLiteral("工作区索引不可读写");
    case SQLITE_FULL: return QStringLiteral("磁盘已满");
    // An empty cause tells the caller to use the message that names neither cause nor file.
    default: return {};
    }
}

}  // namespace

// Replaces the list as a whole or not at all: entries are gathered locally, and an error or
// exception on the way leaves the previous list in place. Damage is tracked apart from loading,
// because a damaged index may still give a readable list.
void ShapesManagerUI::reloadDatabaseList() {
    std::vector<DBIndexEntry> entries;
    bool loaded = false;
    bool damaged = false;
    std::string reason;
    std::string indexFile;
    int code = 0;
    // A failure of the index is logged once, below, with its file.
    const DBIndexFailuresReportedByCaller reportedHere;
    try {
        DBIndexStore& store = DBIndexStore::instance();
        // Fetched first so that a failure in the later steps can still be logged with its file.
        // SQLite may return null here, and a std::string must not be assigned from null.
        if (const char* name = sqlite3_db_filename(store.connection(), "main")) indexFile = name;
        // Folders of killed exports go with the other leftovers.
        settleExportLeftovers();
        store.reload();
        loaded = store.loadEntries(entries);
        if (!loaded) {
            // Message and code are taken right after the failed read, since a later call on the
            // same connection, such as the damage check below, can overwrite them.
            reason = sqlite3_errmsg(store.connection());
            code = sqlite3_extended_errcode(store.connection());
        }
        // Damage shows in many ways (a scan that could not write, a read
        // failing with words that are not SQLite's damage codes): the
        // reload's own check, else the file's, tells. A lock is no damage,
        // and the check would only wait for it once more.
        const int primary = code & 0xff;
        // The tests run from cheap to costly: the damage already reported, then the code, and only
        // then the file's own check. That last one is skipped after a successful read and for a
        // lock.
        damaged = reportedHere.indexDamaged() || isIndexDamageCode(code) ||
                  (!loaded && primary != SQLITE_BUSY && primary != SQLITE_LOCKED && store.indexDamaged());
    } catch (const std::exception& error) {
        reason = error.what();
    } catch (int thrown) {
        // A thrown int is treated as an SQLite result code, so it gets SQLite's text and takes
        // part in the choice of cause below.
        reason = sqlite3_errstr(thrown);
        code = thrown;
    } catch (...) {
        reason = "unknown failure";
    }
    // Until the file is moved away the damage stays: so does its message.
    const QString damageText =
        damaged || isIndexDamageCode(code) ? QString::fromStdString(indexDamageText()) : QString();
    if (!loaded) {
        // A read cut short would show a workspace with fewer databases than
        // it has: the list read last stays.
        TV_LOG_FAILURE("Database list reload", code, indexFile,
                       reason + "; keeping the " + std::to_string(databaseEntries.size()) + " entries read last");
        if (statusLabel != nullptr) {
            const QString cause = indexFailureCause(code);
            // Damage takes precedence over the cause derived from the code, since its text also
            // carries the advice for the user.
            if (!damageText.isEmpty()) {
                showStatusMessage(tr("数据库列表读取失败：%1已保留上次的列表。").arg(damageText), 0);
            } else {
                showStatusMessage(cause.isEmpty() ? tr("数据库列表读取失败，已保留上次的列表。")
                                                  : tr("数据库列表读取失败：%1（%2），已保留上次的列表。")
                                                        .arg(cause, QString::fromStdString(indexFile)),
                                  10000);
            }
        }
        return;
    }
    // A reload that could not scan still leaves a list to show.
    if (!reportedHere.taken().empty()) TV_LOG(LogLevel::ERROR, reportedHere.taken());
    // Reached only when the entries were read. The user gets the new list and the damage warning
    // together.
    if (!damageText.isEmpty() && statusLabel != nullptr) {
        showStatusMessage(tr("数据库列表刷新失败：%1").arg(damageText), 0);
    }
    // The entries must be in place before the refill, which fills the model from databaseEntries.
    // currentListSelection later searches the same vector.
    databaseEntries = std::move(entries);
    refillListInShownOrder();
    applyListFilter();
}

// Rebuilds the rows with refillingList set, so that signals from the model and selection do not
// run the filter or summary on a half-filled list. The earlier value is restored instead of false,
// which keeps an outer refill guarded. Hidden rows are not recomputed here, so the caller has to
// apply the filter afterwards.
void ShapesManagerUI::refillListInShownOrder() {
    const bool previous = refillingList;
    refillingList = true;
    listModel->refillDatabases(databaseEntries);
    // The model keeps no order of its own: rows come in index order, while
    // the header's arrow says how the list is sorted.
    if (shapeTable->isSortingEnabled()) {
        const QHeaderView* header = shapeTable->horizontalHeader();
        listModel->sort(header->sortIndicatorSection(), header->sortIndicatorOrder());
    }
    refillingList = previous;
}

// Walks the rows in shown order and selects the first one that is visible and wanted. Hidden rows
// are passed over because currentListSelection would refuse them. When nothing fits, the selection
// stays as it was and false is returned.
bool ShapesManagerUI::selectFirstShownRow(const std::function<bool(int row, const QModelIndex& index)>& wanted) {
    for (int row = 0; row < listModel->rowCount(); ++row) {
        const QModelIndex index = listModel->index(row, 0);
        if (shapeTable->isRowHidden(row) || !wanted(row, index)) continue;
        // The Rows flag extends the selection from column 0 to the whole row, which
        // selectedRows(0) needs in order to report it.
        shapeTable->selectionModel()->setCurrentIndex(index,
                                                      QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        shapeTable->scrollTo(index);
        return true;
    }
    return false;
}

// Compares the database name in column 1 with cutResultNames. Import task rows are left out even
// if their text happens to match.
bool ShapesManagerUI::selectCutResultRow() {
    return selectFirstShownRow([this](int row, const QModelIndex& index) {
        return !listModel->isImportTaskRow(index) && cutResultNames.contains(listModel->index(row, 1).data().toString());
    });
}

bool ShapesManagerUI::selectDocumentKeyRow(const QString& key) {
    return selectFirstShownRow([&key](int, const QModelIndex& index) {
        return index.data(GdsDatabaseListModel::DocumentKeyRole).toString() == key;
    });
}

void ShapesManagerUI::on_reloadBtn_clicked() {
    // The user refreshes after restoring a file: the current tab's commands
    // follow it, whether or not the list may be read again now.
    if (activeLayoutTab) activeLayoutTab->recheckSourceFiles();
    // Only the list waits for a running import or deletion. The source check above has already
    // been made by then.
    if (importStripActive || deletionRunning) return;
    reloadDatabaseList();
}

// Hides rows in the view and leaves the model untouched, so row numbers stay the same. Does
// nothing during a refill or before the filter widgets exist.
void ShapesManagerUI::applyListFilter() {
    if (refillingList || searchBox == nullptr || typeFilter == nullptr) return;
    const QString search = searchBox->text().trimmed();
    const int filterIndex = typeFilter->currentIndex();
    for (int row = 0; row < listModel->rowCount(); ++row) {
        bool visible = true;
        // Import task rows stay visible whatever the search or type, so a running import cannot be
        // filtered out of sight.
        if (!listModel->isImportTaskRow(listModel->index(row, 0))) {
            const QString type = listModel->index(row, 3).data().toString();
            bool typePasses = false;
            // The cases follow the positions in the type box. An index outside them, such as -1
            // for no choice, hides every database row.
            switch (filterIndex) {
            case 0: typePasses = true; break;
            case 1: typePasses = type == QStringLiteral("原始图形"); break;
            case 2: typePasses = type == QStringLiteral("切割后图形"); break;
            default: typePasses = false; break;
            }
            bool textPasses = search.isEmpty();
            // The search covers columns 0 to 2 and stops at the first hit. Column 3 holds the
            // type, which the type box handles. An empty search passes without looking at any
            // column.
            for (int column = 0; column < 3 && !textPasses; ++column) {
                textPasses = listModel->index(row, column).data().toString().contains(search, Qt::CaseInsensitive);
            }
            visible = typePasses && textPasses;
        }
        shapeTable->setRowHidden(row, !visible);
    }
    // A selected row that was just hidden would leave a selection the user cannot see, so it is
    // cleared.
    const QModelIndexList selected = shapeTable->selectionModel()->selectedRows(0);
    if (!selected.isEmpty() && shapeTable->isRowHidden(selected.first().row())) {
        shapeTable->selectionModel()->clearSelection();
    }
    // Hiding a row does not by itself change the selection, so the summary is refreshed
    // explicitly.
    refreshWorkflowSummary();
}

// Needs exactly one selected, visible database row and finds its index entry from the shown texts.
// The three strings may already be filled when false is returned, while entry is written only on
// success.
bool ShapesManagerUI::currentListSelection(QString& layerSetName, QString& databaseName, QString& typeText,
                                           DBIndexEntry& entry) const {
    const QModelIndexList selected = shapeTable->selectionModel()->selectedRows(0);
    if (selected.size() != 1) return false;
    const int row = selected.first().row();
    if (shapeTable->isRowHidden(row) || listModel->isImportTaskRow(selected.first())) return false;
    layerSetName = listModel->index(row, 0).data().toString();
    databaseName = listModel->index(row, 1).data().toString();
    typeText = listModel->index(row, 3).data().toString();
    const QByteArray baseName = layerSetName.toUtf8();
    const QByteArray name = databaseName.toUtf8();
    // Base name, database name and type must all agree, so entries that share both names but
    // differ in type are told apart.
    for (const DBIndexEntry& candidate : databaseEntries) {
        if (candidate.baseName == baseName.toStdString() && candidate.Name == name.toStdString() &&
            databaseTypeText(candidate.desc.mType) == typeText) {
            entry = candidate;
            return true;
        }
    }
    return false;
}

QString ShapesManagerUI::documentKeyForEntry(const DBIndexEntry& entry, const QString& databaseName,
                                             const QString& layerSetName) const {
    // The tab's own key rule, except that the list never keys an entry by its
    // EDB file: only a tab opened on the file itself does.
    if (entry.sourceKind == "edb") return databaseDocumentKey(databaseName, layerSetName, entry.desc.mType);
    return ShapeDrawDialog::computeDocumentKey(entry, databaseName, layerSetName);
}

void ShapesManagerUI::setOpenTabRegistry(LayoutTabRegistry* registry) { tabRegistry = registry; }

// A tab that is not a ShapeDrawDialog becomes null here, and the workflow target then falls back
// to the list selection.
void ShapesManagerUI::setActiveLayoutTab(QObject* tab) {
    activeLayoutTab = qobject_cast<ShapeDrawDialog*>(tab);
    refreshWorkflowSummary();
}

QList<QAction*> ShapesManagerUI::workflowActions() const {
    return {importAction, openAction, cutAction, compareAction, exportAction};
}

// The active tab wins over the list, so cut, compare and export act on the layout in view even
// when another row is selected. On false no target was found.
bool ShapesManagerUI::workflowTarget(DBIndexEntry& entry) const {
    if (activeLayoutTab) {
        entry = activeLayoutTab->exportSourceDescriptor();
        return true;
    }
    QString layerSetName;
    QString databaseName;
    QString typeText;
    return currentListSelection(layerSetName, databaseName, typeText, entry);
}

bool ShapesManagerUI::exposureOrListBusy() const {
    return importStripActive || deletionRunning || isExposureJobActive();
}

bool ShapesManagerUI::liveActiveTabPendingIngest() const {
    return activeLayoutTab && activeLayoutTab->isGdsIngestPending();
}

// An empty result means the action is allowed; otherwise the text is the reason, which also serves
// as the button's tooltip. The EDB refusal comes before the busy ones, because waiting would not
// help there. Its range test relies on the cut, compare and export numbers lying next to each
// other.
QString ShapesManagerUI::workflowRefusal(int action, const DBIndexEntry& target) const {
    const bool open = action == WorkflowOpen;
    if (!open && action >= WorkflowCut && action <= WorkflowExport && target.sourceKind == "edb") {
        return tr("EDB 仅供查看。");
    }
    if (exposureOrListBusy()) return tr("请等待当前任务结束");
    // A running cut blocks cut, compare and export, but a layout can still be opened meanwhile.
    if (cutRunning && !open) return tr("请等待当前任务结束");
    switch (action) {
    case WorkflowCut:
        // Both marks must agree: an entry with mType 0 whose source kind is "cut_result" cannot be
        // cut again.
        if (target.desc.mType == 0 && target.sourceKind != "cut_result") return QString();
        return tr("请选择原始图形进行切割");
    case WorkflowCompare:
        // Either mark is enough to compare, whereas export below insists on the source kind. An
        // entry with mType 1 but another source kind can thus be compared but not exported.
        if (target.sourceKind == "cut_result" || target.desc.mType == 1) return QString();
        return tr("请选择切割结果进行原图对比");
    case WorkflowExport:
        if (target.sourceKind == "cut_result") return QString();
        return tr("请选择切割结果导出 EDB");
    default:
        return QString();
    }
}

// Recomputes the labels, tooltips and enabled states from the current selection, tab and busy
// flags. Nothing is cached, so it has to be called after any of them changes.
void ShapesManagerUI::refreshWorkflowSummary() {
    if (refillingList || targetLabel == nullptr) return;
    // Import is also blocked by a running cut, unlike opening.
    importAction->setEnabled(!(exposureOrListBusy() || cutRunning));

    QString layerSetName;
    QString databaseName;
    QString typeText;
    DBIndexEntry selectedEntry;
    const bool hasSelection = currentListSelection(layerSetName, databaseName, typeText, selectedEntry);
    // The four values go into one arg() call, which replaces all markers in a single pass. With
    // chained calls, a database name containing "%2" would be taken for a marker.
    const QString summary = hasSelection ? QStringLiteral("列表选择：%1 · %2 · %3 · %4")
                                               .arg(databaseName, layerSetName, cellPart(selectedEntry), typeText)
                                         : QStringLiteral("在数据库列表中选择一项，或导入新版图。");
    targetLabel->setText(summary + QStringLiteral("\n双击打开版图 · 右键查看更多操作"));

    // Opening follows the list selection even while a tab is active, so its refusal is worked out
    // apart from the target used by the other actions.
    QString openRefusal;
    if (!hasSelection) {
        openRefusal = tr("请先选择数据库列表中的数据");
    } else if (exposureOrListBusy()) {
        openRefusal = tr("请等待当前任务结束");
    }
    openAction->setEnabled(openRefusal.isEmpty());
    openAction->setToolTip(openRefusal.isEmpty() ? QStringLiteral("打开列表选择\n%1").arg(summary) : openRefusal);

    DBIndexEntry target;
    const bool hasTarget = workflowTarget(target);
    const bool fromTab = !activeLayoutTab.isNull();
    QString targetText = QStringLiteral("当前版图：未打开");
    if (hasTarget) {
        QString kindText;
        // A pending preview is labelled first, before its kind is looked at, because it is not in
        // a database yet.
        if (liveActiveTabPendingIngest()) {
            kindText = QStringLiteral("预览 · 未入库");
        } else if (target.sourceKind == "cut_result") {
            kindText = QStringLiteral("切割结果");
        } else {
            kindText = databaseTypeText(target.desc.mType);
        }
        // Shows the source cell when the entry names one, and the base name otherwise.
        const QString place = target.sourceCellName.empty() ? fromUtf8(target.baseName) : fromUtf8(target.sourceCellName);
        targetText = QStringLiteral("%1：%2 · %3 · %4")
                         .arg(fromTab ? QStringLiteral("当前版图") : QStringLiteral("列表选择"), fromUtf8(target.Name),
                              place, kindText);
    }
    QString windowText = targetText;
    // An EDB tab is named by its file in the window text only. The action tooltips below keep the
    // general target text.
    if (fromTab && activeLayoutTab->isEdbSource()) {
        windowText = QStringLiteral("当前版图：%1 · EDB 只读").arg(QFileInfo(fromUtf8(target.sourcePath)).fileName());
    }
    emit workflowTargetChanged(windowText);

    updateTargetAction(cutAction, WorkflowCut, hasTarget, target, targetText);
    updateTargetAction(compareAction, WorkflowCompare, hasTarget, target, targetText);
    updateTargetAction(exportAction, WorkflowExport, hasTarget, target, targetText);
}

// Shows one reason at a time, the most basic first: no target, then a preview not yet ingested,
// then the rules of workflowRefusal. When allowed, the tooltip names the target the action would
// work on.
void ShapesManagerUI::updateTargetAction(QAction* action, int number, bool hasTarget, const DBIndexEntry& target,
                                         const QString& targetText) {
    QString refusal;
    if (!hasTarget) {
        refusal = tr("请先打开版图或选择数据库数据");
    } else if (liveActiveTabPendingIngest()) {
        refusal = tr("请先完成版图入库");
    } else {
        refusal = workflowRefusal(number, target);
    }
    action->setEnabled(refusal.isEmpty());
    action->setToolTip(refusal.isEmpty() ? action->text() + QStringLiteral("\n") + targetText : refusal);
}

// Checks the rules again instead of relying on the button state, since the state may have changed
// after the last refresh. Open works on the list selection, the other actions on workflowTarget.
void ShapesManagerUI::runWorkflowAction(int action) {
    if (action == WorkflowOpen) {
        QString layerSetName;
        QString databaseName;
        QString typeText;
        DBIndexEntry entry;
        if (!currentListSelection(layerSetName, databaseName, typeText, entry)) return;
        if (!workflowRefusal(WorkflowOpen, entry).isEmpty() || deletionRunning) return;
        if (!currentListSelection(layerSetName, databaseName, typeText, entry)) {
            QMessageBox::warning(this, tr("警告"), tr("当前没有选中任何图形！"));
            return;
        }
        QString error;
        // A failed open is reported only when openShape supplied a reason. With an empty error the
        // failure stays silent.
        if (!openShape(entry, databaseName, layerSetName, &error, false) && !error.isEmpty()) {
            QMessageBox::information(this, tr("信息"), error);
        }
        return;
    }
    // Numbers outside cut to export end here, so the last branch below can only mean export.
    if (action < WorkflowCut || action > WorkflowExport) return;
    if (liveActiveTabPendingIngest()) return;
    DBIndexEntry target;
    if (!workflowTarget(target)) return;
    if (workflowRefusal(action, target).isEmpty()) {
        if (action == WorkflowCut) {
            startCutting(target);
        } else if (action == WorkflowCompare) {
            openCutResultComparisonFor(target);
        } else {
            exportOrProcessCutResult(target, false);
        }
    }
    // Runs whether or not the action was allowed. After a refusal the buttons catch up with the
    // state that caused it, and after a start they pick up the new busy flags.
    refreshWorkflowSummary();
}
