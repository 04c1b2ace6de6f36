/*
 * Checks a hold on a file that removes the file at close only while it is marked for deletion. The
 * first test covers what cannot be held and the errno reported for it; the second walks through
 * acquire, mark, unmark and close, and looks at the path afterwards to see what was deleted.
 */
#include "platform/os/FileDeleteHold.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using tv::os::FileDeleteHold;

// Closes its descriptor at the end of the scope; a failed open's -1 is accepted and left alone. Do
// not copy one, as both copies would close the same number.
struct Fd {
    int fd;
    explicit Fd(int value) : fd(value) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

TEST(FileDeleteHold, RefusesWhatIsNotOneUnopenedRegularFile) {
    tvtest::TempDir dir;
    tvtest::writeFile(dir / "file", "x");
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "file", dir / "link");
    struct Case {
        const char* name;
        int error;
    } cases[] = {{"missing", ENOENT}, {"folder", EISDIR}, {"link", ELOOP}};
    // The name serves as both the trace label and the entry in the folder, so it must match what
    // was created above.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int error = 0;
        EXPECT_FALSE(FileDeleteHold::acquire((dir / c.name).string(), error));
        EXPECT_EQ(error, c.error);
    }
    Fd reader(::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
    int error = 0;
    EXPECT_FALSE(FileDeleteHold::acquire((dir / "file").string(), error)) << "another descriptor is open";
    EXPECT_EQ(error, EAGAIN);
}

TEST(FileDeleteHold, OnlyAMarkedCloseUnlinksAndOnlyTheHeldFile) {
    tvtest::TempDir dir;
    const std::string path = (dir / "chip.db").string();
    tvtest::writeFile(path, "x");
    int error = 0;
    {
        auto hold = FileDeleteHold::acquire(path, error);
        ASSERT_TRUE(hold) << error;
        // O_NONBLOCK turns the wait into an immediate EWOULDBLOCK. Without it the open would stall
        // this thread, the same one that has to give up the hold.
        Fd other(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        EXPECT_EQ(other.fd, -1) << "an open elsewhere must wait for the hold";
        EXPECT_EQ(errno, EWOULDBLOCK);
        ASSERT_TRUE(hold->mark(error));
        ASSERT_TRUE(hold->unmark(error));
        EXPECT_TRUE(hold->close(error));
    }
    EXPECT_TRUE(fs::exists(path)) << "the mark was taken back";
    {
        auto hold = FileDeleteHold::acquire(path, error);
        ASSERT_TRUE(hold) << error;
        ASSERT_TRUE(hold->mark(error));
        EXPECT_TRUE(hold->close(error));
        EXPECT_TRUE(hold->close(error)) << "a second close does nothing";
        EXPECT_FALSE(hold->mark(error));
    }
    EXPECT_FALSE(fs::exists(path));

    // The path renamed over meanwhile names another file, which stays.
    tvtest::writeFile(path, "held");
    auto hold = FileDeleteHold::acquire(path, error);
    ASSERT_TRUE(hold) << error;
    ASSERT_TRUE(hold->mark(error));
    tvtest::writeFile(dir / "new", "new");
    // The held file loses its name here and the path leads to another file. Close still reports
    // success, but a removal by name alone would take "new" with it.
    fs::rename(dir / "new", path);
    EXPECT_TRUE(hold->close(error));
    EXPECT_EQ(tvtest::readFile(path), "new");
}

}  // namespace
