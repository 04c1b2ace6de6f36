// The alignment of a natively loaded GDS file with its source ordinals: the
// verdicts of the record scan on small files, the checks of the groups
// against the index, the catalog validation, and the scan over real files
// cut and damaged at random.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "CanvasGdsFixtures.h"
#include "GdsTestLayouts.h"
#include "GdsTestWriter.h"
#include "TestSupport.h"
#include "canvas/DisplayIdentity.h"
#include "canvas/NativeSourceAlignment.h"
#include "platform/gdsii/GdsRecords.h"
#include "platform/klayout/Polygon.h"
#include "platform/klayout/RecursiveShapeIterator.h"
#include "platform/klayout/view/CellView.h"

namespace {

namespace fs = std::filesystem;
using canvastest::NativeGds;
using tvtest::GdsPlacement;
using tvtest::GdsPoint;
using tvtest::GdsTestWriter;
using RT = tv::gdsii::GdsRecordType;
using DT = tv::gdsii::GdsDataType;

// The points are listed without repeating the first one, unlike the closed list in RawElement::xy.
// The two polygons have different bounding boxes, (0,0;1000,1000) and (2000,0;3000,800), and the
// tests rely on this to tell them apart by box alone.
const std::vector<GdsPoint> kSquare = {{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}};
const std::vector<GdsPoint> kTriangle = {{2000, 0}, {3000, 0}, {2000, 800}};

std::uint8_t code(RT type) { return static_cast<std::uint8_t>(type); }
std::uint8_t code(DT type) { return static_cast<std::uint8_t>(type); }

// A BOUNDARY written record by record, so that one record can be malformed.
struct RawElement {
    // The defaults describe a well-formed triangle on 1/0 with the corners of kTriangle. The type
    // byte and the payload of a record are separate fields, so a case can change one and leave the
    // other: Int32 as layerType with the default payload gives a four-byte type over two bytes of
    // data.
    std::uint8_t layerType = code(DT::Int16);
    std::string layer = GdsTestWriter::int16s({1});
    std::uint8_t datatypeRecord = code(RT::Datatype);
    std::uint8_t datatypeType = code(DT::Int16);
    std::string datatype = GdsTestWriter::int16s({0});
    std::uint8_t xyType = code(DT::Int32);
    std::string xy = GdsTestWriter::int32s({2000, 0, 3000, 0, 2000, 800, 2000, 0});
    // attr and value are paired by index. Where value is the shorter list, writeRaw emits the
    // PROPATTR with no PROPVALUE after it.
    std::vector<std::pair<std::uint8_t, std::string>> attr;  // PROPATTR (type, payload)
    std::vector<std::pair<std::uint8_t, std::string>> value;  // PROPVALUE (type, payload)
    std::uint8_t element = code(RT::Boundary);
};

void writeRaw(GdsTestWriter& w, const RawElement& e) {
    w.record(e.element, code(DT::NoData));
    w.record(code(RT::Layer), e.layerType, e.layer);
    w.record(e.datatypeRecord, e.datatypeType, e.datatype);
    w.record(code(RT::Xy), e.xyType, e.xy);
    for (std::size_t i = 0; i < e.attr.size(); ++i) {
        w.record(code(RT::PropAttr), e.attr[i].first, e.attr[i].second);
        if (i < e.value.size()) w.record(code(RT::PropValue), e.value[i].first, e.value[i].second);
    }
    w.record(code(RT::EndEl), code(DT::NoData));
}

// TOP: a square on 1/0, then the given triangle element, then a box on 2/0.
std::string topWith(const RawElement& triangle) {
    // The triangle stands between two intact elements, so a fault in it is met in the middle of a
    // structure, with one element already read and another still to come.
    GdsTestWriter w;
    w.beginStructure("TOP").boundary(1, 0, kSquare);
    writeRaw(w, triangle);
    w.box(2, 0, {0, 0}, {500, 500}).endStructure();
    return w.finish();
}

// The flag and the catalog stay together so that a test can check both halves of the answer:
// success with the expected ordinals, or failure with nothing left in the catalog.
struct Alignment {
    bool ok = false;
    NativeShapeCatalog catalog;
};

// The index and the layout come from gds, while the records are scanned from a path that may be
// another file. That split lets a test set one file's bytes against another file's layout.
Alignment align(const NativeGds& gds, const fs::path& scanned, QByteArray hash = {}) {
    Alignment a;
    // An omitted hash is replaced by that of the scanned file itself, so a refusal then comes from
    // the contents and not from the hash. A test that needs a truly empty hash must call
    // rebuildNativeSourceAlignment directly.
    if (hash.isEmpty()) hash = sourceFileSha256(scanned.string());
    a.ok = rebuildNativeSourceAlignment(*gds.index, *gds.layout, *gds.top, scanned.string(), hash, a.catalog);
    return a;
}

// Ordinal of each catalogued shape, keyed by the polygon it draws.
std::multimap<db::Box, std::int64_t> ordinalsByBox(const NativeShapeCatalog& catalog) {
    // A multimap, because equal polygons share a box and each has to keep its own entry; a plain
    // map would drop the second one and hide it from the size check.
    std::multimap<db::Box, std::int64_t> out;
    catalog.forEach([&out](const db::Shape& shape, std::int64_t ordinal) { out.emplace(shape.bbox(), ordinal); });
    return out;
}

class NativeSourceAlignmentTest : public ::testing::Test {
protected:
    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path path = dir_ / name;
        tvtest::writeGdsFile(path, bytes);
        return path;
    }
    NativeGds read(const std::string& bytes, const std::string& top = "TOP") {
        // The counter gives each view its own name, view1.gds, view2.gds and so on, so a later
        // read in the same test cannot overwrite the file that an earlier NativeGds still names as
        // its path.
        return canvastest::readNativeGds(write("view" + std::to_string(++files_) + ".gds", bytes), top);
    }

