/*
 * Opens the SQLite index of the workspace's layer sets, adds columns an older table lacks, and
 * turns rows into DBIndexEntry values and back. Each connection passes through open, which sets
 * the busy timeout, prepares the schema and notes the file's device and inode; instance compares
 * these to notice a replaced file. loadEntries completes a row according to its source kind, and
 * insertEntry writes the same columns as quoted SQL text. A failed read goes to the thread's
 * innermost DBIndexFailuresReportedByCaller, or to the log when there is none.
 */
#include "workspace/DBIndexStore.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <charconv>

#include "utils/Base64.h"
#include "utils/DataPaths.h"
#include "utils/Logger.h"
#include "utils/SqliteStatement.h"
#include "workspace/DBIndexFailuresReportedByCaller.h"
#include "workspace/IndexRefusal.h"
#include "workspace/WorkspaceScan.h"

namespace {

// Head of a per-thread chain linked through outer_; a failure on another thread does not reach
// this thread's object.
thread_local DBIndexFailuresReportedByCaller* failuresReportedByCaller = nullptr;

// The key includes type, so one layer set name can have a row for each description type. An
// existing table is left as it is, which is why createSchema also runs the column migrations.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS DBIndex (baseName TEXT , Name TEXT, type TEXT, desc TEXT,useWorkArea "
    "INTEGER,MainFieldHeight INTEGER,MainFieldWidth INTEGER,MainFieldStartX INTEGER,MainFieldStartY "
    "INTEGER,sourceKind TEXT,sourcePath TEXT,sourceCellName TEXT,PRIMARY KEY (baseName, Name, type));";

// loadEntries reads these columns by position, 0 to 11, so a change of order here must be made
// there too.
constexpr const char* kSelectAll =
    "select baseName, Name, type, desc, useWorkArea, MainFieldHeight, MainFieldWidth, MainFieldStartX, "
    "MainFieldStartY, sourceKind, sourcePath, sourceCellName from DBIndex;";

// Leading decimal digits with an optional sign, as SQLite's text-to-integer
// reading does; empty or other text gives 0.
std::int64_t textToInt64(const std::string& text) {
    std::int64_t value = 0;
    const char* begin = text.data();
    // std::from_chars accepts a minus sign but no plus, so "+12" is read from its second
    // character. "12ab" gives 12; a number beyond 64 bits leaves 0.
    if (!text.empty() && text[0] == '+') ++begin;
    std::from_chars(begin, text.data() + text.size(), value);
    return value;
}

void decodeDescription(const std::string& stored, MultilayersDesc& desc) {
    desc.fromJson(base64Decode(stored));
}

// Standard and EBW/CIF rows name their one table in the description.
void fillStandardTable(DBIndexEntry& entry) {
    entry.coordinateUnitPm = 1000;
    entry.tableName.clear();
    if (entry.desc.mType == 1) {
        entry.tableName = entry.desc.singleDesc().tbName;
    } else if (entry.desc.mType == 0) {
        std::vector<LayerDesc> layers;
        entry.desc.layerDescs(layers);
        // rfind with position 0 tests for a prefix. Two or more layers, or one with another
        // prefix, leave tableName empty.
        if (layers.size() == 1 &&
            (layers[0].tbName.rfind("EBW_", 0) == 0 || layers[0].tbName.rfind("CIF_", 0) == 0)) {
            entry.tableName = layers[0].tbName;
        }
    }
    std::string base;
    std::int32_t layer = 0;
    entry.layer = parseLayerTableName(entry.tableName, base, layer) ? layer : 0;
}

}  // namespace

// Objects nest: the newest one receives the failures and its destructor puts the previous one
// back, so they must end in reverse order on the thread that made them.
DBIndexFailuresReportedByCaller::DBIndexFailuresReportedByCaller() : outer_(failuresReportedByCaller) {
    failuresReportedByCaller = this;
}

DBIndexFailuresReportedByCaller::~DBIndexFailuresReportedByCaller() { failuresReportedByCaller = outer_; }

// False means nobody is listening and the caller has to log the line itself. Of several failures
// the first text is kept, while the damage flag stays set once any of them raised it.
bool DBIndexFailuresReportedByCaller::take(const std::string& line, bool indexDamaged) {
    if (failuresReportedByCaller == nullptr) return false;
    if (failuresReportedByCaller->taken_.empty()) failuresReportedByCaller->taken_ = line;
    failuresReportedByCaller->indexDamaged_ = failuresReportedByCaller->indexDamaged_ || indexDamaged;
    return true;
}

// These texts are stored in the type column, part of the primary key; changing one would stop
// existing rows from matching their key.
const char* typeText(int descriptionType) {
    switch (descriptionType) {
    case 0: return "MultilayersTypeOrg";
    case 1: return "MultilayersTypeSingle";
    default: return "MultilayersTypeIllegal";
    }
}

