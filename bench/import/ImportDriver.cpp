// tv_import FILE | --generate N [--format gds|cif|ebw] [--out FILE]: imports
// one GDSII, CIF or EBW file into a fresh workspace through the
// import coordinator, headless, with promotion hooks that accept everything
// and the first top cell chosen when there are several. Prints the time the
// task spent in each state (GDS: read and index up to the top-cell choice,
// native build, waiting, persistence; CIF/EBW: conversion, preview document
// and display preparation, waiting, publication), the import log's lines
// (staging), the rows per layer table and the peak memory; the last line
// ("SUMMARY ...") compares with tv_gds_ingest's.
// --generate N writes N rectangles in the format first (GDS:
// tvtest::generatedGdsStream, EBW: tvtest::writeGeneratedEbw, CIF: boxes in
// cells of 1,000 placed by one top symbol), kept at --out's path when given
// (for tv_gds_ingest to read the same). Without either (CI,
// TARVELO_BENCH_SMOKE) it imports a small generated file of each format.
#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "GdsBenchSupport.h"
#include "EbwTestWriter.h"
#include "GdsTestWriter.h"
#include "import/GdsImportCoordinator.h"
#include "platform/os/Process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* stateName(GdsImportTaskState state)
{
    switch (state) {
    case GdsImportTaskState::Created: return "Created";
    case GdsImportTaskState::Running: return "Running";
    case GdsImportTaskState::Parsed: return "Parsed";
    case GdsImportTaskState::IngestQueued: return "IngestQueued";
    case GdsImportTaskState::Persisting: return "Persisting";
    case GdsImportTaskState::Completed: return "Completed";
    case GdsImportTaskState::Failed: return "Failed";
    case GdsImportTaskState::Cancelled: return "Cancelled";
    case GdsImportTaskState::Cancelling: return "Cancelling";
    }
    return "?";
}

