#include "db/FragmentInsertBatch.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cutgeometry/SubFieldGrid.h"
#include "db/CuttingThreadContext.h"
#include "db/FragmentRows.h"
#include "db/HeldRowsTable.h"
#include "db/SpatialIndexFill.h"
#include "db/TvDBUtils.h"
#include "geoformat/GeometryText.h"
#include "geoformat/SpatialiteBlob.h"

namespace {

// The cancel flag a gated statement running on this thread answers to.
thread_local const std::atomic<bool>* gateFlag = nullptr;

// The row filter of a gated statement: 1 while the flag is down.
void rowAllowed(sqlite3_context* context, int, sqlite3_value**) {
    sqlite3_result_int(context, gateFlag != nullptr && gateFlag->load() ? 0 : 1);
}

constexpr const char* kGateFunction = "tv_fragment_row_allowed";
constexpr const char* kSavepoint = "tv_fragment_batch";

bool bindNumber(sqlite3_stmt* statement, int index, const std::optional<std::int64_t>& number) {
    return (number ? sqlite3_bind_int64(statement, index, *number) : sqlite3_bind_null(statement, index)) == SQLITE_OK;
}

}  // namespace

void HeldValue::read(sqlite3_value* value) {
    type = sqlite3_value_type(value);
    switch (type) {
    case SQLITE_INTEGER: integer = sqlite3_value_int64(value); break;
    case SQLITE_FLOAT: real = sqlite3_value_double(value); break;
    case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
        bytes.assign(text == nullptr ? "" : text, static_cast<std::size_t>(sqlite3_value_bytes(value)));
        break;
    }
    case SQLITE_BLOB: {
        const auto* blob = static_cast<const char*>(sqlite3_value_blob(value));
        bytes.assign(blob == nullptr ? "" : blob, static_cast<std::size_t>(sqlite3_value_bytes(value)));
        break;
    }
    default: type = SQLITE_NULL; break;
    }
}

bool HeldValue::bind(sqlite3_stmt* statement, int index) const {
    const int size = static_cast<int>(bytes.size());
    switch (type) {
    case SQLITE_INTEGER: return sqlite3_bind_int64(statement, index, integer) == SQLITE_OK;
    case SQLITE_FLOAT: return sqlite3_bind_double(statement, index, real) == SQLITE_OK;
    case SQLITE_TEXT: return sqlite3_bind_text(statement, index, bytes.data(), size, SQLITE_STATIC) == SQLITE_OK;
    case SQLITE_BLOB: return sqlite3_bind_blob(statement, index, bytes.data(), size, SQLITE_STATIC) == SQLITE_OK;
    default: return sqlite3_bind_null(statement, index) == SQLITE_OK;
    }
}

void HeldValue::result(sqlite3_context* context) const {
    const int size = static_cast<int>(bytes.size());
    switch (type) {
    case SQLITE_INTEGER: sqlite3_result_int64(context, integer); break;
    case SQLITE_FLOAT: sqlite3_result_double(context, real); break;
    case SQLITE_TEXT: sqlite3_result_text(context, bytes.data(), size, SQLITE_STATIC); break;
    case SQLITE_BLOB: sqlite3_result_blob(context, bytes.data(), size, SQLITE_STATIC); break;
    default: sqlite3_result_null(context); break;
    }
}

// The rows a batch holds, as a table the batch's statement selects from:
// tv_fragment_rows(?1), ?1 the batch as a pointer. The columns are the
// finished row's parameters in their order (a gated batch's rows fill only
// the first two); the values are given without a copy, from rows that
// outlive the statement's run. A gated batch's table ends where the cancel
// flag is found up, as its filter would hold back every row from there on.
struct FragmentRowsTable {
    using Source = FragmentInsertBatch;
    static constexpr const char* kName = "tv_fragment_rows";
    static constexpr const char* kSchema = "CREATE TABLE x(orgID, geometry, type, dose, extra, xNum, yNum, source HIDDEN)";
    static constexpr int kSourceColumn = 7;
    static constexpr int kEstimatedRows = FragmentInsertBatch::kRows;

