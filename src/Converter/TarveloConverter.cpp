#include "Converter/TarveloConverter.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "Converter/CuttingInputChecks.h"
#include "cutgeometry/SubFieldGrid.h"
#include "cutting/ExposureGeometryNormalizer.h"
#include "db/SpatialMetaDataTemplate.h"
#include "db/SqlNames.h"
#include "db/SqliteConnectionLease.h"
#include "db/SqlitePageMemory.h"
#include "db/TvDBMemory.h"
#include "db/TvDBUtils.h"
#include "platform/os/DurableReplace.h"
#include "platform/os/Process.h"
#include "shapes/CurveTolerance.h"
#include "utils/CuttingInputContract.h"
#include "utils/DataPaths.h"
#include "utils/FallbackCounts.h"
#include "utils/Logger.h"
#include "utils/SqliteStatement.h"
#include "workspace/TaskLeftovers.h"

namespace {

constexpr int kSuccess = 0;
constexpr int kRefused = 3;
constexpr int kNoConnection = 5;
constexpr int kReservationFailed = 12;
constexpr int kCleanUpFailed = 13;
constexpr int kPublicationFailed = 15;
constexpr int kCancelled = 36;
constexpr std::int64_t kPageRows = 4096;

const char* const kScratchPrefixes[] = {"",          "org_",        "mergegroups_",        "mergedshapes_",
                                        "intersections_", "independent_", "mainfieldshapes_", "reversefieldshapes_",
                                        "MultiTMP_", "subfieldshapes_"};

// SQLite compares table names with ASCII case folded.
bool sameTableName(const std::string& a, const std::string& b) {
    const auto fold = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [&](char x, char y) { return fold(static_cast<unsigned char>(x)) == fold(static_cast<unsigned char>(y)); });
}

bool namesPass(const std::string& name) { return isValidSqlIdentifier(name) && isSafeFileNameComponent(name); }

std::int64_t bitNumber(std::int32_t mask) {
    return mask == 0 ? 0 : static_cast<std::int64_t>(std::bit_width(static_cast<std::uint32_t>(mask)));
}

// Whether the imported-GDS question is answered yes by the database file
// itself, for a working copy that does not carry the GDS tables.
bool fileIsImportedGds(const std::string& path) {
    if (path.empty()) return false;
    sqlite3* file = nullptr;
    const bool opened = sqlite3_open_v2(path.c_str(), &file, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
    const bool imported = opened && isImportedGdsDatabase(file);
    sqlite3_close(file);
    return imported;
}

// Everything Convert takes and must give back, released in the order the cut
// requires by the destructor, so an exception out of a pass releases too.
struct ConvertResources {
    TarveloConverter* converter = nullptr;
    std::optional<SqliteConnectionLease> workingLease;
    // The private database the passes run on instead of the shared copy, and
    // the store whose connection points at it until the run ends.
    ScopedSpatialiteDb privateWorkspace;
    TvDBLib* redirectedStore = nullptr;
    sqlite3* sharedConnection = nullptr;
    ScopedSpatialiteDb reservation;
    bool reservationBegun = false;
    // Where the reservation's connection goes back to for the request's
    // later tasks, when the request shares one.
    std::shared_ptr<RequestSourceFacts> reservationShelf;
    std::string reservationPath;
    std::unique_ptr<SqliteConnectionLease> reservationLease;
    std::optional<RunningCutMark> runningMark;
    TvDBLib* storeWithCallback = nullptr;
    bool flagDetached = false;
    SharedCancelFlag detachedFlag;

    void detachFlag() {
        if (flagDetached) return;
        detachedFlag = setThreadCancelFlag(nullptr);
        flagDetached = true;
    }
    void takeCallbackBack() {
        if (storeWithCallback != nullptr) storeWithCallback->setProgressCallback(nullptr);
        storeWithCallback = nullptr;
    }
    void restoreSharedConnection() {
        if (redirectedStore != nullptr) redirectedStore->connection = sharedConnection;
        redirectedStore = nullptr;
    }
    TvDBLib* storeWithFacts = nullptr;
    void takeFactsBack() {
        if (storeWithFacts != nullptr) storeWithFacts->requestSourceFacts.reset();
        storeWithFacts = nullptr;
    }

    ~ConvertResources() {
        detachFlag();
        takeCallbackBack();
        restoreThreadCancelFlag(std::move(detachedFlag));
        CuttingThreadContext& context = CuttingThreadContext::current();
        context.reservationConnections.erase(converter);
        context.attemptFileMarks.erase(converter);
        reservationLease.reset();
        const bool rolledBack =
            reservationBegun && sqlite3_exec(reservation.handle, "ROLLBACK;", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (rolledBack && reservationShelf != nullptr) reservationShelf->keepConnection(reservationPath, reservation);
        reservation.close();
        takeFactsBack();
        restoreSharedConnection();
        if (privateWorkspace.handle != nullptr) sqlite3_progress_handler(privateWorkspace.handle, 0, nullptr, nullptr);
        privateWorkspace.close();
        workingLease.reset();
    }
};

// Page cache of a cut's private database, in KiB. The passes walk their
// tables in id order and the spatial index is written packed, so a cache far
// smaller than the tables costs little, and each task's memory stays near
// this size whatever the layer's.
constexpr int kPrivateWorkspaceCacheKiB = 64 * 1024;

// A fresh SpatiaLite database for the passes of one cut, its statements
// interrupted while the thread's job is cancelled. It is SQLite's temporary
// database: pages stay in memory while they fit the cache and go to a file
// of its own, deleted when it closes, once they do not (an in-memory
// database held every table of the cut at once). Only the cut's own SRID is
// registered: nothing else is ever asked of it.
//
// Building the metadata statement by statement is most of a task's set-up,
// and every task of a request would build the same: the first database the
// process builds is kept as its pages, and later ones copy them. Only the
// metadata's history is dated by the first build; no pass reads it.
class WorkspaceMetadataImage {
public:
    // Whether the empty database now holds the kept pages; false, the
    // database left empty, when none are kept or the copy fails.
    bool copyInto(sqlite3* db) {
        std::shared_ptr<const std::vector<unsigned char>> image;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            image = image_;
        }
        return image != nullptr &&
               copyDatabaseImage(db, image->data(), static_cast<std::int64_t>(image->size()));
    }
    // Keeps the pages of db unless some are kept already.
    void keep(sqlite3* db) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (image_ != nullptr) return;
        }
        sqlite3_int64 size = 0;
        unsigned char* bytes = sqlite3_serialize(db, "main", &size, 0);
        if (bytes == nullptr) return;
        auto image = std::make_shared<const std::vector<unsigned char>>(bytes, bytes + size);
        sqlite3_free(bytes);
        const std::lock_guard<std::mutex> lock(mutex_);
        if (image_ == nullptr) image_ = std::move(image);
    }

