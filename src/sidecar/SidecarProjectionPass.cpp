#include "sidecar/SidecarProjectionPass.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "sidecar/SidecarRows.h"
#include "utils/CuttingInputContract.h"
#include "utils/FreeInBackground.h"
#include "utils/SqliteStatement.h"
#include "utils/TextPool.h"

namespace {

constexpr std::uint32_t kNone = TextPool::kNone;
// Rows between two looks at the cancel function and two progress reports.
constexpr std::uint64_t kRowsPerLook = 1u << 16;

bool fitsInt32(std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

std::string_view columnView(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    if (text == nullptr) return {};
    return {text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))};
}

bool isInteger(sqlite3_stmt* statement, int column) { return sqlite3_column_type(statement, column) == SQLITE_INTEGER; }

// Whether SQLite gives the column integer affinity (its declared type names
// INT): then its values are integers or values no integer equals, and a
// join on it compares as integers do. False when the column is missing.
bool hasIntegerAffinity(sqlite3* connection, const char* table, const char* column, bool& read) {
    SqliteStatement info(connection, "SELECT type FROM pragma_table_info(?) WHERE name = ?;");
    read = info.ok() && info.bind(1, std::string(table)) && info.bind(2, std::string(column));
    if (!read) return false;
    const int rc = info.step();
    read = rc == SQLITE_ROW || rc == SQLITE_DONE;
    if (rc != SQLITE_ROW) return false;
    std::string type = info.text(0);
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return type.find("INT") != std::string::npos;
}

// A local shape of the scope, as the cross-check finds it: the signature
// all its occurrences share and where its paths are listed.
struct ScopeShape {
    std::int64_t shapeId = 0;
    std::uint32_t cell = kNone;  // in the pass's cell pool
    std::int32_t layer = 0;
    std::int32_t datatype = 0;
    std::int64_t ordinal = 0;
    std::size_t begin = 0;  // its (path, occurrence) pairs in pathIndex, sorted by path
    std::size_t count = 0;
};

struct Signature {
    std::uint32_t cell = kNone;
    std::int32_t layer = 0;
    std::int32_t datatype = 0;
    std::int64_t ordinal = 0;

    friend bool operator==(const Signature&, const Signature&) = default;
};