    static std::size_t rowCount(const FragmentInsertBatch& batch) { return batch.rows_.size(); }
    static bool endsAt(const FragmentInsertBatch& batch, std::size_t) {
        return batch.gated_ && gateFlag != nullptr && gateFlag->load();
    }
    static void column(const FragmentInsertBatch& batch, std::size_t at, sqlite3_context* context, int column) {
        const FragmentInsertBatch::Row& row = batch.rows_[at];
        const auto number = [&](const std::optional<std::int64_t>& value) {
            if (value) {
                sqlite3_result_int64(context, *value);
            } else {
                sqlite3_result_null(context);
            }
        };
        switch (column) {
        case 0: row.source.orgID.result(context); break;
        case 1:
            if (row.blob) {
                sqlite3_result_blob(context, row.geometry.data(), static_cast<int>(row.geometry.size()), SQLITE_STATIC);
            } else {
                sqlite3_result_text(context, row.geometry.data(), static_cast<int>(row.geometry.size()), SQLITE_STATIC);
            }
            break;
        case 2:
            if (row.type) {
                sqlite3_result_text(context, row.type->data(), static_cast<int>(row.type->size()), SQLITE_STATIC);
            } else {
                sqlite3_result_null(context);
            }
            break;
        case 3: row.source.dose.result(context); break;
        case 4: row.source.extra.result(context); break;
        case 5: number(row.xNum); break;
        case 6: number(row.yNum); break;
        default: sqlite3_result_null(context); break;
        }
    }

    // The statement `into` ("INSERT INTO t (columns) ") the columns
    // `select` of a batch's rows; empty when it cannot be had.
    static SqliteStatement prepareInsert(sqlite3* connection, const std::string& into, const std::string& select) {
        return HeldRowsTable<FragmentRowsTable>::prepare(connection,
                                                         into + "SELECT " + select + " FROM " + kName + "(?1);");
    }
};

FinishedFragmentValues::FinishedFragmentValues(sqlite3* connection, const std::string& orgTable,
                                               const CutParameters& grid)
    : grid_(grid) {
    const std::string lookup = "SELECT dose, extra, orgID, id FROM " + orgTable + " WHERE id >= ?1 ORDER BY id;";
    const char* box =
        "SELECT MbrMinX(g), MbrMinY(g), MbrMaxX(g), MbrMaxY(g) FROM (SELECT GeomFromText(?1,3857) AS g);";
    if (!lookup_.prepare(connection, lookup) || !textBox_.prepare(connection, box)) {
        lookup_.finalize();
        textBox_.finalize();
    }
}

void FinishedFragmentValues::release() {
    if (lookup_.ok()) lookup_.reset();
    running_ = false;
    aheadCount_ = 0;
    atEnd_ = false;
    stalled_ = false;
    current_ = &none_;
    lastOrgID_.reset();
}

bool FinishedFragmentValues::readAhead() {
    aheadCount_ = 0;
    if (ahead_.size() < kAhead) ahead_.resize(kAhead);
    // Each step and column call would take and give back the connection's
    // lock: the rows are read under one hold of it.
    const ConnectionLockHeld held(sqlite3_db_handle(lookup_.get()));
    while (aheadCount_ < kAhead) {
        const int stepped = lookup_.step();
        if (stepped == SQLITE_DONE) {
            atEnd_ = true;
            return true;
        }
        if (stepped != SQLITE_ROW) {
            if (aheadCount_ == 0) {
                running_ = false;
                return false;
            }
            // A row the look-up cannot read ends a find only once a
            // fragment needs it: the rows read before it are kept for the
            // fragments before its own.
            stalled_ = true;
            lookup_.reset();
            return true;
        }
        AheadRow& row = ahead_[aheadCount_++];
        row.id = sqlite3_value_int64(sqlite3_column_value(lookup_.get(), 3));
        row.values.dose.read(sqlite3_column_value(lookup_.get(), 0));
        row.values.extra.read(sqlite3_column_value(lookup_.get(), 1));
        row.values.orgID.read(sqlite3_column_value(lookup_.get(), 2));
    }
    return true;
}

