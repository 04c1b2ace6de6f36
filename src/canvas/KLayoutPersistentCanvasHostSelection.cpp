// Mouse input on the canvas as a selection of display shapes, and editable
// geometry in the document for the selected shapes.
//
// A release picks either the nearest shape within 3 pixels (click) or every
// shape of the dragged rectangle (marquee: enclosed when dragged to the
// right, touching when dragged to the left); each native shape is traced
// back to its display id through the identity readback, and anything that
// cannot be traced leaves the selection as it was. Hit distances are
// measured in device pixels, so the tolerance does not depend on the zoom.

#include <QCoreApplication>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPointer>
#include <QThreadPool>
#include <QPainterPath>
#include <QPolygonF>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include "canvas/DisplayIdentity.h"
#include "canvas/KLayoutPersistentCanvasHost.h"
#include "platform/klayout/Path.h"
#include "platform/klayout/Polygon.h"
#include "platform/klayout/RecursiveShapeIterator.h"
#include "platform/klayout/view/LayoutCanvas.h"
#include "platform/klayout/view/LayoutViewBase.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"
#include "utils/BackgroundPool.h"

namespace {

double squaredDistanceToSegment(const QPointF& p, const QPointF& a, const QPointF& b) {
    const double dx = b.x() - a.x();
    const double dy = b.y() - a.y();
    const double length = dx * dx + dy * dy;
    double tx = a.x();
    double ty = a.y();
    if (length >= std::ldexp(1.0, -52)) {
        const double t = std::clamp(((p.x() - a.x()) * dx + (p.y() - a.y()) * dy) / length, 0.0, 1.0);
        tx += t * dx;
        ty += t * dy;
    }
    const double ex = p.x() - tx;
    const double ey = p.y() - ty;
    return ex * ex + ey * ey;
}

double squaredDistanceToRing(const QPointF& p, const QPolygonF& ring) {
    double best = std::numeric_limits<double>::infinity();
    for (qsizetype i = 0; i < ring.size(); ++i) {
        best = std::min(best, squaredDistanceToSegment(p, ring[i], ring[(i + 1) % ring.size()]));
    }
    return best;
}

QPolygonF deviceRing(const lay::LayoutCanvas* canvas, const std::vector<db::Point>& points, double dbu) {
    QPolygonF ring;
    ring.reserve(static_cast<qsizetype>(points.size()));
    for (const db::Point& p : points) ring << canvasWorldToDevice(canvas, db::DPoint(p.x(), p.y()), dbu);
    return ring;
}

std::vector<db::Point> contourPoints(const db::PolygonContour& contour) {
    std::vector<db::Point> points;
    points.reserve(contour.size());
    for (std::size_t i = 0; i < contour.size(); ++i) points.push_back(contour[i]);
    return points;
}

// x · dbu · 10^6 rounded; nothing when that is not an int64.
std::optional<std::int64_t> exactPm(std::int32_t c, double dbu) {
    const double v = static_cast<double>(c) * dbu * 1e6;
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (!std::isfinite(v) || v >= kTwoTo63 || v < -kTwoTo63) return std::nullopt;
    return std::llround(v);
}

std::optional<std::vector<ShapePoint>> pmRing(const std::vector<db::Point>& points, double dbu) {
    std::vector<ShapePoint> ring;
    ring.reserve(points.size());
    for (const db::Point& p : points) {
        const auto x = exactPm(p.x(), dbu);
        const auto y = exactPm(p.y(), dbu);
        if (!x || !y) return std::nullopt;
        ring.push_back({*x, *y});
    }
    return ring;
}

// Why the placed outline of a shape could not become its geometry.
enum class PlacedGeometryFault { None, NotPolygon, Inexact };

// The outline of the iterator's shape where it is placed, as the editable
// geometry of display shape `id`. A vertex without an exact picometre value
// would be a silently wrong geometry the edit workflow may save: nothing is
// made then.
std::optional<DisplayShapeGeometry> placedGeometry(const db::RecursiveShapeIterator& it, std::uint64_t id, double dbu,
                                                   PlacedGeometryFault& fault) {
    fault = PlacedGeometryFault::None;
    db::Polygon polygon;
    if (!it.shape().polygon(polygon)) {
        fault = PlacedGeometryFault::NotPolygon;
        return std::nullopt;
    }
    const db::Polygon placed = polygon.transformed(it.trans(), false);
    DisplayShapeGeometry geometry;
    geometry.displayId = id;
    geometry.shapeType = 2;
    geometry.primaryPart.kind = 3;
    geometry.primaryPart.closed = true;
    std::optional<std::vector<ShapePoint>> hull = pmRing(contourPoints(placed.hull()), dbu);
    if (!hull) {
        fault = PlacedGeometryFault::Inexact;
        return std::nullopt;
    }
    geometry.primaryPart.outline = std::move(*hull);
    for (unsigned h = 0; h < placed.holes(); ++h) {
        std::optional<std::vector<ShapePoint>> hole = pmRing(contourPoints(placed.hole(h)), dbu);
        if (!hole) {
            fault = PlacedGeometryFault::Inexact;
            return std::nullopt;
        }
        geometry.primaryPart.holes.push_back(std::move(*hole));
    }
    geometry.pointCount = static_cast<std::int64_t>(geometry.primaryPart.outline.size());
    return geometry;
}

// What materialising reads beside the document it stores into.
struct MaterializeSource {
    const db::Layout& layout;
    const db::Cell& top;
    const KLayoutSourceIdentityIndex& index;
    bool finalOccurrenceView = false;
    bool preparedNativeIdentity = false;
    const NativeShapeCatalog* catalog = nullptr;
};

// Stores the placed outline of every pending shape into the document,
// searching first where the picks lie (their layer and box), then the whole
// layout; a failure of one shape ends the whole call, a shape that is not
// pending is passed over. Geometry a marquee's walk already took is stored
// instead when every pending shape has one occurrence: no search could then
// meet another outline for it. Reads only what it is given, so it may run
// on any thread.
CanvasCommandResult materializePending(DisplayDocument& document, const MaterializeSource& source,
                                       std::set<std::uint64_t>& pending, const std::vector<PickedOccurrence>& picks,
                                       const std::unordered_map<std::uint64_t, DisplayShapeGeometry>& walked) {
    const db::Layout& layout = source.layout;
    const double dbu = layout.dbu();
    const auto notMaterialized = [] { return CanvasCommandResult::failure(2, QStringLiteral("加载失败：无法物化所选图形。")); };
    if (!walked.empty()) {
        const auto& shapes = document.shapeMap();
        const bool single = std::all_of(pending.begin(), pending.end(), [&](std::uint64_t id) {
            const auto shape = shapes.find(id);
            return shape != shapes.end() && shape->second.occurrences.size() <= 1;
        });
        for (auto it = pending.begin(); single && it != pending.end();) {
            const auto made = walked.find(*it);
            if (made == walked.end()) {
                ++it;
                continue;
            }
            if (!document.setShapeGeometry(made->second)) return notMaterialized();
            it = pending.erase(it);
        }
        if (pending.empty()) return {};
    }

    const auto store = [&](const db::RecursiveShapeIterator& it, const db::LayerProperties& props,
                           std::optional<CanvasCommandResult>& failure) {
        const ShapeIdentityResolution resolved =
            resolveShapeIdentity(document, source.index, layout, it, props, source.finalOccurrenceView,
                                 source.preparedNativeIdentity, source.catalog);
        if (resolved.status != SourceIdentityStatus::Unique || !pending.count(resolved.shapeId)) return;
        PlacedGeometryFault fault = PlacedGeometryFault::None;
        const std::optional<DisplayShapeGeometry> geometry = placedGeometry(it, resolved.shapeId, dbu, fault);
        if (fault == PlacedGeometryFault::NotPolygon) {
            failure = CanvasCommandResult::failure(2, QStringLiteral("加载失败：所选对象不是可编辑多边形。"));
            return;
        }
        if (!geometry || !document.setShapeGeometry(*geometry)) {
            failure = notMaterialized();
            return;
        }
        pending.erase(resolved.shapeId);
    };

    std::optional<CanvasCommandResult> failure;
    // A picked occurrence names its layer and where it lies: only that spot
    // is searched, not the whole layout.
    for (const PickedOccurrence& pick : picks) {
        if (!pending.count(pick.displayId) || !pick.occurrence || pick.maxX < pick.minX || pick.maxY < pick.minY) {
            continue;
        }
        const db::Box spot =
            canvasMicronBoxToDbu(db::DPoint(static_cast<double>(pick.minX) / 1e6, static_cast<double>(pick.minY) / 1e6),
                                 db::DPoint(static_cast<double>(pick.maxX) / 1e6, static_cast<double>(pick.maxY) / 1e6), dbu);
        for (db::LayerIterator l = layout.begin_layers(); !l.at_end() && pending.count(pick.displayId); ++l) {
            const auto [layerIndex, props] = *l;
            if (props == nullptr || props->layer != pick.occurrence->layer ||
                props->datatype != pick.occurrence->datatype) {
                continue;
            }
            for (db::RecursiveShapeIterator it(layout, source.top, layerIndex, spot, false);
                 !it.at_end() && pending.count(pick.displayId); ++it) {
                store(it, *props, failure);
                if (failure) return *failure;
            }
        }
    }
    for (db::LayerIterator l = layout.begin_layers(); !l.at_end() && !pending.empty(); ++l) {
        const auto [layerIndex, props] = *l;
        if (props == nullptr) continue;
        for (db::RecursiveShapeIterator it(layout, source.top, layerIndex, false); !it.at_end() && !pending.empty(); ++it) {
            store(it, *props, failure);
            if (failure) return *failure;
        }
    }
    if (!pending.empty()) return CanvasCommandResult::failure(2, QStringLiteral("加载失败：未找到所选图形的原生对象。"));
    return {};
}

}  // namespace

