/*
 * Tests the GDSII reader against streams built in memory by GdsTestWriter, some of them damaged by
 * hand. Most tests go through readBytes(), which reads in micrometres and returns the library
 * together with its status. The tests tell failures from warnings: a failure leaves an empty
 * library, while a warning such as a missing reference or trailing data keeps everything that was
 * read. Later tests run the same data through a file, a pull callback and a file descriptor and
 * expect the same result as from memory. The last ones check coordinates at the int32 limits and
 * the decoding of 8-byte reals.
 */
#include "platform/gdsii/GdsReader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>

#include "GdsTestWriter.h"
#include "TestSupport.h"
#include "platform/gdsii/GdsRecords.h"

namespace {

using namespace tv::gdsii;
using tvtest::GdsPlacement;
using tvtest::GdsPoint;
using tvtest::GdsTestWriter;

struct Read {
    Library library;
    GdsReadStatus status;
};

Read readBytes(const std::string& bytes) {
    Read r;
    // The 1e-6 is the unit of the returned coordinates in metres, so 1000 database units of 1 nm
    // come back as 1.0. The 1e-3 is the tolerance that ends up in the style of each path.
    r.library = readGdsBytes(bytes, 1e-6, 1e-3, r.status);
    return r;
}

const Cell& cellNamed(const Library& library, const std::string& name) {
    // Returns the first cell with the name, as a reference into the library, which must outlive
    // it. A missing cell throws, so a test fails with the name in its message instead of
    // dereferencing null.
    for (const auto& cell : library.cell_array) {
        if (cell->name == name) return *cell;
    }
    throw std::runtime_error("no cell " + name);
}

// An open ring: the writer's flag decides whether the first point is repeated at the end. Read in
// micrometres, the corners are (0, 0), (1, 0) and (1, 2).
const std::vector<GdsPoint> kTriangle = {{0, 0}, {1000, 0}, {1000, 2000}};

void expectPoints(const PointArray& actual, const std::vector<Vec2>& expected) {
    // Stops before the loop if the lengths differ, since expected is indexed by the actual size.
    // Values may differ by a few units in the last place, which suits expected numbers written as
    // decimals.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_DOUBLE_EQ(actual[i].x, expected[i].x) << "point " << i;
        EXPECT_DOUBLE_EQ(actual[i].y, expected[i].y) << "point " << i;
    }
}

