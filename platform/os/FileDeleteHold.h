#pragma once

// An exclusive hold on a file that is about to be deleted: the Linux form of a
// Windows handle opened with DELETE access, no sharing, and marked
// delete-on-close.
//
//   1. acquire: lstat shows a regular file (no link followed); the file is
//      opened with O_NOFOLLOW and a kernel write lease (F_SETLEASE, F_WRLCK)
//      is taken on it. The kernel grants the lease only while no other
//      descriptor of the file is open, in this process or any other, so a
//      file that anyone holds open is refused.
//   2. mark / unmark: the deletion mark is a flag of the hold; nothing on disk
//      changes until the hold is closed.
//   3. close: a marked hold unlinks the path, if the path still names the held
//      file (same st_dev and st_ino), then closes the descriptor, which drops
//      the lease. An unmarked hold just closes.
//
// What Linux cannot give: another process may still open the file meanwhile
// (its open waits for the lease to be given up, or for the kernel to break it
// after /proc/sys/fs/lease-break-time), and nothing stops a rename of the path;
// the identity check in step 3 keeps a renamed-over path from being unlinked.
// The lease needs the file's owner or CAP_LEASE and a file system with leases;
// without them the hold is refused, never granted without the lease.

#include <memory>
#include <string>

#include "platform/os/FileLease.h"

namespace tv::os {

class FileDeleteHold {
public:
    // Null with error set to an errno value when the path is not a regular
    // file (EISDIR, ELOOP for a link, EINVAL for anything else that is not a
    // regular file), cannot be opened, or the lease is refused (EAGAIN while
    // another descriptor of the file is open).
    static std::unique_ptr<FileDeleteHold> acquire(const std::string& path, int& error);

    // Closes as close() does; a failure is not reported.
    ~FileDeleteHold();
    FileDeleteHold(const FileDeleteHold&) = delete;
    FileDeleteHold& operator=(const FileDeleteHold&) = delete;

    const std::string& path() const { return path_; }
    const FileIdentity& identity() const { return identity_; }

    // Both only change the flag; they fail (EBADF) on a closed hold.
    bool mark(int& error) { return setMark(true, error); }
    bool unmark(int& error) { return setMark(false, error); }
    bool marked() const { return marked_; }

    // Unlinks the path when marked and it still names the held file, then
    // closes the descriptor. False with error set when the unlink or the close
    // fails; the hold is closed either way. A second close does nothing.
    bool close(int& error);

private:
    bool setMark(bool marked, int& error);
    FileDeleteHold(std::string path, int fd, FileIdentity identity)
        : path_(std::move(path)), fd_(fd), identity_(identity) {}

    std::string path_;
    int fd_ = -1;
    FileIdentity identity_;
    bool marked_ = false;
};

}  // namespace tv::os
