// The tab's side of two registry operations: a document replacement made
// while the registry holds its lock, and the put-back of a property save
// that did not commit.

#include <QMetaObject>
#include <QSignalBlocker>

#include "tabs/ShapeDrawDialog.h"

void ShapeDrawDialog::setDocumentDeferringSignals(const DisplayDocument& document) {
    // The legacy canvas replaces its document without a signal.
    if (canvasMode_ != 0 || !host_) {
        setDocument(document);
        return;
    }
    // A receiver of displayDocumentChanged (or of the activated signal it
    // drives) may ask the registry for the active tab again; reached from
    // inside the registry's lock, that would hang. The same signals are
    // delivered from the event loop instead.
    QString reason;
    bool bound = false;
    {
        const QSignalBlocker blocker(this);
        bound = bindDocument(document, &reason, nullptr);
    }
    if (bound) {
        QMetaObject::invokeMethod(this, [this] { emit displayDocumentChanged(); }, Qt::QueuedConnection);
    } else {
        QMetaObject::invokeMethod(this, [this, reason] { emit persistentOpenFailed(reason); }, Qt::QueuedConnection);
    }
}

void ShapeDrawDialog::replaceDocumentWithoutReinstall(const DisplayDocument& document) {
    document_ = document;
    viewState_.bindSourceAndClearSelection(&document_);
    if (host_) host_->bindDocument(&document_, nullptr, false);
}
