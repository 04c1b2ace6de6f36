#pragma once

// GDSReader ingests one GDSII file for one import task, from its parse to its
// publication; every step of the import is a method of the same reader and
// works on the library the constructor read.
//
// Construction, in order:
//   1. lease the source (writers refused) and take its SHA-256 from the same
//      open handle;
//   2. parse that handle once (micrometre unit, tolerance 1e-3), then let the
//      lease go: nothing in the reader opens the file again;
//   3. when the read was clean (code 0), give every polygon its display id.
// Steps 1 and 2 ask the progress callback about a cancel every MiB hashed and
// every few thousand records read; a cancel ends them as a failed lease or a
// read with the code Cancelled.
// Failures are kept in the reader, never thrown: afterwards it is in one of
// four states, told apart by its members:
//   read and indexed   failed false, hash set, library filled, display index;
//   read with a code   hash set, library as read, no display index, failed false;
//                      the code and the reader's text kept and written to the
//                      import log as a WARN line (not for a cancelled read,
//                      which keeps an empty library);
//   lease failed       failed true, lastError set, hash and library empty
//                      (also when cancelled while hashing);
//   index failed       failed true, lastError = the index message, hash and library kept.
//
// Threads: construction and every later step run on one thread at a time (the
// import's parse worker, then its persist worker). The worker pool only runs
// polygon tasks of the persistence. `failed` and the counters are atomic; the
// persistence mutexes are never held together. Destroying a reader from one
// of its own pool threads is not allowed.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "GDS/GdsImportLog.h"
#include "GDS/GdsPersistenceRecords.h"
#include "GDS/GdsStaging.h"
#include "GDS/GdsReaderWorkerPool.h"
#include "GDS/GdsShapeSourceKey.h"
#include "GDS/IngestDisplayRowBinding.h"
#include "GDS/NativeLayoutResult.h"
#include "GDS/TopCellPreviewInfo.h"
#include "platform/gdsii/GdsLibrary.h"

class ProgressCallbackPercents;
class TarveloShapes;
class HeldIndexesAside;
class LayoutBusinessSidecarV2;
struct SidecarResult;
class TarveloShapes;
struct PreparedLayoutGeometry;
// The preview document (GDS/GDSReaderPreview.cpp).
class DisplayDocument;
enum class ShapeSyncState : std::int32_t;

// An environment switch: unset or empty is false; "0", "false", "off" and "no"
// in any ASCII letter case are false; anything else is true. The whole text
// is compared, without trimming (" 0" and "00" are true).
bool parseEnvFlag(const char* value);

class GDSReader {
public:
    // Receives stage marks ("file-read-begin", ...); may be empty.
    using StageObserver = std::function<void(const char*)>;

    // Display ids of every parsed polygon: the n-th polygon of the file
    // (cells in file order, polygons in list order) has id n, however often
    // its cell is placed. Immutable once installed; holders keep their copy
    // of the shared pointer for a consistent view.
    //
    // Ids are consecutive over the polygons of a cell, so the index keeps a
    // run of ids a cell (its polygons read from the cell itself): a key is
    // found through its cell's name (a table of cells by name) and its
    // ordinal, a polygon through an open-addressing table of ids by address
    // (4 bytes a slot, at least half the slots free). Some 8 bytes a polygon,
    // not a copy of every key in two hash maps.
    struct DisplayIdentityIndex {
        DisplayIdentityIndex() : byPolygon(*this), byKey(*this) {}
        DisplayIdentityIndex(const DisplayIdentityIndex&) = delete;
        DisplayIdentityIndex& operator=(const DisplayIdentityIndex&) = delete;

        // The polygons and the keys indexed: size() of each, count() 0 or 1.
        class PolygonIds {
        public:
            explicit PolygonIds(const DisplayIdentityIndex& index) : index_(index) {}
            std::size_t size() const { return index_.polygonCount; }
            std::size_t count(const tv::gdsii::Polygon* polygon) const { return index_.idOf(polygon) != 0 ? 1 : 0; }

        private:
            const DisplayIdentityIndex& index_;
        };
        class KeyIds {
        public:
            explicit KeyIds(const DisplayIdentityIndex& index) : index_(index) {}
            std::size_t size() const { return index_.polygonCount; }
            std::size_t count(const GdsShapeSourceKey& key) const { return index_.idOf(key) != 0 ? 1 : 0; }

