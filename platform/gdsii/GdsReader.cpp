/*
 * Turns a GDSII byte stream into a Library of cells. ByteInput hands whole records to Parser,
 * whose phase decides which handler sees each one. Body records fill a single reused draft; at
 * ENDEL the draft becomes a polygon, path, label or reference in a Gathering, and ENDSTR moves
 * those into the current cell. Any handler that returns false ends the read with the stored
 * failure and an empty library, while warnings pile up and come back together with the library.
 * The entry points at the end differ in where the bytes come from and in the callbacks they pass
 * on.
 */
#include "platform/gdsii/GdsReader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <numbers>
#include <sstream>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/gdsii/GdsHugePages.h"
#include "platform/gdsii/GdsRecords.h"

// The stream is read record by record through one state machine:
//   1. HEADER, then BGNLIB;
//   2. library records (LIBNAME, UNITS, metadata we do not keep) up to the
//      first BGNSTR; UNITS must be there before any structure or ENDLIB;
//   3. each structure: BGNSTR, STRNAME, elements, ENDSTR;
//   4. each element: its start record, body records in any order, ENDEL;
//   5. ENDLIB; what follows must be zero padding (tape blocks).
// References are resolved by name once the whole stream is read; a later
// structure of the same name wins, as every name map over the library does.

namespace tv::gdsii {
namespace {

using RT = GdsRecordType;

// Must not be smaller than kSmallestFileBuffer: std::clamp in bufferBytesFor needs its bounds in
// order, and the buffer for a pull has this size and must hold a whole record too.
constexpr std::size_t kFileBufferBytes = 1 << 16;
constexpr std::size_t kSmallestFileBuffer = 1 << 16;  // one whole record of the largest length

// Bytes of the stream, from memory or from a file through a buffer that always
// holds one whole record contiguously.
class ByteInput {
public:
    // The bytes are not copied, so they must outlive the input. With neither a file nor a pull
    // set, fill() has nowhere to get more and reports the end. cur_ is declared before end_, which
    // is computed from it.
    explicit ByteInput(std::string_view bytes)
        : cur_(reinterpret_cast<const std::uint8_t*>(bytes.data())), end_(cur_ + bytes.size()) {}
    // The buffer is left uninitialised: a small file touches only the pages it
    // fills. A file smaller than the largest buffer gets a buffer of its own
    // size (never less than one record), so reading it allocates no more than
    // it holds.
    explicit ByteInput(std::FILE* file) : file_(file), capacity_(bufferBytesFor(file)) {
        buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity_);
        // Both pointers at the start of the buffer mean that nothing is buffered, so the first
        // take() triggers the first read.
        cur_ = end_ = buffer_.get();
    }
    // From whatever source the pull reads: it fills up to its size and
    // tells how much it gave, 0 at the end (or when it failed).
    explicit ByteInput(const GdsPull& pull) : pull_(&pull), capacity_(kFileBufferBytes) {
        buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity_);
        cur_ = end_ = buffer_.get();
    }

    // The next n bytes (n at most one record), or null when fewer remain;
    // then remaining() of them are left.
    const std::uint8_t* take(std::size_t n) {
        // The pointer returned is good until the next take() or takeSome(), since a refill moves
        // the unread bytes to the front of the buffer. Anything that must last longer has to be
        // copied. Asking for 0 bytes consumes nothing and still succeeds, which is how a record
        // without data passes.
        if (remaining() < n && !fill(n)) return nullptr;
        const std::uint8_t* bytes = cur_;
        cur_ += n;
        offset_ += n;
        return bytes;
    }

    // Up to max bytes, at least one unless the input is at its end.
    std::size_t takeSome(std::size_t max, const std::uint8_t*& bytes) {
        // The result of fill() needs no check: when it got nothing, remaining() is still 0, and so
        // is the count returned.
        if (remaining() == 0) fill(1);
        const std::size_t n = std::min(max, remaining());
        bytes = cur_;
        cur_ += n;
        offset_ += n;
        return n;
    }

    std::size_t remaining() const { return static_cast<std::size_t>(end_ - cur_); }
    std::uint64_t offset() const { return offset_; }
    bool readFailed() const { return readFailed_; }

private:
    // Makes at least n bytes contiguous, where n must not exceed capacity_. The unread tail is
    // moved to the front first, so a record that straddles two reads ends up in one piece. With 3
    // bytes left and 4 wanted, those 3 go to the start and new data follows them.
    bool fill(std::size_t n) {
        if (file_ == nullptr && pull_ == nullptr) return false;
        std::size_t have = remaining();
        std::memmove(buffer_.get(), cur_, have);
        cur_ = buffer_.get();
        // One read may give less than was asked for, above all from a pull, so reading goes on
        // until n bytes are there or a read gives nothing.
        while (have < n) {
            const std::size_t got = pull_ != nullptr ? (*pull_)(buffer_.get() + have, capacity_ - have)
                                                     : std::fread(buffer_.get() + have, 1, capacity_ - have, file_);
            if (got == 0) {
                // A failed pull cannot be told from one at its end, since both give 0. For a file,
                // ferror() makes the difference, and callers then report a read failure instead of
                // a truncated stream.
                if (file_ != nullptr && std::ferror(file_) != 0) readFailed_ = true;
                break;
            }
            have += got;
        }
        // Set even when too little came in, so that remaining() counts the leftover bytes for the
        // error messages.
        end_ = cur_ + have;
        return have >= n;
    }

    // What is left of a regular file from its current offset, plus one byte
    // so that the read that meets its end needs no second refill; the largest
    // buffer for anything else.
    static std::size_t bufferBytesFor(std::FILE* file) {
        struct stat info {};
        const int descriptor = ::fileno(file);
        if (descriptor < 0 || ::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) return kFileBufferBytes;
        // The descriptor's own offset equals the stream position here because stdio has not read
        // anything yet; this runs while the input is being constructed. A file opened through a
        // descriptor may start beyond 0, and just the rest counts.
        const off_t at = ::lseek(descriptor, 0, SEEK_CUR);
        if (at < 0 || info.st_size < at) return kFileBufferBytes;
        const auto left = static_cast<std::uint64_t>(info.st_size - at) + 1;
        return static_cast<std::size_t>(std::clamp<std::uint64_t>(left, kSmallestFileBuffer, kFileBufferBytes));
    }

    std::FILE* file_ = nullptr;
    const GdsPull* pull_ = nullptr;
    std::size_t capacity_ = 0;
    std::unique_ptr<std::uint8_t[]> buffer_;
    const std::uint8_t* cur_ = nullptr;
    const std::uint8_t* end_ = nullptr;
    std::uint64_t offset_ = 0;
    bool readFailed_ = false;
};

