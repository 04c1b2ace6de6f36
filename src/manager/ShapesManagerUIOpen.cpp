// Opening stored layouts and EDB files from the panel: one loading dialog per
// asynchronous open, the already-open question, cancel, failure, and the EDB
// read on the background pool.
#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QMessageBox>
#include <QMetaMethod>
#include <QProgressDialog>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include "display/DisplaySourceAvailability.h"
#include "exposure_view/EdbViewerOpen.h"
#include "import/GdsImportCoordinator.h"
#include "manager/GdsDatabaseListModel.h"
#include "manager/ShapesManagerUI.h"
#include "tabs/LayoutTabRegistry.h"
#include "tabs/ShapeDialogOpenCoordinator.h"
#include "tabs/ShapeDrawDialog.h"
#include "utils/BackgroundPool.h"

namespace {

const QString kLoadFailedPrefix = QStringLiteral("加载失败：");

}  // namespace

// The box runs its own event loop in exec(), so it can live on the stack. The text is shown as
// plain text, so markup characters in a path or message appear as they are.
void ShapesManagerUI::showImportTaskDetails(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Information, QStringLiteral("入库任务详情"), text, QMessageBox::Close, parent,
                    Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    box.setObjectName(QStringLiteral("ImportTaskDetails"));
    box.setTextFormat(Qt::PlainText);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QPushButton* copy = box.addButton(QStringLiteral("复制详情"), QMessageBox::ActionRole);
    // The lambda keeps its own copy of the text, and the box is its context object, so the
    // connection ends with the box.
    QObject::connect(copy, &QPushButton::clicked, &box, [text] { QApplication::clipboard()->setText(text); });
    box.exec();
}

