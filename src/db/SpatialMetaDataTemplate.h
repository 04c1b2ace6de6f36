// SpatiaLite's metadata for a new database file, built once per process.
#pragma once

#include "db/TvDBUtils.h"

// Gives the empty database `db` the tables, views, triggers and rows
// InitSpatialMetaData(1) writes, copied from an image of them made once per
// process instead of built again: filling the reference systems statement by
// statement is most of a small cut's publication. The history's timestamps
// become the time of the copy. Falls back to initSpatialMetaData when the
// image cannot be made or copied. Returns TvErrSuccess or
// TvErrSpatialMetaData.
int copyFreshSpatialMetaData(ScopedSpatialiteDb& db);
