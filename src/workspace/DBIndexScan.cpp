// The folder scan: every database file of the "db" folder becomes the index
// rows of its layer sets.
//
//   1. The TEMP table CurrentDBIndexScan (per connection) collects the key of
//      every row the scan writes or finds again.
//   2. Each file is read on a read-only connection of its own: a cut result
//      gives one row from its catalog, an EBW or CIF import one row per source
//      table, any other database one row per group of layer tables and one per
//      other shape table. A group holds the layers 0 to 127 only: a table of
//      a layer beyond is left out and named in the log. A group that a GDS
//      database's own catalog names as its published top cell's gets the
//      source the publication wrote: kind "gds", the GDS file and the top
//      cell.
//   3. A new key is inserted. A row found again keeps what only the index
//      holds (description edits, main-field settings) but takes what the
//      database says of itself: its layer tables (a layer still there keeps
//      its colour, state and place, a new one is appended, a gone one leaves)
//      and, for a GDS database, its published source, for a cut result its
//      catalog cell and file.
//   4. At the end every DBIndex row whose key was not collected is deleted.
// Both scans keep the rows of files they could not read, and the rows of
// renamed layer sets of every kind: a row is found again under the name the
// user gave it when it names the layer set's tables (isRenamedRowOf),
// whatever its name. The plain reload runs 1-4 in one write transaction of
// its own; on a damaged index it rolls back and reports the damage. The
// checked reload runs inside the caller's transaction (a publication's, whose
// own databases come back under their table names), and stops on the first
// failure to write the index, naming the index when its file is damaged.
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>

#include "db/CutResultColumns.h"
#include "db/TvDBUtils.h"
#include "utils/Base64.h"
#include "utils/DataPaths.h"
#include "utils/Logger.h"
#include "utils/SqliteStatement.h"
#include "workspace/DBIndexFailuresReportedByCaller.h"
#include "workspace/DBIndexStore.h"
#include "workspace/IndexRefusal.h"
#include "workspace/TaskLeftovers.h"
#include "workspace/WorkspaceScan.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kCreateScanTable =
    "CREATE TEMP TABLE IF NOT EXISTS CurrentDBIndexScan (baseName TEXT, Name TEXT, type TEXT, PRIMARY KEY "
    "(baseName, Name, type));";
constexpr const char* kClearScanTable = "DELETE FROM CurrentDBIndexScan;";
constexpr const char* kDeleteUnscanned =
    "DELETE FROM DBIndex WHERE NOT EXISTS ( SELECT 1 FROM CurrentDBIndexScan WHERE CurrentDBIndexScan.baseName = "
    "DBIndex.baseName AND CurrentDBIndexScan.Name = DBIndex.Name AND CurrentDBIndexScan.type = DBIndex.type);";
constexpr const char* kDropScanTable = "DROP TABLE IF EXISTS CurrentDBIndexScan;";

// Both separators count, so "a\b" and "a/b" are one path.
fs::path genericPath(std::string text) {
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    return fs::path(text);
}

// Closes a read-only connection on every path out.
class ReadOnlyDatabase {
public:
    explicit ReadOnlyDatabase(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db_);
            db_ = nullptr;
        }
    }
    ~ReadOnlyDatabase() { sqlite3_close(db_); }
    ReadOnlyDatabase(const ReadOnlyDatabase&) = delete;
    ReadOnlyDatabase& operator=(const ReadOnlyDatabase&) = delete;
    sqlite3* get() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

DBIndexEntry standardEntry(const std::string& baseName, const std::string& stem, const std::string& path,
                           const std::string& cellName) {
    DBIndexEntry entry;
    entry.baseName = baseName;
    entry.Name = stem;
    entry.sourceKind = "db";
    entry.sourcePath = path;
    entry.sourceCellName = cellName;
    entry.coordinateUnitPm = 1000;
    return entry;
}

// Every later stage records a layer in 0..127 (the description's byte, the
// cut-result catalog, display bindings).
bool isRecordedLayer(std::int64_t layer) { return layer >= 0 && layer <= 127; }