// splitmix64's finalizer: every bit of the input reaches the low bits an
// open-addressing table indexes by.
std::uint64_t mixBits(std::uint64_t x) {
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

struct SignatureHash {
    std::size_t operator()(const Signature& s) const {
        std::uint64_t h = mixBits((std::uint64_t{s.cell} << 32) | static_cast<std::uint32_t>(s.layer));
        h = mixBits(h ^ static_cast<std::uint64_t>(s.ordinal));
        return mixBits(h ^ static_cast<std::uint32_t>(s.datatype));
    }
};

class Pass {
public:
    Pass(sqlite3* connection, const SidecarOpenReport& report, const SidecarCancelFunction& cancel,
         const SidecarProgressFunction& progress)
        : db_(connection), report_(report), cancel_(cancel), progress_(progress) {}

    SidecarProjectionPass run() {
        SidecarProjectionPass result;
        result.document = DisplayDocument(defaultCellName());
        if (!joinsCompareAsIntegers()) return leave(result, "a key column of another declared type");
        if (!scopePreambleHolds()) return refuse(result, kSidecarIdentityRefusal);
        if (!readScope()) return leave(result, "the scope's cells");
        if (!readShapeIds()) return leave(result, "the layout's shape ids");
        const auto rows = static_cast<std::uint64_t>(std::max<std::int64_t>(report_.sourceMapCount, 0));
        total_ = 3 * rows + shapeIds_.size();
        if (!readCellsAndInstances(result)) return leave(result, "the cells and instances");
        if (!readShapes(result.document)) return leave(result, reason_);
        if (!readSourceRows()) return leave(result, reason_);
        switch (settleShapes()) {
        case Verdict::Holds: break;
        case Verdict::Refused: return refuse(result, kSidecarIdentityRefusal);
        case Verdict::Unsure: return leave(result, reason_);
        }
        result.document.rebuildSpatialIndex();
        switch (crossCheck()) {
        case Verdict::Holds: break;
        case Verdict::Refused: return refuse(result, refusal_);
        case Verdict::Unsure: return leave(result, reason_);
        }
        result.outcome = SidecarPassOutcome::Read;
        return result;
    }

private:
    enum class Verdict { Holds, Refused, Unsure };

    bool cancelled() const { return cancel_ && cancel_(); }

    SidecarProjectionPass& refuse(SidecarProjectionPass& result, const char* message) {
        result.outcome = SidecarPassOutcome::Refused;
        result.message = message;
        freeMemoryInBackground(std::exchange(result.document, DisplayDocument(defaultCellName())));
        return result;
    }
    // A statement interrupted by a cancellation is the cancellation's
    // answer; anything else unsure goes to the reading in steps.
    SidecarProjectionPass& leave(SidecarProjectionPass& result, const char* reason) {
        if (cancelled()) return refuse(result, kSidecarReadCancelledMessage);
        result.outcome = SidecarPassOutcome::LeftToSteps;
        result.reason = reason;
        freeMemoryInBackground(std::exchange(result.document, DisplayDocument(defaultCellName())));
        return result;
    }
    Verdict unsure(const char* reason) {
        reason_ = reason;
        return Verdict::Unsure;
    }
    // One more unit of the pass's work done: every kRowsPerLook units the
    // cancel function is asked and the progress told. The work is a unit
    // per local shape, per source row read, per occurrence of the scope
    // filed and per GDSShapeSources row, so the fraction only grows over
    // the whole pass.
    bool looked() {
        if (++done_ % kRowsPerLook != 0) return true;
        report();
        return !cancelled();
    }
    void report() const {
        if (progress_) progress_(done_, std::max(done_, total_));
    }

    // The joins the pass makes in memory are on these columns.
    bool joinsCompareAsIntegers() {
        static const std::pair<const char*, const char*> keys[] = {
            {"cells", "cellId"},          {"instances", "parentCellId"}, {"instances", "targetCellId"},
            {"local_shapes", "shapeId"}, {"local_shapes", "cellId"},    {"source_map", "shapeId"},
        };
        for (const auto& [table, column] : keys) {
            bool read = false;
            if (!hasIntegerAffinity(db_, table, column, read) || !read) return false;
        }
        return true;
    }

    // What the scoped projection checks before it reads a row.
    bool scopePreambleHolds() {
        if (report_.layoutId < 1 || report_.topCellName.empty()) return false;
        if (!inspectTableColumns(db_, "", "GDSShapeSources", "sourceShapeOrdinal", ordinalColumn_)) return false;
        SqliteStatement layout(db_, "SELECT layoutId FROM layouts WHERE layoutId=? AND layoutKind='source' AND "
                                    "topCellName=?;");
        return layout.ok() && layout.bind(1, report_.layoutId) && layout.bind(2, report_.topCellName) &&
               layout.step() == SQLITE_ROW && layout.step() == SQLITE_DONE;
    }

    // The cells the top cell reaches, as the scoped projection's recursion
    // finds them. A value of another kind matches no integer cell id.
    bool readScope() {
        SqliteStatement rows(db_,
                             "WITH RECURSIVE scoped_cells(cellId) AS (SELECT cellId FROM cells WHERE layoutId=? AND "
                             "cellName=? UNION SELECT i.targetCellId FROM instances i JOIN scoped_cells s ON "
                             "i.parentCellId=s.cellId WHERE i.layoutId=?) SELECT cellId FROM scoped_cells;");
        if (!rows.ok() || !rows.bind(1, report_.layoutId) || !rows.bind(2, report_.topCellName) ||
            !rows.bind(3, report_.layoutId)) {
            return false;
        }
        int rc = SQLITE_ROW;
        while ((rc = rows.step()) == SQLITE_ROW) {
            if (isInteger(rows.get(), 0)) scopeCells_.push_back(rows.int64(0));
        }
        std::sort(scopeCells_.begin(), scopeCells_.end());
        return rc == SQLITE_DONE;
    }

    bool inScope(std::int64_t cellId) const {
        return std::binary_search(scopeCells_.begin(), scopeCells_.end(), cellId);
    }

    // The layout's local shapes by id; each source row is filed under its
    // shape's place here.
    bool readShapeIds() {
        SqliteStatement rows(db_, "SELECT shapeId, cellId FROM local_shapes WHERE +layoutId=? ORDER BY shapeId;");
        if (!rows.ok() || !rows.bind(1, report_.layoutId)) return false;
        // The counts the report took are only a guess at the sizes (the
        // file may have changed since), but a good one saves regrowth.
        shapeIds_.reserve(static_cast<std::size_t>(std::max<std::int64_t>(report_.localShapeCount, 0)));
        shapeInScope_.reserve(shapeIds_.capacity());
        int rc = SQLITE_ROW;
        while ((rc = rows.step()) == SQLITE_ROW) {
            if (!isInteger(rows.get(), 0) || !isInteger(rows.get(), 1)) return false;
            const std::int64_t id = rows.int64(0);
            if (!shapeIds_.empty() && id <= shapeIds_.back()) return false;
            shapeIds_.push_back(id);
            shapeInScope_.push_back(inScope(rows.int64(1)));
        }
        dense_ = shapeIds_.empty() || static_cast<std::uint64_t>(shapeIds_.back()) -
                                              static_cast<std::uint64_t>(shapeIds_.front()) + 1 ==
                                          shapeIds_.size();
        return rc == SQLITE_DONE;
    }

    std::size_t placeOf(std::int64_t shapeId) const {
        if (shapeIds_.empty()) return kNoPlace;
        if (dense_) {
            if (shapeId < shapeIds_.front() || shapeId > shapeIds_.back()) return kNoPlace;
            return static_cast<std::size_t>(shapeId - shapeIds_.front());
        }
        const auto it = std::lower_bound(shapeIds_.begin(), shapeIds_.end(), shapeId);
        return it != shapeIds_.end() && *it == shapeId ? static_cast<std::size_t>(it - shapeIds_.begin()) : kNoPlace;
    }

    // Every source row once, in table order, appended to its shape in the
    // document. A row whose shape is not the layout's is no shape's, as the
    // joins have it; one of a shape without a cell (out of scope) is dropped
    // with its shape, as the document's read drops it.
    bool readSourceRows() {
        rowsRefused_.assign(shapeIds_.size(), false);
        {
            // Each shape's rows counted first (off the shape index alone),
            // so every list is made once at its size.
            SqliteStatement counts(db_, "SELECT shapeId, count(*) FROM source_map GROUP BY shapeId;");
            if (!counts.ok()) return fail("the source rows' counts");
            int rc = SQLITE_ROW;
            while ((rc = counts.step()) == SQLITE_ROW) {
                if (!isInteger(counts.get(), 0)) continue;
                const std::size_t place = placeOf(counts.int64(0));
                if (place != kNoPlace && shapes_[place] != nullptr) {
                    shapes_[place]->occurrences.reserve(static_cast<std::size_t>(counts.int64(1)));
                }
            }
            if (rc != SQLITE_DONE) return fail("the source rows' counts");
        }
        SqliteStatement rows(db_,
                             "SELECT shapeId, sourceCellName, sourceInstancePath, sourceLayer, sourceDatatype, "
                             "sourceShapeOrdinal FROM source_map ORDER BY rowid;");
        if (!rows.ok()) return fail("the source rows");
        sqlite3_stmt* row = rows.get();
        int rc = SQLITE_ROW;
        while ((rc = rows.step()) == SQLITE_ROW) {
            if (!looked()) return fail("cancelled");
            if (!isInteger(row, 0)) continue;
            const std::size_t place = placeOf(rows.int64(0));
            if (place == kNoPlace || shapes_[place] == nullptr) continue;
            // The sidecar declares these NOT NULL; a NULL or another kind
            // would be filled in or ordered otherwise by each read.
            if (!isInteger(row, 3) || !isInteger(row, 4) || !isInteger(row, 5)) return fail("a source row's number");
            const std::int64_t layer = rows.int64(3);
            const std::int64_t datatype = rows.int64(4);
            const std::uint32_t path = paths_.intern(columnView(row, 2));
            // Whether each distinct path lies below the top cell is worked
            // out once, when it is first met.
            if (path == pathBelowTop_.size()) pathBelowTop_.push_back(instancePathMatches(paths_.text(path), report_.topCellName));
            if (!fitsInt32(layer) || !fitsInt32(datatype) || !pathBelowTop_[path]) rowsRefused_[place] = true;
            SourceOccurrence occurrence;
            occurrence.sourceShapeOrdinal = rows.int64(5);
            occurrence.sourceCellName = cells_.text(cells_.intern(columnView(row, 1)));
            occurrence.instancePath = paths_.text(path);
            occurrence.layer = static_cast<std::int32_t>(layer);
            occurrence.datatype = static_cast<std::int32_t>(datatype);
            shapes_[place]->occurrences.push_back(std::move(occurrence));
        }
        report();
        return rc == SQLITE_DONE || fail("the source rows");
    }

    bool fail(const char* reason) {
        reason_ = reason;
        return false;
    }

    bool readCellsAndInstances(SidecarProjectionPass& result) {
        std::string message;
        if (!readSidecarCells(db_, report_.layoutId, result.document, message) ||
            !readSidecarInstances(db_, report_.layoutId, result.document, message) ||
            !chooseSidecarTopCell(db_, report_.layoutId, report_, result.document, message)) {
            return false;
        }
        result.topCellName = result.document.topCellName();
        topCellName_ = result.topCellName;
        return true;
    }

    // The occurrences of one shape of the scope, as the scoped projection
    // checks them; they are already in its order.
    bool scopeShapeHolds(std::span<const SourceOccurrence> occurrences, double dose, bool rowRefused) {
        if (occurrences.empty() || rowRefused || !isValidDoseValue(dose, ordinalColumn_)) return false;
        const SourceOccurrence& first = occurrences.front();
        for (const SourceOccurrence& o : occurrences) {
            if (o.sourceCellName.empty() || o.sourceShapeOrdinal < 0) return false;
            if (o.sourceCellName != first.sourceCellName || o.layer != first.layer || o.datatype != first.datatype ||
                o.sourceShapeOrdinal != first.sourceShapeOrdinal) {
                return false;
            }
        }
        return true;
    }

    // Files the shape's paths for the cross-check; refused when one repeats.
    Verdict fileScopeShape(std::int64_t shapeId, std::span<const SourceOccurrence> occurrences) {
        const SourceOccurrence& first = occurrences.front();
        ScopeShape shape;
        shape.shapeId = shapeId;
        shape.cell = cells_.find(first.sourceCellName);
        shape.layer = first.layer;
        shape.datatype = first.datatype;
        shape.ordinal = first.sourceShapeOrdinal;
        shape.begin = pathIndex_.size();
        shape.count = occurrences.size();
        // Every path is the pool's, so equal paths share their block: a
        // path is known by its block's address.
        for (std::size_t i = 0; i < occurrences.size(); ++i) {
            if (!looked()) return unsure("cancelled");
            pathIndex_.emplace_back(reinterpret_cast<std::uintptr_t>(occurrences[i].instancePath.identity()),
                                    static_cast<std::uint32_t>(i));
        }
        const auto begin = pathIndex_.begin() + static_cast<std::ptrdiff_t>(shape.begin);
        std::sort(begin, pathIndex_.end());
        const bool repeated =
            std::adjacent_find(begin, pathIndex_.end(), [](const auto& a, const auto& b) { return a.first == b.first; }) !=
            pathIndex_.end();
        if (repeated) return Verdict::Refused;
        occurrencesInScope_ += occurrences.size();
        scopeShapes_.push_back(shape);
        return Verdict::Holds;
    }

    // The layout's local shapes in id order, each with a cell into the
    // document (without occurrences yet). A shape in scope without a cell is
    // in the scope's rows and not in the document's: left to the steps.
    bool readShapes(DisplayDocument& document) {
        bool hasGeometryTable = false;
        std::string message;
        if (!sidecarTableExists(db_, "shape_geometry", hasGeometryTable, message)) return fail("the tables");
        SqliteStatement rows(db_, localShapesSql(hasGeometryTable, true, ", a.rowid, c.cellId"));
        if (!rows.ok() || !rows.bind(1, report_.layoutId)) return fail("the local shapes");
        const SharedText top(topCellName_);
        shapes_.assign(shapeIds_.size(), nullptr);
        hasAttributes_.assign(shapeIds_.size(), false);
        std::size_t place = 0;
        int rc = SQLITE_ROW;
        while ((rc = rows.step()) == SQLITE_ROW) {
            if (place >= shapeIds_.size() || rows.int64(0) != shapeIds_[place]) return fail("a shape repeated by a join");
            if (!looked()) return fail("cancelled");
            hasAttributes_[place] = !rows.isNull(14);
            if (!rows.isNull(15)) {
                std::optional<DisplayShapeGeometry> geometry;
                const std::uint64_t id = static_cast<std::uint64_t>(shapeIds_[place]);
                if (!document.addShapeUnindexed(localShapeOf(rows, top, geometry))) {
                    return fail("a shape the document refuses");
                }
                if (geometry && !document.setShapeGeometry(std::move(*geometry))) {
                    return fail("a geometry the document refuses");
                }
                shapes_[place] = document.shapeForBuilding(id);
            } else if (shapeInScope_[place]) {
                return fail("a shape in scope without a cell");
            }
            ++place;
        }
        return (rc == SQLITE_DONE && place == shapeIds_.size()) || fail("the local shapes");
    }

    // Each shape's occurrences in the order of both reads (by ordinal, then
    // row); each shape of the scope checked as the scoped projection checks
    // it, then its occurrences completed as the document's read completes
    // them.
    Verdict settleShapes() {
        scopeShapes_.reserve(static_cast<std::size_t>(std::count(shapeInScope_.begin(), shapeInScope_.end(), true)));
        pathIndex_.reserve(static_cast<std::size_t>(std::max<std::int64_t>(report_.sourceMapCount, 0)));
        const auto byOrdinal = [](const SourceOccurrence& a, const SourceOccurrence& b) {
            return a.sourceShapeOrdinal < b.sourceShapeOrdinal;
        };
        for (std::size_t place = 0; place < shapes_.size(); ++place) {
            DisplayShapeId* shape = shapes_[place];
            if (shape == nullptr) continue;
            if (cancelled()) return unsure("cancelled");
            SourceOccurrences& occurrences = shape->occurrences;
            if (!std::is_sorted(occurrences.begin(), occurrences.end(), byOrdinal)) {
                const std::span<SourceOccurrence> items = occurrences.edit();
                std::stable_sort(items.begin(), items.end(), byOrdinal);
            }
            if (shapeInScope_[place]) {
                if (!hasAttributes_[place] || !scopeShapeHolds(occurrences.items(), shape->dose, rowsRefused_[place])) {
                    return Verdict::Refused;
                }
                if (const Verdict filed = fileScopeShape(shapeIds_[place], occurrences.items()); filed != Verdict::Holds) {
                    return filed;
                }
            }
            completeSourceOccurrences(*shape);
        }
        // The scoped projection has no row at all.
        if (scopeShapes_.empty()) return Verdict::Refused;
        return Verdict::Holds;
    }

    Signature signatureOf(const ScopeShape& s) const {
        return {s.cell, s.layer, s.datatype, ordinalColumn_ ? s.ordinal : -1};
    }

    // The slot of the signature in signatureSlots_: the one holding the
    // first shape of the scope with it, or the empty slot it would take.
    std::size_t signatureSlotOf(const Signature& wanted) const {
        const std::size_t mask = signatureSlots_.size() - 1;
        for (std::size_t at = SignatureHash()(wanted) & mask;; at = (at + 1) & mask) {
            const std::uint32_t first = signatureSlots_[at];
            if (first == kNone || signatureOf(scopeShapes_[first]) == wanted) return at;
        }
    }

    // The shapes of the scope by the values the key of display id 0 names
    // them by; the shapes of one signature linked in id order.
    void fileSignatures() {
        std::size_t count = 16;
        while (count < 2 * scopeShapes_.size()) count *= 2;
        signatureSlots_.assign(count, kNone);
        sameSignature_.assign(scopeShapes_.size(), kNone);
        std::vector<std::uint32_t> last(count, kNone);
        for (std::uint32_t i = 0; i < scopeShapes_.size(); ++i) {
            const std::size_t at = signatureSlotOf(signatureOf(scopeShapes_[i]));
            if (signatureSlots_[at] == kNone) {
                signatureSlots_[at] = i;
            } else {
                sameSignature_[last[at]] = i;
            }
            last[at] = i;
        }
    }

    // The shape of the scope whose id is shapeId, or null.
    const ScopeShape* scopeShape(std::int64_t shapeId) const {
        const auto it = std::lower_bound(scopeShapes_.begin(), scopeShapes_.end(), shapeId,
                                         [](const ScopeShape& s, std::int64_t id) { return s.shapeId < id; });
        return it != scopeShapes_.end() && it->shapeId == shapeId ? &*it : nullptr;
    }

    // The place of the occurrence of shape at path in matched_, or kNoPlace.
    std::size_t occurrenceAt(const ScopeShape& shape, std::uintptr_t path) const {
        const auto begin = pathIndex_.begin() + static_cast<std::ptrdiff_t>(shape.begin);
        const auto end = begin + static_cast<std::ptrdiff_t>(shape.count);
        const auto it = std::lower_bound(begin, end, std::make_pair(path, std::uint32_t{0}));
        return it != end && it->first == path ? shape.begin + it->second : kNoPlace;
    }

    // GDSShapeSources against the occurrences of the scope: every row names
    // one occurrence by (display id or 0, ordinal, layer, datatype, path,
    // cell), each occurrence is named once, and the rows are as many as the
    // occurrences. The key of display id 0 names every occurrence with those
    // values (ambiguous when it names two); a positive display id names the
    // one occurrence of that shape.
    Verdict crossCheck() {
        fileSignatures();
        std::vector<bool> matched(pathIndex_.size(), false);
        SqliteStatement rows(db_, std::string("SELECT sourceCellName, COALESCE(instancePath,''), sourceLayer, "
                                              "sourceDataType, ") +
                                      (ordinalColumn_ ? "sourceShapeOrdinal" : "-1") +
                                      ", COALESCE(displayId,-1) FROM GDSShapeSources WHERE layoutId=? AND "
                                      "topCellName=?;");
        refusal_ = kSidecarIdentityRefusal;
        if (!rows.ok() || !rows.bind(1, report_.layoutId) || !rows.bind(2, report_.topCellName)) return Verdict::Refused;
        const char* repeated = ordinalColumn_ ? kSidecarIdentityRefusal : kSidecarOrdinalRefusal;
        sqlite3_stmt* row = rows.get();
        std::uint64_t count = 0;
        int rc = SQLITE_ROW;
        while ((rc = rows.step()) == SQLITE_ROW) {
            ++count;
            if (!looked()) return unsure("cancelled");
            const std::int64_t displayId = rows.int64(5);
            const std::int64_t ordinal = rows.int64(4);
            const std::int64_t layer = rows.int64(2);
            const std::int64_t datatype = rows.int64(3);
            const std::uint32_t cell = cells_.find(columnView(row, 0));
            const std::uint32_t pathId = paths_.find(columnView(row, 1));
            const std::uintptr_t path =
                pathId != kNone ? reinterpret_cast<std::uintptr_t>(paths_.text(pathId).identity()) : 0;
            const auto sameValues = [&](const ScopeShape& s) {
                return s.cell == cell && s.layer == layer && s.datatype == datatype &&
                       (ordinalColumn_ ? s.ordinal : -1) == ordinal;
            };
            std::size_t found = kNoPlace;
            bool ambiguous = false;
            if (cell != kNone && path != 0) {
                if (displayId > 0) {
                    const ScopeShape* shape = scopeShape(displayId);
                    if (shape != nullptr && sameValues(*shape)) found = occurrenceAt(*shape, path);
                } else if (fitsInt32(layer) && fitsInt32(datatype)) {
                    const Signature wanted{cell, static_cast<std::int32_t>(layer), static_cast<std::int32_t>(datatype),
                                           ordinal};
                    for (std::uint32_t i = signatureSlots_[signatureSlotOf(wanted)]; i != kNone; i = sameSignature_[i]) {
                        const std::size_t at = occurrenceAt(scopeShapes_[i], path);
                        if (at == kNoPlace) continue;
                        if (found != kNoPlace) ambiguous = true;
                        found = at;
                    }
                }
            }
            if (found == kNoPlace) return Verdict::Refused;
            if (ambiguous || matched[found]) {
                refusal_ = repeated;
                return Verdict::Refused;
            }
            matched[found] = true;
        }
        if (rc != SQLITE_DONE) return unsure("GDSShapeSources");
        done_ = total_;
        report();
        return count > 0 && count == occurrencesInScope_ ? Verdict::Holds : Verdict::Refused;
    }

    static constexpr std::size_t kNoPlace = std::numeric_limits<std::size_t>::max();

    sqlite3* db_;
    const SidecarOpenReport& report_;
    const SidecarCancelFunction& cancel_;
    const SidecarProgressFunction& progress_;
    const char* reason_ = "";
    std::uint64_t done_ = 0;
    std::uint64_t total_ = 0;
    const char* refusal_ = kSidecarIdentityRefusal;
    bool ordinalColumn_ = false;
    std::string topCellName_;
    std::vector<std::int64_t> scopeCells_;
    std::vector<std::int64_t> shapeIds_;
    std::vector<bool> shapeInScope_;
    bool dense_ = false;
    std::vector<DisplayShapeId*> shapes_;  // by place; null for a shape without a cell
    std::vector<bool> hasAttributes_;
    // A shape with a row the scope check refuses whatever else holds: a
    // layer or datatype beyond 32 bits, a path not below the top cell.
    std::vector<bool> rowsRefused_;
    TextPool cells_;
    TextPool paths_;
    std::vector<bool> pathBelowTop_;  // by path id
    std::vector<ScopeShape> scopeShapes_;
    // (path block address, occurrence) of each shape of the scope, by path.
    std::vector<std::pair<std::uintptr_t, std::uint32_t>> pathIndex_;
    std::vector<std::uint32_t> signatureSlots_;
    std::vector<std::uint32_t> sameSignature_;
    std::uint64_t occurrencesInScope_ = 0;
};

}  // namespace

SidecarProjectionPass readSidecarProjectionInOnePass(sqlite3* connection, const SidecarOpenReport& report,
                                                     const SidecarCancelFunction& cancel,
                                                     const SidecarProgressFunction& progress) {
    return Pass(connection, report, cancel, progress).run();
}
