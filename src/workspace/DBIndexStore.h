#pragma once

// The workspace index: "DBIndex.db" in the "db" folder of the data root, one
// table DBIndex with a row per layer set of every database in that folder.
//
// Threads and transactions:
//   1. Each store owns one connection (serialized mode) and one mutex that
//      every public operation holds for its whole run; the mutex is recursive,
//      so operations built from others (the scans) do not lock themselves out.
//   2. The singleton serves the GUI thread (lists, edits, renames, the plain
//      reload). Work that holds a write transaction for long (the publication,
//      the deletion) runs on a store of its own, with its own connection and
//      so its own TEMP scan table, and holds lock() across its transaction.
//   3. Writers wait for each other only through SQLite's busy timeout: 2 s on
//      the singleton, 10 s on other stores. A plain reload and a main-field
//      edit are one "BEGIN IMMEDIATE;" ... "COMMIT;" each, so when another
//      store holds the write lock longer than the timeout they change nothing
//      and log an ERROR with SQLite's message. Reads wait only for a commit.
//
// Results: booleans, TarveloErr codes, or nothing for the edits (a failed
// edit changes nothing and is logged). Opening throws the SQLite code as int.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "GDS/GdsStagedOutput.h"
#include "workspace/DBIndexEntry.h"

struct sqlite3;
class CancelFlag;
class GDSReader;
class ProgressCallbackPercents;
struct GdsPublicationOptions;
struct ImportProgressState;

class DBIndexStore {
public:
    static constexpr int kInstanceBusyTimeoutMs = 2000;
    static constexpr int kStoreBusyTimeoutMs = 10000;

    // The process-wide store, opened on the first call; a call after a failed
    // open tries again. It follows the data root: when the index path names
    // another file than the one it has open (another root, or the file was
    // removed or replaced), the connection is opened anew on that path.
    static DBIndexStore& instance();

    // A store with a connection of its own to the index file. Throws the
    // SQLite result code (int) when the file cannot be opened.
    explicit DBIndexStore(int busyTimeoutMs = kStoreBusyTimeoutMs);
    ~DBIndexStore();
    DBIndexStore(const DBIndexStore&) = delete;
    DBIndexStore& operator=(const DBIndexStore&) = delete;

    // "DBIndex.db" in the "db" folder of the data root (the folder is made).
    static std::string indexPath();

    void setBusyTimeout(int milliseconds);
    sqlite3* connection() const { return db_; }
    // For a caller that runs a transaction of its own on connection(): no other
    // thread's operation on this store can run inside it.
    std::unique_lock<std::recursive_mutex> lock() { return std::unique_lock<std::recursive_mutex>(mutex_); }

    // Whether the index file itself is damaged: its quick check finds damage,
    // or cannot run for it. Asked after a failure, it tells damage from a
    // lock or a full disk; detail takes SQLite's words for the damage.
    bool indexDamaged(std::string* detail = nullptr);

    void createSchema();
    void migrateSchema(const std::string& columnName, const std::string& columnDeclaration);

    // Every row; false when the query cannot run or stops before the end of
    // the rows. Cut-result rows whose file no longer names their database
    // and catalog cell are left out.
    bool loadEntries(std::vector<DBIndexEntry>& out);
    // Inserts unless the key exists, and records the key in the running scan.
    bool insertEntry(const DBIndexEntry& entry);

    // Plain reload (list refresh): errors of single databases are ignored, and
    // their rows kept; a folder that cannot be listed throws. On a damaged
    // index it writes nothing and reports the damage (to the caller's
    // DBIndexFailuresReportedByCaller, else to the log).
    void reload();
    // The scan inside a transaction the caller holds: a file that cannot be
    // read keeps its rows as in the plain reload, and so does a renamed layer
    // set, except in the databases the caller publishes (republished, by
    // Name): their rows come back under their table names, by which the
    // publication marks them. False with error text on the first failure to
    // write the index, leaving the rest to the caller's rollback. The text of
    // a damaged index names the index, not the file being indexed.
    bool reloadChecked(std::string& error, const std::vector<std::string>& republished = {});
    bool reloadDatabase(const std::string& databasePath);
    bool beginScan();
    bool recordScanRow(const DBIndexEntry& entry);
    bool finishScan();