// A layer the caller checked with isRecordedLayer.
void addColouredLayer(MultilayersDesc& desc, std::int64_t layer, const std::string& name,
                      const std::string& tableName) {
    auto entry = std::make_unique<LayerDesc>(static_cast<std::int8_t>(layer), name, tableName);
    entry->color = defaultLayerColor(static_cast<std::uint8_t>(layer));
    desc.mType = 0;
    desc.shapesDesc.push_back(std::move(entry));
}

// What a GDS database says of its publication: the one source layout (the
// GDS file and its top cell), the top cell's table base in GDSCells, and the
// catalog naming that cell for every layer table of the base. Any part
// missing or disagreeing leaves the database an ordinary one.
struct GdsCatalogSource {
    std::string tableBase;
    std::string cellName;
    std::string sourcePath;
};

bool readGdsCatalogSource(sqlite3* db, const std::map<std::string, std::vector<std::int32_t>>& groups,
                          GdsCatalogSource& out) {
    if (!tableExists(db, "layouts") || !tableExists(db, "GDSCells") || !tableExists(db, "tv_graph_tables")) {
        return false;
    }
    SqliteStatement layout(db,
                           "SELECT sourcePath, topCellName FROM layouts WHERE layoutId = 1 AND layoutKind = 'source' "
                           "LIMIT 2;");
    if (!layout.ok() || layout.step() != SQLITE_ROW) return false;
    GdsCatalogSource source;
    source.sourcePath = layout.text(0);
    source.cellName = layout.text(1);
    if (layout.step() != SQLITE_DONE || source.sourcePath.empty() || source.cellName.empty()) return false;

    SqliteStatement top(db, "SELECT tableBaseName FROM GDSCells WHERE name = ? AND isTop = 1 LIMIT 2;");
    if (!top.ok() || !top.bind(1, source.cellName) || top.step() != SQLITE_ROW) return false;
    source.tableBase = top.text(0);
    if (top.step() != SQLITE_DONE || source.tableBase.empty()) return false;

    const auto group = groups.find(source.tableBase);
    if (group == groups.end()) return false;
    SqliteStatement catalog(db, "SELECT cellName FROM tv_graph_tables WHERE tableName = ? AND role = 'source';");
    if (!catalog.ok()) return false;
    for (std::int32_t layer : group->second) {
        catalog.reset();
        if (!catalog.bind(1, source.tableBase + "_Layer_" + std::to_string(layer)) || catalog.step() != SQLITE_ROW ||
            catalog.text(0) != source.cellName) {
            return false;
        }
    }
    out = std::move(source);
    return true;
}

// The stored description with the scanned layer tables: a table still there
// keeps its entry (colour, state, place in the order), a new one comes last
// as scanned, a gone one is dropped. A stored description that is no layer
// list gives the scanned one.
MultilayersDesc refreshedLayers(const MultilayersDesc& stored, const MultilayersDesc& scanned) {
    if (stored.mType != 0) return scanned;
    std::set<std::string> scannedTables;
    for (const auto& entry : scanned.entries()) {
        if (entry) scannedTables.insert(entry->tbName);
    }
    MultilayersDesc refreshed;
    refreshed.mType = 0;
    std::set<std::string> kept;
    for (const auto& entry : stored.entries()) {
        const auto* layer = dynamic_cast<const LayerDesc*>(entry.get());
        if (layer == nullptr || scannedTables.count(layer->tbName) == 0 || !kept.insert(layer->tbName).second) continue;
        refreshed.shapesDesc.push_back(std::make_unique<LayerDesc>(*layer));
    }
    for (const auto& entry : scanned.entries()) {
        const auto* layer = dynamic_cast<const LayerDesc*>(entry.get());
        if (layer == nullptr || kept.count(layer->tbName) != 0) continue;
        refreshed.shapesDesc.push_back(std::make_unique<LayerDesc>(*layer));
    }
    return refreshed;
}

