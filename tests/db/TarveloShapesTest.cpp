// The table object on real SpatiaLite files: its writes with their fixed log
// lines, transactions and reported failures, a store that failed to build,
// result objects, key order, and eager against incremental loading (each in a
// process of its own, since the switch is read once per process).
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <numbers>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BaselineLines.h"
#include "StoreFiles.h"
#include "TestSupport.h"
#include "spatialite/SpatialiteFixture.h"
#include "spatialite/SqliteAuthorizerFault.h"
#include "db/CuttingThreadContext.h"
#include "db/TarveloShapes.h"
#include "utils/BaselineProfiler.h"

namespace {

// Runs TarveloShapes against temporary database files and checks most effects twice: by the code
// or id a call returns, and by SQL on the same sqlite connection or on a second one opened on the
// saved file. Views follow one path throughout: setViewBound picks the shapes, then firstShape and
// nextShape hand them out up to an end marker. Log lines are read from captured stdout, so a
// capture is closed before the next one begins. Loading and metrics are checked in child
// processes, which a plain test of the same file starts with chosen environment variables.
const std::vector<ShapePoint> kTriangle = {{0, 0}, {10, 0}, {10, 10}, {0, 0}};

// The square [x, x + 10] x [y, y + 10] as a closed ring.
std::vector<ShapePoint> square(std::int64_t x, std::int64_t y) {
    return {{x, y}, {x + 10, y}, {x + 10, y + 10}, {x, y + 10}, {x, y}};
}

// max(id) over an empty table is NULL, read here as empty text; std::stoll would throw on that, so
// it becomes 0.
std::int64_t maxId(TarveloShapes& shapes) {
    const std::string text = one(shapes.store->connection, "SELECT max(id) FROM " + shapes.tableName() + ";");
    return text.empty() ? 0 : std::stoll(text);
}

// Ids handed out by one view iteration, in order.
std::vector<std::int64_t> viewIds(TarveloShapes& shapes, const ShapeBox& bound) {
    shapes.setViewBound(bound);
    std::vector<std::int64_t> ids;
    // A shape of type 8 ends the walk. The cap of 10000 ids stops a view that never reaches one
    // from hanging the test.
    for (TvShapeInterface* s = shapes.firstShape(); s->type() != 8 && ids.size() < 10000; s = shapes.nextShape()) {
        ids.push_back(s->id());
    }
    return ids;
}

// Drops order and repeats, for comparisons where the order in which a view hands out its shapes is
// not under test.
std::set<std::int64_t> asSet(const std::vector<std::int64_t>& ids) { return {ids.begin(), ids.end()}; }

TEST(TarveloShapes, AddPathsWriteRowsOrLogTheirFixedFailure) {
    StoreFile file;
    TarveloShapes shapes("chip", "chip_Layer_1", file.path);
    ASSERT_EQ(shapes.error, TvErrSuccess);
    // The cases run in order on one table and leave their rows behind, so each is judged by the
    // change in the row count and not by the total.
    struct Case {
        const char* name;
        // The table is a parameter, not a capture, so the cases can stay free of any particular
        // store.
        std::function<std::int64_t(TarveloShapes&)> add;
        int rows;         // rows the call writes
        const char* log;  // the failure line, or null for success
    };
    // The refused areas break one rule each: the first is not closed, the second is closed but has
    // only two points, the third is closed with four points that all lie on y = 0 and so enclose
    // nothing.
    const Case cases[] = {
        {"closed area", [](TarveloShapes& t) { return t.addPolygon(kTriangle, 1.0, "a"); }, 1, nullptr},
        {"unclosed area", [](TarveloShapes& t) { return t.addPolygon({{0, 0}, {10, 0}, {10, 10}}, 1.0, ""); }, 0,
         "[TarveloShapes:587] addPolygon failed"},
        {"two-point area", [](TarveloShapes& t) { return t.addPolygon({{0, 0}, {0, 0}}, 1.0, ""); }, 0,
         "[TarveloShapes:587] addPolygon failed"},
        {"area without inside",
         [](TarveloShapes& t) { return t.addPolygon({{0, 0}, {10, 0}, {0, 0}, {0, 0}}, 1.0, ""); }, 0,
         "[TarveloShapes:587] addPolygon failed"},
        {"one-point polyline", [](TarveloShapes& t) { return t.addPolygonLine({{1, 1}}, 1.0, ""); }, 0,
         "[TarveloShapes:485] addPolygonLine failed"},
        {"two-point polyline", [](TarveloShapes& t) { return t.addPolygonLine({{1, 1}, {2, 2}}, 1.0, "l"); }, 1,
         nullptr},
        {"point", [](TarveloShapes& t) { return t.addPoint({5, 5}, 1.0, "p"); }, 1, nullptr},
    };
    for (const Case& c : cases) {
        const std::int64_t before = count(shapes.store->connection, "chip_Layer_1");
        testing::internal::CaptureStdout();
        const std::int64_t id = c.add(shapes);
        const std::string log = testing::internal::GetCapturedStdout();
        // Also checked for the refused writes, where rows is 0: a failure must not leave a row
        // behind.
        EXPECT_EQ(count(shapes.store->connection, "chip_Layer_1"), before + c.rows) << c.name;
        if (c.log != nullptr) {
            EXPECT_EQ(id, -2) << c.name;
            // The trailing newline is part of the search, so extra text after the fixed wording
            // would fail the case.
            EXPECT_NE(log.find(std::string("[ERROR] ") + c.log + "\n"), std::string::npos) << c.name << ": " << log;
        } else {
            // A successful write returns the id of the row it just made, which is the largest in
            // the table.
            EXPECT_EQ(id, maxId(shapes)) << c.name;
            EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << c.name << ": " << log;
        }
    }

    // The union of a bow tie is two polygons: two rows, the second id returned.
    const std::int64_t bowTie = shapes.addPolygon({{0, 0}, {1000, 1000}, {1000, 0}, {0, 1000}, {0, 0}}, 2.0, "tie");
    EXPECT_EQ(bowTie, maxId(shapes));
    // Exactly one other 'tie' row has a smaller id, which proves both that two rows were written
    // and that the returned id is the later one.
    EXPECT_EQ(one(shapes.store->connection, "SELECT count(*) FROM chip_Layer_1 WHERE extra = 'tie' AND id < " +
                                                std::to_string(bowTie) + ";"),
              "1");

    // insertShape returns a code and hands the id out by reference, unlike the add calls, which
    // return the id or -2. The start value -7 is neither, so an untouched id can be told from a
    // written one.
    std::int64_t id = -7;
    EXPECT_EQ(shapes.insertShape(*TvInvalid::instance(), id), TvErrSuccess);
    EXPECT_EQ(id, -7) << "the end marker writes nothing";
    TvCircle circle({0, 0}, 1e6, 1.0);
    EXPECT_EQ(shapes.insertShape(circle, id), TvErrSuccess);
    EXPECT_EQ(id, maxId(shapes));
}

TEST(TarveloShapes, TransactionsEndOnlyWhereTheyBeganAndFailuresArePassedOn) {
    StoreFile file;
    TarveloShapes shapes("chip", "chip_Layer_1", file.path);
    sqlite3* db = shapes.store->connection;

    // A transaction begun elsewhere on the store is not this object's.
    ASSERT_EQ(shapes.store->beginTransaction(), TvErrSuccess);
    // The begin is refused because the store's transaction is already open, and this object
    // therefore owns none. Its commit then reports success without committing, and its rollback
    // leaves the other owner's work alone.
    EXPECT_EQ(shapes.beginTransaction(), TvErrBeginTransaction);
    EXPECT_EQ(shapes.commit(), TvErrSuccess);
    shapes.rollback();
    // sqlite3_get_autocommit gives 0 while a transaction is open and 1 outside one.
    EXPECT_EQ(sqlite3_get_autocommit(db), 0) << "still open";
    // The owner ends it; otherwise the next begin would be refused as well.
    shapes.store->rollback();

    ASSERT_EQ(shapes.beginTransaction(), TvErrSuccess);
    // This flag is what separates the object's own transaction from one begun on the store; a
    // successful commit clears it.
    EXPECT_TRUE(shapes.transactionBegunHere);
    ASSERT_GT(shapes.addPoint({1, 1}, 1.0, ""), 0);
    EXPECT_EQ(shapes.commit(), TvErrSuccess);
    EXPECT_FALSE(shapes.transactionBegunHere);
    EXPECT_EQ(count(db, "chip_Layer_1"), 1);

    // A COMMIT the database refuses comes back as the store's code.
    exec(db, "PRAGMA foreign_keys = ON; CREATE TABLE parent (id INTEGER PRIMARY KEY); "
             "CREATE TABLE child (pid INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);");
    ASSERT_EQ(shapes.beginTransaction(), TvErrSuccess);
    ASSERT_GT(shapes.addPoint({2, 2}, 1.0, ""), 0);
    // No parent 42 exists. The foreign key is deferred, so the INSERT itself passes and the
    // violation only surfaces at COMMIT.
    exec(db, "INSERT INTO child VALUES (42);");
    EXPECT_EQ(shapes.commit(), TvErrCommitFailed);
    // SQLite keeps a transaction open when a deferred key makes COMMIT fail, so autocommit being
    // back at 1 means commit() rolled it back itself. The point at (2, 2) is gone with it and the
    // count stays at 1.
    EXPECT_EQ(sqlite3_get_autocommit(db), 1);
    EXPECT_EQ(count(db, "chip_Layer_1"), 1);

    // So does a refused ROLLBACK; the transaction then stays open.
    {
        // The fault refuses only the ROLLBACK, so the begin below still goes through. The block
        // bounds its life, because the raw ROLLBACK further down has to succeed.
        tvtest::SqliteAuthorizerFault fault(file.path, tvtest::SqliteAuthorizerFault::transaction("ROLLBACK"));
        fault.attach(db);
        ASSERT_EQ(shapes.beginTransaction(), TvErrSuccess);
        testing::internal::CaptureStdout();
        // A refused rollback shares the code of a refused commit; only the log line tells them
        // apart.
        EXPECT_EQ(shapes.rollback(), TvErrCommitFailed);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("rollback failed"), std::string::npos);
        EXPECT_EQ(sqlite3_get_autocommit(db), 0);
    }
    EXPECT_EQ(shapes.store->rollback(), TvErrSuccess) << "the store's own state says closed";
    // The database still has the transaction open although the store counts it as closed, so a raw
    // statement has to end it. Without this the next BEGIN would fall inside a transaction, which
    // SQLite refuses.
    exec(db, "ROLLBACK;");
    ASSERT_EQ(shapes.beginTransaction(), TvErrSuccess);
    EXPECT_EQ(shapes.rollback(), TvErrSuccess);
    EXPECT_EQ(shapes.rollback(), TvErrSuccess) << "nothing left to roll back";

