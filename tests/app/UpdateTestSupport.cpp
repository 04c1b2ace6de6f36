#include "UpdateTestSupport.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QProgressDialog>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <stdexcept>

#include "ReleaseFixture.h"
#include "ReleaseSigning.h"

namespace fs = std::filesystem;

namespace tvtest {

QApplication& updateTestApplication() {
    // A test that made its application first (the main-window tests) keeps it.
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
    static int argc = 1;
    static char arg0[] = "test_app_update";
    static char* argv[] = {arg0, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

QString qpath(const fs::path& path) { return QString::fromStdString(path.string()); }

QByteArray testInstallerBytes() {
    QFile file(QStringLiteral(TV_TEST_INSTALLER_PATH));
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("test installer missing");
    return file.readAll();
}

ModalAnswerer::ModalAnswerer() {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this]() { poll(); });
    timer_.start();
}

ModalAnswerer::~ModalAnswerer() { timer_.stop(); }

bool ModalAnswerer::sawText(const QString& text) const { return count(text) > 0; }

int ModalAnswerer::count(const QString& text) const {
    int n = 0;
    for (const SeenBox& box : seen_) n += box.text == text ? 1 : 0;
    return n;
}

void ModalAnswerer::poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || qobject_cast<QProgressDialog*>(modal) != nullptr || !modal->isVisible()) return;
    SeenBox box;
    box.objectName = modal->objectName();
    box.title = modal->windowTitle();
    QList<QAbstractButton*> buttons;
    if (auto* message = qobject_cast<QMessageBox*>(modal)) {
        box.text = message->text();
        box.informativeText = message->informativeText();
        box.detailedText = message->detailedText();
        buttons = message->buttons();
    } else if (auto* dialogButtons = modal->findChild<QDialogButtonBox*>()) {
        buttons = dialogButtons->buttons();
    }
    for (QAbstractButton* button : buttons) {
        if (button->text() == QLatin1String("Show Details...") || button->text() == QLatin1String("Hide Details...")) {
            continue;
        }
        box.buttons << button->text();
        box.enabled << button->isEnabled();
    }
    QString choice = policy ? policy(box) : QString();
    if (choice.isEmpty()) {
        choice = box.buttons.contains(QStringLiteral("下载并安装")) ? QStringLiteral("下载并安装") : box.buttons.value(0);
    }
    seen_.push_back(box);
    for (QAbstractButton* button : buttons) {
        if (button->text() == choice) {
            button->click();
            return;
        }
    }
    if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
}

ReleaseServer::ReleaseServer() {
    updateTestApplication();
    root_ = dir_ / "root";
    fs::create_directories(root_);
    base_ = startReleaseServer(process_, QStringLiteral(TV_RELEASE_SERVER_PATH), qpath(root_), qpath(dir_.path()));
    if (base_.isEmpty()) throw std::runtime_error("the release server did not start");
}

ReleaseServer::~ReleaseServer() {
    process_.closeWriteChannel();
    if (!process_.waitForFinished(5000)) process_.kill();
    process_.waitForFinished(5000);
}

void ReleaseServer::publish(const QString& version, qint64 revision, const QByteArray& installer,
                            const tv::os::P256PrivateKey* key, const QString& expires) {
    const fs::path source = dir_ / "TarveloSetup.exe";
    writeFile(source, installer.toStdString());
    ReleaseRequest request;
    request.root = qpath(root_);
    request.base = base_;
    request.version = version;
    request.revision = revision;
    request.expiresUtc = expires;
    request.installerPath = qpath(source);
    request.notes = QStringLiteral("修复若干问题");
    QString error;
    QStringList written;
    if (!publishRelease(request, key != nullptr ? *key : trustedSigningKey(), error, written)) {
        throw std::runtime_error("publish: " + error.toStdString());
    }
}

fs::path ReleaseServer::releaseFile(const QString& version, const QString& name) const {
    return root_ / "apps" / "tarvelo_sign" / version.toStdString() / name.toStdString();
}

QByteArray ReleaseServer::log() {
    log_ += process_.readAllStandardOutput();
    return log_;
}

int ReleaseServer::requests(const QByteArray& path) { return static_cast<int>(log().count("GET " + path + " ")); }

void UpdateTestWindow::closeEvent(QCloseEvent* event) {
    ++closeRequests;
    QMainWindow::closeEvent(event);
}

InstalledCopy::InstalledCopy(const QString& indexUrl, bool installed) : indexUrl_(indexUrl) {
    updateTestApplication();
    root_ = dir_ / "Programs" / "Tarvelo";
    fs::create_directories(root_);
    const QString root = qpath(root_);
    AppUpdate::setInstallRootSource([root, installed]() { return installed ? root : QString(); });
    *now_ = QDateTime();
    setWatchdogMs(15000);
}

void InstalledCopy::setWatchdogMs(int ms) {
    std::shared_ptr<QDateTime> now = now_;
    AppUpdate::setTestOverrides(AppUpdate::TestOverrides{
        indexUrl_, publicKeyHex(trustedSigningKey()), ms,
        [now]() { return now->isValid() ? *now : QDateTime::currentDateTimeUtc(); }});
}

InstalledCopy::~InstalledCopy() {
    AppUpdate::setInstallRootSource({});
    AppUpdate::setTestOverrides(std::nullopt);
}

}  // namespace tvtest