std::set<std::string> tablesOf(const MultilayersDesc& desc) {
    std::set<std::string> tables;
    for (const auto& entry : desc.entries()) {
        if (entry) tables.insert(entry->tbName);
    }
    return tables;
}

// A stored row of the scanned file: what tells whether it is a layer set the
// scan finds under another name.
struct StoredRow {
    std::string baseName;
    std::string desc;
    std::string sourceKind;
    std::string sourcePath;
    std::string sourceCellName;
};

// Whether the stored row is the scanned layer set under a name of the user's.
// The row is recognised by what identifies the layer set in the database's
// catalog, never by its name: its one table (a single table, an EBW or CIF
// source table, a cut result's table), or for a group of layer tables their
// common base, however many layers the group has now. A cut result's name is
// its catalog cell: a row still named after the cell it was scanned with is
// no rename, and comes back under the cell its catalog names now.
bool isRenamedRowOf(const DBIndexEntry& scanned, const StoredRow& stored) {
    MultilayersDesc desc;
    desc.fromJson(base64Decode(stored.desc));
    const std::set<std::string> tables = tablesOf(desc);
    if (tables.empty()) return false;
    if (stored.sourceKind == "cut_result" && stored.baseName == stored.sourceCellName) return false;
    if (!scanned.tableName.empty()) return tables == std::set<std::string>{scanned.tableName};
    return commonLayerTableBase(tables) == scanned.baseName;
}

// For the length of one scan: renamed layer sets keep their names, but for
// the databases named.
class RenamesKept {
public:
    RenamesKept(bool& keep, std::vector<std::string>& rekeyed, const std::vector<std::string>& names)
        : keep_(keep), rekeyed_(rekeyed) {
        keep_ = true;
        rekeyed_ = names;
    }
    ~RenamesKept() {
        keep_ = false;
        rekeyed_.clear();
    }
    RenamesKept(const RenamesKept&) = delete;
    RenamesKept& operator=(const RenamesKept&) = delete;

private:
    bool& keep_;
    std::vector<std::string>& rekeyed_;
};

// What the database says of its source wins over the stored row's: the
// published GDS source, and a cut result's catalog cell and file.
bool takesScannedSource(const DBIndexEntry& scanned, const StoredRow& stored) {
    const bool differs = stored.sourceKind != scanned.sourceKind || stored.sourcePath != scanned.sourcePath ||
                         stored.sourceCellName != scanned.sourceCellName;
    return differs && (scanned.sourceKind == "gds" || scanned.sourceKind == "cut_result");
}

}  // namespace

std::vector<std::string> listWorkspaceDatabases(const std::string& folder, const std::string& extension,
                                                const std::string& excludedPath) {
    const fs::path excluded = genericPath(excludedPath);
    std::vector<std::string> paths;
    for (const fs::directory_entry& item : fs::directory_iterator(fs::path(folder))) {
        if (!item.is_regular_file()) continue;  // follows links; throws when the status cannot be read
        const fs::path name = item.path().filename();
        if (name.extension().string() != extension) continue;
        const fs::path joined = fs::path(folder) / name;
        if (genericPath(joined.string()) == excluded) continue;
        paths.push_back(joined.string());
    }
    return paths;
}

bool parseLayerTableName(const std::string& tableName, std::string& baseName, std::int32_t& layer) {
    static const std::regex pattern("(.+)_Layer_(\\d+)$");
    std::smatch match;
    if (!std::regex_match(tableName, match, pattern)) return false;
    const std::string digits = match[2].str();
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return false;
    baseName = match[1].str();
    layer = value;
    return true;
}

std::string commonLayerTableBase(const std::set<std::string>& tables) {
    std::string common;
    for (const std::string& table : tables) {
        std::string base;
        std::int32_t layer = 0;
        if (!parseLayerTableName(table, base, layer) || (!common.empty() && base != common)) return {};
        common = base;
    }
    return common;
}