TEST(GdsReader, RoundTripsWhatTheWriterWrites) {
    // A row writes a stream, names the status code it must give and checks the library. The code
    // defaults to Ok, so only a row that expects a warning has to set it.
    struct Case {
        const char* name;
        std::function<std::string()> write;
        std::function<void(const Library&, const GdsReadStatus&)> check;
        GdsReadCode code = GdsReadCode::Ok;
    };
    const Case cases[] = {
        {"units of 1 nm",
         [] { return GdsTestWriter("LIB", 1e-3, 1e-9).beginStructure("A").boundary(1, 0, kTriangle).endStructure().finish(); },
         [](const Library& lib, const GdsReadStatus&) {
             EXPECT_EQ(lib.precision, 1e-9);
             EXPECT_EQ(lib.dbu_in_user_units, 1e-3);
             EXPECT_EQ(lib.unit, 1e-6);
             // The last corner is 2000 database units of 1e-9 m, which is 2.0 in units of 1e-6 m,
             // and toDatabaseUnits() must lead back to the whole number 2000.
             const Polygon& p = *lib.cell_array.at(0)->polygon_array.at(0);
             expectPoints(p.point_array, {{0, 0}, {1, 0}, {1, 2}});
             EXPECT_EQ(lib.toDatabaseUnits(p.point_array[2].y), 2000);
         }},
        {"units of 0.1 nm",
         [] {
             return GdsTestWriter("LIB", 1e-4, 1e-10).beginStructure("A").boundary(1, 0, {{0, 0}, {12345, 0}, {0, -7}}).endStructure().finish();
         },
         [](const Library& lib, const GdsReadStatus&) {
             EXPECT_EQ(lib.precision, 1e-10);
             const Polygon& p = *lib.cell_array.at(0)->polygon_array.at(0);
             // With database units of 1e-10 m, 12345 units are 1.2345 micrometres and -7 units are
             // -0.0007.
             expectPoints(p.point_array, {{0, 0}, {1.2345, 0}, {0, -0.0007}});
             EXPECT_EQ(lib.toDatabaseUnits(p.point_array[1].x), 12345);
         }},
        {"boundary with and without its closing point",
         [] {
             return GdsTestWriter().beginStructure("A").boundary(1, 0, kTriangle, true).boundary(1, 0, kTriangle, false).endStructure().finish();
         },
         [](const Library& lib, const GdsReadStatus&) {
             const Cell& a = *lib.cell_array.at(0);
             ASSERT_EQ(a.polygon_array.size(), 2u);
             // The repeated first point is dropped, so a ring written with it and one written
             // without it both end up with three points.
             expectPoints(a.polygon_array[0]->point_array, {{0, 0}, {1, 0}, {1, 2}});
             expectPoints(a.polygon_array[1]->point_array,
                          {a.polygon_array[0]->point_array.begin(), a.polygon_array[0]->point_array.end()});
         }},
        {"boundary continued over two XY records, with its datatype and properties",
         [] {
             GdsTestWriter w;
             // Written as raw records because the split over two XY records is what matters here:
             // 0x08 opens the boundary, 0x0D and 0x0E carry layer and datatype, 0x10 holds points,
             // 0x2B and 0x2C form a property and 0x11 ends the element.
             w.beginStructure("A").record(0x08, 0).record(0x0D, 2, GdsTestWriter::int16s({7}));
             w.record(0x0E, 2, GdsTestWriter::int16s({3}));
             // The closing (0, 0) arrives in the second record while the point it repeats is in
             // the first, so it can be recognised only once the two have been joined.
             w.record(0x10, 3, GdsTestWriter::int32s({0, 0, 1000, 0})).record(0x10, 3, GdsTestWriter::int32s({1000, 2000, 0, 0}));
             // "1.5" has an odd length and is padded with a NUL to 4 bytes, while "ab" is even and
             // needs no padding. The check expects both stored exactly as written.
             w.record(0x2B, 2, GdsTestWriter::int16s({15})).record(0x2C, 6, GdsTestWriter::ascii("1.5"));
             w.record(0x2B, 2, GdsTestWriter::int16s({2})).record(0x2C, 6, "ab");
             return w.record(0x11, 0).endStructure().finish();
         },
         [](const Library& lib, const GdsReadStatus&) {
             const Polygon& p = *lib.cell_array.at(0)->polygon_array.at(0);
             expectPoints(p.point_array, {{0, 0}, {1, 0}, {1, 2}});
             EXPECT_EQ(tagLayer(p.tag), 7u);
             EXPECT_EQ(tagDatatype(p.tag), 3u);
             ASSERT_NE(getGdsProperty(p.properties, 15), nullptr);
             EXPECT_EQ(*getGdsProperty(p.properties, 15), std::string("1.5\0", 4));  // the NUL pad is kept
             EXPECT_EQ(*getGdsProperty(p.properties, 2), "ab");
             EXPECT_EQ(getGdsProperty(p.properties, 3), nullptr);
         }},
        {"BOX becomes a polygon on its box type",
         [] { return GdsTestWriter().beginStructure("A").box(4, 9, {-1000, -2000}, {3000, 4000}).endStructure().finish(); },
         [](const Library& lib, const GdsReadStatus&) {
             const Polygon& p = *lib.cell_array.at(0)->polygon_array.at(0);
             // The two corners given to the writer come back as four points, counterclockwise from
             // the lower left. The box type 9 takes the place of the datatype in the tag.
             expectPoints(p.point_array, {{-1, -2}, {3, -2}, {3, 4}, {-1, 4}});
             EXPECT_EQ(p.tag, makeTag(4, 9));
             const BoundingBox box = p.bounding_box();
             EXPECT_EQ(box.min, (Vec2{-1, -2}));
             EXPECT_EQ(box.max, (Vec2{3, 4}));
         }},
        {"SREF with magnification, rotation and reflection",
         [] {
             return GdsTestWriter()
                 .beginStructure("B").boundary(1, 0, kTriangle).endStructure()
                 .beginStructure("A").sref("B", {-5000, 7000}, GdsPlacement{true, 2.5, 90.0}, {{3, "x"}}).endStructure()
                 .finish();
         },
         [](const Library& lib, const GdsReadStatus&) {
             const Reference& ref = *cellNamed(lib, "A").reference_array.at(0);
             EXPECT_EQ(ref.type, ReferenceType::Cell);
             // B is written first and is therefore cell 0. The resolved reference must point at
             // the cell object owned by this library and still carry its name.
             EXPECT_EQ(ref.cell, lib.cell_array.at(0).get());
             EXPECT_EQ(ref.name, "B");
             EXPECT_EQ(ref.origin, (Vec2{-5, 7}));
             // The stream holds the angle in degrees and the library in radians, so 90 becomes pi
             // / 2. The magnification is a plain ratio and is not scaled by the units.
             EXPECT_DOUBLE_EQ(ref.rotation, std::numbers::pi / 2);
             EXPECT_EQ(ref.magnification, 2.5);
             EXPECT_TRUE(ref.x_reflection);
             EXPECT_EQ(ref.repetition->type, RepetitionType::None);
             ASSERT_NE(getGdsProperty(ref.properties, 3), nullptr);
         }},
        {"axis-aligned AREF is rectangular",
         [] {
             return GdsTestWriter()
                 .beginStructure("B").boundary(1, 0, kTriangle).endStructure()
                 .beginStructure("A").aref("B", 3, 2, {100, 200}, {100 + 3 * 500, 200}, {100, 200 - 2 * 700}).endStructure()
                 .finish();
         },
         [](const Library& lib, const GdsReadStatus&) {
             const Reference& ref = *cellNamed(lib, "A").reference_array.at(0);
             EXPECT_EQ(ref.origin, (Vec2{0.1, 0.2}));
             EXPECT_EQ(ref.repetition->type, RepetitionType::Rectangular);
             EXPECT_EQ(ref.repetition->columns, 3u);
             EXPECT_EQ(ref.repetition->rows, 2u);
             EXPECT_DOUBLE_EQ(ref.repetition->spacing.x, 0.5);
             EXPECT_DOUBLE_EQ(ref.repetition->spacing.y, -0.7);
         }},
        {"AREF turned by 90 degrees is a regular lattice",
         [] {
             return GdsTestWriter()
                 .beginStructure("B").boundary(1, 0, kTriangle).endStructure()
                 .beginStructure("A")
                 .aref("B", 3, 2, {100, 200}, {100, 200 + 3 * 500}, {100 - 2 * 700, 200}, GdsPlacement{false, 1.0, 90.0})
                 .endStructure()
                 .finish();
         },
         [](const Library& lib, const GdsReadStatus&) {
             const Reference& ref = *cellNamed(lib, "A").reference_array.at(0);
             // Here the column step runs along y and the row step along x, which one x and one y
             // spacing cannot express, so the array is kept as two vectors: (0, 1500) / 3 gives
             // (0, 0.5) and (-1400, 0) / 2 gives (-0.7, 0).
             EXPECT_EQ(ref.repetition->type, RepetitionType::Regular);
             EXPECT_EQ(ref.repetition->columns, 3u);
             EXPECT_EQ(ref.repetition->rows, 2u);
             EXPECT_DOUBLE_EQ(ref.repetition->v1.x, 0.0);
             EXPECT_DOUBLE_EQ(ref.repetition->v1.y, 0.5);
             EXPECT_DOUBLE_EQ(ref.repetition->v2.x, -0.7);
             EXPECT_DOUBLE_EQ(ref.repetition->v2.y, 0.0);
             EXPECT_DOUBLE_EQ(ref.rotation, std::numbers::pi / 2);
         }},
        {"skewed AREF is a regular lattice",
         [] {
             return GdsTestWriter()
                 .beginStructure("B").boundary(1, 0, kTriangle).endStructure()
                 .beginStructure("A").aref("B", 2, 4, {0, 0}, {1000, 200}, {-400, 4000}).endStructure()
                 .finish();
         },
         [](const Library& lib, const GdsReadStatus&) {
             const Repetition& rep = *cellNamed(lib, "A").reference_array.at(0)->repetition;
             EXPECT_EQ(rep.type, RepetitionType::Regular);
             // (1000, 200) over 2 columns is (500, 100) units, and (-400, 4000) over 4 rows is
             // (-100, 1000). Neither step follows an axis, so both components of each vector have
             // to survive.
             EXPECT_DOUBLE_EQ(rep.v1.x, 0.5);
             EXPECT_DOUBLE_EQ(rep.v1.y, 0.1);
             EXPECT_DOUBLE_EQ(rep.v2.x, -0.1);
             EXPECT_DOUBLE_EQ(rep.v2.y, 1.0);
         }},
        {"PATH and TEXT are kept",
         [] {
             return GdsTestWriter()
                 .beginStructure("A")
                 .path(5, 1, {{0, 0}, {4000, 0}, {4000, 3000}}, 250, 2, {{7, "net"}})
                 .text(6, 2, {1500, -2500}, "VDD", GdsPlacement{false, 0.5, 45.0})
                 .endStructure()
                 .finish();
         },
         [](const Library& lib, const GdsReadStatus&) {
             const Cell& a = *lib.cell_array.at(0);
             // A path stays a centre line with a width and is not turned into an outline, so the
             // polygon array remains empty. The width is a length and is scaled like a coordinate:
             // 250 units become 0.25.
             EXPECT_TRUE(a.polygon_array.empty());
             ASSERT_EQ(a.path_array.size(), 1u);
             const Path& path = *a.path_array[0];
             expectPoints(path.point_array, {{0, 0}, {4, 0}, {4, 3}});
             EXPECT_DOUBLE_EQ(path.style->width, 0.25);
             EXPECT_EQ(path.style->path_type, 2);
             EXPECT_EQ(path.tag, makeTag(5, 1));
             EXPECT_EQ(path.style->tolerance, 1e-3);
             ASSERT_NE(getGdsProperty(path.properties, 7), nullptr);
             ASSERT_EQ(a.label_array.size(), 1u);
             const Label& label = *a.label_array[0];
             EXPECT_EQ(label.text, "VDD");
             EXPECT_EQ(label.origin, (Vec2{1.5, -2.5}));
             EXPECT_EQ(label.tag, makeTag(6, 2));
             EXPECT_EQ(label.magnification, 0.5);
             EXPECT_DOUBLE_EQ(label.rotation, std::numbers::pi / 4);
         }},
        {"a reference to a missing cell stays by name",
         [] { return GdsTestWriter().beginStructure("A").sref("GHOST", {0, 0}).sref("GHOST", {5, 0}).endStructure().finish(); },
         [](const Library& lib, const GdsReadStatus& status) {
             EXPECT_EQ(status.code, GdsReadCode::MissingReference);
             EXPECT_TRUE(status.isWarning());
             EXPECT_NE(status.message.find("\"GHOST\""), std::string::npos) << status.message;
             // An unresolved reference stays in the cell as type Name with a null cell pointer, so
             // code that follows ref.cell has to look at the type first. The second of the two is
             // checked to show that repeats are kept as well.
             const Reference& ref = *lib.cell_array.at(0)->reference_array.at(1);
             EXPECT_EQ(ref.type, ReferenceType::Name);
             EXPECT_EQ(ref.name, "GHOST");
             EXPECT_EQ(ref.cell, nullptr);
         },
         GdsReadCode::MissingReference},
        {"library name and cells in file order",
         [] {
             return GdsTestWriter("Layout_Engine.db").beginStructure("Z").endStructure().beginStructure("A").endStructure().finish();
         },
         [](const Library& lib, const GdsReadStatus&) {
             EXPECT_EQ(lib.name, "Layout_Engine.db");
             ASSERT_EQ(lib.cell_array.size(), 2u);
             // Z was written before A, so sorted cells would fail here.
             EXPECT_EQ(lib.cell_array[0]->name, "Z");
             EXPECT_EQ(lib.cell_array[1]->name, "A");
             EXPECT_TRUE(lib.rawcell_array.empty());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Read r = readBytes(c.write());
        EXPECT_EQ(r.status.code, c.code) << r.status.message;
        // Runs even when the status code was wrong, because the comparison above does not stop the
        // test. An ASSERT inside a check leaves only that lambda, and the remaining rows still
        // run.
        c.check(r.library, r.status);
    }
}

// A whole stream and what reading it must give.
struct StreamCase {
    const char* name;
    std::string bytes;
    GdsReadCode code;
    // A piece of text that the status message has to contain, so a row also shows that the read
    // stopped for the intended reason and not for another one with the same code.
    const char* inMessage;
};

// A small stream with every kind of element, for the damage tests.
std::string sampleStream() {
    // Gives two cells, B and then A, where A holds two references. The stream ends with ENDSTR and
    // ENDLIB, 4 bytes each, and other tests rely on those last 8 bytes to insert records.
    return GdsTestWriter()
        .beginStructure("B")
        .boundary(1, 0, kTriangle, true, {{15, "1.5"}})
        .path(2, 0, {{0, 0}, {100, 0}}, 10)
        .text(3, 0, {0, 0}, "T")
        .box(4, 0, {0, 0}, {10, 10})
        .endStructure()
        .beginStructure("A")
        .sref("B", {1, 2}, GdsPlacement{true, 2.0, 90.0})
        .aref("B", 2, 3, {0, 0}, {200, 0}, {0, 300})
        .endStructure()
        .finish();
}

TEST(GdsReader, EveryTruncationFailsWithAnEmptyLibrary) {
    const std::string full = sampleStream();
    // The whole stream must read without complaint first; otherwise the failures below could come
    // from the sample and not from the cut.
    ASSERT_EQ(readBytes(full).status.code, GdsReadCode::Ok);
    // Takes every proper prefix, so cuts fall on record borders as well as inside headers and
    // payloads. Even the longest one, a single byte short, must leave no cells behind.
    for (std::size_t length = 0; length < full.size(); ++length) {
        const Read r = readBytes(full.substr(0, length));
        EXPECT_TRUE(r.status.isFailure()) << "length " << length << ": " << r.status.message;
        EXPECT_TRUE(r.library.cell_array.empty()) << "length " << length;
    }
    // Ten bytes cover ENDLIB, ENDSTR and the second half of the 4-byte ENDEL before them, so this
    // cut falls inside a record header.
    const Read r = readBytes(full.substr(0, full.size() - 10));
    EXPECT_EQ(r.status.code, GdsReadCode::Truncated);
    EXPECT_NE(r.status.message.find("truncated"), std::string::npos) << r.status.message;
}

TEST(GdsReader, RefusesMalformedStreams) {
    const GdsTestWriter head;  // HEADER, BGNLIB, LIBNAME, UNITS
    // A fresh writer starts with the same head, so cutting off that many bytes leaves just the
    // BGNSTR and STRNAME records of an open structure A.
    const std::string structure = GdsTestWriter().beginStructure("A").bytes().substr(head.bytes().size());
    // The length is given because the text contains NUL bytes, at the first of which a plain
    // literal would end. The same holds for the other raw records in this test.
    const std::string endStr("\x00\x04\x07\x00\x00\x04\x04\x00", 8);  // ENDSTR, ENDLIB
    // Wraps element records in an otherwise valid stream and adds the ENDEL and everything after
    // it, so the records passed in are the only thing wrong.
    const auto element = [&](const std::string& records) {
        return head.bytes() + structure + records + std::string("\x00\x04\x11\x00", 4) + endStr;
    };
    // Yields the bytes of one record alone: it is written behind the head of a new writer and the
    // head is then cut away.
    const auto rec = [](std::uint8_t type, std::uint8_t dataType, const std::string& payload) {
        GdsTestWriter w;
        const std::size_t before = w.bytes().size();
        return w.record(type, dataType, payload).bytes().substr(before);
    };
    const std::string layer = rec(0x0D, 2, GdsTestWriter::int16s({1}));
    const std::string triangle = rec(0x10, 3, GdsTestWriter::int32s({0, 0, 10, 0, 10, 10, 0, 0}));
    // UNITS is the last record of the head and takes 20 bytes, a 4-byte header and two 8-byte
    // reals, which is why two rows cut 20 bytes off. The record with length 0xFFF0 claims 65520
    // bytes, of which 65516 follow the header, but only 3 are there. The row with a missing ENDEL
    // leaves out the element() helper because that would add one, so ENDSTR turns up while the
    // boundary is still open.
    const StreamCase cases[] = {
        {"empty input", "", GdsReadCode::Truncated, "empty"},
        {"not a stream", "PK\x03\x04 a zip file", GdsReadCode::MalformedStructure, "not a GDSII stream"},
        {"record shorter than its header", head.bytes() + std::string("\x00\x02\x05\x02", 4), GdsReadCode::MalformedRecord,
         "shorter than its 4-byte header"},
        {"record longer than the file", head.bytes() + std::string("\xFF\xF0\x05\x02", 4) + "abc", GdsReadCode::Truncated,
         "needs 65516 bytes"},
        {"no ENDLIB", head.bytes(), GdsReadCode::Truncated, "no ENDLIB"},
        {"ends inside a structure", head.bytes() + structure, GdsReadCode::Truncated, "inside structure \"A\""},
        {"no UNITS", head.bytes().substr(0, head.bytes().size() - 20) + structure, GdsReadCode::InvalidUnits, "no UNITS"},
        {"zero database unit",
         head.bytes().substr(0, head.bytes().size() - 20) + rec(0x03, 5, GdsTestWriter::real8(1e-3) + GdsTestWriter::real8(0.0)) +
             structure,
         GdsReadCode::InvalidUnits, "must both be positive"},
        {"XY of 7 bytes", element(rec(0x08, 0, "") + layer + rec(0x10, 3, "1234567")), GdsReadCode::MalformedRecord,
         "not a multiple of 8"},
        {"LAYER with the wrong data type", element(rec(0x08, 0, "") + rec(0x0D, 3, GdsTestWriter::int32s({1})) + triangle),
         GdsReadCode::MalformedRecord, "data type 3 where 2 belongs"},
        {"SREF with two points",
         element(rec(0x0A, 0, "") + rec(0x12, 6, GdsTestWriter::ascii("A")) + rec(0x10, 3, GdsTestWriter::int32s({0, 0, 1, 1}))),
         GdsReadCode::MalformedRecord, "XY holds 2 points, the element needs 1"},
        {"AREF without rows",
         element(rec(0x0B, 0, "") + rec(0x12, 6, GdsTestWriter::ascii("A")) + rec(0x13, 2, GdsTestWriter::int16s({3, 0})) +
                 rec(0x10, 3, GdsTestWriter::int32s({0, 0, 3, 0, 0, 0}))),
         GdsReadCode::MalformedRecord, "at least one column and one row"},
        {"BOUNDARY without LAYER", element(rec(0x08, 0, "") + triangle), GdsReadCode::MalformedStructure, "has no LAYER record"},
        {"LAYER twice", element(rec(0x08, 0, "") + layer + layer + triangle), GdsReadCode::MalformedStructure, "appears twice"},
        {"COLROW in a BOUNDARY", element(rec(0x08, 0, "") + layer + rec(0x13, 2, GdsTestWriter::int16s({1, 1})) + triangle),
         GdsReadCode::MalformedStructure, "does not belong in a BOUNDARY"},
        {"missing ENDEL", head.bytes() + structure + rec(0x08, 0, "") + layer + triangle + endStr,
         GdsReadCode::MalformedStructure, "ENDSTR"},
        {"PROPVALUE without PROPATTR", element(rec(0x08, 0, "") + layer + triangle + rec(0x2C, 6, "15")),
         GdsReadCode::MalformedStructure, "without a PROPATTR"},
        {"element outside a structure", head.bytes() + rec(0x08, 0, "") + endStr, GdsReadCode::MalformedStructure,
         "belongs inside a structure"},
        {"BGNSTR without STRNAME", head.bytes() + rec(0x05, 2, GdsTestWriter::int16s({0})) + rec(0x08, 0, ""),
         GdsReadCode::MalformedStructure, "STRNAME must follow BGNSTR"},
    };
    for (const StreamCase& c : cases) {
        const Read r = readBytes(c.bytes);
        EXPECT_EQ(r.status.code, c.code) << c.name << ": " << r.status.message;
        // The library must be empty for every row, even for those where a structure had already
        // been opened when the fault was met.
        EXPECT_TRUE(r.library.cell_array.empty()) << c.name;
        EXPECT_NE(r.status.message.find(c.inMessage), std::string::npos) << c.name << ": " << r.status.message;
    }
}

TEST(GdsReader, WarningsKeepTheWholeLibrary) {
    const std::string stream = sampleStream();
    // The unknown record goes in 8 bytes before the end, between the last element and ENDSTR, so
    // it lies inside structure A. Its length of 6 covers the header and 2 bytes of payload, which
    // the reader has to step over to find ENDSTR.
    const StreamCase cases[] = {
        {"zero padding after ENDLIB", stream + std::string(1354, '\0'), GdsReadCode::Ok, ""},
        {"data after ENDLIB", stream + std::string(6, '\0') + "junk", GdsReadCode::TrailingData, "not zero padding"},
        {"an unknown record inside a structure",
         stream.substr(0, stream.size() - 8) + std::string("\x00\x06\x45\x02\x00\x01", 6) + stream.substr(stream.size() - 8),
         GdsReadCode::UnsupportedRecord, "1 0x45 record"},
    };
    for (const StreamCase& c : cases) {
        const Read r = readBytes(c.bytes);
        EXPECT_EQ(r.status.code, c.code) << c.name << ": " << r.status.message;
        EXPECT_NE(r.status.message.find(c.inMessage), std::string::npos) << c.name << ": " << r.status.message;
        // Stops the test on a wrong cell count, since the next line indexes cell 1, which is A
        // with its SREF and AREF.
        ASSERT_EQ(r.library.cell_array.size(), 2u) << c.name;
        EXPECT_EQ(r.library.cell_array[1]->reference_array.size(), 2u) << c.name;
    }
}

TEST(GdsReader, DuplicateNamesAndNodesWarn) {
    GdsTestWriter w;
    w.beginStructure("B").boundary(1, 0, kTriangle).endStructure();
    w.beginStructure("B").boundary(2, 0, kTriangle).endStructure();
    w.beginStructure("A").sref("B", {0, 0});
    // Writes a NODE element by hand: 0x15 opens it, then come its layer, its node type in 0x2A and
    // one point. The reader counts it for the message and stores nothing.
    w.record(0x15, 0).record(0x0D, 2, GdsTestWriter::int16s({1})).record(0x2A, 2, GdsTestWriter::int16s({0}));
    w.record(0x10, 3, GdsTestWriter::int32s({0, 0})).record(0x11, 0);
    const Read r = readBytes(w.endStructure().finish());
    // Two things are worth a warning here but the status has a single code. The unsupported record
    // decides the code, while the message must mention both findings.
    EXPECT_EQ(r.status.code, GdsReadCode::UnsupportedRecord) << r.status.message;
    EXPECT_NE(r.status.message.find("1 NODE element"), std::string::npos) << r.status.message;
    EXPECT_NE(r.status.message.find("names used twice: 1 (first \"B\")"), std::string::npos) << r.status.message;
    ASSERT_EQ(r.library.cell_array.size(), 3u);
    // Both structures named B are kept, which makes three cells, and the reference resolves to the
    // second of them: the later definition wins.
    EXPECT_EQ(r.library.cell_array[2]->reference_array.at(0)->cell, r.library.cell_array[1].get());
}

TEST(GdsReader, RefusesBadArgumentsAndMissingFiles) {
    // NaN is listed because every ordered comparison with it is false, so a check that only
    // rejects unit <= 0 would let it through.
    for (double unit : {0.0, -1e-6, std::numeric_limits<double>::quiet_NaN()}) {
        GdsReadStatus status;
        readGdsBytes(sampleStream(), unit, 1e-3, status);
        EXPECT_EQ(status.code, GdsReadCode::InvalidArgument) << unit;
    }
    tvtest::TempDir dir;
    GdsReadStatus status;
    const Library lib = readGds(dir / "absent.gds", 1e-6, 1e-3, status);
    EXPECT_EQ(status.code, GdsReadCode::FileOpenFailed);
    EXPECT_NE(status.message.find("absent.gds"), std::string::npos) << status.message;
    readGds(dir.path(), 1e-6, 1e-3, status);  // a folder opens but cannot be read
    // Only a failure is asked for, not a particular code, since the folder opens and the error
    // comes from the read.
    EXPECT_TRUE(status.isFailure()) << status.message;
}

TEST(GdsReader, FileAndBufferReadsAgreeAcrossBufferRefills) {
    GdsTestWriter w;
    w.beginStructure("BIG");
    for (int i = 0; i < 40000; ++i) {  // about 2.6 MB, so records straddle the 1 MiB read buffer
        // The property holds the element's own number, so a lost, doubled or swapped element shows
        // up as a difference at its index.
        w.boundary(i % 7, 0, {{i, 0}, {i + 10, 0}, {i + 10, 10 + i % 13}, {i, 10}}, true, {{15, std::to_string(i)}});
    }
    const std::string bytes = w.endStructure().finish() + std::string(100, '\0');
    tvtest::TempDir dir;
    tvtest::writeGdsFile(dir / "big.gds", bytes);
    GdsReadStatus fileStatus;
    const Library fromFile = readGds(dir / "big.gds", 1e-6, 1e-3, fileStatus);
    const Read fromBuffer = readBytes(bytes);
    ASSERT_EQ(fileStatus.code, GdsReadCode::Ok) << fileStatus.message;
    ASSERT_EQ(fromBuffer.status.code, GdsReadCode::Ok) << fromBuffer.status.message;
    const auto& a = fromFile.cell_array.at(0)->polygon_array;
    const auto& b = fromBuffer.library.cell_array.at(0)->polygon_array;
    ASSERT_EQ(a.size(), 40000u);
    ASSERT_EQ(b.size(), a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i]->point_array, b[i]->point_array) << i;
        ASSERT_EQ(a[i]->tag, b[i]->tag) << i;
        ASSERT_EQ(*getGdsProperty(a[i]->properties, 15), *getGdsProperty(b[i]->properties, 15)) << i;
    }

    // Pulled in pieces of odd sizes, so records straddle every refill: the
    // same library, the bytes read told rising as it goes, and a cut stream
    // fails as its in-memory read does.
    for (const std::size_t piece : {std::size_t(1), std::size_t(4093), std::size_t(1) << 20}) {
        SCOPED_TRACE(piece);
        for (const std::string& input : {bytes, bytes.substr(0, bytes.size() / 2)}) {
            std::size_t at = 0;
            const GdsPull pull = [&](std::uint8_t* out, std::size_t size) {
                // Delivers at most one piece and never more than is asked for or left. At the end
                // of the input it returns 0, which is how the reader learns that no more data
                // follows.
                const std::size_t n = std::min({size, piece, input.size() - at});
                std::memcpy(out, input.data() + at, n);
                at += n;
                return n;
            };
            std::vector<std::uint64_t> told;
            GdsReadStatus status;
            // The last argument is told how many bytes have been read so far. The values are
            // collected and must not go down or exceed the input size.
            const Library pulled = readGdsPulled(pull, 1e-6, 1e-3, status, [&](std::uint64_t read) { told.push_back(read); });
            const Read expected = readBytes(input);
            EXPECT_EQ(status.code, expected.status.code);
            EXPECT_EQ(status.message, expected.status.message);
            ASSERT_EQ(pulled.cell_array.size(), expected.library.cell_array.size());
            // Only the complete stream has a cell to look into. The halved one fails and leaves
            // the library empty, so at(0) would throw.
            if (input.size() == bytes.size()) {
                const auto& c = pulled.cell_array.at(0)->polygon_array;
                ASSERT_EQ(c.size(), a.size());
                for (std::size_t i = 0; i < c.size(); ++i) ASSERT_EQ(c[i]->point_array, a[i]->point_array) << i;
            }
            ASSERT_GE(told.size(), 10u);
            EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
            EXPECT_LE(told.back(), input.size());
        }
    }
}

