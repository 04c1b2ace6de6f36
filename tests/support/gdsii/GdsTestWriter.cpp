/*
 * Writes GDSII streams record by record into one string and builds ready-made layouts from them.
 * Records go through appendRecord, which adds the header, while small encoders turn numbers and
 * text into big-endian payloads. Elements belong between beginStructure and endStructure, and
 * finish comes last. The writer does not enforce that order, so a test can also produce streams
 * that break it.
 */
#include "GdsTestWriter.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include "GdsTestLayouts.h"
#include "platform/gdsii/GdsRecords.h"

namespace tvtest {

using tv::gdsii::GdsDataType;
using tv::gdsii::GdsRecordType;

namespace {

// The length counts the four header bytes: a payload of 8 bytes is stored behind 00 0C, and 65531
// bytes are the most the 16-bit field allows. Padding to an even size is left to the encoders.
void appendRecord(std::string& out, GdsRecordType type, GdsDataType dataType, const std::string& payload = {}) {
    const std::size_t length = payload.size() + 4;
    if (length > 0xFFFF) throw std::length_error("GDSII record too long");
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length & 0xFF));
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>(dataType));
    out += payload;
}

}  // namespace

GdsTestWriter::GdsTestWriter(const std::string& libraryName, double userUnits, double metres) {
    appendRecord(bytes_, GdsRecordType::Header, GdsDataType::Int16, int16s({600}));
    // Two timestamps of six values each, fixed so that the same calls give the same bytes.
    appendRecord(bytes_, GdsRecordType::BgnLib, GdsDataType::Int16, int16s({2024, 1, 1, 0, 0, 0, 2024, 1, 1, 0, 0, 0}));
    appendRecord(bytes_, GdsRecordType::LibName, GdsDataType::Ascii, ascii(libraryName));
    // The size of one database unit, first in user units and then in metres.
    appendRecord(bytes_, GdsRecordType::Units, GdsDataType::Real8, real8(userUnits) + real8(metres));
}

GdsTestWriter& GdsTestWriter::beginStructure(const std::string& name) {
    appendRecord(bytes_, GdsRecordType::BgnStr, GdsDataType::Int16, int16s({2024, 1, 1, 0, 0, 0, 2024, 1, 1, 0, 0, 0}));
    appendRecord(bytes_, GdsRecordType::StrName, GdsDataType::Ascii, ascii(name));
    return *this;
}

GdsTestWriter& GdsTestWriter::endStructure() {
    appendRecord(bytes_, GdsRecordType::EndStr, GdsDataType::NoData);
    return *this;
}

GdsTestWriter& GdsTestWriter::boundary(int layer, int datatype, const std::vector<GdsPoint>& points, bool closed,
                                       const GdsTestProperties& props) {
    appendRecord(bytes_, GdsRecordType::Boundary, GdsDataType::NoData);
    appendRecord(bytes_, GdsRecordType::Layer, GdsDataType::Int16, int16s({layer}));
    appendRecord(bytes_, GdsRecordType::Datatype, GdsDataType::Int16, int16s({datatype}));
    std::vector<GdsPoint> ring = points;
    // front must not be called on an empty vector, hence the second condition. Four corners become
    // five points, or 40 payload bytes.
    if (closed && !points.empty()) ring.push_back(points.front());
    xy(ring);
    endElement(props);
    return *this;
}

GdsTestWriter& GdsTestWriter::box(int layer, int boxType, GdsPoint min, GdsPoint max, const GdsTestProperties& props) {
    appendRecord(bytes_, GdsRecordType::Box, GdsDataType::NoData);
    appendRecord(bytes_, GdsRecordType::Layer, GdsDataType::Int16, int16s({layer}));
    appendRecord(bytes_, GdsRecordType::BoxType, GdsDataType::Int16, int16s({boxType}));
    // Repeats the first corner to close the outline. The corners are not sorted, so min and max
    // are taken as the caller gives them.
    xy({min, {max.x, min.y}, max, {min.x, max.y}, min});
    endElement(props);
    return *this;
}

