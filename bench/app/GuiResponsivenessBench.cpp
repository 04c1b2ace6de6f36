// How long the window stops answering while long work runs: each operation a
// user starts on a large layout, in the real main window offscreen, with a
// 10 ms timer on the GUI thread (GuiStallProbe). Every row prints the
// operation's total time (to the result shown and the canvas drawn) and
// gui_gap_ms, the longest gap between two ticks of the timer.
//
// Per size n, in this order on one window: a GDS file of n flat squares is
// imported from the database manager panel (preview) and ingested (to the
// published native tab); that tab is closed, and the published layout is
// opened from the panel; on that tab a click selects one square, a marquee 1 % of them
// and then all of them (each until the selected-shape panel shows it), and
// the selection is cleared; one square is hidden
// and shown again; a dose is saved for one square and then for all n. Apart
// from the window, a "db" table of n rows is opened the way the panel opens
// it (asynchronously), its tab's document is replaced in memory, and it is
// opened again the way a workspace restore does (openDisplaySourceNow: read
// on the tab's pool, applied on the GUI thread).
// TARVELO_GUI_BENCH_SIZES (say "10000,30000") replaces the sizes by hand.

#include <QApplication>
#include <QMouseEvent>
#include <QPointer>
#include <QTabWidget>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "BenchDataRoot.h"
#include "BenchSupport.h"
#include "GdsTestWriter.h"
#include "GuiStallProbe.h"
#include "app/MainWinView.h"
#include "canvas/KLayoutCanvasOverlayHost.h"
#include "canvas/KLayoutPersistentCanvasHost.h"
#include "display/ShapeProperties.h"
#include "display/ShapePropertySave.h"
#include "import/GdsImportCoordinator.h"
#include "manager/ShapesManagerUI.h"
#include "panels/SelectedProperty.h"
#include "platform/klayout/view/LayoutCanvas.h"
#include "sidecar/SidecarFixture.h"
#include "tabs/LayoutTabRegistry.h"
#include "tabs/ShapeDrawDialog.h"
#include "tabs/ShapePropertySaveJob.h"

// The window's members this benchmark drives, as the tests reach them.
struct MainWinViewProbe {
    MainWinView& w;
    ShapesManagerUI* panel() { return w.databaseManager; }
    LayoutTabRegistry& registry() { return w.tabRegistry; }
    QTabWidget* layoutTabs() { return w.layoutTabWidget; }
    void closeTab(ShapeDrawDialog* tab) { w.closeLayoutTab(w.layoutTabWidget->indexOf(tab)); }
};

namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kPitchDbu = 3000;  // squares of 2 um on a 3 um grid (1 nm units)

MainWinView& window() {
    static MainWinView* made = [] {
        benchDataRoot();
        auto* w = new MainWinView;  // lives for the process, as the index does
        w->resize(1400, 900);
        w->show();
        return w;
    }();
    return *made;
}

fs::path squaresGds(std::int64_t n) {
    return benchInputFile("squares_" + std::to_string(n) + ".gds", [n] {
        tvtest::GdsTestWriter writer;
        writer.beginStructure("TOP");
        std::int64_t side = 1;
        while (side * side < n) ++side;
        for (std::int64_t i = 0; i < n; ++i) {
            const auto x = static_cast<std::int32_t>((i % side) * kPitchDbu);
            const auto y = static_cast<std::int32_t>((i / side) * kPitchDbu);
            writer.boundary(1, 0, {{x, y}, {x + 2000, y}, {x + 2000, y + 2000}, {x, y + 2000}});
        }
        return writer.endStructure().finish();
    });
}

struct Session {
    QPointer<ShapeDrawDialog> preview;  // the import's tab, native after the ingest
    QPointer<ShapeDrawDialog> tab;      // the published layout opened from the panel
    QString publishedTitle;             // "database:layout" of the ingested preview
    QString taskId;
    QString error;
    std::uint64_t hideId = 0;
};

