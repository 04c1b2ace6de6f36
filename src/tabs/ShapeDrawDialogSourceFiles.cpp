// The commands of a tab that a missing or unreadable source file greys out
// follow the file back:
//  1. every look of the user (the tab made current or focused, the window
//     activated, 刷新 in the database list) and every change the tab's watch
//     reports, once the changes have settled, rechecks the files;
//  2. the ingest button is set again at every recheck (a stat of the file);
//  3. the edit buttons, whose check hashes the layout file, are set again
//     only when a file's stamp differs from the one their last setting saw;
//  4. a watch on a file ends when the file goes; its folder stays watched,
//     and the file is watched again at the first recheck that finds it back.
// A watch can miss a change (a network share, a folder renamed away), so it
// is never the only road back.

#include <QDateTime>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QTimer>

#include "tabs/ShapeDrawDialog.h"

namespace {

// A file being written reports many changes; they are gathered into one
// recheck.
constexpr int kSourceWatchSettleMs = 200;

}  // namespace

QStringList ShapeDrawDialog::commandSourceFiles() const {
    QStringList files;
    const auto add = [&files](const QString& path) {
        if (path.isEmpty()) return;
        const QString absolute = QFileInfo(path).absoluteFilePath();
        if (!files.contains(absolute)) files << absolute;
    };
    add(reingestSourcePath_);
    if (host_) add(QString::fromStdString(host_->loadedSourcePath()));
    return files;
}

std::vector<ShapeDrawDialog::SourceFileStamp> ShapeDrawDialog::sourceFileStamps() const {
    std::vector<SourceFileStamp> stamps;
    for (const QString& file : commandSourceFiles()) {
        const QFileInfo info(file);
        SourceFileStamp stamp;
        stamp.path = file;
        stamp.readable = info.isFile() && info.isReadable();
        if (stamp.readable) {
            stamp.size = info.size();
            stamp.modifiedMs = info.lastModified().toMSecsSinceEpoch();
        }
        stamps.push_back(std::move(stamp));
    }
    return stamps;
}

void ShapeDrawDialog::armSourceWatch() {
    QStringList wanted;
    for (const QString& file : commandSourceFiles()) {
        const QFileInfo info(file);
        if (info.exists()) wanted << file;
        const QString folder = info.absolutePath();
        if (!wanted.contains(folder) && QFileInfo(folder).isDir()) wanted << folder;
    }
    if (sourceWatch_ == nullptr) {
        if (wanted.isEmpty()) return;
        sourceWatch_ = new QFileSystemWatcher(this);
        sourceWatch_->setObjectName(QStringLiteral("sourceFileWatch"));
        sourceWatchSettle_ = new QTimer(this);
        sourceWatchSettle_->setObjectName(QStringLiteral("sourceFileWatchSettle"));
        sourceWatchSettle_->setSingleShot(true);
        sourceWatchSettle_->setInterval(kSourceWatchSettleMs);
        connect(sourceWatchSettle_, &QTimer::timeout, this, &ShapeDrawDialog::recheckSourceFiles);
        const auto settle = [this] { sourceWatchSettle_->start(); };
        connect(sourceWatch_, &QFileSystemWatcher::fileChanged, this, settle);
        connect(sourceWatch_, &QFileSystemWatcher::directoryChanged, this, settle);
    }
    const QStringList watched = sourceWatch_->files() + sourceWatch_->directories();
    QStringList dropped;
    for (const QString& path : watched) {
        if (!wanted.contains(path)) dropped << path;
    }
    if (!dropped.isEmpty()) sourceWatch_->removePaths(dropped);
    QStringList added;
    for (const QString& path : wanted) {
        if (!watched.contains(path)) added << path;
    }
    if (!added.isEmpty()) sourceWatch_->addPaths(added);
}

void ShapeDrawDialog::recheckSourceFiles() {
    armSourceWatch();
    if (sourceFileStamps() != sourceStamps_) updateEditButtons();
    updateIngestActionButton();
}
