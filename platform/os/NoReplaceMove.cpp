/*
 * Moves a finished file to its final name without overwriting, and flushes folders and file
 * contents to disk. The functions share no state and return 0 or an errno value, which is saved
 * before any clean-up call can change it. The move relies on the kernel to refuse an existing
 * target in one step, so there is no gap between a check and the rename.
 */
#include "platform/os/NoReplaceMove.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace tv::os {

namespace {

int renameNoReplace(const char* from, const char* to) {
#ifdef SYS_renameat2
    return static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
#else
    // ENOSYS sends moveFileNoReplace to its link path.
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace

int moveFileNoReplace(const std::string& from, const std::string& to) {
    if (renameNoReplace(from.c_str(), to.c_str()) == 0) return 0;
    const int renameError = errno;
    // Only a file system (or kernel) that does not know the flag takes the
    // link path; every other refusal, EEXIST and EXDEV among them, is final.
    if (renameError != EINVAL && renameError != ENOSYS && renameError != ENOTSUP) return renameError;
    // link fails with EEXIST on an existing name, so this path does not replace either. Until the
    // unlink succeeds, the file has both names.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    if (::unlink(from.c_str()) != 0) {
        const int unlinkError = errno;
        ::unlink(to.c_str());
        return unlinkError;
    }
    return 0;
}

int syncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int result = 0;
    if (::fsync(fd) != 0) result = errno;
    ::close(fd);
    return result;
}

int writeBackFile(const std::string& path, const std::function<void(double)>& progress) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    // About thirty slices, none under a megabyte: a file of gigabytes moves
    // the bar every few tenths of a second.
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // A 3 GiB file gives 32 slices of 96 MiB. A 10 MiB file gives ten of 1 MiB, since a 32nd of it
    // would be smaller.
    const std::uint64_t slice = std::max<std::uint64_t>(std::uint64_t{1} << 20, size / 32);
    int result = 0;
    for (std::uint64_t at = 0; at < size; at += slice) {
        // The last slice is shortened so that at + length ends exactly at size and the last
        // progress value is 1.
        const std::uint64_t length = std::min(slice, size - at);
#ifdef __linux__
        const unsigned flags = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
        if (::sync_file_range(fd, static_cast<off_t>(at), static_cast<off_t>(length), flags) != 0) {
            result = errno;
            break;
        }
#else
        // One fsync covers the whole file, so it runs for the first slice only; later rounds just
        // report progress.
        if (at == 0 && ::fsync(fd) != 0) {
            result = errno;
            break;
        }
#endif
        if (progress) progress(static_cast<double>(at + length) / static_cast<double>(size));
    }
    ::close(fd);
    // The loop never runs for an empty file, so its completion is reported here.
    if (result == 0 && size == 0 && progress) progress(1.0);
    return result;
}

}  // namespace tv::os
