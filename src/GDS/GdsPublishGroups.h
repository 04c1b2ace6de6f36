#pragma once

// Names the flattening derives from cell names. Cell names are arbitrary
// bytes; the results must serve as SQL identifiers and file-name fragments,
// so each rule maps every byte into a safe alphabet and never gives an empty
// name.

#include <string>

// Letters, digits and "_" kept; any other byte as "_", two upper-case hex
// digits, "_"; "Cell" for the empty name; "Cell_" in front of a first
// character that is neither a letter nor "_". "my-cell" gives "my_2D_cell".
std::string sanitizeCellTableName(const std::string& name);

// Letters, digits, "-" and "_" kept, "/" as "_", other bytes dropped; "Cell"
// when nothing is left. "lib/top" gives "lib_top".
std::string sanitizeDatabaseNamePart(const std::string& name);
