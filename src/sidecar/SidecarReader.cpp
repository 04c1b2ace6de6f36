/*
 * Reads a sidecar SQLite database read-only in three ways: a summary of counts, timings and memory
 * use, the identity of its single source layout, or the whole display document with an index over
 * its source occurrences. The full reading opens a connection, checks the file unless the caller
 * says that was done, takes the summary, reads the rows in one pass or in steps, checks each shape
 * and then builds the index. A stage runs only when the one before it passed, and ok is set last.
 * Cancellation is asked through SQLite's progress handler, by a watching thread during the
 * integrity check, and between stages.
 */
#include "sidecar/SidecarReader.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cmath>
#include <map>
#include <optional>

#include "db/TvDBUtils.h"
#include "display_model/GeometryDecoding.h"
#include "platform/os/Process.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"
#include "sidecar/ScopedSourceProjection.h"
#include "sidecar/SidecarProjectionPass.h"
#include "sidecar/SidecarRows.h"
#include "utils/FallbackCounts.h"
#include "utils/FreeInBackground.h"
#include "utils/SqliteStatement.h"
#include "utils/BaselineProfiler.h"

const char* const kSidecarReadCancelledMessage = "业务数据读取已取消";
const char* const kSidecarIdentityRefusal = "数据库 GDS 图形身份不完整或不唯一，请重新导入原 GDS";
const char* const kSidecarOrdinalRefusal = "数据库版本缺少阵列图形序号，请重新导入原 GDS";

namespace {

const char* const kNoSourceProfile = "sidecar DB has no valid source profile";
const char* const kLayoutNotUnique = "sidecar DB source layout is not unique";
// Shared by two refusals of the full reading: a shape that fails checkSidecarShapeRefs and an
// identity index that is not valid.
const char* const kNoUniqueSourceMap = "sidecar business projection has no unique synced source map";

// Owns the connection a file reader opened; closing on every way out.
class ReadConnection {
public:
    ReadConnection() = default;
    // sqlite3_close_v2 does nothing with a null handle, so a failed open needs no test here. The
    // readers declare this object before their statements, so the connection outlives them.
    ~ReadConnection() { sqlite3_close_v2(handle); }
    ReadConnection(const ReadConnection&) = delete;
    ReadConnection& operator=(const ReadConnection&) = delete;

    sqlite3* handle = nullptr;
};

class PhaseClock {
public:
    PhaseClock() : start_(tv::os::monotonicNanoseconds()) {}
    // The division drops the remainder: 1,999,999 ns counts as 1 ms, and a phase shorter than a
    // millisecond is reported as 0.
    std::int64_t elapsedMs() const { return (tv::os::monotonicNanoseconds() - start_) / 1'000'000; }

private:
    std::int64_t start_;
};

void addPhase(SidecarOpenReport& report, const char* name, const PhaseClock& clock) {
    report.phases.push_back({name, clock.elapsedMs()});
}

bool cancelled(const SidecarCancelFunction& cancel) { return cancel && cancel(); }

// Interrupts the connection's statement from a thread of its own as soon as
// the cancel function answers true. The file's quick check reads a large
// file for long stretches without calling the progress handler (some eight
// seconds of a 7 GB database), but it looks at an interrupt at every page.
class InterruptWhenCancelled {
public:
    // An empty cancel function starts no thread. Otherwise the function is held by reference and
    // must outlive this object. It is called on the watcher thread while the progress handler may
    // call it on the reading thread, so it must bear calls from both at once.
    InterruptWhenCancelled(sqlite3* connection, const SidecarCancelFunction& cancel) {
        if (!cancel) return;
        watcher_ = std::thread([this, connection, &cancel] {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!done_) {
                if (cancel()) {
                    sqlite3_interrupt(connection);
                    return;
                }
                // The wait gives up the mutex, which is held at other times, including during
                // cancel(). The destructor can therefore set done_ only while the watcher waits or
                // after it has ended, and its wake-up is not lost between the test of done_ and
                // the wait.
                woken_.wait_for(lock, std::chrono::milliseconds(20));
            }
        });
    }
    ~InterruptWhenCancelled() {
        if (!watcher_.joinable()) return;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        woken_.notify_all();
        // Joining before the connection is used again or closed means no interrupt can arrive
        // late, hit a later statement or touch a closed handle.
        watcher_.join();
    }
    InterruptWhenCancelled(const InterruptWhenCancelled&) = delete;
    InterruptWhenCancelled& operator=(const InterruptWhenCancelled&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable woken_;
    bool done_ = false;
    std::thread watcher_;
};

// A damaged file can still answer single queries; nothing read from it is
// trusted. The message carries SQLite's own text.
bool sidecarFileIntact(sqlite3* connection, std::string& message, const SidecarCancelFunction& cancel = nullptr) {
    std::string problem;
    bool intact = false;
    {
        // The inner block ends the watcher before the error code is read below, so from then on
        // only this thread works with the connection.
        const InterruptWhenCancelled watch(connection, cancel);
        intact = databaseIntact(connection, problem);
    }
    if (intact) return true;
    // A cancellation interrupts the check like any other statement.
    const bool interrupted = sqlite3_errcode(connection) == SQLITE_INTERRUPT;
    message = interrupted ? problem : "sidecar DB failed its integrity check: " + problem;
    return false;
}

// A nonzero return makes SQLite end the running statement with SQLITE_INTERRUPT. The row loops see
// that as a result other than SQLITE_DONE and fail instead of keeping a partial reading.
int progressHandler(void* context) {
    const auto* cancel = static_cast<const SidecarCancelFunction*>(context);
    return cancelled(*cancel) ? 1 : 0;
}

// The progress handler of a file's quick check: the cancel function, and
// now and then the pages read so far against twice the file's pages (the
// check reads most pages twice; the estimate stays below its end until the
// check returns).
struct CheckWatch {
    sqlite3* connection = nullptr;
    const SidecarCancelFunction* cancel = nullptr;
    const SidecarProgressFunction* progress = nullptr;
    std::uint64_t total = 0;
    std::uint64_t calls = 0;

