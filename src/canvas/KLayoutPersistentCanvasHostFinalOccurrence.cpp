// Hiding and showing single final occurrences of a GDS tab.
//
// A hide replaces the hierarchical view by a flat one: the source file is
// read again under its lease, every occurrence is flattened into one top cell
// and tagged with its source identity, the hidden ones are left out. Nothing
// reaches the view before the flat layout has been proven against the
// identity index, the file's digest and the viewport generation; a failure
// after the view may have changed reloads the source file instead.

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <QThreadPool>

#include <algorithm>
#include <cmath>
#include <limits>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "GDS/KLayoutStableSourceLease.h"
#include "canvas/DisplayIdentity.h"
#include "canvas/FinalOccurrenceProperties.h"
#include "canvas/KLayoutPersistentCanvasHost.h"
#include "canvas/NativeSourceAlignment.h"
#include "platform/klayout/Exception.h"
#include "platform/klayout/InputStream.h"
#include "platform/klayout/Reader.h"
#include "platform/klayout/RecursiveShapeIterator.h"
#include "platform/klayout/view/FaultSwitch.h"
#include "platform/klayout/view/LayoutViewBase.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"
#include "utils/BackgroundPool.h"

namespace {

// Passed to set_max_hier_levels once the flat layout is shown; as the largest int it leaves no
// hierarchy level cut off.
constexpr int kAllLevels = 2147483647;

CanvasCommandResult ok() {
    CanvasCommandResult r;
    r.ok = true;
    r.code = 0;
    return r;
}

// Refusals in this file go out with code 2 and success with code 0, so a caller can tell one
// refusal from another by its text only.
CanvasCommandResult refuse(const QString& text) { return CanvasCommandResult::failure(2, text); }

// A length scaled by the transformation's magnification, rounded half away
// from zero and kept in the coordinate range.
db::Coord scaledLength(db::Coord length, double magnification) {
    // The limits are tested before the cast because converting an out-of-range double to an
    // integer is undefined. A length of 5 at 0.5 gives 2.5 and so 3, and -5 gives -3.
    const double v = std::round(static_cast<double>(length) * magnification);
    // Both tests are written negated so that a NaN, for which every comparison is false, ends here
    // at the minimum and never reaches the cast.
    if (!(v > -2147483648.0)) return std::numeric_limits<db::Coord>::min();
    if (!(v < 2147483647.0)) return std::numeric_limits<db::Coord>::max();
    return static_cast<db::Coord>(v);
}

// Thrown inside the pass to leave it with a failure text; the caller tells
// these apart from real exceptions (which reload the source).
struct RebuildRefusal {
    const char* text;
};

}  // namespace

// Starts from the shape's own property set, drops older values under the six identity names,
// writes the key's values and returns the id of the resulting set. Other properties stay. The
// first call may come from a pool thread; C++ initialises function-local statics exactly once even
// then.
db::properties_id_type writeOccurrenceProperties(db::properties_id_type propertyId, const SourceIdentityKey& key) {
    // Asked once per shape of the flat view: the names are made once, and a
    // shape without properties of its own (nearly all) has nothing to erase.
    static const tl::Variant identity(kOccurrenceIdentityProperty);
    static const tl::Variant cell(kOccurrenceCellProperty);
    static const tl::Variant path(kOccurrencePathProperty);
    static const tl::Variant layer(kOccurrenceLayerProperty);
    static const tl::Variant datatype(kOccurrenceDatatypeProperty);
    static const tl::Variant ordinal(kOccurrenceOrdinalProperty);
    db::PropertiesSet set;
    if (propertyId != 0) {
        // The erase has to come before the inserts below, so that a file which already carries
        // these names cannot end up with two values for one name.
        set = db::properties(propertyId);
        for (const tl::Variant* name : {&identity, &cell, &path, &layer, &datatype, &ordinal}) set.erase(*name);
    }
    set.insert(identity, tl::Variant(1));
    set.insert(cell, tl::Variant(key.sourceCellName));
    set.insert(path, tl::Variant(key.instancePath));
    set.insert(layer, tl::Variant(static_cast<int>(key.layer)));
    set.insert(datatype, tl::Variant(static_cast<int>(key.datatype)));
    set.insert(ordinal, tl::Variant(static_cast<long long>(key.sourceShapeOrdinal)));
    return db::properties_id(set);
}

// The form for the synchronous commands: it reads the file's digest on the calling thread, while
// the asynchronous ones leave that to the worker's first step.
bool KLayoutPersistentCanvasHost::verifyOccurrenceTokens(const std::vector<FinalOccurrenceIdentityToken>& tokens) const {
    return verifyOccurrenceTokenStamps(tokens, true);
}

