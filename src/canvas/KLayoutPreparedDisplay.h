#pragma once

// A layout built off the GUI thread, validated, and handed over finished.
//
// Two builders:
//  - prepareKLayoutDisplay builds from a finished document and proves every
//    shape's identity against the index (strict);
//  - the database-backed build streams one table's rows while the table
//    loader reads them: beginDbDisplayBuild, addDbShape per row,
//    finishDbDisplayBuild with the loaded document and its index. It keeps
//    the exact key of every inserted part and at the end matches every
//    native shape to exactly one of them, so the layout holds each row once,
//    with its identity, and nothing else.
// States of a database-backed display: building (scratch present), poisoned
// (a call failed; every later call refuses), finished (scratch gone, ok set
// last), taken (the installer moved the layout out). Both builders install
// their own display preparation context for their duration.

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "canvas/DisplayLayoutBuilder.h"
#include "display_model/DisplayDocument.h"
#include "platform/klayout/Layout.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"

// The key of one inserted part, its outline in the builder's point pool
// (ClosureShapeKey's fields but for the points, which would be one small
// block each).
struct DbExpectedPart {
    std::int32_t layer = 0;
    std::int32_t datatype = 0;
    std::int32_t kind = 0;
    bool matched = false;
    std::int64_t width = 0;
    std::uint32_t pointBlock = 0;
    std::uint32_t pointOffset = 0;
    std::uint32_t pointCount = 0;
    std::vector<DbuRing> holes;  // canonical, sorted; most parts have none
};

struct DbShapeExpectation {
    std::int64_t dbRowId = -1;
    // Part 0 kept in place (most rows have one part), the others after it.
    DbExpectedPart first;
    std::vector<DbExpectedPart> more;
    std::uint32_t parts = 0;
    std::uint32_t remaining = 0;

    DbExpectedPart& part(std::size_t index) { return index == 0 ? first : more[index - 1]; }
};

struct KLayoutPreparedDisplay;

struct DbDisplayBuilder {
    db::cell_index_type cellIndex = 0;
    unsigned layerIndex = 0;
    std::int32_t layer = 0;  // 0..127; datatype is always 0
    std::string tableName;
    std::string sourceKind;  // "db" or "cut_result"
    // A table's rows come with consecutive display ids: those from the first
    // id on are kept in fixed blocks by position, which costs no node per
    // shape nor a rehash or reallocation of a million entries; an id out of
    // that run is kept by id.
    static constexpr std::size_t kBlockShapes = 4096;
    std::uint64_t firstId = 0;
    std::uint64_t sequentialShapes = 0;
    std::vector<std::vector<DbShapeExpectation>> blocks;
    std::unordered_map<std::uint64_t, DbShapeExpectation> outOfSequence;
    // The parts' outlines, one after another in fixed blocks.
    static constexpr std::size_t kBlockPoints = 65536;
    std::vector<std::vector<DbuPoint>> pointBlocks;
    std::uint64_t shapes = 0;           // expectations added
    std::uint64_t unmatchedShapes = 0;  // added and not yet matched in every part
    std::uint64_t remainingParts = 0;
    bool poisoned = false;

    // Null when the id was not added.
    DbShapeExpectation* find(std::uint64_t displayId);
    // False, adding nothing, when the id was added before.
    bool add(std::uint64_t displayId, DbShapeExpectation expectation);
    // The part of a key, its points moved into the pool.
    DbExpectedPart keep(ClosureShapeKey key);
    // Whether a native key equals the kept one, field by field.
    bool same(const DbExpectedPart& kept, const ClosureShapeKey& native) const;

    // One "DISPLAY_MEMORY" line on standard error when TARVELO_MEMORY_TRACE
    // is set: the display's layout, its scratch builder (zeros once gone) and
    // the identity index the build is checked against (zeros without one).
    static void traceMemory(const char* stage, const KLayoutPreparedDisplay& display,
                            const KLayoutSourceIdentityIndex* index);

    // Heap bytes reserved by the expectations, counted from capacities.
    std::uint64_t scratchPayloadBytes() const;
};

struct KLayoutPreparedDisplay {
    std::unique_ptr<DbDisplayBuilder> scratch;
    bool ok = false;
    std::unique_ptr<db::Layout> layout;
    std::shared_ptr<const KLayoutSourceIdentityIndex> identityIndex;
    std::string topCellName;
};

using CancelFunction = std::function<bool()>;
using ProgressFunction = std::function<void(const QString&)>;

std::unique_ptr<db::Layout> createDetachedLayout();

// Never throws; empty with error set on failure.
std::shared_ptr<KLayoutPreparedDisplay> prepareKLayoutDisplay(
    const DisplayDocument& document, std::int64_t dbuPm, std::shared_ptr<const KLayoutSourceIdentityIndex> identityIndex,
    const CancelFunction& cancel, const ProgressFunction& progress, QString& error);

std::shared_ptr<KLayoutPreparedDisplay> beginDbDisplayBuild(const std::string& cellName, std::int32_t layer,
                                                            const std::string& tableName,
                                                            const std::string& sourceKind);

// A false result poisons the build: every later call refuses.
bool addDbShape(const std::shared_ptr<KLayoutPreparedDisplay>& display, const DisplayShapeId& shape, const DisplayShapeGeometry& geometry,
                QString& error);

// Throws only the cancellation of its own context.
bool finishDbDisplayBuild(const std::shared_ptr<KLayoutPreparedDisplay>& display, const DisplayDocument& document,
                          std::shared_ptr<const KLayoutSourceIdentityIndex> identityIndex, const CancelFunction& cancel,
                          const ProgressFunction& progress, QString& error);
