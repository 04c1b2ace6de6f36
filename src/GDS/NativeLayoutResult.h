#pragma once

// The answer of the native layout build, of its AREF expansion and of its
// polygon audit, and the identity of the source the build reads.
//
// Codes (the first refusal ends the build):
//    0 success
//    1 the library has no cells
//    2 incomplete source or task identity, or cells without unique non-empty names
//    3 the identity's units do not match the parsed library
//    4 the selected root is not a source top
//    5 unsupported element, invalid dose property, a repetition that is no SREF/AREF, or a
//      polygon of the selected root's cells on a layer beyond 127
//    6 AREF vectors or dimensions not representable
//    7 a polygon that cannot be represented losslessly
//    8 a dangling reference, or raw cells not resolved into the library
//    9 a recursive reference
//   10 a coordinate, vector or count overflows the native 32-bit coordinates
//   11 a coordinate not exact in the native unit, or a transform that is no finite similarity
//   12 no property id was allocated
//   13 a cell or shape identity was refused, or the sidecar or its identity index failed
//   14 a prepared native layout is already parked in the reader
//   15 cancelled

#include <cstdint>
#include <string>
#include <utility>

enum NativeLayoutCode : int {
    kNativeOk = 0,
    kNativeNoCells = 1,
    kNativeIdentityIncomplete = 2,
    kNativeUnitsMismatch = 3,
    kNativeRootNotTop = 4,
    kNativeUnsupported = 5,
    kNativeArefNotRepresentable = 6,
    kNativePolygonNotLossless = 7,
    kNativeDanglingReference = 8,
    kNativeRecursiveReference = 9,
    kNativeOverflow = 10,
    kNativeInexact = 11,
    kNativeNoPropertyId = 12,
    kNativeIdentityRefused = 13,
    kNativeAlreadyPrepared = 14,
    kNativeCancelled = 15,
};

struct NativeLayoutResult {
    int code = kNativeOk;
    std::string message;  // empty on success
    std::uint64_t cellCount = 0;        // cells of the native layout
    std::uint64_t shapeCount = 0;       // polygon shapes inserted
    std::uint64_t instanceCount = 0;    // instance arrays inserted
    std::uint64_t localShapeCount = 0;  // local shapes of the sidecar

    bool ok() const { return code == kNativeOk; }

    // A refusal carries no counts.
    static NativeLayoutResult failure(int code, std::string message) {
        NativeLayoutResult result;
        result.code = code;
        result.message = std::move(message);
        return result;
    }
    static NativeLayoutResult success(std::uint64_t cells, std::uint64_t shapes, std::uint64_t instances,
                                      std::uint64_t localShapes) {
        NativeLayoutResult result;
        result.cellCount = cells;
        result.shapeCount = shapes;
        result.instanceCount = instances;
        result.localShapeCount = localShapes;
        return result;
    }
};

// Which reading of which file a native layout comes from; the first six
// fields of the business sidecar.
struct GdsSourceIdentity {
    std::string sourcePath;      // absolute, lexically normal, narrow text
    std::string sourceFileName;  // the last component of sourcePath
    std::uint64_t sourceFileSize = 0;
    double userUnitMetres = 0.0;      // 1e-6: library coordinates are micrometres
    double databaseUnitMetres = 0.0;  // the library's database unit (GDS UNITS, metres)
    std::string sourceIdentity;       // "gds-reader:" + the reader identity

    friend bool operator==(const GdsSourceIdentity&, const GdsSourceIdentity&) = default;
};

// The task a native layout is prepared for.
struct GdsTaskIdentity {
    std::string taskId;            // the import task's id
    std::string readerIdentity;    // the caller's name for this reader run
    std::string selectedRootName;  // the selected root cell

    friend bool operator==(const GdsTaskIdentity&, const GdsTaskIdentity&) = default;
};

// The file part of a source identity: the path made absolute and lexically
// normal (narrow text), its last component, its size (links followed) and the
// units; sourceIdentity is left to the caller. False when the size cannot be
// read. Throws what the path conversions throw.
bool describeGdsSource(const std::wstring& sourcePath, double databaseUnitMetres, GdsSourceIdentity& source);