// A marquee's walk and the selection it makes: what the GUI thread copied
// for it, and what the walk made. Run on the GUI thread up to a number of
// shapes, and whole on a worker beyond it.
struct MarqueeJob {
    lay::CellView cellView;  // holds the shown layout while a worker reads it
    std::vector<std::pair<unsigned, db::LayerProperties>> layers;  // the visible ones, in layout order
    std::vector<char> hiddenCells;                                 // by cell index
    db::Box box;
    bool enclosed = false;
    bool additive = false;
    double dbu = 0.0;
    DisplayDocument document;  // shares the bound document's content
    const DisplayDocument* boundDocument = nullptr;
    std::uint64_t documentStamp = 0;
    std::shared_ptr<const KLayoutSourceIdentityIndex> index;
    std::shared_ptr<const NativeShapeCatalog> catalog;
    bool finalOccurrenceView = false;
    bool preparedNativeIdentity = false;
    std::shared_ptr<const std::vector<SelectedShapeRecord>> selection;  // the owner's, as it was
    std::size_t limit = std::numeric_limits<std::size_t>::max();
    bool walk = true;  // false: the picks are given (a click)

    enum class End { Refused, Done, Stopped } end = End::Refused;
    std::vector<PickedOccurrence> picks;  // in the order of the walk
    // The placed outline of every picked shape of one occurrence that has
    // no geometry yet: the geometry materialising it stores (for several
    // occurrences the search around a pick may meet another one first).
    std::unordered_map<std::uint64_t, DisplayShapeGeometry> geometries;