// One decoded record. offset is where its header starts, size leaves the header out, and data
// points into the input's buffer, so it is valid until the next record is read.
struct Record {
    std::uint64_t offset = 0;
    std::uint8_t type = 0;
    std::uint8_t dataType = 0;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

// Names and texts end at the first NUL (the pad of an odd length).
std::string_view asciiView(const Record& r) {
    // A name of 5 characters stored in 6 bytes yields a view of 5; without a NUL the full size
    // counts. The view points into the record and shares its short life, so names that are kept
    // are copied.
    const char* text = reinterpret_cast<const char*>(r.data);
    const void* nul = std::memchr(text, 0, r.size);
    return std::string_view(text, nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - text) : r.size);
}

std::string asciiText(const Record& r) { return std::string(asciiView(r)); }

// The shift is defined for types below 64 alone, so a type that comes from the stream must be
// checked against that limit before it gets here.
constexpr std::uint64_t bit(RT type) { return std::uint64_t{1} << static_cast<unsigned>(type); }

enum class ElementKind { Boundary, Path, Sref, Aref, Text, Box, Node };

// Body records each element may hold, besides ELFLAGS, PLEX and properties.
std::uint64_t allowedRecords(ElementKind kind) {
    // The mask is tested against one bit per record type. A type left out of its kind's mask makes
    // the read fail as misplaced, unless handleElementRecord has dealt with it earlier.
    switch (kind) {
    case ElementKind::Boundary: return bit(RT::Layer) | bit(RT::Datatype) | bit(RT::Xy);
    case ElementKind::Box: return bit(RT::Layer) | bit(RT::BoxType) | bit(RT::Xy);
    case ElementKind::Path:
        return bit(RT::Layer) | bit(RT::Datatype) | bit(RT::PathType) | bit(RT::Width) | bit(RT::BgnExtn) |
               bit(RT::EndExtn) | bit(RT::Xy);
    case ElementKind::Sref: return bit(RT::Sname) | bit(RT::Strans) | bit(RT::Mag) | bit(RT::Angle) | bit(RT::Xy);
    case ElementKind::Aref:
        return bit(RT::Sname) | bit(RT::Strans) | bit(RT::Mag) | bit(RT::Angle) | bit(RT::ColRow) | bit(RT::Xy);
    case ElementKind::Text:
        return bit(RT::Layer) | bit(RT::TextType) | bit(RT::Presentation) | bit(RT::PathType) | bit(RT::Width) |
               bit(RT::Strans) | bit(RT::Mag) | bit(RT::Angle) | bit(RT::Xy) | bit(RT::String);
    case ElementKind::Node: return bit(RT::Layer) | bit(RT::NodeType) | bit(RT::Xy);
    }
    return 0;
}

const char* elementName(ElementKind kind) {
    switch (kind) {
    case ElementKind::Boundary: return "BOUNDARY";
    case ElementKind::Box: return "BOX";
    case ElementKind::Path: return "PATH";
    case ElementKind::Sref: return "SREF";
    case ElementKind::Aref: return "AREF";
    case ElementKind::Text: return "TEXT";
    case ElementKind::Node: return "NODE";
    }
    return "?";
}

// Sets kind just when it returns true; otherwise kind keeps whatever it held, and the caller must
// not read it.
bool elementStart(std::uint8_t type, ElementKind& kind) {
    switch (static_cast<RT>(type)) {
    case RT::Boundary: kind = ElementKind::Boundary; return true;
    case RT::Path: kind = ElementKind::Path; return true;
    case RT::Sref: kind = ElementKind::Sref; return true;
    case RT::Aref: kind = ElementKind::Aref; return true;
    case RT::Text: kind = ElementKind::Text; return true;
    case RT::Box: kind = ElementKind::Box; return true;
    case RT::Node: kind = ElementKind::Node; return true;
    default: return false;
    }
}

// Library metadata that carries nothing this model keeps.
bool libraryMetadata(std::uint8_t type) {
    switch (static_cast<RT>(type)) {
    case RT::LibDirSize:
    case RT::SrfName:
    case RT::LibSecur:
    case RT::RefLibs:
    case RT::Fonts:
    case RT::AttrTable:
    case RT::Generations:
    case RT::Format:
    case RT::Mask:
    case RT::EndMasks:
    case RT::TapeNum:
    case RT::TapeCode: return true;
    default: return false;
    }
}

// Record types never released or long obsolete, and unknown ones: skipped
// wherever they stand, with a warning.
bool unsupportedRecord(std::uint8_t type) {
    switch (static_cast<RT>(type)) {
    case RT::TextNode:
    case RT::Spacing:
    case RT::UInteger:
    case RT::UString:
    case RT::StypTable:
    case RT::StrType:
    case RT::ElKey:
    case RT::LinkType:
    case RT::LinkKeys:
    case RT::Reserved: return true;
    // Types numbered above the last one known here count as unsupported, so an unknown record is
    // skipped and counted instead of ending the read.
    default: return type > static_cast<std::uint8_t>(RT::LibSecur);
    }
}

// Everything gathered about the element being read. seen has one bit for each body record met,
// which serves both the check for repeats and the check for required records. offset is that of
// the start record, for messages written at ENDEL.
struct ElementDraft {
    ElementKind kind = ElementKind::Boundary;
    std::uint64_t offset = 0;
    std::uint64_t seen = 0;
    std::uint32_t layer = 0;
    std::uint32_t datatype = 0;
    std::vector<std::array<std::int32_t, 2>> xy;  // capacity reused between elements
    std::int32_t width = 0;
    std::int16_t pathType = 0;
    std::int32_t beginExtension = 0;
    std::int32_t endExtension = 0;
    std::string sname;
    std::uint16_t strans = 0;
    double magnification = 1.0;
    double angleDegrees = 0.0;
    std::int16_t columns = 0;
    std::int16_t rows = 0;
    std::uint16_t presentation = 0;
    std::string text;
    std::vector<GdsProperty> properties;  // capacity reused between elements
    bool attributePending = false;
    std::uint16_t pendingAttribute = 0;

    // Resets the draft for a new element, so fields whose records are absent read as defaults:
    // width 0, magnification 1, angle 0. clear() keeps the memory of the vectors and strings.
    // pendingAttribute may keep its old value because it is read only while attributePending is
    // set. A new field must be reset here, or it leaks from one element into the next.
    void start(ElementKind k, std::uint64_t at) {
        kind = k;
        offset = at;
        seen = 0;
        layer = datatype = 0;
        xy.clear();
        width = 0;
        pathType = 0;
        beginExtension = endExtension = 0;
        sname.clear();
        strans = 0;
        magnification = 1.0;
        angleDegrees = 0.0;
        columns = rows = 0;
        presentation = 0;
        text.clear();
        properties.clear();
        attributePending = false;
    }
};

