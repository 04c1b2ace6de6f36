/*
 * Reads the local shapes that a top cell reaches through its instances and returns them only if
 * two independent records agree on them. A recursive query first gathers one occurrence per source
 * row, checking each row as it comes and each shape's row counts at the end. The occurrences are
 * then indexed by identity, and the GDSShapeSources rows must pair off with them one to one. The
 * first failed check ends the read with its status, and the occurrences reach the result only
 * after both stages succeed.
 */
#include "sidecar/ScopedSourceProjection.h"

#include <sqlite3.h>

#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "utils/SqliteStatement.h"
#include "utils/CuttingInputContract.h"

namespace {

bool fitsInt32(std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

// What the joined rows reveal about one shape. The join repeats a row id for each partner on the
// other side, so the sets count distinct attribute and source rows, not result rows.
struct ShapeEntry {
    std::unordered_set<std::int64_t> attributeRows;
    std::unordered_set<std::int64_t> sourceRows;
    std::unordered_set<std::string> paths;
    std::vector<ScopedSourceOccurrence> occurrences;
};

// (display id, ordinal, layer, datatype, instance path, source cell).
struct IdentityKey {
    // 0 stands for a row that names no display id; a positive value ties the key to one shape.
    std::int64_t displayId = 0;
    std::int64_t ordinal = 0;
    std::int64_t layer = 0;
    std::int64_t datatype = 0;
    std::string path;
    std::string cell;

    friend bool operator==(const IdentityKey&, const IdentityKey&) = default;
};

struct IdentityKeyHash {
    std::size_t operator()(const IdentityKey& k) const {
        std::size_t h = std::hash<std::string>()(k.cell);
        // Each step depends on the hash so far, so the order of the fields counts: ordinal 1 with
        // layer 2 is mixed differently from ordinal 2 with layer 1.
        const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
        mix(std::hash<std::string>()(k.path));
        mix(std::hash<std::int64_t>()(k.displayId));
        mix(std::hash<std::int64_t>()(k.ordinal));
        mix(std::hash<std::int64_t>()(k.layer));
        mix(std::hash<std::int64_t>()(k.datatype));
        return h;
    }
};

// The index of the first occurrence entered under a key, and whether another one claimed the same
// key later.
struct KeySlot {
    std::size_t occurrence = 0;
    bool ambiguous = false;
};

// May leave the shapes before a failing one in out, so the caller must look at the status before
// using it.
std::int32_t collectOccurrences(sqlite3* connection, const ScopedSourceRequest& request, const std::string& schema,
                                bool gdsDoseScale, std::vector<ScopedSourceOccurrence>& out) {
    // UNION drops cells already found, which ends the recursion even if instances form a cycle.
    // The LEFT JOINs keep shapes that lack attributes or source rows, so that they are seen and
    // refused instead of silently missing.
    const std::string sql =
        "WITH RECURSIVE scoped_cells(cellId) AS (SELECT cellId FROM " + qualifyTableName(schema, "cells") +
        " WHERE layoutId=? AND cellName=? UNION SELECT i.targetCellId FROM " + qualifyTableName(schema, "instances") +
        " i JOIN scoped_cells s ON i.parentCellId=s.cellId WHERE i.layoutId=?) SELECT ls.shapeId, a.rowid, sm.rowid, "
        "sm.sourceCellName, sm.sourceInstancePath, sm.sourceLayer, sm.sourceDatatype, sm.sourceShapeOrdinal, a.dose, "
        "a.extra, a.orgID, a.groupID FROM " +
        qualifyTableName(schema, "local_shapes") + " ls LEFT JOIN " + qualifyTableName(schema, "shape_attrs") +
        " a ON a.shapeId=ls.shapeId LEFT JOIN " + qualifyTableName(schema, "source_map") +
        " sm ON sm.shapeId=ls.shapeId WHERE ls.layoutId=? AND ls.cellId IN (SELECT cellId FROM scoped_cells) ORDER "
        "BY ls.shapeId, sm.sourceShapeOrdinal, sm.rowid, a.rowid;";
    SqliteStatement rows(connection, sql);
    if (!rows.ok() || !rows.bind(1, request.layoutId) || !rows.bind(2, request.topCellName) ||
        !rows.bind(3, request.layoutId) || !rows.bind(4, request.layoutId)) {
        return ScopedSourceInvalid;
    }

    // Ordered by shape id, which gives the output its order.
    std::map<std::int64_t, ShapeEntry> shapes;
    bool anyRow = false;
    int rc = SQLITE_ROW;
    while ((rc = rows.step()) == SQLITE_ROW) {
        anyRow = true;
        const std::int64_t shapeId = rows.int64(0);
        if (shapeId < 0) return ScopedSourceInvalid;
        ShapeEntry& entry = shapes[shapeId];
        if (!rows.isNull(1)) entry.attributeRows.insert(rows.int64(1));
        bool newSourceRow = false;
        // With 2 attribute rows and 3 source rows a shape comes back as 6 rows, but only 3 of them
        // bring a new source row id and so an occurrence.
        if (!rows.isNull(2)) newSourceRow = entry.sourceRows.insert(rows.int64(2)).second;
        // A row skipped for a missing side is not forgotten: the sets keep what it had, and the
        // counts after the loop refuse the shape.
        if (rows.isNull(1) || rows.isNull(2) || !newSourceRow) continue;

        const std::int64_t layer = rows.int64(5);
        const std::int64_t datatype = rows.int64(6);
        ScopedSourceOccurrence occurrence;
        occurrence.shapeId = shapeId;
        occurrence.sourceCellName = rows.text(3);
        occurrence.sourceInstancePath = rows.text(4);
        occurrence.sourceLayer = static_cast<std::int32_t>(layer);
        occurrence.sourceDatatype = static_cast<std::int32_t>(datatype);
        occurrence.sourceShapeOrdinal = rows.int64(7);
        occurrence.dose = rows.real(8);
        occurrence.extra = rows.text(9);
        occurrence.orgID = rows.optionalInt64(10);
        occurrence.groupID = rows.optionalInt64(11);

        // A layer or datatype beyond 32 bits would alias another identity
        // once narrowed.
        if (occurrence.sourceCellName.empty() || occurrence.sourceShapeOrdinal < 0 || !fitsInt32(layer) ||
            !fitsInt32(datatype) || !isValidDoseValue(occurrence.dose, gdsDoseScale) ||
            !instancePathMatches(occurrence.sourceInstancePath, request.topCellName)) {
            return ScopedSourceInvalid;
        }
        // Comparing with the first occurrence is enough, since all that agree with it agree with
        // each other. The path is left out because it is what tells a shape's occurrences apart.
        if (!entry.occurrences.empty()) {
            const ScopedSourceOccurrence& first = entry.occurrences.front();
            if (occurrence.sourceCellName != first.sourceCellName || occurrence.sourceLayer != first.sourceLayer ||
                occurrence.sourceDatatype != first.sourceDatatype ||
                occurrence.sourceShapeOrdinal != first.sourceShapeOrdinal) {
                return ScopedSourceInconsistent;
            }
        }
        if (!entry.paths.insert(occurrence.sourceInstancePath).second) return ScopedSourceInconsistent;
        entry.occurrences.push_back(std::move(occurrence));
    }
    if (rc != SQLITE_DONE) return ScopedSourceInvalid;
    if (!anyRow) return ScopedSourceNoShapes;

    for (auto& [shapeId, entry] : shapes) {
        // A shape without attributes has 0 attribute rows here and one with duplicates has 2 or
        // more; both are refused.
        if (entry.attributeRows.size() != 1 || entry.sourceRows.empty() ||
            entry.sourceRows.size() != entry.occurrences.size()) {
            return ScopedSourceInvalid;
        }
        for (ScopedSourceOccurrence& occurrence : entry.occurrences) out.push_back(std::move(occurrence));
    }
    return ScopedSourceOk;
}

}  // namespace

ScopedSourceProjection readScopedSourceProjection(sqlite3* connection, const ScopedSourceRequest& request,
                                                  const std::string& schemaName) {
    ScopedSourceProjection result;
    result.databaseName = request.databaseName;
    result.layoutId = request.layoutId;
    result.topCellName = request.topCellName;
    result.names = request.names;
    // Set before any check, so each early return below reports a failure.
    result.status = ScopedSourceInvalid;

    // The schema name becomes part of the SQL text, where it cannot be bound as a parameter, so it
    // must be a plain identifier.
    if (connection == nullptr || request.layoutId < 1 || request.topCellName.empty() ||
        (!schemaName.empty() && !isIdentifierText(schemaName))) {
        return result;
    }
    bool ordinalColumn = false;
    if (!inspectTableColumns(connection, schemaName, "GDSShapeSources", "sourceShapeOrdinal", ordinalColumn)) {
        return result;
    }

    {
        SqliteStatement layout(connection, "SELECT layoutId FROM " + qualifyTableName(schemaName, "layouts") +
                                               " WHERE layoutId=? AND layoutKind='source' AND topCellName=?;");
        // The second step must find no further row: exactly one source layout has to match.
        if (!layout.ok() || !layout.bind(1, request.layoutId) || !layout.bind(2, request.topCellName) ||
            layout.step() != SQLITE_ROW || layout.step() != SQLITE_DONE) {
            return result;
        }
    }

    std::vector<ScopedSourceOccurrence> occurrences;
    // The presence of the ordinal column also selects the dose range the occurrences are checked
    // against.
    result.status = collectOccurrences(connection, request, schemaName, ordinalColumn, occurrences);
    if (result.status != ScopedSourceOk) return result;
    result.status = readShapeSourceIdentities(connection, request, schemaName, occurrences);
    if (result.status == ScopedSourceOk) result.occurrences = std::move(occurrences);
    return result;
}

std::int32_t readShapeSourceIdentities(sqlite3* connection, const ScopedSourceRequest& request,
                                       const std::string& schemaName,
                                       const std::vector<ScopedSourceOccurrence>& occurrences) {
    bool ordinalColumn = false;
    if (!inspectTableColumns(connection, schemaName, "GDSShapeSources", "sourceShapeOrdinal", ordinalColumn)) {
        return ScopedSourceInvalid;
    }
    SqliteStatement rows(connection,
                         std::string("SELECT sourceCellName, COALESCE(instancePath,''), sourceLayer, sourceDataType, ") +
                             (ordinalColumn ? "sourceShapeOrdinal" : "-1") + ", COALESCE(displayId,-1) FROM " +
                             qualifyTableName(schemaName, "GDSShapeSources") + " WHERE layoutId=? AND topCellName=?;");
    if (!rows.ok() || !rows.bind(1, request.layoutId) || !rows.bind(2, request.topCellName)) {
        return ScopedSourceInvalid;
    }

    std::unordered_map<IdentityKey, KeySlot, IdentityKeyHash> keys;
    // Up to two keys are entered for each occurrence.
    keys.reserve(2 * occurrences.size());
    const auto enter = [&keys](IdentityKey key, std::size_t k) {
        const auto [it, fresh] = keys.try_emplace(std::move(key), KeySlot{k, false});
        // A shared key is no failure in itself; it matters only if a row looks it up.
        if (!fresh) it->second.ambiguous = true;
    };
    for (std::size_t k = 0; k < occurrences.size(); ++k) {
        const ScopedSourceOccurrence& o = occurrences[k];
        IdentityKey key{0,
                        ordinalColumn ? o.sourceShapeOrdinal : -1,
                        o.sourceLayer,
                        o.sourceDatatype,
                        o.sourceInstancePath,
                        o.sourceCellName};
        // For shape id 0 both keys would be equal, and the occurrence would make itself ambiguous.
        if (o.shapeId != 0) {
            IdentityKey byShape = key;
            byShape.displayId = o.shapeId;
            enter(std::move(byShape), k);
        }
        enter(std::move(key), k);
    }

    const std::int32_t repeated = ordinalColumn ? ScopedSourceInconsistent : ScopedSourceOrdinalMissing;
    std::vector<bool> matched(occurrences.size(), false);
    std::size_t rowCount = 0;
    int rc = SQLITE_ROW;
    while ((rc = rows.step()) == SQLITE_ROW) {
        ++rowCount;
        const std::int64_t displayId = rows.int64(5);
        // If shapes 5 and 9 agree in all other values, rows with display ids 5 and 9 each find
        // their own occurrence, while a row with a NULL id becomes 0 and hits the ambiguous key.
        // Layer and datatype stay 64 bits wide, so an oversized value matches nothing.
        const IdentityKey key{displayId > 0 ? displayId : 0, rows.int64(4), rows.int64(2), rows.int64(3),
                              rows.text(1), rows.text(0)};
        const auto it = keys.find(key);
        if (it == keys.end()) return ScopedSourceInvalid;
        // Both keys of an occurrence lead to the same index, so a row naming it by display id and
        // another naming it without one count as a repeat.
        if (it->second.ambiguous || matched[it->second.occurrence]) return repeated;
        matched[it->second.occurrence] = true;
    }
    if (rc != SQLITE_DONE) return ScopedSourceInvalid;
    // Each row has matched a different occurrence by now, so equal counts mean that none is left
    // over. Zero rows is a failure even when there are no occurrences.
    return rowCount > 0 && rowCount == occurrences.size() ? ScopedSourceOk : ScopedSourceInvalid;
}