    static int handle(void* context) {
        auto* watch = static_cast<CheckWatch*>(context);
        if (cancelled(*watch->cancel)) return 1;
        // The order of the tests matters: calls grows only while there is a progress function and
        // a total. With the handler set to every 1000 virtual machine instructions, a report goes
        // out about every 64,000 instructions, while cancellation is asked at every call.
        if (*watch->progress && watch->total > 0 && ++watch->calls % 64 == 0) {
            int read = 0;
            int highest = 0;
            // The last argument, 0, leaves the connection's cache miss counter running. Resetting
            // it would make each report start again from zero.
            sqlite3_db_status(watch->connection, SQLITE_DBSTATUS_CACHE_MISS, &read, &highest, 0);
            // The cap holds back one hundredth of the total. A file of 1000 pages has a total of
            // 2000, so reports stop at 1980 however many pages are read, and the caller sends 2000
            // once the check has passed.
            const std::uint64_t done = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(read, 0)),
                                                               watch->total - watch->total / 100);
            (*watch->progress)(done, watch->total);
        }
        return 0;
    }
};

// A local shape on its way into the document.
struct PendingShape {
    DisplayShapeId shape;
    std::optional<DisplayShapeGeometry> geometry;
};

// Fills shapes in the order of the query and notes in positions where each shape id went, so that
// readSourceRows can add occurrences without searching. The geometry table is optional: without it
// the statement is built in a form that does not need it.
bool readLocalShapes(sqlite3* connection, std::int64_t layoutId, const std::string& topCellName,
                     std::vector<PendingShape>& shapes, std::map<std::int64_t, std::size_t>& positions,
                     std::string& message) {
    bool hasGeometryTable = false;
    if (!sidecarTableExists(connection, "shape_geometry", hasGeometryTable, message)) return false;
    SqliteStatement rows(connection, localShapesSql(hasGeometryTable, false, ""));
    if (!rows.ok() || !rows.bind(1, layoutId)) {
        message = sqliteErrorText(connection);
        return false;
    }
    const SharedText top(topCellName);
    int rc = SQLITE_ROW;
    while ((rc = rows.step()) == SQLITE_ROW) {
        PendingShape pending;
        pending.shape = localShapeOf(rows, top, pending.geometry);
        positions[rows.int64(0)] = shapes.size();
        shapes.push_back(std::move(pending));
    }
    // The loop also ends on an error or an interrupt. Without this test a reading cut short would
    // pass for the complete list of shapes.
    if (rc != SQLITE_DONE) {
        message = sqliteErrorText(connection);
        return false;
    }
    return true;
}

