// The row menu of the panel's table and the commands only it reaches: the
// deletion of a whole database (a job on the background pool with its own index
// connection), the rename of a layer set, name copy, Cell location, and the
// entries into EDB export and small-shape processing of a cut result.
//
// The deletion cannot be cancelled; while it runs every other command of the
// panel refuses and the window's close is refused. When the panel is gone
// before the job ends, the watcher dies with it and the result is dropped.
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QInputDialog>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTableView>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>

#include "exposure/ExposureDialogs.h"
#include "exposure/ExposureJobGuard.h"
#include "import/GdsImportCoordinator.h"
#include "manager/GdsDatabaseListModel.h"
#include "manager/ShapesManagerUI.h"
#include "manager/Ui_ShapesManagerUI.h"
#include "tabs/LayoutTabRegistry.h"
#include "tabs/ShapeDrawDialog.h"
#include "utils/BackgroundPool.h"
#include "utils/Logger.h"
#include "workflow/EBWComparisonDialog.h"
#include "workspace/DBIndexStore.h"
#include "workspace/IndexRefusal.h"

// The outcome of one deletion job.
struct DatabaseDeleteResult {
    // Set as soon as the deletion has succeeded, before the list is read again, so a later failure
    // cannot make it look undone.
    bool deleted = false;
    // The entries below count only when this is true; otherwise they are left empty and the panel
    // keeps or trims its own list.
    bool listReloaded = false;
    // Text for the user; empty when there is nothing to report. It can be filled even though the
    // deletion succeeded.
    QString message;
    std::vector<DBIndexEntry> entries;
};

namespace {

QString fromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The deletion's progress dialog: the job cannot be stopped, so neither a
// close nor Escape takes the dialog away while it runs.
class DatabaseDeleteProgress : public QProgressDialog {
public:
    using QProgressDialog::QProgressDialog;

protected:
    // Ignoring the event without calling the base class also keeps QProgressDialog from emitting
    // canceled. The dialog is taken down with hide(), which does not pass through here.
    void closeEvent(QCloseEvent* event) override { event->ignore(); }
    void reject() override {}
};

// Runs on a pool thread, so it touches no widget and reports through its return value and the
// shared flag. Exceptions are caught and become a message, because a throwing job would leave the
// future without a result.
DatabaseDeleteResult runDeletionJob(const DBIndexEntry& entry, const std::shared_ptr<std::atomic<bool>>& committed) {
    DatabaseDeleteResult result;
    try {
        DBIndexStore store;
        std::string leftBehind;
        const int code = deleteWorkspaceDatabase(store, entry, &leftBehind);
        if (code == 0) {
            result.deleted = true;
            // Raised between the deletion and the reading of the list, so the dialog can change
            // its text while the second step is still running.
            committed->store(true);
            result.listReloaded = store.loadEntries(result.entries);
            if (!result.listReloaded) {
                result.entries.clear();
                result.message = QStringLiteral("数据库已删除，但列表读取失败，请稍后刷新。");
            }
        } else {
            if (code == 1) {
                result.message = QStringLiteral("数据库被占用或仍有待恢复数据。请关闭相关图形页面及其他程序后重试。");
            } else if (store.indexDamaged()) {
                // The index's damage, never the database's: it stays as it was.
                result.message = QStringLiteral("未能删除数据库，数据库未改动：%1").arg(QString::fromStdString(indexDamageText()));
            } else {
                result.message =
                    QStringLiteral("未能完成数据库删除（错误码 %1）。请刷新列表并检查文件状态后重试。").arg(code);
            }
            // Replaces whichever message was chosen above: the index entry is gone and only files
            // remain, so advice to try again would mislead. The result still counts as not
            // deleted.
            if (!leftBehind.empty()) {
                result.message =
                    QStringLiteral("删除未完整完成：数据库索引已移除，但保留文件尚未清理：\n%1").arg(fromUtf8(leftBehind));
            }
            // The list is read after a failure too, because a partial deletion can already have
            // changed the index.
            result.listReloaded = store.loadEntries(result.entries);
            if (!result.listReloaded) result.entries.clear();
        }
    } catch (...) {
        // Which text is used depends on how far the job got. If loadEntries throws after a
        // successful deletion, deleted is already true, and the user is told that only the list
        // update failed.
        result.message = result.deleted ? QStringLiteral("数据库已删除，但列表更新发生异常，请稍后刷新。")
                                        : QStringLiteral("数据库删除发生异常，请检查文件和索引状态。");
        if (!result.listReloaded) result.entries.clear();
    }
    return result;
}

// Whether the index the rename met is damaged; an index that cannot be
// opened at all is no damage of its pages.
bool indexDamagedNow() {
    try {
        return DBIndexStore::instance().indexDamaged();
    } catch (...) {
        return false;
    }
}

ShapesManagerUI::RowMenuAnswer& rowMenuAnswer() {
    // One answer for the whole process. An empty function, the initial state, means that the real
    // menu is shown.
    static ShapesManagerUI::RowMenuAnswer answer;
    return answer;
}

QAction* openMenu(QMenu& menu, const QPoint& global) {
    // With an answer installed the menu is not shown; the function gets the finished menu and
    // returns the action to treat as chosen. The real path returns null when the menu is
    // dismissed.
    if (rowMenuAnswer()) return rowMenuAnswer()(menu);
    return menu.exec(global);
}

}  // namespace

