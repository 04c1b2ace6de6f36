/*
 * Tests the index that leads from a source identity (cell, instance path, layer, datatype,
 * ordinal) to a display shape. It has two modes: map mode takes the identities from the
 * occurrences of a document's shapes, and cut mode takes a document bound to one table plus a key
 * naming that table, with the row id as ordinal. Small builders make the documents, and tables of
 * cases give the expected state and answers. Larger map-mode documents are checked against a
 * hierarchy with known counts and against a plain reference built on ordered maps. The last test
 * fixes the canonical bytes, digest text and key order by worked values.
 */
#include "sidecar/KLayoutSourceIdentityIndex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "utils/CuttingInputContract.h"

namespace {

using Ring = std::vector<ShapePoint>;

// Four corners from (x, y) by way of (x + size, y), without repeating the first point.
Ring square(std::int64_t x, std::int64_t y, std::int64_t size) {
    return {{x, y}, {x + size, y}, {x + size, y + size}, {x, y + size}};
}

// Leaves the datatype at its default, which has to agree with the default 0 in key() for the
// lookups below to match.
SourceOccurrence occurrence(const std::string& cell, const std::string& path, std::int32_t layer,
                            std::int64_t ordinal) {
    SourceOccurrence o;
    o.sourceCellName = cell;
    o.instancePath = path;
    o.layer = layer;
    o.sourceShapeOrdinal = ordinal;
    return o;
}

// A map-mode document: cells TOP and CHILD, shapes added with their
// occurrences and a square outline.
struct MapDocument {
    // TOP is the document's top cell, so native cells resolve only for instance paths that start
    // there.
    DisplayDocument doc{"TOP"};

