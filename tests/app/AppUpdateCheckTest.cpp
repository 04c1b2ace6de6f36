// The update check against the real release server: index, signed manifest,
// version and anti-rollback rules, and what the user is told.

#include <gtest/gtest.h>

#include <QAction>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QSettings>

#include "ReleaseFixture.h"
#include "ReleaseSigning.h"
#include "UpdateTestSupport.h"
#include "app/UpdateConstants.h"

namespace {

namespace fs = std::filesystem;
using tvtest::qpath;

// The outcomes as the user reads them. The tests tell one failure from another by these exact
// texts, so a change of wording in the application must be made here too. 1.1.2 is the version the
// tests run as.
const QString kIndexUnreadable = QStringLiteral("无法读取更新索引，请联系发布方。");
const QString kNoConnection = QStringLiteral("暂时无法连接更新服务，请检查网络后重试。");
const QString kManifestRefused = QStringLiteral("无法验证更新清单，请联系发布方。");
const QString kRolledBack = QStringLiteral("无法确认更新版本或发布序号，已阻止更新。");
const QString kCurrent = QStringLiteral("已是最新版本（1.1.2）。");

// Runs an updater against a local release server, with an installed copy whose folder receives the
// trust and settings files. Message boxes are answered by answerer_, which also records them, so a
// test publishes a release, starts a check and reads what the user would have seen.
class UpdateCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The copy carries the server's index address, so it is set up before the updater that is
        // to use it. TearDown goes the other way round: the updater is deleted while the copy and
        // the window still exist.
        copy_ = std::make_unique<tvtest::InstalledCopy>(server_.indexUrl());
        updater_ = new AppUpdate(&window_);
    }
    void TearDown() override {
        delete updater_;
        copy_.reset();
    }

    // An interactive check that ends with a box; the text of the last box.
    QString checkAndWait() {
        // Counting the boxes first keeps an older box from ending the wait at once. Waiting for
        // isBusy to clear as well lets the next check in the same test start from an idle updater.
        // If the wait times out, the test has already failed and the text returned may belong to
        // an earlier box.
        const size_t before = answerer_.seen().size();
        updater_->checkForUpdates(true);
        EXPECT_TRUE(tvtest::waitUntil([&] { return answerer_.seen().size() > before && !updater_->isBusy(); }));
        return answerer_.seen().empty() ? QString() : answerer_.seen().back().text;
    }

    // Rewrites the index so that it announces the manifest file as it is now.
    void reannounce(const QString& version) {
        const fs::path manifest = server_.releaseFile(version, QStringLiteral("update-stable.json"));
        const QByteArray body = QByteArray::fromStdString(tvtest::readFile(manifest));
        // Resolving against the index address replaces its last part: latest.json becomes
        // 1.2.0/update-stable.json in the same folder, which is the only place the index rules
        // accept.
        const QUrl manifestUrl = QUrl(server_.indexUrl()).resolved(QUrl(version + QStringLiteral("/update-stable.json")));
        tvtest::writeFile(server_.root() / "apps" / "tarvelo_sign" / "latest.json",
                          updateIndexDocument(version, manifestUrl, body).toStdString());
    }

    // Holds the revision of the last accepted manifest, against which later ones are compared.
    fs::path trustFile() const { return copy_->root() / "update-trust.json"; }

    tvtest::ReleaseServer server_;
    std::unique_ptr<tvtest::InstalledCopy> copy_;
    tvtest::UpdateTestWindow window_;
    AppUpdate* updater_ = nullptr;
    tvtest::ModalAnswerer answerer_;
};

