// Hosting of the layout tabs: admission (at most six, one per document key),
// captions, the current tab and the right panel that follows it, re-keying,
// closing, and EDB files opened from the menu.

#include <QDebug>
#include <QDockWidget>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTabWidget>

#include "app/LayoutTabBar.h"
#include "app/MainWinView.h"
#include "manager/ShapesManagerUI.h"
#include "panels/EdbGraphicPropertiesPanel.h"
#include "panels/EdbOverviewPanel.h"
#include "utils/DataPaths.h"

// Takes layout tabs into the tab widget and keeps the key map, the registry, the current tab and
// the right panel in step with it. A dialog enters through admission, which first closes a tab
// with the same key, and leaves through one removal routine shared by closing and destruction.
// Both paths end in syncActiveTab, which reads the current page and pushes it to the panels, so it
// can be repeated at will. Signals from a tab then refresh its caption, re-key it or update the
// panel pages. EDB files start a load in the database manager instead of making a tab here.
void MainWinView::DrawDailogUICreated(ShapeDrawDialog* dialog) {
    qDebug("[CHECKPOINT 8] MainWinView::DrawDailogUICreated ENTER");
    if (dialog == nullptr || layoutTabWidget == nullptr) return;
    // A tab handed over twice stays where it is; closing it as its own
    // duplicate would delete the page being admitted.
    if (const int present = layoutTabWidget->indexOf(dialog); present >= 0) {
        layoutTabWidget->setCurrentIndex(present);
        return;
    }

    const QString key = dialog->documentKey();
    if (const int existing = tabIndexByKey(key); existing >= 0) {
        // Replacing a tab skips the limit: with six open, closing the one with this key leaves
        // five and the new dialog makes six again.
        closeLayoutTab(existing);
    } else if (layoutTabCount() >= maxLayoutTabs) {
        QMessageBox::information(this, QStringLiteral("打开版图"),
                                 QStringLiteral("当前已打开 6 个版图，请先关闭旧 tab 后再打开新的版图。"));
        dialog->clearPersistentSelection();
        // A refused dialog is disposed of here, so the caller must not keep the pointer. Deferring
        // the deletion lets calls still running on the dialog return first.
        dialog->deleteLater();
        return;
    }

    // The empty page has to go before the position is worked out, or it would count as a tab.
    // removeTab only takes the page out, so it is deleted separately.
    if (emptyLayoutPage != nullptr) {
        const int emptyIndex = layoutTabWidget->indexOf(emptyLayoutPage);
        if (emptyIndex >= 0) layoutTabWidget->removeTab(emptyIndex);
        emptyLayoutPage->deleteLater();
        emptyLayoutPage = nullptr;
    }

    int position = layoutTabWidget->count();
    // A remembered position is used once and limited to the end. After tab 2 of four was closed,
    // three remain and min(3, 2) puts the new tab back at 2; if only one remains, it goes to 1.
    if (reinsertIndex >= 0) position = std::min(layoutTabWidget->count(), reinsertIndex);
    reinsertIndex = -1;

    // Both records are made before insertTab, because inserting into a tab widget without pages
    // makes the new page current at once.
    openTabsByKey.insert(key, dialog);
    tabRegistry.registerTab(dialog);

    // The lambdas hold a guarded pointer, so a call that comes after the tab is gone finds null.
    const QPointer<ShapeDrawDialog> tab(dialog);
    connect(dialog, &ShapeDrawDialog::workflowContextChanged, this, [this, tab] {
        if (!tab) return;
        refreshTabCaption(tab);
        // Only the active tab passes its context on; a tab working in the background must not
        // become the manager's target.
        if (activeTab == tab && databaseManager != nullptr) databaseManager->setActiveLayoutTab(tab);
    });
    connect(dialog, &ShapeDrawDialog::identityChanged, this, [this, tab](const QString&, const QString& newKey) {
        if (tab) onTabIdentityChanged(tab, newKey);
    });
    connect(dialog, &ShapeDrawDialog::aboutToBeDestroyed, this, &MainWinView::onTabAboutToBeDestroyed);

    const int index = layoutTabWidget->insertTab(position, dialog, tabText(dialog));
    layoutTabWidget->setTabToolTip(index, dialog->tabTitle() + QLatin1Char('\n') + key);
    layoutTabWidget->setCurrentIndex(index);

    qDebug("[CHECKPOINT 9] About to call dialog->show()");
    dialog->show();

    // Connected after show(), so whatever the dialog reports while first being shown is not
    // handled one by one; the sync below covers it.
    connect(dialog, &ShapeDrawDialog::activated, this, &MainWinView::DrawDailogUIOperated);
    syncActiveTab();

    // overviewStack stands for the whole right panel here: the dock and its tab widget must exist
    // whenever it does.
    if (dialog->isEdbSource() && overviewStack != nullptr) {
        rightPanelDock->show();
        rightPanelTabs->setCurrentWidget(overviewStack);
    }
}

