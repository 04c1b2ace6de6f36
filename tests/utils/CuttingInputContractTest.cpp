/*
 * Fixes which doses, names, instance paths and SQLite tables are accepted as cutting input. The
 * text and number rules are tested first through small tables of values. The column lookup and the
 * full table check then run on real database files built from SQL. A refusal is a false return, so
 * each database case differs from an accepted one in few places, and its name says which rule
 * decides.
 */
#include "utils/CuttingInputContract.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

// A plain SQLite file of the test's own; statements must succeed.
class Database {
public:
    explicit Database(const std::filesystem::path& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open");
    }
    ~Database() { sqlite3_close(db_); }
    sqlite3* get() const { return db_; }
    // Throws on failure, so a broken setup statement ends the test instead of leaving a half-built
    // schema to be checked. The message is copied before sqlite3_free releases its buffer. One
    // string may hold several statements, which the joined SQL of the cases relies on.
    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string message = error != nullptr ? error : "?";
            sqlite3_free(error);
            throw std::runtime_error(sql + ": " + message);
        }
    }

private:
    sqlite3* db_ = nullptr;
};

// The required columns other than id, kept apart so that the cases can vary how the key is
// declared.
const std::string kShapeColumns =
    "type TEXT, dose REAL, extra TEXT, geometry BLOB, centerX INTEGER, centerY INTEGER, radius1 INTEGER, "
    "radius2 INTEGER, angle1 REAL, angle2 REAL, orgID INTEGER, groupID INTEGER";

TEST(CuttingInputContract, TextAndNumberRules) {
    EXPECT_TRUE(isIdentifierText("1abc_Z"));
    EXPECT_FALSE(isIdentifierText(""));
    EXPECT_FALSE(isIdentifierText("a-b"));
    EXPECT_FALSE(isIdentifierText("a.b"));
    EXPECT_EQ(qualifyTableName("", "t"), "t");
    EXPECT_EQ(qualifyTableName("s", "t"), "s.t");

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Dose {
        double value;
        bool standard;
        bool gds;
    };
    // Both ranges start at 0 and include their upper bound: 100 for standard input, 65535 for GDS.
    // So 100.5 passes only with the GDS flag, and NaN and infinity fail with either.
    const Dose doses[] = {{0, true, true},     {100, true, true},  {100.5, false, true}, {65535, false, true},
                          {65535.5, false, false}, {-0.5, false, false}, {nan, false, false},  {inf, false, false}};
    for (const Dose& d : doses) {
        EXPECT_EQ(isValidDoseValue(d.value, false), d.standard) << d.value;
        EXPECT_EQ(isValidDoseValue(d.value, true), d.gds) << d.value;
    }

    // The number must fit 64 unsigned bits and have a single spelling: 2^64 - 1 passes, one more
    // overflows, and "01" is refused for its leading zero.
    const std::pair<const char*, bool> decimals[] = {{"0", true},
                                                     {"7", true},
                                                     {"18446744073709551615", true},
                                                     {"18446744073709551616", false},
                                                     {"01", false},
                                                     {"", false},
                                                     {"1a", false},
                                                     {"-1", false}};
    for (const auto& [text, ok] : decimals) EXPECT_EQ(isCanonicalDecimal(text), ok) << text;

    // Parts between slashes must not be empty, and an index in brackets does not belong in a plain
    // path.
    const std::pair<const char*, bool> plain[] = {{"a", true},   {"a/b", true}, {"/a", false}, {"a/", false},
                                                  {"a//b", false}, {"a[0]", false}, {"", false}};
    for (const auto& [text, ok] : plain) EXPECT_EQ(isPlainInstancePath(text), ok) << text;
}

