#pragma once

// Publishing a finished file under its final name in one step: the file's
// data reaches the disk, rename(2) puts it over the target (a reader sees
// either the old or the new file), and the folder's entry reaches the disk.
// Removal unlinks and then checks that nothing is left at the path.

#include <string>

// Syncs from, renames it over to (replacing a file there) and syncs the
// folder of to. False when the sync or the rename fails: to is then as it
// was and from may still exist.
bool durableReplaceFile(const std::string& from, const std::string& to);

// Writes all of bytes to fd, going on after short writes and interrupted
// calls. False when the descriptor refuses to take more.
bool writeAllBytes(int fd, const std::string& bytes);

// Unlinks path. True when afterwards no file exists there (a missing file
// or folder counts as removed); false when something is still there.
bool removeFileCompletely(const std::string& path);

// Test hook: makes the next calls fail without touching the disk (root
// ignores permissions, so tests cannot make the calls fail otherwise).
struct DurableReplaceFaults {
    bool failReplace = false;
    bool failRemove = false;
};
void setDurableReplaceFaultsForTesting(const DurableReplaceFaults& faults);
