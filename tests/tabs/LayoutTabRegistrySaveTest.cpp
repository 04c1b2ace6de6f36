// The shape-property save across tabs over real databases: one cut result
// open in two tabs and a third tab on another database; an editable source
// table open in two tabs for geometry edits. Refusals, an exposure output
// that cannot be invalidated and commits refused after the tabs were rebuilt
// all leave the database as it was and every tab consistent with it. Every
// case runs twice: through the synchronous save and through the one whose
// database work runs on a worker (ShapePropertySaveJob), which must do the
// same; cancelling the worker's save leaves everything as it was.

#include <gtest/gtest.h>

#include <QThreadPool>
#include <QSignalSpy>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BoundDocumentFixtures.h"
#include "CanvasHostTestSupport.h"
#include "PublishedGdsTab.h"
#include "ShapeDrawDialogProbe.h"
#include "TabsTestSupport.h"
#include "TestSupport.h"
#include "cutting/StandardCutResultWriter.h"
#include "display/ShapePropertySave.h"
#include "exposure/ExposureJobGuard.h"
#include "geoformat/PolygonWkb.h"
#include "spatialite/SpatialiteFixture.h"
#include "spatialite/SqliteAuthorizerFault.h"
#include "tabs/LayoutTabRegistry.h"
#include "tabs/ShapeDrawDialog.h"
#include "tabs/ShapePropertySaveJob.h"

// The database manager panel as the registry sees it: its class name and its
// read-only "cutRunning" property (the real panel lives in a higher library).
class ShapesManagerUI : public QWidget {
    Q_OBJECT
    Q_PROPERTY(bool cutRunning READ cutRunning)

public:
    using QWidget::QWidget;
    bool cutRunning() const { return running; }
    bool running = false;
};

