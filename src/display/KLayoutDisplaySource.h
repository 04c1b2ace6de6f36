#pragma once

// What a layout tab asks to show and what it gets back, and the builder that
// checks a source and prepares it away from the GUI thread.
//
// A request goes through at most two steps:
//  1. buildKLayoutDisplaySource: a table ("db", "cut_result") is loaded whole
//     into a document with its identity index; a GDS file ("gds") is leased,
//     hashed and, when a database was published from it, compared with the
//     database's published source profile;
//  2. buildDisplaySourceBusinessProjection, only for a GDS-backed database:
//     the database's layout sidecar becomes the document. While the import
//     has not yet written that identity the answer is the waiting text, and
//     the caller asks again.
// Both steps compare buildDisplaySourceSignature before and after their work,
// so a file changed meanwhile fails the step. Neither step throws or touches
// shared state; any worker thread may run them.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "display_model/DisplayDocument.h"
#include "utils/DefaultCellName.h"

class KLayoutStableSourceLease;
class KLayoutSourceIdentityIndex;

// The (layer, datatype) pairs of a document's shapes, each once in ascending
// order, with the content stamp of the document they were counted on.
// Counted where a large document is built, so the canvas that binds it does
// not walk its shapes on the GUI thread; a document whose stamp differs is
// walked again.
struct DocumentLayerPairs {
    std::uint64_t contentStamp = 0;
    std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
};
DocumentLayerPairs countDocumentLayerPairs(const DisplayDocument& document);

struct KLayoutDisplaySourceRequest {
    QString sourceKind;    // "gds", "db", "cut_result", "edb" or "sidecar"
    QString sourcePath;    // the GDS file ("gds"); the database ("db", "cut_result")
    QString databasePath;  // the graph database of the tab's rows; may be empty
    QString cellName;
    QString tableName;
    std::int32_t layer = -1;
    std::int64_t coordinateUnitPm = 0;
    bool retainSourceLease = false;  // keep the lease taken while checking in the result
    bool allowIdentityWait = false;  // a database whose identity is not yet published is waited for
    std::function<bool()> isCancelled;
    std::function<void(std::int64_t, std::int64_t)> progress;
    // How far the check of a database's file got (its quick check reads the
    // whole file), as (done, total); may be empty.
    std::function<void(std::int64_t, std::int64_t)> sourceCheckProgress;
    std::function<bool(const DisplayShapeId&, const DisplayShapeGeometry&)> shapeVisitor;
};

struct KLayoutDisplaySourceResult {
    bool ok = false;
    std::int64_t sourceLayoutId = -1;
    // 0 ok; 1 kind not supported; 2 required path empty; 3 file missing or
    // unreadable; 4 any other failure; 5 top cell not in the database.
    std::int32_t status = 1;
    QString sourcePath;
    QString gdsPath;  // the leased GDS file, the one a GDS load reads
    QString cellName;
    QString tableName;
    QString sourceKind;
    std::int32_t layer = -1;
    std::int64_t tableGeneration = 0;
    QString requestSignature;
    QString databasePath;
    QString sourceSha256Hex;  // the published source hash, upper case
    std::int64_t dbuPm = 0;
    QByteArray sourceSha256;  // raw SHA-256 read under the lease
    std::shared_ptr<KLayoutStableSourceLease> sourceLease;
    std::int64_t volumeSerial = 0;  // st_dev of the leased file, bit for bit
    std::int64_t fileIndex = 0;     // st_ino of the leased file, bit for bit
    DisplayDocument document{defaultCellName()};
    std::shared_ptr<const KLayoutSourceIdentityIndex> identityIndex;
    // The document's layer pairs, when the worker that built it counted them.
    std::shared_ptr<const DocumentLayerPairs> layerPairs;
    bool gdsFileDisplay = false;
    bool prepareNativeDisplay = false;
    bool needsBusinessProjection = false;
    bool awaitingIdentityPublication = false;  // only together with needsBusinessProjection
    std::int64_t shapePartCount = 0;
    QString message;
};

// The business projection's answer while the identity is not yet written.
extern const char* const kAwaitingIdentityPublicationMessage;

KLayoutDisplaySourceResult buildKLayoutDisplaySource(const KLayoutDisplaySourceRequest& request);
KLayoutDisplaySourceResult buildDisplaySourceBusinessProjection(const KLayoutDisplaySourceRequest& request,
                                                                KLayoutDisplaySourceResult result);
// "kind|fingerprint of sourcePath|fingerprint of databasePath|cell|table|layer|unit",
// kind lower-cased and the texts trimmed; changes with any named file's
// canonical path, size or modification time.
QString buildDisplaySourceSignature(const KLayoutDisplaySourceRequest& request);
