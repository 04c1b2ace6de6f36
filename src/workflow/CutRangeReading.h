#pragma once

// What each layer table adds to the range the cutting dialog proposes, read
// from the database file itself on a read-only connection: no in-memory copy
// of the file is made, so a read costs the table's pages, not the file, and
// memory stays flat. A table counts with its bounds (a circle by its centre
// ± its radius rounded up, maxima inclusive) when those bounds are a box and
// at least one of its shapes meets them; the statements are the ones the
// table objects ask of the shared copy.

#include <sqlite3.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "geoformat/GeometryText.h"

struct LayerTableExtent {
    enum class State {
        Unread,   // not read, or the read failed for a passing cause (locked, stopped, I/O): ask again
        Left,     // read: adds nothing (no shape, no such table, a name that is no table name)
        Counted,  // read: adds box
    };
    State state = State::Unread;
    ShapeBox box{};
};

// Ends a read from another thread: the statement running is interrupted and
// no further one starts.
class ExtentReadStop {
public:
    void request();
    bool requested() const { return stopped_.load(); }

    // The reading side: the connection to interrupt, while it runs; false
    // (nothing attached) once a stop was requested.
    bool attach(sqlite3* connection);
    void detach();

private:
    std::mutex mutex_;
    std::atomic<bool> stopped_{false};
    sqlite3* connection_ = nullptr;
};

// Reads the tables in order on one read-only connection to the file at path
// and hands each one's extent to found (its index, the extent), until stop is
// requested. A file that cannot be opened gives every table Unread. A locked
// file is waited for up to busyWaitMs per statement (0: not at all).
void readLayerTableExtents(const std::string& path, const std::vector<std::string>& tables, ExtentReadStop& stop,
                           int busyWaitMs, const std::function<void(std::size_t, const LayerTableExtent&)>& found);

// The united box of the counted extents; none when no extent counts.
std::optional<ShapeBox> unitedExtent(const std::vector<LayerTableExtent>& extents);
