// One update check: the index, then the signed manifest it announces, the
// version and anti-rollback rules, and the outcome.

#include <QCryptographicHash>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMainWindow>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSettings>
#include <QSslSocket>
#include <QTimer>

#include "app/AppUpdate.h"
#include "app/UpdateConstants.h"

// Runs two small requests in a chain, where each reply must pass its checks before the next step
// starts, and ends in an offer, a message or silence. Both go through one sender with a single
// reply pointer and body buffer, so a check does not start while another check, a download or a
// verification is under way. The interactive flag travels through the callbacks and decides
// whether failures and an up-to-date result are shown; a newer release is offered either way. The
// stored manifest is replaced only after the version and rollback rules have passed.
bool AppUpdate::updateIndexUrl() { return !parseSecureUrl(indexUrlText()).isEmpty(); }

QNetworkRequest AppUpdate::buildRequest(const QUrl& url, bool metadata) {
    QNetworkRequest request(url);
    // This timeout counts time without progress, so a trickling reply can outlast it; for metadata
    // the watchdog in sendMetadataRequest caps the total time.
    request.setTransferTimeout(metadata ? 10000 : 30000);
    // Metadata may be redirected within its own origin at most, and sendMetadataRequest can forbid
    // even that. The installer may move to another host but not from https to http; its bytes are
    // still held to the size and digest in the manifest.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         metadata ? QNetworkRequest::SameOriginRedirectPolicy
                                  : QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setRawHeader("User-Agent", "Tarvelo/" + runningVersionText().toLatin1());
    return request;
}

bool AppUpdate::replySucceeded(QNetworkReply* reply) {
    // The status is tested besides the error because, with redirects handled manually, a 302
    // finishes without an error.
    return reply->error() == QNetworkReply::NoError &&
           reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
}

void AppUpdate::checkForUpdates(bool interactive) {
    // activeReply is also set during an installer download, and installerReady once an installer
    // is committed. A check in either state could replace the manifest that the download or the
    // verification is measured against.
    if (activeReply != nullptr || verifying || installerReady) return;
    if (!updateIndexUrl()) {
        if (interactive) {
            showMessage(mainWindow, QMessageBox::Information, QStringLiteral("检查更新"),
                        QStringLiteral("此版本尚未接入更新服务。"));
        }
        return;
    }
    // Where that backend does not exist the current one stays.
    if (QSslSocket::availableBackends().contains(QStringLiteral("schannel"))) {
        // Qt wants the backend chosen before TLS is first used, so this comes ahead of the
        // request.
        QSslSocket::setActiveBackend(QStringLiteral("schannel"));
    }
    const QUrl indexUrl = parseSecureUrl(indexUrlText());
    sendMetadataRequest(indexUrl, false, [this, indexUrl, interactive](MetadataStatus status, QByteArray body) {
        onIndexReply(indexUrl, interactive, status, body);
    });
}