// Starts an open and returns before it has finished: true means the load is running, and its end
// arrives through finishOpenNow, onOpenSucceeded or onOpenFailed. False with a text in errorOut is
// a refusal the caller should show. False with an empty errorOut means the user has already had an
// answer, so callers show a box only for a non-empty text.
bool ShapesManagerUI::openShape(const DBIndexEntry& entry, const QString& databaseName, const QString& layerSetName,
                                QString* errorOut, bool openNow) {
    auto fail = [errorOut](const QString& text) {
        if (errorOut != nullptr) *errorOut = text;
        return false;
    };
    if (errorOut != nullptr) errorOut->clear();
    if (deletionRunning) return fail(QStringLiteral("正在删除数据库，请稍候。"));
    // An empty string means the source can be displayed; otherwise the string itself is the reason
    // given to the caller.
    const QString unavailable = checkDisplaySourceAvailable(QString::fromStdString(entry.sourceKind),
                                                            QString::fromStdString(entry.sourcePath));
    if (!unavailable.isEmpty()) return fail(unavailable);

    const QString title = databaseName + QStringLiteral(":") + layerSetName;
    const QString key = documentKeyForEntry(entry, databaseName, layerSetName);
    // A result of 1 ends the open here. A result of 0 comes back only once the key has left
    // openDocumentKeys, either because the old tab was closing or because the user chose to
    // overwrite it.
    if (openDocumentKeys.contains(key) &&
        resolveAlreadyOpen(key, title, loadingDocumentKeys.contains(key), errorOut) == 1) {
        return false;
    }
    if (openDocumentKeys.contains(key)) return fail(QStringLiteral("该图形已经打开或正在加载。"));
    // The two sets have different lifetimes. openDocumentKeys holds the key until the tab is
    // destroyed, which keeps one tab per layout; loadingDocumentKeys holds it only while the load
    // runs and is what blocks renames and deletions meanwhile.
    openDocumentKeys.insert(key);
    loadingDocumentKeys.insert(key);

    // The tab copies what it needs of the layer set while it is built.
    Multilayers layers;
    layers.desc = entry.desc;
    auto* tab = new ShapeDrawDialog(entry, &layers, databaseName, layerSetName, mainWindow);
    openedTabKeys.insert(tab, key);
    // The signal can arrive long after this call, when the caller's entry may be gone, so the
    // lambda captures a copy.
    const DBIndexEntry exportEntry = entry;
    connect(tab, &ShapeDrawDialog::exposureExportRequested, this,
            [this, exportEntry] { exportOrProcessCutResult(exportEntry, false); });
    openingTab = tab;

    // For GDS tabs the current key lives in a shared string. followRenameInOpenTabs writes the new
    // key into it, and the destroy handler connected below reads it, so a tab opened as key A and
    // renamed to B releases B and not A. For other sources the holder stays null and openedTabKeys
    // carries the key.
    std::shared_ptr<QString> holder;
    if (entry.sourceKind == "gds") {
        holder = std::make_shared<QString>(key);
        gdsTabKeys.insert(tab, holder);
        if (importCoordinator != nullptr) {
            const QString pathKey = GdsImportCoordinator::normalizedPathKey(
                GdsImportCoordinator::canonicalPath(QString::fromStdString(entry.sourcePath)));
            const QString taskId = importCoordinator->taskIdForPathKey(pathKey);
            // Publication is pending only if the import task for this source path is still queued
            // for ingest or persisting and this database is among its targets. Names are compared
            // without case, so a target "CHIP1" matches "chip1".
            bool pending = false;
            if (!taskId.isEmpty()) {
                const std::optional<GdsImportTaskSnapshot> snapshot = importCoordinator->taskSnapshot(taskId);
                if (snapshot && (snapshot->state == GdsImportTaskState::IngestQueued ||
                                 snapshot->state == GdsImportTaskState::Persisting)) {
                    for (const QString& target : snapshot->targetNames) {
                        if (target.compare(databaseName, Qt::CaseInsensitive) == 0) pending = true;
                    }
                }
            }
            tab->setPublicationPending(pending);
        }
        tab->setReingestSourcePath(QString::fromStdString(entry.sourcePath));
        tab->setGdsIngestState(QString(), 5);
        // The panel's slots are connected as member functions, which Qt::UniqueConnection needs:
        // it cannot recognise a repeated lambda.
        connect(tab, &ShapeDrawDialog::gdsReingestRequested, this, &ShapesManagerUI::onReingestRequested,
                Qt::UniqueConnection);
        connect(tab, &ShapeDrawDialog::gdsRefreshRetryRequested, this, &ShapesManagerUI::onRefreshRetryRequested,
                Qt::UniqueConnection);
    }
    // While the tab is whole: by QObject::destroyed only its QObject part is
    // left, and openingTab would still name it as a ShapeDrawDialog.
    connect(tab, &ShapeDrawDialog::aboutToBeDestroyed, this,
            [this, tab, key, holder] { onOpenedTabDestroyed(tab, key, holder); });
    // This open starts without a dialog. The openNow path never creates one, while the other path
    // sets the pointer in showOpenShapeLoadingDialog.
    progressDialog = nullptr;

    if (openNow) {
        progressTimer.restart();
        lastProgressSpeed = 0.0;
        // Balanced by the decrement in finishOpenNow, which the callback below reaches even when
        // the tab has been closed in the meantime.
        ++openNowRunning;
        // The source is read on the tab's pool; the tab goes to the window
        // once it is open, as after an open on the GUI thread.
        const QPointer<ShapesManagerUI> self(this);
        const QPointer<ShapeDrawDialog> weakTab(tab);
        // Panel and tab are both held weakly, because either can go before the read ends. A
        // vanished tab reaches finishOpenNow as null.
        tab->openDisplaySourceNow(this, [self, weakTab, key] {
            if (self) self->finishOpenNow(weakTab.data(), key);
        });
        return true;
    }

    // Must come after openingTab is set, because the dialog's cancel handler remembers the tab
    // found there.
    showOpenShapeLoadingDialog();
    const QPointer<ShapeDrawDialog> weakTab(tab);
    auto succeeded = [this, weakTab, key] { onOpenSucceeded(weakTab.data(), key); };
    // With a canvas mode other than 0 the load counts as finished at the first drawn frame. In
    // mode 0 it ends at persistentOpenReady, and only then is progress reported to the dialog.
    if (tab->canvasMode() != 0) {
        connect(tab, &ShapeDrawDialog::firstFrameReady, this, succeeded, Qt::SingleShotConnection);
    } else {
        connect(tab, &ShapeDrawDialog::persistentOpenReady, this, succeeded, Qt::SingleShotConnection);
        connect(tab, &ShapeDrawDialog::persistentOpenProgress, this, &ShapesManagerUI::onOpenProgress);
    }
    // All outcome signals are connected before startPersistentOpen, so a failure raised inside
    // that call is not missed.
    connect(
        tab, &ShapeDrawDialog::persistentOpenFailed, this,
        [this, weakTab, key](const QString& reason) { onOpenFailed(weakTab.data(), key, reason); },
        Qt::SingleShotConnection);
    if (!handOverTab(tab)) {
        // The window said why (six tabs at most) and discards the tab: the
        // open it would have run ends here with its loading dialog.
        endOpenLoading(tab, key);
        return false;
    }
    progressTimer.restart();
    lastProgressSpeed = 0.0;
    // Started only after the handover succeeded, so a tab the window refused never begins its
    // persistent open.
    tab->startPersistentOpen(this);
    return true;
}

