// tv_cancel [--jobs cut,compare,curve,export,import,open,dose] [--cut N] [--compare N] [--curve N]
//           [--export N] [--import N] [--open N] [--dose N] [--edge PIXELS] [--cancel-at MS]
//
// How long a running job takes to end after its cancel is requested, the way
// the panel and the dialogs request it: for each job, one run to its end
// gives its total time T, then one run per point 1 %, 5 %, 20 %, 40 %, 60 %,
// 80 % and 95 % of T raises the cancel at that point and measures the time from
// the request to the job's end (the job's own end state is printed beside
// it: a run that ended before the request counts as finished, not as a
// latency; the phase the job was in is printed too). Jobs and their inputs:
//   - cut: one request of 4 layer tasks through the cut job runner over N
//     polygons per layer (default 100000), the shared cancel flag;
//   - compare: the difference of a cut with its source as the comparison
//     dialog computes it (on a worker, its cancel flag, its percentages),
//     N squares of 10 doses (default 200000) against their 2N halves;
//   - curve: the same over one circle of 512 sides, 4 mm across, against
//     about N squares of a grid over its box (default 125000), rows that
//     no line divides exactly;
//   - export: the exposure export of a cut result of N graphics (default
//     1000000, previews of --edge pixels, default 512), its cancel check;
//   - import: a generated GDS of N polygons (default 200000) through the
//     import coordinator up to its publication, requestCancel;
//   - open: the persistent open of a cut result of N squares (default
//     1000000) in a shown tab, as the panel's loading dialog cancels it (the
//     open coordinator's cancel and the canvas host's shutdown, then waiting
//     until the tab's pool is idle).
//   - dose: one dose for every one of N squares of a cut result (default
//     1000000) open in a shown tab, saved through the tab registry on its
//     worker as the selected-shape panel saves it, and its cancel; a
//     cancelled run must leave the rows as they were.
// --cancel-at MS makes one run per job, cancelled MS after its start.
// TARVELO_BENCH_SMOKE runs every job once on a tiny input.
// The last line per job, "SUMMARY job=... max_latency_ms=...", is what the
// target of 0.5 s is read from.

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "CutJobBenchInput.h"
#include "CutResultBenchSupport.h"
#include "cutting/CutComparison.h"
#include "cutting/CutComparisonBenchInput.h"
#include "GdsTestWriter.h"
#include "exposure/ExportBenchInput.h"
#include "exposure/ExposureDatabaseWriter.h"
#include "import/GdsImportCoordinator.h"
#include "platform/os/Process.h"
#include "tabs/ShapeDialogOpenCoordinator.h"
#include "display/ShapeProperties.h"
#include "display/ShapePropertySave.h"
#include "tabs/LayoutTabRegistry.h"
#include "tabs/ShapeDrawDialog.h"
#include "tabs/ShapePropertySaveJob.h"
#include "canvas/KLayoutPersistentCanvasHost.h"
#include "utils/DataPaths.h"
#include "workflow/CutJobRunner.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

struct Run {
    int progressReports = 0;
    double lastPercent = -1.0;
    double totalMs = 0.0;
    double latencyMs = -1.0;  // negative when the job ended before the request
    std::string outcome;
    std::string phaseAtRequest;
};

// One started job: done() is polled on the GUI thread between event turns,
// cancel() is called there once, outcome() after done().
struct Job {
    std::function<bool()> done;
    std::function<void()> cancel;
    std::function<std::string()> outcome;
    // What the job reported as progress meanwhile (count and last percent).
    std::shared_ptr<std::pair<int, double>> progress = std::make_shared<std::pair<int, double>>(0, -1.0);
    // The job's phase when the cancel was requested; empty when it has none.
    std::function<std::string()> phase = [] { return std::string(); };
};

// Set by --cancel-at: one run cancelled at that time, without the full run.
double fixedCancelMs = -1.0;