        private:
            const DisplayIdentityIndex& index_;
        };
        const PolygonIds byPolygon;
        const KeyIds byKey;

        // The display id, or 0 when the polygon or key is not indexed.
        std::uint64_t idOf(const tv::gdsii::Polygon* polygon) const;
        std::uint64_t idOf(const GdsShapeSourceKey& key) const;

        static constexpr std::uint32_t kNoCell = 0xffffffffu;
        // A run of consecutive ids: the polygons of one cell.
        struct CellIds {
            std::string name;
            std::uint64_t nameHash = 0;
            std::uint64_t firstId = 0;
            std::uint64_t count = 0;
            const tv::gdsii::Cell* cell = nullptr;  // its polygons, in id order
            std::uint32_t nextOfName = kNoCell;     // another cell of the same name
        };
        std::vector<CellIds> cells;               // cells holding polygons, by rising firstId
        std::uint64_t polygonCount = 0;
        std::vector<std::uint32_t> cellTable;     // first cell of a name (position + 1); 0 is free
        std::vector<std::uint32_t> polygonTable;  // ids by address; 0 is free

        // The cell of an id (1 .. polygonCount).
        const CellIds& cellOf(std::uint64_t id) const;
        // The polygon of an id (1 .. polygonCount); null when its cell no
        // longer holds it.
        const tv::gdsii::Polygon* polygonOf(std::uint64_t id) const;
        // The first cell of the name (a position in cells), kNoCell for none;
        // the others of that name follow through nextOfName.
        std::uint32_t firstCellNamed(std::uint64_t nameHash, std::string_view name) const;
        // The id of the polygon at the ordinal with the tag in the cells of
        // one name, from `first` on; 0 when there is none.
        std::uint64_t idInCells(std::uint32_t first, std::uint64_t ordinal, tv::gdsii::Tag tag) const;
        // Where the polygon is held, or the free slot it would take.
        std::size_t polygonSlot(const tv::gdsii::Polygon* polygon) const;
        // Where the name's first cell is held, or the free slot it would take.
        std::size_t cellSlot(std::uint64_t nameHash, std::string_view name) const;
    };

    // Built with the business sidecar.
    struct SidecarIdentityIndex;

    // Called with the provisional sidecar before publication; fills the error
    // text and answers false to refuse.
    using PromotionPreparer = std::function<bool(std::shared_ptr<const LayoutBusinessSidecarV2> sidecar,
                                                 std::string& ticket, std::string& error)>;
    // Raised by a promotion preparer whose GUI side gave up waiting: the
    // staging ends as cancelled.
    struct PromotionPreparationCancelled {};

    // Calls the observer with the begin name now and the end name when the
    // scope is left, by an exception too. An empty observer hears nothing; an
    // observer must not throw.
    class StageMark {
    public:
        StageMark(const StageObserver& observer, const char* beginName, const char* endName);
        ~StageMark();
        StageMark(const StageMark&) = delete;
        StageMark& operator=(const StageMark&) = delete;

    private:
        const StageObserver& observer_;
        const char* endName_;
    };

    // Runs the constructor. Throws only what the members throw while being
    // made (a worker thread that cannot be started, exhausted memory); every
    // failure of leasing, hashing, reading and indexing stays in the reader.
    // sourcePath may be null (taken as empty).
    static std::unique_ptr<GDSReader> create(const wchar_t* sourcePath, ProgressCallbackPercents* progressCallback,
                                             StageObserver stageObserver);

    GDSReader(const wchar_t* sourcePath, ProgressCallbackPercents* progressCallback, StageObserver stageObserver);
    // Lets the worker pool run every queued task to its end first, then frees
    // the library and the members.
    ~GDSReader();
    GDSReader(const GDSReader&) = delete;
    GDSReader& operator=(const GDSReader&) = delete;

    // The callback is borrowed, never owned; null is allowed.
    void setProgressCallback(ProgressCallbackPercents* callback) { progressCallback = callback; }
    // The progress callback's cancellation answer; false without a callback.
    bool isCancelled() const;

