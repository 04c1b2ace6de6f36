/*
 * Reads the file into a load state, builds a source index and prepared display from it, then moves
 * the finished parts into the result. Cancellation is polled between these stages, and exceptions
 * become error messages.
 */
#include "exposure_view/EdbViewerOpen.h"

#include <exception>
#include <memory>
#include <utility>

#include "canvas/KLayoutPreparedDisplay.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"
#include "utils/DefaultCellName.h"

namespace {

// Fills the documents with null or default-named placeholders, so only the message carries
// information.
EdbViewerLoadResult emptyResult(QString error) {
    EdbViewerLoadResult result{std::move(error), nullptr, DisplayDocument(defaultCellName()), nullptr};
    return result;
}

}  // namespace

EdbViewerLoadResult openEdbViewerDocument(const QString& path, const EdbCancelCheck& cancelCheck) {
    // An empty cancelCheck means the load cannot be cancelled here.
    const auto cancelled = [&cancelCheck] { return cancelCheck && cancelCheck(); };
    try {
        EdbViewerLoadState state{QString(), nullptr, DisplayDocument(defaultCellName()), nullptr, false};
        if (cancelled()) return emptyResult(QString());
        readEdbViewerFile(path, state, cancelCheck);
        // Catches a cancellation that the reader itself did not record, before the index is built.
        if (!state.stopped && cancelled()) state.stopped = true;
        if (!state.stopped) {
            auto index = std::make_shared<const KLayoutSourceIdentityIndex>(state.displayDocument);
            state.preparedDisplay = prepareKLayoutDisplay(state.displayDocument, state.document->displayGrid,
                                                          std::move(index), cancelCheck, nullptr, state.error);
            if (cancelled()) state.stopped = true;
        }
        // Tested before the missing display, so a cancelled run returns no message even if
        // preparation set one.
        if (state.stopped) return emptyResult(QString());
        if (!state.preparedDisplay) return emptyResult(state.error);
        EdbViewerLoadResult result;
        result.error = QString();
        // Moved only now, because preparation above still reads both documents from state.
        result.document = std::move(state.document);
        result.displayDocument = std::move(state.displayDocument);
        result.preparedDisplay = std::move(state.preparedDisplay);
        return result;
    } catch (const std::exception& error) {
        return emptyResult(QString::fromUtf8(error.what()));
    } catch (...) {
        return emptyResult(QStringLiteral("准备显示 EDB 时发生错误。"));
    }
}
