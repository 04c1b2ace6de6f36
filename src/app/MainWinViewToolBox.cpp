// The window's use of the property toolbox, in one place.

#include "app/MainWinView.h"

#include "panels/PropertyToolBox.h"

#include <QTabWidget>

// Creates the property toolbox on the window's tab registry and forwards refreshes to it.
// initToolBox has to run before connectToolBoxSignals, which otherwise returns without connecting
// anything.
void MainWinView::initToolBox() { toolBox = new PropertyToolBox(&tabRegistry, this); }

QWidget* MainWinView::toolBoxWidget() const { return toolBox; }

void MainWinView::connectToolBoxSignals() {
    if (toolBox == nullptr) return;
    connect(toolBox, &PropertyToolBox::shapePropertiesRequested, this, [this] {
        if (rightPanelTabs == nullptr) return;
        for (int index = 0; index < rightPanelTabs->count(); ++index) {
            // The page is found by its caption; if none carries this text, the current page stays.
            if (rightPanelTabs->tabText(index) == QStringLiteral("图形属性")) rightPanelTabs->setCurrentIndex(index);
        }
    });
}

void MainWinView::toolBoxRefreshAll() {
    if (toolBox != nullptr) toolBox->refreshAll();
}
void MainWinView::toolBoxRefreshBaseProperties() {
    if (toolBox != nullptr) toolBox->refreshBaseProperties();
}
void MainWinView::toolBoxRefreshCellTree() {
    if (toolBox != nullptr) toolBox->refreshCellTree();
}
void MainWinView::toolBoxRefreshSelection() {
    if (toolBox != nullptr) toolBox->refreshSelection();
}