// The elements of the structure being read, gathered in blocks that later
// structures reuse, and handed to the cell at ENDSTR in an array of their
// exact number: an array grown element by element allocates about twice its
// final size on the way, and a large flat cell holds millions.
template <class T>
class Gathering {
public:
    void add(std::unique_ptr<T> element) {
        // A block is added just when all existing ones are full; after moveInto() the count
        // restarts at 0 and the old blocks are filled again. Element number 1500, counted from 0,
        // lands in block 1 at place 476.
        if (count_ == blocks_.size() * kBlock) blocks_.push_back(std::make_unique<std::unique_ptr<T>[]>(kBlock));
        blocks_[count_ / kBlock][count_ % kBlock] = std::move(element);
        ++count_;
    }

    // Appends the elements in the order they were added. The slots hold null pointers afterwards,
    // so the blocks can be reused without freeing anything.
    void moveInto(std::vector<std::unique_ptr<T>>& target) {
        target.reserve(target.size() + count_);
        // Comes after reserve(), when the final address is known, and before push_back() writes to
        // the new memory.
        adviseHugePages(target.data(), target.capacity() * sizeof(target[0]));
        for (std::size_t i = 0; i < count_; ++i) target.push_back(std::move(blocks_[i / kBlock][i % kBlock]));
        count_ = 0;
    }

private:
    static constexpr std::size_t kBlock = 1024;
    std::vector<std::unique_ptr<std::unique_ptr<T>[]>> blocks_;
    std::size_t count_ = 0;
};

// Holds the state of one read. It serves a single run(), because that moves the library out and
// the phase is not set back. The input is held by reference and must outlive the parser.
class Parser {
public:
    Parser(ByteInput& input, double unit, double tolerance, std::function<bool()> stop = {},
           std::function<void(std::uint64_t)> progress = {})
        : in_(input), tolerance_(tolerance), stop_(std::move(stop)), progress_(std::move(progress)) {
        library_.unit = unit;
    }

    Library run(GdsReadStatus& status) {
        status = {};
        // References are resolved only after the whole stream was accepted, because a reference
        // may name a structure that is defined later. On success the status may still carry a
        // warning code, so a code other than Ok does not by itself mean that the library is empty.
        if (readStream() && resolveReferences()) {
            status = warningStatus();
            return std::move(library_);
        }
        status = failure_;
        return Library();
    }

private:
    enum class Phase { Start, AfterHeader, Library, StructureHead, Structure, Element, Done };

    // Fills r with the next record; false at the end of the input or on failure.
    bool nextRecord(Record& r, bool& atEnd) {
        atEnd = false;
        // Taken before any byte is consumed, so that messages point at the record's header and not
        // at its data.
        r.offset = in_.offset();
        const std::uint8_t* header = in_.take(kGdsRecordHeaderBytes);
        if (header == nullptr) {
            // The order of the three cases matters: a read error also leaves too few bytes, and
            // would otherwise pass for an end or a truncation. No bytes left is an end between two
            // records, which the caller judges; 1 to 3 bytes are a broken header.
            if (in_.readFailed()) return fail(GdsReadCode::FileReadFailed, "reading the GDSII file failed at byte " + std::to_string(r.offset));
            if (in_.remaining() == 0) {
                atEnd = true;
                return false;
            }
            return fail(GdsReadCode::Truncated, "GDSII stream truncated at byte " + std::to_string(r.offset) + ": " +
                                                    std::to_string(in_.remaining()) + " bytes where a record header needs 4");
        }
        const GdsRecordHeader decoded = decodeGdsRecordHeader(header);
        const std::size_t length = decoded.length;
        r.type = decoded.type;
        r.dataType = decoded.dataType;
        // Checked before the length, so that a file of another format is reported as not being
        // GDSII, and not as having a malformed record.
        if (phase_ == Phase::Start && r.type != static_cast<std::uint8_t>(RT::Header)) {
            return fail(GdsReadCode::MalformedStructure,
                        "not a GDSII stream: the first record is " + gdsRecordName(r.type) + ", not HEADER");
        }
        // Without this check the unsigned subtraction below would wrap around to a huge size. A
        // length of exactly 4 is a record without data.
        if (length < kGdsRecordHeaderBytes) {
            return fail(GdsReadCode::MalformedRecord, "malformed GDSII record at byte " + std::to_string(r.offset) +
                                                          ": record length " + std::to_string(length) +
                                                          " is shorter than its 4-byte header");
        }
        r.size = length - kGdsRecordHeaderBytes;
        // From here on the header pointer may be stale, since this call can move the buffer; the
        // header has been decoded into values by now.
        r.data = in_.take(r.size);
        if (r.data == nullptr) {
            if (in_.readFailed()) return fail(GdsReadCode::FileReadFailed, "reading the GDSII file failed at byte " + std::to_string(r.offset));
            return fail(GdsReadCode::Truncated, "GDSII stream truncated in record " + gdsRecordName(r.type) + " at byte " +
                                                    std::to_string(r.offset) + ": it needs " + std::to_string(r.size) +
                                                    " bytes of data, " + std::to_string(in_.remaining()) + " remain");
        }
        return true;
    }

    bool readStream() {
        Record r;
        bool atEnd = false;
        std::uint32_t sinceAsked = 0;
        while (phase_ != Phase::Done) {
            // A few thousand records take well under a millisecond.
            if ((stop_ || progress_) && ++sinceAsked == kRecordsPerStopCheck) {
                sinceAsked = 0;
                if (progress_) progress_(in_.offset());
                if (stop_ && stop_()) return fail(GdsReadCode::Cancelled, "GDSII read cancelled");
            }
            if (!nextRecord(r, atEnd)) {
                if (!atEnd) return false;
                // The loop leaves through Phase::Done, which ENDLIB sets, so reaching the end of
                // the input inside it means that the stream stops too early.
                return fail(GdsReadCode::Truncated, truncationText(r.offset));
            }
            if (!handle(r)) return false;
        }
        return checkTrailingBytes();
    }

