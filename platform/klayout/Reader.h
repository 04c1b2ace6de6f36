#pragma once

// Loads a GDSII stream into a layout, through our GDSII reader.
//
//  - Database unit: the file's, in micrometres (metres per unit / 1e-6).
//  - Cells: one per structure, in file order, under its name. A reference to
//    a structure the file does not define gets an empty cell of that name,
//    added after the file's cells in the order the references name them. Of
//    several structures with one name the last is the one referenced and
//    takes the name; each earlier one keeps its contents under the first of
//    "<name>$1", "<name>$2", ... that no structure of the file uses.
//  - Layers: one per (layer, datatype) pair (texts: text type), in order of
//    first use, without a name.
//  - BOUNDARY and BOX elements become polygons; PATH elements paths (path
//    type 1 round ends, 2 half-width extensions, 4 its own extensions); TEXT
//    elements texts, their orientation rounded to a quarter turn. The
//    properties of an element become its property set: the attribute number
//    as an integer name, the value text up to its first NUL.
//  - SREFs become single instances; an AREF stays one regular array when its
//    lattice steps are whole database units (first vector the row step,
//    second the column step, so members list column by column as in the
//    file). An AREF with fractional steps cannot be an integer array; its
//    members become single instances, each at its position rounded half away
//    from zero (at most 2^20 such members per read; more fail the read rather
//    than let one record of a file claim unbounded memory).
//  - The layout is updated (indexed) at the end.
//
// Failures (unreadable or malformed streams, coordinates outside the 32-bit
// range, placements that are not finite similarities) throw tl::Exception;
// the layout is then incomplete and should be dropped. A stream the reader
// accepts with a warning is loaded and the warning kept.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/klayout/InputStream.h"
#include "platform/klayout/Layout.h"

namespace db {

// Every option at its default: the whole file, every layer, arrays kept.
struct LoadLayoutOptions {};

class Reader {
public:
    explicit Reader(tl::InputStream& stream) : stream_(stream) {}

    void read(Layout& layout) { read(layout, LoadLayoutOptions()); }
    void read(Layout& layout, const LoadLayoutOptions& options);

    // The reader's warning for the last read; empty when there was none.
    const std::string& warning() const { return warning_; }

    // Told, on the reading thread, how far a read got: done of total steps,
    // rising, the last one total once the layout is complete. A file of
    // millions of records is told about a thousand times, not per record.
    void setProgress(std::function<void(std::uint64_t done, std::uint64_t total)> progress) {
        progress_ = std::move(progress);
    }

    // Asked on the reading thread every few thousand records or elements and
    // between the cells it indexes; once it answers true the read stops
    // there, as a failed read does (tl::Exception, the layout incomplete).
    // For a read whose layout nobody will take any more.
    void setStop(std::function<bool()> stopRequested) { stop_ = std::move(stopRequested); }

private:
    tl::InputStream& stream_;
    std::function<void(std::uint64_t, std::uint64_t)> progress_;
    std::function<bool()> stop_;
    std::string warning_;
};

}  // namespace db
