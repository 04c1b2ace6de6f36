#pragma once

// Small text operations of the row parsers and the cutting passes.
//
// Numbers are read as the C library's string-to-number functions read them
// (white space skipped, an optional sign, the longest valid prefix), but
// independent of the process locale, which a GUI process may have set to a
// decimal comma.

#include <cstdint>
#include <string>
#include <vector>

// Pieces between every whole, non-overlapping occurrence of delimiter, empty
// pieces kept; a text without it is one piece. delimiter must not be empty.
std::vector<std::string> splitString(const std::string& text, const std::string& delimiter);

// Without leading and trailing blanks (0x20 only; tabs and line ends stay).
std::string trimSpaces(const std::string& text);

// The C format "%f": six decimals, a point as separator, whatever the locale.
std::string formatFixed(double value);

// Blank, tab, line feed, vertical tab, form feed or carriage return.
bool isAsciiSpace(char c);

enum class NumberRead { Ok, NoNumber, OutOfRange };

// One decimal number from cursor on; cursor moves past it unless there was
// none. Hexadecimal forms are not read.
NumberRead readNumber(const char*& cursor, const char* end, double& value);

// Truncation toward zero; false outside the signed 64-bit range and for NaN.
bool truncateToInt64(double value, std::int64_t& out);
// The nearest whole number, halves away from zero; false where truncation
// would be.
bool roundToInt64(double value, std::int64_t& out);

// The number at the start of text, as std::stod reads it: throws
// std::invalid_argument("invalid stod argument") when there is none and
// std::out_of_range("stod argument out of range") outside the double range.
double textToDouble(const std::string& text);

// textToDouble truncated toward zero; a value that leaves the signed 64-bit
// range throws the out-of-range error too.
std::int64_t textToTruncatedInt64(const std::string& text);

// The integer at the start of text, as std::stoll reads it in base 10 (white
// space, a sign, digits; reading stops at the first other character). Throws
// std::invalid_argument("invalid stoll argument") when there are no digits
// and std::out_of_range("stoll argument out of range") outside the signed
// 64-bit range. consumed, when given, receives the characters read.
std::int64_t textToInt64(const std::string& text, std::size_t* consumed = nullptr);
