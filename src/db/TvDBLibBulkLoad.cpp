// Bulk loading of a shape table inside one open transaction. SpatiaLite's
// insert triggers on the table run statements for every row, which costs
// more than the row itself: the geometry check reads the registration, the
// insert time is written, and the spatial index entry is made by RTreeAlign,
// which prints an INSERT and prepares it anew for every row. While the
// triggers are set aside, each insert of the store enters its row into the
// spatial index itself, right after the row, as the trigger would: the same
// values (the bounding box printed with "%1.12f" by SQLite and read back, as
// RTreeAlign does) through one prepared statement, so the index comes out
// node for node the same. The entries are held back and entered a few
// thousand at a time, still in the order of their rows (the index depends on
// that order only): alternating one row and one index entry costs the index
// more than twice as much as entering its entries one after the other. The
// geometry check is settled once, by the registration: every geometry the
// store writes is XY with SRID 3857, which a GEOMETRY column of SRID 3857
// accepts. The finish stamps the insert time
// and makes the triggers again from their own text. A rollback undoes the
// setting aside with everything else. Several writers of one table on one
// connection share its bulk load: each enters its own rows into the index,
// and the triggers come back when the last of them finishes.

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "db/SqlNames.h"
#include "db/TarveloErr.h"
#include "db/TvDBLib.h"
#include "utils/Logger.h"
#include "utils/SqliteStatement.h"