namespace {

namespace fs = std::filesystem;
using P = ShapeDrawDialogProbe;
using RP = ShapeDrawDialogReplacementProbe;

QString q(const fs::path& path) { return QString::fromStdString(path.string()); }

std::string square(std::int64_t x0, std::int64_t size) {
    const std::string a = std::to_string(x0), b = std::to_string(x0 + size), s = std::to_string(size);
    return "POLYGON((" + a + " 0, " + b + " 0, " + b + " " + s + ", " + a + " " + s + ", " + a + " 0))";
}

// `rows` squares written by the cut-result writer as table `table` (ids from
// 1, dose 1.5, generation 3), with an exported exposure output that is still
// valid: the catalog row points at exposure.db of the same folder.
void writeCutResult(const fs::path& path, const std::string& table, int rows) {
    StandardCutResultRequest write;
    write.targetPath = path.string();
    write.sourceDatabasePath = (path.parent_path() / "source.db").string();
    write.tableName = table;
    write.cellName = "TOP";
    write.layer = 1;
    write.generation = 3;
    for (int i = 0; i < rows; ++i) {
        std::vector<std::uint8_t> wkb;
        EXPECT_TRUE(encodePolygonWkb(square(i * 1000, 400), wkb));
        StandardCutResultShapeRecord record;
        record.id = i + 1;
        record.geometry.assign(wkb.begin(), wkb.end());
        record.dose = 1.5;
        write.records.push_back(record);
    }
    const StandardCutResultWriteResult written = StandardCutResultWriter::write(write);
    ASSERT_EQ(written.code, 0) << written.message;

    const fs::path exposure = path.parent_path() / (path.stem().string() + "_exposure.db");
    {
        tvtest::SqliteTestConnection e(exposure, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                       tvtest::SqliteTestConnection::Spatialite::Skip);
        e.exec("CREATE TABLE t_exposure_result_generation(resultDatabasePath TEXT, resultTableName TEXT, "
               "resultGeneration INTEGER, valid INTEGER);");
        e.exec("INSERT INTO t_exposure_result_generation VALUES('" + path.string() + "','" + table + "',3,1);");
    }
    tvtest::SqliteTestConnection r(path);
    r.exec("UPDATE tv_graph_tables SET exposureDatabasePath='" + exposure.string() +
           "',exposureGeneration=generation WHERE tableName='" + table + "';");
}

DBIndexEntry entryOf(const std::string& kind, const fs::path& path, const std::string& table) {
    DBIndexEntry e;
    e.sourceKind = kind;
    e.sourcePath = path.string();
    e.sourceCellName = "TOP";
    e.tableName = table;
    e.layer = 1;
    e.coordinateUnitPm = 1000;
    return e;
}

// A shown tab on the persistent canvas with its source opened (open-now,
// waited for).
std::unique_ptr<ShapeDrawDialog> openTab(const DBIndexEntry& entry, const QString& database, const QString& name) {
    auto tab = std::make_unique<ShapeDrawDialog>(entry, nullptr, database, name, 0, nullptr);
    tab->resize(300, 200);
    tab->show();
    QSignalSpy failed(tab.get(), &ShapeDrawDialog::persistentOpenFailed);
    bool ended = false;
    tab->openDisplaySourceNow(nullptr, [&ended] { ended = true; });
    EXPECT_TRUE(tabtest::spinUntil([&] { return ended; }));
    EXPECT_TRUE(failed.isEmpty()) << (failed.isEmpty() ? "" : failed.last().at(0).toString().toStdString());
    return tab;
}

std::vector<std::uint64_t> displayIds(const ShapeDrawDialog& tab) {
    std::vector<std::uint64_t> ids;
    for (const DisplayShapeId& shape : tab.displayDocument().snapshot().shapes) ids.push_back(shape.displayId);
    return ids;
}

std::vector<std::uint64_t> selectedIds(const ShapeDrawDialog& tab) {
    std::vector<std::uint64_t> ids;
    for (const auto& record : tab.viewState().selectedShapesSnapshot()) ids.push_back(record.shape.displayId);
    return ids;
}

// Dose of every shape in display-id order.
std::vector<double> doses(const ShapeDrawDialog& tab) {
    std::vector<double> out;
    for (const DisplayShapeId& shape : tab.displayDocument().snapshot().shapes) out.push_back(shape.dose);
    return out;
}

// Every row (id, dose, geometry text) and the exposure state, for before and
// after comparisons, plus the integrity check of the file.
std::string databaseState(const fs::path& path, const std::string& table) {
    tvtest::SqliteTestConnection c(path, SQLITE_OPEN_READONLY);
    std::string state = c.text("SELECT group_concat(id||':'||dose||':'||AsText(geometry),' ') FROM (SELECT * FROM \"" +
                               table + "\" ORDER BY id)");
    const bool exposureColumns =
        c.integer("SELECT count(*) FROM pragma_table_info('tv_graph_tables') WHERE name='exposureGeneration'") == 1;
    state += " | " + c.text(std::string("SELECT group_concat(tableName||':'||generation") +
                            (exposureColumns ? "||':'||COALESCE(exposureGeneration,'')" : "") +
                            ",' ') FROM tv_graph_tables");
    EXPECT_EQ(c.text("PRAGMA integrity_check"), "ok") << path;
    return state;
}

std::string exposureValid(const fs::path& cutPath) {
    const fs::path exposure = cutPath.parent_path() / (cutPath.stem().string() + "_exposure.db");
    tvtest::SqliteTestConnection e(exposure, SQLITE_OPEN_READONLY, tvtest::SqliteTestConnection::Spatialite::Skip);
    return e.text("SELECT group_concat(valid) FROM t_exposure_result_generation");
}

ShapePropertyEdit doseEdit(const fs::path& path, const std::string& table, std::int64_t row, double dose) {
    ShapePropertyEdit edit;
    QString error;
    EXPECT_TRUE(readShapePropertiesFromFile(q(path), {table, row}, edit.baseline, error)) << error.toStdString();
    edit.dose = dose;
    return edit;
}

// The save through the registry: synchronously, or on the worker while the
// event loop turns until it answers (the synchronous save's contract: the
// message is set only on false).
bool saveThrough(bool worker, LayoutTabRegistry& registry, const QString& path, std::vector<ShapePropertyEdit> edits,
                 QString* message) {
    if (!worker) return registry.saveShapeProperties(path, edits, message);
    int answers = 0;
    bool saved = false;
    QString text;
    const std::shared_ptr<ShapePropertySaveJob> job =
        registry.startSaveShapeProperties(path, std::move(edits), {}, [&](bool committed, const QString& reason) {
            ++answers;
            saved = committed;
            text = reason;
        });
    EXPECT_TRUE(tabtest::spinUntil([&] { return answers > 0; }));
    EXPECT_TRUE(job == nullptr || job->isFinished());
    EXPECT_EQ(answers, 1);
    if (!saved && message != nullptr) *message = text;
    return saved;
}

const auto kSaveModes = testing::Values(false, true);
std::string saveModeName(const testing::TestParamInfo<bool>& info) { return info.param ? "Worker" : "Synchronous"; }

// The signals one tab emitted.
struct TabSignals {
    explicit TabSignals(ShapeDrawDialog* tab)
        : changed(tab, &ShapeDrawDialog::displayDocumentChanged), activated(tab, &ShapeDrawDialog::activated) {}
    int selectionChanges() const { return count(DrawDailogUIOperatedEventType::SelectionChanged); }
    int viewportChanges() const { return count(DrawDailogUIOperatedEventType::ViewportChanged); }
    int count(DrawDailogUIOperatedEventType type) const {
        int count = 0;
        for (const auto& args : activated) count += args.at(1).value<DrawDailogUIOperatedEventType>() == type;
        return count;
    }
    QSignalSpy changed;
    QSignalSpy activated;
};

// chip_cut_result.db ("cut", 6 rows) open in tabs A and B, other.db
// ("other_cut", 3 rows) in tab C; A selects its first two shapes, B its third.
class SaveAcrossTabs : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        tabtest::app();
        writeCutResult(chip, "cut", 6);
        writeCutResult(other, "other_cut", 3);
        a = openTab(entryOf("cut_result", chip, "cut"), "chip", "view_a");
        b = openTab(entryOf("cut_result", chip, "cut"), "chip", "view_b");
        c = openTab(entryOf("cut_result", other, "other_cut"), "other", "view_c");
        for (ShapeDrawDialog* tab : {a.get(), b.get(), c.get()}) {
            ASSERT_FALSE(tab->displayDocument().hasUnsyncedItems());
            registry.registerTab(tab);
        }
        ASSERT_EQ(displayIds(*a).size(), 6U);
        ASSERT_EQ(displayIds(*c).size(), 3U);
        const std::vector<std::uint64_t> idsA = displayIds(*a);
        ASSERT_TRUE(a->selectDisplayIds({idsA[0], idsA[1]}, false));
        ASSERT_TRUE(b->selectDisplayIds({displayIds(*b)[2]}, false));
        selectionA = selectedIds(*a);
        selectionB = selectedIds(*b);
        ASSERT_EQ(selectionA.size(), 2U);
        chipBefore = databaseState(chip, "cut");
        otherBefore = databaseState(other, "other_cut");
    }

    bool save(const fs::path& path, std::vector<ShapePropertyEdit> edits, QString* message) {
        return saveThrough(GetParam(), registry, q(path), std::move(edits), message);
    }

    std::vector<ShapePropertyEdit> twoDoses(double dose = 7.5) {
        return {doseEdit(chip, "cut", 1, dose), doseEdit(chip, "cut", 2, dose)};
    }

    // Every tab as before the save, selections kept, nothing blocked.
    void expectTabsAsBefore(const char* what) {
        EXPECT_EQ(doses(*a), std::vector<double>(6, 1.5)) << what;
        EXPECT_EQ(doses(*b), std::vector<double>(6, 1.5)) << what;
        EXPECT_EQ(selectedIds(*a), selectionA) << what;
        EXPECT_EQ(selectedIds(*b), selectionB) << what;
        for (ShapeDrawDialog* tab : {a.get(), b.get(), c.get()}) EXPECT_FALSE(tab->signalsBlocked()) << what;
        EXPECT_EQ(databaseState(chip, "cut"), chipBefore) << what;
        EXPECT_EQ(exposureValid(chip), "1") << what;
    }

    tvtest::DataRoot root;
    tvtest::TempDir dir;
    fs::path chip = dir / "chip_cut_result.db";
    fs::path other = dir / "other.db";
    LayoutTabRegistry registry;
    std::unique_ptr<ShapeDrawDialog> a, b, c;
    std::vector<std::uint64_t> selectionA, selectionB;
    std::string chipBefore, otherBefore;
};

}  // namespace

