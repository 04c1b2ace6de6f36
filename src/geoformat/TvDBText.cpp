/*
 * Splits and trims text, formats doubles and turns text into numbers without consulting the
 * process locale. readNumber does the parsing for doubles and reports failure as a NumberRead;
 * textToDouble turns that result into exceptions, and textToTruncatedInt64 passes the double on to
 * truncateToInt64. textToInt64 has its own digit loop, because a double cannot hold every 64-bit
 * integer exactly.
 */
#include "geoformat/TvDBText.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <system_error>

std::vector<std::string> splitString(const std::string& text, const std::string& delimiter) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        // Searching for an empty delimiter would match at start without moving on, so it is
        // treated as not found and the whole text comes back as one piece.
        const std::size_t at = delimiter.empty() ? std::string::npos : text.find(delimiter, start);
        if (at == std::string::npos) break;
        pieces.push_back(text.substr(start, at - start));
        start = at + delimiter.size();
    }
    // Adds the rest even when it is empty: "a,,b," split at "," gives "a", "", "b" and "".
    pieces.push_back(text.substr(start));
    return pieces;
}

std::string trimSpaces(const std::string& text) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    const std::size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

std::string formatFixed(double value) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::fixed << std::setprecision(6) << value;
    return out.str();
}

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

NumberRead readNumber(const char*& cursor, const char* end, double& value) {
    const char* p = cursor;
    while (p < end && isAsciiSpace(*p)) ++p;
    // from_chars takes a minus sign only.
    if (p < end && *p == '+') {
        ++p;
        // from_chars would accept the minus, making "+-5" read as -5.
        if (p < end && *p == '-') return NumberRead::NoNumber;
    }
    const std::from_chars_result read = std::from_chars(p, end, value, std::chars_format::general);
    if (read.ec == std::errc::invalid_argument) return NumberRead::NoNumber;
    cursor = read.ptr;
    return read.ec == std::errc::result_out_of_range ? NumberRead::OutOfRange : NumberRead::Ok;
}

bool truncateToInt64(double value, std::int64_t& out) {
    // Written as a negated test so that NaN, for which both comparisons are false, is refused. The
    // upper bound is exclusive: 2^63 is a double but one more than the largest int64.
    if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) return false;
    out = static_cast<std::int64_t>(value);
    return true;
}

bool roundToInt64(double value, std::int64_t& out) { return truncateToInt64(std::round(value), out); }

double textToDouble(const std::string& text) {
    const char* cursor = text.data();
    double value = 0.0;
    const NumberRead read = readNumber(cursor, text.data() + text.size(), value);
    if (read == NumberRead::NoNumber) throw std::invalid_argument("invalid stod argument");
    if (read == NumberRead::OutOfRange) throw std::out_of_range("stod argument out of range");
    return value;
}

std::int64_t textToTruncatedInt64(const std::string& text) {
    std::int64_t value = 0;
    if (!truncateToInt64(textToDouble(text), value)) throw std::out_of_range("stod argument out of range");
    return value;
}

std::int64_t textToInt64(const std::string& text, std::size_t* consumed) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    const char* p = begin;
    while (p < end && isAsciiSpace(*p)) ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    const char* digits = p;
    // Accumulates the magnitude negatively: the most negative value has no
    // positive twin.
    std::int64_t value = 0;
    bool overflow = false;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        const std::int64_t digit = *p - '0';
        // Tests before multiplying, as signed overflow is undefined. With value
        // -922337203685477580 the bound is the same number for digit 8, which still fits, and
        // -922337203685477579 for digit 9, which does not.
        if (value < (INT64_MIN + digit) / 10) overflow = true;
        if (!overflow) value = value * 10 - digit;
    }
    if (p == digits) throw std::invalid_argument("invalid stoll argument");
    // A magnitude of 2^63 fits only with a minus sign.
    if (overflow || (!negative && value == INT64_MIN)) throw std::out_of_range("stoll argument out of range");
    if (consumed != nullptr) *consumed = static_cast<std::size_t>(p - begin);
    return negative ? value : -value;
}
