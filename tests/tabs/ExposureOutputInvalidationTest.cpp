// The exposure-output mark of a dose save, over real SQLite files: a result
// database with its catalog and an exposure database with its generation
// table, driven inside a transaction the way the property save drives it.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QFileInfo>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "display/ShapePropertySave.h"
#include "tabs/ExposureOutputInvalidation.h"
#include "tabs/ShapeDrawDialog.h"

namespace {

// ASSERT in this helper returns only from exec, so the calling test goes on after a failed
// statement, with the failure recorded.
void exec(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << sql;
}

std::string scalar(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    std::string out = "<error>";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) {
            out = sqlite3_column_type(s, 0) == SQLITE_NULL ? "NULL"
                                                          : reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        } else if (rc == SQLITE_DONE) {
            out = "<none>";
        }
    }
    sqlite3_finalize(s);
    return out;
}

struct Connection {
    explicit Connection(const std::string& path, bool readOnly = false) {
        const int rc = readOnly ? sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr)
                                : sqlite3_open(path.c_str(), &db);
        // A read-only open may fail, since some cases delete the exposure file. The handle is kept
        // anyway, and queries on it then end as "<error>" in scalar.
        if (!readOnly) {
            EXPECT_EQ(rc, SQLITE_OK);
        }
    }
    ~Connection() { sqlite3_close(db); }
    sqlite3* db = nullptr;
};

// Builds a row as the property save hands it over. The role decides whether the hook looks at the
// catalog at all: the cases below use "cut_result" for tables with exposure output, and "source"
// or an empty role for tables without.
ShapePropertyEdit savedRow(const std::string& table, std::int64_t rowId, const std::string& role) {
    ShapePropertyEdit edit;
    edit.baseline.tableName = table;
    edit.baseline.rowId = rowId;
    edit.baseline.catalog.tableName = table;
    edit.baseline.catalog.role = role;
    edit.dose = 2.5;
    return edit;
}

// result.db with cut results "cut_a" and "cut_b" (generation 3, exposure 3),
// each pointing at its exposure file; exposure rows valid=1.
struct Files {
    // This member has to stay first: members are initialised in declaration order and the three
    // paths below are built from it.
    tvtest::TempDir dir;
    std::string result = (dir / "result.db").string();
    std::string exposureA = (dir / "exposure_a.db").string();
    std::string exposureB = (dir / "exposure_b.db").string();

    // With separateExposures false, both cut results point at exposure_a.db; otherwise cut_b
    // points at exposure_b.db. Both files are created either way, and each gets rows for both
    // tables, so a test can tell which file and which row the hook changed.
    Files(bool separateExposures) {
        Connection r(result);
        exec(r.db,
             "CREATE TABLE tv_graph_tables(tableName TEXT, role TEXT, generation INTEGER, exposureDatabasePath TEXT, "
             "exposureGeneration INTEGER);");
        const std::string pathB = separateExposures ? exposureB : exposureA;
        exec(r.db, "INSERT INTO tv_graph_tables VALUES('cut_a','cut_result',3,'" + exposureA + "',3),('cut_b','cut_result',3,'" +
                       pathB + "',3),('src','source',1,NULL,-1);");
        for (const std::string& path : {exposureA, exposureB}) {
            Connection e(path);
            exec(e.db,
                 "CREATE TABLE t_exposure_result_generation(resultDatabasePath TEXT, resultTableName TEXT, "
                 "resultGeneration INTEGER, valid INTEGER);");
            exec(e.db, "INSERT INTO t_exposure_result_generation VALUES('" + result + "','cut_a',3,1),('" + result +
                           "','cut_b',3,1);");
        }
    }

