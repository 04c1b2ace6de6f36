/*
 * Filters the progress snapshots of an open: a refused one leaves the stored values untouched, so
 * the next is still compared with the last accepted one.
 */
#include "tabs/OpenProgressAccumulator.h"

#include "tabs/ShapeDialogOpenCoordinator.h"

bool OpenProgressAccumulator::accept(std::uint64_t snapshotGeneration, const PersistentOpenProgressSnapshot& snapshot) {
    if (snapshotGeneration != generation || snapshot.text.isEmpty()) return false;
    if (snapshot.determinate && (snapshot.total == 0 || snapshot.current > snapshot.total)) return false;
    if (hasValue) {
        if (snapshot.stage < stage) return false;
        if (snapshot.stage == stage && determinate) {
            if (!snapshot.determinate) return false;
            // In 128 bits: a wrapped 64-bit product would let the bar go back.
            using Wide = unsigned __int128;
            // Compares fractions by cross-multiplying: after 2 of 5, 30 of 100 gives 150 against
            // 200 and is refused. Equal fractions pass.
            if (Wide(total) * snapshot.current < Wide(snapshot.total) * current) return false;
        }
    }
    stage = snapshot.stage;
    determinate = snapshot.determinate;
    current = snapshot.current;
    total = snapshot.total;
    text = snapshot.text;
    hasValue = true;
    return true;
}
