#pragma once

// Exports one published cut result as a new export folder holding
// "exposure.edb" and one preview PNG per written sub field. The database is
// written as "exposure.edb.partial" inside one transaction, checked, closed
// and only then moved to its final name by a move that never replaces a file
// and never copies. A failed or cancelled export removes the folder it made
// again, unless the folder holds a complete candidate that could not be
// published (then keptFolder names it); it never leaves an "exposure.edb" of
// its own. The cut result is only read, inside one read transaction.

#include <cstdint>
#include <functional>
#include <string>

struct ExposureExportRequest {
    std::string cutResultPath;
    std::string exportFolder;  // must not exist; its parent must
    std::int32_t previewEdge = 0;  // 64..4096
    std::function<bool()> cancelCheck;
    std::function<void(std::int64_t done, std::int64_t total)> progress;  // on the worker thread
};

struct ExposureExportResult {
    bool success = false;
    bool cancelled = false;  // decides a cancellation, whatever error says
    std::string error;
    std::string edbPath;
    std::string keptFolder;
    std::int64_t graphicCount = 0;
    std::int64_t subfieldCount = 0;
};

// Fills result as it goes; throws std::runtime_error on any failure.
void writeExposureDatabase(const ExposureExportRequest& request, ExposureExportResult& result);
// The same from a fresh result; every exception becomes error.
ExposureExportResult runExposureExport(const ExposureExportRequest& request);
