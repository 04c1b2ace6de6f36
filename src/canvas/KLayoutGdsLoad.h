#pragma once

// A GDS file read straight into a canvas host's view
// (KLayoutPersistentCanvasHost::loadGdsFile).

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class KLayoutStableSourceLease;

struct KLayoutGdsLoadRequest {
    std::string path;         // UTF-8
    std::string topCellName;  // UTF-8
    QByteArray sourceHash;    // raw SHA-256; empty: the load computes it
    // When given, the path must name the leased file before and after the load.
    std::shared_ptr<KLayoutStableSourceLease> lease;
    std::int64_t expectedDbuPm = 0;  // 0 or less: no check
    bool zoomFit = false;
    // A read on a worker (startLoadGdsFile) tells it, on the worker, how far
    // it got: done of total, rising, every thousandth of the read at most.
    std::function<void(std::uint64_t done, std::uint64_t total)> readProgress;
};

// Codes: 0 loaded; 1 not on the GUI thread; 2 empty path; 3 file missing;
// 4 load failed; 5 top cell missing; 6 host stopped. Every result but code 1
// carries the host's load serial at the moment it was made.
struct KLayoutGdsLoadResult {
    bool ok = false;
    int code = 0;
    QString message;
    QString topCellName;
    std::uint64_t loadSerial = 0;
};
