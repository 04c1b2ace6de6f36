/*
 * Builds a KLayout layout that shows a document, and checks its shapes and their identities before
 * the display is marked ok. prepareKLayoutDisplay does this in one call for a whole document. The
 * database path works in steps: beginDbDisplayBuild creates one cell and one layer, addDbShape
 * inserts a shape and notes in DbDisplayBuilder what must later be found, and finishDbDisplayBuild
 * compares the layout with the notes, drops them and indexes the layout. The notes live in the
 * display's scratch, whose poisoned flag makes a failure in adding or finishing final, so that a
 * new build must be begun.
 */
#include "canvas/KLayoutPreparedDisplay.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <map>
#include <optional>

#include "canvas/DisplayIdentity.h"
#include "canvas/DisplayPreparationContext.h"
#include "platform/klayout/Exception.h"
#include "platform/klayout/MemStatistics.h"
#include "platform/klayout/Properties.h"

namespace {

// 1000 pm per database unit, the same grid as the dbu of 0.001 microns set by beginDbDisplayBuild;
// the two must change together.
constexpr std::int64_t kDbDbuPm = 1000;

const char* const kCandidateFailed = "显示候选的几何或身份校验失败。";
const char* const kFinishFailed = "显示图形的几何或身份完整性校验失败。";

bool isTableKind(const std::string& kind) { return kind == "db" || kind == "cut_result"; }

bool occurrenceMatchesRow(const DisplayShapeId& shape, std::int32_t layer) {
    // front() needs at least one occurrence; both callers test for exactly one earlier in the same
    // condition.
    const SourceOccurrence& o = shape.occurrences.front();
    return o.sourceShapeOrdinal == shape.dbRowId && o.sourceCellName == shape.cellName &&
           o.instancePath == shape.instancePath && o.layer == layer && o.datatype == 0;
}

// The native key of one shape of a database-backed layout: paths must carry
// exactly the width that was asked for and no extensions.
bool dbNativeKey(const db::Shape& shape, const db::LayerProperties& props, std::int64_t expectedWidth,
                 ClosureShapeKey& key) {
    if (shape.is_path()) {
        db::Path path;
        shape.path(path);
        if (std::llabs(static_cast<long long>(path.width())) != expectedWidth || path.bgn_ext() != 0 ||
            path.end_ext() != 0) {
            return false;
        }
    }
    if (nativeClosureKey(shape, props, key) != NativeKeyResult::Ok) return false;
    // The sign of a path's width is ignored here as in the check above, so the key holds the
    // magnitude.
    if (shape.is_path()) key.width = std::llabs(static_cast<long long>(key.width));
    return true;
}

// Steps 3 to 5 of the finish: preconditions, then every native shape matched
// to one expected part and its identity proven. False on the first failure.
bool verifyDbDisplay(KLayoutPreparedDisplay& display, DbDisplayBuilder& builder, const DisplayDocument& document,
                     const KLayoutSourceIdentityIndex* index) {
    const std::string& top = display.topCellName;
    if (index == nullptr || !index->isValid()) return false;
    // Read in place: a copy of the cell's million shape ids, freed at once,
    // cost more than the rest of these checks.
    const std::map<std::string, DisplayCell>& cells = document.cellMap();
    if (cells.size() != 1) return false;
    const DisplayCell& onlyCell = cells.begin()->second;
    // The counts tie document, cell and builder together: the one cell lists as many shapes as the
    // document holds, and as many were added to the build.
    if (onlyCell.name != top || !onlyCell.instanceIds.empty() || onlyCell.shapeIds.size() != document.shapeCount() ||
        document.shapeCount() != builder.shapes ||
        document.topCellName() != top || document.activeCellName() != top) {
        return false;
    }
    const db::Layout& layout = *display.layout;
    // Written as a negated comparison, so that a NaN dbu is refused as well.
    if (layout.cells() != 1 || !(std::fabs(layout.dbu() - 0.001) <= 1e-12) ||
        !layout.is_valid_cell_index(builder.cellIndex) || top != layout.cell_name(builder.cellIndex)) {
        return false;
    }
    const db::Cell& cell = layout.cell(builder.cellIndex);
    if (cell.cell_instances() != 0) return false;

    const tl::Variant idName(kDisplayIdProperty);
    const tl::Variant partName(kDisplayPartProperty);
    // The layout keeps its shapes in the order they were added, the
    // document's: the next shape is looked for where the last one was found
    // before the whole map is searched.
    const std::map<std::uint64_t, DisplayShapeId>& shapes = document.shapeMap();
    auto next = shapes.begin();
    for (db::LayerIterator l = layout.begin_layers(); !l.at_end(); ++l) {
        const auto [layerIndex, props] = *l;
        if (props == nullptr || layerIndex != builder.layerIndex || props->layer != builder.layer ||
            props->datatype != 0) {
            return false;
        }
        for (db::ShapeIterator s = cell.shapes(layerIndex).begin(db::ShapeIterator::All); !s.at_end(); ++s) {
            // Nothing in the finish catches an exception from here, so one would leave the display
            // poisoned and not ok.
            displayPreparationCheckpoint();
            const db::PropertiesSet& set = db::properties(s->prop_id());
            // Both names, each once. A set keeps its pairs in order of name,
            // and the display id's name sorts before the part's.
            if (set.size() != 2) return false;
            const db::PropertiesSet::value_type* const idPair = &*set.begin();
            const db::PropertiesSet::value_type* const partPair = &*std::next(set.begin());
            if (!(idPair->first == idName) || !(partPair->first == partName)) return false;
            std::optional<std::uint64_t> displayId;
            std::optional<std::uint64_t> part;
            try {
                displayId = parseCanonicalUnsigned(idPair->second.to_string());
                part = parseCanonicalUnsigned(partPair->second.to_string());
            } catch (...) {
                return false;
            }
            if (!displayId || !part) return false;

            DbShapeExpectation* const found = builder.find(*displayId);
            if (found == nullptr) return false;
            DbShapeExpectation& expectation = *found;
            if (*part >= expectation.parts) return false;
            DbExpectedPart& expected = expectation.part(*part);
            // Each part may be claimed once; a second native shape with the same id and part
            // number fails even when its geometry fits.
            if (expected.matched) return false;

            // With ids 10, 11, 12 stored and met in that order, next already points at 11 after 10
            // was found. After a jump the map is searched, and next moves on from the place found.
            auto stored = next != shapes.end() && next->first == *displayId ? next : shapes.find(*displayId);
            const DisplayShapeId* const shape = stored == shapes.end() ? nullptr : &stored->second;
            if (stored != shapes.end()) next = std::next(stored);
            if (!shape || shape->dbRowId != expectation.dbRowId || shape->occurrences.size() != 1 ||
                shape->cellName != top || shape->layer != builder.layer || shape->datatype != 0 ||
                !isCanonicalDbShapeBinding(*shape, builder.tableName, builder.sourceKind) ||
                !occurrenceMatchesRow(*shape, builder.layer)) {
                return false;
            }
            // The index must lead from the source occurrence back to this very id; a missing or
            // ambiguous entry fails.
            const SourceIdentityLookup lookup = index->lookup(sourceIdentityKeyOf(shape->occurrences.front()));
            if (lookup.status != SourceIdentityStatus::Unique || lookup.shapeId != *displayId) return false;

            ClosureShapeKey native;
            if (!dbNativeKey(*s, *props, expected.width, native) || !builder.same(expected, native)) return false;
            expected.matched = true;
            // A shape of two parts goes from 2 to 1 to 0, and only the second match lowers
            // unmatchedShapes.
            --builder.remainingParts;
            if (--expectation.remaining == 0) --builder.unmatchedShapes;
        }
    }
    // The loop finds native shapes that are foreign, doubled or wrong; the counters reveal
    // expected ones that did not turn up.
    return builder.remainingParts == 0 && builder.unmatchedShapes == 0;
}

}  // namespace