TEST_P(SaveAcrossTabs, ADoseChangeUpdatesEveryTabOnTheDatabaseAndNoOther) {
    TabSignals sa(a.get()), sb(b.get()), sc(c.get());
    ShapesManagerUI idlePanel;  // a panel without a running cut does not refuse
    // Read before the fault: closing a SpatiaLite connection drops the
    // fault's open hook.
    const std::vector<ShapePropertyEdit> edits = twoDoses();
    // Looks at the tabs while the save's transaction runs.
    std::vector<std::string> seenBlocked;
    tvtest::SqliteAuthorizerFault watch(chip, [&](int action, const std::string& table, const std::string&) {
        if (action == SQLITE_UPDATE && table == "cut") {
            seenBlocked.push_back(std::to_string(a->signalsBlocked()) + std::to_string(b->signalsBlocked()) +
                                  std::to_string(c->signalsBlocked()));
        }
        return false;
    });
    const DisplayDocumentSnapshot thirdBefore = c->displayDocument().snapshot();
    QString message = "untouched";
    ASSERT_TRUE(save(chip, edits, &message)) << message.toStdString();
    EXPECT_EQ(message, "untouched") << "success is the caller's to report";

    EXPECT_FALSE(seenBlocked.empty());
    for (const std::string& seen : seenBlocked) EXPECT_EQ(seen, "110") << "A and B blocked, C never";
    const std::vector<double> expected{7.5, 7.5, 1.5, 1.5, 1.5, 1.5};
    EXPECT_EQ(doses(*a), expected);
    EXPECT_EQ(doses(*b), expected);
    EXPECT_EQ(selectedIds(*a), selectionA);
    EXPECT_EQ(selectedIds(*b), selectionB);
    for (TabSignals* s : {&sa, &sb}) {
        EXPECT_EQ(s->changed.count(), 1);
        EXPECT_EQ(s->selectionChanges(), 1);
    }
    // The canvas of a shown tab reports its own viewport while the event loop
    // turns during the worker's save; the save itself reaches C never.
    EXPECT_EQ(sc.changed.count(), 0);
    EXPECT_EQ(sc.activated.count(), sc.viewportChanges());
    EXPECT_EQ(c->displayDocument().snapshot().shapes.size(), thirdBefore.shapes.size());
    EXPECT_EQ(doses(*c), std::vector<double>(3, 1.5));
    EXPECT_EQ(databaseState(other, "other_cut"), otherBefore);

    ShapeProperties saved;
    QString error;
    ASSERT_TRUE(readShapePropertiesFromFile(q(chip), {"cut", 2}, saved, error)) << error.toStdString();
    EXPECT_EQ(saved.dose, 7.5);
    EXPECT_EQ(exposureValid(chip), "0") << "the exported output is stale now";
    EXPECT_TRUE(a->selectDisplayIds({displayIds(*a)[3]}, false)) << "the canvas still selects";
}

// Only the worker's save can be cancelled, dropped or overlapped by the next.
class WorkerSave : public SaveAcrossTabs {};

