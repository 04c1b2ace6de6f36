#pragma once

// Record types and data types of the GDSII stream format. A record is a
// big-endian 16-bit total length (header included), a record type byte, a data
// type byte and the payload.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tv::gdsii {

enum class GdsRecordType : std::uint8_t {
    Header = 0x00,
    BgnLib = 0x01,
    LibName = 0x02,
    Units = 0x03,
    EndLib = 0x04,
    BgnStr = 0x05,
    StrName = 0x06,
    EndStr = 0x07,
    Boundary = 0x08,
    Path = 0x09,
    Sref = 0x0A,
    Aref = 0x0B,
    Text = 0x0C,
    Layer = 0x0D,
    Datatype = 0x0E,
    Width = 0x0F,
    Xy = 0x10,
    EndEl = 0x11,
    Sname = 0x12,
    ColRow = 0x13,
    TextNode = 0x14,
    Node = 0x15,
    TextType = 0x16,
    Presentation = 0x17,
    Spacing = 0x18,
    String = 0x19,
    Strans = 0x1A,
    Mag = 0x1B,
    Angle = 0x1C,
    UInteger = 0x1D,
    UString = 0x1E,
    RefLibs = 0x1F,
    Fonts = 0x20,
    PathType = 0x21,
    Generations = 0x22,
    AttrTable = 0x23,
    StypTable = 0x24,
    StrType = 0x25,
    ElFlags = 0x26,
    ElKey = 0x27,
    LinkType = 0x28,
    LinkKeys = 0x29,
    NodeType = 0x2A,
    PropAttr = 0x2B,
    PropValue = 0x2C,
    Box = 0x2D,
    BoxType = 0x2E,
    Plex = 0x2F,
    BgnExtn = 0x30,
    EndExtn = 0x31,
    TapeNum = 0x32,
    TapeCode = 0x33,
    StrClass = 0x34,
    Reserved = 0x35,
    Format = 0x36,
    Mask = 0x37,
    EndMasks = 0x38,
    LibDirSize = 0x39,
    SrfName = 0x3A,
    LibSecur = 0x3B,
};

enum class GdsDataType : std::uint8_t {
    NoData = 0,
    BitArray = 1,
    Int16 = 2,
    Int32 = 3,
    Real4 = 4,
    Real8 = 5,
    Ascii = 6,
};

// STRANS bits.
constexpr std::uint16_t kStransReflection = 0x8000;
constexpr std::uint16_t kStransAbsoluteMagnification = 0x0004;
constexpr std::uint16_t kStransAbsoluteAngle = 0x0002;

// Every record starts with this header: the big-endian 16-bit total length
// (header included), the record type and the data type.
constexpr std::size_t kGdsRecordHeaderBytes = 4;

struct GdsRecordHeader {
    std::size_t length = 0;
    std::uint8_t type = 0;
    std::uint8_t dataType = 0;
};

// Big-endian integers of a record's payload; p must hold 2 or 4 bytes.
inline std::uint16_t gdsUint16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::int16_t gdsInt16(const std::uint8_t* p) { return static_cast<std::int16_t>(gdsUint16(p)); }
inline std::int32_t gdsInt32(const std::uint8_t* p) {
    return static_cast<std::int32_t>((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                     (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]});
}

// header must hold kGdsRecordHeaderBytes bytes.
inline GdsRecordHeader decodeGdsRecordHeader(const std::uint8_t* header) {
    return {gdsUint16(header), header[2], header[3]};
}

// The name of a record type for messages ("BOUNDARY"), or "0x3F" for an
// unknown one.
std::string gdsRecordName(std::uint8_t type);

// An 8-byte excess-64 base-16 real: sign bit, 7-bit exponent, 56-bit mantissa.
// Rounded once to the nearest double; never NaN or infinite.
double decodeGdsReal8(const std::uint8_t* bytes);

}  // namespace tv::gdsii
