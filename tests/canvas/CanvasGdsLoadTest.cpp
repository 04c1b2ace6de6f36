// GDS files read straight into a host's view, documents bound to what it
// shows, the proof of the view's identities and the reload that keeps the
// view: real hosts on an offscreen QApplication over files written here.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>

#include "CanvasDocuments.h"
#include "CanvasGdsFixtures.h"
#include "CanvasHostTestSupport.h"
#include "GDS/KLayoutStableSourceLease.h"
#include "GdsTestWriter.h"
#include "TestSupport.h"
#include "canvas/DisplayIdentity.h"
#include "canvas/DisplayPreparationContext.h"
#include "platform/klayout/Exception.h"
#include "platform/klayout/Properties.h"
#include "platform/klayout/Reader.h"
#include "platform/klayout/view/FaultSwitch.h"
#include "utils/BackgroundPool.h"

namespace {

namespace fs = std::filesystem;
using hosttest::HostPtr;
using P = CanvasHostProbe;
using tvtest::GdsPoint;
using tvtest::GdsTestWriter;

// Side length in database units. At 1000 pm per unit, the size the tests below match, a side is
// 10000000 pm.
const std::vector<GdsPoint> kSquare = {{0, 0}, {10000, 0}, {10000, 10000}, {0, 10000}};

// TOP: a square on 1/0 and one on 2/0 to its right, LEAF (a triangle on 1/0)
// placed twice.
std::string twoLayerFile(const std::string& top = "TOP") {
    // The cells hold three shapes, but seen from the top there are four occurrences, because the
    // triangle is placed twice. The catalog test relies on the first number and the
    // final-occurrence test on the second.
    return GdsTestWriter()
        .beginStructure("LEAF")
        .boundary(1, 0, {{0, 0}, {3000, 0}, {0, 3000}})
        .endStructure()
        .beginStructure(top)
        .boundary(1, 0, kSquare)
        .boundary(2, 0, {{20000, 0}, {30000, 0}, {30000, 10000}, {20000, 10000}})
        .sref("LEAF", {0, 20000})
        .sref("LEAF", {20000, 20000})
        .endStructure()
        .finish();
}

std::string qs(const QString& s) { return s.toStdString(); }

// gtest builds a new fixture for each test, so each one works in its own temporary directory and
// may replace or remove files there without touching another test's input.
class CanvasGdsLoadTest : public ::testing::Test {
protected:
    void SetUp() override { hosttest::app(); }
    // Faults are armed through static calls and not on a host, so one left over from a test that
    // ended early could otherwise fire in the next.
    void TearDown() override { lay::FaultSwitch::clear(); }

    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path path = dir_ / name;
        tvtest::writeGdsFile(path, bytes);
        return path;
    }
    // Replaces the file by another inode with these bytes, as a save does.
    void replace(const fs::path& path, const std::string& bytes) {
        // The new bytes are first written beside the target, so the rename stays within one file
        // system and swaps the name in one step. Overwriting the target in place would generally
        // keep its inode, and the lease test needs a different one.
        const fs::path next = dir_ / "replacement.tmp";
        tvtest::writeGdsFile(next, bytes);
        fs::rename(next, path);
    }
    // Fills in path and top cell and leaves the other fields at their defaults. Tests set a hash,
    // lease, unit or progress callback on the returned value when they need one.
    static KLayoutGdsLoadRequest request(const fs::path& path, const std::string& top = "TOP") {
        KLayoutGdsLoadRequest r;
        r.path = path.string();
        r.topCellName = top;
        return r;
    }

    tvtest::TempDir dir_;
};