private:
    std::mutex mutex_;
    std::shared_ptr<const std::vector<unsigned char>> image_;
};

WorkspaceMetadataImage& workspaceMetadataImage() {
    static WorkspaceMetadataImage image;
    return image;
}

bool openPrivateWorkspace(ScopedSpatialiteDb& db) {
    if (!db.open("", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) return false;
    // Set before the first table: once the tables outgrow the cache, larger
    // pages move them to and from the file in a quarter of the calls.
    if (sqlite3_exec(db.handle, "PRAGMA page_size = 16384;", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    const std::string cache = "PRAGMA cache_size = -" + std::to_string(kPrivateWorkspaceCacheKiB) + ";";
    if (sqlite3_exec(db.handle, cache.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    bool ok = workspaceMetadataImage().copyInto(db.handle);
    if (!ok) {
        {
            SqliteStatement init(db.handle, "SELECT InitSpatialMetaData(1, 'NONE'), InsertEpsgSrid(3857);");
            ok = init.ok() && init.step() == SQLITE_ROW && sqlite3_column_int(init.get(), 0) == 1 &&
                 sqlite3_column_int(init.get(), 1) == 1;
        }
        if (ok) workspaceMetadataImage().keep(db.handle);
    }
    if (!ok) ok = initSpatialMetaData(db) == 0;
    if (ok) sqlite3_progress_handler(db.handle, 1000, &sqliteCancelProgressHandler, nullptr);
    return ok;
}

// The scoped cuts of this process that hold their source file, by file and
// table; a file is named by its canonical path, as two dialogs may name it
// differently.
std::mutex runningCutsMutex;
std::vector<std::pair<std::string, std::string>> runningCuts;

std::string fileKey(const std::string& file) {
    std::error_code error;
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(file, error);
    return error ? file : canonical.string();
}

sqlite3* reservationOf(TarveloConverter* converter) {
    const auto& connections = CuttingThreadContext::current().reservationConnections;
    const auto found = connections.find(converter);
    return found == connections.end() ? nullptr : found->second;
}

bool removeAttempt(const std::string& path) { return removeFileCompletely(path); }

// Drops of a cancelled cut's tables still running at exit are waited for
// before the copies' registry, which they let go of at their end, is gone.
struct DeferredDrops {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
    ~DeferredDrops() {
        std::unique_lock<std::mutex> lock(mutex);
        ended.wait(lock, [this] { return running == 0; });
    }
};

DeferredDrops& deferredDrops() {
    // Made after the registry, so that it goes first.
    TvDBMemory::registry();
    static DeferredDrops drops;
    return drops;
}

// The tables of a cancelled cut in the shared copy, dropped after the cancel
// has been answered: the drop clears every page the tables held, most of a
// second for a large cut. The copy stays held and its connection leased,
// handed over without a moment free, until the drop has ended: whoever
// leases the connection next (a later cut of the same name among them)
// finds the tables gone, as if they had been dropped before the answer.
class DropAfterAnswer {
public:
    // Holds the copy of path; false, and nothing held, when it cannot be
    // held (the caller then drops at once).
    bool hold(const std::string& path, sqlite3* connection) {
        TvDBMemory* copy = nullptr;
        try {
            copy = TvDBMemory::acquire(TvDBMemory::registry(), path);
        } catch (...) {
            return false;
        }
        if (copy == nullptr) return false;
        path_ = path;
        if (copy->db.handle != connection) {
            TvDBMemory::release(TvDBMemory::registry(), path_);
            return false;
        }
        held_ = true;
        return true;
    }
    // Starts the drop under the lease, which this thread then no longer
    // holds; without a thread the drop is done here.
    void start(SqliteConnectionLease& lease, std::vector<std::string> tables) {
        if (!held_) return;
        held_ = false;
        DeferredDrops& drops = deferredDrops();
        {
            const std::lock_guard<std::mutex> lock(drops.mutex);
            ++drops.running;
        }
        auto run = [&drops, path = path_, tables = std::move(tables)](HandedOverLease handed) {
            if (!dropCuttingTables(handed.connection(), tables)) {
                TV_LOG(LogLevel::ERROR, "Failed to drop the tables of a cancelled cut: " << tables.front());
            }
            handed.release();
            TvDBMemory::release(TvDBMemory::registry(), path);
            const std::lock_guard<std::mutex> lock(drops.mutex);
            --drops.running;
            drops.ended.notify_all();
        };
        // Held here as well, so that a thread that cannot start does not
        // take the lease with it: the drop is then done here, still leased
        // (taking the lease again would fail, the job being cancelled).
        auto handed = std::make_shared<HandedOverLease>(lease.handOver());
        try {
            std::thread([run, handed]() mutable { run(std::move(*handed)); }).detach();
        } catch (...) {
            run(std::move(*handed));
        }
    }
    ~DropAfterAnswer() {
        if (held_) TvDBMemory::release(TvDBMemory::registry(), path_);
    }

private:
    std::string path_;
    bool held_ = false;
};

}  // namespace

RunningCutMark::RunningCutMark(const std::string& file, const std::string& table)
    : file_(fileKey(file)), table_(table) {
    const std::lock_guard<std::mutex> lock(runningCutsMutex);
    runningCuts.emplace_back(file_, table_);
}

RunningCutMark::~RunningCutMark() {
    const std::lock_guard<std::mutex> lock(runningCutsMutex);
    const auto mark = std::find(runningCuts.begin(), runningCuts.end(), std::make_pair(file_, table_));
    if (mark != runningCuts.end()) runningCuts.erase(mark);
}

SourceHolder sourceHolderOf(const std::string& file, const std::string& table, int sqliteCode) {
    const std::string key = fileKey(file);
    SourceHolder holder = SourceHolder::None;
    {
        const std::lock_guard<std::mutex> lock(runningCutsMutex);
        for (const auto& [markedFile, markedTable] : runningCuts) {
            if (markedFile != key) continue;
            if (sameTableName(markedTable, table)) return SourceHolder::CutOfThisLayer;
            holder = SourceHolder::CutOfAnotherLayer;
        }
    }
    if (holder != SourceHolder::None) return holder;
    const int primary = sqliteCode & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? SourceHolder::AnotherWriter : SourceHolder::None;
}

std::string convertStepName(ConvertStep step) {
    switch (step) {
        case ConvertStep::Start: return "ConvertStep::Start";
        case ConvertStep::CreateTableInterSections: return "ConvertStep::CreateTableInterSections";
        case ConvertStep::CreateTableIndependent: return "ConvertStep::CreateTableIndependent";
        case ConvertStep::CreateTableMergeGroups: return "ConvertStep::CreateTableMergeGroups";
        case ConvertStep::CreateTableMergedShapes: return "ConvertStep::CreateTableMergedShapes";
        case ConvertStep::UpdateTableIndependent: return "ConvertStep::UpdateTableIndependent";
        case ConvertStep::CreateTableMainFieldShapes: return "ConvertStep::CreateTableMainFieldShapes";
        case ConvertStep::CreateTableSubFieldShapes: return "ConvertStep::CreateTableSubFieldShapes";
        case ConvertStep::CreateFinalTable: return "ConvertStep::CreateFinalTable";
        case ConvertStep::TrapezoidalCutting: return "ConvertStep::TrapezoidalCutting";
        case ConvertStep::MergeSmallCircleToNewShapes: return "ConvertStep::MergeSmallCircleToNewShapes";
        case ConvertStep::UpdateNewShapes: return "ConvertStep::UpdateNewShapes";
        case ConvertStep::UpdateSubFiledNum: return "ConvertStep::UpdateSubFiledNum";
        case ConvertStep::Completed: return "ConvertStep::Completed";
        default: return "ConvertStep::Illegal";
    }
}

std::string cutResultDatabasePath(const std::string& databaseName, const std::string& tableName) {
    if (!isSafeFileNameComponent(databaseName) || !namesPass(tableName)) return {};
    return dataFilePath("db", databaseName + "_" + tableName + "_cut_result.db");
}

std::string attemptDatabasePath(const std::string& path) {
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t number = counter.fetch_add(1);
    return path + ".p6-attempt-" + std::to_string(tv::os::monotonicNanoseconds()) + "-" + std::to_string(number);
}

int TarveloConverter::setParameters(const CutParameters& block) {
    parameters = block;
    parameters.mergeIntersectingShapes = false;
    return 0;
}

void TarveloConverter::setExportGrid(std::int64_t row, std::int64_t column, std::int64_t sizeX, std::int64_t sizeY) {
    mainRow = row;
    mainCol = column;
    chipSizeX = sizeX;
    chipSizeY = sizeY;
}

void TarveloConverter::setSourceScope(const CutSourceScope& scope) {
    sourceScope = scope;
    scopePresent = true;
}

sqlite3* TarveloConverter::workingConnection() const {
    return (workingTable != nullptr && workingTable->store != nullptr) ? workingTable->store->connection : nullptr;
}

std::unique_ptr<TarveloShapes> TarveloConverter::convertWithCancelFlag(TarveloShapes* source, const std::string& newName,
                                                                       SharedCancelFlag cancelFlag) {
    ScopedThreadCancelFlag installed(std::move(cancelFlag));
    return Convert(source, newName);
}

std::unique_ptr<TarveloShapes> TarveloConverter::Convert(TarveloShapes* source, const std::string& newName) {
    constexpr std::int64_t kMinimumSpanPm = 0;
    // The cut grows the shared in-memory copy page by page: its page caches
    // and journals take slabs while it runs.
    const tv::db::SqlitePageMemoryScope slabs;
    workingTable = source;
    holder = SourceHolder::None;
    if (isCancelled() || source == nullptr) {
        std::unique_ptr<TarveloShapes> result = source != nullptr ? source->withError(kCancelled) : nullptr;
        resultTable = result.get();
        return result;
    }

    const auto refuse = [&](int code) {
        auto result = source->withError(code);
        resultTable = result.get();
        return result;
    };
    ConvertResources held;
    held.converter = this;
    sqlite3* working = workingConnection();
    held.workingLease.emplace(working);
    if (!held.workingLease->acquired()) return refuse(isCancelled() ? kCancelled : kNoConnection);

    if (!scopePresent) {
        const bool imported = (working != nullptr && isImportedGdsDatabase(working)) || fileIsImportedGds(source->dbPath());
        if (imported) {
            TV_LOG(LogLevel::ERROR, "Imported GDS cutting requires an explicit validated standard source scope");
            return refuse(kRefused);
        }
    }
    const std::string sourceTable = source->tableName();
    const int role = validateStandardSourceTable(working, sourceTable);
    if (!namesPass(newName) || role != 0) {
        if (role == 1) TV_LOG(LogLevel::ERROR, "Cut-result tables cannot be cut again");
        if (role == 2) TV_LOG(LogLevel::ERROR, "Standard source table role or schema is invalid");
        return refuse(kRefused);
    }
    // Cutting into the source's own name would empty the source when the run
    // drops its tables; a sub field of no extent divides by zero in the grid.
    if (sameTableName(newName, sourceTable) || parameters.SubFieldWidth < 1 || parameters.SubFieldHeight < 1) {
        return refuse(kRefused);
    }
    newTableName = newName;

    // A task sharing the request's reservation needs the shared copy only for
    // the checks above and for the drops below: the other tasks may take
    // their turns on it while this one reserves the file and sets up its
    // private database.
    const bool sharesReservation = requestReserved && scopePresent;
    if (sharesReservation) held.workingLease.reset();

    int code = kSuccess;
    bool early = false;
    if (scopePresent) {
        if (progressCallback != nullptr) progressCallback->stage(1);
        const bool matches = source->store != nullptr && working != nullptr &&
                             (sourceScope.databaseName.empty() || sourceScope.databaseName == source->store->databaseName);
        if (!matches) {
            code = kRefused;
            early = true;
        } else {
            // Under the request's reservation an earlier task's connection
            // reads the file as a new one would.
            if (requestReserved && requestFacts != nullptr) {
                held.reservationShelf = requestFacts;
                held.reservationPath = source->dbPath();
            }
            const bool kept = held.reservationShelf != nullptr &&
                              held.reservationShelf->takeConnection(held.reservationPath, held.reservation);
            const bool opened = kept || held.reservation.open(source->dbPath(), SQLITE_OPEN_READWRITE);
            // SpatiaLite's set-up installs a busy handler; a source another
            // connection is writing must be refused at once, not waited for.
            if (opened && !kept) sqlite3_busy_timeout(held.reservation.handle, 0);
            // Under the job's reservation a read transaction is enough: no
            // one else can write the file until the job has ended, and the
            // tasks' read locks go side by side.
            const char* begin = requestReserved ? "BEGIN; SELECT count(*) FROM sqlite_schema;" : "BEGIN IMMEDIATE;";
            const int begun = opened ? sqlite3_exec(held.reservation.handle, begin, nullptr, nullptr, nullptr)
                                     : SQLITE_CANTOPEN;
            held.reservationBegun = begun == SQLITE_OK;
            if (!held.reservationBegun) {
                TV_LOG(LogLevel::ERROR, "Failed to reserve canonical cutting source");
                // The code alone reads like a fault of the file; a cut
                // already holding it is what the user can wait for.
                holder = sourceHolderOf(source->dbPath(), sourceTable, begun);
                code = kReservationFailed;
                early = true;
            } else {
                held.runningMark.emplace(source->dbPath(), sourceTable);
                CuttingThreadContext::current().reservationConnections[this] = held.reservation.handle;
                held.reservationLease = std::make_unique<SqliteConnectionLease>(held.reservation.handle);
                if (!held.reservationLease->acquired()) {
                    code = kCancelled;
                    early = true;
                }
            }
        }
    }
    if (!early) {
        code = prepareCuttingInput(source, newName);
        early = code != kSuccess;
    }
    bool privateOpened = false;
    if (!early && sharesReservation) {
        if (requestFacts != nullptr) {
            sqlite3* reservation = reservationOf(this);
            requestFacts->fingerprintAhead(sourceTable, [&] { return sourceFingerprint(reservation, sourceTable); });
        }
        privateOpened = openPrivateWorkspace(held.privateWorkspace);
        // Held again for the drops in the shared copy, and for the whole cut
        // when no private database could be opened.
        held.workingLease.emplace(working);
        if (!held.workingLease->acquired()) {
            code = isCancelled() ? kCancelled : kNoConnection;
            early = true;
        }
    }
    if (early) {
        if (isCancelled()) code = kCancelled;
        if (errorOnly) {
            // A result object of the new name would make an empty table of
            // it in the shared copy, which the next cut under the name
            // refuses as a table that is not a cut result and a save of the
            // layout writes to the file; cancelled, it would make it without
            // the copy's lease, beside the task that holds it.
            return refuse(code);
        }
        // The result object opens its table in the shared copy, as it did
        // with the copy held from the start.
        if (!held.workingLease) held.workingLease.emplace(working);
        held.detachFlag();
        auto result = std::make_unique<TarveloShapes>(source->dbName(), newName, source->dbPath());
        result->error = static_cast<TarveloErr>(code);
        resultTable = result.get();
        return result;
    }

    source->setCutParameters(parameters);
    currentStep = ConvertStep::Start;
    if (privateOpened) {
        // The shared copy loses the tables of the name as the step machine's
        // own drop would take them; the passes then make theirs privately.
        std::vector<std::string> tables;
        for (const char* prefix : kScratchPrefixes) tables.push_back(prefix + newName);
        dropCuttingTables(working, tables);
        held.sharedConnection = working;
        held.redirectedStore = source->store.get();
        source->store->connection = held.privateWorkspace.handle;
        working = held.privateWorkspace.handle;
        held.workingLease.reset();
    }
    if (requestReserved && scopePresent && requestFacts != nullptr) {
        source->store->requestSourceFacts = requestFacts;
        held.storeWithFacts = source->store.get();
    }
    source->dropTables(newName);
    percent = 0.0 * 100.0 / 17.0;
    source->store->setProgressCallback(progressCallback);
    held.storeWithCallback = source->store.get();
    if (progressCallback != nullptr) progressCallback->progress(0, 0.0);

    const FallbackSnapshot fallbacksBefore = fallbackSnapshot();
    while (currentStep != ConvertStep::Completed) {
        if (isCancelled()) {
            code = kCancelled;
            break;
        }
        code = ExecCurrentStep();
        if (code != kSuccess) break;
    }
    TV_LOG(LogLevel::DEBUG, "cut fallbacks: " << fallbackSummary(fallbacksBefore));
    if (currentStep == ConvertStep::Completed && code == kSuccess) {
        std::string errorText;
        const CircleRefinementContext refinement{
            parameters, static_cast<std::int64_t>(std::min<std::uint64_t>(defaultDelta(), 1000))};
        if (!ExposureGeometryNormalizer::normalize(working, newName, kMinimumSpanPm, errorText, &refinement)) {
            TV_LOG(LogLevel::ERROR, (errorText.empty() ? std::string("Exposure span is out of range") : errorText));
            code = isCancelled() ? kCancelled : kRefused;
        } else {
            code = isCancelled() ? kCancelled : publishCutResult();
        }
    }
    const bool attemptLeft = CuttingThreadContext::current().attemptFileMarks.count(this) > 0;
    if (code != kSuccess && isCancelled() && !(code == kCleanUpFailed && attemptLeft)) code = kCancelled;

    held.detachFlag();
    held.takeCallbackBack();
    DropAfterAnswer dropLater;
    std::vector<std::string> cancelledTables;
    if (code == kCancelled) {
        bool rolledBack = true;
        if (sqlite3_get_autocommit(working) == 0) {
            rolledBack = sqlite3_exec(working, "ROLLBACK;", nullptr, nullptr, nullptr) == SQLITE_OK;
        }
        bool dropped = false;
        if (rolledBack) {
            for (const char* prefix : kScratchPrefixes) cancelledTables.push_back(prefix + newName);
            if (working == held.privateWorkspace.handle) {
                // Closing the private database drops them all.
                cancelledTables.clear();
                dropped = true;
            } else if (held.workingLease && held.workingLease->acquired() && held.workingLease->connection() == working &&
                       workingTable->store != nullptr && dropLater.hold(workingTable->store->databasePath, working)) {
                dropped = true;
            } else {
                dropped = dropCuttingTables(working, cancelledTables);
                cancelledTables.clear();
            }
        }
        if (!rolledBack || !dropped) code = kCleanUpFailed;
    }

    std::unique_ptr<TarveloShapes> result;
    if (code == kCancelled || (errorOnly && held.redirectedStore != nullptr)) {
        result = source->withError(code);
    } else {
        result = std::make_unique<TarveloShapes>(source->dbName(), newName, source->dbPath());
        result->error = static_cast<TarveloErr>(code);
        if (held.redirectedStore != nullptr) {
            // The object made the name's table in the shared copy, empty and
            // without the columns of a cut result; a later cut under the
            // name would take it for a table that is not its own.
            const SqliteConnectionLease lease(held.sharedConnection);
            std::vector<std::string> tables;
            for (const char* prefix : kScratchPrefixes) tables.push_back(prefix + newName);
            if (lease.acquired()) dropCuttingTables(held.sharedConnection, tables);
        }
    }
    resultTable = result.get();
    if (code == kCancelled && !cancelledTables.empty()) dropLater.start(*held.workingLease, std::move(cancelledTables));
    return result;
}

ConvertStep TarveloConverter::nextStep(ConvertStep step) const {
    const bool reverse = parameters.m_bReverseTone;
    switch (step) {
        case ConvertStep::InterSectionWithMainField: return ConvertStep::CreateTableIndependent;
        case ConvertStep::CreateTableIndependent: return ConvertStep::UpdateTableIndependent;
        case ConvertStep::CreateTableSubFieldShapes:
            return reverse ? ConvertStep::CreateTableReverseField : ConvertStep::CreateFinalTable;
        case ConvertStep::TrapezoidalCutting:
            return reverse ? ConvertStep::UpdateNewShapes : ConvertStep::MergeSmallCircleToNewShapes;
        case ConvertStep::Completed: return ConvertStep::Completed;
        default: return static_cast<ConvertStep>(static_cast<std::uint32_t>(step) + 1);
    }
}

int TarveloConverter::runPass(ConvertStep step) {
    TvDBLib& store = *workingTable->store;
    const std::string& t = newTableName;
    switch (step) {
        case ConvertStep::InterSectionWithMainField:
            return store.InterSectionWithMainField(t, scopePresent ? reservationOf(this) : nullptr);
        case ConvertStep::CreateTableIndependent: return store.CreateTableIndependent(t);
        case ConvertStep::UpdateTableIndependent: return store.UpdateTableIndependent(t);
        case ConvertStep::CreateTableMainFieldShapes: return store.CreateTableMainFieldShapes(t);
        case ConvertStep::CreateTableSubFieldShapes: return store.CreateTableSubFieldShapes(t);
        case ConvertStep::CreateTableReverseField: return store.CreateTableReverseField(t);
        case ConvertStep::MergeSmallCircleToSubField: return store.MergeSmallCircleToSubField(t);
        case ConvertStep::ReverseSubFieldShapes: return store.ReverseSubFieldShapes(t);
        case ConvertStep::CreateFinalTable: return store.CreateFinalTable(t);
        case ConvertStep::TrapezoidalCutting: return store.TrapezoidalCutting(t);
        case ConvertStep::MergeSmallCircleToNewShapes: return store.MergeSmallCircleToNewShapes(t);
        case ConvertStep::UpdateNewShapes: return store.UpdateNewShapes(t);
        case ConvertStep::UpdateSubFiledNum: return store.UpdateSubFiledNum(t);
        default: return kSuccess;
    }
}

int TarveloConverter::ExecCurrentStep() {
    const ConvertStep step = currentStep;
    const std::string name = step == ConvertStep::Start ? std::string("Start") : convertStepName(step);
    const std::string line = name + ": pOrgShapes->Name:" + workingTable->dbName() +
                             " pOrgShapes->tbName:" + workingTable->tableName() + " newName:" + newTableName;
    TV_LOG(LogLevel::INFO, line);
    int code = kSuccess;
    if (step != ConvertStep::Start) {
        code = runPass(step);
        TV_LOG(LogLevel::INFO, line << " End err:" << code);
        if (code != kSuccess) {
            if (progressCallback != nullptr) progressCallback->progress(static_cast<std::uint32_t>(step), 100.0);
            TV_LOG(LogLevel::ERROR, "TarveloConverter::ExecCurrentStep" << convertStepName(step));
        }
    }
    const ConvertStep next = nextStep(step);
    currentStep = next;
    percent = static_cast<double>(static_cast<std::uint32_t>(next)) * 100.0 / 17.0;
    if (progressCallback != nullptr) progressCallback->progress(static_cast<std::uint32_t>(next), percent);
    return code;
}

int TarveloConverter::prepareCuttingInput(TarveloShapes* source, const std::string& newName) {
    if (!namesPass(newName)) return kRefused;
    if (!scopePresent) return kSuccess;
    sqlite3* reservation = reservationOf(this);
    const std::string table = source != nullptr ? source->tableName() : std::string();
    const bool confirmed = reservation != nullptr && validateStandardSourceTable(reservation, table) == 0 &&
                           validateCuttingInputContract(reservation, table, sourceScope.cellName,
                                                        static_cast<int>(parameters.layer), sourceScope.importedGds > 0);
    if (!confirmed) {
        TV_LOG(LogLevel::ERROR, "Standard cutting input contract invalid; legacy GDS must be reimported");
        return kRefused;
    }
    if (progressCallback != nullptr) progressCallback->stage(4);
    return kSuccess;
}

CutExportGrid TarveloConverter::exportGrid() const {
    CutExportGrid grid;
    grid.chipSizeX = chipSizeX > 0 ? chipSizeX : parameters.MainFieldWidth;
    grid.chipSizeY = chipSizeY > 0 ? chipSizeY : parameters.MainFieldHeight;
    grid.mainRow = mainRow;
    grid.mainCol = mainCol;
    grid.mainStartX = parameters.MainFieldStartX;
    grid.mainStartY = parameters.MainFieldStartY;
    grid.mainSizeX = parameters.MainFieldWidth;
    grid.mainSizeY = parameters.MainFieldHeight;
    grid.subSizeX = parameters.SubFieldWidth;
    grid.subSizeY = parameters.SubFieldHeight;
    grid.numSubX = subFieldColumns(parameters);
    grid.numSubY = subFieldRows(parameters);
    grid.mainBitNum = bitNumber(parameters.mainBitMask);
    grid.subBitNum = bitNumber(parameters.subBitMask);
    return grid;
}

void TarveloConverter::reportSaveProgress(std::uint64_t written, std::uint64_t total) {
    if (progressCallback == nullptr) return;
    progressCallback->message("正在保存切割结果：" + std::to_string(written) + " / " + std::to_string(total) + " 条");
}

bool TarveloConverter::readCutResultPage(sqlite3_stmt* rows, std::int64_t& lastId,
                                         std::vector<StandardCutResultShapeRecord>& page, std::string& error) {
    sqlite3* working = workingConnection();
    // Every column read of a row would take and give back the connection's
    // lock (eleven times a row); held for the page, they find it held.
    const ConnectionLockHeld lock(working);
    std::unique_ptr<SqliteStatement> asBinary;
    page.clear();
    page.reserve(kPageRows);
    sqlite3_reset(rows);
    sqlite3_clear_bindings(rows);
    if (sqlite3_bind_int64(rows, 1, lastId) != SQLITE_OK) {
        error = sqlite3_errmsg(working);
        return false;
    }
    for (;;) {
        const int stepped = sqlite3_step(rows);
        if (stepped == SQLITE_DONE) return true;
        if (stepped != SQLITE_ROW) {
            error = sqlite3_errmsg(working);
            return false;
        }
        const auto isNull = [&](int column) { return sqlite3_column_type(rows, column) == SQLITE_NULL; };
        StandardCutResultShapeRecord record;
        record.id = sqlite3_column_int64(rows, 0);
        record.type = columnText(rows, 1);
        record.dose = isNull(2) ? 0.0 : sqlite3_column_double(rows, 2);
        record.orgID = isNull(3) ? -1 : sqlite3_column_int64(rows, 3);
        record.centerX = sqlite3_column_int64(rows, 4);
        record.centerY = sqlite3_column_int64(rows, 5);
        record.radius1 = sqlite3_column_double(rows, 6);
        record.radius2 = sqlite3_column_double(rows, 7);
        record.xNum = sqlite3_column_int64(rows, 8);
        record.yNum = sqlite3_column_int64(rows, 9);
        // AsBinary's bytes: made here from a stored polygon, by AsBinary for
        // anything else.
        if (!cutResultGeometryAsWkb(working, sqlite3_column_value(rows, 10), asBinary, record.geometry, error)) {
            return false;
        }
        lastId = record.id;
        page.push_back(std::move(record));
    }
}

int TarveloConverter::publishCutResult() {
    if (progressCallback != nullptr) progressCallback->stage(5);
    if (workingTable == nullptr || !namesPass(newTableName) || !isSafeFileNameComponent(workingTable->dbName())) {
        return kRefused;
    }
    sqlite3* working = workingConnection();
    if (working == nullptr) return kReservationFailed;
    const std::string quoted = quoteSqlIdentifier(newTableName);

    std::int64_t declared = 0;
    {
        SqliteStatement count(working, "SELECT COUNT(*) FROM " + quoted + ";");
        if (!count.ok() || count.step() != SQLITE_ROW) return kCleanUpFailed;
        declared = count.int64(0);
    }

    StandardCutResultRequest request;
    request.coordinateUnitPm = 1000;
    request.generation = 1;
    request.hasExportGrid = true;
    request.replaceExisting = false;
    request.hasComparisonContext = true;
    request.cancelFlag = CuttingThreadContext::current().cancelFlag;
    request.progress = [this](std::uint64_t written, std::uint64_t total) { reportSaveProgress(written, total); };

    const std::string target = cutResultDatabasePath(workingTable->dbName(), newTableName);
    if (target.empty()) return kRefused;
    // Attempts that killed cuts left go first; this one's attempt file is
    // held until it is published or removed.
    sweepTaskLeftovers();
    const LiveTaskHold liveTask;
    request.targetPath = attemptDatabasePath(target);
    // Published only by durableReplaceFile, which syncs it first; an attempt
    // a crash leaves is swept.
    request.syncedByCaller = true;
    request.sourceDatabasePath = workingTable->dbPath();

    sqlite3* reservation = reservationOf(this);
    sqlite3* metadata = reservation != nullptr ? reservation : working;
    const std::string sourceTable = workingTable->tableName();
    try {
        CutComparisonContext& context = request.comparisonContext;
        context.sourceDatabasePath = request.sourceDatabasePath;
        context.sourceTable = sourceTable;
        context.sourceCell = scopePresent ? sourceScope.cellName : std::string();
        if (context.sourceCell.empty() && tableExists(metadata, "tv_graph_tables")) {
            SqliteStatement cell(metadata, "SELECT cellName FROM tv_graph_tables WHERE tableName=? AND role='source';");
            if (!cell.ok() || !cell.bind(1, sourceTable) || cell.step() != SQLITE_ROW) return kCleanUpFailed;
            if (!cell.isNull(0)) context.sourceCell = cell.text(0);
        }
        // The request's reservation keeps the source as it was for every
        // task: one walk of the table fingerprints it for all of them.
        context.sourceFingerprint =
            requestReserved && requestFacts != nullptr && reservation != nullptr
                ? requestFacts->fingerprint(sourceTable, [&] { return sourceFingerprint(metadata, sourceTable); })
                : sourceFingerprint(metadata, sourceTable);
        const std::int64_t largest = std::numeric_limits<std::int64_t>::max();
        const CutParameters& p = parameters;
        if (p.MainFieldWidth < 1 || p.MainFieldHeight < 1 || p.MainFieldStartX > largest - (p.MainFieldWidth - 1) ||
            p.MainFieldStartY > largest - (p.MainFieldHeight - 1)) {
            return kRefused;
        }
        context.bounds = CutComparisonBounds{p.MainFieldStartX, p.MainFieldStartY, p.MainFieldStartX + p.MainFieldWidth - 1,
                                             p.MainFieldStartY + p.MainFieldHeight - 1};
        context.reverseTone = p.m_bReverseTone;
    } catch (const std::exception& failure) {
        TV_LOG(LogLevel::ERROR, failure.what());
        return kCleanUpFailed;
    }

    request.tableName = newTableName;
    request.cellName = newTableName;
    request.layer = static_cast<std::int32_t>(parameters.layer);
    request.smallShapeThresholdPm = parameters.SmallShapeThreshold;
    request.declaredTotal = declared;
    request.exportGrid = exportGrid();

    SqliteStatement rows(working, "SELECT id,type,dose,orgID,centerX,centerY,radius1,radius2,xNum,yNum,"
                                  "geometry FROM " +
                                      quoted + " WHERE id > ? ORDER BY id LIMIT 4096;");
    if (!rows.ok()) return kReservationFailed;
    std::int64_t lastId = -1;
    request.recordSupplier = [this, &rows, &lastId](std::vector<StandardCutResultShapeRecord>& page, std::string& error) {
        return readCutResultPage(rows.get(), lastId, page, error);
    };
    // The writer copies the same rows by SQLite itself where it can.
    request.rowTable = CutResultRowTable{working, newTableName};

    const StandardCutResultWriteResult written = StandardCutResultWriter::write(request);
    const auto markLeft = [this] { CuttingThreadContext::current().attemptFileMarks.insert(this); };
    if (written.code != 0) {
        if (removeAttempt(request.targetPath)) {
            TV_LOG(LogLevel::ERROR, "StandardCutResultWriter failed: " << written.message);
            return kPublicationFailed;
        }
        markLeft();
        TV_LOG(LogLevel::ERROR, "StandardCutResultWriter failure leaked attempt database");
        return kCleanUpFailed;
    }
    if (isCancelled()) {
        if (removeAttempt(request.targetPath)) return kCancelled;
        markLeft();
        return kCleanUpFailed;
    }
    if (durableReplaceFile(request.targetPath, target)) return kSuccess;
    if (removeAttempt(request.targetPath)) {
        TV_LOG(LogLevel::ERROR, "Failed to atomically publish cut-result database");
        return kPublicationFailed;
    }
    markLeft();
    TV_LOG(LogLevel::ERROR, "Atomic publication failure leaked attempt database");
    return kCleanUpFailed;
}