// Announces the tab and then works out from the registry whether the window kept it, since the
// signal itself returns no answer. A receiver may delete the tab during the emit, hence the weak
// pointer and the null check before its address is used.
bool ShapesManagerUI::handOverTab(ShapeDrawDialog* tab) {
    const QPointer<ShapeDrawDialog> handed(tab);
    emit DrawDailogUICreated(tab);
    // Without a window nobody refuses; the window registers every tab it
    // keeps.
    if (tabRegistry == nullptr) return true;
    if (handed.isNull()) return false;
    const ShapeDrawDialog* wanted = handed.data();
    return tabRegistry->anyLiveTab([wanted](const ShapeDrawDialog& live) { return &live == wanted; });
}

// Leaves everything as it is without a registry, for an unclaimed key, or when no tab answers to
// the key. It returns no result, so the caller has to look at openDocumentKeys again.
void ShapesManagerUI::settleClosingTab(const QString& key) {
    if (tabRegistry == nullptr || !openDocumentKeys.contains(key)) return;
    const QPointer<ShapeDrawDialog> tab(tabForDocumentKey(key));
    if (tab.isNull()) return;
    // Every tab the window holds is in its registry; one that left it is
    // being closed and waits only for its deferred deletion, which is
    // delivered now (as an overwrite does): its key is released with it.
    const ShapeDrawDialog* wanted = tab.data();
    if (tabRegistry->anyLiveTab([wanted](const ShapeDrawDialog& live) { return &live == wanted; })) return;
    QCoreApplication::sendPostedEvents(tab.data(), QEvent::DeferredDelete);
}

// Decides what happens to an open whose key is already claimed: 0 lets the caller go on with a
// free key, 1 means stop. The user has had the answer in a box by then, so errorOut is emptied to
// keep the caller from showing a second one.
int ShapesManagerUI::resolveAlreadyOpen(const QString& key, const QString& title, bool loading, QString* errorOut) {
    // A tab closed in the same turn of the event loop is not open any more.
    settleClosingTab(key);
    if (!openDocumentKeys.contains(key)) return 0;
    if (errorOut != nullptr) errorOut->clear();
    // A layout still loading can only be waited for; switching and overwriting are offered once
    // its load has ended.
    if (loading) {
        QMessageBox::information(this, QStringLiteral("版图正在加载"),
                                 QStringLiteral("当前版图“%1”正在加载，请等待当前加载完成。").arg(title));
        return 1;
    }
    QMessageBox box(QMessageBox::Question, QStringLiteral("版图已打开"),
                    QStringLiteral("当前版图“%1”已经打开，是否覆盖？").arg(title), QMessageBox::NoButton, this);
    QPushButton* switchButton = box.addButton(QStringLiteral("切换到已打开 tab"), QMessageBox::AcceptRole);
    QPushButton* overwriteButton = box.addButton(QStringLiteral("覆盖并重新加载"), QMessageBox::DestructiveRole);
    box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    // Enter switches to the existing tab, so the destructive choice needs a deliberate click.
    box.setDefaultButton(switchButton);
    box.exec();
    QAbstractButton* pressed = box.clickedButton();
    if (pressed == switchButton) {
        emit DrawDailogUIActivateRequested(key);
        return 1;
    }
    if (pressed == overwriteButton) {
        // Only the old tab's own deletion is delivered now: every other
        // pending deletion of the process (a menu, a dialog whose handler is
        // still on the stack) waits for the event loop as its owner expects.
        const QPointer<ShapeDrawDialog> oldTab(tabForDocumentKey(key));
        // The old tab was looked up before this request, because the handler may remove or delete
        // it and the key would then lead nowhere.
        emit DrawDailogUICloseRequested(key);
        if (!oldTab.isNull()) QCoreApplication::sendPostedEvents(oldTab.data(), QEvent::DeferredDelete);
        // The destroy handler normally has released the key already, and removing an absent key
        // does nothing. This makes sure that openShape can claim it again.
        openDocumentKeys.remove(key);
        return 0;
    }
    // Cancel, Escape and closing the box all end here and leave the open tab untouched.
    return 1;
}

