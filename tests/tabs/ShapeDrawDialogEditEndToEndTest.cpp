// A persistent edit over a published GDS database, offscreen, from the
// selection to the saved sidecar and graph row, and the ways a save fails:
// the source file rewritten meanwhile, and a database another connection
// holds exclusively.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <QPushButton>

#include <filesystem>
#include <fstream>
#include <string>

#include "PublishedGdsTab.h"
#include "ShapeDrawDialogEditProbe.h"
#include "TabsTestSupport.h"
#include "db/SqlNames.h"
#include "tabs/ShapeDrawDialog.h"

namespace {

namespace fs = std::filesystem;
using E = ShapeDrawDialogEditProbe;

// Binary mode keeps every byte as it is on disk, so the string can later be written back to
// restore the file exactly.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The dose of the graph-table row of a shape's source occurrence, read on a
// connection of its own (the row the import recorded in GDSShapeSources).
double graphRowDose(const fs::path& database, const DisplayShapeId& shape) {
    sqlite3* db = nullptr;
    // -1.0 is the answer whenever a step below fails: the open, the source lookup or the dose
    // query.
    double dose = -1.0;
    // The shape needs at least one occurrence. Only the first is looked up, even when an array
    // gives the shape several.
    const SourceOccurrence& o = shape.occurrences.front();
    if (sqlite3_open_v2(database.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        std::string table;
        sqlite3_int64 rowId = 0;
        sqlite3_stmt* source = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT tableName, rowId FROM GDSShapeSources WHERE sourceCellName = ? AND "
                               "sourceLayer = ? AND sourceDataType = ? AND sourceShapeOrdinal = ?;",
                               -1, &source, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(source, 1, o.sourceCellName.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(source, 2, o.layer);
            sqlite3_bind_int(source, 3, o.datatype);
            sqlite3_bind_int64(source, 4, o.sourceShapeOrdinal);
            if (sqlite3_step(source) == SQLITE_ROW) {
                // The text belongs to the statement and goes away with it, so it is copied into
                // the string before the finalize below.
                table = reinterpret_cast<const char*>(sqlite3_column_text(source, 0));
                rowId = sqlite3_column_int64(source, 1);
            }
        }
        // Finalizing a null statement does nothing, so this also covers a failed prepare.
        sqlite3_finalize(source);
        // SQLite can bind values but not table names, so the name goes into the text as a quoted
        // identifier while the row id stays a parameter.
        const std::string sql = "SELECT dose FROM " + quoteSqlIdentifier(table) + " WHERE id = ?;";
        sqlite3_stmt* statement = nullptr;
        // The checks run left to right: an empty table name, meaning no source row was found,
        // stops the chain before anything is prepared.
        if (!table.empty() && sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_bind_int64(statement, 1, rowId) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
            dose = sqlite3_column_double(statement, 0);
        }
        sqlite3_finalize(statement);
    }
    // sqlite3_open_v2 usually yields a handle even when it fails, so the close stands outside the
    // success branch. Statements must be finalized first, or the close is refused as busy.
    sqlite3_close(db);
    return dose;
}

// SQLite answers a single row "ok" for a sound database and otherwise lists problems, of which
// only the first is kept. An empty string means the check could not be run.
std::string integrity(const fs::path& database) {
    sqlite3* db = nullptr;
    std::string answer;
    if (sqlite3_open_v2(database.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            answer = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return answer;
}

// The stages share one tab and one database, so their order matters: the 7.0 saved first is the
// value that both later failed saves must leave in place.
TEST(ShapeDrawDialogEditEndToEnd, ADoseEditIsSavedToTheSidecarAndTheGraphRow) {
    tabtest::PublishedGdsTab fixture(tabtest::flatGdsBytes());
    ASSERT_TRUE(fixture.published()) << fixture.publication().state.resultText;
    auto tab = fixture.open();
    ASSERT_NE(tab, nullptr);
    const fs::path database = fixture.publication().database;
    const std::uint64_t id = tabtest::PublishedGdsTab::topSquares(*tab)[1];
    // This is a copy, so it keeps the old dose and the occurrence key after the document changes.
    const DisplayShapeId before = *tab->displayDocument().findShape(id);
    // If the dose were 7.0 already, the checks after the save would pass without anything being
    // written.
    ASSERT_NE(before.dose, 7.0);
    ASSERT_EQ(graphRowDose(database, before), before.dose) << "the graph row is found";

    ASSERT_TRUE(tab->selectDisplayIds({id}, false));
    ASSERT_TRUE(tab->beginEdit());
    ASSERT_TRUE(E::changeDose(*tab, id, 7.0));
    // Undo and redo run before the save, so what gets saved is the redone state.
    EXPECT_TRUE(tab->undoEdit());
    EXPECT_EQ(tab->displayDocument().findShape(id)->dose, before.dose);
    EXPECT_TRUE(tab->redoEdit());
    EXPECT_EQ(tab->displayDocument().findShape(id)->dose, 7.0);
    EXPECT_EQ(tab->saveEdit(), 0);
    EXPECT_FALSE(tab->isEditing());
    EXPECT_EQ(tab->displayDocument().editState(), DocumentEditState::None);
    EXPECT_EQ(tab->displayDocument().findShape(id)->dose, 7.0);
    EXPECT_EQ(tab->canonicalRequestSignature(), buildDisplaySourceSignature(tab->buildDisplaySourceRequest()))
        << "the signature follows the written database";

    auto reopened = fixture.open();
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(reopened->displayDocument().findShape(id)->dose, 7.0) << "read back from the sidecar";
    // The old copy still finds the row, because the lookup uses cell, layer, datatype and ordinal,
    // not the dose.
    EXPECT_EQ(graphRowDose(database, before), 7.0);

    // A save after the GDS file was rewritten: the session turns conflicted.
    ASSERT_TRUE(tab->selectDisplayIds({id}, false));
    ASSERT_TRUE(tab->beginEdit());
    ASSERT_TRUE(E::changeDose(*tab, id, 9.0));
    const std::string bytes = readAll(fixture.gdsFile());
    // The time is taken before the rewrite, so that both content and timestamp can be put back.
    const auto written = fs::last_write_time(fixture.gdsFile());
    tvtest::writeFile(fixture.gdsFile(), bytes + "trailing bytes");
    EXPECT_EQ(tab->saveEdit(), 6);
    EXPECT_TRUE(tab->isEditing());
    EXPECT_EQ(tab->displayDocument().editState(), DocumentEditState::Conflict);
    EXPECT_TRUE(tab->findChild<QPushButton*>("cancelEditButton")->isEnabled());
    // The source is restored so that the last stage meets only the database lock: its save is
    // expected to return 9, not the 6 of a changed source. The time is set after the write, which
    // would otherwise leave a new one.
    tvtest::writeFile(fixture.gdsFile(), bytes);
    fs::last_write_time(fixture.gdsFile(), written);
    tab->cancelEdit();
    EXPECT_FALSE(tab->isEditing());
    // Cancelling discards 9.0 and returns to the last saved dose, not to the one the file was
    // published with.
    EXPECT_EQ(tab->displayDocument().findShape(id)->dose, 7.0);
    ASSERT_EQ(tab->selectedShapesSnapshot().size(), 1u) << "the saved selection is restored";
    EXPECT_EQ(tab->selectedShapesSnapshot()[0].shape.displayId, id);
    EXPECT_EQ(graphRowDose(database, before), 7.0);

    // Another connection holds the database exclusively: store failure, the
    // edit stays open, nothing is written.
    ASSERT_TRUE(tab->beginEdit());
    // No selection call precedes this edit; it relies on the selection that cancelEdit restored
    // above.
    ASSERT_TRUE(E::changeDose(*tab, id, 11.0));
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open_v2(database.string().c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // EXCLUSIVE takes the lock at once, whereas a plain BEGIN would wait until the first statement
    // that needs one.
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(tab->saveEdit(), 9);
    EXPECT_TRUE(tab->isEditing());
    // The lock is released before the checks below, since outside WAL mode it keeps readers out
    // too and graphRowDose would return -1.0.
    sqlite3_exec(holder, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_EQ(graphRowDose(database, before), 7.0);
    EXPECT_EQ(integrity(database), "ok");
    tab->cancelEdit();
    EXPECT_FALSE(tab->isEditing());
}

// The default layout places LEAF through a 3 x 2 array: its square is one
// shape with six occurrences, which the save reads back as they are.
TEST(ShapeDrawDialogEditEndToEnd, ADoseEditBesideAnArrayedShapeIsSaved) {
    tabtest::PublishedGdsTab fixture;
    ASSERT_TRUE(fixture.published()) << fixture.publication().state.resultText;
    auto tab = fixture.open();
    ASSERT_NE(tab, nullptr);
    const std::uint64_t leaf = tabtest::PublishedGdsTab::leaf(*tab);
    ASSERT_NE(leaf, 0u);
    ASSERT_EQ(tab->displayDocument().findShape(leaf)->occurrences.size(), 6u);
    // The edited square lies beside the array, so the leaf shape should come through the save
    // unchanged.
    const std::uint64_t id = tabtest::PublishedGdsTab::topSquares(*tab)[0];
    const DisplayShapeId before = *tab->displayDocument().findShape(id);

    ASSERT_TRUE(tab->selectDisplayIds({id}, false));
    ASSERT_TRUE(tab->beginEdit());
    ASSERT_TRUE(E::changeDose(*tab, id, 7.0));
    EXPECT_EQ(tab->saveEdit(), 0);
    EXPECT_FALSE(tab->isEditing());
    EXPECT_EQ(graphRowDose(fixture.publication().database, before), 7.0);

    auto reopened = fixture.open();
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(reopened->displayDocument().findShape(id)->dose, 7.0);
    // All 3 x 2 = 6 occurrences must still belong to one shape under the same id when a new tab
    // loads the saved result.
    EXPECT_EQ(reopened->displayDocument().findShape(leaf)->occurrences.size(), 6u);
    EXPECT_EQ(integrity(fixture.publication().database), "ok");
}

}  // namespace
