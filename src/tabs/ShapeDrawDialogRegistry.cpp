// The tab's side of two registry operations: a document replacement asked
// for while the registry holds its lock, and the put-back of a property save
// that did not commit.

#include "tabs/ShapeDrawDialog.h"

void ShapeDrawDialog::setDocumentDeferringSignals(const DisplayDocument& document) {
    // The legacy canvas replaces its document without a signal.
    if (canvasMode_ != 0 || !host_) {
        setDocument(document);
        return;
    }
    // The new layout is built on a worker and swapped in from the event
    // loop, outside the registry's lock: a receiver of displayDocumentChanged
    // or persistentOpenFailed (or of the activated signal they drive) may ask
    // the registry for the active tab again, which from inside the lock would
    // hang.
    startBindDocument(document, {});
}

void ShapeDrawDialog::replaceDocumentWithoutReinstall(const DisplayDocument& document) {
    document_ = document;
    viewState_.bindSourceAndClearSelection(&document_);
    if (host_) host_->bindDocument(&document_, nullptr, false);
}
