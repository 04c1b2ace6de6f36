#pragma once

// Cuts one layer table of a workspace database into a new table: the passes
// of the table store run one state of the step machine each, on the shared
// in-memory copy, then the normalizer makes the fragments exact and the
// result is published as db/<database>_<table>_cut_result.db.
//
// The cut job builds a converter on its stack, calls the four setters,
// convertWithCancelFlag once and reads the returned object's error code.
// Everything Convert takes (leases, the reserved source, the thread's flag,
// the store's callback, the thread-context entries) is given back on every
// way out, exceptions of a pass included.
//
// A scoped cut whose job already holds the source file's write reservation
// for all its tasks (shareRequestReservation) reads the file in a read
// transaction of its own, which that reservation keeps consistent, and runs
// its passes, the normalizer and the publication's reading on a private
// in-memory database: it holds the shared copy's connection only while it
// checks the source and drops the tables of the new name from it, so that
// the cuts of one database run side by side. Its tables then end with the
// run instead of staying in the shared copy.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cutgeometry/CutParameters.h"
#include "cutting/CutComparisonContext.h"
#include "cutting/StandardCutResultWriter.h"
#include "db/CuttingThreadContext.h"
#include "db/ProgressCallback.h"
#include "db/RequestSourceFacts.h"
#include "db/TarveloShapes.h"

enum class ConvertStep : std::uint32_t {
    Start = 0,
    InterSectionWithMainField = 1,
    CreateTableInterSections = 2,
    CreateTableIndependent = 3,
    CreateTableMergeGroups = 4,
    CreateTableMergedShapes = 5,
    UpdateTableIndependent = 6,
    CreateTableMainFieldShapes = 7,
    CreateTableSubFieldShapes = 8,
    CreateTableReverseField = 9,
    MergeSmallCircleToSubField = 10,
    ReverseSubFieldShapes = 11,
    CreateFinalTable = 12,
    TrapezoidalCutting = 13,
    MergeSmallCircleToNewShapes = 14,
    UpdateNewShapes = 15,
    UpdateSubFiledNum = 16,
    Completed = 17,
};

std::string convertStepName(ConvertStep step);

// The verified standard source a task is bound to by the cutting dialog.
struct CutSourceScope {
    std::string databaseName;
    std::int64_t importedGds = 0;  // above 0: imported from GDSII
    std::string cellName;
    std::vector<std::string> entries;  // carried along, never read here
};

// Empty unless databaseName is a safe file-name component and tableName a
// plain identifier that is one too.
std::string cutResultDatabasePath(const std::string& databaseName, const std::string& tableName);
// path + ".p6-attempt-<monotonic ns>-<process counter>".
std::string attemptDatabasePath(const std::string& path);

// What keeps a scoped cut from reserving its source file.
enum class SourceHolder {
    None,               // nothing known: the file could not be opened, or reserved for another reason
    CutOfThisLayer,     // a cut of the same source table runs in this process
    CutOfAnotherLayer,  // a cut of another table of the same file runs in this process
    AnotherWriter,      // another connection, of this process or another program, writes the file
};

// A scoped cut of table in file that holds the file's reservation, for as
// long as the mark lives: a second cut refused the file is told which cut
// holds it. Marks of the same file and table may overlap.
class RunningCutMark {
public:
    RunningCutMark(const std::string& file, const std::string& table);
    ~RunningCutMark();
    RunningCutMark(const RunningCutMark&) = delete;
    RunningCutMark& operator=(const RunningCutMark&) = delete;

private:
    std::string file_;
    std::string table_;
};

// The holder a refused reservation of file for table meets; sqliteCode is
// the refused statement's result (busy or locked: another writer).
SourceHolder sourceHolderOf(const std::string& file, const std::string& table, int sqliteCode);

class TarveloConverter {
public:
    TarveloConverter() = default;
    TarveloConverter(const TarveloConverter&) = delete;
    TarveloConverter& operator=(const TarveloConverter&) = delete;

    void setProgressCallback(ProgressCallback* callback) { progressCallback = callback; }
    int setParameters(const CutParameters& parameters);
    void setExportGrid(std::int64_t mainRow, std::int64_t mainCol, std::int64_t chipSizeX, std::int64_t chipSizeY);
    void setSourceScope(const CutSourceScope& scope);
    // The caller holds the source file's write reservation until this
    // converter's Convert has returned; facts, when given, are shared by the
    // request's tasks (RequestSourceFacts).
    void shareRequestReservation(std::shared_ptr<RequestSourceFacts> facts = nullptr) {
        requestReserved = true;
        requestFacts = std::move(facts);
    }
    // The caller reads nothing of Convert's result but its error. A cut run
    // in a private database then returns the source's object with the code,
    // and makes no table of the new name in the shared copy only to drop it
    // again under the copy's lease, which the request's other tasks wait for.
    void reportErrorOnly() { errorOnly = true; }

    std::unique_ptr<TarveloShapes> convertWithCancelFlag(TarveloShapes* source, const std::string& newName,
                                                         SharedCancelFlag cancelFlag);
    std::unique_ptr<TarveloShapes> Convert(TarveloShapes* source, const std::string& newName);
    int ExecCurrentStep();

    // 0, or 3 when the name is refused or the scoped input is not confirmed.
    int prepareCuttingInput(TarveloShapes* source, const std::string& newName);
    // 0 published; 3, 12, 13, 15 or 36.
    int publishCutResult();
    // Set when Convert ended with 12: what holds the source file.
    SourceHolder sourceHolder() const { return holder; }
    // The page reader handed to the writer; lastId is where the page starts.
    bool readCutResultPage(sqlite3_stmt* rows, std::int64_t& lastId, std::vector<StandardCutResultShapeRecord>& page,
                           std::string& error);
    void reportSaveProgress(std::uint64_t written, std::uint64_t total);
    // The 14 values of tv_cut_export_metadata for this cut.
    CutExportGrid exportGrid() const;

    // Members, in this order.
    TarveloShapes* workingTable = nullptr;  // borrowed
    TarveloShapes* resultTable = nullptr;   // owned by the caller of Convert
    std::string newTableName;
    CutParameters parameters;
    std::int64_t mainRow = 0;
    std::int64_t mainCol = 0;
    std::int64_t chipSizeX = 0;
    std::int64_t chipSizeY = 0;
    ConvertStep currentStep = ConvertStep::Start;
    double percent = 0.0;
    ProgressCallback* progressCallback = nullptr;  // borrowed
    bool scopePresent = false;
    CutSourceScope sourceScope;

private:
    bool requestReserved = false;
    std::shared_ptr<RequestSourceFacts> requestFacts;
    bool errorOnly = false;
    SourceHolder holder = SourceHolder::None;

    ConvertStep nextStep(ConvertStep step) const;
    int runPass(ConvertStep step);
    sqlite3* workingConnection() const;
};