    tvtest::TempDir dir_;
    int files_ = 0;
};

TEST_F(NativeSourceAlignmentTest, ElementsTakeTheirOrdinalsAmongBoundariesAndBoxes) {
    // A path structure first: it counts no ordinal, neither there nor in TOP.
    GdsTestWriter w;
    w.beginStructure("P").path(1, 0, {{0, 0}, {100, 0}}, 10).path(1, 0, {{0, 50}, {100, 50}}, 10).endStructure();
    w.beginStructure("TOP")
        .boundary(1, 0, kSquare)
        .box(1, 0, {5000, 5000}, {6000, 7000})
        .boundary(1, 0, kTriangle, true, {{7, "a"}})
        .endStructure();
    // The box stands between the two boundaries on purpose: were it not counted, the triangle
    // would get 1 instead of 2. The property on the triangle must not disturb the count either.
    const NativeGds gds = read(w.finish());
    ASSERT_TRUE(gds.index->isValid());
    const Alignment a = align(gds, gds.path, gds.hash);
    ASSERT_TRUE(a.ok);
    const auto byBox = ordinalsByBox(a.catalog);
    ASSERT_EQ(byBox.size(), 3u);
    EXPECT_EQ(byBox.find(db::Box(0, 0, 1000, 1000))->second, 0);
    EXPECT_EQ(byBox.find(db::Box(5000, 5000, 6000, 7000))->second, 1) << "a BOX counts like a BOUNDARY";
    EXPECT_EQ(byBox.find(db::Box(2000, 0, 3000, 800))->second, 2);
}