// Searches the pages rather than openTabsByKey, since callers need a position. The empty page
// fails the cast and is passed over.
int MainWinView::tabIndexByKey(const QString& key) const {
    if (layoutTabWidget == nullptr) return -1;
    for (int i = 0; i < layoutTabWidget->count(); ++i) {
        const auto* tab = qobject_cast<ShapeDrawDialog*>(layoutTabWidget->widget(i));
        if (tab != nullptr && tab->documentKey() == key) return i;
    }
    return -1;
}

// The leftmost match of either kind wins: a title equal to the text at tab 0 is taken before a key
// equal to it at tab 2.
int MainWinView::tabIndexByKeyOrTitle(const QString& text) const {
    if (layoutTabWidget == nullptr) return -1;
    for (int i = 0; i < layoutTabWidget->count(); ++i) {
        const auto* tab = qobject_cast<ShapeDrawDialog*>(layoutTabWidget->widget(i));
        if (tab != nullptr && (tab->documentKey() == text || tab->tabTitle() == text)) return i;
    }
    return -1;
}

int MainWinView::layoutTabCount() const {
    if (layoutTabWidget == nullptr) return 0;
    int count = 0;
    for (int i = 0; i < layoutTabWidget->count(); ++i) {
        if (qobject_cast<ShapeDrawDialog*>(layoutTabWidget->widget(i)) != nullptr) ++count;
    }
    return count;
}

QString MainWinView::tabText(ShapeDrawDialog* dialog) const {
    if (dialog == nullptr) return QString();
    if (dialog->isEdbSource()) return QStringLiteral("%1 · 只读").arg(dialog->tabTitle());
    const CanvasViewState& view = dialog->viewState();
    if (view.databaseName.isEmpty()) return dialog->tabTitle();

    QString role;
    // Pending ingest is tested first, so such a tab reads as a preview even if its layer set would
    // mark it as a result.
    if (dialog->isGdsIngestPending()) {
        role = QStringLiteral("预览 · 未入库");
    } else if (view.sourceKind == QStringLiteral("cut_result") ||
               (dialog->layerSet() != nullptr && dialog->layerSet()->mType == 1)) {
        role = QStringLiteral("结果");
    } else {
        role = QStringLiteral("源版图");
    }
    const QString file = databaseFilePart(view.databaseName);
    const QString name = view.sourceCellName.isEmpty() ? view.tableName : view.sourceCellName;
    // A negative layer means no layer part. A source layout with file part a.db, cell TOP and
    // layer 3 reads "源版图 · a.db · TOP · 层 3".
    const QString suffix = view.layer >= 0 ? QStringLiteral(" · 层 %1").arg(view.layer) : QString();
    // One substitution pass: names holding "%1" stay as they are.
    return QStringLiteral("%1 · %2 · %3%4").arg(role, file, name, suffix);
}

void MainWinView::refreshTabCaption(ShapeDrawDialog* dialog) {
    const int index = layoutTabWidget != nullptr ? layoutTabWidget->indexOf(dialog) : -1;
    if (index < 0) return;
    // A tab's context changes many times a second while it ingests, mostly
    // not its caption; the tab bar lays itself out again on every text set.
    const QString text = tabText(dialog);
    if (layoutTabWidget->tabText(index) != text) layoutTabWidget->setTabText(index, text);
    const QString tip = dialog->tabTitle() + QLatin1Char('\n') + dialog->documentKey();
    if (layoutTabWidget->tabToolTip(index) != tip) layoutTabWidget->setTabToolTip(index, tip);
}