    MapDocument() {
        doc.addCell("TOP", ShapeSyncState::Synced);
        doc.addCell("CHILD", ShapeSyncState::Synced);
    }
    // The ASSERT macros return from this function alone, so after a failure the calling test goes
    // on with an incomplete document.
    void add(std::uint64_t id, std::vector<SourceOccurrence> occurrences, const Ring& outline = square(0, 0, 10)) {
        DisplayShapeId shape;
        shape.displayId = id;
        shape.source = "sidecar";
        // Takes the cell of the first occurrence and falls back to TOP if there is none or its
        // name is empty, so that the document itself accepts the shape and the malformed
        // occurrence reaches the index. This must be read before the occurrences are moved away
        // below.
        shape.cellName = occurrences.empty() || occurrences.front().sourceCellName.empty()
                             ? "TOP"
                             : occurrences.front().sourceCellName;
        shape.occurrences = std::move(occurrences);
        shape.syncState = ShapeSyncState::Synced;
        ASSERT_TRUE(doc.addShape(shape));
        DisplayShapeGeometry geometry;
        geometry.displayId = id;
        geometry.shapeType = 2;
        geometry.primaryPart.kind = 3;
        geometry.primaryPart.closed = true;
        geometry.primaryPart.outline = outline;
        ASSERT_TRUE(doc.setShapeGeometry(geometry));
    }
};

// The single-cell document of one table, every shape bound to its row.
DisplayDocument cutDocument(const std::vector<std::int64_t>& rows,
                            const std::function<void(DisplayShapeId&)>& change = nullptr) {
    DisplayDocument doc("L3");
    doc.addCell("L3", ShapeSyncState::Synced);
    // Display ids count from 1 in the order of the rows, so rows {5, 0, 9} become shapes 1, 2 and
    // 3. A repeated row still gets a display id of its own, which is how the duplicate case comes
    // about.
    std::uint64_t id = 1;
    for (std::int64_t row : rows) {
        DisplayShapeId shape;
        shape.displayId = id++;
        shape.source = "db";
        shape.layer = 3;
        shape.cellName = "L3";
        shape.instancePath = "L3";
        shape.dbRowId = row;
        shape.binding.layer = 3;
        shape.binding.shapeId = row;
        shape.binding.rowId = row;
        shape.binding.sourceLayer = 3;
        shape.binding.sourceDataType = 0;
        shape.binding.sourceCellName = "L3";
        shape.binding.topCellName = "L3";
        shape.binding.tableName = "chip_Layer_3";
        shape.binding.instancePath = "L3";
        shape.syncState = ShapeSyncState::Synced;
        // The ordinal of the occurrence is the row id; a case that changes it to something else
        // makes the index Invalid.
        shape.occurrences = {occurrence("L3", "L3", 3, row)};
        // Runs when the shape is otherwise complete and just before it is added, so a case can
        // spoil any one field and leave the rest correct.
        if (change) change(shape);
        doc.addShape(shape);
    }
    return doc;
}

// The table name stays chip_Layer_3 whatever layer is asked for, so cutKey(128) tests the layer of
// the key and nothing else.
CutResultIdentityKey cutKey(std::int32_t layer = 3) { return {"L3", "chip_Layer_3", "db", layer}; }

// The parameters end with ordinal and datatype so that the datatype can default to 0, whereas the
// key itself lists the datatype before the ordinal. Mind the swap when changing either.
SourceIdentityKey key(const std::string& cell, const std::string& path, std::int32_t layer, std::int64_t ordinal,
                      std::int32_t datatype = 0) {
    return {cell, path, layer, datatype, ordinal};
}

using State = SourceIdentityIndexState;
using Status = SourceIdentityStatus;

TEST(SourceIdentityIndex, MapModeStatesAndLookups) {
    struct Case {
        std::string name;
        std::function<void(MapDocument&)> build;
        State state;
        SourceIdentityKey probe;
        Status status;
        // Zero unless the status is Unique; an ambiguous key names no shape and reports through
        // count how many hold it.
        std::uint64_t shapeId;
        std::uint64_t count;
    };
    const std::vector<Case> cases = {
        {"empty document", [](MapDocument&) {}, State::Incomplete, key("TOP", "TOP", 1, 0), Status::NotFound, 0, 0},
        {"one shape", [](MapDocument& d) { d.add(7, {occurrence("TOP", "TOP", 1, 0)}); }, State::Valid,
         key("TOP", "TOP", 1, 0), Status::Unique, 7, 1},
        {"key absent", [](MapDocument& d) { d.add(7, {occurrence("TOP", "TOP", 1, 0)}); }, State::Valid,
         key("TOP", "TOP", 1, 1), Status::NotFound, 0, 0},
        {"empty path looked up", [](MapDocument& d) { d.add(7, {occurrence("TOP", "TOP", 1, 0)}); }, State::Valid,
         key("TOP", "", 1, 0), Status::InvalidKey, 0, 0},
        {"negative ordinal looked up", [](MapDocument& d) { d.add(7, {occurrence("TOP", "TOP", 1, 0)}); },
         State::Valid, key("TOP", "TOP", 1, -1), Status::InvalidKey, 0, 0},
        {"shape without occurrence, another still unique",
         [](MapDocument& d) {
             // The shape without an occurrence makes the document Incomplete, yet the keys of the
             // other shapes are still indexed: the lookup finds shape 2. The state speaks for the
             // document as a whole, the status for one key.
             d.add(1, {});
             d.add(2, {occurrence("TOP", "TOP", 1, 4)});
         },
         State::Incomplete, key("TOP", "TOP", 1, 4), Status::Unique, 2, 1},
        {"empty path outranks a shape without occurrence",
         [](MapDocument& d) {
             d.add(1, {});
             // An empty path is malformed and gives Invalid, which wins over the Incomplete that
             // shape 1 alone would cause.
             d.add(2, {occurrence("TOP", "", 1, 4)});
         },
         State::Invalid, key("TOP", "TOP", 1, 4), Status::NotFound, 0, 0},
        {"empty cell", [](MapDocument& d) { d.add(2, {occurrence("", "TOP", 1, 4)}); }, State::Invalid,
         key("TOP", "TOP", 1, 4), Status::NotFound, 0, 0},
        {"negative ordinal", [](MapDocument& d) { d.add(2, {occurrence("TOP", "TOP", 1, -2)}); }, State::Invalid,
         key("TOP", "TOP", 1, -2), Status::InvalidKey, 0, 0},
        {"duplicate key in two shapes",
         [](MapDocument& d) {
             d.add(1, {occurrence("CHILD", "TOP/CHILD[0]", 1, 0)});
             // Same key, different shape: the lookup reports Ambiguous with count 2.
             d.add(2, {occurrence("CHILD", "TOP/CHILD[0]", 1, 0)});
         },
         State::Ambiguous, key("CHILD", "TOP/CHILD[0]", 1, 0), Status::Ambiguous, 0, 2},
        {"one shape listing its occurrence twice",
         [](MapDocument& d) {
             // Both entries belong to the same shape, so the key has one holder, the count is 1
             // and the state stays Valid.
             d.add(1, {occurrence("CHILD", "TOP/CHILD[0]", 1, 0), occurrence("CHILD", "TOP/CHILD[0]", 1, 0)});
         },
         State::Valid, key("CHILD", "TOP/CHILD[0]", 1, 0), Status::Unique, 1, 1},
        {"layer 128 and -1 are just numbers here",
         [](MapDocument& d) {
             // Map mode puts no range on layers. In cut mode the same two numbers in the key make
             // the index Invalid.
             d.add(1, {occurrence("TOP", "TOP", 128, 0)});
             d.add(2, {occurrence("TOP", "TOP", -1, 0)});
         },
         State::Valid, key("TOP", "TOP", -1, 0), Status::Unique, 2, 1},
        {"datatype is part of the key", [](MapDocument& d) { d.add(1, {occurrence("TOP", "TOP", 1, 0)}); },
         State::Valid, key("TOP", "TOP", 1, 0, 1), Status::NotFound, 0, 0},
    };
    for (const Case& c : cases) {
        MapDocument d;
        c.build(d);
        const KLayoutSourceIdentityIndex index(d.doc);
        EXPECT_EQ(index.state(), c.state) << c.name;
        EXPECT_EQ(index.isValid(), c.state == State::Valid) << c.name;
        const SourceIdentityLookup found = index.lookup(c.probe);
        EXPECT_EQ(found.status, c.status) << c.name;
        EXPECT_EQ(found.shapeId, c.shapeId) << c.name;
        EXPECT_EQ(found.count, c.count) << c.name;
    }
}

TEST(SourceIdentityIndex, CutModeStatesAndLookups) {
    struct Case {
        std::string name;
        DisplayDocument doc;
        CutResultIdentityKey cut;
        State state;
        // Also the expected number of compact entries. It is 0 in every case that is not Valid,
        // even if the document has rows: a cut index keeps all its rows or none.
        std::uint64_t size;
    };
    const std::vector<Case> cases = {
        {"three rows", cutDocument({5, 0, 9}), cutKey(), State::Valid, 3},
        {"empty document", cutDocument({}), cutKey(), State::Incomplete, 0},
        {"key layer 128", cutDocument({5}), cutKey(128), State::Invalid, 0},
        {"key layer -1", cutDocument({5}), cutKey(-1), State::Invalid, 0},
        {"empty table name", cutDocument({5}), {"L3", "", "db", 3}, State::Invalid, 0},
        {"source kind sidecar", cutDocument({5}), {"L3", "chip_Layer_3", "sidecar", 3}, State::Invalid, 0},
        {"duplicate row id", cutDocument({5, 6, 5}), cutKey(), State::Ambiguous, 0},
        {"a shape not synced", cutDocument({5, 6}, [](DisplayShapeId& s) { if (s.dbRowId == 6) s.syncState = ShapeSyncState::Dirty; }),
         cutKey(), State::Invalid, 0},
        {"a shape on datatype 1", cutDocument({5}, [](DisplayShapeId& s) { s.datatype = 1; }), cutKey(), State::Invalid,
         0},
        {"binding of another table", cutDocument({5}, [](DisplayShapeId& s) { s.binding.tableName = "x"; }), cutKey(),
         State::Invalid, 0},
        {"shape reference is not compared", cutDocument({5}, [](DisplayShapeId& s) { s.binding.shapeRef = "x"; }),
         cutKey(), State::Valid, 1},
        {"occurrence ordinal not the row", cutDocument({5}, [](DisplayShapeId& s) { s.occurrences.edit()[0].sourceShapeOrdinal = 4; }),
         cutKey(), State::Invalid, 0},
        {"negative row id", cutDocument({-1}), cutKey(), State::Invalid, 0},
        // A row of a hierarchical layout stays bound to the GDS source it was
        // flattened from; its identity is still its row.
        {"rows bound to a placed cell's source, datatype 1",
         cutDocument({5, 6},
                     [](DisplayShapeId& s) {
                         // The binding may name a placed cell as source as long as its path starts
                         // at the table's own cell, here L3/CHILD[0:5] for row 5. The occurrence
                         // still says L3 with the row as ordinal, and that is the identity
                         // indexed.
                         s.binding.sourceCellName = "CHILD";
                         s.binding.instancePath = "L3/CHILD[0:" + std::to_string(s.dbRowId) + "]";
                         s.binding.sourceDataType = 1;
                     }),
         cutKey(), State::Valid, 2},
        {"a source path outside the table's cell",
         cutDocument({5}, [](DisplayShapeId& s) { s.binding.instancePath = "L4/CHILD[0]"; }), cutKey(), State::Invalid,
         0},
        {"a source of another top cell", cutDocument({5}, [](DisplayShapeId& s) { s.binding.topCellName = "L4"; }),
         cutKey(), State::Invalid, 0},
        {"a negative source datatype", cutDocument({5}, [](DisplayShapeId& s) { s.binding.sourceDataType = -1; }),
         cutKey(), State::Invalid, 0},
    };
    for (const Case& c : cases) {
        const KLayoutSourceIdentityIndex index(c.doc, c.cut);
        EXPECT_EQ(index.state(), c.state) << c.name;
        EXPECT_EQ(index.size(), c.size) << c.name;
        EXPECT_EQ(index.memoryStatistics().compactEntries, c.size) << c.name;
    }

    // The document is a temporary that is gone after this statement, so the answers below have to
    // come from what the index keeps for itself.
    const KLayoutSourceIdentityIndex index(cutDocument({5, 0, 9}), cutKey());
    struct Probe {
        std::string name;
        SourceIdentityKey key;
        Status status;
        std::uint64_t shapeId;
    };
    // Rows {5, 0, 9} are shapes 1, 2 and 3, so row 9 answers 3 and row 0, a valid id, answers 2. A
    // key for another path, layer or datatype cannot belong to this table and is InvalidKey; map
    // mode would say NotFound for a datatype that is not there.
    const std::vector<Probe> probes = {
        {"row 9", key("L3", "L3", 3, 9), Status::Unique, 3},
        {"row 0", key("L3", "L3", 3, 0), Status::Unique, 2},
        {"absent row", key("L3", "L3", 3, 7), Status::NotFound, 0},
        {"datatype 1", key("L3", "L3", 3, 9, 1), Status::InvalidKey, 0},
        {"other path", key("L3", "TOP/L3[0]", 3, 9), Status::InvalidKey, 0},
        {"other layer", key("L3", "L3", 4, 9), Status::InvalidKey, 0},
        {"empty path", key("L3", "", 3, 9), Status::InvalidKey, 0},
    };
    for (const Probe& p : probes) {
        EXPECT_EQ(index.lookup(p.key).status, p.status) << p.name;
        EXPECT_EQ(index.lookup(p.key).shapeId, p.shapeId) << p.name;
    }
    // The ordinals come back in ascending order, although the document lists its rows as 5, 0, 9.
    EXPECT_EQ(index.shapeIdsForCellLayer("L3", 3, 0), (std::vector<std::int64_t>{0, 5, 9}));
    EXPECT_TRUE(index.shapeIdsForCellLayer("L3", 3, 1).empty());
    EXPECT_EQ(index.resolveNativeCell("L3", 3, 0, "L3"), std::optional<std::string>("L3"));
    EXPECT_FALSE(index.resolveNativeCell("L3", 3, 0, "TOP").has_value());
    EXPECT_EQ(index.resolveOccurrence({"L3", "L3", 3, 0, {}}).status, Status::InvalidKey);
    // An empty list of observations does not confirm an index of three rows.
    EXPECT_FALSE(index.verifyOccurrenceCounts({}));
    EXPECT_TRUE(index.verifyUniqueKeys({key("L3", "L3", 3, 0), key("L3", "L3", 3, 5), key("L3", "L3", 3, 9)}));
    // Three keys for three rows, but row 0 appears twice and row 5 not at all, so comparing the
    // lengths would not be enough.
    EXPECT_FALSE(index.verifyUniqueKeys({key("L3", "L3", 3, 0), key("L3", "L3", 3, 0), key("L3", "L3", 3, 9)}));
    // Three entries of at least 16 bytes each. The check is for greater or equal because reserved
    // capacity may exceed the number of entries.
    EXPECT_GE(index.memoryStatistics().compactCapacityBytes, 3u * 16u);

    // Both shapes sit on row 5. Map mode would call such a key Ambiguous, but a cut index that is
    // not Valid answers InvalidKey.
    const KLayoutSourceIdentityIndex ambiguous(cutDocument({5, 5}), cutKey());
    EXPECT_EQ(ambiguous.lookup(key("L3", "L3", 3, 5)).status, Status::InvalidKey) << "answers nothing unless Valid";
}

TEST(SourceIdentityIndex, OccurrencesResolveByGeometry) {
    MapDocument d;
    // Shapes 1 and 2 are two squares of CHILD, seen through the same two placements. They differ
    // in ordinal and outline, which is what lets an observed outline decide between them.
    d.add(1, {occurrence("CHILD", "TOP/CHILD[0:0]", 1, 0), occurrence("CHILD", "TOP/CHILD[0:1]", 1, 0)});
    d.add(2, {occurrence("CHILD", "TOP/CHILD[0:0]", 1, 1), occurrence("CHILD", "TOP/CHILD[0:1]", 1, 1)},
          square(20, 0, 10));
    d.add(3, {occurrence("TOP", "TOP", 1, 0)});
    const KLayoutSourceIdentityIndex index(d.doc);
    ASSERT_TRUE(index.isValid());
    // Two occurrences each for shapes 1 and 2 and one for shape 3: keys are counted, not shapes.
    EXPECT_EQ(index.size(), 5u);

    DisplayGeometryPart part;
    part.kind = 3;
    part.closed = true;
    part.outline = {{20, 10}, {30, 10}, {30, 0}, {20, 0}, {20, 10}};  // shape 2, another start and direction
    // An observer knows the cell, path, layer, datatype and outline but not the ordinal. The
    // outline matches shape 2, and the resolution supplies the missing ordinal 1 in its key.
    const SourceOccurrenceResolution resolved = index.resolveOccurrence({"CHILD", "TOP/CHILD[0:1]", 1, 0, part});
    EXPECT_EQ(resolved.status, Status::Unique);
    EXPECT_EQ(resolved.shapeId, 2u);
    EXPECT_TRUE(sourceIdentityKeyEqual(resolved.key, key("CHILD", "TOP/CHILD[0:1]", 1, 1)));
    EXPECT_EQ(index.resolveOccurrence({"CHILD", "TOP/CHILD[0:1]", 2, 0, part}).status, Status::NotFound);
    // A part without points has no canonical bytes to look up, so the result is InvalidKey, and
    // the ordinal of -1 keeps the returned key from passing for a real one.
    const SourceOccurrenceResolution invalid = index.resolveOccurrence({"CHILD", "TOP/CHILD[0:1]", 1, 0, {}});
    EXPECT_EQ(invalid.status, Status::InvalidKey);
    EXPECT_EQ(invalid.key.sourceShapeOrdinal, -1);

    // Each recorded occurrence observed once passes; one observed twice, or
    // one unobservable part, fails.
    std::vector<ObservedOccurrence> observed;
    for (const auto& [id, shape] : d.doc.shapeMap()) {
        // One observation per recorded occurrence, five in total, each with the outline of its
        // shape.
        for (const SourceOccurrence& o : shape.occurrences) {
            observed.push_back({o.sourceCellName, o.instancePath, o.layer, o.datatype,
                                d.doc.findShapeGeometry(id)->primaryPart});
        }
    }
    EXPECT_TRUE(index.verifyOccurrenceCounts(observed));
    std::vector<ObservedOccurrence> twice = observed;
    // Six observations against five recorded occurrences: the first is now seen once too often.
    twice.push_back(observed.front());
    EXPECT_FALSE(index.verifyOccurrenceCounts(twice));
    std::vector<ObservedOccurrence> missing(observed.begin(), observed.end() - 1);
    EXPECT_FALSE(index.verifyOccurrenceCounts(missing));
    std::vector<ObservedOccurrence> empty = observed;
    // The number of observations is still five, so it is the unobservable part that makes this
    // fail.
    empty.back().part = {};
    EXPECT_FALSE(index.verifyOccurrenceCounts(empty));

    // Two identical shapes under one digest are ambiguous to the observer.
    MapDocument twin;
    // Both shapes use the default square in the same cell and path. Their ordinals 0 and 1 keep
    // the keys apart, but an observer sees no difference, so resolving by outline finds two
    // candidates and names neither.
    twin.add(1, {occurrence("TOP", "TOP", 1, 0)});
    twin.add(2, {occurrence("TOP", "TOP", 1, 1)});
    const KLayoutSourceIdentityIndex twins(twin.doc);
    const SourceOccurrenceResolution both = twins.resolveOccurrence({"TOP", "TOP", 1, 0, twin.doc.findShapeGeometry(1)->primaryPart});
    EXPECT_EQ(both.status, Status::Ambiguous);
    EXPECT_EQ(both.count, 2u);
    EXPECT_EQ(both.shapeId, 0u);
}

TEST(SourceIdentityIndex, OrdinalsNativeCellsAndUniqueKeys) {
    MapDocument d;
    // Four keys in all: ordinal 0 through two placements, ordinal 4 through one of them, and
    // ordinal 1 on layer 2.
    d.add(1, {occurrence("CHILD", "TOP/CHILD[0:0]", 1, 0), occurrence("CHILD", "TOP/CHILD[0:1]", 1, 0)});
    d.add(2, {occurrence("CHILD", "TOP/CHILD[0:0]", 1, 4)});
    // The path does not start at TOP. The key is indexed like the others and the state stays
    // Valid, but no native cell can be resolved for it.
    d.add(3, {occurrence("CHILD", "ELSEWHERE/CHILD[0]", 2, 1)});
    const KLayoutSourceIdentityIndex index(d.doc);
    ASSERT_TRUE(index.isValid());
    // Ordinal 0 occurs in two placements and is listed once.
    EXPECT_EQ(index.shapeIdsForCellLayer("CHILD", 1, 0), (std::vector<std::int64_t>{0, 4}));
    EXPECT_EQ(index.shapeIdsForCellLayer("CHILD", 2, 0), (std::vector<std::int64_t>{1}));
    EXPECT_TRUE(index.shapeIdsForCellLayer("TOP", 1, 0).empty());
    EXPECT_EQ(index.resolveNativeCell("CHILD", 1, 0, "TOP/CHILD[0:1]"), std::optional<std::string>("TOP/CHILD[0:1]"));
    EXPECT_FALSE(index.resolveNativeCell("CHILD", 2, 0, "ELSEWHERE/CHILD[0]").has_value())
        << "not below the document's top cell";

    std::vector<SourceIdentityKey> keys = {key("CHILD", "TOP/CHILD[0:0]", 1, 0), key("CHILD", "TOP/CHILD[0:1]", 1, 0),
                                           key("CHILD", "TOP/CHILD[0:0]", 1, 4), key("CHILD", "ELSEWHERE/CHILD[0]", 2, 1)};
    EXPECT_TRUE(index.verifyUniqueKeys(keys));
    // Overwrites the one key on layer 2 with a copy of the first, so the list has four entries but
    // three different keys.
    keys.back() = keys.front();
    EXPECT_FALSE(index.verifyUniqueKeys(keys)) << "a repeated key, although the length equals size";
    // Removes the repeated key, leaving three correct and distinct keys: an incomplete list is
    // refused as well.
    keys.pop_back();
    EXPECT_FALSE(index.verifyUniqueKeys(keys));

    const SourceIdentityMemoryStatistics statistics = index.memoryStatistics();
    EXPECT_EQ(statistics.keyCount, 4u);
    // Shapes 1 and 2 have the same default outline and meet in TOP/CHILD[0:0] on layer 1, so four
    // keys lead to three digests.
    EXPECT_EQ(statistics.hitKeys, 3u) << "the ordinal is no part of a digest: shapes 1 and 2 share one";
    EXPECT_GT(statistics.hitKeyBytes, 0u);
    // Map mode does not use the compact table of cut mode, where this number equals the size.
    EXPECT_EQ(statistics.compactEntries, 0u);
}

// A hierarchy as a layout's preview lists it: two top cells; TOP places a
// turned, mirrored 2 x 2 array of ROW, itself a 2 x 1 array of A (two squares
// of layers 1 and 2); TOP2 places A once; TOP has a square of its own. Each
// shape of A is one display shape with an occurrence per placement, so the
// keys come in display-id order only when `ordered`.
MapDocument hierarchy(bool ordered) {
    MapDocument d;
    d.doc.addCell("A", ShapeSyncState::Synced);
    d.doc.addCell("ROW", ShapeSyncState::Synced);
    d.doc.addCell("TOP2", ShapeSyncState::Synced);
    std::vector<SourceOccurrence> first;
    std::vector<SourceOccurrence> second;
    // Four placements of ROW with two members each give eight paths; with the one in TOP2 added
    // below, each shape of A has nine occurrences.
    for (int row = 0; row < 4; ++row) {
        for (int member = 0; member < 2; ++member) {
            const std::string path = "TOP/ROW[0:" + std::to_string(row) + "]/A[0:" + std::to_string(member) + "]";
            // The two squares of A are told apart by layer and ordinal: layer 1 with ordinal 0,
            // and layer 2 with ordinal 1.
            first.push_back(occurrence("A", path, 1, 0));
            second.push_back(occurrence("A", path, 2, 1));
        }
    }
    first.push_back(occurrence("A", "TOP2/A[0]", 1, 0));
    second.push_back(occurrence("A", "TOP2/A[0]", 2, 1));
    // The same content under different display ids: the square of TOP is shape 3 in the first form
    // and shape 1 in the second, and the layer 1 square of A takes the other number. The layer 2
    // square is shape 2 in both.
    if (ordered) {
        d.add(1, first);
        d.add(2, second, square(20, 0, 10));
        d.add(3, {occurrence("TOP", "TOP", 1, 0)}, square(0, 40, 5));
    } else {
        d.add(1, {occurrence("TOP", "TOP", 1, 0)}, square(0, 40, 5));
        d.add(2, second, square(20, 0, 10));
        d.add(3, first);
    }
    return d;
}

// Keys met in order need no sort: the index answers as it does for keys met
// in any order, and its digests, worked out on first use, come from the
// geometries the document had when the index was made.
TEST(SourceIdentityIndex, AHierarchyIsAnsweredAlikeWhateverTheOrderOfItsKeys) {
    for (const bool ordered : {true, false}) {
        SCOPED_TRACE(ordered ? "keys in order" : "keys out of order");
        // Not const, because the document is changed further down while the index already exists.
        MapDocument d = hierarchy(ordered);
        const KLayoutSourceIdentityIndex index(d.doc);
        ASSERT_TRUE(index.isValid());
        // Nine occurrences for each of the two shapes of A and one for the square of TOP: 2 x 9 +
        // 1 = 19.
        EXPECT_EQ(index.size(), 19u);
        std::vector<ObservedOccurrence> observed;
        std::vector<SourceIdentityKey> keys;
        for (const auto& [id, shape] : d.doc.shapeMap()) {
            const DisplayGeometryPart part = d.doc.findShapeGeometry(id)->primaryPart;
            for (const SourceOccurrence& o : shape.occurrences) {
                keys.push_back(sourceIdentityKeyOf(o));
                // Each occurrence is asked for in two ways, by its full key here and by its
                // outline without an ordinal below. Both must lead to the shape it was read from.
                const SourceIdentityLookup found = index.lookup(keys.back());
                EXPECT_EQ(found.status, Status::Unique) << o.instancePath;
                EXPECT_EQ(found.shapeId, id) << o.instancePath;
                observed.push_back({o.sourceCellName, o.instancePath, o.layer, o.datatype, part});
                const SourceOccurrenceResolution resolved = index.resolveOccurrence(observed.back());
                EXPECT_EQ(resolved.status, Status::Unique) << o.instancePath;
                EXPECT_EQ(resolved.shapeId, id) << o.instancePath;
                EXPECT_TRUE(sourceIdentityKeyEqual(resolved.key, keys.back())) << o.instancePath;
            }
        }
        EXPECT_TRUE(index.verifyUniqueKeys(keys));
        EXPECT_TRUE(index.verifyOccurrenceCounts(observed));
        // Nine occurrences on layer 2 share ordinal 1, so the list has a single entry.
        EXPECT_EQ(index.shapeIdsForCellLayer("A", 2, 0), (std::vector<std::int64_t>{1}));
        EXPECT_EQ(index.resolveNativeCell("A", 1, 0, "TOP/ROW[0:3]/A[0:1]"),
                  std::optional<std::string>("TOP/ROW[0:3]/A[0:1]"));
        EXPECT_FALSE(index.resolveNativeCell("A", 1, 0, "TOP2/A[0]").has_value()) << "below the other top cell";
        // The rows are numbered 0 to 3, so row 4 is a well-formed key that nothing holds:
        // NotFound, not InvalidKey.
        EXPECT_EQ(index.lookup(key("A", "TOP/ROW[0:4]/A[0:0]", 1, 0)).status, Status::NotFound);

        // The document moves its square after the index was made: the index
        // still knows the square where it was, not where it went.
        const std::uint64_t squareId = ordered ? 3 : 1;
        // A copy, so changing the outline leaves the document alone until the geometry is set
        // again.
        DisplayShapeGeometry moved = *d.doc.findShapeGeometry(squareId);
        // Keep this ahead of the next line: it is the last chance to save the old outline, which
        // both indexes are asked for below.
        const DisplayGeometryPart before = moved.primaryPart;
        moved.primaryPart.outline = square(100, 100, 5);
        ASSERT_TRUE(d.doc.setShapeGeometry(moved));
        const KLayoutSourceIdentityIndex fresh(d.doc);
        // Two indexes and two outlines: the older index finds the square at its old place and not
        // at the new one, and the index built after the move answers the other way round.
        for (const auto* asked : {&index, &fresh}) {
            const bool old = asked == &index;
            EXPECT_EQ(asked->resolveOccurrence({"TOP", "TOP", 1, 0, before}).status,
                      old ? Status::Unique : Status::NotFound);
            EXPECT_EQ(asked->resolveOccurrence({"TOP", "TOP", 1, 0, moved.primaryPart}).status,
                      old ? Status::NotFound : Status::Unique);
        }
    }
}

// The index as its definition states it, with ordered maps: keys to the
// display ids holding them, and (source cell, layer, datatype, canonical
// path) to the set of paths; the state by the first rule that applies.
struct ReferenceIndex {
    // A shape's id is entered once per key, so the length of the list is the number of shapes that
    // hold the key: 1 means unique, more means ambiguous.
    std::map<SourceIdentityKey, std::vector<std::uint64_t>, SourceIdentityKeyOrder> idsByKey;
    // Keeps the paths as they were written under the canonical form they share. A set with two
    // members means that two spellings lead to the same place, and then no single one can be given
    // back.
    std::map<std::tuple<std::string, std::int32_t, std::int32_t, std::string>, std::set<std::string>> nativeCells;
    State state = State::Incomplete;