// Fetches one metadata body and passes it with its status to handler from the finished signal. No
// other reply may be active on entry, because activeReply and metadataBody are overwritten here.
void AppUpdate::sendMetadataRequest(const QUrl& url, bool followRedirects, MetadataHandler handler) {
    QNetworkRequest request = buildRequest(url, true);
    if (!followRedirects) {
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    }
    QNetworkReply* reply = network->get(request);
    activeReply = reply;
    refreshHelpAction();
    // The extra byte lets a body that is over the limit be told from one exactly at it.
    reply->setReadBufferSize(kUpdateMetadataMaxBytes + 1);
    metadataBody.clear();

    connect(reply, &QNetworkReply::readyRead, this, [this, reply]() {
        metadataBody += reply->readAll();
        if (metadataBody.size() > kUpdateMetadataMaxBytes) reply->abort();
    });
    // The reply is the timer's context, so the timer goes with it and cannot fire on a deleted
    // reply.
    QTimer::singleShot(watchdogMs(), reply, [reply]() {
        if (reply->isRunning()) reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, handler = std::move(handler)]() {
        const bool succeeded = replySucceeded(reply);
        // Picks up bytes not yet delivered through readyRead. An aborted reply is already closed
        // and is not read again.
        if (reply->isOpen()) metadataBody += reply->readAll();
        const QByteArray body = std::exchange(metadataBody, QByteArray());
        reply->deleteLater();
        // Must be cleared before the handler runs: the handler may start the manifest request or,
        // through the offer, the installer download, and clearing later would lose the pointer to
        // that new reply. The body was moved out above for the same reason, since the next request
        // empties metadataBody.
        activeReply = nullptr;
        // Size is judged first, because aborting an oversized reply also makes it unsuccessful and
        // it would be reported as a connection problem.
        const MetadataStatus status = body.size() > kUpdateMetadataMaxBytes ? MetadataStatus::TooLarge
                                      : succeeded                           ? MetadataStatus::Ok
                                                                            : MetadataStatus::Failed;
        handler(status, body);
        refreshHelpAction();
    });
}

void AppUpdate::onIndexReply(const QUrl& indexUrl, bool interactive, MetadataStatus status, const QByteArray& body) {
    const std::optional<UpdateIndexEntry> entry =
        status == MetadataStatus::Ok ? parseUpdateIndex(body, indexUrl) : std::nullopt;
    if (entry) {
        requestManifest(interactive, *entry);
    } else {
        reportCheckFailure(interactive, status, QStringLiteral("无法读取更新索引，请联系发布方。"));
    }
}

// Gives an entry only when every tested field has the expected type and value. Text that is not a
// JSON object turns into an empty object and fails at the schema test.
std::optional<UpdateIndexEntry> AppUpdate::parseUpdateIndex(const QByteArray& body, const QUrl& indexUrl) {
    if (body.size() > kUpdateMetadataMaxBytes || indexUrl.hasQuery() ||
        indexUrl.path(QUrl::FullyDecoded) != QLatin1String(kUpdateIndexPath)) {
        return std::nullopt;
    }
    const QJsonObject index = QJsonDocument::fromJson(body).object();
    const QJsonValue schema = index.value(QLatin1String("schemaVersion"));
    if (!schema.isDouble() || schema.toDouble() != 1.0) return std::nullopt;
    const QJsonValue appId = index.value(QLatin1String("appId"));
    if (!appId.isString() || appId.toString() != QLatin1String(kUpdateAppId)) return std::nullopt;
    const QJsonValue channel = index.value(QLatin1String("channel"));
    if (!channel.isString() || channel.toString() != QLatin1String(kUpdateChannel)) return std::nullopt;
    const QString latest = index.value(QLatin1String("latestVersion")).toString();
    if (parseVersion(latest).isNull()) return std::nullopt;
    const QJsonValue platform = index.value(QLatin1String("files")).toObject().value(QLatin1String(kUpdatePlatformKey));
    if (!platform.isObject()) return std::nullopt;
    // Resolving replaces the last path segment: an index at /x/index.json with latest version
    // 1.4.0 gives /x/1.4.0/ followed by the manifest file name.
    const QUrl derived = indexUrl.resolved(QUrl(latest + QLatin1Char('/') + QLatin1String(kUpdateManifestFileName)));

    const QJsonObject entry = platform.toObject();
    const QJsonValue fileName = entry.value(QLatin1String("fileName"));
    if (!fileName.isString() || fileName.toString() != QLatin1String(kUpdateManifestFileName)) return std::nullopt;
    const QUrl url = parseSecureUrl(entry.value(QLatin1String("url")).toString());
    // The announced URL has to equal the derived one, so the index cannot place the manifest on
    // another host or under another version's folder.
    if (url.isEmpty() || url != derived) return std::nullopt;
    const QJsonValue size = entry.value(QLatin1String("size"));
    // The last test refuses fractions: for 512.5 toInteger() gives 0, which differs from 512.5.
    if (!size.isDouble() || size.toDouble() < 1 || size.toDouble() > kUpdateMetadataMaxBytes ||
        size.toDouble() != static_cast<double>(size.toInteger())) {
        return std::nullopt;
    }
    const QString sha256 = entry.value(QLatin1String("sha256")).toString();
    if (!isSha256Hex(sha256)) return std::nullopt;
    return UpdateIndexEntry{derived, QByteArray::fromHex(sha256.toLatin1()), size.toInteger()};
}