TEST(UpdateIndexRules, EachBrokenRuleYieldsNoEntry) {
    const QUrl indexUrl(QStringLiteral("https://127.0.0.1:8443/apps/tarvelo_sign/latest.json"));
    const QByteArray manifest = "{\"schema\":1}";
    const QUrl derived(QStringLiteral("https://127.0.0.1:8443/apps/tarvelo_sign/1.2.0/update-stable.json"));
    const QJsonObject valid = QJsonDocument::fromJson(updateIndexDocument(QStringLiteral("1.2.0"), derived, manifest)).object();

    // The unchanged index must parse first. Otherwise a refusal below could come from a fault in
    // the base document and not from the one field each case changes.
    const std::optional<UpdateIndexEntry> entry = AppUpdate::parseUpdateIndex(compactJson(valid), indexUrl);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->manifestUrl, derived);
    EXPECT_EQ(entry->size, manifest.size());
    EXPECT_EQ(entry->sha256, QCryptographicHash::hash(manifest, QCryptographicHash::Sha256));

    // Qt's JSON objects are values, so files and platform are copies. Each changed level has to be
    // inserted back into the one above it, or the edit would be lost.
    const auto withEntry = [&](const char* key, const QJsonValue& value) {
        QJsonObject index = valid;
        QJsonObject files = index.value(QStringLiteral("files")).toObject();
        QJsonObject platform = files.value(QLatin1String(kUpdatePlatformKey)).toObject();
        platform.insert(QLatin1String(key), value);
        files.insert(QLatin1String(kUpdatePlatformKey), platform);
        index.insert(QStringLiteral("files"), files);
        return index;
    };
    const auto with = [&](const char* key, const QJsonValue& value) {
        QJsonObject index = valid;
        index.insert(QLatin1String(key), value);
        return index;
    };
    const QString base = QStringLiteral("https://127.0.0.1:8443/apps/tarvelo_sign/");
    struct Case {
        const char* name;
        QJsonObject index;
    };
    // Each case breaks one rule. Names are compared with case, and the number 1 is not the string
    // "1". The entry under windows-x64 is valid in itself but stands under a key that is not used
    // here. The URL must be exactly the one that follows from the index address and the version,
    // so 1.3.0 in the path fails for version 1.2.0. The size 65537 is one byte more than 64 KiB.
    const Case cases[] = {
        {"schemaVersion as a string", with("schemaVersion", QStringLiteral("1"))},
        {"schemaVersion 2", with("schemaVersion", 2)},
        {"appId in other case", with("appId", QStringLiteral("Tarvelo_Sign"))},
        {"channel in other case", with("channel", QStringLiteral("Stable"))},
        {"leading zero", with("latestVersion", QStringLiteral("1.02.0"))},
        {"Windows entry only", with("files", QJsonObject{{QStringLiteral("windows-x64"),
                                                          valid["files"].toObject()[QLatin1String(kUpdatePlatformKey)]}})},
        {"url in another folder", withEntry("url", base + QStringLiteral("1.3.0/update-stable.json"))},
        {"url with another file", withEntry("url", base + QStringLiteral("1.2.0/update.json"))},
        {"url over http", withEntry("url", QStringLiteral("http://127.0.0.1:8443/apps/tarvelo_sign/1.2.0/update-stable.json"))},
        {"url with user info", withEntry("url", QStringLiteral("https://u@127.0.0.1:8443/apps/tarvelo_sign/1.2.0/update-stable.json"))},
        {"url with a fragment", withEntry("url", base + QStringLiteral("1.2.0/update-stable.json#x"))},
        {"fileName", withEntry("fileName", QStringLiteral("update-beta.json"))},
        {"size 0", withEntry("size", 0)},
        {"size 65537", withEntry("size", 65537)},
        {"uppercase sha256", withEntry("sha256", valid["files"][QLatin1String(kUpdatePlatformKey)]["sha256"].toString().toUpper())},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(AppUpdate::parseUpdateIndex(compactJson(c.index), indexUrl)) << c.name;
    }
    // The address the index came from is checked too: the same valid index is refused with a query
    // in its address or from another application's folder.
    EXPECT_FALSE(AppUpdate::parseUpdateIndex(compactJson(valid),
                                             QUrl(indexUrl.toString() + QStringLiteral("?channel=beta"))));
    EXPECT_FALSE(AppUpdate::parseUpdateIndex(compactJson(valid),
                                             QUrl(QStringLiteral("https://127.0.0.1:8443/apps/other/latest.json"))));
}