// A path matches when it equals the prefix, or when it continues after a slash and its last part
// carries an index. The index is one decimal or two joined by a colon. In "a/b/x/y[0]" the middle
// part needs no index, but "a/b/c" fails for lacking one at its end. "a/bc[0]" fails because the
// prefix must end at a part boundary.
TEST(CuttingInputContract, InstancePaths) {
    const std::pair<const char*, bool> paths[] = {
        {"a/b", true},           {"a/b/c[0]", true},  {"a/b/c[2:3]/d[10]", true}, {"a/b/x/y[0]", true},
        {"a/b/c[18446744073709551615]", true},        {"a/b/c", false},           {"a/b/c[]", false},
        {"a/b/c[01]", false},    {"a/b/c[1:2:3]", false}, {"a/bc[0]", false},     {"a/b/[0]", false},
        {"a/b/c[0]/", false},    {"a/b/c[0]x", false},    {"a/b/c[0", false},     {"a/b/c[[0]]", false},
        {"a/b/c[:1]", false},    {"a/b/c[1:]", false},    {"a", false},           {"a/b/", false},
    };
    for (const auto& [path, ok] : paths) {
        EXPECT_EQ(instancePathMatches(path, "a/b"), ok) << path;
        // On a match the whole path comes back, not just the part after the prefix.
        if (ok) {
            EXPECT_EQ(matchInstancePath(path, "a/b"), std::optional<std::string>(path));
        }
    }
    EXPECT_FALSE(instancePathMatches("", ""));
    EXPECT_FALSE(instancePathMatches("x[0]", "")) << "an empty prefix never matches";
    EXPECT_FALSE(instancePathMatches("a/b[0]", "a/")) << "a prefix that is no plain path";
    EXPECT_TRUE(instancePathMatches("TOP", "TOP"));
}

// The return value says whether the lookup could be made, and the out parameter whether the column
// is there. A missing table is therefore a successful lookup with nothing found, while an unknown
// schema is a failure. Column names are compared exactly, though SQLite itself ignores their case.
TEST(CuttingInputContract, InspectTableColumnsTellsAFailureFromAnAbsentColumn) {
    tvtest::TempDir dir;
    Database db(dir / "a.db");
    db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, sourceShapeOrdinal INTEGER);");
    db.exec("ATTACH DATABASE '" + (dir / "b.db").string() + "' AS side;");
    db.exec("CREATE TABLE side.u(x INTEGER);");

    struct Case {
        std::string name;
        std::string schema;
        std::string table;
        std::string column;
        bool result;
        bool present;
    };
    const std::vector<Case> cases = {
        {"present", "", "t", "sourceShapeOrdinal", true, true},
        {"case differs", "", "t", "sourceshapeordinal", true, false},
        {"missing table", "", "absent", "x", true, false},
        {"attached schema", "side", "u", "x", true, true},
        {"main table through the attached schema", "side", "t", "id", true, false},
        {"unknown schema", "nowhere", "t", "id", false, false},
        {"schema with a hyphen", "si-de", "u", "x", false, false},
        {"table that is no identifier", "", "t);DROP TABLE t;--", "id", false, false},
    };
    for (const Case& c : cases) {
        // Starts as true so that the call has to clear it; starting from false would hide a call
        // that leaves it untouched.
        bool present = true;
        EXPECT_EQ(inspectTableColumns(db.get(), c.schema, c.table, c.column, present), c.result) << c.name;
        EXPECT_EQ(present, c.present) << c.name;
    }
    bool present = true;
    EXPECT_FALSE(inspectTableColumns(nullptr, "", "t", "id", present));
    EXPECT_FALSE(present);
    EXPECT_NO_THROW(db.exec("SELECT * FROM t;")) << "nothing was dropped";
}