bool hasExpectedColumns(sqlite3* db, const std::string& tableName, std::int64_t schemaVersion) {
    SqliteStatement columns(db, "SELECT name FROM pragma_table_info(?) ORDER BY cid;");
    if (!columns.ok() || !columns.bind(1, tableName)) return false;
    std::set<std::string> names;
    std::size_t count = 0;
    int rc = SQLITE_ROW;
    while ((rc = columns.step()) == SQLITE_ROW) {
        if (sqlite3_column_type(columns.get(), 0) != SQLITE_TEXT) return false;
        names.insert(columns.text(0));
        ++count;
    }
    if (rc != SQLITE_DONE) return false;
    const std::set<std::string> expected = expectedCutResultColumns(schemaVersion);
    return count == expected.size() && names == expected;
}

bool readCutResultCatalogRow(sqlite3* db, std::string& tableName, std::string& cellName, std::int32_t& layer,
                             std::int64_t& coordinateUnitPm) {
    tableName.clear();
    cellName.clear();
    layer = -1;
    coordinateUnitPm = 0;
    SqliteStatement catalog(db,
                            "SELECT tableName,cellName,layer,coordinateUnitPm,schemaVersion,generation,"
                            "exposureDatabasePath,exposureGeneration FROM tv_graph_tables WHERE role='cut_result' "
                            "LIMIT 2;");
    if (!catalog.ok() || catalog.step() != SQLITE_ROW) return false;
    static const int kTypes[8] = {SQLITE_TEXT,    SQLITE_TEXT,    SQLITE_INTEGER, SQLITE_INTEGER,
                                  SQLITE_INTEGER, SQLITE_INTEGER, SQLITE_TEXT,    SQLITE_INTEGER};
    for (int column = 0; column < 8; ++column) {
        if (sqlite3_column_type(catalog.get(), column) != kTypes[column]) return false;
    }
    tableName = catalog.text(0);
    cellName = catalog.text(1);
    const std::int64_t layer64 = catalog.int64(2);
    coordinateUnitPm = catalog.int64(3);
    const std::int64_t schemaVersion = catalog.int64(4);
    const std::int64_t generation = catalog.int64(5);
    const std::string exposurePath = catalog.text(6);
    const std::int64_t exposureGeneration = catalog.int64(7);
    if (schemaVersion != 2 && schemaVersion != 3) return false;
    if (generation < 0 || exposurePath.empty()) return false;
    if (exposureGeneration != -1 && exposureGeneration != generation) return false;
    if (catalog.step() != SQLITE_DONE) return false;
    if (tableName.empty() || cellName.empty() || layer64 < 0 || layer64 > 127 || coordinateUnitPm <= 0) return false;
    layer = static_cast<std::int32_t>(layer64);
    return hasExpectedColumns(db, tableName, schemaVersion);
}

namespace {

// The entry of a cut result, read on the caller's connection to the file.
bool readCutResultEntry(sqlite3* db, const std::string& databasePath, DBIndexEntry& entry) {
    std::string table;
    std::string cell;
    std::int32_t layer = -1;
    std::int64_t unit = 0;
    if (db == nullptr || !readCutResultCatalogRow(db, table, cell, layer, unit)) return false;
    const std::string stem = fileStem(databasePath);
    if (stem.empty()) return false;
    entry = DBIndexEntry();
    entry.baseName = cell;
    entry.Name = stem;
    entry.desc.addSingle(stem, table);
    entry.sourceKind = "cut_result";
    entry.sourcePath = databasePath;
    entry.sourceCellName = cell;
    entry.tableName = table;
    entry.layer = layer;
    entry.coordinateUnitPm = unit;
    return true;
}

}  // namespace

bool readCutResultEntry(const std::string& databasePath, DBIndexEntry& entry) {
    const ReadOnlyDatabase db(databasePath);
    return readCutResultEntry(db.get(), databasePath, entry);
}

bool DBIndexStore::beginScan() {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return execute(kCreateScanTable) && execute(kClearScanTable);
}

