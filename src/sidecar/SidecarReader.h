#pragma once

// Reading a GDS-backed graph database's layout sidecar back for a layout tab:
//  - openSidecar: an open report of a connection (schema, layout, row counts,
//    phase times, private memory around the open), one baseline record per
//    phase;
//  - readSidecarSourceProfile: the identity of the source layout (path,
//    hash, top cell, database unit), compared by the tab with the GDS file it
//    opened;
//  - loadSidecarProjection: the whole layout as a DisplayDocument, accepted
//    only when the GDS source rows agree with it, every shape passes the
//    shape check and its identity index is Valid.
// The two file readers open their own read-only connection and close it on
// every path; a file failing PRAGMA quick_check is refused with SQLite's text; nothing is kept between calls, so any worker thread may call
// them. Cancellation is polled before and after the read and, every 1000
// virtual-machine steps, from SQLite's progress handler; an interrupt shows
// as the failure of the running statement.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "display_model/DisplayDocument.h"
#include "sidecar/SidecarSchema.h"
#include "utils/DefaultCellName.h"

struct sqlite3;

struct SidecarOpenPhase {
    std::string name;
    std::int64_t elapsedMs = 0;  // whole milliseconds, truncated
};

struct SidecarOpenReport {
    std::int32_t status = 0;  // 0 opened; 1 no connection; 2 failed
    bool usedGeometryStoreDocumentLoader = true;
    std::string message;
    std::int64_t layoutId = 0;
    std::string layoutKind;
    std::string sourcePath;
    std::string topCellName;
    std::int64_t dbuPm = 0;
    std::int64_t layoutCount = 0;
    std::int64_t cellCount = 0;
    std::int64_t instanceCount = 0;
    std::int64_t localShapeCount = 0;
    std::int64_t sourceMapCount = 0;
    bool hasPrivateBytesBeforeOpen = false;
    bool hasPrivateBytesAfterOpen = false;
    bool hasPrivateBytesAfterPanZoom = false;
    std::uint64_t privateBytesBeforeOpen = 0;
    std::uint64_t privateBytesAfterOpen = 0;
    std::uint64_t privateBytesAfterPanZoom = 0;
    std::vector<SidecarOpenPhase> phases;
};

struct SidecarSourceProfile {
    bool ok = false;
    std::int64_t layoutId = -1;
    std::string sourcePath;
    std::string sourceHash;
    std::string topCellName;
    std::int64_t dbuPm = 0;
    std::string message;
};

struct SidecarProjection {
    bool ok = false;
    std::int64_t layoutId = -1;
    std::string sourcePath;
    std::string topCellName;  // the document's top cell after the choice
    DisplayDocument document{defaultCellName()};
    std::string message;  // shown to the user as it stands when not empty
};

// Called from the reading thread, also from inside SQLite; it must be safe
// while another thread requests the cancellation.
using SidecarCancelFunction = std::function<bool()>;

extern const char* const kSidecarReadCancelledMessage;

SidecarOpenReport openSidecar(sqlite3* connection);
void recordSidecarOpenMetrics(const SidecarOpenReport& report, const std::string& phaseName, std::int64_t elapsedMs);
SidecarSourceProfile readSidecarSourceProfile(const std::string& path);
SidecarProjection loadSidecarProjection(const std::string& path, const SidecarCancelFunction& cancel);
bool loadSidecarDocument(sqlite3* connection, const SidecarOpenReport& report, DisplayDocument& document,
                         std::string& topCellName, std::string& message);
bool checkSidecarShapeRefs(const DisplayShapeId& shape, const SidecarCancelFunction& cancel);
// Closes a connection already in the handle, then opens path with the
// read-only flag alone. On failure the handle is null and message says why.
bool openSidecarReadOnly(sqlite3*& connection, const std::string& path, std::string& message);
// True when the statement prepared and gave a row; out is its first column.
bool queryScalarInt64(sqlite3* connection, const std::string& sql, std::int64_t& out);