// With a null manager the layout's edits are not recorded for undo.
std::unique_ptr<db::Layout> createDetachedLayout() { return std::make_unique<db::Layout>(nullptr); }

// Ids that follow on from firstId are found by arithmetic, the rest in the map. With blocks of 4,
// offset 6 would be block 1, place 2. The test against firstId comes first, as the unsigned
// difference would wrap for smaller ids. While no shape has been added the range is empty and
// firstId has no effect.
DbShapeExpectation* DbDisplayBuilder::find(std::uint64_t displayId) {
    if (displayId >= firstId && displayId - firstId < sequentialShapes) {
        const std::uint64_t offset = displayId - firstId;
        return &blocks[offset / kBlockShapes][offset % kBlockShapes];
    }
    const auto found = outOfSequence.find(displayId);
    return found == outOfSequence.end() ? nullptr : &found->second;
}

bool DbDisplayBuilder::add(std::uint64_t displayId, DbShapeExpectation expectation) {
    if (find(displayId) != nullptr) return false;
    if (sequentialShapes == 0 && outOfSequence.empty()) firstId = displayId;
    // Ids 100, 101, 105, 102 show the split: 105 has offset 5 where 2 is due and goes to the map,
    // then 102 has offset 2 and extends the run.
    if (displayId >= firstId && displayId - firstId == sequentialShapes) {
        // A block is reserved in full and a new one begins once it is filled, so adding to it does
        // not move its elements.
        if (sequentialShapes % kBlockShapes == 0) {
            blocks.emplace_back();
            blocks.back().reserve(kBlockShapes);
        }
        blocks.back().push_back(std::move(expectation));
        ++sequentialShapes;
    } else {
        outOfSequence.emplace(displayId, std::move(expectation));
    }
    ++shapes;
    ++unmatchedShapes;
    return true;
}

