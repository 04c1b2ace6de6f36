// SpatiaLite's metadata for a new database file, built once per process.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "db/TvDBUtils.h"

// Gives the empty database `db` the tables, views, triggers and rows
// InitSpatialMetaData(1) writes. Every database gets the pages of an image,
// its history stamped with the time of the copy: filling the reference
// systems statement by statement is most of a small cut's publication or
// import. The image is the one the build made (embeddedSpatialMetaDataImage);
// under other library versions the first call of a process builds one in a
// database in memory and keeps it in an unnamed temporary file. Falls back to
// initSpatialMetaData when the copy fails. Returns TvErrSuccess or
// TvErrSpatialMetaData.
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
// `schema` names the attached database holding the copy; empty, the name
// goes unqualified.
bool stampSpatialMetaDataCopy(sqlite3* db, const std::string& schema = "");

// The file of a database in memory just after InitSpatialMetaData(1), made at
// build time by the SQLite and SpatiaLite the build linked, its history dated
// 2000-01-01; empty when the process runs other versions of either.
std::span<const unsigned char> embeddedSpatialMetaDataImage();

// Whether a process with no image kept takes the embedded one (the default)
// or builds one, so that tests can compare the two.
void allowEmbeddedSpatialMetaDataImageForTest(bool allowed);

// Replaces the kept image by these bytes (empty: none kept, the next use
// takes the embedded one or builds one), so that tests can make the first
// database of a process and a damaged image.
void replaceSpatialMetaDataImageForTest(const std::string& image);