std::map<std::int64_t, Session>& sessions() {
    static std::map<std::int64_t, Session> made;
    return made;
}

GdsImportCoordinator* coordinator() { return MainWinViewProbe{window()}.panel()->findChild<GdsImportCoordinator*>(); }

std::optional<GdsImportTaskSnapshot> task(const QString& id) { return coordinator()->taskSnapshot(id); }

KLayoutPersistentCanvasHost* hostOf(ShapeDrawDialog* tab) { return tab != nullptr ? tab->persistentCanvasHost() : nullptr; }

// The canvas has drawn what the last step changed, the selection marks too,
// and the selected-shape panel shows the selection.
bool drawn(ShapeDrawDialog* tab) {
    KLayoutPersistentCanvasHost* host = hostOf(tab);
    if (host == nullptr) return true;
    const auto* overlay = host->findChild<KLayoutCanvasOverlayHost*>();
    const auto* panel = window().findChild<SelectedProperty*>();
    return !host->canvas()->is_drawing() && (overlay == nullptr || overlay->selectionMarksReady()) &&
           (panel == nullptr || !panel->isResolving());
}

// One measured operation: start() runs on the GUI thread, then the event
// loop turns until done() holds and the canvas has drawn.
void measure(benchmark::State& state, const std::function<bool()>& start, const std::function<bool()>& done,
             ShapeDrawDialog* tab, const char* what) {
    for (auto _ : state) {
        GuiStallProbe probe;
        probe.start();
        const bool started = start();
        const bool finished = started && GuiStallProbe::turnUntil([&] { return done() && drawn(tab); });
        probe.stop();
        state.SetIterationTime(probe.elapsedMs() / 1e3);
        state.counters["gui_gap_ms"] = probe.longestGapMs();
        state.counters["total_ms"] = probe.elapsedMs();
        if (!finished) state.SkipWithError((std::string(what) + (started ? " did not finish" : " refused")).c_str());
    }
}

Session* readySession(benchmark::State& state) {
    Session& s = sessions()[state.range(0)];
    if (!s.error.isEmpty() || !s.tab) {
        state.SkipWithError(s.error.isEmpty() ? "no published tab" : s.error.toStdString().c_str());
        return nullptr;
    }
    return &s;
}

void BM_ImportPreview(benchmark::State& state) {
    Session& s = sessions()[state.range(0)];
    const QString path = QString::fromStdString(squaresGds(state.range(0)).string());
    QObject context;
    QObject::connect(MainWinViewProbe{window()}.panel(), &ShapesManagerUI::DrawDailogUICreated, &context,
                     [&](ShapeDrawDialog* created) { s.preview = created; });
    measure(
        state, [&] { return MainWinViewProbe{window()}.panel()->importGDS(path), true; },
        [&] {
            s.taskId = coordinator()->taskIdForPathKey(
                GdsImportCoordinator::normalizedPathKey(GdsImportCoordinator::canonicalPath(path)));
            const auto snapshot = task(s.taskId);
            return s.preview && snapshot && snapshot->state == GdsImportTaskState::Parsed;
        },
        nullptr, "import");
    if (!s.preview) s.error = QStringLiteral("no preview tab");
}

void BM_Ingest(benchmark::State& state) {
    Session& s = sessions()[state.range(0)];
    if (!s.preview) {
        state.SkipWithError("no preview tab");
        return;
    }
    // The completion ends when the tab has opened the published layout it
    // already shows (its business document bound and checked; the open
    // starts over in the same turn as state 5): until then its GUI work
    // belongs to the ingest.
    measure(
        state, [&] { return MainWinViewProbe{window()}.panel()->startIngestForTask(s.taskId); },
        [&] {
            const auto snapshot = task(s.taskId);
            if (snapshot && (snapshot->state == GdsImportTaskState::Failed || snapshot->state == GdsImportTaskState::Cancelled)) {
                s.error = QStringLiteral("ingest ended in state %1: %2").arg(static_cast<int>(snapshot->state)).arg(snapshot->message);
                return true;
            }
            return s.preview && snapshot && snapshot->state == GdsImportTaskState::Completed &&
                   s.preview->gdsIngestState() == 5 && s.preview->openReadiness().dataValidated &&
                   MainWinViewProbe{window()}.layoutTabs()->currentWidget() == s.preview;
        },
        s.preview, "ingest");
    if (s.error.isEmpty() && (!s.preview || s.preview->gdsIngestState() != 5)) s.error = QStringLiteral("not published");
    if (!s.error.isEmpty()) state.SkipWithError(s.error.toStdString().c_str());
}