// Finds the tab by its current key: the shared string of a GDS tab wins over the value in
// openedTabKeys, and only then are all widgets of the application searched. Returns null if
// nothing matches, so callers have to check.
ShapeDrawDialog* ShapesManagerUI::tabForDocumentKey(const QString& key) const {
    for (auto it = openedTabKeys.constBegin(); it != openedTabKeys.constEnd(); ++it) {
        const std::shared_ptr<QString> holder = gdsTabKeys.value(it.key());
        if ((holder ? *holder : it.value()) == key) return it.key();
    }
    // Tabs the panel did not open from the list (previews) answer by their
    // own key.
    for (QWidget* widget : QApplication::allWidgets()) {
        auto* tab = qobject_cast<ShapeDrawDialog*>(widget);
        if (tab != nullptr && tab->documentKey() == key) return tab;
    }
    return nullptr;
}

// Leaves the closing to whoever listens to the close request. With no listener nobody would act on
// the signal, so the tab is hidden and deleted through the event loop, which is needed because
// callers can be inside one of its own signals.
void ShapesManagerUI::closeOpenedTab(ShapeDrawDialog* tab) {
    if (tab == nullptr) return;
    if (isSignalConnected(QMetaMethod::fromSignal(&ShapesManagerUI::DrawDailogUICloseRequested))) {
        emit DrawDailogUICloseRequested(tab->documentKey());
    } else {
        tab->hide();
        tab->deleteLater();
    }
}

void ShapesManagerUI::showOpenShapeLoadingDialog() {
    // A minimum and maximum of 0 give a busy bar until onOpenProgress brings a determinate
    // percentage.
    auto* dialog = new QProgressDialog(QStringLiteral("图形正在加载中，请耐心等待..."), QStringLiteral("取消打开"), 0, 0,
                                       this);
    progressDialog = dialog;
    // Without these two settings the dialog would reset and hide itself when the value reaches
    // 100, although the load ends only with its own ready or failed signal.
    dialog->setAutoClose(false);
    dialog->setAutoReset(false);
    // Both pointers name this particular open, so a cancel delivered late cannot hit a tab opened
    // afterwards.
    const QPointer<ShapeDrawDialog> weakTab(openingTab);
    const QPointer<QProgressDialog> weakDialog(dialog);
    // Queued, because cancelRunningOpen removes the cancel button, and that must not happen while
    // the button's own click is still being handled.
    connect(
        dialog, &QProgressDialog::canceled, this, [this, weakTab, weakDialog] { cancelRunningOpen(weakTab, weakDialog); },
        Qt::QueuedConnection);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setMinimumDuration(0);
    dialog->show();
}

void ShapesManagerUI::onOpenProgress(const QString& message, int percent, bool determinate) {
    // Progress can still arrive after the dialog has been taken down.
    if (progressDialog == nullptr) return;
    progressDialog->setLabelText(message);
    if (!determinate) {
        progressDialog->setRange(0, 0);
    } else {
        progressDialog->setRange(0, 100);
        // On a modal dialog setValue also processes events, so other handlers may run inside this
        // call and even clear progressDialog. Keep it the last use of the pointer here.
        progressDialog->setValue(percent);
    }
}

// Ends the loading state once per open. The first outcome clears openingTab, so later calls for
// the same tab return false, and onOpenFailed relies on that to stay silent for an outdated
// failure.
bool ShapesManagerUI::endOpenLoading(ShapeDrawDialog* tab, const QString& key) {
    // A replaced opening tab's late signals change nothing.
    if (tab == nullptr || tab != openingTab) return false;
    loadingDocumentKeys.remove(key);
    if (progressDialog != nullptr) {
        // QProgressDialog emits canceled when it is closed. That connection is queued, so
        // cancelRunningOpen runs after openingTab has been cleared below and returns at its first
        // check.
        progressDialog->close();
        progressDialog->deleteLater();
        progressDialog = nullptr;
    }
    openingTab = nullptr;
    return true;
}

