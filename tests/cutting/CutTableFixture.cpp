/*
 * Builds the tables of a cutting test in a SpatiaLite file of its own, fills them through bound
 * statements and reads them back as text, rings or counts. The constructor creates the whole
 * schema, so rows can be added as soon as the object exists. Each insert goes through a
 * short-lived statement that is finalized on leaving the method, and a failing step surfaces as an
 * exception. The two free functions at the end work on rows already read, so they can compare a
 * table before and after a pass without touching the database.
 */
#include "CutTableFixture.h"

#include <stdexcept>

#include "db/SqlNames.h"
#include "db/TvDBUtils.h"
#include "platform/clipper/Clipper64.h"

namespace exposuretest {

namespace {

// An empty optional becomes SQL NULL, not 0, so a test can tell a missing orgID from orgID 0. Bind
// indexes count from 1.
void bindOptional(sqlite3_stmt* statement, int index, const std::optional<std::int64_t>& value) {
    if (value) {
        sqlite3_bind_int64(statement, index, *value);
    } else {
        sqlite3_bind_null(statement, index);
    }
}

void bindOptional(sqlite3_stmt* statement, int index, const std::optional<double>& value) {
    if (value) {
        sqlite3_bind_double(statement, index, *value);
    } else {
        sqlite3_bind_null(statement, index);
    }
}

void bindOptional(sqlite3_stmt* statement, int index, const std::optional<std::string>& value) {
    if (value) {
        // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the string need not
        // outlive the bind. Length -1 reads up to the first NUL byte.
        sqlite3_bind_text(statement, index, value->c_str(), -1, SQLITE_TRANSIENT);
    } else {
        sqlite3_bind_null(statement, index);
    }
}

class Prepared {
public:
    // When prepare fails SQLite leaves the statement null, so throwing here, which skips the
    // destructor, leaks nothing.
    Prepared(sqlite3* db, const std::string& sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement_, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sql + ": " + sqlite3_errmsg(db));
        }
    }
    ~Prepared() { sqlite3_finalize(statement_); }
    sqlite3_stmt* get() const { return statement_; }
    // Steps once: true means a row is ready to read, false that the statement has finished.
    // Inserts ignore the result but still rely on the throw, which is how a violated constraint
    // reaches the test.
    bool row() {
        const int rc = sqlite3_step(statement_);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
        return rc == SQLITE_ROW;
    }

private:
    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

// Trace callback; context is the vector handed over by startTrace. It records sqlite3_sql, so
// bound parameters stay as question marks and the same statement gives the same text whatever its
// values.
int traceStatement(unsigned type, void* context, void* statement, void* text) {
    if (type != SQLITE_TRACE_STMT) return 0;
    const char* sql = static_cast<const char*>(text);
    if (sql != nullptr && sql[0] == '-' && sql[1] == '-') return 0;  // a trigger body
    static_cast<std::vector<std::string>*>(context)->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
    return 0;
}

}  // namespace

// The member order matters: quoted_ is built from table_, not from the parameter that was moved
// from, and folder_ is declared before connection_, so the connection closes before the folder
// goes.
CutTables::CutTables(std::string table, bool spatialIndex)
    : table_(std::move(table)), quoted_(quoteSqlIdentifier(table_)) {
    const std::filesystem::path path = tvtest::copySpatialiteTemplate(folder_ / "cut.db");
    connection_ = std::make_unique<tvtest::SqliteTestConnection>(path);
    // The file is thrown away with the test; waiting for the disk buys nothing.
    connection_->exec("PRAGMA synchronous=OFF;");
    if (spatialIndex && isValidSqlIdentifier(table_)) {
        if (createShapeTable(db(), table_) != 0) throw std::runtime_error("createShapeTable failed");
    } else {
        connection_->exec("CREATE TABLE " + quoted_ +
                          " (id INTEGER PRIMARY KEY AUTOINCREMENT,type TEXT,dose REAL,centerX INTEGER,centerY INTEGER,"
                          "radius1 INTEGER,radius2 INTEGER,angle1 REAL,angle2 REAL,orgID INTEGER,groupID INTEGER,"
                          "extra TEXT,geometry BLOB);");
    }
    // Added after either branch, so both kinds of table end with the same two columns.
    connection_->exec("ALTER TABLE " + quoted_ + " add column xNum integer; ALTER TABLE " + quoted_ +
                      " add column yNum integer;");
    // The prefix goes on before quoting, since quoted_ already carries its quotes: "cut" gives the
    // quoted name org_cut.
    connection_->exec("CREATE TABLE " + quoteSqlIdentifier("org_" + table_) +
                      " (id INTEGER PRIMARY KEY AUTOINCREMENT,orgID INTEGER,type TEXT,dose REAL,centerX INTEGER,"
                      "centerY INTEGER,radius1 INTEGER,radius2 INTEGER,angle1 REAL,angle2 REAL,extra TEXT,geometry BLOB);");
    connection_->exec("create table " + quoteSqlIdentifier("subfieldshapes_" + table_) +
                      " (id INTEGER PRIMARY KEY AUTOINCREMENT,geometry BLOB,orgID INTEGER);");
}