    explicit ReferenceIndex(const DisplayDocument& doc) {
        bool seen = false;
        bool incomplete = false;
        bool invalid = false;
        for (const auto& [id, shape] : doc.shapeMap()) {
            seen = true;
            // Id 0 and a shape without occurrences count the same. The shape adds no key, but the
            // loop goes on, so the remaining shapes can still be looked up.
            if (id == 0 || shape.occurrences.empty()) {
                incomplete = true;
                continue;
            }
            for (const SourceOccurrence& o : shape.occurrences) {
                // Skips just this occurrence: the flag settles the state of the document, and the
                // well-formed occurrences of the same shape are still indexed.
                if (o.sourceCellName.empty() || o.instancePath.empty() || o.sourceShapeOrdinal < 0) {
                    invalid = true;
                    continue;
                }
                // A path that does not lead down from the top cell yields no canonical form and so
                // no native cell. The key is entered below regardless, so such a shape can still
                // be found by key.
                if (const auto canonical = matchInstancePath(o.instancePath, doc.topCellName())) {
                    nativeCells[{o.sourceCellName, o.layer, o.datatype, *canonical}].insert(o.instancePath);
                }
                std::vector<std::uint64_t>& ids = idsByKey[sourceIdentityKeyOf(o)];
                // Without this test a shape that lists an occurrence twice would look like two
                // holders and turn the document Ambiguous.
                if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
            }
        }
        bool ambiguous = false;
        for (const auto& [k, ids] : idsByKey) ambiguous = ambiguous || ids.size() != 1;
        // The order of the rules matters. A malformed occurrence decides first; then an empty
        // document or a shape without occurrences gives Incomplete, and duplicates are asked about
        // only after that. A document with both a duplicate key and an empty shape is thus
        // Incomplete, not Ambiguous.
        state = invalid ? State::Invalid
                        : (seen && !incomplete ? (ambiguous ? State::Ambiguous : State::Valid) : State::Incomplete);
    }
    // Answers for a single key whatever the state of the document. Malformed keys are sorted out
    // before the search; they are not in the map, so they would otherwise come back as NotFound.
    SourceIdentityLookup lookup(const SourceIdentityKey& k) const {
        if (k.sourceCellName.empty() || k.instancePath.empty() || k.sourceShapeOrdinal < 0) {
            return {Status::InvalidKey, 0, 0};
        }
        const auto it = idsByKey.find(k);
        if (it == idsByKey.end()) return {Status::NotFound, 0, 0};
        if (it->second.size() == 1) return {Status::Unique, it->second.front(), 1};
        return {Status::Ambiguous, 0, it->second.size()};
    }
    // Goes through all keys, which is fine for small documents; the set removes repeats over
    // several placements and yields ascending order.
    std::vector<std::int64_t> ordinals(const std::string& cell, std::int32_t layer, std::int32_t datatype) const {
        std::set<std::int64_t> found;
        for (const auto& [k, ids] : idsByKey) {
            if (k.sourceCellName == cell && k.layer == layer && k.datatype == datatype) found.insert(k.sourceShapeOrdinal);
        }
        return {found.begin(), found.end()};
    }
    std::optional<std::string> native(const std::string& cell, std::int32_t layer, std::int32_t datatype,
                                      const std::string& path) const {
        // The path asked for is compared with canonical forms as it stands. The answer is the path
        // as written in the document, and only if exactly one was recorded.
        const auto it = nativeCells.find({cell, layer, datatype, path});
        if (it == nativeCells.end() || it->second.size() != 1) return std::nullopt;
        return *it->second.begin();
    }
    bool uniqueKeys(const std::vector<SourceIdentityKey>& keys) const {
        // With as many keys as the index holds, none repeated and each found, the list is exactly
        // the set of keys. Dropping any of the three conditions would let a wrong list through.
        if (state != State::Valid || keys.size() != idsByKey.size()) return false;
        std::set<SourceIdentityKey, SourceIdentityKeyOrder> met;
        for (const SourceIdentityKey& k : keys) {
            if (!met.insert(k).second || lookup(k).status != Status::Unique) return false;
        }
        return true;
    }
};

// Random documents of a few cells, paths, layers and ordinals, so that keys
// repeat within a shape and across shapes, some occurrences are malformed
// and some shapes have none, and equal cell names are held apart or
// shared: every answer of the index is its definition's.
TEST(SourceIdentityIndex, AnswersAsItsDefinitionOnRandomDocuments) {
    // Ordinary occurrences draw from the first two cells and the first four paths. The empty name,
    // the cell A, the path below ELSE, the index 01 and the empty path appear in spoilt ones only.
    const std::vector<std::string> cells = {"TOP", "CHILD", "", "A"};
    const std::vector<std::string> paths = {"TOP", "TOP/CHILD[0]", "TOP/CHILD[1:2]", "TOP/A[0]/CHILD[3]",
                                            "ELSE/CHILD[0]", "TOP/CHILD[01]", ""};
    // A fixed seed, so that a failing round, named by the trace, comes up again on the next run.
    std::mt19937 random(147);
    // Rounds 0 to 99 spoil nothing, rounds 100 to 199 spoil about one draw in 40, and the last
    // hundred about one in 8, so the Valid state and the others both get their share.
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Early rounds mostly Valid: malformed occurrences and shapes without
        // any come in later.
        const int spoil = round < 100 ? 0 : (round < 200 ? 40 : 8);
        MapDocument d;
        d.doc.addCell("A", ShapeSyncState::Synced);
        const int shapes = 1 + static_cast<int>(random() % 12);
        std::vector<SourceIdentityKey> keys;
        for (int s = 1; s <= shapes; ++s) {
            std::vector<SourceOccurrence> occurrences;
            // Testing spoil first is necessary and not just quick: in the early rounds it is 0,
            // and the remainder by 0 is undefined. A spoilt draw leaves the shape without
            // occurrences; otherwise it gets one to five.
            const int count = spoil > 0 && random() % spoil == 0 ? 0 : 1 + static_cast<int>(random() % 5);
            for (int o = 0; o < count; ++o) {
                const bool spoilt = spoil > 0 && random() % spoil == 0;
                SourceOccurrence occurrence;
                // The pools are small so that keys collide, within a shape and between shapes,
                // often enough to produce repeats and ambiguous keys.
                const std::string& cell = cells[random() % (spoilt ? cells.size() : 2)];
                // Equal names in blocks of their own, as texts read apart are.
                occurrence.sourceCellName = random() % 3 == 0
                                                ? SharedText::pooled(cell, std::hash<std::string_view>()(cell))
                                                : SharedText(cell);
                occurrence.instancePath = paths[random() % (spoilt ? paths.size() : 4)];
                occurrence.layer = static_cast<std::int32_t>(random() % 3);
                occurrence.datatype = static_cast<std::int32_t>(random() % 2);
                // About a third of the spoilt occurrences get the ordinal -1. The others may be
                // malformed through an empty cell or path, or may turn out well-formed after all.
                occurrence.sourceShapeOrdinal = spoilt && random() % 3 == 0 ? -1 : static_cast<std::int64_t>(random() % 4);
                occurrences.push_back(occurrence);
                // Malformed and repeated keys are kept as probes too, so the lookups below also
                // cover InvalidKey and Ambiguous.
                keys.push_back(sourceIdentityKeyOf(occurrence));
            }
            d.add(static_cast<std::uint64_t>(s), occurrences);
        }
        const KLayoutSourceIdentityIndex index(d.doc);
        const ReferenceIndex reference(d.doc);
        EXPECT_EQ(index.state(), reference.state);
        // The size counts different keys, so occurrences listed twice and malformed ones add
        // nothing to it.
        EXPECT_EQ(index.size(), reference.idsByKey.size());
        // A well-formed key that no document here can hold, as its path is not in the list: at
        // least one probe per round must be NotFound.
        keys.push_back(key("TOP", "TOP/CHILD[9]", 1, 0));
        for (const SourceIdentityKey& k : keys) {
            const SourceIdentityLookup got = index.lookup(k);
            const SourceIdentityLookup want = reference.lookup(k);
            EXPECT_EQ(got.status, want.status) << k.sourceCellName << " " << k.instancePath;
            EXPECT_EQ(got.shapeId, want.shapeId);
            EXPECT_EQ(got.count, want.count);
            // Combines every cell name, the empty one included, with the layer, datatype and path
            // of the probe, so most combinations ask about things that may not exist.
            for (const std::string& cell : cells) {
                EXPECT_EQ(index.shapeIdsForCellLayer(cell, k.layer, k.datatype), reference.ordinals(cell, k.layer, k.datatype));
                EXPECT_EQ(index.resolveNativeCell(cell, k.layer, k.datatype, k.instancePath),
                          reference.native(cell, k.layer, k.datatype, k.instancePath));
            }
        }
        // Each key once, in document order; then one repeated, one left out.
        std::vector<SourceIdentityKey> distinct;
        for (const auto& [k, ids] : reference.idsByKey) distinct.push_back(k);
        // The map hands the keys over sorted; shuffling them makes sure that the check does not
        // depend on the order in which they arrive.
        std::shuffle(distinct.begin(), distinct.end(), random);
        EXPECT_EQ(index.verifyUniqueKeys(distinct), reference.uniqueKeys(distinct));
        // Needs two keys or more: with a single one, copying the first over the last changes
        // nothing, and the list would rightly pass in a Valid document.
        if (distinct.size() > 1) {
            std::vector<SourceIdentityKey> repeated = distinct;
            repeated.back() = repeated.front();
            EXPECT_EQ(index.verifyUniqueKeys(repeated), reference.uniqueKeys(repeated));
            // Holds in any state: the list has a repeat, and a document that is not Valid refuses
            // every list.
            EXPECT_FALSE(index.verifyUniqueKeys(repeated));
            distinct.pop_back();
            EXPECT_EQ(index.verifyUniqueKeys(distinct), reference.uniqueKeys(distinct));
        }
    }
}

