// The panel's two long jobs at real sizes, in one workspace:
//   - a cut launched from the panel on a published layout of 4 layers x
//     100,000 polygons (4 x 500 in a smoke run): the parameter dialog is
//     answered at once (every layer, 100 x 100 sub fields), and the time runs
//     from its OK to the result box. The runner's own wall time is taken
//     inside the job, so the panel's share (dialog, task building, progress
//     dialog, queued reports, list reload) is the difference; the runner's
//     thread count is recorded;
//   - the deletion of one database among 1,000 (50 in a smoke run), from the
//     confirmation's Yes to the end of the finishing step with the list
//     refilled.
// The index is one per process, so both share the data root set up first.
#include <QApplication>
#include <QDoubleSpinBox>
#include <QItemSelectionModel>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "BenchSupport.h"
#include "BenchWidgetsMain.h"
#include "GdsTestWriter.h"
#include "LayerSetWorkspace.h"
#include "manager/GdsDatabaseListModel.h"
#include "manager/ShapesManagerUI.h"
#include "platform/os/Process.h"
#include "publish/PublishedGds.h"
#include "workflow/ConvertParamWin.h"
#include "workflow/CutJobRunner.h"
#include "workspace/DBIndexStore.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Turns a failed expectation into an exception, so a run stops instead of reporting a time for
// work that did not happen. The message is built by the caller even when ok is true, so calls stay
// outside the timed spans.
void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

double msBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// The figure is the process's peak so far, in units of 1,000,000 bytes. Nothing here resets it
// between benchmarks, so a later benchmark reports at least the peak of an earlier one.
void reportPeak(benchmark::State& state) {
    state.counters["peak_MB"] = static_cast<double>(tv::os::memoryCounters().peakWorkingSetBytes) / 1e6;
}

// Must stay at or above the iteration count of BM_PanelDeleteDatabase, since each iteration uses
// up one database: 1 of 50 in a smoke run, 10 of 1,000 otherwise.
std::int64_t databaseCount() { return benchSmokeRun() ? 50 : 1000; }
std::int64_t polygonsPerLayer() { return benchSmokeRun() ? 500 : 100000; }

// Rectangles on a grid of 2 um cells, database unit 1 nm, layers 1 to 4.
fs::path writeFourLayerGds(const fs::path& folder, std::int64_t perLayer) {
    tvtest::GdsTestWriter writer("CHIP", 1e-3, 1e-9);
    writer.beginStructure("TOP");
    // 400 columns, so 100,000 polygons fill 250 rows and the largest x is 399 * 2000 + 200 + 1300
    // = 799,500, well inside 32 bits.
    const std::int64_t side = 400;
    for (std::int32_t layer = 1; layer <= 4; ++layer) {
        for (std::int64_t i = 0; i < perLayer; ++i) {
            // The layer term shifts each layer a little against the others. For layer 2 and i =
            // 401, column 1 and row 1 give x = 2000 + 100 = 2100 and y = 2000 + 60 = 2060. At 1300
            // x 700 in a 2000 cell, polygons of one layer never touch.
            const auto x = static_cast<std::int32_t>((i % side) * 2000 + layer * 50);
            const auto y = static_cast<std::int32_t>((i / side) * 2000 + layer * 30);
            writer.boundary(static_cast<std::int16_t>(layer), 0,
                            {{x, y}, {x + 1300, y}, {x + 1300, y + 700}, {x, y + 700}});
        }
    }
    writer.endStructure();
    const fs::path file = folder / "fourlayer.gds";
    tvtest::writeGdsFile(file, writer.finish());
    return file;
}