TEST(GdsReader, ReadsThroughTheCallersDescriptorAndLeavesItOpen) {
    tvtest::TempDir dir;
    tvtest::writeGdsFile(dir / "a.gds", sampleStream());
    const int fd = ::open((dir / "a.gds").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    GdsReadStatus status;
    const Library lib = readGdsDescriptor(fd, 1e-6, 1e-3, status);
    EXPECT_EQ(status.code, GdsReadCode::Ok) << status.message;
    const Read expected = readBytes(sampleStream());
    ASSERT_EQ(lib.cell_array.size(), expected.library.cell_array.size());
    EXPECT_EQ(lib.cell_array.at(0)->name, expected.library.cell_array.at(0)->name);
    // F_GETFD returns the descriptor's flags, or -1 if it has been closed, so this shows both that
    // it is open and that its close-on-exec flag is untouched.
    EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC) << "the caller's descriptor must stay open";
    // The read moves the descriptor's own offset and leaves it at the end of the file. A caller
    // who wants to read the file again has to seek back first.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(sampleStream().size()));

    // Read again from where the first read ended: nothing is left.
    readGdsDescriptor(fd, 1e-6, 1e-3, status);
    EXPECT_EQ(status.code, GdsReadCode::Truncated) << status.message;
    ::close(fd);

    // A negative descriptor is reported as a failure to open, the same code as for a file that
    // does not exist.
    readGdsDescriptor(-1, 1e-6, 1e-3, status);
    EXPECT_EQ(status.code, GdsReadCode::FileOpenFailed) << status.message;
}

