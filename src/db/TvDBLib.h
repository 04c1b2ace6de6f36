#pragma once

// The store of one shape table of one database, working on the database's
// shared in-memory copy (TvDBMemory). The table object TarveloShapes owns it;
// the cutting passes are members of it and use its connection, statement
// slots, parameters and progress callback.
//
// 1. Construction checks the names, acquires the copy (one reference, held
//    until destruction) and makes the table unless it exists. A table name
//    that is not a plain SQL identifier, or a database name that cannot be a
//    file name when the default path is used, is refused with TarveloErr 3
//    thrown; acquire's own exceptions (36, 8, a plain SQLite code) pass
//    through. No reference is held after a failed construction.
// 2. Every store of one file shares one connection: a transaction begun
//    through one store encloses every other store's statements until it
//    ends, and no second store can begin one meanwhile (34).
// 3. A failed insert inside the store's own transaction rolls that whole
//    transaction back; writers treat any non-zero insert code as the loss of
//    everything since the begin. A commit that fails is rolled back too.
// 4. Each insert reads its row id from its own statement (RETURNING), so
//    stores of one file may insert from different threads.
// 5. Changes reach the file only through save(); the last holder of the copy
//    to go drops what was not saved.
// Lock order: mutex, then the registry lock; mutex, then metricsMutex, the
// profiler's file lock, the logger. Reads, counts, transactions and the area
// repair take no store mutex: the owner uses a store from one thread at a time.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cutgeometry/CutParameters.h"
#include "db/CuttingPages.h"
#include "db/PolygonInsertMetrics.h"
#include "db/ProgressCallback.h"
#include "db/SpatialIndexFill.h"
#include "geoformat/GeometryText.h"
#include "geoformat/SpatialiteBlob.h"
#include "shapes/TvCurves.h"
#include "shapes/TvShape.h"
#include "utils/SqliteStatement.h"

struct sqlite3;
struct sqlite3_stmt;
struct WorkAreaRow;
class WorkAreaSource;
class OrgRowBatch;
class RequestSourceFacts;
class FragmentInsertBatch;
class FinishedFragmentValues;

// A rectangle in pm. As a query rectangle it is half-open like every
// ShapeBox; as the result of TvDBLib::bounds its maxima are inclusive.
using ShapeRect = ShapeBox;

struct TvDBLibOptions {
    std::string databasePath;  // empty: "<database name>.db" in the "db" folder of the data root
    bool blobGeometry = false;  // as for the blob constructor
    // The file is held directly, not through a shared in-memory copy
    // (TvDBMemory rule 5): only for a file no one else opens meanwhile.
    // Its commits are not synced; its owner syncs the file's last commit.
    bool directFile = false;
    // The table is known to be there, made or found by another object of the
    // same copy: the object then asks nothing of the connection, which a drop
    // after a cancel may hold for most of a second.
    bool tableKnown = false;
};

struct TvDBLibStatistics {
    std::string databaseName;
    std::string tableName;
    std::uint64_t insertCount = 0;          // successful counted inserts
    std::uint64_t beginCount = 0;
    std::uint64_t commitCount = 0;          // commits that succeeded
    std::uint64_t rollbackCount = 0;        // rollbacks that succeeded, after failed inserts and commits too
    std::uint64_t prepareCount = 0;         // cached statements prepared
    std::uint64_t statementReuseCount = 0;  // cached statements found prepared
    std::uint64_t insertElapsedMs = 0;      // spent in counted inserts
    bool transactionOpen = false;           // live only in the snapshot of statistics()
    bool wroteInTransaction = false;        // a counted insert succeeded inside a transaction
};

// Spatial indexes being built aside (TvDBLib::takeHeldIndexesAside).
// Destroying it waits for the building thread and drops what it built.
class HeldIndexesAside {
public:
    struct Index;
    explicit HeldIndexesAside(std::vector<Index> indexes);
    ~HeldIndexesAside();
    HeldIndexesAside(const HeldIndexesAside&) = delete;
    HeldIndexesAside& operator=(const HeldIndexesAside&) = delete;
    // Waits for the building, then writes every index into the file through
    // the connection, inside the caller's transaction, before its commit:
    // the built nodes, row ids and parents over the still empty index, or,
    // for an index that could not be built aside, its entries one by one
    // through the index itself. False when a write failed (the caller then
    // rolls back).
    bool write(sqlite3* file);

private:
    void wait();
    std::vector<Index> indexes_;
    std::thread builder_;
};

