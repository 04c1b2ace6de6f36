// tarvelo-release-server: the HTTPS server the updater talks to, serving a
// release folder written by tarvelo-release-sign.
//
//   tarvelo-release-server --root DIR --cert CERT.pem --key KEY.pem
//       --listen 127.0.0.1:0
//
// 1. The first line on standard output is "listening https://HOST:PORT";
//    then one line per request: method, target, status and the User-Agent.
// 2. GET serves the exact bytes of a regular file under DIR (200) and answers
//    404 for anything else: "..", a name starting with ".", a link that leaves
//    DIR, a folder, a missing file. Other methods get 405.
// 3. No redirect is ever sent unless DIR/.redirects names the path: lines of
//    "<path> <location>" give a 302 to that location.
// 4. Paths listed in DIR/.stall (one per line) get the 200 headers and then
//    nothing: the connection is held open until the client gives up.
// 5. Every answer closes the connection. The server stops on SIGTERM, SIGINT,
//    or when its standard input closes.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QPointer>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTextStream>
#include <QUrl>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace {

// Caps a head that has no blank line yet: 16384 bytes still wait for more, 16385 are answered with
// 431.
constexpr qsizetype kMaxRequestHeaderBytes = 16384;
// Both the size of one read from the file and the level below which the socket's queue is
// refilled. With just under 256 KiB queued one more read is added, so a large file has less than
// 512 KiB queued at a time.
constexpr qint64 kSendChunkBytes = 256 * 1024;

// Global because a signal handler is given no context: the handler writes to [1], the event loop
// watches [0]. main opens the pipe before it installs the handler.
int signalPipe[2] = {-1, -1};

void onStopSignal(int) {
    const char byte = 1;
    // write() may be called from a signal handler, Qt's functions may not. The pipe is
    // non-blocking, so a full one cannot hang the handler, and a byte lost that way does no harm
    // because the unread ones already wake the loop.
    [[maybe_unused]] const ssize_t ignored = ::write(signalPipe[1], &byte, 1);
}

void printLine(const QString& line) {
    QTextStream out(stdout);
    out << line << "\n";
    // Both buffers are emptied, the stream's own and the C library's. The latter holds lines back
    // when standard output is a pipe, and a parent waiting for the "listening" line would then
    // wait on.
    out.flush();
    std::fflush(stdout);
}

// Lines of a control file in the root, split at the first run of spaces.
QList<QStringList> controlLines(const QString& root, const QString& name) {
    // Read afresh for each request, so an edit takes effect without a restart. A file that cannot
    // be opened counts as empty. Lines starting with # are skipped, and every run of spaces
    // separates a field, so "/a /b x" gives three.
    QList<QStringList> lines;
    QFile file(QDir(root).filePath(name));
    if (!file.open(QIODevice::ReadOnly)) return lines;
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
        lines << line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    }
    return lines;
}

// One connection: read the request head, answer, close.
class Connection {
public:
    Connection(QSslSocket* socket, QString root) : socket_(socket), root_(std::move(root)) {}

    void onReadyRead() {
        // Once the answer has begun, further bytes are read and dropped, so a second request on
        // the same connection gets no answer.
        if (answered_) {
            socket_->readAll();
            return;
        }
        head_ += socket_->readAll();
        const qsizetype end = head_.indexOf("\r\n\r\n");
        if (end < 0) {
            if (head_.size() > kMaxRequestHeaderBytes) respondStatus(431, "Request Header Fields Too Large", {}, {});
            return;
        }
        handle(head_.left(end));
    }

