// The native layout of every top cell of every real GDSII file of the shared
// test data, against the record facts written beside them by an independent
// counter and against a count of our own over the parsed library.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "GDS/GDSReader.h"
#include "GDS/GdsHierarchy.h"
#include "GDS/GdsLibraryHelpers.h"
#include "GDS/LayoutBusinessSidecar.h"
#include "GDS/PreparedLayoutGeometry.h"
#include "RealGdsFacts.h"
#include "RealGdsVerdicts.h"
#include "TestSupport.h"
#include "platform/klayout/RecursiveShapeIterator.h"

namespace {

using tv::gdsii::Cell;
using tv::gdsii::Library;

using tvtest::kVerdicts;
using Verdict = tvtest::NativeVerdict;

// How often each cell occurs below the root, counted over the parsed library
// alone: parents before children, each reference passing on its parent's
// count times its copies.
std::unordered_map<const Cell*, std::uint64_t> occurrencesBelow(const Library& library, const std::string& root) {
    std::map<std::string, const Cell*> byName;
    for (const auto& cell : library.cell_array) byName[cell->name] = cell.get();
    std::vector<const Cell*> postOrder;
    std::unordered_map<const Cell*, bool> seen;
    const std::function<void(const Cell*)> visit = [&](const Cell* cell) {
        if (seen[cell]) return;
        seen[cell] = true;
        for (const auto& reference : cell->reference_array) visit(byName.at(referenceTargetName(reference.get())));
        postOrder.push_back(cell);
    };
    visit(byName.at(root));
    std::unordered_map<const Cell*, std::uint64_t> count;
    count[byName.at(root)] = 1;
    for (auto it = postOrder.rbegin(); it != postOrder.rend(); ++it) {
        for (const auto& reference : (*it)->reference_array) {
            count[byName.at(referenceTargetName(reference.get()))] +=
                count[*it] * referenceOccurrenceCount(reference.get());
        }
    }
    return count;
}

// x' = m11 x + m12 y + dx, y' = m21 x + m22 y + dy, in micrometres.
struct Affine {
    double m11 = 1, m12 = 0, m21 = 0, m22 = 1, dx = 0, dy = 0;

    tv::gdsii::Vec2 operator()(const tv::gdsii::Vec2& p) const {
        return {m11 * p.x + m12 * p.y + dx, m21 * p.x + m22 * p.y + dy};
    }
    // This after `inner`.
    Affine after(const Affine& inner) const {
        Affine r;
        r.m11 = m11 * inner.m11 + m12 * inner.m21;
        r.m12 = m11 * inner.m12 + m12 * inner.m22;
        r.m21 = m21 * inner.m11 + m22 * inner.m21;
        r.m22 = m21 * inner.m12 + m22 * inner.m22;
        r.dx = m11 * inner.dx + m12 * inner.dy + dx;
        r.dy = m21 * inner.dx + m22 * inner.dy + dy;
        return r;
    }
};

using Placements = std::map<std::uint64_t, std::vector<db::Box>>;  // display id -> boxes in database units

// Every polygon occurrence below the root, flattened from the parsed library
// with its own GDSII placements: mirror at x, magnify, rotate, then move to
// the origin plus the copy's offset.
void flattenParsed(const GDSReader& reader, const std::map<std::string, const Cell*>& byName, const Cell& cell,
                   const Affine& toTop, Placements& out) {
    const double toDbu = 1e-6 / reader.library.precision;
    for (const auto& polygon : cell.polygon_array) {
        db::Box box;
        for (const tv::gdsii::Vec2& p : polygon->point_array) {
            const tv::gdsii::Vec2 q = toTop(p);
            box += db::Point(static_cast<db::Coord>(std::llround(q.x * toDbu)), static_cast<db::Coord>(std::llround(q.y * toDbu)));
        }
        out[reader.displayIdentityIndex->idOf(polygon.get())].push_back(box);
    }
    for (const auto& reference : cell.reference_array) {
        const Cell& child = *byName.at(referenceTargetName(reference.get()));
        const double c = std::cos(reference->rotation) * reference->magnification;
        const double s = std::sin(reference->rotation) * reference->magnification;
        const double mirror = reference->x_reflection ? -1.0 : 1.0;
        for (const ReferenceOccurrence& o : collectReferenceOccurrences(reference.get())) {
            const Affine placement{c, -s * mirror, s, c * mirror, reference->origin.x + o.offsetX,
                                   reference->origin.y + o.offsetY};
            flattenParsed(reader, byName, child, toTop.after(placement), out);
        }
    }
}

// Boxes of one polygon's occurrences, in any order, agree within a unit of rounding.
bool samePlacements(std::vector<db::Box> a, std::vector<db::Box> b) {
    if (a.size() != b.size()) return false;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::abs(a[i].left() - b[i].left()) > 1 || std::abs(a[i].bottom() - b[i].bottom()) > 1 ||
            std::abs(a[i].right() - b[i].right()) > 1 || std::abs(a[i].top() - b[i].top()) > 1) {
            return false;
        }
    }
    return true;
}

