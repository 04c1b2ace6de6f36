/*
 * Follows a GDSReader from construction to destruction, along with the pieces it relies on: the
 * environment flag parser, the cancel flag, the worker pool, the source keys and the search for
 * top cells. Tests of construction write a stream to a temporary folder and read it through
 * makeReader, which records the stage marks. Tests of the index, the top cell preview and teardown
 * build a library in memory with libraryOf and put it into a reader through readerHolding. Cancels
 * are aimed at a numbered poll, so those cases depend on how often and in what order the reader
 * asks for one.
 */
#include "GDS/GDSReader.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "GDS/CancelFlag.h"
#include "GDS/GdsHierarchy.h"
#include "GdsTestWriter.h"
#include "ReaderTestSupport.h"
#include "TestSupport.h"

namespace {

using namespace tv::gdsii;
using tvtest::GdsTestWriter;
namespace fs = std::filesystem;

// The boundaries written to files share this outline, because the tests tell polygons apart by
// cell, ordinal, layer and datatype and not by shape.
const std::vector<tvtest::GdsPoint> kSquare = {{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}};

struct Made {
    std::unique_ptr<GDSReader> reader;
    std::vector<std::string> marks;
};

// With `observe` off the reader gets an empty observer, which it has to accept. `progress` may be
// null; otherwise the reader keeps the pointer.
Made makeReader(const std::filesystem::path& path, ProgressCallbackPercents* progress = nullptr, bool observe = true) {
    Made made;
    GDSReader::StageObserver observer;
    // The observer holds a reference to the local `marks`, so it is meant for marks raised inside
    // create, before this function returns.
    if (observe) observer = [&marks = made.marks](const char* mark) { marks.emplace_back(mark); };
    made.reader = GDSReader::create(path.wstring().c_str(), progress, std::move(observer));
    return made;
}

std::string sha256Hex(const std::string& bytes) {
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().toStdString();
}

// A library written by name: cells in order, each with polygons (layer,
// datatype) and references to names; a name with a cell becomes a reference
// to it, any other stays a reference by name.
struct CellOutline {
    std::string name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> polygons;
    std::vector<std::string> references;
};

// Works in two passes, all cells first and the references afterwards, so a cell can refer to a
// later one, to itself or round a cycle.
Library libraryOf(const std::vector<CellOutline>& outlines) {
    Library library;
    std::map<std::string, Cell*> byName;
    for (const CellOutline& outline : outlines) {
        auto cell = std::make_unique<Cell>();
        cell->name = outline.name;
        for (auto [layer, datatype] : outline.polygons) {
            auto polygon = std::make_unique<Polygon>();
            polygon->point_array = {{0, 0}, {1, 0}, {1, 1}};
            polygon->tag = makeTag(layer, datatype);
            cell->polygon_array.push_back(std::move(polygon));
        }
        // A repeated name overwrites the earlier entry, so references by that name go to the last
        // such cell. The pointer stays good while cell_array grows, because the vector owns the
        // cells through unique_ptr and moves those, not the cells.
        byName[outline.name] = cell.get();
        library.cell_array.push_back(std::move(cell));
    }
    for (std::size_t i = 0; i < outlines.size(); ++i) {
        for (const std::string& target : outlines[i].references) {
            auto reference = std::make_unique<Reference>();
            // The name is set for linked references too; whether a target was found shows in the
            // type and the cell pointer.
            reference->name = target;
            const auto found = byName.find(target);
            if (found != byName.end()) {
                reference->type = ReferenceType::Cell;
                reference->cell = found->second;
            }
            library.cell_array[i]->reference_array.push_back(std::move(reference));
        }
    }
    return library;
}

// A reader whose lease failed, holding a library of the test's own.
std::unique_ptr<GDSReader> readerHolding(Library library, ProgressCallbackPercents* progress = nullptr) {
    // The empty path makes the lease fail, so nothing is parsed and no index exists. The library
    // is put in afterwards, and a test that needs the index has to call buildDisplayIdentityIndex
    // itself. `failed` stays set on such a reader and says nothing about the library.
    std::unique_ptr<GDSReader> reader = GDSReader::create(L"", progress, {});
    reader->library = std::move(library);
    return reader;
}

// The words match whole and in any letter case, without trimming: "nO" is false, but " 0", "false
// " and "00" are true, as is any text not on the list.
TEST(ParseEnvFlag, OnlyTheFourFalseWordsAndNothingAreFalse) {
    struct Case {
        const char* value;
        bool flag;
    };
    const Case cases[] = {{nullptr, false}, {"", false},      {"0", false},    {"false", false}, {"FALSE", false},
                          {"Off", false},   {"no", false},    {"nO", false},   {"1", true},      {"00", true},
                          {" 0", true},     {"false ", true}, {"yes", true},   {"on", true},     {"whatever", true}};
    for (const Case& c : cases) EXPECT_EQ(parseEnvFlag(c.value), c.flag) << (c.value ? c.value : "(null)");
}

TEST(CancelFlag, RaiseAndClearAnswerThePreviousValue) {
    CancelFlag flag;
    EXPECT_FALSE(flag.isRaised());
    // The answer is the state before the call: the first raise gives false because the flag was
    // down, the second true.
    EXPECT_FALSE(flag.raise());
    EXPECT_TRUE(flag.raise());
    EXPECT_TRUE(flag.isRaised());
    EXPECT_TRUE(flag.clear());
    EXPECT_FALSE(flag.clear());
    EXPECT_FALSE(flag.isRaised());

    // Of many racing raisers exactly one sees the flag down.
    CancelFlag shared;
    // Raising must read and set the flag in one atomic step. With a separate read and write, two
    // threads could both find it down and `first` would exceed 1.
    std::atomic<int> first{0};
    std::vector<std::thread> racers;
    for (int i = 0; i < 8; ++i) racers.emplace_back([&] {
        if (!shared.raise()) ++first;
    });
    for (std::thread& racer : racers) racer.join();
    EXPECT_EQ(first.load(), 1);
}

// A reported count of 0 still gives one thread, otherwise submitted tasks would never run. The
// standard allows hardware_concurrency to return 0, hence the same lower bound in the last check.
TEST(GdsReaderWorkerPool, HasAtLeastOneThread) {
    struct Case {
        unsigned reported;
        std::size_t threads;
    };
    for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{3, 3}}) {
        GdsReaderWorkerPool pool(c.reported);
        EXPECT_EQ(pool.threadCount(), c.threads) << c.reported;
    }
    GdsReaderWorkerPool hardware;
    EXPECT_EQ(hardware.threadCount(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(GdsReaderWorkerPool, RunsTasksFirstInFirstOutAndHandsBackFailures) {
    // One worker makes the order of execution the order of the queue, and lets the tasks append to
    // `order` without a lock.
    GdsReaderWorkerPool pool(1);
    std::vector<int> order;
    std::vector<std::future<void>> done;
    for (int i = 0; i < 200; ++i) done.push_back(pool.submit([&order, i] { order.push_back(i); }));
    // The exception travels through the future and is thrown again by get, in the thread that
    // waits for it.
    std::future<void> failing = pool.submit([] { throw std::runtime_error("task failed"); });
    // Waiting for each future is what makes it safe to read `order` afterwards on this thread.
    for (std::future<void>& f : done) f.get();
    EXPECT_THROW(failing.get(), std::runtime_error);
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);

    // Several threads: every task runs once.
    GdsReaderWorkerPool wide(4);
    std::atomic<int> ran{0};
    std::vector<std::future<void>> all;
    for (int i = 0; i < 1000; ++i) all.push_back(wide.submit([&ran] { ++ran; }));
    for (std::future<void>& f : all) f.get();
    EXPECT_EQ(ran.load(), 1000);
}

// Tried with one worker and with several, since draining has to hold when more than one thread
// empties the queue.
TEST(GdsReaderWorkerPool, StopDrainsTheQueueFirst) {
    for (unsigned threads : {1u, 3u}) {
        std::atomic<int> ran{0};
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        {
            GdsReaderWorkerPool pool(threads);
            // One blocking task per worker, so that the 100 counting tasks have to queue behind
            // them. The returned futures are dropped, which must not wait for the task: the
            // workers are not released until later.
            for (unsigned i = 0; i < threads; ++i) pool.submit([released] { released.wait(); });
            for (int i = 0; i < 100; ++i) pool.submit([&ran] { ++ran; });
            // The release comes from another thread because stop blocks this one until the queue
            // is empty. The delay gives stop time to begin while the tasks are still waiting.
            std::thread releaser([&release] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                release.set_value();
            });
            pool.stop();  // while the workers are held and 100 tasks wait
            // Joined before `release` goes out of scope, since the thread uses it by reference.
            releaser.join();
        }
        // A pool that dropped its waiting tasks on stop would leave the count below 100.
        EXPECT_EQ(ran.load(), 100) << threads << " threads";
    }
}

