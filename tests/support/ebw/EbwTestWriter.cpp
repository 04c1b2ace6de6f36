/*
 * Builds EBW pattern files as JSON text for tests and works out which tables an import of them
 * should yield. Objects are lists of keys and raw JSON text. The shape functions fill them, a
 * model gathers them into layers and cells, and they become bytes only when the model's text is
 * asked for, so a test can change or drop single members until then. The expected tables are
 * computed from the same member text and follow such changes. Large files bypass the model and are
 * streamed through a buffer instead.
 */
#include "EbwTestWriter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>

namespace tvtest {

// Without a format argument to_chars picks the shorter of plain and exponent notation, so 1000
// gives "1000" but 100000 gives "1e+05". Whoever reads these texts back must accept an exponent
// even in whole numbers. The shortest form of a double has at most 24 characters, so the buffer
// cannot run out and the error code needs no look.
std::string ebwNumber(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string ebwString(const std::string& utf8) {
    std::string out = "\"";
    for (const char c : utf8) {
        // Plain char may be signed, which would make the bytes of UTF-8 sequences negative and
        // send them into the control character branch.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            // Holds the six characters of one escape and the terminating NUL.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// A replaced member keeps its place, so changing a value does not move it in the written object.
// Later members with the same key keep their old text.
EbwTestObject& EbwTestObject::set(const std::string& key, const std::string& json) {
    for (auto& member : members) {
        if (member.first == key) {
            member.second = json;
            return *this;
        }
    }
    return append(key, json);
}

EbwTestObject& EbwTestObject::append(const std::string& key, const std::string& json) {
    members.emplace_back(key, json);
    return *this;
}

// Removes every member with the key, duplicates included, whereas set and find stop at the first.
// A key that is not there is no error.
EbwTestObject& EbwTestObject::erase(const std::string& key) {
    std::erase_if(members, [&key](const auto& member) { return member.first == key; });
    return *this;
}

// The pointer leads into members, so it must not be used after a member has been appended or
// erased.
const std::string* EbwTestObject::find(const std::string& key) const {
    for (const auto& member : members) {
        if (member.first == key) return &member.second;
    }
    return nullptr;
}

// Orders pointers instead of the members themselves, which leaves the object unchanged and lets it
// be written in several orders. Keys are escaped here but values are not, so a value must already
// be the JSON text the test wants to see. An object without members gives {}.
std::string EbwTestObject::write(EbwMemberOrder order, std::size_t rotation) const {
    std::vector<const std::pair<std::string, std::string>*> ordered;
    for (const auto& member : members) ordered.push_back(&member);
    if (order == EbwMemberOrder::Reversed) std::reverse(ordered.begin(), ordered.end());
    // The empty check keeps the modulo from dividing by zero. With four members and rotation 6 the
    // object starts at member 2 and comes out as 2, 3, 0, 1.
    if (order == EbwMemberOrder::Rotated && !ordered.empty()) {
        std::rotate(ordered.begin(), ordered.begin() + static_cast<std::ptrdiff_t>(rotation % ordered.size()),
                    ordered.end());
    }
    std::string out = "{";
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        if (i > 0) out += ",";
        out += ebwString(ordered[i]->first) + ":" + ordered[i]->second;
    }
    return out + "}";
}

std::string ebwPointArrayText(const std::vector<EbwTestPoint>& points) {
    std::string out;
    for (const auto& point : points) {
        // The space goes in front of every point but the first, so an empty list gives an empty
        // string.
        if (!out.empty()) out += " ";
        out += ebwNumber(point.x) + "," + ebwNumber(point.y);
    }
    return out;
}

namespace {

// The members every entity has, in the order most files write them.
EbwTestObject entity(int type, std::uint64_t handle, int layer) {
    EbwTestObject object;
    // Handles pass through a double, which holds every whole number exactly only up to 2^53.
    object.number("EntityType", type).number("Handle", static_cast<double>(handle)).number("LayerID", layer);
    object.number("Dose", 1.0);
    return object;
}

void lineStyle(EbwTestObject& object, double lineWidth, int lineType) {
    object.number("LineWidth", lineWidth).number("LineType", lineType);
}

void center(EbwTestObject& object, EbwTestPoint at) {
    object.number("CenterPointX", at.x).number("CenterPointY", at.y);
}

}  // namespace

// Like the other shape functions, starts from entity and adds its own members through set, so the
// order of the calls is the member order of an AsBuilt write.
EbwTestObject ebwPoint(std::uint64_t handle, int layer, double x, double y) {
    return entity(1, handle, layer).number("X", x).number("Y", y);
}

EbwTestObject ebwLine(std::uint64_t handle, int layer, EbwTestPoint start, EbwTestPoint end, double lineWidth,
                      int lineType) {
    EbwTestObject object = entity(2, handle, layer);
    object.number("StartPointX", start.x).number("StartPointY", start.y);
    object.number("EndPointX", end.x).number("EndPointY", end.y);
    lineStyle(object, lineWidth, lineType);
    return object;
}

EbwTestObject ebwRectangle(std::uint64_t handle, int layer, EbwTestPoint at, double width, double height, double angle,
                           double lineWidth, int lineType) {
    EbwTestObject object = entity(3, handle, layer);
    center(object, at);
    object.number("Width", width).number("Height", height).number("Angle", angle);
    lineStyle(object, lineWidth, lineType);
    return object;
}

// The points become one JSON string and not an array: {0,0} and {10,0} are written as "0,0 10,0".
EbwTestObject ebwPolyline(std::uint64_t handle, int layer, const std::vector<EbwTestPoint>& points, double lineWidth,
                          int lineType) {
    EbwTestObject object = entity(4, handle, layer);
    object.text("PointArray", ebwPointArrayText(points));
    lineStyle(object, lineWidth, lineType);
    return object;
}

// The outline is written as given; no closing point is added.
EbwTestObject ebwPolygon(std::uint64_t handle, int layer, const std::vector<EbwTestPoint>& points) {
    return entity(5, handle, layer).text("PointArray", ebwPointArrayText(points));
}

EbwTestObject ebwEllipse(std::uint64_t handle, int layer, EbwTestPoint at, double radius1, double radius2,
                         double angle) {
    EbwTestObject object = entity(6, handle, layer);
    center(object, at);
    return object.number("Radius1", radius1).number("Radius2", radius2).number("Angle", angle);
}

EbwTestObject ebwCircle(std::uint64_t handle, int layer, EbwTestPoint at, double radius) {
    EbwTestObject object = entity(7, handle, layer);
    center(object, at);
    return object.number("Radius", radius);
}

EbwTestObject ebwRing(std::uint64_t handle, int layer, EbwTestPoint at, double insideRadius, double outsideRadius) {
    EbwTestObject object = entity(8, handle, layer);
    center(object, at);
    return object.number("InsideRadius", insideRadius).number("OutsideRadius", outsideRadius);
}

EbwTestObject ebwSector(std::uint64_t handle, int layer, EbwTestPoint at, double radius, double startAngle,
                        double endAngle) {
    EbwTestObject object = entity(9, handle, layer);
    center(object, at);
    return object.number("Radius", radius).number("StartAngle", startAngle).number("EndAngle", endAngle);
}

EbwTestObject ebwRingArc(std::uint64_t handle, int layer, EbwTestPoint at, double insideRadius, double outsideRadius,
                         double startAngle, double endAngle) {
    EbwTestObject object = entity(10, handle, layer);
    center(object, at);
    object.number("InsideRadius", insideRadius).number("OutsideRadius", outsideRadius);
    return object.number("StartAngle", startAngle).number("EndAngle", endAngle);
}

// Nothing here checks that cellHandle names a cell of the model. expectedEbwTables looks the
// handle up later and throws if a reference it follows has no target.
EbwTestObject ebwReference(std::uint64_t handle, int layer, std::uint64_t cellHandle,
                           const EbwTestPlacement& placement) {
    EbwTestObject object = entity(11, handle, layer);
    object.number("CellHandle", static_cast<double>(cellHandle));
    object.number("DesPointX", placement.at.x).number("DesPointY", placement.at.y);
    object.number("Angle", placement.angle).number("Scale", placement.scale);
    if (placement.mirror) object.boolean("IsMirror", true);
    object.number("DirColX", placement.columnDirection.x).number("DirColY", placement.columnDirection.y);
    object.number("DirRowX", placement.rowDirection.x).number("DirRowY", placement.rowDirection.y);
    // IntervalX is the step along DirCol and goes with ColumnCount, IntervalY the step along
    // DirRow and goes with RowCount.
    object.number("IntervalX", placement.columnPitch).number("IntervalY", placement.rowPitch);
    return object.number("ColumnCount", placement.columns).number("RowCount", placement.rows);
}

// Declares the id in the layer list only. Entities may name a layer that was never added, as
// nothing ties the two together.
EbwTestModel& EbwTestModel::layer(int id) {
    EbwTestObject object;
    object.number("LayerID", id);
    layers.push_back(object);
    return *this;
}

// EntityList is not set here. text adds it from the cell's entities, so they can still be filled
// in through the returned reference.
EbwTestCell& EbwTestModel::cell(std::uint64_t handle, const std::string& name) {
    EbwTestCell cell;
    cell.fields.number("EntityType", 13).number("Handle", static_cast<double>(handle)).text("CellName", name);
    cells.push_back(std::move(cell));
    return cells.back();
}

// Writes the layers, then for each cell its entities before the cell itself, and the root last.
// This order decides the number an object gets for the rotated order, so moving the calls changes
// the bytes of Rotated files. In the sample model the three layers take 0 to 2, the first cell's
// five entities 3 to 7 and the cell itself 8; having four members, it starts at member 0.
std::string EbwTestModel::text() const {
    std::size_t written = 0;  // objects written so far, for the rotated order
    const auto object = [&](const EbwTestObject& value) { return value.write(order, written++); };
    const auto list = [](const std::vector<std::string>& items) {
        std::string out = "[";
        for (std::size_t i = 0; i < items.size(); ++i) out += (i > 0 ? "," : "") + items[i];
        return out + "]";
    };

    std::vector<std::string> layerItems;
    for (const auto& layer : layers) layerItems.push_back(object(layer));
    std::vector<std::string> cellItems;
    for (const auto& cell : cells) {
        // A copy, so that the generated list does not end up in the model and text can be called
        // again after more entities were added.
        EbwTestObject fields = cell.fields;
        std::vector<std::string> entityItems;
        // Entities are written and counted even if an override then replaces the list, so the
        // numbers of later objects do not depend on the override.
        for (const auto& entity : cell.entities) entityItems.push_back(object(entity));
        entityItems.insert(entityItems.end(), cell.extraEntityItems.begin(), cell.extraEntityItems.end());
        // Without an override the collected items are written, and a non-empty override is taken
        // as raw JSON. An empty one sets nothing, which leaves the member out unless the test put
        // an EntityList into fields itself.
        if (!cell.entityListOverride) {
            fields.set("EntityList", list(entityItems));
        } else if (!cell.entityListOverride->empty()) {
            fields.set("EntityList", *cell.entityListOverride);
        }
        cellItems.push_back(object(fields));
    }
    cellItems.insert(cellItems.end(), extraCellItems.begin(), extraCellItems.end());

    EbwTestObject root;
    if (writeLayerList) root.set("LayerList", list(layerItems));
    if (writeCellList) root.set("CellList", list(cellItems));
    // Uses append and not set, so an extra member named CellList stands beside the generated one
    // as a duplicate key.
    for (const auto& [key, json] : extraMembers) root.append(key, json);
    return object(root);
}

void EbwTestModel::writeFile(const std::filesystem::path& path) const {
    // Binary mode keeps line feeds from being translated on Windows, so the file gets the bytes of
    // text unchanged.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string bytes = text();
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in a failed state, so this check covers it too.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

EbwTestModel ebwSampleModel() {
    EbwTestModel model;
    model.layer(0).layer(3).layer(127);
    // A leaf cell holding the plain shapes, a second one the curves, and a top
    // cell that places the first once and the second as a 2 x 3 array.
    EbwTestCell& shapes = model.cell(10, "Straße d'Été");
    // The cell is filled before the next one is added, since a growing vector may move the cells
    // and leave this reference dangling.
    shapes.entities.push_back(ebwPoint(101, 0, 1.5, -2.25));
    shapes.entities.push_back(ebwLine(102, 3, {0, 0}, {100, 50}, 10, 1));
    shapes.entities.push_back(ebwRectangle(103, 3, {50, 60}, 40, 20, 0.5, 2, 2));
    shapes.entities.push_back(ebwPolyline(104, 127, {{0, 0}, {10, 0}, {10, 10}}, 4, 0));
    shapes.entities.push_back(ebwPolygon(105, 0, {{0, 0}, {30, 0}, {30, 40}, {0, 40}}));
    EbwTestCell& curves = model.cell(20, "曲线");
    curves.entities.push_back(ebwEllipse(201, 0, {5, 6}, 30, 10, 0.25));
    curves.entities.push_back(ebwCircle(202, 3, {-5, 7}, 12.5));
    curves.entities.push_back(ebwRing(203, 3, {0, 0}, 5, 9));
    curves.entities.push_back(ebwSector(204, 127, {1, 1}, 8, 0, 1.5707963267948966));
    curves.entities.push_back(ebwRingArc(205, 0, {2, 2}, 3, 6, 3.0, 1.0));
    EbwTestCell& top = model.cell(30, "TOP'");
    EbwTestPlacement array;
    array.at = {1000, 2000};
    array.angle = 0.75;
    array.scale = 2;
    array.mirror = true;
    array.columns = 2;
    array.rows = 3;
    array.columnDirection = {3, 4};
    array.rowDirection = {0, -1};
    array.columnPitch = 500;
    array.rowPitch = 250;
    // The five curves occur 2 x 3 = 6 times each and the five plain shapes once, which makes 35
    // occurrences in all.
    top.entities.push_back(ebwReference(301, 0, 20, array));
    top.entities.push_back(ebwReference(302, 3, 10));
    model.extraMembers.emplace_back("Version", "\"2.1\"");
    model.extraMembers.emplace_back("Units", "{\"Length\":\"nm\",\"Note\":\"l'unité\"}");
    return model;
}

namespace {

// Reads through stod because ebwNumber may write a whole number with an exponent: an integer
// parser would stop at the "e" of 1e+05 and return 1. A missing member gives the fallback, while
// text that does not start with a number makes stod throw.
std::uint64_t integerMember(const EbwTestObject& object, const std::string& key, std::uint64_t fallback) {
    const std::string* text = object.find(key);
    return text == nullptr ? fallback : static_cast<std::uint64_t>(std::stod(*text));
}

}  // namespace

// Takes the cells that no reference names and expands each in model order, adding up occurrences
// per top cell and layer. References must not form a loop, as neither recursion has a stop for it,
// and a reference that is followed needs an existing cell, or the lookup throws std::out_of_range.
// Raw pieces such as extraEntityItems, entityListOverride and extraCellItems do not enter the
// result.
std::vector<EbwExpectedTable> expectedEbwTables(const EbwTestModel& model) {
    std::map<std::uint64_t, std::size_t> cellByHandle;
    std::set<std::uint64_t> referenced;
    for (std::size_t i = 0; i < model.cells.size(); ++i) {
        // If two cells share a handle, references resolve to the later one.
        cellByHandle[integerMember(model.cells[i].fields, "Handle", 0)] = i;
        for (const auto& entity : model.cells[i].entities) {
            if (integerMember(entity, "EntityType", 0) == 11) referenced.insert(integerMember(entity, "CellHandle", 0));
        }
    }
    // Occurrences below one cell, so that references to empty cells are
    // skipped the way the import skips them.
    std::function<std::uint64_t(std::size_t)> count = [&](std::size_t cell) {
        std::uint64_t sum = 0;
        for (const auto& entity : model.cells[cell].entities) {
            if (integerMember(entity, "EntityType", 0) != 11) {
                ++sum;
                continue;
            }
            // Arrays multiply through the levels: a cell of 5 shapes placed as 2 x 3 adds 30 to
            // its parent. A reference without counts stands for one element.
            sum += count(cellByHandle.at(integerMember(entity, "CellHandle", 0))) *
                   integerMember(entity, "ColumnCount", 1) * integerMember(entity, "RowCount", 1);
        }
        return sum;
    };

    std::vector<EbwExpectedTable> tables;
    std::map<std::pair<std::uint64_t, int>, std::size_t> tableIndex;
    for (std::size_t top = 0; top < model.cells.size(); ++top) {
        const std::uint64_t topHandle = integerMember(model.cells[top].fields, "Handle", 0);
        // One reference from anywhere in the model is enough to keep a cell from being a top cell.
        if (referenced.contains(topHandle)) continue;
        const std::string* quotedName = model.cells[top].fields.find("CellName");
        const std::string topName = quotedName == nullptr ? "" : quotedName->substr(1, quotedName->size() - 2);
        // Walks one element per reference and multiplies: the first element
        // of an array reaches every table the others reach, in the same order.
        std::function<void(std::size_t, std::uint64_t)> expand = [&](std::size_t cell, std::uint64_t times) {
            for (const auto& entity : model.cells[cell].entities) {
                if (integerMember(entity, "EntityType", 0) == 11) {
                    const std::size_t child = cellByHandle.at(integerMember(entity, "CellHandle", 0));
                    if (count(child) == 0) continue;
                    expand(child, times * integerMember(entity, "ColumnCount", 1) * integerMember(entity, "RowCount", 1));
                    continue;
                }
                // The shape's own layer picks the table; the LayerID of the references above it
                // plays no part.
                const int layer = static_cast<int>(integerMember(entity, "LayerID", 0));
                // tables.size() is the index the new entry is about to get, so the push_back has
                // to follow before anything else grows the vector.
                auto [it, added] = tableIndex.try_emplace({topHandle, layer}, tables.size());
                if (added) {
                    tables.push_back({"EBW_" + std::to_string(topHandle) + "_Layer_" + std::to_string(layer), topName,
                                      layer, 0, 0});
                }
                const auto rows = model.rowsPerOccurrence.find(integerMember(entity, "Handle", 0));
                // In the sample model layer 0 gets 2 x 6 from the arrayed curves and 2 from the
                // cell placed once, 14 in all. An entity listed with 3 rows would add 18 rows for
                // its 6 occurrences.
                tables[it->second].entityCount += times;
                tables[it->second].rowCount += times * (rows == model.rowsPerOccurrence.end() ? 1 : rows->second);
            }
        };
        expand(top, 1);
    }
    return tables;
}

std::string ebwWithByteOrderMark(const std::string& text) { return "\xEF\xBB\xBF" + text; }

// Three levels give "[[[]]]" and zero an empty string. A negative count would turn into a huge
// size, so levels must not be below zero.
std::string ebwNestedArrays(int levels) { return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']'); }

// Writes the JSON directly, without an EbwTestModel, so memory stays near the buffer size however
// many entities are asked for. Handles are numbered in writing order, which the references in the
// last cell rely on. The state of the stream is left for the caller to check.
void writeGeneratedEbw(std::ostream& out, EbwGeneratedShape shape, std::int64_t entities, int pointsPerPolygon) {
    constexpr std::int64_t kPerCell = 1000;
    // Rounds up: 2500 entities give three cells, the last holding 500. Zero entities give no cell,
    // and TOP is then written with an empty list.
    const std::int64_t cellCount = (entities + kPerCell - 1) / kPerCell;
    std::string buffer;
    buffer.reserve(1 << 20);
    const auto flush = [&] {
        out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        buffer.clear();
    };
    // Integers never get an exponent here, unlike the doubles of ebwNumber, and 24 characters hold
    // any 64-bit value with its sign.
    const auto num = [&](std::int64_t value) {
        char digits[24];
        buffer.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
    };
    buffer += "{\"LayerList\":[";
    for (int layer = 0; layer < 16; ++layer) {
        buffer += layer > 0 ? ",{\"LayerID\":" : "{\"LayerID\":";
        num(layer);
        buffer += "}";
    }
    buffer += "],\"CellList\":[";
    std::int64_t handle = 1;
    std::int64_t written = 0;
    for (std::int64_t cell = 0; cell < cellCount; ++cell) {
        buffer += cell > 0 ? ",{\"EntityType\":13,\"Handle\":" : "{\"EntityType\":13,\"Handle\":";
        num(handle++);
        buffer += ",\"CellName\":\"C";
        num(cell);
        buffer += "\",\"EntityList\":[";
        // written runs on across the cells, so the last cell ends early once all entities are out.
        for (std::int64_t i = 0; i < kPerCell && written < entities; ++i, ++written) {
            // A grid with a step of 200 and 1000 entities to a row, so neither the 100 by 50
            // rectangles nor the polygons, 160 across, overlap. With written at 2500 the position
            // is x = 100000, y = 400.
            const std::int64_t x = (written % 1000) * 200;
            const std::int64_t y = (written / 1000) * 200;
            buffer += i > 0 ? ",{\"EntityType\":" : "{\"EntityType\":";
            buffer += shape == EbwGeneratedShape::Rectangle ? "3" : "5";
            buffer += ",\"Handle\":";
            num(handle++);
            buffer += ",\"LayerID\":";
            num(written % 16);
            buffer += ",\"Dose\":0.5";
            if (shape == EbwGeneratedShape::Rectangle) {
                buffer += ",\"CenterPointX\":";
                num(x);
                buffer += ",\"CenterPointY\":";
                num(y);
                buffer += ",\"Width\":100,\"Height\":50,\"Angle\":0,\"LineWidth\":0,\"LineType\":0}";
            } else {
                // A star-free outline: points on a circle of radius 80 nm.
                buffer += ",\"PointArray\":\"";
                for (int k = 0; k < pointsPerPolygon; ++k) {
                    // k stops one step before the full turn, so the first point is not repeated at
                    // the end. Four points around the origin give 80,0 0,80 -80,0 0,-80.
                    const double t = 6.283185307179586 * k / pointsPerPolygon;
                    if (k > 0) buffer += ' ';
                    buffer += ebwNumber(static_cast<double>(x) + std::round(80 * std::cos(t) * 1000) / 1000);
                    buffer += ',';
                    buffer += ebwNumber(static_cast<double>(y) + std::round(80 * std::sin(t) * 1000) / 1000);
                }
                buffer += "\"}";
            }
            // Checked after each whole entity, which leaves 8192 bytes of the reserved space for
            // the next one. A longer polygon only makes the string grow.
            if (buffer.size() > (1 << 20) - 8192) flush();
        }
        buffer += "]}";
    }
    const std::int64_t topHandle = handle++;
    buffer += cellCount > 0 ? ",{\"EntityType\":13,\"Handle\":" : "{\"EntityType\":13,\"Handle\":";
    num(topHandle);
    buffer += ",\"CellName\":\"TOP\",\"EntityList\":[";
    for (std::int64_t cell = 0; cell < cellCount; ++cell) {
        buffer += cell > 0 ? ",{\"EntityType\":11,\"Handle\":" : "{\"EntityType\":11,\"Handle\":";
        num(handle++);
        buffer += ",\"LayerID\":0,\"Dose\":1,\"CellHandle\":";
        // Works out the cell's handle again instead of storing it. Each cell before it was full
        // and used one handle for itself and 1000 for its entities, so cells 0, 1 and 2 have 1,
        // 1002 and 2003. Giving out another handle inside a cell would break this sum.
        num(cell + 1 + cell * kPerCell);
        buffer += ",\"DesPointX\":0,\"DesPointY\":0,\"Angle\":0,\"Scale\":1,\"DirColX\":1,\"DirColY\":0,"
                  "\"DirRowX\":0,\"DirRowY\":1,\"IntervalX\":0,\"IntervalY\":0,\"ColumnCount\":1,\"RowCount\":1}";
        if (buffer.size() > (1 << 20) - 8192) flush();
    }
    buffer += "]}]}";
    // Writes what stayed below the threshold; a small file is written entirely here.
    flush();
}

}  // namespace tvtest