    // Made on a worker: the selection, and the document with the picked
    // shapes' geometry (none when they all had it).
    bool prepared = false;
    PreparedSelection selected;
    std::optional<DisplayDocument> materialized;
};

bool operator<(const SelectionCandidate& a, const SelectionCandidate& b) {
    return std::tie(a.squaredDistance, a.layer, a.datatype, a.displayId) <
           std::tie(b.squaredDistance, b.layer, b.datatype, b.displayId);
}

db::DPoint canvasDeviceToWorld(const lay::LayoutCanvas* canvas, const QPointF& device) {
    const QWidget* widget = canvas ? canvas->widget() : nullptr;
    if (!widget) return db::DPoint(0.0, 0.0);
    const db::DPoint flipped(device.x(), static_cast<double>(widget->height() - 1) - device.y());
    return canvas->viewport_trans().inverted()(flipped);
}

QPointF canvasWorldToDevice(const lay::LayoutCanvas* canvas, const db::DPoint& dbuPoint, double dbu) {
    if (!canvas) return QPointF();
    const db::DPoint device = canvas->viewport_trans()(db::DPoint(dbuPoint.x() * dbu, dbuPoint.y() * dbu));
    const QWidget* widget = canvas->widget();
    return QPointF(device.x(), widget ? static_cast<double>(widget->height() - 1) - device.y() : device.y());
}

db::Box canvasMicronBoxToDbu(const db::DPoint& a, const db::DPoint& b, double dbu) {
    // Far out of zoom, or with a tiny unit, the quotients leave int32; no
    // shape lies beyond it, so the box stops at its edge.
    const auto clamped = [](double v) {
        if (std::isnan(v)) return 0;
        constexpr double lo = std::numeric_limits<db::Coord>::min();
        constexpr double hi = std::numeric_limits<db::Coord>::max();
        return static_cast<db::Coord>(std::clamp(v, lo, hi));
    };
    return db::Box(clamped(std::floor(std::min(a.x(), b.x()) / dbu)), clamped(std::floor(std::min(a.y(), b.y()) / dbu)),
                   clamped(std::ceil(std::max(a.x(), b.x()) / dbu)), clamped(std::ceil(std::max(a.y(), b.y()) / dbu)));
}

QPoint canvasRoundedPoint(const QPointF& p) {
    const auto round = [](double v) {
        if (!std::isfinite(v)) return 0;
        constexpr double lo = std::numeric_limits<int>::min();
        constexpr double hi = std::numeric_limits<int>::max();
        return static_cast<int>(std::clamp(std::round(v), lo, hi));
    };
    return QPoint(round(p.x()), round(p.y()));
}

db::Box KLayoutPersistentCanvasHost::pickBoxAroundPoint(const lay::LayoutCanvas* canvas, const db::Layout& layout,
                                                        const QPoint& point, int tolerance) {
    const db::DPoint a = canvasDeviceToWorld(canvas, QPointF(point.x() - tolerance, point.y() - tolerance));
    const db::DPoint b = canvasDeviceToWorld(canvas, QPointF(point.x() + tolerance, point.y() + tolerance));
    return canvasMicronBoxToDbu(a, b, layout.dbu());
}

bool KLayoutPersistentCanvasHost::isLayerVisible(const lay::LayoutViewBase& view, int cellViewIndex,
                                                 const db::LayerProperties& props) {
    for (auto it = view.begin_layers(); !it.at_end(); ++it) {
        const lay::ParsedLayerSource source = it->source(true);
        if (source.cv_index() == cellViewIndex && source.layer() == props.layer &&
            source.datatype() == props.datatype && it->visible(true)) {
            return true;
        }
    }
    return false;
}