bool FinishedFragmentValues::find(std::int64_t id) {
    for (;;) {
        // The rows held are every row with an id from coveredFrom_ to the
        // last one held (to the end of the table once the look-up ended).
        const bool covered = running_ && coveredFrom_ <= id;
        const bool beyond = aheadCount_ == 0 || id > ahead_[aheadCount_ - 1].id;
        if (covered && !beyond) {
            const auto end = ahead_.begin() + static_cast<std::ptrdiff_t>(aheadCount_);
            const auto at = std::lower_bound(ahead_.begin(), end, id,
                                             [](const AheadRow& row, std::int64_t key) { return row.id < key; });
            current_ = at->id == id ? &at->values : &none_;
            return true;
        }
        if (covered && atEnd_) {
            current_ = &none_;
            return true;
        }
        // A few rows on costs less than a seek from the root; further on, or
        // back, the look-up seeks.
        const bool near = covered && aheadCount_ > 0 &&
                          static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(ahead_[aheadCount_ - 1].id) <=
                              kAhead;
        if (near && stalled_) {
            // Walking on reads the row the look-up could not read.
            running_ = false;
            stalled_ = false;
            aheadCount_ = 0;
            return false;
        }
        if (near) {
            coveredFrom_ = ahead_[aheadCount_ - 1].id + 1;
        } else {
            running_ = false;
            atEnd_ = false;
            stalled_ = false;
            aheadCount_ = 0;
            if (lookup_.reset() != SQLITE_OK || !lookup_.bind(1, id)) {
                lookup_.reset();
                return false;
            }
            running_ = true;
            coveredFrom_ = id;
        }
        if (!readAhead()) {
            lookup_.reset();
            return false;
        }
    }
}

bool FinishedFragmentValues::source(const std::string& orgID, FinishedFragment& out) {
    if (lastOrgID_ && *lastOrgID_ == orgID) {
        out.source = current_;
        out.orgIDBindable = lastBindable_;
        return true;
    }
    lastOrgID_.reset();
    // The fragment's orgID as the insert binds it: NULL, or one whole
    // base-10 integer (white space before it and a sign allowed).
    const bool null = orgID.empty() || orgID == "NULL";
    char* end = nullptr;
    errno = 0;
    const long long id = null ? 0 : std::strtoll(orgID.c_str(), &end, 10);
    const bool whole = !null && end != orgID.c_str() && *end == '\0' &&
                       static_cast<std::size_t>(end - orgID.c_str()) == orgID.size() && errno != ERANGE;
    if (!whole) {
        current_ = &none_;
    } else if (!find(id)) {
        return false;
    }
    lastOrgID_ = orgID;
    lastBindable_ = null || whole;
    out.source = current_;
    out.orgIDBindable = lastBindable_;
    return true;
}

void FinishedFragmentValues::number(const std::optional<std::array<double, 4>>& box, FinishedFragment& out) {
    out.xNum = box ? boxMinimumSubFieldNumber((*box)[0], grid_.MainFieldStartX, grid_.SubFieldWidth,
                                              subFieldColumns(grid_))
                   : std::nullopt;
    out.yNum = box ? boxMinimumSubFieldNumber((*box)[1], grid_.MainFieldStartY, grid_.SubFieldHeight,
                                              subFieldRows(grid_))
                   : std::nullopt;
    boxes_.push_back(knownBox(box));
}

bool FinishedFragmentValues::forBlob(const std::vector<std::uint8_t>& geometry, const std::string& orgID,
                                     FinishedFragment& out) {
    if (!source(orgID, out)) return false;
    number(storedGeometryBox(geometry.data(), geometry.size()), out);
    return true;
}

bool FinishedFragmentValues::forText(const std::string& geometry, const std::string& orgID, FinishedFragment& out) {
    if (!source(orgID, out)) return false;
    if (textBox_.reset() != SQLITE_OK || !textBox_.bindStaticText(1, geometry) || textBox_.step() != SQLITE_ROW) {
        textBox_.reset();
        return false;
    }
    std::optional<std::array<double, 4>> box;
    if (!textBox_.isNull(0)) {
        box = {textBox_.real(0), textBox_.real(1), textBox_.real(2), textBox_.real(3)};
    }
    textBox_.reset();
    number(box, out);
    return true;
}

FragmentInsertBatch::FragmentInsertBatch(sqlite3* connection, sqlite3_stmt* single, const std::string& head,
                                         const std::string& row, int parameters, const std::string& blobRow)
    : single_(single), parameters_(parameters), rows_(kRows) {
    if (!blobRow.empty() && parameters == kFinishedParameters &&
        head.find("(orgID,geometry,type,dose,extra,xNum,yNum)") != std::string::npos &&
        head.rfind("VALUES ") != std::string::npos &&
        row == std::string("(?1,") + kFragmentGeometrySql + ",?3,?4,?5,?6,?7)") {
        prepareFromRows(connection, head.substr(0, head.rfind("VALUES ")), ", type, dose, extra, xNum, yNum");
    }
    if (!fromRows_.ok()) {
        many_ = prepareManyRows(connection, head, row, parameters, kRows);
        // Without it every statement takes the row that reads text too.
        if (many_.ok() && !blobRow.empty()) {
            manyBlobs_ = prepareManyRows(connection, head, blobRow, parameters, kRows);
        }
    }
    if (!rows_.savepoint.prepare(connection, kSavepoint)) {
        many_.finalize();
        fromRows_.finalize();
        prepareMany_ = nullptr;
    }
}

