#pragma once

// The in-application updater of an installed copy.
//
// 1. Check: index, then the signed manifest it announces (size and digest
//    first, signature after), version and anti-rollback rules; a newer
//    release is offered.
// 2. Download: into a fresh 0700 "download-XXXXXX" folder under
//    "update-cache", hashed while written, committed as "TarveloSetup.exe"
//    (mode 0700) only when length and digest match.
// 3. Verification on the background pool: the committed file is opened without
//    following links, its length, digest and version note are checked, and
//    the descriptor is kept: the hand-off starts the installer from it, so
//    the file that runs is the file that was verified.
// 4. Hand-off when the workspace can close: the workspace goes into
//    "update-workspace.json", the installer starts with "/UPDATE" in the
//    install root and the window closes; the next start restores it.
//
// Everything runs on the GUI thread except the verification job. The
// members below are the updater's whole state; refreshHelpAction shows it.

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QMessageBox>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVersionNumber>
#include <functional>
#include <memory>
#include <optional>

class QAction;
class QCryptographicHash;
class QMainWindow;
class QMenu;
class QNetworkAccessManager;
class QNetworkReply;
class QProgressDialog;
class QSaveFile;
class QTemporaryDir;
class QWidget;

namespace tv::os {
class OpenFileDescriptor;
}

// An accepted manifest payload.
struct UpdateManifest {
    QVersionNumber version;
    QUrl url;             // the installer, https
    QByteArray sha256;    // the installer's digest, 32 raw bytes
    qint64 size = 0;      // the installer's length in bytes, 1 to 2^30
    QString notes;        // at most 3000 UTF-16 units
    QDateTime expiresUtc;
    qint64 revision = 0;  // 1 to 2^53 - 1
    QString payloadSha256;  // 64 lowercase hexadecimal characters of the exact payload bytes
};

// What a valid update index announces about the manifest.
struct UpdateIndexEntry {
    QUrl manifestUrl;
    QByteArray sha256;  // the manifest body's digest, 32 raw bytes
    qint64 size = 0;    // the manifest body's length, 1 to 65536
};

// What the updater needs of the main window; the main window implements it
// and the updater finds it on the window it was created for. A window
// without it has nothing to capture and blocks nothing.
class AppUpdateWorkspace {
public:
    virtual ~AppUpdateWorkspace() = default;
    // Empty when an update may be installed now, else what blocks it.
    virtual QString updateBlockReason() = 0;
    virtual QJsonObject captureWorkspace() = 0;
    virtual void restoreWorkspace(const QJsonObject& snapshot) = 0;
};

class AppUpdate : public QObject {
    Q_OBJECT

public:
    enum class MetadataStatus { Ok = 0, Failed = 1, TooLarge = 2 };
    using MetadataHandler = std::function<void(MetadataStatus, QByteArray)>;

    // Where the program stands: the install root of an installed copy, empty
    // for a portable one. The program entry sets installRootIfInstalled here
    // before it creates the updater; unset, every copy counts as portable.
    static void setInstallRootSource(std::function<QString()> source);

    // Tests only: the build-time index URL and key list, the 15 s watchdog
    // and the clock, replaced for this process until reset with nullopt.
    struct TestOverrides {
        QString indexUrl;
        QByteArray trustedKeys;
        int watchdogMs = 15000;
        std::function<QDateTime()> nowUtc;
    };
    static void setTestOverrides(std::optional<TestOverrides> overrides);

    explicit AppUpdate(QMainWindow* window);
    ~AppUpdate() override;

    // Update state, Help menu and automatic checks.
    void refreshHelpAction();
    void onHelpActionTriggered();
    void showAbout();
    static void showMessage(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text);
    void startup();
    static void cleanUpdateCache(const QString& installRoot);
    static QString updateCacheDir(const QString& installRoot);
    bool manifestStillValid();