TEST_F(NativeSourceAlignmentTest, EqualPolygonsOfOneGroupTakeTheirOrdinalsInElementOrder) {
    const NativeGds gds = read(GdsTestWriter()
                                   .beginStructure("TOP")
                                   .boundary(1, 0, kSquare)
                                   .boundary(1, 0, kSquare)
                                   .boundary(1, 0, kTriangle)
                                   .endStructure()
                                   .finish());
    const Alignment a = align(gds, gds.path, gds.hash);
    ASSERT_TRUE(a.ok);
    // Sets expose a collision. If both squares were given ordinal 0, the ordinals would shrink to
    // two values, and if one shape were catalogued twice, the shapes would shrink to two.
    std::set<std::int64_t> ordinals;
    std::set<db::Shape> shapes;
    a.catalog.forEach([&](const db::Shape& shape, std::int64_t ordinal) {
        ordinals.insert(ordinal);
        shapes.insert(shape);
    });
    EXPECT_EQ(ordinals, (std::set<std::int64_t>{0, 1, 2}));
    EXPECT_EQ(shapes.size(), 3u);
    // The first square of the container in touching order is the first element.
    unsigned layer = 0;
    // The layout addresses its layers by an internal index, so the index of 1/0 has to be looked
    // up before the shapes of the cell can be fetched.
    for (db::LayerIterator l = gds.layout->begin_layers(); !l.at_end(); ++l) {
        if ((*l).second->layer == 1 && (*l).second->datatype == 0) layer = (*l).first;
    }
    const db::Shapes& container = gds.top->shapes(layer);
    // Both squares touch this box and are equal as polygons, so only the position in the container
    // separates them. The first one delivered must carry the ordinal of the first element written.
    const db::Shape first = *container.begin_touching(db::Box(0, 0, 1000, 1000), db::ShapeIterator::All);
    EXPECT_EQ(a.catalog.at(first), 0);
}

TEST_F(NativeSourceAlignmentTest, HierarchyCatalogsEveryCellOnce) {
    const NativeGds gds = read(GdsTestWriter()
                                   .beginStructure("LEAF")
                                   .boundary(3, 2, kSquare)
                                   .boundary(3, 2, kTriangle)
                                   .endStructure()
                                   .beginStructure("TOP")
                                   .boundary(1, 0, kSquare)
                                   .sref("LEAF", {10000, 0})
                                   .aref("LEAF", 2, 3, {0, 20000}, {20000, 20000}, {0, 50000})
                                   .endStructure()
                                   .finish());
    ASSERT_TRUE(gds.index->isValid());
    const Alignment a = align(gds, gds.path, gds.hash);
    ASSERT_TRUE(a.ok);
    // LEAF holds two shapes and TOP one, which makes 3. LEAF is placed once by the reference and 2
    // x 3 times by the array, so counting occurrences would give 1 + 2 x 7 = 15.
    EXPECT_EQ(a.catalog.size(), 3u) << "native shapes, not their occurrences";
}

TEST_F(NativeSourceAlignmentTest, PropertyValuesCompareUpToTheirFirstNul) {
    RawElement padded;
    padded.attr = {{code(DT::Int16), GdsTestWriter::int16s({5})}};
    // The explicit length keeps the three NUL bytes in the payload; built from the literal alone,
    // the string would end after "a" and the padding would never reach the file.
    padded.value = {{code(DT::Ascii), std::string("a\0\0\0", 4)}};
    const std::string bytes = topWith(padded);
    const NativeGds gds = read(bytes);
    ASSERT_TRUE(align(gds, gds.path, gds.hash).ok);

    // A file whose value differs from the layout's does not align.
    RawElement other = padded;
    // The geometry is the same and align hashes the new file itself, so the value "b" against "a"
    // is the one difference that can cause the refusal.
    other.value = {{code(DT::Ascii), std::string("b\0", 2)}};
    EXPECT_FALSE(align(gds, write("other.gds", topWith(other))).ok);
}

