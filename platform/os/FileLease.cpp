#include "platform/os/FileLease.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace tv::os {
namespace {

FileStamp stampOf(const struct stat& st) {
    FileStamp stamp;
    stamp.identity.device = static_cast<std::uint64_t>(st.st_dev);
    stamp.identity.inode = static_cast<std::uint64_t>(st.st_ino);
    stamp.sizeBytes = static_cast<std::int64_t>(st.st_size);
    stamp.modifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return stamp;
}

void closeKeepingErrno(int fd) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

}  // namespace

// A writer that opens a leased file makes the kernel signal the lease holder
// with SIGIO, whose default action ends the process. Clearing the owner after
// taking the lease stops the signal, but a writer may come in between; we never
// give a lease up early anyway (the writer waits until we close), so the signal
// is ignored unless the program installed a handler of its own.
void ignoreLeaseBreakSignal() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        if (::sigaction(SIGIO, nullptr, &current) != 0) return;
        if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGIO, &ignore, nullptr);
    });
}

std::optional<FileStamp> fileStamp(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return stampOf(st);
}

std::unique_ptr<FileReadLease> FileReadLease::acquire(const std::string& path, int& error) {
    // O_NONBLOCK keeps the open itself from waiting: on a FIFO without a
    // writer, or on a file another process holds a write lease on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = errno;
        closeKeepingErrno(fd);
        return nullptr;
    }

    ignoreLeaseBreakSignal();
    bool kernelLease = false;
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        kernelLease = true;
        ::fcntl(fd, F_SETOWN, 0);
    } else if (errno == EAGAIN || errno == EBUSY) {
        // Some process has the file open for writing.
        error = errno;
        closeKeepingErrno(fd);
        return nullptr;
    }
    // Any other refusal (not the owner, not a regular file, no lease support on
    // this file system) leaves the flock as the only guard.

    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        error = errno;
        closeKeepingErrno(fd);
        return nullptr;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return std::unique_ptr<FileReadLease>(new FileReadLease(fd, kernelLease));
}

FileReadLease::~FileReadLease() {
    // Closing the last descriptor of the open file drops the lease and the flock.
    if (fd_ >= 0) ::close(fd_);
}

std::optional<FileStamp> FileReadLease::stamp(int& error) const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        error = errno;
        return std::nullopt;
    }
    return stampOf(st);
}

std::int64_t FileReadLease::read(void* buffer, std::size_t size, int& error) {
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, size);
        if (n >= 0) return static_cast<std::int64_t>(n);
        if (errno == EINTR) continue;
        error = errno;
        return -1;
    }
}

bool FileReadLease::rewind(int& error) {
    if (::lseek(fd_, 0, SEEK_SET) == static_cast<off_t>(-1)) {
        error = errno;
        return false;
    }
    return true;
}

}  // namespace tv::os