// The order in the constructor matters: databases are written first, then the program path is set,
// then the layout is published, and only then is the index read and the panel created, so that the
// panel starts on a complete index.
struct Workspace {
    Workspace() {
        writeLayerSetDatabases(folder.path() / "db", databaseCount());
        tv::os::setExecutablePathOverride((folder.path() / "tarvelo").string());
        published = tvtest::publishGds(writeFourLayerGds(sources.path(), polygonsPerLayer()));
        check(published.published(), "publication: " + published.state.resultText);
        std::vector<DBIndexEntry> entries;
        check(DBIndexStore::instance().loadEntries(entries), "index read");
        // The panel's rows are found by layer set and database name together, so the layer set of
        // the published layout is taken from its index row. Without a match layerSet stays empty
        // and the check below stops the run.
        for (const DBIndexEntry& e : entries) {
            if (e.sourceKind == "gds" && e.Name == published.name) layerSet = QString::fromStdString(e.baseName);
        }
        check(!layerSet.isEmpty(), "no index row of the published layout");
        panel = new ShapesManagerUI;  // lives for the process, as the index does
        panel->resize(900, 700);
        panel->show();
    }
    BenchFolder folder;
    BenchFolder sources;
    tvtest::PublishedGds published;
    QString layerSet;
    ShapesManagerUI* panel = nullptr;
};

// Built on the first call and shared by both benchmarks. The object is never deleted, so no widget
// or folder destructor runs during static destruction, after the application object may be gone.
Workspace& workspace() {
    static Workspace* instance = new Workspace;
    return *instance;
}

QTableView* table(ShapesManagerUI& panel) { return panel.findChild<QTableView*>(QStringLiteral("ShapeTable")); }

// Both columns must match, because the layer set alone is ambiguous: TOP is looked up with every
// layoutN. Returns false and leaves the selection as it was when no row fits.
bool selectRow(ShapesManagerUI& panel, const QString& layerSet, const QString& database) {
    QTableView* view = table(panel);
    QAbstractItemModel* model = view->model();
    for (int row = 0; row < model->rowCount(); ++row) {
        if (model->index(row, 0).data().toString() == layerSet && model->index(row, 1).data().toString() == database) {
            // ClearAndSelect with Rows leaves exactly one whole row selected, so an earlier
            // iteration's selection cannot take part in the next job.
            view->selectionModel()->setCurrentIndex(model->index(row, 0),
                                                    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            return true;
        }
    }
    return false;
}

// Calls handler for each new modal widget while it lives.
class ModalWatch {
public:
    explicit ModalWatch(std::function<void(QWidget*)> handler) : handler_(std::move(handler)) {
        // A dialog run with exec() blocks its caller but still turns the event loop, so this timer
        // can answer it from inside. The timer is a member and is destroyed before handler_, so no
        // call arrives after the watch is gone.
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (modal == nullptr || modal == last_ || !modal->isVisible()) return;
            // Set before the handler runs, because a handler may process events itself and the
            // timer would then enter it again for the same dialog. The pointer is only compared,
            // never dereferenced.
            last_ = modal;
            handler_(modal);
        });
        timer_.start(1);
    }

private:
    std::function<void(QWidget*)> handler_;
    QTimer timer_;
    QWidget* last_ = nullptr;
};

