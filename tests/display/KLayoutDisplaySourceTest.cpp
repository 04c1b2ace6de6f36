// The display-source builder of layout tabs: the status of every check per
// kind, the request signature, the kept lease, the business projection and
// its refusals, and the wait for a database's published identity.
#include <gtest/gtest.h>

#include <QCryptographicHash>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "GDS/KLayoutStableSourceLease.h"
#include "GeometryStoreFixtures.h"
#include "display/KLayoutDisplaySource.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"
#include "sidecar/SidecarFixture.h"
#include "sidecar/SidecarReader.h"
#include "spatialite/SqliteAuthorizerFault.h"

namespace {

namespace fs = std::filesystem;
using storetest::StoreDatabase;

// Paths go through a narrow string that QString reads as UTF-8, so a request and the value a test
// expects are built by the same conversion.
QString q(const fs::path& path) { return QString::fromStdString(path.string()); }

// Moves a file's modification time on, as a rewrite would, without opening it.
void touch(const fs::path& path) { fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(10)); }

// Pastes `row` into the statement as raw SQL, so the caller supplies all ten values in column
// order with their quotes and NULLs. The table is created only if it is absent, which lets one
// database take several rows.
void catalog(StoreDatabase& db, const std::string& row) {
    db.exec("CREATE TABLE IF NOT EXISTS tv_graph_tables(tableName TEXT, role TEXT, schemaVersion, cellName, layer, "
            "coordinateUnitPm, generation, inputContractVersion INTEGER, exposureDatabasePath, exposureGeneration);");
    db.exec("INSERT INTO tv_graph_tables VALUES(" + row + ");");
}

// "chip_Layer_1" of cell TOP, layer 1, 1000 pm, generation 5, with `rows` squares.
void standardTable(StoreDatabase& db, std::int64_t rows) {
    // Zero rows still gives a catalogued table, so a load reaches the refusal for an empty table
    // instead of the one for an absent table.
    if (rows > 0) {
        db.addSquares("chip_Layer_1", rows);
    } else {
        db.addShapeTable("chip_Layer_1", {});
    }
    // The seventh value, generation 5, is what the table test later expects back as
    // tableGeneration.
    catalog(db, "'chip_Layer_1', 'source', 1, 'TOP', 1, 1000, 5, 1, NULL, NULL");
}

// The compact cut-result table "cut" of cell TOP, layer 1.
void cutTable(StoreDatabase& db, std::int64_t rows) {
    db.exec("CREATE TABLE cut(id INTEGER PRIMARY KEY, type TEXT NOT NULL, dose REAL NOT NULL, centerX INTEGER, "
            "centerY INTEGER, radius1 REAL, radius2 REAL, orgID INTEGER, xNum INTEGER, yNum INTEGER, geometry BLOB "
            "NOT NULL);");
    // Each square has its own place: id 1 spans x 100 to 150, id 2 spans 200 to 250, so they never
    // touch. With `rows` 0 the loop does not run and the table stays empty but present.
    for (std::int64_t id = 1; id <= rows; ++id) {
        db.exec("INSERT INTO cut(id, type, dose, orgID, xNum, yNum, geometry) VALUES(" + std::to_string(id) +
                ", 'Polygon', 1.5, 7, 0, 0, GeomFromText('" + storetest::rectangleWkt(id * 100, 0, id * 100 + 50, 50) +
                "', 3857));");
    }
    // Generation 2 differs from the 5 of the standard table, so a test can tell which catalogue
    // row a result was filled from.
    catalog(db, "'cut', 'cut_result', 3, 'TOP', 1, 1000, 2, 1, '-', -1");
}

// Any kind other than exactly "db" gets the cut table, so a test that wants another spelling must
// change sourceKind afterwards. The blanks around TOP are deliberate: results are expected to
// carry the trimmed name.
KLayoutDisplaySourceRequest tableRequest(const char* kind, const fs::path& database) {
    KLayoutDisplaySourceRequest request;
    request.sourceKind = kind;
    request.sourcePath = q(database);
    request.databasePath = q(database);
    request.cellName = " TOP ";
    request.tableName = std::string(kind) == "db" ? "chip_Layer_1" : "cut";
    request.layer = 1;
    request.coordinateUnitPm = 1000;
    return request;
}

