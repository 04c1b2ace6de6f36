/*
 * Exercises the coordinator that takes layout files from parsing to a named database, mostly
 * through a scripted harness instead of real parsing and storage. A test fills in the script,
 * starts a task with startImportTask() or imported(), may move it on with startIngest(), and lets
 * settle() finish the background work before it reads the outcome. Gates stop a worker at a chosen
 * point, so that states which normally pass quickly can be checked from the GUI thread. A script
 * setting has to be made before the work that reads it starts, and a gate has to be opened before
 * it goes out of scope.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <filesystem>
#include <future>
#include <thread>

#include "CoordinatorHarness.h"

namespace {

using namespace coordtest;

// These texts are compared in full with what the coordinator returns, so a change of wording there
// has to be repeated here.
const QString kFormat = QStringLiteral("请输入有效库名：不能含路径、特殊字符、首尾空格或末尾句点，最长 180 个字符。");
const QString kReserved = QStringLiteral("该名称为系统保留名称，请换一个库名。");
const QString kTaken = QStringLiteral("另一个入库任务正在使用此库名，请修改库名。");

// A single row gives the bare file stem, whatever the cell is called; with more rows, each name is
// the stem, an underscore and the sanitized cell name. Only the last suffix is removed, so
// chip.final.gds gives chip.final. A slash becomes an underscore and a space is dropped, which
// keeps "x-1" and "x 1" apart as top_x-1 and top_x1. A cell name with no usable character falls
// back to Cell.
TEST(DefaultTargetDatabaseNames, FollowTheRowsOfTheTopCells)
{
    struct Case {
        const char* path;
        std::vector<std::string> rows;
        QList<QString> expected;
    } cases[] = {
        {"/d/chip.final.gds", {"ANY"}, {"chip.final"}},
        {"/d/top.gds", {"A/B", "\xe4\xb8\xad\xe6\x96\x87"}, {"top_A_B", "top_Cell"}},
        {"/d/top.gds", {"x-1", "x 1"}, {"top_x-1", "top_x1"}},
        {"/d/top.gds", {}, {}},
    };
    for (const Case& c : cases) {
        std::vector<TopCellPreviewRow> rows;
        for (const std::string& name : c.rows)
            rows.push_back({name, 0, 0, 0});
        EXPECT_EQ(defaultTargetDatabaseNames(QString::fromUtf8(c.path), rows), c.expected) << c.path;
    }
    // The publish group's database-name rule, not a copy of it.
    EXPECT_EQ(&sanitizeCellNameForTarget, &sanitizeDatabaseNamePart);
}

// The key is for comparing paths: it is trimmed, cleaned of dot segments and folded to lower case,
// and blank input gives an empty key. The canonical path keeps its case and follows links; for a
// file that does not exist it is only cleaned textually.
TEST(GdsImportCoordinatorNames, NormalizedKeysAndCanonicalPaths)
{
    EXPECT_EQ(GdsImportCoordinator::normalizedPathKey(QStringLiteral("  /A/./b/../Chip.GDS ")),
              QStringLiteral("/a/chip.gds"));
    EXPECT_TRUE(GdsImportCoordinator::normalizedPathKey(QStringLiteral(" \t")).isEmpty());
    tvtest::TempDir dir;
    tvtest::writeFile(dir / "real.gds", "x");
    std::filesystem::create_symlink(dir / "real.gds", dir / "link.gds");
    // The expected path is made canonical too, because the temporary directory may itself lie
    // behind a symbolic link.
    const QString real = QString::fromStdString(std::filesystem::canonical(dir / "real.gds").string());
    EXPECT_EQ(GdsImportCoordinator::canonicalPath(QString::fromStdString((dir / "link.gds").string())), real);
    EXPECT_EQ(GdsImportCoordinator::canonicalPath(QStringLiteral("/no/such/../file.gds")),
              QStringLiteral("/no/file.gds"));
}

// The coordinator, the script and the recorded calls used below come from Harness. GoogleTest
// builds a new fixture object for each test, so no tasks or records carry over from one test to
// the next.
class CoordinatorTest : public ::testing::Test, public Harness {};

// Checks one renameable task against a table of names, then tasks that refuse any name because of
// their kind or state, then a call from another thread, and last the confirmation that stores a
// name.
TEST_F(CoordinatorTest, TargetNameRulesInOrder)
{
    script.targets = {QStringLiteral("pattern")};
    const QString id = imported("pattern.ebw");
    ASSERT_EQ(stateOf(id), State::Parsed);
    const QString gds = imported("layout.gds");
    // Started with true, this task has moved past the point of renaming once settle() returns,
    // unlike one that imported() leaves in Parsed.
    const QString again = coordinator->startImportTask(file("again.cif"), true);
    settle();
    // Another task reserves "Other" and stays persisting meanwhile.
    Gate persisting;
    script.targets = {QStringLiteral("Other")};
    // The gate is in place before startIngest(), and waitReached() returns only when the worker is
    // inside the persistence. From then until open(), the reservation of "Other" is certain to be
    // held.
    script.persistGate = &persisting;
    const QString other = imported("other.ebw");
    ASSERT_TRUE(coordinator->startIngest(other));
    persisting.waitReached();


    std::filesystem::create_directories(root.path() / "db");
    tvtest::writeFile(root.path() / "db" / "exists.db", "");
    // The link's target does not exist, so an existence test that follows links would call this
    // name free. The link itself still occupies the name, and the rule has to see it.
    std::filesystem::create_symlink(root.path() / "db" / "nowhere.db", root.path() / "db" / "dangling.db");
    const QString dbFolder = QString::fromStdString((root.path() / "db").string());

    // An empty expected text means the name is accepted. The pairs mark the limits: 180 characters
    // pass and 181 do not; LPT1 is reserved but LPT10 and COM0 are not. Reserved names are matched
    // without regard to case and with anything after the dot ignored, so Con.db is refused while
    // CONX passes. "OTHER" collides with the reserved "Other" because reservations ignore case as
    // well.
    struct Case {
        QString name;
        QString expected;
    } cases[] = {
        {QString(180, QLatin1Char('a')), {}},
        {QString(181, QLatin1Char('a')), kFormat},
        {QString(), kFormat},
        {QStringLiteral("name."), kFormat},
        {QStringLiteral(" name"), kFormat},
        {QStringLiteral("name "), kFormat},
        {QStringLiteral("a/b"), kFormat},
        {QStringLiteral("a:b"), kFormat},
        {QStringLiteral("a\tb"), kFormat},
        {QStringLiteral("a\x01" "b"), kFormat},
        {QStringLiteral("a.b"), {}},
        {QStringLiteral("con"), kReserved},
        {QStringLiteral("Con.db"), kReserved},
        {QStringLiteral("LPT1"), kReserved},
        {QStringLiteral("com²"), kReserved},
        {QStringLiteral("NUL.backup"), kReserved},
        {QStringLiteral("CONX"), {}},
        {QStringLiteral("COM0"), {}},
        {QStringLiteral("LPT10"), {}},
        {QStringLiteral("exists"),
         QStringLiteral("目标数据库已存在，请修改库名。已有数据不会被覆盖。\n") + dbFolder + QStringLiteral("/exists.db")},
        {QStringLiteral("dangling"),
         QStringLiteral("目标数据库已存在，请修改库名。已有数据不会被覆盖。\n") + dbFolder + QStringLiteral("/dangling.db")},
        {QStringLiteral("OTHER"), kTaken},
    };
    for (const Case& c : cases)
        EXPECT_EQ(coordinator->validateTargetDatabaseName(id, c.name), c.expected) << c.name.toStdString();

    // Rules before the name: the task itself.
    EXPECT_EQ(coordinator->validateTargetDatabaseName(gds, QStringLiteral("x")),
              QStringLiteral("此任务不支持修改目标数据库名"));
    // An unknown id gets the same answer as a GDS task, so the text does not tell the two apart.
    EXPECT_EQ(coordinator->validateTargetDatabaseName(QStringLiteral("unknown"), QStringLiteral("x")),
              QStringLiteral("此任务不支持修改目标数据库名"));
    // These two are of a kind that can be renamed, but their state no longer allows it. The name
    // "x" would pass the name rules, so the refusal can only come from the state.
    EXPECT_EQ(coordinator->validateTargetDatabaseName(again, QStringLiteral("x")),
              QStringLiteral("当前阶段不能修改目标数据库名"));
    EXPECT_EQ(coordinator->validateTargetDatabaseName(other, QStringLiteral("x")),
              QStringLiteral("当前阶段不能修改目标数据库名"));
    // The task and the name are both valid here, so only the calling thread can cause the refusal.
    // Joining at once means that the future is ready and that the GUI thread does not use the
    // coordinator meanwhile.
    std::promise<QString> offThread;
    std::thread([&] { offThread.set_value(coordinator->validateTargetDatabaseName(id, QStringLiteral("x"))); })
        .join();
    EXPECT_EQ(offThread.get_future().get(), QStringLiteral("导入任务不可用"));

    // Confirmation stores the single target and announces it.
    QString error;
    // Cleared before the refused attempt as well, so the single change counted below also shows
    // that a refusal announces nothing.
    changes.clear();
    EXPECT_FALSE(coordinator->confirmTargetDatabaseName(id, QStringLiteral("con"), error));
    EXPECT_EQ(error, kReserved);
    EXPECT_TRUE(coordinator->confirmTargetDatabaseName(id, QStringLiteral("renamed"), error));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(plain(id).targetNames, QList<QString>{QStringLiteral("renamed")});
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].targetNames, QList<QString>{QStringLiteral("renamed")});
    // The gate is a local variable and the worker is waiting on it, so the persistence must be let
    // go and finished before the test returns.
    persisting.open();
    settle();
}

// The state can change only between the check and the store, which a worker
// can do while the GUI thread confirms: each repeat ends in one of the three
// allowed answers, and a refusal never stores the name.
TEST_F(CoordinatorTest, ConfirmationRacingAStateChange)
{
    // The order in which the two threads run is not controlled, so the race is repeated. Each
    // round uses its own file and target name, which keeps earlier rounds from interfering.
    for (int repeat = 0; repeat < 40; ++repeat) {
        script.targets = {QStringLiteral("t%1").arg(repeat)};
        const QString id = imported("race" + std::to_string(repeat) + ".ebw");
        const EntryPtr entry = entryOf(id);
        std::promise<void> go;
        // The worker is created first and held on this future, so that thread start-up time does
        // not decide the race and its fail() runs close to the confirmation.
        std::shared_future<void> started = go.get_future().share();
        std::thread worker([&] {
            started.wait();
            entry->task->fail(QStringLiteral("changed"));
        });
        go.set_value();
        QString error;
        const bool confirmed = coordinator->confirmTargetDatabaseName(id, QStringLiteral("renamed"), error);
        // After the join the worker can no longer change the task, so the reads below see its
        // final content.
        worker.join();
        if (confirmed) {
            EXPECT_EQ(plain(id).targetNames, QList<QString>{QStringLiteral("renamed")});
        } else {
            // The first text appears when the failure comes before the state check, the second
            // when it falls between the check and the store. If the store comes first, the
            // confirmation succeeds and the name remains although the task then fails.
            EXPECT_TRUE(error == QStringLiteral("当前阶段不能修改目标数据库名") ||
                        error == QStringLiteral("导入任务状态已改变，请重新确认。"))
                << error.toStdString();
            EXPECT_NE(plain(id).targetNames, QList<QString>{QStringLiteral("renamed")});
        }
    }
}

// A path is registered while its task is at work, and an empty id reports that a second start was
// refused. The test tries other spellings during the parse, then shows that the path is released
// after a cancel and after a failed parse.
TEST_F(CoordinatorTest, OneFileOneRegisteredTask)
{
    // Holding the parse keeps the first task registered while the variants are tried; otherwise it
    // could finish in between.
    Gate reading;
    script.parseGate = &reading;
    const QString path = file("sub/Chip.gds");
    const std::filesystem::path folder = dir / "sub";
    std::filesystem::create_symlink(folder / "Chip.gds", dir / "alias.gds");
    const QString first = coordinator->startImportTask(path, false);
    ASSERT_FALSE(first.isEmpty());
    EXPECT_EQ(coordinator->taskIdForPathKey(GdsImportCoordinator::normalizedPathKey(path)), first);
    // The variants differ by case, by dot segments, by surrounding blanks and by a symbolic link.
    // No directory x is created, so the third part of the dotted path can only be removed
    // textually. The link has a different name altogether and is recognized only when it is
    // resolved.
    const QString same[] = {
        QString::fromStdString((folder / "CHIP.gds").string()),
        QString::fromStdString((folder / "." / "x" / ".." / "Chip.gds").string()),
        QStringLiteral("  ") + path + QStringLiteral(" "),
        QString::fromStdString((dir / "alias.gds").string()),
    };
    for (const QString& variant : same)
        EXPECT_TRUE(coordinator->startImportTask(variant, false).isEmpty()) << variant.toStdString();
    EXPECT_EQ(coordinator->sourcePathTable().size(), 1);

    // Cancelled with the parse still reading: the file stays registered until
    // the runnable has ended.
    EXPECT_TRUE(coordinator->requestCancel(first));
    EXPECT_TRUE(coordinator->startImportTask(path, false).isEmpty());
    reading.open();
    settle();
    EXPECT_EQ(stateOf(first), State::Cancelled);
    script.parseGate = nullptr;
    script.parseOk = false;
    const QString failed = imported("sub/Chip.gds");
    EXPECT_EQ(stateOf(failed), State::Failed);
    EXPECT_EQ(plain(failed).message, QStringLiteral("GDS parse did not produce a valid preview"));
    script.parseOk = true;
    // The failed task has given up the path, so the same file can be started again.
    EXPECT_FALSE(coordinator->startImportTask(path, false).isEmpty());
    settle();
}

// Only the ebw and cif suffixes, in any mix of case, select the standard file handling. Everything
// else is treated as GDS, including a name with no suffix.
TEST_F(CoordinatorTest, SuffixChoosesTheFileKind)
{
    struct Case {
        const char* name;
        bool standard;
    } cases[] = {{"a.EBW", true}, {"b.Cif", true}, {"c.cIF", true},
                 {"d.gds", false}, {"e.GDS2", false}, {"f", false}};
    for (const Case& c : cases) {
        // Cleared for each case so that entry 0 is the call made for this file.
        factoryCalls.clear();
        const QString id = coordinator->startImportTask(file(c.name), false);
        ASSERT_FALSE(id.isEmpty()) << c.name;
        ASSERT_EQ(factoryCalls.size(), 1u);
        EXPECT_EQ(factoryCalls[0].standardFile, c.standard) << c.name;
        const EntryPtr entry = entryOf(id);
        EXPECT_EQ(entry->standardFile, c.standard) << c.name;
        // Only GDS tasks carry an install hook. The totals after the loop confirm the split: three
        // standard files give three previews, three GDS files give three installs.
        EXPECT_EQ(static_cast<bool>(entry->installHook), !c.standard) << c.name;
        EXPECT_TRUE(entry->usesPreparedImport);
        settle();
        EXPECT_EQ(stateOf(id), State::Parsed) << c.name;
    }
    // One preview per standard file, one install per GDS file.
    EXPECT_EQ(previews.size(), 3u);
    EXPECT_EQ(installs.size(), 3u);

    // Without the test factory every kind gets its real actions; these files
    // ("x") convert in none of them.
    GdsImportCoordinator plainCoordinator;
    const QString gds = plainCoordinator.startImportTask(file("g.gds"), false);
    const QString ebw = plainCoordinator.startImportTask(file("h.ebw"), false);
    const QString cif = plainCoordinator.startImportTask(file("i.cif"), false);
    for (const QString& id : {gds, ebw, cif}) {
        ASSERT_FALSE(id.isEmpty());
        // Failed alone is not enough to go on, since the worker may still be finishing; the wait
        // also asks for no active work.
        ASSERT_TRUE(pumpUntil([&] {
            const auto snapshot = plainCoordinator.taskSnapshot(id);
            return snapshot && snapshot->state == State::Failed && !plainCoordinator.hasActiveWork();
        }));
    }
    // Each reader's own cause: the GDS stream breaks off at once, the CIF
    // file lacks its end command.
    EXPECT_TRUE(plainCoordinator.taskSnapshot(gds)->message.startsWith(QStringLiteral("GDSII stream truncated at byte 0")))
        << plainCoordinator.taskSnapshot(gds)->message.toStdString();
    EXPECT_EQ(plainCoordinator.taskSnapshot(cif)->message,
              QStringLiteral("CIF 文件不完整（可能被截断）：缺少文件结束命令 E：") + file("i.cif"));
    EXPECT_FALSE(plainCoordinator.taskSnapshot(ebw)->message.isEmpty());
    // Polled rather than read once, because the paths may be released slightly later than the
    // state changes.
    EXPECT_TRUE(pumpUntil([&] { return plainCoordinator.sourcePathTable().isEmpty(); }));
}

// Covers a task that conflicts with itself, a conflict between two tasks, and a retry that reuses
// what the refused task had already prepared.
TEST_F(CoordinatorTest, ReservationConflictsAndRetry)
{
    // Both names fold to the key "twin", so the task cannot reserve its own second target. It must
    // then fail without leaving the first reservation behind, yet keep its prepared import.
    script.targets = {QStringLiteral("Twin"), QStringLiteral("TWIN")};
    const QString twins = imported("twins.gds");
    EXPECT_FALSE(coordinator->startIngest(twins));
    EXPECT_EQ(stateOf(twins), State::Failed);
    EXPECT_EQ(plain(twins).message, QStringLiteral("Target database reservation conflict"));
    EXPECT_TRUE(coordinator->targetReservationTable().isEmpty());
    EXPECT_TRUE(coordinator->sourcePathTable().isEmpty());
    EXPECT_TRUE(preparedKept(twins));

    Gate persisting;
    script.targets = {QStringLiteral("chip")};
    script.persistGate = &persisting;
    const QString first = imported("first.gds");
    const QString second = imported("second.gds");
    ASSERT_TRUE(coordinator->startIngest(first));
    persisting.waitReached();
    EXPECT_FALSE(coordinator->startIngest(second));
    EXPECT_EQ(plain(second).message, QStringLiteral("Target database reservation conflict"));
    // The table is keyed by the case-folded name and holds the owner's id. It must still name the
    // first task, so the refused one has not overwritten the entry.
    EXPECT_EQ(coordinator->targetReservationTable().value(QStringLiteral("chip")), first);
    persisting.open();
    settle();
    EXPECT_EQ(stateOf(first), State::Completed);
    EXPECT_TRUE(coordinator->targetReservationTable().isEmpty());

    // A retry makes a new task that starts in Parsed and shares the serial of the old one, so the
    // file is not parsed again. The old task stays Failed, as checked below.
    const QString retried = coordinator->retryFromPreparedTask(second);
    ASSERT_FALSE(retried.isEmpty());
    EXPECT_EQ(stateOf(retried), State::Parsed);
    EXPECT_EQ(plain(retried).message, QStringLiteral("解析完成，等待入库"));
    EXPECT_EQ(entryOf(retried)->serial, entryOf(second)->serial);
    ASSERT_TRUE(coordinator->startIngest(retried));
    settle();
    EXPECT_EQ(stateOf(retried), State::Completed);
    EXPECT_EQ(stateOf(second), State::Failed);
    // One completion for the first task and one for the retry; the refused ingest must not have
    // announced any.
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions[1].taskId, retried);
    EXPECT_EQ(completions[1].bindings.size(), 2u);
    expectDisposalsOffGuiThread();
}

// An import kept for a retry after its ingest failed is still freed on the
// parse pool at shutdown, never on the GUI thread.
TEST_F(CoordinatorTest, ShutdownFreesImportsKeptForRetryOffTheGuiThread)
{
    script.persistOk = false;
    script.persistError = QStringLiteral("publication refused");
    const QString failed = imported("kept.gds");
    ASSERT_TRUE(coordinator->startIngest(failed));
    settle();
    ASSERT_EQ(stateOf(failed), State::Failed);
    ASSERT_TRUE(preparedKept(failed));
    // Counted before the shutdown, so that the difference below is the one import which the
    // shutdown itself frees.
    const int disposals = record->disposals();

    coordinator->shutdown();
    EXPECT_FALSE(preparedKept(failed));
    EXPECT_EQ(record->disposals(), disposals + 1);
    // Without a recorded thread, the check on the next line would have nothing to examine and
    // could pass for no reason.
    EXPECT_FALSE(record->destroyThreads.empty());
    expectDisposalsOffGuiThread(true);
}

// A retry is refused for a completed task, for one whose parse failed, for one whose file a newer
// task has taken, and for an unknown id.
TEST_F(CoordinatorTest, RetryRefusals)
{
    const QString completed = imported("done.gds");
    ASSERT_TRUE(coordinator->startIngest(completed));
    settle();
    EXPECT_TRUE(coordinator->retryFromPreparedTask(completed).isEmpty());

    script.parseOk = false;
    const QString noTargets = imported("none.gds");
    EXPECT_TRUE(coordinator->retryFromPreparedTask(noTargets).isEmpty());

    script.parseOk = true;
    script.persistOk = false;
    const QString failed = imported("again.gds");
    ASSERT_TRUE(coordinator->startIngest(failed));
    settle();
    EXPECT_EQ(plain(failed).message, QStringLiteral("GDS persistence failed"));
    // This new import registers the path again, so the failed task cannot be retried even though
    // its ingest failed after a good parse.
    ASSERT_FALSE(coordinator->startImportTask(file("again.gds"), false).isEmpty());
    EXPECT_TRUE(coordinator->retryFromPreparedTask(failed).isEmpty());
    EXPECT_TRUE(coordinator->retryFromPreparedTask(QStringLiteral("unknown")).isEmpty());
    settle();
}

// Drives one task to a state; gates keep the worker where the state needs it.
struct Drive {
    Gate parse, build, persist, blocker, dispose;
    QString id;
};

// Brings a new task into each listed state, cancels it, checks what can be seen at once, then
// opens the gates and checks how it ends. The message is read from the task itself, while the
// coordinator's snapshot reads Cancelling as long as a worker or a disposal is still outstanding.
TEST_F(CoordinatorTest, CancelInEveryState)
{
    struct Case {
        State state;
        bool accepted;
        const char* message;        // right after the cancel
        State reads;                // what the snapshot says right after
        // Starts at 1 and goes to 2 when a cancel ends the task directly. In Persisting it stays
        // 1, because the cancel is only a request and the worker's own result closes the task. A
        // refused cancel does not raise it; the 2 in the Cancelled row comes from the earlier
        // cancel.
        std::uint64_t generation;
        // True only for Persisting, where the worker may still be writing under that name.
        bool reservationsKept;      // right after the cancel
        // A cancel up to Parsed frees the import, so one disposal is counted. From IngestQueued
        // on, a cancelled or failed task keeps it for a retry and the count is 0. A completed task
        // shows 0 as well, but keeps nothing.
        int disposals;              // once everything ended
        bool preparedKept;
        State final;
        const char* finalMessage;
    } cases[] = {
        {State::Created, true, "Import cancelled", State::Cancelling, 2, false, 1, false, State::Cancelled,
         "Import cancelled"},
        {State::Running, true, "Import cancelled", State::Cancelling, 2, false, 1, false, State::Cancelled,
         "Import cancelled"},
        {State::Parsed, true, "Import cancelled", State::Cancelling, 2, false, 1, false, State::Cancelled,
         "Import cancelled"},
        {State::IngestQueued, true, "Import cancelled", State::Cancelled, 2, false, 0, true, State::Cancelled,
         "Import cancelled"},
        {State::Persisting, true, "正在请求取消", State::Cancelling, 1, true, 0, true, State::Cancelled,
         "GDS import cancelled"},
        {State::Completed, false, "正在写入并发布数据库", State::Completed, 1, false, 0, false, State::Completed,
         nullptr},
        {State::Failed, false, "GDS persistence failed", State::Failed, 1, false, 0, true, State::Failed, nullptr},
        {State::Cancelled, false, "Import cancelled", State::Cancelled, 2, false, 1, false, State::Cancelled,
         nullptr},
    };
    int caseNumber = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        // A new record starts the disposal count at zero. The new script also drops the pointers
        // to the gates of the previous case, which were destroyed with its Drive.
        record = std::make_shared<Record>();
        script = Script{};
        // One coordinator serves the whole loop, so file and target names are numbered to keep the
        // cases from colliding.
        script.targets = {QStringLiteral("db%1").arg(caseNumber)};
        const std::string name = "cancel" + std::to_string(caseNumber++) + ".gds";
        Drive d;
        QString blockerId;
        switch (c.state) {
        case State::Created:
            script.parseGate = &d.parse;
            d.id = coordinator->startImportTask(file(name), false);
            d.parse.waitReached();
            break;
        case State::Running:
            script.buildGate = &d.build;
            d.id = coordinator->startImportTask(file(name), false);
            d.build.waitReached();
            break;
        case State::Parsed:
        case State::Cancelled:
            // The disposal waits, so the snapshot reads Cancelling until it ends.
            script.disposeGate = &d.dispose;
            d.id = imported(name);
            // Opened before the cancel here, so that its disposal can end and settle() can return.
            // The Parsed case leaves the gate shut until its checks are done.
            if (c.state == State::Cancelled)
                d.dispose.open();
            if (c.state == State::Cancelled) {
                ASSERT_TRUE(coordinator->requestCancel(d.id));
                settle();
            }
            break;
        case State::IngestQueued: {
            // Another task's persistence holds the persist pool.
            d.id = imported(name);
            script.persistGate = &d.blocker;
            // The case number has already been raised, so the fourth case uses db3 for the task
            // under test and blocker4 for the other. Different targets are needed, or the second
            // ingest would fail on the reservation instead of queueing.
            script.targets = {QStringLiteral("blocker%1").arg(caseNumber)};
            blockerId = imported("blocker" + name);
            ASSERT_TRUE(coordinator->startIngest(blockerId));
            d.blocker.waitReached();
            // The reservation check after the cancel looks up script.targets[0]. Left on the
            // blocker's name it would find that task's reservation, still held, instead of the
            // released one.
            script.targets = entryOf(d.id)->task->snapshot().targetNames;
            ASSERT_TRUE(coordinator->startIngest(d.id));
            break;
        }
        case State::Persisting:
            script.persistGate = &d.persist;
            d.id = imported(name);
            ASSERT_TRUE(coordinator->startIngest(d.id));
            d.persist.waitReached();
            break;
        case State::Completed:
        case State::Failed:
            script.persistOk = c.state == State::Completed;
            d.id = imported(name);
            ASSERT_TRUE(coordinator->startIngest(d.id));
            settle();
            break;
        default:
            break;
        }
        ASSERT_EQ(stateOf(d.id), c.state);

        EXPECT_EQ(coordinator->requestCancel(d.id), c.accepted);
        const GdsImportTaskSnapshot now = *coordinator->taskSnapshot(d.id);
        EXPECT_EQ(plain(d.id).message, QString::fromUtf8(c.message));
        EXPECT_EQ(now.state, c.reads);
        EXPECT_EQ(entryOf(d.id)->generation.load(), c.generation);
        // Looked up by the folded name, which is how the table stores its keys.
        EXPECT_EQ(coordinator->targetReservationTable().contains(script.targets[0].toCaseFolded()),
                  c.reservationsKept);
        // The disposal is still waiting at its gate, so this shows that a second cancel is refused
        // while the first is being finished.
        if (c.state == State::Parsed) {
            EXPECT_FALSE(coordinator->requestCancel(d.id));
        }

        // All gates are opened whichever the case used, and settle() follows, so no worker is
        // still waiting on them when d is destroyed at the end of the round.
        d.parse.open();
        d.build.open();
        d.persist.open();
        d.blocker.open();
        d.dispose.open();
        settle();
        EXPECT_EQ(record->disposals(), c.disposals);
        EXPECT_EQ(preparedKept(d.id), c.preparedKept);
        EXPECT_EQ(stateOf(d.id), c.final);
        if (c.finalMessage) {
            EXPECT_EQ(plain(d.id).message, QString::fromUtf8(c.finalMessage));
        }
        EXPECT_EQ(coordinator->taskSnapshot(d.id)->state, c.final);
        EXPECT_TRUE(coordinator->targetReservationTable().isEmpty());
        // The path must be free again after every kind of ending, or the file could not be
        // imported a second time.
        EXPECT_FALSE(coordinator->sourcePathTable().values().contains(d.id));
        expectDisposalsOffGuiThread();
    }
}

TEST_F(CoordinatorTest, PersistingCancelReadsCancellingUntilThePersistenceEnds)
{
    Gate persisting;
    script.persistGate = &persisting;
    const QString id = imported("p.gds");
    ASSERT_TRUE(coordinator->startIngest(id));
    persisting.waitReached();
    changes.clear();
    ASSERT_TRUE(coordinator->requestCancel(id));
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].state, State::Cancelling);
    EXPECT_EQ(changes[0].message, QStringLiteral("正在取消，等待后台任务和资源回收完成"));
    EXPECT_EQ(plain(id).message, QStringLiteral("正在请求取消"));
    // Handling pending events must not let the snapshot move to Cancelled early, since the
    // persistence is still held at its gate.
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
        EXPECT_EQ(coordinator->taskSnapshot(id)->state, State::Cancelling);
    }
    persisting.open();
    settle();
    EXPECT_EQ(changes.back().state, State::Cancelled);
    EXPECT_EQ(changes.back().message, QStringLiteral("GDS import cancelled"));
    EXPECT_TRUE(completions.empty());
}

// Two top cells make the worker stop and ask. The test answers wrongly, correctly and twice for
// one task, then declines the question of another.
TEST_F(CoordinatorTest, TopCellQuestion)
{
    script.rows = {"A", "B"};
    script.targets = {QStringLiteral("t_A"), QStringLiteral("t_B")};
    const QString id = coordinator->startImportTask(file("two.gds"), false);
    ASSERT_TRUE(pumpUntil([&] { return !questions.empty(); }));
    ASSERT_EQ(questions[0].rows.size(), 2u);
    // Looks at the last entry but one, so the change of the task has to be announced before the
    // question reaches the user.
    EXPECT_EQ(log.at(log.size() - 2), "taskChanged");
    EXPECT_FALSE(coordinator->submitTopCellSelection(id, QStringLiteral("C"), true));
    // A cell that was not offered is refused but leaves the question open, so the right answer can
    // still be given.
    EXPECT_TRUE(entryOf(id)->preparedSelection->pending);
    EXPECT_TRUE(coordinator->submitTopCellSelection(id, QStringLiteral("B"), true));
    EXPECT_FALSE(coordinator->submitTopCellSelection(id, QStringLiteral("A"), true));
    settle();
    EXPECT_EQ(stateOf(id), State::Parsed);
    ASSERT_EQ(installs.size(), 1u);

    // A declined question cancels; the runnable adds no failure text.
    const QString declined = coordinator->startImportTask(file("three.gds"), false);
    ASSERT_TRUE(pumpUntil([&] { return questions.size() == 2; }));
    // Declining is a valid answer, hence true, although it cancels the task. The question is then
    // closed and a later choice is refused.
    EXPECT_TRUE(coordinator->submitTopCellSelection(declined, QString(), false));
    EXPECT_EQ(plain(declined).message, QStringLiteral("Top-cell selection cancelled"));
    EXPECT_FALSE(coordinator->submitTopCellSelection(declined, QStringLiteral("A"), true));
    settle();
    EXPECT_EQ(stateOf(declined), State::Cancelled);
    EXPECT_EQ(plain(declined).message, QStringLiteral("Top-cell selection cancelled"));
    // Only the declined import is freed; the first task is in Parsed and still holds its own.
    EXPECT_EQ(record->disposals(), 1);
    EXPECT_FALSE(coordinator->sourcePathTable().values().contains(declined));
    expectDisposalsOffGuiThread();
}

TEST_F(CoordinatorTest, RefusalsFromOtherThreadsAndAfterShutdown)
{
    const QString parsed = imported("p.gds");
    const QString path = file("q.gds");
    // The same calls run once from another thread and once after shutdown. The results are joined
    // with &&, so a single accepted call makes the flag false and skips the remaining ones.
    const auto operations = [&](bool& allRefused) {
        QString error;
        allRefused = coordinator->startImportTask(path, false).isEmpty() &&
                     coordinator->retryFromPreparedTask(parsed).isEmpty() && !coordinator->startIngest(parsed) &&
                     !coordinator->submitTopCellSelection(parsed, QStringLiteral("TOP"), true) &&
                     !coordinator->requestCancel(parsed) && !coordinator->takePreparedDisplay(parsed) &&
                     !coordinator->confirmTargetDatabaseName(parsed, QStringLiteral("x"), error) &&
                     coordinator->validateTargetDatabaseName(parsed, QStringLiteral("x")) ==
                         QStringLiteral("导入任务不可用");
        // From the other thread these two must have no effect either, which the Parsed state
        // checked after the join confirms.
        coordinator->cancelAllTasks();
        coordinator->shutdown();
    };
    bool refused = false;
    bool threadSnapshotEmpty = false;
    std::thread([&] {
        operations(refused);
        threadSnapshotEmpty = !coordinator->taskSnapshot(parsed).has_value();
        EXPECT_FALSE(coordinator->hasActiveWork());
    }).join();
    EXPECT_TRUE(refused);
    EXPECT_TRUE(threadSnapshotEmpty);
    EXPECT_EQ(stateOf(parsed), State::Parsed);

    coordinator->shutdown();
    EXPECT_EQ(stateOf(parsed), State::Cancelled);
    EXPECT_EQ(plain(parsed).message, QStringLiteral("GDS import coordinator shutdown"));
    // Taken after the first shutdown, so the equal count at the end shows that a second one frees
    // nothing again. Snapshots can still be read on the GUI thread at that point.
    const int disposals = record->disposals();
    operations(refused);
    EXPECT_TRUE(refused);
    EXPECT_FALSE(coordinator->hasActiveWork());
    EXPECT_EQ(coordinator->taskSnapshot(parsed)->state, State::Cancelled);
    EXPECT_EQ(record->disposals(), disposals);
}

TEST_F(CoordinatorTest, BadInputRegistersNothing)
{
    EXPECT_TRUE(coordinator->startImportTask(QString(), false).isEmpty());
    EXPECT_TRUE(coordinator->startImportTask(QStringLiteral(" \t "), false).isEmpty());
    // Blank paths must be refused before any actions are made for them, not only end without an
    // id.
    EXPECT_TRUE(factoryCalls.empty());
    for (const QString& unknown : {QString(), QStringLiteral("no-such-task")}) {
        EXPECT_FALSE(coordinator->startIngest(unknown));
        EXPECT_FALSE(coordinator->requestCancel(unknown));
        EXPECT_FALSE(coordinator->submitTopCellSelection(unknown, QStringLiteral("A"), true));
        EXPECT_TRUE(coordinator->retryFromPreparedTask(unknown).isEmpty());
        EXPECT_FALSE(coordinator->taskSnapshot(unknown).has_value());
    }
    script.targets = {QStringLiteral("ok")};
    const QString id = imported("c.cif");
    QString error;
    // A refused name must leave no trace: the old target stays, nothing is reserved and no change
    // is announced.
    const std::size_t announced = changes.size();
    EXPECT_FALSE(coordinator->confirmTargetDatabaseName(id, QStringLiteral("bad\x1fname"), error));
    EXPECT_EQ(error, kFormat);
    EXPECT_EQ(plain(id).targetNames, QList<QString>{QStringLiteral("ok")});
    EXPECT_TRUE(coordinator->targetReservationTable().isEmpty());
    EXPECT_EQ(changes.size(), announced);
}

}  // namespace
