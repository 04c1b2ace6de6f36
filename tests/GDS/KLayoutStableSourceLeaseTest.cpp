/*
 * Tests a lease that holds a source file steady while it is used, along with the helpers that
 * compare source paths. Acquiring opens the file, takes the lease, hashes the content and rewinds
 * the handle, and each step that fails gives its own text with the system's error number.
 * Afterwards refersTo tells whether a path still leads to the same unchanged file. The tests use
 * real files, links, locks and timestamps, so they depend on Linux behaviour.
 */
#include "GDS/KLayoutStableSourceLease.h"

#include <QDir>
#include <QString>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "TestSupport.h"

namespace {

QString q(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

// The tool prints 64 hexadecimal digits followed by the file name, so the first 64 characters are
// the digest. It serves as a reference that shares no code with the lease.
std::string sha256sum(const std::filesystem::path& path) {
    const tvtest::ProcessResult result = tvtest::runProcess({"/usr/bin/env", "sha256sum", path.string()});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.output.substr(0, 64);
}

// Bytes that differ from one 1 MiB read to the next, so a dropped or repeated
// chunk changes the hash.
std::string bytesOver(std::size_t size) {
    std::string bytes(size, '\0');
    // A xorshift generator with a fixed start gives the same bytes on every run. The start must
    // not be 0, because shifts and exclusive-ors of 0 stay 0 and every byte would be the same.
    std::uint32_t x = 2463534242u;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return bytes;
}

// The sizes sit around the 1 MiB read: nothing, less than one read, exactly one, and two full
// reads with a rest of 12345 bytes.
TEST(KLayoutStableSourceLease, HashEqualsSha256sumAndLeavesTheHandleAtTheStart) {
    tvtest::TempDir dir;
    struct Case {
        const char* name;
        std::filesystem::path path;
    };
    std::vector<Case> cases = {{"empty file", dir / "empty.gds"},
                               {"one byte", dir / "one.gds"},
                               {"exactly 1 MiB", dir / "mib.gds"},
                               {"over three reads", dir / "big.gds"}};
    tvtest::writeFile(cases[0].path, "");
    tvtest::writeFile(cases[1].path, "x");
    tvtest::writeFile(cases[2].path, bytesOver(1024 * 1024));
    tvtest::writeFile(cases[3].path, bytesOver(2 * 1024 * 1024 + 12345));
    // Real data is optional, so the test still passes its made-up cases on a machine without it.
    if (tvtest::realTestDataAvailable()) cases.push_back({"real file", tvtest::realTestDataDir() / "gds" / "t11.gds"});
    for (const Case& c : cases) {
        QString error;
        const std::shared_ptr<KLayoutStableSourceLease> lease = KLayoutStableSourceLease::acquire(q(c.path), error);
        ASSERT_TRUE(lease) << c.name << ": " << error.toStdString();
        EXPECT_TRUE(error.isEmpty()) << c.name;
        // The lease returns the 32 raw bytes. Their hexadecimal form has the 64 digits that the
        // tool prints.
        EXPECT_EQ(lease->sha256().size(), 32) << c.name;
        EXPECT_EQ(lease->sha256().toHex().toStdString(), sha256sum(c.path)) << c.name;

        // Takes up to 16 bytes. For the empty file both sides are empty and read returns 0, which
        // is why 0 is accepted below. A handle left at the end after hashing would fail for every
        // other file.
        const std::string head = tvtest::readFile(c.path).substr(0, 16);
        std::string read(16, '\0');
        const ssize_t got = ::read(lease->descriptor(), read.data(), read.size());
        ASSERT_GE(got, 0) << c.name;
        read.resize(static_cast<std::size_t>(got));
        EXPECT_EQ(read, head) << c.name << ": the handle must be rewound";
    }
}

// Each case stops at a different step, which the text names. The numbers are Linux errno values:
// 11 is EAGAIN, 2 ENOENT, 21 EISDIR and 29 ESPIPE.
TEST(KLayoutStableSourceLease, FailuresGiveTheirTextAndErrorNumber) {
    tvtest::TempDir dir;
    const std::filesystem::path file = dir / "a.gds";
    tvtest::writeFile(file, "abc");
    // A pipe without a writer reads as ended at once, so the hash step passes and only the rewind
    // fails, because a pipe cannot seek.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::filesystem::path path;
        int holdFlags;  // a second handle held meanwhile, -1 for none
        bool exclusiveLock;
        std::string text;
    };
    const Case cases[] = {
        {"held open for writing", file, O_WRONLY, false, "stable source lease failed: 11"},
        {"exclusively locked", file, O_RDONLY, true, "stable source lease failed: 11"},
        {"missing", dir / "absent.gds", -1, false, "stable source lease failed: 2"},
        {"a folder", dir.path(), -1, false, "stable source hash read failed: 21"},
        {"a FIFO", dir / "pipe", -1, false, "stable source rewind failed: 29"},
    };
    for (const Case& c : cases) {
        // The second handle is opened on a.gds, which is also the path of both cases that ask for
        // one.
        const int held = c.holdFlags >= 0 ? ::open(file.c_str(), c.holdFlags | O_CLOEXEC) : -1;
        if (c.exclusiveLock) {
            // An flock lock belongs to the open file and not to the process, so it conflicts with
            // the lease's own handle even though both are in this process.
            ASSERT_EQ(::flock(held, LOCK_EX), 0) << c.name;
        }
        QString error;
        EXPECT_EQ(KLayoutStableSourceLease::acquire(q(c.path), error), nullptr) << c.name;
        EXPECT_EQ(error.toStdString(), c.text) << c.name;
        // Closing the handle also drops its lock, so the next case starts with a free file.
        if (held >= 0) ::close(held);
    }
    QString error;
    EXPECT_NE(KLayoutStableSourceLease::acquire(q(file), error), nullptr) << "a failure leaves nothing held";
}

// What counts is the identity of the file and its state, not the spelling of the path or the
// bytes: a hard link is accepted and an identical copy is refused.
TEST(KLayoutStableSourceLease, RefersToTheLeasedFileOnlyWhileItIsUnchanged) {
    tvtest::TempDir dir;
    const std::filesystem::path file = dir / "a.gds";
    tvtest::writeFile(file, "abc");
    tvtest::writeFile(dir / "copy.gds", "abc");
    ASSERT_EQ(::link(file.c_str(), (dir / "link.gds").c_str()), 0);
    QString error;
    const std::shared_ptr<KLayoutStableSourceLease> lease = KLayoutStableSourceLease::acquire(q(file), error);
    ASSERT_TRUE(lease) << error.toStdString();

    struct Case {
        const char* name;
        std::filesystem::path path;
        bool refers;
    };
    const Case unchanged[] = {{"the same path", file, true},
                              {"a hard link", dir / "link.gds", true},
                              {"a relative spelling", dir / "." / "a.gds", true},
                              {"a byte-identical copy", dir / "copy.gds", false},
                              {"a missing path", dir / "absent.gds", false}};
    for (const Case& c : unchanged) EXPECT_EQ(lease->refersTo(q(c.path)), c.refers) << c.name;

    // Writers are kept out, but Linux cannot refuse a rename over the leased
    // path, nor a new modification time: both must be seen.
    {
        // Granted while the first lease is still held, so leases keep writers out but not each
        // other.
        const std::shared_ptr<KLayoutStableSourceLease> other =
            KLayoutStableSourceLease::acquire(q(dir / "link.gds"), error);
        ASSERT_TRUE(other);
        // The first entry leaves the access time alone and the second sets the modification time
        // to 12345 seconds. The size and the bytes stay as they were, so only the time can give
        // the change away.
        const struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "link.gds").c_str(), times, 0), 0);
        EXPECT_FALSE(other->refersTo(q(dir / "link.gds"))) << "modification time moved";
        EXPECT_FALSE(lease->refersTo(q(file))) << "the same file was touched through its other name";
    }
    // A fresh file is needed here because the lease on a.gds no longer matches after its time was
    // changed.
    tvtest::writeFile(dir / "new.gds", "abc");
    const std::shared_ptr<KLayoutStableSourceLease> replaced = KLayoutStableSourceLease::acquire(q(dir / "new.gds"), error);
    ASSERT_TRUE(replaced);
    // The file that moves in holds the same three bytes, so comparing content would not notice the
    // swap.
    std::filesystem::rename(dir / "copy.gds", dir / "new.gds");
    EXPECT_FALSE(replaced->refersTo(q(dir / "new.gds"))) << "another file was renamed over the leased path";
}