// Uses EXPECT checks, so a mismatch is recorded and the calling test goes on. Failures are
// reported at these lines, which is why the looping tests set a SCOPED_TRACE to name the case at
// hand.
void expectFailure(const KLayoutDisplaySourceResult& result, int status, const QString& message) {
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.status, status);
    EXPECT_EQ(result.message, message);
}

// Runs both table kinds through the same checks, in order of rising status, then through one
// successful load. The kinds differ only in their texts, table and generation.
TEST(KLayoutDisplaySource, TableKindsStatusByCheck) {
    struct Texts {
        const char* kind;
        QString missing, unreadable, changed, empty;
    };
    const std::vector<Texts> kinds = {
        {"db", "加载失败：缺少标准图形数据库文件。", "加载失败：标准图形数据库不存在或无法读取。",
         "加载失败：标准图形数据库在检查期间发生变化。", "加载失败：标准图形表为空，没有可显示的图形。"},
        {"cut_result", "加载失败：切割结果缺少数据库文件。请重新执行切割。",
         "加载失败：切割结果数据库不存在或无法读取。请重新执行切割。",
         "加载失败：切割结果数据库在检查期间发生变化。",
         "加载失败：切割结果为空，没有可显示的图形。请检查切割区域和切割参数。"}};
    for (const Texts& texts : kinds) {
        SCOPED_TRACE(texts.kind);
        const bool standard = std::string(texts.kind) == "db";
        StoreDatabase filled;
        StoreDatabase empty;
        standard ? standardTable(filled, 3) : cutTable(filled, 3);
        standard ? standardTable(empty, 0) : cutTable(empty, 0);
        // Kept unchanged. The checks below start again from a copy, so that a field spoiled for
        // one of them does not leak into the next.
        const KLayoutDisplaySourceRequest base = tableRequest(texts.kind, filled.path());

        KLayoutDisplaySourceRequest request = base;
        // A path of blanks only counts as no path at all and gives status 2, whereas a path that
        // names nothing, or names a folder, gives status 3.
        request.databasePath = "  ";
        expectFailure(buildKLayoutDisplaySource(request), 2, texts.missing);
        request.databasePath = q(filled.path().parent_path() / "absent.db");
        expectFailure(buildKLayoutDisplaySource(request), 3, texts.unreadable);
        request.databasePath = q(filled.path().parent_path());
        expectFailure(buildKLayoutDisplaySource(request), 3, texts.unreadable);

        request = base;
        request.tableName = "absent";
        KLayoutDisplaySourceResult result = buildKLayoutDisplaySource(request);
        // The wording after the common prefix is left open here; the test asks only that some
        // reason follows it.
        EXPECT_EQ(result.status, 4);
        EXPECT_TRUE(result.message.startsWith("加载失败：")) << result.message.toStdString();
        EXPECT_GT(result.message.size(), QString("加载失败：").size());

        request = base;
        // The callback runs in the middle of the load, so the file's modification time moves after
        // loading has begun. The data stay the same: the time alone has to be enough for the
        // refusal.
        request.progress = [&](std::int64_t, std::int64_t) { touch(filled.path()); };
        expectFailure(buildKLayoutDisplaySource(request), 4, texts.changed);

        // The loader's own refusal, behind the common prefix.
        expectFailure(buildKLayoutDisplaySource(tableRequest(texts.kind, empty.path())), 4, texts.empty);

        std::int64_t visited = 0;
        request = base;
        // Odd case and blanks must be accepted, and the result must still name the kind in its
        // plain form: " DB " comes back as "db".
        request.sourceKind = standard ? " DB " : "Cut_Result";
        // Counts the shapes and returns true at every call, since the count is at least 1 once
        // raised. The total must equal the three rows stored.
        request.shapeVisitor = [&](const DisplayShapeId&, const DisplayShapeGeometry&) { return ++visited > 0; };
        result = buildKLayoutDisplaySource(request);
        ASSERT_TRUE(result.ok) << result.message.toStdString();
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(visited, 3);
        EXPECT_EQ(result.document.shapeCount(), 3u);
        EXPECT_TRUE(result.prepareNativeDisplay);
        EXPECT_FALSE(result.gdsFileDisplay);
        ASSERT_NE(result.identityIndex, nullptr);
        EXPECT_TRUE(result.identityIndex->isValid());
        EXPECT_EQ(result.sourceKind, texts.kind);
        EXPECT_EQ(result.cellName, "TOP");
        EXPECT_EQ(result.tableName, base.tableName);
        EXPECT_EQ(result.layer, 1);
        // Comes from the catalogue rows written by standardTable and cutTable, 5 and 2.
        EXPECT_EQ(result.tableGeneration, standard ? 5 : 2);
        EXPECT_EQ(result.dbuPm, 1000);
        EXPECT_EQ(result.databasePath, canonicalSourcePath(q(filled.path())));
        // Computed again after the load. The two agree only while the file is left alone in
        // between; the earlier touch came before this request was built.
        EXPECT_EQ(result.requestSignature, buildDisplaySourceSignature(request));
    }
    // Every path is left unset, yet the answer is status 1 and not the 2 of a missing path, so the
    // kind is judged first.
    KLayoutDisplaySourceRequest other;
    other.sourceKind = "edb";
    expectFailure(buildKLayoutDisplaySource(other), 1,
                  "加载失败：当前仅支持可读取的 GDS 源文件，数据库图形直接显示功能尚未开放。");
}

