// The CIF reader and its conversion into a prepared source, checked through
// a plain SpatiaLite connection on the in-memory database.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "CifTestFiles.h"
#include "UnreadableInputs.h"
#include "TestSupport.h"
#include "import/CifImport.h"
#include "import/PreparedSourceImport.h"
#include "utils/SqliteStatement.h"

namespace {

// Checks CIF import at two levels: the reader, which turns text into cells of boxes, wires and
// polygons plus a report of what it passed over, and the conversion, which puts those shapes into
// SpatiaLite tables reached through the returned source's connection. Tests that need input write
// a small CIF text into a temporary folder. From there importText runs the conversion, failureOf
// turns a thrown refusal into its message, and rows reads tables back as text for exact
// comparison. Expected line numbers count the lines of the sample text, so adding a line to a
// sample shifts them.
std::shared_ptr<PreparedSourceImport> importText(const tvtest::TempDir& dir, const std::string& text,
                                                 const std::function<bool()>& cancel = {}) {
    // The file is input.cif unless a name is given, so a second import into the same folder
    // overwrites the first one's text.
    return importCifToPreparedSource(writeCif(dir, text).string(), cancel);
}

// Gives the message of the exception the import threw, or "(imported)" when it returned normally.
// The marker lets one string comparison tell success from every refusal, and the prepared source
// itself is dropped.
std::string failureOf(const tvtest::TempDir& dir, const std::string& text, const std::function<bool()>& cancel = {}) {
    try {
        importText(dir, text, cancel);
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(imported)";
}

// Runs one query and returns its result as text, row by row and column by column. Because values
// are compared as text, the expectations also see how a number is stored: a real reads back as
// "1.0", an integer as "1".
std::vector<std::vector<std::string>> rows(sqlite3* db, const std::string& sql) {
    SqliteStatement statement(db, sql);
    // An expectation rather than an assertion: fatal gtest assertions need a void function. SQL
    // that fails to prepare marks the test failed and yields an empty result, since the loop below
    // also checks ok().
    EXPECT_TRUE(statement.ok()) << sql << ": " << sqlite3_errmsg(db);
    std::vector<std::vector<std::string>> out;
    while (statement.ok() && statement.step() == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int c = 0; c < sqlite3_column_count(statement.get()); ++c) row.push_back(statement.text(c));
        out.push_back(std::move(row));
    }
    return out;
}

using Rows = std::vector<std::vector<std::string>>;

}  // namespace

// Follows one box through the whole conversion. Half of 10 is 5, so a box centred on 0 0 becomes
// the closed square from -5 -5 to 5 5.
TEST(CifImport, BoxBecomesOneTableWithCatalogAndMetadata) {
    tvtest::TempDir dir;
    const auto path = writeCif(dir, "DS 1 1 1;\nL 5;\nB 10 10 0 0;\nDF;\nC 1;\nE\n");
    const auto source = importCifToPreparedSource(path.string(), {});
    sqlite3* db = source->connection();
    // SELECT * pins the number and order of the catalog's columns as well as their values; adding
    // or moving a column changes this row.
    EXPECT_EQ(rows(db, "SELECT * FROM tv_graph_tables"), (Rows{{"CIF_1_Layer_5", "source", "1", "1", "5", "1000", "1", "1"}}));
    EXPECT_EQ(rows(db, "SELECT * FROM CIFImport"), (Rows{{"1", path.string()}}));
    EXPECT_EQ(rows(db, "SELECT type,dose,centerX,centerY,radius1,radius2,angle1,angle2,orgID,groupID,extra,"
                       "AsText(geometry),ST_Srid(geometry) FROM CIF_1_Layer_5"),
              (Rows{{"Polygon", "1.0", "0", "0", "0", "0", "0.0", "0.0", "-1", "-1", "",
                     "POLYGON((-5 -5, 5 -5, 5 5, -5 5, -5 -5))", "3857"}}));
    // Registered and spatially indexed inside the committed transaction.
    EXPECT_EQ(rows(db, "SELECT srid,spatial_index_enabled FROM geometry_columns WHERE f_table_name='cif_1_layer_5'"),
              (Rows{{"3857", "1"}}));
    // Autocommit is back on only when no transaction is open, so this shows the import left none
    // pending on the connection it hands over.
    EXPECT_EQ(sqlite3_get_autocommit(db), 1);
}

