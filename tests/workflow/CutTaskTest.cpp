/*
 * Pins down how CutTask behaves as a plain value: what an untouched task holds, and that copying
 * one duplicates its strings, parameter block and scope. The first test only reads a const task.
 * The second fills a task, copies it, then alters the source and reads every filled member back
 * from the copy. Neither test opens a database or runs a cut.
 */
#include <gtest/gtest.h>

#include "workflow/CutTask.h"

TEST(CutTask, DefaultTaskCarriesDefaultBlockAndNoBinding) {
    const CutTask task;
    EXPECT_TRUE(task.sourceTable.empty());
    EXPECT_TRUE(task.targetTable.empty());
    EXPECT_TRUE(task.layerSetName.empty());
    EXPECT_TRUE(task.databaseName.empty());
    EXPECT_TRUE(task.databasePath.empty());
    EXPECT_FALSE(task.scopePresent);
    EXPECT_TRUE(task.scope.databaseName.empty());
    EXPECT_EQ(task.scope.importedGds, 0);
    EXPECT_TRUE(task.scope.entries.empty());
    EXPECT_EQ(task.mainRow, 0);
    EXPECT_EQ(task.mainCol, 0);
    EXPECT_EQ(task.chipSizeX, 0);
    EXPECT_EQ(task.chipSizeY, 0);

    const CutParameters& p = task.parameters;
    EXPECT_EQ(p.MainFieldHeight, 100000000);
    EXPECT_EQ(p.MainFieldWidth, 100000000);
    EXPECT_EQ(p.SubFieldHeight, 1000000);
    EXPECT_EQ(p.SubFieldWidth, 1000000);
    EXPECT_EQ(p.MainFieldStartX, 0);
    EXPECT_EQ(p.MainFieldStartY, 0);
    EXPECT_EQ(p.reserved1, 0);
    EXPECT_EQ(p.reserved2, 0);
    EXPECT_EQ(p.layer, 0);
    EXPECT_FALSE(p.m_bReverseTone);
    EXPECT_FALSE(p.m_bShotModulation);
    EXPECT_FALSE(p.mergeIntersectingShapes);
    EXPECT_EQ(p.m_dbMaxBeamArea, 0.0);
    EXPECT_EQ(p.m_dbMaxBeamSize, 0.0);
    EXPECT_EQ(p.m_dbTrapezoidBeamSize, 0.0);
    EXPECT_EQ(p.m_fStepPerNano, 0.0F);
    EXPECT_EQ(p.mainBitMask, 0xFFFFF);
    EXPECT_EQ(p.subBitMask, 0xFFFF);
    EXPECT_EQ(p.m_fRatio, 1.0F);
    EXPECT_FALSE(p.m_bDataCompression);
    EXPECT_EQ(p.m_iMainFieldCountX, 1);
    EXPECT_EQ(p.m_iMainFieldCountY, 1);
    // Follows from the field sizes above: a main field of 100000000 over a sub-field of 1000000
    // gives 100 per axis, so a change to one default needs the others to match.
    EXPECT_EQ(p.m_iSubFieldCountX, 100);
    EXPECT_EQ(p.m_iSubFieldCountY, 100);
    EXPECT_EQ(p.SmallShapeThreshold, 0);
}

TEST(CutTask, CopyIsIndependentOfTheOriginal) {
    CutTask task;
    task.sourceTable = "chip_Layer_3";
    task.targetTable = "chipL3R1C2";
    task.parameters.layer = 3;
    task.parameters.m_bReverseTone = true;
    task.scopePresent = true;
    // Filled by position, so the order must stay database name, import value, cell name, entries,
    // which is how the copy is read back below.
    task.scope = CutSourceScope{"chip", 1, "TOP", {"a", "b"}};
    task.mainRow = 1;
    task.mainCol = 2;
    task.chipSizeX = 7;
    task.chipSizeY = 9;
    task.layerSetName = "chip";
    task.databaseName = "chipdb";
    task.databasePath = "/data/db/chipdb.db";

    CutTask copy = task;
    // The edits reach an existing element, the vector's length and the nested parameter block.
    // With shared entries, the copy would read {"changed", "b", "c"} instead of {"a", "b"}.
    task.scope.entries[0] = "changed";
    task.scope.entries.emplace_back("c");
    task.parameters.layer = 4;

    EXPECT_EQ(copy.sourceTable, "chip_Layer_3");
    EXPECT_EQ(copy.targetTable, "chipL3R1C2");
    EXPECT_EQ(copy.parameters.layer, 3);
    EXPECT_TRUE(copy.parameters.m_bReverseTone);
    EXPECT_TRUE(copy.scopePresent);
    EXPECT_EQ(copy.scope.databaseName, "chip");
    EXPECT_EQ(copy.scope.importedGds, 1);
    EXPECT_EQ(copy.scope.cellName, "TOP");
    EXPECT_EQ(copy.scope.entries, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(copy.mainRow, 1);
    EXPECT_EQ(copy.mainCol, 2);
    EXPECT_EQ(copy.chipSizeX, 7);
    EXPECT_EQ(copy.chipSizeY, 9);
    EXPECT_EQ(copy.layerSetName, "chip");
    EXPECT_EQ(copy.databaseName, "chipdb");
    EXPECT_EQ(copy.databasePath, "/data/db/chipdb.db");
}
