// The offer, the installer download into a private folder and the
// verification of the committed installer through a descriptor that is kept
// until the hand-off starts it.

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QMainWindow>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProgressDialog>
#include <QPushButton>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include "app/AppUpdate.h"
#include "app/UpdateConstants.h"
#include "platform/os/InstallerImage.h"
#include "utils/BackgroundPool.h"

namespace {

// Takes a release from the user's consent to a verified, open installer. Chunks are counted,
// written and hashed together, and a transfer that completes, fails or is cancelled ends in one
// finishing function, which commits the file or gives it up. A committed file is checked again on
// a pool thread that works on its own copies of the folder handle and manifest, and the result
// returns to the GUI thread. The download folder and the ready and verifying flags link these
// steps, so their order matters.
constexpr QFileDevice::Permissions kOwnerOnly =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

}  // namespace

// The written file, the one whose permissions are set and the one verified all take their path
// from here, so they cannot drift apart.
QString AppUpdate::installerPath(const QTemporaryDir& folder) {
    return folder.filePath(QLatin1String(kInstallerFileName));
}

void AppUpdate::offerUpdate() {
    const bool installed = !installRoot().isEmpty();
    QMessageBox box(mainWindow);
    box.setIcon(QMessageBox::Information);
    box.setTextFormat(Qt::PlainText);
    box.setWindowTitle(QStringLiteral("发现新版本"));
    box.setText(QStringLiteral("可更新至 Tarvelo %1").arg(availableVersion));
    // The size is shown in MiB with one decimal: 73400320 bytes appear as 70.0.
    QString info = QStringLiteral("当前版本 %1  ·  下载 %2 MiB")
                       .arg(runningVersionText(), QString::number(static_cast<double>(manifest.size) / 1048576.0, 'f', 1));
    info += installed ? QStringLiteral("\n下载并验证后，软件将在工作区可安全关闭时重启安装。")
                      : QStringLiteral("\n请使用安装版进行应用内更新。");
    box.setInformativeText(info);
    if (!manifest.notes.isEmpty()) box.setDetailedText(manifest.notes);
    QPushButton* later = box.addButton(QStringLiteral("稍后"), QMessageBox::RejectRole);
    box.setDefaultButton(later);
    // A portable copy gets no install button, so install stays null and the box only informs.
    QPushButton* install = installed ? box.addButton(QStringLiteral("下载并安装"), QMessageBox::AcceptRole) : nullptr;
    box.exec();
    if (install != nullptr && box.clickedButton() == install) downloadInstaller();
}

void AppUpdate::downloadInstaller() {
    // The offer can stay open for any length of time while the manifest has an expiry, so validity
    // is tested again before anything is written.
    if (!manifestStillValid()) return;
    const QString root = installRoot();
    if (root.isEmpty()) return;

    const QString cache = updateCacheDir(root);
    QDir().mkpath(cache);
    // The result of mkpath is not consulted; this test decides, and it also refuses a symbolic
    // link standing where the cache folder belongs. It is repeated after the temporary folder has
    // been made.
    if (isPlainDirectory(cache)) {
        downloadDir = std::make_shared<QTemporaryDir>(QDir(cache).filePath(QStringLiteral("download-XXXXXX")));
    }
    if (!isPlainDirectory(cache) || !downloadDir || !downloadDir->isValid()) {
        releaseDownloadDir();
        showMessage(mainWindow, QMessageBox::Warning, QStringLiteral("下载更新"), QStringLiteral("无法创建更新临时目录。"));
        return;
    }

    // QSaveFile writes under a temporary name and renames on commit, so a partial download does
    // not appear under the installer's name.
    saveFile = std::make_unique<QSaveFile>(installerPath(*downloadDir));
    if (!saveFile->open(QIODevice::WriteOnly)) {
        saveFile.reset();
        releaseDownloadDir();
        showMessage(mainWindow, QMessageBox::Warning, QStringLiteral("下载更新"),
                    QStringLiteral("无法写入安装包，请检查可用磁盘空间。"));
        return;
    }
    downloadHash = std::make_unique<QCryptographicHash>(QCryptographicHash::Sha256);
    bytesReceived = 0;
    downloadCancelled = false;
    downloadError.clear();

    progressDialog = new QProgressDialog(QStringLiteral("正在下载 Tarvelo %1…").arg(availableVersion),
                                         QStringLiteral("取消"), 0, 100, mainWindow);
    progressDialog->setObjectName(QStringLiteral("UpdateDownloadProgress"));
    progressDialog->setWindowTitle(QStringLiteral("下载更新"));
    progressDialog->setMinimumDuration(0);
    // Without this and the next setting the dialog would reset and hide itself at 100 percent,
    // before onDownloadFinished has checked the file.
    progressDialog->setAutoClose(false);
    progressDialog->setAutoReset(false);

    activeReply = network->get(buildRequest(manifest.url, false));
    activeReply->setReadBufferSize(262144);
    connect(activeReply, &QNetworkReply::readyRead, this, [this]() { onDownloadData(); });
    connect(activeReply, &QNetworkReply::finished, this, [this]() { onDownloadFinished(); });
    connect(progressDialog, &QProgressDialog::canceled, this, [this]() {
        // Set before abort(), which can emit finished at once; onDownloadFinished then already
        // sees the flag and shows no failure message.
        downloadCancelled = true;
        if (activeReply != nullptr) activeReply->abort();
    });
    refreshHelpAction();
    progressDialog->setValue(0);
    progressDialog->show();
}