TEST(NativeLayoutRealFiles, EveryTopCellOfEveryFile) {
    TV_REQUIRE_REAL_TESTDATA();
    tvtest::TempDir logDir;
    tvtest::ScopedEnv log("TARVELO_IMPORT_LOG_FILE", (logDir / "import.log").string());
    const nlohmann::json allFacts = gdsFacts();
    ASSERT_EQ(allFacts.size(), kVerdicts.size());
    std::size_t refused = 0;
    for (const nlohmann::json& facts : allFacts) {
        const std::string file = facts.at("file");
        SCOPED_TRACE(file);
        ASSERT_EQ(kVerdicts.count(file), 1u);
        const Verdict& verdict = kVerdicts.at(file);
        refused += verdict.code == 5 ? 1 : 0;
        const std::unique_ptr<GDSReader> reader =
            GDSReader::create((tvtest::realTestDataDir() / file).wstring().c_str(), nullptr, {});
        const std::vector<std::string> tops = facts.at("top_cells").get<std::vector<std::string>>();
        const std::uint64_t polygons = elementCount(facts, "BOUNDARY") + elementCount(facts, "BOX");
        for (const std::string& top : tops) {
            SCOPED_TRACE(top);
            const NativeLayoutResult result = reader->prepareNativeLayout("task-1", "coordinator-reader-1", 1, top);
            ASSERT_EQ(result.code, verdict.code) << result.message;
            if (verdict.code != 0) {
                EXPECT_EQ(result.message, verdict.message);
                EXPECT_EQ(reader->takePreparedNativeLayout(), nullptr);
                continue;
            }
            const std::unique_ptr<PreparedLayoutGeometry> prepared = reader->takePreparedNativeLayout();
            ASSERT_NE(prepared, nullptr);
            const db::Layout& layout = *prepared->layout;
            EXPECT_EQ(result.cellCount, facts.at("cells").get<std::uint64_t>());
            EXPECT_EQ(layout.cells(), result.cellCount);
            EXPECT_EQ(result.shapeCount, polygons);
            EXPECT_DOUBLE_EQ(layout.dbu(), facts.at("db_unit_m").get<double>() / 1e-6);
            EXPECT_EQ(layout.cell_name(prepared->topCell), top);

            // Every shape carries its local shape id, which is its display id:
            // both number the polygons of the library in file order.
            std::unordered_map<std::uint64_t, std::uint64_t> expected;  // local shape id -> occurrences below the top
            const auto below = occurrencesBelow(reader->library, top);
            for (const auto& cell : reader->library.cell_array) {
                const auto found = below.find(cell.get());
                for (const auto& polygon : cell->polygon_array) {
                    expected[reader->displayIdentityIndex->idOf(polygon.get())] = found == below.end() ? 0 : found->second;
                }
            }
            std::uint64_t shapes = 0, members = 0, arrays = 0;
            for (const db::Cell& cell : layout) {
                for (const auto& [layer, container] : cell.layer_shapes()) {
                    for (db::ShapeIterator s = container.begin(db::ShapeIterator::All); !s.at_end(); ++s) {
                        const tl::Variant id = db::properties(s->prop_id()).value(kLocalShapeIdProperty);
                        ASSERT_TRUE(id.is_ulonglong());
                        ASSERT_EQ(expected.count(id.to_ulonglong()), 1u);
                        ++shapes;
                    }
                }
                for (db::InstanceIterator i = cell.begin(); !i.at_end(); ++i) {
                    members += i->size();
                    ++arrays;
                }
            }
            EXPECT_EQ(shapes, polygons);
            EXPECT_EQ(members, elementCount(facts, "SREF") + facts.at("aref_instances").get<std::uint64_t>());
            EXPECT_EQ(result.instanceCount, arrays);

            // Each polygon occurs below the top as often, and in the same places,
            // in the native layout as in the parsed library.
            Placements native;
            for (unsigned layer = 0; layer < layout.layers(); ++layer) {
                for (db::RecursiveShapeIterator it(layout, layout.cell(prepared->topCell), layer); !it.at_end(); ++it) {
                    db::Polygon polygon;
                    ASSERT_TRUE(it->polygon(polygon));
                    native[db::properties(it->prop_id()).value(kLocalShapeIdProperty).to_ulonglong()].push_back(
                        polygon.transformed(it.trans()).box());
                }
            }
            std::map<std::string, const Cell*> byName;
            for (const auto& cell : reader->library.cell_array) byName[cell->name] = cell.get();
            Placements parsed;
            flattenParsed(*reader, byName, *byName.at(top), Affine(), parsed);
            std::uint64_t countMismatches = 0, placeMismatches = 0, occurrences = 0;
            for (const auto& [id, count] : expected) {
                occurrences += count;
                const std::vector<db::Box>& here = native[id];
                countMismatches += here.size() != count ? 1 : 0;
                placeMismatches += samePlacements(here, parsed[id]) ? 0 : 1;
            }
            EXPECT_EQ(countMismatches, 0u) << "of " << expected.size() << " polygons, " << occurrences << " occurrences";
            EXPECT_EQ(placeMismatches, 0u) << "of " << expected.size() << " polygons, " << occurrences << " occurrences";

            // The sidecar holds the polygons under the top, each with its occurrences.
            const LayoutBusinessSidecarV2& sidecar = *prepared->sidecar;
            std::uint64_t local = 0;
            for (const SidecarLocalShape& shape : sidecar.localShapes) {
                EXPECT_EQ(shape.occurrences.size(), expected.at(shape.localShapeId)) << shape.localShapeId;
                ++local;
            }
            EXPECT_EQ(local, result.localShapeCount);
            EXPECT_EQ(local, static_cast<std::uint64_t>(std::count_if(
                                 expected.begin(), expected.end(), [](const auto& e) { return e.second > 0; })));
        }
    }
    EXPECT_EQ(refused, 18u);
}

