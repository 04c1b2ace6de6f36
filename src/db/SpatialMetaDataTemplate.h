// SpatiaLite's metadata for a new database file, built once per process.
#pragma once

#include "db/TvDBUtils.h"

// Gives the empty database `db` the tables, views, triggers and rows
// InitSpatialMetaData(1) writes. The first database of a process gets them
// from InitSpatialMetaData and a copy of its pages is kept in memory; every
// later one gets those pages, its history stamped with the time of the copy:
// filling the reference systems statement by statement is most of a small
// cut's publication. Falls back to initSpatialMetaData when the copy fails.
// Returns TvErrSuccess or TvErrSpatialMetaData.
int copyFreshSpatialMetaData(ScopedSpatialiteDb& db);

// Starts making, on a thread of its own, the image of a database that holds
// what InitSpatialMetaData(1) writes and nothing else, for the next file
// written by writeSpareSpatialMetaData, so that its writer waits for it at
// most. Does nothing while a spare exists or is being made.
void prepareSpareSpatialMetaData();

// Creates the file at `path`, which must not exist, from the spare (waiting
// for it while it is being made), which is used up. False, with nothing
// created, when there is no spare, the path exists or the write fails.
bool writeSpareSpatialMetaData(const std::string& path);

// Stamps the history of a file written by writeSpareSpatialMetaData with the
// time now, as InitSpatialMetaData would have. Returns TvErrSuccess or
// TvErrSpatialMetaData.
int stampSpatialMetaDataCopy(ScopedSpatialiteDb& db);
