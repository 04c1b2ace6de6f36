/*
 * Gives variant values one total order, a hash that agrees with that order, and checked
 * conversions to plain types. Comparison goes by kind group first and by value inside the group,
 * so integers and doubles compare as numbers, and the hash follows the same idea of equality. The
 * integer conversions funnel into two 64-bit ones, which the narrower ones then range-check. A
 * value that does not fit the target exactly ends in an exception rather than being cut; only the
 * conversion to double may round.
 */
#include "platform/klayout/Variant.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>

#include "platform/klayout/Exception.h"

namespace tl {

namespace {

// Order of the kind groups in compare(). The three numeric kinds share rank 2 so that they are
// compared by value; a nil sorts before everything else and a string after every number.
int rank(Variant::Type type) {
    switch (type) {
        case Variant::Type::Nil: return 0;
        case Variant::Type::Bool: return 1;
        case Variant::Type::Int:
        case Variant::Type::UInt:
        case Variant::Type::Double: return 2;
        case Variant::Type::String: return 3;
    }
    return 4;
}

template <class T>
int threeWay(const T& a, const T& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Parses a complete decimal integer: optional '-', then digits, nothing else.
template <class T>
bool parseInteger(const std::string& text, T& out) {
    // An empty string may have no first character to look at, so this must come before the test of
    // *first.
    if (text.empty()) return false;
    const char* first = text.data();
    const char* last = first + text.size();
    if (std::is_unsigned_v<T> && *first == '-') return false;
    auto [end, ec] = std::from_chars(first, last, out, 10);
    // Overflow shows up in ec, trailing characters in end: "12x" stops at the 'x' and is refused
    // although 12 was read.
    return ec == std::errc() && end == last;
}

// Being noreturn, it can close the conversion functions below without a return value after it. The
// message quotes the value through Variant::to_string(), which must therefore not convert by a
// route that ends here.
[[noreturn]] void cannotConvert(const Variant& v, const char* target) {
    throw Exception("cannot convert '" + v.to_string() + "' to " + target);
}

}  // namespace

// Returns -1, 0 or 1. Different ranks decide at once: the string "5" is greater than the number 7
// because 3 > 2, and its text is not parsed.
int Variant::compare(const Variant& a, const Variant& b) {
    const int ra = rank(a.type_);
    const int rb = rank(b.type_);
    if (ra != rb) return threeWay(ra, rb);
    switch (a.type_) {
        case Type::Nil: return 0;
        case Type::Bool: return threeWay(a.bool_, b.bool_);
        case Type::String: {
            const int order = a.string_.compare(b.string_);
            return order < 0 ? -1 : (order > 0 ? 1 : 0);
        }
        default: break;
    }
    // Two integers of the same kind need no floating point; only mixed kinds and doubles go on to
    // the long double path.
    if (a.type_ == b.type_ && a.type_ == Type::Int) return threeWay(a.int_, b.int_);
    if (a.type_ == b.type_ && a.type_ == Type::UInt) return threeWay(a.uint_, b.uint_);
    // Numbers: long double holds every int64, uint64 and double exactly on the
    // platforms we build for, so one comparison covers all kind pairs. NaN
    // sorts after every other number and equals itself, keeping the order total.
    auto value = [](const Variant& v) -> long double {
        switch (v.type_) {
            case Type::Int: return static_cast<long double>(v.int_);
            case Type::UInt: return static_cast<long double>(v.uint_);
            default: return static_cast<long double>(v.double_);
        }
    };
    // With only 53 digits, 2^53 and 2^53 + 1 would compare equal across kinds, and the order would
    // no longer be consistent.
    static_assert(std::numeric_limits<long double>::digits >= 64, "long double must hold 64-bit integers");
    const long double x = value(a);
    const long double y = value(b);
    const bool nx = std::isnan(x);
    const bool ny = std::isnan(y);
    // Compares the two flags, with false before true: NaN against 1.0 gives 1, NaN against NaN
    // gives 0.
    if (nx || ny) return threeWay(nx, ny);
    return threeWay(x, y);
}

// Values for which compare() returns 0 must hash alike, whatever their kind. Int 5, UInt 5 and
// Double 5.0 therefore all go through the unsigned long long hash. A change to equality in
// compare() needs a matching change here.
std::size_t Variant::hash() const {
    switch (type_) {
        case Type::Nil: return 0x9e3779b9u;
        case Type::Bool: return bool_ ? 0x51ed27u : 0x2545f4u;
        case Type::String: return std::hash<std::string>()(string_);
        case Type::Int:
            if (int_ >= 0) return std::hash<unsigned long long>()(static_cast<unsigned long long>(int_));
            // Negative integers have no unsigned counterpart; the whole-double branch below must
            // use the same hash and the same constant, so that -3 and -3.0 agree.
            return std::hash<long long>()(int_) ^ 0x5bd1e995u;
        case Type::UInt: return std::hash<unsigned long long>()(uint_);
        case Type::Double:
            // A whole double hashes as the integer it equals.
            if (std::trunc(double_) == double_ && double_ >= 0.0 && double_ < 18446744073709551616.0) {
                return std::hash<unsigned long long>()(static_cast<unsigned long long>(double_));
            }
            if (std::trunc(double_) == double_ && double_ < 0.0 && double_ >= -9223372036854775808.0) {
                return std::hash<long long>()(static_cast<long long>(double_)) ^ 0x5bd1e995u;
            }
            // All NaNs are equal in compare(), so they share one value regardless of their bits.
            // Fractions, infinities and whole numbers beyond the 64-bit ranges equal no integer
            // and can use the double hash.
            return std::isnan(double_) ? 0x7ff8u : std::hash<double>()(double_);
    }
    return 0;
}

std::string Variant::to_string() const {
    switch (type_) {
        case Type::Nil: return "nil";
        case Type::Bool: return bool_ ? "true" : "false";
        case Type::Int: return std::to_string(int_);
        case Type::UInt: return std::to_string(uint_);
        case Type::String: return string_;
        case Type::Double: {
            char buffer[64];
            // Without a precision, to_chars writes the shortest text that reads back as the same
            // double, so 0.1 gives "0.1".
            auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, double_);
            return ec == std::errc() ? std::string(buffer, end) : std::string("nan");
        }
    }
    return std::string();
}

// Accepts only values that are exactly a 64-bit integer: 3.0 gives 3, while 3.5, NaN and the
// string "3.0" throw.
long long Variant::to_longlong() const {
    switch (type_) {
        case Type::Int: return int_;
        case Type::UInt:
            if (uint_ <= static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
                return static_cast<long long>(uint_);
            }
            break;
        case Type::Bool: return bool_ ? 1 : 0;
        case Type::Double:
            // 2^63 is exactly representable; the range is [-2^63, 2^63).
            if (std::isfinite(double_) && std::trunc(double_) == double_ && double_ >= -9223372036854775808.0 &&
                double_ < 9223372036854775808.0) {
                return static_cast<long long>(double_);
            }
            break;
        case Type::String: {
            long long out = 0;
            if (parseInteger(string_, out)) return out;
            break;
        }
        case Type::Nil: break;
    }
    cannotConvert(*this, "a 64-bit integer");
}

unsigned long long Variant::to_ulonglong() const {
    switch (type_) {
        case Type::UInt: return uint_;
        case Type::Int:
            if (int_ >= 0) return static_cast<unsigned long long>(int_);
            break;
        case Type::Bool: return bool_ ? 1u : 0u;
        case Type::Double:
            if (std::isfinite(double_) && std::trunc(double_) == double_ && double_ >= 0.0 &&
                double_ < 18446744073709551616.0) {
                return static_cast<unsigned long long>(double_);
            }
            break;
        case Type::String: {
            unsigned long long out = 0;
            if (parseInteger(string_, out)) return out;
            break;
        }
        case Type::Nil: break;
    }
    cannotConvert(*this, "an unsigned 64-bit integer");
}

// Narrows in two steps: 3000000000 passes to_longlong() and is refused here, while 2.5 already
// throws there with the message for 64-bit integers.
int Variant::to_int() const {
    const long long v = to_longlong();
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) cannotConvert(*this, "an integer");
    return static_cast<int>(v);
}

