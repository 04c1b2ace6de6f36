#include "app/ProgramEntry.h"

#include <QApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QTimer>
#include <QTranslator>

#include <memory>

#include "app/AppUpdate.h"
#include "app/LaunchRequest.h"
#include "app/MainWinView.h"
#include "platform/os/InstallRoot.h"
#include "tabs/CutResultComparisonOpener.h"
#include "utils/DataPaths.h"
#include "utils/Logger.h"
#include "workflow/EBWComparisonDialog.h"

QString installRootIfInstalled() { return QString::fromStdString(tv::os::installRootIfInstalled()); }

bool holdInstallMutex() { return tv::os::holdInstallMutex(); }

QString qtStandardTextsPath() {
    return QDir(QLibraryInfo::path(QLibraryInfo::TranslationsPath)).filePath(QStringLiteral("qtbase_zh_CN.qm"));
}

QTranslator* installQtStandardTexts() {
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr) return nullptr;
    // Chinese whatever the system's locale: the window's own texts are.
    auto translator = std::make_unique<QTranslator>(application);
    const QString path = qtStandardTextsPath();
    if (!translator->load(path) || !QCoreApplication::installTranslator(translator.get())) {
        TV_LOG(LogLevel::WARN, "Qt's Chinese texts not loaded from \"" << path.toStdString()
                                      << "\": standard buttons and file dialogs stay in English");
        return nullptr;
    }
    return translator.release();
}

int tarveloMain(int argc, char** argv) {
    QApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Tarvelo"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.1.2"));
    installQtStandardTexts();

    TV_LOG(LogLevel::INFO, "Tarvelo " << QCoreApplication::applicationVersion().toStdString() << " started: pid "
                                      << QCoreApplication::applicationPid() << ", log \""
                                      << dataFilePath("log", "Tarvelo.log") << "\"");
    if (!holdInstallMutex()) {
        const QString refusal = QStringLiteral("软件已打开或正在安装更新，请稍后重试。");
        TV_LOG_FAILURE("Start", "start.instance-held", tv::os::installRootIfInstalled() + "/" + tv::os::kInstallLockFileName,
                       refusal.toStdString());
        QMessageBox box(QMessageBox::Information, QStringLiteral("Tarvelo"), refusal, QMessageBox::Ok);
        box.exec();
        TV_LOG(LogLevel::INFO, "Tarvelo exited: code 1");
        return 1;
    }

    const QString installRoot = installRootIfInstalled();
    if (!installRoot.isEmpty()) QDir::setCurrent(installRoot);

    // The tabs' "与原图对比" reaches the comparison dialog, which lives above them.
    setCutResultComparisonOpener(&openCutResultComparison);

    MainWinView window(nullptr);
    // Declared after the window, so it goes first: its hand-off and its
    // downloads need the window, never the other way round.
    AppUpdate::setInstallRootSource(&installRootIfInstalled);
    AppUpdate updater(&window);
    const LaunchRequest request = parseLaunchRequest(QCoreApplication::arguments());
    window.show();
    // The start step is idle in a portable copy; it runs before the
    // automatic open, so a restored workspace comes first.
    QTimer::singleShot(0, &updater, [&updater] { updater.startup(); });
    if (request.present) {
        QTimer::singleShot(0, &window, [&window, request] { runLaunchRequest(&window, request); });
    }
    const int code = application.exec();
    TV_LOG(LogLevel::INFO, "Tarvelo exited: code " << code);
    return code;
}