// Copies the outline into shared blocks and keeps only block, offset and count: a ring of 4 points
// put into a block that holds 10 gets offset 10, and the block then holds 14. Holes keep storage
// of their own.
DbExpectedPart DbDisplayBuilder::keep(ClosureShapeKey key) {
    DbExpectedPart part;
    part.layer = key.layer;
    part.datatype = key.datatype;
    part.kind = key.kind;
    part.width = key.width;
    part.holes = std::move(key.holes);
    const std::size_t count = key.points.size();
    // A ring that does not fit the open block starts a new one, as large as
    // the ring when the ring is larger than a block.
    if (pointBlocks.empty() || pointBlocks.back().capacity() - pointBlocks.back().size() < count) {
        pointBlocks.emplace_back();
        pointBlocks.back().reserve(std::max(kBlockPoints, count));
    }
    std::vector<DbuPoint>& block = pointBlocks.back();
    part.pointBlock = static_cast<std::uint32_t>(pointBlocks.size() - 1);
    part.pointOffset = static_cast<std::uint32_t>(block.size());
    part.pointCount = static_cast<std::uint32_t>(count);
    block.insert(block.end(), key.points.begin(), key.points.end());
    return part;
}

bool DbDisplayBuilder::same(const DbExpectedPart& kept, const ClosureShapeKey& native) const {
    // The point counts must agree before the points are compared, as std::equal is given no end
    // for the kept ones. The comparison goes by position, so both keys must list their points in
    // the same order.
    if (native.layer != kept.layer || native.datatype != kept.datatype || native.kind != kept.kind ||
        native.width != kept.width || native.points.size() != kept.pointCount || native.holes != kept.holes) {
        return false;
    }
    const DbuPoint* const points = pointBlocks[kept.pointBlock].data() + kept.pointOffset;
    return std::equal(native.points.begin(), native.points.end(), points);
}

namespace {

// Counts the heap memory of the holes by capacity, not size. The part itself is counted by its
// owner, and its outline points with the shared blocks.
std::uint64_t partPayloadBytes(const DbExpectedPart& part) {
    std::uint64_t bytes = part.holes.capacity() * sizeof(DbuRing);
    for (const DbuRing& hole : part.holes) bytes += hole.capacity() * sizeof(DbuPoint);
    return bytes;
}

std::uint64_t expectationPayloadBytes(const DbShapeExpectation& expectation) {
    std::uint64_t bytes = partPayloadBytes(expectation.first) + expectation.more.capacity() * sizeof(DbExpectedPart);
    for (const DbExpectedPart& part : expectation.more) bytes += partPayloadBytes(part);
    return bytes;
}

}  // namespace

std::uint64_t DbDisplayBuilder::scratchPayloadBytes() const {
    std::uint64_t bytes = 0;
    for (const std::vector<DbShapeExpectation>& block : blocks) {
        bytes += block.capacity() * sizeof(DbShapeExpectation);
        for (const DbShapeExpectation& expectation : block) bytes += expectationPayloadBytes(expectation);
    }
    for (const auto& [id, expectation] : outOfSequence) {
        bytes += sizeof(DbShapeExpectation) + 48 + expectationPayloadBytes(expectation);
    }
    for (const std::vector<DbuPoint>& block : pointBlocks) bytes += block.capacity() * sizeof(DbuPoint);
    return bytes;
}

