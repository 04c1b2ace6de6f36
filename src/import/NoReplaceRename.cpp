/*
 * Renames with the kernel's no-replace call, or through a hard link where that is unsupported.
 */
#include "import/NoReplaceRename.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

bool renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef SYS_renameat2
    if (syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // An existing target (EEXIST) ends here; only errors that can mean an unsupported call or flag
    // go on to link().
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
#endif
    // link() refuses an existing target just as RENAME_NOREPLACE does.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}