CanvasHitDistance KLayoutPersistentCanvasHost::hitDistance(const lay::LayoutCanvas* canvas,
                                                           const db::RecursiveShapeIterator& iterator, double dbu,
                                                           const QPointF& point) {
    CanvasHitDistance invalid;
    const db::Shape& shape = iterator.shape();
    if (shape.is_path()) {
        db::Path path;
        if (!shape.path(path)) return invalid;
        const db::Path placed = path.transformed(iterator.trans());
        const std::vector<db::Point> spine = placed.real_points();
        const db::Coord width = placed.width();
        if (width != 0 && width != std::numeric_limits<db::Coord>::min()) {
            const int ncircle = placed.round() ? std::max(2, db::ms_num_circle_points / 2) : 2;
            std::vector<db::Point> outline;
            db::create_shifted_points(placed.bgn_ext(), placed.end_ext(), width, true, spine.begin(), spine.end(),
                                      ncircle, std::back_inserter(outline));
            db::create_shifted_points(placed.bgn_ext(), placed.end_ext(), width, false, spine.begin(), spine.end(),
                                      ncircle, std::back_inserter(outline));
            const QPolygonF ring = deviceRing(canvas, outline, dbu);
            if (ring.isEmpty()) return invalid;
            QPainterPath area;
            area.setFillRule(Qt::OddEvenFill);
            area.addPolygon(ring);
            if (area.contains(point)) return {0.0, true};
            return {squaredDistanceToRing(point, ring), true};
        }
        const QPolygonF line = deviceRing(canvas, spine, dbu);
        if (line.isEmpty()) return invalid;
        if (line.size() == 1) return {squaredDistanceToSegment(point, line[0], line[0]), true};
        double best = std::numeric_limits<double>::infinity();
        for (qsizetype i = 0; i + 1 < line.size(); ++i) best = std::min(best, squaredDistanceToSegment(point, line[i], line[i + 1]));
        return {best, true};
    }

    db::Polygon polygon;
    if (!shape.polygon(polygon)) return invalid;
    const db::Polygon placed = polygon.transformed(iterator.trans(), false);
    const QPolygonF hull = deviceRing(canvas, contourPoints(placed.hull()), dbu);
    if (hull.isEmpty()) return invalid;
    QPainterPath area;
    area.setFillRule(Qt::OddEvenFill);
    area.addPolygon(hull);
    double best = squaredDistanceToRing(point, hull);
    for (unsigned h = 0; h < placed.holes(); ++h) {
        const QPolygonF hole = deviceRing(canvas, contourPoints(placed.hole(h)), dbu);
        if (hole.isEmpty()) continue;
        area.addPolygon(hole);
        best = std::min(best, squaredDistanceToRing(point, hole));
    }
    if (area.contains(point)) return {0.0, true};
    return {best, true};
}

bool KLayoutPersistentCanvasHost::isDrawnInView(const lay::LayoutViewBase& view, int cellViewIndex,
                                                 const db::RecursiveShapeIterator& iterator) {
    // The view stops at a hidden cell: nothing placed inside one, at any
    // depth, is drawn, whatever the visibility of the cells below it.
    if (const db::Cell* top = iterator.top_cell(); top && view.is_cell_hidden(top->cell_index(), cellViewIndex)) {
        return false;
    }
    for (const db::InstElement& element : iterator.path()) {
        if (view.is_cell_hidden(element.inst_ptr.cell_index(), cellViewIndex)) return false;
    }
    return !view.is_cell_hidden(iterator.cell_index(), cellViewIndex);
}

PickedOccurrence KLayoutPersistentCanvasHost::pickedOccurrence(const ShapeIdentityResolution& resolved,
                                                               const db::RecursiveShapeIterator& iterator, double dbu) {
    PickedOccurrence pick;
    pick.displayId = resolved.shapeId;
    pick.occurrence = SourceOccurrence{resolved.key.sourceShapeOrdinal, resolved.key.sourceCellName,
                                       resolved.key.instancePath, resolved.key.layer, resolved.key.datatype};
    // The box of the placed outline: a rotated or mirrored placement moves
    // the corners of the cell-local box off the outline. A text has no
    // outline and keeps its placed box.
    db::Box placed;
    db::Polygon polygon;
    if (iterator.shape().polygon(polygon)) {
        placed = polygon.transformed(iterator.trans(), false).box();
    } else {
        placed = iterator.shape().bbox().transformed(iterator.trans());
    }
    if (placed.empty()) return pick;
    const auto left = exactPm(placed.left(), dbu);
    const auto bottom = exactPm(placed.bottom(), dbu);
    const auto right = exactPm(placed.right(), dbu);
    const auto top = exactPm(placed.top(), dbu);
    if (!left || !bottom || !right || !top) return pick;
    pick.minX = *left;
    pick.minY = *bottom;
    pick.maxX = *right;
    pick.maxY = *top;
    return pick;
}