TEST(CuttingInputContract, StandardCuttingInputTable) {
    const std::string catalog =
        "CREATE TABLE tv_graph_tables(tableName TEXT PRIMARY KEY,role TEXT NOT NULL,schemaVersion INTEGER NOT NULL,"
        "cellName TEXT NOT NULL,layer INTEGER NOT NULL,coordinateUnitPm INTEGER NOT NULL,generation INTEGER NOT NULL,"
        "inputContractVersion INTEGER NOT NULL);";
    const std::string shapeSources = "CREATE TABLE GDSShapeSources(tableName TEXT);";
    const std::string goodRow = "INSERT INTO tv_graph_tables VALUES('L_Layer_3','source',1,'TOP',3,1000,0,1);";
    // The lower-case "integer" is deliberate input: the declared type is accepted in either case,
    // unlike the shorter INT below.
    const std::string standardTable = "CREATE TABLE L_Layer_3(id integer PRIMARY KEY, " + kShapeColumns + ");";

    struct Case {
        std::string name;
        std::string sql;
        bool gdsSource;
        bool expected;
    };
    // Without a catalog table the shape table's own columns and key decide. Once tv_graph_tables
    // exists, a fitting row is needed too. The GDS flag or a GDSShapeSources table adds a stricter
    // rule: the catalog becomes mandatory and its inputContractVersion must be 1. The layer '3x'
    // cannot be converted by the column's INTEGER affinity and stays text; an integer read would
    // turn it into 3, so the stored type matters.
    const std::vector<Case> cases = {
        {"plain table without catalog", standardTable, false, true},
        {"declared INT", "CREATE TABLE L_Layer_3(id INT PRIMARY KEY, " + kShapeColumns + ");", false, false},
        {"composite key", "CREATE TABLE L_Layer_3(id INTEGER, " + kShapeColumns + ", PRIMARY KEY(id, type));", false,
         false},
        {"no key", "CREATE TABLE L_Layer_3(id INTEGER, " + kShapeColumns + ");", false, false},
        {"groupID missing",
         "CREATE TABLE L_Layer_3(id INTEGER PRIMARY KEY, type TEXT, dose REAL, extra TEXT, geometry BLOB, centerX, "
         "centerY, radius1, radius2, angle1, angle2, orgID);",
         false, false},
        {"GroupID spelled otherwise",
         "CREATE TABLE L_Layer_3(id INTEGER PRIMARY KEY, type TEXT, dose REAL, extra TEXT, geometry BLOB, centerX, "
         "centerY, radius1, radius2, angle1, angle2, orgID, GroupID);",
         false, false},
        {"catalog row", standardTable + catalog + goodRow, true, true},
        {"catalog without the row", standardTable + catalog, false, false},
        {"catalog role cut_result",
         standardTable + catalog + "INSERT INTO tv_graph_tables VALUES('L_Layer_3','cut_result',1,'TOP',3,1000,0,1);",
         false, false},
        {"layer stored as text",
         standardTable + catalog + "INSERT INTO tv_graph_tables VALUES('L_Layer_3','source',1,'TOP','3x',1000,0,1);",
         false, false},
        {"other cell",
         standardTable + catalog + "INSERT INTO tv_graph_tables VALUES('L_Layer_3','source',1,'top',3,1000,0,1);",
         false, false},
        {"GDS sources without catalog", standardTable + shapeSources, false, false},
        {"GDS import without either", standardTable, true, false},
        {"GDS rule without the contract version column",
         standardTable + shapeSources +
             "CREATE TABLE tv_graph_tables(tableName TEXT,role TEXT,schemaVersion INTEGER,cellName TEXT,"
             "layer INTEGER,coordinateUnitPm INTEGER,generation INTEGER);"
             "INSERT INTO tv_graph_tables VALUES('L_Layer_3','source',1,'TOP',3,1000,0);",
         false, false},
        {"without the GDS rule the version column is not read",
         standardTable +
             "CREATE TABLE tv_graph_tables(tableName TEXT,role TEXT,schemaVersion INTEGER,cellName TEXT,"
             "layer INTEGER,coordinateUnitPm INTEGER,generation INTEGER);"
             "INSERT INTO tv_graph_tables VALUES('L_Layer_3','source',1,'TOP',3,1000,0);",
         false, true},
        {"contract version 2",
         standardTable + catalog + shapeSources +
             "INSERT INTO tv_graph_tables VALUES('L_Layer_3','source',1,'TOP',3,1000,0,2);",
         false, false},
    };
    // Each case gets a fresh file, since the cases create tables of the same names.
    for (const Case& c : cases) {
        tvtest::TempDir dir;
        Database db(dir / "g.db");
        db.exec(c.sql);
        EXPECT_EQ(validateCuttingInputContract(db.get(), "L_Layer_3", "TOP", 3, c.gdsSource), c.expected) << c.name;
    }

    // The table is valid and there is no catalog, so an empty cell or a layer of -1 is refused for
    // itself, not for disagreeing with a row. Each call changes one argument of an accepted call.
    tvtest::TempDir dir;
    Database db(dir / "g.db");
    db.exec(standardTable);
    EXPECT_FALSE(validateCuttingInputContract(nullptr, "L_Layer_3", "TOP", 3, false));
    EXPECT_FALSE(validateCuttingInputContract(db.get(), "L-3", "TOP", 3, false));
    EXPECT_FALSE(validateCuttingInputContract(db.get(), "L_Layer_3", "", 3, false));
    EXPECT_FALSE(validateCuttingInputContract(db.get(), "L_Layer_3", "TOP", -1, false));
    EXPECT_FALSE(validateCuttingInputContract(db.get(), "missing", "TOP", 3, false));
}

}  // namespace
