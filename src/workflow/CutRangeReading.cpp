/*
 * Measures how far the shapes of each layer table reach, over one read-only SQLite connection, and
 * unites the measured boxes. readLayerTableExtents opens the connection, installs the busy handler
 * and attaches the connection to the ExtentReadStop, so that a request from another thread can
 * interrupt the running statement. Each table then goes through readExtent, and its outcome is
 * handed on before the next table starts. unitedExtent works on the collected outcomes alone and
 * needs no database.
 */
#include "workflow/CutRangeReading.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "cutgeometry/CutParameters.h"
#include "db/TableBounds.h"
#include "db/TvDBUtils.h"
#include "utils/SqlIdentifier.h"

namespace {

// Causes that say nothing of the table: the same read may answer later.
bool passingFailure(int code) {
    // Extended result codes keep their primary code in the low byte: SQLITE_IOERR_READ, 266, masks
    // to SQLITE_IOERR, 10.
    switch (code & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_INTERRUPT:
        case SQLITE_IOERR:
        case SQLITE_NOMEM:
        case SQLITE_CANTOPEN:
        case SQLITE_PROTOCOL:
            return true;
        default:
            return false;
    }
}

struct BusyWait {
    const ExtentReadStop* stop;
    int limitMs;
};

constexpr int kBusySliceMs = 20;

int waitWhileBusy(void* context, int attempts) {
    const auto* wait = static_cast<const BusyWait*>(context);
    // Returning 0 makes SQLite give up on the lock. attempts counts the earlier calls for the same
    // lock, so a limit of 50 sleeps at attempts 0, 1 and 2 and gives up at 3, as 60 >= 50; a limit
    // of 0 never sleeps. Testing the stop here ends a wait within about one slice.
    if (wait->stop->requested() || static_cast<long long>(attempts) * kBusySliceMs >= wait->limitMs) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(kBusySliceMs));
    return 1;
}

LayerTableExtent readExtent(sqlite3* connection, const std::string& table) {
    LayerTableExtent extent;
    // The table objects refuse such a name before any SQL.
    if (!isValidSqlIdentifier(table)) {
        extent.state = LayerTableExtent::State::Left;
        return extent;
    }
    // A table object's bounds start from the work area of its fresh cut
    // parameters, which a failed or empty read leaves in place.
    const CutParameters fresh;
    ShapeBox box{fresh.MainFieldStartX, fresh.MainFieldStartY, fresh.MainFieldStartX + fresh.MainFieldWidth,
                 fresh.MainFieldStartY + fresh.MainFieldHeight};
    // Returning here leaves the state at its default, Unread, so the caller can tell a table to be
    // asked again from one that adds nothing.
    if (passingFailure(readTableBounds(connection, table, box))) return extent;
    bool any = false;
    // Equal minimum and maximum still pass, so a table holding a single point can count; only an
    // inverted box skips the query.
    if (box.maxX >= box.minX && box.maxY >= box.minY) {
        if (passingFailure(anyRowMeetsBox(connection, table, box, any))) return extent;
    }
    extent.state = any ? LayerTableExtent::State::Counted : LayerTableExtent::State::Left;
    if (any) extent.box = box;
    return extent;
}

}  // namespace

void ExtentReadStop::request() {
    // The shared lock keeps detach from clearing the connection between the null test and the
    // interrupt. It also orders request against attach: either attach sees the flag, or request
    // sees the connection.
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_.store(true);
    if (connection_ != nullptr) sqlite3_interrupt(connection_);
}

bool ExtentReadStop::attach(sqlite3* connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_.load()) return false;
    connection_ = connection;
    return true;
}

void ExtentReadStop::detach() {
    std::lock_guard<std::mutex> lock(mutex_);
    connection_ = nullptr;
}

void readLayerTableExtents(const std::string& path, const std::vector<std::string>& tables, ExtentReadStop& stop,
                           int busyWaitMs, const std::function<void(std::size_t, const LayerTableExtent&)>& found) {
    if (stop.requested()) return;
    // Declared first: the connection goes before its busy handler's state.
    BusyWait wait{&stop, busyWaitMs};
    ScopedSpatialiteDb db;
    if (!db.open(path, SQLITE_OPEN_READONLY)) {
        for (std::size_t i = 0; i < tables.size(); ++i) found(i, LayerTableExtent{});
        return;
    }
    sqlite3_busy_handler(db.handle, waitWhileBusy, &wait);
    if (!stop.attach(db.handle)) return;
    for (std::size_t i = 0; i < tables.size() && !stop.requested(); ++i) {
        const LayerTableExtent extent = readExtent(db.handle, tables[i]);
        // An interrupted statement reads as a passing failure; the stop says
        // it was not the table's.
        if (stop.requested()) break;
        found(i, extent);
    }
    // Must come before db closes the connection on return, or a later request would interrupt a
    // closed handle.
    stop.detach();
}

std::optional<ShapeBox> unitedExtent(const std::vector<LayerTableExtent>& extents) {
    std::optional<ShapeBox> united;
    for (const LayerTableExtent& extent : extents) {
        if (extent.state != LayerTableExtent::State::Counted) continue;
        // The first counted box seeds the union, so no default box at the origin stretches it:
        // 10..20 and 15..40 give 10..40.
        if (!united) {
            united = extent.box;
            continue;
        }
        united->minX = std::min(united->minX, extent.box.minX);
        united->minY = std::min(united->minY, extent.box.minY);
        united->maxX = std::max(united->maxX, extent.box.maxX);
        united->maxY = std::max(united->maxY, extent.box.maxY);
    }
    return united;
}
