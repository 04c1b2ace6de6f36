#pragma once

// Reading a small file that must be the regular file its path names, never
// what a symbolic link points to: the Linux form of the updater's refusal of
// reparse points (Linux has no junctions; a link is the only redirection).

#include <cstddef>
#include <string>

namespace tv::os {

enum class NoFollowReadStatus {
    Ok,
    Missing,        // nothing at the path
    SymbolicLink,   // the last component is a link (found by lstat or by O_NOFOLLOW)
    NotRegular,     // a folder, a device, a socket...
    TooLarge,       // more bytes than the caller allows
    Failed,         // the file exists but cannot be opened or read
};

struct NoFollowRead {
    NoFollowReadStatus status = NoFollowReadStatus::Failed;
    std::string bytes;  // the whole file when status is Ok
};

// lstat, then open with O_NOFOLLOW (so a link swapped in between still fails),
// then fstat of the open file: only a regular file of at most maxBytes bytes is
// read. Nothing at the path is Missing; any other failure is reported, never
// thrown.
NoFollowRead readRegularFileNoFollow(const std::string& path, std::size_t maxBytes);

}  // namespace tv::os
