/*
 * Runs the release server as a child process over a temporary root and talks to it over TLS, to
 * check what it serves, refuses, redirects, stalls and logs, and how it stops. The fixture starts
 * the server before each test and keeps its port, base address and collected log. Where a test
 * needs a release, sign() runs the signing tool on the same root, so the files it wrote are read
 * back through the server. rawRequest sends a request line exactly as given, while fetch goes
 * through Qt's network stack.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>
#include <filesystem>
#include <memory>

#include "ReleaseFixture.h"
#include "ReleaseSigning.h"
#include "TestSupport.h"
#include "app/AppUpdate.h"

namespace {

namespace fs = std::filesystem;

QString qpath(const fs::path& path) { return QString::fromStdString(path.string()); }

// QCoreApplication keeps references to argc and argv, so both are static and outlive this
// function. The object is created on the first call and is not deleted; later calls return the
// same one, since a process may hold only one. Qt's event loops need it to exist.
QCoreApplication& application() {
    static int argc = 1;
    static char arg0[] = "test_app";
    static char* argv[] = {arg0, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return *app;
}

// status stays 0 when no status line arrived, so a failed connection cannot pass for an answer.
// head ends just before the blank line and body starts just after it.
struct HttpAnswer {
    int status = 0;
    QByteArray head;
    QByteArray body;
    bool closed = false;  // the server closed the connection
};

// One request written byte for byte (so "..", "%2e" and odd methods reach the
// server unchanged), read until the server closes or waitMs pass.
HttpAnswer rawRequest(quint16 port, const QByteArray& requestLine, int waitMs = 10000) {
    // The socket is declared before the loop and so destroyed after it. The handlers have the loop
    // as their context object, so they are already disconnected when the socket closes in its
    // destructor and cannot touch dead locals.
    QSslSocket socket;
    HttpAnswer answer;
    QByteArray received;
    QEventLoop loop;
    // The request can go out only once the handshake is done. It carries no "Connection: close",
    // so a close after the answer is the server's own doing.
    QObject::connect(&socket, &QSslSocket::encrypted, &loop, [&] {
        socket.write(requestLine + "\r\nHost: 127.0.0.1\r\nUser-Agent: Tarvelo/1.1.2\r\n\r\n");
    });
    QObject::connect(&socket, &QSslSocket::readyRead, &loop, [&] { received += socket.readAll(); });
    QObject::connect(&socket, &QSslSocket::disconnected, &loop, [&] {
        answer.closed = true;
        loop.quit();
    });
    // A close by the peer can arrive as an error as well as a disconnect, and both count as
    // closed. Any other error, such as a refused connection, just ends the wait here.
    QObject::connect(&socket, &QSslSocket::errorOccurred, &loop, [&](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::RemoteHostClosedError) answer.closed = true;
        loop.quit();
    });
    // The limit covers the whole exchange, handshake included, not the gap between two reads. When
    // it fires first, closed is still false, which is how a held connection is told from a
    // finished one.
    QTimer::singleShot(waitMs, &loop, &QEventLoop::quit);
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    loop.exec();
    // Takes whatever was still buffered when the loop quit.
    received += socket.readAll();
    // Without a blank line everything received counts as head. "HTTP/1.1 404 Not Found" is split
    // at its spaces, so value(1) is "404"; for an empty answer value(1) is an empty array and
    // toInt() gives 0.
    const qsizetype end = received.indexOf("\r\n\r\n");
    answer.head = end < 0 ? received : received.left(end);
    answer.body = end < 0 ? QByteArray() : received.mid(end + 4);
    answer.status = answer.head.split(' ').value(1).toInt();
    return answer;
}

// A GET as the updater sends it: User-Agent, no cache, no redirect followed.
struct Fetched {
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int status = 0;
    QByteArray body;
};

// Makes the asynchronous get() a blocking call by running a local event loop until the reply has
// finished. The HTTP status is handed back for the test to judge.
Fetched fetch(QNetworkAccessManager& network, const QUrl& url) {
    QNetworkRequest request(url);
    request.setRawHeader("User-Agent", "Tarvelo/1.1.2");
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // A server that stops sending makes the reply finish with an error after 10 seconds, so the
    // loop below still ends.
    request.setTransferTimeout(10000);
    std::unique_ptr<QNetworkReply> reply(network.get(request));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    // Without an HTTP answer the status attribute is invalid and toInt() gives 0. The values are
    // copied out before the unique_ptr deletes the reply.
    return {reply->error(), reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
}

// A release folder, its server process and the signing key file.
class ReleaseServerTest : public ::testing::Test {
protected:
    // A failed ASSERT in here skips the test body, but TearDown still runs and stops a server that
    // did start.
    void SetUp() override {
        application();
        root_ = dir_ / "root";
        fs::create_directories(root_);
        tvtest::writeFile(dir_ / "sign.pem", tvtest::trustedSigningKey().toPem());
        // 26 bytes of script and 300000 of filler make 300026 bytes, far more than the 16384 one
        // TLS record can hold, so the download arrives in pieces.
        installer_ = QByteArray("#!/bin/sh\necho installing\n") + QByteArray(300000, 'i');
        tvtest::writeFile(dir_ / "TarveloSetup.exe", installer_.toStdString());
        // The certificate goes into dir_, beside root_ and not inside it, so it is not among the
        // files to be served.
        base_ = tvtest::startReleaseServer(server_, QStringLiteral(TV_RELEASE_SERVER_PATH), qpath(root_), qpath(dir_.path()));
        ASSERT_FALSE(base_.isEmpty());
        port_ = static_cast<quint16>(QUrl(base_).port());
        ASSERT_NE(port_, 0);
    }

    // Closing standard input asks the server to stop. If it has not ended after 5 seconds it is
    // killed, and the second wait collects it; after a normal exit that wait returns at once. A
    // test that already ended the server skips all of this.
    void TearDown() override {
        if (server_.state() != QProcess::NotRunning) {
            server_.closeWriteChannel();
            if (!server_.waitForFinished(5000)) server_.kill();
            server_.waitForFinished(5000);
        }
    }

    // The defaults describe a release the signer accepts, so a test passes only the options it
    // wants to change. The running server's address goes in as the base, so SetUp must have
    // started it first, and the addresses in the signed files lead back to it.
    tvtest::ProcessResult sign(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv = {TV_RELEASE_SIGN_PATH,
                                         "--key", (dir_ / "sign.pem").string(),
                                         "--root", root_.string(),
                                         "--base", base_.toStdString(),
                                         "--installer", (dir_ / "TarveloSetup.exe").string(),
                                         "--version", "1.2.0",
                                         "--revision", "3",
                                         "--expires", "2030-01-01T00:00:00Z",
                                         "--notes", "新版本"};
        argv.insert(argv.end(), extra.begin(), extra.end());  // a repeated option: the last value wins
        return tvtest::runProcess(argv);
    }

    // The server's request lines so far.
    QByteArray serverLog() {
        // Waits up to 200 ms for lines still on their way. Reading drains the process's buffer, so
        // log_ keeps what earlier calls have read.
        server_.waitForReadyRead(200);
        log_ += server_.readAllStandardOutput();
        return log_;
    }

    // Declared before server_, so it is destroyed after the process that works on its files.
    tvtest::TempDir dir_;
    fs::path root_;
    QByteArray installer_;
    QProcess server_;
    quint16 port_ = 0;
    QString base_;
    QByteArray log_;
};

TEST_F(ReleaseServerTest, ServesTheSignedReleaseByteForByte) {
    const tvtest::ProcessResult signing = sign();
    ASSERT_EQ(signing.exitCode, 0) << signing.output;
    const fs::path app = root_ / "apps" / "tarvelo_sign";
    const QString indexUrl = base_ + QStringLiteral("/apps/tarvelo_sign/latest.json");

    // Only the index address is built by hand. The index names the manifest and the manifest names
    // the installer, so a wrong address in either file shows up as a failed fetch.
    QNetworkAccessManager network;
    const Fetched index = fetch(network, QUrl(indexUrl));
    ASSERT_EQ(index.error, QNetworkReply::NoError);
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.body.toStdString(), tvtest::readFile(app / "latest.json"));
    // The index passes the update check's own index rules.
    EXPECT_TRUE(AppUpdate::parseUpdateIndex(index.body, QUrl(indexUrl)));

    // A missing key gives an undefined value and then an empty object, so a malformed index leads
    // to failed expectations below and not to a crash.
    const QJsonObject entry = QJsonDocument::fromJson(index.body)
                                  .object()
                                  .value(QStringLiteral("files"))
                                  .toObject()
                                  .value(QLatin1String(kUpdatePlatformKey))
                                  .toObject();
    const Fetched manifestBody = fetch(network, QUrl(entry.value(QStringLiteral("url")).toString()));
    EXPECT_EQ(manifestBody.status, 200);
    EXPECT_EQ(manifestBody.body.toStdString(), tvtest::readFile(app / "1.2.0" / "update-stable.json"));
    EXPECT_EQ(manifestBody.body.size(), entry.value(QStringLiteral("size")).toInteger());
    EXPECT_EQ(QCryptographicHash::hash(manifestBody.body, QCryptographicHash::Sha256).toHex(),
              entry.value(QStringLiteral("sha256")).toString().toLatin1());

    // This check uses the real clock and not manifestTestNow(), so the default --expires in sign()
    // must lie in the future.
    const std::optional<UpdateManifest> manifest = AppUpdate::parseSignedManifest(
        manifestBody.body, tvtest::publicKeyHex(tvtest::trustedSigningKey()), QDateTime::currentDateTimeUtc());
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->version, QVersionNumber(1, 2, 0));
    EXPECT_EQ(manifest->revision, 3);
    EXPECT_EQ(manifest->notes, QStringLiteral("新版本"));
    EXPECT_EQ(manifest->size, installer_.size());
    EXPECT_EQ(manifest->sha256, QCryptographicHash::hash(installer_, QCryptographicHash::Sha256));

    const Fetched installer = fetch(network, manifest->url);
    EXPECT_EQ(installer.status, 200);
    EXPECT_EQ(installer.body, installer_);

    const QByteArray log = serverLog();
    for (const char* path : {"/apps/tarvelo_sign/latest.json", "/apps/tarvelo_sign/1.2.0/update-stable.json",
                             "/apps/tarvelo_sign/1.2.0/TarveloSetup.exe"}) {
        EXPECT_TRUE(log.contains(QByteArray("GET ") + path + " 200 User-Agent: Tarvelo/1.1.2")) << path << "\n"
                                                                                               << log.constData();
    }
}

TEST_F(ReleaseServerTest, AnswersNotFoundOutsideTheRootAndForHiddenFiles) {
    tvtest::writeFile(dir_ / "secret.pem", "outside the root");
    tvtest::writeFile(root_ / "inside.json", "{}");
    tvtest::writeFile(root_ / ".redirects", "");
    // create_symlink makes no parent directories, so apps must exist before a link is put into it.
    fs::create_directories(root_ / "apps");
    // The links differ in where they end: out and escape.json lead out of the root, alias.json
    // stays within it.
    fs::create_symlink(dir_.path(), root_ / "apps" / "out");
    fs::create_symlink(dir_ / "secret.pem", root_ / "escape.json");
    fs::create_symlink(root_ / "inside.json", root_ / "alias.json");

    struct Case {
        const char* request;
        int status;
    };
    // "/apps/%2E%2E/%2E%2E/secret.pem" climbs from apps to the root and then to dir_, where
    // secret.pem does exist, so its 404 comes from the server's refusal and not from a missing
    // file. The same holds for the two links that leave the root and for .redirects, which exists
    // but is hidden. A directory gives 404 as well, not a listing.
    const Case cases[] = {
        {"GET /inside.json HTTP/1.1", 200},
        {"GET /alias.json HTTP/1.1", 200},  // a link that stays inside the root
        {"GET /inside.json?x=1 HTTP/1.1", 200},
        {"GET /apps/../secret.pem HTTP/1.1", 404},
        {"GET /../secret.pem HTTP/1.1", 404},
        {"GET /apps/%2e%2e/secret.pem HTTP/1.1", 404},
        {"GET /apps/%2E%2E/%2E%2E/secret.pem HTTP/1.1", 404},
        {"GET /apps/out/secret.pem HTTP/1.1", 404},
        {"GET /escape.json HTTP/1.1", 404},
        {"GET /.redirects HTTP/1.1", 404},
        {"GET /apps HTTP/1.1", 404},
        {"GET / HTTP/1.1", 404},
        {"GET //inside.json HTTP/1.1", 404},
        {"GET /missing.json HTTP/1.1", 404},
        {"GET /inside.json%00.txt HTTP/1.1", 404},
        {"POST /inside.json HTTP/1.1", 405},
        {"GET inside.json HTTP/1.1", 400},
    };
    for (const Case& c : cases) {
        const HttpAnswer answer = rawRequest(port_, c.request);
        EXPECT_EQ(answer.status, c.status) << c.request;
        // A server that kept the connection open would hold rawRequest for its full 10 seconds and
        // leave closed false.
        EXPECT_TRUE(answer.closed) << c.request;
        if (c.status == 200) {
            EXPECT_EQ(answer.body, "{}") << c.request;
        } else {
            // The status alone would not show an error page that still carries the file's
            // contents.
            EXPECT_FALSE(answer.body.contains("outside the root")) << c.request;
        }
    }
}

TEST_F(ReleaseServerTest, RedirectsOnlyWhatTheRedirectFileNames) {
    tvtest::writeFile(root_ / "a.json", "{\"a\":1}");
    EXPECT_EQ(rawRequest(port_, "GET /a.json HTTP/1.1").status, 200);

    // The file appears while the server is running and the next request already obeys it, so
    // reading it only at start-up would fail here. A rule is a path, a space and the target;
    // nothing connects to port 1, because neither client follows the redirect.
    tvtest::writeFile(root_ / ".redirects", "# moved\n/a.json https://127.0.0.1:1/b.json\n");
    const HttpAnswer moved = rawRequest(port_, "GET /a.json HTTP/1.1");
    EXPECT_EQ(moved.status, 302);
    EXPECT_TRUE(moved.head.contains("\r\nLocation: https://127.0.0.1:1/b.json")) << moved.head.constData();

    // The updater's metadata requests follow no redirect: the 302 is the answer.
    QNetworkAccessManager network;
    const Fetched fetched = fetch(network, QUrl(base_ + QStringLiteral("/a.json")));
    EXPECT_EQ(fetched.status, 302);
}

TEST_F(ReleaseServerTest, StalledPathSendsHeadersAndHoldsTheConnection) {
    tvtest::writeFile(root_ / "slow.json", "{\"slow\":true}");
    tvtest::writeFile(root_ / ".stall", "/slow.json\n");
    // The timer is what ends this request, so 1000 ms replaces the default 10 seconds to keep the
    // test short.
    const HttpAnswer answer = rawRequest(port_, "GET /slow.json HTTP/1.1", 1000);
    EXPECT_EQ(answer.status, 200);
    // {"slow":true} is 13 bytes: the full length is announced although no byte of the body
    // follows.
    EXPECT_TRUE(answer.head.contains("Content-Length: 13")) << answer.head.constData();
    EXPECT_TRUE(answer.body.isEmpty());
    EXPECT_FALSE(answer.closed) << "the server must hold a stalled connection open";
    EXPECT_TRUE(serverLog().contains("GET /slow.json 200 stalled"));
}

TEST_F(ReleaseServerTest, StopsWhenStandardInputClosesOrOnSigterm) {
    server_.closeWriteChannel();
    ASSERT_TRUE(server_.waitForFinished(10000));
    EXPECT_EQ(server_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(server_.exitCode(), 0);

    QProcess second;
    // The first server has ended by now, so the same program and arguments can be used again.
    second.start(server_.program(), server_.arguments());
    ASSERT_TRUE(second.waitForStarted(10000));
    // The first output shows that the server is up. A SIGTERM sent earlier could reach a process
    // not yet ready to handle it, which would then end as a crash and not with code 0.
    ASSERT_TRUE(second.waitForReadyRead(10000));
    second.terminate();
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
}

TEST_F(ReleaseServerTest, SignerRefusesWhatTheUpdaterWouldRefuseAndWritesNothing) {
    struct Case {
        const char* name;
        std::vector<std::string> extra;
    };
    // The options in a row come after the defaults in sign() and override them, so a row breaks
    // one rule of an otherwise good release. 9007199254740992 is one above the highest accepted
    // revision, and tls.crt is the certificate that SetUp left in dir_, a PEM file but no private
    // key.
    const Case cases[] = {
        {"two-part version", {"--version", "1.2"}},
        {"leading zero", {"--version", "1.02.0"}},
        {"revision 0", {"--revision", "0"}},
        {"revision 2^53", {"--revision", "9007199254740992"}},
        {"revision not a number", {"--revision", "three"}},
        {"expired", {"--expires", "2020-01-01T00:00:00Z"}},
        {"expiry with an offset", {"--expires", "2030-01-01T00:00:00+00:00"}},
        {"plain http base", {"--base", "http://127.0.0.1:1"}},
        {"base with a path", {"--base", "https://127.0.0.1:1/sub"}},
        {"missing installer", {"--installer", "/nonexistent/TarveloSetup.exe"}},
        {"notes beyond the payload limit", {"--notes", std::string(40000, 'n')}},
        {"not a key", {"--key", (dir_ / "tls.crt").string()}},
    };
    for (const Case& c : cases) {
        const tvtest::ProcessResult result = sign(c.extra);
        EXPECT_NE(result.exitCode, 0) << c.name << "\n" << result.output;
        // The rows share one root, so a file left by one of them would fail the later ones too.
        // The path of latest.json holds no version, so it also catches a write made under an
        // overridden version.
        EXPECT_FALSE(fs::exists(root_ / "apps" / "tarvelo_sign" / "latest.json")) << c.name;
        EXPECT_FALSE(fs::exists(root_ / "apps" / "tarvelo_sign" / "1.2.0" / "update-stable.json")) << c.name;
    }
}

}  // namespace