    // Flattens all three databases into one string, so a single comparison before and after a
    // refused save covers every row in them. COALESCE is needed because joining a NULL path with
    // || would make the whole entry NULL, and group_concat leaves NULL out.
    std::string state() const {
        // Read-only: looking must not create a missing file.
        Connection r(result, true), a(exposureA, true), b(exposureB, true);
        return scalar(r.db, "SELECT group_concat(tableName||':'||generation||':'||exposureGeneration||':'||"
                            "COALESCE(exposureDatabasePath,'NULL'),' ') FROM tv_graph_tables") +
               " A=" + scalar(a.db, "SELECT group_concat(resultTableName||valid,' ') FROM t_exposure_result_generation") +
               " B=" + scalar(b.db, "SELECT group_concat(resultTableName||valid,' ') FROM t_exposure_result_generation");
    }
};

// The save: BEGIN, the hook, COMMIT on true, ROLLBACK on false.
bool save(sqlite3* db, const std::string& resultPath, const std::vector<ShapePropertyEdit>& rows, QString& message) {
    // IMMEDIATE takes the write lock on the result database before the hook runs, so its reads and
    // its later updates belong to one write transaction.
    exec(db, "BEGIN IMMEDIATE;");
    const bool ok = ShapeDrawDialog::invalidateExposureOutputsForDoseChange(db, QString::fromStdString(resultPath),
                                                                          rows, message);
    // The hook only reports its verdict; the caller ends the transaction. Changes in the attached
    // exposure database belong to the same transaction, so this one COMMIT or ROLLBACK covers both
    // files.
    exec(db, ok ? "COMMIT;" : "ROLLBACK;");
    return ok;
}

const QString kRefused = QStringLiteral("无法使旧曝光输出失效，剂量修改已撤销。");

}  // namespace