bool DBIndexStore::recordScanRow(const DBIndexEntry& entry) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return execute("insert or ignore into CurrentDBIndexScan (baseName, Name, type) VALUES (" +
                   sqlQuote(entry.baseName) + "," + sqlQuote(entry.Name) + "," +
                   sqlQuote(typeText(entry.desc.mType)) + ");");
}

bool DBIndexStore::finishScan() {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return execute(kDeleteUnscanned) && execute(kDropScanTable);
}

bool DBIndexStore::keepRowsOfDatabase(const std::string& Name) {
    SqliteStatement keep(db_,
                         "insert or ignore into CurrentDBIndexScan (baseName, Name, type) select baseName, Name, type "
                         "from DBIndex where Name = ?");
    return (keep.ok() && keep.bind(1, Name) && keep.step() == SQLITE_DONE) || noteFailure();
}

bool DBIndexStore::insertScannedEntry(const DBIndexEntry& entry) {
    if (entry.baseName.empty() || entry.Name.empty()) return false;
    const std::string type = typeText(entry.desc.mType);
    const char* const columns = "SELECT baseName, desc, sourceKind, sourcePath, sourceCellName FROM DBIndex ";
    const auto storedRow = [](const SqliteStatement& row) {
        return StoredRow{row.text(0), row.text(1), row.text(2), row.text(3), row.text(4)};
    };
    SqliteStatement existing(db_, std::string(columns) + "WHERE baseName = ? AND Name = ? AND type = ?;");
    if (!existing.ok() || !existing.bind(1, entry.baseName) || !existing.bind(2, entry.Name) ||
        !existing.bind(3, type)) {
        return noteFailure();
    }
    const int found = existing.step();
    if (found == SQLITE_ROW) {
        const StoredRow stored = storedRow(existing);
        existing.reset();
        return refreshScannedRow(entry, stored.desc, takesScannedSource(entry, stored)) && recordScanRow(entry);
    }
    if (found != SQLITE_DONE) return noteFailure();
    existing.reset();
    if (keepRenamedRows_ &&
        std::find(rekeyedDatabases_.begin(), rekeyedDatabases_.end(), entry.Name) == rekeyedDatabases_.end()) {
        // No row under the catalog's name: the one row of the same database
        // and type that is this layer set under another name keeps that name,
        // and takes what the database says of itself as a row found again.
        SqliteStatement others(db_, std::string(columns) + "WHERE Name = ? AND type = ? AND baseName != ?;");
        if (others.ok() && others.bind(1, entry.Name) && others.bind(2, type) && others.bind(3, entry.baseName)) {
            std::vector<StoredRow> renamed;
            int rc = SQLITE_ROW;
            while ((rc = others.step()) == SQLITE_ROW) {
                StoredRow stored = storedRow(others);
                if (isRenamedRowOf(entry, stored)) renamed.push_back(std::move(stored));
            }
            if (rc == SQLITE_DONE && renamed.size() == 1) {
                others.reset();
                DBIndexEntry kept = entry;
                kept.baseName = renamed.front().baseName;
                return refreshScannedRow(kept, renamed.front().desc, takesScannedSource(entry, renamed.front())) &&
                       recordScanRow(kept);
            }
        }
    }
    return insertEntry(entry);
}

bool DBIndexStore::refreshScannedRow(const DBIndexEntry& entry, const std::string& storedDesc, bool refreshSource) {
    std::string desc = storedDesc;
    if (entry.desc.mType == 0) {
        MultilayersDesc stored;
        stored.fromJson(base64Decode(storedDesc));
        // Written only when the layers changed: an edited description the
        // scan finds as it was stays byte for byte.
        if (stored.mType != 0 || tablesOf(stored) != tablesOf(entry.desc)) {
            desc = base64Encode(refreshedLayers(stored, entry.desc).toJson());
        }
    }
    if (desc == storedDesc && !refreshSource) return true;
    SqliteStatement update(db_,
                           refreshSource ? "UPDATE DBIndex SET desc = ?, sourceKind = ?, sourcePath = ?, "
                                           "sourceCellName = ? WHERE baseName = ? AND Name = ? AND type = ?;"
                                         : "UPDATE DBIndex SET desc = ? WHERE baseName = ?5 AND Name = ?6 AND type = ?7;");
    if (!update.ok() || !update.bind(1, desc) || !update.bind(5, entry.baseName) || !update.bind(6, entry.Name) ||
        !update.bind(7, std::string(typeText(entry.desc.mType)))) {
        return noteFailure();
    }
    if (refreshSource &&
        (!update.bind(2, entry.sourceKind) || !update.bind(3, entry.sourcePath) || !update.bind(4, entry.sourceCellName))) {
        return noteFailure();
    }
    return update.step() == SQLITE_DONE || noteFailure();
}

