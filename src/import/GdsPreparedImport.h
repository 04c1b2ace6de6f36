#pragma once

// The parsed form of one source file, kept alive between the parse of an
// import task and its persistence. The coordinator's task entry, the worker
// runnables and the disposal runnable share it; implementations serialise
// their operations on a mutex of their own.

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

#include "GDS/CancelFlag.h"
#include "GDS/PreparedLayoutGeometry.h"
#include "display_model/DisplayDocument.h"

struct KLayoutPreparedDisplay;

class GdsPreparedImport {
public:
    virtual ~GdsPreparedImport() = default;

    // Fills the document with the preview of the named top cell; false with
    // the error set on failure.
    virtual bool preview(const QString& cellName, DisplayDocument& document, QString& error) = 0;
    // Hands the native layout of the top cell over in `geometry`. An import
    // without a native layout answers false and leaves the error empty.
    virtual bool buildNativeLayout(const QString& taskId, std::uint64_t serial, const QString& cellName,
                                   std::unique_ptr<PreparedLayoutGeometry>& geometry, QString& error) = 0;
    // Takes the cancellation of a retry task; true when the import can be
    // persisted again.
    virtual bool rearmForRetry(std::function<bool()> cancelCheck, CancelFlag* cancelFlag, QString& error) = 0;
    // Releases the parsed data; every other operation refuses afterwards.
    // Never called on the GUI thread: it may wait for reader threads.
    virtual void dispose() = 0;
    // A display prepared during preview, handed over once; empty otherwise.
    virtual std::shared_ptr<KLayoutPreparedDisplay> takePreparedDisplay() = 0;
};
