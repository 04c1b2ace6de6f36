#include "workspace/TaskLeftovers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <regex>

#include "GDS/GdsStaging.h"
#include "platform/os/NoReplaceMove.h"
#include "utils/Logger.h"
#include "workspace/PublicationRecord.h"

namespace fs = std::filesystem;

namespace {

// Only the folder itself: flock(2) needs a descriptor, and a folder needs no
// lock file of its own that could be left behind.
int openFolder(const fs::path& folder) {
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool isRegular(const fs::path& path, struct stat& info) {
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

void removeFile(const fs::path& path, LeftoverSweep& sweep) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
        sweep.removed.push_back(path.string());
    } else {
        sweep.kept.push_back(path.string());
    }
}

// A backup made by a publication that is no longer running.
void settleBackup(const fs::path& backup, const fs::path& finalPath, LeftoverSweep& sweep) {
    struct stat backupInfo {};
    if (!isRegular(backup, backupInfo)) {
        sweep.kept.push_back(backup.string());
        return;
    }
    struct stat finalInfo {};
    if (::lstat(finalPath.c_str(), &finalInfo) != 0) {
        if (errno != ENOENT) {
            sweep.kept.push_back(backup.string());
            return;
        }
        // The old database left its name and the new one never took it.
        if (tv::os::moveFileNoReplace(backup.string(), finalPath.string()) == 0) {
            tv::os::syncFolder(finalPath.parent_path().string());
            sweep.restored.push_back(finalPath.string());
        } else {
            sweep.kept.push_back(backup.string());
        }
        return;
    }
    if (!S_ISREG(finalInfo.st_mode)) {
        sweep.kept.push_back(backup.string());
        return;
    }
    // The final name holds a whole database: the old one itself (the backup
    // is its second name) or the new one, installed by one rename.
    removeFile(backup, sweep);
}

void sweepFolder(const fs::path& db, LeftoverSweep& sweep) {
    static const std::regex backupName(R"((.+\.db)\.gds-backup-gds_[0-9]+_[0-9]+-[0-9]+)");
    static const std::regex attemptName(R"(.+\.db\.p6-attempt-[0-9]+-[0-9]+(-journal|-wal|-shm)?)");
    static const std::regex taskFolderName(R"(gds_[0-9]+_[0-9]+)");
    std::error_code ec;
    std::vector<fs::path> backups;
    for (fs::directory_iterator it(db, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::smatch match;
        if (std::regex_match(name, match, backupName)) {
            backups.push_back(it->path());
        } else if (std::regex_match(name, attemptName)) {
            struct stat info {};
            if (isRegular(it->path(), info)) removeFile(it->path(), sweep);
        }
    }
    for (const fs::path& backup : backups) {
        const std::string name = backup.filename().string();
        settleBackup(backup, db / name.substr(0, name.find(".gds-backup-")), sweep);
    }

    const fs::path staging = db / ".gds-staging";
    struct stat info {};
    if (::lstat(staging.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
    for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        struct stat task {};
        if (!std::regex_match(name, taskFolderName) || ::lstat(it->path().c_str(), &task) != 0 ||
            !S_ISDIR(task.st_mode)) {
            continue;
        }
        // A publication killed between its first rename and its index
        // commit: the index follows what the final names hold before the
        // record goes; when it cannot, the folder stays for the next sweep.
        std::string settleError;
        if (!settlePublicationRecord(it->path(), settleError)) {
            TV_LOG(LogLevel::ERROR, "Index not yet in step with " << it->path().string() << ": " << settleError);
            sweep.kept.push_back(it->path().string());
            continue;
        }
        std::error_code removal;
        fs::remove_all(it->path(), removal);  // links inside are removed, never followed
        if (removal) {
            sweep.kept.push_back(it->path().string());
        } else {
            sweep.removed.push_back(it->path().string());
        }
    }
    ::rmdir(staging.c_str());  // only when empty
}

}  // namespace

LiveTaskHold::LiveTaskHold() {
    // A task that made the folder itself would otherwise hold nothing while
    // a sweep, finding the folder new, could take it.
    const fs::path folder = workspaceDbDirectory();
    std::error_code ec;
    fs::create_directories(folder, ec);
    const int fd = openFolder(folder);
    if (fd < 0) return;
    int rc = 0;
    do {
        rc = ::flock(fd, LOCK_SH);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
}

LiveTaskHold::~LiveTaskHold() {
    if (fd_ >= 0) ::close(fd_);
}

LeftoverSweep sweepTaskLeftovers() {
    LeftoverSweep sweep;
    try {
        const fs::path db = workspaceDbDirectory();
        const int fd = openFolder(db);
        if (fd < 0) return sweep;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return sweep;
        }
        sweep.ran = true;
        try {
            sweepFolder(db, sweep);
        } catch (const std::exception& failure) {
            TV_LOG(LogLevel::ERROR, "Leftover sweep stopped: " << failure.what());
        }
        ::close(fd);
        for (const std::string& path : sweep.restored) TV_LOG(LogLevel::INFO, "Restored database " << path);
        for (const std::string& path : sweep.kept) TV_LOG(LogLevel::WARN, "Leftover kept: " << path);
    } catch (...) {
    }
    return sweep;
}