namespace {

bool execute(sqlite3* db, const std::string& sql) {
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// What the store's inserts write: XY geometries of SRID 3857.
constexpr std::int64_t kAnyGeometry = 0;
constexpr std::int64_t kStoreSrid = 3857;
constexpr std::int64_t kXY = 2;

// The tables loaded in bulk, by connection and lower-case table name.
struct BulkTables {
    std::mutex mutex;
    std::map<std::pair<sqlite3*, std::string>, std::shared_ptr<TvDBLib::BulkTable>> tables;
};

BulkTables& bulkTables() {
    static BulkTables registry;
    return registry;
}

std::string lowered(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string indexInsertSql(const std::string& index) {
    const std::string real = "CAST(? AS REAL)";
    return "INSERT INTO " + quoteSqlIdentifier(index) + " (pkid, xmin, ymin, xmax, ymax) VALUES (?, " + real + ", " +
           real + ", " + real + ", " + real + ");";
}

// Enters the entries in their order through the index's insert statement.
bool enterIndexEntries(sqlite3_stmt* insert, const std::vector<std::pair<std::int64_t, ShapeBox>>& entries) {
    for (const auto& [id, box] : entries) {
        // RTreeAlign's text of each bound: SQLite's "%1.12f", read back as SQL reads it.
        char text[4][64];
        const double values[4] = {static_cast<double>(box.minX), static_cast<double>(box.minY),
                                  static_cast<double>(box.maxX), static_cast<double>(box.maxY)};
        bool bound = sqlite3_bind_int64(insert, 1, id) == SQLITE_OK;
        for (int i = 0; i < 4 && bound; ++i) {
            sqlite3_snprintf(sizeof text[i], text[i], "%1.12f", values[i]);
            bound = sqlite3_bind_text(insert, i + 2, text[i], -1, SQLITE_STATIC) == SQLITE_OK;
        }
        const bool done = bound && sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(insert);
        sqlite3_clear_bindings(insert);
        if (!done) return false;
    }
    return true;
}

// The rows of one of an R*Tree's own tables, in row order, values copied.
struct ShadowRows {
    std::string suffix;  // "_node", "_rowid" or "_parent"
    int columns = 0;
    std::vector<sqlite3_value*> values;  // row after row
    ShadowRows() = default;
    ShadowRows(const ShadowRows&) = delete;
    ShadowRows& operator=(const ShadowRows&) = delete;
    ShadowRows(ShadowRows&& other) noexcept
        : suffix(std::move(other.suffix)), columns(other.columns), values(std::move(other.values)) {
        other.values.clear();
    }
    ~ShadowRows() {
        for (sqlite3_value* value : values) sqlite3_value_free(value);
    }
};

constexpr const char* kShadowSuffixes[] = {"_node", "_rowid", "_parent"};

bool readShadowRows(sqlite3* db, const std::string& index, ShadowRows& rows) {
    SqliteStatement select(db, "SELECT * FROM " + quoteSqlIdentifier(index + rows.suffix) + " ORDER BY rowid;");
    if (!select.ok()) return false;
    rows.columns = sqlite3_column_count(select.get());
    int rc = SQLITE_ROW;
    while ((rc = select.step()) == SQLITE_ROW) {
        for (int i = 0; i < rows.columns; ++i) {
            sqlite3_value* copy = sqlite3_value_dup(sqlite3_column_value(select.get(), i));
            if (copy == nullptr) return false;
            rows.values.push_back(copy);
        }
    }
    return rc == SQLITE_DONE;
}

}  // namespace

// One table's index as the file holds it before its entries, the entries
// taken from its store, and the index built aside with them.
struct HeldIndexesAside::Index {
    std::string index;
    std::string createSql;
    int pageSize = 0;
    std::string emptyRoot;  // the file's root node: the tree without entries
    std::vector<std::pair<std::int64_t, ShapeBox>> entries;
    std::vector<ShadowRows> built;  // empty when building failed
};

namespace {

// Reads on the store's connection what building aside needs, and proves the
// file's index empty: one root node without entries, no row ids, no parents.
bool describeFileIndex(sqlite3* db, HeldIndexesAside::Index& aside) {
    SqliteStatement create(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?;");
    if (!create.ok() || !create.bind(1, aside.index) || create.step() != SQLITE_ROW) return false;
    aside.createSql = create.text(0);
    SqliteStatement page(db, "PRAGMA page_size;");
    if (!page.ok() || page.step() != SQLITE_ROW) return false;
    aside.pageSize = static_cast<int>(page.int64(0));
    const auto count = [&](const char* suffix) {
        SqliteStatement rows(db, "SELECT count(*) FROM " + quoteSqlIdentifier(aside.index + suffix) + ";");
        return rows.ok() && rows.step() == SQLITE_ROW ? rows.int64(0) : -1;
    };
    if (count("_node") != 1 || count("_rowid") != 0 || count("_parent") != 0) return false;
    SqliteStatement root(db, "SELECT data FROM " + quoteSqlIdentifier(aside.index + "_node") + " WHERE nodeno = 1;");
    if (!root.ok() || root.step() != SQLITE_ROW || sqlite3_column_type(root.get(), 0) != SQLITE_BLOB) return false;
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(root.get(), 0));
    aside.emptyRoot.assign(bytes, static_cast<std::size_t>(sqlite3_column_bytes(root.get(), 0)));
    return true;
}

// On the building thread: the index made again, by its own text and with
// the file's page size (which sets its node size), in a private database;
// its empty root must be the file's; then the entries, as the file would
// take them.
bool buildAside(HeldIndexesAside::Index& aside) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    bool ok = execute(db, "PRAGMA page_size = " + std::to_string(aside.pageSize) + ";") &&
              execute(db, aside.createSql);
    if (ok) {
        SqliteStatement root(db, "SELECT data FROM " + quoteSqlIdentifier(aside.index + "_node") + " WHERE nodeno = 1;");
        ok = root.ok() && root.step() == SQLITE_ROW && sqlite3_column_type(root.get(), 0) == SQLITE_BLOB &&
             std::string(static_cast<const char*>(sqlite3_column_blob(root.get(), 0)),
                         static_cast<std::size_t>(sqlite3_column_bytes(root.get(), 0))) == aside.emptyRoot;
    }
    if (ok) {
        SqliteStatement insert;
        ok = execute(db, "BEGIN;") && insert.prepare(db, indexInsertSql(aside.index)) &&
             enterIndexEntries(insert.get(), aside.entries);
        insert.finalize();
        ok = ok && execute(db, "COMMIT;");
    }
    for (const char* suffix : kShadowSuffixes) {
        if (!ok) break;
        ShadowRows rows;
        rows.suffix = suffix;
        ok = readShadowRows(db, aside.index, rows);
        aside.built.push_back(std::move(rows));
    }
    sqlite3_close(db);
    if (!ok) aside.built.clear();
    return ok;
}

// The built nodes, row ids and parents written over the file's empty index.
bool writeBuilt(sqlite3* file, const HeldIndexesAside::Index& aside) {
    for (const ShadowRows& rows : aside.built) {
        const std::string table = quoteSqlIdentifier(aside.index + rows.suffix);
        {
            SqliteStatement shape(file, "SELECT * FROM " + table + " LIMIT 0;");
            if (!shape.ok() || sqlite3_column_count(shape.get()) != rows.columns) return false;
        }
        std::string sql = "INSERT OR REPLACE INTO " + table + " VALUES (";
        for (int i = 0; i < rows.columns; ++i) sql += i == 0 ? "?" : ", ?";
        SqliteStatement insert(file, sql + ");");
        if (!insert.ok()) return false;
        for (std::size_t at = 0; at < rows.values.size(); at += static_cast<std::size_t>(rows.columns)) {
            bool bound = true;
            for (int i = 0; i < rows.columns && bound; ++i)
                bound = sqlite3_bind_value(insert.get(), i + 1, rows.values[at + static_cast<std::size_t>(i)]) == SQLITE_OK;
            const bool done = bound && sqlite3_step(insert.get()) == SQLITE_DONE;
            sqlite3_reset(insert.get());
            if (!done) return false;
        }
    }
    return true;
}

// Entries of an index that could not be built aside, through the index
// itself, as the store would have entered them.
bool writeEntries(sqlite3* file, const HeldIndexesAside::Index& aside) {
    SqliteStatement insert;
    return insert.prepare(file, indexInsertSql(aside.index)) && enterIndexEntries(insert.get(), aside.entries);
}

}  // namespace

HeldIndexesAside::HeldIndexesAside(std::vector<Index> indexes) : indexes_(std::move(indexes)) {
    // One thread builds them all, one after the other: the import's own
    // thread goes on meanwhile, and its next steps take about as long.
    builder_ = std::thread([this] {
        for (Index& aside : indexes_) buildAside(aside);
    });
}

HeldIndexesAside::~HeldIndexesAside() { wait(); }

void HeldIndexesAside::wait() {
    if (builder_.joinable()) builder_.join();
}

bool HeldIndexesAside::write(sqlite3* file) {
    wait();
    for (Index& aside : indexes_) {
        const bool written = aside.built.empty() ? writeEntries(file, aside) : writeBuilt(file, aside);
        if (!written) {
            TV_LOG(LogLevel::ERROR, "spatial index " << aside.index << " could not be written: " << sqlite3_errmsg(file));
            return false;
        }
        aside.built.clear();
        std::vector<std::pair<std::int64_t, ShapeBox>>().swap(aside.entries);
    }
    return true;
}

std::shared_ptr<HeldIndexesAside> TvDBLib::takeHeldIndexesAside(const std::vector<TvDBLib*>& stores) {
    std::vector<HeldIndexesAside::Index> indexes;
    std::set<const BulkTable*> seen;
    for (TvDBLib* store : stores) {
        if (store == nullptr || !store->directFile || !store->bulk.loading() || store->bulk.table->pending.empty() ||
            !seen.insert(store->bulk.table.get()).second) {
            continue;
        }
        std::lock_guard<std::mutex> lock(store->mutex);
        HeldIndexesAside::Index aside;
        aside.index = "idx_" + store->tableName + "_geometry";
        if (!describeFileIndex(store->connection, aside)) continue;
        aside.entries.swap(store->bulk.table->pending);
        indexes.push_back(std::move(aside));
    }
    if (indexes.empty()) return nullptr;
    return std::make_shared<HeldIndexesAside>(std::move(indexes));
}

int TvDBLib::beginBulkLoad() {
    std::lock_guard<std::mutex> lock(mutex);
    if (connection == nullptr || bulk.table != nullptr) return TvErrInsert;
    BulkTables& registry = bulkTables();
    std::lock_guard<std::mutex> tablesLock(registry.mutex);
    // Exactly the three insert triggers SpatiaLite gives a geometry column of
    // any type, SRID 3857 and XY with a spatial index; a table with anything
    // else (a blob table has none) stays as it is.
    SqliteStatement registration(connection,
                                 "SELECT geometry_type, srid, coord_dimension, spatial_index_enabled FROM "
                                 "geometry_columns WHERE Lower(f_table_name) = Lower(?) AND Lower(f_geometry_column) "
                                 "= Lower('geometry');");
    if (!registration.ok() || !registration.bind(1, tableName)) return TvErrInsert;
    if (registration.step() != SQLITE_ROW || registration.int64(0) != kAnyGeometry ||
        registration.int64(1) != kStoreSrid || registration.int64(2) != kXY || registration.int64(3) != 1) {
        return TvErrSuccess;
    }
    SqliteStatement listing(connection,
                            "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND lower(tbl_name) = lower(?) "
                            "AND sql LIKE '% INSERT ON %' ORDER BY rowid;");
    if (!listing.ok() || !listing.bind(1, tableName)) return TvErrInsert;
    std::vector<std::pair<std::string, std::string>> triggers;
    while (listing.step() == SQLITE_ROW) triggers.emplace_back(listing.text(0), listing.text(1));
    const auto named = [&](const char* prefix) { return prefix + tableName + "_geometry"; };
    const std::string index = "idx_" + tableName + "_geometry";
    int known = 0;
    for (const auto& [name, sql] : triggers) {
        const bool expected = name == named("ggi_") || name == named("tmi_") ||
                              (name == named("gii_") && sql.find("RTreeAlign('" + index + "'") != std::string::npos);
        if (expected) ++known;
    }
    const auto key = std::make_pair(connection, lowered(tableName));
    const auto shared = registry.tables.find(key);
    const bool joining = shared != registry.tables.end() && shared->second->active.load();
    if (!joining && (triggers.size() != 3 || known != 3)) return TvErrSuccess;

    if (!bulk.indexInsert.prepare(connection, indexInsertSql(index)) ||
        !bulk.indexAlign.prepare(connection, "SELECT RTreeAlign(?2, id, geometry) FROM " +
                                                 quoteSqlIdentifier(tableName) + " WHERE id = ?1;") ||
        !bulk.indexAlign.bind(2, index)) {
        bulk.release();
        return TvErrInsert;
    }
    if (joining) {
        // Another writer of the table has set its triggers aside already.
        bulk.table = shared->second;
        ++bulk.table->writers;
        return TvErrSuccess;
    }
    auto table = std::make_shared<BulkTable>();
    for (const auto& [name, sql] : triggers) {
        if (!execute(connection, "DROP TRIGGER " + quoteSqlIdentifier(name) + ";")) {
            TV_LOG(LogLevel::ERROR, "bulk load could not set trigger " << name << " aside");
            bulk.release();
            return TvErrInsert;  // the caller rolls back, which restores what was dropped
        }
        table->triggers.push_back(sql);
    }
    table->writers = 1;
    registry.tables[key] = table;
    bulk.table = std::move(table);
    return TvErrSuccess;
}

// Entries held back before they go into the index together.
constexpr std::size_t kPendingIndexEntries = 4096;

bool TvDBLib::indexBulkRow(std::int64_t id, const ShapeBox* box) {
    if (!bulk.loading()) return true;
    ++bulk.table->rows;
    if (box == nullptr) {
        // The trigger's own call, for a geometry whose box only SpatiaLite
        // knows, after the entries of the rows before it.
        if (!flushBulkIndex()) return false;
        sqlite3_stmt* align = bulk.indexAlign.get();
        const bool done = sqlite3_bind_int64(align, 1, id) == SQLITE_OK && sqlite3_step(align) == SQLITE_ROW;
        sqlite3_reset(align);
        return done;
    }
    std::vector<std::pair<std::int64_t, ShapeBox>>& pending = bulk.table->pending;
    if (pending.empty()) pending.reserve(kPendingIndexEntries);
    pending.emplace_back(id, *box);
    return pending.size() < kPendingIndexEntries || flushBulkIndex();
}

bool TvDBLib::flushBulkIndex() {
    std::vector<std::pair<std::int64_t, ShapeBox>>& pending = bulk.table->pending;
    const bool done = enterIndexEntries(bulk.indexInsert.get(), pending);
    pending.clear();
    return done;
}

int TvDBLib::finishBulkLoad() {
    std::lock_guard<std::mutex> lock(mutex);
    if (bulk.table == nullptr) return TvErrSuccess;
    BulkTables& registry = bulkTables();
    std::lock_guard<std::mutex> tablesLock(registry.mutex);
    // Every writer's entries go in while this writer's statement still exists.
    const bool flushed = !bulk.table->active.load() || flushBulkIndex();
    const std::shared_ptr<BulkTable> table = std::move(bulk.table);
    bulk.release();
    bulk = BulkLoad{};
    if (!flushed) {
        TV_LOG(LogLevel::ERROR, "bulk load of " << tableName << " could not enter its index entries: " << sqlite3_errmsg(connection));
        return TvErrInsert;
    }
    if (!table->active.load() || --table->writers > 0) return TvErrSuccess;
    table->active.store(false);
    registry.tables.erase(std::make_pair(connection, lowered(tableName)));
    bool done = true;
    if (table->rows.load() > 0) {
        SqliteStatement stamp(connection,
                              "UPDATE geometry_columns_time SET last_insert = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
                              "WHERE Lower(f_table_name) = Lower(?) AND Lower(f_geometry_column) = Lower('geometry');");
        done = stamp.ok() && stamp.bind(1, tableName) && stamp.step() == SQLITE_DONE;
    }
    for (std::size_t i = 0; done && i < table->triggers.size(); ++i) done = execute(connection, table->triggers[i]);
    if (!done) TV_LOG(LogLevel::ERROR, "bulk load of " << tableName << " could not be finished: " << sqlite3_errmsg(connection));
    return done ? TvErrSuccess : TvErrInsert;
}

void TvDBLib::dropBulkLoad() {
    bulk.release();
    bulk = BulkLoad{};
    if (connection == nullptr) return;
    BulkTables& registry = bulkTables();
    std::lock_guard<std::mutex> tablesLock(registry.mutex);
    for (auto it = registry.tables.begin(); it != registry.tables.end();) {
        if (it->first.first == connection) {
            it->second->active.store(false);
            it->second->pending.clear();
            it = registry.tables.erase(it);
        } else {
            ++it;
        }
    }
}

void TvDBLib::leaveBulkLoad() {
    bulk.release();
    if (bulk.table != nullptr) {
        BulkTables& registry = bulkTables();
        std::lock_guard<std::mutex> tablesLock(registry.mutex);
        if (--bulk.table->writers == 0 && bulk.table->active.load()) {
            // Nobody finishes it any more: the connection's rollback restores the triggers.
            registry.tables.erase(std::make_pair(connection, lowered(tableName)));
        }
    }
    bulk = BulkLoad{};
}

void TvDBLib::BulkLoad::release() {
    indexInsert.finalize();
    indexAlign.finalize();
}
