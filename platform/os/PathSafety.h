#pragma once

// Path checks shared by the staging of an import and its publication, in
// their Linux form: a reparse point (junction, symbolic link) is a symbolic
// link, and letter case is folded the way the workbench's own names need.

#include <filesystem>
#include <string>
#include <vector>

namespace tv::os {

// Makes the path absolute and lexically normal, then looks at every prefix
// below its root without following it: true as soon as one is a symbolic
// link or cannot be examined for a reason other than "not found" or "not a
// directory" (missing prefixes pass). False for a path with nothing below its
// root. Throws std::filesystem::filesystem_error when the path cannot be made
// absolute.
bool hasReparsePoint(const std::filesystem::path& path);

// Whether child lies below parent (never parent itself), comparing the
// components of the absolute, lexically normal forms from the front after
// lower-casing every character (towlower). Throws as hasReparsePoint does.
bool isStrictlyInside(const std::filesystem::path& parent, const std::filesystem::path& child);

// isStrictlyInside of the weakly canonical forms (links resolved as far as
// the path exists); false when either form cannot be had.
bool isStrictlyInsideCanonical(const std::filesystem::path& parent, const std::filesystem::path& child);

// Whether two of the UTF-8 names are equal once converted to UTF-16 (invalid
// bytes become U+FFFD) and compared code unit by code unit after simple
// upper-casing, as an ordinal ignore-case comparison does.
bool hasCaseInsensitiveDuplicate(const std::vector<std::string>& names);

}  // namespace tv::os
