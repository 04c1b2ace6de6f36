// The built workbench as a user starts it: an installed copy (the executable
// in <install root>/App beside "tarvelo.install"), offscreen, with
// "--open-shape"; then a second installed start while the first runs, which
// must say so and end with exit code 1. Its message box is dismissed as a
// window manager's close button would, so that start runs under a virtual X
// display.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <sqlite3.h>

#include "TestSupport.h"

// Last: Xlib defines macros (Bool, Status, None) that Qt's headers refuse.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;

// <data>/Programs/Tarvelo with the built executable in its App folder and a
// workspace database holding one layer set, "TOP" of "chipA".
struct InstalledWorkbench {
    tvtest::TempDir data;
    fs::path root() const { return data.path() / "Programs" / "Tarvelo"; }
    fs::path executable() const { return root() / "App" / "tarvelo"; }

    InstalledWorkbench() {
        fs::create_directories(root() / "App");
        fs::create_directories(root() / "db");
        std::error_code linked;
        fs::create_hard_link(TV_TARVELO_PATH, executable(), linked);
        if (linked) fs::copy_file(TV_TARVELO_PATH, executable());
        tvtest::writeFile(root() / "App" / "tarvelo.install", "installed\n");
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open((root() / "db" / "chipA.db").c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db,
                               "CREATE TABLE TOP_Layer_1 (id INTEGER PRIMARY KEY, type TEXT, dose REAL, xNum INTEGER, "
                               "yNum INTEGER, geometry BLOB);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }

    void start(QProcess& process, const QString& platform, const QStringList& arguments) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString(data.str()));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setWorkingDirectory(QString::fromStdString(data.str()));
        process.start(QString::fromStdString(executable().string()), arguments);
    }
};

// The text of a property of a window, or "".
std::string windowText(Display* display, Window window, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 1024, False, AnyPropertyType, &type, &format, &count, &after,
                           &data) != Success ||
        data == nullptr) {
        return {};
    }
    std::string text(reinterpret_cast<char*>(data), count);
    XFree(data);
    return text;
}

// A window can be destroyed between listing it and asking about it; Xlib's
// default handler would end the process over that.
int ignoreXErrors(Display*, XErrorEvent*) { return 0; }

// Asks every mapped top-level window titled `title` to close, as a window
// manager does (WM_DELETE_WINDOW); answers how many were asked.
int closeWindowsTitled(Display* display, const std::string& title) {
    Window root = DefaultRootWindow(display);
    Window rootReturn = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, root, &rootReturn, &parent, &children, &count) == 0) return 0;
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    int asked = 0;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, children[i], &attributes) == 0 || attributes.map_state != IsViewable) continue;
        if (windowText(display, children[i], netName) != title && windowText(display, children[i], XA_WM_NAME) != title) {
            continue;
        }
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = children[i];
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(deleteWindow);
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, children[i], False, NoEventMask, &event);
        ++asked;
    }
    if (children != nullptr) XFree(children);
    XFlush(display);
    return asked;
}

// Under the virtual display: the second installed start (TV_TEST_DATA holds
// the install's data folder) shows its box titled "Tarvelo"; closing the box
// ends the program with exit code 1.
TV_CHILD_TEST(SecondInstalledStartUnderX) {
    const char* data = std::getenv("TV_TEST_DATA");
    ASSERT_NE(data, nullptr);
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "no X display";
    XSetErrorHandler(ignoreXErrors);
    const fs::path executable = fs::path(data) / "Programs" / "Tarvelo" / "App" / "tarvelo";
    QProcess second;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromLocal8Bit(data));
    second.setProcessEnvironment(env);
    second.setProcessChannelMode(QProcess::MergedChannels);
    second.start(QString::fromStdString(executable.string()), {});
    ASSERT_TRUE(second.waitForStarted(10000));
    QElapsedTimer clock;
    clock.start();
    int asked = 0;
    while (second.state() != QProcess::NotRunning && clock.elapsed() < 20000) {
        asked += closeWindowsTitled(display, "Tarvelo");
        second.waitForFinished(50);
    }
    XCloseDisplay(display);
    if (second.state() != QProcess::NotRunning) {
        second.kill();
        second.waitForFinished(5000);
    }
    EXPECT_GE(asked, 1) << "the box \"Tarvelo\" was shown\n" << second.readAll().toStdString();
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 1);
}

