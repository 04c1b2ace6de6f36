// The updater's Help menu, About dialog, start step (settings, cache
// clean-up, post-update restore, automatic check) with a stand-in window.

#include <gtest/gtest.h>

#include <QAction>
#include <QJsonDocument>
#include <QMenu>
#include <QMenuBar>
#include <QSettings>
#include <QStatusBar>

#include "UpdateTestSupport.h"

namespace {

namespace fs = std::filesystem;
using tvtest::qpath;

// Used both to look up the request count and, in one test, as the entry in the server's stall
// list.
const char kIndexRequest[] = "/apps/tarvelo_sign/latest.json";

// Tests place settings, cache folders or a workspace file under the copy's root, then call start()
// and watch the window, the files and the server's request count. Whatever startup() is meant to
// find must exist before start().
class UpdateStateTest : public ::testing::Test {
protected:
    void SetUp() override { copy_ = std::make_unique<tvtest::InstalledCopy>(server_.indexUrl()); }
    void TearDown() override {
        updater_.reset();
        copy_.reset();
    }
    // The new updater is constructed before the assignment destroys an old one, so a test that
    // starts several times resets updater_ in between to avoid two of them on the same window.
    AppUpdate& start() {
        updater_ = std::make_unique<AppUpdate>(&window_);
        updater_->startup();
        return *updater_;
    }
    // By default the last checked version equals the running one, 1.1.2, which keeps the automatic
    // check from running. Tests that want the check pass an older version. sync() puts the values
    // on disk before the updater reads them.
    void settings(const QString& available, const QString& lastAuto = QStringLiteral("1.1.2")) {
        QSettings file(qpath(copy_->root() / "update-settings.ini"), QSettings::IniFormat);
        file.setValue(QStringLiteral("availableVersion"), available);
        file.setValue(QStringLiteral("lastAutoCheckVersion"), lastAuto);
        file.sync();
    }
    void workspaceFile(const QByteArray& bytes) {
        tvtest::writeFile(copy_->root() / "update-workspace.json", bytes.toStdString());
    }
    // Waits past the 1500 ms of the automatic check.
    int indexRequestsAfterTheAutomaticCheck() {
        // The condition is never true, so the full 2200 ms pass. The result is the server's total
        // for the whole test, not the requests made during this wait.
        tvtest::waitUntil([] { return false; }, 2200);
        return server_.requests(kIndexRequest);
    }

    tvtest::ReleaseServer server_;
    std::unique_ptr<tvtest::InstalledCopy> copy_;
    tvtest::UpdateTestWindow window_;
    std::unique_ptr<AppUpdate> updater_;
    tvtest::ModalAnswerer answerer_;
};

TEST(UpdateHelpMenu, MenuActionsAndAboutDialogMirrorTheCheckAction) {
    // Qt needs an application object before the first widget is created, and this test has no
    // fixture to provide one.
    tvtest::updateTestApplication();
    tvtest::UpdateTestWindow window;
    // A menu added beforehand shows that the updater appends Help after the existing menus.
    QMenu* file = window.menuBar()->addMenu(QStringLiteral("文件"));
    AppUpdate updater(&window);
    const QList<QAction*> menus = window.menuBar()->actions();
    ASSERT_EQ(menus.size(), 2);
    EXPECT_EQ(menus[0]->menu(), file);
    QMenu* help = menus[1]->menu();
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->objectName(), QStringLiteral("HelpMenu"));
    EXPECT_EQ(help->title(), QStringLiteral("帮助"));
    const QList<QAction*> actions = help->actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0]->objectName(), QStringLiteral("CheckForUpdates"));
    EXPECT_EQ(actions[0]->text(), QStringLiteral("检查更新…"));
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_EQ(actions[2]->objectName(), QStringLiteral("AboutTarvelo"));
    EXPECT_EQ(actions[2]->text(), QStringLiteral("关于 Tarvelo"));

    // A build without an update service: the About button starts a check
    // that says so.
    tvtest::ModalAnswerer answerer;
    // Presses the check button in the About box and names no button for any other box.
    answerer.policy = [](const tvtest::SeenBox& box) {
        return box.objectName == QLatin1String("AboutTarveloDialog") ? QStringLiteral("检查更新…") : QString();
    };
    actions[2]->trigger();
    // Both boxes have been recorded by the time trigger() returns, so no wait is needed.
    ASSERT_EQ(answerer.seen().size(), 2u);
    const tvtest::SeenBox& about = answerer.seen()[0];
    EXPECT_EQ(about.title, QStringLiteral("关于 Tarvelo"));
    EXPECT_EQ(about.buttons, (QStringList{QStringLiteral("关闭"), QStringLiteral("检查更新…")}));
    EXPECT_EQ(about.enabled, (QList<bool>{true, true}));
    EXPECT_EQ(answerer.seen()[1].text, QStringLiteral("此版本尚未接入更新服务。"));
}

