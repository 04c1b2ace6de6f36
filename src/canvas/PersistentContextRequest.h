#pragma once

// What a context menu of the canvas was opened on, and the stamps every
// command of that menu re-checks before it runs
// (KLayoutPersistentCanvasHost::buildContextRequest, validateContextCommand).

#include <QByteArray>
#include <QPoint>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

#include "canvas/CanvasPmBox.h"
#include "canvas/KLayoutPersistentCanvasHost.h"

enum class PersistentContextKind : std::uint8_t {
    Canvas = 0,            // nothing under the cursor
    SelectedObject = 1,    // an object under the cursor is selected
    UnselectedObject = 2,  // objects under the cursor, none selected
    IdentityMissing = 3,
    IdentityAmbiguous = 4,
    IdentityMixed = 5,  // mixed layer or geometry identity, invalid key, failed enumeration
    Stale = 6,
};

// The five stamps of a request, in the order the validation reads them.
struct PersistentContextToken {
    std::uint64_t openGeneration = 0;
    QString canonicalRequestSignature;
    QByteArray sourceFileSignature;
    std::uint64_t presentedGeneration = 0;
    QByteArray presentedViewportSignature;
};

// The canvas flags a command may act on; error is empty when it may run.
struct ContextCommandState {
    bool gridVisible = false;
    bool rulerVisible = false;
    bool cursorReadoutVisible = false;
    QString error;
};

struct PersistentContextRequest {
    PersistentContextKind kind = PersistentContextKind::Stale;
    std::vector<KLayoutPersistentCanvasHost::FinalOccurrenceIdentityToken> objects;
    std::optional<KLayoutPersistentCanvasHost::FinalOccurrenceIdentityToken> primary;
    QPoint globalPosition;
    std::uint64_t openGeneration = 0;
    QString canonicalRequestSignature;
    QByteArray sourceFileSignature;
    std::uint64_t presentedGeneration = 0;
    QByteArray presentedViewportSignature;
    CanvasPmBox viewBoxPm{0, 0, 0, 0};
    double devicePixelRatio = 1.0;
    std::uint64_t serial = 0;
    QString reason;  // empty unless the request failed

    PersistentContextToken token() const {
        return {openGeneration, canonicalRequestSignature, sourceFileSignature, presentedGeneration,
                presentedViewportSignature};
    }
};
