#pragma once

// Writes a batch of property edits to one graph database in a single
// transaction: every row must be unchanged since the panel read it, edited
// geometry must come out valid, the dose of a GDS-backed row is mirrored into
// the layout sidecar and each touched table's generation goes up by one.
// Either the whole batch is committed or nothing is.

#include <QString>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "db/TvDBUtils.h"
#include "display/ShapeProperties.h"

struct ShapePropertyEdit {
    ShapeProperties baseline;  // the row as the panel read it
    double dose = 0.0;
    ShapeProperties edited;  // meaningful only with geometryEdited
    bool geometryEdited = false;
};

// Runs inside the transaction after every row is written; false rolls the
// save back with the text it left in error.
using ShapeCanvasUpdate = std::function<bool(ScopedSpatialiteDb& connection, QString& error)>;

bool saveShapeProperties(const QString& path, const std::vector<ShapePropertyEdit>& edits,
                         const ShapeCanvasUpdate& canvasUpdate, QString& error);

// The same save, reporting after each written row (written of total) and
// once more just before COMMIT (total of total). Returning false cancels:
// the whole batch is rolled back and error is kShapeSaveCancelledText.
// beforeRows, when given, runs inside the transaction before the first row
// is written, for work that reads nothing the rows change: a cancel there
// has no rows to roll back. false rolls back as canvasUpdate's does.
using ShapeSaveProgress = std::function<bool(std::size_t written, std::size_t total)>;
bool saveShapeProperties(const QString& path, const std::vector<ShapePropertyEdit>& edits,
                         const ShapeCanvasUpdate& canvasUpdate, QString& error, const ShapeSaveProgress& progress,
                         const ShapeCanvasUpdate& beforeRows = {});
inline constexpr const char* kShapeSaveCancelledText = kShapePropertyCancelledText;

// The save's refusal of a GDS-backed row whose sidecar shape also carries
// the occurrence of another row (a shape placed by an array or by several
// instances): its dose cannot be written for this row alone.
inline constexpr const char* kSharedInstanceRefusal = "此 GDS 图形有共享实例映射，暂不支持批量回写";

// Copies the dose of a source row into shape_attrs of the sidecar shape that
// carries the same GDS occurrence; nothing without GDSShapeSources. Throws.
// The shape is searched through the sidecar's indexes, reading the row's own
// GDSShapeSources rows, the local shapes of its source cell and the rows of
// its occurrence, not whole tables; the answer is the whole join's wherever
// each source row's local shape lies in the row's source cell and carries
// its reference (the sidecar's invariant). A file without the sidecar's
// cells, its indexes or plain columns is searched over the whole join
// (counted as Fallback::DoseMirrorJoinSearched).
void mirrorDoseToSidecar(sqlite3* connection, const ShapeRowKey& key, double dose);

// The same for many rows of one save: each call does and throws what
// mirrorDoseToSidecar does, but the sidecar's rows are read once, at the
// first call, into lookups by occurrence and instance path (every placement
// of an arrayed shape shares its occurrence, so a row's search reads all of
// them), so that each row costs a few lookups. Only doses may change on the
// connection meanwhile. Columns that would not compare as the lookups
// compare them leave every row to the search on the connection (counted as
// Fallback::DoseMirrorRowSearched).
class SidecarDoseMirror {
public:
    SidecarDoseMirror();
    // stopRequested is asked while the rows are read; once it answers true
    // the read ends, refusal answers null and mirror throws
    // kShapeSaveCancelledText.
    explicit SidecarDoseMirror(std::function<bool()> stopRequested);
    ~SidecarDoseMirror();
    SidecarDoseMirror(const SidecarDoseMirror&) = delete;
    SidecarDoseMirror& operator=(const SidecarDoseMirror&) = delete;

    void mirror(sqlite3* connection, const ShapeRowKey& key, double dose);
    // What mirror would refuse the row with (its text), writing nothing;
    // null when it would mirror the row. Throws what reading throws.
    const char* refusal(sqlite3* connection, const ShapeRowKey& key);
    // Finalizes what was prepared on the connection, which may then close;
    // the rows read stay until the mirror is destroyed.
    void releaseStatements();

private:
    struct Rows;
    void load(sqlite3* connection);
    std::function<bool()> stopRequested_;
    bool loaded_ = false;
    bool hasSources_ = false;
    bool stopped_ = false;
    std::unique_ptr<Rows> rows_;
};

// How a read of the mirror's refusals ended: Stopped when it was cancelled,
// or gave way to a save of the same file (nothing it read may be used then).
enum class DoseMirrorCheck { Read, Failed, Stopped };

// The source tables among these whose every row a batch dose would send to
// the mirror, and that the mirror would refuse, each with the refusal of its
// first refused row (the save's own text): a batch over any of them fails
// at the save. Reads the database at path on its own read-only connection in
// one read transaction, holding the sidecar's rows only until it returns;
// Failed with error when it cannot read. A check of many rows takes long and
// its read lock would make a save's COMMIT fail at once (the save waits for
// no lock), so the two give way in this process: a save of the file stops
// the checks on it and waits until they have let go of it before it begins,
// and a check does not begin while a save of the file runs. A raised
// cancelled stops it too, within a few SQLite steps or rows: no row costs
// more than a few lookups. Callable on any thread.
DoseMirrorCheck readDoseMirrorRefusals(const QString& path, const std::vector<std::string>& sourceTables,
                                       std::map<std::string, QString>& refusals, QString& error,
                                       const std::atomic<bool>* cancelled = nullptr);

// The refusal readDoseMirrorRefusals would give the first of these tables
// (in this order) that it refuses, found without reading the whole sidecar:
// the tables' rows are checked one by one, in their order, as a single dose
// save checks its row, and the answer stands once a refused row is met with
// every row before it (of that table and of the tables before it) passing.
// Nothing when rowsAtMost rows refused nothing, or when the read stopped or
// failed: the whole check answers then. The same turn and stop as
// readDoseMirrorRefusals; callable on any thread.
std::optional<std::pair<std::string, QString>> readEarlyDoseMirrorRefusal(const QString& path,
                                                                          const std::vector<std::string>& tables,
                                                                          std::size_t rowsAtMost,
                                                                          const std::atomic<bool>* cancelled);

// A long read of a database file in this process that a save of the file
// must not wait for: its read lock would fail the save's COMMIT at once.
// Held while the reader's connection may hold a read lock: it is refused
// (entered() false) while a save of the file runs, and a save of the file
// raises stop and waits until every read holding it has given it back, so
// the reader looks at stop within a few SQLite steps or rows (its progress
// and busy handlers too) and closes its connection, or resets its
// statements, before it lets go.
class SaveYieldingRead {
public:
    SaveYieldingRead(const QString& path, std::atomic<bool>* stop);
    ~SaveYieldingRead();
    SaveYieldingRead(const SaveYieldingRead&) = delete;
    SaveYieldingRead& operator=(const SaveYieldingRead&) = delete;
    bool entered() const { return entered_; }

private:
    std::string file_;
    std::atomic<bool>* stop_;
    bool entered_;
};

// For tests: called on the check's thread inside its row loop, after a
// row's id was read and before the row is looked up, with whether the check
// has been asked to stop (a check answers Stopped once that holds). An
// empty hook (the default) is not called.
using DoseMirrorRowHook = std::function<void(const ShapeRowKey& row, const std::function<bool()>& stopRequested)>;
void setDoseMirrorRowHook(DoseMirrorRowHook hook);