    // TarveloErr: 0 done, 1 name taken in that database or no row renamed,
    // 3 empty argument, 13 the update failed.
    int renameLayerSet(const std::string& Name, const std::string& oldBaseName, const std::string& newBaseName);
    void updateDesc(const std::string& Name, const std::string& baseName, const MultilayersDesc& desc);
    // Only "useWorkArea", "MainFieldHeight", "MainFieldWidth", "MainFieldStartX"
    // and "MainFieldStartY"; any other column name changes nothing.
    void updateField(const std::string& Name, const std::string& baseName, int descriptionType,
                     const std::string& columnName, std::int64_t value);
    // All four values or none.
    void updateMainField(const std::string& Name, const std::string& baseName, int descriptionType,
                         std::int64_t height, std::int64_t width, std::int64_t startX, std::int64_t startY);

    // On the connection of the publication's transaction: marks the group row
    // of the staged database as published from sourcePath; true when exactly
    // one row changed.
    static bool updatePublishedSource(sqlite3* db, const GdsStagedOutput& output, const std::string& gdsSourcePath);
    // True when exactly one row carries the published source.
    static bool verifyPublishedSource(sqlite3* db, const GdsStagedOutput& output, const std::string& gdsSourcePath);

    // Publishes the import of reader into the workspace (GdsPublication.h):
    // staging, validation, installation with backups, and the index
    // transaction, which runs on a store of its own for this call so that
    // this store's connection never carries it. Never throws.
    ImportProgressState publishGdsImport(const std::wstring& sourcePath, GDSReader& reader,
                                         ProgressCallbackPercents* progress, CancelFlag* cancel);
    ImportProgressState publishGdsImport(const std::wstring& sourcePath, GDSReader& reader,
                                         ProgressCallbackPercents* progress, CancelFlag* cancel,
                                         const GdsPublicationOptions& options);

    // The index half of deleteWorkspaceDatabase, on store's connection: the
    // rows of entry.Name go in one transaction while the file is held for
    // deletion. Codes as deleteWorkspaceDatabase.
    static int deleteDatabase(DBIndexStore& store, const DBIndexEntry& entry, const std::string& filePath);

private:
    // Opens path, replacing the connection; throws the SQLite code and keeps
    // the old connection when the open fails.
    void open(const std::string& path);
    void followDataRoot();

    bool execute(const std::string& sql);
    std::string lastError() const;
    // The scan's write of one row: a new key is inserted; a row found again
    // takes the database's layer tables and, for a GDS database, its
    // published source (refreshScannedRow), keeping what only the index holds.
    bool insertScannedEntry(const DBIndexEntry& entry);
    bool refreshScannedRow(const DBIndexEntry& entry, const std::string& storedDesc, bool refreshSource);
    // Counts a failed statement on the index connection; false.
    bool noteFailure();
    bool keepRowsOfDatabase(const std::string& Name);
    bool runUpdate(const std::string& sql, const char* what);
    bool validFieldEdit(const std::string& Name, const std::string& baseName, const std::string& columnName) const;
    std::string fieldUpdateSql(const std::string& Name, const std::string& baseName, int descriptionType,
                               const std::string& columnName, std::int64_t value) const;

    sqlite3* db_ = nullptr;
    int busyTimeoutMs_ = kStoreBusyTimeoutMs;
    std::string path_;
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
    std::recursive_mutex mutex_;
    // Set during a scan: a layer set of any kind found under its catalog
    // name whose renamed row exists (the row naming its tables) keeps that
    // row instead of coming back, unless its database is one of
    // rekeyedDatabases_.
    bool keepRenamedRows_ = false;
    std::vector<std::string> rekeyedDatabases_;
    // Statements of execute() that failed on the index connection: tells a
    // scanned file that cannot be read from an index that cannot be written.
    std::uint64_t failedStatements_ = 0;
};

// Deletes the database entry.Name + ".db" of the "db" folder with all its
// index rows, or neither. TarveloErr: 0 both gone; 1 busy (a companion file,
// a loaded shared copy, the file held elsewhere); 3 refused (bad name, not a
// regular file, no such row, a name differing only in case); 12 a statement
// did not prepare or bind; 13 a query or the row deletion failed; 34 the
// transaction could not begin, commit or roll back; 35 file and index may
// disagree. message, when given, is emptied.
int deleteWorkspaceDatabase(DBIndexStore& store, const DBIndexEntry& entry, std::string* message = nullptr);
