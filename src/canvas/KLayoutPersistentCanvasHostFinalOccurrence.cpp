// Hiding and showing single final occurrences of a GDS tab.
//
// A hide replaces the hierarchical view by a flat one: the source file is
// read again under its lease, every occurrence is flattened into one top cell
// and tagged with its source identity, the hidden ones are left out. Nothing
// reaches the view before the flat layout has been proven against the
// identity index, the file's digest and the viewport generation; a failure
// after the view may have changed reloads the source file instead.

#include <QString>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <exception>
#include <set>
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

namespace {

constexpr int kAllLevels = 2147483647;

CanvasCommandResult ok() {
    CanvasCommandResult r;
    r.ok = true;
    r.code = 0;
    return r;
}

CanvasCommandResult refuse(const QString& text) { return CanvasCommandResult::failure(2, text); }

// A length scaled by the transformation's magnification, rounded half away
// from zero and kept in the coordinate range.
db::Coord scaledLength(db::Coord length, double magnification) {
    const double v = std::round(static_cast<double>(length) * magnification);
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

db::properties_id_type writeOccurrenceProperties(db::properties_id_type propertyId, const SourceIdentityKey& key) {
    db::PropertiesSet set = db::properties(propertyId);
    for (const char* name : {kOccurrenceIdentityProperty, kOccurrenceCellProperty, kOccurrencePathProperty,
                             kOccurrenceLayerProperty, kOccurrenceDatatypeProperty, kOccurrenceOrdinalProperty}) {
        set.erase(tl::Variant(name));
    }
    set.insert(tl::Variant(kOccurrenceIdentityProperty), tl::Variant(1));
    set.insert(tl::Variant(kOccurrenceCellProperty), tl::Variant(key.sourceCellName));
    set.insert(tl::Variant(kOccurrencePathProperty), tl::Variant(key.instancePath));
    set.insert(tl::Variant(kOccurrenceLayerProperty), tl::Variant(static_cast<int>(key.layer)));
    set.insert(tl::Variant(kOccurrenceDatatypeProperty), tl::Variant(static_cast<int>(key.datatype)));
    set.insert(tl::Variant(kOccurrenceOrdinalProperty), tl::Variant(static_cast<long long>(key.sourceShapeOrdinal)));
    return db::properties_id(set);
}

bool KLayoutPersistentCanvasHost::verifyOccurrenceTokens(const std::vector<FinalOccurrenceIdentityToken>& tokens) const {
    if (tokens.empty() || !isGuiThread() || stopped || !boundDocument) return false;
    CanvasHostOwner* tab = ownerTab();
    if (!tab || !tab->hasOpenCoordinator()) return false;
    if (sourcePath.empty() || sourceHash.isEmpty() || sourceFileSha256(sourcePath) != sourceHash) return false;
    if (!sideRecordExists()) return false;
    const CanvasHostSideRecord& record = hostSideRecord();
    if (!record.identityAligned || !record.identityIndex || !record.identityIndex->isValid()) return false;

    const std::uint64_t openGeneration = tab->currentGeneration();
    const QString signature = tab->canonicalRequestSignature();
    std::set<std::uint64_t> seen;
    for (const FinalOccurrenceIdentityToken& token : tokens) {
        if (token.displayId == 0 || !seen.insert(token.displayId).second) return false;
        if (token.openGeneration != openGeneration || token.canonicalRequestSignature != signature ||
            token.sourceFileSignature != sourceHash || token.presentedGeneration != presentedGeneration ||
            token.presentedViewportSignature != presentedViewportSignature) {
            return false;
        }
        const std::optional<DisplayShapeId> shape = boundDocument->findShape(token.displayId);
        if (!shape || shape->syncState != ShapeSyncState::Synced || shape->source != "sidecar" ||
            shape->binding.rowId < 0 || shape->occurrences.size() != 1) {
            return false;
        }
        const SourceOccurrence& o = shape->occurrences.front();
        if (token.sourceKind != shape->source || token.layer != shape->layer || token.datatype != shape->datatype ||
            token.cellName != shape->cellName || token.instancePath != shape->instancePath ||
            token.dbRowId != shape->dbRowId || !(token.binding == shape->binding) ||
            token.occurrence.sourceShapeOrdinal != o.sourceShapeOrdinal ||
            token.occurrence.sourceCellName != o.sourceCellName || token.occurrence.instancePath != o.instancePath ||
            token.occurrence.layer != o.layer || token.occurrence.datatype != o.datatype) {
            return false;
        }
        const SourceIdentityLookup lookup = record.identityIndex->lookup(
            SourceIdentityKey{o.sourceCellName, o.instancePath, o.layer, o.datatype, o.sourceShapeOrdinal});
        if (lookup.status != SourceIdentityStatus::Unique || lookup.count != 1 || lookup.shapeId != token.displayId) {
            return false;
        }
    }
    return true;
}

bool KLayoutPersistentCanvasHost::rebuildFinalOccurrenceView(const std::vector<FinalOccurrenceIdentityToken>& excluded) {
    lastVisibilityError.clear();
    const auto fail = [this](const char* text) {
        lastVisibilityError = QString::fromUtf8(text);
        return false;
    };
    lay::LayoutViewBase* v = view();
    if (!v || !boundDocument || !sideRecordExists() || !hostSideRecord().identityIndex || sourceHash.isEmpty() ||
        sourceFileSha256(sourcePath) != sourceHash) {
        return fail("visibility source/view/signature precondition failed");
    }
    const std::shared_ptr<const KLayoutSourceIdentityIndex> index = hostSideRecord().identityIndex;
    const std::uint64_t generation = currentGeneration;
    const CanvasPmBox box = viewBoxPm();
    const std::vector<LayerStyleRecord> styles = captureLayerStyleRecords(*v);

    // The flat layout may already have taken the native one's place, with
    // layers of its own: the reload puts back the styles and box of before.
    const auto reload = [this, v, &styles, &box] {
        if (!reloadSourceKeepingView()) return;
        try {
            applyLayerStyleRecords(styles);
            if (!box.isEmpty()) v->zoom_box(canvasPmBoxToMicrons(box));
            v->force_update_content();
            v->redraw();
        } catch (...) {
        }
    };

    std::set<std::uint64_t> hiddenIds;
    for (const FinalOccurrenceIdentityToken& token : excluded) {
        if (!hiddenIds.insert(token.displayId).second) return fail("visibility excluded token set contains duplicates");
    }

    try {
        db::Layout source;
        std::shared_ptr<KLayoutStableSourceLease> lease;
        {
            // A test may replace the file here, after the digest check.
            lay::FaultSwitch::hit("visibility_source_lease");
            const QString path = QString::fromUtf8(sourcePath.data(), static_cast<qsizetype>(sourcePath.size()));
            QString leaseError;
            lease = KLayoutStableSourceLease::acquire(path, leaseError);
            if (!lease || lease->sha256() != sourceHash || !lease->refersTo(path)) {
                return fail("visibility source changed before reload");
            }
        }
        {
            tl::InputStream stream(sourcePath);
            db::Reader reader(stream);
            reader.read(source, db::LoadLayoutOptions());
        }
        const auto sourceTop = source.cell_by_name(topCellName);
        if (!sourceTop.first || !(source.dbu() > 0.0)) return fail("visibility source top cell or DBU is invalid");

        auto flat = std::make_unique<db::Layout>();
        flat->dbu(source.dbu());
        const db::cell_index_type flatTop = flat->add_cell(topCellName);

        NativeShapeCatalog catalog;
        if (preparedNativeIdentity &&
            !rebuildNativeSourceAlignment(*index, source, source.cell(sourceTop.second), sourcePath, sourceHash,
                                          catalog)) {
            return fail("visibility native ordinal catalog is invalid");
        }

        std::vector<SourceIdentityKey> keys;
        std::vector<ObservedOccurrence> observations;
        std::set<std::uint64_t> hiddenMet;
        std::uint64_t visible = 0;
        for (db::LayerIterator l = source.begin_layers(); !l.at_end(); ++l) {
            const auto [layerIndex, props] = *l;
            if (props == nullptr || props->is_null()) return fail("visibility source layer metadata is invalid");
            const unsigned flatLayer = flat->insert_layer(*props);
            db::Shapes& target = flat->cell(flatTop).shapes(flatLayer);
            for (db::RecursiveShapeIterator it(source, source.cell(sourceTop.second), layerIndex, false); !it.at_end();
                 ++it) {
                const db::Shape shape = it.shape();
                std::optional<SourceIdentityKey> key;
                SourceIdentityLookup lookup;
                if (preparedNativeIdentity) {
                    key = readCatalogOccurrenceKey(*index, *boundDocument, source, it, *props, &catalog);
                    if (key) {
                        keys.push_back(*key);
                        lookup = index->lookup(*key);
                    }
                } else if (std::optional<ObservedOccurrence> observed =
                               readObservedOccurrence(*index, *boundDocument, source, it, *props)) {
                    const SourceOccurrenceResolution resolved = index->resolveOccurrence(*observed);
                    observations.push_back(std::move(*observed));
                    key = resolved.key;
                    lookup.status = resolved.status;
                    lookup.shapeId = resolved.shapeId;
                    lookup.count = resolved.count;
                }
                if (!key) {
                    const db::properties_id_type own = shape.prop_id();
                    const PropertyIdentityMap keepOwn = [own](db::properties_id_type) { return own; };
                    target.insert(shape, it.trans(), keepOwn);
                    continue;
                }
                if (lookup.status != SourceIdentityStatus::Unique || lookup.count != 1) {
                    return fail("visibility source occurrence is not unique");
                }
                if (hiddenIds.count(lookup.shapeId) != 0) {
                    hiddenMet.insert(lookup.shapeId);
                    continue;
                }
                ++visible;
                const db::properties_id_type tagged = writeOccurrenceProperties(shape.prop_id(), *key);
                const db::ICplxTrans& trans = it.trans();
                if (shape.is_path()) {
                    db::Path path;
                    shape.path(path);
                    std::vector<db::Point> spine;
                    spine.reserve(path.points());
                    for (const db::Point& p : path) spine.push_back(trans(p));
                    const double mag = trans.mag();
                    db::Path placed(spine.begin(), spine.end(), scaledLength(path.width(), mag),
                                    scaledLength(path.bgn_ext(), mag), scaledLength(path.end_ext(), mag));
                    target.insert(db::PathWithProperties(placed, tagged));
                } else {
                    db::Polygon polygon;
                    if (!shape.polygon(polygon)) return fail("modeled final occurrence is not renderable");
                    target.insert(db::PolygonWithProperties(polygon.transformed(trans, true), tagged));
                }
            }
        }
        // A test may start a new viewport generation or touch the file here.
        lay::FaultSwitch::hit("visibility_source_pass");

        const bool indexOk =
            preparedNativeIdentity ? index->verifyUniqueKeys(keys) : index->verifyOccurrenceCounts(observations);
        if (!indexOk || hiddenMet != hiddenIds || sourceFileSha256(sourcePath) != sourceHash ||
            currentGeneration != generation) {
            return fail("visibility source multiset/cardinality/signature/generation verification failed");
        }

        flat->update();
        std::set<SourceIdentityKey, SourceIdentityKeyOrder> readBack;
        std::uint64_t shapesRead = 0;
        for (db::LayerIterator l = flat->begin_layers(); !l.at_end(); ++l) {
            const auto [layerIndex, props] = *l;
            if (props == nullptr || props->is_null()) return fail("visibility filtered layer metadata is invalid");
            for (db::RecursiveShapeIterator it(*flat, flat->cell(flatTop), layerIndex, false); !it.at_end(); ++it) {
                const std::optional<SourceIdentityKey> key = readOccurrenceProperties(it, *props);
                if (!key) continue;
                const SourceIdentityLookup lookup = index->lookup(*key);
                if (lookup.status != SourceIdentityStatus::Unique || lookup.count != 1 ||
                    hiddenIds.count(lookup.shapeId) != 0 || !readBack.insert(*key).second) {
                    return fail("filtered identity key is non-unique or hidden");
                }
                ++shapesRead;
            }
        }
        if (index->size() < hiddenIds.size() || shapesRead != visible ||
            readBack.size() != index->size() - hiddenIds.size()) {
            return fail("filtered identity count mismatch before view publication");
        }

        // From here on the view changes: a failure reloads the source.
        const unsigned cvIndex = v->add_layout(new lay::LayoutHandle(flat.release(), std::string()), false, true);
        const db::Layout* shown = cvIndex < v->cellviews() ? v->cellview(cvIndex).layout() : nullptr;
        const auto shownTop =
            shown ? shown->cell_by_name(topCellName) : std::pair<bool, db::cell_index_type>(false, 0);
        if (!shownTop.first) {
            reload();
            return fail("visibility filtered top cell is unavailable");
        }
        v->select_cell(shownTop.second, static_cast<int>(cvIndex));
        v->set_max_hier_levels(kAllLevels);
        applyLayerStyleRecords(styles);
        if (!box.isEmpty()) v->zoom_box(canvasPmBoxToMicrons(box));
        v->force_update_content();
        v->redraw();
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

CanvasCommandResult KLayoutPersistentCanvasHost::hideSelectedOccurrences(
    const std::vector<FinalOccurrenceIdentityToken>& tokens) {
    if (preparedNativeMode) return refuse(QStringLiteral("prepared-native GDS preview does not support P6 occurrence visibility"));
    if (!hiddenOccurrenceTokens.empty()) return refuse(QStringLiteral("hidden final occurrence set is already active"));
    std::vector<FinalOccurrenceIdentityToken> sorted = tokens;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const FinalOccurrenceIdentityToken& a, const FinalOccurrenceIdentityToken& b) {
                         return a.displayId < b.displayId;
                     });
    if (verifyOccurrenceTokens(sorted) && rebuildFinalOccurrenceView(sorted)) {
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
        return ok();
    }
    return refuse(lastVisibilityError.isEmpty() ? QStringLiteral("authoritative final-occurrence set rebuild failed closed")
                                                : lastVisibilityError);
}

CanvasCommandResult KLayoutPersistentCanvasHost::showHiddenOccurrences(
    const std::vector<FinalOccurrenceIdentityToken>& tokens, std::uint64_t openGeneration,
    const QString& canonicalRequestSignature, const QByteArray& sourceFileSignature, std::uint64_t presentedGeneration,
    const QByteArray& presentedViewportSignature) {
    if (preparedNativeMode) return refuse(QStringLiteral("prepared-native GDS preview does not support P6 occurrence visibility"));
    CanvasHostOwner* tab = isGuiThread() ? ownerTab() : nullptr;
    if (!tab || !tab->hasOpenCoordinator() || tokens.empty() || tokens.size() != hiddenOccurrenceTokens.size() ||
        openGeneration != tab->currentGeneration() || canonicalRequestSignature != tab->canonicalRequestSignature() ||
        sourceFileSignature != sourceHash || presentedGeneration != this->presentedGeneration ||
        presentedViewportSignature != this->presentedViewportSignature || !verifyOccurrenceTokens(tokens)) {
        return refuse(QStringLiteral("hidden final occurrence set is stale, missing, ambiguous, or mixed"));
    }
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i].displayId != hiddenOccurrenceTokens[i].displayId) {
            return refuse(QStringLiteral("hidden final occurrence set changed"));
        }
    }
    if (rebuildFinalOccurrenceView({})) return ok();
    return refuse(lastVisibilityError.isEmpty() ? QStringLiteral("authoritative visibility restore failed closed")
                                                : lastVisibilityError);
}

void KLayoutPersistentCanvasHost::clearHiddenOccurrenceState() {
    hiddenOccurrenceTokens.clear();
    selectedDisplayId = 0;
    selectedShapeRecord = SelectedShapeRecord();
}
