/*
 * Tests names byte by byte against fixed ASCII ranges, so the locale plays no part.
 */
#include "utils/SqlIdentifier.h"

namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool isValidSqlIdentifier(const std::string& name) {
    if (name.empty()) return false;
    // The loop below accepts digits, so "1a" has to fail here.
    if (!isAsciiLetter(name[0]) && name[0] != '_') return false;
    for (char c : name) {
        if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '_') return false;
    }
    return true;
}