bool FragmentInsertBatch::prepareFromRows(sqlite3* connection, const std::string& into, const std::string& rest) {
    fromRows_ = FragmentRowsTable::prepareInsert(connection, into, "orgID, geometry" + rest);
    if (!fromRows_.ok()) return false;
    // Rows read from the table cost no binding: a statement takes more of
    // them, and its own work (the savepoint, the sequence row) is paid less
    // often. A row with a text geometry is read by a statement that parses it
    // as the single-row insert does, prepared when one comes.
    rows_.resize(kTableRows);
    std::string geometry = kFragmentGeometrySql;
    for (std::size_t at = geometry.find("?2"); at != std::string::npos; at = geometry.find("?2", at)) {
        geometry.replace(at, 2, "geometry");
    }
    prepareMany_ = [this, connection, into, select = "orgID, " + geometry + rest] {
        fromRowsText_ = FragmentRowsTable::prepareInsert(connection, into, select);
    };
    return true;
}

FragmentInsertBatch::FragmentInsertBatch(sqlite3* connection, sqlite3_stmt* single, const std::string& table,
                                         const std::string& columns)
    : single_(single), parameters_(2), gated_(true), rows_(kRows) {
    if (columns == "orgID,geometry" && prepareFromRows(connection, "INSERT INTO " + table + " (" + columns + ") ", "")) {
        if (!rows_.savepoint.prepare(connection, kSavepoint)) {
            fromRows_.finalize();
            prepareMany_ = nullptr;
        }
        return;
    }
    // Not deterministic, so that SQLite asks it for every row.
    if (sqlite3_create_function_v2(connection, kGateFunction, 1, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, &rowAllowed,
                                   nullptr, nullptr, nullptr) != SQLITE_OK) {
        return;
    }
    std::string values = " FROM (VALUES ";
    for (int k = 0; k < kRows; ++k) {
        values += (k == 0 ? "(?" : ",(?") + std::to_string(2 * k + 1) + ",?" + std::to_string(2 * k + 2) + ")";
    }
    values += std::string(") WHERE ") + kGateFunction + "(column1);";
    const std::string head = "INSERT INTO " + table + " (" + columns + ") SELECT column1, ";
    const std::string sql =
        head + "CASE WHEN typeof(column2)='blob' THEN column2 ELSE GeomFromText(column2,3857) END" + values;
    if (!many_.prepare(connection, sql) || !rows_.savepoint.prepare(connection, kSavepoint)) {
        many_.finalize();
        return;
    }
    // A statement whose rows are all blobs stores them as they are, without
    // asking each its type; without it they take the statement above.
    manyBlobs_.prepare(connection, head + "column2" + values);
}

bool FragmentInsertBatch::add(const std::string& geometry, bool blob, const std::string& orgID,
                              const std::optional<std::string>& type, const FinishedFragment* finished) {
    Row& row = rows_.take(!blob);
    take(row, finished);
    row.geometry.assign(geometry);
    row.blob = blob;
    row.orgID.assign(orgID);
    if (gated_ && fromRows_.ok()) takeOwnOrgID(row);
    row.type = type;
    return !rows_.full() || writeMany();
}

bool FragmentInsertBatch::add(const std::vector<std::uint8_t>& geometry, const std::string& orgID,
                              const std::optional<std::string>& type, const FinishedFragment* finished) {
    Row& row = rows_.take(false);
    take(row, finished);
    // From a pointer, not the vector's iterators: assign() would build the
    // string in a temporary of its own first.
    row.geometry.assign(reinterpret_cast<const char*>(geometry.data()), geometry.size());
    row.blob = true;
    row.orgID.assign(orgID);
    if (gated_ && fromRows_.ok()) takeOwnOrgID(row);
    row.type = type;
    return !rows_.full() || writeMany();
}