    // Numbers every polygon of `library` and installs the index (dropping the
    // sidecar identity index). False with message set leaves both installed
    // indexes as they were; polls cancellation before every cell and polygon.
    bool buildDisplayIdentityIndex(std::string& message);

    // One row per top cell (topCellNames order). Cancellation returns the rows
    // finished so far, not valid; an empty library gives no rows, not valid.
    TopCellPreviewInfo buildTopCellPreviewInfo() const;

    // The native layout of the whole library with the business sidecar of the
    // selected root's hierarchy, parked in the reader on success (code 0) for
    // takePreparedNativeLayout; a numbered refusal otherwise (codes in
    // NativeLayoutResult.h). prepareNativeLayout derives the source identity
    // from the reader's file ("gds-reader:" + readerIdentity) and throws only
    // what the platform's path conversions throw. The build cleans the
    // library's polygons in place (GDS/PolygonLosslessAudit.h), also when it
    // is refused later. Runs on the calling thread.
    NativeLayoutResult prepareNativeLayout(const std::string& taskId, const std::string& readerIdentity,
                                           std::uint64_t generation, const std::string& rootCellName);
    NativeLayoutResult buildNativeLayout(const GdsSourceIdentity& source, const GdsTaskIdentity& task,
                                         std::uint64_t generation, const std::string& rootCellName);
    // Moves the parked layout out; null when none is parked.
    std::unique_ptr<PreparedLayoutGeometry> takePreparedNativeLayout();

    // Maps the sidecar's source keys to its local shape ids and installs the
    // index; every key must name a parsed polygon. False with message set
    // (and cancelled when that was the cause) leaves the installed index.
    bool buildSidecarIdentityIndex(std::shared_ptr<const LayoutBusinessSidecarV2> sidecar, std::string& message,
                                   bool& cancelled);

    // The preview of one root cell as a display document (source kind "gds",
    // picometres), every item in syncState; defined in GDSReaderPreview.cpp.
    DisplayDocument buildPreviewDocument(const std::string& rootCellName, ShapeSyncState syncState) const;

    // The reader's own entries into the import log, for its later steps:
    // logStage writes one line with "source_path" first, then the fields;
    // elapsed time counts from the persistence start, 0 before it.
    void logStage(const std::string& stage, double percent, const std::vector<LogField>& fields);
    // Passes percent (0..100) to the progress callback when it rose by at
    // least 0.01 since the last report (a report of 100 resets that, so a
    // later phase starting low is passed on), and writes an
    // "import.gds.progress" line on the first report, at 100, after a rise of
    // a full percent or after two seconds. Nothing while cancelled.
    void reportProgress(double percent);
    // Where the staging's steps end on its percentages: the walk, the layer
    // tables' commits, indexes and saves, the graph tables' write, the
    // record of the staged rows, then the provisional sidecar's checks up
    // to 100. Weighed by their time on real layouts (an SRAM macro of 7.7
    // million rows), so that the bar moves at about one pace.
    static constexpr double kWalkEndPercent = 46.0;
    static constexpr double kFinalizedPercent = 46.5;
    static constexpr double kGraphWrittenPercent = 69.5;
    static constexpr double kRecordedPercent = 72.5;

