/*
 * Turns two raw pieces of a GDSII record, its type byte and an 8-byte real, into a printable name
 * and a double. The two functions are independent and keep no state.
 */
#include "platform/gdsii/GdsRecords.h"

#include <cmath>
#include <cstdio>

namespace tv::gdsii {

std::string gdsRecordName(std::uint8_t type) {
    // Indexed by the type byte, so the order must follow GdsRecordType without gaps: BOUNDARY is
    // entry 8 for 0x08.
    static const char* const names[] = {
        "HEADER",    "BGNLIB",   "LIBNAME",   "UNITS",        "ENDLIB",   "BGNSTR",   "STRNAME",
        "ENDSTR",    "BOUNDARY", "PATH",      "SREF",         "AREF",     "TEXT",     "LAYER",
        "DATATYPE",  "WIDTH",    "XY",        "ENDEL",        "SNAME",    "COLROW",   "TEXTNODE",
        "NODE",      "TEXTTYPE", "PRESENTATION", "SPACING",   "STRING",   "STRANS",   "MAG",
        "ANGLE",     "UINTEGER", "USTRING",   "REFLIBS",      "FONTS",    "PATHTYPE", "GENERATIONS",
        "ATTRTABLE", "STYPTABLE", "STRTYPE",  "ELFLAGS",      "ELKEY",    "LINKTYPE", "LINKKEYS",
        "NODETYPE",  "PROPATTR", "PROPVALUE", "BOX",          "BOXTYPE",  "PLEX",     "BGNEXTN",
        "ENDEXTN",   "TAPENUM",  "TAPECODE",  "STRCLASS",     "RESERVED", "FORMAT",   "MASK",
        "ENDMASKS",  "LIBDIRSIZE", "SRFNAME", "LIBSECUR"};
    if (type < sizeof(names) / sizeof(names[0])) return names[type];
    char text[8];
    std::snprintf(text, sizeof(text), "0x%02X", static_cast<unsigned>(type));
    return text;
}

double decodeGdsReal8(const std::uint8_t* bytes) {
    std::uint64_t mantissa = 0;
    // Bytes 1 to 7, most significant first, fill the low 56 bits.
    for (int i = 1; i < 8; ++i) mantissa = (mantissa << 8) | bytes[i];
    // Bytes 0x41 0x10 followed by zeros give exponent 1 and mantissa 2^52, hence 2^52 * 2^(4 - 56)
    // = 1.0.
    const int exponent = (bytes[0] & 0x7F) - 64;
    // mantissa / 2^56 * 16^exponent; the conversion of the 56-bit mantissa is
    // the only rounding, the power of two is exact over the whole range.
    const double magnitude = std::ldexp(static_cast<double>(mantissa), 4 * exponent - 56);
    return (bytes[0] & 0x80) != 0 ? -magnitude : magnitude;
}

}  // namespace tv::gdsii