// The ring comes from centre minus and plus half of each extent, with integer division rounding
// toward zero.
TEST(CifImport, BoxRingsTruncateHalfExtentsAndStayInRange) {
    // 5 / 2 gives 2 and 3 / 2 gives 1, so the ring spans -2 to 2 by -1 to 1 and comes out one unit
    // smaller each way than the box's fields say.
    EXPECT_EQ(cifBoxToRing(CifBox{5, 3, 0, 0, 0}),
              (std::vector<CifPoint>{{-2, -1}, {2, -1}, {2, 1}, {-2, 1}, {-2, -1}}));
    // -7 / 2 gives -3, not -4. The first corner is then 10 - (-3) = 13 and the second 10 + (-3) =
    // 7: a negative length is accepted and makes the ring run the other way round.
    EXPECT_EQ(cifBoxToRing(CifBox{-7, 4, 10, -10, 0}),
              (std::vector<CifPoint>{{13, -12}, {7, -12}, {7, -8}, {13, -8}, {13, -12}}));
    // Fields near the ends of int64 must be refused, not overflow.
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    // Each box overflows in a different place. In the first, max + max / 2 passes the top in x; in
    // the second, min + min / 2 passes the bottom, because the half extent is negative too; the
    // last two need only one unit beyond the end.
    for (const CifBox& box : {CifBox{max, 2, max, 0, 0}, CifBox{min, 2, min, 0, 0}, CifBox{2, max, 0, min, 0},
                              CifBox{2, 2, 0, max, 0}, CifBox{2, 2, min, 0, 0}}) {
        EXPECT_THROW(cifBoxToRing(box), std::runtime_error);
    }
}