class TvDBLib {
public:
    TvDBLib(const std::string& databaseName, const std::string& tableName, const TvDBLibOptions& options);
    TvDBLib(const std::string& databaseName, const std::string& tableName);
    // blobGeometry: the table gets a plain BLOB geometry column, registered
    // later by recoverGeometry (bulk writers).
    TvDBLib(const std::string& databaseName, const std::string& tableName, bool blobGeometry);
    // Neither commits nor rolls back: a transaction left open stays open on
    // the shared connection, or ends with the copy.
    ~TvDBLib();
    TvDBLib(const TvDBLib&) = delete;
    TvDBLib& operator=(const TvDBLib&) = delete;

    // Acquires the copy (once) and makes the table; a failure to make it is
    // logged and the store stays usable.
    void createLayer(const std::string& table);

    // 0, or 34 when there is no connection or any transaction is open on it.
    int beginTransaction();
    // 0 when the store has no transaction open or the commit succeeded; 34
    // when COMMIT failed, after which the transaction is rolled back.
    int commit();
    // 0 when the store has no transaction open or the rollback succeeded; 34
    // when ROLLBACK failed (the transaction then stays open on the connection).
    int rollback();

    // Writes the whole database (every table) to its file; throws what
    // TvDBMemory::saveToDisk throws.
    void save();
    void flushInsertMetrics();

    // Drops the table and every scratch table the cutting passes make from
    // its name, with their SpatiaLite registrations, and makes the table
    // again. dropTablesNamed does the same for another name (a cut's final
    // table) and always makes the standard table, whose spatial index step 16
    // adds (CreateFinalTable); a name that is not an identifier drops nothing.
    void dropLayerTables();
    void dropTablesNamed(const std::string& name);

    // Registers the geometry column of a blob table and builds its index: 0,
    // 10 or 11.
    int recoverGeometry();

    // Bulk loading (TvDBLibBulkLoad.cpp), for a writer that fills the table
    // inside one transaction it holds open and commits or rolls back whole.
    // beginBulkLoad sets SpatiaLite's per-row insert triggers of the table
    // aside (a table without exactly those, a blob table for one, is left as
    // it is); meanwhile every insert of this store enters its row into the
    // spatial index itself, as the trigger would have. finishBulkLoad stamps
    // the insert time and makes the triggers again; it must run before the
    // commit (a rollback restores them by itself). 0, or 15 when a statement
    // failed; after a failure the caller must roll back.
    int beginBulkLoad();
    int finishBulkLoad();
    // Takes the held-back index entries of the stores' tables whose spatial
    // index in the file is still empty (stores holding their file directly,
    // before their finishBulkLoad) and builds each such index on a thread
    // of its own, in a private in-memory database, while the caller goes
    // on; HeldIndexesAside::write puts the nodes into the file. The same
    // entries go in in the same order from the same empty tree, so the index
    // is node for node the one the entries would have made in the file. A
    // table that cannot be taken keeps its entries for finishBulkLoad. Null
    // when nothing was taken.
    static std::shared_ptr<HeldIndexesAside> takeHeldIndexesAside(const std::vector<TvDBLib*>& stores);
    // A closed ring proven simple (isSimpleRing) as one "Polygon" row, its
    // geometry blob built from the points (polygonGeometryBlob), never
    // through text; the same row the text insert makes of the ring. 0, 15,
    // or 36 when the calling thread is cancelled.
    int insertSimpleRing(const std::vector<ShapePoint>& ring, double dose, const std::string& extra,
                         std::int64_t& id);

    // Rows whose geometry meets the half-open box; 0 when the query fails.
    std::int64_t countIntersecting(const ShapeBox& box);
    // 0, 12, 13, 14, or 36 when cancelled; out changes only on 0.
    int countRows(std::int64_t& out);

    // The polygons of the valid form of one closed contour, appended to
    // results. Returns the code of normalizeAreaGeometry (logged when not 0):
    // without profiling, polygons found before a failure stay in results;
    // with profiling, a failed union appends nothing.
    int UnionPolygonsBySql(const std::vector<ShapePoint>& contour, std::vector<std::string>& results);

    void setProgressCallback(ProgressCallback* callback) { progressCallback = callback; }
    // Destroys the shapes of the cursor page (never the end marker).
    void clearPage();
    TvDBLibStatistics statistics();

    // The cached-statement rule of the polygon insert: a statement already in
    // the slot is reused; otherwise the text is prepared into it. False, with
    // the slot null, when the prepare fails. Called under mutex.
    bool prepareCachedStatement(sqlite3_stmt*& slot, const std::string& sql, PolygonInsertTiming& timing,
                                bool profiling);

