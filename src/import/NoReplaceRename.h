#pragma once

// Moves a file to a name that must not exist yet, atomically: a file that
// appears at the target before the move stays untouched and the move fails.
// Never a copy; renameat2(RENAME_NOREPLACE) where the file system has it,
// otherwise a hard link followed by removing the old name.

#include <filesystem>

bool renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);