// One text holds many oddities so that their interplay shows: the current layer, the open symbol
// and the line count must all survive the commands that are skipped.
TEST(CifImport, ReaderKeepsOnlyWhatTheDialectDefines) {
    tvtest::TempDir dir;
    CifDocument document;
    const CifReadReport report = readCifFileChecked(
        document, writeCif(dir,
                           "L 3\r\nB 4 4 0 0\r\n"               // outside a symbol: dropped
                           "DS 7 2 1;\r\n"
                           "B 4 4 1 1 5; L 9;\tB 2 2 1 1\r\n"  // every command of a line
                           "L +4 x;\r\nB 6 6 0 0\r\n"          // the layer's first field
                           "DS1;\r\nB 8 8 0 0\r\n"             // not "DS": still symbol 7
                           "(a note; L 4; B 3 3 0 0);\r\n"      // nothing inside a comment
                           "W 5 0 0 10 0 10 10 3\r\n"            // dangling coordinate dropped
                           "B296 296 160 -14560;\r\n"           // not "B"
                           "P 3 0 0 10 0 0 10\r\n"
                           "p 3 0 0 1 0 0 1\r\n"
                           "DF\r\n"
                           "DS -2\nL 0;\nB 2 2 0 0;\nDF\n"
                           "DS 7\nB 12 12 0 0;\nDF\nE\n"));  // continues cell 7
    ASSERT_TRUE(report.opened);
    EXPECT_TRUE(report.endSeen);
    EXPECT_EQ(report.openSymbol, "");
    EXPECT_EQ(report.refusal, "");
    EXPECT_EQ(report.shapesOutside.count, 1u);
    EXPECT_EQ(report.shapesOutside.firstLine, 2u);
    // "DS1" is noted but neither opens a symbol nor closes the open one, which is why the 8 by 8
    // box after it still lands in cell 7.
    EXPECT_EQ(report.compactSymbols.count, 1u);
    EXPECT_EQ(report.compactSymbols.firstCommand, "DS1");
    EXPECT_EQ(report.compactShapes.count, 1u);
    EXPECT_EQ(report.compactShapes.firstLine, 11u);
    ASSERT_EQ(document.size(), 2u);
    // Cells are looked up by the symbol number as text. Both "DS 7" blocks feed this one cell:
    // four boxes from the first and one from the second.
    const CifCell& seven = document.at("7");
    ASSERT_EQ(seven.boxes.size(), 5u);
    // The layer comes from the "L 3" written before any symbol: a layer command outside a symbol
    // still sets the current layer. The sixth token of this box's command, the extra 5, is
    // ignored.
    EXPECT_EQ(seven.boxes[0].layer, 3);
    EXPECT_EQ(seven.boxes[0].centerX, 1);
    EXPECT_EQ(seven.boxes[0].line, 4u);
    EXPECT_EQ(seven.boxes[1].layer, 9);
    EXPECT_EQ(seven.boxes[1].length, 2);
    EXPECT_EQ(seven.boxes[1].line, 4u);
    EXPECT_EQ(seven.boxes[2].length, 6);
    // "L +4 x" is read as 4: a leading plus sign is allowed and text after a separate first field
    // is ignored. Compare "L 5X", which is refused below.
    EXPECT_EQ(seven.boxes[2].layer, 4);
    EXPECT_EQ(seven.boxes[3].length, 8);
    EXPECT_EQ(seven.boxes[4].length, 12);
    EXPECT_EQ(seven.boxes[4].line, 20u);
    ASSERT_EQ(seven.wires.size(), 1u);
    // The first number, 5, is not a point. The seven after it make three pairs, and the last 3 has
    // no partner.
    EXPECT_EQ(seven.wires[0].points, (std::vector<CifPoint>{{0, 0}, {10, 0}, {10, 10}}));
    // Of the two polygon lines only the one with the capital P is kept.
    ASSERT_EQ(seven.polygons.size(), 1u);
    EXPECT_EQ(seven.polygons[0].line, 12u);
    // Closing repeats the first point at the end, so three vertices become a ring of four points.
    EXPECT_EQ(closeRingCopy(seven.polygons[0]), (std::vector<CifPoint>{{0, 0}, {10, 0}, {0, 10}, {0, 0}}));
    const CifCell& minusTwo = document.at("-2");
    ASSERT_EQ(minusTwo.boxes.size(), 1u);
    EXPECT_EQ(minusTwo.boxes[0].layer, 0);
}

// The reader itself refuses nothing here; it reports whether there was any command, whether the
// end command came and which symbol was still open. The importer's messages for empty and cut
// files rest on these three facts.
TEST(CifImport, ReaderTellsAnUnfinishedFileFromAFinishedOne) {
    struct Case {
        const char* name;
        const char* text;
        bool anyCommand;
        bool endSeen;
        // The number of the symbol still open when reading stopped, or "" when none was. It is
        // independent of endSeen: a file can reach E with symbol 4 never closed.
        const char* openSymbol;
    };
    const Case cases[] = {
        {"finished", "DS 1;\nB 2 2 0 0;\nDF;\nE\n", true, true, ""},
        {"Magic's End, no line end", "DS 1;\nB 2 2 0 0;\nDF;\nEnd", true, true, ""},
        {"end on a shared line", "DS 1;\nB 2 2 0 0;\nDF; C 1; E", true, true, ""},
        {"cut inside a symbol", "DS 1;\nB 2 2 0 0;\nB 2", true, false, "1"},
        {"symbol left open before the end", "DS 4;\nB 2 2 0 0;\nE\n", true, true, "4"},
        {"cut after a symbol", "DS 1;\nB 2 2 0 0;\nDF;\n", true, false, ""},
        {"not an end command", "DS 1;\nDF;\nEX;\n", true, false, ""},
        {"nothing", "", false, false, ""},
        {"blanks only", " \r\n\t\n;\n", false, false, ""},
    };
    for (const Case& c : cases) {
        tvtest::TempDir dir;
        CifDocument document;
        const CifReadReport report = readCifFileChecked(document, writeCif(dir, c.text));
        EXPECT_TRUE(report.opened) << c.name;
        EXPECT_EQ(report.anyCommand, c.anyCommand) << c.name;
        EXPECT_EQ(report.endSeen, c.endSeen) << c.name;
        EXPECT_EQ(report.openSymbol, c.openSymbol) << c.name;
    }
}