std::vector<PickedOccurrence> KLayoutPersistentCanvasHost::placePicks(const std::vector<PickedOccurrence>& picks) const {
    std::vector<PickedOccurrence> placed;
    lay::LayoutViewBase* v = view();
    const CanvasHostSideRecord& record = hostSideRecord();
    if (!v || !boundDocument || !record.identityIndex || !checkSelectionAvailable().ok) return placed;
    const int cvIndex = v->active_cellview_index();
    if (cvIndex < 0 || static_cast<unsigned>(cvIndex) >= v->cellviews()) return placed;
    const lay::CellView& cv = v->cellview(static_cast<unsigned>(cvIndex));
    if (!cv.is_valid() || !cv.cell()) return placed;
    const db::Layout& layout = *cv.layout();
    const double dbu = layout.dbu();
    if (!(dbu > 0.0)) return placed;

    // Where an occurrence lies is not known beforehand: the layers of the
    // picks are walked whole, until every pick has been met.
    std::map<SourceIdentityKey, std::size_t, SourceIdentityKeyOrder> wanted;
    std::set<std::pair<std::int32_t, std::int32_t>> layers;
    for (std::size_t i = 0; i < picks.size(); ++i) {
        if (!picks[i].occurrence) continue;
        wanted.emplace(sourceIdentityKeyOf(*picks[i].occurrence), i);
        layers.emplace(picks[i].occurrence->layer, picks[i].occurrence->datatype);
    }
    std::vector<std::optional<PickedOccurrence>> met(picks.size());
    std::size_t left = wanted.size();
    try {
        for (db::LayerIterator l = layout.begin_layers(); !l.at_end() && left > 0; ++l) {
            const auto [layerIndex, props] = *l;
            if (props == nullptr || props->is_null() || layers.count({props->layer, props->datatype}) == 0) continue;
            for (db::RecursiveShapeIterator it(layout, *cv.cell(), layerIndex, false); !it.at_end() && left > 0; ++it) {
                const ShapeIdentityResolution resolved =
                    resolveShapeIdentity(*boundDocument, *record.identityIndex, layout, it, *props,
                                         finalOccurrenceViewActive, preparedNativeIdentity, record.nativeShapeCatalog.get());
                if (resolved.status != SourceIdentityStatus::Unique) continue;
                const auto found = wanted.find(resolved.key);
                if (found == wanted.end() || met[found->second]) continue;
                met[found->second] = pickedOccurrence(resolved, it, dbu);
                --left;
            }
        }
    } catch (...) {
        return placed;
    }
    for (std::optional<PickedOccurrence>& pick : met) {
        if (pick) placed.push_back(std::move(*pick));
    }
    return placed;
}

bool KLayoutPersistentCanvasHost::selectAtRelease(QMouseEvent* event) {
    if (!event || event->button() != Qt::LeftButton) return false;
    if (!checkSelectionAvailable().ok) return false;
    CanvasHostSideRecord& record = hostSideRecord();
    if (!record.leftArmed) return false;
    record.leftArmed = false;
    record.marqueeActive = false;
    refreshOverlay();

    lay::LayoutViewBase* v = view();
    lay::LayoutCanvas* c = canvas();
    if (!v || !c) return false;
    const int cvIndex = v->active_cellview_index();
    if (cvIndex < 0 || static_cast<unsigned>(cvIndex) >= v->cellviews()) return false;
    const lay::CellView& cv = v->cellview(static_cast<unsigned>(cvIndex));
    if (!cv.is_valid() || !cv.cell()) return false;
    const db::Layout& layout = *cv.layout();
    const double dbu = layout.dbu();
    if (!(dbu > 0.0)) return false;

    const QPoint release = canvasRoundedPoint(event->position());
    const QPoint press(record.pressX, record.pressY);
    const bool click = std::abs(release.x() - press.x()) <= kCanvasPickTolerancePx &&
                       std::abs(release.y() - press.y()) <= kCanvasPickTolerancePx;
    db::Box box;
    bool enclosed = false;
    if (click) {
        box = pickBoxAroundPoint(c, layout, release, kCanvasPickTolerancePx);
    } else {
        box = canvasMicronBoxToDbu(canvasDeviceToWorld(c, QPointF(press)), canvasDeviceToWorld(c, QPointF(release)), dbu);
        enclosed = release.x() >= press.x();
    }

    // A later release supersedes a marquee still walked on a worker.
    pendingMarqueeTicket = 0;
    if (!click) return selectInMarquee(box, enclosed, (event->modifiers() & Qt::ControlModifier) != 0);

    // Every occurrence counts on its own: an arrayed or placed cell's shape
    // is picked where it lies, under its full instance path.
    std::vector<std::pair<SelectionCandidate, PickedOccurrence>> candidates;
    std::vector<PickedOccurrence> result;
    try {
        for (db::LayerIterator l = layout.begin_layers(); !l.at_end(); ++l) {
            const auto [layerIndex, props] = *l;
            if (props == nullptr || props->is_null()) return false;
            if (!isLayerVisible(*v, cvIndex, *props)) continue;
            for (db::RecursiveShapeIterator it(layout, *cv.cell(), layerIndex, box, false); !it.at_end(); ++it) {
                if (!isDrawnInView(*v, cvIndex, it)) continue;
                const ShapeIdentityResolution resolved =
                    resolveShapeIdentity(*boundDocument, *record.identityIndex, layout, it, *props,
                                         finalOccurrenceViewActive, preparedNativeIdentity, record.nativeShapeCatalog.get());
                if (resolved.status != SourceIdentityStatus::Unique) return false;
                const CanvasHitDistance distance = hitDistance(c, it, dbu, QPointF(release));
                if (!distance.valid) return false;
                if (distance.squared > kCanvasMaxHitSquared) continue;
                candidates.push_back({{distance.squared, props->layer, props->datatype, resolved.shapeId},
                                      pickedOccurrence(resolved, it, dbu)});
            }
        }
    } catch (...) {
        return false;
    }

    std::optional<PickedOccurrence> hit;
    if (!candidates.empty()) {
        // The first of equal candidates wins: coinciding occurrences of one
        // shape keep the order of the walk.
        const auto nearest = std::min_element(candidates.begin(), candidates.end(),
                                              [](const auto& a, const auto& b) { return a.first < b.first; });
        hit = nearest->second;
        result = {*hit};
    }

    CanvasHostOwner* tab = parentTab();
    if (!tab) return false;
    if (event->modifiers() & Qt::ControlModifier) {
        std::set<PickedOccurrence, PickedOccurrenceOrder> current;
        const auto previous = tab->selectedShapes();
        for (const SelectedShapeRecord& selected : *previous) current.insert(pickOfRecord(selected));
        if (hit && current.erase(*hit) == 0) current.insert(*hit);
        result.assign(current.begin(), current.end());
    }
    // Storing a shape's geometry may make a large document copy itself (it
    // shares its content with the copies others hold): the selection is then
    // made on a worker, as a large marquee's is.
    const auto& geometries = boundDocument->geometryMap();
    if (boundDocument->shapeCount() >= marqueeWorkerFrom() &&
        std::any_of(result.begin(), result.end(), [&](const PickedOccurrence& p) { return geometries.count(p.displayId) == 0; })) {
        std::shared_ptr<MarqueeJob> job = makeSelectionJob(*tab);
        job->picks = std::move(result);
        job->walk = false;
        startSelectionJob(std::move(job));
        return true;
    }
    const bool accepted = tab->selectOccurrences(result);
    if (accepted) refreshOverlay();
    return accepted;
}