// Completion of an openNow load. The counter and the loading key are settled even for a null tab.
// A live tab is announced before openNowFinished, so listeners to the latter find it already
// handed over.
void ShapesManagerUI::finishOpenNow(ShapeDrawDialog* tab, const QString& key) {
    --openNowRunning;
    loadingDocumentKeys.remove(key);
    // A closed tab has left everything to its destroyed handler; a later
    // asynchronous open keeps its own opening tab.
    if (tab != nullptr) {
        if (openingTab == tab) openingTab = nullptr;
        emit DrawDailogUICreated(tab);
    }
    emit openNowFinished();
}

// Only the loading state ends; the document key stays claimed until the tab is destroyed.
void ShapesManagerUI::onOpenSucceeded(ShapeDrawDialog* tab, const QString& key) { endOpenLoading(tab, key); }

// Takes down the loading dialog first, then the tab, and only then shows the reason, so the
// message does not compete with another modal dialog.
void ShapesManagerUI::onOpenFailed(ShapeDrawDialog* tab, const QString& key, const QString& reason) {
    if (!endOpenLoading(tab, key)) return;
    closeOpenedTab(tab);
    // Adds the prefix only where it is missing: "X" becomes "加载失败：X", and a reason that already
    // begins that way stays as it is.
    const QString message = reason.startsWith(kLoadFailedPrefix) ? reason : kLoadFailedPrefix + reason;
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("加载失败"),
                                QStringLiteral("%1\n请检查数据库、源文件和对象映射后重试。").arg(message),
                                QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QDialog::finished, box, &QObject::deleteLater);
    box->setWindowModality(Qt::WindowModal);
    // open() returns at once, so the signal handler does not block; the box deletes itself when it
    // is finished.
    box->open();
}

// Releases whatever the panel holds for a tab, whichever way it was closed. The pointer serves
// only as a map key and for comparison.
void ShapesManagerUI::onOpenedTabDestroyed(ShapeDrawDialog* tab, const QString& key,
                                           const std::shared_ptr<QString>& holder) {
    // A rename of its layer set may have given the tab another key.
    openDocumentKeys.remove(holder ? *holder : openedTabKeys.value(tab, key));
    // The original key is still right here, because renames are refused while any load is running.
    loadingDocumentKeys.remove(key);
    gdsTabKeys.remove(tab);
    // The gate a re-ingest gave it lives as long as the tab.
    layoutSessions.remove(tab);
    // Removed only after the key lookup at the top, which reads this map.
    openedTabKeys.remove(tab);
    if (openingTab.data() == tab) {
        // Its loading dialog goes with it: nobody else would end it, and its
        // cancel button no longer finds an open to cancel. A running cut
        // owns the dialog pointer instead.
        openingTab = nullptr;
        if (progressDialog != nullptr && !cutRunning) {
            progressDialog->close();
            progressDialog->deleteLater();
            progressDialog = nullptr;
        }
    }
}

