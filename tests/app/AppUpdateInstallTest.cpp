// Download, verification and hand-off of the installer, against the real
// release server, with the stand-in installer as the release.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QCryptographicHash>
#include <QDir>
#include <QJsonDocument>
#include <QProgressDialog>
#include <QPushButton>
#include <cstring>

#include "UpdateTestSupport.h"
#include "app/UpdateConstants.h"
#include "platform/os/InstallerImage.h"

namespace {

namespace fs = std::filesystem;
using tvtest::qpath;

const QString kVerifyFailed = QStringLiteral("无法验证安装包身份或文件完整性。");
// The window hands this text to the updater as its reason to refuse, and the updater shows it with
// a hint about the Help menu appended, so the expected message is built from the same constant.
const QString kBusy = QStringLiteral("请等待当前任务完成后再安装更新。");

// A link reports its own mode, not its target's, because lstat does not follow it. A failed call
// gives 0, which cannot equal the expected 0700. The mask keeps the setuid, setgid and sticky bits
// along with the permissions, so a stray special bit would fail the comparison too.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Each test publishes a release on server_, lets updater_ fetch it for window_, and reads the
// outcome from the message boxes recorded by answerer_, the files under the installed copy's root
// and the server's request counts. SetUp builds the copy before the updater, and TearDown removes
// them in reverse, while window_ still exists.
class UpdateInstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        copy_ = std::make_unique<tvtest::InstalledCopy>(server_.indexUrl());
        updater_ = new AppUpdate(&window_);
        installer_ = tvtest::testInstallerBytes();
    }
    void TearDown() override {
        // One test deletes the updater itself and sets the pointer to null, which makes this
        // delete a no-op there.
        delete updater_;
        copy_.reset();
    }

    // Path of the file the server hands out. Rewriting it after publish() makes the download
    // differ from what the manifest promises.
    fs::path servedInstaller() const { return server_.releaseFile(QStringLiteral("1.2.0"), QStringLiteral("TarveloSetup.exe")); }

    // Checks, accepts the offer and waits for the download to end; the
    // window blocks the hand-off unless told otherwise.
    void downloadBlocked() {
        // The reason has to be set before the check starts, because a finished download goes
        // straight on to the hand-off. The wait expects two boxes, the offer and the outcome, so a
        // test that calls this again must clear answerer_ first. A failed ASSERT leaves only this
        // helper, and the calling test carries on.
        window_.blockReason = kBusy;
        updater_->checkForUpdates(true);
        ASSERT_TRUE(tvtest::waitUntil([&] { return answerer_.seen().size() >= 2 && !updater_->isBusy(); }));
    }

    // Polled inside waitUntil before a box may have appeared, hence the empty string instead of
    // back() on an empty list.
    QString lastText() const { return answerer_.seen().empty() ? QString() : answerer_.seen().back().text; }

    tvtest::ReleaseServer server_;
    std::unique_ptr<tvtest::InstalledCopy> copy_;
    tvtest::UpdateTestWindow window_;
    AppUpdate* updater_ = nullptr;
    tvtest::ModalAnswerer answerer_;
    QByteArray installer_;
};