// Table names carry the cell's ordinal, not its symbol number, and the catalog links the two.
TEST(CifImport, CellsTakeOrdinalsInNameOrderAndShapesTheirTypes) {
    tvtest::TempDir dir;
    const auto source = importText(dir,
                                   "DS 2;\nL 1;\nB 2 2 0 0;\nDF;\n"
                                   "DS 10;\nL 4;\nW 1 0 0 5 5;\nP 4 0 0 4 0 4 4 0 4;\nB 2 2 9 9;\nDF;\n"
                                   "DS 2;\nL 1;\nB 2 2 7 7;\nDF;\nE\n");
    sqlite3* db = source->connection();
    // Names sort as text, so "10" comes before "2": cell 10 gets ordinal 1 although symbol 2 is
    // defined first in the file.
    EXPECT_EQ(rows(db, "SELECT tableName,cellName,layer FROM tv_graph_tables ORDER BY tableName"),
              (Rows{{"CIF_1_Layer_4", "10", "4"}, {"CIF_2_Layer_1", "2", "1"}}));
    // Polygons, then boxes, then wires, each in file order.
    EXPECT_EQ(rows(db, "SELECT id,type,AsText(geometry) FROM CIF_1_Layer_4 ORDER BY id"),
              (Rows{{"1", "Polygon", "POLYGON((0 0, 4 0, 4 4, 0 4, 0 0))"},
                    {"2", "Polygon", "POLYGON((8 8, 10 8, 10 10, 8 10, 8 8))"},
                    {"3", "PolygonLine", "LINESTRING(0 0, 5 5)"}}));
    // The two "DS 2" blocks are merged into one cell, so both boxes share a table.
    EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM CIF_2_Layer_1"), (Rows{{"2"}}));
    // Each row holds the very blob the text of its points gives.
    for (const char* table : {"CIF_1_Layer_4", "CIF_2_Layer_1"}) {
        // IS NOT also counts a row where one side is NULL; with != such a row would compare as
        // NULL and slip through the count.
        EXPECT_EQ(rows(db, std::string("SELECT COUNT(*) FROM ") + table +
                               " WHERE geometry IS NOT GeomFromText(AsText(geometry),3857)"),
                  (Rows{{"0"}}))
            << table;
    }
}

// Both limits, -2147483000000 and 2147483000000, belong to the accepted range; the refusal cases
// below go one unit past each. With no L command the shape goes to layer 0.
TEST(CifImport, CoordinatesAtTheDisplayRangeEndsAreAccepted) {
    tvtest::TempDir dir;
    const auto source = importText(dir,
                                   "DS 1;\nP 3 -2147483000000 -2147483000000 2147483000000 -2147483000000 "
                                   "2147483000000 2147483000000;\nDF;\nE\n");
    EXPECT_EQ(rows(source->connection(), "SELECT ST_MinX(geometry),ST_MaxY(geometry) FROM CIF_1_Layer_0"),
              (Rows{{"-2147483000000.0", "2147483000000.0"}}));
    EXPECT_EQ(rows(source->connection(),
                   "SELECT COUNT(*) FROM CIF_1_Layer_0 WHERE geometry IS NOT GeomFromText(AsText(geometry),3857)"),
              (Rows{{"0"}}));
}

