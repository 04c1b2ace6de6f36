/*
 * Splits, trims and formats text in three independent functions that keep no state and leave their
 * input unchanged.
 */
#include "db/TvDBText.h"

#include <iomanip>
#include <locale>
#include <sstream>

std::vector<std::string> splitString(const std::string& text, const std::string& delimiter) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        // An empty delimiter would match at start without ever moving it on, so it counts as not
        // found and the whole text becomes one piece.
        const std::size_t at = delimiter.empty() ? std::string::npos : text.find(delimiter, start);
        if (at == std::string::npos) break;
        pieces.push_back(text.substr(start, at - start));
        start = at + delimiter.size();
    }
    // A text that ends in the delimiter leaves an empty last piece here.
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
