// The updater's state, Help menu, About dialog, start step, cache clean-up,
// manifest expiry, hand-off to the installer and post-update restore.

#include "app/AppUpdate.h"

#include <QAction>
#include <QCryptographicHash>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProgressDialog>
#include <QPushButton>
#include <QSaveFile>
#include <QSettings>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include "app/UpdateConstants.h"
#include "platform/os/InstallerImage.h"

namespace {

// Runs the updater's cycle inside the main window. At start it restores a saved workspace, reads
// the last offered version and may schedule a check; later the Help action either checks again or
// installs, depending on installerReady. An install writes a workspace file, starts the installer
// and closes the window, and the next start reads that file back. Expiry and the window's block
// reason are tested again just before the hand-off, since time may have passed. The install root,
// clock, keys, index address and watchdog time are read through one mutex-guarded record, so the
// root source must be set before startup, which otherwise does nothing.
struct UpdateSeams {
    QMutex mutex;
    std::function<QString()> installRoot;
    std::optional<AppUpdate::TestOverrides> overrides;
};

// A function-local static is built on first use, also when several threads arrive together, so
// setters and getters share one record whatever the order of static initialisation.
UpdateSeams& seams() {
    static UpdateSeams instance;
    return instance;
}

}  // namespace

// QFileInfo::isDir follows links, so a link to a folder would pass without the two link tests. A
// path that does not exist gives false.
bool AppUpdate::isPlainDirectory(const QString& path) {
    const QFileInfo info(path);
    return info.exists() && info.isDir() && !info.isSymLink() && !info.isJunction();
}

void AppUpdate::setInstallRootSource(std::function<QString()> source) {
    QMutexLocker lock(&seams().mutex);
    seams().installRoot = std::move(source);
}

void AppUpdate::setTestOverrides(std::optional<TestOverrides> overrides) {
    QMutexLocker lock(&seams().mutex);
    seams().overrides = std::move(overrides);
}

// The source is copied under the lock and called after it is released. QMutex is not recursive, so
// a source that came back to one of these accessors would otherwise deadlock. With no source set
// the result is empty, which startup and installVerifiedUpdate take as a reason to stop.
QString AppUpdate::installRoot() {
    std::function<QString()> source;
    {
        QMutexLocker lock(&seams().mutex);
        source = seams().installRoot;
    }
    return source ? source() : QString();
}

// Copies the clock out of the lock as installRoot does. Overrides without a clock function still
// fall back to the system time.
QDateTime AppUpdate::nowUtc() {
    std::function<QDateTime()> clock;
    {
        QMutexLocker lock(&seams().mutex);
        if (seams().overrides) clock = seams().overrides->nowUtc;
    }
    return clock ? clock() : QDateTime::currentDateTimeUtc();
}

// An override replaces the built-in keys altogether, even when its own value is empty; the two are
// not merged.
QByteArray AppUpdate::trustedKeys() {
    QMutexLocker lock(&seams().mutex);
    return seams().overrides ? seams().overrides->trustedKeys : builtInTrustedKeys();
}

QString AppUpdate::indexUrlText() {
    QMutexLocker lock(&seams().mutex);
    return seams().overrides ? seams().overrides->indexUrl : builtInIndexUrl();
}

int AppUpdate::watchdogMs() {
    QMutexLocker lock(&seams().mutex);
    return seams().overrides ? seams().overrides->watchdogMs : 15000;
}

AppUpdate::AppUpdate(QMainWindow* window) : QObject(window), mainWindow(window) {
    network = new QNetworkAccessManager(this);
    helpMenu = mainWindow->menuBar()->addMenu(QStringLiteral("帮助"));
    checkAction = helpMenu->addAction(QStringLiteral("检查更新…"));
    helpMenu->setObjectName(QStringLiteral("HelpMenu"));
    checkAction->setObjectName(QStringLiteral("CheckForUpdates"));
    connect(checkAction, &QAction::triggered, this, [this]() { onHelpActionTriggered(); });
    helpMenu->addSeparator();
    QAction* about = helpMenu->addAction(QStringLiteral("关于 Tarvelo"));
    about->setObjectName(QStringLiteral("AboutTarvelo"));
    connect(about, &QAction::triggered, this, [this]() { showAbout(); });
}

