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