// Each case: the scanned bytes differ from the file the layout and the index
// were made of; every one must fail with an empty catalog.
TEST_F(NativeSourceAlignmentTest, MalformedOrForeignStreamsFail) {
    const std::string good = topWith(RawElement());
    const NativeGds gds = read(good);
    ASSERT_TRUE(align(gds, gds.path, gds.hash).ok);

    // Each change is applied to a fresh default element, so a case departs from the good stream
    // only where it says so and cases cannot affect one another.
    auto element = [](auto change) {
        RawElement e;
        change(e);
        return topWith(e);
    };
    // ENDLIB is a bare four-byte header with no payload, so it starts four bytes before the end.
    // The cases below cut the stream there or insert a bad record just ahead of it.
    const std::size_t endlib = good.size() - 4;
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The inserted records are bad by their length field alone, which is the first two bytes, high
    // byte first, and counts the four header bytes too. 0x0005 is odd, and 0x0002 is less than the
    // header itself. Everything before them is the good stream.
    const std::vector<Case> cases = {
        {"boundary of two points", element([](RawElement& e) { e.xy = GdsTestWriter::int32s({2000, 0, 3000, 0}); })},
        {"moved vertex", element([](RawElement& e) { e.xy = GdsTestWriter::int32s({2000, 0, 3001, 0, 2000, 800, 2000, 0}); })},
        {"layer int16 of 4 bytes", element([](RawElement& e) { e.layer = GdsTestWriter::int32s({1}); })},
        {"layer int32 of 2 bytes", element([](RawElement& e) { e.layerType = code(DT::Int32); })},
        {"layer as text", element([](RawElement& e) { e.layerType = code(DT::Ascii); })},
        {"layer negative", element([](RawElement& e) { e.layer = GdsTestWriter::int16s({-1}); })},
        {"datatype int16 of 4 bytes", element([](RawElement& e) { e.datatype = GdsTestWriter::int32s({0}); })},
        {"datatype int32 of 2 bytes", element([](RawElement& e) { e.datatypeType = code(DT::Int32); })},
        {"boxtype as real", element([](RawElement& e) {
             // The record, its type and its payload change together, so the payload has the right
             // size for a real; the fault lies in a real standing where an integer belongs.
             e.datatypeRecord = code(RT::BoxType);
             e.datatypeType = code(DT::Real8);
             e.datatype = GdsTestWriter::real8(0);
         })},
        {"xy int16", element([](RawElement& e) { e.xyType = code(DT::Int16); })},
        {"xy of 12 bytes", element([](RawElement& e) { e.xy = GdsTestWriter::int32s({2000, 0, 3000}); })},
        {"xy empty", element([](RawElement& e) { e.xy.clear(); })},
        {"propattr int32", element([](RawElement& e) { e.attr = {{code(DT::Int32), GdsTestWriter::int32s({5})}}; })},
        {"propattr of 4 bytes", element([](RawElement& e) { e.attr = {{code(DT::Int16), GdsTestWriter::int16s({5, 5})}}; })},
        {"propvalue int16", element([](RawElement& e) {
             e.attr = {{code(DT::Int16), GdsTestWriter::int16s({5})}};
             e.value = {{code(DT::Int16), GdsTestWriter::int16s({5})}};
         })},
        {"no layer", [] {
             // This element is written by hand because writeRaw puts a LAYER record in every
             // element. The bare type numbers are those of the format: 0 no data, 2 two-byte
             // integers, 3 four-byte integers.
             GdsTestWriter w;
             w.beginStructure("TOP").boundary(1, 0, kSquare);
             w.record(code(RT::Boundary), 0).record(code(RT::Datatype), 2, GdsTestWriter::int16s({0}));
             w.record(code(RT::Xy), 3, GdsTestWriter::int32s({2000, 0, 3000, 0, 2000, 800, 2000, 0}));
             w.record(code(RT::EndEl), 0);
             w.box(2, 0, {0, 0}, {500, 500}).endStructure();
             return w.finish();
         }()},
        {"odd record length", good.substr(0, endlib) + std::string("\0\x05\x00\x00\x00", 5) + good.substr(endlib)},
        {"truncated record", good.substr(0, good.size() / 2 + 1)},
        {"truncated header", good.substr(0, endlib - 3)},
        {"end before ENDLIB", good.substr(0, endlib)},
        {"record shorter than its header", good.substr(0, endlib) + std::string("\0\x02\x00\x00", 4) + good.substr(endlib)},
    };
    for (const Case& c : cases) {
        // No hash is passed, so align takes that of the malformed file and the hash check cannot
        // be what refuses it.
        const Alignment a = align(gds, write(std::string(c.name) + ".gds", c.bytes));
        EXPECT_FALSE(a.ok) << c.name;
        // A failure halfway must not leave the entries gathered so far, such as the square that
        // precedes the bad triangle.
        EXPECT_TRUE(a.catalog.empty()) << c.name;
    }

    // Nested BOUNDARY inside an open element.
    GdsTestWriter nested;
    nested.beginStructure("TOP").boundary(1, 0, kSquare);
    // This BOUNDARY gets a LAYER but no ENDEL, so the complete triangle on the next line begins
    // while it is still open.
    nested.record(code(RT::Boundary), 0).record(code(RT::Layer), 2, GdsTestWriter::int16s({1}));
    nested.boundary(1, 0, kTriangle);
    nested.box(2, 0, {0, 0}, {500, 500}).endStructure();
    EXPECT_FALSE(align(gds, write("nested.gds", nested.finish())).ok);
}