TEST(TarveloProcess, InstalledCopyOpensTheLayoutAndASecondInstalledStartEndsWithOne) {
    InstalledWorkbench install;
    QProcess first;
    install.start(first, QStringLiteral("offscreen"), {QStringLiteral("--open-shape"), QStringLiteral("chipA"),
                                                      QStringLiteral("TOP")});
    ASSERT_TRUE(first.waitForStarted(10000));
    // The tab reaches the window: the window says so on its debug output.
    QByteArray output;
    QElapsedTimer clock;
    clock.start();
    while (!output.contains("About to call dialog->show()") && clock.elapsed() < 20000 &&
           first.state() == QProcess::Running) {
        first.waitForReadyRead(100);
        output += first.readAll();
    }
    EXPECT_TRUE(output.contains("About to call dialog->show()")) << output.toStdString();
    ASSERT_EQ(first.state(), QProcess::Running) << output.toStdString();

    // An installed copy keeps its data in the install root, not in App.
    const fs::path log = install.root() / "log" / "Tarvelo.log";
    EXPECT_TRUE(fs::is_regular_file(log));
    EXPECT_FALSE(fs::exists(install.root() / "App" / "log"));
    EXPECT_TRUE(fs::is_regular_file(install.root() / "db" / "DBIndex.db"));
    EXPECT_TRUE(fs::exists(install.root() / "Tarvelo.Workbench.Install.v1.lock"));

    const std::string xvfb = QStandardPaths::findExecutable(QStringLiteral("xvfb-run")).toStdString();
    bool secondStarted = false;
    if (xvfb.empty()) {
        EXPECT_EQ(std::getenv("CI"), nullptr) << "xvfb-run is missing (scripts/bootstrap installs it)";
    } else {
        secondStarted = true;
        const tvtest::ProcessResult second = tvtest::runProcess(
            {xvfb, "-a", "-s", "-screen 0 1280x1024x24", tvtest::selfExecutable()},
            {{"TARVELO_TEST_CHILD", "SecondInstalledStartUnderX"}, {"TV_TEST_DATA", install.data.str()}});
        tvtest::expectChildPassed(second);
    }

    first.terminate();
    first.waitForFinished(10000);
    output += first.readAll();
    // Each start is logged; the refused second one with its code and the
    // lock it could not take, and its orderly end with the exit code.
    // Nothing else went wrong: no other warning or error.
    const std::string text = tvtest::readFile(log);
    const auto count = [&text](const std::string& part) {
        std::size_t n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("[INFO] [app/ProgramEntry:"), secondStarted ? 3u : 1u) << text;
    EXPECT_EQ(count("] Tarvelo 1.1.2 started: pid "), secondStarted ? 2u : 1u) << text;
    const std::string refusal = "Start failed: code=start.instance-held file=\"";
    EXPECT_EQ(count(refusal), secondStarted ? 1u : 0u) << text;
    EXPECT_EQ(count("/Tarvelo.Workbench.Install.v1.lock\" message=\"软件已打开或正在安装更新，请稍后重试。\""),
              secondStarted ? 1u : 0u)
        << text;
    EXPECT_EQ(count("] Tarvelo exited: code 1\n"), secondStarted ? 1u : 0u) << text;
    EXPECT_EQ(count("ERROR"), count(refusal)) << text;
    EXPECT_EQ(text.find("WARN"), std::string::npos) << text;
}

}  // namespace