// Without readFile the file's digest is left to the caller (a worker reads
// the file then, before anything else).
bool KLayoutPersistentCanvasHost::verifyOccurrenceTokenStamps(const std::vector<FinalOccurrenceIdentityToken>& tokens,
                                                              bool readFile) const {
    // An empty list fails, and takeHiddenOccurrences relies on that when it takes the front token.
    if (tokens.empty() || !isGuiThread() || stopped || !boundDocument) return false;
    CanvasHostOwner* tab = ownerTab();
    if (!tab || !tab->hasOpenCoordinator()) return false;
    // The digest needs the whole file, so short-circuiting leaves it until the path and the stored
    // hash are known to be there.
    if (sourcePath.empty() || sourceHash.isEmpty() || (readFile && sourceFileSha256(sourcePath) != sourceHash)) return false;
    if (!sideRecordExists()) return false;
    const CanvasHostSideRecord& record = hostSideRecord();
    if (!record.identityAligned || !record.identityIndex || !record.identityIndex->isValid()) return false;

    const std::uint64_t openGeneration = tab->currentGeneration();
    const QString signature = tab->canonicalRequestSignature();
    // Ids must be non-zero and distinct: for 7, 9, 7 the third insert reports that the id is
    // already there and the whole list is refused.
    std::set<std::uint64_t> seen;
    for (const FinalOccurrenceIdentityToken& token : tokens) {
        if (token.displayId == 0 || !seen.insert(token.displayId).second) return false;
        // A token counts only for the state it was issued in: the same opening of the tab, the
        // same request, the same file content and the same presented viewport. One difference
        // refuses the whole list, not just that token.
        if (token.openGeneration != openGeneration || token.canonicalRequestSignature != signature ||
            token.sourceFileSignature != sourceHash || token.presentedGeneration != presentedGeneration ||
            token.presentedViewportSignature != presentedViewportSignature) {
            return false;
        }
        const std::optional<DisplayShapeId> shape = boundDocument->findShape(token.displayId);
        // Only a synced sidecar shape with a stored row and exactly one occurrence can be hidden.
        // The single occurrence is also what makes taking the front element below valid.
        if (!shape || shape->syncState != ShapeSyncState::Synced || shape->source != "sidecar" ||
            shape->binding.rowId < 0 || shape->occurrences.size() != 1) {
            return false;
        }
        const SourceOccurrence& o = shape->occurrences.front();
        // The token carries its own copy of the shape's data, so each field is held against the
        // document; an id that now stands for something else fails here.
        if (token.sourceKind != shape->source || token.layer != shape->layer || token.datatype != shape->datatype ||
            token.cellName != shape->cellName || token.instancePath != shape->instancePath ||
            token.dbRowId != shape->dbRowId || !(token.binding == shape->binding) ||
            token.occurrence.sourceShapeOrdinal != o.sourceShapeOrdinal ||
            token.occurrence.sourceCellName != o.sourceCellName || token.occurrence.instancePath != o.instancePath ||
            token.occurrence.layer != o.layer || token.occurrence.datatype != o.datatype) {
            return false;
        }
        // Closes the circle from the occurrence back to the id: the key built from the document
        // must lead the index to one shape, and that shape must be the token's. The pass later
        // decides what to leave out by this same lookup.
        const SourceIdentityLookup lookup = record.identityIndex->lookup(
            SourceIdentityKey{o.sourceCellName, o.instancePath, o.layer, o.datatype, o.sourceShapeOrdinal});
        if (lookup.status != SourceIdentityStatus::Unique || lookup.count != 1 || lookup.shapeId != token.displayId) {
            return false;
        }
    }
    return true;
}

// Everything the pass over the source file reads, copied on the GUI thread,
// and what it hands back. The pass touches neither the host nor the view.
struct FinalOccurrencePass {
    // A copy, so the worker can read it while the GUI thread goes on changing the tab's document.
    DisplayDocument document;
    std::shared_ptr<const KLayoutSourceIdentityIndex> index;
    std::string sourcePath;
    std::string topCellName;
    QByteArray sourceHash;
    bool preparedNativeIdentity = false;
    // Display ids to leave out of the flat layout. Empty when everything is to be shown again, in
    // which case the pass still builds a flat layout.
    std::set<std::uint64_t> hiddenIds;
    // The viewport generation, the shown layout and the document the pass
    // was planned for.
    std::uint64_t generation = 0;
    std::uint64_t shownLayoutSerial = 0;
    std::uint64_t documentStamp = 0;
    // Compared by address only and never dereferenced through this field, so it may outlive the
    // document it points to; the content stamp covers changes made in place.
    const DisplayDocument* boundDocument = nullptr;
    // On a worker the pass first reads the file's digest (the GUI thread's
    // checks leave it out) and the test hooks fire on the GUI thread.
    bool onWorker = false;
    // Read by a synchronous pass where the generation is verified.
    const std::uint64_t* liveGeneration = nullptr;
    // The error text from before planning cleared it. It is put back when the worker finds the
    // digest changed, so that case reads like a failed token check.
    QString errorBefore;

    // The outcome. A pass ends with a changed digest, a refusal, an exception or a flat layout;
    // the finish callbacks look at the digest flag first, and publication looks at the exception
    // before the refusal.
    bool digestChanged = false;
    // Points to string literals only, so it stays valid however long the pass is carried between
    // threads.
    const char* refusal = nullptr;
    bool threw = false;
    QString thrownText;
    // Filled by the last step of the pass, after the proof. Publishing hands it over to the view's
    // layout handle and leaves this empty.
    std::unique_ptr<db::Layout> flat;
};

