// Thin cut fragments as centre lines: the strict WKB reader, the small-polygon
// rule and the cut-time conversion, which SpatiaLite must confirm.
#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ExposureTestSupport.h"
#include "TestSupport.h"
#include "cutting/SmallPolygonLines.h"
#include "db/TvDBUtils.h"
#include "spatialite/SpatialiteFixture.h"

namespace {

using exposuretest::Points;
using exposuretest::polygonWkb;
using exposuretest::WkbWriter;

// The cursor only points into wkb, which must outlive the call. left is written after a successful
// parse; when the reader throws it keeps its old value.
std::vector<ExposurePoint> parse(const std::string& wkb, std::uint32_t expected, std::int32_t* left = nullptr) {
    ResultWkbCursor cursor{reinterpret_cast<const unsigned char*>(wkb.data()), static_cast<std::int32_t>(wkb.size())};
    std::vector<ExposurePoint> points = parseResultWkb(cursor, expected);
    if (left != nullptr) *left = cursor.remaining;
    return points;
}

// Returns the empty text when nothing is thrown, which matches no expected message, so a wrongly
// accepted blob fails the comparison. Other exception types pass through and fail the test.
std::string parseFailure(const std::string& wkb, std::uint32_t expected = kResultWkbPolygon) {
    try {
        parse(wkb, expected);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

std::string hex(const std::string& bytes) {
    std::ostringstream out;
    // The loop variable is unsigned so that bytes from 0x80 up do not turn into negative ints.
    // setw holds for one output only and is set again for each byte.
    for (unsigned char c : bytes) out << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(c);
    return out.str();
}

const Points kTriangle = {{0, 0}, {1000, 0}, {0, 10}, {0, 0}};

TEST(SmallPolygonLines, ReaderAcceptsFragmentsAndRefusesEverythingElse) {
    // The ring is stored closed with four points, but the reader hands back three: the repeated
    // closing point is dropped.
    EXPECT_EQ(parse(polygonWkb(kTriangle), kResultWkbPolygon),
              (std::vector<ExposurePoint>{{0, 0}, {1000, 0}, {0, 10}}));
    EXPECT_EQ(parse(polygonWkb(kTriangle, false), kResultWkbPolygon).size(), 3U) << "big-endian";
    EXPECT_EQ(parse(WkbWriter().order().u32(6).u32(1).polygon({kTriangle}).bytes(), kResultWkbPolygon).size(), 3U)
        << "a multi-polygon of one";
    EXPECT_EQ(parse(WkbWriter().order().u32(2).ring({{-5, 7}, {9, -3}}).bytes(), kResultWkbLineString),
              (std::vector<ExposurePoint>{{-5, 7}, {9, -3}}));
    std::int32_t left = -1;
    // The reader stops at the end of the geometry and succeeds; the one byte left over is what the
    // conversion test below expects to be refused.
    parse(polygonWkb(kTriangle) + "x", kResultWkbPolygon, &left);
    EXPECT_EQ(left, 1) << "trailing bytes are the caller's to refuse";

    // This is 2^53. As a double it also stands for 2^53 + 1, which rounds to it, so the value
    // can't be confirmed as an exact integer.
    const double big = 9007199254740992.0;
    struct Case {
        const char* name;
        std::string wkb;
        const char* message;
    };
    // Each row breaks one rule, and the exact message shows which check caught it. The five-point
    // row stores six points, the last one closing the ring. The last row announces four points but
    // carries the 16 bytes of one, so the count has to be checked against the bytes that remain.
    const Case cases[] = {
        {"empty", "", "几何 WKB 不完整"},
        {"byte order 2", WkbWriter().byte(2).u32(3).bytes(), "WKB 字节序无效"},
        {"type cut short", WkbWriter().order().byte(3).bytes(), "几何 WKB 不完整"},
        {"five points", polygonWkb({{0, 0}, {10, 0}, {20, 5}, {10, 10}, {0, 10}, {0, 0}}),
         "结果必须先切割为三角形或梯形"},
        {"unclosed", polygonWkb({{0, 0}, {10, 0}, {10, 10}, {0, 10}}), "多边形没有闭合"},
        {"hole", WkbWriter().polygon({kTriangle, {{1, 1}, {2, 1}, {1, 2}, {1, 1}}}).bytes(), "含孔图形应先完成切割"},
        {"multi-polygon of two", WkbWriter().order().u32(6).u32(2).polygon({kTriangle}).polygon({kTriangle}).bytes(),
         "结果多边形必须为单个切割片段"},
        {"multi-polygon in a multi-polygon",
         WkbWriter().order().u32(6).u32(1).order().u32(6).u32(1).polygon({kTriangle}).bytes(), "结果类型与几何不一致"},
        {"line where a polygon is expected", WkbWriter().order().u32(2).ring({{0, 0}, {1, 1}}).bytes(),
         "结果类型与几何不一致"},
        {"polygon with an SRID flag", WkbWriter().order().u32(0x20000003).bytes(), "结果类型与几何不一致"},
        {"coordinate 0.5", polygonWkb({{0, 0}, {0.5, 0}, {0, 10}, {0, 0}}), "几何坐标不能确认为精确整数 pm"},
        {"coordinate 2^53", polygonWkb({{0, 0}, {big, 0}, {0, 10}, {0, 0}}), "几何坐标不能确认为精确整数 pm"},
        {"NaN", polygonWkb({{0, 0}, {std::nan(""), 0}, {0, 10}, {0, 0}}), "几何坐标不能确认为精确整数 pm"},
        {"one point", WkbWriter().order().u32(3).u32(1).ring({{0, 0}}).bytes(), "几何点数无效"},
        {"count beyond the bytes", WkbWriter().order().u32(3).u32(1).u32(4).f64(0).f64(0).bytes(), "几何点数无效"},
    };
    for (const Case& c : cases) EXPECT_EQ(parseFailure(c.wkb), c.message) << c.name;
    // One below the refused limit: 2^53 - 1 is the largest coordinate that passes, and it must
    // arrive unchanged.
    EXPECT_EQ(parse(polygonWkb({{0, 0}, {big - 1, 0}, {0, 10}, {0, 0}}), kResultWkbPolygon)[1].x, 9007199254740991LL);
}

TEST(SmallPolygonLines, SmallPolygonRule) {
    // start, end and width are compared only in rows where small is true. A row with a failure
    // text expects an exception, and its small value is never looked at.
    struct Case {
        const char* name;
        std::vector<ExposurePoint> polygon;
        bool small;
        ExposurePoint start, end;
        std::int64_t width;
        const char* failure;
    };
    // The line runs along the longer extent at half of the shorter one, and width is that shorter
    // extent. For the triangle the height is 10, so the line lies at y = 5, where the slanted edge
    // from (1000,0) to (0,10) has x = 500. Equal extents give a horizontal line. At 1 pm height
    // the middle, -6.5, goes down to -7.
    const Case cases[] = {
        {"10 x 1000 gives a vertical line",
         {{100, 200}, {110, 200}, {110, 1200}, {100, 1200}},
         true,
         {105, 200},
         {105, 1200},
         10,
         nullptr},
        {"50 x 50 gives a horizontal line",
         {{100, 200}, {150, 200}, {150, 250}, {100, 250}},
         true,
         {100, 225},
         {150, 225},
         50,
         nullptr},
        {"200 x 300 is not small", {{0, 0}, {200, 0}, {200, 300}, {0, 300}}, false, {}, {}, 0, nullptr},
        {"triangle", {{0, 0}, {1000, 0}, {0, 10}}, true, {0, 5}, {500, 5}, 10, nullptr},
        {"1 pm high lies on its lower edge",
         {{-40, -7}, {960, -7}, {960, -6}, {-40, -6}},
         true,
         {-40, -7},
         {960, -7},
         1,
         nullptr},
        {"thin in both runs along the longer side",
         {{0, 0}, {30, 0}, {30, 80}, {0, 80}},
         true,
         {15, 0},
         {15, 80},
         30,
         nullptr},
        // The mid-line y = 7 meets the spike at x = 0.3 and 0.5 only.
        {"crossings at 0.3 and 0.5",
         {{0, 4}, {1, 14}, {0, 0}, {100, 1}},
         false,
         {},
         {},
         0,
         "中心截线取整后长度为零，请调整参数或检查该片段"},
        {"zero extent", {{0, 0}, {0, 50}, {0, 90}}, false, {}, {}, 0, "面图形已退化，不能按细小面处理"},
    };
    for (const Case& c : cases) {
        // Values no row expects, so that a result left unwritten by the call can't pass for a
        // correct one.
        ExposurePoint start{-1, -1}, end{-1, -1};
        std::int64_t width = -1;
        if (c.failure != nullptr) {
            try {
                centreLineOfSmallPolygon(c.polygon, 100, start, end, width);
                // Reached only when the call returns instead of throwing.
                ADD_FAILURE() << c.name;
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), c.failure) << c.name;
            }
            continue;
        }
        EXPECT_EQ(centreLineOfSmallPolygon(c.polygon, 100, start, end, width), c.small) << c.name;
        if (!c.small) {
            // A polygon that is not small is no error: the call returns false and must leave width
            // as it was.
            EXPECT_EQ(width, -1) << c.name << ": nothing set";
            continue;
        }
        EXPECT_EQ(start, c.start) << c.name;
        EXPECT_EQ(end, c.end) << c.name;
        EXPECT_EQ(width, c.width) << c.name;
    }
    // This writer puts no space after the comma, unlike the ST_AsText results compared in the
    // conversion tests.
    EXPECT_EQ(formatLineStringWkt({-5, 0}, {12, -300}), "LINESTRING(-5 0,12 -300)");
}

// Gives every test its own copy of the SpatiaLite template database. db_ is declared after folder_
// and so is destroyed first, before the folder that holds its file.
class SmallPolygonConversion : public testing::Test {
protected:
    void SetUp() override {
        tvtest::copySpatialiteTemplate(folder_ / "result.db");
        ASSERT_TRUE(db_.open((folder_ / "result.db").string(), SQLITE_OPEN_READWRITE));
    }
    struct Outcome {
        bool ok = false;
        std::string lineText;  // the returned WKB as SpatiaLite reads it
        std::int64_t width = 0;
        std::string error;
    };
    // A null connection stands for the fixture's own, so this helper can't be used to pass a null
    // handle to the conversion; the last check below calls the function directly for that.
    Outcome convert(const std::string& wkb, std::int64_t threshold = 100, sqlite3* connection = nullptr) {
        Outcome outcome;
        std::string line;
        outcome.ok = convertSmallPolygonToLine(connection != nullptr ? connection : db_.handle, wkb, threshold, line,
                                               outcome.width, outcome.error);
        // The line is decoded by SpatiaLite over a second connection, independent of the one the
        // conversion used. With no line returned, lineText stays empty.
        if (!line.empty()) {
            tvtest::SqliteTestConnection reader(folder_ / "result.db");
            outcome.lineText = reader.text("SELECT ST_AsText(GeomFromWKB(x'" + hex(line) + "'));");
        }
        return outcome;
    }
    tvtest::TempDir folder_;
    ScopedSpatialiteDb db_;
};

TEST_F(SmallPolygonConversion, ConvertsOnlyWhatSpatialiteConfirms) {
    const Outcome line = convert(polygonWkb(kTriangle));
    EXPECT_TRUE(line.ok) << line.error;
    EXPECT_EQ(line.lineText, "LINESTRING(0 5, 500 5)");
    EXPECT_EQ(line.width, 10);

    // Success does not imply a line: for a polygon above the threshold the call returns true with
    // an empty line and width 0, so a caller has to look at both.
    const Outcome large = convert(polygonWkb({{0, 0}, {200, 0}, {200, 300}, {0, 300}, {0, 0}}));
    EXPECT_TRUE(large.ok);
    EXPECT_EQ(large.lineText, "") << "not small: no line";
    EXPECT_EQ(large.width, 0);

    struct Case {
        const char* name;
        std::string wkb;
        std::int64_t threshold;
        const char* message;
    };
    // The bow-tie is 1000 by 10 and its middle y = 5 does cross it, from x = 0 to 1000, so the
    // size rule alone would accept it. Its edges cross at (500,5), which makes the source invalid.
    // The unclosed ring shows that the reader's exception comes back as false with its message in
    // error.
    const Case failures[] = {
        {"bow-tie: the line is not inside a valid source", polygonWkb({{0, 0}, {1000, 10}, {1000, 0}, {0, 10}, {0, 0}}),
         100, "中心线不在有效原图形内，停止发布"},
        {"trailing byte", polygonWkb(kTriangle) + "x", 100, "WKB 含额外数据"},
        {"threshold 0", polygonWkb(kTriangle), 0, "细小图形处理参数无效"},
        {"unclosed", polygonWkb({{0, 0}, {1000, 0}, {0, 10}}), 100, "多边形没有闭合"},
    };
    for (const Case& c : failures) {
        const Outcome outcome = convert(c.wkb, c.threshold);
        EXPECT_FALSE(outcome.ok) << c.name;
        EXPECT_EQ(outcome.error, c.message) << c.name;
        // A refused polygon must not leave a width behind that could be taken for a result.
        EXPECT_EQ(outcome.width, 0) << c.name;
    }
    std::string lineWkb, error;
    std::int64_t width = 0;
    // The connection is checked as a parameter, with the same message as the bad threshold.
    EXPECT_FALSE(convertSmallPolygonToLine(nullptr, polygonWkb(kTriangle), 100, lineWkb, width, error));
    EXPECT_EQ(error, "细小图形处理参数无效");
}

}  // namespace