TEST(SourceIdentityIndex, CanonicalGeometryBytes) {
    const auto part = [](std::int32_t kind, Ring outline, std::vector<Ring> holes = {}) {
        DisplayGeometryPart p;
        p.kind = kind;
        // Closed follows from the kind: 3 is a closed polygon here, while kind 2 is used for open
        // paths.
        p.closed = kind == 3;
        p.outline = std::move(outline);
        p.holes = std::move(holes);
        return p;
    };
    // Eight bytes per number, most significant first. The conversion to unsigned keeps the bit
    // pattern of a negative value.
    const auto be = [](std::int64_t v) {
        std::string s;
        appendBigEndian64(s, static_cast<std::uint64_t>(v));
        return s;
    };

    // (0,0) (10,0) (10,10) (0,10) is written (0,0) (0,10) (10,10) (10,0).
    const std::string square = canonicalGeometryBytes(part(3, {{0, 0}, {10, 0}, {10, 10}, {0, 10}}));
    // Eleven numbers of eight bytes: the kind 3, the count of 4 points, their eight coordinates
    // and a final 0 for no holes. The ring starts at its smallest point (0,0) and runs in the
    // direction whose next point is smaller: (0,10) comes before (10,0).
    EXPECT_EQ(square, be(3) + be(4) + be(0) + be(0) + be(0) + be(10) + be(10) + be(10) + be(10) + be(0) + be(0));

    const Ring hole1{{2, 2}, {4, 2}, {4, 4}};
    const Ring hole2{{6, 6}, {8, 6}, {8, 8}};
    const std::string reference = canonicalGeometryBytes(part(3, {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, {hole1, hole2}));
    // Each variant changes one freedom of notation and must give the same bytes as the reference.
    // The last one also repeats the closing point in a hole.
    const std::vector<DisplayGeometryPart> same = {
        part(3, {{10, 10}, {0, 10}, {0, 0}, {10, 0}}, {hole1, hole2}),            // rotated
        part(3, {{0, 10}, {10, 10}, {10, 0}, {0, 0}}, {hole1, hole2}),            // other direction
        part(3, {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}, {hole1, hole2}),    // closing point
        part(3, {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, {hole2, hole1}),            // hole order
        part(3, {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, {{{4, 4}, {4, 2}, {2, 2}, {4, 4}}, hole2}),  // hole reversed
    };
    for (std::size_t i = 0; i < same.size(); ++i) EXPECT_EQ(canonicalGeometryBytes(same[i]), reference) << i;
    // One coordinate moved from 10 to 11 is a different shape and has to change the bytes.
    EXPECT_NE(canonicalGeometryBytes(part(3, {{0, 0}, {10, 0}, {10, 11}, {0, 10}}, {hole1, hole2})), reference);

    EXPECT_EQ(canonicalGeometryBytes(part(2, {{0, 0}, {5, 1}, {9, 9}})),
              canonicalGeometryBytes(part(2, {{9, 9}, {5, 1}, {0, 0}})))
        << "an open path and its reverse";
    EXPECT_NE(canonicalGeometryBytes(part(2, {{0, 0}, {5, 1}, {9, 9}})),
              canonicalGeometryBytes(part(2, {{5, 1}, {9, 9}, {0, 0}})))
        << "an open path is not rotated";
    // An empty string means that the part has no canonical form. An unsupported kind, a missing
    // outline and a hole without points all end there instead of yielding bytes that might match
    // something.
    EXPECT_EQ(canonicalGeometryBytes(part(0, {{0, 0}, {1, 1}})), "");
    EXPECT_EQ(canonicalGeometryBytes(part(3, {})), "");
    EXPECT_EQ(canonicalGeometryBytes(part(3, {{0, 0}, {10, 0}, {10, 10}}, {{}})), "") << "a hole of no points";

    // Rotation only, without a change of direction: the smallest point is (1,1), and the points
    // behind it follow in their old order, with the first two wrapped to the end.
    EXPECT_EQ(canonicalRingRotation({{3, 1}, {1, 2}, {1, 1}, {2, 0}}), (Ring{{1, 1}, {2, 0}, {3, 1}, {1, 2}}));
    // The smallest point occurs twice, and either start gives the same sequence.
    EXPECT_EQ(canonicalRingRotation({{1, 1}, {0, 0}, {1, 1}, {0, 0}}), (Ring{{0, 0}, {1, 1}, {0, 0}, {1, 1}}));
    EXPECT_EQ(canonicalRingRotation({{-5, 0}}), (Ring{{-5, 0}}));

    // Cell and path are preceded by their lengths, 1 for A and 6 for A/B[0], so a colon inside a
    // name cannot be taken for a separator. Layer, datatype and the geometry bytes follow.
    EXPECT_EQ(occurrenceDigestKey("A", "A/B[0]", 1, 0, "xy"), "1:A:6:A/B[0]:1:0:xy");
    EXPECT_EQ(occurrenceDigestKey("A", "A", -3, 2, "z"), "1:A:1:A:-3:2:z");
    // An empty cell or empty geometry bytes give an empty digest, so an outline without canonical
    // form cannot be matched by its cell and path alone.
    EXPECT_EQ(occurrenceDigestKey("", "A", 1, 0, "z"), "");
    EXPECT_EQ(occurrenceDigestKey("A", "A", 1, 0, ""), "");

    // The cell decides first: the larger path, layer and ordinal on the left do not count.
    EXPECT_TRUE(sourceIdentityKeyLess(key("A", "B", 9, 9), key("B", "A", 0, 0)));
    // The layer is compared before the ordinal, so layer 1 with ordinal 9 comes before layer 2
    // with ordinal 0.
    EXPECT_TRUE(sourceIdentityKeyLess(key("A", "B", 1, 9), key("A", "B", 2, 0)));
    // Ordinals compare as signed numbers; as unsigned ones, -9 would sort behind 0.
    EXPECT_TRUE(sourceIdentityKeyLess(key("A", "B", 1, -9), key("A", "B", 1, 0)));
    EXPECT_TRUE(sourceIdentityKeyLess(key("A", "B", 1, 0), key("\xC3", "B", 1, 0))) << "bytes compare unsigned";
    // A name that is the beginning of a longer one sorts first.
    EXPECT_TRUE(sourceIdentityKeyLess(key("AB", "", 1, 0), key("ABC", "", 1, 0)));
}

}  // namespace
