// The open coordinator with the real display-source builder on fixture
// databases: a standard table and a written cut result come back with a
// prepared display holding every row, and a GDS-backed database whose
// identity is published on another thread while the tab waits ends with the
// sidecar document.
#include <gtest/gtest.h>

#include <QCryptographicHash>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "GDS/KLayoutStableSourceLease.h"
#include "OpenCoordinatorTestSupport.h"
#include "TabOpenFixtures.h"
#include "TestSupport.h"
#include "sidecar/SidecarFixture.h"
#include "sidecar/SidecarReader.h"

namespace {

namespace fs = std::filesystem;
using namespace opentest;

QString q(const fs::path& path) { return QString::fromStdString(path.string()); }

// Adds up the shapes on each layer of cell 0 alone, so it equals the row count only when the build
// put the whole table into that one cell. The layout is dereferenced unchecked: assert that it is
// set before calling.
std::size_t nativeShapeCount(const KLayoutPreparedDisplay& display) {
    std::size_t count = 0;
    for (const auto& [layer, shapes] : display.layout->cell(0).layer_shapes()) count += shapes.size();
    return count;
}

// Runs both table kinds through the real builder and follows the rows three ways: into the
// document, past the caller's visitor and into the native layout. The counts must agree, 20 for
// the graph table and 12 for the cut result.
TEST(OpenCoordinatorEndToEnd, TablesComeBackWithAPreparedDisplayOfEveryRow) {
    app();
    tvtest::TempDir dir;
    const fs::path graph = dir / "chip.db";
    tvtest::writeGraphDatabase(graph, tvtest::flatLayout(40));  // 20 squares on layer 1
    const fs::path cut = tabtest::writeCutResult(dir.path(), 12);
    struct Case {
        const char* kind;
        fs::path database;
        const char* table;
        std::size_t rows;
    };
    const Case cases[] = {{"db", graph, "chip_Layer_1", 20}, {"cut_result", cut, "chip_Layer_1_cut", 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        KLayoutDisplaySourceRequest request;
        request.sourceKind = c.kind;
        request.sourcePath = q(c.database);
        request.databasePath = q(c.database);
        request.cellName = "TOP";
        request.tableName = c.table;
        request.layer = 1;
        request.coordinateUnitPm = 1000;
        // Atomic because the shapes are visited on the worker while this thread turns the event
        // loop.
        std::atomic<int> visited{0};
        request.shapeVisitor = [&visited](const DisplayShapeId&, const DisplayShapeGeometry&) {
            ++visited;
            return true;
        };
        ShapeDialogOpenCoordinator coordinator;
        Calls calls;
        const std::uint64_t generation = coordinator.start(request, calls.onResult(), calls.onProgress());
        ASSERT_TRUE(spinUntil([&] { return !calls.results.empty(); }));
        const KLayoutDisplaySourceResult& result = calls.results[0].second;
        ASSERT_TRUE(result.ok) << result.message.toStdString();
        EXPECT_EQ(result.shapePartCount, static_cast<std::int64_t>(c.rows));
        EXPECT_EQ(result.document.shapeCount(), c.rows);
        EXPECT_EQ(visited.load(), static_cast<int>(c.rows)) << "the caller's own visitor still sees every shape";
        // The prepared display does not travel in the result: the coordinator holds it under the
        // open's generation until it is taken.
        const auto prepared = coordinator.takePreparedState(generation);
        ASSERT_NE(prepared, nullptr);
        EXPECT_TRUE(prepared->ok);
        ASSERT_NE(prepared->layout, nullptr);
        EXPECT_EQ(prepared->scratch, nullptr);
        EXPECT_EQ(nativeShapeCount(*prepared), c.rows);
        // Compares the pointers: the display and the result must share one index object, not hold
        // two equal ones.
        EXPECT_EQ(prepared->identityIndex, result.identityIndex);
        // Progress of other stages is mixed in, so one determinate row report anywhere is enough.
        // Only the start of the text is compared, since the counts follow it.
        bool rowsReported = false;
        for (const auto& [g, snapshot] : calls.progress) {
            rowsReported = rowsReported || (snapshot.determinate && snapshot.text.startsWith("正在读取并构建 KLayout 图形："));
        }
        EXPECT_TRUE(rowsReported);
    }
}

std::string sha256Hex(const std::string& bytes) {
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().toStdString();
}

// Two phases with one generation: start answers with the GDS display while the identity is
// missing, then startDisplaySource retries the projection until the other thread has published the
// hash.
TEST(OpenCoordinatorEndToEnd, TheIdentityWaitEndsWithThePublishedSidecarDocument) {
    app();
    tvtest::TempDir dir;
    const fs::path gds = dir / "chip.gds";
    const fs::path database = dir / "chip.db";
    const std::string bytes = "GDS bytes stand-in: the checks hash the file, they do not parse it";
    tvtest::writeFile(gds, bytes);
    // Published through a staged file moved over the database, as the import does.
    const auto publish = [&](const std::string& hash) {
        // The staged file lies in the database's own directory, so the rename stays on one file
        // system and swaps the whole file. A retry that opens the path meets the old database or
        // the new one, not a half-written one.
        tvtest::GraphLayout layout = tvtest::hierarchyLayout();
        layout.sourcePath = canonicalSourcePath(q(gds)).toStdString();
        layout.sourceHash = hash;
        tvtest::writeGraphDatabase(dir / "staged.db", layout, {.shapeTables = false});
        fs::rename(dir / "staged.db", database);
    };
    publish("");  // the import has not written the identity yet

    KLayoutDisplaySourceRequest request;
    request.sourceKind = "gds";
    request.sourcePath = q(gds);
    request.databasePath = q(database);
    request.allowIdentityWait = true;

    ShapeDialogOpenCoordinator coordinator;
    // Up to 600 retries 20 ms apart, about 12 seconds of waiting in place of the production limit.
    coordinator.setIdentityWaitForTest(600, 20);
    Calls calls;
    const std::uint64_t generation = coordinator.start(request, calls.onResult(), calls.onProgress());
    ASSERT_TRUE(spinUntil([&] { return !calls.results.empty(); }));
    // A copy, not a reference: calls is reset below, and this result is what the second phase
    // starts from.
    KLayoutDisplaySourceResult shown = calls.results[0].second;
    ASSERT_TRUE(shown.ok) << shown.message.toStdString();
    EXPECT_TRUE(shown.awaitingIdentityPublication);
    EXPECT_TRUE(shown.gdsFileDisplay);
    EXPECT_NE(shown.sourceLease, nullptr) << "the coordinator keeps the lease";
    EXPECT_EQ(coordinator.takePreparedState(generation), nullptr);

    calls = {};
    // Passes the generation of the open above, which is still the current one; an answer for a
    // replaced generation would be dropped.
    coordinator.startDisplaySource(generation, request, shown, calls.onResult(), calls.onProgress());
    // Published once a second attempt has found it missing.
    ASSERT_TRUE(spinUntil([&] { return calls.progress.size() >= 2; }));
    std::thread publication([&] { publish(sha256Hex(bytes)); });
    // The outcome is kept in a variable so that the thread is joined before the assertion. An
    // ASSERT that returned with the thread still joinable would end the process.
    const bool answered = spinUntil([&] { return !calls.results.empty(); });
    publication.join();
    ASSERT_TRUE(answered);
    ASSERT_EQ(calls.results.size(), 1u);
    const KLayoutDisplaySourceResult& projected = calls.results[0].second;
    ASSERT_TRUE(projected.ok) << projected.message.toStdString();
    EXPECT_FALSE(projected.awaitingIdentityPublication);
    EXPECT_FALSE(projected.needsBusinessProjection);
    // The expected document is read straight from the published database, without the coordinator,
    // so both must describe the same content.
    EXPECT_EQ(projected.document.snapshot(), loadSidecarProjection(database.string(), nullptr).document.snapshot());
    ASSERT_NE(projected.identityIndex, nullptr);
    EXPECT_TRUE(projected.identityIndex->isValid());
    // Two reports were in before the publication started, and the closing 1 of 1 makes at least
    // three.
    ASSERT_GE(calls.progress.size(), 3u) << "at least one attempt found the identity missing";
    // The text names 5 minutes even though this test shortened the wait: it does not follow the
    // configured retries.
    EXPECT_EQ(calls.progress[0].second.text, "正在等待入库完成并发布图形身份（最多 5 分钟，可关闭页面取消）");
    EXPECT_EQ(calls.progress.back().second.current, 1u);
}

}  // namespace