bool FragmentInsertBatch::writeMany() {
    const bool texts = rows_.anyText();
    rows_.release();
    stopped_ = false;
    const bool fromRows = fromRows_.ok();
    if (fromRows && texts && prepareMany_) {
        const std::function<void()> prepare = std::move(prepareMany_);
        prepareMany_ = nullptr;
        prepare();
    }
    SqliteStatement& many = fromRows ? (!texts ? fromRows_ : fromRowsText_)
                                     : manyBlobs_.ok() && !texts ? manyBlobs_ : many_;
    // Statements prepared only now, when they cannot be: the rows go one by
    // one, as a row that does not bind makes them go.
    if (!many.ok() && fromRows) return writeSingly(rows_.size());
    // A finished row binds every parameter of its own; other rows may leave
    // the type unbound, which must then be NULL.
    if (!many.ok() || many.reset() != SQLITE_OK ||
        (parameters_ != kFinishedParameters && many.clearBindings() != SQLITE_OK)) {
        return false;
    }
    for (std::size_t k = 0; k < rows_.size(); ++k) {
        // Read from the rows, a row is checked as its binding would check it.
        const bool bound = fromRows ? rows_[k].orgIDBindable && (gated_ || rows_[k].type.has_value())
                                    : bindRow(many.get(), static_cast<int>(k) * parameters_, rows_[k]);
        if (!bound) {
            // The rows before it go in; the row itself fails as it would alone.
            return writeSingly(k + 1);
        }
    }
    if (fromRows && sqlite3_bind_pointer(many.get(), 1, this, FragmentRowsTable::kName, nullptr) != SQLITE_OK) {
        return writeSingly(rows_.size());
    }
    sqlite3* connection = sqlite3_db_handle(many.get());
    bool reset = false;
    const auto step = [&] {
        bool done = false;
        if (gated_) {
            SharedCancelFlag flag = setThreadCancelFlag(nullptr);
            gateFlag = flag.get();
            const int before = sqlite3_total_changes(connection);
            done = many.step() == SQLITE_DONE;
            // Rows held back by the filter: the cancel came while it ran.
            stopped_ = done && sqlite3_total_changes(connection) - before != static_cast<int>(rows_.size());
            gateFlag = nullptr;
            restoreThreadCancelFlag(std::move(flag));
        } else {
            done = many.step() == SQLITE_DONE;
        }
        reset = many.reset() == SQLITE_OK;
        return done;
    };
    switch (rows_.savepoint.run(connection, step)) {
    case BatchSavepoint::Outcome::Written: return reset && !stopped_;
    case BatchSavepoint::Outcome::Lost: return false;
    case BatchSavepoint::Outcome::NotBegun:
    case BatchSavepoint::Outcome::Failed:
        // The rows the statement wrote are taken back, then, one by one,
        // those before the one that fails go in.
        return writeSingly(rows_.size());
    }
    return false;
}

void FragmentInsertBatch::takeOwnOrgID(Row& row) {
    // As bindOrgID binds it: NULL, or one whole base-10 integer (white
    // space before it and a sign allowed), or the row cannot be written.
    HeldValue& value = row.source.orgID;
    row.orgIDBindable = true;
    if (row.orgID.empty() || row.orgID == "NULL") {
        value.type = SQLITE_NULL;
        return;
    }
    const char* begin = row.orgID.c_str();
    char* end = nullptr;
    errno = 0;
    const long long id = std::strtoll(begin, &end, 10);
    if (end == begin || *end != '\0' || static_cast<std::size_t>(end - begin) != row.orgID.size() || errno == ERANGE) {
        row.orgIDBindable = false;
        return;
    }
    value.type = SQLITE_INTEGER;
    value.integer = id;
}

void FragmentInsertBatch::take(Row& row, const FinishedFragment* finished) {
    if (finished == nullptr) return;
    if (finished->source != nullptr) {
        row.source.dose = finished->source->dose;
        row.source.extra = finished->source->extra;
        row.source.orgID = finished->source->orgID;
    } else {
        row.source.clear();
    }
    row.orgIDBindable = finished->orgIDBindable;
    row.xNum = finished->xNum;
    row.yNum = finished->yNum;
}

bool FragmentInsertBatch::bindRow(sqlite3_stmt* statement, int first, const Row& row) const {
    // The values are bound without a copy: the type must be the row's own,
    // not a temporary that is gone when the statement runs.
    static const std::optional<std::string> untyped;
    const std::optional<std::string>& type = parameters_ >= 3 ? row.type : untyped;
    if (parameters_ != kFinishedParameters) {
        return bindFragmentRow(statement, first, row.geometry, row.blob, row.orgID, type);
    }
    // ?1 takes the source's orgID; the fragment's own is only checked.
    if (!row.orgIDBindable || !type) return false;
    const int size = static_cast<int>(row.geometry.size());
    const int bound = row.blob ? sqlite3_bind_blob(statement, first + 2, row.geometry.data(), size, SQLITE_STATIC)
                               : sqlite3_bind_text(statement, first + 2, row.geometry.data(), size, SQLITE_STATIC);
    return bound == SQLITE_OK &&
           sqlite3_bind_text(statement, first + 3, type->data(), static_cast<int>(type->size()), SQLITE_STATIC) ==
               SQLITE_OK &&
           row.source.orgID.bind(statement, first + 1) && row.source.dose.bind(statement, first + 4) &&
           row.source.extra.bind(statement, first + 5) && bindNumber(statement, first + 6, row.xNum) &&
           bindNumber(statement, first + 7, row.yNum);
}