void DbDisplayBuilder::traceMemory(const char* stage, const KLayoutPreparedDisplay& display,
                                   const KLayoutSourceIdentityIndex* identityIndex) {
    if (std::getenv("TARVELO_MEMORY_TRACE") == nullptr) return;
    db::MemStatisticsSimple stat;
    if (display.layout) display.layout->mem_stat(&stat, db::MemStatistics::LayoutInfo, 0, false);
    const DbDisplayBuilder* builder = display.scratch.get();
    // Once the finish has released the scratch this is zero. Before validation no shape is matched
    // yet, so the number is that of all added shapes.
    const std::uint64_t scratchShapes = builder ? builder->unmatchedShapes : 0;
    const std::uint64_t scratchBytes = builder ? builder->scratchPayloadBytes() : 0;
    SourceIdentityMemoryStatistics index;
    if (identityIndex != nullptr) index = identityIndex->memoryStatistics();
    std::fprintf(stderr,
                 "DISPLAY_MEMORY stage=%s native_sdk_estimate_bytes=%llu scratch_shapes=%llu "
                 "scratch_payload_bytes=%llu compact_entries=%llu compact_capacity_bytes=%llu hit_keys=%llu "
                 "hit_key_bytes=%llu\n",
                 stage, static_cast<unsigned long long>(stat.used()), static_cast<unsigned long long>(scratchShapes),
                 static_cast<unsigned long long>(scratchBytes), static_cast<unsigned long long>(index.compactEntries),
                 static_cast<unsigned long long>(index.compactCapacityBytes),
                 static_cast<unsigned long long>(index.hitKeys), static_cast<unsigned long long>(index.hitKeyBytes));
    std::fflush(stderr);
}

// Returns a display only when projection and identity check succeed; otherwise the result is null
// and error holds the reason. Exceptions are turned into error text as well.
std::shared_ptr<KLayoutPreparedDisplay> prepareKLayoutDisplay(
    const DisplayDocument& document, std::int64_t dbuPm, std::shared_ptr<const KLayoutSourceIdentityIndex> identityIndex,
    const CancelFunction& cancel, const ProgressFunction& progress, QString& error) {
    try {
        ScopedDisplayPreparationContext context(cancel, progress);
        setDisplayPreparationStage(QStringLiteral("正在准备显示"));
        auto display = std::make_shared<KLayoutPreparedDisplay>();
        display->layout = createDetachedLayout();
        std::string message;
        DisplayCellIndexMap cellIndex;
        if (!buildNmDisplayProjection(*display->layout, document, dbuPm, message, cellIndex)) {
            error = QString::fromStdString(message);
            return {};
        }
        display->topCellName = document.activeCellName().empty() ? document.topCellName() : document.activeCellName();
        const auto top = cellIndex.find(display->topCellName);
        // A missing cell, a missing index and a failed validation share one message. The index is
        // tested before it is dereferenced, and moved into the display only after its last use
        // here.
        if (top != cellIndex.end() && identityIndex &&
            validateDisplayIdentity(*identityIndex, document, *display->layout, display->layout->cell(top->second),
                                    true)) {
            displayPreparationCheckpoint();
            display->identityIndex = std::move(identityIndex);
            display->ok = true;
            return display;
        }
        error = QString::fromUtf8(kCandidateFailed);
        return {};
    } catch (const tl::Exception& e) {
        error = QString::fromStdString(e.msg());
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    } catch (...) {
        error = QStringLiteral("显示准备失败：未知构图异常。");
    }
    return {};
}

std::shared_ptr<KLayoutPreparedDisplay> beginDbDisplayBuild(const std::string& cellName, std::int32_t layer,
                                                            const std::string& tableName,
                                                            const std::string& sourceKind) {
    if (cellName.empty() || layer < 0 || layer > 127 || tableName.empty() || !isTableKind(sourceKind)) return {};
    auto display = std::make_shared<KLayoutPreparedDisplay>();
    display->layout = createDetachedLayout();
    display->layout->dbu(0.001);
    display->topCellName = cellName;
    auto builder = std::make_unique<DbDisplayBuilder>();
    builder->cellIndex = display->layout->add_cell(cellName);
    builder->layer = layer;
    builder->tableName = tableName;
    builder->sourceKind = sourceKind;
    // The one layer has datatype 0, which addDbShape demands of each shape and the finish demands
    // of the layout.
    builder->layerIndex = display->layout->insert_layer(db::LayerProperties(layer, 0));
    display->scratch = std::move(builder);
    return display;
}