TEST_F(CanvasGdsLoadTest, LoadResultsByCase) {
    const fs::path file = write("chip.gds", twoLayerFile());
    HostPtr host = hosttest::shownHost();
    lay::LayoutViewBase* v = host->view();

    // Off the GUI thread: refused, no serial.
    KLayoutGdsLoadResult offThread;
    // The join comes before the result is read, so the two threads do not touch it at the same
    // time.
    std::thread([&] { offThread = host->loadGdsFile(request(file)); }).join();
    EXPECT_EQ(offThread.code, 1);
    EXPECT_EQ(qs(offThread.message), "加载 GDS 必须在 GUI 线程执行。");
    EXPECT_EQ(offThread.loadSerial, 0u);

    // The growth of the view is stated apart from the code, because a failed load can still add a
    // cellview: a wrong unit or an unknown top cell shows up after the layout has been added.
    struct Case {
        const char* name;
        KLayoutGdsLoadRequest request;
        int code;
        std::string message;
        int cellviewsAdded;
    };
    const fs::path folder = dir_ / "folder";
    fs::create_directories(folder);
    // The path is relative on purpose: the expected message holds the absolute path resolved
    // against the current directory.
    const std::string relativeMissing = "no-such-dir-51/missing.gds";
    // The cut falls inside the stream, well before its end, so the reader runs out of data.
    const std::string corrupt = twoLayerFile().substr(0, 200);
    const fs::path corruptFile = write("corrupt.gds", corrupt);
    std::string readerText;
    // The same file is read here with the bare reader to get its own error text. The host is
    // expected to put its prefix before exactly that text, so the test need not spell out the
    // reader's wording. The assertion below also catches a reader that accepts the cut file.
    try {
        tl::InputStream stream(corruptFile.string());
        db::Layout layout;
        db::Reader(stream).read(layout);
    } catch (const tl::Exception& e) {
        readerText = e.msg();
    }
    ASSERT_FALSE(readerText.empty());

    // The expected unit is given in picometres, so a file with a 1 nm unit matches 1000.
    KLayoutGdsLoadRequest dbuOk = request(file);
    dbuOk.expectedDbuPm = 1000;
    KLayoutGdsLoadRequest dbuBad = request(file);
    dbuBad.expectedDbuPm = 1;
    const std::vector<Case> cases = {
        {"empty path", request(""), 2, "GDS 文件路径为空。", 0},
        {"folder", request(folder), 3,
         "GDS 文件不存在或无法读取：" + qs(QFileInfo(QString::fromStdString(folder.string())).absoluteFilePath()), 0},
        {"missing", request(relativeMissing), 3,
         "GDS 文件不存在或无法读取：" + QDir::current().absoluteFilePath(QString::fromStdString(relativeMissing)).toStdString(), 0},
        {"dbu 1000 on a 1 nm file", dbuOk, 0, "", 1},
        {"dbu 1", dbuBad, 4, "加载失败：GDS 数据库单位与发布记录不一致。", 1},
        {"unknown top", request(file, "NOPE"), 5, "GDS 文件中未找到顶层单元“NOPE”，请检查数据库记录的顶层单元名称。", 1},
        {"corrupt", request(corruptFile), 4, "KLayout 加载 GDS 失败：" + readerText, 0},
    };
    // The serial counts layouts that reached the view, not successes. Over the rows it runs 0, 0,
    // 0, 1, 2, 3, 3: the two unit rows and the unknown top raise it, and the corrupt file leaves
    // it at 3.
    std::uint64_t serial = 0;
    for (const Case& c : cases) {
        // Read anew for each row, since one host serves the whole table and cellviews from earlier
        // rows stay in the view.
        const unsigned before = v->cellviews();
        const KLayoutGdsLoadResult r = host->loadGdsFile(c.request);
        if (c.cellviewsAdded > 0) ++serial;
        EXPECT_EQ(r.code, c.code) << c.name;
        EXPECT_EQ(r.ok, c.code == 0) << c.name;
        EXPECT_EQ(qs(r.message), c.message) << c.name;
        EXPECT_EQ(r.loadSerial, serial) << c.name;
        EXPECT_EQ(v->cellviews(), before + static_cast<unsigned>(c.cellviewsAdded)) << c.name << ": what stays in the view";
        if (c.code == 0) {
            EXPECT_EQ(qs(r.topCellName), "TOP");
        }
    }

    host->shutdown();
    // A stopped host refuses before reading anything, although the file is still good, and its
    // serial keeps the value of the last row.
    const KLayoutGdsLoadResult stopped = host->loadGdsFile(request(file));
    EXPECT_EQ(stopped.code, 6);
    EXPECT_EQ(qs(stopped.message), "KLayout 画布已停止，无法加载 GDS。");
    EXPECT_EQ(stopped.loadSerial, serial);
}

TEST_F(CanvasGdsLoadTest, SuccessTakesTheFileAndLeavesPreparedNativeMode) {
    const std::string bytes = twoLayerFile();
    const fs::path file = write("chip.gds", bytes);
    HostPtr host = hosttest::shownHost();
    host->setPreparedNativeMode(true);
    // Set by hand together with the mode above, so that the zero and false values checked after
    // the load can only come from a reset.
    P::selectedDisplayId(*host) = 9;
    P::finalOccurrenceViewActive(*host) = true;

    KLayoutGdsLoadRequest r = request(file);
    r.zoomFit = true;
    const KLayoutGdsLoadResult loaded = host->loadGdsFile(r);
    ASSERT_TRUE(loaded.ok) << qs(loaded.message);
    EXPECT_EQ(loaded.loadSerial, 1u);
    EXPECT_FALSE(P::preparedNativeMode(*host));
    EXPECT_EQ(P::selectedDisplayId(*host), 0u);
    EXPECT_FALSE(P::finalOccurrenceViewActive(*host));
    EXPECT_EQ(P::sourcePath(*host), file.string());
    EXPECT_EQ(P::topCellName(*host), "TOP");
    EXPECT_EQ(P::sourceHash(*host), QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256))
        << "an empty request hash is computed";
    const lay::CellView& cv = host->view()->cellview(static_cast<unsigned>(host->view()->active_cellview_index()));
    EXPECT_EQ(std::string(cv.layout()->cell_name(cv.cell_index())), "TOP");
    // The largest 32-bit int, which means that the level limit cuts off no part of the hierarchy.
    EXPECT_EQ(host->view()->get_max_hier_levels(), 2147483647);
    // The unit is compared exactly: 999 against 1000 is a mismatch, and zero does not count as a
    // wildcard.
    EXPECT_TRUE(host->layoutDbuMatches(1000));
    EXPECT_FALSE(host->layoutDbuMatches(999));
    EXPECT_FALSE(host->layoutDbuMatches(0));

    // A given hash is taken as it is.
    KLayoutGdsLoadRequest hashed = request(file);
    // As long as a SHA-256 digest but not the digest of this file, so finding it again shows that
    // the host did not compute its own.
    hashed.sourceHash = QByteArray(32, 'x');
    ASSERT_TRUE(host->loadGdsFile(hashed).ok);
    EXPECT_EQ(P::sourceHash(*host), QByteArray(32, 'x'));
    EXPECT_EQ(P::loadSerial(*host), 2u);

    // Starts as true, so the false expected below has to come from the call.
    bool offThread = true;
    std::thread([&] { offThread = host->layoutDbuMatches(1000); }).join();
    EXPECT_FALSE(offThread);
}