namespace {

// Shared by the pass and the publication: both report a moved generation, the pass when
// synchronous and the publication when a worker ran it.
const char* const kPassVerificationFailed =
    "visibility source multiset/cardinality/signature/generation verification failed";

// An exception of the rebuild as the text it reports; the publication
// reloads the source first.
void noteRebuildException(FinalOccurrencePass& p, const std::exception_ptr& error) {
    p.threw = true;
    try {
        // Rethrowing gives the captured exception its type back, so this one set of handlers
        // serves errors from planning as well as from the pass.
        std::rethrow_exception(error);
    } catch (const tl::Exception& e) {
        p.thrownText = QStringLiteral("visibility KLayout rebuild failed: %1").arg(QString::fromStdString(e.msg()));
    } catch (const std::exception& e) {
        p.thrownText = QStringLiteral("visibility rebuild failed: %1").arg(QString::fromUtf8(e.what()));
    } catch (...) {
        p.thrownText = QStringLiteral("visibility KLayout rebuild raised an exception");
    }
}

// Steps 4 to 11 of the rebuild: the source read under its lease, the flat
// layout without the hidden occurrences, and its proof.
void runFinalOccurrencePass(FinalOccurrencePass& p) {
    // Returns nothing, so that "return refuse(...)" both records the text and leaves the pass. The
    // flat layout built so far is freed with its local owner.
    const auto refuse = [&p](const char* text) { p.refusal = text; };
    // Planning may already have recorded an exception. The pass then does no work, and the
    // publication reports it and reloads as for an exception of the pass itself.
    if (p.threw) return;
    try {
        // Kept apart from the refusals because the callers answer it as a failed token check,
        // without going to the publication.
        if (p.onWorker && sourceFileSha256(p.sourcePath) != p.sourceHash) {
            p.digestChanged = true;
            return;
        }
        db::Layout source;
        std::shared_ptr<KLayoutStableSourceLease> lease;
        {
            // A test may replace the file here, after the digest check.
            if (!p.onWorker) lay::FaultSwitch::hit("visibility_source_lease");
            const QString path = QString::fromUtf8(p.sourcePath.data(), static_cast<qsizetype>(p.sourcePath.size()));
            QString leaseError;
            // The lease must carry the expected digest and still refer to this path. It is
            // declared outside this block, so it is held through the reading, the flattening and
            // the last digest check.
            lease = KLayoutStableSourceLease::acquire(path, leaseError);
            if (!lease || lease->sha256() != p.sourceHash || !lease->refersTo(path)) {
                return refuse("visibility source changed before reload");
            }
        }
        {
            // The block ends the stream and the reader as soon as the layout is in memory; the
            // rest of the pass works on that layout.
            tl::InputStream stream(p.sourcePath);
            db::Reader reader(stream);
            reader.read(source, db::LoadLayoutOptions());
        }
        // The negated comparison also refuses a database unit that is NaN, not just zero or a
        // negative one.
        const auto sourceTop = source.cell_by_name(p.topCellName);
        if (!sourceTop.first || !(source.dbu() > 0.0)) return refuse("visibility source top cell or DBU is invalid");

        auto flat = std::make_unique<db::Layout>();
        // With the same database unit, integer coordinates carry over unchanged apart from each
        // occurrence's own placement.
        flat->dbu(source.dbu());
        const db::cell_index_type flatTop = flat->add_cell(p.topCellName);

        const KLayoutSourceIdentityIndex& index = *p.index;
        NativeShapeCatalog catalog;
        // Only the prepared mode needs the catalog, which gives shapes their ordinals; otherwise
        // it stays empty and is not read.
        if (p.preparedNativeIdentity &&
            !rebuildNativeSourceAlignment(index, source, source.cell(sourceTop.second), p.sourcePath, p.sourceHash,
                                          catalog)) {
            return refuse("visibility native ordinal catalog is invalid");
        }

        // What was met on the way, kept for the check of the whole after the loop: keys in
        // prepared mode, observations otherwise. A lookup per shape cannot notice an occurrence
        // that is absent from the file.
        std::vector<SourceIdentityKey> keys;
        std::vector<ObservedOccurrence> observations;
        std::set<std::uint64_t> hiddenMet;
        std::uint64_t visible = 0;
        for (db::LayerIterator l = source.begin_layers(); !l.at_end(); ++l) {
            const auto [layerIndex, props] = *l;
            if (props == nullptr || props->is_null()) return refuse("visibility source layer metadata is invalid");
            // Inserted before any shape is looked at, so a source layer without shapes also exists
            // in the flat layout.
            const unsigned flatLayer = flat->insert_layer(*props);
            db::Shapes& target = flat->cell(flatTop).shapes(flatLayer);
            // Visits each shape once per placement below the top cell, with the accumulated
            // transformation in it.trans(). A cell placed three times yields its one rectangle
            // three times, and each of them is looked up as an occurrence of its own.
            for (db::RecursiveShapeIterator it(source, source.cell(sourceTop.second), layerIndex, false); !it.at_end();
                 ++it) {
                const db::Shape shape = it.shape();
                std::optional<SourceIdentityKey> key;
                SourceIdentityLookup lookup;
                if (p.preparedNativeIdentity) {
                    key = readCatalogOccurrenceKey(index, p.document, source, it, *props, &catalog);
                    if (key) {
                        keys.push_back(*key);
                        lookup = index.lookup(*key);
                    }
                } else if (std::optional<ObservedOccurrence> observed =
                               readObservedOccurrence(index, p.document, source, it, *props)) {
                    // Without prepared identities the index has to find the key from what was
                    // observed. The observation is stored even if no key results, so the count
                    // check below still sees it.
                    const SourceOccurrenceResolution resolved = index.resolveOccurrence(*observed);
                    observations.push_back(std::move(*observed));
                    key = resolved.key;
                    lookup.status = resolved.status;
                    lookup.shapeId = resolved.shapeId;
                    lookup.count = resolved.count;
                }
                // A shape without a key is not modeled: it is copied with its own property id,
                // gets no tag and is not counted. Such shapes stay visible whatever is hidden.
                if (!key) {
                    const db::properties_id_type own = shape.prop_id();
                    const PropertyIdentityMap keepOwn = [own](db::properties_id_type) { return own; };
                    target.insert(shape, it.trans(), keepOwn);
                    continue;
                }
                // One ambiguous occurrence ends the whole pass, since hiding by its id could
                // remove the wrong shape or leave a second one standing.
                if (lookup.status != SourceIdentityStatus::Unique || lookup.count != 1) {
                    return refuse("visibility source occurrence is not unique");
                }
                // Left out by not being copied. The id is noted so that the check after the loop
                // can prove that each requested id was really met in the file.
                if (p.hiddenIds.count(lookup.shapeId) != 0) {
                    hiddenMet.insert(lookup.shapeId);
                    continue;
                }
                // Counts tagged shapes only; the read-back below must find exactly this many.
                ++visible;
                const db::properties_id_type tagged = writeOccurrenceProperties(shape.prop_id(), *key);
                const db::ICplxTrans& trans = it.trans();
                if (shape.is_path()) {
                    db::Path path;
                    shape.path(path);
                    std::vector<db::Point> spine;
                    spine.reserve(path.points());
                    // The points take the full transformation, while width and end extensions take
                    // just its magnification, as rotation, mirroring and displacement do not
                    // change a length. At magnification 2 a width of 100 becomes 200.
                    for (const db::Point& point : path) spine.push_back(trans(point));
                    const double mag = trans.mag();
                    db::Path placed(spine.begin(), spine.end(), scaledLength(path.width(), mag),
                                    scaledLength(path.bgn_ext(), mag), scaledLength(path.end_ext(), mag));
                    target.insert(db::PathWithProperties(placed, tagged));
                } else {
                    db::Polygon polygon;
                    // Boxes and polygons both come out as polygons here. A modeled shape without
                    // an outline, such as a text, refuses the pass, because dropping it would
                    // break the count of visible occurrences.
                    if (!shape.polygon(polygon)) return refuse("modeled final occurrence is not renderable");
                    target.insert(db::PolygonWithProperties(polygon.transformed(trans, true), tagged));
                }
            }
        }
        // A test may start a new viewport generation or touch the file here
        // (on the GUI thread before the publication when the pass is a worker's).
        if (!p.onWorker) lay::FaultSwitch::hit("visibility_source_pass");

        // Each mode checks the whole collection in its own form: the keys for uniqueness, or the
        // observations against the counts in the index.
        const bool indexOk =
            p.preparedNativeIdentity ? index.verifyUniqueKeys(keys) : index.verifyOccurrenceCounts(observations);
        // Set equality catches a hidden id that was never met. The digest is read again because
        // the file may have changed during the pass. The live generation is set for a synchronous
        // pass only; a worker must not read a host field, so its generation is checked at
        // publication.
        if (!indexOk || hiddenMet != p.hiddenIds || sourceFileSha256(p.sourcePath) != p.sourceHash ||
            (p.liveGeneration != nullptr && *p.liveGeneration != p.generation)) {
            return refuse(kPassVerificationFailed);
        }

        // Brings the new layout's internal state up to date after the inserts, before the
        // recursive iterator walks it.
        flat->update();
        std::set<SourceIdentityKey, SourceIdentityKeyOrder> readBack;
        std::uint64_t shapesRead = 0;
        for (db::LayerIterator l = flat->begin_layers(); !l.at_end(); ++l) {
            const auto [layerIndex, props] = *l;
            if (props == nullptr || props->is_null()) return refuse("visibility filtered layer metadata is invalid");
            for (db::RecursiveShapeIterator it(*flat, flat->cell(flatTop), layerIndex, false); !it.at_end(); ++it) {
                // Reads the identity back from the properties written above, so the proof rests on
                // what the view will really get and not on the counters of the copy loop.
                const std::optional<SourceIdentityKey> key = readOccurrenceProperties(it, *props);
                if (!key) continue;
                const SourceIdentityLookup lookup = index.lookup(*key);
                // The failed insert is the test for duplicates: a second shape with the same key
                // refuses the layout even if the index knows that key as unique.
                if (lookup.status != SourceIdentityStatus::Unique || lookup.count != 1 ||
                    p.hiddenIds.count(lookup.shapeId) != 0 || !readBack.insert(*key).second) {
                    return refuse("filtered identity key is non-unique or hidden");
                }
                ++shapesRead;
            }
        }
        // The size comparison comes first so that the unsigned subtraction cannot wrap. With 10
        // identities and 2 hidden, 8 tagged shapes with 8 different keys must be found; with none
        // hidden it is 10.
        if (index.size() < p.hiddenIds.size() || shapesRead != visible ||
            readBack.size() != index.size() - p.hiddenIds.size()) {
            return refuse("filtered identity count mismatch before view publication");
        }
        p.flat = std::move(flat);
    } catch (...) {
        // Nothing may leave this function as an exception, since on a worker it would escape from
        // a pool task. It is stored as text for the GUI thread.
        noteRebuildException(p, std::current_exception());
    }
}

}  // namespace