void AppUpdate::requestManifest(bool interactive, const UpdateIndexEntry& entry) {
    sendMetadataRequest(entry.manifestUrl, false, [this, interactive, entry](MetadataStatus status, QByteArray body) {
        onManifestReply(interactive, entry, status, body);
    });
}

void AppUpdate::onManifestReply(bool interactive, const UpdateIndexEntry& entry, MetadataStatus status,
                                const QByteArray& body) {
    // The announced length and digest are checked before a byte of the
    // body is parsed or its signature looked at.
    const bool acceptable = body.size() == entry.size &&
                            QCryptographicHash::hash(body, QCryptographicHash::Sha256) == entry.sha256;
    const std::optional<UpdateManifest> accepted =
        status == MetadataStatus::Ok && acceptable ? parseSignedManifest(body, trustedKeys(), nowUtc())
                                                   : std::nullopt;
    if (!accepted) {
        reportCheckFailure(interactive, status, QStringLiteral("无法验证更新清单，请联系发布方。"));
        return;
    }

    const QVersionNumber running = QVersionNumber::fromString(runningVersionText());
    const QString root = installRoot();
    // An older version is refused before checkAndRecordTrust is reached, so it leaves no record.
    // The running version itself passes the first test and still has to pass the second. A
    // portable copy has no root to keep a record in and is held to the version rule alone.
    const bool refused =
        accepted->version < running ||
        (!root.isEmpty() && !checkAndRecordTrust(*accepted, QDir(root).filePath(QLatin1String(kUpdateTrustFileName))));
    if (refused) {
        refreshHelpAction();
        if (interactive) {
            showMessage(mainWindow, QMessageBox::Warning, QStringLiteral("检查更新"),
                        QStringLiteral("无法确认更新版本或发布序号，已阻止更新。"));
        }
        return;
    }

    manifest = *accepted;
    // Parts compare as numbers, so 1.10.0 is newer than 1.9.3.
    const bool newer = manifest.version > running;
    availableVersion = newer ? manifest.version.toString() : QString();
    if (!root.isEmpty()) {
        QSettings settings(QDir(root).filePath(QLatin1String(kUpdateSettingsFileName)), QSettings::IniFormat);
        settings.setValue(QStringLiteral("lastAutoCheckVersion"), runningVersionText());
        // When nothing newer exists this stores an empty text, which overwrites the version left
        // by an earlier check.
        settings.setValue(QStringLiteral("availableVersion"), availableVersion);
        settings.sync();
    }
    refreshHelpAction();
    if (newer) {
        offerUpdate();
    } else if (interactive) {
        showMessage(mainWindow, QMessageBox::Information, QStringLiteral("检查更新"),
                    QStringLiteral("已是最新版本（%1）。").arg(runningVersionText()));
    }
}

// Failed means that no usable reply came. With TooLarge, or with Ok and refused content, the
// server did answer, so the caller's own text is shown instead of the network hint.
void AppUpdate::reportCheckFailure(bool interactive, MetadataStatus status, const QString& text) {
    refreshHelpAction();
    if (!interactive) return;
    showMessage(mainWindow, QMessageBox::Warning, QStringLiteral("检查更新"),
                status == MetadataStatus::Failed ? QStringLiteral("暂时无法连接更新服务，请检查网络后重试。") : text);
}
