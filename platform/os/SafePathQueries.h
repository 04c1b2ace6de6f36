#pragma once

// Path checks of the GDS publication that must answer rather than throw: a
// path the process cannot make absolute or examine counts as unsafe. The
// Windows reparse points (junctions, symbolic links) are symbolic links here;
// a mount point is not one, so a data root on its own file system passes.
// The std::nothrow tag tells these forms apart from staging's, which raise.

#include <filesystem>
#include <new>

namespace tv::os {

// True when a component below the root of the absolute, lexically normal path
// (root/first, root/first/second, ... up to the whole path) is a symbolic
// link, or cannot be examined for a reason other than not existing. The root
// itself is not examined; missing components pass. True also when the path
// cannot be made absolute.
bool hasReparsePoint(const std::filesystem::path& path, std::nothrow_t) noexcept;

// child lies strictly below parent: both absolute and lexically normal, the
// components compared from the front with every character lower-cased
// (towlower), the child having components left over. False when either
// cannot be made absolute; a path is never inside itself.
bool isStrictlyInside(const std::filesystem::path& parent, const std::filesystem::path& child,
                      std::nothrow_t) noexcept;

// isStrictlyInside of the weakly canonical forms (links resolved as far as
// the paths exist); false when either conversion fails.
bool isStrictlyInsideCanonical(const std::filesystem::path& parent, const std::filesystem::path& child,
                               std::nothrow_t) noexcept;

// Both paths, links followed, lie on one file system (same st_dev), so a
// rename between them never has to copy. False when either cannot be
// examined.
bool onSameVolume(const std::filesystem::path& first, const std::filesystem::path& second) noexcept;

// Two paths compared element by element as Windows compares them: "\" taken
// as "/", letter case counting.
bool pathsEqualAnySeparator(const std::filesystem::path& first, const std::filesystem::path& second);

// The path with every "\" turned into "/".
std::filesystem::path withForwardSlashes(const std::filesystem::path& path);

}  // namespace tv::os
