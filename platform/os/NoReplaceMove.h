#pragma once

// Publishing a finished file under its final name without ever replacing a
// file that appeared there meanwhile, and without a copy: a rename that
// refuses an existing target, or, where the file system does not know that
// refusal, a hard link to the final name (which fails on an existing name)
// followed by the removal of the old name.

#include <functional>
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

// Writes a file's changed pages to the disk a slice at a time, waiting for
// each, and tells progress (0..1, rising, 1 last) after every slice: the
// fsync that makes a large file durable then has little left, and a caller
// shows the write going instead of one long sync. It makes nothing durable
// itself (no metadata, no disk cache). 0 or errno.
int writeBackFile(const std::string& path, const std::function<void(double)>& progress);

}  // namespace tv::os