// Takes the snapshot the pass works on, on the GUI thread. Returns null with lastVisibilityError
// set if a precondition fails; the view is not touched.
std::shared_ptr<FinalOccurrencePass> KLayoutPersistentCanvasHost::planFinalOccurrencePass(
    const std::vector<FinalOccurrenceIdentityToken>& excluded, bool onWorker) {
    auto pass = std::make_shared<FinalOccurrencePass>();
    // Saved before it is cleared, so that a text found after planning belongs to this attempt,
    // while the older one can still be restored.
    pass->errorBefore = lastVisibilityError;
    lastVisibilityError.clear();
    const auto fail = [this](const char* text) {
        lastVisibilityError = QString::fromUtf8(text);
        return std::shared_ptr<FinalOccurrencePass>();
    };
    lay::LayoutViewBase* v = view();
    // For a worker the digest is left out here, so that the GUI thread does not wait for the whole
    // file to be read; the pass reads it first instead.
    if (!v || !boundDocument || !sideRecordExists() || !hostSideRecord().identityIndex || sourceHash.isEmpty() ||
        (!onWorker && sourceFileSha256(sourcePath) != sourceHash)) {
        return fail("visibility source/view/signature precondition failed");
    }
    for (const FinalOccurrenceIdentityToken& token : excluded) {
        if (!pass->hiddenIds.insert(token.displayId).second) {
            return fail("visibility excluded token set contains duplicates");
        }
    }
    pass->document = *boundDocument;
    pass->index = hostSideRecord().identityIndex;
    pass->sourcePath = sourcePath;
    pass->topCellName = topCellName;
    pass->sourceHash = sourceHash;
    pass->preparedNativeIdentity = preparedNativeIdentity;
    // These stamps are what the publication compares with the host's state once a worker is done.
    pass->generation = currentGeneration;
    pass->shownLayoutSerial = shownLayoutSerial;
    pass->documentStamp = boundDocument->contentStamp();
    pass->boundDocument = boundDocument;
    pass->onWorker = onWorker;
    if (!onWorker) {
        // The pointer into the host is only given to a pass that runs within the caller's own
        // call, where the host outlives it.
        pass->liveGeneration = &currentGeneration;
        return pass;
    }
    // A test may replace the file here, after the digest check; the worker
    // finds it changed.
    try {
        lay::FaultSwitch::hit("visibility_source_lease");
    } catch (...) {
        // Recorded and not reported at once: the pass is still returned, so the failure takes the
        // usual way through the publication and its reload.
        noteRebuildException(*pass, std::current_exception());
    }
    return pass;
}