// ---------------------------------------------------------------- marquee

namespace {

std::atomic<std::size_t> marqueeShapesOnWorker{5000};

}  // namespace

void KLayoutPersistentCanvasHost::setMarqueeWorkerFrom(std::size_t shapes) { marqueeShapesOnWorker = shapes; }

std::size_t KLayoutPersistentCanvasHost::marqueeWorkerFrom() { return marqueeShapesOnWorker.load(); }


namespace {

void walkMarquee(MarqueeJob& job) {
    job.end = MarqueeJob::End::Refused;
    const db::Layout& layout = *job.cellView.layout();
    const db::Cell& top = *job.cellView.cell();
    const auto hidden = [&job](db::cell_index_type c) { return c < job.hiddenCells.size() && job.hiddenCells[c] != 0; };
    // The view stops at a hidden cell: nothing placed inside one, at any
    // depth, is drawn.
    const auto drawn = [&](const db::RecursiveShapeIterator& it) {
        if (const db::Cell* start = it.top_cell(); start && hidden(start->cell_index())) return false;
        for (const db::InstElement& element : it.path()) {
            if (hidden(element.inst_ptr.cell_index())) return false;
        }
        return !hidden(it.cell_index());
    };
    const auto& shapes = job.document.shapeMap();
    const auto& geometries = job.document.geometryMap();
    try {
        for (const auto& [layerIndex, props] : job.layers) {
            for (db::RecursiveShapeIterator it(layout, top, layerIndex, job.box, false); !it.at_end(); ++it) {
                if (!drawn(it)) continue;
                if (job.enclosed) {
                    const db::Box placed = it.shape().bbox().transformed(it.trans());
                    if (placed.left() < job.box.left() || placed.right() > job.box.right() ||
                        placed.bottom() < job.box.bottom() || placed.top() > job.box.top()) {
                        continue;
                    }
                }
                const ShapeIdentityResolution resolved =
                    resolveShapeIdentity(job.document, *job.index, layout, it, props, job.finalOccurrenceView,
                                         job.preparedNativeIdentity, job.catalog.get());
                if (resolved.status != SourceIdentityStatus::Unique) return;
                if (job.picks.size() >= job.limit) {
                    job.end = MarqueeJob::End::Stopped;
                    return;
                }
                const std::uint64_t id = resolved.shapeId;
                job.picks.push_back(KLayoutPersistentCanvasHost::pickedOccurrence(resolved, it, job.dbu));
                if (geometries.count(id) != 0 || job.geometries.count(id) != 0) continue;
                const auto shape = shapes.find(id);
                if (shape == shapes.end() || shape->second.occurrences.size() > 1) continue;
                PlacedGeometryFault fault = PlacedGeometryFault::None;
                if (std::optional<DisplayShapeGeometry> geometry = placedGeometry(it, id, job.dbu, fault)) {
                    job.geometries.emplace(id, std::move(*geometry));
                }
            }
        }
    } catch (...) {
        return;
    }
    job.end = MarqueeJob::End::Done;
}

// The owner's selection is still the one the marquee was made against: the
// very list, or for an owner that copies it out, the same picks.
bool sameSelection(const std::vector<SelectedShapeRecord>& a, const std::vector<SelectedShapeRecord>& b) {
    if (&a == &b) return true;
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!(pickOfRecord(a[i]) == pickOfRecord(b[i]))) return false;
    }
    return true;
}

// The picks merged with the selection as it was (a ctrl marquee adds), as
// the owner takes them; the job's picks are taken over when nothing is added
// (a million of them are not copied).
std::vector<PickedOccurrence> marqueeResult(MarqueeJob& job) {
    if (!job.additive) return std::move(job.picks);
    std::set<PickedOccurrence, PickedOccurrenceOrder> current;
    for (const SelectedShapeRecord& selected : *job.selection) current.insert(pickOfRecord(selected));
    current.insert(job.picks.begin(), job.picks.end());
    return std::vector<PickedOccurrence>(current.begin(), current.end());
}

