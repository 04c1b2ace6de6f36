// The preview document of every top cell of every real GDSII file that reads
// cleanly, against counts over the parsed library and against the bounds our
// layout layer's recursive iterator gives for the same file. The files whose
// previews hold millions of source occurrences belong to the benchmark.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "../GDS/RealGdsFacts.h"
#include "GDS/GDSReader.h"
#include "GDS/GdsHierarchy.h"
#include "GDS/GdsLibraryHelpers.h"
#include "GDS/SourceOccurrences.h"
#include "TestSupport.h"
#include "display/DocumentBounds.h"
#include "platform/klayout/InputStream.h"
#include "platform/klayout/Reader.h"
#include "platform/klayout/RecursiveShapeIterator.h"

namespace {

// Each holds millions of source occurrences under its top cells (or is the
// benchmark's own file); bench_display_gds_preview previews them.
const std::set<std::string> kBenchmarkFiles = {"gds/S540_S565.gds", "gds/RM_IHPSG13_1P_1024x64_c2_bm_bist.gds",
                                               "gds/S453A.gds", "gds/sg13g2_stdcell_abutment.gds",
                                               "gds/t166_au.gds"};

// Polygons and boxes of positive width and height below the cell, placed by
// the iterator; in picometres. Empty when there is none.
std::optional<DocumentBounds> iteratorBounds(const db::Layout& layout, const db::Cell& cell) {
    db::Box total;
    for (unsigned layer = 0; layer < layout.layers(); ++layer) {
        for (db::RecursiveShapeIterator it(layout, cell, layer); !it.at_end(); ++it) {
            if (!it->is_polygon() && !it->is_box()) continue;
            const db::Box own = it->bbox();
            if (own.width() <= 0 || own.height() <= 0) continue;
            total += own.transformed(it.trans());
        }
    }
    if (total.empty()) return std::nullopt;
    const std::int64_t pm = std::llround(layout.dbu() * 1e6);
    return DocumentBounds{total.left() * pm, total.bottom() * pm, total.right() * pm, total.top() * pm};
}

// Every placement one of the eight orientations with a whole-pm offset.
bool orthogonal(const DisplayDocument& document) {
    for (const auto& [id, i] : document.instanceMap()) {
        const bool straight = i.m12 == 0 && i.m21 == 0 && std::abs(i.m11) == 1 && std::abs(i.m22) == 1;
        const bool turned = i.m11 == 0 && i.m22 == 0 && std::abs(i.m12) == 1 && std::abs(i.m21) == 1;
        if (!(straight || turned) || std::floor(i.dxPm) != i.dxPm || std::floor(i.dyPm) != i.dyPm) return false;
    }
    return true;
}

TEST(GdsPreviewRealFiles, EveryTopCellOfEveryCleanFile) {
    TV_REQUIRE_REAL_TESTDATA();
    tvtest::TempDir logDir;
    tvtest::ScopedEnv log("TARVELO_IMPORT_LOG_FILE", (logDir / "import.log").string());
    std::size_t previews = 0;
    std::size_t equalBounds = 0;
    for (const nlohmann::json& facts : gdsFacts()) {
        const std::string file = facts.at("file");
        if (kBenchmarkFiles.count(file) != 0) continue;
        SCOPED_TRACE(file);
        const std::filesystem::path path = tvtest::realTestDataDir() / file;
        const std::unique_ptr<GDSReader> reader = GDSReader::create(path.wstring().c_str(), nullptr, {});
        if (reader->readErrorCode != 0) continue;
        const tv::gdsii::Library& library = reader->library;

        db::Layout layout;
        tl::InputStream stream(path.string());
        db::Reader(stream).read(layout);

        std::set<std::string> libraryCells;
        for (const auto& cell : library.cell_array) libraryCells.insert(cell->name);
        for (const std::string& top : facts.at("top_cells").get<std::vector<std::string>>()) {
            SCOPED_TRACE(top);
            const DisplayDocument document = reader->buildPreviewDocument(top, ShapeSyncState::PreviewOnly);
            ++previews;
            const std::set<std::string> closure = collectRootClosure(library, top);
            const CellOccurrenceMap occurrences = buildCellOccurrenceMap(library, {top});
            std::uint64_t polygons = 0;
            std::uint64_t placements = 0;
            for (const auto& cell : library.cell_array) {
                if (closure.count(cell->name) == 0) continue;
                for (const auto& polygon : cell->polygon_array) polygons += polygon != nullptr ? 1 : 0;
                for (const auto& reference : cell->reference_array) {
                    const std::string target = referenceTargetName(reference.get());
                    if (!target.empty() && libraryCells.count(target) != 0) {
                        placements += referenceOccurrenceCount(reference.get());
                    }
                }
            }
            EXPECT_EQ(document.shapeCount(), polygons);
            EXPECT_EQ(document.instanceMap().size(), placements);
            for (const auto& [id, shape] : document.shapeMap()) {
                const std::vector<CellOccurrence>& expected = occurrences.at(shape.cellName);
                ASSERT_EQ(shape.occurrences.size(), expected.size()) << id;
                for (std::size_t k = 0; k < expected.size(); ++k) {
                    EXPECT_EQ(shape.occurrences[k].instancePath, expected[k].instancePath) << id;
                    EXPECT_EQ(shape.occurrences[k].sourceCellName, shape.cellName) << id;
                }
            }

            const auto [found, index] = layout.cell_by_name(top);
            ASSERT_TRUE(found);
            const std::optional<DocumentBounds> oracle = iteratorBounds(layout, layout.cell(index));
            DocumentBounds box;
            const bool has = computeCellBounds(document, top, box);
            if (orthogonal(document)) {
                ASSERT_EQ(has, oracle.has_value());
                if (has) {
                    EXPECT_EQ(box, *oracle);
                }
                equalBounds += has ? 1 : 0;
            } else if (oracle) {
                // Turned or magnified placements: the document's corner boxes
                // hold the iterator's, up to its rounding to database units.
                ASSERT_TRUE(has);
                const std::int64_t slack = std::llround(layout.dbu() * 1e6);
                EXPECT_LE(box.minX, oracle->minX + slack);
                EXPECT_LE(box.minY, oracle->minY + slack);
                EXPECT_GE(box.maxX, oracle->maxX - slack);
                EXPECT_GE(box.maxY, oracle->maxY - slack);
            }
            if (has) {
                EXPECT_TRUE(box.minX < box.maxX && box.minY < box.maxY);
            }
        }
    }
    EXPECT_GT(previews, 30u);
    EXPECT_GT(equalBounds, 20u);
}

}  // namespace