    // A save that cannot write the file is reported with its code.
    EXPECT_EQ(shapes.save(), TvErrSuccess);
    // 8192 bytes of 'x' have no SQLite header, so the save meets a file that is not a database.
    // What comes back is SQLite's own result code, not one of the TvErr values.
    tvtest::writeFile(file.path, std::string(8192, 'x'));
    testing::internal::CaptureStdout();
    EXPECT_EQ(shapes.save(), SQLITE_NOTADB);
    // updateDose answers with a bool, so a caller learns that the edit was not saved but not why.
    EXPECT_FALSE(shapes.updateDose({0, 1}, 5.0, "edited")) << "the save after the edit failed";
    testing::internal::GetCapturedStdout();
}

TEST(TarveloShapes, PathAndBlobConstructorWritesAnyFileName) {
    tvtest::DataRoot root;
    // Names holding "/" are refused on the default path; the path names the file.
    const std::filesystem::path file = root.path() / "stage" / "task 1" / "chip.db";
    // SQLite creates a missing file but not missing directories, so the parents must exist first.
    std::filesystem::create_directories(file.parent_path());
    {
        TarveloShapes shapes("stage/chip", "Orig_Layer_1", file.string(), true);
        ASSERT_EQ(shapes.error, TvErrSuccess);
        EXPECT_EQ(shapes.dbPath(), file.string());
        ASSERT_GT(shapes.addPolygon({{0, 0}, {10, 0}, {10, 10}, {0, 0}}, 1.0, ""), 0);
        EXPECT_EQ(shapes.recoverGeometry(), TvErrSuccess);
        EXPECT_EQ(shapes.save(), TvErrSuccess);
    }
    // Opened after the object is gone, on a connection of its own, so the row and the geometry
    // registration are read from the saved file and not from the object's store.
    tvtest::SqliteTestConnection db(file);
    EXPECT_EQ(db.integer("SELECT count(*) FROM Orig_Layer_1"), 1);
    // SQLite compares text case-sensitively here, so the registration must carry the table name in
    // lower case although the table was named with capitals.
    EXPECT_EQ(db.integer("SELECT count(*) FROM geometry_columns WHERE f_table_name = 'orig_layer_1'"), 1);
    // The same name and table without a path. The constructor does not throw; the refusal shows up
    // in error.
    TarveloShapes refused("stage/chip", "Orig_Layer_1", true);
    EXPECT_EQ(refused.error, TvErrStoreFailed);
}