TEST_F(UpdateCheckTest, IndexOfExactly64KiBIsReadAndOneByteMoreIsTooLarge) {
    server_.publish(QStringLiteral("1.1.2"), 3, tvtest::testInstallerBytes());
    const fs::path index = server_.root() / "apps" / "tarvelo_sign" / "latest.json";
    const std::string valid = tvtest::readFile(index);
    // Trailing spaces leave the JSON valid, so the size alone decides between the two results. The
    // subtraction is unsigned and relies on the published index being shorter than 64 KiB.
    tvtest::writeFile(index, valid + std::string(65536 - valid.size(), ' '));
    EXPECT_EQ(checkAndWait(), kCurrent);

    tvtest::writeFile(index, valid + std::string(65537 - valid.size(), ' '));
    EXPECT_EQ(checkAndWait(), kIndexUnreadable);
    EXPECT_EQ(answerer_.seen().back().title, QStringLiteral("检查更新"));
}

TEST_F(UpdateCheckTest, RedirectIsNotFollowedAndAStallEndsByTheWatchdog) {
    server_.publish(QStringLiteral("1.2.0"), 3, tvtest::testInstallerBytes());
    tvtest::writeFile(server_.root() / ".redirects",
                      "/apps/tarvelo_sign/latest.json " + server_.base().toStdString() + "/elsewhere.json\n");
    EXPECT_EQ(checkAndWait(), kNoConnection);
    // The message alone would not show whether the redirect was followed to a page that does not
    // exist. No request at the target proves it was not.
    EXPECT_EQ(server_.requests("/elsewhere.json"), 0);

    // The 15 s watchdog, shortened through the test seam.
    fs::remove(server_.root() / ".redirects");
    tvtest::writeFile(server_.root() / ".stall", "/apps/tarvelo_sign/latest.json\n");
    copy_->setWatchdogMs(700);
    QElapsedTimer clock;
    clock.start();
    // Called directly and not through checkAndWait, because the menu text and its disabled state
    // can only be seen while the check is still running.
    updater_->checkForUpdates(true);
    EXPECT_EQ(updater_->helpAction()->text(), QStringLiteral("正在检查更新…"));
    EXPECT_FALSE(updater_->helpAction()->isEnabled());
    // Two, because the redirect above already produced this text once.
    EXPECT_TRUE(tvtest::waitUntil([&] { return answerer_.count(kNoConnection) == 2; }));
    // The bound lies between the shortened 700 ms and the usual 15 s, so the test fails if the
    // stall is ended by the usual time limit.
    EXPECT_LT(clock.elapsed(), 8000);
    EXPECT_EQ(updater_->helpAction()->text(), QStringLiteral("检查更新…"));
}

