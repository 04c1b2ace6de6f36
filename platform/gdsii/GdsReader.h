#pragma once

// The GDSII stream reader: one pass over a file (or a buffer) into a Library.
//
// The file is outside input. Every record length, payload size, count and
// string is checked before use; the reader never reads past its input and
// allocates only in proportion to what it has read, so a hostile file can cost
// memory and time linear in its size and nothing more.
//
// Outcome:
//   code 0       the library is complete;
//   codes 1..9   warnings: the library is complete and usable as read, but
//                something in it needs the caller's attention (the message
//                says what; with several, the code is the first one found);
//   codes >= 10  failures: the library is empty, never a partial read, so that
//                no later step can mistake a damaged file for a smaller layout.
// Running out of memory throws std::bad_alloc; nothing else throws. No code is
// 8, which callers keep for an exception they caught around the read.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/gdsii/GdsLibrary.h"

namespace tv::gdsii {

enum class GdsReadCode : int {
    Ok = 0,
    // Warnings.
    MissingReference = 1,   // references to structures the file does not define stay by name
    DuplicateCellName = 2,  // two structures share a name; references go to the later one
    UnsupportedRecord = 3,  // records without a place in this model (NODE, obsolete types) skipped
    TrailingData = 4,       // non-zero bytes after ENDLIB (zero padding is fine)
    // Failures.
    FileOpenFailed = 10,
    FileReadFailed = 11,
    Truncated = 12,           // the input ends before ENDLIB or inside a record
    MalformedRecord = 13,     // a record's length, data type, size or value is wrong
    MalformedStructure = 14,  // records out of place, missing or repeated
    InvalidUnits = 15,        // UNITS missing or not positive
    InvalidArgument = 16,     // unit or tolerance not finite and positive
    Cancelled = 17,           // the caller's stop check answered true before the end
};

struct GdsReadStatus {
    GdsReadCode code = GdsReadCode::Ok;
    std::string message;  // empty for code 0

    int errorCode() const { return static_cast<int>(code); }
    bool isWarning() const { return code != GdsReadCode::Ok && errorCode() < 10; }
    bool isFailure() const { return errorCode() >= 10; }
};

// Reads a GDSII file. unit is the size in metres of one model coordinate unit
// (1e-6 gives micrometres); tolerance is kept with every path as its curve
// tolerance.
Library readGds(const std::filesystem::path& path, double unit, double tolerance, GdsReadStatus& status);

// The same from an open descriptor, from its current offset to its end. The
// descriptor stays open and owned by the caller; its offset ends past what was
// read. For a caller that must parse exactly the file it holds open. A stop
// check, when given, is asked every few thousand records; once it answers
// true the read ends with Cancelled (an empty library, as for any failure).
Library readGdsDescriptor(int descriptor, double unit, double tolerance, GdsReadStatus& status,
                          const std::function<bool()>& stop = {});

// The same for a stream already in memory.
Library readGdsBytes(std::string_view bytes, double unit, double tolerance, GdsReadStatus& status);

// Fills up to size bytes at out and tells how many it gave; 0 ends the input.
using GdsPull = std::function<std::size_t(std::uint8_t* out, std::size_t size)>;

// The same from a source read piece by piece, never held whole: a stream
// of tens of megabytes costs no copy of itself. A progress function, when
// given, is told every few thousand records how many bytes were read; a stop
// check is asked as readGdsDescriptor asks it.
Library readGdsPulled(const GdsPull& pull, double unit, double tolerance, GdsReadStatus& status,
                      const std::function<void(std::uint64_t bytesRead)>& progress = {},
                      const std::function<bool()>& stop = {});

}  // namespace tv::gdsii
