/*
 * Reads a CIF layout file into cells of polygons, boxes and wires, then writes those shapes into
 * an SQLite database with one table per cell and layer. readCifFileChecked splits the text into
 * commands and records in a CifReadReport what was refused, passed over or cut short;
 * importCifToPreparedSource checks that report before it opens a transaction. Each table receives
 * polygons, then boxes, then wires, and both the box exemption in validateTable and the row lookup
 * in describeRow depend on that order. The tables are validated and indexed before the commit.
 */
#include "import/CifImport.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <istream>
#include <iostream>
#include <limits>
#include <map>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "db/TvDBUtils.h"
#include "import/ImportGeometry.h"
#include "import/PreparedSourceImport.h"
#include "platform/os/RegularFileInput.h"
#include "utils/PolygonPaths.h"
#include "utils/SqliteStatement.h"

// A shape's line lives in what was padding: millions of shapes cost no more
// memory for it.
static_assert(sizeof(void*) != 8 || (sizeof(CifBox) == 40 && sizeof(CifPolygon) == 32 && sizeof(CifWire) == 32));

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// "E" ends a CIF file; Magic writes "End" (lower-case letters are blanks to
// CIF).
bool isEndCommand(std::string_view command) {
    if (command.empty() || command.front() != 'E') return false;
    return std::all_of(command.begin() + 1, command.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// The cast matters: std::isspace is undefined for negative char values, which UTF-8 bytes beyond
// ASCII are where char is signed. A carriage return counts as blank, so CRLF line ends need no
// handling of their own.
bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Reads signed decimal fields the way a stream extraction would: a field
// without digits or out of range fails, and every read after a failure
// fails too, leaving the value at zero.
class FieldReader {
public:
    FieldReader(std::string_view line, std::size_t position) : line_(line), pos_(position) {}

    template <typename T>
    bool read(T& value) {
        value = 0;
        // A failure sticks, so a loop such as while (read(x) && read(y)) ends at the first bad
        // field and cannot pick up numbers behind it.
        if (failed_) return false;
        while (pos_ < line_.size() && isBlank(line_[pos_])) ++pos_;
        std::size_t begin = pos_;
        // from_chars takes no plus sign; a stream does, but not "+-".
        if (begin < line_.size() && line_[begin] == '+') {
            ++begin;
            if (begin < line_.size() && line_[begin] == '-') return markFailed();
        }
        T parsed = 0;
        const auto [end, ec] = std::from_chars(line_.data() + begin, line_.data() + line_.size(), parsed);
        if (ec != std::errc()) return markFailed();
        pos_ = static_cast<std::size_t>(end - line_.data());
        value = parsed;
        return true;
    }

    // The next blank-separated field as it stands (empty at the end).
    std::string_view token() {
        while (pos_ < line_.size() && isBlank(line_[pos_])) ++pos_;
        const std::size_t begin = pos_;
        while (pos_ < line_.size() && !isBlank(line_[pos_])) ++pos_;
        return line_.substr(begin, pos_ - begin);
    }

private:
    bool markFailed() {
        failed_ = true;
        return false;
    }

    std::string_view line_;
    std::size_t pos_;
    bool failed_ = false;
};

bool outOfRange(std::int64_t v) { return v < -kCifCoordinateLimit || v > kCifCoordinateLimit; }

// One corner coordinate of a box, false when it leaves the display range
// (worked out in 128 bits, so that no field overflows).
bool boxCorner(std::int64_t center, std::int64_t offset, bool add, std::int64_t& corner) {
    // Both operands may be near the int64 limits: a centre of 9223372036854775807 plus an offset
    // of 1 would overflow before the range test could refuse it.
    const __int128 value = add ? static_cast<__int128>(center) + offset : static_cast<__int128>(center) - offset;
    if (value < -kCifCoordinateLimit || value > kCifCoordinateLimit) return false;
    corner = static_cast<std::int64_t>(value);
    return true;
}

struct BoxCorners {
    std::int64_t left = 0, right = 0, bottom = 0, top = 0;
};

bool boxCorners(const CifBox& box, BoxCorners& corners) {
    // Halves are truncated toward zero, so a length of 5 reaches 2 to each side of the centre. "B
    // 40 8 20 24" has halves 20 and 4, giving left 0, right 40, bottom 20 and top 28.
    const std::int64_t hl = box.length / 2;
    const std::int64_t hw = box.width / 2;
    return boxCorner(box.centerX, hl, false, corners.left) && boxCorner(box.centerX, hl, true, corners.right) &&
           boxCorner(box.centerY, hw, false, corners.bottom) && boxCorner(box.centerY, hw, true, corners.top);
}

// The closed ring of a box, counter-clockwise from its lower left corner.
template <typename Point>
void boxRing(const BoxCorners& c, std::vector<Point>& ring) {
    ring.assign({Point{c.left, c.bottom}, Point{c.right, c.bottom}, Point{c.right, c.top}, Point{c.left, c.top},
                 Point{c.left, c.bottom}});
}

// ---------------------------------------------------------------------------
// What the user reads. Every text names the line where one line is the
// cause, and the command as written there.

constexpr std::size_t kShownCommandBytes = 60;

// The command as written, its blanks at both ends dropped; a long one is
// cut at a character boundary and marked.
std::string shownCommand(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    if (text.size() <= kShownCommandBytes) return std::string(text);
    // text[cut] exists here, as the text is longer than 60 bytes. Bytes of the form 10xxxxxx
    // continue a UTF-8 character: with a three-byte one at bytes 59 to 61, cut moves from 60 to 59
    // and the whole character is left out.
    std::size_t cut = kShownCommandBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "…";
}

std::string atLine(std::uint64_t line, const std::string& what, const std::string& command) {
    return "CIF 第 " + std::to_string(line) + " 行的" + what + "“" + command + "”";
}

const char* const kNumberedLayersOnly =
    "：本程序只读取数字层，写作“L 层号”（L 后留空格，层号 0 到 127），不读取命名层。";
const char* const kCountFirst = "：本程序要求 P 后先写顶点数，再在同一行写出同样多对坐标。";
const std::string kRangeText = "（坐标绝对值不得超过 " + std::to_string(kCifCoordinateLimit) + "）";

// Why a file could not be opened or read, in the user's words.
std::string openFailureText(const tv::os::RegularFileInput& file) {
    if (file.notRegular()) {
        const std::string english = file.failureText();
        if (english == "is a directory") return "这是一个文件夹";
        if (english.find("FIFO") != std::string::npos) return "不是普通文件（是管道）";
        return "不是普通文件";
    }
    return std::string();
}

std::string systemErrorText(int error) {
    switch (error) {
        case ENOENT: return "文件不存在";
        case EACCES:
        case EPERM: return "没有读取权限";
        case EISDIR: return "这是一个文件夹";
        case EIO: return "读取时发生输入输出错误";
        default: return "系统错误：" + std::generic_category().message(error);
    }
}

std::string passedOverText(const char* what, const CifPassedOver& passed, const char* hint) {
    return std::to_string(passed.count) + " 个" + what + "（首个在第 " + std::to_string(passed.firstLine) + " 行：“" +
           passed.firstCommand + "”" + hint + "）";
}

// Why a file yielded no shape: what the reader passed over.
std::string noShapesText(const CifReadReport& report) {
    std::string text = "CIF 文件中没有读到任何图形（本程序只读取“DS 编号”与“DF”之间的 B、P、W 命令）";
    std::vector<std::string> parts;
    if (report.compactSymbols.count > 0) {
        parts.push_back(passedOverText("写法不同的符号定义", report.compactSymbols, "，DS 与编号之间须留空格"));
    }
    if (report.compactShapes.count > 0) {
        parts.push_back(passedOverText("写法不同的图形命令", report.compactShapes, "，命令字母后须留空格"));
    }
    if (report.shapesOutside.count > 0) {
        parts.push_back(passedOverText("符号定义之外的图形", report.shapesOutside, ""));
    }
    if (parts.empty()) return text + "：文件的符号定义之内没有图形命令。";
    text += "。略过了：";
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i == 0 ? "" : "；") + parts[i];
    return text + "。";
}

void notePassedOver(CifPassedOver& passed, std::uint64_t line, std::string_view command) {
    if (passed.count++ == 0) {
        passed.firstLine = line;
        passed.firstCommand = shownCommand(command);
    }
}

// A failure of the in-memory database, with SQLite's own words.
[[noreturn]] void failDatabase(sqlite3* db, const std::string& what) {
    fail("CIF 转换时内存数据库出错：" + what + "（" + sqlite3_errmsg(db) + "）");
}

// ---------------------------------------------------------------------------
// The conversion.

// One shape table, remembered for its validation: its rows were written as
// the cell's polygons, then boxes, then wires of its layer, so row ids
// boxFirst to boxLast are boxes.
struct CifTable {
    std::string name;
    // Borrowed from the CifDocument, which must outlive the table entry.
    const CifCell* cell = nullptr;
    std::int32_t layer = 0;
    std::int64_t rows = 0;
    // 1 to 0 is the empty range of a table without boxes. With three polygons, two boxes and one
    // wire it becomes 4 to 5, and row 6 is the wire.
    std::int64_t boxFirst = 1;
    std::int64_t boxLast = 0;
};

// What writing a cell's shapes needs.
struct CifConversionContext {
    const std::function<bool()>& cancel;
    std::int64_t cellOrdinal = 0;
    // Holds an index into tables, since a pointer would dangle when the vector grows.
    std::map<std::int32_t, std::pair<std::size_t, std::unique_ptr<SqliteStatement>>> inserts;  // layer → table, row insert
    sqlite3* db = nullptr;
    const CifCell& cell;
    std::int64_t& shapeCount;
    std::vector<CifTable>& tables;
    Path64 points;            // the shape's points, kept from shape to shape
    ImportGeometry geometry;  // its blob, likewise
};

void checkCancel(const std::function<bool()>& cancel) {
    if (cancel && cancel()) fail("CIF preparation cancelled");
}

// Finds the table of one layer in the current cell, or creates it with its catalog row and its
// prepared insert when the layer's first shape arrives; a layer without shapes therefore gets no
// table. The returned reference lasts until the next table is added, the statement as long as the
// context.
CifTable& tableFor(CifConversionContext& context, std::int32_t layer, SqliteStatement*& insert) {
    auto found = context.inserts.find(layer);
    if (found == context.inserts.end()) {
        // Built from the ordinal and a layer that writeCifShape has limited to 0 to 127, so it
        // holds nothing that needs quoting in the SQL below. The second cell's layer 5 gives
        // CIF_2_Layer_5; the cell's own name goes to the catalog.
        const std::string table = "CIF_" + std::to_string(context.cellOrdinal) + "_Layer_" + std::to_string(layer);
        if (createShapeTableWithBlob(context.db, table) != 0) failDatabase(context.db, "无法建表 " + table);
        SqliteStatement catalog(context.db, kPreparedGraphTableInsert);
        if (!catalog.ok()) failDatabase(context.db, "无法准备目录写入");
        if (!catalog.bind(1, table) || !catalog.bind(2, context.cell.name) ||
            !catalog.bind(3, static_cast<std::int64_t>(layer)) || catalog.step() != SQLITE_DONE) {
            failDatabase(context.db, "无法写入目录");
        }
        auto statement = std::make_unique<SqliteStatement>(
            context.db, "INSERT INTO " + table +
                            "(type,dose,centerX,centerY,radius1,radius2,angle1,angle2,orgID,groupID,extra,geometry) "
                            "VALUES(?,1,0,0,0,0,0,0,-1,-1,''," +
                            kImportGeometryValue + ")");
        if (!statement->ok()) failDatabase(context.db, "无法准备图形写入");
        context.tables.push_back(CifTable{table, &context.cell, layer});
        found = context.inserts.emplace(layer, std::make_pair(context.tables.size() - 1, std::move(statement))).first;
    }
    insert = found->second.second.get();
    return context.tables[found->second.first];
}

// Writes context.points (a closed ring, or a line's points) as one row; the
// reader has checked the shape, the layer and the coordinates.
void writeCifShape(CifConversionContext& context, std::int32_t layer, std::uint32_t line, bool isLine, bool isBox) {
    // The cast turns a negative layer into a large number, so one comparison covers both ends.
    if (static_cast<std::uint32_t>(layer) > 127 || context.points.size() < (isLine ? 2u : 4u)) {
        fail("CIF 第 " + std::to_string(line) + " 行的图形不能写入（层号或点数不合要求）。");
    }
    SqliteStatement* insert = nullptr;
    CifTable& table = tableFor(context, layer, insert);
    if (isLine) {
        context.geometry.setLine(context.points);
    } else {
        context.geometry.setPolygon(context.points);
    }
    // Both are string literals that outlive the statement, which is what SQLITE_STATIC requires.
    const char* type = isLine ? "PolygonLine" : "Polygon";
    const bool done = sqlite3_bind_text(insert->get(), 1, type, -1, SQLITE_STATIC) == SQLITE_OK &&
                      context.geometry.bind(insert->get(), 2) && insert->step() == SQLITE_DONE;
    // Resets before the result is looked at: the same statement serves the layer's next shape, and
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    sqlite3_reset(insert->get());
    if (!done) failDatabase(context.db, "无法写入第 " + std::to_string(line) + " 行的图形");
    // Counted after the insert succeeded, so rows equals the id of the row just written, given ids
    // that start at 1 and rise by one.
    ++table.rows;
    if (isBox) {
        // True for the first box alone. After three polygons it moves the range from 1..0 to 4..4,
        // and the next box extends it to 4..5; this works only while a cell's boxes are written in
        // one run.
        if (table.boxLast < table.boxFirst) table.boxFirst = table.rows;
        table.boxLast = table.rows;
    }
    ++context.shapeCount;
}

void fillRing(Path64& ring, const std::vector<CifPoint>& points) {
    ring.clear();
    for (const auto& [x, y] : points) ring.push_back({x, y});
    closePath(ring);
}

// The shape behind row `id` of a table, described for the user: its line,
// cell, layer and the command it was read from (rebuilt from what was kept;
// a wire's width is not kept).
std::string describeRow(const CifTable& table, std::int64_t id) {
    // Counts this table's shapes in the order they were written. In the tests below ++k runs only
    // when the layer matches: with three polygons and four boxes on the layer, id 5 is the second
    // box.
    std::int64_t k = 0;
    const auto at = [&](std::uint32_t line, const std::string& kind, const std::string& command) {
        return "CIF 第 " + std::to_string(line) + " 行的" + kind + "“" + shownCommand(command) + "”（符号 " +
               table.cell->name + "，层 " + std::to_string(table.layer) + "）";
    };
    for (const CifPolygon& polygon : table.cell->polygons) {
        if (polygon.layer != table.layer || ++k != id) continue;
        std::string command = "P " + std::to_string(polygon.points.size());
        for (const auto& [x, y] : polygon.points) {
            command += " " + std::to_string(x) + " " + std::to_string(y);
            // One byte past the limit is enough for shownCommand to cut and mark the text, so a
            // huge polygon is not written out in full.
            if (command.size() > kShownCommandBytes) break;
        }
        return at(polygon.line, "多边形", command);
    }
    for (const CifBox& box : table.cell->boxes) {
        if (box.layer != table.layer || ++k != id) continue;
        return at(box.line, "矩形",
                  "B " + std::to_string(box.length) + " " + std::to_string(box.width) + " " +
                      std::to_string(box.centerX) + " " + std::to_string(box.centerY));
    }
    for (const CifWire& wire : table.cell->wires) {
        if (wire.layer != table.layer || ++k != id) continue;
        std::string command = "W …";
        for (const auto& [x, y] : wire.points) {
            command += " " + std::to_string(x) + " " + std::to_string(y);
            if (command.size() > kShownCommandBytes) break;
        }
        return at(wire.line, "线", command);
    }
    return "CIF 表 " + table.name + " 的第 " + std::to_string(id) + " 个图形";
}

// GEOS's reason in the user's words, its own text kept for the place.
std::string invalidReasonText(const std::string& reason) {
    if (reason.empty()) return "几何为空";
    const std::pair<const char*, const char*> known[] = {
        {"Ring Self-intersection", "环自相交"},
        {"Self-intersection", "自相交"},
        {"Too few points", "不同的点太少"},
        {"Invalid Coordinate", "坐标无效"},
        {"Hole lies outside shell", "洞在外环之外"},
        {"Nested holes", "洞互相嵌套"},
        {"Interior is disconnected", "内部不连通"},
    };
    for (const auto& [prefix, words] : known) {
        // rfind with position 0 tests the start alone, so a place after the reason does no harm:
        // "Self-intersection[10 5]" matches, and "Ring Self-intersection" is not taken for it
        // whatever the order of the list.
        if (reason.rfind(prefix, 0) == 0) return std::string(words) + "（" + reason + "）";
    }
    return "数据库判定几何无效（" + reason + "）";
}

// The geometry of every row but the boxes (valid by construction: the
// reader refused every box whose half length or half width is zero) must be
// valid; the first row that is not refuses the file.
void validateTable(sqlite3* db, const CifTable& table) {
    // A table of boxes alone, say 4 rows with the range 1 to 4, needs no query. One without boxes
    // has the range 1 to 0, which excludes no row in the query below.
    if (table.boxFirst == 1 && table.boxLast == table.rows) return;
    SqliteStatement check(db, "SELECT id,ST_IsValidReason(geometry) FROM " + table.name +
                                  " WHERE (id<?1 OR id>?2) AND (geometry IS NULL OR ST_IsEmpty(geometry) OR "
                                  "ST_IsValid(geometry)!=1) ORDER BY id LIMIT 1");
    if (!check.ok() || !check.bind(1, table.boxFirst) || !check.bind(2, table.boxLast)) {
        failDatabase(db, "无法校验表 " + table.name);
    }
    const int step = check.step();
    if (step == SQLITE_DONE) return;
    if (step != SQLITE_ROW) failDatabase(db, "无法校验表 " + table.name);
    fail(describeRow(table, check.int64(0)) + "几何无效：" + invalidReasonText(check.text(1)) + "。");
}

std::filesystem::path pathFromUtf8(const std::string& text) {
    // char8_t text is taken as UTF-8 by std::filesystem::path on any platform, while plain char
    // text is read in the platform's own narrow encoding.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace

// Bad content does not throw: the findings go into the report, and reading continues after a
// refusal so that anyCommand, endSeen and openSymbol describe the whole file. document is filled
// as the lines are read, so after a refusal or a read error it holds the shapes accepted before.
CifReadReport readCifFileChecked(CifDocument& document, const std::filesystem::path& path) {
    CifReadReport report;
    tv::os::RegularFileInput file = tv::os::RegularFileInput::open(path.string());
    if (!file.ok()) {
        report.openFailure = file.notRegular() ? openFailureText(file) : systemErrorText(file.error());
        std::cerr << "Cannot open CIF file\n";
        return report;
    }
    report.opened = true;
    tv::os::DescriptorStreamBuffer buffer(file.fd());
    std::istream in(&buffer);

    // Stays in force across DS and DF until the next L; shapes before the first L land on layer 0.
    std::int32_t layer = 0;
    CifCell* current = nullptr;
    std::string line;
    std::string command;
    std::uint64_t lineNumber = 0;
    std::uint32_t shapeLine = 0;  // lineNumber as a shape keeps it
    // The first line refused: the shapes after it are not kept.
    const auto refuse = [&](const std::string& text) {
        if (report.refusal.empty()) report.refusal = text;
    };
    const auto handle = [&](std::string_view text) {
        // Commas separate fields just as blanks do. The change is made in a copy, since text is
        // what the messages show. name and fields below are views into command.
        command.assign(text);
        std::replace(command.begin(), command.end(), ',', ' ');
        std::size_t pos = 0;
        while (pos < command.size() && isBlank(command[pos])) ++pos;
        std::size_t end = pos;
        while (end < command.size() && !isBlank(command[end])) ++end;
        if (end == pos) return;
        report.anyCommand = true;
        const std::string_view name(command.data() + pos, end - pos);
        FieldReader fields(command, end);
        // Taken before this command runs. Once a line is refused, symbols, layers and the end are
        // still followed, but shapes are no longer stored.
        const bool keep = report.refusal.empty();

        if (name == "DS") {
            std::int32_t symbol = 0;
            fields.read(symbol);
            const std::string cellName = std::to_string(symbol);
            // Keyed by the parsed number, so "DS 7" and "DS 007" are one cell, and a second
            // definition of a symbol adds to its shapes.
            CifCell& cell = document[cellName];
            cell.name = cellName;
            current = &cell;
        } else if (name == "DF") {
            current = nullptr;
        } else if (name.front() == 'L') {
            // Every layer command is taken or refused: one passed over would
            // leave the shapes after it on the layer before.
            const std::string_view field = fields.token();
            std::int32_t value = 0;
            const char* first = field.data();
            const char* last = field.data() + field.size();
            if (first != last && *first == '+' && last - first > 1 && first[1] != '-') ++first;
            const auto [stop, ec] = std::from_chars(first, last, value);
            // The whole field must be one number, so "5a" is refused, as is "L5", whose name is
            // longer than one letter. A number too large for 32 bits still counts as a number and
            // gets the range message in the next branch.
            const bool number = name.size() == 1 && !field.empty() && stop == last &&
                                (ec == std::errc() || ec == std::errc::result_out_of_range);
            if (!number) {
                refuse(atLine(lineNumber, "层命令", shownCommand(text)) + "不是数字层号" + kNumberedLayersOnly);
            } else if (ec != std::errc() || value < 0 || value > 127) {
                // ec is tested as well because from_chars leaves value at 0 on overflow, which
                // would pass for layer 0.
                refuse(atLine(lineNumber, "层命令", shownCommand(text)) + "的层号超出 0 到 127 的范围。");
            } else {
                layer = value;
            }
        } else if (isEndCommand(name)) {
            report.endSeen = true;
        } else if (name == "P" || name == "B" || name == "W") {
            if (current == nullptr) {
                notePassedOver(report.shapesOutside, lineNumber, text);
                return;
            }
            if (!keep) return;
            if (name == "P") {
                std::int32_t count = 0;
                if (!fields.read(count)) {
                    refuse(atLine(lineNumber, "多边形", shownCommand(text)) + "没有顶点数" + kCountFirst);
                    return;
                }
                CifPolygon polygon;
                polygon.layer = layer;
                polygon.line = shapeLine;
                // The count is not trusted: only pairs the line really holds
                // are read.
                for (std::int32_t i = 0; i < count; ++i) {
                    std::int64_t x = 0;
                    std::int64_t y = 0;
                    if (!fields.read(x) || !fields.read(y)) break;
                    polygon.points.emplace_back(x, y);
                }
                // A count below three with more pairs after it is a
                // polygon written without its count ("P 0,0 0,10 10,10").
                if (count < 3) {
                    // For "P 0,0 0,10 10,10" the count is the first 0. The five numbers left make
                    // two pairs and a lone 10, so more is 2 against 0 and the line is refused for
                    // its missing count.
                    std::size_t more = polygon.points.size();
                    std::int64_t x = 0;
                    std::int64_t y = 0;
                    while (fields.read(x) && fields.read(y)) ++more;
                    if (more > polygon.points.size()) {
                        refuse(atLine(lineNumber, "多边形", shownCommand(text)) + "声明 " + std::to_string(count) +
                               " 个顶点，该行却写有 " + std::to_string(more) + " 对坐标" + kCountFirst);
                        return;
                    }
                }
                // Compared as signed numbers: a count of -1 would turn into a huge unsigned one
                // and be reported as missing pairs. Here it goes on to the test for three distinct
                // points.
                if (static_cast<std::int64_t>(polygon.points.size()) < count) {
                    refuse(atLine(lineNumber, "多边形", shownCommand(text)) + "声明 " + std::to_string(count) +
                           " 个顶点，该行只有 " + std::to_string(polygon.points.size()) + " 对坐标" + kCountFirst);
                    return;
                }
                // Three distinct points at least, else no ring.
                const auto& p = polygon.points;
                // second is the first point unlike p[0], third the first unlike both. For (0,0)
                // (10,0) (0,0) (10,0) second is 1 and third runs to 4, the size, so the polygon is
                // refused. An empty list ends at once with third at 2. Three points on one line
                // pass here and are left to validateTable.
                std::size_t second = 1;
                while (second < p.size() && p[second] == p[0]) ++second;
                std::size_t third = second + 1;
                while (third < p.size() && (p[third] == p[0] || p[third] == p[second])) ++third;
                if (third >= p.size()) {
                    refuse(atLine(lineNumber, "多边形", shownCommand(text)) + "不足三个不同的顶点。");
                    return;
                }
                for (const auto& [x, y] : p) {
                    if (outOfRange(x) || outOfRange(y)) {
                        refuse(atLine(lineNumber, "多边形", shownCommand(text)) + "的坐标超出显示范围" + kRangeText +
                               "。");
                        return;
                    }
                }
                current->polygons.push_back(std::move(polygon));
            } else if (name == "B") {
                CifBox box;
                box.layer = layer;
                box.line = shapeLine;
                std::int64_t* const values[] = {&box.length, &box.width, &box.centerX, &box.centerY};
                int read = 0;
                while (read < 4 && fields.read(*values[read])) ++read;
                BoxCorners corners;
                // The order of the tests matters: fields that were not read hold 0, so the corners
                // mean something only once all four are there.
                if (read < 4) {
                    refuse(atLine(lineNumber, "矩形", shownCommand(text)) +
                           "缺少字段：本程序要求 B 后写长、宽、中心 x、中心 y 四个整数，该行只读到 " +
                           std::to_string(read) + " 个。");
                } else if (!boxCorners(box, corners)) {
                    refuse(atLine(lineNumber, "矩形", shownCommand(text)) + "的角点超出显示范围" + kRangeText + "。");
                } else if (box.length / 2 == 0 || box.width / 2 == 0) {
                    // A length of 1 halves to 0 and would put left and right on one line.
                    // validateTable leaves boxes out of its query on the strength of this refusal.
                    refuse(atLine(lineNumber, "矩形", shownCommand(text)) +
                           "面积为零：长与宽各取一半（向零取整）后不得为零。");
                } else {
                    current->boxes.push_back(box);
                }
            } else {
                std::int32_t width = 0;
                // The width is stepped over, not kept; without this read it would become the first
                // x. "W 10 0 0 50 0" gives the points (0,0) and (50,0).
                fields.read(width);
                CifWire wire;
                wire.layer = layer;
                wire.line = shapeLine;
                std::int32_t x = 0;
                std::int32_t y = 0;
                while (fields.read(x) && fields.read(y)) wire.points.emplace_back(x, y);
                if (wire.points.size() < 2) {
                    refuse(atLine(lineNumber, "线", shownCommand(text)) + "不足两个点。");
                    return;
                }
                current->wires.push_back(std::move(wire));
            }
        } else if (name.size() > 2 && name.substr(0, 2) == "DS") {
            // "DS5" is noted but opens no symbol, so the shapes behind it count as outside unless
            // another symbol is still open.
            notePassedOver(report.compactSymbols, lineNumber, text);
        } else if (name.size() > 1 && (name.front() == 'P' || name.front() == 'B' || name.front() == 'W')) {
            notePassedOver(report.compactShapes, lineNumber, text);
        }
    };

    while (std::getline(in, line)) {
        ++lineNumber;
        shapeLine = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(lineNumber, std::numeric_limits<std::uint32_t>::max()));
        // Several commands may share a line ("L NP;\tB 40 8 20 24;"): each
        // ";" outside a comment ends one.
        int depth = 0;
        std::size_t begin = 0;
        for (std::size_t i = 0; i < line.size(); ++i) {
            const char c = line[i];
            if (c == '(') {
                ++depth;
            } else if (c == ')') {
                // A stray ")" is ignored; a negative depth would keep later ";" from ending
                // commands on this line.
                if (depth > 0) --depth;
            } else if (c == ';' && depth == 0) {
                handle(std::string_view(line).substr(begin, i - begin));
                begin = i + 1;
            }
        }
        // The rest after the last ";" is a command too, so a closing "E" needs no semicolon.
        handle(std::string_view(line).substr(begin));
    }
    // getline ends the same way at the end of the file and at a failed read, so the buffer is
    // asked which it was. opened goes back to false, since the shapes read so far are not the
    // whole file.
    if (buffer.readError() != 0) {
        report.opened = false;
        report.openFailure = systemErrorText(buffer.readError());
        std::cerr << "Cannot open CIF file\n";
        return report;
    }
    if (current != nullptr) report.openSymbol = current->name;
    return report;
}

bool readCifFile(CifDocument& document, const std::filesystem::path& path) {
    // True means the file could be read, even when the report, dropped here, holds a refusal.
    return readCifFileChecked(document, path).opened;
}

std::vector<CifPoint> cifBoxToRing(const CifBox& box) {
    BoxCorners c;
    if (!boxCorners(box, c)) fail("CIF 矩形的角点超出显示范围" + kRangeText + "。");
    std::vector<CifPoint> ring;
    boxRing(c, ring);
    return ring;
}

std::vector<CifPoint> closeRingCopy(const CifPolygon& polygon) { return closedCopy(polygon.points); }

std::vector<CifPoint> copyRingPoints(const CifWire& wire) { return wire.points; }

// Reads the whole file first, then writes inside one transaction and hands the database over after
// COMMIT. A failure on the way, cancelling included, throws before that, so the caller gets no
// half-filled source.
std::shared_ptr<PreparedSourceImport> importCifToPreparedSource(const std::string& sourcePathUtf8,
                                                                const std::function<bool()>& cancel) {
    checkCancel(cancel);
    CifDocument document;
    const CifReadReport read = readCifFileChecked(document, pathFromUtf8(sourcePathUtf8));
    if (!read.opened) fail("无法读取 CIF 文件：" + sourcePathUtf8 + "：" + read.openFailure);
    if (!read.anyCommand) fail("CIF 文件为空，没有任何命令：" + sourcePathUtf8);
    // Completeness is tested ahead of the refusal: a file cut off in mid-command can also have a
    // refused last line, and this way the message names the cut.
    if (!read.openSymbol.empty()) {
        fail("CIF 文件不完整（可能被截断）：符号 " + read.openSymbol + " 缺少结束命令 DF：" + sourcePathUtf8);
    }
    if (!read.endSeen) fail("CIF 文件不完整（可能被截断）：缺少文件结束命令 E：" + sourcePathUtf8);
    if (!read.refusal.empty()) fail(read.refusal);

    std::shared_ptr<PreparedSourceImport> source = PreparedSourceImport::create();
    sqlite3* db = source->connection();
    const std::string begin = std::string("BEGIN; ") + kPreparedGraphTablesDdl +
                              "CREATE TABLE CIFImport(version INTEGER NOT NULL,sourcePath TEXT NOT NULL);";
    if (sqlite3_exec(db, begin.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        failDatabase(db, "无法开始转换");
    }
    {
        SqliteStatement metadata(db, "INSERT INTO CIFImport VALUES(1,?)");
        if (!metadata.ok() || !metadata.bind(1, sourcePathUtf8) || metadata.step() != SQLITE_DONE) {
            failDatabase(db, "无法写入来源记录");
        }
    }

    std::vector<const CifCell*> cells;
    cells.reserve(document.size());
    for (const auto& entry : document) cells.push_back(&entry.second);
    // Gives the cells a fixed order, and with it fixed table ordinals. Names compare as text, so
    // "10" comes before "2".
    std::sort(cells.begin(), cells.end(), [](const CifCell* a, const CifCell* b) { return a->name < b->name; });

    std::int64_t shapeCount = 0;
    std::int64_t ordinal = 0;
    std::vector<CifTable> tables;
    for (const CifCell* cell : cells) {
        // A new context for each cell, so the layer map starts empty and each cell gets tables of
        // its own; shapeCount and tables run on. ordinal starts at 1 and also counts cells without
        // shapes.
        CifConversionContext context{cancel, ++ordinal, {}, db, *cell, shapeCount, tables, {}, {}};
        for (const CifPolygon& polygon : cell->polygons) {
            checkCancel(cancel);
            fillRing(context.points, polygon.points);
            writeCifShape(context, polygon.layer, polygon.line, false, false);
        }
        for (const CifBox& box : cell->boxes) {
            checkCancel(cancel);
            BoxCorners c;
            // The reader refused such boxes already; the call is needed here for the corners it
            // computes.
            if (!boxCorners(box, c)) {
                fail("CIF 第 " + std::to_string(box.line) + " 行的矩形的角点超出显示范围" + kRangeText + "。");
            }
            boxRing(c, context.points);
            writeCifShape(context, box.layer, box.line, false, true);
        }
        for (const CifWire& wire : cell->wires) {
            checkCancel(cancel);
            context.points.clear();
            for (const auto& [x, y] : wire.points) context.points.push_back({x, y});
            writeCifShape(context, wire.layer, wire.line, true, false);
        }
    }
    if (shapeCount == 0) fail(noShapesText(read));

    // Validated and indexed in catalog order (cell name, then layer).
    std::sort(tables.begin(), tables.end(), [](const CifTable& a, const CifTable& b) {
        // Reorders tables, which would spoil the indices in a context's inserts map; by now the
        // contexts are gone. Layers compare as numbers, so 2 comes before 10.
        return a.cell->name != b.cell->name ? a.cell->name < b.cell->name : a.layer < b.layer;
    });
    for (const CifTable& table : tables) {
        checkCancel(cancel);
        // Validation comes before the index, so the error shown is the first in this order and no
        // index is built for a refused table.
        validateTable(db, table);
        if (recoverGeometryColumn(db, table.name) != 0) failDatabase(db, "无法为表 " + table.name + " 建立空间索引");
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) failDatabase(db, "无法提交转换");
    return source;
}
