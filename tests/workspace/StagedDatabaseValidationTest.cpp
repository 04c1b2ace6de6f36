// The check of a staged GDS database before publication: where its files lie
// and what it holds, on staged files written by the graph-database fixture.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>

#include "StagedFiles.h"
#include "WorkspaceFiles.h"
#include "workspace/StagedDatabaseValidation.h"

namespace {

using namespace wstest;
namespace fs = std::filesystem;

// The tests put a staged database at a fixed place in a temporary data root, build the record that
// describes it, alter the file, the record or a call argument, and compare the validation's answer
// with the messages below. File and record come from the same layout, so they agree until a test
// changes one of them. The messages are compared whole, which shows the stage that refused: path
// mapping, links on the road, file type or content. A second entry, the single reading in write
// order, is called directly on a read-only connection, because the validation's answer alone does
// not show whether that reading or the set audit decided.
const char* const kMapping = "invalid GDS staging/final output mapping";
const char* const kReparse = "GDS staging/final path failed reparse or containment checks";
const char* const kNotRegular = "GDS staging target is not a regular file";
const char* const kAudit = "GDS staging database validation failed";
// Names the task folder and is also the default task id of validate(), so the two agree unless a
// case passes another id.
const char* const kTask = "gds_1_1";

class StagedValidation : public testing::Test {
protected:
    // The paths nest: db/.gds-staging/gds_1_1/target-0.db is the staged file, and db/chip.db,
    // which no test creates, is its final place.
    fs::path dbDir() const { return ws_.dbFolder(); }
    fs::path taskDir() const { return dbDir() / ".gds-staging" / kTask; }
    fs::path staged() const { return taskDir() / "target-0.db"; }
    // Built anew on each call, so a case can alter its copy freely. The final path's stem and the
    // database name are both "chip", since the mapping check refuses a pair that differs.
    GdsStagedOutput record() const { return stagedRecord(stagedLayout(), staged(), dbDir() / "chip.db", "chip"); }

    std::string validate(const GdsStagedOutput& output, const std::string& source = "/data/in/chip.gds",
                         const std::string& task = kTask) const {
        // Folds result and message into one string, so that a single comparison checks both that a
        // file is refused and why.
        std::string error;
        return validateStagingTarget(output, task, source, error) ? "ok" : error;
    }