TEST_F(NativeSourceAlignmentTest, TheFileMustBeTheHashedOne) {
    const std::string good = topWith(RawElement());
    const NativeGds gds = read(good);
    NativeShapeCatalog catalog;
    // An entry put in beforehand shows that a refused call empties the catalog and does not merely
    // leave it alone.
    catalog.emplace(db::Shape(), 7);
    EXPECT_FALSE(rebuildNativeSourceAlignment(*gds.index, *gds.layout, *gds.top, gds.path.string(), {}, catalog));
    EXPECT_TRUE(catalog.empty()) << "cleared on entry";
    QByteArray other = gds.hash;
    // One flipped bit is enough to make the hash wrong while the file stays exactly as it was
    // read.
    other[0] = static_cast<char>(other[0] ^ 1);
    EXPECT_FALSE(align(gds, gds.path, other).ok);
    // Rewritten after its hash was taken: the lease hashes what is there now.
    tvtest::writeGdsFile(gds.path, good + std::string(2048, '\0'));
    // The zeros were appended after ENDLIB, so the records up to there are unchanged. What refuses
    // the file is that its hash no longer equals the one taken when it was read.
    EXPECT_FALSE(align(gds, gds.path, gds.hash).ok);
    EXPECT_FALSE(align(gds, dir_ / "missing.gds", gds.hash).ok);
}

TEST_F(NativeSourceAlignmentTest, GroupsMustMatchTheIndexIds) {
    const std::string bytes = GdsTestWriter()
                                  .beginStructure("TOP")
                                  .boundary(1, 0, kSquare)
                                  .boundary(1, 0, kTriangle)
                                  .endStructure()
                                  .finish();
    NativeGds gds = read(bytes);
    ASSERT_TRUE(align(gds, gds.path, gds.hash).ok);

    // Only the document behind the index changes here; the layout, the file and its hash stay
    // those of the good run above. A refusal therefore comes from comparing the groups with the
    // ids in the index.
    const auto alignWith = [&](auto change) {
        DisplayDocumentSnapshot snapshot = gds.document.snapshot();
        change(snapshot);
        DisplayDocument changed;
        // The altered snapshot must still restore and give a valid index. Otherwise a false answer
        // could come from a broken document and would say nothing about the alignment.
        EXPECT_TRUE(changed.restore(snapshot));
        const KLayoutSourceIdentityIndex index(changed);
        EXPECT_TRUE(index.isValid());
        NativeShapeCatalog catalog;
        const bool ok = rebuildNativeSourceAlignment(index, *gds.layout, *gds.top, gds.path.string(), gds.hash, catalog);
        // The catalog is filled exactly when the call succeeds, which is checked for every change
        // made through this helper.
        EXPECT_EQ(catalog.empty(), !ok);
        return ok;
    };
    EXPECT_FALSE(alignWith([](DisplayDocumentSnapshot& s) {
        // The last shape is the triangle, whose ordinal is 1. Setting 2 on all its occurrences
        // keeps the number of ids right, so a check that only counted them would miss the gap.
        for (SourceOccurrence& o : s.shapes.back().occurrences.edit()) o.sourceShapeOrdinal = 2;
    })) << "ids 0 and 2: a gap";
    EXPECT_FALSE(alignWith([](DisplayDocumentSnapshot& s) {
        s.shapes.pop_back();
        // The cells refer to shapes by document id, and the removed shape has id 2, which is not
        // its ordinal. The reference has to go with the shape to keep the snapshot consistent.
        for (DisplayCell& c : s.cells) c.shapeIds.erase(std::remove(c.shapeIds.begin(), c.shapeIds.end(), 2u), c.shapeIds.end());
    })) << "one id for two shapes";
    EXPECT_FALSE(alignWith([](DisplayDocumentSnapshot& s) {
        for (SourceOccurrence& o : s.shapes.back().occurrences.edit()) o.layer = 9;
    })) << "the layer's shapes listed under another layer";
}