AppUpdate::~AppUpdate() {
    // An uncommitted installer is discarded with its save file; the folder
    // goes unless the hand-off kept it for the installer.
    if (activeReply != nullptr) {
        // Disconnecting comes first because abort() emits finished at once, and a slot of this
        // object would then run in the middle of its destruction.
        activeReply->disconnect(this);
        activeReply->abort();
    }
    delete progressDialog.data();
    saveFile.reset();
    downloadHash.reset();
    downloadDir.reset();
    verifiedInstaller.reset();
}

// Null when the main window does not implement the interface. Nothing then blocks an update, the
// saved workspace holds just the schema and target version, and the restore step hands nothing
// back.
AppUpdateWorkspace* AppUpdate::workspace() const { return dynamic_cast<AppUpdateWorkspace*>(mainWindow); }

QString AppUpdate::blockReason() const {
    AppUpdateWorkspace* host = workspace();
    return host != nullptr ? host->updateBlockReason() : QString();
}

QString AppUpdate::downloadFolderPath() const { return downloadDir ? downloadDir->path() : QString(); }

void AppUpdate::releaseDownloadDir() { downloadDir.reset(); }

// The order of the tests decides the label: a running verification hides the rest, a reply with a
// progress dialog is a download and one without is a check, and a ready installer outranks a
// merely known version. Call it after changing any of these states, as nothing here updates the
// action by itself.
void AppUpdate::refreshHelpAction() {
    QString text;
    if (verifying) {
        text = QStringLiteral("正在验证安装包…");
    } else if (activeReply != nullptr && progressDialog != nullptr) {
        text = QStringLiteral("正在下载更新…");
    } else if (activeReply != nullptr) {
        text = QStringLiteral("正在检查更新…");
    } else if (installerReady) {
        text = QStringLiteral("安装更新 %1…").arg(availableVersion);
    } else if (!availableVersion.isEmpty()) {
        text = QStringLiteral("检查更新…（有新版本 %1）").arg(availableVersion);
    } else {
        text = QStringLiteral("检查更新…");
    }
    checkAction->setText(text);
    checkAction->setEnabled(activeReply == nullptr && !verifying);
}

void AppUpdate::onHelpActionTriggered() {
    if (installerReady) {
        verifyAndInstall();
    } else {
        checkForUpdates(true);
    }
}

