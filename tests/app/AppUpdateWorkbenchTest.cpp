// The updater on the workbench's own main window: its Help menu after the
// window's menus, and a whole hand-off from an installed copy that holds the
// real single-instance lock (a child process of its own), ending in the
// window's orderly close.

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QMenuBar>

#include <filesystem>
#include <string>

#include "MainWinViewTestSupport.h"
#include "ReleaseFixture.h"
#include "UpdateTestSupport.h"
#include "app/AppUpdate.h"
#include "app/MainWinView.h"
#include "app/ProgramEntry.h"
#include "platform/os/Process.h"
#include "platform/os/InstallRoot.h"

namespace {

namespace fs = std::filesystem;

QStringList entriesOf(const QMenu* menu) {
    QStringList out;
    for (const QAction* action : menu->actions()) {
        out << (action->isSeparator() ? QStringLiteral("-") : action->objectName() + QLatin1Char('=') + action->text());
    }
    return out;
}

TEST(AppUpdateOnTheWorkbench, HelpMenuComesAfterTheWindowsOwnMenus) {
    tvtest::DataRoot root;
    tvtest::updateTestApplication();
    MainWinView window;
    AppUpdate updater(&window);
    QStringList titles;
    for (const QAction* menu : window.menuBar()->actions()) titles << menu->text();
    EXPECT_EQ(titles, (QStringList{"文件", "处理", "视图", "帮助"}));
    auto* help = window.menuBar()->findChild<QMenu*>(QStringLiteral("HelpMenu"));
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(entriesOf(help), (QStringList{"CheckForUpdates=检查更新…", "-", "AboutTarvelo=关于 Tarvelo"}));
    EXPECT_TRUE(updater.helpAction()->isEnabled());
}

// An installed copy (this binary seen at <root>/App/tarvelo) with the lock
// held, the workbench window and its updater, a release on offer: the
// installer runs with "/UPDATE" in the install root, inherits no lock, and
// the window closes through its own shutdown while the lock stays with this
// process.
TV_CHILD_TEST(WorkbenchHandOffWithTheRealLock) {
    const char* exe = std::getenv("TV_TEST_EXECUTABLE");
    ASSERT_NE(exe, nullptr);
    tv::os::setExecutablePathOverride(exe);
    tvtest::updateTestApplication();
    ASSERT_TRUE(holdInstallMutex());
    const QString root = installRootIfInstalled();
    ASSERT_FALSE(root.isEmpty());
    const fs::path rootPath = root.toStdString();
    const std::string lockPath = (rootPath / tv::os::kInstallLockFileName).string();

    tvtest::ReleaseServer server;
    server.publish(QStringLiteral("1.2.0"), 3, tvtest::testInstallerBytes());
    AppUpdate::setInstallRootSource(&installRootIfInstalled);
    AppUpdate::setTestOverrides(AppUpdate::TestOverrides{
        server.indexUrl(), tvtest::publicKeyHex(tvtest::trustedSigningKey()), 15000, {}});
    tvtest::ModalAnswerer answerer;

    auto window = std::make_unique<MainWinView>();
    auto updater = std::make_unique<AppUpdate>(window.get());
    window->show();
    updater->checkForUpdates(true);

    const fs::path ran = rootPath / "installer-ran.txt";
    ASSERT_TRUE(tvtest::waitUntil([&] {
        return fs::exists(ran) && tvtest::readFile(ran).find("done") != std::string::npos;
    }, 30000));
    const std::string report = tvtest::readFile(ran);
    EXPECT_NE(report.find("arg /UPDATE\n"), std::string::npos) << report;
    EXPECT_NE(report.find("cwd " + fs::canonical(rootPath).string() + "\n"), std::string::npos) << report;
    EXPECT_EQ(report.find(tv::os::kInstallLockFileName), std::string::npos) << "the lock is not inherited\n" << report;
    EXPECT_EQ(report.find("\nfd "), std::string::npos) << report;

    ASSERT_TRUE(tvtest::waitUntil([&] { return !window->isVisible(); }));
    EXPECT_TRUE(MainWinViewProbe{*window}.shutdownRequested()) << "closed through the window's shutdown";
    EXPECT_TRUE(fs::exists(rootPath / "update-workspace.json"));
    EXPECT_FALSE(tv::os::acquireProcessLock(lockPath)) << "the lock stays with the process until it ends";

    updater.reset();
    window.reset();
    AppUpdate::setTestOverrides(std::nullopt);
    AppUpdate::setInstallRootSource({});
}

TEST(AppUpdateOnTheWorkbench, HandOffWithTheRealLockClosesTheWindowInOrder) {
    tvtest::TempDir data;
    const fs::path app = data.path() / "Programs" / "Tarvelo" / "App";
    fs::create_directories(app);
    tvtest::writeFile(app / "tarvelo.install", "installed\n");
    const tvtest::ProcessResult result = tvtest::runChild(
        "WorkbenchHandOffWithTheRealLock",
        {{"XDG_DATA_HOME", data.str()}, {"TV_TEST_EXECUTABLE", (app / "tarvelo").string()}});
    tvtest::expectChildPassed(result);
    // The process has ended: the lock is free for the next start.
    tvtest::ScopedEnv xdg{"XDG_DATA_HOME", data.str()};
    EXPECT_TRUE(tv::os::acquireProcessLock(
        (data.path() / "Programs" / "Tarvelo" / tv::os::kInstallLockFileName).string()));
}

}  // namespace