// Adds the source_map rows to the shapes already read, so readLocalShapes must have filled shapes
// and positions first. Rows arrive by shape, then ordinal, then rowid, which gives each shape its
// occurrences in a fixed order; SQLite sorts a NULL ordinal before the numbers.
bool readSourceRows(sqlite3* connection, std::int64_t layoutId, std::vector<PendingShape>& shapes,
                    const std::map<std::int64_t, std::size_t>& positions, std::string& message) {
    bool hasSourceMap = false;
    if (!sidecarTableExists(connection, "source_map", hasSourceMap, message)) return false;
    // A missing table is no error here. The shapes simply stay without occurrences, and
    // checkSidecarShapeRefs refuses such shapes later.
    if (!hasSourceMap) return true;
    SqliteStatement rows(connection,
                         "SELECT sm.shapeId, sm.sourceCellName, sm.sourceInstancePath, sm.sourceLayer, "
                         "sm.sourceDatatype, sm.sourceShapeOrdinal FROM source_map sm JOIN local_shapes s ON s.shapeId "
                         "= sm.shapeId WHERE s.layoutId = ? ORDER BY sm.shapeId, sm.sourceShapeOrdinal, sm.rowid;");
    if (!rows.ok() || !rows.bind(1, layoutId)) {
        message = sqliteErrorText(connection);
        return false;
    }
    int rc = SQLITE_ROW;
    while ((rc = rows.step()) == SQLITE_ROW) {
        const auto it = positions.find(rows.int64(0));
        // The join above asks only for a matching local_shapes row, while positions holds just the
        // shapes that the shape query returned. A row for any other shape is passed over.
        if (it == positions.end()) continue;
        DisplayShapeId& shape = shapes[it->second].shape;
        SourceOccurrence occurrence;
        occurrence.sourceCellName = rows.text(1);
        occurrence.instancePath = rows.text(2);
        // A NULL layer or datatype takes the value of the local shape: on a shape of layer 5, a
        // row with a NULL layer is filed under layer 5. A NULL ordinal becomes -1.
        occurrence.layer = rows.isNull(3) ? shape.layer : static_cast<std::int32_t>(rows.int64(3));
        occurrence.datatype = rows.isNull(4) ? shape.datatype : static_cast<std::int32_t>(rows.int64(4));
        occurrence.sourceShapeOrdinal = rows.isNull(5) ? -1 : rows.int64(5);
        addSourceOccurrence(shape, std::move(occurrence));
    }
    if (rc != SQLITE_DONE) {
        message = sqliteErrorText(connection);
        return false;
    }
    return true;
}

}  // namespace

// A statement that fails and one that gives no row both return false and leave out as it was. Rows
// after the first are not read.
bool queryScalarInt64(sqlite3* connection, const std::string& sql, std::int64_t& out) {
    SqliteStatement statement(connection, sql);
    if (!statement.ok() || statement.step() != SQLITE_ROW) return false;
    out = statement.int64(0);
    return true;
}

// Closes the connection passed in, if there is one, so after a failure the caller holds null and
// not the old handle. SQLite reads the file only when a statement needs it, so a file that is no
// database can be opened here and fail at its first query.
bool openSidecarReadOnly(sqlite3*& connection, const std::string& path, std::string& message) {
    if (connection != nullptr) {
        sqlite3_close_v2(connection);
        connection = nullptr;
    }
    sqlite3* handle = nullptr;
    // One thread reads through the connection (another may only interrupt
    // it, which takes no lock): without the connection's mutex, each of the
    // tens of millions of column reads of a large layout's open does not
    // lock and unlock it.
    if (sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
        connection = handle;
        return true;
    }
    if (handle == nullptr) {
        message = "invalid sqlite database";
    } else {
        // SQLite usually hands back a handle even when opening fails. The error text belongs to
        // that handle, so it is copied into message before the close.
        const char* text = sqlite3_errmsg(handle);
        message = text != nullptr && *text != '\0' ? text : "unknown sqlite error";
        sqlite3_close_v2(handle);
    }
    return false;
}

