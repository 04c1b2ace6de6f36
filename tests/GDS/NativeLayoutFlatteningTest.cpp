// The native build against a plain recursive walk of the parsed library: per
// layer, how many polygons the layout flattens to below the root and their
// doubled area; per local shape of the sidecar, its cell's occurrences (root,
// path, ordinal) in the walk's order. Generated hierarchies in all eight
// orientations, magnified, with skewed and rotated arrays, and the real files
// that build.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "GDS/GDSReader.h"
#include "GDS/GdsHierarchy.h"
#include "GDS/GdsLibraryHelpers.h"
#include "GDS/LayoutBusinessSidecar.h"
#include "GDS/PreparedLayoutGeometry.h"
#include "GdsTestWriter.h"
#include "RealGdsFacts.h"
#include "TestSupport.h"
#include "platform/klayout/RecursiveShapeIterator.h"

namespace {

namespace fs = std::filesystem;
using tv::gdsii::Cell;
using tvtest::GdsPlacement;
using tvtest::GdsPoint;
using tvtest::GdsTestWriter;

using LayerKey = std::pair<int, int>;

// The tally of one layer. Both sides of the comparison sum absolute doubled areas into it, and the
// defaulted equality lets whole maps of tallies be compared at once.
struct Flat {
    std::uint64_t count = 0;
    db::area_type area2 = 0;

    friend bool operator==(const Flat&, const Flat&) = default;
};

// What the build should hold below the root.
struct Expected {
    // A layer gets its entry with its first polygon, so a layer without polygons below the root
    // has no key here.
    std::map<LayerKey, Flat> layers;
    std::map<std::string, std::vector<std::string>> paths;  // cell -> its distinct paths, first seen first
};

// x' = m11 x + m12 y + dx, y' = m21 x + m22 y + dy, in micrometres.
struct Affine {
    double m11 = 1, m12 = 0, m21 = 0, m22 = 1, dx = 0, dy = 0;

    // The result applies inner first and then this one. For a shift by (5, 0) after a
    // magnification by 2, m11 becomes 2 and dx becomes 5, so x = 1 goes to 2 and on to 7.
    Affine after(const Affine& inner) const {
        return {m11 * inner.m11 + m12 * inner.m21, m11 * inner.m12 + m12 * inner.m22,
                m21 * inner.m11 + m22 * inner.m21, m21 * inner.m12 + m22 * inner.m22,
                m11 * inner.dx + m12 * inner.dy + dx, m21 * inner.dx + m22 * inner.dy + dy};
    }
};

// The constructor does the whole walk, so expected is complete as soon as the object exists. The
// cells are borrowed from the reader's library.
class Walk {
public:
    // Points are in micrometres and the precision is in metres: a precision of 1e-9 gives 1e-6 /
    // 1e-9 = 1000 units per micrometre.
    Walk(const GDSReader& reader, const std::string& root) : toDbu_(1e-6 / reader.library.precision), root_(root) {
        // The name table has to be full before the walk starts, since visit looks up each
        // reference's target with at(), which throws for an unknown name.
        for (const auto& cell : reader.library.cell_array) byName_[cell->name] = cell.get();
        visit(*byName_.at(root), root, Affine());
    }
    Expected expected;

private:
    void visit(const Cell& cell, const std::string& path, const Affine& toTop) {
        // Only the path list drops duplicates; the polygons below are counted on each visit, even
        // when the path was seen before. Recording the path before descending keeps the list in
        // the order in which cells are entered.
        if (seen_.emplace(cell.name, path).second) expected.paths[cell.name].push_back(path);
        for (const auto& polygon : cell.polygon_array) {
            std::vector<db::Point> points;
            for (const tv::gdsii::Vec2& p : polygon->point_array) {
                // Rounding happens once, on the vertex already carried to the root, so errors do
                // not add up from level to level. It also absorbs the tiny remainder that cos and
                // sin leave at multiples of 90 degrees.
                points.emplace_back(static_cast<db::Coord>(std::llround((toTop.m11 * p.x + toTop.m12 * p.y + toTop.dx) * toDbu_)),
                                    static_cast<db::Coord>(std::llround((toTop.m21 * p.x + toTop.m22 * p.y + toTop.dy) * toDbu_)));
            }
            db::area_type area2 = 0;
            for (std::size_t i = 0; i < points.size(); ++i) {
                const db::Point& a = points[i];
                const db::Point& b = points[(i + 1) % points.size()];
                // Shoelace sum: a 128 by 128 square gives 0 + 16384 + 16384 + 0 = 32768, twice its
                // area. The conversion comes before the product so that the product is formed in
                // the area type, not the coordinate type.
                area2 += db::area_type(a.x()) * b.y() - db::area_type(b.x()) * a.y();
            }
            Flat& flat = expected.layers[{static_cast<int>(tv::gdsii::tagLayer(polygon->tag)),
                                          static_cast<int>(tv::gdsii::tagDatatype(polygon->tag))}];
            ++flat.count;
            // A mirrored placement reverses the vertex order and with it the sign, so the absolute
            // value keeps copies from cancelling each other.
            flat.area2 += area2 < 0 ? -area2 : area2;
        }
        for (std::size_t i = 0; i < cell.reference_array.size(); ++i) {
            const tv::gdsii::Reference* reference = cell.reference_array[i].get();
            const std::string name = referenceTargetName(reference);
            // Both factors carry the magnification, and mirror negates the second matrix column,
            // which flips y before the turn. Mirrored and turned by 90 degrees at magnification 1,
            // the placement sends (x, y) to (y, x).
            const double c = std::cos(reference->rotation) * reference->magnification;
            const double s = std::sin(reference->rotation) * reference->magnification;
            const double mirror = reference->x_reflection ? -1.0 : 1.0;
            // The copy's offset is added to the origin outside the matrix, so rotation and
            // magnification act on the child cell but not on the offset.
            for (const ReferenceOccurrence& o : collectReferenceOccurrences(reference)) {
                const Affine placement{c, -s * mirror, s, c * mirror, reference->origin.x + o.offsetX,
                                       reference->origin.y + o.offsetY};
                visit(*byName_.at(name), childInstancePath(path, name, i, o), toTop.after(placement));
            }
        }
    }