    // Update index and signed manifest.
    void checkForUpdates(bool interactive);
    static bool updateIndexUrl();
    static QNetworkRequest buildRequest(const QUrl& url, bool metadata);
    void sendMetadataRequest(const QUrl& url, bool followRedirects, MetadataHandler handler);
    void onIndexReply(const QUrl& indexUrl, bool interactive, MetadataStatus status, const QByteArray& body);
    static std::optional<UpdateIndexEntry> parseUpdateIndex(const QByteArray& body, const QUrl& indexUrl);
    void requestManifest(bool interactive, const UpdateIndexEntry& entry);
    void onManifestReply(bool interactive, const UpdateIndexEntry& entry, MetadataStatus status,
                         const QByteArray& body);
    void reportCheckFailure(bool interactive, MetadataStatus status, const QString& text);
    static bool replySucceeded(QNetworkReply* reply);

    // Manifest signature and payload rules.
    static std::optional<UpdateManifest> parseSignedManifest(const QByteArray& body, const QByteArray& trustedKeys,
                                                             const QDateTime& nowUtc);
    static bool verifyManifestSignature(const QByteArray& payload, const QJsonArray& signatures,
                                        const QByteArray& trustedKeys);
    static QByteArray decodeCanonicalBase64(const QJsonValue& value);
    static QVersionNumber parseVersion(const QString& text);
    static QUrl parseSecureUrl(const QString& text);
    static bool isSha256Hex(const QString& text);
    static bool checkAndRecordTrust(const UpdateManifest& manifest, const QString& trustFilePath);

    // Installer download and verification.
    void offerUpdate();
    void downloadInstaller();
    void onDownloadData();
    void onDownloadFinished();
    static std::shared_ptr<tv::os::OpenFileDescriptor> verifyInstaller(const QString& installerPath,
                                                                       const QByteArray& expectedSha256,
                                                                       qint64 expectedSize,
                                                                       const QVersionNumber& expectedVersion);
    // The version note of the installer open at fd.
    static bool checkInstallerVersionInfo(int fd, const QVersionNumber& expectedVersion);
    // The job's result on the GUI thread: a kept descriptor, or none.
    void onVerificationFinished(std::shared_ptr<tv::os::OpenFileDescriptor> result);
    static QString installerPath(const QTemporaryDir& folder);

    // Hand-off and post-update restore.
    void verifyAndInstall();
    void installVerifiedUpdate();
    // True when a workspace was restored (and the file removed).
    bool restoreAfterUpdate();
    QString workspaceFilePath() const;

    // Read-only views of the state, for the shell and for tests.
    const QString& availableVersionText() const { return availableVersion; }
    bool isInstallerReady() const { return installerReady; }
    bool isVerifying() const { return verifying; }
    bool hasVerifiedInstaller() const { return verifiedInstaller != nullptr; }
    bool isBusy() const { return activeReply != nullptr; }
    QString downloadFolderPath() const;
    QAction* helpAction() const { return checkAction; }

private:
    static QString installRoot();
    static QDateTime nowUtc();
    static QByteArray trustedKeys();
    static QString indexUrlText();
    static int watchdogMs();
    // A folder that is neither a symbolic link nor anything but a folder.
    static bool isPlainDirectory(const QString& path);
    AppUpdateWorkspace* workspace() const;
    QString blockReason() const;
    void releaseDownloadDir();
    void startVerification();

    QMainWindow* mainWindow = nullptr;
    QNetworkAccessManager* network = nullptr;
    QMenu* helpMenu = nullptr;
    QAction* checkAction = nullptr;
    QNetworkReply* activeReply = nullptr;
    // A child of the window, which may already have deleted it when the
    // updater goes.
    QPointer<QProgressDialog> progressDialog;
    std::unique_ptr<QSaveFile> saveFile;
    std::unique_ptr<QCryptographicHash> downloadHash;
    std::shared_ptr<QTemporaryDir> downloadDir;
    std::shared_ptr<tv::os::OpenFileDescriptor> verifiedInstaller;
    UpdateManifest manifest;
    QString availableVersion;
    QString downloadError;
    QByteArray metadataBody;
    qint64 bytesReceived = 0;
    bool downloadCancelled = false;
    bool installerReady = false;
    bool verifying = false;
};