// The GUI half of the rebuild. Returns true only when the view shows the flat layout; otherwise
// lastVisibilityError says why, and the source has been reloaded where the view may have changed.
bool KLayoutPersistentCanvasHost::publishFinalOccurrencePass(FinalOccurrencePass& p) {
    const auto fail = [this](const char* text) {
        lastVisibilityError = QString::fromUtf8(text);
        return false;
    };
    lay::LayoutViewBase* v = view();
    if (!v) return fail(kPassVerificationFailed);
    // Box and styles are taken before anything can replace the layers, as both the new layout and
    // a reload need them afterwards.
    const CanvasPmBox box = viewBoxPm();
    const std::vector<LayerStyleRecord> styles = captureLayerStyleRecords(*v);

    // The flat layout may already have taken the native one's place, with
    // layers of its own: the reload puts back the styles and box of before.
    const auto reload = [this, v, &styles, &box] {
        // Restoring makes sense only on a reloaded source. Exceptions of the restore are swallowed
        // because this also runs inside the handlers below, which still have their own text to
        // report.
        if (!reloadSourceKeepingView()) return;
        try {
            applyLayerStyleRecords(styles);
            if (!box.isEmpty()) v->zoom_box(canvasPmBoxToMicrons(box));
            v->force_update_content();
            v->redraw();
        } catch (...) {
        }
    };
    if (p.threw) {
        reload();
        // Set after the reload, so that the reason for the failure stands whatever the reload
        // itself writes there. The handlers below keep the same order.
        lastVisibilityError = p.thrownText;
        return false;
    }
    // A refusal comes from the pass, which never touches the view, so there is nothing to reload.
    if (p.refusal != nullptr) return fail(p.refusal);
    // The layouts the flat one replaces are freed on a worker once the view
    // has let go of them.
    struct ReleasedAway {
        std::vector<lay::CellView> cellViews;
        ~ReleasedAway() {
            for (lay::CellView& cellView : cellViews) releaseCellViewAway(cellView);
        }
    } replaced;
    // These copies keep references to the current layouts, so replacing them in the view does not
    // free them on the spot. The holder stands outside the try block and therefore outlives a
    // reload in the handlers.
    for (unsigned i = 0; i < v->cellviews(); ++i) replaced.cellViews.push_back(v->cellview(i));
    try {
        if (p.onWorker) {
            lay::FaultSwitch::hit("visibility_source_pass");
            // The GUI thread kept running while the worker did, so everything planned for must
            // still hold. The view is unchanged at this point, and a plain failure is enough.
            if (currentGeneration != p.generation || shownLayoutSerial != p.shownLayoutSerial ||
                boundDocument != p.boundDocument || boundDocument == nullptr ||
                boundDocument->contentStamp() != p.documentStamp || sourceHash != p.sourceHash ||
                sourcePath != p.sourcePath) {
                return fail(kPassVerificationFailed);
            }
        }
        // From here on the view changes: a failure reloads the source.
        // Held beside the view's own reference and let go of with the layouts
        // it replaces: a view that refuses it leaves nothing behind.
        lay::CellView flat;
        // Ownership moves from the pass to the handle. The asynchronous clean-up then finds no
        // layout in the pass and leaves the shown one alone.
        flat.set(new lay::LayoutHandle(p.flat.release(), std::string()));
        replaced.cellViews.push_back(flat);
        // The first flag asks the view to replace its layouts instead of adding one beside them;
        // the second has it set up layers for the new layout.
        const unsigned cvIndex = v->add_layout(flat.handle(), false, true);
        flat = lay::CellView();
        const db::Layout* shown = cvIndex < v->cellviews() ? v->cellview(cvIndex).layout() : nullptr;
        const auto shownTop =
            shown ? shown->cell_by_name(topCellName) : std::pair<bool, db::cell_index_type>(false, 0);
        if (!shownTop.first) {
            // The view has already let the old layouts go, so even this simple failure needs the
            // reload before it reports.
            reload();
            return fail("visibility filtered top cell is unavailable");
        }
        v->select_cell(shownTop.second, static_cast<int>(cvIndex));
        v->set_max_hier_levels(kAllLevels);
        // Has to follow add_layout, which creates the layers that the captured styles are applied
        // to.
        applyLayerStyleRecords(styles);
        if (!box.isEmpty()) v->zoom_box(canvasPmBoxToMicrons(box));
        v->force_update_content();
        v->redraw();
        // Set only after the view has been drawn, so an exception in the steps above never gets as
        // far as marking the flat view active. The overlay is refreshed last, with both flags in
        // place.
        finalOccurrenceViewActive = true;
        hostSideRecord().identityAligned = true;
        refreshOverlay();
        return true;
    } catch (const tl::Exception& e) {
        reload();
        lastVisibilityError = QStringLiteral("visibility KLayout rebuild failed: %1").arg(QString::fromStdString(e.msg()));
    } catch (const std::exception& e) {
        reload();
        lastVisibilityError = QStringLiteral("visibility rebuild failed: %1").arg(QString::fromUtf8(e.what()));
    } catch (...) {
        reload();
        lastVisibilityError = QStringLiteral("visibility KLayout rebuild raised an exception");
    }
    return false;
}