TEST_F(UpdateStateTest, AboutDialogTakesTheActionStateWhileACheckRuns) {
    // The index request is left hanging so that the check is still running when the About dialog
    // opens.
    tvtest::writeFile(server_.root() / ".stall", std::string(kIndexRequest) + "\n");
    // Lets the hanging check end by itself after 1.5 s; the wait at the end of the test relies on
    // it.
    copy_->setWatchdogMs(1500);
    start();
    updater_->checkForUpdates(true);
    answerer_.policy = [](const tvtest::SeenBox&) { return QStringLiteral("关闭"); };
    window_.findChild<QAction*>(QStringLiteral("AboutTarvelo"))->trigger();
    ASSERT_FALSE(answerer_.seen().empty());
    EXPECT_EQ(answerer_.seen()[0].buttons, (QStringList{QStringLiteral("关闭"), QStringLiteral("正在检查更新…")}));
    // Close stays enabled, while the check button copies both the label and the disabled state of
    // the menu action.
    EXPECT_EQ(answerer_.seen()[0].enabled, (QList<bool>{true, false}));
    EXPECT_TRUE(tvtest::waitUntil([&] { return !updater_->isBusy(); }));
}

TEST_F(UpdateStateTest, SettingsAvailableVersionOnlyOffersANewerValidVersion) {
    struct Case {
        QString available;
        QString text;
    };
    // In order: older than the running 1.1.2, equal to it, only two parts, a leading zero, and
    // finally a proper newer version. Only the last may change the menu text.
    const Case cases[] = {
        {QStringLiteral("1.0.0"), QStringLiteral("检查更新…")},
        {QStringLiteral("1.1.2"), QStringLiteral("检查更新…")},
        {QStringLiteral("1.2"), QStringLiteral("检查更新…")},
        {QStringLiteral("1.02.0"), QStringLiteral("检查更新…")},
        {QStringLiteral("1.2.0"), QStringLiteral("检查更新…（有新版本 1.2.0）")},
    };
    for (const Case& c : cases) {
        settings(c.available);
        start();
        EXPECT_EQ(updater_->helpAction()->text(), c.text) << c.available.toStdString();
        // Removes this round's updater so the next round starts with only its own.
        updater_.reset();
    }
    // lastAutoCheckVersion equal to the running version: no automatic check.
    EXPECT_EQ(indexRequestsAfterTheAutomaticCheck(), 0);
}

TEST_F(UpdateStateTest, PortableCopyStartsNothing) {
    tvtest::InstalledCopy portable(server_.indexUrl(), false);
    fs::create_directories(copy_->root() / "update-cache" / "download-abcdef");
    start();
    EXPECT_EQ(indexRequestsAfterTheAutomaticCheck(), 0);
    // Together with the 2200 ms already spent this makes 3200 ms, which is past the 3 s after
    // which the cache clean-up runs.
    tvtest::waitUntil([] { return false; }, 1000);
    EXPECT_TRUE(fs::exists(copy_->root() / "update-cache" / "download-abcdef"));
    EXPECT_FALSE(fs::exists(copy_->root() / "update-settings.ini"));
}

TEST_F(UpdateStateTest, CacheCleanUpRemovesOnlyFoldersHoldingJustTheInstaller) {
    // Leaves the last checked version at the running one, so no automatic check interferes with
    // the cache folder.
    settings(QString());
    const fs::path cache = copy_->root() / "update-cache";
    // Names that qualify are "download-" plus six characters. "toolong1" has eight and is left
    // alone, whereas "linked" has six, so that entry is spared only because it is a symbolic link.
    tvtest::writeFile(cache / "download-a1B2c3" / "TarveloSetup.exe", "old");
    tvtest::writeFile(cache / "download-zz9999" / "TarveloSetup.exe", "old");
    tvtest::writeFile(cache / "download-zz9999" / "notes.txt", "keep");
    tvtest::writeFile(cache / "download-toolong1" / "TarveloSetup.exe", "other name");
    fs::create_directories(cache / "elsewhere");
    fs::create_directory_symlink(cache / "elsewhere", cache / "download-linked");
    tvtest::writeFile(cache / "elsewhere" / "TarveloSetup.exe", "behind a link");
    start();
    // Half of the 3 s delay, so the folder must still be there. The wait of up to 4 s that follows
    // covers the moment of removal.
    tvtest::waitUntil([] { return false; }, 1500);
    EXPECT_TRUE(fs::exists(cache / "download-a1B2c3")) << "nothing before 3 s";
    ASSERT_TRUE(tvtest::waitUntil([&] { return !fs::exists(cache / "download-a1B2c3"); }, 4000));
    EXPECT_TRUE(fs::exists(cache / "download-zz9999" / "notes.txt"));
    // With a foreign file beside it the installer is still deleted, but the folder and the other
    // file stay.
    EXPECT_FALSE(fs::exists(cache / "download-zz9999" / "TarveloSetup.exe"));
    EXPECT_TRUE(fs::exists(cache / "download-toolong1" / "TarveloSetup.exe"));
    // Following the link would have deleted this file.
    EXPECT_TRUE(fs::exists(cache / "elsewhere" / "TarveloSetup.exe"));
}

