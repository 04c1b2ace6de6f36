#pragma once

// The small-shape run: derives a new cut-result database from an existing
// one in which thin polygon fragments are centre lines carrying a width and
// polylines are single segments. The input is only read; the new database is
// built under a temporary name beside the target and published only when it
// is complete, committed and verified. Blocking, for a worker thread; never
// throws.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct SmallShapeProcessRequest {
    std::string inputPath;
    std::string outputPath;  // must not exist; its folder must
    std::uint64_t thresholdPm = 0;  // 1 .. 4294967295
    std::shared_ptr<std::atomic<bool>> cancelFlag;
    // Called on the run's thread with (done rows, total rows).
    std::function<void(std::int64_t, std::int64_t)> progress;
};

struct SmallShapeProcessResult {
    bool success = false;
    bool cancelled = false;
    std::string error;
    // The unpublished temporary file left on disk after a failure; empty on
    // success and when the run failed before choosing it.
    std::string keptPath;
    std::int64_t convertedPolygons = 0;
    std::int64_t splitPolylines = 0;
    std::int64_t skippedZeroSegments = 0;
};

SmallShapeProcessResult runSmallShapeProcessing(const SmallShapeProcessRequest& request);