// Makes an SQL string literal by doubling inner quotes: O'Hara becomes 'O''Hara'.
std::string sqlQuote(const std::string& text) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted.push_back('\'');
    for (char c : text) {
        if (c == '\'') quoted.push_back('\'');
        quoted.push_back(c);
    }
    quoted.push_back('\'');
    return quoted;
}

DBIndexStore& DBIndexStore::instance() {
    // A constructor that throws leaves the static uninitialised: the next
    // call tries again.
    static DBIndexStore store(kInstanceBusyTimeoutMs);
    store.followDataRoot();
    return store;
}

std::string DBIndexStore::indexPath() { return dataFilePath("db", "DBIndex.db"); }

// The timeout is stored before open runs, because open applies it to the new connection.
DBIndexStore::DBIndexStore(int busyTimeoutMs) : busyTimeoutMs_(busyTimeoutMs) { open(indexPath()); }

void DBIndexStore::open(const std::string& path) {
    sqlite3* opened = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &opened,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails, and it has to be closed;
        // closing null does nothing.
        sqlite3_close(opened);
        throw rc;
    }
    // The old connection goes only after the new one has opened, so a throw above leaves the store
    // usable.
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = opened;
    path_ = path;
    // Set before createSchema, so that its statements already wait for another connection's lock.
    sqlite3_busy_timeout(db_, busyTimeoutMs_);
    createSchema();
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        device_ = static_cast<std::uint64_t>(info.st_dev);
        inode_ = static_cast<std::uint64_t>(info.st_ino);
    }
}

void DBIndexStore::followDataRoot() {
    // A store another thread is using stays as it is: waiting here would
    // stall the GUI thread behind a long transaction, and the root does not
    // change under running work.
    std::unique_lock<std::recursive_mutex> guard(mutex_, std::try_to_lock);
    if (!guard.owns_lock()) return;
    const std::string path = indexPath();
    struct stat info {};
    // A failed stat counts as a different file, so a removed index is opened and created again.
    const bool same = path == path_ && ::stat(path.c_str(), &info) == 0 &&
                      static_cast<std::uint64_t>(info.st_dev) == device_ &&
                      static_cast<std::uint64_t>(info.st_ino) == inode_;
    // A connection kept on a removed file would write into nothing, and
    // a new file under the same name would never be seen.
    if (!same) open(path);
}

DBIndexStore::~DBIndexStore() {
    // A transaction left open by a failed caller is rolled back by the close.
    sqlite3_close_v2(db_);
}

void DBIndexStore::setBusyTimeout(int milliseconds) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // Kept as well as applied, so a connection reopened by followDataRoot gets the same timeout.
    busyTimeoutMs_ = milliseconds;
    sqlite3_busy_timeout(db_, milliseconds);
}

bool DBIndexStore::execute(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    ++failedStatements_;
    return false;
}

// SQLite keeps only the message of the latest call on the connection, so read it before running
// another statement.
std::string DBIndexStore::lastError() const { return sqlite3_errmsg(db_); }

bool DBIndexStore::indexDamaged(std::string* detail) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // The index is a few pages per database: the whole check is cheap.
    SqliteStatement check(db_, "PRAGMA quick_check;");
    const int rc = check.ok() ? check.step() : sqlite3_errcode(db_);
    if (rc == SQLITE_ROW) {
        const std::string first = check.text(0);
        // A sound file yields the single row "ok"; any other first row describes a problem.
        if (first == "ok") return false;
        // The check's own lines name pages and trees: they go to the log,
        // the caller gets SQLite's words for damage.
        TV_LOG(LogLevel::ERROR, "DBIndex quick_check: " << first);
        if (detail != nullptr) *detail = sqlite3_errstr(SQLITE_CORRUPT);
        return true;
    }
    // No row came back, so the check itself could not run. The extended code separates damage from
    // causes such as a lock, which return false and leave detail untouched.
    const bool damaged = isIndexDamageCode(sqlite3_extended_errcode(db_));
    if (damaged && detail != nullptr) *detail = lastError();
    return damaged;
}

// On a newly created table the three migrations find their columns and change nothing. Failures
// are not returned here, only counted by execute.
void DBIndexStore::createSchema() {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    execute(kCreateTable);
    migrateSchema("sourceKind", "TEXT");
    migrateSchema("sourcePath", "TEXT");
    migrateSchema("sourceCellName", "TEXT");
}