TEST_P(WorkerSave, ACancelBeforeTheCommitLeavesTheDatabaseAndEveryTabAsTheyWere) {
    std::atomic<ShapePropertySaveJob*> running{nullptr};
    // Called on the worker: the job is known as soon as start returned.
    const auto cancelRunning = [&] {
        while (running.load() == nullptr) std::this_thread::yield();
        running.load()->cancel();
    };
    struct Case {
        const char* name;
        // The worker prepares its nth statement of this action on this table
        // (the exposure mark comes before the generations; "BEGIN" for the
        // transaction) at that point, or none.
        int action;
        std::string table;
        int nth;
        // Cancels from the progress shown at this percentage or above.
        int fromPercent;
        // Whether the rows' UPDATE was prepared: a dose-only save rebuilds
        // the documents before it writes a row, so a cancel made meanwhile
        // has no row to roll back.
        bool rowsWritten;
    };
    const Case cases[] = {
        {"while the rows are written", SQLITE_UPDATE, "cut", 1, 101, true},
        {"before the tabs take the rebuilt documents", SQLITE_UPDATE, "", 0, 90, true},
        {"after the tabs took them", SQLITE_UPDATE, "tv_graph_tables", 2, 101, true},
        {"as the transaction begins, before the documents are rebuilt", SQLITE_TRANSACTION, "BEGIN", 1, 101, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        TabSignals sa(a.get()), sb(b.get()), sc(c.get());
        std::vector<ShapePropertyEdit> edits = twoDoses();
        std::atomic<bool> rowsWritten{false};
        std::optional<tvtest::SqliteAuthorizerFault> fault;
        fault.emplace(chip, [&, seen = 0](int action, const std::string& table, const std::string&) mutable {
            if (action == SQLITE_UPDATE && table == "cut") rowsWritten = true;
            if (!test.table.empty() && action == test.action && table == test.table && ++seen == test.nth) {
                cancelRunning();
            }
            return false;
        });
        int answers = 0;
        bool saved = true;
        QString message;
        running = nullptr;
        std::shared_ptr<ShapePropertySaveJob> job = registry.startSaveShapeProperties(
            q(chip), std::move(edits),
            [&](int percent) {
                if (percent >= test.fromPercent && running.load() != nullptr) running.load()->cancel();
            },
            [&](bool committed, const QString& reason) {
                ++answers;
                saved = committed;
                message = reason;
            });
        ASSERT_NE(job, nullptr);
        running = job.get();
        ASSERT_TRUE(tabtest::spinUntil([&] { return answers > 0; }));
        EXPECT_FALSE(saved);
        EXPECT_EQ(message, QString::fromUtf8(kShapeSaveCancelledText));
        fault.reset();
        EXPECT_EQ(rowsWritten.load(), test.rowsWritten);
        expectTabsAsBefore(test.name);
        for (TabSignals* s : {&sa, &sb}) {
            EXPECT_EQ(s->changed.count(), 1) << "refreshed";
            EXPECT_EQ(s->selectionChanges(), 1) << "reselected";
        }
        EXPECT_EQ(sc.changed.count(), 0);
        EXPECT_EQ(sc.activated.count(), sc.viewportChanges());
        EXPECT_EQ(databaseState(other, "other_cut"), otherBefore);
    }

    // Not cancelled, the same save goes through, its percentage rising to 100.
    std::vector<int> shown;
    bool saved = false;
    std::shared_ptr<ShapePropertySaveJob> job = registry.startSaveShapeProperties(
        q(chip), twoDoses(), [&](int percent) { shown.push_back(percent); },
        [&](bool committed, const QString&) { saved = committed; });
    ASSERT_TRUE(tabtest::spinUntil([&] { return job->isFinished(); }));
    EXPECT_TRUE(saved);
    ASSERT_FALSE(shown.empty());
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
    EXPECT_EQ(shown.back(), 100);
    EXPECT_EQ(doses(*a), (std::vector<double>{7.5, 7.5, 1.5, 1.5, 1.5, 1.5}));
}

TEST_P(WorkerSave, ASecondSaveOfTheDatabaseWaitsForTheFirst) {
    bool firstSaved = false;
    std::shared_ptr<ShapePropertySaveJob> first = registry.startSaveShapeProperties(
        q(chip), twoDoses(), {}, [&](bool committed, const QString&) { firstSaved = committed; });
    ASSERT_NE(first, nullptr);
    QString message;
    EXPECT_FALSE(save(chip, twoDoses(9.0), &message)) << "refused while the first runs";
    EXPECT_EQ(message, "同一数据库有未完成的编辑或加载操作，请先结束该操作。");
    EXPECT_TRUE(save(other, {doseEdit(other, "other_cut", 1, 4.0)}, &message)) << "another database is free";
    ASSERT_TRUE(tabtest::spinUntil([&] { return first->isFinished(); }));
    EXPECT_TRUE(firstSaved);
    EXPECT_EQ(doses(*a), (std::vector<double>{7.5, 7.5, 1.5, 1.5, 1.5, 1.5}));
    EXPECT_TRUE(save(chip, twoDoses(9.0), &message)) << message.toStdString();
}

// A machine with one core gives the shared pool one thread: the save running
// there must not wait for work queued behind itself on that pool.
TEST_P(WorkerSave, ASaveEndsWhenThePoolHasOneThread) {
    QThreadPool* pool = QThreadPool::globalInstance();
    const int threads = pool->maxThreadCount();
    pool->setMaxThreadCount(1);
    bool saved = false;
    std::shared_ptr<ShapePropertySaveJob> job = registry.startSaveShapeProperties(
        q(chip), twoDoses(), {}, [&](bool committed, const QString&) { saved = committed; });
    ASSERT_NE(job, nullptr);
    const bool finished = tabtest::spinUntil([&] { return job->isFinished(); });
    if (!finished) job->cancel();
    tabtest::spinUntil([&] { return job->isFinished(); });
    pool->setMaxThreadCount(threads);
    ASSERT_TRUE(finished) << "the save waited for the pool it holds";
    EXPECT_TRUE(saved);
    EXPECT_EQ(doses(*a), (std::vector<double>{7.5, 7.5, 1.5, 1.5, 1.5, 1.5}));
}

TEST_P(WorkerSave, DroppingARunningSaveRollsItBack) {
    bool answered = false;
    std::shared_ptr<ShapePropertySaveJob> job =
        registry.startSaveShapeProperties(q(chip), twoDoses(), {}, [&](bool, const QString&) { answered = true; });
    ASSERT_NE(job, nullptr);
    job.reset();
    EXPECT_FALSE(answered) << "a dropped job does not answer";
    expectTabsAsBefore("dropped");
    QString message;
    EXPECT_TRUE(save(chip, twoDoses(), &message)) << message.toStdString();
}

TEST_P(SaveAcrossTabs, RefusalsInCheckOrderChangeNothing) {
    struct Case {
        const char* name;
        // Arranges the condition and returns what undoes it.
        std::function<std::function<void()>()> arrange;
        const char* message;
    };
    const Case cases[] = {
        {"exposure job",
         [] {
             auto scope = std::make_shared<ExposureJobScope>();
             // A cut running too: the exposure job is checked first.
             auto window = std::make_shared<QWidget>();
             auto* panel = new ShapesManagerUI(window.get());
             panel->running = true;
             return [scope, window] {};
         },
         "正在导出曝光数据，请结束后再保存图形属性。"},
        {"a cut in a panel inside a window",
         [this] {
             auto window = std::make_shared<QWidget>();
             auto* panel = new ShapesManagerUI(new QWidget(window.get()));
             panel->running = true;
             P::setIngestState(*b, 7);  // checked after the cut
             return [window, this] { P::setIngestState(*b, 0); };
         },
         "正在切割，请结束后再保存图形属性。"},
        {"a cut in a panel of its own",
         [] {
             auto panel = std::make_shared<ShapesManagerUI>();
             panel->running = true;
             return [panel] {};
         },
         "正在切割，请结束后再保存图形属性。"},
        {"unsaved edits in the second tab",
         [this] {
             auto& session = RP::editSession(*b);
             session.emplace(1, b->displayDocument(), 0);
             EXPECT_TRUE(session->beginEdit());
             EXPECT_TRUE(session->pushEdit(b->displayDocument()));
             RP::editing(*b) = true;
             EXPECT_TRUE(b->hasUnsavedEdits());
             return [this] {
                 RP::editing(*b) = false;
                 RP::editSession(*b).reset();
             };
         },
         "同一数据库有未完成的编辑或加载操作，请先结束该操作。"},
        {"unsynced items in the second tab",
         [this] {
             const DisplayDocument before = b->displayDocument();
             DisplayDocument dirty = before;
             EXPECT_TRUE(dirty.addCell("pending", ShapeSyncState::Dirty));
             b->replaceDocumentWithoutReinstall(dirty);
             EXPECT_TRUE(b->viewState().selectByDisplayIds(selectionB, false));
             return [this, before] {
                 b->replaceDocumentWithoutReinstall(before);
                 EXPECT_TRUE(b->viewState().selectByDisplayIds(selectionB, false));
             };
         },
         "同一数据库有未完成的编辑或加载操作，请先结束该操作。"},
        {"a failed refresh in the second tab",
         [this] {
             P::setIngestState(*b, 7);
             return [this] { P::setIngestState(*b, 0); };
         },
         "同一数据库有未完成的编辑或加载操作，请先结束该操作。"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::function<void()> undo = test.arrange();
        QString message;
        {
            TabSignals sa(a.get()), sb(b.get());
            EXPECT_FALSE(save(chip, twoDoses(), &message));
            EXPECT_EQ(sa.changed.count() + sb.changed.count(), 0) << "refused before any tab was touched";
        }
        EXPECT_EQ(message, QString::fromUtf8(test.message));
        undo();
        expectTabsAsBefore(test.name);
        // The blockers are gone: the tabs' own signals reach receivers.
        for (ShapeDrawDialog* tab : {a.get(), b.get()}) {
            QSignalSpy context(tab, &ShapeDrawDialog::workflowContextChanged);
            tab->setGdsIngestState(QString(), 0);
            EXPECT_EQ(context.count(), 1);
        }
    }
    // Nothing is left over: the same save now goes through.
    QString message;
    EXPECT_TRUE(save(chip, twoDoses(), &message)) << message.toStdString();
}

TEST_P(SaveAcrossTabs, AnExposureOutputThatCannotBeInvalidatedRefusesTheDose) {
    TabSignals sa(a.get()), sb(b.get());
    const std::vector<ShapePropertyEdit> edits = twoDoses();
    tvtest::SqliteAuthorizerFault fault(chip, [](int action, const std::string& table, const std::string&) {
        return action == SQLITE_UPDATE && table == "t_exposure_result_generation";
    });
    QString message;
    EXPECT_FALSE(save(chip, edits, &message));
    EXPECT_EQ(message, "无法使旧曝光输出失效，剂量修改已撤销。");
    EXPECT_GE(fault.refusals(), 1);
    expectTabsAsBefore("invalidation refused");
    for (TabSignals* s : {&sa, &sb}) {
        EXPECT_EQ(s->changed.count(), 1) << "refreshed";
        EXPECT_EQ(s->selectionChanges(), 1) << "reselected";
    }
}

TEST_P(SaveAcrossTabs, ADoseOnlySaveWhoseCommitFailsPutsTheCopiesBackWithoutReinstalling) {
    const auto installedLayout = [](ShapeDrawDialog& tab) {
        const auto* view = tab.persistentCanvasHost()->view();
        return view->cellviews() == 0 ? nullptr : view->cellview(0).layout();
    };
    const auto* layoutA = installedLayout(*a);
    const auto* layoutB = installedLayout(*b);
    ASSERT_NE(layoutA, nullptr);
    const std::vector<ShapePropertyEdit> edits = twoDoses();
    tvtest::SqliteAuthorizerFault fault(chip, tvtest::SqliteAuthorizerFault::transaction("COMMIT"));
    QString message;
    EXPECT_FALSE(save(chip, edits, &message));
    EXPECT_FALSE(message.isEmpty());
    EXPECT_FALSE(message.contains("画布恢复失败")) << message.toStdString();
    expectTabsAsBefore("commit refused");
    EXPECT_EQ(installedLayout(*a), layoutA) << "not re-bound";
    EXPECT_EQ(installedLayout(*b), layoutB) << "not re-bound";
}

TEST_P(SaveAcrossTabs, PathsThatMatchNoTab) {
    TabSignals sa(a.get()), sb(b.get()), sc(c.get());
    QString message;
    EXPECT_FALSE(save(dir / "missing.db", twoDoses(), &message));
    EXPECT_EQ(message, "无法写入图形数据库") << "the database-level message";
    EXPECT_EQ(sa.changed.count() + sb.changed.count() + sc.changed.count(), 0) << "no tab matched";
    EXPECT_FALSE(save(dir / "missing.db", twoDoses(), nullptr)) << "no message wanted";
    expectTabsAsBefore("missing path");
}

namespace {

// An editable source table "src_Layer_1" (four 1000 nm squares, dose 1.0) in
// database "src" of the data root, open in tabs A and B.
class GeometrySave : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        tabtest::app();
        path = tabtest::writeSourceDatabase(root, "src", {{"src_Layer_1", "TOP", 1, 4}});
        a = openTab(entryOf("db", path, "src_Layer_1"), "src", "view_a");
        b = openTab(entryOf("db", path, "src_Layer_1"), "src", "view_b");
        registry.registerTab(a.get());
        registry.registerTab(b.get());
        ASSERT_EQ(displayIds(*a).size(), 4U);
        before = databaseState(path, "src_Layer_1");
    }

    bool save(const fs::path& where, std::vector<ShapePropertyEdit> edits, QString* message) {
        return saveThrough(GetParam(), registry, q(where), std::move(edits), message);
    }

    // Row 2 moved right by 500000 pm.
    ShapePropertyEdit moveRow2() {
        ShapePropertyEdit edit = doseEdit(path, "src_Layer_1", 2, 3.0);
        EXPECT_TRUE(edit.baseline.geometryEditable) << edit.baseline.readOnlyReason.toStdString();
        edit.edited = edit.baseline;
        for (auto& point : edit.edited.geometry.outline) point.x += 500000;
        edit.geometryEdited = true;
        return edit;
    }

    static std::vector<std::int64_t> boxes(const ShapeDrawDialog& tab) {
        std::vector<std::int64_t> out;
        for (const DisplayShapeId& shape : tab.displayDocument().snapshot().shapes) {
            out.insert(out.end(), {shape.minX, shape.maxX});
        }
        return out;
    }

    tvtest::DataRoot root;
    fs::path path;
    LayoutTabRegistry registry;
    std::unique_ptr<ShapeDrawDialog> a, b;
    std::string before;
};

}  // namespace

