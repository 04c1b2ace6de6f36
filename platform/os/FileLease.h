#pragma once

// A read handle on a file that keeps writers out for as long as it is open:
// the Linux form of a Windows handle opened with read sharing only.
//
// Linux has no share modes, so the handle refuses writers as far as the
// kernel lets it:
//   1. a kernel read lease (F_SETLEASE, F_RDLCK) is taken when the process
//      may take one (it owns the file or holds CAP_LEASE, on a regular file of
//      a file system with leases). Taking it fails while any process has the
//      file open for writing; while it is held, another open for writing or a
//      truncation waits until the handle is closed (a non-blocking open fails
//      at once with EWOULDBLOCK), or until the kernel breaks the lease by
//      force after /proc/sys/fs/lease-break-time (45 s by default);
//   2. a shared flock, which only stops writers that ask for an exclusive one.
// Neither stops a rename or an unlink of the path, nor a change of the
// modification time; FileStamp lets a holder see that the path no longer names
// the file it hashed. Without the kernel lease (a file of another owner),
// nothing stops a writer that ignores flock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tv::os {

// The file-system identity of a file: stays the same across renames and hard
// links, differs between two files with the same bytes.
struct FileIdentity {
    std::uint64_t device = 0;  // st_dev
    std::uint64_t inode = 0;   // st_ino

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// Identity, size and modification time: equal stamps mean the path still names
// the same file, and it was not rewritten in a way that moved its time or size.
struct FileStamp {
    FileIdentity identity;
    std::int64_t sizeBytes = 0;
    std::int64_t modifiedNs = 0;  // since the Unix epoch

    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of the file a path names (links followed); empty when it cannot
// be had, for example for a path that does not exist.
std::optional<FileStamp> fileStamp(const std::string& path);

// Keeps the lease-break signal (SIGIO) from ending the process, unless the
// program installed a handler of its own. Every holder of a kernel lease calls
// it before taking one.
void ignoreLeaseBreakSignal();

class FileReadLease {
public:
    // Opens path for reading with the sequential-read hint and refuses writers
    // as above. Null with error set to the errno of the failing call when the
    // file cannot be opened, is open for writing (EAGAIN) or an exclusive
    // flock is held on it (EWOULDBLOCK).
    static std::unique_ptr<FileReadLease> acquire(const std::string& path, int& error);

    ~FileReadLease();
    FileReadLease(const FileReadLease&) = delete;
    FileReadLease& operator=(const FileReadLease&) = delete;

    // The open descriptor; owned by the lease. Reading through it (or a dup of
    // it) moves the offset read() and rewind() work on.
    int descriptor() const { return fd_; }
    // Whether the kernel lease is held (writers wait), not just the flock.
    bool writersRefused() const { return kernelLease_; }

    // The stamp of the open file; empty with error set when fstat fails.
    std::optional<FileStamp> stamp(int& error) const;
    // Up to size bytes from the current offset: the count, 0 at the end, or -1
    // with error set.
    std::int64_t read(void* buffer, std::size_t size, int& error);
    // Back to offset 0; false with error set.
    bool rewind(int& error);

private:
    FileReadLease(int fd, bool kernelLease) : fd_(fd), kernelLease_(kernelLease) {}

    int fd_ = -1;
    bool kernelLease_ = false;
};

}  // namespace tv::os