    // Later steps read and write these directly.
    tv::gdsii::Library library;  // empty until a read completes
    std::string sourceSha256Hex;  // 64 lower-case hex digits, empty when the lease failed
    std::set<const tv::gdsii::Cell*> visitedCellSet;
    std::set<const tv::gdsii::Cell*>* activeVisitedCells = &visitedCellSet;
    std::mutex traversalMutex;  // guards the visited-cell sets
    GdsReaderWorkerPool workerPool;
    double lastReportedPercent = 0.0;  // last percent given to the callback
    // The current group's walk: its units (polygon occurrences and references
    // without a cell) and how many are done, shown from walkProgressBase
    // over walkProgressSpan percent.
    std::uint64_t walkUnitsTotal = 0;
    std::uint64_t walkUnitsDone = 0;
    double walkProgressBase = 0.0;
    double walkProgressSpan = 0.0;
    // The percentages the graph tables' write of the current group goes
    // through (writeGroupDatabase).
    double graphWriteFrom = 0.0;
    double graphWriteTo = 100.0;
    double lastLoggedPercent = -1.0;   // last percent logged; negative: never
    bool persistenceStarted = false;
    bool writesFinalized = false;
    bool deferSpatialIndex = false;  // TARVELO_GDS_DEFER_SPATIAL_INDEX, read by the constructor
    std::int64_t persistenceStartNs = 0;  // monotonic clock
    std::int64_t lastLogTimeNs = 0;       // monotonic time of the last progress line
    std::atomic<bool> failed{false};      // raised by exchange on any fatal failure
    std::atomic<std::int64_t> visitedCellCount{0};
    std::atomic<std::int64_t> shapeSeenCount{0};
    std::atomic<std::int64_t> layerWriterMs{0};
    std::shared_ptr<const DisplayIdentityIndex> displayIdentityIndex;
    std::shared_ptr<const SidecarIdentityIndex> sidecarIdentityIndex;
    std::string lastError;  // the first fatal failure
    // The stream reader's outcome (tv::gdsii::GdsReadCode, 8 for an exception
    // caught around the read) and its text; 0 and empty for a clean read.
    int readErrorCode = 0;
    std::string readErrorMessage;
    std::set<std::string> transactionDatabases;
    bool severalTopCells = false;
    std::string currentDatabaseName;
    std::unique_ptr<PreparedLayoutGeometry> preparedNativeLayout;  // parked by the native build
    std::shared_ptr<const LayoutBusinessSidecarV2> nativeSidecar;
    std::shared_ptr<const LayoutBusinessSidecarV2> provisionalBusinessSidecar;  // read through provisionalSidecar()
    std::shared_ptr<const LayoutBusinessSidecarV2> boundSidecar;
    PromotionPreparer promotionPreparer;
    ProgressCallbackPercents* progressCallback = nullptr;
    StageObserver stageObserver;
    // Taken in this order, never two at once: the layer writers, the progress
    // statistics, the display-row bindings, the shape-source rows.
    std::mutex layerWritersMutex;
    std::mutex statisticsMutex;
    std::mutex bindingsMutex;
    std::mutex shapeSourceRowsMutex;
    std::wstring sourcePath;  // exactly as passed to the constructor
    std::string databaseStem;  // see setDatabaseStem

    // ---- Flattening: publish groups, traversal, layer-table writers and the
    // finalization of their writes. All of it runs on the persistence thread;
    // only the point transforms of polygon tasks run on the worker pool.

    // A polygon task's result: the transformed copy (null when the task saw
    // cancellation) and where its row goes.
    struct GdsPolygonSaveRequest {
        std::unique_ptr<tv::gdsii::Polygon> polygon;
        GdsLayerKey layerKey;
        SharedText topCellName;
        SharedText sourceCellName;
        SharedText instancePath;
        std::uint64_t sourceShapeOrdinal = 0;
        std::uint64_t displayId = 0;
        std::int64_t transformElapsedMs = 0;
    };

    // Replaces publishGroups (at most one group: the root of the native
    // build's sidecar, else the library's only top cell) and sets severalTopCells.
    void buildPublishGroups();
    // Makes the group current: its database for the writers, its visited set.
    void beginPublishGroup(GdsPublishGroup& group);
    // Flattens the root of every publish group, building the groups first
    // when there are none.
    void traverseGroups();
    void traverseCell(const tv::gdsii::Cell* cell, const GdsOccurrenceTransform& transform,
                      const std::string& topCellName, const std::string& tableBase, const std::string& instancePath,
                      std::set<const tv::gdsii::Cell*> ancestors);
    // One more unit of the group's walk done (a polygon occurrence written
    // or a reference without a cell): its share of the walk's percentages.
    void reportWalkUnit();
    // The display id stored both for the polygon object and for its source
    // key; 0 when either is missing or they differ.
    std::uint64_t lookupDisplayId(const std::string& sourceCellName, std::uint64_t ordinal,
                                  const tv::gdsii::Polygon* polygon) const;
    // Transforms the task's polygon; runs on a worker thread.
    static GdsPolygonSaveRequest runPolygonTask(GdsPolygonTask& task);