// Cancels in two steps: it asks the background work to stop, then polls until the coordinator is
// no longer busy, and only then closes the tab. Closing it straight away would take the tab from
// under work that is still running.
void ShapesManagerUI::cancelRunningOpen(const QPointer<ShapeDrawDialog>& tab, const QPointer<QProgressDialog>& dialog) {
    if (tab.isNull() || tab != openingTab) return;
    // The property marks a cancel in progress. Closing the dialog emits canceled again, and
    // without the mark each one would start another timer.
    if (!dialog.isNull() && dialog->property("cancellingOpen").toBool()) return;
    if (ShapeDialogOpenCoordinator* coordinator = tab->openCoordinator()) coordinator->cancel();
    if (KLayoutPersistentCanvasHost* host = tab->persistentCanvasHost()) host->shutdown();
    if (!dialog.isNull()) {
        dialog->setProperty("cancellingOpen", true);
        dialog->setCancelButton(nullptr);
        dialog->setLabelText(QStringLiteral("正在取消打开，等待后台任务和资源回收完成…"));
        // Cancelling hides a QProgressDialog, so it is shown again to carry the waiting text.
        dialog->show();
    }
    auto* timer = new QTimer(this);
    timer->setInterval(25);
    connect(timer, &QTimer::timeout, this, [this, timer, tab, dialog] {
        // Polling keeps the GUI thread free during the wait. A tab that has been destroyed ends
        // the wait at once.
        if (!tab.isNull() && tab->openCoordinator() != nullptr && tab->openCoordinator()->isBusy()) return;
        timer->stop();
        timer->deleteLater();
        // If this tab is no longer the opening one, the loading state belongs to another open and
        // is left alone. Otherwise the members are cleared before the tab is closed, so its
        // destroy handler finds no opening tab to settle.
        if (!tab.isNull() && tab == openingTab) {
            loadingDocumentKeys.remove(openedTabKeys.value(tab.data(), tab->documentKey()));
            openingTab = nullptr;
            progressDialog = nullptr;
            closeOpenedTab(tab.data());
        }
        if (!dialog.isNull()) dialog->deleteLater();
    });
    timer->start();
}

// Opens the first listed entry whose database and layer set names match exactly, case included,
// and whose type is 0. Entries of other types with the same name are passed over.
bool ShapesManagerUI::openShapeByName(const QString& databaseName, const QString& shapeName, QString* errorOut,
                                      bool openNow) {
    const QByteArray database = databaseName.toUtf8();
    const QByteArray shape = shapeName.toUtf8();
    for (const DBIndexEntry& entry : databaseEntries) {
        if (entry.Name == database.toStdString() && entry.baseName == shape.toStdString() && entry.desc.mType == 0) {
            const DBIndexEntry chosen = entry;  // the list may be reloaded during the open
            return openShape(chosen, databaseName, shapeName, errorOut, openNow);
        }
    }
    if (errorOut != nullptr) *errorOut = QStringLiteral("未找到图形：%1:%2").arg(databaseName, shapeName);
    return false;
}

void ShapesManagerUI::on_openDialog_clicked() {
    if (deletionRunning) return;
    QString layerSetName;
    QString databaseName;
    QString typeText;
    DBIndexEntry entry;
    if (!currentListSelection(layerSetName, databaseName, typeText, entry)) {
        QMessageBox::warning(this, QStringLiteral("警告"), QStringLiteral("当前没有选中任何图形！"));
        return;
    }
    QString error;
    // An empty error after a refusal means openShape has already talked to the user.
    if (!openShape(entry, databaseName, layerSetName, &error, false) && !error.isEmpty()) {
        QMessageBox::information(this, QStringLiteral("信息"), error);
    }
}

void ShapesManagerUI::on_shapeTable_doubleClicked(const QModelIndex& index) {
    if (!index.isValid()) return;
    // Import task rows stand for no stored layout; a double click shows the details text from
    // column 3.
    if (listModel->isImportTaskRow(index)) {
        showImportTaskDetails(this, index.siblingAtColumn(3).data().toString());
        return;
    }
    if (importStripActive) return;
    // currentListSelection reads the table's selection, so the clicked row is selected first.
    shapeTable->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    QString layerSetName;
    QString databaseName;
    QString typeText;
    DBIndexEntry entry;
    if (!currentListSelection(layerSetName, databaseName, typeText, entry)) return;
    QString error;
    if (!openShape(entry, databaseName, layerSetName, &error, false) && !error.isEmpty()) {
        QMessageBox::information(this, QStringLiteral("信息"), error);
    }
}