    // Inserts: one row per shape (per polygon for areas). 0 or 15, plus the
    // area repair codes for insertPolygonShape. On success id holds the new
    // row id and the shape carries it; an area keeps the id of its last row.
    int insertPoint(TvPointInterface& shape, std::int64_t& id);
    int insertPolygonLine(TvPolygonLineInterface& shape, std::int64_t& id);
    int insertPolygonShape(TvPolygonInterface& shape, std::int64_t& id);
    int insertCircle(TvCircleInterface& shape, std::int64_t& id);
    int insertEllipse(TvEllipseInterface& shape, std::int64_t& id);
    int insertRing(TvRingInterface& shape, std::int64_t& id);
    int insertRingArc(TvRingArcInterface& shape, std::int64_t& id);
    int insertSector(TvSectorInterface& shape, std::int64_t& id);
    // One POLYGON (or MULTIPOLYGON) text: bound as WKB unless switched off or
    // the text cannot be encoded, else as text. Text SpatiaLite cannot read
    // writes no row and gives 15.
    int insertPolygon(const std::string& text, double dose, const std::string& extra, std::int64_t& id);

    // Rows and spatial look-ups (TvDBLibRows.cpp). A row that cannot be
    // decoded counts as absent; the first one of a store is logged.
    //
    // The shape of the row, owned by the caller; null when there is no such
    // row, the query fails or the row cannot be decoded.
    std::unique_ptr<TvShapeInterface> shapeById(std::int64_t id);
    // Ids of the rows whose geometry lies inside, respectively meets, the
    // half-open rect. Both scan every row (no spatial index). A failed query
    // gives an empty set, like no match.
    std::set<std::int64_t> idsContainedIn(const ShapeRect& rect);
    std::set<std::int64_t> idsIntersecting(const ShapeRect& rect);
    // Smallest box (inclusive maxima) of the rows, circles by centre and
    // rounded-up radius. Preset to the work area of cutParameters; each field
    // keeps the preset when the table is empty or the value cannot be read.
    void bounds(ShapeRect& out);

    // Cursors (TvDBLibCursors.cpp): one iteration at a time per store, in
    // ascending row id, pages of batchSize rows keyed on the id. Shapes
    // belong to the page and live until the next page, setViewBound or the
    // store's end; every iteration ends with TvInvalid. A failed page query
    // ends the iteration as an empty table would.
    TvShapeInterface* firstShape();
    TvShapeInterface* nextShape();
    // The same over the rows whose geometry meets viewBound.
    TvShapeInterface* firstShapeInView();
    TvShapeInterface* nextShapeInView();
    // Replace page with the decodable rows above lastId. Rows that decode to
    // nothing are passed over, so they never end an iteration early.
    void fetchPage();
    void fetchViewPage();
    // Stores the box unchecked and restarts the cursor.
    void setViewBound(const ShapeBox& box);

    // One row's dose (and extra text), then the whole database saved. No
    // store transaction, no lock. A failed save is logged and, by
    // updateDoseAndExtra, answered false; nothing is thrown.
    void updateDose(std::int64_t id, double dose);
    // True when exactly one row changed and the save succeeded.
    bool updateDoseAndExtra(std::int64_t id, double dose, const std::string& extra);
    // save() as a code: 0, or what the save threw (36 when cancelled, the
    // SQLite code when the file could not be opened or written); a failure
    // is logged.
    int trySave();

    // Area repair on this store's connection (AreaGeometryRepair.h).
    int normalizeAreaGeometry(const std::string& text, std::vector<std::string>& list);
    int collectPolygons(const std::string& text, std::vector<std::string>& list);
    int splitMultiPolygonText(const std::string& text, std::vector<std::string>& list);
    std::int32_t numGeometries(const std::string& text);

