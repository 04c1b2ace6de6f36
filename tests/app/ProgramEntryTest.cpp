// The program entry: the launch request read from the command line, the
// install root and its single-instance lock (held across processes: the test
// binary re-run as a child), and whole starts of tarveloMain in children.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStatusBar>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "TestSupport.h"
#include "app/LaunchRequest.h"
#include "app/MainWinView.h"
#include "app/ProgramEntry.h"
#include "platform/os/InstallRoot.h"
#include "platform/os/Process.h"
#include "tabs/CutResultComparisonOpener.h"
#include "widgets/ModalResponder.h"

namespace {

namespace fs = std::filesystem;

// The expected mode is 1 for a shape, 2 for a preview and 0 when nothing is requested; an option
// without all its values counts as absent. Each list begins with the executable, as a real command
// line does.
TEST(ParseLaunchRequest, Table) {
    struct Case {
        const char* name;
        QStringList arguments;
        bool present;
        int mode;
        QString database, shapeName, gdsPath;
    };
    const QString exe = QStringLiteral("/opt/tarvelo");
    // Two rows show which option wins. With --open-gds-preview as the last argument there is no
    // value for it, so the shape request stands and the mode is 1. Once a path follows it, the
    // preview wins: the mode is 2, and database and shape name stay empty. The last row shows that
    // a value is taken as it is, even when it looks like an option.
    const std::vector<Case> cases = {
        {"nothing", {exe}, false, 0, {}, {}, {}},
        {"open-shape with one value", {exe, "--open-shape", "chip"}, false, 0, {}, {}, {}},
        {"open-shape complete", {exe, "--open-shape", "chip", "TOP"}, true, 1, "chip", "TOP", {}},
        {"preview last, open-shape complete",
         {exe, "--open-shape", "chip", "TOP", "--open-gds-preview"}, true, 1, "chip", "TOP", {}},
        {"both complete", {exe, "--open-shape", "chip", "TOP", "--open-gds-preview", "/d/a.gds"}, true, 2, {}, {},
         "/d/a.gds"},
        {"upper case option", {exe, "--OPEN-SHAPE", "chip", "TOP"}, false, 0, {}, {}, {}},
        {"upper case preview", {exe, "--OPEN-GDS-PREVIEW", "/d/a.gds"}, false, 0, {}, {}, {}},
        {"extra arguments between", {exe, "-x", "--open-shape", "chip", "TOP", "--verbose", "more"}, true, 1, "chip",
         "TOP", {}},
        {"first occurrence wins", {exe, "--open-gds-preview", "/d/a.gds", "--open-gds-preview", "/d/b.gds"}, true, 2,
         {}, {}, "/d/a.gds"},
        {"an option as value", {exe, "--open-gds-preview", "--open-shape"}, true, 2, {}, {}, "--open-shape"},
    };
    for (const Case& c : cases) {
        const LaunchRequest request = parseLaunchRequest(c.arguments);
        EXPECT_EQ(request.present, c.present) << c.name;
        EXPECT_EQ(request.mode, c.mode) << c.name;
        EXPECT_EQ(request.database, c.database) << c.name;
        EXPECT_EQ(request.shapeName, c.shapeName) << c.name;
        EXPECT_EQ(request.gdsPath, c.gdsPath) << c.name;
    }
}

// A generic data folder of the test's own, with the install root under it.
struct InstallLayout {
    // Must stay declared before xdg, whose initializer reads data.str(). Members are destroyed in
    // reverse order, so xdg ends while the folder still exists.
    tvtest::TempDir data;
    tvtest::ScopedEnv xdg{"XDG_DATA_HOME", data.str()};
    fs::path root() const { return data.path() / "Programs" / "Tarvelo"; }
    fs::path app() const { return root() / "App"; }
    fs::path executable() const { return app() / "tarvelo"; }
    void markInstalled() const { tvtest::writeFile(app() / "tarvelo.install", "installed\n"); }
    // A child process shares no objects with the test, so both values travel in its environment.
    // The same data folder leads it to the same install root, and useChildExecutable reads the
    // path it is to act as running from. That path need not exist: the tests here write the marker
    // beside it, not the executable.
    std::map<std::string, std::optional<std::string>> childEnv(const fs::path& exe) const {
        return {{"XDG_DATA_HOME", data.str()}, {"TV_TEST_EXECUTABLE", exe.string()}};
    }
};

// A match through "aPP" or "TARVELO" must still return the root as layout.root() spells it, not as
// the folder is spelled on disk. A copy that does not count as installed gets an empty string.
TEST(InstallRoot, InstalledOnlyInTheRootsAppFolderBesideItsMarker) {
    struct Case {
        const char* name;
        const char* appFolder;  // below the data folder
        bool markerFile;
        bool markerFolder;
        bool installed;
    };
    const std::vector<Case> cases = {
        {"App with marker file", "Programs/Tarvelo/App", true, false, true},
        {"marker is a folder", "Programs/Tarvelo/App", false, true, false},
        {"App in other letter case", "Programs/Tarvelo/aPP", true, false, true},
        {"root in other letter case", "programs/TARVELO/App", true, false, true},
        {"no marker", "Programs/Tarvelo/App", false, false, false},
        {"executable elsewhere", "Programs/Other/App", true, false, false},
        {"below the App folder", "Programs/Tarvelo/App/bin", true, false, false},
    };
    for (const Case& c : cases) {
        // A new data folder for each row keeps one row's marker from being found by the next.
        InstallLayout layout;
        const fs::path folder = layout.data.path() / c.appFolder;
        fs::create_directories(folder);
        if (c.markerFile) tvtest::writeFile(folder / "tarvelo.install", "");
        if (c.markerFolder) fs::create_directories(folder / "tarvelo.install");
        tvtest::ScopedExecutablePath exe((folder / "tarvelo").string());
        const QString expected = c.installed ? QDir::cleanPath(QString::fromStdString(layout.root().string())) : QString();
        EXPECT_EQ(installRootIfInstalled(), expected) << c.name;
    }
}

TEST(InstallRoot, RootFollowsTheGenericDataFolder) {
    InstallLayout layout;
    EXPECT_EQ(tv::os::installRoot(), QDir::cleanPath(QString::fromStdString(layout.root().string())).toStdString());
}

// The second call fails although the same process holds the lock, so the lock has to belong to the
// open descriptor; one owned by the process, as fcntl record locks are, would be granted again. A
// lock file whose folder is missing also gives false.
TEST(InstallLock, OneDescriptorAtATimeEvenInOneProcess) {
    tvtest::TempDir dir;
    const std::string path = (dir.path() / "x.lock").string();
    EXPECT_TRUE(tv::os::acquireProcessLock(path));
    EXPECT_FALSE(tv::os::acquireProcessLock(path));
    EXPECT_FALSE(tv::os::acquireProcessLock((dir.path() / "missing" / "x.lock").string()));
}

// The layout is marked as installed, but the executable path lies outside it, so the call must
// succeed without creating the lock file. TryInstallLock expects repeated calls to keep the first
// answer, which is why the other outcomes are tested in child processes.
TEST(InstallLock, PortableCopyTakesNoLock) {
    InstallLayout layout;
    layout.markInstalled();
    tvtest::TempDir elsewhere;
    tvtest::ScopedExecutablePath exe((elsewhere.path() / "tarvelo").string());
    EXPECT_TRUE(holdInstallMutex());
    EXPECT_FALSE(fs::exists(layout.root() / tv::os::kInstallLockFileName));
}

// ASSERT_NE returns from this helper only, not from the child test that calls it, but the failure
// still counts against that child.
void useChildExecutable() {
    const char* exe = std::getenv("TV_TEST_EXECUTABLE");
    ASSERT_NE(exe, nullptr);
    tv::os::setExecutablePathOverride(std::string(exe));
}

// Holds the lock of an installed copy until the file named by
// TV_TEST_RELEASE exists (at most 30 s).
TV_CHILD_TEST(HoldInstallLock) {
    // Has to come before holdInstallMutex, because the executable's path decides whether this copy
    // counts as installed and so whether it takes a lock at all.
    useChildExecutable();
    ASSERT_TRUE(holdInstallMutex());
    // The descriptor must not reach a program this process starts.
    const std::string lockPath = installRootIfInstalled().toStdString() + "/" + tv::os::kInstallLockFileName;
    int lockDescriptors = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // The iterator's own descriptor is listed too and others may be gone by now, so errors go
        // to ec instead of being thrown; a failed read gives an empty path, which does not match.
        if (fs::read_symlink(entry.path(), ec) != fs::path(lockPath)) continue;
        ++lockDescriptors;
        const int fd = std::stoi(entry.path().filename().string());
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
    // Without this count the test would also pass if no descriptor matched and the flag check
    // above did not run.
    EXPECT_EQ(lockDescriptors, 1);
    // waitUntilHeld looks for these words. std::endl flushes them: output to a pipe is buffered,
    // and they could otherwise stay in this process while it waits below.
    std::cout << "LOCK HELD" << std::endl;
    const char* release = std::getenv("TV_TEST_RELEASE");
    ASSERT_NE(release, nullptr);
    // 3000 rounds of 10 ms give the 30 s limit, so a holder whose parent has died still ends and
    // gives up the lock.
    for (int i = 0; i < 3000 && !fs::exists(release); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Answers whether this process gets the lock; TV_TEST_EXPECT is "1" or "0".
TV_CHILD_TEST(TryInstallLock) {
    useChildExecutable();
    const bool expected = std::string(std::getenv("TV_TEST_EXPECT")) == "1";
    EXPECT_EQ(holdInstallMutex(), expected);
    EXPECT_EQ(holdInstallMutex(), expected) << "a later call answers the first one's result";
}

// A holder child started with QProcess, so that the test goes on while it runs.
class LockHolder {
public:
    // Adds to the system environment rather than replacing it, so the child keeps whatever else it
    // needs to run. Merged channels put failure messages and the "LOCK HELD" line into the one
    // output that is read. start() does not wait for the child; call waitUntilHeld before relying
    // on the lock.
    LockHolder(const InstallLayout& layout, const fs::path& release) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const auto& [name, value] : layout.childEnv(layout.executable())) {
            env.insert(QString::fromStdString(name), QString::fromStdString(*value));
        }
        env.insert("TARVELO_TEST_CHILD", "HoldInstallLock");
        env.insert("TV_TEST_RELEASE", QString::fromStdString(release.string()));
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(QString::fromStdString(tvtest::selfExecutable()), {});
    }
    // A failed ASSERT leaves the test before the release file is written. Killing the child then
    // frees the lock at once, and waiting for its end keeps a running process from outliving its
    // QProcess.
    ~LockHolder() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    // Output can arrive in pieces that split the words, so it is collected and searched as a
    // whole. The 20 s limit applies to each wait, not to the total; false means silence for that
    // long or a child that ended early.
    bool waitUntilHeld() {
        while (!output_.contains("LOCK HELD")) {
            if (!process_.waitForReadyRead(20000)) return false;
            output_ += process_.readAll();
        }
        return true;
    }
    // Reads what was written after the last wait as well, so that output() can explain a bad exit
    // code.
    int waitForExit() {
        process_.waitForFinished(30000);
        output_ += process_.readAll();
        return process_.exitCode();
    }
    const QByteArray& output() const { return output_; }

private:
    QProcess process_;
    QByteArray output_;
};

// One holder keeps the lock while three children try for it: the same path, another letter case
// and a portable copy. A fourth tries after the holder has ended. Each child is a new process
// because the answer of holdInstallMutex is kept for the life of a process.
TEST(InstallLock, SecondInstalledCopyIsRefusedUntilTheFirstEnds) {
    InstallLayout layout;
    layout.markInstalled();
    tvtest::TempDir scratch;
    const fs::path release = scratch.path() / "release";
    tvtest::TempDir elsewhere;

    LockHolder holder(layout, release);
    ASSERT_TRUE(holder.waitUntilHeld()) << holder.output().toStdString();

    auto refused = layout.childEnv(layout.executable());
    refused["TV_TEST_EXPECT"] = "0";
    tvtest::expectChildPassed(tvtest::runChild("TryInstallLock", refused));
    // The same install reached through another letter case is the same copy.
    auto otherCase = layout.childEnv(layout.root() / "APP" / "tarvelo");
    otherCase["TV_TEST_EXPECT"] = "0";
    // Where the file system tells letter cases apart, "APP" is a second folder and needs a marker
    // of its own to count as installed. The lock file lies in the root above both folders, so both
    // copies compete for the same one.
    fs::create_directories(layout.root() / "APP");
    tvtest::writeFile(layout.root() / "APP" / "tarvelo.install", "");
    tvtest::expectChildPassed(tvtest::runChild("TryInstallLock", otherCase));

    auto portable = layout.childEnv(elsewhere.path() / "tarvelo");
    portable["TV_TEST_EXPECT"] = "1";
    tvtest::expectChildPassed(tvtest::runChild("TryInstallLock", portable));

    // The holder polls for this file and ends when it appears.
    tvtest::writeFile(release, "");
    EXPECT_EQ(holder.waitForExit(), 0) << holder.output().toStdString();
    // The lock file stays behind after the holder's exit. Its existence alone must not mean
    // "locked", as the next child shows by getting the lock.
    EXPECT_TRUE(fs::exists(layout.root() / tv::os::kInstallLockFileName));

    auto afterExit = layout.childEnv(layout.executable());
    afterExit["TV_TEST_EXPECT"] = "1";
    tvtest::expectChildPassed(tvtest::runChild("TryInstallLock", afterExit));
}

// What the message boxes of a tarveloMain run said, kept past the
// application's end.
std::vector<tvtest::ModalResponder::Question>& seenBoxes() {
    static std::vector<tvtest::ModalResponder::Question> boxes;
    return boxes;
}

// Runs when the program's QApplication is made: answers its boxes with OK
// and records them.
void installResponderAtStart() {
    auto* responder = new tvtest::ModalResponder({QMessageBox::Ok}, [](QMessageBox& box) {
        seenBoxes().push_back({box.windowTitle(), box.text(), QMessageBox::Ok});
    });
    // The application owns the responder and deletes it at its own end; the recorded boxes live in
    // seenBoxes, outside it.
    responder->setParent(qApp);
}

// All strings are stored before the first pointer is taken, since a growing vector would move them
// and leave argv dangling. As for a real main, argv ends with a null pointer that argc leaves out:
// {"tarvelo"} gives argc 1 and two entries. Both vectors live until tarveloMain returns, because
// QApplication keeps using argc and argv.
int runTarveloMain(QStringList arguments) {
    std::vector<std::string> storage;
    for (const QString& argument : arguments) storage.push_back(argument.toStdString());
    std::vector<char*> argv;
    for (std::string& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(storage.size());
    return tarveloMain(argc, argv.data());
}

TV_CHILD_TEST(SecondInstalledStartEndsWithOne) {
    useChildExecutable();
    // Must be registered before tarveloMain, which creates the application itself. Without an
    // answer the modal box would keep the child waiting.
    qAddPreRoutine(installResponderAtStart);
    EXPECT_EQ(runTarveloMain({"tarvelo"}), 1);
    ASSERT_EQ(seenBoxes().size(), 1u);
    EXPECT_EQ(seenBoxes()[0].title, QStringLiteral("Tarvelo"));
    EXPECT_EQ(seenBoxes()[0].text, QStringLiteral("软件已打开或正在安装更新，请稍后重试。"));
}

// An installed start with a launch request the panel cannot serve: the
// window is shown, the warning comes once, the window stays, and the
// program works in its install root.
TV_CHILD_TEST(InstalledStartRunsTheLaunchRequest) {
    useChildExecutable();
    const QString initialFolder = QDir::currentPath();
    // Left by an update whose installer did not finish: the updater's start
    // step restores it and removes it.
    static const fs::path workspaceFile = fs::path(installRootIfInstalled().toStdString()) / "update-workspace.json";
    // The target 9.9.9 differs from the running 1.1.2 checked below, so this looks like the old
    // version starting again, and the status bar is expected to say so. The file has to exist
    // before the program starts.
    tvtest::writeFile(workspaceFile, R"({"schema":1,"targetVersion":"9.9.9","tabs":[]})");
    qAddPreRoutine(installResponderAtStart);
    // qAddPreRoutine takes a plain function pointer, so the lambda can capture nothing;
    // workspaceFile is static to be reachable from it.
    qAddPreRoutine([] {
        // The checks run inside the program's event loop, while the window exists. They use EXPECT
        // throughout: a failed ASSERT would return before exit(7) and leave the program running.
        QTimer::singleShot(300, qApp, [] {
            MainWinView* window = nullptr;
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (auto* w = qobject_cast<MainWinView*>(widget)) window = w;
            }
            EXPECT_NE(window, nullptr);
            EXPECT_TRUE(window != nullptr && window->isVisible());
            // The updater made for the window: its Help menu and its start step.
            EXPECT_TRUE(window != nullptr && window->menuBar()->findChild<QMenu*>(QStringLiteral("HelpMenu")) != nullptr);
            EXPECT_FALSE(fs::exists(workspaceFile)) << "the start step ran in the installed copy";
            EXPECT_EQ(window != nullptr ? window->statusBar()->currentMessage() : QString(),
                      QStringLiteral("更新未完成，已恢复原版本的工作区。"));
            EXPECT_EQ(QCoreApplication::applicationName(), QStringLiteral("Tarvelo"));
            EXPECT_EQ(QCoreApplication::applicationVersion(), QStringLiteral("1.1.2"));
            EXPECT_TRUE(static_cast<bool>(cutResultComparisonOpener())) << "the tabs can open a comparison";
            // 7 differs from the 1 of a refused start, so getting it back from tarveloMain shows
            // that the program was still running when the timer fired.
            QCoreApplication::exit(7);
        });
    });
    EXPECT_EQ(runTarveloMain({"tarvelo", "--open-shape", "nosuchdb", "nosuchshape"}), 7);
    ASSERT_EQ(seenBoxes().size(), 1u);
    EXPECT_EQ(seenBoxes()[0].title, QStringLiteral("自动打开失败"));
    EXPECT_EQ(QDir::currentPath(), installRootIfInstalled());
    // Guards the check above, which would prove nothing if the child had already started in the
    // install root.
    EXPECT_NE(QDir::currentPath(), initialFolder);
}

TEST(ProgramEntry, SecondInstalledStartShowsTheMessageAndEndsWithOne) {
    InstallLayout layout;
    layout.markInstalled();
    tvtest::TempDir scratch;
    const fs::path release = scratch.path() / "release";
    {
        // The inner block ends the holder before the second start, which needs the lock itself and
        // would otherwise be refused with 1.
        LockHolder holder(layout, release);
        ASSERT_TRUE(holder.waitUntilHeld()) << holder.output().toStdString();
        tvtest::expectChildPassed(tvtest::runChild("SecondInstalledStartEndsWithOne",
                                                   layout.childEnv(layout.executable())));
        tvtest::writeFile(release, "");
        holder.waitForExit();
    }
    tvtest::expectChildPassed(
        tvtest::runChild("InstalledStartRunsTheLaunchRequest", layout.childEnv(layout.executable())));
}

}  // namespace