// Reads one EDB at a time: a non-null edbLoadWatcher marks a running read, and a second call is
// dropped without a message.
void ShapesManagerUI::openEdbFile(const QString& path) {
    if (edbLoadWatcher != nullptr) return;
    auto* dialog = new QProgressDialog(QStringLiteral("正在读取 EDB 并准备显示…"), QStringLiteral("取消"), 0, 0, window());
    dialog->setWindowTitle(QStringLiteral("打开 EDB"));
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setMinimumDuration(0);
    // Shared by the panel, the pool job and the finish handler, so it stays valid whichever of
    // them ends last.
    const SharedCancelFlag flag = std::make_shared<std::atomic<bool>>(false);
    edbLoadCancelFlag = flag;
    connect(dialog, &QProgressDialog::canceled, this, &ShapesManagerUI::requestCancelEdbLoad);

    auto* watcher = new QFutureWatcher<EdbViewerLoadResult>(this);
    edbLoadWatcher = watcher;
    const QPointer<QProgressDialog> weakDialog(dialog);
    connect(watcher, &QFutureWatcherBase::finished, this,
            [this, watcher, weakDialog, flag] { onEdbLoadFinished(watcher, weakDialog, flag); });
    // A future made by a plain run cannot be cancelled: the flag is the
    // job's only stop signal.
    QFuture<EdbViewerLoadResult> future = QtConcurrent::run(
        &backgroundPool(), [path, flag] { return openEdbViewerDocument(path, [&flag] { return flag->load(); }); });
    // Set after the finished signal is connected, so even a very short read is reported. The
    // report comes through the event loop, hence after the dialog is shown.
    watcher->setFuture(future);
    dialog->show();
}

void ShapesManagerUI::requestCancelEdbLoad() {
    if (edbLoadCancelFlag) edbLoadCancelFlag->store(true);
}

// Ends one read: detaches the watcher, removes the dialog, then drops a cancelled result, opens a
// tab or shows the error. Each of these ways emits edbOpenFinished.
void ShapesManagerUI::onEdbLoadFinished(QFutureWatcher<EdbViewerLoadResult>* watcher,
                                        const QPointer<QProgressDialog>& dialog, const SharedCancelFlag& cancelFlag) {
    // A reset future reports finished again: the watcher says nothing more.
    watcher->disconnect(this);
    EdbViewerLoadResult result;
    // A job that left no result is not asked for one, and the default result is used instead.
    // Taking it moves it out of the future, which avoids a copy.
    if (watcher->future().resultCount() > 0) result = watcher->future().takeResult();
    watcher->setFuture(QFuture<EdbViewerLoadResult>());
    if (edbLoadWatcher == watcher) {
        edbLoadWatcher = nullptr;
        edbLoadCancelFlag.reset();
    }
    watcher->deleteLater();
    if (!dialog.isNull()) {
        dialog->hide();
        dialog->deleteLater();
    }
    // A cancel wins even if the document was read completely: the result is discarded without a
    // message.
    if (cancelFlag && cancelFlag->load()) {
        emit edbOpenFinished();
        return;
    }
    if (result.document) {
        const QString filePath = QString::fromStdString(result.document->path);
        const QString fileName = QFileInfo(filePath).fileName();
        // The file has no entry in the list, so one is put together from the document. Its key
        // never enters openDocumentKeys; tabForDocumentKey finds such a tab by its widget search.
        DBIndexEntry entry;
        entry.sourceKind = "edb";
        entry.sourcePath = result.document->path;
        entry.sourceCellName = result.displayDocument.topCellName();
        entry.layer = result.document->layerId;
        entry.coordinateUnitPm = result.document->displayGrid;
        Multilayers layers;
        auto* tab = new ShapeDrawDialog(entry, &layers, fileName, QString(), mainWindow);
        tab->setTabTitle(fileName);
        tab->setWindowTitle(fileName);
        const QPointer<ShapeDrawDialog> weakTab(tab);
        connect(
            tab, &ShapeDrawDialog::persistentOpenFailed, this,
            [this, weakTab](const QString& reason) {
                if (weakTab.isNull()) return;
                emit DrawDailogUICloseRequested(weakTab->documentKey());
                // The close request may already have deleted the tab, so the pointer is checked
                // again.
                if (!weakTab.isNull()) weakTab->deleteLater();
                const QPointer<ShapesManagerUI> self(this);
                // The warning runs a nested event loop. Delaying it by one turn lets the tab's
                // signal and its pending deletion finish first.
                QTimer::singleShot(0, this, [self, reason] {
                    if (!self.isNull()) QMessageBox::warning(self, QStringLiteral("无法打开 EDB"), reason);
                });
            },
            Qt::SingleShotConnection);
        emit DrawDailogUICreated(tab);
        // The result is moved away here, so everything needed from its document was copied before.
        tab->openEdbViewerResult(std::move(result));
    } else {
        QMessageBox::warning(this, QStringLiteral("无法打开 EDB"), result.error);
    }
    emit edbOpenFinished();
}