    // Cutting passes. Each takes the name t of the cut's final table (a valid
    // identifier: it goes into the SQL unquoted after the scratch prefixes),
    // returns a TarveloErr code and first answers 36 when the thread's job is
    // cancelled. None opens a transaction or removes what it wrote; the
    // converter drops the scratch tables of a cut that does not finish.
    //
    // Scratch tables (TvDBLibScratchTables.cpp). A table that exists already
    // makes its creating pass fail with the pass's code.
    int CreateTableIndependent(const std::string& t);       // step 3: 18
    int addSmallCircleColumn(const std::string& t);         // step 6: 21
    int CreateTableMainFieldShapes(const std::string& t);   // step 7: 24
    int createSubFieldShapesTable(const std::string& t);    // 26
    // Step 8: the sub-field table (26), its insert prepared into
    // subFieldInsertStatement (30 when it does not prepare), then every page
    // of mainfieldshapes_<t> cut by cutSubFieldPage; the page reader's and the
    // split's codes pass through. The slot holds what it held before
    // afterwards; pieces inserted before a failure stay.
    int CreateTableSubFieldShapes(const std::string& t);
    int CreateTableReverseField(const std::string& t);      // step 9: 27
    // Step 12: createShapeTable's code (0 also when t exists); a table made
    // here gets its spatial index at the end of step 16 (UpdateSubFiledNum,
    // which then answers createSpatialIndex's code).
    int CreateFinalTable(const std::string& t);

    // Sub-field splitting (TvDBLibSubFields.cpp): every row becomes one row of
    // subfieldshapes_<t> per cell an area touches (all its parts in the cell
    // as rings of one POLYGON), one per line piece per cell, and points as
    // they are. Inserts go through subFieldInsertStatement, which the step
    // driver prepares. Codes: 29 an unhandled geometry kind (MULTIPOINT
    // included) or an empty piece, 30 a failed insert, 12 or 14 a MULTIPOLYGON
    // whose members cannot be fetched, 36 cancelled (tested before every row,
    // segment, cell and piece). Coordinate texts that are no numbers throw
    // what parseWktCoordinates throws.
    int cutSubFieldPage(const std::string& t, const std::vector<std::vector<std::string>>& rows);
    // The page as step 8 reads it: a row whose blob holds plain integer
    // coordinates (no collection) is cut from the blob, any other row from
    // the text SpatiaLite writes for it.
    int cutSubFieldPage(const std::string& t, const std::vector<CuttingBlobRow>& rows, CuttingPageReader& reader);
    int cutRowIntoSubFields(const std::string& t, const std::string& geometry, const std::string& orgID);
    int cutGeometryIntoSubFields(const std::string& t, const BlobGeometry& geometry, const std::string& orgID);
    int cutSegmentsIntoSubFields(const std::string& t, const Paths64& segments, const std::string& orgID);
    int cutAreaIntoSubFields(const std::string& t, const Paths64& area, const std::string& orgID);
    int cutSegmentIntoSubFields(const std::string& t, const Path64& segment, const std::string& orgID);
    // As cutAreaIntoSubFields, but each piece (a hole's ring too) is a row.
    int cutCollectionAreaIntoSubFields(const std::string& t, const Paths64& area, const std::string& orgID);
    int insertSubFieldPieces(const std::string& t, const Paths64& pieces, const std::string& orgID, bool closed);
    // orgID "" or "NULL" is stored as NULL; any other text that is not one
    // whole decimal integer is refused with 30.
    int insertSubFieldShape(const std::string& t, const std::string& geometry, const std::string& orgID);
    // The same with SpatiaLite's blob: subFieldInsertStatement takes the
    // geometry as kFragmentGeometrySql does.
    int insertSubFieldShape(const std::string& t, const std::vector<std::uint8_t>& geometry, const std::string& orgID);
    // The code of a row handed to step 8's batch: 0, 36 when the cancel held
    // it back, 30.
    int batchedSubFieldShape(bool added) const;
    // The grid cells, as subFieldCellsCovering gives them, of an area with all
    // its rings and of one line.
    Paths64 subFieldCellsForPaths(const Paths64& paths) const;
    Paths64 subFieldCellsForPath(const Path64& path) const;