// Files refused for their labels and paths, read again without them: each of
// their top cells is refused for a polygon on a layer beyond 127, and the
// polygon the message names is one, on the layer and datatype it names.
TEST(NativeLayoutRealFiles, WithoutTheirLabelsFilesAreRefusedForTheirLayersBeyond127) {
    TV_REQUIRE_REAL_TESTDATA();
    tvtest::TempDir logDir;
    tvtest::ScopedEnv log("TARVELO_IMPORT_LOG_FILE", (logDir / "import.log").string());
    std::map<std::string, std::set<std::string>> beyond;  // file -> its "layer/datatype" pairs beyond 127
    for (const nlohmann::json& facts : gdsFacts()) {
        for (const std::string pair : facts.at("layer_datatypes")) {
            if (std::stoi(pair) > 127) beyond[facts.at("file")].insert(pair);
        }
    }
    const std::regex named("GDS 导入失败：Cell「(.+)」的第 (\\d+) 个多边形位于图层 (\\d+)（数据类型 (\\d+)），"
                           "超出工作台记录的图层范围 0 到 127。未跳过任何图形，请修复源文件后重新导入。");
    // Flat (layers 133 to 148); two SRAM macros, one with its layer 189 in a
    // cell deep below its top; test structures (133, 134, 160); 84 flat top
    // cells, each with its own box on layer 189, and one top placing them.
    for (const std::string file : {"gds/L_2n0.gds", "gds/RM_IHPSG13_1P_1024x64_c2_bm_bist.gds",
                                   "gds/RM_IHPSG13_2P_64x22_c2.gds", "gds/S453A.gds", "gds/sg13g2_stdcell.gds",
                                   "gds/sg13g2_stdcell_abutment.gds"}) {
        SCOPED_TRACE(file);
        ASSERT_FALSE(beyond[file].empty());
        const std::unique_ptr<GDSReader> reader =
            GDSReader::create((tvtest::realTestDataDir() / file).wstring().c_str(), nullptr, {});
        std::map<std::string, const Cell*> byName;
        for (const auto& cell : reader->library.cell_array) {
            cell->label_array.clear();
            cell->path_array.clear();
            byName[cell->name] = cell.get();
        }
        for (const std::string& top : topCellNames(reader->library)) {
            SCOPED_TRACE(top);
            const NativeLayoutResult result = reader->prepareNativeLayout("task-1", "coordinator-reader-1", 1, top);
            EXPECT_EQ(result.code, kNativeUnsupported);
            std::smatch match;
            ASSERT_TRUE(std::regex_match(result.message, match, named)) << result.message;
            const std::string pair = match[3].str() + "/" + match[4].str();
            EXPECT_EQ(beyond[file].count(pair), 1u) << pair;
            ASSERT_EQ(byName.count(match[1].str()), 1u);
            const auto& polygons = byName.at(match[1].str())->polygon_array;
            const std::size_t ordinal = std::stoul(match[2].str());
            ASSERT_TRUE(ordinal >= 1 && ordinal <= polygons.size());
            const tv::gdsii::Tag tag = polygons[ordinal - 1]->tag;
            EXPECT_EQ(std::to_string(tv::gdsii::tagLayer(tag)) + "/" + std::to_string(tv::gdsii::tagDatatype(tag)), pair);
            EXPECT_EQ(reader->takePreparedNativeLayout(), nullptr);
        }
    }
}

}  // namespace
