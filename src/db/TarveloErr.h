#pragma once

// Result codes of the database and cutting code. Functions return them as
// plain integers; a few paths (the shared in-memory copies) throw them as
// exceptions of this type. Codes of later passes join this list as they come.

#include <cstdint>

enum TarveloErr : std::int32_t {
    TvErrSuccess = 0,
    TvErrRefused = 3,            // input refused (a polyline of fewer than two points, a cut the engine refuses)
    TvErrStoreFailed = 5,        // building a table object's store failed
    TvErrSpatialMetaData = 8,    // SpatiaLite metadata could not be set up
    TvErrCreateTable = 9,        // CREATE TABLE failed
    TvErrGeometryColumn = 10,    // AddGeometryColumn or RecoverGeometryColumn failed
    TvErrSpatialIndex = 11,      // CreateSpatialIndex failed
    TvErrPrepare = 12,           // a statement did not prepare, or a file did not open for listing
    TvErrNoRow = 13,             // a single-value query produced no row; a row loop's step failed; a page did not advance
    TvErrNullValue = 14,         // a single-value query produced NULL; an empty geometry text
    TvErrInsert = 15,            // an insert failed
    TvErrIntersectionInsert = 16, // intersections_<t> could not be created or an overlap pair not inserted
    TvErrOrgTable = 17,          // org_<t> could not be created or a piece not inserted
    TvErrIndependentTable = 18,  // independent_<t> could not be created or filled
    TvErrMergeGroupTable = 19,   // mergegroups_<t> could not be created
    TvErrMergedShapeInsert = 20, // mergedshapes_<t> could not be created or a merged shape not inserted
    TvErrSmallCircleColumn = 21, // the issmallcircle column could not be added
    TvErrSmallCircleMark = 23,   // a small circle could not be marked
    TvErrMainFieldTable = 24,    // mainfieldshapes_<t> or its index could not be created
    TvErrSubFieldTable = 26,     // subfieldshapes_<t> could not be created
    TvErrReverseFieldTable = 27, // reversefieldshapes_<t> could not be created
    TvErrNoPolygon = 29,         // the valid form of a contour holds no polygon
    TvErrUnhandledGeometry = 29, // a geometry kind a pass does not handle, or an empty piece
    TvErrSubFieldInsert = 30,    // the sub-field insert did not prepare or a piece was not inserted
    TvErrFinalInsert = 31,       // a row of the final or the reverse-field table was not inserted
    TvErrDoseUpdate = 32,        // the dose and attribute update of the final table failed
    TvErrSubFieldNumbering = 33, // the sub-field numbers could not be added or set
    TvErrBeginTransaction = 34,  // beginning a transaction failed
    TvErrCommitFailed = 34,      // COMMIT failed; the transaction was rolled back
    TvErrCancelled = 36,         // the calling thread's cancel flag is raised
};