TEST_P(GeometrySave, AGeometryEditMovesTheShapeInEveryTab) {
    const std::vector<std::int64_t> boxesBefore = boxes(*a);
    TabSignals sa(a.get()), sb(b.get());
    QString message;
    // Another spelling of the same file still names the tabs' database.
    const fs::path spelled = root.path() / "db" / "." / "src.db";
    ASSERT_TRUE(save(spelled, {moveRow2()}, &message)) << message.toStdString();
    EXPECT_EQ(sa.changed.count(), 1);
    EXPECT_EQ(sb.changed.count(), 1);
    std::vector<std::int64_t> moved = boxesBefore;
    moved[2] += 500000;
    moved[3] += 500000;
    for (ShapeDrawDialog* tab : {a.get(), b.get()}) {
        EXPECT_EQ(boxes(*tab), moved);
        EXPECT_EQ(doses(*tab), (std::vector<double>{1.0, 3.0, 1.0, 1.0}));
    }
    EXPECT_NE(databaseState(path, "src_Layer_1"), before);
}

TEST_P(GeometrySave, ACommitRefusedAfterTheRebuildReBindsEveryTabsCopy) {
    const std::vector<std::int64_t> boxesBefore = boxes(*a);
    const ShapePropertyEdit edit = moveRow2();
    tvtest::SqliteAuthorizerFault fault(path, tvtest::SqliteAuthorizerFault::transaction("COMMIT"));
    QString message;
    EXPECT_FALSE(save(path, {edit}, &message));
    EXPECT_FALSE(message.contains("画布恢复失败")) << message.toStdString();
    for (ShapeDrawDialog* tab : {a.get(), b.get()}) {
        EXPECT_EQ(boxes(*tab), boxesBefore);
        EXPECT_EQ(doses(*tab), std::vector<double>(4, 1.0));
        EXPECT_FALSE(tab->displayDocument().hasUnsyncedItems());
        EXPECT_FALSE(tab->signalsBlocked());
    }
    EXPECT_EQ(databaseState(path, "src_Layer_1"), before);
}