void recordSidecarOpenMetrics(const SidecarOpenReport& report, const std::string& phaseName, std::int64_t elapsedMs) {
    // The setting is read once and passed on to recordIf, so building the record and writing it
    // follow the same answer.
    const bool enabled = BaselineProfiler::enabled();
    if (!enabled) return;
    BaselineRecord record;
    record.scope = "layout_sidecar_open";
    record.item = report.topCellName;
    record.count = static_cast<std::uint64_t>(report.localShapeCount);
    record.fields.emplace_back("source_path", BaselineProfiler::quote(report.sourcePath));
    record.fields.emplace_back("used_geometry_store_document_loader",
                               report.usedGeometryStoreDocumentLoader ? "true" : "false");
    record.fields.emplace_back("layout_kind", report.layoutKind);
    record.addField("layout_count", static_cast<std::uint64_t>(report.layoutCount));
    record.addField("cell_count", static_cast<std::uint64_t>(report.cellCount));
    record.addField("instance_count", static_cast<std::uint64_t>(report.instanceCount));
    record.addField("local_shape_count", static_cast<std::uint64_t>(report.localShapeCount));
    record.addField("source_map_count", static_cast<std::uint64_t>(report.sourceMapCount));
    record.addField("private_bytes_before_open", report.privateBytesBeforeOpen);
    record.addField("private_bytes_after_open", report.privateBytesAfterOpen);
    record.addField("private_bytes_after_pan_zoom", report.privateBytesAfterPanZoom);
    BaselineProfiler::recordIf(enabled, "layout_sidecar.open." + phaseName, elapsedMs, record);
}

// Status 0 means every query was answered, 1 a null connection and 2 a failed read, with the text
// in message. The report holds only the layout's identity and counts; the rows themselves are read
// by loadSidecarDocument or the one-pass reading.
SidecarOpenReport openSidecar(sqlite3* connection) {
    SidecarOpenReport report;
    if (connection == nullptr) {
        report.status = 1;
        report.message = "invalid sqlite database";
        return report;
    }
    report.privateBytesBeforeOpen = processPrivateBytes();
    report.hasPrivateBytesBeforeOpen = true;
    const PhaseClock schemaClock;

    const SidecarSchemaRead schema = readSidecarSchema(connection);
    report.usedGeometryStoreDocumentLoader = schema.usedGeometryStoreDocumentLoader;
    if (schema.status != 0) {
        report.status = 2;
        report.message = schema.message;
        addPhase(report, "schema_read", schemaClock);
        // One measurement fills both later memory fields, so they are marked as present even on
        // this early return.
        const std::uint64_t reading = processPrivateBytes();
        report.privateBytesAfterOpen = reading;
        report.privateBytesAfterPanZoom = reading;
        report.hasPrivateBytesAfterOpen = true;
        report.hasPrivateBytesAfterPanZoom = true;
        return report;
    }

    // layoutCount takes in layouts of every kind, while the query below picks the lowest id among
    // source and cut_result layouts. The two can differ: with three layouts the count is 3, yet
    // only one is described.
    bool layoutRead = queryScalarInt64(connection, "SELECT COUNT(*) FROM layouts;", report.layoutCount);
    std::string failure;
    if (!layoutRead) failure = sqliteErrorText(connection);
    if (layoutRead) {
        SqliteStatement layout(connection,
                               "SELECT layoutId, layoutKind, COALESCE(sourcePath, ''), topCellName, dbuPm FROM layouts "
                               "WHERE layoutKind IN ('source', 'cut_result') ORDER BY layoutId LIMIT 1;");
        layoutRead = layout.ok() && layout.step() == SQLITE_ROW;
        if (layoutRead) {
            report.layoutId = layout.int64(0);
            report.layoutKind = layout.text(1);
            report.sourcePath = layout.text(2);
            report.topCellName = layout.text(3);
            report.dbuPm = layout.int64(4);
        } else {
            failure = sqliteErrorText(connection);
        }
    }
    addPhase(report, "schema_read", schemaClock);
    if (!layoutRead) {
        report.status = 2;
        report.message = failure;
        return report;
    }

    // The id is an integer read from the database, so its decimal text can be joined to the SQL
    // below without quoting.
    const std::string id = std::to_string(report.layoutId);
    // This phase times the two counts of cells and instances and nothing else.
    const PhaseClock rebuildClock;
    bool ok = queryScalarInt64(connection, "SELECT COUNT(*) FROM cells WHERE layoutId = " + id, report.cellCount) &&
              queryScalarInt64(connection, "SELECT COUNT(*) FROM instances WHERE layoutId = " + id,
                               report.instanceCount);
    if (!ok) failure = sqliteErrorText(connection);
    addPhase(report, "klayout_layout_rebuild", rebuildClock);
    if (!ok) {
        report.status = 2;
        report.message = failure;
        return report;
    }

    const PhaseClock metadataClock;
    ok = queryScalarInt64(connection, "SELECT COUNT(*) FROM local_shapes WHERE layoutId = " + id + ";",
                          report.localShapeCount) &&
         queryScalarInt64(connection,
                          "SELECT COUNT(*) FROM source_map sm JOIN local_shapes s ON s.shapeId = sm.shapeId WHERE "
                          "s.layoutId = " +
                              id + ";",
                          report.sourceMapCount);
    if (!ok) failure = sqliteErrorText(connection);
    addPhase(report, "display_metadata_build", metadataClock);
    if (!ok) {
        report.status = 2;
        report.message = failure;
        return report;
    }

    const PhaseClock frameClock;
    report.privateBytesAfterOpen = processPrivateBytes();
    addPhase(report, "first_frame", frameClock);
    report.privateBytesAfterPanZoom = processPrivateBytes();
    report.hasPrivateBytesAfterOpen = true;
    report.hasPrivateBytesAfterPanZoom = true;

    // Metrics are written only once all phases are done, because each record carries the counts
    // and memory values of the whole report. The failing returns above write none.
    for (const SidecarOpenPhase& phase : report.phases) recordSidecarOpenMetrics(report, phase.name, phase.elapsedMs);
    return report;
}