// Keys read through a catalog must be the index's keys, each once.
TEST_F(NativeSourceAlignmentTest, CatalogValidationNeedsEveryKeyOnce) {
    NativeGds gds = read(GdsTestWriter()
                                   .beginStructure("LEAF")
                                   .boundary(3, 0, kSquare)
                                   .endStructure()
                                   .beginStructure("TOP")
                                   .boundary(1, 0, kSquare)
                                   .boundary(1, 0, kTriangle)
                                   .sref("LEAF", {10000, 0})
                                   .sref("LEAF", {20000, 0})
                                   .endStructure()
                                   .finish());
    // The catalog holds three shapes, but four keys are expected from it: two from TOP, and the
    // one LEAF shape read once for each of its two placements.
    const Alignment a = align(gds, gds.path, gds.hash);
    ASSERT_TRUE(a.ok);
    lay::CellView cv;
    cv.set(new lay::LayoutHandle(new db::Layout(), "empty"));
    // The cellview shows the very layout the catalog was made of.
    lay::CellView shown;
    // The handle takes ownership of the layout, and gds.layout is null from here on, so the
    // alignment had to be made first. The layout object itself does not move, which keeps gds.top
    // and the shapes in the catalog usable.
    shown.set(new lay::LayoutHandle(gds.layout.release(), "view"));
    shown.set_cell(gds.top->cell_index());
    EXPECT_TRUE(validateCatalogIdentity(*gds.index, gds.document, shown, &a.catalog));
    EXPECT_FALSE(validateCatalogIdentity(*gds.index, gds.document, shown, nullptr));
    EXPECT_FALSE(validateCatalogIdentity(*gds.index, gds.document, cv, &a.catalog)) << "no cell";

    NativeShapeCatalog missing = a.catalog;
    std::optional<db::Shape> first;
    missing.forEach([&first](const db::Shape& shape, std::int64_t) {
        if (!first) first = shape;
    });
    ASSERT_TRUE(first && missing.erase(*first));
    EXPECT_FALSE(validateCatalogIdentity(*gds.index, gds.document, shown, &missing));
    NativeShapeCatalog repeated = a.catalog;
    // The shapes are collected first and assigned afterwards, so the catalog is not changed while
    // forEach is walking it.
    std::vector<db::Shape> boxed;
    repeated.forEach([&boxed](const db::Shape& shape, std::int64_t) {
        if (shape.bbox() == db::Box(2000, 0, 3000, 800)) boxed.push_back(shape);
    });
    // The triangle is the one shape with this box. With its ordinal changed from 1 to 0, the key
    // of the square comes up twice and the key of ordinal 1 not at all.
    for (const db::Shape& shape : boxed) EXPECT_TRUE(repeated.assign(shape, 0));  // both TOP shapes say 0
    EXPECT_FALSE(validateCatalogIdentity(*gds.index, gds.document, shown, &repeated));
}