GdsTestWriter& GdsTestWriter::path(int layer, int datatype, const std::vector<GdsPoint>& points, std::int32_t width,
                                   int pathType, const GdsTestProperties& props) {
    appendRecord(bytes_, GdsRecordType::Path, GdsDataType::NoData);
    appendRecord(bytes_, GdsRecordType::Layer, GdsDataType::Int16, int16s({layer}));
    appendRecord(bytes_, GdsRecordType::Datatype, GdsDataType::Int16, int16s({datatype}));
    appendRecord(bytes_, GdsRecordType::PathType, GdsDataType::Int16, int16s({pathType}));
    appendRecord(bytes_, GdsRecordType::Width, GdsDataType::Int32, int32s({width}));
    xy(points);
    endElement(props);
    return *this;
}

GdsTestWriter& GdsTestWriter::text(int layer, int textType, GdsPoint at, const std::string& text,
                                   const GdsPlacement& place, const GdsTestProperties& props) {
    appendRecord(bytes_, GdsRecordType::Text, GdsDataType::NoData);
    appendRecord(bytes_, GdsRecordType::Layer, GdsDataType::Int16, int16s({layer}));
    appendRecord(bytes_, GdsRecordType::TextType, GdsDataType::Int16, int16s({textType}));
    // The format fixes the record order within an element: the transform stands before the
    // coordinates, the string after them.
    placement(place);
    xy({at});
    appendRecord(bytes_, GdsRecordType::String, GdsDataType::Ascii, ascii(text));
    endElement(props);
    return *this;
}

// The name is not compared with the structures written, so a reference may point ahead or to
// nothing.
GdsTestWriter& GdsTestWriter::sref(const std::string& name, GdsPoint at, const GdsPlacement& place,
                                   const GdsTestProperties& props) {
    appendRecord(bytes_, GdsRecordType::Sref, GdsDataType::NoData);
    appendRecord(bytes_, GdsRecordType::Sname, GdsDataType::Ascii, ascii(name));
    placement(place);
    xy({at});
    endElement(props);
    return *this;
}

GdsTestWriter& GdsTestWriter::aref(const std::string& name, int columns, int rows, GdsPoint origin,
                                   GdsPoint columnEnd, GdsPoint rowEnd, const GdsPlacement& place) {
    appendRecord(bytes_, GdsRecordType::Aref, GdsDataType::NoData);
    appendRecord(bytes_, GdsRecordType::Sname, GdsDataType::Ascii, ascii(name));
    placement(place);
    appendRecord(bytes_, GdsRecordType::ColRow, GdsDataType::Int16, int16s({columns, rows}));
    // The second and third points lie a full count of steps from the origin, one step past the
    // last element. With 3 columns and columnEnd at x = 150 the step is 50 and the last column
    // starts at 100.
    xy({origin, columnEnd, rowEnd});
    endElement({});
    return *this;
}

// Passes type, data type and payload on unchecked and computes only the length, so a test can
// place records the other methods would not write. An odd payload is not padded.
GdsTestWriter& GdsTestWriter::record(std::uint8_t type, std::uint8_t dataType, const std::string& payload) {
    appendRecord(bytes_, static_cast<GdsRecordType>(type), static_cast<GdsDataType>(dataType), payload);
    return *this;
}

// Each call appends another end record, so call it once. The result refers to the writer's own
// buffer and must be copied if it is to outlive the writer.
const std::string& GdsTestWriter::finish() {
    appendRecord(bytes_, GdsRecordType::EndLib, GdsDataType::NoData);
    return bytes_;
}

void GdsTestWriter::xy(const std::vector<GdsPoint>& points) {
    std::vector<std::int32_t> values;
    for (const GdsPoint& p : points) {
        values.push_back(p.x);
        values.push_back(p.y);
    }
    appendRecord(bytes_, GdsRecordType::Xy, GdsDataType::Int32, int32s(values));
}

// Writes nothing for a plain placement. Magnification and angle may only follow a STRANS record,
// so that one is written with zero flags even when there is no reflection.
void GdsTestWriter::placement(const GdsPlacement& place) {
    if (!place.reflect && place.magnification == 1.0 && place.angleDegrees == 0.0) return;
    appendRecord(bytes_, GdsRecordType::Strans, GdsDataType::BitArray, int16s({place.reflect ? 0x8000 : 0}));
    if (place.magnification != 1.0) appendRecord(bytes_, GdsRecordType::Mag, GdsDataType::Real8, real8(place.magnification));
    if (place.angleDegrees != 0.0) appendRecord(bytes_, GdsRecordType::Angle, GdsDataType::Real8, real8(place.angleDegrees));
}