    // Sends the file piece by piece: handle calls it once to start, then the socket's bytesWritten
    // signal calls it as the queue drains. Without a body_, as for a status answer or a stalled
    // path, it does nothing.
    void onBytesWritten() {
        if (!body_ || !body_->isOpen()) return;
        while (socket_->bytesToWrite() < kSendChunkBytes) {
            const QByteArray chunk = body_->read(kSendChunkBytes);
            if (chunk.isEmpty()) {
                // An empty read ends the transfer. body_ is released first so that later
                // bytesWritten signals return at once, and disconnectFromHost still sends what is
                // queued before it closes.
                body_.reset();
                socket_->disconnectFromHost();
                return;
            }
            socket_->write(chunk);
        }
    }

private:
    void handle(const QByteArray& head) {
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        method_ = QString::fromLatin1(requestLine.value(0));
        target_ = QString::fromLatin1(requestLine.value(1));
        // The User-Agent is looked up before the checks below, so that 400 and 405 answers are
        // logged with it too. If it is sent twice, the last one counts.
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == "user-agent") {
                userAgent_ = QString::fromLatin1(line.mid(colon + 1).trimmed());
            }
        }
        // The request line must split into exactly three parts at single spaces; "GET  /a
        // HTTP/1.1" with two spaces gives four and is answered with 400.
        if (requestLine.size() != 3 || !target_.startsWith(QLatin1Char('/'))) {
            respondStatus(400, "Bad Request", {}, {});
            return;
        }
        if (method_ != QLatin1String("GET")) {
            respondStatus(405, "Method Not Allowed", {}, {});
            return;
        }

        // The path alone, decoded, in the form the control files name it.
        QString encodedPath = target_;
        encodedPath.truncate(encodedPath.indexOf(QLatin1Char('?')) < 0 ? encodedPath.size()
                                                                        : encodedPath.indexOf(QLatin1Char('?')));
        // Decoded once, before the control files and resolve see it, so "%2e%2e" is judged there
        // as "..".
        const QString path = QUrl::fromPercentEncoding(encodedPath.toLatin1());

        // Redirects come before the file lookup, so a listed path needs no file behind it and wins
        // over one that exists.
        for (const QStringList& redirect : controlLines(root_, QStringLiteral(".redirects"))) {
            if (redirect.size() >= 2 && redirect[0] == path) {
                respondStatus(302, "Found", {{"Location", redirect[1].toUtf8()}}, {});
                return;
            }
        }

        const QString file = resolve(path);
        if (file.isEmpty()) {
            respondStatus(404, "Not Found", {}, {});
            return;
        }
        body_ = std::make_unique<QFile>(file);
        if (!body_->open(QIODevice::ReadOnly)) {
            body_.reset();
            respondStatus(404, "Not Found", {}, {});
            return;
        }
        const QByteArray length = QByteArray::number(body_->size());
        bool stall = false;
        // Only a path whose file was opened gets here, so a .stall entry for a missing file still
        // ends in 404.
        for (const QStringList& entry : controlLines(root_, QStringLiteral(".stall"))) {
            stall = stall || entry.value(0) == path;
        }
        writeHead(200, "OK", {{"Content-Length", length}, {"Content-Type", contentType(file)}});
        log(stall ? QStringLiteral("200 stalled") : QStringLiteral("200"));
        if (stall) {
            body_.reset();  // headers only; the socket stays open until the client leaves
            return;
        }
        onBytesWritten();
    }

    // The canonical file under the root that path names, or empty: every
    // segment must be a plain name (no "..", ".", hidden or empty name), and
    // the file, links resolved, must be a regular file inside the root.
    QString resolve(const QString& path) const {
        if (path.contains(QChar(0)) || path.contains(QLatin1Char('\\'))) return {};
        // mid(1) drops the leading slash: "/a/b.json" gives "a" and "b.json", while "/" alone
        // gives one empty segment and is refused, as is a doubled or trailing slash.
        const QStringList segments = path.mid(1).split(QLatin1Char('/'));
        for (const QString& segment : segments) {
            if (segment.isEmpty() || segment.startsWith(QLatin1Char('.'))) return {};
        }
        const QString canonicalRoot = QFileInfo(root_).canonicalFilePath();
        const QString canonical = QFileInfo(QDir(root_).filePath(segments.join(QLatin1Char('/')))).canonicalFilePath();
        // canonicalFilePath is empty for a path that does not exist. The added slash keeps a
        // sibling out: with the root /srv/rel, /srv/rel-old/x starts with the root's text but not
        // with "/srv/rel/".
        if (canonicalRoot.isEmpty() || canonical.isEmpty() ||
            !canonical.startsWith(canonicalRoot + QLatin1Char('/')) || !QFileInfo(canonical).isFile()) {
            return {};
        }
        return canonical;
    }

    static QByteArray contentType(const QString& file) {
        return file.endsWith(QLatin1String(".json")) ? "application/json" : "application/octet-stream";
    }

    void writeHead(int status, const char* reason, const QList<QPair<QByteArray, QByteArray>>& headers) {
        answered_ = true;
        QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
        for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
        head += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
        socket_->write(head);
    }

    void respondStatus(int status, const char* reason, const QList<QPair<QByteArray, QByteArray>>& headers,
                       const QByteArray& body) {
        QList<QPair<QByteArray, QByteArray>> all = headers;
        all.append({"Content-Length", QByteArray::number(body.size())});
        writeHead(status, reason, all);
        socket_->write(body);
        log(QString::number(status));
        socket_->disconnectFromHost();
    }

    void log(const QString& outcome) const {
        // One arg() call with four strings fills all the markers in a single pass; in chained
        // calls a "%20" inside the target could be taken for a marker itself.
        printLine(QStringLiteral("%1 %2 %3 User-Agent: %4").arg(method_, target_, outcome, userAgent_));
    }

    // Not an owner: the socket's signal connections keep this object alive, so the link back only
    // observes and turns null when the socket is destroyed.
    QPointer<QSslSocket> socket_;
    QString root_;
    QByteArray head_;
    bool answered_ = false;
    QString method_;
    QString target_;
    QString userAgent_;
    std::unique_ptr<QFile> body_;
};

