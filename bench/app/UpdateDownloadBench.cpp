// The updater's installer download and verification against the release
// server started as a process: throughput of the streamed download (written
// and hashed chunk by chunk) and of the verification through the kept
// descriptor, and the peak memory, which must not grow with the installer.

#include <QDir>
#include <QFile>
#include <QMainWindow>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QElapsedTimer>
#include <stdexcept>

#include "BenchSupport.h"
#include "BenchWidgetsMain.h"
#include "ReleaseFixture.h"
#include "ReleaseSigning.h"
#include "app/AppUpdate.h"
#include "platform/os/InstallerImage.h"
#include "platform/os/Process.h"

namespace {

// A window that keeps the hand-off waiting, so the run ends after the commit.
class BusyWindow : public QMainWindow, public AppUpdateWorkspace {
public:
    QString updateBlockReason() override { return QStringLiteral("busy"); }
    QJsonObject captureWorkspace() override { return {}; }
    void restoreWorkspace(const QJsonObject&) override {}
};

// The stand-in installer padded to size bytes, written in 1 MiB blocks.
void writeInstaller(const QString& path, qint64 size) {
    QFile stub(QStringLiteral(TV_TEST_INSTALLER_PATH));
    QFile out(path);
    if (!stub.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly)) throw std::runtime_error("installer");
    // The stub's own bytes come first and the padding after them, so the start of the file stays
    // that of the real stub.
    const QByteArray head = stub.readAll();
    out.write(head);
    const QByteArray block(1 << 20, '\0');
    // The last block is cut to what is left. For 4194304 bytes and a stub of 300000, three full
    // blocks follow and then one of 748576. A stub already as long as size gets no padding.
    for (qint64 left = size - head.size(); left > 0; left -= block.size()) out.write(block.left(std::min<qint64>(left, block.size())));
}

void BM_DownloadAndVerifyInstaller(benchmark::State& state) {
    // The argument is in MiB: 4 becomes 4194304 bytes.
    const qint64 size = state.range(0) << 20;
    BenchFolder folder;
    const QString dir = QString::fromStdString(folder.path().string());
    const QString root = dir + QStringLiteral("/root");
    const QString installRoot = dir + QStringLiteral("/Programs/Tarvelo");
    QDir().mkpath(root);
    QDir().mkpath(installRoot);

    QProcess server;
    // The server has to run before the release is published, because its base address goes into
    // the release request.
    const QString base = tvtest::startReleaseServer(server, QStringLiteral(TV_RELEASE_SERVER_PATH), root, dir);
    if (base.isEmpty()) throw std::runtime_error("the release server did not start");

    const QString installer = dir + QStringLiteral("/TarveloSetup.exe");
    writeInstaller(installer, size);
    ReleaseRequest request{root, base, QStringLiteral("1.2.0"), 3, QStringLiteral("2030-01-01T00:00:00Z"), installer, {}};
    QString error;
    QStringList written;
    if (!publishRelease(request, tvtest::trustedSigningKey(), error, written)) throw std::runtime_error(error.toStdString());
    // From here on the installer is read from the server's root, not from this source copy.
    QFile::remove(installer);
    const auto served = tv::os::openInstallerNoFollow(
        (root + QStringLiteral("/apps/tarvelo_sign/1.2.0/TarveloSetup.exe")).toStdString());
    if (!served) throw std::runtime_error("served installer");
    // Hashed from the published file itself, so the verification below compares the download with
    // the bytes the server offers.
    const QByteArray expectedSha256 = QByteArray::fromStdString(tv::os::descriptorSha256(served->fd()));

    // This source and the overrides are static state of AppUpdate, shared by every updater in the
    // process. They are set before the first updater exists and cleared after the loop.
    AppUpdate::setInstallRootSource([installRoot]() { return installRoot; });
    AppUpdate::setTestOverrides(AppUpdate::TestOverrides{base + QStringLiteral("/apps/tarvelo_sign/latest.json"),
                                                         tvtest::publicKeyHex(tvtest::trustedSigningKey()), 15000, {}});
    // Accept the offer and every later box.
    QTimer answerer;
    // A modal box that runs its own event loop still lets this timer fire, so it gets its answer
    // even while the waiting loop below is held up.
    QObject::connect(&answerer, &QTimer::timeout, []() {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            for (QAbstractButton* button : box->buttons()) {
                // The offer is recognised by the text of its accept button; a box without that
                // button gets its first button clicked.
                if (button->text() == QStringLiteral("下载并安装")) return button->click();
            }
            box->buttons().value(0)->click();
        }
    });
    answerer.start(5);

    // The peak is a high-water mark of the process and does not fall again. The growth reported at
    // the end is therefore only what the downloads add above everything that came before, such as
    // writing the fixture.
    const std::uint64_t peakBefore = tv::os::memoryCounters().peakWorkingSetBytes;
    double downloadSeconds = 0;
    double verifySeconds = 0;
    for (auto _ : state) {
        BusyWindow window;
        AppUpdate updater(&window);
        QElapsedTimer clock;
        clock.start();
        updater.checkForUpdates(true);
        // Ready alone is not enough: the updater must also have stopped being busy, so no work of
        // its own runs into the verification timed next.
        while (!updater.isInstallerReady() || updater.isBusy()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            // Gives up after ten minutes, or after two seconds when the updater is idle with no
            // installer and no offered version, which means the check ended without an offer.
            if (clock.elapsed() > 600000 || (!updater.isBusy() && !updater.isInstallerReady() && clock.elapsed() > 2000 &&
                                             updater.availableVersionText().isEmpty())) {
                state.SkipWithError("the download did not complete");
                return;
            }
        }
        // The clock started before checkForUpdates, so this time also holds the manifest request
        // and the wait for the offer to be answered.
        downloadSeconds += clock.nsecsElapsed() / 1e9;
        const QString file = updater.downloadFolderPath() + QStringLiteral("/TarveloSetup.exe");
        clock.restart();
        // A separate call on the downloaded file, so verification is timed apart from the
        // download. The descriptor it returns is held until the iteration ends.
        const std::shared_ptr<tv::os::OpenFileDescriptor> kept =
            AppUpdate::verifyInstaller(file, expectedSha256, size, QVersionNumber(1, 2, 0));
        verifySeconds += clock.nsecsElapsed() / 1e9;
        if (!kept) {
            state.SkipWithError("verification failed");
            return;
        }
    }
    answerer.stop();
    AppUpdate::setTestOverrides(std::nullopt);
    AppUpdate::setInstallRootSource({});
    server.closeWriteChannel();
    server.waitForFinished(5000);

    const double iterations = static_cast<double>(state.iterations());
    // MiB divided by the mean seconds per iteration: 256 MiB in 2 s gives 128.
    state.counters["download_MiB_per_s"] = static_cast<double>(size) / 1048576.0 / (downloadSeconds / iterations);
    state.counters["verify_MiB_per_s"] = static_cast<double>(size) / 1048576.0 / (verifySeconds / iterations);
    state.counters["peak_MB"] = static_cast<double>(tv::os::memoryCounters().peakWorkingSetBytes) / 1e6;
    state.counters["peak_growth_MB"] =
        static_cast<double>(tv::os::memoryCounters().peakWorkingSetBytes - peakBefore) / 1e6;
}

// Wall-clock time, because much of the wait is on another process and uses no CPU time here. One
// iteration per size is enough, as each is a complete download.
BENCHMARK(BM_DownloadAndVerifyInstaller)
    ->Apply([](benchmark::internal::Benchmark* b) { benchSizes(b, {4, 256}); })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) { return runWidgetBenchmarks(argc, argv); }
