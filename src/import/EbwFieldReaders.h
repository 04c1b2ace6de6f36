#pragma once

// Typed reads of one member of an EBW object. Each throws std::runtime_error
// with the text the import reports when the member is missing or unusable.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

// Lengths in the file are nanometres; everything after the reader is pm.
inline constexpr double kEbwPmPerNm = 1000.0;
// Every coordinate, in pm, must stay strictly inside this bound so that the
// view's 32-bit nanometre range can show it.
inline constexpr double kEbwCoordinateLimitPm = 2147483000000.0;
inline constexpr std::uint64_t kEbwMaxInteger = 4294967295ULL;

// The member as a double: any JSON number, finite.
double readEbwNumber(const nlohmann::json& object, const std::string& key);
// readEbwNumber, then integral and within 0..4294967295 (5.0 counts as 5).
std::uint64_t readEbwInteger(const nlohmann::json& object, const std::string& key);
// readEbwNumber in nm, returned in pm and inside kEbwCoordinateLimitPm.
double readEbwCoordinate(const nlohmann::json& object, const std::string& key);
// fallback when object is not an object or has no such member; otherwise the
// member must be a JSON boolean.
bool readEbwBoolean(const nlohmann::json& object, const std::string& key, bool fallback);