TEST(TarveloShapes, AStoreThatFailedToBuildGivesErrorFiveAndSafeAnswers) {
    struct Case {
        const char* name;
        // Receives the file so that a case can spoil it before the object is built on it.
        std::function<std::unique_ptr<TarveloShapes>(const StoreFile&)> make;
    };
    // Three separate causes, a bad table name, a bad file and a cancel, must all end in the same
    // state: error set and store null.
    const Case cases[] = {
        {"table name that is not an identifier",
         [](const StoreFile& f) { return std::make_unique<TarveloShapes>("chip", "chip Layer", f.path); }},
        {"file that is not a database",
         [](const StoreFile& f) {
             tvtest::writeFile(f.path, std::string(8192, 'x'));
             return std::make_unique<TarveloShapes>("chip", "chip_Layer_1", f.path);
         }},
        {"cancelled while waiting for the copy",
         [](const StoreFile& f) {
             // The flag belongs to the thread, so the earlier one is put back before returning;
             // left raised, it would also cancel work done later on this thread.
             const SharedCancelFlag previous = setThreadCancelFlag(std::make_shared<std::atomic<bool>>(true));
             auto made = std::make_unique<TarveloShapes>("chip", "chip_Layer_1", f.path);
             restoreThreadCancelFlag(previous);
             return made;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFile file;
        // Starts before the object is made, so that whatever construction prints is captured too.
        testing::internal::CaptureStdout();
        std::unique_ptr<TarveloShapes> shapes = c.make(file);
        EXPECT_EQ(shapes->error, TvErrStoreFailed);
        EXPECT_EQ(shapes->store, nullptr);
        // The path comes back empty without a store, while the name given to the constructor is
        // kept.
        EXPECT_EQ(shapes->dbPath(), "");
        EXPECT_EQ(shapes->dbName(), "chip");
        EXPECT_EQ(shapes->addPoint({1, 1}, 1.0, ""), -2);
        EXPECT_EQ(shapes->addPolygon(kTriangle, 1.0, ""), -2);
        EXPECT_EQ(shapes->beginTransaction(), TvErrBeginTransaction);
        // No transaction was begun here, so there is nothing to end and commit reports success,
        // whereas save has work it cannot do and reports the failure.
        EXPECT_EQ(shapes->commit(), TvErrSuccess);
        EXPECT_EQ(shapes->save(), TvErrStoreFailed);
        EXPECT_EQ(shapes->recoverGeometry(), TvErrStoreFailed);
        EXPECT_EQ(shapes->count({0, 0, 10, 10}), 0);
        EXPECT_TRUE(shapes->idsIntersecting({0, 0, 10, 10}).empty());
        EXPECT_EQ(shapes->shapeById({0, 1}), nullptr);
        EXPECT_FALSE(shapes->updateDose({0, 1}, 1.0, ""));
        shapes->loadTable();
        shapes->setViewBound({0, 0, 10, 10});
        // The end marker comes first, so a loop over the view runs zero times without the caller
        // testing for a store.
        EXPECT_EQ(shapes->firstShape(), TvInvalid::instance());
        ShapeBox bounds;
        shapes->bounds(bounds);
        EXPECT_EQ(bounds.maxX, 100000000) << "the default work area";
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find("[ERROR] [TarveloShapes:410] addPoint failed"), std::string::npos) << log;
        // Copying must cope with the null store and carry the error over instead of trying to
        // build a store again.
        const TarveloShapes copy(*shapes);
        EXPECT_EQ(copy.error, TvErrStoreFailed);
        EXPECT_EQ(copy.store, nullptr);
    }
}

TEST(TarveloShapes, ResultObjectsAreBuiltUnderARaisedCancelFlag) {
    StoreFile file;
    // Built before the flag is raised, since a constructor running under a raised flag ends with
    // TvErrStoreFailed.
    const TarveloShapes source("chip", "chip_Layer_1", file.path);
    const SharedCancelFlag raised = std::make_shared<std::atomic<bool>>(true);
    const SharedCancelFlag previous = setThreadCancelFlag(raised);
    // withError has to produce an object with a store even though this thread counts as cancelled,
    // because that object is what carries the cancel to the caller.
    const std::unique_ptr<TarveloShapes> result = source.withError(TvErrCancelled);
    EXPECT_TRUE(isCancelled()) << "the thread's flag is back";
    restoreThreadCancelFlag(previous);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->error, TvErrCancelled);
    ASSERT_NE(result->store, nullptr);
    EXPECT_EQ(result->dbPath(), file.path);
    EXPECT_EQ(result->tableName(), "chip_Layer_1");

    // The table name is no identifier, so this source has no store. The result must still carry
    // the code asked for, not the source's own failure.
    const TarveloShapes broken("chip", "not a table", file.path);
    EXPECT_EQ(broken.withError(3)->error, 3);
}