TEST(GdsShapeSourceKey, EveryFieldTakesPartInEqualityAndHash) {
    // In order: cell name, kind code, ordinal of the shape in its cell, optional ordinal,
    // auxiliary value, layer 5, datatype 2. The variants below each differ from this in one field,
    // except for the swap of the last two.
    const GdsShapeSourceKey base{"TOP", 0, 4, std::nullopt, 0, 5, 2};
    std::vector<GdsShapeSourceKey> variants(8, base);
    variants[0].sourceCellName = "TOQ";
    variants[1].kindCode = 1;
    variants[2].sourceShapeOrdinal = 5;
    variants[3].optionalOrdinal = 0;  // present 0 differs from absent
    variants[4].auxiliaryValue = 1;
    variants[5].layer = 2;  // layer and datatype swapped
    variants[5].datatype = 5;
    variants[6].datatype = 3;
    variants[7].optionalOrdinal = 1;
    const GdsShapeSourceKeyHash hash;
    EXPECT_EQ(base, GdsShapeSourceKey(base));
    EXPECT_EQ(hash(base), hash(GdsShapeSourceKey(base)));
    for (std::size_t i = 0; i < variants.size(); ++i) {
        EXPECT_NE(variants[i], base) << "variant " << i;
        // Different keys may in principle share a hash, so this holds for the chosen values and
        // not for all keys. It catches a hash that skips a field or mixes layer and datatype
        // without regard to their order.
        EXPECT_NE(hash(variants[i]), hash(base)) << "variant " << i;
    }
    // Two present ordinals must differ by their value, not just by being present.
    EXPECT_NE(variants[3], variants[7]);
}

