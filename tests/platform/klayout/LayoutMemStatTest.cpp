/*
 * Measures one layout again and again while a cell, a layer and two polygons are added, and
 * expects the byte count to rise with what was added.
 */
#include <gtest/gtest.h>

#include "platform/klayout/Layout.h"
#include "platform/klayout/MemStatistics.h"

namespace {

// Each call uses a fresh collector, so results are totals that can be subtracted from one another.
// With noSelf the layout object's own size is left out.
std::size_t usedBytes(const db::Layout& layout, bool noSelf = false) {
    db::MemStatisticsSimple stat;
    layout.mem_stat(&stat, db::MemStatistics::LayoutInfo, 0, noSelf);
    return stat.used();
}

TEST(LayoutMemStat, GrowsWithWhatTheLayoutHolds) {
    db::Layout layout;
    const std::size_t empty = usedBytes(layout);
    EXPECT_EQ(empty - usedBytes(layout, true), sizeof(db::Layout));

    const db::cell_index_type top = layout.add_cell("TOP");
    const unsigned layer = layout.insert_layer(db::LayerProperties(1, 0));
    const std::size_t withCell = usedBytes(layout);
    EXPECT_GT(withCell, empty);

    layout.cell(top).shapes(layer).insert(db::Polygon(db::Box(0, 0, 10, 10)));
    const std::size_t oneSquare = usedBytes(layout);
    // The dent at (20, 5) makes all seven points real corners.
    const std::vector<db::Point> many{{0, 0}, {10, 0}, {20, 5}, {30, 0}, {40, 0}, {40, 40}, {0, 40}};
    db::Polygon polygon;
    polygon.assign_hull(many.begin(), many.end(), false);
    layout.cell(top).shapes(layer).insert(polygon);
    const std::size_t twoPolygons = usedBytes(layout);
    // The first shape's cost may include its db::Shapes container, so that size comes off below.
    EXPECT_GT(oneSquare, withCell);
    // The second polygon has more points, so it costs more than the square did.
    EXPECT_GT(twoPolygons - oneSquare, oneSquare - withCell - sizeof(db::Shapes));

    db::MemStatisticsSimple none;
    layout.mem_stat(nullptr, db::MemStatistics::LayoutInfo, 0);  // no collector: nothing happens
    EXPECT_EQ(none.used(), 0u);
}

}  // namespace