// Every refusal names its cause in the user's words, and the line and the
// command as written wherever one line is the cause.
TEST(CifImport, RefusalsNameTheLineAndTheCause) {
    const std::string named = "不是数字层号：本程序只读取数字层，写作“L 层号”（L 后留空格，层号 0 到 127），不读取命名层。";
    const std::string countFirst = "：本程序要求 P 后先写顶点数，再在同一行写出同样多对坐标。";
    const std::string range = "超出显示范围（坐标绝对值不得超过 2147483000000）。";
    struct Case {
        const char* name;
        std::string text;
        // The complete expected text. "<path>" stands for the input file's path, known only once
        // the temporary folder exists.
        std::string message;
    };
    // Several cases turn on how fields are read. In "vertex count first" the leading 1000 is taken
    // as the count, leaving seven numbers, hence three pairs. In "long command shortened" the
    // quoted command is cut after 60 characters: "P 9 " and 56 digits. In "symbol cut off" the
    // broken last box has only three fields, yet truncation is reported, because the file's
    // completeness is judged before its shapes.
    const Case cases[] = {
        // Layer commands: every one is taken or refused, wherever it stands.
        {"named layer", "DS 1;\nL 1;\nB 2 2 0 0;\nL CMS;\nB 2 2 0 0;\nDF;\nE\n",
         "CIF 第 4 行的层命令“L CMS”" + named},
        {"layer name of a layout editor", "DS 1;\nL L1D0;\nB 2 2 0 0;\nDF;\nE\n", "CIF 第 2 行的层命令“L L1D0”" + named},
        {"name without a blank", "DS 1;\nL 1;\nB 2 2 0 0;\nLCMS;\nB 2 2 0 0;\nDF;\nE\n",
         "CIF 第 4 行的层命令“LCMS”" + named},
        {"number without a blank", "DS 1;\nL 1; B 2 2 0 0; L5; B 2 2 0 0;\nDF;\nE\n", "CIF 第 2 行的层命令“L5”" + named},
        {"no number", "DS 1;\nL 2;\nB 2 2 0 0;\nL\n;B 2 2 0 0;\nDF;\nE\n", "CIF 第 4 行的层命令“L”" + named},
        {"number and name run together", "DS 1;\nL 5X;\nB 2 2 0 0;\nDF;\nE\n", "CIF 第 2 行的层命令“L 5X”" + named},
        {"word", "DS 1;\nLayer 5;\nB 2 2 0 0;\nDF;\nE\n", "CIF 第 2 行的层命令“Layer 5”" + named},
        {"outside any symbol", "L CMF;\nDS 1;\nB 2 2 0 0;\nDF;\nE\n", "CIF 第 1 行的层命令“L CMF”" + named},
        {"layer 128", "DS 1;\nL 128;\nB 2 2 0 0;\nDF;\nE\n", "CIF 第 2 行的层命令“L 128”的层号超出 0 到 127 的范围。"},
        {"layer -1", "DS 1;\nL -1;\nB 2 2 0 0;\nDF;\nE\n", "CIF 第 2 行的层命令“L -1”的层号超出 0 到 127 的范围。"},
        {"layer beyond 32 bits", "DS 1;\nL 4294967301;\nB 2 2 0 0;\nDF;\nE\n",
         "CIF 第 2 行的层命令“L 4294967301”的层号超出 0 到 127 的范围。"},
        // The first refused line is named, not a later one.
        {"first of two", "DS 1;\nL A;\nL B;\nDF;\nE\n", "CIF 第 2 行的层命令“L A”" + named},
        // Shapes inside symbols.
        {"vertex count first", "DS 1 1 10;\nL 1;\nP 1000,1000 1000,15000 4000,15000 4000,1000;\nDF;\nE\n",
         "CIF 第 3 行的多边形“P 1000,1000 1000,15000 4000,15000 4000,1000”声明 1000 个顶点，该行只有 3 对坐标" +
             countFirst},
        {"count beyond the line", "DS 1;\nP 5 0 0 10 0 10 10 0 10;\nDF;\nE\n",
         "CIF 第 2 行的多边形“P 5 0 0 10 0 10 10 0 10”声明 5 个顶点，该行只有 4 对坐标" + countFirst},
        {"huge count", "DS 1;\nP 2000000000 1 2;\nDF;\nE\n",
         "CIF 第 2 行的多边形“P 2000000000 1 2”声明 2000000000 个顶点，该行只有 1 对坐标" + countFirst},
        {"no count", "DS 1;\nP x 0 0;\nDF;\nE\n", "CIF 第 2 行的多边形“P x 0 0”没有顶点数" + countFirst},
        {"two-point polygon", "DS 1;\nP 2 0 0 10 0;\nDF;\nE\n", "CIF 第 2 行的多边形“P 2 0 0 10 0”不足三个不同的顶点。"},
        {"two distinct points of four", "DS 1;\nP 4 0 0 10 0 10 0 0 0;\nDF;\nE\n",
         "CIF 第 2 行的多边形“P 4 0 0 10 0 10 0 0 0”不足三个不同的顶点。"},
        {"box with three fields", "DS 1;\nB 2 2 5;\nDF;\nE\n",
         "CIF 第 2 行的矩形“B 2 2 5”缺少字段：本程序要求 B 后写长、宽、中心 x、中心 y 四个整数，该行只读到 3 个。"},
        {"box with a number missing", "DS 1;\nB 2 2 x 5;\nDF;\nE\n",
         "CIF 第 2 行的矩形“B 2 2 x 5”缺少字段：本程序要求 B 后写长、宽、中心 x、中心 y 四个整数，该行只读到 2 个。"},
        {"one unit wide box", "DS 1;\nB 2 2 0 0;\nB 1 10 0 0;\nDF;\nE\n",
         "CIF 第 3 行的矩形“B 1 10 0 0”面积为零：长与宽各取一半（向零取整）后不得为零。"},
        {"one-point wire", "DS 1;\nW 1 0 0;\nDF;\nE\n", "CIF 第 2 行的线“W 1 0 0”不足两个点。"},
        {"just beyond the range", "DS 1;\nP 3 0 0 2147483000001 0 0 1;\nDF;\nE\n",
         "CIF 第 2 行的多边形“P 3 0 0 2147483000001 0 0 1”的坐标" + range},
        {"just below the range", "DS 1;\nW 1 0 0 0 1;\nP 3 0 0 -2147483000001 0 0 1;\nDF;\nE\n",
         "CIF 第 3 行的多边形“P 3 0 0 -2147483000001 0 0 1”的坐标" + range},
        {"box corner beyond int64", "DS 1;\nB 9223372036854775807 2 9223372036854775807 0;\nDF;\nE\n",
         "CIF 第 2 行的矩形“B 9223372036854775807 2 9223372036854775807 0”的角点" + range},
        {"long command shortened", "DS 1;\nP 9 " + std::string(100, '1') + ";\nDF;\nE\n",
         "CIF 第 2 行的多边形“P 9 " + std::string(56, '1') + "…”声明 9 个顶点，该行只有 0 对坐标" + countFirst},
        // The database's own judgement, with the line, symbol and shape.
        {"bow-tie", "DS 3;\nL 7;\nB 2 2 0 0;\nP 4 0 0 10 10 10 0 0 10;\nDF;\nE\n",
         "CIF 第 4 行的多边形“P 4 0 0 10 10 10 0 0 10”（符号 3，层 7）几何无效：自相交（Self-intersection[5 5]）。"},
        {"wire on one point", "DS 1;\nW 1 4 4 4 4;\nDF;\nE\n",
         "CIF 第 2 行的线“W … 4 4 4 4”（符号 1，层 0）几何无效：不同的点太少（Too few points in geometry "
         "component[4 4]）。"},
        // No shape read: what the reader passed over.
        {"shapes only outside symbols", "L 1;\nB 2 2 0 0;\nDS 1;\nDF;\nP 3 0 0 1 0 0 1;\nE\n",
         "CIF 文件中没有读到任何图形（本程序只读取“DS 编号”与“DF”之间的 B、P、W 命令）。略过了：2 "
         "个符号定义之外的图形（首个在第 2 行：“B 2 2 0 0”）。"},
        {"symbols without the blank", "(x);\nDS2 1 10;\n9 a;\nL 1;\nB 2 2 0 0;\nDF;\nDS#1 2/2;\nB296 296 160 -14560;\nDF;\nE\n",
         "CIF 文件中没有读到任何图形（本程序只读取“DS 编号”与“DF”之间的 B、P、W 命令）。略过了：2 "
         "个写法不同的符号定义（首个在第 2 行：“DS2 1 10”，DS 与编号之间须留空格）；1 "
         "个写法不同的图形命令（首个在第 8 行：“B296 296 160 -14560”，命令字母后须留空格）；1 "
         "个符号定义之外的图形（首个在第 5 行：“B 2 2 0 0”）。"},
        {"only empty symbols", "DS 1;\nDF;\nE\n",
         "CIF 文件中没有读到任何图形（本程序只读取“DS 编号”与“DF”之间的 B、P、W 命令）：文件的符号定义之内没有图形命令。"},
        // The whole file first: empty, cut short.
        {"empty file", "", "CIF 文件为空，没有任何命令：<path>"},
        {"symbol cut off", "DS 1;\nB 2 2 0 0;\nB 2 2 4", "CIF 文件不完整（可能被截断）：符号 1 缺少结束命令 DF：<path>"},
        {"no end command", "DS 1;\nB 2 2 0 0;\nDF;\n", "CIF 文件不完整（可能被截断）：缺少文件结束命令 E：<path>"},
    };
    for (const Case& c : cases) {
        tvtest::TempDir dir;
        std::string expected = c.message;
        const std::size_t at = expected.find("<path>");
        // The 6 is the length of "<path>". The check for npos is needed because replace throws
        // when its position lies beyond the string.
        if (at != std::string::npos) expected.replace(at, 6, (dir / "input.cif").string());
        EXPECT_EQ(failureOf(dir, c.text), expected) << c.name;
    }
}