TEST_P(GeometrySave, ATabThatCannotBeReBoundIsMarkedConflict) {
    // The commit is refused after the tabs took the saved rows; at that
    // moment B's canvas stops taking documents.
    const ShapePropertyEdit edit = moveRow2();
    tvtest::SqliteAuthorizerFault fault(path, [this](int action, const std::string& verb, const std::string&) {
        if (action != SQLITE_TRANSACTION || verb != "COMMIT") return false;
        CanvasHostProbe::stopped(*b->persistentCanvasHost()) = true;
        return true;
    });
    QString message;
    EXPECT_FALSE(save(path, {edit}, &message));
    CanvasHostProbe::stopped(*b->persistentCanvasHost()) = false;
    EXPECT_TRUE(message.contains(QStringLiteral("；画布恢复失败，请关闭后重新打开：persistent KLayout view is unavailable")))
        << message.toStdString();
    EXPECT_EQ(message.count(QStringLiteral("画布恢复失败")), 1) << "A was put back";
    EXPECT_FALSE(a->displayDocument().hasUnsyncedItems());
    const auto shapesB = b->displayDocument().snapshot().shapes;
    ASSERT_EQ(shapesB.size(), 4U);
    for (const DisplayShapeId& shape : shapesB) EXPECT_EQ(shape.syncState, ShapeSyncState::Conflict);
    EXPECT_FALSE(b->signalsBlocked());
    EXPECT_EQ(databaseState(path, "src_Layer_1"), before);
    // The Conflict shapes no longer map to rows: the next save on this
    // database is refused and changes nothing.
    EXPECT_FALSE(save(path, {edit}, &message));
    EXPECT_EQ(databaseState(path, "src_Layer_1"), before);
}