bool KLayoutPersistentCanvasHost::rebuildFinalOccurrenceView(const std::vector<FinalOccurrenceIdentityToken>& excluded) {
    // A synchronous rebuild changes the view: a pending worker's result is stale.
    pendingVisibilityTicket = 0;
    // Runs planning, pass and publication back to back on the calling thread, so no event can come
    // between them.
    const std::shared_ptr<FinalOccurrencePass> pass = planFinalOccurrencePass(excluded, false);
    if (!pass) return false;
    runFinalOccurrencePass(*pass);
    return publishFinalOccurrencePass(*pass);
}

// Runs the pass on the pool and calls finish on the GUI thread. If the host is gone or stopped, or
// a later rebuild has taken over, finish is not called at all.
void KLayoutPersistentCanvasHost::runFinalOccurrencePassAsync(std::shared_ptr<FinalOccurrencePass> pass,
                                                             std::function<void(FinalOccurrencePass&)> finish) {
    const std::uint64_t ticket = ++visibilityTicketCounter;
    // Only the latest ticket counts: if pass 5 starts while 4 is running, the result of 4 finds 5
    // here and is dropped.
    pendingVisibilityTicket = ticket;
    // Used on the GUI thread only; the worker merely carries it.
    const QPointer<KLayoutPersistentCanvasHost> guard(this);
    backgroundPool().start([pass = std::move(pass), guard, ticket, finish = std::move(finish)] {
        runFinalOccurrencePass(*pass);
        // The document copy is the worker's to drop: the tab's may have moved on.
        pass->document = DisplayDocument();
        // Posted to the application object and not to the host, so the closure also runs, and
        // frees the layout, when the host was destroyed in the meantime.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [pass, guard, ticket, finish] {
                KLayoutPersistentCanvasHost* host = guard.data();
                if (host != nullptr && !host->stopped && host->pendingVisibilityTicket == ticket) {
                    // Cleared before the call, so that a finish which starts another pass does not
                    // have its new ticket wiped afterwards.
                    host->pendingVisibilityTicket = 0;
                    finish(*pass);
                }
                // An unpublished layout (a refusal, a stale result) is freed
                // away from the GUI thread.
                if (pass->flat) {
                    // A shared pointer keeps the task copyable, as a std::function requires; a
                    // captured unique pointer would make it move-only.
                    std::shared_ptr<db::Layout> unused(std::move(pass->flat));
                    backgroundPool().start([unused = std::move(unused)]() mutable { unused.reset(); });
                }
            },
            Qt::QueuedConnection);
    });
}