void MainWinView::syncActiveTab() {
    if (layoutTabWidget == nullptr) return;
    ShapeDrawDialog* current = qobject_cast<ShapeDrawDialog*>(layoutTabWidget->currentWidget());
    // The tab being left drops its selection while activeTab still names it. A tab on its way out
    // is not touched, because its removal has already cleared activeTab.
    if (activeTab && activeTab != current) activeTab->clearPersistentSelection();
    activeTab = current;
    // A source file may have come back (or gone) while the tab was hidden.
    if (current != nullptr) current->recheckSourceFiles();
    if (databaseManager != nullptr) databaseManager->setActiveLayoutTab(current);
    if (fitActiveLayoutAction != nullptr) {
        fitActiveLayoutAction->setEnabled(current != nullptr && current->persistentCanvasHost() != nullptr);
    }
    // The toolbox works from this registry, so the active tab must be set before toolBoxRefreshAll
    // below.
    tabRegistry.setActiveTab(current);

    // An EDB tab whose document has not arrived counts as having none: the ordinary pages stay
    // until its ViewChanged signal leads back here.
    const std::shared_ptr<const EdbViewerDocument> edbDocument =
        current != nullptr && current->isEdbSource() ? current->edbViewerDocument() : nullptr;
    if (rightPanelTabs != nullptr) {
        for (QWidget* page : {cellPage, layerPage}) {
            // The pages are hidden, not removed, so they keep their place for the next ordinary
            // layout.
            const int index = page != nullptr ? rightPanelTabs->indexOf(page) : -1;
            if (index >= 0) rightPanelTabs->setTabVisible(index, edbDocument == nullptr);
        }
    }
    for (QStackedWidget* stack : {overviewStack, graphicStack}) {
        // In both stacks page 1 is the EDB view and page 0 the ordinary one.
        if (stack != nullptr) stack->setCurrentIndex(edbDocument != nullptr ? 1 : 0);
    }
    if (edbDocument != nullptr && edbOverviewPanel != nullptr) {
        edbOverviewPanel->setOverview(*edbDocument, current->edbFieldOutlinesVisible());
        refreshEdbSelection();
        return;
    }
    // For an ordinary layout or no tab this passes null, so the EDB panel lets go of the tab shown
    // before.
    refreshEdbSelection();
    if (edbDocument == nullptr) toolBoxRefreshAll();
}

void MainWinView::refreshEdbSelection() {
    if (edbGraphicPanel == nullptr) return;
    edbGraphicPanel->setSelection(activeTab && activeTab->isEdbSource() ? activeTab.data() : nullptr);
}

void MainWinView::DrawDailogUIOperated(ShapeDrawDialog* dialog, DrawDailogUIOperatedEventType t) {
    // Signals from tabs in the background are dropped; syncActiveTab brings the panels up to date
    // when such a tab becomes current.
    if (dialog == nullptr || layoutTabWidget == nullptr || dialog != layoutTabWidget->currentWidget()) return;
    const bool hasSelection = dialog->viewState().selectionSize() != 0;
    if (dialog->isEdbSource()) {
        // The EDB document comes with the tab's open, after the tab was
        // admitted: the panels show it as soon as the document is there.
        if (t == DrawDailogUIOperatedEventType::ViewChanged) {
            syncActiveTab();
            return;
        }
        if (t != DrawDailogUIOperatedEventType::SelectionChanged) return;
        refreshEdbSelection();
        // Only a selection with something in it brings its page forward; clearing one leaves the
        // user on the page being read.
        if (graphicStack != nullptr && hasSelection) rightPanelTabs->setCurrentWidget(graphicStack);
        return;
    }
    switch (t) {
    case DrawDailogUIOperatedEventType::ViewChanged:
        toolBoxRefreshBaseProperties();
        toolBoxRefreshCellTree();
        break;
    case DrawDailogUIOperatedEventType::SelectionChanged:
        toolBoxRefreshSelection();
        if (hasSelection && rightPanelTabs != nullptr) {
            for (int i = 0; i < rightPanelTabs->count(); ++i) {
                // The page is found by its caption, so this text must match the one the right
                // panel gives it.
                if (rightPanelTabs->tabText(i) == QStringLiteral("图形属性")) {
                    rightPanelTabs->setCurrentIndex(i);
                    break;
                }
            }
        }
        break;
    case DrawDailogUIOperatedEventType::ViewportChanged:
        // Only the view settings show the viewport; the Cell tree stays.
        toolBoxRefreshBaseProperties();
        break;
    case DrawDailogUIOperatedEventType::FocusGained:
        if (tabRegistry.activateTab(dialog)) toolBoxRefreshAll();
        break;
    }
}

void MainWinView::closeLayoutTab(int index) {
    if (layoutTabWidget == nullptr || index < 0 || index >= layoutTabWidget->count()) return;
    QWidget* page = layoutTabWidget->widget(index);
    if (page == nullptr || page == emptyLayoutPage) return;
    if (auto* dialog = qobject_cast<ShapeDrawDialog*>(page)) {
        // This already takes the page out, shows the empty page if needed and syncs. It also cuts
        // the connections, so the later destruction does not enter it again.
        onTabAboutToBeDestroyed(dialog);
        // Cleared by hand, since activeTab no longer names this dialog when the sync runs.
        dialog->clearPersistentSelection();
    } else {
        layoutTabWidget->removeTab(index);
    }
    page->deleteLater();
    // After a dialog the empty page is already in place and the count is 1; the test matters for
    // pages of other kinds.
    if (layoutTabWidget->count() == 0) showEmptyLayoutPage();
    syncActiveTab();
}

void MainWinView::closeLayoutTabByTitle(QString title) {
    const int index = tabIndexByKeyOrTitle(title);
    if (index < 0) return;
    // Leaves the place for the next admitted tab, so a layout closed and opened again returns to
    // its old position.
    reinsertIndex = index;
    closeLayoutTab(index);
}

