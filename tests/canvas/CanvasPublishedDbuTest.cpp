// A published GDS opens in a view under the publication's database unit,
// whatever the file's unit is: the record carries the file's unit, and the
// picometre geometry of the sidecar stays whole multiples of it.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>

#include "CanvasHostTestSupport.h"
#include "GdsTestWriter.h"
#include "TestSupport.h"
#include "display/KLayoutDisplaySource.h"
#include "publish/PublishedGds.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"
#include "sidecar/SidecarReader.h"
#include "utils/SqliteStatement.h"

namespace {

namespace fs = std::filesystem;

// TOP holds a rectangle at odd database units and places LEAF at (7, 3).
std::string unitFile(double userUnits, double metres) {
    // Coordinates are whole database units, so the same integers scale with the unit: the
    // rectangle's top edge at 5 lies at 5000 pm for a 1 nm unit and at 2500 pm for 0.5 nm.
    return tvtest::GdsTestWriter("LIB", userUnits, metres)
        .beginStructure("LEAF")
        .boundary(1, 0, {{0, 0}, {3, 0}, {0, 3}})
        .endStructure()
        .beginStructure("TOP")
        .boundary(2, 0, {{1, 1}, {3, 1}, {3, 5}, {1, 5}})
        .sref("LEAF", {7, 3})
        .endStructure()
        .finish();
}

// Gives the first column of the first row and ignores further rows. A query that fails or finds
// nothing gives -1, which no expected value here equals, since those are all positive.
std::int64_t single(const fs::path& database, const std::string& sql) {
    sqlite3* db = nullptr;
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns without a value and so
    // needs a void function.
    EXPECT_EQ(sqlite3_open_v2(database.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::int64_t value = -1;
    {
        // The inner block ends the statement's life before sqlite3_close, which refuses with
        // SQLITE_BUSY while a prepared statement is still open.
        SqliteStatement statement(db, sql);
        if (statement.ok() && statement.step() == SQLITE_ROW) value = statement.int64(0);
    }
    sqlite3_close(db);
    return value;
}

TEST(CanvasPublishedDbu, APublishedFileOpensUnderItsOwnDatabaseUnit) {
    hosttest::app();
    struct Case {
        const char* name;
        double userUnits;
        double metres;
        std::int64_t dbuPm;
    };
    // In each case the user unit is one micrometre (metres / userUnits = 1e-6), and dbuPm is
    // metres times 1e12: 5e-10 m gives 500.
    const Case cases[] = {
        {"1 nm", 1e-3, 1e-9, 1000},
        {"0.5 nm", 5e-4, 5e-10, 500},
        {"10 nm", 1e-2, 1e-8, 10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared ahead of the host and the other objects of the case, so it is destroyed after
        // them.
        tvtest::DataRoot root;
        const fs::path file = root.path() / "unit.gds";
        tvtest::writeGdsFile(file, unitFile(c.userUnits, c.metres));
        const tvtest::PublishedGds published = tvtest::publishGds(file, "TOP");
        ASSERT_TRUE(published.published()) << published.state.resultText;

        const SidecarSourceProfile profile = readSidecarSourceProfile(published.database.string());
        ASSERT_TRUE(profile.ok) << profile.message;
        EXPECT_EQ(profile.dbuPm, c.dbuPm);
        // Layer 2 holds only TOP's rectangle, from (1, 1) to (3, 5). With a 0.5 nm unit its left
        // edge is 500 pm, its top 2500 pm, and LEAF's x offset 3500 pm.
        EXPECT_EQ(single(published.database, "SELECT bboxMinX FROM local_shapes WHERE layer = 2;"), c.dbuPm);
        EXPECT_EQ(single(published.database, "SELECT bboxMaxY FROM local_shapes WHERE layer = 2;"), 5 * c.dbuPm);
        EXPECT_EQ(single(published.database, "SELECT dxPm FROM instances;"), 7 * c.dbuPm);

        KLayoutDisplaySourceRequest request;
        request.sourceKind = "gds";
        request.sourcePath = QString::fromStdString(file.string());
        request.databasePath = QString::fromStdString(published.database.string());
        const KLayoutDisplaySourceResult source = buildKLayoutDisplaySource(request);
        ASSERT_TRUE(source.ok) << source.message.toStdString();
        EXPECT_EQ(source.dbuPm, c.dbuPm);

        hosttest::HostPtr host = hosttest::makeHost();
        KLayoutGdsLoadRequest load;
        load.path = file.string();
        load.topCellName = profile.topCellName;
        // The profile keeps the hash as hex text, while the load request takes the raw bytes.
        load.sourceHash = QByteArray::fromHex(QByteArray::fromStdString(profile.sourceHash));
        // The unit comes from the display source, not from the case table, so the load is checked
        // against what the publication recorded.
        load.expectedDbuPm = source.dbuPm;
        const KLayoutGdsLoadResult loaded = host->loadGdsFile(load);
        ASSERT_TRUE(loaded.ok) << loaded.message.toStdString();
        EXPECT_TRUE(host->layoutDbuMatches(source.dbuPm));

        SidecarProjection projection = loadSidecarProjection(published.database.string(), [] { return false; });
        ASSERT_TRUE(projection.ok) << projection.message;
        host->bindDocument(&projection.document,
                           std::make_shared<const KLayoutSourceIdentityIndex>(projection.document), false);
        EXPECT_TRUE(host->hostSideRecord().identityAligned);
    }
}

// A unit below half a picometre has no picometre record: the publication
// fails instead of writing a record no reader takes.
TEST(CanvasPublishedDbu, AUnitBelowAPicometreIsNotPublished) {
    tvtest::DataRoot root;
    const fs::path file = root.path() / "tiny.gds";
    // 1e-13 m is 0.1 pm, and 1e-7 keeps the user unit at one micrometre as in the cases above.
    tvtest::writeGdsFile(file, unitFile(1e-7, 1e-13));
    const tvtest::PublishedGds published = tvtest::publishGds(file, "TOP");
    EXPECT_FALSE(published.published());
    // Checked besides published(), so a run that reports completion without a publication fails
    // too.
    EXPECT_NE(published.state.stage, ImportStage::Completed) << published.state.resultText;
}

}  // namespace