// The stop check is asked once per 4096 records: never stopping reads the
// same library as no check; a stop ends the read with nothing kept.
TEST(GdsReader, AStopCheckEndsTheDescriptorReadWithNothingKept) {
    tvtest::TempDir dir;
    GdsTestWriter w;
    w.beginStructure("LEAF");
    // Each boundary takes five records: BOUNDARY, LAYER, DATATYPE, XY and ENDEL. The 2000 of them
    // give 10000 records, enough for asks at 4096 and 8192 but not for a third at 12288.
    for (int i = 0; i < 2000; ++i) w.boundary(1, 0, {{0, 0}, {i + 1, 0}, {i + 1, 1}, {0, 1}});
    w.endStructure().beginStructure("TOP").sref("LEAF", {5, 5}, {true, 2.0, 90.0});
    const std::string stream = w.aref("LEAF", 2, 3, {0, 0}, {8000, 0}, {0, 9000}).endStructure().finish();
    tvtest::writeGdsFile(dir / "a.gds", stream);
    const Read expected = readBytes(stream);
    ASSERT_EQ(expected.status.code, GdsReadCode::Ok) << expected.status.message;
    struct Case {
        int stopAtAsk;  // 0: never
        GdsReadCode code;
        std::size_t cells;
    };
    // Stopping at the second ask comes after more than 1600 boundaries have been read, so it shows
    // that a long partial result is dropped too. The row with 0 never stops, because the count is
    // already at least 1 when it is compared.
    for (const Case c : {Case{0, GdsReadCode::Ok, 2}, Case{1, GdsReadCode::Cancelled, 0},
                         Case{2, GdsReadCode::Cancelled, 0}}) {
        SCOPED_TRACE(c.stopAtAsk);
        const int fd = ::open((dir / "a.gds").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        int asks = 0;
        GdsReadStatus status;
        const Library library = readGdsDescriptor(fd, 1e-6, 1e-3, status, [&] {
            ++asks;
            return asks == c.stopAtAsk;
        });
        ::close(fd);
        EXPECT_EQ(status.code, c.code) << status.message;
        ASSERT_EQ(library.cell_array.size(), c.cells);
        // About 10000 records: two asks, the stop ends the read at once.
        EXPECT_EQ(asks, c.stopAtAsk == 0 ? 2 : c.stopAtAsk);
        if (c.cells != 0) {
            EXPECT_EQ(library.cell_array.at(0)->polygon_array.size(), 2000u);
            EXPECT_EQ(library.cell_array.at(1)->reference_array.size(), 2u);
        }
    }
}

TEST(GdsReader, DatabaseUnitsComeBackExactly) {
    // The units of the real files, including ones that are not exactly 1 nm.
    const double units[] = {1e-9, 5e-10, 5e-9, 1e-12, 1.0000000000000005e-9, 9.999999999999999e-10, 1e-10};
    const std::int32_t extremes[] = {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), -1, 1,
                                     123456789, -987654321};
    for (double metres : units) {
        GdsTestWriter w("LIB", metres / 1e-6, metres);
        w.beginStructure("B").endStructure().beginStructure("A");
        std::vector<GdsPoint> points;
        // -1 - v maps the int32 range onto itself and swaps its two limits, so each y fits in 32
        // bits again. Plain negation would have no result for the smallest value.
        for (std::int32_t v : extremes) points.push_back({v, static_cast<std::int32_t>(-1 - std::int64_t{v})});
        w.boundary(1, 0, points, false);
        // Column and row deltas of 2^32 - 1 that 3 and 7 do not divide.
        w.aref("B", 3, 7, {extremes[0], extremes[1]}, {extremes[1], extremes[1]}, {extremes[0], extremes[0]});
        const Read r = readBytes(w.endStructure().finish());
        ASSERT_EQ(r.status.code, GdsReadCode::Ok) << r.status.message;
        const Cell& a = cellNamed(r.library, "A");
        const Polygon& polygon = *a.polygon_array.at(0);
        for (std::size_t i = 0; i < points.size(); ++i) {
            EXPECT_EQ(r.library.toDatabaseUnits(polygon.point_array[i].x), points[i].x) << metres;
            EXPECT_EQ(r.library.toDatabaseUnits(polygon.point_array[i].y), -1 - std::int64_t{points[i].x}) << metres;
        }
        const Repetition& rep = *a.reference_array.at(0)->repetition;
        ASSERT_EQ(rep.type, RepetitionType::Rectangular);
        // Multiplying the step by the count must lead back to the whole distance. max - min is
        // 4294967295, which does not fit in 32 bits, so both the reader's subtraction and the
        // result need a wider type.
        EXPECT_EQ(r.library.toDatabaseUnits(3 * rep.spacing.x), 4294967295LL) << metres;
        EXPECT_EQ(r.library.toDatabaseUnits(7 * rep.spacing.y), -4294967295LL) << metres;
    }
    Library lib;
    lib.precision = 1e-9;
    // A value that is not a whole number of database units gives no result instead of a rounded
    // one, and neither does one that is infinite or too large. Callers have to test the optional
    // unless they know the value came from a read.
    EXPECT_FALSE(lib.toDatabaseUnits(0.0005).has_value());  // half a database unit
    EXPECT_FALSE(lib.toDatabaseUnits(std::numeric_limits<double>::infinity()).has_value());
    EXPECT_FALSE(lib.toDatabaseUnits(1e300).has_value());
}