void DBIndexStore::migrateSchema(const std::string& columnName, const std::string& columnDeclaration) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    {
        // The inner block ends this statement before ALTER TABLE changes the table it reads.
        // Column 1 of table_info is the column's name.
        SqliteStatement info(db_, "PRAGMA table_info(DBIndex);");
        if (info.ok()) {
            while (info.step() == SQLITE_ROW) {
                if (info.text(1) == columnName) return;
            }
        }
    }
    execute("ALTER TABLE DBIndex ADD COLUMN " + columnName + " " + columnDeclaration + ";");
}

bool DBIndexStore::loadEntries(std::vector<DBIndexEntry>& out) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    out.clear();
    SqliteStatement rows(db_, kSelectAll);
    if (!rows.ok()) {
        if (!DBIndexFailuresReportedByCaller::take("DBIndex read failed: " + lastError())) {
            TV_LOG(LogLevel::ERROR, "DBIndex read failed: " << lastError());
        }
        return false;
    }
    int rc = SQLITE_ROW;
    while ((rc = rows.step()) == SQLITE_ROW) {
        DBIndexEntry entry;
        entry.baseName = rows.text(0);
        entry.Name = rows.text(1);
        // The reverse of insertEntry, which stores the description as Base64 of its JSON.
        decodeDescription(rows.text(3), entry.desc);
        entry.useWorkArea = textToInt64(rows.text(4)) != 0;
        entry.MainFieldHeight = textToInt64(rows.text(5));
        entry.MainFieldWidth = textToInt64(rows.text(6));
        entry.MainFieldStartX = textToInt64(rows.text(7));
        entry.MainFieldStartY = textToInt64(rows.text(8));
        entry.sourceKind = rows.text(9);
        entry.sourcePath = rows.text(10);
        entry.sourceCellName = rows.text(11);

        // Has to come before the test for "db" below, so that an old row also gets its table name
        // and layer. A Name of "chip" gives the path of chip.db in the current data root.
        if (entry.sourceKind.empty()) {
            // Written before the source columns existed.
            entry.sourceKind = "db";
            entry.sourcePath = dataFilePath("db", entry.Name + ".db");
            entry.sourceCellName = entry.baseName;
        }
        if (entry.sourceKind == "db") {
            fillStandardTable(entry);
        } else if (entry.sourceKind == "cut_result") {
            // The row stands for the cell its catalog names: by its name, or,
            // renamed, by the cell the scan took from the catalog.
            DBIndexEntry catalog;
            // For a row renamed from A to B the catalog still says A, so the base names differ and
            // the source cell must match instead. A row that fails is left out of the list but
            // stays in the index.
            if (!readCutResultEntry(entry.sourcePath, catalog) || catalog.Name != entry.Name ||
                (catalog.baseName != entry.baseName && catalog.sourceCellName != entry.sourceCellName)) {
                continue;
            }
            entry.sourceCellName = catalog.sourceCellName;
            entry.tableName = catalog.tableName;
            entry.layer = catalog.layer;
            entry.coordinateUnitPm = catalog.coordinateUnitPm;
        }
        out.push_back(std::move(entry));
    }
    // The loop also ends on an error, and only SQLITE_DONE proves that the last row was read.
    if (rc != SQLITE_DONE) {
        // A list cut short would read as a workspace with fewer databases.
        if (!DBIndexFailuresReportedByCaller::take("DBIndex read stopped before its end: " + lastError())) {
            TV_LOG(LogLevel::ERROR, "DBIndex read stopped before its end: " << lastError());
        }
        out.clear();
        return false;
    }
    return true;
}

// True means the key is present, not that this entry was written: an existing row keeps its old
// values, and the key is still passed to recordScanRow. An empty baseName or Name is refused
// before any SQL runs.
bool DBIndexStore::insertEntry(const DBIndexEntry& entry) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (entry.baseName.empty() || entry.Name.empty()) return false;
    const std::string encoded = base64Encode(entry.desc.toJson());
    const std::string sql =
        "insert or ignore into DBIndex (baseName, Name, type, desc, useWorkArea, MainFieldHeight, MainFieldWidth,  "
        "MainFieldStartX, MainFieldStartY, sourceKind, sourcePath, sourceCellName) VALUES (" +
        sqlQuote(entry.baseName) + "," + sqlQuote(entry.Name) + "," + sqlQuote(typeText(entry.desc.mType)) + "," +
        sqlQuote(encoded) + "," + (entry.useWorkArea ? "1" : "0") + "," + std::to_string(entry.MainFieldHeight) +
        "," + std::to_string(entry.MainFieldWidth) + "," + std::to_string(entry.MainFieldStartX) + "," +
        std::to_string(entry.MainFieldStartY) + "," + sqlQuote(entry.sourceKind) + "," + sqlQuote(entry.sourcePath) +
        "," + sqlQuote(entry.sourceCellName) + " );";
    if (!execute(sql)) return false;
    return recordScanRow(entry);
}