// traced_ is destroyed before connection_, so a trace still running must be cut off first, or a
// statement run while closing would write into a dead vector.
CutTables::~CutTables() { sqlite3_trace_v2(db(), 0, nullptr, nullptr); }

// angle1 is the literal 0.25 and takes no bind index, which is why the geometry text, the twelfth
// column, binds at 11. radius2 and angle2 stay NULL.
std::int64_t CutTables::addFragment(const std::string& wkt, const FragmentAttributes& a) {
    Prepared insert(db(), "INSERT INTO " + quoted_ +
                              " (type,dose,orgID,groupID,extra,xNum,yNum,centerX,centerY,radius1,angle1,geometry) "
                              "VALUES (?,?,?,?,?,?,?,?,?,?,0.25,GeomFromText(?,3857));");
    sqlite3_bind_text(insert.get(), 1, a.type.c_str(), -1, SQLITE_TRANSIENT);
    bindOptional(insert.get(), 2, a.dose);
    bindOptional(insert.get(), 3, a.orgID);
    bindOptional(insert.get(), 4, a.groupID);
    bindOptional(insert.get(), 5, a.extra);
    bindOptional(insert.get(), 6, a.xNum);
    bindOptional(insert.get(), 7, a.yNum);
    bindOptional(insert.get(), 8, a.centerX);
    bindOptional(insert.get(), 9, a.centerY);
    bindOptional(insert.get(), 10, a.radius1);
    sqlite3_bind_text(insert.get(), 11, wkt.c_str(), -1, SQLITE_TRANSIENT);
    insert.row();
    return sqlite3_last_insert_rowid(db());
}

// The centre is bound twice, as plain columns and as the point geometry, and the radius fills both
// radius columns. Centre 100, 200 with radius 50 stores radius1 = radius2 = 50 and the point (100,
// 200).
std::int64_t CutTables::addOrgRow(std::int64_t orgID, std::int64_t centerX, std::int64_t centerY, std::int64_t radius,
                                  const std::string& type, std::optional<double> dose,
                                  std::optional<std::string> extra) {
    Prepared insert(db(), "INSERT INTO " + quoteSqlIdentifier("org_" + table_) +
                              " (orgID,type,dose,centerX,centerY,radius1,radius2,extra,geometry) "
                              "VALUES (?,?,?,?,?,?,?,?,MakePoint(?,?,3857));");
    sqlite3_bind_int64(insert.get(), 1, orgID);
    sqlite3_bind_text(insert.get(), 2, type.c_str(), -1, SQLITE_TRANSIENT);
    bindOptional(insert.get(), 3, dose);
    sqlite3_bind_int64(insert.get(), 4, centerX);
    sqlite3_bind_int64(insert.get(), 5, centerY);
    sqlite3_bind_int64(insert.get(), 6, radius);
    sqlite3_bind_int64(insert.get(), 7, radius);
    bindOptional(insert.get(), 8, extra);
    sqlite3_bind_int64(insert.get(), 9, centerX);
    sqlite3_bind_int64(insert.get(), 10, centerY);
    insert.row();
    return sqlite3_last_insert_rowid(db());
}

std::int64_t CutTables::addContour(std::int64_t orgID, const std::string& wkt) {
    Prepared insert(db(), "INSERT INTO " + quoteSqlIdentifier("subfieldshapes_" + table_) + " (orgID,geometry) VALUES (?,GeomFromText(?,3857));");
    sqlite3_bind_int64(insert.get(), 1, orgID);
    sqlite3_bind_text(insert.get(), 2, wkt.c_str(), -1, SQLITE_TRANSIENT);
    insert.row();
    return sqlite3_last_insert_rowid(db());
}

