#pragma once

// The editable properties of one stored shape row, as the property panels and
// the batch editor show them, and the helpers around that read: the catalog
// of editable shape tables, the database row behind a displayed shape, the
// read of a batch scope, a digest of the whole row (the save compares it
// before it writes) and the micrometre text of the panels.
//
// Throwing operations raise std::runtime_error with a UTF-8 message; the bool
// operations catch every standard exception and hand its text back instead.

#include <sqlite3.h>

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "display/GeometryStore.h"
#include "display_model/DisplayRecords.h"
#include "utils/SqliteStatement.h"

struct ShapeRowKey {
    std::string tableName;
    std::int64_t rowId = -1;

    friend bool operator==(const ShapeRowKey&, const ShapeRowKey&) = default;
    friend auto operator<=>(const ShapeRowKey&, const ShapeRowKey&) = default;
};

struct GraphCatalogEntry {
    std::string tableName;
    std::string cellName;
    std::string role;
    int layer = -1;

    friend bool operator==(const GraphCatalogEntry&, const GraphCatalogEntry&) = default;
};

struct ShapeProperties {
    std::string tableName;
    std::int64_t rowId = -1;
    GraphCatalogEntry catalog;
    std::string type;
    std::string extra;
    QString originalKind;
    double dose = 0.0;
    std::optional<std::int64_t> centerX;
    std::optional<std::int64_t> centerY;
    std::optional<std::int64_t> radius1;
    std::optional<std::int64_t> radius2;
    std::optional<std::int64_t> lineWidthPm;
    std::optional<double> angle1;
    std::optional<double> angle2;
    int shapeTypeId = static_cast<int>(ShapeType::Invalid);
    DisplayGeometryPart geometry;
    std::vector<DisplayGeometryPart> parts;
    GeometryStoreBound bbox;
    QByteArray digest;
    bool geometryEditable = false;
    bool lineWidthEditable = false;
    QString readOnlyReason;
};

ShapeProperties readShapeProperties(sqlite3* connection, const ShapeRowKey& key, bool withGeometry);
bool readShapePropertiesInto(sqlite3* connection, const ShapeRowKey& key, ShapeProperties& out, QString& error);
bool readShapePropertiesFromFile(const QString& path, const ShapeRowKey& key, ShapeProperties& out, QString& error);
std::vector<GraphCatalogEntry> readGraphCatalog(sqlite3* connection);
bool readGraphCatalogFromFile(const QString& path, std::vector<GraphCatalogEntry>& out, QString& error);
// Every row of the listed tables (a table listed twice is read once), from one
// read snapshot, without geometry.
bool readBatchShapeProperties(const QString& path, const std::vector<std::string>& tables,
                              std::vector<ShapeProperties>& out, QString& error);
// The same read, reporting after each row (read of total, total counted
// first); returning false cancels it: out is emptied and error is
// kShapePropertyCancelledText.
bool readBatchShapeProperties(const QString& path, const std::vector<std::string>& tables,
                              std::vector<ShapeProperties>& out, QString& error,
                              const std::function<bool(std::size_t read, std::size_t total)>& goOn);
// What a cancelled batch read or save answers: nothing was written.
inline constexpr const char* kShapePropertyCancelledText = "已取消保存，数据库未修改。";
bool resolveShapeDatabaseRow(sqlite3* connection, const DisplayShapeId& shape, ShapeRowKey& out, QString& error);

// The database rows of many displayed shapes on one connection: each answer,
// and each error text, is resolveShapeDatabaseRow's for the same shape and
// rows, but the source rows of a cell are read once for all the shapes of
// that cell instead of being searched once per shape (a search has no index
// to use and reads every row of the cell). Reads happen at the first shape
// of each cell; rows changed on the connection afterwards are not seen.
class ShapeRowResolver {
public:
    explicit ShapeRowResolver(sqlite3* connection);
    ~ShapeRowResolver();
    ShapeRowResolver(const ShapeRowResolver&) = delete;
    ShapeRowResolver& operator=(const ShapeRowResolver&) = delete;

    bool resolve(const DisplayShapeId& shape, ShapeRowKey& out, QString& error);

private:
    struct Cell;
    sqlite3* connection_;
    // Set once the text columns are known to compare byte-wise, as the
    // search's would; otherwise every shape is searched on its own.
    std::optional<bool> binaryText_;
    std::map<std::string, std::unique_ptr<Cell>> cells_;
};
// resolveShapeDatabaseRow for count shapes (shapeAt(i) for i below count)
// at once: each answer, and each error text, is that function's for the
// same shape and rows. A cell's source rows are read once, in one pass, and
// only the rows whose ordinal a shape of that cell asks for are compared;
// nothing of the cell is kept. False, with out emptied, once cancelled is
// raised (checked between shapes and every few thousand rows).
struct ResolvedShapeRow {
    bool resolved = false;
    ShapeRowKey key;
    QString error;
};