    std::string truncationText(std::uint64_t offset) const {
        std::string text = "GDSII stream truncated at byte " + std::to_string(offset) + ": ";
        switch (phase_) {
        case Phase::Start: return offset == 0 ? "GDSII stream is empty" : text + "no HEADER record";
        case Phase::Element: return text + "the input ends inside an element of structure \"" + cell_->name + "\"";
        // Before STRNAME has been read the cell exists with an empty name, and the message shows
        // empty quotes.
        case Phase::StructureHead:
        case Phase::Structure: return text + "the input ends inside structure \"" + (cell_ ? cell_->name : std::string()) + "\"";
        default: return text + "no ENDLIB record";
        }
    }

    // Passes the record to the handler of the current phase. The phase changes in the handlers
    // alone, so a record's meaning depends on what came before it. False means that failure_ has
    // been filled.
    bool handle(const Record& r) {
        switch (phase_) {
        case Phase::Start:  // nextRecord has made sure it is HEADER
            if (!checkPayload(r, GdsDataType::Int16, 2)) return false;
            phase_ = Phase::AfterHeader;
            return true;
        case Phase::AfterHeader:
            if (r.type != static_cast<std::uint8_t>(RT::BgnLib)) return misplaced(r, "BGNLIB must follow HEADER");
            phase_ = Phase::Library;
            return true;
        case Phase::Library: return handleLibraryRecord(r);
        case Phase::StructureHead:
            if (r.type != static_cast<std::uint8_t>(RT::StrName)) return misplaced(r, "STRNAME must follow BGNSTR");
            if (!checkAscii(r)) return false;
            cell_->name = asciiText(r);
            phase_ = Phase::Structure;
            return true;
        case Phase::Structure: return handleStructureRecord(r);
        case Phase::Element: return handleElementRecord(r);
        case Phase::Done: return true;
        }
        return true;
    }

    bool handleLibraryRecord(const Record& r) {
        switch (static_cast<RT>(r.type)) {
        case RT::LibName:
            // Library records are accepted again after each ENDSTR, so the test on the cells is
            // needed to refuse a LIBNAME that comes between structures.
            if (!library_.cell_array.empty() || libNameSeen_) return misplaced(r, "LIBNAME belongs once before the first structure");
            if (!checkAscii(r)) return false;
            library_.name = asciiText(r);
            libNameSeen_ = true;
            return true;
        case RT::Units: return readUnits(r);
        case RT::BgnStr:
            // Coordinates are scaled while they are read, so the factor has to be known before the
            // first structure.
            if (!unitsSeen_) return fail(GdsReadCode::InvalidUnits, "GDSII stream has no UNITS record before its first structure (byte " + std::to_string(r.offset) + ")");
            library_.cell_array.push_back(std::make_unique<Cell>());
            // The raw pointer stays good while cell_array grows, because the array moves its
            // unique_ptrs and not the cells.
            cell_ = library_.cell_array.back().get();
            phase_ = Phase::StructureHead;
            return true;
        case RT::EndLib:
            if (!unitsSeen_) return fail(GdsReadCode::InvalidUnits, "GDSII stream has no UNITS record (ENDLIB at byte " + std::to_string(r.offset) + ")");
            phase_ = Phase::Done;
            return true;
        default:
            // The order sorts the rest into three groups: known metadata is dropped silently,
            // unsupported records are skipped and counted for a warning, and any other type ends
            // the read.
            if (libraryMetadata(r.type)) return true;
            if (unsupportedRecord(r.type)) return skipUnsupported(r);
            return misplaced(r, "the record belongs inside a structure");
        }
    }

    bool readUnits(const Record& r) {
        if (unitsSeen_ || !library_.cell_array.empty()) return misplaced(r, "UNITS belongs once before the first structure");
        if (!checkPayload(r, GdsDataType::Real8, 16)) return false;
        const double userUnits = decodeGdsReal8(r.data);
        const double metres = decodeGdsReal8(r.data + 8);
        // Written as a negated comparison so that NaN is refused along with zero and negative
        // values.
        if (!(userUnits > 0.0) || !(metres > 0.0)) {
            std::ostringstream text;
            text << "invalid GDSII UNITS at byte " << r.offset << ": database unit " << metres << " m and "
                 << userUnits << " user units must both be positive";
            return fail(GdsReadCode::InvalidUnits, text.str());
        }
        library_.dbu_in_user_units = userUnits;
        library_.precision = metres;
        factor_ = library_.coordinateFactor();
        // Two positive values can still give a factor that overflows to infinity or underflows to
        // zero, so the result is checked on its own.
        if (!std::isfinite(factor_) || !(factor_ > 0.0)) {
            std::ostringstream text;
            text << "invalid GDSII UNITS at byte " << r.offset << ": database unit " << metres
                 << " m cannot be expressed in units of " << library_.unit << " m";
            return fail(GdsReadCode::InvalidUnits, text.str());
        }
        // May come back as kNoPointFactor when the table is full; setPoints() then stores doubles.
        // It is looked up once here, so elements need not take the table's lock.
        factorIndex_ = pointFactorIndex(factor_);
        unitsSeen_ = true;
        return true;
    }

    bool handleStructureRecord(const Record& r) {
        ElementKind kind;
        if (elementStart(r.type, kind)) {
            // The start record's own data is not looked at; it just picks the kind and opens a
            // clean draft.
            draft_.start(kind, r.offset);
            phase_ = Phase::Element;
            return true;
        }
        switch (static_cast<RT>(r.type)) {
        case RT::EndStr:
            // The cell's arrays are filled only here, so until ENDSTR a structure's elements live
            // in the four gatherings. These must be emptied before the next structure starts, or
            // its elements would mix with these.
            polygons_.moveInto(cell_->polygon_array);
            references_.moveInto(cell_->reference_array);
            paths_.moveInto(cell_->path_array);
            labels_.moveInto(cell_->label_array);
            // Messages written from here until the next BGNSTR must not name the structure that
            // has just ended.
            cell_ = nullptr;
            phase_ = Phase::Library;
            return true;
        case RT::StrClass: return true;
        default:
            if (unsupportedRecord(r.type)) return skipUnsupported(r);
            return misplaced(r, "the record belongs inside an element");
        }
    }