// The keys of every shape read through the catalog, held, then checked by
// the index at once: what the proof made before it checked each key as read.
bool keysHeldThenChecked(const NativeGds& gds, const lay::CellView& cv, const NativeShapeCatalog& catalog) {
    // This is the plain reference that validateCatalogIdentity is compared with. It visits every
    // occurrence below the shown cell, layer by layer, so a shape in a cell placed twice yields
    // two keys.
    if (!gds.index->isValid()) return false;
    const db::Layout& layout = *cv.layout();
    std::vector<SourceIdentityKey> keys;
    for (db::LayerIterator l = layout.begin_layers(); !l.at_end(); ++l) {
        const auto [layerIndex, props] = *l;
        for (db::RecursiveShapeIterator it(layout, *cv.cell(), layerIndex, false); !it.at_end(); ++it) {
            std::optional<SourceIdentityKey> key =
                readCatalogOccurrenceKey(*gds.index, gds.document, layout, it, *props, &catalog);
            // A shape without a readable key, such as one erased from the catalog, settles the
            // answer at once; keys that are merely repeated or foreign are left to
            // verifyUniqueKeys.
            if (!key) return false;
            keys.push_back(std::move(*key));
        }
    }
    return gds.index->verifyUniqueKeys(keys);
}

// The proof checks each key as it reads it and holds none: it answers as
// holding them all and checking them at once did, on hierarchies of every
// kind and on catalogs short of a shape, with two shapes of one ordinal or
// with an ordinal moved; and it stops when told to.
TEST_F(NativeSourceAlignmentTest, KeysCheckedAsReadAnswerAsKeysHeld) {
    GdsPlacement turned;
    turned.angleDegrees = 90.0;
    const std::vector<std::pair<const char*, std::string>> layouts = {
        {"turned, mirrored and magnified placements", tvtest::importableGdsHierarchy(3, 2)},
        {"an array turned and mirrored", tvtest::turnedArrayGdsStream()},
        {"a cell shared by two",
         GdsTestWriter()
             .beginStructure("LEAF")
             .boundary(1, 0, kSquare)
             .boundary(2, 0, kTriangle)
             .endStructure()
             .beginStructure("MID")
             .sref("LEAF", {0, 0})
             .aref("LEAF", 2, 2, {5000, 0}, {9000, 0}, {5000, 4000})
             .endStructure()
             .beginStructure("TOP")
             .sref("MID", {0, 0})
             .sref("MID", {0, 20000}, turned)
             .sref("LEAF", {-5000, 0})
             .endStructure()
             .finish()},
    };
    for (const auto& [name, bytes] : layouts) {
        SCOPED_TRACE(name);
        NativeGds gds = read(bytes);
        const Alignment a = align(gds, gds.path, gds.hash);
        ASSERT_TRUE(a.ok);
        lay::CellView shown;
        const db::cell_index_type top = gds.top->cell_index();
        shown.set(new lay::LayoutHandle(gds.layout.release(), "view"));
        shown.set_cell(top);

        std::vector<db::Shape> shapes;
        a.catalog.forEach([&shapes](const db::Shape& shape, std::int64_t) { shapes.push_back(shape); });
        // The altered catalogs use the first and the last shape as two different ones. With a
        // single shape, giving the last the ordinal of the first would change nothing.
        ASSERT_GE(shapes.size(), 2u);
        NativeShapeCatalog missing = a.catalog;
        missing.erase(shapes.back());
        NativeShapeCatalog shared = a.catalog;
        shared.assign(shapes.back(), a.catalog.at(shapes.front()));
        NativeShapeCatalog moved = a.catalog;
        // A shift of 100 turns ordinal 0 into 100, so the shape still has an entry but, in layouts
        // this small, one that the index should not know.
        moved.assign(shapes.front(), a.catalog.at(shapes.front()) + 100);
        for (const auto& [catalogName, catalog] : {std::pair<const char*, const NativeShapeCatalog*>{"intact", &a.catalog},
                                                   {"short of a shape", &missing},
                                                   {"two shapes of one ordinal", &shared},
                                                   {"an ordinal moved", &moved}}) {
            // The expected answer is computed for each catalog, not written down, so the two
            // methods must agree whatever it is.
            EXPECT_EQ(validateCatalogIdentity(*gds.index, gds.document, shown, catalog),
                      keysHeldThenChecked(gds, shown, *catalog))
                << catalogName;
        }
        // Agreement alone would also hold if both methods refused everything, so the intact
        // catalog is required to pass.
        EXPECT_TRUE(validateCatalogIdentity(*gds.index, gds.document, shown, &a.catalog));

        std::uint64_t told = 0;
        // The callback asks to stop at its first report. Despite its name, the variable holds the
        // result of the validation: true if the proof finished without reporting, false if a
        // report came and stopped it. The check below accepts either outcome but no mixture.
        const bool stoppedAtOnce = validateCatalogIdentity(*gds.index, gds.document, shown, &a.catalog,
                                                           [&told](std::uint64_t, std::uint64_t) {
                                                               ++told;
                                                               return false;
                                                           });
        // Small layouts are proven before the first report.
        EXPECT_EQ(stoppedAtOnce, told == 0);
    }
}