TEST_F(UpdateStateTest, RestoredWorkspaceSkipsTheAutomaticCheck) {
    struct Case {
        QString target;
        QString status;
    };
    // A target equal to the running 1.1.2 means the update took place. A target of 1.2.0 means the
    // old version is still running, yet its workspace is restored all the same.
    const Case cases[] = {
        {QStringLiteral("1.1.2"), QStringLiteral("已更新至 Tarvelo 1.1.2")},
        {QStringLiteral("1.2.0"), QStringLiteral("更新未完成，已恢复原版本的工作区。")},
    };
    for (const Case& c : cases) {
        QJsonObject saved = window_.snapshot;
        saved.insert(QStringLiteral("schema"), 1);
        saved.insert(QStringLiteral("targetVersion"), c.target);
        workspaceFile(QJsonDocument(saved).toJson(QJsonDocument::Compact));
        window_.restored.clear();
        start();
        // The restore happens inside startup(), so it can be checked without waiting.
        ASSERT_EQ(window_.restored.size(), 1u) << c.target.toStdString();
        // The window receives the whole object, including the schema and target version.
        EXPECT_EQ(window_.restored[0], saved);
        EXPECT_EQ(window_.statusBar()->currentMessage(), c.status);
        // The file is used up by the restore, so a later start does not apply it again.
        EXPECT_FALSE(fs::exists(copy_->root() / "update-workspace.json"));
        updater_.reset();
    }
    EXPECT_EQ(indexRequestsAfterTheAutomaticCheck(), 0);
    EXPECT_TRUE(answerer_.seen().empty());
}

TEST_F(UpdateStateTest, WorkspaceFileThatIsNotRestoredStaysAndTheAutomaticCheckStillRuns) {
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    QJsonObject large = window_.snapshot;
    large.insert(QStringLiteral("schema"), 1);
    large.insert(QStringLiteral("targetVersion"), QStringLiteral("1.1.2"));
    large.insert(QStringLiteral("padding"), QString(69000, QLatin1Char('p')));
    // The padding alone brings the text near 70000 bytes and trailing spaces fill it up exactly.
    // Spaces after the object are valid JSON, and the schema and version are right, so only the
    // size can cause the refusal.
    const QByteArray seventyThousand = QJsonDocument(large).toJson(QJsonDocument::Compact).leftJustified(70000, ' ');
    const Case cases[] = {
        {"schema 2", "{\"schema\":2,\"targetVersion\":\"1.1.2\",\"tabs\":[]}"},
        {"70000 bytes", seventyThousand},
        {"not JSON", "{\"schema\":1,"},
    };
    // The release offered is the running version itself, so the automatic check finds nothing
    // newer and no box should appear.
    server_.publish(QStringLiteral("1.1.2"), 3, tvtest::testInstallerBytes());
    // The server's counter runs on across the cases, so each round compares against the total
    // reached by the one before.
    int requests = 0;
    for (const Case& c : cases) {
        // Written again in each round, because a completed check stores 1.1.2 as the last checked
        // version and that would suppress the check in the next case.
        settings(QString(), QStringLiteral("1.0.0"));
        workspaceFile(c.bytes);
        window_.restored.clear();
        start();
        EXPECT_TRUE(window_.restored.empty()) << c.name;
        // A refused file must stay byte for byte as it was, neither deleted nor rewritten.
        EXPECT_EQ(tvtest::readFile(copy_->root() / "update-workspace.json"), c.bytes.toStdString()) << c.name;
        EXPECT_EQ(window_.statusBar()->currentMessage(), QString()) << c.name;
        // Stops 200 ms short of the 1500 ms delay, so the count must not have moved yet.
        tvtest::waitUntil([] { return false; }, 1300);
        EXPECT_EQ(server_.requests(kIndexRequest), requests) << c.name << ": not before 1500 ms";
        EXPECT_TRUE(tvtest::waitUntil([&] { return server_.requests(kIndexRequest) == requests + 1; }, 3000)) << c.name;
        // Download and verification of the index must both be over before the updater is
        // destroyed, or the check would be cut off before its result is recorded.
        EXPECT_TRUE(tvtest::waitUntil([&] { return !updater_->isBusy() && !updater_->isVerifying(); })) << c.name;
        requests = server_.requests(kIndexRequest);
        updater_.reset();
    }
    EXPECT_TRUE(answerer_.seen().empty());
    // Read through a fresh QSettings after the last updater is gone, so the value comes from what
    // was stored and not from the updater's own state.
    const QSettings file(qpath(copy_->root() / "update-settings.ini"), QSettings::IniFormat);
    EXPECT_EQ(file.value(QStringLiteral("lastAutoCheckVersion")).toString(), QStringLiteral("1.1.2"));
}

}  // namespace
