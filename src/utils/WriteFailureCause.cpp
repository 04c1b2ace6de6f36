/*
 * Finds why a write below a folder failed and appends it to a message. The error number is tried
 * first; only when it names no known cause is the disk probed, for write permission and then for
 * free space.
 */
#include "utils/WriteFailureCause.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace {

std::string causeOfErrno(int value) {
    switch (value) {
    case ENOSPC:
    case EDQUOT: return "磁盘已满";
    case EROFS: return "所在磁盘为只读";
    case EACCES:
    case EPERM: return "没有写入权限";
    default: return {};
    }
}

constexpr unsigned long long kNearlyFullBytes = 1ull << 20;

}  // namespace

std::string writeFailureCause(const std::string& folder, int errnoValue) {
    if (std::string cause = causeOfErrno(errnoValue); !cause.empty()) return cause;
    std::error_code ec;
    std::filesystem::path existing(folder);
    // Climbs to the nearest ancestor that exists. The root is its own parent, which ends the loop;
    // a relative path may run out and become empty.
    while (!existing.empty() && !std::filesystem::exists(existing, ec)) {
        if (existing == existing.parent_path()) break;
        existing = existing.parent_path();
    }
    if (existing.empty()) return {};
    if (::access(existing.c_str(), W_OK) != 0) {
        if (std::string cause = causeOfErrno(errno); !cause.empty()) return cause;
    }
    struct statvfs space {};
    // Blocks open to ordinary users, times the fragment size: 255 blocks of 4096 bytes count as
    // full, 256 do not.
    if (::statvfs(existing.c_str(), &space) == 0 &&
        static_cast<unsigned long long>(space.f_bavail) * space.f_frsize < kNearlyFullBytes) {
        return "磁盘已满";
    }
    return {};
}

std::string withWriteFailureCause(const std::string& text, const std::string& folder, int errnoValue) {
    const std::string cause = writeFailureCause(folder, errnoValue);
    return cause.empty() ? text : text + "：" + cause + "（" + folder + "）";
}