bool DBIndexStore::noteFailure() {
    ++failedStatements_;
    return false;
}

bool DBIndexStore::reloadDatabase(const std::string& databasePath) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // One read-only connection for every look at the file: a connection
    // reads the file's whole schema first, SpatiaLite's hundreds of entries
    // with it.
    const ReadOnlyDatabase source(databasePath);
    if (source.get() == nullptr) return false;
    DBIndexEntry cutResult;
    if (readCutResultEntry(source.get(), databasePath, cutResult)) return insertScannedEntry(cutResult);

    const std::string stem = fileStem(databasePath);
    if (tableExists(source.get(), "EBWImport") || tableExists(source.get(), "CIFImport")) {
        SqliteStatement rows(source.get(),
                             "SELECT tableName,cellName,layer FROM tv_graph_tables WHERE role='source' AND "
                             "schemaVersion=1 AND inputContractVersion=1 AND coordinateUnitPm=1000 ORDER BY "
                             "tableName;");
        if (!rows.ok()) return false;
        int rc = SQLITE_ROW;
        while ((rc = rows.step()) == SQLITE_ROW) {
            if (sqlite3_column_type(rows.get(), 0) != SQLITE_TEXT ||
                sqlite3_column_type(rows.get(), 1) != SQLITE_TEXT ||
                sqlite3_column_type(rows.get(), 2) != SQLITE_INTEGER) {
                return false;
            }
            const std::string table = rows.text(0);
            const std::int64_t layer = rows.int64(2);
            if (!isRecordedLayer(layer)) return false;
            DBIndexEntry entry = standardEntry(table, stem, databasePath, rows.text(1));
            entry.tableName = table;
            entry.layer = static_cast<std::int32_t>(layer);
            addColouredLayer(entry.desc, layer, stem, table);
            if (!insertScannedEntry(entry)) return false;
        }
        return rc == SQLITE_DONE;
    }

    std::vector<std::string> tables;
    if (tableNames(source.get(), tables) != TvErrSuccess) return false;
    std::map<std::string, std::vector<std::int32_t>> groups;  // byte order of the base
    for (const std::string& table : tables) {
        std::string base;
        std::int32_t layer = 0;
        if (parseLayerTableName(table, base, layer)) {
            groups[base].push_back(layer);
            continue;
        }
        DBIndexEntry entry = standardEntry(table, stem, databasePath, table);
        entry.tableName = table;
        entry.layer = 0;
        entry.desc.addSingle(stem, table);
        if (!insertScannedEntry(entry)) return false;
    }
    GdsCatalogSource published;
    const bool gds = readGdsCatalogSource(source.get(), groups, published);
    for (const auto& [base, layers] : groups) {
        DBIndexEntry entry = standardEntry(base, stem, databasePath, base);
        if (gds && base == published.tableBase) {
            entry.sourceKind = "gds";
            entry.sourcePath = published.sourcePath;
            entry.sourceCellName = published.cellName;
        }
        for (std::int32_t layer : layers) {
            const std::string table = base + "_Layer_" + std::to_string(layer);
            // Written by an import that took such layers: offered under its
            // byte it would be the layer of another table (300 as 44), so it
            // is left out; the rest of the group stays usable.
            if (!isRecordedLayer(layer)) {
                TV_LOG(LogLevel::WARN, "DBIndex scan leaves out table \"" << table << "\" of " << databasePath
                                                                          << ": layer " << layer
                                                                          << " is beyond the recorded 0 to 127");
                continue;
            }
            addColouredLayer(entry.desc, layer, stem, table);
        }
        if (entry.desc.shapesDesc.empty()) continue;
        if (!insertScannedEntry(entry)) return false;
    }
    return true;
}

