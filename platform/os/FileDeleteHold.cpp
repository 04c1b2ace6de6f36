#include "platform/os/FileDeleteHold.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tv::os {
namespace {

FileIdentity identityOf(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

int notRegularError(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (S_ISLNK(st.st_mode)) return ELOOP;
    return EINVAL;
}

}  // namespace

std::unique_ptr<FileDeleteHold> FileDeleteHold::acquire(const std::string& path, int& error) {
    struct stat linkStatus {};
    if (::lstat(path.c_str(), &linkStatus) != 0) {
        error = errno;
        return nullptr;
    }
    if (!S_ISREG(linkStatus.st_mode)) {
        error = notRegularError(linkStatus);
        return nullptr;
    }
    // O_NONBLOCK: an open must not wait for a lease another process holds.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
        error = errno;
        ::close(fd);
        return nullptr;
    }
    // The path may have been replaced between lstat and open.
    if (!S_ISREG(opened.st_mode) || !(identityOf(opened) == identityOf(linkStatus))) {
        error = S_ISREG(opened.st_mode) ? EAGAIN : notRegularError(opened);
        ::close(fd);
        return nullptr;
    }
    ignoreLeaseBreakSignal();
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
        error = errno;
        ::close(fd);
        return nullptr;
    }
    // Nobody is to be signalled when the lease is broken; we give it up soon.
    ::fcntl(fd, F_SETOWN, 0);
    return std::unique_ptr<FileDeleteHold>(new FileDeleteHold(path, fd, identityOf(opened)));
}

FileDeleteHold::~FileDeleteHold() {
    int ignored = 0;
    close(ignored);
}

bool FileDeleteHold::setMark(bool marked, int& error) {
    if (fd_ < 0) {
        error = EBADF;
        return false;
    }
    marked_ = marked;
    return true;
}

bool FileDeleteHold::close(int& error) {
    if (fd_ < 0) return true;
    bool ok = true;
    if (marked_) {
        struct stat current {};
        if (::lstat(path_.c_str(), &current) == 0) {
            if (identityOf(current) == identity_ && ::unlink(path_.c_str()) != 0) {
                error = errno;
                ok = false;
            }
        } else if (errno != ENOENT) {
            error = errno;
            ok = false;
        }
        marked_ = false;
    }
    // The lease goes with the last descriptor of the open file.
    if (::close(fd_) != 0 && ok) {
        error = errno;
        ok = false;
    }
    fd_ = -1;
    return ok;
}

}  // namespace tv::os