// A file read on a worker whose layout nobody will take any more (the host
// stopped, or another load replaced the read) stops at its first look
// instead of reading the rest of the file: whatever waits for the pool (the
// end of the process) does not wait for it. A read that replaced it is taken.
TEST_F(CanvasGdsLoadTest, AReadNobodyWillTakeStopsAtItsFirstLook) {
    // Twenty thousand separate squares, each 10 wide at a pitch of 20, make a read long enough
    // that stopping early differs clearly from reading to the end.
    GdsTestWriter many;
    many.beginStructure("TOP");
    for (int i = 0; i < 20000; ++i) many.boundary(1, 0, {{i * 20, 0}, {i * 20 + 10, 0}, {i * 20 + 10, 10}, {i * 20, 10}});
    many.endStructure();
    const fs::path large = write("large.gds", many.finish());
    const fs::path small = write("small.gds", twoLayerFile());

    enum class Then { HostStops, LoadedAtOnce, ReadAgain };
    const std::vector<std::pair<const char*, Then>> cases = {
        {"the host stops", Then::HostStops},
        {"a load on the GUI thread replaces it", Then::LoadedAtOnce},
        {"another read replaces it", Then::ReadAgain},
    };
    for (const auto& [name, then] : cases) {
        SCOPED_TRACE(name);
        HostPtr host = hosttest::shownHost();
        // Both reads wait at their start until the first one is no longer wanted.
        auto held = std::make_shared<std::atomic<bool>>(true);
        // The hook is static and also runs for workers at other stages, so it holds back just the
        // stage named load. It captures the flag as a shared pointer by value, which keeps the
        // flag alive for as long as a worker may still poll it.
        KLayoutPersistentCanvasHost::setWorkerStartHookForTest([held](const char* stage) {
            while (std::string(stage) == "load" && held->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        // Atomic because the reading worker writes these values while the test thread owns the
        // checks. They are shared with the callback, so a late call still finds them.
        struct Told {
            std::atomic<int> times{0};
            std::atomic<std::uint64_t> last{0};
        };
        auto told = std::make_shared<Told>();
        KLayoutGdsLoadRequest first = request(large);
        first.readProgress = [told](std::uint64_t done, std::uint64_t) {
            ++told->times;
            told->last = done;
        };
        bool firstTaken = false;
        std::optional<KLayoutGdsLoadResult> second;
        // The read is started while the flag is set, so its worker cannot get past the start until
        // the switch below has made it unwanted.
        host->startLoadGdsFile(first, {}, [&](KLayoutGdsLoadResult) { firstTaken = true; });
        switch (then) {
            case Then::HostStops: host->shutdown(); break;
            // This load runs on the calling thread with the flag still set, so it has to finish
            // without waiting at the held stage. Otherwise the flag would never be cleared.
            case Then::LoadedAtOnce: second = host->loadGdsFile(request(small)); break;
            case Then::ReadAgain:
                host->startLoadGdsFile(request(small), {}, [&](KLayoutGdsLoadResult r) { second = std::move(r); });
                break;
        }
        // Cleared only after the first read has been given up. Released earlier, the worker could
        // get through part of the file before anybody had replaced it, and the step count would
        // depend on timing.
        held->store(false);
        // Once the pool is idle no worker reports progress any more, so the counts checked below
        // are final. Completions that go through the event loop are still to come, hence the
        // spinning that follows.
        backgroundPool().waitForDone();
        if (then != Then::HostStops) {
            ASSERT_TRUE(hosttest::spinUntil([&] { return second.has_value(); }));
            EXPECT_TRUE(second->ok) << qs(second->message);
        }
        // Gives a completion of the first read the chance to arrive, so that the check for its
        // absence means something.
        hosttest::spin();
        // Static state as well: without this the hook would go on to the next round and to later
        // tests.
        KLayoutPersistentCanvasHost::setWorkerStartHookForTest({});
        EXPECT_FALSE(firstTaken);
        // One report is allowed, because the look that notices the read is unwanted may itself be
        // a report.
        EXPECT_LE(told->times.load(), 1) << "told " << told->times.load() << " steps, the last " << told->last.load();
        EXPECT_LT(told->last.load(), 1000u) << "the layout was not completed";
    }
}

TEST_F(CanvasGdsLoadTest, LayoutDbuMatchesNeedsAView) {
    HostPtr host = hosttest::makeHost();
    EXPECT_FALSE(host->layoutDbuMatches(1000)) << "no cellview";
    EXPECT_FALSE(host->layoutDbuMatches(0));
}

TEST_F(CanvasGdsLoadTest, TheLeaseMustReferToTheFileBeforeAndAfterTheLoad) {
    const fs::path file = write("chip.gds", twoLayerFile());
    HostPtr host = hosttest::shownHost();
    QString error;

    // The same lease goes with three loads: the file untouched, the file replaced during the load,
    // and the file replaced before it.
    auto lease = KLayoutStableSourceLease::acquire(QString::fromStdString(file.string()), error);
    ASSERT_TRUE(lease) << qs(error);
    KLayoutGdsLoadRequest leased = request(file);
    leased.lease = lease;
    ASSERT_TRUE(host->loadGdsFile(leased).ok) << "the leased file unchanged";

    // The callback swaps the file while the load is under way. The replacement is built by the
    // same function, so the drawing stays the same and the identity of the file is what has to
    // give the change away.
    lay::FaultSwitch::arm("load_layout", 1, lay::FaultSwitch::Action::Callback,
                          [&] { replace(file, twoLayerFile()); });
    const KLayoutGdsLoadResult during = host->loadGdsFile(leased);
    EXPECT_EQ(during.code, 4);
    EXPECT_EQ(qs(during.message), "GDS 文件身份在加载期间发生变化，请重新打开。");
    // The layout had reached the view before the second check of the lease failed, so the serial
    // went from 1 to 2. The refusal further down comes before the read and leaves it at 2.
    EXPECT_EQ(during.loadSerial, 2u);

    const unsigned before = host->view()->cellviews();
    const KLayoutGdsLoadResult after = host->loadGdsFile(leased);  // the lease holds the replaced inode
    EXPECT_EQ(after.code, 4);
    EXPECT_EQ(qs(after.message), "GDS 文件身份在加载前发生变化，请重新打开。");
    EXPECT_EQ(after.loadSerial, 2u);
    EXPECT_EQ(host->view()->cellviews(), before) << "nothing loaded";
}

// Body of a child process, so that the parent can choose the environment it starts with. It
// performs one load and one bind, which is why the parent expects one trace line of each kind. The
// closing marker tells the parent that the run got to its end.
TV_CHILD_TEST(GdsLoadTimingTrace) {
    hosttest::app();
    tvtest::TempDir dir;
    const fs::path file = dir / "chip.gds";
    tvtest::writeGdsFile(file, twoLayerFile());
    HostPtr host = hosttest::makeHost();
    KLayoutGdsLoadRequest r;
    r.path = file.string();
    r.topCellName = "TOP";
    ASSERT_TRUE(host->loadGdsFile(r).ok);
    canvastest::NativeGds gds = canvastest::readNativeGds(file, "TOP", true);
    host->bindDocument(&gds.document, gds.index, false);
    std::fprintf(stderr, "CHILD_DONE\n");
}

TEST_F(CanvasGdsLoadTest, OpenTimingTraceWritesOneLinePerStepOnlyWhenSet) {
    const tvtest::ProcessResult traced = tvtest::runChild("GdsLoadTimingTrace", {{"TARVELO_P5_OPEN_TIMING_TRACE", "1"}});
    tvtest::expectChildPassed(traced);
    // The pattern fixes the names and order of the fields and accepts whole milliseconds only, so
    // a renamed, missing or moved field gives a count of zero.
    const std::regex host(
        "P5_OPEN_TIMING host_load_layout_ms=\\d+ host_select_cell_ms=\\d+ host_set_hierarchy_ms=\\d+ "
        "host_force_update_ms=\\d+ host_redraw_ms=\\d+ host_zoom_fit_ms=\\d+ host_source_hash_ms=\\d+ "
        "host_validate_identity_ms=\\d+ host_total_ms=\\d+\n");
    const std::regex bind("P5_OPEN_TIMING bind_rebuild_identity_ms=\\d+ bind_validate_alignment_ms=\\d+\n");
    // Counts matches that do not overlap by walking from the first match to the default iterator,
    // which marks the end.
    const auto count = [](const std::string& text, const std::regex& pattern) {
        return std::distance(std::sregex_iterator(text.begin(), text.end(), pattern), std::sregex_iterator());
    };
    EXPECT_EQ(count(traced.output, host), 1) << traced.output;
    EXPECT_EQ(count(traced.output, bind), 1) << traced.output;

    // No value is given for the variable here, so this run covers the case in which it is not set.
    const tvtest::ProcessResult quiet = tvtest::runChild("GdsLoadTimingTrace", {{"TARVELO_P5_OPEN_TIMING_TRACE", std::nullopt}});
    tvtest::expectChildPassed(quiet);
    EXPECT_EQ(quiet.output.find("P5_OPEN_TIMING"), std::string::npos) << quiet.output;
    // Silence counts only if the child did its work: a run that stopped before the load would also
    // print no trace.
    EXPECT_NE(quiet.output.find("CHILD_DONE"), std::string::npos);
}

TEST_F(CanvasGdsLoadTest, BindWithoutADocumentClearsTheIdentityState) {
    const fs::path file = write("chip.gds", twoLayerFile());
    HostPtr host = hosttest::shownHost();
    ASSERT_TRUE(host->loadGdsFile(request(file)).ok);
    canvastest::NativeGds gds = canvastest::readNativeGds(file, "TOP");
    // A good bind comes first, so that there is an aligned identity state for the next bind to
    // clear.
    host->bindDocument(&gds.document, gds.index, false);
    ASSERT_TRUE(P::preparedNativeIdentity(*host));
    ASSERT_TRUE(host->hostSideRecord().identityAligned);

    // The null document wins over the index passed with it, which is dropped. The bound flag still
    // reads true afterwards, so it says that a bind took place and not that a document is present.
    host->bindDocument(nullptr, gds.index, false);
    const CanvasHostSideRecord& record = host->hostSideRecord();
    EXPECT_TRUE(record.documentBound);
    EXPECT_FALSE(record.identityAligned);
    EXPECT_EQ(record.identityIndex, nullptr);
    EXPECT_TRUE(record.nativeShapeCatalog->empty());
    EXPECT_FALSE(P::preparedNativeIdentity(*host));
    EXPECT_EQ(P::boundDocument(*host), nullptr);
    EXPECT_TRUE(P::layerVisibility(*host).empty());
    EXPECT_FALSE(host->checkOverlayAvailable().ok);
}

TEST_F(CanvasGdsLoadTest, BindSeedsLayerVisibilityFromTheDocumentThenTheView) {
    const fs::path file = write("chip.gds", twoLayerFile());
    HostPtr host = hosttest::shownHost();
    ASSERT_TRUE(host->loadGdsFile(request(file)).ok);
    ASSERT_TRUE(host->applyLayerStyle(2, 0, 2, QColor()).ok);  // hidden in the view
    canvastest::NativeGds gds = canvastest::readNativeGds(file, "TOP", true);
    DisplayDocumentSnapshot snapshot = gds.document.snapshot();
    snapshot.shapes.front().layer = 5;  // a layer the view does not have
    snapshot.shapes.front().datatype = 3;
    DisplayDocument document;
    ASSERT_TRUE(document.restore(snapshot));

    host->bindDocument(&document, nullptr, false);
    // Layer 2/0 is false because the view hides it, even though the document has shapes on it.
    // Layer 5/3 is true because no layer of the view says otherwise.
    const std::map<std::pair<std::int32_t, std::int32_t>, bool> expected = {
        {{1, 0}, true}, {{2, 0}, false}, {{5, 3}, true}};
    EXPECT_EQ(P::layerVisibility(*host), expected);

    // Reuse: the index the host installed, prevalidated, keeps the map.
    std::shared_ptr<const KLayoutSourceIdentityIndex> installed = gds.index;
    P::installedIdentityIndex(*host) = installed;
    // Layer 7/7 occurs in neither the document nor the view. If the bind rebuilt the map this
    // entry would be gone, so its survival proves the reuse.
    P::layerVisibility(*host) = {{{7, 7}, false}};
    host->bindDocument(&gds.document, installed, true);
    EXPECT_EQ(P::layerVisibility(*host), (std::map<std::pair<std::int32_t, std::int32_t>, bool>{{{7, 7}, false}}));
    EXPECT_EQ(P::installedIdentityIndex(*host), nullptr) << "cleared by every bind";
    EXPECT_FALSE(P::preparedNativeIdentity(*host));
    EXPECT_TRUE(host->hostSideRecord().identityAligned) << "prevalidated: the index's own validity";
}

TEST_F(CanvasGdsLoadTest, BindChoosesHowIdentitiesAreProven) {
    const fs::path file = write("chip.gds", twoLayerFile());
    HostPtr host = hosttest::shownHost();
    ASSERT_TRUE(host->loadGdsFile(request(file)).ok);
    // A reference into the host, not a copy, so the checks below see the state left by the latest
    // bind.
    const CanvasHostSideRecord& record = host->hostSideRecord();

    // Shapes without geometry over the native file: the catalog.
    canvastest::NativeGds preview = canvastest::readNativeGds(file, "TOP");
    host->bindDocument(&preview.document, preview.index, false);
    EXPECT_TRUE(P::preparedNativeIdentity(*host));
    EXPECT_EQ(record.nativeShapeCatalog->size(), 3u) << "two shapes of TOP, one of LEAF";
    EXPECT_TRUE(record.identityAligned);
    EXPECT_EQ(record.identityIndex, preview.index);
    EXPECT_TRUE(host->checkOverlayAvailable().ok);

    // The same shapes with geometry: observed occurrences.
    canvastest::NativeGds full = canvastest::readNativeGds(file, "TOP", true);
    host->bindDocument(&full.document, nullptr, false);
    EXPECT_FALSE(P::preparedNativeIdentity(*host));
    EXPECT_TRUE(record.nativeShapeCatalog->empty());
    EXPECT_TRUE(record.identityAligned);
    ASSERT_NE(record.identityIndex, nullptr);
    EXPECT_TRUE(record.identityIndex->isValid()) << "made from the document";

    // Prevalidated: the index decides, whatever the view shows.
    DisplayDocument unrelated = canvastest::tableDocument(canvastest::squares(2));
    auto unrelatedIndex = canvastest::tableIndex(unrelated);
    host->bindDocument(&unrelated, unrelatedIndex, true);
    EXPECT_TRUE(record.identityAligned);
    // Document and index are those of the bind before and only the flag differs, so the changed
    // result comes from the comparison with the view.
    host->bindDocument(&unrelated, unrelatedIndex, false);
    EXPECT_FALSE(record.identityAligned) << "proven against the view it fails";
    DisplayDocument incomplete;
    DisplayDocumentSnapshot s = full.document.snapshot();
    // A shape without occurrences makes the index built from this document invalid. The
    // prevalidated flag skips the comparison with the view but not this validity.
    s.shapes.front().occurrences.clear();
    ASSERT_TRUE(incomplete.restore(s));
    host->bindDocument(&incomplete, std::make_shared<const KLayoutSourceIdentityIndex>(incomplete), true);
    EXPECT_FALSE(record.identityAligned);

    // A file changed on disk cannot be aligned: the catalog stays empty.
    replace(file, twoLayerFile() + std::string(2048, '\0'));
    // The file now has zero bytes after its stream, so its hash differs from the one taken at load
    // while its shapes are unchanged. This document and index were aligned at the start of the
    // test, so the file itself makes the difference.
    host->bindDocument(&preview.document, preview.index, false);
    EXPECT_TRUE(P::preparedNativeIdentity(*host));
    EXPECT_TRUE(record.nativeShapeCatalog->empty());
    EXPECT_FALSE(record.identityAligned);
}

TEST_F(CanvasGdsLoadTest, BindInTheFinalOccurrenceViewReloadsFirst) {
    const fs::path file = write("chip.gds", twoLayerFile());
    HostPtr host = hosttest::shownHost();
    ASSERT_TRUE(host->loadGdsFile(request(file)).ok);
    canvastest::NativeGds full = canvastest::readNativeGds(file, "TOP", true);
    P::finalOccurrenceViewActive(*host) = true;  // as the final-occurrence view leaves it
    // Remembered because the reload inside the bind must also move this serial on, not just the
    // load serial.
    const std::uint64_t serial = P::contextRequestSerial(*host);
    host->bindDocument(&full.document, full.index, false);
    EXPECT_EQ(P::loadSerial(*host), 2u) << "reloaded";
    EXPECT_FALSE(P::finalOccurrenceViewActive(*host));
    EXPECT_GT(P::contextRequestSerial(*host), serial);
    // A plain load adds a cellview beside the old one. The reload done by the bind leaves a single
    // one.
    EXPECT_EQ(host->view()->cellviews(), 1u);
    EXPECT_TRUE(host->hostSideRecord().identityAligned);
}

TEST_F(CanvasGdsLoadTest, ViewIdentityPreconditions) {
    const fs::path file = write("chip.gds", twoLayerFile());
    canvastest::NativeGds full = canvastest::readNativeGds(file, "TOP", true);
    HostPtr host = hosttest::shownHost();
    CanvasHostSideRecord& record = host->hostSideRecord();
    // Sets the flag to true before each call, so a false afterwards was written by the check, and
    // requires the flag and the return value to agree.
    const auto verify = [&] {
        record.identityAligned = true;
        const bool ok = host->verifyViewIdentity();
        EXPECT_EQ(record.identityAligned, ok);
        return ok;
    };
    EXPECT_FALSE(verify()) << "no document";
    // From here each step supplies one more precondition, in the order document, index, valid
    // index, cellview. The result stays false until the load brings the last one.
    P::boundDocument(*host) = &full.document;
    EXPECT_FALSE(verify()) << "no index";
    record.identityIndex = std::make_shared<const KLayoutSourceIdentityIndex>(DisplayDocument());
    EXPECT_FALSE(verify()) << "invalid index";
    record.identityIndex = full.index;
    EXPECT_FALSE(verify()) << "no cellview";
    ASSERT_TRUE(host->loadGdsFile(request(file)).ok);
    EXPECT_TRUE(verify());
    bool offThread = true;
    // Calls the host directly: the lambda above would also write to the record from the wrong
    // thread.
    std::thread([&] { offThread = host->verifyViewIdentity(); }).join();
    EXPECT_FALSE(offThread);
    {
        // An exception inside (the preparation context cancels) is caught.
        ScopedDisplayPreparationContext cancelled([] { return true; }, {});
        EXPECT_FALSE(verify());
    }
    // The cancelled check leaves nothing behind: with the context gone, the same state verifies
    // again.
    EXPECT_TRUE(verify());
    host->shutdown();
    // The previous check left the flag true, so the false below shows that stopping takes the
    // alignment away too.
    EXPECT_FALSE(host->verifyViewIdentity());
    EXPECT_FALSE(record.identityAligned);
}

TEST_F(CanvasGdsLoadTest, ViewIdentityByDisplayIdAndByOccurrence) {
    HostPtr host = hosttest::shownHost();
    DisplayDocument standard = canvastest::tableDocument(canvastest::squares(4));
    std::shared_ptr<const KLayoutSourceIdentityIndex> index;
    QString error;
    bool reload = false;
    ASSERT_TRUE(host->installDocument(standard, 1000, index, &error, &reload)) << qs(error);
    // Bound without the prevalidated flag, so the identities are compared with what the view
    // holds.
    host->bindDocument(&standard, index, false);
    EXPECT_TRUE(host->hostSideRecord().identityAligned) << "an installed standard document, by display id";

    // Two shapes of one cell and layer: the one left resolves the other's path.
    const fs::path file = write("pair.gds", GdsTestWriter()
                                               .beginStructure("TOP")
                                               .boundary(1, 0, kSquare)
                                               .boundary(1, 0, {{20000, 0}, {30000, 0}, {30000, 10000}})
                                               .endStructure()
                                               .finish());
    HostPtr gdsHost = hosttest::shownHost();
    ASSERT_TRUE(gdsHost->loadGdsFile(request(file)).ok);
    canvastest::NativeGds full = canvastest::readNativeGds(file, "TOP", true);
    gdsHost->bindDocument(&full.document, full.index, false);
    EXPECT_TRUE(gdsHost->hostSideRecord().identityAligned) << "a GDS document over the native file, by occurrence";

    DisplayDocumentSnapshot s = full.document.snapshot();
    const std::uint64_t removed = s.shapes.back().displayId;
    // The shape leaves together with its geometry, which relies on both lists ending with the same
    // shape.
    s.shapes.pop_back();
    s.geometries.pop_back();
    // Cells refer to their shapes by id. The removed id has to go from these lists too, or the
    // snapshot would name a shape it no longer contains.
    for (DisplayCell& c : s.cells) std::erase(c.shapeIds, removed);
    DisplayDocument fewer;
    ASSERT_TRUE(fewer.restore(s));
    gdsHost->bindDocument(&fewer, nullptr, false);
    EXPECT_FALSE(gdsHost->hostSideRecord().identityAligned) << "one shape removed";
}

// The flat view of final occurrences as the final-occurrence view draws it:
// one polygon per occurrence carrying the six occurrence properties.
void addFinalOccurrenceLayout(KLayoutPersistentCanvasHost& host, const DisplayDocument& document, bool duplicateFirst) {
    // Not deleted here: the layout handle created at the end takes ownership of it.
    auto* layout = new db::Layout();
    const db::cell_index_type top = layout->add_cell(document.topCellName());
    // Must not stay empty: the extra box after the loop goes onto the first entry, so the document
    // needs at least one occurrence.
    std::map<std::pair<int, int>, unsigned> layers;
    bool first = true;
    for (const auto& [id, shape] : document.shapeMap()) {
        for (const SourceOccurrence& o : shape.occurrences) {
            // Looked up first, because inserting the same layer and datatype again would create a
            // second layer instead of reusing the first.
            auto found = layers.find({o.layer, o.datatype});
            if (found == layers.end()) {
                found = layers.emplace(std::make_pair(o.layer, o.datatype), layout->insert_layer(db::LayerProperties(o.layer, o.datatype))).first;
            }
            const db::properties_id_type properties = canvastest::occurrenceProperties(o);
            // Only the very first occurrence of the document is doubled. For the two-layer file
            // that gives five boxes for four keys.
            const int copies = first && duplicateFirst ? 2 : 1;
            for (int i = 0; i < copies; ++i) {
                // The boxes all lie in the same place, so the properties are what tells one
                // occurrence from another.
                layout->cell(top).shapes(found->second).insert(db::BoxWithProperties(db::Box(0, 0, 100, 100), properties));
            }
            first = false;
        }
    }
    // A shape without occurrence properties is not counted.
    layout->cell(top).shapes(layers.begin()->second).insert(db::Box(500, 500, 600, 600));
    // Brings the bounding boxes and hierarchy data up to date before the view starts using the
    // layout.
    layout->update();
    host.view()->add_layout(new lay::LayoutHandle(layout, "final"), true, true);
}

TEST_F(CanvasGdsLoadTest, ViewIdentityInTheFinalOccurrenceView) {
    const fs::path file = write("chip.gds", twoLayerFile());
    canvastest::NativeGds full = canvastest::readNativeGds(file, "TOP", true);
    const std::uint64_t keys = full.index->size();
    ASSERT_EQ(keys, 4u) << "two shapes of TOP, LEAF's triangle seen twice";

    struct Case {
        const char* name;
        bool duplicate;
        int hidden;  // tokens hiding the first shapes
        bool aligned;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"every key once", false, 0, true, ""},
        {"a key drawn twice", true, 0, false, "filtered identity key is non-unique, duplicated, or hidden"},
        {"a hidden key still drawn", false, 1, false, "filtered identity key is non-unique, duplicated, or hidden"},
    };
    for (const Case& c : cases) {
        HostPtr host = hosttest::shownHost();
        addFinalOccurrenceLayout(*host, full.document, c.duplicate);
        host->bindDocument(&full.document, full.index, false);
        // Set after the bind, because a bind with this flag on begins by reloading the source, and
        // this host has no source, just the layout built by hand.
        P::finalOccurrenceViewActive(*host) = true;
        for (int i = 0; i < c.hidden; ++i) {
            KLayoutPersistentCanvasHost::FinalOccurrenceIdentityToken token;
            // Only the display id is filled in, which is enough to hide the shape. Its box is
            // still in the layout, and that contradiction is what the check has to report.
            token.displayId = full.document.shapeMap().begin()->first;
            P::hiddenOccurrenceTokens(*host).push_back(token);
        }
        EXPECT_EQ(host->verifyViewIdentity(), c.aligned) << c.name;
        EXPECT_EQ(host->hostSideRecord().identityAligned, c.aligned) << c.name;
        EXPECT_EQ(qs(P::lastVisibilityError(*host)), c.error) << c.name;
    }

    // One key not drawn: counted against the index size less the hidden ones.
    HostPtr host = hosttest::shownHost();
    DisplayDocumentSnapshot s = full.document.snapshot();
    s.shapes.back().occurrences.clear();  // TOP's square on 2/0, seen once, drawn without it
    DisplayDocument drawn;
    ASSERT_TRUE(drawn.restore(s));
    addFinalOccurrenceLayout(*host, drawn, false);
    // The host is bound to the full document while its view shows the reduced one, so three keys
    // are found where the index has four.
    host->bindDocument(&full.document, full.index, false);
    P::finalOccurrenceViewActive(*host) = true;
    EXPECT_FALSE(host->verifyViewIdentity());
    EXPECT_EQ(qs(P::lastVisibilityError(*host)), "filtered identity count mismatch: observed=3 expected=4");
    KLayoutPersistentCanvasHost::FinalOccurrenceIdentityToken token;
    // Hiding the missing shape lowers the expected count to 4 - 1 = 3, which matches the three
    // keys drawn.
    token.displayId = full.document.shapeMap().rbegin()->first;
    P::hiddenOccurrenceTokens(*host).push_back(token);
    EXPECT_TRUE(host->verifyViewIdentity()) << "the missing one is hidden";
}

TEST_F(CanvasGdsLoadTest, ReloadKeepsOneCellviewTheBoxAndTheStyles) {
    const fs::path file = write("chip.gds", twoLayerFile());
    HostPtr host = hosttest::shownHost();
    lay::LayoutViewBase* v = host->view();
    EXPECT_FALSE(host->reloadSourceKeepingView()) << "nothing loaded";
    ASSERT_TRUE(host->loadGdsFile(request(file)).ok);
    canvastest::NativeGds full = canvastest::readNativeGds(file, "TOP", true);
    host->bindDocument(&full.document, full.index, false);
    host->setDocumentActive(true);
    ASSERT_TRUE(host->applyLayerStyle(2, 0, 0, QColor(0, 255, 0)).ok);
    // The drawing spans 0 to 30000000 pm in x and 0 to 23000000 pm in y, so this box shows the
    // whole of it with a margin on each side.
    ASSERT_TRUE(host->zoomToBoxPm({-5000000, -5000000, 35000000, 30000000}));
    hosttest::spin(30);
    // Proves that the green layer can be seen at first. Without this, the zero count after hiding
    // it would prove nothing.
    EXPECT_GT(hosttest::pixelsOf(*host, 0x00ff00), 100u);

    ASSERT_TRUE(host->reloadSourceKeepingView());
    ASSERT_TRUE(host->applyLayerStyle(2, 0, 2, QColor()).ok);  // hidden after the first reload
    // Box and styles are taken after the layer was hidden and right before the second reload, so
    // the comparison spans exactly one reload.
    const CanvasPmBox box = host->viewBoxPm();
    const std::vector<LayerStyleRecord> styles = captureLayerStyleRecords(*v);
    ASSERT_TRUE(host->reloadSourceKeepingView());

    EXPECT_EQ(v->cellviews(), 1u) << "the replaced cellview goes";
    EXPECT_EQ(v->active_cellview_index(), 0);
    EXPECT_EQ(host->viewBoxPm(), box);
    EXPECT_EQ(captureLayerStyleRecords(*v), styles);
    // One load and two reloads, each with its own serial.
    EXPECT_EQ(P::loadSerial(*host), 3u);
    EXPECT_TRUE(host->hostSideRecord().identityAligned);
    EXPECT_EQ(hosttest::pixelsOf(*host, 0x00ff00), 0u) << "the hidden layer is drawn from no cellview";
    // Guards against an empty canvas, which would also have no green pixels: layer 1 must still
    // show its own frame colour.
    for (const LayerStyleRecord& r : styles) {
        if (r.layer == 1) {
            EXPECT_GT(hosttest::pixelsOf(*host, r.frameColor), 0u) << "layer 1 still drawn";
        }
    }

    // The source gone: the reload fails and leaves the view as it was.
    fs::remove(file);
    EXPECT_FALSE(host->reloadSourceKeepingView());
    // The old cellview therefore must not be given up before the new read has succeeded.
    EXPECT_EQ(v->cellviews(), 1u);
}

}  // namespace
