// tv_cutdialog --prepare dots SIDE DIR | --prepare hierarchy OCCURRENCES DIR | --measure DIR:
// the cutting dialog's proposed range over a published layout.
//   --prepare writes a GDSII file into DIR and publishes it into the
//   workspace of data root DIR: "dots", one small square cell placed by one
//   SIDE x SIDE AREF (600 x 600 gives some 166 MB); "hierarchy",
//   tvtest::importableGdsHierarchy on an array of at least OCCURRENCES
//   polygon occurrences (rotations, mirrors, magnifications, an AREF of an
//   AREF's cell; three layers).
//   --measure opens the dialog on every layer of that layout (the file read
//   through once beforehand, so that every run finds it in the page cache)
//   and ticks once: the first layer off where there are several, else off
//   and on again (the tick on is measured). For each it prints the GUI
//   thread's longest block (GuiStallProbe, from before the dialog is made)
//   and the time until the four boxes show the range; then the peak resident
//   memory from before the opening to the end (VmHWM reset first), and the
//   resident memory before.
// The range is told shown by the boxes alone (the width leaves the value it
// was set to), so the same source builds against an older dialog for a
// before/after pair. Full size, one process per measurement, pinned:
//   tv_cutdialog --prepare dots 300 /tmp/cd/dots300      (about 40 MB)
//   tv_cutdialog --prepare dots 600 /tmp/cd/dots600      (about 170 MB)
//   tv_cutdialog --prepare dots 900 /tmp/cd/dots900      (about 370 MB)
//   tv_cutdialog --prepare hierarchy 90000 /tmp/cd/h90k  (and 360000, 810000)
//   taskset -c 6 tv_cutdialog --measure /tmp/cd/dots600
// Without arguments (CI, TARVELO_BENCH_SMOKE) it prepares a 20 x 20 dot
// array and a small hierarchy in a temporary folder and measures both.
#include <QApplication>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QStandardItemModel>
#include <QListView>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "GdsTestWriter.h"
#include "GuiStallProbe.h"
#include "db/TvDBUtils.h"
#include "platform/os/Process.h"
#include "publish/PublishedGds.h"
#include "utils/SqliteStatement.h"
#include "workflow/ConvertParamWin.h"

namespace {

namespace fs = std::filesystem;

void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }
double peakMb() { return mb(tv::os::memoryCounters().peakWorkingSetBytes); }
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double residentMb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1000.0;
    }
    return 0;
}

std::string dotsStream(int side) {
    tvtest::GdsTestWriter writer;
    writer.beginStructure("DOT").boundary(1, 0, {{0, 0}, {400, 0}, {400, 400}, {0, 400}}).endStructure();
    writer.beginStructure("TOP").aref("DOT", side, side, {0, 0}, {side * 1000, 0}, {0, side * 1000}).endStructure();
    return writer.finish();
}

std::string hierarchyStream(std::int64_t occurrences) {
    int side = 1;
    while (tvtest::importableGdsOccurrences(side, side) < static_cast<std::uint64_t>(occurrences)) {
        side = side < 8 ? side + 1 : side + side / 8;
    }
    return tvtest::importableGdsHierarchy(side, side);
}

// Publishes the layout into data root dir and notes the database's name.
void prepare(const std::string& kind, std::int64_t size, const fs::path& dir) {
    fs::create_directories(dir);
    tv::os::setExecutablePathOverride((dir / "tarvelo").string());
    const fs::path gds = dir / (kind + ".gds");
    tvtest::writeGdsFile(gds, kind == "dots" ? dotsStream(static_cast<int>(size)) : hierarchyStream(size));
    const tvtest::PublishedGds published = tvtest::publishGds(gds);
    check(published.published(), "publication: " + published.state.resultText);
    std::ofstream(dir / "database.txt") << published.name << "\n" << published.root << "\n";
    std::cout << "prepared " << kind << " " << size << ": " << published.database.string() << ", "
              << mb(fs::file_size(published.database)) << " MB\n";
    tv::os::setExecutablePathOverride(std::nullopt);
}

struct Layout {
    DBIndexEntry entry;
    fs::path database;
    std::int64_t rows = 0;
};