SidecarSourceProfile readSidecarSourceProfile(const std::string& path) {
    return readSidecarSourceProfile(path, nullptr, nullptr);
}

// Passes only when the file holds exactly one layout, of kind source, with a complete identity and
// an existing top cell. Each failure returns with ok unset and a message. When progress is given
// it follows the integrity check alone, since that is the part whose length grows with the file.
SidecarSourceProfile readSidecarSourceProfile(const std::string& path, const SidecarCancelFunction& cancel,
                                              const SidecarProgressFunction& progress) {
    SidecarSourceProfile profile;
    ReadConnection db;
    if (!openSidecarReadOnly(db.handle, path, profile.message)) return profile;
    CheckWatch watch{db.handle, &cancel, &progress};
    if (cancel || progress) {
        std::int64_t pages = 0;
        // If the page count cannot be read, total stays 0. CheckWatch then reports no progress but
        // still asks for cancellation.
        if (progress && queryScalarInt64(db.handle, "PRAGMA page_count;", pages)) {
            watch.total = 2 * static_cast<std::uint64_t>(std::max<std::int64_t>(pages, 0));
        }
        // The watch lives until the connection closes, before this returns.
        sqlite3_progress_handler(db.handle, 1000, &CheckWatch::handle, &watch);
    }
    if (!sidecarFileIntact(db.handle, profile.message, cancel)) return profile;
    if (progress && watch.total > 0) progress(watch.total, watch.total);
    // A total of 0 silences the progress reports, so the short queries that follow cannot send a
    // count below the finished total just told. Cancellation still works through the same handler.
    watch.total = 0;
    const SidecarSchemaRead schema = readSidecarSchema(db.handle);
    if (schema.status != 0) {
        profile.message = schema.message;
        return profile;
    }

    std::int64_t layoutId = 0;
    {
        // Two rows are enough to tell one layout from several. The lowest id must be a source
        // layout, and the second step must find nothing: a file with source layout 1 and
        // cut_result layout 2 is refused as not unique, though openSidecar would describe layout
        // 1.
        SqliteStatement layouts(db.handle, "SELECT layoutId, layoutKind FROM layouts ORDER BY layoutId LIMIT 2;");
        if (!layouts.ok() || layouts.step() != SQLITE_ROW || layouts.text(1) != "source") {
            profile.message = kNoSourceProfile;
            return profile;
        }
        layoutId = layouts.int64(0);
        if (layoutId <= 0 || layouts.step() != SQLITE_DONE) {
            profile.message = kLayoutNotUnique;
            return profile;
        }
    }
    {
        SqliteStatement source(db.handle,
                               "SELECT COALESCE(sourcePath, ''), COALESCE(sourceHash, ''), topCellName, dbuPm FROM "
                               "layouts WHERE layoutId = ? AND layoutKind = 'source';");
        if (!source.ok() || !source.bind(1, layoutId)) {
            profile.message = sqliteErrorText(db.handle);
            return profile;
        }
        int rc = source.step();
        if (rc == SQLITE_DONE) {
            profile.message = "sidecar DB has no source layout";
            return profile;
        }
        if (rc != SQLITE_ROW) {
            profile.message = sqliteErrorText(db.handle);
            return profile;
        }
        profile.sourcePath = source.text(0);
        profile.sourceHash = source.text(1);
        profile.topCellName = source.text(2);
        profile.dbuPm = source.int64(3);
        rc = source.step();
        if (rc == SQLITE_ROW) {
            profile.message = kLayoutNotUnique;
            return profile;
        }
        if (rc != SQLITE_DONE) {
            profile.message = sqliteErrorText(db.handle);
            return profile;
        }
    }
    // COALESCE turned a NULL path or hash into empty text, so a missing value and an empty one are
    // refused alike.
    if (profile.sourcePath.empty() || profile.sourceHash.empty() || profile.topCellName.empty() || profile.dbuPm <= 0) {
        profile.message = "sidecar DB source identity is incomplete";
        return profile;
    }
    {
        // The name is looked up within the same layout, so a cell of that name elsewhere does not
        // count. A statement that fails gives the same refusal as a missing cell.
        SqliteStatement top(db.handle, "SELECT 1 FROM cells WHERE layoutId=? AND cellName=? LIMIT 1;");
        if (!top.ok() || !top.bind(1, layoutId) || !top.bind(2, profile.topCellName) || top.step() != SQLITE_ROW) {
            profile.message = "数据库发布记录缺少顶层 Cell“" + profile.topCellName + "”，请检查数据库或重新导入原 GDS";
            return profile;
        }
    }
    profile.ok = true;
    profile.layoutId = layoutId;
    return profile;
}