// Called for each readyRead and once more at the end. After a cancellation or a first error it
// takes no further data, so the count, the file and the hash stay in step.
void AppUpdate::onDownloadData() {
    if (downloadCancelled || !downloadError.isEmpty() || activeReply == nullptr) return;
    const QByteArray chunk = activeReply->readAll();
    // The length is tested before writing, so a body longer than the manifest announces is not
    // written past that size.
    if (bytesReceived + chunk.size() <= manifest.size && saveFile->write(chunk) == chunk.size()) {
        bytesReceived += chunk.size();
        downloadHash->addData(chunk);
        // The product is computed in 64 bits: a size near 2^30 times 100 would overflow an int.
        // The manifest's size is at least 1, so the division is defined.
        if (progressDialog != nullptr) progressDialog->setValue(static_cast<int>(bytesReceived * 100 / manifest.size));
        return;
    }
    downloadError = QStringLiteral("下载大小异常或无法写入磁盘。");
    // The error text is set first because abort() can run onDownloadFinished before returning.
    // When that function made this call the reply has already finished, and there is nothing to
    // abort.
    if (activeReply->isRunning()) activeReply->abort();
}

void AppUpdate::onDownloadFinished() {
    // Takes in bytes still buffered in the reply; the length and digest tests below need the
    // complete body.
    onDownloadData();
    QNetworkReply* reply = activeReply;
    // The order matters: commit() is last, so the file gets its final name only after status,
    // length and digest have all passed.
    bool committed = replySucceeded(reply) && downloadError.isEmpty() && bytesReceived == manifest.size &&
                     downloadHash->result() == manifest.sha256 && saveFile->commit();
    // Only the owner may read, write or run it, inside an owner-only folder.
    committed = committed && QFile::setPermissions(installerPath(*downloadDir), kOwnerOnly);

    reply->deleteLater();
    activeReply = nullptr;
    if (progressDialog != nullptr) {
        progressDialog->hide();
        progressDialog->deleteLater();
        progressDialog = nullptr;
    }
    downloadHash.reset();
    // Dropping an uncommitted QSaveFile discards its temporary file, which lies in the download
    // folder, so this comes before that folder is released.
    saveFile.reset();

    if (committed) {
        // Set before verification begins, so that checkForUpdates stays blocked while the
        // committed file waits for its hand-off.
        installerReady = true;
        refreshHelpAction();
        verifyAndInstall();
        return;
    }
    releaseDownloadDir();
    refreshHelpAction();
    if (!downloadCancelled) {
        showMessage(mainWindow, QMessageBox::Warning, QStringLiteral("下载更新"),
                    downloadError.isEmpty() ? QStringLiteral("下载未完成或文件校验失败，请重新检查更新。") : downloadError);
    }
}

