#pragma once

// The data root and the paths of the workbench's own files.
//
// The data root is the executable's folder, except for an installed copy: its
// executable lives in a folder named "App" (any letter case) that holds the
// regular file "tarvelo.install", and its data lives one level up. Paths are
// joined with "/" and are narrow UTF-8 text; names follow Windows rules ("\"
// and "/" both separate, a drive prefix is skipped, ":" starts an alternate
// stream), so a Linux file name holding ":" or "\" is cut there.

#include <string>

// The data root, or "" when the executable's path cannot be had.
std::string programDirectory();

// Creates the one folder <root>/<subdir>; prints "Failed to get program
// directory" to standard error when there is no data root. Failures to create
// are left to whoever opens a file there.
void ensureDataSubdirectory(const std::string& subdir);

// <root>/<subdir>/<fileName>, after ensureDataSubdirectory(subdir).
std::string dataFilePath(const std::string& subdir, const std::string& fileName);

// Wide path to narrow (UTF-8) text. Throws std::system_error for a code point
// that UTF-8 cannot carry or a path longer than 2^31 - 1 units.
std::string pathToString(const std::wstring& path);

// File name without its folder and its last extension.
std::string fileStem(const std::string& path);
std::string pathStem(const std::wstring& path);
