/*
 * Checks a read lease that keeps writers away from a file while its bytes are read, and the stamp
 * that tells whether a path still names the same unchanged file. The lease tests probe it from
 * outside with competing descriptors and flocks in the same process, then read through it to the
 * end, rewind and read again. Failures are expected as a null lease, -1 or false, with the errno
 * in the error argument.
 */
#include "platform/os/FileLease.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "TestSupport.h"

namespace {

using tv::os::FileReadLease;

// A descriptor closed at the end of the scope.
struct Fd {
    int fd;
    explicit Fd(int value) : fd(value) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads from the lease's current position to the end and leaves it there, so a second call gives
// an empty string until a rewind. A negative result fails the test and also ends the loop, which
// would otherwise not stop on a lasting error.
std::string readAll(FileReadLease& lease) {
    std::string bytes;
    // Smaller than the test content on purpose of the loop: the seven bytes of "abcdefg" need at
    // least three reads, and one more that returns 0.
    char buffer[3];
    int error = 0;
    for (;;) {
        const std::int64_t got = lease.read(buffer, sizeof buffer, error);
        EXPECT_GE(got, 0) << error;
        if (got <= 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

TEST(FileReadLease, KeepsWritersOutWhileHeldAndLetsReadersIn) {
    tvtest::TempDir dir;
    const std::string path = (dir / "a.gds").string();
    tvtest::writeFile(path, "abcdefg");
    int error = 0;
    {
        std::unique_ptr<FileReadLease> lease = FileReadLease::acquire(path, error);
        ASSERT_TRUE(lease) << error;
        EXPECT_TRUE(lease->writersRefused()) << "the test owns the file, so the kernel lease must be taken";

        // O_NONBLOCK makes the conflicting open fail at once instead of waiting for the lease,
        // which this same thread holds.
        Fd writer(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        EXPECT_EQ(writer.fd, -1);
        EXPECT_EQ(errno, EWOULDBLOCK);
        Fd reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_GE(reader.fd, 0);
        // A flock belongs to the open file description, not to the process, so the lease's own
        // lock conflicts with this one although both are taken here.
        EXPECT_NE(::flock(reader.fd, LOCK_EX | LOCK_NB), 0) << "a cooperating writer's exclusive lock";

        EXPECT_EQ(readAll(*lease), "abcdefg");
        EXPECT_EQ(readAll(*lease), "");
        ASSERT_TRUE(lease->rewind(error)) << error;
        EXPECT_EQ(readAll(*lease), "abcdefg");
        const std::optional<tv::os::FileStamp> stamp = lease->stamp(error);
        ASSERT_TRUE(stamp.has_value()) << error;
        // The stamp taken through the lease must equal the one taken by path, or a caller could
        // not compare the two to notice a replaced file.
        EXPECT_EQ(stamp, tv::os::fileStamp(path));
        EXPECT_EQ(stamp->sizeBytes, 7);
    }
    Fd writer(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_GE(writer.fd, 0) << "closing the lease lets writers in";
}

TEST(FileReadLease, RefusesFilesHeldForWritingOrLockedAndReportsErrno) {
    tvtest::TempDir dir;
    const std::string path = (dir / "a.gds").string();
    tvtest::writeFile(path, "abc");
    struct Case {
        const char* name;
        std::string path;
        int openFlags;  // a second handle held meanwhile, -1 for none
        int flockOperation;
        int error;
    };
    const Case cases[] = {
        {"open for writing elsewhere", path, O_WRONLY, 0, EAGAIN},
        {"open for reading and writing elsewhere", path, O_RDWR, 0, EAGAIN},
        {"exclusive flock held", path, O_RDONLY, LOCK_EX, EWOULDBLOCK},
        {"missing file", (dir / "absent.gds").string(), -1, 0, ENOENT},
    };
    for (const Case& c : cases) {
        // O_RDONLY is 0, so only a negative value can mean that there is no second handle. The
        // descriptor closes at the end of each round and takes its flock with it, so the next row
        // starts with a free file.
        Fd other(c.openFlags >= 0 ? ::open(path.c_str(), c.openFlags | O_CLOEXEC) : -1);
        if (c.flockOperation != 0) {
            ASSERT_EQ(::flock(other.fd, c.flockOperation), 0) << c.name;
        }
        int error = 0;
        EXPECT_EQ(FileReadLease::acquire(c.path, error), nullptr) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
    // All competing handles are closed by now, so a refusal here could only come from a lock or
    // descriptor kept by a failed acquire.
    int error = 0;
    EXPECT_NE(FileReadLease::acquire(path, error), nullptr) << "nothing is left held by the refusals: " << error;
}

TEST(FileReadLease, ReadAndRewindFailuresCarryErrno) {
    tvtest::TempDir dir;
    int error = 0;
    // A folder opens for reading (no kernel lease on it) but cannot be read.
    std::unique_ptr<FileReadLease> folder = FileReadLease::acquire(dir.str(), error);
    ASSERT_TRUE(folder) << error;
    // The lease is still granted, just without the kernel's protection; callers have to ask
    // writersRefused to tell the two apart.
    EXPECT_FALSE(folder->writersRefused());
    char buffer[8];
    EXPECT_EQ(folder->read(buffer, sizeof buffer, error), -1);
    EXPECT_EQ(error, EISDIR);

    // A FIFO without a writer opens at once, reads as empty and cannot seek.
    const std::string fifo = (dir / "pipe").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A plain read-only open of a FIFO waits for a writer, and none comes here, so acquire has to
    // open without blocking or the test hangs.
    std::unique_ptr<FileReadLease> pipe = FileReadLease::acquire(fifo, error);
    ASSERT_TRUE(pipe) << error;
    EXPECT_EQ(pipe->read(buffer, sizeof buffer, error), 0);
    EXPECT_FALSE(pipe->rewind(error));
    EXPECT_EQ(error, ESPIPE);
}

TEST(FileStamp, FollowsTheFileNotItsBytes) {
    tvtest::TempDir dir;
    const std::string path = (dir / "a.gds").string();
    tvtest::writeFile(path, "abc");
    tvtest::writeFile(dir / "copy.gds", "abc");
    // A hard link is a second name for the same inode, so its whole stamp must match. The copy has
    // the same bytes and size, but an inode of its own.
    ASSERT_EQ(::link(path.c_str(), (dir / "link.gds").c_str()), 0);
    const std::optional<tv::os::FileStamp> original = tv::os::fileStamp(path);
    ASSERT_TRUE(original.has_value());
    EXPECT_EQ(tv::os::fileStamp((dir / "link.gds").string()), original);
    EXPECT_NE(tv::os::fileStamp((dir / "copy.gds").string())->identity, original->identity);
    EXPECT_FALSE(tv::os::fileStamp((dir / "absent.gds").string()).has_value());

    // The first entry is the access time, left as it is by UTIME_OMIT; the second is the
    // modification time. 1000 s and 5 ns give 1000 * 10^9 + 5 = 1000000000005 ns, which shows that
    // the nanoseconds are kept.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1000, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    const std::optional<tv::os::FileStamp> touched = tv::os::fileStamp(path);
    EXPECT_EQ(touched->identity, original->identity);
    EXPECT_EQ(touched->modifiedNs, 1000000000005);
}

}  // namespace