// quote() turns NULL into the word NULL; a bare NULL would make the whole concatenated row NULL,
// and group_concat would drop it. The sqlite_sequence counters are included, so a row inserted and
// then deleted again still changes the dump.
std::string CutTables::snapshot() {
    return connection_->text(
               "SELECT group_concat(r, char(10)) FROM (SELECT quote(id)||','||quote(type)||','||quote(dose)||','||"
               "quote(centerX)||','||quote(centerY)||','||quote(radius1)||','||quote(radius2)||','||quote(angle1)||','||"
               "quote(angle2)||','||quote(orgID)||','||quote(groupID)||','||quote(extra)||','||quote(xNum)||','||"
               "quote(yNum)||','||hex(geometry) AS r FROM " +
               quoted_ + " ORDER BY id);") +
           "\n--\n" +
           connection_->text("SELECT group_concat(r, char(10)) FROM (SELECT quote(id)||','||quote(orgID)||','||"
                             "hex(geometry) AS r FROM " +
                             quoteSqlIdentifier("subfieldshapes_" + table_) + " ORDER BY id);") +
           "\n--\n" + connection_->text("SELECT group_concat(name) FROM sqlite_sequence;") +
           connection_->text("SELECT group_concat(seq) FROM sqlite_sequence;");
}

// A NULL orgID reads as 0 here, so such rows share a group with a real orgID 0. Result columns
// count from 0, unlike bind indexes.
std::vector<PolygonRow> CutTables::polygonRows() {
    std::vector<PolygonRow> rows;
    Prepared select(db(), "SELECT id,orgID,AsBinary(geometry) FROM " + quoted_ + " WHERE type='Polygon' ORDER BY id;");
    while (select.row()) {
        rows.push_back({sqlite3_column_int64(select.get(), 0), sqlite3_column_int64(select.get(), 1),
                        readExposureRingColumn(select.get(), 2)});
    }
    return rows;
}

std::int64_t CutTables::count(const std::string& where) {
    return connection_->integer("SELECT count(*) FROM " + quoted_ + " WHERE " + where + ";");
}

// SQLite keeps the address of traced_, which stays valid because the class cannot be copied.
void CutTables::startTrace() {
    traced_.clear();
    sqlite3_trace_v2(db(), SQLITE_TRACE_STMT, traceStatement, &traced_);
}

std::vector<std::string> CutTables::stopTrace() {
    sqlite3_trace_v2(db(), 0, nullptr, nullptr);
    return traced_;
}

// An orgID without rows has no key, so comparing two maps also notices an org whose fragments have
// all gone.
std::map<std::int64_t, __int128> area2ByOrg(const std::vector<PolygonRow>& rows) {
    std::map<std::int64_t, __int128> areas;
    for (const PolygonRow& row : rows) areas[row.orgID] += ringArea2(row.ring);
    return areas;
}

// byOrg collects the ids of both sides, so an org found on one side only leaves a non-empty
// difference. The non-zero fill counts overlaps of like orientation once: two identical 10 x 10
// squares equal a single one here, while area2ByOrg tells them apart, 400 against 200.
bool sameRegionsByOrg(const std::vector<PolygonRow>& before, const std::vector<PolygonRow>& after) {
    std::map<std::int64_t, std::pair<Paths64, Paths64>> byOrg;
    const auto path = [](const ExposureRing& ring) {
        Path64 p;
        for (const ExposurePoint& point : ring) p.push_back({point.x, point.y});
        return p;
    };
    for (const PolygonRow& row : before) byOrg[row.orgID].first.push_back(path(row.ring));
    for (const PolygonRow& row : after) byOrg[row.orgID].second.push_back(path(row.ring));
    for (const auto& [org, paths] : byOrg) {
        Clipper64 clipper;
        clipper.AddSubject(paths.first);
        clipper.AddClip(paths.second);
        Paths64 difference;
        if (!clipper.Execute(ClipType::Xor, FillRule::NonZero, difference) || !difference.empty()) return false;
    }
    return true;
}

}  // namespace exposuretest
