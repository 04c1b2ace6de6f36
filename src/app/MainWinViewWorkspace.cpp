#include "app/MainWinView.h"

#include <QJsonObject>

QString MainWinView::updateBlockReason() { return {}; }

QJsonObject MainWinView::captureWorkspace() { return {}; }

void MainWinView::restoreWorkspace(const QJsonObject& snapshot) { Q_UNUSED(snapshot); }

void MainWinView::continueWorkspaceRestore() {}
