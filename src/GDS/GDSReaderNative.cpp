// The native layout of a parsed GDS library and its business sidecar.
//
// The build proves the whole library representable before it makes anything:
//   1. polygon audit, cells in library order (0-45 %): unique names, no paths
//      or labels, every polygon lossless (cleaned in the library in place);
//   2. the selected root must be a source top; no raw cells;
//   3. hierarchy audit, marked "hierarchy-audit-begin"/"-end" (45-55 %):
//      references in cell-name order, each resolvable, a finite similarity,
//      an SREF or a representable AREF; then no recursion anywhere;
//   4. the root's closure and its occurrences (55-65 %), counted before the
//      audit of step 3 and refused above the occurrence budget;
//   5. every polygon of the root's closure on a layer the workbench records
//      (0 to 127), checked last: any other refusal of a file comes first (a
//      file with a TEXT is refused for its TEXT, whatever its layers);
// and only then builds: cells in library order, polygons with their local
// shape ids (65-95 %), instance arrays in cell-name order (95-99 %), the
// sidecar and its identity index. The first refusal ends the build and
// nothing is parked; only the audit's cleanup of the library stays.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <numbers>
#include <set>
#include <system_error>
#include <utility>

#include "GDS/GDSReader.h"
#include "GDS/GdsHierarchy.h"
#include "GDS/GdsLibraryHelpers.h"
#include "GDS/LayoutBusinessSidecar.h"
#include "GDS/LayoutBusinessSidecarIndex.h"
#include "GDS/NativeAref.h"
#include "GDS/NativeCoordinate.h"
#include "GDS/PolygonLosslessAudit.h"
#include "GDS/PreparedLayoutGeometry.h"
#include "GDS/SourceOccurrences.h"
#include "platform/klayout/Properties.h"
#include "platform/gdsii/GdsHugePages.h"
#include "platform/gdsii/GdsReader.h"
#include "utils/DataPaths.h"

using tv::gdsii::Cell;
using tv::gdsii::Polygon;
using tv::gdsii::Reference;
using tv::gdsii::RepetitionType;

namespace {

// The highest layer number the workbench records.
constexpr std::uint32_t kMaxRecordedLayer = 127;

// Forwards a percent when it is the first, reaches 100, or rose by at least
// a quarter point since the last one forwarded.
class ProgressThrottle {
public:
    explicit ProgressThrottle(GDSReader& reader) : reader_(reader) {}
    void operator()(double percent) {
        if (last_ < 0.0 || percent >= 100.0 || percent - last_ >= 0.25) {
            last_ = percent;
            reader_.reportProgress(percent);
        }
    }

private:
    GDSReader& reader_;
    double last_ = -1.0;
};

double share(std::uint64_t done, std::uint64_t all) {
    return all == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(all);
}

bool finitePositive(double v) { return std::isfinite(v) && v > 0.0; }

// A reference's origin in native coordinates: code 10 when either
// coordinate overflows, 11 for any other failure, with the caller's message.
bool nativeOrigin(const Reference& reference, double unit, const char* message, db::Vector& origin,
                  NativeLayoutResult& failure) {
    const NativeCoordinate x = toNativeCoordinate(reference.origin.x, kGdsUserUnitMetres, unit, 1.0);
    const NativeCoordinate y = toNativeCoordinate(reference.origin.y, kGdsUserUnitMetres, unit, 1.0);
    if (x.status == kNativeCoordinateExact && y.status == kNativeCoordinateExact) {
        origin = db::Vector(x.value, y.value);
        return true;
    }
    const bool overflow = x.status == kNativeCoordinateOverflow || y.status == kNativeCoordinateOverflow;
    failure = NativeLayoutResult::failure(overflow ? kNativeOverflow : kNativeInexact, message);
    return false;
}

// After the path's root name and leading separators, whatever follows the
// last "\" or "/".
std::string lastComponent(const std::filesystem::path& path, const std::string& text) {
    std::string rest = text.substr(std::min(text.size(), path.root_name().string().size()));
    const std::size_t lead = rest.find_first_not_of("\\/");
    rest = lead == std::string::npos ? std::string() : rest.substr(lead);
    const std::size_t cut = rest.find_last_of("\\/");
    return cut == std::string::npos ? rest : rest.substr(cut + 1);
}

// Every later stage (layer tables, the index, display bindings, cut results)
// records a layer in 0..127; a number beyond would be stored wrapped, as the
// layer of another table. Only what the import writes is judged: the
// polygons of the root's closure, cells in library order.
bool closureLayersRecordable(const tv::gdsii::Library& library, const std::set<std::string>& closure,
                             NativeLayoutResult& failure) {
    for (const auto& cell : library.cell_array) {
        if (cell == nullptr || closure.count(cell->name) == 0) continue;
        for (std::size_t i = 0; i < cell->polygon_array.size(); ++i) {
            const Polygon* polygon = cell->polygon_array[i].get();
            if (polygon == nullptr || tv::gdsii::tagLayer(polygon->tag) <= kMaxRecordedLayer) continue;
            failure = NativeLayoutResult::failure(
                kNativeUnsupported,
                "GDS 导入失败：Cell「" + cell->name + "」的第 " + std::to_string(i + 1) + " 个多边形位于图层 " +
                    std::to_string(tv::gdsii::tagLayer(polygon->tag)) + "（数据类型 " +
                    std::to_string(tv::gdsii::tagDatatype(polygon->tag)) + "），超出工作台记录的图层范围 0 到 " +
                    std::to_string(kMaxRecordedLayer) + "。未跳过任何图形，请修复源文件后重新导入。");
            return false;
        }
    }
    return true;
}

}  // namespace

