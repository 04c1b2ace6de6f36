/*
 * Decides from the running executable's location whether this is an installed copy, and if so
 * guards the install root with a file lock. holdInstallMutex ties the parts together: it asks for
 * the root, passes a portable copy straight through, and otherwise tries the lock once and
 * remembers the answer for the whole process.
 */
#include "platform/os/InstallRoot.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QString>

#include <mutex>

#include "platform/os/Process.h"

namespace tv::os {

std::string installRoot() {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty()) return {};
    return QDir::cleanPath(data + QStringLiteral("/Programs/Tarvelo")).toStdString();
}

std::string installRootIfInstalled() {
    const std::string root = installRoot();
    const std::string executable = executablePath();
    if (root.empty() || executable.empty()) return {};
    // For root/App/program this yields root/App, the form expected has below.
    const QString appFolder = QDir::cleanPath(QFileInfo(QString::fromStdString(executable)).absolutePath());
    const QString expected = QDir::cleanPath(QString::fromStdString(root) + QStringLiteral("/App"));
    if (appFolder.compare(expected, Qt::CaseInsensitive) != 0) return {};
    // A folder of that name is no marker.
    if (!QFileInfo(appFolder + QStringLiteral("/tarvelo.install")).isFile()) return {};
    return root;
}

bool acquireProcessLock(const std::string& lockPath) {
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    // Deliberately kept: the lock lasts as long as the process.
    return true;
}

bool holdInstallMutex() {
    const std::string root = installRootIfInstalled();
    if (root.empty()) return true;
    static std::once_flag once;
    static bool held = false;
    // Trying again would open a second descriptor and fail against the process's own lock, so the
    // first result, even a failure, is kept.
    std::call_once(once, [&root] { held = acquireProcessLock(root + "/" + kInstallLockFileName); });
    return held;
}

}  // namespace tv::os