    // Work-area clipping, step 1 (TvDBLibWorkArea.cpp): every row of the
    // source table (read through source when given, else through the store's
    // connection, in id pages) becomes its pieces inside the work area in
    // org_<t>. Codes: 17 org_<t> exists or a piece is refused, 3 a bad count,
    // page, row, dose or page id, the codes of the page, containment, clip
    // and repair queries, 29 a row without geometry to clip, 36 cancelled.
    // Circle centres and radii that hold no number, and bad sectors, throw.
    // Every value reaches org_<t> through one prepared, bound insert.
    //
    // Only the rows whose boxes in the source's R*Tree meet the work area, and
    // the curves (cut along the outline their centre and radii draw), are
    // read, unless the table has no spatial index or some row could end the
    // pass on its own (WorkAreaSource::anyRowMayFail): then every row is, in
    // id order. A row whose blob holds plain integers and whose pieces are
    // plain (a simple ring, a segment or a point inside the clip box or apart
    // from it) is copied from the blob; every other row goes through the
    // SpatiaLite queries on its text, as before.
    int InterSectionWithMainField(const std::string& t, sqlite3* source);
    // The box clipToBox draws for the work area, its edges included.
    ShapeBox clipBox() const;
    // count paces the percent; the log line names tableRows, the table's row
    // count, whatever part of the table is read.
    void reportWorkAreaProgress(std::uint64_t done, std::uint64_t pageRows, std::uint64_t count,
                                std::uint64_t tableRows);
    int copyRowsMeetingWorkArea(const std::string& t, const std::vector<std::int64_t>& ids, WorkAreaSource& rows,
                                sqlite3* source, double doseLimit);
    int copySourceRows(const std::string& t, std::vector<WorkAreaRow>& rows, WorkAreaSource& reader);
    // True when the row was copied here (code then holds the outcome); false
    // when it needs the queries.
    bool copySourceRowDirectly(const std::string& t, const WorkAreaRow& row, int& code);
    // "WHERE id > lastId" unless first; the code of queryRows.
    int readSourcePage(std::int64_t lastId, std::vector<std::vector<std::string>>& rows, sqlite3* source, bool first);
    int insertOrgRows(const std::string& t, const std::vector<std::vector<std::string>>& rows);
    // Through orgInsertStatement, which InterSectionWithMainField prepares
    // (12 when it is empty).
    int copySourceRowToOrg(const std::string& t, const std::vector<std::string>& row);
    // Empties a clipped piece of a shape of the given dimension (0 points,
    // 1 lines, 2 areas; below 0 any) that is of another one, and keeps only
    // the parts of that dimension of a collection; the code of that query.
    int keepOwnDimension(int dimension, std::string& piece);
    // One org_<t> row: orgID, type, the source row's dose to extra and the
    // geometry (blob, else text); through orgBatch while the step runs, else
    // through orgInsertStatement. 0, or 17 when it could not be written.
    int insertOrgRow(std::int64_t orgID, const std::string& type, const std::vector<std::string>& row,
                     const std::uint8_t* geometry, std::size_t bytes, bool blob);
    // The texts of text inside box (half-open), lines as single segments;
    // other kinds exactly as SpatiaLite answers. 0, 12, 13, 36.
    int clipToBox(const std::string& text, const ShapeBox& box, std::vector<std::string>& list);
    // The work area of cutParameters as a half-open box.
    ShapeBox workArea() const;

    // Small circles, steps 6, 10 and 14 (TvDBLibSmallCircles.cpp). The pages
    // go by org.id: each reads the rows after afterId, in id order. Codes: 21 the column, 23 a mark, 31 an
    // insert, the page reader's codes (12, 13, 36), 36 cancelled. A Circle
    // row whose centre or radius holds no number throws.
    int UpdateTableIndependent(const std::string& t);
    // Rows: id, geometry text, type, centerX, centerY, radius1.
    int readCircleCandidates(const std::string& t, std::int64_t afterId, std::vector<std::vector<std::string>>& rows);
    int markSmallCircles(const std::string& t, const std::vector<std::vector<std::string>>& rows);
    int markSmallCircle(const std::string& table, const std::string& id);
    // The closed outline's box lies in the cell of its first vertex, edges
    // included.
    bool isInsideOneSubField(const std::vector<ShapePoint>& outline) const;
    // Rows: id, geometry text, centerX, centerY, radius1, radius2 ("" for a
    // circle).
    int readSmallCircles(const std::string& t, std::int64_t afterId, std::vector<std::vector<std::string>>& rows);
    int MergeSmallCircleToNewShapes(const std::string& t);
    // Through smallCircleInsertStatement, prepared by the step (12 when
    // empty).
    int insertSmallCircleRows(const std::string& t, const std::vector<std::vector<std::string>>& rows);
    int insertSmallCircleShape(const std::string& t, const std::vector<std::string>& row);
    int MergeSmallCircleToSubField(const std::string& t);
    int insertSmallCircleOutlineRows(const std::string& t, const std::vector<std::vector<std::string>>& rows);
    int insertSmallCircleOutline(const std::string& t, const std::vector<std::string>& row);