unsigned int Variant::to_uint() const {
    const unsigned long long v = to_ulonglong();
    if (v > std::numeric_limits<unsigned int>::max()) cannotConvert(*this, "an unsigned integer");
    return static_cast<unsigned int>(v);
}

double Variant::to_double() const {
    switch (type_) {
        // Integers beyond 2^53 in magnitude may round to a neighbouring double; this is not
        // reported.
        case Type::Int: return static_cast<double>(int_);
        case Type::UInt: return static_cast<double>(uint_);
        case Type::Double: return double_;
        case Type::Bool: return bool_ ? 1.0 : 0.0;
        case Type::String: {
            double out = 0.0;
            const char* first = string_.data();
            const char* last = first + string_.size();
            auto [end, ec] = std::from_chars(first, last, out);
            // The whole string must be consumed, so "1e3" gives 1000 but "1.5 um" throws.
            if (!string_.empty() && ec == std::errc() && end == last) return out;
            break;
        }
        case Type::Nil: break;
    }
    cannotConvert(*this, "a number");
}

// Numbers are refused, even 0 and 1, although a boolean converts to a number. Strings follow
// from_string(), which throws its own message.
bool Variant::to_bool() const {
    if (type_ == Type::Bool) return bool_;
    if (type_ == Type::String) {
        bool out = false;
        from_string(string_, out);
        return out;
    }
    cannotConvert(*this, "a boolean");
}

std::string to_string(double value, int precision) {
    char buffer[64];
    // The precision counts significant digits, not decimals: 1234.5 with precision 3 gives
    // "1.23e+03".
    std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
    return buffer;
}

std::string to_string(bool value) { return value ? "true" : "false"; }

// Surrounding blanks are ignored, but case matters. On failure the exception leaves value
// untouched.
void from_string(const std::string& text, bool& value) {
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    // For " true " first is 1 and last is 4, giving 4 characters. Empty or all-blank text has no
    // first position and becomes an empty word, which is rejected below.
    const std::string word = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    if (word == "true") {
        value = true;
    } else if (word == "false") {
        value = false;
    } else {
        throw Exception("'" + text + "' is not a boolean");
    }
}

}  // namespace tl