    bool handleElementRecord(const Record& r) {
        const auto type = static_cast<RT>(r.type);
        switch (type) {
        case RT::EndEl:
            // Refuses an attribute number whose value never came; otherwise the property would be
            // lost without a word.
            if (draft_.attributePending) return misplaced(r, "PROPATTR without its PROPVALUE");
            phase_ = Phase::Structure;
            return finishElement();
        case RT::ElFlags:
        // Returns ahead of the test for a pending attribute, so these two records may stand even
        // between PROPATTR and PROPVALUE, as may the unsupported records skipped below.
        case RT::Plex: return true;
        case RT::PropAttr:
            if (draft_.attributePending) return misplaced(r, "PROPATTR without its PROPVALUE");
            if (!checkPayload(r, GdsDataType::Int16, 2)) return false;
            draft_.pendingAttribute = gdsUint16(r.data);
            draft_.attributePending = true;
            return true;
        case RT::PropValue:
            if (!draft_.attributePending) return misplaced(r, "PROPVALUE without a PROPATTR before it");
            if (!checkAscii(r)) return false;
            // Takes the data in full, including any NUL bytes, unlike names and texts, which end
            // at the first NUL. The copy is needed because the record's bytes do not outlast the
            // next read.
            draft_.properties.push_back({draft_.pendingAttribute, std::string(reinterpret_cast<const char*>(r.data), r.size)});
            draft_.attributePending = false;
            return true;
        default: break;
        }
        if (unsupportedRecord(r.type)) return skipUnsupported(r);
        if (draft_.attributePending) return misplaced(r, "PROPATTR without its PROPVALUE");
        // The limit of 64 is tested first because bit() may not shift by more than 63.
        if (r.type >= 64 || (allowedRecords(draft_.kind) & bit(type)) == 0) {
            return misplaced(r, std::string("the record does not belong in a ") + elementName(draft_.kind) +
                                    " element (missing ENDEL?)");
        }
        // A record has at most 65535 bytes, which leaves room for 8191 points after the header.
        // Longer outlines and paths therefore come in several XY records, whose points are joined
        // in order. The other kinds may have just one.
        const bool continuedXy = type == RT::Xy && (draft_.kind == ElementKind::Boundary || draft_.kind == ElementKind::Path);
        if ((draft_.seen & bit(type)) != 0 && !continuedXy) {
            return misplaced(r, std::string("the record appears twice in one ") + elementName(draft_.kind));
        }
        // Marked before the record is decoded, which does no harm, since a failure in
        // readBodyRecord ends the read.
        draft_.seen |= bit(type);
        return readBodyRecord(r, type);
    }

    // Checks the data type and size of one body record and stores its value unscaled in the draft.
    // The caller has already made sure that the record fits the element and is no forbidden
    // repeat, so the cases here need not look at the kind.
    bool readBodyRecord(const Record& r, RT type) {
        switch (type) {
        case RT::Layer:
            if (!checkPayload(r, GdsDataType::Int16, 2)) return false;
            // The stream's 16 bits are taken as unsigned, so layer numbers above 32767 stay
            // positive. The datatype below is treated alike.
            draft_.layer = gdsUint16(r.data);
            return true;
        case RT::Datatype:
        case RT::TextType:
        case RT::BoxType:
        // These four share one field without clashing, because allowedRecords() lets each kind of
        // element have no more than one of them.
        case RT::NodeType:
            if (!checkPayload(r, GdsDataType::Int16, 2)) return false;
            draft_.datatype = gdsUint16(r.data);
            return true;
        case RT::Xy: {
            if (!checkPayloadMultiple(r, GdsDataType::Int32, 8)) return false;
            // Each point takes 8 bytes, x then y, so 40 bytes of data give 5 points. They are
            // appended to those of earlier XY records and stay raw integers until finishElement().
            const std::size_t points = r.size / 8;
            draft_.xy.reserve(draft_.xy.size() + points);
            for (std::size_t i = 0; i < points; ++i) {
                draft_.xy.push_back({gdsInt32(r.data + 8 * i), gdsInt32(r.data + 8 * i + 4)});
            }
            return true;
        }
        case RT::Width:
            if (!checkPayload(r, GdsDataType::Int32, 4)) return false;
            // The sign is kept: a negative width goes into the path's style as a negative number.
            draft_.width = gdsInt32(r.data);
            return true;
        case RT::PathType:
            if (!checkPayload(r, GdsDataType::Int16, 2)) return false;
            draft_.pathType = gdsInt16(r.data);
            return true;
        case RT::BgnExtn:
            if (!checkPayload(r, GdsDataType::Int32, 4)) return false;
            draft_.beginExtension = gdsInt32(r.data);
            return true;
        case RT::EndExtn:
            if (!checkPayload(r, GdsDataType::Int32, 4)) return false;
            draft_.endExtension = gdsInt32(r.data);
            return true;
        case RT::Sname:
            if (!checkAscii(r)) return false;
            draft_.sname.assign(asciiView(r));  // into the capacity of the names before it
            return true;
        case RT::String:
            if (!checkAscii(r)) return false;
            draft_.text = asciiText(r);
            return true;
        case RT::Strans:
            if (!checkPayload(r, GdsDataType::BitArray, 2)) return false;
            draft_.strans = gdsUint16(r.data);
            return true;
        case RT::Presentation:
            if (!checkPayload(r, GdsDataType::BitArray, 2)) return false;
            draft_.presentation = gdsUint16(r.data);
            return true;
        case RT::Mag:
            if (!checkPayload(r, GdsDataType::Real8, 8)) return false;
            draft_.magnification = decodeGdsReal8(r.data);
            return true;
        case RT::Angle:
            if (!checkPayload(r, GdsDataType::Real8, 8)) return false;
            draft_.angleDegrees = decodeGdsReal8(r.data);
            return true;
        case RT::ColRow:
            if (!checkPayload(r, GdsDataType::Int16, 4)) return false;
            draft_.columns = gdsInt16(r.data);
            draft_.rows = gdsInt16(r.data + 2);
            // setLattice() divides by both counts, so zero must not get through; negative counts
            // are refused as well.
            if (draft_.columns < 1 || draft_.rows < 1) {
                return malformed(r, "an array needs at least one column and one row, found " +
                                        std::to_string(draft_.columns) + " x " + std::to_string(draft_.rows));
            }
            return true;
        default: return true;
        }
    }

