// The prepared source's catalog, preview and publication, on sources made
// by the CIF importer.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "CifTestFiles.h"
#include "spatialite/SpatialiteFixture.h"
#include "TestSupport.h"
#include "display_model/DisplayDocument.h"
#include "import/CifImport.h"
#include "import/PreparedSourceImport.h"
#include "shapes/TvShape.h"

namespace {

// Cells "1" (layers 2 and 7) and "2" (layer 0): the catalog is ordered by
// cell name then layer, not by the order tables were written.
const char* const kTwoCells =
    "DS 2;\nL 0;\nB 2 2 0 0;\nDF;\n"
    "DS 1;\nL 7;\nB 4 4 100 100;\nL 2;\nB 2 2 0 0;\nB 2 2 10 0;\nP 3 0 0 6 0 0 6;\nL 7;\nW 1 0 0 5 5;\nDF;\nE\n";

// The text is written to input.cif in dir, the path the last test finds again in CIFImport. A
// second source in the same folder needs a file name of its own, as big.cif has.
std::shared_ptr<PreparedSourceImport> importText(const tvtest::TempDir& dir, const std::string& text) {
    return importCifToPreparedSource(writeCif(dir, text).string(), {});
}

// Runs on the source's own connection, so the next readCatalog() or buildPreview() sees the
// change. A failing statement ends only this helper, and the test goes on with its failure
// recorded.
void exec(const PreparedSourceImport& source, const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(source.connection(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
}

// Turns a thrown error into a comparable string. If nothing is thrown the fixed text comes back,
// so a missing refusal shows up as an ordinary mismatch; exceptions not derived from
// std::exception pass through.
template <typename F>
std::string messageOf(F&& f) {
    try {
        f();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no failure)";
}

}  // namespace

TEST(PreparedSourceImport, CatalogListsTablesByCellThenLayerWithCounts) {
    tvtest::TempDir dir;
    const auto source = importText(dir, kTwoCells);
    // Cell 1 has two boxes and a polygon on layer 2, hence 3, and a box and a wire on layer 7,
    // hence 2, although layer 7 is opened twice in the text. Cell 2 has its single box on layer 0.
    EXPECT_EQ(source->readCatalog(), (std::vector<PreparedCatalogRow>{{"CIF_1_Layer_2", "1", 2, 3},
                                                                      {"CIF_1_Layer_7", "1", 7, 2},
                                                                      {"CIF_2_Layer_0", "2", 0, 1}}));
}

// Rows no importer writes: a name that cannot be a table, and a layer beyond
// 0..127, which would be shown as the layer its low byte names (300 as 44).
TEST(PreparedSourceImport, CatalogRefusesNamesThatCannotBeTablesAndLayersBeyond127) {
    const std::string addRow = "INSERT INTO tv_graph_tables VALUES(";
    const std::string setLayer = "UPDATE tv_graph_tables SET layer = ";
    const std::pair<std::string, const char*> cases[] = {
        {addRow + "'CIF_1_Layer_2; DROP TABLE CIFImport','source',1,'0',1,1000,1,1)", "Invalid prepared table name"},
        {addRow + "'a-b','source',1,'0',1,1000,1,1)", "Invalid prepared table name"},
        {addRow + "NULL,'source',1,'0',1,1000,1,1)", "Invalid prepared table name"},
        {setLayer + "128 WHERE tableName = 'CIF_1_Layer_7'", "Invalid prepared layer"},
        {setLayer + "300 WHERE tableName = 'CIF_1_Layer_7'", "Invalid prepared layer"},
        {setLayer + "-1 WHERE tableName = 'CIF_1_Layer_7'", "Invalid prepared layer"},
    };
    for (const auto& [sql, message] : cases) {
        // Every case damages a new source, since a bad row left from an earlier case could raise
        // its own message first and hide the one under test.
        tvtest::TempDir dir;
        const auto source = importText(dir, kTwoCells);
        exec(*source, sql);
        EXPECT_EQ(messageOf([&] { source->readCatalog(); }), message) << sql;
        // The preview must refuse with the same message as the catalog, not merely skip the bad
        // row.
        EXPECT_EQ(messageOf([&] { source->buildPreview("1", {}); }), message) << sql;
    }
}

TEST(PreparedSourceImport, PreviewNumbersShapesAcrossLayersInCatalogOrder) {
    tvtest::TempDir dir;
    const auto source = importText(dir, kTwoCells);
    const DisplayDocument document = source->buildPreview("1", {});
    EXPECT_EQ(document.topCellName(), "1");
    const auto cell = document.findCell("1");
    ASSERT_TRUE(cell.has_value());
    EXPECT_EQ(cell->syncState, ShapeSyncState::PreviewOnly);
    // Numbering runs on over the layers: three shapes from layer 2 and two from layer 7 give 1 to
    // 5.
    EXPECT_EQ(cell->shapeIds, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));

    // Ids 1..3 from layer 2 (row ids 1..3), then 4..5 from layer 7.
    const std::pair<std::int32_t, std::int64_t> expected[] = {{2, 1}, {2, 2}, {2, 3}, {7, 1}, {7, 2}};
    for (std::uint64_t id = 1; id <= 5; ++id) {
        const auto shape = document.findShape(id);
        // ASSERT stops the test here, because the lines below dereference the optional.
        ASSERT_TRUE(shape.has_value()) << id;
        // Ids start at 1 and the array at 0, so id 4 reads entry 3, which is layer 7, row 1.
        const auto [layer, rowId] = expected[id - 1];
        EXPECT_EQ(shape->source, "db");
        EXPECT_EQ(shape->layer, layer);
        EXPECT_EQ(shape->datatype, 0);
        EXPECT_EQ(shape->cellName, "1");
        EXPECT_EQ(shape->instancePath, "1");
        // A preview shape has no database row yet. Its row in the prepared source is found in
        // occurrences instead, checked below.
        EXPECT_EQ(shape->dbRowId, -1);
        // Only the table name is set, so the comparison also requires every other compared field
        // of the shape's binding to have its default value.
        ShapeRowBinding binding;
        binding.tableName = "CIF_1_Layer_" + std::to_string(layer);
        EXPECT_EQ(shape->binding, binding);
        EXPECT_EQ(shape->syncState, ShapeSyncState::PreviewOnly);
        EXPECT_EQ(shape->dose, 1.0);
        EXPECT_EQ(shape->extra, "");
        EXPECT_EQ(shape->orgID, -1);
        EXPECT_EQ(shape->groupID, -1);
        EXPECT_EQ(shape->occurrences, (std::vector<SourceOccurrence>{{rowId, "1", "1", layer, 0}}));
        const auto geometry = document.findShapeGeometry(id);
        ASSERT_TRUE(geometry.has_value());
        // A shape with one outline keeps it in primaryPart alone; neither the list of parts nor
        // the text form is filled.
        EXPECT_TRUE(geometry->parts.empty());
        EXPECT_TRUE(geometry->wkt.empty());
        EXPECT_FALSE(geometry->primaryPart.outline.empty());
    }
    // Row 1 of layer 7 is the box around (100, 100); row 2 the wire.
    const auto box = document.findShape(4);
    // "B 4 4 100 100" is a box 4 wide and 4 high centred on (100, 100), so each side lies 2 away
    // from the centre: 98 to 102.
    EXPECT_EQ((std::vector<std::int64_t>{box->minX, box->minY, box->maxX, box->maxY}),
              (std::vector<std::int64_t>{98, 98, 102, 102}));
    EXPECT_EQ(document.findShapeGeometry(4)->shapeType, static_cast<std::int32_t>(ShapeType::Polygon));
    EXPECT_EQ(document.findShapeGeometry(5)->shapeType, static_cast<std::int32_t>(ShapeType::PolygonLine));
    // The wire keeps its centre line from (0, 0) to (5, 5), so the outline has two points and is
    // not a closed ring around the wire's width.
    EXPECT_EQ(document.findShapeGeometry(5)->primaryPart.outline.size(), 2u);
}

TEST(PreparedSourceImport, PreviewRefusesAnIncompleteOrEmptyCell) {
    tvtest::TempDir dir;
    const auto source = importText(dir, kTwoCells);
    // An unknown cell name and an empty one are refused alike, instead of giving an empty
    // document.
    EXPECT_EQ(messageOf([&] { source->buildPreview("3", {}); }), "Selected Cell has no shapes");
    EXPECT_EQ(messageOf([&] { source->buildPreview("", {}); }), "Selected Cell has no shapes");

    CountingCancel cancel;
    // Cancelling from the third check lets the preview begin and then stops it. The result is the
    // same error as for an incomplete cell, not a document with the shapes read so far.
    cancel.cancelFrom = 3;
    EXPECT_EQ(messageOf([&] { source->buildPreview("1", cancel.check()); }),
              "Cannot prepare complete source preview");

    // The catalog's count is taken first; a row the loader then cannot
    // account for must not leave a partial cell.
    exec(*source, "INSERT INTO CIF_1_Layer_2(type,dose,geometry) VALUES('Polygon',1,NULL)");
    EXPECT_EQ(messageOf([&] { source->buildPreview("1", {}); }), "Cannot prepare complete source preview");
    // Other cells are untouched and the source stays usable.
    EXPECT_EQ(source->buildPreview("2", {}).shapeCount(), 1u);
}

namespace {

// One publication and its expected outcome. The message is compared with the first line of the
// error only, since the note about an attempt follows on a line of its own.
struct PublishCase {
    const char* name;
    // The number of the first check that answers yes: with 2, check 1 passes and check 2 cancels.
    int cancelFrom;        // 0: never
    bool bigSource;        // several backup steps
    const char* message;   // "" for success
    bool attemptNote;
    bool cancelled;
};

// True only if the error ends in the attempt's path and that file exists. For target.db the name
// must be "target.db.import-" followed by exactly 32 lowercase hex digits, with nothing after
// them.
bool hasAttemptNote(const std::string& error, const std::filesystem::path& destination) {
    const std::string prefix = "\nUnpublished attempt: " + destination.string() + ".import-";
    const auto at = error.find(prefix);
    if (at == std::string::npos) return false;
    const std::string suffix = error.substr(at + prefix.size());
    return suffix.size() == 32 && suffix.find_first_not_of("0123456789abcdef") == std::string::npos &&
           std::filesystem::exists(destination.string() + ".import-" + suffix);
}

}  // namespace

TEST(PreparedSourceImport, PublishCreatesOnlyNewFilesAndHonoursCancellation) {
    tvtest::TempDir dir;
    const auto small = importText(dir, kTwoCells);
    const auto big = importCifToPreparedSource(writeCif(dir, manyBoxesCif(20000), "big.cif").string(), {});
    // A small source copies in one step: checks 1 (before the attempt), 2
    // (after the copy), 3 (before the rename). A big one checks after every
    // step of the copy as well.
    const PublishCase cases[] = {
        {"small", 0, false, "", false, false},
        {"big", 0, true, "", false, false},
        {"cancel before the attempt", 1, false, "Import cancelled", false, true},
        {"cancel during the copy", 2, true, "Import cancelled", true, true},
        {"cancel after the copy", 2, false, "Import cancelled", true, true},
        {"cancel before the rename", 3, false, "Import cancelled", true, true},
    };
    for (const PublishCase& c : cases) {
        // Each case gets an empty folder, because publish() refuses an existing destination and a
        // cancelled case leaves its attempt file behind. The two sources are shared, so the cases
        // also show that a source can be published again after a cancelled attempt.
        tvtest::TempDir out;
        const auto destination = out / "target.db";
        CountingCancel cancel;
        cancel.cancelFrom = c.cancelFrom;
        std::vector<double> progress;
        std::string error = "untouched";
        // Starts as the opposite of the expected value, so the check passes only if publish()
        // really writes the flag, on success as well.
        bool cancelled = !c.cancelled;
        const bool ok = (c.bigSource ? big : small)
                            ->publish(destination.string(), cancel.check(),
                                      [&](double percent) { progress.push_back(percent); }, error, &cancelled);
        EXPECT_EQ(ok, c.message[0] == '\0') << c.name;
        EXPECT_EQ(cancelled, c.cancelled) << c.name;
        if (ok) {
            // Success leaves the caller's error text alone, so a caller has to go by the return
            // value and not by an empty string.
            EXPECT_EQ(error, "untouched") << c.name;
            EXPECT_TRUE(std::filesystem::exists(destination)) << c.name;
        } else {
            // Without a line break find() returns npos and substr() keeps the whole text, so
            // errors with and without a note go through the same check.
            EXPECT_EQ(error.substr(0, error.find('\n')), c.message) << c.name;
            // A cancel at check 1 comes before the attempt file is made, so there is no note. From
            // check 2 on the file exists, stays on disk and is named in the error.
            EXPECT_EQ(hasAttemptNote(error, destination), c.attemptNote) << c.name << ": " << error;
            EXPECT_FALSE(std::filesystem::exists(destination)) << c.name;
        }
        for (std::size_t i = 0; i < progress.size(); ++i) {
            // Reported progress stays below 95 even when the publication succeeds, so a caller
            // must not wait for 100 from this callback. Equal values may repeat, but the figure
            // never goes back.
            EXPECT_LT(progress[i], 95.0) << c.name;
            if (i > 0) {
                EXPECT_GE(progress[i], progress[i - 1]) << c.name;
            }
        }
        // Only the big source is copied in several steps, so only its full run must report at
        // least twice.
        if (c.bigSource && c.cancelFrom == 0) {
            EXPECT_GE(progress.size(), 2u) << c.name;
        }
    }
}

TEST(PreparedSourceImport, PublishNeverReplacesAnExistingFile) {
    tvtest::TempDir dir;
    const auto source = importText(dir, kTwoCells);
    tvtest::TempDir out;
    std::string error;
    // Starts as true so that the refusal has to set it to false: a refused destination is not a
    // cancellation.
    bool cancelled = true;
    EXPECT_FALSE(source->publish("", {}, {}, error, &cancelled));
    EXPECT_EQ(error, "Destination is empty");
    EXPECT_FALSE(cancelled);

    const auto existing = out / "layout.v2.db";
    tvtest::writeFile(existing, "keep me");
    // The message names the database without its last extension only, so "layout.v2.db" becomes
    // "layout.v2". The cancelled flag is optional and may be null.
    EXPECT_FALSE(source->publish(existing.string(), {}, {}, error, nullptr));
    EXPECT_EQ(error, "数据库“layout.v2”已存在，未覆盖已有数据。请重命名源文件后重新导入。");
    // The existing file is still the only entry, so the refusal came before any attempt file was
    // made.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.path()), {}), 1);

    // Another process creates the destination while the copy runs.
    const auto raced = out / "raced.db";
    CountingCancel cancel;
    // For this small source, check 3 is the last one before the rename. The file therefore appears
    // after the copy is done, and only the rename itself can still refuse to replace it.
    cancel.onCall = [&](int call) {
        if (call == 3) tvtest::writeFile(raced, "theirs");
    };
    EXPECT_FALSE(source->publish(raced.string(), cancel.check(), {}, error, &cancelled));
    EXPECT_EQ(error.substr(0, error.find('\n')), "Cannot publish source (destination may already exist)");
    EXPECT_TRUE(hasAttemptNote(error, raced)) << error;
    // The callback writes the file but never asks to cancel, so this counts as a failure, not as a
    // cancellation.
    EXPECT_FALSE(cancelled);
    EXPECT_EQ(tvtest::readFile(raced), "theirs");

    // The source is unchanged: a second publication elsewhere succeeds.
    const auto fresh = out / "fresh.db";
    // Cleared by hand, because a successful publish() would leave the previous error in place.
    error.clear();
    EXPECT_TRUE(source->publish(fresh.string(), {}, {}, error, &cancelled));
    EXPECT_EQ(error, "");

    // Opened through a separate read-only connection, so the checks below depend on what is in the
    // published file and not on the source's state.
    tvtest::SqliteTestConnection stock(fresh, SQLITE_OPEN_READONLY);
    EXPECT_EQ(stock.text("PRAGMA integrity_check"), "ok");
    // One geometry column for each of the three tables in the catalog, each with its spatial index
    // enabled.
    EXPECT_EQ(stock.integer("SELECT COUNT(*) FROM geometry_columns WHERE srid=3857 AND spatial_index_enabled=1"), 3);
    // All three shapes of layer 2 lie between -1 and 11, well inside the search frame, so the
    // index must find each of them. An index that was registered but left empty would give 0.
    EXPECT_EQ(stock.integer("SELECT COUNT(*) FROM CIF_1_Layer_2 WHERE ST_IsValid(geometry)=1 AND ROWID IN "
                            "(SELECT ROWID FROM SpatialIndex WHERE f_table_name='CIF_1_Layer_2' AND "
                            "search_frame=BuildMbr(-100,-100,100,100))"),
              3);
    EXPECT_EQ(stock.text("SELECT sourcePath FROM CIFImport"), (dir / "input.cif").string());
}
