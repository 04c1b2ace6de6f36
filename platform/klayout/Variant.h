#pragma once

// A small dynamic value: nil, boolean, signed or unsigned 64-bit integer,
// double or text. Property names and values of layout shapes are variants.
//
// Integer kinds and doubles compare by their numeric value, so a property
// written as 5 (signed) and read back as 5u (unsigned) is the same value;
// values of different kinds (text, number, boolean, nil) are never equal and
// sort nil < boolean < number < text. Conversions that cannot represent the
// value exactly throw tl::Exception; they never truncate or wrap.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tl {

class Variant {
public:
    enum class Type { Nil, Bool, Int, UInt, Double, String };

    Variant() = default;
    Variant(bool value) : type_(Type::Bool), bool_(value) {}
    Variant(int value) : type_(Type::Int), int_(value) {}
    Variant(long value) : type_(Type::Int), int_(value) {}
    Variant(long long value) : type_(Type::Int), int_(value) {}
    Variant(unsigned int value) : type_(Type::UInt), uint_(value) {}
    Variant(unsigned long value) : type_(Type::UInt), uint_(value) {}
    Variant(unsigned long long value) : type_(Type::UInt), uint_(value) {}
    Variant(double value) : type_(Type::Double), double_(value) {}
    Variant(const char* text) : type_(Type::String), string_(text ? text : "") {}
    Variant(std::string text) : type_(Type::String), string_(std::move(text)) {}
    Variant(std::string_view text) : type_(Type::String), string_(text) {}

    Type type() const { return type_; }
    bool is_nil() const { return type_ == Type::Nil; }
    bool is_bool() const { return type_ == Type::Bool; }
    bool is_longlong() const { return type_ == Type::Int; }
    bool is_ulonglong() const { return type_ == Type::UInt; }
    bool is_double() const { return type_ == Type::Double; }
    bool is_string() const { return type_ == Type::String; }
    bool is_numeric() const { return type_ == Type::Int || type_ == Type::UInt || type_ == Type::Double; }

    // Text form: the text itself, decimal integers, the shortest text that
    // reads back as the same double, "true"/"false", "nil".
    std::string to_string() const;

    // Integer conversions accept integers in range, doubles holding a whole
    // number in range and texts that are a complete decimal integer (optional
    // leading '-', nothing else). Anything else throws tl::Exception.
    long long to_longlong() const;
    unsigned long long to_ulonglong() const;
    long to_long() const { return static_cast<long>(to_longlong()); }
    unsigned long to_ulong() const { return static_cast<unsigned long>(to_ulonglong()); }
    int to_int() const;
    unsigned int to_uint() const;
    // Numbers, and texts that parse completely as a number; else throws.
    double to_double() const;
    // Booleans, and the texts "true" and "false"; else throws.
    bool to_bool() const;

    // Equal variants hash equally (5, 5u and 5.0 alike).
    std::size_t hash() const;

    friend bool operator==(const Variant& a, const Variant& b) { return compare(a, b) == 0; }
    friend bool operator!=(const Variant& a, const Variant& b) { return compare(a, b) != 0; }
    friend bool operator<(const Variant& a, const Variant& b) { return compare(a, b) < 0; }

private:
    static int compare(const Variant& a, const Variant& b);

    Type type_ = Type::Nil;
    bool bool_ = false;
    long long int_ = 0;
    unsigned long long uint_ = 0;
    double double_ = 0.0;
    std::string string_;
};

// Text of a double with the given number of significant digits ("%.*g").
std::string to_string(double value, int precision);
// "true" or "false".
std::string to_string(bool value);
// Reads "true" or "false" (surrounding blanks ignored); any other text throws
// tl::Exception and leaves value unchanged.
void from_string(const std::string& text, bool& value);

}  // namespace tl