// An accepted hide: the tokens and, as the host's selection, the first of them.
void KLayoutPersistentCanvasHost::takeHiddenOccurrences(const std::vector<FinalOccurrenceIdentityToken>& sorted) {
    // Needs a non-empty list, which the token check guarantees. The order is kept, because showing
    // compares the ids position by position.
    hiddenOccurrenceTokens = sorted;
    const FinalOccurrenceIdentityToken& first = hiddenOccurrenceTokens.front();
    selectedDisplayId = first.displayId;
    SelectedShapeRecord selection;
    selection.found = true;
    selection.shape.displayId = first.displayId;
    selection.shape.source = first.sourceKind;
    selection.shape.layer = first.layer;
    selection.shape.datatype = first.datatype;
    selection.shape.cellName = first.cellName;
    selection.shape.instancePath = first.instancePath;
    selection.shape.dbRowId = first.dbRowId;
    selection.shape.binding = first.binding;
    selection.shape.occurrences = {first.occurrence};
    selectedShapeRecord = std::move(selection);
}

CanvasCommandResult KLayoutPersistentCanvasHost::hideSelectedOccurrences(
    const std::vector<FinalOccurrenceIdentityToken>& tokens) {
    if (preparedNativeMode) return refuse(QStringLiteral("prepared-native GDS preview does not support P6 occurrence visibility"));
    // One hidden set at a time: a further hide is refused until the stored tokens have been
    // cleared.
    if (!hiddenOccurrenceTokens.empty()) return refuse(QStringLiteral("hidden final occurrence set is already active"));
    std::vector<FinalOccurrenceIdentityToken> sorted = tokens;
    // Order by id makes the stored set, and the first token that becomes the selection,
    // independent of the order of selecting: 9, 4, 7 is kept as 4, 7, 9.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const FinalOccurrenceIdentityToken& a, const FinalOccurrenceIdentityToken& b) {
                         return a.displayId < b.displayId;
                     });
    // The rebuild starts only for verified tokens, and the tokens are stored only after the view
    // has changed, so a refusal leaves the hidden set empty.
    if (verifyOccurrenceTokens(sorted) && rebuildFinalOccurrenceView(sorted)) {
        takeHiddenOccurrences(sorted);
        return ok();
    }
    return refuse(lastVisibilityError.isEmpty() ? QStringLiteral("authoritative final-occurrence set rebuild failed closed")
                                                : lastVisibilityError);
}

// The same rules as the synchronous hide, with the result going to done. An early refusal calls
// done before this method returns; otherwise it comes later from the event loop.
void KLayoutPersistentCanvasHost::startHideSelectedOccurrences(const std::vector<FinalOccurrenceIdentityToken>& tokens,
                                                               VisibilityDone done) {
    if (preparedNativeMode) return done(refuse(QStringLiteral("prepared-native GDS preview does not support P6 occurrence visibility")));
    if (!hiddenOccurrenceTokens.empty()) return done(refuse(QStringLiteral("hidden final occurrence set is already active")));
    std::vector<FinalOccurrenceIdentityToken> sorted = tokens;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const FinalOccurrenceIdentityToken& a, const FinalOccurrenceIdentityToken& b) {
                         return a.displayId < b.displayId;
                     });
    const auto refused = [this] {
        return refuse(lastVisibilityError.isEmpty() ? QStringLiteral("authoritative final-occurrence set rebuild failed closed")
                                                    : lastVisibilityError);
    };
    std::shared_ptr<FinalOccurrencePass> pass;
    // The pass stays null both when the stamps do not match and when planning fails, so one test
    // covers the two.
    if (verifyOccurrenceTokenStamps(sorted, false)) pass = planFinalOccurrencePass(sorted, true);
    if (!pass) return done(refused());
    // Capturing the bare host pointer works because the callback is only called after the guard
    // has shown that the host still exists.
    runFinalOccurrencePassAsync(std::move(pass), [this, sorted, refused, done](FinalOccurrencePass& p) {
        if (p.digestChanged) {
            // The token check refuses first and leaves the last error as it was.
            lastVisibilityError = p.errorBefore;
            return done(refused());
        }
        // Asked a second time, because events were handled between the start and this callback.
        if (!hiddenOccurrenceTokens.empty()) return done(refuse(QStringLiteral("hidden final occurrence set is already active")));
        if (!publishFinalOccurrencePass(p)) return done(refused());
        takeHiddenOccurrences(sorted);
        done(ok());
    });
}