bool parseListen(const QString& text, QHostAddress& address, quint16& port) {
    // The last colon splits, so an IPv6 address may hold colons of its own: "[::1]:8443" gives
    // "::1" once the brackets go, and 8443. ":8443" has no host and is refused.
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0) return false;
    QString host = text.left(colon);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) host = host.mid(1, host.size() - 2);
    bool ok = false;
    const uint value = text.mid(colon + 1).toUInt(&ok);
    // Only literal addresses parse; a host name such as "localhost" fails in setAddress. port is
    // written only when every part is good.
    if (!ok || value > 65535 || !address.setAddress(host)) return false;
    port = static_cast<quint16>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Serves a Tarvelo release folder over HTTPS."));
    parser.addHelpOption();
    const QCommandLineOption rootOption(QStringLiteral("root"), QStringLiteral("Release folder."),
                                        QStringLiteral("DIR"));
    const QCommandLineOption certOption(QStringLiteral("cert"), QStringLiteral("PEM certificate of the server."),
                                        QStringLiteral("CERT.pem"));
    const QCommandLineOption keyOption(QStringLiteral("key"), QStringLiteral("PEM private key of the certificate."),
                                       QStringLiteral("KEY.pem"));
    const QCommandLineOption listenOption(QStringLiteral("listen"),
                                          QStringLiteral("Address and port; port 0 picks a free one."),
                                          QStringLiteral("HOST:PORT"), QStringLiteral("127.0.0.1:0"));
    parser.addOptions({rootOption, certOption, keyOption, listenOption});
    parser.process(app);

    QTextStream err(stderr);
    if (!parser.isSet(rootOption) || !parser.isSet(certOption) || !parser.isSet(keyOption)) {
        err << "tarvelo-release-server: --root, --cert and --key are required\n";
        return 2;
    }
    const QString root = parser.value(rootOption);
    if (!QFileInfo(root).isDir()) {
        err << "tarvelo-release-server: " << root << " is not a folder\n";
        return 1;
    }
    QHostAddress address;
    quint16 port = 0;
    if (!parseListen(parser.value(listenOption), address, port)) {
        err << "tarvelo-release-server: --listen must be HOST:PORT\n";
        return 2;
    }

    QFile certFile(parser.value(certOption));
    QFile keyFile(parser.value(keyOption));
    if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
        err << "tarvelo-release-server: cannot read the certificate or its key\n";
        return 1;
    }
    const QList<QSslCertificate> chain = QSslCertificate::fromData(certFile.readAll(), QSsl::Pem);
    const QByteArray keyPem = keyFile.readAll();
    // A QSslKey built for the wrong algorithm comes out null, so EC is tried first and RSA second;
    // null after both means no usable key.
    QSslKey key(keyPem, QSsl::Ec, QSsl::Pem);
    if (key.isNull()) key = QSslKey(keyPem, QSsl::Rsa, QSsl::Pem);
    if (chain.isEmpty() || key.isNull()) {
        err << "tarvelo-release-server: the certificate or its key is not readable PEM\n";
        return 1;
    }

    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificateChain(chain);
    tls.setPrivateKey(key);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);

    QSslServer server;
    server.setSslConfiguration(tls);
    server.setHandshakeTimeout(10000);
    QObject::connect(&server, &QTcpServer::pendingConnectionAvailable, &server, [&server, root]() {
        while (QTcpSocket* plain = server.nextPendingConnection()) {
            auto* socket = qobject_cast<QSslSocket*>(plain);
            if (socket == nullptr) {
                plain->deleteLater();
                continue;
            }
            // Held by the two lambdas below, which live as long as the socket: when a disconnect
            // deletes the socket, its signal connections go and the Connection with them.
            auto connection = std::make_shared<Connection>(socket, root);
            QObject::connect(socket, &QSslSocket::readyRead, socket, [connection]() { connection->onReadyRead(); });
            QObject::connect(socket, &QSslSocket::bytesWritten, socket,
                             [connection]() { connection->onBytesWritten(); });
            QObject::connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
            // Data that arrived with the handshake is already buffered.
            if (socket->bytesAvailable() > 0) connection->onReadyRead();
        }
    });
    if (!server.listen(address, port)) {
        err << "tarvelo-release-server: cannot listen on " << parser.value(listenOption) << ": "
            << server.errorString() << "\n";
        return 1;
    }

    // Stop on a signal through a pipe the event loop watches, and when the
    // parent closes our standard input.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // A signal that comes before exec() is not lost: its byte stays in the pipe, and the notifier
    // fires once the loop runs.
    QSocketNotifier stopNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    QSocketNotifier stdinNotifier(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&stdinNotifier, &QSocketNotifier::activated, &app, [&stdinNotifier, &app]() {
        char buffer[256];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // Input that arrives is read and thrown away; only end of file (0) or a real error stops
        // the server. /dev/null as standard input is at its end from the start, so the server
        // would stop at once.
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
            stdinNotifier.setEnabled(false);
            app.quit();
        }
    });

    const QString host = server.serverAddress().protocol() == QAbstractSocket::IPv6Protocol
                             ? QLatin1Char('[') + server.serverAddress().toString() + QLatin1Char(']')
                             : server.serverAddress().toString();
    // Printed once the port is bound and the ways to stop are in place, so a parent may connect or
    // send a signal as soon as it reads the line. serverPort gives the port in use where 0 was
    // asked for.
    printLine(QStringLiteral("listening https://%1:%2").arg(host).arg(server.serverPort()));
    return app.exec();
}