// Every GDSShapeSources row of a database filed by the key the search of
// resolveShapeDatabaseRow compares (top cell, source cell, layer, datatype,
// ordinal, and the instance path with NULL, '' and the source cell's name
// taken as one), read once: which rows may hold a shape's key is then found
// without reading every row of its cell (millions in a cell arrayed as an
// SRAM's bit cell is). A row is filed by a 32-bit hash of its key and its
// rowid, eight bytes a row; the rows named are read again and compared as
// the search compares them, so a hash two keys share costs a read, never an
// answer. Rows no search can meet (a top cell that is not text, a number
// column holding no whole number) are not filed.
class ShapeSourceKeys {
public:
    enum class Read { Ready, NotPlain, Stopped, Failed, Paused };
    // Null unless outcome is Ready; NotPlain when the columns would not
    // compare as the search's (the search then answers alone). Stops before
    // the next row once cancelled is raised.
    static std::shared_ptr<const ShapeSourceKeys> read(sqlite3* connection, const std::atomic<bool>* cancelled,
                                                       Read& outcome);
    // The same read, able to pause and go on later, on another thread (one
    // thread at a time): a read begun at a low priority goes on at a higher
    // one once the keys are wanted. The connection must outlive it.
    class Reading {
    public:
        explicit Reading(sqlite3* connection);
        ~Reading();
        Reading(const Reading&) = delete;
        Reading& operator=(const Reading&) = delete;
        // Reads on from where it paused; Paused once pause is raised,
        // Stopped once cancelled is, both before the next row; the others
        // are read's outcomes, and end the reading. The read lock is let go
        // every few thousand rows and while paused: a writer waiting for
        // it (its busy handler retrying) gets its turn meanwhile, and the
        // reading goes on after the rows it filed.
        Read run(const std::atomic<bool>* cancelled, const std::atomic<bool>* pause);
        // The keys once run answered Ready.
        std::shared_ptr<const ShapeSourceKeys> keys() const { return done_; }

    private:
        sqlite3* connection_;
        SqliteStatement rows_;
        bool begun_ = false;
        std::int64_t after_ = INT64_MIN;  // the rowid last filed
        std::shared_ptr<ShapeSourceKeys> keys_;
        std::shared_ptr<const ShapeSourceKeys> done_;
    };
    // The rowids, ascending, of the rows that may hold the key of a shape of
    // top cell top placed as occurrence: every row that holds it is among them.
    std::vector<std::int64_t> candidates(const std::string& top, const SourceOccurrence& occurrence) const;
    std::size_t rows() const { return entries_.size(); }

private:
    std::vector<std::uint64_t> entries_;  // hash << 32 | rowid, sorted
};

// For tests: called on a keys reading's thread after each row it files,
// with whether the reading has been asked to stop. An empty hook (the
// default) is not called.
using ShapeSourceKeysRowHook = std::function<void(const std::function<bool()>& stopRequested)>;
void setShapeSourceKeysRowHook(ShapeSourceKeysRowHook hook);

// keys (read from the database as it still is, or null): the few shapes of a
// selection are looked up by their keys instead of reading their cells.
// progress is told how many shapes were answered of count before each
// cell's rows are read.
bool resolveShapeDatabaseRows(sqlite3* connection, std::size_t count,
                              const std::function<const DisplayShapeId&(std::size_t)>& shapeAt,
                              std::vector<ResolvedShapeRow>& out, const std::atomic<bool>* cancelled = nullptr,
                              const ShapeSourceKeys* keys = nullptr,
                              const std::function<void(std::size_t, std::size_t)>& progress = {});

// readShapeProperties without geometry for many rows of one connection: each
// answer, and each error text, is that function's for the same row, but the
// catalog and each table's columns are read once and the two statements of a
// table are prepared once, instead of four statements prepared per row. The
// catalog and the tables' columns must not change while the reader lives
// (row values may).
class ShapePropertyReader {
public:
    explicit ShapePropertyReader(sqlite3* connection);
    ~ShapePropertyReader();
    ShapePropertyReader(const ShapePropertyReader&) = delete;
    ShapePropertyReader& operator=(const ShapePropertyReader&) = delete;

    ShapeProperties read(const ShapeRowKey& key);  // throws as readShapeProperties

private:
    struct Table;
    sqlite3* connection_;
    bool catalogRead_ = false;
    std::string catalogError_;
    // Table name to its catalog entry and how many entries name it.
    std::map<std::string, std::pair<GraphCatalogEntry, int>> catalog_;
    std::map<std::string, std::unique_ptr<Table>> tables_;
};

// SHA-256 over every column of the row: type code, byte length and bytes.
QByteArray rowDigest(sqlite3* connection, const ShapeRowKey& key);
std::set<std::string> tableColumnNames(sqlite3* connection, const std::string& tableName);
std::string quotedTableName(const std::string& tableName);

QString formatPmAsMicrons(std::int64_t pm);
bool parseMicronsToPm(const QString& text, std::int64_t& out);

// Statement helpers of the property code; their messages are the panels'.
namespace shapeprop {

// Throws the connection's error text.
SqliteStatement prepareOrThrow(sqlite3* connection, const std::string& sql);
// Throws the error text of the failed statement.
void execOrThrow(sqlite3* connection, const std::string& sql);
// Binds a transient copy; throws "绑定属性参数失败".
void bindTextOrThrow(sqlite3_stmt* statement, int index, const std::string& text);

}  // namespace shapeprop
