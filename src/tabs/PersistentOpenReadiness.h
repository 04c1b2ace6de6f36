#pragma once

// The gate of a tab's persistentOpenReady: seven conditions of one open and
// whether the signal went out for it. Cleared when an open starts.

struct PersistentOpenReadiness {
    bool resultReceived = false;
    bool canvasOpened = false;
    bool documentApplied = false;
    bool selectionAvailable = false;
    bool dataValidated = false;
    bool layerStylesRestored = false;
    bool firstFramePresented = false;
    bool readyEmitted = false;

    // True once per open: all seven conditions hold and it was not yet
    // emitted; marks it emitted.
    bool tryMarkReady() {
        if (readyEmitted || !resultReceived || !canvasOpened || !documentApplied || !selectionAvailable ||
            !dataValidated || !layerStylesRestored || !firstFramePresented) {
            return false;
        }
        readyEmitted = true;
        return true;
    }
};
