// tv_dosesave: one shape's dose saved as the property panel (图形属性) saves
// it, saveShapeProperties with one edit, on a published GDS layout, timed.
//   tv_dosesave DATABASE|DIR [TABLE ROW]...
//     DIR is a data root laid out by tv_tabopen --prepare (DIR/database.txt
//     names DIR/db/NAME.db). The saved rows: each TABLE ROW given, or else
//     three found before anything is timed: a row whose sidecar shape is
//     placed once (the save writes it), a row of the shape placed most often
//     (the save refuses it: the shape stands for every placement) and the
//     first row of the first shape table (the row a dose typed first
//     reaches). Each row is saved twice, to tell a first save (the file's
//     pages partly on disk) from the next. A whole dose above the row's own
//     is typed, so a save that writes changes the file: time a copy.
//   Prints per save its seconds, its CPU seconds, the answer (saved or the
//   refusal's text) and the fallbacks it counted. With
//   TARVELO_DOSE_SAVE_DURING_KEYS_READ_MS=N each save is made N ms after a
//   read of the file's shape keys began as an open begins it, and tells
//   whether that read still ran when the save began (a save right after a
//   tab opened). Each save runs in a child
//   process killed after TARVELO_DOSE_SAVE_CAP_S seconds (600): its seconds
//   then read "more than" the cap (SQLite rolls the save back at the next
//   open of the file).
// Without arguments (CI, TARVELO_BENCH_SMOKE) it publishes a small layout
// of arrays, turned, mirrored and shared placements into a temporary data
// root and saves there. The source builds against an older save for a
// before/after pair.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>

#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "GdsTestWriter.h"
#include "display/ShapePropertySave.h"
#include "display/ShapeSourceKeyStore.h"
#include "platform/os/Process.h"
#include "publish/PublishedGds.h"
#include "utils/FallbackCounts.h"

namespace {

namespace fs = std::filesystem;

void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Pick {
    std::string what;
    ShapeRowKey key;
};

// The rows of a read-only statement's first two columns (text, integer).
std::vector<ShapeRowKey> keysOf(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    std::vector<ShapeRowKey> keys;
    check(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK, sqlite3_errmsg(db));
    while (sqlite3_step(statement) == SQLITE_ROW) {
        const auto* table = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        keys.push_back({table != nullptr ? table : "", sqlite3_column_int64(statement, 1)});
    }
    sqlite3_finalize(statement);
    return keys;
}

// The graph row of the shape's first source row, found as the import wrote
// it (the same cell, path, layer and ordinal).
std::optional<ShapeRowKey> rowOfShape(sqlite3* db, const std::string& shapeOrder) {
    const std::vector<ShapeRowKey> rows = keysOf(
        db, "WITH shape AS (SELECT shapeId FROM source_map GROUP BY shapeId ORDER BY " + shapeOrder +
                " LIMIT 1), first AS (SELECT * FROM source_map WHERE shapeId=(SELECT shapeId FROM shape) LIMIT 1) "
                "SELECT g.tableName,g.rowId FROM first s JOIN GDSShapeSources g ON g.sourceCellName=s.sourceCellName "
                "AND g.instancePath=s.sourceInstancePath AND g.sourceShapeOrdinal=s.sourceShapeOrdinal AND "
                "g.sourceLayer=s.sourceLayer LIMIT 1");
    if (rows.empty()) return std::nullopt;
    return rows.front();
}

std::vector<Pick> pickRows(const fs::path& database) {
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK, "cannot open " +
                                                                                                 database.string());
    std::vector<Pick> picks;
    const auto started = std::chrono::steady_clock::now();
    if (const auto once = rowOfShape(db, "count(*)=1 DESC, shapeId")) picks.push_back({"placed once", *once});
    if (const auto most = rowOfShape(db, "count(*) DESC, shapeId")) picks.push_back({"placed most often", *most});
    const std::vector<ShapeRowKey> tables =
        keysOf(db, "SELECT tableName,0 FROM tv_graph_tables WHERE role='source' ORDER BY tableName LIMIT 1");
    if (!tables.empty()) {
        const std::vector<ShapeRowKey> first =
            keysOf(db, "SELECT '" + tables.front().tableName + "',min(id) FROM \"" + tables.front().tableName + "\"");
        if (!first.empty()) picks.push_back({"first row", first.front()});
    }
    sqlite3_close(db);
    std::cout << "rows found in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << " s (not timed)"
              << std::endl;
    return picks;
}

double capSeconds() {
    if (const char* configured = std::getenv("TARVELO_DOSE_SAVE_CAP_S")) return std::atof(configured);
    return 600.0;
}

// What a child's save measured, sent through a pipe.
struct Figures {
    double seconds = 0;
    double cpu = 0;
    bool saved = false;
    char answer[512] = {};
    char fallbacks[512] = {};
};

void copyText(char (&into)[512], const std::string& text) {
    std::strncpy(into, text.c_str(), sizeof into - 1);
    into[sizeof into - 1] = '\0';
}