// On the worker, after the walk: the selection the owner would make, and
// the geometry materialising the picked shapes stores.
void prepareMarquee(MarqueeJob& job) {
    job.selected.picks = marqueeResult(job);
    if (!prepareOccurrenceSelection(job.document, job.selected.picks, job.selected.records, job.selected.keys)) return;
    // Materialised here as the GUI thread would, into a copy of the document
    // that the owner's document becomes when it takes the selection.
    const auto& geometries = job.document.geometryMap();
    // Sorted, then added in order (a million ids put in one by one at random
    // places cost a cache miss at every level of the tree).
    std::vector<std::uint64_t> missing;
    for (const PickedOccurrence& pick : job.selected.picks) {
        if (geometries.count(pick.displayId) == 0) missing.push_back(pick.displayId);
    }
    std::sort(missing.begin(), missing.end());
    std::set<std::uint64_t> pending;
    for (const std::uint64_t id : missing) pending.insert(pending.end(), id);
    std::vector<std::uint64_t>().swap(missing);
    if (!pending.empty()) {
        job.materialized.emplace(job.document);
        const MaterializeSource source{*job.cellView.layout(), *job.cellView.cell(), *job.index, job.finalOccurrenceView,
                                       job.preparedNativeIdentity, job.catalog.get()};
        if (!materializePending(*job.materialized, source, pending, job.selected.picks, job.geometries).ok) return;
    }
    job.prepared = true;
}

}  // namespace

bool KLayoutPersistentCanvasHost::selectInMarquee(const db::Box& box, bool enclosed, bool additive) {
    CanvasHostOwner* tab = parentTab();
    lay::LayoutViewBase* v = view();
    if (!tab || !v) return false;
    const int cvIndex = v->active_cellview_index();
    const lay::CellView& cv = v->cellview(static_cast<unsigned>(cvIndex));
    const db::Layout& layout = *cv.layout();

    std::shared_ptr<MarqueeJob> job = makeSelectionJob(*tab);
    for (db::LayerIterator l = layout.begin_layers(); !l.at_end(); ++l) {
        const auto [layerIndex, props] = *l;
        if (props == nullptr || props->is_null()) return false;
        if (isLayerVisible(*v, cvIndex, *props)) job->layers.emplace_back(layerIndex, *props);
    }
    job->hiddenCells.resize(layout.cells(), 0);
    for (db::cell_index_type c = 0; c < layout.cells(); ++c) job->hiddenCells[c] = v->is_cell_hidden(c, cvIndex) ? 1 : 0;
    job->box = box;
    job->enclosed = enclosed;
    job->additive = additive;
    job->limit = marqueeWorkerFrom();

    walkMarquee(*job);
    if (job->end == MarqueeJob::End::Refused) return false;
    if (job->end == MarqueeJob::End::Done) {
        // Few shapes: selected at once, the way a click is. The copies let
        // go first: the bound document would copy itself when it changes,
        // and the selection replaced is freed where its owner lets go of it.
        const std::vector<PickedOccurrence> result = marqueeResult(*job);
        job->document = DisplayDocument();
        job->selection.reset();
        releaseGeometries = std::move(job->geometries);
        struct Forget {
            std::unordered_map<std::uint64_t, DisplayShapeGeometry>& made;
            ~Forget() { made.clear(); }
        } forget{releaseGeometries};
        const bool accepted = tab->selectOccurrences(result);
        if (accepted) refreshOverlay();
        return accepted;
    }

    job->limit = std::numeric_limits<std::size_t>::max();
    job->picks.clear();
    job->geometries.clear();
    startSelectionJob(std::move(job));
    return true;
}

// What the selection is made against, copied on the GUI thread.
std::shared_ptr<MarqueeJob> KLayoutPersistentCanvasHost::makeSelectionJob(CanvasHostOwner& tab) {
    lay::LayoutViewBase* v = view();
    const lay::CellView& cv = v->cellview(static_cast<unsigned>(v->active_cellview_index()));
    const CanvasHostSideRecord& record = hostSideRecord();
    auto job = std::make_shared<MarqueeJob>();
    job->cellView = cv;
    job->dbu = cv.layout()->dbu();
    job->document = *boundDocument;
    job->boundDocument = boundDocument;
    job->documentStamp = boundDocument->contentStamp();
    job->index = record.identityIndex;
    job->catalog = record.nativeShapeCatalog;
    job->finalOccurrenceView = finalOccurrenceViewActive;
    job->preparedNativeIdentity = preparedNativeIdentity;
    job->selection = tab.selectedShapes();
    return job;
}