TEST(SourcePaths, CanonicalPathsFingerprintsAndComparisons) {
    tvtest::TempDir dir;
    // The temporary folder may itself be reached through a link, so the expected paths are built
    // from its resolved form.
    const QString root = QDir::cleanPath(QDir(q(dir.path())).canonicalPath());
    tvtest::writeFile(dir / "a.gds", "abcd");
    // QString's arg would take the %2 in this name as a place to fill in. The name has to come
    // through unchanged.
    tvtest::writeFile(dir / "p%2q.gds", "xy");
    std::filesystem::create_directory(dir / "sub");
    ASSERT_EQ(::symlink((dir / "a.gds").c_str(), (dir / "alias.gds").c_str()), 0);
    // Writing sets the modification time, so it is fixed only after both files have their content.
    // The fingerprint counts whole milliseconds: 1700000000 s and 123456789 ns become
    // 1700000000123.
    for (const char* name : {"a.gds", "p%2q.gds"}) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0);
    }

    // A fingerprint is the canonical path, the size and the modification time, joined by bars. A
    // file that does not exist has -1 for both numbers but keeps its cleaned path. A blank path is
    // treated differently by the two functions: canonicalSourcePath resolves it against the
    // current folder, while the fingerprint leaves its path part empty.
    struct PathCase {
        QString path;
        QString canonical;
        QString fingerprint;
    };
    const PathCase paths[] = {
        {q(dir / "a.gds"), root + "/a.gds", root + "/a.gds|4|1700000000123"},
        {q(dir.path()) + "//sub/../a.gds", root + "/a.gds", root + "/a.gds|4|1700000000123"},
        {q(dir / "alias.gds"), root + "/a.gds", root + "/a.gds|4|1700000000123"},
        {q(dir / "p%2q.gds"), root + "/p%2q.gds", root + "/p%2q.gds|2|1700000000123"},
        {q(dir.path()) + "/gone/../absent.gds", root + "/absent.gds", root + "/absent.gds|-1|-1"},
        {"", "", "||-1|-1"},
        {" \t ", QDir::cleanPath(QDir::current().absoluteFilePath(" \t ")), "||-1|-1"},
    };
    for (const PathCase& c : paths) {
        EXPECT_EQ(canonicalSourcePath(c.path).toStdString(), c.canonical.toStdString()) << c.path.toStdString();
        EXPECT_EQ(fileFingerprint(c.path).toStdString(), c.fingerprint.toStdString()) << c.path.toStdString();
    }

    struct SameCase {
        QString first;
        QString second;
        bool same;
    };
    // The first pair matches although the test never creates a folder x, so the spelling is
    // cleaned up before the paths are compared.
    const SameCase comparisons[] = {
        {q(dir / "a.gds"), q(dir.path()) + "/./x/../a.gds", true},
        {q(dir / "a.gds"), q(dir / "alias.gds"), true},
        {q(dir / "a.gds"), q(dir / "A.GDS"), true},  // letter case never tells sources apart
        {q(dir / "a.gds"), q(dir / "p%2q.gds"), false},
    };
    for (const SameCase& c : comparisons) {
        EXPECT_EQ(sameSourceFile(c.first, c.second), c.same) << c.first.toStdString() << " / " << c.second.toStdString();
    }
}

}  // namespace