bool describeGdsSource(const std::wstring& sourcePath, double databaseUnitMetres, GdsSourceIdentity& source) {
    const std::filesystem::path path = std::filesystem::absolute(std::filesystem::path(sourcePath)).lexically_normal();
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) return false;
    source.sourcePath = pathToString(path.wstring());
    source.sourceFileName = lastComponent(path, source.sourcePath);
    source.sourceFileSize = size;
    source.userUnitMetres = kGdsUserUnitMetres;
    source.databaseUnitMetres = databaseUnitMetres;
    return true;
}

NativeDbu nativeDbuFromUnits(double userUnitMetres, double databaseUnitMetres) {
    NativeDbu dbu;
    if (!finitePositive(userUnitMetres) || !finitePositive(databaseUnitMetres)) return dbu;
    const double microns = databaseUnitMetres / 1e-6;
    if (!finitePositive(microns)) return dbu;
    dbu.status = 0;
    dbu.dbuMicrons = microns;
    return dbu;
}

NativeLayoutResult GDSReader::prepareNativeLayout(const std::string& taskId, const std::string& readerIdentity,
                                                  std::uint64_t generation, const std::string& rootCellName) {
    GdsSourceIdentity source;
    if (!describeGdsSource(sourcePath, library.precision, source)) {
        return NativeLayoutResult::failure(kNativeIdentityIncomplete,
                                           "GDS source identity is unavailable for native preparation");
    }
    source.sourceIdentity = "gds-reader:" + readerIdentity;
    return buildNativeLayout(source, GdsTaskIdentity{taskId, readerIdentity, rootCellName}, generation, rootCellName);
}

std::unique_ptr<PreparedLayoutGeometry> GDSReader::takePreparedNativeLayout() { return std::move(preparedNativeLayout); }