namespace {

// ref == cell + ":polygon:" + the ordinal in signed decimal, without making
// the text: a shape of a cell placed a million times is compared a million
// times.
bool isPolygonRef(std::string_view ref, std::string_view cell, std::int64_t ordinal) {
    constexpr std::string_view kPolygon = ":polygon:";
    if (!ref.starts_with(cell)) return false;
    ref.remove_prefix(cell.size());
    if (!ref.starts_with(kPolygon)) return false;
    ref.remove_prefix(kPolygon.size());
    char digits[24];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, ordinal);
    return error == std::errc() && ref == std::string_view(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace

// Returns false both for a shape that fails a rule and for a cancelled reading, so the caller must
// ask cancel again before it reports a refusal.
bool checkSidecarShapeRefs(const DisplayShapeId& shape, const SidecarCancelFunction& cancel) {
    if (cancelled(cancel)) return false;
    const std::string& ref = shape.binding.shapeRef;
    // A reference with this prefix does not name a source polygon, so the comparison with the
    // occurrences is left out. All the tests after this block still apply to it.
    if (ref.rfind("sidecar-edit:", 0) != 0) {
        const SourceOccurrence* last = nullptr;
        for (const SourceOccurrence& o : shape.occurrences) {
            // The occurrences of a shape mostly repeat the cell and ordinal
            // of the one before.
            if (last != nullptr && last->sourceShapeOrdinal == o.sourceShapeOrdinal &&
                last->sourceCellName.sameBlock(o.sourceCellName)) {
                continue;
            }
            if (!isPolygonRef(ref, o.sourceCellName.view(), o.sourceShapeOrdinal)) return false;
            last = &o;
        }
    }
    if (shape.source != "sidecar" || shape.syncState != ShapeSyncState::Synced) return false;
    // The binding layer is a signed byte: layers 128 to 255 read negative,
    // and a layer beyond 255 would read as another layer's byte.
    const auto recordable = [](std::int32_t layer) { return layer >= 0 && layer <= 127; };
    if (!recordable(shape.layer) || !recordable(shape.binding.sourceLayer)) return false;
    if (shape.binding.layer >= 128 || shape.binding.shapeId < 0 || shape.binding.rowId < 0) return false;
    // An empty list would pass the loop above without a single comparison, so it has to be refused
    // separately.
    if (shape.occurrences.empty()) return false;
    // The finite test turns away NaN and infinities; both ends of the range, 0 and 65535, are
    // accepted.
    return std::isfinite(shape.dose) && shape.dose >= 0.0 && shape.dose <= 65535.0;
}

// Reads cells and instances, settles the top cell, and only then reads shapes, which are built
// with the top cell's name. On failure document may be partly filled, and the caller must not use
// it as a result.
bool loadSidecarDocument(sqlite3* connection, const SidecarOpenReport& report, DisplayDocument& document,
                         std::string& topCellName, std::string& message) {
    std::int64_t layoutId = report.layoutId;
    // A report without a layout id falls back to the lowest id of the report's layout kind.
    if (layoutId < 1) {
        SqliteStatement first(connection, "SELECT layoutId FROM layouts WHERE layoutKind = ? ORDER BY layoutId LIMIT 1;");
        if (!first.ok() || !first.bind(1, report.layoutKind)) {
            message = sqliteErrorText(connection);
            return false;
        }
        const int rc = first.step();
        if (rc == SQLITE_DONE) {
            message = "sidecar DB has no " + report.layoutKind + " layout";
            return false;
        }
        if (rc != SQLITE_ROW) {
            message = sqliteErrorText(connection);
            return false;
        }
        layoutId = first.int64(0);
    }

    if (!readSidecarCells(connection, layoutId, document, message)) return false;
    if (!readSidecarInstances(connection, layoutId, document, message)) return false;
    if (!chooseSidecarTopCell(connection, layoutId, report, document, message)) return false;
    topCellName = document.topCellName();

    // Shapes wait in this list because their occurrences come from a second query. Each goes into
    // the document only when both queries are done, so addShape sees it complete.
    std::vector<PendingShape> shapes;
    // The clamp matters because a negative count would turn into a huge unsigned size.
    shapes.reserve(static_cast<std::size_t>(std::max<std::int64_t>(report.localShapeCount, 0)));
    std::map<std::int64_t, std::size_t> positions;
    if (!readLocalShapes(connection, layoutId, topCellName, shapes, positions, message)) return false;
    if (!readSourceRows(connection, layoutId, shapes, positions, message)) return false;
    for (const PendingShape& pending : shapes) {
        const std::string id = std::to_string(pending.shape.dbRowId);
        if (!document.addShape(pending.shape)) {
            message = "sidecar DB has invalid local shape: " + id;
            return false;
        }
        // Geometry is set after its shape has been added. A failure of either step ends the load
        // and names the row id in the message.
        if (pending.geometry && !document.setShapeGeometry(*pending.geometry)) {
            message = "sidecar DB has invalid shape geometry: " + id;
            return false;
        }
    }
    return true;
}

namespace {

// The work of a projection told as one growing count: a unit per local
// shape, per source row read, per occurrence filed and per GDSShapeSources
// row checked (the reading), then one per occurrence indexed.
struct ProjectionUnits {
    ProjectionUnits(const SidecarOpenReport& report, const SidecarProgressFunction& progress)
        : readUnits(3 * rows(report.sourceMapCount) + rows(report.localShapeCount)),
          total(readUnits + rows(report.sourceMapCount)),
          progress_(progress) {}
    static std::uint64_t rows(std::int64_t count) { return static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0)); }
    void report(std::uint64_t done) const {
        // The count is held at total, so a reading that tells more units than estimated cannot go
        // past the end.
        if (progress_) progress_(std::min(done, total), total);
    }
    const std::uint64_t readUnits;
    const std::uint64_t total;

private:
    const SidecarProgressFunction& progress_;
};

// The projection's rows read in steps: the scoped source projection, then
// the document.
bool readProjectionInSteps(sqlite3* connection, const SidecarOpenReport& report, SidecarProjection& result) {
    ScopedSourceRequest request;
    request.layoutId = report.layoutId;
    request.topCellName = report.topCellName;
    const std::int32_t status = readScopedSourceProjection(connection, request, "").status;
    if (status != ScopedSourceOk) {
        // Only a missing ordinal has a message of its own. Every other status that is not ok is
        // told as an identity refusal.
        result.message = status == ScopedSourceOrdinalMissing ? kSidecarOrdinalRefusal : kSidecarIdentityRefusal;
        return false;
    }
    return loadSidecarDocument(connection, report, result.document, result.topCellName, result.message);
}

// The projection's rows, read in one pass where it can answer for the file.
bool readProjectionRows(sqlite3* connection, const SidecarOpenReport& report, const SidecarCancelFunction& cancel,
                        const SidecarProjectionOptions& options, SidecarProjection& result) {
    if (!options.inSteps) {
        // The pass lives in this block, so when it leaves the file to the steps, whatever document
        // it had built is gone before the second reading starts.
        SidecarProjectionPass pass = readSidecarProjectionInOnePass(connection, report, cancel, options.progress);
        switch (pass.outcome) {
        case SidecarPassOutcome::Read:
            result.document = std::move(pass.document);
            result.topCellName = std::move(pass.topCellName);
            return true;
        // A refusal is final: reading again in steps would cost the time of a second reading for
        // the same answer. Only LeftToSteps goes on below.
        case SidecarPassOutcome::Refused:
            result.message = std::move(pass.message);
            return false;
        case SidecarPassOutcome::LeftToSteps:
            countFallback(Fallback::SidecarProjectionInSteps);
            break;
        }
    }
    return readProjectionInSteps(connection, report, result);
}

}  // namespace