// Real files cut at record boundaries and damaged byte by byte: the scan
// answers false or the catalog of the intact file, and never crashes.
TEST_F(NativeSourceAlignmentTest, DamagedRealFilesFailOrAlignUnchanged) {
    TV_REQUIRE_REAL_TESTDATA();
    // The fixed seed repeats the same draws on each run with the same standard library, so a round
    // named in a failure message can be run again.
    std::mt19937 random(51);
    for (const char* name : {"arefs", "arefs_skew", "issue_568_au", "t11", "t166_au"}) {
        SCOPED_TRACE(name);
        const fs::path source = tvtest::realTestDataDir() / "gds" / (std::string(name) + ".gds");
        const std::string bytes = canvastest::readFileBytes(source);
        const fs::path copy = write(std::string(name) + ".gds", bytes);
        const std::vector<std::string> tops = {std::string(name) == "t11" ? "TOPTOP"
                                               : std::string(name) == "t166_au" ? "TOP"
                                               : std::string(name) == "issue_568_au" ? "test_top_cell"
                                                                                       : "A"};
        const NativeGds gds = canvastest::readNativeGds(copy, tops.front());
        // The layout and the index stay those of the intact file through all rounds, and this
        // catalog is what any damaged copy that still aligns is measured against.
        const Alignment intact = align(gds, gds.path, gds.hash);
        ASSERT_TRUE(intact.ok);
        const auto spans = canvastest::gdsRecordSpans(bytes);
        ASSERT_GT(spans.size(), 10u);
        const int rounds = std::string(name) == "t166_au" ? 4 : 24;
        for (int round = 0; round < rounds; ++round) {
            std::string damaged = bytes;
            if (round % 2 == 0) {
                const auto& span = spans[std::uniform_int_distribution<std::size_t>(0, spans.size() - 1)(random)];
                // Even rounds cut the file where a randomly drawn record begins, so no record is
                // left half written; the scan has to notice the missing rest by itself. Drawing
                // the very first record leaves an empty file.
                damaged.resize(span.first);
            } else {
                for (int flip = 0; flip < 3; ++flip) {
                    const std::size_t at = std::uniform_int_distribution<std::size_t>(0, damaged.size() - 1)(random);
                    // One bit of one byte is flipped, for example with mask 8 when the draw is 3.
                    // Lengths, types and payloads can all be hit, and two flips may fall on the
                    // same bit and cancel out.
                    damaged[at] = static_cast<char>(damaged[at] ^ (1 << (random() % 8)));
                }
            }
            // The hash is again taken from the damaged copy, since passing that of the intact file
            // would refuse the copy before its records were compared.
            const Alignment a = align(gds, write("damaged.gds", damaged));
            if (a.ok) {
                // Success is allowed, because a flip may land in bytes that have no bearing on the
                // alignment. What is not allowed is a catalog that differs from the intact one.
                EXPECT_EQ(a.catalog, intact.catalog) << "round " << round;
            } else {
                EXPECT_TRUE(a.catalog.empty()) << "round " << round;
            }
        }
    }
}

}  // namespace
