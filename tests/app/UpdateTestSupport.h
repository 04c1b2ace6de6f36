#pragma once

// The updater's test bench: a real release server process over a release
// folder, a main window that stands in for the workbench's (its block
// reason, snapshot and restore are what the test sets), an install root of
// the test's own and an answerer of the updater's modal boxes.

#include <QApplication>
#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QMainWindow>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "TestSupport.h"
#include "app/AppUpdate.h"
#include "platform/os/EcdsaP256.h"

namespace tvtest {

QApplication& updateTestApplication();

// Runs the event loop until done() holds or timeoutMs pass; returns done().
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 20000);

QString qpath(const std::filesystem::path& path);

// The built test installer (an ELF with the version note of 1.2.0).
QByteArray testInstallerBytes();

// One modal box or dialog as it was shown.
struct SeenBox {
    QString objectName;
    QString title;
    QString text;
    QString informativeText;
    QString detailedText;
    QStringList buttons;   // texts, in the order the box lays them out
    QList<bool> enabled;
};

// Answers every modal box the updater shows: records it and clicks the
// button the policy names (by text); without a policy "下载并安装" when the box
// offers it, else the first button.
class ModalAnswerer {
public:
    ModalAnswerer();
    ~ModalAnswerer();
    std::function<QString(const SeenBox&)> policy;
    const std::vector<SeenBox>& seen() const { return seen_; }
    bool sawText(const QString& text) const;
    int count(const QString& text) const;
    void clear() { seen_.clear(); }

private:
    void poll();
    QTimer timer_;
    std::vector<SeenBox> seen_;
};

// The release server of the tools, started as a process over a release
// folder, with a certificate for 127.0.0.1 that this process trusts.
class ReleaseServer {
public:
    ReleaseServer();
    ~ReleaseServer();
    QString base() const { return base_; }
    QString indexUrl() const { return base_ + QStringLiteral("/apps/tarvelo_sign/latest.json"); }
    const std::filesystem::path& root() const { return root_; }
    // Signs and publishes one release of installer (trusted key unless
    // another is given); the installer file is named "TarveloSetup.exe".
    void publish(const QString& version, qint64 revision, const QByteArray& installer,
                 const tv::os::P256PrivateKey* key = nullptr, const QString& expires = QStringLiteral("2030-01-01T00:00:00Z"));
    std::filesystem::path releaseFile(const QString& version, const QString& name) const;
    QByteArray log();
    int requests(const QByteArray& path);

private:
    TempDir dir_;
    std::filesystem::path root_;
    QProcess process_;
    QString base_;
    QByteArray log_;
};

// The main window of these tests.
class UpdateTestWindow : public QMainWindow, public AppUpdateWorkspace {
public:
    QString blockReason;
    QJsonObject snapshot{{QStringLiteral("tabs"), QJsonArray{QJsonObject{{QStringLiteral("database"), QStringLiteral("chip")},
                                                                          {QStringLiteral("layout"), QStringLiteral("metal")}}}},
                         {QStringLiteral("active"), QStringLiteral("db:chip:metal:MultilayersTypeSingle")},
                         {QStringLiteral("rightPanel"), 1}};
    std::vector<QJsonObject> restored;
    int closeRequests = 0;

    QString updateBlockReason() override { return blockReason; }
    QJsonObject captureWorkspace() override { return snapshot; }
    void restoreWorkspace(const QJsonObject& object) override { restored.push_back(object); }

protected:
    void closeEvent(QCloseEvent* event) override;
};

// An installed copy: the install root is a folder of the test's own, and the
// updater talks to the given index URL with the trusted test key.
class InstalledCopy {
public:
    explicit InstalledCopy(const QString& indexUrl, bool installed = true);
    ~InstalledCopy();
    const std::filesystem::path& root() const { return root_; }
    QString rootText() const { return qpath(root_); }
    void setNow(const QDateTime& now) { *now_ = now; }
    void setWatchdogMs(int ms);

private:
    TempDir dir_;
    std::filesystem::path root_;
    QString indexUrl_;
    std::shared_ptr<QDateTime> now_ = std::make_shared<QDateTime>();
};

}  // namespace tvtest

// Readable texts in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QStringList& texts, std::ostream* out) {
    *out << '[' << texts.join(QStringLiteral(", ")).toStdString() << ']';
}