// The first hand-off is refused by the window, the second is started from the Help menu. A request
// count of one at the end shows that the second attempt used the file already on disk.
TEST_F(UpdateInstallTest, BlockedHandOffWaitsThenInstallsFromTheHelpMenuWithoutDownloadingAgain) {
    server_.publish(QStringLiteral("1.2.0"), 3, installer_);
    downloadBlocked();
    EXPECT_EQ(lastText(), kBusy + QStringLiteral("\n可在“帮助”菜单中继续安装。"));
    EXPECT_EQ(answerer_.seen().back().title, QStringLiteral("更新已下载"));
    EXPECT_TRUE(updater_->isInstallerReady());
    EXPECT_EQ(updater_->helpAction()->text(), QStringLiteral("安装更新 1.2.0…"));
    // Kept as a copy because the folder is examined again after the updater has been deleted.
    const fs::path folder = updater_->downloadFolderPath().toStdString();
    EXPECT_EQ(folder.parent_path(), copy_->root() / "update-cache");
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder / "TarveloSetup.exe"), 0700u);
    EXPECT_EQ(tvtest::readFile(folder / "TarveloSetup.exe"), installer_.toStdString());

    // A descriptor this process holds open without close-on-exec, as a
    // lock would be: the installer must not inherit it.
    const fs::path lockPath = copy_->root() / "held.lock";
    const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(lockFd, 0);
    // A flock lock belongs to the open file description, so a child that inherited the descriptor
    // would keep the lock held even after this process closed its own.
    ASSERT_EQ(::flock(lockFd, LOCK_EX | LOCK_NB), 0);

    window_.show();
    window_.blockReason.clear();
    updater_->helpAction()->trigger();
    const fs::path ran = copy_->root() / "installer-ran.txt";
    ASSERT_TRUE(tvtest::waitUntil([&] {
        // The report exists before it is complete. Waiting for "done" matters for the expectations
        // below that something is absent, since they would pass on a half-written file.
        return fs::exists(ran) && tvtest::readFile(ran).find("done") != std::string::npos;
    }));
    const std::string report = tvtest::readFile(ran);
    EXPECT_NE(report.find("arg /UPDATE\n"), std::string::npos) << report;
    // Searching from one character past the first match finds only a second "arg " line, so
    // /UPDATE has to be the sole argument reported.
    EXPECT_EQ(report.find("arg ", report.find("arg /UPDATE") + 1), std::string::npos) << report;
    // The root is resolved first because the temporary folder may be reached through a symbolic
    // link, and the text would then differ from the directory reported by the installer.
    EXPECT_NE(report.find("cwd " + fs::canonical(copy_->root()).string() + "\n"), std::string::npos) << report;
    // A session of its own, not the test's.
    EXPECT_EQ(report.find("sid " + std::to_string(::getsid(0)) + "\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("held.lock"), std::string::npos) << report;
    // The leading newline ties the match to the start of a line, so "fd " inside a path or an
    // argument does not count.
    EXPECT_EQ(report.find("\nfd "), std::string::npos) << report;
    ::close(lockFd);

    EXPECT_EQ(window_.closeRequests, 1);
    EXPECT_EQ(server_.requests("/apps/tarvelo_sign/1.2.0/TarveloSetup.exe"), 1);
    const QJsonObject saved = QJsonDocument::fromJson(
        QByteArray::fromStdString(tvtest::readFile(copy_->root() / "update-workspace.json"))).object();
    EXPECT_EQ(saved.value(QStringLiteral("schema")).toInt(), 1);
    EXPECT_EQ(saved.value(QStringLiteral("targetVersion")).toString(), QStringLiteral("1.2.0"));
    // The tabs must come through the save unchanged from the window's snapshot, next to the schema
    // and target version added for the restore at the next start.
    EXPECT_EQ(saved.value(QStringLiteral("tabs")), window_.snapshot.value(QStringLiteral("tabs")));
    // The installer runs from its folder: the updater leaves both behind.
    delete updater_;
    // TearDown deletes this pointer again, so it must not keep the old address.
    updater_ = nullptr;
    EXPECT_TRUE(fs::exists(folder / "TarveloSetup.exe"));
}

// Three attempts are made on one download: the first fails at saving the workspace, the second at
// starting the process, the third succeeds. After each failure the installer has to stay usable,
// and the window must not be asked to close.
TEST_F(UpdateInstallTest, FailedStartAndUnwritableWorkspaceLeaveTheInstallerReadyForARetry) {
    server_.publish(QStringLiteral("1.2.0"), 3, installer_);
    downloadBlocked();
    window_.blockReason.clear();

    // The workspace file cannot be written: nothing starts.
    fs::create_directories(copy_->root() / "update-workspace.json");
    // A directory now occupies the path of the workspace file, so the save cannot succeed.
    updater_->helpAction()->trigger();
    ASSERT_TRUE(tvtest::waitUntil([&] { return lastText() == QStringLiteral("无法保存工作区，更新尚未启动。"); }));
    EXPECT_EQ(answerer_.seen().back().title, QStringLiteral("安装更新"));
    // Removing the empty directory frees the path, so the next attempt gets past the save and
    // fails only at the start.
    fs::remove(copy_->root() / "update-workspace.json");

    // The start fails (what starts is the sealed copy of the verified bytes,
    // so the downloaded file's mode cannot fail it; an environment string
    // longer than exec takes does): the workspace file goes.
    ASSERT_EQ(::setenv("TV_TEST_OVERSIZED", std::string(200000, 'x').c_str(), 1), 0);
    // With 4 KiB pages Linux allows 131072 bytes for a single argument or environment string, so
    // the 200000 characters make exec fail with E2BIG.
    updater_->helpAction()->trigger();
    // The result is stored first so that the variable is unset before an assertion can leave the
    // test. Otherwise it would stay in the environment and break the start of child processes in
    // later tests.
    const bool refused =
        tvtest::waitUntil([&] { return lastText() == QStringLiteral("无法启动安装程序，可在“帮助”菜单中重试。"); });
    ::unsetenv("TV_TEST_OVERSIZED");
    ASSERT_TRUE(refused);
    // A workspace file left here would be taken for an unfinished update at the next startup.
    EXPECT_FALSE(fs::exists(copy_->root() / "update-workspace.json"));
    EXPECT_FALSE(fs::exists(copy_->root() / "installer-ran.txt"));
    EXPECT_TRUE(updater_->isInstallerReady());
    EXPECT_TRUE(updater_->hasVerifiedInstaller());
    EXPECT_EQ(updater_->helpAction()->text(), QStringLiteral("安装更新 1.2.0…"));
    EXPECT_EQ(window_.closeRequests, 0);

    // Only the environment has changed since the refused start, so this success shows that the
    // failure left nothing behind that blocks a retry.
    updater_->helpAction()->trigger();
    EXPECT_TRUE(tvtest::waitUntil([&] { return window_.closeRequests == 1; }));
    EXPECT_TRUE(tvtest::waitUntil([&] { return fs::exists(copy_->root() / "installer-ran.txt"); }));
    EXPECT_EQ(server_.requests("/apps/tarvelo_sign/1.2.0/TarveloSetup.exe"), 1);
}

// Each case spoils the served file after publishing, so the manifest still describes the genuine
// bytes. An oversized body is reported with a different message from a short or altered one.
TEST_F(UpdateInstallTest, DownloadsThatDifferFromTheManifestLeaveNoInstaller) {
    struct Case {
        const char* name;
        std::function<void()> spoil;
        QString message;
    };
    const Case cases[] = {
        {"one byte more", [&] { tvtest::writeFile(servedInstaller(), installer_.toStdString() + "x"); },
         QStringLiteral("下载大小异常或无法写入磁盘。")},
        {"one byte less", [&] { tvtest::writeFile(servedInstaller(), installer_.left(installer_.size() - 1).toStdString()); },
         QStringLiteral("下载未完成或文件校验失败，请重新检查更新。")},
        {"another digest",
         [&] {
             QByteArray changed = installer_;
             // Flipping the lowest bit of the last byte keeps the size the same, so only the
             // digest can reveal the change.
             changed[changed.size() - 1] = static_cast<char>(changed[changed.size() - 1] ^ 1);
             tvtest::writeFile(servedInstaller(), changed.toStdString());
         },
         QStringLiteral("下载未完成或文件校验失败，请重新检查更新。")},
    };
    for (const Case& c : cases) {
        // Publishing comes first in each round because spoil() rewrites the file being served.
        server_.publish(QStringLiteral("1.2.0"), 3, installer_);
        c.spoil();
        // Boxes left from the previous case would already satisfy the count that downloadBlocked()
        // waits for.
        answerer_.clear();
        downloadBlocked();
        EXPECT_EQ(lastText(), c.message) << c.name;
        EXPECT_EQ(answerer_.seen().back().title, QStringLiteral("下载更新")) << c.name;
        EXPECT_FALSE(updater_->isInstallerReady()) << c.name;
        EXPECT_TRUE(updater_->downloadFolderPath().isEmpty()) << c.name;
        // The cache folder itself must remain, since is_empty throws on a missing path; only the
        // download folder inside it has to go.
        EXPECT_TRUE(fs::is_empty(copy_->root() / "update-cache")) << c.name;
        EXPECT_EQ(updater_->helpAction()->text(), QStringLiteral("检查更新…（有新版本 1.2.0）")) << c.name;
    }
}

TEST_F(UpdateInstallTest, CancelledDownloadShowsNothingAndRemovesTheFolder) {
    server_.publish(QStringLiteral("1.2.0"), 3, installer_);
    // Written before the check, so that the installer request is counted by the server while the
    // transfer is still running when the test cancels it.
    tvtest::writeFile(server_.root() / ".stall", "/apps/tarvelo_sign/1.2.0/TarveloSetup.exe\n");
    updater_->checkForUpdates(true);
    QProgressDialog* progress = nullptr;
    // Both conditions are needed: the dialog alone could appear before the request is sent, and
    // the cancel would then not interrupt a live transfer.
    ASSERT_TRUE(tvtest::waitUntil([&] {
        progress = window_.findChild<QProgressDialog*>(QStringLiteral("UpdateDownloadProgress"));
        return progress != nullptr && server_.requests("/apps/tarvelo_sign/1.2.0/TarveloSetup.exe") == 1;
    }));
    EXPECT_EQ(progress->labelText(), QStringLiteral("正在下载 Tarvelo 1.2.0…"));
    EXPECT_EQ(updater_->helpAction()->text(), QStringLiteral("正在下载更新…"));
    EXPECT_FALSE(updater_->helpAction()->isEnabled());
    const fs::path folder = updater_->downloadFolderPath().toStdString();
    EXPECT_TRUE(fs::is_directory(folder));
    const size_t boxes = answerer_.seen().size();
    QPushButton* cancel = nullptr;
    // QProgressDialog has no getter for its cancel button, so it is found among the child buttons
    // by its label.
    for (QPushButton* button : progress->findChildren<QPushButton*>()) {
        if (button->text() == QStringLiteral("取消")) cancel = button;
    }
    ASSERT_NE(cancel, nullptr);
    cancel->click();
    ASSERT_TRUE(tvtest::waitUntil([&] { return !updater_->isBusy(); }));
    // The condition never holds, so this simply lets 200 ms pass, giving a late error box the
    // chance to show up before the count is compared.
    tvtest::waitUntil([] { return false; }, 200);
    EXPECT_EQ(answerer_.seen().size(), boxes);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(updater_->helpAction()->text(), QStringLiteral("检查更新…（有新版本 1.2.0）"));
}

TEST_F(UpdateInstallTest, ExpiredManifestAtInstallTimeRemovesTheInstaller) {
    server_.publish(QStringLiteral("1.2.0"), 3, installer_);
    downloadBlocked();
    const fs::path folder = updater_->downloadFolderPath().toStdString();
    ASSERT_TRUE(fs::exists(folder / "TarveloSetup.exe"));
    // The clock moves only after the download has finished, so the expiry must be noticed at the
    // hand-off itself. The window's block reason is still set here, yet the message expected is
    // the one about expiry.
    copy_->setNow(QDateTime::fromString(QStringLiteral("2030-01-01T00:00:00Z"), Qt::ISODate));
    updater_->helpAction()->trigger();
    // No wait is needed before this line: the refusal is shown before trigger() returns.
    EXPECT_EQ(lastText(), QStringLiteral("更新清单已过期，请重新检查更新。"));
    EXPECT_EQ(answerer_.seen().back().title, QStringLiteral("检查更新"));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(updater_->isInstallerReady());
    EXPECT_EQ(updater_->helpAction()->text(), QStringLiteral("检查更新…（有新版本 1.2.0）"));
}

// Copies of the stand-in installer, each spoiled in one way.
class VerifyInstallerTest : public ::testing::Test {
protected:
    void SetUp() override { installer_ = tvtest::testInstallerBytes(); }

    fs::path write(const std::string& name, const QByteArray& bytes) {
        const fs::path path = dir_ / name;
        tvtest::writeFile(path, bytes.toStdString());
        return path;
    }
    // Takes the bytes by value, so installer_ stays intact, and changes the first occurrence only.
    // A pattern that is not found fails the test here. Callers pass replacements of equal length,
    // which keeps every later offset in the image valid.
    static QByteArray replaced(QByteArray bytes, const QByteArray& from, const QByteArray& to) {
        const qsizetype at = bytes.indexOf(from);
        EXPECT_GE(at, 0);
        bytes.replace(at, from.size(), to);
        return bytes;
    }
    // The digest and size are computed from the bytes passed in, so a spoiled copy matches both,
    // and a refusal has to come from what the file contains or from the path.
    std::shared_ptr<tv::os::OpenFileDescriptor> verify(const fs::path& path, const QByteArray& bytes) {
        return AppUpdate::verifyInstaller(qpath(path), QCryptographicHash::hash(bytes, QCryptographicHash::Sha256),
                                          bytes.size(), QVersionNumber(1, 2, 0));
    }

    tvtest::TempDir dir_;
    QByteArray installer_;
};

TEST_F(VerifyInstallerTest, AcceptsTheGenuineInstallerAndRefusesEverySpoiledOne) {
    // The unspoiled file has to pass first, or the refusals below would prove nothing. It stays in
    // dir_ for the later cases.
    ASSERT_TRUE(verify(write("genuine", installer_), installer_));

    // The note's descriptor starts with the fixed length (52) and the signature.
    const QByteArray fixedStart = QByteArray::fromHex("34000000bd04effe");
    const qsizetype fixed = installer_.indexOf(fixedStart);
    ASSERT_GT(fixed, 12);
    const qsizetype productLS = fixed + 4 + 20;
    QByteArray patchVersion = installer_;
    patchVersion[productLS] = 1;  // product version 1.2.0.1
    QByteArray hugeNote = installer_;
    // Going back 8 bytes passes the name and another 8 pass the type and the size field, landing
    // on the first byte of descsz.
    const qsizetype descSizeAt = fixed - 8 - 8;  // namesz, descsz, type, "Tarvelo\0", desc
    const quint32 huge = 1048577;
    // memcpy avoids an unaligned write through a cast pointer, and the non-const data() detaches
    // hugeNote, so installer_ keeps its size field.
    std::memcpy(hugeNote.data() + descSizeAt, &huge, 4);

    struct Case {
        const char* name;
        QByteArray bytes;
    };
    // The ProductName patterns contain a zero byte, so their length is given: 11 letters, the zero
    // and 7 letters make 19. Built from the bare literal, the pattern would end at "ProductName".
    const Case cases[] = {
        {"no note", replaced(installer_, ".note.tarvelo.version", ".note.tarvelo.versiom")},
        {"product version 1.2.0.1", patchVersion},
        {"ProductName tarvelo", replaced(installer_, QByteArray("ProductName\0Tarvelo", 19), QByteArray("ProductName\0tarvelo", 19))},
        {"OriginalFilename", replaced(installer_, "TarveloSetup.exe", "TarveloSetup.bin")},
        {"note over 1048576 bytes", hugeNote},
        {"truncated ELF", installer_.left(installer_.size() / 2)},
        {"not an ELF", QByteArray("#!/bin/sh\nexit 0\n")},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(verify(write(c.name, c.bytes), c.bytes)) << c.name;
    }

    const fs::path genuine = dir_ / "genuine";
    QByteArray longer = installer_ + "x";
    // From here on the file is the genuine one and one argument at a time is wrong: the size, then
    // the digest, then the version.
    EXPECT_FALSE(AppUpdate::verifyInstaller(qpath(genuine), QCryptographicHash::hash(installer_, QCryptographicHash::Sha256),
                                            installer_.size() + 1, QVersionNumber(1, 2, 0)))
        << "size differing";
    EXPECT_FALSE(AppUpdate::verifyInstaller(qpath(genuine), QCryptographicHash::hash(longer, QCryptographicHash::Sha256),
                                            installer_.size(), QVersionNumber(1, 2, 0)))
        << "digest differing";
    EXPECT_FALSE(AppUpdate::verifyInstaller(qpath(genuine), QCryptographicHash::hash(installer_, QCryptographicHash::Sha256),
                                            installer_.size(), QVersionNumber(1, 3, 0)))
        << "other version";
    fs::create_symlink(genuine, dir_ / "link");
    // The link leads to the genuine bytes and the digest and size match, so only the link itself
    // can be the reason for refusal.
    EXPECT_FALSE(verify(dir_ / "link", installer_)) << "symbolic link";
}

// Verified bytes are what starts: the owner of the downloaded file writes to
// it after the check, yet the started installer is the checked image, held
// in a sealed memory copy that nobody can change.
TEST_F(VerifyInstallerTest, WritesToTheDownloadAfterVerificationDoNotReachWhatStarts) {
    const fs::path path = write("TarveloSetup.exe", installer_);
    const std::shared_ptr<tv::os::OpenFileDescriptor> verified = verify(path, installer_);
    ASSERT_TRUE(verified);

    // The same inode rewritten in place, the way its owner could: every
    // "arg" line of the installer's report becomes "ARG".
    const QByteArray tampered = replaced(installer_, "arg %s\n", "ARG %s\n");
    {
        // Opened without O_TRUNC and overwritten with the same number of bytes, so the inode
        // stays. Replacing the file by a rename would leave the old inode untouched and would not
        // test the case.
        const int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, tampered.constData(), static_cast<std::size_t>(tampered.size()), 0), tampered.size());
        ::close(fd);
    }
    // Confirms that the file on disk really holds the altered bytes before the descriptor is shown
    // to differ from it.
    ASSERT_EQ(tvtest::readFile(path), tampered.toStdString());

    const int fd = verified->fd();
    EXPECT_EQ(tv::os::descriptorSha256(fd), QCryptographicHash::hash(installer_, QCryptographicHash::Sha256).toStdString());
    const int seals = ::fcntl(fd, F_GET_SEALS);
    // The first three seals fix the content and the length, and F_SEAL_SEAL stops the set of seals
    // from being changed. Masking allows additional seals.
    EXPECT_EQ(seals & (F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL),
              F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    // Not even through a writable descriptor of its own.
    const int writable = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY);
    // Being refused at open is just as good a result; if the open succeeds, the write has to fail.
    if (writable >= 0) {
        EXPECT_LT(::pwrite(writable, "x", 1, 0), 0);
        ::close(writable);
    }

    const fs::path work = dir_ / "run";
    fs::create_directory(work);
    std::string error;
    // The image comes from the descriptor, while the path of the altered file is passed only as
    // text in the argument list.
    ASSERT_TRUE(tv::os::startDetachedFromDescriptor(fd, {path.string(), "/UPDATE"}, work.string(), error)) << error;
    const fs::path ran = work / "installer-ran.txt";
    ASSERT_TRUE(tvtest::waitUntil([&] { return fs::exists(ran); }));
    const std::string report = tvtest::readFile(ran);
    EXPECT_NE(report.find("arg /UPDATE\n"), std::string::npos) << report;
    // The search is case-sensitive: "arg" can only come from the checked image and "ARG" only from
    // the rewritten file.
    EXPECT_EQ(report.find("ARG"), std::string::npos) << report;
}

}  // namespace
