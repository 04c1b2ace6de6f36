// SpatiaLite's metadata for a new database file, built once per process.
#pragma once

#include <cstdint>
#include <string>

#include "db/TvDBUtils.h"

// Gives the empty database `db` the tables, views, triggers and rows
// InitSpatialMetaData(1) writes. The first call of a process builds them in a
// database in memory and keeps an image of it in an unnamed temporary file;
// every database gets the image's pages, its history stamped with the time of
// the copy: filling the reference systems statement by statement is most of a
// small cut's publication or import. Falls back to initSpatialMetaData when
// the copy fails. Returns TvErrSuccess or TvErrSpatialMetaData.
int copyFreshSpatialMetaData(ScopedSpatialiteDb& db);

// writeFreshSpatialMetaDataFile, the image built first when there is none.
// The connection that opens the file then calls stampOrBuildSpatialMetaData.
bool writeNewSpatialMetaDataFile(const std::string& path);

// For a file that writeNewSpatialMetaDataFile wrote, `db` its connection:
// stamps its history; when the file is no good, empties it and builds the
// metadata. Returns TvErrSuccess or TvErrSpatialMetaData.
int stampOrBuildSpatialMetaData(ScopedSpatialiteDb& db);

// Writes the kept image as the file at `path`, which must be missing or
// empty, before any connection opens it; false, and no file left behind, when
// there is no image yet, the file has content, is a link, or the copy fails.
// The file's history must then be stamped (stampSpatialMetaDataCopy) before it is used;
// when that fails the file is not one: remove it and build the metadata.
bool writeFreshSpatialMetaDataFile(const std::string& path);

// Backs up the database whose whole file is `bytes` into the empty database
// `target`; false when the bytes are no database or the copy fails.
bool copyDatabaseImage(sqlite3* target, const unsigned char* bytes, std::int64_t size);

// Stamps the history of a file made from the image with the current time, in
// InitSpatialMetaData's format. False when the file is no SpatiaLite file.
bool stampSpatialMetaDataCopy(sqlite3* db);

// Replaces the kept image by these bytes (empty: none kept), so that tests
// can make the first database of a process and a damaged image.
void replaceSpatialMetaDataImageForTest(const std::string& image);
