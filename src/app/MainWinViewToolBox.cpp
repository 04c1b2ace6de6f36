// The window's use of the property toolbox, in one place.

#include "app/MainWinView.h"

void MainWinView::initToolBox() { toolBox = nullptr; }

QWidget* MainWinView::toolBoxWidget() const { return nullptr; }

void MainWinView::connectToolBoxSignals() {}

void MainWinView::toolBoxRefreshAll() {}
void MainWinView::toolBoxRefreshBaseProperties() {}
void MainWinView::toolBoxRefreshCellTree() {}
void MainWinView::toolBoxRefreshSelection() {}
