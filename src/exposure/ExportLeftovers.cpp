/*
 * Records running exports in lock-holding files and clears away what dead ones left behind.
 * ExportRegistration writes the export folder's path into a registry file and keeps it locked
 * until the destructor removes it. settleExportLeftovers walks the registry, and for a file whose
 * lock it can take, settleFolder examines the folder named inside. The two sides share only the
 * file and its lock, so this works across processes. Neither side lets a failure out as an
 * exception.
 */
#include "exposure/ExportLeftovers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "exposure/ExposureDatabaseFormat.h"
#include "platform/os/DurableReplace.h"
#include "platform/os/Process.h"
#include "utils/DataPaths.h"
#include "utils/Logger.h"

namespace fs = std::filesystem;

namespace {

fs::path registryFolder() { return fs::path(dataFilePath("db", ".export-tasks")); }

bool isKilledExportEntry(const std::string& name) {
    const std::string partial = kEdbPartialFileName;
    // The first component of the template "previews/L%1/main_r%2_c%3", which is "previews"; the
    // numbered folders below it go along with it.
    const std::string previews = fs::path(kEdbPreviewFolderTemplate).begin()->string();
    return name == partial || name == partial + "-journal" || name == partial + "-wal" || name == partial + "-shm" ||
           name == previews;
}

// The folder of a killed export: only what the export writes before it
// publishes, and no published file.
void settleFolder(const fs::path& folder, ExportSettlement& settlement) {
    // lstat does not follow links, so a link standing where the folder was is left alone.
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
    // Killed after it published: the export is whole.
    if (::lstat((folder / kEdbFileName).c_str(), &info) == 0) return;
    std::error_code ec;
    // The whole listing is gathered and judged before anything is deleted, so one foreign entry
    // keeps the folder untouched.
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    // A listing that broke off with an error counts as unknown content and keeps the folder. An
    // empty folder passes and is removed.
    bool onlyLeftovers = !ec;
    for (const fs::path& entry : entries) onlyLeftovers = onlyLeftovers && isKilledExportEntry(entry.filename().string());
    if (!onlyLeftovers) {
        settlement.kept.push_back(folder.string());
        TV_LOG(LogLevel::WARN, "Export folder kept, it holds more than a killed export leaves: " << folder.string());
        return;
    }
    for (const fs::path& entry : entries) fs::remove_all(entry, ec);  // links inside are removed, never followed
    // remove takes only an empty folder, so an entry that could not be deleted, or that appeared
    // after the listing, leaves it in kept.
    if (fs::remove(folder, ec)) {
        settlement.removed.push_back(folder.string());
        TV_LOG(LogLevel::INFO, "Removed the folder of a killed export: " << folder.string());
    } else {
        settlement.kept.push_back(folder.string());
    }
}

}  // namespace

ExportRegistration::ExportRegistration(const std::string& folder) {
    try {
        static std::atomic<std::uint64_t> counter{0};
        const fs::path registry = registryFolder();
        std::error_code ec;
        fs::create_directory(registry, ec);
        // Process id, clock and counter together, such as "4211-98765-1"; the counter separates
        // registrations made by one process at the same clock reading.
        const std::string name = std::to_string(::getpid()) + "-" + std::to_string(tv::os::monotonicNanoseconds()) +
                                 "-" + std::to_string(++counter);
        const fs::path path = registry / name;
        const fs::path hidden = registry / ("." + name);
        // An flock belongs to the open file and is shared with child processes. Close-on-exec
        // keeps a program started during the export from holding the lock after the export has
        // died.
        const int fd = ::open(hidden.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return;
        // Locked and whole under a name settlements pass over before it takes
        // its own: a settlement never sees a live export's registration
        // unlocked.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !writeAllBytes(fd, folder) || ::fsync(fd) != 0 ||
            ::rename(hidden.c_str(), path.c_str()) != 0) {
            ::close(fd);
            ::unlink(hidden.c_str());
            return;
        }
        // Set only after the rename succeeded, so a valid fd_ means the registration is visible
        // and locked. The earlier exits leave -1, and the destructor then does nothing.
        path_ = path.string();
        fd_ = fd;
    } catch (...) {
    }
}

ExportRegistration::~ExportRegistration() {
    // The file is unlinked before the descriptor is closed, so no settlement can find it unlocked
    // in between.
    if (fd_ < 0) return;
    ::unlink(path_.c_str());
    ::close(fd_);
    ::rmdir(fs::path(path_).parent_path().c_str());  // only when empty
}

ExportSettlement settleExportLeftovers() {
    ExportSettlement settlement;
    try {
        const fs::path registry = registryFolder();
        struct stat info {};
        if (::lstat(registry.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return settlement;
        std::error_code ec;
        std::vector<fs::path> files;
        for (fs::directory_iterator it(registry, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (!name.empty() && name[0] == '.') {
                // Being written, or its writer was killed before the rename.
                const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                // Its text may be cut short, so the file goes unread and no folder is touched on
                // its account.
                if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(it->path().c_str());
                if (fd >= 0) ::close(fd);
                continue;
            }
            files.push_back(it->path());
        }
        for (const fs::path& file : files) {
            const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            // Passes over a file that its export or another settlement removed after the listing.
            if (fd < 0) continue;
            // The lock is held until the registration has been unlinked, so a second settlement
            // running at the same time skips this folder.
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                ::close(fd);  // a live export's
                continue;
            }
            // The constructor writes the bare path with no line end, so the bytes are used as they
            // are.
            std::string folder;
            char buffer[4096];
            ssize_t n = 0;
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0) folder.append(buffer, static_cast<std::size_t>(n));
            // A registration cut short by the kill names no folder yet.
            if (!folder.empty() && fs::path(folder).is_absolute()) settleFolder(fs::path(folder), settlement);
            ::unlink(file.c_str());
            ::close(fd);
        }
        ::rmdir(registry.c_str());  // only when empty
    } catch (const std::exception& failure) {
        TV_LOG(LogLevel::ERROR, "Export leftover settlement stopped: " << failure.what());
    } catch (...) {
    }
    // After an exception this still reports the folders settled up to that point.
    return settlement;
}