namespace {

// TOP: two squares of its own on layer 2 and a 2 x 2 array of LEAF, turned
// by 90 degrees and mirrored, whose square on layer 1 is one display shape
// with four occurrences.
std::string turnedArrayGds() {
    return tvtest::GdsTestWriter()
        .beginStructure("LEAF")
        .boundary(1, 0, {{0, 0}, {10, 0}, {10, 20}, {0, 20}})
        .endStructure()
        .beginStructure("TOP")
        .boundary(2, 0, {{200, 200}, {220, 200}, {220, 220}, {200, 220}})
        .boundary(2, 0, {{300, 200}, {320, 200}, {320, 220}, {300, 220}})
        .aref("LEAF", 2, 2, {0, 0}, {0, 200}, {-100, 0}, {true, 1.0, 90.0})
        .endStructure()
        .finish();
}

// What a save leaves behind on a GDS-backed database: every graph row's dose
// and every sidecar dose.
std::string gdsDoses(const fs::path& database) {
    tvtest::SqliteTestConnection c(database, SQLITE_OPEN_READONLY);
    std::string state = c.text("SELECT group_concat(shapeId||':'||dose,' ') FROM (SELECT * FROM shape_attrs ORDER BY shapeId)");
    std::vector<GraphCatalogEntry> catalog;
    QString error;
    EXPECT_TRUE(readGraphCatalogFromFile(q(database), catalog, error)) << error.toStdString();
    for (const GraphCatalogEntry& entry : catalog) {
        state += " | " + entry.tableName + " " +
                 c.text("SELECT group_concat(id||':'||dose,' ') FROM (SELECT * FROM \"" + entry.tableName + "\" ORDER BY id)");
    }
    return state;
}

std::vector<double> documentDoses(const ShapeDrawDialog& tab) {
    std::vector<double> out;
    for (const auto& [id, shape] : tab.displayDocument().shapeMap()) out.push_back(shape.dose);
    return out;
}

}  // namespace

// On a hierarchical layout the worker's save stores the same rows, shows the
// same doses and refuses the same edits as the synchronous one: each batch
// is saved synchronously, then again on the worker from a fresh read.
TEST(SaveOfAnArrayedLayout, TheWorkerSaveDoesWhatTheSynchronousOneDoes) {
    const tabtest::PublishedGdsTab published(turnedArrayGds());
    ASSERT_TRUE(published.published());
    std::unique_ptr<ShapeDrawDialog> tab = published.open();
    ASSERT_NE(tab, nullptr);
    LayoutTabRegistry registry;
    registry.registerTab(tab.get());
    const fs::path database = tab->displayDatabasePath().toStdString();

    const std::vector<std::uint64_t> squares = tabtest::PublishedGdsTab::topSquares(*tab);
    ASSERT_EQ(squares.size(), 2U);
    std::vector<ShapeRowKey> squareRows;
    ShapeRowKey leafRow;
    {
        ScopedSpatialiteDb db;
        ASSERT_TRUE(db.open(database.string(), SQLITE_OPEN_READONLY));
        for (const std::uint64_t id : squares) {
            ShapeRowKey key;
            QString error;
            ASSERT_TRUE(resolveShapeDatabaseRow(db.handle, *tab->displayDocument().findShape(id), key, error))
                << error.toStdString();
            squareRows.push_back(key);
        }
        db.close();
        tvtest::SqliteTestConnection c(database, SQLITE_OPEN_READONLY);
        leafRow.tableName = c.text("SELECT tableName FROM GDSShapeSources WHERE sourceCellName='LEAF' ORDER BY rowId LIMIT 1");
        leafRow.rowId = c.integer("SELECT rowId FROM GDSShapeSources WHERE sourceCellName='LEAF' ORDER BY rowId LIMIT 1");
        ASSERT_FALSE(leafRow.tableName.empty());
    }
    const auto editsOf = [&](const std::vector<ShapeRowKey>& rows, double dose) {
        std::vector<ShapePropertyEdit> edits;
        for (const ShapeRowKey& row : rows) edits.push_back(doseEdit(database, row.tableName, row.rowId, dose));
        return edits;
    };

    struct Case {
        const char* name;
        std::vector<ShapeRowKey> rows;
        double dose;
    };
    const Case cases[] = {
        {"the two squares of the top cell", squareRows, 5.0},
        {"one placement of the arrayed leaf", {leafRow}, 6.0},
        {"a square and the leaf placement", {squareRows[0], leafRow}, 7.0},
        {"a fractional dose", {squareRows[1]}, 2.5},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        struct Outcome {
            bool saved = false;
            QString message;
            std::string stored;
            std::vector<double> shown;
        };
        Outcome outcomes[2];
        for (const bool worker : {false, true}) {
            Outcome& outcome = outcomes[worker ? 1 : 0];
            outcome.saved = saveThrough(worker, registry, q(database), editsOf(test.rows, test.dose), &outcome.message);
            outcome.stored = gdsDoses(database);
            outcome.shown = documentDoses(*tab);
            EXPECT_FALSE(tab->signalsBlocked());
        }
        EXPECT_EQ(outcomes[1].saved, outcomes[0].saved);
        EXPECT_EQ(outcomes[1].message, outcomes[0].message);
        EXPECT_EQ(outcomes[1].stored, outcomes[0].stored);
        EXPECT_EQ(outcomes[1].shown, outcomes[0].shown);
        // What the save is known to do here: the squares take their dose, a
        // fractional GDS dose is refused.
        if (&test == &cases[0]) {
            EXPECT_TRUE(outcomes[0].saved) << outcomes[0].message.toStdString();
            for (const std::uint64_t id : squares) EXPECT_EQ(tab->displayDocument().findShape(id)->dose, 5.0);
        }
        if (&test == &cases[3]) {
            EXPECT_EQ(outcomes[0].message, "GDS 持久图形的剂量必须为整数");
        }
    }
}