// Properties are attribute and value pairs and have to stand before the record that ends the
// element.
void GdsTestWriter::endElement(const GdsTestProperties& props) {
    for (const auto& [attribute, value] : props) {
        appendRecord(bytes_, GdsRecordType::PropAttr, GdsDataType::Int16, int16s({attribute}));
        appendRecord(bytes_, GdsRecordType::PropValue, GdsDataType::Ascii, ascii(value));
    }
    appendRecord(bytes_, GdsRecordType::EndEl, GdsDataType::NoData);
}

// Keeps the low 16 bits of each value, high byte first: -1 becomes FF FF, and the reflection flag
// 0x8000 passes although it exceeds a signed 16-bit number.
std::string GdsTestWriter::int16s(const std::vector<int>& values) {
    std::string out;
    for (int v : values) {
        const auto u = static_cast<std::uint16_t>(v);
        out.push_back(static_cast<char>(u >> 8));
        out.push_back(static_cast<char>(u & 0xFF));
    }
    return out;
}

std::string GdsTestWriter::int32s(const std::vector<std::int32_t>& values) {
    std::string out;
    for (std::int32_t v : values) {
        // Shifting the unsigned value gives the two's complement bytes, so -2 becomes FF FF FF FE.
        const auto u = static_cast<std::uint32_t>(v);
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((u >> shift) & 0xFF));
    }
    return out;
}

// Excess-64, base 16: value = mantissa / 2^56 * 16^exponent. Every double
// fits exactly, its 53 bits landing in the 56-bit mantissa.
std::string GdsTestWriter::real8(double value) {
    std::string out(8, '\0');
    // Zero has no leading bit to normalise and is stored as eight zero bytes; the steps below
    // would give it the exponent byte 0x40.
    if (value == 0.0) return out;
    int binaryExponent = 0;
    const double fraction = std::frexp(std::fabs(value), &binaryExponent);  // [0.5, 1)
    // Rounds binaryExponent / 4 up for either sign, as integer division cuts towards zero. The
    // fraction then moves down by 0 to 3 bits, which is what the 56-bit mantissa has to spare. For
    // 1.0, frexp gives 0.5 and 1, the exponent is 1 and the mantissa 2^52, stored as 41 10 and six
    // zero bytes.
    const int exponent = binaryExponent >= 0 ? (binaryExponent + 3) / 4 : -((-binaryExponent) / 4);
    if (exponent < -64 || exponent > 63) throw std::range_error("value outside the GDSII real range");
    const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, binaryExponent + 56 - 4 * exponent));
    // The sign takes the top bit and the exponent plus 64 the other seven, which is why the range
    // check above ends at -64 and 63.
    out[0] = static_cast<char>((value < 0 ? 0x80 : 0) | (exponent + 64));
    for (int i = 1; i < 8; ++i) out[i] = static_cast<char>((mantissa >> (8 * (7 - i))) & 0xFF);
    return out;
}

// Pads with one NUL to an even length: "TOP" takes four bytes, and "LEAF" stays as it is.
std::string GdsTestWriter::ascii(const std::string& text) {
    std::string out = text;
    if (out.size() % 2 != 0) out.push_back('\0');
    return out;
}

void writeGdsFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Checked before writing as well, so a path that cannot be opened fails at once.
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string generatedGdsStream(std::int64_t polygons) {
    GdsTestWriter writer;
    const std::int64_t perCell = 1000;
    // At least one cell, so that TOP has a reference even for zero polygons; 2500 polygons give
    // three cells, the last with 500.
    const std::int64_t cells = std::max<std::int64_t>(1, (polygons + perCell - 1) / perCell);
    for (std::int64_t c = 0; c < cells; ++c) {
        writer.beginStructure("C" + std::to_string(c));
        for (std::int64_t i = c * perCell; i < std::min(polygons, (c + 1) * perCell); ++i) {
            // Positions count through all cells, so TOP can place every cell at the origin without
            // overlap: the outlines are 1000 by 1500 on a step of 2000.
            const auto x = static_cast<std::int32_t>((i % 1000) * 2000);
            const auto y = static_cast<std::int32_t>((i / 1000) * 2000);
            writer.boundary(static_cast<int>(i % 16), 0, {{x, y}, {x + 1000, y}, {x + 1000, y + 1500}, {x, y + 1500}});
        }
        writer.endStructure();
    }
    writer.beginStructure("TOP");
    for (std::int64_t c = 0; c < cells; ++c) writer.sref("C" + std::to_string(c), {0, 0});
    writer.endStructure();
    return writer.finish();
}

