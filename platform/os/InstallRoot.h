#pragma once

// Where an installed copy lives, and the lock that lets only one installed
// copy run at a time.
//
// The install root is the user's writable generic data folder joined with
// "Programs/Tarvelo" ($XDG_DATA_HOME or ~/.local/share on Linux). A copy is
// installed when its executable sits in the root's "App" folder (compared
// without regard to letter case, also on a case-sensitive file system) beside
// the regular file "tarvelo.install"; every other copy is portable.
//
// The single-instance lock stands in for the named mutex
// "Local\Tarvelo.Workbench.Install.v1": an exclusive, non-blocking flock on
// "Tarvelo.Workbench.Install.v1.lock" in the install root. The descriptor is
// opened close-on-exec, so that the installer started at an update hand-off
// does not inherit the lock and wait for itself; once taken it is never
// unlocked or closed by the program, and the kernel frees it when the process
// ends.

#include <string>

namespace tv::os {

// <writable generic data folder>/Programs/Tarvelo, cleaned; empty when the
// platform names no such folder.
std::string installRoot();

// The install root when the running executable (executablePath) is an
// installed copy, else "".
std::string installRootIfInstalled();

// Name of the lock file in the install root.
inline constexpr const char* kInstallLockFileName = "Tarvelo.Workbench.Install.v1.lock";

// Tries once to take the exclusive lock on the file at lockPath (created when
// missing). On success the descriptor stays open, and locked, until the
// process ends; on failure nothing stays open. Every call takes a descriptor
// of its own, so a second call in the same process fails while the first
// holds the lock.
bool acquireProcessLock(const std::string& lockPath);

// True for a portable copy. For an installed copy: the first call takes the
// lock in the install root, later calls answer what the first one got.
bool holdInstallMutex();

}  // namespace tv::os
