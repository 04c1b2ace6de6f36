/*
 * Looks up one member of a JSON object, checks its kind and range, and throws with the member's
 * name in the message. The integer and coordinate readers build on readEbwNumber and so inherit
 * its presence and finiteness checks; the boolean reader stands apart because a missing flag takes
 * a fallback.
 */
#include "import/EbwFieldReaders.h"

#include <cmath>
#include <stdexcept>

double readEbwNumber(const nlohmann::json& object, const std::string& key) {
    if (!object.is_object()) throw std::runtime_error("Missing/invalid numeric field: " + key);
    const auto member = object.find(key);
    if (member == object.end() || !member->is_number()) throw std::runtime_error("Missing/invalid numeric field: " + key);
    const double value = member->get<double>();
    // The parser keeps 1e400 as an infinite double rather than refusing it.
    if (!std::isfinite(value)) throw std::runtime_error("Non-finite field: " + key);
    return value;
}

std::uint64_t readEbwInteger(const nlohmann::json& object, const std::string& key) {
    const double value = readEbwNumber(object, key);
    // A double holds every whole number up to this bound exactly, so the truncation test and the
    // cast lose nothing; 2.5 and -1 are refused.
    if (!(value >= 0.0 && value <= static_cast<double>(kEbwMaxInteger)) || std::trunc(value) != value) {
        throw std::runtime_error("Invalid integer: " + key);
    }
    return static_cast<std::uint64_t>(value);
}

double readEbwCoordinate(const nlohmann::json& object, const std::string& key) {
    const double pm = readEbwNumber(object, key) * kEbwPmPerNm;
    if (!(std::fabs(pm) < kEbwCoordinateLimitPm)) throw std::runtime_error("Coordinate out of display range: " + key);
    return pm;
}

bool readEbwBoolean(const nlohmann::json& object, const std::string& key, bool fallback) {
    if (!object.is_object()) return fallback;
    const auto member = object.find(key);
    if (member == object.end()) return fallback;
    if (!member->is_boolean()) throw std::runtime_error("Invalid boolean: " + key);
    return member->get<bool>();
}