// Opening a pipe for reading can block until a writer appears, so the import must look at the kind
// of file before it opens it. The test therefore also measures time.
TEST(CifImport, UnopenableInputsAreRefusedAtOnceWithTheirCause) {
    tvtest::TempDir dir;
    ASSERT_TRUE(tvtest::makeFifo(dir / "pipe.cif"));
    std::filesystem::create_directory(dir / "folder.cif");
    struct Case {
        const char* file;
        const char* cause;
    };
    for (const Case& c : {Case{"absent.cif", "文件不存在"}, Case{"folder.cif", "这是一个文件夹"},
                          Case{"pipe.cif", "不是普通文件（是管道）"}}) {
        const std::string path = (dir / c.file).string();
        testing::internal::CaptureStderr();
        // The async policy forces a thread of its own; a deferred task would not start until
        // get(), and wait_for would never report it ready. The path is captured by copy.
        auto attempt = std::async(std::launch::async, [path] {
            try {
                importCifToPreparedSource(path, {});
            } catch (const std::runtime_error& error) {
                return std::string(error.what());
            }
            return std::string("(imported)");
        });
        const bool prompt = attempt.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
        // This must come before get(), which waits for the thread and would hang the test run
        // while the import is still blocked on the pipe.
        if (!prompt) tvtest::releaseFifoReaders(dir / c.file);
        EXPECT_TRUE(prompt) << c.file;
        EXPECT_EQ(attempt.get(), "无法读取 CIF 文件：" + path + "：" + c.cause);
        // Read after get(), when the import has finished writing. Each capture must be ended
        // before the next round starts another.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cannot open CIF file\n") << c.file;
    }
}

TEST(CifImport, CancellationIsPolledAtStartBeforeShapesAndBeforeValidation) {
    // Two shapes in one table: call 1 at the start, 2 and 3 before each
    // shape, 4 before the table's validation.
    const std::string text = "DS 1;\nB 2 2 0 0;\nB 2 2 5 5;\nDF;\nE\n";
    for (int from : {1, 2, 3, 4}) {
        tvtest::TempDir dir;
        CountingCancel cancel;
        // Set before check() is called, because the returned function copies this value. The call
        // counter is shared through a pointer, so it can still be read here afterwards.
        cancel.cancelFrom = from;
        EXPECT_EQ(failureOf(dir, text, cancel.check()), "CIF preparation cancelled") << from;
        // The count equals the call that first answered true, so the import stops at once and does
        // not ask again.
        EXPECT_EQ(*cancel.calls, from);
    }
    tvtest::TempDir dir;
    CountingCancel never;
    EXPECT_EQ(failureOf(dir, text, never.check()), "(imported)");
    // Four polls in a complete run confirm that the loop above covers every point at which this
    // import can be cancelled.
    EXPECT_EQ(*never.calls, 4);
}
