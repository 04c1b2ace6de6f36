#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCryptographicHash>
#include <filesystem>
#include <functional>
#include <optional>

#include "TestSupport.h"
#include "app/AppUpdate.h"

namespace {

namespace fs = std::filesystem;

QString digestOf(const char* text) {
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex());
}

UpdateManifest manifest(qint64 revision, const char* version, const char* payload) {
    UpdateManifest m;
    m.revision = revision;
    m.version = QVersionNumber::fromString(QLatin1String(version));
    m.payloadSha256 = digestOf(payload);
    return m;
}

std::string record(qint64 revision, const char* version, const char* payload) {
    return "{\"payloadSha256\":\"" + digestOf(payload).toStdString() + "\",\"revision\":" + std::to_string(revision) +
           ",\"version\":\"" + version + "\"}";
}

QString qpath(const fs::path& path) { return QString::fromStdString(path.string()); }

std::uint64_t inodeOf(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST(CheckAndRecordTrust, AbsentFileIsCreatedAsCompactRecord) {
    tvtest::TempDir dir;
    const fs::path trust = dir / "update-trust.json";
    EXPECT_TRUE(AppUpdate::checkAndRecordTrust(manifest(7, "1.2.0", "p7"), qpath(trust)));
    EXPECT_EQ(tvtest::readFile(trust), record(7, "1.2.0", "p7"));

    // The largest revision is written digit for digit and accepted again.
    EXPECT_TRUE(AppUpdate::checkAndRecordTrust(manifest(9007199254740991, "1.2.0", "pmax"), qpath(trust)));
    EXPECT_EQ(tvtest::readFile(trust), record(9007199254740991, "1.2.0", "pmax"));
    EXPECT_TRUE(AppUpdate::checkAndRecordTrust(manifest(9007199254740991, "1.2.0", "pmax"), qpath(trust)));
}

TEST(CheckAndRecordTrust, RevisionAndVersionRules) {
    struct Case {
        const char* name;
        UpdateManifest offered;
        bool accepted;
        bool rewritten;  // the file then holds the offered manifest
    };
    const Case cases[] = {
        {"same revision, same payload", manifest(7, "1.2.0", "p7"), true, false},
        {"same revision, other payload", manifest(7, "1.2.0", "other"), false, false},
        {"same revision, other version", manifest(7, "1.2.1", "p7"), false, false},
        {"same revision, lower version", manifest(7, "1.1.9", "p7"), false, false},
        {"lower revision", manifest(6, "1.2.0", "p6"), false, false},
        {"lower revision, higher version", manifest(6, "1.3.0", "p6"), false, false},
        {"higher revision, higher version", manifest(8, "1.3.0", "p8"), true, true},
        {"higher revision, same version", manifest(8, "1.2.0", "p8"), true, true},
        {"higher revision, lower version", manifest(8, "1.1.0", "p8"), false, false},
    };
    for (const Case& c : cases) {
        tvtest::TempDir dir;
        const fs::path trust = dir / "update-trust.json";
        const std::string before = record(7, "1.2.0", "p7");
        tvtest::writeFile(trust, before);
        const std::uint64_t inode = inodeOf(trust);
        EXPECT_EQ(AppUpdate::checkAndRecordTrust(c.offered, qpath(trust)), c.accepted) << c.name;
        if (c.rewritten) {
            EXPECT_EQ(tvtest::readFile(trust),
                      record(c.offered.revision, c.offered.version.toString().toLatin1().constData(),
                             "p8"))
                << c.name;
        } else {
            EXPECT_EQ(tvtest::readFile(trust), before) << c.name;
            EXPECT_EQ(inodeOf(trust), inode) << c.name << ": the file must stay untouched";
        }
    }
}

TEST(CheckAndRecordTrust, UntrustworthyFilesRefuseEveryManifest) {
    const std::string padded = [] {
        std::string bytes = record(7, "1.2.0", "p7");
        bytes.insert(1, 4096 - bytes.size(), ' ');
        return bytes;
    }();
    ASSERT_EQ(padded.size(), 4096u);

    struct Case {
        const char* name;
        std::function<void(const fs::path& trust, const fs::path& dir)> prepare;
        bool accepted;  // for a higher revision with a higher version
    };
    const Case cases[] = {
        {"4096 bytes of a valid record", [&](const fs::path& t, const fs::path&) { tvtest::writeFile(t, padded); },
         true},
        {"4097 bytes", [&](const fs::path& t, const fs::path&) { tvtest::writeFile(t, padded + " "); }, false},
        {"symbolic link to a valid record",
         [](const fs::path& t, const fs::path& d) {
             tvtest::writeFile(d / "elsewhere.json", record(7, "1.2.0", "p7"));
             fs::create_symlink(d / "elsewhere.json", t);
         },
         false},
        {"dangling symbolic link",
         [](const fs::path& t, const fs::path& d) { fs::create_symlink(d / "nowhere.json", t); }, false},
        {"folder", [](const fs::path& t, const fs::path&) { fs::create_directory(t); }, false},
        {"unparseable", [](const fs::path& t, const fs::path&) { tvtest::writeFile(t, "{\"revision\":7,"); }, false},
        {"empty file", [](const fs::path& t, const fs::path&) { tvtest::writeFile(t, ""); }, false},
        {"JSON array", [](const fs::path& t, const fs::path&) { tvtest::writeFile(t, "[7]"); }, false},
        {"revision 0",
         [](const fs::path& t, const fs::path&) { tvtest::writeFile(t, record(0, "1.2.0", "p7")); }, false},
        {"revision 2^53",
         [](const fs::path& t, const fs::path&) { tvtest::writeFile(t, record(9007199254740992, "1.2.0", "p7")); },
         false},
        {"revision as text",
         [](const fs::path& t, const fs::path&) {
             tvtest::writeFile(t, "{\"payloadSha256\":\"" + digestOf("p7").toStdString() +
                                      "\",\"revision\":\"7\",\"version\":\"1.2.0\"}");
         },
         false},
        {"digest in uppercase",
         [](const fs::path& t, const fs::path&) {
             tvtest::writeFile(t, "{\"payloadSha256\":\"" + digestOf("p7").toUpper().toStdString() +
                                      "\",\"revision\":7,\"version\":\"1.2.0\"}");
         },
         false},
        {"version not x.y.z",
         [](const fs::path& t, const fs::path&) { tvtest::writeFile(t, record(7, "1.2", "p7")); }, false},
    };
    for (const Case& c : cases) {
        tvtest::TempDir dir;
        const fs::path trust = dir / "update-trust.json";
        c.prepare(trust, dir.path());
        const fs::file_status before = fs::symlink_status(trust);
        const std::string bytesBefore = fs::is_regular_file(before) ? tvtest::readFile(trust) : std::string();
        // Checked twice: a refusing file stays refusing.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(AppUpdate::checkAndRecordTrust(manifest(8 + round, "1.3.0", "p8"), qpath(trust)), c.accepted)
                << c.name << ", round " << round;
        }
        if (!c.accepted) {
            EXPECT_EQ(fs::symlink_status(trust).type(), before.type()) << c.name;
            if (fs::is_regular_file(before)) {
                EXPECT_EQ(tvtest::readFile(trust), bytesBefore) << c.name;
            }
        }
    }
}

TEST(CheckAndRecordTrust, RecordThatCannotCommitIsRefusedAndNothingIsWritten) {
    tvtest::TempDir dir;
    tvtest::writeFile(dir / "install", "a file where the install root should be");
    const fs::path trust = dir / "install" / "update-trust.json";
    EXPECT_FALSE(AppUpdate::checkAndRecordTrust(manifest(7, "1.2.0", "p7"), qpath(trust)));
    EXPECT_EQ(tvtest::readFile(dir / "install"), "a file where the install root should be");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);

    // A folder that cannot take the save file's temporary: a missing install root.
    EXPECT_FALSE(AppUpdate::checkAndRecordTrust(manifest(7, "1.2.0", "p7"), qpath(dir / "missing" / "t.json")));
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
