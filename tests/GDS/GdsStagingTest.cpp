/*
 * Stages tiny generated GDSII streams and checks the behaviour around the writing: which inputs
 * are refused and with what text, and what remains on disk and in the reader afterwards. The
 * fixture writes a source below a data root and creates a reader on it; a test may then alter the
 * reader's state, its sidecar or the folders before it calls persistStaging. A reader stages once
 * and has to be re-armed with resetPersistence, which is refused while layer writers are open.
 * Failures carry their text in resultText, cancellations in detail.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "GDS/GDSReader.h"
#include "GDS/LayoutBusinessSidecar.h"
#include "GDS/PreparedLayoutGeometry.h"
#include "GdsTestWriter.h"
#include "TestSupport.h"
#include "db/TarveloShapes.h"

namespace {

using tvtest::GdsPoint;
using tvtest::GdsTestWriter;
namespace fs = std::filesystem;

// Four corners, without repeating the first one at the end.
const std::vector<GdsPoint> kSquare = {{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}};

// TOP places SUB once; neither holds a polygon, so a staging needs no
// written shape rows to bind.
std::string emptyHierarchy() {
    // SUB is referenced, which leaves TOP as the single root, while the closure still has two
    // cells. The sidecar cases need that second cell to remove, rename or wrongly select.
    GdsTestWriter gds;
    gds.beginStructure("SUB").endStructure();
    gds.beginStructure("TOP").sref("SUB", {0, 0}).endStructure();
    return gds.finish();
}

// Neither cell references the other, so both are roots and a staging has no single one to choose.
std::string twoTops() {
    GdsTestWriter gds;
    gds.beginStructure("A").boundary(1, 0, kSquare).endStructure();
    gds.beginStructure("B").boundary(1, 0, kSquare).endStructure();
    return gds.finish();
}

class GdsStaging : public ::testing::Test {
protected:
    // The file name matters as well as the bytes, since the name of the database is taken from it:
    // chip.gds is staged for chip.db.
    std::unique_ptr<GDSReader> read(const std::string& bytes, const std::string& fileName = "chip.gds") {
        const fs::path path = root_.path() / "sources" / fileName;
        fs::create_directories(path.parent_path());
        tvtest::writeGdsFile(path, bytes);
        std::unique_ptr<GDSReader> reader = GDSReader::create(path.wstring().c_str(), nullptr, {});
        // Makes sure that a later refusal comes from the staging and not from a stream that could
        // not be read.
        EXPECT_FALSE(reader->failed);
        return reader;
    }

    // Prepares TOP's native layout and lets `change` alter a copy of its sidecar.
    std::unique_ptr<GDSReader> readWithSidecar(const std::function<void(LayoutBusinessSidecarV2&)>& change) {
        std::unique_ptr<GDSReader> reader = read(emptyHierarchy());
        EXPECT_EQ(reader->prepareNativeLayout("task-1", "reader-1", 1, "TOP").code, 0);
        // The change is made on a copy, which then replaces the reader's pointer. Since the native
        // layout has already been prepared from a valid source, the altered sidecar is what the
        // following staging trips over.
        auto copy = std::make_shared<LayoutBusinessSidecarV2>(*reader->nativeSidecar);
        change(*copy);
        reader->nativeSidecar = copy;
        return reader;
    }

    fs::path dbDir() const { return root_.path() / "db"; }
    fs::path stagingRoot() const { return dbDir() / ".gds-staging"; }

    // The full shape of a failure: 100 percent, an empty detail, the message in resultText, and
    // neither outputs nor bindings.
    static void expectFailed(const GdsStagingResult& result, const std::string& message) {
        EXPECT_EQ(result.status.stage, ImportStage::Failed);
        EXPECT_EQ(result.status.percent, 100.0);
        EXPECT_EQ(result.status.detail, "");
        EXPECT_EQ(result.status.resultText, message);
        EXPECT_TRUE(result.outputs.empty());
        EXPECT_TRUE(result.bindings.empty());
    }

    tvtest::DataRoot root_;
    // Needs root_ to be declared before it, because its value is built from root_.path().
    tvtest::ScopedEnv log_{"TARVELO_IMPORT_LOG_FILE", (root_.path() / "import.log").string()};
};

TEST_F(GdsStaging, RefusalsBeforeTheTaskFolderChangeNothingOnDisk) {
    const std::string multiTop = "multi-top GDS persistence requires an explicit selected root";
    // The reader is given as a function so that its source file is written when the case runs. All
    // cases share one data root, and building the readers up front would let them overwrite each
    // other's chip.gds.
    struct Case {
        const char* name;
        std::function<std::unique_ptr<GDSReader>()> reader;
        std::string taskId;
        std::string message;
    };
    const auto twoTopReader = [&] { return read(twoTops()); };
    std::vector<Case> cases = {
        {"staged before", [&] {
             auto reader = read(emptyHierarchy());
             // Sets the flag directly, which stands for an earlier staging without creating any
             // folder that would spoil the check on disk.
             reader->persistenceStarted = true;
             return reader;
         }, "gds_1_1", "GDS reader persistence may only run once"},
        {"no cells", [&] { return read(GdsTestWriter().finish()); }, "gds_1_1",
         "GDS source has no root for complete-library audit"},
        {"two tops, no native layout", twoTopReader, "gds_1_1", multiTop},
        {"96 letters and digits pass", twoTopReader, std::string(95, 'a') + "9", multiTop},
        {"source gone before the audit", [&] {
             // The stream was read before the file disappears, so creating the reader succeeds and
             // the refusal comes when the audit needs the source again.
             auto reader = read(emptyHierarchy(), "gone.gds");
             fs::remove(root_.path() / "sources" / "gone.gds");
             return reader;
         }, "gds_1_1", "GDS source identity is unavailable for audit"},
        {"native build refused", [&] {
             // A path element is enough: the stream reads without error, but the native build
             // turns it down, and its message is passed on.
             GdsTestWriter gds;
             gds.beginStructure("TOP").path(1, 0, {{0, 0}, {100, 0}}, 10).endStructure();
             return read(gds.finish());
         }, "gds_1_1", "GDS library contains an unsupported path or label element"},
        {"active root differs from the selected root",
         [&] { return readWithSidecar([](LayoutBusinessSidecarV2& s) { s.activeRootName = "SUB"; }); }, "gds_1_1",
         "GDS staging has no valid frozen selected root"},
        {"a closure cell listed twice",
         [&] {
             // The closure has two cells, so the extra entry repeats a name already seen. It is
             // reported as an invalid identity, not as an incomplete closure, which is the message
             // for an entry too few.
             return readWithSidecar([](LayoutBusinessSidecarV2& s) {
                 s.cellIdentities.push_back(s.cellIdentities.front());
             });
         },
         "gds_1_1", "GDS selected-root sidecar Cell identity is invalid"},
        {"a nameless sidecar cell",
         [&] { return readWithSidecar([](LayoutBusinessSidecarV2& s) { s.cellIdentities.back().cellName.clear(); }); },
         "gds_1_1", "GDS selected-root sidecar Cell identity is invalid"},
        {"a closure cell missing",
         [&] { return readWithSidecar([](LayoutBusinessSidecarV2& s) { s.cellIdentities.pop_back(); }); }, "gds_1_1",
         "GDS selected-root sidecar Cell closure is incomplete"},
    };
    // The id becomes a folder name, so separators and dots are refused wherever they stand: "a.b"
    // fails just as ".." does.
    for (const char* id : {"", ".", "..", "/", "a b", "a.b", "a/b", "..\\x"}) {
        cases.push_back({"task id", [&] { return read(emptyHierarchy()); }, id, "invalid GDS staging task identity"});
    }
    // Marks the upper limit together with the 96-byte case above, which passes the id check and
    // gets as far as the multi-top refusal. One byte more is stopped at the id.
    cases.push_back({"97 bytes", [&] { return read(emptyHierarchy()); }, std::string(97, 'a'),
                     "invalid GDS staging task identity"});

    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " [" + c.taskId + "]");
        const std::unique_ptr<GDSReader> reader = c.reader();
        expectFailed(reader->persistStaging(c.taskId), c.message);
        // Not even the staging root may exist. Since no case creates it, the check stays
        // meaningful for the ones that follow in the same data root.
        EXPECT_FALSE(fs::exists(stagingRoot()));
    }
}

TEST_F(GdsStaging, TaskFolderChecks) {
    // An existing task folder keeps its contents.
    {
        const std::unique_ptr<GDSReader> reader = read(emptyHierarchy());
        fs::create_directories(stagingRoot() / "gds_1_1");
        tvtest::writeFile(stagingRoot() / "gds_1_1" / "keep", "x");
        expectFailed(reader->persistStaging("gds_1_1"), "GDS staging task directory is unavailable");
        EXPECT_EQ(tvtest::readFile(stagingRoot() / "gds_1_1" / "keep"), "x");
        // The next block puts a link at this very path, so the folder has to be gone.
        fs::remove_all(stagingRoot());
    }
    // A staging root that is a link: nothing is made below it.
    {
        const std::unique_ptr<GDSReader> reader = read(emptyHierarchy());
        fs::create_directories(root_.path() / "elsewhere");
        fs::create_directory_symlink(root_.path() / "elsewhere", stagingRoot());
        expectFailed(reader->persistStaging("gds_1_1"), "GDS staging path contains a reparse point");
        EXPECT_TRUE(fs::is_empty(root_.path() / "elsewhere"));
        // Removes the link itself and leaves its target alone. If it stayed, the names tested
        // below would be refused because of the link and never reach the mapping check.
        fs::remove(stagingRoot());
    }
    // A source named after the index database would replace the index on
    // publication.
    for (const char* name : {"DBIndex.gds", "dbindex.gds"}) {
        SCOPED_TRACE(name);
        const std::unique_ptr<GDSReader> reader = read(emptyHierarchy(), name);
        // Both spellings are refused, so the comparison with the index database has to ignore
        // case.
        expectFailed(reader->persistStaging("gds_1_1"), "invalid or colliding GDS staging output mapping");
        // This refusal comes after the staging root was made: the root stays, but no task folder
        // is left in it. The second name finds the root already there.
        EXPECT_TRUE(fs::is_empty(stagingRoot()));
    }
}

TEST_F(GdsStaging, StagesIntoTheTaskFolderUnderANeutralName) {
    const std::unique_ptr<GDSReader> reader = read(emptyHierarchy());
    // Status 1 is the answer before any staging; there is no sidecar to check yet.
    EXPECT_EQ(reader->checkProvisionalBinding("gds_1_1").status, 1);
    EXPECT_EQ(reader->checkProvisionalBinding("gds_1_1").message, "no provisional layout business sidecar exists");

    const GdsStagingResult result = reader->persistStaging("gds_1_1");
    ASSERT_EQ(result.status.stage, ImportStage::WritingDatabase) << result.status.resultText;
    EXPECT_EQ(result.status.percent, 100.0);
    EXPECT_EQ(result.status.detail, "GDS staging prepared");
    ASSERT_EQ(result.outputs.size(), 1u);
    const GdsStagedOutput& output = result.outputs.front();
    EXPECT_EQ(output.databaseName, "chip");
    EXPECT_EQ(fs::path(output.stagingPath), stagingRoot() / "gds_1_1" / "target-0.db");
    EXPECT_EQ(fs::path(output.finalPath), dbDir() / "chip.db");
    EXPECT_EQ(output.tableBaseName, "Orig");
    EXPECT_EQ(output.topCellName, "TOP");
    EXPECT_EQ(output.sourceHash, reader->sourceSha256Hex);
    EXPECT_EQ(output.cellCount, 2);
    EXPECT_TRUE(fs::exists(output.stagingPath));
    // Staging prepares the file beside its destination and must not touch the final path.
    EXPECT_FALSE(fs::exists(output.finalPath));
    // Relative to the db folder and without the extension: this name and ".db" together give the
    // stagingPath checked above.
    EXPECT_EQ(reader->publishGroups.front().stagedDatabaseName, ".gds-staging/gds_1_1/target-0");
    ASSERT_NE(reader->provisionalSidecar(), nullptr);

    // Run once: a second staging is refused until the reader is re-armed.
    expectFailed(reader->persistStaging("gds_1_2"), "GDS reader persistence may only run once");
    EXPECT_FALSE(fs::exists(stagingRoot() / "gds_1_2"));

    // Drops the provisional and the bound sidecar but keeps the native one. The next staging takes
    // a new id because the folder of gds_1_1 is still on disk.
    ASSERT_TRUE(reader->resetPersistence());
    EXPECT_EQ(reader->provisionalSidecar(), nullptr);
    EXPECT_EQ(reader->boundSidecar, nullptr);
    EXPECT_NE(reader->nativeSidecar, nullptr);
    EXPECT_EQ(reader->persistStaging("gds_1_2").status.stage, ImportStage::WritingDatabase);
}

TEST_F(GdsStaging, PromotionPreparerRefusalAndCancellation) {
    struct Case {
        const char* name;
        GDSReader::PromotionPreparer preparer;
        // Selects the field that holds the text as well as the expected stage; see the comparison
        // in the loop.
        int stage;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"refused without a reason", [](auto, std::string&, std::string&) { return false; }, ImportStage::Failed,
         "GDS promotion preparation was rejected"},
        {"refused with a reason",
         [](auto, std::string&, std::string& error) {
             error = "tab closed";
             return false;
         },
         ImportStage::Failed, "tab closed"},
        {"given up by the GUI side",
         [](auto, std::string&, std::string&) -> bool { throw GDSReader::PromotionPreparationCancelled{}; },
         ImportStage::Cancelled, "GDS promotion preparation cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<GDSReader> reader = read(emptyHierarchy());
        std::shared_ptr<const LayoutBusinessSidecarV2> offered;
        // Wraps the preparer of the case to keep hold of the sidecar it is offered. Both strings
        // must arrive empty, otherwise a refusal without a reason could not be told from one with
        // a reason.
        reader->setPromotionPreparer([&](std::shared_ptr<const LayoutBusinessSidecarV2> sidecar, std::string& ticket,
                                         std::string& error) {
            offered = sidecar;
            EXPECT_TRUE(ticket.empty() && error.empty());
            return c.preparer(sidecar, ticket, error);
        });
        // All cases can share this task id, as each of them has to end with its folder removed.
        const GdsStagingResult result = reader->persistStaging("gds_1_1");
        EXPECT_EQ(result.status.stage, c.stage);
        EXPECT_EQ(c.stage == ImportStage::Failed ? result.status.resultText : result.status.detail, c.text);
        EXPECT_TRUE(result.outputs.empty());
        EXPECT_FALSE(fs::exists(stagingRoot() / "gds_1_1"));
        // The provisional sidecar stays in the reader.
        EXPECT_NE(offered, nullptr);
        // Compares pointers: the reader still holds the very object that was offered, not an equal
        // copy.
        EXPECT_EQ(reader->provisionalSidecar(), offered);
    }
}

TEST_F(GdsStaging, AWriteThatFailsRemovesTheTaskFolder) {
    const std::unique_ptr<GDSReader> reader = read(emptyHierarchy());
    reader->sourceSha256Hex.clear();  // the write refuses a source without its identity
    expectFailed(reader->persistStaging("gds_1_1"), "GDS staging persistence failed");
    // Here the reader itself is marked as failed, and the result carries a general message instead
    // of a specific reason.
    EXPECT_TRUE(reader->failed);
    EXPECT_TRUE(fs::is_empty(stagingRoot()));
}

TEST_F(GdsStaging, ResetIsRefusedWhileWritersAreOpen) {
    const std::unique_ptr<GDSReader> reader = read(emptyHierarchy());
    reader->persistenceStarted = true;
    // A real writer on a file of its own stands for a staging that has not closed its tables.
    reader->layerWriters[GdsLayerKey{"Orig", 1, 0}] =
        std::make_unique<TarveloShapes>("chip", "Orig_Layer_1", (root_.path() / "open.db").string());
    EXPECT_FALSE(reader->resetPersistence());
    // The refused reset must not have cleared the flag, so staging is still blocked.
    expectFailed(reader->persistStaging("gds_1_1"), "GDS reader persistence may only run once");
    // Destroying the writer takes away the obstacle, and the same reset then succeeds and clears
    // the flag.
    reader->layerWriters.clear();
    EXPECT_TRUE(reader->resetPersistence());
    EXPECT_FALSE(reader->persistenceStarted);
}

}  // namespace
