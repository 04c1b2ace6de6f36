/*
 * Reads a whole file into memory while refusing links, other non-regular files and anything over
 * the caller's limit. The path is examined first to name the reason for a refusal, then the opened
 * descriptor is examined again, because the path may have changed in between. The result starts
 * out as Failed, so a return that sets no status reports that.
 */
#include "platform/os/NoFollowFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tv::os {

NoFollowRead readRegularFileNoFollow(const std::string& path, std::size_t maxBytes) {
    NoFollowRead result;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        // ENOTDIR means an earlier component is not a folder, so nothing can exist at the path.
        result.status = (errno == ENOENT || errno == ENOTDIR) ? NoFollowReadStatus::Missing : NoFollowReadStatus::Failed;
        return result;
    }
    if (S_ISLNK(info.st_mode)) {
        result.status = NoFollowReadStatus::SymbolicLink;
        return result;
    }
    if (!S_ISREG(info.st_mode)) {
        result.status = NoFollowReadStatus::NotRegular;
        return result;
    }

    // O_NONBLOCK keeps a FIFO swapped in after the lstat from blocking the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // With O_NOFOLLOW, ELOOP is how open reports a link as the last component.
        result.status = errno == ELOOP ? NoFollowReadStatus::SymbolicLink
                        : errno == ENOENT ? NoFollowReadStatus::Missing
                                          : NoFollowReadStatus::Failed;
        return result;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    if (::fstat(fd, &info) != 0) return result;
    if (!S_ISREG(info.st_mode)) {
        result.status = NoFollowReadStatus::NotRegular;
        return result;
    }
    // The sign is tested first because a negative size would turn into a huge number in the cast.
    if (info.st_size < 0 || static_cast<std::size_t>(info.st_size) > maxBytes) {
        result.status = NoFollowReadStatus::TooLarge;
        return result;
    }

    // Read one byte beyond the limit: a file that grew after the fstat is
    // still refused as too large.
    std::string bytes(maxBytes + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return result;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // With maxBytes 100 the buffer holds 101 bytes: reading 101 is too large, reading 100 is
    // accepted.
    if (got > maxBytes) {
        result.status = NoFollowReadStatus::TooLarge;
        return result;
    }
    bytes.resize(got);
    result.bytes = std::move(bytes);
    result.status = NoFollowReadStatus::Ok;
    return result;
}

}  // namespace tv::os