namespace {

// LEAF's square under a 2 x 2 array of MID, turned and mirrored, itself a
// 3 x 1 array of LEAF turned by 270 degrees, beside two squares of TOP's own.
std::string arrayOfArraysGds() {
    return tvtest::GdsTestWriter()
        .beginStructure("LEAF")
        .boundary(1, 0, {{0, 0}, {10, 0}, {10, 20}, {0, 20}})
        .endStructure()
        .beginStructure("MID")
        .aref("LEAF", 3, 1, {0, 0}, {90, 0}, {0, 40}, {false, 1.0, 270.0})
        .endStructure()
        .beginStructure("TOP")
        .boundary(2, 0, {{500, 500}, {520, 500}, {520, 520}, {500, 520}})
        .boundary(2, 0, {{600, 500}, {620, 500}, {620, 520}, {600, 520}})
        .aref("MID", 2, 2, {0, 0}, {0, 400}, {-200, 0}, {true, 1.0, 90.0})
        .endStructure()
        .finish();
}

// What the save showed when it rebuilt the whole document from its patched
// snapshot: the document a dose save must still show.
DisplayDocument fullRebuild(const fs::path& database, const DisplayDocument& base,
                            const std::vector<ShapePropertyEdit>& edits) {
    ScopedSpatialiteDb db;
    EXPECT_TRUE(db.open(database.string(), SQLITE_OPEN_READONLY));
    QString message;
    bool geometryChanged = false;
    std::optional<DisplayDocumentSnapshot> patched = ShapeDrawDialog::patchWithSavedShapeProperties(
        db.handle, base.snapshot(), edits, message, geometryChanged, {});
    db.close();
    EXPECT_TRUE(patched.has_value()) << message.toStdString();
    EXPECT_FALSE(geometryChanged);
    std::optional<DisplayDocument> built =
        patched ? ShapeDrawDialog::documentOfPatchedSnapshot(*patched, message) : std::nullopt;
    return built ? *built : DisplayDocument();
}

}  // namespace

// A dose on one shape and on every shape that takes one (placed once: TOP's
// own) of a flat and of hierarchical layouts, synchronously and on the
// worker: the rows take the dose, the tab
// shows what the full rebuild showed (spatial index included), and a copy
// of the document taken before the save keeps what it had.
TEST(SaveOfALayout, ADoseShowsWhatTheFullRebuildShowedAndSparesEarlierCopies) {
    struct Layout {
        const char* name;
        std::string bytes;
    };
    const Layout layouts[] = {
        {"flat", tabtest::flatGdsBytes()},
        {"turned, mirrored array", turnedArrayGds()},
        {"array of arrays", arrayOfArraysGds()},
    };
    double dose = 10.0;
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const tabtest::PublishedGdsTab published(layout.bytes);
        ASSERT_TRUE(published.published());
        std::unique_ptr<ShapeDrawDialog> tab = published.open();
        ASSERT_NE(tab, nullptr);
        LayoutTabRegistry registry;
        registry.registerTab(tab.get());
        const fs::path database = tab->displayDatabasePath().toStdString();
        std::vector<GraphCatalogEntry> catalog;
        std::vector<std::string> tables;
        std::vector<ShapeProperties> rows;
        QString error;
        ASSERT_TRUE(readGraphCatalogFromFile(q(database), catalog, error)) << error.toStdString();
        for (const GraphCatalogEntry& entry : catalog) tables.push_back(entry.tableName);
        std::set<ShapeRowKey> topRows;
        {
            tvtest::SqliteTestConnection c(database, SQLITE_OPEN_READONLY);
            const std::string listed = c.text(
                "SELECT group_concat(tableName||' '||rowId,' ') FROM GDSShapeSources WHERE sourceCellName='TOP'");
            std::istringstream words(listed);
            ShapeRowKey key;
            while (words >> key.tableName >> key.rowId) topRows.insert(key);
        }
        ASSERT_GE(topRows.size(), 2U);

        for (const bool every : {false, true}) {
            for (const bool worker : {false, true}) {
                SCOPED_TRACE(std::string(every ? "every row" : "one row") + (worker ? ", worker" : ", synchronous"));
                ASSERT_TRUE(readBatchShapeProperties(q(database), tables, rows, error)) << error.toStdString();
                std::erase_if(rows, [&](const ShapeProperties& row) {
                    return topRows.count({row.tableName, row.rowId}) == 0;
                });
                ASSERT_EQ(rows.size(), topRows.size());
                if (!every) rows.resize(1);
                dose += 1.0;
                std::vector<ShapePropertyEdit> edits(rows.size());
                for (std::size_t i = 0; i < rows.size(); ++i) {
                    edits[i].baseline = rows[i];
                    edits[i].dose = dose;
                }
                const DisplayDocument before = tab->displayDocument();
                const DisplayDocumentSnapshot beforeShapes = before.snapshot();
                const auto beforeGrid = before.spatialGrid();
                const DisplayDocument expected = fullRebuild(database, before, edits);

                QString message;
                ASSERT_TRUE(saveThrough(worker, registry, q(database), edits, &message)) << message.toStdString();
                const DisplayDocument& shown = tab->displayDocument();
                EXPECT_EQ(shown.snapshot(), expected.snapshot());
                EXPECT_EQ(shown.spatialGrid(), expected.spatialGrid());
                EXPECT_EQ(shown.largeShapes(), expected.largeShapes());
                EXPECT_TRUE(std::any_of(shown.shapeMap().begin(), shown.shapeMap().end(),
                                        [&](const auto& entry) { return entry.second.dose == dose; }));
                EXPECT_EQ(before.snapshot(), beforeShapes);
                EXPECT_EQ(before.spatialGrid(), beforeGrid);
                EXPECT_FALSE(tab->signalsBlocked());

                std::vector<ShapeProperties> stored;
                ASSERT_TRUE(readBatchShapeProperties(q(database), tables, stored, error)) << error.toStdString();
                for (const ShapeProperties& row : stored) {
                    const bool edited = std::any_of(edits.begin(), edits.end(), [&](const ShapePropertyEdit& edit) {
                        return edit.baseline.tableName == row.tableName && edit.baseline.rowId == row.rowId;
                    });
                    if (edited) {
                        EXPECT_EQ(row.dose, dose) << row.tableName << " " << row.rowId;
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, SaveAcrossTabs, kSaveModes, saveModeName);
INSTANTIATE_TEST_SUITE_P(Modes, WorkerSave, testing::Values(true), saveModeName);
INSTANTIATE_TEST_SUITE_P(Modes, GeometrySave, kSaveModes, saveModeName);

#include "LayoutTabRegistrySaveTest.moc"