// Gives lower-case digits. A result's sourceSha256Hex is upper case, so a comparison with it has
// to convert first.
std::string sha256Hex(const std::string& bytes) {
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().toStdString();
}

// A GDS file and a graph database published from it (the sidecar fixture's
// hierarchy layout, top cell TOP), in a folder of their own.
struct PublishedGds {
    // Must stay the first member: the two paths below are initialised from it in order of
    // declaration. It is also destroyed last, after everything that refers to the folder.
    tvtest::TempDir dir;
    fs::path gds = dir / "chip.gds";
    fs::path database = dir / "chip.db";
    std::string bytes = "GDS bytes stand-in: the checks never parse the file";

    // The GDS file is written before publishing, so its path is made canonical while the file
    // exists.
    PublishedGds() {
        tvtest::writeFile(gds, bytes);
        publish(database, sha256Hex(bytes));
    }

    // Takes the hash from the caller instead of computing it, so a test can publish a wrong,
    // malformed or empty identity while the recorded path still fits the file.
    tvtest::GraphLayout layout(const std::string& hash) const {
        tvtest::GraphLayout layout = tvtest::hierarchyLayout();
        layout.sourcePath = canonicalSourcePath(q(gds)).toStdString();
        layout.sourceHash = hash;
        return layout;
    }
    void publish(const fs::path& target, const std::string& hash) const {
        tvtest::writeGraphDatabase(target, layout(hash), {.shapeTables = false});
    }
    // Writes the database beside and moves it over the published one.
    void republish(const std::string& hash) const {
        // Staging in the same folder keeps the rename within one file system, where it replaces
        // the target in one step. A thread that opens the database meanwhile finds the old file or
        // the new one, never a half-written one.
        const fs::path staged = dir / "staged.db";
        publish(staged, hash);
        fs::rename(staged, database);
    }
    // Leaves the cell name blank and the lease and wait options at their defaults; tests that
    // depend on those set them on the returned copy.
    KLayoutDisplaySourceRequest request() const {
        KLayoutDisplaySourceRequest request;
        request.sourceKind = "gds";
        request.sourcePath = q(gds);
        request.databasePath = q(database);
        return request;
    }
};