bool FragmentInsertBatch::writeSingly(std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        const Row& row = rows_[k];
        if (parameters_ == kFinishedParameters) {
            const bool written = sqlite3_reset(single_) == SQLITE_OK && sqlite3_clear_bindings(single_) == SQLITE_OK &&
                                 bindRow(single_, 0, row) && sqlite3_step(single_) == SQLITE_DONE;
            if (!written) return false;
            continue;
        }
        const std::optional<std::string> type = parameters_ == 3 ? row.type : std::nullopt;
        const bool written =
            row.blob ? runFragmentInsert(single_, std::vector<std::uint8_t>(row.geometry.begin(), row.geometry.end()),
                                         row.orgID, type)
                     : runFragmentInsert(single_, row.geometry, row.orgID, type);
        if (!written) return false;
    }
    return true;
}

bool FragmentInsertBatch::finish() { return writeSingly(rows_.release()); }

// The single-row binding FragmentRows.h declares: kept beside the batch,
// whose rows bind the same way.

namespace {

// orgID as runFragmentInsert takes it, into parameter `index`; false when
// nothing may be bound.
bool bindOrgID(sqlite3_stmt* statement, const std::string& orgID, int index = 1) {
    if (orgID.empty() || orgID == "NULL") return sqlite3_bind_null(statement, index) == SQLITE_OK;
    // One whole base-10 integer: strtoll skips leading white space and
    // takes a sign; it must consume every character that follows.
    const char* begin = orgID.c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin || *end != '\0' || static_cast<std::size_t>(end - begin) != orgID.size() || errno == ERANGE) {
        return false;
    }
    return sqlite3_bind_int64(statement, index, value) == SQLITE_OK;
}

bool bindTypeAndStep(sqlite3_stmt* statement, const std::optional<std::string>& type) {
    if (type && sqlite3_bind_text(statement, 3, type->data(), static_cast<int>(type->size()), SQLITE_TRANSIENT) !=
                    SQLITE_OK) {
        return false;
    }
    return sqlite3_step(statement) == SQLITE_DONE;
}

}  // namespace

bool runFragmentInsert(sqlite3_stmt* statement, const std::string& geometry, const std::string& orgID,
                       const std::optional<std::string>& type) {
    if (sqlite3_reset(statement) != SQLITE_OK || sqlite3_clear_bindings(statement) != SQLITE_OK) return false;
    if (!bindOrgID(statement, orgID)) return false;
    if (sqlite3_bind_text(statement, 2, geometry.data(), static_cast<int>(geometry.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK) {
        return false;
    }
    return bindTypeAndStep(statement, type);
}

bool bindFragmentRow(sqlite3_stmt* statement, int first, const std::string& geometry, bool blob,
                     const std::string& orgID, const std::optional<std::string>& type) {
    if (!bindOrgID(statement, orgID, first + 1)) return false;
    const int bound = blob ? sqlite3_bind_blob(statement, first + 2, geometry.data(), static_cast<int>(geometry.size()),
                                               SQLITE_STATIC)
                           : sqlite3_bind_text(statement, first + 2, geometry.data(), static_cast<int>(geometry.size()),
                                               SQLITE_STATIC);
    if (bound != SQLITE_OK) return false;
    return !type || sqlite3_bind_text(statement, first + 3, type->data(), static_cast<int>(type->size()),
                                      SQLITE_STATIC) == SQLITE_OK;
}

bool runFragmentInsert(sqlite3_stmt* statement, const std::vector<std::uint8_t>& geometry, const std::string& orgID,
                       const std::optional<std::string>& type) {
    if (sqlite3_reset(statement) != SQLITE_OK || sqlite3_clear_bindings(statement) != SQLITE_OK) return false;
    if (!bindOrgID(statement, orgID)) return false;
    if (sqlite3_bind_blob(statement, 2, geometry.data(), static_cast<int>(geometry.size()), SQLITE_STATIC) != SQLITE_OK) {
        return false;
    }
    return bindTypeAndStep(statement, type);
}