// One save of row's dose, timed; the baseline is read first, untimed.
Figures saveInThisProcess(const fs::path& database, const Pick& pick) {
    ShapePropertyEdit edit;
    {
        ScopedSpatialiteDb db;
        check(db.open(database.string(), SQLITE_OPEN_READONLY), "cannot open " + database.string());
        edit.baseline = readShapeProperties(db.handle, pick.key, false);
    }
    edit.edited = edit.baseline;
    edit.dose = std::floor(edit.baseline.dose) + 1;
    std::string keysRead;
    if (const char* during = std::getenv("TARVELO_DOSE_SAVE_DURING_KEYS_READ_MS")) {
        static int argc = 1;
        static char name[] = "tv_dosesave";
        static char* argv[] = {name, nullptr};
        static QCoreApplication application(argc, argv);
        const QString path = QString::fromStdString(database.string());
        ShapeSourceKeyStore::instance().request(path, ShapeSourceKeyStore::Urgency::Background);
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < std::atoi(during)) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        keysRead = ShapeSourceKeyStore::instance().isReading(path) ? " (the keys read still ran)"
                                                                   : " (the keys read had ended)";
    }
    const FallbackSnapshot fallbacks = fallbackSnapshot();
    QString error;
    const double cpuBefore = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    Figures figures;
    figures.saved = saveShapeProperties(QString::fromStdString(database.string()), {edit}, {}, error);
    figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figures.cpu = cpuSeconds() - cpuBefore;
    copyText(figures.answer, (figures.saved ? std::string("saved") : error.toStdString()) + keysRead);
    copyText(figures.fallbacks, fallbackSummary(fallbacks));
    return figures;
}

void saveOnce(const fs::path& database, const Pick& pick, int attempt) {
    int pipeEnds[2];
    check(::pipe(pipeEnds) == 0, "pipe");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
        Figures figures;
        try {
            figures = saveInThisProcess(database, pick);
        } catch (const std::exception& e) {
            copyText(figures.answer, std::string("failed: ") + e.what());
        }
        const ssize_t written = ::write(pipeEnds[1], &figures, sizeof figures);
        ::_exit(written == sizeof figures ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    Figures figures;
    pollfd answer{pipeEnds[0], POLLIN, 0};
    const bool answered = child > 0 && ::poll(&answer, 1, static_cast<int>(capSeconds() * 1000)) > 0 &&
                          ::read(pipeEnds[0], &figures, sizeof figures) == sizeof figures;
    if (!answered && child > 0) ::kill(child, SIGKILL);
    if (child > 0) ::waitpid(child, nullptr, 0);
    ::close(pipeEnds[0]);
    std::cout << pick.what << " (" << pick.key.tableName << " " << pick.key.rowId << "), save " << attempt << ": ";
    if (!answered) {
        std::cout << "more than " << capSeconds() << " s (killed)" << std::endl;
        return;
    }
    std::cout << figures.seconds << " s (cpu " << figures.cpu << " s), " << figures.answer
              << "; fallbacks: " << figures.fallbacks << std::endl;
}

void run(const fs::path& database, std::vector<Pick> picks) {
    check(fs::exists(database), "no database " + database.string());
    if (picks.empty()) picks = pickRows(database);
    check(!picks.empty(), "no row to save");
    for (const Pick& pick : picks) {
        for (int attempt = 1; attempt <= 2; ++attempt) saveOnce(database, pick, attempt);
    }
}

fs::path databaseOf(const fs::path& given) {
    if (!fs::is_directory(given)) return given;
    std::ifstream in(given / "database.txt");
    std::string name;
    std::getline(in, name);
    check(!name.empty(), "no database.txt in " + given.string());
    return given / "db" / (name + ".db");
}

// Leaf cells placed once, turned and mirrored; a dot placed by an array and
// by a cell placed twice; a second top cell.
std::string smallLayout() {
    const std::vector<tvtest::GdsPoint> square{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    tvtest::GdsTestWriter writer("DOSESAVE");
    writer.beginStructure("DOT").boundary(1, 0, square).endStructure();
    writer.beginStructure("ONCE").boundary(2, 0, square).boundary(3, 0, square).endStructure();
    writer.beginStructure("PAIR").boundary(2, 0, square).sref("DOT", {50, 0}).endStructure();
    writer.beginStructure("TOP").boundary(4, 0, {{500, 500}, {520, 500}, {520, 520}, {500, 520}});
    writer.aref("DOT", 20, 20, {0, 0}, {20 * 40, 0}, {0, 20 * 40});
    writer.sref("ONCE", {2000, 0}, {.angleDegrees = 90});
    writer.sref("PAIR", {3000, 0}, {.reflect = true});
    writer.sref("PAIR", {4000, 0});
    writer.endStructure();
    writer.beginStructure("OTHER").sref("DOT", {0, 0}).endStructure();
    return writer.finish();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::vector<std::string> args(argv + 1, argv + argc);
        if (!args.empty() && args.size() % 2 == 1) {
            std::vector<Pick> picks;
            for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
                picks.push_back({"given", {args[i], std::stoll(args[i + 1])}});
            }
            run(databaseOf(args[0]), picks);
            return 0;
        }
        if (!args.empty()) {
            std::cerr << "usage: tv_dosesave DATABASE|DIR [TABLE ROW]...\n";
            return 2;
        }
        BenchFolder folder;
        fs::create_directories(folder.path() / "db");
        tv::os::setExecutablePathOverride((folder.path() / "tarvelo").string());
        ::setenv("TARVELO_IMPORT_LOG_FILE", (folder.path() / "import.log").c_str(), 0);
        const fs::path file = folder.path() / "dosesave.gds";
        tvtest::writeGdsFile(file, smallLayout());
        fs::path database;
        {
            const tvtest::PublishedGds publication = tvtest::publishGds(file, "TOP");
            check(publication.published(), "publication: " + publication.state.resultText);
            database = publication.database;
        }
        run(database, {});
        tv::os::setExecutablePathOverride(std::nullopt);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "tv_dosesave: " << e.what() << "\n";
        return 1;
    }
}