void MainWinView::activateLayoutTabByTitle(QString title) {
    const int index = tabIndexByKeyOrTitle(title);
    if (index >= 0) layoutTabWidget->setCurrentIndex(index);
}

// Matches by pointer, not by key, because the dialog's key may have changed since it was entered.
// Entries of tabs already destroyed go too.
void MainWinView::dropDeadKeys(ShapeDrawDialog* dialog) {
    for (auto it = openTabsByKey.begin(); it != openTabsByKey.end();) {
        if (it.value().isNull() || it.value() == dialog) {
            it = openTabsByKey.erase(it);
        } else {
            ++it;
        }
    }
}

// Also reached from the tab's destructor (aboutToBeDestroyed): only the
// QObject part of the dialog may be used besides its identity.
void MainWinView::onTabAboutToBeDestroyed(ShapeDrawDialog* dialog) {
    if (dialog == nullptr) return;
    disconnect(dialog, nullptr, this, nullptr);
    if (layoutTabWidget == nullptr) return;
    // Removing the page changes the current one. The tab widget stays silent meanwhile, so nobody
    // reacts to half-updated records; the sync at the end does that work.
    const QSignalBlocker blocker(layoutTabWidget);
    // Must come before the sync, which would otherwise call clearPersistentSelection on a dialog
    // that may be half destroyed.
    if (activeTab == dialog) activeTab = nullptr;
    tabRegistry.unregisterTab(dialog);
    dropDeadKeys(dialog);
    if (const int index = layoutTabWidget->indexOf(dialog); index >= 0) layoutTabWidget->removeTab(index);
    if (layoutTabWidget->count() == 0) showEmptyLayoutPage();
    syncActiveTab();
}

void MainWinView::onTabIdentityChanged(ShapeDrawDialog* dialog, const QString& newKey) {
    if (layoutTabWidget == nullptr || layoutTabWidget->indexOf(dialog) < 0) return;
    // Runs from the end because closing a tab shifts those after it; the positions still to be
    // visited stay valid.
    for (int i = layoutTabWidget->count() - 1; i >= 0; --i) {
        const auto* other = qobject_cast<ShapeDrawDialog*>(layoutTabWidget->widget(i));
        if (other != nullptr && other != dialog && other->documentKey() == newKey) closeLayoutTab(i);
    }
    tabRegistry.rekeyTab(dialog);
    dropDeadKeys(dialog);
    openTabsByKey.insert(newKey, dialog);
    // Looked up after the closings: with the dialog at 2, closing tab 0 moves it to 1.
    const int index = layoutTabWidget->indexOf(dialog);
    if (index >= 0) {
        layoutTabWidget->setTabText(index, tabText(dialog));
        layoutTabWidget->setTabToolTip(index, dialog->tabTitle() + QLatin1Char('\n') + newKey);
    }
    if (layoutTabWidget->currentWidget() == dialog) syncActiveTab();
}

void MainWinView::openEdbFile(QString path) {
    if (path.isEmpty() || databaseManager == nullptr || databaseManager->isEdbLoadRunning() || shutdownRequested) {
        return;
    }
    const QFileInfo info(path);
    // Links are resolved, so a link and its target share one key and one tab. The result is empty
    // if the file does not exist, and the absolute path is passed on instead.
    const QString canonical = info.canonicalFilePath();
    const QString key = QStringLiteral("edb:") + canonical;
    if (const int index = tabIndexByKey(key); index >= 0) {
        layoutTabWidget->setCurrentIndex(index);
        return;
    }
    // Tested after the look-up, so a file already open can be brought forward even with six tabs.
    if (layoutTabCount() < maxLayoutTabs) {
        databaseManager->openEdbFile(canonical.isEmpty() ? info.absoluteFilePath() : canonical);
        return;
    }
    QMessageBox::information(this, QStringLiteral("打开 EDB"), QStringLiteral("当前已打开 6 个版图，请关闭一个页签后重试。"));
}

void MainWinView::pickEdbFile() {
    // A closing window offers no file: it would open nothing anyway.
    if (shutdownRequested) return;
    const QString root = QString::fromStdString(programDirectory());
    const QString edbFolder = root.isEmpty() ? QString() : QDir(root).filePath(QStringLiteral("edb"));
    const QString start = !edbFolder.isEmpty() && QFileInfo(edbFolder).isDir() ? edbFolder : QDir::homePath();
    const QString file =
        QFileDialog::getOpenFileName(this, QStringLiteral("打开 EDB"), start, QStringLiteral("EDB 文件 (*.edb)"));
    // Events are still handled while the file dialog is up, so openEdbFile tests again for a
    // shutdown or a running load. Cancelling gives an empty name.
    if (!file.isEmpty()) openEdbFile(file);
}