TEST_F(UpdateCheckTest, ManifestOtherThanAnnouncedOrForgedIsRefused) {
    const QString version = QStringLiteral("1.2.0");
    const fs::path manifestPath = server_.releaseFile(version, QStringLiteral("update-stable.json"));
    struct Case {
        const char* name;
        std::function<void()> spoil;
    };
    // The first two cases leave the index alone, so the manifest no longer matches its announced
    // size or digest. In the last two the index matches the file, so those checks pass and the
    // signature has to be what refuses it.
    const Case cases[] = {
        {"one byte longer than announced",
         [&] { tvtest::writeFile(manifestPath, tvtest::readFile(manifestPath) + " "); }},
        {"another digest",
         [&] {
             std::string body = tvtest::readFile(manifestPath);
             // Swaps the last byte for a different one of the same length, so the size still
             // matches and only the digest is wrong.
             body.back() = body.back() == '}' ? ']' : '}';
             tvtest::writeFile(manifestPath, body);
         }},
        {"signed by another key",
         [&] {
             server_.publish(version, 3, tvtest::testInstallerBytes(), &tvtest::otherSigningKey());
         }},
        {"payload edited after signing",
         [&] {
             QJsonObject envelope = QJsonDocument::fromJson(QByteArray::fromStdString(tvtest::readFile(manifestPath))).object();
             QJsonObject payload = QJsonDocument::fromJson(QByteArray::fromBase64(envelope["payload"].toString().toLatin1())).object();
             payload.insert(QStringLiteral("revision"), 99);
             envelope.insert(QStringLiteral("payload"), QString::fromLatin1(compactJson(payload).toBase64()));
             tvtest::writeFile(manifestPath, compactJson(envelope).toStdString());
             // Without a new index the edited file would already fail on its size or digest, and
             // the signature would never be tested.
             reannounce(version);
         }},
    };
    for (const Case& c : cases) {
        // Publishing again before each case puts back a good release, because the previous case
        // left its spoiled files on the server.
        server_.publish(version, 3, tvtest::testInstallerBytes());
        c.spoil();
        EXPECT_EQ(checkAndWait(), kManifestRefused) << c.name;
        // A refused manifest must not be recorded. If the forged revision 99 were stored, genuine
        // releases with lower revisions would later be refused as rollbacks.
        EXPECT_FALSE(fs::exists(trustFile())) << c.name;
        EXPECT_EQ(updater_->helpAction()->text(), QStringLiteral("检查更新…")) << c.name;
    }
}

TEST_F(UpdateCheckTest, SameVersionIsCurrentAndRollbacksAreRefused) {
    server_.publish(QStringLiteral("1.1.2"), 5, tvtest::testInstallerBytes());
    EXPECT_EQ(checkAndWait(), kCurrent);
    ASSERT_TRUE(fs::exists(trustFile()));
    const std::string trust = tvtest::readFile(trustFile());
    // The revision is recorded even though there is nothing to install. The next steps depend on
    // this 5.
    EXPECT_NE(trust.find("\"revision\":5"), std::string::npos) << trust;
    const QSettings settings(qpath(copy_->root() / "update-settings.ini"), QSettings::IniFormat);
    EXPECT_EQ(settings.value(QStringLiteral("lastAutoCheckVersion")).toString(), QStringLiteral("1.1.2"));
    EXPECT_EQ(settings.value(QStringLiteral("availableVersion")).toString(), QString());

    // A lower revision after a higher one was recorded.
    server_.publish(QStringLiteral("1.2.0"), 4, tvtest::testInstallerBytes());
    // The version is newer but revision 4 is below the recorded 5, so the revision rule alone
    // refuses it. The next release is the reverse: revision 6 is high enough, but 1.0.0 is below
    // the running 1.1.2. Neither may change the trust file.
    EXPECT_EQ(checkAndWait(), kRolledBack);
    EXPECT_EQ(tvtest::readFile(trustFile()), trust);
    // A version below the running one.
    server_.publish(QStringLiteral("1.0.0"), 6, tvtest::testInstallerBytes());
    EXPECT_EQ(checkAndWait(), kRolledBack);
    EXPECT_EQ(tvtest::readFile(trustFile()), trust);
    EXPECT_EQ(updater_->availableVersionText(), QString());
}