namespace {

SidecarProjection readProjection(const std::string& path, const SidecarCancelFunction& cancel,
                                 const SidecarProjectionOptions& options);

}  // namespace

SidecarProjection loadSidecarProjection(const std::string& path, const SidecarCancelFunction& cancel,
                                        const SidecarProjectionOptions& options) {
    SidecarProjection result = readProjection(path, cancel, options);
    // A refused or cancelled projection may hold most of a layout: neither
    // its caller, whoever waits for that caller, nor the end of the process
    // waits for the free.
    if (!result.ok && result.document.shapeCount() > 0) {
        // The exchange leaves an empty document with the default cell name in the result, so the
        // caller still gets a usable object along with the message.
        freeMemoryInBackground(std::exchange(result.document, DisplayDocument(defaultCellName())));
    }
    return result;
}

namespace {

SidecarProjection readProjection(const std::string& path, const SidecarCancelFunction& cancel,
                                 const SidecarProjectionOptions& options) {
    SidecarProjection result;
    ReadConnection db;
    if (!openSidecarReadOnly(db.handle, path, result.message)) return result;
    if (cancelled(cancel)) {
        result.message = kSidecarReadCancelledMessage;
        return result;
    }
    // The handler reads the caller's function through this pointer; the
    // connection, and the handler with it, is gone before the function
    // returns.
    sqlite3_progress_handler(db.handle, 1000, &progressHandler, const_cast<SidecarCancelFunction*>(&cancel));
    if (!options.intactChecked && !sidecarFileIntact(db.handle, result.message, cancel)) return result;

    const SidecarOpenReport report = openSidecar(db.handle);
    // openSidecar also accepts a cut_result layout, and then its status is 0 and its message
    // empty. The constant supplies the text for that case.
    if (report.status != 0 || report.layoutKind != "source") {
        result.message = !report.message.empty() ? report.message : kNoSourceProfile;
        return result;
    }
    result.layoutId = report.layoutId;
    result.sourcePath = report.sourcePath;

    ProjectionUnits units(report, options.progress);
    // The reading gets a copy of the options whose progress function passes the count to units and
    // drops the reading's own total. units still calls the caller's function in options; replacing
    // it there instead would make the report call itself without end.
    SidecarProjectionOptions reading = options;
    if (options.progress) reading.progress = [&units](std::uint64_t done, std::uint64_t) { units.report(done); };
    if (!readProjectionRows(db.handle, report, cancel, reading, result)) return result;

    bool allPassed = true;
    for (const auto& [displayId, shape] : result.document.shapeMap()) {
        if (!checkSidecarShapeRefs(shape, cancel)) {
            allPassed = false;
            break;
        }
    }
    // Cancellation is tested before allPassed, because a cancelled check also answers false and
    // would otherwise be told as a fault in the data.
    if (cancelled(cancel)) {
        result.message = kSidecarReadCancelledMessage;
        return result;
    }
    if (!allPassed) {
        result.message = kNoUniqueSourceMap;
        return result;
    }
    // The index is built only from shapes that passed the checks above. Its callback continues the
    // count where reading ended, from readUnits on, and answers false once cancelled.
    auto index = std::make_shared<const KLayoutSourceIdentityIndex>(
        result.document, [&](std::uint64_t indexed) {
            units.report(units.readUnits + indexed);
            return !cancelled(cancel);
        });
    // This comes before the validity test, so an index left unfinished by a cancellation is not
    // reported as a source map that is not unique.
    if (cancelled(cancel)) {
        result.message = kSidecarReadCancelledMessage;
        freeMemoryInBackground(std::move(index));
        return result;
    }
    if (!index->isValid()) {
        result.message = kNoUniqueSourceMap;
        freeMemoryInBackground(std::move(index));
        return result;
    }
    // The result takes over the shared index together with the document it was built from. ok
    // follows as the last step, so every earlier return leaves it unset.
    result.identityIndex = std::move(index);
    result.ok = true;
    return result;
}

}  // namespace