TEST(GdsReader, DecodesEightByteReals) {
    struct Case {
        std::uint64_t bits;
        double value;
        bool writtenSo;  // the test writer encodes value as these bits
    };
    // The top bit is the sign, the next 7 bits are a power of 16 offset by 64, and the other 56
    // bits are a fraction. 0x41 followed by 0x10 gives 16 * 1/16 = 1.0, and 0xC1 with 0x28 gives
    // -(16 * 40/256) = -2.5. The smallest magnitude is 16^-64 * 2^-56 = 2^-312.
    const Case cases[] = {
        {0x4110000000000000, 1.0, true},
        {0xC128000000000000, -2.5, true},
        {0x0000000000000000, 0.0, true},
        {0x3944B82FA09B5A54, 1e-9, true},
        {0x3E4189374BC6A7EF, 1e-3, false},  // truncated mantissas of other writers
        {0x3944B82FA09B5A51, 9.999999999999999e-10, false},
        {0x7FFFFFFFFFFFFFFF, 7.237005577332262e+75, false},  // largest and smallest magnitudes
        {0x0000000000000001, 0x1p-312, false},
    };
    for (const Case& c : cases) {
        std::uint8_t bytes[8];
        // Puts the most significant byte first, as in the stream, whatever the byte order of the
        // machine: i = 0 shifts by 56 and i = 7 by 0.
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(c.bits >> (56 - 8 * i));
        EXPECT_EQ(decodeGdsReal8(bytes), c.value) << std::hex << c.bits;
        // The fraction has 56 bits and a double only 53, so several bit patterns can decode to the
        // same value. Encoding is therefore checked only in the rows whose bits the writer itself
        // produces.
        if (c.writtenSo) {
            EXPECT_EQ(GdsTestWriter::real8(c.value), std::string(reinterpret_cast<const char*>(bytes), 8)) << c.value;
        }
    }
}

}  // namespace