    // Builds the model element from the draft at ENDEL. Required records are checked first, in a
    // chain that stops at the first one missing, so the message names that one and nothing has
    // been built by then. The element then goes to the gathering of its type.
    bool finishElement() {
        ElementDraft& d = draft_;
        const auto require = [&](RT type) {
            if ((d.seen & bit(type)) != 0) return true;
            return fail(GdsReadCode::MalformedStructure, std::string("malformed GDSII ") + elementName(d.kind) +
                                                             " at byte " + std::to_string(d.offset) + inStructure() +
                                                             ": it has no " + gdsRecordName(static_cast<std::uint8_t>(type)) +
                                                             " record");
        };
        // Compares the number of points over all XY records; a text or single reference needs 1
        // and an array needs 3.
        const auto requirePoints = [&](std::size_t count) {
            if (d.xy.size() == count) return true;
            return fail(GdsReadCode::MalformedRecord, std::string("malformed GDSII ") + elementName(d.kind) + " at byte " +
                                                          std::to_string(d.offset) + inStructure() + ": XY holds " +
                                                          std::to_string(d.xy.size()) + " points, the element needs " +
                                                          std::to_string(count));
        };
        switch (d.kind) {
        case ElementKind::Boundary:
        case ElementKind::Box: {
            if (!require(RT::Layer) || !require(RT::Xy)) return false;
            auto polygon = std::make_unique<Polygon>();
            std::size_t count = d.xy.size();
            // A square written as 5 points with the first repeated at the end keeps 4. If the ends
            // differ, all points stay. The test on count comes first because front() and back()
            // need a point to look at.
            if (count >= 2 && d.xy.front() == d.xy.back()) --count;  // the repeated closing point
            setPoints(polygon->point_array, count);
            polygon->tag = makeTag(d.layer, d.datatype);
            polygon->properties = takeProperties();
            polygons_.add(std::move(polygon));
            return true;
        }
        case ElementKind::Path: {
            if (!require(RT::Layer) || !require(RT::Xy)) return false;
            auto path = std::make_unique<Path>();
            // Unlike a polygon, a path keeps a last point that equals its first: here it is a real
            // part of the line.
            setPoints(path->point_array, d.xy.size());
            path->style = sharedStyle();
            path->tag = makeTag(d.layer, d.datatype);
            path->properties = takeProperties();
            paths_.add(std::move(path));
            return true;
        }
        case ElementKind::Text: {
            if (!require(RT::Layer) || !require(RT::Xy) || !require(RT::String) || !requirePoints(1)) return false;
            auto label = std::make_unique<Label>();
            // The draft's string is left in an unspecified but valid state; start() clears it
            // before the next element.
            label->text = std::move(d.text);
            label->origin = point(d.xy[0]);
            label->presentation = d.presentation;
            applyStrans(*label);
            label->tag = makeTag(d.layer, d.datatype);
            label->properties = takeProperties();
            labels_.add(std::move(label));
            return true;
        }
        case ElementKind::Sref:
        case ElementKind::Aref: {
            const bool array = d.kind == ElementKind::Aref;
            // COLROW is required of arrays alone. The exact number of points also guards the
            // indexing of d.xy below and in setLattice().
            if (!require(RT::Sname) || (array && !require(RT::ColRow)) || !require(RT::Xy) || !requirePoints(array ? 3 : 1)) {
                return false;
            }
            auto reference = std::make_unique<Reference>();
            // A reference starts out by name; resolveReferences() turns it into a pointer to a
            // cell where the name is known.
            reference->type = ReferenceType::Name;
            reference->name = sharedName(d.sname);
            reference->origin = point(d.xy[0]);
            applyStrans(*reference);
            if (array) setLattice(*reference);
            reference->properties = takeProperties();
            references_.add(std::move(reference));
            return true;
        }
        case ElementKind::Node:
            // Nodes are read like other elements so that their records are checked, but then they
            // are just counted for the warning. Nothing requires them to have a layer or points.
            ++unsupportedCounts_["NODE element"];
            return true;
        }
        return true;
    }

    // The element's properties in an array of their exact number.
    Properties takeProperties() {
        Properties properties;
        // An element without properties, the common case, leaves the array untouched. Otherwise
        // the strings are moved, not copied, and the draft's vector is cleared with its capacity
        // kept.
        if (!draft_.properties.empty()) {
            properties.assign(std::make_move_iterator(draft_.properties.begin()),
                              std::make_move_iterator(draft_.properties.end()));
            draft_.properties.clear();
        }
        return properties;
    }

    template <typename Element>
    void applyStrans(Element& element) const {
        // Works for labels and references alike, which have the same member names. Without STRANS,
        // MAG or ANGLE the draft's defaults give no reflection, magnification 1 and rotation 0. An
        // angle of 90 degrees becomes pi / 2.
        element.x_reflection = (draft_.strans & kStransReflection) != 0;
        element.absolute_magnification = (draft_.strans & kStransAbsoluteMagnification) != 0;
        element.absolute_rotation = (draft_.strans & kStransAbsoluteAngle) != 0;
        element.magnification = draft_.magnification;
        element.rotation = draft_.angleDegrees * (std::numbers::pi / 180.0);
    }

    // The AREF's three points are the origin, the origin moved by all columns
    // and the origin moved by all rows, all in the parent's coordinates.
    void setLattice(Reference& reference) const {
        const auto& p = draft_.xy;
        // Widened to 64 bits before subtracting, since two 32-bit coordinates can lie up to
        // 4294967295 apart.
        const std::int64_t columnDx = std::int64_t{p[1][0]} - p[0][0];
        const std::int64_t columnDy = std::int64_t{p[1][1]} - p[0][1];
        const std::int64_t rowDx = std::int64_t{p[2][0]} - p[0][0];
        const std::int64_t rowDy = std::int64_t{p[2][1]} - p[0][1];
        const double columns = draft_.columns;
        const double rows = draft_.rows;
        Repetition& repetition = reference.repetition.edit();
        repetition.columns = static_cast<std::uint64_t>(draft_.columns);
        repetition.rows = static_cast<std::uint64_t>(draft_.rows);
        // Columns that run purely along x and rows purely along y need just one spacing for each
        // axis. Any other layout, such as an array turned by 90 degrees, keeps two full step
        // vectors.
        if (columnDy == 0 && rowDx == 0) {
            repetition.type = RepetitionType::Rectangular;
            // The stored points span all columns, so the distance is divided by their number: 4
            // columns over 4000 units with a factor of 0.001 give a spacing of about 1.0. The sign
            // survives, so an array that grows to the left has a negative spacing.
            repetition.spacing = {static_cast<double>(columnDx) * factor_ / columns,
                                  static_cast<double>(rowDy) * factor_ / rows};
        } else {
            repetition.type = RepetitionType::Regular;
            repetition.v1 = {static_cast<double>(columnDx) * factor_ / columns,
                             static_cast<double>(columnDy) * factor_ / columns};
            repetition.v2 = {static_cast<double>(rowDx) * factor_ / rows, static_cast<double>(rowDy) * factor_ / rows};
        }
    }

    // The same product that PointArray forms when it reads integer points, so origins and outlines
    // built from equal integers have equal coordinates.
    Vec2 point(const std::array<std::int32_t, 2>& p) const { return {p[0] * factor_, p[1] * factor_}; }

    // The one copy of this name that every reference to it shares.
    const ReferenceName& sharedName(const std::string& name) {
        // The reference returned stays valid as more names are added, because rehashing an
        // unordered_map does not move its elements.
        auto it = names_.find(name);
        if (it == names_.end()) it = names_.emplace(name, ReferenceName(name)).first;
        return it->second;
    }