std::string importableGdsHierarchy(int columns, int rows) {
    GdsTestWriter writer;
    writer.beginStructure("L")
        .boundary(1, 0, {{0, 0}, {3000, 0}, {3000, 1000}, {1000, 1000}, {1000, 2000}, {0, 2000}})
        .boundary(2, 0, {{4000, 0}, {6000, 0}, {5000, 1500}})
        .boundary(3, 0, {{0, 3000}, {500, 3000}, {500, 3500}, {0, 3500}})
        .endStructure();
    writer.beginStructure("ORIENT");
    const double magnifications[] = {1.0, 2.0, 0.5};
    int placed = 0;
    // Covers the eight combinations of reflection and quarter turn. The magnification cycles with
    // a period of three, so it changes from one angle to the next.
    for (const bool reflect : {false, true}) {
        for (const double angle : {0.0, 90.0, 180.0, 270.0}) {
            const auto x = static_cast<std::int32_t>(placed * 20000);
            writer.sref("L", {x, reflect ? -10000 : 10000}, GdsPlacement{reflect, magnifications[placed % 3], angle});
            ++placed;
        }
    }
    writer.endStructure();
    // The array steps are turned with the elements: at 90 degrees the two columns run 8000 upwards
    // each and the three rows 7000 to the left.
    writer.beginStructure("LATTICE")
        .aref("L", 2, 3, {0, 0}, {0, 2 * 8000}, {-3 * 7000, 0}, GdsPlacement{false, 1.0, 90.0})
        .endStructure();
    // Places ORIENT once by itself and once as an array, and LATTICE twice, the second time
    // reflected. importableGdsOccurrences counts on exactly these placements.
    writer.beginStructure("TOP")
        .sref("ORIENT", {0, 0})
        .aref("ORIENT", columns, rows, {0, 100000}, {0, 100000 - columns * 200000},
              {rows * 50000, 100000}, GdsPlacement{false, 1.0, 270.0})
        .sref("LATTICE", {-50000, 0})
        .sref("LATTICE", {-50000, -50000}, GdsPlacement{true, 1.0, 0.0})
        .endStructure();
    return writer.finish();
}

// Repeats the structure of importableGdsHierarchy as numbers, so a change there must be made here
// too. For 2 columns and 3 rows it gives 24 x (1 + 6) + 2 x 18 = 204 polygons.
std::uint64_t importableGdsOccurrences(int columns, int rows) {
    const std::uint64_t leafPolygons = 3;
    const std::uint64_t orient = 8 * leafPolygons;
    const std::uint64_t lattice = 6 * leafPolygons;
    return orient * (1 + static_cast<std::uint64_t>(columns) * static_cast<std::uint64_t>(rows)) + 2 * lattice;
}

// Reflection comes before the turn, so a LEAF point (x, y) ends at (y, x) and one element covers 9
// by 16 units. With steps of 50 and 40 the elements stay apart, and the whole array ends at (109,
// 56), clear of the squares.
std::string turnedArrayGdsStream() {
    GdsPlacement turned;
    turned.reflect = true;
    turned.angleDegrees = 90.0;
    return GdsTestWriter()
        .beginStructure("LEAF")
        .boundary(1, 0, {{0, 0}, {10, 0}, {10, 5}, {0, 5}})
        .boundary(3, 0, {{12, 0}, {16, 0}, {16, 9}})
        .endStructure()
        .beginStructure("TOP")
        .boundary(2, 0, {{200, 200}, {220, 200}, {220, 220}, {200, 220}})
        .boundary(2, 0, {{300, 200}, {320, 200}, {320, 220}, {300, 220}})
        .aref("LEAF", 3, 2, {0, 0}, {150, 0}, {0, 80}, turned)
        .endStructure()
        .finish();
}

}  // namespace tvtest