// The ingest's tab stays a native preview (no selection): the published
// layout is closed there and opened again from the panel, as a user does.
// Closes the ingested preview, whose document, sidecar and shape catalog
// hold an entry per shape; the deletion Qt defers runs within the step.
void closePreview(Session& s) {
    s.publishedTitle = s.preview->tabTitle();
    MainWinViewProbe{window()}.closeTab(s.preview);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void BM_ClosePreview(benchmark::State& state) {
    Session& s = sessions()[state.range(0)];
    if (!s.error.isEmpty() || !s.preview) {
        state.SkipWithError("not published");
        return;
    }
    measure(state, [&] { return closePreview(s), true; }, [] { return true; }, nullptr, "closing the preview");
}

void BM_OpenPublished(benchmark::State& state) {
    Session& s = sessions()[state.range(0)];
    if (s.preview) closePreview(s);
    if (!s.error.isEmpty() || s.publishedTitle.isEmpty()) {
        state.SkipWithError("not published");
        return;
    }
    const QString title = s.publishedTitle;
    const QString database = title.section(QLatin1Char(':'), 0, 0);
    const QString layout = title.section(QLatin1Char(':'), 1);
    QObject context;
    bool ready = false;
    QString failure;
    QObject::connect(MainWinViewProbe{window()}.panel(), &ShapesManagerUI::DrawDailogUICreated, &context,
                     [&](ShapeDrawDialog* created) {
                         s.tab = created;
                         QObject::connect(created, &ShapeDrawDialog::persistentOpenReady, &context, [&] { ready = true; });
                         QObject::connect(created, &ShapeDrawDialog::persistentOpenFailed, &context,
                                          [&](const QString& reason) { failure = reason; });
                     });
    QString error;
    measure(
        state, [&] { return window().openShapeByName(database, layout, &error, 0); },
        [&] { return ready || !failure.isEmpty(); }, nullptr, "open of the published layout");
    GuiStallProbe::turnUntil([&] { return drawn(s.tab); });
    if (!ready) {
        s.error = failure.isEmpty() ? error : failure;
        state.SkipWithError(s.error.toStdString().c_str());
    }
}

void sendMouse(QWidget* canvas, QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons buttons) {
    QMouseEvent event(type, QPointF(at), canvas->mapToGlobal(QPointF(at)), button, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(canvas, &event);
}

// Asked on every turn of the loop: the count, not a copy of the selection.
std::size_t selectedCount(ShapeDrawDialog* tab) { return tab->viewState().selectionSize(); }

// A click on the square in the middle of the layout, zoomed to it first.
void BM_SelectOne(benchmark::State& state) {
    Session* s = readySession(state);
    if (s == nullptr) return;
    KLayoutPersistentCanvasHost* host = hostOf(s->tab);
    const DisplayDocument& document = s->tab->displayDocument();
    const DisplayShapeId middle = std::next(document.shapeMap().begin(), document.shapeCount() / 2)->second;
    s->hideId = middle.displayId;
    host->zoomToBoxPm({middle.minX - 500000, middle.minY - 500000, middle.maxX + 500000, middle.maxY + 500000});
    GuiStallProbe::turnUntil([&] { return drawn(s->tab); });
    QWidget* canvas = host->canvasWidget();
    const QPoint centre(canvas->width() / 2, canvas->height() / 2);
    measure(
        state,
        [&] {
            sendMouse(canvas, QEvent::MouseButtonPress, centre, Qt::LeftButton, Qt::LeftButton);
            sendMouse(canvas, QEvent::MouseButtonRelease, centre, Qt::LeftButton, Qt::NoButton);
            return true;
        },
        [&] { return selectedCount(s->tab) == 1; }, s->tab, "click selection");
}

// A marquee over the layout at a view showing all of it with a margin: over
// a tenth of each axis (1 % of the squares), or over the whole canvas.
void marquee(benchmark::State& state, bool whole) {
    Session* s = readySession(state);
    if (s == nullptr) return;
    KLayoutPersistentCanvasHost* host = hostOf(s->tab);
    const DisplayDocument& document = s->tab->displayDocument();
    std::int64_t right = 0;
    std::int64_t top = 0;
    for (const auto& [id, shape] : document.shapeMap()) {
        right = std::max(right, shape.maxX);
        top = std::max(top, shape.maxY);
    }
    host->zoomToBoxPm({-right / 10, -top / 10, right + right / 10, top + top / 10});
    GuiStallProbe::turnUntil([&] { return drawn(s->tab); });
    QWidget* canvas = host->canvasWidget();
    const int w = canvas->width();
    const int h = canvas->height();
    const QPoint from = whole ? QPoint(1, 1) : QPoint(w * 4 / 10, h * 4 / 10);
    const QPoint to = whole ? QPoint(w - 2, h - 2) : QPoint(w * 5 / 10, h * 5 / 10);
    std::size_t expected = 0;
    if (whole) expected = document.shapeCount();
    measure(
        state,
        [&] {
            sendMouse(canvas, QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
            sendMouse(canvas, QEvent::MouseMove, (from + to) / 2, Qt::NoButton, Qt::LeftButton);
            sendMouse(canvas, QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
            sendMouse(canvas, QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
            return true;
        },
        [&] { return whole ? selectedCount(s->tab) == expected : selectedCount(s->tab) > 1; }, s->tab,
        "marquee selection");
    state.counters["selected"] = static_cast<double>(selectedCount(s->tab));
}

void BM_SelectRegion(benchmark::State& state) { marquee(state, false); }
void BM_SelectAll(benchmark::State& state) { marquee(state, true); }

void BM_ClearSelection(benchmark::State& state) {
    Session* s = readySession(state);
    if (s == nullptr) return;
    measure(
        state, [&] { return s->tab->clearPersistentSelection(), true; }, [&] { return selectedCount(s->tab) == 0; },
        s->tab, "clearing the selection");
}

void BM_HideOne(benchmark::State& state) {
    Session* s = readySession(state);
    if (s == nullptr) return;
    if (!s->tab->selectDisplayIds({s->hideId}, false)) {
        state.SkipWithError("selection refused");
        return;
    }
    s->tab->setProperty("persistentOccurrenceVisibilityAccepted", QVariant());
    measure(
        state, [&] { return QMetaObject::invokeMethod(s->tab.data(), "hideSelectedPersistentOccurrence"); },
        [&] { return s->tab->property("persistentOccurrenceVisibilityAccepted").isValid(); }, s->tab, "hide");
    if (!s->tab->property("persistentOccurrenceVisibilityAccepted").toBool()) {
        state.SkipWithError(s->tab->property("persistentOccurrenceVisibilityReason").toString().toStdString().c_str());
    }
}

void BM_ShowHidden(benchmark::State& state) {
    Session* s = readySession(state);
    if (s == nullptr) return;
    s->tab->setProperty("persistentOccurrenceVisibilityAccepted", QVariant());
    measure(
        state, [&] { return QMetaObject::invokeMethod(s->tab.data(), "showHiddenPersistentOccurrence"); },
        [&] { return s->tab->property("persistentOccurrenceVisibilityAccepted").isValid(); }, s->tab, "show");
    if (!s->tab->property("persistentOccurrenceVisibilityAccepted").toBool()) {
        state.SkipWithError(s->tab->property("persistentOccurrenceVisibilityReason").toString().toStdString().c_str());
    }
}

// The dose of `count` squares (0: all of them) saved through the window's
// registry, as the selected-shape panel saves it: the rows are written and
// the tab's document rebuilt on a worker, the GUI thread swaps it in.
void saveDose(benchmark::State& state, std::size_t count) {
    Session* s = readySession(state);
    if (s == nullptr) return;
    const QString database = s->tab->displayDatabasePath();
    std::vector<GraphCatalogEntry> catalog;
    QString error;
    std::vector<std::string> tables;
    if (!readGraphCatalogFromFile(database, catalog, error)) {
        state.SkipWithError(error.toStdString().c_str());
        return;
    }
    for (const GraphCatalogEntry& entry : catalog) tables.push_back(entry.tableName);
    std::vector<ShapeProperties> targets;
    if (!readBatchShapeProperties(database, tables, targets, error)) {
        state.SkipWithError(error.toStdString().c_str());
        return;
    }
    if (count != 0 && targets.size() > count) targets.resize(count);
    static double dose = 2.0;
    dose += 1.0;
    std::vector<ShapePropertyEdit> edits(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
        edits[i].baseline = std::move(targets[i]);
        edits[i].dose = dose;
    }
    const std::size_t edited = edits.size();
    bool answered = false;
    bool saved = false;
    int progressReports = 0;
    std::shared_ptr<ShapePropertySaveJob> job;
    measure(
        state,
        [&] {
            job = MainWinViewProbe{window()}.registry().startSaveShapeProperties(
                database, std::move(edits), [&](int) { ++progressReports; },
                [&](bool committed, const QString& reason) {
                    answered = true;
                    saved = committed;
                    error = reason;
                });
            return true;
        },
        [&] { return answered; }, s->tab, "dose save");
    state.counters["edits"] = static_cast<double>(edited);
    state.counters["progress_reports"] = progressReports;
    if (!saved) state.SkipWithError(error.toStdString().c_str());
}

void BM_DoseOne(benchmark::State& state) { saveDose(state, 1); }

// The last operation on the session's tab, which is closed afterwards.
void BM_DoseAll(benchmark::State& state) {
    saveDose(state, 0);
    Session& s = sessions()[state.range(0)];
    if (s.tab) MainWinViewProbe{window()}.closeTab(s.tab);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A "db" table of n rows (odd squares of the fixture on layer 1).
DBIndexEntry tableEntry(std::int64_t n) {
    const fs::path database = benchDataRoot() / ("table_" + std::to_string(n) + ".db");
    if (!fs::exists(database)) tvtest::writeGraphDatabase(database, tvtest::flatLayout(n * 2));
    DBIndexEntry entry;
    entry.sourceKind = "db";
    entry.sourcePath = database.string();
    entry.sourceCellName = "TOP";
    entry.tableName = "chip_Layer_1";
    entry.layer = 1;
    entry.coordinateUnitPm = 1000;
    return entry;
}

std::map<std::int64_t, std::unique_ptr<ShapeDrawDialog>>& tableTabs() {
    static std::map<std::int64_t, std::unique_ptr<ShapeDrawDialog>> made;
    return made;
}

// The table opened in a shown tab of its own, the way the panel opens it
// (asynchronously) or the way a workspace restore does (openDisplaySourceNow).
void openTable(benchmark::State& state, bool now) {
    const std::int64_t n = state.range(0);
    auto tab = std::make_unique<ShapeDrawDialog>(tableEntry(n), nullptr, "chip", "chip_Layer_1", 0, nullptr);
    tab->resize(1000, 700);
    tab->show();
    GuiStallProbe::turnUntil([&] { return drawn(tab.get()); });
    bool ready = false;
    QString failure;
    QObject context;
    QObject::connect(tab.get(), &ShapeDrawDialog::persistentOpenReady, &context, [&] { ready = true; });
    QObject::connect(tab.get(), &ShapeDrawDialog::persistentOpenFailed, &context, [&](const QString& r) { failure = r; });
    measure(
        state,
        [&] {
            if (now) {
                tab->openDisplaySourceNow(nullptr);
            } else {
                tab->startPersistentOpen(nullptr);
            }
            return true;
        },
        [&] { return ready || !failure.isEmpty(); }, tab.get(), "open");
    state.counters["shapes"] = static_cast<double>(tab->displayDocument().shapeCount());
    if (!failure.isEmpty()) state.SkipWithError(failure.toStdString().c_str());
    if (!now && ready) tableTabs()[n] = std::move(tab);
}

void BM_OpenTable(benchmark::State& state) { openTable(state, false); }
void BM_OpenTableNow(benchmark::State& state) { openTable(state, true); }

// The table's tab takes a copy of its own document in memory (what a
// sync-state change or a publication hands a tab), then is closed.
void BM_ReplaceDocument(benchmark::State& state) {
    std::unique_ptr<ShapeDrawDialog> tab = std::move(tableTabs()[state.range(0)]);
    if (!tab) {
        state.SkipWithError("the table did not open");
        return;
    }
    const DisplayDocument copy = tab->displayDocument();
    QString reason;
    bool replaced = false;
    bool answered = false;
    measure(
        state,
        [&] {
            tab->startBindDocument(copy, [&](bool bound, const QString& why, bool) {
                replaced = bound;
                reason = why;
                answered = true;
            });
            return true;
        },
        [&] { return answered; }, tab.get(), "replacement");
    if (!replaced) state.SkipWithError(reason.toStdString().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // A screen wide enough for the window's minimum size.
    BenchFolder config;
    const fs::path screen = config.path() / "screen.json";
    std::ofstream(screen) << R"({"screens": [{"name": "Bench", "x": 0, "y": 0, "width": 1600, "height": 1000, )"
                             R"("logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
    if (qEnvironmentVariable("QT_QPA_PLATFORM") == QLatin1String("offscreen")) {
        qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + screen.string()).c_str());
    }
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    std::vector<std::int64_t> sizes =
        benchSmokeRun() ? std::vector<std::int64_t>{500} : std::vector<std::int64_t>{100000, 1000000};
    if (const QString chosen = qEnvironmentVariable("TARVELO_GUI_BENCH_SIZES"); !chosen.isEmpty() && !benchSmokeRun()) {
        sizes.clear();
        for (const QString& size : chosen.split(QLatin1Char(','), Qt::SkipEmptyParts)) sizes.push_back(size.toLongLong());
    }
    const std::vector<std::pair<const char*, void (*)(benchmark::State&)>> operations = {
        {"BM_ImportPreview", BM_ImportPreview}, {"BM_Ingest", BM_Ingest},
        {"BM_ClosePreview", BM_ClosePreview},   {"BM_OpenPublished", BM_OpenPublished},
        {"BM_SelectOne", BM_SelectOne},         {"BM_SelectRegion", BM_SelectRegion},
        {"BM_SelectAll", BM_SelectAll},
        {"BM_ClearSelection", BM_ClearSelection}, {"BM_HideOne", BM_HideOne},
        {"BM_ShowHidden", BM_ShowHidden},       {"BM_DoseOne", BM_DoseOne},
        {"BM_DoseAll", BM_DoseAll},             {"BM_OpenTable", BM_OpenTable},
        {"BM_ReplaceDocument", BM_ReplaceDocument}, {"BM_OpenTableNow", BM_OpenTableNow},
    };
    // Size by size, so that one size's session is dropped before the next.
    for (const std::int64_t n : sizes) {
        for (const auto& [name, run] : operations) {
            benchmark::RegisterBenchmark(name, run)
                ->Arg(n)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