void ShapesManagerUI::setRowMenuAnswerForTesting(RowMenuAnswer answer) { rowMenuAnswer() = std::move(answer); }

void ShapesManagerUI::openCutResultComparisonFor(const DBIndexEntry& entry) { openCutResultComparison(entry, this); }

// Looks through the registry first and then through the tabs below root, which catches tabs that
// are not registered. A null root limits the search to the registry. Database names are compared
// without case, so a tab on "Chip" counts for "CHIP".
bool ShapesManagerUI::anyTabOnDatabase(const QString& name, QObject* root,
                                       const std::function<bool(const ShapeDrawDialog&)>& matches) const {
    const auto counts = [&name, &matches](const ShapeDrawDialog& tab) {
        return tab.viewState().databaseName.compare(name, Qt::CaseInsensitive) == 0 && matches(tab);
    };
    // The registry's walk ends (and its lock is released) before the caller
    // shows any box.
    if (tabRegistry != nullptr && tabRegistry->anyLiveTab(counts)) return true;
    if (root == nullptr) return false;
    for (const ShapeDrawDialog* tab : root->findChildren<ShapeDrawDialog*>()) {
        if (counts(*tab)) return true;
    }
    return false;
}

// Returns the reason why a deletion cannot start now, or an empty string if it can. Running work
// is checked before open tabs, so while something is loading the user is told to wait rather than
// to close tabs.
QString ShapesManagerUI::deletionRefusal(const DBIndexEntry& entry) const {
    const bool coordinatorBusy =
        importCoordinator != nullptr &&
        (importCoordinator->hasSourceInWork() || importCoordinator->hasTargetReservations());
    if (deletionRunning || importStripActive || cutRunning || isExposureJobActive() || !loadingDocumentKeys.isEmpty() ||
        !openingTab.isNull() || coordinatorBusy) {
        // on_shapeTable_contextMenu compares its refusal with this exact text to recognise a wait,
        // so both places have to be changed together.
        return tr("请等待当前加载、导入或切割任务完成后再删除。");
    }
    // The search needs a non-const root object, hence the cast; it only reads the tabs.
    if (anyTabOnDatabase(fromUtf8(entry.Name), const_cast<ShapesManagerUI*>(this),
                         [](const ShapeDrawDialog&) { return true; })) {
        return tr("请先关闭该数据库对应的图形页面，再删除数据库。");
    }
    return QString();
}

void ShapesManagerUI::on_deleteTable_clicked() {
    if (deletionRunning || importStripActive) return;
    QString layerSetName;
    QString databaseName;
    QString typeText;
    DBIndexEntry entry;
    if (!currentListSelection(layerSetName, databaseName, typeText, entry)) {
        QMessageBox::warning(this, tr("警告"), tr("当前没有选中任何图形！"));
        return;
    }
    // The selected row is one layer set, but the deletion takes the whole database it belongs to.
    deleteDatabase(entry);
}