void DBIndexStore::reload() {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    ensureDataSubdirectory("db");
    // Killed work is settled before the scan, so a database given back from
    // its backup is listed and no leftover is.
    sweepTaskLeftovers();
    const std::string folder = programDirectory() + "/db";
    // One write transaction: a publication on another store either finishes
    // before it or this reload changes nothing.
    if (!execute("BEGIN IMMEDIATE;")) {
        const bool damaged = isIndexDamageCode(sqlite3_extended_errcode(db_));
        if (!DBIndexFailuresReportedByCaller::take("DBIndex reload could not begin: " + lastError(), damaged)) {
            TV_LOG(LogLevel::ERROR, "DBIndex reload could not begin: " << lastError());
        }
        return;
    }
    const RenamesKept renamesKept(keepRenamedRows_, rekeyedDatabases_, {});
    const std::uint64_t failedBefore = failedStatements_;
    try {
        if (execute(kCreateScanTable)) execute(kClearScanTable);
        for (const std::string& path : listWorkspaceDatabases(folder, ".db", indexPath())) {
            // A file that exists but cannot be read now (locked, busy) keeps
            // its rows, with their edits, until a scan can read it.
            if (!reloadDatabase(path)) keepRowsOfDatabase(fileStem(path));
        }
        if (execute(kDeleteUnscanned)) execute(kDropScanTable);
    } catch (...) {
        execute("ROLLBACK;");
        throw;
    }
    // A damaged index takes no more writes: what the scan could not write is
    // the index's fault, never a database's, and the caller tells the user.
    std::string damage;
    if (failedStatements_ != failedBefore && indexDamaged(&damage)) {
        execute("ROLLBACK;");
        const std::string line = "DBIndex reload failed: " + damage + " (the index file is damaged)";
        if (!DBIndexFailuresReportedByCaller::take(line, true)) TV_LOG(LogLevel::ERROR, line);
        return;
    }
    if (!execute("COMMIT;")) {
        TV_LOG(LogLevel::ERROR, "DBIndex reload could not commit: " << lastError());
        execute("ROLLBACK;");
    }
}

bool DBIndexStore::reloadChecked(std::string& error, const std::vector<std::string>& republished) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    const RenamesKept renamesKept(keepRenamedRows_, rekeyedDatabases_, republished);
    if (!beginScan()) {
        error = "checked DBIndex reload create/clear failed: " + lastError();
        return false;
    }
    try {
        ensureDataSubdirectory("db");
        const std::string folder = programDirectory() + "/db";
        for (const std::string& path : listWorkspaceDatabases(folder, ".db", indexPath())) {
            const std::uint64_t failedBefore = failedStatements_;
            if (reloadDatabase(path)) continue;
            // A file that cannot be read (not a database, half of one) keeps
            // its rows as in the plain reload; only the index's own failure
            // stops the caller's transaction.
            if (failedStatements_ == failedBefore && keepRowsOfDatabase(fileStem(path))) continue;
            const std::string failure = lastError();
            // The index's own damage is never the indexed database's fault.
            std::string damage;
            error = indexDamaged(&damage)
                        ? indexRefusal("checked DBIndex reload failed: ", SQLITE_CORRUPT, damage)
                        : "checked DBIndex reload import/insert failed for " + path + ": " + failure;
            return false;
        }
    } catch (const std::exception& failure) {
        error = std::string("checked DBIndex reload scan failed: ") + failure.what();
        return false;
    }
    if (!finishScan()) {
        error = "checked DBIndex reload finish delete/drop failed: " + lastError();
        return false;
    }
    return true;
}