// A cancelled cut hands its tables to a thread that drops them, holding the
// shared copy's connection for most of a second; the cancel's report must
// not wait for it.
TEST(TarveloShapes, AResultObjectAsksNothingOfABusyConnection) {
    StoreFile file;
    const TarveloShapes source("chip", "chip_Layer_1", file.path);
    ASSERT_NE(source.store, nullptr);
    // Compared later with the result's connection, to show that the result shares it and opened
    // none of its own.
    sqlite3* shared = source.store->connection;
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    // A lambda handed to SQLite as a C callback cannot capture, so the two flags travel through
    // the user data pointer. The struct sits on this stack frame, so the holder thread must be
    // finished before the frame ends.
    struct Gate {
        std::atomic<bool>* started;
        std::atomic<bool>* release;
    } gate{&started, &release};
    ASSERT_EQ(sqlite3_create_function_v2(
                  shared, "tv_test_hold", 0, SQLITE_UTF8, &gate,
                  [](sqlite3_context* call, int, sqlite3_value**) {
                      auto* held = static_cast<Gate*>(sqlite3_user_data(call));
                      // Set from inside the running statement, so the wait in the test ends only
                      // once the connection is really in use.
                      held->started->store(true);
                      while (!held->release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                      sqlite3_result_int(call, 1);
                  },
                  nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The statement stays in tv_test_hold until release is set, which keeps the connection busy
    // for as long as the test needs.
    std::thread holder([shared] { sqlite3_exec(shared, "SELECT tv_test_hold();", nullptr, nullptr, nullptr); });
    while (!started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // Runs on another thread so that the wait can have a limit; called directly, a withError that
    // blocks would hang the test before release is ever set.
    auto reported = std::async(std::launch::async, [&source] { return source.withError(TvErrCancelled); });
    const bool answered = reported.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Release and join come before any check. A std::thread destroyed while joinable terminates
    // the process, and reported.get() could block for good if withError were waiting on the
    // connection.
    release.store(true);
    holder.join();
    EXPECT_TRUE(answered) << "the report waited for the connection";
    const std::unique_ptr<TarveloShapes> result = reported.get();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->error, TvErrCancelled);
    ASSERT_NE(result->store, nullptr);
    EXPECT_EQ(result->store->connection, shared);
    EXPECT_EQ(result->tableName(), "chip_Layer_1");
    // Null callbacks remove the function. The connection is shared and may outlive this test,
    // while the gate the function points to does not.
    sqlite3_create_function_v2(shared, "tv_test_hold", 0, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr, nullptr);
}

TEST(TarveloShapes, LayerKeysSortLayersAbove127First) {
    // The layer is a signed 8-bit value, so 200 becomes 200 - 256 = -56 and 255 becomes -1; both
    // sort ahead of layer 0.
    const std::set<LayerShapeKey> keys = {{0, 5}, {static_cast<std::int8_t>(200), 9}, {127, 1},
                                          {static_cast<std::int8_t>(255), 2}, {0, 4}};
    std::vector<std::pair<int, std::int64_t>> order;
    for (const LayerShapeKey& key : keys) order.emplace_back(key.layer, key.id);
    // Layer decides first and id second: 9 comes before 2 because -56 is below -1, and within
    // layer 0 id 4 comes before 5.
    EXPECT_EQ(order, (std::vector<std::pair<int, std::int64_t>>{{-56, 9}, {-1, 2}, {0, 4}, {0, 5}, {127, 1}}));

    tvtest::DataRoot root;
    // These objects get no path, so the file is placed where the data root's default path for
    // "chip" leads.
    tvtest::copySpatialiteTemplate(root.path() / "db" / "chip.db");
    TarveloShapes high("chip", "chip_Layer_200", static_cast<std::uint8_t>(200));
    TarveloShapes low("chip", "chip_Layer_0", static_cast<std::uint8_t>(0));
    const std::int64_t highId = high.addPoint({1, 1}, 1.0, "");
    const std::int64_t lowId = low.addPoint({1, 1}, 1.0, "");
    std::set<LayerShapeKey> picked = low.idsIntersecting({0, 0, 10, 10});
    const std::set<LayerShapeKey> highKeys = high.idsIntersecting({0, 0, 10, 10});
    picked.insert(highKeys.begin(), highKeys.end());
    // Each table numbers its own rows, so the two ids can be equal. Two entries in the set show
    // that the layer keeps them apart.
    ASSERT_EQ(picked.size(), 2u);
    EXPECT_EQ(picked.begin()->layer, -56);
    EXPECT_EQ(picked.begin()->id, highId);
    EXPECT_EQ(std::next(picked.begin())->id, lowId);
    // The key goes back in with its negative layer, and the table made for layer 200 must
    // recognise it as its own.
    EXPECT_EQ(high.shapeById(*picked.begin())->id(), highId);
}

// Five squares at x = 0, 100, ..., 400 and the load and view behaviour of one
// mode; the other mode's process runs the same body.
void checkLoading(bool eager) {
    // Catches a child started with the wrong environment. An ASSERT leaves only this helper, so a
    // test that calls it carries on with its own body.
    ASSERT_EQ(eagerTableLoadEnabled(), eager);
    StoreFile file;
    TarveloShapes shapes("chip", "chip_Layer_1", file.path);
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(shapes.addPolygon(square(i * 100, 0), 1.0, ""));
    ProgressLog progress;
    shapes.setProgressCallback(&progress);

    testing::internal::CaptureStdout();
    shapes.loadTable();
    std::string log = testing::internal::GetCapturedStdout();
    if (eager) {
        // Five rows move the progress by 100 / 5 = 20 each, and the closing 100 is reported twice.
        EXPECT_EQ(progress.values, std::vector<double>({0, 20, 40, 60, 80, 100, 100}));
        const auto lines = baselineLines(log, "open.load.table");
        ASSERT_EQ(lines.size(), 1u) << log;
        EXPECT_NE(lines[0].find(" scope=\"chip\" item=\"chip_Layer_1\" count=5"), std::string::npos) << lines[0];
        EXPECT_EQ(shapes.firstShape(), TvInvalid::instance()) << "nothing before the first view bound";
    } else {
        // Nothing is read up front in this mode: one closing 100, a count of 0 in the log and a
        // tree without a root.
        EXPECT_EQ(progress.values, std::vector<double>({100}));
        const auto lines = baselineLines(log, "open.load.table.incremental");
        ASSERT_EQ(lines.size(), 1u) << log;
        EXPECT_NE(lines[0].find(" count=0"), std::string::npos) << lines[0];
        EXPECT_EQ(shapes.spatialIndex.root, nullptr);
    }

    // The squares lie within x 0 to 410 and y 0 to 10, so this bound takes in all five.
    const std::vector<std::int64_t> all = viewIds(shapes, {-1000, -1000, 10000, 10000});
    // Compared as sets because the quadtree promises no id order; the order is checked only for
    // the SQL views.
    EXPECT_EQ(asSet(all), asSet(ids));
    if (!eager) {
        EXPECT_EQ(all, ids) << "views come from SQL in ascending id";
    }
    // A bound whose far corner touches the first square's box: the quadtree
    // takes touching boxes, the half-open SQL view does not.
    testing::internal::CaptureStdout();
    EXPECT_EQ(viewIds(shapes, {-10, -10, 0, 0}), eager ? std::vector<std::int64_t>{ids[0]} : std::vector<std::int64_t>{});
    log = testing::internal::GetCapturedStdout();
    const auto viewLines = baselineLines(log, "render.view_bound.layer");
    ASSERT_EQ(viewLines.size(), 1u) << log;
    EXPECT_NE(viewLines[0].find(eager ? " count=1" : " count=0"), std::string::npos) << viewLines[0];
    // Holds in eager mode too, where the view with this same bound has just returned one shape, so
    // a count and a view can differ at a touching edge.
    EXPECT_EQ(shapes.count({-10, -10, 0, 0}), 0) << "counts are SQL";
}

TV_CHILD_TEST(EagerLoading) {
    checkLoading(true);

    // A copy made after the load holds its own shapes, also of rows deleted
    // since, and outlives its source.
    StoreFile file;
    // Held by pointer so that the source can be destroyed while the copy lives on.
    auto source = std::make_unique<TarveloShapes>("chip", "chip_Layer_1", file.path);
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(source->addPolygon(square(i * 100, 0), 1.0, ""));
    source->loadTable();
    // Deletes two of the three rows behind the object's back. The loaded shapes stay in memory, so
    // a copy that read the table again would have one shape instead of three.
    exec(source->store->connection, "DELETE FROM chip_Layer_1 WHERE id > " + std::to_string(ids[0]) + ";");
    TarveloShapes copy(*source);
    EXPECT_EQ(copy.firstShape(), TvInvalid::instance()) << "no view result copied";
    source->setViewBound({-1000, -1000, 1000, 1000});
    TvShapeInterface* fromSource = source->firstShape();
    copy.setViewBound({-1000, -1000, 1000, 1000});
    // Both views cover the same shapes, so different pointers mean that the copy owns its own
    // objects.
    EXPECT_NE(copy.firstShape(), fromSource);
    // If the copy still pointed at the source's shapes, the walk below would read freed memory.
    source.reset();
    EXPECT_EQ(asSet(viewIds(copy, {-1000, -1000, 1000, 1000})), asSet(ids));

    // Clearing frees every preloaded shape, also those outside the table's
    // present bounds: 200 outlines of 2000 vertices, then all rows but a
    // far-away one deleted.
    StoreFile bigFile;
    TarveloShapes big("chip", "big_Layer_1", bigFile.path);
    constexpr int kShapes = 200;
    constexpr int kVertices = 2000;
    // One transaction around all the inserts spares a separate commit for each of the 200
    // outlines.
    ASSERT_EQ(big.beginTransaction(), TvErrSuccess);
    for (int s = 0; s < kShapes; ++s) {
        std::vector<ShapePoint> ring;
        for (int v = 0; v < kVertices; ++v) {
            const double a = 2 * std::numbers::pi * v / kVertices;
            // Circles of radius 1,000,000 with centres 3,000,000 apart never touch: the first ends
            // at x = 1,000,000 and the second starts at 2,000,000.
            ring.push_back({s * 3'000'000 + static_cast<std::int64_t>(1e6 * std::cos(a)),
                            static_cast<std::int64_t>(1e6 * std::sin(a))});
        }
        // Repeats the exact first point; computing the angle for a full turn could round to a
        // different one and leave the ring open.
        ring.push_back(ring.front());
        std::int64_t id = 0;
        ASSERT_EQ(big.store->insertPolygon(polygonWktFromPoints(ring), 1.0, "", id), TvErrSuccess);
    }
    // The outlines end at x = 199 * 3,000,000 + 1,000,000 = 598,000,000, far below this point at
    // 10^12, so bounds taken from this point alone meet none of them.
    const std::int64_t farAway = big.addPoint({1'000'000'000'000, 1'000'000'000'000}, 1.0, "");
    ASSERT_EQ(big.commit(), TvErrSuccess);
    big.loadTable();
    // Done after the load, so the tree still holds every outline while the table's bounds have
    // shrunk to the far point. Clearing by those bounds would leave all 200 outlines behind.
    exec(big.store->connection, "DELETE FROM big_Layer_1 WHERE id <> " + std::to_string(farAway) + ";");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's allocator replaces malloc, and mallinfo2 no longer sees it.
    std::cout << "freed heap not measured: a sanitizer replaces malloc" << std::endl;
    return;
#endif
    // uordblks is the number of bytes malloc has handed out and not got back; read on both sides
    // of the clear, it shows what was really freed.
    const std::size_t held = mallinfo2().uordblks;
    big.clearSpatialIndex();
    const std::size_t freed = held - mallinfo2().uordblks;
    // With 16 bytes to a point, the outlines need at least 200 * 2000 * 16 = 6,400,000 bytes, and
    // nine tenths of that, 5,760,000, must come back. The tenth is slack for other allocations in
    // between.
    EXPECT_GT(freed, static_cast<std::size_t>(kShapes) * kVertices * sizeof(ShapePoint) * 9 / 10);
}

TV_CHILD_TEST(IncrementalLoading) { checkLoading(false); }

TEST(TarveloShapes, EagerAndIncrementalLoading) {
    tvtest::TempDir dir;
    // The log goes to a temporary file that both children share. They differ in
    // TARVELO_INCREMENTAL_OPEN: absent for the eager one, "1" for the other; checkLoading first
    // asserts that the switch arrived.
    const std::string baseline = (dir / "baseline.log").string();
    tvtest::expectChildPassed(tvtest::runChild(
        "EagerLoading",
        {{"TARVELO_INCREMENTAL_OPEN", std::nullopt}, {"TARVELO_BASELINE_LOG", "1"},
         {"TARVELO_BASELINE_LOG_FILE", baseline}}));
    tvtest::expectChildPassed(tvtest::runChild(
        "IncrementalLoading",
        {{"TARVELO_INCREMENTAL_OPEN", "1"}, {"TARVELO_BASELINE_LOG", "1"}, {"TARVELO_BASELINE_LOG_FILE", baseline}}));
}

// The stages of the area metrics in one stretch of output.
std::vector<std::string> areaStages(const std::string& output) {
    return baselineStages(output, "import.shape.polygon.");
}

TV_CHILD_TEST(AreaWritesRecordTheirMetrics) {
    StoreFile file;
    TarveloShapes shapes("chip", "chip_Layer_1", file.path);
    testing::internal::CaptureStdout();
    // Three points without the closing one are refused before the area counts as started, which is
    // why the next area still reports started_count=1.
    EXPECT_EQ(shapes.addPolygon({{0, 0}, {10, 0}, {10, 10}}, 1.0, ""), -2);
    EXPECT_TRUE(areaStages(testing::internal::GetCapturedStdout()).empty()) << "a refused ring is not an event";

    testing::internal::CaptureStdout();
    EXPECT_GT(shapes.addPolygon(kTriangle, 1.0, ""), 0);
    const std::string first = testing::internal::GetCapturedStdout();
    // The list fixes the order as well as the names: start, union, insert, complete, each followed
    // by its running total.
    EXPECT_EQ(areaStages(first), std::vector<std::string>({
                                     "import.shape.polygon.add.start",
                                     "import.shape.polygon.add.start.total",
                                     "import.shape.polygon.union_sql",
                                     "import.shape.polygon.union_sql.total",
                                     "import.shape.polygon.insert_direct",
                                     "import.shape.polygon.insert_direct.total",
                                     "import.shape.polygon.add.complete",
                                     "import.shape.polygon.add.complete.total",
                                 }))
        << first;
    const auto complete = baselineLines(first, "import.shape.polygon.add.complete");
    ASSERT_EQ(complete.size(), 1u);
    // The triangle counts four input points because the repeated closing point is included.
    EXPECT_NE(complete[0].find(" started_count=1 completed_count=1 failed_count=0 inflight_count=0 "
                               "input_point_count=4 geometry_count=1 inserted_geometry_count=1 "),
              std::string::npos)
        << complete[0];

    // An area whose valid form holds nothing fails after its start.
    testing::internal::CaptureStdout();
    // This ring is closed, so it gets past the first check and counts as started before it fails.
    EXPECT_EQ(shapes.addPolygon({{0, 0}, {10, 0}, {0, 0}, {0, 0}}, 1.0, ""), -2);
    const std::string failed = testing::internal::GetCapturedStdout();
    // No start stage is printed for this second area, yet the counters include it.
    EXPECT_EQ(areaStages(failed), std::vector<std::string>({"import.shape.polygon.add.failed",
                                                            "import.shape.polygon.add.failed.total"}))
        << failed;
    // The counters run on across the process: two started less one completed and one failed leaves
    // none in flight. Areas written by other tests would shift them, hence the separate process.
    EXPECT_NE(failed.find(" started_count=2 completed_count=1 failed_count=1 inflight_count=0 "), std::string::npos)
        << failed;
}

TEST(TarveloShapes, AreaWritesRecordTheirMetrics) {
    tvtest::TempDir dir;
    tvtest::expectChildPassed(tvtest::runChild(
        "AreaWritesRecordTheirMetrics",
        {{"TARVELO_BASELINE_LOG", "1"}, {"TARVELO_BASELINE_LOG_FILE", (dir / "baseline.log").string()}}));
}

}  // namespace
