#pragma once

// Publishing a finished file under its final name without ever replacing a
// file that appeared there meanwhile, and without a copy: a rename that
// refuses an existing target, or, where the file system does not know that
// refusal, a hard link to the final name (which fails on an existing name)
// followed by the removal of the old name.

#include <string>

namespace tv::os {

// 0 on success, else the errno of the failing call: EEXIST when the target
// exists, EXDEV across file systems (never copied). When the fallback's
// unlink of the old name fails, the new link is removed again and that
// unlink's errno is returned, so both names are as they were.
int moveFileNoReplace(const std::string& from, const std::string& to);

// fsync of a folder, so that a rename inside it survives a power loss:
// 0 or errno.
int syncFolder(const std::string& folder);

}  // namespace tv::os
