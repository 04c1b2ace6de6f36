// Field readers and the point list of one entity: every outcome of a member
// (missing, wrong type, non-finite, fractional, out of range) and the text
// rules of "PointArray".
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "import/EbwEntity.h"
#include "import/EbwFieldReaders.h"

namespace {

using nlohmann::json;

// The message a call throws, or "" when it returns.
std::string errorOf(const std::function<void()>& call) {
    // Only std::runtime_error becomes text. Other exceptions, including those of the JSON library,
    // pass through and fail the test, so a reader that leaks one is noticed.
    try {
        call();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

// Each reader runs through a lambda that returns a double, so one table covers numbers, integers,
// coordinates and booleans. The expected messages name the field, which also shows that the right
// member was blamed.
TEST(EbwFieldReaders, NumbersIntegersCoordinatesAndBooleans) {
    struct Case {
        const char* name;
        std::function<double()> read;  // the value read, as a double
        double value;                  // expected when error is empty
        std::string error;
    };
    // The values sit on the edges of the rules: 4294967295 is the largest integer accepted and
    // 4294967296 the first refused, while 2147483000 nm is the first coordinate refused. Negative
    // zero reads as integer 0, although -1 is refused.
    json object = json::parse(R"({"i":7,"f":7.0,"half":7.5,"neg":-1,"u":4294967295,"big":4294967296,
        "s":"5","b":true,"n":null,"negzero":-0.0,"edge":2147483000,"inside":2147482999.999,"t":true})");
    // The parser itself refuses 1e400; a document built in memory can still
    // hold an infinite number.
    object["inf"] = std::numeric_limits<double>::infinity();
    // The lambdas hold the object by reference, so it must outlive this table. Coordinates are
    // given in nm and returned in pm: 7.5 becomes 7500.
    const std::vector<Case> cases = {
        {"integer", [&] { return readEbwNumber(object, "i"); }, 7, ""},
        {"missing", [&] { return readEbwNumber(object, "x"); }, 0, "Missing/invalid numeric field: x"},
        {"string is no number", [&] { return readEbwNumber(object, "s"); }, 0, "Missing/invalid numeric field: s"},
        {"boolean is no number", [&] { return readEbwNumber(object, "b"); }, 0, "Missing/invalid numeric field: b"},
        {"null is no number", [&] { return readEbwNumber(object, "n"); }, 0, "Missing/invalid numeric field: n"},
        {"not an object", [&] { return readEbwNumber(json::array({1}), "i"); }, 0, "Missing/invalid numeric field: i"},
        {"overflowing literal", [&] { return readEbwNumber(object, "inf"); }, 0, "Non-finite field: inf"},
        {"integral float", [&] { return static_cast<double>(readEbwInteger(object, "f")); }, 7, ""},
        {"fraction", [&] { return static_cast<double>(readEbwInteger(object, "half")); }, 0, "Invalid integer: half"},
        {"negative", [&] { return static_cast<double>(readEbwInteger(object, "neg")); }, 0, "Invalid integer: neg"},
        {"largest", [&] { return static_cast<double>(readEbwInteger(object, "u")); }, 4294967295.0, ""},
        {"too large", [&] { return static_cast<double>(readEbwInteger(object, "big")); }, 0, "Invalid integer: big"},
        {"negative zero", [&] { return static_cast<double>(readEbwInteger(object, "negzero")); }, 0, ""},
        {"integer of infinity", [&] { return static_cast<double>(readEbwInteger(object, "inf")); }, 0,
         "Non-finite field: inf"},
        {"coordinate in pm", [&] { return readEbwCoordinate(object, "half"); }, 7500, ""},
        {"coordinate at the bound", [&] { return readEbwCoordinate(object, "edge"); }, 0,
         "Coordinate out of display range: edge"},
        {"coordinate below the bound", [&] { return readEbwCoordinate(object, "inside"); }, 2147482999.999 * 1000, ""},
        {"boolean", [&] { return readEbwBoolean(object, "t", false) ? 1.0 : 0.0; }, 1, ""},
        {"boolean default", [&] { return readEbwBoolean(object, "x", true) ? 1.0 : 0.0; }, 1, ""},
        {"boolean of a non-object", [&] { return readEbwBoolean(json(5), "t", false) ? 1.0 : 0.0; }, 0, ""},
        {"number is no boolean", [&] { return readEbwBoolean(object, "i", true) ? 1.0 : 0.0; }, 0,
         "Invalid boolean: i"},
        {"null is no boolean", [&] { return readEbwBoolean(object, "n", true) ? 1.0 : 0.0; }, 0, "Invalid boolean: n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double value = 0;
        EXPECT_EQ(errorOf([&] { value = c.read(); }), c.error);
        // On an expected error nothing was assigned, so the value is not compared. Otherwise the
        // comparison is exact, without a tolerance.
        if (c.error.empty()) {
            EXPECT_EQ(value, c.value);
        }
    }
}

// A list is comma-joined pairs separated by blanks, given in nm and returned in pm. For
// "+1.5e1,-.5 5.,1E-3" the pairs are (15, -0.5) and (5, 0.001) nm, which gives (15000, -500) and
// (5000, 1).
TEST(EbwPointArray, TextRules) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<EbwPoint> points;  // pm, expected when error is empty
        std::string error;
    };
    // Shared by all syntax errors and by numbers too large for a double. Numbers that parse but
    // lie outside the display range have a message of their own.
    const std::string malformed = "Malformed PointArray";
    // The limits are probed from both sides. 1e-400 underflows to 0 and is accepted, while 1e400
    // is malformed. 1e306 still fits a double, but times 1000 it does not, and it must be reported
    // as out of range. In "0,5,1" the pair 0,5 is complete, so the second comma stands where a
    // blank or the end belongs.
    const std::vector<Case> cases = {
        {"pairs separated by a blank", "0,0 10,0", {{0, 0}, {10000, 0}}, ""},
        {"blanks around commas and between pairs", "  0 ,0 \t\n 10,  -2.5   ", {{0, 0}, {10000, -2500}}, ""},
        {"signs, decimals and exponents", "+1.5e1,-.5 5.,1E-3", {{15000, -500}, {5000, 1}}, ""},
        {"empty text", "", {}, ""},
        {"underflow becomes zero", "1e-400,0", {{0, 0}}, ""},
        {"semicolon between pairs", "0,0;10,0", {}, malformed},
        {"semicolon in a pair", "0;0", {}, malformed},
        {"missing y", "0,0 10", {}, malformed},
        {"missing comma", "0 0", {}, malformed},
        {"trailing comma", "0,0,", {}, malformed},
        {"exponent without digits", "1e,0", {}, malformed},
        {"lone decimal point", ".,0", {}, malformed},
        {"hexadecimal", "0x10,0", {}, malformed},
        {"infinity is no number", "inf,0", {}, malformed},
        {"overflow", "1e400,0", {}, malformed},
        {"decimal comma", "0,5,1", {}, malformed},
        {"beyond the display range", "0,0 2147483000,0", {}, "Transformed coordinate out of range"},
        {"far beyond, still a double", "1e306,0", {}, "Transformed coordinate out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<EbwPoint> points;
        EXPECT_EQ(errorOf([&] { points = parseEbwPointArray(json{{"PointArray", c.text}}); }), c.error);
        if (c.error.empty()) {
            EXPECT_EQ(points, c.points);
        }
    }
    // A missing member and one that is not a string give the same message.
    EXPECT_EQ(errorOf([] { parseEbwPointArray(json{{"Points", "0,0"}}); }), "Missing PointArray");
    EXPECT_EQ(errorOf([] { parseEbwPointArray(json{{"PointArray", json::array({0, 0})}}); }), "Missing PointArray");
}

// The budget is inclusive: exactly the maximum passes and one more point is refused.
TEST(EbwPointArray, PointBudget) {
    std::string text;
    // The blank after each pair keeps the "3,4" appended below a separate pair; without it the
    // text would be malformed rather than over budget.
    for (std::size_t i = 0; i < kEbwMaxPointsPerEntity; ++i) text += "1,2 ";
    std::vector<EbwPoint> points;
    EXPECT_EQ(errorOf([&] { points = parseEbwPointArray(json{{"PointArray", text}}); }), "");
    // Shows that a full list arrives whole instead of being cut short without an error.
    EXPECT_EQ(points.size(), kEbwMaxPointsPerEntity);
    EXPECT_EQ(errorOf([&] { parseEbwPointArray(json{{"PointArray", text + "3,4"}}); }),
              "EBW entity exceeds point budget");
}

}  // namespace
