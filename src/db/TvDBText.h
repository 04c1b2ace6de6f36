#pragma once

// Small text operations of the row parsers and the cutting passes.

#include <string>
#include <vector>

// Pieces between every whole, non-overlapping occurrence of delimiter, empty
// pieces kept; a text without it is one piece. delimiter must not be empty.
std::vector<std::string> splitString(const std::string& text, const std::string& delimiter);

// Without leading and trailing blanks (0x20 only; tabs and line ends stay).
std::string trimSpaces(const std::string& text);

// The C format "%f": six decimals, a point as separator, whatever the locale.
std::string formatFixed(double value);