NativeLayoutResult GDSReader::buildNativeLayout(const GdsSourceIdentity& source, const GdsTaskIdentity& task,
                                                std::uint64_t generation, const std::string& rootCellName) {
    using R = NativeLayoutResult;
    constexpr const char* kCancelled = "GDS native layout preparation cancelled";
    const auto cancelledDuring = [](const char* stage) {
        return R::failure(kNativeCancelled, std::string("GDS native layout preparation cancelled ") + stage);
    };
    const auto cancelQuery = [this] { return isCancelled(); };

    if (isCancelled()) return R::failure(kNativeCancelled, kCancelled);
    if (preparedNativeLayout != nullptr) return R::failure(kNativeAlreadyPrepared, "a prepared native layout already exists");
    if (library.cell_array.empty()) return R::failure(kNativeNoCells, "GDS source contains no cells");
    if (source.sourcePath.empty() || source.sourceFileName.empty() || source.sourceIdentity.empty() ||
        task.taskId.empty() || task.readerIdentity.empty() || generation == 0 || rootCellName.empty() ||
        rootCellName != task.selectedRootName) {
        return R::failure(kNativeIdentityIncomplete, "source or task identity is incomplete");
    }
    const NativeDbu dbu = nativeDbuFromUnits(source.userUnitMetres, source.databaseUnitMetres);
    const double unitTolerance = 1e-12 * std::max(std::fabs(source.databaseUnitMetres), std::fabs(library.precision));
    if (dbu.status != 0 || !(std::fabs(source.databaseUnitMetres - library.precision) <= unitTolerance)) {
        return R::failure(kNativeUnitsMismatch, "source units do not match parsed library units");
    }
    const double unit = source.databaseUnitMetres;

    // The stream reader skipped something or left bytes unread: whatever the
    // audit says, the layout would not be the file. Other warnings (missing
    // or duplicate structures) reach the audit, which names them.
    if (readErrorCode == static_cast<int>(tv::gdsii::GdsReadCode::UnsupportedRecord)) {
        return R::failure(kNativeUnsupported,
                          "GDS source holds records the native layout does not carry (read warning 3: " +
                              readErrorMessage + ")");
    }
    if (readErrorCode == static_cast<int>(tv::gdsii::GdsReadCode::TrailingData)) {
        return R::failure(kNativeIdentityIncomplete,
                          "GDS source was not read to its end (read warning 4: " + readErrorMessage + ")");
    }

    // 1. Polygon audit.
    ProgressThrottle progress(*this);
    progress(0.0);
    std::uint64_t allPolygons = 0;
    std::uint64_t allReferences = 0;
    for (const auto& cell : library.cell_array) {
        if (cell == nullptr) continue;
        allPolygons += cell->polygon_array.size();
        allReferences += cell->reference_array.size();
    }
    std::map<std::string, const Cell*> byName;
    ConvertedPolygons converted;
    const AuditCancelPoll auditCancel = cancelQuery;
    std::uint64_t audited = 0;
    for (const auto& cell : library.cell_array) {
        if (isCancelled()) return cancelledDuring("during polygon audit");
        if (cell == nullptr || cell->name.empty() || !byName.emplace(cell->name, cell.get()).second) {
            return R::failure(kNativeIdentityIncomplete, "GDS cells must have unique non-empty names");
        }
        if (!cell->path_array.empty() || !cell->label_array.empty()) {
            return R::failure(kNativeUnsupported, "GDS library contains an unsupported path or label element");
        }
        for (std::size_t i = 0; i < cell->polygon_array.size(); ++i) {
            if (isCancelled()) return cancelledDuring("during polygon audit");
            R failure;
            if (!auditPolygonLossless(library, cell->name, i, cell->polygon_array[i].get(), unit, converted, failure,
                                      auditCancel)) {
                return failure.code == kNativeCancelled ? cancelledDuring("during polygon audit") : failure;
            }
            if (isCancelled()) return cancelledDuring("during polygon audit");
            progress(45.0 * share(++audited, allPolygons));
        }
    }

    // 2. The root and the library's completeness.
    progress(45.0);
    const std::vector<std::string> tops = topCellNames(library);
    if (byName.count(rootCellName) == 0 || std::find(tops.begin(), tops.end(), rootCellName) == tops.end()) {
        return R::failure(kNativeRootNotTop, "selected GDS root does not exist or is not a source top");
    }
    if (!library.rawcell_array.empty()) {
        return R::failure(kNativeDanglingReference, "raw GDS cells are not resolved into the complete library");
    }
    // A few hundred bytes of AREFs can place a cell billions of times: the
    // count costs microseconds, the expansion (and the AREF fragments the
    // audit below makes) memory without bound.
    const std::uint64_t budget = std::min(occurrenceBudget(), kSourceOccurrenceTreeLimit);
    std::uint64_t occurrenceCount = 0;
    if (!countSourceOccurrences(library, {rootCellName}, cancelQuery, occurrenceCount)) {
        return cancelledDuring("during source-instance expansion");
    }
    if (occurrenceCount > budget) return R::failure(kNativeOverflow, occurrenceOverflowMessage(occurrenceCount, budget));

    // 3. Hierarchy audit.
    std::map<std::string, std::vector<std::string>> children;
    {
        StageMark mark(stageObserver, "hierarchy-audit-begin", "hierarchy-audit-end");
        std::uint64_t referencesAudited = 0;
        for (const auto& [name, cell] : byName) {
            if (isCancelled()) return cancelledDuring("during reference audit");
            std::vector<std::string>& childNames = children[name];
            for (const auto& reference : cell->reference_array) {
                if (isCancelled()) return cancelledDuring("during reference audit");
                std::string target = referenceTargetName(reference.get());
                if (reference == nullptr || target.empty() || byName.count(target) == 0) {
                    return R::failure(kNativeDanglingReference, "GDS library contains a dangling reference");
                }
                if (!std::isfinite(reference->origin.x) || !std::isfinite(reference->origin.y) ||
                    !std::isfinite(reference->rotation) || !finitePositive(reference->magnification)) {
                    return R::failure(kNativeInexact, "GDS reference transform is not a finite similarity transform");
                }
                const RepetitionType kind = reference->repetition->type;
                if (kind != RepetitionType::None && kind != RepetitionType::Rectangular && kind != RepetitionType::Regular) {
                    return R::failure(kNativeUnsupported, "GDS reference repetition is not a lossless SREF/AREF carrier");
                }
                if (kind != RepetitionType::None) {
                    const NativeArefResult aref = expandArefNative(*reference, unit, cancelQuery);
                    if (aref.code != kNativeOk) return R::failure(aref.code, aref.message);
                } else {
                    db::Vector origin;
                    R failure;
                    if (!nativeOrigin(*reference, unit, "GDS reference origin cannot round-trip through native coordinates",
                                      origin, failure)) {
                        return failure;
                    }
                }
                childNames.push_back(std::move(target));
                progress(45.0 + 10.0 * share(++referencesAudited, allReferences));
            }
        }

        // No recursion anywhere in the library, whether under the root or not.
        progress(55.0);
        enum : char { Unvisited = 0, InProgress, Done };
        std::map<std::string, char> state;
        struct Frame {
            const std::vector<std::string>* children;
            std::size_t next;
            const std::string* name;
        };
        std::vector<Frame> stack;
        for (const auto& [start, ignored] : byName) {
            if (isCancelled()) return cancelledDuring("during hierarchy audit");
            // Answers false to stop (cancelled or a cycle), with the refusal in `refusal`.
            R refusal;
            const auto enter = [&](const std::string& name) {
                if (isCancelled()) {
                    refusal = cancelledDuring("during hierarchy audit");
                    return false;
                }
                char& s = state[name];
                if (s == InProgress) {
                    refusal = R::failure(kNativeRecursiveReference, "GDS library contains a recursive reference");
                    return false;
                }
                if (s == Done) return true;
                s = InProgress;
                stack.push_back({&children[name], 0, &name});
                return true;
            };
            if (!enter(start)) return refusal;
            while (!stack.empty()) {
                Frame& f = stack.back();
                if (f.next < f.children->size()) {
                    if (isCancelled()) return cancelledDuring("during hierarchy audit");
                    const std::string& child = (*f.children)[f.next++];
                    if (!enter(child)) return refusal;
                    continue;
                }
                state[*f.name] = Done;
                stack.pop_back();
            }
        }
    }

    // 4. The root's closure and where each of its cells occurs.
    std::set<std::string> closure;
    std::vector<std::string> work{rootCellName};
    while (!work.empty()) {
        std::string name = std::move(work.back());
        work.pop_back();
        if (isCancelled()) return cancelledDuring("during selected-root closure build");
        if (!closure.insert(name).second) continue;
        const std::vector<std::string>& next = children[name];
        work.insert(work.end(), next.begin(), next.end());
    }
    const std::set<std::string> topSet(tops.begin(), tops.end());
    // One list per cell, shared by its shapes.
    auto occurrences = std::make_shared<SourceOccurrenceTree>();
    const bool expanded = expandSourceOccurrenceTree(library, rootCellName, cancelQuery,
                                                     [&progress](std::uint64_t done, std::uint64_t total) {
                                                         progress(55.0 + 10.0 * std::min(share(done, total), 1.0));
                                                     },
                                                     *occurrences);
    if (!expanded || isCancelled()) return cancelledDuring("during source-instance expansion");
    // Every local shape stands for the occurrences of its cell, so whoever
    // stages rows writes shapes times occurrences of them: the same budget
    // bounds them.
    std::uint64_t shapeOccurrences = 0;
    for (const auto& [name, cell] : byName) {
        const std::size_t count = occurrences->occurrenceCount(occurrences->cellIndex(name));
        if (count == 0) continue;
        shapeOccurrences = saturatingAdd(shapeOccurrences, saturatingProduct(cell->polygon_array.size(), count));
    }
    if (shapeOccurrences > budget) {
        return R::failure(kNativeOverflow, shapeOccurrenceOverflowMessage(shapeOccurrences, budget));
    }

    // 5. The layers of what the import writes.
    {
        R failure;
        if (!closureLayersRecordable(library, closure, failure)) return failure;
    }

    // 6. The layout.
    progress(65.0);
    auto geometry = std::make_unique<PreparedLayoutGeometry>();
    geometry->layout = std::make_unique<db::Layout>();
    db::Layout& layout = *geometry->layout;
    layout.dbu(dbu.dbuMicrons);
    geometry->source = source;
    geometry->task = task;
    geometry->generation = generation;
    geometry->rootCellName = rootCellName;
    LayoutBusinessSidecarV2 draft(source, task, generation, rootCellName);

    std::map<std::string, db::cell_index_type> cellIndex;
    for (std::size_t i = 0; i < library.cell_array.size(); ++i) {
        const std::string& name = library.cell_array[i]->name;
        cellIndex[name] = layout.add_cell(name);
        if (closure.count(name) != 0 &&
            !draft.addCellIdentity({static_cast<std::uint64_t>(i) + 1, name, topSet.count(name) != 0})) {
            return R::failure(kNativeIdentityRefused, "failed to add selected-root cell identity");
        }
    }
    geometry->topCell = cellIndex.at(rootCellName);

    std::map<std::pair<std::uint32_t, std::uint32_t>, unsigned> layers;
    std::size_t closurePolygons = 0;
    for (const auto& [name, cell] : byName) {
        if (closure.count(name) != 0) closurePolygons += cell->polygon_array.size();
    }
    draft.localShapes.reserve(closurePolygons);
    tv::gdsii::adviseHugePages(draft.localShapes.data(), closurePolygons * sizeof(SidecarLocalShape));
    std::uint64_t localShapeId = 1;
    std::uint64_t shapeCount = 0;
    std::vector<db::Point> points;
    const tl::Variant localShapeIdName(kLocalShapeIdProperty);
    for (const auto& cell : library.cell_array) {
        if (isCancelled()) return cancelledDuring("during polygon build");
        db::Cell& target = layout.cell(cellIndex.at(cell->name));
        const bool inClosure = closure.count(cell->name) != 0;
        SidecarOccurrenceList cellOccurrences;
        // Held once a cell: its shapes share it.
        const SidecarCellName cellName = inClosure ? SidecarCellName(cell->name) : SidecarCellName();
        if (inClosure) {
            const std::uint32_t treeCell = occurrences->cellIndex(cell->name);
            if (occurrences->occurrenceCount(treeCell) != 0) cellOccurrences = SidecarOccurrenceList(occurrences, treeCell);
        }
        for (std::size_t i = 0; i < cell->polygon_array.size(); ++i) {
            if (isCancelled()) return cancelledDuring("during polygon build");
            const Polygon& polygon = *cell->polygon_array[i];
            const std::uint32_t gdsLayer = tv::gdsii::tagLayer(polygon.tag);
            const std::uint32_t gdsDatatype = tv::gdsii::tagDatatype(polygon.tag);
            auto layer = layers.find({gdsLayer, gdsDatatype});
            if (layer == layers.end()) {
                const unsigned index = layout.insert_layer(
                    db::LayerProperties(static_cast<int>(gdsLayer), static_cast<int>(gdsDatatype)));
                layer = layers.emplace(std::make_pair(gdsLayer, gdsDatatype), index).first;
            }
            R failure;
            if (!toNativePoints(polygon, unit, points, failure)) return failure;
            db::Polygon shape;
            if (const auto withHoles = converted.find(&polygon); withHoles != converted.end()) {
                shape = withHoles->second;
            } else {
                shape.assign_hull(points.begin(), points.end(), false, false);
            }
            const db::properties_id_type propertiesId =
                db::properties_id(localShapeIdName, tl::Variant(static_cast<unsigned long long>(localShapeId)));
            if (propertiesId == 0) {
                return R::failure(kNativeNoPropertyId, "KLayout did not allocate the local shape id property");
            }
            target.shapes(layer->second).insert(db::PolygonWithProperties(std::move(shape), propertiesId));
            if (inClosure) {
                SidecarLocalShape local;
                local.localShapeId = localShapeId;
                local.sourceKey.sourceCellName = cellName;
                local.sourceKey.sourceShapeOrdinal = i;
                local.sourceKey.layer = static_cast<std::int32_t>(gdsLayer);
                local.sourceKey.datatype = static_cast<std::int32_t>(gdsDatatype);
                local.occurrences = cellOccurrences;
                local.dose = readGdsDoseProperty(library, polygon).dose;
                if (!draft.addLocalShape(std::move(local))) {
                    return R::failure(kNativeIdentityRefused, "failed to add a unique selected-root shape identity");
                }
            }
            ++localShapeId;
            ++shapeCount;
            progress(65.0 + 30.0 * share(shapeCount, allPolygons));
        }
    }

    progress(95.0);
    std::uint64_t instanceCount = 0;
    std::uint64_t referencesBuilt = 0;
    for (const auto& [name, cell] : byName) {
        if (isCancelled()) return cancelledDuring("during reference build");
        db::Cell& parent = layout.cell(cellIndex.at(name));
        for (const auto& reference : cell->reference_array) {
            if (isCancelled()) return cancelledDuring("during reference build");
            db::Vector origin;
            R failure;
            if (!nativeOrigin(*reference, unit, "GDS reference origin cannot round-trip through the native DBU", origin,
                              failure)) {
                return failure;
            }
            const db::CellInst instance(cellIndex.at(referenceTargetName(reference.get())));
            const db::ICplxTrans trans(reference->magnification, reference->rotation * 180.0 / std::numbers::pi,
                                       reference->x_reflection, origin);
            if (reference->repetition->type == RepetitionType::None) {
                parent.insert(db::CellInstArray(instance, trans));
                ++instanceCount;
            } else {
                const NativeArefResult aref = expandArefNative(*reference, unit, cancelQuery);
                if (aref.code != kNativeOk) return R::failure(aref.code, aref.message);
                for (const NativeArefRun& run : aref.runs) {
                    if (isCancelled()) return cancelledDuring("during AREF build");
                    db::ICplxTrans fragment = trans;
                    fragment.set_disp(run.origin);
                    parent.insert(db::CellInstArray(instance, fragment, run.rowStep, run.columnStep, run.rowCount,
                                                    run.columnCount));
                    ++instanceCount;
                }
            }
            progress(95.0 + 4.0 * share(++referencesBuilt, allReferences));
        }
    }

    progress(99.0);
    if (isCancelled()) return cancelledDuring("before layout update");
    layout.update();
    if (isCancelled()) return cancelledDuring("before sidecar publication");

    // The ids the native shapes carry are those the draft's shapes were given,
    // in the same order: consecutive but where a cell outside the root's
    // closure took some, so held as runs (a few a cell, not 8 bytes a shape).
    SidecarResult sidecar;
    {
        ShapeIdRuns nativeShapeIds;
        for (const SidecarLocalShape& local : draft.localShapes) nativeShapeIds.push_back(local.localShapeId);
        sidecar = buildLayoutBusinessSidecar(std::move(draft), nativeShapeIds);
    }
    if (!sidecar.ok()) return R::failure(kNativeIdentityRefused, sidecar.message);
    geometry->sidecar = sidecar.sidecar;
    std::string message;
    bool cancelled = false;
    if (!buildSidecarIdentityIndex(sidecar.sidecar, message, cancelled)) {
        lastError = message;
        return R::failure(cancelled ? kNativeCancelled : kNativeIdentityRefused, message);
    }

    const R result = R::success(layout.cells(), shapeCount, instanceCount, sidecar.sidecar->localShapes.size());
    nativeSidecar = sidecar.sidecar;
    provisionalBusinessSidecar.reset();
    boundSidecar.reset();
    preparedNativeLayout = std::move(geometry);
    progress(100.0);
    return result;
}