    double toDbu_;
    std::string root_;
    std::map<std::string, const Cell*> byName_;
    std::set<std::pair<std::string, std::string>> seen_;
};

// Builds the root natively and compares it with the walk.
void expectBuildMatchesWalk(GDSReader& reader, const std::string& root) {
    SCOPED_TRACE(root);
    const NativeLayoutResult result = reader.prepareNativeLayout("task-1", "coordinator-reader-1", 1, root);
    // A failed build ends this helper only; the caller's loop goes on with its next root.
    ASSERT_EQ(result.code, 0) << result.message;
    const std::unique_ptr<PreparedLayoutGeometry> prepared = reader.takePreparedNativeLayout();
    const Walk walk(reader, root);

    std::map<LayerKey, Flat> layers;
    const db::Layout& layout = *prepared->layout;
    for (unsigned layer = 0; layer < layout.layers(); ++layer) {
        Flat flat;
        // The iterator meets a shape once per placement below the top cell, and trans() takes it
        // from its own cell to the top cell's coordinates.
        for (db::RecursiveShapeIterator it(layout, layout.cell(prepared->topCell), layer); !it.at_end(); ++it) {
            db::Polygon polygon;
            ASSERT_TRUE(it->polygon(polygon));
            const db::area_type area2 = polygon.transformed(it.trans()).area2();
            ++flat.count;
            flat.area2 += area2 < 0 ? -area2 : area2;
        }
        // Layers with nothing below the root are left out because the walk has no key for them,
        // and the map comparison would fail on an extra zero entry.
        if (flat.count != 0) layers[{layout.get_properties(layer).layer, layout.get_properties(layer).datatype}] = flat;
    }
    EXPECT_TRUE(layers == walk.expected.layers);

    // Each cell the walk reached adds its polygons once, however often it is placed; cells out of
    // the root's reach add nothing.
    std::uint64_t expectedShapes = 0;
    for (const auto& [name, paths] : walk.expected.paths) {
        for (const auto& cell : reader.library.cell_array) expectedShapes += cell->name == name ? cell->polygon_array.size() : 0;
    }
    const LayoutBusinessSidecarV2& sidecar = *prepared->sidecar;
    EXPECT_EQ(sidecar.localShapes.size(), expectedShapes);
    // Counted instead of expected one by one, so that a wrong order gives one failure and not one
    // per occurrence.
    std::uint64_t mismatches = 0;
    for (const SidecarLocalShape& shape : sidecar.localShapes) {
        const auto found = walk.expected.paths.find(shape.sourceKey.sourceCellName);
        ASSERT_NE(found, walk.expected.paths.end()) << shape.sourceKey.sourceCellName;
        const std::vector<std::string>& paths = found->second;
        // Equal sizes are what keep paths[ordinal] in range below.
        ASSERT_EQ(shape.occurrences.size(), paths.size()) << shape.sourceKey.sourceCellName;
        std::size_t ordinal = 0;
        for (const SidecarSourceOccurrence& o : shape.occurrences) {
            mismatches += o == SidecarSourceOccurrence{root, paths[ordinal], ordinal} ? 0 : 1;
            ++ordinal;
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

std::unique_ptr<GDSReader> readStream(const tvtest::TempDir& dir, const std::string& name, const std::string& bytes) {
    const fs::path path = dir / name;
    tvtest::writeGdsFile(path, bytes);
    return GDSReader::create(path.wstring().c_str(), nullptr, {});
}

// Cells C0..C5 and TOP; each places cells of lower number through SREFs in
// any of the eight orientations, magnified by 1, 2 or 1/2, and through arrays
// whose lattices are skewed or rotated. Coordinates are multiples of 128, so
// every flattened vertex is a whole database unit.
std::string generatedHierarchy(unsigned seed) {
    std::mt19937 random(seed);
    // Gives 0 to n - 1, and n must be positive.
    const auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    // For a range of 8, pick(17) - 8 lies between -8 and 8, so the result runs from -1024 to 1024
    // in steps of 128.
    const auto at = [&](int range) { return 128 * (pick(2 * range + 1) - range); };
    GdsTestWriter writer;
    constexpr int kCells = 6;
    for (int k = 0; k <= kCells; ++k) {
        writer.beginStructure(k == kCells ? "TOP" : "C" + std::to_string(k));
        // The condition draws a new number before each round. It holds for p = 0 whatever is drawn
        // and fails at p = 3, so a cell gets one to three polygons.
        for (int p = 0; p < 1 + pick(3); ++p) {
            const GdsPoint o{at(8), at(8)};
            const std::int32_t w = 128 * (1 + pick(4)), h = 128 * (1 + pick(4));
            if (pick(2) == 0) {
                writer.boundary(1 + pick(3), pick(2), {o, {o.x + w, o.y}, {o.x + w, o.y + h}, {o.x, o.y + h}});
            } else {  // an L
                writer.boundary(1 + pick(3), 0, {o, {o.x + 2 * w, o.y}, {o.x + 2 * w, o.y + h}, {o.x + w, o.y + h},
                                                 {o.x + w, o.y + 2 * h}, {o.x, o.y + 2 * h}});
            }
        }
        // C0 has no lower cell to place, and testing k first also keeps pick(k) from dividing by
        // zero. Targets come from 0 to k - 1, so no cycle can arise and the walk's recursion ends.
        for (int r = 0; k > 0 && r < 1 + pick(3); ++r) {
            const std::string target = "C" + std::to_string(pick(k));
            // The deepest chain has six placements, from TOP through C5 down to C0. Halved at each
            // of them, 128 becomes 128 / 64 = 2, still a whole unit.
            const double magnifications[] = {1.0, 2.0, 0.5};
            const GdsPlacement placement{pick(2) == 1, magnifications[pick(3)], 90.0 * pick(4)};
            const GdsPoint origin{at(20), at(20)};
            if (pick(2) == 0) {
                writer.sref(target, origin, placement);
            } else {
                const int columns = 1 + pick(3), rows = 1 + pick(3);
                const GdsPoint column{at(6), at(6)}, row{at(6), at(6)};  // any lattice, skewed or rotated
                // An AREF gives its lattice by corner points that lie the full number of steps
                // from the origin: three columns of pitch (128, 256) put the second point at
                // origin + (384, 768).
                writer.aref(target, columns, rows, origin, {origin.x + columns * column.x, origin.y + columns * column.y},
                            {origin.x + rows * row.x, origin.y + rows * row.y}, placement);
            }
        }
        writer.endStructure();
    }
    return writer.finish();
}

TEST(NativeLayoutFlattening, GeneratedHierarchiesMatchAPlainWalk) {
    tvtest::TempDir dir;
    tvtest::ScopedEnv log("TARVELO_IMPORT_LOG_FILE", (dir / "import.log").string());
    const std::vector<GdsPoint> square = {{0, 0}, {128, 0}, {128, 128}, {0, 128}};
    // "A[0]/B" spells the path of A's B: C below both occurs once in the
    // sidecar, twice in the layout.
    const std::string colliding = GdsTestWriter()
                                      .beginStructure("C").boundary(1, 0, square).endStructure()
                                      .beginStructure("B").sref("C", {0, 0}).endStructure()
                                      .beginStructure("A[0]/B").sref("C", {256, 0}).endStructure()
                                      .beginStructure("A").sref("C", {0, 512}).sref("B", {0, 0}).endStructure()
                                      .beginStructure("R").sref("A", {0, 0}).sref("A[0]/B", {0, 0}).endStructure()
                                      .finish();
    std::unique_ptr<GDSReader> reader = readStream(dir, "colliding.gds", colliding);
    // C is flattened three times here, at (0, 512), (0, 0) and (256, 0), for a doubled area of 3 *
    // 32768 = 98304, but has two distinct paths because the last two coincide.
    expectBuildMatchesWalk(*reader, "R");
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        reader = readStream(dir, "g" + std::to_string(seed) + ".gds", generatedHierarchy(seed));
        expectBuildMatchesWalk(*reader, "TOP");
    }
}

TEST(NativeLayoutFlattening, RealFilesThatBuildMatchAPlainWalk) {
    TV_REQUIRE_REAL_TESTDATA();
    tvtest::TempDir logDir;
    tvtest::ScopedEnv log("TARVELO_IMPORT_LOG_FILE", (logDir / "import.log").string());
    const char* files[] = {"gds/arefs.gds", "gds/arefs_skew.gds", "gds/issue-1353.gds",
                           "gds/issue_568_au.gds", "gds/t11.gds", "gds/t166_au.gds"};
    for (const char* file : files) {
        SCOPED_TRACE(file);
        const std::unique_ptr<GDSReader> reader =
            GDSReader::create((tvtest::realTestDataDir() / file).wstring().c_str(), nullptr, {});
        // The top cells are built one after another from the same reader, so this also runs
        // prepare and take repeatedly on one library.
        for (const std::string& top : topCellNames(reader->library)) expectBuildMatchesWalk(*reader, top);
    }
}

}  // namespace