// The index entry of the published layout's layer set, from its catalog.
Layout layoutOf(const fs::path& dir) {
    std::ifstream in(dir / "database.txt");
    Layout layout;
    std::getline(in, layout.entry.Name);
    std::getline(in, layout.entry.sourceCellName);
    layout.entry.sourceKind = "gds";
    layout.database = dir / "db" / (layout.entry.Name + ".db");
    ScopedSpatialiteDb db;
    check(db.open(layout.database.string(), SQLITE_OPEN_READONLY), "open " + layout.database.string());
    SqliteStatement tables(db.handle,
                           "SELECT tableName,layer FROM tv_graph_tables WHERE role='source' ORDER BY layer;");
    check(tables.ok(), "catalog");
    while (tables.step() == SQLITE_ROW) {
        const std::string table = tables.text(0);
        const std::string suffix = "_Layer_" + std::to_string(tables.int64(1));
        check(table.size() > suffix.size() && table.compare(table.size() - suffix.size(), suffix.size(), suffix) == 0,
              "table name " + table);
        layout.entry.baseName = table.substr(0, table.size() - suffix.size());
        layout.entry.desc.addLayer(static_cast<std::int8_t>(tables.int64(1)), suffix.substr(1), table);
        SqliteStatement count(db.handle, "SELECT count(*) FROM \"" + table + "\";");
        if (count.ok() && count.step() == SQLITE_ROW) layout.rows += count.int64(0);
    }
    check(!layout.entry.baseName.empty(), "no layer table");
    return layout;
}

struct Step {
    double longestMs = 0;
    double shownMs = 0;
};

// Runs action with the probe on and waits until the range width leaves
// `before`.
Step measured(ConvertParamWin*& dialog, double before, const std::function<void()>& action) {
    GuiStallProbe probe;
    probe.start();
    action();
    check(GuiStallProbe::turnUntil([&] { return dialog->MainFieldWidth->value() != before; }),
          "the range never came");
    probe.stop();
    return {probe.longestGapMs(), probe.elapsedMs()};
}

void setChecked(ConvertParamWin& dialog, int row, bool checked) {
    qobject_cast<QStandardItemModel*>(dialog.layers->model())
        ->item(row)
        ->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

void measure(const fs::path& dir) {
    tv::os::setExecutablePathOverride((dir / "tarvelo").string());
    const Layout layout = layoutOf(dir);
    {
        std::ifstream warm(layout.database, std::ios::binary);
        std::vector<char> buffer(1 << 20);
        while (warm.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
        }
    }
    const double before = residentMb();
    resetPeak();
    ConvertParamWin* dialog = nullptr;
    const Step open = measured(dialog, 0.0, [&] {
        dialog = new ConvertParamWin(QString::fromStdString(layout.entry.baseName),
                                     QString::fromStdString(layout.entry.Name), layout.entry);
        dialog->show();
    });
    const int layers = dialog->layers->model()->rowCount();
    if (layers == 1) setChecked(*dialog, 0, false);
    const double sentinel = 7777777.777;
    dialog->MainFieldWidth->setValue(sentinel);
    const Step tick = measured(dialog, sentinel, [&] { setChecked(*dialog, 0, layers == 1); });
    const double peak = peakMb();
    std::cout << "dialog " << dir.filename().string() << ": database " << mb(fs::file_size(layout.database))
              << " MB, " << layout.rows << " rows in " << layers << " tables; open: GUI block " << open.longestMs
              << " ms, range shown " << open.shownMs << " ms; tick: GUI block " << tick.longestMs
              << " ms, range shown " << tick.shownMs << " ms; peak " << peak << " MB (" << before
              << " MB before)" << std::endl;
    delete dialog;
    tv::os::setExecutablePathOverride(std::nullopt);
}

int run(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "--prepare" && (args[1] == "dots" || args[1] == "hierarchy")) {
        prepare(args[1], std::stoll(args[2]), args[3]);
        return 0;
    }
    if (args.size() == 2 && args[0] == "--measure") {
        measure(args[1]);
        return 0;
    }
    check(args.empty(), "usage: tv_cutdialog --prepare dots|hierarchy N DIR | --measure DIR");
    BenchFolder folder;
    prepare("dots", 20, folder.path() / "dots");
    measure(folder.path() / "dots");
    prepare("hierarchy", 200, folder.path() / "hierarchy");
    measure(folder.path() / "hierarchy");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "tv_cutdialog: " << error.what() << "\n";
        return 1;
    }
}