TEST(ExposureOutputInvalidation, CasesOverRealDatabases) {
    struct Case {
        const char* name;
        std::function<void(Files&)> arrange;
        std::vector<ShapePropertyEdit> rows;
        bool accepted;
        // Expected catalog exposureGeneration of cut_a and valid in A after the save.
        const char* cutA;
        const char* validA;
    };
    // The returned function runs later, in the loop over the cases, so it captures its strings by
    // value. It opens its own connection and closes it again before the save begins.
    const auto sql = [](const std::string& which, const std::string& text) {
        return [which, text](Files& f) {
            Connection c(which == "r" ? f.result : which == "a" ? f.exposureA : f.exposureB);
            exec(c.db, text);
        };
    };
    const auto resultSql = [&](const std::string& text) { return sql("r", text); };
    const auto exposureSql = [&](const std::string& text) { return sql("a", text); };
    // An accepted save sets the catalog's exposureGeneration to -1 and the exposure row's valid to
    // 0. The other cases break one condition each: exactly one catalog row, a path, matching
    // generations, and a valid of 0 or 1. The WAL cases are refused because SQLite commits several
    // attached files as one atomic unit only with a rollback journal.
    const std::vector<Case> cases = {
        {"db and sidecar rows never touch the catalog", resultSql("DROP TABLE tv_graph_tables;"),
         {savedRow("layer_1", 1, "source"), savedRow("gds_layer", 2, "")}, true, nullptr, nullptr},
        {"generation -1 passes without attaching", [&](Files& f) {
             resultSql("UPDATE tv_graph_tables SET exposureGeneration=-1 WHERE tableName='cut_a';")(f);
             // With the file gone, any attempt to attach it would fail or create it. Acceptance
             // together with the existence check below shows that a generation of -1 ends the work
             // for that table early.
             std::filesystem::remove(f.exposureA);
         }, {savedRow("cut_a", 1, "cut_result")}, true, "-1", nullptr},
        {"no catalog row", resultSql("DELETE FROM tv_graph_tables WHERE tableName='cut_a';"),
         {savedRow("cut_a", 1, "cut_result")}, false, "<none>", "1"},
        {"NULL exposure path", resultSql("UPDATE tv_graph_tables SET exposureDatabasePath=NULL WHERE tableName='cut_a';"),
         {savedRow("cut_a", 1, "cut_result")}, false, "3", "1"},
        {"second catalog row", resultSql("INSERT INTO tv_graph_tables SELECT * FROM tv_graph_tables WHERE tableName='cut_a';"),
         {savedRow("cut_a", 1, "cut_result")}, false, "3", "1"},
        {"generation differs", resultSql("UPDATE tv_graph_tables SET generation=4 WHERE tableName='cut_a';"),
         {savedRow("cut_a", 1, "cut_result")}, false, "3", "1"},
        {"generation 0", resultSql("UPDATE tv_graph_tables SET generation=0,exposureGeneration=0 WHERE tableName='cut_a';"),
         {savedRow("cut_a", 1, "cut_result")}, false, "0", nullptr},
        {"result in WAL", resultSql("PRAGMA journal_mode=WAL;"), {savedRow("cut_a", 1, "cut_result")}, false, "3", "1"},
        {"exposure in WAL", exposureSql("PRAGMA journal_mode=WAL;"), {savedRow("cut_a", 1, "cut_result")}, false, "3",
         "1"},
        {"exposure already invalid", exposureSql("UPDATE t_exposure_result_generation SET valid=0;"),
         {savedRow("cut_a", 1, "cut_result")}, true, "-1", "0"},
        {"valid 1 becomes 0", [](Files&) {}, {savedRow("cut_a", 1, "cut_result")}, true, "-1", "0"},
        {"valid 2", exposureSql("UPDATE t_exposure_result_generation SET valid=2 WHERE resultTableName='cut_a';"),
         {savedRow("cut_a", 1, "cut_result")}, false, "3", "2"},
        {"no generation row", exposureSql("DELETE FROM t_exposure_result_generation WHERE resultTableName='cut_a';"),
         {savedRow("cut_a", 1, "cut_result")}, false, "3", "<none>"},
        {"missing exposure file: none created", [](Files& f) { std::filesystem::remove(f.exposureA); },
         {savedRow("cut_a", 1, "cut_result")}, false, "3", nullptr},
        {"two tables on one exposure file", [](Files&) {},
         {savedRow("cut_b", 1, "cut_result"), savedRow("cut_a", 2, "cut_result")}, true, "-1", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Files files(false);
        c.arrange(files);
        // Taken after arrange, because some cases remove the file. The same goes for the state
        // string below: a refused save must return to the arranged state, not to the one Files
        // built.
        const bool exposureExisted = std::filesystem::exists(files.exposureA);
        const std::string before = files.state();
        Connection connection(files.result);
        QString message;
        EXPECT_EQ(save(connection.db, files.result, c.rows, message), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(message, kRefused);
            EXPECT_EQ(files.state(), before) << "rolled back";
            EXPECT_EQ(scalar(connection.db, "PRAGMA main.integrity_check;"), "ok");
        }
        EXPECT_EQ(std::filesystem::exists(files.exposureA), exposureExisted) << "ATTACH must not create a file";
        // A case with "catalog" in its name skips this query, so renaming a case can change what
        // it checks.
        if (c.cutA != nullptr && std::string(c.name).find("catalog") == std::string::npos) {
            EXPECT_EQ(scalar(connection.db, "SELECT exposureGeneration FROM tv_graph_tables WHERE tableName='cut_a'"),
                      c.cutA);
        }
        // This opens the file for writing, which would create a missing one, hence the test that
        // it existed.
        if (c.validA != nullptr && exposureExisted) {
            Connection a(files.exposureA);
            EXPECT_EQ(scalar(a.db, "SELECT valid FROM t_exposure_result_generation WHERE resultTableName='cut_a'"),
                      c.validA);
        }
    }
}

TEST(ExposureOutputInvalidation, JournalModes) {
    tvtest::TempDir dir;
    Connection c((dir / "j.db").string());
    exec(c.db, "CREATE TABLE t(x);");
    struct Mode {
        const char* set;
        bool rollback;
    };
    // Only the modes that keep a rollback journal on disk count. "memory" and "off" are refused
    // along with "wal", since neither leaves a journal file from which an interrupted commit over
    // several files could be undone.
    for (const Mode& m : {Mode{"delete", true}, Mode{"truncate", true}, Mode{"persist", true}, Mode{"wal", false},
                          Mode{"memory", false}, Mode{"off", false}}) {
        SCOPED_TRACE(m.set);
        exec(c.db, std::string("PRAGMA journal_mode=") + m.set + ";");
        EXPECT_EQ(journalModeIsRollback(c.db, "PRAGMA main.journal_mode;"), m.rollback);
    }
    // A mode that cannot be read counts as unsuitable: an unknown schema and a text that is not
    // SQL both give false instead of an error.
    EXPECT_FALSE(journalModeIsRollback(c.db, "PRAGMA nosuch.journal_mode;"));
    EXPECT_FALSE(journalModeIsRollback(c.db, "not sql"));
}

TEST(ExposureOutputInvalidation, AttachmentsAreReusedAcrossTablesAndSaves) {
    // Two exposure files: two attachments on the one connection.
    {
        Files files(true);
        Connection connection(files.result);
        QString message;
        ASSERT_TRUE(save(connection.db, files.result,
                         {savedRow("cut_a", 1, "cut_result"), savedRow("cut_b", 2, "cut_result")}, message))
            << message.toStdString();
        // The part before " A=" is the catalog, with entries of the form
        // table:generation:exposureGeneration:path. ":3:/" would be an exposureGeneration of 3
        // followed by an absolute path, so its absence shows that both cut results were marked.
        // After the save an entry reads like "cut_a:3:-1:/...".
        EXPECT_EQ(files.state().substr(0, files.state().find(" A=")).find(":3:/"), std::string::npos);
        Connection a(files.exposureA), b(files.exposureB);
        EXPECT_EQ(scalar(a.db, "SELECT valid FROM t_exposure_result_generation WHERE resultTableName='cut_a'"), "0");
        EXPECT_EQ(scalar(b.db, "SELECT valid FROM t_exposure_result_generation WHERE resultTableName='cut_b'"), "0");
        // The main database and two attachments make three. The attachments outlast the
        // transaction, which is what lets a later save find them again.
        EXPECT_EQ(scalar(connection.db, "SELECT count(*) FROM pragma_database_list"), "3");
    }
    // A second save on the same connection reuses the attachment.
    {
        Files files(false);
        Connection connection(files.result);
        QString message;
        ASSERT_TRUE(save(connection.db, files.result, {savedRow("cut_a", 1, "cut_result")}, message));
        ASSERT_TRUE(save(connection.db, files.result, {savedRow("cut_b", 1, "cut_result")}, message))
            << message.toStdString();
        EXPECT_EQ(scalar(connection.db, "SELECT exposureGeneration FROM tv_graph_tables WHERE tableName='cut_b'"), "-1");
        // Main plus one attachment: the second save found the same exposure file already attached
        // and did not add it under another name.
        EXPECT_EQ(scalar(connection.db, "SELECT count(*) FROM pragma_database_list"), "2");
    }
    // A name already taken by something else: the next free name.
    {
        Files files(false);
        Connection connection(files.result);
        const std::string other = (files.dir / "other.db").string();
        // Occupies the name the hook would otherwise take, with an unrelated file. The hook must
        // compare the file behind the name, not just the name, or it would update the wrong
        // database.
        exec(connection.db, "ATTACH DATABASE '" + other + "' AS tv_exposure_source;");
        QString message;
        ASSERT_TRUE(save(connection.db, files.result, {savedRow("cut_a", 1, "cut_result")}, message))
            << message.toStdString();
        // The expected path is canonical, so the comparison also holds where the temporary
        // directory is reached through a symbolic link.
        EXPECT_EQ(scalar(connection.db, "SELECT file FROM pragma_database_list WHERE name='tv_exposure_source_2'"),
                  QFileInfo(QString::fromStdString(files.exposureA)).canonicalFilePath().toStdString());
    }
}