bool addDbShape(const std::shared_ptr<KLayoutPreparedDisplay>& display, const DisplayShapeId& shape,
                const DisplayShapeGeometry& geometry, QString& error) {
    // A null, finished or poisoned display is refused without touching error, so text from an
    // earlier failure stays.
    if (!display || !display->scratch || display->ok || display->scratch->poisoned) return false;
    DbDisplayBuilder& builder = *display->scratch;
    // Set first and cleared only at the very end. A refusal or exception halfway may leave parts
    // of the shape in the layout without an expectation, and the flag then keeps the finish from
    // accepting it.
    builder.poisoned = true;
    // Formatted only for a refused shape: every row of a table passes here.
    const auto refuse = [&error, &shape] {
        error = QStringLiteral("图形 ID %1 的身份或 nm 显示几何无效。").arg(shape.dbRowId);
        return false;
    };

    if (shape.displayId == 0 || shape.displayId != geometry.displayId || shape.dbRowId < 0 ||
        shape.cellName != display->topCellName || shape.layer != builder.layer || shape.datatype != 0 ||
        !isTableKind(shape.source) || shape.occurrences.size() != 1 || builder.find(shape.displayId) != nullptr ||
        !isCanonicalDbShapeBinding(shape, builder.tableName, builder.sourceKind) ||
        !occurrenceMatchesRow(shape, shape.layer)) {
        return refuse();
    }

    const std::span<const DisplayGeometryPart> parts = displayParts(geometry);
    DbShapeExpectation expectation;
    expectation.dbRowId = shape.dbRowId;
    // Only the parts after the first go into more; without the test, zero parts would make the
    // unsigned size wrap.
    if (parts.size() > 1) expectation.more.reserve(parts.size() - 1);
    db::Cell& cell = display->layout->cell(builder.cellIndex);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        DisplayGeometryPart projected;
        if (projectPartToNm(parts[i], projected) != 0) return refuse();
        ClosureShapeKey key;
        // The key is made from the projected part, the same one that is inserted below, so the
        // expectation describes what the layout is given and not the source geometry.
        if (expectedClosureKey(shape.layer, shape.datatype, projected, kDbDbuPm, key) != ExpectedKeyResult::Ok) {
            return refuse();
        }
        // The properties carry the display id and part number, by which verifyDbDisplay finds the
        // expectation again.
        if (!insertDisplayPart(cell, builder.layerIndex, projected, kDbDbuPm,
                               displayIdentityPropertiesId(shape.displayId, i))) {
            return refuse();
        }
        if (i == 0) {
            expectation.first = builder.keep(std::move(key));
        } else {
            expectation.more.push_back(builder.keep(std::move(key)));
        }
    }
    expectation.parts = static_cast<std::uint32_t>(parts.size());
    expectation.remaining = expectation.parts;
    builder.remainingParts += parts.size();
    if (!builder.add(shape.displayId, std::move(expectation))) return refuse();
    builder.poisoned = false;
    error.clear();
    return true;
}

bool finishDbDisplayBuild(const std::shared_ptr<KLayoutPreparedDisplay>& display, const DisplayDocument& document,
                          std::shared_ptr<const KLayoutSourceIdentityIndex> identityIndex, const CancelFunction& cancel,
                          const ProgressFunction& progress, QString& error) {
    if (!display || !display->scratch || display->ok || display->scratch->poisoned) return false;
    DbDisplayBuilder& builder = *display->scratch;
    // Also set for the finish: a failed check may have marked some parts as matched and lowered
    // the counters, so a second try could not succeed.
    builder.poisoned = true;
    error = QString::fromUtf8(kFinishFailed);
    ScopedDisplayPreparationContext context(cancel, progress);
    DbDisplayBuilder::traceMemory("before_validation", *display, identityIndex.get());
    setDisplayPreparationStage(QStringLiteral("正在核对显示几何与身份完整性"));
    if (!verifyDbDisplay(*display, builder, document, identityIndex.get())) return false;

    // Frees the expectations before update() builds its index. builder refers to the freed object
    // from here on and must not be used.
    display->scratch.reset();
    DbDisplayBuilder::traceMemory("scratch_retired", *display, identityIndex.get());
    setDisplayPreparationStage(QStringLiteral("正在建立 KLayout 空间索引"));
    display->layout->update();
    displayPreparationCheckpoint();
    DbDisplayBuilder::traceMemory("indexed", *display, identityIndex.get());
    display->identityIndex = std::move(identityIndex);
    // Set last, when the layout is checked and indexed and the identity index is in place; from
    // now on further adds and finishes are refused.
    display->ok = true;
    error.clear();
    return true;
}