// Follows the status upwards: 2 for no path, 3 for a path that cannot be read as a file, 4 for an
// identity that does not fit, 5 for an unknown top cell. Status 4 has three texts, depending on
// whether the published hash is well formed but different, unusable or tied to another path, or
// left empty.
TEST(KLayoutDisplaySource, GdsStatusByCheck) {
    const QString mismatch = "加载失败：GDS 文件内容或路径与数据库发布身份不一致。";
    const QString changed = "加载失败：GDS 文件内容与数据库发布身份不一致：源文件已在数据库发布后更改。"
                            "请用“导入版图…”重新导入该文件并选择“替换已有数据库”。";
    const QString incomplete = "加载失败：数据库缺少完整的 GDS 发布身份，当前没有对应的入库任务。请重新导入原始 GDS。";
    struct Case {
        const char* name;
        // Runs after the fixture is published and before the build, and may spoil the files, the
        // request or both.
        std::function<void(PublishedGds&, KLayoutDisplaySourceRequest&)> arrange;
        int status;
        QString message;
    };
    const std::vector<Case> cases = {
        {"blank path", [](PublishedGds&, KLayoutDisplaySourceRequest& r) { r.sourcePath = " "; }, 2,
         "加载失败：没有可用的 GDS 源文件，请重新导入原始 GDS。"},
        {"missing file", [](PublishedGds& f, KLayoutDisplaySourceRequest&) { fs::remove(f.gds); }, 3,
         "加载失败：GDS 文件不存在或无法读取，请重新导入原始 GDS。"},
        {"a folder", [](PublishedGds& f, KLayoutDisplaySourceRequest& r) { r.sourcePath = q(f.dir.path()); }, 3,
         "加载失败：GDS 文件不存在或无法读取，请重新导入原始 GDS。"},
        {"other content under the name",
         [](PublishedGds& f, KLayoutDisplaySourceRequest&) { f.republish(sha256Hex("other bytes")); }, 4, changed},
        {"hash that is not hexadecimal",
         [](PublishedGds& f, KLayoutDisplaySourceRequest&) { f.republish(std::string(64, 'z')); }, 4, mismatch},
        {"another file with the content",
         [](PublishedGds& f, KLayoutDisplaySourceRequest& r) {
             // The copy has the same bytes and so the same hash, which leaves the path as the only
             // difference from the published identity.
             tvtest::writeFile(f.dir / "copy.gds", f.bytes);
             r.sourcePath = q(f.dir / "copy.gds");
         },
         4, mismatch},
        {"incomplete identity", [](PublishedGds& f, KLayoutDisplaySourceRequest&) { f.republish(""); }, 4, incomplete},
        {"top cell absent", [](PublishedGds&, KLayoutDisplaySourceRequest& r) { r.cellName = "CHILD"; }, 5,
         "加载失败：数据库中不存在所选顶层 Cell。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case, because some of them delete the GDS file or replace the
        // database.
        PublishedGds fixture;
        KLayoutDisplaySourceRequest request = fixture.request();
        c.arrange(fixture, request);
        expectFailure(buildKLayoutDisplaySource(request), c.status, c.message);
    }
}

TEST(KLayoutDisplaySource, GdsRefusedWhileAnotherDescriptorWrites) {
    PublishedGds fixture;
    // Nothing is written through this descriptor. Merely holding it open for writing must be
    // enough for the refusal, even though content, size and time stay as published.
    const int writer = ::open(fixture.gds.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    expectFailure(buildKLayoutDisplaySource(fixture.request()), 4,
                  "加载失败：无法稳定读取 GDS 文件，请关闭写入该文件的程序后重试。");
    ::close(writer);
    // The same request succeeds once the writer is gone, so the refusal leaves nothing behind that
    // blocks a retry.
    EXPECT_TRUE(buildKLayoutDisplaySource(fixture.request()).ok);
}

TEST(KLayoutDisplaySource, GdsUnreadableFile) {
    // Permission bits do not stop root from reading, so the build would succeed there and the
    // expectation below would fail.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    PublishedGds fixture;
    fs::permissions(fixture.gds, fs::perms::none);
    expectFailure(buildKLayoutDisplaySource(fixture.request()), 3,
                  "加载失败：GDS 文件不存在或无法读取，请重新导入原始 GDS。");
}

TEST(KLayoutDisplaySource, GdsChangedDuringTheCheck) {
    // The profile read opens the database; while it does, the GDS file moves on.
    PublishedGds fixture;
    // The hook touches the file on its first call only; `done` lives inside the closure, hence the
    // mutable lambda. It returns false each time, so its one effect is the changed time. The
    // object has to stay in scope until the build below has run.
    tvtest::SqliteAuthorizerFault fault(fixture.database, [&, done = false](int, const std::string&,
                                                                            const std::string&) mutable {
        if (!done) touch(fixture.gds);
        done = true;
        return false;
    });
    expectFailure(buildKLayoutDisplaySource(fixture.request()), 4, "加载失败：源文件或数据库在检查期间发生变化。");
}

// Checks the file's identity first without a database and then with one, each with and without
// keeping the lease.
TEST(KLayoutDisplaySource, GdsIdentityFromTheLease) {
    PublishedGds fixture;
    struct stat info {};
    ASSERT_EQ(::stat(fixture.gds.c_str(), &info), 0);
    for (const bool retain : {false, true}) {
        SCOPED_TRACE(retain);
        KLayoutDisplaySourceRequest request = fixture.request();
        request.retainSourceLease = retain;
        // With no database there is no published identity to compare with, yet the hash and file
        // numbers must still be filled in from the file itself.
        request.databasePath.clear();
        KLayoutDisplaySourceResult result = buildKLayoutDisplaySource(request);
        ASSERT_TRUE(result.ok) << result.message.toStdString();
        EXPECT_TRUE(result.gdsFileDisplay);
        EXPECT_FALSE(result.needsBusinessProjection) << "no database";
        EXPECT_EQ(result.sourcePath, canonicalSourcePath(q(fixture.gds)));
        EXPECT_EQ(result.gdsPath, result.sourcePath);
        EXPECT_EQ(result.sourceSha256.toHex().toStdString(), sha256Hex(fixture.bytes));
        // The two numbers are the device and inode that stat reports. Both sides are cast to one
        // unsigned type, so the comparison does not depend on the signedness of the fields.
        EXPECT_EQ(static_cast<std::uint64_t>(result.volumeSerial), static_cast<std::uint64_t>(info.st_dev));
        EXPECT_EQ(static_cast<std::uint64_t>(result.fileIndex), static_cast<std::uint64_t>(info.st_ino));
        EXPECT_EQ(result.sourceLease != nullptr, retain);
        if (retain) {
            EXPECT_TRUE(result.sourceLease->refersTo(result.gdsPath));
        }

        request.databasePath = q(fixture.database);
        // A blank cell name leaves the choice to the database, whose top cell must then appear in
        // the result.
        request.cellName = "  ";
        result = buildKLayoutDisplaySource(request);
        ASSERT_TRUE(result.ok) << result.message.toStdString();
        EXPECT_EQ(result.cellName, "TOP") << "the database's top cell";
        EXPECT_TRUE(result.needsBusinessProjection);
        EXPECT_FALSE(result.awaitingIdentityPublication);
        EXPECT_GT(result.sourceLayoutId, 0);
        EXPECT_EQ(result.dbuPm, readSidecarSourceProfile(fixture.database.string()).dbuPm);
        EXPECT_EQ(result.sourceSha256Hex.toStdString(), QString::fromStdString(sha256Hex(fixture.bytes)).toUpper().toStdString());
        EXPECT_EQ(result.databasePath, canonicalSourcePath(q(fixture.database)));
        // The request still holds the blank cell name while the result says TOP, so the signature
        // stands for what was asked and not for what was resolved.
        EXPECT_EQ(result.requestSignature, buildDisplaySourceSignature(request));
    }
}

TEST(KLayoutDisplaySource, Signatures) {
    PublishedGds fixture;
    KLayoutDisplaySourceRequest request;
    request.sourceKind = " GDS ";
    request.sourcePath = q(fixture.gds);
    request.cellName = " TOP ";
    request.tableName = "t ";
    request.layer = -1;
    request.coordinateUnitPm = 1000;
    EXPECT_EQ(buildDisplaySourceSignature(request),
              "gds|" + fileFingerprint(q(fixture.gds)) + "|||-1|-1|TOP|t|-1|1000");
    // Missing files still get a signature: the path with "sub/.." folded away, then -1|-1 where an
    // existing file has its own values. The folder "sub" need not exist for the folding to work.
    request.sourcePath = q(fixture.dir / "sub" / ".." / "absent.gds");
    request.databasePath = q(fixture.dir / "absent.db");
    EXPECT_EQ(buildDisplaySourceSignature(request), "gds|" + q(fixture.dir / "absent.gds") + "|-1|-1|" +
                                                        q(fixture.dir / "absent.db") + "|-1|-1|TOP|t|-1|1000");
    request.sourcePath = q(fixture.gds);
    const QString before = buildDisplaySourceSignature(request);
    // Only the modification time moves; path, size and content are the same, and the signature
    // must differ all the same.
    touch(fixture.gds);
    EXPECT_NE(buildDisplaySourceSignature(request), before);
}

// Runs both steps in sequence: the first checks the file against the database, the second takes
// that result together with the same request and fills in the document. The document must equal
// one loaded straight from the sidecar.
TEST(KLayoutDisplaySource, BusinessProjectionLoadsTheSidecarDocument) {
    PublishedGds fixture;
    const KLayoutDisplaySourceRequest request = fixture.request();
    const KLayoutDisplaySourceResult result =
        buildDisplaySourceBusinessProjection(request, buildKLayoutDisplaySource(request));
    ASSERT_TRUE(result.ok) << result.message.toStdString();
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.message.isEmpty());
    EXPECT_FALSE(result.needsBusinessProjection);
    ASSERT_NE(result.identityIndex, nullptr);
    EXPECT_TRUE(result.identityIndex->isValid());
    EXPECT_EQ(result.document.snapshot(),
              loadSidecarProjection(fixture.database.string(), nullptr).document.snapshot());
}

// Each case lets the first step succeed, then alters the files, the request or the first result
// before the second step. A result that had already failed must come back with its own status and
// message, here 3 and "earlier".
TEST(KLayoutDisplaySource, BusinessProjectionRefusals) {
    const QString mismatch = "加载失败：数据库业务投影与 GDS 发布身份不一致。";
    struct Case {
        const char* name;
        std::function<void(PublishedGds&, KLayoutDisplaySourceRequest&, KLayoutDisplaySourceResult&)> arrange;
        bool ok;
        int status;
        QString message;
    };
    const std::vector<Case> cases = {
        {"a failed first step comes back as it was",
         [](PublishedGds&, KLayoutDisplaySourceRequest&, KLayoutDisplaySourceResult& r) {
             r.ok = false;
             r.status = 3;
             r.message = "earlier";
         },
         false, 3, "earlier"},
        {"no database",
         [](PublishedGds&, KLayoutDisplaySourceRequest&, KLayoutDisplaySourceResult& r) { r.databasePath = " "; },
         false, 4, "加载失败：业务投影阶段缺少有效的源检查结果。"},
        {"nothing pending",
         [](PublishedGds&, KLayoutDisplaySourceRequest&, KLayoutDisplaySourceResult& r) {
             r.needsBusinessProjection = false;
         },
         false, 4, "加载失败：业务投影阶段缺少有效的源检查结果。"},
        {"file changed between the steps",
         [](PublishedGds& f, KLayoutDisplaySourceRequest&, KLayoutDisplaySourceResult&) { touch(f.gds); }, false, 4,
         "加载失败：源文件或数据库在业务投影期间发生变化。"},
        {"another layout id",
         [](PublishedGds&, KLayoutDisplaySourceRequest&, KLayoutDisplaySourceResult& r) { ++r.sourceLayoutId; },
         false, 4, mismatch},
        {"another top cell",
         [](PublishedGds&, KLayoutDisplaySourceRequest&, KLayoutDisplaySourceResult& r) { r.cellName = "CHILD"; },
         false, 4, mismatch},
        {"projection refused with its own message",
         [](PublishedGds& f, KLayoutDisplaySourceRequest& request, KLayoutDisplaySourceResult& r) {
             tvtest::SqliteTestConnection(f.database).exec("UPDATE shape_attrs SET dose=70000 WHERE shapeId=1;");
             // The update changed the database file, which the signature covers. Without renewing
             // it, the second step would stop at the refusal for changed files and never reach the
             // projection's own message.
             r.requestSignature = buildDisplaySourceSignature(request);
         },
         false, 4, "数据库 GDS 图形身份不完整或不唯一，请重新导入原 GDS"},
        {"projection cancelled",
         [](PublishedGds&, KLayoutDisplaySourceRequest& request, KLayoutDisplaySourceResult&) {
             // Set only after the first step is done, so the cancellation can take effect in the
             // projection alone.
             request.isCancelled = [] { return true; };
         },
         false, 4, QString::fromUtf8(kSidecarReadCancelledMessage)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PublishedGds fixture;
        KLayoutDisplaySourceRequest request = fixture.request();
        KLayoutDisplaySourceResult first = buildKLayoutDisplaySource(request);
        // An ASSERT leaves the whole test, so a fixture that fails here also skips the remaining
        // cases.
        ASSERT_TRUE(first.ok) << first.message.toStdString();
        c.arrange(fixture, request, first);
        const KLayoutDisplaySourceResult result = buildDisplaySourceBusinessProjection(request, first);
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.message, c.message);
    }
}

TEST(KLayoutDisplaySource, IdentityWaitEndsWhenThePublicationLandsOnAnotherThread) {
    PublishedGds fixture;
    fixture.republish("");  // the import has not written the identity yet
    KLayoutDisplaySourceRequest request = fixture.request();
    // Turns the refusal for an empty identity, status 4 otherwise, into a success marked as
    // awaiting publication.
    request.allowIdentityWait = true;
    const KLayoutDisplaySourceResult first = buildKLayoutDisplaySource(request);
    ASSERT_TRUE(first.ok) << first.message.toStdString();
    EXPECT_TRUE(first.needsBusinessProjection);
    EXPECT_TRUE(first.awaitingIdentityPublication);
    EXPECT_TRUE(first.gdsFileDisplay);

    const QString waiting = QString::fromUtf8(kAwaitingIdentityPublicationMessage);
    // No other thread is running yet, so this answer is certain to be the waiting one. Its status
    // stays 0 although ok is false: a caller has to recognise the wait by the message.
    KLayoutDisplaySourceResult answer = buildDisplaySourceBusinessProjection(request, first);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.message, waiting);
    EXPECT_EQ(answer.status, 0) << "status unchanged";

    // Written by the publishing thread and read by this one, hence atomic.
    std::atomic<bool> published{false};
    std::thread publication([&] {
        fixture.republish(sha256Hex(fixture.bytes));
        published = true;
    });
    // Polls until the answer is no longer the waiting message. The limit keeps a publication that
    // never lands from hanging the test: 20000 tries with 5 ms of sleep come to at least 100
    // seconds, after which the check for ok fails.
    int attempts = 0;
    do {
        // Passes the original first result every time, not the last answer. The database has been
        // replaced since that result was made, and during a wait this alone must not count as a
        // change.
        answer = buildDisplaySourceBusinessProjection(request, first);
        ++attempts;
        if (answer.message == waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (answer.message == waiting && attempts < 20000);
    // Has to come before the ASSERTs below: leaving the test with the thread still joinable would
    // end the whole process.
    publication.join();
    ASSERT_TRUE(published);
    ASSERT_TRUE(answer.ok) << answer.message.toStdString();
    EXPECT_FALSE(answer.awaitingIdentityPublication);
    EXPECT_FALSE(answer.needsBusinessProjection);
    // The first step had set this flag; the answer that ends the wait clears it.
    EXPECT_FALSE(answer.gdsFileDisplay);
    EXPECT_GT(answer.sourceLayoutId, 0);
    EXPECT_EQ(answer.document.snapshot(),
              loadSidecarProjection(fixture.database.string(), nullptr).document.snapshot());
    EXPECT_TRUE(answer.identityIndex->isValid());
}

TEST(KLayoutDisplaySource, IdentityWaitFailsWhenTheFileChangedMeanwhile) {
    PublishedGds fixture;
    fixture.republish("");
    KLayoutDisplaySourceRequest request = fixture.request();
    request.allowIdentityWait = true;
    const KLayoutDisplaySourceResult first = buildKLayoutDisplaySource(request);
    ASSERT_TRUE(first.awaitingIdentityPublication);
    // File and new publication agree with each other here, so comparing those two would find
    // nothing wrong. The refusal must come from comparing the file with what the first step saw
    // before the wait.
    tvtest::writeFile(fixture.gds, "rewritten while the import ran");
    fixture.republish(sha256Hex("rewritten while the import ran"));
    const KLayoutDisplaySourceResult answer = buildDisplaySourceBusinessProjection(request, first);
    EXPECT_FALSE(answer.ok);
    // The wait is over for good: the answer is a plain failure and not another request to try
    // again.
    EXPECT_FALSE(answer.awaitingIdentityPublication);
    EXPECT_EQ(answer.message, "加载失败：等待入库期间 GDS 文件发生变化。");

    // Without the wait the same incomplete database is refused at once.
    fixture.republish("");
    request.allowIdentityWait = false;
    EXPECT_EQ(buildKLayoutDisplaySource(request).status, 4);
}

}  // namespace