void KLayoutPersistentCanvasHost::startSelectionJob(std::shared_ptr<MarqueeJob> job) {
    const std::uint64_t ticket = ++marqueeTicketCounter;
    pendingMarqueeTicket = ticket;
    // Used on the GUI thread only; the worker merely carries it.
    const QPointer<KLayoutPersistentCanvasHost> guard(this);
    backgroundPool().start([job = std::move(job), guard, ticket]() mutable {
        try {
            if (job->walk) {
                // Room for a pick and a walked geometry per shape, so that a
                // marquee over a million shapes never moves them on the way;
                // what no pick uses is never touched.
                job->picks.reserve(job->document.shapeCount());
                job->geometries.reserve(job->document.shapeCount());
                walkMarquee(*job);
            } else {
                job->end = MarqueeJob::End::Done;
            }
            if (job->end == MarqueeJob::End::Done) prepareMarquee(*job);
        } catch (...) {
            job->prepared = false;
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [job = std::move(job), guard, ticket]() mutable {
                KLayoutPersistentCanvasHost* host = guard.data();
                if (host != nullptr && !host->stopped && host->pendingMarqueeTicket == ticket) {
                    host->pendingMarqueeTicket = 0;
                    host->finishMarquee(*job);
                }
                // The copies and whatever was not taken are freed away from
                // the GUI thread.
                backgroundPool().start([job = std::move(job)]() mutable { job.reset(); });
            },
            Qt::QueuedConnection);
    });
}

void KLayoutPersistentCanvasHost::finishMarquee(MarqueeJob& job) {
    if (job.end != MarqueeJob::End::Done || !job.prepared) return;
    // Made for a view, document and selection that are no longer shown: the
    // marquee is dropped, as a stale answer is.
    CanvasHostOwner* tab = parentTab();
    lay::LayoutViewBase* v = view();
    if (!tab || !v || !checkSelectionAvailable().ok) return;
    const int cvIndex = v->active_cellview_index();
    if (cvIndex < 0 || static_cast<unsigned>(cvIndex) >= v->cellviews() ||
        v->cellview(static_cast<unsigned>(cvIndex)).handle() != job.cellView.handle()) {
        return;
    }
    const CanvasHostSideRecord& record = hostSideRecord();
    if (boundDocument != job.boundDocument || boundDocument->contentStamp() != job.documentStamp ||
        record.identityIndex != job.index || finalOccurrenceViewActive != job.finalOccurrenceView ||
        preparedNativeIdentity != job.preparedNativeIdentity || !sameSelection(*tab->selectedShapes(), *job.selection)) {
        return;
    }
    // The copies let go first: the bound document would copy itself when it
    // changes, and the selection replaced is freed where its owner lets go.
    job.document = DisplayDocument();
    job.selection.reset();
    job.selected.materialize = [this, &job] {
        if (job.materialized) {
            // The document let go of is freed on a worker: it may be the
            // last copy of a large one.
            auto replaced = std::make_shared<DisplayDocument>(std::move(*boundDocument));
            *boundDocument = std::move(*job.materialized);
            job.materialized.reset();
            backgroundPool().start([replaced = std::move(replaced)]() mutable { replaced.reset(); });
        }
        return true;
    };
    // An owner that takes the picks its own way materialises them through
    // materializePickedShapes, which finds the walk's geometry here.
    releaseGeometries = std::move(job.geometries);
    const bool accepted = tab->takePreparedSelection(job.selected);
    auto made = std::make_shared<std::unordered_map<std::uint64_t, DisplayShapeGeometry>>(std::move(releaseGeometries));
    releaseGeometries.clear();
    backgroundPool().start([made = std::move(made)]() mutable { made.reset(); });
    if (accepted) refreshOverlay();
}

CanvasCommandResult KLayoutPersistentCanvasHost::materializeSelectedShape(const std::vector<std::uint64_t>& ids) {
    return materializePickedShapes(ids, {});
}

CanvasCommandResult KLayoutPersistentCanvasHost::materializePickedShapes(const std::vector<std::uint64_t>& ids,
                                                                         const std::vector<PickedOccurrence>& picks) {
    if (!isGuiThread() || !boundDocument || !checkSelectionAvailable().ok) {
        return CanvasCommandResult::failure(2, QStringLiteral("加载失败：当前图形身份尚未就绪。"));
    }
    // Looked up in place: a shape of an arrayed cell carries every one of its
    // occurrences, far too many to copy per selected id.
    const auto& shapes = boundDocument->shapeMap();
    const auto& geometries = boundDocument->geometryMap();
    std::set<std::uint64_t> pending;
    for (const std::uint64_t id : ids) {
        if (id == 0 || shapes.find(id) == shapes.end()) {
            return CanvasCommandResult::failure(2, QStringLiteral("加载失败：所选图形身份已失效。"));
        }
        if (geometries.find(id) == geometries.end()) pending.insert(id);
    }
    if (pending.empty()) return {};

    lay::LayoutViewBase* v = view();
    const int cvIndex = v ? v->active_cellview_index() : -1;
    if (!v || cvIndex < 0 || static_cast<unsigned>(cvIndex) >= v->cellviews()) {
        return CanvasCommandResult::failure(2, QStringLiteral("加载失败：KLayout 视图不可用。"));
    }
    const lay::CellView& cv = v->cellview(static_cast<unsigned>(cvIndex));
    CanvasHostSideRecord& record = hostSideRecord();
    if (!cv.is_valid() || !cv.cell() || !record.identityIndex) {
        return CanvasCommandResult::failure(2, QStringLiteral("加载失败：KLayout 图形映射不可用。"));
    }
    const MaterializeSource source{*cv.layout(), *cv.cell(), *record.identityIndex, finalOccurrenceViewActive,
                                   preparedNativeIdentity, record.nativeShapeCatalog.get()};
    return materializePending(*boundDocument, source, pending, picks, releaseGeometries);
}