// A cell is top when no reference names it. When that leaves none, as in a cycle or a lone self
// reference, the first cell of the file stands in, unless its name is empty; then the list is
// empty.
TEST(TopCellNames, UnplacedCellsInFileOrder) {
    struct Case {
        const char* name;
        std::vector<CellOutline> cells;
        std::vector<std::string> tops;
    };
    const Case cases[] = {
        {"A -> B <- C", {{"A", {}, {"B"}}, {"B", {}, {}}, {"C", {}, {"B"}}}, {"A", "C"}},
        {"a cycle gives the first cell", {{"A", {}, {"B"}}, {"B", {}, {"A"}}}, {"A"}},
        {"a self reference", {{"S", {}, {"S"}}}, {"S"}},
        {"an empty name is never top", {{"", {}, {}}, {"X", {}, {}}}, {"X"}},
        {"a cycle led by an empty name", {{"", {}, {"B"}}, {"B", {}, {""}}}, {}},
        {"a missing target still counts as placed", {{"A", {}, {"GHOST"}}, {"GHOST2", {}, {}}}, {"A", "GHOST2"}},
        {"duplicate unplaced names repeat", {{"D", {}, {}}, {"D", {}, {}}}, {"D", "D"}},
        {"no cells", {}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(topCellNames(libraryOf(c.cells)), c.tops) << c.name;

    // A reference by name to a cell the library holds marks it placed too.
    Library byName = libraryOf({{"A", {}, {}}, {"B", {}, {}}});
    auto reference = std::make_unique<Reference>();
    reference->type = ReferenceType::Name;
    reference->name = "B";
    byName.cell_array[0]->reference_array.push_back(std::move(reference));
    EXPECT_EQ(topCellNames(byName), std::vector<std::string>{"A"});
}

TEST(GDSReader, ConstructionEndsInOneOfFourStates) {
    tvtest::TempDir dir;
    // A refers to B before B is defined, so the read has to resolve a forward reference.
    const std::string clean = GdsTestWriter()
                                  .beginStructure("A").boundary(1, 0, kSquare).sref("B", {0, 0}).endStructure()
                                  .beginStructure("B").boundary(2, 0, kSquare).endStructure()
                                  .finish();
    const std::string missingReference =
        GdsTestWriter().beginStructure("A").boundary(1, 0, kSquare).sref("NOWHERE", {0, 0}).endStructure().finish();
    // Enough records for the read to ask about a cancel twice, placed
    // through a rotated, mirrored reference and an array.
    GdsTestWriter large;
    large.beginStructure("TOP").sref("LEAF", {0, 0}, {true, 2.0, 90.0}).aref("LEAF", 2, 3, {0, 0}, {4000, 0}, {0, 9000})
        .endStructure().beginStructure("LEAF");
    // Each boundary adds several records, which brings the file past the point where the read
    // itself asks about a cancel.
    for (int i = 0; i < 2000; ++i) large.boundary(1, 0, kSquare);
    const std::string many = large.endStructure().finish();
    tvtest::writeGdsFile(dir / "clean.gds", clean);
    tvtest::writeGdsFile(dir / "warning.gds", missingReference);
    tvtest::writeGdsFile(dir / "large.gds", many);

    // The two read marks come as a pair even when the lease fails or the read is cancelled. The
    // index marks follow a read that ended with code 0, and the end mark comes even if the index
    // build fails.
    const std::vector<std::string> readMarks = {"file-read-begin", "file-read-end"};
    const std::vector<std::string> allMarks = {"file-read-begin", "file-read-end", "identity-index-begin",
                                               "identity-index-end"};
    // A cancelAtPoll of 0 never cancels. `failed` and `lastError` go together in these cases: a
    // warning or a cancelled read leaves both unset, and shows in the missing index instead.
    struct Case {
        const char* name;
        std::filesystem::path path;
        std::size_t cancelAtPoll;
        bool heldForWriting;
        bool observe;
        std::vector<std::string> marks;
        bool failed;
        std::string lastError;
        std::string hash;
        std::size_t cells;
        bool indexed;
    };
    // Poll 3 appears twice with different results. The hash takes polls 1 and 2; the small file's
    // read asks nothing, so the third falls into the index build and fails the reader. For the
    // large file it falls into the read, which ends with a code, an empty library and the hash
    // still set.
    const Case cases[] = {
        {"read and indexed", dir / "clean.gds", 0, false, true, allMarks, false, "", sha256Hex(clean), 2, true},
        {"an empty observer changes nothing", dir / "clean.gds", 0, false, false, {}, false, "", sha256Hex(clean), 2, true},
        {"read with a warning code", dir / "warning.gds", 0, false, true, readMarks, false, "",
         sha256Hex(missingReference), 1, false},
        {"lease failed: held for writing", dir / "clean.gds", 0, true, true, readMarks, true,
         "GDS 源文件身份读取失败：stable source lease failed: 11", "", 0, false},
        {"lease failed: missing", dir / "absent.gds", 0, false, true, readMarks, true,
         "GDS 源文件身份读取失败：stable source lease failed: 2", "", 0, false},
        // The hash of a small file asks twice (before its one read and
        // before the empty one), the read of a few records never.
        {"lease failed: cancelled while hashing", dir / "clean.gds", 1, false, true, readMarks, true,
         "GDS 源文件身份读取失败：stable source hash cancelled", "", 0, false},
        {"read with a code: cancelled while reading", dir / "large.gds", 3, false, true, readMarks, false, "",
         sha256Hex(many), 0, false},
        {"index failed: cancelled", dir / "clean.gds", 3, false, true, allMarks, true,
         "display identity index build cancelled", sha256Hex(clean), 2, false},
    };
    for (const Case& c : cases) {
        // The system refuses a read lease on a file that is open for writing, with error 11
        // (EAGAIN) on Linux; the absent file gives 2 (ENOENT). The path and the content are the
        // same as in the first case, so the open descriptor alone makes the difference.
        const int held = c.heldForWriting ? ::open(c.path.c_str(), O_WRONLY | O_CLOEXEC) : -1;
        RecordingProgress progress(c.cancelAtPoll);
        const Made made = makeReader(c.path, &progress, c.observe);
        // Closed straight after the construction, so that later cases on the same file get their
        // lease.
        if (held >= 0) ::close(held);
        const GDSReader& r = *made.reader;
        EXPECT_EQ(made.marks, c.marks) << c.name;
        EXPECT_EQ(r.failed.load(), c.failed) << c.name;
        EXPECT_EQ(r.lastError, c.lastError) << c.name;
        EXPECT_EQ(r.sourceSha256Hex, c.hash) << c.name;
        EXPECT_EQ(r.library.cell_array.size(), c.cells) << c.name;
        EXPECT_EQ(r.displayIdentityIndex != nullptr, c.indexed) << c.name;
        // The path is kept in every state, also when the lease failed.
        EXPECT_EQ(r.sourcePath, c.path.wstring()) << c.name;
        // The pointer starts out at the reader's own set, so it refers into this very object.
        EXPECT_EQ(r.activeVisitedCells, &r.visitedCellSet) << c.name;
        EXPECT_EQ(r.progressCallback, &progress) << c.name;
        // Construction asks about a cancel but reports no percentages.
        EXPECT_TRUE(progress.percents.empty()) << c.name;
    }
}

// Builds readers over the files the parent wrote into TV_TEST_GDS_DIR, with
// baseline records on (read once per process).
TV_CHILD_TEST(ReadMetricPerConstruction) {
    // Four constructions follow, two that get a lease and two that do not. The parent expects one
    // record from each of the first two and none from the others.
    const fs::path dir = std::getenv("TV_TEST_GDS_DIR");
    makeReader(dir / "clean.gds");
    makeReader(dir / "warning.gds");
    // Kept open across the next construction to have its lease refused. The assertion matters: if
    // the open failed, the lease would be granted and one record too many would be written.
    const int held = ::open((dir / "clean.gds").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    EXPECT_TRUE(makeReader(dir / "clean.gds").reader->failed.load()) << "lease refused";
    ::close(held);
    EXPECT_TRUE(makeReader(dir / "absent.gds").reader->failed.load());
}

TEST(GDSReader, WritesOneReadMetricPerReadNoneWithoutALease) {
    tvtest::TempDir dir;
    tvtest::writeGdsFile(dir / "clean.gds", GdsTestWriter()
                                                .beginStructure("A").sref("B", {0, 0}).endStructure()
                                                .beginStructure("B").boundary(1, 0, kSquare).endStructure()
                                                .finish());
    tvtest::writeGdsFile(dir / "warning.gds",
                         GdsTestWriter().beginStructure("A").sref("NOWHERE", {0, 0}).endStructure().finish());
    const fs::path baseline = dir / "baseline.log";
    // Run in a child because the settings take effect once per process, and this one may have read
    // them already.
    tvtest::expectChildPassed(tvtest::runChild(
        "ReadMetricPerConstruction",
        {{"TARVELO_BASELINE_LOG", "1"}, {"TARVELO_BASELINE_LOG_FILE", baseline.string()}, {"TV_TEST_GDS_DIR", dir.str()}}));
    std::vector<std::string> records;
    // The log may hold records of other stages, so they are skipped. Of the matching ones the part
    // before " scope=" is cut off and not compared.
    for (const std::string& line : tvtest::readLines(baseline)) {
        if (line.find("stage=import.gds.read.file ") == std::string::npos) continue;
        records.push_back(line.substr(line.find(" scope=")));
    }
    // The records are in the order of construction. Both counts are the number of cells read, and
    // a warning shows as error_code=1 though the reader did not fail.
    const std::vector<std::string> expected = {R"( scope="gds" item="clean" count=2 cell_count=2 error_code=0)",
                                               R"( scope="gds" item="warning" count=1 cell_count=1 error_code=1)"};
    EXPECT_EQ(records, expected);
}

TEST(GDSReader, EmptyCellNameFailsTheIndexAndTheReader) {
    tvtest::TempDir dir;
    tvtest::writeGdsFile(dir / "unnamed.gds",
                         GdsTestWriter().beginStructure("").boundary(1, 0, kSquare).endStructure().finish());
    // The read itself succeeds and the cell stays in the library; it is the index that refuses the
    // empty name, because a source key identifies its cell by name. That refusal fails the whole
    // reader.
    const Made made = makeReader(dir / "unnamed.gds");
    EXPECT_TRUE(made.reader->failed.load());
    EXPECT_EQ(made.reader->lastError, "display identity index requires non-null named cells");
    EXPECT_EQ(made.reader->library.cell_array.size(), 1u);
    EXPECT_EQ(made.reader->displayIdentityIndex, nullptr);
}

TEST(GDSReader, DisplayIdsCountPolygonsInFileOrderOncePerPolygon) {
    tvtest::TempDir dir;
    // References stand between the polygons and B is placed twice. Neither may affect the ids:
    // they count polygons, not elements and not placements, and the box counts as a polygon.
    tvtest::writeGdsFile(dir / "ids.gds", GdsTestWriter()
                                              .beginStructure("A")
                                              .boundary(1, 0, kSquare)
                                              .sref("B", {0, 0})
                                              .boundary(2, 7, kSquare)
                                              .sref("B", {5000, 0})
                                              .box(3, 1, {0, 0}, {10, 10})
                                              .endStructure()
                                              .beginStructure("B")
                                              .boundary(4, 0, kSquare)
                                              .boundary(4, 2, kSquare)
                                              .endStructure()
                                              .finish());
    const Made made = makeReader(dir / "ids.gds");
    ASSERT_NE(made.reader->displayIdentityIndex, nullptr) << made.reader->lastError;
    const GDSReader::DisplayIdentityIndex& index = *made.reader->displayIdentityIndex;
    // The ordinal restarts in each cell while the id runs on: B's first polygon has ordinal 0 and
    // id 4, after the three of A.
    struct Expected {
        std::string cell;
        std::uint64_t ordinal;
        std::int32_t layer, datatype;
        std::uint64_t id;
    };
    const Expected expected[] = {{"A", 0, 1, 0, 1}, {"A", 1, 2, 7, 2}, {"A", 2, 3, 1, 3},
                                 {"B", 0, 4, 0, 4}, {"B", 1, 4, 2, 5}};
    EXPECT_EQ(index.byPolygon.size(), 5u);
    EXPECT_EQ(index.byKey.size(), 5u);
    const Library& lib = made.reader->library;
    for (const Expected& e : expected) {
        const Cell& cell = *(e.cell == "A" ? lib.cell_array[0] : lib.cell_array[1]);
        const Polygon* polygon = cell.polygon_array.at(e.ordinal).get();
        const GdsShapeSourceKey key{e.cell, 0, e.ordinal, std::nullopt, 0, e.layer, e.datatype};
        // The same id must be found by the polygon's address and by its source key, since both are
        // ways into one numbering.
        EXPECT_EQ(index.idOf(polygon), e.id) << e.cell << "#" << e.ordinal;
        EXPECT_EQ(index.idOf(key), e.id) << e.cell << "#" << e.ordinal;
    }
    // Ids start at 1, so 0 is free to mean "not found". The key here is that of A's first polygon
    // with datatype 1 instead of 0; a near match does not count.
    EXPECT_EQ(index.idOf(GdsShapeSourceKey{"A", 0, 0, std::nullopt, 0, 1, 1}), 0u) << "another datatype";
    EXPECT_EQ(index.idOf(nullptr), 0u);
}

// Keys are found through their cell's name: several cells of one name (a
// library built in memory can hold them) answer together, each key in the
// cell that holds it, as long as no two hold the same key.
TEST(GDSReader, DisplayIndexFindsKeysAmongCellsOfOneName) {
    // Ids run 1 for the first A, 2 for B, none for EMPTY and 3 to 5 for the second A. Both cells
    // named A hold a polygon with ordinal 0, but on layers 1 and 3, so their keys differ and the
    // index can be built.
    std::unique_ptr<GDSReader> reader = readerHolding(
        libraryOf({{"A", {{1, 0}}, {}}, {"B", {{2, 0}}, {}}, {"EMPTY", {}, {}}, {"A", {{3, 0}, {1, 0}, {1, 0}}, {}}}));
    std::string message;
    ASSERT_TRUE(reader->buildDisplayIdentityIndex(message)) << message;
    const GDSReader::DisplayIdentityIndex& index = *reader->displayIdentityIndex;
    struct Case {
        std::string cell;
        std::uint64_t ordinal;
        std::int32_t layer;
        std::uint64_t id;
    };
    // The ids of 0 are lookups that must fail: an ordinal held on another layer (A, 1, layer 3),
    // ordinals past the end of both cells, a cell without polygons, and names the library does not
    // have.
    const Case cases[] = {{"A", 0, 1, 1}, {"B", 0, 2, 2},     {"A", 0, 3, 3},      {"A", 1, 1, 4},
                          {"A", 2, 1, 5}, {"A", 1, 3, 0},     {"A", 3, 1, 0},      {"B", 1, 2, 0},
                          {"EMPTY", 0, 1, 0}, {"MISSING", 0, 1, 0}, {"", 0, 1, 0}};
    for (const Case& c : cases) {
        const GdsShapeSourceKey key{c.cell, 0, c.ordinal, std::nullopt, 0, c.layer, 0};
        EXPECT_EQ(index.idOf(key), c.id) << c.cell << "#" << c.ordinal << " on " << c.layer;
        // The map-like view has to agree with idOf, counting a key exactly when it has an id.
        EXPECT_EQ(index.byKey.count(key), c.id != 0 ? 1u : 0u) << c.cell << "#" << c.ordinal;
    }
    const Library& lib = reader->library;
    EXPECT_EQ(index.idOf(lib.cell_array[3]->polygon_array[2].get()), 5u);
    EXPECT_EQ(index.idOf(lib.cell_array[0]->polygon_array[0].get()), 1u);
    EXPECT_EQ(index.byPolygon.size(), 5u);
}

TEST(GDSReader, DisplayIndexFailuresLeaveTheInstalledIndex) {
    // `spoil` damages a library whose index was already built, then the rebuild must fail with
    // `message`. An empty `spoil` leaves the library intact, and those cases fail through the
    // cancel.
    struct Case {
        const char* name;
        std::function<void(Library&)> spoil;
        std::size_t cancelAtPoll;
        std::string message;
    };
    const Case cases[] = {
        {"cancelled before the first cell", {}, 1, "display identity index build cancelled"},
        {"cancelled at a polygon", {}, 5, "display identity index build cancelled"},
        {"an empty cell name", [](Library& l) { l.cell_array[1]->name.clear(); }, 0,
         "display identity index requires non-null named cells"},
        {"a null cell", [](Library& l) { l.cell_array[1].reset(); }, 0,
         "display identity index requires non-null named cells"},
        {"a null polygon", [](Library& l) { l.cell_array[1]->polygon_array[0].reset(); }, 0,
         "display identity index contains a null polygon or zero id"},
        {"two cells of one name",
         [](Library& l) {
             // Sharing a name is not enough to fail, as the test above shows. With the tag changed
             // as well, B's polygon gets the key A, ordinal 0, layer 1, datatype 0, which the
             // first cell already holds.
             l.cell_array[1]->name = "A";
             l.cell_array[1]->polygon_array[0]->tag = makeTag(1, 0);
         },
         0,
         "display identity index contains a duplicate polygon or source key"},
    };
    for (const Case& c : cases) {
        // Declared before the reader, so it is destroyed after it and the reader's pointer stays
        // valid to the end of the pass.
        RecordingProgress progress(c.cancelAtPoll);
        std::unique_ptr<GDSReader> reader = readerHolding(libraryOf({{"A", {{1, 0}, {1, 0}}, {}}, {"B", {{2, 0}}, {}}}));
        // Starts with text in it, to show that a successful build clears the message.
        std::string message = "stale";
        ASSERT_TRUE(reader->buildDisplayIdentityIndex(message)) << c.name;
        EXPECT_EQ(message, "") << c.name;
        const auto installed = reader->displayIdentityIndex;
        ASSERT_EQ(installed->byKey.size(), 3u) << c.name;

        if (c.spoil) c.spoil(reader->library);
        // Set after the first build, so that the polls count from the start of the second one.
        reader->setProgressCallback(&progress);
        EXPECT_FALSE(reader->buildDisplayIdentityIndex(message)) << c.name;
        EXPECT_EQ(message, c.message) << c.name;
        // A failed rebuild leaves the earlier index in place instead of a partial or null one. Its
        // identity alone is compared here, because a spoiled library may have freed polygons it
        // was built from.
        EXPECT_EQ(reader->displayIdentityIndex, installed) << c.name;
    }
}

TEST(GDSReader, TopCellPreviewSummarisesEachTopOnce) {
    // A places B twice and a missing cell; C places B; B holds layer 5 with two
    // datatypes; D is placed by nobody and places itself.
    const std::vector<CellOutline> cells = {
        {"A", {{1, 0}}, {"B", "B", "MISSING"}},
        {"B", {{5, 0}, {5, 2}}, {}},
        {"C", {{7, 0}, {7, 0}, {8, 1}}, {"B"}},
        {"E", {}, {"E"}},
    };
    // Each cell reached from a top counts once. A has its own polygon and B's two, 3 in all, on
    // layers 1 and 5; datatypes do not add layers. The last number counts the distinct names
    // reached, with the top itself and missing targets: A, B, MISSING make 3, and C, B make 2.
    const std::vector<TopCellPreviewRow> expected = {{"A", 3, 2, 3}, {"C", 5, 3, 2}};
    // E refers to itself, so it counts as placed and is not listed. The fallback to the first cell
    // does not apply, since A and C are tops.
    std::unique_ptr<GDSReader> reader = readerHolding(libraryOf(cells));
    const TopCellPreviewInfo info = reader->buildTopCellPreviewInfo();
    EXPECT_TRUE(info.valid);
    EXPECT_EQ(info.defaultTopCellName, "A");
    ASSERT_EQ(info.rows.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(info.rows[i].cellName, expected[i].cellName);
        EXPECT_EQ(info.rows[i].shapeCount, expected[i].shapeCount) << expected[i].cellName;
        EXPECT_EQ(info.rows[i].layerCount, expected[i].layerCount) << expected[i].cellName;
        EXPECT_EQ(info.rows[i].childCellCount, expected[i].childCellCount) << expected[i].cellName;
    }

    // The number of rows finished before a cancel at the given poll. The start takes poll 1, the
    // four cells 2 to 5, A itself 6 and its names 7 to 10. C takes 11 and its first name 12, so a
    // cancel at 12 finds A's row complete and C's unfinished.
    struct Cancelled {
        std::size_t atPoll;
        std::size_t rows;
    };
    // Polls: 1 at the start, 4 over the cells, 1 per top, 1 per name taken (A: 4 names).
    for (const Cancelled& c : {Cancelled{1, 0}, Cancelled{3, 0}, Cancelled{7, 0}, Cancelled{12, 1}}) {
        RecordingProgress progress(c.atPoll);
        reader->setProgressCallback(&progress);
        const TopCellPreviewInfo partial = reader->buildTopCellPreviewInfo();
        // A partial result is marked invalid and names no default top cell, even when a finished
        // row is in it.
        EXPECT_FALSE(partial.valid) << c.atPoll;
        EXPECT_EQ(partial.defaultTopCellName, "") << c.atPoll;
        EXPECT_EQ(partial.rows.size(), c.rows) << c.atPoll;
    }
    reader->setProgressCallback(nullptr);
    // An empty library gives the same invalid answer without any cancel.
    reader->library = Library();
    const TopCellPreviewInfo empty = reader->buildTopCellPreviewInfo();
    EXPECT_FALSE(empty.valid);
    EXPECT_TRUE(empty.rows.empty());
}

TEST(GDSReader, QueuedTasksRunBeforeTheLibraryIsFreed) {
    std::unique_ptr<GDSReader> reader = readerHolding(libraryOf({{"A", {{1, 0}}, {}}, {"B", {}, {}}}));
    // One blocking task per worker is needed. With fewer, a free worker could finish the counting
    // tasks before the reader is destroyed and the test would prove nothing.
    const std::size_t workers = reader->workerPool.threadCount();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex seenMutex;
    std::vector<std::size_t> seen;
    // Taken before the reset, because the unique_ptr no longer gives the reader's address to tasks
    // that run during destruction.
    GDSReader* raw = reader.get();
    for (std::size_t i = 0; i < workers; ++i) reader->workerPool.submit([released] { released.wait(); });
    for (int i = 0; i < 20; ++i) {
        reader->workerPool.submit([raw, &seen, &seenMutex] {
            // Several workers may run these tasks at once, and the vector is not safe to append to
            // from more than one thread.
            std::lock_guard<std::mutex> lock(seenMutex);
            seen.push_back(raw->library.cell_array.size());
        });
    }
    // The release has to come from another thread, as the reset below blocks until the held
    // workers are let go.
    std::thread releaser([&release] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release.set_value();
    });
    // Destruction must first run the pool's queue to its end and then free the library, because
    // the tasks still read `library` through the raw pointer.
    reader.reset();  // the tasks are still queued behind the held workers
    releaser.join();
    // Twenty entries show that no task was dropped, and the value 2 in each that both cells were
    // still there when it ran. No lock is needed, since the workers are finished by now.
    EXPECT_EQ(seen, std::vector<std::size_t>(20, 2));
}

}  // namespace
