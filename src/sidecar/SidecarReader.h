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
// every path; a file failing PRAGMA quick_check is refused with SQLite's text
// (the projection's caller may say the check was made already); nothing is
// kept between calls, so any worker thread may call them. Cancellation is
// polled before and after the read, between rows and, every 1000
// virtual-machine steps, from SQLite's progress handler; an interrupt shows
// as the failure of the running statement.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "display_model/DisplayDocument.h"
#include "sidecar/SidecarSchema.h"
#include "utils/DefaultCellName.h"

struct sqlite3;
class KLayoutSourceIdentityIndex;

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
    // The Valid identity index the projection was accepted with, built from
    // this very document: a caller that needs one need not build it again.
    std::shared_ptr<const KLayoutSourceIdentityIndex> identityIndex;
};

// Called from the reading thread, also from inside SQLite, and during a
// file's quick check from a watcher thread of the reader's; it must be safe
// while another thread requests the cancellation.
using SidecarCancelFunction = std::function<bool()>;

// Called from the reading thread with the rows read and their total.
using SidecarProgressFunction = std::function<void(std::uint64_t done, std::uint64_t total)>;

extern const char* const kSidecarReadCancelledMessage;
// The refusals of a projection whose GDS source rows do not agree with it:
// the ordinal text for a database whose GDSShapeSources cannot tell
// occurrences apart by ordinal, the identity text for every other case.
extern const char* const kSidecarIdentityRefusal;
extern const char* const kSidecarOrdinalRefusal;

SidecarOpenReport openSidecar(sqlite3* connection);
void recordSidecarOpenMetrics(const SidecarOpenReport& report, const std::string& phaseName, std::int64_t elapsedMs);
SidecarSourceProfile readSidecarSourceProfile(const std::string& path);
// The same, stopped by cancel (an interrupt is then the message) and telling
// progress how far the file's quick check got, as pages read of twice the
// file's pages (the check reads most pages twice), held below the end until
// the check is done.
SidecarSourceProfile readSidecarSourceProfile(const std::string& path, const SidecarCancelFunction& cancel,
                                              const SidecarProgressFunction& progress);
struct SidecarProjectionOptions {
    // Hears the rows read against their total, from the reading thread.
    SidecarProgressFunction progress;
    // The file passed its quick check for the caller in the state it is in
    // now (the caller compared its identity since): it is not read through
    // once more.
    bool intactChecked = false;
    // The rows read in steps, statement by statement, as a layout the
    // one-pass read leaves to them is read (for comparing the two).
    bool inSteps = false;
};

SidecarProjection loadSidecarProjection(const std::string& path, const SidecarCancelFunction& cancel,
                                        const SidecarProjectionOptions& options = {});
bool loadSidecarDocument(sqlite3* connection, const SidecarOpenReport& report, DisplayDocument& document,
                         std::string& topCellName, std::string& message);
bool checkSidecarShapeRefs(const DisplayShapeId& shape, const SidecarCancelFunction& cancel);
// Closes a connection already in the handle, then opens path read-only,
// for one thread at a time (no mutex of its own; another thread may only
// interrupt it). On failure the handle is null and message says why.
bool openSidecarReadOnly(sqlite3*& connection, const std::string& path, std::string& message);
// True when the statement prepared and gave a row; out is its first column.
bool queryScalarInt64(sqlite3* connection, const std::string& sql, std::int64_t& out);