    // Trapezoid decomposition, step 13 (TvDBLibTrapezoids.cpp): every piece
    // of subfieldshapes_<t> (reversefieldshapes_<t> under reverse tone)
    // becomes rows of t: points as they are, lines as segments, areas as
    // triangles and convex quadrilaterals (a piece the last level cannot make
    // simple is logged and written as it is). Fragments go through
    // fragmentInsertStatement, which the step prepares. Codes: 31 the insert
    // (also an orgID that is not a whole number), 29 a MULTIPOLYGON, MULTIPOINT,
    // GEOMETRYCOLLECTION or unknown row, the page reader's codes, 36.
    int TrapezoidalCutting(const std::string& t);
    // A row whose blob holds plain integer coordinates is cut from the blob;
    // any other row from the text SpatiaLite writes for it, as before.
    int cutShapePage(const std::string& t, const std::vector<CuttingBlobRow>& rows, CuttingPageReader& reader,
                     std::uint64_t done, std::uint64_t total);
    int cutShapeRow(const std::string& t, const std::string& text, const std::string& orgID);
    int cutShapeGeometry(const std::string& t, const BlobGeometry& geometry, const std::string& orgID);
    int writeSegmentFragments(const std::string& t, const Paths64& segments, const std::string& orgID);
    int cutPolygonIntoStrips(const std::string& t, const Paths64& rings, const std::string& text,
                             const std::string& orgID);
    int decomposeSlabPieces(const std::string& t, const Paths64& pieces, const std::string& orgID);
    int decomposeStripPieces(const std::string& t, const Path64& piece, const std::string& orgID);
    int trapezoidDecompose(const std::string& t, const Path64& piece, const std::string& orgID);
    // fragmentInsertStatement takes the geometry as kFragmentGeometrySql
    // does: text for GeomFromText, or SpatiaLite's blob as it is.
    int insertTypedShape(const std::string& t, const std::string& geometry, const std::string& orgID,
                         const std::string& type);
    int insertTypedShape(const std::string& t, const std::vector<std::uint8_t>& geometry, const std::string& orgID,
                         const std::string& type);
    // readCuttingPage of subfieldshapes_<t> with batchSize rows.
    int readSubFieldPage(const std::string& t, std::optional<std::int64_t>& lastId,
                         std::vector<std::vector<std::string>>& rows);
    // querySqlOneResult's code; on 0 count holds the leading digits (0 for none).
    int countSubFieldShapes(const std::string& t, std::uint64_t& count);
    int countReverseFieldShapes(const std::string& t, std::uint64_t& count);

    // Reverse tone, step 11 (TvDBLibReverseTone.cpp): per sub field over the
    // bounds of the pieces, its rectangle less every piece touching it, into
    // reversefieldshapes_<t> with orgID 1. Codes: 12, 13, 14 (a query or a
    // MULTIPOLYGON member that cannot be read), 31 an insert, 36.
    int ReverseSubFieldShapes(const std::string& t);
    // Never fails: anything unreadable keeps the work area's value.
    void subFieldBounds(const std::string& t, ShapeBox& bounds);
    std::vector<ShapeBox> subFieldCells(const ShapeBox& bounds) const;
    int reverseOneSubField(const std::string& t, const ShapeBox& cell);
    int subFieldShapeTexts(const std::string& t, const ShapeBox& cell, std::vector<std::string>& list);
    // On failure the areas are left as they were.
    int subtractFromAreas(const std::string& t, const ShapeBox& cell, const std::string& piece,
                          std::vector<std::string>& areas);
    int insertReversedAreas(const std::string& t, const std::vector<std::string>& areas, const std::string& orgID);

    // Steps 15 and 16 (TvDBLibFinalTable.cpp): dose, extra and orgID from
    // org_<t> (32), the sub-field numbers xNum and yNum (33, with the SQL and
    // "failed err :" and the code on standard output).
    int UpdateNewShapes(const std::string& t);
    int UpdateSubFiledNum(const std::string& t);

    // Overlap pairs and merged groups, steps 2, 4 and 5 (TvDBLibOverlaps.cpp).
    // The converter clears mergeIntersectingShapes, so a cut only makes the
    // empty tables.
    int CreateTableInterSections(const std::string& t);  // 16
    int CreateTableMergeGroups(const std::string& t);    // 19
    int CreateTableMergedShapes(const std::string& t);   // 20
    int countOrgRows(const std::string& t, std::uint64_t& count);
    // pairs appended; lastIdOut the page's last id, pageCount its rows.
    int intersectionPairPage(const std::string& t, const std::optional<std::int64_t>& lastId,
                             std::vector<std::pair<std::string, std::string>>& pairs,
                             std::optional<std::int64_t>& lastIdOut, std::uint64_t& pageCount);
    int insertIntersection(const std::string& t, const std::string& id1, const std::string& id2);
    int insertIntersectionRows(const std::string& t, const std::vector<std::pair<std::string, std::string>>& pairs);
    int mergedGroupPage(const std::string& t, int firstGroupID, std::vector<std::vector<std::string>>& rows);
    int insertMergedShapes(const std::string& t, const std::vector<std::vector<std::string>>& rows);