    // Whether one reading of the staged file in write order proves it.
    bool provenInWriteOrder(const GdsStagedOutput& output) const {
        sqlite3* db = nullptr;
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns
        // bool. A failed open can still hand back a handle, so the close below runs in either
        // case; SQLite accepts a null handle there.
        EXPECT_EQ(sqlite3_open_v2(staged().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        const bool proven = stagedContentProvenInWriteOrder(db, output);
        sqlite3_close(db);
        return proven;
    }

    // GoogleTest makes a new fixture object for each test, so each starts with an empty "db"
    // folder of its own.
    Workspace ws_;
};

TEST_F(StagedValidation, AGoodStagedDatabasePassesAndStaysUntouched) {
    writeStagedDatabase(staged());
    const std::string before = tvtest::readFile(staged());
    EXPECT_EQ(validate(record()), "ok");
    EXPECT_TRUE(provenInWriteOrder(record())) << "a file written in the record's order is proven by one reading";
    EXPECT_EQ(tvtest::readFile(staged()), before);
    // Validation only judges: the final file must not appear, even for a staged file that passes.
    EXPECT_FALSE(fs::exists(dbDir() / "chip.db"));
}

// The record in another order than the file's rows: one reading proves
// nothing, and the set audit finds the same content.
TEST_F(StagedValidation, RowsInAnotherOrderAreLeftToTheSetAudit) {
    writeStagedDatabase(staged());
    GdsStagedOutput output = record();
    // Only the order of the source rows changes; counts, cells and hash still match the file, so
    // the order alone makes the single reading give up.
    std::reverse(output.shapeSourceRows.begin(), output.shapeSourceRows.end());
    EXPECT_FALSE(provenInWriteOrder(output));
    EXPECT_EQ(validate(output), "ok");
}

TEST_F(StagedValidation, MappingAndFileFailures) {
    writeStagedDatabase(staged());
    // A folder with a database's name, directly in the task folder: its path passes the mapping,
    // so only the file type can refuse it.
    fs::create_directories(taskDir() / "folder.db");
    struct Case {
        const char* name;
        std::function<void(GdsStagedOutput&)> change;
        std::string task;
        const char* expected;
    };
    const fs::path db = dbDir();
    const fs::path task = taskDir();
    // The changes are kept small so that the message points to one rule. The two index-name cases
    // change name and final path together, because otherwise the differing stem would already be
    // refused; the second matters where file names ignore case and dbINDEX.db is the index itself.
    // The last two cases have a valid mapping and get as far as the look at the file, where a
    // missing file and a folder give the same message.
    const Case cases[] = {
        {"staging path outside the task folder", [&](GdsStagedOutput& o) { o.stagingPath = (db / ".gds-staging" / "x" / "target-0.db").wstring(); }, kTask, kMapping},
        {"staging path below the task folder", [&](GdsStagedOutput& o) { o.stagingPath = (task / "sub" / "target-0.db").wstring(); }, kTask, kMapping},
        {"staging path in another task's folder", [&](GdsStagedOutput&) {}, "gds_2_2", kMapping},
        {"task id leaving the staging root", [&](GdsStagedOutput&) {}, "..", kMapping},
        {"final path in a subfolder", [&](GdsStagedOutput& o) { o.finalPath = (db / "sub" / "chip.db").wstring(); }, kTask, kMapping},
        {"final stem differs from the name", [&](GdsStagedOutput& o) { o.finalPath = (db / "other.db").wstring(); }, kTask, kMapping},
        {"empty table base", [](GdsStagedOutput& o) { o.tableBaseName.clear(); }, kTask, kMapping},
        {"empty top cell", [](GdsStagedOutput& o) { o.topCellName.clear(); }, kTask, kMapping},
        {"the index database's name", [&](GdsStagedOutput& o) { o.databaseName = "DBIndex"; o.finalPath = (db / "DBIndex.db").wstring(); }, kTask, kMapping},
        {"the index database's name in other case", [&](GdsStagedOutput& o) { o.databaseName = "dbINDEX"; o.finalPath = (db / "dbINDEX.db").wstring(); }, kTask, kMapping},
        {"a staged file that is missing", [&](GdsStagedOutput& o) { o.stagingPath = (task / "target-1.db").wstring(); }, kTask, kNotRegular},
        {"a staged file that is a folder", [&](GdsStagedOutput& o) { o.stagingPath = (task / "folder.db").wstring(); }, kTask, kNotRegular},
    };
    for (const Case& c : cases) {
        GdsStagedOutput output = record();
        c.change(output);
        EXPECT_EQ(validate(output, "/data/in/chip.gds", c.task), c.expected) << c.name;
    }
}

TEST_F(StagedValidation, ASymbolicLinkBelowTheDataRootIsRefused) {
    struct Case {
        const char* name;
        std::function<void()> link;  // replaces one folder of the road by a link to a real folder
    };
    // The links' target lies inside the "db" folder, so the refusal comes from the link itself and
    // not from a target outside the data root.
    const fs::path elsewhere = ws_.file("elsewhere");
    const Case cases[] = {
        {"the staging root", [&] { fs::rename(dbDir() / ".gds-staging", elsewhere); fs::create_directory_symlink(elsewhere, dbDir() / ".gds-staging"); }},
        {"the task folder", [&] { fs::rename(taskDir(), elsewhere); fs::create_directory_symlink(elsewhere, taskDir()); }},
        {"the staged file", [&] { fs::rename(staged(), elsewhere); fs::create_symlink(elsewhere, staged()); }},
    };
    for (const Case& c : cases) {
        // remove_all deletes a link without following it, so the folder or file moved away by the
        // preceding case has to be removed separately; left there, it would be in the way of the
        // next rename.
        fs::remove_all(dbDir() / ".gds-staging");
        fs::remove_all(elsewhere);
        writeStagedDatabase(staged());
        c.link();
        // The path's text is unchanged and a real database is reached through the link, so neither
        // the mapping nor the file type gives a reason to refuse.
        EXPECT_EQ(validate(record()), kReparse) << c.name;
    }
}

TEST_F(StagedValidation, SourcePathsCompareAsNormalPathsWithEitherSeparator) {
    writeStagedDatabase(staged());
    EXPECT_EQ(validate(record(), "\\data\\in\\chip.gds"), "ok");
    // "sub/.." cancels out and "." drops away, which leaves /data/in/chip.gds, the path in the
    // record.
    EXPECT_EQ(validate(record(), "/data/./in/sub/../chip.gds"), "ok");
    EXPECT_EQ(validate(record(), "\\data\\.\\in\\chip.gds"), "ok");
    EXPECT_EQ(validate(record(), "/data/in/Chip.gds"), kAudit) << "letter case counts";
    EXPECT_EQ(validate(record(), "/data/in/other.gds"), kAudit);
}

TEST_F(StagedValidation, AnyTamperingFailsTheAuditAndLeavesTheFileAlone) {
    struct Case {
        const char* name;
        std::function<void(GdsStagedOutput&)> changeRecord;
        // Left empty, the file stays as the fixture wrote it and only the record is changed.
        std::string changeFile;  // SQL run on the staged copy
    };
    // Does nothing, for cases that alter only the file. The loop calls changeRecord
    // unconditionally, and calling an empty std::function would throw.
    const auto keep = [](GdsStagedOutput&) {};
    // Several cases keep the totals right so that a count cannot catch them: a row moved by 1000
    // ids leaves its table's row count as it was. The record's Orig_Layer_9 with 0 rows shows that
    // an absent table does not pass as an empty one. Display id 7 on ":" paths in both file and
    // record shows that agreement is not enough: the value itself breaks a rule.
    const Case cases[] = {
        {"a 63-character source hash", [](GdsStagedOutput& o) { o.sourceHash.pop_back(); }, ""},
        {"a non-hex digit in the hash", [](GdsStagedOutput& o) { o.sourceHash.back() = 'g'; }, ""},
        {"another source hash", [](GdsStagedOutput& o) { o.sourceHash = std::string(64, 'b'); }, ""},
        {"an extra layer table", keep, "CREATE TABLE Orig_Layer_9(id INTEGER PRIMARY KEY);"},
        {"a missing layer table", [](GdsStagedOutput& o) { o.tableRowCounts.push_back({"Orig_Layer_9", 0}); }, ""},
        {"a row count off by one", [](GdsStagedOutput& o) { ++o.tableRowCounts.front().rowCount; }, ""},
        {"a layer row moved past the table's last id", keep,
         "UPDATE Orig_Layer_1 SET id = id + 1000 WHERE id = (SELECT max(id) FROM Orig_Layer_1);"},
        {"a layer row moved below the table's first id", keep,
         "UPDATE Orig_Layer_2 SET id = -5 WHERE id = (SELECT min(id) FROM Orig_Layer_2);"},
        {"a NULL display id", keep, "UPDATE GDSShapeSources SET displayId = NULL WHERE instancePath = 'TOP';"},
        {"a ':' path with a positive display id", keep,
         "UPDATE GDSShapeSources SET displayId = 7 WHERE rowid = (SELECT min(rowid) FROM GDSShapeSources WHERE "
         "instr(instancePath, ':') > 0);"},
        {"the same in file and record", [](GdsStagedOutput& o) {
             for (auto& row : o.shapeSourceRows) if (row.instancePath.find(':') != std::string::npos) row.displayId = 7;
         }, "UPDATE GDSShapeSources SET displayId = 7 WHERE instr(instancePath, ':') > 0;"},
        {"a deleted source_map row", keep, "DELETE FROM source_map WHERE rowid = (SELECT max(rowid) FROM source_map);"},
        {"a local shape on another layer", keep, "UPDATE local_shapes SET layer = layer + 100 WHERE shapeId = 1;"},
        {"a second layouts row", keep,
         "INSERT INTO layouts(layoutId, layoutKind, sourcePath, sourceHash, topCellName, dbuPm, createdAt) "
         "SELECT 2, layoutKind, sourcePath, sourceHash, topCellName, dbuPm, createdAt FROM layouts;"},
        {"a source row of another top cell", keep,
         "INSERT INTO GDSShapeSources SELECT layoutId, tableName, rowId + 100, 'OTHER', sourceCellName, sourceLayer, "
         "sourceDataType, instancePath, sourceShapeOrdinal, displayId FROM GDSShapeSources LIMIT 1;"},
        {"a source row moved to another row id", keep, "UPDATE GDSShapeSources SET rowId = rowId + 100 WHERE instancePath = 'TOP';"},
        {"a cell fewer in the record", [](GdsStagedOutput& o) { --o.cellCount; }, ""},
        {"a local shape fewer in the record", [](GdsStagedOutput& o) { --o.localShapeCount; }, ""},
        {"a shape reference that differs", [](GdsStagedOutput& o) { o.shapeSourceRows.back().shapeRef += "x"; }, ""},
        {"a source map row missing from the record", [](GdsStagedOutput& o) { o.shapeSourceRows.back().shapeRef = {}; }, ""},
        {"a source_map row whose instance path differs from its shape row's", keep,
         "UPDATE source_map SET sourceInstancePath = sourceInstancePath || 'x' WHERE rowid = (SELECT max(rowid) FROM "
         "source_map);"},
        {"another top cell flagged as top", keep, "UPDATE GDSCells SET isTop = 0;"},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy, so the SQL of one case cannot make the next one
        // fail.
        fs::remove(staged());
        writeStagedDatabase(staged());
        if (!c.changeFile.empty()) exec(staged(), c.changeFile);
        GdsStagedOutput output = record();
        c.changeRecord(output);
        // Read after the case's SQL has run, so the comparison at the end covers only what the two
        // checks might write.
        const std::string before = tvtest::readFile(staged());
        // A false here can also mean just another row order, so the next check is needed to show
        // that the set audit refuses the content as well.
        EXPECT_FALSE(provenInWriteOrder(output)) << c.name;
        EXPECT_EQ(validate(output), kAudit) << c.name;
        EXPECT_EQ(tvtest::readFile(staged()), before) << c.name;
    }
}

TEST_F(StagedValidation, AFileThatIsNoDatabaseFailsItsCheck) {
    // The bytes lack SQLite's header string, but the path and file type are in order, so the
    // refusal comes from the content stage.
    tvtest::writeFile(staged(), std::string(4096, 'x'));
    EXPECT_EQ(validate(record()), kAudit);
}

// The integrity check and the audit run side by side: a file whose rows all
// read as recorded but whose free list points past its end fails too.
TEST_F(StagedValidation, ADamagedFileFailsThoughEveryRowReadsAsRecorded) {
    writeStagedDatabase(staged());
    std::string bytes = tvtest::readFile(staged());
    // Both numbers are big-endian: page 0x7f000000 is 2,130,706,432, far past the end of this
    // small file, and the count is 1. The list of characters keeps the zero bytes, at which a
    // string literal would end.
    const std::string freeList = {'\x7f', '\0', '\0', '\0', '\0', '\0', '\0', '\x01'};  // first trunk page, page count
    // SQLite's header holds these two fields at bytes 32 to 39. Eight bytes replace eight, so no
    // page moves and the tables' rows still read as before.
    bytes.replace(32, freeList.size(), freeList);
    tvtest::writeFile(staged(), bytes);
    EXPECT_TRUE(provenInWriteOrder(record()));
    EXPECT_EQ(validate(record()), kAudit);
}

// The audit tells the rows of each of its passes, the record's own check
// (two passes over it before the file is read) included: on a record of
// millions of rows that check takes seconds, which the validation's bar
// shows. Each pass tells every few thousand rows, each count its rows.
TEST_F(StagedValidation, TheAuditTellsTheRowsOfEveryPass) {
    tvtest::GraphLayout layout = stagedLayout();
    for (tvtest::GraphCell& cell : layout.cells) {
        for (tvtest::GraphReference& reference : cell.references) {
            // 128 x 128 gives 16,384 copies of the child; with its two layers that is 32,768 rows,
            // and the top square brings the total above that.
            reference.columns = 128;
            reference.rows = 128;
            reference.pitchXPm = 30000;
            reference.pitchYPm = 30000;
        }
    }
    tvtest::writeGraphDatabase(staged(), layout);
    const GdsStagedOutput output = stagedRecord(layout, staged(), dbDir() / "chip.db", "chip");
    const std::uint64_t rows = output.shapeSourceRows.size();
    ASSERT_GT(rows, 32768U);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(staged().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::uint64_t told = 0;
    // The callback gets the rows read since its last call, not a running total, so the calls are
    // summed.
    EXPECT_TRUE(auditStagedDatabase(db, output, {}, [&](std::uint64_t read) { told += read; }));
    EXPECT_TRUE(stagedContentProvenInWriteOrder(db, output)) << "proven by the passes that tell their rows";
    sqlite3_close(db);
    // Four passes, each short of fewer than 4,096 rows, and two counts.
    EXPECT_GT(told, 6 * rows - 4 * 4096);
    // With 32,769 rows the sum must lie above 196,614 - 16,384 = 180,230 and at most at 196,614.
    // The upper bound catches rows told twice.
    EXPECT_LE(told, 6 * rows);
}

}  // namespace
