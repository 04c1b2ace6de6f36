#include "import/CifImport.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <istream>
#include <iostream>
#include <limits>
#include <map>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "db/TvDBUtils.h"
#include "geoformat/GeometryText.h"
#include "import/PreparedSourceImport.h"
#include "platform/os/RegularFileInput.h"
#include "utils/SqliteStatement.h"

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// "E" ends a CIF file; Magic writes "End" (lower-case letters are blanks to
// CIF).
bool isEndCommand(std::string_view command) {
    if (command.empty() || command.front() != 'E') return false;
    return std::all_of(command.begin() + 1, command.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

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

std::int64_t checkedCorner(std::int64_t center, std::int64_t offset, bool add) {
    const __int128 value = add ? static_cast<__int128>(center) + offset : static_cast<__int128>(center) - offset;
    if (value < -kCifCoordinateLimit || value > kCifCoordinateLimit) fail("CIF coordinate exceeds display range");
    return static_cast<std::int64_t>(value);
}

// What writeCifShape needs of the cell being converted.
struct CifConversionContext {
    const std::function<bool()>& cancel;
    std::int64_t cellOrdinal = 0;
    std::map<std::int32_t, std::unique_ptr<SqliteStatement>> inserts;  // by layer
    sqlite3* db = nullptr;
    const std::string& cellName;
    std::int64_t& shapeCount;
};

// The checks every shape passes first, in this order: the cancel poll, then
// the layer.
void checkCifShapeStart(const CifConversionContext& context, std::int32_t layer) {
    if (context.cancel && context.cancel()) fail("CIF preparation cancelled");
    if (static_cast<std::uint32_t>(layer) > 127) fail("Invalid CIF layer or geometry");
}

// writeCifShape after checkCifShapeStart.
void writeStartedCifShape(CifConversionContext& context, const std::vector<CifPoint>& points, std::int32_t layer,
                          bool line) {
    if (points.size() < (line ? 2u : 4u)) fail("Invalid CIF layer or geometry");
    const std::string table =
        "CIF_" + std::to_string(context.cellOrdinal) + "_Layer_" + std::to_string(layer);
    auto found = context.inserts.find(layer);
    if (found == context.inserts.end()) {
        if (createShapeTableWithBlob(context.db, table) != 0) fail("Cannot create CIF source");
        SqliteStatement catalog(context.db, kPreparedGraphTableInsert);
        if (!catalog.ok()) fail("Cannot prepare CIF catalog");
        if (!catalog.bind(1, table) || !catalog.bind(2, context.cellName) ||
            !catalog.bind(3, static_cast<std::int64_t>(layer)) || catalog.step() != SQLITE_DONE) {
            fail("Cannot save CIF catalog");
        }
        auto insert = std::make_unique<SqliteStatement>(
            context.db, "INSERT INTO " + table +
                            "(type,dose,centerX,centerY,radius1,radius2,angle1,angle2,orgID,groupID,extra,geometry) "
                            "VALUES(?,1,0,0,0,0,0,0,-1,-1,'',GeomFromText(?,3857))");
        if (!insert->ok()) fail("Cannot prepare CIF row");
        found = context.inserts.emplace(layer, std::move(insert)).first;
    }

    std::vector<ShapePoint> vertices;
    vertices.reserve(points.size());
    for (const auto& [x, y] : points) {
        if (outOfRange(x) || outOfRange(y)) fail("CIF coordinate exceeds display range");
        vertices.push_back({x, y});
    }
    const std::string wkt = line ? lineStringWkt(vertices, kWktCompactSeparator)
                                 : polygonWktFromPoints(vertices, kWktCompactSeparator);

    SqliteStatement& insert = *found->second;
    const bool done = insert.bind(1, std::string(line ? "PolygonLine" : "Polygon")) && insert.bind(2, wkt) &&
                      insert.step() == SQLITE_DONE;
    sqlite3_reset(insert.get());
    if (!done) fail("Cannot prepare CIF geometry");
    ++context.shapeCount;
}

void writeCifShape(CifConversionContext& context, const std::vector<CifPoint>& points, std::int32_t layer,
                   bool line) {
    checkCifShapeStart(context, layer);
    writeStartedCifShape(context, points, layer, line);
}

std::filesystem::path pathFromUtf8(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace

CifReadReport readCifFileChecked(CifDocument& document, const std::filesystem::path& path) {
    CifReadReport report;
    tv::os::RegularFileInput file = tv::os::RegularFileInput::open(path.string());
    if (!file.ok()) {
        report.openFailure = file.failureText();
        std::cerr << "Cannot open CIF file\n";
        return report;
    }
    report.opened = true;
    tv::os::DescriptorStreamBuffer buffer(file.fd());
    std::istream in(&buffer);

    std::int32_t layer = 0;
    CifCell* current = nullptr;
    std::string line;
    std::string command;
    const auto handle = [&](std::string_view text) {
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

        if (name == "DS") {
            std::int32_t symbol = 0;
            fields.read(symbol);
            const std::string cellName = std::to_string(symbol);
            CifCell& cell = document[cellName];
            cell.name = cellName;
            current = &cell;
        } else if (name == "DF") {
            current = nullptr;
        } else if (name == "L") {
            fields.read(layer);
        } else if (isEndCommand(name)) {
            report.endSeen = true;
        } else if (name == "P") {
            if (current == nullptr) return;
            std::int32_t count = 0;
            fields.read(count);
            CifPolygon polygon;
            polygon.layer = layer;
            // The count is not trusted: only pairs the line really holds are
            // read, and a line short of its count yields no points at all,
            // which the conversion refuses.
            for (std::int32_t i = 0; i < count; ++i) {
                std::int64_t x = 0;
                std::int64_t y = 0;
                if (!fields.read(x) || !fields.read(y)) {
                    polygon.points.clear();
                    break;
                }
                polygon.points.emplace_back(x, y);
            }
            current->polygons.push_back(std::move(polygon));
        } else if (name == "B") {
            if (current == nullptr) return;
            CifBox box;
            box.layer = layer;
            // A box short of its four numbers is kept as incomplete, for the
            // conversion to refuse, never as a box at zero.
            box.complete = fields.read(box.length) && fields.read(box.width) && fields.read(box.centerX) &&
                           fields.read(box.centerY);
            current->boxes.push_back(box);
        } else if (name == "W") {
            if (current == nullptr) return;
            std::int32_t width = 0;
            fields.read(width);
            CifWire wire;
            wire.layer = layer;
            std::int32_t x = 0;
            std::int32_t y = 0;
            while (fields.read(x) && fields.read(y)) wire.points.emplace_back(x, y);
            current->wires.push_back(std::move(wire));
        }
    };

    while (std::getline(in, line)) {
        // Several commands may share a line ("L NP;\tB 40 8 20 24;"): each
        // ";" outside a comment ends one.
        int depth = 0;
        std::size_t begin = 0;
        for (std::size_t i = 0; i < line.size(); ++i) {
            const char c = line[i];
            if (c == '(') {
                ++depth;
            } else if (c == ')') {
                if (depth > 0) --depth;
            } else if (c == ';' && depth == 0) {
                handle(std::string_view(line).substr(begin, i - begin));
                begin = i + 1;
            }
        }
        handle(std::string_view(line).substr(begin));
    }
    if (buffer.readError() != 0) {
        report.opened = false;
        report.openFailure = std::generic_category().message(buffer.readError());
        std::cerr << "Cannot open CIF file\n";
        return report;
    }
    if (current != nullptr) report.openSymbol = current->name;
    return report;
}

bool readCifFile(CifDocument& document, const std::filesystem::path& path) {
    return readCifFileChecked(document, path).opened;
}

std::vector<CifPoint> cifBoxToRing(const CifBox& box) {
    const std::int64_t hl = box.length / 2;
    const std::int64_t hw = box.width / 2;
    const std::int64_t left = checkedCorner(box.centerX, hl, false);
    const std::int64_t right = checkedCorner(box.centerX, hl, true);
    const std::int64_t bottom = checkedCorner(box.centerY, hw, false);
    const std::int64_t top = checkedCorner(box.centerY, hw, true);
    return {{left, bottom}, {right, bottom}, {right, top}, {left, top}, {left, bottom}};
}

std::vector<CifPoint> closeRingCopy(const CifPolygon& polygon) {
    std::vector<CifPoint> points = polygon.points;
    if (points.size() >= 3 && points.back() != points.front()) points.push_back(points.front());
    return points;
}

std::vector<CifPoint> copyRingPoints(const CifWire& wire) { return wire.points; }

std::shared_ptr<PreparedSourceImport> importCifToPreparedSource(const std::string& sourcePathUtf8,
                                                                const std::function<bool()>& cancel) {
    if (cancel && cancel()) fail("CIF preparation cancelled");
    CifDocument document;
    const CifReadReport read = readCifFileChecked(document, pathFromUtf8(sourcePathUtf8));
    if (!read.opened) fail("Cannot read CIF: " + sourcePathUtf8 + ": " + read.openFailure);
    if (!read.anyCommand) fail("CIF 文件为空，没有任何命令：" + sourcePathUtf8);
    if (!read.openSymbol.empty()) {
        fail("CIF 文件不完整（可能被截断）：符号 " + read.openSymbol + " 缺少结束命令 DF：" + sourcePathUtf8);
    }
    if (!read.endSeen) fail("CIF 文件不完整（可能被截断）：缺少文件结束命令 E：" + sourcePathUtf8);

    std::shared_ptr<PreparedSourceImport> source = PreparedSourceImport::create();
    sqlite3* db = source->connection();
    const std::string begin = std::string("BEGIN; ") + kPreparedGraphTablesDdl +
                              "CREATE TABLE CIFImport(version INTEGER NOT NULL,sourcePath TEXT NOT NULL);";
    if (sqlite3_exec(db, begin.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        fail("Cannot initialize CIF snapshot");
    }
    {
        SqliteStatement metadata(db, "INSERT INTO CIFImport VALUES(1,?)");
        if (!metadata.ok()) fail("Cannot prepare CIF metadata");
        if (!metadata.bind(1, sourcePathUtf8) || metadata.step() != SQLITE_DONE) fail("Cannot save CIF metadata");
    }

    std::vector<const CifCell*> cells;
    cells.reserve(document.size());
    for (const auto& entry : document) cells.push_back(&entry.second);
    std::sort(cells.begin(), cells.end(), [](const CifCell* a, const CifCell* b) { return a->name < b->name; });

    std::int64_t shapeCount = 0;
    std::int64_t ordinal = 0;
    for (const CifCell* cell : cells) {
        CifConversionContext context{cancel, ++ordinal, {}, db, cell->name, shapeCount};
        for (const CifPolygon& polygon : cell->polygons) {
            writeCifShape(context, closeRingCopy(polygon), polygon.layer, false);
        }
        for (const CifBox& box : cell->boxes) {
            // Cancel and layer are checked before the corners, whose range
            // check would otherwise answer first.
            checkCifShapeStart(context, box.layer);
            if (!box.complete) fail("Invalid CIF layer or geometry");
            writeStartedCifShape(context, cifBoxToRing(box), box.layer, false);
        }
        for (const CifWire& wire : cell->wires) writeCifShape(context, copyRingPoints(wire), wire.layer, true);
    }
    if (shapeCount == 0) fail("CIF contains no supported shapes");

    for (const PreparedCatalogRow& row : source->readCatalog()) {
        if (cancel && cancel()) fail("CIF preparation cancelled");
        std::string invalid;
        if (querySqlOneResult(db,
                              "SELECT COUNT(*) FROM " + row.tableName +
                                  " WHERE geometry IS NULL OR ST_IsEmpty(geometry) OR ST_IsValid(geometry)!=1",
                              invalid) != 0 ||
            invalid != "0") {
            fail("Invalid CIF geometry");
        }
        if (recoverGeometryColumn(db, row.tableName) != 0) fail("Cannot index CIF snapshot");
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail("Cannot finish CIF preparation");
    return source;
}