    // The draft's width, path type and extensions, one copy for every path that has them.
    const SharedValue<PathStyle>& sharedStyle() {
        const ElementDraft& d = draft_;
        // The key uses the raw integers, so paths are matched exactly and without rounding. The
        // factor and the tolerance are the same for the whole read and need no place in it.
        const auto key = std::make_tuple(d.width, d.pathType, d.beginExtension, d.endExtension);
        auto it = styles_.find(key);
        if (it == styles_.end()) {
            const PathStyle style{d.width * factor_, d.pathType, d.beginExtension * factor_, d.endExtension * factor_,
                                  tolerance_};
            it = styles_.emplace(key, SharedValue<PathStyle>(style)).first;
        }
        return it->second;
    }

    // The first count points of the draft, kept as the file's integers.
    void setPoints(PointArray& points, std::size_t count) const {
        // The cast below reads the draft's pairs as one run of x, y, x, y; this holds as long as a
        // pair has the size of an IntPoint, with no padding.
        static_assert(sizeof(draft_.xy[0]) == sizeof(PointArray::IntPoint));
        if (factorIndex_ != kNoPointFactor) {
            points.assign_integers(reinterpret_cast<const std::int32_t*>(draft_.xy.data()), count, factorIndex_);
            return;
        }
        // Reached when the factor got no place in the shared table; the array then holds the
        // scaled doubles themselves.
        points.reserve(count);
        for (std::size_t i = 0; i < count; ++i) points.push_back(point(draft_.xy[i]));
    }

    // Links each reference to its cell by name. Duplicate and missing names lead to warnings and
    // not to failure, so this returns true in every case.
    bool resolveReferences() {
        std::unordered_map<std::string, Cell*> byName;
        byName.reserve(library_.cell_array.size());
        std::size_t duplicates = 0;
        std::string firstDuplicate;
        for (const auto& cell : library_.cell_array) {
            // For a new name this stores the cell; for a known one the entry is then overwritten,
            // so the last structure wins. Three structures of one name count as 2 duplicates.
            auto [it, inserted] = byName.try_emplace(cell->name, cell.get());
            if (!inserted) {
                if (duplicates++ == 0) firstDuplicate = cell->name;
                it->second = cell.get();
            }
        }
        if (duplicates > 0) {
            warn(GdsReadCode::DuplicateCellName, "GDSII structure names used twice: " + std::to_string(duplicates) +
                                                     " (first \"" + firstDuplicate + "\"); references go to the later structure");
        }
        std::size_t missingReferences = 0;
        std::vector<std::string> missingNames;
        std::unordered_set<std::string> missingSeen;
        for (const auto& cell : library_.cell_array) {
            for (const auto& reference : cell->reference_array) {
                const std::string& name = reference->name.str();
                const auto it = byName.find(name);
                // A reference with an empty name stays unresolved even when a structure without a
                // name exists.
                if (it != byName.end() && !name.empty()) {
                    reference->type = ReferenceType::Cell;
                    reference->cell = it->second;
                    continue;
                }
                ++missingReferences;
                // Every reference is counted above, but a name is listed once, in the order first
                // met: 5 references to one absent structure give 1 name and 5 references in the
                // message.
                if (missingSeen.insert(name).second) missingNames.push_back(name);
            }
        }
        if (missingReferences > 0) {
            warn(GdsReadCode::MissingReference, "GDSII structures referenced but not defined: " +
                                                    std::to_string(missingNames.size()) + " (first \"" +
                                                    missingNames.front() + "\"); their " + std::to_string(missingReferences) +
                                                    " references stay by name");
        }
        return true;
    }

    // Reads on after ENDLIB to the end of the input. Data there does not spoil the library: the
    // first byte that is not zero gives one warning and ends the check, with the rest left unread.
    bool checkTrailingBytes() {
        for (;;) {
            // Taken before takeSome() moves the offset, so that at + i is the position of the byte
            // in question.
            const std::uint64_t at = in_.offset();
            const std::uint8_t* bytes = nullptr;
            const std::size_t n = in_.takeSome(kFileBufferBytes, bytes);
            if (n == 0) break;
            for (std::size_t i = 0; i < n; ++i) {
                if (bytes[i] != 0) {
                    warn(GdsReadCode::TrailingData, "data after ENDLIB at byte " + std::to_string(at + i) + " is not zero padding");
                    return true;
                }
            }
        }
        // No more bytes can mean the end or a failed read, so the two are told apart after the
        // loop.
        if (in_.readFailed()) return fail(GdsReadCode::FileReadFailed, "reading the GDSII file failed after ENDLIB");
        return true;
    }

    bool skipUnsupported(const Record& r) {
        // Counted by name, so thousands of skipped records make one entry in the warning and not
        // one each.
        ++unsupportedCounts_[gdsRecordName(r.type) + " record"];
        return true;
    }

    // Joins all warnings into one status. The texts are separated by semicolons, while the code is
    // that of the first warning, so the order of the list decides which code the caller sees.
    // Without warnings the status stays as constructed.
    GdsReadStatus warningStatus() {
        if (!unsupportedCounts_.empty()) {
            std::string text = "GDSII records without a place in the library were skipped:";
            // The map is sorted by its text, so the message has the same order however the records
            // were mixed in the stream.
            for (const auto& [what, count] : unsupportedCounts_) text += " " + std::to_string(count) + " " + what;
            // Found while reading, so ahead of the warnings of the resolution.
            warnings_.insert(warnings_.begin(), {GdsReadCode::UnsupportedRecord, text});
        }
        GdsReadStatus status;
        for (const auto& [code, text] : warnings_) {
            if (status.code == GdsReadCode::Ok) status.code = code;
            if (!status.message.empty()) status.message += "; ";
            status.message += text;
        }
        return status;
    }

    std::string inStructure() const {
        return cell_ != nullptr ? " in structure \"" + cell_->name + "\"" : std::string();
    }

    // With a unit of 1 every length passes, including 0, so this checks the data type alone.
    bool checkAscii(const Record& r) { return checkPayloadMultiple(r, GdsDataType::Ascii, 1); }

    // For records of one fixed size. The decoding that follows reads r.data without a check of its
    // own, so this has to come first.
    bool checkPayload(const Record& r, GdsDataType type, std::size_t size) {
        if (r.dataType != static_cast<std::uint8_t>(type)) return wrongDataType(r, type);
        if (r.size != size) {
            return malformed(r, "expected " + std::to_string(size) + " bytes of data, found " + std::to_string(r.size));
        }
        return true;
    }