void BM_PanelCut(benchmark::State& state) {
    Workspace& w = workspace();
    ShapesManagerUI& panel = *w.panel;
    const QString name = QString::fromStdString(w.published.name);
    const QString set = w.layerSet;
    // Atomic because the job body may write these on another thread than the one reading them.
    std::atomic<double> runnerMs{0};
    std::atomic<std::size_t> threads{0};
    ShapesManagerUI::setCutJobBodyForTesting(
        [&](const std::vector<CutTask>& tasks, ProgressCallbackPercents* progress, const SharedCancelFlag& flag) {
            // Taken before the runner is constructed, so its setup counts as runner time and not
            // as panel overhead.
            const auto start = Clock::now();
            CutJobRunner runner(tasks, progress, tasks.front().databaseName, flag);
            threads = runner.threadCount();
            ConversionResult result = runner.run();
            runnerMs = msBetween(start, Clock::now());
            return result;
        });
    for (auto _ : state) {
        check(selectRow(panel, set, name), "no row of the published layout");
        Clock::time_point ok;
        Clock::time_point box;
        // Doubles as the end signal of the wait below. The handler always puts a "|" in it, so it
        // is non-empty even for a box without title or text.
        QString text;
        {
            ModalWatch watch([&](QWidget* modal) {
                if (auto* dialog = qobject_cast<ConvertParamWin*>(modal)) {
                    // The range of a large layout is read in the background.
                    while (dialog->isRangePending()) QApplication::processEvents(QEventLoop::AllEvents, 5);
                    // A hundredth of the main field along each axis gives the 100 x 100 sub
                    // fields.
                    dialog->SubFieldWidth->setValue(dialog->MainFieldWidth->value() / 100.0);
                    dialog->SubFieldHeight->setValue(dialog->MainFieldHeight->value() / 100.0);
                    // Stamped before the click, since click() runs the connected slots before it
                    // returns and their work belongs to the measured time.
                    ok = Clock::now();
                    dialog->ok->click();
                } else if (auto* message = qobject_cast<QMessageBox*>(modal)) {
                    // Any message box ends the wait, an error box included; the title check after
                    // the loop tells success from failure.
                    box = Clock::now();
                    text = message->windowTitle() + "|" + message->text();
                    message->reject();
                }
            });
            panel.on_convertImage_clicked();
            while (text.isEmpty()) QApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        check(text.startsWith(QStringLiteral("切割完成|")), "cut: " + text.toStdString());
        const double total = msBetween(ok, box);
        // Manual time is given in seconds: a total of 2,500 ms is passed as 2.5.
        state.SetIterationTime(total / 1000.0);
        state.counters["to_box_ms"] = total;
        state.counters["runner_ms"] = runnerMs.load();
        state.counters["panel_overhead_ms"] = total - runnerMs.load();
    }
    // The installed body captures locals of this function by reference, so it must be removed
    // before they go out of scope.
    ShapesManagerUI::setCutJobBodyForTesting({});
    state.counters["threads"] = static_cast<double>(threads.load());
    state.counters["polygons"] = static_cast<double>(4 * polygonsPerLayer());
    reportPeak(state);
}
BENCHMARK(BM_PanelCut)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_PanelDeleteDatabase(benchmark::State& state) {
    Workspace& w = workspace();
    ShapesManagerUI& panel = *w.panel;
    // Starts at 0 on each call of this function, which fits only a fixed iteration count: a second
    // call would look for layout0 after it had been deleted.
    std::int64_t next = 0;
    for (auto _ : state) {
        check(next < databaseCount(), "out of databases");
        const QString database = QStringLiteral("layout%1").arg(next++);
        check(selectRow(panel, QStringLiteral("TOP"), database), "no row of " + database.toStdString());
        Clock::time_point yes;
        QString failure;
        {
            ModalWatch watch([&](QWidget* modal) {
                auto* box = qobject_cast<QMessageBox*>(modal);
                // Other modal widgets, such as a progress dialog, are left alone.
                if (box == nullptr) return;
                if (box->windowTitle() == QStringLiteral("确认删除")) {
                    yes = Clock::now();
                    box->button(QMessageBox::Yes)->click();
                } else {
                    // A box other than the confirmation is recorded and closed, so that the wait
                    // can go on and the check after it reports the text.
                    failure = box->windowTitle() + "|" + box->text();
                    box->reject();
                }
            });
            panel.on_deleteTable_clicked();
            // A default time point means Yes has not been pressed yet. Without that half of the
            // condition the loop could end before the deletion had started.
            while (yes == Clock::time_point() || panel.isDeletionRunning()) {
                QApplication::processEvents(QEventLoop::AllEvents, 1);
            }
        }
        const auto end = Clock::now();
        check(failure.isEmpty(), "deletion: " + failure.toStdString());
        state.SetIterationTime(msBetween(yes, end) / 1000.0);
    }
    state.counters["databases"] = static_cast<double>(databaseCount());
    reportPeak(state);
}
// The count is fixed so that the library does not call the function repeatedly to find one, which
// would use up databases.
BENCHMARK(BM_PanelDeleteDatabase)->Unit(benchmark::kMillisecond)->UseManualTime()->Apply([](auto* b) {
    b->Iterations(benchSmokeRun() ? 1 : 10);
});

}  // namespace

int main(int argc, char** argv) { return runWidgetBenchmarks(argc, argv); }