void AppUpdate::startVerification() {
    verifying = true;
    refreshHelpAction();
    auto* watcher = new QFutureWatcher<std::shared_ptr<tv::os::OpenFileDescriptor>>(this);
    // Connected before setFuture, so a job that ends quickly is not missed. The watcher belongs to
    // the updater; if the updater goes first, this callback does not run.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher]() {
        watcher->deleteLater();
        onVerificationFinished(watcher->result());
    });
    // The job shares ownership of the folder, because QTemporaryDir normally deletes its directory
    // when destroyed and the file must outlive a release by the updater. The manifest is copied so
    // that the pool thread reads no members.
    std::shared_ptr<QTemporaryDir> folder = downloadDir;
    const UpdateManifest expected = manifest;
    watcher->setFuture(QtConcurrent::run(&backgroundPool(), [folder, expected]() {
        return verifyInstaller(installerPath(*folder), expected.sha256, expected.size, expected.version);
    }));
}

// Runs on a pool thread and uses only its arguments. A null result stands for any failure, without
// telling which one.
std::shared_ptr<tv::os::OpenFileDescriptor> AppUpdate::verifyInstaller(const QString& path,
                                                                       const QByteArray& expectedSha256,
                                                                       qint64 expectedSize,
                                                                       const QVersionNumber& expectedVersion) {
    const std::shared_ptr<tv::os::OpenFileDescriptor> download =
        tv::os::openInstallerNoFollow(QFile::encodeName(QDir::toNativeSeparators(path)).toStdString());
    if (!download) return nullptr;
    // A cheap test that also settles how many bytes the copy below has to hold.
    if (tv::os::descriptorSize(download->fd()) != expectedSize) return nullptr;
    // Everything below checks, and the hand-off later starts, a sealed copy
    // of the bytes: a write to the downloaded file after this point changes
    // neither what was verified nor what runs.
    std::shared_ptr<tv::os::OpenFileDescriptor> holder = tv::os::sealedMemoryCopy(download->fd(), expectedSize);
    if (!holder || tv::os::descriptorSize(holder->fd()) != expectedSize) return nullptr;
    // The download hash covered the bytes as they arrived; this one covers the copy that will be
    // started. An empty digest means it could not be computed.
    const std::string digest = tv::os::descriptorSha256(holder->fd());
    if (digest.empty() || QByteArray::fromStdString(digest) != expectedSha256) return nullptr;
    if (!checkInstallerVersionInfo(holder->fd(), expectedVersion)) return nullptr;
    return holder;
}

// The digest ties the bytes to the manifest; this check ties them to the product and the announced
// version.
bool AppUpdate::checkInstallerVersionInfo(int fd, const QVersionNumber& expected) {
    const std::optional<tv::os::InstallerVersionInfo> info = tv::os::readInstallerVersionNote(fd);
    if (!info || info->signature != tv::os::kFixedVersionSignature) return false;
    const auto word = [](std::uint32_t value, bool high) { return static_cast<int>(high ? value >> 16 : value & 0xffff); };
    // Each 32-bit value holds two 16-bit parts. Version 1.4.2 needs 0x00010004 in productVersionMS
    // and 0x00020000 in productVersionLS, whose low half must be zero.
    if (word(info->productVersionMS, true) != expected.majorVersion() ||
        word(info->productVersionMS, false) != expected.minorVersion() ||
        word(info->productVersionLS, true) != expected.microVersion() || word(info->productVersionLS, false) != 0) {
        return false;
    }
    // A missing key yields an empty string instead of an error, and the comparison below decides.
    const auto value = [&info](const char* key) {
        const auto it = info->strings.find(key);
        return it == info->strings.end() ? std::string() : it->second;
    };
    return value("ProductName") == kUpdateProductName && value("OriginalFilename") == kInstallerFileName;
}

void AppUpdate::onVerificationFinished(std::shared_ptr<tv::os::OpenFileDescriptor> result) {
    verifiedInstaller = std::move(result);
    // Cleared on both outcomes, and before the installation step or the message box, so neither
    // runs with the state still showing a verification.
    verifying = false;
    if (verifiedInstaller) {
        refreshHelpAction();
        installVerifiedUpdate();
        return;
    }
    // Lifts the block in checkForUpdates, so that the user can check and download again after a
    // failed verification.
    installerReady = false;
    releaseDownloadDir();
    refreshHelpAction();
    showMessage(mainWindow, QMessageBox::Warning, QStringLiteral("更新验证失败"),
                QStringLiteral("无法验证安装包身份或文件完整性。"));
}