// Drives one job to its end, cancelling it cancelAtMs after its start (never
// when negative), and turns the GUI thread's event loop meanwhile.
Run drive(const std::function<Job()>& start, double cancelAtMs) {
    Run run;
    const Clock::time_point begin = Clock::now();
    Job job = start();
    std::optional<Clock::time_point> requested;
    while (!job.done()) {
        if (!requested && cancelAtMs >= 0.0 && msSince(begin) >= cancelAtMs) {
            run.phaseAtRequest = job.phase();
            if (fixedCancelMs >= 0.0) std::cerr << "CANCEL NOW" << std::endl;
            job.cancel();
            requested = Clock::now();
            continue;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    run.totalMs = msSince(begin);
    if (requested) run.latencyMs = msSince(*requested);
    run.outcome = job.outcome();
    run.progressReports = job.progress->first;
    run.lastPercent = job.progress->second;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    return run;
}

void measure(const std::string& name, const std::string& input, const std::function<Job()>& start) {
    if (fixedCancelMs >= 0.0) {
        std::cerr << "cancel requested at " << fixedCancelMs << " ms" << std::endl;
        const Run run = drive(start, fixedCancelMs);
        std::cout << name << " (" << input << "): cancelled at " << fixedCancelMs << " ms, ended " << run.latencyMs
                  << " ms after the request" << (run.phaseAtRequest.empty() ? "" : " made while " + run.phaseAtRequest)
                  << ", " << run.outcome << std::endl;
        return;
    }
    const Run full = drive(start, -1.0);
    std::cout << name << " (" << input << "): uncancelled " << full.totalMs << " ms, " << full.outcome << ", "
              << full.progressReports << " percent reports, the last " << full.lastPercent << " %\n";
    // 1 % falls in the first step of most jobs (an import's file read).
    std::vector<double> points = {0.01, 0.05, 0.2, 0.4, 0.6, 0.8, 0.95};
    if (benchSmokeRun()) points = {0.5};
    double worst = -1.0;
    int cancelled = 0;
    for (double f : points) {
        const Run run = drive(start, f * full.totalMs);
        std::cout << "  cancel at " << static_cast<int>(f * 100) << " % (" << f * full.totalMs << " ms): ";
        if (run.latencyMs < 0) {
            std::cout << "ended before the request, " << run.outcome << "\n";
            continue;
        }
        std::cout << "ended " << run.latencyMs << " ms after the request"
                  << (run.phaseAtRequest.empty() ? "" : " made while " + run.phaseAtRequest) << ", " << run.outcome
                  << "\n";
        worst = std::max(worst, run.latencyMs);
        ++cancelled;
    }
    std::cout << "SUMMARY job=" << name << " input=\"" << input << "\" total_ms=" << full.totalMs
              << " cancelled_runs=" << cancelled << " max_latency_ms=" << worst << std::endl;
}

// --- cut ---------------------------------------------------------------------

// Counts the runner's percent reports (from its worker threads).
class CountingSink : public ProgressCallbackPercents {
public:
    explicit CountingSink(std::shared_ptr<std::pair<int, double>> into) : into_(std::move(into)) {}
    void percent(double value) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++into_->first;
        into_->second = value;
    }
    void stage(int code) override {
        std::lock_guard<std::mutex> lock(mutex_);
        phase_ = "stage " + std::to_string(code);
    }
    bool isCancelled() override { return false; }
    void detail(const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::size_t line = text.find('\n');
        phase_ = line == std::string::npos ? text : text.substr(line + 1);
    }
    std::string phase() {
        std::lock_guard<std::mutex> lock(mutex_);
        return phase_;
    }

private:
    std::mutex mutex_;
    std::shared_ptr<std::pair<int, double>> into_;
    std::string phase_;
};

void measureCut(std::int64_t polygons) {
    const fs::path file = fs::path(dataFilePath("db", "chip.db"));
    cutjobbench::generate(file, polygons);
    cutjobbench::Extent extent;
    const std::vector<std::int64_t> layers = cutjobbench::layersOf(file, "chip", extent);
    const std::vector<CutTask> tasks =
        cutjobbench::buildTasks(layers, "chip", file.stem().string(), file, extent, 1, 1, false, "TOP");
    measure("cut", "4 layers x " + std::to_string(polygons) + " polygons", [&] {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        auto progress = std::make_shared<std::pair<int, double>>(0, -1.0);
        auto sink = std::make_shared<CountingSink>(progress);
        auto runner = std::make_shared<CutJobRunner>(tasks, sink.get(), file.stem().string(), flag);
        auto result = std::make_shared<std::future<ConversionResult>>(
            std::async(std::launch::async, [runner] { return runner->run(); }));
        auto value = std::make_shared<ConversionResult>();
        return Job{[result] { return result->wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                   [flag] { flag->store(true); },
                   [result, value, runner, sink] {
                       *value = result->get();
                       return value->succeeded() ? std::string("finished")
                                                 : value->errorCode == 36 ? std::string("cancelled (36)")
                                                                          : "failed: " + value->toMessage();
                   },
                   progress,
                   [sink] { return sink->phase(); }};
    });
}

// --- compare -----------------------------------------------------------------

void measureComparison(const std::string& name, const std::string& input, const std::string& source,
                       const std::string& cut) {
    measure(name, input,
            [&] {
                auto flag = std::make_shared<std::atomic<std::uint8_t>>(0);
                auto percent = std::make_shared<std::atomic<int>>(-1);
                auto reports = std::make_shared<std::atomic<int>>(0);
                auto result = std::make_shared<std::future<CutComparisonResult>>(
                    std::async(std::launch::async, [source, cut, flag, percent, reports] {
                        return compareCutResult(
                            source, "src", cut, "res", {}, [flag] { return flag->load() != 0; },
                            [percent, reports](int value) {
                                ++*reports;
                                percent->store(value);
                            });
                    }));
                // The percentages come from the worker: copied into the
                // job's record once it has ended.
                auto progress = std::make_shared<std::pair<int, double>>(0, -1.0);
                return Job{[result, progress, percent, reports] {
                               if (result->wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
                               *progress = {reports->load(), percent->load()};
                               return true;
                           },
                           [flag] { flag->store(1); },
                           [result, flag] {
                               const CutComparisonResult r = result->get();
                               if (r.ok) return std::string("finished");
                               return (flag->load() != 0 ? "cancelled: " : "failed: ") + r.message;
                           },
                           progress,
                           [percent] { return "comparing at " + std::to_string(percent->load()) + " %"; }};
            });
}

void measureCompare(std::int64_t squares) {
    static BenchFolder folder;
    const std::string source = (folder.path() / "source.db").string();
    const std::string cut = (folder.path() / "cut.db").string();
    fillComparisonTable(source, "src", squares, false);
    fillComparisonTable(cut, "res", squares, true);
    measureComparison("compare",
                      std::to_string(squares) + " squares against their " + std::to_string(2 * squares) + " halves",
                      source, cut);
}

// One circle of 512 sides, 4 mm across, against about N squares of half the
// pitch of a grid over its box: no line divides the rows exactly, so they are
// united in one batch.
void measureCurve(std::int64_t squares) {
    static BenchFolder folder;
    const std::string source = (folder.path() / "source.db").string();
    const std::string cut = (folder.path() / "cut.db").string();
    const std::int64_t diameter = 4'000'000'000;
    const auto side = static_cast<std::int64_t>(std::ceil(std::sqrt(static_cast<double>(squares))));
    const std::int64_t pitch = diameter / side;
    std::string circle = "POLYGON((";
    for (int k = 0; k <= 512; ++k) {
        const double angle = 2 * 3.14159265358979323846 * (k % 512) / 512;
        circle += (k == 0 ? "" : ",") + std::to_string(std::llround(diameter / 2.0 * (1 + std::cos(angle)))) + " " +
                  std::to_string(std::llround(diameter / 2.0 * (1 + std::sin(angle))));
    }
    circle += "))";
    for (const auto& [path, table] : {std::pair{source, std::string("src")}, std::pair{cut, std::string("res")}}) {
        ScopedSpatialiteDb db;
        if (!db.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) throw std::runtime_error("open " + path);
        std::string sql = "CREATE TABLE IF NOT EXISTS " + table +
                          "(id INTEGER PRIMARY KEY, type TEXT, dose REAL, geometry BLOB);DELETE FROM " + table + ";";
        if (table == "src") {
            sql += "INSERT INTO src(type,dose,geometry) VALUES('Polygon',1,GeomFromText('" + circle + "',3857));";
        } else {
            const std::string x = "(i%" + std::to_string(side) + ")*" + std::to_string(pitch);
            const std::string y = "(i/" + std::to_string(side) + ")*" + std::to_string(pitch);
            const std::string half = std::to_string(pitch / 2);
            sql += "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<" +
                   std::to_string(side * side - 1) + ") INSERT INTO res(type,dose,geometry) SELECT 'Polygon',1,BuildMbr(" +
                   x + "," + y + "," + x + "+" + half + "," + y + "+" + half + ",3857) FROM n;";
        }
        if (sqlite3_exec(db.handle, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db.handle));
        }
    }
    measureComparison("curve", "a circle of 512 sides over " + std::to_string(side * side) + " squares", source, cut);
}

// --- export ------------------------------------------------------------------

void measureExport(std::int64_t graphics, int edge) {
    const fs::path& cut = exportbench::cutResult(graphics);
    static BenchFolder out;
    int serial = 0;
    measure("export", std::to_string(graphics) + " graphics, previews of " + std::to_string(edge), [&] {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        ExposureExportRequest request;
        request.cutResultPath = cut.string();
        request.exportFolder = (out.path() / ("export-" + std::to_string(serial++))).string();
        request.previewEdge = edge;
        request.cancelCheck = [flag] { return flag->load(); };
        auto progress = std::make_shared<std::pair<int, double>>(0, -1.0);
        request.progress = [progress](std::int64_t done, std::int64_t total) {
            ++progress->first;
            progress->second = 100.0 * static_cast<double>(done) / static_cast<double>(total);
        };
        auto result = std::make_shared<std::future<ExposureExportResult>>(
            std::async(std::launch::async, [request] { return runExposureExport(request); }));
        const std::string folder = request.exportFolder;
        return Job{[result] { return result->wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                   [flag] { flag->store(true); },
                   [result, folder] {
                       const ExposureExportResult r = result->get();
                       std::error_code ec;
                       fs::remove_all(folder, ec);
                       return r.success ? std::string("finished")
                                        : r.cancelled ? std::string("cancelled") : "failed: " + r.error;
                   },
                   progress};
    });
}

// --- import ------------------------------------------------------------------

const char* importStateName(GdsImportTaskState state) {
    switch (state) {
    case GdsImportTaskState::Created: return "reading the file";
    case GdsImportTaskState::Running: return "preparing the preview";
    case GdsImportTaskState::Parsed: return "parsed";
    case GdsImportTaskState::IngestQueued: return "queued for ingest";
    case GdsImportTaskState::Persisting: return "persisting";
    case GdsImportTaskState::Cancelling: return "cancelling";
    case GdsImportTaskState::Completed: return "completed";
    case GdsImportTaskState::Failed: return "failed";
    case GdsImportTaskState::Cancelled: return "cancelled";
    }
    return "?";
}

void measureImport(std::int64_t polygons) {
    const fs::path file = benchInputFile("cancel-" + std::to_string(polygons) + ".gds",
                                         [polygons] { return tvtest::generatedGdsStream(polygons); });
    measure("import", std::to_string(polygons) + " polygons, flat GDS", [&] {
        struct State {
            GdsImportCoordinator coordinator;
            GdsImportTaskSnapshot last;
            QString id;
            std::shared_ptr<std::pair<int, double>> progress = std::make_shared<std::pair<int, double>>(0, -1.0);
        };
        auto state = std::make_shared<State>();
        GdsImportCoordinator& coordinator = state->coordinator;
        coordinator.setNativeLayoutHooks(
            [](const QString&, std::uint64_t, std::unique_ptr<PreparedLayoutGeometry>, QString&) { return true; },
            [](const QString&, std::uint64_t, std::shared_ptr<const LayoutBusinessSidecarV2>, QString& ticket,
               QString&) {
                ticket = QStringLiteral("bench");
                return true;
            },
            [](const QString&, std::uint64_t, const QString&, std::shared_ptr<const LayoutBusinessSidecarV2>,
               QString&) { return true; },
            [](const QString&, std::uint64_t, const QString&, QString&) { return true; });
        State* raw = state.get();
        QObject::connect(&coordinator, &GdsImportCoordinator::taskChanged, &coordinator,
                         [raw](const GdsImportTaskSnapshot& snapshot) {
                             raw->last = snapshot;
                             if (snapshot.progress > 0.0 && snapshot.progress != raw->progress->second) {
                                 ++raw->progress->first;
                                 raw->progress->second = snapshot.progress;
                             }
                             if (snapshot.state == GdsImportTaskState::Parsed) {
                                 QMetaObject::invokeMethod(
                                     &raw->coordinator, [raw, id = snapshot.taskId] { raw->coordinator.startIngest(id); },
                                     Qt::QueuedConnection);
                             }
                         });
        QObject::connect(&coordinator, &GdsImportCoordinator::topCellSelectionRequired, &coordinator,
                         [raw](const QString& taskId, const TopCellPreviewInfo& info) {
                             raw->coordinator.submitTopCellSelection(
                                 taskId, QString::fromStdString(info.rows.front().cellName), true);
                         });
        state->id = coordinator.startImportTask(QString::fromStdString(file.string()), false);
        if (state->id.isEmpty()) throw std::runtime_error("the coordinator refused the file");
        return Job{[state] {
                       return isFinalImportTaskState(state->last.state) && !state->coordinator.hasActiveWork();
                   },
                   [state] { state->coordinator.requestCancel(state->id); },
                   [state] {
                       const std::string text = importStateName(state->last.state);
                       state->coordinator.shutdown();
                       return text;
                   },
                   state->progress,
                   [state] {
                       // The state with the last percent and message, which name the step.
                       std::ostringstream text;
                       text << importStateName(state->last.state) << " at " << state->last.progress << " % ("
                            << state->last.message.toStdString() << ")";
                       return text.str();
                   }};
    });
}

// --- open --------------------------------------------------------------------

bool busy(const std::unique_ptr<ShapeDrawDialog>& tab) {
    return tab->openCoordinator() != nullptr && tab->openCoordinator()->isBusy();
}

void measureOpen(std::int64_t squares) {
    const fs::path path = benchCutResult(squares);
    measure("open", std::to_string(squares) + " squares of a cut result", [&] {
        struct State {
            std::unique_ptr<ShapeDrawDialog> tab;
            bool ready = false;
            bool cancelled = false;
            QString failure;
            std::shared_ptr<std::pair<int, double>> progress = std::make_shared<std::pair<int, double>>(0, -1.0);
        };
        auto state = std::make_shared<State>();
        state->tab = std::make_unique<ShapeDrawDialog>(benchCutResultEntry(path), nullptr, "layer", "open", 0, nullptr);
        state->tab->resize(400, 300);
        state->tab->show();
        State* raw = state.get();
        QObject::connect(state->tab.get(), &ShapeDrawDialog::persistentOpenReady, [raw] { raw->ready = true; });
        QObject::connect(state->tab.get(), &ShapeDrawDialog::persistentOpenFailed,
                         [raw](const QString& reason) { raw->failure = reason.isEmpty() ? "failed" : reason; });
        QObject::connect(state->tab.get(), &ShapeDrawDialog::persistentOpenProgress,
                         [raw](const QString&, int percent, bool determinate) {
                             if (!determinate) return;
                             ++raw->progress->first;
                             raw->progress->second = percent;
                         });
        state->tab->startPersistentOpen(nullptr);
        return Job{[state] {
                       if (state->ready || !state->failure.isEmpty()) return !state->cancelled || !busy(state->tab);
                       return state->cancelled && !busy(state->tab);
                   },
                   [state] {
                       state->cancelled = true;
                       if (ShapeDialogOpenCoordinator* c = state->tab->openCoordinator()) c->cancel();
                       if (KLayoutPersistentCanvasHost* host = state->tab->persistentCanvasHost()) host->shutdown();
                   },
                   [state] {
                       const std::string text = state->cancelled ? "cancelled" : state->ready ? "ready" : "failed";
                       state->tab.reset();
                       return text;
                   },
                   state->progress};
    });
}

// --- dose --------------------------------------------------------------------

void measureDose(std::int64_t squares) {
    const fs::path path = benchCutResult(squares);
    const QString database = QString::fromStdString(path.string());
    std::unique_ptr<ShapeDrawDialog> tab = benchCutResultTab(path, "dose");
    LayoutTabRegistry registry;
    registry.registerTab(tab.get());
    // The rows as they stand, and the next run's edits, made between runs:
    // a run's time is the save's alone.
    std::vector<ShapeProperties> rows;
    std::vector<ShapePropertyEdit> next;
    double dose = 1.0;
    const auto prepare = [&](bool reread) {
        QString error;
        if (reread && !readBatchShapeProperties(database, {"cut"}, rows, error)) {
            throw std::runtime_error(error.toStdString());
        }
        dose = dose >= 50.0 ? 2.0 : dose + 1.0;
        next.assign(rows.size(), ShapePropertyEdit());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            next[i].baseline = rows[i];
            next[i].dose = dose;
        }
    };
    prepare(true);
    measure("dose", std::to_string(squares) + " squares of a cut result in a shown tab", [&] {
        struct State {
            std::shared_ptr<ShapePropertySaveJob> job;
            bool answered = false;
            bool saved = false;
            bool cancelled = false;
            QString message;
            std::shared_ptr<std::pair<int, double>> progress = std::make_shared<std::pair<int, double>>(0, -1.0);
        };
        auto state = std::make_shared<State>();
        State* raw = state.get();
        state->job = registry.startSaveShapeProperties(
            database, std::move(next),
            [raw](int percent) {
                ++raw->progress->first;
                raw->progress->second = percent;
            },
            [raw](bool saved, const QString& message) {
                raw->answered = true;
                raw->saved = saved;
                raw->message = message;
            });
        next.clear();
        return Job{[state] { return state->answered; },
                   [state] {
                       state->cancelled = true;
                       if (state->job) state->job->cancel();
                   },
                   [state, &prepare, &rows, database] {
                       state->job.reset();
                       std::string text = state->saved ? "saved" : state->cancelled ? "cancelled"
                                                                 : "failed: " + state->message.toStdString();
                       if (!state->saved) {
                           // A save that did not commit leaves every row as it was.
                           std::vector<ShapeProperties> now;
                           QString error;
                           readBatchShapeProperties(database, {"cut"}, now, error);
                           bool unchanged = now.size() == rows.size();
                           for (std::size_t i = 0; unchanged && i < now.size(); ++i) {
                               unchanged = now[i].digest == rows[i].digest;
                           }
                           text += unchanged ? ", rows unchanged" : ", ROWS CHANGED";
                       }
                       prepare(state->saved);
                       return text;
                   },
                   state->progress,
                   [state] { return "saving at " + std::to_string(static_cast<int>(state->progress->second)) + " %"; }};
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const bool smoke = benchSmokeRun();
    std::string jobs = "cut,compare,curve,export,import,open,dose";
    std::int64_t cut = smoke ? 300 : 100000, compared = smoke ? 2000 : 200000, curved = smoke ? 2000 : 125000, exported = smoke ? 2000 : 1000000, imported = smoke ? 2000 : 200000,
                 opened = smoke ? 2000 : 1000000, dosed = smoke ? 2000 : 1000000;
    int edge = smoke ? 64 : 512;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const std::string v = argv[i + 1];
        if (a == "--jobs") jobs = v;
        else if (a == "--cut") cut = std::atoll(v.c_str());
        else if (a == "--compare") compared = std::atoll(v.c_str());
        else if (a == "--curve") curved = std::atoll(v.c_str());
        else if (a == "--export") exported = std::atoll(v.c_str());
        else if (a == "--import") imported = std::atoll(v.c_str());
        else if (a == "--open") opened = std::atoll(v.c_str());
        else if (a == "--dose") dosed = std::atoll(v.c_str());
        else if (a == "--edge") edge = std::atoi(v.c_str());
        else if (a == "--cancel-at") fixedCancelMs = std::atof(v.c_str());
        else {
            std::cerr << "usage: tv_cancel [--jobs cut,compare,curve,export,import,open,dose] [--cut N] "
                         "[--compare N] [--curve N] [--export N] [--import N] [--open N] [--dose N] [--edge PIXELS] [--cancel-at MS]\n";
            return 2;
        }
    }
    BenchFolder folder;
    tv::os::setExecutablePathOverride((folder.path() / "tarvelo").string());
    try {
        std::stringstream list(jobs);
        std::string job;
        while (std::getline(list, job, ',')) {
            if (job == "cut") measureCut(cut);
            else if (job == "compare") measureCompare(compared);
            else if (job == "curve") measureCurve(curved);
            else if (job == "export") measureExport(exported, edge);
            else if (job == "import") measureImport(imported);
            else if (job == "open") measureOpen(opened);
            else if (job == "dose") measureDose(dosed);
            else throw std::runtime_error("unknown job " + job);
        }
    } catch (const std::exception& e) {
        std::cerr << "tv_cancel: " << e.what() << "\n";
        tv::os::setExecutablePathOverride(std::nullopt);
        return 1;
    }
    tv::os::setExecutablePathOverride(std::nullopt);
    return 0;
}