    // The writer of one key, made on first use in the current database;
    // the first writer of a database saves it and opens its transaction.
    TarveloShapes* layerTableWriter(const std::string& tableBase, std::int32_t layer, std::int32_t datatype);
    // Writes one transformed polygon (micrometres) as a point, line or area
    // row; true when the row was written.
    bool savePolygon(TarveloShapes* writer, const tv::gdsii::Polygon& polygon, const GdsLayerKey& layerKey,
                     const SharedText& topCellName, const SharedText& sourceCellName, const SharedText& instancePath,
                     std::uint64_t sourceShapeOrdinal, std::uint64_t displayId, GdsPolygonWriteStats& stats);
    // One shared text per distinct name (cells, tables, top cells) for the
    // rows of this run; under shapeSourceRowsMutex.
    SharedText internText(const std::string& text);
    // The local shape id of the key in the native sidecar; empty when not
    // found or 0.
    std::optional<std::int64_t> lookupSidecarShapeId(const GdsShapeSourceKey& key) const;
    void recordShapeProgress(const std::string& shapeType, const std::string& polygonType, const std::string& item,
                             std::int64_t transformMs, const GdsPolygonWriteStats& stats);
    void recordWriteProgress(TarveloShapes* writer, const GdsLayerKey& layerKey, const GdsPolygonWriteStats& stats);

    // Commits (or, after a failure or cancellation, rolls back) every writer,
    // builds deferred spatial indexes, saves each database once and frees
    // the writers. finalizeGroupWrites is the normal end of a group;
    // finalizeWrites runs once per reader, for aborted runs and destruction.
    void finalizeGroupWrites(std::size_t groupIndex);
    void finalizeWrites();

    std::vector<GdsPublishGroup> publishGroups;
    std::map<GdsLayerKey, std::unique_ptr<TarveloShapes>> layerWriters;  // under layerWritersMutex
    // Spatial indexes built aside after the walk, written by the graph
    // tables' transaction of the staged file (writeGroupDatabase).
    std::shared_ptr<HeldIndexesAside> indexesAside;
    std::vector<IngestDisplayRowBinding> displayRowBindings;              // under bindingsMutex
    std::vector<GdsShapeSourceRow> shapeSourceRows;                       // under shapeSourceRowsMutex
    std::unordered_map<std::string, SharedText> internedTexts;            // under shapeSourceRowsMutex
    std::map<std::string, GdsShapeProgressAggregate> shapeProgressStats;  // under statisticsMutex
    std::map<GdsLayerKey, GdsWriteProgressAggregate> writeProgressStats;  // under statisticsMutex
    // ---- end of flattening

    // Graph database and staging (GDSReaderGraphDatabase.cpp, GDSReaderStaging.cpp).
    //
    // Adds the hierarchy tables, the sidecar rows and the catalog to the
    // group's database file once its shape tables are saved; true only when
    // both transactions committed and the file closed cleanly.
    bool writeGroupDatabase(const GdsPublishGroup& group);
    std::size_t publishGroupCount() const { return publishGroups.size(); }
    // Stages every publish group into <db>/.gds-staging/<taskId>/target-<i>.db
    // and validates the rows against the business sidecar; at most once until
    // resetPersistence. Failures and cancellation are in the status.
    GdsStagingResult persistStaging(const std::string& taskId);
    // The run-once write of the publish groups; reports through `failed`.
    void persist();
    void setPromotionPreparer(PromotionPreparer preparer) { promotionPreparer = std::move(preparer); }
    // The stem of the databases the publication writes, in place of the
    // source file's (a new name the user chose over an existing database);
    // empty restores the source file's.
    void setDatabaseStem(std::string stem) { databaseStem = std::move(stem); }
    std::shared_ptr<const LayoutBusinessSidecarV2> provisionalSidecar() const { return provisionalBusinessSidecar; }
    // The provisional sidecar confirmed for the publish task, which also
    // becomes the bound sidecar.
    // progress, when given, hears how far the confirmation got (0..1).
    SidecarResult checkProvisionalBinding(const std::string& publishIdentity,
                                          const std::function<void(double)>& progress = {});
    // Re-arms the reader for another staging; false, with nothing changed,
    // while layer-table writers are open.
    bool resetPersistence();
    std::vector<IngestDisplayRowBinding> rowBindings();
};