    // Geometry queries of the passes (TvDBLibGeometrySql.cpp); texts are bound,
    // never spliced into the SQL.
    // contained = ST_Contains(box as given, text) read as an integer, not 0
    // (SpatiaLite's -1 for an invalid geometry counts as contained). Else the
    // code of querySqlOneResult (12, 13, 14), logged at ERROR, contained
    // untouched.
    int CheckContains(const ShapeBox& box, const std::string& text, bool& contained);
    // Appends the text of a minus b unless SpatiaLite answers NULL (an
    // unreadable text included). The code of queryColumn: 0, 12, 13, 36.
    int geometryDifference(const std::string& a, const std::string& b, std::vector<std::string>& out);

    // Members, in the order the cutting passes and readers rely on.
    bool transactionOpen = false;  // a transaction begun by this store is open
    ShapeBox viewBound;            // of the view cursor; undefined until set
    std::string databaseName;
    std::string tableName;
    std::string databasePath;  // key of the shared copy
    // Guards the statements and counters across inserts of several threads.
    std::mutex mutex;
    sqlite3* connection = nullptr;  // the copy's connection; borrowed
    sqlite3_stmt* polygonWktInsertStatement = nullptr;
    sqlite3_stmt* polygonWkbInsertStatement = nullptr;
    sqlite3_stmt* polygonBlobInsertStatement = nullptr;  // blob tables: the stored geometry bound as is
    // Held by the sub-field and trapezoid passes for the length of a pass.
    sqlite3_stmt* subFieldInsertStatement = nullptr;
    sqlite3_stmt* fragmentInsertStatement = nullptr;
    // Step 13's rows, many to a statement, while the step runs on blobs;
    // step 8's likewise, each row written only while the cancel is not up.
    FragmentInsertBatch* fragmentBatch = nullptr;
    FragmentInsertBatch* subFieldBatch = nullptr;
    sqlite3_stmt* orgInsertStatement = nullptr;          // step 1
    // Step 1's rows, many to a statement, while the step runs.
    OrgRowBatch* orgBatch = nullptr;
    std::string finalTableAwaitingIndex;  // made by step 12, indexed by step 16
    // Numbered by step 15 in the same pass as its doses; step 16 then only
    // indexes it.
    std::string finalTableNumbered;
    // Step 13 wrote the rows of this table up to this row id with what steps
    // 15 and 16 would give them: those steps take only the rows after it.
    std::string finalTableFinished;
    std::int64_t finalTableFinishedThrough = 0;
    // The index entries of those rows, ids 1 to its size, when they are all
    // of them: step 16 reads only the rows after.
    std::vector<KnownBox> finalTableFinishedBoxes;
    FinishedFragmentValues* finishedValues = nullptr;  // step 13's, while it writes such rows
    // Steps 1, 8 and 13 take a row from its stored blob, and step 11 hands
    // SpatiaLite blobs, where that gives what SpatiaLite's text and queries
    // give; false sends every row the text way, the reference the blob
    // reading is held to.
    bool readBlobs = true;
    // Set by a cut whose request keeps the source unchanged for all its
    // tasks: step 1 then asks its whole-table questions once per request.
    std::shared_ptr<RequestSourceFacts> requestSourceFacts;
    sqlite3_stmt* smallCircleInsertStatement = nullptr;  // steps 10 and 14
    bool blobGeometry = false;
    bool directFile = false;  // TvDBLibOptions::directFile
    // A table's bulk load, shared by every writer of the table on the
    // connection (the GDS import makes one per layer and datatype): the
    // triggers set aside by the first, as their text in the order they were
    // made, come back when the last writer finishes.
    struct BulkTable {
        std::vector<std::string> triggers;
        // Index entries not yet entered, in the order of their rows: they go
        // in together, in that order, so the index comes out the same.
        std::vector<std::pair<std::int64_t, ShapeBox>> pending;
        std::atomic<std::uint64_t> rows{0};  // entered into the spatial index meanwhile
        int writers = 0;                     // begun and not yet finished
        std::atomic<bool> active{true};      // false once finished or undone by a rollback
    };
    // This writer's part: the shared table, and its own statements.
    struct BulkLoad {
        std::shared_ptr<BulkTable> table;      // null when this writer loads nothing in bulk
        SqliteStatement indexInsert;           // one entry, its bounds as RTreeAlign prints them
        SqliteStatement indexAlign;            // RTreeAlign itself, for a row by id
        void release();                        // finalizes both statements
        bool loading() const { return table != nullptr && table->active.load(); }
    } bulk;
    TvDBLibStatistics stats;
    std::int32_t batchSize = 100;  // rows per cursor page
    // The cursor's current page, owned; ascending by row id.
    std::map<std::int64_t, TvShapeInterface*> page;
    std::int64_t lastId = -1;  // row handed out last; -1: start at the smallest id
    CutParameters cutParameters;
    ProgressCallback* progressCallback = nullptr;  // borrowed
    bool unreadableRowLogged = false;  // the first undecodable row was logged

private:
    void open(const std::string& path, bool blob, bool direct = false, bool tableKnown = false);
    // After a failed insert, under mutex: ends the store's own transaction.
    void rollbackAfterFailedInsert();
    // Under mutex, after a row was inserted: its spatial index entry while
    // the triggers are set aside (nothing otherwise). box: the geometry's
    // bounding box when the caller knows it; null asks SpatiaLite. False when
    // the entry could not be made.
    bool indexBulkRow(std::int64_t id, const ShapeBox* box);
    // Enters the table's pending index entries, in their order. False when
    // one could not be made.
    bool flushBulkIndex();
    // Forgets the bulk loads of every table on the connection, which a
    // rollback has undone.
    void dropBulkLoad();
    // Leaves the table's bulk load unfinished (the writer goes away).
    void leaveBulkLoad();
    // Counters of a successful counted insert, under mutex.
    void countInsert(std::int64_t startNs);
    // Steps one literal insert under mutex.
    int insertLiteral(const std::string& sql, TvShapeInterface& shape, std::int64_t& id);
    // fetchPage and fetchViewPage: the shape-row query head, then the
    // condition that goes before "id > ".
    void fetchRows(const char* head, const std::string& condition);
    // One UPDATE of the row's dose (and extra), then the save.
    bool updateRow(std::int64_t id, double dose, const std::string* extra);