TEST_F(UpdateCheckTest, AutomaticCheckStaysSilentButOffersANewerRelease) {
    server_.publish(QStringLiteral("1.2.0"), 3, tvtest::testInstallerBytes());
    // With the manifest gone from the server the check fails after reading the index. An automatic
    // check must keep that failure to itself.
    fs::remove(server_.releaseFile(QStringLiteral("1.2.0"), QStringLiteral("update-stable.json")));
    updater_->checkForUpdates(false);
    EXPECT_TRUE(tvtest::waitUntil([&] { return server_.requests("/apps/tarvelo_sign/1.2.0/update-stable.json") == 1; }));
    EXPECT_TRUE(tvtest::waitUntil([&] { return !updater_->isBusy(); }));
    // The condition is never true, so this simply lets 200 ms pass, in which a late box would
    // still appear and be recorded.
    tvtest::waitUntil([] { return false; }, 200);
    EXPECT_TRUE(answerer_.seen().empty());

    server_.publish(QStringLiteral("1.2.0"), 3, tvtest::testInstallerBytes());
    // Answers the offer with the "later" button, so that no download starts.
    answerer_.policy = [](const tvtest::SeenBox&) { return QStringLiteral("稍后"); };
    updater_->checkForUpdates(false);
    ASSERT_TRUE(tvtest::waitUntil([&] { return !answerer_.seen().empty(); }));
    const tvtest::SeenBox& offer = answerer_.seen().back();
    EXPECT_EQ(offer.title, QStringLiteral("发现新版本"));
    EXPECT_EQ(offer.text, QStringLiteral("可更新至 Tarvelo 1.2.0"));
    QStringList buttons = offer.buttons;
    // Sorting makes the comparison independent of the order in which the box lists its buttons.
    buttons.sort();
    EXPECT_EQ(buttons, (QStringList{QStringLiteral("下载并安装"), QStringLiteral("稍后")}));
    EXPECT_EQ(offer.detailedText, QStringLiteral("修复若干问题"));
    // Only the start and the end are compared, since the download size between them depends on the
    // test installer.
    EXPECT_TRUE(offer.informativeText.startsWith(QStringLiteral("当前版本 1.1.2  ·  下载 ")));
    EXPECT_TRUE(offer.informativeText.endsWith(QStringLiteral(" MiB\n下载并验证后，软件将在工作区可安全关闭时重启安装。")));
    EXPECT_TRUE(tvtest::waitUntil([&] { return !updater_->isBusy(); }));
    // After the offer is declined, the menu entry still names the new version, and the settings
    // keep it as well.
    EXPECT_EQ(updater_->helpAction()->text(), QStringLiteral("检查更新…（有新版本 1.2.0）"));
    const QSettings settings(qpath(copy_->root() / "update-settings.ini"), QSettings::IniFormat);
    EXPECT_EQ(settings.value(QStringLiteral("availableVersion")).toString(), QStringLiteral("1.2.0"));
}

TEST(UpdateCheckPortable, FetchesAndVerifiesButTouchesNoFileAndOffersNoInstall) {
    tvtest::ReleaseServer server;
    // The false makes this a copy that was not installed. It therefore builds its own objects and
    // does not use the fixture, whose copy is an installed one.
    tvtest::InstalledCopy copy(server.indexUrl(), false);
    server.publish(QStringLiteral("1.2.0"), 3, tvtest::testInstallerBytes());
    tvtest::UpdateTestWindow window;
    AppUpdate updater(&window);
    tvtest::ModalAnswerer answerer;
    updater.checkForUpdates(true);
    ASSERT_TRUE(tvtest::waitUntil([&] { return !answerer.seen().empty(); }));
    const tvtest::SeenBox& offer = answerer.seen().back();
    EXPECT_EQ(offer.title, QStringLiteral("发现新版本"));
    // The offer appears, so the manifest was fetched and accepted, but "later" is the only button
    // and the text points to the installed edition.
    EXPECT_EQ(offer.buttons, QStringList{QStringLiteral("稍后")});
    EXPECT_TRUE(offer.informativeText.endsWith(QStringLiteral("\n请使用安装版进行应用内更新。")));
    // An empty folder means that neither the trust file nor the settings were written, so such a
    // copy keeps no revision from one check to the next. The installer must not be requested
    // either.
    EXPECT_TRUE(fs::is_empty(copy.root()));
    EXPECT_EQ(server.requests("/apps/tarvelo_sign/1.2.0/TarveloSetup.exe"), 0);
}

}  // namespace