// Checks, asks, checks again, locks the panel and starts the job, then returns while the job is
// running. onDeletionFinished undoes the lock, so a new lock added here needs its counterpart
// there.
void ShapesManagerUI::deleteDatabase(const DBIndexEntry& entry) {
    if (deletionRunning) return;
    const QString refusal = deletionRefusal(entry);
    if (!refusal.isEmpty()) {
        QMessageBox::information(this, tr("暂时无法删除"), refusal);
        return;
    }
    const QString name = fromUtf8(entry.Name);
    const auto answer = QMessageBox::question(
        this, tr("确认删除"),
        tr("确定删除数据库“%1”吗？其中的原始图形、切割结果及关联数据将一起删除，此操作不可撤销。").arg(name),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    // No is the default button, so Enter does not delete; Escape counts as No as well.
    if (answer != QMessageBox::Yes) return;
    // Work that started while the question was open.
    if (const QString late = deletionRefusal(entry); !late.isEmpty()) {
        showStatusMessage(late, 3000);
        return;
    }

    // From here until onDeletionFinished the flag makes openShape, the row menu and further
    // deletions refuse.
    deletionRunning = true;
    refreshWorkflowSummary();
    setCommandButtonsBusy(true);
    ui->openDialog->setEnabled(false);
    shapeTable->setEnabled(false);
    const QPointer<QWidget> top(window());
    // The filter goes on the top-level window only if that is a different object from the panel.
    // The weak pointer travels to onDeletionFinished, which removes the filter if the window still
    // exists.
    if (top != nullptr && top.data() != this) top->installEventFilter(this);

    auto* dialog = new DatabaseDeleteProgress(this);
    dialog->setObjectName(QStringLiteral("DatabaseDeleteProgress"));
    dialog->setWindowTitle(tr("删除数据库"));
    dialog->setLabelText(tr("正在删除数据库，请稍候…"));
    dialog->setRange(0, 0);
    // The job cannot be stopped, so no cancel button is offered.
    dialog->setCancelButton(nullptr);
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->setMinimumDuration(0);
    dialog->setAutoClose(false);
    dialog->setAutoReset(false);
    dialog->show();

    const auto committed = std::make_shared<std::atomic<bool>>(false);
    // The worker must not touch widgets, so the GUI thread polls the flag ten times a second. The
    // timer is a child of the dialog and ends with it.
    auto* ticker = new QTimer(dialog);
    ticker->setInterval(100);
    connect(ticker, &QTimer::timeout, dialog, [dialog, committed] {
        if (committed->load()) dialog->setLabelText(QStringLiteral("删除完成，正在更新列表…"));
    });
    ticker->start();

    auto* watcher = new QFutureWatcher<DatabaseDeleteResult>(this);
    const QPointer<QProgressDialog> dialogGuard(dialog);
    // Connected before the future is set, so a job that ends quickly is still reported. The dialog
    // is guarded because it could be destroyed before that.
    connect(watcher, &QFutureWatcher<DatabaseDeleteResult>::finished, this,
            [this, watcher, dialogGuard, top, name] { onDeletionFinished(watcher, dialogGuard.data(), top, name); });
    // This function returns long before the job ends, and the caller's entry is often a local
    // variable, so the job gets a copy of its own.
    const DBIndexEntry job = entry;
    watcher->setFuture(QtConcurrent::run(&backgroundPool(),
                                         [job, committed] { return runDeletionJob(job, committed); }));
}

// Unlocks the panel first and updates the list afterwards; the message box comes last, so nothing
// stays locked while it is open.
void ShapesManagerUI::onDeletionFinished(QFutureWatcher<DatabaseDeleteResult>* watcher, QProgressDialog* dialog,
                                         const QPointer<QWidget>& window, const QString& databaseName) {
    DatabaseDeleteResult result;
    // A future without a result is reported like an exception in the job.
    if (watcher->future().resultCount() > 0) {
        result = watcher->future().result();
    } else {
        result.message = QStringLiteral("数据库删除发生异常，请检查文件和索引状态。");
    }
    watcher->deleteLater();
    if (dialog != nullptr) {
        dialog->hide();
        dialog->deleteLater();
    }
    if (!window.isNull()) window->removeEventFilter(this);

    deletionRunning = false;
    refreshWorkflowSummary();
    setCommandButtonsBusy(false);
    shapeTable->setEnabled(true);

    if (result.deleted || result.listReloaded) {
        // Read before the refill, which can change the current row.
        const QVariant rememberedKey = shapeTable->currentIndex().data(GdsDatabaseListModel::DocumentKeyRole);
        if (result.listReloaded) {
            databaseEntries = std::move(result.entries);
        } else {
            const std::string name = databaseName.toStdString();
            // Without a fresh list the deleted database is removed from the old one by its exact
            // name, which takes out all of its layer sets.
            std::erase_if(databaseEntries, [&name](const DBIndexEntry& entry) { return entry.Name == name; });
        }
        refillListInShownOrder();
        applyListFilter();
        // After a failure the row may still exist, so the selection goes back to it; after a
        // success there is nothing to return to.
        if (!result.deleted && rememberedKey.isValid()) selectDocumentKeyRow(rememberedKey.toString());
        if (result.deleted) showStatusMessage(tr("数据库“%1”已删除").arg(databaseName), 3000);
    }
    if (!result.message.isEmpty()) {
        // The title tells the two cases apart: a completed deletion can still bring a message when
        // the list could not be read.
        QMessageBox::warning(this, result.deleted ? tr("删除结果提示") : tr("删除失败"), result.message);
    }
}

// Builds one sentence naming the work in progress, for tooltips. With loadsOnly just the loading
// layouts are named. A cut and one load of A give "正在切割；正在加载“A”。"; no work gives an empty string.
QString ShapesManagerUI::runningWorkText(bool loadsOnly) const {
    QStringList running;
    if (!loadsOnly) {
        if (deletionRunning) running << tr("正在删除数据库");
        if (cutRunning) running << tr("正在切割");
        if (isExposureJobActive()) running << tr("正在导出 EDB 或处理细小图形");
        if (importStripActive) running << tr("正在导入");
    }
    QStringList loading;
    for (const QString& key : loadingDocumentKeys) {
        const ShapeDrawDialog* tab = tabForDocumentKey(key);
        // A key can lack a tab, in which case the key itself stands in for the title.
        loading << (tab != nullptr ? tab->tabTitle() : key);
    }
    if (!openingTab.isNull() && !loading.contains(openingTab->tabTitle())) loading << openingTab->tabTitle();
    // The key set has no fixed order; sorting keeps the text the same from one call to the next.
    loading.sort();
    for (const QString& title : std::as_const(loading)) running << tr("正在加载“%1”").arg(title);
    if (!loadsOnly && importCoordinator != nullptr) {
        // A task can hold a source path and target reservations at once. Tasks from the second
        // table are added only if the first did not name them, so each import appears once.
        QStringList tasks = importCoordinator->sourcePathTable().values();
        for (const QString& taskId : importCoordinator->targetReservationTable()) {
            if (!tasks.contains(taskId)) tasks << taskId;
        }
        QStringList files;
        for (const QString& taskId : std::as_const(tasks)) {
            const std::optional<GdsImportTaskSnapshot> task = importCoordinator->taskSnapshot(taskId);
            // Without a snapshot for the task there is no file name, and the id is shown instead.
            files << (task ? QFileInfo(task->sourcePath).fileName() : taskId);
        }
        files.sort();
        for (const QString& file : std::as_const(files)) running << tr("导入任务“%1”尚未结束").arg(file);
    }
    return running.isEmpty() ? QString() : running.join(tr("；")) + tr("。");
}

// Only loads stand in the way: loadingDocumentKeys holds keys built from the old name, and
// followRenameInOpenTabs does not move entries of that set.
QString ShapesManagerUI::renameRefusal() const {
    if (!loadingDocumentKeys.isEmpty() || !openingTab.isNull()) return tr("请等待当前版图加载完成后再重命名。");
    return QString();
}

void ShapesManagerUI::followRenameInOpenTabs(const QString& database, const QString& oldName, const QString& newName) {
    // Every tab writes its settings to the one index of the process, whoever
    // opened it (this list, an import's preview, a restore): each one on the
    // layer set goes on under the row's new name.
    QList<QPointer<ShapeDrawDialog>> tabs;
    for (QWidget* widget : QApplication::allWidgets()) {
        auto* tab = qobject_cast<ShapeDrawDialog*>(widget);
        if (tab != nullptr && tab->viewState().databaseName == database && tab->viewState().tableName == oldName) {
            tabs << QPointer<ShapeDrawDialog>(tab);
        }
    }
    for (const QPointer<ShapeDrawDialog>& tab : tabs) {
        // The tabs were collected before any was changed, because following a rename emits signals
        // whose handlers may close other tabs. The pointer is therefore checked before the call
        // and again after it.
        if (tab.isNull()) continue;
        const QString oldKey = tab->documentKey();
        // The window moves the tab to its new key when it announces it.
        tab->followLayerSetRename(newName);
        if (tab.isNull()) continue;
        const QString newKey = tab->documentKey();
        if (newKey == oldKey) continue;
        // Only a key that was claimed is exchanged, so a tab opened outside the list does not
        // become claimed by a rename. The set, openedTabKeys and the shared string of a GDS tab
        // have to move together, or closing the tab would release the wrong key.
        if (openDocumentKeys.remove(oldKey)) openDocumentKeys.insert(newKey);
        if (const auto opened = openedTabKeys.find(tab.data()); opened != openedTabKeys.end() && *opened == oldKey) {
            *opened = newKey;
        }
        if (const std::shared_ptr<QString> holder = gdsTabKeys.value(tab.data()); holder && *holder == oldKey) {
            *holder = newKey;
        }
    }
    refreshWorkflowSummary();
}

// Asks for the new name, changes the index, reads the list again and only then lets open tabs
// follow. Tabs stay on the old name unless the new list shows the new one.
void ShapesManagerUI::renameFromMenu(const DBIndexEntry& entry) {
    if (const QString refusal = renameRefusal(); !refusal.isEmpty()) {
        QMessageBox::information(this, tr("暂时无法重命名"), refusal);
        return;
    }
    const QString current = fromUtf8(entry.baseName);
    bool accepted = false;
    const QString text = QInputDialog::getText(this, tr("重命名"), tr("请输入新名称："), QLineEdit::Normal, current,
                                               &accepted);
    if (!accepted) return;
    // Trimming serves only this test; the name is passed on as typed, including spaces around it.
    if (text.trimmed().isEmpty()) {
        QMessageBox::warning(this, tr("重命名失败"), tr("名称不能为空！"));
        return;
    }
    if (text == current) return;
    // A load that started while the name was asked for.
    if (const QString late = renameRefusal(); !late.isEmpty()) {
        QMessageBox::information(this, tr("暂时无法重命名"), late);
        return;
    }
    // Any value other than 0 and 1 would do: if opening the index throws, the code keeps it and
    // the failure branches below report the error.
    int code = 13;
    try {
        code = DBIndexStore::instance().renameLayerSet(entry.Name, entry.baseName, text.toStdString());
    } catch (...) {
        TV_LOG(LogLevel::ERROR, "Rename of a layer set: the workspace index cannot be opened");
    }
    if (code == 0) {
        reloadDatabaseList();
        // The list read after the rename is what the user sees: only a layer
        // set it shows under the new name was renamed.
        const std::string renamed = text.toStdString();
        const bool shown = std::any_of(databaseEntries.begin(), databaseEntries.end(), [&](const DBIndexEntry& e) {
            // The type is compared as well, so another kind of layer set with the same name in
            // that database does not pass for the renamed one.
            return e.Name == entry.Name && e.baseName == renamed && e.desc.mType == entry.desc.mType;
        });
        if (shown) {
            followRenameInOpenTabs(fromUtf8(entry.Name), current, text);
            showStatusMessage(tr("图形'%1'已重命名为'%2'").arg(current, text), 3000);
        } else {
            QMessageBox::warning(this, tr("重命名失败"),
                                 tr("刷新后的列表中没有'%1'，图形'%2'未能改名。").arg(text, current));
        }
    } else if (code == 1) {
        // Code 1 means that the name is taken, which the user can solve; other codes are split
        // into a damaged index and a general error.
        QMessageBox::warning(this, tr("重命名失败"), tr("名称'%1'已存在！").arg(text));
    } else if (indexDamagedNow()) {
        QMessageBox::warning(this, tr("重命名失败"), QString::fromStdString(indexDamageText()));
    } else {
        QMessageBox::warning(this, tr("重命名失败"), tr("数据库错误！"));
    }
}

void ShapesManagerUI::on_shapeTable_contextMenu(const QPoint& pos) {
    if (deletionRunning) return;
    const QModelIndex index = shapeTable->indexAt(pos);
    if (!index.isValid()) return;
    // The position is relative to the viewport, not to the table with its headers, so it is
    // converted through the viewport.
    const QPoint global = shapeTable->viewport()->mapToGlobal(pos);

    // Import task rows have no database entry behind them, so they get a small menu of their own
    // and return before the selection is read.
    if (listModel->isImportTaskRow(index)) {
        const QString details = listModel->index(index.row(), 3).data().toString();
        QMenu menu(this);
        menu.setObjectName(QStringLiteral("ImportTaskContextMenu"));
        QAction* show = menu.addAction(tr("查看详情"));
        QAction* copy = menu.addAction(tr("复制详情"));
        QAction* chosen = openMenu(menu, global);
        if (chosen == show) {
            showImportTaskDetails(this, details);
        } else if (chosen == copy) {
            QApplication::clipboard()->setText(details);
        }
        return;
    }

    // The row becomes the current one too: a deletion's failure reselects
    // the current row by its document key.
    shapeTable->selectionModel()->setCurrentIndex(index,
                                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    QString layerSetName;
    QString databaseName;
    QString typeText;
    DBIndexEntry entry;
    if (!currentListSelection(layerSetName, databaseName, typeText, entry)) return;

    const bool blocking = importStripActive || deletionRunning || isExposureJobActive();
    QMenu menu(this);
    QAction* open = menu.addAction(tr("打开"));
    open->setEnabled(!blocking);
    QAction* cut = menu.addAction(tr("切割"));
    cut->setObjectName(QStringLiteral("cutDatabaseAction"));
    // An empty refusal enables the action; the same convention holds for the export, comparison,
    // deletion and rename checks below.
    const QString cutRefusal = workflowRefusal(WorkflowCut, entry);
    cut->setEnabled(cutRefusal.isEmpty());
    QAction* exportEdb = menu.addAction(tr("导出 EDB"));
    exportEdb->setObjectName(QStringLiteral("exportEdbAction"));
    exportEdb->setEnabled(workflowRefusal(WorkflowExport, entry).isEmpty());
    if (!exportEdb->isEnabled()) exportEdb->setToolTip(tr("仅切割结果数据库可以导出 EDB"));
    QAction* smallShapes = menu.addAction(tr("细小图形转线…"));
    smallShapes->setObjectName(QStringLiteral("smallShapeProcessAction"));
    // Works on the same cut results as the export, so it shares that action's condition.
    smallShapes->setEnabled(exportEdb->isEnabled());
    // Stays null for rows that are not cut results, which is why the choice is tested against null
    // further down.
    QAction* compare = nullptr;
    if (entry.sourceKind == "cut_result" || entry.desc.mType == 1) {
        compare = menu.addAction(tr("与原图对比"));
        compare->setEnabled(workflowRefusal(WorkflowCompare, entry).isEmpty());
    }
    // A wait names what it waits for.
    const auto withRunning = [](const QString& refusal, const QString& running) {
        if (running.isEmpty()) return refusal;
        return refusal.isEmpty() ? running : refusal + QStringLiteral("\n") + running;
    };
    QAction* remove = menu.addAction(tr("删除"));
    const QString removeRefusal = deletionRefusal(entry);
    // Only a wait is extended with the list of running work. A refusal because of open tabs is
    // shown alone, since the user has to close them.
    const bool removeWaits = removeRefusal == tr("请等待当前加载、导入或切割任务完成后再删除。");
    remove->setEnabled(!blocking && removeRefusal.isEmpty());
    remove->setToolTip(removeWaits || (blocking && removeRefusal.isEmpty())
                           ? withRunning(removeRefusal, runningWorkText(false))
                           : removeRefusal);
    menu.addSeparator();
    QAction* rename = menu.addAction(tr("重命名"));
    const QString renameWait = renameRefusal();
    rename->setEnabled(!blocking && renameWait.isEmpty());
    // A rename waiting for loads names only the loads; when other work blocks it, everything
    // running is named.
    rename->setToolTip(!renameWait.isEmpty() ? withRunning(renameWait, runningWorkText(true))
                                             : (blocking ? runningWorkText(false) : QString()));
    QAction* copyName = menu.addAction(tr("复制名称"));
    QAction* locate = menu.addAction(tr("定位到 Cell"));
    locate->setEnabled(!entry.sourceCellName.empty());
    // QMenu hides action tooltips by default, and the reasons for disabled actions would not be
    // seen.
    menu.setToolTipsVisible(true);

    QAction* chosen = openMenu(menu, global);
    // The menu runs its own event loop, so an import or a deletion may have begun while it was
    // open; the actions' enabled states are then out of date.
    if (chosen == nullptr || importStripActive || deletionRunning) return;
    if (chosen == open) {
        QString error;
        if (!openShape(entry, databaseName, layerSetName, &error, false) && !error.isEmpty()) {
            QMessageBox::information(this, tr("信息"), error);
        }
    } else if (chosen == cut) {
        // This command takes no entry; the clicked row was made the current selection above.
        on_convertImage_clicked();
    } else if (chosen == exportEdb) {
        exportOrProcessCutResult(entry, false);
    } else if (chosen == smallShapes) {
        exportOrProcessCutResult(entry, true);
    } else if (compare != nullptr && chosen == compare) {
        openCutResultComparisonFor(entry);
    } else if (chosen == remove) {
        deleteDatabase(entry);
    } else if (chosen == rename) {
        renameFromMenu(entry);
    } else if (chosen == copyName) {
        QApplication::clipboard()->setText(layerSetName);
        showStatusMessage(tr("已复制图形名称：'%1'").arg(layerSetName), 2000);
    } else if (chosen == locate) {
        if (!entry.sourceCellName.empty()) emit navigateToCellRequested(fromUtf8(entry.sourceCellName));
    }
}

// Common way into the export and the small-shape processing. It returns silently when other work
// is running or the entry is not a cut result, because callers can reach it with a menu state or a
// tab that is out of date.
void ShapesManagerUI::exportOrProcessCutResult(const DBIndexEntry& entry, bool smallShapeMode) {
    if (importStripActive || deletionRunning || cutRunning || !loadingDocumentKeys.isEmpty() || isExposureJobActive() ||
        entry.sourceKind != "cut_result") {
        return;
    }
    // Both dialogs are given only the path of the stored cut result, so edits still held in a tab
    // would not be included. The search starts at the top-level window to reach tabs outside the
    // panel.
    if (anyTabOnDatabase(fromUtf8(entry.Name), window(),
                         [](const ShapeDrawDialog& tab) { return tab.hasUnsavedEdits(); })) {
        QMessageBox::information(this, tr("暂时无法导出"), tr("请先保存或取消该数据库的未保存编辑。"));
        return;
    }
    const QString cutResultPath = fromUtf8(entry.sourcePath);
    if (!smallShapeMode) {
        const QString edbPath = showExposureExportDialog(this, cutResultPath);
        // An empty path means that there is no file to view; the summary is refreshed either way.
        if (!edbPath.isEmpty()) emit viewExportedEdbRequested(edbPath);
        refreshWorkflowSummary();
        return;
    }
    const QString resultPath = showSmallShapeDialog(this, cutResultPath);
    if (resultPath.isEmpty()) return;
    // Read again first, so the new result can be found among the entries below.
    reloadDatabaseList();

    DBIndexEntry result = entry;
    result.sourcePath = resultPath.toStdString();
    // Only the last suffix is dropped: a file "a.v2.db" gives the name "a.v2".
    result.Name = QFileInfo(resultPath).completeBaseName().toStdString();
    result.baseName = entry.sourceCellName;
    result.desc = MultilayersDesc();
    result.desc.addSingle(result.Name, entry.tableName);
    const std::string pathBytes = result.sourcePath;
    for (const DBIndexEntry& listed : databaseEntries) {
        // A listed entry replaces the one put together above, which remains the fallback if the
        // new file is not in the list. Paths are compared byte by byte, so a different spelling of
        // the same path does not match.
        if (listed.sourcePath == pathBytes) {
            result = listed;
            break;
        }
    }
    QString error;
    // The result file exists by now, so a refusal concerns only the opening, and the title says
    // so.
    if (!openShape(result, fromUtf8(result.Name), fromUtf8(result.baseName), &error, false) && !error.isEmpty()) {
        QMessageBox::warning(this, tr("结果已保存，打开失败"), error);
    }
}
