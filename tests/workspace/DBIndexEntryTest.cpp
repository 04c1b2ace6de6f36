// The index entry's defaults and what a copy carries of its paint source.
#include <gtest/gtest.h>

#include "workspace/DBIndexEntry.h"

namespace {

// Covers an index entry in two states: freshly constructed, and copied from a filled entry. The
// copy test puts copy construction and assignment through the same checks, so both must give one
// result: names, description, bounds and reserved value come across, while the current layer,
// progress and tables inside multilayers start afresh.
TEST(DBIndexEntry, Defaults) {
    const DBIndexEntry entry;
    for (const std::string* text :
         {&entry.baseName, &entry.Name, &entry.sourceKind, &entry.sourcePath, &entry.sourceCellName, &entry.tableName}) {
        EXPECT_TRUE(text->empty());
    }
    EXPECT_EQ(entry.layer, -1);
    EXPECT_EQ(entry.coordinateUnitPm, 0);
    EXPECT_EQ(entry.desc.mType, 2);
    EXPECT_TRUE(entry.desc.entries().empty());
    EXPECT_FALSE(entry.useWorkArea);
    EXPECT_EQ(entry.MainFieldHeight, 100000000);
    EXPECT_EQ(entry.MainFieldWidth, 100000000);
    EXPECT_EQ(entry.MainFieldStartX, 0);
    EXPECT_EQ(entry.MainFieldStartY, 0);
    EXPECT_EQ(entry.multilayers.desc.mType, 2);
    EXPECT_TRUE(entry.multilayers.tables.empty());
    // The cast pins the stored byte: a signed -1 reads as 255, the same reset value that the copy
    // test expects as -1.
    EXPECT_EQ(static_cast<std::uint8_t>(entry.multilayers.currentLayer), 255);
    // The minimum lies above the maximum on both axes, so the default box is inverted and holds no
    // point, in keeping with hasBounds being false.
    EXPECT_EQ(std::vector<std::int64_t>({entry.minX, entry.minY, entry.maxX, entry.maxY, entry.reserved}),
              std::vector<std::int64_t>({1, 1, 0, 0, 0}));
    EXPECT_FALSE(entry.hasBounds);
}

TEST(DBIndexEntry, ACopyTakesTheDescriptionIntoAFreshPaintSource) {
    DBIndexEntry entry;
    entry.baseName = "TOP";
    entry.Name = "chip";
    entry.desc.addLayer(3, "chip", "TOP_Layer_3");
    entry.multilayers.desc = entry.desc;
    entry.multilayers.currentLayer = 3;
    entry.multilayers.progressBase = 40.0;
    entry.maxX = 70;
    entry.hasBounds = true;
    entry.reserved = 9;

    DBIndexEntry assigned;
    // Differs from both the source's 3 and the reset value -1, so an assignment that left the
    // target alone or copied the source's layer would fail.
    assigned.multilayers.currentLayer = 5;
    for (const bool assign : {false, true}) {
        DBIndexEntry constructed(entry);
        if (assign) assigned = entry;
        const DBIndexEntry& result = assign ? assigned : constructed;
        SCOPED_TRACE(assign ? "assignment" : "copy construction");
        EXPECT_EQ(result.baseName, "TOP");
        EXPECT_EQ(result.desc.toJson(), entry.desc.toJson());
        EXPECT_EQ(result.multilayers.desc.toJson(), entry.desc.toJson());
        EXPECT_EQ(result.multilayers.currentLayer, -1);
        EXPECT_EQ(result.multilayers.progressBase, 0.0);
        EXPECT_TRUE(result.multilayers.tables.empty());
        EXPECT_EQ(result.maxX, 70);
        EXPECT_TRUE(result.hasBounds);
        EXPECT_EQ(result.reserved, 9);
    }
}

}  // namespace