int run(const fs::path& file)
{
    BenchFolder workspace;
    tv::os::setExecutablePathOverride((workspace.path() / "tarvelo").string());
    const fs::path importLog = workspace.path() / "import.log";
    if (std::getenv("TARVELO_IMPORT_LOG_FILE") == nullptr)
        ::setenv("TARVELO_IMPORT_LOG_FILE", importLog.c_str(), 1);

    GdsImportCoordinator coordinator;
    std::vector<std::unique_ptr<PreparedLayoutGeometry>> layouts;
    coordinator.setNativeLayoutHooks(
        [&](const QString&, std::uint64_t, std::unique_ptr<PreparedLayoutGeometry> layout, QString&) {
            layouts.push_back(std::move(layout));
            return true;
        },
        [](const QString&, std::uint64_t, std::shared_ptr<const LayoutBusinessSidecarV2>, QString& ticket, QString&) {
            ticket = QStringLiteral("bench");
            return true;
        },
        [](const QString&, std::uint64_t, const QString&, std::shared_ptr<const LayoutBusinessSidecarV2>, QString&) {
            return true;
        },
        [](const QString&, std::uint64_t, const QString&, QString&) { return true; });

    // Time spent in each state, in the order the states were entered.
    std::vector<std::pair<GdsImportTaskState, Clock::time_point>> entered;
    GdsImportTaskSnapshot last;
    QString root;
    QObject::connect(&coordinator, &GdsImportCoordinator::taskChanged, [&](const GdsImportTaskSnapshot& snapshot) {
        if (entered.empty() || entered.back().first != snapshot.state)
            entered.emplace_back(snapshot.state, Clock::now());
        last = snapshot;
        if (snapshot.state == GdsImportTaskState::Parsed)
            QMetaObject::invokeMethod(
                &coordinator, [&coordinator, id = snapshot.taskId] { coordinator.startIngest(id); },
                Qt::QueuedConnection);
    });
    QObject::connect(&coordinator, &GdsImportCoordinator::topCellSelectionRequired,
                     [&](const QString& taskId, const TopCellPreviewInfo& info) {
                         root = QString::fromStdString(info.rows.front().cellName);
                         coordinator.submitTopCellSelection(taskId, root, true);
                     });

    const auto start = Clock::now();
    const QString id = coordinator.startImportTask(QString::fromStdString(file.string()), false);
    if (id.isEmpty()) {
        std::cerr << "the coordinator refused " << file << "\n";
        return 1;
    }
    while (!isFinalImportTaskState(last.state) || coordinator.hasActiveWork()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    const auto end = Clock::now();

    double persistingMs = 0.0;
    for (std::size_t i = 0; i + 1 < entered.size(); ++i) {
        const double ms = std::chrono::duration<double, std::milli>(entered[i + 1].second - entered[i].second).count();
        std::cout << "state " << stateName(entered[i].first) << " " << ms << " ms\n";
        if (entered[i].first == GdsImportTaskState::Persisting)
            persistingMs = ms;
    }
    printMatchingLines(importLog, "[TvImport]", "importlog", "import.gds.progress");
    // The reader's log lines count from the start of the staging; what the
    // persistence spent after the last of them is the publication's
    // validation, installation and index update.
    double stagingMs = 0.0;
    {
        std::ifstream in(importLog);
        std::string line;
        while (std::getline(in, line)) {
            const std::size_t at = line.find("elapsed_ms=");
            if (line.find("[TvImport]") != std::string::npos && at != std::string::npos)
                stagingMs = std::max(stagingMs, std::atof(line.c_str() + at + 11));
        }
    }
    std::cout << "phase staging " << stagingMs << " ms\n"
              << "phase validation, installation and index " << std::max(0.0, persistingMs - stagingMs) << " ms\n";
    TableRows rows;
    if (last.state == GdsImportTaskState::Completed) {
        for (const auto& entry : fs::directory_iterator(workspace.path() / "db")) {
            if (entry.path().extension() == ".db" && entry.path().filename() != "DBIndex.db")
                rows = printRows(entry.path());
        }
    }
    const tv::os::MemoryCounters memory = tv::os::memoryCounters();
    std::cout << "SUMMARY file=" << file.filename().string() << " root=" << root.toStdString()
              << " state=" << stateName(last.state)
              << " total_ms=" << std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count()
              << " rows=" << rows.total << " instances=" << rows.instances
              << " peak_mb=" << memory.peakWorkingSetBytes / (1024 * 1024) << " message=\""
              << last.message.toStdString() << "\"" << std::endl;
    coordinator.shutdown();
    return benchSmokeRun() && last.state != GdsImportTaskState::Completed ? 1 : 0;
}


// N boxes in symbols of 1,000, each placed once by the last symbol.
void writeGeneratedCif(std::ostream& out, std::int64_t boxes)
{
    const std::int64_t perCell = 1000;
    const std::int64_t cells = std::max<std::int64_t>(1, (boxes + perCell - 1) / perCell);
    for (std::int64_t c = 0; c < cells; ++c) {
        out << "DS " << c + 1 << ";\nL " << (c % 16) + 1 << ";\n";
        for (std::int64_t i = c * perCell; i < std::min(boxes, (c + 1) * perCell); ++i)
            out << "B 10 15 " << (i % 1000) * 20 << " " << (i / 1000) * 20 << ";\n";
        out << "DF;\n";
    }
    out << "DS " << cells + 1 << ";\n";
    for (std::int64_t c = 0; c < cells; ++c)
        out << "C " << c + 1 << ";\n";
    out << "DF;\nC " << cells + 1 << ";\nE\n";
}

fs::path generatedFile(const std::string& format, std::int64_t count, const fs::path& out)
{
    const fs::path path = out.empty() ? fs::path(benchInputFile("generated." + format, [] { return std::string(); }))
                                      : out;
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    if (format == "ebw")
        tvtest::writeGeneratedEbw(stream, tvtest::EbwGeneratedShape::Rectangle, count);
    else if (format == "cif")
        writeGeneratedCif(stream, count);
    else
        stream << tvtest::generatedGdsStream(count);
    if (!stream)
        throw std::runtime_error("cannot write " + path.string());
    return path;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::string file;
    std::string format = "gds";
    std::int64_t generate = 0;
    std::string out;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--generate" && i + 1 < argc)
            generate = std::atoll(argv[++i]);
        else if (arg == "--format" && i + 1 < argc)
            format = argv[++i];
        else if (arg == "--out" && i + 1 < argc)
            out = argv[++i];
        else if (arg.rfind("--", 0) != 0)
            file = arg;
    }
    if (!file.empty())
        return run(file);
    if (generate > 0)
        return run(generatedFile(format, generate, out));
    if (!benchSmokeRun()) {
        std::cerr << "usage: tv_import FILE | --generate N [--format gds|cif|ebw] [--out FILE]\n";
        return 2;
    }
    int result = 0;
    for (const char* smoke : {"gds", "cif", "ebw"})
        result |= run(generatedFile(smoke, 2000, {}));
    return result;
}