void KLayoutPersistentCanvasHost::startShowHiddenOccurrences(
    const std::vector<FinalOccurrenceIdentityToken>& tokens, std::uint64_t openGeneration,
    const QString& canonicalRequestSignature, const QByteArray& sourceFileSignature, std::uint64_t shownGeneration,
    const QByteArray& shownViewportSignature, VisibilityDone done) {
    if (preparedNativeMode) return done(refuse(QStringLiteral("prepared-native GDS preview does not support P6 occurrence visibility")));
    const QString stale = QStringLiteral("hidden final occurrence set is stale, missing, ambiguous, or mixed");
    CanvasHostOwner* tab = isGuiThread() ? ownerTab() : nullptr;
    // The caller's own stamps are compared besides those inside the tokens, and the count must
    // equal the hidden set: showing restores the whole set or nothing.
    if (!tab || !tab->hasOpenCoordinator() || tokens.empty() || tokens.size() != hiddenOccurrenceTokens.size() ||
        openGeneration != tab->currentGeneration() || canonicalRequestSignature != tab->canonicalRequestSignature() ||
        sourceFileSignature != sourceHash || shownGeneration != this->presentedGeneration ||
        shownViewportSignature != this->presentedViewportSignature || !verifyOccurrenceTokenStamps(tokens, false)) {
        return done(refuse(stale));
    }
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        // Compared by position against the list sorted at the hide, so the caller has to pass the
        // tokens in ascending id order; the same ids in another order are refused.
        if (tokens[i].displayId != hiddenOccurrenceTokens[i].displayId) {
            return done(refuse(QStringLiteral("hidden final occurrence set changed")));
        }
    }
    const auto refused = [this] {
        return refuse(lastVisibilityError.isEmpty() ? QStringLiteral("authoritative visibility restore failed closed")
                                                    : lastVisibilityError);
    };
    // No exclusions: the file is flattened again with every modeled occurrence in it, so the view
    // stays flat instead of going back to the hierarchical one.
    std::shared_ptr<FinalOccurrencePass> pass = planFinalOccurrencePass({}, true);
    if (!pass) return done(refused());
    runFinalOccurrencePassAsync(std::move(pass), [this, stale, refused, done](FinalOccurrencePass& p) {
        if (p.digestChanged) {
            lastVisibilityError = p.errorBefore;
            return done(refuse(stale));
        }
        // The stored tokens are not cleared in this callback; clearHiddenOccurrenceState does
        // that, and another hide depends on it.
        done(publishFinalOccurrencePass(p) ? ok() : refused());
    });
}

CanvasCommandResult KLayoutPersistentCanvasHost::showHiddenOccurrences(
    const std::vector<FinalOccurrenceIdentityToken>& tokens, std::uint64_t openGeneration,
    const QString& canonicalRequestSignature, const QByteArray& sourceFileSignature, std::uint64_t shownGeneration,
    const QByteArray& shownViewportSignature) {
    if (preparedNativeMode) return refuse(QStringLiteral("prepared-native GDS preview does not support P6 occurrence visibility"));
    // Off the GUI thread the owner is not even asked for; the null pointer leads to the refusal
    // below.
    CanvasHostOwner* tab = isGuiThread() ? ownerTab() : nullptr;
    if (!tab || !tab->hasOpenCoordinator() || tokens.empty() || tokens.size() != hiddenOccurrenceTokens.size() ||
        openGeneration != tab->currentGeneration() || canonicalRequestSignature != tab->canonicalRequestSignature() ||
        sourceFileSignature != sourceHash || shownGeneration != this->presentedGeneration ||
        shownViewportSignature != this->presentedViewportSignature || !verifyOccurrenceTokens(tokens)) {
        return refuse(QStringLiteral("hidden final occurrence set is stale, missing, ambiguous, or mixed"));
    }
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i].displayId != hiddenOccurrenceTokens[i].displayId) {
            return refuse(QStringLiteral("hidden final occurrence set changed"));
        }
    }
    // Returns once the view is rebuilt; the token check above has already compared the file's
    // digest with the one of the opened source.
    if (rebuildFinalOccurrenceView({})) return ok();
    return refuse(lastVisibilityError.isEmpty() ? QStringLiteral("authoritative visibility restore failed closed")
                                                : lastVisibilityError);
}

// Undoes what takeHiddenOccurrences stored, the selection included. The view itself is left as it
// is, so occurrences that are still hidden need a show first.
void KLayoutPersistentCanvasHost::clearHiddenOccurrenceState() {
    hiddenOccurrenceTokens.clear();
    selectedDisplayId = 0;
    selectedShapeRecord = SelectedShapeRecord();
}