    // For records that hold any number of equal units. Zero units pass as well, since 0 is a
    // multiple of every size.
    bool checkPayloadMultiple(const Record& r, GdsDataType type, std::size_t unitSize) {
        if (r.dataType != static_cast<std::uint8_t>(type)) return wrongDataType(r, type);
        if (r.size % unitSize != 0) {
            return malformed(r, "data of " + std::to_string(r.size) + " bytes is not a multiple of " + std::to_string(unitSize));
        }
        return true;
    }

    bool wrongDataType(const Record& r, GdsDataType type) {
        return malformed(r, "data type " + std::to_string(r.dataType) + " where " +
                                std::to_string(static_cast<int>(type)) + " belongs");
    }

    bool malformed(const Record& r, const std::string& detail) {
        return fail(GdsReadCode::MalformedRecord, "malformed GDSII record " + gdsRecordName(r.type) + " at byte " +
                                                      std::to_string(r.offset) + inStructure() + ": " + detail);
    }

    bool misplaced(const Record& r, const std::string& detail) {
        return fail(GdsReadCode::MalformedStructure, "misplaced GDSII record " + gdsRecordName(r.type) + " at byte " +
                                                         std::to_string(r.offset) + inStructure() + ": " + detail);
    }

    // Returns false so that callers can store the reason and leave in one statement. Each caller
    // must pass that false on, as a later failure would overwrite the stored one.
    bool fail(GdsReadCode code, std::string message) {
        failure_.code = code;
        failure_.message = std::move(message);
        return false;
    }

    // Keeps the text and lets the read go on; warningStatus() uses it only if the read succeeds.
    void warn(GdsReadCode code, std::string message) { warnings_.emplace_back(code, std::move(message)); }

    // Current on this thread for the whole read, so that every element and
    // point array made here lands in its chunks.
    static constexpr std::uint32_t kRecordsPerStopCheck = 4096;

    // Stands before the members that hold elements, so it is constructed ahead of them and
    // destroyed after them. Moving it down would change that order.
    ElementArena arena_;
    ByteInput& in_;
    double tolerance_;
    std::function<bool()> stop_;
    std::function<void(std::uint64_t)> progress_;
    Library library_;
    Phase phase_ = Phase::Start;
    Cell* cell_ = nullptr;
    ElementDraft draft_;
    Gathering<Polygon> polygons_;
    Gathering<Reference> references_;
    Gathering<Path> paths_;
    Gathering<Label> labels_;
    // The initial value is not applied to any point, since no structure starts before UNITS has
    // set the real factor.
    double factor_ = 1.0;
    std::uint8_t factorIndex_ = kNoPointFactor;  // factor_ in the point arrays' table
    bool unitsSeen_ = false;
    bool libNameSeen_ = false;
    GdsReadStatus failure_;
    std::vector<std::pair<GdsReadCode, std::string>> warnings_;
    std::map<std::string, std::uint64_t> unsupportedCounts_;
    std::unordered_map<std::string, ReferenceName> names_;
    std::map<std::tuple<std::int32_t, std::int16_t, std::int32_t, std::int32_t>, SharedValue<PathStyle>> styles_;
};

// Writes status only when it refuses the arguments; otherwise run() resets it. NaN and infinity
// are refused along with zero and negative values.
bool validArguments(double unit, double tolerance, GdsReadStatus& status) {
    if (std::isfinite(unit) && unit > 0.0 && std::isfinite(tolerance) && tolerance > 0.0) return true;
    std::ostringstream text;
    text << "GDSII read needs a positive unit and tolerance, got " << unit << " and " << tolerance;
    status = {GdsReadCode::InvalidArgument, text.str()};
    return false;
}

}  // namespace

Library readGdsBytes(std::string_view bytes, double unit, double tolerance, GdsReadStatus& status) {
    if (!validArguments(unit, tolerance, status)) return Library();
    // Declared as a variable of its own because the parser keeps a reference to it throughout
    // run().
    ByteInput input(bytes);
    return Parser(input, unit, tolerance).run(status);
}

Library readGdsPulled(const GdsPull& pull, double unit, double tolerance, GdsReadStatus& status,
                      const std::function<void(std::uint64_t)>& progress, const std::function<bool()>& stop) {
    if (!validArguments(unit, tolerance, status)) return Library();
    ByteInput input(pull);
    // The parser takes stop before progress, the reverse of this function's own order. The input
    // keeps a pointer to pull, which therefore has to live until the read is over.
    return Parser(input, unit, tolerance, stop, progress).run(status);
}

Library readGds(const std::filesystem::path& path, double unit, double tolerance, GdsReadStatus& status) {
    if (!validArguments(unit, tolerance, status)) return Library();
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        // Saved at once, because building the message may make calls that change errno.
        const int error = errno;
        status = {GdsReadCode::FileOpenFailed,
                  "cannot open GDSII file " + path.string() + ": " + std::generic_category().message(error)};
        return Library();
    }
    ByteInput input(file);
    Library library = Parser(input, unit, tolerance).run(status);
    // The file can be closed here, since names, texts and points were copied out of the read
    // buffer.
    std::fclose(file);
    return library;
}

Library readGdsDescriptor(int descriptor, double unit, double tolerance, GdsReadStatus& status,
                          const std::function<bool()>& stop) {
    // Comes before dup(), so refused arguments leave nothing to close. Reading starts at the
    // descriptor's present offset and not at the start of the file.
    if (!validArguments(unit, tolerance, status)) return Library();
    // A duplicate shares the caller's open file (and its offset) and can be
    // handed to stdio and closed without closing the caller's descriptor.
    const int own = descriptor >= 0 ? ::dup(descriptor) : -1;
    std::FILE* file = own >= 0 ? ::fdopen(own, "rb") : nullptr;
    if (file == nullptr) {
        // Read before close(), which may change errno. For a negative descriptor no system call
        // was made, so errno would be stale and EBADF stands in for it.
        const int error = descriptor >= 0 ? errno : EBADF;
        // Needed when dup() worked but fdopen() did not; after a successful fdopen() the duplicate
        // belongs to the stream, and fclose() closes it.
        if (own >= 0) ::close(own);
        status = {GdsReadCode::FileOpenFailed,
                  "cannot read GDSII descriptor " + std::to_string(descriptor) + ": " +
                      std::generic_category().message(error)};
        return Library();
    }
    ByteInput input(file);
    Library library = Parser(input, unit, tolerance, stop).run(status);
    std::fclose(file);
    return library;
}

}  // namespace tv::gdsii