void AppUpdate::showAbout() {
    QDialog dialog(mainWindow);
    dialog.setObjectName(QStringLiteral("AboutTarveloDialog"));
    dialog.setWindowTitle(QStringLiteral("关于 Tarvelo"));
    dialog.setMinimumWidth(420);
    auto* layout = new QVBoxLayout(&dialog);
    auto* name = new QLabel(QStringLiteral("Tarvelo"), &dialog);
    QFont font = name->font();
    font.setPointSize(17);
    font.setWeight(QFont::Bold);
    name->setFont(font);
    layout->addWidget(name);
    auto* details = new QLabel(QStringLiteral("当前版本 %1\n版图查看、切割与曝光数据导出\n\n第三方组件及许可随安装包提供。")
                                   .arg(runningVersionText()),
                               &dialog);
    details->setTextFormat(Qt::PlainText);
    details->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(details);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    buttons->button(QDialogButtonBox::Close)->setText(QStringLiteral("关闭"));
    // The text is taken now: the dialog does not follow a check that ends
    // while it is open.
    QPushButton* mirror = buttons->addButton(checkAction->text(), QDialogButtonBox::ActionRole);
    mirror->setEnabled(checkAction->isEnabled());
    connect(mirror, &QPushButton::clicked, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    // The mirror button closes the dialog with Accepted, so the action runs after the modal loop
    // has ended and its own dialogs do not stack on this one.
    if (dialog.exec() == QDialog::Accepted) checkAction->trigger();
}

// Plain text keeps markup in a message from being interpreted. exec() runs a nested event loop, so
// callers finish their state changes before calling this.
void AppUpdate::showMessage(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
    QMessageBox box(icon, title, text, QMessageBox::NoButton, parent);
    box.setTextFormat(Qt::PlainText);
    box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
    box.exec();
}

QString AppUpdate::updateCacheDir(const QString& root) {
    return QDir(root).filePath(QLatin1String(kUpdateCacheFolderName));
}

QString AppUpdate::workspaceFilePath() const {
    const QString root = installRoot();
    return root.isEmpty() ? QString() : QDir(root).filePath(QLatin1String(kUpdateWorkspaceFileName));
}

void AppUpdate::startup() {
    const QString root = installRoot();
    if (root.isEmpty()) return;

    // The delayed clean-up is skipped while this process holds a download folder, because the name
    // pattern could match that folder and delete the installer in it. With this object as context,
    // the timer lapses if the updater is destroyed first.
    QTimer::singleShot(3000, this, [this, root]() {
        if (!downloadDir) cleanUpdateCache(root);
    });

    // Only a workspace actually restored skips the automatic check: a file
    // that stays (unreadable, too large, another schema) must not silence
    // every later start.
    bool restored = false;
    if (QFileInfo::exists(workspaceFilePath())) restored = restoreAfterUpdate();

    // Comes after the restore, so a workspace is brought back even when there is no usable index
    // address.
    if (!updateIndexUrl()) return;
    const QSettings settings(QDir(root).filePath(QLatin1String(kUpdateSettingsFileName)), QSettings::IniFormat);
    availableVersion = settings.value(QStringLiteral("availableVersion")).toString();
    const QVersionNumber offered = parseVersion(availableVersion);
    // A stored offer counts only while it is newer than the running version: 1.5.0 stays when
    // 1.4.0 runs, but is cleared once 1.5.0 itself runs. Text that does not parse is cleared too.
    if (offered.isNull() || offered <= QVersionNumber::fromString(runningVersionText())) availableVersion.clear();
    refreshHelpAction();

    // A stored 1.4.0 suppresses the automatic check while 1.4.0 runs; after a change to 1.5.0 the
    // values differ and the check is scheduled again.
    if (!restored && settings.value(QStringLiteral("lastAutoCheckVersion")).toString() != runningVersionText()) {
        QTimer::singleShot(1500, this, [this]() { checkForUpdates(false); });
    }
}

void AppUpdate::cleanUpdateCache(const QString& root) {
    const QString cache = QFileInfo(updateCacheDir(root)).absoluteFilePath();
    if (!isPlainDirectory(cache)) return;
    QDir dir(cache);
    // Each question mark stands for one character, so download-a1B2c3 matches and download-old
    // does not.
    const QStringList entries = dir.entryList({QStringLiteral("download-??????")},
                                              QDir::Dirs | QDir::NoSymLinks | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString& entry : entries) {
        const QString folder = dir.filePath(entry);
        // The listing filter already drops symbolic links; this test also drops junctions, so
        // nothing is deleted through one.
        if (!isPlainDirectory(folder)) continue;
        QFile::remove(QDir(folder).filePath(QLatin1String(kInstallerFileName)));
        dir.rmdir(entry);  // only an emptied folder goes
    }
}

// The expiry moment itself already counts as expired. On expiry the installer state and folder are
// dropped before the menu is refreshed, so the Help action goes back to checking; the message
// comes last because it blocks.
bool AppUpdate::manifestStillValid() {
    if (nowUtc() < manifest.expiresUtc) return true;
    installerReady = false;
    verifiedInstaller.reset();
    releaseDownloadDir();
    refreshHelpAction();
    showMessage(mainWindow, QMessageBox::Warning, QStringLiteral("检查更新"),
                QStringLiteral("更新清单已过期，请重新检查更新。"));
    return false;
}

void AppUpdate::verifyAndInstall() {
    if (!manifestStillValid()) return;
    const QString reason = blockReason();
    if (!reason.isEmpty()) {
        showMessage(mainWindow, QMessageBox::Information, QStringLiteral("更新已下载"),
                    reason + QStringLiteral("\n可在“帮助”菜单中继续安装。"));
        return;
    }
    // An installer verified earlier is kept when a block reason stops the install, so a later
    // attempt goes straight to the hand-off.
    if (verifiedInstaller) {
        installVerifiedUpdate();
    } else {
        startVerification();
    }
}

void AppUpdate::installVerifiedUpdate() {
    const QString root = installRoot();
    // manifestStillValid stands last because it can discard the download and show a message; the
    // plain tests settle the other cases first.
    if (root.isEmpty() || !verifiedInstaller || !downloadDir || !manifestStillValid()) return;
    const QString reason = blockReason();
    if (!reason.isEmpty()) {
        showMessage(mainWindow, QMessageBox::Information, QStringLiteral("更新已下载"),
                    reason + QStringLiteral("\n可在“帮助”菜单中继续安装。"));
        return;
    }

    AppUpdateWorkspace* host = workspace();
    QJsonObject object = host != nullptr ? host->captureWorkspace() : QJsonObject();
    // insert replaces an existing value, so these two keys win over equal names in the captured
    // workspace.
    object.insert(QStringLiteral("schema"), 1);
    object.insert(QStringLiteral("targetVersion"), availableVersion);
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
    const QString path = workspaceFilePath();
    {
        // QSaveFile writes to a temporary file and puts it in place at commit, so a failed or
        // short write leaves an earlier file at this path untouched.
        QSaveFile file(path);
        bool saved = file.open(QIODevice::WriteOnly);
        saved = saved && file.write(bytes) == bytes.size();
        saved = saved && file.commit();
        if (!saved) {
            showMessage(mainWindow, QMessageBox::Warning, QStringLiteral("安装更新"),
                        QStringLiteral("无法保存工作区，更新尚未启动。"));
            return;
        }
    }

    std::string error;
    // The start uses the descriptor held by verifiedInstaller instead of opening the path again;
    // the path is passed along as an argument.
    const bool started = tv::os::startDetachedFromDescriptor(
        verifiedInstaller->fd(),
        {QFile::encodeName(installerPath(*downloadDir)).toStdString(), kInstallerUpdateArgument},
        QFile::encodeName(root).toStdString(), error);
    if (!started) {
        // Without this removal the next start would restore the workspace and report an unfinished
        // update. The verified installer stays, so the Help action can retry.
        QFile::remove(path);
        showMessage(mainWindow, QMessageBox::Warning, QStringLiteral("安装更新"),
                    QStringLiteral("无法启动安装程序，可在“帮助”菜单中重试。"));
        return;
    }
    // The installer runs from this folder: the next start's clean-up removes it.
    downloadDir->setAutoRemove(false);
    mainWindow->close();
}

bool AppUpdate::restoreAfterUpdate() {
    QFile file(workspaceFilePath());
    if (!file.open(QIODevice::ReadOnly)) return false;
    // A file above the limit is read in part, which leaves JSON that does not parse. The object is
    // then empty, its schema reads as 0, and the function returns false with the file left in
    // place.
    const QJsonObject object = QJsonDocument::fromJson(file.read(kUpdateWorkspaceMaxBytes)).object();
    file.close();
    if (object.value(QStringLiteral("schema")).toInteger(0) != 1) return false;
    const QString target = object.value(QStringLiteral("targetVersion")).toString();
    // With target 1.5.0, a start as 1.5.0 reports success, while a start as 1.4.0 reports that the
    // update did not finish; the workspace is restored in both cases.
    const bool updated = target == runningVersionText();
    // Removed before the restore, so a workspace that brings the program down is not loaded again
    // at the next start.
    QFile::remove(file.fileName());
    if (AppUpdateWorkspace* host = workspace()) host->restoreWorkspace(object);
    if (updated) {
        mainWindow->statusBar()->showMessage(QStringLiteral("已更新至 Tarvelo %1").arg(target), 10000);
    } else {
        mainWindow->statusBar()->showMessage(QStringLiteral("更新未完成，已恢复原版本的工作区。"), 15000);
    }
    return true;
}
