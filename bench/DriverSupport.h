#pragma once

// What the command-line drivers (tv_tabopen, tv_dosepanel, tv_findbatch)
// share: their memory and CPU readings, their layouts, the fallbacks they
// print and their main. Header only, so that a driver still builds against
// an older tree for a before/after pair with this file copied beside it.

#include <QApplication>
#include <QElapsedTimer>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "GdsTestWriter.h"
#include "GuiStallProbe.h"
#include "canvas/KLayoutPersistentCanvasHost.h"
#include "db/ProgressCallback.h"
#include "platform/klayout/Layout.h"
#include "platform/klayout/view/LayoutViewBase.h"
#include "platform/os/Process.h"
#include "tabs/ShapeDrawDialog.h"
#include "utils/FallbackCounts.h"
#include "workspace/DBIndexEntry.h"

namespace benchdriver {

inline void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

inline double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }
inline double peakMb() { return mb(tv::os::memoryCounters().peakWorkingSetBytes); }

// The peak from here on: the heap's free pages go back, and the kernel's
// high-water mark is reset to what is resident now.
inline void resetPeak() {
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

inline double residentMb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1000.0;
    }
    return 0;
}

// User and system seconds of the whole process so far.
inline double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Read once before a measurement, so that every run finds the file in the
// page cache.
inline void readThrough(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
    }
}

// Leaf cells "L0", "L1", ... of 100 squares of 1 um on a 2 um grid (layer 1),
// each placed once by "TOP" on a grid of its own.
inline std::string leafCellsStream(std::int64_t cells) {
    tvtest::GdsTestWriter writer;
    for (std::int64_t cell = 0; cell < cells; ++cell) {
        writer.beginStructure("L" + std::to_string(cell));
        for (std::int32_t box = 0; box < 100; ++box) {
            const std::int32_t x = (box % 10) * 2000;
            const std::int32_t y = (box / 10) * 2000;
            writer.boundary(1, 0, {{x, y}, {x + 1000, y}, {x + 1000, y + 1000}, {x, y + 1000}});
        }
        writer.endStructure();
    }
    writer.beginStructure("TOP");
    for (std::int64_t cell = 0; cell < cells; ++cell) {
        writer.sref("L" + std::to_string(cell),
                    {static_cast<std::int32_t>(cell % 100) * 25000, static_cast<std::int32_t>(cell / 100) * 25000});
    }
    writer.endStructure();
    return writer.finish();
}

// A data root as tv_tabopen --prepare writes it: database.txt names the
// database, its root cell and its GDS file, then the import's seconds, peak
// and CPU seconds (empty where a driver wrote none).
struct DataRoot {
    std::string name, root, gds, importSeconds, importPeak, importCpu;
    std::filesystem::path database;

    // The database-list entry a tab of the root opens from.
    DBIndexEntry entry() const {
        DBIndexEntry made;
        made.sourceKind = "gds";
        made.sourcePath = gds;
        made.Name = name;
        made.sourceCellName = root;
        return made;
    }
};

// Reads dir's database.txt as the workspace of dir (the program's own place)
// and brings the layout and its database into the page cache.
inline DataRoot openDataRoot(const std::filesystem::path& dir) {
    tv::os::setExecutablePathOverride((dir / "tarvelo").string());
    std::ifstream in(dir / "database.txt");
    DataRoot data;
    for (std::string* line : {&data.name, &data.root, &data.gds, &data.importSeconds, &data.importPeak,
                              &data.importCpu}) {
        std::getline(in, *line);
    }
    data.database = dir / "db" / (data.name + ".db");
    check(std::filesystem::exists(data.database), "no database " + data.database.string());
    readThrough(data.gds);
    readThrough(data.database);
    return data;
}

// "fallbacks:" and each kind counted since before, or " none".
inline void printFallbacks(const FallbackSnapshot& before) {
    const FallbackSnapshot now = fallbackSnapshot();
    std::cout << "fallbacks:";
    bool any = false;
    for (std::size_t i = 0; i < kFallbackKinds; ++i) {
        if (now[i] == before[i]) continue;
        std::cout << " " << fallbackName(static_cast<Fallback>(i)) << "=" << (now[i] - before[i]);
        any = true;
    }
    std::cout << (any ? "" : " none") << "\n";
}

// The loading dialog's side of an open the driver does not show.
class QuietProgress : public ProgressCallbackPercents {
public:
    void percent(double) override {}
    void stage(int) override {}
    bool isCancelled() override { return false; }
    void detail(const std::string&) override {}
};

// The tab's view zoomed to some eight times the box around its centre, as
// one zooms to click a shape, and settled: the centre's point on the canvas
// widget, where a click picks the box.
inline QPointF zoomedClickPoint(ShapeDrawDialog& tab, const PickedOccurrence& box) {
    KLayoutPersistentCanvasHost* host = tab.persistentCanvasHost();
    check(host && host->view() && host->canvas() && host->canvasWidget(), "no canvas");
    const std::int64_t cx = box.minX / 2 + box.maxX / 2;
    const std::int64_t cy = box.minY / 2 + box.maxY / 2;
    const std::int64_t half = std::max<std::int64_t>({(box.maxX - box.minX) * 4, (box.maxY - box.minY) * 4, 200'000});
    check(host->zoomToBoxPm({cx - half, cy - half, cx + half, cy + half}), "zoom refused");
    QElapsedTimer settle;
    settle.start();
    GuiStallProbe::turnUntil([&] { return settle.elapsed() >= 300; });
    lay::LayoutViewBase* view = host->view();
    const double dbu = view->cellview(static_cast<unsigned>(view->active_cellview_index())).layout()->dbu();
    return canvasWorldToDevice(host->canvas(),
                               db::DPoint(static_cast<double>(cx) / 1e6 / dbu, static_cast<double>(cy) / 1e6 / dbu), dbu);
}

// A driver's main: offscreen unless a platform was asked for, run inside an
// application, a failure printed under the driver's name.
template <typename Run>
int runDriver(const char* name, int argc, char** argv, Run run) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    int code = 0;
    {
        QApplication app(argc, argv);
        try {
            code = run(argc, argv);
        } catch (const std::exception& error) {
            std::cerr << name << ": " << error.what() << "\n";
            code = 1;
        }
    }
    return code;
}

}  // namespace benchdriver
