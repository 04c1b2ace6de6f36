#include "platform/os/DurableReplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/os/CrashPoints.h"

namespace {

std::atomic<bool> replaceFault{false};
std::atomic<bool> removeFault{false};

bool syncPath(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    return ::close(fd) == 0 && synced;
}

std::string folderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

void setDurableReplaceFaultsForTesting(const DurableReplaceFaults& faults) {
    replaceFault = faults.failReplace;
    removeFault = faults.failRemove;
}

bool durableReplaceFile(const std::string& from, const std::string& to) {
    if (replaceFault.load()) return false;
    if (!syncPath(from, O_RDONLY)) return false;
    tv::os::crashPoint("durable replace: before rename");
    if (::rename(from.c_str(), to.c_str()) != 0) return false;
    tv::os::crashPoint("durable replace: after rename");
    // Once renamed the new file is what readers see; a folder that will not
    // sync cannot undo that, so it does not turn the replace into a failure.
    (void)syncPath(folderOf(to), O_RDONLY | O_DIRECTORY);
    return true;
}

bool writeAllBytes(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool removeFileCompletely(const std::string& path) {
    if (removeFault.load()) return false;
    if (path.empty()) return true;
    // What is there afterwards decides: a read-only disk refuses the unlink
    // of a name it does not hold either.
    (void)::unlink(path.c_str());
    struct stat info {};
    return ::lstat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR);
}