    friend void decodeShapeRowIntoPage(TvDBLib& store, const std::vector<std::string>& row);
    void noteUnreadableRow(const std::vector<std::string>& row, const std::string& reason);
};

// Columns of the shape-row query, in decoding order.
constexpr int kShapeRowColumns = 15;
// The shape-row query up to the table name: id, type, dose, centre, radii,
// angles, extra, geometry text and the envelope's minX, minY, maxX, maxY.
extern const char* const kShapeRowQueryHead;

// The shape of one row of the shape-row query, owned by the caller, with id,
// extra and envelope set and no layer (255). Null for a type text that is not
// one of the eight kind names (letter case counts), and for a row a column of
// which does not read as the number its kind needs; reason, when given, then
// says why.
std::unique_ptr<TvShapeInterface> decodeShapeRow(const std::vector<std::string>& row, std::string* reason = nullptr);
// Decodes like decodeShapeRow into the store's page, unless the page holds the
// id already. An unknown kind is skipped; an unreadable row too, the first of
// the store logged.
void decodeShapeRowIntoPage(TvDBLib& store, const std::vector<std::string>& row);

// A new shape of the same kind built from the source's getters (radii thus
// truncated to whole pm), with the source's id, layer, extra text and box.
// Null for the end marker and unknown kinds.
std::unique_ptr<TvShapeInterface> cloneShape(const TvShapeInterface& shape);

// Finalizes the statement in slot and leaves value there.
void finalizeStatementSlot(sqlite3_stmt*& slot, sqlite3_stmt* value);

// One row of (dose, type, extra, geometry from text), the statement prepared
// for this call. 0 with id set, or 15 (also when SpatiaLite cannot read the
// text or the table name is not an identifier).
int insertGeometryRow(sqlite3* connection, const std::string& table, const std::string& type, double dose,
                      const std::string& extra, const std::string& text, std::int64_t& id);

// The outline of a curved shape row as POLYGON text (a ring as outer and
// inner circle), from its texts read leniently (no number reads as 0); empty
// for the kinds without a generated outline. A bad sector throws.
std::string curveContourWkt(const std::string& type, const std::string& centerX, const std::string& centerY,
                            const std::string& radius1, const std::string& radius2, const std::string& angle1,
                            const std::string& angle2);

// printf's %.17g in the C locale: reading the text back gives the same double.
std::string formatAngle(double angle);
